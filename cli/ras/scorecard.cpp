// SPDX-License-Identifier: MIT
#include "ras/scorecard.hpp"

#include <algorithm>
#include <cstdint>

namespace qcli {

namespace {

// The points table that scorecard.def fills in. mode is indexed by fault_mode's value, so its
// eight entries must keep step with that enum.
struct weights {
    const char* version = "";
    int64_t threshold = 0, wide_min_cells = 0, cell_points = 0, cell_points_max = 0, burst_points = 0,
            burst_points_max = 0;
    int64_t mode[8] = {};
};

// Built at compile time by including scorecard.def with each macro as an assignment; a mode the
// file does not list keeps 0 points.
constexpr weights k_weights = [] {
    weights w;
#define SCORECARD_VERSION(v) w.version = v;
#define SCORECARD_WEIGHT(name, value, why) w.name = value;
#define SCORECARD_MODE(m, points, why) w.mode[static_cast<int>(fault_mode::m)] = points;
#include "ras/scorecard.def"
#undef SCORECARD_VERSION
#undef SCORECARD_WEIGHT
#undef SCORECARD_MODE
    return w;
}();

}  // namespace

const char* scorecard_version()
{
    return k_weights.version;
}

int64_t scorecard_threshold()
{
    return k_weights.threshold;
}

slot_score score_slot(const error_sketch& s, int64_t now, int64_t threshold, bool figures)
{
    slot_score r;
    const int64_t month = now - 30 * k_day_s;
    if (figures) {
        r.day = figures_since(s, now - k_day_s);
        r.week = figures_since(s, now - 7 * k_day_s);
        r.month = figures_since(s, month);
    }
    // Returns before the threshold test, so a slot quiet for over 30 days is not predicted even at
    // threshold 0.
    if (s.events == 0 || s.last < month)
        return r;
    // Points come from the fault cells alone: lone upsets earn nothing.
    // Enough cells for the wide modes' gate and the points of spread.
    const size_t cap = static_cast<size_t>(
        std::max<int64_t>(k_weights.wide_min_cells, k_weights.cell_points_max / k_weights.cell_points + 1));
    // The cap only saves work: at 3 points a cell up to 12, counting stops mattering at 12 / 3 + 1
    // = 5 cells. cell_points must not be 0, as it divides.
    const sketch_figures faults = figures_since(s, month, true, figures ? k_sketch_cells : cap);
    const fault_mode fault = faults.cells == 0 ? fault_mode::none : mode_of(faults);
    // The mode shown may come from lone upsets, but the points follow the fault alone: one cell
    // seen once shows as cell and scores as none.
    r.mode = fault != fault_mode::none ? fault : mode_since(s, month);
    r.mode_points = k_weights.mode[static_cast<int>(fault)];
    const bool wide = fault == fault_mode::bank || fault == fault_mode::multi_bank ||
                      (fault == fault_mode::multi_rank && faults.chips < 2);
    // A wide mode resting on few cells earns half, rounded down.
    if (wide && faults.cells < k_weights.wide_min_cells)
        r.mode_points /= 2;
    if (fault != fault_mode::none) {
        // The first cell earns nothing; faults older than a week give a spread of 0, which the
        // clamp keeps from going negative.
        const int64_t spread = figures_since(s, now - 7 * k_day_s, true, figures ? k_sketch_cells : cap).cells;
        r.cell_points = std::min(k_weights.cell_points_max, k_weights.cell_points * std::max<int64_t>(0, spread - 1));
        // Bursts count over the sketch's whole life, not a window; the bound of 1000 keeps the
        // product small.
        r.burst_points =
            std::min(k_weights.burst_points_max, k_weights.burst_points * std::min<int64_t>(s.bursts, 1000));
    }
    r.points = r.mode_points + r.cell_points + r.burst_points;
    r.predicted = r.points >= threshold;
    return r;
}

}  // namespace qcli
