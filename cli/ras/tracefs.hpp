// SPDX-License-Identifier: MIT
// The kernel's own memory error events, where rasdaemon is absent: a
// tracefs instance of quorvel's own (instances/quorvel, with ras:mc_event
// enabled), which each timer run drains without blocking. The kernel keeps
// the events between two runs in the instance's per-CPU ring buffer, and
// counts those a full buffer overwrote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ras/rasdb.hpp"

namespace qcli {

inline constexpr char k_tracefs[] = "/sys/kernel/tracing";
inline constexpr char k_trace_instance[] = "quorvel";
// Per CPU. A corrected-error storm reaches a CPU at most about 15 times a
// second before the kernel turns to polling its banks (once a second), and
// an mc_event entry takes some 200 to 400 bytes with its texts: 2 MiB keeps
// over 5,000 events a CPU, the worst of a storm across the timer's 5
// minutes, and costs no more than the kernel's default of 1.4 MiB does.
inline constexpr int64_t k_trace_buffer_kb = 2048;

// The instance's folder below a tracefs mount point.
std::string trace_instance_dir(const std::string& root = k_tracefs);

// Makes quorvel's instance, or keeps the one there: the event enabled, the
// "boot" clock (which runs on through a suspend, so that its times map to
// the wall's), the buffer sized. Nothing to do (true, `done` empty) where
// tracefs is not mounted or the kernel has no ras:mc_event. False, with
// `why`, where it cannot be set up; what this call made is removed again.
bool start_tracing(const std::string& root, std::string& done, std::string& why);

// Removes quorvel's instance, the kernel's buffer with it, and says so in
// `done`. True, `done` empty, where there is none.
bool stop_tracing(const std::string& root, std::string& done, std::string& why);

enum class trace_status {
    ok,
    absent,      // no instance: tracefs not mounted, not set up, or no such event
    unreadable,  // the instance cannot be read, or runs another clock
};

struct trace_drain {
    trace_status status = trace_status::absent;
    std::string why;
    // The instance's identity, so that the kernel's counts, which begin
    // again with each instance, are told apart.
    uint64_t inode = 0;
    int64_t made_ns = 0;
    int64_t lost = -1;      // events the kernel overwrote or dropped since the instance began; -1: not said
    int64_t bad_lines = 0;  // lines that are no mc_event the kernel's format gives
    bool more = false;      // the run's bound was reached: the rest stays in the kernel's buffer
    std::vector<ras_event> events;
};

// Reads what the instance holds, at most `limit` events; the kernel drops
// what is read. Never waits for an event.
bool drain_trace(const std::string& root, size_t limit, trace_drain& out);

// One line of trace_pipe as an event; false where it is no mc_event line
// of the kernel's format. `boot_ns` is the wall-clock time the boot clock
// began at.
bool trace_line_event(std::string_view line, int64_t boot_ns, ras_event& e);

}  // namespace qcli
