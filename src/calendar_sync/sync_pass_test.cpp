/*
 * Checks one calendar pass from credentials to stored rows. The credential and fetch tests need no
 * server: they compare exact errors and headers, the fetch tests through a scripted transport. The
 * SyncPassTest cases talk TLS to a local Radicale and keep rows in a store fixture; an event is
 * put on the server, a pass runs, and the store is read back. A pass returns the account record it
 * ended with, and a following pass must be given that record, because discovery rewrites the
 * calendar URL in it. The probe test checks the same read path with nothing written.
 */
#include "calendar_sync/sync_pass.h"

#include <gtest/gtest.h>

#include <atomic>

#include "calendar/caldav_source.h"
#include "calendar/test_support.h"
#include "calendar_sync/probe.h"
#include "calendar_sync/test_store.h"
#include "testing/radicale_peer.h"

namespace orlin::calendar_sync {
namespace {

using calendar::CalDavHttpPtr;
using store::CalendarAccountRecord;
using store::MailStore;

// Leaves auth_header unset unless one is given, so a case can tell an absent header from a blank
// one.
core::CalendarCredential cred(std::string user, std::string password,
                              std::optional<std::string> header = {}) {
  core::CalendarCredential c;
  c.username = std::move(user);
  c.password = core::Secret(std::move(password));
  if (header) c.auth_header = core::Secret(std::move(*header));
  return c;
}

TEST(SessionCalendarCredsTest, AnswersForItsOwnAccountOnly) {
  CalendarAccountRecord r;
  r.account_id = "cal";
  r.email = " alice@example.com ";
  auto creds = SessionCalendarCreds::for_account(r, cred(" ", "pw"));
  auto login = creds.caldav_now("cal");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->username, "alice@example.com");
  EXPECT_EQ(login->password, "pw");
  EXPECT_EQ(creds.caldav_now("other").error(),
            CalError::auth("calendar creds: account_id mismatch (fail-closed)"));
  EXPECT_EQ(creds.proton_now("other").error(),
            CalError::auth("calendar creds: account_id mismatch (fail-closed)"));

  // With the email gone there is nothing to fall back to, so a blank username becomes an error
  // even though a password is present.
  r.email.reset();
  EXPECT_EQ(SessionCalendarCreds::for_account(r, cred("", "pw")).caldav_now("cal").error(),
            CalError::auth("calendar creds: empty CalDAV username/password (fail-closed)"));

  struct Case {
    core::CalendarCredential c;
    // The expected Authorization value; nullopt means the call must fail.
    std::optional<std::string> header;
  };
  // A header that is not blank wins over the password and is trimmed. Otherwise the password is
  // used as it stands when it starts with "Bearer " or "Basic ", and gets "Bearer " in front when
  // it does not. The match is case-sensitive, so "bearer t" becomes "Bearer bearer t".
  const std::vector<Case> proton = {
      {cred("u", "Bearer t"), "Bearer t"},
      {cred("u", "Basic dTpw"), "Basic dTpw"},
      {cred("u", "bearer t"), "Bearer bearer t"},
      {cred("u", "tok", std::string("  Token x ")), "Token x"},
      {cred("u", "tok", std::string("  ")), "Bearer tok"},
      {cred("u", ""), std::nullopt},
  };
  for (const auto& c : proton) {
    auto got = SessionCalendarCreds::for_account(r, c.c).proton_now("cal");
    if (c.header) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.header);
    } else {
      EXPECT_EQ(got.error(),
                CalError::auth("calendar creds: empty Proton Authorization (fail-closed)"));
    }
  }
}

// Counts the requests of each method that go through it.
class CountingHttp final : public calendar::CalDavHttp {
 public:
  explicit CountingHttp(CalDavHttpPtr inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<CalResult<calendar::CalDavHttpResponse>> request(
      std::string method, std::string url, calendar::HttpHeaders headers,
      std::optional<std::string> body) override {
    // The method has to be compared before the forwarding call below moves the string away.
    if (method == "PROPFIND") ++propfinds;
    ++requests;
    co_return co_await inner_->request(std::move(method), std::move(url), std::move(headers),
                                       std::move(body));
  }
  std::atomic<int> propfinds{0};
  std::atomic<int> requests{0};

 private:
  CalDavHttpPtr inner_;
};

// Members are initialised in declaration order and lean on it: the leaf certificate is issued by
// pki, the server needs the leaf, and the runtime takes the store handle from fx. Moving one above
// what it uses would read an object that is not built yet.
class SyncPassTest : public ::testing::Test {
 protected:
  SyncPassTest() {
    account.account_id = "cal";
    account.provider = "caldav";
    account.email = "alice";
    // The URL is the server root, not a collection, so a first pass has to discover the calendar.
    // The other two keys are there to show that rewriting the URL keeps them.
    account.config_json =
        R"({"calendar_url":")" + radicale.url("/") + R"(","managed_by":"host","sync_span":"full"})";
  }

