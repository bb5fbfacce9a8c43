// SPDX-License-Identifier: MIT
// The command line: which output form, and the options that shape it. One
// table says which options have an effect on which form; an option given
// with a form it cannot change is bad usage, never silently ignored.
#pragma once

#include <string>

#include "listing.hpp"

namespace qcli {

enum class form { aligned, raw, pairs, summary_only, json, prometheus, redact_table, errors, inventory };

struct options {
    form out = form::aligned;
    listing_options listing;
    bool serials = false;
    bool redact = false;       // serials as digests
    std::string redact_table;  // --redact-table: the saved table to copy
    std::string write_to;      // empty: standard output
    bool help = false;
    bool version = false;
};

// Parses argv into `o`. False, with the message for the user in `error`,
// on bad usage. Can be called more than once.
bool parse_options(int argc, char** argv, options& o, std::string& error);

}  // namespace qcli
