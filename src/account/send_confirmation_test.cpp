/*
 * Checks the digest function against known SHA-256 values, then runs a table of tokens through the
 * token reader. The table covers the reader's three results: a digest, no digest part, and a
 * refusal with its exact text.
 */
#include "account/send_confirmation.h"

#include <gtest/gtest.h>

#include <string>

namespace orlin::account {
namespace {

const std::string kDigestAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(SendContentDigest, IsLowercaseHexSha256) {
  EXPECT_EQ(send_content_digest(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(send_content_digest("abc"), kDigestAbc);
  // The bytes are taken as they are: a line ending changes the digest.
  EXPECT_NE(send_content_digest("abc\r\n"), send_content_digest("abc\n"));
}

TEST(ConfirmedContentDigest, ReadsTheLastDigestPart) {
  struct Case {
    const char* name;
    std::string token;
    // "none": no digest part; "malformed": refused; otherwise the digest
    std::string want;
  };
  // The bad digests are made from the good one with a single fault each: here one digit is
  // missing, and below the leading "b" becomes "B".
  const std::string d63 = kDigestAbc.substr(0, 63);
  std::string upper = kDigestAbc;
  upper[0] = 'B';
  // In the two-part token the 64 zeros are a well-formed digest themselves, so a reader that
  // stopped at the first marker would return them and fail the comparison.
  const Case cases[] = {
      {"valid", "n1;sha256=" + kDigestAbc, kDigestAbc},
      {"two parts read from the last", "n1;sha256=" + std::string(64, '0') + ";sha256=" + kDigestAbc,
       kDigestAbc},
      {"no marker", "just-a-nonce", "none"},
      {"empty token", "", "none"},
      {"63 hex digits", "n1;sha256=" + d63, "malformed"},
      {"65 hex digits", "n1;sha256=" + kDigestAbc + "0", "malformed"},
      {"upper-case digit", "n1;sha256=" + upper, "malformed"},
      {"empty nonce", ";sha256=" + kDigestAbc, "malformed"},
      {"blank nonce", " \t;sha256=" + kDigestAbc, "malformed"},
      {"trailing space", "n1;sha256=" + kDigestAbc + " ", "malformed"},
      {"empty digest", "n1;sha256=", "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = confirmed_content_digest(c.token);
    if (c.want == "malformed") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(),
                "the intent token's confirmed-content digest is malformed (expected "
                "`<nonce>;sha256=<64 lowercase hex>`)");
    } else if (c.want == "none") {
      ASSERT_TRUE(got);
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got);
      // The fallback text makes an absent digest fail as a mismatch instead of reading an empty
      // optional.
      EXPECT_EQ(got->value_or("<none>"), c.want);
    }
  }
}

}  // namespace
}  // namespace orlin::account
