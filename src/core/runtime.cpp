#include "core/runtime.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/async_result.hpp>  // experimental/parallel_group.hpp needs it first
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.h"

namespace orlin::core {
namespace asio = boost::asio;

namespace {

std::mutex& reporter_mutex() {
  static std::mutex m;
  return m;
}

PanicReporter& reporter() {
  static PanicReporter r;
  return r;
}

void report_panic(const TaskError& error) {
  PanicReporter report;
  {
    std::lock_guard lock(reporter_mutex());
    report = reporter();
  }
  // Called outside the lock: a reporter may log, and logging takes its own lock.
  if (report) {
    report(error.message);
  } else {
    log_line(LogComponent::Engined, task_error_text(error));
  }
}

TaskError classify(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return {TaskErrorKind::Cancelled, ""};
    return {TaskErrorKind::Panicked, e.what()};
  } catch (const std::exception& e) {
    return {TaskErrorKind::Panicked, e.what()};
  } catch (...) {
    return {TaskErrorKind::Panicked, "unknown exception"};
  }
}

bool is_cancellation(const std::exception_ptr& failure) {
  return classify(failure).kind == TaskErrorKind::Cancelled;
}

}  // namespace

std::string task_error_text(const TaskError& error) {
  switch (error.kind) {
    case TaskErrorKind::Cancelled:
      return "task was cancelled";
    case TaskErrorKind::Panicked:
      return "task panicked: " + error.message;
  }
  return "task failed";
}

void set_panic_reporter(PanicReporter r) {
  std::lock_guard lock(reporter_mutex());
  reporter() = std::move(r);
}

// ---------------------------------------------------------------------------------------
namespace detail {

namespace {

// Set once an execution context starts shutting its services down. Asio's channel service
// abandons its waiters at shutdown without resetting the channels' state, after which a
// try_send on such a channel dereferences a waiter that is gone. Destroying those waiters
// destroys suspended coroutines, whose destructors (a Receiver, the last Sender) notify.
// This service is registered just after the channel service, so it is shut down just
// before it, and from then on notify() does nothing: no handler will ever run again anyway.
class ShutdownMark final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ShutdownMark(asio::execution_context& owner) : service(owner) {}
  std::atomic<bool> down = false;

 private:
  void shutdown() override { down = true; }
};

}  // namespace

// The wake-up a Notify remembers lives here, under its own mutex, rather than in a
// channel buffer: Asio 1.81 puts a buffered channel back in its "block" state when the last
// waiting receive is cancelled, and from then on try_send drops what it is given, so a
// wake-up between a waiter's check and its wait would be lost. The channel is unbuffered and
// only carries wake-ups to receives already waiting; "block" is its correct idle state.
struct Notify::Impl {
  explicit Impl(const asio::any_io_executor& ex)
      : channel(ex, 0),
        mark(asio::use_service<ShutdownMark>(asio::query(ex, asio::execution::context))) {}

  std::mutex mutex;
  bool pending = false;  // a wake-up no waiter has taken yet
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  ShutdownMark& mark;  // constructed after `channel`, so registered after its service
};

Notify::Notify(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
Notify::~Notify() = default;

void Notify::notify() {
  if (impl_->mark.down) return;
  std::lock_guard lock(impl_->mutex);
  // try_send succeeds only by handing the wake-up to a waiting receive.
  if (!impl_->channel.try_send(boost::system::error_code{})) impl_->pending = true;
}

asio::awaitable<void> Notify::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [](auto handler, Impl* impl) {
        auto ex = asio::get_associated_executor(handler, impl->channel.get_executor());
        // The receive is registered under the mutex, so a notify() cannot fall between the
        // check of `pending` and the registration.
        std::unique_lock lock(impl->mutex);
        if (impl->pending) {
          impl->pending = false;
          lock.unlock();
          asio::post(ex, [handler = std::move(handler)]() mutable {
            std::move(handler)(boost::system::error_code{});
          });
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The channel is never closed, so its receive fails only when cancelled, and it says
        // so with channel_cancelled. Report operation_aborted like every other Asio wait:
        // that is what marks a task as cancelled rather than panicked.
        impl->channel.async_receive(asio::bind_cancellation_slot(
            slot, asio::bind_executor(
                      ex, [handler = std::move(handler)](boost::system::error_code ec) mutable {
                        if (ec) ec = asio::error::operation_aborted;
                        std::move(handler)(ec);
                      })));
      },
      asio::use_awaitable, impl_.get());
}

