#pragma once
// What the bytes of a fetched attachment are: their SHA-256 digest, the type their leading
// magic bytes show, and the family a MIME type belongs to, so that the attachment job can
// tell the host when the bytes do not match the type the message declared.
//
// Families group the types whose files share one container format (a declared Word
// document and detected OLE storage agree; a declared .docx and a detected zip agree).
// The job reports a mismatch only when both the declared and the detected family are known
// and differ.
//
// Pure functions of their arguments: no state, no I/O, any thread. The only refusal is
// empty input to `integrity_of`, and a digest OpenSSL could not compute.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orlin::writer::attachment_integrity {

inline constexpr std::string_view kEmptyRefusal =
    "attachment bytes are empty (0 bytes) \u2014 refused, not returned";

inline constexpr std::string_view kDigestFailed =
    "the attachment's SHA-256 digest could not be computed \u2014 refused, not returned";

struct AttachmentIntegrity {
  std::string sha256;                        // 64 lowercase hexadecimal digits
  std::optional<std::string> detected_mime;  // one of the sixteen detected types, or none

  bool operator==(const AttachmentIntegrity&) const = default;
};

// The digest and the detected type; empty bytes are refused with kEmptyRefusal.
Result<AttachmentIntegrity, std::string> integrity_of(std::span<const unsigned char> bytes);

// SHA-256 (FIPS 180-4) as 64 lowercase hexadecimal digits; kDigestFailed when OpenSSL
// could not compute it.
Result<std::string, std::string> sha256_hex(std::span<const unsigned char> bytes);

// The MIME type the leading bytes show (at most the first 15 are read), or none.
std::optional<std::string> detect_mime(std::span<const unsigned char> bytes);

// The family of a declared or detected MIME type ("pdf", "zip", "ole", ...), or none.
// Parameters after ';' are ignored; the comparison ignores ASCII case and surrounding
// white space.
std::optional<std::string> family(std::string_view mime_type);

// What the attachment job reports as `mime_mismatch`: none without a declared type (absent
// or blank), true when both families are known and differ, false otherwise.
std::optional<bool> mime_mismatch(const std::optional<std::string>& declared,
                                  const std::optional<std::string>& detected);

}  // namespace orlin::writer::attachment_integrity
