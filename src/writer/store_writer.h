#pragma once
// How every part of the daemon reaches the store: one `MailStore` behind one mutex, taken in
// the order it is asked for, and `StoreWriter`, which runs store jobs on the runtime's
// blocking pool while holding it.
//
// A store job is a callable taking `store::MailStore&`: as a rule one store call, sometimes
// a short sequence with the caller's deciding logic between them (read, then write or not),
// all under one hold of the mutex. A job owns its inputs (they are moved in when it is
// made) and never refers to the caller's memory. The mutex is taken and released on the
// pool thread inside the job's run; nobody holds it across an await, and the awaiting task
// holds nothing while it waits. Once handed to the pool a job runs to completion even when
// its caller stops waiting; its result is then discarded.
//
// Store errors are values: a job returns its calls' `StoreError`s unchanged and the writer
// neither retries, logs nor translates them. Two failures are not values. A job that ends
// by an exception while it holds the mutex poisons the mutex for good: every later lock
// fails with "store mutex poisoned" without touching the store. And a caller whose job
// ended abnormally (that exception, a poisoned mutex) fails with "store blocking task
// panicked: " + the job's failure. Both travel as `StorePanic`, which nothing in the daemon
// catches: the calling task unwinds and takes the runtime's panic path.
//
// Every operation here takes what it needs when it is called: the store handle, the pool
// and the job's inputs are copied or moved into the returned operation, which the caller
// owns and may await later. Neither the writer nor the caller's arguments are read again
// (a writer may be a temporary; a batch may go out of scope before the await).
//
// `GuardedStore` and `StoreWriter` may be used from any thread; copies of a writer share
// the store, the mutex and the pool.

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/provider/cursor.h"
#include "core/provider/model.h"
#include "core/runtime.h"
#include "store/mail_records.h"
#include "store/store.h"

namespace orlin::writer {

inline constexpr std::string_view kStoreMutexPoisoned = "store mutex poisoned";
inline constexpr std::string_view kStoreTaskPanicked = "store blocking task panicked";

// An unrecoverable failure of a store user (see the file comment).
class StorePanic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ends the calling task with `text` on the runtime's panic path.
[[noreturn]] void store_panic(std::string text);

// A mutex taken in the order it was asked for. A caller that lets go and asks again queues
// behind everyone already waiting, so a long writer working in bounded holds (an import)
// lets a waiting command in between two holds; a plain mutex let the thread that had just
// released it win it straight back, hold after hold. Long writers ask with
// `lock_after_commands`: they take their turns in order among themselves, but only while
// no command waits, so a command waits for at most the hold in progress, never for the
// next hold of a second import queued before it. Not recursive.
class TurnLock {
 public:
  void lock() { take(commands_, false); }
  void lock_after_commands() { take(long_writers_, true); }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    turn_.notify_all();
  }
  // How many callers wait for their turn (the holder not counted).
  std::uint64_t waiting() const {
    std::lock_guard guard(mutex_);
    return commands_.waiting() + long_writers_.waiting();
  }

 private:
  struct Queue {
    std::uint64_t next = 0;     // the ticket the next caller draws
    std::uint64_t serving = 0;  // the ticket that may take the lock next
    std::uint64_t waiting() const { return next - serving; }
  };
  void take(Queue& queue, bool after_commands) {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = queue.next++;
    turn_.wait(guard, [&] {
      return !held_ && queue.serving == ticket && !(after_commands && commands_.waiting() > 0);
    });
    ++queue.serving;
    held_ = true;
  }

  mutable std::mutex mutex_;
  std::condition_variable turn_;
  bool held_ = false;
  Queue commands_;
  Queue long_writers_;
};

// The process's one store behind its mutex, with the poisoned flag.
class GuardedStore {
 public:
  explicit GuardedStore(std::unique_ptr<store::MailStore> store) : store_(std::move(store)) {}
  GuardedStore(const GuardedStore&) = delete;
  GuardedStore& operator=(const GuardedStore&) = delete;

  // Runs `f(store)` holding the mutex and returns what it returns. Blocks while another
  // thread holds the mutex or waited for it first (callers take it in the order they asked),
  // so call it only from a blocking-pool job. A poisoned mutex is
  // a StorePanic("store mutex poisoned") and `f` does not run; an exception escaping `f`
  // poisons the mutex and goes on.
  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    if (poisoned_) store_panic(std::string(kStoreMutexPoisoned));
    PoisonOnUnwind guard(poisoned_);
    return std::forward<F>(f)(*store_);
  }
  // The same for one hold of a long writer: taken only while no command waits (see TurnLock).
  template <class F>
  decltype(auto) with_lock_after_commands(F&& f) {
    mutex_.lock_after_commands();
    std::lock_guard lock(mutex_, std::adopt_lock);
    if (poisoned_) store_panic(std::string(kStoreMutexPoisoned));
    PoisonOnUnwind guard(poisoned_);
    return std::forward<F>(f)(*store_);
  }

  bool poisoned() {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  // How many callers wait for the mutex.
  std::uint64_t waiting() const { return mutex_.waiting(); }

 private:
  // Sets the flag when its scope is left by an exception (still under the mutex: the guard
  // is destroyed before the lock).
  class PoisonOnUnwind {
   public:
    explicit PoisonOnUnwind(bool& flag) : flag_(flag), uncaught_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > uncaught_) flag_ = true;
    }
    PoisonOnUnwind(const PoisonOnUnwind&) = delete;
    PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

   private:
    bool& flag_;
    int uncaught_;
  };

  TurnLock mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  std::unique_ptr<store::MailStore> store_;
};

