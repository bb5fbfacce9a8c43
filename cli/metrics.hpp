// SPDX-License-Identifier: MIT
// The report in the Prometheus text exposition format, for the node
// exporter's textfile collector.
#pragma once

#include <string>

#include "answer.hpp"
#include "ras/events_state.hpp"
#include "state/accepted.hpp"

namespace qcli {

// Serial numbers go into the info series only when `serials` is set: a
// metrics file is read by anyone who can scrape the machine. With `state`,
// the accepted inventory and the differences from it too; with `events`,
// the error events read and each slot's fault mode and prediction.
std::string metrics_text(const memory_report& r, bool serials, const state_view* state = nullptr,
                         const events_view* events = nullptr);

// A label value as the format requires it: backslash, double quote and line
// feed escaped.
std::string label_value(const std::string& v);

}  // namespace qcli
