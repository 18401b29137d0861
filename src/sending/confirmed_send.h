#pragma once
// What every mail backend's send path shares, whatever the protocol: the confirmed content
// of a send and the stamp that finds a stored draft again.
//
//  - Confirmed content. A send is confirmed by the intent token
//    "<nonce>;sha256=<64 lowercase hex>", whose digest is the SHA-256 of exactly the bytes
//    the user confirmed. `bind_confirmed_bytes` lets only those bytes through. A token
//    without a digest is refused as malformed: a send is never let through unchecked.
//  - The draft-id header "X-Orlin-Draft-Id" that the backends stamp on stored drafts, so a
//    draft is found again on the server after a restart.
//
// Pure functions; any thread.

#include <string>
#include <string_view>

#include "core/provider/error.h"
#include "core/result.h"

namespace orlin::sending {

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

// True when the header block (as strip_draft_id finds it) holds at least one
// X-Orlin-Draft-Id field and every such field's value, unfolded and without the spaces and
// tabs around it, is `draft_id`. Such a message already names its draft, and its bytes can
// be stored as they are.
bool carries_draft_id(std::string_view bytes, std::string_view draft_id);

}  // namespace orlin::sending
