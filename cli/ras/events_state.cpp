// SPDX-License-Identifier: MIT
#include "ras/events_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "ras/tracefs.hpp"
#include "redact.hpp"
#include "state/model.hpp"
#include "state/store.hpp"
#include "write_file.hpp"

namespace qcli {

namespace {

// Name of the state file inside the state directory. keep_events reads it, counts the new events
// on top and replaces it; view_events only reads it.
constexpr char k_events_file[] = "events.json";
// parse_events accepts this number and no other, so a file with a different one is set aside by
// keep_events and counting begins again. Fields added under the same number have to be optional on
// reading, as those read by optional_number are.
constexpr int64_t k_events_format = 1;
// The mode changes the state keeps per track: enough for the widening.
constexpr size_t k_kept_modes = 16;

// A mode the file names; none where it names no mode.
fault_mode mode_named(const std::string& name)
{
    // An unknown name becomes none instead of an error, so one strange mode does not cost the
    // whole file.
    fault_mode m = fault_mode::none;
    return fault_mode_named(name, m) ? m : fault_mode::none;
}

// The identity of the module in a slot, its three fields joined by line breaks. A null or unfitted
// slot gives the empty string, which keep_events also finds in a track whose module has not been
// filled in yet.
std::string module_key(const slot* s)
{
    return s != nullptr && s->fitted ? s->manufacturer + "\n" + s->part_number + "\n" + s->serial : "";
}

// Only the first s.cells entries are written. Each cell is a bare array without names, so the
// order of its eight numbers is part of the format and must stay the same as in sketch_from.
ojson sketch_json(const error_sketch& s)
{
    ojson cells = ojson::array();
    for (size_t i = 0; i < s.cells; ++i) {
        const sketch_cell& c = s.cell[i];
        cells.push_back(ojson::array({c.rank, c.bank_group, c.bank, c.row, c.column, c.chip, c.last, c.count}));
    }
    return {{"events", s.events},
            {"located", s.located},
            {"first", s.first},
            {"last", s.last},
            {"last_unlocated", s.last_unlocated},
            {"bursts", s.bursts},
            {"run", s.run},
            {"cells_dropped", s.cells_dropped},
            {"cells", std::move(cells)}};
}

// Starts from an empty sketch and returns false at the first missing or mistyped field, with `s`
// perhaps partly filled. Only cells_dropped may be absent, and then counts as false.
bool sketch_from(const ojson& o, error_sketch& s)
{
    s = error_sketch{};
    bool dropped = false;
    if (!o.is_object() || !number_of(o, "events", s.events) || !number_of(o, "located", s.located) ||
        !number_of(o, "first", s.first) || !number_of(o, "last", s.last) ||
        !number_of(o, "last_unlocated", s.last_unlocated) || !number_of(o, "bursts", s.bursts) ||
        !number_of(o, "run", s.run) || !o.contains("cells") || !o["cells"].is_array())
        return false;
    if (o.contains("cells_dropped") && o["cells_dropped"].is_boolean())
        dropped = o["cells_dropped"].get<bool>();
    s.cells_dropped = dropped;
    for (const ojson& c : o["cells"]) {
        // The room is checked before the cell is stored: a file with exactly k_sketch_cells cells
        // loads, and one more fails the sketch and with it the whole file.
        if (s.cells == k_sketch_cells || !c.is_array() || c.size() != 8)
            return false;
        int64_t v[8];
        for (size_t i = 0; i < 8; ++i) {
            if (!c[i].is_number_integer())
                return false;
            v[i] = c[i].get<int64_t>();
        }
        // The values go in by position, in the order sketch_json writes: rank, bank group, bank,
        // row, column, chip, last, count.
        s.cell[s.cells++] = sketch_cell{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    }
    return true;
}

// Modes and the match are written by name, which track_from turns back into values, so renaming
// one changes what older files mean.
ojson track_json(const event_track& k)
{
    ojson modes = ojson::array();
    // Keeps the tail of the list: with 20 modes `from` is 4 and entries 4 to 19 are written. The
    // size test comes first because the subtraction is unsigned and would wrap for a shorter list.
    const size_t from = k.modes.size() > k_kept_modes ? k.modes.size() - k_kept_modes : 0;
    for (size_t i = from; i < k.modes.size(); ++i)
        modes.push_back(ojson::array({k.modes[i].first, fault_mode_name(k.modes[i].second)}));
    return {{"slot", k.slot},
            {"label", k.label},
            {"mc", k.mc},
            {"layers", ojson::array({k.layer[0], k.layer[1], k.layer[2]})},
            {"match", event_match_name(k.match)},
            {"module", k.module},
            {"events", k.events},
            {"unlocated", k.unlocated},
            {"predicted", k.predicted},
            {"peak", k.peak},
            {"peak_mode", fault_mode_name(k.peak_mode)},
            {"widest", fault_mode_name(k.widest)},
            {"widened_from", fault_mode_name(k.widened_from)},
            {"widened_at", k.widened_at},
            {"modes", std::move(modes)},
            {"sketch", sketch_json(k.sketch)}};
}

// Reads back what track_json wrote; false leaves `k` partly filled. Each contains() stands before
// the matching o[...] because indexing a const object with a missing key is undefined in this JSON
// library. The list of modes is the lenient part: it may be absent, and a malformed entry is
// passed over while the track still loads.
bool track_from(const ojson& o, event_track& k)
{
    k = event_track{};
    int64_t slot = -1;
    std::string match;
    std::string widest;
    std::string from;
    std::string peak_mode;
    if (!o.is_object() || !number_of(o, "slot", slot) || !text_of(o, "label", k.label) || !number_of(o, "mc", k.mc) ||
        !text_of(o, "match", match) || !text_of(o, "module", k.module) || !number_of(o, "events", k.events) ||
        !number_of(o, "unlocated", k.unlocated) || !number_of(o, "predicted", k.predicted) ||
        !number_of(o, "peak", k.peak) || !text_of(o, "peak_mode", peak_mode) || !text_of(o, "widest", widest) ||
        !text_of(o, "widened_from", from) || !number_of(o, "widened_at", k.widened_at) || !o.contains("sketch") ||
        !sketch_from(o["sketch"], k.sketch) || !o.contains("layers") || !o["layers"].is_array() ||
        o["layers"].size() != 3 || slot < -1 || slot > INT32_MAX)
        return false;
    for (size_t i = 0; i < 3; ++i) {
        if (!o["layers"][i].is_number_integer())
            return false;
        k.layer[i] = o["layers"][i].get<int64_t>();
    }
    // The cast loses nothing, since the slot was checked above to lie between -1 (no slot) and
    // INT32_MAX.
    k.slot = static_cast<int>(slot);
    // Any other text counts as no match instead of failing the track.
    k.match = match == "label" ? event_match::label : match == "location" ? event_match::location : event_match::none;
    k.widest = mode_named(widest);
    k.peak_mode = mode_named(peak_mode);
    k.widened_from = mode_named(from);
    if (o.contains("modes") && o["modes"].is_array())
        for (const ojson& m : o["modes"])
            if (m.is_array() && m.size() == 2 && m[0].is_number_integer() && m[1].is_string())
                k.modes.emplace_back(m[0].get<int64_t>(), mode_named(m[1].get<std::string>()));
    return true;
}

// What the file keeps beside the tracks.
struct kept_cursor {
    // Device and inode tell whether the database is still the same file; both 0 means that none
    // has moved the cursor yet. last_id is where the next read of that file goes on.
    uint64_t device = 0, inode = 0;
    int64_t last_id = 0;
    int64_t last_time = 0;     // the latest event time counted
    int64_t skip_through = 0;  // a restarted database, not yet read to its end: events to this time counted before
    // The trace instance last drained, and the kernel's count of its lost
    // events then: the count begins again with each instance.
    uint64_t trace_inode = 0;
    // Compared together with trace_inode: both must agree for trace_lost to be a usable starting
    // point.
    int64_t trace_made_ns = 0;
    int64_t trace_lost = 0;
};

// A field a file of an earlier release lacks: 0 there.
bool optional_number(const ojson& doc, const char* name, int64_t& out)
{
    // Zero is set first, so an absent field succeeds with 0, while a field that is there but is no
    // number still fails.
    out = 0;
    return !doc.contains(name) || number_of(doc, name, out);
}

// Fills the cursor and the view as it goes, so after false both may hold half a file and the
// caller has to reset whatever it goes on using. One bad track fails the whole file.
bool parse_events(const std::string& text, const memory_report& r, kept_cursor& c, events_view& v)
{
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object and
    // so fails the next test.
    const ojson doc = ojson::parse(text, nullptr, false);
    int64_t format = 0;
    if (!doc.is_object() || !number_of(doc, "format", format) || format != k_events_format)
        return false;
    // Another machine's events are never counted here.
    const machine_identity me = this_machine(r);
    std::string id;
    std::string uuid;
    if (!doc.contains("machine") || !text_of(doc["machine"], "machine_id", id) ||
        !text_of(doc["machine"], "system_uuid", uuid) || id != me.machine_id || uuid != me.system_uuid)
        return false;
    // Read as signed and cast back below, the reverse of events_text, so a value above INT64_MAX
    // also survives the round trip.
    int64_t device = 0;
    int64_t inode = 0;
    if (!number_of(doc, "device", device) || !number_of(doc, "inode", inode) || !number_of(doc, "last_id", c.last_id) ||
        !number_of(doc, "last_time", c.last_time) || !number_of(doc, "skip_through", c.skip_through) ||
        !number_of(doc, "read_total", v.read_total) || !number_of(doc, "unlocated_total", v.unlocated_total) ||
        !number_of(doc, "unjoined_total", v.unjoined_total) || !number_of(doc, "bad_rows_total", v.bad_rows_total) ||
        !doc.contains("tracks") || !doc["tracks"].is_array())
        return false;
    int64_t trace_inode = 0;
    int64_t lost_said = 0;
    // The source assumed when the file names none. Below, any name other than tracefs is taken as
    // rasdaemon too.
    std::string source = "rasdaemon";
    if (!optional_number(doc, "trace_inode", trace_inode) || !optional_number(doc, "trace_made_ns", c.trace_made_ns) ||
        !optional_number(doc, "trace_lost", c.trace_lost) || !optional_number(doc, "lost_total", v.lost_total) ||
        !optional_number(doc, "lost_said", lost_said) || (doc.contains("source") && !text_of(doc, "source", source)))
        return false;
    c.trace_inode = static_cast<uint64_t>(trace_inode);
    v.lost_said = lost_said != 0;
    v.fed_by = source == "tracefs" ? events_source::tracefs : events_source::rasdaemon;
    c.device = static_cast<uint64_t>(device);
    c.inode = static_cast<uint64_t>(inode);
    for (const ojson& t : doc["tracks"]) {
        event_track k;
        if (!track_from(t, k))
            return false;
        v.tracks.tracks.push_back(std::move(k));
    }
    return true;
}

// The whole state as one line of JSON. The index from slot to track is not saved; keep_events
// builds it again from the tracks and the slots of the day.
std::string events_text(const memory_report& r, const kept_cursor& c, const events_view& v)
{
    ojson tracks = ojson::array();
    for (const event_track& k : v.tracks.tracks)
        tracks.push_back(track_json(k));
    const ojson doc{{"format", k_events_format},
                    {"machine", machine_json(this_machine(r))},
                    {"source", events_source_name(v.fed_by)},
                    {"device", static_cast<int64_t>(c.device)},
                    {"inode", static_cast<int64_t>(c.inode)},
                    {"last_id", c.last_id},
                    {"last_time", c.last_time},
                    {"skip_through", c.skip_through},
                    {"read_total", v.read_total},
                    {"unlocated_total", v.unlocated_total},
                    {"unjoined_total", v.unjoined_total},
                    {"bad_rows_total", v.bad_rows_total},
                    {"trace_inode", static_cast<int64_t>(c.trace_inode)},
                    {"trace_made_ns", c.trace_made_ns},
                    {"trace_lost", c.trace_lost},
                    {"lost_total", v.lost_total},
                    {"lost_said", v.lost_said ? 1 : 0},
                    {"tracks", std::move(tracks)}};
    // The replace handler puts a substitution character where a string is not valid UTF-8; the
    // default handler would throw, and one odd byte in a label or module would stop the state from
    // being saved.
    return doc.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

}  // namespace

// Shows the kept state without reading a database or trace and without writing. False, with an
// empty view, when the file is missing, unreadable or of another machine; the cursor is read but
// not used.
bool view_events(const std::string& dir, const memory_report& r, int64_t now, events_view& out)
{
    out = events_view{};
    std::string text;
    std::string unread;
    kept_cursor cursor;
    if (!read_whole(dir + "/" + k_events_file, text, unread) || !parse_events(text, r, cursor, out)) {
        // parse_events may have filled part of the view before it failed.
        out = events_view{};
        return false;
    }
    // Nothing is read in this run, so the source shown is the one that last fed the file.
    out.source = out.fed_by;
    // The threshold is not in the file, and it has to be set before the scoring below.
    out.tracks.threshold = scorecard_threshold();
    score_at(out.tracks, now);
    out.kept = true;
    return true;
}

const char* events_source_name(events_source s)
{
    return s == events_source::rasdaemon ? "rasdaemon" : s == events_source::tracefs ? "tracefs" : "edac";
}

namespace {

// Events of one run into the tracks, in time order (those of one second
// in the order read); the latest time counted kept.
void feed_in_order(event_tracks& t, const memory_report& r, std::vector<ras_event>& fresh, int64_t& last_time)
{
    // Time comes first and the id only breaks ties; the stable sort keeps the order of reading
    // where both are equal.
    std::stable_sort(fresh.begin(), fresh.end(), [](const ras_event& a, const ras_event& b) {
        return a.time != b.time ? a.time < b.time : a.id < b.id;
    });
    for (const ras_event& e : fresh) {
        feed_event(t, r, e);
        // The maximum keeps the mark from going back: with 500 kept, a late event of time 480 is
        // fed but leaves 500.
        last_time = std::max(last_time, e.time);
    }
}

// The trace instance drained into the tracks, and the kernel's count of
// what it lost added to the total; the events lost since the last run.
int64_t keep_traced(trace_drain& tr, const memory_report& r, kept_cursor& cursor, events_view& out)
{
    event_tracks& t = out.tracks;
    out.source = events_source::tracefs;
    out.fed_by = events_source::tracefs;
    // The view knows only database statuses, so each trace failure is shown as unreadable and
    // `why` carries the detail.
    out.status = tr.status == trace_status::ok ? ras_db_status::ok : ras_db_status::unreadable;
    out.why = tr.why;
    // Stricter than the status: a drain that ended ok but left a reason does not count as a full
    // read.
    out.read_ok = tr.status == trace_status::ok && tr.why.empty();
    out.backlog = tr.more;
    // The track set's own counters are compared before and after feeding, so only what this run
    // adds goes into the kept totals.
    const int64_t unjoined_before = t.unjoined;
    const int64_t unlocated_before = t.unlocated;
    out.read_total += static_cast<int64_t>(tr.events.size());
    feed_in_order(t, r, tr.events, cursor.last_time);
    out.unjoined_total += t.unjoined - unjoined_before;
    out.unlocated_total += t.unlocated - unlocated_before;
    // Events and bad lines are counted by now even if the drain failed part way. Without an ok
    // status and a known loss count, the function then returns 0 and leaves the remembered
    // instance and its count as they were.
    out.bad_rows_total += tr.bad_lines;
    if (tr.status != trace_status::ok || tr.lost < 0)
        return 0;
    // Another instance (made again, or after a reboot) counts from zero.
    const bool same = cursor.trace_inode == tr.inode && cursor.trace_made_ns == tr.made_ns;
    // With 40 remembered, a count of 55 from the same instance means 15 newly lost, and from
    // another instance all 55.
    const int64_t before = same ? cursor.trace_lost : 0;
    // A count below the remembered one must have begun again, so it is taken whole: 40 before and
    // 5 now gives 5.
    const int64_t lost = tr.lost >= before ? tr.lost - before : tr.lost;
    out.lost_total += lost;
    // Set even when the loss is 0: it records that the kernel's count was known, and it is saved
    // with the state.
    out.lost_said = true;
    cursor.trace_inode = tr.inode;
    cursor.trace_made_ns = tr.made_ns;
    cursor.trace_lost = tr.lost;
    return lost;
}

}  // namespace

// One run of counting: load the state, drop tracks of replaced modules, read one source, feed its
// events, score and write back. The database wins whenever its path exists; the trace is tried
// only without it. False only when the new file cannot be written, with the reason in `why`;
// trouble with a source is told through `out` and `warning`.
bool keep_events(const std::string& dir, const memory_report& r, const std::string& db_path,
                 const std::string& trace_root, int64_t threshold, int64_t now, events_view& out, std::string& why,
                 std::string& warning)
{
    out = events_view{};
    const std::string path = dir + "/" + k_events_file;
    remove_leftovers(path, -1);
    kept_cursor cursor;
    std::string text;
    std::string unread;
    const bool had_file = access(path.c_str(), F_OK) == 0;
    if (had_file) {
        if (!read_whole(path, text, unread) || !parse_events(text, r, cursor, out)) {
            // Set aside, never lost: a file of another machine or format.
            const std::string aside = path + ".set-aside";
            (void)std::rename(path.c_str(), aside.c_str());
            warning = "the kept error events in " + path + " are of another machine or cannot be read: set aside as " +
                      aside + ", counting begins again";
            // Both are cleared because the failed parse may have filled them. had_file stays true,
            // so a new file is written at the end even if no source is found.
            out = events_view{};
            cursor = kept_cursor{};
        }
    }
    // The source is this run's: the one the file names is the last run's.
    out.source = events_source::edac;
    event_tracks& t = out.tracks;
    t.threshold = threshold;
    // A module replaced in its slot begins a track of its own; the index
    // of each slot's track is worked out again.
    std::vector<event_track> kept;
    // Tracks without a slot stay. For the others the key of today's module must equal the saved
    // one, so an emptied slot, whose key is empty, also ends the track of a known module.
    for (event_track& k : t.tracks)
        if (k.slot < 0 || module_key(slot_at(r, k.slot)) == k.module)
            kept.push_back(std::move(k));
    t.tracks = std::move(kept);
    // Positions in the list changed with the filtering above, so the index is rebuilt here, before
    // any event is fed; -1 marks a slot without a track.
    t.track_of_slot.assign(r.slots.size(), -1);
    for (size_t i = 0; i < t.tracks.size(); ++i)
        if (t.tracks[i].slot >= 0 && static_cast<size_t>(t.tracks[i].slot) < r.slots.size())
            t.track_of_slot[static_cast<size_t>(t.tracks[i].slot)] = static_cast<int>(i);

    ras_db_read db;
    struct stat st {};
    const bool exists = lstat(db_path.c_str(), &st) == 0;
    if (exists) {
        out.source = events_source::rasdaemon;
        out.fed_by = events_source::rasdaemon;
        // Another file, or one that lost rows: read from its start, and
        // until it has been read to its end, only the events later than the
        // last time counted, so that no event counts twice.
        const bool same =
            cursor.device == static_cast<uint64_t>(st.st_dev) && cursor.inode == static_cast<uint64_t>(st.st_ino);
        // Ids mean something only within one file, so another file is read from id 0.
        int64_t after = same ? cursor.last_id : 0;
        // Events counted from the trace instance before rasdaemon came are
        // as much counted as another database's.
        bool restarted = !same && (cursor.device != 0 || cursor.inode != 0 || cursor.last_time > 0);
        if (restarted)
            cursor.skip_through = std::max(cursor.skip_through, cursor.last_time);
        (void)read_ras_db(db_path, after, k_rows_per_run, db);
        // A shrink only as the table's own highest id, proven with the
        // rows, says it.
        if (db.status == ras_db_status::ok && same && db.max_id >= 0 && db.max_id < cursor.last_id) {
            // Example: last_id is 900 but the table's highest id is now 120. Asking for ids after
            // 900 would find nothing, so the table is read again from 0, and the time mark keeps
            // out what was counted before.
            after = 0;
            restarted = true;
            cursor.skip_through = std::max(cursor.skip_through, cursor.last_time);
            (void)read_ras_db(db_path, 0, k_rows_per_run, db);
        }
        out.status = db.status;
        out.why = db.why;
        out.read_ok = db.status == ras_db_status::ok;
        // Rows left by the limit and an unsettled read both mean that a later run has more to
        // fetch.
        out.backlog = db.more || db.status == ras_db_status::unsettled;
        // With skip_through at 1000, an event of time 1000 is left out and one of 1001 is counted;
        // 0 means no filter. The mark is saved, so it still holds when reading the restarted file
        // takes several runs.
        std::vector<ras_event> fresh;
        for (ras_event& e : db.events)
            if (cursor.skip_through == 0 || e.time > cursor.skip_through)
                fresh.push_back(std::move(e));
        const int64_t unjoined_before = t.unjoined;
        const int64_t unlocated_before = t.unlocated;
        feed_in_order(t, r, fresh, cursor.last_time);
        // What was proven counts and moves the cursor, even where the rest
        // waits for the next run; it moves back only to restart.
        if (db.last_id > after || restarted) {
            // Device, inode and last_id move together, as an id belongs to its file. If a read
            // brings nothing and there was no restart, all three stay as they were.
            cursor.device = static_cast<uint64_t>(st.st_dev);
            cursor.inode = static_cast<uint64_t>(st.st_ino);
            cursor.last_id = db.last_id;
        }
        // Read to its end: what comes now is new.
        if (db.status == ras_db_status::ok && !db.more)
            cursor.skip_through = 0;
        // Counts only the events that passed the time filter; the others are in the total from
        // before.
        out.read_total += static_cast<int64_t>(fresh.size());
        out.unjoined_total += t.unjoined - unjoined_before;
        out.unlocated_total += t.unlocated - unlocated_before;
        out.bad_rows_total += db.bad_rows;
    }
    trace_drain tr;
    // With a database present the trace is not drained at all. An instance that is there but fails
    // still counts as traced, so its reason reaches the caller; only an absent one does not.
    const bool traced = !exists && (drain_trace(trace_root, k_rows_per_run, tr) || tr.status != trace_status::absent);
    if (traced) {
        const int64_t lost = keep_traced(tr, r, cursor, out);
        const auto tell = [&warning](const std::string& what) { warning += (warning.empty() ? "" : "; ") + what; };
        if (lost > 0)
            tell("the kernel lost " + std::to_string(lost) +
                 " memory error events since the last run: " + trace_instance_dir(trace_root) +
                 " was full (its buffer holds " + std::to_string(k_trace_buffer_kb) + " KiB a CPU)");
        if (tr.bad_lines > 0)
            tell("skipped " + std::to_string(tr.bad_lines) + " lines of " + trace_instance_dir(trace_root) +
                 " that are no mc_event of the kernel's format");
    } else if (!exists) {
        // Neither source exists. Having nothing to read is not a failure.
        out.read_ok = true;
    }
    // Feeding may have made tracks that have no module yet. They get today's key now, which the
    // next run compares to notice a replacement; keys already set are left alone.
    for (event_track& k : t.tracks)
        if (k.module.empty() && k.slot >= 0)
            k.module = module_key(slot_at(r, k.slot));
    // Scoring comes after all feeding and before events_text, so the file holds the tracks as
    // scoring leaves them.
    score_at(t, now);
    // Nothing to keep where no database or instance was ever read: no file.
    if (!exists && !traced && !had_file) {
        out.kept = true;
        return true;
    }
    // Mode 0600 because the tracks carry module serial numbers. The tracks and the cursor go out
    // in one file, so they stay in step: if the write fails, `kept` stays false and the next run
    // starts from the earlier cursor and counts.
    if (!replace_file(path, events_text(r, cursor, out), why, 0600))
        return false;
    out.kept = true;
    return true;
}

}  // namespace qcli
