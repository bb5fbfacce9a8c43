// SPDX-License-Identifier: MIT
#include "write_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qcli {

namespace {

std::string dir_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool replace_file(const std::string& path, const std::string& text, std::string& why)
{
    if (path.empty() || path.back() == '/') {
        why = "not a file name: " + path;
        return false;
    }
    const std::string dir = dir_of(path);
    // Hidden, and without the .prom ending, so the collector never reads it
    // half written.
    std::string tmp = dir + "/." + base_of(path) + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        why = "cannot create a file in " + dir + ": " + std::strerror(errno);
        return false;
    }
    const char* step = nullptr;  // what failed, and errno then
    int err = 0;
    auto failed = [&](const char* what) {
        if (step == nullptr) {
            step = what;
            err = errno;
        }
    };
    if (!write_all(fd, text))
        failed("write");
    else if (fchmod(fd, 0644) != 0)
        failed("set the mode of");
    else if (fsync(fd) != 0)
        failed("flush");
    if (close(fd) != 0)
        failed("close");
    if (step != nullptr) {
        why = std::string("cannot ") + step + " " + tmp + ": " + std::strerror(err);
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        why = "cannot replace " + path + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the directory.
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)fsync(dfd);
        close(dfd);
    }
    return true;
}

}  // namespace qcli
