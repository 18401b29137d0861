#pragma once
// Small pure helpers that every backend applies in the same way when it turns provider
// data into messages and thread headers, so that IMAP, Gmail and Graph accounts agree.
// None of them fails: unusable input gives false, no change or no result. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"

#include "core/provider/model.h"

namespace orlin::core {

// The custom label the engine files delivery status notices under.
inline constexpr std::string_view kDeliveryStatusLabel = "delivery-status";

// Whether a Content-Type value (or a bare media type) marks a delivery status notice:
// message/delivery-status, or multipart/report with report-type=delivery-status (RFC 6522).
// Media type and parameter names and values compare ASCII case-insensitively.
bool is_delivery_status_notice(std::string_view content_type);

// Appends the custom "delivery-status" label when `content_type` marks a delivery status
// notice and the list does not already hold that exact label.
void stamp_delivery_status(std::vector<FolderRole>& labels,
                           std::optional<std::string_view> content_type);

// A quota figure in units of 1024 octets (RFC 9208 STORAGE) as bytes; none when the bytes
// would not fit 64 bits (from 2^54 KiB on).
std::optional<std::uint64_t> quota_storage_bytes(std::uint64_t kibibytes);

// The list identifier of a List-Id header (RFC 2919): the text inside the last <...>,
// unchanged. None without brackets, for an empty identifier, or one holding SP, HT, LF,
// FF, CR, '<' or '>'.
std::optional<std::string> list_id_from_header(std::string_view value);

}  // namespace orlin::core
