// Prints the report that the library writes for a table file, read into
// memory (no root, no fixed path); the kernel total is given as 0.
//   dump_report FILE
#include <cstdio>
#include <vector>

#include "report.hpp"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: dump_report FILE\n");
        return 2;
    }
    FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> b;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    const quorvel::tbl_view t{b.data(), static_cast<uint32_t>(b.size())};
    static char json[quorvel::k_json_size];
    quorvel::write_report(json, 0, b.empty() ? nullptr : &t);
    std::printf("%s\n", json);
    return 0;
}
