// SPDX-License-Identifier: MIT
// Error locations read from lines made with the kernel's own format strings
// (cited in cli/ras/location.cpp), what bad text gives, and the fault mode
// and bounds of a slot's sketch.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ras/location.hpp"
#include "ras/rasdb.hpp"
#include "ras/scorecard.hpp"
#include "ras/sketch.hpp"
#include "ras/tracefs.hpp"

using namespace qcli;

namespace {

template <typename... Args>
std::string format(const char* fmt, Args... args)
{
    char buf[512];
    (void)std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

error_location read(const std::string& text)
{
    // Starts from a default location and drops the returned flag, so a case compares fields alone.
    // A field the text does not name stays at its default, which the cases expect to be -1.
    error_location l;
    (void)read_location(text, l);
    return l;
}

// Every field, named, so that a difference shows which.
std::string shown(const error_location& l)
{
    // The casts are needed because int64_t may be long, while %lld takes a long long from a
    // variable argument list.
    return format("socket %lld controller %lld channel %lld dimm %lld rank %lld bank_group %lld bank %lld row %lld "
                  "column %lld chip %lld",
                  static_cast<long long>(l.socket), static_cast<long long>(l.controller),
                  static_cast<long long>(l.channel), static_cast<long long>(l.dimm), static_cast<long long>(l.rank),
                  static_cast<long long>(l.bank_group), static_cast<long long>(l.bank), static_cast<long long>(l.row),
                  static_cast<long long>(l.column), static_cast<long long>(l.chip));
}

// socket, controller, channel, dimm, rank, bank group, bank, row, column, chip
error_location want(std::vector<int64_t> f)
{
    // The order must be that of the members of error_location, and f must hold ten values, as the
    // indexing does not check its length.
    return error_location{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]};
}

// The parts of a location that the sketch tests vary, in the order their tables give them: {0, 0,
// 1, 100, 8, -1} is rank 0, bank group 0, bank 1, row 100, column 8 and no chip named.
struct where {
    int64_t rank, bank_group, bank, row, column, chip;
};

error_location at(where w)
{
    return error_location{-1, -1, -1, -1, w.rank, w.bank_group, w.bank, w.row, w.column, w.chip};
}

}  // namespace

