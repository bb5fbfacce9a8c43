// SPDX-License-Identifier: MIT
#include "grid.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace qcli {

namespace {

// One unit of an aligned cell: a character, or an escape of one byte.
struct unit {
    size_t end;  // byte offset after it in the encoded text
    size_t width;
};

// A cell as the aligned form shows it.
struct shown {
    std::string text;
    std::vector<unit> units;
    size_t width = 0;
};

void put_escape(std::string& out, unsigned char b)
{
    char e[5];
    (void)std::snprintf(e, sizeof e, "\\x%02x", b);
    out += e;
}

// Control bytes, DEL, a backslash before an "x" (so that text reading
// "\x41" stays apart from an escape), bytes that are no character of the
// locale and characters it cannot print become \xHH, 4 columns wide; every
// other character keeps its width in the locale. The units are kept only
// where a cell may have to be cut (on a terminal).
shown encode_aligned(const std::string& cell, bool keep_units)
{
    shown s;
    s.text.reserve(cell.size());
    std::mbstate_t st{};
    size_t i = 0;
    auto add = [&s, keep_units](size_t w) {
        if (keep_units)
            s.units.push_back({s.text.size(), w});
        s.width += w;
    };
    auto escape = [&s, &add](unsigned char b) {
        put_escape(s.text, b);
        add(4);
    };
    while (i < cell.size()) {
        const auto b = static_cast<unsigned char>(cell[i]);
        if ((b == '\\' && i + 1 < cell.size() && cell[i + 1] == 'x') || b < 0x20 || b == 0x7F) {
            escape(b);
            ++i;
            continue;
        }
        // Printable ASCII is one column in every locale.
        if (b < 0x80) {
            s.text += static_cast<char>(b);
            add(1);
            ++i;
            continue;
        }
        wchar_t wc = 0;
        const size_t n = std::mbrtowc(&wc, cell.data() + i, cell.size() - i, &st);
        if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
            st = std::mbstate_t{};
            escape(b);
            ++i;
            continue;
        }
        const int w = std::iswprint(static_cast<wint_t>(wc)) ? ::wcwidth(wc) : -1;
        if (w < 0) {
            for (size_t k = 0; k < n; ++k)
                escape(static_cast<unsigned char>(cell[i + k]));
        } else {
            s.text.append(cell, i, n);
            add(static_cast<size_t>(w));
        }
        i += n;
    }
    return s;
}

// Raw lines and pairs escape byte by byte: a blank would split a raw line,
// and a quote, backslash, backquote or dollar would mean something to a
// shell that reads the pairs.
std::string encode_bytes(const std::string& cell, const char* also)
{
    std::string out;
    for (const char c : cell) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F || std::strchr(also, c) != nullptr)
            put_escape(out, b);
        else
            out += c;
    }
    return out;
}

// A pair's key as a shell variable's name, so that a script may eval the
// line: MAKER-ID is MAKER_ID, as lsblk --shell writes MAJ:MIN as MAJ_MIN.
std::string shell_name(const char* heading)
{
    std::string out = heading;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (char& c : out)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '_'))
            c = '_';
    if (out.empty() || digit(out[0]))
        out.insert(0, 1, '_');
    return out;
}

// The first units of `s` that fit `width` columns.
void cut_to(shown& s, size_t width)
{
    size_t w = 0;
    size_t bytes = 0;
    for (const unit& u : s.units) {
        if (w + u.width > width)
            break;
        w += u.width;
        bytes = u.end;
    }
    s.text.resize(bytes);
    s.width = w;
}

struct laid_column {
    size_t width = 0;
    size_t min = 0;  // the heading's width, at least 1
};

// Column widths as util-linux lays them out: the widest cell, at least the
// heading, or the hint where it is absolute and wider. On a terminal too
// narrow, columns are narrowed a column at a time: first those that may be
// cut and are wider than their share, then all that may be cut, then those
// with a share.
std::vector<laid_column> lay_out(const std::vector<grid_column>& columns, const std::vector<shown>& heads,
                                 const std::vector<std::vector<shown>>& cells, int terminal_width)
{
    std::vector<laid_column> laid(columns.size());
    size_t total = 0;
    for (size_t c = 0; c < columns.size(); ++c) {
        laid_column& l = laid[c];
        l.min = heads[c].width > 0 ? heads[c].width : 1;
        for (const std::vector<shown>& row : cells)
            l.width = row[c].width > l.width ? row[c].width : l.width;
        const double hint = columns[c].width_hint;
        if (l.width < l.min)
            l.width = l.min;
        else if (hint >= 1 && l.width < static_cast<size_t>(hint) && l.min < static_cast<size_t>(hint))
            l.width = static_cast<size_t>(hint);
        total += l.width + (c + 1 < columns.size() ? 1 : 0);
    }
    if (terminal_width <= 0)
        return laid;
    const auto term = static_cast<size_t>(terminal_width);
    for (int stage = 1; total > term && stage <= 3;) {
        const size_t before = total;
        for (size_t c = 0; c < columns.size() && total > term; ++c) {
            laid_column& l = laid[c];
            const double hint = columns[c].width_hint;
            const bool share = hint > 0 && hint < 1;
            if (l.width <= l.min)
                continue;
            const bool narrow = (stage == 1 && columns[c].trunc && share &&
                                 l.width >= static_cast<size_t>(hint * static_cast<double>(term))) ||
                                (stage == 2 && columns[c].trunc) || (stage == 3 && share);
            if (narrow) {
                --l.width;
                --total;
            }
        }
        if (total == before)
            ++stage;
    }
    return laid;
}

