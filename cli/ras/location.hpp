// SPDX-License-Identifier: MIT
// Where in a module a memory error was: the location a kernel driver
// writes into an error event's driver_detail and message, read from the
// kernel's own formats (cited in location.cpp), and the fault mode a set
// of such locations shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qcli {

// Each field -1 where the event does not say.
struct error_location {
    int64_t socket = -1;
    int64_t controller = -1;
    int64_t channel = -1;
    int64_t dimm = -1;
    int64_t rank = -1;
    int64_t bank_group = -1;
    int64_t bank = -1;
    int64_t row = -1;
    int64_t column = -1;
    int64_t chip = -1;  // the DRAM device on the module
};

// A location names a place in the module's cells when it gives a row or a
// column; AMD's drivers and many firmwares give neither ("unlocated").
bool located(const error_location& l);

// Reads every NAME:VALUE (or "NAME: VALUE") pair of the kernel's formats in
// `text` into `out`, the fields already set kept where `text` names them
// not. Values are decimal, or hex after 0x. False where no field was read.
// Any text is safe: unknown names, values out of range and cut pairs are
// left alone.
bool read_location(std::string_view text, error_location& out);

// The fault modes, from the narrowest.
enum class fault_mode { none, unlocated, cell, row, column, bank, multi_bank, multi_rank };

const char* fault_mode_name(fault_mode m);
// The mode of a name fault_mode_name gives; false where it is none.
bool fault_mode_named(const std::string& name, fault_mode& out);

}  // namespace qcli
