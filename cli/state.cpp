// SPDX-License-Identifier: MIT
#include "state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "answer.hpp"
#include "redact.hpp"
#include "text.hpp"
#include "write_file.hpp"

namespace qcli {

namespace {

using json = nlohmann::ordered_json;

// Keeps an accepted inventory of memory modules in a folder and tells how a new report differs
// from it. keep_state and accept_state both start with open_state, which locks the folder and
// loads or seeds the state, then run compare and note_differences in that order. compare already
// alters the state: added or bigger modules are taken in at once, while the other differences
// stand until accept_state settles them. Both write the log before the state file. changes_text
// only reads the log back as text, without taking the lock.
constexpr int64_t k_format = 1;                   // the state file's layout
constexpr char k_state_file[] = "accepted.json";  // the accepted inventory
constexpr char k_log_file[] = "changes.jsonl";    // one JSON object a line
constexpr char k_lock_file[] = "lock";
// The log keeps its newest half when it passes this size: years of
// changes of one machine, never a full disk.
constexpr off_t k_log_max = 1 << 20;
constexpr int k_lock_wait_ms = 60000;

// What the state holds: the accepted modules and the differences already
// logged (so that each is logged once when seen and once when mended).
struct machine_state {
    // Stays 0 until an acceptance: a fresh state loaded beside an unread table keeps it.
    int64_t accepted_at = 0;
    // The value unused_now gave at the last full acceptance; -1 also stands for a kernel total
    // that could not be asked. Accepting a single slot leaves it alone.
    int64_t unused_mb = -1;
    std::map<int64_t, accepted_module> slots;  // by index
    std::vector<difference> open;
    // How many accepted modules the last compared run could not tell about. Only the number is
    // kept, not which modules they were.
    int64_t open_unseen = 0;
};

// Serials that name no module: a machine may show them on every slot.
bool placeholder_serial(const std::string& serial)
{
    const std::string s = trimmed(serial);
    if (s.empty())
        return true;
    // A serial must be zeros throughout or F throughout to match: "00000000" and "ffff" are
    // placeholders, "0F0F" is not.
    if (std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; }) ||
        std::all_of(s.begin(), s.end(), [](char c) { return c == 'F' || c == 'f'; }))
        return true;
    static const char* const k_words[] = {"Not Specified", "Unknown", "Not Provided", "To Be Filled By O.E.M.",
                                          "N/A",           "None",    "SerNum0",      "Serial Number"};
    for (const char* w : k_words)
        if (strcasecmp(s.c_str(), w) == 0)
            return true;
    return false;
}

