/*
 * Runs the ICS feed source against a scripted HTTP transport. Small calendars are built as text
 * and set as answers, the fetch coroutine is run to its end, and the tests compare the event ids,
 * the request sent and the exact error texts.
 */
#include "calendar/ics_feed.h"

#include <gtest/gtest.h>

#include "calendar/test_support.h"

namespace orlin::calendar {
namespace {

using testsupport::ScriptedHttp;
const std::string kFeed = "https://calendar.example/feed/SECRET-TOKEN.ics?key=abc";

// Each pair is a UID and the event's other lines. Those lines must end in CRLF themselves, because
// END:VEVENT is appended directly after them.
std::string feed(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string out = "BEGIN:VCALENDAR\r\n";
  for (const auto& [uid, lines] : events)
    out += "BEGIN:VEVENT\r\nUID:" + uid + "\r\n" + lines + "END:VEVENT\r\n";
  return out + "END:VCALENDAR\r\n";
}

// The source and window are coroutine parameters rather than captures: parameters live in the
// coroutine frame, whereas captures would be tied to the lambda object.
CalResult<std::vector<NormalizedEvent>> read(ProtonIcsSource s, TimeWindow w) {
  return testsupport::run<std::vector<NormalizedEvent>>(
      [](ProtonIcsSource s,
         TimeWindow w) -> boost::asio::awaitable<CalResult<std::vector<NormalizedEvent>>> {
        co_return co_await s.fetch_events(std::move(w));
      }(std::move(s), std::move(w)));
}

const TimeWindow kMarch{"2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z"};

// The first two events touch the window at one instant only and must fall out. The 2024 series
// stay because they start before the window's end; the two series of May start after it and go.
TEST(ProtonIcsSource, WindowFilterKeepsOverlapsAndEarlierSeries) {
  auto http = std::make_shared<ScriptedHttp>();
  http->answer(
      200, feed({{"ends-at-start", "DTSTART:20250228T230000Z\r\nDTEND:20250301T000000Z\r\n"},
                 {"starts-at-end", "DTSTART:20250401T000000Z\r\nDTEND:20250401T010000Z\r\n"},
                 {"inside", "DTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\n"},
                 {"weekly-since-2024",
                  "DTSTART:20240105T090000Z\r\nDTEND:20240105T100000Z\r\nRRULE:FREQ=WEEKLY\r\n"},
                 {"series-later", "DTSTART:20250505T090000Z\r\nRRULE:FREQ=DAILY\r\n"},
                 // A series of dates without a rule, its first instance long past.
                 {"dates-since-2024",
                  "DTSTART:20240105T090000Z\r\nDTEND:20240105T100000Z\r\n"
                  "RDATE:20250310T090000Z,20250610T090000Z\r\n"},
                 {"dates-later", "DTSTART:20250505T090000Z\r\nRDATE:20250506T090000Z\r\n"}}));
  auto src = ProtonIcsSource::remote("p1", kFeed, "Bearer tok", http);
  ASSERT_TRUE(src);
  // The source is passed by value, so this reads through a copy and the original serves the second
  // read below.
  auto r = read(*src, kMarch);
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> ids;
  for (const auto& e : *r) ids.push_back(e.event_id);
  // The comparison also fixes the order: events come back as the feed lists them.
  EXPECT_EQ(ids, (std::vector<std::string>{"inside", "weekly-since-2024", "dates-since-2024"}));
  const auto req = http->requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, kFeed);
  EXPECT_EQ(req.headers, (HttpHeaders{{"Accept", "text/calendar, text/plain, */*"},
                                      {"Authorization", "Bearer tok"}}));

  // An unreadable window bound keeps every event with readable times.
  http->answer(
      200, feed({{"a", "DTSTART:20200101T000000Z\r\n"}, {"b", "DTSTART:20300101T000000Z\r\n"}}));
  // One bad bound is enough: the end bound here is valid, yet the event of 2030 comes through.
  auto all = read(*src, {"", "2025-04-01T00:00:00Z"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST(ProtonIcsSource, PublicFeedSendsOnlyAccept) {
  auto http = std::make_shared<ScriptedHttp>();
  http->answer(200, feed({{"x", "DTSTART:20250310T090000Z\r\n"}}));
  auto src = ProtonIcsSource::public_feed("p1", kFeed, http);
  ASSERT_TRUE(src);
  ASSERT_TRUE(read(*src, kMarch));
  // The whole header list is compared, so an Authorization header, even an empty one, would fail
  // the test.
  EXPECT_EQ(http->requests().at(0).headers,
            (HttpHeaders{{"Accept", "text/calendar, text/plain, */*"}}));
}

TEST(ProtonIcsSource, RefusalsNeverShowTheSecretUrl) {
  auto http = std::make_shared<ScriptedHttp>();
  struct Case {
    CalResult<ProtonIcsSource> made;
    std::string error;
  };
  // One case for each refusal of the factories. The URL with a leading space keeps that space in
  // the message, hence two spaces after the colon. The upper-case scheme is refused, and its user
  // info and query are absent from the text.
  const Case kCases[] = {
      {ProtonIcsSource::remote(" ", kFeed, "B t", http),
       "auth failed: Proton ICS: empty account_id (fail-closed)"},
      {ProtonIcsSource::remote("a", "  ", "B t", http),
       "auth failed: Proton ICS: empty feed_url (fail-closed)"},
      {ProtonIcsSource::remote("a", " " + kFeed, "B t", http),
       "auth failed: Proton ICS: feed_url must be https:// (fail-closed):  "
       "https://calendar.example/feed/SECRET-TOKEN.ics"},
      {ProtonIcsSource::public_feed("a", "HTTPS://user:pw@calendar.example/f.ics?k=1", http),
       "auth failed: Proton ICS: public feed_url must be https:// (fail-closed): "
       "HTTPS://calendar.example/f.ics"},
      {ProtonIcsSource::remote("a", kFeed, " ", http),
       "auth failed: Proton ICS: empty Authorization (fail-closed)"},
  };
  for (const auto& c : kCases) {
    ASSERT_FALSE(c.made);
    EXPECT_EQ(c.made.error().text(), c.error);
  }
  struct Answer {
    std::uint16_t status;
    std::string body;
    std::string error;
  };
  // A 403 counts as an auth failure and a 404 as a network error. The last two answer 200: a body
  // of white space is refused by the source itself, an HTML page by the parser, whose message
  // carries no URL.
  const Answer kAnswers[] = {
      {403, "",
       "auth failed: Proton ICS GET 403 for https://calendar.example/feed/SECRET-TOKEN.ics"},
      {404, "",
       "network error: Proton ICS GET status 404 for "
       "https://calendar.example/feed/SECRET-TOKEN.ics"},
      {200, " \r\n ",
       "parse error: Proton ICS: empty body from https://calendar.example/feed/SECRET-TOKEN.ics"},
      {200, "<html>oops</html>", "parse error: no VCALENDAR in the calendar data"},
  };
  for (const auto& a : kAnswers) {
    SCOPED_TRACE(a.error);
    http->answer(a.status, a.body);
    // The arguments are valid here, so the factory result can be dereferenced unchecked; the
    // failure under test comes from the fetch.
    auto r = read(*ProtonIcsSource::remote("a", kFeed, "B t", http), kMarch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), a.error);
    EXPECT_EQ(r.error().text().find("key=abc"), std::string::npos);
  }
}

}  // namespace
}  // namespace orlin::calendar
