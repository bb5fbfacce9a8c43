// SPDX-License-Identifier: MIT
// quorvel: what memory this machine has, for people (a table), scripts
// (the library's JSON line) and fleets (Prometheus metrics). Built on the
// library's own core, linked in: the same loader, decoder and report line.
#include <quorvel.h>
#include <stdio_ext.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "answer.hpp"
#include "inventory.hpp"
#include "listing.hpp"
#include "metrics.hpp"
#include "options.hpp"
#include "ras/events_state.hpp"
#include "ras/rasdb.hpp"
#include "ras/tracefs.hpp"
#include "ras/tracks.hpp"
#include "redact.hpp"
#include "state/accepted.hpp"
#include "text.hpp"
#include "write_file.hpp"

using namespace qcli;

namespace {

// The exit statuses, as quorvel(1) lists them.
constexpr int k_exit_ok = 0;
constexpr int k_exit_failure = 1;
constexpr int k_exit_usage = 2;
// In main this status gives way to k_exit_failure: a state that could not be kept, or output that
// could not be written, returns 1 even where the table was not read. A 3 from there therefore
// means that the output itself went out.
constexpr int k_exit_not_read = 3;

void usage(FILE* out)
{
    (void)std::fprintf(out,
                       "Usage:\n"
                       " quorvel [options]\n"
                       "\n"
                       "What memory this machine has: every memory slot the firmware describes.\n"
                       "Reading the slots needs root.\n"
                       "\n"
                       "Options:\n"
                       " -J, --json             the library's JSON report line, whole (takes no -o)\n"
                       "     --prometheus       Prometheus text format, for the node exporter\n"
                       "     --serials          with --prometheus: add the modules' serial numbers\n"
                       "     --write FILE       write the output to FILE, replacing it whole (- is\n"
                       "                          standard output)\n"
                       " -o, --output LIST      the columns to show (+LIST adds to the default)\n"
                       "     --output-all       every column\n"
                       " -n, --noheadings       no column headings\n"
                       " -r, --raw              raw table\n"
                       " -P, --pairs            KEY=\"value\" pairs\n"
                       " -b, --bytes            sizes in bytes\n"
                       "     --summary[=WHEN]   the summary: never, always or only\n"
                       "     --fitted           only the slots that hold a module (the summary still\n"
                       "                          counts every slot)\n"
                       "     --redact           serial numbers and asset tags as digests, for a bug report\n"
                       "     --inventory        every slot, its place, the module's kind and errors, as\n"
                       "                          one line of JSON (for configuration management)\n"
                       "     --errors           the kernel's memory error counters (EDAC), each with the\n"
                       "                          slot it belongs to and the evidence; then, from\n"
                       "                          rasdaemon's database, each slot's located events,\n"
                       "                          fault mode and failure prediction\n"
                       "     --ras-db FILE      with --errors: rasdaemon's database FILE\n"
                       "     --replay           with --errors: every event in time order, one JSON line\n"
                       "                          per slot: its modes and when it was first predicted\n"
                       "     --predict-threshold N  with --errors: the score that predicts a failure (100)\n"
                       "     --tracing          where rasdaemon's database is absent, make or keep\n"
                       "                          quorvel's tracefs instance of the kernel's error\n"
                       "                          events, which the timer drains; else remove it\n"
                       "     --state DIR        compare with the inventory accepted in DIR, and say\n"
                       "                          what differs; with --prometheus or --inventory, keep\n"
                       "                          it (without --state, the table, --inventory and\n"
                       "                          --errors read %s where readable, and\n"
                       "                          change nothing)\n"
                       "     --accept[=INDEX]   accept what is fitted now, in every slot or in one\n"
                       "                          (state in %s unless --state)\n"
                       "     --changes          the log of differences seen and accepted\n"
                       "     --redact-table FILE  with --write: a copy of the saved table FILE\n"
                       "                          without its serials, asset tags and UUID\n"
                       " -h, --help             this text\n"
                       " -V, --version          the version\n"
                       "\n"
                       "Columns:\n%s"
                       "\n"
                       "Exit status:\n"
                       " 0  the slots were read and the output written\n"
                       " 1  the output could not be written, or another failure\n"
                       " 2  bad usage\n"
                       " 3  the output was written, but the firmware table was not read\n"
                       "\n"
                       "See quorvel(1).\n",
                       k_default_state_dir, k_default_state_dir, column_help().c_str());
}

// The error of the first write to standard output that failed: stdio keeps
// only that one failed, and later calls change errno.
int out_errno = 0;
void note_out_error()
{
    if (out_errno == 0 && ferror(stdout) != 0)
        out_errno = errno;
}

// util-linux's close_stdout rule: any failure to write or close standard
// output is an error, but for a reader that went away (a broken pipe).
int close_stdout(int status)
{
    const bool pending = __fpending(stdout) != 0;
    const bool failed_before = ferror(stdout) != 0;
    errno = 0;
    const bool close_failed = fclose(stdout) != 0;
    // A write that failed before, with nothing left to flush, leaves only
    // the error it had then.
    const int err = errno == 0 && failed_before ? out_errno : errno;
    if (failed_before || (close_failed && (pending || err != EBADF))) {
        if (err == EPIPE)
            return status;
        if (err != 0 && (close_failed || failed_before))
            (void)std::fprintf(stderr, "quorvel: write error: %s\n", std::strerror(err));
        else
            (void)std::fprintf(stderr, "quorvel: write error\n");
        return k_exit_failure;
    }
    return status;
}

// One line on standard error: why the slots were not read, with a hint.
void say_not_read(const std::string& reason)
{
    // Only the printed copy of the reason is escaped; hint_here gets the reason as it came.
    std::string line = "quorvel: cannot read the memory slots: " + terminal_safe(reason);
    const std::string hint = hint_here(reason);
    if (!hint.empty())
        line += " (" + hint + ")";
    (void)std::fprintf(stderr, "%s\n", line.c_str());
}

// The text, to the file or to standard output; false with a message said.
bool put_out(const options& o, const std::string& text)
{
    if (o.write_to.empty()) {
        const bool whole = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
        note_out_error();
        return whole;
    }
    std::string why;
    if (replace_file(o.write_to, text, why))
        return true;
    (void)std::fprintf(stderr, "quorvel: %s\n", terminal_safe(why).c_str());
    return false;
}

// The library's line with the empty slots left out, or the serials as
// digests. Its keys keep their order, and every value that is not changed
// is written back as the library wrote it.
bool reshape_line(const options& o, std::string& line, std::string& why)
{
    // nlohmann's typed access throws; the command throws nothing on.
    try {
        // The third argument turns parse exceptions off: bad JSON comes back as a discarded value,
        // which the next line tests together with the shape that the loop relies on.
        nlohmann::ordered_json doc = nlohmann::ordered_json::parse(line, nullptr, false);
        if (doc.is_discarded() || !doc.is_object() || !doc.contains("slots") || !doc["slots"].is_array()) {
            why = "the library's report does not parse";
            return false;
        }
        nlohmann::ordered_json kept = nlohmann::ordered_json::array();
        for (nlohmann::ordered_json& e : doc["slots"]) {
            // The "type" key is the mark of a fitted module here: an entry without it is taken for
            // an empty slot and left out.
            if (o.listing.fitted_only && !e.contains("type"))
                continue;
            if (o.redact && e.contains("serial") && e["serial"].is_string()) {
                std::string digest;
                // A digest that cannot be made fails the whole line, so no serial goes out as it
                // is. The caller's line is still untouched at this point, because it is assigned
                // only after the loop.
                if (!redacted(e["serial"].get<std::string>(), digest, why))
                    return false;
                e["serial"] = digest;
            }
            kept.push_back(std::move(e));
        }
        // The loop has moved the kept entries out of the old array, which must therefore be
        // replaced before the document is written.
        doc["slots"] = std::move(kept);
        // An indent of -1 keeps the report on one line. Bytes that are not valid UTF-8 become the
        // replacement character, where the default handler would throw and lose the report over
        // one odd string.
        line = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return true;
    } catch (const std::exception& e) {
        why = std::string("cannot reshape the library's report: ") + e.what();
        return false;
    }
}

// --redact: every serial and asset tag of the read report as its digest.
bool redact_report(memory_report& r, std::string& why)
{
    // Each string is both the input and the output of redacted. A failure midway leaves some slots
    // as digests and others as read, so after false the report must not be written; main returns
    // without output.
    for (slot& s : r.slots)
        if (!redacted(s.serial, s.serial, why) || !redacted(s.asset_tag, s.asset_tag, why))
            return false;
    return true;
}

// --redact-table: the saved table, read whole, blanked, written.
int redact_saved_table(const options& o)
{
    std::string table;
    std::string why;
    if (!read_whole(o.redact_table, table, why)) {
        (void)std::fprintf(stderr, "quorvel: %s\n", terminal_safe(why).c_str());
        return k_exit_failure;
    }
    const table_redaction done = redact_table(table);
    if (done.leak) {
        // No copy is better than one that leaks.
        (void)std::fprintf(stderr,
                           "quorvel: no copy written: a %s that a reading of %s finds would stay in the copy "
                           "(the table is damaged in a way the redaction cannot prove it covers)\n",
                           done.leak_is_uuid ? "UUID" : "serial number or asset tag",
                           terminal_safe(o.redact_table).c_str());
        return k_exit_failure;
    }
    if (!put_out(o, table))
        return close_stdout(k_exit_failure);
    (void)std::fprintf(stderr, "quorvel: %zu serial, asset tag and UUID fields blanked\n", done.fields);
    if (done.unread_bytes != 0)
        (void)std::fprintf(stderr,
                           "quorvel: the table cannot be proven past byte %zu (damage, or the end-of-table "
                           "structure): the %zu bytes from there to its end are zeroed, whatever they held\n",
                           done.unread_at, done.unread_bytes);
    if (done.vendor_blanked != 0)
        (void)std::fprintf(stderr,
                           "quorvel: %zu vendor strings and structures before the damage blanked whole: they "
                           "may copy a serial number the damage made unreadable\n",
                           done.vendor_blanked);
    return close_stdout(k_exit_ok);
}

void say(const std::string& what)
{
    (void)std::fprintf(stderr, "quorvel: %s\n", terminal_safe(what).c_str());
}

// --accept: the differences become the accepted inventory.
int accept(const options& o)
{
    memory_report r;
    read_memory(r);
    std::string said;
    std::string why;
    std::string warning;
    // The warning is separate from the result: it is said whether the acceptance succeeded or not,
    // while why is used only on failure and said only on success.
    const bool ok = accept_state(o.state_dir, r, o.accept_index, std::time(nullptr), said, why, warning);
    if (!warning.empty())
        say(warning);
    if (!ok) {
        say(why);
        // A refusal with an unread table gets its own status, so a script can tell missing access
        // to the firmware table from a state that could not be changed.
        return close_stdout(r.cover == coverage::not_read ? k_exit_not_read : k_exit_failure);
    }
    if (!put_out(o, said))
        return close_stdout(k_exit_failure);
    return close_stdout(k_exit_ok);
}

// --changes: the log, oldest first.
int changes(const options& o)
{
    std::string text;
    std::string why;
    size_t unreadable = 0;
    if (!changes_text(o.state_dir, text, unreadable, why)) {
        say("no changes logged: " + why);
        return close_stdout(k_exit_failure);
    }
    // Lines that cannot be read cost a notice but not the status: the rest of the log is still
    // written and the command can return 0.
    if (unreadable != 0)
        say(std::to_string(unreadable) + " line" + (unreadable == 1 ? "" : "s") +
            " of the log cannot be read (cut short, or of another format): left out");
    return close_stdout(put_out(o, text) ? k_exit_ok : k_exit_failure);
}

// The slots that come before damage in the table, said on standard error.
void say_damaged(int64_t devices)
{
    (void)std::fprintf(stderr,
                       "quorvel: the firmware table is damaged or cut short after %lld slot%s: the list and its "
                       "counts are a lower bound\n",
                       static_cast<long long>(devices), devices == 1 ? "" : "s");
}

// -J: the library's line as it is, from the library's own code (reshaped
// only by --fitted and --redact).
int json_only(const options& o)
{
    // This form works from the library's own line and the figures that come with it, and never
    // fills a memory_report. The checks below therefore use r.error, r.damaged, r.devices and
    // r.listed in place of a coverage value.
    const report_line r = library_line();
    std::string line = r.json;
    std::string why;
    if ((o.listing.fitted_only || o.redact) && !reshape_line(o, line, why)) {
        (void)std::fprintf(stderr, "quorvel: %s\n", terminal_safe(why).c_str());
        return k_exit_failure;
    }
    // The newline is added after any reshaping, since dump writes none and would drop one that was
    // there before.
    line += "\n";
    if (!put_out(o, line))
        return close_stdout(k_exit_failure);
    // At most one notice is given, the gravest first. Damage before the first slot counts as not
    // read and returns 3; damage after some slots only makes the list a lower bound. With 40
    // devices of which 32 are listed, the size notice is given and the status stays 0.
    bool read = true;
    if (!r.error.empty()) {
        say_not_read(reason_here(r.error));
        read = false;
    } else if (r.damaged && r.devices == 0) {
        say_not_read(k_damaged_table);
        read = false;
    } else if (r.listed < r.devices) {
        (void)std::fprintf(stderr,
                           "quorvel: the report line lists %lld of the table's %lld slots, the rest passing its size "
                           "limit (quorvel -P lists every slot)\n",
                           static_cast<long long>(r.listed), static_cast<long long>(r.devices));
    } else if (r.damaged) {
        say_damaged(r.devices);
    }
    return close_stdout(read ? k_exit_ok : k_exit_not_read);
}

// The most events one run reads: a storm of a month at one a second,
// several times over.
constexpr size_t k_events_max = 20000000;

// The database --ras-db names, else rasdaemon's own; and the score that
// predicts, --predict-threshold's or the scorecard's.
std::string ras_db_of(const options& o)
{
    return o.ras_db.empty() ? std::string(k_ras_db) : o.ras_db;
}

// The state a look reads: --state's, else the timer's.
std::string state_dir_of(const options& o)
{
    return o.state_dir.empty() ? std::string(k_default_state_dir) : o.state_dir;
}

int64_t threshold_of(const options& o)
{
    return o.predict_threshold > 0 ? o.predict_threshold : scorecard_threshold();
}

// The text out, what the table lacks said, and the exit status: a failure
// where `failed`, else whether the table was read.
int finish(const options& o, const memory_report& r, const std::string& text, bool failed)
{
    if (!put_out(o, text))
        return close_stdout(k_exit_failure);
    if (r.cover == coverage::not_read)
        say_not_read(r.reason);
    else if (r.cover == coverage::damaged)
        say_damaged(static_cast<int64_t>(r.slots.size()));
    if (failed)
        return close_stdout(k_exit_failure);
    return close_stdout(r.cover == coverage::not_read ? k_exit_not_read : k_exit_ok);
}

// rasdaemon's database, where it exists or is named: its events, in the
// tracks of the slots. False, with a message said, where a database that
// was asked for cannot be read; `t` is then left empty.
bool read_events(const options& o, const memory_report& r, bool asked, event_tracks& t, ras_db_read& db)
{
    const std::string path = ras_db_of(o);
    t = event_tracks{};
    t.threshold = threshold_of(o);
    if (!read_ras_db(path, 0, k_events_max, db)) {
        if (db.status != ras_db_status::absent || asked)
            say("cannot read the error events of " + terminal_safe(path) + ": " + terminal_safe(db.why));
        return db.status == ras_db_status::absent && !asked;
    }
    if (db.bad_rows > 0)
        say("skipped " + std::to_string(db.bad_rows) + " rows of " + terminal_safe(path) +
            " whose fields are not rasdaemon's (a damaged or foreign row)");
    if (db.more)
        say("read the first " + std::to_string(db.events.size()) + " events of " + terminal_safe(path) +
            "; the rest were left");
    t = replay_events(r, std::move(db.events), t.threshold);
    return true;
}

// --tracing: quorvel's trace instance made where rasdaemon's database is
// absent, and removed where it exists, which would count each event twice.
int tracing(const options& o)
{
    const std::string db = ras_db_of(o);
    struct stat st {};
    std::string why;
    std::string done;
    const bool by_rasdaemon = lstat(db.c_str(), &st) == 0;
    if (!(by_rasdaemon ? stop_tracing(k_tracefs, done, why) : start_tracing(k_tracefs, done, why))) {
        say(terminal_safe(why));
        return close_stdout(k_exit_failure);
    }
    if (!done.empty())
        say(done + (by_rasdaemon ? ": rasdaemon's database " + terminal_safe(db) + " holds the events" : ""));
    return close_stdout(k_exit_ok);
}

// --errors: the kernel's counters, then where rasdaemon's database gives
// them, the located events per slot; with --replay, the events alone.
int errors(const options& o, const memory_report& r)
{
    const std::string path = ras_db_of(o);
    event_tracks t;
    ras_db_read db;
    if (!read_events(o, r, o.replay || !o.ras_db.empty(), t, db))
        return close_stdout(k_exit_failure);
    std::string text;
    if (o.replay) {
        text = replay_lines(t, r);
    } else {
        if (!r.edac.present)
            (void)std::fprintf(stderr,
                               "quorvel: the kernel counts no memory errors here: no EDAC memory "
                               "controller in %s\n",
                               k_edac_root);
        text = errors_text(r, o.listing);
        if (db.status == ras_db_status::ok) {
            score_at(t, std::time(nullptr));
            text += "\nLocated error events: rasdaemon's database " + terminal_safe(path) + ", " +
                    std::to_string(t.events) + " events, " + std::to_string(t.unlocated) + " without a location, " +
                    std::to_string(t.unjoined) + " joined to no slot; scorecard " + scorecard_version() +
                    ", predicted at " + std::to_string(t.threshold) + " points\n";
            if (!t.tracks.empty())
                text += located_text(t, r, o.listing);
        } else if (events_view kept; db.status == ras_db_status::absent && o.ras_db.empty() &&
                                     view_events(state_dir_of(o), r, std::time(nullptr), kept) &&
                                     kept.fed_by == events_source::tracefs) {
            // Draining the trace instance drops what it reads: only the
            // timer does, and a look shows what it kept.
            kept.tracks.threshold = threshold_of(o);
            score_at(kept.tracks, std::time(nullptr));
            text += "\nLocated error events: the kernel's, kept by the timer in " + terminal_safe(state_dir_of(o)) +
                    " from " + trace_instance_dir() + ", " + std::to_string(kept.read_total) + " events, " +
                    std::to_string(kept.unlocated_total) + " without a location, " +
                    std::to_string(kept.unjoined_total) + " joined to no slot, " +
                    (kept.lost_said ? std::to_string(kept.lost_total) : std::string("an unknown number")) +
                    " lost to a full trace buffer; scorecard " + scorecard_version() + ", predicted at " +
                    std::to_string(kept.tracks.threshold) + " points\n";
            if (!kept.tracks.tracks.empty())
                text += located_text(kept.tracks, r, o.listing);
        }
    }
    return finish(o, r, text, false);
}

}  // namespace

