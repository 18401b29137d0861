/*
 * Runs one account's cloud push as two cooperating tasks. The worker steps the push and sends
 * health and wakes over a one-slot channel; the supervisor turns them into activity state, host
 * events and account wakes, then joins the worker and reports how it ended. A stop travels the
 * other way through a shared atomic value plus a wake channel, and lifecycle events reach the
 * worker through a small queue. To stop a push, `begin_stop_cloud` sets the signal and hands back
 * the supervisor's handle, which `finish_stop_cloud` then waits on before it records the outcome.
 */
#include "push/push_task.h"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <deque>
#include <limits>

#include "core/protocol/events.h"

namespace orlin::push {
namespace asio = boost::asio;
namespace ev = core::engine_event;
namespace ph = account::push_health;

void PushStopSender::drop() {
  if (!state_) return;  // moved from
  PushStop expected = PushStop::Run;
  // Exchanges only from `Run`, so letting go of the sender after `set(Unregister)` does not weaken
  // that stop to `Release`.
  if (state_->value.compare_exchange_strong(expected, PushStop::Release) && wake_) {
    (void)wake_->try_send(std::monostate{});
  }
  state_.reset();
  wake_.reset();
}

PushStopSender& PushStopSender::operator=(PushStopSender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
    wake_ = std::move(other.wake_);
    // Moving from an optional leaves it engaged with a moved-from sender, so it is cleared
    // explicitly.
    other.wake_.reset();
  }
  return *this;
}

void PushStopSender::set(PushStop value) {
  // The value is stored before the wake is sent, so a worker that wakes finds it. A failed
  // `try_send` can be ignored, because a message already in the single slot wakes the worker just
  // as well. Must not be called on a moved-from sender, whose `state_` is null.
  state_->value.store(value);
  if (wake_) (void)wake_->try_send(std::monostate{});
}

StopWatch make_stop_watch(const asio::any_io_executor& ex) {
  auto state = std::make_shared<detail::StopState>();
  // One slot is enough, since the message carries nothing and the decision is in `state`. The
  // receiver only waits for readiness and does not take the message, so a stop stays visible to
  // later waits.
  auto wake = core::make_channel<std::monostate>(ex, 1);
  return StopWatch{PushStopSender(state, std::move(wake.sender)),
                   PushStopReceiver(state, std::move(wake.receiver))};
}

// The first match wins: a recorded error hides everything else, and an overdue grant hides a fresh
// contact. With a bound push, a valid grant and the last contact at 100,000 ms, the health is
// `Active` at 159,999 and `Connecting` from 160,000 on.
account::PushHealth compute_health(const CloudPush& push, std::int64_t now_ms) {
  if (push.last_error()) return ph::Unavailable{*push.last_error()};
  const auto& grant = push.grant();
  if (!grant) return ph::Connecting{};
  if (now_ms >= grant->renew_at_ms || now_ms >= grant->expires_at_ms) {
    return ph::RenewalOverdue{grant->renew_at_ms};
  }
  if (push.bound() && push.last_contact_ms()) {
    // Widened so that the subtraction cannot overflow for extreme timestamps. A negative value
    // means the wall clock went back behind the contact, which does not count as fresh.
    const __int128 since = static_cast<__int128>(now_ms) - *push.last_contact_ms();
    if (since >= 0 && since < kContactFreshMs) return ph::Active{};
  }
  return ph::Connecting{};
}

