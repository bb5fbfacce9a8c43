// SPDX-License-Identifier: MIT
// What a saved SMBIOS table proves about itself, for a redacted copy that
// must fail closed: which structures can be trusted as laid out, and every
// text that any reading of the table (its own walk, or a walk resumed at
// any header that looks whole) takes for a serial number, an asset tag or
// a UUID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qcli {

// A table in memory, with the end of the string set that starts at each
// byte found once: readings at every byte then cost no more than one walk.
struct table_bytes {
    const uint8_t* base = nullptr;
    size_t len = 0;
    std::vector<uint32_t> next_double_nul;  // first i >= at with base[i] == base[i+1] == 0; len where none
};

table_bytes table_bytes_of(const std::string& table);

// One structure laid out as its header says: its first byte, its Length,
// its string set (strings to terminator) and one past its double NUL.
struct laid_out {
    size_t at = 0;
    uint8_t type = 0;
    uint8_t length = 0;
    size_t strings = 0;
    size_t terminator = 0;  // the first of the two NULs that close the set
    size_t end = 0;
};

// True where a Length is one the SMBIOS reference defines for the type in
// some version (a saved table does not say its version), reading the counts
// that size the variable parts from the structure itself; for vendors' own
// types (128 and up), the inactive type and types the reference leaves
// undefined, any Length of at least a header.
bool length_defined(const table_bytes& t, size_t at, uint8_t type, uint8_t length);

// The structure whose header is at `at`, where its Length is defined, its
// formatted area and string set lie inside the table and close with a
// double NUL, and what follows is the table's end or a header whose Length
// is defined for its type (or the end-of-table structure).
bool plausible_at(const table_bytes& t, size_t at, laid_out& out);

// The strict walk that keeps only what it proves: every structure from the
// first byte on that is plausible where the one before it ended. Stops at
// the end-of-table structure (`ended`, with `end` one past it) or at the
// first structure it cannot prove (`end` is then its first byte).
struct proven_walk {
    std::vector<laid_out> structures;
    bool ended = false;
    size_t end = 0;
};
proven_walk prove(const table_bytes& t);

// Text number n (1-based) of a string set that runs from `from` to
// `terminator`: its first byte and length; false where there is none.
bool nth_string(const table_bytes& t, size_t from, size_t terminator, uint8_t n, size_t& at, size_t& len);

// One identifier as a reading found it: text (a serial or asset tag,
// without surrounding spaces), or a UUID's sixteen bytes.
struct identifier {
    std::string bytes;
    bool uuid = false;
};

// Every identifier that any reading of the table takes for one: the walk
// as the command reads a table, a structure at every byte whose header
// looks whole, each also laid out with every shorter Length of its type
// whose string set fits, and the first structure the proven walk stops at
// with every Length of its type. Only texts distinctive enough to look for
// elsewhere are kept (hunted), and UUIDs that are not all 00 or all FF.
std::vector<identifier> identifiers_read(const table_bytes& t, const proven_walk& w);

// Only a distinctive text is looked for elsewhere: placeholders such as
// "Not Specified", "NO DIMM" or "00000000" also stand in fields that are no
// secret (a slot's name, a maker), which must stay.
bool hunted(const std::string& text);

// The structure types and offsets of the strings that identify one machine
// or part, and whether a type holds any.
struct secret_field {
    uint8_t type;
    uint8_t offset;
};
const secret_field* secret_fields(size_t& count);
bool holds_secret(uint8_t type);

// Whether the reference lays the type out (0 to 46, and the end of the
// table): not vendors' own types, the inactive type or undefined ones.
bool layout_known(uint8_t type);

// Whether a known field of a secret-holding structure names its string
// number n; true for types whose fields this reading does not list.
bool string_named(const table_bytes& t, const laid_out& s, unsigned n);

// The first identifier of `ids` that `copy` still holds, or -1.
long leaked(const std::vector<identifier>& ids, const std::string& copy);

}  // namespace qcli