// Serials that tell modules apart: not a placeholder, and not shared by
// two modules of the same side.
template <class List, class Get>
std::set<std::string> own_serials(const List& list, Get serial_of)
{
    // Serials are counted in trimmed form, so every lookup in the result must trim too. With
    // "12AB", "12AB " and "34CD" on one side, "12AB" counts 2 and drops out, leaving only "34CD".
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

// Does not look at `fitted`: callers check it first, so that an empty slot never becomes an
// accepted module.
accepted_module module_of(const slot& s)
{
    accepted_module m;
    m.index = static_cast<int64_t>(s.index);
    m.slot = s.name;
    m.bank = s.bank;
    m.manufacturer = s.manufacturer;
    m.part_number = s.part_number;
    m.serial = s.serial;
    m.size_mb = s.size_mb;
    m.configured_speed_mts = s.configured_speed_mts;
    return m;
}

json module_json(const accepted_module& m)
{
    return json{{"index", m.index},
                {"slot", m.slot},
                {"bank", m.bank},
                {"manufacturer", m.manufacturer},
                {"part_number", m.part_number},
                {"serial", m.serial},
                {"size_mb", m.size_mb},
                {"configured_speed_mts", m.configured_speed_mts}};
}

// Checks the type before get, which would throw on a mismatch. On false `out` keeps its old value,
// which changes_text relies on when it ignores the result for slot and bank.
bool text_of(const json& o, const char* key, std::string& out)
{
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

// Takes JSON integers only: 5 passes, 5.0 and "5" do not. `out` is untouched on false.
bool number_of(const json& o, const char* key, int64_t& out)
{
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer())
        return false;
    out = it->get<int64_t>();
    return true;
}

// Reads the keys module_json writes, and all of them are required. A key added to both would make
// parse_state reject files written before it, and load_state would then set the inventory aside
// and accept afresh.
bool module_from(const json& o, accepted_module& m)
{
    return o.is_object() && number_of(o, "index", m.index) && m.index >= 0 && text_of(o, "slot", m.slot) &&
           text_of(o, "bank", m.bank) && text_of(o, "manufacturer", m.manufacturer) &&
           text_of(o, "part_number", m.part_number) && text_of(o, "serial", m.serial) &&
           number_of(o, "size_mb", m.size_mb) && number_of(o, "configured_speed_mts", m.configured_speed_mts);
}

// Matches against change_name rather than a second list of words, so writing and reading cannot
// drift apart. A new kind has to be added to this list, or a saved difference of that kind makes
// the whole state file malformed.
bool change_from(const std::string& name, change_kind& k)
{
    for (change_kind c : {change_kind::missing, change_kind::replaced, change_kind::moved, change_kind::slowed})
        if (name == change_name(c)) {
            k = c;
            return true;
        }
    return false;
}

bool difference_from(const json& o, difference& d)
{
    std::string name;
    return o.is_object() && text_of(o, "change", name) && change_from(name, d.kind) && number_of(o, "index", d.at) &&
           text_of(o, "slot", d.slot) && text_of(o, "bank", d.bank) && o.contains("was") &&
           module_from(o["was"], d.was);
}

// The same difference: the same kind, the same place and the same module.
std::string key_of(const difference& d)
{
    // The module now in the slot is not part of the key, nor are sizes and speeds. A slot slowed
    // from 3200 to 2933 and later to 2666 MT/s therefore stays one difference and is logged as
    // seen once.
    return std::string(change_name(d.kind)) + '\n' + std::to_string(d.at) + '\n' + std::to_string(d.was.index) + '\n' +
           d.was.manufacturer + '\n' + d.was.part_number + '\n' + d.was.serial;
}

// Parses the state file's text; false, with what is wrong, otherwise.
bool parse_state(const std::string& text, machine_state& s, std::string& wrong)
{
    // nlohmann's typed access throws; nothing the command calls may.
    try {
        // With the last argument false a syntax error gives a discarded value instead of an
        // exception; the catch below is for what the typed access may still throw.
        const json doc = json::parse(text, nullptr, false);
        int64_t format = 0;
        if (doc.is_discarded() || !doc.is_object()) {
            wrong = "not JSON";
            return false;
        }
        if (!number_of(doc, "quorvel_state", format)) {
            wrong = "not a quorvel state file";
            return false;
        }
        // Checked before the other fields, so that a file with another layout is reported by its
        // format number and not as one with missing fields.
        if (format != k_format) {
            wrong = "state format " + std::to_string(format) + ", of another version of quorvel";
            return false;
        }
        if (!number_of(doc, "accepted_at", s.accepted_at) || !number_of(doc, "unused_mb", s.unused_mb) ||
            !doc.contains("modules") || !doc["modules"].is_array() || !doc.contains("open") ||
            !doc["open"].is_array() || !number_of(doc, "open_unseen", s.open_unseen)) {
            wrong = "a field is missing or of the wrong kind";
            return false;
        }
        for (const json& m : doc["modules"]) {
            accepted_module a;
            // A repeated index is refused, since the map would otherwise silently keep just one of
            // the two modules. `s` may be partly filled by then; load_state resets it after a
            // failure.
            if (!module_from(m, a) || s.slots.count(a.index) != 0) {
                wrong = "a module is malformed";
                return false;
            }
            s.slots[a.index] = a;
        }
        for (const json& o : doc["open"]) {
            difference d;
            if (!difference_from(o, d)) {
                wrong = "a difference is malformed";
                return false;
            }
            s.open.push_back(d);
        }
        return true;
    } catch (const std::exception& e) {
        wrong = e.what();
        return false;
    }
}

std::string state_text(const machine_state& s)
{
    json modules = json::array();
    for (const auto& [index, m] : s.slots)
        modules.push_back(module_json(m));
    json open = json::array();
    for (const difference& d : s.open)
        open.push_back(difference_json(d));
    const json doc{{"quorvel_state", k_format},
                   {"accepted_at", s.accepted_at},
                   {"unused_mb", s.unused_mb},
                   {"modules", modules},
                   {"open", open},
                   {"open_unseen", s.open_unseen}};
    // The replace handler turns invalid UTF-8 in a string into the replacement character; the
    // default handler would throw, and nothing here catches it.
    return doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

// 0 gives "1970-01-01T00:00:00Z"; a time gmtime_r cannot convert gives an empty string.
std::string utc_time(int64_t now)
{
    const time_t t = static_cast<time_t>(now);
    struct tm tm {};
    char buf[32] = "";
    if (gmtime_r(&t, &tm) != nullptr)
        (void)std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The state folder, made where it is missing (root's alone: the state
// holds serials), and locked for the rest of the run: runs that overlap
// (the timer and an operator) take turns.
bool lock_dir(const std::string& dir, std::string& why)
{
    // Makes the last folder of the path only; its parent must exist. EEXIST is the normal case
    // after the first run.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make the state folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    const std::string path = dir + "/" + k_lock_file;
    // O_NOFOLLOW refuses a symbolic link in the lock's place, and O_CLOEXEC keeps a program
    // started from here from inheriting the descriptor and holding the lock on.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Tries at once, then every 50 ms, which makes 1200 sleeps before the 60000 ms limit ends the
    // wait. The lock belongs to this open descriptor, so a second call in the same process would
    // wait on the first one and fail.
    for (int waited = 0;; waited += 50) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;  // held until the process ends
        if (errno != EWOULDBLOCK || waited >= k_lock_wait_ms) {
            why = "cannot lock " + path + ": " +
                  (errno == EWOULDBLOCK ? std::string("another quorvel holds it") : std::strerror(errno));
            close(fd);
            return false;
        }
        usleep(50 * 1000);
    }
}

// Reads the state; a file that is absent gives `fresh`, one that cannot
// be used is renamed aside with a warning and gives `fresh` too.
bool load_state(const std::string& dir, machine_state& s, bool& fresh, std::string& why, std::string& warning)
{
    const std::string path = dir + "/" + k_state_file;
    fresh = false;
    std::string text;
    struct stat st {};
    // Only a file that does not exist counts as a first run without a warning. lstat looks at a
    // symbolic link itself, so a link falls under "not a regular file" below.
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        fresh = true;
        return true;
    }
    std::string wrong;
    if (!S_ISREG(st.st_mode))
        wrong = "not a regular file";
    else if (!read_whole(path, text, wrong))
        wrong = "unreadable: " + wrong;
    else if (parse_state(text, s, wrong))
        return true;
    const std::string aside = path + ".damaged";
    warning = "the state " + path + " cannot be used (" + wrong + "): what is fitted now is accepted afresh";
    // rename replaces an earlier .damaged file, so just the latest one is kept. If it fails the
    // file is deleted instead, and the run stops only when that fails too.
    if (rename(path.c_str(), aside.c_str()) == 0) {
        warning += "; the old file is kept as " + aside;
    } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        why = "cannot set " + path + " aside: " + std::strerror(errno);
        return false;
    }
    // parse_state may have stored modules and differences before it met the malformed one; without
    // this reset they would mix with the fresh state.
    s = machine_state{};
    fresh = true;
    return true;
}

bool save_state(const std::string& dir, const machine_state& s, std::string& why)
{
    return replace_file(dir + "/" + k_state_file, state_text(s), why, 0600);
}

// Appends the log's lines, durably; keeps the newest half past its bound.
bool append_log(const std::string& dir, const std::vector<json>& lines, std::string& why)
{
    // Returns before the file is opened, so a run with nothing to log neither creates nor flushes
    // the log.
    if (lines.empty())
        return true;
    std::string text;
    for (const json& l : lines)
        text += l.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    const std::string path = dir + "/" + k_log_file;
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!write_all(fd, text)) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    // The size is taken after the append, so the log may pass its bound by the lines of one run
    // before it is cut.
    struct stat st {};
    const bool synced = fsync(fd) == 0;
    const bool big = fstat(fd, &st) == 0 && st.st_size > k_log_max;
    close(fd);
    if (!synced) {
        why = "cannot flush " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!big)
        return true;
    std::string all;
    if (!read_whole(path, all, why))
        return false;
    // Cuts after the first newline at or past the middle, so that the kept part starts with a
    // whole line. For a log of 1048600 bytes the search starts at offset 524300, and slightly less
    // than half remains.
    size_t from = all.find('\n', all.size() / 2);
    from = from == std::string::npos ? all.size() : from + 1;
    return replace_file(path, all.substr(from), why, 0600);
}

