// The terminator search, the walk's hot loop: 16 candidate positions per
// step with SSE2, which every x86-64 processor has.
#include <emmintrin.h>

#include "table.hpp"

namespace quorvel {

uint64_t find_double_nul(const uint8_t* base, uint64_t from, uint64_t end)
{
    uint64_t x = from;
    const __m128i zero = _mm_setzero_si128();
    // A step tests candidates x..x+15 and so reads bytes x..x+16.
    while (x + 17 <= end) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + x + 1));
        const unsigned pairs = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero))));
        if (pairs != 0)
            return x + static_cast<unsigned>(__builtin_ctz(pairs));
        x += 16;
    }
    for (; x + 2 <= end; ++x)
        if (base[x] == 0 && base[x + 1] == 0)
            return x;
    return end - 1;
}

}  // namespace quorvel
