// SPDX-License-Identifier: MIT
// Firmware text made safe for a JSON string in a 64-byte field.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "dimm.hpp"

using namespace quorvel;

namespace {

std::string esc(const std::string& src)
{
    // An exact-size copy with no NUL behind it: jesc must stop at the length.
    std::unique_ptr<char[]> copy(new char[src.size() + 1]);
    std::memcpy(copy.get(), src.data(), src.size());
    char field[k_field_size];
    // With the field prefilled, a missing NUL shows up: strnlen then finds none, returns the
    // field's full size and the check below fails.
    std::memset(field, 'Z', sizeof field);
    jesc(tbl_text{src.empty() ? k_empty_text : copy.get(), src.size()}, field);
    const size_t len = strnlen(field, sizeof field);
    EXPECT_LT(len, k_field_size) << "the field is always NUL-terminated";
    return std::string(field, len);
}

std::string rep(size_t n, char c)
{
    return std::string(n, c);
}

struct jesc_case {
    const char* name;
    std::string in;
    std::string out;
};

TEST(Jesc, EscapesDropsCutsAndTrims)
{
    // A new unit is taken only while the field holds 61 bytes or fewer. Plain characters therefore
    // stop at 62, but a quote met at 61 still adds its two-byte escape and ends at 63, which
    // leaves the last byte for the NUL. Trimming comes after the cut: of 60 x, five spaces and y,
    // two spaces fit, y is not reached, and both spaces go again.
    const jesc_case cases[] = {
        {"empty", "", ""},
        {"spaces only", "    ", ""},
        {"leading spaces stay, trailing go", "  a  ", "  a"},
        {"quote", "a\"b", "a\\\"b"},
        {"backslash", "a\\b", "a\\\\b"},
        {"slash is plain", "a/b", "a/b"},
        {"tab dropped", "a\tb", "ab"},
        {"DEL stays",
         "a\x7F"
         "b",
         "a\x7F"
         "b"},
        {"70 plain characters", rep(70, 'x'), rep(62, 'x')},
        {"61 characters and a quote", rep(61, 'x') + "\"", rep(61, 'x') + "\\\""},
        {"62 characters and a quote", rep(62, 'x') + "\"", rep(62, 'x')},
        {"trailing spaces made by the cut", rep(60, 'x') + "     y", rep(60, 'x')},
        {"letter, 61 spaces, letter", "a" + rep(61, ' ') + "b", "a"},
        {"control bytes do not count", rep(100, '\x01') + "z", "z"},
    };
    for (const jesc_case& c : cases)
        EXPECT_EQ(esc(c.in), c.out) << c.name;
}

TEST(Jesc, KeepsWellFormedUtf8AndMarksEveryOtherHighByte)
{
    // The bytes of a malformed sequence become one ? apiece: E0 80 AF gives three, and E2 82
    // before an A gives two and keeps the A. Some literals are split because a hex escape would
    // otherwise take the following letter as a further digit.
    const jesc_case cases[] = {
        {"two-byte", "M\xC3\xBCller", "M\xC3\xBCller"},
        {"three-byte", "5\xE2\x82\xAC", "5\xE2\x82\xAC"},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"Latin-1 byte", "M\xFCller", "M?ller"},
        {"0xFF padding", "\xFF\xFF\xFF\xFF", "????"},
        {"lone continuation",
         "a\x80"
         "b",
         "a?b"},
        {"overlong two-byte", "\xC0\xAF", "??"},
        {"overlong three-byte", "\xE0\x80\xAF", "???"},
        {"surrogate", "\xED\xA0\x80", "???"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"F5 lead", "\xF5\x80\x80\x80", "????"},
        {"sequence broken by ASCII",
         "\xE2\x82"
         "A",
         "??A"},
        {"sequence cut by the end of the source", "ab\xE2\x82", "ab??"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    };
    for (const jesc_case& c : cases)
        EXPECT_EQ(esc(c.in), c.out) << c.name;
}

TEST(Jesc, NeverSplitsACharacterAtTheCut)
{
    const std::string e_acute = "\xC3\xA9";
    const std::string euro = "\xE2\x82\xAC";
    const std::string smile = "\xF0\x9F\x98\x80";
    // A sequence must end by byte 63. A euro sign from 60 does; from 61 it would need 64, so it is
    // dropped whole and copying stops there, which is why the b behind it is missing although it
    // would fit. In the last case a and 60 spaces make 61 bytes, the euro is dropped, and the trim
    // leaves just the a.
    const jesc_case cases[] = {
        {"two-byte ending at 63", rep(61, 'a') + e_acute + "b", rep(61, 'a') + e_acute},
        {"taken only while 61 or less", rep(62, 'a') + e_acute, rep(62, 'a')},
        {"three-byte ending at 63", rep(60, 'a') + euro, rep(60, 'a') + euro},
        {"three-byte past 63 ends the copy", rep(61, 'a') + euro + "b", rep(61, 'a')},
        {"four-byte ending at 63", rep(59, 'a') + smile, rep(59, 'a') + smile},
        {"four-byte past 63 ends the copy", rep(60, 'a') + smile + "bc", rep(60, 'a')},
        {"a stray byte is one unit",
         rep(61, 'a') + "\xFF"
                        "b",
         rep(61, 'a') + "?"},
        {"trim after a dropped sequence", "a" + rep(60, ' ') + euro, "a"},
    };
    for (const jesc_case& c : cases)
        EXPECT_EQ(esc(c.in), c.out) << c.name;
}

TEST(Jesc, ReadsNoFurtherThanTheLength)
{
    char field[k_field_size];
    // The literal goes on behind the three bytes, so reading up to its NUL would show as abcdef.
    jesc(tbl_text{"abcdef", 3}, field);
    EXPECT_STREQ(field, "abc");
}

}  // namespace
