// The attachment result the account message service sends for fetched and extracted
// attachments: the size cap, the refusal of empty bytes, the encoding, the digest and the
// declared-versus-detected type.
#include <gtest/gtest.h>

#include "account/message_service.h"

namespace orlin::account {
namespace {

namespace ev = core::engine_event;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

const std::vector<std::uint8_t> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};

core::AttachmentRef ref(std::string mime) {
  return core::AttachmentRef{"7/2:regular", "scan.pdf", std::move(mime), 12, std::nullopt};
}

// Unwraps the event for the tests. std::get throws std::bad_variant_access when attachment_success
// answers with another kind of event, which fails the running test.
ev::AttachmentResult result(std::uint64_t id, const std::vector<std::uint8_t>& bytes,
                            const std::optional<core::AttachmentRef>& r) {
  return std::get<ev::AttachmentResult>(attachment_success(id, bytes, r));
}

TEST(AttachmentResult, SizeCapAndEmptyBytes) {
  // 25 * 1024 * 1024 = 26,214,400, written out here so that a changed limit in the service shows
  // up as a failing case.
  const std::size_t cap = 26214400;
  struct Case {
    const char* name;
    std::size_t size;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"exactly 25 MiB", cap, std::nullopt},
      {"one byte more", cap + 1, "attachment exceeds 25 MiB download cap"},
      {"empty", 0, "attachment bytes are empty (0 bytes) \u2014 refused, not returned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = result(3, std::vector<std::uint8_t>(c.size, 'a'), ref("application/pdf"));
    EXPECT_EQ(r.request_id, 3u);
    EXPECT_EQ(r.ok, !c.error);
    EXPECT_EQ(r.error, c.error);
    if (c.error) {
      ev::AttachmentResult refused;
      refused.request_id = 3;
      refused.error = c.error;
      // A refusal is compared whole against an event holding nothing but the id and the error, so
      // a size, digest or file name carried over from the reference or the bytes fails the case.
      EXPECT_EQ(r, refused);
    } else {
      EXPECT_EQ(r.size_bytes, c.size);
      ASSERT_TRUE(r.data_base64);
      // Base64 turns each started group of 3 bytes into 4 characters: (26,214,400 + 2) / 3 =
      // 8,738,134 groups, so 34,952,536 characters at the cap.
      EXPECT_EQ(r.data_base64->size(), 4 * ((c.size + 2) / 3));
      EXPECT_EQ(r.data_base64->find('\n'), std::string::npos);
      EXPECT_EQ(r.sha256->size(), 64u);
    }
  }
}

TEST(AttachmentResult, EncodingDigestAndTypes) {
  const auto abc = result(1, bytes_of("abc"), std::nullopt);
  ev::AttachmentResult want;
  want.request_id = 1;
  want.ok = true;
  want.data_base64 = "YWJj";
  want.size_bytes = 3;
  want.sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(abc, want);  // fetched: no id, name, declared type or mismatch

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string declared;
    std::optional<std::string> detected;
    std::optional<bool> mismatch;
  };
  // Capitals, surrounding spaces and parameters of the declared type do not count as a mismatch. A
  // blank declared type leaves the verdict unset, while a declared type with unrecognised bytes
  // gives false, not unset.
  const Case cases[] = {
      {"pdf declared, png found", kPng, "application/pdf", "image/png", true},
      {"png declared with parameters", kPng, " IMAGE/PNG; name=x.png ", "image/png", false},
      {"blank declared type", kPng, "  ", "image/png", std::nullopt},
      {"bytes not recognised", bytes_of("plain words"), "application/pdf", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = result(2, c.bytes, ref(c.declared));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.detected_mime, c.detected);
    EXPECT_EQ(r.mime_mismatch, c.mismatch);
    EXPECT_EQ(r.attachment_id, "7/2:regular");
    EXPECT_EQ(r.filename, "scan.pdf");
    // The declared type comes back exactly as received, so the spaces and capitals of the second
    // case must survive the type comparison.
    EXPECT_EQ(r.declared_mime, c.declared);
  }
}

}  // namespace
}  // namespace orlin::account
