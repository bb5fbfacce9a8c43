// SPDX-License-Identifier: MIT
#include "ras/rasdb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "ras/sqlite_api.hpp"
#include "text.hpp"

namespace qcli {

namespace {

// Rows read between two proofs: as many as k_chunk_rows where the writer
// is quiet (a backlog of a million rows in a few hundred chunks); halved
// at each try the writer spoils, down to k_chunk_rows_min, which a read
// ends between two of its inserts (one every few milliseconds in a storm).
constexpr size_t k_chunk_rows = 2048;
constexpr size_t k_chunk_rows_min = 32;
// Tries of one chunk before the run gives up and keeps the cursor.
constexpr int k_tries = 12;
constexpr useconds_t k_try_pause_us = 1500;
// What of a row's texts is kept: a label longer than EDAC's own limit or a
// message longer than this names nothing more.
constexpr size_t k_label_max = 256;
constexpr size_t k_detail_max = 4096;

// The database header's file change counter (offset 24, big-endian), which
// every committed write transaction of a rollback-journal database
// increments, and the write-ahead-log flag (offsets 18 and 19 are 2).
struct header_mark {
    bool read = false;
    uint32_t counter = 0;
    bool wal = false;
};

header_mark mark_of(int fd)
{
    header_mark m;
    std::array<unsigned char, 28> h{};
    if (pread(fd, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size()))
        return m;
    if (std::memcmp(h.data(), "SQLite format 3", 16) != 0)
        return m;
    m.read = true;
    m.counter = (uint32_t{h[24]} << 24) | (uint32_t{h[25]} << 16) | (uint32_t{h[26]} << 8) | h[27];
    m.wal = h[18] == 2 || h[19] == 2;
    return m;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The file is still the one open as `fd`, no write is under way (a hot
// rollback journal, or a write-ahead log, beside it), and its counter is
// `before`'s.
struct settled_view {
    int fd;
    const std::string& path;
};

bool quiet_now(const settled_view& v, header_mark& m)
{
    struct stat open_st {};
    struct stat path_st {};
    if (fstat(v.fd, &open_st) != 0 || lstat(v.path.c_str(), &path_st) != 0)
        return false;
    if (open_st.st_dev != path_st.st_dev || open_st.st_ino != path_st.st_ino)
        return false;
    m = mark_of(v.fd);
    return m.read && !exists(v.path + "-journal") && !exists(v.path + "-wal");
}

// A path as a URI's path: every byte but the unreserved and '/' as %XX.
std::string uri_path(const std::string& path)
{
    std::string out;
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '/' || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += "0123456789ABCDEF"[u >> 4];
            out += "0123456789ABCDEF"[u & 15];
        }
    }
    return out;
}

std::string column_text(const sqlite_api& q, sqlite3_stmt* st, int col, size_t max)
{
    if (q.column_type(st, col) != SQLITE_TEXT)
        return "";
    const auto* p = reinterpret_cast<const char*>(q.column_text(st, col));
    const int n = q.column_bytes(st, col);
    if (p == nullptr || n <= 0)
        return "";
    return std::string(p, std::min(static_cast<size_t>(n), max));
}

bool column_int(const sqlite_api& q, sqlite3_stmt* st, int col, int64_t& out)
{
    if (q.column_type(st, col) != SQLITE_INTEGER)
        return false;
    out = q.column_int64(st, col);
    return true;
}

// The columns read, in rasdaemon's order.
constexpr char k_select[] =
    "SELECT id, timestamp, err_count, err_type, err_msg, label, mc, top_layer, middle_layer, lower_layer, "
    "address, driver_detail FROM mc_event WHERE id > ?1 ORDER BY id LIMIT ?2";

// One row into `e`; false where a field is not what rasdaemon writes.
bool row_event(const sqlite_api& q, sqlite3_stmt* st, ras_event& e)
{
    if (!column_int(q, st, 0, e.id) || !ras_time(column_text(q, st, 1, 64), e.time))
        return false;
    int64_t count = 1;
    if (q.column_type(st, 2) != SQLITE_NULL && !column_int(q, st, 2, count))
        return false;
    // An event stands for one error at least; a count past a day of a
    // storm's worth is the row's damage, not the module's.
    constexpr int64_t k_count_max = 1000000;
    if (count < 0 || count > k_count_max)
        return false;
    e.count = count == 0 ? 1 : count;
    const std::string type = column_text(q, st, 3, 32);
    e.corrected = ascii_iequal(type, "Corrected");
    e.label = trimmed(column_text(q, st, 5, k_label_max));
    int64_t v = -1;
    e.mc = column_int(q, st, 6, v) ? v : -1;
    for (int i = 0; i < 3; ++i)
        e.layer[i] = column_int(q, st, 7 + i, v) ? v : -1;
    e.address = column_int(q, st, 10, v) ? static_cast<uint64_t>(v) : 0;
    e.where = error_location{};
    // The message first, the driver's detail after it: where both name a
    // field, the driver's own reading stands.
    (void)read_location(column_text(q, st, 4, k_detail_max), e.where);
    (void)read_location(column_text(q, st, 11, k_detail_max), e.where);
    return true;
}

enum class chunk_result { proven, changed, broken };

// One try at one chunk: rows after `after`, read through a connection of
// its own (an immutable connection trusts its cache, so none outlives the
// proof it was read under).
struct chunk {
    std::vector<ras_event> events;
    int64_t last = 0;  // the highest id seen, bad rows' included
    size_t rows = 0;   // rows seen
    int64_t bad = 0;
    int64_t max_id = -1;  // the table's highest id, read under the same proof; -1: not read
};

chunk_result read_chunk(const sqlite_api& q, const std::string& path, int64_t after, size_t rows, chunk& got,
                        std::string& why)
{
    got = chunk{};
    got.last = after;
    const std::string uri = "file:" + uri_path(path) + "?immutable=1&mode=ro";
    sqlite3* db = nullptr;
    if (q.open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        why = db != nullptr ? q.errmsg(db) : "cannot open";
        q.close(db);
        return chunk_result::broken;
    }
    sqlite3_stmt* st = nullptr;
    chunk_result result = chunk_result::proven;
    if (q.prepare_v2(db, k_select, -1, &st, nullptr) != SQLITE_OK) {
        why = q.errmsg(db);
        result = chunk_result::broken;
    } else {
        q.bind_int64(st, 1, after);
        q.bind_int64(st, 2, static_cast<int64_t>(rows));
        int rc = SQLITE_ROW;
        while ((rc = q.step(st)) == SQLITE_ROW) {
            ++got.rows;
            ras_event e;
            if (!row_event(q, st, e) || e.id <= got.last) {
                // Skipped, never guessed: the id still moves the cursor on.
                ++got.bad;
                int64_t id = 0;
                if (column_int(q, st, 0, id) && id > got.last)
                    got.last = id;
                continue;
            }
            got.last = e.id;
            got.events.push_back(std::move(e));
        }
        if (rc != SQLITE_DONE) {
            why = q.errmsg(db);
            result = chunk_result::broken;
        }
    }
    q.finalize(st);
    st = nullptr;
    // The table's highest id, under the same proof as the rows: a count
    // read while the writer wrote must never pass for a shrunk table.
    if (result == chunk_result::proven) {
        if (q.prepare_v2(db, "SELECT max(id) FROM mc_event", -1, &st, nullptr) == SQLITE_OK &&
            q.step(st) == SQLITE_ROW) {
            got.max_id = q.column_type(st, 0) == SQLITE_INTEGER ? q.column_int64(st, 0) : 0;
        } else {
            why = q.errmsg(db);
            result = chunk_result::broken;
        }
        q.finalize(st);
    }
    q.close(db);
    return result;
}

bool schema_problem(const std::string& why)
{
    return why.find("no such table") != std::string::npos || why.find("no such column") != std::string::npos;
}

// Days from 1970-01-01 to a civil date (Howard Hinnant's algorithm).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool digits(std::string_view s, size_t at, size_t n, int64_t& out)
{
    if (at + n > s.size())
        return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

bool ras_time(const std::string& text, int64_t& out)
{
    const std::string_view s = text;
    int64_t y = 0;
    int64_t mo = 0;
    int64_t d = 0;
    int64_t h = 0;
    int64_t mi = 0;
    int64_t se = 0;
    if (s.size() < 19 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60)
        return false;
    std::string_view zone = s.substr(19);
    while (!zone.empty() && zone.front() == ' ')
        zone.remove_prefix(1);
    int64_t offset = 0;
    if (zone == "Z" || zone == "UTC" || zone == "GMT") {
        offset = 0;
    } else if (zone.size() >= 5 && (zone[0] == '+' || zone[0] == '-')) {
        int64_t zh = 0;
        int64_t zm = 0;
        const size_t minutes_at = zone[3] == ':' ? 4 : 3;
        if (!digits(zone, 1, 2, zh) || !digits(zone, minutes_at, 2, zm) || zone.size() != minutes_at + 2 || zh > 14 ||
            zm > 59)
            return false;
        offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return false;  // no zone: the time is not proven
    }
    out = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
    return true;
}

bool read_ras_db(const std::string& path, int64_t after, size_t limit, ras_db_read& out)
{
    out = ras_db_read{};
    out.last_id = after;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        out.status = errno == ENOENT ? ras_db_status::absent : ras_db_status::unreadable;
        out.why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        // A link is not followed: the database is named as itself.
        out.status = ras_db_status::not_regular;
        out.why = S_ISLNK(st.st_mode) ? "a symbolic link (name the database itself)" : "not a regular file";
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        out.status = ras_db_status::unreadable;
        out.why = std::strerror(errno);
        return false;
    }
    struct stat fst {};
    if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
        close(fd);
        out.status = ras_db_status::not_regular;
        out.why = "not a regular file";
        return false;
    }
    // SQLite is loaded only now: a run without a database never pays for it.
    const sqlite_api* q = load_sqlite(out.why);
    if (q == nullptr) {
        close(fd);
        out.status = ras_db_status::unreadable;
        return false;
    }
    const settled_view view{fd, path};
    if (!mark_of(fd).read) {
        close(fd);
        out.status = ras_db_status::unreadable;
        out.why = fst.st_size == 0 ? "empty" : "not an SQLite database";
        return false;
    }
    chunk got;
    std::string why;
    bool settled = true;
    size_t seen = 0;
    size_t chunk_rows = k_chunk_rows;
    while (seen < limit) {
        bool proven = false;
        for (int t = 0; t < k_tries && !proven; ++t) {
            if (t > 0) {
                usleep(k_try_pause_us);
                chunk_rows = std::max(k_chunk_rows_min, chunk_rows / 2);
            }
            const size_t rows = std::min(chunk_rows, limit - seen);
            header_mark before;
            header_mark after_mark;
            if (!quiet_now(view, before))
                continue;
            const chunk_result r = read_chunk(*q, path, out.last_id, rows, got, why);
            if (!quiet_now(view, after_mark) || after_mark.counter != before.counter)
                continue;
            // Unchanged across the read: what it gave, or the error it met,
            // is the file's own.
            if (r == chunk_result::broken) {
                close(fd);
                out.status = schema_problem(why) ? ras_db_status::other_schema : ras_db_status::unreadable;
                out.why = why;
                return false;
            }
            proven = true;
            out.max_id = got.max_id;
            seen += got.rows;
            out.bad_rows += got.bad;
            out.last_id = got.last;
            for (ras_event& e : got.events)
                out.events.push_back(std::move(e));
            if (t == 0)
                chunk_rows = std::min(k_chunk_rows, chunk_rows * 2);
            if (got.rows < rows) {
                close(fd);
                out.status = ras_db_status::ok;
                return true;
            }
        }
        if (!proven) {
            settled = false;
            break;
        }
    }
    close(fd);
    if (!settled) {
        out.status = ras_db_status::unsettled;
        out.why = "rasdaemon kept writing while it was read; the rest is read on the next run";
        return false;
    }
    out.more = true;
    out.status = ras_db_status::ok;
    return true;
}

}  // namespace qcli