  // Builds a one-hour event, 09:00 to 10:00 UTC, on a day written as YYYYMMDD. The uid doubles as
  // the summary and is what stored_ids() later reports as the event id.
  std::string ics(const std::string& uid, const std::string& day) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" + day + "T090000Z\r\nDTEND:" + day +
           "T100000Z\r\nSUMMARY:" + uid + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  }
  // Sends whatever method it is given, DELETE included, as alice. Returns the HTTP status, or 0
  // after recording a test failure when no response came back, so a caller's comparison with 201
  // or 200 fails too.
  std::uint16_t put(const std::string& path, std::string method, std::optional<std::string> body) {
    calendar::HttpHeaders h{{"Authorization", calendar::basic_auth("alice", "alicepw")}};
    // A request without a body gets no Content-Type. This test of body must come before the body
    // is moved into the request.
    if (body) h.emplace_back("Content-Type", "text/calendar; charset=utf-8");
    auto r = calendar::testsupport::run<calendar::CalDavHttpResponse>(
        http->request(std::move(method), radicale.url(path), std::move(h), std::move(body)));
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->status : 0;
  }
  // Leaves the username blank so that the record's email, "alice", becomes the login. The
  // credentials live on this stack frame, which is enough because fx.run returns only with the
  // finished result.
  CalResult<PassOutcome> pass(const CalendarAccountRecord& record, CalDavHttpPtr transport,
                              std::string password = "alicepw") {
    auto creds = SessionCalendarCreds::for_account(record, cred("", std::move(password)));
    return fx.run(runtime.sync_once(record, creds, std::move(transport), default_sync_window()));
  }
  // Sorted, so that comparisons don't depend on the order in which the store lists its rows.
  std::vector<std::string> stored_ids() {
    auto rows = fx.with([](MailStore& s) { return s.list_calendar_events("cal", {}, {}); });
    EXPECT_TRUE(rows);
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.event_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  testing::TestPki pki = testing::TestPki::make("Radicale");
  // The certificate carries the loopback address as an IP entry, since TLS clients match an
  // address against IP entries rather than DNS names.
  testing::TestCert leaf = [this] {
    testing::CertSpec s;
    s.ip_addresses = {"127.0.0.1"};
    return pki.leaf(s);
  }();
  testing::RadicalePeer radicale{leaf, {pki.intermediate}, {{"alice", "alicepw"}}};
  // The client is given the root alone; the server presents the intermediate with its leaf, which
  // completes the chain.
  CalDavHttpPtr http = [this] {
    auth::AccountTrustWire w;
    w.custom_ca_pem = pki.root.pem();
    return calendar::TlsHttpTransport::create()->with_trust(
        std::make_shared<const auth::AccountTrust>(*auth::AccountTrust::from_wire(w)));
  }();
  testsupport::StoreFixture fx;
  CalendarRuntime runtime{fx.persist};
  CalendarAccountRecord account;
};

// Two passes over one account: the first finds the collection from the server root and rewrites
// the URL, the second starts from the rewritten record after one event was deleted on the server.
TEST_F(SyncPassTest, DiscoversOnceStoresAndSweepsWhatTheServerDropped) {
  radicale.make_calendar("alice", "work", "Work");
  ASSERT_EQ(put("/alice/work/one.ics", "PUT", ics("one", "20200105")), 201);
  ASSERT_EQ(put("/alice/work/two.ics", "PUT", ics("two", "20300105")), 201);
  // The account row has to exist before the pass, because the rewritten configuration is read back
  // from it below.
  ASSERT_TRUE(fx.with([&](MailStore& s) { return s.upsert_calendar_account(account); }));

  auto counting = std::make_shared<CountingHttp>(http);
  auto first = pass(account, counting);
  ASSERT_TRUE(first) << first.error().text();
  // "full" reaches 3650 days back, so the 2020 event is read too.
  EXPECT_EQ(first->events_stored, 2u);
  EXPECT_GT(counting->propfinds.load(), 0);
  // The root URL is replaced by the collection's URL with "#orlin-full" appended, which carries
  // the full span along in the URL. The remaining keys keep their order and values.
  const std::string rewritten = R"({"calendar_url":")" + radicale.url("/alice/work/") +
                                R"(#orlin-full","managed_by":"host","sync_span":"full"})";
  EXPECT_EQ(first->record.config_json, rewritten);
  // The rewrite must reach the stored row as well as the returned record; otherwise the two would
  // disagree when the next pass starts.
  auto row = fx.with([](MailStore& s) { return s.get_calendar_account("cal"); });
  EXPECT_EQ((*row)->config_json, rewritten);
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"one", "two"}));

  ASSERT_EQ(put("/alice/work/one.ics", "DELETE", std::nullopt), 200);
  auto again = std::make_shared<CountingHttp>(http);
  // Passing first->record, not account, is what lets this pass skip discovery: the count of
  // PROPFIND requests stays at 0.
  auto second = pass(first->record, again);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(again->propfinds.load(), 0);
  EXPECT_EQ(second->events_stored, 1u);
  // "one" was stored by the first pass and is absent from this read, so the pass removed its row.
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"two"}));
}

