/*
 * Tests the path from stored calendar rows to the events the host gets: converting one row,
 * expanding many rows under a limit, and writing notes back into stored overrides. Rows are built
 * by one helper around a fixed instant and then altered field by field, so expected texts can be
 * worked out by hand. The central test compares the limited expansion with a slower reference that
 * expands each row alone, sorts the lot and cuts last. That reference calls the same function, so
 * it checks the selection across rows, while the literal expectations in the other tests check the
 * expansion itself.
 */
#include "calendar_sync/host_events.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orlin::calendar_sync {
namespace {

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kJan6 = 1'893'906'000'000;  // 2030-01-06T05:00:00Z

// Builds a one-hour event and leaves the attendees, overrides and exception dates at the record's
// defaults; tests that need them set them afterwards. The start is in milliseconds, and a part
// below the second is kept in the row though the host's text drops it.
store::CalendarEventRecord row(std::string id, std::int64_t start,
                               std::optional<std::string> rrule = {}) {
  store::CalendarEventRecord r;
  r.event_id = std::move(id);
  r.account_id = "cal";
  r.subject = "S";
  r.start_ms = start;
  r.end_ms = start + kHour;
  r.rrule = std::move(rrule);
  r.show_as = "busy";
  return r;
}

TEST(HostEventsTest, ARowReadsBackWithItsNotesAndAttendees) {
  auto r = row("e", kJan6);
  r.attendees_json = R"([{"email":"a@x","name":null,"status":"accepted"}])";
  r.recurrence.overrides_json = R"({"notes":"  word  ","overrides":[],"unsupported":false})";
  auto w = cal_row_to_wire(r);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->start, "2030-01-06T05:00:00Z");
  EXPECT_EQ(w->end, "2030-01-06T06:00:00Z");
  // The stored notes have blanks around them; reading trims them.
  EXPECT_EQ(w->notes, "word");
  ASSERT_EQ(w->attendees.size(), 1u);
  EXPECT_EQ(w->attendees[0].status, "accepted");
  EXPECT_FALSE(w->series_id);

  // The bare list form of the overrides has no place for notes, so none are read and the row still
  // converts. Unreadable attendees, in contrast, fail the row.
  r.recurrence.overrides_json = "[]";
  EXPECT_FALSE(cal_row_to_wire(r)->notes);
  r.attendees_json = "{";
  auto bad = cal_row_to_wire(r);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().starts_with("calendar event e: stored attendees are unreadable (fail-closed): "))
      << bad.error();
}

TEST(HostEventsTest, SeriesExpandSortAndCut) {
  const auto since = kJan6 - kHour;
  // The window opens one hour before the first start and closes 70 days later, so weekly starts on
  // days 0, 7, up to 63 fit and day 70 falls an hour outside: ten occurrences. With the single
  // event and the one answer for the unsupported rule that makes the 12 expected below.
  const auto until = since + 10 * 7 * 24 * kHour;
  std::vector<store::CalendarEventRecord> rows = {row("weekly", kJan6, "FREQ=WEEKLY"),
                                                  row("single", kJan6 + 24 * kHour),
                                                  row("odd", kJan6, "FREQ=SECONDLY")};
  auto all = expand_calendar_rows(rows, since, until, 200);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 12u);
  int weekly = 0;
  for (const auto& w : *all) {
    if (w.series_id == std::optional<std::string>("weekly")) {
      ++weekly;
      // An expanded occurrence carries its series' id in place of the rule, so the host does not
      // repeat it a second time.
      EXPECT_FALSE(w.rrule);
      EXPECT_TRUE(w.event_id.starts_with("weekly::")) << w.event_id;
    }
  }
  EXPECT_EQ(weekly, 10);
  // Same start: ordered by identifier; the unsupported rule is answered once, rule kept.
  EXPECT_EQ((*all)[0].event_id, "odd");
  EXPECT_TRUE((*all)[0].recurrence_unsupported);
  EXPECT_EQ((*all)[0].rrule, "FREQ=SECONDLY");
  // Index 1 is the first weekly occurrence, which shares its start with "odd"; the single event
  // comes a day later.
  EXPECT_EQ((*all)[2].event_id, "single");
  EXPECT_FALSE((*all)[2].series_id);
  for (std::size_t i = 1; i < all->size(); ++i) EXPECT_LE((*all)[i - 1].start, (*all)[i].start);

  // With room for one, the tie on the earliest start is decided by identifier: "odd" sorts before
  // "weekly::".
  auto one = expand_calendar_rows(rows, since, until, 1);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].event_id, "odd");

  auto daily = expand_calendar_rows({row("d", kJan6, "FREQ=DAILY")}, kJan6 - kHour,
                                    kJan6 + 400LL * 24 * kHour, 1000);
  // The window spans 400 days and the limit is 1000, so the cap of 366 per event is what cuts
  // here, and each occurrence kept is marked as truncated.
  ASSERT_EQ(daily->size(), 366u);
  EXPECT_TRUE(std::all_of(daily->begin(), daily->end(),
                          [](const auto& w) { return w.recurrence_truncated; }));

  // The failing row is put last, after rows that expand well, to show that no partial answer is
  // given.
  rows.push_back(row("broken", kJan6));
  rows.back().attendees_json = "nope";
  auto failed = expand_calendar_rows(rows, since, until, 200);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("calendar event broken: ")) << failed.error();
}

