// SPDX-License-Identifier: MIT
#include "state/errors.hpp"

#include <vector>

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
    std::vector<bool> reset(edac.controllers.size(), false);
    for (size_t c = 0; c < edac.controllers.size(); ++c) {
        const edac_controller& mc = edac.controllers[c];
        const auto it = e.since_reset.find(mc.name);
        reset[c] = e.known && it != e.since_reset.end() && mc.seconds_since_reset >= 0 && it->second >= 0 &&
                   mc.seconds_since_reset < it->second;
    }
    // One counter: what it counted since it was last read goes to `to`,
    // made where it is new (at the first reading, it starts at nothing),
    // and what it reads now is kept.
    auto take = [&e](const std::string& key, const error_counts& now, bool was_reset, bool ce_known, bool ue_known,
                     error_counts& to) {
        const auto it = e.last.find(key);
        if (e.known)
            add(to, now, it != e.last.end() ? &it->second : nullptr, was_reset, ce_known, ue_known);
        error_counts& last = e.last[key];
        if (ce_known)
            last.ce = now.ce;
        if (ue_known)
            last.ue = now.ue;
    };
    for (size_t c = 0; c < edac.controllers.size(); ++c) {
        const edac_controller& mc = edac.controllers[c];
        take(mc.name, {mc.ce_noinfo, mc.ue_noinfo}, reset[c], mc.ce_noinfo >= 0, mc.ue_noinfo >= 0,
             e.unattributed[mc.name]);
    }
    for (size_t k = 0; k < edac.entries.size(); ++k) {
        const edac_entry& en = edac.entries[k];
        const std::string& controller = edac.controllers[en.controller].name;
        const int slot = k < r.entry_slot.size() ? r.entry_slot[k] : -1;
        take(controller + "/" + en.name, {en.ce, en.ue}, reset[en.controller], en.counts_ce && en.ce >= 0,
             en.counts_ue && en.ue >= 0, slot >= 0 ? e.slots[slot] : e.unattributed[controller]);
    }
    for (const edac_controller& mc : edac.controllers)
        if (mc.seconds_since_reset >= 0)
            e.since_reset[mc.name] = mc.seconds_since_reset;
    e.known = true;
}

}  // namespace qcli
