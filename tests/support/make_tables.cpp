// SPDX-License-Identifier: MIT
// Writes the table builder's tables to files: realistic machines to try the
// library on (tools/with-dmi-table), and damaged shapes that seed the fuzzer.
//   make_tables DIR
#include <cstdio>
#include <string>
#include <vector>

#include "files.hpp"
#include "table_builder.hpp"

using qtest::bytes;
using qtest::mem_device;
using qtest::table_builder;

namespace {

bytes cut(bytes b, size_t len)
{
    b.resize(len < b.size() ? len : b.size());
    return b;
}

bytes nasty_strings()
{
    mem_device d;
    d.length = 40;
    d.size = 4096;
    d.locator = "Slot \"A\"\\\t\x01";
    d.manufacturer = "M\xFCller \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
    d.serial = std::string(70, '\xFF');
    d.part = std::string(61, 'p') + "\xE2\x82\xAC";
    return table_builder().memory_device(d).end_of_table().data();
}

// Two memory arrays whose slots carry the same names, as much firmware has
// them: only their order tells them apart.
bytes repeated_slot_names()
{
    table_builder t;
    t.usual_preamble("Example Boards", 4);
    for (int i = 0; i < 4; ++i) {
        mem_device d;
        d.locator = "DIMM " + std::to_string(i % 2);
        d.bank = "BANK " + std::to_string(i / 2);
        if (i != 3) {
            d.size = 8192;
            d.speed = 2666;
            d.conf_speed = 2400;
            d.conf_voltage = 1200;
            d.manufacturer = "Samsung";
            d.serial = "0000000" + std::to_string(i);
            d.part = "M378A1K43CB2-CTD";
        }
        t.memory_device(d);
    }
    t.end_of_table();
    return t.data();
}

// An Intel server's numbering: each bank locator holds socket, memory
// controller, channel and slot, as the EDAC drivers count them. Slot 0 of
// each channel is fitted, slot 1 empty.
bytes intel_server_banks()
{
    table_builder t;
    t.usual_preamble("Example Servers", 16);
    for (int i = 0; i < 16; ++i) {
        const int socket = i / 8, mc = i / 4 % 2, channel = i / 2 % 2, dimm = i % 2;
        mem_device d;
        d.locator = "CPU" + std::to_string(socket + 1) + "_DIMM_" + static_cast<char>('A' + mc * 2 + channel) +
                    std::to_string(dimm + 1);
        d.bank = "P" + std::to_string(socket) + "_Node" + std::to_string(mc) + "_Channel" + std::to_string(channel) +
                 "_Dimm" + std::to_string(dimm);
        if (dimm == 0) {
            d.size = 16384;
            d.speed = 2933;
            d.conf_speed = 2933;
            d.conf_voltage = 1200;
            d.manufacturer = "Samsung";
            d.serial = "1A2B3C" + std::to_string(10 + i);
            d.part = "M393A4K40DB3-CWE";
        }
        t.memory_device(d);
    }
    t.end_of_table();
    return t.data();
}

// Many fitted modules with long strings: the report's list is cut at its
// size limit well before the last fitted module.
bytes cut_long_strings()
{
    table_builder t;
    t.usual_preamble("Example Servers", 150);
    for (int i = 0; i < 150; ++i) {
        mem_device d;
        d.length = 92;
        d.size = 16384;
        d.speed = 3200;
        d.conf_speed = 2933;
        d.conf_voltage = 1200;
        d.locator = "CPU" + std::to_string(i / 75) + " Memory Channel " + std::to_string(i % 75) + " DIMM Slot 0";
        d.bank = "P" + std::to_string(i / 75) + "_Node0_Channel" + std::to_string(i % 75);
        d.manufacturer = "Example Memory Manufacturing Corporation, Ltd.";
        d.serial = "SN-" + std::string(40, '0') + std::to_string(1000 + i);
        d.part = "EXAMPLE-RDIMM-16GB-DDR4-3200-ECC-REGISTERED-" + std::to_string(i);
        t.memory_device(d);
    }
    t.end_of_table();
    return t.data();
}

// DEL and C1 controls (NEL, CSI), which the report keeps, in the slot, the
// maker and the part number; and a literal "\x7F" beside a real DEL.
bytes controls_in_strings()
{
    mem_device d;
    d.length = 40;
    d.size = 8192;
    d.speed = 2400;
    d.locator = "A\x7F"
                "B";
    d.manufacturer = "M\xC2\x85X";
    d.part = "P\xC2\x9BQ \\x7F";
    d.serial = "S1";
    return table_builder().memory_device(d).end_of_table().data();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_tables DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const bytes desktop = qtest::desktop_4slot();
    std::vector<std::pair<std::string, bytes>> tables{
        {"desktop-4slot.dmi", desktop},
        {"server-2s-48slot.dmi", qtest::server_2socket(24, 8)},
        {"laptop-soldered.dmi", qtest::laptop_soldered()},
        {"old-machine.dmi", qtest::old_machine()},
        {"vm-128slot.dmi", qtest::vm_128slot()},
        {"report-limit.dmi", qtest::report_limit()},
        {"repeated-slot-names.dmi", repeated_slot_names()},
        {"intel-server-banks.dmi", intel_server_banks()},
        {"cut-long-strings.dmi", cut_long_strings()},
        {"controls-in-strings.dmi", controls_in_strings()},
        {"damaged-nasty-strings.dmi", nasty_strings()},
        {"damaged-zero-filled.dmi", bytes(4096, 0)},
        {"damaged-ff-filled.dmi", bytes(4096, 0xFF)},
        {"damaged-unterminated-strings.dmi", cut(desktop, desktop.size() - 8)},
        {"damaged-zero-padded.dmi",
         [&] {
             bytes b = cut(desktop, desktop.size() - 6);
             b.resize(b.size() + 512, 0);
             return b;
         }()},
        {"damaged-length-past-end.dmi",
         table_builder().memory_device(mem_device{}).raw({17, 92, 0, 0, 0, 0, 0x00, 0x40}).data()},
        {"damaged-short-length.dmi", table_builder().memory_device(mem_device{}).raw({17, 2, 0, 0, 0, 0}).data()},
        {"damaged-type17-len20.dmi",
         table_builder().add(17, bytes(16, 0xFF), {"x"}).memory_device(mem_device{}).data()},
    };
    // The desktop cut at every 97th byte: every kind of truncation.
    for (size_t len = 1; len < desktop.size(); len += 97)
        tables.emplace_back("damaged-desktop-cut-" + std::to_string(len) + ".dmi", cut(desktop, len));
    for (const auto& [name, b] : tables) {
        if (!qtest::write_file(dir + "/" + name, b)) {
            std::fprintf(stderr, "make_tables: cannot write %s/%s\n", dir.c_str(), name.c_str());
            return 1;
        }
    }
    return 0;
}
