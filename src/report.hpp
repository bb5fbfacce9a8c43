// SPDX-License-Identifier: MIT
// The JSON report: one line listing the kernel's total and every memory slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "table.hpp"

namespace quorvel {

inline constexpr size_t k_json_size = 16384;

// The longest entries, separator included (report.cpp derives both from the
// entry formats and checks them at compile time):
//   short  1 + 9 + 63 + 14 = 87: separator, {"slot":", the slot, ","size_mb":0}
//   full   439: 147 characters of fixed text and the separator, four texts of
//          63, a size of 10 digits, two names of 7 and three 16-bit numbers
//          of 5 digits
inline constexpr size_t k_longest_short_entry = 87;
inline constexpr size_t k_longest_full_entry = 439;

// While the text is no longer than this, another entry may follow:
// 16,384 - 257, so that 257 bytes remain, room for the longest short entry,
// the tail "]}" and the NUL with bytes to spare. A full entry may still not
// fit behind it; that one, and every entry after it, is left out.
inline constexpr size_t k_json_soft_limit = 16127;

extern char g_json[k_json_size];

// Writes the whole report into `out` and returns its length. `t` is null
// when the table could not be loaded: the slot list is then empty.
// `listed`, where given, receives the number of entries written.
size_t write_report(char (&out)[k_json_size], int32_t total_mb, const tbl_view* t, int32_t* listed = nullptr);

}  // namespace quorvel
