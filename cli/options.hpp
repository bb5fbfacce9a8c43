// SPDX-License-Identifier: MIT
// The command line: which output form, and the options that shape it. One
// table says which options have an effect on which form; an option given
// with a form it cannot change is bad usage, never silently ignored.
#pragma once

#include <cstdint>
#include <string>

#include "listing.hpp"

namespace qcli {

enum class form {
    aligned,
    raw,
    pairs,
    summary_only,
    json,
    prometheus,
    redact_table,
    errors,
    inventory,
    accept,
    changes,
    tracing
};

// Where the packaged timer keeps the accepted inventory, and where
// --accept and --changes look without --state.
inline constexpr char k_default_state_dir[] = "/var/lib/quorvel";

struct options {
    form out = form::aligned;
    listing_options listing;
    bool serials = false;
    bool redact = false;            // serials as digests
    std::string redact_table;       // --redact-table: the saved table to copy
    std::string write_to;           // empty: standard output
    bool write_given = false;       // --write was given (- included)
    std::string state_dir;          // --state: where the accepted inventory is kept; empty: nowhere
    int64_t accept_index = -1;      // --accept=INDEX: one slot; -1: the whole machine
    std::string ras_db;             // --ras-db: rasdaemon's database; empty: its own path
    bool replay = false;            // --replay: every event in time order, one line per slot
    int64_t predict_threshold = 0;  // --predict-threshold; 0: the scorecard's own
    bool help = false;
    bool version = false;
};

// Parses argv into `o`. False, with the message for the user in `error`,
// on bad usage. Can be called more than once.
bool parse_options(int argc, char** argv, options& o, std::string& error);

}  // namespace qcli
