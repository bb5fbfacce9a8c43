// SPDX-License-Identifier: MIT
// The exported functions end to end: the real shared library reads the
// real fixed path, inside a private mount namespace that shows it a table
// of our own (tools/with-dmi-table). Skipped where no namespace can be made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "files.hpp"
#include "json_check.hpp"
#include "report_facts.hpp"
#include "table_builder.hpp"

using qtest::bytes;

namespace {

// The exit status that means "no namespace here". run() passes it on without a failure, and its
// callers turn it into a skipped test.
const int k_skip = 77;

// `status` stays -1 when the command could not be started. `lines` holds standard output without
// the newlines, one line for each step of the probe in these tests.
struct run_result {
    int status = -1;
    std::vector<std::string> lines;
    std::string errors;  // standard error: with-dmi-table's reason for a skip
};

// A scratch folder for one test, removed afterwards.
struct scratch {
    // The destructor deletes the folder, so a scratch must not be copied: the first copy to go
    // would remove it for the others.
    std::string dir;
    scratch()
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/quorvel-e2e-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            dir = tmpl;
        } else {
            // A constructor cannot return a failure, so the test is marked failed and `dir` names
            // a path that does not exist. Later writes then fail with their own message.
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            dir = "/nonexistent/quorvel-e2e";
        }
    }
    ~scratch() { (void)std::system(("rm -rf '" + dir + "'").c_str()); }
    // Returns the path even when the write failed. The check is EXPECT because ASSERT needs a
    // function that returns void.
    std::string write(const std::string& name, const bytes& b) const
    {
        const std::string path = dir + "/" + name;
        EXPECT_TRUE(qtest::write_file(path, b)) << path;
        return path;
    }
};

// A failed read is not reported, since the text only serves messages.
std::string read_text(const std::string& path)
{
    bytes b;
    (void)qtest::read_file(path, b);
    return std::string(b.begin(), b.end());
}

// Runs the probe with `steps` under with-dmi-table `how` (a table file, or
// a mode and its file).
run_result run(const std::string& how, const std::string& steps)
{
    const scratch s;
    // Standard error goes to a file to keep it out of the lines compared. The folder goes when
    // run() returns, so the text is read into the result before that.
    const std::string err = s.dir + "/stderr";
    const char* wrapper = std::getenv("QUORVEL_PROBE_WRAPPER");
    // Bounded in time: a call that hangs fails its test instead of the run.
    const std::string cmd = "timeout -k 5 60 " + std::string(QUORVEL_WITH_DMI_TABLE) + " " + how + " " +
                            (wrapper ? std::string(wrapper) + " " : "") + QUORVEL_PROBE + " " + steps + " 2>" + err;
    run_result r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    std::string out;
    char buf[4096];
    size_t n;
    // Output is drained to its end before pclose; a child with more to say than the pipe holds
    // would otherwise not finish normally.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int st = pclose(p);
    // Death by a signal is given as 128 plus its number, as shells do: signal 11 becomes 139.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.errors = read_text(err);
    if (r.status != 0 && r.status != k_skip)
        ADD_FAILURE() << cmd << "\nexit " << r.status << ", standard error:\n" << r.errors;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Every report the library hands out must parse.
        std::string why;
        // rfind with position 0 tests for a prefix. Counts, error texts and other lines are not
        // held to be JSON.
        if (line.rfind("{\"total_mb\":", 0) == 0) {
            EXPECT_TRUE(qtest::json_valid(line, &why)) << why << ": " << line;
        }
        r.lines.push_back(line);
    }
    return r;
}

// A macro because GTEST_SKIP and ASSERT_EQ return from the function they stand in, which must be
// the test itself. It declares `var` and expands to several statements, so it cannot be the
// unbraced body of an if or a loop. Within a loop, a skip ends the whole test.
#define RUN_OR_SKIP(var, ...)                                                                                          \
    const run_result var = run(__VA_ARGS__);                                                                           \
    if (var.status == k_skip)                                                                                          \
        GTEST_SKIP() << var.errors;                                                                                    \
    ASSERT_EQ(var.status, 0)

