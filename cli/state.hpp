// SPDX-License-Identifier: MIT
// The machine's accepted inventory (--state DIR): the modules as they were
// when last accepted, the differences from them that stand until they are
// mended or accepted, and a bounded log of every difference seen and every
// acceptance. Growth (a module added, a bigger one in a slot) is accepted
// on its own; loss, replacement, a move and a slower clock are not.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "answer.hpp"

namespace qcli {

// A module as it was accepted, in the slot it was accepted in.
struct accepted_module {
    int64_t index = 0;
    std::string slot, bank, manufacturer, part_number, serial;
    int64_t size_mb = 0, configured_speed_mts = 0;
};

enum class change_kind {
    missing,   // the module is gone and its slot reads empty (or the slot is gone)
    replaced,  // another module in the slot: another part, or another serial
    moved,     // the same module (a serial of its own) in another slot
    slowed,    // the same module, clocked below its accepted speed
};
const char* change_name(change_kind k);

// One standing difference: `at` is the slot it concerns now (for a move,
// where the module is now), `was` what was accepted.
struct difference {
    change_kind kind = change_kind::missing;
    int64_t at = 0;
    std::string slot, bank;  // the place of `at`: now, or as accepted where the slot is gone
    accepted_module was;
};

// A difference as JSON: its change and place, and the accepted module.
nlohmann::ordered_json difference_json(const difference& d);

struct state_view {
    bool kept = false;        // a state was read or made on this run
    int64_t accepted_at = 0;  // Unix time of the last acceptance, whole or of a slot
    int64_t accepted = 0;     // the modules accepted
    int64_t unused_mb = -1;   // the modules' memory the kernel did not count when accepted
    bool compared = false;    // the table was read and compared
    std::vector<difference> changes;
    int64_t unseen = 0;  // accepted modules neither seen nor in a slot that was read
};

// Compares the report with the state in `dir` (made on the first run, with
// what is fitted then), accepts growth, logs what is new or mended, and
// saves. A damaged, foreign or unreadable state file is set aside with a
// warning and what is fitted now is accepted afresh. False, with `why`,
// where the state could not be kept; `warning` may be set either way.
bool keep_state(const std::string& dir, const memory_report& r, int64_t now, state_view& out, std::string& why,
                std::string& warning);

// --accept: what is fitted now becomes the accepted inventory, for the
// whole machine (`index` -1) or for one slot and the slots a move links it
// to. `said` gets a line per accepted difference, safe for a terminal.
bool accept_state(const std::string& dir, const memory_report& r, int64_t index, int64_t now, std::string& said,
                  std::string& why, std::string& warning);

// --changes: the log as a table, oldest first.
bool changes_text(const std::string& dir, std::string& text, std::string& why);

}  // namespace qcli
