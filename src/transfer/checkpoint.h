#pragma once
// The resumable state of one import job: one small JSON file per (account, source) in
// "import-checkpoints" beside the database. It holds how far into an mbox file the job got,
// its counters, how many entries of a folder it handled, and what the source looked like
// when the job began (a file's size and a hash of its first bytes, a folder's listing), so
// that a checkpoint is resumed only against the same source.
//
// The file lists no idempotency keys: whether a message is already stored is asked of the
// store itself (see ingest.h), so a save costs the same at the 100th and the 100,000th
// message. A "committed_keys" array written by older builds is read and ignored.
//
// Files are owner-only (0600) in an owner-only directory (0700): they name the source and
// where the job is in it. Saves are atomic (a synced temporary file renamed into place).
// Only the job's own thread reads and writes its file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orlin::transfer {

namespace fs = std::filesystem;

// How many leading bytes of a file source its identity hash covers.
inline constexpr std::size_t kIdentityPrefixBytes = 64 * 1024;

struct ImportCheckpoint {
  std::string source_path;
  std::uint64_t byte_offset = 0;
  std::uint64_t messages_done = 0;
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  // The identity of the source when the checkpoint was made: for a file its size and the
  // hash of its first bytes, for a folder the number of entries it walks and the hash of
  // their names in walk order.
  std::optional<std::uint64_t> source_size;
  std::optional<std::string> source_prefix_hash;
  // For a folder: how many of its entries, in walk order, are handled.
  std::optional<std::uint64_t> entries_done;
  bool operator==(const ImportCheckpoint&) const = default;
};

// <database's directory, or ".">/import-checkpoints
fs::path import_checkpoint_dir_beside(const fs::path& db_path);
// <dir>/import-<content_hash(account NUL source)>.json
fs::path checkpoint_path_for(const fs::path& dir, std::string_view account_id,
                             std::string_view source);

// The checkpoint, or none when there is no path, no file, or the file is unusable.
std::optional<ImportCheckpoint> load_checkpoint(const std::optional<fs::path>& path);
// Atomic replace; without a path nothing is written. The system's error text on failure.
Result<void, std::string> save_checkpoint(const std::optional<fs::path>& path,
                                          const ImportCheckpoint& checkpoint);

// The compact JSON form, keys in ascending byte order.
std::string checkpoint_json(const ImportCheckpoint& checkpoint);

// Creates `dir` and its missing ancestors; the directory itself owner-only, an existing one
// stripped of its group and other bits. The system's error text on failure.
Result<void, std::string> create_private_dir(const fs::path& dir);

// The size of a file source and the content hash of its first kIdentityPrefixBytes; the
// system's error text when it cannot be read.
struct SourceIdentity {
  std::uint64_t size = 0;
  std::string prefix_hash;
  bool operator==(const SourceIdentity&) const = default;
};
Result<SourceIdentity, std::string> source_identity(const fs::path& path);

}  // namespace orlin::transfer
