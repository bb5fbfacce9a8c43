// SPDX-License-Identifier: MIT
// The library's answer, asked for once, and what the command may say of it:
// the report line as the library gave it, its slots read into records, and
// whether the list is whole, may be cut, is cut, or was not read at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qcli {

struct slot {
    size_t index = 0;  // position in the report's list, from 0
    std::string name;  // the slot's name on the board (Device Locator)
    int64_t size_mb = 0;
    bool fitted = false;  // a full entry: a module of known size
    std::string type, manufacturer, part_number, serial, form_factor;
    int64_t speed_mts = 0, configured_speed_mts = 0, voltage_mv = 0;
};

// How much of the machine's slots the list holds.
enum class coverage {
    whole,       // every slot the table describes
    may_be_cut,  // every fitted module, but the line is near the size limit
    cut,         // fewer fitted modules than the table holds
    not_read,    // the firmware table was not read: nothing is known
};

struct memory_report {
    std::string json;       // the report line, exactly as the library gave it
    std::string reason;     // why the table was not read; empty when it was
    int64_t total_mb = -1;  // the kernel's usable total; -1 when it could not be asked
    int64_t modules = -1;   // fitted modules in the whole table; -1 when not read
    std::vector<slot> slots;
    coverage cover = coverage::not_read;
};

// The reason for a table that was not read, from the library's text and
// whether the file exists: "no SMBIOS table" when it does not.
std::string reason_for(const std::string& library_error, bool table_exists);

// What to add on standard error to help: a machine without a table, or a
// table only root may read. Empty when there is nothing to add.
std::string reason_hint(const std::string& reason, bool table_readable);

// The same two, with the table's file as this machine has it now.
std::string reason_here(const std::string& library_error);
std::string hint_here(const std::string& reason);

// Whether a report line of `length` characters may have been cut at the
// library's size limit (it always lists whole entries, so a shorter line
// lists every slot).
bool may_be_cut(size_t length);

// The coverage of a read report: cut when it lists fewer fitted modules
// than the table holds.
coverage coverage_of(int64_t listed_fitted, int64_t modules, size_t json_length);

// The report line's slots and total into `out`; false when it does not parse.
bool parse_report(const std::string& json, memory_report& out);

// Asks the library once: the report, its reason, and the count of fitted
// modules, and works out the coverage. False only when the line does not
// parse, which the library never gives.
bool ask_library(memory_report& out);

// The number of fitted modules the list holds, and their sum in MiB.
int64_t listed_fitted(const memory_report& r);
int64_t fitted_mb(const memory_report& r);

}  // namespace qcli
