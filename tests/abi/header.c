/* SPDX-License-Identifier: MIT */
/* The public header compiles as strict C11. */
#include <quorvel.h>

const char* (*const header_check_c[])(void) = {quorvel_version, quorvel_last_error, quorvel_get_json};
