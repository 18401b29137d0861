/*
 * Drives a whole account task against fakes: the fixture starts it with spawn_account, messages go
 * in through the handle's sender, and the events that come out are compared as JSON. The tests
 * pump the io_context themselves and own a manual clock, so time passes only when run_for moves
 * it. Provider failures, panics and answers are scripted before the message that meets them is
 * sent. Reading events also empties their queue, which is why many tests discard the start-up
 * events before the step they check.
 */
#include "account/account_task.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "account/release.h"
#include "account/snooze.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/fake_mail_provider.h"
#include "testing/fake_mail_store.h"

namespace orlin::account {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

// Holds one account, named a, and what its task works with. Members are destroyed in reverse
// order, so clock_ and io_ stand first: the task keeps a plain pointer to the clock, and a
// coroutine still suspended in io_ must go before it.
class AccountTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = std::make_unique<testing::FakeMailStore>();
    store_ = store.get();
    writer_.emplace(std::make_shared<writer::GuardedStore>(std::move(store)),
                    core::BlockingPool(io_.get_executor()));
    auto queue = OfflineOpQueue::open_in_memory(clock_);
    // A fatal failure in SetUp skips the test body, so the tests can use queue_ unchecked.
    ASSERT_TRUE(queue.has_value());
    queue_ = *queue;
    provider_ = std::make_shared<testing::FakeMailProvider>(core::AccountId{"a"}, &clock_);
  }

  AccountTaskContext context() {
    return AccountTaskContext{*writer_, events_.sink, DaemonConfig{}, activity_, queue_, &clock_};
  }

  // Runs spawn_account to its end, so handles_ has an entry for a afterwards. The provider is
  // passed as a shared pointer, which lets a test go on scripting it while the task runs.
  void start(bool placeholder = false) {
    core::AccountSummary summary;
    summary.account_id = core::AccountId{"a"};
    summary.email = "a@example.org";
    auto done = testing::run_now(
        io_,
        spawn_account(handles_, AccountTaskStart{provider_, summary, {}, placeholder}, context()));
    ASSERT_TRUE(done && done->has_value());
  }

  // Needs an earlier start(). It settles after queuing, so on return the task has done what it can
  // with the message without time passing.
  void send(AccountMsg msg) {
    auto sent = handles_.at("a").sender.try_send(std::move(msg));
    ASSERT_TRUE(sent.has_value());
    testing::settle(io_);
  }

  // Each event is returned once, so an empty result means nothing was emitted since the last call,
  // not since the start.
  std::vector<std::string> events() {
    testing::settle(io_);
    std::vector<std::string> out;
    for (const auto& e : writer::take_queued(events_.receiver)) out.push_back(core::to_json(e));
    return out;
  }

  // Advances the manual clock a second at a time, running what becomes ready.
  void run_for(seconds total) {
    // Small steps give a timer that is armed on the way its own turn. After a single jump of 60
    // seconds, one armed during the settle would start counting from the end of the jump.
    for (seconds s{0}; s < total; ++s) {
      clock_.advance(seconds(1));
      testing::settle(io_);
    }
  }

  // Polls instead of waiting, so a task that is still running gives false and does not hang the
  // test.
  bool task_ended() {
    testing::settle(io_);
    return handles_.at("a").task.try_join().has_value();
  }

  core::ManualClock clock_;
  asio::io_context io_;
  testing::FakeMailStore* store_ = nullptr;
  // Optional because it is built in SetUp, around the fake store; context() dereferences it.
  std::optional<writer::StoreWriter> writer_;
  OfflineOpQueuePtr queue_;
  AppActivity activity_ = AppActivity::active(clock_);
  writer::EventChannel events_ = writer::channel(io_.get_executor());
  std::shared_ptr<testing::FakeMailProvider> provider_;
  AccountHandles handles_;
};

// Both texts are compared whole, so key order and wording count as well as the values.
const std::string kPush =
    R"({"event":"push_status","account_id":"a","state":"unavailable","message":"push unavailable (relay endpoint/auth not configured) — IDLE/poll"})";
const std::string kOffline =
    R"({"event":"sync_status","account_id":"a","state":{"state":"offline"}})";

TEST_F(AccountTaskTest, PlaceholderStartWaitsOfflineAndStopEndsTheTask) {
  provider_->fail_always("connect",
                         testing::FakeError{core::ProviderError::Kind::Network, "no server"});
  start(true);
  auto started = events();
  ASSERT_GE(started.size(), 2u);
  EXPECT_EQ(started.front(), kPush);
  EXPECT_EQ(started.back(), kOffline) << "its reconnect failed: it waits for the host";
  // Ten minutes equals the rediscovery interval a new runtime starts with, so work hung on that
  // timer would have had time to show.
  run_for(seconds(600));
  EXPECT_EQ(provider_->calls("sync"), 0u) << "a placeholder never syncs by itself";
  send(AccountMsg{account_msg::Stop{}});
  EXPECT_TRUE(task_ended());
  EXPECT_TRUE(events().empty());
}

