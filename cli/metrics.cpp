// SPDX-License-Identifier: MIT
#include "metrics.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "kind.hpp"
#include "text.hpp"

namespace qcli {

namespace {

using labels = std::vector<std::pair<const char*, std::string>>;

// Renders a memory report as Prometheus text by appending to one string, which metrics_text starts
// and hands to each group's writer. Simple families sit in tables whose getters fill a sample and
// say by their result whether it is written; counters, state and events have functions of their
// own. Each path ends in put_header and put_sample, and a family's header has to come before its
// samples. For that reason the loops run over families outside and over slots or controllers
// inside, and most write the header only when the first sample turns up.
struct sample {
    labels ls;
    std::string value;
};

// The slot's identity: firmware often repeats slot names, so the index
// keeps each slot its own series; the bank tells a technician where it is.
labels slot_id(const slot& s, size_t index)
{
    // These three labels come first in a series, and callers append their own after them. An
    // appended label needs a different name, since a label name may stand only once in a series.
    return {{"index", std::to_string(index)}, {"slot", s.name}, {"bank", s.bank}};
}

// One family of the machine: its value, or false to leave it out.
struct machine_family {
    const char* name;
    const char* help;
    // A getter may fill `out` before it decides: the caller drops the sample on false, so a value
    // worked out from an unknown input is never written.
    bool (*get)(const memory_report& r, sample& out);
};

// One family with a series per slot: the sample of one slot, or false to
// leave that slot out.
struct slot_family {
    const char* name;
    const char* help;
    // `index` is the slot's position in the report's list and becomes the index label. `serials`
    // is passed to every getter so that the table keeps one signature, though only the info family
    // looks at it.
    bool (*get)(const slot& s, size_t index, bool serials, sample& out);
};

bool read(const memory_report& r)
{
    // A damaged table counts as read: its slots are listed, and the truncated family marks the
    // counts as a lower bound.
    return r.cover != coverage::not_read;
}

// Where the table was not read nothing of the slots is known, so every
// family that counts or describes them is left out: an absent series, never
// a 0, which a fleet's sums would take as a fact.
const machine_family k_machine[] = {
    {"quorvel_memory_table_read_success", "1 when the firmware's SMBIOS table was read, else 0.",
     [](const memory_report& r, sample& out) {
         // Written on every run, so a failed read shows as a 0 and not as a series that vanished.
         out.value = read(r) ? "1" : "0";
         return true;
     }},
    {"quorvel_memory_table_read_error_info", "Why the firmware's SMBIOS table was not read.",
     [](const memory_report& r, sample& out) {
         // The opposite condition of the success family: this series exists exactly when that one
         // is 0. The value is a constant 1, and the reason is carried by the label.
         out = {{{"reason", r.reason}}, "1"};
         return !read(r);
     }},
    {"quorvel_memory_total_bytes", "Usable memory as the kernel counts it, in bytes.",
     [](const memory_report& r, sample& out) {
         // A negative total means the kernel's count is not known. The conversion runs even then,
         // but the false below drops its result; a total of 0 would be written.
         out.value = std::to_string(mib_to_bytes(r.total_mb));
         return r.total_mb >= 0;
     }},
    {"quorvel_memory_report_truncated",
     "1 when the firmware table ends in damage after the listed slots: the slot series and counts are then a "
     "lower bound.",
     [](const memory_report& r, sample& out) {
         // The 0 is a statement that the table was read without such damage, so an unread table
         // must give no series here at all.
         out.value = r.cover == coverage::damaged ? "1" : "0";
         return read(r);
     }},
    {"quorvel_memory_slots",
     "Memory slots the firmware describes (a lower bound where quorvel_memory_report_truncated is 1).",
     [](const memory_report& r, sample& out) {
         // Counts every listed slot, whether fitted, empty or of unknown size.
         out.value = std::to_string(r.slots.size());
         return read(r);
     }},
    {"quorvel_memory_modules",
     "Memory modules fitted, of known size (a lower bound where quorvel_memory_report_truncated is 1).",
     [](const memory_report& r, sample& out) {
         out.value = std::to_string(r.modules);
         return read(r);
     }},
    {"quorvel_memory_slots_size_unknown",
     "Memory slots whose size the firmware gives as unknown: counted neither as fitted nor as empty, and "
     "without a size series.",
     [](const memory_report& r, sample& out) {
         // Together with the modules family this lets a reader see why fitted and empty slots may
         // not add up to the slot count.
         out.value = std::to_string(r.size_unknown);
         return read(r);
     }},
};

const slot_family k_slots[] = {
    {"quorvel_memory_module_size_bytes",
     "Size of the module in the slot, 0 when empty, in bytes; absent where the firmware gives the size as "
     "unknown.",
     [](const slot& s, size_t i, bool, sample& out) {
         // An empty slot gives 0 without a look at its size_mb. A slot of unknown size passes
         // through here too, but the result below leaves it out, so that 0 keeps the one meaning
         // of empty.
         out = {slot_id(s, i), std::to_string(s.fitted ? mib_to_bytes(s.size_mb) : 0)};
         return !s.size_unknown;
     }},
    {"quorvel_memory_module_info", "The fitted module, as the firmware names it.",
     [](const slot& s, size_t i, bool serials, sample& out) {
         // The assignment sets the identity labels afresh, so the labels of the module have to be
         // appended after it and not before.
         out = {slot_id(s, i), "1"};
         // Facts that are not known become empty label values, such as a rank of 0. Prometheus
         // treats an empty label like an absent one, so the list can stay the same for every
         // module without inventing a value.
         out.ls.insert(out.ls.end(), {{"type", s.type},
                                      {"form_factor", s.form_factor},
                                      {"manufacturer", s.manufacturer},
                                      {"part_number", s.part_number},
                                      {"ecc", ecc_text(s.total_width_bits, s.data_width_bits)},
                                      {"type_detail", s.type_detail},
                                      {"rank", s.rank != 0 ? std::to_string(s.rank) : ""},
                                      {"technology", s.technology}});
         // The asset tag goes under the same switch as the serial number, since it too can
         // identify the single part.
         if (serials) {
             out.ls.emplace_back("serial", s.serial);
             out.ls.emplace_back("asset_tag", s.asset_tag);
         }
         // The labels are built for an empty slot as well and then dropped here, so an empty slot
         // has a size series of 0 but no info series.
         return s.fitted;
     }},
    {"quorvel_memory_module_speed_transfers_per_second", "The module's rated speed, in transfers per second.",
     [](const slot& s, size_t i, bool, sample& out) {
         // Megatransfers become transfers: 3200 gives 3200000000. That is more than a signed
         // 32-bit integer holds, so the product depends on the field having a wide enough type.
         out = {slot_id(s, i), std::to_string(s.speed_mts * 1000000)};
         // A speed of 0 stands for not given and is left out, as a real 0 would drag down averages
         // over a fleet.
         return s.fitted && s.speed_mts != 0;
     }},
    {"quorvel_memory_module_configured_speed_transfers_per_second",
     "The speed the module runs at, in transfers per second.",
     [](const slot& s, size_t i, bool, sample& out) {
         out = {slot_id(s, i), std::to_string(s.configured_speed_mts * 1000000)};
         // Tested apart from the rated speed: a module may have either series without the other.
         return s.fitted && s.configured_speed_mts != 0;
     }},
    {"quorvel_memory_module_voltage_volts", "The module's configured voltage, in volts.",
     [](const slot& s, size_t i, bool, sample& out) {
         out = {slot_id(s, i), volts_text(s.voltage_mv)};
         // 0 millivolts means the voltage is not given, so the slot has no series then.
         return s.fitted && s.voltage_mv != 0;
     }},
};

void put_header(std::string& out, const char* name, const char* help, const char* type = "gauge")
{
    // The help text goes out as it is, without escaping, so the strings in the tables must hold no
    // line feed or backslash. The type defaults to gauge; a counter has to be named by the caller.
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void put_sample(std::string& out, const char* name, const sample& s)
{
    // With labels a line reads like name{index="0",bank="A"} 1, and without them the braces are
    // left out. Only label values are escaped: the family name, the label names and the value must
    // already be in the form that Prometheus accepts.
    out += name;
    if (!s.ls.empty()) {
        out += '{';
        for (size_t i = 0; i < s.ls.size(); ++i)
            out += std::string(i != 0 ? "," : "") + s.ls[i].first + "=\"" + label_value(s.ls[i].second) + "\"";
        out += '}';
    }
    out += " " + s.value + "\n";
}

// A controller's errors that no evidence joins to a slot: those its driver
// names no DIMM for, and those of its entries joined to none.
int64_t unattributed(const memory_report& m, size_t c, int64_t edac_controller::*noinfo, int64_t edac_entry::*count)
{
    // A negative count means not known and adds nothing, here as in the loop. With noinfo at -1
    // and two unjoined entries of 2 and 3 errors the result is 0 + 2 + 3 = 5. The result is thus
    // never below 0. The two member pointers pick corrected or uncorrected errors and have to name
    // the same kind.
    int64_t n = std::max<int64_t>(m.edac.controllers[c].*noinfo, 0);
    // entry_slot runs parallel to the entries: element k is the slot of entry k, and a negative
    // one means that no slot was found. Joined entries are skipped because the slot's own series
    // counts them.
    for (size_t k = 0; k < m.edac.entries.size(); ++k)
        if (m.edac.entries[k].controller == c && m.entry_slot[k] < 0 && m.edac.entries[k].*count > 0)
            n += m.edac.entries[k].*count;
    return n;
}

// The seconds since reset of the controller whose entries a slot's errors
// come from (the least, where several); -1 where none is known.
int64_t slot_seconds_since_reset(const memory_report& r, size_t slot)
{
    // -1 doubles as nothing found yet, so the first known time is taken whatever its size. Times
    // of 500, -1 and 120 give 120, the most recent of the known resets.
    int64_t least = -1;
    for (size_t k = 0; k < r.edac.entries.size() && k < r.entry_slot.size(); ++k) {
        // The entries that belong to no slot are negative and so never equal a slot's index.
        if (r.entry_slot[k] != static_cast<int>(slot))
            continue;
        const int64_t since = r.edac.controllers[r.edac.entries[k].controller].seconds_since_reset;
        if (since >= 0 && (least < 0 || since < least))
            least = since;
    }
    return least;
}

// The errors seen since the state began, across resets: per slot, and per
// controller for those no evidence joins to a slot.
void put_seen_errors(std::string& out, const memory_report& r, const error_memory& e)
{
    struct family {
        const char* name;
        const char* help;
        // A pointer to the member to print, so that one loop serves corrected and uncorrected
        // errors and the two families cannot drift apart in their labels.
        int64_t error_counts::*count;
    };
    const family per_slot[] = {
        {"quorvel_memory_module_corrected_errors_seen_total",
         "Corrected memory errors counted for the module in the slot since the accepted inventory began, across "
         "every reset of the kernel's counters (a boot, a controller's reset_counters): a count that never falls.",
         &error_counts::ce},
        {"quorvel_memory_module_uncorrected_errors_seen_total",
         "Uncorrected memory errors counted for the module in the slot since the accepted inventory began, across "
         "every reset of the kernel's counters.",
         &error_counts::ue},
    };
    for (const family& f : per_slot) {
        bool any = false;
        // The counts are kept under the slot's index, which is looked up in the present report to
        // get the name, bank and match.
        for (const auto& [index, c] : e.slots) {
            const slot* x = slot_at(r, index);
            // A kept index that the report does not list now has no name to show. The test comes
            // before the header, so a family whose slots are all gone leaves no bare header
            // behind.
            if (x == nullptr)
                continue;
            if (!any)
                put_header(out, f.name, f.help, "counter");
            any = true;
            sample s{slot_id(*x, static_cast<size_t>(index)), std::to_string(c.*f.count)};
            // The match is that of the present report and not one stored with the count, so this
            // label can change between runs while the count goes on.
            s.ls.emplace_back("match", match_name(x->errors.match));
            put_sample(out, f.name, s);
        }
    }
    const family per_controller[] = {
        {"quorvel_memory_edac_unattributed_corrected_errors_seen_total",
         "Corrected memory errors of the controller that no evidence joins to a slot, counted since the accepted "
         "inventory began, across every reset of the kernel's counters.",
         &error_counts::ce},
        {"quorvel_memory_edac_unattributed_uncorrected_errors_seen_total",
         "Uncorrected memory errors of the controller that no evidence joins to a slot, counted since the accepted "
         "inventory began, across every reset of the kernel's counters.",
         &error_counts::ue},
    };
    for (const family& f : per_controller) {
        bool any = false;
        // Runs over the controllers present now and not over the kept counts, as the driver label
        // comes from the report. Kept counts of a controller that is absent now are not shown.
        for (const edac_controller& mc : r.edac.controllers) {
            // The counts are kept by the controller's name, not by its position in the list.
            const auto it = e.unattributed.find(mc.name);
            if (it == e.unattributed.end())
                continue;
            if (!any)
                put_header(out, f.name, f.help, "counter");
            any = true;
            put_sample(out, f.name,
                       {{{"controller", mc.name}, {"driver", mc.mc_name}}, std::to_string(it->second.*f.count)});
        }
    }
}

// The kernel's memory error counters: per slot where the evidence joins
// them to one (with the evidence as `match`), per controller where it does
// not, and how long each controller has counted.
void put_errors(std::string& out, const memory_report& r)
{
    const edac_state& e = r.edac;
    struct per_slot {
        const char* name;
        const char* help;
        int64_t slot_errors::*count;
        // Says whether the count beside it could be read; the two pointers of a row must belong to
        // the same kind of error.
        bool slot_errors::*known;
    };
    const per_slot families[] = {
        {"quorvel_memory_module_corrected_errors_total",
         "Corrected memory errors the kernel (EDAC) counts for the module in the slot, since the counters' reset; "
         "match is the evidence that joins the count to the slot: order, label or location.",
         &slot_errors::ce, &slot_errors::ce_known},
        {"quorvel_memory_module_uncorrected_errors_total",
         "Uncorrected memory errors the kernel (EDAC) counts for the module in the slot, since the counters' reset.",
         &slot_errors::ue, &slot_errors::ue_known},
    };
    for (const per_slot& f : families) {
        bool any = false;
        for (size_t i = 0; i < r.slots.size(); ++i) {
            const slot_errors& se = r.slots[i].errors;
            // A slot without a joined entry, or with an unreadable count, gets no series. A joined
            // slot with a known count of 0 does get one, so a 0 here means counted and none found.
            if (se.entries == 0 || !(se.*f.known))
                continue;
            if (!any)
                put_header(out, f.name, f.help, "counter");
            any = true;
            sample s{slot_id(r.slots[i], i), std::to_string(se.*f.count)};
            s.ls.emplace_back("match", match_name(se.match));
            put_sample(out, f.name, s);
        }
    }
    // Each slot's own controller's reset, so that a reset of another
    // controller says nothing of the slot.
    bool any_reset = false;
    // Named once because the header and the samples must carry exactly the same name.
    constexpr char k_slot_reset[] = "quorvel_memory_module_edac_seconds_since_reset";
    for (size_t i = 0; i < r.slots.size(); ++i) {
        const int64_t since = slot_seconds_since_reset(r, i);
        // Negative when no entry is joined to the slot, and also when none of the joined entries'
        // controllers gives a time.
        if (since < 0)
            continue;
        if (!any_reset)
            put_header(out, k_slot_reset,
                       "Seconds since the error counters of the controller that counts the slot's module were reset.",
                       "gauge");
        any_reset = true;
        sample s{slot_id(r.slots[i], i), std::to_string(since)};
        s.ls.emplace_back("match", match_name(r.slots[i].errors.match));
        put_sample(out, k_slot_reset, s);
    }
    struct per_controller {  // one family with a series per controller
        const char* name;
        const char* help;
        const char* type;
        // Gives the value for controller number c, or a negative number to leave that controller
        // out.
        int64_t (*value)(const memory_report& r, size_t c);
    };
    const per_controller controllers[] = {
        {"quorvel_memory_edac_unattributed_corrected_errors_total",
         "Corrected memory errors of the controller that no evidence joins to a slot: those the driver names no "
         "DIMM for, and those of its entries that match no slot.",
         "counter",
         [](const memory_report& m, size_t c) {
             return unattributed(m, c, &edac_controller::ce_noinfo, &edac_entry::ce);
         }},
        {"quorvel_memory_edac_unattributed_uncorrected_errors_total",
         "Uncorrected memory errors of the controller that no evidence joins to a slot.", "counter",
         [](const memory_report& m, size_t c) {
             return unattributed(m, c, &edac_controller::ue_noinfo, &edac_entry::ue);
         }},
        {"quorvel_memory_edac_seconds_since_reset", "Seconds since the controller's error counters were reset.",
         "gauge", [](const memory_report& m, size_t c) { return m.edac.controllers[c].seconds_since_reset; }},
    };
    for (const per_controller& f : controllers) {
        bool any = false;
        for (size_t c = 0; c < e.controllers.size(); ++c) {
            const int64_t v = f.value(r, c);
            // In practice this test only drops unknown reset times: the sums of unattributed
            // errors are never negative, so each controller has those two series, with 0 where
            // there is nothing to count.
            if (v < 0)
                continue;
            if (!any)
                put_header(out, f.name, f.help, f.type);
            any = true;
            put_sample(
                out, f.name,
                {{{"controller", e.controllers[c].name}, {"driver", e.controllers[c].mc_name}}, std::to_string(v)});
        }
    }
}

// The families of the accepted inventory, as k_machine's of the report.
struct state_family {
    const char* name;
    const char* help;
    // The sample is written only on true. The getters look at different flags, `kept` for what was
    // accepted and `differences` for what was compared, so some families can appear without the
    // others.
    bool (*get)(const state_view& st, sample& out);
};

const state_family k_state[] = {
    {"quorvel_memory_accepted_state_kept",
     "1 when the accepted inventory was read and, where it changed, saved on this run; 0 when it could not be "
     "(the differences shown are then those of the last saved state).",
     [](const state_view& st, sample& out) {
         // Written whenever the state was asked for, so that a state that could not be read or
         // saved shows as 0 and can raise an alert.
         out.value = st.saved ? "1" : "0";
         return true;
     }},
    {"quorvel_memory_accepted_timestamp_seconds",
     "When the machine's inventory was last accepted (its first run, quorvel --accept, or growth), in Unix time.",
     [](const state_view& st, sample& out) {
         out.value = std::to_string(st.accepted_at);
         return st.kept;
     }},
    {"quorvel_memory_accepted_by_operator",
     "1 once an operator accepted the whole machine (quorvel --accept) since the state began; 0 while only its "
     "first run did (what the rules remember of an empty slot from before then stands until an operator does).",
     [](const state_view& st, sample& out) {
         out.value = st.by_operator ? "1" : "0";
         return st.kept;
     }},
    {"quorvel_memory_accepted_modules", "Memory modules in the accepted inventory.",
     [](const state_view& st, sample& out) {
         out.value = std::to_string(st.accepted);
         return st.kept;
     }},
    {"quorvel_memory_accepted_unused_bytes",
     "Memory the accepted modules held beyond what the kernel counted then, in bytes (negative where the kernel "
     "counts more).",
     [](const state_view& st, sample& out) {
         // From MiB to bytes: 512 gives 536870912, and -2 gives -2097152. The value -1 is the mark
         // for not known and is left out below, while other negative values are written.
         out.value = std::to_string(st.unused_mb * 1048576);
         return st.kept && st.unused_mb != -1;
     }},
    {"quorvel_memory_accepted_modules_unseen",
     "Accepted modules neither seen nor reported missing: the table ended in damage before their slot, or gives "
     "its size as unknown.",
     [](const state_view& st, sample& out) {
         out.value = std::to_string(st.unseen);
         // Depends on the comparison having been made, not merely on there being an accepted
         // inventory.
         return st.differences;
     }},
};

// The accepted inventory and what differs from it now (--state).
void put_state(std::string& out, const state_view& st, bool serials)
{
    for (const state_family& f : k_state) {
        sample smp;
        if (f.get(st, smp)) {
            put_header(out, f.name, f.help);
            put_sample(out, f.name, smp);
        }
    }
    // Without a comparison there is nothing to say about changes. Leaving here keeps that apart
    // from the 0 differences of a machine that was compared.
    if (!st.differences)
        return;
    constexpr char k_change[] = "quorvel_memory_module_change";
    constexpr char k_since[] = "quorvel_memory_module_change_since_timestamp_seconds";
    // No differences means no change family at all, header included, so an alert can rest on the
    // mere presence of a series.
    if (st.changes.empty())
        return;
    // Both change families build their labels here, so a difference has the same labels in each
    // and a query can match the two one to one. An accepted speed of 0 or less becomes an empty
    // label.
    auto sample_of = [serials](const difference& d, std::string value) {
        sample smp{
            {{"index", std::to_string(d.at)},
             {"slot", d.slot},
             {"bank", d.bank},
             {"change", change_name(d.kind)},
             {"accepted_index", std::to_string(d.was.index)},
             {"accepted_slot", d.was.slot},
             {"accepted_bank", d.was.bank},
             {"accepted_manufacturer", d.was.manufacturer},
             {"accepted_part_number", d.was.part_number},
             {"accepted_speed_mts", d.was.configured_speed_mts > 0 ? std::to_string(d.was.configured_speed_mts) : ""}},
            std::move(value)};
        if (serials)
            smp.ls.emplace_back("accepted_serial", d.was.serial);
        return smp;
    };
    put_header(out, k_change,
               "A difference from the accepted inventory that stands until it is mended or accepted: change is "
               "missing, replaced, moved or slowed; index, slot and bank are the place it concerns now, the "
               "accepted_ labels what was accepted. The value is the accepted module's size in bytes.");
    // The value is the size of the module that was accepted, so a sum over the missing ones gives
    // the memory that was lost.
    for (const difference& d : st.changes)
        put_sample(out, k_change, sample_of(d, std::to_string(mib_to_bytes(d.was.size_mb))));
    // A time of 0 or less means that it is not known when the difference was first seen. If that
    // holds for all of them the function ends before the header, which would otherwise stand
    // without samples.
    if (std::none_of(st.changes.begin(), st.changes.end(), [](const difference& d) { return d.since > 0; }))
        return;
    put_header(out, k_since,
               "When each standing difference was first seen, in Unix time; its labels are the "
               "difference's own.");
    // A difference without a known time still has its change series above and is only skipped
    // here.
    for (const difference& d : st.changes)
        if (d.since > 0)
            put_sample(out, k_since, sample_of(d, std::to_string(d.since)));
}

}  // namespace

std::string label_value(const std::string& v)
{
    std::string out;
    // One pass over the input, so the backslashes added for a quote or line feed are not escaped a
    // second time: a"b becomes a\"b, and a lone backslash becomes two. Other bytes are copied
    // unchanged, which keeps UTF-8 sequences whole.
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

// The error events: their source, what was read, and per slot with events
// its fault mode, score and prediction (which stands until the module is
// replaced), and its last widening.
void put_events(std::string& out, const memory_report& r, const events_view& v, bool serials)
{
    // From here to the scorecard the families speak of the reading itself, so they are written
    // even when no slot has had an event.
    put_header(out, "quorvel_memory_events_source_info",
               "Where the memory error events come from: rasdaemon (its database, each error with its place in "
               "the module), tracefs (quorvel's own trace instance, the same events, where rasdaemon is absent) or "
               "edac (the kernel's counts alone, which give no place).");
    put_sample(out, "quorvel_memory_events_source_info", {{{"source", events_source_name(v.source)}}, "1"});
    put_header(out, "quorvel_memory_events_read_ok",
               "1 where the error events were read and proven whole this run (or there is no source of them), 0 "
               "where the database or the trace instance could not be read, or the database was being written "
               "throughout: the cursor waits.");
    // The empty braces are an empty label list, for which put_sample writes no label braces.
    put_sample(out, "quorvel_memory_events_read_ok", {{}, v.read_ok ? "1" : "0"});
    put_header(out, "quorvel_memory_events_backlog",
               "1 where events wait for the next run: rows of the database, or events in the trace buffer.");
    put_sample(out, "quorvel_memory_events_backlog", {{}, v.backlog ? "1" : "0"});
    // Unlike the tables above this one holds the values themselves, since it is built on each call
    // with the view at hand.
    const struct {
        const char* name;
        const char* help;
        int64_t value;
    } totals[] = {
        {"quorvel_memory_events_total", "Memory error events read since the kept events began.", v.read_total},
        {"quorvel_memory_events_unlocated_total",
         "Memory error events without a row or a column (AMD's drivers, or firmware that does not decode the "
         "address).",
         v.unlocated_total},
        {"quorvel_memory_events_unjoined_total", "Memory error events whose DIMM no evidence joins to a slot.",
         v.unjoined_total},
        {"quorvel_memory_events_bad_rows_total",
         "Rows of rasdaemon's database, or lines of the trace instance, whose fields could not be read: skipped, "
         "never guessed.",
         v.bad_rows_total},
    };
    // Written even at 0, so that a counter exists before its first event and the step from 0 to 1
    // can be seen as an increase.
    for (const auto& t : totals) {
        put_header(out, t.name, t.help, "counter");
        put_sample(out, t.name, {{}, std::to_string(t.value)});
    }
    // Only the kernel's trace buffer counts what it lost.
    if (v.lost_said || v.source == events_source::tracefs) {
        put_header(out, "quorvel_memory_events_lost_total",
                   "Memory error events the kernel lost because quorvel's trace buffer was full between two runs "
                   "(the buffer's overrun and dropped counts), since the kept events began.",
                   "counter");
        put_sample(out, "quorvel_memory_events_lost_total", {{}, std::to_string(v.lost_total)});
    }
    put_header(out, "quorvel_memory_scorecard_info", "The failure scorecard in use: its version and threshold.");
    put_sample(out, "quorvel_memory_scorecard_info",
               {{{"version", scorecard_version()}, {"threshold", std::to_string(v.tracks.threshold)}}, "1"});
    // The tracks whose slot is in the present report, each with that slot. The pointers are
    // borrowed from the view and the report, which must both outlive the loops below. Building the
    // list once gives every family the same slots in the same order.
    std::vector<std::pair<const event_track*, const slot*>> joined;
    for (const event_track* k : tracks_in_order(v.tracks))
        if (const slot* x = slot_at(r, k->slot); x != nullptr)
            joined.emplace_back(k, x);
    // After this return there is at least one pair, so the headers below can be written at once,
    // without waiting for a first sample.
    if (joined.empty())
        return;
    auto id = [](const event_track& k, const slot& x) { return slot_id(x, static_cast<size_t>(k.slot)); };
    put_header(out, "quorvel_memory_module_error_events_total",
               "Memory error events of the module in the slot, read since its track began; match is how they were "
               "joined: label or location.",
               "counter");
    for (const auto& [k, x] : joined) {
        sample s{id(*k, *x), std::to_string(k->events)};
        s.ls.emplace_back("match", event_match_name(k->match));
        put_sample(out, "quorvel_memory_module_error_events_total", s);
    }
    put_header(out, "quorvel_memory_module_located_error_events_total",
               "Memory error events of the module in the slot that say where in it the error was (a row or a "
               "column), read since its track began.",
               "counter");
    // Located events are what remains after the unlocated ones: 10 events with 3 unlocated give 7.
    for (const auto& [k, x] : joined)
        put_sample(out, "quorvel_memory_module_located_error_events_total",
                   {id(*k, *x), std::to_string(k->events - k->unlocated)});
    put_header(out, "quorvel_memory_module_fault_mode",
               "The fault mode of the module's errors of the last 30 days (quorvel(1)): none, unlocated, cell, "
               "row, column, bank, multi-bank or multi-rank.");
    for (const auto& [k, x] : joined) {
        // The mode is text, so it goes into a label beside a constant 1. When the mode changes, a
        // series with the new label takes the place of the old one.
        sample s{id(*k, *x), "1"};
        s.ls.emplace_back("mode", fault_mode_name(k->score.mode));
        put_sample(out, "quorvel_memory_module_fault_mode", s);
    }
    put_header(out, "quorvel_memory_module_failure_score",
               "The module's failure score now, in the scorecard's points.");
    for (const auto& [k, x] : joined)
        put_sample(out, "quorvel_memory_module_failure_score", {id(*k, *x), std::to_string(k->score.points)});
    // The peak and the prediction stand until the module is replaced, with
    // the part to order.
    const struct {
        const char* name;
        const char* help;
        // Tells the two rows apart in the loop below: true prints the peak score with its mode,
        // false prints the prediction as 1 or 0.
        bool peak;
    } standing[] = {
        {"quorvel_memory_module_failure_score_peak",
         "The highest failure score the module has had since its track began (it stays until the module is "
         "replaced), with the fault mode then and the part to order; the alert compares it with its own "
         "threshold.",
         true},
        {"quorvel_memory_module_failure_predicted",
         "1 where the module was predicted to fail at the command's threshold (it stays until the module is "
         "replaced), with the part to order.",
         false},
    };
    for (const auto& f : standing) {
        put_header(out, f.name, f.help);
        for (const auto& [k, x] : joined) {
            // A negative `predicted` means that no prediction was made, so 0 and above give 1.
            sample s{id(*k, *x), f.peak ? std::to_string(k->peak) : k->predicted >= 0 ? "1" : "0"};
            if (f.peak)
                s.ls.emplace_back("mode", fault_mode_name(k->peak_mode));
            // The part is taken from the slot as the report shows it now; the track supplies only
            // the score and the modes.
            s.ls.emplace_back("manufacturer", x->manufacturer);
            s.ls.emplace_back("part_number", x->part_number);
            if (serials)
                s.ls.emplace_back("serial", x->serial);
            put_sample(out, f.name, s);
        }
    }
    bool any = false;
    for (const auto& [k, x] : joined) {
        // Negative means the fault never widened. Not every track has widened, so this family
        // needs the flag for its header again, unlike those before it.
        if (k->widened_at < 0)
            continue;
        if (!any)
            put_header(out, "quorvel_memory_module_fault_widened_timestamp_seconds",
                       "When the module's fault last grew to a wider mode (the event's Unix time), from what to "
                       "what; it stays until the module is replaced.");
        any = true;
        sample s{id(*k, *x), std::to_string(k->widened_at)};
        s.ls.emplace_back("from", fault_mode_name(k->widened_from));
        s.ls.emplace_back("to", fault_mode_name(k->widest));
        put_sample(out, "quorvel_memory_module_fault_widened_timestamp_seconds", s);
    }
}

std::string metrics_text(const memory_report& r, bool serials, const state_view* state, const events_view* events)
{
    std::string out;
    // These families decide for themselves what an unread table means, so they run before the test
    // for one further down.
    for (const machine_family& f : k_machine) {
        sample s;
        if (f.get(r, s)) {
            put_header(out, f.name, f.help);
            put_sample(out, f.name, s);
        }
    }
    if (r.edac.present)
        put_errors(out, r);
    // Needs the kernel's counters in this report as well as kept counts, because the labels come
    // from the former and the values from the latter.
    if (r.edac.present && state != nullptr && state->kept && state->errors.known)
        put_seen_errors(out, r, state->errors);
    // Only `asked` is tested, not `kept`: put_state must also run when the state could not be
    // read, to write its 0.
    if (state != nullptr && state->asked)
        put_state(out, *state, serials);
    if (events != nullptr && events->kept)
        put_events(out, r, *events, serials);
    // Only the slot families are left at this point. Whatever does not depend on the table has
    // been written already, so a failed read costs none of it.
    if (!read(r))
        return out;
    // A family's HELP and TYPE come with its first sample, so a family with
    // no samples is left out whole.
    for (const slot_family& f : k_slots) {
        bool any = false;
        for (size_t i = 0; i < r.slots.size(); ++i) {
            // A new sample for each slot, so that no label or value is carried over from the slot
            // before.
            sample s;
            if (!f.get(r.slots[i], i, serials, s))
                continue;
            if (!any)
                put_header(out, f.name, f.help);
            any = true;
            put_sample(out, f.name, s);
        }
    }
    return out;
}

}  // namespace qcli
