/*
 * Ties a send to the exact bytes that were confirmed, and marks drafts with an identifier header.
 * A token joins a nonce, a marker and the SHA-256 of the confirmed bytes; the bytes about to go
 * out are hashed again and must give the same digest. The identifier functions look only at the
 * header block, so text in the body never counts as a stamp. `stamp_draft_id` writes its
 * identifier unchecked, so `validate_draft_id` has to run first.
 */
#include "sending/confirmed_send.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "auth/codec.h"
#include "core/text.h"

namespace orlin::sending {
namespace {

// Upper case is refused because digests are compared as text with the output of `hex_lower`.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_draft_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '+' || c == ':' || c == '-';
}

// The identifier as a quoted, escaped literal, so that a refusal shows exactly what came.
std::string quoted_debug(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          std::array<char, 12> buf{};
          std::snprintf(buf.data(), buf.size(), "\\u{%x}", static_cast<unsigned char>(c));
          out += buf.data();
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// The header block: up to the first CRLFCRLF, else the first LFLF, else all of it.
std::string_view header_block(std::string_view bytes) {
  if (const auto crlf = bytes.find("\r\n\r\n"); crlf != std::string_view::npos) {
    return bytes.substr(0, crlf + 4);
  }
  if (const auto lf = bytes.find("\n\n"); lf != std::string_view::npos) {
    return bytes.substr(0, lf + 2);
  }
  return bytes;
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string refusal(std::string_view reason, std::string_view draft_id) {
  return "send_draft refused: " + std::string(reason) + " \u2014 nothing was sent (draft '" +
         std::string(draft_id) + "')";
}

// Calls `visit(line)` for each line of a header block, its line end included.
template <class Visit>
void each_header_line(std::string_view block, Visit&& visit) {
  std::size_t at = 0;
  while (at < block.size()) {
    std::size_t end = block.find('\n', at);
    // A last line without a line end runs to the end of the block. Each line holds at least one
    // byte, which is why a visitor may call `front()` on it.
    end = end == std::string_view::npos ? block.size() : end + 1;
    visit(block.substr(at, end - at));
    at = end;
  }
}

// Whether `line` begins a draft-id field, its name in any case.
bool begins_draft_id_field(std::string_view line) {
  const auto colon = line.find(':');
  // A line without a colon gives `npos`, which never equals the name's length, so it is rejected
  // before `substr`.
  return colon == kDraftIdHeader.size() &&
         core::equals_ascii_ci(line.substr(0, colon), kDraftIdHeader);
}

}  // namespace

std::string send_content_digest(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure inside OpenSSL gets here; no digest must ever match.
    return std::string(64, 'x');
  }
  return auth::hex_lower(std::span<const std::uint8_t>(digest.data(), length));
}

Result<std::string, std::string> confirmed_content_digest(std::string_view token) {
  // Searches from the end, so a nonce that itself contains the marker still splits at the last
  // one.
  const auto at = token.rfind(kIntentDigestMarker);
  if (at == std::string_view::npos) return fail(std::string(kMalformedIntentDigest));
  const std::string_view nonce = token.substr(0, at);
  const std::string_view digest = token.substr(at + kIntentDigestMarker.size());
  bool ok = !core::trim_white_space(nonce).empty() && digest.size() == 64;
  for (char c : digest) ok = ok && is_lower_hex(c);
  if (!ok) return fail(std::string(kMalformedIntentDigest));
  return std::string(digest);
}

Result<void, core::ProviderError> bind_confirmed_bytes(std::string_view draft_id,
                                                       std::string_view token,
                                                       std::string_view bytes) {
  auto confirmed = confirmed_content_digest(token);
  if (!confirmed)
    return fail(core::ProviderError::unsupported(refusal(confirmed.error(), draft_id)));
  // The confirmed digest has been checked to be hexadecimal, so the row of `x` from a failed hash
  // cannot equal it.
  if (send_content_digest(bytes) != *confirmed) {
    return fail(core::ProviderError::unsupported(
        refusal("the draft's bytes are not the bytes that were confirmed (confirmed-content digest "
                "mismatch)",
                draft_id)));
  }
  return {};
}

Result<void, core::ProviderError> validate_draft_id(std::string_view draft_id) {
  // The permitted characters leave out line ends, quotes and spaces, which could break out of the
  // header line or the search string.
  bool ok = !draft_id.empty() && draft_id.size() <= 128;
  for (char c : draft_id) ok = ok && is_draft_id_byte(c);
  if (ok) return {};
  return fail(core::ProviderError::unsupported(
      "refusing draft id " + quoted_debug(draft_id) +
      ": ids are stamped into a message header and into an IMAP SEARCH string, so they must "
      "be 1..=128 chars of [A-Za-z0-9._+:-]"));
}

std::string strip_draft_id(std::string_view bytes) {
  const std::string_view block = header_block(bytes);
  std::string out;
  out.reserve(bytes.size());
  bool skipping = false;
  each_header_line(block, [&](std::string_view line) {
    // A folded line shares the fate of its field. If the rest of a removed stamp were kept, it
    // would become part of the field before it.
    if (is_space_or_tab(line.front())) {
      if (!skipping) out.append(line);
      return;
    }
    // Decided anew for each field, so repeated stamps all go; the blank line has no colon and is
    // kept.
    skipping = begins_draft_id_field(line);
    if (!skipping) out.append(line);
  });
  out.append(bytes.substr(block.size()));
  return out;
}

std::string stamp_draft_id(std::string_view bytes, std::string_view draft_id) {
  // Old stamps are removed first, so the new one replaces them instead of standing beside them.
  return std::string(kDraftIdHeader) + ": " + std::string(draft_id) + "\r\n" +
         strip_draft_id(bytes);
}

// Gathers the value of each stamp, unfolded, and accepts only if all of them equal `draft_id`: a
// second stamp with another value makes the answer false.
bool carries_draft_id(std::string_view bytes, std::string_view draft_id) {
  std::vector<std::string> values;
  bool in_stamp = false;
  each_header_line(header_block(bytes), [&](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // RFC 5322 §2.2.3: a line starting with white space continues the field above it.
    if (!line.empty() && is_space_or_tab(line.front())) {
      // The white space of the fold is kept: `ab` continued by ` cd` becomes `ab cd` and does not
      // match `abcd`.
      if (in_stamp) values.back().append(line);
      return;
    }
    in_stamp = begins_draft_id_field(line);
    if (in_stamp) values.emplace_back(line.substr(kDraftIdHeader.size() + 1));
  });
  // `all_of` is true for an empty range, so a message without a stamp has to be answered here.
  if (values.empty()) return false;
  return std::all_of(values.begin(), values.end(), [&](const std::string& v) {
    const auto first = v.find_first_not_of(" \t");
    // A blank value never matches, not even an empty `draft_id`.
    if (first == std::string::npos) return false;
    const auto last = v.find_last_not_of(" \t");
    return std::string_view(v).substr(first, last - first + 1) == draft_id;
  });
}

}  // namespace orlin::sending