// Every row expanded, everything collected, one stable sort, then the cut: the answer
// expand_calendar_rows must give while keeping only `limit` occurrences at a time.
std::vector<core::CalendarEventWire> expanded_whole(
    const std::vector<store::CalendarEventRecord>& rows, std::optional<std::int64_t> since,
    std::optional<std::int64_t> until, std::uint32_t limit) {
  std::vector<core::CalendarEventWire> out;
  for (const auto& r : rows) {
    // One row gives at most kOccurrenceCap occurrences, so this limit drops nothing. With a single
    // row the kept set is also still empty when the expansion starts, so the shortcut that skips
    // late starts is not used in the reference.
    auto one = expand_calendar_rows({r}, since, until, kOccurrenceCap);
    EXPECT_TRUE(one) << one.error();
    if (one) out.insert(out.end(), one->begin(), one->end());
  }
  // Stability matters: occurrences equal in start and identifier stay in row order, which is the
  // tie-break the limited version has to reproduce through its row and position numbers.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.start != b.start ? a.start < b.start : a.event_id < b.event_id;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

TEST(HostEventsTest, KeepingOnlyTheLimitAnswersWhatTheWholeListWould) {
  constexpr std::int64_t kDay = 24 * kHour;
  auto with = [](store::CalendarEventRecord r, auto change) {
    change(r);
    return r;
  };
  // Series and singles whose occurrences interleave, share starts and identifiers, run past
  // the cap, are moved by an override or cannot be expanded.
  const std::vector<store::CalendarEventRecord> rows = {
      row("daily-late", kJan6 + 3 * kDay, "FREQ=DAILY"),
      row("daily", kJan6 - 500 * kDay, "FREQ=DAILY"),  // more than 366 in any long window
      row("weekly", kJan6, "FREQ=WEEKLY;COUNT=12"),
      row("single", kJan6 + 2 * kDay),
      row("same-start-b", kJan6 + 2 * kDay),
      row("same-start-a", kJan6 + 2 * kDay),
      with(row("single", kJan6 + 2 * kDay), [](auto& r) { r.subject = "twin"; }),
      row("odd", kJan6 + kDay, "FREQ=SECONDLY"),
      with(row("moved", kJan6, "FREQ=DAILY;COUNT=5"),
           [](auto& r) {
             // The instance of 9 January moves to 5 January, ahead of the series' own first start,
             // so the order of the rule is not the order of the answer.
             r.recurrence.overrides_json =
                 R"([{"recurrence_id":"2030-01-09T05:00:00Z","start":"2030-01-05T00:00:00Z",)"
                 R"("end":"2030-01-05T01:00:00Z","subject":"moved up","cancelled":false,)"
                 R"("all_day":false}])";
           }),
      with(row("hourly-seconds", kJan6 + 500, "FREQ=WEEKLY;COUNT=3"),
           [](auto& r) { r.end_ms = r.start_ms + 1; }),
      // Instances repeat the start's whole second; a later one moved into the second of an
      // earlier one has its identifier and is kept once.
      with(row("twice", kJan6 + 500, "FREQ=DAILY;COUNT=9"),
           [](auto& r) {
             r.recurrence.overrides_json =
                 R"([{"recurrence_id":"2030-01-12T05:00:00Z",)"
                 R"("start":"2030-01-07T05:00:00.900Z","subject":"again"}])";
           }),
      with(row("with-dates", kJan6 + kHour, "FREQ=WEEKLY;COUNT=3"),
           [](auto& r) {
             // The object form of the overrides adds single dates to the rule. The first shares
             // its start with instances of other rows; the second lies in March, beyond the three
             // weekly instances.
             r.recurrence.overrides_json =
                 R"({"overrides":[],"rdates":["2030-01-07T05:00:00Z","2030-03-01T00:00:00Z"]})";
           }),
  };
  struct Window {
    const char* name;
    std::optional<std::int64_t> since, until;
  };
  // In the two half-open windows the cap ends the unbounded daily series: "daily" starts 500 days
  // early, so even the open start holds more than 366 of its instances.
  const Window kWindows[] = {
      {"ten weeks", kJan6 - kHour, kJan6 + 70 * kDay},
      {"a year and more", kJan6 - 10 * kDay, kJan6 + 400 * kDay},
      {"open end", kJan6, std::nullopt},
      {"open start", std::nullopt, kJan6 + 5 * kDay},
  };
  // Zero must give an empty answer, the small limits make the kept set overflow often, and 2000 is
  // more than these rows yield, so nothing is cut.
  const std::uint32_t kLimits[] = {0, 1, 2, 3, 5, 8, 13, 200, 366, 2000};
  for (const auto& w : kWindows) {
    const auto whole = expanded_whole(rows, w.since, w.until, 100'000);
    // Guards the test itself: with more than 20 occurrences, the limits up to 13 really do cut.
    ASSERT_GT(whole.size(), 20u) << w.name;
    for (const auto limit : kLimits) {
      SCOPED_TRACE(std::string(w.name) + ", limit " + std::to_string(limit));
      auto got = expand_calendar_rows(rows, w.since, w.until, limit);
      ASSERT_TRUE(got) << got.error();
      // Whole records are compared, so a field taken from the wrong row shows up even when
      // identifiers and order agree.
      EXPECT_EQ(*got, expanded_whole(rows, w.since, w.until, limit));
    }
  }
  // The two rows named "single" tie on start and identifier: the earlier row comes first.
  auto three = expand_calendar_rows(rows, kJan6 + 2 * kDay - 1, kJan6 + 2 * kDay + 1, 100);
  ASSERT_TRUE(three);
  std::vector<std::string> order;
  // The subject is added because two rows share the identifier "single" and could not be told
  // apart without it.
  for (const auto& e : *three) order.push_back(e.event_id + "/" + e.subject);
  // The window is two milliseconds wide around 05:00:00 on 8 January, so the starts are equal and
  // the identifiers decide: "same-start-a" comes first though it is stored after "same-start-b".
  // "twice" is found although its row starts half a second later, because its instances fall on
  // the whole second.
  EXPECT_EQ(order, (std::vector<std::string>{"daily::2030-01-08T05:00:00Z/S",
                                             "moved::2030-01-08T05:00:00Z/S", "same-start-a/S",
                                             "same-start-b/S", "single/S", "single/twin",
                                             "twice::2030-01-08T05:00:00Z/S"}));
  // One unreadable row fails the answer even when its occurrences would not be answered.
  struct Broken {
    const char* what;
    store::CalendarEventRecord row;
    const char* error;
  };
  const Broken kBroken[] = {
      {"attendees",
       with(row("late-broken", kJan6 + 300 * kDay), [](auto& r) { r.attendees_json = "nope"; }),
       "calendar event late-broken: stored attendees are unreadable (fail-closed): "},
      {"exception dates",
       with(row("late-broken", kJan6 + 300 * kDay, "FREQ=DAILY"),
            [](auto& r) { r.recurrence.exdates_json = "{}"; }),
       "calendar event late-broken: stored EXDATE list is unreadable: "},
      {"overrides",
       with(row("late-broken", kJan6 + 300 * kDay, "FREQ=DAILY"),
            [](auto& r) { r.recurrence.overrides_json = R"([{"start":"x"}])"; }),
       "calendar event late-broken: stored recurrence overrides are unreadable: "},
  };
  for (const auto& b : kBroken) {
    SCOPED_TRACE(b.what);
    auto broken = rows;
    broken.push_back(b.row);
    // The first daily series alone fills either limit before the last row is reached, and that row
    // starts 300 days on, too late to be answered. Its stored texts must be checked all the same.
    for (const std::uint32_t limit : {1u, 200u}) {
      auto failed = expand_calendar_rows(broken, kJan6, std::nullopt, limit);
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().starts_with(b.error)) << failed.error();
    }
  }
}

TEST(HostEventsTest, NotesAreOverlaidIntoTheStoredOverrides) {
  store::CalendarRecurrence r;
  r.overrides_json = "[]";
  ASSERT_TRUE(overlay_notes(r, "agenda"));
  // A bare list is wrapped into an object under "overrides", and the keys come out sorted.
  EXPECT_EQ(r.overrides_json, R"({"notes":"agenda","overrides":[],"unsupported":false})");

  r.overrides_json = R"({"unsupported":true,"overrides":[],"alarms":[1],"notes":"old"})";
  ASSERT_TRUE(overlay_notes(r, " x "));
  // In an existing object only the notes are replaced; "alarms" and the true "unsupported"
  // survive. The blanks around the new text are stored as given, since trimming happens on
  // reading.
  EXPECT_EQ(r.overrides_json, R"({"alarms":[1],"notes":" x ","overrides":[],"unsupported":true})");

  // A blank text counts as an empty list, not as broken JSON.
  r.overrides_json = "  ";
  ASSERT_TRUE(overlay_notes(r, "n"));
  EXPECT_EQ(r.overrides_json, R"({"notes":"n","overrides":[],"unsupported":false})");

  r.overrides_json = "3";
  EXPECT_EQ(overlay_notes(r, "n").error(),
            "stored recurrence overrides are neither a list nor an object");
  r.overrides_json = "{";
  EXPECT_TRUE(
      overlay_notes(r, "n").error().starts_with("stored recurrence overrides are unreadable: "));
  // A failed overlay leaves the stored text as it was.
  EXPECT_EQ(r.overrides_json, "{");
}

}  // namespace
}  // namespace orlin::calendar_sync
