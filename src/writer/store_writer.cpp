/*
 * Runs named store operations as jobs under the store mutex and turns a job's abnormal end into a
 * `StorePanic` in the awaiting task. Store errors take the other route and come back as values.
 * Most operations are a single job; the recency repair chains several, carrying its position from
 * one to the next.
 */
#include "writer/store_writer.h"

#include <algorithm>
#include <utility>

namespace orlin::writer {

namespace asio = boost::asio;
using store::MailStore;
using store::StoreResult;

void store_panic(std::string text) {
  // The one place that raises: the runtime turns an exception escaping a task into its
  // "task panicked" report, which is exactly the fate of a task whose store is gone.
  throw StorePanic(text);
}

namespace detail {

// `failure` must not be null. The text can only be reached by rethrowing and catching it; a
// poisoned mutex, for instance, ends as "store blocking task panicked: store mutex poisoned".
void rethrow_as_task_panic(const std::exception_ptr& failure) {
  std::string why;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown exception";
  }
  store_panic(std::string(kStoreTaskPanicked) + ": " + why);
}

}  // namespace detail

asio::awaitable<StoreResult<void>> StoreWriter::persist_folders(
    std::string account_id, std::vector<store::FolderRecord> folders, FolderTreeWrite form) const {
  // The return type is spelled out because the branches return different things, and `{}` gives
  // nothing to deduce from.
  return with_store([account_id = std::move(account_id), folders = std::move(folders),
                     form](MailStore& s) -> StoreResult<void> {
    switch (form) {
      case FolderTreeWrite::Replace:
        return s.replace_account_folders(account_id, folders);
      case FolderTreeWrite::SeedIfAbsent: {
        // Whether anything was seeded is of no interest to the sync cycle.
        auto seeded = s.seed_account_folders_if_absent(account_id, folders);
        if (!seeded) return fail(std::move(seeded).error());
        return {};
      }
    }
    return {};
  });
}

asio::awaitable<StoreResult<std::vector<std::string>>> StoreWriter::list_cursor_mailboxes(
    std::string account_id) const {
  return with_store([account_id = std::move(account_id)](MailStore& s) {
    return s.list_cursor_mailboxes(account_id);
  });
}

asio::awaitable<StoreResult<std::optional<core::SyncCursor>>> StoreWriter::load_cursor(
    std::string account_id, std::string mailbox) const {
  return with_store([account_id = std::move(account_id), mailbox = std::move(mailbox)](
                        MailStore& s) { return s.load_cursor(account_id, mailbox); });
}

asio::awaitable<StoreResult<std::vector<std::pair<std::string, std::string>>>>
StoreWriter::heal_empty_imap_cursors() const {
  return with_store([](MailStore& s) { return s.heal_empty_imap_cursors(); });
}

namespace {

// A free coroutine taking the writer by value, so its frame owns a copy that lasts across the
// awaits.
asio::awaitable<StoreResult<RecencyRepairTotals>> repair_recency(StoreWriter writer,
                                                                 std::uint64_t batch) {
  auto pending =
      co_await writer.with_store([](MailStore& s) { return s.thread_recency_repair_pending(); });
  if (!pending) co_return fail(std::move(pending).error());
  RecencyRepairTotals totals;
  if (!*pending) co_return totals;
  // Empty for the first step; afterwards the row id the previous step handed back. A step without
  // one ends the loop, so steps moving 10, 0 and 5 rows total 15 rows in 3 steps.
  std::optional<std::int64_t> after;
  for (;;) {
    // One job per step: the mutex is released between steps.
    auto step = co_await writer.with_store(
        [after, batch](MailStore& s) { return s.repair_thread_recency_step(after, batch); });
    // The totals gathered so far are lost to the caller here.
    if (!step) co_return fail(std::move(step).error());
    totals.rows_moved += step->repaired;
    ++totals.steps;
    if (!step->next_after_rowid) break;
    after = step->next_after_rowid;
  }
  co_return totals;
}

}  // namespace

asio::awaitable<StoreResult<RecencyRepairTotals>> StoreWriter::repair_thread_recency_in_batches(
    std::uint64_t batch) const {
  // A batch of 0 becomes 1. The writer is copied at this call, before anything is awaited.
  return repair_recency(*this, std::max<std::uint64_t>(batch, 1));
}

}  // namespace orlin::writer
