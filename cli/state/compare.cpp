// SPDX-License-Identifier: MIT
#include "state/compare.hpp"

#include <strings.h>

#include <algorithm>
#include <map>
#include <string>

#include "text.hpp"

namespace qcli {

namespace {

// Serials that tell modules apart: not a placeholder, and not shared by
// two modules of the same side.
template <class List, class Get>
std::set<std::string> own_serials(const List& list, Get serial_of)
{
    // The keys are trimmed serials, so a lookup in the result has to trim too, as `strong` and
    // `strong_now` in compare do. Two modules that both read "1234" give a count of 2, and neither
    // is returned.
    std::map<std::string, int> seen;
    for (const auto& m : list)
        if (!placeholder_serial(serial_of(m)))
            ++seen[trimmed(serial_of(m))];
    std::set<std::string> out;
    for (const auto& [s, n] : seen)
        if (n == 1)
            out.insert(s);
    return out;
}

std::set<std::string> fitted_serials(const memory_report& r)
{
    std::vector<slot> fitted_now;
    for (const slot& x : r.slots)
        if (x.fitted)
            fitted_now.push_back(x);
    return own_serials(fitted_now, [](const slot& x) { return x.serial; });
}

// "what X, this machine's Y" for a name both sides know and that differs.
void differing(const char* what, const std::string& then, const std::string& here, std::string& out)
{
    if (then.empty() || here.empty() || then == here)
        return;
    out += (out.empty() ? "" : "; ") + std::string(what) + " " + then + ", this machine's " + here;
}

// `was` is the accepted module and `is` the one there now. The other kinds of difference that
// compare builds leave `is` at its default.
difference replaced(int64_t at, const std::string& name, const std::string& bank, const accepted_module& was,
                    const slot& now)
{
    difference d{change_kind::replaced, at, name, bank, was};
    d.is = module_of(now);
    return d;
}

}  // namespace

void renumber(machine_state& s, const memory_report& r)
{
    // The newline keeps the two apart: without it bank "A" with slot "B1" and bank "AB" with slot
    // "1" would share a key.
    auto place = [](const std::string& bank, const std::string& name) { return bank + '\n' + name; };
    std::map<std::string, int> accepted_at;
    std::map<std::string, int> listed;
    std::map<std::string, int64_t> index_now;
    for (const auto& [i, a] : s.slots)
        ++accepted_at[place(a.bank, a.slot)];
    for (const slot& x : r.slots) {
        ++listed[place(x.bank, x.name)];
        index_now[place(x.bank, x.name)] = static_cast<int64_t>(x.index);
    }
    std::map<int64_t, int64_t> to;  // accepted index -> index now
    for (const auto& [i, a] : s.slots) {
        const std::string p = place(a.bank, a.slot);
        // A place accepted once at index 1 and listed once, now at 2, gives to[1] = 2. Two
        // accepted modules with the same bank and slot name count 2, so both keep their index, as
        // does one whose place is no longer listed.
        to[i] = accepted_at[p] == 1 && listed[p] == 1 ? index_now[p] : i;
    }
    // Built aside and assigned only when complete, since a module that keeps index 2 can meet
    // another renumbered onto 2.
    std::map<int64_t, accepted_module> slots;
    for (const auto& [i, a] : s.slots) {
        accepted_module m = a;
        m.index = to[i];
        if (!slots.emplace(m.index, m).second)
            return;  // two modules on one index: keep the indexes as they were
    }
    s.slots = slots;
    for (difference& d : s.open) {
        // Looked up once by the old value, so a swap of 0 and 1 comes out right. A move may stand
        // at a slot that held no accepted module; that index is not in `to` and stays.
        if (to.count(d.at) != 0)
            d.at = to[d.at];
        // key_of uses this index as well as `at`, so a difference keeps matching a fresh
        // comparison only if both follow the renumbering.
        if (to.count(d.was.index) != 0)
            d.was.index = to[d.was.index];
    }
}

bool placeholder_serial(const std::string& serial)
{
    const std::string s = trimmed(serial);
    if (s.empty())
        return true;
    // The whole serial has to be one digit repeated: "0000" and "ffff" match, while "00F0" counts
    // as a real serial.
    if (std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; }) ||
        std::all_of(s.begin(), s.end(), [](char c) { return c == 'F' || c == 'f'; }))
        return true;
    static const char* const k_words[] = {
        "Not Specified",  "Unknown",    "Not Provided",          "To Be Filled By O.E.M.",   "N/A",
        "None",           "SerNum0",    "Serial Number",         "Default string",           "System Serial Number",
        "Not Applicable", "0123456789", "Chassis Serial Number", "Base Board Serial Number", "Not Available"};
    for (const char* w : k_words)
        if (strcasecmp(s.c_str(), w) == 0)
            return true;
    return false;
}

