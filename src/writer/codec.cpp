/*
 * Converts between payloads and frames made of a four-byte big-endian length, the payload and a
 * terminator byte. push accepts input split at any point, and next_frame removes one frame per
 * call, returning an empty optional until a whole one is buffered. The first error sticks: push
 * then ignores input and next_frame keeps returning it.
 */
#include "writer/codec.h"

#include <fmt/format.h>

namespace orlin::writer {

std::string FrameError::text() const {
  switch (kind) {
    case Kind::Oversize:
      return fmt::format("frame length {} exceeds MAX_FRAME_LEN {} \u2014 stream corrupt", length,
                         kMaxFrameLen);
    case Kind::BadTerminator:
      return fmt::format("expected 0x0A frame terminator, found 0x{:02x} \u2014 stream corrupt",
                         byte);
  }
  return {};
}

void FrameDecoder::push(std::string_view bytes) {
  if (error_) return;
  // Reclaim consumed space before growing, so an idle decoder does not hold old frames.
  if (start_ > 0 && (start_ == buf_.size() || start_ >= (1u << 16))) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
}

Result<std::optional<std::string>, FrameError> FrameDecoder::next_frame() {
  if (error_) return fail(*error_);
  const std::size_t avail = buf_.size() - start_;
  if (avail < 4) return std::optional<std::string>{};
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
  const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                          (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  // Checked before waiting for the payload, so a corrupt length fails at once instead of buffering
  // towards it.
  if (n > kMaxFrameLen) {
    error_ = FrameError::oversize(n);
    return fail(*error_);
  }
  // Four length bytes plus the terminator make 5, so a 3-byte payload needs 8 bytes; start_ stays
  // put until they arrive.
  if (avail < std::size_t{n} + 5) return std::optional<std::string>{};
  std::string payload(buf_.data() + start_ + 4, n);
  const auto terminator = static_cast<std::uint8_t>(buf_[start_ + 4 + n]);
  start_ += std::size_t{n} + 5;
  if (terminator != kFrameTerminator) {
    error_ = FrameError::bad_terminator(terminator);
    return fail(*error_);
  }
  return std::optional<std::string>(std::move(payload));
}

Result<std::string, FrameError> encode_frame(std::string_view payload) {
  // Comparing the full size first keeps the 32-bit cast below from cutting off high bits.
  if (payload.size() > kMaxFrameLen) return fail(FrameError::oversize(payload.size()));
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(payload.size() + 5);
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  out.push_back(static_cast<char>(kFrameTerminator));
  return out;
}

}  // namespace orlin::writer
