/*
 * Keeps the progress of an import on disk and reads it back. The directory follows from the
 * database path and the file name from account and source; saving and loading both take the
 * resulting path. Saving turns the state into JSON, writes it to a temporary file in the same
 * directory and renames that over the old one, while loading accepts the file as a whole or
 * answers with nothing. The identity of a source file is computed separately, for comparison with
 * the stored one.
 */
#include "transfer/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "core/json_write.h"
#include "transfer/import_source.h"

namespace orlin::transfer {

namespace json = core::json;

namespace {

const json::Value* member(const json::Value::Object& obj, std::string_view key) {
  for (const auto& m : obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::optional<std::uint64_t> u64_member(const json::Value::Object& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  if (!v) return std::nullopt;
  // Only the unsigned integer alternative counts, so -1 or 1.5 is treated like a missing key
  // instead of being converted.
  if (const auto* u = std::get_if<std::uint64_t>(&v->v)) return *u;
  return std::nullopt;
}

Result<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // Going round again after a zero-byte write could loop forever, as the remaining bytes would
    // not shrink.
    if (n == 0) return fail(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

fs::path import_checkpoint_dir_beside(const fs::path& db_path) {
  fs::path parent = db_path.parent_path();
  if (parent.empty()) return fs::path("import-checkpoints");
  return parent / "import-checkpoints";
}

fs::path checkpoint_path_for(const fs::path& dir, std::string_view account_id,
                             std::string_view source) {
  std::string material(account_id);
  // Without the NUL, account "a" with source "1/x" and account "a1" with source "/x" would both
  // hash "a1/x" and share one file.
  material += '\0';
  material += source;
  return dir / ("import-" + content_hash(material) + ".json");
}

std::optional<ImportCheckpoint> load_checkpoint(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto parsed = json::parse(text.str());
  if (!parsed) return std::nullopt;
  const auto* obj = parsed->as_object();
  if (!obj) return std::nullopt;
  if (const json::Value* keys = member(*obj, "committed_keys"); keys && !keys->as_array()) {
    return std::nullopt;
  }
  const json::Value* source = member(*obj, "source_path");
  if (!source || !source->as_string()) return std::nullopt;
  ImportCheckpoint cp;
  cp.source_path = *source->as_string();
  auto offset = u64_member(*obj, "byte_offset");
  auto done = u64_member(*obj, "messages_done");
  auto imported = u64_member(*obj, "imported");
  auto skipped = u64_member(*obj, "skipped");
  auto failed = u64_member(*obj, "failed");
  // This tests presence, not value: a stored 0 passes, while a missing or malformed counter
  // rejects the whole checkpoint.
  if (!offset || !done || !imported || !skipped || !failed) return std::nullopt;
  cp.byte_offset = *offset;
  cp.messages_done = *done;
  cp.imported = *imported;
  cp.skipped = *skipped;
  cp.failed = *failed;
  // The identity is optional (directories have none); a malformed one makes the whole
  // checkpoint unusable rather than unchecked.
  if (const json::Value* size = member(*obj, "source_size")) {
    const auto* u = std::get_if<std::uint64_t>(&size->v);
    if (!u) return std::nullopt;
    cp.source_size = *u;
  }
  if (const json::Value* hash = member(*obj, "source_prefix_hash")) {
    if (!hash->as_string()) return std::nullopt;
    cp.source_prefix_hash = *hash->as_string();
  }
  if (const json::Value* entries = member(*obj, "entries_done")) {
    const auto* u = std::get_if<std::uint64_t>(&entries->v);
    if (!u) return std::nullopt;
    cp.entries_done = *u;
  }
  return cp;
}

// The key order is simply the order of these calls, so a new field has to go in at its
// alphabetical place. An unset optional leaves its key out, which loading reads as unset again.
std::string checkpoint_json(const ImportCheckpoint& cp) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("byte_offset", cp.byte_offset);
  w.field_if("entries_done", cp.entries_done);
  w.field("failed", cp.failed);
  w.field("imported", cp.imported);
  w.field("messages_done", cp.messages_done);
  w.field("skipped", cp.skipped);
  w.field("source_path", cp.source_path);
  w.field_if("source_prefix_hash", cp.source_prefix_hash);
  w.field_if("source_size", cp.source_size);
  w.end_object();
  return out;
}

Result<void, std::string> create_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path parent = dir.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail(os_error_text(ec.value()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  // A folder that was already there (made by hand, or by a build that left it 0755) is
  // tightened: checkpoints name the sources the user imports. Its owner's own bits stay.
  UniqueFd opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return fail(os_error_text(errno));
  // Checking and changing through the descriptor keeps both on the directory that was opened, even
  // if the path is renamed meanwhile.
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  // 0755 & 077 is 055, so the mode becomes 0755 & 0700 = 0700; a 0500 directory has no such bits
  // and is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(opened.get(), st.st_mode & 0700) != 0) {
    return fail(os_error_text(errno));
  }
  return {};
}

Result<void, std::string> save_checkpoint(const std::optional<fs::path>& path,
                                          const ImportCheckpoint& checkpoint) {
  if (!path) return {};
  (void)create_private_dir(path->parent_path().empty() ? fs::path(".") : path->parent_path());
  const std::string bytes = checkpoint_json(checkpoint);
  fs::path tmp = *path;
  // The process id keeps two processes from writing the same temporary file, and staying in the
  // target's directory lets rename replace the target in one step.
  tmp += ".tmp-" + std::to_string(::getpid());
  // The result of preparing the directory is dropped above; if the directory is missing or
  // unwritable, this open reports the error.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  UniqueFd file(fd);
  // A leftover temporary file of an earlier run may carry wider bits.
  if (::fchmod(fd, 0600) != 0) return fail(os_error_text(errno));
  TRY(write_all(fd, bytes));
  // The data must reach the disk before the rename, or a crash could leave the final name pointing
  // at an empty or partial file.
  if (::fsync(fd) != 0) return fail(os_error_text(errno));
  file = UniqueFd();
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

Result<SourceIdentity, std::string> source_identity(const fs::path& path) {
  auto file = TRY(open_for_read(path));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(os_error_text(errno));
  std::string prefix(kIdentityPrefixBytes, '\0');
  std::size_t got = 0;
  while (got < prefix.size()) {
    const ssize_t n = ::read(file.get(), prefix.data() + got, prefix.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cut to what was read, so a 100-byte file is hashed over its 100 bytes and not over the zero
  // padding.
  prefix.resize(got);
  return SourceIdentity{static_cast<std::uint64_t>(st.st_size), content_hash(prefix)};
}

}  // namespace orlin::transfer
