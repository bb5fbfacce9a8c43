// SPDX-License-Identifier: MIT
#include "state/accepted.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "state/compare.hpp"
#include "state/store.hpp"
#include "state/words.hpp"

namespace qcli {

namespace {

int64_t unused_now(const memory_report& r)
{
    return r.total_mb >= 0 ? fitted_mb(r) - r.total_mb : -1;
}

// Everything fitted now, accepted.
void accept_all(machine_state& s, const memory_report& r, int64_t now)
{
    s.slots.clear();
    for (const slot& x : r.slots)
        if (x.fitted)
            s.slots[static_cast<int64_t>(x.index)] = module_of(x);
    s.accepted_at = now;
    s.by_operator = false;
    s.unused_mb = unused_now(r);
    s.open.clear();
    s.open_unseen = 0;
}

// Growth, accepted and logged.
void accept_growth(machine_state& s, const comparison& c, int64_t now, std::vector<ojson>& log)
{
    for (const accepted_module& m : c.grown) {
        const auto it = s.slots.find(m.index);
        const accepted_module* was = it != s.slots.end() ? &it->second : nullptr;
        log.push_back(log_line(now, "accepted", was != nullptr ? "bigger" : "added", m.index, m.slot, m.bank, was, &m));
        s.slots[m.index] = m;
    }
}

// Logs what is new since the last run and what was mended, and keeps the
// standing differences in the state.
void note_differences(machine_state& s, const comparison& c, const memory_report& r, int64_t now,
                      std::vector<ojson>& log)
{
    std::set<std::string> now_keys;
    std::map<std::string, const difference*> then;  // the differences logged
    for (const difference& d : c.changes)
        now_keys.insert(key_of(d));
    for (const difference& d : s.open)
        then[key_of(d)] = &d;
    for (const difference& d : s.open)
        if (now_keys.count(key_of(d)) == 0)
            log.push_back(difference_line(now, "mended", d, r));
    std::vector<difference> standing = c.changes;
    for (difference& d : standing) {
        const auto it = then.find(key_of(d));
        // Seen anew, or a replacement swapped again: the module there now
        // is another than the one logged.
        const bool another_now =
            it != then.end() && d.kind == change_kind::replaced && it->second->is.size_mb > 0 &&
            (it->second->is.manufacturer != d.is.manufacturer || it->second->is.part_number != d.is.part_number ||
             it->second->is.serial != d.is.serial);
        if (it == then.end() || another_now)
            log.push_back(difference_line(now, "seen", d, r));
        d.since = it != then.end() && it->second->since > 0 ? it->second->since : now;
    }
    if (c.unseen != s.open_unseen)
        log.push_back(log_line(now, c.unseen > s.open_unseen ? "seen" : "mended", "unseen " + std::to_string(c.unseen),
                               -1, "", "", nullptr, nullptr));
    s.open = standing;
    s.open_unseen = c.unseen;
}

// The view of a state as saved: its differences as the last comparison
// left them.
void view_of(const machine_state& s, state_view& out)
{
    out.kept = true;
    out.accepted_at = s.accepted_at;
    out.by_operator = s.by_operator;
    out.accepted = static_cast<int64_t>(s.slots.size());
    out.unused_mb = s.unused_mb;
    out.differences = true;
    out.changes = s.open;
    out.unseen = s.open_unseen;
    out.errors = s.errors;
}

// Locks and loads; a first run, or a state set aside, accepts what is
// fitted now (where the table was read).
bool open_state(const std::string& dir, const memory_report& r, int64_t now, machine_state& s, std::vector<ojson>& log,
                std::string& why, std::string& warning)
{
    loaded how = loaded::fresh;
    std::string moved;
    if (!lock_dir(dir, why) || !load_state(dir, r, s, how, moved, why, warning))
        return false;
    // The same machine under new names (a new board, a new machine ID):
    // said once, and compared as ever, so that nothing missing is lost.
    if (!moved.empty() && r.cover != coverage::not_read) {
        ojson l = log_line(now, "seen", "machine", -1, "", "", nullptr, nullptr);
        l["machine"] = {{"was", machine_json(s.machine)}, {"is", machine_json(this_machine(r))}};
        log.push_back(l);
    }
    if (how == loaded::fresh && r.cover != coverage::not_read) {
        accept_all(s, r, now);
        log.push_back(log_line(now, "accepted", "first run", -1, "", "", nullptr, nullptr));
    }
    return true;
}

// The comparison, with growth accepted and the differences logged.
comparison compared(machine_state& s, const memory_report& r, int64_t now, std::vector<ojson>& log)
{
    renumber(s, r);
    comparison c = compare(s, r);
    accept_growth(s, c, now, log);
    note_differences(s, c, r, now, log);
    s.machine = this_machine(r);
    return c;
}

// Whether the table or the state knows a slot of that index.
bool known_slot(const memory_report& r, const machine_state& s, const comparison& c, int64_t index)
{
    return slot_at(r, index) != nullptr || s.slots.count(index) != 0 ||
           std::any_of(c.changes.begin(), c.changes.end(),
                       [index](const difference& d) { return d.at == index || d.was.index == index; });
}

}  // namespace

bool keep_state(const std::string& dir, const memory_report& r, int64_t now, state_view& out, std::string& why,
                std::string& warning)
{
    out = state_view{};
    out.asked = true;
    machine_state s;
    std::vector<ojson> log;
    if (!open_state(dir, r, now, s, log, why, warning)) {
        // The differences stand while the state cannot be kept: the last
        // saved state tells them.
        machine_state last;
        if (peek_state(dir, r, last))
            view_of(last, out);
        return false;
    }
    since_from_log(dir, s.open);
    // An unread table tells nothing about the modules: the state stays,
    // and so do its differences.
    if (r.cover == coverage::not_read) {
        view_of(s, out);
        out.saved = true;
        return true;
    }
    (void)compared(s, r, now, log);
    count_errors(s.errors, r);
    view_of(s, out);
    // The log first: a power loss before the state is saved logs a
    // difference twice, never not at all.
    if (!append_log(dir, log, why))
        return false;
    for (const ojson& l : log)
        out.told.push_back(told_text(l));
    if (!save_state(dir, s, why))
        return false;
    out.saved = true;
    return true;
}

bool view_state(const std::string& dir, const memory_report& r, int64_t now, state_view& out)
{
    out = state_view{};
    out.asked = true;
    machine_state s;
    if (!peek_state(dir, r, s))
        return false;
    since_from_log(dir, s.open);
    if (r.cover != coverage::not_read) {
        std::vector<ojson> unsaid;
        (void)compared(s, r, now, unsaid);
    }
    view_of(s, out);
    return true;
}

bool accept_state(const std::string& dir, const memory_report& r, int64_t index, int64_t now, std::string& said,
                  std::string& why, std::string& warning)
{
    said.clear();
    if (r.cover == coverage::not_read) {
        why = "nothing to accept: the memory slots were not read (" + r.reason + ")";
        return false;
    }
    machine_state s;
    std::vector<ojson> log;
    if (!open_state(dir, r, now, s, log, why, warning))
        return false;
    const comparison c = compared(s, r, now, log);
    if (index >= 0 && !known_slot(r, s, c, index)) {
        why = "no slot of index " + std::to_string(index) + ": the table lists " + std::to_string(r.slots.size()) +
              ", and none of that index was accepted";
        return false;
    }
    const std::set<int64_t> settle = index >= 0 ? settled_by(index, c.changes) : std::set<int64_t>{};
    auto settled = [&settle, index](const difference& d) {
        return index < 0 || settle.count(d.at) != 0 || settle.count(d.was.index) != 0;
    };
    for (const difference& d : c.changes) {
        if (!settled(d))
            continue;
        log.push_back(difference_line(now, "accepted", d, r));
        said += "accepted: " + accepted_text(d, r) + "\n";
    }
    if (index < 0) {
        if (c.unseen > 0) {
            log.push_back(
                log_line(now, "accepted", "unseen " + std::to_string(c.unseen), -1, "", "", nullptr, nullptr));
            said +=
                "accepted: " + std::to_string(c.unseen) + " module" + (c.unseen == 1 ? "" : "s") + " no longer seen\n";
        }
        if (unused_now(r) != s.unused_mb)
            said += "accepted: the kernel counts " + std::to_string(r.total_mb) + " MiB of " +
                    std::to_string(fitted_mb(r)) + " MiB fitted\n";
        accept_all(s, r, now);
        s.by_operator = true;
        if (said.empty())
            log.push_back(log_line(now, "accepted", "all", -1, "", "", nullptr, nullptr));
    } else {
        for (int64_t k : settle) {
            const slot* x = slot_at(r, k);
            if (x != nullptr && x->fitted)
                s.slots[k] = module_of(*x);
            else
                s.slots.erase(k);
        }
        s.accepted_at = now;
        std::vector<difference> left;
        for (const difference& d : s.open)
            if (!settled(d))
                left.push_back(d);
        s.open = left;
    }
    if (said.empty())
        said = "accepted: nothing differed from the accepted inventory\n";
    return append_log(dir, log, why) && save_state(dir, s, why);
}

std::string standing_text(const state_view& v, const memory_report& r)
{
    if (!v.kept || !v.differences || (v.changes.empty() && v.unseen == 0))
        return "";
    std::string out = "Differences from the accepted inventory (quorvel --changes has their log):\n";
    for (const difference& d : v.changes)
        out += "  " + difference_text(d, r) + "\n";
    if (v.unseen > 0)
        out += "  unseen  " + std::to_string(v.unseen) + " accepted module" + (v.unseen == 1 ? "" : "s") +
               " neither seen nor in a slot that was read\n";
    return out;
}

bool changes_text(const std::string& dir, std::string& text, size_t& unreadable, std::string& why)
{
    std::string log;
    if (!read_log(dir, log, why))
        return false;
    text = log_text(log, unreadable);
    return true;
}

}  // namespace qcli
