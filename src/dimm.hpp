// SPDX-License-Identifier: MIT
// Memory module decoding: what counts as a memory device, the size rule,
// the names of codes, and one device turned into a fixed record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "table.hpp"

namespace quorvel {

inline constexpr unsigned k_field_size = 64;

struct dimm_info {
    char slot[k_field_size];
    char manufacturer[k_field_size];
    char part_number[k_field_size];
    char serial[k_field_size];
    int32_t size_mb;    // 0 for an empty slot and for an unknown size
    bool size_unknown;  // the firmware gives the size as unknown
    int32_t speed_mts;
    int32_t configured_speed_mts;
    int32_t voltage_mv;
    const char* type;
    const char* form_factor;
};

// The longest name mem_type_name or form_factor_name gives ("LPDDR4",
// "Unknown", "FB-DIMM").
inline constexpr size_t k_longest_name = 7;

// Copies firmware text into a field that can stand between double quotes
// in JSON: quote and backslash escaped, control bytes 0x01-0x1F dropped,
// bytes that are not well-formed UTF-8 made "?", trailing spaces trimmed.
// The copy takes a byte while it holds at most 61, so plain text is cut at
// 62 bytes and an escaped pair begun at 61 makes 63; a UTF-8 character is
// never split.
void jesc(tbl_text src, char (&dst)[k_field_size]);

// The one test, shared by the count and the report: type 17, a Length of
// 21 or more, and a formatted area that lies wholly inside the table, so
// that a record cut off by the table's end is never reported as whole.
bool is_memory_device(const smbios_struct& s);

// Size in MiB, or -1 when the firmware gives none.
int32_t dimm_size_mb(const smbios_struct& s);

const char* mem_type_name(uint8_t code);
const char* form_factor_name(uint8_t code);

// index -1: the number of populated devices. index names a device and out
// is given: 1, out filled. The walk ends before device `index`: -2. out
// null with a device index, or index below -1: 0. out is written only
// when the result is 1.
int32_t for_each_dimm(tbl_view t, int32_t index, dimm_info* out);

// Every memory device, populated or not.
int32_t count_devices(tbl_view t);

// What the command shows of a device beyond the report's record: the slot's
// place and the module's kind. Each field is read only where the
// structure's Length holds it, and is unknown otherwise.
struct dimm_extra {
    char bank[k_field_size];       // Bank Locator, through jesc; empty when not given
    char asset_tag[k_field_size];  // Asset Tag (Length 27 on), through jesc
    uint16_t total_width;          // bits, check bits included; 0 or 0xFFFF: unknown
    uint16_t data_width;           // bits of data; 0 or 0xFFFF: unknown
    uint16_t type_detail;          // Type Detail flags; 0 when not given
    uint8_t rank;                  // Length 28 on; 0: unknown
    bool has_technology;           // the Length (52 on) holds the next four
    uint8_t technology;            // Memory Technology
    uint16_t operating_modes;      // Operating Mode Capability flags (Length 52 on)
    uint16_t module_maker_id;      // JEDEC: bank in the low byte, code in the high; 0: unknown
    uint16_t module_product_id;    // 0: unknown
};

// What one walk over a whole table finds.
struct table_survey {
    int32_t structures;    // structures the walk yielded
    int32_t devices;       // memory devices
    int32_t populated;     // devices holding a module of known size
    int32_t size_unknown;  // devices whose size the firmware gives as unknown
    bool damaged;          // the walk stopped at damage, not at the table's end
};

// Every memory device in table order, the first `cap` decoded into `out`
// and, where `extra` is given, into `extra` (the rest only counted), in one
// walk.
table_survey decode_devices(tbl_view t, dimm_info* out, int32_t cap, dimm_extra* extra = nullptr);

}  // namespace quorvel
