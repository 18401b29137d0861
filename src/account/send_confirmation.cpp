/*
 * Tells a token without a digest marker from a malformed one by looking for the marker first; the
 * sending reader's digest or error then passes through unchanged.
 */
#include "account/send_confirmation.h"

namespace orlin::account {

Result<std::optional<std::string>, std::string> confirmed_content_digest(std::string_view token) {
  if (token.find(sending::kIntentDigestMarker) == std::string_view::npos) {
    return std::optional<std::string>();
  }
  auto digest = sending::confirmed_content_digest(token);
  if (!digest) return fail(std::move(digest).error());
  return std::optional<std::string>(std::move(*digest));
}

}  // namespace orlin::account
