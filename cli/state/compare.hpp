// SPDX-License-Identifier: MIT
// The comparison: what differs between the accepted modules and what the
// firmware table shows now. A pure function of the two, so that its tests
// need no files.
#pragma once

#include <cstdint>
#include <set>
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

// The slots an acceptance of slot `index` settles: it, and the slots a
// move links it to.
std::set<int64_t> settled_by(int64_t index, const std::vector<difference>& changes);

}  // namespace qcli
