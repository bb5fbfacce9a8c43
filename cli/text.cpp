// SPDX-License-Identifier: MIT
#include "text.hpp"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace qcli {

std::string utc_time(int64_t t, const char* format)
{
    // The result with its closing NUL must fit the 32 bytes of buf; a time gmtime_r cannot convert
    // gives an empty string.
    const time_t when = static_cast<time_t>(t);
    struct tm tm {};
    char buf[32] = "";
    if (gmtime_r(&when, &tm) != nullptr)
        (void)std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string human_size(uint64_t bytes)
{
    static const char units[] = "BKMGTPE";
    unsigned e = 0;
    // Stops at E, the last unit, so the shift never passes 60 bits.
    while (e + 1 < sizeof units - 1 && bytes >= (uint64_t{1} << (10 * (e + 1))))
        ++e;
    uint64_t whole = bytes >> (10 * e);
    const uint64_t rest = bytes - (whole << (10 * e));
    // Rounds to the nearest tenth by adding half a unit first; plain bytes have no fraction, and
    // their shift would be by -1. The product fits 64 bits, as rest is below 2^60.
    uint64_t tenth = e == 0 ? 0 : (rest * 10 + (uint64_t{1} << (10 * e - 1))) >> (10 * e);
    // Ten tenths carry into the whole, but the unit stays: 1048575 bytes give 1023 and 10 tenths,
    // so "1024K".
    if (tenth == 10) {
        ++whole;
        tenth = 0;
    }
    std::string text = std::to_string(whole);
    if (tenth != 0)
        text += "." + std::to_string(tenth);
    return text + units[e];
}

std::string volts_text(int64_t mv)
{
    const bool negative = mv < 0;
    // Adding 1 before negating keeps INT64_MIN from overflowing.
    const uint64_t m = negative ? static_cast<uint64_t>(-(mv + 1)) + 1 : static_cast<uint64_t>(mv);
    // Keeps the leading zeros: -1050 leaves 50, then "1050", so "-1.050" and at last "-1.05".
    const std::string frac = std::to_string(1000 + m % 1000);  // the three digits after a leading 1
    std::string s = (negative ? "-" : "") + std::to_string(m / 1000) + "." + frac.substr(1);
    // The point stops this loop, so 10000 becomes "10." and then "10", not "1".
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return s;
}

std::string terminal_safe(const std::string& s)
{
    std::string out;
    char hex[16];
    for (size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Zero at the end of the text, so a final 0xC2 is copied as it is.
        const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (b < 0x20 || b == 0x7F || b == '\\') {
            (void)std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // A C1 control in UTF-8: both of its bytes, as the table shows it.
            (void)std::snprintf(hex, sizeof hex, "\\x%02x\\x%02x", b, next);
            out += hex;
            ++i;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

int digit_value(char c, int base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool ascii_iequal(const std::string& a, const char* b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    // Both must end together, so a mere prefix does not match.
    return i == a.size() && b[i] == '\0';
}

std::string trimmed(const std::string& s)
{
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

}  // namespace qcli
