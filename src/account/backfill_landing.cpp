// Backfill landing: threads held back from large first batches, stored and announced a
// window at a time over the following cycles, with their bodies fetched; a failed landing
// puts what it did not land back at the front of the queue, so nothing is lost.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "account/account_runtime.h"
#include "account/sync_cycle.h"
#include "account/sync_support.h"

namespace orlin::account {

using sync_detail::emit_status;

// Lands one window of the queue per call, group by group. The first group that fails ends the
// call: it and the groups after it return to the queue, while those before it stay landed.
boost::asio::awaitable<Result<SyncCycleOutcome, core::ProviderError>> AccountRuntime::land_backfill(
    const writer::EventSink& sink, std::string account_id) {
  // Taken before anything is removed, as the base for the progress reported at the end.
  const std::size_t total = backfill_queue.size();
  emit_status(sink, account_id, core::sync_state::Syncing{0.0f});

  const std::size_t take = std::min(sync_window, total);
  std::vector<BackfillGroup> groups;
  for (std::size_t i = 0; i < take; ++i) {
    BackfillItem& item = backfill_queue[i];
    // Only neighbours are joined, which keeps the queue's order. A group keeps the cursor of its
    // first item: INBOX at 10, INBOX at 11, Sent, INBOX becomes three groups, the first at 10.
    if (!groups.empty() && groups.back().mailbox == item.mailbox) {
      groups.back().headers.push_back(std::move(item.header));
    } else {
      groups.push_back(
          BackfillGroup{std::move(item.mailbox), std::move(item.cursor), {std::move(item.header)}});
    }
  }
  // There is no co_await between moving the items out and this erase, so no other coroutine finds
  // emptied items in the queue.
  backfill_queue.erase(backfill_queue.begin(),
                       backfill_queue.begin() + static_cast<std::ptrdiff_t>(take));

  for (std::size_t g = 0; g < groups.size(); ++g) {
    // The group is passed as a copy, so its headers are still here to be put back if landing
    // fails.
    auto landed = co_await land_backfill_group(groups[g], account_id, sink);
    if (landed) continue;
    // Back in front, in their order, before the items that were not taken.
    std::vector<BackfillItem> unlanded;
    for (std::size_t r = g; r < groups.size(); ++r) {
      for (auto& h : groups[r].headers) {
        unlanded.push_back(BackfillItem{groups[r].mailbox, std::move(h), groups[r].cursor});
      }
    }
    backfill_queue.insert(backfill_queue.begin(), std::make_move_iterator(unlanded.begin()),
                          std::make_move_iterator(unlanded.end()));
    emit_status(sink, account_id, core::sync_state::Error{landed.error().text()});
    co_return fail(std::move(landed).error());
  }

  const std::size_t remaining = backfill_queue.size();
  // Idle needs an empty body_retry as well; while bodies are still owed, the status stays at
  // syncing with full progress.
  if (remaining == 0 && body_retry.empty()) {
    emit_status(sink, account_id, core::sync_state::Idle{});
  } else if (remaining == 0) {
    emit_status(sink, account_id, core::sync_state::Syncing{1.0f});
  } else {
    // The queue may have grown during the awaits, and the check keeps the unsigned subtraction
    // from wrapping. With 100 items before and 60 left, the status shows 0.4.
    const float done = static_cast<float>(total > remaining ? total - remaining : 0);
    emit_status(sink, account_id,
                core::sync_state::Syncing{std::min(done / static_cast<float>(total), 1.0f)});
  }
  auth_failures = 0;
  auth_required_reported = false;
  co_return SyncCycleOutcome{sync_cycle_outcome::Complete{remaining != 0, true}};
}

// The order matters: the headers are stored first, then read back for the delta, and the bodies
// are fetched last. Without a store, the delta and the bodies still follow.
boost::asio::awaitable<Result<void, core::ProviderError>> AccountRuntime::land_backfill_group(
    BackfillGroup group, std::string account_id, const writer::EventSink& sink) {
  if (group.headers.empty()) co_return Result<void, core::ProviderError>();
  core::SyncBatch batch{group.cursor, group.headers, {}, {}, {}};
  std::optional<core::FolderRole> role;
  // A mailbox missing from scope_roles is stored without a role.
  if (auto it = scope_roles.find(group.mailbox); it != scope_roles.end()) role = it->second;
  if (store) {
    auto written =
        co_await store->persist_batch(role, core::AccountId{account_id}, group.mailbox, batch, {});
    if (!written) co_return fail(sync_detail::store_failure(written.error()));
    writer::emit_contacts_changed(sink, std::move(*written));
  }
  // Clients get the stored form of a header where there is one, otherwise the one from the queue.
  auto wire = co_await stored_wire_headers(group.headers, account_id, group.cursor, store);
  sink.emit(core::engine_event::Delta{
      core::AccountId{account_id}, std::move(wire), {}, {}, group.cursor});
  co_return co_await enrich_bodies(account_id, group.mailbox, group.cursor,
                                   std::move(group.headers), sink);
}

}  // namespace orlin::account
