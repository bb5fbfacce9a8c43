// SPDX-License-Identifier: MIT
// The quorvel command's own rules, without the library's table: sizes,
// volts, escaping, columns, options, the damaged and unknown rules, the metrics
// and the file replacement.
#include <gtest/gtest.h>
#include <quorvel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "answer.hpp"
#include "grid.hpp"
#include "kind.hpp"
#include "listing.hpp"
#include "metrics.hpp"
#include "options.hpp"
#include "text.hpp"
#include "write_file.hpp"

using namespace qcli;

namespace {

// Gives the fields the tests read back; bank and asset_tag are not set and come out as empty
// labels in the metrics.
slot fitted(const std::string& name, int64_t mb, int64_t mv = 1200)
{
    slot s;
    s.name = name;
    s.size_mb = mb;
    s.fitted = true;
    s.type = "DDR4";
    s.form_factor = "DIMM";
    s.manufacturer = "Maker";
    s.part_number = "PART-1";
    s.serial = "S1";
    s.speed_mts = 3200;
    s.configured_speed_mts = 2933;
    s.voltage_mv = mv;
    return s;
}

slot empty(const std::string& name)
{
    slot s;
    s.name = name;
    return s;
}

// Not fitted either; only the flag tells it from an empty slot, whose size counts as a known 0.
slot size_unknown(const std::string& name)
{
    slot s;
    s.name = name;
    s.size_unknown = true;
    return s;
}

// The number of modules is passed in rather than counted, so a caller must keep it in step with
// slots, with -1 for a table that was not read. total_mb is a fixed 31944 whatever the slots hold,
// and the count in size_unknown is left for the caller to set.
memory_report report_of(std::vector<slot> slots, int64_t modules, coverage c)
{
    memory_report r;
    r.slots = std::move(slots);
    r.modules = modules;
    r.total_mb = 31944;
    r.cover = c;
    return r;
}

// Finds a column's index by parsing its name, so the tests hold no numbers that a reordered table
// would break. EXPECT_TRUE lets the function go on after a failure, and at(0) then throws rather
// than read from an empty vector.
size_t column(const char* name)
{
    std::vector<size_t> cols;
    std::string bad;
    EXPECT_TRUE(parse_columns(name, cols, bad)) << name;
    return cols.at(0);
}

}  // namespace

TEST(Text, SizesVoltsAndBytes)
{
    // One decimal at most, and none when the size is whole: 31944 / 1024 = 31.195 GiB shows as
    // 31.2G, and 2400 / 1024 = 2.34 TiB as 2.3T.
    const struct {
        uint64_t bytes;
        const char* text;
    } sizes[] = {{0, "0B"},
                 {1023, "1023B"},
                 {1024, "1K"},
                 {1536, "1.5K"},
                 {16ULL << 30, "16G"},
                 {(31944ULL << 20), "31.2G"},
                 {(2400ULL << 30), "2.3T"}};
    for (const auto& c : sizes)
        EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;

    const struct {
        int64_t mv;
        const char* text;
    } volts[] = {{1200, "1.2"},     {1350, "1.35"}, {1, "0.001"}, {3, "0.003"},
                 {65535, "65.535"}, {1000, "1"},    {500, "0.5"}};
    for (const auto& c : volts)
        EXPECT_EQ(volts_text(c.mv), c.text) << c.mv;

    EXPECT_EQ(mib_to_bytes(16384), 17179869184ULL);
    EXPECT_EQ(mib_to_bytes(0), 0U);
    // A negative size must become 0 before the change to unsigned, or it would wrap to a huge
    // count.
    EXPECT_EQ(mib_to_bytes(-1), 0U);
}

TEST(Text, TerminalSafeEscapesEachControlOnce)
{
    // The DEL literal is split because a hex escape takes every hex digit after it, and B is one.
    // A backslash before x is escaped itself, so text that merely spells \x7F cannot pass for an
    // escaped DEL.
    const struct {
        std::string in, out;
    } cases[] = {
        {"DIMM A1", "DIMM A1"},
        {"A\x7F"
         "B",
         "A\\x7fB"},
        {"\x1B]52;c;x\a", "\\x1b]52;c;x\\x07"},
        {"M\xC2\x85X", "M\\xc2\\x85X"},                                // NEL, a C1 control
        {"lit\\x7F", "lit\\x5cx7F"},                                   // a literal backslash stays apart from DEL
        {"M\xC3\xBCller \xE2\x82\xAC", "M\xC3\xBCller \xE2\x82\xAC"},  // printable UTF-8 stays
    };
    for (const auto& c : cases)
        EXPECT_EQ(terminal_safe(c.in), c.out) << c.in;
}

