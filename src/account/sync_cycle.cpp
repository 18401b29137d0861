// One sync cycle of one mail account: folder discovery when due, the one-time identifier
// migration, replay of queued operations, owed local rules, the quota report, and then
// either one portion of held-back threads or every mailbox in turn; the account's
// condition reported to the host at the end.

#include "account/sync_cycle.h"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "account/account_runtime.h"
#include "account/sync_support.h"
#include "writer/store_jobs_runtime.h"

namespace orlin::account {

using sync_detail::emit_status;
using sync_detail::log;

namespace {

constexpr std::string_view kRefreshUnreachable =
    "could not reach the sign-in server to refresh the access token";

std::uint32_t saturating_inc(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

std::uint32_t as_u32(std::uint64_t n) {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

}  // namespace

bool is_refresh_unreachable(const core::ProviderError& error) {
  return error.kind() == core::ProviderError::Kind::Network &&
         error.detail().find(kRefreshUnreachable) != std::string::npos;
}

std::string refresh_unreachable_message(std::uint32_t attempts, const core::ProviderError& error) {
  return "Can\u2019t reach Google to refresh your sign-in (offline or a slow connection) \u2014 "
         "retrying automatically; " +
         std::to_string(attempts) + " attempts so far (" + error.text() + ")";
}

core::ProviderError clone_provider_error(const core::ProviderError& error) {
  using Kind = core::ProviderError::Kind;
  switch (error.kind()) {
    case Kind::Auth:
      return core::ProviderError::auth(error.detail());
    case Kind::Network:
      return core::ProviderError::network(error.detail());
    case Kind::Remote:
      return core::ProviderError::remote(error.detail());
    case Kind::CursorInvalid:
      return core::ProviderError::cursor_invalid();
    case Kind::NotFound:
      return core::ProviderError::not_found(error.detail());
    case Kind::Unsupported:
      return core::ProviderError::unsupported(error.detail());
    case Kind::Store:
      return core::ProviderError::store(error.detail());
    case Kind::PreTransport:
      return core::ProviderError::pre_transport(error.detail());
    case Kind::Certificate:
      return core::ProviderError::certificate(error.detail());
  }
  return core::ProviderError::remote(error.detail());
}

boost::asio::awaitable<Result<core::PushOutcome, core::ProviderError>>
AccountRuntime::wait_for_push(std::chrono::milliseconds max_wait) {
  co_return co_await provider->wait_for_push(max_wait);
}

void AccountRuntime::record_auth_failure(const core::ProviderError& error,
                                         const writer::EventSink& sink) {
  auth_failures = saturating_inc(auth_failures);
  if (auth_required_reported) return;
  auth_required_reported = true;
  log("auth failure for " + account_id() + ": " + error.text() +
      "; backing off (exponential) until credentials recover");
  emit_status(sink, account_id(), core::sync_state::AuthRequired{error.text()});
}

boost::asio::awaitable<Result<void, core::ProviderError>> AccountRuntime::ensure_graph_ids_migrated(
    std::string account_id, const writer::EventSink& sink) {
  using R = Result<void, core::ProviderError>;
  std::optional<core::ProviderError> failure;
  if (store) {
    auto done = co_await writer::store_jobs::graph_ids_migrated(*store, account_id);
    if (!done) co_return R(fail(sync_detail::store_failure(done.error())));
    if (*done) {
      ids_migrated = true;
      co_return R();
    }
    auto ids = co_await writer::store_jobs::list_graph_message_ids(*store, account_id);
    if (!ids) co_return R(fail(sync_detail::store_failure(ids.error())));
    auto mapping = co_await provider->migrate_ids(std::move(*ids));
    if (mapping) {
      std::vector<std::pair<core::MessageId, core::MessageId>> pairs;
      if (*mapping) {
        for (auto& change : **mapping)
          pairs.emplace_back(std::move(change.old_id), std::move(change.new_id));
      }
      auto migrated =
          co_await writer::store_jobs::migrate_graph_ids(*store, account_id, std::move(pairs));
      if (!migrated) co_return R(fail(sync_detail::store_failure(migrated.error())));
      ids_migrated = true;
      co_return R();
    }
    failure.emplace(std::move(mapping).error());
  } else {
    auto mapping = co_await provider->migrate_ids({});
    if (mapping && !*mapping) {
      ids_migrated = true;
      co_return R();
    }
    if (mapping) {
      // Renames that cannot be applied must not be half taken: the flag stays unset.
      failure.emplace(core::ProviderError::store(
          "graph id mapping returned with no store attached; cannot apply remaps (fail-closed "
          "\u2014 flag unset, no ImmutableId sync this cycle)"));
    } else {
      failure.emplace(std::move(mapping).error());
    }
  }
  log("graph id migration failed for " + account_id + ": " + failure->text() +
      "; skipping ImmutableId sync this cycle (fail-closed \u2014 flag unset, next cycle retries)");
  emit_status(sink, account_id,
              core::sync_state::Error{"graph id migration failed: " + failure->text()});
  co_return R(fail(std::move(*failure)));
}

boost::asio::awaitable<void> AccountRuntime::emit_mailbox_quota(std::string account_id,
                                                                const writer::EventSink& sink) {
  const Instant now = clock->now();
  if (last_quota && now - last_quota->first < kQuotaReuse) {
    sink.emit(core::engine_event::MailboxQuota{core::AccountId{account_id}, last_quota->second});
    co_return;
  }
  auto quota = co_await provider->mailbox_quota();
  if (quota) {
    last_quota.emplace(now, *quota);
  } else {
    last_quota.reset();
  }
  core::MailboxQuota reported = quota ? std::move(*quota)
                                      : core::MailboxQuota{core::mailbox_quota::Unavailable{
                                            "mailbox quota read failed: " + quota.error().text()}};
  sink.emit(core::engine_event::MailboxQuota{core::AccountId{account_id}, std::move(reported)});
}

boost::asio::awaitable<Result<SyncCycleOutcome, core::ProviderError>> AccountRuntime::sync_cycle(
    const writer::EventSink& sink) {
  using R = Result<SyncCycleOutcome, core::ProviderError>;
  const std::string account = account_id();
  std::optional<core::ProviderError> pending;
  body_fetch_failure.reset();

  const bool discovery_due =
      !discovered || rediscovery_requested ||
      (last_discovery && clock->now() - *last_discovery >= rediscovery_interval);
  if (discovery_due) pending = co_await discover_scopes(sink, account);

  if (!ids_migrated) {
    auto migrated = co_await ensure_graph_ids_migrated(account, sink);
    if (!migrated) co_return R(fail(std::move(migrated).error()));
  }

  co_await replay_opqueue_chains(sink);
  if (!local_rule_backlog.empty()) co_await apply_local_rules({}, account, sink);
  recheck_owed_after_first_passes(account);
  // The mailboxes' stored backlogs are read while the quota and the passes ask the server;
  // a cycle that lands a backfill instead leaves them to the next one.
  std::map<std::string, BodyRetryRead> backlog_reads;
  if (backfill_queue.empty())
    backlog_reads = co_await start_backlog_reads(account, scope_mailboxes);
  co_await emit_mailbox_quota(account, sink);

  if (!backfill_queue.empty()) co_return co_await land_backfill(sink, account);

  std::uint64_t failed = 0;
  bool any_succeeded = false;
  bool again = false;
  bool found = false;
  std::optional<std::pair<std::uint32_t, std::string>> worst;
  std::vector<std::string> mailboxes = scope_mailboxes;
  // A mailbox the server says no longer exists may have been renamed by another client: the
  // folders are discovered again at once (once a cycle), and the rest of the cycle syncs
  // every mailbox of the new list it has not synced yet, in the list's order (the provider
  // lists those it no longer finds last), and only then, once more, each mailbox that was
  // not found, whose messages the provider forgets once a discovery has not listed it. Its
  // threads then keep the new folder's label instead of leaving the store until the next
  // timed discovery; and two folders renamed at once, one inside the other or each into
  // the other's name, are each found under their new names before either is forgotten.
  bool rediscovered = false;
  std::vector<std::string> retried;
  bool capped = false;
  for (std::uint32_t i = 0; i < as_u32(mailboxes.size()); ++i) {
    const std::uint32_t n = as_u32(mailboxes.size());
    const std::string mailbox = mailboxes[i];
    co_await service_urgent_fetches(sink);
    std::optional<BodyRetryRead> backlog_read;
    if (auto read = backlog_reads.find(mailbox); read != backlog_reads.end()) {
      backlog_read = std::move(read->second);
      backlog_reads.erase(read);
    }
    auto synced = co_await sync_one_mailbox(account, sink, mailbox, i, n, std::move(backlog_read));
    capped = provider->take_page_capped() || capped;
    if (synced) {
      any_succeeded = true;
      again = again || synced->run_again;
      found = found || synced->changed;
      folder_failures.erase(mailbox);
      continue;
    }
    core::ProviderError error = std::move(synced).error();
    if (error.kind() == core::ProviderError::Kind::NotFound && mailbox != "INBOX" &&
        std::find(retried.begin(), retried.end(), mailbox) == retried.end()) {
      if (!rediscovered) {
        rediscovered = true;
        log(account + "/" + mailbox + ": " + error.text() + "; discovering the folders again");
        if (auto auth = co_await discover_scopes(sink, account); auth && !pending) {
          pending = std::move(auth);
        }
      }
      const auto in_scope = [&](const std::string& m) {
        return std::find(scope_mailboxes.begin(), scope_mailboxes.end(), m) !=
               scope_mailboxes.end();
      };
      if (in_scope(mailbox)) retried.push_back(mailbox);
      // What this cycle has synced (or tried) stays as it is; the rest is the new list's,
      // with the mailboxes to try again last, in the order they were not found.
      const auto first_rest = mailboxes.begin() + static_cast<std::ptrdiff_t>(i) + 1;
      std::vector<std::string> waiting;
      for (const auto& m : retried) {
        if (m == mailbox || std::find(first_rest, mailboxes.end(), m) != mailboxes.end())
          waiting.push_back(m);
      }
      std::vector<std::string> rest;
      for (const auto& m : scope_mailboxes) {
        if (std::find(mailboxes.begin(), first_rest, m) == first_rest &&
            std::find(waiting.begin(), waiting.end(), m) == waiting.end()) {
          rest.push_back(m);
        }
      }
      for (const auto& m : waiting) {
        if (in_scope(m)) rest.push_back(m);
      }
      mailboxes.erase(first_rest, mailboxes.end());
      for (auto& m : rest) mailboxes.push_back(std::move(m));
      continue;
    }
    if (mailbox == "INBOX") {
      // Without the inbox the account is not usable: end here and say why.
      if (error.kind() == core::ProviderError::Kind::Auth) {
        record_auth_failure(error, sink);
      } else if (is_refresh_unreachable(error)) {
        refresh_unreachable_cycles = saturating_inc(refresh_unreachable_cycles);
        emit_status(sink, account,
                    core::sync_state::Error{
                        refresh_unreachable_cycles <= 1
                            ? error.text()
                            : refresh_unreachable_message(refresh_unreachable_cycles, error)});
      } else {
        emit_status(sink, account, core::sync_state::Error{error.text()});
      }
      co_return R(fail(std::move(error)));
    }
    ++failed;
    if (error.kind() == core::ProviderError::Kind::Auth) {
      if (!pending) pending = clone_provider_error(error);
      continue;
    }
    std::uint32_t& streak = folder_failures[mailbox];
    streak = saturating_inc(streak);
    log("folder sync failed for " + account + "/" + mailbox + " (consecutive failures: " +
        std::to_string(streak) + "): " + error.text() + "; continuing with the remaining folders");
    std::string candidate = mailbox + ": " + error.text();
    if (streak >= 3) {
      candidate += " (stuck \u2014 " + std::to_string(streak) +
                   " consecutive syncs failed, this folder is not self-healing)";
    }
    if (!worst || streak > worst->first) worst.emplace(streak, std::move(candidate));
  }

  std::erase_if(folder_failures, [&](const auto& entry) {
    for (const auto& m : mailboxes) {
      if (m == entry.first) return false;
    }
    return true;
  });
  auto degraded = folder_discovery.degraded_status(account);
  auto emit_degraded = [&] {
    if (degraded) sink.emit(std::move(*degraded));
  };
  auto emit_folder_error = [&] {
    if (worst)
      emit_status(sink, account, core::sync_state::FolderError{worst->second, as_u32(failed)});
  };

  if (any_succeeded) {
    refresh_unreachable_cycles = 0;
    auth_failures = 0;
    auth_required_reported = false;
    if (failed == 0) {
      emit_degraded();
      co_return R(SyncCycleOutcome{sync_cycle_outcome::Complete{again, found, capped}});
    }
    emit_folder_error();
    emit_degraded();
    co_return R(SyncCycleOutcome{sync_cycle_outcome::Partial{failed, again, found, capped}});
  }
  if (!pending) {
    if (failed == 0) {
      auth_failures = 0;
      auth_required_reported = false;
      emit_degraded();
      co_return R(SyncCycleOutcome{sync_cycle_outcome::Complete{false, false, capped}});
    }
    emit_folder_error();
    emit_degraded();
    co_return R(SyncCycleOutcome{sync_cycle_outcome::Partial{failed, false, false, capped}});
  }
  emit_degraded();
  record_auth_failure(*pending, sink);
  co_return R(fail(std::move(*pending)));
}

}  // namespace orlin::account
