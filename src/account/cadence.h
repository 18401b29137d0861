#pragma once
// How often an account task talks to its server.
//
// `AppActivity` is the one shared record through which the daemon tells every account loop
// whether the host application is in use, which sync interval the user chose, and in which
// state each account's cloud push is. Copies share the record; any thread. The active flag
// and the sync base are single atomic words; the push-health map takes its mutex for one
// lookup, insertion or removal.
//
// `AdaptiveCadence` turns that into the interval before the next sync cycle: short while
// the application is in use, long while it is not, longer after each cycle that found
// nothing new, long while cloud push is live. `IdlePlan` paces push waits: how long one
// wait lasts and how many quiet waits in a row force a cycle. Both are plain values owned
// by one account loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "account/push_health.h"
#include "core/runtime.h"

namespace orlin::account {

inline constexpr std::string_view kSyncFrequencyRefusal =
    "sync frequency must be 0 (default) or one of 15, 60, 300, 900 seconds";
// An active push state older than this is taken as a dead worker.
inline constexpr auto kPushHeartbeat = std::chrono::seconds(60);

class AppActivity {
 public:
  // Active, no sync base, no push states. `clock` stamps push states; it must outlive
  // every copy.
  static AppActivity active(core::Clock& clock = core::real_clock());

  void set_active(bool active) { inner_->active.store(active); }
  bool is_active() const { return inner_->active.load(); }

  // Stores the value when it is 0, 15, 60, 300 or 900 and says so; otherwise false and
  // nothing changes.
  bool set_sync_base_secs(std::uint64_t seconds);
  std::uint64_t sync_base_secs() const { return inner_->sync_base_secs.load(); }

  // Records an account's push state now, replacing an earlier one.
  void set_push_health(const std::string& account_id, PushHealth health);
  void remove_push_health(const std::string& account_id);
  // The account's state: the default without an entry; an active state recorded 60 s ago
  // or earlier reads as unavailable, "push worker heartbeat missed".
  PushHealth push_health(const std::string& account_id) const;

 private:
  struct Inner {
    explicit Inner(core::Clock& c) : clock(&c) {}
    core::Clock* clock;
    std::atomic<bool> active{true};
    std::atomic<std::uint64_t> sync_base_secs{0};
    mutable std::mutex mutex;
    std::map<std::string, std::pair<PushHealth, core::Clock::TimePoint>, std::less<>>
        push;  // guarded by mutex
  };
  explicit AppActivity(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

struct AdaptiveCadence {
  double jitter = 0.2;  // used clamped to [0, 0.9]
  double growth = 1.5;  // used as at least 1
  std::chrono::nanoseconds base{std::chrono::seconds(15)};
  std::chrono::nanoseconds idle_base{std::chrono::seconds(60)};
  std::chrono::nanoseconds cap{std::chrono::seconds(300)};
  std::chrono::nanoseconds active_cap{std::chrono::seconds(60)};

  // The daemon's cadence: a 10 s base when ORLIN_MAIL_FAST_OAUTH_POLL is "1" or "true" in
  // any letter case, else 15 s.
  static AdaptiveCadence from_environment();

  // The interval before the next cycle after `streak` good cycles in a row that found
  // nothing new, spread by the draw `r` in [0, 1); never below 0.1 s.
  std::chrono::nanoseconds next_delay(bool active, std::uint32_t streak, double r) const;
  // The delay before an account's first cycle: r × base.
  std::chrono::nanoseconds startup_stagger(double r) const;
  // The user's sync base (not 0): base = that many seconds, both caps raised to it.
  AdaptiveCadence with_sync_base(std::uint64_t seconds) const;

  bool operator==(const AdaptiveCadence&) const = default;
};

// The cadence while cloud push is in `health`: only the active state lengthens it (polling
// is then a safety net).
AdaptiveCadence for_push_health(AdaptiveCadence cadence, const PushHealth& health);

class IdlePlan {
 public:
  enum class Outcome : std::uint8_t { Changes = 0, Quiet = 1, Unsupported = 2, Error = 3 };
  enum class Action : std::uint8_t {
    Sync = 0,         // changes: a cycle now
    Wait = 1,         // quiet, below the threshold
    QuietSync = 2,    // the threshold-th quiet wait in a row: a cycle now
    StopWaiting = 3,  // the provider has no push
    Failed = 4,       // the wait failed
  };

  IdlePlan(std::chrono::milliseconds wait, std::chrono::milliseconds cap, std::uint32_t threshold);

  Action observe(Outcome outcome);

  std::chrono::milliseconds wait() const { return wait_; }
  std::chrono::milliseconds cap() const { return cap_; }
  std::uint32_t quiet_count() const { return quiet_count_; }

 private:
  std::chrono::milliseconds wait_;
  std::chrono::milliseconds cap_;
  std::uint32_t threshold_;
  std::uint32_t quiet_count_ = 0;
};

}  // namespace orlin::account
