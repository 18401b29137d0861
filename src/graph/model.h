#pragma once
// The Microsoft Graph wire model: a Graph message resource as the provider-neutral
// `Message` and `ThreadHeader`, with the small readers the backend shares (recipients,
// internet headers, the Content-IDs an HTML body references) and the codecs of values put
// into Graph URLs. Everything here is pure: nothing fails with an error, a message that
// cannot be mapped is simply absent. Any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/provider/model.h"

namespace orlin::graph {

// The sender of a message that names neither "from" nor "sender" (RFC 2606 reserved TLD).
inline constexpr std::string_view kPlaceholderSender = "unknown-sender@graph.invalid";

// ---- JSON access ----
// The first member `key` of an object; null for anything else.
const core::json::Value* member(const core::json::Value& v, std::string_view key);
const std::string* string_member(const core::json::Value& v, std::string_view key);
const core::json::Value::Array* array_member(const core::json::Value& v, std::string_view key);
// The member when it is a non-empty string.
std::optional<std::string> nonempty_string(const core::json::Value& v, std::string_view key);

// ---- codecs ----
// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string url_encode(std::string_view text);
// Standard Base64 with its padding, after trimming white space; none when not valid.
std::optional<std::string> decode_base64(std::string_view text);
// A value inside single quotes of an OData literal: each quote doubled.
std::string odata_quote(std::string_view text);

// ---- messages ----
std::optional<core::EmailAddress> email_from_recipient(const core::json::Value& recipient);
std::optional<std::string> internet_message_header(const core::json::Value& message,
                                                   std::string_view name);
std::string normalize_cid(std::string_view cid);
std::optional<std::set<std::string>> body_cid_references(const core::json::Value& message);
bool html_references_cid(const core::json::Value& message);
bool attachments_already_populated(const core::json::Value& message);
void normalize_attachments_field(core::json::Value& message);
std::optional<core::Message> parse_message(const core::json::Value& message,
                                           std::string_view account_id);

// A recipient object as header text: "Name <address>", or the bare address without a name,
// both trimmed and without CR or LF; none when the address is missing or empty.
std::optional<std::string> graph_email_header(const core::json::Value* recipient);

// ---- thread headers ----
// The trimmed "conversationId", or the "id" when that is absent or blank; none without a
// string id.
std::optional<std::string> thread_key(const core::json::Value& message);
// "receivedDateTime", else "sentDateTime", as RFC 3339 in UTC; the epoch when neither reads.
core::Instant message_date(const core::json::Value& message);
std::optional<core::Instant> parse_rfc3339(std::string_view text);
std::optional<core::ThreadHeader> message_to_header(const core::json::Value& message,
                                                    std::string_view account_id);
// One header per accepted element of the answer's "value" array, in order, unmerged.
std::vector<core::ThreadHeader> messages_to_thread_headers(const core::json::Value& answer,
                                                           std::string_view account_id);

}  // namespace orlin::graph
