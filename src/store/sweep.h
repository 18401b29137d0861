#pragma once
// The sweep of plaintext siblings. Beside a database D other files named D + "." +
// anything accumulate: quarantined copies, backups, unusable queue files, leftovers of
// interrupted migrations. After every keyed open the opener sweeps them so that no
// plaintext copy of mail data stays on disk:
//
//   * a plaintext SQLite sibling is encrypted in place;
//   * any other unreadable sibling (or one whose encryption failed) is copied byte for byte
//     into a keyed container C + ".sealed" and then shredded; when even sealing fails it is
//     shredded anyway;
//   * hidden backup staging directories "." + D + ".pre-vstage-*" are emptied by shredding
//     and removed;
//   * whatever cannot be removed is reported.
//
// Never touched: migration staging (D.encmig-*), sealed containers, companion files
// (-wal, -shm, -journal: handled with their main file), encrypted and empty siblings.
// The sweep never fails; it runs on the opener's thread before the store is shared.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "store/files.h"
#include "store/store.h"
#include "store/store_key.h"

namespace orlin::store {

struct SweepReport {
  std::vector<fs::path> encrypted;  // plaintext databases encrypted in place
  std::vector<fs::path> sealed;     // sources copied into a container, then shredded
  std::vector<fs::path> shredded;   // shredded without a container; emptied staging dirs
  std::vector<std::pair<fs::path, std::string>> left_on_disk;  // still there, and why
  bool operator==(const SweepReport&) const = default;
};

SweepReport sweep_plaintext_siblings(const fs::path& db_path, const StoreKey& key);

// The exact schema of a sealed container (213 characters).
inline constexpr std::string_view kSealedSchema =
    "CREATE TABLE sealed_part(part TEXT PRIMARY KEY, original_name TEXT NOT NULL, len INTEGER "
    "NOT NULL); CREATE TABLE sealed_chunk(part TEXT NOT NULL, seq INTEGER NOT NULL, bytes BLOB "
    "NOT NULL, PRIMARY KEY(part, seq));";

// Copies C (part "main") and C-wal (part "wal") into the keyed container C + ".sealed" in
// 1 MiB chunks, verifies it against the sources, syncs and renames it into place, then
// shreds C and its companions. Returns the container's path.
Result<fs::path, StoreError> seal_raw_file(const fs::path& source, const StoreKey& key);

// Reads until `buf` is full or the file ends; returns the number of bytes read.
Result<std::size_t, std::error_code> read_full(int fd, std::span<std::uint8_t> buf);

// One standard-error line per entry of the report.
void log_sweep(const SweepReport& report);

}  // namespace orlin::store
