// SPDX-License-Identifier: MIT
// The slots as a table for people, drawn with util-linux's table library in
// the style of lsblk and lsmem, with a summary below it.
#pragma once

#include <string>
#include <vector>

#include "report.hpp"

namespace qcli {

enum class table_form { aligned, raw, pairs };
enum class summary_when { table, never, always, only };

struct listing_options {
    std::vector<size_t> columns;  // indexes into the column table
    table_form form = table_form::aligned;
    summary_when summary = summary_when::table;
    bool headings = true;
    bool bytes = false;  // sizes in bytes instead of "16G"
};

// The default columns, and every column.
std::vector<size_t> default_columns();
std::vector<size_t> all_columns();

// "SLOT,SIZE" or "+SERIAL" (added to `cols`) into column indexes; false,
// with the unknown name in `bad`, when a name is not a column.
bool parse_columns(const std::string& list, std::vector<size_t>& cols, std::string& bad);

// "  NAME  what it holds" for the help text, one line per column.
std::string column_help();

// The table and its summary; empty text on a failure of the table library.
bool listing_text(const memory_report& r, const listing_options& o, std::string& out);

// 16 GiB as "16G", 1.5 GiB as "1.5G", as util-linux prints sizes.
std::string human_size(uint64_t bytes);

// Text made safe for a terminal: control bytes, DEL and the C1 controls
// become \xHH.
std::string terminal_safe(const std::string& s);

}  // namespace qcli
