// SPDX-License-Identifier: MIT
#include "redact.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "table.hpp"
#include "table_proof.hpp"

namespace qcli {

namespace {

// libcrypto's one-shot HMAC, by its stable ABI (libcrypto.so.3), so that
// building needs no OpenSSL headers and a run without --redact never loads
// the library.
using evp_md_fn = const void* (*)();
using hmac_fn = unsigned char* (*)(const void* md, const void* key, int key_len, const unsigned char* data,
                                   size_t data_len, unsigned char* out, unsigned int* out_len);

struct crypto {
    evp_md_fn sha256 = nullptr;
    hmac_fn hmac = nullptr;
};

const crypto* load_crypto(std::string& why)
{
    static crypto c;
    if (c.hmac != nullptr)
        return &c;
    void* lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) {
        c.sha256 = reinterpret_cast<evp_md_fn>(dlsym(lib, "EVP_sha256"));
        c.hmac = reinterpret_cast<hmac_fn>(dlsym(lib, "HMAC"));
    }
    if (c.sha256 == nullptr || c.hmac == nullptr) {
        const char* e = dlerror();
        why = std::string("cannot load OpenSSL's libcrypto (Debian: libssl3) for --redact: ") + (e != nullptr ? e : "");
        c.hmac = nullptr;
        return nullptr;
    }
    return &c;
}

constexpr size_t k_digest_hex = 12;  // 48 bits: enough to tell a machine's modules apart
constexpr char k_prefix[] = "redacted:";

// Identifiers held as numbers in the formatted area: (type, offset, size).
struct secret_number {
    uint8_t type;
    uint8_t offset;
    uint8_t size;
};
constexpr secret_number k_secret_numbers[] = {
    {1, 0x08, 16},  // System: UUID (some firmware writes the serial number there as text)
    {22, 0x10, 2},  // Portable Battery: SBDS Serial Number
};
constexpr uint8_t k_first_oem_type = 128;
constexpr uint8_t k_oem_strings = 11;
constexpr uint8_t k_config_options = 12;

struct span {
    size_t at;
    size_t len;
};

bool blank(std::string& table, span sp)
{
    bool changed = false;
    for (size_t i = sp.at; i < sp.at + sp.len; ++i) {
        changed = changed || table[i] != ' ';
        table[i] = ' ';
    }
    return changed;
}

// Every string of a structure, in the table as given.
void strings_of(const table_bytes& t, const laid_out& s, std::vector<span>& out)
{
    for (unsigned n = 1; n <= 255; ++n) {
        size_t at = 0;
        size_t len = 0;
        if (!nth_string(t, s.strings, s.terminator, static_cast<uint8_t>(n), at, len))
            break;
        out.push_back({at, len});
    }
}

// The key that makes digests stable on this machine and meaningless
// elsewhere, read once; null, with `why`, where the machine has none.
const std::string* machine_key(std::string& why)
{
    static std::string key;
    if (!key.empty())
        return &key;
    key = machine_id();
    if (!key.empty())
        return &key;
    why = "this machine has no machine ID (/etc/machine-id) to key --redact with";
    return nullptr;
}

}  // namespace

bool redacted(const std::string& secret, std::string& out, std::string& why)
{
    if (secret.empty()) {
        out.clear();
        return true;
    }
    const std::string* key = machine_key(why);
    const crypto* c = key != nullptr ? load_crypto(why) : nullptr;
    if (c == nullptr)
        return false;
    // The purpose goes into the message, so that this digest is never the
    // one another program derives from the same machine ID.
    const std::string message = std::string("quorvel redact\n") + secret;
    unsigned char md[64];
    unsigned int md_len = 0;
    if (c->hmac(c->sha256(), key->data(), static_cast<int>(key->size()),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, &md_len) == nullptr ||
        static_cast<size_t>(md_len) * 2 < k_digest_hex) {
        why = "libcrypto's HMAC failed";
        return false;
    }
    out = k_prefix;
    for (size_t i = 0; i < k_digest_hex / 2; ++i) {
        char hex[3];
        (void)std::snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return true;
}

std::string machine_id()
{
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string id;
        std::string ignored;
        if (read_whole(path, id, ignored) && id.find('\n') != std::string::npos)
            id.erase(id.find('\n'));
        if (id.size() >= 32)
            return id;
    }
    return "";
}

bool read_whole(const std::string& path, std::string& out, std::string& why)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    out.clear();
    char buf[65536];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = "cannot read " + path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (out.empty()) {
        why = path + " is empty";
        return false;
    }
    return true;
}

