// SPDX-License-Identifier: MIT
#include "report.hpp"

#include <quorvel.h>

#include <cstring>

#include "dimm.hpp"

namespace quorvel {

char g_json[k_json_size];

namespace {

// The entry formats, piece by piece, in the order they are written.
constexpr char k_head_total[] = "{\"total_mb\":";
constexpr char k_head_slots[] = ",\"slots\":[";
constexpr char k_tail[] = "]}";
constexpr char k_open_first[] = "{\"slot\":\"";
constexpr char k_open_next[] = ",{\"slot\":\"";
constexpr char k_short_rest[] = "\",\"size_mb\":0}";
constexpr char k_key_size[] = "\",\"size_mb\":";
constexpr char k_key_type[] = ",\"type\":\"";
constexpr char k_key_speed[] = "\",\"speed_mts\":";
constexpr char k_key_conf_speed[] = ",\"configured_speed_mts\":";
constexpr char k_key_manufacturer[] = ",\"manufacturer\":\"";
constexpr char k_key_part[] = "\",\"part_number\":\"";
constexpr char k_key_serial[] = "\",\"serial\":\"";
constexpr char k_key_voltage[] = "\",\"voltage_mv\":";
constexpr char k_key_form[] = ",\"form_factor\":\"";
constexpr char k_close[] = "\"}";

template <size_t N>
constexpr size_t lit(const char (&)[N])
{
    return N - 1;
}

constexpr size_t k_longest_text = k_field_size - 1;
constexpr size_t k_longest_size = 10;   // a positive int32_t
constexpr size_t k_longest_number = 5;  // a 16-bit field
constexpr size_t k_full_fixed = lit(k_open_next) + lit(k_key_size) + lit(k_key_type) + lit(k_key_speed) +
                                lit(k_key_conf_speed) + lit(k_key_manufacturer) + lit(k_key_part) + lit(k_key_serial) +
                                lit(k_key_voltage) + lit(k_key_form) + lit(k_close);
static_assert(k_full_fixed == 148, "147 characters of fixed text and the separator");
static_assert(k_longest_full_entry ==
              k_full_fixed + 4 * k_longest_text + k_longest_size + 2 * k_longest_name + 3 * k_longest_number);
static_assert(k_longest_short_entry == lit(k_open_next) + k_longest_text + lit(k_short_rest));
// The public header promises both to callers.
static_assert(k_json_size == QUORVEL_JSON_SIZE && k_longest_full_entry == QUORVEL_JSON_ENTRY_MAX);
static_assert(k_json_size - k_json_soft_limit >= k_longest_short_entry + lit(k_tail) + 1,
              "behind the soft limit any short entry and the tail fit");

// Room for the longest entry and its NUL, so an entry is never cut.
constexpr size_t k_entry_size = k_longest_full_entry + 1;

// Appends to a fixed buffer; never writes past `cap`, keeps the text
// NUL-terminated.
struct text_out {
    char* p;
    size_t cap;
    size_t n;
};

void put(text_out& o, const char* s)
{
    while (*s != '\0' && o.n + 1 < o.cap)
        o.p[o.n++] = *s++;
    o.p[o.n] = '\0';
}

void put(text_out& o, int32_t v)
{
    // Filled from the end; widened so that the most negative value negates.
    char text[12];
    size_t k = sizeof text - 1;
    text[k] = '\0';
    int64_t w = v < 0 ? -static_cast<int64_t>(v) : v;
    do {
        text[--k] = static_cast<char>('0' + w % 10);
        w /= 10;
    } while (w != 0);
    if (v < 0)
        text[--k] = '-';
    put(o, text + k);
}

void put_entry(text_out& o, const dimm_info& d, bool first)
{
    put(o, first ? k_open_first : k_open_next);
    put(o, d.slot);
    if (d.size_mb <= 0) {
        put(o, k_short_rest);
        return;
    }
    put(o, k_key_size);
    put(o, d.size_mb);
    put(o, k_key_type);
    put(o, d.type);
    put(o, k_key_speed);
    put(o, d.speed_mts);
    put(o, k_key_conf_speed);
    put(o, d.configured_speed_mts);
    put(o, k_key_manufacturer);
    put(o, d.manufacturer);
    put(o, k_key_part);
    put(o, d.part_number);
    put(o, k_key_serial);
    put(o, d.serial);
    put(o, k_key_voltage);
    put(o, d.voltage_mv);
    put(o, k_key_form);
    put(o, d.form_factor);
    put(o, k_close);
}

}  // namespace

size_t write_report(char (&out)[k_json_size], int32_t total_mb, const tbl_view* t, int32_t* listed)
{
    int32_t entries = 0;
    text_out o{out, k_json_size, 0};
    put(o, k_head_total);
    put(o, total_mb);
    put(o, k_head_slots);
    const int32_t devices = t != nullptr ? count_devices(*t) : 0;
    bool first = true;
    for (int32_t i = 0; i < devices; ++i) {
        dimm_info d;
        if (for_each_dimm(*t, i, &d) != 1)
            continue;
        char entry[k_entry_size];
        text_out e{entry, sizeof entry, 0};
        put_entry(e, d, first);
        // An entry goes in only whole and with room for the tail behind it;
        // the first that does not fit ends the list.
        if (o.n + e.n + sizeof k_tail > k_json_size)
            break;
        std::memcpy(out + o.n, entry, e.n);
        o.n += e.n;
        first = false;
        ++entries;
        if (o.n > k_json_soft_limit)
            break;
    }
    put(o, k_tail);
    if (listed != nullptr)
        *listed = entries;
    return o.n;
}

}  // namespace quorvel
