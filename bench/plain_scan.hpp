// SPDX-License-Identifier: MIT
// Stands in for the library's vector terminator search in the baseline
// copy of the walk: its guard keeps src/scan.hpp out.
#ifndef QUORVEL_SCAN_HPP
#define QUORVEL_SCAN_HPP

#include "plain_search.hpp"

namespace quorvel {

inline uint64_t find_double_nul(const uint8_t* base, uint64_t from, uint64_t end)
{
    return qtest::plain_find_double_nul(base, from, end);
}

}  // namespace quorvel

#endif  // QUORVEL_SCAN_HPP
