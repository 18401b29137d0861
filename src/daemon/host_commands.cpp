// Host, credential, push and calendar-account commands: re-keying an account, the host's
// answers to token requests, cloud push, standalone sign-in and probed calendar accounts.

#include <boost/asio/this_coro.hpp>

#include "core/text.h"
#include "sidecar/sidecar_sync.h"
#include "daemon/shell.h"
#include "daemon/store_jobs.h"

namespace orlin::daemon {
namespace asio = boost::asio;
namespace cc = core::client_command;
namespace ev = core::engine_event;

// Moves an account's stored data to another id in a fixed order: store, old task stopped, store
// again, queued operations, then the engine forgets the old id. A failure emits one failed result
// and returns without undoing earlier steps.
asio::awaitable<void> ShellCommands::rekey_account(cc::RekeyAccount c) {
  const std::string from = c.from_account_id.text;
  const std::string to = c.to_account_id.text;
  const std::uint64_t rid = c.request_id;
  Engine& engine = ctx_.engine;
  // Blank by the system's trim rule (Unicode White_Space), compared untrimmed.
  if (core::trim_white_space(from).empty() || core::trim_white_space(to).empty() || from == to) {
    // Only the blank check trims, so "a" and "a " count as two distinct ids here.
    emit(account::fail_task(rid, "rekey_account: needs two distinct non-empty account ids"));
    co_return;
  }
  // Checked before anything moves. The source id is not checked for registration.
  if (!engine.has_account(to)) {
    emit(account::fail_task(rid, "rekey_account: target account '" + to + "' is not registered"));
    co_return;
  }
  auto moved = co_await store_jobs::rekey_account(engine.writer(), from, to);
  if (!moved) {
    // The old account's task has not been stopped yet at this point.
    emit(account::fail_task(rid, "rekey_account: " + moved.error().display()));
    co_return;
  }
  // Queued changes name messages by the identifiers the store re-derived for the target.
  auto renamed = std::move(moved->renamed);
  (void)co_await stop_task(from);
  // What the old task wrote between the first move and its stop follows too.
  auto swept = co_await store_jobs::rekey_account(engine.writer(), from, to);
  if (!swept) {
    emit(account::fail_task(rid, "rekey_account: sweep after stopping '" + from + "' failed (" +
                                     swept.error().display() + "); restart Orlin Mail to resume"));
    co_return;
  }
  // Renames from both moves are joined first, so the queue is rewritten in a single call.
  renamed.merge(swept->renamed);
  auto queue = ctx_.state.queue;
  // The job owns copies of the ids and the queue handle, and takes the queue's lock on the pool,
  // so waiting for it does not hold up this coroutine's executor.
  auto handed = co_await core::run_blocking(
      engine.writer().pool(), [queue, from, to, renamed = std::move(renamed)] {
        return queue->lock()->rekey_account(from, to, renamed);
      });
  if (!handed) {
    emit(account::fail_task(
        rid, "rekey_account: mailbox moved but queued offline operations could not be handed "
             "over (" +
                 handed.error().display() + ")"));
    co_return;
  }
  // Comes after the last step that can fail, so any failure above leaves the old id known to the
  // engine.
  engine.forget_account(from, ctx_.sink);
  emit(ev::TaskResult{rid, true, std::nullopt});
}

asio::awaitable<void> ShellCommands::begin_standalone_oauth(cc::BeginStandaloneOAuth c) {
  const auto ex = co_await asio::this_coro::executor;
  // The first sign-in creates the channel and its one receiving task; later sign-ins reuse the
  // same sender.
  if (!hand_over_) {
    auto ch = core::make_channel<signin::FinalizedStandaloneOAuth>(ex, signin::kHandOverCapacity);
    hand_over_ = std::move(ch.sender);
    hand_over_task_ = core::spawn(ex, take_hand_overs(std::move(ch.receiver)));
  }
  // The cast gives null for a factory that does not broker tokens, and the sign-in then gets a
  // null store.
  auto* brokering = dynamic_cast<BrokeringProviderFactory*>(&ctx_.factory);
  signin::SignInServices services;
  services.executor = ex;
  services.clock = &ctx_.clock;
  services.store = brokering ? brokering->token_store() : nullptr;
  services.emit = [sink = ctx_.sink](core::EngineEvent e) { sink.emit(std::move(e)); };
  services.hand_over = *hand_over_;
  services.running = sign_ins_;
  services.trust = [reader = credentials_trust_reader()](const core::AccountConfig& config) {
    return engine::account_trust(config, reader.get());
  };
  // Not awaited: a finished sign-in comes back later through the hand-over channel.
  signin::begin_standalone_oauth(services, c.request_id, std::move(c.config));
}

void ShellCommands::start_sidecars(const asio::any_io_executor& ex, sidecar::SidecarAccess access) {
  // Must come before `access` is moved below, and stops the account's earlier sidecars before new
  // ones start.
  abort_sidecars(access.account_id);
  sidecar::EmitEvent emit = [sink = ctx_.sink](core::EngineEvent e) { sink.emit(std::move(e)); };
  for (auto& [key, task] :
       sidecar::spawn_sidecars(ex, std::move(access), ctx_.engine.writer(), emit, ctx_.clock)) {
    sidecar_tasks_.insert_or_assign(std::move(key), std::move(task));
  }
}

asio::awaitable<void> ShellCommands::take_hand_overs(
    core::Receiver<signin::FinalizedStandaloneOAuth> finished) {
  for (;;) {
    auto next = co_await finished.recv();
    // An empty receive ends the loop and with it the task.
    if (!next) co_return;
    // Between two commands, never inside one.
    auto turn = co_await turn_.lock();
    // The new account takes the same path as an AddAccount command, under the sign-in's request
    // id. `turn` lasts until the end of this pass, so it is held through the add but not while
    // waiting for the next sign-in.
    co_await engine_path(cc::AddAccount{next->request_id, std::move(next->config)});
  }
}

}  // namespace orlin::daemon