// A rejected login must not look like an empty calendar. If it did, the sweep would delete "two",
// which the first pass stored.
TEST_F(SyncPassTest, AFailedReadStoresNothing) {
  radicale.make_calendar("alice", "work");
  ASSERT_EQ(put("/alice/work/two.ics", "PUT", ics("two", "20300105")), 201);
  ASSERT_TRUE(fx.with([&](MailStore& s) { return s.upsert_calendar_account(account); }));
  auto first = pass(account, http);
  ASSERT_TRUE(first);
  auto wrong = pass(first->record, http, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, CalError::Kind::Auth) << wrong.error().text();
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"two"}));
}

// With two candidates the pass refuses to choose and lists them. A calendar with a display name
// appears as "Work (URL)"; "home" was made without one, so just its URL is looked for.
TEST_F(SyncPassTest, SeveralCalendarsAskForOneCollection) {
  radicale.make_calendar("alice", "work", "Work");
  radicale.make_calendar("alice", "home");
  auto r = pass(account, http);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CalError::Kind::Other);
  const auto& text = r.error().detail;
  EXPECT_TRUE(text.starts_with("CalDAV discovery found 2 calendars at " + radicale.url("/") +
                               "; enter one collection URL: "))
      << text;
  EXPECT_NE(text.find("Work (" + radicale.url("/alice/work/") + ")"), std::string::npos) << text;
  EXPECT_NE(text.find(radicale.url("/alice/home/")), std::string::npos) << text;
  // The lookup itself succeeds and its inner optional is empty: this test did not store the
  // account, and the failed pass did not create a row.
  auto row = fx.with([](MailStore& s) { return s.get_calendar_account("cal"); });
  EXPECT_FALSE(*row);
}

TEST_F(SyncPassTest, AProbeReadsOnceAndStoresNothing) {
  radicale.make_calendar("alice", "work");
  // Inside the default window the probe reads.
  auto tomorrow = utc_text(now_ms() + 86'400'000).substr(0, 10);
  // Turns a date such as 2030-01-05 into the 20300105 form that ics() expects.
  std::erase(tomorrow, '-');
  ASSERT_EQ(put("/alice/work/two.ics", "PUT", ics("two", tomorrow)), 201);
  // The probe reports its error as plain text, so the coroutine wraps it in a CalError to fit the
  // result type the helper runs. The lambda captures nothing and takes its inputs by value, which
  // keeps them alive in the coroutine frame after the lambda object is gone.
  auto counted = calendar::testsupport::run<std::uint64_t>(
      [](CalendarAccountRecord r,
         CalDavHttpPtr h) -> boost::asio::awaitable<CalResult<std::uint64_t>> {
        auto n = co_await probe_calendar_account(std::move(r), cred("", "alicepw"), std::move(h));
        if (!n) co_return fail(CalError::other(n.error()));
        co_return *n;
      }(account, http));
  ASSERT_TRUE(counted) << counted.error().text();
  EXPECT_EQ(*counted, 1u);
  auto wrong = calendar::testsupport::run<std::uint64_t>(
      [](CalendarAccountRecord r,
         CalDavHttpPtr h) -> boost::asio::awaitable<CalResult<std::uint64_t>> {
        auto n = co_await probe_calendar_account(std::move(r), cred("", "nope"), std::move(h));
        if (!n) co_return fail(CalError::other(n.error()));
        co_return *n;
      }(account, http));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().detail.starts_with("auth failed: ")) << wrong.error().detail;
  // Neither the successful nor the rejected probe may leave an account row or an event behind.
  auto row = fx.with([](MailStore& s) { return s.get_calendar_account("cal"); });
  EXPECT_FALSE(*row);
  EXPECT_TRUE(stored_ids().empty());
}

