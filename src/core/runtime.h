#pragma once
// The runtime: how tasks start, stop, sleep, wait for each other and talk. This module is
// the only code that names Boost.Asio's experimental components; everything else goes
// through the types below.
//
// Model. Work runs as C++20 coroutines (boost::asio::awaitable) on a multi-threaded
// io_context. spawn() gives every task its own strand: a task's steps never run in parallel
// with each other, although consecutive steps may run on different threads. Tasks share
// nothing mutable; they talk through channels.
//
// Cancellation unwinds. Errors are values everywhere, with one exception that travels
// through coroutines: Asio's operation_aborted. Every wait in this header (a channel
// receive, a bounded send waiting for room, a sleep, a join) ends with it when its task is
// aborted, or when it is the losing branch of select()/with_timeout(); the coroutine then
// unwinds, destructors run, and the task's join reports Cancelled. Any other exception that
// escapes a task is a bug and takes the panic path (see set_panic_reporter).
//
// select() and with_timeout() must be awaited by a coroutine whose steps are serialised:
// one started with spawn() (or anything on a strand or a single-threaded io_context).
//
// Lifetimes. Channels, join handles and sleeping coroutines hold Asio I/O objects: like
// sockets and timers they must be destroyed before the execution context they were made
// on. Destroying an execution context destroys every coroutine still suspended in it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"

namespace orlin::core {

// ---------------------------------------------------------------------------------------
// Internals the templates below need; not for use outside this module.
namespace detail {

// A wake-up call that coroutines wait on. notify() may be called from any thread and never
// blocks. At most one call is remembered while nobody waits, so a waiter must re-check the
// state it waits for after every wake-up (and before the first wait). Built on a
// concurrent_channel so that destroying the execution context frees a suspended waiter.
class Notify {
 public:
  explicit Notify(const boost::asio::any_io_executor& ex);
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify();
  // Consumes one wake-up, waiting for it if there is none. Cancellation ends the wait with
  // operation_aborted and consumes nothing.
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Storage for an operation's value; void operations store a marker.
template <class T>
using Slot = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

template <class T>
boost::asio::awaitable<void> run_into(boost::asio::awaitable<T> op, std::shared_ptr<Slot<T>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    out->emplace();
  } else {
    out->emplace(co_await std::move(op));
  }
}

// Runs every branch as a child of the calling coroutine (on its executor) until the first
// one finishes, then cancels the others and waits for all of them. Returns the index of the
// branch that finished first. A branch that failed with anything but cancellation is a bug:
// its exception is rethrown. If the first branch to finish was cancelled, the caller itself
// was cancelled, and that cancellation is rethrown too.
boost::asio::awaitable<std::size_t> race(std::vector<boost::asio::awaitable<void>> branches);

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Tasks.

enum class TaskErrorKind {
  Cancelled,  // abort() took effect
  Panicked,   // an exception other than cancellation escaped the task
};

struct TaskError {
  TaskErrorKind kind = TaskErrorKind::Cancelled;
  std::string message;  // Panicked: the exception's text; empty otherwise
  bool operator==(const TaskError&) const = default;
};

// "task was cancelled" / "task panicked: <message>".
std::string task_error_text(const TaskError& error);

// Called once for every task that panics, on the thread that finished the task, before its
// join handle sees the outcome. The daemon installs one that logs and emits an `error`
// event; the default writes task_error_text() through log_line(LogComponent::Engined).
// An empty function restores the default. Process-wide; safe to call from any thread, but
// the reporter itself must be thread-safe.
using PanicReporter = std::function<void(std::string_view message)>;
void set_panic_reporter(PanicReporter reporter);

namespace detail {

// What a task's handle and its completion handler share. Thread-safe.
class TaskCore {
 public:
  explicit TaskCore(const boost::asio::any_io_executor& ex);
  ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  Notify& done_signal() { return done_signal_; }

 protected:
  // Under mutex_: true exactly once, after the task has finished.
  bool claim_outcome() {
    if (!done_ || claimed_) return false;
    claimed_ = true;
    return true;
  }

  std::mutex mutex_;
  std::optional<TaskError> error_;  // set when the task did not return normally

