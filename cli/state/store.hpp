// SPDX-License-Identifier: MIT
// The store of the accepted inventory, in its folder (root's alone: it
// holds serials): the state file, replaced whole; the lock that makes
// runs take turns; the log of differences, one JSON object a line, only
// whole lines, bounded; and which machine it all belongs to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "answer.hpp"
#include "state/model.hpp"

namespace qcli {

// This machine as a state records it: its machine ID, and the system UUID
// of the table read now.
machine_identity this_machine(const memory_report& r);

// Makes the folder where it is missing, and locks it for the rest of the
// run (runs that overlap, the timer and an operator, take turns; waiting
// at most a minute). Then removes what a run killed midway left behind.
bool lock_dir(const std::string& dir, std::string& why);

// What loading found.
enum class loaded {
    kept,   // the state as it was saved
    fresh,  // none: a first run, or one set aside
};

// Reads the state of the locked folder. One that cannot be used (damaged,
// of another format, not a regular file) or that belongs to another
// machine (whose(), by the table `r`) is renamed aside, with a warning,
// and gives `fresh`; so does the log of another machine. Each set-aside
// keeps its own name, FILE.foreign.STAMP or FILE.damaged.STAMP (UTC,
// sorting oldest first), and only the newest eight of a kind are kept.
// `moved` says which of this machine's names changed since the state was
// saved, where it is still this machine's. False, with `why`, only where
// it can be neither read nor set aside.
bool load_state(const std::string& dir, const memory_report& r, machine_state& s, loaded& how, std::string& moved,
                std::string& why, std::string& warning);

// The state as the last run saved it, read without the lock: what a run
// tells where it cannot keep the state itself. False where it cannot be
// read or used, or is another machine's.
bool peek_state(const std::string& dir, const memory_report& r, machine_state& s);
bool save_state(const std::string& dir, const machine_state& s, std::string& why);

// A line of the log: when, what happened (seen, mended, accepted), the
// change, the slot it concerns now, the accepted module and the module
// there now (either may be null).
ojson log_line(int64_t now, const char* event, const std::string& change, int64_t index, const std::string& slot,
               const std::string& bank, const accepted_module* was, const accepted_module* is);
// The line of a difference, with the module in its slot now.
ojson difference_line(int64_t now, const char* event, const difference& d, const memory_report& r);

// Appends whole lines, durably: a line that a failed append cut is never
// left behind, and an append that fails leaves the log as it was. Keeps
// the newest half past its bound.
bool append_log(const std::string& dir, const std::vector<ojson>& lines, std::string& why);

// The log's text, for --changes.
bool read_log(const std::string& dir, std::string& text, std::string& why);

// Where a difference of `open` has no time it was first seen (a state of a
// version that kept none, or rewrote the state without it): the time of
// the log's "seen" line that began it, the first since it was last
// mended or accepted.
void since_from_log(const std::string& dir, std::vector<difference>& open);

}  // namespace qcli
