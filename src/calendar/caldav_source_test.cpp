/*
 * Runs CalDavSource and its helpers against a scripted HTTP double. A test queues an answer in
 * ScriptedHttp, lets fetch drive the coroutine to its result, then checks the events, the error
 * text, the recorded requests or the log lines caught by CapturedLog. The query body and the Basic
 * credential are checked against literals in a test of their own, which lets the request test
 * build its expected values with the same functions.
 */
#include "calendar/caldav_source.h"

#include <gtest/gtest.h>

#include "calendar/test_support.h"
#include "core/log.h"

namespace orlin::calendar {
namespace {

using testsupport::ScriptedHttp;

CalDavConfig config(std::string url = "https://dav.example/cal/home/") {
  return {"acct-1", std::move(url), "alice", "s3cret"};
}

CalResult<std::vector<NormalizedEvent>> fetch(std::shared_ptr<ScriptedHttp> http, CalDavConfig c,
                                              TimeWindow w = {"2025-03-01T00:00:00Z",
                                                              "2025-04-01T00:00:00Z"}) {
  // The lambda takes all it needs as by-value parameters, which move into the coroutine frame and
  // live until it ends; captures would stay in the temporary lambda object instead. The source is
  // a local of the same frame, so it outlives the awaited call.
  return testsupport::run<std::vector<NormalizedEvent>>(
      [](std::shared_ptr<ScriptedHttp> h, CalDavConfig cfg,
         TimeWindow win) -> boost::asio::awaitable<CalResult<std::vector<NormalizedEvent>>> {
        CalDavSource source(std::move(cfg), h);
        co_return co_await source.fetch_events(std::move(win));
      }(std::move(http), std::move(c), std::move(w)));
}

// The quoted href doubles as the etag, so an event's etag shows which object it came from.
std::string object(const std::string& href, const std::string& ics) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>\"" + href +
         "\"</d:getetag><c:calendar-data>" + ics +
         "</c:calendar-data></d:prop></d:propstat></d:response>";
}
std::string event_ics(const std::string& uid) {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTART:20250310T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Collects log lines for as long as it lives. The sink holds the address of this object, so it
// must stay where it was built, and the destructor installs an empty sink before lines is gone.
struct CapturedLog {
  std::vector<std::string> lines;
  CapturedLog() {
    set_log_sink_for_testing([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~CapturedLog() { set_log_sink_for_testing({}); }
};

TEST(CalDavQuery, WindowBoundsAndBody) {
  // Midnight at +01:00 is 23:00 UTC on the day before, and 2025 has no 29 February, so the bound
  // becomes 28 February.
  EXPECT_EQ(*caldav_utc("2025-03-01T00:00:00+01:00"), "20250228T230000Z");
  EXPECT_EQ(*caldav_utc(" 20250301T000000Z "), "20250301T000000Z");
  auto bad = caldav_utc("2025-03-01");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "parse error: calendar time window bound \"2025-03-01\" is not an RFC 3339 / RFC "
            "4791 UTC time (fail-closed)");
  auto xml = calendar_query_xml("2025-03-01T00:00:00+01:00", "2025-04-01T00:00:00Z");
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
            "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n"
            "  <D:prop>\n    <D:getetag/>\n    <C:calendar-data/>\n  </D:prop>\n"
            "  <C:filter>\n    <C:comp-filter name=\"VCALENDAR\">\n"
            "      <C:comp-filter name=\"VEVENT\">\n"
            "        <C:time-range start=\"20250228T230000Z\" end=\"20250401T000000Z\"/>\n"
            "      </C:comp-filter>\n    </C:comp-filter>\n  </C:filter>\n"
            "</C:calendar-query>");
  EXPECT_EQ(basic_auth("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(CalDavConfig, ValidationOrder) {
  struct Case {
    CalDavConfig c;
    const char* error;
  };
  // Every row breaks just one field and leaves the others valid. In the third, the two spaces
  // before the URL are the message's own and the one kept from the input; the last shows that the
  // error text drops user information and query.
  const Case kCases[] = {
      {{" ", "https://x/", "u", "p"}, "auth failed: CalDAV: empty account_id (fail-closed)"},
      {{"a", "   ", "u", "p"}, "auth failed: CalDAV: empty calendar_url (fail-closed)"},
      {{"a", " https://x/", "u", "p"},
       "auth failed: CalDAV: calendar_url must be https:// (fail-closed):  https://x/"},
      {{"a", "https://bob:pw@x/c/?t=1", "", "p"},
       "auth failed: CalDAV: empty username (fail-closed)"},
      {{"a", "https://x/", "u", ""}, "auth failed: CalDAV: empty password (fail-closed)"},
      {{"a", "http://bob:pw@x/c/?t=1", "u", "p"},
       "auth failed: CalDAV: calendar_url must be https:// (fail-closed): http://x/c/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    auto r = c.c.validate_for_read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(CalDavSource, SendsOneReportAndReadsLeniently) {
  auto http = std::make_shared<ScriptedHttp>();
  // The middle object has no VCALENDAR, so it is skipped with one log line while the events on
  // both sides of it still arrive in order.
  http->answer(207, "<d:multistatus>" + object("/cal/a.ics", event_ics("a")) +
                        object("/cal/bad.ics", "not a calendar") +
                        object("/cal/c.ics", event_ics("c")) + "</d:multistatus>");
  CapturedLog log;
  auto r = fetch(http, config());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].href, "/cal/a.ics");
  EXPECT_EQ((*r)[0].etag, "\"/cal/a.ics\"");
  EXPECT_EQ((*r)[1].event_id, "c");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "orlin-mail-cal: account acct-1: skipped a calendar event href=/cal/bad.ics: parse "
            "error: no VCALENDAR in the calendar data");
  const auto reqs = http->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "REPORT");
  EXPECT_EQ(reqs[0].url, "https://dav.example/cal/home/");
  EXPECT_EQ(reqs[0].headers, (HttpHeaders{{"Content-Type", "application/xml; charset=utf-8"},
                                          {"Depth", "1"},
                                          {"Authorization", basic_auth("alice", "s3cret")}}));
  EXPECT_EQ(reqs[0].body, *calendar_query_xml("2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z"));
}

TEST(CalDavSource, FailuresAndEmptyAnswers) {
  {
    auto http = std::make_shared<ScriptedHttp>();
    http->answer(207,
                 "<d:multistatus>" + object("/1", "x") + object("/2", "y") + "</d:multistatus>");
    CapturedLog log;
    auto r = fetch(http, config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "parse error: none of the 2 calendar event(s) could be read (first: parse error: "
              "no VCALENDAR in the calendar data)");
    // Each object is logged before the read as a whole is declared failed.
    EXPECT_EQ(log.lines.size(), 2u);
  }
  {
    auto http = std::make_shared<ScriptedHttp>();
    // No objects at all means that nothing was skipped either, so the result is an empty success
    // and not a parse error.
    http->answer(207, "<d:multistatus/>");
    CapturedLog log;
    auto r = fetch(http, config());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(log.lines.empty());
  }
  struct Case {
    std::uint16_t status;
    const char* error;
  };
  const Case kCases[] = {
      {401, "auth failed: CalDAV REPORT 401 for https://dav.example/cal/home/"},
      {301, "network error: CalDAV REPORT status 301 for https://dav.example/cal/home/"},
  };
  for (const auto& c : kCases) {
    auto http = std::make_shared<ScriptedHttp>();
    http->answer(c.status);
    auto r = fetch(http, config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto http = std::make_shared<ScriptedHttp>();
  // An empty start fails while the query body is built, before the transport is called, so no
  // answer is scripted and no request may be recorded.
  auto bad_window = fetch(http, config(), {"", "2025-04-01T00:00:00Z"});
  ASSERT_FALSE(bad_window);
  EXPECT_TRUE(http->requests().empty());
}

}  // namespace
}  // namespace orlin::calendar