void pad(std::string& out, size_t n)
{
    out.append(n, ' ');
}

// One line of the aligned form. A cell wider than a column that may not be
// cut is shown whole, and the line goes on below it, under the next column.
void aligned_line(std::string& out, const std::vector<grid_column>& columns, const std::vector<laid_column>& laid,
                  std::vector<shown> row)
{
    const size_t last = columns.size() - 1;
    for (size_t c = 0; c < columns.size(); ++c) {
        shown& s = row[c];
        const size_t width = laid[c].width;
        if (s.width > width && columns[c].trunc)
            cut_to(s, width);
        const size_t fill = s.width < width ? width - s.width : 0;
        // The last column is filled only to line up a right-aligned text.
        if (c == last) {
            if (columns[c].right && !s.text.empty())
                pad(out, fill);
            out += s.text;
            break;
        }
        if (columns[c].right)
            pad(out, fill);
        out += s.text;
        if (!columns[c].right)
            pad(out, fill);
        if (s.width > width) {
            out += '\n';
            for (size_t k = 0; k <= c; ++k)
                pad(out, laid[k].width + 1);
        } else {
            out += ' ';
        }
    }
    out += '\n';
}

// Only the aligned form measures text, by the character widths of the
// locale's encoding. ASCII measures the same in every locale, so the
// user's locale is loaded (LC_CTYPE alone) only when some text goes beyond
// it, and only over the C locale every program starts in.
void locale_for(const std::vector<grid_column>& columns, const std::vector<std::vector<std::string>>& rows)
{
    auto beyond_ascii = [](const std::string& t) {
        for (const char c : t)
            if (static_cast<unsigned char>(c) >= 0x80)
                return true;
        return false;
    };
    bool needed = false;
    for (const grid_column& c : columns)
        needed = needed || beyond_ascii(c.name);
    for (const std::vector<std::string>& row : rows)
        for (const std::string& cell : row)
            needed = needed || beyond_ascii(cell);
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    if (needed && current != nullptr && std::strcmp(current, "C") == 0)
        (void)std::setlocale(LC_CTYPE, "");
}

}  // namespace

std::string draw_grid(const std::vector<grid_column>& columns, const std::vector<std::vector<std::string>>& rows,
                      const grid_options& o)
{
    std::string out;
    if (rows.empty() || columns.empty())
        return out;
    if (o.form == grid_form::pairs) {
        for (const std::vector<std::string>& row : rows) {
            for (size_t c = 0; c < columns.size(); ++c)
                out += std::string(c != 0 ? " " : "") + shell_name(columns[c].name) + "=\"" +
                       encode_bytes(row[c], "\"\\`$") + "\"";
            out += '\n';
        }
        return out;
    }
    if (o.form == grid_form::raw) {
        auto line = [&out, &columns](auto cell_of) {
            for (size_t c = 0; c < columns.size(); ++c)
                out += std::string(c != 0 ? " " : "") + encode_bytes(cell_of(c), " \t\\");
            out += '\n';
        };
        if (o.headings)
            line([&columns](size_t c) { return std::string(columns[c].name); });
        for (const std::vector<std::string>& row : rows)
            line([&row](size_t c) { return row[c]; });
        return out;
    }
    locale_for(columns, rows);
    const bool on_terminal = o.terminal_width > 0;
    std::vector<shown> heads;
    heads.reserve(columns.size());
    for (const grid_column& c : columns)
        heads.push_back(encode_aligned(c.name, on_terminal));
    std::vector<std::vector<shown>> cells;
    cells.reserve(rows.size());
    for (const std::vector<std::string>& row : rows) {
        std::vector<shown> r;
        r.reserve(columns.size());
        for (size_t c = 0; c < columns.size(); ++c)
            r.push_back(encode_aligned(row[c], on_terminal));
        cells.push_back(std::move(r));
    }
    const std::vector<laid_column> laid = lay_out(columns, heads, cells, o.terminal_width);
    if (o.headings)
        aligned_line(out, columns, laid, heads);
    for (std::vector<shown>& r : cells)
        aligned_line(out, columns, laid, std::move(r));
    return out;
}

int stdout_terminal_width()
{
    if (isatty(STDOUT_FILENO) == 0)
        return 0;
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    const char* columns = std::getenv("COLUMNS");
    const long n = columns != nullptr ? std::strtol(columns, nullptr, 10) : 0;
    return n > 0 && n < 100000 ? static_cast<int>(n) : 80;
}

}  // namespace qcli
