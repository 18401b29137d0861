#pragma once
// The life of one mail account inside its task: when it syncs, waiting for server push
// while the application is in use, handing every message on the account's channel to the
// message service, counting failures and backing off. One step at a time: a message is
// handled only between cycles, cycles never overlap, nothing else touches the runtime.
//
// Pacing draws come from a per-account generator (FNV-1a of the account id, SplitMix64),
// so one account id gives the same stagger and jitter on every start; one draw for the
// stagger, one per jittered backoff (of failures and of body retries), one per interval
// after a good cycle.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "account/account_msg.h"
#include "account/account_runtime.h"
#include "account/cadence.h"
#include "account/daemon_config.h"
#include "core/runtime.h"
#include "writer/sink.h"

namespace orlin::account {

// The loop's random generator: not cryptographic, it only spreads timings.
class LoopRng {
 public:
  explicit LoopRng(std::string_view account_id);
  std::uint64_t next();
  // Uniform in [0, 1).
  double draw();

 private:
  std::uint64_t state_;
};

// The activity handle, the generator and the idle streak (good cycles in a row that found
// nothing new).
struct Pacing {
  AppActivity activity;
  LoopRng rng;
  std::uint32_t idle_streak = 0;
};

// What the loop and the message service share; owned by the loop.
struct LoopState {
  std::uint32_t failures = 0;  // consecutive, saturating
  core::Clock::TimePoint next_cycle{};
  bool last_cycle_ok = false;
  Pacing pacing;
  // The last good cycle asked for the next one at once (a pass left unfinished, threads
  // held back): no push wait comes before it, or a large first sync would pause for the
  // quiet waits between every window.
  bool again = false;
  // Cycles in a row that ended with bodies of announced threads still missing, and when
  // the next of them is due: failed body fetches are retried on the account's backoff, a
  // push wait ending in time for it, not only after the quiet waits that force a cycle.
  std::uint32_t body_retries = 0;  // saturating
  std::optional<core::Clock::TimePoint> body_retry_at;
  // Good passes in a row that stopped at a page cap (a listing that keeps handing further
  // pages). They pace the next cycle on the backoff, but the account stays healthy: its
  // scheduled sends and resends are not held back while a long listing is read.
  std::uint32_t page_caps = 0;  // saturating
};

// Runs until Stop or the closed channel. Owns the runtime; `rx` must outlive the await.
boost::asio::awaitable<void> account_loop_on(AccountRuntimePtr rt, AccountReceiver& rx,
                                             DaemonConfig config, writer::EventSink sink,
                                             AppActivity activity);

// One sync cycle with its bookkeeping (release of schedules first).
boost::asio::awaitable<void> run_cycle(AccountRuntime& rt, writer::EventSink sink,
                                       const DaemonConfig& config, LoopState& state);

// Serves one message (none: the channel closed) under a reply guard; true: end the loop.
boost::asio::awaitable<bool> handle_control(std::optional<AccountMsg> msg, AccountRuntime& rt,
                                            writer::EventSink sink, const DaemonConfig& config,
                                            LoopState& state);

// One more failure; the next cycle after the jittered backoff for the new count.
void schedule_backoff(const DaemonConfig& config, LoopState& state, const core::Clock& clock);

}  // namespace orlin::account
