/* SPDX-License-Identifier: MIT */
/* Prints what quorvel knows about this machine's memory: the JSON report
 * on standard output, and on standard error why the slot list is empty
 * when the firmware table could not be read. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <quorvel.h>

/* The release this program was built with (the build sets it from the
 * package's version); the interface's version alone stays 1.0.0 across
 * releases that keep the five functions as they are. */
#ifdef QUORVEL_RELEASE
#define WHO "quorvel " QUORVEL_RELEASE " (interface %s)"
#else
#define WHO "quorvel (interface %s)"
#endif

int main(void)
{
    const char* json = quorvel_get_json();
    const char* why = quorvel_last_error();

    printf("%s\n", json);
    if (why[0] == '\0') {
        if (strstr(json, "\"slots\":[]") != NULL)
            fprintf(stderr, WHO ": the firmware table describes no memory slots\n", quorvel_version());
        return 0;
    }
    /* The library's text says root for any failed open; where the table's
     * file is missing altogether, root would not help either. */
    if (strcmp(why, QUORVEL_ERR_CANNOT_OPEN) == 0 && access(QUORVEL_DMI_TABLE_PATH, F_OK) != 0)
        fprintf(stderr,
                WHO ": cannot read the memory slots: " QUORVEL_REASON_NO_TABLE " (library: %s; "
                    "this machine has no " QUORVEL_DMI_TABLE_PATH ": a virtual machine or a container?)\n",
                quorvel_version(), why);
    else
        fprintf(stderr, WHO ": cannot read the memory slots: %s\n", quorvel_version(), why);
    return 0;
}
