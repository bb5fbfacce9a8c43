// SPDX-License-Identifier: MIT
// util-linux's table library, loaded when a table is drawn and not before:
// the JSON line and the metrics, which scripts and timers run often, start
// without it.
#pragma once

#include <libsmartcols/libsmartcols.h>

namespace qcli {

struct smartcols {
    decltype(&scols_new_table) new_table;
    decltype(&scols_table_enable_raw) enable_raw;
    decltype(&scols_table_enable_export) enable_export;
    decltype(&scols_table_enable_noheadings) enable_noheadings;
    decltype(&scols_table_set_termforce) set_termforce;
    decltype(&scols_table_new_column) new_column;
    decltype(&scols_table_new_line) new_line;
    decltype(&scols_line_set_data) set_data;
    decltype(&scols_print_table_to_string) print_to_string;
    decltype(&scols_unref_table) unref_table;
};

// The library's functions, loaded once; null, with the loader's reason in
// `why`, when it cannot be loaded.
const smartcols* load_smartcols(const char*& why);

}  // namespace qcli