TEST(Columns, NamesCompareInAsciiWhateverTheCase)
{
    std::vector<size_t> cols;
    std::string bad;
    ASSERT_TRUE(parse_columns("serial,Index,CONFIGURED", cols, bad));
    EXPECT_EQ(cols, (std::vector<size_t>{column("SERIAL"), column("INDEX"), column("CONFIGURED")}));
    const size_t before = cols.size();
    ASSERT_TRUE(parse_columns("+voltage", cols, bad));
    EXPECT_EQ(cols.size(), before + 1);
    // Turkish dotted and dotless i are not ASCII letters: no match.
    for (const char* wrong : {"NOSUCH", "SLOT,", "SERİAL", "slot,sıze"})
        EXPECT_FALSE(parse_columns(wrong, cols, bad)) << wrong;
    EXPECT_TRUE(ascii_iequal("serial", "SERIAL"));
    EXPECT_FALSE(ascii_iequal("seria", "SERIAL"));
    EXPECT_FALSE(ascii_iequal("serials", "SERIAL"));
}

TEST(Columns, CellsGiveSizesVoltsAndTextUnescaped)
{
    const slot s = fitted("A\x7F"
                          "B",
                          16384, 1);
    EXPECT_EQ(cell_text(column("SIZE"), s, 0, false), "16G");
    EXPECT_EQ(cell_text(column("SIZE"), s, 0, true), "17179869184");
    // Blank, not 0: an empty slot and one of unknown size look alike in SIZE, and STATE is what
    // tells them apart.
    EXPECT_EQ(cell_text(column("SIZE"), empty("x"), 0, true), "");
    EXPECT_EQ(cell_text(column("VOLTAGE"), s, 0, false), "0.001V");
    EXPECT_EQ(cell_text(column("VOLTAGE"), fitted("x", 1, 65535), 0, false), "65.535V");
    EXPECT_EQ(cell_text(column("VOLTAGE"), fitted("x", 1, 0), 0, false), "");
    EXPECT_EQ(cell_text(column("INDEX"), s, 7, false), "7");
    EXPECT_EQ(cell_text(column("STATE"), s, 0, false), "fitted");
    EXPECT_EQ(cell_text(column("STATE"), empty("x"), 0, false), "empty");
    EXPECT_EQ(cell_text(column("STATE"), size_unknown("x"), 0, false), "unknown");
    EXPECT_EQ(cell_text(column("SIZE"), size_unknown("x"), 0, false), "");
    // The table drawing escapes what a terminal must not see: the cell
    // itself holds the byte as it is, so nothing is escaped twice.
    EXPECT_EQ(cell_text(column("SLOT"), s, 0, false), "A\x7F"
                                                      "B");
}

TEST(Answer, Reasons)
{
    // The flag decides how the failure to open is told: false turns it into "no SMBIOS table",
    // true keeps the text. An empty table is named as such with false too.
    EXPECT_EQ(reason_for("cannot open DMI table (need root)", false), "no SMBIOS table");
    EXPECT_EQ(reason_for("cannot open DMI table (need root)", true), "cannot open DMI table (need root)");
    EXPECT_EQ(reason_for("empty DMI table", false), "empty DMI table");
    EXPECT_NE(reason_hint("no SMBIOS table", false).find("virtual machine"), std::string::npos);
    EXPECT_NE(reason_hint("cannot open DMI table (need root)", false).find("root"), std::string::npos);
    EXPECT_EQ(reason_hint("cannot open DMI table (need root)", true), "");
    EXPECT_EQ(reason_hint("DMI read failed", false), "");
}

