#pragma once
// The shell: everything the read loop does with one decoded host command.
//
// `ShellCommands::handle_payload` decodes a payload and routes the command one of three
// ways, answering every request exactly once: the shell answers it itself (nudges, the
// label catalog, re-keying, token hand-overs, cloud push, sign-in, calendar probes, shell
// jobs, the scheduled-send, snooze and offline-operation commands), or the engine
// dispatches it and `apply_effect` carries the returned effect out, or it becomes an
// `AccountMsg` for one account task. Routing is one visitor over `ClientCommand`, so a
// command nobody routes does not compile.
//
// The shell owns the running account tasks (`handles`) and the background tasks keyed by
// name (`sidecar_tasks`); the serve loop starts the stored accounts through it and stops
// every task at shutdown. One task: the read loop's; nothing here takes a lock of its own.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_msg.h"
#include "account/account_task.h"
#include "account/cadence.h"
#include "account/daemon_config.h"
#include "auth/token_source.h"
#include "core/protocol/commands.h"
#include "core/protocol/events.h"
#include "core/runtime.h"
#include "calendar/lanes.h"
#include "calendar_sync/calendar_write.h"
#include "calendar_sync/probe.h"
#include "calendar_sync/sync_task.h"
#include "daemon/config.h"
#include "daemon/engine.h"
#include "daemon/provider_factory.h"
#include "push/control.h"
#include "signin/standalone.h"
#include "transfer/event_emitter.h"
#include "transfer/import_job.h"
#include "writer/resume.h"
#include "writer/sink.h"

namespace orlin::daemon {

// Subsystems this build does not have yet; their commands are answered with these texts.
inline constexpr std::string_view kCalendarProbeUnavailable =
    "the calendar could not be read: no calendar reader is part of this build yet";
inline constexpr auto kAccountProbeLegLimit = std::chrono::seconds(10);

// The engine's calendar probe: one read of the calendar with the details to be saved,
// over a fresh transport with the compiled-in trust.
class TlsCalendarProbe final : public CalendarAccountProbe {
 public:
  boost::asio::awaitable<Result<void, std::string>> probe(store::CalendarAccountRecord record,
                                                          core::CalendarCredential credential) override;
  // The same read, with the number of events it found.
  static boost::asio::awaitable<Result<std::uint64_t, std::string>> read(
      store::CalendarAccountRecord record, core::CalendarCredential credential);
};

// A checked calendar change on its way from the engine to the shell.
struct PreparedCalendarWrite : calendar_sync::PreparedCalendarWrite {};
struct PreparedCalendarDelete : calendar_sync::PreparedCalendarDelete {};

// The engine's calendar features: stored events read, expanded and annotated for the host,
// meeting briefs, and host edits checked against the stored account and event.
class HostCalendarFeatures final : public CalendarFeatures {
 public:
  std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) const override;
  Result<std::vector<core::CalendarEventWire>, std::string> expand_calendar_rows(
      const std::vector<store::CalendarEventRecord>& rows, std::optional<std::int64_t> since_ms,
      std::optional<std::int64_t> until_ms, std::uint32_t limit) const override;
  Result<core::CalendarEventWire, std::string> cal_row_to_wire(
      const store::CalendarEventRecord& row) const override;
  Result<core::MeetingBriefWire, std::string> build_meeting_brief(
      store::MailStore& store, const std::optional<std::string>& account_id,
      const std::optional<std::string>& event_id,
      const std::optional<std::string>& query) const override;
  Result<std::shared_ptr<PreparedCalendarWrite>, std::string> calendar_write_prepare(
      store::MailStore& store, const std::optional<core::CalendarCredential>& credential,
      const std::string& account_id, core::CalendarEventWire event, const std::string& intent,
      bool is_update) const override;
  Result<std::shared_ptr<PreparedCalendarDelete>, std::string> calendar_delete_prepare(
      store::MailStore& store, const std::optional<core::CalendarCredential>& credential,
      const std::string& account_id, const std::string& event_id,
      const std::optional<std::string>& etag, const std::string& intent) const override;
  Result<void, std::string> overlay_notes(store::CalendarRecurrence& recurrence,
                                          const std::string& notes) const override;
};

