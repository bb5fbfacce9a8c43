// SPDX-License-Identifier: MIT
#include "ras/tracefs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "text.hpp"

namespace qcli {

namespace {

// What of a line's texts is kept, as for rasdaemon's rows; a line longer
// than k_line_max is no event the kernel wrote.
constexpr size_t k_label_max = 256;
constexpr size_t k_line_max = 16384;
constexpr size_t k_small_max = 4096;

std::string errno_text()
{
    return std::strerror(errno);
}

// A tracefs file's text, read whole: they are small.
bool read_small(const std::string& path, std::string& out)
{
    out.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    char buf[k_small_max];
    ssize_t n = 0;
    while (out.size() < k_small_max && (n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    const int saved = errno;
    (void)close(fd);
    errno = saved;
    return n >= 0;
}

bool write_small(const std::string& path, const std::string& text, std::string& why)
{
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot open " + path + ": " + errno_text();
        return false;
    }
    const ssize_t n = write(fd, text.data(), text.size());
    const int saved = errno;
    const bool closed = close(fd) == 0;
    if (n != static_cast<ssize_t>(text.size()) || !closed) {
        errno = n < 0 ? saved : errno;
        why = "cannot write " + path + ": " + errno_text();
        return false;
    }
    return true;
}

// The decimal number `text` begins with (buffer_size_kb reads "2048", or
// "7 (expanded: 1408)" before the buffer is first used); -1 where none.
int64_t leading_number(std::string_view text)
{
    int64_t v = 0;
    size_t i = 0;
    for (; i < text.size() && i < 18 && text[i] >= '0' && text[i] <= '9'; ++i)
        v = v * 10 + (text[i] - '0');
    return i == 0 ? -1 : v;
}

// The clock trace_clock marks as in use: "local global [boot] ...", or
// the one name it holds.
std::string clock_in_use(const std::string& text)
{
    const size_t open = text.find('[');
    if (open == std::string::npos)
        return trimmed(text.substr(0, text.find('\n')));
    const size_t close = text.find(']', open);
    return close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

// A field of a per-CPU stats file, "NAME: N" at the start of a line
// ("commit overrun: " is another field than "overrun: "); -1: none.
int64_t stats_field(const std::string& text, const char* name)
{
    const std::string_view all(text);
    const size_t n = std::strlen(name);
    for (size_t at = 0; (at = all.find(name, at)) != std::string_view::npos; at += n)
        if (at == 0 || all[at - 1] == '\n')
            return leading_number(all.substr(at + n));
    return -1;
}

bool is_dir(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A number at the start of `s`, taken off it: digits in `base`, at most
// `max_digits` of them (a longer number is no field the kernel wrote).
bool take_number(std::string_view& s, int base, size_t max_digits, int64_t& out)
{
    bool negative = false;
    if (base == 10 && !s.empty() && s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && i < max_digits && digit_value(s[i], base) >= 0; ++i)
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit_value(s[i], base));
    if (i == 0 || (i < s.size() && digit_value(s[i], base) >= 0))
        return false;
    s.remove_prefix(i);
    out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

bool take(std::string_view& s, std::string_view word)
{
    if (s.substr(0, word.size()) != word)
        return false;
    s.remove_prefix(word.size());
    return true;
}

// The part in brackets at the event's end, after " (": "mc:%d
// location:%d:%d:%d address:0x%08lx grain:%d syndrome:0x%08lx%s%s)",
// the last two the driver's detail and a blank before it where there is
// one. False where `s` is not that.
bool take_place(std::string_view s, ras_event& e, std::string_view& detail)
{
    int64_t mc = 0;
    int64_t layer[3] = {0, 0, 0};
    int64_t address = 0;
    int64_t grain = 0;
    int64_t syndrome = 0;
    if (!take(s, "mc:") || !take_number(s, 10, 4, mc) || !take(s, " location:") || !take_number(s, 10, 4, layer[0]) ||
        !take(s, ":") || !take_number(s, 10, 4, layer[1]) || !take(s, ":") || !take_number(s, 10, 4, layer[2]) ||
        !take(s, " address:0x") || !take_number(s, 16, 16, address) || !take(s, " grain:") ||
        !take_number(s, 10, 20, grain) || !take(s, " syndrome:0x") || !take_number(s, 16, 16, syndrome) || s.empty() ||
        s.back() != ')')
        return false;
    s.remove_suffix(1);
    if (!s.empty() && !take(s, " "))
        return false;
    detail = s;
    e.mc = mc;
    for (int i = 0; i < 3; ++i)
        e.layer[i] = layer[i];
    e.address = static_cast<uint64_t>(address);
    return true;
}

}  // namespace

std::string trace_instance_dir(const std::string& root)
{
    return root + "/instances/" + k_trace_instance;
}

// The kernel's line: the task, its pid, the CPU in brackets, the context's
// flags and the time, before the event's name (kernel/trace/trace_output.c,
// "%16s-%-7d", "[%03d] ", "%5lu.%06lu: "), then the event as
// include/ras/ras_event.h prints mc_event (the same from Linux 3.10 to 6.x):
//   "%d %s error%s:%s%s on %s (mc:%d location:%d:%d:%d address:0x%08lx
//    grain:%d syndrome:0x%08lx%s%s)"
// that is the count, "Corrected", "Uncorrected", "Fatal" or "Info", an "s"
// for more than one, the message after a blank, the label, the controller,
// its three layers (-1 unused), the page's address, the grain, the syndrome,
// and the driver's detail after a blank.
bool trace_line_event(std::string_view line, int64_t boot_ns, ras_event& e)
{
    constexpr std::string_view k_marker = ": mc_event: ";
    // The task's name comes first and is anyone's to choose: the event is
    // the first marker after a CPU in brackets and a time.
    size_t at = 0;
    std::string_view body;
    int64_t seconds = -1;
    int64_t nanos = 0;
    while ((at = line.find(k_marker, at)) != std::string_view::npos) {
        size_t t = at;
        while (t > 0 && ((line[t - 1] >= '0' && line[t - 1] <= '9') || line[t - 1] == '.'))
            --t;
        std::string_view stamp = line.substr(t, at - t);
        const size_t cpu = line.rfind("] ", t);
        int64_t s = 0;
        int64_t fraction = 0;
        // Seconds since the boot (9 digits: 31 years), and the fraction's
        // digits as nanoseconds (the kernel writes microseconds).
        if (t > 0 && line[t - 1] == ' ' && cpu != std::string_view::npos && take_number(stamp, 10, 9, s) &&
            take(stamp, ".")) {
            const size_t digits = stamp.size();
            if (!take_number(stamp, 10, 9, fraction) || !stamp.empty()) {
                at += k_marker.size();
                continue;
            }
            for (size_t d = digits; d < 9; ++d)
                fraction *= 10;
            seconds = s;
            nanos = fraction;
            body = line.substr(at + k_marker.size());
            break;
        }
        at += k_marker.size();
    }
    if (seconds < 0)
        return false;

    ras_event out;
    int64_t count = 0;
    if (!take_number(body, 10, 10, count) || !take(body, " "))
        return false;
    // A count past a day of a storm's worth is damage, as in the database.
    constexpr int64_t k_count_max = 1000000;
    if (count < 0 || count > k_count_max)
        return false;
    out.count = count == 0 ? 1 : count;
    const size_t word = body.find(' ');
    if (word == std::string_view::npos)
        return false;
    out.corrected = body.substr(0, word) == "Corrected";
    body.remove_prefix(word);
    if (!take(body, " errors:") && !take(body, " error:"))
        return false;
    // The place in brackets is the first that reads as the kernel writes it;
    // the label before it, after the first " on " (the drivers' messages,
    // "memory read error" and the like, hold none; a label may).
    size_t open = 0;
    std::string_view detail;
    while ((open = body.find(" (mc:", open)) != std::string_view::npos) {
        if (take_place(body.substr(open + 2), out, detail))
            break;
        ++open;
    }
    if (open == std::string_view::npos)
        return false;
    const std::string_view head = body.substr(0, open);
    const size_t on = head.find(" on ");
    if (on == std::string_view::npos)
        return false;
    std::string_view message = head.substr(0, on);
    if (!message.empty() && message[0] == ' ')
        message.remove_prefix(1);
    out.label = trimmed(std::string(head.substr(on + 4, k_label_max)));
    // The message first, the driver's detail after it: where both name a
    // field, the driver's own reading stands.
    (void)read_location(message, out.where);
    (void)read_location(detail, out.where);
    // The boot clock's nanoseconds as the wall's seconds.
    const int64_t since_boot_ns = seconds * 1000000000 + nanos;
    out.time = (boot_ns + since_boot_ns) / 1000000000;
    e = std::move(out);
    return true;
}

bool start_tracing(const std::string& root, std::string& done, std::string& why)
{
    done.clear();
    // No tracefs mounted, or a kernel without the event: nothing to do.
    if (!is_dir(root + "/instances") || !is_dir(root + "/events/ras/mc_event"))
        return true;
    const std::string dir = trace_instance_dir(root);
    bool made = false;
    if (mkdir(dir.c_str(), 0750) == 0) {
        made = true;
    } else if (errno != EEXIST) {
        why = "cannot make the tracefs instance " + dir + ": " + errno_text();
        return false;
    }
    const auto undo = [&](const std::string& what) {
        why = what;
        if (made)
            (void)rmdir(dir.c_str());
        return false;
    };
    if (access((dir + "/trace_pipe").c_str(), F_OK) != 0)
        return undo(dir + " is no tracefs instance: it has no trace_pipe");
    std::string text;
    std::string changed;
    // Each setting written only where it differs: a new clock, or a new
    // size, empties the buffer and would lose what the next run reads.
    if (!read_small(dir + "/buffer_size_kb", text))
        return undo("cannot read " + dir + "/buffer_size_kb: " + errno_text());
    if (leading_number(text) != k_trace_buffer_kb) {
        if (!write_small(dir + "/buffer_size_kb", std::to_string(k_trace_buffer_kb), why))
            return undo(why);
        changed += ", " + std::to_string(k_trace_buffer_kb) + " KiB a CPU";
    }
    if (!read_small(dir + "/trace_clock", text))
        return undo("cannot read " + dir + "/trace_clock: " + errno_text());
    if (clock_in_use(text) != "boot") {
        if (!write_small(dir + "/trace_clock", "boot", why))
            return undo(why);
        changed += ", the boot clock";
    }
    const std::string enable = dir + "/events/ras/mc_event/enable";
    if (!read_small(enable, text))
        return undo("cannot read " + enable + ": " + errno_text());
    if (leading_number(text) != 1) {
        if (!write_small(enable, "1", why))
            return undo(why);
        changed += ", ras:mc_event enabled";
    }
    if (!read_small(dir + "/tracing_on", text))
        return undo("cannot read " + dir + "/tracing_on: " + errno_text());
    if (leading_number(text) != 1) {
        if (!write_small(dir + "/tracing_on", "1", why))
            return undo(why);
        changed += ", tracing on";
    }
    if (made || !changed.empty())
        done = std::string(made ? "made" : "set") + " the tracefs instance " + dir + changed;
    return true;
}

bool stop_tracing(const std::string& root, std::string& done, std::string& why)
{
    done.clear();
    const std::string dir = trace_instance_dir(root);
    if (!is_dir(dir))
        return true;
    // The event off first, so that nothing more is written while it goes.
    std::string ignored;
    (void)write_small(dir + "/events/ras/mc_event/enable", "0", ignored);
    if (rmdir(dir.c_str()) != 0 && errno != ENOENT) {
        why = "cannot remove the tracefs instance " + dir + ": " + errno_text();
        return false;
    }
    done = "removed the tracefs instance " + dir;
    return true;
}

bool drain_trace(const std::string& root, size_t limit, trace_drain& out)
{
    out = trace_drain{};
    const std::string dir = trace_instance_dir(root);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        out.status = trace_status::unreadable;
        out.why = dir + " is not a folder";
        return false;
    }
    out.inode = static_cast<uint64_t>(st.st_ino);
    out.made_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    std::string text;
    if (!read_small(dir + "/trace_clock", text)) {
        out.status = trace_status::unreadable;
        out.why = "cannot read " + dir + "/trace_clock: " + errno_text();
        return false;
    }
    // Other clocks count from no moment the wall knows of.
    const std::string clock = clock_in_use(text);
    if (clock != "boot") {
        out.status = trace_status::unreadable;
        out.why = dir + " runs the clock \"" + terminal_safe(clock) +
                  "\", not \"boot\": its events cannot be placed in time (quorvel --tracing sets it)";
        return false;
    }
    const std::string pipe = dir + "/trace_pipe";
    const int fd = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        out.status = trace_status::unreadable;
        out.why = "cannot open " + pipe + ": " + errno_text();
        return false;
    }
    timespec wall{};
    timespec boot{};
    (void)clock_gettime(CLOCK_REALTIME, &wall);
    (void)clock_gettime(CLOCK_BOOTTIME, &boot);
    const int64_t boot_ns =
        (static_cast<int64_t>(wall.tv_sec) - boot.tv_sec) * 1000000000 + (wall.tv_nsec - boot.tv_nsec);
    out.status = trace_status::ok;
    std::string carry;
    bool skipping = false;  // inside a line too long to be the kernel's
    char buf[65536];
    int64_t id = 0;
    const auto line_done = [&](std::string_view line) {
        ras_event e;
        if (line.empty())
            return;
        if (trace_line_event(line, boot_ns, e)) {
            e.id = ++id;
            out.events.push_back(std::move(e));
        } else {
            ++out.bad_lines;
        }
    };
    // The kernel drops what a read returns: every byte read is kept, and
    // the bound only stops the next read.
    while (out.events.size() < limit) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            out.why = "cannot read " + pipe + ": " + errno_text();
            break;
        }
        if (n <= 0)
            break;
        std::string_view chunk(buf, static_cast<size_t>(n));
        while (!chunk.empty()) {
            const size_t nl = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, nl);
            if (!skipping && carry.size() + piece.size() <= k_line_max) {
                carry.append(piece);
            } else if (!skipping) {
                skipping = true;
                carry.clear();
                ++out.bad_lines;
            }
            if (nl == std::string_view::npos)
                break;
            if (!skipping)
                line_done(carry);
            carry.clear();
            skipping = false;
            chunk.remove_prefix(nl + 1);
        }
    }
    out.more = out.events.size() >= limit;
    if (!skipping)
        line_done(carry);
    (void)close(fd);

    // The kernel's count of what a full buffer overwrote (overrun) or could
    // not take (dropped events), per CPU, since the instance began.
    DIR* cpus = opendir((dir + "/per_cpu").c_str());
    if (cpus != nullptr) {
        int64_t lost = 0;
        bool said = false;
        while (const dirent* d = readdir(cpus)) {
            if (std::strncmp(d->d_name, "cpu", 3) != 0)
                continue;
            if (!read_small(dir + "/per_cpu/" + d->d_name + "/stats", text))
                continue;
            for (const char* name : {"overrun: ", "dropped events: "}) {
                const int64_t v = stats_field(text, name);
                if (v >= 0) {
                    lost += v;
                    said = true;
                }
            }
        }
        (void)closedir(cpus);
        out.lost = said ? lost : -1;
    }
    return true;
}

}  // namespace qcli