TEST(Answer, TheSummaryNeverShowsAPartOrAnUnknownAsTheWhole)
{
    // Two modules of 16384 MiB and an empty slot: 3 slots, 2 modules and 32 GiB, which is
    // 34359738368 bytes. The report's own total_mb of 31944 does not enter the sum.
    const std::vector<slot> two{fitted("A1", 16384), empty("A2"), fitted("B1", 16384)};
    // The lines in has end in a newline, so "32G" cannot match the start of a longer text, and the
    // words in lacks must not turn up anywhere. A damaged table puts "at least" before all three
    // figures, while an unknown size does so only for the memory: the slots are still exactly 2.
    const struct {
        memory_report r;
        std::vector<std::string> has, lacks;
    } cases[] = {
        {report_of(two, 2, coverage::whole),
         {"Slots described:          3\n", "Modules fitted:           2\n", "Memory in modules:        32G\n"},
         {"damaged", "unknown", "at least"}},
        {report_of(two, 2, coverage::damaged),
         {"Firmware table:           damaged or cut short after the listed slots\n",
          "Slots described:          at least 3\n", "Modules fitted:           at least 2\n",
          "Memory in modules:        at least 32G\n"},
         {"unknown"}},
        {[&] {
             memory_report r = report_of({fitted("A1", 16384), size_unknown("A2")}, 1, coverage::whole);
             r.size_unknown = 1;
             return r;
         }(),
         {"Slots described:          2\n", "Modules fitted:           1 (and 1 of unknown size)\n",
          "Memory in modules:        at least 16G\n"},
         {"0B"}},
        {[&] {
             memory_report r = report_of({size_unknown("A1"), size_unknown("A2")}, 0, coverage::whole);
             r.size_unknown = 2;
             return r;
         }(),
         {"Modules fitted:           0 (and 2 of unknown size)\n", "Memory in modules:        unknown\n"},
         {"0B"}},
        {report_of({}, -1, coverage::not_read),
         {"Slots described:          unknown\n", "Modules fitted:           unknown\n",
          "Memory in modules:        unknown\n"},
         {"0B"}},
    };
    for (const auto& c : cases) {
        const std::string text = summary_text(c.r, false);
        for (const std::string& h : c.has)
            EXPECT_NE(text.find(h), std::string::npos) << h << " in\n" << text;
        for (const std::string& l : c.lacks)
            EXPECT_EQ(text.find(l), std::string::npos) << l << " in\n" << text;
    }
    EXPECT_NE(summary_text(report_of(two, 2, coverage::whole), true).find("34359738368\n"), std::string::npos);
}

TEST(Metrics, LabelsAndWhatIsLeftOut)
{
    // The Prometheus text format needs these three characters escaped inside a label: a raw quote
    // would end the value and a raw newline the line.
    const struct {
        std::string in, out;
    } labels[] = {{"plain", "plain"}, {"a\\b", "a\\\\b"}, {"say \"x\"", "say \\\"x\\\""}, {"l1\nl2", "l1\\nl2"}};
    for (const auto& c : labels)
        EXPECT_EQ(label_value(c.in), c.out);

    memory_report part = report_of({fitted("A1", 16384), empty("A2"), size_unknown("A3")}, 1, coverage::damaged);
    part.size_unknown = 1;
    const std::string cut = metrics_text(part, false);
    // The newline in front ties a match to the start of a line, so a HELP or TYPE comment naming
    // the same metric would not count.
    EXPECT_NE(cut.find("\nquorvel_memory_report_truncated 1\n"), std::string::npos);
    EXPECT_NE(cut.find("\nquorvel_memory_slots 3\n"), std::string::npos);
    EXPECT_NE(cut.find("\nquorvel_memory_modules 1\n"), std::string::npos);
    EXPECT_NE(cut.find("\nquorvel_memory_slots_size_unknown 1\n"), std::string::npos);
    // An unknown size is no 0: the slot has no size series at all.
    EXPECT_NE(cut.find("quorvel_memory_module_size_bytes{index=\"1\",slot=\"A2\",bank=\"\"} 0\n"), std::string::npos);
    EXPECT_EQ(cut.find("slot=\"A3\""), std::string::npos);
    EXPECT_NE(cut.find("quorvel_memory_module_size_bytes{index=\"0\",slot=\"A1\",bank=\"\"} 17179869184\n"),
              std::string::npos);
    EXPECT_NE(cut.find("quorvel_memory_module_voltage_volts{index=\"0\",slot=\"A1\",bank=\"\"} 1.2\n"),
              std::string::npos);
    EXPECT_EQ(cut.find("serial="), std::string::npos);

    const std::string whole = metrics_text(report_of({fitted("A1", 16384)}, 1, coverage::whole), true);
    EXPECT_NE(whole.find("\nquorvel_memory_report_truncated 0\n"), std::string::npos);
    EXPECT_NE(whole.find(",serial=\"S1\",asset_tag=\"\"} 1\n"), std::string::npos);

    memory_report none = report_of({}, -1, coverage::not_read);
    none.reason = "no SMBIOS table";
    const std::string unknown = metrics_text(none, false);
    EXPECT_NE(unknown.find("\nquorvel_memory_table_read_success 0\n"), std::string::npos);
    EXPECT_NE(unknown.find("quorvel_memory_table_read_error_info{reason=\"no SMBIOS table\"} 1\n"), std::string::npos);
    // Searched without a line start or a value, so even a comment naming one of these would fail;
    // quorvel_memory_slots also catches quorvel_memory_slots_size_unknown.
    for (const char* absent : {"quorvel_memory_slots", "quorvel_memory_modules", "quorvel_memory_module_",
                               "quorvel_memory_report_truncated"})
        EXPECT_EQ(unknown.find(absent), std::string::npos) << absent;
}

