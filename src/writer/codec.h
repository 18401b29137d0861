#pragma once
// Frames on standard input and output: a 4-byte big-endian payload length, the payload
// (UTF-8 JSON), and one terminator byte 0x0A that is verified, never searched for.
//
// `FrameDecoder` turns the byte stream into payloads. Its first framing error poisons it
// for good: later pushes are dropped and every call returns the same error, since nothing
// can resynchronise a corrupt stream. Used by one task; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace orlin::writer {

inline constexpr std::size_t kMaxFrameLen = 67108864;  // 64 MiB, both directions
inline constexpr std::uint8_t kFrameTerminator = 0x0A;

struct FrameError {
  enum class Kind { Oversize, BadTerminator };
  Kind kind = Kind::Oversize;
  std::size_t length = 0;  // Oversize: the declared or serialized length
  std::uint8_t byte = 0;   // BadTerminator: the byte found instead of 0x0A

  static FrameError oversize(std::size_t n) { return {Kind::Oversize, n, 0}; }
  static FrameError bad_terminator(std::uint8_t b) { return {Kind::BadTerminator, 0, b}; }
  std::string text() const;
  bool operator==(const FrameError&) const = default;
};

class FrameDecoder {
 public:
  // Appends bytes; dropped once the decoder is poisoned.
  void push(std::string_view bytes);
  // One complete payload, nullopt when none is complete yet, or the sticky error.
  Result<std::optional<std::string>, FrameError> next_frame();
  // Bytes queued and not yet consumed (for tests and limits).
  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  std::size_t start_ = 0;  // bytes before this offset are consumed
  std::optional<FrameError> error_;
};

// Frames one payload: length, payload, terminator; Oversize when the payload is larger
// than kMaxFrameLen.
Result<std::string, FrameError> encode_frame(std::string_view payload);

}  // namespace orlin::writer