// A null `was` or `is` is written as JSON null, so both keys are in each line. Events about no
// single slot pass index -1, which changes_text takes as no place to show.
json log_line(int64_t now, const char* event, const std::string& change, int64_t index, const std::string& slot,
              const std::string& bank, const accepted_module* was, const accepted_module* is)
{
    json l{{"time", utc_time(now)}, {"event", event}, {"change", change},
           {"index", index},        {"slot", slot},   {"bank", bank}};
    l["was"] = was != nullptr ? module_json(*was) : json(nullptr);
    l["is"] = is != nullptr ? module_json(*is) : json(nullptr);
    return l;
}

// Treats the position in r.slots as the index, while compare and accept_all key by the slot's own
// `index`; the two must agree. Null covers a negative index as well as one past the end of the
// table.
const slot* slot_at(const memory_report& r, int64_t index)
{
    return index >= 0 && static_cast<size_t>(index) < r.slots.size() ? &r.slots[static_cast<size_t>(index)] : nullptr;
}

// A log line of a difference, with the module in its slot now.
json difference_line(int64_t now, const char* event, const difference& d, const memory_report& r)
{
    const slot* x = slot_at(r, d.at);
    // For a move this is the module in the new slot, because `at` is where it sits now. An empty
    // slot gives a null "is".
    const accepted_module is = x != nullptr && x->fitted ? module_of(*x) : accepted_module{};
    return log_line(now, event, change_name(d.kind), d.at, d.slot, d.bank, &d.was,
                    x != nullptr && x->fitted ? &is : nullptr);
}

