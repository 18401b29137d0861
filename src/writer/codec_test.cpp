/*
 * Checks the frame codec from both ends: streams built with `encode_frame` or from hand-made
 * headers go to a `FrameDecoder` in chosen pieces, and what comes out is compared with the
 * expected payloads or exact error texts. Hand-made headers let a test declare a length without
 * supplying the bytes.
 */
#include "writer/codec.h"

#include <gtest/gtest.h>

namespace orlin::writer {
namespace {

// Each cast keeps the low byte of the shifted value: 67108865 (0x04000001) becomes 04 00 00 01.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// Stops at the first nullopt or error; an error is sticky, so looping on after one would never
// end.
std::vector<std::string> drain(FrameDecoder& d) {
  std::vector<std::string> out;
  while (true) {
    auto f = d.next_frame();
    EXPECT_TRUE(f.has_value());
    if (!f || !*f) return out;
    out.push_back(**f);
  }
}

TEST(FrameDecoder, ReturnsFramesAtEverySplitPoint) {
  // The empty payload must still come out as a frame, and the newline inside the third must not
  // end it early. The explicit length 5 keeps the NUL and the byte after it.
  const std::vector<std::string> payloads = {"{\"command\":\"list_accounts\"}", "",
                                             std::string("a\nb\0c", 5)};
  std::string stream;
  for (const auto& p : payloads) stream += *encode_frame(p);
  // The stream is 27 + 0 + 5 payload bytes plus 5 of framing per frame, 47 in all; splits 0 and 47
  // push it whole.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    FrameDecoder d;
    d.push(std::string_view(stream).substr(0, split));
    auto got = drain(d);
    d.push(std::string_view(stream).substr(split));
    auto rest = drain(d);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, payloads);
    EXPECT_EQ(d.buffered(), 0u);
  }
  // Byte at a time: a frame appears only once its terminator has arrived.
  FrameDecoder d;
  std::vector<std::string> got;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    d.push(std::string_view(stream).substr(i, 1));
    auto frames = drain(d);
    for (auto& f : frames) got.push_back(f);
  }
  EXPECT_EQ(got, payloads);
}

TEST(FrameDecoder, FramingErrorsAreStickyWithExactTexts) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"one past the limit", header(67108865),
       "frame length 67108865 exceeds MAX_FRAME_LEN 67108864 \u2014 stream corrupt"},
      {"all bits set", header(0xFFFFFFFF),
       "frame length 4294967295 exceeds MAX_FRAME_LEN 67108864 \u2014 stream corrupt"},
      {"carriage return", header(2) + "{}\r",
       "expected 0x0A frame terminator, found 0x0d \u2014 stream corrupt"},
      {"high byte", header(0) + "\xff",
       "expected 0x0A frame terminator, found 0xff \u2014 stream corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder d;
    d.push(c.bytes);
    auto first = d.next_frame();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().text(), c.want);
    // A well-formed frame must not revive the decoder.
    d.push(*encode_frame("{}"));
    auto again = d.next_frame();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), first.error());
  }
}

TEST(FrameDecoder, AcceptsTheLargestLengthAndWaitsForItsBytes) {
  FrameDecoder d;
  d.push(header(67108864));
  auto f = d.next_frame();
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->has_value());
  std::string payload(67108864, 'x');
  d.push(payload);
  EXPECT_FALSE(d.next_frame()->has_value());  // terminator still missing
  d.push("\n");
  auto full = d.next_frame();
  ASSERT_TRUE(full.has_value() && full->has_value());
  EXPECT_EQ((*full)->size(), 67108864u);
}

TEST(EncodeFrame, LayoutAndSizeLimit) {
  // The explicit 7 is 4 length bytes, 2 of payload and the terminator; without it the literal
  // would end at its first NUL.
  EXPECT_EQ(*encode_frame("{}"), std::string("\0\0\0\x02{}\n", 7));
  EXPECT_EQ(encode_frame(std::string(67108864, 'x'))->size(), 67108869u);
  auto big = encode_frame(std::string(67108865, 'x'));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), FrameError::oversize(67108865));
}

}  // namespace
}  // namespace orlin::writer
