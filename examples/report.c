/* SPDX-License-Identifier: MIT */
/* Prints what quorvel knows about this machine's memory: the JSON report
 * on standard output, and on standard error why the slot list is empty
 * when the firmware table could not be read. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <quorvel.h>

int main(void)
{
    const char* json = quorvel_get_json();
    const char* why = quorvel_last_error();

    printf("%s\n", json);
    if (why[0] == '\0') {
        if (strstr(json, "\"slots\":[]") != NULL)
            fprintf(stderr, "quorvel (interface %s): the firmware table describes no memory slots\n",
                    quorvel_version());
        return 0;
    }
    /* The library's text says root for any failed open; where the table's
     * file is missing altogether, root would not help either. */
    if (strcmp(why, QUORVEL_ERR_CANNOT_OPEN) == 0 && access(QUORVEL_DMI_TABLE_PATH, F_OK) != 0)
        fprintf(stderr,
                "quorvel (interface %s): cannot read the memory slots: " QUORVEL_REASON_NO_TABLE " (library: %s; "
                "this machine has no " QUORVEL_DMI_TABLE_PATH ": a virtual machine or a container?)\n",
                quorvel_version(), why);
    else
        fprintf(stderr, "quorvel (interface %s): cannot read the memory slots: %s\n", quorvel_version(), why);
    return 0;
}