int main(int argc, char** argv)
{
    options o;
    std::string error;
    if (!parse_options(argc, argv, o, error)) {
        (void)std::fprintf(stderr, "quorvel: %s (see quorvel --help)\n", error.c_str());
        return k_exit_usage;
    }
    if (o.help) {
        usage(stdout);
        note_out_error();
        return close_stdout(k_exit_ok);
    }
    if (o.version) {
        (void)std::printf("quorvel %s\n", QUORVEL_RELEASE);
        return close_stdout(k_exit_ok);
    }
    if (o.out == form::json)
        return json_only(o);
    if (o.out == form::redact_table)
        return redact_saved_table(o);
    if (o.out == form::accept)
        return accept(o);
    if (o.out == form::changes)
        return changes(o);
    if (o.out == form::tracing)
        return tracing(o);

    memory_report r;
    read_memory(r);
    // The kernel's error counters, joined to the slots.
    r.edac = read_edac();
    join_errors(r);
    if (r.edac.present && o.listing.default_set)
        o.listing.columns.push_back(column_index("ERRORS"));
    if (o.out == form::errors)
        return errors(o, r);
    // The state is kept before the output is written, so that a metrics
    // file never speaks of differences the state does not hold, and before
    // --redact, which the state compares the real serials without.
    state_view state;
    events_view events;
    bool state_failed = false;
    const bool keeps = o.out == form::prometheus || o.out == form::inventory;
    if (!o.state_dir.empty() && keeps) {
        std::string warning;
        state_failed = !keep_state(o.state_dir, r, std::time(nullptr), state, error, warning);
        if (!warning.empty())
            say(warning);
        if (state_failed)
            say("cannot keep the state: " + error);
        // The journal's line per event (the timer's stderr goes there).
        for (const std::string& t : state.told)
            if (!t.empty())
                say(t);
        // The error events past the kept cursor, under the same lock; not
        // where the slots were not read, which would join them to none.
        if (!state_failed && r.cover != coverage::not_read) {
            std::string ewarning;
            const std::string db = ras_db_of(o);
            if (!keep_events(o.state_dir, r, db, k_tracefs, threshold_of(o), std::time(nullptr), events, error,
                             ewarning)) {
                say("cannot keep the error events: " + terminal_safe(error));
                state_failed = true;
            }
            if (!ewarning.empty())
                say(terminal_safe(ewarning));
            if (events.kept && !events.read_ok)
                say("cannot read the error events of " +
                    terminal_safe(events.source == events_source::tracefs ? trace_instance_dir() : db) + ": " +
                    terminal_safe(events.why));
        }
    } else if (o.out == form::inventory || o.out == form::aligned || o.out == form::summary_only) {
        // A look at the machine tells what stands against the accepted
        // inventory, the timer's where it is readable, and changes nothing.
        const std::string dir = state_dir_of(o);
        if (!view_state(dir, r, std::time(nullptr), state) && !o.state_dir.empty())
            say("no accepted inventory can be read in " + terminal_safe(dir));
    }
    if (state.kept) {
        for (difference& d : state.changes)
            if (o.redact && !redacted(d.was.serial, d.was.serial, error)) {
                say(error);
                return close_stdout(k_exit_failure);
            }
    }
    if (o.redact && !redact_report(r, error)) {
        (void)std::fprintf(stderr, "quorvel: %s\n", terminal_safe(error).c_str());
        return k_exit_failure;
    }
    std::string text;
    if (o.out == form::prometheus) {
        text = metrics_text(r, o.serials, &state, &events);
    } else if (o.out == form::inventory) {
        if (!events.kept && !o.ras_db.empty()) {
            // A database named without a state: all of it.
            ras_db_read db;
            if (!read_events(o, r, true, events.tracks, db))
                return close_stdout(k_exit_failure);
            score_at(events.tracks, std::time(nullptr));
            events.kept = true;
            events.source = events_source::rasdaemon;
        } else if (!events.kept) {
            // Else what the timer kept, read and left as it is.
            (void)view_events(state_dir_of(o), r, std::time(nullptr), events);
        }
        if (!inventory_text(r, o.listing.fitted_only, text, error, &state, &events)) {
            (void)std::fprintf(stderr, "quorvel: %s\n", error.c_str());
            return k_exit_failure;
        }
    } else {
        text = listing_text(r, o.listing, standing_text(state, r));
    }
    return finish(o, r, text, state_failed);
}
