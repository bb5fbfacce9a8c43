// SPDX-License-Identifier: MIT
// The command's own records as one line of JSON, for configuration
// management (the Ansible and Facter fact): every slot with its place, its
// state, the module's kind and its memory errors, and whether the table
// was read whole. The library's line (-J) stays as it is; this is more.
#pragma once

#include <string>

#include "answer.hpp"
#include "state/accepted.hpp"

namespace qcli {

// One JSON object and a line feed; false, with `why`, where the JSON
// library fails. With `state`, the accepted count and the differences from
// the accepted inventory as well.
bool inventory_text(const memory_report& r, bool fitted_only, std::string& out, std::string& why,
                    const state_view* state = nullptr);

}  // namespace qcli
