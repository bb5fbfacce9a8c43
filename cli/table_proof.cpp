// SPDX-License-Identifier: MIT
#include "table_proof.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "table.hpp"

namespace qcli {

namespace {

constexpr uint8_t k_end_of_table = 127;
constexpr uint8_t k_inactive = 126;
constexpr uint8_t k_last_defined_type = 46;
// Where a byte lies, for the readings at every byte.
constexpr uint8_t k_outside = 0, k_in_fields = 1, k_in_tail = 2, k_in_strings = 3;
constexpr uint8_t k_type_system = 1;
constexpr uint8_t k_uuid_offset = 0x08;
constexpr size_t k_uuid_size = 16;
// Shorter texts ("0", "1234") are too common to look for in other strings.
constexpr size_t k_shortest_hunted = 5;

// Every structure type the reference gives a serial number or an asset tag.
constexpr secret_field k_secret_strings[] = {
    {1, 0x07},               // System: Serial Number
    {2, 0x07},  {2, 0x08},   // Baseboard: Serial Number, Asset Tag
    {3, 0x07},  {3, 0x08},   // Chassis: Serial Number, Asset Tag
    {4, 0x20},  {4, 0x21},   // Processor: Serial Number, Asset Tag
    {17, 0x18}, {17, 0x19},  // Memory Device: Serial Number, Asset Tag
    {22, 0x07},              // Portable Battery: Serial Number
    {39, 0x08}, {39, 0x09},  // System Power Supply: Serial Number, Asset Tag Number
};

// The string fields of the types that hold a secret: a string none of
// them names is shown by no decoder.
struct string_fields {
    uint8_t type;
    uint8_t offsets[7];  // 0 ends the list
};
constexpr string_fields k_string_fields[] = {
    {1, {0x04, 0x05, 0x06, 0x07, 0x19, 0x1A}},
    {2, {0x04, 0x05, 0x06, 0x07, 0x08, 0x0A}},
    {3, {0x04, 0x06, 0x07, 0x08}},
    {4, {0x04, 0x07, 0x10, 0x20, 0x21, 0x22}},
    {17, {0x10, 0x11, 0x17, 0x18, 0x19, 0x1A, 0x2B}},
    {22, {0x04, 0x05, 0x06, 0x07, 0x08, 0x0E, 0x14}},
    {39, {0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}},
};

// The Lengths the reference defines for fixed layouts: the first version's
// and the latest version's, every version's lying between at a field's end.
struct length_range {
    uint8_t type;
    uint8_t shortest;
    uint8_t longest;
};
constexpr length_range k_fixed_lengths[] = {
    {0, 0x12, 0x1A},  {1, 0x08, 0x1B},  {4, 0x1A, 0x32},  {6, 0x0C, 0x0C},  {7, 0x0F, 0x1B},
    {8, 0x09, 0x09},  {11, 0x05, 0x05}, {12, 0x05, 0x05}, {13, 0x15, 0x16}, {16, 0x0F, 0x17},
    {17, 0x15, 0x64}, {18, 0x17, 0x17}, {19, 0x0F, 0x1F}, {20, 0x13, 0x23}, {21, 0x07, 0x07},
    {22, 0x10, 0x1A}, {23, 0x0D, 0x0D}, {24, 0x05, 0x05}, {25, 0x09, 0x09}, {26, 0x14, 0x16},
    {27, 0x0C, 0x0F}, {28, 0x14, 0x16}, {29, 0x14, 0x16}, {30, 0x06, 0x06}, {31, 0x1C, 0x1C},
    {32, 0x0B, 0x14}, {33, 0x1F, 0x1F}, {34, 0x0B, 0x10}, {35, 0x0B, 0x0B}, {36, 0x10, 0x10},
    {38, 0x10, 0x12}, {39, 0x10, 0x16}, {41, 0x0B, 0x0B}, {43, 0x1F, 0x1F}, {k_end_of_table, 0x04, 0x04},
};

uint8_t byte_at(const table_bytes& t, size_t at)
{
    return at < t.len ? t.base[at] : 0;
}

// Firmware pads variable layouts past what their counts size (seen: 1,
// 2 and 10 bytes); a Length further out took in what follows.
constexpr unsigned k_padding = 16;

// The longest Length of a variable layout, from the counts the structure
// itself gives, before padding; 0 for a type whose layout is fixed or left
// to vendors.
unsigned variable_longest(const table_bytes& t, size_t at, uint8_t type, uint8_t length)
{
    switch (type) {
    case 2:  // Baseboard: contained handles, 2 bytes each
        return length <= 0x0F ? 0x0F : 0x0F + 2U * byte_at(t, at + 0x0E);
    case 3:  // Chassis: contained elements, n records of m bytes, then the SKU string number
        return length < 0x15 ? 0x14 : 0x15 + unsigned{byte_at(t, at + 0x13)} * byte_at(t, at + 0x14) + 1U;
    case 5:  // Memory Controller: associated module handles, 2 bytes each
        return 0x10 + 2U * byte_at(t, at + 0x0E);
    case 9:  // System Slots: peer groups of 5 bytes, then the 3.4 and 3.5 fields
        return length < 0x13 ? 0x12 : 0x13 + 5U * byte_at(t, at + 0x12) + 5U;
    case 15:  // System Event Log: n descriptors of m bytes
        return length < 0x17 ? 0x16 : 0x17 + unsigned{byte_at(t, at + 0x15)} * byte_at(t, at + 0x16);
    case 37:  // Memory Channel: n devices of 3 bytes
        return 7 + 3U * byte_at(t, at + 0x06);
    default:
        return 0;
    }
}

unsigned variable_shortest(uint8_t type)
{
    switch (type) {
    case 2:
        return 0x08;
    case 3:
        return 0x09;
    case 5:
        return 0x0F;
    case 9:
        return 0x0C;
    case 15:
        return 0x14;
    case 37:
        return 0x07;
    default:
        return 0;
    }
}

const length_range* fixed_range(uint8_t type)
{
    for (const length_range& r : k_fixed_lengths)
        if (r.type == type)
            return &r;
    return nullptr;
}

// How much of a structure's formatted area every version of the reference
// lays out: what lies past it (a later version's fields, a variable part
// sized by a count, an unsized layout) may be what a Length too long took
// in, and is read like any other bytes.
size_t fixed_part(uint8_t type, uint8_t length)
{
    const length_range* r = fixed_range(type);
    const unsigned shortest = r != nullptr ? r->shortest : variable_shortest(type);
    return std::min<size_t>(length, shortest != 0 ? shortest : quorvel::k_header_len);
}

bool printable_or_nul(const table_bytes& t, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (t.base[i] != 0 && (t.base[i] < 0x20 || t.base[i] > 0x7E))
            return false;
    return true;
}

std::string trimmed(const uint8_t* p, size_t len)
{
    size_t a = 0;
    while (a < len && p[a] == ' ')
        ++a;
    while (len > a && p[len - 1] == ' ')
        --len;
    return std::string(reinterpret_cast<const char*>(p) + a, len - a);
}

// The identifiers of a structure of `type` at `at` read as if its string
// set started at `strings`. A header found by chance (`chance`) gives only
// texts that are text: what runs from a formatted area into a string is
// not one.
void read_fields(const table_bytes& t, size_t at, uint8_t type, size_t length, size_t strings,
                 std::vector<identifier>& out, bool with_uuid = true, bool chance = false)
{
    if (strings >= t.len)
        return;
    const size_t terminator = t.next_double_nul[strings];
    for (const secret_field& f : k_secret_strings) {
        if (f.type != type || f.offset >= length || at + f.offset >= t.len)
            continue;
        size_t s = 0;
        size_t n = 0;
        if (!nth_string(t, strings, terminator, t.base[at + f.offset], s, n))
            continue;
        std::string text = trimmed(t.base + s, n);
        if (hunted(text) && (!chance || printable_or_nul(t, s, s + n)))
            out.push_back({std::move(text), false});
    }
    if (with_uuid && type == k_type_system && length >= k_uuid_offset + k_uuid_size &&
        at + k_uuid_offset + k_uuid_size <= t.len) {
        const std::string uuid(reinterpret_cast<const char*>(t.base) + at + k_uuid_offset, k_uuid_size);
        if (uuid.find_first_not_of('\0') != std::string::npos && uuid.find_first_not_of('\xff') != std::string::npos)
            out.push_back({uuid, true});
        // Some firmware writes the serial number there as text.
        size_t run = 0;
        for (size_t i = 0; i <= k_uuid_size; ++i) {
            const bool text = i < k_uuid_size && uuid[i] >= 0x21 && uuid[i] <= 0x7E;
            if (text) {
                ++run;
                continue;
            }
            if (hunted(uuid.substr(i - run, run)))
                out.push_back({uuid.substr(i - run, run), false});
            run = 0;
        }
    }
}

}  // namespace

table_bytes table_bytes_of(const std::string& table)
{
    table_bytes t;
    t.base = reinterpret_cast<const uint8_t*>(table.data());
    t.len = table.size();
    t.next_double_nul.assign(t.len + 1, static_cast<uint32_t>(t.len));
    for (size_t i = t.len; i-- > 0;) {
        const bool here = i + 1 < t.len && t.base[i] == 0 && t.base[i + 1] == 0;
        t.next_double_nul[i] = here ? static_cast<uint32_t>(i) : t.next_double_nul[i + 1];
    }
    return t;
}

bool length_defined(const table_bytes& t, size_t at, uint8_t type, uint8_t length)
{
    if (length < quorvel::k_header_len)
        return false;
    if (const length_range* r = fixed_range(type))
        return length >= r->shortest && length <= r->longest;
    if (const unsigned longest = variable_longest(t, at, type, length))
        return length >= variable_shortest(type) && length <= longest + k_padding;
    switch (type) {
    case 10:  // On Board Devices: 2 bytes a device
        return length >= 6 && (length - 4) % 2 == 0;
    case 14:  // Group Associations: 3 bytes an item
        return length >= 5 && (length - 5) % 3 == 0;
    default:
        // Vendors' own, inactive, or a layout this reading does not size;
        // but a type the reference leaves undefined whose type and Length
        // bytes are both text is more likely a string read as a header.
        return !(type > k_last_defined_type && type < k_inactive && length >= 0x20 && length <= 0x7E);
    }
}

bool plausible_at(const table_bytes& t, size_t at, laid_out& out)
{
    if (at + quorvel::k_header_len > t.len)
        return false;
    const uint8_t type = t.base[at];
    const uint8_t length = t.base[at + 1];
    if (!length_defined(t, at, type, length) || at + length + 2 > t.len)
        return false;
    const size_t terminator = t.next_double_nul[at + length];
    if (terminator + 2 > t.len)
        return false;
    const size_t next = terminator + 2;
    if (next != t.len) {
        if (next + quorvel::k_header_len > t.len)
            return false;
        if (!length_defined(t, next, t.base[next], t.base[next + 1]))
            return false;
    }
    out = {at, type, length, at + length, terminator, next};
    return true;
}

// A string set that holds another structure's header, and closes where
// that structure does, took it in: its own strings lost their end. Only a
// header whose type byte is not text counts, so no true string looks like
// one.
bool swallows(const table_bytes& t, const laid_out& s)
{
    laid_out inner;
    for (size_t at = s.strings; at < s.terminator; ++at) {
        const uint8_t type = t.base[at];
        // Vendors' own structures may keep binary in their strings: there
        // only a header of a layout the reference gives counts.
        const bool counts = layout_known(s.type) ? type < 0x20 || type > 0x7E : type < 0x20;
        if (counts && plausible_at(t, at, inner) && inner.strings <= s.terminator && inner.terminator == s.terminator)
            return true;
    }
    return false;
}

proven_walk prove(const table_bytes& t)
{
    proven_walk w;
    size_t at = 0;
    laid_out s;
    while (at < t.len && plausible_at(t, at, s) && !swallows(t, s)) {
        if (s.type == k_end_of_table) {
            w.ended = true;
            w.end = s.end;
            return w;
        }
        w.structures.push_back(s);
        at = s.end;
    }
    w.end = at;
    return w;
}

bool nth_string(const table_bytes& t, size_t from, size_t terminator, uint8_t n, size_t& at, size_t& len)
{
    if (n == 0 || from >= terminator)
        return false;
    size_t x = from;
    for (unsigned k = 1; x < terminator; ++k) {
        const void* nul = std::memchr(t.base + x, 0, terminator - x);
        const size_t stop =
            nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - t.base) : terminator;
        if (stop == x)
            return false;  // an empty string ends the set
        if (k == n) {
            at = x;
            len = stop - x;
            return true;
        }
        x = stop + 1;
    }
    return false;
}