std::string place_text(const std::string& bank, const std::string& name, int64_t i)
{
    return place_of(bank, name) + " (index " + std::to_string(i) + ")";
}

std::string module_words(const std::string& part, int64_t size_mb)
{
    return (part.empty() ? std::string("a module") : part) + " of " + std::to_string(size_mb) + " MiB";
}

// What accepting a difference settles, in words.
std::string accepted_text(const difference& d, const slot* x)
{
    const std::string here = place_text(d.bank, d.slot, d.at);
    // `x` is the slot at d.at as reported now; where it is null the text shows "?". The slowed
    // case leaves the switch for the final return, so there is a result for every value.
    switch (d.kind) {
    case change_kind::missing:
        return "slot " + here + " empty, was " + module_words(d.was.part_number, d.was.size_mb);
    case change_kind::replaced:
        return "slot " + here + " holds " + (x != nullptr ? module_words(x->part_number, x->size_mb) : "?") + ", was " +
               module_words(d.was.part_number, d.was.size_mb);
    case change_kind::moved:
        return module_words(d.was.part_number, d.was.size_mb) + " moved from slot " +
               place_text(d.was.bank, d.was.slot, d.was.index) + " to slot " + here;
    case change_kind::slowed:
        break;
    }
    return "slot " + here + " runs at " + (x != nullptr ? std::to_string(x->configured_speed_mts) : "?") +
           " MT/s, was " + std::to_string(d.was.configured_speed_mts) + " MT/s";
}

// With 16384 MiB fitted and a kernel total of 15900 this gives 484.
int64_t unused_now(const memory_report& r)
{
    return r.total_mb >= 0 ? fitted_mb(r) - r.total_mb : -1;
}

