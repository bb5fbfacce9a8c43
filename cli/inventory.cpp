// SPDX-License-Identifier: MIT
#include "inventory.hpp"

#include <unistd.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "kind.hpp"

namespace qcli {

namespace {

using json = nlohmann::ordered_json;

// Written as the first key of every inventory line. The JSON type keeps keys in insertion order,
// so it also comes first in the output.
constexpr char k_inventory_schema[] = "quorvel/inventory-1";

std::string host_name()
{
    // One byte beyond HOST_NAME_MAX leaves room for the terminating NUL.
    char name[HOST_NAME_MAX + 1] = "";
    if (gethostname(name, sizeof name) != 0)
        return "";
    // gethostname need not terminate a name it had to cut, so the last byte is set by hand before
    // the array becomes a string.
    name[HOST_NAME_MAX] = '\0';
    return name;
}

// A width or a rank; null where unknown.
json known_or_null(int64_t v, bool known)
{
    // Both arms are json, so the conditional has one type. The caller decides what counts as
    // known: a v of 0 with known set is written as 0, not null.
    return known ? json(v) : json(nullptr);
}

const char* state_of(const slot& s)
{
    // Fitted is tested first, so size_unknown matters only for a slot that is not marked fitted.
    // The words match those of the listing's STATE column.
    return s.fitted ? "fitted" : s.size_unknown ? "unknown" : "empty";
}

// The first six keys are present for every slot. The module's keys and "errors" are added only
// under their conditions, so a reader has to test for them.
json slot_object(const slot& s)
{
    json o;
    o["index"] = s.index;
    o["slot"] = s.name;
    o["bank"] = s.bank;
    o["place"] = place_of(s);
    o["state"] = state_of(s);
    // An unknown size is null: never 0, never empty.
    o["size_mb"] = s.size_unknown ? json(nullptr) : json(s.size_mb);
    if (s.fitted) {
        o["type"] = s.type;
        o["speed_mts"] = s.speed_mts;
        o["configured_speed_mts"] = s.configured_speed_mts;
        o["voltage_mv"] = s.voltage_mv;
        o["manufacturer"] = s.manufacturer;
        o["part_number"] = s.part_number;
        o["serial"] = s.serial;
        o["asset_tag"] = s.asset_tag;
        o["form_factor"] = s.form_factor;
        // Widths 72 and 64 give "yes", 64 and 64 give "no", and an unknown width gives the empty
        // string, while the two width keys below turn null.
        o["ecc"] = ecc_text(s.total_width_bits, s.data_width_bits);
        o["total_width_bits"] = known_or_null(s.total_width_bits, width_known(s.total_width_bits));
        o["data_width_bits"] = known_or_null(s.data_width_bits, width_known(s.data_width_bits));
        o["type_detail"] = s.type_detail;
        o["rank"] = known_or_null(s.rank, s.rank != 0);
        o["technology"] = s.technology;
        o["operating_modes"] = s.operating_modes;
        o["maker_id"] = s.maker_id;
        o["product_id"] = s.product_id;
    }
    // No joined entry leaves the key out altogether, which differs from a count of 0. A joined
    // entry whose count is not known gives null for that count alone.
    if (s.errors.entries > 0) {
        json e;
        e["corrected"] = s.errors.ce_known ? json(s.errors.ce) : json(nullptr);
        e["uncorrected"] = s.errors.ue_known ? json(s.errors.ue) : json(nullptr);
        e["match"] = match_name(s.errors.match);
        o["errors"] = e;
    }
    return o;
}

json figures_object(const sketch_figures& f)
{
    // A braced list made up of pairs that each start with a string becomes a JSON object, not an
    // array.
    return {{"cells", f.cells}, {"rows", f.rows},   {"columns", f.columns},
            {"banks", f.banks}, {"ranks", f.ranks}, {"chips", f.chips}};
}

// A slot's error events, as its track holds them.
json events_object(const event_track& k, const events_view& v)
{
    json e;
    e["source"] = events_source_name(v.fed_by);
    e["match"] = event_match_name(k.match);
    e["events"] = k.events;
    // The track counts the events without a location, so the located ones are the rest: 10 events
    // with 3 unlocated give 7.
    e["located"] = k.events - k.unlocated;
    e["mode"] = fault_mode_name(k.score.mode);
    e["figures"] = {{"24h", figures_object(k.score.day)},
                    {"7d", figures_object(k.score.week)},
                    {"30d", figures_object(k.score.month)}};
    e["bursts"] = k.sketch.bursts;
    e["first"] = k.sketch.first;
    e["last"] = k.sketch.last;
    e["score"] = k.score.points;
    e["peak"] = k.peak;
    e["scorecard"] = scorecard_version();
    e["threshold"] = v.tracks.threshold;
    // A negative time marks "never predicted" and becomes null; widened_at below follows the same
    // rule.
    e["predicted"] = k.predicted >= 0 ? json(k.predicted) : json(nullptr);
    e["widened"] =
        k.widened_at >= 0
            ? json{{"from", fault_mode_name(k.widened_from)}, {"to", fault_mode_name(k.widest)}, {"at", k.widened_at}}
            : json(nullptr);
    return e;
}

}  // namespace

// `out` is assigned only once the whole document has been serialized, so on failure it keeps what
// it held and only `why` is set. Null `state` or `events`, or views with `kept` false, simply
// leave their keys out.
bool inventory_text(const memory_report& r, bool fitted_only, std::string& out, std::string& why,
                    const state_view* state, const events_view* events)
{
    // nlohmann's typed access throws; the command throws nothing on.
    try {
        json doc;
        // Its schema names this layout; a consumer checks it before it reads on.
        doc["schema"] = k_inventory_schema;
        doc["host"] = host_name();
        doc["total_mb"] = r.total_mb >= 0 ? json(r.total_mb) : json(nullptr);
        doc["table_read"] = r.cover != coverage::not_read;
        // The document carries either "reason" or "coverage", never both, and "table_read" tells
        // which one to expect.
        if (r.cover == coverage::not_read)
            doc["reason"] = r.reason;
        else
            doc["coverage"] = r.cover == coverage::damaged ? "damaged" : "whole";
        json slots = json::array();
        for (const slot& s : r.slots) {
            // This drops slots of unknown size as well as empty ones, since neither is marked
            // fitted.
            if (fitted_only && !s.fitted)
                continue;
            // Event tracks are joined by the slot's own index, not by its position in the output,
            // so the join holds when slots are filtered out. A negative track slot means no slot
            // and is ruled out before the cast to unsigned.
            json o = slot_object(s);
            if (events != nullptr && events->kept)
                for (const event_track& k : events->tracks.tracks)
                    if (k.slot >= 0 && static_cast<size_t>(k.slot) == s.index)
                        o["events"] = events_object(k, *events);
            slots.push_back(std::move(o));
        }
        doc["slots"] = std::move(slots);
        if (state != nullptr && state->kept) {
            json st;
            st["accepted_at"] = state->accepted_at;
            st["accepted_modules"] = state->accepted;
            // Without computed differences, "unseen" and "changes" are absent, so an empty
            // "changes" array means that a comparison found none.
            if (state->differences) {
                st["unseen"] = state->unseen;
                json changes = json::array();
                for (const difference& d : state->changes)
                    changes.push_back(difference_json(d));
                st["changes"] = std::move(changes);
            }
            doc["state"] = std::move(st);
        }
        // An indent of -1 keeps the document on one line. The replace handler puts U+FFFD in place
        // of invalid UTF-8, which firmware strings may hold; the default strict handler would
        // throw and lose the whole inventory.
        out = doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        return true;
    } catch (const std::exception& e) {
        why = std::string("cannot write the inventory: ") + e.what();
        return false;
    }
}

}  // namespace qcli
