#pragma once
// Byte-level pieces of the HTTP/1.1 responses the REST transports read (RFC 9112): the end
// of the head, header lines, decimal and hexadecimal numbers, the status line, chunked
// framing and Retry-After. Both transports share these; where their rules differ (how a
// Content-Length line is chosen) each keeps its own function beside its transport.
//
// Pure functions over bytes; any thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlin::rest::wire {

inline constexpr std::size_t kResponseCeiling = 33'554'432;  // 32 MiB, head and body
inline constexpr std::size_t kReadChunk = 8192;

// Offset of the first CR LF CR LF; none for fewer than 4 bytes or no separator.
std::optional<std::size_t> find_head_end(std::string_view bytes);
// Whether `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);
// The first line of a head (up to LF, one trailing CR removed).
std::string_view first_line(std::string_view head);
// The lines after the first, split at LF with one trailing CR removed from each.
std::vector<std::string_view> header_lines(std::string_view head);
// Splits a header line at its first ':' into the trimmed name and the untrimmed value;
// none when the line has no ':'.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};
std::optional<HeaderField> split_header(std::string_view line);
// An optional '+' then one or more decimal digits, fitting 64 bits; nothing else.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
// An optional '+' then one or more hexadecimal digits (either case), fitting 64 bits.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text);
// The second white-space separated word of the status line as a 16-bit decimal.
std::optional<std::uint16_t> parse_status(std::string_view status_line);
// A header line (after the first) named Transfer-Encoding whose lower-cased, untrimmed
// value contains "chunked".
bool is_chunked_encoding(std::string_view head);
// The trimmed value of the first Retry-After header line.
std::optional<std::string> retry_after(std::string_view head);
// The size of the chunk whose size line is `line`: cut at ';', trimmed, hexadecimal.
std::optional<std::uint64_t> chunk_size(std::string_view line);
// Whether a chunked body has reached its zero-size chunk line.
bool chunked_body_complete(std::string_view body);
// Removes the chunked coding leniently: a malformed or truncated stream yields what was
// decoded so far; trailers are never read.
std::string decode_chunked(std::string_view body);

// `decode_chunked` for a body that arrives in pieces: the same data for every split of the
// same bytes, handed on as it arrives. Ends at the zero-size chunk line or at a size line
// that does not read (one longer than a read chunk does not); trailers are never read.
class ChunkedDecoder {
 public:
  // The chunk data in `piece` goes to `data`, as views into `piece`.
  template <class F>
  void feed(std::string_view piece, F&& data) {
    while (!piece.empty() && !done_) {
      if (remaining_ > 0) {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, piece.size()));
        data(piece.substr(0, take));
        remaining_ -= take;
        piece.remove_prefix(take);
        if (remaining_ == 0) skip_ = 2;
      } else if (skip_ > 0) {
        piece.remove_prefix(1);
        --skip_;
      } else {
        line_.push_back(piece.front());
        piece.remove_prefix(1);
        if (line_.ends_with("\r\n") || line_.size() > kReadChunk) size_line();
      }
    }
  }
  // Whether the zero-size chunk line (or a size line that does not read) has arrived.
  bool done() const { return done_; }

 private:
  void size_line();

  std::string line_;
  std::uint64_t remaining_ = 0;
  int skip_ = 0;  // the CR LF after a chunk's data
  bool done_ = false;
};

}  // namespace orlin::rest::wire
