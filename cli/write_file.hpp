// SPDX-License-Identifier: MIT
// Replacing a file whole, as the node exporter's textfile collector needs:
// a scrape sees the old file or the new one, never half of either.
#pragma once

#include <string>

namespace qcli {

// Writes `text` to a new file beside `path` (created exclusively, never
// through an existing name or a symlink), flushes it to disk, gives it mode
// 0644 and renames it over `path`. On failure `path` stays as it was, the
// new file is removed, and `why` says what failed.
bool replace_file(const std::string& path, const std::string& text, std::string& why);

}  // namespace qcli