using SharedStore = std::shared_ptr<GuardedStore>;

template <class Job>
using JobResult = std::invoke_result_t<Job&, store::MailStore&>;

namespace detail {
// What comes back from the pool: the job's value, or how it ended abnormally.
template <class R>
struct JobOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr failure;
};
// StorePanic("store blocking task panicked: " + the failure's text).
[[noreturn]] void rethrow_as_task_panic(const std::exception_ptr& failure);

// The body of StoreWriter::with_store; owns its handle, its pool and its job.
template <class Job>
boost::asio::awaitable<JobResult<Job>> run_store_job(SharedStore store, core::BlockingPool pool,
                                                     Job job) {
  using R = JobResult<Job>;
  JobOutcome<R> outcome = co_await core::run_blocking(
      std::move(pool), [store = std::move(store), job = std::move(job)]() mutable {
        JobOutcome<R> out;
        try {
          if constexpr (std::is_void_v<R>) {
            store->with_lock(job);
            out.value.emplace();
          } else {
            out.value.emplace(store->with_lock(job));
          }
        } catch (...) {
          // Carried back as a value: the pool thread must survive a failed job.
          out.failure = std::current_exception();
        }
        return out;
      });
  if (outcome.failure) rethrow_as_task_panic(outcome.failure);
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return std::move(*outcome.value);
  }
}
}  // namespace detail

// The two forms of `persist_folders`.
enum class FolderTreeWrite {
  Replace,       // the tree as read from the server replaces the stored one
  SeedIfAbsent,  // a fallback tree, stored only when the account has none
};

// The outcome of the batched thread-recency repair.
struct RecencyRepairTotals {
  std::uint64_t rows_moved = 0;  // thread rows moved to their newest message
  std::uint64_t steps = 0;       // repair steps run
  bool operator==(const RecencyRepairTotals&) const = default;
};

inline constexpr std::uint64_t kRecencyRepairBatch = 256;

class StoreWriter {
 public:
  StoreWriter(SharedStore store, core::BlockingPool pool)
      : store_(std::move(store)), pool_(std::move(pool)) {}

  const SharedStore& shared_store() const { return store_; }
  const core::BlockingPool& pool() const { return pool_; }

  // Runs one job on the blocking pool under the store mutex and yields its result
  // unchanged. The second handle to the store is taken here, at the call: the writer is
  // neither moved nor read again. See the file comment for the two unrecoverable failures.
  template <class Job>
  boost::asio::awaitable<JobResult<Job>> with_store(Job job) const {
    return detail::run_store_job(store_, pool_, std::move(job));
  }

  // ---- named operations: one job each (the repair one job per step) ----

  // Persists one sync batch with its fetched messages (store_delta.h). The account ids
  // whose contacts changed while the messages were stored, or the store's error. With
  // `emptied`, a stored batch also hands back the threads it deleted for taking their last
  // message (MailStore::take_emptied_threads); the caller keeps it alive until resumed.
  boost::asio::awaitable<store::StoreResult<std::vector<core::AccountId>>> persist_batch(
      std::optional<core::FolderRole> scope_role, core::AccountId account_id, std::string mailbox,
      const core::SyncBatch& batch, std::vector<core::Message> messages,
      std::vector<core::ThreadId>* emptied = nullptr) const;

  // Stores an account's folder tree: by default the tree read from the server replaces the
  // stored one; a fallback tree is seeded only when the account has none.
  boost::asio::awaitable<store::StoreResult<void>> persist_folders(
      std::string account_id, std::vector<store::FolderRecord> folders,
      FolderTreeWrite form = FolderTreeWrite::Replace) const;

  boost::asio::awaitable<store::StoreResult<std::vector<std::string>>> list_cursor_mailboxes(
      std::string account_id) const;

  boost::asio::awaitable<store::StoreResult<std::optional<core::SyncCursor>>> load_cursor(
      std::string account_id, std::string mailbox) const;

  // The (account id, mailbox) pairs whose cursor was dropped.
  boost::asio::awaitable<store::StoreResult<std::vector<std::pair<std::string, std::string>>>>
  heal_empty_imap_cursors() const;

  // Runs the one-time thread-recency repair in steps of `batch` threads (the serve loop
  // uses 256; at least 1 is used), one job per step, so that other store users run between
  // steps. The first error ends it; steps already run stay committed.
  boost::asio::awaitable<store::StoreResult<RecencyRepairTotals>> repair_thread_recency_in_batches(
      std::uint64_t batch = kRecencyRepairBatch) const;

 private:
  SharedStore store_;
  core::BlockingPool pool_;
};

}  // namespace orlin::writer
