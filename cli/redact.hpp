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

// The systemd machine ID (/etc/machine-id, else D-Bus's copy), or empty
// where the machine has none.
std::string machine_id();

// The whole of a file at `path`, read with read(2): a saved table (a file,
// or a pipe such as <(sudo cat /sys/firmware/dmi/tables/DMI)) or the
// machine ID; false, with `why`, when it cannot be read or is empty.
bool read_whole(const std::string& path, std::string& out, std::string& why);

// What redact_table did: the fields it blanked; where the table could not
// be proven whole, the first byte of the first structure it could not
// prove (or one past the end-of-table structure), the bytes from there to
// the table's end that it zeroed, and the vendors' strings and structures
// it blanked whole before that; and whether the check found an identifier
// still in the copy, which must then not be written.
struct table_redaction {
    size_t fields = 0;
    bool whole = true;
    size_t unread_at = 0;     // the first byte zeroed; the table's size where none was
    size_t unread_bytes = 0;  // bytes zeroed from there to the end
    size_t vendor_blanked = 0;
    bool leak = false;
    bool leak_is_uuid = false;
};

// Blanks, in place, every serial number and asset tag string of a saved
// SMBIOS table (system, baseboard, chassis, processor, memory device,
// portable battery and power supply structures), the battery's numeric
// serial, the system UUID, and every other string or byte run that holds
// one of them. Strings become spaces of the same length and numbers zeros,
// so every length and offset stays and the copy decodes the same
// otherwise. Only structures proven laid out as their headers say are
// kept: from the first that is not (a Length no version defines for its
// type, a string set that does not close before a plausible header) every
// byte becomes zero, as does everything past the end-of-table structure;
// and where any is not, the vendors' strings (types 11 and 12) and
// structures (128 and up) are blanked whole. Then every identifier any
// reading of the given table finds (table_proof.hpp) is looked for in the
// copy: `leak` says one remains.
table_redaction redact_table(std::string& table);

}  // namespace qcli
