#pragma once
// What the daemon's shell needs besides the engine and the provider factory: its tunables
// (`DaemonConfig`) and the long-lived state the serve loop opens before it reads any
// command (`DaemonState`), together with the start-up notices about data that had to be
// moved aside.
//
// The offline operation queue lives in its own database, "orlin-mail-opqueue.sqlite",
// beside the main one. `DaemonState::open_or_recover` opens it and decides what an open
// failure means:
//   - the store key is missing or does not unlock the file: refuse to start (status 77),
//     leaving the file where it is;
//   - the file itself is unusable (not a database, corrupt, a layout the queue cannot use):
//     move it aside as "<name>.unusable-<unix ms>" with its "-wal" and "-shm" files and
//     start an empty queue; the notice tells the user that offline changes were lost;
//   - anything else (busy, locked, I/O, disk full, no file at all): refuse to start
//     (status 1) and leave the file and its pending operations untouched, since a transient
//     failure says nothing about the file and moving it would lose those operations.
// If a companion file cannot follow the queue, the queue is put back and start-up fails:
// a fresh queue must never be opened beside a stale log.
//
// Called once, by the serve loop, before the writer task and any account task exist.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/daemon_config.h"
#include "account/offline_op_queue.h"
#include "core/result.h"
#include "store/opqueue_store.h"
#include "store/store.h"
#include "writer/env_flags.h"

namespace orlin::daemon {

namespace fs = std::filesystem;

// The shell's tunables, copied into every account task (account/daemon_config.h).
using account::DaemonConfig;

// Why the queue had to be moved aside at start-up.
struct QueueRecovery {
  std::string reason;  // display text of the failure of the first open
  fs::path moved_to;   // where the unusable queue file went
  bool operator==(const QueueRecovery&) const = default;
};

// A queue that cannot be opened. `left_in_place`: a queue file exists and was not moved
// (the failure was not the file's, or its companions could not follow it).
struct QueueOpenFailure {
  store::StoreError error;
  bool left_in_place = false;
  bool operator==(const QueueOpenFailure&) const = default;
};

// How a queue path is opened; the daemon uses `store::OpQueueStore::open` (the process key).
using QueueOpener = std::function<store::StoreResult<store::OpQueueStore>(const fs::path&)>;

// State the serve loop opens once and keeps until it has finished. The calendar write
// lanes and the push relay credential join it with the calendar writers and cloud push.
struct DaemonState {
  fs::path db_path;  // the --db path; the export and attachment-listing jobs open it
  std::shared_ptr<account::OfflineOpQueue> queue;

  struct Opened;
  // Opens the queue beside `db_path`, moving an unusable one aside (see the file comment).
  // `now_ms` gives the Unix time in milliseconds for the moved name.
  static Result<Opened, QueueOpenFailure> open_or_recover(
      fs::path db_path, const QueueOpener& opener = store::OpQueueStore::open,
      const std::function<std::int64_t()>& now_ms = store::now_unix_ms);
};

struct DaemonState::Opened {
  DaemonState state;
  std::optional<QueueRecovery> recovery;
};

// Whether a failed queue open means the file itself is unusable, so that moving it aside
// and starting empty is the only way forward.
bool queue_file_unusable(const store::StoreError& e);

// "offline op queue was unusable (<reason>); moved it to <path> and started with an empty
// queue. ..." — shown as a WARNING line and as an `error` event.
std::string queue_recovery_notice(const QueueRecovery& recovery);
// "Rebuilding your mailbox from the server… The local mail database was unusable
// (<reason>); moved it to <path> and started empty. Messages will be re-downloaded."
std::string mail_store_rebuilding_message(const fs::path& moved_to, std::string_view reason);

// The FATAL line (without the "orlin-mail-engined: " prefix) for a queue that cannot be
// opened, and the exit status that goes with it: 77 for a missing or rejected key, 1
// otherwise.
std::string queue_fatal_text(const QueueOpenFailure& f);
int queue_fatal_status(const QueueOpenFailure& f);

}  // namespace orlin::daemon
