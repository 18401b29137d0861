/*
 * Carries an import from the command loop to the pool and turns the runner's reports into host
 * events. A start is either refused at once with a failed task result, or leaves a handle in the
 * map and a posted job that answers when it ends. Reports pass through the throttle to the
 * emitter, while the closing events go out directly and so cannot be thinned out.
 */
#include "transfer/import_job.h"

#include <boost/asio/post.hpp>

#include "core/json.h"
#include "core/log.h"
#include "transfer/checkpoint.h"
#include "transfer/import_runner.h"

namespace orlin::transfer {

namespace ev = core::engine_event;

namespace {

// Success is the absence of an error text, so the two cannot disagree.
ev::TaskResult task_result(std::uint64_t request_id, std::optional<std::string> error) {
  return ev::TaskResult{request_id, !error.has_value(), std::move(error)};
}

class ThrottledReporter final : public ImportReporter {
 public:
  // Holds references to the throttle, account id and emitter, so all three must outlive it; in
  // `run_import_job` they are parameters of the same call.
  ThrottledReporter(ImportProgressThrottle& throttle, std::uint64_t request_id,
                    const std::string& account_id, const EventEmitter& emit)
      : throttle_(throttle), request_id_(request_id), account_id_(account_id), emit_(emit) {}
  void report(const ImportProgress& progress) override {
    if (auto e = throttle_.observe(request_id_, account_id_, progress)) emit_(std::move(*e));
  }

 private:
  ImportProgressThrottle& throttle_;
  std::uint64_t request_id_;
  const std::string& account_id_;
  const EventEmitter& emit_;
};

}  // namespace

// `now_` is declared before `last_emit_`, so the clock is in place when it is called here.
ImportProgressThrottle::ImportProgressThrottle(Now now)
    : now_(std::move(now)), last_emit_(now_()) {}

std::optional<ev::ImportProgress> ImportProgressThrottle::observe(std::uint64_t request_id,
                                                                  const std::string& account_id,
                                                                  const ImportProgress& progress) {
  // Kept before the decision, so that a dropped report still supplies the counts for a failed or
  // cancelled job's last event.
  last_ = progress;
  const ImportClock::time_point now = now_();
  // The count can fall back to 0 when a source is walked afresh. After 300, a report of 0 gives 0
  // here, where the plain unsigned difference would wrap to a huge number and look due.
  const std::uint64_t more =
      progress.messages_done > last_done_ ? progress.messages_done - last_done_ : 0;
  const bool due = !emitted_ || now - last_emit_ >= kProgressInterval ||
                   last_phase_ != progress.phase || more >= kProgressMessages;
  if (!due) return std::nullopt;
  // Only an emitted report moves these marks, so dropped ones add up: after an event at 1 message,
  // 251 is due by count.
  last_emit_ = now;
  last_phase_ = progress.phase;
  last_done_ = progress.messages_done;
  emitted_ = true;
  return import_progress_event(request_id, account_id, progress.phase, progress, std::nullopt);
}

ev::ImportProgress import_progress_event(std::uint64_t request_id, const std::string& account_id,
                                         core::ImportPhaseWire phase,
                                         const ImportProgress& progress,
                                         std::optional<std::string> error) {
  ev::ImportProgress e;
  e.request_id = request_id;
  e.account_id = core::AccountId{account_id};
  e.phase = phase;
  e.messages_done = progress.messages_done;
  e.messages_total = progress.messages_total;
  e.imported = progress.imported;
  e.skipped = progress.skipped;
  e.failed = progress.failed;
  e.current_file = progress.current_file;
  e.bytes_done = progress.bytes_done;
  e.bytes_total = progress.bytes_total;
  e.eta_secs = progress.eta_secs;
  // The caller's error wins; without one, the last error kept in the progress is passed on, so
  // even a Done event can carry the text of a skipped message.
  e.error = error ? std::move(error) : progress.error;
  return e;
}

void run_import_job(ImportRequest request, ImportStorePtr store, EventEmitter emit,
                    std::uint64_t request_id, std::shared_ptr<std::atomic<bool>> finished,
                    ImportProgressThrottle throttle) {
  SharedStoreImportSink sink(request.account_id, std::move(store));
  ThrottledReporter reporter(throttle, request_id, request.account_id, emit);
  auto outcome = run_import(request, sink, reporter);
  // Drained after a failure or cancel too, because batches stored before the end stay stored. A
  // failed drain is only logged and leaves the import's outcome as it was.
  if (auto changed = sink.drain_contacts_changed()) {
    for (auto& id : *changed) emit(ev::ContactsChanged{core::AccountId{std::move(id)}});
  } else {
    log_line(LogComponent::Engined,
             "import for " + request.account_id +
                 " finished but contacts were not drained: " + changed.error());
  }
  // Set before the closing events, so that a host starting the next import on seeing them is not
  // refused as already running.
  if (finished) finished->store(true);
  if (outcome) {
    emit(import_progress_event(request_id, request.account_id, core::ImportPhaseWire::Done,
                               *outcome, std::nullopt));
    emit(task_result(request_id, std::nullopt));
    return;
  }
  const bool cancelled = outcome.error().kind == ImportError::Kind::Cancelled;
  emit(import_progress_event(
      request_id, request.account_id,
      cancelled ? core::ImportPhaseWire::Cancelled : core::ImportPhaseWire::Failed,
      throttle.last_progress(), outcome.error().text));
  emit(task_result(request_id, outcome.error().text));
}

void spawn_import(ImportHandles& handles, ImportStorePtr store, EventEmitter emit,
                  core::BlockingPool pool, const std::filesystem::path& db_path,
                  std::uint64_t request_id, const std::string& account_id,
                  const std::string& source) {
  if (auto it = handles.find(account_id); it != handles.end() && it->second.is_running()) {
    emit(task_result(request_id, "an import is already running for account " + account_id +
                                     "; cancel it first"));
    return;
  }
  // The old handle goes before the directory is made, so a start refused below leaves no entry for
  // the account.
  handles.erase(account_id);
  const std::filesystem::path dir = import_checkpoint_dir_beside(db_path);
  if (auto made = create_private_dir(dir); !made) {
    emit(task_result(request_id, "import checkpoint directory unavailable at " +
                                     core::json::quote_debug(dir.string()) + ": " + made.error()));
    return;
  }
  ImportRequest request;
  request.account_id = account_id;
  request.source = source;
  request.checkpoint_path = checkpoint_path_for(dir, account_id, source);
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Registered before the post, so a job still waiting for a pool thread can be cancelled and
  // blocks a second start. It also copies the cancel flag before `request` is moved from.
  handles[account_id] = ImportHandle{request.cancel, finished};
  boost::asio::post(pool.executor(), [request = std::move(request), store = std::move(store),
                                      emit = std::move(emit), request_id, finished]() mutable {
    run_import_job(std::move(request), std::move(store), std::move(emit), request_id,
                   std::move(finished));
  });
}

void cancel_import(ImportHandles& handles, const EventEmitter& emit, std::uint64_t request_id,
                   const std::string& account_id) {
  auto it = handles.find(account_id);
  if (it == handles.end() || !it->second.is_running()) {
    emit(task_result(request_id, "no import is running for account " + account_id));
    return;
  }
  // This answers the cancel request alone. The import sends its own result when it ends, which can
  // still be a success if it was past its last check of the flag.
  it->second.cancel->store(true);
  emit(task_result(request_id, std::nullopt));
}

void cancel_all_imports(ImportHandles& handles) {
  for (auto& [id, handle] : handles) {
    if (handle.cancel) handle.cancel->store(true);
  }
}

}  // namespace orlin::transfer
