#pragma once
// The IMAP response reader: bytes in, one complete response out at a time.
//
// Input arrives in pieces of any size; `feed` appends them and `next` hands out the next
// complete response, or nothing while more input is needed (a response is complete once its
// last line has arrived, including every literal "{n}" it announces, of any size). A
// response that cannot be read is consumed whole and reported as a ParseError value: the
// reader never aborts and stays usable for the responses after it. Scanning resumes where it
// stopped, so a large literal arriving in many pieces is scanned once.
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
  bool operator==(const ParseError&) const = default;
};

// Parses exactly one complete response (its final CRLF included). For tests and the fuzzer.
Result<Response, ParseError> parse_response(std::string_view bytes);

class ResponseParser {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes);

  // The next response; nullopt when the buffered input holds no complete one yet.
  Result<std::optional<Response>, ParseError> next();

  // Bytes buffered and not yet handed out.
  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  // The end offset of the complete response at start_, if one is buffered.
  std::optional<std::size_t> frame();

  std::string buf_;
  std::size_t start_ = 0;  // first byte of the next response
  std::size_t scan_ = 0;   // where framing resumes (>= start_)
  std::size_t line_start_ = 0;  // start of the line being framed (after the last literal)
};

}  // namespace orlin::imap
