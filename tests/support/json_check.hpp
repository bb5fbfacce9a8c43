// SPDX-License-Identifier: MIT
// A small strict checker of JSON text (RFC 8259) that also insists on
// well-formed UTF-8, for every report the tests and the fuzzer produce.
#pragma once

#include <string>
#include <string_view>

namespace qtest {

// True when `text` is exactly one valid JSON value; otherwise false with
// the reason and its byte offset in `why`.
bool json_valid(std::string_view text, std::string* why = nullptr);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool utf8_valid(std::string_view text);

}  // namespace qtest
