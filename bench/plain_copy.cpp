// SPDX-License-Identifier: MIT
// Compiled with the library's namespace renamed and plain_scan.hpp forced
// in first, beside the same sources.
#include "plain_copy.hpp"

#include "report.hpp"
#include "table.hpp"

namespace bench_plain {

size_t report(const uint8_t* table, uint32_t len, char* out)
{
    const quorvel::tbl_view t{table, len};
    return quorvel::write_report(*reinterpret_cast<char(*)[quorvel::k_json_size]>(out), 4096, &t);
}

}  // namespace bench_plain
