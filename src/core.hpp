// SPDX-License-Identifier: MIT
// What the five exports do, as plain functions: the last-error text, the
// kernel's total, the fitted count and the report line. The shared library
// wraps them; the quorvel command calls them directly, so both give the
// same answers from the same code.
#pragma once

#include <cstdint>

namespace quorvel {

// Text of the last table failure; empty when none is recorded.
inline constexpr unsigned k_err_size = 256;
extern char g_err[k_err_size];

void set_err(const char* text);

// Whole MiB of `totalram` units of `mem_unit` bytes, saturating at
// INT32_MAX, also where the byte count would not fit 64 bits.
int32_t ram_mb(uint64_t totalram, uint64_t mem_unit);

// The kernel's usable total in MiB; -1 when it cannot be asked.
int32_t total_mb();

// Populated memory devices of the loaded table; -1 with the reason in
// g_err when it cannot be loaded.
int32_t slot_count();

// The report line in g_json, rebuilt from the kernel's total and the
// loaded table (no slots when it cannot be loaded; g_err keeps why). The
// last error is cleared first, so afterwards it is this report's reason.
// `listed`, where given, receives the number of slots the line lists.
const char* report_line(int32_t* listed = nullptr);

}  // namespace quorvel
