// Per-mailbox sync: one provider pass of one mailbox from its resume cursor, recovering
// once from a refused cursor, staged against the thread cache, stored, committed and
// announced; then the mailbox's follow-up work (resync bookkeeping, bodies of the changed
// threads and of the retry backlog, attachment details).

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "account/account_runtime.h"
#include "account/fault_points.h"
#include "account/sync_cycle.h"
#include "account/sync_support.h"
#include "writer/store_jobs_runtime.h"

namespace orlin::account {

using sync_detail::emit_status;
using sync_detail::log;
using sync_detail::syncing;

namespace {

constexpr std::size_t kBodyRetryRefillBelow = 32;
constexpr std::uint64_t kExhaustedRecheckAfter = 120;
constexpr std::size_t kRetryPassBudget = 512;
constexpr std::size_t kAttachMetaRefillBelow = 32;

std::size_t count_for(const std::vector<BackfillItemHeader>& backlog, const std::string& mailbox) {
  std::size_t n = 0;
  for (const auto& e : backlog) n += e.mailbox == mailbox ? 1 : 0;
  return n;
}

// Whether a thread's new header differs from the one this runtime last stored for it in its
// read and star state at most: same messages, same newest message, same labels.
bool flags_only_change(const core::ThreadHeader* before, const core::ThreadHeader& after) {
  if (!before) return false;
  core::ThreadHeader same_flags = *before;
  same_flags.unread_count = after.unread_count;
  same_flags.starred = after.starred;
  return same_flags == after;
}

}  // namespace

std::optional<core::SyncCursor> AccountRuntime::initial_cursor_for(std::string_view mailbox) const {
  if (!cursor_template) return std::nullopt;
  if (const auto* g = std::get_if<core::sync_cursor::Graph>(&*cursor_template)) {
    (void)g;
    return core::sync_cursor::Graph{"", std::string(mailbox), false};
  }
  if (const auto* i = std::get_if<core::sync_cursor::Imap>(&*cursor_template)) {
    // No modification sequence yet: the model keeps that absent, and a present 0 would read
    // as "in step at mod-sequence 0", which turns a first fill into a UIDVALIDITY reset.
    return core::sync_cursor::Imap{std::string(mailbox), i->uid_validity, 1, std::nullopt,
                                   std::nullopt};
  }
  return std::nullopt;  // a Gmail account syncs one scope that carries its own position
}

CursorRestart AccountRuntime::reset_mailbox_cursor(std::string_view key, std::string_view mailbox) {
  std::optional<core::SyncCursor> dropped = cursors.reset(key);
  const std::string name(mailbox);
  resumed_mailboxes.erase(name);
  std::erase_if(backfill_queue, [&](const BackfillItem& item) { return item.mailbox == name; });
  resync_seen.insert_or_assign(name, std::set<core::ThreadId>{});
  log(account_id() + "/" + name +
      ": provider requires a full resync (cursor invalid); dropped the stale cursor " +
      (dropped ? "Some(" + core::diagnostic(*dropped) + ")" : std::string("None")) +
      " and resyncing this folder from scratch");
  if (name == "INBOX") return CursorRestart{true, std::nullopt};
  auto initial = initial_cursor_for(name);
  if (!initial) return CursorRestart{false, std::nullopt};
  return CursorRestart{true, std::move(initial)};
}

bool AccountRuntime::body_retry_read_due(const std::string& mailbox) const {
  return !body_retry_exhausted.contains(mailbox) &&
         count_for(body_retry, mailbox) < kBodyRetryRefillBelow;
}

boost::asio::awaitable<std::map<std::string, AccountRuntime::BodyRetryRead>>
AccountRuntime::start_backlog_reads(std::string account_id, std::vector<std::string> mailboxes) {
  std::map<std::string, BodyRetryRead> reads;
  if (!store || mailboxes.empty()) co_return reads;
  // The record is the account's: one store read, which every mailbox's pass then finds.
  if (!resync_seen_loaded.contains(mailboxes.front()))
    co_await hydrate_resync_seen(mailboxes.front());
  const auto ex = co_await boost::asio::this_coro::executor;
  for (const auto& mailbox : mailboxes) {
    // A mailbox whose backlog came up empty is looked at again by its own pass once its
    // recheck is due; that pass reads it then.
    if (reads.contains(mailbox) || !body_retry_read_due(mailbox)) continue;
    if (auto read = start_body_retry_read(ex, account_id, mailbox))
      reads.emplace(mailbox, std::move(*read));
  }
  co_return reads;
}

// The cycles pass the mailboxes in turn, so in a first sync of several mailboxes the step
// after a window is mostly another mailbox's backfill step: taking only this mailbox's own
// ahead would leave those windows waiting for their listing and bodies with the store idle.
// The next step is looked for in the mailboxes after this one in the cycle's order, then, in
// the next cycle, those before it and this one again. A mailbox passed on the way must have
// been synced before and be done with its backfill, so that its pass most likely registers
// nothing (what it does register drops the step taken ahead, as the provider checks);
// nothing is taken ahead of a mailbox's first pass, which comes with messages of its own,
// nor across a cycle that begins by landing queued backfill.
std::optional<core::SyncCursor> AccountRuntime::next_backfill_step(
    const std::string& account_id, const std::string& mailbox, const core::SyncCursor& new_cursor,
    bool pass_unfinished) const {
  const auto at = std::find(scope_mailboxes.begin(), scope_mailboxes.end(), mailbox);
  if (at == scope_mailboxes.end()) return std::nullopt;
  const std::size_t n = scope_mailboxes.size();
  const auto here = static_cast<std::size_t>(at - scope_mailboxes.begin());
  for (std::size_t step = 1; step <= n; ++step) {
    if (here + step == n && !backfill_queue.empty()) return std::nullopt;
    const std::size_t i = (here + step) % n;
    if (i == here)
      return pass_unfinished ? std::optional<core::SyncCursor>(new_cursor) : std::nullopt;
    const std::string& other = scope_mailboxes[i];
    const core::SyncCursor* held = cursors.get(cursor_key(account_id, other));
    if (!resumed_mailboxes.contains(other) || !held) return std::nullopt;
    if (core::is_mid_way(*held)) return *held;
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<MailboxSyncOutcome, core::ProviderError>>
AccountRuntime::sync_one_mailbox(std::string account_id, const writer::EventSink& sink,
                                 std::string mailbox, std::uint32_t index, std::uint32_t count,
                                 std::optional<BodyRetryRead> backlog_read) {
  emit_status(sink, account_id, syncing(index, count));

  if (body_retry_exhausted.contains(mailbox)) {
    std::uint64_t& idle = body_retry_idle_cycles[mailbox];
    ++idle;
    if (idle >= kExhaustedRecheckAfter) {
      // Read the stored backlog again from its newest thread.
      body_retry_exhausted.erase(mailbox);
      body_retry_page_cursor.erase(mailbox);
      body_retry_idle_cycles.erase(mailbox);
    }
  }
  if (!resync_seen_loaded.contains(mailbox)) co_await hydrate_resync_seen(mailbox);
  // The stored backlog is read while the pass asks the server: with a large store and
  // nothing owed, the read walks every thread of the folder (a tenth of a second at
  // 100,000 messages), and a restarted daemon's first cycle waited on it for each mailbox.
  if (!backlog_read && body_retry_read_due(mailbox)) {
    backlog_read =
        start_body_retry_read(co_await boost::asio::this_coro::executor, account_id, mailbox);
  }

  const std::string key = cursor_key(account_id, mailbox);
  std::optional<core::SyncCursor> cursor;
  // Whether the pass starts from the cursor the store holds (the runtime sets its cursors
  // from the store and after each commit).
  bool from_stored = false;
  if (const core::SyncCursor* held = cursors.get(key)) {
    cursor = *held;
    from_stored = true;
  } else if (mailbox != "INBOX") {
    cursor = initial_cursor_for(mailbox);
  }

  auto fetched = co_await fetch_batch(mailbox, cursor);
  if (backlog_read) co_await take_body_retry_read(account_id, mailbox, std::move(*backlog_read));
  if (!fetched && fetched.error().kind() == core::ProviderError::Kind::CursorInvalid) {
    CursorRestart restart = reset_mailbox_cursor(key, mailbox);
    if (!restart.restart) co_return fail(core::ProviderError::cursor_invalid());
    from_stored = false;
    // Make the reconcile the reset armed durable before the pass starts over.
    co_await persist_resync_seen(mailbox, {});
    fetched = co_await fetch_batch(mailbox, std::move(restart.cursor));
  }
  if (!fetched) co_return fail(std::move(fetched).error());
  core::SyncBatch batch = std::move(*fetched);

  const bool pass_unfinished = core::is_mid_way(batch.cursor);
  // A backfill window lists messages the store has not seen, so none of its threads can
  // settle without a fetch; when their bodies came with the listing, the window's headers,
  // removals and cursor wait for the first of them and share its transaction.
  const bool bodies_at_hand =
      pass_unfinished && batch.bodies_at_hand && batch.removed_messages.empty();
  bool run_again = pass_unfinished;
  const core::SyncCursor new_cursor = batch.cursor;
  std::vector<core::MessageId> removed_messages = batch.removed_messages;
  // The provider's index rows go into the transaction that stores the cursor, whichever
  // stores it; the provider hears of them once they are committed (what a refused batch
  // carried, it hands over again).
  std::optional<core::SyncIndexRows> index_rows = std::move(batch.index_rows);
  std::vector<core::ListedMessageState> message_states = std::move(batch.message_states);
  std::optional<core::SyncIndexRows> index_written;
  if (index_rows) {
    index_written = core::SyncIndexRows{
        index_rows->mailbox, index_rows->uid_validity, {}, {}, index_rows->through};
  }

  sync::StagedBatch staged = threads.stage(summary.account_id, std::move(batch));
  core::engine_event::Delta& delta = staged.event;
  // A thread removed on the server that this run never saw may still be stored from a run
  // before a restart (a reply stored alone before it joined its conversation, a message
  // deleted since): the removal goes to the store all the same, and the host hears of it
  // when the store held the thread and the write took it away.
  std::set<core::ThreadId> staged_ids;
  for (const auto& h : staged.apply.headers) staged_ids.insert(h.thread_id);
  std::vector<core::ThreadId> unseen_removed = std::move(staged.unseen_removed);
  std::vector<core::ThreadId> held_unseen;
  if (store && !unseen_removed.empty()) {
    auto held = co_await writer::store_jobs::thread_headers(*store, account_id, unseen_removed);
    // Nothing is committed: the next pass asks the provider for the same changes again.
    if (!held) co_return fail(sync_detail::store_failure(held.error()));
    std::set<core::ThreadId> stored_ids;
    for (const auto& h : *held) stored_ids.insert(h.thread_id);
    for (const auto& id : unseen_removed) {
      if (stored_ids.contains(id)) held_unseen.push_back(id);
    }
  }

  std::vector<core::ThreadHeader> deferred;
  if (!resumed_mailboxes.contains(mailbox) && delta.added.size() > sync_window) {
    // A first batch announces at most one window; the rest lands over later cycles.
    deferred.assign(
        std::make_move_iterator(delta.added.begin() + static_cast<std::ptrdiff_t>(sync_window)),
        std::make_move_iterator(delta.added.end()));
    delta.added.resize(sync_window);
    run_again = true;
  }

  // Judged against the headers held before this batch is committed over them.
  std::set<core::ThreadId> flag_changes;
  for (const auto& h : delta.updated) {
    if (flags_only_change(threads.cached(h.thread_id), h)) flag_changes.insert(h.thread_id);
  }
  // A thread whose bodies are still owed (queued for a later window or a retry) keeps its fetch.
  std::set<core::ThreadId> owed;
  for (const auto& item : backfill_queue) owed.insert(item.header.thread_id);
  for (const auto& e : body_retry) owed.insert(e.header.thread_id);

  std::vector<core::ThreadHeader> changed_list = delta.added;
  changed_list.insert(changed_list.end(), delta.updated.begin(), delta.updated.end());
  const bool changed = !changed_list.empty() || !delta.removed.empty() || !held_unseen.empty();

  core::SyncBatch to_store;
  to_store.cursor = new_cursor;
  to_store.added = changed_list;
  to_store.added.insert(to_store.added.end(), deferred.begin(), deferred.end());
  to_store.removed = delta.removed;
  to_store.removed.insert(to_store.removed.end(), unseen_removed.begin(), unseen_removed.end());
  to_store.removed_messages = std::move(removed_messages);
  to_store.index_rows = std::move(index_rows);
  to_store.message_states = std::move(message_states);
  std::optional<core::FolderRole> role;
  if (auto it = scope_roles.find(mailbox); it != scope_roles.end()) role = it->second;

  if (resync_seen.contains(mailbox)) co_await persist_resync_seen(mailbox, to_store.added);

  // Threads the write deleted because it took their last message (a message deleted on the
  // server, or moved under another thread): gone from the store, so removed for the host.
  std::vector<core::ThreadId> emptied;
  // Threads that only left this folder: one whose messages are still owed is fetched by this
  // pass, as its home folder, where the stored backlog is read, may now be one whose pages
  // were read already.
  std::vector<core::ThreadHeader> left_folder;
  // What follows the commit of the window's headers and cursor: the runtime takes the batch
  // as its own and the host is told.
  auto headers_stored = [&]() -> boost::asio::awaitable<void> {
    if (index_written && store) provider->index_rows_stored(*index_written);
    threads.commit(std::move(staged.apply));
    cursors.set(key, new_cursor);
    cursor_template = new_cursor;
    resumed_mailboxes.insert(mailbox);
    for (auto& h : deferred)
      backfill_queue.push_back(BackfillItem{mailbox, std::move(h), new_cursor});
    if (auto armed = resync_seen.find(mailbox); armed != resync_seen.end()) {
      for (const auto& h : to_store.added) armed->second.insert(h.thread_id);
    }
    // A thread that only left this folder (it keeps another folder's label: a message moved,
    // a mailbox renamed) stays stored: for the host it changed, it was not removed.
    std::vector<core::ThreadHeader> still_stored;
    std::vector<core::ThreadId> check;
    for (const auto& id : delta.removed) {
      if (!staged_ids.contains(id)) check.push_back(id);
    }
    check.insert(check.end(), held_unseen.begin(), held_unseen.end());
    if (store && !check.empty()) {
      auto kept = co_await writer::store_jobs::thread_headers(*store, account_id, check);
      if (kept) {
        std::set<core::ThreadId> kept_ids;
        for (auto& h : *kept) {
          kept_ids.insert(h.thread_id);
          threads.insert(h);
          left_folder.push_back(h);
          still_stored.push_back(std::move(h));
        }
        std::erase_if(delta.removed,
                      [&](const core::ThreadId& id) { return kept_ids.contains(id); });
        for (auto& id : held_unseen) {
          if (!kept_ids.contains(id)) delta.removed.push_back(std::move(id));
        }
      } else {
        log(account_id + "/" + mailbox + ": could not read back " + std::to_string(check.size()) +
            " removed thread(s) (" + kept.error().display() +
            "); the host is told of the removals as the server reported them");
      }
    }

    for (auto& id : emptied) {
      threads.remove(id);
      if (std::find(delta.removed.begin(), delta.removed.end(), id) == delta.removed.end()) {
        delta.removed.push_back(std::move(id));
      }
    }

    // Both lists read back in one store job, then split where the added ones end.
    const auto added_count = static_cast<std::ptrdiff_t>(delta.added.size());
    std::vector<core::ThreadHeader> announced = std::move(delta.added);
    announced.insert(announced.end(), std::make_move_iterator(delta.updated.begin()),
                     std::make_move_iterator(delta.updated.end()));
    auto added = co_await stored_wire_headers(std::move(announced), account_id, new_cursor, store);
    std::vector<core::ThreadHeader> updated(std::make_move_iterator(added.begin() + added_count),
                                            std::make_move_iterator(added.end()));
    added.erase(added.begin() + added_count, added.end());
    updated.insert(updated.end(), std::make_move_iterator(still_stored.begin()),
                   std::make_move_iterator(still_stored.end()));
    sink.emit(core::engine_event::Delta{core::AccountId{account_id}, std::move(added),
                                        std::move(updated), std::move(delta.removed), new_cursor});
    emit_status(sink, account_id, syncing(index + 0.5, count));
  };

  // Bodies: the changed threads first, then the backlog a batch at a time.
  std::set<core::ThreadId> changed_ids;
  for (const auto& h : changed_list) changed_ids.insert(h.thread_id);
  std::vector<core::ThreadHeader> retries = take_body_retry(mailbox);
  std::erase_if(retries,
                [&](const core::ThreadHeader& h) { return changed_ids.contains(h.thread_id); });
  if (store && bodies_at_hand && deferred.empty() && flag_changes.empty() &&
      !changed_list.empty() && !resync_seen.contains(mailbox)) {
    HeldWindow window{std::move(to_store), headers_stored, false, std::nullopt};
    // When the next pass the cycles make is a backfill step, the provider takes it while
    // this window is stored.
    window.ahead = next_backfill_step(account_id, mailbox, new_cursor, pass_unfinished);
    auto enriched =
        co_await enrich_bodies(account_id, mailbox, new_cursor, changed_list, sink, &window);
    if (!enriched) {
      // When the window itself was not committed, the next pass lists it again.
      for (auto& h : retries) queue_body_retry(mailbox, std::move(h));
      co_return fail(std::move(enriched).error());
    }
  } else {
    // A pass that found nothing (a mailbox whose numbers did not move) has nothing to
    // commit: its cursor is the one stored, and a transaction writing it again would cost
    // every such mailbox of every cycle a commit.
    const bool nothing_to_store = from_stored && cursor && *cursor == new_cursor &&
                                  to_store.added.empty() && to_store.removed.empty() &&
                                  to_store.removed_messages.empty() && !to_store.index_rows &&
                                  to_store.message_states.empty();
    if (store && !nothing_to_store) {
      auto written =
          co_await store->persist_batch(role, summary.account_id, mailbox, to_store, {}, &emptied);
      // Nothing is committed: the next pass asks the provider for the same changes again.
      if (!written) co_return fail(sync_detail::store_failure(written.error()));
      writer::emit_contacts_changed(sink, std::move(*written));
    }

    if (store) fault_point("sync.headers_stored");
    co_await headers_stored();

    if (!pass_unfinished && resync_seen.contains(mailbox)) {
      co_await reconcile_after_resync(mailbox, new_cursor, sink);
    }

    // A change that leaves a thread's messages as stored (flags, mostly) is written without
    // fetching the bodies again.
    std::vector<core::ThreadHeader> settle;
    for (const auto& h : changed_list) {
      if (!owed.contains(h.thread_id)) settle.push_back(h);
    }
    std::erase_if(flag_changes, [&](const core::ThreadId& id) { return owed.contains(id); });
    auto settled = co_await apply_flag_changes(account_id, std::move(settle),
                                               std::move(flag_changes), new_cursor, sink);
    if (!settled) {
      // The store refused the write: each changed thread is owed its fetch.
      for (const auto& h : changed_list) queue_body_retry(mailbox, h);
      for (auto& r : retries) queue_body_retry(mailbox, std::move(r));
      co_return fail(std::move(settled).error());
    }
    std::vector<core::ThreadHeader> to_fetch;
    for (const auto& h : changed_list) {
      if (!settled->contains(h.thread_id)) to_fetch.push_back(h);
    }
    if (!to_fetch.empty()) {
      auto enriched =
          co_await enrich_bodies(account_id, mailbox, new_cursor, std::move(to_fetch), sink);
      if (!enriched) {
        for (auto& h : retries) queue_body_retry(mailbox, std::move(h));
        co_return fail(std::move(enriched).error());
      }
    }
  }
  // A thread that only left this folder is fetched again when its messages are still owed,
  // and from Graph always: the message that left may be in a folder no pass follows now,
  // where nothing would report its deletion, and a read of the thread leaves it out.
  if (!std::holds_alternative<core::sync_cursor::Graph>(new_cursor))
    left_folder = co_await owed_among(account_id, std::move(left_folder));
  for (auto& h : left_folder) {
    const bool queued = std::any_of(retries.begin(), retries.end(),
                                    [&](const auto& r) { return r.thread_id == h.thread_id; });
    if (!queued && !changed_ids.contains(h.thread_id)) retries.push_back(std::move(h));
  }
  std::size_t retried = 0;
  while (!retries.empty()) {
    retried += retries.size();
    std::set<core::ThreadId> tried;
    for (const auto& h : retries) tried.insert(h.thread_id);
    // A retry writes its thread's header with the bodies: the one the store holds now, not
    // the one it was queued with, whose labels a pass since may have taken off the thread.
    auto current = co_await stored_retry_headers(account_id, retries);
    if (!current) {
      for (auto& h : retries) queue_body_retry(mailbox, std::move(h));
      break;
    }
    retries = std::move(*current);
    if (!retries.empty()) {
      auto enriched =
          co_await enrich_bodies(account_id, mailbox, new_cursor, std::move(retries), sink);
      if (!enriched) co_return fail(std::move(enriched).error());
    }
    bool failed_again = false;
    for (const auto& e : body_retry) {
      failed_again = failed_again || (e.mailbox == mailbox && tried.contains(e.header.thread_id));
    }
    if (failed_again || retried >= kRetryPassBudget) break;
    if (!body_retry_exhausted.contains(mailbox) &&
        count_for(body_retry, mailbox) < kBodyRetryRefillBelow) {
      co_await hydrate_body_retry(account_id, mailbox);
    }
    retries = take_body_retry(mailbox);
    std::erase_if(retries,
                  [&](const core::ThreadHeader& h) { return tried.contains(h.thread_id); });
  }

  std::string home;
  for (const auto& m : scope_mailboxes) {
    if (m == "INBOX") home = m;
  }
  if (home.empty() && !scope_mailboxes.empty()) home = scope_mailboxes.front();
  if (std::holds_alternative<core::sync_cursor::Graph>(new_cursor) && mailbox == home &&
      !attach_meta_scan_done && attach_meta_retry.size() < kAttachMetaRefillBelow) {
    co_await hydrate_attach_meta_retry(mailbox);
  }
  auto details = co_await attach_meta_backfill_pass(mailbox, new_cursor, sink);
  if (!details) co_return fail(std::move(details).error());

  // `idle` tells the host that what was announced is complete: while bodies of announced
  // threads are still owed (their fetch failed and waits for the account's backoff), the
  // account is still syncing, and a fetch of this cycle that failed on the way (a link that
  // timed out, a dropped session) is said, not only written to standard error.
  const bool bodies_owed = !body_retry.empty();
  if (bodies_owed && body_fetch_failure) {
    emit_status(sink, account_id, core::sync_state::Error{body_fetch_failure->text()});
  } else if (run_again || bodies_owed) {
    emit_status(sink, account_id, syncing(static_cast<double>(index) + 1.0, count));
  } else {
    emit_status(sink, account_id, core::sync_state::Idle{});
  }
  co_return MailboxSyncOutcome{run_again, changed};
}

}  // namespace orlin::account
