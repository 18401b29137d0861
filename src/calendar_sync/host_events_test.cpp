#include "calendar_sync/host_events.h"

#include <gtest/gtest.h>

namespace orlin::calendar_sync {
namespace {

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kJan6 = 1'893'906'000'000;  // 2030-01-06T05:00:00Z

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
  EXPECT_EQ(w->notes, "word");
  ASSERT_EQ(w->attendees.size(), 1u);
  EXPECT_EQ(w->attendees[0].status, "accepted");
  EXPECT_FALSE(w->series_id);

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
      EXPECT_FALSE(w.rrule);
      EXPECT_TRUE(w.event_id.starts_with("weekly::")) << w.event_id;
    }
  }
  EXPECT_EQ(weekly, 10);
  // Same start: ordered by identifier; the unsupported rule is answered once, rule kept.
  EXPECT_EQ((*all)[0].event_id, "odd");
  EXPECT_TRUE((*all)[0].recurrence_unsupported);
  EXPECT_EQ((*all)[0].rrule, "FREQ=SECONDLY");
  EXPECT_EQ((*all)[2].event_id, "single");
  EXPECT_FALSE((*all)[2].series_id);
  for (std::size_t i = 1; i < all->size(); ++i) EXPECT_LE((*all)[i - 1].start, (*all)[i].start);

  auto one = expand_calendar_rows(rows, since, until, 1);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].event_id, "odd");

  auto daily = expand_calendar_rows({row("d", kJan6, "FREQ=DAILY")}, kJan6 - kHour,
                                    kJan6 + 400LL * 24 * kHour, 1000);
  ASSERT_EQ(daily->size(), 366u);
  EXPECT_TRUE(std::all_of(daily->begin(), daily->end(),
                          [](const auto& w) { return w.recurrence_truncated; }));

  rows.push_back(row("broken", kJan6));
  rows.back().attendees_json = "nope";
  auto failed = expand_calendar_rows(rows, since, until, 200);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("calendar event broken: ")) << failed.error();
}

TEST(HostEventsTest, NotesAreOverlaidIntoTheStoredOverrides) {
  store::CalendarRecurrence r;
  r.overrides_json = "[]";
  ASSERT_TRUE(overlay_notes(r, "agenda"));
  EXPECT_EQ(r.overrides_json, R"({"notes":"agenda","overrides":[],"unsupported":false})");

  r.overrides_json = R"({"unsupported":true,"overrides":[],"alarms":[1],"notes":"old"})";
  ASSERT_TRUE(overlay_notes(r, " x "));
  EXPECT_EQ(r.overrides_json, R"({"alarms":[1],"notes":" x ","overrides":[],"unsupported":true})");

  r.overrides_json = "  ";
  ASSERT_TRUE(overlay_notes(r, "n"));
  EXPECT_EQ(r.overrides_json, R"({"notes":"n","overrides":[],"unsupported":false})");

  r.overrides_json = "3";
  EXPECT_EQ(overlay_notes(r, "n").error(),
            "stored recurrence overrides are neither a list nor an object");
  r.overrides_json = "{";
  EXPECT_TRUE(
      overlay_notes(r, "n").error().starts_with("stored recurrence overrides are unreadable: "));
  EXPECT_EQ(r.overrides_json, "{");
}

}  // namespace
}  // namespace orlin::calendar_sync
