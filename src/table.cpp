// SPDX-License-Identifier: MIT
// The lookup of a structure's strings and the reading of its fields, both
// bounded by the table's end (the bounds rule in table.hpp).
#include "table.hpp"

namespace quorvel {

namespace {

// Fields lie at any alignment, so they are read byte by byte.
uint32_t read_le(const smbios_struct& s, unsigned off, unsigned width)
{
    const uint64_t at = s.data + off;
    if (at + width > s.end)
        return 0;
    uint32_t v = 0;
    for (unsigned i = width; i-- > 0;)
        v = (v << 8) | s.base[at + i];
    return v;
}

}  // namespace

tbl_text tbl_string(const smbios_struct& s, uint8_t n)
{
    const tbl_text none{k_empty_text, 0};
    if (n == 0 || s.strings >= s.end)
        return none;
    uint64_t x = s.strings;
    for (unsigned k = 1;; ++k) {
        uint64_t n0 = 0;
        while (x + n0 < s.end && s.base[x + n0] != 0)
            ++n0;
        if (k == n)
            return n0 == 0 ? none : tbl_text{reinterpret_cast<const char*>(s.base + x), n0};
        if (n0 == 0)
            return none;  // the set has ended
        x += n0 + 1;
        if (x >= s.end)
            return none;
    }
}

uint8_t read_u8(const smbios_struct& s, unsigned off)
{
    return static_cast<uint8_t>(read_le(s, off, 1));
}

uint16_t read_u16(const smbios_struct& s, unsigned off)
{
    return static_cast<uint16_t>(read_le(s, off, 2));
}

uint32_t read_u32(const smbios_struct& s, unsigned off)
{
    return read_le(s, off, 4);
}

}  // namespace quorvel
