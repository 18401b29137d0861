/*
 * Checks zone tables from iCalendar text through to converted times, and latest_onset directly on
 * observances built by hand. Short helpers turn compact literals into local and UTC times, and
 * table() builds a zone table from text. The conversion tests concentrate on the hours around
 * clock changes, where an offset chosen one step wrong shows up. The others pin the exact refusal
 * texts, since these are what a caller sees for a TZID that can't be used, and the limits of the
 * backward search over years.
 */
#include "calendar/tz.h"

#include <gtest/gtest.h>

#include "calendar/test_zones.h"

namespace orlin::calendar {
namespace {

// Dereferences without a check, so the literal must be a valid date and time.
LocalTime L(const char* s) { return *parse_local(s); }
// Reads the same form as L but takes the digits as UTC, hence no Z in the expected values.
UtcTime U(const char* s) { return UtcTime{L(s).time_since_epoch()}; }
std::string fmt_local(LocalTime t) { return date::format("%Y%m%dT%H%M%S", t); }

// When parsing fails this records the failure and returns an empty table, so the test goes on to
// lookup errors rather than reading a missing value.
TzTable table(std::string_view zones) {
  auto t = TzTable::from_vtimezone_ics(zones);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  return t ? std::move(*t) : TzTable{};
}

TEST(TzTable, NewYorkGapOverlapAndBack) {
  const auto t = table(testzones::kNewYork);
  struct Case {
    const char* local;
    const char* utc;
  };
  const Case kToUtc[] = {
      {"20240310T023000", "20240310T073000"},  // inside the skipped hour
      {"20241103T013000", "20241103T053000"},  // repeated hour: first occurrence
      {"20241103T023000", "20241103T073000"},
      {"20240115T090000", "20240115T140000"},
      {"20240715T090000", "20240715T130000"},
      {"19600101T000000", "19600101T050000"},  // before every start: earliest's offset before
  };
  for (const auto& c : kToUtc) {
    SCOPED_TRACE(c.local);
    auto u = t.to_utc("America/New_York", L(c.local));
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(*u, U(c.utc));
  }
  // The first two rows are one minute apart in UTC across the autumn change: 05:59 is still at -4
  // h and shows 01:59, while 06:00 is at -5 h and shows 01:00.
  const Case kToLocal[] = {
      {"20241103T010000", "20241103T060000"},
      {"20241103T015900", "20241103T055900"},
      {"20240310T030000", "20240310T070000"},
  };
  for (const auto& c : kToLocal) {
    SCOPED_TRACE(c.utc);
    // The spaces around the name check that the TZID is trimmed before the lookup.
    auto l = t.to_local(" America/New_York ", U(c.utc));
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(fmt_local(*l), c.local);
  }
}

TEST(TzTable, BerlinLastSundayRules) {
  const auto t = table(testzones::kBerlin);
  // 02:30 is skipped on this day, so it is read at the winter offset: 02:30 - 1 h = 01:30 UTC.
  EXPECT_EQ(*t.to_utc("Europe/Berlin", L("20240331T023000")), U("20240331T013000"));
  EXPECT_EQ(*t.to_utc("Europe/Berlin", L("20240701T090000")), U("20240701T070000"));
  // 02:30 occurs twice here and the first, at +2 h, is expected: 00:30 UTC. An hour later on the
  // clock the offset is +1 h, which gives 02:30 UTC.
  EXPECT_EQ(*t.to_utc("Europe/Berlin", L("20241027T023000")), U("20241027T003000"));
  EXPECT_EQ(*t.to_utc("Europe/Berlin", L("20241027T033000")), U("20241027T023000"));
}

TEST(TzTable, RuleShapes) {
  // Only the STANDARD rule varies; the DAYLIGHT part has no rule and is valid, so a refusal must
  // come from the rule under test.
  auto zone = [](const char* rrule, const char* start = "19700101T020000") {
    return std::string("BEGIN:VTIMEZONE\r\nTZID:Z1\r\nBEGIN:STANDARD\r\nDTSTART:") + start +
           "\r\nRRULE:" + rrule +
           "\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\n"
           "BEGIN:DAYLIGHT\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0000\r\n"
           "TZOFFSETTO:+0100\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE";
  };
  struct Case {
    const char* rrule;
    const char* error;  // empty: accepted
  };
  const Case kCases[] = {
      {"FREQ=YEARLY;BYMONTH=10;BYDAY=SU;BYMONTHDAY=8,9,10,11,12,13,14", ""},
      {"FREQ=YEARLY;WKST=SU;BYMONTH=3;BYDAY=2SU", ""},
      {"FREQ=YEARLY;BYMONTH=10;BYDAY=+1SU", ""},
      {"FREQ=YEARLY;BYMONTH=10;BYDAY=SU", "TZID Z1: BYDAY SU without an ordinal"},
      {"FREQ=YEARLY;INTERVAL=2", "TZID Z1: unsupported INTERVAL 2"},
      {"FREQ=MONTHLY", "TZID Z1: unsupported observance rule FREQ=MONTHLY"},
      {"FREQ=YEARLY;BYDAY=1SU,2SU", "TZID Z1: unsupported BYDAY 1SU,2SU"},
      {"FREQ=YEARLY;BYDAY=6SU", "TZID Z1: unsupported BYDAY 6SU"},
      {"FREQ=YEARLY;BYMONTH=13", "TZID Z1: unsupported BYMONTH 13"},
      {"FREQ=YEARLY;COUNT=x", "TZID Z1: bad COUNT x"},
      {"FREQ=YEARLY;UNTIL=2024", "TZID Z1: unsupported UNTIL 2024"},
      {"FREQ=YEARLY;BYMONTHDAY=1,2",
       "TZID Z1: unsupported observance rule FREQ=YEARLY;BYMONTHDAY=1,2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rrule);
    // Building succeeds even for a refused rule, because the zone is stored with its reason; the
    // error appears only in to_utc below.
    auto t = table(zone(c.rrule));
    auto u = t.to_utc("Z1", L("20241020T120000"));
    if (*c.error) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error(), c.error);
    } else {
      EXPECT_TRUE(u) << u.error();
    }
  }
  // The Sunday of the week 8..14 October 2024 is the 13th.
  Observance o;
  o.start = L("19700101T020000");
  o.rule =
      YearlyRule{10, WeekdayAmongDays{6, {8, 9, 10, 11, 12, 13, 14}}, std::nullopt, std::nullopt};
  EXPECT_EQ(latest_onset(o, L("20241031T000000")), L("20241013T020000"));
  // One second before the onset of 2024 the answer must fall back to the year before, when the
  // Sunday within 8..14 October was the 8th.
  EXPECT_EQ(latest_onset(o, L("20241013T015959")), L("20231008T020000"));
}

TEST(LatestOnset, OrdinalsCountAndUntil) {
  Observance o;
  o.start = L("20000101T020000");
  o.rule = YearlyRule{3, NthWeekday{5, 6}, std::nullopt, std::nullopt};
  // March 2024 has five Sundays (the 31st); March 2023 only four, so 2022... none: 2021 no;
  // the search walks back to the latest year that has a fifth Sunday.
  EXPECT_EQ(latest_onset(o, L("20241231T000000")), L("20240331T020000"));
  EXPECT_EQ(latest_onset(o, L("20231231T000000")), L("20200329T020000"));
  o.rule = YearlyRule{3, NthWeekday{-1, 6}, std::nullopt, std::nullopt};
  EXPECT_EQ(latest_onset(o, L("20230601T000000")), L("20230326T020000"));
  o.rule->count = 1;
  // COUNT 1 leaves only the start year, so the last Sunday of March 2000 is expected although the
  // query is in 2023.
  EXPECT_EQ(latest_onset(o, L("20230601T000000")), L("20000326T020000"));
  o.rule->count.reset();
  o.rule->until = L("20100101T000000");
  // The search begins in 2011, the year after UNTIL; the onsets of 2011 and 2010 come after the
  // limit, and 29 March 2009 is the first that passes.
  EXPECT_EQ(latest_onset(o, L("20230601T000000")), L("20090329T020000"));
  o.rdates = {L("20150704T000000")};
  // The explicit date is later than the rule's last onset in 2009, so it wins.
  EXPECT_EQ(latest_onset(o, L("20230601T000000")), L("20150704T000000"));
  // The query precedes the start, the RDATE and every onset of the rule.
  EXPECT_EQ(latest_onset(o, L("19990101T000000")), std::nullopt);
}

TEST(LatestOnset, RulesThatRarelyOrNeverFire) {
  // 30 February never comes: the search gives up instead of walking back to year 1, and the
  // observance's own start stays its latest onset.
  Observance never;
  never.start = L("00010101T000000");
  never.rule = YearlyRule{2, FixedDay{30}, std::nullopt, std::nullopt};
  // The search covers 2024 down to 2024 - 403 = 1621 without finding a date.
  EXPECT_EQ(latest_onset(never, L("20240601T000000")), L("00010101T000000"));
  // A fifth Sunday in February needs a leap year that starts February on a Sunday.
  Observance rare;
  rare.start = L("18000101T020000");
  rare.rule = YearlyRule{2, NthWeekday{5, 6}, std::nullopt, std::nullopt};
  // 29 February 2004 was a Sunday and the next such year is 2032, after the query, so 26 years
  // have to be passed over.
  EXPECT_EQ(latest_onset(rare, L("20300101T000000")), L("20040229T020000"));
  // An UNTIL centuries before the query still finds the last onset before it.
  Observance ended;
  ended.start = L("19000101T020000");
  ended.rule = YearlyRule{3, NthWeekday{-1, 6}, std::nullopt, L("20100101T000000")};
  // Shows why the start year is capped by UNTIL: 403 years back from 9000 would end at 8597, long
  // after the rule's last onset.
  EXPECT_EQ(latest_onset(ended, L("90000601T000000")), L("20090329T020000"));

  // A server's zone whose standard time starts on 30 February, from year 1: conversions use
  // the offsets the observances give, never a guess.
  const auto t = table(
      "BEGIN:VTIMEZONE\r\nTZID:Odd\r\nBEGIN:STANDARD\r\nDTSTART:00010101T000000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30\r\nTZOFFSETFROM:+0300\r\n"
      "TZOFFSETTO:+0200\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=19800101T000000Z\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0300\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE");
  // Since the last daylight onset (March 1979) the zone stays at +03:00.
  EXPECT_EQ(*t.to_utc("Odd", L("20240601T120000")), U("20240601T090000"));
  // In UTC the daylight onset of 1979 is later than the start in year 1, so the way back uses +3 h
  // as well.
  EXPECT_EQ(fmt_local(*t.to_local("Odd", U("20240601T090000"))), "20240601T120000");
  // Before the first daylight onset the standard observance (year 1) holds: +02:00.
  EXPECT_EQ(*t.to_utc("Odd", L("19690601T120000")), U("19690601T100000"));
}

TEST(TzTable, LookupFailuresAliasesAndReplacement) {
  // Defines Europe/Berlin twice, the second time without any observance, to check which definition
  // counts.
  auto cal = vcalendar(std::string("BEGIN:VCALENDAR\r\n") + testzones::kBerlin +
                       "\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n"
                       "END:VCALENDAR\r\n");
  ASSERT_TRUE(cal);
  auto t = TzTable::from_calendar(*cal);
  // The later, unusable definition has replaced the good one, so the conversion fails with its
  // reason.
  auto later_broken = t.to_utc("Europe/Berlin", L("20240101T000000"));
  ASSERT_FALSE(later_broken);
  EXPECT_EQ(later_broken.error(),
            "TZID Europe/Berlin: VTIMEZONE has no STANDARD or DAYLIGHT observance");
  // None of these names is defined in the calendar, and their mixed case shows that aliases match
  // regardless of it.
  for (const char* alias : {"utc", "Etc/GMT", "Z", "greenwich"}) {
    EXPECT_EQ(*t.to_utc(alias, L("20240101T100000")), U("20240101T100000")) << alias;
  }
  auto missing = t.to_utc("Europe/Paris", L("20240101T000000"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "TZID Europe/Paris has no VTIMEZONE definition in the calendar data");

  // The text has no VCALENDAR, so it is wrapped in one and parses as a calendar; what fails is the
  // absence of any zone in it.
  auto none = TzTable::from_vtimezone_ics("BEGIN:VEVENT\r\nEND:VEVENT");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "stored VTIMEZONE produced no zone");
  // Text that already has its VCALENDAR is used as it stands.
  auto wrapped = TzTable::from_vtimezone_ics(std::string("BEGIN:VCALENDAR\r\n") +
                                             testzones::kNewYork + "\r\nEND:VCALENDAR");
  ASSERT_TRUE(wrapped);
  EXPECT_NE(wrapped->find("America/New_York"), nullptr);
}

TEST(ObservanceReasons, Table) {
  struct Case {
    const char* body;
    const char* reason;
  };
  // In each row the properties checked earlier are valid, so the expected reason belongs to the
  // one that is wrong: a trailing Z, a short offset, hour 24, and a bare date as the second RDATE
  // entry.
  const Case kCases[] = {
      {"DTSTART:19700101T000000Z\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100",
       "STANDARD has no valid DTSTART"},
      {"DTSTART:19700101T000000\r\nTZOFFSETFROM:+1\r\nTZOFFSETTO:+0100",
       "STANDARD has no valid TZOFFSETFROM"},
      {"DTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+2400",
       "STANDARD has no valid TZOFFSETTO"},
      {"DTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\n"
       "RDATE:19800101T000000,19900101",
       "unsupported RDATE 19900101"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reason);
    auto t = table(std::string("BEGIN:VTIMEZONE\r\nTZID:X\r\nBEGIN:STANDARD\r\n") + c.body +
                   "\r\nEND:STANDARD\r\nEND:VTIMEZONE");
    auto u = t.to_utc("X", L("20240101T000000"));
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), std::string("TZID X: ") + c.reason);
  }
}

TEST(ParseOffsetAndLocal, Table) {
  // 5 * 3600 + 30 * 60 = 19800.
  EXPECT_EQ(parse_offset("+0530"), 19800);
  EXPECT_EQ(parse_offset("-000000"), 0);
  EXPECT_EQ(parse_offset(" -013015 "), -(3600 + 1800 + 15));
  EXPECT_FALSE(parse_offset("0100"));
  // A colon makes the text six characters long, and only five or seven are accepted.
  EXPECT_FALSE(parse_offset("+01:00"));
  EXPECT_FALSE(parse_offset("+0160"));
  EXPECT_TRUE(parse_local(" 20240229T235959 "));
  EXPECT_FALSE(parse_local("20230229T000000"));
  // Hour 24 is refused rather than carried over to the next day.
  EXPECT_FALSE(parse_local("20240101T240000"));
  EXPECT_FALSE(parse_local("20240101"));
  EXPECT_FALSE(parse_local("20240101T000000Z"));
}

}  // namespace
}  // namespace orlin::calendar
