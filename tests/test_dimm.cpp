// SPDX-License-Identifier: MIT
// Memory devices: which structures count, the size rule, the names, and
// the record decoded from each Length.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dimm.hpp"
#include "exact_buffer.hpp"
#include "table_builder.hpp"

using qtest::bytes;
using qtest::exact_table;
using qtest::mem_device;
using qtest::table_builder;
using namespace quorvel;

namespace {

// A device with every field set, for cutting to any Length.
mem_device full_device(uint8_t length)
{
    return qtest::populated_module(length);
}

// Returns what for_each_dimm returns: 1 when the record for `index` was written, -2 when the table
// has no such device. The exact_table lives only for this call, so nothing may keep a view of it
// afterwards.
int32_t decode_one(const bytes& table, int32_t index, dimm_info& out)
{
    exact_table t(table);
    return for_each_dimm(t.view(), index, &out);
}

TEST(Decoder, EachLengthSuppliesItsFields)
{
    // The flags say which fields a Length reaches in full; a field that is cut yields 0 or an
    // empty string. Speed fills bytes 21 and 22, so Length 22 holds only half of it and 23 is the
    // first to give 4800. The part number's string number is byte 26, so 26 gives no strings and
    // 27 gives them all. The configured speed needs 34, the voltage 40.
    struct length_case {
        uint8_t length;
        bool speed, strings, conf_speed, voltage;
    };
    const length_case cases[] = {
        {21, false, false, false, false}, {22, false, false, false, false}, {23, true, false, false, false},
        {26, true, false, false, false},  {27, true, true, false, false},   {33, true, true, false, false},
        {34, true, true, true, false},    {39, true, true, true, false},    {40, true, true, true, true},
        {92, true, true, true, true},
    };
    for (const length_case& c : cases) {
        dimm_info d;
        // data() returns a reference into the temporary builder, so the table must be copied here;
        // a reference would dangle once this statement ends.
        const bytes t = table_builder().memory_device(full_device(c.length)).end_of_table().data();
        ASSERT_EQ(decode_one(t, 0, d), 1) << int(c.length);
        EXPECT_STREQ(d.slot, "DIMM A1") << int(c.length);
        EXPECT_EQ(d.size_mb, 8192) << int(c.length);
        EXPECT_STREQ(d.type, "DDR5") << int(c.length);
        EXPECT_STREQ(d.form_factor, "SODIMM") << int(c.length);
        EXPECT_EQ(d.speed_mts, c.speed ? 4800 : 0) << int(c.length);
        EXPECT_STREQ(d.manufacturer, c.strings ? "Samsung" : "") << int(c.length);
        EXPECT_STREQ(d.serial, c.strings ? "0xDEADBEEF" : "") << int(c.length);
        EXPECT_STREQ(d.part_number, c.strings ? "M425R1GB4BB0-CQK" : "") << int(c.length);
        EXPECT_EQ(d.configured_speed_mts, c.conf_speed ? 4400 : 0) << int(c.length);
        EXPECT_EQ(d.voltage_mv, c.voltage ? 1100 : 0) << int(c.length);
    }
}

TEST(Decoder, StringsAreReadOnlyFromLength27EvenWhereNumbersFit)
{
    // At Length 25 the Manufacturer and Serial numbers lie inside the
    // formatted area, and their strings are in the set; still none is read.
    bytes f = qtest::memory_device_bytes(full_device(27));
    f[1] = 25;  // same bytes, shorter Length: the set now starts at 25
    bytes t(f.begin(), f.begin() + 25);
    // String 1 is "Mfr" and string 2 is "SN"; the last NUL closes the set. Offsets 0x17 and 0x18
    // below are bytes 23 and 24, the last two that Length 25 covers.
    t.insert(t.end(), {'M', 'f', 'r', 0, 'S', 'N', 0, 0});
    t[0x17] = 1;
    t[0x18] = 2;
    dimm_info d;
    ASSERT_EQ(decode_one(t, 0, d), 1);
    EXPECT_STREQ(d.manufacturer, "");
    EXPECT_STREQ(d.serial, "");
    // Speed ends at byte 22, inside the 25, so the device was decoded and only its strings were
    // held back.
    EXPECT_EQ(d.speed_mts, 4800);
}

TEST(Decoder, SizeRule)
{
    // `mb` is what dimm_size_mb returns, with -1 for an unknown size; `ext` is the Extended Size,
    // which counts only when `size` is 0x7FFF.
    struct size_case {
        const char* name;
        uint16_t size;
        uint8_t length;
        uint32_t ext;
        int32_t mb;
    };
    // With bit 15 set the other 15 bits are KiB and the division rounds down: 0xFFFE leaves 32766
    // KiB, which is 31 MiB, and 512 KiB becomes 0. Extended Size fills bytes 28 to 31, so Length
    // 28 misses it and 0x7FFF stands as 32767 MiB, while Length 32 just holds it. Its bit 31 is
    // masked off, leaving 16384 from 0x80000000 | 16384.
    const size_case cases[] = {
        {"unknown", 0xFFFF, 40, 0, -1},
        {"0xFFFE: KiB bit set, 31 MiB", 0xFFFE, 40, 0, 31},
        {"512 KiB", 0x8000 | 512, 40, 0, 0},
        {"2048 KiB", 0x8000 | 2048, 40, 0, 2},
        {"KiB bit alone", 0x8000, 40, 0, 0},
        {"extended, bit 31 cleared", 0x7FFF, 84, 0x80000000u | 16384, 16384},
        {"extended in a short structure", 0x7FFF, 28, 16384, 32767},
        {"extended exactly at Length 32", 0x7FFF, 32, 65536, 65536},
        {"extended of 0", 0x7FFF, 40, 0, 0},
        {"extended of bit 31 alone", 0x7FFF, 40, 0x80000000u, 0},
        {"plain MiB", 4096, 40, 0, 4096},
        {"empty", 0, 40, 0, 0},
    };
    for (const size_case& c : cases) {
        mem_device m = full_device(c.length);
        m.size = c.size;
        m.ext_size = c.ext;
        const bytes table = table_builder().memory_device(m).end_of_table().data();
        exact_table t(table);
        // dimm_size_mb takes a structure, not a table, so the test steps to the first one itself.
        tbl_cursor cur = tbl_begin(t.view());
        smbios_struct s;
        ASSERT_TRUE(tbl_next(cur, s));
        EXPECT_EQ(dimm_size_mb(s), c.mb) << c.name;
        // Index -1 counts devices with a size above 0, so unknown (-1), empty and rounded-down
        // sizes all count as none.
        EXPECT_EQ(for_each_dimm(t.view(), -1, nullptr), c.mb > 0 ? 1 : 0) << c.name;
        dimm_info d;
        ASSERT_EQ(for_each_dimm(t.view(), 0, &d), 1);
        // The record never shows the -1: an unknown size is stored as 0 MB.
        EXPECT_EQ(d.size_mb, c.mb < 0 ? 0 : c.mb) << c.name;
    }
}

TEST(Decoder, Names)
{
    // Codes without a name of their own give "Unknown" here, whereas form factors fall back to
    // "Other".
    const std::pair<uint8_t, const char*> types[] = {
        {0x0F, "SDRAM"}, {0x12, "DDR"},    {0x13, "DDR2"},    {0x18, "DDR3"},    {0x1A, "DDR4"},    {0x1E, "LPDDR4"},
        {0x22, "DDR5"},  {0x23, "LPDDR5"}, {0x1B, "Unknown"}, {0x02, "Unknown"}, {0x00, "Unknown"}, {0xFF, "Unknown"},
    };
    // The cast to int makes a failure print the code as a number; a uint8_t would be printed as a
    // character.
    for (auto [code, name] : types)
        EXPECT_STREQ(mem_type_name(code), name) << int(code);
    const std::pair<uint8_t, const char*> forms[] = {
        {0x03, "SIMM"},    {0x09, "DIMM"},  {0x0C, "RIMM"},  {0x0D, "SODIMM"}, {0x0E, "SRIMM"},
        {0x0F, "FB-DIMM"}, {0x02, "Other"}, {0x10, "Other"}, {0x00, "Other"},
    };
    for (auto [code, name] : forms)
        EXPECT_STREQ(form_factor_name(code), name) << int(code);
}

// Three memory devices (the middle one empty) with a Length-20 type 17
// and other structures between them.
bytes three_devices()
{
    table_builder t;
    t.usual_preamble("Test", 3);
    // The devices have Lengths 40, 27 and 92, so a walk finds them only by stepping over each
    // structure's own Length and string set.
    mem_device a = full_device(40);
    a.locator = "A";
    t.memory_device(a);
    t.add(17, bytes(16, 0), {"ignored"});  // Length 20: not a memory device
    mem_device b = full_device(27);
    b.locator = "B";
    b.size = 0;
    t.memory_device(b);
    t.mapped_addresses(0, 1024);
    mem_device c = full_device(92);
    c.locator = "C";
    // An unknown size keeps its index but is not populated. With B empty, only A is counted by
    // index -1.
    c.size = 0xFFFF;
    t.memory_device(c);
    return t.end_of_table().data();
}

TEST(Decoder, ResultsOfEachCall)
{
    const bytes table = three_devices();
    exact_table t(table);
    dimm_info untouched;
    // The fill pattern makes a stray write show: a call that returns anything but 1 must leave
    // each byte at 0x5A.
    std::memset(&untouched, 0x5A, sizeof untouched);
    struct call_case {
        int32_t index;
        bool with_record;
        int32_t result;
    };
    // Index -1 returns the number of populated devices, with or without a record. Indexes 0 to 2
    // return 1 with a record, but 0 without one. An index past the last device gives -2 either
    // way, and anything below -1 gives 0.
    const call_case cases[] = {
        {-1, false, 1}, {-1, true, 1},  {0, true, 1},  {1, true, 1},   {2, true, 1},  {3, true, -2},
        {5, true, -2},  {5, false, -2}, {1, false, 0}, {-2, false, 0}, {-2, true, 0}, {-100, true, 0},
    };
    for (const call_case& c : cases) {
        dimm_info d = untouched;
        EXPECT_EQ(for_each_dimm(t.view(), c.index, c.with_record ? &d : nullptr), c.result) << c.index;
        if (c.result != 1) {
            EXPECT_EQ(std::memcmp(&d, &untouched, sizeof d), 0) << "record written for " << c.index;
        }
    }
    // Empty and unknown slots count here, unlike in the call with index -1, which gives 1 for this
    // table.
    EXPECT_EQ(count_devices(t.view()), 3);

    const char* slots[] = {"A", "B", "C"};
    for (int32_t i = 0; i < 3; ++i) {
        dimm_info d;
        ASSERT_EQ(for_each_dimm(t.view(), i, &d), 1);
        EXPECT_STREQ(d.slot, slots[i]) << "the Length-20 structure shifts no index";
    }
}

TEST(Decoder, NoDevicesAndTooShortTables)
{
    // The first three tables are shorter than the 4-byte header of a structure; the last has whole
    // structures but no memory device.
    for (const bytes& b : {bytes{}, bytes{17}, bytes{17, 40, 0}, table_builder().usual_preamble("X", 0).data()}) {
        exact_table t(b);
        EXPECT_EQ(for_each_dimm(t.view(), -1, nullptr), 0);
        EXPECT_EQ(for_each_dimm(t.view(), -2, nullptr), 0);
        dimm_info d;
        EXPECT_EQ(for_each_dimm(t.view(), 0, &d), -2);
        EXPECT_EQ(count_devices(t.view()), 0);
    }
}

TEST(Decoder, DevicesBehindEndOfTableDoNotExist)
{
    table_builder t;
    t.memory_device(full_device(40)).end_of_table().memory_device(full_device(40));
    exact_table e(t.data());
    EXPECT_EQ(count_devices(e.view()), 1);
    EXPECT_EQ(for_each_dimm(e.view(), -1, nullptr), 1);
    dimm_info d;
    EXPECT_EQ(for_each_dimm(e.view(), 1, &d), -2);
}

TEST(Decoder, ADeviceCutOffByTheTableEndIsNoDevice)
{
    // The last device's formatted area runs past the end: its fields cannot
    // all be read, so it is neither counted nor indexed, and the devices
    // before it decode as usual.
    table_builder t;
    t.memory_device(full_device(40));
    const bytes whole = qtest::memory_device_bytes(full_device(92));
    // The cuts leave the bare header (4), half of the Size word at bytes 12 and 13 (13), part of
    // the Extended Size (30), and one byte less than the Length (91).
    for (size_t keep : {size_t{4}, size_t{13}, size_t{30}, size_t{91}}) {
        bytes b = t.data();
        b.insert(b.end(), whole.begin(), whole.begin() + static_cast<long>(keep));
        exact_table e(b);
        EXPECT_EQ(count_devices(e.view()), 1) << keep;
        EXPECT_EQ(for_each_dimm(e.view(), -1, nullptr), 1) << keep;
        dimm_info d;
        EXPECT_EQ(for_each_dimm(e.view(), 0, &d), 1) << keep;
        EXPECT_EQ(for_each_dimm(e.view(), 1, &d), -2) << keep;
    }
    // Exactly whole, with no string set at all, it still counts.
    bytes b = t.data();
    // The formatted area now ends exactly where the buffer does. String numbers point at nothing
    // and read as empty, while the numeric fields are all there.
    b.insert(b.end(), whole.begin(), whole.begin() + 92);
    exact_table e(b);
    EXPECT_EQ(count_devices(e.view()), 2);
    dimm_info d;
    ASSERT_EQ(for_each_dimm(e.view(), 1, &d), 1);
    EXPECT_STREQ(d.slot, "") << "string set beyond the end";
    EXPECT_EQ(d.size_mb, 8192);
}

TEST(Decoder, FieldsAtOddPositions)
{
    // A string of odd length puts the device at an odd offset.
    table_builder t;
    // This structure takes 4 + 4 bytes, then "abc" with its NUL and the closing NUL, 13 in all.
    // The device therefore starts at 13, with its voltage word (offset 38) at 51.
    t.add(1, bytes(4, 0), {"abc"});
    t.memory_device(full_device(40));
    dimm_info d;
    ASSERT_EQ(decode_one(t.data(), 0, d), 1);
    EXPECT_EQ(d.speed_mts, 4800);
    EXPECT_EQ(d.voltage_mv, 1100);
}

TEST(Decoder, SixteenBitValuesAreUnsigned)
{
    mem_device m = full_device(40);
    // Read as signed 16-bit numbers these would come out as -1 and -32768.
    m.speed = 0xFFFF;
    m.conf_speed = 0x8000;
    dimm_info d;
    ASSERT_EQ(decode_one(table_builder().memory_device(m).data(), 0, d), 1);
    EXPECT_EQ(d.speed_mts, 65535);
    EXPECT_EQ(d.configured_speed_mts, 32768);
}

}  // namespace

