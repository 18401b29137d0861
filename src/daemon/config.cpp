/*
 * Opens the offline operation queue, whose path is derived from that of the mail database. If the
 * file proves unusable, it is moved aside with its companions and the opener runs once more on the
 * freed path. The outcome is either a state, with a recovery record if a move took place, or a
 * failure that says whether the file was left in place. The remaining functions turn these
 * outcomes into message texts and a status number.
 */
#include "daemon/config.h"

#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "core/text.h"
#include "store/files.h"

namespace orlin::daemon {

// True only where the file's own content is the obstacle, so that starting with a new file can
// help. Every other kind leaves the file, and the operations pending in it, where they are.
bool queue_file_unusable(const store::StoreError& e) {
  using Kind = store::StoreError::Kind;
  switch (e.kind) {
    case Kind::Corrupt:  // not a database, or damaged
    case Kind::Schema:   // a file whose tables the queue cannot use
      return true;
    case Kind::Open:
    case Kind::SchemaTooNew:
    case Kind::Sqlite:
    case Kind::Serde:
    case Kind::Unavailable:
    case Kind::KeyUnavailable:
    case Kind::NotFound:
    case Kind::Conflict:
      return false;
  }
  // Reached only by a value outside the enumerators. The switch has no `default`, so a compiler
  // can warn about a kind that is not listed.
  return false;
}

namespace {

// Looks at the link itself, so a dangling symbolic link counts as existing. A failed status query
// counts as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

Result<void, std::error_code> rename_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(ec);
  return {};
}

// Moves the queue file and its companions to `moved`. On a failed companion move every
// rename done so far is undone, so the queue and its log stay together.
Result<void, QueueOpenFailure> move_queue_aside(const fs::path& queue, const fs::path& moved,
                                                const store::StoreError& first) {
  // Nothing has moved yet at this point, so the caller gets the opener's error, not that of the
  // rename.
  if (!rename_path(queue, moved)) return fail(QueueOpenFailure{first, true});
  std::vector<std::pair<fs::path, fs::path>> done = {{queue, moved}};
  for (std::string_view suffix : {"-wal", "-shm"}) {
    const fs::path from = store::with_suffix(queue, suffix);
    // A missing companion is no error; SQLite normally removes both files on a clean close.
    if (!exists_no_follow(from)) continue;
    const fs::path to = store::with_suffix(moved, suffix);
    if (auto r = rename_path(from, to); !r) {
      // Newest first: if "-shm" cannot be moved, "-wal" is renamed back before the queue file.
      for (auto it = done.rbegin(); it != done.rend(); ++it)
        (void)rename_path(it->second, it->first);
      return fail(QueueOpenFailure{
          store::StoreError::open("could not move " + from.string() +
                                  " aside with the unusable queue (" + r.error().message() + ")"),
          true});
    }
    done.emplace_back(from, to);
  }
  return {};
}

}  // namespace

Result<DaemonState::Opened, QueueOpenFailure> DaemonState::open_or_recover(
    fs::path db_path, const QueueOpener& opener, const std::function<std::int64_t()>& now_ms) {
  const fs::path queue_path = store::opqueue_path_for(db_path);
  std::optional<QueueRecovery> recovery;
  auto opened = opener(queue_path);
  if (!opened) {
    store::StoreError first = std::move(opened.error());
    const bool present = exists_no_follow(queue_path);
    // A key failure says nothing about the state of the file, so it is never a reason to move it.
    // With no file present there is nothing to move either.
    if (first.kind == store::StoreError::Kind::KeyUnavailable || !present) {
      return fail(QueueOpenFailure{std::move(first), present});
    }
    if (!queue_file_unusable(first)) return fail(QueueOpenFailure{std::move(first), true});
    // A clock before the epoch is clamped to 0, which keeps a minus sign out of the name. At 1700
    // ms a file `q` becomes `q.unusable-1700` in the same directory.
    const std::int64_t ms = std::max<std::int64_t>(0, now_ms());
    const fs::path moved = queue_path.parent_path() /
                           (queue_path.filename().string() + ".unusable-" + std::to_string(ms));
    TRY(move_queue_aside(queue_path, moved, first));
    // The second and last attempt. If it fails too, the failure carries this newer error and
    // `false`, because the old file is no longer at the queue path.
    opened = opener(queue_path);
    if (!opened) return fail(QueueOpenFailure{std::move(opened.error()), false});
    recovery = QueueRecovery{first.display(), moved};
  }
  Opened out;
  out.state.db_path = std::move(db_path);
  out.state.queue = std::make_shared<account::OfflineOpQueue>(std::move(*opened));
  out.recovery = std::move(recovery);
  return out;
}

std::string queue_recovery_notice(const QueueRecovery& recovery) {
  // Paths are shown in their lossy display form: every frame to the host is valid UTF-8.
  return "offline op queue was unusable (" + store::lossy_text(recovery.reason) + "); moved it to " +
         store::lossy_text(recovery.moved_to.native()) +
         " and started with an empty queue. Any mail changes made while offline and not yet "
         "synced were LOST and must be re-applied.";
}

std::string mail_store_rebuilding_message(const fs::path& moved_to, std::string_view reason) {
  return "Rebuilding your mailbox from the server\u2026 The local mail database was unusable (" +
         store::lossy_text(reason) + "); moved it to " + store::lossy_text(moved_to.native()) +
         " and started empty. Messages will be re-downloaded.";
}

std::string queue_fatal_text(const QueueOpenFailure& f) {
  if (f.error.kind == store::StoreError::Kind::KeyUnavailable) {
    return "FATAL \u2014 the durable offline op queue is encrypted and cannot be opened: " +
           f.error.display() + ". Left in place.";
  }
  constexpr std::string_view kRefusing =
      " Refusing to start: running with an in-memory queue would silently DROP every offline "
      "mutation on restart.";
  // Set when the kind does not allow a move or the move failed. Otherwise there was no file or the
  // second open failed, and the text below has to cover both.
  if (f.left_in_place) {
    return "FATAL \u2014 cannot open the durable offline op queue: " + f.error.display() +
           ". The queue file was left in place with its pending operations." +
           std::string(kRefusing);
  }
  return "FATAL \u2014 cannot open the durable offline op queue: " + f.error.display() +
         ". Moving the file aside did not help (or there was no file to move \u2014 check the "
         "data directory exists and is writable)." +
         std::string(kRefusing);
}

int queue_fatal_status(const QueueOpenFailure& f) {
  // Gives a key failure a status of its own, so whoever started the process can tell it from other
  // queue failures.
  return f.error.kind == store::StoreError::Kind::KeyUnavailable ? 77 : 1;
}

}  // namespace orlin::daemon
