// SPDX-License-Identifier: MIT
#include "table_builder.hpp"

#include <cstdio>

namespace qtest {

// Builds SMBIOS tables in memory, byte by byte, from single structures up to whole example
// machines. add() and memory_device() append a structure to bytes_ and take its handle from the
// shared counter handle_, so the order of calls is the order in the table and of the handles. A
// structure is a formatted area with numbers stored low byte first, followed by its strings, which
// the area refers to by number. The machine functions at the end chain these calls, usually
// starting with usual_preamble() and closing with end_of_table(), and return the bytes.
void put16(bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// The low half goes first, so 0x80000000 is stored as 00 00 00 80.
void put32(bytes& b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v));
    put16(b, static_cast<uint16_t>(v >> 16));
}

namespace {

// Writes the string set that ends a structure: each string with its NUL, then one more NUL. {"x"}
// becomes 78 00 00, and a list with no text becomes 00 00.
void put_strings(bytes& out, const std::vector<std::string>& strings)
{
    bool any = false;
    for (const std::string& s : strings) {
        // An empty string would put two NULs in a row and end the set early. string_numbers() must
        // skip the same entries, or the numbers would point at the wrong strings.
        if (s.empty())
            continue;
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
        any = true;
    }
    if (!any)
        out.push_back(0);
    out.push_back(0);
}

// String numbers for a list in which empty strings are left out.
std::vector<uint8_t> string_numbers(const std::vector<std::string>& strings)
{
    std::vector<uint8_t> numbers;
    // Strings count from 1, and 0 means that there is none: {"A", "", "B"} gives 1, 0, 2.
    uint8_t next = 1;
    for (const std::string& s : strings)
        numbers.push_back(s.empty() ? 0 : next++);
    return numbers;
}

}  // namespace

// `fields` is the formatted area after the four-byte header, and any string numbers in it are the
// caller's to set, counting non-empty strings only.
table_builder& table_builder::add(uint8_t type, const bytes& fields, const std::vector<std::string>& strings)
{
    bytes_.push_back(type);
    // The length covers the header and the fields but not the strings. It is one byte, so more
    // than 251 bytes of fields would wrap it.
    bytes_.push_back(static_cast<uint8_t>(4 + fields.size()));
    put16(bytes_, handle_++);
    bytes_.insert(bytes_.end(), fields.begin(), fields.end());
    put_strings(bytes_, strings);
    return *this;
}

// A fitted module with distinct values in its fields, for callers that want to vary one of them. A
// short `length` makes memory_device_bytes() drop the fields and strings that no longer fit.
mem_device populated_module(uint8_t length)
{
    mem_device d;
    d.length = length;
    d.size = 8192;
    d.form_factor = 0x0D;
    d.mem_type = 0x22;
    d.speed = 4800;
    d.conf_speed = 4400;
    d.conf_voltage = 1100;
    d.locator = "DIMM A1";
    d.bank = "BANK 0";
    d.manufacturer = "Samsung";
    d.serial = "0xDEADBEEF";
    d.part = "M425R1GB4BB0-CQK";
    return d;
}

// Encodes one memory device (type 17) as firmware of any age would: d.length decides how much of
// the structure exists, and whatever lies beyond it is left out.
bytes memory_device_bytes(const mem_device& d, uint16_t handle)
{
    // This order fixes the string numbers and the indexes into `n` and `stored` below.
    const std::vector<std::string> strings{d.locator, d.bank, d.manufacturer, d.serial, d.asset, d.part};
    const std::vector<uint8_t> n = string_numbers(strings);
    // The header is always four bytes, even when d.length is less; f[1] still holds d.length as
    // given, which allows a structure that claims to be shorter than its header.
    bytes f(d.length < 4 ? 4 : d.length, 0);
    // Drops bytes past the formatted area, so the list of fields below needs no length tests. A
    // wider field that straddles the end keeps just its low bytes.
    auto set8 = [&](unsigned off, uint8_t v) {
        if (off < f.size())
            f[off] = v;
    };
    auto set16 = [&](unsigned off, uint16_t v) {
        set8(off, static_cast<uint8_t>(v));
        set8(off + 1, static_cast<uint8_t>(v >> 8));
    };
    auto set32 = [&](unsigned off, uint32_t v) {
        set16(off, static_cast<uint16_t>(v));
        set16(off + 2, static_cast<uint16_t>(v >> 16));
    };
    f[0] = 17;
    f[1] = d.length;
    set16(2, handle);
    set16(0x04, 0x1000);  // physical memory array handle
    set16(0x06, 0xFFFE);  // no error information
    set16(0x08, 64);      // total width
    set16(0x0A, 64);      // data width
    // 0 means an empty slot, and 0x7FFF sends the reader to the 32-bit size at 0x1C.
    set16(0x0C, d.size);
    set8(0x0E, d.form_factor);
    set8(0x10, n[0]);
    set8(0x11, n[1]);
    set8(0x12, d.mem_type);
    set16(0x13, 0x0080);  // type detail: synchronous
    set16(0x15, d.speed);
    set8(0x17, n[2]);
    set8(0x18, n[3]);
    set8(0x19, n[4]);
    set8(0x1A, n[5]);
    set8(0x1B, 2);  // rank
    set32(0x1C, d.ext_size);
    set16(0x20, d.conf_speed);
    set16(0x22, d.conf_voltage);  // minimum voltage
    set16(0x24, d.conf_voltage);  // maximum voltage
    set16(0x26, d.conf_voltage);
    // Only the strings that the formatted area can number are stored.
    std::vector<std::string> stored = strings;
    // The part number's index sits at 0x1A, so it takes a length of 0x1B to hold it; the tests
    // below follow the same pattern. Strings are dropped from the end of the list, so those that
    // stay keep their numbers. A length of 23 leaves the locator and the bank.
    if (d.length < 0x1B)
        stored[5].clear();
    if (d.length < 0x1A)
        stored[4].clear();
    if (d.length < 0x19)
        stored[3].clear();
    if (d.length < 0x18)
        stored[2].clear();
    if (d.length < 0x12)
        stored[1].clear();
    if (d.length < 0x11)
        stored[0].clear();
    // Must come after the last set8 call: set8 checks against f.size(), which grows here, and
    // would then write into the strings.
    put_strings(f, stored);
    return f;
}

