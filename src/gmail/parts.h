#pragma once
// The MIME part tree of a Gmail message resource in full format ("payload"): which parts
// are the HTML and plain-text bodies, their text, which other parts are inline or regular
// attachments and their identifiers, the bodies the API keeps as attachments (to fetch
// before parsing), finding an inline part again by its identifier, and whether a message
// has an attachment at all.
//
// Parts are addressed by RFC 6901 JSON Pointers relative to the payload: "" is the payload,
// "/parts/1/parts/0" its first grandchild under the second child.
//
// Attachment identifiers: the Gmail "attachmentId" as is; "data:" + 16 lowercase hex digits
// (the 64-bit FNV-1a hash of inline bytes); "rfc822:" + an ordinal for an attached message
// with neither. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/provider/model.h"

namespace orlin::gmail {

// The part's "mimeType" trimmed and lower-cased; empty when missing.
std::string part_mime(const core::json::Value& part);
// The Content-Disposition type lower-cased; none when absent or empty.
std::optional<std::string> part_disposition(const core::json::Value& part);

struct BodyChoice {
  std::optional<std::string> html_part;
  std::optional<std::string> text_part;
  bool operator==(const BodyChoice&) const = default;
};
BodyChoice choose_body_parts(const core::json::Value& payload);

struct Bodies {
  std::optional<std::string> html;
  std::optional<std::string> text;
  bool operator==(const Bodies&) const = default;
};
// The chosen bodies' inline data decoded with their charset (UTF-8 with replacement when
// none or unknown).
Bodies extract_bodies(const core::json::Value& payload);

struct Attachments {
  std::vector<core::AttachmentRef> inline_attachments;
  std::vector<core::AttachmentRef> attachments;
  bool operator==(const Attachments&) const = default;
};
// Depth-first, pre-order; a part with a content id referenced from `html` ("cid:") is
// inline, the rest regular.
Attachments extract_attachments(const core::json::Value& payload,
                                const std::optional<std::string>& html);

// Trimmed, leading '<' and trailing '>' stripped, trimmed again, ASCII lower case.
std::string normalise_content_id(std::string_view text);
// "data:" + the FNV-1a 64 hash of `bytes` in 16 lowercase hex digits.
std::string inline_data_attachment_id(std::string_view bytes);
// The decoded bytes of the first part (depth-first) whose inline data hashes to `digits`.
std::optional<std::string> find_inline_data_part(const core::json::Value& part,
                                                 std::string_view digits);
// A named part, an attached message, or a child with one.
bool message_has_attachment(const core::json::Value& part);

struct ExternalTextBodyPlan {
  struct Fetch {
    std::string body_pointer;  // the chosen part's path + "/body"
    std::string attachment_id;
    bool operator==(const Fetch&) const = default;
  };
  std::vector<Fetch> fetches;  // html part first, then text part
  bool skipped_oversize = false;
  bool operator==(const ExternalTextBodyPlan&) const = default;
};
// The chosen bodies that Gmail keeps as attachments and whose declared size is within
// `limit` (a missing size counts as within).
ExternalTextBodyPlan external_text_body_plan(const core::json::Value& payload, std::uint64_t limit);

}  // namespace orlin::gmail