// Everything fitted now, accepted.
void accept_all(machine_state& s, const memory_report& r, int64_t now)
{
    // Rebuilds the inventory from the report alone: an accepted module whose slot is now empty or
    // of unknown size is forgotten, and no difference is left standing.
    s.slots.clear();
    for (const slot& x : r.slots)
        if (x.fitted)
            s.slots[static_cast<int64_t>(x.index)] = module_of(x);
    s.accepted_at = now;
    s.unused_mb = unused_now(r);
    s.open.clear();
    s.open_unseen = 0;
}

// The differences between the accepted modules and the report, with
// growth accepted into `s` and logged in `log`.
struct compared {
    std::vector<difference> changes;
    int64_t unseen = 0;
};

compared compare(machine_state& s, const memory_report& r, int64_t now, std::vector<json>& log)
{
    compared out;
    const std::set<std::string> own_then =
        own_serials(s.slots, [](const std::pair<const int64_t, accepted_module>& m) { return m.second.serial; });
    std::vector<slot> fitted_now;
    for (const slot& x : r.slots)
        if (x.fitted)
            fitted_now.push_back(x);
    const std::set<std::string> own_now = own_serials(fitted_now, [](const slot& x) { return x.serial; });
    auto strong = [&](const accepted_module& a) { return own_then.count(trimmed(a.serial)) != 0; };
    auto strong_now = [&](const slot& x) { return own_now.count(trimmed(x.serial)) != 0; };
    // Without a serial of its own a module is known by its slot, its maker
    // and its part number alone.
    auto same = [&](const accepted_module& a, const slot& x) {
        if (a.manufacturer != x.manufacturer || a.part_number != x.part_number)
            return false;
        // Serials decide only when both are their side's own: "12AB" against "34CD" is another
        // module. If either is a placeholder or shared, equal maker and part number are enough, so
        // a swap between two such modules goes unnoticed.
        return !strong(a) || !strong_now(x) || trimmed(a.serial) == trimmed(x.serial);
    };
    // The same module in another slot: both serials its own and equal.
    auto moved = [&](const accepted_module& a, const slot& x) {
        return static_cast<int64_t>(x.index) != a.index && strong(a) && strong_now(x) &&
               trimmed(a.serial) == trimmed(x.serial) && a.manufacturer == x.manufacturer &&
               a.part_number == x.part_number;
    };
    // Where an accepted module sits now, if it moved.
    auto found_elsewhere = [&](const accepted_module& a) -> int64_t {
        for (const slot& x : fitted_now)
            if (moved(a, x))
                return static_cast<int64_t>(x.index);
        return -1;
    };
    // A module now in a slot that was accepted in another.
    auto moved_in = [&](const slot& x) {
        for (const auto& [i, a] : s.slots)
            if (moved(a, x))
                return true;
        return false;
    };
    // Growth is held back until both loops are done, because moved_in and the s.slots lookups must
    // see the inventory as it was accepted.
    std::vector<accepted_module> grown;
    std::set<int64_t> explained;  // current slots a move or a difference accounts for
    for (const auto& [i, a] : s.slots) {
        const slot* x = slot_at(r, i);
        // The report's names come first; the accepted ones serve when the table no longer reaches
        // this index.
        const std::string slot_name = x != nullptr ? x->name : a.slot;
        const std::string bank = x != nullptr ? x->bank : a.bank;
        // Tested before any search for a move, so a module still in its place is never looked for
        // elsewhere.
        if (x != nullptr && x->fitted && same(a, *x)) {
            explained.insert(i);
            // A speed of 0 on either side is not compared. A drop from 3200 to 2933 is a
            // difference; a rise from 2933 to 3200 is not, and the accepted speed stays 2933.
            if (a.configured_speed_mts > 0 && x->configured_speed_mts > 0 &&
                x->configured_speed_mts < a.configured_speed_mts)
                out.changes.push_back({change_kind::slowed, i, slot_name, bank, a});
            continue;
        }
        const int64_t j = found_elsewhere(a);
        if (j >= 0) {
            const slot* to = slot_at(r, j);
            // `at` is the slot the module sits in now, while the old slot stays in was.index.
            // accept_state needs both ends to settle a move.
            out.changes.push_back({change_kind::moved, j, to->name, to->bank, a});
            explained.insert(j);
            continue;
        }
        // A slot filled by a module from another slot is not called replaced, since that move is
        // reported on its own.
        if (x != nullptr && x->fitted && !moved_in(*x)) {
            explained.insert(i);
            // More memory in a slot is accepted at once: 8192 to 16384 MiB is growth. An equal or
            // smaller size, such as 16384 to 8192, becomes a replacement that waits for
            // acceptance.
            if (x->size_mb > a.size_mb)
                grown.push_back(module_of(*x));
            else
                out.changes.push_back({change_kind::replaced, i, slot_name, bank, a});
            continue;
        }
        // Nothing to tell where the slot was not read: the table ended
        // before it, or gives its size as unknown.
        if ((x == nullptr && r.cover == coverage::damaged) || (x != nullptr && x->size_unknown)) {
            ++out.unseen;
            continue;
        }
        // Also reached when the slot holds a module moved in from elsewhere. Say A was in slot 0
        // and B in slot 1, each with its own serial, and now A sits in slot 1 and B is gone: A is
        // moved to slot 1, and B is missing from slot 1.
        out.changes.push_back({change_kind::missing, i, slot_name, bank, a});
    }
    for (const slot& x : fitted_now) {
        const auto index = static_cast<int64_t>(x.index);
        // What passes is a module in a slot with no accepted entry that did not come from another
        // slot. Slots with an entry were dealt with in the loop above.
        if (explained.count(index) != 0 || s.slots.count(index) != 0 || moved_in(x))
            continue;
        grown.push_back(module_of(x));
    }
    for (const accepted_module& m : grown) {
        const auto it = s.slots.find(m.index);
        const accepted_module* was = it != s.slots.end() ? &it->second : nullptr;
        // `was` points into the map, so the line must be built before the assignment below
        // overwrites that entry.
        log.push_back(log_line(now, "accepted", was != nullptr ? "bigger" : "added", m.index, m.slot, m.bank, was, &m));
        s.slots[m.index] = m;
    }
    return out;
}

