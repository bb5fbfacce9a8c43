// SPDX-License-Identifier: MIT
// The library's only door: the five exported functions, each a thin wrapper
// of the core function that does its work.
#include "quorvel.h"

#include "core.hpp"

#define QUORVEL_EXPORT extern "C" __attribute__((visibility("default")))

QUORVEL_EXPORT const char* quorvel_version(void)
{
    return QUORVEL_VERSION_STRING;
}

QUORVEL_EXPORT const char* quorvel_last_error(void)
{
    return quorvel::g_err;
}

QUORVEL_EXPORT int quorvel_total_mb(void)
{
    return quorvel::total_mb();
}

QUORVEL_EXPORT int quorvel_slot_count(void)
{
    return quorvel::slot_count();
}

QUORVEL_EXPORT const char* quorvel_get_json(void)
{
    return quorvel::report_line();
}
