// SPDX-License-Identifier: MIT
// Firmware table access: the walk over an SMBIOS table's structures, the
// lookup of their strings and the reading of their fields, on any table in
// memory (the loaded copy, or a buffer a test hands in).
//
// The bounds rule, which every reader of table bytes keeps:
//   - A table is its first byte and its length; E is one past its last byte.
//   - Positions are 64-bit byte offsets from the first byte, never pointers:
//     `smbios_struct::data` and `strings` and the cursor's `pos` may lie at
//     or past E without harm, and no pointer outside the table is formed.
//   - Only reads are bounded, each by the function that reads:
//       the walk reads a structure's four header bytes (it steps to a new
//       structure only when four bytes remain before E) and the bytes its
//       terminator search tests, all before E;
//       tbl_string reads nothing at or past E, and a string that reaches E
//       without its NUL ends there;
//       read_u8, read_u16 and read_u32 read a field only when all of it lies
//       before E, and give 0 otherwise.
//   - Nothing else indexes the table: a structure's fields are read through
//     the readers alone, its texts through tbl_string alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scan.hpp"

namespace quorvel {

// A table in memory.
struct tbl_view {
    const uint8_t* base;
    uint32_t len;
};

// One structure as the walk yields it.
struct smbios_struct {
    const uint8_t* base;  // the table's first byte
    uint8_t type;
    uint8_t length;    // formatted area, header included (4..255)
    uint64_t data;     // first byte of the structure
    uint64_t strings;  // data + length: first byte of the string set
    uint64_t end;      // E
};

struct tbl_cursor {
    const uint8_t* base;
    uint64_t pos;  // first byte of the next structure
    uint64_t end;
    bool done;
    // Set when the walk stops anywhere but at the end-of-table structure:
    // at a header with a length under 4, at a structure (its formatted area
    // or its strings) that runs past the end, or at the last byte of a
    // table that lost its end, such as one cut short.
    bool damaged;
};

// A text read from the table: its first byte and its length.
struct tbl_text {
    const char* ptr;
    size_t len;
};

inline constexpr char k_empty_text[] = "";

inline constexpr uint8_t k_end_of_table = 127;
inline constexpr unsigned k_header_len = 4;

// The walk, inline: the cursor stays in registers, which keeps the chain
// from one structure to the next short.
inline tbl_cursor tbl_begin(tbl_view t)
{
    const bool too_short = t.len < k_header_len;
    return tbl_cursor{t.base, 0, t.len, too_short, too_short};
}

inline bool tbl_next(tbl_cursor& c, smbios_struct& out)
{
    if (c.done)
        return false;
    // Four header bytes at c.pos are guaranteed by tbl_begin and by the
    // step to the next structure below.
    const uint64_t p = c.pos;
    const uint8_t len = c.base[p + 1];
    if (len < k_header_len) {
        c.done = c.damaged = true;
        return false;
    }
    const uint64_t s = p + len;
    const uint64_t t = (s + 1 < c.end) ? find_double_nul(c.base, s, c.end) : s;
    if (c.base[p] == k_end_of_table) {
        c.done = true;
        return false;
    }
    out = smbios_struct{c.base, c.base[p], len, p, s, c.end};
    // No header fits behind this structure, so the table ends here without
    // its end-of-table structure.
    if (t + 2 + k_header_len > c.end)
        c.done = c.damaged = true;
    else
        c.pos = t + 2;
    return true;
}

// Text of string number n (1-based) of a yielded structure, or the empty text.
tbl_text tbl_string(const smbios_struct& s, uint8_t n);

// Little-endian fields at `off` in the structure: a byte, a word, a double
// word; 0 when any byte of the field lies at or past E.
uint8_t read_u8(const smbios_struct& s, unsigned off);
uint16_t read_u16(const smbios_struct& s, unsigned off);
uint32_t read_u32(const smbios_struct& s, unsigned off);

}  // namespace quorvel
