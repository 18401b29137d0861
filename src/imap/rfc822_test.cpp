/*
 * Checks how identifiers come out of a whole parse, by rebuilding the expected key with
 * ids::message_key or ids::message_id and comparing it with the parsed message. The cases cover
 * the strong key, the weak key, the limit of the body sample and input that is no message at all.
 */
#include "imap/rfc822.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/ids.h"
#include "mime/message.h"

namespace orlin::imap {
namespace {

core::Message parse(std::string_view account, std::uint32_t uid, std::string_view raw) {
  return parse_rfc822(account, uid, {}, {}, raw);
}

// Takes a bare key and gives it the prefix that a parsed message carries in its identifier.
std::string published(std::string_view key) {
  return std::string(ids::kPublishedPrefix) + std::string(key);
}

TEST(ParseRfc822, IdentifiersFollowTheMessageKey) {
  const std::string with_id = "From: a@x.test\nMessage-ID: <same@x.test>\nSubject: s\n\nbody\n";
  const std::string other_body =
      "From: b@x.test\nMessage-ID: <same@x.test>\nSubject: other\n\ndifferent\n";
  const std::string without_id = "From: a@x.test\nSubject: s\nDate: Tue, 1 Jul 2025\n\nbody\n";

  // Strong form: the Message-ID alone decides, whatever the UID or the rest.
  const core::Message a = parse("acct", 1, with_id);
  EXPECT_EQ(a.message_id.text, published(ids::message_id("acct", "same@x.test")));
  EXPECT_EQ(a.thread_id.text, a.message_id.text);
  EXPECT_EQ(parse("acct", 99, other_body).message_id, a.message_id);
  EXPECT_NE(parse("other-acct", 1, with_id).message_id, a.message_id);

  // Weak form over the UID and the fallback texts: sender, raw Date, subject, body sample.
  const core::Message w1 = parse("acct", 1, without_id);
  // The raw Date keeps the blank after its colon, while sender and subject arrive without theirs.
  // A change to either trimming would change every weak key.
  EXPECT_EQ(w1.message_id.text,
            published(ids::message_key("acct", "", 1, "a@x.test", " Tue, 1 Jul 2025", "s",
                                       "body\n")));
  EXPECT_NE(parse("acct", 2, without_id).message_id, w1.message_id);
  EXPECT_EQ(parse("acct", 1, without_id).message_id, w1.message_id);

  // A blank Message-ID is no Message-ID.
  const core::Message blank =
      parse("acct", 1, "From: a@x.test\nMessage-ID:   \nSubject: s\nDate: Tue, 1 Jul 2025\n\nbody\n");
  // The parsed header must be absent too, not an empty string.
  EXPECT_EQ(blank.message_id_header, std::nullopt);
  EXPECT_EQ(blank.message_id, w1.message_id);
}

TEST(ParseRfc822, WeakKeyUsesAtMostA512ByteBodySample) {
  // The body is 510 + 3 + 87 = 600 bytes, so the sample has to be cut.
  std::string body(510, 'a');
  body += "\xE2\x82\xAC";  // bytes 511..513: a cut at 512 falls inside
  body += std::string(87, 'b');
  const std::string raw = "From: a@x.test\nContent-Type: text/plain; charset=utf-8\n\n" + body;
  // Only the 510 letters are expected: 512 would keep two of the three bytes of the euro sign, so
  // the cut moves back to the start of that character.
  EXPECT_EQ(parse("acct", 5, raw).message_id.text,
            published(ids::message_key("acct", "", 5, "a@x.test", "", "",
                                       std::string(510, 'a'))));
  // Bytes after the sample do not change the key.
  const std::string longer = raw + "more text past the sample";
  EXPECT_EQ(parse("acct", 5, longer).message_id, parse("acct", 5, raw).message_id);
}

TEST(ParseRfc822, NoMessageStillGetsAWeakKey) {
  // The explicit length is 3 control or invalid bytes plus the 8 of " garbage".
  const std::string raw("\x01\x02\xFF garbage", 11);
  const core::Message m = parse_rfc822_received("acct", 3, {}, {}, raw, std::nullopt);
  // With no header found, the whole input serves as the body sample, and the invalid byte 0xFF
  // enters the key as U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(m.message_id.text,
            published(ids::message_key("acct", "", 3, "", "", "", "\x01\x02\xEF\xBF\xBD garbage")));
  EXPECT_EQ(m.from.email, mime::kPlaceholderSender);
}

}  // namespace
}  // namespace orlin::imap
