#include "account/send_confirmation.h"

#include <openssl/evp.h>

#include <array>

#include "core/text.h"

namespace orlin::account {

std::string send_content_digest(std::string_view message_bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(message_bytes.data(), message_bytes.size(), digest.data(), &length, EVP_sha256(),
             nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

Result<std::optional<std::string>, std::string> confirmed_content_digest(std::string_view token) {
  const auto at = token.rfind(kDigestMarker);
  if (at == std::string_view::npos) return std::optional<std::string>();
  const std::string_view nonce = token.substr(0, at);
  const std::string_view digest = token.substr(at + kDigestMarker.size());
  bool ok = !core::trim_white_space(nonce).empty() && digest.size() == 64;
  for (char c : digest) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return fail(std::string(kMalformedDigestText));
  return std::optional<std::string>(std::string(digest));
}

}  // namespace orlin::account
