/*
 * Runs the Graph and Google calendar readers against a scripted HTTP double, checking both the
 * mapped events and the requests sent. graph_read and google_read each build a source, fetch one
 * window and hand back the outcome, while the item helpers make minimal events that a test extends
 * with extra JSON. Answers have to be queued before the read, one for each page the reader will
 * ask for. The failure tables compare only the start of the error text, because details may follow
 * it.
 */
#include <gtest/gtest.h>

#include "calendar/google_calendar.h"
#include "calendar/graph_calendar.h"
#include "calendar/test_support.h"

namespace orlin::calendar {
namespace {

using testsupport::ScriptedHttp;
// A std::string, because the tests join it to literals with `+`.
const std::string G = std::string(kGraphServiceRoot);
// The +02:00 offset puts a plus sign into the query, where the URL check expects %2B.
const TimeWindow kWindow{"2024-05-01T00:00:00+02:00", "2024-06-01T00:00:00Z"};

core::json::Value json(std::string_view text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v) << text;
  // After a parse failure the test is marked failed but goes on with an empty value, so nothing
  // reads through an empty result.
  return v ? *v : core::json::Value{};
}

CalResult<GraphCalendarOutcome> graph_read(std::shared_ptr<ScriptedHttp> http,
                                           std::optional<std::string> delta = std::nullopt,
                                           std::optional<std::string> mailbox = std::nullopt) {
  auto src = GraphCalendarSource::remote("m365-1", std::move(mailbox), "Bearer t0ken", http);
  // Non-fatal because this function returns a value, which rules out ASSERT_TRUE.
  EXPECT_TRUE(src);
  return testsupport::run<GraphCalendarOutcome>(src->fetch_window(kWindow, std::move(delta)));
}

// `extra` is spliced in just before the closing brace, so it has to begin with a comma. The start
// has seven fraction digits and the end has none, which covers both forms.
std::string graph_item(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id +
         R"(","start":{"dateTime":"2024-05-02T09:00:00.0000000","timeZone":"UTC"},)"
         R"("end":{"dateTime":"2024-05-02T10:00:00","timeZone":"UTC"})" +
         extra + "}";
}

TEST(GraphCalendar, FullReadPagesRemovalsAndDeltaLink) {
  auto http = std::make_shared<ScriptedHttp>();
  // The first page holds a full event, a removal and a next link. One attendee has no address and
  // must be dropped.
  http->answer(
      200, R"({"value":[)" +
               graph_item("a", R"(,"subject":" Plan ","showAs":"WorkingElsewhere",)"
                               R"("isReminderOn":true,"reminderMinutesBeforeStart":15,)"
                               R"("attendees":[{"emailAddress":{"address":" b@x.org ","name":"B"},)"
                               R"("status":{"response":"notResponded"}},{"emailAddress":{}}],)"
                               R"("organizer":{"emailAddress":{"address":"o@x.org"}},)"
                               R"("@odata.etag":"W/\"1\"","webLink":"https://outlook/a",)"
                               R"("bodyPreview":"  ","location":{"displayName":"Room"})") +
               R"(,{"id":"gone","@removed":{"reason":"deleted"}}],)"
               R"("@odata.nextLink":")" +
               G + R"(/me/calendarView/delta?$skiptoken=x"})");
  // "c" has no times, yet as a cancelled item it must be reported as removed and not skipped. The
  // delta link in place of a next link ends the paging.
  http->answer(200, R"({"value":[{"id":"c","isCancelled":true},)" +
                        graph_item("d", R"(,"timeZone":"x")") + R"(],"@odata.deltaLink":")" + G +
                        R"(/me/calendarView/delta?$deltatoken=y"})");
  auto r = graph_read(http);
  ASSERT_TRUE(r) << r.error().text();
  // Only "a" and "d" remain as events; "gone" and "c" move to removed_ids.
  ASSERT_EQ(r->events.size(), 2u);
  const auto& a = r->events[0];
  EXPECT_EQ(a.start, "2024-05-02T09:00:00Z");
  EXPECT_EQ(a.subject, "Plan");
  // The service's wording is mapped, not copied: "WorkingElsewhere" becomes Oof, and
  // "notResponded" below becomes "needsaction".
  EXPECT_EQ(a.show_as, ShowAs::Oof);
  EXPECT_EQ(a.alarms, (std::vector<EventAlarm>{{15, "DISPLAY"}}));
  EXPECT_EQ(a.attendees, (std::vector<EventAttendee>{{"b@x.org", "B", "needsaction"}}));
  EXPECT_EQ(a.organizer_email, "o@x.org");
  EXPECT_EQ(a.etag, "W/\"1\"");
  EXPECT_EQ(a.href, "https://outlook/a");
  EXPECT_FALSE(a.notes);
  EXPECT_EQ(a.location, "Room");
  EXPECT_EQ(a.account_id, "m365-1");
  // "d" has no showAs at all, which gives Unknown.
  EXPECT_EQ(r->events[1].show_as, ShowAs::Unknown);
  // Explicit removals and cancelled items share one list, gathered across the pages in reading
  // order.
  EXPECT_EQ(r->removed_ids, (std::vector<std::string>{"gone", "c"}));
  EXPECT_EQ(r->next_token, G + "/me/calendarView/delta?$deltatoken=y");
  // No delta link was passed in, so the outcome stands for the whole window and not for a set of
  // changes.
  EXPECT_TRUE(r->full_window);
  const auto reqs = http->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // In the time values the plus sign is encoded, but the colons stay as they are.
  EXPECT_EQ(reqs[0].url, G + "/me/calendarView/delta?startDateTime=2024-05-01T00:00:00%2B02:00"
                             "&endDateTime=2024-06-01T00:00:00Z");
  EXPECT_EQ(reqs[0].headers,
            (HttpHeaders{{"Authorization", "Bearer t0ken"},
                         {"Accept", "application/json"},
                         {"Prefer", "outlook.timezone=\"UTC\", odata.maxpagesize=250"}}));
  // The value must be exact to the byte: 17 for `outlook.timezone=`, 5 for the quoted UTC, 2 for
  // the separator, 18 for `odata.maxpagesize=` and 3 for the number make 45.
  EXPECT_EQ(reqs[0].headers[2].second.size(), 45u);
  // The next link is requested as received, without adding the window again.
  EXPECT_EQ(reqs[1].url, G + "/me/calendarView/delta?$skiptoken=x");
}

