// Compiled with the library's namespace renamed, beside the same sources.
#include "plain_copy.hpp"

#include "plain_search.hpp"
#include "report.hpp"
#include "table.hpp"

namespace quorvel {

uint64_t find_double_nul(const uint8_t* base, uint64_t from, uint64_t end)
{
    return qtest::plain_find_double_nul(base, from, end);
}

}  // namespace quorvel

namespace bench_plain {

size_t report(const uint8_t* table, uint32_t len, char* out)
{
    const quorvel::tbl_view t{table, len};
    return quorvel::write_report(*reinterpret_cast<char(*)[quorvel::k_json_size]>(out), 4096, &t);
}

}  // namespace bench_plain
