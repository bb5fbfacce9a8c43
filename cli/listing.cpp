// SPDX-License-Identifier: MIT
#include "listing.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "grid.hpp"
#include "kind.hpp"
#include "text.hpp"

namespace qcli {

namespace {

// How a column lines up: to the left, to the right, or to the left and cut
// to fit a terminal.
enum align { k_left = 0, k_right = 1, k_cut = 2 };

// One entry of k_columns. table_text copies the name, hint and flags into a grid_column, while the
// cell function makes the text for a slot.
struct column {
    const char* name;
    const char* help;
    // At or above 1 a least width in characters, below 1 a share of the terminal; draw_grid tells
    // the two apart by the value.
    double width_hint;
    // Bits of `align`, tested with &. k_left is 0, so a column is left-aligned when k_right is
    // absent.
    int flags;
    bool by_default;
    // A plain function pointer, so a lambda used here cannot capture. Every cell function takes
    // the same arguments, though only INDEX reads the index and only SIZE reads `bytes`.
    std::string (*cell)(const slot& s, size_t index, bool bytes);
};

std::string number_or_blank(int64_t v)
{
    // For fields where 0 stands for "not given", such as speed and rank: 0 gives a blank cell and
    // 3200 gives "3200".
    return v != 0 ? std::to_string(v) : std::string();
}

// MiB as bytes, or in units like "16G".
std::string size_text(int64_t mb, bool in_bytes)
{
    // Both forms start from the same byte count, so they differ only in how it is written.
    const uint64_t b = mib_to_bytes(mb);
    return in_bytes ? std::to_string(b) : human_size(b);
}

std::string size_cell(const slot& s, size_t, bool bytes)
{
    // Blank for a slot without a fitted module, so an unknown size is not shown as a zero; STATE
    // tells the two cases apart.
    return s.fitted ? size_text(s.size_mb, bytes) : std::string();
}

std::string state_cell(const slot& s, size_t, bool)
{
    return s.fitted ? "fitted" : s.size_unknown ? "unknown" : "empty";
}

std::string place_cell(const slot& s, size_t, bool)
{
    return place_of(s);
}

// Total and data width, "72/64"; blank where either is unknown.
std::string widths_cell(const slot& s, size_t, bool)
{
    // Both widths must be known, because half a pair would read as a real ratio. A width of 0 or
    // 0xFFFF counts as unknown.
    if (!width_known(s.total_width_bits) || !width_known(s.data_width_bits))
        return "";
    return std::to_string(s.total_width_bits) + "/" + std::to_string(s.data_width_bits);
}

std::string count_or_unknown(int64_t n, bool known)
{
    // A count that cannot be told is "?", so it is not mistaken for a true 0.
    return known ? std::to_string(n) : "?";
}

// Corrected and uncorrected errors, "3/0"; blank where no EDAC entry is
// joined to the slot.
std::string errors_cell(const slot& s, size_t, bool)
{
    const slot_errors& e = s.errors;
    if (e.entries == 0)
        return "";
    // Each half is judged on its own: 3 corrected errors with an unknown uncorrected count give
    // "3/?".
    return count_or_unknown(e.ce, e.ce_known) + "/" + count_or_unknown(e.ue, e.ue_known);
}

std::string volts_cell(const slot& s, size_t, bool)
{
    return s.voltage_mv != 0 ? volts_text(s.voltage_mv) + "V" : std::string();
}

// A column's position here is its index everywhere: in listing_options::columns, in cell_text and
// in the results of column_index and parse_columns. Inserting or moving an entry shifts those
// indexes, and it also changes the order that default_columns and all_columns give.
const column k_columns[] = {
    {"INDEX", "position among the table's slots, from 0", 3, k_right, false,
     [](const slot&, size_t i, bool) { return std::to_string(i); }},
    {"PLACE", "the slot's place: its bank and its name on the board", 0.2, k_left, true, place_cell},
    {"SLOT", "the slot's name on the board", 0.2, k_left, false, [](const slot& s, size_t, bool) { return s.name; }},
    {"BANK", "the slot's bank, as the firmware names it", 0.1, k_cut, false,
     [](const slot& s, size_t, bool) { return s.bank; }},
    {"SIZE", "size of the module", 5, k_right, true, size_cell},
    {"STATE", "fitted, empty, or unknown (a size the firmware does not give)", 7, k_left, true, state_cell},
    {"TYPE", "memory type (DDR4, DDR5, ...)", 6, k_left, true, [](const slot& s, size_t, bool) { return s.type; }},
    {"SPEED", "rated speed, in MT/s", 5, k_right, true,
     [](const slot& s, size_t, bool) { return number_or_blank(s.speed_mts); }},
    {"CONFIGURED", "configured speed, in MT/s", 5, k_right, true,
     [](const slot& s, size_t, bool) { return number_or_blank(s.configured_speed_mts); }},
    {"VOLTAGE", "configured voltage", 5, k_right, false, volts_cell},
    {"MANUFACTURER", "the module's maker", 0.1, k_cut, true,
     [](const slot& s, size_t, bool) { return s.manufacturer; }},
    {"PART", "part number", 0.1, k_cut, true, [](const slot& s, size_t, bool) { return s.part_number; }},
    {"SERIAL", "serial number", 0.1, k_cut, false, [](const slot& s, size_t, bool) { return s.serial; }},
    {"FORM", "form factor (DIMM, SODIMM, ...)", 6, k_left, true,
     [](const slot& s, size_t, bool) { return s.form_factor; }},
    {"ECC", "yes when the module holds check bits (total width above data width)", 3, k_left, true,
     [](const slot& s, size_t, bool) { return ecc_text(s.total_width_bits, s.data_width_bits); }},
    {"WIDTH", "total and data width, in bits (72/64)", 5, k_right, false, widths_cell},
    {"DETAIL", "type detail (Registered (Buffered), Unbuffered (Unregistered), LRDIMM, ...)", 0.1, k_cut, false,
     [](const slot& s, size_t, bool) { return s.type_detail; }},
    {"RANK", "ranks of the module", 4, k_right, false,
     [](const slot& s, size_t, bool) { return number_or_blank(s.rank); }},
    {"ASSET", "asset tag", 0.1, k_cut, false, [](const slot& s, size_t, bool) { return s.asset_tag; }},
    {"TECH", "memory technology (DRAM, NVDIMM-N, ...)", 4, k_left, false,
     [](const slot& s, size_t, bool) { return s.technology; }},
    {"MODES", "operating modes (Volatile memory, Byte-accessible persistent memory, ...)", 0.1, k_cut, false,
     [](const slot& s, size_t, bool) { return s.operating_modes; }},
    {"MAKER-ID", "the module maker's JEDEC ID", 0.1, k_cut, false,
     [](const slot& s, size_t, bool) { return s.maker_id; }},
    {"PRODUCT-ID", "the module's product ID", 6, k_left, false,
     [](const slot& s, size_t, bool) { return s.product_id; }},
    {"ERRORS", "corrected/uncorrected memory errors the kernel counts for the module (shown where it counts)", 6,
     k_right, false, errors_cell},
};
// Taken from the array itself, so a new entry is picked up by every loop over the columns.
constexpr size_t k_column_count = sizeof k_columns / sizeof k_columns[0];

// Appends to `out` and leaves it unchanged when no slot passes the filter, since draw_grid returns
// nothing without rows, not even headings. listing_text relies on this to decide on its blank
// line.
void table_text(const memory_report& r, const listing_options& o, std::string& out)
{
    std::vector<grid_column> cols;
    // Headings and cells are both built by walking o.columns, so they agree in number and order.
    // draw_grid reads row[c] for each column without checking the row's length. A column listed
    // twice is drawn twice.
    for (const size_t c : o.columns) {
        const column& k = k_columns[c];
        cols.push_back({k.name, k.width_hint, (k.flags & k_right) != 0, (k.flags & k_cut) != 0});
    }
    std::vector<std::vector<std::string>> rows;
    for (const slot& s : r.slots) {
        // Filtering does not renumber: the cells get s.index, so INDEX still shows the slot's
        // place in the full table.
        if (o.fitted_only && !s.fitted)
            continue;
        std::vector<std::string> cells;
        for (const size_t c : o.columns)
            cells.push_back(cell_text(c, s, s.index, o.bytes));
        rows.push_back(std::move(cells));
    }
    grid_options g;
    g.form = o.form == table_form::raw     ? grid_form::raw
             : o.form == table_form::pairs ? grid_form::pairs
                                           : grid_form::aligned;
    g.headings = o.headings;
    // A width of 0 tells the grid that there is no terminal, so no column is narrowed or cut and a
    // file gets the cells whole. Only the aligned form uses the width.
    g.terminal_width = o.to_file ? 0 : stdout_terminal_width();
    out += draw_grid(cols, rows, g);
}

// A column named as its heading or as -P's key (MAKER_ID for MAKER-ID).
bool heading_is(std::string name, const char* heading)
{
    // `name` is a copy, so it can be rewritten in place. Underscores turn into hyphens only for a
    // heading that has a hyphen itself: "MAKER_ID" matches MAKER-ID, while for SIZE the name is
    // compared as it was typed.
    for (size_t i = 0; i < name.size(); ++i)
        if (name[i] == '_' && heading[0] != '\0' && std::strchr(heading, '-') != nullptr)
            name[i] = '-';
    return ascii_iequal(name, heading);
}

}  // namespace

size_t column_index(const char* name)
{
    size_t c = 0;
    // The search stops at the last entry without comparing it, so the result is always a valid
    // index. A name that matches none of the earlier headings gives the last column. Unlike
    // parse_columns, this does not accept an underscore for a hyphen.
    while (c + 1 < k_column_count && !ascii_iequal(name, k_columns[c].name))
        ++c;
    return c;
}

std::vector<size_t> default_columns()
{
    // The columns come out in the order of k_columns, whatever order a user might later ask for.
    std::vector<size_t> cols;
    for (size_t i = 0; i < k_column_count; ++i)
        if (k_columns[i].by_default)
            cols.push_back(i);
    return cols;
}

std::vector<size_t> all_columns()
{
    std::vector<size_t> cols;
    for (size_t i = 0; i < k_column_count; ++i)
        cols.push_back(i);
    return cols;
}

// A leading "+" adds to the columns already in `cols`; any other list replaces them. "+RANK" after
// the defaults gives the defaults and then RANK. Repeated names are kept. On failure `bad` holds
// the first unknown name, and `cols` may already have been cleared or partly filled, so the caller
// should not use it then.
bool parse_columns(const std::string& list, std::vector<size_t>& cols, std::string& bad)
{
    std::string names = list;
    if (!names.empty() && names[0] == '+')
        names.erase(0, 1);
    else
        cols.clear();
    size_t at = 0;
    // The test is <= so that an empty list or a trailing comma still yields one empty name. That
    // name matches no heading, so "SIZE," is refused and not quietly read as "SIZE".
    while (at <= names.size()) {
        const size_t comma = names.find(',', at);
        // For "SIZE,RANK" the first pass takes 4 characters from 0 and moves on to 5; the second
        // finds no comma and takes the rest.
        const std::string name = names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t c = 0;
        while (c < k_column_count && !heading_is(name, k_columns[c].name))
            ++c;
        if (c == k_column_count) {
            bad = name;
            return false;
        }
        cols.push_back(c);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return true;
}

std::string cell_text(size_t column, const slot& s, size_t index, bool bytes)
{
    // The index is not checked here: it has to be below k_column_count, as the indexes from
    // column_index and parse_columns are.
    return k_columns[column].cell(s, index, bytes);
}

// Which lines appear and how firmly they speak depends on how much of the firmware table was read:
// plain figures for a whole table, "at least" for a damaged one, "unknown" for one not read.
std::string summary_text(const memory_report& r, bool bytes)
{
    std::string out;
    auto line = [&out](const char* label, const std::string& value) {
        const std::string l = label;
        // Values start at column 26. "Slots described:" has 16 characters and gets 10 blanks. The
        // size test keeps the unsigned subtraction from wrapping on a longer label.
        out += l + std::string(l.size() < 26 ? 26 - l.size() : 0, ' ') + value + "\n";
    };
    const std::string slots = std::to_string(r.slots.size());
    const std::string modules = std::to_string(r.modules);
    const std::string memory = size_text(fitted_mb(r), bytes);
    // A size the firmware does not give leaves the sum a lower bound.
    const std::string unknown =
        r.size_unknown > 0 ? " (and " + std::to_string(r.size_unknown) + " of unknown size)" : std::string();
    // Nothing known of any module's size is no 0B.
    const std::string in_modules = r.size_unknown == 0 ? memory
                                   : r.modules > 0     ? "at least " + memory
                                                       : std::string("unknown");
    // `in_modules` has three forms: the plain sum when every size is known, "at least" the sum
    // when some are not, and "unknown" when no module's size is known at all.
    switch (r.cover) {
    case coverage::not_read:
        // The reason is free text that may go straight to a terminal, so it passes through
        // terminal_safe; the grid's escaping does not cover the summary.
        line("Firmware table:", "not read: " + terminal_safe(r.reason));
        line("Slots described:", "unknown");
        line("Modules fitted:", "unknown");
        line("Memory in modules:", "unknown");
        break;
    case coverage::whole:
        line("Slots described:", slots);
        // With 7 modules and 1 slot of unknown size this reads "7 (and 1 of unknown size)"; the
        // unknown one is not counted among the 7.
        line("Modules fitted:", modules + unknown);
        line("Memory in modules:", in_modules);
        break;
    case coverage::damaged:
        line("Firmware table:", "damaged or cut short after the listed slots");
        line("Slots described:", "at least " + slots);
        line("Modules fitted:", "at least " + modules + unknown);
        // The prefix is put on `memory` and not on `in_modules`, which may already start with "at
        // least" and would then say it twice. `in_modules` is used only with no modules and some
        // unknown sizes, where it is "unknown".
        line("Memory in modules:", r.modules > 0 || r.size_unknown == 0 ? "at least " + memory : in_modules);
        break;
    }
    // Printed for every kind of coverage, because this total does not depend on the firmware table
    // having been read. A negative total means unknown.
    line("Usable memory (kernel):", r.total_mb >= 0 ? size_text(r.total_mb, bytes) : "unknown");
    return out;
}

std::string column_help()
{
    std::string out;
    for (const column& c : k_columns) {
        // snprintf cuts a longer line, and the line feed would go first. The indent, the
        // 14-character name field and the gap take 18 characters, so a help text of up to 108 fits
        // with its line feed and NUL.
        char text[128];
        (void)std::snprintf(text, sizeof text, "  %14s  %s\n", c.name, c.help);
        out += text;
    }
    return out;
}

// Draws one row for each EDAC entry, whether or not it was joined to a slot. o.columns, o.form and
// o.fitted_only are not consulted: the columns are fixed and the form stays aligned.
std::string errors_text(const memory_report& r, const listing_options& o)
{
    const std::vector<grid_column> cols{{"CONTROLLER", 4, false, false}, {"DRIVER", 0.1, false, true},
                                        {"ENTRY", 5, false, false},      {"LABEL", 0.2, false, true},
                                        {"LOCATION", 0.2, false, true},  {"CORRECTED", 5, true, false},
                                        {"UNCORRECTED", 5, true, false}, {"MATCH", 5, false, false},
                                        {"INDEX", 3, true, false},       {"PLACE", 0.2, false, false}};
    const edac_state& e = r.edac;
    // Blank for what an entry does not count, "?" for what it cannot tell.
    auto count = [](int64_t n, bool counted) { return counted ? count_or_unknown(n, n >= 0) : std::string(); };
    // Rows for the entries come first, then one for each controller with a positive count that
    // names no DIMM. In those rows both counts are shown, so 2 corrected and 0 uncorrected print
    // as "2" and "0", and a negative one as "?".
    std::vector<std::vector<std::string>> rows;
    for (size_t k = 0; k < e.entries.size(); ++k) {
        const edac_entry& x = e.entries[k];
        const edac_controller& c = e.controllers[x.controller];
        // entry_slot and entry_match run parallel to the entries. Where they are shorter, the
        // entry is shown as joined to no slot and with no match, so the lookup never reads past
        // their end.
        const int at = k < r.entry_slot.size() ? r.entry_slot[k] : -1;
        // Null when the entry has no slot, which leaves INDEX and PLACE blank. Otherwise `at` is a
        // position in r.slots and is also the number printed.
        const slot* s = at >= 0 ? &r.slots[static_cast<size_t>(at)] : nullptr;
        // The ten values must stay in the order of `cols`, since the grid pairs them by position
        // alone.
        rows.push_back({c.name, c.mc_name, x.name, x.label, x.location, count(x.ce, x.counts_ce),
                        count(x.ue, x.counts_ue),
                        match_name(k < r.entry_match.size() ? r.entry_match[k] : edac_match::none),
                        s != nullptr ? std::to_string(at) : "", s != nullptr ? place_of(*s) : ""});
    }
    // What the drivers count without naming a DIMM.
    for (const edac_controller& c : e.controllers)
        if (c.ce_noinfo > 0 || c.ue_noinfo > 0)
            rows.push_back({c.name, c.mc_name, "(none named)", "", "", count(c.ce_noinfo, true),
                            count(c.ue_noinfo, true), "none", "", ""});
    grid_options g;
    g.headings = o.headings;
    g.terminal_width = o.to_file ? 0 : stdout_terminal_width();
    return draw_grid(cols, rows, g);
}

// Draws one row for each track that tracks_in_order returns. As in errors_text, only the headings
// and to_file options have an effect.
std::string located_text(const event_tracks& t, const memory_report& r, const listing_options& o)
{
    const std::vector<grid_column> cols{
        {"INDEX", 3, true, false},     {"PLACE", 0.2, false, false}, {"LABEL", 0.2, false, true},
        {"MATCH", 5, false, false},    {"EVENTS", 5, true, false},   {"MODE", 10, false, false},
        {"CELLS", 3, true, false},     {"ROWS", 3, true, false},     {"COLUMNS", 3, true, false},
        {"BANKS", 3, true, false},     {"RANKS", 3, true, false},    {"CHIPS", 3, true, false},
        {"BURSTS", 3, true, false},    {"LAST", 20, false, false},   {"SCORE", 3, true, false},
        {"PREDICTED", 3, false, false}};
    std::vector<std::vector<std::string>> rows;
    for (const event_track* k : tracks_in_order(t)) {
        // Null for a track that belongs to no slot of the report; its label and match are still
        // shown, with INDEX and PLACE blank.
        const slot* s = slot_at(r, k->slot);
        // CELLS to CHIPS show the 30-day figures only; the JSON inventory gives the 24-hour and
        // 7-day ones too. EVENTS and BURSTS come from the track and its sketch, not from this
        // window.
        const sketch_figures& f = k->score.month;
        // Sixteen values in the order of `cols`. A negative prediction time means none was made
        // and prints as "no".
        rows.push_back({s != nullptr ? std::to_string(k->slot) : "", s != nullptr ? place_of(*s) : "", k->label,
                        event_match_name(k->match), std::to_string(k->events), fault_mode_name(k->score.mode),
                        std::to_string(f.cells), std::to_string(f.rows), std::to_string(f.columns),
                        std::to_string(f.banks), std::to_string(f.ranks), std::to_string(f.chips),
                        std::to_string(k->sketch.bursts), utc_time(k->sketch.last), std::to_string(k->score.points),
                        k->predicted >= 0 ? utc_time(k->predicted) : "no"});
    }
    grid_options g;
    g.headings = o.headings;
    g.terminal_width = o.to_file ? 0 : stdout_terminal_width();
    return draw_grid(cols, rows, g);
}

std::string listing_text(const memory_report& r, const listing_options& o, const std::string& footer)
{
    std::string out;
    const bool table = o.summary != summary_when::only;
    // summary_when::table gives a summary only under the aligned form, so raw lines and pairs stay
    // free of text that a script would have to skip. "always" and "only" give it under any form.
    const bool summary = o.summary == summary_when::always || o.summary == summary_when::only ||
                         (o.summary == summary_when::table && o.form == table_form::aligned);
    if (table)
        table_text(r, o, out);
    if (summary) {
        // The blank line separates two parts, so it is left out when the table drew nothing, as
        // when no slot passed the filter.
        if (table && !out.empty())
            out += '\n';
        out += summary_text(r, o.bytes);
        // The footer belongs to the summary: without a summary it is dropped, even if the caller
        // passed one. It is added as given, so it has to bring its own final line feed.
        if (!footer.empty())
            out += '\n' + footer;
    }
    return out;
}

}  // namespace qcli
