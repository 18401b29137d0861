// Command intake: decoding, routing by command, the nudges, the label catalog and the
// engine path.

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "auth/host_token_store.h"
#include "auth/token_broker.h"
#include "core/log.h"
#include "daemon/shell.h"
#include "writer/dispatch.h"

namespace orlin::daemon {
namespace asio = boost::asio;
namespace cc = core::client_command;
namespace ev = core::engine_event;

// Every command, by its type: the shell's own handlers, or the engine path. A command
// added to `ClientCommand` without a route here does not compile.
struct ShellCommands::Route {
  ShellCommands& shell;
  std::string_view payload;

  // The request id of a nudge, read from the raw JSON; only the five nudges read it.
  std::optional<std::uint64_t> nudge_id() const { return core::nudge_request_id(payload); }
  asio::awaitable<void> engine(core::ClientCommand c) { return shell.engine_path(std::move(c)); }

  // ---- nudges ----
  asio::awaitable<void> operator()(cc::Reconnect& c) {
    return shell.reconnect(std::move(c.account_id), nudge_id());
  }
  asio::awaitable<void> operator()(cc::WakeAccount& c) {
    return shell.wake(std::move(c.account_id), nudge_id());
  }
  asio::awaitable<void> operator()(cc::SetAppActivity& c) {
    const auto rid = nudge_id();
    shell.ctx_.activity.set_active(c.active);
    if (c.active) co_await shell.nudge_all(false);
    shell.emit_push_ack(rid, std::nullopt);
  }
  asio::awaitable<void> operator()(cc::SetSyncFrequency& c) {
    const auto rid = nudge_id();
    if (!shell.ctx_.activity.set_sync_base_secs(c.seconds)) {
      shell.emit_push_ack(rid, std::string(account::kSyncFrequencyRefusal));
      co_return;
    }
    co_await shell.nudge_all(false);
    shell.emit_push_ack(rid, std::nullopt);
  }
  asio::awaitable<void> operator()(cc::NetworkChanged&) {
    const auto rid = nudge_id();
    co_await shell.nudge_all(true);
    shell.emit_push_ack(rid, std::nullopt);
  }

