// SPDX-License-Identifier: MIT
#include "json_check.hpp"

#include <cctype>
#include <cstdint>

namespace qtest {

namespace {

// Checks a text against the JSON grammar by recursive descent, building no values, after a
// separate pass has checked its UTF-8. json_valid runs utf8_valid over the whole text first, so
// the parser can work byte by byte and let bytes from 0x80 up through inside strings. All its
// methods share the cursor `i`. value() picks a method by the next byte, and object() and array()
// call value() again for their members. On success a method leaves `i` just past what it took; on
// failure false travels straight up to json_valid, which hands out `err`.
struct parser {
    std::string_view s;
    size_t i = 0;
    std::string err;
    int depth = 0;

    // Returns false so that a caller can write `return fail(...)`. The first message is the one
    // kept, with `i` as its offset: "[1,]" gives "bad number at 3".
    bool fail(const char* what)
    {
        if (err.empty())
            err = std::string(what) + " at " + std::to_string(i);
        return false;
    }
    void ws()
    {
        // JSON allows just these four bytes; isspace would also let form feed and vertical tab
        // through.
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            ++i;
    }
    bool lit(std::string_view w)
    {
        // substr clips at the end of the text, so "tru" simply compares unequal. It throws if `i`
        // is past the end, which value() has ruled out. What follows the word is left to the
        // caller.
        if (s.substr(i, w.size()) != w)
            return fail("bad literal");
        i += w.size();
        return true;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    bool number()
    {
        if (i < s.size() && s[i] == '-')
            ++i;
        if (i >= s.size() || !digit(s[i]))
            return fail("bad number");
        // A leading zero stands alone: for "01" the number ends after the 0, and the caller then
        // rejects the 1.
        if (s[i] == '0')
            ++i;
        else
            while (i < s.size() && digit(s[i]))
                ++i;
        if (i < s.size() && s[i] == '.') {
            ++i;
            // The fraction needs at least one digit, so "1." fails, and so does "1.e5".
            if (i >= s.size() || !digit(s[i]))
                return fail("bad fraction");
            while (i < s.size() && digit(s[i]))
                ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-'))
                ++i;
            if (i >= s.size() || !digit(s[i]))
                return fail("bad exponent");
            while (i < s.size() && digit(s[i]))
                ++i;
        }
        return true;
    }
    bool string()
    {
        if (i >= s.size() || s[i] != '"')
            return fail("expected string");
        ++i;
        while (i < s.size()) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed and be
            // taken for control bytes below.
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c < 0x20)
                return fail("control byte in string");
            if (c == '\\') {
                ++i;
                // A backslash as the last byte leaves the loop and is reported as an unterminated
                // string.
                if (i >= s.size())
                    break;
                const char e = s[i];
                if (e == 'u') {
                    for (size_t k = 1; k <= 4; ++k)
                        if (i + k >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + k])))
                            return fail("bad \\u escape");
                    i += 5;
                    continue;
                }
                if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos)
                    return fail("bad escape");
            }
            // After an escape `i` is on the escaped character, so this step passes it too; that
            // keeps \" from ending the string.
            ++i;
        }
        return fail("unterminated string");
    }
    bool value()
    {
        // Bounds the recursion. Scalars count as a level as well: 64 nested arrays pass if the
        // innermost is empty, but fail with a number in it.
        if (++depth > 64)
            return fail("too deep");
        ws();
        if (i >= s.size())
            return fail("expected value");
        bool ok;
        switch (s[i]) {
        case '{':
            ok = object();
            break;
        case '[':
            ok = array();
            break;
        case '"':
            ok = string();
            break;
        case 't':
            ok = lit("true");
            break;
        case 'f':
            ok = lit("false");
            break;
        case 'n':
            ok = lit("null");
            break;
        default:
            ok = number();
            break;
        }
        --depth;
        return ok;
    }
    // Expects `i` on the '{'. The empty object is settled before the loop, so a '}' after a comma
    // reaches string() and fails: {"a":1,} gives "expected string at 7". Repeated keys are not
    // compared.
    bool object()
    {
        ++i;
        ws();
        if (i < s.size() && s[i] == '}') {
            ++i;
            return true;
        }
        for (;;) {
            ws();
            if (!string())
                return false;
            ws();
            if (i >= s.size() || s[i] != ':')
                return fail("expected ':'");
            ++i;
            if (!value())
                return false;
            ws();
            if (i < s.size() && s[i] == ',') {
                ++i;
                continue;
            }
            if (i < s.size() && s[i] == '}') {
                ++i;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }
    // Works like object(): "[]" is accepted before the loop, while a ']' after a comma goes to
    // value() and fails there as a bad number.
    bool array()
    {
        ++i;
        ws();
        if (i < s.size() && s[i] == ']') {
            ++i;
            return true;
        }
        for (;;) {
            if (!value())
                return false;
            ws();
            if (i < s.size() && s[i] == ',') {
                ++i;
                continue;
            }
            if (i < s.size() && s[i] == ']') {
                ++i;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }
};

}  // namespace

bool utf8_valid(std::string_view text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // Leads 0xC0 and 0xC1 could only start overlong forms, so they fall through to the
        // rejection along with stray continuation bytes and 0xF5 and above.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0Fu;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07u;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0u) != 0x80u)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (p[i + k] & 0x3Fu);
        }
        // Two-byte forms need no overlong test, as a lead of 0xC2 already gives at least 0x80. E0
        // 80 80 fails as overlong, ED A0 80 as the surrogate 0xD800, and F4 90 80 80 as 0x110000.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

bool json_valid(std::string_view text, std::string* why)
{
    if (!utf8_valid(text)) {
        if (why)
            *why = "not UTF-8";
        return false;
    }
    parser p;
    p.s = text;
    bool ok = p.value();
    if (ok) {
        p.ws();
        // value() stops right after the value, so anything but white space left over, such as a
        // second value, is an error.
        if (p.i != text.size())
            ok = p.fail("trailing text");
    }
    // `why` is written on failure only; on success the caller's string keeps its old content.
    if (!ok && why)
        *why = p.err;
    return ok;
}

}  // namespace qtest
