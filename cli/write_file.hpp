// SPDX-License-Identifier: MIT
// Replacing a file whole, as the node exporter's textfile collector needs:
// a scrape sees the old file or the new one, never half of either.
#pragma once

#include <sys/types.h>

#include <string>

namespace qcli {

// Writes `text` to a new file beside `path` (unnamed until it is whole,
// where the filesystem allows O_TMPFILE; else created exclusively, never
// through an existing name or a symlink), flushes it to disk, gives it mode
// `mode` (0644: the collector runs as another user) and renames it over
// `path`. On failure `path` stays as it was, the new file is removed, and
// `why` says what failed. SIGTERM, SIGINT or SIGHUP during the write remove
// the new file too, and then end the process as the signal would; past a
// file-size limit the write fails like any other. Only a regular file, or
// a symlink that names one or nothing, is replaced: anything else at
// `path` is refused untouched.
bool replace_file(const std::string& path, const std::string& text, std::string& why, mode_t mode = 0644);

// Removes the new files a replace_file() of `path` that was killed midway
// (SIGKILL, a power loss) left beside it: only files it can show are its
// own (a regular file of the running user, named exactly as
// temporary_name() with six of mkstemp's letters, in a folder that is not
// another user's sticky one), last changed more than `older_than` seconds
// ago (a run that is still writing one is never that slow), or all of them
// where `older_than` is negative.
void remove_leftovers(const std::string& path, int older_than);

// Writes all of `text` to `fd`, through short writes and interruptions;
// false with errno set where a write fails.
bool write_all(int fd, const std::string& text);

// The hidden name the new file gets beside `base` (the target's file name)
// before the rename, .BASE.quorvel-XXXXXX: never ending in the target's
// suffix, and never longer than a file name may be. Ends in six X, which
// mkstemp, or the naming of an unnamed file, fills in.
std::string temporary_name(const std::string& base);

}  // namespace qcli
