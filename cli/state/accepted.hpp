// SPDX-License-Identifier: MIT
// The machine's accepted inventory (--state DIR), as the command uses it:
// each run compares the firmware table with what was accepted, accepts
// growth, logs what is new or mended and saves; --accept settles
// differences; --changes shows the log. The store, the comparison and the
// words each have a unit of their own beside this one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "answer.hpp"
#include "state/model.hpp"

namespace qcli {

// What a run tells of the accepted inventory.
struct state_view {
    bool asked = false;        // --state was given
    bool kept = false;         // a state was read or made
    bool saved = false;        // the state was read and, where it changed, saved on this run
    int64_t accepted_at = 0;   // Unix time of the last acceptance, whole or of a slot
    bool by_operator = false;  // an operator accepted the whole machine since the state began
    int64_t accepted = 0;      // the modules accepted
    int64_t unused_mb = -1;    // the modules' memory the kernel did not count when accepted
    // The differences and the unseen count are known: compared on this
    // run, or, where the table could not be read or the state not kept,
    // as the last comparison left them (they stand until mended).
    bool differences = false;
    std::vector<difference> changes;
    int64_t unseen = 0;  // accepted modules neither seen nor in a slot that was read
    // The memory errors counted across resets, as this run or the last
    // saved state left them.
    error_memory errors;
    // A line per event this run logged (a difference seen or mended, a
    // module accepted), in words without serials, for the journal.
    std::vector<std::string> told;
};

// Compares the report with the state in `dir` (made on the first run, with
// what is fitted then), accepts growth, logs what is new or mended, and
// saves. A damaged state, or another machine's, is set aside with a
// warning and what is fitted now is accepted afresh. False, with `why`,
// where the state could not be kept; `out` then holds what the last saved
// state says, where it can be read, and `warning` may be set either way.
bool keep_state(const std::string& dir, const memory_report& r, int64_t now, state_view& out, std::string& why,
                std::string& warning);

// The state in `dir` compared with the report, as keep_state would, but
// read only: nothing is locked, logged, accepted or saved, and a missing,
// damaged or foreign state gives false. For a person's look at the
// machine, which must never change what the timer keeps.
bool view_state(const std::string& dir, const memory_report& r, int64_t now, state_view& out);

// The differences a view holds, under a heading, a line each, as
// --changes words them; empty where none stands.
std::string standing_text(const state_view& v, const memory_report& r);

// --accept: what is fitted now becomes the accepted inventory, for the
// whole machine (`index` -1) or for one slot (listed now, or accepted)
// and the slots a move links it to. `said` gets a line per accepted
// difference, safe for a terminal.
bool accept_state(const std::string& dir, const memory_report& r, int64_t index, int64_t now, std::string& said,
                  std::string& why, std::string& warning);

// --changes: the log as a table, oldest first; `unreadable` counts the
// lines left out.
bool changes_text(const std::string& dir, std::string& text, size_t& unreadable, std::string& why);

}  // namespace qcli
