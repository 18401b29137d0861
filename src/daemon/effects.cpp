// Effect application: what the engine left to the shell after a command.

#include <boost/asio/this_coro.hpp>
#include <type_traits>

#include "account/send_later.h"
#include "core/log.h"
#include "daemon/shell.h"
#include "daemon/store_jobs.h"

namespace orlin::daemon {
namespace asio = boost::asio;
namespace ev = core::engine_event;
namespace fx = dispatch_effect;
namespace am = account::account_msg;

namespace {

core::ProbeLegStatus leg_status(core::SubmissionProbe probe) {
  namespace sp = core::submission_probe;
  namespace pl = core::probe_leg_status;
  return std::visit(
      [](auto& p) -> core::ProbeLegStatus {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, sp::Ok>) {
          return pl::Ok{};
        } else if constexpr (std::is_same_v<T, sp::NotApplicable>) {
          return pl::NotApplicable{std::move(p.reason)};
        } else if constexpr (std::is_same_v<T, sp::Failed>) {
          return pl::Failed{p.kind, std::move(p.detail)};
        } else {
          return pl::Inconclusive{std::move(p.detail)};
        }
      },
      probe);
}

core::EngineEvent attachment_refusal(std::uint64_t request_id, std::string text) {
  ev::AttachmentResult out;
  out.request_id = request_id;
  out.error = std::move(text);
  return out;
}

}  // namespace

asio::awaitable<void> ShellCommands::remove_account_tasks(std::string id) {
  abort_sidecars(id);
  (void)co_await stop_task(id);
  auto queue = ctx_.state.queue;
  auto purged = queue->purge_account(id);
  if (!purged) {
    log_line(LogComponent::Engined, "could not purge queued ops for removed account " + id + ": " +
                                        purged.error().display());
  } else if (*purged > 0) {
    log_line(LogComponent::Engined, "dropped " + std::to_string(*purged) +
                                        " queued offline op(s) for removed account " + id);
  }
}

asio::awaitable<void> ShellCommands::test_account(std::uint64_t request_id,
                                                  std::unique_ptr<core::AccountConfig> config) {
  auto provider = ctx_.factory.build_with_sink(*config, ctx_.sink);
  core::ProbeLeg incoming{core::ProbeLegKind::Incoming, core::probe_leg_status::Ok{}};
  auto connected = co_await core::with_timeout(ctx_.clock, kAccountProbeLegLimit, provider->connect());
  if (!connected) {
    incoming.status = core::probe_leg_status::Failed{
        core::ProbeFailure::Timeout, "inbound connection probe timed out after 10s"};
  } else if (!*connected) {
    incoming.status = core::probe_leg_status::Failed{
        account::incoming_failure_kind(connected->error()), connected->error().text()};
  } else {
    (void)co_await core::with_timeout(ctx_.clock, kAccountProbeLegLimit, provider->disconnect());
  }
  core::ProbeLeg outgoing{core::ProbeLegKind::Outgoing,
                          leg_status(co_await provider->probe_submission())};
  std::vector<core::ProbeLeg> legs{std::move(incoming), std::move(outgoing)};
  core::ProbeVerdict verdict = core::account_probe_verdict(legs);
  emit(ev::AccountProbeResult{request_id, verdict.ok, std::move(verdict.error), std::move(legs)});
}

void ShellCommands::start_calendar_sync(const asio::any_io_executor& ex,
                                        store::CalendarAccountRecord record,
                                        core::CalendarCredential credential) {
  const auto& writer = ctx_.engine.writer();
  calendar_sync::SyncTaskContext task{
      calendar_sync::LockingCalPersist(writer.shared_store(), writer.pool()), ctx_.sink,
      &ctx_.clock, [] { return calendar::TlsHttpTransport::create(); }};
  calendar_sync_tasks_.spawn(ex, std::move(record), std::move(credential),
                             std::move(task));
}

asio::awaitable<void> ShellCommands::execute_task(std::uint64_t request_id, std::string id,
                                                  core::MailTask task) {
  auto it = handles_.find(id);
  if (it == handles_.end()) {
    // Nothing is withdrawn for an account without a task: its scheduled send stays.
    emit(engine::unknown_account_result(request_id, id));
    co_return;
  }
  // A direct send withdraws the draft's scheduled send inside the account task, once the
  // send path has accepted it.
  co_await account::send_or_fail(it->second.sender,
                                 account::AccountMsg{am::Execute{std::move(task), request_id}},
                                 ctx_.sink, id);
}

