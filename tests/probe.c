/* SPDX-License-Identifier: MIT */
/* Calls the library's exported functions in the order its arguments name
 * and prints one line per result, for the end-to-end tests. Some steps
 * change the world between calls:
 *   version error errptr total count json    call the library
 *   fds                                      how many file descriptors are open
 *   rm | trunc | put FILE                    remove, empty or replace the table
 *   aslimit MIB                              limit the address space */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <quorvel.h>

static const char dmi_path[] = "/sys/firmware/dmi/tables/DMI";

static int open_fds(void)
{
    DIR* d = opendir("/proc/self/fd");
    int n = 0;
    if (d == NULL)
        return -1;
    while (readdir(d) != NULL)
        ++n;
    closedir(d);
    return n - 3; /* ".", ".." and the directory's own descriptor */
}

static int copy_file(const char* from, const char* to)
{
    FILE *in = fopen(from, "rb"), *out = fopen(to, "wb");
    char buf[4096];
    size_t n;
    int ok = in != NULL && out != NULL;
    while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0)
        ok = fwrite(buf, 1, n, out) == n;
    if (in != NULL)
        fclose(in);
    if (out != NULL && fclose(out) != 0)
        ok = 0;
    return ok;
}

int main(int argc, char** argv)
{
    const char* first_err = quorvel_last_error();
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "version") == 0) {
            printf("%s\n", quorvel_version());
        } else if (strcmp(a, "error") == 0) {
            printf("[%s]\n", quorvel_last_error());
        } else if (strcmp(a, "errptr") == 0) {
            printf("%s\n", quorvel_last_error() == first_err ? "same" : "moved");
        } else if (strcmp(a, "total") == 0) {
            printf("%d\n", quorvel_total_mb());
        } else if (strcmp(a, "count") == 0) {
            printf("%d\n", quorvel_slot_count());
        } else if (strcmp(a, "json") == 0) {
            printf("%s\n", quorvel_get_json());
        } else if (strcmp(a, "fds") == 0) {
            printf("fds %d\n", open_fds());
        } else if (strcmp(a, "rm") == 0) {
            printf("rm %d\n", unlink(dmi_path));
        } else if (strcmp(a, "trunc") == 0) {
            printf("trunc %d\n", truncate(dmi_path, 0));
        } else if (strcmp(a, "put") == 0 && i + 1 < argc) {
            printf("put %d\n", copy_file(argv[++i], dmi_path) ? 0 : -1);
        } else if (strcmp(a, "aslimit") == 0 && i + 1 < argc) {
            struct rlimit r;
            r.rlim_cur = r.rlim_max = (rlim_t)strtoull(argv[++i], NULL, 10) << 20;
            printf("aslimit %d\n", setrlimit(RLIMIT_AS, &r));
        } else {
            fprintf(stderr, "probe: unknown step %s\n", a);
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
