// SPDX-License-Identifier: MIT
// Memory module decoding: the sanitiser, the memory device test, the size
// rule, the code names and the decoder of one device.
#include "dimm.hpp"

#include <cstring>

namespace quorvel {

namespace {

// Memory Device (type 17) fields: offset, and the SMBIOS version that
// added each, which is where the Length that holds it comes from.
constexpr uint8_t k_type_memory_device = 17;
constexpr unsigned k_min_length = 21;          // 2.1: the first 21 bytes
constexpr unsigned k_off_size = 0x0C;          // 2.1, word
constexpr unsigned k_off_form_factor = 0x0E;   // 2.1, byte
constexpr unsigned k_off_locator = 0x10;       // 2.1, string number
constexpr unsigned k_off_mem_type = 0x12;      // 2.1, byte
constexpr unsigned k_off_speed = 0x15;         // 2.3, word
constexpr unsigned k_off_manufacturer = 0x17;  // 2.3, string number
constexpr unsigned k_off_serial = 0x18;        // 2.3, string number
constexpr unsigned k_off_part = 0x1A;          // 2.3, string number
constexpr unsigned k_off_ext_size = 0x1C;      // 2.7, double word
constexpr unsigned k_off_conf_speed = 0x20;    // 2.7, word (Configured Memory Speed)
constexpr unsigned k_off_conf_voltage = 0x26;  // 2.8, word
constexpr unsigned k_off_total_width = 0x08;   // 2.1, word
constexpr unsigned k_off_data_width = 0x0A;    // 2.1, word
constexpr unsigned k_off_bank = 0x11;          // 2.1, string number
constexpr unsigned k_off_type_detail = 0x13;   // 2.1, word
constexpr unsigned k_off_asset_tag = 0x19;     // 2.3, string number
constexpr unsigned k_off_attributes = 0x1B;    // 2.6, byte: rank in bits 0-3
constexpr unsigned k_off_technology = 0x28;    // 3.2, byte
constexpr unsigned k_off_modes = 0x29;         // 3.2, word
constexpr unsigned k_off_maker_id = 0x2C;      // 3.2, word
constexpr unsigned k_off_product_id = 0x2E;    // 3.2, word
// Lengths from which those fields are read. Speed needs 23; the three
// strings are read together from 27, the 2.3 Length, although the first two
// would fit in 25.
constexpr unsigned k_len_speed = 23;
constexpr unsigned k_len_strings = 27;  // 2.3
constexpr unsigned k_len_ext_size = 32;
constexpr unsigned k_len_conf_speed = 34;    // 2.7
constexpr unsigned k_len_conf_voltage = 40;  // 2.8
constexpr unsigned k_len_rank = 28;
// The 3.2 fields are read from 52, where the block that holds them ends
// (its last, the controller's IDs), as other decoders read them.
constexpr unsigned k_len_technology = 52;

constexpr unsigned k_size_unknown = 0xFFFF;
constexpr unsigned k_size_extended = 0x7FFF;
constexpr unsigned k_size_in_kib = 0x8000;

struct code_name {
    uint8_t code;
    const char* name;
};

constexpr code_name k_mem_types[] = {
    {0x0F, "SDRAM"}, {0x12, "DDR"},    {0x13, "DDR2"}, {0x18, "DDR3"},
    {0x1A, "DDR4"},  {0x1E, "LPDDR4"}, {0x22, "DDR5"}, {0x23, "LPDDR5"},
};

constexpr char k_type_unknown[] = "Unknown";

constexpr code_name k_form_factors[] = {
    {0x03, "SIMM"}, {0x09, "DIMM"}, {0x0C, "RIMM"}, {0x0D, "SODIMM"}, {0x0E, "SRIMM"}, {0x0F, "FB-DIMM"},
};

constexpr char k_form_other[] = "Other";

template <size_t N>
constexpr bool names_fit(const code_name (&names)[N])
{
    for (const code_name& cn : names) {
        size_t n = 0;
        while (cn.name[n] != '\0')
            ++n;
        if (n > k_longest_name)
            return false;
    }
    return true;
}
static_assert(names_fit(k_mem_types) && names_fit(k_form_factors) && sizeof k_type_unknown - 1 <= k_longest_name &&
              sizeof k_form_other - 1 <= k_longest_name);

template <size_t N>
const char* lookup(const code_name (&names)[N], uint8_t code, const char* other)
{
    for (const code_name& cn : names)
        if (cn.code == code)
            return cn.name;
    return other;
}

// Length of the well-formed UTF-8 sequence at p (at most `avail` bytes),
// or 0 when there is none: no overlong forms, no surrogates, nothing
// above U+10FFFF.
size_t utf8_len(const unsigned char* p, size_t avail)
{
    const unsigned char b = p[0];
    size_t n;
    // The range of the second byte.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0)
            lo = 0xA0;
        else if (b == 0xED)
            hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0)
            lo = 0x90;
        else if (b == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (avail < n || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t k = 2; k < n; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF)
            return 0;
    return n;
}

void copy_string(const smbios_struct& s, unsigned off, char (&dst)[k_field_size])
{
    jesc(tbl_string(s, read_u8(s, off)), dst);
}

void decode(const smbios_struct& s, int32_t size, dimm_info& out)
{
    std::memset(&out, 0, sizeof out);
    out.size_mb = size < 0 ? 0 : size;
    out.size_unknown = size < 0;
    copy_string(s, k_off_locator, out.slot);
    out.type = mem_type_name(read_u8(s, k_off_mem_type));
    out.form_factor = form_factor_name(read_u8(s, k_off_form_factor));
    if (s.length < k_len_speed)
        return;
    out.speed_mts = read_u16(s, k_off_speed);
    if (s.length >= k_len_conf_speed) {
        out.configured_speed_mts = read_u16(s, k_off_conf_speed);
        if (s.length >= k_len_conf_voltage)
            out.voltage_mv = read_u16(s, k_off_conf_voltage);
    }
    if (s.length < k_len_strings)
        return;
    copy_string(s, k_off_manufacturer, out.manufacturer);
    copy_string(s, k_off_serial, out.serial);
    copy_string(s, k_off_part, out.part_number);
}

void decode_extra(const smbios_struct& s, dimm_extra& out)
{
    std::memset(&out, 0, sizeof out);
    copy_string(s, k_off_bank, out.bank);
    out.total_width = read_u16(s, k_off_total_width);
    out.data_width = read_u16(s, k_off_data_width);
    out.type_detail = read_u16(s, k_off_type_detail);
    if (s.length < k_len_strings)
        return;
    copy_string(s, k_off_asset_tag, out.asset_tag);
    if (s.length < k_len_rank)
        return;
    out.rank = read_u8(s, k_off_attributes) & 0x0F;
    if (s.length < k_len_technology)
        return;
    out.has_technology = true;
    out.technology = read_u8(s, k_off_technology);
    out.operating_modes = read_u16(s, k_off_modes);
    out.module_maker_id = read_u16(s, k_off_maker_id);
    out.module_product_id = read_u16(s, k_off_product_id);
}

}  // namespace

void jesc(tbl_text src, char (&dst)[k_field_size])
{
    const auto* s = reinterpret_cast<const unsigned char*>(src.ptr);
    size_t j = 0;
    size_t i = 0;
    // A unit is taken only while j <= 61: the longest one that may then
    // follow, an escaped pair, still leaves room for the NUL.
    while (i < src.len && j <= k_field_size - 3) {
        const unsigned char b = s[i];
        if (b < 0x20) {
            ++i;
        } else if (b == '"' || b == '\\') {
            dst[j++] = '\\';
            dst[j++] = static_cast<char>(b);
            ++i;
        } else if (b < 0x80) {
            dst[j++] = static_cast<char>(b);
            ++i;
        } else if (const size_t n = utf8_len(s + i, src.len - i); n == 0) {
            dst[j++] = '?';
            ++i;
        } else if (j + n > k_field_size - 1) {
            break;  // never split a character: the copy ends here
        } else {
            std::memcpy(dst + j, s + i, n);
            j += n;
            i += n;
        }
    }
    dst[j] = '\0';
    while (j > 0 && dst[j - 1] == ' ')
        dst[--j] = '\0';
}

bool is_memory_device(const smbios_struct& s)
{
    return s.type == k_type_memory_device && s.length >= k_min_length && s.strings <= s.end;
}

int32_t dimm_size_mb(const smbios_struct& s)
{
    const uint32_t size = read_u16(s, k_off_size);
    if (size == k_size_unknown)
        return -1;
    if (size == k_size_extended && s.length >= k_len_ext_size)
        return static_cast<int32_t>(read_u32(s, k_off_ext_size) & 0x7FFFFFFFu);
    if (size & k_size_in_kib)
        return static_cast<int32_t>((size & 0x7FFFu) >> 10);
    return static_cast<int32_t>(size);
}

const char* mem_type_name(uint8_t code)
{
    return lookup(k_mem_types, code, k_type_unknown);
}

const char* form_factor_name(uint8_t code)
{
    return lookup(k_form_factors, code, k_form_other);
}

int32_t for_each_dimm(tbl_view t, int32_t index, dimm_info* out)
{
    tbl_cursor c = tbl_begin(t);
    smbios_struct s;
    int32_t device = 0;
    int32_t populated = 0;
    while (tbl_next(c, s)) {
        if (!is_memory_device(s))
            continue;
        const int32_t size = dimm_size_mb(s);
        if (out != nullptr && device == index) {
            decode(s, size, *out);
            return 1;
        }
        if (size > 0)
            ++populated;
        ++device;
    }
    if (index == -1)
        return populated;
    return index < device ? 0 : -2;
}

int32_t count_devices(tbl_view t)
{
    tbl_cursor c = tbl_begin(t);
    smbios_struct s;
    int32_t devices = 0;
    while (tbl_next(c, s))
        if (is_memory_device(s))
            ++devices;
    return devices;
}

table_survey decode_devices(tbl_view t, dimm_info* out, int32_t cap, dimm_extra* extra)
{
    table_survey found{};
    tbl_cursor c = tbl_begin(t);
    smbios_struct s;
    while (tbl_next(c, s)) {
        ++found.structures;
        if (!is_memory_device(s))
            continue;
        const int32_t size = dimm_size_mb(s);
        if (found.devices < cap) {
            decode(s, size, out[found.devices]);
            if (extra != nullptr)
                decode_extra(s, extra[found.devices]);
        }
        found.populated += size > 0 ? 1 : 0;
        found.size_unknown += size < 0 ? 1 : 0;
        ++found.devices;
    }
    found.damaged = c.damaged;
    return found;
}

}  // namespace quorvel
