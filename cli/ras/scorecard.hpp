// SPDX-License-Identifier: MIT
// The failure prediction: a scorecard of points over a slot's sketch, its
// weights the data of scorecard.def. Interpretable by construction: every
// score is the sum of the terms it reports.
#pragma once

#include <cstdint>

#include "ras/sketch.hpp"

namespace qcli {

struct slot_score {
    fault_mode mode = fault_mode::none;  // of the last 30 days
    sketch_figures day, week, month;     // the distinct values over 24 h, 7 d and 30 d
    int64_t mode_points = 0, cell_points = 0, burst_points = 0;
    int64_t points = 0;
    bool predicted = false;
};

// The scorecard's version, and its own threshold.
const char* scorecard_version();
int64_t scorecard_threshold();

// The slot's score at `now`, predicted where its points reach `threshold`;
// with `figures`, the figures of each window too (for showing).
slot_score score_slot(const error_sketch& s, int64_t now, int64_t threshold, bool figures = true);

}  // namespace qcli
