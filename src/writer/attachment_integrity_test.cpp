/*
 * Checks digests, type detection, families and mismatch verdicts against fixed expected values.
 * Most tests walk a table of cases, with SCOPED_TRACE naming the failing row, and call the
 * function under test through small helpers that turn strings and integer lists into byte spans.
 * The detection cases sit close to the length limits, and the family cases cover the aliases,
 * prefixes and text clean-up that the mismatch cases then build on.
 */
#include "writer/attachment_integrity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orlin::writer::attachment_integrity {
namespace {

// The span borrows the string's storage. A temporary argument lasts until the end of the full
// expression, which is enough for calls such as integrity_of(as_bytes("plain words")), whose
// result owns its strings.
std::span<const unsigned char> as_bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Taking ints lets callers write values above 0x7F without narrowing errors, and keeps zero bytes,
// at which a string built from a plain literal would stop.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The empty input is valid here because only integrity_of refuses it. The 56-byte message needs a
// second block since padding adds at least one byte and an eight-byte length: 56 + 1 + 8 = 65, one
// more than a block holds.
TEST(AttachmentIntegrity, DigestIsFips180Sha256InLowercaseHex) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // Two blocks: the 56-byte message of FIPS 180-2 appendix B.2.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto digest = sha256_hex(as_bytes(c.input));
    // ASSERT leaves the test before a missing digest could be dereferenced below.
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, c.want);
  }
}

TEST(AttachmentIntegrity, EmptyBytesAreRefusedAndOthersGetDigestAndType) {
  auto empty = integrity_of({});
  ASSERT_FALSE(empty.has_value());
  // The text is spelled out instead of using kEmptyRefusal, so rewording the constant makes this
  // test fail.
  EXPECT_EQ(empty.error(), "attachment bytes are empty (0 bytes) \u2014 refused, not returned");

  const std::string pdf = "%PDF-1.7 rest";
  auto got = integrity_of(as_bytes(pdf));
  ASSERT_TRUE(got.has_value());
  // Only agreement with sha256_hex is checked here; the digest test above pins the actual values.
  EXPECT_EQ(got->sha256, *sha256_hex(as_bytes(pdf)));
  EXPECT_EQ(got->detected_mime, "application/pdf");

  auto unknown = integrity_of(as_bytes("plain words"));
  ASSERT_TRUE(unknown.has_value());
  // An unrecognised type still comes with a digest: the result is a success whose detected_mime is
  // empty.
  EXPECT_EQ(unknown->detected_mime, std::nullopt);
}

