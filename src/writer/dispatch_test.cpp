/*
 * Checks both conversions against exact bytes and texts: commands through `decode_command`, events
 * through `encode_event_frame`, and lastly commands carried in a framed stream through a
 * `FrameDecoder`. Payloads are mostly literal JSON, so a change in the wire form or in an error's
 * wording shows up as a failed comparison.
 */
#include "writer/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orlin::writer {
namespace {

using std::string_literals::operator""s;

// Folds both outcomes into one string, the command's wire name or the error text, so that good and
// bad payloads can share a table.
std::string decoded(std::string_view payload) {
  auto r = decode_command(payload);
  if (!r) return r.error().text();
  return std::string(core::wire_name(*r));
}

TEST(DecodeCommand, FailuresAreMalformedWithTheReaderTextUnchanged) {
  struct Case {
    std::string_view payload;
    std::string_view want;
  };
  // Trailing whitespace, CR LF included, is accepted, while any other trailing byte is reported by
  // its column: the object in the third case is 42 bytes long, so the `x` is at column 43. A
  // command may also come as an array, its name first.
  const Case cases[] = {
      {"", "malformed ClientCommand payload: EOF while parsing a value at line 1 column 0"},
      {"{\"command\":\"list_accounts\",\"request_id\":1}\r\n ", "list_accounts"},
      {R"({"command":"list_accounts","request_id":1}x)",
       "malformed ClientCommand payload: trailing characters at line 1 column 43"},
      {R"({"command":"list_accounts","request_id":true})",
       "malformed ClientCommand payload: invalid type: boolean `true`, expected u64"},
      {R"(["wake_account","a1"])", "wake_account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decoded(c.payload), c.want);
  }

  auto r = decode_command(R"({"command":"list_accounts","request_id":-1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DispatchError::Kind::Malformed);
  // What the router puts after "malformed command: ".
  EXPECT_EQ(r.error().malformed.text(), "invalid value: integer `-1`, expected u64");
}

TEST(EncodeEventFrame, LengthPayloadTerminator) {
  const core::EngineEvent event = core::engine_event::TaskResult{7, true, std::nullopt};
  const std::string payload = R"({"event":"task_result","request_id":7,"ok":true,"error":null})";
  auto frame = encode_event_frame(event);
  ASSERT_TRUE(frame);
  // The payload is 61 bytes long, so its length fits the last header byte and the other three are
  // zero.
  EXPECT_EQ(*frame, std::string({0, 0, 0, static_cast<char>(payload.size())}) + payload + "\n");
}

// The limit counts the serialized payload: exactly 64 MiB is framed, one byte more is not.
TEST(EncodeEventFrame, EventsLargerThanTheFrameLimitAreRefused) {
  // The JSON around an empty message is measured, not assumed. An `x` needs no escaping, so each
  // one adds exactly one byte and the message below fills the payload to the limit.
  const std::size_t overhead = core::to_json(core::engine_event::Error{""}).size();
  core::engine_event::Error error{std::string(kMaxFrameLen - overhead, 'x')};

  auto at_limit = encode_event_frame(error);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kMaxFrameLen + 5);
  // 64 MiB is 0x04000000. The `s` suffix keeps the zero bytes, which a plain literal would lose at
  // the first NUL.
  EXPECT_EQ(at_limit->substr(0, 4), "\x04\x00\x00\x00"s);

  error.message.push_back('x');
  auto over = encode_event_frame(error);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), DispatchError::from_frame(FrameError::oversize(kMaxFrameLen + 1)));
  EXPECT_EQ(over.error().text(),
            "cannot encode EngineEvent frame: frame length 67108865 exceeds MAX_FRAME_LEN "
            "67108864 \u2014 stream corrupt");
}

// The serve loop's path: bytes in arbitrary pieces, frames out, each payload decoded on its
// own; a payload that fails leaves the next one untouched.
TEST(DecodeCommand, PayloadsOfAFramedStream) {
  // The empty payload is a complete frame and must give an error of its own, not be skipped. The
  // last object puts `request_id` before `command`, so the command's name cannot be expected
  // first.
  const std::vector<std::string> payloads = {
      R"({"command":"set_app_activity","active":true})",
      "",
      R"(["reconnect","a1"])",
      R"({"command":"nope"})",
      R"({"request_id":9,"command":"list_offline_ops"})",
  };
  std::string stream;
  for (const auto& p : payloads) stream += *encode_frame(p);

  // One byte at a time splits every header, 7 bytes cut across frame boundaries, and the full size
  // delivers all five frames in one push.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    FrameDecoder frames;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      frames.push(std::string_view(stream).substr(at, piece));
      // One push can complete several frames and `next_frame` returns one per call, so it is
      // called until it gives nullopt.
      while (true) {
        auto f = frames.next_frame();
        ASSERT_TRUE(f);
        if (!*f) break;
        got.push_back(decoded(**f));
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "set_app_activity",
                       "malformed ClientCommand payload: EOF while parsing a value at line 1 "
                       "column 0",
                       "reconnect",
                       "malformed ClientCommand payload: unknown variant `nope`, expected one of " +
                           [] {
                             // The expected list is built from the protocol's own names, so adding
                             // a command does not break this text. Column 17 is the closing quote
                             // of `nope`.
                             std::string names;
                             for (auto n : core::client_command_names()) {
                               names += (names.empty() ? "`" : ", `") + std::string(n) + "`";
                             }
                             return names;
                           }() +
                           " at line 1 column 17",
                       "list_offline_ops",
                   }));
  }
}

}  // namespace
}  // namespace orlin::writer
