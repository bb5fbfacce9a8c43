// SPDX-License-Identifier: MIT
// The machine's memory as the command tells it: the firmware table read
// once with the library's own loader and decoder into records, the
// kernel's total, and whether the list is whole, ends in damage, or was not
// read at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "edac.hpp"

namespace qcli {

struct slot {
    size_t index = 0;  // position among the table's memory devices, from 0
    std::string name;  // the slot's name on the board (Device Locator)
    int64_t size_mb = 0;
    bool fitted = false;        // a module of known size
    bool size_unknown = false;  // a size the firmware gives as unknown: neither fitted nor empty
    std::string type, manufacturer, part_number, serial, form_factor;
    int64_t speed_mts = 0, configured_speed_mts = 0, voltage_mv = 0;
    std::string bank;  // the slot's place beyond its name (Bank Locator)
    // The module's kind: widths in bits and the rank, 0 where unknown; the
    // rest as kind.hpp words it, empty where unknown.
    uint16_t total_width_bits = 0, data_width_bits = 0;
    int rank = 0;
    std::string type_detail, asset_tag, technology, operating_modes, maker_id, product_id;
    slot_errors errors;  // the memory errors EDAC counts for the slot
};

// How much of the machine's slots the list holds.
enum class coverage {
    whole,     // every memory device the table describes
    damaged,   // the table ends in damage: the devices before it, a lower bound
    not_read,  // the firmware table was not read, or holds nothing readable
};

struct memory_report {
    std::string reason;        // why the table was not read; empty when it was
    int64_t total_mb = -1;     // the kernel's usable total; -1 when it could not be asked
    int64_t modules = -1;      // fitted modules listed; -1 when not read
    int64_t size_unknown = 0;  // slots whose size the firmware gives as unknown
    std::vector<slot> slots;
    coverage cover = coverage::not_read;
    // The firmware's system UUID (of the System Information structure) as
    // 32 hex digits; empty where the table gives none, or a placeholder
    // (all 00, all FF, or the 03000200-0400-0500-0006-000700080009 many
    // boards share). And the system's and the baseboard's serial numbers,
    // as the firmware gives them.
    std::string system_uuid, system_serial, board_serial;
    // The kernel's error counters, and per EDAC entry the slot it is
    // joined to (-1: none) and the evidence.
    edac_state edac;
    std::vector<int> entry_slot;
    std::vector<edac_match> entry_match;
};

// The reason for a table that was not read, from the library's text and
// whether the file exists: "no SMBIOS table" when it does not.
std::string reason_for(const std::string& library_error, bool table_exists);

// What to add on standard error to help: a machine without a table, or a
// table only root may read. Empty when there is nothing to add.
std::string reason_hint(const std::string& reason, bool table_readable);

// The same two, with the table's file as this machine has it now.
std::string reason_here(const std::string& library_error);
std::string hint_here(const std::string& reason);

// The reason given for a table that ends in damage before any structure
// holding a memory device.
inline constexpr char k_damaged_table[] = "damaged SMBIOS table";

// Reads the firmware table through the library's own loader and decoder:
// every memory device, the kernel's total, and the coverage.
void read_memory(memory_report& out);

// The library's report line, as quorvel_get_json() gives it, with the
// number of slots it lists, the number of memory devices the table holds
// (-1 when it was not read) and the library's error text.
struct report_line {
    std::string json;
    int64_t listed = 0;
    int64_t devices = -1;
    std::string error;
    bool damaged = false;  // the table ends in damage
};
report_line library_line();

// Where a technician finds the slot: "P0 CHANNEL C / DIMM 0", or its name
// alone where the firmware names no bank.
std::string place_of(const slot& s);
std::string place_of(const std::string& bank, const std::string& name);

// Joins each EDAC entry of r.edac to a slot of r, strongest evidence first
// (edac_match), and sums the entries of each slot into slot::errors. An
// entry no evidence joins is left to its controller.
void join_errors(memory_report& r);

// The one slot a label names (its name, or its bank and name, as the
// drivers write them); -1 where none does, or several do.
int slot_named(const memory_report& r, const std::string& label);

// The slot of that index, or null where the list has none.
const slot* slot_at(const memory_report& r, int64_t index);

// The number of fitted modules the list holds, and their sum in MiB.
int64_t listed_fitted(const memory_report& r);
int64_t fitted_mb(const memory_report& r);

}  // namespace qcli
