// SPDX-License-Identifier: MIT
#include "core.hpp"

#include <sys/sysinfo.h>

#include "dimm.hpp"
#include "loader.hpp"
#include "report.hpp"

namespace quorvel {

char g_err[k_err_size];

void set_err(const char* text)
{
    // Stopping at k_err_size - 1 keeps room for the NUL, so a longer text is cut to 255
    // characters.
    unsigned i = 0;
    for (; text[i] != '\0' && i + 1 < k_err_size; ++i)
        g_err[i] = text[i];
    g_err[i] = '\0';
}

int32_t ram_mb(uint64_t totalram, uint64_t mem_unit)
{
    uint64_t bytes;
    // A wrapped product would pass for a small machine, so overflow is caught before the shift.
    // For example, 2097152 units of 4096 bytes make 8589934592 bytes, which gives 8192.
    if (__builtin_mul_overflow(totalram, mem_unit, &bytes))
        return INT32_MAX;
    const uint64_t mb = bytes >> 20;
    return mb > INT32_MAX ? INT32_MAX : static_cast<int32_t>(mb);
}

int32_t total_mb()
{
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return -1;
    return ram_mb(si.totalram, si.mem_unit);
}

int32_t slot_count()
{
    if (!load_smbios())
        return -1;  // g_err says why
    // Index -1 with no record asks for the count of devices whose size is above 0.
    return for_each_dimm(loaded_table(), -1, nullptr);
}

const char* report_line(int32_t* listed)
{
    g_err[0] = '\0';
    const int32_t total = total_mb();
    // Without the table the report lists no slots; g_err keeps the reason.
    const bool loaded = load_smbios() != 0;
    const tbl_view t = loaded_table();
    write_report(g_json, total, loaded ? &t : nullptr, listed);
    return g_json;
}

}  // namespace quorvel
