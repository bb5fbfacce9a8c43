// SPDX-License-Identifier: MIT
// The frame: version, last-error text and the kernel's RAM figure.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "core.hpp"
#include "quorvel.h"

using namespace quorvel;

namespace {

// The interface's version, which a release that keeps the five functions
// leaves as it is: not the release's.
TEST(Frame, VersionMatchesTheHeader)
{
    EXPECT_STREQ(quorvel_version(), "1.0.0");
    EXPECT_STREQ(quorvel_version(), QUORVEL_VERSION_STRING);
    // On two const char* values this compares addresses, so both calls must return the same
    // string, not equal copies.
    EXPECT_EQ(quorvel_version(), quorvel_version());
    const std::string parts = std::to_string(QUORVEL_VERSION_MAJOR) + "." + std::to_string(QUORVEL_VERSION_MINOR) +
                              "." + std::to_string(QUORVEL_VERSION_PATCH);
    EXPECT_EQ(parts, QUORVEL_VERSION_STRING);
}

TEST(Frame, LastErrorIsOneBufferThatKeepsTheLastText)
{
    // Taken before the first set_err here and compared again at the end: setting a text must
    // overwrite the buffer, not move it.
    const char* p = quorvel_last_error();
    EXPECT_EQ(p, quorvel_last_error());
    set_err("empty DMI table");
    EXPECT_STREQ(quorvel_last_error(), "empty DMI table");
    const std::string too_long(400, 'e');
    set_err(too_long.c_str());
    EXPECT_EQ(std::string(quorvel_last_error()), too_long.substr(0, k_err_size - 1));
    EXPECT_EQ(p, quorvel_last_error());
    // Leaves no text behind for tests that run later in this process.
    g_err[0] = '\0';
}

TEST(Frame, RamArithmeticRoundsDownAndSaturates)
{
    struct ram_case {
        uint64_t totalram, unit;
        int32_t mb;
    };
    // 2097152 units of 4096 bytes are 8589934592 bytes, so 8192 MiB; one byte short of 1 MiB gives
    // 0. 2147483647 MiB is the largest figure int32_t holds, and larger totals stay there.
    const ram_case cases[] = {
        {8589934592ull, 1, 8192},
        {2097152ull, 4096, 8192},
        {1048575ull, 1, 0},
        {1048576ull, 1, 1},
        {0, 4096, 0},
        {(1ull << 20) * 2147483647ull, 1, 2147483647},
        {1ull << 51, 1, 2147483647},     // 2^31 MiB no longer wraps to -2^31
        {1ull << 52, 1, 2147483647},     // nor 2^32 MiB to 0
        {UINT64_MAX, 4096, 2147483647},  // the product overflows 64 bits
        {UINT64_MAX, 1, 2147483647},
    };
    for (const ram_case& c : cases)
        EXPECT_EQ(ram_mb(c.totalram, c.unit), c.mb) << c.totalram << " x " << c.unit;
}

TEST(Frame, TotalMatchesTheKernelsMemTotal)
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    // Stays at -1 when the file or the line is absent, which skips the test rather than failing
    // it.
    long long kib = -1;
    while (meminfo >> key) {
        if (key == "MemTotal:") {
            meminfo >> kib;
            break;
        }
        meminfo.ignore(1 << 10, '\n');
    }
    if (kib < 0)
        GTEST_SKIP() << "no MemTotal in /proc/meminfo";
    // Integer division drops a partial MiB: 2047 KiB would have to be reported as 1.
    EXPECT_EQ(quorvel_total_mb(), kib / 1024);
}

}  // namespace
