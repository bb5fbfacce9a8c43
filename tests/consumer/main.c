/* SPDX-License-Identifier: MIT */
/* A program built against an installed quorvel. */
#include <stdio.h>
#include <string.h>

#include <quorvel.h>

int main(void)
{
    const char* json = quorvel_get_json();
    if (strcmp(quorvel_version(), QUORVEL_VERSION_STRING) != 0 || strncmp(json, "{\"total_mb\":", 12) != 0)
        return 1;
    printf("%s %s\n", quorvel_version(), json);
    return 0;
}
