/*
 * Checks the confirmed-content and draft-id functions against fixed tables of inputs and exact
 * outputs. Each test except the digest one loops over a local Case table, where an empty optional
 * stands for one of the two outcomes, and SCOPED_TRACE puts the case name into a failure report.
 * Digest and token parsing are tested on their own first, then through the binding that combines
 * them. The header tests run strip and stamp on the same inputs, so the two are also checked as
 * inverses. Refusal texts are compared in full, so rewording a message means changing it here too.
 */
#include "sending/confirmed_send.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace orlin::sending {
namespace {

using Kind = core::ProviderError::Kind;

// The digest of "abc", checked against the function in the first test and reused elsewhere as a
// well-formed 64-digit value from which the malformed tokens are cut.
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ConfirmedSend, ContentDigest) {
  // Empty input is not an error: it has a digest of its own like other content.
  EXPECT_EQ(send_content_digest(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(send_content_digest("abc"), kAbcDigest);
}

// A token either yields the digest after its last marker or fails with the one malformed text; no
// case falls back to accepting a token unchecked.
TEST(ConfirmedSend, IntentTokenForms) {
  const std::string malformed(kMalformedIntentDigest);
  struct Case {
    const char* name;
    std::string token;
    // The expected value is the bare digest, without nonce or marker.
    std::optional<std::string> digest;  // none: malformed
  };
  std::string upper = kAbcDigest;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  // Digits stay as they are, so only the letters a to f make this token differ from the accepted
  // one.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The length cases sit one digit either side of 64: substr(1) drops the first digit and leaves
  // 63, and appending "0" gives 65. In "last marker wins" the nonce is everything before the
  // second marker, "x;sha256=zz". The blank nonce ends in a no-break space, which is not ASCII, so
  // a blank check limited to ASCII would wrongly accept it.
  const std::vector<Case> cases = {
      {"plain", "n1;sha256=" + kAbcDigest, kAbcDigest},
      {"nonce with inner blanks", " a b ;sha256=" + kAbcDigest, kAbcDigest},
      {"last marker wins", "x;sha256=zz;sha256=" + kAbcDigest, kAbcDigest},
      {"no digest at all is refused", "just-a-nonce", std::nullopt},
      {"empty token", "", std::nullopt},
      {"upper-case hex", "n;sha256=" + upper, std::nullopt},
      {"63 digits", "n;sha256=" + kAbcDigest.substr(1), std::nullopt},
      {"65 digits", "n;sha256=" + kAbcDigest + "0", std::nullopt},
      {"blank nonce", " \t\u00A0;sha256=" + kAbcDigest, std::nullopt},
      {"empty nonce", ";sha256=" + kAbcDigest, std::nullopt},
      {"trailing newline", "n;sha256=" + kAbcDigest + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = confirmed_content_digest(c.token);
    if (c.digest) {
      // ASSERT stops the whole test here, because reading the value of a failed result below would
      // not be valid.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.digest);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), malformed);
    }
  }
}

// Separates the two reasons for refusal: a well-formed token whose digest does not match, and a
// token that holds no usable digest. Both carry the same frame around the reason and name the
// draft.
TEST(ConfirmedSend, BindConfirmedBytes) {
  const std::string message = "From: a@x.test\r\nSubject: s\r\n\r\nbody\r\n";
  // The token is made with the function under test, so this case proves that the two sides agree;
  // the fixed digests in the first test prove the hash itself.
  const std::string token = "nonce;sha256=" + send_content_digest(message);
  const std::string mismatch =
      "send_draft refused: the draft's bytes are not the bytes that were confirmed "
      "(confirmed-content digest mismatch) \u2014 nothing was sent (draft 'd1')";
  const std::string malformed = "send_draft refused: " + std::string(kMalformedIntentDigest) +
                                " \u2014 nothing was sent (draft 'd1')";
  struct Case {
    const char* name;
    std::string token;
    std::string bytes;
    std::optional<std::string> refusal;
  };
  std::string one_byte = message;
  // The message ends in "body\r\n", so size - 3 is the "y", and only its case changes. The length
  // stays equal, so a length comparison could not catch it.
  one_byte[message.size() - 3] = 'Y';
  // Same text with bare LF endings: line endings count as content and are not normalised before
  // hashing.
  std::string lf_only = "From: a@x.test\nSubject: s\n\nbody\n";
  const std::vector<Case> cases = {
      {"confirmed bytes", token, message, std::nullopt},
      {"one byte changed", token, one_byte, mismatch},
      {"CRLF rewritten as LF", token, lf_only, mismatch},
      {"token without digest", "nonce", message, malformed},
      {"malformed digest", "nonce;sha256=abc", message, malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = bind_confirmed_bytes("d1", c.token, c.bytes);
    if (!c.refusal) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Unsupported);
    EXPECT_EQ(r.error().detail(), *c.refusal);
  }
}

TEST(ConfirmedSend, DraftIds) {
  const std::string tail =
      ": ids are stamped into a message header and into an IMAP SEARCH string, so they must be "
      "1..=128 chars of [A-Za-z0-9._+:-]";
  struct Case {
    const char* name;
    std::string id;
    // The id as the message must show it, including the surrounding quotes.
    std::optional<std::string> quoted;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"every allowed byte", "Az09._+:-", std::nullopt},
      {"128 bytes", std::string(128, 'd'), std::nullopt},
      {"empty", "", "\"\""},
      {"129 bytes", std::string(129, 'd'), "\"" + std::string(129, 'd') + "\""},
      {"space", "a b", "\"a b\""},
      {"slash", "a/b", "\"a/b\""},
      {"double quote and backslash escaped", "a\"b\\", "\"a\\\"b\\\\\""},
      {"line breaks escaped", "a\r\nb", "\"a\\r\\nb\""},
      {"other control", std::string("a\x1b", 2), "\"a\\u{1b}\""},
      {"non-ASCII letter", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = validate_draft_id(c.id);
    if (!c.quoted) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Unsupported);
    EXPECT_EQ(r.error().detail(), "refusing draft id " + *c.quoted + tail);
  }
}

TEST(ConfirmedSend, StripAndStampDraftId) {
  struct Case {
    const char* name;
    std::string in;
    std::string stripped;
    // With " lead" at the top, stamping gives "X-Orlin-Draft-Id: new-id\r\n lead", so the line now
    // continues the stamped field and a second strip would remove it as well.
    bool round_trip = true;  // false where a stamped line would adopt a leading continuation
  };
  // In the last case the LFLF comes earlier in the text, but CRLFCRLF is looked for first, so the
  // field between them still belongs to the header and is removed. The first case holds the same
  // field name in the body, where it has to survive.
  const std::vector<Case> cases = {
      {"folded header in any case, body untouched",
       "From: a\r\nx-orlin-draft-id: old\r\n\tcontinued\r\nSubject: s\r\n\r\n"
       "X-Orlin-Draft-Id: in body\r\n",
       "From: a\r\nSubject: s\r\n\r\nX-Orlin-Draft-Id: in body\r\n"},
      {"several fields, LF endings", "X-Orlin-Draft-Id: 1\nA: b\n c\nX-ORLIN-DRAFT-ID:2\n\nbody\n",
       "A: b\n c\n\nbody\n"},
      {"blank before the colon is another name", "X-Orlin-Draft-Id : 1\r\n\r\nb",
       "X-Orlin-Draft-Id : 1\r\n\r\nb"},
      {"longer name is kept", "X-Orlin-Draft-Ids: 1\r\n\r\nb", "X-Orlin-Draft-Ids: 1\r\n\r\nb"},
      {"continuation at the top is kept", " lead\r\nX-Orlin-Draft-Id: 1\r\n\r\n", " lead\r\n\r\n",
       false},
      {"no blank line: all header", "X-Orlin-Draft-Id: 1\r\nA: b", "A: b"},
      {"lines without colon and with leading colon stay", "junk\n: x\nX-Orlin-Draft-Id: 1\n\n",
       "junk\n: x\n\n"},
      {"CRLFCRLF first decides the block", "A: 1\n\nX-Orlin-Draft-Id: body-ish\r\n\r\nrest",
       "A: 1\n\n\r\nrest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_draft_id(c.in), c.stripped);
    const std::string stamped = stamp_draft_id(c.in, "new-id");
    // The expected text is built from the stripped form, so an old field must be gone before the
    // new one goes on top.
    EXPECT_EQ(stamped, "X-Orlin-Draft-Id: new-id\r\n" + c.stripped);
    if (!c.round_trip) continue;
    // Stamping again replaces, never adds: one draft-id header, the latest.
    EXPECT_EQ(stamp_draft_id(stamped, "newer"), "X-Orlin-Draft-Id: newer\r\n" + c.stripped);
    EXPECT_EQ(strip_draft_id(stamped), c.stripped);
  }
}

// A message already names its draft only when every draft-id field in its header names that
// draft; one field naming another draft, or none at all, and it does not.
TEST(ConfirmedSend, CarriesDraftId) {
  struct Case {
    const char* name;
    std::string bytes;
    bool carries;
  };
  // Each message is checked against the id "d1". In "folded value" the id stands on the
  // continuation line and still counts, while in "folded on into more" the continuation adds text,
  // so the unfolded value is longer than the id. "d10" and "D1" show that the comparison is exact,
  // by length and by case.
  const std::vector<Case> cases = {
      {"first line", "X-Orlin-Draft-Id: d1\r\nFrom: a\r\n\r\nbody", true},
      {"fifth header", "From: a\r\nTo: b\r\nSubject: s\r\nDate: x\r\nX-Orlin-Draft-Id: d1\r\n\r\nb",
       true},
      {"last header, lower case, LF endings", "From: a\nx-orlin-draft-id: d1\n\nbody\n", true},
      {"white space around the value, and no space after the colon",
       "A: 1\r\nX-ORLIN-DRAFT-ID:\t d1 \t\r\n\r\n", true},
      {"folded value", "A: 1\r\nX-Orlin-Draft-Id:\r\n d1\r\n\r\n", true},
      {"two fields naming the draft", "X-Orlin-Draft-Id: d1\r\nA: 1\r\nx-orlin-draft-id: d1\r\n\r\n",
       true},
      {"no blank line: all header", "A: 1\r\nX-Orlin-Draft-Id: d1", true},
      {"no field", "From: a\r\n\r\nbody", false},
      {"only in the body", "From: a\r\n\r\nX-Orlin-Draft-Id: d1\r\n", false},
      {"another draft", "From: a\r\nX-Orlin-Draft-Id: d2\r\n\r\n", false},
      {"the id only as a prefix", "X-Orlin-Draft-Id: d10\r\n\r\n", false},
      {"value in another case", "X-Orlin-Draft-Id: D1\r\n\r\n", false},
      {"folded on into more", "X-Orlin-Draft-Id: d1\r\n x\r\n\r\n", false},
      {"blank value", "X-Orlin-Draft-Id: \r\n\r\n", false},
      {"two fields, one naming another draft",
       "X-Orlin-Draft-Id: d1\r\nA: 1\r\nX-Orlin-Draft-Id: d2\r\n\r\n", false},
      {"blank before the colon is another name", "X-Orlin-Draft-Id : d1\r\n\r\n", false},
      {"longer name", "X-Orlin-Draft-Ids: d1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(carries_draft_id(c.bytes, "d1"), c.carries);
  }
}

}  // namespace
}  // namespace orlin::sending
