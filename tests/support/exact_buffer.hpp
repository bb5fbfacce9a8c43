// SPDX-License-Identifier: MIT
// Tables handed to the library in heap blocks of exactly their size, so
// that AddressSanitizer and valgrind catch a read one byte past the end.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "table.hpp"

namespace qtest {

struct exact_table {
    std::unique_ptr<uint8_t[]> block;
    uint32_t len = 0;

    explicit exact_table(const std::vector<uint8_t>& b)
        : block(new uint8_t[b.empty() ? 1 : b.size()]), len(static_cast<uint32_t>(b.size()))
    {
        if (!b.empty())
            std::memcpy(block.get(), b.data(), b.size());
    }
    quorvel::tbl_view view() const { return quorvel::tbl_view{block.get(), len}; }
};

}  // namespace qtest
