#include "imap/send_safety.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/ids.h"

namespace orlin::imap {
namespace {

using Kind = core::ProviderError::Kind;

const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(SendSafety, ContentDigest) {
  EXPECT_EQ(send_content_digest(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(send_content_digest("abc"), kAbcDigest);
}

TEST(SendSafety, IntentTokenForms) {
  const std::string malformed(kMalformedIntentDigest);
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> digest;  // none: malformed
  };
  std::string upper = kAbcDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.digest);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), malformed);
    }
  }
}

TEST(SendSafety, BindConfirmedBytes) {
  const std::string message = "From: a@x.test\r\nSubject: s\r\n\r\nbody\r\n";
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
  one_byte[message.size() - 3] = 'Y';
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

TEST(SendSafety, StampMessageId) {
  const auto at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(1'700'000'000'123'456'789)));
  const std::string message = "From: Ann <ann@Example.ORG>\r\nSubject: hi\r\n\r\nbody\r\n";
  const StampedMessage s = stamp_message_id("acct-1", "draft.7", message, at);
  // Golden: SHA-256 over "acct-1\0draft.7\01700000000123456789\0" + message.
  EXPECT_EQ(s.message_id, "<orlin.599f784cb723ca0054e00abc022d0852@Example.ORG>");
  EXPECT_EQ(s.bytes, "Message-ID: " + s.message_id + "\r\n" + message);
  // Another instant gives another identifier; a clock before 1970 counts as 0.
  EXPECT_NE(stamp_message_id("acct-1", "draft.7", message, at + std::chrono::seconds(1))
                .message_id,
            s.message_id);
  const auto before = std::chrono::system_clock::time_point(-std::chrono::hours(1));
  EXPECT_EQ(stamp_message_id("a", "d", "x", before).message_id,
            stamp_message_id("a", "d", "x", std::chrono::system_clock::time_point{}).message_id);

  struct Case {
    const char* name;
    std::string from_line;
    std::string domain;
  };
  const std::vector<Case> cases = {
      {"bracketed after a display name keeps its case", "From: \"A, B\" <a@Mail.Example-1.com>\r\n",
       "Mail.Example-1.com"},
      {"bare address", "From: a@example.net\r\n", "example.net"},
      {"trailing brackets removed", "From: <a@example.net>>>\r\n", "example.net"},
      {"folded value", "From: Ann\r\n <ann@fold.example>\r\n", "fold.example"},
      {"non-ASCII letter", "From: a@exa\xC3\xB1o.es\r\n", "localhost"},
      {"underscore", "From: a@bad_domain.test\r\n", "localhost"},
      {"nothing after the at sign", "From: a@\r\n", "localhost"},
      {"no at sign", "From: Ann <ann>\r\n", "localhost"},
      {"no From field", "Subject: x\r\n", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StampedMessage m = stamp_message_id("a", "d", c.from_line + "\r\nbody", at);
    ASSERT_EQ(m.message_id.size(), std::string("<orlin.@>").size() + 32 + c.domain.size());
    EXPECT_TRUE(m.message_id.starts_with("<orlin."));
    for (char h : m.message_id.substr(7, 32)) {
      EXPECT_TRUE((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f'));
    }
    EXPECT_EQ(m.message_id.substr(39), "@" + c.domain + ">");
  }
}

TEST(SendSafety, DraftIds) {
  const std::string tail =
      ": ids are stamped into a message header and into an IMAP SEARCH string, so they must be "
      "1..=128 chars of [A-Za-z0-9._+:-]";
  struct Case {
    const char* name;
    std::string id;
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

TEST(SendSafety, StripAndStampDraftId) {
  struct Case {
    const char* name;
    std::string in;
    std::string stripped;
    bool round_trip = true;  // false where a stamped line would adopt a leading continuation
  };
  const std::vector<Case> cases = {
      {"folded header in any case, body untouched",
       "From: a\r\nx-orlin-draft-id: old\r\n\tcontinued\r\nSubject: s\r\n\r\n"
       "X-Orlin-Draft-Id: in body\r\n",
       "From: a\r\nSubject: s\r\n\r\nX-Orlin-Draft-Id: in body\r\n"},
      {"several fields, LF endings",
       "X-Orlin-Draft-Id: 1\nA: b\n c\nX-ORLIN-DRAFT-ID:2\n\nbody\n", "A: b\n c\n\nbody\n"},
      {"blank before the colon is another name", "X-Orlin-Draft-Id : 1\r\n\r\nb",
       "X-Orlin-Draft-Id : 1\r\n\r\nb"},
      {"longer name is kept", "X-Orlin-Draft-Ids: 1\r\n\r\nb", "X-Orlin-Draft-Ids: 1\r\n\r\nb"},
      {"continuation at the top is kept", " lead\r\nX-Orlin-Draft-Id: 1\r\n\r\n",
       " lead\r\n\r\n", false},
      {"no blank line: all header", "X-Orlin-Draft-Id: 1\r\nA: b", "A: b"},
      {"lines without colon and with leading colon stay", "junk\n: x\nX-Orlin-Draft-Id: 1\n\n",
       "junk\n: x\n\n"},
      {"CRLFCRLF first decides the block",
       "A: 1\n\nX-Orlin-Draft-Id: body-ish\r\n\r\nrest",
       "A: 1\n\n\r\nrest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_draft_id(c.in), c.stripped);
    const std::string stamped = stamp_draft_id(c.in, "new-id");
    EXPECT_EQ(stamped, "X-Orlin-Draft-Id: new-id\r\n" + c.stripped);
    if (!c.round_trip) continue;
    // Stamping again replaces, never adds: one draft-id header, the latest.
    EXPECT_EQ(stamp_draft_id(stamped, "newer"), "X-Orlin-Draft-Id: newer\r\n" + c.stripped);
    EXPECT_EQ(strip_draft_id(stamped), c.stripped);
  }
}

TEST(SendSafety, SearchValuesAndHeaderMatches) {
  struct Searchable {
    std::string id;
    bool ok;
  };
  const std::vector<Searchable> searchable = {
      {"a@b", true},        {"ab", false},          {std::string(998, 'x'), true},
      {std::string(999, 'x'), false}, {"<a b@c>", false}, {"a\"b@c", false},
      {"a\\b@c", false},    {"caf\xC3\xA9@x", false}, {"<a@b>", true},
  };
  for (const auto& c : searchable) {
    SCOPED_TRACE(c.id.substr(0, 20));
    EXPECT_EQ(searchable_message_id(c.id), c.ok);
  }

  EXPECT_EQ(header_search_value_for("imap/abc@x.test"), "abc@x.test");
  EXPECT_EQ(header_search_value_for("abc@x.test"), "abc@x.test");
  EXPECT_EQ(header_search_value_for("imap/imap/a@b"), "imap/a@b");
  EXPECT_EQ(header_search_value_for("imap/3vQB7B6MrGQZaxCuFg4oh"), "");

  const std::string hashed = "imap/" + ids::message_id("acct", "inner@x.test");
  struct Match {
    const char* name;
    std::string key;
    std::string value;
    bool matches;
  };
  const std::vector<Match> matches = {
      {"bracketed value, hashed key of the inner text", hashed, "<inner@x.test>", true},
      {"bracketed value, key equal to the inner text", "imap/inner@x.test", "<inner@x.test>",
       true},
      {"white space around the brackets", hashed, "  <inner@x.test>\t", true},
      {"blanks inside the brackets", hashed, "< inner@x.test >", true},
      {"bare value", hashed, "inner@x.test", true},
      {"key without prefix equal to the value", "inner@x.test", "inner@x.test", true},
      {"hashed over the bracketed text", "imap/" + ids::message_id("acct", "<inner@x.test>"),
       "<inner@x.test>", true},
      {"other account", "imap/" + ids::message_id("other", "inner@x.test"), "<inner@x.test>",
       false},
      {"other id", hashed, "<other@x.test>", false},
      {"blank value", "imap/", "   ", false},
      {"lone bracket", hashed, "<", false},
  };
  for (const auto& c : matches) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_id_header_matches("acct", c.key, c.value), c.matches);
  }
}

TEST(SendSafety, InReplyToHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"simple", "From: a\r\nIn-Reply-To: <x@y>\r\n\r\nbody", "<x@y>"},
      {"folded", "in-reply-to: <x@y>\r\n  <z@w> \r\n\r\n", "<x@y> <z@w>"},
      {"last non-empty wins", "In-Reply-To: <1@a>\nIn-Reply-To: <2@a>\nIn-Reply-To:   \n\n",
       "<2@a>"},
      {"only in the header block", "Subject: s\n\nIn-Reply-To: <x@y>\n", std::nullopt},
      {"name must be exact", "In-Reply-To-X: <x@y>\nIn-Reply-To : <z@w>\n\n", std::nullopt},
      {"continuation without a field is ignored", " <x@y>\nA: b\n\n", std::nullopt},
      {"open at the end", "A: b\nIn-Reply-To: <end@y>", "<end@y>"},
      {"invalid UTF-8 replaced", "In-Reply-To: <caf\xE9@y>\n\n", "<caf\xEF\xBF\xBD@y>"},
      {"absent", "A: b\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_reply_to_header(c.bytes), c.want);
  }
}

TEST(SendSafety, RefusalTexts) {
  struct Case {
    const char* name;
    core::ProviderError error;
    Kind kind;
    std::string text;
  };
  const core::ProviderError lost = core::ProviderError::network("connection reset");
  std::vector<Case> cases;
  cases.push_back({"unrecorded", unrecorded_send("d1", "disk full"), Kind::PreTransport,
                   "send_draft refused before SMTP: the send of draft 'd1' could not be recorded "
                   "durably (disk full) \u2014 nothing was sent"});
  cases.push_back({"unreadable", journal_unreadable("d1", "bad row"), Kind::PreTransport,
                   "send_draft refused before SMTP: the durable send record of draft 'd1' could "
                   "not be read (bad row) \u2014 nothing was sent"});
  cases.push_back(
      {"uncertain", uncertain_send("d1", lost), Kind::Network,
       "[send-uncertain] the outgoing mail server may already have accepted draft 'd1' \u2014 "
       "its reply was lost (" +
           lost.text() +
           "). Orlin recorded this attempt and will NOT send this draft again; check Sent or "
           "with the recipients, and if it did not arrive send it again as a new message"});
  const std::string uncertain_earlier =
      "[send-uncertain] draft 'd1' was handed to the outgoing mail server earlier and Orlin "
      "never learned whether it was accepted, so it will NOT be sent again automatically "
      "\u2014 check Sent or with the recipients, and if it did not arrive send it again as a new "
      "message";
  const std::string already =
      "draft 'd1' was already sent (the mail server accepted it); Orlin will not send it again";
  cases.push_back({"submitted", refuse_recorded_send("d1", SendRecordState::Submitted),
                   Kind::Network, uncertain_earlier});
  for (auto state : {SendRecordState::Accepted, SendRecordState::FilingFailed,
                     SendRecordState::Filed, SendRecordState::FiledRetained}) {
    cases.push_back({"already sent", refuse_recorded_send("d1", state), Kind::NotFound, already});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.detail(), c.text);
  }
  EXPECT_EQ(retained_in_drafts("d1"), "imap-drafts:d1");
}

}  // namespace
}  // namespace orlin::imap
