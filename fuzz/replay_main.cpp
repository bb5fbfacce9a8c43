// SPDX-License-Identifier: MIT
// Runs the fuzz target over files, for builds without libFuzzer: the seed
// corpus and every kept crash input replay as an ordinary test.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <vector>

#include "files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replay(const std::string& path)
{
    std::vector<uint8_t> b;
    if (!qtest::read_file(path, b))
        return false;
    // Named before it runs, so that the input that fails is the last named.
    std::fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), b.size());
    std::fflush(stderr);
    LLVMFuzzerTestOneInput(b.data(), b.size());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        DIR* d = opendir(argv[i]);
        if (d == nullptr) {
            if (!replay(argv[i])) {
                std::fprintf(stderr, "cannot read %s\n", argv[i]);
                return 1;
            }
            ++files;
            continue;
        }
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            if (!replay(std::string(argv[i]) + "/" + e->d_name))
                return 1;
            ++files;
        }
        closedir(d);
    }
    std::printf("replayed %d inputs\n", files);
    return files > 0 ? 0 : 1;
}
