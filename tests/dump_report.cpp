// SPDX-License-Identifier: MIT
// Prints the report that the library writes for a table file, read into
// memory (no root, no fixed path); the kernel total is given as 0.
//   dump_report FILE
#include <cstdio>
#include <vector>

#include "exact_buffer.hpp"
#include "files.hpp"
#include "report.hpp"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: dump_report FILE\n");
        return 2;
    }
    std::vector<uint8_t> b;
    if (!qtest::read_file(argv[1], b)) {
        std::perror(argv[1]);
        return 1;
    }
    // A block of exactly the table's size, so a sanitizer sees any over-read.
    const qtest::exact_table table(b);
    const quorvel::tbl_view t = table.view();
    static char json[quorvel::k_json_size];
    quorvel::write_report(json, 0, b.empty() ? nullptr : &t);
    std::printf("%s\n", json);
    return 0;
}
