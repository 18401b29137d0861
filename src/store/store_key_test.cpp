/*
 * Exercises the path of a store key from raw input bytes to the installed process key. A scripted
 * input feeds read_bootstrap_key in small reads, and a table of frames checks both the fixed error
 * reason and the exact number of bytes consumed. Further tests cover display texts, construction
 * from hex and bytes, the raw key literal and moves of SecretString. The install test fills the
 * process-wide cell, so it depends on starting with no key installed.
 */
#include "store/store_key.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orlin::store {
namespace {

// Standard input as a script: bytes handed out in reads of at most `chunk` bytes, an
// optional read error once `fail_at` bytes were consumed, and a record of how much was
// consumed.
class ScriptedInput final : public KeyInput {
 public:
  explicit ScriptedInput(std::string bytes, std::size_t chunk = 3,
                         std::optional<std::size_t> fail_at = std::nullopt)
      : bytes_(std::move(bytes)), chunk_(chunk), fail_at_(fail_at) {}

  // A request gets the smallest of the buffer size, the chunk and what is left, so a 4-byte length
  // field arrives as 3 bytes and then 1, which forces the reader to loop. Once the script is used
  // up the result is 0, the end-of-input signal of KeyInput.
  Result<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) override {
    // The mark is tested only between reads, so bytes handed out can pass it: with fail_at 2 and
    // chunk 3 the first read yields 3 bytes and the second one fails, leaving pos_ at 3.
    if (fail_at_ && pos_ >= *fail_at_) return fail(std::make_error_code(std::errc::io_error));
    std::size_t n = std::min({buf.size(), chunk_, bytes_.size() - pos_});
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(bytes_[pos_ + i]);
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::optional<std::size_t> fail_at_;
  std::size_t pos_ = 0;
};

// Each cast keeps the low 8 bits of the shifted value, so 257 becomes the bytes 0, 0, 1, 1. The
// braces build the string from four characters, which keeps zero bytes that a C string would end
// at.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string frame(const std::string& payload, char terminator = '\n') {
  return be32(static_cast<std::uint32_t>(payload.size())) + payload + terminator;
}

const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// At 80 characters this is the compact form: 14 before the digits, 64 digits and 2 after them.
// kHex has to be defined first because this initialiser reads it.
const std::string kPayload = "{\"store_key\":\"" + kHex + "\"}";

TEST(StoreKeyFrame, ReadsExactlyOneFrameOrReportsTheFixedReason) {
  using R = std::optional<std::string_view>;  // none: success with kHex
  using K = KeyError::Kind;
  // An empty reason marks a frame that must be accepted, and kind is then ignored. The consumed
  // count is checked in both outcomes.
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::size_t> fail_at;
    K kind;
    R reason;
    std::size_t consumed;
  };
  // These bytes stand for the command stream after the frame; reading even one of them would raise
  // the count above the expected sum.
  const std::string tail = "NEXT-FRAME";
  // Trailing spaces bring the payload to 256 bytes, the largest length accepted; the length 257
  // case sits just above it.
  std::string padded = kPayload + std::string(256 - kPayload.size(), ' ');
  // Sums are written as length field + payload + newline. A payload that is refused is still read
  // through its newline, as in 4 + 86 + 1 = 91 for the second member, whereas a length out of
  // range stops the reader after 4 bytes.
  const std::vector<Case> cases = {
      {"valid compact", frame(kPayload) + tail, {}, K::FrameMissing, {}, 4 + 80 + 1},
      {"length 256 with white space", frame(padded) + tail, {}, K::FrameMissing, {}, 4 + 256 + 1},
      {"white space between tokens",
       frame("{ \"store_key\" :\t\"" + kHex + "\"\r\n}"),
       {},
       K::FrameMissing,
       {},
       4 + 85 + 1},
      {"empty input", "", {}, K::FrameMissing, key_reason::kStdinClosedBefore, 0},
      {"two length bytes",
       std::string("\0\0", 2),
       {},
       K::FrameMissing,
       key_reason::kStdinClosedBefore,
       2},
      {"read error in length", frame(kPayload), 2, K::FrameMissing, key_reason::kStdinReadFailed,
       3},
      {"length 0", be32(0) + tail, {}, K::FrameMalformed, key_reason::kLengthOutOfRange, 4},
      {"length 257", be32(257) + tail, {}, K::FrameMalformed, key_reason::kLengthOutOfRange, 4},
      {"end inside payload",
       be32(80) + kPayload.substr(0, 40),
       {},
       K::FrameMissing,
       key_reason::kStdinClosedInside,
       44},
      {"end before newline",
       be32(80) + kPayload,
       {},
       K::FrameMissing,
       key_reason::kStdinClosedInside,
       84},
      {"read error in payload", frame(kPayload), 10, K::FrameMissing, key_reason::kStdinReadFailed,
       10},
      {"carriage return terminator",
       frame(kPayload, '\r'),
       {},
       K::FrameMalformed,
       key_reason::kMissingNewline,
       85},
      {"second member",
       frame("{\"store_key\":\"" + kHex + "\",\"x\":1}"),
       {},
       K::FrameMalformed,
       key_reason::kExpectedObject,
       4 + 86 + 1},
      {"key twice",
       frame("{\"store_key\":\"" + kHex + "\",\"store_key\":\"" + kHex + "\"}"),
       {},
       K::FrameMalformed,
       key_reason::kExpectedObject,
       4 + 159 + 1},
      {"space before brace",
       frame(" " + kPayload),
       {},
       K::FrameMalformed,
       key_reason::kExpectedObject,
       4 + 81 + 1},
      {"unicode escape digit",
       frame("{\"store_key\":\"\\u0030" + kHex.substr(1) + "\"}"),
       {},
       K::FrameMalformed,
       key_reason::kExpectedObject,
       4 + 85 + 1},
      {"number value",
       frame("{\"store_key\":1}"),
       {},
       K::FrameMalformed,
       key_reason::kExpectedObject,
       4 + 15 + 1},
      {"array payload",
       frame("[\"" + kHex + "\"]"),
       {},
       K::FrameMalformed,
       key_reason::kExpectedObject,
       4 + 68 + 1},
      {"bytes after object",
       frame(kPayload + " x"),
       {},
       K::FrameMalformed,
       key_reason::kExpectedObject,
       4 + 82 + 1},
      {"no member", frame("{}"), {}, K::FrameMalformed, key_reason::kExpectedObject, 4 + 2 + 1},
      {"invalid UTF-8 in value",
       frame("{\"store_key\":\"\xC3\x28\"}"),
       {},
       K::FrameMalformed,
       key_reason::kExpectedObject,
       4 + 18 + 1},
      {"63 digits",
       frame("{\"store_key\":\"" + kHex.substr(1) + "\"}"),
       {},
       K::FrameMalformed,
       key_reason::kNot64Hex,
       4 + 79 + 1},
      {"65 digits",
       frame("{\"store_key\":\"" + kHex + "0\"}"),
       {},
       K::FrameMalformed,
       key_reason::kNot64Hex,
       4 + 81 + 1},
      {"a g digit",
       frame("{\"store_key\":\"g" + kHex.substr(1) + "\"}"),
       {},
       K::FrameMalformed,
       key_reason::kNot64Hex,
       4 + 80 + 1},
      {"all zeros",
       frame("{\"store_key\":\"" + std::string(64, '0') + "\"}"),
       {},
       K::FrameMalformed,
       key_reason::kAllZeros,
       4 + 80 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInput in(c.input, 3, c.fail_at);
    auto key = read_bootstrap_key(in);
    EXPECT_EQ(in.consumed(), c.consumed);
    if (!c.reason) {
      ASSERT_TRUE(key) << key.error().display();
      EXPECT_EQ(key->raw_key_literal().view(), "x'" + kHex + "'");
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error(), (KeyError{c.kind, *c.reason}));
    }
  }
}

