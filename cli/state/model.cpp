// SPDX-License-Identifier: MIT
#include "state/model.hpp"

#include <cstdlib>
#include <exception>

namespace qcli {

namespace {

constexpr int64_t k_format = 1;  // the state file's layout

// change_from searches this list, so a kind left out of it could be written by difference_json but
// would be refused when the state is read back.
constexpr change_kind k_kinds[] = {change_kind::missing, change_kind::replaced, change_kind::moved,
                                   change_kind::slowed};

// Indexed by the value of slot_now in now_name, and turned back by position in now_from, so the
// order has to follow the enum's. The words are stored in the state file.
constexpr const char* k_now_names[] = {"empty", "fitted", "unlisted"};

bool change_from(const std::string& name, change_kind& k)
{
    for (change_kind c : k_kinds)
        if (name == change_name(c)) {
            k = c;
            return true;
        }
    return false;
}

// A state written before `now` was kept says nothing of it: empty.
bool now_from(const ojson& o, slot_now& now)
{
    std::string name;
    if (!o.contains("now"))
        return true;
    if (!text_of(o, "now", name))
        return false;
    for (size_t i = 0; i < sizeof k_now_names / sizeof k_now_names[0]; ++i)
        if (name == k_now_names[i]) {
            now = static_cast<slot_now>(i);
            return true;
        }
    return false;
}

// `now`, `since` and `is` may be absent and then keep their defaults, but a malformed one refuses
// the difference, and parse_state with it the whole state. Each contains() comes before its []
// because indexing a const nlohmann object by an absent key is undefined.
bool difference_from(const ojson& o, difference& d)
{
    std::string name;
    return o.is_object() && text_of(o, "change", name) && change_from(name, d.kind) && number_of(o, "index", d.at) &&
           text_of(o, "slot", d.slot) && text_of(o, "bank", d.bank) && o.contains("was") &&
           module_from(o["was"], d.was) && now_from(o, d.now) &&
           (!o.contains("since") || number_of(o, "since", d.since)) &&
           (!o.contains("is") || module_from(o["is"], d.is));
}

// A state without a machine (of a version that kept none) is taken as
// this machine's.
bool machine_from(const ojson& doc, machine_identity& m)
{
    if (!doc.contains("machine"))
        return true;
    const ojson& o = doc["machine"];
    // A state of an older version knows no serials.
    return o.is_object() && text_of(o, "machine_id", m.machine_id) && text_of(o, "system_uuid", m.system_uuid) &&
           (!o.contains("system_serial") || text_of(o, "system_serial", m.system_serial)) &&
           (!o.contains("board_serial") || text_of(o, "board_serial", m.board_serial));
}

ojson counts_json(const error_counts& c)
{
    return {{"ce", c.ce}, {"ue", c.ue}};
}

ojson errors_json(const error_memory& e)
{
    ojson last = ojson::object();
    for (const auto& [key, c] : e.last)
        last[key] = counts_json(c);
    ojson since = ojson::object();
    for (const auto& [key, v] : e.since_reset)
        since[key] = v;
    // JSON keys are strings, so the slot index is written as decimal text, which errors_from turns
    // back into a number.
    ojson slots = ojson::object();
    for (const auto& [index, c] : e.slots)
        slots[std::to_string(index)] = counts_json(c);
    ojson unattributed = ojson::object();
    for (const auto& [key, c] : e.unattributed)
        unattributed[key] = counts_json(c);
    return {{"last", last}, {"since_reset", since}, {"slots", slots}, {"unattributed", unattributed}};
}

bool counts_from(const ojson& o, error_counts& c)
{
    return o.is_object() && number_of(o, "ce", c.ce) && number_of(o, "ue", c.ue) && c.ce >= 0 && c.ue >= 0;
}

// The errors counted across resets; a record that cannot be read starts
// them afresh rather than losing the state.
void errors_from(const ojson& doc, error_memory& e)
{
    // Cleared first and filled from `got` only at the end, so every early return leaves an empty
    // record with `known` false. count_errors then takes its next reading as the first and adds
    // nothing for it.
    e = error_memory{};
    const auto it = doc.find("errors");
    if (it == doc.end() || !it->is_object())
        return;
    const ojson& o = *it;
    error_memory got;
    for (const char* part : {"last", "since_reset", "slots", "unattributed"})
        if (!o.contains(part) || !o[part].is_object())
            return;
    for (const auto& [key, v] : o["last"].items())
        if (!counts_from(v, got.last[key]))
            return;
    for (const auto& [key, v] : o["since_reset"].items()) {
        if (!v.is_number_integer())
            return;
        got.since_reset[key] = v.get<int64_t>();
    }
    for (const auto& [key, v] : o["slots"].items()) {
        char* end = nullptr;
        // The number has to use up the key: "3" passes, while "3x" leaves `end` at the x and drops
        // the record. An empty key would parse as 0, hence its own test.
        const long long index = std::strtoll(key.c_str(), &end, 10);
        if (key.empty() || *end != '\0' || index < 0 || !counts_from(v, got.slots[index]))
            return;
    }
    for (const auto& [key, v] : o["unattributed"].items())
        if (!counts_from(v, got.unattributed[key]))
            return;
    got.known = true;
    e = got;
}

}  // namespace

ojson machine_json(const machine_identity& m)
{
    return {{"machine_id", m.machine_id},
            {"system_uuid", m.system_uuid},
            {"system_serial", m.system_serial},
            {"board_serial", m.board_serial}};
}

// The serial is kept as the table gives it, untrimmed; the comparison trims both sides.
accepted_module module_of(const slot& x)
{
    accepted_module m;
    m.index = static_cast<int64_t>(x.index);
    m.slot = x.name;
    m.bank = x.bank;
    m.manufacturer = x.manufacturer;
    m.part_number = x.part_number;
    m.serial = x.serial;
    m.size_mb = x.size_mb;
    m.configured_speed_mts = x.configured_speed_mts;
    return m;
}

const char* now_name(slot_now n)
{
    return k_now_names[static_cast<size_t>(n)];
}

// These words go into the state file and change_from matches them when it is read, so renaming one
// makes states that hold the old word unreadable. They are part of key_of too.
const char* change_name(change_kind k)
{
    switch (k) {
    case change_kind::missing:
        return "missing";
    case change_kind::replaced:
        return "replaced";
    case change_kind::moved:
        return "moved";
    case change_kind::slowed:
        break;
    }
    return "slowed";
}

// `now`, `is` and `since` are left out, so a missing module whose slot goes from empty to unlisted
// keeps its key. The newlines keep indexes 1 and 12 apart from 11 and 2.
std::string key_of(const difference& d)
{
    return std::string(change_name(d.kind)) + '\n' + std::to_string(d.at) + '\n' + std::to_string(d.was.index) + '\n' +
           d.was.manufacturer + '\n' + d.was.part_number + '\n' + d.was.serial;
}

// On false, `out` is untouched. The kind is tested first because get() throws on a mismatch; on a
// value that is no object, find() gives end(), so that is false too.
bool text_of(const ojson& o, const char* key, std::string& out)
{
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

// Only whole numbers pass: 5 does, while 5.0 and "5" do not.
bool number_of(const ojson& o, const char* key, int64_t& out)
{
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer())
        return false;
    out = it->get<int64_t>();
    return true;
}

// Every field is required, but only the index is checked for its range. Reading stops at the first
// failure, so `m` may be partly filled on false.
bool module_from(const ojson& o, accepted_module& m)
{
    return o.is_object() && number_of(o, "index", m.index) && m.index >= 0 && text_of(o, "slot", m.slot) &&
           text_of(o, "bank", m.bank) && text_of(o, "manufacturer", m.manufacturer) &&
           text_of(o, "part_number", m.part_number) && text_of(o, "serial", m.serial) &&
           number_of(o, "size_mb", m.size_mb) && number_of(o, "configured_speed_mts", m.configured_speed_mts);
}

ojson module_json(const accepted_module& m)
{
    return ojson{{"index", m.index},
                 {"slot", m.slot},
                 {"bank", m.bank},
                 {"manufacturer", m.manufacturer},
                 {"part_number", m.part_number},
                 {"serial", m.serial},
                 {"size_mb", m.size_mb},
                 {"configured_speed_mts", m.configured_speed_mts}};
}

ojson difference_json(const difference& d)
{
    ojson o{{"change", change_name(d.kind)},
            {"index", d.at},
            {"slot", d.slot},
            {"bank", d.bank},
            {"was", module_json(d.was)}};
    // This field and the two after it are written only where they tell something; difference_from
    // accepts the absence of each.
    if (d.kind == change_kind::missing)
        o["now"] = now_name(d.now);
    if (d.since > 0)
        o["since"] = d.since;
    if (d.kind == change_kind::replaced && d.is.size_mb > 0)
        o["is"] = module_json(d.is);
    return o;
}

std::string state_text(const machine_state& s)
{
    ojson modules = ojson::array();
    for (const auto& [index, m] : s.slots)
        modules.push_back(module_json(m));
    ojson open = ojson::array();
    for (const difference& d : s.open)
        open.push_back(difference_json(d));
    ojson doc{{"quorvel_state", k_format},    {"machine", machine_json(s.machine)},
              {"accepted_at", s.accepted_at}, {"unused_mb", s.unused_mb},
              {"modules", modules},           {"open", open},
              {"open_unseen", s.open_unseen}, {"by_operator", s.by_operator}};
    if (s.errors.known)
        doc["errors"] = errors_json(s.errors);
    // By default dump() throws on a string that is not valid UTF-8. `replace` writes U+FFFD for
    // the bad bytes instead, so such a string reads back different from what was stored.
    return doc.dump(1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

// `s` has to come in empty: modules already in it would count as duplicates, and differences are
// appended. It is filled while reading, so on false it may hold part of a state.
bool parse_state(const std::string& text, machine_state& s, std::string& wrong)
{
    // nlohmann's typed access throws; nothing the command calls may.
    try {
        const ojson doc = ojson::parse(text, nullptr, false);
        int64_t format = 0;
        if (doc.is_discarded() || !doc.is_object()) {
            wrong = "not JSON";
            return false;
        }
        if (!number_of(doc, "quorvel_state", format)) {
            wrong = "not a quorvel state file";
            return false;
        }
        // Tested before the other fields, so that a file of another format is told as such and not
        // as malformed.
        if (format != k_format) {
            wrong = "state format " + std::to_string(format) + ", of another version of quorvel";
            return false;
        }
        if (!number_of(doc, "accepted_at", s.accepted_at) || !number_of(doc, "unused_mb", s.unused_mb) ||
            !doc.contains("modules") || !doc["modules"].is_array() || !doc.contains("open") ||
            !doc["open"].is_array() || !number_of(doc, "open_unseen", s.open_unseen) || !machine_from(doc, s.machine)) {
            wrong = "a field is missing or of the wrong kind";
            return false;
        }
        for (const ojson& m : doc["modules"]) {
            accepted_module a;
            // A second module with the same index refuses the state, as `slots` could keep only
            // one of them.
            if (!module_from(m, a) || s.slots.count(a.index) != 0) {
                wrong = "a module is malformed";
                return false;
            }
            s.slots[a.index] = a;
        }
        for (const ojson& o : doc["open"]) {
            difference d;
            if (!difference_from(o, d)) {
                wrong = "a difference is malformed";
                return false;
            }
            s.open.push_back(d);
        }
        errors_from(doc, s.errors);
        const auto by = doc.find("by_operator");
        // Where it is absent or no boolean it reads as false, and the state is still taken.
        s.by_operator = by != doc.end() && by->is_boolean() && by->get<bool>();
        return true;
    } catch (const std::exception& e) {
        wrong = e.what();
        return false;
    }
}

}  // namespace qcli
