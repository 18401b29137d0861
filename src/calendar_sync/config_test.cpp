/*
 * Checks the public calendar-sync helpers through small tables and direct calls: reading an
 * account's JSON config, splitting flags out of a calendar link, building UTC sync windows and
 * rewriting the stored URL. The account-flag test joins the first two, since it goes from a
 * provider and its JSON config to the link and flags in force. Errors are mostly compared as exact
 * text, so rewording one breaks a case here. The cases share no state.
 */
#include "calendar_sync/config.h"

#include <gtest/gtest.h>

namespace orlin::calendar_sync {
namespace {

TEST(CalendarAccountConfigTest, ReadsEachKeyAndRefusesWrongTypes) {
  struct Case {
    std::string json;
    // When empty, parsing must fail and only the error text is compared; when set, that text is
    // ignored.
    std::optional<CalendarAccountConfig> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{}", CalendarAccountConfig{}, ""},
      {R"({"calendar_url":"","public_ics":null,"sync_span":null,"managed_by":"x"})",
       CalendarAccountConfig{std::string(""), std::nullopt, std::nullopt, false}, ""},
      {R"( {"ics_feed_url":" https://f/x ","public_ics":true,"sync_span":" full "} )",
       CalendarAccountConfig{std::nullopt, std::string(" https://f/x "), std::string("full"), true},
       ""},
      {" \n ", std::nullopt, "calendar config_json is empty (fail-closed)"},
      {"[]", std::nullopt, "calendar config_json must be a JSON object (fail-closed)"},
      {R"({"public_ics":"true"})", std::nullopt,
       "calendar config_json.public_ics must be a bool (fail-closed)"},
      {R"({"sync_span":"Full"})", std::nullopt,
       "calendar config_json.sync_span \"Full\" is not full or window (fail-closed)"},
      {R"({"sync_span":3})", std::nullopt,
       "calendar config_json.sync_span must be a string (fail-closed)"},
      {R"({"calendar_url":5})", std::nullopt,
       "calendar config_json.calendar_url must be a string (fail-closed)"},
      {R"({"ics_feed_url":{}})", std::nullopt,
       "calendar config_json.ics_feed_url must be a string (fail-closed)"},
  };
  for (const auto& c : cases) {
    auto got = CalendarAccountConfig::parse(c.json);
    // The ASSERT in each branch stops the test before a failed result is dereferenced or a good
    // one is asked for its error.
    if (c.want) {
      ASSERT_TRUE(got) << c.json << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.json;
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error(), CalError::parse(c.error)) << c.json;
    }
  }
  // Kept out of the table because the tail of this message comes from the JSON parser; only the
  // prefix is fixed.
  auto broken = CalendarAccountConfig::parse("{\"a\":");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().detail.starts_with("calendar config_json parse error (fail-closed): "))
      << broken.error().detail;
}

TEST(CalendarLinkTest, SplitsFlagPiecesOutOfTheFragment) {
  struct Case {
    std::string url;
    CalendarLink want;
  };
  // Pieces split at both "&" and ",", flags and empty pieces drop out, and the rest is joined with
  // ",": "#a&b,,orlin-full" leaves "#a,b" with the full flag set. A fragment left empty loses its
  // "#", and flags match by exact case.
  const std::vector<Case> cases = {
      {"https://h/c/", {"https://h/c/", false, false}},
      {"https://h/c/#orlin-full&x=1,orlin-public", {"https://h/c/#x=1", true, true}},
      {"https://h/c/#orlin-public", {"https://h/c/", true, false}},
      {"https://h/c/#a&b,,orlin-full", {"https://h/c/#a,b", false, true}},
      {"https://h/c/#ORLIN-FULL", {"https://h/c/#ORLIN-FULL", false, false}},
      {"https://h/c/#", {"https://h/c/", false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_calendar_link(c.url), c.want) << c.url;
}

TEST(CalendarLinkTest, AccountFlagsComeFromTheProvidersUrlAndTheConfig) {
  store::CalendarAccountRecord r;
  r.provider = "Proton";
  r.config_json =
      R"({"calendar_url":"https://cal/#orlin-full","ics_feed_url":" https://feed/x.ics#orlin-public ","sync_span":"window"})";
  auto link = account_link_flags(r);
  ASSERT_TRUE(link);
  // Proton takes the feed URL: its surrounding blanks go, "orlin-public" sets the first flag, and
  // "orlin-full" on the other URL counts for nothing.
  EXPECT_EQ(*link, (CalendarLink{"https://feed/x.ics", true, false}));

  r.provider = "caldav";
  link = account_link_flags(r);
  ASSERT_TRUE(link);
  // The same JSON under another provider now reads calendar_url. Its "orlin-full" holds although
  // sync_span says "window", so the setting can add the flag but does not cancel it.
  EXPECT_EQ(*link, (CalendarLink{"https://cal/", false, true}));

  r.config_json = R"({"calendar_url":"https://cal/","public_ics":true,"sync_span":"full"})";
  link = account_link_flags(r);
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, (CalendarLink{"https://cal/", true, true}));

  r.config_json = "[1]";
  EXPECT_FALSE(account_link_flags(r));
}

TEST(CalendarWindowTest, WindowsAreWholeSecondUtcTexts) {
  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_text(1'700'000'000'999), "2023-11-14T22:13:20Z");
  // Rounding goes down, not towards zero: -1 ms belongs to the last second of 1969.
  EXPECT_EQ(utc_text(-1), "1969-12-31T23:59:59Z");
  const auto w = span_window_at(1'700'000'000'500, 30, 90);
  EXPECT_EQ(w.start, "2023-10-15T22:13:20Z");
  EXPECT_EQ(w.end, "2024-02-12T22:13:20Z");
  // The span counts days, not calendar years: 3650 days back from 14 November 2023 crosses two
  // leap days and lands on 16 November 2013.
  const auto full = span_window_at(1'700'000'000'000, 3650, 3650);
  EXPECT_EQ(full.start, "2013-11-16T22:13:20Z");
  const auto d = default_sync_window();
  // Twenty characters is the fixed width of such a text, which lets the plain string comparison
  // below order the two instants.
  EXPECT_EQ(d.start.size(), 20u);
  EXPECT_TRUE(d.start.ends_with("Z") && d.end.ends_with("Z"));
  EXPECT_LT(d.start, d.end);
}

TEST(RewriteCalendarUrlTest, SortsKeysCompactlyAndKeepsTheRest) {
  auto out = rewrite_calendar_url(
      R"({ "z": {"b":1, "a":[{"d":2,"c":3}]}, "calendar_url": "https://old/", "managed_by": "m" })",
      "https://new/c/#orlin-full");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(
      *out,
      R"({"calendar_url":"https://new/c/#orlin-full","managed_by":"m","z":{"a":[{"c":3,"d":2}],"b":1}})");
  // A missing key is added rather than refused.
  EXPECT_EQ(*rewrite_calendar_url("{}", "u"), R"({"calendar_url":"u"})");
  EXPECT_EQ(rewrite_calendar_url("\"x\"", "u").error(),
            CalError::parse("calendar config_json must be a JSON object (fail-closed)"));
  EXPECT_FALSE(rewrite_calendar_url("{", "u"));
}

}  // namespace
}  // namespace orlin::calendar_sync
