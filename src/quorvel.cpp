// SPDX-License-Identifier: MIT
// The library's only door: the five exported functions and the shared
// last-error text.
#include "quorvel.h"

#include <sys/sysinfo.h>

#include <cstdint>

#include "dimm.hpp"
#include "last_error.hpp"
#include "loader.hpp"
#include "report.hpp"

#define QUORVEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace quorvel {

char g_err[k_err_size];

void set_err(const char* text)
{
    unsigned i = 0;
    for (; text[i] != '\0' && i + 1 < k_err_size; ++i)
        g_err[i] = text[i];
    g_err[i] = '\0';
}

int32_t ram_mb(uint64_t totalram, uint64_t mem_unit)
{
    uint64_t bytes;
    if (__builtin_mul_overflow(totalram, mem_unit, &bytes))
        return INT32_MAX;
    const uint64_t mb = bytes >> 20;
    return mb > INT32_MAX ? INT32_MAX : static_cast<int32_t>(mb);
}

namespace {

int32_t total_mb()
{
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return -1;
    return ram_mb(si.totalram, si.mem_unit);
}

}  // namespace

}  // namespace quorvel

QUORVEL_EXPORT const char* quorvel_version(void)
{
    return QUORVEL_VERSION_STRING;
}

QUORVEL_EXPORT const char* quorvel_last_error(void)
{
    return quorvel::g_err;
}

QUORVEL_EXPORT int quorvel_total_mb(void)
{
    return quorvel::total_mb();
}

QUORVEL_EXPORT int quorvel_slot_count(void)
{
    using namespace quorvel;
    if (!load_smbios())
        return -1;  // g_err says why
    return for_each_dimm(loaded_table(), -1, nullptr);
}

QUORVEL_EXPORT const char* quorvel_get_json(void)
{
    using namespace quorvel;
    g_err[0] = '\0';
    const int32_t total = total_mb();
    // Without the table the report lists no slots; g_err keeps the reason.
    const bool loaded = load_smbios() != 0;
    const tbl_view t = loaded_table();
    write_report(g_json, total, loaded ? &t : nullptr);
    return g_json;
}
