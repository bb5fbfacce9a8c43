// Firmware table access: the one copy of the SMBIOS table, the walk over
// its structures and the lookup of their strings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scan.hpp"

namespace quorvel {

// A table in memory: the loaded copy, or any buffer a test hands in.
struct tbl_view {
    const uint8_t* base;
    uint32_t len;
};

// One structure as the walk yields it. Positions count bytes from the
// table's first byte; `strings` may lie beyond the table, only reads are
// bounded by `end`.
struct smbios_struct {
    const uint8_t* base;  // the table's first byte
    uint8_t type;
    uint8_t length;       // formatted area, header included (4..255)
    uint64_t data;        // first byte of the structure
    uint64_t strings;     // data + length: first byte of the string set
    uint64_t end;         // one past the table's last byte
};

struct tbl_cursor {
    const uint8_t* base;
    uint64_t pos;  // first byte of the next structure
    uint64_t end;
    bool done;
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
    return tbl_cursor{t.base, 0, t.len, t.len < k_header_len};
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
        c.done = true;
        return false;
    }
    const uint64_t s = p + len;
    const uint64_t t = (s + 1 < c.end) ? find_double_nul(c.base, s, c.end) : s;
    if (c.base[p] == k_end_of_table) {
        c.done = true;
        return false;
    }
    out = smbios_struct{c.base, c.base[p], len, p, s, c.end};
    if (t + 2 + k_header_len > c.end)
        c.done = true;
    else
        c.pos = t + 2;
    return true;
}

// Text of string number n (1-based) of a yielded structure, or the empty text.
tbl_text tbl_string(const smbios_struct& s, uint8_t n);

// Little-endian field of `width` bytes at `off` in the structure; 0 when
// any byte of it lies at or beyond the table's end.
uint32_t read_field(const smbios_struct& s, unsigned off, unsigned width);

// The loaded table. Set once, never freed.
extern uint8_t* g_tbl;
extern uint32_t g_tbl_len;

// The kernel's raw SMBIOS table.
inline constexpr char k_dmi_path[] = "/sys/firmware/dmi/tables/DMI";

// 1 when the table is in memory, 0 with the reason in g_err.
int load_smbios();

// The loaded table as a view; only meaningful after load_smbios() gave 1.
tbl_view loaded_table();

}  // namespace quorvel
