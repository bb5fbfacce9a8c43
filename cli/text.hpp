// SPDX-License-Identifier: MIT
// Small text rules that every output form shares: sizes, volts, the one
// MiB-to-bytes conversion, terminal-safe text and ASCII name matching.
#pragma once

#include <cstdint>
#include <string>

namespace qcli {

// The report counts sizes in MiB; every output in bytes goes through this.
constexpr uint64_t k_bytes_per_mib = uint64_t{1} << 20;
constexpr uint64_t mib_to_bytes(int64_t mb)
{
    return mb > 0 ? static_cast<uint64_t>(mb) * k_bytes_per_mib : 0;
}

// 16 GiB as "16G", 1.5 GiB as "1.5G", as util-linux prints sizes.
std::string human_size(uint64_t bytes);

// Millivolts as volts, exact and without trailing zeros: 1200 gives "1.2",
// 1 gives "0.001".
std::string volts_text(int64_t mv);

// Text made safe for a terminal: control bytes, DEL, the C1 controls
// (U+0080 to U+009F) and the backslash become \xHH, so that no byte can
// steer the terminal and a literal "\x7F" stays apart from a real DEL.
std::string terminal_safe(const std::string& s);

// `s` without the blanks and tabs around it.
std::string trimmed(const std::string& s);

// A Unix time in UTC, as the log writes it ("2026-01-01T00:00:00Z"), or as
// `format` asks.
std::string utc_time(int64_t t, const char* format = "%Y-%m-%dT%H:%M:%SZ");

// The value of `c` as a digit in `base` (10 or 16); -1 where it is none.
int digit_value(char c, int base);

// Equal when the two differ at most in the case of ASCII letters, in every
// locale (strcasecmp follows the locale: in Turkish "i" is not "I").
bool ascii_iequal(const std::string& a, const char* b);

}  // namespace qcli