TEST(GraphCalendar, LinksStayOnTheServiceRoot) {
  // A foreign host, an upper-case scheme and an address that stops at v1.0 with no slash after it
  // are all refused.
  for (const char* link : {"https://evil.example/v1.0/me/x", "HTTPS://graph.microsoft.com/v1.0/x",
                           "https://graph.microsoft.com/v1.0"}) {
    SCOPED_TRACE(link);
    auto http = std::make_shared<ScriptedHttp>();
    auto r = graph_read(http, std::string(link));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CalError::Kind::Auth);
    // The refusal has to come before any request, or the Authorization header would already have
    // gone to that address.
    EXPECT_TRUE(http->requests().empty());
  }
  auto http = std::make_shared<ScriptedHttp>();
  // A link that arrives inside a page must pass the same check as one handed in by the caller.
  http->answer(200, R"({"value":[],"@odata.nextLink":"https://evil.example/next"})");
  auto r = graph_read(http);
  EXPECT_EQ(r.error().text(),
            "auth failed: Graph calendar: refusing a delta/next link off the Graph host "
            "(fail-closed): https://evil.example/next");

  auto incremental = std::make_shared<ScriptedHttp>();
  // An empty "@removed" object already marks a removal. Were the item read as an event, it would
  // fail for lack of times, and with it the whole page.
  incremental->answer(200, R"({"value":[{"id":"x","@removed":{}}]})");
  // The blanks around the stored link must be gone before it is checked and requested.
  auto ok = graph_read(incremental, " " + G + "/me/calendarView/delta?$deltatoken=1 ");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_FALSE(ok->full_window);
  EXPECT_EQ(incremental->requests()[0].url, G + "/me/calendarView/delta?$deltatoken=1");
}

