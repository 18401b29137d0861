#pragma once
// The first pass over a host command payload: find the tag that names the command and
// hold every other entry as a generic tree until the command is known.
//
// The tag is judged as soon as it has been read, before the rest of the payload: an
// unknown command name is reported even when the payload is cut short right after it.
// Every failure of this pass carries the reader's position. Fields are read afterwards
// from the held entries (json_fields.h, without positions), and only then is the rest of
// the payload checked for trailing characters (`check_trailing`), which keeps the order
// of reported failures that hosts observe.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace orlin::core {

struct CommandEnvelope {
  std::size_t index = 0;     // position of the tag's name in the name list
  bool from_array = false;
  std::vector<json::Member> entries;  // object form: every entry but the tag, in order
  std::vector<json::Value> elements;  // array form: every element after the tag
  std::size_t end_offset = 0;         // where the value ended in the payload
};

// `tag` is the key of the object form ("command"); `names` the accepted names in their
// protocol order; `enum_description` what a scalar payload is expected to be
// ("internally tagged enum ClientCommand"). Nesting deeper than `depth_limit` fails.
Result<CommandEnvelope, json::Error> read_command_envelope(
    std::string_view payload, std::string_view tag, std::span<const std::string_view> names,
    std::string_view enum_description, int depth_limit = json::kDefaultDepthLimit);

// Only JSON whitespace may follow the value ("trailing characters", positioned).
Result<void, json::Error> check_trailing(std::string_view payload, std::size_t end_offset);

}  // namespace orlin::core
