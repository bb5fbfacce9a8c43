// SPDX-License-Identifier: MIT
#include "state/errors.hpp"

namespace qcli {

namespace {

// What a counter counted since it was last read: all it counts where it
// was reset (or fell, a reset too), nothing where it was never read before
// and no reset since says its count is new.
int64_t risen(int64_t now, const int64_t* last, bool reset)
{
    if (now < 0)
        return 0;
    if (last == nullptr)
        return reset ? now : 0;
    return reset || now < *last ? now : now - *last;
}

void add(error_counts& to, const error_counts& now, const error_counts* last, bool reset, bool ce_known, bool ue_known)
{
    if (ce_known)
        to.ce += risen(now.ce, last != nullptr ? &last->ce : nullptr, reset);
    if (ue_known)
        to.ue += risen(now.ue, last != nullptr ? &last->ue : nullptr, reset);
}

}  // namespace

void count_errors(error_memory& e, const memory_report& r)
{
    const edac_state& edac = r.edac;
    if (!edac.present)
        return;
    std::map<size_t, bool> reset;  // by controller
    for (size_t c = 0; c < edac.controllers.size(); ++c) {
        const edac_controller& mc = edac.controllers[c];
        const auto it = e.since_reset.find(mc.name);
        reset[c] = e.known && it != e.since_reset.end() && mc.seconds_since_reset >= 0 && it->second >= 0 &&
                   mc.seconds_since_reset < it->second;
    }
    auto record = [&e](const std::string& key, const error_counts& now, bool ce_known, bool ue_known) {
        error_counts& last = e.last[key];
        if (ce_known)
            last.ce = now.ce;
        if (ue_known)
            last.ue = now.ue;
    };
    for (size_t c = 0; c < edac.controllers.size(); ++c) {
        const edac_controller& mc = edac.controllers[c];
        const auto it = e.last.find(mc.name);
        const error_counts now{mc.ce_noinfo, mc.ue_noinfo};
        if (e.known)
            add(e.unattributed[mc.name], now, it != e.last.end() ? &it->second : nullptr, reset[c], mc.ce_noinfo >= 0,
                mc.ue_noinfo >= 0);
        record(mc.name, now, mc.ce_noinfo >= 0, mc.ue_noinfo >= 0);
    }
    for (size_t k = 0; k < edac.entries.size(); ++k) {
        const edac_entry& en = edac.entries[k];
        const std::string key = edac.controllers[en.controller].name + "/" + en.name;
        const auto it = e.last.find(key);
        const error_counts now{en.ce, en.ue};
        const bool ce_known = en.counts_ce && en.ce >= 0;
        const bool ue_known = en.counts_ue && en.ue >= 0;
        if (e.known) {
            const int slot = k < r.entry_slot.size() ? r.entry_slot[k] : -1;
            error_counts& to = slot >= 0 ? e.slots[slot] : e.unattributed[edac.controllers[en.controller].name];
            add(to, now, it != e.last.end() ? &it->second : nullptr, reset[en.controller], ce_known, ue_known);
        }
        record(key, now, ce_known, ue_known);
    }
    for (const edac_controller& mc : edac.controllers)
        if (mc.seconds_since_reset >= 0)
            e.since_reset[mc.name] = mc.seconds_since_reset;
    if (!e.known) {
        // The first reading: every slot and controller starts at nothing.
        for (size_t c = 0; c < edac.controllers.size(); ++c)
            e.unattributed[edac.controllers[c].name] = {};
        for (size_t k = 0; k < edac.entries.size(); ++k)
            if (k < r.entry_slot.size() && r.entry_slot[k] >= 0)
                e.slots[r.entry_slot[k]] = {};
    }
    e.known = true;
}

}  // namespace qcli