identity_verdict whose(const machine_state& s, const machine_identity& here, const memory_report& r)
{
    identity_verdict v;
    // A table not read proves nothing either way.
    if (r.cover == coverage::not_read)
        return v;
    const machine_identity& then = s.machine;
    std::string ids;
    differing("machine ID", then.machine_id, here.machine_id, ids);
    differing("system UUID", then.system_uuid, here.system_uuid, ids);
    std::string serials;
    differing("system serial", then.system_serial, here.system_serial, serials);
    differing("baseboard serial", then.board_serial, here.board_serial, serials);
    const std::set<std::string> accepted =
        own_serials(s.slots, [](const std::pair<const int64_t, accepted_module>& m) { return m.second.serial; });
    const std::set<std::string> fitted = fitted_serials(r);
    const auto kept = static_cast<size_t>(std::count_if(
        accepted.begin(), accepted.end(), [&fitted](const std::string& x) { return fitted.count(x) != 0; }));
    // With 4 strong serials accepted, 2 fitted give 4 >= 4 and settle it; 1 fitted gives 2 < 4 and
    // leaves it to the names below. Without kept > 0, a state with no strong serials would pass as
    // 0 >= 0.
    if (kept > 0 && 2 * kept >= accepted.size()) {
        v.moved = ids + (ids.empty() || serials.empty() ? "" : "; ") + serials;
        return v;
    }
    if (!ids.empty() || (kept == 0 && !serials.empty())) {
        v.foreign = true;
        v.why = !ids.empty() ? ids : serials;
    }
    return v;
}