 private:
  friend void start_task(std::shared_ptr<TaskCore>, boost::asio::awaitable<void>);
  friend void abort_task(const std::shared_ptr<TaskCore>&);
  void finish(std::exception_ptr failure);

  struct Control;  // the strand and the cancellation signal; touched on the strand only
  std::unique_ptr<Control> control_;
  bool done_ = false;
  bool claimed_ = false;
  Notify done_signal_;
};

void start_task(std::shared_ptr<TaskCore> core, boost::asio::awaitable<void> body);
void abort_task(const std::shared_ptr<TaskCore>& core);

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;

  // Written by the task on its strand before it finishes; read only after claim_outcome().
  Slot<T> value;

  std::optional<Result<T, TaskError>> take_outcome() {
    std::lock_guard lock(mutex_);
    if (!claim_outcome()) return std::nullopt;
    if (error_) return Result<T, TaskError>(fail(*error_));
    if constexpr (std::is_void_v<T>) {
      return Result<T, TaskError>();
    } else {
      return Result<T, TaskError>(std::move(*value));
    }
  }
};

template <class T>
boost::asio::awaitable<Result<T, TaskError>> join_task(std::shared_ptr<TaskState<T>> state) {
  for (;;) {
    if (auto outcome = state->take_outcome()) co_return std::move(*outcome);
    co_await state->done_signal().wait();
  }
}

}  // namespace detail

// The owner's view of a spawned task. Move-only. Dropping it detaches: the task keeps
// running and its outcome is discarded (a panic is still reported).
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Requests cancellation: the wait the task is suspended in (or its next one) ends with
  // operation_aborted and the task unwinds. Any thread; never blocks; no effect once the
  // task has finished, in which case join() still returns what it returned.
  void abort() const { detail::abort_task(state_); }

  // Waits for the task and yields its value, or Cancelled, or Panicked with the exception's
  // text. The outcome is handed out once: await join() (or succeed with try_join()) at most
  // once. Cancelling the join itself consumes nothing, so a join that lost a
  // with_timeout() may be awaited again.
  boost::asio::awaitable<Result<T, TaskError>> join() { return detail::join_task(state_); }

  // The outcome if the task has finished and it was not handed out yet; never waits.
  std::optional<Result<T, TaskError>> try_join() { return state_->take_outcome(); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on a new strand of `ex` and returns its handle. `ex` may be a running task's
// own executor (co_await this_coro::executor): the new task still runs in parallel with it.
// The coroutine must own what it uses: take its parameters by value (or refer to owners that
// outlive it).
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(ex);
  std::shared_ptr<detail::Slot<T>> value(state, &state->value);
  detail::start_task(state, detail::run_into(std::move(task), std::move(value)));
  return JoinHandle<T>(std::move(state));
}

// ---------------------------------------------------------------------------------------
// Channels. Both kinds are multi-producer, single-consumer and FIFO, and may be used from
// any thread. A channel closes for its receiver when the last sender (copy) is destroyed;
// the receiver still gets everything sent before that, then the end (nullopt). When the
// receiver is destroyed, buffered values are destroyed and every send fails.

enum class SendErrorKind {
  Full,    // try_send only: the buffer is at capacity
  Closed,  // the receiver is gone
};

// A failed send gives the value back.
template <class T>
struct SendError {
  SendErrorKind kind = SendErrorKind::Closed;
  T value;
};

enum class RecvError {
  Empty,   // nothing buffered, senders remain
  Closed,  // nothing buffered and every sender is gone
};

namespace detail {

template <class T>
class ChannelCore {
 public:
  enum class Push { Done, Full, Closed };
  enum class Woken { No, Yes };  // whether the sender consumed a wake-up of writable_

  ChannelCore(const boost::asio::any_io_executor& ex, std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), readable_(ex), writable_(ex) {}