// Logs what is new since the last run and what was mended, and keeps the
// standing differences in the state.
void note_differences(machine_state& s, const compared& c, const memory_report& r, int64_t now, std::vector<json>& log)
{
    std::set<std::string> now_keys;
    std::set<std::string> then_keys;
    for (const difference& d : c.changes)
        now_keys.insert(key_of(d));
    for (const difference& d : s.open)
        then_keys.insert(key_of(d));
    // A module missing on two runs and back on the third gives one "seen" line, nothing, then
    // "mended". Differences that accept_state settled have left s.open, so they are not logged as
    // mended later.
    for (const difference& d : s.open)
        if (now_keys.count(key_of(d)) == 0)
            log.push_back(difference_line(now, "mended", d, r));
    for (const difference& d : c.changes)
        if (then_keys.count(key_of(d)) == 0)
            log.push_back(difference_line(now, "seen", d, r));
    // Going from 0 to 2 logs "seen" with "unseen 2", and from 2 to 1 "mended" with "unseen 1". An
    // equal count logs nothing, even if other modules are meant.
    if (c.unseen != s.open_unseen)
        log.push_back(log_line(now, c.unseen > s.open_unseen ? "seen" : "mended", "unseen " + std::to_string(c.unseen),
                               -1, "", "", nullptr, nullptr));
    // Replaced last, since the loops above still read the old list.
    s.open = c.changes;
    s.open_unseen = c.unseen;
}

void fill_view(const machine_state& s, state_view& out)
{
    out.kept = true;
    out.accepted_at = s.accepted_at;
    out.accepted = static_cast<int64_t>(s.slots.size());
    out.unused_mb = s.unused_mb;
}

