#pragma once
// Reading one base64url field of a Gmail answer (a message's or a draft's raw source, an
// attachment's data) as the answer arrives: the body goes piece by piece through a JSON
// event parser that decodes the field's text straight into the output, so a read holds the
// decoded bytes and one piece of the answer, never the answer's whole text nor its JSON
// value.
//
// The field is named by its keys from the top-level object down ({"raw"}, {"message",
// "raw"}, {"data"}; names of at most 64 bytes); the first string member of that name
// counts. Everything else is checked as JSON and dropped. The text is
// base64url (RFC 4648 §5) with or without its "=" padding; the leftover bits of the last
// group must be zero (§3.5).
//
// One reader serves one read; `restart` begins a new answer (a repeated request). Not
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rest/https_core.h"

namespace orlin::rest::gmail {

// The value of one sign of the base64url alphabet (RFC 4648 §5); -1 for any other byte.
int base64url_value(char c);

class RawFieldReader final : public BodySink {
 public:
  enum class Outcome : std::uint8_t {
    Decoded,      // `bytes` holds the field's decoded bytes
    Missing,      // the answer has no such string field
    Invalid,      // the field is not base64url
    Malformed,    // the answer is not JSON: `detail`
    OverCeiling,  // the decoded bytes pass the ceiling
  };
  struct Read {
    Outcome outcome = Outcome::Missing;
    std::string bytes;
    std::string detail;
  };

  // `ceiling`: the most decoded bytes accepted.
  RawFieldReader(std::vector<std::string> path, std::size_t ceiling);
  ~RawFieldReader() override;

  void restart() override;
  // False once the decoded bytes pass the ceiling; other faults wait for `finish`.
  bool take(std::string_view piece) override;
  // The end of the answer; the reader is spent until `restart`.
  Read finish();

 private:
  struct State;
  std::vector<std::string> path_;
  std::size_t ceiling_;
  std::unique_ptr<State> state_;
};

}  // namespace orlin::rest::gmail
