// SPDX-License-Identifier: MIT
// Arbitrary bytes as an error event's driver_detail and message, and each
// line as a line of the kernel's trace: the location reader, the trace
// line reader, and the sketch and fault mode over what they read, with
// their properties checked on every input. Any failure aborts, so libFuzzer
// keeps the input.
#include <cstdint>
#include <string_view>

#include "fuzz_require.hpp"
#include "ras/location.hpp"
#include "ras/sketch.hpp"
#include "ras/tracefs.hpp"

using namespace qcli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    error_location l;
    const bool read = read_location(text, l);
    for (int64_t v : {l.socket, l.controller, l.channel, l.dimm, l.rank, l.bank_group, l.bank, l.row, l.column, l.chip})
        require(v >= -1, "a field below -1");
    require(read || !located(l), "a location from no field");
    // Each line of the input an event, a second apart.
    static error_sketch s;
    s = error_sketch{};
    int64_t t = 1;
    for (size_t at = 0; at <= size; ++t) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = size;
        error_location e;
        (void)read_location(text.substr(at, end - at), e);
        add_errors(s, t, e, 1);
        ras_event traced;
        if (trace_line_event(text.substr(at, end - at), 0, traced)) {
            require(traced.count >= 1 && traced.count <= 1000000, "a count out of bounds");
            require(traced.label.size() <= 256, "a label longer than kept");
            require(traced.time >= 0, "a time before the boot");
            add_errors(s, traced.time, traced.where, traced.count);
        }
        at = end + 1;
    }
    require(s.cells <= k_sketch_cells, "more cells than the sketch holds");
    require(s.located <= s.events, "more located errors than errors");
    require(fault_mode_name(mode_since(s, 0))[0] != '\0', "a mode without a name");
    return 0;
}
