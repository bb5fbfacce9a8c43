/* SPDX-License-Identifier: MIT */
/*
 * quorvel: what memory a Linux machine has.
 *
 * Five functions, none with arguments. Every returned text lives in the
 * library's own static storage: never free it, and copy it if you need it
 * after the next call that may rewrite it.
 *
 * Thread safety: none of the functions is thread-safe. The library keeps
 * shared static buffers and takes no locks, so the caller serialises every
 * call (one call in flight at a time, across all threads).
 *
 * The memory slots come from the firmware's SMBIOS table, which Linux
 * exposes at /sys/firmware/dmi/tables/DMI and only root may read.
 */
#ifndef QUORVEL_H
#define QUORVEL_H

/* The version of the library's interface, which quorvel_version() gives:
 * the five functions and what they answer. A release that leaves them as
 * they are (1.1.0 does) leaves it too; the release itself is the package's
 * version (pkg-config's, the CMake package's, quorvel --version). */
#define QUORVEL_VERSION_MAJOR 1
#define QUORVEL_VERSION_MINOR 0
#define QUORVEL_VERSION_PATCH 0
#define QUORVEL_VERSION_STRING "1.0.0"

/* Where the kernel exposes the firmware's SMBIOS table; only root may read
 * it. The library reads this path and no other. */
#define QUORVEL_DMI_TABLE_PATH "/sys/firmware/dmi/tables/DMI"

/* The texts quorvel_last_error() gives, one per way a load fails. */
#define QUORVEL_ERR_CANNOT_OPEN "cannot open DMI table (need root)"
#define QUORVEL_ERR_EMPTY "empty DMI table"
#define QUORVEL_ERR_OOM "oom"
#define QUORVEL_ERR_READ_FAILED "DMI read failed"
#define QUORVEL_ERR_TOO_LARGE "DMI table too large"

/* Not a library text: the reason to give a person when the open failed
 * because QUORVEL_DMI_TABLE_PATH does not exist at all (a virtual machine
 * or a container without a table), where the library's own text says root.
 * The quorvel command, the example program and the Python module all give
 * it. */
#define QUORVEL_REASON_NO_TABLE "no SMBIOS table"

/* The report's size limit: its text, NUL included, never passes
 * QUORVEL_JSON_SIZE bytes. The list holds whole entries of at most
 * QUORVEL_JSON_ENTRY_MAX characters each. The library adds no further entry
 * once the line has passed 16127 characters (QUORVEL_JSON_SIZE - 257), even
 * where the next one would still fit, and leaves out an entry that would
 * not fit whole, with every entry after it. Either stop leaves a line of
 * more than QUORVEL_JSON_SIZE - QUORVEL_JSON_ENTRY_MAX - 1 characters, so a
 * shorter line lists every slot. A longer one may be cut:
 * quorvel_slot_count() still counts every fitted module of the table. */
#define QUORVEL_JSON_SIZE 16384
#define QUORVEL_JSON_ENTRY_MAX 439

#ifdef __cplusplus
extern "C" {
#endif

/* The interface's version as text, "1.0.0"; constant, valid for the life of
 * the process. */
const char *quorvel_version(void);

/* The reason the firmware table last failed to load, or "" when none is
 * recorded. Always the same address; its text changes with the next failure
 * and is cleared by quorvel_get_json. The texts (the QUORVEL_ERR_ macros):
 *   "cannot open DMI table (need root)"  cannot be opened (as a rule: not root,
 *                                        or no such file: see
 *                                        QUORVEL_REASON_NO_TABLE)
 *   "empty DMI table"                    size zero or not to be found
 *   "oom"                                no memory for the copy
 *   "DMI read failed"                    read back shorter than its size
 *   "DMI table too large"                4 GiB or more: no SMBIOS table */
const char *quorvel_last_error(void);

/* Usable RAM as the kernel counts it, in MiB (2^20 bytes, rounded down,
 * at most 2147483647); -1 when the kernel cannot be asked. */
int quorvel_total_mb(void);

/* The number of fitted memory modules the firmware describes (empty slots
 * and slots of unknown size are not counted), or -1 when the firmware table
 * cannot be read; quorvel_last_error then says why. */
int quorvel_slot_count(void);

/* The whole report as one line of JSON, UTF-8, under 16384 bytes:
 * {"total_mb":N,"slots":[...]} with one entry per memory slot. The slot
 * list is empty when the table cannot be read (quorvel_last_error says why)
 * or describes no slots. The text stays valid until the next call of this
 * function. */
const char *quorvel_get_json(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H */
