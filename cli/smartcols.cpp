// SPDX-License-Identifier: MIT
#include "smartcols.hpp"

#include <dlfcn.h>

namespace qcli {

namespace {

// Resolves the table library's functions at run time and hands them out as one struct.
// load_smartcols opens the library and passes each symbol name to find, whose pointer type comes
// from the struct field it fills.
template <typename F>
bool find(void* lib, const char* name, F& out)
{
    out = reinterpret_cast<F>(dlsym(lib, name));
    return out != nullptr;
}

}  // namespace

const smartcols* load_smartcols(const char*& why)
{
    static smartcols s;
    static bool loaded = false;
    if (loaded)
        return &s;
    void* lib = dlopen("libsmartcols.so.1", RTLD_NOW | RTLD_LOCAL);
    const bool ok =
        lib != nullptr && find(lib, "scols_new_table", s.new_table) &&
        find(lib, "scols_table_enable_raw", s.enable_raw) && find(lib, "scols_table_enable_export", s.enable_export) &&
        find(lib, "scols_table_enable_noheadings", s.enable_noheadings) &&
        find(lib, "scols_table_set_termforce", s.set_termforce) && find(lib, "scols_table_new_column", s.new_column) &&
        find(lib, "scols_table_new_line", s.new_line) && find(lib, "scols_line_set_data", s.set_data) &&
        find(lib, "scols_print_table_to_string", s.print_to_string) && find(lib, "scols_unref_table", s.unref_table);
    // The && chain stops at the first failure, so dlerror still describes that one. `loaded` stays
    // false then, which makes the next call try again.
    if (!ok) {
        why = dlerror();
        return nullptr;
    }
    loaded = true;
    return &s;
}

}  // namespace qcli
