// SPDX-License-Identifier: MIT
// The library's answer, asked for once and read into records: the report
// line as the library gave it, and its slots parsed for the table and the
// metrics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qcli {

struct slot {
    std::string name;  // the slot's name on the board (Device Locator)
    int64_t size_mb = 0;
    bool fitted = false;  // a full entry: a module of known size
    std::string type, manufacturer, part_number, serial, form_factor;
    int64_t speed_mts = 0, configured_speed_mts = 0, voltage_mv = 0;
};

struct memory_report {
    std::string json;      // the report line, exactly as the library gave it
    std::string error;     // why the firmware table was not read; empty when it was
    int64_t total_mb = -1;  // the kernel's usable total; -1 when it could not be asked
    int64_t modules = -1;  // quorvel_slot_count(); -1 when the table was not read
    std::vector<slot> slots;
};

// Asks the library. False, with `why`, only when its report does not parse.
bool ask_library(memory_report& out, std::string& why);

// The report line's slots and total into `out`.
bool parse_report(const std::string& json, memory_report& out, std::string& why);

// The sum of the fitted modules, in MiB.
int64_t fitted_mb(const memory_report& r);

}  // namespace qcli
