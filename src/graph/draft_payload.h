#pragma once
// A draft kept as RFC 822 text, turned into the JSON message object that Microsoft Graph
// takes, with the file parts that cannot travel inside that object set aside: parts of
// 3 MiB or more go through upload sessions, and smaller parts are peeled off (largest
// first) until the body and the Base64 of the inline parts fit Graph's 4 MiB inline limit;
// peeled parts are posted one by one once the draft exists. Only subject, body, the four
// recipient lists and the threading ids reach the object; every other header is dropped.
//
// Pure functions over GMime's reading of the text; any thread.

#include <gmime/gmime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/provider/error.h"
#include "core/result.h"

namespace orlin::graph {

inline constexpr std::size_t kUploadSessionThreshold = 3'145'728;
inline constexpr std::size_t kInlineBudget = 4'194'304;

// One attachment taken from a draft.
struct FilePart {
  std::string name;
  std::string content_type;
  std::string bytes;
  std::optional<std::string> content_id;  // without brackets; inline parts only
  bool is_inline = false;

  // The fileAttachment object, inside "attachments" or posted on its own.
  core::json::Value to_inline_json() const;
  // The body that opens an upload session for the part.
  core::json::Value attachment_item_json() const;
  bool operator==(const FilePart&) const = default;
};

struct GraphDraftPayload {
  core::json::Value message;  // an object, keys in ascending order
  std::vector<FilePart> upload_parts;
  std::vector<FilePart> peeled_parts;  // in the order they were peeled
};

Result<GraphDraftPayload, core::ProviderError> graph_draft_from_rfc822(std::string_view rfc822);

// One MIME part as a file; none for a multipart container.
std::optional<FilePart> graph_file_part(GMimeObject* part, bool is_inline);

namespace graph_threading_properties {
// A raw header value with its folding and runs of white space made single spaces; none
// when absent or blank.
std::optional<std::string> unfolded(const std::optional<std::string>& raw);
}  // namespace graph_threading_properties

// Sets `key` of a JSON object, keeping its keys in ascending byte order.
void set_sorted_member(core::json::Value& object, std::string key, core::json::Value value);

}  // namespace orlin::graph
