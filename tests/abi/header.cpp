// SPDX-License-Identifier: MIT
// The public header compiles as strict C++17.
#include <quorvel.h>

extern int (*const header_check_cpp[2])();
int (*const header_check_cpp[2])() = {quorvel_total_mb, quorvel_slot_count};
