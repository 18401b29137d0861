// Resync reconciliation: while a mailbox is synced again from scratch, the ids of the
// threads the server delivers are kept (in memory and durably, so that a restart resumes
// the reconcile); once the full pass is done, the stored threads of the mailbox's folder
// that were not delivered again are removed and announced as removed.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "account/account_runtime.h"
#include "account/sync_support.h"
#include "writer/store_jobs_runtime.h"

namespace orlin::account {

using sync_detail::log;

boost::asio::awaitable<void> AccountRuntime::hydrate_resync_seen(std::string mailbox) {
  if (!store) {
    resync_seen_loaded.insert(std::move(mailbox));
    co_return;
  }
  if (!resync_seen_stored) {
    auto loaded = co_await writer::store_jobs::resync_seen_load(*store, account_id());
    if (!loaded) {
      // Not marked loaded: the next sync of the mailbox tries again.
      log(account_id() + "/" + mailbox + ": could not read the persisted resync reconcile (" +
          loaded.error().display() + "); retrying next cycle");
      co_return;
    }
    std::map<std::string, std::vector<std::string>> sets;
    for (auto& [name, ids] : *loaded) sets.try_emplace(std::move(name), std::move(ids));
    resync_seen_stored = std::move(sets);
  }
  if (auto found = resync_seen_stored->find(mailbox); found != resync_seen_stored->end()) {
    auto& seen = resync_seen[mailbox];
    for (auto& id : found->second) seen.insert(core::ThreadId{std::move(id)});
    resync_seen_stored->erase(found);
  }
  resync_seen_loaded.insert(std::move(mailbox));
}

boost::asio::awaitable<void> AccountRuntime::persist_resync_seen(
    std::string mailbox, std::vector<core::ThreadHeader> headers) {
  if (resync_seen.empty() || !store) co_return;
  auto armed = resync_seen.find(mailbox);
  if (armed == resync_seen.end()) co_return;
  std::vector<std::string> ids;
  ids.reserve(headers.size() + armed->second.size());
  for (const auto& h : headers) ids.push_back(h.thread_id.text);
  for (const auto& id : armed->second) ids.push_back(id.text);
  // Arm and extend in one job, so that the record holds exactly the union afterwards.
  auto persisted = co_await writer::store_jobs::persist_resync_seen(*store, account_id(), mailbox,
                                                                    std::move(ids));
  if (persisted) co_return;
  // A half-written record must not resume a reconcile after a restart: it would remove
  // threads the server still has. Drop it; the reconcile completes in this runtime.
  auto cleared = co_await writer::store_jobs::resync_seen_clear(*store, account_id(), mailbox);
  const std::string outcome = cleared ? "Ok(())" : "Err(" + cleared.error().debug() + ")";
  log(account_id() + "/" + mailbox + ": could not persist the resync re-seen set (" +
      persisted.error().display() + "); durable reconcile cleared (" + outcome +
      ") \u2014 a restart before it completes will not resume it");
}

boost::asio::awaitable<void> AccountRuntime::reconcile_after_resync(std::string mailbox,
                                                                    core::SyncCursor cursor,
                                                                    const writer::EventSink& sink) {
  auto role = scope_roles.find(mailbox);
  if (!store || role == scope_roles.end()) {
    // Nothing can be listed, so nothing is removed.
    co_await disarm_resync_seen(mailbox);
    co_return;
  }
  // A Gmail account has one scope for the whole mailbox, whose full pass lists every thread
  // the account keeps: a thread of any folder it no longer lists is gone.
  const bool whole_account = std::holds_alternative<core::sync_cursor::Gmail>(cursor);
  auto listed = whole_account ? co_await writer::store_jobs::list_thread_ids(*store, account_id())
                              : co_await writer::store_jobs::list_thread_ids_for_folder(
                                    *store, account_id(), role->second);
  if (!listed) {
    log(account_id() + "/" + mailbox + ": resync reconcile could not list the stored folder (" +
        listed.error().display() + "); nothing removed, retrying next cycle");
    co_return;
  }
  auto armed = resync_seen.find(mailbox);
  if (armed == resync_seen.end()) co_return;
  std::vector<core::ThreadId> stale;
  for (auto& id : *listed) {
    if (!armed->second.contains(id)) stale.push_back(std::move(id));
  }
  if (stale.empty()) {
    co_await disarm_resync_seen(mailbox);
    co_return;
  }

  core::SyncBatch batch{cursor, {}, {}, stale, {}};
  sync::StagedBatch staged = threads.stage(summary.account_id, batch);
  auto written =
      co_await store->persist_batch(role->second, summary.account_id, mailbox, batch, {});
  if (!written) {
    log(account_id() + "/" + mailbox + ": resync reconcile could not remove " +
        std::to_string(stale.size()) + " stale thread(s) (" + written.error().display() +
        "); nothing removed, retrying next cycle");
    co_return;
  }
  writer::emit_contacts_changed(sink, std::move(*written));
  threads.commit(std::move(staged.apply));
  // A thread that only left this folder (it keeps another folder's label: moved elsewhere
  // while the cursor was dead) is still stored: the host is told it changed, with what the
  // store holds, and only the threads gone from the store are removed.
  std::vector<core::ThreadHeader> kept;
  std::vector<core::ThreadId> removed = stale;
  if (auto held = co_await writer::store_jobs::thread_headers(*store, account_id(), stale)) {
    for (auto& h : *held) {
      std::erase(removed, h.thread_id);
      threads.insert(h);
      kept.push_back(std::move(h));
    }
  } else {
    log(account_id() + "/" + mailbox + ": could not read back " + std::to_string(stale.size()) +
        " reconciled thread(s) (" + held.error().display() +
        "); the host is told of them all as removed");
  }
  co_await disarm_resync_seen(mailbox);
  std::erase_if(body_retry, [&](const BackfillItemHeader& e) {
    if (e.mailbox != mailbox) return false;
    for (const auto& id : stale) {
      if (id == e.header.thread_id) return true;
    }
    return false;
  });
  log(account_id() + "/" + mailbox + ": resync reconcile removed " +
      std::to_string(removed.size()) + " thread(s) the server no longer has");
  sink.emit(core::engine_event::Delta{
      summary.account_id, {}, std::move(kept), std::move(removed), std::move(cursor)});
}

boost::asio::awaitable<void> AccountRuntime::disarm_resync_seen(std::string mailbox) {
  if (!store) {
    resync_seen.erase(mailbox);
    co_return;
  }
  auto cleared = co_await writer::store_jobs::resync_seen_clear(*store, account_id(), mailbox);
  if (!cleared) {
    // Still armed: the reconcile runs again after the next finished pass and disarms then.
    log(account_id() + "/" + mailbox + ": could not clear the persisted resync reconcile (" +
        cleared.error().display() + "); staying armed, retrying next cycle");
    co_return;
  }
  resync_seen.erase(mailbox);
}

}  // namespace orlin::account
