// SPDX-License-Identifier: MIT
#include "ras/sketch.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace qcli {

namespace {

bool same_cell(const sketch_cell& c, const error_location& l)
{
    return c.rank == l.rank && c.bank_group == l.bank_group && c.bank == l.bank && c.row == l.row &&
           c.column == l.column && c.chip == l.chip;
}

// A cell that is part of a fault rather than a lone upset: it repeated,
// or it shares a row or a column of its bank with another cell seen since
// `since`. Two transients that line up so are too unlikely to be chance.
bool fault_cell(const error_sketch& s, size_t i, int64_t since)
{
    const sketch_cell& c = s.cell[i];
    if (c.count >= 2)
        return true;
    for (size_t j = 0; j < s.cells; ++j) {
        const sketch_cell& d = s.cell[j];
        if (j != i && d.last >= since && d.rank == c.rank && d.bank_group == c.bank_group && d.bank == c.bank &&
            (d.row == c.row || d.column == c.column))
            return true;
    }
    return false;
}

// Which cells count: seen since `since`, taken by `counts`, and (with
// `faults`) fault cells. Worked out once for every key.
struct cell_mask {
    bool taken[k_sketch_cells] = {};
};

cell_mask mask_of(const error_sketch& s, int64_t since, bool faults)
{
    cell_mask m;
    for (size_t i = 0; i < s.cells; ++i)
        m.taken[i] = s.cell[i].last >= since && (!faults || fault_cell(s, i, since));
    return m;
}

// Distinct values of one key among the cells the mask takes and `counts`
// takes too, counted up to `cap`: each cell is compared with the distinct
// ones found so far alone.
template <typename Key>
int64_t distinct(const error_sketch& s, const cell_mask& m, size_t cap, Key key,
                 bool (*counts)(const sketch_cell&) = nullptr)
{
    size_t found[k_sketch_cells];
    size_t n = 0;
    for (size_t i = 0; i < s.cells && n < cap; ++i) {
        if (!m.taken[i] || (counts != nullptr && !counts(s.cell[i])))
            continue;
        bool seen = false;
        for (size_t j = 0; j < n && !seen; ++j)
            seen = key(s.cell[found[j]]) == key(s.cell[i]);
        if (!seen)
            found[n++] = i;
    }
    return static_cast<int64_t>(n);
}

struct bank_key {
    int64_t rank, group, bank;
    bool operator==(const bank_key& o) const { return rank == o.rank && group == o.group && bank == o.bank; }
};

}  // namespace

bool add_errors(error_sketch& s, int64_t time, const error_location& where, int64_t count)
{
    if (count <= 0)
        return false;
    // Saturating: a counter that cannot grow stays where it is.
    auto add = [](int64_t& to, int64_t n) { to = to > INT64_MAX - n ? INT64_MAX : to + n; };
    add(s.events, count);
    const bool in_run = s.first != 0 && time >= s.last && time - s.last <= k_burst_gap_s;
    const int64_t before = in_run ? s.run : 0;
    s.run = before;
    add(s.run, count);
    if (before <= k_burst_errors && s.run > k_burst_errors)
        ++s.bursts;
    if (s.first == 0 || time < s.first)
        s.first = time;
    s.last = std::max(s.last, time);
    if (!located(where)) {
        s.last_unlocated = std::max(s.last_unlocated, time);
        return false;
    }
    add(s.located, count);
    for (size_t i = 0; i < s.cells; ++i)
        if (same_cell(s.cell[i], where)) {
            const bool idle = s.cell[i].last < time - k_day_s;
            s.cell[i].last = std::max(s.cell[i].last, time);
            add(s.cell[i].count, count);
            return idle;
        }
    size_t at = s.cells;
    if (s.cells == k_sketch_cells) {
        // Full: the cell seen longest ago makes way.
        at = 0;
        for (size_t i = 1; i < s.cells; ++i)
            if (s.cell[i].last < s.cell[at].last)
                at = i;
        s.cells_dropped = true;
    } else {
        ++s.cells;
    }
    s.cell[at] =
        sketch_cell{where.rank, where.bank_group, where.bank, where.row, where.column, where.chip, time, count};
    return true;
}

fault_mode mode_of(const sketch_figures& f)
{
    if (f.ranks > 1 || f.chips > 1)
        return fault_mode::multi_rank;
    if (f.banks > 1)
        return fault_mode::multi_bank;
    if (f.rows == 1 && f.columns == 1)
        return fault_mode::cell;
    if (f.rows == 1)
        return fault_mode::row;
    if (f.columns == 1)
        return fault_mode::column;
    return fault_mode::bank;
}

sketch_figures figures_since(const error_sketch& s, int64_t since, bool faults_only, size_t cap)
{
    const cell_mask q = mask_of(s, since, faults_only);
    sketch_figures f;
    f.cells = distinct(s, q, cap, [](const sketch_cell& c) { return std::make_pair(c.row, c.column); });
    // The mode needs no more than two of the rest.
    const size_t two = std::min<size_t>(cap, 2);
    f.rows = distinct(s, q, cap == k_sketch_cells ? cap : two, [](const sketch_cell& c) { return c.row; });
    f.columns = distinct(s, q, cap == k_sketch_cells ? cap : two, [](const sketch_cell& c) { return c.column; });
    f.banks = distinct(s, q, cap == k_sketch_cells ? cap : two, [](const sketch_cell& c) {
        return bank_key{c.rank, c.bank_group, c.bank};
    });
    f.ranks = distinct(s, q, cap == k_sketch_cells ? cap : two, [](const sketch_cell& c) { return c.rank; });
    // Only the chips the events name: an unknown chip is no second chip.
    f.chips = distinct(
        s, q, cap == k_sketch_cells ? cap : two, [](const sketch_cell& c) { return c.chip; },
        [](const sketch_cell& c) { return c.chip >= 0; });
    return f;
}

fault_mode fault_mode_since(const error_sketch& s, int64_t since)
{
    if (s.events == 0 || s.last < since)
        return fault_mode::none;
    const sketch_figures f = figures_since(s, since, true);
    return f.cells == 0 ? fault_mode::none : mode_of(f);
}

fault_mode mode_since(const error_sketch& s, int64_t since)
{
    if (s.events == 0 || s.last < since)
        return fault_mode::none;
    const fault_mode m = fault_mode_since(s, since);
    if (m != fault_mode::none)
        return m;
    const sketch_figures f = figures_since(s, since);
    return f.cells == 0 ? fault_mode::unlocated : mode_of(f);
}

}  // namespace qcli
