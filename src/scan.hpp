// SPDX-License-Identifier: MIT
// The terminator search, the walk's hot loop: 31 candidate positions per
// step with SSE2, which every x86-64 processor has. Inline, so that the
// walk keeps its position in registers from one structure to the next.
// (A classic guard rather than pragma once: the benchmarks' baseline copy
// of the walk defines it first to put a byte-at-a-time search in its place.)
#ifndef QUORVEL_SCAN_HPP
#define QUORVEL_SCAN_HPP

#include <emmintrin.h>

#include <cstdint>

namespace quorvel {

namespace scan_detail {

// Bit i set: byte i at p is zero (reads p[0..15]).
inline unsigned zero_mask(const uint8_t* p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
}

}  // namespace scan_detail

// Each case returns its own constant offset. The switch is a predicted
// branch where `x + ctz` would be a data dependency, so the walk goes on to
// the next structure without waiting for the mask; structures of a table
// repeat, and the prediction is mostly right. The empty asm keeps the
// compiler from folding the cases back into arithmetic.
// clang-format off
#define QUORVEL_AT(k)       \
    case k:                 \
        asm volatile("");   \
        return x + (k);

// The first position X in [from, end - 2] where bytes X and X+1 are both
// zero, or end - 1 when there is none. The caller guarantees from + 1 < end.
inline uint64_t find_double_nul(const uint8_t* base, uint64_t from, uint64_t end)
{
    uint64_t x = from;
    // A step reads bytes x..x+31 and tests candidates x..x+30.
    while (x + 32 <= end) {
        const unsigned zeros = scan_detail::zero_mask(base + x) | (scan_detail::zero_mask(base + x + 16) << 16);
        const unsigned pairs = zeros & (zeros >> 1) & 0x7FFFFFFFu;
        if (pairs != 0) {
            switch (__builtin_ctz(pairs)) {
                QUORVEL_AT(0) QUORVEL_AT(1) QUORVEL_AT(2) QUORVEL_AT(3) QUORVEL_AT(4) QUORVEL_AT(5)
                QUORVEL_AT(6) QUORVEL_AT(7) QUORVEL_AT(8) QUORVEL_AT(9) QUORVEL_AT(10) QUORVEL_AT(11)
                QUORVEL_AT(12) QUORVEL_AT(13) QUORVEL_AT(14) QUORVEL_AT(15) QUORVEL_AT(16) QUORVEL_AT(17)
                QUORVEL_AT(18) QUORVEL_AT(19) QUORVEL_AT(20) QUORVEL_AT(21) QUORVEL_AT(22) QUORVEL_AT(23)
                QUORVEL_AT(24) QUORVEL_AT(25) QUORVEL_AT(26) QUORVEL_AT(27) QUORVEL_AT(28) QUORVEL_AT(29)
                QUORVEL_AT(30)
            default:
                __builtin_unreachable();
            }
            // clang-format on
        }
        x += 31;
    }
    for (; x + 2 <= end; ++x)
        if (base[x] == 0 && base[x + 1] == 0)
            return x;
    return end - 1;
}

#undef QUORVEL_AT

}  // namespace quorvel

#endif  // QUORVEL_SCAN_HPP
