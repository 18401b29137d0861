// libFuzzer entry point for the frame decoder. The first byte picks a piece size; the rest
// is the byte stream. Whatever the pieces, the decoder must return the same frames and the
// same error as when the stream arrives whole, the frames must re-encode to exactly the
// bytes they were read from, and every payload goes through the command decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "writer/codec.h"
#include "writer/dispatch.h"

namespace {

struct Outcome {
  std::vector<std::string> frames;
  std::optional<orlin::writer::FrameError> error;
};

Outcome run(std::string_view stream, std::size_t piece) {
  orlin::writer::FrameDecoder d;
  Outcome out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    d.push(stream.substr(at, piece));
    while (!out.error) {
      auto f = d.next_frame();
      if (!f) {
        out.error = f.error();
      } else if (!*f) {
        break;
      } else {
        out.frames.push_back(std::move(**f));
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} % 16 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = run(stream, stream.size() + 1);
  const Outcome pieces = run(stream, piece);
  if (whole.frames != pieces.frames || whole.error != pieces.error) std::abort();

  std::string reencoded;
  for (const auto& f : whole.frames) {
    auto bytes = orlin::writer::encode_frame(f);
    if (!bytes) std::abort();
    reencoded += *bytes;
    (void)orlin::writer::decode_command(f);
  }
  if (stream.substr(0, reencoded.size()) != reencoded) std::abort();
  return 0;
}