TEST(GraphCalendar, StatusesPagesAndParseFailures) {
  struct Case {
    std::vector<std::pair<std::uint16_t, std::string>> answers;
    std::string error;
  };
  // Starts with a comma because it is spliced in after the "value" array.
  const std::string next = R"(,"@odata.nextLink":")" + G + R"(/me/next")";
  // Every one of the forty pages points to another, so the reader has to fail at its limit instead
  // of returning a partial window as if it were complete.
  std::vector<std::pair<std::uint16_t, std::string>> forty(40,
                                                           {200, R"({"value":[])" + next + "}"});
  // Neither item on the two-item page has times, so the page produces nothing and both count as
  // skipped. The 410 and 403 texts also tell the caller how to recover, so their wording matters.
  const Case kCases[] = {
      {{{410, ""}},
       "sync cursor expired: Graph calendar: delta token invalidated (HTTP 410) \xE2\x80\x94 drop "
       "the stored token and re-run a full window read"},
      {{{403, ""}},
       "auth failed: Graph calendar GET 403 \xE2\x80\x94 the opt-in `Calendars.Read` scope may be "
       "ungranted (fail-closed; re-consent the account)"},
      {{{502, ""}}, "network error: Graph calendar GET status 502 for calendarView"},
      {{{200, "<html>"}}, "parse error: Graph calendar: non-JSON events page: "},
      {{{200, R"({"value":[{"id":"x"},{"id":" "}]})"}},
       "parse error: Graph calendar: every event on the page failed to parse (2 skipped)"},
      {forty, "network error: Graph calendar: pagination exceeded 40 pages (fail-closed)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    auto http = std::make_shared<ScriptedHttp>();
    for (const auto& [status, body] : c.answers) http->answer(status, body);
    auto r = graph_read(http);
    ASSERT_FALSE(r);
    // Only the start is compared, since the non-JSON case adds further detail after its colon.
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
  // 39 pages with a next link and a last one without: complete.
  auto http = std::make_shared<ScriptedHttp>();
  for (int i = 0; i < 39; ++i) http->answer(200, R"({"value":[])" + next + "}");
  // 39 + 1 = 40 pages is still within the limit; what fails in the table above is a next link on
  // the fortieth page.
  http->answer(200, R"({"value":[]})");
  EXPECT_TRUE(graph_read(http));
}

TEST(GraphCalendar, ConstructionAndMappingRules) {
  auto http = std::make_shared<ScriptedHttp>();
  // A mailbox that is set but blank is an error. Treating it as unset would quietly read the
  // account's own calendar under /me.
  EXPECT_EQ(GraphCalendarSource::remote("a", std::string("  "), "Bearer x", http).error().text(),
            "auth failed: Graph calendar: delegated mailbox set but empty (fail-closed)");
  EXPECT_EQ(GraphCalendarSource::remote(" ", std::nullopt, "Bearer x", http).error().text(),
            "auth failed: Graph calendar: empty account_id (fail-closed)");
  EXPECT_EQ(GraphCalendarSource::remote("a", std::nullopt, " ", http).error().text(),
            "auth failed: Graph calendar: empty Authorization (fail-closed)");
  // The mailbox is trimmed and its slashes are encoded, so "/../" stays inside one path segment
  // and cannot lead to another resource.
  EXPECT_EQ(GraphCalendarSource::remote("a", std::string("boss@x.org/../x "), "B x", http)->root(),
            G + "/users/boss@x.org%2F..%2Fx");

  // Builds an all-day item without a time zone, so that only the clock times decide the day.
  auto all_day = [](const char* s, const char* e) {
    return graph_calendar::event_from_json(
        json(std::string(R"({"id":"x","isAllDay":true,"start":{"dateTime":")") + s +
             R"("},"end":{"dateTime":")" + e + R"("}})"),
        "a");
  };
  // All-day bounds are expected at the nearer midnight. 14:00 on 30 April is 10 hours before the
  // next one and 14 after the last, so the start moves forward to 1 May.
  auto west = all_day("2024-04-30T14:00:00", "2024-05-01T14:00:00");
  EXPECT_EQ(west->start, "2024-05-01T00:00:00Z");
  EXPECT_EQ(west->end, "2024-05-02T00:00:00Z");
  // 05:00 is only 5 hours past midnight, so here both bounds move back and keep their date.
  auto east = all_day("2024-05-01T05:00:00", "2024-05-02T05:00:00");
  EXPECT_EQ(east->start, "2024-05-01T00:00:00Z");
  EXPECT_EQ(east->end, "2024-05-02T00:00:00Z");
  // A zone other than UTC gives no value, because taking the clock time as UTC would shift the
  // event.
  EXPECT_FALSE(graph_calendar::graph_time(
      json(R"({"dateTime":"2024-05-01T05:00:00","timeZone":"Pacific Standard Time"})")));
  // This spelling of UTC has to be accepted as well.
  EXPECT_TRUE(graph_calendar::graph_time(
      json(R"({"dateTime":"2024-05-01T05:00:00","timeZone":"tzone://Microsoft/Utc"})")));
  // A negative lead time drops the alarm here, whereas the Google reader below is expected to
  // raise it to 0.
  auto no_alarm = graph_calendar::event_from_json(
      json(graph_item("r", R"(,"isReminderOn":true,"reminderMinutesBeforeStart":-1)")), "a");
  EXPECT_TRUE(no_alarm->alarms.empty());
}

// ---- Google ----

CalResult<GraphCalendarOutcome> google_read(std::shared_ptr<ScriptedHttp> http,
                                            std::optional<std::string> token = std::nullopt,
                                            TimeWindow w = {"2024-03-01T00:00:00Z",
                                                            "2024-04-01T00:00:00Z"}) {
  // The default window covers March 2024, and the items in the tests below fall inside or outside
  // it by their start.
  auto src = GoogleCalendarSource::remote("g-1", "me@gmail.com", "Bearer t", http);
  EXPECT_TRUE(src);
  return testsupport::run<GraphCalendarOutcome>(src->fetch_window(std::move(w), std::move(token)));
}

// The start also serves as the end, which gives an event of zero length. As with graph_item,
// `extra` must begin with a comma.
std::string google_item(const std::string& id, const std::string& start,
                        const std::string& extra = "") {
  return R"({"id":")" + id + R"(","start":{"dateTime":")" + start + R"("},"end":{"dateTime":")" +
         start + R"("})" + extra + "}";
}