  // ---- answered in the shell ----
  asio::awaitable<void> operator()(cc::ListLabelCatalog& c) {
    shell.list_label_catalog(c.request_id, c.account_id.text);
    co_return;
  }
  asio::awaitable<void> operator()(cc::RekeyAccount& c) {
    return shell.rekey_account(std::move(c));
  }
  // The host's answers to the daemon's own requests: handed to the request waiting for
  // them, never answered; an answer nobody waits for is dropped.
  asio::awaitable<void> operator()(cc::ProvideToken& c) {
    if (auto broker = shell.ctx_.factory.token_broker()) {
      (void)broker->resolve(c.account_id.text, c.request_id,
                            auth::provide_outcome(c.token, c.error));
    }
    co_return;
  }
  asio::awaitable<void> operator()(cc::ProvideStoredOAuthTokens& c) {
    // Without a vault registry (a device-local store is in use) the answer is dropped.
    if (auto vault = shell.ctx_.factory.token_vault()) {
      (void)vault->resolve(c.account_id.text, c.request_id, c.tokens, c.read_error);
    }
    co_return;
  }
  // ---- cloud push: answered without waiting on the network ----
  asio::awaitable<void> operator()(cc::SetPushRelayCredential& c) {
    shell.cloud_push_.set_credential(c);
    co_return;
  }
  asio::awaitable<void> operator()(cc::StartCloudPush& c) {
    shell.cloud_push_.start(co_await asio::this_coro::executor, c, push_deps());
  }
  asio::awaitable<void> operator()(cc::StopCloudPush& c) {
    shell.cloud_push_.stop(co_await asio::this_coro::executor, c, push_deps());
  }
  asio::awaitable<void> operator()(cc::CloudPushLifecycle& c) {
    shell.cloud_push_.lifecycle(c);
    co_return;
  }
  push::CloudPushDeps push_deps() const {
    ShellCommands& s = shell;
    return push::CloudPushDeps{
        [&s](const std::string& id) -> std::optional<std::string> {
          const core::AccountSummary* summary = s.ctx_.engine.account_summary(id);
          if (!summary) return std::nullopt;
          return summary->email;
        },
        [&s](const std::string& id) -> std::optional<account::AccountSender> {
          auto it = s.handles_.find(id);
          if (it == s.handles_.end()) return std::nullopt;
          return it->second.sender;
        },
        [&s](const core::AccountConfig& config) {
          return s.ctx_.factory.build_cloud_push(config, s.ctx_.sink);
        }};
  }
  asio::awaitable<void> operator()(cc::BeginStandaloneOAuth& c) {
    return shell.begin_standalone_oauth(std::move(c));
  }
  // With a credential the details are proven by a probe task of their own first; the
  // read loop saves them once proven.
  asio::awaitable<void> operator()(cc::UpsertCalendarAccount& c) {
    if (c.credential) return shell.probe_calendar_account(std::move(c));
    return engine(std::move(c));
  }
  asio::awaitable<void> operator()(cc::ExportMbox& c) {
    shell.export_mbox(c);
    co_return;
  }
  asio::awaitable<void> operator()(cc::ListAttachments& c) {
    shell.list_attachments(c);
    co_return;
  }
  asio::awaitable<void> operator()(cc::ProbeStoreWrite& c) {
    return shell.probe_store_write(c.request_id);
  }
  asio::awaitable<void> operator()(cc::SearchLocal& c) { return shell.search_local(std::move(c)); }
  asio::awaitable<void> operator()(cc::QueryEvidence& c) {
    return shell.query_evidence(std::move(c));
  }
  asio::awaitable<void> operator()(cc::GetMessageTimeline& c) {
    return shell.message_timeline(std::move(c));
  }
  asio::awaitable<void> operator()(cc::DismissOfflineOp& c) {
    return shell.dismiss_offline_op(std::move(c));
  }
  asio::awaitable<void> operator()(cc::ListOfflineOps& c) {
    return shell.list_offline_ops(c.request_id);
  }
  asio::awaitable<void> operator()(cc::ListSnoozed& c) { return shell.list_snoozed(std::move(c)); }
  asio::awaitable<void> operator()(cc::ResolveSendSubmission& c) {
    return shell.resolve_send_submission(std::move(c));
  }
  asio::awaitable<void> operator()(cc::ScheduleSend& c) {
    return shell.schedule_send(std::move(c));
  }
  asio::awaitable<void> operator()(cc::CancelScheduledSend& c) {
    return shell.cancel_scheduled_send(std::move(c));
  }
  asio::awaitable<void> operator()(cc::ListScheduledSends& c) {
    return shell.list_scheduled_sends(c.request_id);
  }
  asio::awaitable<void> operator()(cc::GetScheduledSend& c) {
    return shell.get_scheduled_send(std::move(c));
  }
  asio::awaitable<void> operator()(cc::PreviewSendSubmission& c) {
    return shell.preview_send_submission(std::move(c));
  }

