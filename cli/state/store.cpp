// SPDX-License-Identifier: MIT
#include "state/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>

#include "redact.hpp"
#include "state/compare.hpp"
#include "text.hpp"
#include "write_file.hpp"

namespace qcli {

namespace {

constexpr char k_state_file[] = "accepted.json";  // the accepted inventory
constexpr char k_log_file[] = "changes.jsonl";    // one JSON object a line
constexpr char k_lock_file[] = "lock";
// The log keeps its newest half when it passes this size: years of
// changes of one machine, never a full disk.
constexpr off_t k_log_max = 1 << 20;
constexpr int k_lock_wait_ms = 60000;
constexpr char k_log_schema[] = "quorvel/change-1";  // the layout of a log line

// The Unix time of a log line's time, or 0 where it is not one.
int64_t log_time(const std::string& text)
{
    struct tm tm {};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return end != nullptr && *end == '\0' ? static_cast<int64_t>(timegm(&tm)) : 0;
}

// Reads and parses the state file; `wrong` says why where it cannot be
// used, and is empty where there is none.
bool read_state(const std::string& path, machine_state& s, bool& absent, std::string& wrong)
{
    absent = false;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        absent = errno == ENOENT;
        wrong = absent ? "" : std::string("cannot look at it: ") + std::strerror(errno);
        return false;
    }
    std::string text;
    if (!S_ISREG(st.st_mode))
        wrong = "not a regular file";
    else if (!read_whole(path, text, wrong))
        wrong = "unreadable: " + wrong;
    else
        return parse_state(text, s, wrong);
    return false;
}

// How many set-aside states of each kind (and their logs) are kept: the
// oldest go first.
constexpr size_t k_set_asides_kept = 8;

// The stamps of the set-asides of a kind, oldest first.
std::vector<std::string> set_aside_stamps(const std::string& dir, const char* ending)
{
    const std::string state_stem = std::string(k_state_file) + "." + ending + ".";
    const std::string log_stem = std::string(k_log_file) + "." + ending + ".";
    std::vector<std::string> stamps;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return stamps;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        for (const std::string& stem : {state_stem, log_stem})
            if (name.size() > stem.size() && name.compare(0, stem.size(), stem) == 0)
                stamps.push_back(name.substr(stem.size()));
    }
    closedir(d);
    std::sort(stamps.begin(), stamps.end());
    stamps.erase(std::unique(stamps.begin(), stamps.end()), stamps.end());
    return stamps;
}

// A stamp for a new set-aside: the time now (UTC, to the second), sorting
// after every set-aside of its kind even where the clock went back or
// several come within one second (a counter after the newest).
std::string aside_stamp(const std::string& dir, const char* ending)
{
    std::string now = utc_time(std::time(nullptr), "%Y%m%dT%H%M%SZ");
    const std::vector<std::string> stamps = set_aside_stamps(dir, ending);
    if (stamps.empty() || stamps.back() < now)
        return now;
    const std::string& newest = stamps.back();
    const size_t dash = newest.find('-');
    const std::string base = newest.substr(0, dash);
    const long n = dash == std::string::npos ? 0 : std::strtol(newest.c_str() + dash + 1, nullptr, 10);
    char counter[32];
    (void)std::snprintf(counter, sizeof counter, "-%04ld", n + 1);
    return base + counter;
}

// Renames `file` of `dir` aside as `file.ending.stamp`, or removes it where
// it cannot be.
bool set_aside(const std::string& dir, const char* file, const char* ending, const std::string& stamp,
               std::string& said, std::string& why)
{
    const std::string path = dir + "/" + file;
    const std::string aside = path + "." + ending + "." + stamp;
    if (rename(path.c_str(), aside.c_str()) == 0) {
        said = aside;
        return true;
    }
    if (errno == ENOENT || unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    why = "cannot set " + path + " aside: " + std::strerror(errno);
    return false;
}

// Keeps the newest set-asides of a kind: the state files and the logs that
// share their stamp.
void prune_set_asides(const std::string& dir, const char* ending)
{
    const std::vector<std::string> stamps = set_aside_stamps(dir, ending);
    for (size_t i = 0; i + k_set_asides_kept < stamps.size(); ++i) {
        (void)unlink((dir + "/" + k_state_file + "." + ending + "." + stamps[i]).c_str());
        (void)unlink((dir + "/" + k_log_file + "." + ending + "." + stamps[i]).c_str());
    }
}

}  // namespace

