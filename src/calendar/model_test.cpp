/*
 * Pins the exact strings and conversions of the calendar model: error texts, an event's trip
 * between wire and normalized form, provider names, and the JSON of recurrence overrides and
 * alarms. The tests share no state and may run in any order. The override tests first parse text
 * with core::json and then hand the value to read_recurrence_override, so bad syntax and a bad
 * shape show up at different steps.
 */
#include "calendar/model.h"

#include <gtest/gtest.h>

namespace orlin::calendar {
namespace {

TEST(CalErrorText, PrefixesByKind) {
  // Of the five kinds tried, only this one yields the bare message; the others put a prefix before
  // it.
  EXPECT_EQ(CalError::other("x").text(), "x");
  EXPECT_EQ(CalError::conflict("x").text(), "conflict (etag): x");
  EXPECT_EQ(CalError::auth("x").text(), "auth failed: x");
  EXPECT_EQ((CalError{CalError::Kind::ProviderUnsupported, "x"}).text(), "provider unsupported: x");
  EXPECT_EQ(CalError::cursor_expired("x").text(), "sync cursor expired: x");
}

TEST(WireConversion, ShowAsNotesAndDroppedDetails) {
  core::CalendarEventWire w;
  w.event_id = "e1";
  // The capitalised "Busy" must come out as Unknown, and notes made only of blanks as no notes.
  w.show_as = "Busy";
  w.notes = "   ";
  w.series_id = "s";
  w.recurrence_truncated = true;
  w.attendees.push_back({"a@x", "A", "accepted"});
  auto e = NormalizedEvent::from_wire(w);
  EXPECT_EQ(e.show_as, ShowAs::Unknown);
  EXPECT_FALSE(e.notes.has_value());
  ASSERT_EQ(e.attendees.size(), 1u);
  EXPECT_EQ(e.attendees[0].name, "A");

  // Set before the way back so that dropping can be seen: the wire event must not carry the
  // unsupported flag, nor the series id and truncation that came in.
  e.alarms.push_back({15, "DISPLAY"});
  RecurrenceOverride moved;
  moved.recurrence_id = "2024-01-01T00:00:00Z";
  e.recurrence.overrides.push_back(moved);
  e.recurrence.unsupported = true;
  auto back = e.to_wire();
  EXPECT_EQ(back.show_as, "unknown");
  EXPECT_FALSE(back.notes.has_value());
  EXPECT_FALSE(back.series_id.has_value());
  EXPECT_FALSE(back.recurrence_unsupported);
  EXPECT_FALSE(back.recurrence_truncated);

  w.notes = "  keep me ";
  EXPECT_EQ(NormalizedEvent::from_wire(w).notes, "keep me");
}

TEST(ProviderKind, ExactNamesOnly) {
  EXPECT_EQ(parse_provider_kind("caldav"), CalendarProviderKind::CalDav);
  EXPECT_EQ(parse_provider_kind("m365"), CalendarProviderKind::M365);
  // Neither case folding nor trimming is applied to the name.
  EXPECT_FALSE(parse_provider_kind("CalDAV"));
  EXPECT_FALSE(parse_provider_kind(" caldav"));
}

TEST(RecurrenceOverrideJson, ReadsObjectAndArrayFormsAndRefusesBadShapes) {
  auto read = [](std::string_view text) {
    auto v = core::json::parse(text);
    // A fatal ASSERT_ returns without a value, so it cannot be used in a lambda that returns one.
    EXPECT_TRUE(v.has_value()) << text;
    return read_recurrence_override(*v);
  };
  // A null start counts as absent, the unknown key is ignored, and the omitted booleans become
  // false.
  auto o = read(R"({"recurrence_id":"2024-01-01T09:00:00Z","start":null,"x":1})");
  ASSERT_TRUE(o.has_value());
  EXPECT_FALSE(o->start.has_value());
  EXPECT_FALSE(o->cancelled);
  EXPECT_FALSE(o->all_day);

  // The array form goes by position, so the fifth element is the subject and the sixth is all_day.
  auto arr = read(R"(["r",true,null,null,"s",false])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_TRUE(arr->cancelled);
  EXPECT_EQ(arr->subject, "s");

  struct Bad {
    const char* json;
    const char* message;
  };
  const Bad kBad[] = {
      {R"({"start":"x"})", "missing field `recurrence_id`"},
      {R"({"recurrence_id":"a","recurrence_id":"b"})", "duplicate field `recurrence_id`"},
      {R"({"recurrence_id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"recurrence_id":"a","cancelled":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"(["r",true])", "invalid length 2, expected struct RecurrenceOverride with 6 elements"},
      {R"("r")", "invalid type: string \"r\", expected struct RecurrenceOverride"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.json);
    auto r = read(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(RecurrenceOverrideJson, WriteReadsBack) {
  // The unset subject is left out of the text instead of being written as null, and reading back
  // must still give an equal value.
  RecurrenceOverride o{"2024-01-01T09:00:00Z", false,        "2024-01-02T09:00:00Z",
                       "2024-01-02T10:00:00Z", std::nullopt, false};
  const auto text = recurrence_override_to_json(o);
  EXPECT_EQ(text,
            R"({"recurrence_id":"2024-01-01T09:00:00Z","cancelled":false,)"
            R"("start":"2024-01-02T09:00:00Z","end":"2024-01-02T10:00:00Z","all_day":false})");
  auto v = core::json::parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(read_recurrence_override(*v), o);
  EXPECT_EQ(alarm_to_json({15, "DISPLAY"}), R"({"minutes_before":15,"action":"DISPLAY"})");
}

}  // namespace
}  // namespace orlin::calendar