namespace {

using StepResult = Result<Result<IngestDecision, std::string>, core::TimedOut>;
using StepOutcome = Result<StepResult, core::TaskError>;

std::int64_t wall_ms(core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             clock.wall_now().time_since_epoch())
      .count();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Returns the maximum for overflow in either direction, which is right for the positive `b` used
  // here, where only upward overflow is possible.
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

// The step holds its own reference to the push, so an abandoned step that is still
// unwinding never outlives what it works on.
asio::awaitable<StepResult> timed_step(std::shared_ptr<CloudPush> push, std::int64_t now_ms,
                                       core::Clock* clock) {
  co_return co_await core::with_timeout(*clock, kStepLimit, push->step(now_ms));
}

// Leaves the result in `out` instead of returning it. If another branch of the select wins, `out`
// stays empty and the same task can be joined again in the next round.
asio::awaitable<void> join_into(core::JoinHandle<StepResult>* task,
                                std::optional<StepOutcome>* out) {
  auto joined = co_await task->join();
  out->emplace(std::move(joined));
}

// Stands in for a branch that is switched off, so the select keeps its number of branches and the
// indices in the switch stay valid.
asio::awaitable<void> forever(core::Clock* clock) {
  co_await clock->sleep_for(core::Clock::Duration::max());
}

void apply_lifecycle(CloudPush& push, core::PushLifecycleEvent event) {
  // Only Graph subscriptions have lifecycle notifications; a Gmail watch ignores them.
  if (push.kind() != PushKind::Graph) return;
  switch (event) {
    case core::PushLifecycleEvent::ReauthorizationRequired:
      push.request_reregistration();
      break;
    case core::PushLifecycleEvent::SubscriptionRemoved:
      // A removed subscription cannot be renewed, so its grant is dropped as well; a mere
      // reauthorization keeps it.
      push.forget_grant();
      push.request_reregistration();
      break;
  }
}

// What a wait on the lifecycle channel found: a queued event, or its end (which only
// removes that branch from later waits).
void take_lifecycle(core::Receiver<core::PushLifecycleEvent>& lifecycle, bool& open,
                    std::deque<core::PushLifecycleEvent>& pending) {
  auto taken = lifecycle.try_recv();
  if (taken) {
    pending.push_back(*taken);
  } else if (taken.error() == core::RecvError::Closed) {
    // Without this a closed channel would be ready again at once on each wait, and the worker
    // would spin. An empty channel changes nothing.
    open = false;
  }
}

asio::awaitable<void> lifecycle_or_forever(core::Receiver<core::PushLifecycleEvent>* lifecycle,
                                           bool open, core::Clock* clock) {
  if (open) {
    co_await lifecycle->ready();
  } else {
    co_await forever(clock);
  }
}

asio::awaitable<void> sleep_or_forever(core::Clock* clock, bool armed,
                                       core::Clock::TimePoint deadline) {
  if (armed) {
    co_await clock->sleep_until(deadline);
  } else {
    co_await forever(clock);
  }
}

}  // namespace

// Each round applies queued events, reports health, runs one step under supervision and then
// pauses. Every way out of the loop leads to the teardown at the end. `clock` is held by reference
// across suspensions, so it must outlive the task.
asio::awaitable<std::optional<std::string>> run_cloud_push(
    std::shared_ptr<CloudPush> push, core::Sender<CloudPushUpdate> updates, PushStopReceiver stop,
    core::Receiver<core::PushLifecycleEvent> lifecycle, core::Clock& clock) {
  const auto ex = co_await asio::this_coro::executor;
  std::deque<core::PushLifecycleEvent> pending;
  bool lifecycle_open = true;
  std::optional<std::string> loop_error;
  auto report = [&](account::PushHealth h) {
    return updates.send(CloudPushUpdate(push_update::Health{std::move(h)}));
  };

  for (;;) {
    if (stop.value() != PushStop::Run) break;
    // Applied while no step is running, and before the health is computed, so the report already
    // shows a forgotten grant.
    for (const auto event : pending) apply_lifecycle(*push, event);
    pending.clear();

    const std::int64_t now = wall_ms(clock);
    const account::PushHealth health = compute_health(*push, now);
    // The send waits for room in the channel and fails only when the supervisor no longer
    // receives.
    if (!co_await report(health)) {
      loop_error = "account loop closed";
      break;
    }

    const std::int64_t contact_deadline =
        push->last_contact_ms() ? saturating_add(*push->last_contact_ms(), kContactFreshMs) : now;
    const std::int64_t renew_deadline = push->grant() ? push->grant()->renew_at_ms : now;
    // The earlier deadline counts: with the last contact 20 s ago and renewal due in ten minutes,
    // the watchdog fires in 40,000 ms. A missing contact or grant gives `now`, hence 1 ms, but
    // then the health is not active and the watchdog is not armed.
    const std::int64_t watchdog_ms =
        std::max<std::int64_t>(1, std::min(contact_deadline, renew_deadline) - now);
    // The span comes from wall time but is added to monotonic time, so a later jump of the wall
    // clock does not move the watchdog.
    const auto watchdog_at = clock.now() + std::chrono::milliseconds(watchdog_ms);
    bool watchdog_armed = account::is_active(health);

    auto step = core::spawn(ex, timed_step(push, now, &clock));
    std::optional<StepOutcome> outcome;
    bool leave = false;
    // The step is a task of its own, so it keeps running while the watchdog or a lifecycle event
    // wins a round and the other waits are set up anew.
    while (!outcome && !leave) {
      auto which = co_await core::select(stop.changed(), join_into(&step, &outcome),
                                         sleep_or_forever(&clock, watchdog_armed, watchdog_at),
                                         lifecycle_or_forever(&lifecycle, lifecycle_open, &clock));
      switch (which.index()) {
        case 0:
          leave = true;
          break;
        case 1:
          break;
        case 2:
          // Disarmed before the report, so a long step gets one report and not one per round.
          watchdog_armed = false;
          if (!co_await report(ph::Unavailable{"relay/renewal deadline missed"})) {
            loop_error = "account loop closed";
            leave = true;
          }
          break;
        case 3:
          take_lifecycle(lifecycle, lifecycle_open, pending);
          break;
      }
    }
    if (leave) {
      // The step in flight is abandoned; the push keeps the state it reached.
      step.abort();
      // Waits until the aborted step has unwound, because the teardown uses the same push next.
      // With an outcome present the task has been joined already.
      if (!outcome) (void)co_await step.join();
      break;
    }

    bool failed = false;
    std::chrono::seconds pause = kGoodPause;
    if (!*outcome) {
      loop_error = "push worker panicked";
      break;
    }
    // Four layers are peeled off in turn: the task itself, checked above, then the time limit, the
    // step's own error and at last its decision.
    StepResult& result = **outcome;
    if (!result) {
      // A step that was cut off had no chance to record its failure, so that is done here, before
      // the health is computed below.
      push->record_timeout("push operation timed out");
      failed = true;
    } else if (!*result) {
      failed = true;  // the push has recorded the text
    } else if (std::holds_alternative<ingest_decision::Trigger>(**result)) {
      if (!co_await updates.send(CloudPushUpdate(push_update::Wake{}))) {
        loop_error = "account loop closed";
        break;
      }
    }
    if (failed) {
      // Reported now, since the next regular report comes only after the 15 s pause.
      if (!co_await report(compute_health(*push, wall_ms(clock)))) {
        loop_error = "account loop closed";
        break;
      }
      pause = kFailedPause;
    }

    // Fixed before the loop, so another round after the lifecycle channel closes does not lengthen
    // the pause.
    const auto resume_at = clock.now() + pause;
    bool next = false;
    while (!next && !leave) {
      auto which = co_await core::select(stop.changed(), clock.sleep_until(resume_at),
                                         lifecycle_or_forever(&lifecycle, lifecycle_open, &clock));
      switch (which.index()) {
        case 0:
          leave = true;
          break;
        case 1:
          next = true;
          break;
        case 2: {
          const std::size_t before = pending.size();
          take_lifecycle(lifecycle, lifecycle_open, pending);
          // Only a queued event ends the pause early; the closing of the channel wakes this wait
          // too, but adds nothing to `pending`.
          next = pending.size() > before;  // an event starts the next step at once
          break;
        }
      }
    }
    if (leave) break;
  }

  std::optional<std::string> teardown_error;
  // Read again here because the loop may have ended on an error with the value still `Run`; that
  // case takes the release branch and keeps the provider registration.
  if (stop.value() == PushStop::Unregister) {
    auto stopped = co_await core::with_timeout(clock, kUnregisterLimit, push->stop());
    if (!stopped) {
      teardown_error = "push teardown timed out";
    } else if (!*stopped) {
      teardown_error = stopped->error();
    }
  } else {
    auto released = co_await core::with_timeout(clock, kReleaseLimit, push->release());
    if (!released) {
      teardown_error = "push session release timed out";
    } else if (!*released) {
      teardown_error = released->error();
    }
  }
  // Both texts are kept, for example `account loop closed; push teardown timed out`.
  if (loop_error && teardown_error) co_return *loop_error + "; " + *teardown_error;
  if (loop_error) co_return loop_error;
  co_return teardown_error;
}