// The engine's probe while it saves details a probe task already proved: answers at once.
class ProbeAlreadySatisfied final : public CalendarAccountProbe {
 public:
  explicit ProbeAlreadySatisfied(std::uint64_t event_count) : event_count(event_count) {}
  boost::asio::awaitable<Result<void, std::string>> probe(store::CalendarAccountRecord,
                                                          core::CalendarCredential) override {
    co_return Result<void, std::string>{};
  }
  const std::uint64_t event_count;  // what the proving read found
};

// The engine's calendar probe while no calendar reader is built: every probe fails.
class UnavailableCalendarProbe final : public CalendarAccountProbe {
 public:
  boost::asio::awaitable<Result<void, std::string>> probe(store::CalendarAccountRecord,
                                                          core::CalendarCredential) override;
};

// `StoreWriter` as the reader of resume cursors.
class WriterCursorReader final : public writer::CursorReader {
 public:
  explicit WriterCursorReader(writer::StoreWriter writer) : writer_(std::move(writer)) {}
  boost::asio::awaitable<store::StoreResult<std::vector<std::string>>> list_cursor_mailboxes(
      std::string account_id) override;
  boost::asio::awaitable<store::StoreResult<std::optional<core::SyncCursor>>> load_cursor(
      std::string account_id, std::string mailbox) override;

 private:
  writer::StoreWriter writer_;
};

// What the command handler works with; owned by the serve loop, lent for its whole run.
struct ShellContext {
  Engine& engine;
  ProviderFactory& factory;
  writer::EventSink sink;
  DaemonConfig config;
  DaemonState& state;
  account::AppActivity activity;
  core::Clock& clock;
  // Whether standalone sign-ins have a token store to keep their tokens in.
  bool has_token_store = false;
  // The lane of imports, exports and attachment listings, apart from the store's pool so
  // that they never take every thread store commands need (none: the store's pool).
  std::optional<core::BlockingPool> long_jobs;
};

// What the read loop hands every payload to.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Handles one payload completely; never fails (every outcome is an event).
  virtual boost::asio::awaitable<void> handle_payload(std::string payload) = 0;
  // Calendar accounts whose details a probe task proved, waiting to be saved between
  // frames; none when this handler starts no probes (or has not started one yet).
  virtual core::Receiver<calendar_sync::CalendarProbeReady>* probe_hand_overs() { return nullptr; }
  virtual boost::asio::awaitable<void> handle_probe_ready(calendar_sync::CalendarProbeReady) {
    co_return;
  }
};

class ShellCommands final : public CommandHandler {
 public:
  explicit ShellCommands(ShellContext ctx) : ctx_(std::move(ctx)) {}

  boost::asio::awaitable<void> handle_payload(std::string payload) override;
  core::Receiver<calendar_sync::CalendarProbeReady>* probe_hand_overs() override;
  // Saves the proven account through the engine with a probe that answers at once.
  boost::asio::awaitable<void> handle_probe_ready(calendar_sync::CalendarProbeReady ready) override;
  // Carries out what the engine left to the shell, answering what cannot be handed on.
  boost::asio::awaitable<void> apply_effect(DispatchEffect effect);

  // Starts (or replaces) an account's task: its resume cursors, then the task.
  boost::asio::awaitable<void> start_account(core::MailProviderPtr provider,
                                             core::AccountSummary summary, bool placeholder);
  // Stops every account task and waits for each (at shutdown), for at most `limit` of the
  // clock's time; then aborts the tasks still running and waits for them, again at most
  // `limit`. A request an aborted task was serving answers itself with the internal-error
  // text as the service unwinds, so every request in service gets its one answer. Then it
  // waits for every import (cancelled), export and attachment listing started to emit its
  // last event, so that the writer still has them to write; an export still running `limit`
  // after the call began is cancelled and answers as such.
  boost::asio::awaitable<void> stop_all_accounts(core::Clock::Duration limit);

