/*
 * Pins down what the codecs accept and, above all, what they refuse. JSON literals are parsed into
 * trees and handed to the accessors, while the text codecs are called directly on short strings.
 * The number and base64url tests run tables in which an empty optional marks input that must be
 * refused, and SCOPED_TRACE names the failing row. The tests share nothing but the parse helper.
 */
#include "gmail/codecs.h"

#include <gtest/gtest.h>

namespace orlin::gmail {
namespace {

using core::json::Value;

// The result is dereferenced unchecked, so the literals passed in must be valid JSON.
Value parse(std::string_view text) { return *core::json::parse(text); }

TEST(GmailCodecs, HeaderTakesTheFirstEntryWithAStringValue) {
  // The first entry matches by name but holds a number, so the search goes on to "second"; "third"
  // shows that it then stops. The last entry has a name that is not a string.
  const auto headers = parse(R"([{"name":"Subject","value":7},{"name":"SUBJECT","value":"second"},)"
                             R"({"name":"subject","value":"third"},{"name":5,"value":"x"}])");
  EXPECT_EQ(header(headers, "subject"), "second");
  EXPECT_EQ(header(headers, "From"), std::nullopt);
  EXPECT_EQ(header(parse(R"({"name":"Subject","value":"x"})"), "Subject"), std::nullopt);
}

TEST(GmailCodecs, NumbersAsJsonNumbersOrDecimalStrings) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {R"("+42")", 42},
      {"42", 42},
      {"42.0", std::nullopt},
      {R"("-0")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("1.0")", std::nullopt},
      {R"("42 ")", std::nullopt},
      {R"("")", std::nullopt},
      {"-5", std::nullopt},
      {R"("18446744073709551615")", UINT64_MAX},
      {R"("18446744073709551616")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  // The two longest rows stand on either side of the 64-bit limit: 2^64 - 1 is taken and 2^64 is
  // refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(as_u64(parse(c.json)), c.want);
  }
}

TEST(GmailCodecs, Base64UrlIsStrictAndUnpadded) {
  // The 16 bits of 0xFB 0xFF split into 62, 63 and, with two zero bits added, 60, which covers
  // both characters that differ from plain base64.
  EXPECT_EQ(encode_base64url(std::string_view("\xfb\xff")), "-_8");
  EXPECT_EQ(encode_base64url(std::string_view("")), "");
  EXPECT_EQ(encode_base64url(std::string_view("hi")), "aGk");
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"  aGk  ", "hi"},          {"aGk=", std::nullopt},
      {"aGk\naGk", std::nullopt}, {"aGl", std::nullopt},  // leftover bits not zero
      {"a", std::nullopt},        {"", ""},
      {"-_8", "\xfb\xff"},        {"aGk+", std::nullopt},
      {"aGVsbG8", "hello"},
  };
  // "aGk=" and the text with an inner line break have lengths the size check lets through, so it
  // is the character lookup that refuses them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_base64url(c.text), c.want);
  }
  // Every length round-trips.
  std::string bytes;
  for (int i = 0; i < 70; ++i) {
    // Multiplying by 37 spreads the values over the whole byte range, high bytes included, and the
    // growing length passes through all three remainders of the encoder.
    bytes.push_back(static_cast<char>(i * 37));
    EXPECT_EQ(decode_base64url(encode_base64url(bytes)), bytes);
  }
}

TEST(GmailCodecs, UrlEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(url_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(url_encode("\xc3\xbc"), "%C3%BC");
  EXPECT_EQ(url_encode("A-z_0.9~"), "A-z_0.9~");
  // The dots stay, but with '/', '?' and '#' escaped the text remains one path segment.
  EXPECT_EQ(url_encode("x/../../messages/ID?q=1#f"), "x%2F..%2F..%2Fmessages%2FID%3Fq%3D1%23f");
  EXPECT_TRUE(is_safe_gmail_id("18c2f0a-B_9"));
  EXPECT_FALSE(is_safe_gmail_id(""));
  EXPECT_FALSE(is_safe_gmail_id("a/b"));
  EXPECT_FALSE(is_safe_gmail_id("a.b"));
}

TEST(GmailCodecs, JsonPointersFollowRfc6901) {
  auto doc = parse(R"({"parts":[{"body":{"a/b":1,"m~n":2}},{"x":3}],"":4})");
  // Addresses are compared, not values: the empty pointer must return the tree itself.
  EXPECT_EQ(pointer(doc, ""), &doc);
  EXPECT_EQ(*pointer(doc, "/parts/1/x"), Value(std::uint64_t{3}));
  EXPECT_EQ(*pointer(doc, "/parts/0/body/a~1b"), Value(std::uint64_t{1}));
  EXPECT_EQ(*pointer(doc, "/parts/0/body/m~0n"), Value(std::uint64_t{2}));
  EXPECT_EQ(*pointer(doc, "/"), Value(std::uint64_t{4}));
  // The array has two elements, so 2 is the first index past its end.
  EXPECT_EQ(pointer(doc, "/parts/2"), nullptr);
  EXPECT_EQ(pointer(doc, "/parts/01"), nullptr);
  EXPECT_EQ(pointer(doc, "parts"), nullptr);
}

}  // namespace
}  // namespace orlin::gmail
