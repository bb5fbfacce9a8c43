// SPDX-License-Identifier: MIT
#include "answer.hpp"

#include <quorvel.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace qcli {

namespace {

constexpr char k_table_path[] = QUORVEL_DMI_TABLE_PATH;
constexpr char k_cannot_open[] = QUORVEL_ERR_CANNOT_OPEN;
constexpr char k_no_table[] = QUORVEL_REASON_NO_TABLE;

std::string text_of(const nlohmann::json& entry, const char* key)
{
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t number_of(const nlohmann::json& entry, const char* key)
{
    const auto it = entry.find(key);
    return it != entry.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

std::string reason_for(const std::string& library_error, bool table_exists)
{
    if (library_error == k_cannot_open && !table_exists)
        return k_no_table;
    return library_error;
}

std::string reason_hint(const std::string& reason, bool table_readable)
{
    if (reason == k_no_table)
        return std::string("this machine has no ") + k_table_path + ": a virtual machine or a container?";
    if (reason == k_cannot_open && !table_readable)
        return "only root may read the firmware table: run quorvel as root";
    return "";
}

std::string reason_here(const std::string& library_error)
{
    return reason_for(library_error, access(k_table_path, F_OK) == 0);
}

std::string hint_here(const std::string& reason)
{
    return reason_hint(reason, access(k_table_path, R_OK) == 0);
}

bool may_be_cut(size_t length)
{
    // The list ends early only once an entry no longer fits, which cannot
    // happen while the longest entry, the tail and the NUL still fit.
    return length + QUORVEL_JSON_ENTRY_MAX + 1 > QUORVEL_JSON_SIZE;
}

coverage coverage_of(int64_t listed, int64_t modules, size_t json_length)
{
    if (modules < 0)
        return coverage::not_read;
    if (listed < modules)
        return coverage::cut;
    return may_be_cut(json_length) ? coverage::may_be_cut : coverage::whole;
}

bool parse_report(const std::string& json, memory_report& out)
{
    const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("slots") || !doc["slots"].is_array())
        return false;
    out.total_mb = number_of(doc, "total_mb");
    out.slots.clear();
    for (const nlohmann::json& e : doc["slots"]) {
        if (!e.is_object())
            continue;
        slot s;
        s.index = out.slots.size();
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

bool ask_library(memory_report& out)
{
    out.json = quorvel_get_json();
    // The report clears the last error, so whatever it says now is this
    // report's reason.
    const std::string error = quorvel_last_error();
    out.reason = error.empty() ? "" : reason_here(error);
    out.modules = error.empty() ? quorvel_slot_count() : -1;
    if (!parse_report(out.json, out))
        return false;
    out.cover = coverage_of(listed_fitted(out), out.modules, out.json.size());
    return true;
}

int64_t listed_fitted(const memory_report& r)
{
    int64_t n = 0;
    for (const slot& s : r.slots)
        n += s.fitted ? 1 : 0;
    return n;
}

int64_t fitted_mb(const memory_report& r)
{
    int64_t sum = 0;
    for (const slot& s : r.slots)
        if (s.fitted)
            sum += s.size_mb;
    return sum;
}

}  // namespace qcli
