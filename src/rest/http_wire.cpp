/*
 * Cuts an HTTP/1.1 response into its parts: where the head ends, its lines and fields, the status,
 * and the chunked body. The head functions return views into the caller's bytes, so those bytes
 * must outlive the results, while decoded bodies and the Retry-After value are copies. Chunked
 * framing is handled three ways: a completeness test, a decoder for a whole body, and a decoder
 * fed piece by piece. All three read their size lines through `chunk_size`, so they agree on what
 * a size line means. Input that does not read gives an empty optional, false or a shorter result,
 * not an exception.
 */
#include "rest/http_wire.h"

#include <limits>

#include "core/text.h"

namespace orlin::rest::wire {

std::optional<std::size_t> find_head_end(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const auto at = bytes.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const auto n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the sequence length and the top bits of the code point; each
    // continuation byte adds six more. E2 82 AC starts at 0x02, becomes 0x82, then 0x20AC.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is malformed, and this test also keeps the loop
    // below inside the view.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Well-shaped bytes can still be invalid: C0 80 decodes to 0, which fits in one byte and so is
    // an overlong form. Surrogates and values above 0x10FFFF are refused here too.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

namespace {
std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}
}  // namespace

std::string_view first_line(std::string_view head) {
  const auto lf = head.find('\n');
  return strip_cr(lf == std::string_view::npos ? head : head.substr(0, lf));
}

std::vector<std::string_view> header_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  bool first = true;
  // `<=` lets a head that ends in LF yield a final empty line. The status line is skipped through
  // `first`, so a head without LF yields no lines.
  while (start <= head.size()) {
    const auto lf = head.find('\n', start);
    const auto end = lf == std::string_view::npos ? head.size() : lf;
    if (!first) lines.push_back(strip_cr(head.substr(start, end - start)));
    first = false;
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::optional<HeaderField> split_header(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Only the first colon splits, so "a: b:c" gives the name "a" and the value " b:c"; callers trim
  // the value when they need to.
  return HeaderField{core::trim_white_space(line.substr(0, colon)), line.substr(colon + 1)};
}

namespace {
std::optional<std::uint64_t> parse_digits(std::string_view text, unsigned base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    unsigned digit = 0;
    if (ch >= '0' && ch <= '9') {
      digit = static_cast<unsigned>(ch - '0');
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      digit = static_cast<unsigned>(ch - 'a' + 10);
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      digit = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tests for overflow before multiplying. In base 10, 1844674407370955161 may still take the
    // digit 5, which gives the 64-bit maximum, but a 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}
}  // namespace

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  return parse_digits(text, 10);
}

std::optional<std::uint64_t> parse_hex_u64(std::string_view text) { return parse_digits(text, 16); }

std::optional<std::uint16_t> parse_status(std::string_view status_line) {
  // Words are separated by runs of ASCII white space.
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  std::size_t i = 0;
  int word = 0;
  while (i < status_line.size()) {
    while (i < status_line.size() && is_space(status_line[i])) ++i;
    if (i >= status_line.size()) break;
    std::size_t j = i;
    while (j < status_line.size() && !is_space(status_line[j])) ++j;
    // Word 0 is the protocol version, so "HTTP/1.1 200 OK" gives 200. The reason phrase is not
    // looked at.
    if (word == 1) {
      auto v = parse_decimal_u64(status_line.substr(i, j - i));
      if (!v || *v > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
      return static_cast<std::uint16_t>(*v);
    }
    ++word;
    i = j;
  }
  return std::nullopt;
}

bool is_chunked_encoding(std::string_view head) {
  for (auto line : header_lines(head)) {
    auto field = split_header(line);
    if (!field || !core::equals_ascii_ci(field->name, "transfer-encoding")) continue;
    if (core::ascii_lower(field->value).find("chunked") != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> retry_after(std::string_view head) {
  for (auto line : header_lines(head)) {
    auto field = split_header(line);
    if (field && core::equals_ascii_ci(field->name, "retry-after")) {
      return std::string(core::trim_white_space(field->value));
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> chunk_size(std::string_view line) {
  if (!is_utf8(line)) return std::nullopt;
  // Whatever follows ';' is a chunk extension and is dropped: "1a;name=x" reads as 26.
  const auto semi = line.find(';');
  if (semi != std::string_view::npos) line = line.substr(0, semi);
  return parse_hex_u64(core::trim_white_space(line));
}

bool chunked_body_complete(std::string_view body) {
  std::size_t pos = 0;
  while (body.size() >= pos + 2) {
    const auto crlf = body.find("\r\n", pos);
    if (crlf == std::string_view::npos) return false;
    auto size = chunk_size(body.substr(pos, crlf - pos));
    if (!size) return false;
    if (*size == 0) return true;
    // Bounding the size by the bytes present keeps the 64-bit sum below from wrapping on a huge
    // announced size.
    const std::uint64_t room = body.size() - crlf;
    if (*size > room) return false;
    // Skips the size line's CR LF, the data and the CR LF after it. In "5\r\nhello\r\n0\r\n\r\n"
    // the first CR LF is at 1, so the next size line starts at 1 + 2 + 5 + 2 = 10.
    const std::uint64_t next = crlf + 2 + *size + 2;
    if (next > body.size()) return false;
    pos = static_cast<std::size_t>(next);
  }
  return false;
}

std::string decode_chunked(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  while (body.size() >= pos + 2) {
    const auto crlf = body.find("\r\n", pos);
    if (crlf == std::string_view::npos) break;
    auto size = chunk_size(body.substr(pos, crlf - pos));
    if (!size || *size == 0) break;
    const std::size_t data = crlf + 2;
    if (data > body.size()) break;
    // A chunk cut short still contributes the bytes that arrived; the test after the append then
    // ends the decoding.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(*size, body.size() - data));
    out.append(body.substr(data, take));
    if (take < *size) break;
    const std::size_t next = data + take + 2;
    if (next >= body.size()) break;
    pos = next;
  }
  return out;
}

// Called by `feed` when a line is complete or has grown too long. A line without its CR LF is the
// too-long case and ends the decoding.
void ChunkedDecoder::size_line() {
  if (!line_.ends_with("\r\n")) {
    done_ = true;
    return;
  }
  auto size = chunk_size(std::string_view(line_).substr(0, line_.size() - 2));
  line_.clear();
  if (!size || *size == 0) {
    done_ = true;
    return;
  }
  // Nonzero here, so the next byte `feed` sees is treated as chunk data.
  remaining_ = *size;
}

}  // namespace orlin::rest::wire
