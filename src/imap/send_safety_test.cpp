/*
 * Checks the send helpers against fixed values: one golden Message-ID, tables of header and search
 * cases, and the exact wording of the refusals. The texts are compared in full because the marker
 * at their start and the error kind together tell the offline queue what to do. Times are passed
 * in explicitly, so no result depends on the clock of the machine.
 */
#include "imap/send_safety.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/ids.h"

namespace orlin::imap {
namespace {

using Kind = core::ProviderError::Kind;

TEST(SendSafety, StampMessageId) {
  // The cast is needed because the clock's own tick may be coarser than a nanosecond, and a time
  // point does not convert to a coarser one by itself.
  const auto at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(1'700'000'000'123'456'789)));
  // The mixed case of the domain must survive in the identifier.
  const std::string message = "From: Ann <ann@Example.ORG>\r\nSubject: hi\r\n\r\nbody\r\n";
  const StampedMessage s = stamp_message_id("acct-1", "draft.7", message, at);
  // Golden: SHA-256 over "acct-1\0draft.7\01700000000123456789\0" + message.
  EXPECT_EQ(s.message_id, "<orlin.599f784cb723ca0054e00abc022d0852@Example.ORG>");
  // The message follows the new field unchanged, with no blank line in between, so the field joins
  // the existing header block.
  EXPECT_EQ(s.bytes, "Message-ID: " + s.message_id + "\r\n" + message);
  // Another instant gives another identifier; a clock before 1970 counts as 0.
  EXPECT_NE(stamp_message_id("acct-1", "draft.7", message, at + std::chrono::seconds(1))
                .message_id,
            s.message_id);
  // An hour before the epoch is a negative count and must hash like the epoch itself, which a
  // default time point stands for.
  const auto before = std::chrono::system_clock::time_point(-std::chrono::hours(1));
  EXPECT_EQ(stamp_message_id("a", "d", "x", before).message_id,
            stamp_message_id("a", "d", "x", std::chrono::system_clock::time_point{}).message_id);

  struct Case {
    const char* name;
    std::string from_line;
    std::string domain;
  };
  // The first four rows yield a domain from the address; the rest fall back to "localhost",
  // because a character is not allowed, the domain is empty, or there is no '@' or no From field.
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
    // The row's own line end and this one together make the blank line that closes the header
    // block.
    const StampedMessage m = stamp_message_id("a", "d", c.from_line + "\r\nbody", at);
    // The fixed text "<orlin.@>" has 9 characters; with 32 digits and the 11 of "example.net" the
    // total is 52.
    ASSERT_EQ(m.message_id.size(), std::string("<orlin.@>").size() + 32 + c.domain.size());
    EXPECT_TRUE(m.message_id.starts_with("<orlin."));
    // "<orlin." takes places 0 to 6, so the digits fill 7 to 38 and the '@' stands at 39.
    for (char h : m.message_id.substr(7, 32)) {
      EXPECT_TRUE((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f'));
    }
    EXPECT_EQ(m.message_id.substr(39), "@" + c.domain + ">");
  }
}

TEST(SendSafety, SearchValuesAndHeaderMatches) {
  struct Searchable {
    std::string id;
    bool ok;
  };
  // Both ends of the length range appear: 3 and 998 bytes pass, 2 and 999 do not. The other
  // refusals contain a blank, a quote, a backslash or a byte above 0x7E.
  const std::vector<Searchable> searchable = {
      {"a@b", true},        {"ab", false},          {std::string(998, 'x'), true},
      {std::string(999, 'x'), false}, {"<a b@c>", false}, {"a\"b@c", false},
      {"a\\b@c", false},    {"caf\xC3\xA9@x", false}, {"<a@b>", true},
  };
  for (const auto& c : searchable) {
    // Shortened so that the ids of nearly a thousand characters do not flood the output.
    SCOPED_TRACE(c.id.substr(0, 20));
    EXPECT_EQ(searchable_message_id(c.id), c.ok);
  }

  EXPECT_EQ(header_search_value_for("imap/abc@x.test"), "abc@x.test");
  EXPECT_EQ(header_search_value_for("abc@x.test"), "abc@x.test");
  // Only one prefix is removed; the second belongs to the value.
  EXPECT_EQ(header_search_value_for("imap/imap/a@b"), "imap/a@b");
  EXPECT_EQ(header_search_value_for("imap/3vQB7B6MrGQZaxCuFg4oh"), "");

  // Derived from the text without brackets, so a bracketed header value matches only after its
  // brackets are taken off.
  const std::string hashed = "imap/" + ids::message_id("acct", "inner@x.test");
  struct Match {
    const char* name;
    std::string key;
    std::string value;
    bool matches;
  };
  // The keys come in three forms: hashed over the inner text, hashed over the text with its
  // brackets, and the plain Message-ID with or without the prefix. The refused rows change one
  // thing each, such as the account or the id, or give a value with nothing usable in it.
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
  // In the folded row the field name is in lower case and the second line is trimmed before it is
  // joined, giving "<x@y> <z@w>" with one blank. In the repeated row the third field is empty, so
  // the second one stays the result. The row that is open at the end has no final line break, so
  // its field is finished only after the loop.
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
  // The uncertain text quotes the whole text of this error, so the expected string below calls
  // text() too instead of spelling it out.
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
  // Differs from the text of a reply lost just now: here an earlier attempt was found in the
  // record, and no underlying error is quoted.
  const std::string uncertain_earlier =
      "[send-uncertain] draft 'd1' was handed to the outgoing mail server earlier and Orlin "
      "never learned whether it was accepted, so it will NOT be sent again automatically "
      "\u2014 check Sent or with the recipients, and if it did not arrive send it again as a new "
      "message";
  const std::string already =
      "draft 'd1' was already sent (the mail server accepted it); Orlin will not send it again";
  cases.push_back({"submitted", refuse_recorded_send("d1", sending::SendRecordState::Submitted),
                   Kind::Network, uncertain_earlier});
  // All four states must give the same kind and words, since each means that the server took the
  // message.
  for (auto state : {sending::SendRecordState::Accepted, sending::SendRecordState::FilingFailed,
                     sending::SendRecordState::Filed, sending::SendRecordState::FiledRetained}) {
    cases.push_back({"already sent", refuse_recorded_send("d1", state), Kind::NotFound, already});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    // Compares detail(), the message as it was passed in, and checks the kind separately.
    EXPECT_EQ(c.error.detail(), c.text);
  }
  EXPECT_EQ(retained_in_drafts("d1"), "imap-drafts:d1");
}

}  // namespace
}  // namespace orlin::imap
