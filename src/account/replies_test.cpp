/*
 * Checks that each owed answer goes out once and in the right event kind. The fixture joins a
 * manual clock, an io_context and an event channel: a test moves time, then drains the queue and
 * compares the JSON of what was emitted. The first tests drive `RawReply` across its two
 * deadlines, the middle ones cover the failure event of the other reply kinds and the guard, and
 * the last ones route messages to absent, closed and full account channels. Time passes only
 * through `clock_.advance`, and a watchdog reacts only once `io_` is run.
 */
#include "account/replies.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "account/account_msg.h"
#include "testing/async.h"
#include "testing/captured_log.h"

namespace orlin::account {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

// `clock_` is declared first and so destroyed last: a detached watchdog may still be suspended in
// `io_`, and the clock has to outlive every `RawReply` copy. `events_` takes its executor from
// `io_` and has to follow it.
class RepliesTest : public ::testing::Test {
 protected:
  // Runs the ready work first, so that a watchdog whose deadline has passed can emit, then empties
  // the queue. Each call therefore returns only the events since the previous one, and an empty
  // result means nothing new was answered.
  std::vector<std::string> events() {
    testing::settle(io_);
    std::vector<std::string> out;
    for (const auto& e : writer::take_queued(events_.receiver)) out.push_back(core::to_json(e));
    return out;
  }
  core::ManualClock clock_;
  asio::io_context io_;
  writer::EventChannel events_ = writer::channel(io_.get_executor());
};

// Both texts carry request id 9, so a test that compares with them has to create its reply with
// that id.
const std::string kBusy =
    R"({"event":"raw_message_result","request_id":9,"ok":false,"error":"the mailbox connection is busy syncing — try again in a moment"})";
const std::string kTooLong =
    R"({"event":"raw_message_result","request_id":9,"ok":false,"error":"the message download took too long — try again in a moment"})";

// The start deadline is inclusive: at 9 s the reply is still open, at exactly 10 s it is expired
// and answered.
TEST_F(RepliesTest, RawReplyNeverTakenAnswersBusyOnceAtTenSeconds) {
  RawReply reply = RawReply::create(events_.sink, 9, clock_, io_.get_executor());
  EXPECT_TRUE(events().empty());
  clock_.advance(seconds(9));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(reply.expired());
  clock_.advance(seconds(1));
  EXPECT_EQ(events(), std::vector<std::string>{kBusy});
  EXPECT_TRUE(reply.expired());
  EXPECT_FALSE(reply.take()) << "the watchdog answered: the download must not start";
  // The clock now stands at 40 s, past the answer deadline too. Neither the watchdog nor the late
  // `fail` may add a second event, because the state is already answered.
  clock_.advance(seconds(30));
  reply.fail("late");
  EXPECT_TRUE(events().empty());
}

// The steps add up to 9, 10, 24 and 25 s: taken just before the start deadline, silent when that
// passes, silent one second before the answer deadline, answered on it.
TEST_F(RepliesTest, RawReplyTakenAndNeverFinishedAnswersTooLongAtTwentyFiveSeconds) {
  RawReply reply = RawReply::create(events_.sink, 9, clock_, io_.get_executor());
  clock_.advance(seconds(9));
  testing::settle(io_);
  ASSERT_TRUE(reply.take());
  clock_.advance(seconds(1));
  EXPECT_TRUE(events().empty()) << "taken before the start deadline: no busy answer";
  clock_.advance(seconds(14));
  EXPECT_TRUE(events().empty());
  clock_.advance(seconds(1));
  EXPECT_EQ(events(), std::vector<std::string>{kTooLong});
}

TEST_F(RepliesTest, RawReplyFinishesOnceAcrossCopiesAndLateDataBecomesTooLong) {
  RawReply reply = RawReply::create(events_.sink, 9, clock_, io_.get_executor());
  // A copy shares the answer state, so taking through `reply` and finishing through `copy` act on
  // the same request, and the `fail` that follows loses.
  RawReply copy = reply;
  ASSERT_TRUE(reply.take());
  core::engine_event::RawMessageResult ok;
  ok.request_id = 9;
  ok.ok = true;
  ok.size_bytes = 3;
  copy.finish(ok);
  reply.fail("second");
  EXPECT_EQ(events(),
            std::vector<std::string>{
                R"({"event":"raw_message_result","request_id":9,"ok":true,"size_bytes":3})"});
  clock_.advance(seconds(60));
  EXPECT_TRUE(events().empty()) << "the watchdog ended with the answer";

  // Created at 60 s, so its answer deadline is 85 s. The clock then goes to 86 s and `finish` is
  // called before `io_` runs again: the successful event is replaced by the failure, and the
  // watchdog adds no second one.
  RawReply late = RawReply::create(events_.sink, 9, clock_, io_.get_executor());
  ASSERT_TRUE(late.take());
  clock_.advance(seconds(26));
  late.finish(ok);
  EXPECT_EQ(events(), std::vector<std::string>{kTooLong});
}

TEST_F(RepliesTest, FailureAnswerOfEveryReplyKind) {
  struct Case {
    std::string name;
    PendingReply reply;
    std::string event;
  };
  // The pair of request 6 sits between those of request 5, so the removal has to select by request
  // id and cannot just cut off the front of the queue.
  auto queue = std::make_shared<UrgentQueue>();
  queue->push({5, core::ThreadId{"t1"}});
  queue->push({6, core::ThreadId{"other"}});
  queue->push({5, core::ThreadId{"t2"}});
  queue->push({5, core::ThreadId{"t3"}});
  std::vector<Case> cases;
  cases.push_back({"task", PendingReply(PendingReply::Task{1}),
                   R"({"event":"task_result","request_id":1,"ok":false,"error":"boom"})"});
  cases.push_back({"attachment", PendingReply(PendingReply::Attachment{2}),
                   R"({"event":"attachment_result","request_id":2,"ok":false,"error":"boom"})"});
  cases.push_back(
      {"rule", PendingReply(PendingReply::Rule{3}),
       R"({"event":"rule_result","request_id":3,"ok":false,"lossy":false,"error":"boom"})"});
  cases.push_back({"label catalog", PendingReply(PendingReply::LabelCatalog{4}),
                   R"({"event":"label_catalog","request_id":4,"error":"boom"})"});
  // Three queued pairs still give one event, and this kind alone puts "error: " before the text.
  cases.push_back({"urgent fetch still queued", PendingReply(PendingReply::UrgentFetch{queue, 5}),
                   R"({"event":"task_result","request_id":5,"ok":false,"error":"error: boom"})"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `fail` is rvalue-qualified and uses the reply up, hence the move and the non-const loop
    // variable.
    std::move(c.reply).fail(events_.sink, "boom");
    EXPECT_EQ(events(), std::vector<std::string>{c.event});
  }
  ASSERT_EQ(queue->size(), 1u) << "all three pairs of request 5 went, the other stayed";
  EXPECT_EQ(queue->pop()->request_id, 6u);

  // Taken by the account task already: it answers, the reply does not.
  PendingReply(PendingReply::UrgentFetch{queue, 5}).fail(events_.sink, "boom");
  EXPECT_TRUE(events().empty());

  PendingReply(PendingReply::Search{"from:ann", 7}).fail(events_.sink, "down");
  auto searched = events();
  ASSERT_EQ(searched.size(), 1u);
  // Search metadata holds an answer time, and `fail` takes no clock that the test could set, so
  // only the leading part and the error text are compared.
  EXPECT_TRUE(searched[0].starts_with(
      R"({"event":"search_results","request_id":7,"headers":[],"meta":{"status":"unavailable","source":"provider","query":"from:ann","hits":0,)"))
      << searched[0];
  EXPECT_NE(searched[0].find(R"("error":"down")"), std::string::npos);
}

TEST_F(RepliesTest, GuardAnswersOnlyWhenDroppedUnanswered) {
  { ReplyGuard guard(events_.sink, PendingReply(PendingReply::Task{8})); }
  // The guard answers from its destructor at the closing brace of the block above.
  EXPECT_EQ(
      events(),
      std::vector<std::string>{
          R"({"event":"task_result","request_id":8,"ok":false,"error":"account sync stopped after an internal error while handling this request"})"});
  {
    // A dismissed guard and one built without a reply both hold nothing at destruction, so neither
    // emits.
    ReplyGuard guard(events_.sink, PendingReply(PendingReply::Task{8}));
    guard.dismiss();
  }
  { ReplyGuard guard(events_.sink, std::nullopt); }
  EXPECT_TRUE(events().empty());
}

TEST(ReplyHelpers, SearchMetaAndIncomingFailureKind) {
  // 5,000,000,000 does not fit in 32 bits: it has to saturate at 4,294,967,295, where a plain cast
  // would wrap to 705,032,704.
  auto meta = provider_search_meta("q", std::uint64_t{5'000'000'000}, 42);
  EXPECT_EQ(meta.hits, 4294967295u);
  EXPECT_EQ(meta.status, core::SearchStatus::Ok);
  EXPECT_FALSE(meta.error.has_value());
  EXPECT_EQ(meta.answered_at_ms, 42);
  auto failed = provider_search_meta("q", std::string("gone"), 42);
  EXPECT_EQ(failed.status, core::SearchStatus::Unavailable);
  EXPECT_EQ(failed.hits, 0u);
  EXPECT_EQ(failed.error, std::optional<std::string>("gone"));

  using K = core::ProviderError::Kind;
  struct Case {
    core::ProviderError error;
    core::ProbeFailure kind;
  };
  // The kind alone does not decide. A network or remote error counts as TLS when its text starts
  // with "tls handshake failed: "; without the colon and detail, the network one stays a connect
  // failure.
  Case cases[] = {
      {core::ProviderError::auth("no"), core::ProbeFailure::Auth},
      {core::ProviderError::network("tls handshake failed: bad cert"), core::ProbeFailure::Tls},
      {core::ProviderError::network("tls handshake failed"), core::ProbeFailure::Connect},
      {core::ProviderError::network("refused"), core::ProbeFailure::Connect},
      {core::ProviderError::remote("tls handshake failed: x"), core::ProbeFailure::Tls},
      {core::ProviderError::remote("BAD"), core::ProbeFailure::Protocol},
      {core::ProviderError::certificate("pin"), core::ProbeFailure::Certificate},
      {core::ProviderError::cursor_invalid(), core::ProbeFailure::Protocol},
      {core::ProviderError::not_found("x"), core::ProbeFailure::Protocol},
      {core::ProviderError::pre_transport("x"), core::ProbeFailure::Protocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.diagnostic());
    EXPECT_EQ(incoming_failure_kind(c.error), c.kind);
  }
  (void)K::Auth;
}

// ---- routing ----

TEST_F(RepliesTest, RoutingAnswersWhatNeverReachesATask) {
  // No account is registered in `handles`, so both routes below fail at the lookup of "a". The
  // search has its own route and is answered with `search_results`, not with a `task_result`.
  AccountHandles handles;
  testing::CapturedLog log;
  // No task: a task_result, whatever the reply kind.
  testing::run_now(
      io_, route_account_msg(handles, events_.sink, "a", 3, AccountMsg{account_msg::ListRules{3}}));
  testing::run_now(io_, route_search_msg(handles, events_.sink, "a", 4, "q", clock_));
  auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      got[0],
      R"({"event":"task_result","request_id":3,"ok":false,"error":"unknown or inactive account: a"})");
  EXPECT_TRUE(got[1].starts_with(R"({"event":"search_results","request_id":4,"headers":[])"));
  EXPECT_NE(got[1].find("unknown or inactive account: a"), std::string::npos);

  // A closed channel: each reply's own failure, and nudges only a line.
  auto ch = core::make_channel<AccountMsg>(io_.get_executor(), kAccountChannelCapacity);
  // The sender is kept while the receiver is moved into a block and destroyed at its end, which
  // closes the channel under a live sender.
  AccountSender sender = ch.sender;
  { auto gone = std::move(ch.receiver); }
  // `Wake` owes no reply, so a failed send yields no event.
  testing::run_now(io_, send_or_fail(sender, AccountMsg{account_msg::Wake{}}, events_.sink, "a"));
  EXPECT_TRUE(events().empty());
  testing::run_now(
      io_, send_or_fail(sender, AccountMsg{account_msg::GetOutOfOffice{5}}, events_.sink, "a"));
  // The expected text itself contains a closing parenthesis followed by a quote, which would end a
  // plain raw string early; hence the `x` delimiter.
  EXPECT_EQ(
      events(),
      std::vector<std::string>{
          R"x({"event":"task_result","request_id":5,"ok":false,"error":"account a is not running (its sync loop has stopped)"})x"});
  route_raw(sender, events_.sink, 6, "m", clock_, io_.get_executor());
  EXPECT_EQ(
      events(),
      std::vector<std::string>{
          R"x({"event":"raw_message_result","request_id":6,"ok":false,"error":"the account is not running (its sync loop has stopped)"})x"});
  // 30 s passes both raw deadlines, so a watchdog left running would show up here.
  clock_.advance(seconds(30));
  EXPECT_TRUE(events().empty()) << "no later watchdog answer";
}

// Contrasts the two ways of sending: `route_raw` is a plain call that cannot wait and answers busy
// without the clock moving, while `send_or_fail` is a coroutine that suspends until a slot is
// free.
TEST_F(RepliesTest, FullChannelAnswersRawExportAtOnceButAttachmentWaitsForRoom) {
  auto ch = core::make_channel<AccountMsg>(io_.get_executor(), kAccountChannelCapacity);
  for (std::size_t i = 0; i < kAccountChannelCapacity; ++i) {
    ASSERT_TRUE(ch.sender.try_send(AccountMsg{account_msg::Wake{}}));
  }
  route_raw(ch.sender, events_.sink, 9, "m", clock_, io_.get_executor());
  EXPECT_EQ(events(), std::vector<std::string>{kBusy});

  // Spawned rather than run to its end, since it cannot complete until the test itself makes room.
  auto routed =
      core::spawn(io_.get_executor(),
                  send_or_fail(ch.sender, AccountMsg{account_msg::FetchAttachment{"m", "a", 1}},
                               events_.sink, "a"));
  EXPECT_FALSE(testing::settle(io_, routed).has_value()) << "waits while 32 are queued";
  // Taking one `Wake` out frees the single slot the waiting send needs.
  ASSERT_TRUE(ch.receiver.try_recv());
  EXPECT_TRUE(testing::settle(io_, routed).has_value());
  EXPECT_TRUE(events().empty()) << "delivered: the task answers";
}

}  // namespace
}  // namespace orlin::account
