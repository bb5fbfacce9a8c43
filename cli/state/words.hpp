// SPDX-License-Identifier: MIT
// The accepted inventory in words, for a technician at the machine: what
// --accept settled, and the log as --changes shows it. Every text names a
// module by the place it was accepted in, with the firmware's name for it
// now beside it where that differs; all of it is safe for a terminal.
#pragma once

#include <string>

#include "answer.hpp"
#include "state/model.hpp"

namespace qcli {

// What accepting the difference settles: "slot P0 CHANNEL A / DIMM A1
// (index 0) empty, was KHX3200C16D4/16GX of 16384 MiB".
std::string accepted_text(const difference& d, const memory_report& r);

// A standing difference in the log's words, from its change on: the
// change, the place its module was accepted in, the module accepted and
// the one there now, with serials.
std::string difference_text(const difference& d, const memory_report& r);

// A line of the log for the journal: its event and the rest in words,
// without time and without serials (the journal is read more widely than
// the state); empty where it is no log entry.
std::string told_text(const ojson& line);

// The log as a table, a line per entry, oldest first; `unreadable` counts
// the lines that are no log entry (cut, or not of this format), left out.
std::string log_text(const std::string& log, size_t& unreadable);

}  // namespace qcli
