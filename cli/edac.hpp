// SPDX-License-Identifier: MIT
// Memory errors as the kernel's EDAC drivers count them
// (/sys/devices/system/edac/mc, readable by any user). Which slot each
// count belongs to, and the evidence for it, answer.hpp works out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qcli {

inline constexpr char k_edac_root[] = "/sys/devices/system/edac/mc";

// One memory controller: its counts of errors that name no DIMM, and how
// long its counters have run. -1: not given, or not a number.
struct edac_controller {
    std::string name;     // "mc0"
    std::string mc_name;  // the driver's name for it ("ghes_edac", "skx_edac", ...)
    int64_t ce_noinfo = -1, ue_noinfo = -1;
    int64_t seconds_since_reset = -1;
};

// One counting entry of a controller: a DIMM, a rank, or a channel of a
// csrow, as the driver lays them out.
struct edac_entry {
    size_t controller = 0;  // into edac_state::controllers
    std::string name;       // "dimm3", "rank5", "csrow2/ch0"
    int64_t number = -1;    // 3 of dimm3: the firmware-first driver's device order
    bool by_rank = false;   // a rank, or a csrow channel: one of several of a module
    std::string label, location;
    int64_t ce = -1, ue = -1;
    // What the entry counts: a csrow driver counts corrected errors per
    // channel and uncorrected ones per csrow.
    bool counts_ce = true, counts_ue = true;
};

struct edac_state {
    bool present = false;  // the kernel has EDAC controllers here
    std::vector<edac_controller> controllers;
    std::vector<edac_entry> entries;
};

// Reads every controller under `root`; absent, unreadable or odd files
// leave their values unknown.
edac_state read_edac(const std::string& root = k_edac_root);

// How an entry was joined to a slot, strongest first.
enum class edac_match {
    order,     // the firmware-first driver: its N-th DIMM is memory device N, and its label agrees
    label,     // the entry's label names exactly one slot (set by an operator or a label database)
    location,  // the driver's socket/controller/channel/slot equal a slot's bank locator, machine-wide
    none,      // not joined: counted under the controller's own names
};
const char* match_name(edac_match m);

// The errors of one slot: the sum of the entries joined to it.
struct slot_errors {
    int64_t ce = 0, ue = 0;
    bool ce_known = true, ue_known = true;
    int entries = 0;  // joined entries; more than one where a driver counts per rank or channel
    edac_match match = edac_match::none;
};

}  // namespace qcli
