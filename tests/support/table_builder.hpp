// SPDX-License-Identifier: MIT
// Composes SMBIOS tables in memory for the tests, the fuzzer's seed corpus
// and the benchmarks: structures with their string sets, memory devices of
// any Length, and whole realistic machines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qtest {

using bytes = std::vector<uint8_t>;

// One Memory Device (type 17). Every field is written where `length`
// reaches it; empty strings get string number 0.
struct mem_device {
    uint8_t length = 40;
    uint16_t size = 0;  // raw Size word
    uint8_t form_factor = 0x09;
    uint8_t mem_type = 0x1A;
    uint16_t speed = 0;
    uint32_t ext_size = 0;
    uint16_t conf_speed = 0;
    uint16_t conf_voltage = 0;
    std::string locator;
    std::string bank;
    std::string manufacturer;
    std::string serial;
    std::string asset;
    std::string part;
};

class table_builder {
public:
    // A structure: header (type, length, handle), then `fields` (Length is
    // 4 + fields.size()), then its string set (two NULs when empty).
    table_builder& add(uint8_t type, const bytes& fields, const std::vector<std::string>& strings = {});
    table_builder& memory_device(const mem_device& d);
    // Types 0, 1, 2, 3, 4 and 16 as most firmware has them.
    table_builder& usual_preamble(const std::string& vendor, int memory_slots);
    // A Memory Array Mapped Address (19) and Memory Device Mapped Address (20).
    table_builder& mapped_addresses(uint32_t start_kib, uint32_t size_kib);
    table_builder& end_of_table();
    table_builder& raw(const bytes& b);

    const bytes& data() const { return bytes_; }

private:
    bytes bytes_;
    uint16_t handle_ = 0;
};

// Little-endian pieces for building fields by hand.
void put16(bytes& b, uint16_t v);
void put32(bytes& b, uint32_t v);

// The tests' one fitted module, with every field the builder writes set:
// DDR5 SODIMM of 8 GiB in "DIMM A1" of "BANK 0", 4800 MT/s configured at
// 4400 and 1.1 V, Samsung M425R1GB4BB0-CQK, serial 0xDEADBEEF; `length`
// cuts it to any Length.
mem_device populated_module(uint8_t length = 92);

// The formatted area and string set of one memory device, alone.
bytes memory_device_bytes(const mem_device& d, uint16_t handle = 0x1100);

// Realistic machines.
bytes desktop_4slot();                                              // DDR4, 92-byte devices, slots 2 and 4 empty
bytes server_2socket(int slots_per_socket, int filled_per_socket);  // DDR4 RDIMM, 84-byte devices
bytes laptop_soldered();                                            // two LPDDR5 devices on the board, 92 bytes
bytes old_machine();   // four 27- and 23-byte SDRAM devices, SMBIOS 2.3 style
bytes vm_128slot();    // 128 34-byte devices among processors, modules, types 19 and 20
bytes report_limit();  // 220 slots, every 7th fitted, whose report passes the size limit

}  // namespace qtest
