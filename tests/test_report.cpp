// SPDX-License-Identifier: MIT
// The JSON report on tables in memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dimm.hpp"
#include "exact_buffer.hpp"
#include "json_check.hpp"
#include "report.hpp"
#include "report_facts.hpp"
#include "table_builder.hpp"

using qtest::bytes;
using qtest::exact_table;
using qtest::mem_device;
using qtest::table_builder;
using namespace quorvel;

namespace {

// Writes the report for one table and checks what must hold whatever its content: the returned
// length is that of the text without its NUL, the text fits the buffer, and it parses as JSON.
std::string report(const bytes& table, int32_t total = 16384)
{
    exact_table t(table);
    // Shared by successive calls; the text is copied into a std::string before the next call
    // overwrites it.
    static char buf[k_json_size];
    const tbl_view v = t.view();
    const size_t n = write_report(buf, total, &v);
    const std::string text(buf);
    EXPECT_EQ(n, text.size());
    EXPECT_LT(text.size(), k_json_size);
    std::string why;
    EXPECT_TRUE(qtest::json_valid(text, &why)) << why << "\n" << text;
    return text;
}

// The tests' module at SMBIOS 2.8's Length, in `slot`, of raw Size `size`.
mem_device module(const std::string& slot, uint16_t size)
{
    mem_device d = qtest::populated_module(40);
    d.locator = slot;
    d.size = size;
    return d;
}

// The entry expected for module("B", 8192), without a separator. Apart from slot and size its
// values come from qtest::populated_module, so the two change together.
const char k_full_b[] =
    "{\"slot\":\"B\",\"size_mb\":8192,\"type\":\"DDR5\",\"speed_mts\":4800,\"configured_speed_mts\":4400,"
    "\"manufacturer\":\"Samsung\",\"part_number\":\"M425R1GB4BB0-CQK\",\"serial\":\"0xDEADBEEF\","
    "\"voltage_mv\":1100,\"form_factor\":\"SODIMM\"}";

TEST(Report, EmptyFirstSlotThenAFullOne)
{
    const bytes t =
        table_builder().memory_device(module("A", 0)).memory_device(module("B", 8192)).end_of_table().data();
    EXPECT_EQ(report(t, 32000),
              std::string("{\"total_mb\":32000,\"slots\":[{\"slot\":\"A\",\"size_mb\":0},") + k_full_b + "]}");
}

TEST(Report, SeparatorsAndShortEntries)
{
    table_builder b;
    // Raw Size 0xFFFF for C must come out as size_mb 0 in a short entry, like the empty slot A.
    b.memory_device(module("A", 0)).memory_device(module("B", 8192)).memory_device(module("C", 0xFFFF));
    b.memory_device(module("D", 8192)).end_of_table();
    const std::string r = report(b.data(), -1);
    EXPECT_EQ(r.rfind("{\"total_mb\":-1,\"slots\":[{\"slot\":\"A\",\"size_mb\":0},{\"slot\":\"B\"", 0), 0u) << r;
    EXPECT_NE(r.find(",{\"slot\":\"C\",\"size_mb\":0},{\"slot\":\"D\""), std::string::npos) << r;
    EXPECT_EQ(qtest::entries(r), 4);
    EXPECT_EQ(qtest::full_entries(r), 2);
    EXPECT_EQ(r.substr(r.size() - 4), "\"}]}");
}

TEST(Report, NoTableOrNoDevices)
{
    char buf[k_json_size];
    write_report(buf, 7, nullptr);
    EXPECT_STREQ(buf, "{\"total_mb\":7,\"slots\":[]}");
    // One byte and three bytes are too short for a 4-byte header; the third table can be walked
    // but yields no slot entry.
    for (const bytes& t : {bytes{1}, bytes{17, 40, 0}, table_builder().usual_preamble("X", 0).end_of_table().data()})
        EXPECT_EQ(report(t, 7), "{\"total_mb\":7,\"slots\":[]}");
}

TEST(Report, EscapedAndHighBytesStayValidJson)
{
    mem_device m = module("Slot \"1\"\\", 8192);
    m.manufacturer = "M\xFCller\tGmbH";
    m.serial = "\xFF\xFF\xFF\xFF";
    m.part = "\xC3\xA9t\xC3\xA9";
    const std::string r = report(table_builder().memory_device(m).data());
    EXPECT_NE(r.find("\"slot\":\"Slot \\\"1\\\"\\\\\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"manufacturer\":\"M?llerGmbH\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"serial\":\"????\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"part_number\":\"\xC3\xA9t\xC3\xA9\""), std::string::npos) << r;
}

TEST(Report, LongestFullEntryIs439Characters)
{
    mem_device m;
    m.length = 40;
    m.size = 0x7FFF;
    m.ext_size = 0x7FFFFFFF;
    m.mem_type = 0x00;     // "Unknown"
    m.form_factor = 0x0F;  // "FB-DIMM"
    m.speed = m.conf_speed = m.conf_voltage = 65535;
    // The quote behind 61 characters is escaped to two, so each of the four strings takes up 63.
    const std::string longest = std::string(61, 'x') + "\"";
    m.locator = m.manufacturer = m.serial = m.part = longest;
    // One short entry first, so the full one carries a separator.
    const std::string r = report(table_builder().memory_device(module("A", 0)).memory_device(m).data(), 0);
    const std::string head_and_first = "{\"total_mb\":0,\"slots\":[{\"slot\":\"A\",\"size_mb\":0}";
    // The 2 is the closing ]}. The 439 include the leading comma: 4 x 63 for the strings, 10
    // digits of size, 3 x 5 digits for speeds and voltage, 2 x 7 for the type and form factor
    // names, and 148 for keys and punctuation.
    EXPECT_EQ(r.size() - head_and_first.size() - 2, 439u) << r;
}

// Empty slots whose entries take the text exactly to `target` characters,
// then `after` more empty slots. Locators run up to 62 characters.
bytes slots_reaching(size_t target, int after, const std::string& head)
{
    std::vector<size_t> lengths;       // locator lengths
    size_t n = head.size() + 23 + 62;  // the first entry has no comma
    lengths.push_back(62);
    size_t rest = target - n;
    // A further entry with a 62-character locator is 24 + 62 = 86 characters. The loop leaves 87
    // to 172 for the last two entries to share, so their locators stay between 19 and 62. For
    // 16127 and a 23-character head, 16019 remain after the first entry; 185 rounds leave 109,
    // split into locators of 30 and 31.
    while (rest > 172) {
        lengths.push_back(62);
        rest -= 86;
    }
    lengths.push_back(rest / 2 - 24);
    lengths.push_back(rest - rest / 2 - 24);
    table_builder b;
    int k = 0;
    auto add = [&](size_t len) {
        // The running number keeps locators distinct; len must be at least its digit count, or the
        // padding length wraps.
        std::string name = std::to_string(k++);
        name += std::string(len - name.size(), 'n');
        mem_device d;
        d.length = 27;
        d.locator = name;
        b.memory_device(d);
    };
    for (size_t len : lengths)
        add(len);
    for (int i = 0; i < after; ++i)
        add(40);
    return b.end_of_table().data();
}

TEST(Report, AnEntryMayStartUpTo16127)
{
    const std::string head = "{\"total_mb\":0,\"slots\":[";
    const bytes at = slots_reaching(16127, 3, head);
    const std::string r = report(at, 0);
    const int before = qtest::entries(r);
    EXPECT_EQ(r.size(), 16127u + 64 + 2) << "one more 64-character entry and the tail";

    // One character more and none of the three extra entries is written. In the table above, one
    // starts at 16127 and takes the text to 16191, so the other two are left out.
    const bytes past = slots_reaching(16128, 3, head);
    const std::string r2 = report(past, 0);
    EXPECT_EQ(r2.size(), 16128u + 2) << "the list ends behind the entry that passed 16127";
    EXPECT_EQ(qtest::entries(r2), before - 1);
}

TEST(Report, AFullEntryThatDoesNotFitEndsTheListWhole)
{
    const std::string head = "{\"total_mb\":0,\"slots\":[";
    bytes t = slots_reaching(16127, 0, head);
    // The structure is a 4-byte header and two NULs; left in place, it would end the walk before
    // the modules added below.
    t.resize(t.size() - 6);  // drop the End-of-Table again
    mem_device m = module(std::string(62, 's'), 0x7FFF);
    m.ext_size = 0x7FFFFFFF;
    m.manufacturer = m.serial = m.part = std::string(62, 'm');
    table_builder b;
    // The last entry would fit, at 28 characters, but nothing may follow an entry that was left
    // out.
    b.raw(t).memory_device(m).memory_device(module("tiny", 0)).end_of_table();
    const std::string r = report(b.data(), 0);
    EXPECT_EQ(r.size(), 16127u + 2) << "neither the full entry nor any after it";
    EXPECT_EQ(qtest::full_entries(r), 0);
}

TEST(Report, RealisticTablesCountAsTheSlotCount)
{
    for (const bytes& t : {qtest::desktop_4slot(), qtest::server_2socket(24, 8), qtest::laptop_soldered(),
                           qtest::old_machine(), qtest::vm_128slot()}) {
        exact_table e(t);
        const std::string r = report(t);
        // Entries cover empty and populated slots, full entries the populated ones, so a list cut
        // short would break the match.
        EXPECT_EQ(qtest::entries(r), count_devices(e.view()));
        EXPECT_EQ(qtest::full_entries(r), for_each_dimm(e.view(), -1, nullptr));
    }
}

}  // namespace
