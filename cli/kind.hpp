// SPDX-License-Identifier: MIT
// A module's kind as people read it, in the words of the SMBIOS reference
// (as dmidecode prints them): ECC, Type Detail, memory technology,
// operating modes and the module's JEDEC IDs. One rule for every field: a
// value the firmware does not give, or gives as unknown (a width of 0 or
// 0xFFFF, the reference's Unknown code or flag), is the empty text.
#pragma once

#include <cstdint>
#include <string>

namespace qcli {

// Whether the firmware gives a width (0 and 0xFFFF mean unknown).
bool width_known(uint16_t bits);

// "yes" when the total width holds check bits beyond the data width, "no"
// when the two are equal, empty when either is unknown or the total is
// the smaller.
std::string ecc_text(uint16_t total_bits, uint16_t data_bits);

// The set flags' names, "Synchronous Registered (Buffered)"; "None" when
// the firmware sets none, empty when it sets Unknown alone.
std::string type_detail_text(uint16_t flags);

// "DRAM", "NVDIMM-N", ...; empty when not given, or Unknown.
std::string technology_text(uint8_t code);

// "Volatile memory", ...; "None" when no flag is set, empty for Unknown alone.
std::string operating_modes_text(uint16_t flags);

// "Bank 1, Hex 0xCE" and "0x1234"; empty when unknown.
std::string maker_id_text(uint16_t id);
std::string product_id_text(uint16_t id);

}  // namespace qcli
