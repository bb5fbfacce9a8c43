#include "dimm.hpp"

#include <cstring>

namespace quorvel {

namespace {

// Memory Device (type 17) fields: offset, and width where it is not 1.
constexpr uint8_t k_type_memory_device = 17;
constexpr unsigned k_min_length = 21;
constexpr unsigned k_off_size = 0x0C;
constexpr unsigned k_off_form_factor = 0x0E;
constexpr unsigned k_off_locator = 0x10;
constexpr unsigned k_off_mem_type = 0x12;
constexpr unsigned k_off_speed = 0x15;
constexpr unsigned k_off_manufacturer = 0x17;
constexpr unsigned k_off_serial = 0x18;
constexpr unsigned k_off_part = 0x1A;
constexpr unsigned k_off_ext_size = 0x1C;
constexpr unsigned k_off_conf_speed = 0x20;
constexpr unsigned k_off_conf_voltage = 0x26;
// Lengths from which the fields above are present.
constexpr unsigned k_len_speed = 23;
constexpr unsigned k_len_strings = 27;
constexpr unsigned k_len_ext_size = 32;
constexpr unsigned k_len_conf_speed = 34;
constexpr unsigned k_len_conf_voltage = 40;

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

constexpr code_name k_form_factors[] = {
    {0x03, "SIMM"},   {0x09, "DIMM"},  {0x0C, "RIMM"},
    {0x0D, "SODIMM"}, {0x0E, "SRIMM"}, {0x0F, "FB-DIMM"},
};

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
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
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
    jesc(tbl_string(s, static_cast<uint8_t>(read_field(s, off, 1))), dst);
}

void decode(const smbios_struct& s, int32_t size, dimm_info& out)
{
    std::memset(&out, 0, sizeof out);
    out.size_mb = size < 0 ? 0 : size;
    copy_string(s, k_off_locator, out.slot);
    out.type = mem_type_name(static_cast<uint8_t>(read_field(s, k_off_mem_type, 1)));
    out.form_factor = form_factor_name(static_cast<uint8_t>(read_field(s, k_off_form_factor, 1)));
    if (s.length < k_len_speed)
        return;
    out.speed_mts = static_cast<int32_t>(read_field(s, k_off_speed, 2));
    if (s.length >= k_len_conf_speed) {
        out.configured_speed_mts = static_cast<int32_t>(read_field(s, k_off_conf_speed, 2));
        if (s.length >= k_len_conf_voltage)
            out.voltage_mv = static_cast<int32_t>(read_field(s, k_off_conf_voltage, 2));
    }
    if (s.length < k_len_strings)
        return;
    copy_string(s, k_off_manufacturer, out.manufacturer);
    copy_string(s, k_off_serial, out.serial);
    copy_string(s, k_off_part, out.part_number);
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
    const uint32_t size = read_field(s, k_off_size, 2);
    if (size == k_size_unknown)
        return -1;
    if (size == k_size_extended && s.length >= k_len_ext_size)
        return static_cast<int32_t>(read_field(s, k_off_ext_size, 4) & 0x7FFFFFFFu);
    if (size & k_size_in_kib)
        return static_cast<int32_t>((size & 0x7FFFu) >> 10);
    return static_cast<int32_t>(size);
}

const char* mem_type_name(uint8_t code)
{
    return lookup(k_mem_types, code, "Unknown");
}

const char* form_factor_name(uint8_t code)
{
    return lookup(k_form_factors, code, "Other");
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

}  // namespace quorvel