namespace {

// Inside a task, this_coro::executor is the task's strand. A strand made on top of it would
// run the new task inside its parent's strand, never in parallel with it; go to the
// underlying executor instead.
asio::any_io_executor without_strand(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

}  // namespace

struct TaskCore::Control {
  explicit Control(const asio::any_io_executor& ex)
      : strand(asio::make_strand(without_strand(ex))) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool finished = false;
};

TaskCore::TaskCore(const asio::any_io_executor& ex)
    : control_(std::make_unique<Control>(ex)), done_signal_(ex) {}

TaskCore::~TaskCore() = default;

void TaskCore::finish(std::exception_ptr failure) {
  control_->finished = true;
  std::optional<TaskError> error;
  if (failure) {
    error = classify(failure);
    if (error->kind == TaskErrorKind::Panicked) report_panic(*error);
  }
  {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    done_ = true;
  }
  done_signal_.notify();
}

void start_task(std::shared_ptr<TaskCore> core, asio::awaitable<void> body) {
  TaskCore::Control& control = *core->control_;
  // The completion handler runs on the task's strand, like abort_task's emit: the signal and
  // `finished` are only ever touched there.
  asio::co_spawn(
      control.strand, std::move(body),
      asio::bind_cancellation_slot(
          control.signal.slot(),
          asio::bind_executor(control.strand, [core](std::exception_ptr failure) mutable {
            core->finish(std::move(failure));
          })));
}

void abort_task(const std::shared_ptr<TaskCore>& core) {
  asio::post(core->control_->strand, [core] {
    TaskCore::Control& control = *core->control_;
    if (!control.finished) control.signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<std::size_t> race(std::vector<asio::awaitable<void>> branches) {
  // Children run on the caller's executor: with a serialised caller, the group's bookkeeping
  // and the cancellation it sends to the losers all happen on one strand.
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(branches.size());
  for (auto& branch : branches)
    ops.push_back(asio::co_spawn(ex, std::move(branch), asio::deferred));

  auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  for (const auto& failure : failures) {
    if (failure && !is_cancellation(failure)) std::rethrow_exception(failure);
  }
  if (failures[order[0]]) std::rethrow_exception(failures[order[0]]);
  co_return order[0];
}

asio::awaitable<void> run_on_pool(BlockingPool pool, std::move_only_function<void()> job) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [](auto handler, asio::any_io_executor pool_ex, std::move_only_function<void()> work) {
        // Counted as outstanding work so the caller's io_context keeps running while the job
        // is away on the pool.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool_ex, [handler = std::move(handler), home = std::move(home),
                             work = std::move(work)]() mutable {
          std::exception_ptr failure;
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(home, [handler = std::move(handler), failure]() mutable {
            std::move(handler)(failure);
          });
        });
      },
      asio::use_awaitable, pool.executor(), std::move(job));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------

asio::awaitable<void> Clock::sleep_for(Duration d) {
  const TimePoint start = now();
  const TimePoint deadline = d >= TimePoint::max() - start ? TimePoint::max() : start + d;
  return sleep_until(deadline);
}

Clock::TimePoint RealClock::now() const { return std::chrono::steady_clock::now(); }

Clock::WallTime RealClock::wall_now() const { return std::chrono::system_clock::now(); }

asio::awaitable<void> RealClock::sleep_until(TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // use_awaitable rather than as_tuple: the wait fails only when cancelled, and a cancelled
  // sleep must unwind its task.
  co_await timer.async_wait(asio::use_awaitable);
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

asio::awaitable<void> sleep_for(Clock::Duration d) { return real_clock().sleep_for(d); }

struct ManualClock::Registration {
  ManualClock* clock;
  Key key;
  ~Registration() {
    std::lock_guard lock(clock->mutex_);
    clock->sleepers_.erase(key);
  }
};

ManualClock::ManualClock(WallTime wall_start) : wall_(wall_start) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

asio::awaitable<void> ManualClock::sleep_until(TimePoint deadline) {
  detail::Notify wake(co_await asio::this_coro::executor);
  std::optional<Key> key;
  {
    std::lock_guard lock(mutex_);
    if (deadline > now_) {
      key = Key{deadline, next_sequence_++};
      sleepers_.emplace(*key, &wake);
    }
  }
  if (!key) co_return;
  // Declared after `wake`, so the entry is gone before the Notify it points to.
  Registration registration{this, *key};
  co_await wake.wait();
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  // Waking under the lock is safe: notify() only queues the sleeper's resumption, so nothing
  // re-enters the clock, and no Registration can erase an entry (and free its Notify) while
  // we hold it.
  while (!sleepers_.empty() && sleepers_.begin()->first.first <= now_) {
    sleepers_.begin()->second->notify();
    sleepers_.erase(sleepers_.begin());
  }
}

std::size_t ManualClock::pending_sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::uint64_t Random::uniform(std::uint64_t lo, std::uint64_t hi) {
  if (lo > hi) std::swap(lo, hi);
  const std::uint64_t span = hi - lo;
  if (span == UINT64_MAX) return next_u64();
  const std::uint64_t n = span + 1;
  // Draws below 2^64 mod n would make the low residues more likely; redraw those.
  const std::uint64_t threshold = (0 - n) % n;
  for (;;) {
    const std::uint64_t x = next_u64();
    if (x >= threshold) return lo + x % n;
  }
}

std::uint64_t OsRandom::next_u64() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof value - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Only a kernel without getrandom (before 3.17) gets here.
      std::random_device device;
      return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
  }
  return value;
}

