/*
 * Keeps mail changes in a database until the provider has accepted them, so they survive a lost
 * connection. An enqueued task is either merged into a waiting one or inserted; replay then takes
 * chains of operations per message and reports outcomes through the mark_ methods or
 * apply_failure_for, which chooses between retry, failed and dead. Access to the store goes
 * through a Locked holder, which serializes callers and shuts the queue for good if an exception
 * escapes while it is held. Due times and row times come from one clock.
 */
#include "account/offline_op_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "account/snooze.h"
#include "core/text.h"

namespace orlin::account {

namespace mt = core::mail_task;
using store::StoreError;
using store::StoreResult;

// Truncates to whole milliseconds, and a clock set before 1970 gives 0 instead of a negative time.
std::int64_t wall_ms(const core::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Decides whether a task may wait in the queue and under which keys. The target key groups the
// operations of one message; the coalesce key marks wishes that replace each other. It leaves out
// the wanted value, so marking m1 read and then unread both give "unread:m1" and the later one
// wins. No result means the task cannot be queued.
std::optional<QueueMeta> queue_meta(const core::MailTask& task) {
  return std::visit(
      [](const auto& t) -> std::optional<QueueMeta> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, mt::SetUnread>) {
          return QueueMeta{t.message_id.text, "unread:" + t.message_id.text};
        } else if constexpr (std::is_same_v<T, mt::SetStarred>) {
          return QueueMeta{t.message_id.text, "starred:" + t.message_id.text};
        } else if constexpr (std::is_same_v<T, mt::AddLabel> || std::is_same_v<T, mt::RemoveLabel>) {
          // Adding and removing one label share a key: the later wish replaces the earlier.
          return QueueMeta{t.message_id.text, "label:" + t.message_id.text + ":" + t.label.text()};
        } else if constexpr (std::is_same_v<T, mt::Archive> || std::is_same_v<T, mt::Move>) {
          // No coalesce key: each archive or move gets its own row, and enqueue stops its search
          // for a merge partner there.
          return QueueMeta{t.message_id.text, std::nullopt};
        } else {
          return std::nullopt;
        }
      },
      task);
}

bool is_queueable(const core::MailTask& task) { return queue_meta(task).has_value(); }

// Sorts an error into worth repeating (Retry), refused (Failed) or pointless because the target is
// gone (Dead). It looks at the error alone; apply_failure_for adds the rule that depends on the
// task.
FailureClass classify_failure(const core::ProviderError& error) {
  using Kind = core::ProviderError::Kind;
  const std::string& text = error.detail();
  switch (error.kind()) {
    case Kind::Auth:
      // A dropped session is not a refusal of the credentials: reconnecting fixes it.
      return text.find("not connected") != std::string::npos ? FailureClass::Retry
                                                             : FailureClass::Failed;
    case Kind::Network:
      return FailureClass::Retry;
    case Kind::Remote: {
      // Remote errors are told apart by their wording, matched as lower-case substrings:
      // "Temporary failure" contains "temporar" and is retried, while "mailbox is read-only"
      // matches nothing and fails.
      const std::string lower = core::ascii_lower(text);
      for (std::string_view transient :
           {"timeout", "temporar", "429", "503", "502", "500", "unavailable"}) {
        if (lower.find(transient) != std::string::npos) return FailureClass::Retry;
      }
      return FailureClass::Failed;
    }
    case Kind::CursorInvalid:
      return FailureClass::Failed;
    case Kind::NotFound:
      return FailureClass::Dead;
    case Kind::Unsupported:
      return FailureClass::Failed;
    case Kind::Store:
      return FailureClass::Retry;
    case Kind::PreTransport:
      return FailureClass::Retry;
    case Kind::Certificate:
      return FailureClass::Retry;
  }
  // Reached just for a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new kind is left out.
  return FailureClass::Failed;
}

