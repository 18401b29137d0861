/*
 * Describes an attachment from its bytes alone and judges whether a declared MIME type contradicts
 * them. integrity_of pairs the SHA-256 digest with the type found by walking an ordered signature
 * table; finding no type is a normal result, not an error. mime_mismatch then compares declared
 * and detected types by family, so aliases and container formats agree. The two tables depend on
 * each other: a detected type without a family row could never produce a mismatch.
 */
#include "writer/attachment_integrity.h"

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/text.h"

namespace orlin::writer::attachment_integrity {

namespace {

struct Signature {
  std::size_t offset;
  // The view carries its own length, so a signature holding NUL bytes, such as the TIFF ones, is
  // compared in full.
  std::string_view bytes;
};

// One row of the detection table: `first` and, when present, `second` must both match.
// A type with alternative signatures has one row per alternative, side by side.
struct Detection {
  // Can ask for more than the signatures cover: the ftyp row compares bytes 4 to 7 but needs 12
  // bytes of input.
  std::size_t min_length;
  Signature first;
  std::optional<Signature> second;
  std::string_view mime;
};

using namespace std::string_view_literals;

// The order decides: the first row that holds wins.
constexpr Detection kDetections[] = {
    {5, {0, "%PDF-"sv}, {}, "application/pdf"},
    {8, {0, "\x89PNG\r\n\x1a\n"sv}, {}, "image/png"},
    {3, {0, "\xFF\xD8\xFF"sv}, {}, "image/jpeg"},
    {6, {0, "GIF87a"sv}, {}, "image/gif"},
    {6, {0, "GIF89a"sv}, {}, "image/gif"},
    {12, {0, "RIFF"sv}, Signature{8, "WEBP"sv}, "image/webp"},
    {4, {0, "II*\0"sv}, {}, "image/tiff"},
    {4, {0, "MM\0*"sv}, {}, "image/tiff"},
    {10, {0, "BM"sv}, Signature{6, "\0\0\0\0"sv}, "image/bmp"},
    {4, {0, "PK\x03\x04"sv}, {}, "application/zip"},
    {4, {0, "PK\x05\x06"sv}, {}, "application/zip"},
    {2, {0, "\x1F\x8B"sv}, {}, "application/gzip"},
    {6, {0, "7z\xBC\xAF\x27\x1C"sv}, {}, "application/x-7z-compressed"},
    {6, {0, "Rar!\x1A\x07"sv}, {}, "application/vnd.rar"},
    {8, {0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv}, {}, "application/x-ole-storage"},
    {5, {0, "{\\rtf"sv}, {}, "application/rtf"},
    {15, {0, "BEGIN:VCALENDAR"sv}, {}, "text/calendar"},
    {3, {0, "ID3"sv}, {}, "audio/mpeg"},
    {12, {4, "ftyp"sv}, {}, "video/mp4"},
};

bool matches_at(std::span<const unsigned char> bytes, std::size_t offset, std::string_view sig) {
  // Must come before the loop, which indexes the span without bounds checks.
  if (bytes.size() < offset + sig.size()) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    // Plain char may be signed, in which case 0x89 would be -119 and never equal the unsigned 137;
    // the cast puts both sides in one range.
    if (bytes[offset + i] != static_cast<unsigned char>(sig[i])) return false;
  }
  return true;
}

struct FamilyEntry {
  std::string_view mime;
  std::string_view family;
};

// Matched by exact equality against lowercased input, so a key with a capital letter would never
// be found.
const FamilyEntry kFamilies[] = {
    {"application/pdf", "pdf"},
    {"image/png", "png"},
    {"image/jpeg", "jpeg"},
    {"image/jpg", "jpeg"},
    {"image/pjpeg", "jpeg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/tiff", "tiff"},
    {"image/bmp", "bmp"},
    {"image/x-ms-bmp", "bmp"},
    {"application/zip", "zip"},
    {"application/x-zip-compressed", "zip"},
    {"application/epub+zip", "zip"},
    {"application/java-archive", "zip"},
    {"application/gzip", "gzip"},
    {"application/x-gzip", "gzip"},
    {"application/x-7z-compressed", "7z"},
    {"application/vnd.rar", "rar"},
    {"application/x-rar-compressed", "rar"},
    {"application/x-ole-storage", "ole"},
    {"application/msword", "ole"},
    {"application/vnd.ms-excel", "ole"},
    {"application/vnd.ms-powerpoint", "ole"},
    {"application/vnd.ms-outlook", "ole"},
    {"application/x-msi", "ole"},
    {"application/rtf", "rtf"},
    {"text/rtf", "rtf"},
    {"text/calendar", "calendar"},
    {"audio/mpeg", "mp3"},
    {"audio/mp3", "mp3"},
    {"video/mp4", "mp4"},
    {"audio/mp4", "mp4"},
    {"video/quicktime", "mp4"},
    {"text/plain", "text"},
    {"text/html", "text"},
    {"text/csv", "text"},
};

// Office Open XML and OpenDocument files are zip containers whatever their subtype.
constexpr std::string_view kZipPrefixes[] = {
    "application/vnd.openxmlformats-officedocument.",
    "application/vnd.oasis.opendocument.",
};

}  // namespace

