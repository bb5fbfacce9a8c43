// SPDX-License-Identifier: MIT
// The comparison of the accepted inventory with what the table shows now:
// a pure function, so each case is two lists of slots.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "state/compare.hpp"

using namespace qcli;

namespace {

// Maker and part number are fixed, so two modules from this helper can differ only in serial,
// size, configured speed and the texts built from the index. That lets a case change one trait at
// a time: module(2, "C3", 16384, 2400) is module(2, "C3") with nothing but its speed lowered.
slot module(size_t index, const std::string& serial, int64_t mb = 16384, int64_t mts = 3200)
{
    slot s;
    s.index = index;
    s.name = "DIMM " + std::to_string(index);
    s.bank = "BANK " + std::to_string(index);
    s.size_mb = mb;
    s.fitted = true;
    s.manufacturer = "Kingston";
    s.part_number = "KHX3200C16D4/16GX";
    s.serial = serial;
    s.configured_speed_mts = mts;
    return s;
}

// A slot that is listed but holds no module: `fitted` and the size stay at their defaults, and
// accepted() passes it over.
slot none(size_t index)
{
    slot s;
    s.index = index;
    s.name = "DIMM " + std::to_string(index);
    s.bank = "BANK " + std::to_string(index);
    return s;
}

memory_report report_of(std::vector<slot> slots)
{
    memory_report r;
    r.slots = std::move(slots);
    r.cover = coverage::whole;
    return r;
}

// Entries are keyed by the slot's own index, not by its place in the list, and unfitted slots
// leave no entry. The list {A1, none, C3, none} therefore gives the keys 0 and 2.
machine_state accepted(const std::vector<slot>& slots)
{
    machine_state s;
    for (const slot& x : slots)
        if (x.fitted)
            s.slots[static_cast<int64_t>(x.index)] = module_of(x);
    return s;
}

// (change, index now, accepted index, what a missing module's slot holds)
using seen = std::tuple<std::string, int64_t, int64_t, int>;

}  // namespace

// A serial seen again elsewhere is a move. In the first moved case A1 leaves slot 0 for slot 1,
// giving {"moved", 1, 0}, and N0 in slot 0 adds a replacement there. A new serial in the same slot
// is a replacement at 16384 MB but growth at 32768.
TEST(Comparison, EachDifferenceAndGrowth)
{
    const std::vector<slot> then = {module(0, "A1"), none(1), module(2, "C3"), none(3)};
    struct {
        const char* what;
        std::vector<slot> now;
        std::set<seen> changes;
        size_t grown;
    } cases[] = {
        {"unchanged", then, {}, 0},
        {"pulled", {none(0), none(1), module(2, "C3"), none(3)}, {{"missing", 0, 0, int(slot_now::empty)}}, 0},
        {"added", {module(0, "A1"), module(1, "B2"), module(2, "C3"), none(3)}, {}, 1},
        {"bigger", {module(0, "A9", 32768), none(1), module(2, "C3"), none(3)}, {}, 1},
        {"replaced", {module(0, "A9"), none(1), module(2, "C3"), none(3)}, {{"replaced", 0, 0, 0}}, 0},
        {"moved, and another module in the slot it left",
         {module(0, "N0"), module(1, "A1"), module(2, "C3"), none(3)},
         {{"moved", 1, 0, 0}, {"replaced", 0, 0, 0}},
         0},
        {"pulled, and another moved into its slot",
         {none(0), none(1), module(2, "A1"), none(3)},
         {{"moved", 2, 0, 0}, {"missing", 2, 2, int(slot_now::fitted)}},
         0},
        {"no longer listed", {module(0, "A1"), none(1)}, {{"missing", 2, 2, int(slot_now::unlisted)}}, 0},
        {"slowed", {module(0, "A1"), none(1), module(2, "C3", 16384, 2400), none(3)}, {{"slowed", 2, 2, 0}}, 0},
    };
    for (const auto& c : cases) {
        const comparison got = compare(accepted(then), report_of(c.now));
        // A set, so the order in which compare() lists the differences is free. `now` is read for
        // missing modules alone; other kinds are entered as 0, as in the cases.
        std::set<seen> found;
        for (const difference& d : got.changes)
            found.insert({change_name(d.kind), d.at, d.was.index, d.kind == change_kind::missing ? int(d.now) : 0});
        EXPECT_EQ(found, c.changes) << c.what;
        EXPECT_EQ(got.grown.size(), c.grown) << c.what;
    }
}

TEST(Comparison, AModuleWithoutASerialOfItsOwnNeverMoves)
{
    // Two modules share one serial: known by slot, maker and part alone.
    const std::vector<slot> then = {module(0, "0000"), none(1), module(2, "0000")};
    const comparison got = compare(accepted(then), report_of({none(0), module(1, "0000"), module(2, "0000")}));
    // Fatal on a mismatch, because the next line indexes changes[0].
    ASSERT_EQ(got.changes.size(), 1U);
    EXPECT_EQ(got.changes[0].kind, change_kind::missing);
    EXPECT_EQ(got.grown.size(), 1U) << "the module in slot 1 is growth";
}

// The move of A1 from slot 0 to slot 1 ties both slots together, so settling slot 1 gives {0, 1}.
// Slot 2 has no difference and settles itself alone.
TEST(Comparison, AnAcceptanceSettlesTheSlotsAMoveLinks)
{
    const comparison got = compare(accepted({module(0, "A1"), none(1), module(2, "C3")}),
                                   report_of({none(0), module(1, "A1"), module(2, "C3")}));
    EXPECT_EQ(settled_by(1, got.changes), (std::set<int64_t>{0, 1}));
    EXPECT_EQ(settled_by(2, got.changes), (std::set<int64_t>{2}));
}
