// SPDX-License-Identifier: MIT
#include "ras/location.hpp"

#include <cstddef>
#include <string>

#include "text.hpp"

namespace qcli {

namespace {

// The kernel's formats, each a run of NAME:VALUE pairs after the error's
// code, and the names each field takes there (compared without case):
//
// - Intel's skx_edac and i10nm_edac, drivers/edac/skx_common.c,
//   skx_mce_output_error(), before Linux 6.1:
//     "%s%s err_code:0x%04x:0x%04x socket:%d imc:%d rank:%d bg:%d ba:%d row:0x%x col:0x%x"
//   from Linux 6.1 (commit "EDAC/skx_common: Make output format similar",
//   September 2022), aligned with the firmware's decoder:
//     "%s%s err_code:0x%04x:0x%04x ProcessorSocketId:0x%x MemoryControllerId:0x%x
//      PhysicalRankId:0x%x Row:0x%x Column:0x%x Bank:0x%x BankGroup:0x%x"
// - The same function where the firmware decodes the address (ADXL): the
//   firmware's own component names, each "%s:0x%llx " (skx_adxl_decode()):
//   ProcessorSocketId, MemoryControllerId, ChannelId, DimmSlotId,
//   PhysicalRankId, DimmRankId, Row, Column, Bank, BankGroup, ChipSelect,
//   ChipId, as the firmware gives them.
// - Firmware-first errors (ghes_edac), drivers/firmware/efi/cper.c,
//   cper_mem_err_location(): "node: %d card: %d module: %d rank: %d bank: %d
//   bank_group: %d bank_address: %d device: %d row: %d column: %d
//   bit_position: %d ... chip_id: %d ", each where the firmware marks it
//   valid; ghes_edac's own older text wrote "node:%d ... col:%d ... chipID: %d".
// - AMD's amd64_edac gives no row or column: such events are unlocated.
struct field_name {
    const char* name;
    int64_t error_location::*field;
};
const field_name k_names[] = {
    {"socket", &error_location::socket},
    {"processorsocketid", &error_location::socket},
    {"node", &error_location::socket},
    {"imc", &error_location::controller},
    {"memorycontrollerid", &error_location::controller},
    {"card", &error_location::controller},
    {"channelid", &error_location::channel},
    {"dimmslotid", &error_location::dimm},
    {"module", &error_location::dimm},
    {"rank", &error_location::rank},
    {"physicalrankid", &error_location::rank},
    {"dimmrankid", &error_location::rank},
    {"bg", &error_location::bank_group},
    {"bankgroup", &error_location::bank_group},
    {"bank_group", &error_location::bank_group},
    {"ba", &error_location::bank},
    {"bank", &error_location::bank},
    {"bank_address", &error_location::bank},
    {"row", &error_location::row},
    {"col", &error_location::column},
    {"column", &error_location::column},
    {"chipid", &error_location::chip},
    {"chip_id", &error_location::chip},
    {"device", &error_location::chip},
};

bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A value at `at`: decimal, or hex after 0x; -1 where there is none, or
// where it would pass what a location can hold.
int64_t value_at(std::string_view text, size_t at)
{
    int base = 10;
    if (at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    int64_t v = 0;
    size_t digits = 0;
    for (; at < text.size() && digit_value(text[at], base) >= 0; ++at, ++digits) {
        if (v > (INT64_MAX - 15) / base)
            return -1;
        v = v * base + digit_value(text[at], base);
    }
    return digits > 0 ? v : -1;
}

// By fault_mode, in its order.
constexpr const char* k_mode_names[] = {"none",   "unlocated", "cell",       "row",
                                        "column", "bank",      "multi-bank", "multi-rank"};
static_assert(sizeof k_mode_names / sizeof k_mode_names[0] == static_cast<size_t>(fault_mode::multi_rank) + 1);

}  // namespace

bool located(const error_location& l)
{
    return l.row >= 0 || l.column >= 0;
}

bool read_location(std::string_view text, error_location& out)
{
    bool read = false;
    for (size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
        size_t start = colon;
        while (start > 0 && name_char(text[start - 1]))
            --start;
        // A name starts a word: "err_code:0x0101:0x0090" names no field twice.
        if (start == colon || (start > 0 && (text[start - 1] >= '0' && text[start - 1] <= '9')))
            continue;
        const std::string name(text.substr(start, colon - start));
        size_t at = colon + 1;
        while (at < text.size() && text[at] == ' ')
            ++at;
        for (const field_name& f : k_names) {
            if (!ascii_iequal(name, f.name))
                continue;
            const int64_t v = value_at(text, at);
            if (v >= 0) {
                out.*f.field = v;
                read = true;
            }
            break;
        }
    }
    return read;
}

const char* fault_mode_name(fault_mode m)
{
    return k_mode_names[static_cast<size_t>(m)];
}

bool fault_mode_named(const std::string& name, fault_mode& out)
{
    for (size_t i = 0; i < sizeof k_mode_names / sizeof k_mode_names[0]; ++i)
        if (name == k_mode_names[i]) {
            out = static_cast<fault_mode>(i);
            return true;
        }
    return false;
}

}  // namespace qcli