bool hunted(const std::string& text)
{
    return text.size() >= k_shortest_hunted && text.find_first_of("0123456789") != std::string::npos &&
           text.find_first_not_of(text[0]) != std::string::npos;
}

const secret_field* secret_fields(size_t& count)
{
    count = sizeof k_secret_strings / sizeof k_secret_strings[0];
    return k_secret_strings;
}

bool holds_secret(uint8_t type)
{
    for (const secret_field& f : k_secret_strings)
        if (f.type == type)
            return true;
    return false;
}

std::vector<identifier> identifiers_read(const table_bytes& t, const proven_walk& w)
{
    std::vector<identifier> out;
    if (t.len < quorvel::k_header_len)
        return out;
    // The walk as the command reads a table, trusting every Length.
    const quorvel::tbl_view view{t.base, static_cast<uint32_t>(std::min<size_t>(t.len, UINT32_MAX))};
    quorvel::tbl_cursor c = quorvel::tbl_begin(view);
    quorvel::smbios_struct s;
    while (quorvel::tbl_next(c, s))
        read_fields(t, s.data, s.type, s.length, s.strings, out);
    // A structure at every byte whose header looks whole, also laid out with
    // every shorter Length whose string set closes where its own does and
    // holds only text: a Length too long starts the set inside its strings.
    // Not in the fields every version of the reference lays out of a proven
    // structure, where headers are only found by chance; with a header in
    // the rest of such a structure, or in any proven string set (which may
    // have run on into what follows), only texts: there sixteen bytes read
    // as a UUID as readily as any.
    std::vector<uint8_t> inside(t.len, k_outside);
    for (const laid_out& p : w.structures) {
        if (layout_known(p.type)) {
            std::fill(inside.begin() + static_cast<std::ptrdiff_t>(p.at) + 1,
                      inside.begin() + static_cast<std::ptrdiff_t>(p.strings), k_in_tail);
            std::fill(inside.begin() + static_cast<std::ptrdiff_t>(p.at) + 1,
                      inside.begin() + static_cast<std::ptrdiff_t>(p.at + fixed_part(p.type, p.length)), k_in_fields);
        }
        std::fill(inside.begin() + static_cast<std::ptrdiff_t>(p.strings),
                  inside.begin() + static_cast<std::ptrdiff_t>(p.end), k_in_strings);
    }
    laid_out here;
    for (size_t at = 0; at + quorvel::k_header_len <= t.len; ++at) {
        const uint8_t type = t.base[at];
        if (inside[at] == k_in_fields || !holds_secret(type) || !plausible_at(t, at, here))
            continue;
        read_fields(t, at, type, here.length, here.strings, out, inside[at] == k_outside, true);
        for (size_t shorter = quorvel::k_header_len; shorter < here.length; ++shorter)
            if (t.next_double_nul[at + shorter] == here.terminator && printable_or_nul(t, at + shorter, here.strings))
                read_fields(t, at, type, shorter, at + shorter, out, false, true);
    }
    // The structure the proven walk stopped at, with every Length its type
    // may have: its own Length is what is in doubt.
    if (!w.ended && w.end + quorvel::k_header_len <= t.len && holds_secret(t.base[w.end]))
        for (unsigned length = quorvel::k_header_len; length <= 255 && w.end + length + 2 <= t.len; ++length)
            if (length_defined(t, w.end, t.base[w.end], static_cast<uint8_t>(length)))
                read_fields(t, w.end, t.base[w.end], length, w.end + length, out);
    std::sort(out.begin(), out.end(), [](const identifier& a, const identifier& b) {
        return std::tie(a.uuid, a.bytes) < std::tie(b.uuid, b.bytes);
    });
    out.erase(
        std::unique(out.begin(), out.end(),
                    [](const identifier& a, const identifier& b) { return a.uuid == b.uuid && a.bytes == b.bytes; }),
        out.end());
    return out;
}

bool layout_known(uint8_t type)
{
    return type <= k_last_defined_type || type == k_end_of_table;
}

bool string_named(const table_bytes& t, const laid_out& s, unsigned n)
{
    for (const string_fields& f : k_string_fields) {
        if (f.type != s.type)
            continue;
        for (const uint8_t off : f.offsets)
            if (off != 0 && off < s.length && t.base[s.at + off] == n)
                return true;
        return false;
    }
    return true;
}

long leaked(const std::vector<identifier>& ids, const std::string& copy)
{
    for (size_t i = 0; i < ids.size(); ++i)
        if (copy.find(ids[i].bytes) != std::string::npos)
            return static_cast<long>(i);
    return -1;
}

}  // namespace qcli
