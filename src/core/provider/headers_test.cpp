/*
 * Checks the header helpers, and the text functions they rest on, with tables of inputs and
 * expected results. Each loop names its current row through SCOPED_TRACE and compares with EXPECT,
 * so one failing row is identified and the rest still run. The rows sit mostly at boundaries:
 * bytes that resemble white space, values next to the overflow limit, unbalanced brackets and
 * near-miss names. The tests share no state and can run in any order.
 */
#include "core/provider/headers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orlin::core {
namespace {

using Kind = FolderRole::Kind;

// Rows that look alike differ in where the text is cut. "multipart/report-type=delivery-status"
// has no semicolon, so all of it is the media type and fails; "report-type=delivery-status=1" is
// cut at its first '=', which leaves the value "delivery-status=1".
TEST(MessageHeaders, RecognisesDeliveryStatusNotices) {
  const struct {
    const char* content_type;
    bool expected;
  } kCases[] = {
      {"message/delivery-status", true},
      {"Message/Delivery-STATUS", true},
      {"  message/delivery-status ; charset=us-ascii", true},
      {"\xC2\xA0message/delivery-status\xE3\x80\x80", true},  // NBSP and ideographic space
      {"\vmessage/delivery-status\x85", false},               // a lone 0x85 byte is not U+0085
      {"\vmessage/delivery-status\xC2\x85", true},
      {"\xE2\x80\x8Bmessage/delivery-status", false},  // zero-width space is not White_Space
      {"multipart/report; report-type=delivery-status", true},
      {"multipart/report; report-type=\"delivery-status\"; boundary=b", true},
      {"multipart/report;boundary=b;report-type=delivery-status", true},
      {"MULTIPART/REPORT; REPORT-TYPE=DELIVERY-STATUS", true},
      {"multipart/report; report-type = delivery-status ", true},
      {"multipart/report; report-type=\"\"delivery-status\"\"", true},
      {"multipart/report; report-type=\" delivery-status\"", false},
      {"multipart/report; report-type=disposition-notification", false},
      {"multipart/report; boundary=b", false},
      {"multipart/report; report-type", false},
      {"multipart/report; x=report-type=delivery-status", false},
      {"multipart/report; report-type=delivery-status=1", false},
      {"multipart/report", false},
      {"multipart/reports; report-type=delivery-status", false},
      {"multipart/report-type=delivery-status", false},
      {"message/delivery-status-x", false},
      {"text/plain; report-type=delivery-status", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(is_delivery_status_notice(c.content_type), c.expected);
  }
}

// Header matching depends on this trimming, so the set is pinned down from both sides: characters
// that must go and look-alikes that must stay.
TEST(MessageHeaders, TrimsEveryUnicodeWhiteSpaceCharacterAndNothingElse) {
  const char* const kWhiteSpace[] = {
      "\t",           "\n",           "\v",
      "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
      "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80",
  };
  for (const char* ws : kWhiteSpace) {
    // PrintToString shows the bytes in escaped form; the raw characters would be invisible in a
    // failure message.
    SCOPED_TRACE(testing::PrintToString(std::string(ws)));
    // Two copies in front show that trimming repeats until other text is met, and the copy between
    // a and b shows that inner white space is left alone.
    const std::string padded = std::string(ws) + ws + "a" + ws + "b" + ws;
    EXPECT_EQ(trim_white_space(padded), std::string("a") + ws + "b");
    // Text made only of white space must shrink to empty, with both ends meeting in the middle.
    EXPECT_EQ(trim_white_space(std::string(ws) + ws), "");
  }
  // Look-alikes without the property stay: U+200B, U+FEFF, U+180E, U+2060.
  const char* const kNotWhiteSpace[] = {"\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE1\xA0\x8E",
                                        "\xE2\x81\xA0"};
  for (const char* s : kNotWhiteSpace) {
    SCOPED_TRACE(testing::PrintToString(std::string(s)));
    const std::string text = std::string(s) + "a" + s;
    EXPECT_EQ(trim_white_space(text), text);
  }
}

// Whole lists are compared, so a label added in the wrong place fails as surely as one missing or
// doubled.
TEST(MessageHeaders, StampsTheDeliveryStatusLabelOnce) {
  // Spelled out instead of taken from kDeliveryStatusLabel, so that changing the constant makes
  // this test fail.
  const FolderRole kLabel = FolderRole::custom("delivery-status");
  const struct {
    const char* name;
    // Bare kinds such as Kind::Inbox become list elements through FolderRole's implicit
    // constructor.
    std::vector<FolderRole> labels;
    std::optional<std::string_view> content_type;
    std::vector<FolderRole> expected;
  } kCases[] = {
      {"no content type", {Kind::Inbox}, std::nullopt, {Kind::Inbox}},
      {"not a notice", {Kind::Inbox}, "text/plain", {Kind::Inbox}},
      {"notice: appended at the end",
       {Kind::Inbox, Kind::All},
       "message/delivery-status",
       {Kind::Inbox, Kind::All, kLabel}},
      {"report into an empty list", {}, "multipart/report; report-type=delivery-status", {kLabel}},
      {"already there", {kLabel, Kind::Inbox}, "message/delivery-status", {kLabel, Kind::Inbox}},
      {"twice stays twice", {kLabel, kLabel}, "message/delivery-status", {kLabel, kLabel}},
      {"other letter case is another label",
       {FolderRole::custom("Delivery-Status")},
       "message/delivery-status",
       {FolderRole::custom("Delivery-Status"), kLabel}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The function edits its list in place and the table row is const, so each case works on a
    // copy.
    auto labels = c.labels;
    stamp_delivery_status(labels, c.content_type);
    EXPECT_EQ(labels, c.expected);
  }
}

// The refused rows also guard against silent wraparound: 2^54 * 1024 would wrap to 0, and
// UINT64_MAX * 1024 would wrap to 2^64 - 1024, the same number as the largest valid result.
TEST(MessageHeaders, QuotaKibibytesBecomeBytesWhileTheyFit) {
  constexpr std::uint64_t k2To54 = std::uint64_t{1} << 54;
  const struct {
    std::uint64_t kib;
    std::optional<std::uint64_t> bytes;
  } kCases[] = {
      {0, 0},
      {1, 1024},
      {k2To54 - 1, 18446744073709550592u},  // 2^64 - 1024
      {k2To54, std::nullopt},
      {UINT64_MAX, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kib);
    EXPECT_EQ(quota_storage_bytes(c.kib), c.bytes);
  }
}

// An optional is expected, so "<>" must give no identifier and not an empty one. In "<<a.example>"
// the second '<' opens the group, and in "<a.example>>" the first '>' after it closes the group.
TEST(MessageHeaders, ListIdIsTheLastBracketedGroup) {
  const struct {
    const char* value;
    std::optional<std::string> expected;
  } kCases[] = {
      {"Dev Talk <Dev.Lists.Example.COM>", "Dev.Lists.Example.COM"},
      {"<a.example>", "a.example"},
      {"<first.example> <second.example>", "second.example"},
      {"<<a.example>", "a.example"},
      {"<a.example>>", "a.example"},
      {"<a\vb>", "a\vb"},  // a vertical tab is not one of the five
      {"no brackets", std::nullopt},
      {"<>", std::nullopt},
      {"<a b>", std::nullopt},
      {"<a\tb>", std::nullopt},
      {"<a\nb>", std::nullopt},
      {"<a\fb>", std::nullopt},
      {"<a\rb>", std::nullopt},
      {"Name <a.example", std::nullopt},
      {"<a.example> <b.example", std::nullopt},  // the last '<' decides, even unclosed
      {"a.example>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
    EXPECT_EQ(list_id_from_header(c.value), c.expected);
  }
}

TEST(MessageHeaders, AsciiCaseInsensitiveEqualityFoldsOnlyAToZ) {
  EXPECT_TRUE(equals_ascii_ci("Report-TYPE", "report-type"));
  // A text that is merely a prefix of the other is not equal to it.
  EXPECT_FALSE(equals_ascii_ci("report-type", "report-typ"));
  // The second bytes, 0x89 and 0xA9, differ by 0x20 just as 'A' and 'a' do, so folding that
  // ignored this bit everywhere would wrongly match here and in the next check.
  EXPECT_FALSE(equals_ascii_ci("\xC3\x89", "\xC3\xA9"));  // É vs é: not folded
  EXPECT_FALSE(equals_ascii_ci("@", "`"));                // 0x40 vs 0x60
}

}  // namespace
}  // namespace orlin::core
