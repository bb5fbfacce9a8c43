// SPDX-License-Identifier: MIT
// The table loader: the kernel's SMBIOS table, copied into memory by the
// first call that needs it and kept until the process ends. The copy is
// private to loader.cpp; the rest of the library sees it only as a view.
#pragma once

#include <quorvel.h>

#include "table.hpp"

namespace quorvel {

// The kernel's raw SMBIOS table, and the failure texts as
// quorvel_last_error() gives them: the public header states both.
inline constexpr char k_dmi_path[] = QUORVEL_DMI_TABLE_PATH;
inline constexpr char k_err_open[] = QUORVEL_ERR_CANNOT_OPEN;
inline constexpr char k_err_empty[] = QUORVEL_ERR_EMPTY;
inline constexpr char k_err_oom[] = QUORVEL_ERR_OOM;
inline constexpr char k_err_read[] = QUORVEL_ERR_READ_FAILED;
inline constexpr char k_err_too_large[] = QUORVEL_ERR_TOO_LARGE;

// 1 when the table is in memory, 0 with the reason in g_err. A failure is
// not remembered: the next call tries again from the open.
int load_smbios();

// The loaded table; only meaningful after load_smbios() gave 1.
tbl_view loaded_table();

}  // namespace quorvel