  // Moves `value` in only when it returns Done. A sender that was woken passes the wake-up
  // on when there is still room (or the receiver is gone), so that another waiting sender is
  // not left asleep.
  Push push(T& value, Woken woken) {
    std::unique_lock lock(mutex_);
    if (receiver_gone_) {
      lock.unlock();
      if (woken == Woken::Yes) writable_.notify();
      return Push::Closed;
    }
    if (queue_.size() >= capacity_) return Push::Full;
    const bool was_empty = queue_.empty();
    queue_.push_back(std::move(value));
    const bool room_left = queue_.size() < capacity_;
    lock.unlock();
    // The receiver only waits after seeing an empty queue, so only the first value after
    // that needs to wake it.
    if (was_empty) readable_.notify();
    if (woken == Woken::Yes && room_left) writable_.notify();
    return Push::Done;
  }

  Result<T, RecvError> take() {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) return fail(senders_gone_ ? RecvError::Closed : RecvError::Empty);
    T value = std::move(queue_.front());
    queue_.pop_front();
    // Senders only wait after seeing a full queue; the first slot freed after that wakes one,
    // and each woken sender wakes the next while room remains.
    const bool was_full = queue_.size() + 1 == capacity_;
    lock.unlock();
    if (was_full) writable_.notify();
    return value;
  }

  bool readable_now() {
    std::lock_guard lock(mutex_);
    return !queue_.empty() || senders_gone_;
  }

  void close_senders() {
    {
      std::lock_guard lock(mutex_);
      senders_gone_ = true;
    }
    readable_.notify();
  }

  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(queue_);
    }
    writable_.notify();
  }  // values die here, outside the lock

  Notify& readable() { return readable_; }
  Notify& writable() { return writable_; }

 private:
  std::mutex mutex_;
  std::deque<T> queue_;
  const std::size_t capacity_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
  Notify readable_;  // a value arrived in an empty queue, or the senders are gone
  Notify writable_;  // a full queue lost a value, or the receiver is gone
};

// Shared by all copies of a channel's senders; the last one to go closes the channel.
template <class T>
struct SenderGuard {
  explicit SenderGuard(std::shared_ptr<ChannelCore<T>> c) : core(std::move(c)) {}
  ~SenderGuard() { core->close_senders(); }
  SenderGuard(const SenderGuard&) = delete;
  SenderGuard& operator=(const SenderGuard&) = delete;
  std::shared_ptr<ChannelCore<T>> core;
};

// The guard travels with the coroutine: a send still waiting for room keeps the channel
// open even if its Sender object is destroyed meanwhile.
template <class T>
boost::asio::awaitable<Result<void, SendError<T>>> send_when_room(
    std::shared_ptr<SenderGuard<T>> guard, T value) {
  using Core = ChannelCore<T>;
  typename Core::Woken woken = Core::Woken::No;
  for (;;) {
    switch (guard->core->push(value, woken)) {
      case Core::Push::Done:
        co_return Result<void, SendError<T>>();
      case Core::Push::Closed:
        co_return fail(SendError<T>{SendErrorKind::Closed, std::move(value)});
      case Core::Push::Full:
        break;
    }
    co_await guard->core->writable().wait();
    woken = Core::Woken::Yes;
  }
}

template <class T>
boost::asio::awaitable<std::optional<T>> receive_next(std::shared_ptr<ChannelCore<T>> core) {
  for (;;) {
    auto taken = core->take();
    if (taken) co_return std::move(*taken);
    if (taken.error() == RecvError::Closed) co_return std::nullopt;
    co_await core->readable().wait();
  }
}

template <class T>
boost::asio::awaitable<void> wait_readable(std::shared_ptr<ChannelCore<T>> core) {
  while (!core->readable_now()) co_await core->readable().wait();
}

}  // namespace detail

// Sending end of a bounded channel. Copyable; see make_channel().
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::SenderGuard<T>> guard) : guard_(std::move(guard)) {}

  // Waits while the buffer is full. Fails with Closed (value given back) when the receiver
  // is gone. If cancelled while waiting for room, the value is destroyed and not sent.
  boost::asio::awaitable<Result<void, SendError<T>>> send(T value) const {
    return detail::send_when_room(guard_, std::move(value));
  }

  // Never waits: Full or Closed give the value back.
  Result<void, SendError<T>> try_send(T value) const {
    switch (guard_->core->push(value, detail::ChannelCore<T>::Woken::No)) {
      case detail::ChannelCore<T>::Push::Done:
        return {};
      case detail::ChannelCore<T>::Push::Full:
        return fail(SendError<T>{SendErrorKind::Full, std::move(value)});
      case detail::ChannelCore<T>::Push::Closed:
        return fail(SendError<T>{SendErrorKind::Closed, std::move(value)});
    }
    return fail(SendError<T>{SendErrorKind::Closed, std::move(value)});
  }

 private:
  std::shared_ptr<detail::SenderGuard<T>> guard_;
};

