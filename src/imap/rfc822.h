#pragma once
// A raw RFC 5322 message as a model `Message` with its IMAP identifiers: the MIME side is
// mime/message.h; here the message key is derived from it, so that the parse of a message
// gives the identifier its index key gives ("imap/" + message_key of the account, the
// Message-ID, the UID and the fallback texts; a message without Message-ID gets the weak
// form). The thread identifier starts equal to the message identifier; the index
// re-threads later.
//
// Used by every reader of whole messages: the IMAP backend's thread and attachment reads,
// the send resolver (UID 0) and the import (its own stable numbers). Never fails.
// Any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/provider/model.h"

namespace orlin::imap {

core::Message parse_rfc822_received(std::string_view account_id, std::uint32_t uid,
                                    std::span<const std::string> flags,
                                    std::vector<core::FolderRole> labels, std::string_view raw,
                                    std::optional<core::Instant> received);

// As parse_rfc822_received without a received time.
core::Message parse_rfc822(std::string_view account_id, std::uint32_t uid,
                           std::span<const std::string> flags,
                           std::vector<core::FolderRole> labels, std::string_view raw);

}  // namespace orlin::imap