Result<AttachmentIntegrity, std::string> integrity_of(std::span<const unsigned char> bytes) {
  // sha256_hex accepts empty input and returns a valid digest for it, so the refusal has to happen
  // here.
  if (bytes.empty()) return fail(std::string(kEmptyRefusal));
  auto digest = sha256_hex(bytes);
  if (!digest) return fail(std::move(digest.error()));
  return AttachmentIntegrity{std::move(*digest), detect_mime(bytes)};
}

Result<std::string, std::string> sha256_hex(std::span<const unsigned char> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // EVP_Digest fails only when OpenSSL cannot allocate or initialise the digest; an empty
  // digest must never pass for the attachment's checksum.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    return fail(std::string(kDigestFailed));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xBA gives index 11, 'b', then index 10, 'a'.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::optional<std::string> detect_mime(std::span<const unsigned char> bytes) {
  for (const auto& d : kDetections) {
    if (bytes.size() < d.min_length) continue;
    if (!matches_at(bytes, d.first.offset, d.first.bytes)) continue;
    // A failed second signature moves on to the later rows, so RIFF data with WAVE at offset 8
    // ends up with no type.
    if (d.second && !matches_at(bytes, d.second->offset, d.second->bytes)) continue;
    return std::string(d.mime);
  }
  return std::nullopt;
}

std::optional<std::string> family(std::string_view mime_type) {
  // Without a ';' find returns npos and substr keeps the whole text. Cutting before trimming also
  // drops blanks in front of the ';': "Image/JPEG ; name=a.jpg" becomes "Image/JPEG", then
  // "image/jpeg" and family "jpeg".
  mime_type = mime_type.substr(0, mime_type.find(';'));
  mime_type = core::trim_white_space(mime_type);
  if (mime_type.empty()) return std::nullopt;
  const std::string lower = core::ascii_lower(mime_type);
  for (const auto& f : kFamilies) {
    if (lower == f.mime) return std::string(f.family);
  }
  for (auto prefix : kZipPrefixes) {
    if (lower.starts_with(prefix)) return std::string("zip");
  }
  return std::nullopt;
}

std::optional<bool> mime_mismatch(const std::optional<std::string>& declared,
                                  const std::optional<std::string>& detected) {
  // Only a blank string counts as undeclared. A value such as "; charset=utf-8" passes this check,
  // has no family and so yields false.
  if (!declared || core::trim_white_space(*declared).empty()) return std::nullopt;
  auto declared_family = family(*declared);
  auto detected_family = detected ? family(*detected) : std::nullopt;
  // An unknown family on either side short-circuits to false. With "text/plain" and
  // "application/pdf" the families "text" and "pdf" differ, giving true.
  return declared_family && detected_family && *declared_family != *detected_family;
}

}  // namespace orlin::writer::attachment_integrity
