/*
 * Drives the sync loop with a manual clock, so minutes of backoff take no real time. A test spawns
 * the task, settles the context until the loop sleeps, drains the status events and then advances
 * the clock to start the next pass. The first fixture answers from a scripted transport; the
 * second derives from it and puts a real Radicale and a hook around its requests, to fail or
 * remove things in the middle of a pass. Wall times in events are compared with the same manual
 * clock, which makes the differences exact.
 */
#include "calendar_sync/sync_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "calendar/caldav_source.h"
#include "calendar/test_support.h"
#include "calendar_sync/test_store.h"
#include "testing/radicale_peer.h"

namespace orlin::calendar_sync {
namespace {

using core::CalendarSyncState;
using core::engine_event::CalendarSyncStatus;
using namespace std::chrono_literals;

// Nine failures give 2^8 = 256 s; ten would give 512 s and are cut to 300 s. The count of four
// billion checks that the shift is bounded before it is applied.
TEST(BackoffTest, DoublesFromTheBaseUpToTheMaximum) {
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> table = {
      {0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {5, 16s}, {9, 256s}, {10, 300s}, {4'000'000'000u, 300s}};
  for (const auto& [failures, want] : table) {
    EXPECT_EQ(backoff_delay(1s, 300s, failures), want) << failures;
  }
  // A base of zero stays zero however often it is doubled, so the 1 ms floor decides.
  EXPECT_EQ(backoff_delay(0s, 300s, 3), 1ms);
  // Forty failures ask for a shift of 39, which is held at 32. One second times 2^32 still fits a
  // signed 64-bit count of nanoseconds; five seconds, in the next line, does not.
  EXPECT_EQ(backoff_delay(1s, 0s, 40), std::chrono::seconds(std::int64_t{1} << 32));  // no cap
  EXPECT_EQ(backoff_delay(5s, 0s, 40), std::chrono::nanoseconds::max());  // beyond 64 bits
}

TEST(ErrorClassTest, NamesEveryKind) {
  using K = CalError::Kind;
  const std::vector<std::pair<K, std::string>> table = {{K::Auth, "auth"},
                                                        {K::Network, "network"},
                                                        {K::Parse, "parse"},
                                                        {K::NotFound, "not_found"},
                                                        {K::WriteNotAllowed, "write_not_allowed"},
                                                        {K::ProviderUnsupported, "unsupported"},
                                                        {K::Conflict, "conflict"},
                                                        {K::SyncCursorExpired, "cursor_expired"},
                                                        {K::Other, "other"}};
  for (const auto& [k, name] : table) EXPECT_EQ(error_class(k), name);
}

// Holds one proton account with a public feed, already stored, and the pieces a task needs. The
// order of the members matters at teardown, since they are destroyed in reverse.
class SyncTaskTest : public ::testing::Test {
 protected:
  SyncTaskTest() {
    account.account_id = "cal";
    account.provider = "proton";
    account.config_json = R"({"ics_feed_url":"https://feed.example/x.ics","public_ics":true})";
    EXPECT_TRUE(fx.with([&](store::MailStore& s) { return s.upsert_calendar_account(account); }));
  }
  // The factory hands out the same scripted transport for each pass, so a test can queue an answer
  // for a pass that has not started yet.
  SyncTaskContext context() {
    return SyncTaskContext{fx.persist, events.sink, &clock, [this] { return http; }};
  }
  // Drains the queue, so a call returns what was emitted since the one before. Events of other
  // types are dropped.
  std::vector<CalendarSyncStatus> statuses() {
    std::vector<CalendarSyncStatus> out;
    for (auto& e : writer::take_queued(events.receiver)) {
      if (auto* s = std::get_if<CalendarSyncStatus>(&e)) out.push_back(*s);
    }
    return out;
  }
  std::int64_t wall() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock.wall_now().time_since_epoch())
        .count();
  }
  // One event tomorrow, inside the default window the loop reads.
  static std::string feed() {
    // Strips the dashes and colons: 2030-01-02T09:00:00Z becomes 20300102T090000Z.
    auto ics_time = [](std::int64_t ms) {
      auto t = utc_text(ms);
      std::erase_if(t, [](char c) { return c == '-' || c == ':'; });
      return t;
    };
    // Uses the real time, not the manual clock, because default_sync_window() takes no clock and
    // so can't follow the manual one.
    const auto start = now_ms() + 86'400'000;
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:f\r\nDTSTART:" + ics_time(start) +
           "\r\nDTEND:" + ics_time(start + 3'600'000) +
           "\r\nSUMMARY:F\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  }

  // The cancelled coroutine still has to unwind. Settling the context here lets it do so while the
  // clock, the store and the event channel exist.
  ~SyncTaskTest() override {
    tasks.stop("cal");
    testing::settle(fx.ctx);
  }

  core::ManualClock clock;  // outlives the tasks' sleeps
  testsupport::StoreFixture fx;
  writer::EventChannel events = writer::channel(fx.ctx.get_executor());
  std::shared_ptr<calendar::testsupport::ScriptedHttp> http =
      std::make_shared<calendar::testsupport::ScriptedHttp>();
  store::CalendarAccountRecord account;
  // Declared last and therefore destroyed first, before the objects its tasks refer to.
  CalendarSyncTasks tasks;
};

// Fails five passes, succeeds once, then fails again, to show that the delay doubles and that a
// success puts it back to 1 s.
TEST_F(SyncTaskTest, BacksOffAfterFailuresAndResetsAfterASuccess) {
  // No answer queued: every pass fails with the scripted 599.
  tasks.spawn(fx.ctx.get_executor(), account, core::CalendarCredential{}, context());
  std::vector<std::int64_t> delays;
  for (int i = 0; i < 5; ++i) {
    testing::settle(fx.ctx);
    auto got = statuses();
    // One failed pass emits exactly Syncing, Error and Backoff, and then the loop sleeps.
    ASSERT_EQ(got.size(), 3u) << i;
    EXPECT_EQ(got[0], (CalendarSyncStatus{"cal", CalendarSyncState::Syncing, {}, {}, {}}));
    EXPECT_EQ(got[1].state, CalendarSyncState::Error);
    EXPECT_EQ(got[1].next_retry_ms, std::nullopt);
    EXPECT_EQ(got[2].state, CalendarSyncState::Backoff);
    EXPECT_EQ(got[2].error_class, got[1].error_class);
    ASSERT_TRUE(got[2].next_retry_ms);
    // The manual clock stands still during a pass, so this difference is the exact delay rather
    // than an approximation.
    const auto delay = *got[2].next_retry_ms - wall();
    delays.push_back(delay);
    // Advancing by exactly the announced delay also proves that the loop sleeps no longer than it
    // told the host; otherwise the next round would find no events.
    clock.advance(std::chrono::milliseconds(delay));
  }
  EXPECT_EQ(delays, (std::vector<std::int64_t>{1'000, 2'000, 4'000, 8'000, 16'000}));

  // The fifth advance has made the loop due, but it runs in the settle below, so an answer queued
  // here is the one the sixth pass receives.
  http->answer(200, feed());
  testing::settle(fx.ctx);
  auto got = statuses();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].state, CalendarSyncState::Ok);
  ASSERT_TRUE(got[1].last_ok_ms);
  EXPECT_EQ(*got[1].last_ok_ms, wall());
  // 300,000 ms is the interval between passes after a success.
  EXPECT_EQ(*got[1].next_retry_ms, *got[1].last_ok_ms + 300'000);
  auto stored = fx.with([](store::MailStore& s) { return s.list_calendar_events("cal", {}, {}); });
  EXPECT_EQ(stored->size(), 1u);

  // The single answer has been used up, so this pass fails like the first five.
  clock.advance(300s);
  testing::settle(fx.ctx);
  got = statuses();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].last_ok_ms, got[2].last_ok_ms);   // the earlier success, still reported
  EXPECT_EQ(*got[2].next_retry_ms - wall(), 1'000);  // the count started again

  EXPECT_TRUE(tasks.stop("cal"));
  testing::settle(fx.ctx);
  EXPECT_FALSE(tasks.running("cal"));
  // Stopping must also withdraw the sleep from the clock, not merely drop the handle.
  EXPECT_EQ(clock.pending_sleepers(), 0u);
}

// The first task fails twice here, so its next delay would be 4 s. The replacement announces 1 s,
// which shows that the failure count was not carried over.
TEST_F(SyncTaskTest, AReplacedTaskStartsWithFreshState) {
  tasks.spawn(fx.ctx.get_executor(), account, core::CalendarCredential{}, context());
  testing::settle(fx.ctx);
  clock.advance(1s);
  testing::settle(fx.ctx);
  (void)statuses();
  // No stop beforehand: spawn cancels the running task itself. The single pending sleeper below
  // confirms that the old one is gone.
  tasks.spawn(fx.ctx.get_executor(), account, core::CalendarCredential{}, context());
  testing::settle(fx.ctx);
  auto got = statuses();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(*got[2].next_retry_ms - wall(), 1'000);
  EXPECT_EQ(clock.pending_sleepers(), 1u);
}

TEST_F(SyncTaskTest, UpsertConfigurationFallsBackToTheStoredOne) {
  struct Case {
    std::string id;
    std::string sent;
    std::string want;
  };
  // Blank text and "{}" with spaces around it fall back to the stored row, or to "{}" when the id
  // has none. "{ }" has a space inside, doesn't match, and is taken as sent.
  const std::vector<Case> cases = {
      {"cal", "  {}  ", account.config_json},
      {"cal", "", account.config_json},
      {"new", "{}", "{}"},
      {"cal", "{ }", "{ }"},
      {"cal", R"({"calendar_url":"https://x/"})", R"({"calendar_url":"https://x/"})"},
  };
  for (const auto& c : cases) {
    auto got = fx.run(resolve_calendar_config(fx.persist, c.id, c.sent));
    ASSERT_TRUE(got) << c.sent;
    EXPECT_EQ(*got, c.want) << c.sent;
  }
}

// Runs `before(method)` ahead of every request it forwards.
class HookedHttp final : public calendar::CalDavHttp {
 public:
  explicit HookedHttp(calendar::CalDavHttpPtr inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<CalResult<calendar::CalDavHttpResponse>> request(
      std::string method, std::string url, calendar::HttpHeaders headers,
      std::optional<std::string> body) override {
    // The hook runs before the request leaves and before method is moved from, so it can change
    // the store while a pass is waiting. An empty hook is skipped, since calling an empty
    // std::function throws.
    if (before) before(method);
    auto answer = co_await inner_->request(std::move(method), std::move(url), std::move(headers),
                                           std::move(body));
    // Counts after the inner request has come back, whether it returned a response or an error.
    ++answered;
    co_return answer;
  }
  std::function<void(const std::string&)> before;
  std::atomic<int> answered{0};

 private:
  calendar::CalDavHttpPtr inner_;
};

// An account given as its CalDAV server on a private Radicale: its first pass discovers the
// collection and stores it in the account row before it writes any event.
class DiscoveringSyncTaskTest : public SyncTaskTest {
 protected:
  // The base constructor has already stored a proton account under "cal"; this one fills the
  // server and then stores a caldav account over it. The members below are ready by the time this
  // body runs.
  DiscoveringSyncTaskTest() {
    radicale.make_calendar("alice", "work", "Work");
    const std::string day = utc_text(now_ms() + 86'400'000).substr(0, 10);
    std::string compact = day;
    std::erase(compact, '-');
    const std::string ics =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:standup\r\n"
        "DTSTAMP:20240101T000000Z\r\nDTSTART:" +
        compact + "T090000Z\r\nDTEND:" + compact +
        "T100000Z\r\nSUMMARY:standup\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // Goes through tls directly, not through hooked, so preparing the server doesn't add to the
    // answered count.
    auto put = calendar::testsupport::run<calendar::CalDavHttpResponse>(
        tls->request("PUT", radicale.url("/alice/work/standup.ics"),
                     {{"Authorization", calendar::basic_auth("alice", "alicepw")},
                      {"Content-Type", "text/calendar; charset=utf-8"}},
                     ics));
    EXPECT_TRUE(put && put->status == 201);
    account.provider = "caldav";
    account.email = "alice";
    // The server root, without a sync_span: the pass has to discover the collection and uses the
    // default window, which is why the event is placed tomorrow.
    account.config_json = R"({"calendar_url":")" + radicale.url("/") + R"("})";
    EXPECT_TRUE(fx.with([&](store::MailStore& s) { return s.upsert_calendar_account(account); }));
  }
  SyncTaskContext caldav_context() {
    return SyncTaskContext{fx.persist, events.sink, &clock, [this] { return hooked; }};
  }
  // SQL on the store's own connection, as the test's stand-in for another writer.
  void sql(const std::string& text) {
    ASSERT_TRUE(fx.with([&](store::MailStore& s) -> store::StoreResult<void> {
      // The statement has to run on this very connection, because a temporary trigger in SQLite
      // exists just for the connection that created it. The reference cast throws if the store is
      // of another type.
      auto r = dynamic_cast<store::SqliteMailStore&>(s).connection().exec(text);
      if (!r) return fail(store::StoreError::sqlite(r.error().message));
      return {};
    }));
  }
  // Returns an empty string both when the lookup fails and when there is no row.
  std::string stored_config() {
    auto row = fx.with([](store::MailStore& s) { return s.get_calendar_account("cal"); });
    return row && *row ? (*row)->config_json : "";
  }
  std::size_t stored_events() {
    auto rows = fx.with([](store::MailStore& s) { return s.list_calendar_events("cal", {}, {}); });
    return rows ? rows->size() : 0;
  }
  std::vector<CalendarSyncState> states() {
    std::vector<CalendarSyncState> out;
    for (const auto& s : statuses()) out.push_back(s.state);
    return out;
  }
  // Radicale's answers are real I/O: runs the context until `done` holds (a minute at most,
  // a failed test), then settles what that left ready.
  void settle_until(const std::function<bool()>& done) {
    // Real time on purpose: the manual clock doesn't move while the server is working.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      // An io_context that has run out of work is stopped and would return at once from further
      // runs until it is restarted.
      fx.ctx.restart();
      // Waits at most 5 ms for one handler, so done is checked again even when nothing arrives.
      fx.ctx.run_one_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(done());
    testing::settle(fx.ctx);
  }
  // Until the loop sleeps after its pass.
  void settle_pass() {
    // The loop sleeps on the manual clock after a pass, so one pending sleeper marks its end. A
    // caller must have advanced far enough to wake the previous sleep, or the condition already
    // holds.
    settle_until([this] { return clock.pending_sleepers() == 1; });
  }

  testing::TestPki pki = testing::TestPki::make("Radicale");
  testing::TestCert leaf = [this] {
    testing::CertSpec spec;
    spec.ip_addresses = {"127.0.0.1"};
    return pki.leaf(spec);
  }();
  testing::RadicalePeer radicale{leaf, {pki.intermediate}, {{"alice", "alicepw"}}};
  calendar::CalDavHttpPtr tls = [this] {
    auth::AccountTrustWire w;
    w.custom_ca_pem = pki.root.pem();
    return calendar::TlsHttpTransport::create()->with_trust(
        std::make_shared<const auth::AccountTrust>(*auth::AccountTrust::from_wire(w)));
  }();
  // Wraps tls and so has to be declared after it.
  std::shared_ptr<HookedHttp> hooked = std::make_shared<HookedHttp>(tls);
};

// Three passes of one task: the first discovers the collection but can't insert events, the second
// succeeds from the record the first left, and the third loses its account while reading.
TEST_F(DiscoveringSyncTaskTest, APassThatFailsAfterDiscoveryLeavesTheNextOneItsStoredRow) {
  // Another writer holds the database while the first pass writes its events.
  sql("CREATE TEMP TRIGGER held BEFORE INSERT ON main.calendar_events BEGIN SELECT "
      "RAISE(ABORT, 'database is locked'); END");
  tasks.spawn(fx.ctx.get_executor(), account,
              core::CalendarCredential{"", core::Secret("alicepw"), {}}, caldav_context());
  settle_pass();
  auto got = statuses();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].state, CalendarSyncState::Error);
  EXPECT_EQ(got[1].error_class, "other");
  EXPECT_EQ(*got[2].next_retry_ms - wall(), 1'000);
  // The discovered collection is stored; the event is not.
  const std::string discovered = R"({"calendar_url":")" + radicale.url("/alice/work/") + R"("})";
  // The rewritten URL was stored before the insert failed and stays stored. The retry depends on
  // this: its record and the row must agree.
  EXPECT_EQ(stored_config(), discovered);
  EXPECT_EQ(stored_events(), 0u);

  // The writer lets go: the retry starts from the stored row and stores the event.
  sql("DROP TRIGGER held");
  // Exactly the delay announced in the Backoff event, so the retry becomes due.
  clock.advance(1s);
  settle_pass();
  EXPECT_EQ(states(),
            (std::vector<CalendarSyncState>{CalendarSyncState::Syncing, CalendarSyncState::Ok}));
  EXPECT_EQ(stored_events(), 1u);
  EXPECT_EQ(stored_config(), discovered);

  // The host removes the account while the next pass reads: the task ends without a word
  // about it.
  hooked->before = [this](const std::string& method) {
    // REPORT is the CalDAV request that reads events. Removing the account here puts the removal
    // after the pass has started and before it can write.
    if (method != "REPORT") return;
    EXPECT_TRUE(fx.with([](store::MailStore& s) { return s.remove_calendar_account("cal"); }));
  };
  // Taken before the clock moves, since the counter has been running since the first pass.
  const int answered = hooked->answered;
  clock.advance(300s);
  // settle_pass() would time out here: the task ends without sleeping again, so an answered
  // request is awaited instead.
  settle_until([&] { return hooked->answered > answered; });
  // Syncing was sent before the removal; neither Ok nor Error may follow it for an account that is
  // gone.
  EXPECT_EQ(states(), std::vector<CalendarSyncState>{CalendarSyncState::Syncing});
  EXPECT_EQ(clock.pending_sleepers(), 0u);
  // The event stored by the second pass left with the account, and the interrupted pass did not
  // write it back.
  EXPECT_EQ(stored_events(), 0u);
}

}  // namespace
}  // namespace orlin::calendar_sync
