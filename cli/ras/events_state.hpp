// SPDX-License-Identifier: MIT
// The error events the timer has read, kept beside the accepted inventory
// (events.json, root's alone): the cursor into rasdaemon's database with
// the database's identity, each slot's track (its sketch, its prediction,
// its widening), and counts that never fall. Each run reads only the rows
// past the cursor.
#pragma once

#include <cstdint>
#include <string>

#include "answer.hpp"
#include "ras/rasdb.hpp"
#include "ras/tracks.hpp"

namespace qcli {

// Where the events came from this run.
enum class events_source {
    rasdaemon,  // rasdaemon's database: located events
    tracefs,    // quorvel's own tracefs instance, where rasdaemon is absent
    edac,       // none: EDAC's counts alone, which give no location
};
const char* events_source_name(events_source s);

struct events_view {
    bool kept = false;                           // read and saved this run
    events_source source = events_source::edac;  // this run's
    // Where the kept events were last read from: the source a slot's
    // events name (a view of the kept events has no run of its own).
    events_source fed_by = events_source::rasdaemon;
    ras_db_status status = ras_db_status::absent;
    std::string why;       // where the database could not be read or proven
    bool read_ok = false;  // the database was read and proven (or there is none)
    bool backlog = false;  // rows remain past this run's bound: the next run reads on
    int64_t read_total = 0, unlocated_total = 0, unjoined_total = 0, bad_rows_total = 0;
    // The events the kernel lost from a full trace buffer, over every
    // instance the timer drained; said once the kernel has said it.
    int64_t lost_total = 0;
    bool lost_said = false;
    event_tracks tracks;  // scored at the run's time
};

// The most rows one run reads: a storm's backlog is read over several.
inline constexpr size_t k_rows_per_run = 200000;

// Reads the events past the kept cursor from the database at `db_path`,
// or where there is none, drains quorvel's tracefs instance below
// `trace_root`; adds them to the tracks of `dir` (a folder the caller has
// locked), and saves. A module replaced in its slot (another serial or part) begins a
// new track. False, with `why`, where the file cannot be saved; a
// database that cannot be read or proven this run keeps the cursor and
// says so in `out`.
bool keep_events(const std::string& dir, const memory_report& r, const std::string& db_path,
                 const std::string& trace_root, int64_t threshold, int64_t now, events_view& out, std::string& why,
                 std::string& warning);

// The events the timer kept in `dir`, read without the lock and changed
// nothing: what a look at the machine tells. False where there are none,
// or they are another machine's.
bool view_events(const std::string& dir, const memory_report& r, int64_t now, events_view& out);

}  // namespace qcli
