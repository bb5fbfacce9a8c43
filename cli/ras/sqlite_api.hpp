// SPDX-License-Identifier: MIT
// SQLite, loaded when a database is read and not before (libsqlite3.so.0,
// its stable ABI): every other run starts without loading it.
#pragma once

#include <sqlite3.h>

#include <string>

namespace qcli {

struct sqlite_api {
    decltype(&sqlite3_open_v2) open_v2;
    decltype(&sqlite3_errmsg) errmsg;
    decltype(&sqlite3_close) close;
    decltype(&sqlite3_prepare_v2) prepare_v2;
    decltype(&sqlite3_bind_int64) bind_int64;
    decltype(&sqlite3_step) step;
    decltype(&sqlite3_column_type) column_type;
    decltype(&sqlite3_column_text) column_text;
    decltype(&sqlite3_column_bytes) column_bytes;
    decltype(&sqlite3_column_int64) column_int64;
    decltype(&sqlite3_finalize) finalize;
};

// The library's functions, loaded once; null, with `why`, where it cannot
// be loaded.
const sqlite_api* load_sqlite(std::string& why);

}  // namespace qcli
