#pragma once
// The IMAP response reader: bytes in, one complete response out at a time.
//
// Input arrives in pieces of any size; `feed` appends them and `next` hands out the next
// complete response, or nothing while more input is needed (a response is complete once its
// last line has arrived, including every literal "{n}" it announces). A response that cannot
// be read is consumed whole and reported as a ParseError value: the reader never aborts and
// stays usable for the responses after it. Scanning resumes where it stopped, so a large
// literal arriving in many pieces is scanned once.
//
// What one response may make the reader buffer is bounded (`ResponseLimits`): a literal
// announced above its bound, a line that runs past its bound without ending, or a response
// whose lines and literals together pass theirs fails at once, before the bytes arrive, with
// a ParseError marked `fatal`. The stream cannot be followed after that: the reader stays
// failed, drops whatever is fed to it, and its owner must drop the connection.
//
// Lines end with CRLF; a bare LF is accepted too. Not thread-safe: one owner.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "imap/response.h"

namespace orlin::imap {

struct ParseError {
  std::string text;
  // A bound was passed: the rest of the stream cannot be framed.
  bool fatal = false;
  bool operator==(const ParseError&) const = default;
};

// The most one response may make the reader hold. A literal carries at most one message (the
// daemon's 25 MiB cap) plus a margin; a line (literal octets excluded) holds a few MiB, room
// for a SEARCH answer naming every UID of a very large mailbox.
struct ResponseLimits {
  std::size_t max_literal = 26 * 1024 * 1024;
  std::size_t max_line = 8 * 1024 * 1024;
  std::size_t max_response = 34 * 1024 * 1024;  // lines and literals together
};

// Parses exactly one complete response (its final CRLF included). For tests and the fuzzer.
Result<Response, ParseError> parse_response(std::string_view bytes);

class ResponseParser {
 public:
  explicit ResponseParser(ResponseLimits limits = {}) : limits_(limits) {}

  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes);

  // The next response; nullopt when the buffered input holds no complete one yet.
  Result<std::optional<Response>, ParseError> next();

  // Bytes buffered and not yet handed out.
  std::size_t buffered() const { return buf_.size() - start_; }
  // The size in bytes of the response the last next() handed out (or failed to read).
  std::size_t last_size() const { return last_size_; }

 private:
  // The end offset of the complete response at start_, if one is buffered; the bound
  // error when the response passes a limit.
  Result<std::optional<std::size_t>, ParseError> frame();

  std::string buf_;
  std::size_t start_ = 0;  // first byte of the next response
  std::size_t scan_ = 0;   // where framing resumes (>= start_)
  std::size_t line_start_ = 0;  // start of the line being framed (after the last literal)
  ResponseLimits limits_;
  std::size_t last_size_ = 0;
  std::optional<ParseError> failed_;  // sticky once a bound was passed
};

}  // namespace orlin::imap