// A stored account the host has not configured again has no server: a wake or a reconnect
// tries it once (connecting; offline after a reconnect), and neither syncs nor releases what
// is scheduled (a snooze that fell due stays armed).
TEST_F(AccountTaskTest, PlaceholderTriesTheServerButRunsNoCycleAndReleasesNothing) {
  provider_->fail_always("connect",
                         testing::FakeError{core::ProviderError::Kind::Network, "no server"});
  // The snooze is due 30 seconds from now. Each step below runs 60 seconds, so it falls due within
  // the first step and stays overdue through the other three.
  ASSERT_TRUE(arm_resurface(queue_->lock().store(), "a", "m1", schedule_now_ms(clock_) + 30'000));
  start(true);
  (void)events();
  const std::string connecting =
      R"({"event":"sync_status","account_id":"a","state":{"state":"connecting"}})";
  struct Step {
    const char* name;
    AccountMsg msg;
    std::vector<std::string> events;
  };
  // Not const, since each message is moved out of its row when it is sent.
  Step steps[] = {
      {"wake", AccountMsg{account_msg::Wake{}}, {connecting}},
      {"reconnect", AccountMsg{account_msg::Reconnect{}}, {connecting, kOffline}},
      {"wake after a failed reconnect", AccountMsg{account_msg::Wake{}}, {connecting}},
      {"reconnect again", AccountMsg{account_msg::Reconnect{}}, {connecting, kOffline}},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Counted afresh for each row, because the start and the earlier rows have already connected.
    const std::size_t connects = provider_->calls("connect");
    send(std::move(step.msg));
    EXPECT_EQ(events(), step.events);
    EXPECT_EQ(provider_->calls("connect"), connects + 1) << "one attempt per nudge";
    run_for(seconds(60));
    EXPECT_TRUE(events().empty()) << "nothing runs between nudges";
  }
  EXPECT_EQ(provider_->calls("sync"), 0u);
  EXPECT_EQ(list_snoozed(*queue_, "a").value().size(), 1u) << "released without a server";
}

TEST_F(AccountTaskTest, PanicIsReportedOnceThenEveryRequestIsAnsweredWithItsText) {
  testing::CapturedLog log;
  // The panic is armed on several operations, so the test does not depend on which of them the
  // loop calls first.
  for (const char* op : {"sync", "list_sync_scopes", "list_folder_tree", "list_folders",
                         "mailbox_quota", "migrate_ids"}) {
    provider_->panic_next(op, "index out of range");
  }
  start();
  (void)events();
  run_for(seconds(60));
  const std::string message =
      "account sync stopped after an internal error (index out of range); remove and re-add "
      "the account, or restart Orlin Mail, to resume";
  const std::string status =
      R"({"event":"sync_status","account_id":"a","state":{"state":"error","message":")" + message +
      R"("}})";
  auto reported = events();
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back(), status);
  // Being last is not enough: the count also shows that the failed task does not repeat the status
  // while time goes by.
  EXPECT_EQ(std::count(reported.begin(), reported.end(), status), 1);
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                      "orlin-mail-engined: account loop for a panicked: index out of range"),
            log.lines.end());

  // The first two carry request ids and get the panic text in their own kind of reply. The wake
  // has none, so the error status comes back in its place, and the replies keep the order of
  // sending.
  send(AccountMsg{account_msg::Execute{core::mail_task::Archive{}, 41}});
  send(AccountMsg{account_msg::ListLabelCatalog{42}});
  send(AccountMsg{account_msg::Wake{}});
  EXPECT_EQ(
      events(),
      (std::vector<std::string>{
          R"({"event":"task_result","request_id":41,"ok":false,"error":")" + message + R"("})",
          R"({"event":"label_catalog","request_id":42,"error":")" + message + R"("})", status}));
  send(AccountMsg{account_msg::Stop{}});
  EXPECT_TRUE(task_ended());
  EXPECT_TRUE(events().empty());
}

TEST_F(AccountTaskTest, ASessionThatDroppedIsOpenedAgainOnceForReadsAndIsNeverAnAuthFailure) {
  start();
  (void)events();
  const std::size_t connects = provider_->calls("connect");
  core::ThreadHeader hit;
  hit.thread_id = core::ThreadId{"t1"};
  provider_->answer("search", std::vector<core::ThreadHeader>{hit});
  // The scripted failure is used up first and the answer set above serves the retry. That makes
  // two searches and one new connect, while the host sees a single normal result.
  provider_->fail_next("search", core::ProviderError::Kind::Auth, "not connected");
  send(AccountMsg{account_msg::Search{"from:ann", 51}});
  auto answered = events();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_NE(answered[0].find(R"("request_id":51)"), std::string::npos) << answered[0];
  EXPECT_NE(answered[0].find(R"("t1")"), std::string::npos) << answered[0];
  EXPECT_EQ(answered[0].find("auth"), std::string::npos) << answered[0];
  EXPECT_EQ(provider_->calls("connect"), connects + 1);
  EXPECT_EQ(provider_->calls("search"), 2u);

  // Only once: a session that stays down is reported by the second answer, as a network
  // failure.
  provider_->fail_next("fetch_attachment", core::ProviderError::Kind::Auth, "not connected");
  // The first failure makes the task reconnect and try again; this one meets the retry and is what
  // the host gets. The connect count is then two above the baseline, one for the search and one
  // for this fetch.
  provider_->fail_next("fetch_attachment", core::ProviderError::Kind::Network, "reset");
  send(AccountMsg{account_msg::FetchAttachment{"m", "1", 52}});
  answered = events();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_NE(answered[0].find("reset"), std::string::npos) << answered[0];
  EXPECT_EQ(answered[0].find("not connected"), std::string::npos) << answered[0];
  EXPECT_EQ(provider_->calls("connect"), connects + 2);
  EXPECT_EQ(provider_->calls("fetch_attachment"), 2u);
}

