// SPDX-License-Identifier: MIT
// The terminator search one byte at a time: the reference the library's
// vector search is held against, and the benchmarks' baseline.
#pragma once

#include <cstdint>

namespace qtest {

inline uint64_t plain_find_double_nul(const uint8_t* base, uint64_t from, uint64_t end)
{
    for (uint64_t x = from; x + 1 < end; ++x)
        if (base[x] == 0 && base[x + 1] == 0)
            return x;
    return end - 1;
}

}  // namespace qtest