// Sending end of an unbounded channel, for event sinks: send() never waits and may be called
// from any thread, inside or outside a coroutine. Copyable.
template <class T>
class UnboundedSender {
 public:
  explicit UnboundedSender(std::shared_ptr<detail::SenderGuard<T>> guard)
      : guard_(std::move(guard)) {}

  // False (and the value is destroyed) when the receiver is gone.
  bool send(T value) const {
    using Core = detail::ChannelCore<T>;
    return guard_->core->push(value, Core::Woken::No) == Core::Push::Done;
  }

 private:
  std::shared_ptr<detail::SenderGuard<T>> guard_;
};

// Receiving end of either kind of channel. Move-only; one coroutine receives at a time.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value, or nullopt once every sender is gone and the buffer is drained.
  // Cancellation never loses a value: a cancelled recv has taken nothing.
  boost::asio::awaitable<std::optional<T>> recv() { return detail::receive_next(core_); }

  Result<T, RecvError> try_recv() { return core_->take(); }

  // Completes when recv() would not wait (a value is buffered, or the channel is closed and
  // drained). Takes nothing.
  boost::asio::awaitable<void> ready() { return detail::wait_readable(core_); }

 private:
  void release() {
    if (core_) core_->drop_receiver();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
using UnboundedReceiver = Receiver<T>;

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
struct UnboundedChannel {
  UnboundedSender<T> sender;
  UnboundedReceiver<T> receiver;
};

// A channel buffering up to `capacity` values (at least 1). The execution context of `ex`
// must outlive both ends.
template <class T>
Channel<T> make_channel(const boost::asio::any_io_executor& ex, std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(ex, capacity);
  return Channel<T>{Sender<T>(std::make_shared<detail::SenderGuard<T>>(core)), Receiver<T>(core)};
}

template <class T>
UnboundedChannel<T> make_unbounded_channel(const boost::asio::any_io_executor& ex) {
  auto core = std::make_shared<detail::ChannelCore<T>>(ex, SIZE_MAX);
  return UnboundedChannel<T>{UnboundedSender<T>(std::make_shared<detail::SenderGuard<T>>(core)),
                             UnboundedReceiver<T>(core)};
}

// ---------------------------------------------------------------------------------------
// Time and randomness, as interfaces so that tests control them.

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and intervals.
  virtual TimePoint now() const = 0;
  // Calendar time, for timestamps.
  virtual WallTime wall_now() const = 0;
  // Completes once now() >= deadline (at once if it already is). Cancellation ends it with
  // operation_aborted.
  virtual boost::asio::awaitable<void> sleep_until(TimePoint deadline) = 0;

  // The deadline is taken when sleep_for() is called; a huge `d` means "forever".
  boost::asio::awaitable<void> sleep_for(Duration d);
};

// The machine's steady and system clocks. Stateless and thread-safe.
class RealClock final : public Clock {
 public:
  TimePoint now() const override;
  WallTime wall_now() const override;
  boost::asio::awaitable<void> sleep_until(TimePoint deadline) override;
};

// The process-wide RealClock.
Clock& real_clock();

// Time that moves only when a test says so. Thread-safe. Must outlive its sleepers.
class ManualClock final : public Clock {
 public:
  // now() starts at the steady epoch; wall_now() at `wall_start`.
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));

  TimePoint now() const override;
  WallTime wall_now() const override;
  boost::asio::awaitable<void> sleep_until(TimePoint deadline) override;

  // Moves both clocks forward and wakes every sleeper now due, in deadline order (equal
  // deadlines in the order they started sleeping). The woken coroutines run when their
  // executors next run handlers; on one single-threaded io_context they resume in that
  // same order.
  void advance(Duration d);

  // Sleepers not yet woken or cancelled.
  std::size_t pending_sleepers() const;

 private:
  struct Registration;  // a sleeper's place in sleepers_, removed when its coroutine ends
  using Key = std::pair<TimePoint, std::uint64_t>;

  mutable std::mutex mutex_;
  TimePoint now_{};
  WallTime wall_;
  std::uint64_t next_sequence_ = 0;
  std::map<Key, detail::Notify*> sleepers_;  // each Notify lives in its sleeping coroutine
};

