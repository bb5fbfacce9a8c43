// SPDX-License-Identifier: MIT
// The slots as a table for people, in the style of lsblk and lsmem, with a
// summary below it.
#pragma once

#include <string>
#include <vector>

#include "answer.hpp"
#include "ras/tracks.hpp"

namespace qcli {

enum class table_form { aligned, raw, pairs };
enum class summary_when { table, never, always, only };

struct listing_options {
    std::vector<size_t> columns;  // indexes into the column table
    table_form form = table_form::aligned;
    summary_when summary = summary_when::table;
    bool headings = true;
    bool bytes = false;        // sizes in bytes instead of "16G"
    bool to_file = false;      // never shaped by a terminal: no width, no wrapping
    bool fitted_only = false;  // rows of fitted modules alone; the summary still counts every slot
    bool default_set = true;   // the default columns (ERRORS joins them where the kernel counts errors)
};

// The default columns, and every column.
std::vector<size_t> default_columns();
std::vector<size_t> all_columns();

// "SLOT,SIZE" or "+SERIAL" (added to `cols`) into column indexes, the names
// in any case of ASCII letters; false, with the unknown name in `bad`, when
// a name is not a column.
bool parse_columns(const std::string& list, std::vector<size_t>& cols, std::string& bad);

// "  NAME  what it holds" for the help text, one line per column.
std::string column_help();

// The text of one cell, as given to the table drawing (which escapes what
// must not reach a terminal itself, once).
std::string cell_text(size_t column, const slot& s, size_t index, bool bytes);

// The summary under the table: counts that are exact, marked as a lower
// bound, or marked unknown, as the report's coverage allows.
std::string summary_text(const memory_report& r, bool bytes);

// The table and its summary, and under the summary, where it is shown, a
// footer (the differences from the accepted inventory).
std::string listing_text(const memory_report& r, const listing_options& o, const std::string& footer = "");

// Every EDAC entry and each controller's unnamed counts, with the slot the
// evidence joins each to, and the evidence.
std::string errors_text(const memory_report& r, const listing_options& o);

// Each slot (or DIMM no slot matches) with located error events: how the
// events were joined, their fault mode and the figures of the last 30
// days, and the failure score.
std::string located_text(const event_tracks& t, const memory_report& r, const listing_options& o);

// The column index of a column name, for adding one to the defaults.
size_t column_index(const char* name);

}  // namespace qcli