// The table also fixes the order of the checks. The credentials are blank in all rows, yet a
// missing URL or a bad sync_span is what gets reported, so those are examined first. Provider
// names are case-sensitive: "CalDAV" is unknown although "caldav" is supported.
TEST(FetchEventsTest, RefusesWhatItCannotReadBeforeAnyRequest) {
  auto scripted = std::make_shared<calendar::testsupport::ScriptedHttp>();
  struct Case {
    std::string provider;
    std::string config;
    CalError want;
  };
  const std::vector<Case> cases = {
      {"google",
       "{}",
       {CalError::Kind::ProviderUnsupported,
        "calendar runtime: provider google has no on-device read source yet (fail-closed)"}},
      {"m365",
       "{}",
       {CalError::Kind::ProviderUnsupported,
        "calendar runtime: provider m365 has no on-device read source yet (fail-closed)"}},
      {"CalDAV",
       "{}",
       {CalError::Kind::ProviderUnsupported,
        "calendar runtime: unknown provider \"CalDAV\" (fail-closed)"}},
      {"caldav", "{}",
       CalError::auth("calendar runtime: caldav config missing calendar_url (fail-closed)")},
      {"proton", R"({"ics_feed_url":"  "})",
       CalError::auth("calendar runtime: proton config missing ics_feed_url (fail-closed)")},
      {"caldav", R"({"calendar_url":"https://h/c/"})",
       CalError::auth("calendar creds: empty CalDAV username/password (fail-closed)")},
      {"proton", R"({"ics_feed_url":"https://h/f.ics","sync_span":"x"})",
       CalError::parse("calendar config_json.sync_span \"x\" is not full or window (fail-closed)")},
  };
  for (const auto& c : cases) {
    CalendarAccountRecord r;
    r.account_id = "cal";
    r.provider = c.provider;
    r.config_json = c.config;
    auto creds = SessionCalendarCreds::for_account(r, cred("", ""));
    auto got = calendar::testsupport::run<std::vector<NormalizedEvent>>(
        fetch_events_for_account(scripted, r, creds, default_sync_window()));
    ASSERT_FALSE(got) << c.provider;
    EXPECT_EQ(got.error(), c.want) << c.provider << " " << c.config;
  }
  // One transport serves the whole table, so an empty request log covers each case.
  EXPECT_TRUE(scripted->requests().empty());
}

// The "#orlin-public" fragment lets a proton feed be read with blank credentials. It is a local
// mark: the request must go out without the fragment and without an Authorization header.
TEST(FetchEventsTest, APublicFeedIsReadWithoutCredentials) {
  auto scripted = std::make_shared<calendar::testsupport::ScriptedHttp>();
  // The answer is queued before the fetch starts, because the scripted transport replies from what
  // it has been given.
  scripted->answer(200,
                   "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:f\r\nDTSTART:"
                   "20300102T090000Z\r\nDTEND:20300102T100000Z\r\nSUMMARY:F\r\nEND:VEVENT\r\n"
                   "END:VCALENDAR\r\n");
  CalendarAccountRecord r;
  r.account_id = "cal";
  r.provider = "proton";
  r.config_json = R"({"ics_feed_url":"https://feed.example/x.ics#orlin-public"})";
  auto creds = SessionCalendarCreds::for_account(r, cred("", ""));
  // The fixed January 2030 window contains the event of 2 January, so the result doesn't depend on
  // today's date.
  auto got = calendar::testsupport::run<std::vector<NormalizedEvent>>(fetch_events_for_account(
      scripted, r, creds, TimeWindow{"2030-01-01T00:00:00Z", "2030-02-01T00:00:00Z"}));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].account_id, "cal");
  const auto requests = scripted->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "https://feed.example/x.ics");
  EXPECT_FALSE(requests[0].header("Authorization"));
}

}  // namespace
}  // namespace orlin::calendar_sync
