/*
 * These tests check lane order and isolation on one io_context driven by a single thread. Jobs
 * append words to a shared log, the context is settled until it can go no further, and the log
 * then shows which jobs ran and in what order.
 */
#include "calendar/lanes.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "testing/async.h"

namespace orlin::calendar {
namespace {

using Log = std::shared_ptr<std::vector<std::string>>;

// Parameters are taken by value because the body starts after submit has returned, when the
// caller's temporaries are gone.
boost::asio::awaitable<void> note(Log log, std::string what) {
  log->push_back(std::move(what));
  co_return;
}

// The gate lets the test hold a lane busy: the job stays between its two log entries until a value
// is sent.
boost::asio::awaitable<void> held(Log log, std::string name,
                                  std::shared_ptr<core::UnboundedReceiver<int>> gate) {
  log->push_back(name + " start");
  co_await gate->recv();
  log->push_back(name + " end");
}

boost::asio::awaitable<void> throws(Log log) {
  log->push_back("throw");
  throw std::runtime_error("job failed");
  // Never reached, but it makes this function a coroutine. Without it the throw would happen while
  // the argument of submit is evaluated, not inside the lane.
  co_return;
}

TEST(CalendarRemoteLanes, OneKeyRunsInOrderOtherKeysDoNotWait) {
  boost::asio::io_context ctx;
  CalendarRemoteLanes lanes(ctx.get_executor());
  auto log = std::make_shared<std::vector<std::string>>();
  auto gate = core::make_unbounded_channel<int>(ctx.get_executor());
  auto gate_rx = std::make_shared<core::UnboundedReceiver<int>>(std::move(gate.receiver));
  lanes.submit("acct-a", held(log, "a1", gate_rx));
  lanes.submit("acct-a", note(log, "a2"));
  lanes.submit("acct-a", note(log, "a3"));
  CalendarRemoteLanes copy = lanes;  // copies share the lanes
  copy.submit("acct-b", note(log, "b1"));
  copy.submit("", note(log, "empty key"));
  testing::settle(ctx);
  // a2 and a3 are absent because a1 still waits on the gate, while the other two keys have lanes
  // of their own.
  EXPECT_EQ(*log, (std::vector<std::string>{"a1 start", "b1", "empty key"}));
  gate.sender.send(1);
  testing::settle(ctx);
  EXPECT_EQ(*log, (std::vector<std::string>{"a1 start", "b1", "empty key", "a1 end", "a2", "a3"}));
}

TEST(CalendarRemoteLanes, AFailingJobDoesNotEndItsLane) {
  boost::asio::io_context ctx;
  std::vector<std::string> panics;
  core::set_panic_reporter([&](std::string_view m) { panics.emplace_back(m); });
  CalendarRemoteLanes lanes(ctx.get_executor());
  auto log = std::make_shared<std::vector<std::string>>();
  lanes.submit("k", throws(log));
  lanes.submit("k", note(log, "after"));
  testing::settle(ctx);
  // The reporter refers to the local vector, so it is replaced before that vector goes out of
  // scope.
  core::set_panic_reporter({});
  EXPECT_EQ(*log, (std::vector<std::string>{"throw", "after"}));
  EXPECT_EQ(panics.size(), 1u);
}

}  // namespace
}  // namespace orlin::calendar