// A provider that refused an attachment over the download cap without reading its bytes is
// answered as bytes counted over the cap are; any other refusal keeps its whole text.
TEST_F(AccountTaskTest, AnAttachmentRefusedOverTheCapIsAnsweredWithTheCapAlone) {
  start();
  (void)events();
  provider_->fail_next("fetch_attachment", core::ProviderError::Kind::Unsupported,
                       "attachment exceeds 25 MiB download cap");
  send(AccountMsg{account_msg::FetchAttachment{"m", "1", 53}});
  // Same text as before but another error kind, which decides the answer: Unsupported gives the
  // bare cap message, Remote gets the prefix of a rejected request. send() settles, so the first
  // failure is used up before this one is set.
  provider_->fail_next("fetch_attachment", core::ProviderError::Kind::Remote,
                       "attachment exceeds 25 MiB download cap");
  send(AccountMsg{account_msg::FetchAttachment{"m", "2", 54}});
  EXPECT_EQ(
      events(),
      (std::vector<std::string>{
          R"({"event":"attachment_result","request_id":53,"ok":false,"error":"attachment exceeds 25 MiB download cap"})",
          R"({"event":"attachment_result","request_id":54,"ok":false,"error":"provider rejected the request: attachment exceeds 25 MiB download cap"})"}));
}

TEST_F(AccountTaskTest, AnUpdatedRuleWhoseOldRuleStaysNamesTheNewRule) {
  start();
  (void)events();
  core::CreatedRule created;
  created.rule.id = "r2";
  created.rule.name = "new";
  provider_->answer("create_rule", created);
  // The new rule is created before the old one is deleted, so a failed delete leaves both on the
  // server. The reply is therefore a failure that still carries the id r2, without which the host
  // could not refer to the new rule.
  provider_->fail_next("delete_rule", core::ProviderError::Kind::Network, "reset");
  send(AccountMsg{account_msg::UpdateRule{"r1", std::make_unique<core::MailRule>(), 61}});
  auto answered = events();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_NE(answered[0].find(R"("ok":false)"), std::string::npos) << answered[0];
  EXPECT_NE(answered[0].find(R"("id":"r2")"), std::string::npos) << answered[0];
  EXPECT_NE(answered[0].find("the new rule 'r2' was created and the old rule 'r1' remains"),
            std::string::npos)
      << answered[0];
}

TEST_F(AccountTaskTest, RequestsQueuedBehindAStopAreAnsweredOnce) {
  provider_->fail_always("connect",
                         testing::FakeError{core::ProviderError::Kind::Network, "no server"});
  start(true);
  (void)events();
  // Queued together, before the task runs again: the two behind the stop never reach the
  // service.
  auto& sender = handles_.at("a").sender;
  // The fixture's send() would not do here: it settles after each message, so the task would end
  // on the Stop before the other two were queued.
  ASSERT_TRUE(sender.try_send(AccountMsg{account_msg::Stop{}}));
  ASSERT_TRUE(sender.try_send(AccountMsg{account_msg::Execute{core::mail_task::Archive{}, 7}}));
  ASSERT_TRUE(sender.try_send(AccountMsg{account_msg::Wake{}}));
  // This call pumps the loop for the first time since the three messages went in.
  EXPECT_TRUE(task_ended());
  auto got = events();
  // The stop arrived first; the execute behind it got the not-running answer, the nudge none.
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"x({"event":"task_result","request_id":7,"ok":false,"error":"account a is not running (its sync loop has stopped)"})x"}));
}

TEST_F(AccountTaskTest, RespawningReplacesTheHandleAndAnnouncesPushStateAgain) {
  provider_->fail_always("connect",
                         testing::FakeError{core::ProviderError::Kind::Network, "no server"});
  start(true);
  // The fixture's pointer is replaced next, so apart from this one the references left to the old
  // fake are those of the old task.
  auto first = provider_;
  provider_ = std::make_shared<testing::FakeMailProvider>(core::AccountId{"a"}, &clock_);
  start(true);
  EXPECT_EQ(handles_.size(), 1u);
  auto got = events();
  // Nothing was drained between the two starts, so the list covers both, with one push status for
  // each spawn.
  EXPECT_EQ(std::count(got.begin(), got.end(), kPush), 2);
  // The old task saw its channel close and released its provider.
  EXPECT_EQ(first.use_count(), 1);
}

}  // namespace
}  // namespace orlin::account
