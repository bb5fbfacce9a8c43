// The walk over the table's structures and the lookup of their strings.
// Every read is bounded by the table's end; positions alone may pass it.
#include "table.hpp"

namespace quorvel {

namespace {
constexpr uint8_t k_end_of_table = 127;
constexpr unsigned k_header_len = 4;
}  // namespace

tbl_cursor tbl_begin(tbl_view t)
{
    return tbl_cursor{t.base, 0, t.len, t.len < k_header_len};
}

bool tbl_next(tbl_cursor& c, smbios_struct& out)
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

uint32_t read_field(const smbios_struct& s, unsigned off, unsigned width)
{
    const uint64_t at = s.data + off;
    if (at + width > s.end)
        return 0;
    uint32_t v = 0;
    for (unsigned i = width; i-- > 0;)
        v = (v << 8) | s.base[at + i];
    return v;
}

}  // namespace quorvel
