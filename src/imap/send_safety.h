#pragma once
// The pure pieces of the IMAP backend's safe send path: nothing here talks to a server.
//
//  - Confirmed content. A send is confirmed by the intent token
//    "<nonce>;sha256=<64 lowercase hex>", whose digest is the SHA-256 of exactly the bytes
//    the user confirmed. `bind_confirmed_bytes` lets only those bytes through. A token
//    without a digest is refused as malformed: a send is never let through unchecked.
//  - Stamps that make a sent message findable again after a restart: a Message-ID of the
//    form "<orlin.{32 hex}@{domain}>" for messages without one, and the draft-id header
//    "X-Orlin-Draft-Id" on stored drafts.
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
#include "imap/send_journal.h"

namespace orlin::imap {

inline constexpr std::string_view kDraftIdHeader = "X-Orlin-Draft-Id";
inline constexpr std::string_view kIntentDigestMarker = ";sha256=";
inline constexpr std::string_view kMalformedIntentDigest =
    "the intent token's confirmed-content digest is malformed (expected "
    "`<nonce>;sha256=<64 lowercase hex>`)";

// Lowercase hexadecimal SHA-256 of the bytes exactly as given: 64 characters.
std::string send_content_digest(std::string_view bytes);

// The 64 lowercase hex digits after the last ";sha256=" of the token. Fails with
// kMalformedIntentDigest when the token has no such part, when the nonce before it is
// blank (Unicode white space only), or when what follows is not exactly 64 of [0-9a-f].
Result<std::string, std::string> confirmed_content_digest(std::string_view token);

// Succeeds when `bytes` are the bytes the token confirms; otherwise Unsupported
// "send_draft refused: {reason} — nothing was sent (draft '{draft_id}')".
Result<void, core::ProviderError> bind_confirmed_bytes(std::string_view draft_id,
                                                       std::string_view token,
                                                       std::string_view bytes);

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

// Accepts 1 to 128 bytes of [A-Za-z0-9._+:-]; otherwise Unsupported "refusing draft id
// "{id}": ids are stamped into ...", the id in quoted, escaped form.
Result<void, core::ProviderError> validate_draft_id(std::string_view draft_id);

// The message without header fields named X-Orlin-Draft-Id (exactly 16 bytes before the
// colon, ASCII case-insensitive) and their continuation lines. The header block ends after
// the first CRLFCRLF, else after the first LFLF, else with the message; the body and every
// kept byte stay as they are.
std::string strip_draft_id(std::string_view bytes);

// "X-Orlin-Draft-Id: {draft_id}\r\n" + strip_draft_id(bytes). Does not validate the id.
std::string stamp_draft_id(std::string_view bytes, std::string_view draft_id);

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
core::ProviderError refuse_recorded_send(std::string_view draft_id, SendRecordState state);

}  // namespace orlin::imap
