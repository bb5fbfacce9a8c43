// SPDX-License-Identifier: MIT
#include "kind.hpp"

namespace qcli {

namespace {

constexpr char k_hex[] = "0123456789ABCDEF";

// The reference's "Unknown": flag 2 of a flag word, code 2 of a list.
constexpr uint16_t k_flag_unknown = 1u << 2;
constexpr uint8_t k_code_unknown = 2;

std::string hex(unsigned v, int digits)
{
    std::string out = "0x";
    for (int d = digits - 1; d >= 0; --d)
        out += k_hex[(v >> (4 * d)) & 0xF];
    return out;
}

// Names of flags 1 to 15 (flag 0 is reserved), joined by spaces.
std::string flag_names(uint16_t flags, const char* const (&names)[15], size_t count)
{
    std::string out;
    for (size_t bit = 1; bit <= count; ++bit)
        if ((flags & (1u << bit)) != 0)
            out += (out.empty() ? "" : " ") + std::string(names[bit - 1]);
    return out;
}

constexpr const char* k_type_details[15] = {
    "Other",
    "Unknown",
    "Fast-paged",
    "Static Column",
    "Pseudo-static",
    "RAMBus",
    "Synchronous",
    "CMOS",
    "EDO",
    "Window DRAM",
    "Cache DRAM",
    "Non-Volatile",
    "Registered (Buffered)",
    "Unbuffered (Unregistered)",
    "LRDIMM",
};

constexpr const char* k_modes[15] = {
    "Other", "Unknown", "Volatile memory", "Byte-accessible persistent memory", "Block-accessible persistent memory",
};

constexpr const char* k_technologies[] = {
    "Other", "Unknown", "DRAM", "NVDIMM-N", "NVDIMM-F", "NVDIMM-P", "Intel Optane persistent memory",
};

}  // namespace

bool width_known(uint16_t bits)
{
    return bits != 0 && bits != 0xFFFF;
}

std::string ecc_text(uint16_t total_bits, uint16_t data_bits)
{
    // A total width below the data width says nothing of check bits.
    if (!width_known(total_bits) || !width_known(data_bits) || total_bits < data_bits)
        return "";
    return total_bits > data_bits ? "yes" : "no";
}

// The names of a flag word with the reference's Unknown flag left out: it
// tells nothing. No flag at all is "None"; Unknown alone is unknown.
std::string flags_text(uint16_t flags, const char* const (&names)[15], size_t count)
{
    if ((flags & 0xFFFE) == 0)
        return "None";
    return flag_names(static_cast<uint16_t>(flags & ~k_flag_unknown), names, count);
}

std::string type_detail_text(uint16_t flags)
{
    return flags_text(flags, k_type_details, 15);
}

std::string technology_text(uint8_t code)
{
    const size_t n = sizeof k_technologies / sizeof k_technologies[0];
    return code >= 1 && code <= n && code != k_code_unknown ? k_technologies[code - 1] : "";
}

std::string operating_modes_text(uint16_t flags)
{
    return flags_text(flags, k_modes, 5);
}

std::string maker_id_text(uint16_t id)
{
    if (id == 0)
        return "";
    return "Bank " + std::to_string((id & 0x7F) + 1) + ", Hex " + hex(id >> 8, 2);
}

std::string product_id_text(uint16_t id)
{
    return id == 0 ? std::string() : hex(id, 4);
}

}  // namespace qcli