std::uint64_t SeededRandom::next_u64() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// ---------------------------------------------------------------------------------------

namespace {

// The long-job lane: every job posted runs at once on a thread started for it, so that no
// job waits for another however long they run (an export never queues behind imports).
// Threads that have ended are joined as new ones start; `stop` drops later jobs and joins
// the ones still running.
class JobThreads final : public asio::execution_context {
 public:
  class executor_type {
   public:
    explicit executor_type(JobThreads& owner) noexcept : owner_(&owner) {}
    template <class F>
    void execute(F&& f) const {
      owner_->start(std::move_only_function<void()>(std::forward<F>(f)));
    }
    JobThreads& query(asio::execution::context_t) const noexcept { return *owner_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
      return asio::execution::blocking.never;
    }
    executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
      return a.owner_ == b.owner_;
    }

   private:
    JobThreads* owner_;
  };

  executor_type get_executor() noexcept { return executor_type(*this); }

  void start(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    std::erase_if(threads_, [](Entry& e) {
      if (!e.ended) return false;
      e.thread.join();  // past its last use of the lock: returns at once
      return true;
    });
    auto entry = threads_.emplace(threads_.end());
    // The new thread marks its end under the lock, so only after `thread` is set here.
    entry->thread = std::thread([this, entry, job = std::move(job)]() mutable {
      {
        auto owned = std::move(job);
        owned();
      }
      std::lock_guard ended(mutex_);
      entry->ended = true;
    });
  }

  void stop() {
    std::list<Entry> running;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      running.splice(running.end(), threads_);
    }
    // Outside the lock: each thread takes it once more to mark its end.
    for (auto& e : running) e.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    bool ended = false;  // guarded by mutex_
  };
  std::mutex mutex_;
  bool stopped_ = false;
  std::list<Entry> threads_;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options)
      : context(static_cast<int>(std::max(1u, options.worker_threads))),
        work(asio::make_work_guard(context)),
        pool(std::max(1u, options.blocking_threads)) {
    const unsigned n = std::max(1u, options.worker_threads);
    workers.reserve(n);
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { context.run(); });
  }

  ~Impl() {
    work.reset();
    context.stop();
    for (auto& worker : workers) worker.join();
    // Jobs still queued are dropped with their waiting tasks; the context outlives the pool
    // so that those tasks' objects can still reach its services while being destroyed. Long
    // jobs never queue: the ones running are waited for.
    pool.stop();
    long_jobs.stop();
    pool.join();
  }

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::thread_pool pool;
  JobThreads long_jobs;
  std::vector<std::thread> workers;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() = default;

asio::any_io_executor Runtime::executor() const { return impl_->context.get_executor(); }

BlockingPool Runtime::blocking() const { return BlockingPool(impl_->pool.get_executor()); }

BlockingPool Runtime::long_jobs() const { return BlockingPool(impl_->long_jobs.get_executor()); }

namespace {

// The promise is shared: block_on may return (and drop its reference) while this coroutine
// is still inside set_value.
asio::awaitable<void> hand_over(JoinHandle<int> root,
                                std::shared_ptr<std::promise<Result<int, TaskError>>> out) {
  out->set_value(co_await root.join());
}

}  // namespace

Result<int, TaskError> Runtime::block_on(asio::awaitable<int> root) {
  auto outcome = std::make_shared<std::promise<Result<int, TaskError>>>();
  auto future = outcome->get_future();
  spawn(executor(), hand_over(spawn(executor(), std::move(root)), outcome));
  return future.get();
}

}  // namespace orlin::core
