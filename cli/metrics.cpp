// SPDX-License-Identifier: MIT
#include "metrics.hpp"

#include <cinttypes>
#include <cstdio>
#include <utility>
#include <vector>

namespace qcli {

namespace {

using labels = std::vector<std::pair<const char*, std::string>>;

struct family {
    std::string text;
    bool any = false;
};

// A family's HELP and TYPE come with its first sample, so a family with no
// samples is left out whole.
void sample(family& f, const char* name, const char* help, const labels& ls, const std::string& value)
{
    if (!f.any) {
        f.text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
        f.any = true;
    }
    f.text += name;
    if (!ls.empty()) {
        f.text += '{';
        for (size_t i = 0; i < ls.size(); ++i)
            f.text += std::string(i ? "," : "") + ls[i].first + "=\"" + label_value(ls[i].second) + "\"";
        f.text += '}';
    }
    f.text += " " + value + "\n";
}

std::string integer(int64_t v)
{
    return std::to_string(v);
}

// Millivolts as volts, without trailing zeros: 1200 gives "1.2".
std::string volts(int64_t mv)
{
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64, mv / 1000, mv % 1000);
    std::string s = text;
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return s;
}

}  // namespace

std::string label_value(const std::string& v)
{
    std::string out;
    for (const char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string metrics_text(const memory_report& r, bool serials)
{
    const bool read = r.error.empty();
    family success, error, total, slots, modules, size, info, speed, configured, voltage;
    sample(success, "quorvel_memory_table_read_success", "1 when the firmware's SMBIOS table was read, else 0.", {},
           read ? "1" : "0");
    if (!read)
        sample(error, "quorvel_memory_table_read_error_info", "Why the firmware's SMBIOS table was not read.",
               {{"reason", r.error}}, "1");
    if (r.total_mb >= 0)
        sample(total, "quorvel_memory_total_bytes", "Usable memory as the kernel counts it, in bytes.", {},
               integer(r.total_mb * 1048576));
    sample(slots, "quorvel_memory_slots", "Memory slots the firmware describes.", {},
           integer(static_cast<int64_t>(r.slots.size())));
    if (r.modules >= 0)
        sample(modules, "quorvel_memory_modules", "Memory modules fitted.", {}, integer(r.modules));
    for (size_t i = 0; i < r.slots.size(); ++i) {
        const slot& s = r.slots[i];
        // Firmware often repeats slot names: the index keeps each slot its own series.
        const labels id{{"index", std::to_string(i)}, {"slot", s.name}};
        sample(size, "quorvel_memory_module_size_bytes", "Size of the module in the slot, 0 when empty, in bytes.",
               id, integer(s.fitted ? s.size_mb * 1048576 : 0));
        if (!s.fitted)
            continue;
        labels l = id;
        l.insert(l.end(), {{"type", s.type},
                           {"form_factor", s.form_factor},
                           {"manufacturer", s.manufacturer},
                           {"part_number", s.part_number}});
        if (serials)
            l.emplace_back("serial", s.serial);
        sample(info, "quorvel_memory_module_info", "The fitted module, as the firmware names it.", l, "1");
        if (s.speed_mts != 0)
            sample(speed, "quorvel_memory_module_speed_transfers_per_second",
                   "The module's rated speed, in transfers per second.", id, integer(s.speed_mts * 1000000));
        if (s.configured_speed_mts != 0)
            sample(configured, "quorvel_memory_module_configured_speed_transfers_per_second",
                   "The speed the module runs at, in transfers per second.", id,
                   integer(s.configured_speed_mts * 1000000));
        if (s.voltage_mv != 0)
            sample(voltage, "quorvel_memory_module_voltage_volts", "The module's configured voltage, in volts.", id,
                   volts(s.voltage_mv));
    }
    std::string out;
    for (const family* f : {&success, &error, &total, &slots, &modules, &size, &info, &speed, &configured, &voltage})
        out += f->text;
    return out;
}

}  // namespace qcli