TEST(Options, FormsAndWhatGoesWithThem)
{
    // Only one problem is reported, whatever else is wrong: -J with both -o and -n names just -o.
    // The start of a long name that fits two options is refused with both candidates listed. An
    // unknown column is escaped in the message, as its name may carry control bytes to a terminal.
    const struct {
        std::vector<const char*> args;
        bool ok;
        std::string error_or_form;
    } cases[] = {
        {{}, true, "aligned"},
        {{"-J"}, true, "json"},
        {{"-r", "-n", "-o", "SLOT"}, true, "raw"},
        {{"--summary=only", "-b"}, true, "summary"},
        {{"--prometheus", "--serials", "--write", "x.prom"}, true, "prometheus"},
        {{"-P", "--summary=always"}, true, "pairs"},
        {{"-xJ"}, false, "unknown option: -x"},
        {{"-n", "-xJ"}, false, "unknown option: -x"},
        {{"--nosuch"}, false, "unknown option: --nosuch"},
        {{"--out"}, false, "ambiguous option: --out (could be --output, --output-all)"},
        {{"--json=1"}, false, "option takes no argument: --json=1"},
        {{"-o"}, false, "option requires an argument: -o"},
        {{"--write"}, false, "option requires an argument: --write"},
        {{"--write", ""}, false, "--write needs a file name"},
        {{"-J", "-o", "SLOT", "-b", "-n"}, false, "-o has no effect with -J"},
        {{"--prometheus", "-n"}, false, "-n has no effect with --prometheus"},
        {{"-J", "--summary=only"}, false, "-J and --summary=only are mutually exclusive"},
        {{"-o", "SERIAL", "--prometheus"}, false, "-o has no effect with --prometheus"},
        {{"-J", "-r"}, false, "-J and -r are mutually exclusive"},
        {{"--serials"}, false, "--serials goes with --prometheus"},
        {{"-P", "-n"}, false, "-n has no effect with -P"},
        {{"--summary=only", "-o", "SLOT"}, false, "-o has no effect with --summary=only"},
        {{"-o", "X\x1B]52;c;Zm9v\a"}, false, "unknown column: X\\x1b]52;c;Zm9v\\x07"},
        {{"extra"}, false, "unexpected argument: extra"},
    };
    for (const auto& c : cases) {
        // The parser takes writable char pointers, so the arguments are copied. The pointers are
        // gathered only once store is full, as growth would move the strings and leave them
        // dangling.
        std::vector<std::string> store{"quorvel"};
        store.insert(store.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& a : store)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        options o;
        std::string error;
        const bool ok = parse_options(static_cast<int>(store.size()), argv.data(), o, error);
        std::string what = c.args.empty() ? "" : c.args[0];
        EXPECT_EQ(ok, c.ok) << what << ": " << error;
        if (!c.ok) {
            EXPECT_EQ(error, c.error_or_form) << what;
            continue;
        }
        // The order must follow the enum behind o.out, whose value is the index.
        const char* names[] = {"aligned", "raw", "pairs", "summary", "json", "prometheus"};
        EXPECT_EQ(names[static_cast<int>(o.out)], c.error_or_form) << what;
    }

    std::vector<std::string> store{"quorvel", "--write", "-"};
    char* argv[] = {store[0].data(), store[1].data(), store[2].data(), nullptr};
    options o;
    std::string error;
    ASSERT_TRUE(parse_options(3, argv, o, error));
    EXPECT_EQ(o.write_to, "") << "- is standard output";
}