// Locks and loads; a first run, or a state that could not be used,
// accepts what is fitted now (where the table was read).
bool open_state(const std::string& dir, const memory_report& r, int64_t now, machine_state& s, std::vector<json>& log,
                std::string& why, std::string& warning)
{
    bool fresh = false;
    // The lock comes first, so that no other run changes the state between this load and the later
    // save.
    if (!lock_dir(dir, why) || !load_state(dir, s, fresh, why, warning))
        return false;
    // Accepting before compare runs gives one "first run" line instead of an "added" line for each
    // module. With an unread table the state stays empty and keep_state does not save it, so the
    // next run is fresh again.
    if (fresh && r.cover != coverage::not_read) {
        accept_all(s, r, now);
        log.push_back(log_line(now, "accepted", "first run", -1, "", "", nullptr, nullptr));
    }
    return true;
}

}  // namespace

// These keys are what difference_from reads back from the state's "open" list, so the two must
// change together.
nlohmann::ordered_json difference_json(const difference& d)
{
    return json{{"change", change_name(d.kind)},
                {"index", d.at},
                {"slot", d.slot},
                {"bank", d.bank},
                {"was", module_json(d.was)}};
}

// The words are stored in the state and in the log. Changing one makes a saved open difference
// unreadable, and with it the whole state file.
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

bool keep_state(const std::string& dir, const memory_report& r, int64_t now, state_view& out, std::string& why,
                std::string& warning)
{
    out = state_view{};
    machine_state s;
    std::vector<json> log;
    if (!open_state(dir, r, now, s, log, why, warning))
        return false;
    // An unread table tells nothing about the modules: the state stays.
    if (r.cover == coverage::not_read) {
        fill_view(s, out);
        // Leaves with `compared` unset, which lets the caller tell an unread table from one
        // without differences.
        return true;
    }
    const compared c = compare(s, r, now, log);
    note_differences(s, c, r, now, log);
    // The log first: a power loss before the state is saved logs a
    // difference twice, never not at all.
    if (!append_log(dir, log, why) || !save_state(dir, s, why))
        return false;
    // Filled only once both files are written; after a failure `out` holds just its defaults.
    fill_view(s, out);
    out.compared = true;
    out.changes = c.changes;
    out.unseen = c.unseen;
    return true;
}

// A negative `index` accepts everything, any other just that slot. Both refusals below come before
// open_state, so they neither create the folder nor wait for the lock.
bool accept_state(const std::string& dir, const memory_report& r, int64_t index, int64_t now, std::string& said,
                  std::string& why, std::string& warning)
{
    said.clear();
    if (r.cover == coverage::not_read) {
        why = "nothing to accept: the memory slots were not read (" + r.reason + ")";
        return false;
    }
    if (index >= 0 && slot_at(r, index) == nullptr) {
        why = "no slot of index " + std::to_string(index) + ": the table lists " + std::to_string(r.slots.size());
        return false;
    }
    machine_state s;
    std::vector<json> log;
    if (!open_state(dir, r, now, s, log, why, warning))
        return false;
    const compared c = compare(s, r, now, log);
    note_differences(s, c, r, now, log);
    // The slots an acceptance of `index` settles: it, and the slots a move
    // links it to.
    std::set<int64_t> settle;
    if (index >= 0) {
        settle.insert(index);
        for (const difference& d : c.changes)
            if (d.kind == change_kind::moved && (d.at == index || d.was.index == index)) {
                // A move from slot 0 to slot 1 is settled whole by index 0 or index 1. Updating
                // slot 1 alone would leave the serial accepted in two slots, where own_serials no
                // longer counts it; updating slot 0 alone would leave it in none.
                settle.insert(d.at);
                settle.insert(d.was.index);
            }
    }
    auto settled = [&settle, index](const difference& d) {
        return index < 0 || settle.count(d.at) != 0 || settle.count(d.was.index) != 0;
    };
    for (const difference& d : c.changes) {
        if (!settled(d))
            continue;
        // note_differences has run already, so a difference first met in this run gets two lines,
        // "seen" and then "accepted".
        log.push_back(difference_line(now, "accepted", d, r));
        said += "accepted: " + terminal_safe(accepted_text(d, slot_at(r, d.at))) + "\n";
    }
    if (index < 0) {
        if (c.unseen > 0) {
            log.push_back(
                log_line(now, "accepted", "unseen " + std::to_string(c.unseen), -1, "", "", nullptr, nullptr));
            said +=
                "accepted: " + std::to_string(c.unseen) + " module" + (c.unseen == 1 ? "" : "s") + " no longer seen\n";
        }
        // Compared before accept_all, which overwrites s.unused_mb with the new value.
        const int64_t unused = unused_now(r);
        if (unused != s.unused_mb)
            said += "accepted: the kernel counts " + std::to_string(r.total_mb) + " MiB of " +
                    std::to_string(fitted_mb(r)) + " MiB fitted\n";
        accept_all(s, r, now);
        if (said.empty())
            log.push_back(log_line(now, "accepted", "all", -1, "", "", nullptr, nullptr));
    } else {
        // Takes each settled slot as it is now: a fitted module replaces the entry, anything else
        // removes it. The accepted unused memory and the unseen count keep their values.
        for (int64_t k : settle) {
            const slot* x = slot_at(r, k);
            if (x != nullptr && x->fitted)
                s.slots[k] = module_of(*x);
            else
                s.slots.erase(k);
        }
        s.accepted_at = now;
        // Unsettled differences stay in the state so that the next run does not log them as seen
        // again. The settled ones must go, or that run would log them as mended.
        std::vector<difference> left;
        for (const difference& d : s.open)
            if (!settled(d))
                left.push_back(d);
        s.open = left;
    }
    if (said.empty())
        said = "accepted: nothing differed from the accepted inventory\n";
    // If the log cannot be written the state is not saved, so the acceptance has no effect on
    // disk. `said` is filled by then all the same, and callers have to go by the result.
    return append_log(dir, log, why) && save_state(dir, s, why);
}