table_redaction redact_table(std::string& table)
{
    table_redaction out;
    // No firmware table is that large: nothing of it can be proven.
    if (table.size() > UINT32_MAX) {
        out.whole = false;
        out.unread_bytes = table.size();
        std::memset(table.data(), 0, table.size());
        return out;
    }
    const std::string given = table;
    const table_bytes t = table_bytes_of(given);
    const proven_walk w = prove(t);
    const std::vector<identifier> ids = identifiers_read(t, w);
    out.whole = w.ended || w.end == t.len;
    out.unread_at = w.end;

    std::vector<span> strings;       // every string the proof keeps, for the hunt
    std::vector<span> unread_areas;  // the formatted areas no decoder reads
    for (const laid_out& s : w.structures) {
        const size_t first = strings.size();
        if (!layout_known(s.type) && s.length > quorvel::k_header_len)
            unread_areas.push_back({s.at + quorvel::k_header_len, s.length - quorvel::k_header_len});
        strings_of(t, s, strings);
        size_t count = 0;
        const secret_field* fields = secret_fields(count);
        for (size_t i = 0; i < count; ++i) {
            if (fields[i].type != s.type || fields[i].offset >= s.length)
                continue;
            const unsigned n = t.base[s.at + fields[i].offset];
            if (n >= 1 && first + n - 1 < strings.size())
                out.fields += blank(table, strings[first + n - 1]) ? 1U : 0U;
        }
        // In a structure that holds secrets, a string no field names goes:
        // no decoder shows it, and it may copy anything.
        if (holds_secret(s.type))
            for (size_t i = first; i < strings.size(); ++i)
                if (!string_named(t, s, static_cast<unsigned>(i - first + 1)))
                    out.fields += blank(table, strings[i]) ? 1U : 0U;
        for (const secret_number& f : k_secret_numbers) {
            if (f.type != s.type || f.offset + f.size > s.length)
                continue;
            std::memset(table.data() + s.at + f.offset, 0, f.size);
            ++out.fields;
        }
        // Past damage, a serial copied into vendors' text may belong to a
        // module the damage made unreadable: no reading can tell it there.
        if (out.whole)
            continue;
        if (s.type == k_oem_strings || s.type == k_config_options || s.type >= k_first_oem_type) {
            for (size_t i = first; i < strings.size(); ++i)
                out.vendor_blanked += blank(table, strings[i]) ? 1U : 0U;
            if (s.type >= k_first_oem_type && s.length > quorvel::k_header_len)
                out.vendor_blanked +=
                    blank(table, {s.at + quorvel::k_header_len, s.length - quorvel::k_header_len}) ? 1U : 0U;
        }
    }
    out.unread_bytes = table.size() - out.unread_at;
    std::memset(table.data() + out.unread_at, 0, out.unread_bytes);

    // Any reading's identifier: the string that holds it goes whole, and
    // so does a copy in the formatted area of a structure no decoder reads
    // (vendors copy serials into structures of their own), or one that runs
    // from there into strings (their NULs stay). A copy anywhere else is a
    // layout this cannot account for: the check refuses it.
    std::vector<uint8_t> blankable(table.size(), 0);
    for (const span& sp : unread_areas)
        std::fill_n(blankable.begin() + static_cast<std::ptrdiff_t>(sp.at), sp.len, 1);
    for (const span& sp : strings)
        std::fill_n(blankable.begin() + static_cast<std::ptrdiff_t>(sp.at), sp.len + 1, 2);
    for (const identifier& id : ids) {
        for (const span& sp : strings)
            if (std::string_view(table).substr(sp.at, sp.len).find(id.bytes) != std::string_view::npos)
                out.fields += blank(table, sp) ? 1U : 0U;
        for (size_t at = table.find(id.bytes); at != std::string::npos; at = table.find(id.bytes, at + 1)) {
            const auto from = blankable.begin() + static_cast<std::ptrdiff_t>(at);
            if (!std::all_of(from, from + static_cast<std::ptrdiff_t>(id.bytes.size()),
                             [](uint8_t b) { return b != 0; }))
                continue;
            // Strings keep their NULs and take spaces; a UUID's bytes in a
            // vendor's formatted area become zeros, as the UUID's own do.
            for (size_t i = at; i < at + id.bytes.size(); ++i)
                if (blankable[i] == 2)
                    table[i] = table[i] == '\0' ? '\0' : ' ';
                else
                    table[i] = id.uuid ? '\0' : ' ';
            ++out.fields;
        }
    }

    // The check before anything is written, of the copy's bytes rather
    // than of the spans blanked: no identifier any reading finds is left.
    const long left = leaked(ids, table);
    if (left >= 0) {
        out.leak = true;
        out.leak_is_uuid = ids[static_cast<size_t>(left)].uuid;
    }
    return out;
}

}  // namespace qcli
