// SPDX-License-Identifier: MIT
// The vector terminator search finds what a byte-at-a-time search finds,
// from every start, on every table the builder makes and on the fuzzer's
// corpus (its generated seeds and every input kept from a fault).
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exact_buffer.hpp"
#include "files.hpp"
#include "plain_search.hpp"
#include "table.hpp"
#include "table_builder.hpp"

using qtest::bytes;

namespace {

// Every start and, for each, the whole table and a few shorter ends.
void expect_same_everywhere(const bytes& b, const std::string& name)
{
    const qtest::exact_table t(b);
    const uint8_t* p = t.block.get();
    const uint64_t len = b.size();
    for (uint64_t from = 0; from + 1 < len; ++from) {
        for (uint64_t end : {len, from + 2, from + 17, from + 18, from + 33}) {
            if (end > len)
                continue;
            ASSERT_EQ(quorvel::find_double_nul(p, from, end), qtest::plain_find_double_nul(p, from, end))
                << name << " from " << from << " end " << end;
        }
    }
}

std::vector<std::pair<std::string, bytes>> files_in(const std::string& dir)
{
    std::vector<std::pair<std::string, bytes>> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        bytes b;
        if (qtest::read_file(dir + "/" + e->d_name, b))
            out.emplace_back(e->d_name, b);
    }
    closedir(d);
    return out;
}

TEST(TerminatorSearch, MatchesThePlainSearchOnBuiltTables)
{
    const std::pair<const char*, bytes> tables[] = {
        {"desktop", qtest::desktop_4slot()},
        {"server", qtest::server_2socket(24, 8)},
        {"laptop", qtest::laptop_soldered()},
        {"old", qtest::old_machine()},
        {"vm", qtest::vm_128slot()},
        {"zeros", bytes(100, 0)},
        {"no pair", bytes(100, 0xFF)},
        {"alternating",
         [] {
             bytes b(100, 0);
             for (size_t i = 0; i < b.size(); i += 2)
                 b[i] = 1;
             return b;
         }()},
    };
    for (const auto& [name, b] : tables)
        expect_same_everywhere(b, name);
}

TEST(TerminatorSearch, MatchesThePlainSearchOnTheFuzzCorpus)
{
    size_t n = 0;
    for (const std::string dir : {QUORVEL_TABLES_DIR, QUORVEL_REGRESSIONS_DIR}) {
        for (const auto& [name, b] : files_in(dir)) {
            expect_same_everywhere(b, name);
            ++n;
        }
    }
    EXPECT_GT(n, 0u) << "no corpus found";
}

TEST(TerminatorSearch, EveryPairPositionInAWindow)
{
    // A lone double NUL at each position of a 64-byte window, all else 0x01.
    for (size_t at = 0; at + 1 < 64; ++at) {
        bytes b(64, 1);
        b[at] = b[at + 1] = 0;
        expect_same_everywhere(b, "pair at " + std::to_string(at));
    }
}

}  // namespace
