// SPDX-License-Identifier: MIT
// Redaction for bug reports: serial numbers and asset tags out of what the
// command prints, and out of a saved copy of the firmware table.
#pragma once

#include <string>

namespace qcli {

// A short digest that stands for `secret` in a bug report: the same text on
// one machine gives the same digest, and it cannot be turned back into the
// text without the machine's key, its systemd machine ID (a keyed hash,
// HMAC-SHA-256 by OpenSSL's libcrypto; both loaded when first needed).
// Empty text stays empty. False, with `why`, where the machine has no ID or
// libcrypto cannot be loaded.
bool redacted(const std::string& secret, std::string& out, std::string& why);

// The whole of a file at `path`, read with read(2): a saved table (a file,
// or a pipe such as <(sudo cat /sys/firmware/dmi/tables/DMI)) or the
// machine ID; false, with `why`, when it cannot be read or is empty.
bool read_whole(const std::string& path, std::string& out, std::string& why);

// Blanks, in place, the serial numbers, asset tags and UUIDs of the system,
// baseboard, chassis, processor and memory device structures of a saved
// SMBIOS table, and every other string that holds one of them. Strings
// become spaces of the same length and the UUID zeros, so every length and
// offset stays and the copy decodes the same otherwise. Returns how many
// fields were blanked.
size_t redact_table(std::string& table);

}  // namespace qcli