// The first loop settles each accepted module, trying in order: same module in place, moved,
// another in its slot, slot not read, missing. The move has to be tried before the last ones, or a
// moved module would be reported missing or replaced. The second loop finds growth in slots that
// had no accepted module.
comparison compare(const machine_state& s, const memory_report& r)
{
    comparison out;
    const std::set<std::string> own_then =
        own_serials(s.slots, [](const std::pair<const int64_t, accepted_module>& m) { return m.second.serial; });
    std::vector<slot> fitted_now;
    for (const slot& x : r.slots)
        if (x.fitted)
            fitted_now.push_back(x);
    const std::set<std::string> own_now = own_serials(fitted_now, [](const slot& x) { return x.serial; });
    auto strong = [&](const accepted_module& a) { return own_then.count(trimmed(a.serial)) != 0; };
    auto strong_now = [&](const slot& x) { return own_now.count(trimmed(x.serial)) != 0; };
    // The same module in another slot: both serials its own and equal.
    auto moved = [&](const accepted_module& a, const slot& x) {
        return static_cast<int64_t>(x.index) != a.index && strong(a) && strong_now(x) &&
               trimmed(a.serial) == trimmed(x.serial) && a.manufacturer == x.manufacturer &&
               a.part_number == x.part_number;
    };
    // A module now in a slot that was accepted in another.
    auto moved_in = [&](const slot& x) {
        return std::any_of(s.slots.begin(), s.slots.end(), [&](const auto& m) { return moved(m.second, x); });
    };
    // A module known only by maker and part is the same only where the
    // module there now is not an accepted one moved in from elsewhere.
    auto same = [&](const accepted_module& a, const slot& x) {
        if (a.manufacturer != x.manufacturer || a.part_number != x.part_number)
            return false;
        if (!strong(a))
            return !moved_in(x);
        // A serial that was the module's own but now reads as a placeholder or is shared proves no
        // change, so maker and part number decide. Two different serials, each unique on its side,
        // do prove one.
        return !strong_now(x) || trimmed(a.serial) == trimmed(x.serial);
    };
    auto found_elsewhere = [&](const accepted_module& a) -> const slot* {
        for (const slot& x : fitted_now)
            if (moved(a, x))
                return slot_at(r, static_cast<int64_t>(x.index));
        return nullptr;
    };
    std::set<int64_t> explained;  // slots now that a move or a difference accounts for
    for (const auto& [i, a] : s.slots) {
        const slot* x = slot_at(r, i);
        const std::string name = x != nullptr ? x->name : a.slot;
        const std::string bank = x != nullptr ? x->bank : a.bank;
        // Another module in this slot, that came from no other slot.
        const bool other_here = x != nullptr && x->fitted && !same(a, *x) && !moved_in(*x);
        if (x != nullptr && x->fitted && same(a, *x)) {
            explained.insert(i);
            // A speed of 0 on either side is not compared. Accepted at 3200 and now at 2933 is
            // slowed; running faster than accepted is no difference.
            if (a.configured_speed_mts > 0 && x->configured_speed_mts > 0 &&
                x->configured_speed_mts < a.configured_speed_mts)
                out.changes.push_back({change_kind::slowed, i, name, bank, a});
            continue;
        }
        // The difference stands at the slot the module is in now, and `was.index` keeps the one it
        // left. Accepted in 0 and found in 2 gives `at` 2 and `was.index` 0, the pair settled_by
        // links.
        if (const slot* to = found_elsewhere(a); to != nullptr) {
            out.changes.push_back({change_kind::moved, static_cast<int64_t>(to->index), to->name, to->bank, a});
            explained.insert(static_cast<int64_t>(to->index));
            // A module in the slot it left is another change there: never
            // accepted unseen with the move.
            if (other_here) {
                out.changes.push_back(replaced(i, name, bank, a, *x));
                explained.insert(i);
            }
            continue;
        }
        if (other_here) {
            explained.insert(i);
            // With 8192 MB accepted, 16384 there now is growth, while 8192 or less is a
            // replacement the operator has to settle.
            if (x->size_mb > a.size_mb)
                out.grown.push_back(module_of(*x));
            else
                out.changes.push_back(replaced(i, name, bank, a, *x));
            continue;
        }
        // Nothing to tell where the slot was not read: the table ended
        // before it, or gives its size as unknown.
        if ((x == nullptr && r.cover == coverage::damaged) || (x != nullptr && x->size_unknown)) {
            ++out.unseen;
            continue;
        }
        // `fitted` arises where the slot now holds an accepted module from another slot and this
        // one is found nowhere: `other_here` is false then, so it is told as missing, not
        // replaced.
        const slot_now now = x == nullptr ? slot_now::unlisted : x->fitted ? slot_now::fitted : slot_now::empty;
        out.changes.push_back({change_kind::missing, i, name, bank, a, now});
    }
    for (const slot& x : fitted_now) {
        const auto index = static_cast<int64_t>(x.index);
        if (explained.count(index) == 0 && s.slots.count(index) == 0 && !moved_in(x))
            out.grown.push_back(module_of(x));
    }
    return out;
}

std::set<int64_t> settled_by(int64_t index, const std::vector<difference>& changes)
{
    // Each move is tested against `index` itself, not against the set so far. With moves from 0 to
    // 2 and from 2 to 4, index 2 settles 0, 2 and 4, but index 0 settles only 0 and 2.
    std::set<int64_t> settle{index};
    for (const difference& d : changes)
        if (d.kind == change_kind::moved && (d.at == index || d.was.index == index)) {
            settle.insert(d.at);
            settle.insert(d.was.index);
        }
    return settle;
}

}  // namespace qcli