std::string kernel_total()
{
    const run_result r = run("--none", "total");
    // The "?" makes a comparison fail visibly where lines[0] of an empty vector would be
    // undefined.
    return r.lines.empty() ? "?" : r.lines[0];
}

std::string empty_report()
{
    // The total is still reported when no table can be read, so only the slots are empty.
    return "{\"total_mb\":" + kernel_total() + ",\"slots\":[]}";
}

const char k_no_root[] = "[cannot open DMI table (need root)]";

// Reports are compared as text, so the order of keys and the lack of spaces count. A fitted slot
// has ten keys, an empty one just its name and a size of 0.
const char k_desktop_slots[] =
    "{\"slot\":\"DIMM A1\",\"size_mb\":16384,\"type\":\"DDR4\",\"speed_mts\":3200,\"configured_speed_mts\":3200,"
    "\"manufacturer\":\"Kingston\",\"part_number\":\"KHX3200C16D4/16GX\",\"serial\":\"501C661C\","
    "\"voltage_mv\":1200,\"form_factor\":\"DIMM\"},"
    "{\"slot\":\"DIMM A2\",\"size_mb\":0},"
    "{\"slot\":\"DIMM B1\",\"size_mb\":16384,\"type\":\"DDR4\",\"speed_mts\":3200,\"configured_speed_mts\":3200,"
    "\"manufacturer\":\"Kingston\",\"part_number\":\"KHX3200C16D4/16GX\",\"serial\":\"4E396332\","
    "\"voltage_mv\":1200,\"form_factor\":\"DIMM\"},"
    "{\"slot\":\"DIMM B2\",\"size_mb\":0}";

std::string desktop_report()
{
    return "{\"total_mb\":" + kernel_total() + ",\"slots\":[" + k_desktop_slots + "]}";
}

TEST(EndToEnd, NoTableAtThePath)
{
    RUN_OR_SKIP(r, "--none", "version error errptr count error count json error errptr");
    // One line for each step. The error is "[]" until the first count fails, and the text then
    // stays through the second count and the report.
    const std::vector<std::string> want{"1.0.0", "[]",           "same",    "-1",  k_no_root,
                                        "-1",    empty_report(), k_no_root, "same"};
    EXPECT_EQ(r.lines, want);
}

// As for a caller without root: a table it may not read, and no capability
// to override that.
TEST(EndToEnd, ACallerWhoMayNotReadTheTableIsToldWhyEveryTime)
{
    scratch s;
    const std::string t = s.write("desktop", qtest::desktop_4slot());
    RUN_OR_SKIP(r, "--unreadable " + t, "count error count json error");
    const std::vector<std::string> want{"-1", k_no_root, "-1", empty_report(), k_no_root};
    EXPECT_EQ(r.lines, want);
}

// A file the kernel calls 4096 bytes long that reads fewer.
std::string short_reading_sysfs_file()
{
    // The first file that stat calls longer than what is read from it will do. One that yields
    // nothing is passed over, since an unreadable file would look the same.
    for (const char* f : {"/sys/devices/system/cpu/online", "/sys/kernel/uevent_seqnum", "/sys/kernel/profiling"}) {
        struct stat st;
        bytes got;
        (void)qtest::read_file(f, got);
        if (stat(f, &st) == 0 && st.st_size > static_cast<off_t>(got.size()) && !got.empty())
            return f;
    }
    return "";
}

