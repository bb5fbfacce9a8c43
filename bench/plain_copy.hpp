// SPDX-License-Identifier: MIT
// A second copy of the walk, the decoder and the report whose terminator
// search goes one byte at a time: the baseline the vector search is
// measured against. The library carries only the vector search.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench_plain {

size_t report(const uint8_t* table, uint32_t len, char* out);

}  // namespace bench_plain
