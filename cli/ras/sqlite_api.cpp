// SPDX-License-Identifier: MIT
#include "ras/sqlite_api.hpp"

#include <dlfcn.h>

#include <type_traits>

namespace qcli {

// Binds SQLite's entry points on the first call and hands every later caller the same table or the
// same failure. The outcome lives in function statics, so a failed load is not tried again while
// the process runs. `why` is overwritten on each call, and is left empty after a success.
const sqlite_api* load_sqlite(std::string& why)
{
    static sqlite_api api{};
    static bool tried = false;
    static bool loaded = false;
    static std::string failed;
    if (!tried) {
        tried = true;
        void* lib = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
        if (lib != nullptr) {
            // Each by its name in SQLite's stable C interface.
            auto get = [&](auto& fn, const char* name) {
                fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
                return fn != nullptr;
            };
            // The chain stops at the first name not found, so `loaded` is true only with every
            // pointer set; a partly filled table stays in `api` but is not returned.
            loaded = get(api.open_v2, "sqlite3_open_v2") && get(api.errmsg, "sqlite3_errmsg") &&
                     get(api.close, "sqlite3_close") && get(api.prepare_v2, "sqlite3_prepare_v2") &&
                     get(api.bind_int64, "sqlite3_bind_int64") && get(api.step, "sqlite3_step") &&
                     get(api.column_type, "sqlite3_column_type") && get(api.column_text, "sqlite3_column_text") &&
                     get(api.column_bytes, "sqlite3_column_bytes") && get(api.column_int64, "sqlite3_column_int64") &&
                     get(api.finalize, "sqlite3_finalize");
        }
        if (!loaded) {
            const char* e = dlerror();
            failed = std::string("cannot load SQLite (Debian: libsqlite3-0) to read rasdaemon's database: ") +
                     (e != nullptr ? e : "a function is missing");
        }
    }
    why = failed;
    return loaded ? &api : nullptr;
}

}  // namespace qcli