class Random {
 public:
  virtual ~Random() = default;
  virtual std::uint64_t next_u64() = 0;
  // Uniform in [lo, hi], both included (the bounds are swapped if given the wrong way round).
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi);
};

// Operating-system entropy (getrandom). Thread-safe.
class OsRandom final : public Random {
 public:
  std::uint64_t next_u64() override;
};

// A reproducible sequence (SplitMix64) for tests. Not thread-safe.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next_u64() override;

 private:
  std::uint64_t state_;
};

// ---------------------------------------------------------------------------------------
// Waiting on several things at once.

struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};

// Runs `op` for at most `limit` of `clock`'s time. If the limit is reached first, `op` is
// cancelled (it unwinds with operation_aborted) and the result is TimedOut. A value that `op`
// produced is never dropped: if `op` finished despite losing the race, its value is returned.
// `clock` must outlive the call. See the header note on serialised callers.
template <class T>
boost::asio::awaitable<Result<T, TimedOut>> with_timeout(Clock& clock, Clock::Duration limit,
                                                         boost::asio::awaitable<T> op) {
  auto out = std::make_shared<detail::Slot<T>>();
  std::vector<boost::asio::awaitable<void>> branches;
  branches.push_back(detail::run_into(std::move(op), out));
  branches.push_back(clock.sleep_for(limit));
  co_await detail::race(std::move(branches));
  if (!out->has_value()) co_return fail(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return Result<T, TimedOut>();
  } else {
    co_return std::move(**out);
  }
}

// with_timeout() on the real clock.
template <class T>
boost::asio::awaitable<Result<T, TimedOut>> with_timeout(Clock::Duration limit,
                                                         boost::asio::awaitable<T> op) {
  return with_timeout(real_clock(), limit, std::move(op));
}

// Sleeps on the real clock.
boost::asio::awaitable<void> sleep_for(Clock::Duration d);

namespace detail {

template <class T>
struct ReceiverArm {
  using Value = std::optional<T>;
  Receiver<T>* receiver;

  // Something to hand out without waiting: a value, or the end of the channel.
  std::optional<Value> poll() {
    auto taken = receiver->try_recv();
    if (taken) return Value(std::move(*taken));
    if (taken.error() == RecvError::Closed) return Value();
    return std::nullopt;
  }
  boost::asio::awaitable<void> wait() { return receiver->ready(); }
  // After wait() won. The receiver has one consumer, so what made it ready is still there.
  Value claim() { return poll().value_or(Value()); }
};

struct VoidArm {
  using Value = std::monostate;
  boost::asio::awaitable<void> op;

  std::optional<Value> poll() { return std::nullopt; }
  boost::asio::awaitable<void> wait() { return std::move(op); }
  Value claim() { return {}; }
};

template <class T>
ReceiverArm<T> select_arm(Receiver<T>& receiver) {
  return ReceiverArm<T>{&receiver};
}
inline VoidArm select_arm(boost::asio::awaitable<void>&& op) { return VoidArm{std::move(op)}; }

template <std::size_t I, class Out, class Arm>
bool poll_into(std::optional<Out>& out, Arm& arm) {
  auto value = arm.poll();
  if (!value) return false;
  out.emplace(std::in_place_index<I>, std::move(*value));
  return true;
}

template <std::size_t I, class Out, class Arm>
bool claim_into(std::optional<Out>& out, std::size_t winner, Arm& arm) {
  if (winner != I) return false;
  out.emplace(std::in_place_index<I>, arm.claim());
  return true;
}

template <class Out, class... Arms, std::size_t... I>
std::optional<Out> poll_arms(std::index_sequence<I...>, Arms&... arms) {
  std::optional<Out> out;
  (void)(poll_into<I>(out, arms) || ...);
  return out;
}

template <class Out, class... Arms, std::size_t... I>
Out claim_arm(std::size_t winner, std::index_sequence<I...>, Arms&... arms) {
  std::optional<Out> out;
  (void)(claim_into<I>(out, winner, arms) || ...);
  return std::move(*out);
}

template <class... Arms>
boost::asio::awaitable<std::variant<typename Arms::Value...>> select_arms(Arms... arms) {
  using Out = std::variant<typename Arms::Value...>;
  std::optional<Out> ready = poll_arms<Out>(std::index_sequence_for<Arms...>{}, arms...);
  if (ready) co_return std::move(*ready);
  // The branches only wait for readiness; the winner's value is taken after the race is
  // decided, so a losing branch never holds a value that could be dropped.
  std::vector<boost::asio::awaitable<void>> waits;
  waits.reserve(sizeof...(Arms));
  (waits.push_back(arms.wait()), ...);
  const std::size_t winner = co_await race(std::move(waits));
  co_return claim_arm<Out>(winner, std::index_sequence_for<Arms...>{}, arms...);
}

}  // namespace detail