namespace {

void emit_status(const writer::EventSink& sink, const std::string& account_id,
                 const account::PushHealth& health) {
  sink.emit(ev::PushStatus{core::AccountId{account_id}, account::push_state(health),
                           account::status_line(health)});
}

asio::awaitable<bool> wake_account(const account::AccountSender& account) {
  auto sent = co_await account.send(account::AccountMsg{account::account_msg::Wake{}});
  co_return sent.has_value();
}

struct FinishedFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  // Set from a destructor so that the flag is raised however the supervisor ends, including by an
  // exception. `CloudTask::is_running` depends on it.
  ~FinishedFlag() { flag->store(true); }
};

asio::awaitable<std::optional<std::string>> run_supervisor(
    std::shared_ptr<CloudPush> push, core::Sender<CloudPushUpdate> update_sender,
    core::Receiver<CloudPushUpdate> update_receiver, PushStopReceiver stop,
    core::Receiver<core::PushLifecycleEvent> lifecycle, PushReporting reporting,
    core::Clock* clock, std::shared_ptr<std::atomic<bool>> finished) {
  FinishedFlag done{std::move(finished)};
  const auto ex = co_await asio::this_coro::executor;
  auto worker = core::spawn(ex, run_cloud_push(std::move(push), std::move(update_sender),
                                               std::move(stop), std::move(lifecycle), *clock));
  std::optional<core::Receiver<CloudPushUpdate>> updates(std::move(update_receiver));
  std::optional<account::PushHealth> last;
  bool account_open = true;
  for (;;) {
    auto update = co_await updates->recv();
    // The channel ends when the worker has finished and its sender is gone.
    if (!update) break;
    if (std::holds_alternative<push_update::Wake>(*update)) {
      if (!co_await wake_account(reporting.account)) {
        account_open = false;
        break;
      }
      continue;
    }
    account::PushHealth health = std::get<push_update::Health>(*update).health;
    reporting.activity.set_push_health(reporting.account_id, health);
    // The activity gets each report, the host only changes: a worker that stays `Active` through
    // many steps produces a single status.
    if (!last || *last != health) emit_status(reporting.sink, reporting.account_id, health);
    // `Active` to `Unavailable` wakes the account, `Connecting` to `Unavailable` does not, because
    // the account was not relying on push then.
    const bool left_active = last && account::is_active(*last) && !account::is_active(health);
    last = std::move(health);
    if (left_active && !co_await wake_account(reporting.account)) {
      account_open = false;
      break;
    }
  }
  // The worker's next report fails once nobody receives, and it ends.
  updates.reset();
  // The receiver has to be gone before this join: a worker waiting to send into the full slot
  // would otherwise never end.
  auto joined = co_await worker.join();
  std::string reason;
  std::optional<std::string> output;
  if (!joined) {
    reason = "push worker panicked";
    output = reason;
  } else if (!*joined) {
    // A normal end gives the host a reason but leaves `output` empty, so `finish_stop` does not
    // take it for a teardown error.
    reason = "push stopped";
  } else {
    reason = **joined;
    output = reason;
  }
  const account::PushHealth final_health = ph::Unavailable{reason};
  reporting.activity.set_push_health(reporting.account_id, final_health);
  emit_status(reporting.sink, reporting.account_id, final_health);
  // Back to the account's own IDLE or polling at once.
  if (account_open) (void)co_await wake_account(reporting.account);
  co_return output;
}

