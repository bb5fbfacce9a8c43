// SPDX-License-Identifier: MIT
// Memory errors counted across resets: a pure function of the last record
// and the counters read now, so each case is a few readings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/errors.hpp"

using namespace qcli;

namespace {

// One controller, mc0, with one DIMM joined to slot 0 (or to none).
memory_report reading(int64_t ce, int64_t since_reset, int64_t noinfo = 0, int slot = 0)
{
    memory_report r;
    r.edac.present = true;
    edac_controller mc;
    mc.name = "mc0";
    mc.mc_name = "ghes_edac";
    mc.ce_noinfo = noinfo;
    mc.ue_noinfo = 0;
    mc.seconds_since_reset = since_reset;
    r.edac.controllers.push_back(mc);
    // Entries and entry_slot run side by side, so each entry needs one push into both; a slot of
    // -1 joins the entry to none.
    edac_entry e;
    e.name = "dimm0";
    e.ce = ce;
    e.ue = 0;
    r.edac.entries.push_back(e);
    r.entry_slot.push_back(slot);
    return r;
}

}  // namespace

TEST(ErrorsAcrossResets, EachReadingAddsWhatCameSince)
{
    struct step {
        int64_t ce, since_reset, want;
    };
    const struct {
        const char* what;
        std::vector<step> steps;
    } cases[] = {
        {"the first reading counts nothing seen before it", {{5000, 90000, 0}, {5003, 90300, 3}}},
        {"a boot: the uptime fell, all it counts now is new", {{7, 3300, 0}, {2, 120, 2}, {9, 3000, 9}}},
        {"a boot that reached the old count", {{3, 3300, 0}, {5, 60, 5}}},
        {"a counter that fell is reset too", {{40, 5000, 0}, {4, 5300, 4}}},
        {"the uptime unknown: the counter decides", {{40, -1, 0}, {45, -1, 5}, {1, -1, 6}}},
    };
    for (const auto& c : cases) {
        error_memory e;
        // One memory carries through all steps of a case, so want is a running total. In the first
        // boot case the 7 errors only set the start; the uptime then falls from 3300 to 120, so
        // both errors are new, and 9 less 2 adds 7 more to make 9.
        for (const step& s : c.steps) {
            count_errors(e, reading(s.ce, s.since_reset));
            EXPECT_EQ(e.slots[0].ce, s.want) << c.what;
        }
    }
}

TEST(ErrorsAcrossResets, ErrorsNamingNoSlotCountForTheirController)
{
    error_memory e;
    count_errors(e, reading(10, 600, 2, -1));
    // The first reading set the start at 10 and 2, so this one adds 13 - 10 and 5 - 2, both to
    // mc0.
    count_errors(e, reading(13, 900, 5, -1));
    EXPECT_EQ(e.unattributed["mc0"].ce, 6) << "3 unjoined and 3 named no DIMM";
    EXPECT_EQ(e.slots.count(0), 0U);
}

TEST(ErrorsAcrossResets, AnEntryFirstSeenLaterIsCountedFromThen)
{
    error_memory e;
    count_errors(e, reading(0, 600));
    memory_report r = reading(0, 900);
    edac_entry more;
    more.name = "dimm1";
    more.ce = 4000;  // counted before this reading first saw it
    r.edac.entries.push_back(more);
    r.entry_slot.push_back(1);
    count_errors(e, r);
    EXPECT_EQ(e.slots[1].ce, 0);
    r.edac.entries[1].ce = 4002;
    // The uptime grows along with the counter, so this is no reset and only 4002 - 4000 counts.
    r.edac.controllers[0].seconds_since_reset = 1200;
    count_errors(e, r);
    EXPECT_EQ(e.slots[1].ce, 2);
}