TEST(StoreKeyFrame, ErrorTextsAreThePrefixAndTheReasonOnly) {
  EXPECT_EQ((KeyError{KeyError::Kind::FrameMissing, key_reason::kStdinClosedBefore}).display(),
            "store key frame missing: stdin closed before the store key frame");
  EXPECT_EQ((KeyError{KeyError::Kind::FrameMalformed, key_reason::kExpectedObject}).display(),
            "store key frame malformed: expected {\"store_key\":\"<64 hex>\"}");
  EXPECT_EQ((KeyError{KeyError::Kind::AlreadyInstalled, {}}).display(),
            "store key already installed for this process");
}

TEST(StoreKey, UppercaseDigitsGiveTheSameKeyAndTheLiteralIsLowercase) {
  std::string upper = kHex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto a = StoreKey::from_hex(kHex);
  auto b = StoreKey::from_hex(upper);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto literal = b->raw_key_literal();
  // 64 digits plus the x and two quotes.
  EXPECT_EQ(literal.size(), 67u);
  EXPECT_EQ(literal.view(), "x'" + kHex + "'");
}

TEST(StoreKey, FromBytesRefusesAllZeros) {
  std::array<std::uint8_t, 32> zeros{};
  auto k = StoreKey::from_bytes(zeros);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().reason, key_reason::kAllZeros);
  // One set bit in the last byte is enough to make the key valid, so the zero check has to look at
  // the whole array.
  zeros[31] = 1;
  EXPECT_TRUE(StoreKey::from_bytes(zeros));
}

TEST(StoreKey, ASecondInstallFailsAndKeepsTheFirstKey) {
  // Each test runs in its own process, so the cell starts empty here.
  ASSERT_EQ(process_key(), nullptr);
  auto first = *StoreKey::from_hex(kHex);
  auto second = *StoreKey::from_hex(std::string(64, 'b'));
  // install_process_key takes its argument by value, so zeroing the offered copy leaves first and
  // second intact for the comparison below.
  ASSERT_TRUE(install_process_key(first));
  auto again = install_process_key(second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, KeyError::Kind::AlreadyInstalled);
  ASSERT_NE(process_key(), nullptr);
  EXPECT_EQ(*process_key(), first);
}

TEST(SecretString, MovesLeaveNothingReadableBehind) {
  SecretString s(4);
  s.append("x'ab");
  s.append("cdef'");  // grows past the reserved capacity
  EXPECT_EQ(s.view(), "x'abcdef'");
  // The move must hand over all 9 characters and leave the source empty, a stronger promise than
  // the unspecified state a plain std::string move gives.
  SecretString moved(std::move(s));
  EXPECT_EQ(moved.view(), "x'abcdef'");
  EXPECT_EQ(s.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is defined
}

}  // namespace
}  // namespace orlin::store