// Waits for the first of several sources and returns which one it was, as the index of the
// variant, with what it gave:
//   Receiver<T>&            -> std::optional<T>  (nullopt: that channel is closed and drained)
//   awaitable<void>&& (a sleep, a signal, ...) -> std::monostate
// Guarantee: no received value is ever lost. Receivers are only watched for readiness and
// the winner's value is taken afterwards, so a value that arrives in a receiver that does
// not win stays in that receiver for the next recv() or select(). The losing awaitables
// are cancelled and awaited before select returns.
// Receivers that already hold a value (or are closed) win at once without starting the
// awaitables, the earliest argument first; otherwise the first source to become ready wins.
// A closed receiver is always ready, so stop selecting on it once it has ended.
// Receivers are borrowed and must outlive the await. See the header note on serialised
// callers.
template <class... Sources>
auto select(Sources&&... sources) {
  return detail::select_arms(detail::select_arm(std::forward<Sources>(sources))...);
}

// ---------------------------------------------------------------------------------------
// Blocking work and the runtime itself.

// Where run_blocking() jobs run: a handle on a thread pool reserved for work that blocks
// (the store, file I/O). Cheap to copy.
class BlockingPool {
 public:
  explicit BlockingPool(boost::asio::any_io_executor pool) : pool_(std::move(pool)) {}
  const boost::asio::any_io_executor& executor() const { return pool_; }

 private:
  boost::asio::any_io_executor pool_;
};

namespace detail {
// Runs `job` on the pool, then resumes the caller on its own executor. An exception from
// `job` is rethrown in the caller (a bug: the task panics).
boost::asio::awaitable<void> run_on_pool(BlockingPool pool, std::move_only_function<void()> job);
}  // namespace detail

// Runs `fn()` on `pool` and yields its result, resuming on the caller's executor. The job
// cannot be cancelled: aborting the caller takes effect when `fn` has returned.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool pool, F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_on_pool(std::move(pool), std::move(fn));
  } else {
    std::optional<R> out;
    std::move_only_function<void()> job = [&out, f = std::move(fn)]() mutable { out.emplace(f()); };
    co_await detail::run_on_pool(std::move(pool), std::move(job));
    co_return std::move(*out);
  }
}

struct RuntimeOptions {
  unsigned worker_threads = 2;    // run the io_context
  unsigned blocking_threads = 4;  // run run_blocking() jobs
};

// Owns the worker threads, their io_context and the blocking pool. Destroying it stops the
// threads and destroys every task still suspended.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  BlockingPool blocking() const;
  // The lane of jobs that run for minutes (imports, exports, listings): each job posted
  // there starts at once on a thread of its own, so that none waits for another and short
  // store jobs on `blocking()` always find a thread. Destroying the runtime waits for the
  // long jobs still running.
  BlockingPool long_jobs() const;

  // Spawns `root` and blocks the calling thread until it finishes. Call from outside the
  // runtime's threads (from main), never from a task.
  Result<int, TaskError> block_on(boost::asio::awaitable<int> root);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orlin::core
