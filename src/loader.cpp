// SPDX-License-Identifier: MIT
// Loading the firmware table: once, whole, into one heap block that lives
// until the process ends. A failed load is never remembered.
#include "loader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core.hpp"

namespace quorvel {

namespace {

// The loaded table. Set once, never freed; null until a load succeeds.
uint8_t* g_tbl = nullptr;
uint32_t g_tbl_len = 0;

int fail(FILE* f, const char* text)
{
    // Closing a stream that was only read cannot lose data.
    if (f != nullptr)
        (void)std::fclose(f);
    set_err(text);
    return 0;
}

}  // namespace

int load_smbios()
{
    if (g_tbl != nullptr)
        return 1;
    // Non-blocking, so that a FIFO without a writer opens at once instead of
    // waiting for one; close-on-exec, so the caller's children never inherit it.
    const int fd = open(k_dmi_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(nullptr, k_err_open);
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr) {
        close(fd);
        return fail(nullptr, k_err_oom);
    }
    // A size that cannot be found (a pipe, say) reads as -1: empty.
    (void)fseeko(f, 0, SEEK_END);
    const int64_t size = ftello(f);
    (void)fseeko(f, 0, SEEK_SET);
    if (size <= 0)
        return fail(f, k_err_empty);
    // The length is kept in 32 bits, as wide as SMBIOS's own largest table
    // length; a bigger file is no table, and is refused before any allocation.
    if (size > INT64_C(0xFFFFFFFF))
        return fail(f, k_err_too_large);
    g_tbl = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (g_tbl == nullptr)
        return fail(f, k_err_oom);
    const size_t got = std::fread(g_tbl, 1, static_cast<size_t>(size), f);
    if (got < static_cast<size_t>(size)) {
        std::free(g_tbl);
        g_tbl = nullptr;
        return fail(f, k_err_read);
    }
    (void)std::fclose(f);
    g_tbl_len = static_cast<uint32_t>(size);
    return 1;
}

tbl_view loaded_table()
{
    return tbl_view{g_tbl, g_tbl_len};
}

}  // namespace quorvel