// The handle comes from the same counter that add() uses, so the two kinds of call can be mixed
// without repeating one.
table_builder& table_builder::memory_device(const mem_device& d)
{
    const bytes b = memory_device_bytes(d, handle_++);
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
}

// Adds the six structures (types 0 to 4 and 16) that stand before the memory devices, which also
// uses up six handles.
table_builder& table_builder::usual_preamble(const std::string& vendor, int memory_slots)
{
    bytes bios;         // type 0
    bios.push_back(1);  // vendor
    bios.push_back(2);  // version
    put16(bios, 0xE800);
    bios.push_back(3);  // release date
    bios.push_back(0xFF);
    put32(bios, 0x0B9A9880);
    put32(bios, 0x0D030000);
    put16(bios, 0x0D03);
    bios.push_back(5);
    bios.push_back(17);
    bios.push_back(0xFF);
    bios.push_back(0xFF);
    add(0, bios, {vendor + " Firmware Inc.", "1.2.3", "03/14/2024"});

    // The named offsets count from the start of the structure but the vector starts after the
    // header, hence the "- 4" here and below: offset 0x18 is sys[20].
    bytes sys(0x1B - 4, 0);  // type 1
    sys[0] = 1;
    sys[1] = 2;
    sys[2] = 3;
    sys[3] = 4;
    sys[0x18 - 4] = 6;  // wake-up: power switch
    add(1, sys, {vendor, "Model 42", "1.0", "SN0123456789"});

    bytes board(0x0F - 4, 0);  // type 2
    board[0] = 1;
    board[1] = 2;
    board[2] = 3;
    board[3] = 4;
    add(2, board, {vendor, "Board 7", "Rev A", "BSN98765"});

    bytes chassis(0x15 - 4, 0);  // type 3
    chassis[0] = 1;
    chassis[1] = 3;
    add(3, chassis, {vendor});

    bytes cpu(0x30 - 4, 0);  // type 4
    cpu[0] = 1;
    cpu[1] = 3;
    cpu[3] = 2;
    add(4, cpu, {"CPU0", vendor + " Processors", "Example CPU @ 3.20GHz"});

    bytes array;         // type 16
    array.push_back(3);  // location: system board
    array.push_back(3);  // use: system memory
    array.push_back(3);  // error correction: none
    put32(array, 0x80000000);
    put16(array, 0xFFFE);
    // Nothing ties this count to the memory_device() calls that follow; the caller has to keep the
    // two equal.
    put16(array, static_cast<uint16_t>(memory_slots));
    put32(array, 0);
    put32(array, 0);
    add(16, array);
    return *this;
}

// Describes one address range twice, as a type 19 structure for the array and a type 20 for a
// device.
table_builder& table_builder::mapped_addresses(uint32_t start_kib, uint32_t size_kib)
{
    bytes m19;
    put32(m19, start_kib);
    // The end address is inclusive: 32 GiB from 0 is 0x2000000 KiB and ends at 0x1FFFFFF. A size
    // of 0 at start 0 would wrap to 0xFFFFFFFF.
    put32(m19, start_kib + size_kib - 1);
    put16(m19, 0x1000);
    m19.push_back(1);
    add(19, m19);
    bytes m20;
    put32(m20, start_kib);
    put32(m20, start_kib + size_kib - 1);
    put16(m20, 0x1100);
    put16(m20, 0x1300);
    m20.push_back(1);
    m20.push_back(1);
    m20.push_back(1);
    add(20, m20);
    return *this;
}

