/*
 * Checks the out-of-office conversions between the app's own record and the Graph and Gmail
 * documents, in both directions, by comparing whole texts. Tables of cases drive nearly
 * everything: a row's JSON is turned into a record or a document by a small helper, run through
 * the conversion, and the result or the error text is matched exactly. Time parsing comes first,
 * then the two writers, the two readers with their window helpers, and last a Gmail round trip
 * that joins reader and writer. Because wording, key order and warning order are all compared, a
 * change to any message in the converters has to be made here as well.
 */
#include "core/settings/ooo_provider.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/provider/model.h"

namespace orlin::core {
namespace {

// The text that an Unsupported or a Remote error puts before its own message. Expected errors are
// built from these, so matching the text also tells the two kinds apart where a test does not look
// at the kind itself.
constexpr std::string_view kUnsupported = "unsupported by this provider: ";
constexpr std::string_view kRemote = "provider rejected the request: ";

// Expected when the internal and the external body are both set and differ. Equal bodies, or an
// internal body alone, lose nothing in Gmail and bring no warning, as the rows of the writer test
// show.
constexpr std::string_view kSingleBody =
    "Gmail has a single auto-reply body; the internal/external split is not honoured \u2014 "
    "the EXTERNAL body is used for everyone (lossy).";
// Expected when the responder is enabled and the audience is none. A disabled record with the same
// audience gives no warning, since nothing is sent.
constexpr std::string_view kInternalOnly =
    "Gmail cannot restrict the responder to internal-only; while enabled it replies to "
    "external senders too (lossy \u2014 set audience to contacts to narrow).";

// Reads a record from its JSON form. A failed read marks the test as failed but still returns a
// default record, so the caller can go on without touching an empty result. The error in the
// message is evaluated only when the check fails, so a successful result is not asked for its
// error. Times are not checked at this step, which lets the writer tests pass in malformed ones.
OutOfOffice ooo(std::string_view text) {
  auto r = read_json_text(text, read_out_of_office);
  EXPECT_TRUE(r) << text << ": " << r.error().text();
  return r ? *r : OutOfOffice{};
}

// Parses provider JSON with the same fallback: bad text in a table row is recorded as a failure
// and a default value stands in for it.
json::Value doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value{};
}

// Builds the full error for a time that does not parse, quoting the input unchanged. An empty
// input therefore gives "out-of-office window '' is not RFC-3339: premature end of input" after
// the prefix.
std::string not_rfc3339(std::string_view text, std::string_view reason) {
  return std::string(kUnsupported) + "out-of-office window '" + std::string(text) +
         "' is not RFC-3339: " + std::string(reason);
}

// Both converters get the same inputs, so they must agree on what counts as a valid time and on
// the reason for refusing one, and differ only in the form and precision of the answer.
TEST(OooProvider, Rfc3339Conversions) {
  struct Case {
    std::string_view text;
    std::string_view graph;  // or the whole error text
    std::int64_t epoch_ms;   // unused for errors
  };
  // The offset is subtracted to reach UTC: 00:30 at -01:30 is 02:00, and 23:30 at -01:00 on the
  // last day of 2024 falls in 2025. Fractions are cut, not rounded, so .999999 gives 999 ms and
  // leaves the Graph second unchanged. Before the epoch the cut still goes to the earlier second:
  // 23:59:59.5 is -500 ms, yet Graph gets 23:59:59 and not midnight.
  const Case cases[] = {
      {"2024-05-01T09:30:00+02:00", "2024-05-01T07:30:00", 1714548600000},
      {"2024-05-01T09:30:00.999999Z", "2024-05-01T09:30:00", 1714555800999},
      {"2024-05-01t09:30:00.5z", "2024-05-01T09:30:00", 1714555800500},
      {"2024-05-01T00:30:00-01:30", "2024-05-01T02:00:00", 1714528800000},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00", 1735691400000},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00", 1709208000000},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59", -500},
      {"1970-01-01T00:00:00.0001Z", "1970-01-01T00:00:00", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto graph = rfc3339_to_graph_datetime(c.text);
    auto ms = rfc3339_to_epoch_ms(c.text);
    // Stops here if either conversion failed, because the next lines dereference both results.
    ASSERT_TRUE(graph && ms);
    EXPECT_EQ(*graph, c.graph);
    EXPECT_EQ(*ms, c.epoch_ms);
  }

  // The separator must be a T, though lower-case t and z pass above. The offset is required and
  // needs its colon, and a decimal point needs a digit after it. The year 0000 row is well formed,
  // but moving it back one hour to UTC leaves the four-digit year range, so the range is checked
  // after the offset is applied too.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"2024-05-01 09:30:00Z", "input contains invalid characters"},
      {"2024-05-01T09:30:00", "premature end of input"},
      {"2024-05-01T09:30:00+0200", "input contains invalid characters"},
      {"2024-05-01T09:30:00Zjunk", "trailing input"},
      {"2024-05-01T09:30:00.Z", "input contains invalid characters"},
      {"2023-02-29T12:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T09:30:00+24:00", "input is out of range"},
      {"0000-01-01T00:30:00+01:00", "input is out of range"},
      {"", "premature end of input"},
  };
  for (const auto& [text, reason] : refused) {
    SCOPED_TRACE(text);
    auto graph = rfc3339_to_graph_datetime(text);
    auto ms = rfc3339_to_epoch_ms(text);
    ASSERT_FALSE(graph);
    ASSERT_FALSE(ms);
    EXPECT_EQ(graph.error().kind(), ProviderError::Kind::Unsupported);
    EXPECT_EQ(graph.error().text(), not_rfc3339(text, reason));
    EXPECT_EQ(ms.error().text(), not_rfc3339(text, reason));
  }
}

