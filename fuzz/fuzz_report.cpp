// SPDX-License-Identifier: MIT
// Arbitrary bytes as the firmware table: the walk, the string lookup, the
// decoder for every device, the whole report and the command's redaction of
// a saved table, with their properties checked on every input. Any failure
// aborts, so libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "dimm.hpp"
#include "fuzz_require.hpp"
#include "json_check.hpp"
#include "plain_search.hpp"
#include "redact.hpp"
#include "report.hpp"
#include "report_facts.hpp"
#include "table.hpp"
#include "table_proof.hpp"

using namespace quorvel;

namespace {

// Empty text is told by its address, not its length: the lookup either gives k_empty_text or
// points into the table's own bytes, with no copy between.
void check_text(tbl_text t, const uint8_t* base, size_t size)
{
    if (t.ptr == k_empty_text) {
        require(t.len == 0, "empty text has length 0");
        return;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(t.ptr);
    require(t.len > 0 && p >= base && p + t.len <= base + size, "a string lies inside the table");
    require(std::memchr(p, 0, t.len) == nullptr, "a string holds no NUL");
}

void check_field(const char (&f)[k_field_size])
{
    // strnlen stops at the field's size, so a field with no NUL gives 64 and fails the next check
    // instead of being read past its end.
    const size_t len = strnlen(f, k_field_size);
    require(len <= 63, "a text field is at most 63 bytes and NUL-terminated");
    require(qtest::utf8_valid(std::string_view(f, len)), "a text field is UTF-8");
}

void check_name(const char* name)
{
    // This must cover the name tables in dimm.cpp and their two fallbacks, "Unknown" and "Other":
    // a name added there and not here aborts the target.
    static const char* const known[] = {"SDRAM",   "DDR",  "DDR2", "DDR3", "DDR4",   "LPDDR4", "DDR5",    "LPDDR5",
                                        "Unknown", "SIMM", "DIMM", "RIMM", "SODIMM", "SRIMM",  "FB-DIMM", "Other"};
    for (const char* k : known)
        if (name == k || std::strcmp(name, k) == 0)
            return;
    require(false, "type and form factor are known names");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The cap of 1 MiB also keeps the later casts of the size to 32 bits exact.
    if (size > (1u << 20))
        return 0;
    // Exactly the input's size, so a read one byte past the end is caught.
    auto* copy = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size != 0)
        std::memcpy(copy, data, size);
    const tbl_view t{copy, static_cast<uint32_t>(size)};

    tbl_cursor c = tbl_begin(t);
    smbios_struct s;
    while (tbl_next(c, s)) {
        require(s.data < size && s.strings == s.data + s.length && s.length >= 4, "a view is well formed");
        // A double NUL takes two bytes, so the searches are compared only where at least two
        // remain.
        if (s.strings + 1 < size)
            require(find_double_nul(copy, s.strings, size) == qtest::plain_find_double_nul(copy, s.strings, size),
                    "the vector search finds the plain search's terminator");
        // 0 means no string in SMBIOS; the higher numbers often point past the last string a
        // structure has.
        for (unsigned n : {0u, 1u, 2u, 3u, 7u, 255u})
            check_text(tbl_string(s, static_cast<uint8_t>(n)), copy, size);
    }
    require(!tbl_next(c, s), "an ended walk stays ended");

    const int32_t devices = count_devices(t);
    // Index -1 with no record to fill walks the whole table and returns the fitted count.
    const int32_t populated = for_each_dimm(t, -1, nullptr);
    require(populated >= 0 && populated <= devices, "populated devices are among the devices");
    static dimm_info records[256];
    int32_t full = 0;
    for (int32_t i = 0; i < devices; ++i) {
        dimm_info d;
        require(for_each_dimm(t, i, &d) == 1, "every index below the count decodes");
        for (const auto* f : {&d.slot, &d.manufacturer, &d.part_number, &d.serial})
            check_field(*f);
        check_name(d.type);
        check_name(d.form_factor);
        require(d.size_mb >= 0, "sizes are not negative");
        // A device of unknown size decodes with size_mb 0, so it is left out here just as
        // for_each_dimm() leaves it out.
        full += d.size_mb > 0;
        if (i < 256)
            records[i] = d;
    }
    require(full == populated, "the count equals the devices with a size");
    // The command's one-walk decoding agrees with the library's, device by
    // device, and never writes past the room it is given.
    static dimm_info walked[257];
    // walked has one record more than the 256 that may be filled, so walked[room] exists as a
    // guard even when room is 256.
    const int32_t room = devices < 256 ? devices : 256;
    std::memset(&walked[room], 0x5A, sizeof walked[room]);
    static dimm_extra extra[256];
    const table_survey survey = decode_devices(t, walked, room, extra);
    require(survey.devices == devices && survey.populated == populated, "the survey counts as the library does");
    // Sizes above, below and equal to zero exclude each other: 8192, -1 and 0 give one fitted, one
    // unknown and three devices.
    require(survey.populated + survey.size_unknown <= survey.devices, "a device is fitted, unknown or empty");
    for (int32_t i = 0; i < room; ++i) {
        // Raw bytes are compared, which relies on decode() clearing the record first. The type and
        // form factor compare as addresses, equal because both walks take them from the same
        // tables.
        require(std::memcmp(&walked[i], &records[i], sizeof walked[i]) == 0, "each device decodes alike");
        check_field(extra[i].bank);
        check_field(extra[i].asset_tag);
        require(extra[i].rank <= 15, "a rank is four bits");
    }
    const auto* guard = reinterpret_cast<const uint8_t*>(&walked[room]);
    for (size_t k = 0; k < sizeof walked[room]; ++k)
        require(guard[k] == 0x5A, "nothing is written past the room given");
    dimm_info d;
    require(for_each_dimm(t, devices, &d) == -2, "the index past the last device gives -2");

    static char json[k_json_size];
    // The non-zero fill means that the first NUL found below is one the report wrote, not a
    // leftover of the static buffer.
    std::memset(json, 0x55, sizeof json);
    // The input's size serves as the total, so an empty input also tries -1, the value for a
    // kernel that cannot be asked.
    const size_t n = write_report(json, static_cast<int32_t>(size) - 1, &t);
    require(n < k_json_size && std::memchr(json, 0, k_json_size) == json + n, "the report ends inside its buffer");
    const std::string_view r(json, n);
    require(qtest::json_valid(r), "the report is valid UTF-8 JSON");
    const int entries = qtest::entries(r);
    require(entries <= devices, "no more entries than devices");
    if (entries == devices)
        require(qtest::full_entries(r) == populated, "an uncut list has one full entry per fitted module");
    else
        require(n - 2 > k_json_size - 3 - k_longest_full_entry, "a list is cut only near the size limit");
    // Entries follow the device indexes in order.
    size_t at = 0;
    for (int i = 0; i < entries && i < 256; ++i) {
        // The searched text is 9 characters long, so `at` lands on the slot's first character.
        // Quotes inside a field are escaped, so no field can imitate this opening.
        at = r.find("{\"slot\":\"", at) + 9;
        // The closing quote is compared too, otherwise DIMM1 would match an entry for DIMM10.
        require(r.compare(at, std::strlen(records[i].slot) + 1, std::string(records[i].slot) + "\"") == 0,
                "entry i is device i");
    }

    // The redacted copy keeps every length and offset: the same size, the
    // same structures up to the first it cannot prove, zeros from there,
    // and no identifier any reading finds; or it is refused.
    std::string redacted(reinterpret_cast<const char*>(copy), size);
    const qcli::table_redaction done = qcli::redact_table(redacted);
    require(redacted.size() == size, "redaction keeps the size");
    require(done.unread_at + done.unread_bytes == size, "redaction zeroes up to the table's end");
    for (size_t i = done.unread_at; i < size; ++i)
        require(redacted[i] == 0, "what cannot be proven is zeroed");
    // redact_table() changed its string in place, so the untouched bytes are taken again from the
    // copy.
    const std::string given(reinterpret_cast<const char*>(copy), size);
    const qcli::table_bytes tb = qcli::table_bytes_of(given);
    const qcli::proven_walk w = qcli::prove(tb);
    // Identifiers are gathered from the original bytes and then searched for in the redacted ones.
    require(done.leak || qcli::leaked(qcli::identifiers_read(tb, w), redacted) < 0, "no identifier stays");
    for (const qcli::laid_out& st : w.structures) {
        require(redacted[st.at] == given[st.at] && redacted[st.at + 1] == given[st.at + 1],
                "redaction keeps each header");
        // Both views share type, length and offsets and differ only in their base, so a differing
        // size can come only from changed bytes.
        const smbios_struct sa{t.base, st.type, st.length, st.at, st.strings, t.len};
        const smbios_struct sb{
            reinterpret_cast<const uint8_t*>(redacted.data()), st.type, st.length, st.at, st.strings, t.len};
        if (is_memory_device(sa))
            require(dimm_size_mb(sa) == dimm_size_mb(sb), "redaction keeps each size");
    }
    // The table views point into this block, so it is freed only after the last check.
    std::free(copy);
    return 0;
}