  const account::AccountHandles& handles() const { return handles_; }
  const account::AppActivity& activity() const { return ctx_.activity; }

 private:
  struct Route;  // one overload per command

  // ---- command intake (intake.cpp) ----
  boost::asio::awaitable<void> engine_path(core::ClientCommand command);
  boost::asio::awaitable<void> reconnect(std::string account_id, std::optional<std::uint64_t> rid);
  boost::asio::awaitable<void> wake(std::string account_id, std::optional<std::uint64_t> rid);
  boost::asio::awaitable<void> nudge_all(bool reconnect);
  void list_label_catalog(std::uint64_t request_id, const std::string& account_id);
  void emit_push_ack(std::optional<std::uint64_t> request_id,
                     std::optional<std::string> error) const;
  // The orderly part of the shutdown: push sessions released, sign-in hand-overs and
  // imports ended, then Stop to each account task in turn and its end; a handle leaves
  // `handles_` only once its task has ended.
  boost::asio::awaitable<void> stop_in_turn();
  // Waits for every task in `handles_` to end, removing each as it does.
  boost::asio::awaitable<void> join_accounts();
  // Takes the account's task out of `handles_` and stops it; whether there was one.
  boost::asio::awaitable<bool> stop_task(const std::string& account_id);
  void abort_sidecars(const std::string& account_id);
  // Replaces the account's calendar and contacts sidecars.
  void start_sidecars(const boost::asio::any_io_executor& ex, sidecar::SidecarAccess access);

  // ---- host, credential, push and calendar-account commands (host_commands.cpp) ----
  boost::asio::awaitable<void> rekey_account(core::client_command::RekeyAccount c);
  boost::asio::awaitable<void> begin_standalone_oauth(
      core::client_command::BeginStandaloneOAuth c);
  // Adds the account of each finished sign-in as `add_account` with its request id.
  boost::asio::awaitable<void> take_hand_overs(
      core::Receiver<signin::FinalizedStandaloneOAuth> finished);

  // ---- shell jobs (shell_jobs.cpp) ----
  // The local store reads are answered before the next frame is read, so each reflects
  // exactly the commands sent before it.
  boost::asio::awaitable<void> search_local(core::client_command::SearchLocal c);
  boost::asio::awaitable<void> query_evidence(core::client_command::QueryEvidence c);
  boost::asio::awaitable<void> message_timeline(core::client_command::GetMessageTimeline c);
  boost::asio::awaitable<void> probe_store_write(std::uint64_t request_id);
  // ---- mailbox transfer jobs (transfer_jobs.cpp) ----
  void export_mbox(const core::client_command::ExportMbox& c);
  void list_attachments(const core::client_command::ListAttachments& c);
  void start_import(std::uint64_t request_id, const std::string& account_id,
                    const std::string& source);
  void cancel_import(std::uint64_t request_id, const std::string& account_id);
  // Every transfer job answers through one of these; each holds a sender of
  // `transfer_jobs_` for as long as the job may still emit.
  transfer::EventEmitter transfer_emitter() const;
  // Waits until every transfer job started has ended; once `limit` has passed, cancels the
  // exports still running and waits for their answers.
  boost::asio::awaitable<void> finish_transfer_jobs(core::Clock::Duration limit);
  // Where the transfer jobs run.
  core::BlockingPool long_jobs() const;