TEST(EndToEnd, EachFailureHasItsTextIsRetriedAndClosesTheFile)
{
    scratch s;
    const std::string empty = s.write("empty", {});

    // A FIFO that nobody holds open must not make the open wait for a
    // writer; one held open by a writer must read as empty just the same.
    const std::string lone_fifo = s.dir + "/lone-fifo";
    ASSERT_EQ(mkfifo(lone_fifo.c_str(), 0600), 0);
    const std::string fifo = s.dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // On Linux, O_RDWR opens a FIFO at once, where O_WRONLY would wait for a reader. The
    // descriptor stays open until all cases have run, and O_CLOEXEC keeps the probe from
    // inheriting it.
    const int fifo_fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo_fd, 0);

    // Sparse files: the largest size a table may have, and one past the
    // 32-bit length. Both get an address-space limit of 1 GiB, or, under a
    // sanitizer, whose allocator ignores that limit, a largest block of
    // 1 GiB; the first then fails to allocate, and the second must be
    // refused before it allocates, or it would fail the same way.
    const std::string largest = s.dir + "/largest";
    ASSERT_EQ(truncate(s.write("largest", {}).c_str(), 0xFFFFFFFFll), 0);
    const std::string huge = s.dir + "/huge";
    // Cut to 32 bits, this size would be 200, a believable table, so the length has to be checked
    // before it is narrowed.
    ASSERT_EQ(truncate(s.write("huge", {}).c_str(), (1ll << 32) + 200), 0);
    // The trailing space is needed because this text is put directly before the first step, "fds".
    const std::string limit = QUORVEL_SANITIZED ? "" : "aslimit 1024 ";
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept in front. The setting reaches the probe through the environment
    // that popen passes on, and allocator_may_return_null turns a refused allocation into a null
    // pointer instead of an abort.
    setenv(
        "ASAN_OPTIONS",
        ((asan != nullptr ? std::string(asan) + ":" : "") + "allocator_may_return_null=1:max_allocation_size_mb=1024")
            .c_str(),
        1);

    struct failure_case {
        std::string name, how, text, steps;
    };
    std::vector<failure_case> cases{
        {"empty file", empty, "[empty DMI table]", ""},
        {"FIFO with a writer", "--bind " + fifo, "[empty DMI table]", ""},
        {"FIFO without a writer", "--bind " + lone_fifo, "[empty DMI table]", ""},
        {"no memory for the copy", "--bind " + largest, "[oom]", limit},
        {"too long for a 32-bit length", "--bind " + huge, "[DMI table too large]", limit},
    };
    const std::string sysfs = short_reading_sysfs_file();
    if (!sysfs.empty())
        cases.push_back({"short read", "--bind " + sysfs, "[DMI read failed]", ""});
    else
        ADD_FAILURE() << "no sysfs file that reads short found; the short read goes untested";

    for (const failure_case& c : cases) {
        // Open descriptors are counted before the first call and after the failures, so a file
        // left open by one of them would raise a later number.
        const run_result r = run(c.how, c.steps + "fds count error fds count error json error fds");
        if (r.status == k_skip)
            GTEST_SKIP() << r.errors;
        EXPECT_EQ(r.status, 0) << c.name;
        std::vector<std::string> want;
        // The limit step prints a line of its own, which moves the rest down by one.
        if (!c.steps.empty())
            want.push_back("aslimit 0");
        // The number of open descriptors depends on the environment, so the run's first figure is
        // the measure for its later ones.
        const std::string fds = r.lines.size() > want.size() ? r.lines[want.size()] : "?";
        for (const std::string& line :
             {fds, std::string("-1"), c.text, fds, std::string("-1"), c.text, empty_report(), c.text, fds})
            want.push_back(line);
        EXPECT_EQ(r.lines, want) << c.name;
    }
    close(fifo_fd);
}

TEST(EndToEnd, TablesOfOneToThreeBytesLoadAndHoldNothing)
{
    scratch s;
    // Shorter than a structure's 4-byte header, these still load: the count is 0 rather than -1,
    // and the error stays "[]".
    for (const bytes& b : {bytes{17}, bytes{17, 40}, bytes{17, 40, 0}}) {
        RUN_OR_SKIP(r, s.write("tiny", b), "count error json error");
        const std::vector<std::string> want{"0", "[]", empty_report(), "[]"};
        EXPECT_EQ(r.lines, want) << b.size() << " bytes";
    }
}

TEST(EndToEnd, ALoadedTableIsKeptWhateverHappensToTheFile)
{
    scratch s;
    RUN_OR_SKIP(r, s.write("desktop", qtest::desktop_4slot()), "fds count fds trunc count rm count json fds");
    ASSERT_FALSE(r.lines.empty());
    const std::string fds = r.lines[0];
    // The count and the full report come out the same after the file is truncated and removed, so
    // they cannot be read from it again. The equal "fds" lines show that it is not held open
    // either.
    const std::vector<std::string> want{fds, "2", fds, "trunc 0", "2", "rm 0", "2", desktop_report(), fds};
    EXPECT_EQ(r.lines, want);
}

