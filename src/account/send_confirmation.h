#pragma once
// The binding between what the user confirmed and the bytes that are sent. A send
// confirmation token is "<nonce>;sha256=<64 lowercase hex>": the digest is the SHA-256 of
// the exact message bytes the user saw, and a draft is sent (or scheduled) only when the
// bytes at hand have that digest. The digest and the token reader are the send path's
// (sending/confirmed_send.h); here a token without any digest part is told apart from a
// malformed one, because the refusals name the two differently. Both refuse.
//
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "sending/confirmed_send.h"

namespace orlin::account {

using sending::send_content_digest;

// The digest a token confirms: none when the token has no ";sha256=" part at all;
// otherwise the digest after the last one, or the malformed-digest text.
Result<std::optional<std::string>, std::string> confirmed_content_digest(std::string_view token);

}  // namespace orlin::account