TEST(ErrorLocation, TheKernelsFormats)
{
    // skx_adxl_decode(): each of the firmware's components as "%s:0x%llx ".
    std::string adxl;
    // SystemAddress and ChipSelect have no field among the ten and must be passed over.
    // PhysicalRankId comes first with 5 and DimmRankId after it with 1, and the case below wants
    // rank 1, so the first rank met must not stick.
    const std::vector<std::pair<const char*, unsigned long long>> parts = {{"SystemAddress", 0x1234567000ULL},
                                                                           {"ProcessorSocketId", 1},
                                                                           {"MemoryControllerId", 0},
                                                                           {"ChannelId", 2},
                                                                           {"DimmSlotId", 1},
                                                                           {"PhysicalRankId", 5},
                                                                           {"DimmRankId", 1},
                                                                           {"Row", 0x77},
                                                                           {"Column", 0x2a8},
                                                                           {"Bank", 1},
                                                                           {"BankGroup", 3},
                                                                           {"ChipSelect", 1},
                                                                           {"ChipId", 4}};
    for (const auto& [name, value] : parts)
        adxl += format("%s:0x%llx ", name, value);
    // The names differ by format: node and card fill socket and controller, module fills dimm, and
    // ba or bank_address fills bank. In the firmware first case bank 9 gives way to bank_address
    // 1, and chip is 6 from chip_id, not 7 from device. The older text has no bank_group, so its
    // bank 4 stands as it is and bank_group stays -1.
    const struct {
        const char* what;
        std::string line;
        error_location want;
    } cases[] = {
        {"Intel, before Linux 6.1",
         format("%s%s err_code:0x%04x:0x%04x socket:%d imc:%d rank:%d bg:%d ba:%d row:0x%x col:0x%x", "",
                " recoverable", 0x0101, 0x0090, 1, 2, 3, 1, 2, 0x1a2b, 0x3c8),
         want({1, 2, -1, -1, 3, 1, 2, 0x1a2b, 0x3c8, -1})},
        {"Intel, from Linux 6.1",
         format("%s%s err_code:0x%04x:0x%04x ProcessorSocketId:0x%x MemoryControllerId:0x%x PhysicalRankId:0x%x "
                "Row:0x%x Column:0x%x Bank:0x%x BankGroup:0x%x",
                " OVERFLOW", "", 0x0101, 0x0090, 0, 1, 2, 0x3fff, 0x10, 3, 2),
         want({0, 1, -1, -1, 2, 2, 3, 0x3fff, 0x10, -1})},
        // The module's own rank, which the firmware gives after the channel's.
        {"decoded by the firmware", format("%s%s err_code:0x%04x:0x%04x %s", "", "", 0x0101, 0x0090, adxl.c_str()),
         want({1, 0, 2, 1, 1, 3, 1, 0x77, 0x2a8, 4})},
        // cper_mem_err_location(), every field valid: the address within the
        // group follows the whole bank number, the chip id the device.
        {"firmware first",
         format("node: %d card: %d module: %d rank: %d bank: %d bank_group: %d bank_address: %d device: %d row: %d "
                "column: %d bit_position: %d chip_id: %d ",
                0, 1, 3, 1, 9, 2, 1, 7, 40000, 512, 17, 6),
         want({0, 1, -1, 3, 1, 2, 1, 40000, 512, 6})},
        {"firmware first, ghes_edac's older text",
         format("node:%d card:%d module:%d rank:%d bank:%d device:%d row:%d col:%d bit_pos:%d chipID: %d", 0, 0, 1, 0,
                4, 2, 123, 45, 3, 5),
         want({0, 0, -1, 1, 0, -1, 4, 123, 45, 5})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(read(c.line)), shown(c.want)) << c.what << ": " << c.line;
}

TEST(ErrorLocation, UnlocatedAndBadText)
{
    // AMD's amd64_edac: page, offset, grain and syndrome, no row or column.
    error_location amd;
    (void)read_location("page:0x12345 offset:0x40 grain:64 syndrome:0xabcd", amd);
    EXPECT_FALSE(located(amd));
    // A name counts only as a whole word, so xrow, 5row and col5 give nothing, and a value must be
    // an unsigned number that fits: 18 hex digits of F need 72 bits. The string with a null inside
    // is built with its length, 6, as otherwise it would end at the null; its 5 is written \x35
    // because \05 would be read as a single octal escape.
    const std::vector<std::string> bad = {
        "",
        "row:",
        "row:0x",
        "row: ",
        "xrow:5 col5:6",
        "5row:3",
        "row:-4",
        "row:99999999999999999999999",
        "row:0xFFFFFFFFFFFFFFFFFF",
        std::string("row:\0\x35", 6),
        ":::::::",
        std::string(10000, ':'),
    };
    for (const std::string& text : bad) {
        error_location l;
        (void)read_location(text, l);
        EXPECT_FALSE(located(l)) << text.substr(0, 40);
    }
    error_location kept;
    kept.rank = 7;
    EXPECT_TRUE(read_location("Row:0x5", kept));
    EXPECT_EQ(kept.rank, 7) << "a field the text does not name keeps its value";
    EXPECT_EQ(kept.row, 5);
}

TEST(FaultMode, FromTheLocations)
{
    // The mode is the narrowest shape that covers the cells: column 8 in rows 100, 200 and 300 is
    // a column, while rows 100 and 200 with columns 8 and 16 leave only the bank. A single error
    // elsewhere is set aside once other errors repeat or line up, but two single errors in
    // different banks do count as a wider fault.
    struct mode_case {
        const char* what;
        std::vector<where> events;
        fault_mode want;
    };
    const std::vector<mode_case> cases = {
        {"no error", {}, fault_mode::none},
        {"one cell, many times", {{0, 0, 1, 100, 8, -1}, {0, 0, 1, 100, 8, -1}}, fault_mode::cell},
        {"one row", {{0, 0, 1, 100, 8, -1}, {0, 0, 1, 100, 16, -1}, {0, 0, 1, 100, 24, -1}}, fault_mode::row},
        {"one column", {{0, 0, 1, 100, 8, -1}, {0, 0, 1, 200, 8, -1}, {0, 0, 1, 300, 8, -1}}, fault_mode::column},
        {"rows and columns of one bank", {{0, 0, 1, 100, 8, -1}, {0, 0, 1, 200, 16, -1}}, fault_mode::bank},
        {"banks of one rank", {{0, 0, 1, 100, 8, -1}, {0, 1, 1, 100, 8, -1}}, fault_mode::multi_bank},
        {"two ranks", {{0, 0, 1, 100, 8, -1}, {1, 0, 1, 100, 8, -1}}, fault_mode::multi_rank},
        {"two chips", {{0, 0, 1, 100, 8, 3}, {0, 0, 1, 100, 8, 4}}, fault_mode::multi_rank},
        {"a chip named once is no second chip", {{0, 0, 1, 100, 8, 3}, {0, 0, 1, 100, 8, -1}}, fault_mode::cell},
        {"no row or column", {{0, 0, 1, -1, -1, -1}}, fault_mode::unlocated},
        {"a lone upset beside a cell that repeats does not widen it",
         {{0, 0, 1, 100, 8, -1}, {0, 0, 1, 100, 8, -1}, {1, 3, 2, 900, 40, -1}},
         fault_mode::cell},
        {"nor beside a column",
         {{0, 0, 1, 100, 8, -1}, {0, 0, 1, 200, 8, -1}, {0, 2, 3, 5000, 99, -1}},
         fault_mode::column},
    };
    for (const mode_case& c : cases) {
        error_sketch s;
        int64_t t = 1000;
        for (const where& w : c.events)
            add_errors(s, t += 3600, at(w), 1);
        // Compares the names, so a failure prints words rather than enum numbers; counting since 0
        // takes in every error, as the first comes at 4600.
        EXPECT_STREQ(fault_mode_name(mode_since(s, 0)), fault_mode_name(c.want)) << c.what;
    }
}

TEST(Sketch, BoundedWindowedAndBursty)
{
    error_sketch s;
    // 9,440 errors on one cell, then a column spreading later: a cell then
    // a column, whatever the count.
    for (int i = 0; i < 9440; ++i)
        add_errors(s, 1000 + i * 600, at({0, 0, 2, 77, 5, -1}), 1);
    EXPECT_EQ(mode_since(s, 0), fault_mode::cell);
    EXPECT_EQ(s.bursts, 0) << "ten minutes apart is no burst";
    // One step of 600 s after the last of the cell's errors, which came at 1000 + 9439 * 600 =
    // 5664400, so the first new row is not in a burst with it.
    const int64_t later = 1000 + 9440 * 600;
    for (int row = 0; row < 500; ++row)
        add_errors(s, later + row, at({0, 0, 2, 1000 + row, 5, -1}), 1);
    EXPECT_EQ(mode_since(s, 0), fault_mode::column);
    EXPECT_EQ(s.cells, k_sketch_cells) << "at most a fixed number of cells, whatever came";
    EXPECT_TRUE(s.cells_dropped);
    EXPECT_EQ(s.events, 9940);
    EXPECT_EQ(s.bursts, 1) << "500 errors a second apart are one burst";
    EXPECT_LE(sizeof(error_sketch), 4096U);
    // Past the window, only the newest errors count.
    EXPECT_EQ(figures_since(s, later).rows, static_cast<int64_t>(k_sketch_cells));
    // The last error came at later + 499, so a window opening at later + 1000 holds none.
    EXPECT_EQ(mode_since(s, later + 1000), fault_mode::none);
    // Counts saturate; times out of order keep the bounds.
    add_errors(s, 5, at({0, 0, 2, 77, 5, -1}), INT64_MAX);
    // 9940 + INT64_MAX would overflow a signed 64-bit integer, which is undefined, so the sum has
    // to stop at the largest value.
    EXPECT_EQ(s.events, INT64_MAX);
    // The error dated 5 arrives last, so first moves back from 1000 while last must not follow it.
    EXPECT_EQ(s.first, 5);
    EXPECT_EQ(s.last, later + 499);
}

// The scorecard's promises: a single cell never predicts alone, however
// many errors and bursts it logs; a column or a fault over two chips
// predicts, from two errors on; lone upsets never predict.
TEST(Scorecard, TheModesThatPredict)
{
    // The list of cells is walked repeats times, so the errors take turns: two cells at 2 repeats
    // come as a, b, a, b.
    struct score_case {
        const char* what;
        std::vector<where> cells;
        int repeats;  // errors at each cell, each a second apart (bursts)
        bool predicted;
    };
    // The cases show what tips the score: two errors on one column predict while two on one row do
    // not, and two ranks predict when their three cells repeat, while five cells hit once each do
    // not, though they too lie in both ranks.
    const std::vector<score_case> cases = {
        {"a cell, once", {{0, 0, 1, 100, 8, -1}}, 1, false},
        {"a cell, 9,440 times in bursts", {{0, 0, 1, 100, 8, -1}}, 9440, false},
        {"a column, two errors", {{0, 0, 1, 100, 8, -1}, {0, 0, 1, 900, 8, -1}}, 1, true},
        {"two chips, repeating", {{0, 0, 1, 100, 8, 3}, {0, 2, 0, 700, 30, 4}}, 2, true},
        {"two ranks, repeating, over three cells",
         {{0, 0, 1, 100, 8, -1}, {1, 2, 0, 700, 30, -1}, {1, 1, 0, 300, 60, -1}},
         2,
         true},
        {"lone upsets in five banks",
         {{0, 0, 0, 1, 1, -1}, {0, 0, 1, 2, 2, -1}, {0, 1, 2, 3, 3, -1}, {1, 2, 3, 4, 4, -1}, {1, 3, 0, 5, 5, -1}},
         1,
         false},
        {"a row of two cells", {{0, 0, 1, 100, 8, -1}, {0, 0, 1, 100, 9, -1}}, 1, false},
    };
    for (const score_case& c : cases) {
        error_sketch s;
        int64_t t = 1000000;
        for (int r = 0; r < c.repeats; ++r)
            for (const where& w : c.cells)
                add_errors(s, t += 1, at(w), 1);
        // Scored at the time of the newest error, so even the longest case, 9440 seconds, lies
        // inside the 30 days.
        const slot_score got = score_slot(s, t, scorecard_threshold());
        EXPECT_EQ(got.predicted, c.predicted) << c.what << ": " << got.points << " points";
        EXPECT_EQ(got.points, got.mode_points + got.cell_points + got.burst_points) << c.what;
    }
    // Past 30 days, nothing stands.
    error_sketch s;
    add_errors(s, 1000, at({0, 0, 1, 100, 8, -1}), 1);
    add_errors(s, 1001, at({0, 0, 1, 900, 8, -1}), 1);
    EXPECT_TRUE(score_slot(s, 1001, scorecard_threshold()).predicted);
    EXPECT_FALSE(score_slot(s, 1001 + 31 * k_day_s, scorecard_threshold()).predicted);
}

TEST(RasTime, RasdaemonsFormAndOddZones)
{
    // The zone is taken off the clock time: 05:30:00 at +05:30 is midnight UTC, and 19:00:00 at
    // -0500 on the day before is the same moment, so the six accepted texts share one value. CET
    // is refused like a missing zone, and so are a month of 13, an hour of 24, an offset of 25
    // hours and one of five digits.
    struct time_case {
        const char* text;
        bool read;
        int64_t want;
    };
    const std::vector<time_case> cases = {
        {"2026-01-01 00:00:00 +0000", true, 1767225600},
        {"2026-01-01 01:00:00 +0100", true, 1767225600},
        {"2025-12-31 19:00:00 -0500", true, 1767225600},
        {"2026-01-01 05:30:00 +05:30", true, 1767225600},
        {"2026-01-01T00:00:00 Z", true, 1767225600},
        {"2026-01-01 00:00:00 UTC", true, 1767225600},
        {"2026-01-01 00:00:00", false, 0},  // no zone: not guessed
        {"2026-01-01 00:00:00 CET", false, 0},
        {"2026-13-01 00:00:00 +0000", false, 0},
        {"2026-01-01 24:00:00 +0000", false, 0},
        {"2026-01-01 00:00:00 +2500", false, 0},
        {"2026-01-01 00:00:00 +00000", false, 0},
        {"garbage", false, 0},
        {"", false, 0},
    };
    for (const time_case& c : cases) {
        int64_t t = 0;
        EXPECT_EQ(ras_time(c.text, t), c.read) << c.text;
        if (c.read) {
            EXPECT_EQ(t, c.want) << c.text;
        }
    }
}

TEST(TraceLine, TheKernelsFormat)
{
    // The context as kernel/trace/trace_output.c writes it, then mc_event
    // as include/ras/ras_event.h prints it.
    const std::string place = "(mc:%d location:%d:%d:%d address:0x%08lx grain:%d syndrome:0x%08lx%s%s)";
    const std::string skx = "err_code:0x0000:0x009f ProcessorSocketId:0x0 MemoryControllerId:0x1 PhysicalRankId:0x2 "
                            "Row:0x1a2b Column:0x3c8 Bank:0x3 BankGroup:0x1";
    const auto line = [&](const char* context, int count, const char* type, const char* msg, const char* label,
                          const std::string& detail) {
        // The context stays outside the format, so a percent sign in it would not be read as a
        // conversion. The fixed values, such as mc 1, location 2:0:-1 and address 0x12345000, are
        // the ones each accepted case is checked against below.
        return std::string(context) + format(("%d %s error%s:%s%s on %s " + place).c_str(), count, type,
                                             count > 1 ? "s" : "", msg[0] != '\0' ? " " : "", msg, label, 1, 2, 0, -1,
                                             0x12345000UL, 64, 0x9fUL, detail.empty() ? "" : " ", detail.c_str());
    };
    const char* k_context = "     kworker/3:1-212     [003] d.h1.  4096.500000: mc_event: ";
    struct trace_case {
        const char* what;
        std::string text;
        bool read;
        int64_t count;
        bool corrected;
        std::string label;
        int64_t row, column;
    };
    // The label runs from the first " on " after the message to the bracket that opens the mc
    // part, so "node on 0 A1" keeps its own " on ". A closing bracket inside the detail must not
    // end it, as row 7 comes after one. A line cut at 120 characters has lost its end and is
    // refused whole, and so is a count of 2000000000, which fits an int but lies past the reader's
    // bound.
    const std::vector<trace_case> cases = {
        {"Intel, from Linux 6.1", line(k_context, 1, "Corrected", "", "CPU_SrcID#0_MC#1_Chan#0_DIMM#0", skx), true, 1,
         true, "CPU_SrcID#0_MC#1_Chan#0_DIMM#0", 0x1a2b, 0x3c8},
        {"several errors, a message, no detail", line(k_context, 3, "Uncorrected", "memory read error", "DIMM A1", ""),
         true, 3, false, "DIMM A1", -1, -1},
        {"a label with spaces and \" on \"",
         line(k_context, 1, "Corrected", "memory scrubbing error", "node on 0 A1", skx), true, 1, true, "node on 0 A1",
         0x1a2b, 0x3c8},
        {"a detail holding brackets",
         line(k_context, 1, "Corrected", "", "A2", "node: 0 card: 0 module: 1 (x) row: 7 column: 9 "), true, 1, true,
         "A2", 7, 9},
        {"the task's group id, no flags",
         line("  <idle>-0       (-------) [000]  12.000001: mc_event: ", 1, "Corrected", "", "B1", skx), true, 1, true,
         "B1", 0x1a2b, 0x3c8},
        // A task named to look like an event: the real one stands.
        {"a task named like an event",
         line("1.1: mc_event: -77      [001] ....   50.250000: mc_event: ", 1, "Corrected", "", "A3", skx), true, 1,
         true, "A3", 0x1a2b, 0x3c8},
        {"another event", "  kworker/0:0-5 [000] ....  9.000000: mce_record: 1 Corrected error", false, 0, false, "",
         -1, -1},
        {"cut short", line(k_context, 1, "Corrected", "", "A1", skx).substr(0, 120), false, 0, false, "", -1, -1},
        {"a count out of bounds", line(k_context, 2000000000, "Corrected", "", "A1", skx), false, 0, false, "", -1, -1},
        {"no time",
         "task-1 [000] ....: mc_event: 1 Corrected error: on A1 (mc:0 location:0:0:-1 address:0x0 "
         "grain:1 syndrome:0x0)",
         false, 0, false, "", -1, -1},
        {"empty", "", false, 0, false, "", -1, -1},
    };
    // The boot clock's start, as the wall's nanoseconds.
    const int64_t boot_ns = int64_t{1767225600} * 1000000000 + 250000000;
    for (const trace_case& c : cases) {
        ras_event e;
        ASSERT_EQ(trace_line_event(c.text, boot_ns, e), c.read) << c.what << ": " << c.text;
        if (!c.read)
            continue;
        EXPECT_EQ(e.count, c.count) << c.what;
        EXPECT_EQ(e.corrected, c.corrected) << c.what;
        EXPECT_EQ(e.label, c.label) << c.what;
        EXPECT_EQ(e.where.row, c.row) << c.what;
        EXPECT_EQ(e.where.column, c.column) << c.what;
        EXPECT_EQ(e.mc, 1) << c.what;
        EXPECT_EQ(e.layer[0], 2) << c.what;
        EXPECT_EQ(e.layer[2], -1) << c.what;
        EXPECT_EQ(e.address, 0x12345000U) << c.what;
    }
    // 4096.5 s after a boot a quarter second past the hour: 4096 s and
    // 750 ms past it, which is 4096 whole seconds.
    ras_event e;
    ASSERT_TRUE(trace_line_event(line(k_context, 1, "Corrected", "", "A1", skx), boot_ns, e));
    EXPECT_EQ(e.time, 1767225600 + 4096);
    ASSERT_TRUE(
        trace_line_event(line("x-1 [000] .... 4096.800000: mc_event: ", 1, "Corrected", "", "A1", skx), boot_ns, e));
    // 4096.8 and 0.25 make 4097.05, so the fractions must be added before the cut to whole
    // seconds; cutting each first would give 4096.
    EXPECT_EQ(e.time, 1767225600 + 4097);
}