  // ---- scheduled-send, snooze and offline-operation commands (schedule_commands.cpp) ----
  boost::asio::awaitable<void> dismiss_offline_op(core::client_command::DismissOfflineOp c);
  boost::asio::awaitable<void> list_offline_ops(std::uint64_t request_id);
  boost::asio::awaitable<void> list_snoozed(core::client_command::ListSnoozed c);
  boost::asio::awaitable<void> schedule_send(core::client_command::ScheduleSend c);
  boost::asio::awaitable<void> cancel_scheduled_send(core::client_command::CancelScheduledSend c);
  boost::asio::awaitable<void> list_scheduled_sends(std::uint64_t request_id);
  boost::asio::awaitable<void> get_scheduled_send(core::client_command::GetScheduledSend c);
  boost::asio::awaitable<void> preview_send_submission(
      core::client_command::PreviewSendSubmission c);
  boost::asio::awaitable<void> resolve_send_submission(
      core::client_command::ResolveSendSubmission c);

  // ---- effects (effects.cpp) ----
  boost::asio::awaitable<void> remove_account_tasks(std::string account_id);
  void start_calendar_sync(const boost::asio::any_io_executor& ex,
                           store::CalendarAccountRecord record,
                           core::CalendarCredential credential);
  // ---- calendar edits and probes (engine_calendar.cpp) ----
  // An upsert with a credential: its configuration completed, then a probe task of its own.
  boost::asio::awaitable<void> probe_calendar_account(
      core::client_command::UpsertCalendarAccount c);
  // Queue a checked change on its account's write lane; the lane's job answers.
  void commit_calendar_write(const boost::asio::any_io_executor& ex, std::uint64_t request_id,
                             std::shared_ptr<PreparedCalendarWrite> prepared);
  void commit_calendar_delete(const boost::asio::any_io_executor& ex, std::uint64_t request_id,
                              std::shared_ptr<PreparedCalendarDelete> prepared);
  calendar_sync::LockingCalPersist calendar_store() const;
  boost::asio::awaitable<void> test_account(std::uint64_t request_id,
                                            std::unique_ptr<core::AccountConfig> config);
  boost::asio::awaitable<void> execute_task(std::uint64_t request_id, std::string account_id,
                                            core::MailTask task);
  boost::asio::awaitable<void> fetch_thread(std::uint64_t request_id,
                                            std::optional<core::AccountId> account_id,
                                            core::ThreadId thread_id);

  void emit(core::EngineEvent event) const { ctx_.sink.emit(std::move(event)); }
  account::AccountTaskContext task_context() const;

  ShellContext ctx_;
  account::AccountHandles handles_;
  // The relay credential and each account's running cloud push.
  push::CloudPushControl cloud_push_{ctx_.activity, ctx_.sink, ctx_.clock};
  std::map<std::string, core::JoinHandle<void>, std::less<>> sidecar_tasks_;
  // Sync tasks of host calendar accounts, by calendar account id.
  calendar_sync::CalendarSyncTasks calendar_sync_tasks_;
  // Serial lanes of remote calendar writes, one per calendar account; made on first use.
  std::optional<calendar::CalendarRemoteLanes> calendar_lanes_;
  // Proven calendar accounts on their way from probe tasks to the read loop; made with the
  // first probe.
  std::optional<core::Channel<calendar_sync::CalendarProbeReady>> probe_hand_over_;
  // Imports by account id; finished ones stay until the next import of the account.
  transfer::ImportHandles imports_;
  // Closes once the shell's sender and every transfer job's copy are gone; made with the
  // first command, before any job can start.
  std::optional<core::Channel<std::monostate>> transfer_jobs_;
  // Read by every export job; set once, when a shutdown stops waiting for them.
  std::shared_ptr<std::atomic<bool>> exports_cancel_ = std::make_shared<std::atomic<bool>>(false);
  // Standalone sign-ins: the accounts whose sign-in runs, and the hand-over of finished ones
  // (made with the first sign-in, ended at shutdown).
  std::shared_ptr<signin::SignInRegistry> sign_ins_ = std::make_shared<signin::SignInRegistry>();
  std::optional<signin::HandOverSender> hand_over_;
  std::optional<core::JoinHandle<void>> hand_over_task_;
  // Held while one command or one finished sign-in is handled, so the two never interleave.
  auth::AsyncMutex turn_;
};

}  // namespace orlin::daemon
