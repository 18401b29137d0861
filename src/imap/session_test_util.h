#pragma once
// Helpers of the IMAP session tests: running a session operation to completion on the
// test's own io_context, and sessions pointed at a peer.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <ostream>
#include <type_traits>
#include <utility>

#include "core/runtime.h"
#include "imap/session.h"
#include "testing/async.h"

namespace orlin::imap::test {

// Runs `op` on `ctx` until it finishes (real I/O happens meanwhile).
template <class T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> op) {
  auto handle = core::spawn(ctx.get_executor(), std::move(op));
  auto done = orlin::testing::drive(ctx, handle);
  if (!done || !*done) {
    ADD_FAILURE() << "the operation did not finish";
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(**done);
}

// Runs handlers until nothing has been ready for 20 ms in a row (network answers from a
// local peer included).
inline void run_until_quiet(boost::asio::io_context& ctx) {
  for (int quiet = 0; quiet < 10;) {
    ctx.restart();
    quiet = ctx.run_for(std::chrono::milliseconds(2)) == 0 ? quiet + 1 : 0;
  }
}

// Runs `op` while moving `clock` on by `step` whenever the context has nothing left to do
// at once, until the operation finishes (at most `max_steps` steps).
template <class T>
T run_advancing(boost::asio::io_context& ctx, core::ManualClock& clock, core::Clock::Duration step,
                boost::asio::awaitable<T> op, int max_steps = 100000) {
  auto handle = core::spawn(ctx.get_executor(), std::move(op));
  for (int i = 0; i < max_steps; ++i) {
    run_until_quiet(ctx);
    if (auto done = handle.try_join()) {
      if (!*done) break;
      if constexpr (!std::is_void_v<T>) {
        return std::move(**done);
      } else {
        return;
      }
    }
    clock.advance(step);
  }
  ADD_FAILURE() << "the operation did not finish";
  std::abort();
}

inline std::string describe(const SessionError& e) {
  return std::string(kind_name(e.kind)) + ": " + e.text;
}

}  // namespace orlin::imap::test

namespace orlin::imap {
inline void PrintTo(const SessionError& e, std::ostream* os) { *os << test::describe(e); }
}  // namespace orlin::imap
