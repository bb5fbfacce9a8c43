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
#include <vector>

#include "table.hpp"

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

// SMBIOS structure types and the offsets of their string numbers that
// identify one machine or part.
struct secret_field {
    uint8_t type;
    uint8_t offset;
};
// Every structure type the reference gives a serial number or an asset tag.
constexpr secret_field k_secret_strings[] = {
    {1, 0x07},               // System: Serial Number
    {2, 0x07},  {2, 0x08},   // Baseboard: Serial Number, Asset Tag
    {3, 0x07},  {3, 0x08},   // Chassis: Serial Number, Asset Tag
    {4, 0x20},  {4, 0x21},   // Processor: Serial Number, Asset Tag
    {17, 0x18}, {17, 0x19},  // Memory Device: Serial Number, Asset Tag
    {22, 0x07},              // Portable Battery: Serial Number
    {39, 0x08}, {39, 0x09},  // System Power Supply: Serial Number, Asset Tag Number
};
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
constexpr uint8_t k_type_system = 1;
// Shorter texts ("0", "1234") are too common to look for in other strings.
constexpr size_t k_shortest_hunted = 6;

constexpr uint8_t k_first_oem_type = 128;

struct span {
    size_t at;
    size_t len;
};

std::string trimmed(const std::string& s)
{
    const size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Only a distinctive text is looked for elsewhere: placeholders such as
// "Not Specified", "NO DIMM" or "00000000" also stand in fields that are no
// secret (a slot's name, a maker), which must stay.
bool huntable(const std::string& secret)
{
    return secret.size() >= k_shortest_hunted && secret.find_first_of("0123456789") != std::string::npos &&
           secret.find_first_not_of(secret[0]) != std::string::npos;
}

// Where string number `n` of `s` lies in the table, or nothing.
bool string_span(const quorvel::smbios_struct& s, uint8_t n, span& out)
{
    const quorvel::tbl_text t = quorvel::tbl_string(s, n);
    if (t.len == 0)
        return false;
    out = {static_cast<size_t>(reinterpret_cast<const uint8_t*>(t.ptr) - s.base), t.len};
    return true;
}

bool blank(std::string& table, span sp)
{
    bool changed = false;
    for (size_t i = sp.at; i < sp.at + sp.len; ++i) {
        changed = changed || table[i] != ' ';
        table[i] = ' ';
    }
    return changed;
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

// The texts to hunt for in what the walk could not read: a lenient walk
// from `from`, which steps over a header too short to walk on (to the next
// double NUL) and past the end-of-table structure, so that a serial copied
// into a string before damage is still found. Nothing else is read from it.
void secrets_past(const quorvel::tbl_view& t, uint64_t from, std::vector<std::string>& secrets)
{
    uint64_t p = from;
    while (p + quorvel::k_header_len <= t.len) {
        quorvel::tbl_cursor c{t.base, p, t.len, false, false};
        quorvel::smbios_struct s;
        while (quorvel::tbl_next(c, s)) {
            for (const secret_field& f : k_secret_strings) {
                span sp{};
                if (f.type == s.type && f.offset < s.length && string_span(s, quorvel::read_u8(s, f.offset), sp))
                    secrets.push_back(trimmed(std::string(reinterpret_cast<const char*>(t.base) + sp.at, sp.len)));
            }
        }
        // Stopped at a short header, at the end-of-table structure or at
        // the table's end: on from the next double NUL behind it.
        if (c.pos + 2 >= t.len)
            break;
        p = quorvel::find_double_nul(t.base, c.pos + 2, t.len) + 2;
    }
}

// One past the last byte the walk read: the end of the end-of-table
// structure; or, where damage stopped it, the end of the last structure
// (which may run to the table's end), or the type and length of a header
// too short to walk on, which stay so that the copy stops where the
// original does.
uint64_t walked_to(const quorvel::tbl_view& t, const quorvel::tbl_cursor& c, const quorvel::smbios_struct* last)
{
    auto end_of = [&t](uint64_t strings) {
        return strings + 1 < t.len ? std::min<uint64_t>(quorvel::find_double_nul(t.base, strings, t.len) + 2, t.len)
                                   : t.len;
    };
    if (t.len < quorvel::k_header_len)
        return 0;
    if (!c.damaged)
        return end_of(c.pos + t.base[c.pos + 1]);
    if (last != nullptr && last->data == c.pos)
        return end_of(last->strings);
    return std::min<uint64_t>(c.pos + 2, t.len);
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
    out.unread_at = table.size();
    if (table.size() > UINT32_MAX)
        return out;
    const quorvel::tbl_view t{reinterpret_cast<const uint8_t*>(table.data()), static_cast<uint32_t>(table.size())};
    std::vector<std::string> secrets;
    std::vector<span> strings;  // every string of the table, for the hunt
    std::vector<span> oem;      // the formatted areas of vendors' own structures
    quorvel::tbl_cursor c = quorvel::tbl_begin(t);
    quorvel::smbios_struct s;
    quorvel::smbios_struct last{};
    bool any = false;
    while (quorvel::tbl_next(c, s)) {
        last = s;
        any = true;
        if (s.type >= k_first_oem_type && s.data + quorvel::k_header_len < s.end)
            oem.push_back({static_cast<size_t>(s.data) + quorvel::k_header_len,
                           static_cast<size_t>(std::min<uint64_t>(s.strings, s.end) - s.data) - quorvel::k_header_len});
        for (uint8_t n = 1; n != 0; ++n) {
            span sp{};
            if (!string_span(s, n, sp))
                break;
            strings.push_back(sp);
        }
        for (const secret_field& f : k_secret_strings) {
            span sp{};
            if (f.type != s.type || f.offset >= s.length || !string_span(s, quorvel::read_u8(s, f.offset), sp))
                continue;
            secrets.push_back(trimmed(table.substr(sp.at, sp.len)));
            out.fields += blank(table, sp) ? 1U : 0U;
        }
        for (const secret_number& f : k_secret_numbers) {
            if (f.type != s.type || f.offset + f.size > s.length || s.data + f.offset + f.size > s.end)
                continue;
            const size_t at = static_cast<size_t>(s.data) + f.offset;
            if (f.type == k_type_system)
                secrets.push_back(table.substr(at, f.size));
            std::memset(table.data() + at, 0, f.size);
            ++out.fields;
        }
    }
    out.unread_at = static_cast<size_t>(walked_to(t, c, any ? &last : nullptr));
    secrets_past(t, out.unread_at, secrets);
    // The same serial may stand in another string too (an OEM string, a
    // board's serial in the system's): that string goes whole.
    for (const span& sp : strings) {
        const std::string text = table.substr(sp.at, sp.len);
        for (const std::string& secret : secrets) {
            if (huntable(secret) && text.find(secret) != std::string::npos) {
                out.fields += blank(table, sp) ? 1U : 0U;
                break;
            }
        }
    }
    // Vendors copy serials into structures of their own (HP's type 226
    // holds the system's), which no decoder reads: only the copy goes.
    for (const span& sp : oem) {
        for (const std::string& secret : secrets) {
            if (!huntable(secret))
                continue;
            for (size_t at = table.find(secret, sp.at); at != std::string::npos && at + secret.size() <= sp.at + sp.len;
                 at = table.find(secret, at + 1))
                out.fields += blank(table, {at, secret.size()}) ? 1U : 0U;
        }
    }
    out.unread_bytes = table.size() - out.unread_at;
    std::memset(table.data() + out.unread_at, 0, out.unread_bytes);
    return out;
}

}  // namespace qcli