TEST(WriteFile, ReplacesWholeAndFitsAnyValidName)
{
    // mkdtemp writes the chosen name over the six X's, so this must be an array and not a pointer
    // to a literal.
    char dir_template[] = "/tmp/quorvel-units-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    // The second name is already as long as a file name may be, so temporary_name cannot simply
    // add its 15 characters of suffix: it has to shorten the base.
    for (const std::string& base : {std::string("quorvel.prom"), std::string(NAME_MAX, 'n')}) {
        const std::string tmp = temporary_name(base);
        EXPECT_LE(tmp.size(), static_cast<size_t>(NAME_MAX)) << base.size();
        EXPECT_EQ(tmp.front(), '.');
        EXPECT_EQ(tmp.substr(tmp.size() - 15), ".quorvel-XXXXXX");

        const std::string path = dir + "/" + base;
        std::string why;
        ASSERT_TRUE(replace_file(path, "old\n", why)) << why;
        ASSERT_TRUE(replace_file(path, "new\n", why)) << why;
        std::ifstream in(path);
        std::stringstream got;
        got << in.rdbuf();
        EXPECT_EQ(got.str(), "new\n");
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644U);
        EXPECT_EQ(unlink(path.c_str()), 0) << "nothing else is left in the folder";
    }
    std::string why;
    EXPECT_FALSE(replace_file(dir + "/", "x", why));
    EXPECT_FALSE(replace_file(dir + "/no/such/dir/f", "x", why));
    EXPECT_NE(why.find("cannot create a file in"), std::string::npos) << why;
    // rmdir removes only an empty folder, so it also shows that neither the replacements nor the
    // failed calls left a temporary file in it.
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "the folder is empty";
}

TEST(Grid, LaysOutEscapesAndFitsATerminal)
{
    // After the name come a width hint, whether the cells align right, and whether they may be
    // cut. A hint below 1 is a share of the terminal, one of 1 or more a number of columns.
    const std::vector<grid_column> cols{
        {"NAME", 0.2, false, false}, {"SIZE", 5, true, false}, {"KIND", 6, false, false}, {"MAKER", 0.1, false, true}};
    const std::vector<std::vector<std::string>> rows{{"DIMM A1", "16G", "DDR4", "Kingston"}, {"B\x7f", "", "", ""}};
    // The blanks after B\x7f in the aligned form: widths 7, 4 and 6 with a separator each make 20,
    // less the 5 shown characters and the space written in the text. At 24 columns NAME is 6 wide,
    // so 19 less 5 gives the same 14 with no extra space.
    const std::string gap(14, ' ');
    const struct {
        const char* what;
        grid_form form;
        bool headings;
        // 0 sets no limit. For 24, the full widths 7, 4, 6 and 8 with three separators make 28;
        // MAKER goes from 8 to its heading's 5, then NAME from 7 to 6, which brings the line to
        // 24.
        int terminal;
        std::string want;
    } cases[] = {
        // The widest cell, at least the heading (SIZE), or an absolute hint
        // where wider than both (KIND); the last column is not filled, nor
        // are empty cells at a line's end beyond their separators.
        {"aligned", grid_form::aligned, true, 0,
         "NAME    SIZE KIND   MAKER\nDIMM A1  16G DDR4   Kingston\nB\\x7f " + gap + "\n"},
        {"no headings", grid_form::aligned, false, 0, "DIMM A1  16G DDR4   Kingston\nB\\x7f " + gap + "\n"},
        // Too wide for 24 columns: the column that may be cut is cut to its
        // heading, then the one with a share narrows; a cell wider than a
        // column that may not be cut runs on, and its line goes on below.
        {"a terminal of 24", grid_form::aligned, true, 24,
         "NAME   SIZE KIND   MAKER\nDIMM A1\n        16G DDR4   Kings\nB\\x7f" + gap + "\n"},
        {"raw", grid_form::raw, true, 0, "NAME SIZE KIND MAKER\nDIMM\\x20A1 16G DDR4 Kingston\nB\\x7f   \n"},
        {"pairs", grid_form::pairs, true, 0,
         "NAME=\"DIMM A1\" SIZE=\"16G\" KIND=\"DDR4\" MAKER=\"Kingston\"\n"
         "NAME=\"B\\x7f\" SIZE=\"\" KIND=\"\" MAKER=\"\"\n"},
    };
    for (const auto& c : cases) {
        grid_options o;
        o.form = c.form;
        o.headings = c.headings;
        o.terminal_width = c.terminal;
        EXPECT_EQ(draw_grid(cols, rows, o), c.want) << c.what;
    }
    EXPECT_EQ(draw_grid(cols, {}, grid_options{}), "") << "no rows, no heading";

    // A backslash shows as \x5c where it could be read as an escape (always
    // in raw lines and pairs); quotes, dollars and backquotes mean
    // something to a shell reading the pairs; bytes beyond ASCII are
    // escaped one by one in raw lines and pairs.
    const std::vector<grid_column> one{{"A", 0, false, false}};
    grid_options o;
    o.headings = false;
    EXPECT_EQ(draw_grid(one, {{"a\\b \\x7F"}}, o), "a\\b \\x5cx7F\n");
    // A space parts the cells of a raw line, so one inside a cell has to be escaped; the quotes of
    // the pairs form make that needless below.
    o.form = grid_form::raw;
    EXPECT_EQ(draw_grid(one, {{"a\\b \\x7F"}}, o), "a\\x5cb\\x20\\x5cx7F\n");
    o.form = grid_form::pairs;
    EXPECT_EQ(draw_grid(one, {{"\"$`\\ \xc3\xa9"}}, o), "A=\"\\x22\\x24\\x60\\x5c \\xc3\\xa9\"\n");
}

