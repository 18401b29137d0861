#pragma once
// Gmail message and thread resources into the provider-neutral model: a message resource
// becomes one `Message`, a thread resource one `ThreadHeader`; header text decoding
// (RFC 2047), address lists, labels and flags from label ids, delivery status notices.
//
// Identifiers: "gml/" + the Gmail message id or thread id.
// Nothing fails: every field has a fallback, and only a message without string "id" and
// "threadId", or a thread without a string "id" and a non-empty "messages" array, yields
// nothing. Pure apart from the current time used when a message has no usable date; any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/provider/cursor.h"
#include "core/provider/model.h"

namespace orlin::gmail {

inline constexpr std::string_view kIdPrefix = "gml/";

// RFC 2047 encoded words decoded by the MIME parser when the value holds "=?"; otherwise
// the value unaltered. Runs of base64 encoded-words are read whole, as the MIME library
// reads them (mime::join_base64_runs).
std::string decode_header_text(std::string_view value);
// Commas inside double quotes and encoded words do not split; pieces without an address
// are dropped; addresses are kept as written.
std::vector<core::EmailAddress> parse_address_list(std::string_view value);
// The content type that marks the message as a delivery status notice (its payload's own
// "mimeType", else its Content-Type header), or none.
std::optional<std::string> gmail_delivery_status_type(const core::json::Value& message);

std::optional<core::Message> parse_message(const core::json::Value& message,
                                           std::string_view account_id, std::int64_t body_rev);
std::optional<core::ThreadHeader> thread_to_header(const core::json::Value& thread,
                                                   std::string_view account_id);
// The read and starred state of each message of a thread resource (any format that carries
// the messages' label ids), in the thread's order.
std::vector<core::ListedMessageState> thread_message_states(const core::json::Value& thread);

}  // namespace orlin::gmail
