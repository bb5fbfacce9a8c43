// SPDX-License-Identifier: MIT
// The table loader: the kernel's SMBIOS table, copied into memory by the
// first call that needs it and kept until the process ends. The copy is
// private to loader.cpp; the rest of the library sees it only as a view.
#pragma once

#include "table.hpp"

namespace quorvel {

// The kernel's raw SMBIOS table.
inline constexpr char k_dmi_path[] = "/sys/firmware/dmi/tables/DMI";

// The failure texts, as quorvel_last_error() gives them (the public header
// lists them for callers).
inline constexpr char k_err_open[] = "cannot open DMI table (need root)";
inline constexpr char k_err_empty[] = "empty DMI table";
inline constexpr char k_err_oom[] = "oom";
inline constexpr char k_err_read[] = "DMI read failed";
inline constexpr char k_err_too_large[] = "DMI table too large";

// 1 when the table is in memory, 0 with the reason in g_err. A failure is
// not remembered: the next call tries again from the open.
int load_smbios();

// The loaded table; only meaningful after load_smbios() gave 1.
tbl_view loaded_table();

}  // namespace quorvel
