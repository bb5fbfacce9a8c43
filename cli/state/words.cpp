// SPDX-License-Identifier: MIT
#include "state/words.hpp"

#include <exception>

#include "state/store.hpp"
#include "text.hpp"

namespace qcli {

namespace {

// The index stands beside the names, so two slots that share a name can still be told apart.
std::string place_text(const std::string& bank, const std::string& name, int64_t i)
{
    return place_of(bank, name) + " (index " + std::to_string(i) + ")";
}

// Where the firmware names the slot a module was accepted in otherwise
// now (some name an empty slot "NO DIMM"): its name now, to say beside
// the accepted place.
std::string renamed(const accepted_module& was, const std::string& bank, const std::string& name, int64_t at)
{
    // Another index means the names belong to another slot, as after a move, so they are no new
    // name for the accepted one. The text opens with a space, so that callers can append it
    // directly whether or not it is empty.
    if (at != was.index || (bank == was.bank && name == was.slot))
        return "";
    return " (the firmware now names it " + place_of(bank, name) + ")";
}

std::string module_words(const std::string& part, int64_t size_mb)
{
    return (part.empty() ? std::string("a module") : part) + " of " + std::to_string(size_mb) + " MiB";
}

// A slot that is null or empty gives "?" here, so callers can pass what slot_at() returned
// unchecked.
std::string module_words(const slot* x)
{
    return x != nullptr && x->fitted ? module_words(x->part_number, x->size_mb) : std::string("?");
}

// A module of the log in full: maker, part, size, speed and, where asked,
// serial.
std::string module_line(const accepted_module& m, bool serials)
{
    // Each optional piece brings its own space, so one left out leaves no gap: with no maker,
    // speed or serial, part X of 16384 MiB reads "X 16384 MiB".
    return (m.manufacturer.empty() ? "" : m.manufacturer + " ") +
           (m.part_number.empty() ? std::string("?") : m.part_number) + " " + std::to_string(m.size_mb) + " MiB" +
           (m.configured_speed_mts > 0 ? " " + std::to_string(m.configured_speed_mts) + " MT/s" : "") +
           (m.serial.empty() || !serials ? "" : " serial " + m.serial);
}

// A line of the log in words from its change on: the change, the place,
// the modules; false where it is no log entry.
bool entry_body(const ojson& l, bool serials, std::string& out)
{
    // nlohmann's typed access throws; nothing the command calls may.
    try {
        std::string change;
        if (!l.is_object() || !text_of(l, "change", change))
            return false;
        // Only the change is required. The reads below may fail and leave these defaults, and an
        // index still at -1 keeps a place of no slot from being printed.
        int64_t index = -1;
        std::string name;
        std::string bank;
        std::string now;
        (void)number_of(l, "index", index);
        (void)text_of(l, "slot", name);
        (void)text_of(l, "bank", bank);
        (void)text_of(l, "now", now);
        accepted_module was;
        accepted_module is;
        // contains() has to come first: on a const object, operator[] with a missing key is
        // undefined behaviour, not an exception the catch below would see.
        const bool has_was = l.contains("was") && module_from(l["was"], was);
        const bool has_is = l.contains("is") && module_from(l["is"], is);
        out = change;
        if (has_was && change == change_name(change_kind::moved))
            out += "  from " + place_text(was.bank, was.slot, was.index) + " to " + place_text(bank, name, index);
        else if (has_was)
            out += "  " + place_text(was.bank, was.slot, was.index) + renamed(was, bank, name, index);
        else if (index >= 0)
            out += "  " + place_text(bank, name, index);
        // The same machine under new names: which changed.
        if (change == "machine" && l.contains("machine") && l["machine"].is_object()) {
            // A name is told only where both sides hold it as text and differ; an empty side reads
            // "none", as in "system_uuid: none -> X".
            const ojson& m = l["machine"];
            for (const char* key : {"machine_id", "system_uuid", "system_serial", "board_serial"}) {
                std::string a;
                std::string b;
                if (m.contains("was") && m.contains("is") && text_of(m["was"], key, a) && text_of(m["is"], key, b) &&
                    a != b)
                    out +=
                        std::string("  ") + key + ": " + (a.empty() ? "none" : a) + " -> " + (b.empty() ? "none" : b);
            }
        }
        if (has_was)
            out += "  was: " + module_line(was, serials);
        // The reason for an empty place is told only where no module is there now.
        if (has_is)
            out += "  is: " + module_line(is, serials);
        else if (now == "empty")
            out += "  is: nothing, the slot reads empty";
        else if (now == "unlisted")
            out += "  is: nothing, the firmware no longer lists the slot";
        // The whole body is passed through here once, so callers do the same only for the prefix
        // they add.
        out = terminal_safe(out);
        return true;
    } catch (const std::exception&) {
        // The text may be half built by now; callers must not use it after false.
        return false;
    }
}

// One line of the log in words; false where it is no log entry.
bool entry_text(const std::string& line, std::string& out)
{
    // With exceptions off, a line that is no JSON comes back as a discarded value; this call
    // stands outside the try of entry_body().
    const ojson l = ojson::parse(line, nullptr, false);
    std::string time;
    std::string event;
    std::string body;
    if (l.is_discarded() || !l.is_object() || !text_of(l, "time", time) || !text_of(l, "event", event) ||
        !entry_body(l, true, body))
        return false;
    out = terminal_safe(time + "  " + event + "  ") + body;
    return true;
}

}  // namespace

// Builds the log line of the difference in memory and words it as the log is worded, so the two
// read alike. The time 0 and the event "seen" are mere fillers: entry_body() reads neither.
std::string difference_text(const difference& d, const memory_report& r)
{
    std::string out;
    return entry_body(difference_line(0, "seen", d, r), true, out) ? out : std::string();
}

// Unlike the log's own text, this leaves out the time and the serials.
std::string told_text(const ojson& line)
{
    std::string event;
    std::string body;
    if (!text_of(line, "event", event) || !entry_body(line, false, body))
        return "";
    return terminal_safe(event + ": ") + body;
}

std::string accepted_text(const difference& d, const memory_report& r)
{
    const slot* x = slot_at(r, d.at);
    const std::string was = module_words(d.was.part_number, d.was.size_mb);
    const std::string where = place_text(d.was.bank, d.was.slot, d.was.index);
    const std::string now_named = renamed(d.was, d.bank, d.slot, d.at);
    std::string out;
    switch (d.kind) {
    case change_kind::missing:
        // Gives, for example, "slot ... (index 2) empty, was X of 16384 MiB".
        out = "slot " + where +
              (d.now == slot_now::empty    ? std::string(" empty")
               : d.now == slot_now::fitted ? " holds " + module_words(x) + ", moved in from another slot"
                                           : std::string(" no longer listed by the firmware")) +
              now_named + ", was " + was;
        break;
    case change_kind::replaced:
        out = "slot " + where + " holds " + module_words(x) + now_named + ", was " + was;
        break;
    case change_kind::moved:
        // For a move, the difference's own place is where the module is now, and the accepted
        // record holds where it came from.
        out = was + " moved from slot " + place_text(d.was.bank, d.was.slot, d.was.index) + " to slot " +
              place_text(d.bank, d.slot, d.at);
        break;
    case change_kind::slowed:
        // The speed now comes from the report, the one before from the accepted record: "runs at
        // 2400 MT/s, was 3200 MT/s".
        out = "slot " + where + " runs at " +
              (x != nullptr && x->fitted ? std::to_string(x->configured_speed_mts) : std::string("?")) + " MT/s" +
              now_named + ", was " + std::to_string(d.was.configured_speed_mts) + " MT/s";
        break;
    }
    return terminal_safe(out);
}

// Words the log line by line, serials included; a line that is no entry is counted and skipped, so
// one bad line does not hide the rest.
std::string log_text(const std::string& log, size_t& unreadable)
{
    std::string text;
    unreadable = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        std::string shown;
        if (entry_text(log.substr(at, end - at), shown))
            text += shown + "\n";
        else if (end > at)
            ++unreadable;
        // Steps over the line break. After a last line without one this is past the size, which
        // ends the loop; an empty line is passed without being counted.
        at = end + 1;
    }
    return text;
}

}  // namespace qcli
