// SPDX-License-Identifier: MIT
// Located error events joined to the slots: one track per slot (or per
// DIMM the events name that no slot matches), each a sketch, its fault
// mode and its score, fed one event at a time by the timer's run and by
// --replay alike.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "answer.hpp"
#include "ras/rasdb.hpp"
#include "ras/scorecard.hpp"
#include "ras/sketch.hpp"

namespace qcli {

// How an event was joined to a slot, strongest first.
enum class event_match {
    label,     // its label names exactly one slot, or an EDAC DIMM joined to one
    location,  // its controller and layers are an EDAC DIMM's, joined to a slot
    none,
};
const char* event_match_name(event_match m);

struct event_track {
    int slot = -1;  // -1: a DIMM no slot matches
    std::string label;
    int64_t mc = -1, layer[3] = {-1, -1, -1};
    event_match match = event_match::none;
    int64_t events = 0;     // rows
    int64_t unlocated = 0;  // rows without a row or column
    error_sketch sketch;
    slot_score score;
    std::vector<std::pair<int64_t, fault_mode>> modes;  // each change, at the event that made it
    int64_t predicted = -1;                             // the event's time at the first prediction; -1: none
    int64_t peak = 0;                                   // the highest score the track has had
    fault_mode peak_mode = fault_mode::none;            // its fault mode then
    int64_t rescore_at = 0;                             // when a cell leaves a window
    // The widest fault mode the track has shown, and the last widening:
    // from what, and the time of the event that made it (-1: none).
    fault_mode widest = fault_mode::none;
    fault_mode widened_from = fault_mode::none;
    int64_t widened_at = -1;
    std::string module;  // the module the track began on (its part and serial), to tell a replacement
};

// How wide a mode is: none and unlocated 0, cell 1, row and column 2, bank
// 3, multi-bank 4, multi-rank 5.
int mode_width(fault_mode m);

// The DIMMs no slot matches that get a track of their own: a damaged
// database may name a million labels, and the run stays bounded.
inline constexpr size_t k_unjoined_tracks_max = 256;

struct event_join_memo {
    std::string label;
    int64_t mc = -1, layer[3] = {-1, -1, -1};
    int slot = -1;
    event_match match = event_match::none;
};

struct event_tracks {
    std::vector<event_track> tracks;
    std::vector<int> track_of_slot;      // a slot's track, -1: none yet
    std::vector<event_join_memo> joins;  // the joins worked out, at most a bounded number
    int64_t threshold = 0;
    int64_t events = 0, unlocated = 0, unjoined = 0;  // DIMMs past k_unjoined_tracks_max counted, not tracked
};

// The slot an event belongs to, and the evidence.
std::pair<int, event_match> join_event(const memory_report& r, const ras_event& e);

// Adds one event to its track, scoring the track at the event's time
// (a track scores again only where its score can have moved).
void feed_event(event_tracks& t, const memory_report& r, const ras_event& e);

// Every track scored again at `now` (for a look at the machine today).
void score_at(event_tracks& t, int64_t now);

// Every event, in time order (ties in id order), fed one by one.
event_tracks replay_events(const memory_report& r, std::vector<ras_event> events, int64_t threshold);

// The tracks: the slots in index order, then the DIMMs no slot matches,
// as they came.
std::vector<const event_track*> tracks_in_order(const event_tracks& t);

// One JSON line per track with events: the slots in index order, the
// DIMMs no slot matches last.
std::string replay_lines(const event_tracks& t, const memory_report& r);

}  // namespace qcli
