// SPDX-License-Identifier: MIT
#include "listing.hpp"

#include <cstdio>
#include <cstdlib>

#include "smartcols.hpp"
#include "text.hpp"

namespace qcli {

namespace {

struct column {
    const char* name;
    const char* help;
    double width_hint;
    int flags;
    bool by_default;
    std::string (*cell)(const slot& s, size_t index, bool bytes);
};

std::string number_or_blank(int64_t v)
{
    return v != 0 ? std::to_string(v) : std::string();
}

// MiB as bytes, or in units like "16G".
std::string size_text(int64_t mb, bool in_bytes)
{
    const uint64_t b = mib_to_bytes(mb);
    return in_bytes ? std::to_string(b) : human_size(b);
}

std::string size_cell(const slot& s, size_t, bool bytes)
{
    return s.fitted ? size_text(s.size_mb, bytes) : std::string();
}

std::string state_cell(const slot& s, size_t, bool)
{
    return s.fitted ? "fitted" : s.size_unknown ? "unknown" : "empty";
}

std::string volts_cell(const slot& s, size_t, bool)
{
    return s.voltage_mv != 0 ? volts_text(s.voltage_mv) + "V" : std::string();
}

const column k_columns[] = {
    {"INDEX", "position among the table's slots, from 0", 3, SCOLS_FL_RIGHT, false,
     [](const slot&, size_t i, bool) { return std::to_string(i); }},
    {"SLOT", "the slot's name on the board", 0.2, 0, true, [](const slot& s, size_t, bool) { return s.name; }},
    {"SIZE", "size of the module", 5, SCOLS_FL_RIGHT, true, size_cell},
    {"STATE", "fitted, empty, or unknown (a size the firmware does not give)", 7, 0, true, state_cell},
    {"TYPE", "memory type (DDR4, DDR5, ...)", 6, 0, true, [](const slot& s, size_t, bool) { return s.type; }},
    {"SPEED", "rated speed, in MT/s", 5, SCOLS_FL_RIGHT, true,
     [](const slot& s, size_t, bool) { return number_or_blank(s.speed_mts); }},
    {"CONFIGURED", "configured speed, in MT/s", 5, SCOLS_FL_RIGHT, true,
     [](const slot& s, size_t, bool) { return number_or_blank(s.configured_speed_mts); }},
    {"VOLTAGE", "configured voltage", 5, SCOLS_FL_RIGHT, false, volts_cell},
    {"MANUFACTURER", "the module's maker", 0.1, SCOLS_FL_TRUNC, true,
     [](const slot& s, size_t, bool) { return s.manufacturer; }},
    {"PART", "part number", 0.1, SCOLS_FL_TRUNC, true, [](const slot& s, size_t, bool) { return s.part_number; }},
    {"SERIAL", "serial number", 0.1, SCOLS_FL_TRUNC, false, [](const slot& s, size_t, bool) { return s.serial; }},
    {"FORM", "form factor (DIMM, SODIMM, ...)", 6, 0, true, [](const slot& s, size_t, bool) { return s.form_factor; }},
};
constexpr size_t k_column_count = sizeof k_columns / sizeof k_columns[0];

bool table_text(const memory_report& r, const listing_options& o, std::string& out, std::string& why)
{
    const char* not_loaded = "";
    const smartcols* sc = load_smartcols(not_loaded);
    if (sc == nullptr) {
        why = std::string("cannot load util-linux's table library: ") + (not_loaded != nullptr ? not_loaded : "");
        return false;
    }
    libscols_table* tb = sc->new_table();
    if (tb == nullptr) {
        why = "cannot draw the table";
        return false;
    }
    sc->enable_raw(tb, o.form == table_form::raw ? 1 : 0);
    sc->enable_export(tb, o.form == table_form::pairs ? 1 : 0);
    sc->enable_noheadings(tb, o.headings ? 0 : 1);
    if (o.to_file)
        sc->set_termforce(tb, SCOLS_TERMFORCE_NEVER);
    bool ok = true;
    for (const size_t c : o.columns)
        ok = ok && sc->new_column(tb, k_columns[c].name, k_columns[c].width_hint, k_columns[c].flags) != nullptr;
    for (const slot& s : r.slots) {
        if (!ok)
            break;
        if (o.fitted_only && !s.fitted)
            continue;
        libscols_line* ln = sc->new_line(tb, nullptr);
        ok = ln != nullptr;
        for (size_t k = 0; ok && k < o.columns.size(); ++k) {
            const std::string cell = cell_text(o.columns[k], s, s.index, o.bytes);
            ok = sc->set_data(ln, k, cell.c_str()) == 0;
        }
    }
    char* text = nullptr;
    ok = ok && sc->print_to_string(tb, &text) == 0;
    if (ok && text != nullptr) {
        out += text;
        // The table library ends its text without a line feed.
        if (!out.empty() && out.back() != '\n')
            out += '\n';
    }
    std::free(text);
    sc->unref_table(tb);
    if (!ok)
        why = "cannot draw the table";
    return ok;
}

}  // namespace

std::vector<size_t> default_columns()
{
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

bool parse_columns(const std::string& list, std::vector<size_t>& cols, std::string& bad)
{
    std::string names = list;
    if (!names.empty() && names[0] == '+')
        names.erase(0, 1);
    else
        cols.clear();
    size_t at = 0;
    while (at <= names.size()) {
        const size_t comma = names.find(',', at);
        const std::string name = names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t c = 0;
        while (c < k_column_count && !ascii_iequal(name, k_columns[c].name))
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
    return k_columns[column].cell(s, index, bytes);
}

std::string summary_text(const memory_report& r, bool bytes)
{
    std::string out;
    auto line = [&out](const char* label, const std::string& value) {
        char text[64];
        (void)std::snprintf(text, sizeof text, "%-26s", label);
        out += text + value + "\n";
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
    switch (r.cover) {
    case coverage::not_read:
        line("Firmware table:", "not read: " + terminal_safe(r.reason));
        line("Slots described:", "unknown");
        line("Modules fitted:", "unknown");
        line("Memory in modules:", "unknown");
        break;
    case coverage::whole:
        line("Slots described:", slots);
        line("Modules fitted:", modules + unknown);
        line("Memory in modules:", in_modules);
        break;
    case coverage::damaged:
        line("Firmware table:", "damaged or cut short after the listed slots");
        line("Slots described:", "at least " + slots);
        line("Modules fitted:", "at least " + modules + unknown);
        line("Memory in modules:", r.modules > 0 || r.size_unknown == 0 ? "at least " + memory : in_modules);
        break;
    }
    line("Usable memory (kernel):", r.total_mb >= 0 ? size_text(r.total_mb, bytes) : "unknown");
    return out;
}

std::string column_help()
{
    std::string out;
    for (const column& c : k_columns) {
        char text[128];
        (void)std::snprintf(text, sizeof text, "  %14s  %s\n", c.name, c.help);
        out += text;
    }
    return out;
}

bool listing_text(const memory_report& r, const listing_options& o, std::string& out, std::string& why)
{
    out.clear();
    const bool table = o.summary != summary_when::only;
    const bool summary = o.summary == summary_when::always || o.summary == summary_when::only ||
                         (o.summary == summary_when::table && o.form == table_form::aligned);
    if (table && !table_text(r, o, out, why))
        return false;
    if (summary) {
        if (table && !out.empty())
            out += '\n';
        out += summary_text(r, o.bytes);
    }
    return true;
}

}  // namespace qcli