// Adds six bytes: type, length 4, the handle and the two NULs of an empty string set. It closes
// nothing in the builder; later calls still append after it.
table_builder& table_builder::end_of_table()
{
    return add(127, {});
}

// Appends bytes as they are, with no length, handle or string end added and handle_ left alone, so
// malformed structures can be put in.
table_builder& table_builder::raw(const bytes& b)
{
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
}

bytes desktop_4slot()
{
    table_builder t;
    t.usual_preamble("Example Boards", 4);
    for (int i = 0; i < 4; ++i) {
        mem_device d;
        d.length = 92;
        // i = 0 to 3 gives A1, A2, B1 and B2; the even ones, A1 and B1, are fitted.
        d.locator = "DIMM " + std::string(1, static_cast<char>('A' + i / 2)) + std::to_string(i % 2 + 1);
        d.bank = "P0 CHANNEL " + std::string(1, static_cast<char>('A' + i / 2));
        if (i % 2 == 0) {
            d.size = 16384;
            d.speed = 3200;
            d.conf_speed = 3200;
            d.conf_voltage = 1200;
            d.manufacturer = "Kingston";
            d.serial = i == 0 ? "501C661C" : "4E396332";
            d.asset = "Not Specified";
            // The trailing blanks are stored as part of the string, so a reader meets a padded
            // part number.
            d.part = "KHX3200C16D4/16GX    ";
        } else {
            d.mem_type = 0x02;
            d.form_factor = 0x02;
        }
        t.memory_device(d);
    }
    // Two modules of 16384 MiB make the 32 GiB mapped here, given in KiB.
    t.mapped_addresses(0, 32u * 1024 * 1024);
    t.end_of_table();
    return t.data();
}

// Gives each of two sockets the same number of slots and fills the first ones. Called with 24 and
// 8, it yields 48 slots with 16 fitted.
bytes server_2socket(int slots_per_socket, int filled_per_socket)
{
    table_builder t;
    t.usual_preamble("Example Servers", 2 * slots_per_socket);
    for (int cpu = 0; cpu < 2; ++cpu) {
        for (int i = 0; i < slots_per_socket; ++i) {
            mem_device d;
            d.length = 84;
            char name[32];
            std::snprintf(name, sizeof name, "%c%d", cpu == 0 ? 'A' : 'B', i + 1);
            d.locator = name;
            d.bank = "Not Specified";
            if (i < filled_per_socket) {
                // The 16-bit size field cannot state 32768 MiB, so it holds the 0x7FFF marker and
                // ext_size carries the number.
                d.size = 0x7FFF;
                d.ext_size = 32768;
                d.speed = 2933;
                d.conf_speed = 2666;
                d.conf_voltage = 1200;
                d.manufacturer = "002C00B3002C";
                // Serials stay distinct up to 100 fitted modules per socket; beyond that, the
                // first socket's numbers run into the second's.
                d.serial = "1A2B3C" + std::to_string(cpu * 100 + i);
                d.asset = "0123456789";
                d.part = "36ASF4G72PZ-2G9E2";
            } else {
                d.mem_type = 0x02;
                d.form_factor = 0x02;
            }
            t.memory_device(d);
        }
    }
    t.mapped_addresses(0, 0x7FFFFFFF);
    t.end_of_table();
    return t.data();
}

// Two modules with the same bank and the same all-zero serial, so the locator alone tells them
// apart.
bytes laptop_soldered()
{
    table_builder t;
    t.usual_preamble("Example Laptops", 2);
    for (int i = 0; i < 2; ++i) {
        mem_device d;
        d.length = 92;
        d.size = 8192;
        d.form_factor = 0x0B;  // row of chips
        d.mem_type = 0x23;
        d.speed = 6400;
        d.conf_speed = 6400;
        d.conf_voltage = 500;
        d.locator = i == 0 ? "Controller0-ChannelA" : "Controller1-ChannelA";
        d.bank = "BANK 0";
        d.manufacturer = "Micron";
        d.serial = "00000000";
        d.part = "MT62F1G32D4DR-031 WT:B";
        t.memory_device(d);
    }
    t.mapped_addresses(0, 16u * 1024 * 1024);
    t.end_of_table();
    return t.data();
}

