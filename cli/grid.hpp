// SPDX-License-Identifier: MIT
// Rows of text cells drawn as lsblk and lsmem draw theirs (util-linux's
// table rules): aligned columns fitted to a terminal, raw lines, or
// KEY="value" pairs, with every byte a terminal would obey shown as \xHH.
// Drawn here rather than by loading a table library, which alone would
// cost a short run more than reading the firmware table.
#pragma once

#include <string>
#include <vector>

namespace qcli {

struct grid_column {
    const char* name;
    // At or above 1: the width the column takes at least, where its
    // cells are narrower. Below 1: its share of the terminal, which it is
    // cut to last when the table is too wide.
    double width_hint;
    bool right;  // aligned to the right
    bool trunc;  // cut to fit a terminal rather than wrapped onto a new line
};

enum class grid_form { aligned, raw, pairs };

struct grid_options {
    grid_form form = grid_form::aligned;
    bool headings = true;
    int terminal_width = 0;  // the terminal's width; 0 when the output is no terminal
};

// The whole table, each line ending in a line feed; empty without rows.
std::string draw_grid(const std::vector<grid_column>& columns, const std::vector<std::vector<std::string>>& rows,
                      const grid_options& o);

// The width of the terminal on standard output: its own, else COLUMNS,
// else 80; 0 when standard output is no terminal.
int stdout_terminal_width();

}  // namespace qcli