  // ---- the engine path ----
  asio::awaitable<void> operator()(cc::ListThreads& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::FetchThread& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::FetchMessage& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::ExecuteTask& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::Search& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::AddAccount& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::RemoveAccount& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::ListAccounts& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::GetSettings& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::SetSettings& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::ListRules& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::CreateRule& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::UpdateRule& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::DeleteRule& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::ListLocalRules& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::UpsertLocalRule& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::DeleteLocalRule& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::ReorderLocalRules& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::GetOutOfOffice& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::ApplyOutOfOffice& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::SetSignature& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::TestAccount& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::FetchAttachment& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::ListCalendarEvents& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::FetchCalendarEvent& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::MeetingBrief& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::ListCalendarAccounts& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::RemoveCalendarAccount& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::CreateCalendarEvent& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::UpdateCalendarEvent& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::DeleteCalendarEvent& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::QueryContacts& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::UpsertContact& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::DeleteContact& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::StartImport& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::CancelImport& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::ExecuteAutomatedTask& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::ExtractAttachment& c) { return engine(std::move(c)); }
  asio::awaitable<void> operator()(cc::ExportRawMessage& c) { return engine(std::move(c)); }
};

asio::awaitable<void> ShellCommands::handle_payload(std::string payload) {
  auto decoded = writer::decode_command(payload);
  if (!decoded) {
    emit(ev::Error{"malformed command: " + decoded.error().malformed.text()});
    co_return;
  }
  auto turn = co_await turn_.lock();
  if (!transfer_jobs_) {
    transfer_jobs_.emplace(core::make_channel<std::monostate>(co_await asio::this_coro::executor, 1));
  }
  Route route{*this, payload};
  co_await std::visit(route, *decoded);
}

void ShellCommands::emit_push_ack(std::optional<std::uint64_t> request_id,
                                  std::optional<std::string> error) const {
  if (!request_id) return;
  const bool ok = !error.has_value();
  emit(ev::TaskResult{*request_id, ok, std::move(error)});
}

asio::awaitable<void> ShellCommands::reconnect(std::string id, std::optional<std::uint64_t> rid) {
  if (!ctx_.engine.has_account(id)) {
    std::string text = "reconnect: unknown account " + id;
    if (rid) {
      emit_push_ack(rid, std::move(text));
    } else {
      emit(ev::Error{std::move(text)});
    }
    co_return;
  }
  auto it = handles_.find(id);
  if (it == handles_.end()) {
    emit_push_ack(rid, "reconnect: account " + id + " is not running");
    co_return;
  }
  account::AccountSender sender = it->second.sender;
  if (!co_await sender.send(account::AccountMsg{account::account_msg::Reconnect{}})) {
    emit_push_ack(rid, "reconnect: account " + id + " is not running");
    co_return;
  }
  emit_push_ack(rid, std::nullopt);
}

asio::awaitable<void> ShellCommands::wake(std::string id, std::optional<std::uint64_t> rid) {
  std::optional<std::string> refusal;
  auto it = handles_.find(id);
  if (!ctx_.engine.has_account(id)) {
    refusal = "wake_account: unknown account " + id;
  } else if (it == handles_.end()) {
    refusal = "wake_account: unknown or inactive account " + id;
  }
  if (refusal) {
    if (rid) {
      emit_push_ack(rid, std::move(refusal));
    } else {
      emit(ev::Error{std::move(*refusal)});
    }
    co_return;
  }
  account::AccountSender sender = it->second.sender;
  if (!co_await sender.send(account::AccountMsg{account::account_msg::Wake{}})) {
    emit_push_ack(rid, "wake_account: account " + id + " is not running");
    co_return;
  }
  emit_push_ack(rid, std::nullopt);
}

asio::awaitable<void> ShellCommands::nudge_all(bool reconnect) {
  // Senders are copied first: the map is not touched while a send waits for room.
  std::vector<account::AccountSender> senders;
  for (const auto& [id, handle] : handles_) senders.push_back(handle.sender);
  for (const auto& sender : senders) {
    account::AccountMsg msg{reconnect ? account::AccountMsg::Kind(account::account_msg::Reconnect{})
                                      : account::AccountMsg::Kind(account::account_msg::Wake{})};
    (void)co_await sender.send(std::move(msg));
  }
}

void ShellCommands::list_label_catalog(std::uint64_t request_id, const std::string& id) {
  auto refuse = [&](std::string text) {
    ev::LabelCatalog out;
    out.request_id = request_id;
    out.error = std::move(text);
    emit(std::move(out));
  };
  if (!ctx_.engine.has_account(id)) return refuse("unknown account: " + id);
  auto it = handles_.find(id);
  const std::string stopped = "account " + id + " is not running (its sync loop has stopped)";
  if (it == handles_.end()) return refuse(stopped);
  // Never waits: a full channel is answered at once.
  auto sent = it->second.sender.try_send(
      account::AccountMsg{account::account_msg::ListLabelCatalog{request_id}});
  if (sent) return;
  if (sent.error().kind == core::SendErrorKind::Full) {
    return refuse("account " + id +
                  " is busy (its sync loop has a full queue); the label catalog was not read");
  }
  log_line(LogComponent::Engined, "account loop for " + id + " is not accepting messages");
  refuse(stopped);
}

void ShellCommands::abort_sidecars(const std::string& account_id) {
  for (const std::string& key :
       {"sidecar:" + account_id + ":calendar", "sidecar:" + account_id + ":contacts"}) {
    if (auto it = sidecar_tasks_.find(key); it != sidecar_tasks_.end()) {
      it->second.abort();
      sidecar_tasks_.erase(it);
    }
  }
}

asio::awaitable<bool> ShellCommands::stop_task(const std::string& account_id) {
  auto it = handles_.find(account_id);
  if (it == handles_.end()) co_return false;
  account::AccountHandle handle = std::move(it->second);
  handles_.erase(it);
  co_await account::stop_account(std::move(handle));
  co_return true;
}

asio::awaitable<void> ShellCommands::engine_path(core::ClientCommand command) {
  bool stopped_for_removal = false;
  std::string removed_id;
  if (auto* c = std::get_if<cc::RemoveAccount>(&command)) {
    removed_id = c->account_id.text;
    if (ctx_.engine.has_account(removed_id)) {
      abort_sidecars(removed_id);
      stopped_for_removal = co_await stop_task(removed_id);
      // The account's push ends its provider registration with it.
      if (stopped_for_removal) cloud_push_.account_removed(co_await asio::this_coro::executor, removed_id);
    }
  }
  DispatchEffect effect = co_await ctx_.engine.dispatch_async(std::move(command), ctx_.sink);
  if (stopped_for_removal && !std::holds_alternative<dispatch_effect::AccountRemoved>(effect)) {
    emit(ev::SyncStatus{
        core::AccountId{removed_id},
        core::sync_state::Error{"account sync stopped: removing this account failed. Remove it "
                                "again, or restart Orlin Mail, to resume"}});
  }
  co_await apply_effect(std::move(effect));
}

asio::awaitable<void> ShellCommands::stop_all_accounts(core::Clock::Duration limit) {
  // Exports run on threads of their own while the accounts stop: their time counts from here.
  const core::Clock::TimePoint exports_due = ctx_.clock.now() + limit;
  // Each account's handle stays in the map until its task has ended, so that a task still
  // busy when the limit runs out is aborted below rather than left behind unanswered.
  (void)co_await core::with_timeout(ctx_.clock, limit, stop_in_turn());
  // What is still running (a request waiting on a server that holds its answer, say) is
  // aborted: the service unwinds and its reply guard answers the request it was serving.
  if (hand_over_task_) hand_over_task_->abort();
  for (auto& [id, handle] : handles_) handle.task.abort();
  (void)co_await core::with_timeout(ctx_.clock, limit, join_accounts());
  hand_over_task_.reset();
  handles_.clear();
  for (auto& [key, task] : sidecar_tasks_) task.abort();
  sidecar_tasks_.clear();
  // Once more, in case the orderly part ran out of time before it got there: the host is
  // owed the end of each import, and a cancelled one ends at its next message.
  transfer::cancel_all_imports(imports_);
  co_await finish_transfer_jobs(
      std::max(core::Clock::Duration::zero(), exports_due - ctx_.clock.now()));
}

asio::awaitable<void> ShellCommands::stop_in_turn() {
  // Push keeps each provider registration over a restart; only the relay sessions go.
  co_await cloud_push_.release_all();
  // Sign-ins that finish from now on find nobody to hand over to.
  hand_over_.reset();
  if (hand_over_task_) {
    hand_over_task_->abort();
    (void)co_await hand_over_task_->join();
    hand_over_task_.reset();
  }
  // A running import stops at its next batch of messages.
  transfer::cancel_all_imports(imports_);
  while (!handles_.empty()) {
    auto it = handles_.begin();
    (void)co_await it->second.sender.send(account::AccountMsg{account::account_msg::Stop{}});
    (void)co_await it->second.task.join();
    handles_.erase(it);
  }
}

asio::awaitable<void> ShellCommands::join_accounts() {
  while (!handles_.empty()) {
    auto it = handles_.begin();
    (void)co_await it->second.task.join();
    handles_.erase(it);
  }
}

account::AccountTaskContext ShellCommands::task_context() const {
  return account::AccountTaskContext{ctx_.engine.writer(), ctx_.sink,        ctx_.config,
                                     ctx_.activity,        ctx_.state.queue, &ctx_.clock};
}

asio::awaitable<void> ShellCommands::start_account(core::MailProviderPtr provider,
                                                   core::AccountSummary summary, bool placeholder) {
  const std::string id = summary.account_id.text;
  // A running task of the same account is stopped and awaited first: two tasks of one
  // account would run two sync cycles and two replays of the same queue. Its cursors are
  // read after that, so a pass it committed on its way out is not synced again.
  (void)co_await stop_task(id);
  WriterCursorReader reader(ctx_.engine.writer());
  auto cursors = co_await load_resume_cursors(reader, id);
  co_await account::spawn_account(handles_,
                                  account::AccountTaskStart{std::move(provider), std::move(summary),
                                                            std::move(cursors), placeholder},
                                  task_context());
}

}  // namespace orlin::daemon
