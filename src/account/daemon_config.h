#pragma once
// The daemon's tunables, built once at start and copied into every account task: how long
// one push wait lasts and its bound, how many quiet waits force a cycle, the backoff after
// failures, the sync-interval policy, the sync window of every backend and whether account
// tasks wait for push at all. The daemon only uses the defaults (the cadence read from the
// environment once).

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "account/backoff.h"
#include "account/cadence.h"

namespace orlin::account {

struct DaemonConfig {
  std::chrono::milliseconds push_wait{std::chrono::seconds(120)};
  std::chrono::milliseconds push_wait_cap{std::chrono::seconds(1740)};
  // Consecutive quiet push waits after which a sync cycle runs anyway.
  std::uint32_t quiet_waits_before_sync = 2;
  BackoffSchedule backoff;
  AdaptiveCadence cadence;
  // Messages per sync window of every backend (at least 1 is used); not used by the loop.
  std::size_t sync_window = 200;
  // False: account tasks never wait for push, they only sleep until their next deadline.
  bool push_enabled = true;

  // The defaults, with the cadence read from the environment.
  static DaemonConfig from_environment() {
    DaemonConfig c;
    c.cadence = AdaptiveCadence::from_environment();
    return c;
  }

  bool operator==(const DaemonConfig&) const = default;
};

}  // namespace orlin::account