// Doubles from one second up to five minutes: 0 or 1 attempts give 1000 ms, 2 give 2000, 9 give
// 256000, and 10 would give 512000 but is cut to 300000. Limiting the shift to 16 keeps it defined
// for any attempt count.
std::int64_t retry_delay_ms(std::uint32_t attempts) {
  const std::uint64_t a = attempts == 0 ? 0 : attempts - 1;
  const std::uint64_t delay = std::uint64_t{1000} << std::min<std::uint64_t>(a, 16);
  return static_cast<std::int64_t>(std::min<std::uint64_t>(delay, 300'000));
}

namespace {

[[noreturn]] void queue_panic() { throw std::logic_error(std::string(kOpQueuePoisoned)); }

bool is_live_status(std::string_view status) {
  return status == store::op_status::kPending || status == store::op_status::kInFlight;
}

// A row's stored task is an archive or a move: a change queued after it never merges into
// one queued before it.
bool is_barrier(const store::OpQueueRow& row) {
  // A row whose task cannot be parsed does not count as a barrier.
  auto task = core::parse_mail_task(row.task_json);
  return task && (std::holds_alternative<mt::Archive>(*task) || std::holds_alternative<mt::Move>(*task));
}

}  // namespace

OfflineOpQueue::OfflineOpQueue(store::OpQueueStore store, core::Clock& clock)
    : store_(std::move(store)), clock_(&clock) {
  // Row bookkeeping times follow the same clock as the due times.
  core::Clock* c = clock_;
  // The callback holds the clock's pointer, not the queue's, so it does not depend on where the
  // queue lives. The clock must outlive the queue.
  store_.set_clock_for_testing([c] { return wall_ms(*c); });
}

StoreResult<std::shared_ptr<OfflineOpQueue>> OfflineOpQueue::open(const std::filesystem::path& path,
                                                                  core::Clock& clock) {
  auto opened = store::OpQueueStore::open(path);
  if (!opened) return fail(std::move(opened).error());
  return std::make_shared<OfflineOpQueue>(std::move(*opened), clock);
}

StoreResult<std::shared_ptr<OfflineOpQueue>> OfflineOpQueue::open_in_memory(core::Clock& clock) {
  auto opened = store::OpQueueStore::open_in_memory();
  if (!opened) return fail(std::move(opened).error());
  return std::make_shared<OfflineOpQueue>(std::move(*opened), clock);
}

// Takes the mutex and then refuses with a thrown logic_error if an earlier holder poisoned the
// queue. The number of exceptions in flight is noted for the destructor to compare with.
OfflineOpQueue::Locked::Locked(OfflineOpQueue& queue)
    : queue_(&queue), lock_(queue.mutex_), uncaught_(std::uncaught_exceptions()) {
  if (queue_->poisoned_) {
    lock_.unlock();
    queue_panic();
  }
}

// Compares counts instead of asking whether any exception is in flight: a holder created during
// someone else's unwinding sees 1 before and 1 after and poisons nothing, while one left by its
// own exception sees 0 and then 1. The body runs before the lock member is released, so the flag
// is written under the mutex.
OfflineOpQueue::Locked::~Locked() {
  // Leaving a holder by an exception may leave a transaction half done: nobody else may use
  // the database after that.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) queue_->poisoned_ = true;
}

OfflineOpQueue::Locked OfflineOpQueue::lock() { return Locked(*this); }

StoreResult<std::size_t> OfflineOpQueue::purge_account(const std::string& account_id) {
  auto l = lock();
  return l->purge_account(account_id);
}

StoreResult<std::size_t> OfflineOpQueue::rekey_account(const std::string& from_account_id,
                                                       const std::string& to_account_id) {
  auto l = lock();
  return l->rekey_account(from_account_id, to_account_id);
}

// Merges the task into a live row with the same coalesce key if no barrier lies between, and
// otherwise inserts a new row. Tasks without queue keys are answered with NotQueueable, which is
// an outcome and not an error.
StoreResult<EnqueueOutcome> OfflineOpQueue::enqueue(const std::string& account_id,
                                                    const core::MailTask& task) {
  auto meta = queue_meta(task);
  if (!meta) return EnqueueOutcome{enqueue_outcome::NotQueueable{}};
  MoveClass snooze = classify_move(task);
  // Refused before the lock is taken and anything is written, so a bad snooze leaves no row
  // behind.
  if (const auto* invalid = std::get_if<move_class::Invalid>(&snooze)) {
    return fail(StoreError::serde("snooze refused: " + invalid->text));
  }
  const std::string payload = core::to_json(task);

  // Held across the read, the rewrite and the insert, so two enqueues never act on a state
  // the other has not seen.
  auto l = lock();
  store::OpQueueStore& st = l.store();
  if (meta->coalesce_key) {
    auto live = st.list_live(account_id);
    if (!live) return fail(std::move(live).error());
    // Walks from the newest row back, so the first barrier met is the latest one. For m1 with rows
    // star, archive, a new star change meets the archive first, stops and is inserted behind it;
    // without the archive it would overwrite the star row.
    for (auto it = live->rbegin(); it != live->rend(); ++it) {
      const store::OpQueueRow& row = *it;
      // Rows of other messages neither match nor block.
      if (row.target_key != meta->target_key) continue;
      if (!row.coalesce_key || is_barrier(row)) break;
      // A row the remote has already acknowledged is passed over: its change has been made, so the
      // new wish must not be written into it.
      if (*row.coalesce_key == *meta->coalesce_key && !row.remote_acked &&
          is_live_status(row.status)) {
        auto replaced = st.replace_task(row.id, payload);
        if (!replaced) return fail(std::move(replaced).error());
        // The rewritten row keeps its id and thus its place among the message's operations.
        return EnqueueOutcome{enqueue_outcome::Coalesced{row.id}};
      }
    }
  }

  store::NewOp op{account_id, payload, meta->target_key, meta->coalesce_key};
  // The row and the snooze's wake time are written in one transaction, so a snooze is not queued
  // without its wake time, nor a wake time changed without its row. A failing step leaves through
  // TRY with its error.
  auto inserted = st.in_transaction([&](store::OpQueueStore& tx) -> StoreResult<std::int64_t> {
    const std::int64_t id = TRY(tx.insert_pending(op));
    if (const auto* un = std::get_if<move_class::Unsnooze>(&snooze)) {
      TRY(clear_resurface(tx, account_id, un->message_id));
    } else if (const auto* sn = std::get_if<move_class::Snooze>(&snooze)) {
      TRY(arm_resurface(tx, account_id, sn->message_id, sn->wake_ms));
    }
    return id;
  });
  if (!inserted) return fail(std::move(inserted).error());
  return EnqueueOutcome{enqueue_outcome::Inserted{*inserted}};
}

// Queues the discarding of a draft at most once while such a row is live, so repeated calls are
// harmless. The lock spans the scan and the insert, which keeps two callers from both finding
// nothing.
StoreResult<void> OfflineOpQueue::enqueue_resend_cleanup(const std::string& account_id,
                                                         const std::string& draft_id) {
  auto l = lock();
  auto live = l->list_live(account_id);
  if (!live) return fail(std::move(live).error());
  for (const store::OpQueueRow& row : *live) {
    auto task = core::parse_mail_task(row.task_json);
    // An unreadable row cannot be compared and must not block the cleanup, so it is skipped.
    if (!task) continue;
    const auto* discard = std::get_if<mt::DiscardDraft>(&*task);
    if (discard && discard->draft_id == draft_id) return {};
  }
  core::MailTask cleanup = mt::DiscardDraft{draft_id};
  // Inserted directly because queue_meta gives no keys for a discard and enqueue would turn it
  // away. The prefixed draft id is its target key, which gives it a chain apart from those of
  // messages.
  store::NewOp op{account_id, core::to_json(cleanup), std::string(kResendCleanupPrefix) + draft_id,
                  std::nullopt};
  auto inserted = l->insert_pending(op);
  if (!inserted) return fail(std::move(inserted).error());
  return {};
}

StoreResult<core::MailTask> OfflineOpQueue::task_of(const Row& row) {
  auto task = core::parse_mail_task(row.task_json);
  if (!task) return fail(StoreError::serde(task.error().text()));
  return std::move(*task);
}

StoreResult<void> OfflineOpQueue::claim_inflight(std::int64_t op_id) {
  auto l = lock();
  return l->claim_inflight(op_id);
}

StoreResult<void> OfflineOpQueue::mark_remote_acked(std::int64_t op_id) {
  auto l = lock();
  return l->mark_remote_acked(op_id);
}

StoreResult<void> OfflineOpQueue::mark_done(std::int64_t op_id) {
  auto l = lock();
  return l->mark_done(op_id);
}

// Reads the row's attempt count and sets the next due time under one lock, so the count cannot
// change in between. A row with 3 attempts becomes due 4000 ms from now; an unknown id gives
// not_found.
StoreResult<void> OfflineOpQueue::mark_retry(std::int64_t op_id, const std::string& error) {
  auto l = lock();
  auto row = l->get(op_id);
  if (!row) return fail(std::move(row).error());
  if (!*row) return fail(StoreError::not_found(fmt::format("op {}", op_id)));
  const std::int64_t now = now_ms();
  const std::int64_t delay = retry_delay_ms((*row)->attempts);
  // Tested by subtraction, since adding first could overflow; a time too large to represent
  // becomes the maximum.
  const std::int64_t next = now > std::numeric_limits<std::int64_t>::max() - delay
                                ? std::numeric_limits<std::int64_t>::max()
                                : now + delay;
  return l->mark_retry(op_id, next, error);
}

StoreResult<void> OfflineOpQueue::mark_failed(std::int64_t op_id, const std::string& error) {
  auto l = lock();
  return l->mark_failed(op_id, error);
}

StoreResult<void> OfflineOpQueue::mark_dead(std::int64_t op_id, const std::string& error) {
  auto l = lock();
  return l->mark_dead(op_id, error);
}

StoreResult<FailureClass> OfflineOpQueue::apply_failure_for(std::int64_t op_id,
                                                            const core::MailTask& task,
                                                            const core::ProviderError& error) {
  FailureClass cls = classify_failure(error);
  // A send that may have left is never repeated: only a read-state or star change, which
  // is harmless to apply twice, keeps the ordinary network retry.
  const bool harmless = std::holds_alternative<mt::SetUnread>(task) ||
                        std::holds_alternative<mt::SetStarred>(task);
  // A network error normally means Retry. With the uncertain-send tag a move turns to Failed,
  // while a star change stays on Retry.
  if (error.kind() == core::ProviderError::Kind::Network &&
      error.detail().find(kSendUncertainTag) != std::string::npos && !harmless) {
    cls = FailureClass::Failed;
  }
  return apply_class(op_id, cls, error);
}

// Records the class through the matching mark_ method, which takes the lock itself, so none is
// held here. If the record cannot be written the caller gets the store's error instead of the
// class.
StoreResult<FailureClass> OfflineOpQueue::apply_class(std::int64_t op_id, FailureClass cls,
                                                      const core::ProviderError& error) {
  const std::string text = error.text();
  StoreResult<void> recorded;
  switch (cls) {
    case FailureClass::Retry:
      recorded = mark_retry(op_id, text);
      break;
    case FailureClass::Failed:
      recorded = mark_failed(op_id, text);
      break;
    case FailureClass::Dead:
      recorded = mark_dead(op_id, text);
      break;
  }
  if (!recorded) return fail(std::move(recorded).error());
  return cls;
}

StoreResult<std::vector<OfflineOpQueue::Row>> OfflineOpQueue::list_replayable(
    const std::string& account_id) {
  auto l = lock();
  return l->list_replayable(account_id, now_ms());
}

StoreResult<std::vector<OfflineOpQueue::Row>> OfflineOpQueue::list_for_reconnect(
    const std::string& account_id) {
  auto l = lock();
  return l->list_for_reconnect(account_id);
}

StoreResult<std::vector<OfflineOpQueue::Row>> OfflineOpQueue::list_surfaced(
    const std::string& account_id) {
  auto l = lock();
  return l->list_surfaced(account_id);
}

StoreResult<void> OfflineOpQueue::dismiss(std::int64_t op_id) {
  auto l = lock();
  return l->dismiss(op_id);
}

StoreResult<std::optional<OfflineOpQueue::Row>> OfflineOpQueue::get(std::int64_t op_id) {
  auto l = lock();
  return l->get(op_id);
}

// Splits the live rows into one chain per target key, in the store's order. Unless replay_all is
// set, chains whose first row is not yet due are left out. With rows 4 and 7 for m1, row 5 for m2,
// and 5 and 7 due, just m2's chain is returned, because 4 still holds 7 back.
StoreResult<std::vector<OfflineOpQueue::Chain>> OfflineOpQueue::replay_groups(
    const std::string& account_id, bool replay_all) {
  auto live = list_for_reconnect(account_id);
  if (!live) return fail(std::move(live).error());
  std::set<std::int64_t> due;
  if (!replay_all) {
    auto replayable = list_replayable(account_id);
    if (!replayable) return fail(std::move(replayable).error());
    for (const Row& row : *replayable) due.insert(row.id);
  }
  std::vector<Chain> chains;
  std::map<std::string, std::size_t> chain_of;  // target key -> index in chains
  for (Row& row : *live) {
    // The current size is the index the new chain will get; for a known key try_emplace keeps the
    // stored index.
    auto [it, fresh] = chain_of.try_emplace(row.target_key, chains.size());
    if (fresh) chains.emplace_back();
    // A chain gets its first row in the same pass that creates it, so none is empty when its front
    // is read below.
    chains[it->second].push_back(std::move(row));
  }
  // Only the head decides: a later operation of a message never overtakes an earlier one.
  std::erase_if(chains, [&](const Chain& c) { return !replay_all && !due.contains(c.front().id); });
  return chains;
}

// Live rows of the same target with a smaller id, meaning those that must go before op_id: with
// rows 4, 7 and 9, op 7 gets row 4.
StoreResult<std::vector<OfflineOpQueue::Row>> OfflineOpQueue::live_predecessors(
    const std::string& account_id, const std::string& target_key, std::int64_t op_id) {
  auto live = list_for_reconnect(account_id);
  if (!live) return fail(std::move(live).error());
  std::vector<Row> out;
  for (Row& row : *live) {
    if (row.target_key == target_key && row.id < op_id) out.push_back(std::move(row));
  }
  return out;
}

// A row that no longer exists counts as not live; an error is returned just when the store cannot
// be read.
StoreResult<bool> OfflineOpQueue::is_live(std::int64_t op_id) {
  auto row = get(op_id);
  if (!row) return fail(std::move(row).error());
  return row->has_value() && is_live_status((*row)->status);
}

}  // namespace orlin::account