TEST(Grid, AnEscapeIsNeverCutAndWidthsFollowTheLocale)
{
    const std::vector<grid_column> cols{{"P", 0.1, false, true}, {"Z", 0, false, false}};
    grid_options o;
    o.headings = false;
    // The cell needs 5 columns, the separator and z 2 more. With 3 left for P, the 4 of the escape
    // do not fit after the letter, so two blanks take their place.
    o.terminal_width = 5;
    // "P\x01" is 5 columns; cut to 3, the escape goes whole.
    EXPECT_EQ(draw_grid(cols, {{"P\x01", "z"}}, o), "P   z\n");
    // Without this locale the rest cannot be tested. The locale belongs to the whole process, so
    // the last line sets it back to C for the tests that follow.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
        GTEST_SKIP() << "no C.UTF-8 locale";
    o.terminal_width = 0;
    // é is one column, a C1 control none that can be shown: it is escaped.
    EXPECT_EQ(draw_grid(cols, {{"\xc3\xa9", "z"}, {"ab", "z"}}, o), "\xc3\xa9  z\nab z\n");
    EXPECT_EQ(draw_grid(cols, {{"\xc2\x85", "z"}}, o), "\\xc2\\x85 z\n");
    (void)std::setlocale(LC_CTYPE, "C");
}

TEST(Kind, AValueTheFirmwareGivesAsUnknownIsBlank)
{
    // Widths in bits, total before data. More total than data bits means ECC, equal widths none; a
    // total below the data width, a total of 0 or a data width of 0xFFFF cannot be judged and
    // gives a blank.
    struct {
        uint16_t total, data;
        const char* ecc;
    } widths[] = {{72, 64, "yes"}, {64, 64, "no"}, {64, 72, ""}, {0, 64, ""}, {72, 0xFFFF, ""}};
    for (const auto& w : widths)
        EXPECT_EQ(ecc_text(w.total, w.data), w.ecc) << w.total << "/" << w.data;
    EXPECT_EQ(technology_text(2), "") << "Unknown";
    EXPECT_EQ(technology_text(3), "DRAM");
    EXPECT_EQ(technology_text(1), "Other");
    // Bit 2 alone gives a blank, but beside bit 7 it is merely left out; no bit at all reads None,
    // which is an answer and not a blank.
    EXPECT_EQ(type_detail_text(1u << 2), "") << "Unknown alone";
    EXPECT_EQ(type_detail_text((1u << 2) | (1u << 7)), "Synchronous") << "Unknown beside a known flag";
    EXPECT_EQ(type_detail_text(0), "None");
    EXPECT_EQ(operating_modes_text(1u << 2), "");
    EXPECT_EQ(operating_modes_text(1u << 3), "Volatile memory");
}