bool changes_text(const std::string& dir, std::string& text, std::string& why)
{
    std::string all;
    const std::string path = dir + "/" + k_log_file;
    if (!read_whole(path, all, why))
        return false;
    text.clear();
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        // A last line without a newline is still tried; `at` then passes the end and the loop
        // stops.
        if (end == std::string::npos)
            end = all.size();
        const std::string line = all.substr(at, end - at);
        at = end + 1;
        // The try covers one line at a time, so a line that throws is skipped and the ones after
        // it are still shown.
        try {
            const json l = json::parse(line, nullptr, false);
            std::string time;
            std::string event;
            std::string change;
            if (l.is_discarded() || !l.is_object() || !text_of(l, "time", time) || !text_of(l, "event", event) ||
                !text_of(l, "change", change))
                continue;  // a line cut by a crash
            std::string where;
            int64_t index = -1;
            if (number_of(l, "index", index) && index >= 0) {
                std::string name;
                std::string bank;
                (void)text_of(l, "slot", name);
                (void)text_of(l, "bank", bank);
                where = place_text(bank, name, index);
            }
            auto module = [&l, index](const char* key) {
                accepted_module m;
                // A null or incomplete module is shown as "-" instead of dropping the line.
                if (!l.contains(key) || !module_from(l[key], m))
                    return std::string("-");
                return (m.manufacturer.empty() ? "" : m.manufacturer + " ") +
                       (m.part_number.empty() ? std::string("?") : m.part_number) + " " + std::to_string(m.size_mb) +
                       " MiB" +
                       (m.configured_speed_mts > 0 ? " " + std::to_string(m.configured_speed_mts) + " MT/s" : "") +
                       (m.serial.empty() ? "" : " serial " + m.serial) +
                       (m.index != index ? " in index " + std::to_string(m.index) : "");
            };
            std::string shown = time;
            shown += "  " + event;
            shown += "  " + change;
            if (!where.empty())
                shown += "  " + where;
            if (!l["was"].is_null())
                shown += "  was: " + module("was");
            if (!l["is"].is_null())
                shown += "  is: " + module("is");
            text += terminal_safe(shown) + "\n";
        } catch (const std::exception&) {
            continue;
        }
    }
    return true;
}

}  // namespace qcli
