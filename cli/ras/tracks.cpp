// SPDX-License-Identifier: MIT
#include "ras/tracks.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "text.hpp"

namespace qcli {

namespace {

// The runs of digits of an EDAC DIMM's location ("memory 0 channel 1 slot
// 0" gives 0 1 0): the values of its layers, as the trace event numbers them.
std::vector<int64_t> layer_values(const std::string& location)
{
    std::vector<int64_t> out;
    for (size_t i = 0; i < location.size();) {
        if (location[i] < '0' || location[i] > '9') {
            ++i;
            continue;
        }
        int64_t n = 0;
        // After nine significant digits the rest of a run is consumed but ignored, so n cannot
        // overflow and the run still gives one value: 1234567890 reads as 123456789.
        for (; i < location.size() && location[i] >= '0' && location[i] <= '9'; ++i)
            n = n < 100000000 ? n * 10 + (location[i] - '0') : n;
        out.push_back(n);
    }
    return out;
}

// A DIMM's identity as the events give it: label, controller and all three layers. It is a
// template because both join memos and tracks are compared this way.
template <typename T>
bool same_dimm(const T& t, const ras_event& e)
{
    return t.label == e.label && t.mc == e.mc && t.layer[0] == e.layer[0] && t.layer[1] == e.layer[1] &&
           t.layer[2] == e.layer[2];
}

// Bounds the memo and the linear search through it; a DIMM met after it is full is joined anew for
// each of its events.
constexpr size_t k_join_memo_max = 1024;

// The join of an event's DIMM, worked out once per DIMM (labels repeat for
// every event; a join compares the label with every slot).
std::pair<int, event_match> joined(event_tracks& t, const memory_report& r, const ras_event& e)
{
    // The report is no part of the key: a memo filled from one report gives wrong slots with
    // another whose slots are numbered differently.
    for (const event_join_memo& m : t.joins)
        if (same_dimm(m, e))
            return {m.slot, m.match};
    const auto [slot, how] = join_event(r, e);
    if (t.joins.size() < k_join_memo_max) {
        event_join_memo m;
        m.label = e.label;
        m.mc = e.mc;
        std::copy(std::begin(e.layer), std::end(e.layer), std::begin(m.layer));
        m.slot = slot;
        m.match = how;
        t.joins.push_back(std::move(m));
    }
    return {slot, how};
}

// The windows' edges: a cell leaves the 24 h, 7 d or 30 d window there.
int64_t next_edge(const error_sketch& s, int64_t now)
{
    // Stays at the maximum when every edge has passed, so that time alone brings no new scoring. A
    // cell last seen at 1000, with now at 101000, is past its 24 h edge (87400) and gives its 7 d
    // edge, 605800.
    int64_t at = std::numeric_limits<int64_t>::max();
    for (size_t i = 0; i < s.cells; ++i)
        for (const int64_t w : {k_day_s, 7 * k_day_s, 30 * k_day_s})
            if (s.cell[i].last + w > now)
                at = std::min(at, s.cell[i].last + w);
    // The last error's own edges count too, so a sketch that holds no cells still gets a time to
    // be scored again.
    for (const int64_t w : {k_day_s, 7 * k_day_s, 30 * k_day_s})
        if (s.last + w > now)
            at = std::min(at, s.last + w);
    return at;
}

// The mode changes a track keeps: every one in a replay, the last few in
// the timer's state.
constexpr size_t k_modes_max = 4096;

// With `record` false the score, the next edge and the peak are brought up to date, but the
// history (modes, first prediction, widening) is left alone.
void rescore(event_track& k, int64_t now, int64_t threshold, bool record)
{
    k.score = score_slot(k.sketch, now, threshold, !record);
    k.rescore_at = next_edge(k.sketch, now);
    // The second condition lets a first mode be noted even when it scores 0 points, which would
    // not exceed a peak of 0.
    if (k.score.points > k.peak || (k.peak == 0 && k.peak_mode == fault_mode::none)) {
        k.peak = k.score.points;
        k.peak_mode = k.score.mode;
    }
    if (!record)
        return;
    // Only changes are appended, and a leading "none" is not one. Once the list is full, later
    // changes are not added.
    if ((k.modes.empty() ? k.score.mode != fault_mode::none : k.modes.back().second != k.score.mode) &&
        k.modes.size() < k_modes_max)
        k.modes.emplace_back(now, k.score.mode);
    if (k.predicted < 0 && k.score.predicted)
        k.predicted = now;
    // The widest mode never narrows. The first located mode only sets it; cell (1) to bank (3)
    // then records a widening from cell, while row to column, both 2, records nothing.
    if (mode_width(k.score.mode) > mode_width(k.widest)) {
        if (mode_width(k.widest) >= 1) {
            k.widened_from = k.widest;
            k.widened_at = now;
        }
        k.widest = k.score.mode;
    }
}

}  // namespace

// Ranks modes by how far the fault spreads, so that two can be compared; row and column tie, and
// modes without a place are 0.
int mode_width(fault_mode m)
{
    switch (m) {
    case fault_mode::none:
    case fault_mode::unlocated:
        return 0;
    case fault_mode::cell:
        return 1;
    case fault_mode::row:
    case fault_mode::column:
        return 2;
    case fault_mode::bank:
        return 3;
    case fault_mode::multi_bank:
        return 4;
    case fault_mode::multi_rank:
        return 5;
    }
    return 0;
}

const char* event_match_name(event_match m)
{
    switch (m) {
    case event_match::label:
        return "label";
    case event_match::location:
        return "location";
    case event_match::none:
        return "none";
    }
    return "none";
}

// Tries the evidence in turn, the label before the location, and returns the first that settles on
// one slot, or -1 with `none`.
std::pair<int, event_match> join_event(const memory_report& r, const ras_event& e)
{
    const edac_state& x = r.edac;
    if (!e.label.empty()) {
        // An EDAC DIMM of that label, as the slots are joined today; then
        // the slot the label itself names.
        int found = -1;
        bool two = false;
        for (size_t k = 0; k < x.entries.size() && k < r.entry_slot.size(); ++k)
            if (r.entry_slot[k] >= 0 && trimmed(x.entries[k].label) == e.label) {
                // Several entries may share a label if they belong to one slot: slots 2 and 2 give
                // 2, but 2 and 5 are ambiguous and leave the label to slot_named.
                two = two || (found >= 0 && found != r.entry_slot[k]);
                found = r.entry_slot[k];
            }
        if (found >= 0 && !two)
            return {found, event_match::label};
        const int named = slot_named(r, e.label);
        if (named >= 0)
            return {named, event_match::label};
    }
    // The controller and its layers, against the EDAC DIMM at that place.
    if (e.mc >= 0) {
        std::vector<int64_t> want;
        // Unused layers (-1) are dropped, as a location's text has no number for them: layers 1,
        // 0, -1 match "channel 1 slot 0".
        for (const int64_t v : e.layer)
            if (v >= 0)
                want.push_back(v);
        const std::string mc = "mc" + std::to_string(e.mc);
        int found = -1;
        int matches = 0;
        for (size_t k = 0; k < x.entries.size() && k < r.entry_slot.size(); ++k) {
            const edac_entry& d = x.entries[k];
            if (d.by_rank || x.controllers[d.controller].name != mc || want.empty() || layer_values(d.location) != want)
                continue;
            found = r.entry_slot[k];
            // Entries without a slot are counted as well, so a place that two entries claim is
            // refused even if only one of them has a slot.
            ++matches;
        }
        if (matches == 1 && found >= 0)
            return {found, event_match::location};
    }
    return {-1, event_match::none};
}

void feed_event(event_tracks& t, const memory_report& r, const ras_event& e)
{
    const auto [slot, how] = joined(t, r, e);
    ++t.events;
    t.unjoined += slot < 0 ? 1 : 0;
    if (!located(e.where))
        ++t.unlocated;
    // Slots without a track hold -1; the table grows here, before it is indexed below.
    if (t.track_of_slot.size() < r.slots.size())
        t.track_of_slot.resize(r.slots.size(), -1);
    int at = -1;
    if (slot >= 0) {
        at = t.track_of_slot[static_cast<size_t>(slot)];
    } else {
        for (size_t i = 0; i < t.tracks.size() && at < 0; ++i)
            if (t.tracks[i].slot < 0 && same_dimm(t.tracks[i], e))
                at = static_cast<int>(i);
    }
    if (at < 0) {
        size_t unjoined = 0;
        for (const event_track& k : t.tracks)
            unjoined += k.slot < 0 ? 1U : 0U;
        // Counted above, and not tracked.
        if (slot < 0 && unjoined >= k_unjoined_tracks_max)
            return;
        event_track k;
        k.slot = slot;
        k.label = e.label;
        k.mc = e.mc;
        std::copy(std::begin(e.layer), std::end(e.layer), std::begin(k.layer));
        k.match = how;
        t.tracks.push_back(std::move(k));
        at = static_cast<int>(t.tracks.size() - 1);
        if (slot >= 0)
            t.track_of_slot[static_cast<size_t>(slot)] = at;
    }
    // Taken only now, since the push_back above may move the tracks in memory.
    auto it = t.tracks.begin() + at;
    event_track& k = *it;
    // A slot joined by several kinds of evidence keeps the weakest.
    k.match = std::max(k.match, how);
    ++k.events;
    k.unlocated += located(e.where) ? 0 : 1;
    // Both values are read before add_errors, which updates the sketch they are compared with.
    const bool idle = k.sketch.events == 0 || k.sketch.last < e.time - k_day_s;
    const int64_t bursts = k.sketch.bursts;
    const bool changed = add_errors(k.sketch, e.time, e.where, e.count);
    // Scored again only where the score can have moved: a cell new or
    // back, a burst, a window's edge passed, or a slot quiet for a day.
    if (idle || changed || bursts != k.sketch.bursts || e.time >= k.rescore_at)
        rescore(k, e.time, t.threshold, true);
}

// Brings the scores of tracks that have since gone quiet to `now`, without writing this moment
// into their history.
void score_at(event_tracks& t, int64_t now)
{
    for (event_track& k : t.tracks)
        rescore(k, now, t.threshold, false);
}

event_tracks replay_events(const memory_report& r, std::vector<ras_event> events, int64_t threshold)
{
    // Time order keeps the recorded changes running forward and the bursts, which count only
    // forward runs, whole; the id settles equal times.
    std::stable_sort(events.begin(), events.end(), [](const ras_event& a, const ras_event& b) {
        return a.time != b.time ? a.time < b.time : a.id < b.id;
    });
    event_tracks t;
    t.threshold = threshold;
    for (const ras_event& e : events)
        feed_event(t, r, e);
    // Each score stands as of its track's last rescoring, not of a common moment; score_at gives
    // that.
    return t;
}

// The pointers reach into `t.tracks` and hold only until it changes. Tracks without a slot sort
// last, in the order they were first seen.
std::vector<const event_track*> tracks_in_order(const event_tracks& t)
{
    std::vector<const event_track*> order;
    for (const event_track& k : t.tracks)
        order.push_back(&k);
    std::stable_sort(order.begin(), order.end(), [](const event_track* a, const event_track* b) {
        const auto key = [](const event_track* k) { return k->slot < 0 ? std::numeric_limits<int>::max() : k->slot; };
        return key(a) < key(b);
    });
    return order;
}

// Writes one JSON object per line for each track; a track without a slot gets a null index and
// empty slot and bank names.
std::string replay_lines(const event_tracks& t, const memory_report& r)
{
    using json = nlohmann::ordered_json;
    std::string out;
    for (const event_track* k : tracks_in_order(t)) {
        const slot* s = slot_at(r, k->slot);
        json line = json::object();
        line["index"] = s != nullptr ? json(k->slot) : json(nullptr);
        line["slot"] = s != nullptr ? s->name : "";
        line["bank"] = s != nullptr ? s->bank : "";
        line["label"] = k->label;
        line["events"] = k->events;
        json modes = json::array();
        for (const auto& [when, mode] : k->modes)
            modes.push_back(json::array({when, fault_mode_name(mode)}));
        line["modes"] = modes;
        line["predicted"] = k->predicted >= 0 ? json(k->predicted) : json(nullptr);
        // Labels come from the events and may not be valid UTF-8, on which dump would throw by
        // default; `replace` substitutes the bad bytes instead.
        out += line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    }
    return out;
}

}  // namespace qcli