// Compares serialised text, so key order counts: the expected documents list their keys
// alphabetically at every level. A new field has to be put at its sorted place in these strings.
TEST(OooProvider, WritesBothProviderDocumentsByteForByte) {
  struct Case {
    std::string_view name;
    std::string_view record;
    std::string_view graph;
    std::string_view gmail;
    // In the order the writer adds them, with the body warning ahead of the audience warning.
    std::vector<std::string_view> warnings;
  };
  // Graph is sent a window only if the record is enabled and has both bounds; a start alone
  // becomes alwaysEnabled. Gmail takes whichever bounds exist, even when disabled. In the first
  // row 09:00 at +02:00 is 07:00 UTC, which Gmail gets as 1714546800000. A missing subject becomes
  // "Out of office", while one that is present but empty stays empty. An internal body alone fills
  // Gmail's single body.
  const Case cases[] = {
      {"scheduled, both bodies, audience none",
       R"({"enabled":true,"start":"2024-05-01T09:00:00+02:00","end":"2024-05-03T17:00:00Z",)"
       R"("internal_html":"<p>in</p>","external_html":"<p>out</p>"})",
       R"({"automaticRepliesSetting":{"externalAudience":"none","externalReplyMessage":"<p>out</p>",)"
       R"("internalReplyMessage":"<p>in</p>","scheduledEndDateTime":{"dateTime":"2024-05-03T17:00:00",)"
       R"("timeZone":"UTC"},"scheduledStartDateTime":{"dateTime":"2024-05-01T07:00:00",)"
       R"("timeZone":"UTC"},"status":"scheduled"}})",
       R"({"enableAutoReply":true,"endTime":"1714755600000","responseBodyHtml":"<p>out</p>",)"
       R"("responseSubject":"Out of office","restrictToContacts":false,"restrictToDomain":false,)"
       R"("startTime":"1714546800000"})",
       {kSingleBody, kInternalOnly}},
      {"start without end, contacts, internal body only",
       R"({"enabled":true,"start":"2024-05-01T09:00:00Z","internal_html":"<p>in</p>",)"
       R"("external_audience":"contacts","subject":"Away"})",
       R"({"automaticRepliesSetting":{"externalAudience":"contactsOnly","externalReplyMessage":"",)"
       R"("internalReplyMessage":"<p>in</p>","status":"alwaysEnabled"}})",
       R"({"enableAutoReply":true,"responseBodyHtml":"<p>in</p>","responseSubject":"Away",)"
       R"("restrictToContacts":true,"restrictToDomain":false,"startTime":"1714554000000"})",
       {}},
      {"disabled with a full window and equal bodies",
       R"({"enabled":false,"start":"2024-05-01T09:00:00Z","end":"2024-05-03T17:00:00Z",)"
       R"("internal_html":"b","external_html":"b","external_audience":"all"})",
       R"({"automaticRepliesSetting":{"externalAudience":"all","externalReplyMessage":"b",)"
       R"("internalReplyMessage":"b","status":"disabled"}})",
       R"({"enableAutoReply":false,"endTime":"1714755600000","responseBodyHtml":"b",)"
       R"("responseSubject":"Out of office","restrictToContacts":false,"restrictToDomain":false,)"
       R"("startTime":"1714554000000"})",
       {}},
      {"the default record",
       R"({"enabled":false})",
       R"({"automaticRepliesSetting":{"externalAudience":"none","externalReplyMessage":"",)"
       R"("internalReplyMessage":"","status":"disabled"}})",
       R"({"enableAutoReply":false,"responseBodyHtml":"","responseSubject":"Out of office",)"
       R"("restrictToContacts":false,"restrictToDomain":false})",
       {}},
      {"an empty subject is sent empty",
       R"({"enabled":true,"external_audience":"all","subject":""})",
       R"({"automaticRepliesSetting":{"externalAudience":"all","externalReplyMessage":"",)"
       R"("internalReplyMessage":"","status":"alwaysEnabled"}})",
       R"({"enableAutoReply":true,"responseBodyHtml":"","responseSubject":"",)"
       R"("restrictToContacts":false,"restrictToDomain":false})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OutOfOffice record = ooo(c.record);
    auto graph = ooo_to_graph_json(record);
    ASSERT_TRUE(graph) << graph.error().text();
    EXPECT_EQ(json::to_text(*graph), c.graph);
    auto gmail = ooo_to_gmail_json(record);
    ASSERT_TRUE(gmail) << gmail.error().text();
    EXPECT_EQ(json::to_text(gmail->json), c.gmail);
    // The table holds views and the result holds strings, so the expected list is copied into
    // strings before the two vectors are compared.
    EXPECT_EQ(gmail->warnings, std::vector<std::string>(c.warnings.begin(), c.warnings.end()));
    // The lossy flag must be set exactly when there is at least one warning.
    EXPECT_EQ(gmail->lossy, !c.warnings.empty());
  }
}

// A malformed time is an error only for a writer that has to convert it. The same record can
// therefore succeed for Graph and fail for Gmail.
TEST(OooProvider, WritersRefuseTimesTheyConvert) {
  // The two bad bounds fail for different reasons, a space in place of the T and a missing offset,
  // so the error text shows which bound was refused.
  const std::string bad_start =
      not_rfc3339("2024-05-01 09:00:00Z", "input contains invalid characters");
  const std::string bad_end = not_rfc3339("2024-05-03T17:00:00", "premature end of input");
  struct Case {
    std::string_view name;
    std::string_view record;
    std::string graph;  // empty: succeeds (the window is not written)
    std::string gmail;
  };
  const Case cases[] = {
      {"scheduled with a bad start",
       R"({"enabled":true,"start":"2024-05-01 09:00:00Z","end":"2024-05-03T17:00:00Z"})", bad_start,
       bad_start},
      {"scheduled with a bad end",
       R"({"enabled":true,"start":"2024-05-01T09:00:00Z","end":"2024-05-03T17:00:00"})", bad_end,
       bad_end},
      {"disabled: Graph writes no window, Gmail still converts",
       R"({"enabled":false,"start":"2024-05-01 09:00:00Z","end":"2024-05-03T17:00:00Z"})", "",
       bad_start},
      {"start only: Graph replies always, Gmail still converts",
       R"({"enabled":true,"start":"2024-05-01 09:00:00Z"})", "", bad_start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OutOfOffice record = ooo(c.record);
    auto graph = ooo_to_graph_json(record);
    // An empty expected text means that Graph must succeed, since it leaves out the window and so
    // does not parse the bad time.
    if (c.graph.empty()) {
      EXPECT_TRUE(graph);
    } else {
      ASSERT_FALSE(graph);
      EXPECT_EQ(graph.error().text(), c.graph);
    }
    auto gmail = ooo_to_gmail_json(record);
    ASSERT_FALSE(gmail);
    EXPECT_EQ(gmail.error().kind(), ProviderError::Kind::Unsupported);
    EXPECT_EQ(gmail.error().text(), c.gmail);
  }
}

// Folds success and failure into one string, so that a single table column can hold either. A
// record is shown through its own JSON form, where absent fields are left out, which makes an
// unwanted extra field visible too.
std::string graph_outcome(std::string_view text) {
  auto r = ooo_from_graph_json(doc(text));
  if (!r) return "err " + r.error().text();
  return "ok " + to_json(*r);
}

// The order of checks is part of what is tested: status first, then audience, then the window.
// Rows with more than one fault expect the error of the earliest check.
TEST(OooProvider, ReadsGraphSettingsFailClosed) {
  const std::string absent_end =
      "err " + std::string(kRemote) +
      "Graph automaticRepliesSetting status is `scheduled` but `scheduledEndDateTime` is "
      "absent \u2014 refusing to invent the window (fail-closed)";
  const std::string missing_status =
      "err " + std::string(kRemote) +
      "Graph automaticRepliesSetting is missing `status` \u2014 refusing to assume the "
      "auto-reply state (fail-closed; a default would read as OFF)";
  // The zone is quoted without its surrounding blanks, although the row that expects this text
  // supplies it with a blank on both sides.
  const std::string zone_refused =
      "err " + std::string(kUnsupported) +
      "out-of-office window '2024-05-01T09:00:00.0000000' is in time zone 'Pacific Standard "
      "Time', which this build cannot resolve without a time-zone database \u2014 refusing "
      "rather than reading it as UTC (fail-closed; never a silent wrong time)";
  struct Case {
    std::string_view name;
    std::string_view setting;
    std::string expected;
  };
  // A missing or non-string audience reads as none, the narrowest choice, but an unknown string is
  // refused. Status has no such fallback and must match in case. The window is read only for
  // scheduled, so the zone "Mars" does no harm under alwaysEnabled. A dateTime with its own offset
  // is converted by that offset whatever the zone says: 09:00 at +02:00 becomes 07:00Z. Empty
  // reply texts are left out of the record.
  const Case cases[] = {
      {"wrapped, scheduled, UTC zones in any case and a seven-digit fraction",
       R"({"automaticRepliesSetting":{"status":"scheduled","externalAudience":"contactsOnly",)"
       R"("internalReplyMessage":"in","externalReplyMessage":"",)"
       R"("scheduledStartDateTime":{"dateTime":"2024-05-01T09:00:00.0000000","timeZone":"UTC"},)"
       R"("scheduledEndDateTime":{"dateTime":"2024-05-03T17:00:00.1234567","timeZone":" utc "}}})",
       R"(ok {"enabled":true,"start":"2024-05-01T09:00:00Z","end":"2024-05-03T17:00:00Z",)"
       R"("internal_html":"in","external_audience":"contacts"})"},
      {"bare setting, always enabled: any window is ignored",
       R"({"status":"alwaysEnabled","externalAudience":"all","externalReplyMessage":"out",)"
       R"("scheduledStartDateTime":{"timeZone":"Mars"}})",
       R"(ok {"enabled":true,"external_html":"out","external_audience":"all"})"},
      {"disabled, audience missing is none", R"({"status":"disabled"})",
       R"(ok {"enabled":false,"external_audience":"none"})"},
      {"audience of another type is none", R"({"status":"disabled","externalAudience":2})",
       R"(ok {"enabled":false,"external_audience":"none"})"},
      {"an own offset wins over any zone",
       R"({"status":"scheduled",)"
       R"("scheduledStartDateTime":{"dateTime":"2024-05-01T09:00:00+02:00","timeZone":"Pacific Standard Time"},)"
       R"("scheduledEndDateTime":{"dateTime":"2024-05-03T17:00:00","timeZone":"Greenwich Standard Time"}})",
       R"(ok {"enabled":true,"start":"2024-05-01T07:00:00Z","end":"2024-05-03T17:00:00Z",)"
       R"("external_audience":"none"})"},
      {"missing status", R"({"automaticRepliesSetting":{"externalAudience":"all"}})",
       missing_status},
      {"status of another type", R"({"status":1})", missing_status},
      {"status in another case", R"({"status":"Scheduled"})",
       "err " + std::string(kRemote) +
           "unrecognised Graph automaticRepliesSetting status 'Scheduled' \u2014 refusing to "
           "guess whether auto-replies are on (fail-closed)"},
      {"status judged before audience", R"({"status":"on","externalAudience":"everyone"})",
       "err " + std::string(kRemote) +
           "unrecognised Graph automaticRepliesSetting status 'on' \u2014 refusing to guess "
           "whether auto-replies are on (fail-closed)"},
      {"unknown audience, judged before the window",
       R"({"status":"scheduled","externalAudience":"contacts"})",
       "err " + std::string(kRemote) +
           "unrecognised Graph externalAudience 'contacts' \u2014 refusing to guess the "
           "auto-reply audience (fail-closed; never a silent widen)"},
      {"scheduled without an end",
       R"({"status":"scheduled","scheduledStartDateTime":{"dateTime":"2024-05-01T09:00:00","timeZone":"UTC"}})",
       absent_end},
      {"window without a dateTime",
       R"({"status":"scheduled","scheduledStartDateTime":{"timeZone":"UTC"},)"
       R"("scheduledEndDateTime":{"dateTime":"2024-05-03T17:00:00","timeZone":"UTC"}})",
       "err " + std::string(kRemote) +
           "Graph `scheduledStartDateTime` is missing its `dateTime` field"},
      {"a Windows zone that is not UTC",
       R"({"status":"scheduled","scheduledStartDateTime":{"dateTime":"2024-05-01T09:00:00.0000000",)"
       R"("timeZone":" Pacific Standard Time "},"scheduledEndDateTime":{"dateTime":"2024-05-03T17:00:00","timeZone":"UTC"}})",
       zone_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(graph_outcome(c.setting), c.expected);
  }
}

// Calls the window reader directly under an arbitrary key, so the zone rules are tested apart from
// status and audience.
TEST(OooProvider, GraphWindowZones) {
  struct Case {
    std::string_view window;
    std::string expected;
  };
  const std::string prefix = "err " + std::string(kUnsupported) + "out-of-office window '";
  // Follows the zone name in the message. A row joins the prefix, the time, the zone and this
  // ending, and a zone that is missing or not a string shows as an empty name between the quotes.
  const std::string cannot =
      "', which this build cannot resolve without a time-zone database \u2014 refusing rather "
      "than reading it as UTC (fail-closed; never a silent wrong time)";
  // Zones are matched by name, ignoring case, and not worked out as offsets: "+00:00" is accepted
  // but "+0" is refused, and so is Europe/London. Time errors here say "is not a Graph dateTime"
  // instead of naming RFC-3339, because a time without an offset is legal in this form.
  const Case cases[] = {
      {R"({"dateTime":"2024-05-01T09:00:00","timeZone":"z"})", "ok 2024-05-01T09:00:00Z"},
      {R"({"dateTime":"2024-05-01T09:00:00","timeZone":"Gmt"})", "ok 2024-05-01T09:00:00Z"},
      {R"({"dateTime":"2024-05-01T09:00:00","timeZone":"+00:00"})", "ok 2024-05-01T09:00:00Z"},
      {R"({"dateTime":"2024-05-01T09:00:00","timeZone":"etc/utc"})", "ok 2024-05-01T09:00:00Z"},
      {R"({"dateTime":"2024-05-01T09:00:00","timeZone":"Etc/GMT"})", "ok 2024-05-01T09:00:00Z"},
      {R"({"dateTime":"2024-05-01T09:00:00","timeZone":"utc+00:00"})", "ok 2024-05-01T09:00:00Z"},
      {R"({"dateTime":"2024-05-01T09:00:00.5","timeZone":"Coordinated Universal Time"})",
       "ok 2024-05-01T09:00:00Z"},
      {R"({"dateTime":"2024-05-01T09:00:00","timeZone":"+0"})",
       prefix + "2024-05-01T09:00:00' is in time zone '+0" + cannot},
      {R"({"dateTime":"2024-05-01T09:00:00","timeZone":"Europe/London"})",
       prefix + "2024-05-01T09:00:00' is in time zone 'Europe/London" + cannot},
      {R"({"dateTime":"2024-05-01T09:00:00"})",
       prefix + "2024-05-01T09:00:00' is in time zone '" + cannot},
      {R"({"dateTime":"2024-05-01T09:00:00","timeZone":7})",
       prefix + "2024-05-01T09:00:00' is in time zone '" + cannot},
      {R"({"dateTime":"2024-05-01 09:00:00","timeZone":"UTC"})",
       prefix + "2024-05-01 09:00:00' is not a Graph dateTime: input contains invalid characters"},
      {R"({"dateTime":"2024-13-01T09:00:00","timeZone":"UTC"})",
       prefix + "2024-13-01T09:00:00' is not a Graph dateTime: input is out of range"},
      {R"({"dateTime":"2024-05-01T09:00:00Z?","timeZone":"UTC"})",
       prefix + "2024-05-01T09:00:00Z?' is not a Graph dateTime: trailing input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    const json::Value setting = doc(std::string(R"({"w":)") + std::string(c.window) + "}");
    auto r = graph_scheduled_window(setting, "w");
    EXPECT_EQ(r ? "ok " + *r : "err " + r.error().text(), c.expected);
  }
}

// A bound may arrive as a decimal string or as a JSON integer, and both must give the same time.
TEST(OooProvider, GmailVacationWindows) {
  const std::string prefix =
      "err " + std::string(kUnsupported) + "Gmail vacation `startTime` value ";
  struct Case {
    // An empty view leaves the key out altogether, which differs from the row holding a quoted
    // empty JSON string.
    std::string_view value;  // JSON for startTime; empty: key missing
    std::string expected;    // "ok <text>", "ok none" or "err <text>"
  };
  // Milliseconds are rounded down to whole seconds, so -1 gives 23:59:59 on the last day of 1969,
  // the same as -1000, where rounding towards zero would give 1970. The value 253402300799999 is
  // the last millisecond of the year 9999, and one more is refused. Strings are trimmed before
  // parsing, but the error quotes them with their blanks. The smallest 64-bit value parses and
  // then fails the range check.
  const Case cases[] = {
      {R"(" 1714554000000 ")", "ok 2024-05-01T09:00:00Z"},
      {"1714554000000", "ok 2024-05-01T09:00:00Z"},
      {R"("+1714554000999")", "ok 2024-05-01T09:00:00Z"},
      {"-1", "ok 1969-12-31T23:59:59Z"},
      {R"("-1000")", "ok 1969-12-31T23:59:59Z"},
      {"253402300799999", "ok 9999-12-31T23:59:59Z"},
      {R"("0")", "ok none"},
      {"0", "ok none"},
      {R"("")", "ok none"},
      {R"("  ")", "ok none"},
      {"null", "ok none"},
      {"", "ok none"},
      {R"(" 12ab ")", prefix + "' 12ab ' is not epoch-millis: invalid digit found in string"},
      {R"("+")", prefix + "'+' is not epoch-millis: no digits"},
      {R"("9223372036854775808")",
       prefix + "'9223372036854775808' is not epoch-millis: number too large to fit in a signed "
                "64-bit integer"},
      {"1.5", prefix + "1.5 is not epoch-millis"},
      {"true", prefix + "true is not epoch-millis"},
      {"[1]", prefix + "[1] is not epoch-millis"},
      {"9223372036854775808", prefix + "9223372036854775808 is not epoch-millis"},
      {"253402300800000",
       "err " + std::string(kUnsupported) +
           "out-of-office window epoch-millis 253402300800000 is out of representable range"},
      {R"("-9223372036854775808")",
       "err " + std::string(kUnsupported) +
           "out-of-office window epoch-millis -9223372036854775808 is out of representable range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const json::Value document =
        doc(c.value.empty() ? std::string("{}")
                            : std::string(R"({"startTime":)") + std::string(c.value) + "}");
    auto r = gmail_vacation_window(document, "startTime");
    // Three outcomes share one string: an error, a time, or success without a bound. The first
    // dereference opens the result and the second the optional inside it.
    EXPECT_EQ(!r   ? "err " + r.error().text()
              : *r ? "ok " + **r
                   : std::string("ok none"),
              c.expected);
  }
}

// Flags and texts of the wrong type count as unset, but a bound of the wrong type is an error,
// because dropping it would change when replies are sent.
TEST(OooProvider, ReadsGmailVacationSettings) {
  struct Case {
    std::string_view name;
    std::string_view document;
    std::string expected;
  };
  // With neither restriction the audience is all, and a domain restriction wins over contacts and
  // gives none. Gmail's one body goes to the external field. The HTML body is preferred, and the
  // plain text is used when the HTML is empty, without escaping its markup. The start is read
  // before the end, so the row with two bad bounds reports the start.
  const Case cases[] = {
      {"every field",
       R"({"enableAutoReply":true,"responseSubject":"Away","responseBodyHtml":"<p>x</p>",)"
       R"("responseBodyPlainText":"x","restrictToContacts":true,"restrictToDomain":false,)"
       R"("startTime":"1714554000000","endTime":1714755600000})",
       R"(ok {"enabled":true,"start":"2024-05-01T09:00:00Z","end":"2024-05-03T17:00:00Z",)"
       R"("external_html":"<p>x</p>","external_audience":"contacts","subject":"Away"})"},
      {"domain restriction is the narrowest audience",
       R"({"restrictToDomain":true,"restrictToContacts":true})",
       R"(ok {"enabled":false,"external_audience":"none"})"},
      {"nothing set: disabled, replying to everyone", "{}",
       R"(ok {"enabled":false,"external_audience":"all"})"},
      {"wrong types read as unset",
       R"({"enableAutoReply":"yes","restrictToContacts":"true","responseSubject":7})",
       R"(ok {"enabled":false,"external_audience":"all"})"},
      {"plain text body taken unchanged, empty texts absent",
       R"({"enableAutoReply":true,"responseSubject":"","responseBodyHtml":"",)"
       R"("responseBodyPlainText":"a <b> & c"})",
       R"(ok {"enabled":true,"external_html":"a <b> & c","external_audience":"all"})"},
      {"a bad start", R"({"startTime":"soon","endTime":"x"})",
       "err " + std::string(kUnsupported) +
           "Gmail vacation `startTime` value 'soon' is not epoch-millis: invalid digit found in "
           "string"},
      {"a bad end", R"({"startTime":"1714554000000","endTime":{}})",
       "err " + std::string(kUnsupported) +
           "Gmail vacation `endTime` value {} is not epoch-millis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ooo_from_gmail_json(doc(c.document));
    EXPECT_EQ(r ? "ok " + to_json(*r) : "err " + r.error().text(), c.expected);
  }
}

TEST(OooProvider, GmailDocumentsSurviveARoundTrip) {
  // Written with sorted keys, string times and whole seconds, the form the writer produces, so the
  // text can come back byte for byte. A time with odd milliseconds would lose them on the way
  // through the record.
  const std::string_view kept =
      R"({"enableAutoReply":true,"endTime":"1714755600000","responseBodyHtml":"<p>x</p>",)"
      R"("responseSubject":"Away","restrictToContacts":true,"restrictToDomain":false,)"
      R"("startTime":"1714554000000"})";
  auto record = ooo_from_gmail_json(doc(kept));
  ASSERT_TRUE(record);
  auto back = ooo_to_gmail_json(*record);
  ASSERT_TRUE(back);
  EXPECT_EQ(json::to_text(back->json), kept);
  // The body returns as an external body alone and the audience is contacts, so neither warning
  // applies.
  EXPECT_FALSE(back->lossy);

  // A domain-restricted responder cannot be asked for again (not every account may restrict
  // to its domain): it comes back unrestricted, with the internal-only warning.
  auto narrowed = ooo_from_gmail_json(doc(R"({"enableAutoReply":true,"restrictToDomain":true,)"
                                          R"("responseSubject":"Away","responseBodyHtml":"b"})"));
  ASSERT_TRUE(narrowed);
  auto written = ooo_to_gmail_json(*narrowed);
  ASSERT_TRUE(written);
  EXPECT_EQ(json::to_text(written->json),
            R"({"enableAutoReply":true,"responseBodyHtml":"b","responseSubject":"Away",)"
            R"("restrictToContacts":false,"restrictToDomain":false})");
  // Just the audience warning: the domain restriction was read as audience none, and with no
  // internal body there is no split to report.
  EXPECT_EQ(written->warnings, std::vector<std::string>{std::string(kInternalOnly)});
}

}  // namespace
}  // namespace orlin::core