TEST(Decoder, OneWalkDecodesEveryDeviceAndTellsHowTheTableEnds)
{
    mem_device unknown = full_device(40);
    unknown.size = 0xFFFF;
    mem_device empty = full_device(40);
    empty.size = 0;
    table_builder t;
    t.usual_preamble("X", 3).memory_device(full_device(40)).memory_device(unknown).memory_device(empty);
    // This must be a copy: end_of_table() appends to the same bytes, and a reference would then
    // see the end marker too.
    const bytes cut = t.data();
    const bytes whole = t.end_of_table().data();
    exact_table e(whole);
    dimm_info d[3];
    table_survey s = decode_devices(e.view(), d, 3);
    EXPECT_EQ(s.devices, 3);
    EXPECT_EQ(s.populated, 1);
    EXPECT_EQ(s.size_unknown, 1);
    EXPECT_FALSE(s.damaged);
    for (int32_t i = 0; i < 3; ++i) {
        dimm_info one;
        ASSERT_EQ(for_each_dimm(e.view(), i, &one), 1);
        // memcmp compares whole records, any padding included, so both ways of decoding must leave
        // the same bytes.
        EXPECT_EQ(std::memcmp(&one, &d[i], sizeof one), 0) << "device " << i << " decodes as for_each_dimm does";
    }
    // Both this device and the empty one have size_mb 0; only the flag tells them apart.
    EXPECT_TRUE(d[1].size_unknown);
    EXPECT_EQ(d[1].size_mb, 0);
    EXPECT_FALSE(d[2].size_unknown);

    // Devices past `cap` are counted, not written.
    dimm_info one[1];
    std::memset(one, 0xA5, sizeof one);
    s = decode_devices(e.view(), one, 0);
    EXPECT_EQ(s.devices, 3);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(one)[0], 0xA5);

    // The same devices without End-of-Table: every one read, the end damaged.
    exact_table c(cut);
    // A null array goes with `cap` 0, which makes this a pure count.
    s = decode_devices(c.view(), nullptr, 0);
    EXPECT_EQ(s.devices, 3);
    EXPECT_TRUE(s.damaged);
}