// Many inputs are exactly as long as their row's minimum and are paired with one that is a byte
// shorter. The 11-byte ftyp case contains the full signature at offset 4, so only the minimum
// length rejects it; adding one byte, as in the mp4 case, makes it a match.
TEST(AttachmentIntegrity, DetectsEachSignatureOnlyFromItsMinimumLength) {
  struct Case {
    std::string name;
    std::string input;
    std::optional<std::string> want;
  };
  // Exactly eight bytes, so the seven-byte prefix taken from it below falls one short of the
  // minimum.
  const std::string png = bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  const std::string ole = bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
  // The size bytes 2 to 5 are nonzero on purpose: only bytes 6 to 9 have to be zero, and the case
  // with a 1 in byte 9 must fail.
  const std::string bmp = "BM" + bytes({1, 2, 3, 4, 0, 0, 0, 0});
  const Case cases[] = {
      {"pdf", "%PDF-", "application/pdf"},
      {"pdf whatever follows", "%PDF-" + png, "application/pdf"},
      {"pdf too short", "%PDF", std::nullopt},
      {"png", png, "image/png"},
      {"png prefix only", png.substr(0, 7), std::nullopt},
      {"jpeg", bytes({0xFF, 0xD8, 0xFF}), "image/jpeg"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a", "image/gif"},
      {"gif88a is not gif", "GIF88a", std::nullopt},
      {"webp", "RIFF" + bytes({0, 0, 0, 0}) + "WEBP", "image/webp"},
      {"riff without webp", "RIFF" + bytes({0, 0, 0, 0}) + "WAVE", std::nullopt},
      {"webp one byte short", "RIFF" + bytes({0, 0, 0, 0}) + "WEB", std::nullopt},
      {"tiff little endian", bytes({'I', 'I', '*', 0}), "image/tiff"},
      {"tiff big endian", bytes({'M', 'M', 0, '*'}), "image/tiff"},
      {"bmp", bmp, "image/bmp"},
      {"bmp with reserved bytes set", "BM" + bytes({1, 2, 3, 4, 0, 0, 0, 1}), std::nullopt},
      {"zip local header", bytes({'P', 'K', 3, 4}), "application/zip"},
      {"zip empty archive", bytes({'P', 'K', 5, 6}), "application/zip"},
      {"gzip two bytes", bytes({0x1F, 0x8B}), "application/gzip"},
      {"gzip one byte", bytes({0x1F}), std::nullopt},
      {"7z", bytes({'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}), "application/x-7z-compressed"},
      {"rar", bytes({'R', 'a', 'r', '!', 0x1A, 0x07}), "application/vnd.rar"},
      {"ole", ole, "application/x-ole-storage"},
      {"rtf", "{\\rtf1", "application/rtf"},
      {"calendar", "BEGIN:VCALENDAR", "text/calendar"},
      {"calendar 14 bytes", "BEGIN:VCALENDA", std::nullopt},
      {"calendar is case sensitive", "begin:vcalendar", std::nullopt},
      {"mp3 with id3", "ID3", "audio/mpeg"},
      {"mp4", bytes({0, 0, 0, 0x18}) + "ftypisom", "video/mp4"},
      {"ftyp in 11 bytes", bytes({0, 0, 0, 0x18}) + "ftypiso", std::nullopt},
      {"text", "hello, world", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_mime(as_bytes(c.input)), c.want);
  }
}

// Beyond plain table rows, the cases cover mixed case, parameters, surrounding blanks and the two
// office prefixes. "; charset=utf-8" leaves nothing once the parameters are cut, so it has no
// family, just like the empty string.
TEST(AttachmentIntegrity, FamiliesGroupContainerFormats) {
  struct Case {
    std::string mime;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"application/pdf", "pdf"},
      {"Image/JPEG; name=a.jpg", "jpeg"},
      {"image/jpg", "jpeg"},
      {"  image/pjpeg  ", "jpeg"},
      {"image/x-ms-bmp", "bmp"},
      {"application/epub+zip", "zip"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "zip"},
      {"application/vnd.oasis.opendocument.text", "zip"},
      {"application/x-gzip", "gzip"},
      {"application/x-rar-compressed", "rar"},
      {"application/msword", "ole"},
      {"application/vnd.ms-outlook", "ole"},
      {"text/rtf", "rtf"},
      {"text/calendar; method=REQUEST", "calendar"},
      {"audio/mp3", "mp3"},
      {"video/quicktime", "mp4"},
      {"text/csv", "text"},
      {"application/octet-stream", std::nullopt},
      {"message/rfc822", std::nullopt},
      {"image/svg+xml", std::nullopt},
      {"; charset=utf-8", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(family(c.mime), c.want);
  }
}

TEST(AttachmentIntegrity, EveryDetectableTypeHasAFamily) {
  // Kept by hand, because the detection table is private to its source file. A newly detected type
  // has to be added here too, or this test will not notice a missing family.
  const std::vector<std::string> detected = {"application/pdf",     "image/png",
                                             "image/jpeg",          "image/gif",
                                             "image/webp",          "image/tiff",
                                             "image/bmp",           "application/zip",
                                             "application/gzip",    "application/x-7z-compressed",
                                             "application/vnd.rar", "application/x-ole-storage",
                                             "application/rtf",     "text/calendar",
                                             "audio/mpeg",          "video/mp4"};
  for (const auto& mime : detected) {
    SCOPED_TRACE(mime);
    EXPECT_TRUE(family(mime).has_value());
  }
}

TEST(AttachmentIntegrity, MismatchOnlyWhenBothFamiliesAreKnownAndDiffer) {
  struct Case {
    std::string name;
    std::optional<std::string> declared;
    std::optional<std::string> detected;
    // Three outcomes: no value when nothing was declared, false when no conflict can be shown,
    // true when the families conflict.
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"no declared type", std::nullopt, "application/pdf", std::nullopt},
      {"blank declared type", "   ", "application/pdf", std::nullopt},
      {"same family", "image/jpg", "image/jpeg", false},
      {"docx is a zip", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       "application/zip", false},
      {"word is ole storage", "application/msword", "application/x-ole-storage", false},
      {"text declared, pdf detected", "text/plain", "application/pdf", true},
      {"nothing detected", "text/plain", std::nullopt, false},
      {"declared family unknown", "application/octet-stream", "application/zip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole optionals keeps an absent verdict apart from false; a plain truth check
    // would only see whether a value is present.
    EXPECT_EQ(mime_mismatch(c.declared, c.detected), c.want);
  }
}

}  // namespace
}  // namespace orlin::writer::attachment_integrity
