// SPDX-License-Identifier: MIT
// Facts about a report text that the tests and the fuzzer check. Text
// values cannot hold a bare double quote, so the entry markers below only
// ever occur where an entry really begins.
#pragma once

#include <string_view>

namespace qtest {

inline int occurrences(std::string_view text, std::string_view what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

inline int entries(std::string_view report)
{
    return occurrences(report, "{\"slot\":\"");
}

inline int full_entries(std::string_view report)
{
    return occurrences(report, ",\"type\":\"");
}

}  // namespace qtest
