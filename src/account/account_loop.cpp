#include "account/account_loop.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>

#include "account/message_service.h"
#include "account/release.h"
#include "account/snooze.h"
#include "account/sync_cycle.h"
#include "account/task_calls.h"
#include "core/log.h"

namespace orlin::account {

namespace ev = core::engine_event;

namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

void emit_offline(const writer::EventSink& sink, const AccountRuntime& rt) {
  sink.emit(ev::SyncStatus{rt.summary.account_id, core::sync_state::Offline{}});
}

std::uint32_t saturating_inc(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

using PushResult = Result<core::PushOutcome, core::ProviderError>;

IdlePlan::Outcome outcome_code(const Result<PushResult, core::TaskError>& joined) {
  // A push wait whose task failed counts as a failed wait.
  if (!joined || !*joined) return IdlePlan::Outcome::Error;
  switch (**joined) {
    case core::PushOutcome::Changed:
      return IdlePlan::Outcome::Changes;
    case core::PushOutcome::Quiet:
      return IdlePlan::Outcome::Quiet;
    case core::PushOutcome::Unsupported:
      return IdlePlan::Outcome::Unsupported;
  }
  return IdlePlan::Outcome::Error;
}

// The push wait runs in a task of its own holding its own share of the provider, so that a
// message can interrupt it and the loop can then await it to its end.
boost::asio::awaitable<PushResult> push_wait(core::MailProviderPtr provider,
                                             std::chrono::milliseconds wait) {
  co_return co_await provider->wait_for_push(wait);
}

using PushJoin = Result<PushResult, core::TaskError>;

boost::asio::awaitable<void> join_into(core::JoinHandle<PushResult>* task,
                                       std::shared_ptr<std::optional<PushJoin>> out) {
  out->emplace(co_await task->join());
}

// The loop's clock at wall time `due_ms` (now when it has passed).
core::Clock::TimePoint at_wall_ms(core::Clock& clock, std::int64_t due_ms) {
  const std::int64_t ahead = std::max<std::int64_t>(0, due_ms - schedule_now_ms(clock));
  return clock.now() + std::chrono::milliseconds(ahead);
}

}  // namespace

LoopRng::LoopRng(std::string_view account_id) : state_(fnv1a(account_id) ^ kGolden) {}

std::uint64_t LoopRng::next() {
  state_ += kGolden;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

double LoopRng::draw() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

void schedule_backoff(const DaemonConfig& config, LoopState& state, const core::Clock& clock) {
  state.failures = saturating_inc(state.failures);
  const double r = state.pacing.rng.draw();
  state.next_cycle = clock.now() + config.backoff.delay_for_jittered(state.failures, r);
}

boost::asio::awaitable<void> run_cycle(AccountRuntime& rt, writer::EventSink sink,
                                       const DaemonConfig& config, LoopState& state) {
  const bool healthy = state.failures == 0;
  co_await release_schedules(rt, sink, healthy);
  auto outcome = co_await rt.sync_cycle(sink);
  core::Clock& clock = *rt.clock;
  state.again = false;
  state.body_retry_at.reset();
  if (!outcome) {
    state.failures = saturating_inc(state.failures);
    const core::ProviderError& e = outcome.error();
    const bool auth = e.kind() == core::ProviderError::Kind::Auth;
    // Credentials do not heal with time: no jitter, paced by the authentication streak.
    const auto delay =
        auth ? config.backoff.delay_for(rt.auth_failures)
             : config.backoff.delay_for_jittered(state.failures, state.pacing.rng.draw());
    state.next_cycle = clock.now() + delay;
    if (!auth && !is_refresh_unreachable(e)) emit_offline(sink, rt);
    co_return;
  }
  state.pacing.idle_streak = changed(*outcome) ? 0 : saturating_inc(state.pacing.idle_streak);
  state.failures = 0;
  if (page_capped(*outcome)) {
    // A pass that stopped at a page cap read all it may at once; the next goes on after the
    // wait a failed cycle gets, growing while the listing keeps handing further pages. The
    // pass itself went well, so the account is not counted as failing.
    state.page_caps = saturating_inc(state.page_caps);
    state.next_cycle =
        clock.now() + config.backoff.delay_for_jittered(state.page_caps, state.pacing.rng.draw());
    co_return;
  }
  state.page_caps = 0;
  if (run_again(*outcome)) {
    state.again = true;
    state.next_cycle = clock.now();
    co_return;
  }
  const AppActivity& activity = state.pacing.activity;
  AdaptiveCadence cadence = config.cadence.with_sync_base(activity.sync_base_secs());
  cadence = for_push_health(cadence, activity.push_health(rt.account_id()));
  state.next_cycle =
      clock.now() +
      cadence.next_delay(activity.is_active(), state.pacing.idle_streak, state.pacing.rng.draw());
  if (rt.body_retry.empty()) {
    state.body_retries = 0;
    co_return;
  }
  state.body_retries = saturating_inc(state.body_retries);
  const auto retry_at = clock.now() + config.backoff.delay_for_jittered(state.body_retries,
                                                                       state.pacing.rng.draw());
  state.body_retry_at = retry_at;
  state.next_cycle = std::min(state.next_cycle, retry_at);
}

boost::asio::awaitable<bool> handle_control(std::optional<AccountMsg> msg, AccountRuntime& rt,
                                            writer::EventSink sink, const DaemonConfig& config,
                                            LoopState& state) {
  std::optional<PendingReply> reply;
  if (msg) reply = PendingReply::of(*msg);
  ReplyGuard guard(sink, std::move(reply));
  const bool stop = co_await service_control(std::move(msg), rt, sink, config, state);
  guard.dismiss();
  co_return stop;
}

boost::asio::awaitable<void> account_loop_on(AccountRuntimePtr owned, AccountReceiver& rx,
                                             DaemonConfig config, writer::EventSink sink,
                                             AppActivity activity) {
  AccountRuntime& rt = *owned;
  core::Clock& clock = *rt.clock;
  const auto ex = co_await boost::asio::this_coro::executor;
  LoopState state{.pacing = Pacing{std::move(activity), LoopRng(rt.account_id()), 0}};

  state.next_cycle = clock.now() + config.cadence.startup_stagger(state.pacing.rng.draw());
  std::optional<IdlePlan> plan;
  if (config.push_enabled) {
    plan.emplace(config.push_wait, config.push_wait_cap, config.quiet_waits_before_sync);
  }
  if (auto promoted = promote_due_resurface(*rt.opqueue, rt.account_id(), schedule_now_ms(clock));
      !promoted) {
    log_line(LogComponent::Engined, "snooze resurface promote failed for " + rt.account_id() +
                                        ": " + promoted.error().display());
  }

  if (auto connected = co_await task_calls::reconnect(rt, sink); connected) {
    co_await release_schedules(rt, sink, true);
  } else if (rt.placeholder_start) {
    // Started from a stored summary without servers: nothing to sync until the host
    // configures the account (which starts a task of its own); serve messages only. A wake
    // or reconnect still tries the server once, so the host sees the attempt (connecting,
    // and offline after a failed reconnect), but runs no cycle: a cycle without a server
    // would report syncing, and the release before it would take scheduled sends, snoozes
    // and resend jobs that nothing can carry out.
    emit_offline(sink, rt);
    for (;;) {
      std::optional<AccountMsg> msg = co_await rx.recv();
      if (!msg) co_return;
      const bool reconnect = std::holds_alternative<account_msg::Reconnect>(msg->kind);
      if (reconnect || std::holds_alternative<account_msg::Wake>(msg->kind)) {
        if (reconnect) {
          state.failures = 0;
        } else {
          state.pacing.idle_streak = 0;
        }
        state.last_cycle_ok = false;
        if (co_await task_calls::reconnect(rt, sink)) {
          state.failures = 0;
        } else {
          schedule_backoff(config, state, clock);
        }
        if (reconnect && state.failures > 0) emit_offline(sink, rt);
        continue;
      }
      if (co_await service_control(std::move(msg), rt, sink, config, state)) co_return;
    }
  } else {
    schedule_backoff(config, state, clock);
  }

  std::optional<std::int64_t> released_due;  // the latest due time a lone release ran for
  // The earliest snooze, or scheduled send of a healthy account, still to release. A due time
  // already released once and still waiting is left to the cycles, so that a row the
  // release could not move never spins the loop.
  auto due_to_release = [&]() -> std::optional<std::int64_t> {
    if (!rt.opqueue) return std::nullopt;
    auto due = earliest_schedule_ms(*rt.opqueue, rt.account_id(), state.failures == 0);
    if (due && released_due && *due <= *released_due) return std::nullopt;
    return due;
  };
  for (;;) {
    // After a capped pass the next cycle keeps to its backoff rather than a push wait.
    const bool push = plan && state.last_cycle_ok && state.failures == 0 && state.page_caps == 0 &&
                      state.pacing.activity.is_active() && !state.again;
    if (push) {
      // A push wait ends in time for the next scheduled release.
      std::chrono::milliseconds wait = plan->wait();
      const std::optional<std::int64_t> push_due = due_to_release();
      bool cut_short = false;
      if (push_due) {
        const std::chrono::milliseconds ahead(
            std::max<std::int64_t>(0, *push_due - schedule_now_ms(clock)));
        if (ahead.count() == 0) {
          released_due = push_due;
          co_await release_schedules(rt, sink, state.failures == 0);
          continue;
        }
        if (ahead < wait) {
          wait = ahead;
          cut_short = true;
        }
      }
      // A push wait also ends in time for the next retry of owed bodies.
      bool cut_for_bodies = false;
      if (state.body_retry_at) {
        const auto ahead = std::chrono::ceil<std::chrono::milliseconds>(
            std::max<core::Clock::Duration>(core::Clock::Duration::zero(),
                                            *state.body_retry_at - clock.now()));
        if (ahead.count() == 0) {
          co_await run_cycle(rt, sink, config, state);
          if (state.failures != 0) state.last_cycle_ok = false;
          continue;
        }
        if (ahead <= wait) {
          cut_short = cut_short && ahead == wait;
          wait = ahead;
          cut_for_bodies = true;
        }
      }
      auto task = core::spawn(ex, push_wait(rt.provider, wait));
      auto joined = std::make_shared<std::optional<PushJoin>>();
      auto first = co_await core::select(rx, join_into(&task, joined));
      std::optional<std::optional<AccountMsg>> message;  // outer: a message (or close) came
      if (first.index() == 0) {
        message = std::move(std::get<0>(first));
        std::optional<PendingReply> reply;
        if (*message) reply = PendingReply::of(**message);
        ReplyGuard guard(sink, std::move(reply));
        rt.provider->interrupt_push();
        if (!*joined) joined->emplace(co_await task.join());
        guard.dismiss();
      }
      // A wait cut short for a release that ended quietly says nothing about the mailbox.
      const IdlePlan::Outcome outcome = outcome_code(**joined);
      const IdlePlan::Action action =
          (cut_short || cut_for_bodies) && outcome == IdlePlan::Outcome::Quiet
              ? IdlePlan::Action::Wait
              : plan->observe(outcome);
      bool cycle_due = action == IdlePlan::Action::Sync || action == IdlePlan::Action::QuietSync;
      if (action == IdlePlan::Action::Wait && cut_for_bodies && state.body_retry_at &&
          clock.now() >= *state.body_retry_at) {
        cycle_due = true;
      }
      if (action == IdlePlan::Action::StopWaiting) {
        plan.reset();
        state.next_cycle = clock.now();
      } else if (action == IdlePlan::Action::Failed) {
        state.failures = saturating_inc(state.failures);
        state.next_cycle = clock.now() + config.backoff.delay_for_jittered(state.failures,
                                                                           state.pacing.rng.draw());
        emit_offline(sink, rt);
        state.last_cycle_ok = false;
      }
      if (message) {
        const bool closed_or_stop =
            !*message || std::holds_alternative<account_msg::Stop>((*message)->kind);
        if ((action == IdlePlan::Action::StopWaiting || action == IdlePlan::Action::Failed) &&
            !closed_or_stop) {
          (void)co_await task_calls::reconnect(rt, sink);
        }
        if (co_await handle_control(std::move(*message), rt, sink, config, state)) co_return;
      }
      if (cycle_due) {
        co_await run_cycle(rt, sink, config, state);
        if (state.failures != 0) state.last_cycle_ok = false;
      } else if (cut_short && schedule_now_ms(clock) >= *push_due) {
        released_due = push_due;
        co_await release_schedules(rt, sink, state.failures == 0);
      }
      continue;
    }

    // A scheduled send or snooze due before the next cycle is released at its time, alone.
    core::Clock::TimePoint wake = state.next_cycle;
    const std::optional<std::int64_t> due_ms = due_to_release();
    bool release_only = false;
    if (due_ms && at_wall_ms(clock, *due_ms) < wake) {
      wake = at_wall_ms(clock, *due_ms);
      release_only = true;
    }
    auto first = co_await core::select(rx, clock.sleep_until(wake));
    if (first.index() == 0) {
      if (co_await handle_control(std::move(std::get<0>(first)), rt, sink, config, state)) {
        co_return;
      }
      // A steady stream of messages must not starve what fell due meanwhile: it runs before
      // the next message is taken.
      const auto now = clock.now();
      if (release_only ? now < wake : now < state.next_cycle) continue;
    }
    if (release_only) {
      released_due = due_ms;
      co_await release_schedules(rt, sink, state.failures == 0);
      continue;
    }
    if (state.failures > 0) {
      (void)co_await task_calls::reconnect(rt, sink);
      state.last_cycle_ok = false;
    }
    co_await run_cycle(rt, sink, config, state);
    if (state.failures == 0) state.last_cycle_ok = true;
  }
}

}  // namespace orlin::account
