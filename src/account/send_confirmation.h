#pragma once
// The binding between what the user confirmed and the bytes that are sent. A send
// confirmation token is "<nonce>;sha256=<64 lowercase hex>": the digest is the SHA-256 of
// the exact message bytes the user saw, and a draft is sent (or scheduled) only when the
// bytes at hand have that digest.
//
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orlin::account {

inline constexpr std::string_view kDigestMarker = ";sha256=";
inline constexpr std::string_view kMalformedDigestText =
    "the intent token's confirmed-content digest is malformed (expected "
    "`<nonce>;sha256=<64 lowercase hex>`)";

// The lowercase hexadecimal SHA-256 of the message bytes: 64 characters.
std::string send_content_digest(std::string_view message_bytes);

// The digest a token confirms: read after the last ";sha256="; none when the token has no
// such part. The part before must not be blank and the part after must be exactly 64 of
// 0-9 a-f; otherwise the malformed-digest text.
Result<std::optional<std::string>, std::string> confirmed_content_digest(std::string_view token);

}  // namespace orlin::account
