// SPDX-License-Identifier: MIT
// The command's own records as one line of JSON, for configuration
// management (the Ansible and Facter fact): every slot with its place, its
// state, the module's kind and its memory errors, and whether the table
// was read whole. The library's line (-J) stays as it is; this is more.
#pragma once

#include <string>

#include "answer.hpp"
#include "ras/events_state.hpp"
#include "state/accepted.hpp"

namespace qcli {

// One JSON object and a line feed; false, with `why`, where the JSON
// library fails. With `state`, the accepted count and the differences from
// the accepted inventory as well; with `events`, each slot's error events:
// their source and join, the fault mode, the figures, the score and the
// prediction.
bool inventory_text(const memory_report& r, bool fitted_only, std::string& out, std::string& why,
                    const state_view* state = nullptr, const events_view* events = nullptr);

}  // namespace qcli