machine_identity this_machine(const memory_report& r)
{
    return {machine_id(), r.system_uuid, placeholder_serial(r.system_serial) ? "" : r.system_serial,
            placeholder_serial(r.board_serial) ? "" : r.board_serial};
}

bool lock_dir(const std::string& dir, std::string& why)
{
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make the state folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    const std::string path = dir + "/" + k_lock_file;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    for (int waited = 0;; waited += 50) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;  // held until the process ends
        if (errno != EWOULDBLOCK || waited >= k_lock_wait_ms) {
            why = "cannot lock " + path + ": " +
                  (errno == EWOULDBLOCK ? std::string("another quorvel holds it") : std::strerror(errno));
            close(fd);
            return false;
        }
        usleep(50 * 1000);
    }
    // Only a run that holds the lock writes here: whatever new file is
    // left is a killed run's.
    for (const char* file : {k_state_file, k_log_file})
        remove_leftovers(dir + "/" + file, -1);
    return true;
}

bool load_state(const std::string& dir, const memory_report& r, machine_state& s, loaded& how, std::string& moved,
                std::string& why, std::string& warning)
{
    const std::string path = dir + "/" + k_state_file;
    how = loaded::fresh;
    moved.clear();
    bool absent = false;
    std::string wrong;
    std::string aside;
    if (read_state(path, s, absent, wrong)) {
        const identity_verdict v = whose(s, this_machine(r), r);
        if (!v.foreign) {
            how = loaded::kept;
            moved = v.moved;
            return true;
        }
        // Its differences and its log are another machine's history, kept
        // beside it under the same stamp.
        warning = "the state " + path + " is another machine's (" + v.why + "): what is fitted now is accepted afresh";
        const std::string stamp = aside_stamp(dir, "foreign");
        std::string log_aside;
        if (!set_aside(dir, k_state_file, "foreign", stamp, aside, why) ||
            !set_aside(dir, k_log_file, "foreign", stamp, log_aside, why))
            return false;
        prune_set_asides(dir, "foreign");
        if (!log_aside.empty())
            aside += " and its log as " + log_aside;
    } else if (absent) {
        s = machine_state{};
        return true;
    } else {
        warning = "the state " + path + " cannot be used (" + wrong + "): what is fitted now is accepted afresh";
        if (!set_aside(dir, k_state_file, "damaged", aside_stamp(dir, "damaged"), aside, why))
            return false;
        prune_set_asides(dir, "damaged");
    }
    if (!aside.empty())
        warning += "; the old file is kept as " + aside;
    s = machine_state{};
    return true;
}

bool peek_state(const std::string& dir, const memory_report& r, machine_state& s)
{
    bool absent = false;
    std::string wrong;
    return read_state(dir + "/" + k_state_file, s, absent, wrong) && !whose(s, this_machine(r), r).foreign;
}

bool save_state(const std::string& dir, const machine_state& s, std::string& why)
{
    return replace_file(dir + "/" + k_state_file, state_text(s), why, 0600);
}

ojson log_line(int64_t now, const char* event, const std::string& change, int64_t index, const std::string& slot,
               const std::string& bank, const accepted_module* was, const accepted_module* is)
{
    ojson l{{"schema", k_log_schema}, {"time", utc_time(now)}, {"event", event}, {"change", change},
            {"index", index},         {"slot", slot},          {"bank", bank}};
    l["was"] = was != nullptr ? module_json(*was) : ojson(nullptr);
    l["is"] = is != nullptr ? module_json(*is) : ojson(nullptr);
    return l;
}