TEST(GoogleCalendar, UrlsAndEncoding) {
  auto src = GoogleCalendarSource::remote("g", "team@group.example", "Bearer t",
                                          std::make_shared<ScriptedHttp>());
  const TimeWindow w{"2024-03-01T00:00:00+01:00", "2024-04-01T00:00:00Z"};
  // A blank sync token counts as none, so the request carries the time bounds.
  EXPECT_EQ(
      src->events_url(w, std::string(" "), std::nullopt),
      std::string(kGoogleCalendarRoot) +
          "/calendars/team%40group.example/events?maxResults=2500&singleEvents=true&"
          "showDeleted=true&timeMin=2024-03-01T00:00:00%2B01:00&timeMax=2024-04-01T00:00:00Z");
  // With a real sync token the time bounds are left out, as the Google API does not allow both
  // together. Token characters are encoded: '/' to %2F, '+' to %2B, '=' to %3D and the blank to
  // %20.
  EXPECT_EQ(src->events_url(w, std::string("tok/+="), std::string("p 2")),
            std::string(kGoogleCalendarRoot) +
                "/calendars/team%40group.example/events?maxResults=2500&singleEvents=true&"
                "showDeleted=true&syncToken=tok%2F%2B%3D&pageToken=p%202");
  // All arguments are unusable here, and the account id is the one that must be reported.
  EXPECT_EQ(GoogleCalendarSource::remote("  ", " ", " ", nullptr).error().text(),
            "auth failed: Google calendar: empty account_id (fail-closed)");
}

