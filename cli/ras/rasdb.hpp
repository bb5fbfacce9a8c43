// SPDX-License-Identifier: MIT
// rasdaemon's database of memory error events, read without a lock: its
// writer sets no busy timeout, so any lock a reader holds, even a shared
// one, makes an insert fail and the event is lost. What is read without a
// lock may be half a transaction; a chunk of rows counts only where the
// file proves it unchanged across the read (see rasdb.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ras/location.hpp"

namespace qcli {

inline constexpr char k_ras_db[] = "/var/lib/rasdaemon/ras-mc_event.db";

// One row of the mc_event table, as rasdaemon's ras-record.c lays it out
// (the same columns in Debian 12's 0.6.8 and in 0.8.x).
struct ras_event {
    int64_t id = 0;
    int64_t time = 0;   // Unix seconds, from the row's "%Y-%m-%d %H:%M:%S %z"
    int64_t count = 1;  // errors the event stands for
    bool corrected = true;
    std::string label;
    int64_t mc = -1, layer[3] = {-1, -1, -1};  // the controller and its layers (-1: unused)
    uint64_t address = 0;                      // the page's physical address, where given
    error_location where;                      // from the message and driver_detail
};

enum class ras_db_status {
    ok,
    absent,        // no such file
    not_regular,   // a symbolic link, a folder, a device
    unreadable,    // cannot be opened or is no sqlite database
    other_schema,  // no mc_event table with rasdaemon's columns
    unsettled,     // the writer changed it during every try: read again later
};

struct ras_db_read {
    ras_db_status status = ras_db_status::absent;
    std::string why;       // for the user, where status is not ok
    int64_t last_id = 0;   // the highest id read (the cursor to keep)
    int64_t max_id = -1;   // the table's highest id, proven with the rows; -1: not read
    int64_t bad_rows = 0;  // rows whose fields could not be read (skipped, never guessed)
    bool more = false;     // rows remain past the limit
    std::vector<ras_event> events;
};

// Reads the rows with id greater than `after`, in id order, at most
// `limit` of them, into `out`. Never writes the database or its journal,
// never takes a lock. A chunk the writer changed while it was read is read
// again, a bounded number of times; what was proven before is kept.
bool read_ras_db(const std::string& path, int64_t after, size_t limit, ras_db_read& out);

// "2024-03-01 12:00:05 +0100" as Unix seconds; false where it is not that
// form (a zone may also be "+01:00", "Z" or "UTC"; none is not guessed).
bool ras_time(const std::string& text, int64_t& out);

}  // namespace qcli
