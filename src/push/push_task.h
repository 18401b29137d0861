#pragma once
// The two tasks that run per account while cloud push is on, and how they are stopped.
//
// The push worker (`run_cloud_push`) owns the account's `CloudPush` and drives it one step at
// a time: before each step it reports the push health; a step has 40 s; a trigger is passed
// on as a wake; a good step is followed by 1 s, a failed one by 15 s. While the health it
// reported is active, a watchdog reports "relay/renewal deadline missed" once when nothing
// was accepted for 60 s (or the registration's renewal time passed) and the step keeps
// running. Graph lifecycle events from the host are applied before the next step. Errors
// never end the worker: it ends when told to stop (or when its supervisor is gone) and then
// tears down — ending the provider registration only for `Unregister`, otherwise deleting
// just the relay session.
//
// The push supervisor forwards the worker's reports: health to `AppActivity` and, when it
// changed, to the host as `push_status`; wakes to the account task (also when the health
// leaves active, so the account stops waiting on its safety-net interval). When the worker
// ends it reports unavailable with the final reason and wakes the account once more.
//
// `CloudTask` is what the shell keeps of a running push. Dropping it without
// `begin_stop_cloud` releases the relay session and keeps the provider registration.
//
// Times: health, grants and envelopes use the clock's wall time in milliseconds since the
// Unix epoch; limits, pauses and the watchdog its monotonic time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "account/account_msg.h"
#include "account/cadence.h"
#include "account/push_health.h"
#include "core/protocol/status.h"
#include "core/runtime.h"
#include "push/cloud_push.h"
#include "writer/sink.h"

namespace orlin::push {

enum class PushStop : std::uint8_t {
  Run = 0,         // keep going
  Release = 1,     // stop; delete the relay session; keep the provider registration
  Unregister = 2,  // stop; end the provider registration; delete the relay session
};

inline constexpr auto kStepLimit = std::chrono::seconds(40);
inline constexpr auto kGoodPause = std::chrono::seconds(1);
inline constexpr auto kFailedPause = std::chrono::seconds(15);
inline constexpr std::int64_t kContactFreshMs = 60'000;
inline constexpr auto kUnregisterLimit = std::chrono::seconds(25);
inline constexpr auto kReleaseLimit = std::chrono::seconds(5);
inline constexpr std::size_t kLifecycleCapacity = 4;

namespace detail {
struct StopState {
  std::atomic<PushStop> value{PushStop::Run};
};
}  // namespace detail

// The writing end of a push's stop signal. Move-only; destroying it turns a still running
// push into `Release` and wakes the worker.
class PushStopSender {
 public:
  PushStopSender(std::shared_ptr<detail::StopState> state, core::Sender<std::monostate> wake)
      : state_(std::move(state)), wake_(std::move(wake)) {}
  PushStopSender(PushStopSender&&) noexcept = default;
  // The signal it held before is dropped as if destroyed.
  PushStopSender& operator=(PushStopSender&& other) noexcept;
  PushStopSender(const PushStopSender&) = delete;
  ~PushStopSender() { drop(); }
  void set(PushStop value);

 private:
  void drop();

  std::shared_ptr<detail::StopState> state_;
  std::optional<core::Sender<std::monostate>> wake_;
};

class PushStopReceiver {
 public:
  PushStopReceiver(std::shared_ptr<detail::StopState> state, core::Receiver<std::monostate> wake)
      : state_(std::move(state)), wake_(std::move(wake)) {}
  PushStop value() const { return state_->value.load(); }
  // Completes once the value left `Run`, or the sender is gone (a stop never goes back).
  boost::asio::awaitable<void> changed() { return wake_.ready(); }

 private:
  std::shared_ptr<detail::StopState> state_;
  core::Receiver<std::monostate> wake_;
};

struct StopWatch {
  PushStopSender sender;
  PushStopReceiver receiver;
};
StopWatch make_stop_watch(const boost::asio::any_io_executor& ex);

namespace push_update {
struct Health {
  account::PushHealth health;
};
struct Wake {};
}  // namespace push_update
using CloudPushUpdate = std::variant<push_update::Health, push_update::Wake>;

// The health of `push` at wall time `now_ms`.
account::PushHealth compute_health(const CloudPush& push, std::int64_t now_ms);

// The worker. Its output is the loop's error and the teardown's error joined with "; ", or
// whichever exists, or none.
boost::asio::awaitable<std::optional<std::string>> run_cloud_push(
    std::shared_ptr<CloudPush> push, core::Sender<CloudPushUpdate> updates, PushStopReceiver stop,
    core::Receiver<core::PushLifecycleEvent> lifecycle, core::Clock& clock);

using SupervisorHandle = core::JoinHandle<std::optional<std::string>>;

struct CloudTask {
  PushStopSender stop;
  core::Sender<core::PushLifecycleEvent> lifecycle;
  std::optional<SupervisorHandle> handle;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

  bool is_running() const { return handle.has_value() && !finished->load(); }
};

struct PushReporting {
  std::string account_id;
  account::AccountSender account;  // the account task's channel
  account::AppActivity activity;
  writer::EventSink sink;
};

// Starts the supervisor (which starts the worker) on `ex`.
CloudTask launch_cloud_push(const boost::asio::any_io_executor& ex, std::shared_ptr<CloudPush> push,
                            PushReporting reporting, core::Clock& clock);

// Takes the task out of `slot`, writes `how` into its stop signal, drops the rest and hands
// back the supervisor's handle; none without a task.
std::optional<SupervisorHandle> begin_stop_cloud(std::optional<CloudTask>& slot, PushStop how);

// Waits (in a detached task) for the supervisor, then records the outcome: with a reason,
// unavailable with that reason (and `push_status`), without one the account's push health is
// removed; an incomplete teardown is an `error` event "push teardown incomplete: ..."; a
// request id is answered with `task_result`.
void finish_stop_cloud(const boost::asio::any_io_executor& ex,
                       std::optional<SupervisorHandle> handle, std::string account_id,
                       std::optional<std::string> reason, account::AppActivity activity,
                       writer::EventSink sink, std::optional<std::uint64_t> request_id);

}  // namespace orlin::push
