// SPDX-License-Identifier: MIT
#include "report.hpp"

#include <quorvel.h>

#include <nlohmann/json.hpp>

namespace qcli {

namespace {

// A missing key or a value that is not a string gives empty text, where a plain get would throw.
std::string text_of(const nlohmann::json& entry, const char* key)
{
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-integer value gives 0; that includes a number written with a fraction, such as
// 3200.0.
int64_t number_of(const nlohmann::json& entry, const char* key)
{
    const auto it = entry.find(key);
    return it != entry.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

bool parse_report(const std::string& json, memory_report& out, std::string& why)
{
    // With exceptions off, bad JSON comes back as a discarded value, tested below.
    const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    // The order matters: the lookup by key on a constant document requires that the key exists.
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("slots") || !doc["slots"].is_array()) {
        why = "the library's report does not parse";
        return false;
    }
    out.total_mb = number_of(doc, "total_mb");
    // Drops the slots of an earlier report, which would otherwise stay in front.
    out.slots.clear();
    for (const nlohmann::json& e : doc["slots"]) {
        if (!e.is_object())
            continue;
        slot s;
        s.name = text_of(e, "slot");
        s.size_mb = number_of(e, "size_mb");
        // Only a fitted module's entry carries the type.
        s.fitted = e.contains("type");
        s.type = text_of(e, "type");
        s.manufacturer = text_of(e, "manufacturer");
        s.part_number = text_of(e, "part_number");
        s.serial = text_of(e, "serial");
        s.form_factor = text_of(e, "form_factor");
        s.speed_mts = number_of(e, "speed_mts");
        s.configured_speed_mts = number_of(e, "configured_speed_mts");
        s.voltage_mv = number_of(e, "voltage_mv");
        out.slots.push_back(std::move(s));
    }
    return true;
}

bool ask_library(memory_report& out, std::string& why)
{
    // The report clears the last error, so whatever the error says now is
    // this report's reason.
    out.json = quorvel_get_json();
    out.error = quorvel_last_error();
    // -1 marks a count that is not known because the library reported an error.
    out.modules = out.error.empty() ? quorvel_slot_count() : -1;
    return parse_report(out.json, out, why);
}

// Slots without a module are left out; a fitted one of unknown size adds 0.
int64_t fitted_mb(const memory_report& r)
{
    int64_t sum = 0;
    for (const slot& s : r.slots)
        if (s.fitted)
            sum += s.size_mb;
    return sum;
}

}  // namespace qcli