TEST(EndToEnd, AFailedLoadIsRetriedAndItsTextKeptUntilTheNextReport)
{
    scratch s;
    const std::string t = s.write("desktop", qtest::desktop_4slot());
    RUN_OR_SKIP(r, "--none", "count put " + t + " count error total json error");
    // The second count finds the table just put there and gives 2, yet the error still holds the
    // first failure's text. Only after the report succeeds does it read "[]".
    const std::vector<std::string> want{"-1", "put 0", "2", k_no_root, kernel_total(), desktop_report(), "[]"};
    EXPECT_EQ(r.lines, want);
}

TEST(EndToEnd, RealisticMachines)
{
    // `slots` is the number of entries in the report; `fitted` is both the count and the number of
    // entries with full details. The server has 2 x 24 slots and 2 x 8 modules.
    struct machine {
        const char* name;
        bytes table;
        int slots, fitted;
    };
    const machine machines[] = {
        {"desktop, 4 slots, 2 empty", qtest::desktop_4slot(), 4, 2},
        {"2-socket server, 48 slots", qtest::server_2socket(24, 8), 48, 16},
        {"laptop, soldered memory", qtest::laptop_soldered(), 2, 2},
        {"old machine, short devices", qtest::old_machine(), 4, 3},
        {"virtual machine, 128 slots", qtest::vm_128slot(), 128, 1},
    };
    scratch s;
    for (const machine& m : machines) {
        RUN_OR_SKIP(r, s.write("table", m.table), "count json error");
        // Fatal, because the checks below index all three lines.
        ASSERT_EQ(r.lines.size(), 3u) << m.name;
        EXPECT_EQ(r.lines[0], std::to_string(m.fitted)) << m.name;
        std::string why;
        EXPECT_TRUE(qtest::json_valid(r.lines[1], &why)) << m.name << ": " << why;
        EXPECT_EQ(qtest::entries(r.lines[1]), m.slots) << m.name;
        EXPECT_EQ(qtest::full_entries(r.lines[1]), m.fitted) << m.name;
        EXPECT_EQ(r.lines[2], "[]") << m.name;
    }
}

TEST(EndToEnd, TheDesktopReportInFull)
{
    scratch s;
    RUN_OR_SKIP(r, s.write("desktop", qtest::desktop_4slot()), "json");
    // Comparing the whole vector also shows that the probe printed nothing besides the report.
    EXPECT_EQ(r.lines, std::vector<std::string>{desktop_report()});
}

TEST(EndToEnd, TheOldMachineReportInFull)
{
    scratch s;
    RUN_OR_SKIP(r, s.write("old", qtest::old_machine()), "json");
    // DIMM0 has its strings, while DIMM2 and DIMM3 are too short for them and still give their
    // speed, 133. None reaches the configured speed or the voltage, which are 0. The total is the
    // kernel's figure, not the sum of the slots.
    const std::string want =
        "{\"total_mb\":" + kernel_total() +
        ",\"slots\":["
        "{\"slot\":\"DIMM0\",\"size_mb\":256,\"type\":\"SDRAM\",\"speed_mts\":133,\"configured_speed_mts\":0,"
        "\"manufacturer\":\"Manufacturer0\",\"part_number\":\"PartNum0\",\"serial\":\"SerNum0\",\"voltage_mv\":0,"
        "\"form_factor\":\"DIMM\"},"
        "{\"slot\":\"DIMM1\",\"size_mb\":0},"
        "{\"slot\":\"DIMM2\",\"size_mb\":256,\"type\":\"SDRAM\",\"speed_mts\":133,\"configured_speed_mts\":0,"
        "\"manufacturer\":\"\",\"part_number\":\"\",\"serial\":\"\",\"voltage_mv\":0,\"form_factor\":\"DIMM\"},"
        "{\"slot\":\"DIMM3\",\"size_mb\":256,\"type\":\"SDRAM\",\"speed_mts\":133,\"configured_speed_mts\":0,"
        "\"manufacturer\":\"\",\"part_number\":\"\",\"serial\":\"\",\"voltage_mv\":0,\"form_factor\":\"DIMM\"}]}";
    EXPECT_EQ(r.lines, std::vector<std::string>{want});
}

}  // namespace
