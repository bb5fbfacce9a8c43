// SPDX-License-Identifier: MIT
// A slot's located memory errors, kept in a record of fixed size however
// many come (one real module logged 9,440 on one cell): the distinct cells
// last seen, the counts, the bursts, the first and last event; and the
// fault mode they show over a window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ras/location.hpp"

namespace qcli {

// The distinct cells a sketch keeps: the newest, where more were seen.
inline constexpr size_t k_sketch_cells = 32;
// A burst: more than k_burst_errors errors, each within k_burst_gap_s of
// the one before.
inline constexpr int64_t k_burst_errors = 10;
inline constexpr int64_t k_burst_gap_s = 60;

struct sketch_cell {
    int64_t rank = -1, bank_group = -1, bank = -1, row = -1, column = -1, chip = -1;
    int64_t last = 0;   // when last seen, Unix time
    int64_t count = 0;  // errors on it while kept
};

struct error_sketch {
    int64_t events = 0;   // errors, located or not
    int64_t located = 0;  // errors with a row or a column
    int64_t first = 0;    // the first error's time; 0: none yet
    int64_t last = 0;     // the last error's time
    int64_t last_unlocated = 0;
    int64_t bursts = 0;
    int64_t run = 0;             // errors in the run the last one belongs to
    bool cells_dropped = false;  // more distinct cells came than are kept
    size_t cells = 0;
    sketch_cell cell[k_sketch_cells];
};

inline constexpr int64_t k_day_s = 86400;

// Adds `count` errors (an event may stand for several) at `time` and
// `where`. Times out of order are taken as they come: the bounds and the
// cells keep the latest time seen, and a burst counts only forward runs.
// True where the cells of a window may have changed: a cell new to the
// sketch, or one not seen for a day.
bool add_errors(error_sketch& s, int64_t time, const error_location& where, int64_t count);

// The distinct values among the cells seen since `since` (an unknown value
// is a value of its own: a row without a column is one column; but chips
// count only where the events name them). With `faults_only`, only the
// cells of a fault: those that repeated, or share a row or a column of
// their bank with another; a lone upset is left out.
struct sketch_figures {
    int64_t cells = 0, rows = 0, columns = 0, banks = 0, ranks = 0, chips = 0;
};
// Below k_sketch_cells, `cap` bounds the cells counted, and the rest to
// two: as much as a mode and a score need, for less work.
sketch_figures figures_since(const error_sketch& s, int64_t since, bool faults_only = false,
                             size_t cap = k_sketch_cells);

// The fault mode of the errors since `since`, defined in quorvel(1):
// none (no error), unlocated (errors, none with a row or column), cell
// (one row and one column), row (one row, several columns), column (one
// column, several rows), bank (several rows and columns in one bank),
// multi-bank (several banks of one rank), multi-rank (several ranks, or
// several chips where the chip is known). It is the mode of the fault
// cells where there are any: lone upsets beside a fault do not widen it;
// of all the cells where every one is a lone upset.
fault_mode mode_since(const error_sketch& s, int64_t since);

// The mode a set of figures shows (of cells that are there).
fault_mode mode_of(const sketch_figures& f);

// The mode of the fault cells alone; none where there are none.
fault_mode fault_mode_since(const error_sketch& s, int64_t since);

}  // namespace qcli
