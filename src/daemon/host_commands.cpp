// Host, credential, push and calendar-account commands: re-keying an account, the host's
// answers to token requests, cloud push, standalone sign-in and probed calendar accounts.

#include "core/text.h"
#include "daemon/shell.h"
#include "daemon/store_jobs.h"

namespace orlin::daemon {
namespace asio = boost::asio;
namespace cc = core::client_command;
namespace ev = core::engine_event;

asio::awaitable<void> ShellCommands::rekey_account(cc::RekeyAccount c) {
  const std::string from = c.from_account_id.text;
  const std::string to = c.to_account_id.text;
  const std::uint64_t rid = c.request_id;
  Engine& engine = ctx_.engine;
  // Blank by the system's trim rule (Unicode White_Space), compared untrimmed.
  if (core::trim_white_space(from).empty() || core::trim_white_space(to).empty() || from == to) {
    emit(account::fail_task(rid, "rekey_account: needs two distinct non-empty account ids"));
    co_return;
  }
  if (!engine.has_account(to)) {
    emit(account::fail_task(rid, "rekey_account: target account '" + to + "' is not registered"));
    co_return;
  }
  if (auto moved = co_await store_jobs::rekey_account(engine.writer(), from, to); !moved) {
    emit(account::fail_task(rid, "rekey_account: " + moved.error().display()));
    co_return;
  }
  (void)co_await stop_task(from);
  // What the old task wrote between the first move and its stop follows too.
  if (auto swept = co_await store_jobs::rekey_account(engine.writer(), from, to); !swept) {
    emit(account::fail_task(rid, "rekey_account: sweep after stopping '" + from + "' failed (" +
                                     swept.error().display() + "); restart Orlin Mail to resume"));
    co_return;
  }
  auto queue = ctx_.state.queue;
  auto handed = co_await core::run_blocking(engine.writer().pool(),
                                            [queue, from, to] { return queue->rekey_account(from, to); });
  if (!handed) {
    emit(account::fail_task(
        rid, "rekey_account: mailbox moved but queued offline operations could not be handed "
             "over (" +
                 handed.error().display() + ")"));
    co_return;
  }
  engine.forget_account(from, ctx_.sink);
  emit(ev::TaskResult{rid, true, std::nullopt});
}

void ShellCommands::begin_standalone_oauth(const cc::BeginStandaloneOAuth& c) {
  const auto* standalone =
      c.config.oauth ? std::get_if<core::oauth_descriptor::Standalone>(&*c.config.oauth) : nullptr;
  if (!standalone) {
    emit(account::fail_task(c.request_id,
                            "begin_standalone_oauth requires oauth.mode=standalone (fail-closed)"));
  } else if (standalone->client_id.empty()) {
    emit(account::fail_task(c.request_id,
                            "standalone OAuth not configured: empty client_id (fail-closed)"));
  } else if (!ctx_.has_token_store) {
    emit(account::fail_task(c.request_id,
                            "standalone OAuth unavailable: no engine token store (fail-closed)"));
  } else {
    emit(account::fail_task(c.request_id, std::string(kSignInUnavailable)));
  }
}

}  // namespace orlin::daemon