asio::awaitable<void> finish_stop(std::optional<SupervisorHandle> handle, std::string account_id,
                                  std::optional<std::string> reason,
                                  account::AppActivity activity, writer::EventSink sink,
                                  std::optional<std::uint64_t> request_id) {
  std::optional<std::string> teardown_error;
  if (handle) {
    // By the time this returns the supervisor has published its own final health, so what is
    // written below replaces `push stopped` with the caller's reason, or removes the entry.
    auto joined = co_await handle->join();
    if (!joined) {
      teardown_error = "push worker supervisor failed";
    } else {
      teardown_error = std::move(*joined);
    }
  }
  if (!reason) {
    activity.remove_push_health(account_id);
  } else {
    const account::PushHealth health = ph::Unavailable{*reason};
    activity.set_push_health(account_id, health);
    emit_status(sink, account_id, health);
  }
  if (teardown_error) sink.emit(ev::Error{"push teardown incomplete: " + *teardown_error});
  if (request_id) {
    // Sent last, so whoever waits for the answer finds the health and the status already updated.
    // It fails if the teardown did, although the push is stopped either way.
    sink.emit(ev::TaskResult{*request_id, !teardown_error.has_value(), teardown_error});
  }
}

}  // namespace

CloudTask launch_cloud_push(const asio::any_io_executor& ex, std::shared_ptr<CloudPush> push,
                            PushReporting reporting, core::Clock& clock) {
  StopWatch watch = make_stop_watch(ex);
  auto lifecycle = core::make_channel<core::PushLifecycleEvent>(ex, kLifecycleCapacity);
  // A single slot makes the worker wait for the supervisor instead of piling up reports.
  auto updates = core::make_channel<CloudPushUpdate>(ex, 1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto handle = core::spawn(
      ex, run_supervisor(std::move(push), std::move(updates.sender), std::move(updates.receiver),
                         std::move(watch.receiver), std::move(lifecycle.receiver),
                         std::move(reporting), &clock, finished));
  return CloudTask{std::move(watch.sender), std::move(lifecycle.sender), std::move(handle),
                   std::move(finished)};
}

std::optional<SupervisorHandle> begin_stop_cloud(std::optional<CloudTask>& slot, PushStop how) {
  if (!slot) return std::nullopt;
  CloudTask task = std::move(*slot);
  slot.reset();
  // Set before `task` goes out of scope: its destructor then finds a value other than `Run` and
  // leaves `how` in place. The lifecycle sender goes with it, while the handle is moved out to the
  // caller.
  task.stop.set(how);
  return std::move(task.handle);
}

void finish_stop_cloud(const asio::any_io_executor& ex, std::optional<SupervisorHandle> handle,
                       std::string account_id, std::optional<std::string> reason,
                       account::AppActivity activity, writer::EventSink sink,
                       std::optional<std::uint64_t> request_id) {
  // Detached: the answer comes from the task once the teardown is over.
  (void)core::spawn(ex, finish_stop(std::move(handle), std::move(account_id), std::move(reason),
                                    std::move(activity), std::move(sink), request_id));
}

}  // namespace orlin::push
