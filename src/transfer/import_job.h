#pragma once
// The import as a background job, at most one per account: `spawn_import` prepares the
// checkpoint location and runs the job on the blocking pool; `cancel_import` sets its
// cancel flag. While it runs, progress reaches the host as `import_progress` events thinned
// out by `ImportProgressThrottle`; when it ends, one last `import_progress` and the
// `task_result` that answers the `start_import` request.
//
// The map of handles belongs to the command loop, which alone calls these functions; the
// job shares only its two flags with it (cancel: written by the loop or shutdown, read by
// the runner; finished: written by the job).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/protocol/events.h"
#include "core/runtime.h"
#include "transfer/event_emitter.h"
#include "transfer/import_progress.h"
#include "transfer/ingest.h"

namespace orlin::transfer {

inline constexpr auto kProgressInterval = std::chrono::milliseconds(400);
inline constexpr std::uint64_t kProgressMessages = 250;

struct ImportHandle {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> finished;
  bool is_running() const { return finished && !finished->load(); }
};
using ImportHandles = std::map<std::string, ImportHandle>;

// Which progress reports become events: the first, a phase change, 400 ms since the last
// event, or 250 more messages done. No timer of its own.
class ImportProgressThrottle {
 public:
  using Now = std::function<ImportClock::time_point()>;
  explicit ImportProgressThrottle(Now now = [] { return ImportClock::now(); });

  std::optional<core::engine_event::ImportProgress> observe(std::uint64_t request_id,
                                                            const std::string& account_id,
                                                            const ImportProgress& progress);
  // The last progress reported, whether or not it became an event.
  const ImportProgress& last_progress() const { return last_; }

 private:
  Now now_;
  ImportProgress last_;
  ImportClock::time_point last_emit_;
  std::uint64_t last_done_ = 0;
  bool emitted_ = false;
  std::optional<core::ImportPhaseWire> last_phase_;
};

core::engine_event::ImportProgress import_progress_event(std::uint64_t request_id,
                                                         const std::string& account_id,
                                                         core::ImportPhaseWire phase,
                                                         const ImportProgress& progress,
                                                         std::optional<std::string> error);

// The job body: runs the import, drains the contacts it taught the store, marks the job
// finished and reports the end. Blocking; `spawn_import` runs it on the pool.
void run_import_job(ImportRequest request, ImportStorePtr store, EventEmitter emit,
                    std::uint64_t request_id, std::shared_ptr<std::atomic<bool>> finished,
                    ImportProgressThrottle throttle = ImportProgressThrottle());

// Starts an import of `source` into `account_id`, or answers why not.
void spawn_import(ImportHandles& handles, ImportStorePtr store, EventEmitter emit,
                  core::BlockingPool pool, const std::filesystem::path& db_path,
                  std::uint64_t request_id, const std::string& account_id,
                  const std::string& source);

// Sets the running job's cancel flag and answers at once.
void cancel_import(ImportHandles& handles, const EventEmitter& emit, std::uint64_t request_id,
                   const std::string& account_id);

// At shutdown: every job stops at its next message boundary.
void cancel_all_imports(ImportHandles& handles);

}  // namespace orlin::transfer
