/*
 * Works out how long an account loop waits before its next sync cycle and when a run of quiet push
 * waits forces one. Push states are kept per account with the time they were recorded, and reading
 * one back may downgrade an aged Active state, which returns for_push_health to ordinary polling.
 * A cadence is built by value: with_sync_base must run before for_push_health, because the latter
 * derives its bases from the caps the former may raise. next_delay then turns the result, the
 * streak and a random draw into one interval.
 */
#include "account/cadence.h"

#include <algorithm>
#include <cmath>

#include "writer/env_flags.h"

namespace orlin::account {

namespace {

double seconds_of(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

std::chrono::nanoseconds from_seconds(double s) {
  // A plain cast would truncate and lose a nanosecond whenever the product lands just under a
  // whole count.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s * 1e9)));
}

}  // namespace

std::string status_line(const PushHealth& health) {
  return std::visit(
      [](const auto& h) -> std::string {
        using T = std::decay_t<decltype(h)>;
        // The branches need if constexpr: an ordinary if would compile h.reason for each
        // alternative. The final else also takes an alternative added later.
        if constexpr (std::is_same_v<T, push_health::NotConfigured>) {
          return "push unavailable (relay endpoint/auth not configured) \u2014 IDLE/poll";
        } else if constexpr (std::is_same_v<T, push_health::Unavailable>) {
          return "push unavailable (" + h.reason + ") \u2014 IDLE/poll";
        } else if constexpr (std::is_same_v<T, push_health::Connecting>) {
          return "push connecting \u2014 polling until the relay confirms";
        } else if constexpr (std::is_same_v<T, push_health::Active>) {
          return "push active \u2014 safety-net polling";
        } else {
          return "push renewal overdue \u2014 IDLE/poll";
        }
      },
      health);
}

core::PushState push_state(const PushHealth& health) {
  // The case numbers are positions in the variant's list of alternatives, so reordering that list
  // changes this mapping without a compile error.
  switch (health.index()) {
    case 2:
    case 4:
      return core::PushState::Renewing;
    case 3:
      return core::PushState::Active;
    default:
      return core::PushState::Unavailable;
  }
}

AppActivity AppActivity::active(core::Clock& clock) {
  return AppActivity(std::make_shared<Inner>(clock));
}

bool AppActivity::set_sync_base_secs(std::uint64_t seconds) {
  constexpr std::uint64_t kAccepted[] = {0, 15, 60, 300, 900};
  if (std::find(std::begin(kAccepted), std::end(kAccepted), seconds) == std::end(kAccepted)) {
    return false;
  }
  inner_->sync_base_secs.store(seconds);
  return true;
}

void AppActivity::set_push_health(const std::string& account_id, PushHealth health) {
  const auto now = inner_->clock->now();
  std::lock_guard lock(inner_->mutex);
  // Storing the same state again renews its time stamp, which is how a live worker keeps Active
  // from ageing out.
  inner_->push.insert_or_assign(account_id, std::make_pair(std::move(health), now));
}

void AppActivity::remove_push_health(const std::string& account_id) {
  std::lock_guard lock(inner_->mutex);
  if (auto it = inner_->push.find(account_id); it != inner_->push.end()) inner_->push.erase(it);
}

PushHealth AppActivity::push_health(const std::string& account_id) const {
  const auto now = inner_->clock->now();
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->push.find(account_id);
  if (it == inner_->push.end()) return push_health::NotConfigured{};
  const auto& [health, at] = it->second;
  // Age is judged on reading and the stored entry stays as it was, so a fresh Active report
  // restores the state. At 59 s it still holds; at exactly 60 s it does not.
  if (account::is_active(health) && now - at >= kPushHeartbeat) {
    return push_health::Unavailable{"push worker heartbeat missed"};
  }
  return health;
}

AdaptiveCadence AdaptiveCadence::from_environment() {
  AdaptiveCadence c;
  if (writer::env_flag_set("ORLIN_MAIL_FAST_OAUTH_POLL")) c.base = std::chrono::seconds(10);
  return c;
}

std::chrono::nanoseconds AdaptiveCadence::next_delay(bool active, std::uint32_t streak,
                                                     double r) const {
  // Bounds the exponent. With the default growth, 16 steps already multiply by about 657, far past
  // the default caps.
  const std::uint32_t steps = std::min<std::uint32_t>(streak, 16);
  const double factor = std::pow(std::max(growth, 1.0), static_cast<double>(steps));
  double interval = 0;
  double limit = 0;
  if (active) {
    interval = seconds_of(base) * factor;
    limit = seconds_of(std::min(cap, active_cap));
  } else {
    interval = seconds_of(idle_base) * factor;
    limit = seconds_of(cap);
  }
  // NaN arises from a NaN growth or from a zero base times an infinite factor; std::min would pass
  // it on, so the limit is used.
  interval = std::isnan(interval) ? limit : std::min(interval, limit);
  const double w = std::isnan(jitter) ? 0.0 : std::clamp(jitter, 0.0, 0.9);
  const double u = std::isnan(r) ? 0.0 : std::clamp(r, 0.0, 1.0);
  // Jitter comes after the limit and may exceed it: 60 s with jitter 0.2 spans 48 s to 72 s.
  interval = interval * (1.0 + w * (2.0 * u - 1.0));
  interval = std::isnan(interval) ? 0.1 : std::max(interval, 0.1);
  return from_seconds(interval);
}

std::chrono::nanoseconds AdaptiveCadence::startup_stagger(double r) const {
  const double u = std::isnan(r) ? 0.0 : std::clamp(r, 0.0, 1.0);
  return from_seconds(u * seconds_of(base));
}

AdaptiveCadence AdaptiveCadence::with_sync_base(std::uint64_t seconds) const {
  AdaptiveCadence c = *this;
  // Zero means no user choice, so base and caps keep their values.
  if (seconds == 0) return c;
  const std::chrono::nanoseconds chosen = std::chrono::seconds(seconds);
  c.base = chosen;
  c.cap = std::max(c.cap, chosen);
  c.active_cap = std::max(c.active_cap, chosen);
  return c;
}

AdaptiveCadence for_push_health(AdaptiveCadence cadence, const PushHealth& health) {
  if (!account::is_active(health)) return cadence;
  // With the defaults the base becomes max(15, min(300, 60), 1) = 60 s and idle_base 300 s, so the
  // streak no longer lengthens either interval.
  cadence.base = std::max({cadence.base, std::min(cadence.cap, cadence.active_cap),
                           std::chrono::nanoseconds(std::chrono::seconds(1))});
  cadence.idle_base = std::max(cadence.idle_base, cadence.cap);
  return cadence;
}

IdlePlan::IdlePlan(std::chrono::milliseconds wait, std::chrono::milliseconds cap,
                   std::uint32_t threshold)
    : threshold_(threshold) {
  constexpr std::chrono::milliseconds kFloor{1};
  // cap_ is settled first because wait_ is bounded by it; a zero cap therefore yields 1 ms for
  // both.
  cap_ = std::max(cap, kFloor);
  wait_ = std::min(std::max(wait, kFloor), cap_);
}

IdlePlan::Action IdlePlan::observe(Outcome outcome) {
  switch (outcome) {
    case Outcome::Changes:
      quiet_count_ = 0;
      return Action::Sync;
    case Outcome::Quiet:
      // Saturates, since wrapping to 0 would restart the run; with threshold 0 no quiet wait
      // resets the count.
      if (quiet_count_ != UINT32_MAX) ++quiet_count_;
      if (threshold_ >= 1 && quiet_count_ >= threshold_) {
        quiet_count_ = 0;
        return Action::QuietSync;
      }
      return Action::Wait;
    case Outcome::Unsupported:
      return Action::StopWaiting;
    case Outcome::Error:
      quiet_count_ = 0;
      return Action::Failed;
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return Action::Failed;
}

}  // namespace orlin::account
