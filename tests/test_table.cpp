// SPDX-License-Identifier: MIT
// The walk over structures and the string lookup, on tables in memory.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "exact_buffer.hpp"
#include "table.hpp"
#include "table_builder.hpp"

using qtest::bytes;
using qtest::exact_table;
using namespace quorvel;

namespace {

// (type, first byte) of every structure the walk yields; `damaged` gets
// the walk's verdict on how the table ended.
std::vector<std::pair<int, uint64_t>> walk(const bytes& b, bool* damaged = nullptr)
{
    exact_table t(b);
    std::vector<std::pair<int, uint64_t>> out;
    tbl_cursor c = tbl_begin(t.view());
    smbios_struct s;
    while (tbl_next(c, s)) {
        // strings is data + Length even where that lies beyond the table; end is the table's end,
        // not the structure's.
        EXPECT_EQ(s.strings, s.data + s.length);
        EXPECT_EQ(s.end, b.size());
        out.emplace_back(s.type, s.data);
    }
    EXPECT_FALSE(tbl_next(c, s)) << "an ended walk stays ended";
    // Read after the extra call above, so asking an ended walk again must not change the verdict
    // either.
    if (damaged != nullptr)
        *damaged = c.damaged;
    return out;
}

// yields leaves out End-of-Table, which ends the walk without being handed on.
struct walk_case {
    const char* name;
    bytes table;
    std::vector<std::pair<int, uint64_t>> yields;
    bool damaged = true;  // the walk ends anywhere but at End-of-Table
};

const std::string k_long(40, 'x');

bytes with_long_string()
{
    // Header in bytes 0 to 3, text in 4 to 43, NULs at 44 and 45: the second structure starts at
    // 46.
    bytes b{1, 4, 0, 0};
    b.insert(b.end(), k_long.begin(), k_long.end());
    b.insert(b.end(), {0, 0, 2, 4, 0, 0, 0, 0});
    return b;
}

TEST(Walk, YieldsStructuresByTheRules)
{
    // With Length 5 the search begins at byte 5; from byte 4, the zero field would pair with byte
    // 5 and the next structure would seem to start at 6, not 7. Zero padding reads as a header of
    // Length 0, which is below 4 and ends the walk as damaged. A type 127 header counts as a
    // proper end once its 4 bytes are there, terminator or not; with just 2 bytes left there is no
    // header.
    const walk_case cases[] = {
        {"one byte", {1}, {}},
        {"two bytes", {1, 4}, {}},
        {"three bytes", {1, 4, 0}, {}},
        {"first Length below 4", {1, 3, 0, 0, 0, 0, 2, 4, 0, 0, 0, 0}, {}},
        {"first structure is End-of-Table", {127, 4, 0, 0, 0, 0, 1, 4, 0, 0, 0, 0}, {}, false},
        {"End-of-Table ends the walk", {1, 4, 0, 0, 0, 0, 127, 4, 0, 0, 0, 0, 2, 4, 0, 0, 0, 0}, {{1, 0}}, false},
        {"End-of-Table as the last bytes, without its terminator", {1, 4, 0, 0, 0, 0, 127, 4}, {{1, 0}}},
        {"a bare End-of-Table header ends the table whole", {1, 4, 0, 0, 0, 0, 127, 4, 0, 0}, {{1, 0}}, false},
        {"no strings: next starts two bytes behind the formatted area, even after a 0 field",
         {1, 5, 0, 0, 0, 0, 0, 2, 4, 0, 0, 0, 0},
         {{1, 0}, {2, 7}}},
        {"exactly 4 bytes behind the terminator make a header", {1, 4, 0, 0, 0, 0, 2, 4, 0, 0}, {{1, 0}, {2, 6}}},
        {"3 bytes behind the terminator do not", {1, 4, 0, 0, 0, 0, 2, 4, 0}, {{1, 0}}},
        {"a table of one bare header", {1, 4, 0, 0}, {{1, 0}}},
        {"unclosed string set ends the walk after its structure", {1, 4, 0, 0, 'a', 'b', 0}, {{1, 0}}},
        {"Length past the end is yielded last", {1, 4, 0, 0, 0, 0, 17, 40, 0, 0, 1, 2}, {{1, 0}, {17, 6}}},
        {"single NUL and a next Type byte of 0 form the terminator",
         {1, 4, 0, 0, 'a', 0, 0, 5, 4, 0, 0, 0, 0},
         {{1, 0}, {5, 7}}},
        {"zero padding ends a table without End-of-Table", {1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {{1, 0}}},
        {"strings longer than one scan step", with_long_string(), {{1, 0}, {2, 46}}},
    };
    for (const walk_case& c : cases) {
        bool damaged = false;
        EXPECT_EQ(walk(c.table, &damaged), c.yields) << c.name;
        EXPECT_EQ(damaged, c.damaged) << c.name;
    }
}

TEST(Walk, FindsTheTerminatorAtEveryAlignment)
{
    // A string of every length from 1 to 40 before the next structure, so
    // that the double NUL falls on every position of a scan step.
    for (size_t n = 1; n <= 40; ++n) {
        bytes b{1, 4, 0, 0};
        b.insert(b.end(), n, 'a');
        b.insert(b.end(), {0, 0, 2, 4, 0, 0, 0, 0});
        // 4 header bytes, n of text and 2 NULs: the next structure starts at 7 for n = 1 and at 46
        // for n = 40.
        EXPECT_EQ(walk(b), (std::vector<std::pair<int, uint64_t>>{{1, 0}, {2, 4 + n + 2}})) << n;
    }
}

TEST(Walk, RealisticTablesEndAtEndOfTable)
{
    const bytes t = qtest::desktop_4slot();
    const auto ys = walk(t);
    // front() needs a non-empty list, so a failure here has to stop the test.
    ASSERT_FALSE(ys.empty());
    EXPECT_EQ(ys.front().first, 0);
    int devices = 0;
    // Type 17 is a memory device; the comparison adds 1 for a match.
    for (auto& y : ys)
        devices += y.first == 17;
    EXPECT_EQ(devices, 4);
}

// The first structure of a table, for string lookups.
smbios_struct first(const exact_table& t)
{
    // The structure refers to the bytes of t, so t must outlive it.
    tbl_cursor c = tbl_begin(t.view());
    smbios_struct s{};
    EXPECT_TRUE(tbl_next(c, s));
    return s;
}

std::string text(tbl_text t)
{
    // Built from pointer and length, since a string cut by the table's end has no NUL behind it.
    return std::string(t.ptr, t.len);
}

TEST(StringLookup, NumbersStringsFromOne)
{
    const exact_table t(bytes{1, 4, 0, 0, 'a', 'b', 0, 'c', 'd', 'e', 0, 'f', 0, 0});
    const smbios_struct s = first(t);
    // Number 0 stands for no string, and 4 and 255 lie beyond the three present; these lookups
    // give empty text.
    EXPECT_EQ(text(tbl_string(s, 0)), "");
    EXPECT_EQ(text(tbl_string(s, 1)), "ab");
    EXPECT_EQ(text(tbl_string(s, 2)), "cde");
    EXPECT_EQ(text(tbl_string(s, 3)), "f");
    EXPECT_EQ(text(tbl_string(s, 4)), "");
    EXPECT_EQ(text(tbl_string(s, 255)), "");
    // On pointers this compares addresses: an empty string elsewhere would not do.
    EXPECT_EQ(tbl_string(s, 4).ptr, k_empty_text) << "missing text is the library's empty string";
}

TEST(StringLookup, EmptySetAndDamagedSets)
{
    const exact_table none(bytes{1, 4, 0, 0, 0, 0});
    for (int n : {1, 2, 255})
        EXPECT_EQ(text(tbl_string(first(none), static_cast<uint8_t>(n))), "") << n;

    // The last string runs to the end of the table without its NUL.
    const exact_table cut(bytes{1, 4, 0, 0, 'a', 0, 'x', 'y', 'z'});
    // The table ends at byte 9, so the string is bytes 6 to 8 and its length comes from that end.
    EXPECT_EQ(text(tbl_string(first(cut), 2)), "xyz");
    EXPECT_EQ(text(tbl_string(first(cut), 3)), "");

    // The string set would begin at or beyond the end.
    const exact_table bare(bytes{1, 4, 0, 0});
    EXPECT_EQ(text(tbl_string(first(bare), 1)), "");
    // Length 40 puts the strings at byte 40 of a 6-byte table, so the lookup must give up before
    // reading.
    const exact_table past(bytes{17, 40, 0, 0, 1, 2});
    EXPECT_EQ(text(tbl_string(first(past), 1)), "");
}

TEST(Readers, LittleEndianByWidthAndNothingPastTheEnd)
{
    // Length and table both end at byte 9. The u32 at 5 is unaligned and takes 12 78 56 AB, low
    // byte first. A u16 at 8 and a u32 at 6 both need byte 9, and neither returns the bytes it
    // could still read.
    const exact_table t(bytes{1, 9, 0, 0, 0x34, 0x12, 0x78, 0x56, 0xAB});
    const smbios_struct s = first(t);
    EXPECT_EQ(read_u16(s, 4), 0x1234u);
    EXPECT_EQ(read_u32(s, 5), 0xAB567812u);
    EXPECT_EQ(read_u8(s, 8), 0xABu);
    EXPECT_EQ(read_u16(s, 8), 0u) << "a field that runs past the end reads as 0";
    EXPECT_EQ(read_u32(s, 6), 0u);
    EXPECT_EQ(read_u8(s, 9), 0u);
    EXPECT_EQ(read_u8(s, 200), 0u);
}

}  // namespace
