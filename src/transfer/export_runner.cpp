/*
 * Carries out a mailbox export or an attachment listing from the request to the result. Both
 * refuse blank account ids and folder keys before they open the store. An export then claims its
 * destination, writes to a partial file beside it and renames that into place; the claim is held
 * until the function returns, so it also covers the rename or the clean-up. The set of claimed
 * destinations is shared by the whole process and guarded by a mutex.
 */
#include "transfer/export_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "core/text.h"

namespace orlin::transfer {

namespace {

// Destinations with an export running in this process.
std::mutex g_busy_mutex;
// Keys are absolute, lexically normalised paths: /a/../b/x.mbox and /b/x.mbox are one entry.
std::set<std::string> g_busy;

// Holds a destination for as long as the object lives. A claim that lost the race still
// constructs, so callers have to ask held() before touching the partial file.
class DestinationClaim {
 public:
  explicit DestinationClaim(std::string key) : key_(std::move(key)) {
    std::lock_guard lock(g_busy_mutex);
    held_ = g_busy.insert(key_).second;
  }
  ~DestinationClaim() {
    // A refused claim must not erase the key, which belongs to the export still running.
    if (!held_) return;
    std::lock_guard lock(g_busy_mutex);
    g_busy.erase(key_);
  }
  DestinationClaim(const DestinationClaim&) = delete;
  DestinationClaim& operator=(const DestinationClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::string key_;
  bool held_ = false;
};

// Unset stays unset, while blank text becomes an empty string, which lets callers accept a missing
// folder but refuse "  ".
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string(core::trim_white_space(*s));
}

}  // namespace

fs::path partial_path(const fs::path& dest) {
  return dest.parent_path() / (dest.filename().string() + ".partial");
}

Result<UniqueFd, ExportError> create_private(const fs::path& partial) {
  const fs::path dir = partial.parent_path();
  if (!dir.empty()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(ExportError::write_failed("destination directory missing: " + dir.string()));
    }
  }
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link counts as not regular and is refused,
  // whatever it points to.
  if (::lstat(partial.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return fail(ExportError::write_failed(partial.string() +
                                            " exists and is not a regular file; not written"));
    }
    // The leftover of an interrupted export: the next one starts from a new file.
    if (::unlink(partial.c_str()) != 0 && errno != ENOENT) {
      return fail(ExportError::write_failed(os_error_text(errno)));
    }
  }
  // O_EXCL makes this fail if something took the name after the check above.
  const int fd =
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ExportError::write_failed(os_error_text(errno)));
  return UniqueFd(fd);
}

Result<MboxExportStats, ExportError> finish(const fs::path& partial, const fs::path& dest,
                                            const MboxExportStats& stats) {
  // An earlier file at the destination is replaced only here, so it survives a failed export.
  if (::rename(partial.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    ::unlink(partial.c_str());
    return fail(ExportError::write_failed(os_error_text(err)));
  }
  return stats;
}

Result<MboxExportStats, ExportError> export_mbox(const MboxExportRequest& request,
                                                 ExportProgress& progress) {
  const std::string account(core::trim_white_space(request.account_id));
  if (account.empty()) return fail(ExportError::account_id_empty());
  const std::optional<std::string> folder = trimmed(request.folder);
  if (folder && folder->empty()) return fail(ExportError::folder_key_empty());
  if (request.dest_path.empty())
    return fail(ExportError::write_failed("destination path is empty"));
  // A job that only starts once its export was cancelled touches neither store nor disk.
  if (progress.cancelled()) return fail(ExportError::cancelled(0));
  store::Connection conn = TRY(open_readonly(request.db_path));
  if (!TRY(account_present(conn, account))) return fail(ExportError::no_local_account(account));

  // Two exports to one destination would share one partial file.
  DestinationClaim claim(fs::absolute(request.dest_path).lexically_normal().string());
  // This has to come before create_private, which would otherwise unlink the partial file the
  // other export is writing.
  if (!claim.held()) {
    return fail(ExportError::write_failed("another export to " + request.dest_path.string() +
                                          " is running"));
  }
  const fs::path partial = partial_path(request.dest_path);
  UniqueFd file = TRY(create_private(partial));
  auto stats = write_mbox(conn, account, folder, std::move(file), progress);
  if (!stats) {
    ::unlink(partial.c_str());
    return fail(stats.error());
  }
  return finish(partial, request.dest_path, *stats);
}

Result<store::attachment_index::Page, ExportError> list_attachments(
    const AttachmentListRequest& request) {
  const std::optional<std::string> account = trimmed(request.account_id);
  if (account && account->empty()) return fail(ExportError::account_id_empty());
  const std::optional<std::string> folder = trimmed(request.folder);
  if (folder && folder->empty()) return fail(ExportError::folder_key_empty());
  store::Connection conn = TRY(open_readonly(request.db_path));
  return store::attachment_index::list_page(conn, account, folder, request.limit, request.cursor);
}

}  // namespace orlin::transfer
