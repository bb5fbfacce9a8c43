// SPDX-License-Identifier: MIT
// The last-error text, which the loader writes and quorvel_last_error()
// hands out, and the kernel's total: the state quorvel.cpp, the unit behind
// the five exports, shares with the other units.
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

}  // namespace quorvel
