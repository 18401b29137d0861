/*
 * Checks that a probe task ends in one of two ways: it hands proven details over the channel, or
 * it answers the command itself with a failed TaskResult. The fixture supplies a read whose answer
 * and working time the test picks, and a manual clock, so the 20 s limit is reached without real
 * waiting. Tests start a task, let the io_context settle, then look at the channel, the event
 * queue or both.
 */
#include "calendar_sync/probe.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "testing/async.h"

namespace orlin::calendar_sync {
namespace {

using core::engine_event::TaskResult;
using namespace std::chrono_literals;

// The probe task of one upsert, with a read the test answers, a manual clock and the
// hand-over channel of the read loop.
class ProbeTaskTest : public ::testing::Test {
 protected:
  // `answer` none: the read never finishes. `busy`: how long the read works without
  // awaiting anything once its answer arrived (parsing a large answer).
  void start(std::optional<Result<std::uint64_t, std::string>> answer,
             core::Clock::Duration busy = {}) {
    ProbeRead read = [this, answer, busy](store::CalendarAccountRecord record,
                                          core::CalendarCredential credential)
        -> boost::asio::awaitable<Result<std::uint64_t, std::string>> {
      // Kept so that a test can check the record the task built from the wire account.
      probed.push_back(record);
      EXPECT_EQ(credential.password.expose(), "pw");
      // An hour lies far beyond the limit, so the task gives up long before this sleep ends.
      if (!answer) co_await clock.sleep_for(1h);
      co_await clock.sleep_for(0s);  // the answer arrives
      // Moving the clock inside the coroutine, with no await before the return, imitates work that
      // holds the thread. The read then returns a good answer late, which the task must notice by
      // comparing the clock with its deadline.
      clock.advance(busy);
      co_return answer.value_or(std::uint64_t{0});
    };
    spawn_calendar_probe(ctx.get_executor(), events.sink, channel->sender, clock, std::move(read),
                         41, {"cal", "caldav", true, "me@x", std::nullopt},
                         R"({"calendar_url":"https://dav.test/"})",
                         {"me", core::Secret("pw"), std::nullopt});
    testing::settle(ctx);
  }
  // Takes the events out of the queue, so each call shows just what arrived since the one before.
  std::vector<core::EngineEvent> answers() { return writer::take_queued(events.receiver); }

  // Declared before the channels, whose initializers need its executor.
  boost::asio::io_context ctx;
  core::ManualClock clock;
  writer::EventChannel events = writer::channel(ctx.get_executor());
  // Optional so that a test can destroy it and thereby end the receiving side.
  std::optional<core::Channel<CalendarProbeReady>> channel =
      core::make_channel<CalendarProbeReady>(ctx.get_executor(), kProbeHandOverCapacity);
  std::vector<store::CalendarAccountRecord> probed;
};

TEST_F(ProbeTaskTest, ProvenDetailsAreHandedToTheReadLoopUnanswered) {
  start(std::uint64_t{3});
  auto ready = channel->receiver.try_recv();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->request_id, 41u);
  // The details start with a count of 0; the task fills in the read's answer before sending them.
  EXPECT_EQ(ready->event_count, 3u);
  EXPECT_EQ(ready->account.account_id, "cal");
  EXPECT_EQ(ready->config_json, R"({"calendar_url":"https://dav.test/"})");
  EXPECT_EQ(ready->credential.username, "me");
  EXPECT_TRUE(answers().empty());  // the read loop answers once it saved the account
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0].config_json, R"({"calendar_url":"https://dav.test/"})");
  EXPECT_TRUE(probed[0].write_enabled);
  EXPECT_EQ(probed[0].email, "me@x");
}

TEST_F(ProbeTaskTest, FailuresAreAnsweredByTheTaskAndNothingIsHandedOver) {
  const std::string prefix = "calendar account not saved: could not read cal with these details: ";
  start(fail(std::string("auth failed: CalDAV discovery PROPFIND 401 for https://dav.test/")));
  EXPECT_EQ(answers(), (std::vector<core::EngineEvent>{TaskResult{
                           41, false, prefix + "auth failed: CalDAV discovery PROPFIND 401 for "
                                               "https://dav.test/"}}));

  // A read that never answers is given up after 20 s, not after the transport's 30 s.
  start(std::nullopt);
  // One second short of the limit, the task must still be silent. The next second makes exactly 20
  // s, which already counts as too late.
  clock.advance(19s);
  testing::settle(ctx);
  EXPECT_TRUE(answers().empty());
  clock.advance(1s);
  testing::settle(ctx);
  EXPECT_EQ(answers(), (std::vector<core::EngineEvent>{
                           TaskResult{41, false, prefix + "no answer within 20s"}}));
  // Checked once for both failures above, since neither may leave anything in the channel.
  EXPECT_FALSE(channel->receiver.try_recv());
}

TEST_F(ProbeTaskTest, TheLimitCoversParsingTheAnswer) {
  const std::string timed_out =
      "calendar account not saved: could not read cal with these details: no answer within 20s";
  struct Case {
    core::Clock::Duration busy;
    bool handed_over;
  };
  // The limit itself is refused. The clock runs on between cases, but each task takes its own
  // deadline: the second starts at 19 s with a deadline of 39 s, and its read ends at exactly 39
  // s.
  const Case kCases[] = {{19s, true}, {20s, false}, {81s, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.busy).count());
    start(std::uint64_t{80'000}, c.busy);
    testing::settle(ctx);
    auto ready = channel->receiver.try_recv();
    EXPECT_EQ(ready.has_value(), c.handed_over);
    if (c.handed_over) {
      EXPECT_TRUE(answers().empty());
    } else {
      EXPECT_EQ(answers(), (std::vector<core::EngineEvent>{TaskResult{41, false, timed_out}}));
    }
  }
}

TEST_F(ProbeTaskTest, AProbeThatOutlivesTheReadLoopSaysSo) {
  // The copy must be taken before the reset. start() cannot be used here because it fetches the
  // sender from the channel.
  auto sender = channel->sender;
  channel.reset();  // the read loop has ended; the task still holds its sender
  spawn_calendar_probe(
      ctx.get_executor(), events.sink, sender, clock,
      [](store::CalendarAccountRecord, core::CalendarCredential)
          -> boost::asio::awaitable<Result<std::uint64_t, std::string>> {
        // The read succeeds, so the refusal can only come from the failed hand-over.
        co_return std::uint64_t{1};
      },
      41, {"cal", "caldav", false, std::nullopt, std::nullopt}, "{}", {});
  testing::settle(ctx);
  EXPECT_EQ(answers(),
            (std::vector<core::EngineEvent>{TaskResult{
                41, false,
                "calendar probe finished after the engine stopped; the account was not saved"}}));
}

}  // namespace
}  // namespace orlin::calendar_sync
