#pragma once
// The pure pieces of the IMAP backend's safe send path: nothing here talks to a server.
// What every backend shares (confirmed content, the draft-id stamp, the journal) is in
// sending/; this is the IMAP side's own.
//
//  - The Message-ID stamp that makes a sent message findable again after a restart:
//    "<orlin.{32 hex}@{domain}>" for messages without one.
//  - Header helpers that find a message again on the server or in the index.
//  - The refusal texts of the send path. Their kinds matter to the offline queue: Network
//    with "[send-uncertain]" is never retried, NotFound is dropped, Unsupported fails, and
//    PreTransport (nothing left the machine) is retried.
//
// Pure functions; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/provider/error.h"
#include "core/result.h"
#include "sending/confirmed_send.h"
#include "sending/send_journal.h"

namespace orlin::imap {

struct StampedMessage {
  std::string bytes;       // "Message-ID: {value}\r\n" followed by the message unchanged
  std::string message_id;  // the value, with its angle brackets
};

// Puts a fresh Message-ID in front of a message that has none. The identifier is the first
// 32 hex digits of the digest over account, 0x00, draft id, 0x00, `now` in decimal
// nanoseconds since 1970 (0 before the epoch), 0x00, the message; the domain is the From
// address's domain when it is made of ASCII letters, digits, '.' and '-' only, else
// "localhost".
StampedMessage stamp_message_id(std::string_view account_id, std::string_view draft_id,
                                std::string_view bytes, std::chrono::system_clock::time_point now);
// As above at the current time.
StampedMessage stamp_message_id(std::string_view account_id, std::string_view draft_id,
                                std::string_view bytes);

// Whether a Message-ID may go into a "HEADER Message-ID" search: 3 to 998 bytes of
// 0x21-0x7E other than '"' and '\'.
bool searchable_message_id(std::string_view message_id);

// The key without one leading "imap/" when the rest contains '@'; otherwise empty.
std::string header_search_value_for(std::string_view key);

// Whether a fetched Message-ID header value names the message `key`: the trimmed value,
// or the trimmed text inside one pair of angle brackets, whose published identifier for
// the account is the key, or which equals the key without its "imap/". A blank value
// never matches.
bool message_id_header_matches(std::string_view account_id, std::string_view key,
                               std::string_view header_value);

// The trimmed value of the last non-empty In-Reply-To field of the header block (folded
// lines joined with one space); none when absent.
std::optional<std::string> in_reply_to_header(std::string_view bytes);

// "imap-drafts:" + draft id: where the bytes of an accepted send stay.
std::string retained_in_drafts(std::string_view draft_id);

// The refusals and the uncertain outcome of the send path (texts in send_safety.cpp).
core::ProviderError unrecorded_send(std::string_view draft_id, std::string_view failure);
core::ProviderError journal_unreadable(std::string_view draft_id, std::string_view failure);
core::ProviderError uncertain_send(std::string_view draft_id, const core::ProviderError& error);
core::ProviderError refuse_recorded_send(std::string_view draft_id, sending::SendRecordState state);

}  // namespace orlin::imap