TEST(GoogleCalendar, IncrementalReadRemovalsWindowAndMapping) {
  auto http = std::make_shared<ScriptedHttp>();
  // The recurrence list puts an EXDATE and a blank RRULE before the usable rule, so the reader has
  // to look past both. The reminders hold a negative and a fractional number of minutes.
  http->answer(
      200,
      R"({"items":[)" +
          google_item(
              "in", "2024-03-10T09:30:00.500+01:00",
              R"(,"summary":" Hi ","transparency":"Transparent",)"
              R"("attendees":[{"email":" a@x ","responseStatus":"accepted"},{"email":""}],)"
              R"("recurrence":["EXDATE:20240101","RRULE: ","RRULE:FREQ=DAILY "],)"
              R"("reminders":{"overrides":[{"method":"popup","minutes":-5},{"method":"email","minutes":10.5}]},)"
              R"("sequence":3,"etag":"\"e\"","htmlLink":"https://cal/x")") +
          "," + google_item("outside", "2024-05-01T00:00:00Z") +
          R"(,{"id":"bye","status":"cancelled"}],"nextPageToken":"p2"})");
  http->answer(200, R"({"items":[],"nextSyncToken":"s2"})");
  auto r = google_read(http, std::string("s1"));
  ASSERT_TRUE(r) << r.error().text();
  // A request with a sync token has no time bounds, so the reader itself must leave out the event
  // that starts in May.
  ASSERT_EQ(r->events.size(), 1u);
  const auto& e = r->events[0];
  // 09:30 at +01:00 is 08:30 UTC, and the half second is dropped.
  EXPECT_EQ(e.start, "2024-03-10T08:30:00Z");
  EXPECT_EQ(e.subject, "Hi");
  EXPECT_EQ(e.show_as, ShowAs::Free);
  EXPECT_EQ(e.attendees, (std::vector<EventAttendee>{{"a@x", std::nullopt, "accepted"}}));
  EXPECT_EQ(e.rrule, "FREQ=DAILY");
  // The popup at -5 minutes is raised to 0, and the reminder with 10.5 minutes is dropped.
  EXPECT_EQ(e.alarms, (std::vector<EventAlarm>{{0, "POPUP"}}));
  EXPECT_EQ(e.sequence, 3);
  // Falling outside the window is not a removal, so "outside" is absent here too.
  EXPECT_EQ(r->removed_ids, (std::vector<std::string>{"bye"}));
  EXPECT_EQ(r->next_token, "s2");
  EXPECT_FALSE(r->full_window);
  // The page token from the first answer has to reach the second request.
  EXPECT_NE(http->requests()[1].url.find("&pageToken=p2"), std::string::npos);
  EXPECT_EQ(http->requests()[0].headers,
            (HttpHeaders{{"Authorization", "Bearer t"}, {"Accept", "application/json"}}));

  // In a full read the cancelled item becomes neither an event nor a removal.
  auto full = std::make_shared<ScriptedHttp>();
  full->answer(200, R"({"items":[{"id":"bye","status":"cancelled"},)" +
                        google_item("x", "2024-03-02T00:00:00Z") + "]}");
  auto f = google_read(full);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->removed_ids.empty());
  EXPECT_EQ(f->events.size(), 1u);
  EXPECT_TRUE(f->full_window);
}

TEST(GoogleCalendar, FailuresAndPageRules) {
  {
    // Outside-the-window events count as produced: the unparseable one does not fail the page.
    auto http = std::make_shared<ScriptedHttp>();
    http->answer(200, R"({"items":[)" + google_item("o1", "2025-01-01T00:00:00Z") + "," +
                          google_item("o2", "2025-01-02T00:00:00Z") + R"(,{"id":"bad"}]})");
    auto r = google_read(http);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->events.empty());
    // Two items were read and one was not, so the page succeeds and the loss shows only in this
    // count.
    EXPECT_EQ(r->skipped, 1u);
  }
  struct Case {
    std::vector<std::pair<std::uint16_t, std::string>> answers;
    std::optional<std::string> token;
    std::string error;
  };
  // These pages have no "items" at all, yet each still counts towards the limit.
  std::vector<std::pair<std::uint16_t, std::string>> forty(40, {200, R"({"nextPageToken":"n"})"});
  // The "mixed" item pairs a date-only start with a timed end and is refused. A 410 means an
  // expired cursor only if a real token was sent; with a blank one it is an ordinary network
  // error.
  const Case kCases[] = {
      {{{200, R"({"items":[{"id":"bad"}]})"}},
       std::nullopt,
       "parse error: Google calendar: every event on the page failed to parse (1 skipped)"},
      {{{200,
         R"({"items":[{"id":"mixed","start":{"date":"2024-03-02"},"end":{"dateTime":"2024-03-03T00:00:00Z"}}]})"}},
       std::nullopt,
       "parse error: Google calendar: every event on the page failed to parse (1 skipped)"},
      {{{410, ""}},
       std::string("tok"),
       "sync cursor expired: Google calendar: sync token invalidated (HTTP 410)"},
      {{{410, ""}},
       std::string("  "),
       "network error: Google calendar GET status 410 for events list"},
      {{{401, ""}},
       std::nullopt,
       "auth failed: Google calendar GET 401 \xE2\x80\x94 the opt-in "
       "`https://www.googleapis.com/auth/calendar.readonly` scope may be ungranted"},
      {forty, std::nullopt,
       "network error: Google calendar: pagination exceeded 40 pages (fail-closed)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    auto http = std::make_shared<ScriptedHttp>();
    for (const auto& [status, body] : c.answers) http->answer(status, body);
    auto r = google_read(http, c.token);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
  // A date without a time becomes midnight UTC with the all-day flag set, and the unknown zone
  // name does not matter.
  auto all_day = google_calendar::google_time(json(R"({"date":"2024-03-02","timeZone":"x"})"));
  EXPECT_EQ(*all_day, (std::pair<std::string, bool>{"2024-03-02T00:00:00Z", true}));
}

}  // namespace
}  // namespace orlin::calendar