ojson difference_line(int64_t now, const char* event, const difference& d, const memory_report& r)
{
    const slot* x = slot_at(r, d.at);
    const accepted_module is = x != nullptr && x->fitted ? module_of(*x) : accepted_module{};
    ojson l = log_line(now, event, change_name(d.kind), d.at, d.slot, d.bank, &d.was,
                       x != nullptr && x->fitted ? &is : nullptr);
    if (d.kind == change_kind::missing)
        l["now"] = now_name(d.now);
    return l;
}

bool append_log(const std::string& dir, const std::vector<ojson>& lines, std::string& why)
{
    if (lines.empty())
        return true;
    std::string text;
    for (const ojson& l : lines)
        text += l.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
    const std::string path = dir + "/" + k_log_file;
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        why = "cannot look at " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    // A last line without its end (cut by an older version, or by a
    // failure that could not be undone) was never whole: it goes.
    off_t whole = st.st_size;
    char last = '\n';
    if (whole > 0 && pread(fd, &last, 1, whole - 1) == 1 && last != '\n') {
        std::string all;
        if (!read_whole(path, all, why)) {
            close(fd);
            return false;
        }
        const size_t end = all.rfind('\n');
        whole = end == std::string::npos ? 0 : static_cast<off_t>(end + 1);
        if (ftruncate(fd, whole) != 0) {
            why = "cannot cut the broken last line of " + path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
    }
    // Past a file-size limit a write fails with EFBIG, rather than
    // SIGXFSZ ending the run before it can undo the part it wrote.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction before {};
    sigaction(SIGXFSZ, &ignore, &before);
    const char* failed = nullptr;
    if (!write_all(fd, text))
        failed = "write";
    else if (fsync(fd) != 0)
        failed = "flush";
    const int err = errno;
    sigaction(SIGXFSZ, &before, nullptr);
    if (failed != nullptr) {
        // Whatever part of the lines reached the file goes again.
        const bool undone = ftruncate(fd, whole) == 0 && fsync(fd) == 0;
        why = std::string("cannot ") + failed + " " + path + ": " + std::strerror(err) +
              (undone ? "" : "; the lines it cut could not be removed either");
        close(fd);
        return false;
    }
    const bool big = fstat(fd, &st) == 0 && st.st_size > k_log_max;
    close(fd);
    if (!big)
        return true;
    std::string all;
    if (!read_whole(path, all, why))
        return false;
    size_t from = all.find('\n', all.size() / 2);
    from = from == std::string::npos ? all.size() : from + 1;
    return replace_file(path, all.substr(from), why, 0600);
}

bool read_log(const std::string& dir, std::string& text, std::string& why)
{
    return read_whole(dir + "/" + k_log_file, text, why);
}

void since_from_log(const std::string& dir, std::vector<difference>& open)
{
    if (std::none_of(open.begin(), open.end(), [](const difference& d) { return d.since <= 0; }))
        return;
    std::string log;
    std::string why;
    if (!read_log(dir, log, why))
        return;
    // By change and accepted slot: when it was last seen anew, 0 once
    // mended or accepted.
    std::map<std::pair<std::string, int64_t>, int64_t> seen;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        const ojson l = ojson::parse(log.substr(at, end - at), nullptr, false);
        at = end + 1;
        std::string time;
        std::string event;
        std::string change;
        accepted_module was;
        if (l.is_discarded() || !l.is_object() || !text_of(l, "time", time) || !text_of(l, "event", event) ||
            !text_of(l, "change", change) || !l.contains("was") || !module_from(l["was"], was))
            continue;
        int64_t& when = seen[{change, was.index}];
        if (event == "seen" && when == 0)
            when = log_time(time);
        else if (event != "seen")
            when = 0;
    }
    for (difference& d : open) {
        const auto it = seen.find({change_name(d.kind), d.was.index});
        if (d.since <= 0 && it != seen.end() && it->second > 0)
            d.since = it->second;
    }
}

}  // namespace qcli
