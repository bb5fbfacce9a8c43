// SPDX-License-Identifier: MIT
// Memory errors counted across resets: the kernel's EDAC counters restart
// at every boot (and at a controller's reset_counters), so the state keeps
// what they last read and, per slot and per controller, a count that never
// falls: the errors seen since the state began. A pure function of the
// last record and the report, so that its tests need no files.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "answer.hpp"

namespace qcli {

struct error_counts {
    int64_t ce = 0, ue = 0;
};

struct error_memory {
    bool known = false;                                // a reading was recorded
    std::map<std::string, error_counts> last;          // the raw counts last read: "mc0/dimm3", "mc0" (noinfo)
    std::map<std::string, int64_t> since_reset;        // each controller's seconds since reset, last read
    std::map<int64_t, error_counts> slots;             // seen since the state began, by slot index
    std::map<std::string, error_counts> unattributed;  // seen since the state began, by controller
};

// Adds what the counters of `r` counted since the last reading. A
// controller was reset where its seconds since reset fell; a counter that
// fell was reset too: all it counts now is new. What a counter counted
// before the first reading, or before its entry first appeared (but for a
// reset since), is not counted: the counts are of errors seen since.
void count_errors(error_memory& e, const memory_report& r);

}  // namespace qcli
