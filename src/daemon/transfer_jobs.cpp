// The shell's side of the mailbox transfer jobs: imports (one per account, tracked so that
// they can be cancelled and stopped at shutdown), mbox exports (untracked, but cancelled
// together once a shutdown has waited long enough) and attachment listings (untracked). The
// jobs themselves run in the long-job lane, each on a thread of its own (apart from the
// store's pool, which they would otherwise fill for minutes, and never queued behind one
// another: an export or a listing starts while imports run), and answer through the sink.

#include <boost/asio/post.hpp>
#include <variant>

#include "daemon/shell.h"
#include "transfer/export_jobs.h"
#include "transfer/import_job.h"
#include "writer/store_writer.h"

namespace orlin::daemon {
namespace asio = boost::asio;
namespace cc = core::client_command;
namespace ev = core::engine_event;

namespace {

// The daemon's one store lock as the import takes it, once per batch of messages.
class GuardedImportStore final : public transfer::ImportStore {
 public:
  explicit GuardedImportStore(writer::SharedStore store) : store_(std::move(store)) {}

  bool with_lock(const std::function<void(store::MailStore&)>& job) override {
    if (store_->poisoned()) return false;
    // The lock may be poisoned by another holder between the check and the lock; that
    // is the one failure of a lock, and the import counts it against its messages.
    try {
      store_->with_lock_after_commands([&](store::MailStore& s) { job(s); });
      return true;
    } catch (const writer::StorePanic&) {
      return false;
    }
  }

 private:
  writer::SharedStore store_;
};

}  // namespace

core::BlockingPool ShellCommands::long_jobs() const {
  return ctx_.long_jobs.value_or(ctx_.engine.writer().pool());
}

transfer::EventEmitter ShellCommands::transfer_emitter() const {
  std::optional<core::Sender<std::monostate>> running;
  if (transfer_jobs_) running = transfer_jobs_->sender;
  return [sink = ctx_.sink, running = std::move(running)](core::EngineEvent e) {
    sink.emit(std::move(e));
  };
}

asio::awaitable<void> ShellCommands::finish_transfer_jobs(core::Clock::Duration limit) {
  if (!transfer_jobs_) co_return;
  core::Receiver<std::monostate> ended = std::move(transfer_jobs_->receiver);
  // Dropping the shell's own sender leaves only the jobs' copies: the channel closes when
  // the last job has emitted its last event and let go of its emitter.
  transfer_jobs_.reset();
  if (co_await core::with_timeout(ctx_.clock, limit, ended.recv())) co_return;
  // An export still writing when the time is up would hold the exit for as long as the
  // account is large: it is cancelled, stops at its next message, removes its partial file
  // and still answers, so the wait for its last event is short.
  exports_cancel_->store(true);
  (void)co_await ended.recv();
}

void ShellCommands::start_import(std::uint64_t request_id, const std::string& account_id,
                                 const std::string& source) {
  transfer::spawn_import(imports_, std::make_shared<GuardedImportStore>(ctx_.engine.shared_store()),
                         transfer_emitter(), long_jobs(), ctx_.state.db_path, request_id,
                         account_id, source);
}

void ShellCommands::cancel_import(std::uint64_t request_id, const std::string& account_id) {
  transfer::cancel_import(imports_, transfer_emitter(), request_id, account_id);
}

void ShellCommands::export_mbox(const cc::ExportMbox& c) {
  if (!transfer::destination_accepted(c.dest_path)) {
    emit(account::fail_task(c.request_id, "bad_destination"));
    return;
  }
  // Answered before any work, so the answer precedes every event of the job.
  emit(ev::TaskResult{c.request_id, true, std::nullopt});
  transfer::MboxExportRequest request{ctx_.state.db_path, c.dest_path, c.account_id.text, c.folder};
  boost::asio::post(
      long_jobs().executor(),
      [emit = transfer_emitter(), request = std::move(request), id = c.request_id,
       cancel = exports_cancel_] { transfer::run_export_job(emit, request, id, cancel); });
}

void ShellCommands::list_attachments(const cc::ListAttachments& c) {
  transfer::AttachmentListRequest request;
  request.db_path = ctx_.state.db_path;
  if (c.account_id) request.account_id = c.account_id->text;
  request.folder = c.folder;
  request.cursor = c.cursor;
  request.limit = c.limit;
  boost::asio::post(long_jobs().executor(),
                    [emit = transfer_emitter(), request = std::move(request), id = c.request_id] {
                      transfer::run_list_attachments_job(emit, request, id);
                    });
}

}  // namespace orlin::daemon
