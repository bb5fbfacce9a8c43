// The JSON report: one line listing the kernel's total and every memory slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "table.hpp"

namespace quorvel {

inline constexpr size_t k_json_size = 16384;
// While the text is no longer than this, another entry may follow.
inline constexpr size_t k_json_soft_limit = 16127;

extern char g_json[k_json_size];

// Writes the whole report into `out` and returns its length. `t` is null
// when the table could not be loaded: the slot list is then empty.
size_t write_report(char (&out)[k_json_size], int32_t total_mb, const tbl_view* t);

}  // namespace quorvel
