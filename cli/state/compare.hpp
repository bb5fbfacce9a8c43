// SPDX-License-Identifier: MIT
// The comparison: what differs between the accepted modules and what the
// firmware table shows now. A pure function of the two, so that its tests
// need no files.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "answer.hpp"
#include "state/model.hpp"

namespace qcli {

struct comparison {
    std::vector<difference> changes;
    int64_t unseen = 0;  // accepted modules neither seen nor in a slot that was read
    // Growth, which is accepted on its own: a module in a slot accepted
    // empty, or a bigger one where the accepted module is gone.
    std::vector<accepted_module> grown;
};

// A module is known by its maker, part number and serial; where the serial
// names no one module (a placeholder, or one that several modules share),
// by its slot, maker and part number alone, and such a module never moves.
comparison compare(const machine_state& s, const memory_report& r);

// Slots renumbered by the firmware (an update that lists the empty slots
// between the fitted ones, or lists them in another order): each accepted
// module whose bank and slot name are unique among the accepted modules and
// among the slots listed now takes the index that place has now, in the
// modules and in the standing differences. An index change alone is then
// no difference. Nothing changes where two modules would share an index.
void renumber(machine_state& s, const memory_report& r);

// Whose machine a state is. It is this machine's where half or more of the
// strong serials it accepted (a module's own, not a placeholder) are fitted now,
// whatever the IDs say; otherwise another machine's where the machine ID
// or system UUID differs, or where none of them is fitted and the system or
// baseboard serial differs; otherwise this machine's. A side unknown (empty)
// never differs.
struct identity_verdict {
    bool foreign = false;
    std::string why;    // for another machine's: what differs
    std::string moved;  // for this machine's: which of its names changed, empty where none
};
identity_verdict whose(const machine_state& s, const machine_identity& here, const memory_report& r);

// A serial that names no one module or machine: blank, all 0 or all F, or a
// placeholder word ("Not Specified", "Default string", ...).
bool placeholder_serial(const std::string& serial);

// The slots an acceptance of slot `index` settles: it, and the slots a
// move links it to.
std::set<int64_t> settled_by(int64_t index, const std::vector<difference>& changes);

}  // namespace qcli
