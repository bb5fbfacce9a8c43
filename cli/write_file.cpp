// SPDX-License-Identifier: MIT
#include "write_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qcli {

namespace {

constexpr int k_signals[] = {SIGTERM, SIGINT, SIGHUP};

// A new file left this long by a run killed midway is no run's any more.
constexpr int k_leftover_age = 600;

// What marks a new file as quorvel's, before the random part.
constexpr char k_marker[] = ".quorvel-";
// The letters mkstemp fills the random part with, and so do we.
constexpr char k_mkstemp_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The new file's path while it exists, for the signal handler, which may
// only use what is safe in a handler: a fixed buffer and unlink().
char g_pending[PATH_MAX + 1];

void remove_pending_and_die(int sig)
{
    if (g_pending[0] != '\0')
        unlink(g_pending);
    (void)signal(sig, SIG_DFL);
    (void)raise(sig);
}

// Blocks the signals the handler takes, so that the pending name and the
// file it names change together.
struct signals_held {
    sigset_t old{};
    signals_held()
    {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : k_signals)
            sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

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

// What kind of thing a non-regular file is, for the refusal.
const char* kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device node";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "an unknown kind of file";
}

// Only a regular file, a symlink to one, a dangling symlink or nothing may
// be replaced. A rename over a device node, a FIFO or a socket would break
// it for the whole system (`--write /dev/null`), and a symlink to one
// (`/dev/stdout`) names that thing, not a file to replace.
bool may_replace(const std::string& path, std::string& why)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return true;  // nothing there yet, or a failure the rename reports
    const char* refused = nullptr;
    if (S_ISLNK(st.st_mode)) {
        struct stat to {};
        if (stat(path.c_str(), &to) == 0 && !S_ISREG(to.st_mode))
            refused = kind_of(to.st_mode);
    } else if (!S_ISREG(st.st_mode)) {
        refused = kind_of(st.st_mode);
    }
    if (refused == nullptr)
        return true;
    why = "refusing to replace " + path + ": " + refused + ", not a regular file (use - for standard output)";
    return false;
}

}  // namespace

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

std::string temporary_name(const std::string& base)
{
    // Hidden, ending in the random part rather than the target's suffix
    // (the collector never reads a half-written .prom file), and marked as
    // quorvel's, so that no other file is ever taken for a leftover.
    constexpr size_t k_fixed = 1 + sizeof k_marker - 1 + 6;  // ".", ".quorvel-", "XXXXXX"
    return "." + base.substr(0, NAME_MAX - k_fixed) + k_marker + "XXXXXX";
}

void remove_leftovers(const std::string& path, int older_than)
{
    const std::string dir = dir_of(path);
    const std::string name = temporary_name(base_of(path));
    const std::string stem = name.substr(0, name.size() - 6);  // all but the six X
    // In a sticky folder of someone else's (/tmp), a name proves nothing:
    // another user may have made it.
    struct stat folder {};
    if (stat(dir.c_str(), &folder) != 0 || ((folder.st_mode & S_ISVTX) != 0 && folder.st_uid != geteuid()))
        return;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    const time_t now = std::time(nullptr);
    while (const dirent* e = readdir(d)) {
        const std::string found = e->d_name;
        if (found.size() != name.size() || found.compare(0, stem.size(), stem) != 0 ||
            found.find_first_not_of(k_mkstemp_letters, stem.size()) != std::string::npos)
            continue;
        struct stat st {};
        std::string at = dir;
        at += '/';
        at += found;
        if (lstat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            (older_than < 0 || now - st.st_mtime > older_than))
            (void)unlink(at.c_str());
    }
    closedir(d);
}

namespace {

// Links the whole, unnamed file `fd` into its folder under a new name of
// `pattern` (its six X made random letters), `named`, which the signal
// handler then removes until the rename; false with errno where it cannot.
bool name_unnamed(int fd, const std::string& pattern, std::string& named)
{
    char proc[64];
    (void)std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return false;
        named = pattern;
        for (size_t i = 0; i < sizeof random; ++i)
            named[named.size() - sizeof random + i] = k_mkstemp_letters[random[i] % (sizeof k_mkstemp_letters - 1)];
        const signals_held held;
        if (linkat(AT_FDCWD, proc, AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            std::memcpy(g_pending, named.c_str(), named.size() + 1);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

}  // namespace

bool replace_file(const std::string& path, const std::string& text, std::string& why, mode_t mode)
{
    if (path.empty() || path.back() == '/') {
        why = "not a file name: " + path;
        return false;
    }
    if (!may_replace(path, why))
        return false;
    remove_leftovers(path, k_leftover_age);
    const std::string dir = dir_of(path);
    std::string tmp = dir + "/" + temporary_name(base_of(path));
    if (tmp.size() > PATH_MAX) {
        why = "cannot create a file in " + dir + ": " + std::strerror(ENAMETOOLONG);
        return false;
    }
    struct sigaction on_signal {};
    on_signal.sa_handler = remove_pending_and_die;
    sigemptyset(&on_signal.sa_mask);
    struct sigaction before[3];
    for (size_t i = 0; i < 3; ++i)
        sigaction(k_signals[i], &on_signal, &before[i]);
    // Past a file-size limit (systemd's LimitFSIZE=) the write then fails
    // with EFBIG, which removes the new file like any failed write, instead
    // of SIGXFSZ ending the process with the file left behind.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction before_xfsz {};
    sigaction(SIGXFSZ, &ignore, &before_xfsz);
    auto restore = [&before, &before_xfsz]() {
        for (size_t i = 0; i < 3; ++i)
            sigaction(k_signals[i], &before[i], nullptr);
        sigaction(SIGXFSZ, &before_xfsz, nullptr);
    };

    // Where the filesystem allows it the new file has no name until it is
    // whole (O_TMPFILE): a run killed while writing leaves nothing behind.
    // Elsewhere it is named from the start, and a killed run's file is a
    // leftover for the next run to remove.
    const std::string pattern = tmp;
    bool unnamed = false;
    int fd = -1;
    {
        const signals_held held;
        fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        unnamed = fd >= 0;
        if (!unnamed) {
            fd = mkostemp(tmp.data(), O_CLOEXEC);
            if (fd >= 0)
                std::memcpy(g_pending, tmp.c_str(), tmp.size() + 1);
        }
    }
    if (fd < 0) {
        why = "cannot create a file in " + dir + ": " + std::strerror(errno);
        restore();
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
    else if (fchmod(fd, mode) != 0)
        failed("set the mode of");
    else if (fsync(fd) != 0)
        failed("flush");
    else if (unnamed && !name_unnamed(fd, pattern, tmp))
        failed("name");
    if (close(fd) != 0)
        failed("close");
    bool ok = step == nullptr;
    if (!ok)
        why =
            std::string("cannot ") + step + " " + (unnamed ? "a new file in " + dir : tmp) + ": " + std::strerror(err);
    {
        const signals_held held;
        // Again just before the rename: the name may have changed meanwhile.
        if (ok && !may_replace(path, why)) {
            ok = false;
        } else if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
            why = "cannot replace " + path + ": " + std::strerror(errno);
            ok = false;
        }
        if (!ok)
            unlink(tmp.c_str());
        g_pending[0] = '\0';
    }
    restore();
    if (!ok)
        return false;
    // The rename itself reaches the disk with the directory.
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)fsync(dfd);
        close(dfd);
    }
    return true;
}

}  // namespace qcli