asio::awaitable<void> ShellCommands::fetch_thread(std::uint64_t request_id,
                                                  std::optional<core::AccountId> account_id,
                                                  core::ThreadId thread_id) {
  if (!account_id) {
    emit(account::fail_task(request_id, "not_found: no single account on this device holds thread " +
                                            thread_id.text));
    co_return;
  }
  const std::string& id = account_id->text;
  auto it = handles_.find(id);
  if (it == handles_.end()) {
    emit(account::fail_task(request_id, "offline: account " + id +
                                            " is not running \u2014 its mailbox cannot be read "
                                            "right now"));
    co_return;
  }
  account::UrgentQueuePtr queue = it->second.urgent_queue;
  queue->push(account::UrgentFetch{request_id, std::move(thread_id)});
  account::AccountSender sender = it->second.sender;
  if (co_await sender.send(account::AccountMsg{am::UrgentFetch{queue, request_id}})) co_return;
  std::move(account::PendingReply(account::PendingReply::UrgentFetch{queue, request_id}))
      .fail(ctx_.sink, "account " + id + " is not running");
}

asio::awaitable<void> ShellCommands::apply_effect(DispatchEffect effect) {
  Engine& engine = ctx_.engine;
  const auto ex = co_await asio::this_coro::executor;

  if (auto* e = std::get_if<fx::AccountAdded>(&effect)) {
    auto provider = ctx_.factory.build_with_sink(*e->config, ctx_.sink);
    co_await start_account(std::move(provider), e->summary, false);
    // A standalone account's own mailbox gets its sidecars, replacing any it had.
    if (auto* brokering = dynamic_cast<BrokeringProviderFactory*>(&ctx_.factory)) {
      if (auto access = brokering->sidecar_access(*e->config, ctx_.sink)) {
        start_sidecars(ex, std::move(*access));
      }
    }
    co_return;
  }
  if (auto* e = std::get_if<fx::AccountRemoved>(&effect)) {
    co_await remove_account_tasks(e->account_id.text);
    co_return;
  }
  if (auto* e = std::get_if<fx::Reconnect>(&effect)) {
    if (auto it = handles_.find(e->account_id.text); it != handles_.end()) {
      account::AccountSender sender = it->second.sender;
      (void)co_await sender.send(account::AccountMsg{am::Reconnect{}});
    }
    co_return;
  }
  if (auto* e = std::get_if<fx::Wake>(&effect)) {
    auto it = handles_.find(e->account_id.text);
    if (it == handles_.end()) {
      emit(ev::Error{"wake_account: unknown or inactive account " + e->account_id.text});
      co_return;
    }
    account::AccountSender sender = it->second.sender;
    (void)co_await sender.send(account::AccountMsg{am::Wake{}});
    co_return;
  }
  if (auto* e = std::get_if<fx::TestAccount>(&effect)) {
    co_await test_account(e->request_id, std::move(e->config));
    co_return;
  }
  if (auto* e = std::get_if<fx::ExecuteTask>(&effect)) {
    co_await execute_task(e->request_id, e->account_id.text, std::move(e->task));
    co_return;
  }
  if (auto* e = std::get_if<fx::FetchThread>(&effect)) {
    co_await fetch_thread(e->request_id, std::move(e->account_id), std::move(e->thread_id));
    co_return;
  }
  if (auto* e = std::get_if<fx::FetchMessage>(&effect)) {
    auto message = co_await store_jobs::stored_message(engine.writer(), e->message_id);
    if (!message) {
      emit(account::fail_task(e->request_id, "error: could not read the message from this device: " +
                                                 message.error().display()));
    } else {
      emit(ev::MessageResult{e->request_id, std::move(*message)});
    }
    co_return;
  }
  if (auto* e = std::get_if<fx::Search>(&effect)) {
    co_await account::route_search_msg(handles_, ctx_.sink, e->account_id.text, e->request_id,
                                       std::move(e->query), ctx_.clock);
    co_return;
  }
  if (auto* e = std::get_if<fx::ListRules>(&effect)) {
    co_await account::route_account_msg(handles_, ctx_.sink, e->account_id.text, e->request_id,
                                         account::AccountMsg{am::ListRules{e->request_id}});
    co_return;
  }
  if (auto* e = std::get_if<fx::CreateRule>(&effect)) {
    co_await account::route_account_msg(
        handles_, ctx_.sink, e->account_id.text, e->request_id,
        account::AccountMsg{am::CreateRule{std::move(e->rule), e->request_id}});
    co_return;
  }
  if (auto* e = std::get_if<fx::UpdateRule>(&effect)) {
    co_await account::route_account_msg(
        handles_, ctx_.sink, e->account_id.text, e->request_id,
        account::AccountMsg{am::UpdateRule{std::move(e->rule_id), std::move(e->rule), e->request_id}});
    co_return;
  }
  if (auto* e = std::get_if<fx::DeleteRule>(&effect)) {
    co_await account::route_account_msg(
        handles_, ctx_.sink, e->account_id.text, e->request_id,
        account::AccountMsg{am::DeleteRule{std::move(e->rule_id), e->request_id}});
    co_return;
  }
  if (auto* e = std::get_if<fx::GetOutOfOffice>(&effect)) {
    co_await account::route_account_msg(handles_, ctx_.sink, e->account_id.text, e->request_id,
                                         account::AccountMsg{am::GetOutOfOffice{e->request_id}});
    co_return;
  }
  if (auto* e = std::get_if<fx::ApplyOutOfOffice>(&effect)) {
    co_await account::route_account_msg(
        handles_, ctx_.sink, e->account_id.text, e->request_id,
        account::AccountMsg{am::ApplyOutOfOffice{std::move(e->out_of_office), e->request_id}});
    co_return;
  }
  if (auto* e = std::get_if<fx::SetSignature>(&effect)) {
    co_await account::route_account_msg(
        handles_, ctx_.sink, e->account_id.text, e->request_id,
        account::AccountMsg{am::SetSignature{std::move(e->identity), std::move(e->html), e->request_id}});
    co_return;
  }
  if (auto* e = std::get_if<fx::FetchAttachment>(&effect)) {
    auto it = handles_.find(e->account_id.text);
    if (it == handles_.end()) {
      emit(attachment_refusal(e->request_id, "unknown or inactive account: " + e->account_id.text));
      co_return;
    }
    co_await account::send_or_fail(
        it->second.sender,
        account::AccountMsg{am::FetchAttachment{e->message_id.text, e->attachment_id, e->request_id}},
        ctx_.sink, e->account_id.text);
    co_return;
  }
  if (auto* e = std::get_if<fx::ExtractAttachment>(&effect)) {
    auto it = handles_.find(e->account_id.text);
    if (it == handles_.end()) {
      emit(attachment_refusal(e->request_id, "unknown or inactive account: " + e->account_id.text));
      co_return;
    }
    co_await account::send_or_fail(
        it->second.sender,
        account::AccountMsg{am::ExtractAttachment{e->message_id.text, e->index, e->part, e->request_id}},
        ctx_.sink, e->account_id.text);
    co_return;
  }
  if (auto* e = std::get_if<fx::ExportRawMessage>(&effect)) {
    auto it = handles_.find(e->account_id.text);
    if (it == handles_.end()) {
      ev::RawMessageResult out;
      out.request_id = e->request_id;
      out.error = "account " + e->account_id.text +
                  " is not running \u2014 its mailbox cannot be read right now";
      emit(std::move(out));
      co_return;
    }
    account::route_raw(it->second.sender, ctx_.sink, e->request_id, e->message_id.text, ctx_.clock, ex);
    co_return;
  }
  if (auto* e = std::get_if<fx::ListThreads>(&effect)) {
    emit(ev::ThreadHeaders{e->request_id, {}});
    co_return;
  }
  if (auto* e = std::get_if<fx::StartImport>(&effect)) {
    start_import(e->request_id, e->account_id.text, e->source);
    co_return;
  }
  if (auto* e = std::get_if<fx::CancelImport>(&effect)) {
    cancel_import(e->request_id, e->account_id.text);
    co_return;
  }
  if (auto* e = std::get_if<fx::CalendarAccountSaved>(&effect)) {
    // Saved with a credential the engine holds: (re)start the account's sync task.
    if (e->record && e->credential) {
      start_calendar_sync(co_await asio::this_coro::executor, std::move(*e->record),
                          std::move(*e->credential));
    }
    co_return;
  }
  if (auto* e = std::get_if<fx::CalendarAccountRemoved>(&effect)) {
    calendar_sync_tasks_.stop(e->account_id);
    if (auto it = sidecar_tasks_.find(e->account_id); it != sidecar_tasks_.end()) {
      it->second.abort();
      sidecar_tasks_.erase(it);
    }
    co_return;
  }
  if (auto* e = std::get_if<fx::CalendarWrite>(&effect)) {
    commit_calendar_write(co_await asio::this_coro::executor, e->request_id,
                          std::move(e->prepared));
    co_return;
  }
  if (auto* e = std::get_if<fx::CalendarDelete>(&effect)) {
    commit_calendar_delete(co_await asio::this_coro::executor, e->request_id,
                           std::move(e->prepared));
    co_return;
  }
  // Handled: its answer is sent.
  static_assert(std::variant_size_v<DispatchEffect> == 27);
}

}  // namespace orlin::daemon
