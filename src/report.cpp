#include "report.hpp"

#include <cstring>

#include "dimm.hpp"

namespace quorvel {

char g_json[k_json_size];

namespace {

// The longest entry is 439 bytes.
constexpr size_t k_entry_size = 512;
constexpr char k_tail[] = "]}";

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
    put(o, first ? "{\"slot\":\"" : ",{\"slot\":\"");
    put(o, d.slot);
    if (d.size_mb <= 0) {
        put(o, "\",\"size_mb\":0}");
        return;
    }
    put(o, "\",\"size_mb\":");
    put(o, d.size_mb);
    put(o, ",\"type\":\"");
    put(o, d.type);
    put(o, "\",\"speed_mts\":");
    put(o, d.speed_mts);
    put(o, ",\"configured_speed_mts\":");
    put(o, d.configured_speed_mts);
    put(o, ",\"manufacturer\":\"");
    put(o, d.manufacturer);
    put(o, "\",\"part_number\":\"");
    put(o, d.part_number);
    put(o, "\",\"serial\":\"");
    put(o, d.serial);
    put(o, "\",\"voltage_mv\":");
    put(o, d.voltage_mv);
    put(o, ",\"form_factor\":\"");
    put(o, d.form_factor);
    put(o, "\"}");
}

}  // namespace

size_t write_report(char (&out)[k_json_size], int32_t total_mb, const tbl_view* t)
{
    text_out o{out, k_json_size, 0};
    put(o, "{\"total_mb\":");
    put(o, total_mb);
    put(o, ",\"slots\":[");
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
        if (o.n > k_json_soft_limit)
            break;
    }
    put(o, k_tail);
    return o.n;
}

}  // namespace quorvel
