/*
 * Checks the expansion of stored recurring events by sending small calendar texts through the real
 * parser and comparing the resulting occurrences with instants worked out by hand. A test writes
 * the lines of one event, row_from parses them and rebuilds the stored JSON columns, Row::view
 * lends them out as a StoredEvent, and expand runs expand_stored over a window. Tests of damaged
 * or unusual stored data overwrite those JSON columns after parsing, and call expand_stored
 * directly where an error is the expected result. The floating-time test changes the process's TZ
 * variable and puts it back, so it must not run alongside other code that reads the zone.
 */
#include "calendar/expand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "calendar/ics_parse.h"
#include "calendar/test_zones.h"

namespace orlin::calendar {
namespace {

// The result is dereferenced without a check, so pass only text that is known to parse.
std::int64_t ms(const char* rfc3339) { return *parse_ms(rfc3339); }

// A stored row as the calendar runtime keeps it, made from a parsed event.
struct Row {
  // Owns the text that view() hands out, so a test may edit it between two expansions, but not
  // while a view is in use.
  NormalizedEvent e;
  std::string exdates = "[]";
  std::string overrides = "[]";
  // The returned StoredEvent holds string views into this Row. Keep the Row alive and unmodified
  // while the view is used, and take a new view after changing a column. Times pass through text
  // here, so they arrive as the parser wrote them.
  StoredEvent view() const {
    StoredEvent s;
    s.event_id = e.event_id;
    s.subject = e.subject;
    s.start_ms = ms(e.start.c_str());
    s.end_ms = ms(e.end.c_str());
    s.all_day = e.all_day;
    // An absent part stays nullopt instead of becoming empty text, so a row without a rule, zone
    // or local start reaches the expansion as such.
    if (e.rrule) s.rrule = *e.rrule;
    if (e.recurrence.tzid) s.tzid = *e.recurrence.tzid;
    if (e.recurrence.vtimezone) s.vtimezone = *e.recurrence.vtimezone;
    if (e.recurrence.start_local) s.start_local = *e.recurrence.start_local;
    s.exdates_json = exdates;
    s.overrides_json = overrides;
    return s;
  }
};

// Wraps the lines in a calendar with a single event whose UID is r, which is why the expected
// identifiers begin with "r". The zone definitions go before the event, and each line passed in
// must end with its own CRLF.
Row row_from(const std::string& zones, const std::string& vevent_lines) {
  auto p = parse_ics_document("BEGIN:VCALENDAR\r\n" + zones + "BEGIN:VEVENT\r\nUID:r\r\n" +
                                  vevent_lines + "END:VEVENT\r\nEND:VCALENDAR\r\n",
                              "a", std::nullopt, std::nullopt);
  // A calendar that does not give exactly one event fails here, with the parser's first skip
  // reason as the message. EXPECT does not leave the function, so the guard below returns an empty
  // Row instead of reading a missing event.
  EXPECT_TRUE(p && p->events.size() == 1) << (p && !p->skipped.empty() ? p->skipped[0].reason : "");
  Row r;
  if (!p || p->events.empty()) return r;
  r.e = p->events[0];
  // The JSON is joined by hand without escaping, which works as long as the instants contain no
  // quotes or backslashes. No exception dates give "[]".
  r.exdates = "[";
  for (std::size_t i = 0; i < r.e.recurrence.exdates.size(); ++i)
    r.exdates += (i ? ",\"" : "\"") + r.e.recurrence.exdates[i] + "\"";
  r.exdates += "]";
  r.overrides = "[";
  for (std::size_t i = 0; i < r.e.recurrence.overrides.size(); ++i)
    r.overrides += (i ? "," : "") + recurrence_override_to_json(r.e.recurrence.overrides[i]);
  r.overrides += "]";
  // The overrides column has two shapes. A plain list is enough until there are RDATEs or the
  // unsupported flag to carry; then the list is nested in an object beside them. Tests without
  // RDATEs therefore exercise the list form, and tests with them the object form.
  if (!r.e.recurrence.rdates.empty() || r.e.recurrence.unsupported) {
    std::string rdates = "[";
    for (std::size_t i = 0; i < r.e.recurrence.rdates.size(); ++i)
      rdates += (i ? ",\"" : "\"") + r.e.recurrence.rdates[i] + "\"";
    rdates += "]";
    // Stays empty when no RDATE is a period, and the "rdate_ends" key is then left out altogether
    // instead of being written as an empty map.
    std::string ends;
    // A map has no index to test for the first entry, so the comma depends on whether anything has
    // been written yet.
    for (const auto& [start, end] : r.e.recurrence.rdate_ends)
      ends += (ends.empty() ? "\"" : ",\"") + start + "\":\"" + end + "\"";
    r.overrides = "{\"overrides\":" + r.overrides +
                  (ends.empty() ? "" : ",\"rdate_ends\":{" + ends + "}") + ",\"rdates\":" + rdates +
                  ",\"unsupported\":" + (r.e.recurrence.unsupported ? "true" : "false") + "}";
  }
  return r;
}

// Gives the starts in the order returned, so comparisons check sorting as well as content. The
// text has whole seconds only, so a difference in milliseconds does not show here.
std::vector<std::string> starts(const std::vector<ExpandedOccurrence>& occ) {
  std::vector<std::string> out;
  for (const auto& o : occ) out.push_back(*ms_to_rfc3339(o.start_ms));
  return out;
}

// A null bound leaves that side of the window open. An error is recorded as a test failure and
// becomes an empty list, so cases that expect an error call expand_stored themselves.
std::vector<ExpandedOccurrence> expand(const Row& r, const char* from, const char* to,
                                       std::uint32_t max = 366) {
  auto x = expand_stored(r.view(), from ? std::optional(ms(from)) : std::nullopt,
                         to ? std::optional(ms(to)) : std::nullopt, max);
  EXPECT_TRUE(x) << (x ? "" : x.error());
  return x ? *x : std::vector<ExpandedOccurrence>{};
}

// The added line break keeps the last line of the zone text apart from the BEGIN:VEVENT that
// row_from puts after it.
const std::string kNy = std::string(testzones::kNewYork) + "\r\n";
const std::string kBerlin = std::string(testzones::kBerlin) + "\r\n";

// The wall clock time stays at 09:00 while the UTC instant shifts. On 8 March New York is five
// hours behind, giving 14:00Z; by 15 March it is four hours behind, giving 13:00Z. The autumn
// window shows the reverse step between 1 and 8 November.
TEST(ExpandStored, WeeklySeriesKeepsLocalTimeAcrossDaylightSaving) {
  auto r = row_from(kNy,
                    "DTSTART;TZID=America/New_York:20240301T090000\r\n"
                    "DTEND;TZID=America/New_York:20240301T100000\r\nRRULE:FREQ=WEEKLY\r\n");
  auto spring = expand(r, "2024-03-01T00:00:00Z", "2024-03-16T00:00:00Z");
  EXPECT_EQ(starts(spring),
            (std::vector<std::string>{"2024-03-01T14:00:00Z", "2024-03-08T14:00:00Z",
                                      "2024-03-15T13:00:00Z"}));
  EXPECT_EQ(spring[2].end_ms - spring[2].start_ms, 3600000);
  // The identifier carries the instance's own UTC start, so it shows 13:00Z here although the
  // series began at 14:00Z.
  EXPECT_EQ(spring[2].event_id, "r::2024-03-15T13:00:00Z");
  EXPECT_EQ(spring[2].series_id, "r");
  auto autumn = expand(r, "2024-10-25T00:00:00Z", "2024-11-09T00:00:00Z");
  EXPECT_EQ(starts(autumn),
            (std::vector<std::string>{"2024-10-25T13:00:00Z", "2024-11-01T13:00:00Z",
                                      "2024-11-08T14:00:00Z"}));
  // The rule has no end, yet stopping at the window's edge is not truncation: three occurrences
  // are far below the limit of 366.
  EXPECT_FALSE(autumn[0].recurrence_truncated);
}

TEST(ExpandStored, ExdateWithTzidOverrideMovedInAndCancelled) {
  auto r = row_from(kBerlin,
                    "DTSTART;TZID=Europe/Berlin:20240325T090000\r\n"
                    "DTEND;TZID=Europe/Berlin:20240325T093000\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
                    "SUMMARY:Standup\r\nEXDATE;TZID=Europe/Berlin:20240327T090000\r\n");
  // 25 and 26 March are winter time (08:00Z), from 31 March summer time; the excluded 27th
  // still counts toward COUNT.
  auto all = expand(r, nullptr, nullptr);
  EXPECT_EQ(starts(all),
            (std::vector<std::string>{"2024-03-25T08:00:00Z", "2024-03-26T08:00:00Z",
                                      "2024-03-28T08:00:00Z", "2024-03-29T08:00:00Z"}));
  // The last instance (29th) moved to 2 April; a window over April shows it, with the moved
  // start in its id and the override's subject. The 26th is cancelled.
  r.overrides = R"([{"recurrence_id":"2024-03-29T08:00:00Z","start":"2024-04-02T07:00:00Z",)"
                R"("end":"2024-04-02T08:00:00Z","subject":"Moved"},)"
                R"({"recurrence_id":"2024-03-26T08:00:00Z","cancelled":true}])";
  // The original start, 29 March, lies outside this window, so the overlap has to be judged by the
  // moved times. Replacing the overrides leaves the exdates column, with its excluded 27th, as it
  // was.
  auto april = expand(r, "2024-04-01T00:00:00Z", "2024-05-01T00:00:00Z");
  ASSERT_EQ(april.size(), 1u);
  EXPECT_EQ(april[0].event_id, "r::2024-04-02T07:00:00Z");
  EXPECT_EQ(april[0].subject, "Moved");
  // Five counted days leave two: the 26th is cancelled, the 27th is excluded and the 29th has
  // moved to April.
  auto march = expand(r, "2024-03-01T00:00:00Z", "2024-04-01T00:00:00Z");
  EXPECT_EQ(starts(march),
            (std::vector<std::string>{"2024-03-25T08:00:00Z", "2024-03-28T08:00:00Z"}));
}

TEST(ExpandStored, FloatingSeriesRepeatsInTheMachineZone) {
  const char* old = std::getenv("TZ");
  // The value is copied because the pointer from getenv may no longer be valid after setenv.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // Must come before row_from, since the zone is used once when the floating start is read and
  // again when it is repeated.
  setenv("TZ", "America/New_York", 1);
  auto r = row_from("",
                    "DTSTART:20240308T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
                    "EXDATE:20240309T090000\r\n");
  // Expansion has to finish before the old zone is restored. The checks inside row_from and expand
  // are EXPECTs, which do not return early, so the restoring code below is still reached.
  auto x = expand(r, nullptr, nullptr);
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  // 09:00 in New York is 14:00Z on 8 March and 13:00Z on 10 March, the day daylight saving begins.
  // The floating EXDATE resolves in the same zone and so matches the instance of the 9th.
  EXPECT_EQ(starts(x), (std::vector<std::string>{"2024-03-08T14:00:00Z", "2024-03-10T13:00:00Z"}));
}

TEST(ExpandStored, RuleShapesTable) {
  // One rule, its start and an optional window, with the exact list of starts it must give.
  struct Case {
    const char* name;
    const char* dtstart;
    const char* rrule;
    // Null for both bounds expands without a window, so the rule's own COUNT or UNTIL, or the
    // expansion's limits, must end the work.
    const char* from;
    const char* to;
    // An empty list means that no occurrence may appear, not even the series' start.
    std::vector<std::string> starts;
  };
  // Some rows turn on dates before the start. 3 January 2024 is a Wednesday, so that week's Monday
  // is dropped and does not use up COUNT; likewise the first Monday of 2024 precedes a June start,
  // so 1MO begins in 2025. The 20th Monday of 2024 is 1 January plus 19 weeks, 13 May. UNTIL as a
  // date includes that whole day, while an instant one second before 09:00 drops that day's
  // occurrence. 30 February has neither COUNT nor UNTIL, so only the bounded search ends it.
  const Case kCases[] = {
      {"weekly MO,WE from a Wednesday",
       "20240103T100000Z",
       "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=3",
       nullptr,
       nullptr,
       {"2024-01-03T10:00:00Z", "2024-01-08T10:00:00Z", "2024-01-10T10:00:00Z"}},
      {"monthly on the 31st skips short months",
       "20240131T100000Z",
       "FREQ=MONTHLY;COUNT=3",
       nullptr,
       nullptr,
       {"2024-01-31T10:00:00Z", "2024-03-31T10:00:00Z", "2024-05-31T10:00:00Z"}},
      {"last day of month",
       "20240101T100000Z",
       "FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=2",
       nullptr,
       nullptr,
       {"2024-01-31T10:00:00Z", "2024-02-29T10:00:00Z"}},
      {"last friday",
       "20240101T100000Z",
       "FREQ=MONTHLY;BYDAY=-1FR;COUNT=2",
       nullptr,
       nullptr,
       {"2024-01-26T10:00:00Z", "2024-02-23T10:00:00Z"}},
      {"friday the 13th",
       "20240101T100000Z",
       "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13;COUNT=2",
       nullptr,
       nullptr,
       {"2024-09-13T10:00:00Z", "2024-12-13T10:00:00Z"}},
      {"leap day",
       "20240229T100000Z",
       "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;COUNT=2",
       nullptr,
       nullptr,
       {"2024-02-29T10:00:00Z", "2028-02-29T10:00:00Z"}},
      {"impossible date",
       "20240101T100000Z",
       "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30",
       nullptr,
       nullptr,
       {}},
      {"until date keeps that day",
       "20240308T090000Z",
       "FREQ=DAILY;UNTIL=20240310",
       nullptr,
       nullptr,
       {"2024-03-08T09:00:00Z", "2024-03-09T09:00:00Z", "2024-03-10T09:00:00Z"}},
      {"until instant",
       "20240308T090000Z",
       "FREQ=DAILY;UNTIL=20240310T085959Z",
       nullptr,
       nullptr,
       {"2024-03-08T09:00:00Z", "2024-03-09T09:00:00Z"}},
      {"window before the series",
       "20240308T090000Z",
       "FREQ=DAILY",
       "2024-01-01T00:00:00Z",
       "2024-02-01T00:00:00Z",
       {}},
      // RFC 5545 §3.3.10: a YEARLY rule without BYMONTH spans the whole year.
      {"yearly BYDAY without BYMONTH is every such weekday of the year",
       "20240603T090000Z",
       "FREQ=YEARLY;BYDAY=MO;COUNT=10",
       nullptr,
       nullptr,
       {"2024-06-03T09:00:00Z", "2024-06-10T09:00:00Z", "2024-06-17T09:00:00Z",
        "2024-06-24T09:00:00Z", "2024-07-01T09:00:00Z", "2024-07-08T09:00:00Z",
        "2024-07-15T09:00:00Z", "2024-07-22T09:00:00Z", "2024-07-29T09:00:00Z",
        "2024-08-05T09:00:00Z"}},
      {"yearly ordinal BYDAY counts within the year",
       "20240603T090000Z",
       "FREQ=YEARLY;BYDAY=1MO;COUNT=2",
       nullptr,
       nullptr,
       {"2025-01-06T09:00:00Z", "2026-01-05T09:00:00Z"}},
      {"yearly 20th monday and last friday of the year",
       "20240101T090000Z",
       "FREQ=YEARLY;BYDAY=20MO,-1FR;COUNT=3",
       nullptr,
       nullptr,
       {"2024-05-13T09:00:00Z", "2024-12-27T09:00:00Z", "2025-05-19T09:00:00Z"}},
      {"yearly BYMONTHDAY without BYMONTH is that day of every month",
       "20240601T090000Z",
       "FREQ=YEARLY;BYMONTHDAY=1;COUNT=3",
       nullptr,
       nullptr,
       {"2024-06-01T09:00:00Z", "2024-07-01T09:00:00Z", "2024-08-01T09:00:00Z"}},
      {"yearly BYMONTHDAY limited by BYDAY",
       "20240101T090000Z",
       "FREQ=YEARLY;BYMONTHDAY=13;BYDAY=FR;COUNT=3",
       nullptr,
       nullptr,
       {"2024-09-13T09:00:00Z", "2024-12-13T09:00:00Z", "2025-06-13T09:00:00Z"}},
      {"yearly with BYMONTH keeps ordinals within the month",
       "20240101T090000Z",
       "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=2",
       nullptr,
       nullptr,
       {"2024-03-31T09:00:00Z", "2025-03-30T09:00:00Z"}},
      {"yearly without BY parts repeats the start's month and day",
       "20240603T090000Z",
       "FREQ=YEARLY;COUNT=2",
       nullptr,
       nullptr,
       {"2024-06-03T09:00:00Z", "2025-06-03T09:00:00Z"}},
      {"interval and wkst",
       "20240102T090000Z",
       "FREQ=WEEKLY;INTERVAL=2;WKST=SU;BYDAY=TU;COUNT=2",
       nullptr,
       nullptr,
       {"2024-01-02T09:00:00Z", "2024-01-16T09:00:00Z"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // No end or duration is given, because the table compares starts alone.
    auto r = row_from("", std::string("DTSTART:") + c.dtstart + "\r\nRRULE:" + c.rrule + "\r\n");
    auto x = expand(r, c.from, c.to);
    EXPECT_EQ(starts(x), c.starts);
  }
}

TEST(ExpandStored, RdatesJoinTheSeries) {
  // COUNT bounds the rule only; an RDATE equal to a rule instance is that instance; EXDATE
  // removes an RDATE too; TZID and PERIOD values resolve to their (start) instants, and a
  // period keeps its own length.
  auto r = row_from(kBerlin,
                    "DTSTART:20240301T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
                    "RDATE:20240310T090000Z,20240302T090000Z\r\n"
                    "RDATE;TZID=Europe/Berlin:20240315T100000\r\n"
                    "RDATE;VALUE=PERIOD:20240320T090000Z/PT3H\r\n"
                    "EXDATE:20240310T090000Z\r\n");
  EXPECT_FALSE(r.e.recurrence.unsupported);
  auto all = expand(r, nullptr, nullptr);
  // The rule gives 1, 2 and 3 March, and the RDATE of the 2nd merges with its instance. The 10th
  // is removed by EXDATE. 10:00 in Berlin on the 15th is still winter time, so it becomes 09:00Z.
  EXPECT_EQ(starts(all), (std::vector<std::string>{"2024-03-01T09:00:00Z", "2024-03-02T09:00:00Z",
                                                   "2024-03-03T09:00:00Z", "2024-03-15T09:00:00Z",
                                                   "2024-03-20T09:00:00Z"}));
  // Only the period of 20 March has its own three hours; the rule's instances and the plain RDATE
  // take the series' one hour.
  for (const auto& o : all) {
    EXPECT_EQ(o.end_ms - o.start_ms,
              o.start_ms == ms("2024-03-20T09:00:00Z") ? 3 * 3600000 : 3600000);
    EXPECT_EQ(o.series_id, "r");
    EXPECT_FALSE(o.recurrence_unsupported);
  }
  EXPECT_EQ(all[3].event_id, "r::2024-03-15T09:00:00Z");
  // An override of an RDATE instance applies to it.
  r.overrides = R"({"overrides":[{"recurrence_id":"2024-03-15T09:00:00Z","subject":"Moved",)"
                R"("start":"2024-03-16T09:00:00Z"}],"rdates":["2024-03-15T09:00:00Z"]})";
  // The new column replaced the whole RDATE list, so the period of the 20th is gone as well. The
  // rule's three days lie before the window, which leaves the instance moved from the 15th to the
  // 16th.
  auto moved = expand(r, "2024-03-14T00:00:00Z", "2024-03-31T00:00:00Z");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].event_id, "r::2024-03-16T09:00:00Z");
  EXPECT_EQ(moved[0].subject, "Moved");

  // Without a rule: the start and the RDATE instances, windowed like any series.
  auto only = row_from("",
                       "DTSTART:20240301T090000Z\r\nDURATION:PT1H\r\n"
                       "RDATE:20240307T090000Z,20240305T090000Z\r\n");
  // The RDATEs are written latest first, and the result must still be in ascending order with the
  // series' start among them.
  EXPECT_EQ(starts(expand(only, nullptr, nullptr)),
            (std::vector<std::string>{"2024-03-01T09:00:00Z", "2024-03-05T09:00:00Z",
                                      "2024-03-07T09:00:00Z"}));
  auto mid = expand(only, "2024-03-04T00:00:00Z", "2024-03-06T00:00:00Z");
  ASSERT_EQ(mid.size(), 1u);
  EXPECT_EQ(mid[0].event_id, "r::2024-03-05T09:00:00Z");
  EXPECT_FALSE(mid[0].recurrence_unsupported);
  // Three instances under a limit of two keep the earliest two, and the first of them already
  // carries the truncated flag.
  EXPECT_EQ(starts(expand(only, nullptr, nullptr, 2)),
            (std::vector<std::string>{"2024-03-01T09:00:00Z", "2024-03-05T09:00:00Z"}));
  EXPECT_TRUE(expand(only, nullptr, nullptr, 2)[0].recurrence_truncated);

  // Whole dates.
  auto days = row_from("", "DTSTART;VALUE=DATE:20240301\r\nRDATE;VALUE=DATE:20240310\r\n");
  auto day_occ = expand(days, nullptr, nullptr);
  EXPECT_EQ(starts(day_occ),
            (std::vector<std::string>{"2024-03-01T00:00:00Z", "2024-03-10T00:00:00Z"}));
  // An instance from an RDATE is a whole day because the row is, just like the start.
  EXPECT_TRUE(day_occ[1].all_day);

  // An RDATE that cannot be read leaves the series shown once, flagged.
  auto bad = row_from("", "DTSTART:20240301T090000Z\r\nRDATE:20240305T090000Z,soon\r\n");
  // One unreadable value spoils the whole property: the readable 5 March is not shown as an extra
  // instance either, and only the row itself remains.
  EXPECT_TRUE(bad.e.recurrence.unsupported);
  auto flagged = expand(bad, nullptr, nullptr);
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_TRUE(flagged[0].recurrence_unsupported);

  auto v = r.view();
  // The view points at a string literal, which outlives it, so the Row is left unchanged.
  v.overrides_json = R"({"rdates":[1]})";
  auto unreadable = expand_stored(v, std::nullopt, std::nullopt, 10);
  ASSERT_FALSE(unreadable);
  // Only the fixed beginning is compared, since the rest describes the particular reading error.
  EXPECT_TRUE(unreadable.error().starts_with("stored RDATE list is unreadable: "))
      << unreadable.error();
}

TEST(ExpandStored, RdatePeriodsEndWhereTheyEnd) {
  // Follows one RDATE period through both stages: what the parser stores, then what the expansion
  // shows.
  struct Case {
    const char* name;
    const char* rdate;
    const char* stored;  // the period read, as start "/" end; "": the series is unsupported
    const char* start;
    const char* end;
  };
  // Berlin is two hours ahead in June, so 14:00 to 17:00 is stored as 12:00Z to 15:00Z. An end
  // equal to the start is accepted and still shown in the window, whereas an end before the start
  // makes the series unsupported.
  const Case kCases[] = {
      {"explicit end", "RDATE;VALUE=PERIOD:20240605T120000Z/20240605T150000Z",
       "2024-06-05T12:00:00Z/2024-06-05T15:00:00Z", "2024-06-05T12:00:00Z",
       "2024-06-05T15:00:00Z"},
      {"duration shorter than the series'", "RDATE;VALUE=PERIOD:20240605T120000Z/PT30M",
       "2024-06-05T12:00:00Z/2024-06-05T12:30:00Z", "2024-06-05T12:00:00Z",
       "2024-06-05T12:30:00Z"},
      {"zoned start and end",
       "RDATE;VALUE=PERIOD;TZID=Europe/Berlin:20240605T140000/20240605T170000",
       "2024-06-05T12:00:00Z/2024-06-05T15:00:00Z", "2024-06-05T12:00:00Z",
       "2024-06-05T15:00:00Z"},
      {"empty period", "RDATE;VALUE=PERIOD:20240605T120000Z/20240605T120000Z",
       "2024-06-05T12:00:00Z/2024-06-05T12:00:00Z", "2024-06-05T12:00:00Z",
       "2024-06-05T12:00:00Z"},
      {"unreadable end", "RDATE;VALUE=PERIOD:20240605T120000Z/later", "", "", ""},
      {"end before start", "RDATE;VALUE=PERIOD:20240605T120000Z/20240605T110000Z", "", "", ""},
      {"negative duration", "RDATE;VALUE=PERIOD:20240605T120000Z/-PT1H", "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // There is no rule, so the series consists of its start on 1 June and the one RDATE. The zone
    // is included for all cases although only one refers to it.
    auto r = row_from(kBerlin, "DTSTART:20240601T090000Z\r\nDURATION:PT1H\r\n" +
                                   std::string(c.rdate) + "\r\n");
    const auto june5 = expand(r, "2024-06-05T00:00:00Z", "2024-06-06T00:00:00Z");
    if (!*c.stored) {
      EXPECT_TRUE(r.e.recurrence.unsupported);
      // An unsupported row is shown once at its own time, 1 June, which this window does not
      // reach.
      EXPECT_TRUE(june5.empty());
      continue;
    }
    const std::string period = c.stored;
    const auto slash = period.find('/');
    // The list holds the start alone. The end sits in the map under the same text, which is how
    // the two are joined again later.
    EXPECT_EQ(r.e.recurrence.rdates, std::vector<std::string>{period.substr(0, slash)});
    EXPECT_EQ(r.e.recurrence.rdate_ends,
              (std::map<std::string, std::string>{
                  {period.substr(0, slash), period.substr(slash + 1)}}));
    ASSERT_EQ(june5.size(), 1u);
    EXPECT_EQ(*ms_to_rfc3339(june5[0].start_ms), c.start);
    EXPECT_EQ(*ms_to_rfc3339(june5[0].end_ms), c.end);
    // The series' own start keeps the series' length.
    const auto first = expand(r, "2024-06-01T00:00:00Z", "2024-06-02T00:00:00Z");
    ASSERT_EQ(first.size(), 1u);
    // The period's length must not leak into the other instances.
    EXPECT_EQ(first[0].end_ms - first[0].start_ms, 3600000);
  }

  // Moved without an end of its own, the instance keeps the period's length; a stored
  // period whose end is before its start is refused.
  auto r = row_from("", "DTSTART:20240601T090000Z\r\nDURATION:PT1H\r\n"
                        "RDATE;VALUE=PERIOD:20240605T120000Z/PT3H\r\n");
  r.overrides = R"({"overrides":[{"recurrence_id":"2024-06-05T12:00:00Z",)"
                R"("start":"2024-06-05T13:00:00Z"}],)"
                R"("rdate_ends":{"2024-06-05T12:00:00Z":"2024-06-05T15:00:00Z"},)"
                R"("rdates":["2024-06-05T12:00:00Z"]})";
  // The period runs from 12:00 to 15:00 and the override gives only a new start of 13:00. Three
  // hours are kept, so the end is 16:00; the series' own hour would give 14:00.
  const auto moved = expand(r, "2024-06-05T00:00:00Z", "2024-06-06T00:00:00Z");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(*ms_to_rfc3339(moved[0].end_ms), "2024-06-05T16:00:00Z");
  auto v = r.view();
  // Here the period is in the list itself as "start/end", and its reversed order is refused with
  // the same message as a row that ends before it starts.
  v.overrides_json = R"({"rdates":["2024-06-05T12:00:00Z/2024-06-05T11:00:00Z"]})";
  auto backwards = expand_stored(v, std::nullopt, std::nullopt, 10);
  ASSERT_FALSE(backwards);
  EXPECT_EQ(backwards.error(), "calendar event r: end is before start");
}

// A period's end is stored apart from the instants, under "rdate_ends", and read when
// present; rows without it (written before periods kept their ends) give the series'
// length, and rows that hold a period in the list itself as "start/end" still read it.
TEST(ExpandStored, StoredPeriodEndsAreReadWhenPresent) {
  // Each case replaces the whole overrides column, so neither the parser nor row_from has a say in
  // the shape being read.
  struct Case {
    const char* name;
    const char* overrides;
    const char* end;    // of the instance at 12:00; "": the expansion fails
    const char* error;  // its text, when it fails
  };
  // In the case with an end for another instant, only 6 June has an entry. The window shows 5
  // June, which therefore falls back to the series' hour and ends at 13:00. The failing cases
  // cover a wrong container, a wrong value type, an unreadable key, an unreadable value and a
  // reversed period.
  const Case kCases[] = {
      {"end by its start",
       R"({"overrides":[],"rdate_ends":{"2024-06-05T12:00:00Z":"2024-06-05T15:00:00Z"},)"
       R"("rdates":["2024-06-05T12:00:00Z"],"unsupported":false})",
       "2024-06-05T15:00:00Z", ""},
      {"no ends", R"({"overrides":[],"rdates":["2024-06-05T12:00:00Z"],"unsupported":false})",
       "2024-06-05T13:00:00Z", ""},
      {"an end for another instant",
       R"({"rdate_ends":{"2024-06-06T12:00:00Z":"2024-06-06T15:00:00Z"},)"
       R"("rdates":["2024-06-05T12:00:00Z","2024-06-06T12:00:00Z"]})",
       "2024-06-05T13:00:00Z", ""},
      {"the period in the list", R"({"rdates":["2024-06-05T12:00:00Z/2024-06-05T15:00:00Z"]})",
       "2024-06-05T15:00:00Z", ""},
      {"ends not a map",
       R"({"rdate_ends":["2024-06-05T15:00:00Z"],"rdates":["2024-06-05T12:00:00Z"]})", "",
       "stored RDATE period ends are unreadable: invalid type: sequence, expected a map"},
      {"an end not a text",
       R"({"rdate_ends":{"2024-06-05T12:00:00Z":3},"rdates":["2024-06-05T12:00:00Z"]})", "",
       "stored RDATE period ends are unreadable: invalid type: integer `3`, expected a string"},
      {"unreadable start",
       R"({"rdate_ends":{"noon":"2024-06-05T15:00:00Z"},"rdates":["2024-06-05T12:00:00Z"]})",
       "", "exception instant \"noon\" is not RFC 3339: "},
      {"unreadable end",
       R"({"rdate_ends":{"2024-06-05T12:00:00Z":"later"},"rdates":["2024-06-05T12:00:00Z"]})",
       "", "exception instant \"later\" is not RFC 3339: "},
      {"end before start",
       R"({"rdate_ends":{"2024-06-05T12:00:00Z":"2024-06-05T11:00:00Z"},)"
       R"("rdates":["2024-06-05T12:00:00Z"]})",
       "", "calendar event r: end is before start"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The rule's one instance lies before the window: the RDATE's is the only one in it.
    auto r = row_from("", "DTSTART:20240601T090000Z\r\nDURATION:PT1H\r\n"
                          "RRULE:FREQ=DAILY;COUNT=1\r\n");
    r.overrides = c.overrides;
    // The limit of ten is never reached, so a single result shows that the window did the
    // selecting.
    auto x = expand_stored(r.view(), ms("2024-06-05T00:00:00Z"), ms("2024-06-06T00:00:00Z"), 10);
    if (!*c.end) {
      ASSERT_FALSE(x);
      // A prefix is enough: the instant errors end in a detail that the table leaves out.
      EXPECT_TRUE(x.error().starts_with(c.error)) << x.error();
      continue;
    }
    ASSERT_TRUE(x) << x.error();
    ASSERT_EQ(x->size(), 1u);
    EXPECT_EQ(*ms_to_rfc3339((*x)[0].start_ms), "2024-06-05T12:00:00Z");
    EXPECT_EQ(*ms_to_rfc3339((*x)[0].end_ms), c.end);
  }
}

TEST(ExpandStored, UnsupportedRowsShowOnce) {
  // Each rule is refused for its own reason, among them an unhandled part or frequency, COUNT
  // together with UNTIL, an UNTIL in local time, a missing FREQ, and ordinals that cannot occur. A
  // month holds at most five of one weekday and a year at most 53, so 6MO and 54MO can never
  // match.
  for (const char* rule :
       {"FREQ=DAILY;BYSETPOS=1", "FREQ=DAILY;BYDAY=1MO", "FREQ=WEEKLY;BYMONTHDAY=1",
        "FREQ=DAILY;COUNT=2;UNTIL=20240101", "FREQ=DAILY;UNTIL=20240310T090000", "INTERVAL=2",
        "FREQ=HOURLY", "FREQ=YEARLY;BYDAY=1MO;BYMONTHDAY=1", "FREQ=YEARLY;BYDAY=54MO",
        "FREQ=YEARLY;BYMONTH=1;BYDAY=6MO", "FREQ=MONTHLY;BYDAY=6MO"}) {
    SCOPED_TRACE(rule);
    EXPECT_TRUE(rrule_is_unsupported(rule));
    auto r = row_from("", std::string("DTSTART:20240308T090000Z\r\nRRULE:") + rule + "\r\n");
    auto x = expand(r, nullptr, nullptr);
    ASSERT_EQ(x.size(), 1u);
    // The plain row id without a "::" suffix marks the row itself, not a computed instance. The
    // series id is set all the same, since the row does recur.
    EXPECT_EQ(x[0].event_id, "r");
    EXPECT_EQ(x[0].series_id, "r");
    EXPECT_TRUE(x[0].recurrence_unsupported);
  }
  EXPECT_FALSE(rrule_is_unsupported(std::nullopt));
  // A blank rule counts as no rule, not as one that cannot be read.
  EXPECT_FALSE(rrule_is_unsupported("  "));

  auto r = row_from("", "DTSTART:20240308T090000Z\r\nRRULE:FREQ=DAILY\r\n");
  r.overrides = R"([{"recurrence_id":"2024-03-09T09:00:00Z","subject":"a"},)"
                R"({"recurrence_id":"2024-03-09T09:00:00Z","subject":"b"}])";
  // Two overrides name the same instance with different subjects. There is no basis for choosing
  // one, so the whole series falls back to a single flagged row, although its rule is supported.
  auto conflicting = expand(r, nullptr, nullptr);
  ASSERT_EQ(conflicting.size(), 1u);
  EXPECT_TRUE(conflicting[0].recurrence_unsupported);
  r.overrides = R"({"overrides":[],"unsupported":true})";
  // The stored flag is enough on its own, even with a plain daily rule and no overrides.
  EXPECT_TRUE(expand(r, nullptr, nullptr)[0].recurrence_unsupported);

  // A zone without its stored definition.
  auto zoned =
      row_from(kBerlin, "DTSTART;TZID=Europe/Berlin:20240308T090000\r\nRRULE:FREQ=DAILY\r\n");
  // The zone's name stays while its definition goes. The expansion must not guess the offsets from
  // the name alone.
  zoned.e.recurrence.vtimezone.reset();
  EXPECT_TRUE(expand(zoned, nullptr, nullptr)[0].recurrence_unsupported);

  // A row without a rule is shown once, with no series.
  auto single = row_from("", "DTSTART:20240308T090000Z\r\n");
  auto one = expand(single, nullptr, nullptr);
  ASSERT_EQ(one.size(), 1u);
  // Without a rule or RDATEs the series id is absent, which tells a plain event from an
  // unsupported series.
  EXPECT_FALSE(one[0].series_id);
  EXPECT_FALSE(one[0].recurrence_unsupported);
}

TEST(ExpandStored, CapsFlagTruncation) {
  auto r = row_from("", "DTSTART:20240101T090000Z\r\nRRULE:FREQ=DAILY\r\n");
  // The window holds 731 daily instances, 366 in 2024 and 365 in 2025, so the limit cuts it
  // exactly at the end of 2024.
  auto x = expand(r, "2024-01-01T00:00:00Z", "2026-01-01T00:00:00Z", 366);
  ASSERT_EQ(x.size(), 366u);
  // The flag is on each occurrence, not just the last, so a caller can see the cut from whichever
  // one it looks at.
  for (const auto& o : x) EXPECT_TRUE(o.recurrence_truncated);
  auto unbounded = row_from("", "DTSTART:20240101T090000Z\r\nRRULE:FREQ=YEARLY;INTERVAL=4000\r\n");
  // The limit of ten is not what ends this one: only two dates fit, and running out of years is
  // flagged as truncation too.
  auto far = expand(unbounded, nullptr, nullptr, 10);
  ASSERT_EQ(far.size(), 2u);  // 2024 and 6024; 10024 is past the representable years
  EXPECT_TRUE(far[0].recurrence_truncated);
  // A limit of zero still yields one occurrence, so zero does not mean none.
  auto zero = expand(r, "2024-01-01T00:00:00Z", "2024-01-10T00:00:00Z", 0);
  EXPECT_EQ(zero.size(), 1u);
}

// A caller that needs only the occurrences up to some second gets exactly those, with the
// flags and duplicates of the whole expansion, and none after it from the rule or the RDATEs.
TEST(ExpandStored, LeavingOutLaterSecondsKeepsTheEarlierOnesExactly) {
  struct Case {
    const char* name;
    // Holds views only, so the Rows they came from must stay alive and unchanged until the loop
    // below has finished.
    StoredEvent row;
    std::optional<std::int64_t> since, until;
    std::uint32_t max;
  };
  auto daily = row_from("", "DTSTART:20240101T090000Z\r\nRRULE:FREQ=DAILY\r\n");
  auto moved = row_from("", "DTSTART:20240101T090000Z\r\nRRULE:FREQ=DAILY;COUNT=8\r\n");
  // The sixth instance moved into the second of the second one (one identifier, kept once),
  // the fourth moved before them all.
  moved.overrides =
      R"([{"recurrence_id":"2024-01-06T09:00:00Z","start":"2024-01-02T09:00:00.300Z"},)"
      R"({"recurrence_id":"2024-01-04T09:00:00Z","start":"2023-12-31T09:00:00Z","subject":"x"}])";
  // The rule gives 1, 8, 15 and 22 March; one RDATE falls between the first two and the other
  // after them all, so the cuts pass through a mixture of both sources.
  auto rdates = row_from("",
                         "DTSTART:20240301T090000Z\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n"
                         "RDATE:20240302T090000Z,20240420T090000Z\r\n");
  auto zoned = row_from(kBerlin,
                        "DTSTART;TZID=Europe/Berlin:20240320T090000\r\nDURATION:PT1H\r\n"
                        "RRULE:FREQ=DAILY;COUNT=20\r\n");
  // Both ends move by half a second, which keeps the length. A start at 09:00:00.500 must still
  // count as lying within the second 09:00:00 when that is the cut.
  StoredEvent sub_second = daily.view();
  sub_second.start_ms += 500;
  sub_second.end_ms += 500;
  const Case kCases[] = {
      {"daily past the cap", daily.view(), ms("2024-01-01T00:00:00Z"),
       ms("2026-01-01T00:00:00Z"), 366},
      {"daily under a small cap", daily.view(), std::nullopt, std::nullopt, 5},
      {"moved instances", moved.view(), std::nullopt, std::nullopt, 366},
      {"rule and RDATEs", rdates.view(), std::nullopt, std::nullopt, 366},
      {"zoned across daylight saving", zoned.view(), std::nullopt, std::nullopt, 366},
      {"starts within a second", sub_second, std::nullopt, ms("2024-02-01T00:00:00Z"), 366},
  };
  // Floors instead of dividing, since integer division rounds toward zero. For example, -1 ms
  // belongs to second -1, while plain division would give 0.
  auto second_of = [](std::int64_t ms) {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::milliseconds{ms}).count();
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The expansion without a cut is the reference against which each cut is measured.
    auto whole = expand_stored(c.row, c.since, c.until, c.max);
    ASSERT_TRUE(whole) << whole.error();
    // With at least three occurrences the cuts really do separate earlier ones from later ones.
    ASSERT_GT(whole->size(), 2u);
    // The first cut lies one second before the earliest start and must give an empty list. The
    // others fall on each start's own second, the boundary where an off-by-one would show.
    std::vector<std::int64_t> cuts = {second_of(whole->front().start_ms) - 1};
    for (const auto& o : *whole) cuts.push_back(second_of(o.start_ms));
    for (const auto cut : cuts) {
      SCOPED_TRACE(cut);
      std::vector<ExpandedOccurrence> wanted;
      for (const auto& o : *whole) {
        if (second_of(o.start_ms) <= cut) wanted.push_back(o);
      }
      auto got = expand_stored(c.row, c.since, c.until, c.max, cut);
      ASSERT_TRUE(got) << got.error();
      // Equality covers every field, so the truncated flag must match even when the instances that
      // caused it come after the cut. It also means nothing later than the cut may be returned for
      // these rows.
      EXPECT_EQ(*got, wanted);
    }
  }
}

TEST(ExpandStored, FailuresOfStoredData) {
  auto r = row_from("", "DTSTART:20240101T090000Z\r\nRRULE:FREQ=DAILY\r\n");
  // The daily rule itself is fine, so an error can come only from the column replaced in each
  // case.
  struct Case {
    const char* exdates;
    const char* overrides;
    const char* prefix;
  };
  // The cases go from text that is not JSON, through JSON of the wrong type and an override
  // lacking a field, to a proper list whose entry is not an instant. The differing prefixes show
  // which column and which stage failed.
  const Case kCases[] = {
      {"[]", "nope", "stored recurrence overrides are unreadable: "},
      {"[]", "5", "stored recurrence overrides are neither a list nor an object"},
      {"[]", R"([{"start":"x"}])", "stored recurrence overrides are unreadable: missing field"},
      {"{}", "[]", "stored EXDATE list is unreadable: "},
      {R"(["yesterday"])", "[]", "exception instant \"yesterday\" is not RFC 3339: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.prefix);
    auto v = r.view();
    v.exdates_json = c.exdates;
    v.overrides_json = c.overrides;
    auto x = expand_stored(v, std::nullopt, std::nullopt, 10);
    ASSERT_FALSE(x);
    EXPECT_TRUE(x.error().starts_with(c.prefix)) << x.error();
  }
  auto v = r.view();
  // One millisecond is enough to be refused: the check works on the stored milliseconds, not on
  // whole seconds.
  v.end_ms = v.start_ms - 1;
  auto neg = expand_stored(v, std::nullopt, std::nullopt, 10);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error(), "calendar event r: end is before start");
}

TEST(MsText, RoundTrip) {
  // One millisecond before the epoch goes down to the previous second instead of being rounded
  // toward zero.
  EXPECT_EQ(*ms_to_rfc3339(-1), "1969-12-31T23:59:59Z");
  // Surrounding spaces are ignored. An offset of +01:00 puts midnight at 23:00Z on the day before,
  // and the fraction .1234 gives 123 ms, as the fourth digit is finer than a millisecond.
  EXPECT_EQ(*parse_ms(" 2024-01-01T00:00:00.1234+01:00 "), ms("2023-12-31T23:00:00Z") + 123);
}

}  // namespace
}  // namespace orlin::calendar
