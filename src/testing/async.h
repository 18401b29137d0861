#pragma once
// Driving coroutines from a test's thread: an io_context the test runs itself, so that
// handlers run only when the test says so and in the order they were queued.
//
// `settle` runs everything that is ready right now (including what that queues in turn).
// With a ManualClock nothing sleeps for real: advance the clock, then settle again. When
// blocking jobs go to a real thread pool, `drive` keeps running the context until the task
// has finished; its wall-clock bound only keeps a broken test from hanging forever.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "core/runtime.h"

namespace orlin::testing {

template <class T>
using Outcome = Result<T, core::TaskError>;

inline void settle(boost::asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

// The task's outcome once it has finished, after running what is ready; none while it waits.
template <class T>
std::optional<Outcome<T>> settle(boost::asio::io_context& ctx, core::JoinHandle<T>& task) {
  settle(ctx);
  return task.try_join();
}

// Runs the context until the task has finished (or a minute has passed, a failed test).
template <class T>
std::optional<Outcome<T>> drive(boost::asio::io_context& ctx, core::JoinHandle<T>& task) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    if (auto done = task.try_join()) return done;
    if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
    ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(5));
  }
}

// Spawns `task` on `ctx` and settles; for coroutines that never wait on anything but the
// context itself (blocking jobs on a pool made from the same context included).
template <class T>
std::optional<Outcome<T>> run_now(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  auto handle = core::spawn(ctx.get_executor(), std::move(task));
  return settle(ctx, handle);
}

}  // namespace orlin::testing