bytes old_machine()
{
    table_builder t;
    t.usual_preamble("Example Classic", 4);
    for (int i = 0; i < 4; ++i) {
        mem_device d;
        // 27 bytes just reach the part number. 23 bytes end after the speed, so the maker, serial
        // and part set below do not get into the last two slots.
        d.length = i < 2 ? 27 : 23;
        // Slot 1 is empty by its size alone; its speed and strings are still filled in.
        d.size = i == 1 ? 0 : 256;
        d.form_factor = 0x09;
        d.mem_type = 0x0F;
        d.speed = 133;
        d.locator = "DIMM" + std::to_string(i);
        d.bank = "BANK" + std::to_string(i);
        d.manufacturer = "Manufacturer" + std::to_string(i);
        d.serial = "SerNum" + std::to_string(i);
        d.part = "PartNum" + std::to_string(i);
        t.memory_device(d);
    }
    t.end_of_table();
    return t.data();
}

// The first memory device comes after 390 other structures, and of the 128 slots only the first is
// fitted, so a reader has to walk far to find one module.
bytes vm_128slot()
{
    // Laid out as a hypervisor's firmware lays it out: processor sockets,
    // memory modules and slots first, then the devices, then the mappings.
    table_builder t;
    t.usual_preamble("Example Virtual", 128);
    for (int i = 0; i < 64; ++i) {
        bytes cpu(0x2A - 4, 0);  // type 4
        cpu[0] = 1;
        cpu[1] = 3;
        cpu[3] = 2;
        cpu[0x10 - 4] = 3;  // version string
        char name[16];
        std::snprintf(name, sizeof name, "CPU #%03d", i);
        // Equal strings are not merged: each of these numbers has its own copy of "Not Specified"
        // in the list.
        cpu[0x20 - 4] = 4;  // serial, asset tag and part number
        cpu[0x21 - 4] = 5;
        cpu[0x22 - 4] = 6;
        t.add(4, cpu,
              {name, "GenuineExample", "Example(R) Virtual CPU @ 2.80GHz", "Not Specified", "Not Specified",
               "Not Specified"});
        bytes cache(0x13 - 4, 0);  // type 7
        cache[0] = 1;
        t.add(7, cache, {"L2 Cache"});
        bytes port(0x09 - 4, 0);  // type 8
        port[0] = 1;
        port[2] = 2;
        t.add(8, port, {"J" + std::to_string(i), "USB"});
    }
    for (int i = 0; i < 128; ++i) {
        bytes module(0x0C - 4, 0);  // type 6
        module[0] = 1;
        t.add(6, module, {"RAM slot #" + std::to_string(i)});
    }
    for (int i = 0; i < 64; ++i) {
        bytes slot(0x11 - 4, 0);  // type 9
        slot[0] = 1;
        t.add(9, slot, {"PCI Slot " + std::to_string(i)});
    }
    for (int i = 0; i < 128; ++i) {
        mem_device d;
        // 34 bytes end right after the configured speed at 0x20, so these structures have no
        // voltage fields.
        d.length = 34;
        d.locator = "RAM slot #" + std::to_string(i);
        d.bank = "RAM slot #" + std::to_string(i);
        d.mem_type = 0x07;  // RAM
        d.form_factor = 0x09;
        if (i == 0)
            d.size = 4096;
        t.memory_device(d);
    }
    bytes m19;
    put32(m19, 0);
    // Last KiB of the 4 GiB held by slot 0.
    put32(m19, 0x3FFFFF);
    put16(m19, 0x1000);
    m19.push_back(1);
    t.add(19, m19);
    for (int i = 0; i < 128; ++i) {
        bytes m20;
        // Each device maps 0x8000 KiB (32 MiB), and the 128 pieces join up to end at 0x3FFFFF,
        // like the range above.
        put32(m20, static_cast<uint32_t>(i) * 0x8000u);
        put32(m20, static_cast<uint32_t>(i + 1) * 0x8000u - 1);
        put16(m20, static_cast<uint16_t>(0x1100 + i));
        put16(m20, 0x1300);
        m20.push_back(1);
        m20.push_back(1);
        m20.push_back(1);
        t.add(20, m20);
    }
    t.end_of_table();
    return t.data();
}

// 220 slots with locators of 61 to 63 characters. Every seventh, from 0 to 217, is fitted, which
// makes 32 modules with three 60-character strings each. There is no preamble, so the table starts
// with a memory device.
bytes report_limit()
{
    table_builder t;
    for (int i = 0; i < 220; ++i) {
        mem_device d;
        d.length = 27;
        d.locator = "Memory slot " + std::to_string(i) + std::string(48, '.');
        if (i % 7 == 0) {
            d.size = 1024;
            d.manufacturer = std::string(60, 'm');
            d.serial = std::string(60, 's');
            d.part = std::string(60, 'p');
        }
        t.memory_device(d);
    }
    return t.end_of_table().data();
}

}  // namespace qtest
