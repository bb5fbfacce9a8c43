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
    const char *json = quorvel_get_json();
    const char *why = quorvel_last_error();

    printf("%s\n", json);
    if (strstr(json, "\"slots\":[]") != NULL) {
        if (why[0] != '\0' && access("/sys/firmware/dmi/tables/DMI", F_OK) != 0)
            fprintf(stderr, "quorvel %s: no memory slots: %s; this machine has no SMBIOS table "
                    "(a virtual machine or container?)\n", quorvel_version(), why);
        else if (why[0] != '\0')
            fprintf(stderr, "quorvel %s: no memory slots: %s\n", quorvel_version(), why);
        else
            fprintf(stderr, "quorvel %s: the firmware table describes no memory slots\n",
                    quorvel_version());
    }
    return 0;
}
