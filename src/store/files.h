#pragma once
// File primitives of the store: what kind of file lies at a database path, companion
// file names, directory syncs, shredding, removal of staging files, owner-only modes and
// the file-creation mask. Everything runs on the caller's thread and reports file-system
// failures as `std::error_code` values (display text: `message()`).

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"
#include "store/store.h"

namespace orlin::store {

namespace fs = std::filesystem;

// What lies at a database path.
enum class DbFileKind { Absent, NotAFile, Empty, Plaintext, Encrypted, Unrecognised };
// "Absent", "NotAFile", ... as messages name them.
std::string_view kind_name(DbFileKind k);

// Follows symbolic links; reads at most the first 16 bytes of the file.
Result<DbFileKind, std::error_code> classify_db_file(const fs::path& path);

// A file-system failure while preparing an open: Unavailable with class "cantopen".
StoreError io_open_err(const std::error_code& ec);

// P-wal, P-shm, P-journal, in this order.
std::array<fs::path, 3> sidecars(const fs::path& path);
// `path` + `suffix` in the same directory.
fs::path with_suffix(const fs::path& path, std::string_view suffix);

// Flushes to stable storage (F_FULLFSYNC where the platform has it, else fsync).
Result<void, std::error_code> full_sync(int fd);
// Opens the file read-only, syncs it fully, closes it.
Result<void, std::error_code> sync_file(const fs::path& path);
// Syncs the directory that holds `path` ("." when it has no parent part).
Result<void, std::error_code> sync_parent(const fs::path& path);

// Overwrites a regular file with zeros in 1 MiB blocks, syncs it and unlinks it; a link or
// another non-regular entry is only unlinked. The file is opened without following a link
// and must be the very file whose metadata was read, so zeros never go through a link
// swapped in meanwhile. Returns false when nothing existed.
Result<bool, std::error_code> shred_file(const fs::path& path);
// `path`, then its three companions; stops at the first error.
Result<void, std::error_code> shred_with_sidecars(const fs::path& path);
// Unlinks `path` and its three companions without overwriting; "not found" is ignored.
Result<void, std::error_code> discard_staging(const fs::path& path);

// Mode 0600 on a file whose permission bits are anything else; Open on failure.
Result<void, StoreError> tighten_db_file(const fs::path& path);
// tighten_db_file on P-wal and P-shm when they exist.
Result<void, StoreError> tighten_sidecars(const fs::path& path);

// Creates `path` exclusively with mode 0600 and closes it.
Result<void, std::error_code> create_new_private(const fs::path& path);

// Sets the process file-creation mask for its lifetime and restores the previous one. The
// mask is process-wide; the store changes it only while it is being opened.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// A file name as text, invalid UTF-8 replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);
// The last component of a path as lossy text; empty when there is none.
std::string file_name_text(const fs::path& path);
// The directory that holds `path`: its parent, or "." when that is empty.
fs::path parent_dir(const fs::path& path);

// Milliseconds since the Unix epoch (0 before 1970).
std::int64_t now_unix_ms();

}  // namespace orlin::store
