#include "imap/known_key.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "imap/ids.h"
#include "imap/imap_backend.h"
#include "mime/message.h"

namespace orlin::imap {
namespace {

const char* kDate = "Tue, 1 Jul 2025 10:00:00 +0200";

RawMessage raw(std::uint32_t uid, std::optional<std::string> from,
               std::optional<std::string> subject, std::optional<std::string> date) {
  RawMessage r;
  r.uid = uid;
  r.message_id = "<dup@x.test>";
  r.from = std::move(from);
  r.subject = std::move(subject);
  r.date = std::move(date);
  return r;
}

MsgMeta meta(std::string mailbox, std::uint32_t uid, const RawMessage& r) {
  MsgMeta m;
  m.headers.mid = r.message_id;
  m.headers.from = r.from;
  m.headers.subject = r.subject;
  m.headers.date = r.date ? mime::parse_rfc2822_date(*r.date) : std::nullopt;
  m.mailbox = std::move(mailbox);
  m.uid = uid;
  return m;
}

TEST(KnownKeyForRaw, SameMessageKeepsItsKeyAnotherGetsASibling) {
  const RawMessage first = raw(10, "Ann <ann@x.test>", "Hello", kDate);
  const std::string plain = first.message_id;
  const auto sibling_of = [&](const RawMessage& r) {
    return ids::sibling_key(r.message_id, r.from, r.subject, r.date);
  };

  MessageIndex index("acct");
  index.register_messages({{plain, meta("INBOX", 10, first)}});

  struct Case {
    const char* name;
    std::string mailbox;
    RawMessage copy;
    bool plain_key;
  };
  const std::vector<Case> cases = {
      {"unknown Message-ID", "INBOX",
       [] {
         RawMessage r = raw(3, "a", "b", kDate);
         r.message_id = "<fresh@x.test>";
         return r;
       }(),
       true},
      {"the very copy fetched again", "INBOX", first, true},
      {"copy elsewhere with equal sender (case, blanks), subject and instant", "Archive",
       raw(77, "  ann <ANN@x.test> ", " Hello\t", "Tue, 01 Jul 2025 08:00:00 +0000"), true},
      {"different subject", "Archive", raw(77, "Ann <ann@x.test>", "Hello again", kDate),
       false},
      {"different sender", "Archive", raw(77, "Bob <bob@x.test>", "Hello", kDate), false},
      {"different date", "Archive",
       raw(77, "Ann <ann@x.test>", "Hello", "Wed, 2 Jul 2025 10:00:00 +0200"), false},
      {"subject absent on one side", "Archive", raw(77, "Ann <ann@x.test>", std::nullopt, kDate),
       false},
      {"same UID in another mailbox is another copy", "Sent",
       raw(10, "Ann <ann@x.test>", "Hello", kDate), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = known_key_for_raw(index, {}, c.mailbox, c.copy);
    EXPECT_EQ(key, c.plain_key ? c.copy.message_id : sibling_of(c.copy));
  }
}

TEST(KnownKeyForRaw, BatchEntriesNewestFirstAndKnownSiblings) {
  const MessageIndex index("acct");
  const RawMessage a = raw(1, "a@x.test", "A", kDate);
  const RawMessage b = raw(2, "b@x.test", "B", kDate);
  const std::string sibling_b = ids::sibling_key(b.message_id, b.from, b.subject, b.date);

  // Within one batch: the second message with the same id gets the sibling key.
  std::vector<std::pair<std::string, MsgMeta>> batch;
  EXPECT_EQ(known_key_for_raw(index, batch, "INBOX", a), a.message_id);
  batch.emplace_back(a.message_id, meta("INBOX", 1, a));
  EXPECT_EQ(known_key_for_raw(index, batch, "INBOX", b), sibling_b);
  batch.emplace_back(sibling_b, meta("INBOX", 2, b));

  // A sibling key already in the batch is reused for another copy of that message.
  EXPECT_EQ(known_key_for_raw(index, batch, "Archive", raw(9, "b@x.test", "B", kDate)),
            sibling_b);

  // Newest first: a later batch entry under the plain key decides over an older one.
  std::vector<std::pair<std::string, MsgMeta>> twice = {
      {a.message_id, meta("INBOX", 1, a)}, {a.message_id, meta("INBOX", 5, b)}};
  EXPECT_EQ(known_key_for_raw(index, twice, "INBOX", raw(5, "x", "y", kDate)), a.message_id);
  EXPECT_EQ(known_key_for_raw(index, twice, "INBOX", raw(1, "a@x.test", "A", kDate)),
            ids::sibling_key(a.message_id, "a@x.test", "A", kDate));

  // Unreadable dates on both sides count as equal (no date).
  MessageIndex undated("acct");
  const RawMessage u = raw(4, "u@x.test", "U", "not a date");
  undated.register_messages({{u.message_id, meta("INBOX", 4, u)}});
  EXPECT_EQ(known_key_for_raw(undated, {}, "Trash", raw(8, "u@x.test", "U", std::nullopt)),
            u.message_id);
}

// Subjects and a name written as several base64 encoded-words, cut inside a character with
// "=" padding: GMime alone reads "J?" of both "Jürgen Müller: Rechnung März" and "Jürgen
// Schmidt: Urlaubsplanung", and "J? <j@x.test>" of the sender.
const std::string kCutRechnung =
    "=?UTF-8?B?SsM=?= =?UTF-8?B?vHJnZW4gTcO8bGxlcjogUmVjaG51bmcgTcOkcno=?=";
const std::string kCutUrlaub =
    "=?UTF-8?B?SsM=?= =?UTF-8?B?vHJnZW4gU2NobWlkdDogVXJsYXVic3BsYW51bmc=?=";
const std::string kCutName = "=?UTF-8?B?SsM=?= =?UTF-8?B?vHJnZW4gTcO8bGxlcg==?= <j@x.test>";

RawMessage fetched(std::uint32_t uid, const std::string& mid, const std::string& from,
                   const std::string& subject, const std::string& date) {
  FetchData d;
  d.uid = uid;
  d.header = "Message-ID: <" + mid + ">\r\nFrom: " + from +
             "\r\nTo: ann@x.test\r\nSubject: " + subject + "\r\nDate: " + date + "\r\n\r\n";
  return parse_raw_from_fetch(d, uid);
}

// Messages without references thread by subject: the index groups them by the subject as
// the message rows read it, so two that GMime alone reads alike stay apart, and one subject
// written in either form is one conversation.
TEST(FetchedHeadersInTheIndex, SubjectThreadingReadsSubjectsWhole) {
  struct Case {
    const char* name;
    std::string first, second;
    bool one_thread;
  };
  const Case kCases[] = {
      {"unrelated subjects cut alike", kCutRechnung, kCutUrlaub, false},
      {"one subject, cut and plain", kCutRechnung,
       "J\xc3\xbcrgen M\xc3\xbcller: Rechnung M\xc3\xa4rz", true},
      {"one subject, cut and answered", kCutUrlaub,
       "Re: =?UTF-8?Q?J=C3=BCrgen_Schmidt=3A_Urlaubsplanung?=", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MessageIndex index("acct");
    for (const auto& r :
         {fetched(1, "a@x.test", kCutName, c.first, kDate),
          fetched(2, "b@x.test", kCutName, c.second, "Wed, 2 Jul 2025 10:00:00 +0200")}) {
      index.register_messages(
          {{known_key_for_raw(index, {}, "INBOX", r), meta_from_raw("INBOX", r)}});
    }
    ASSERT_TRUE(index.tid_of("a@x.test") && index.tid_of("b@x.test"));
    EXPECT_EQ(*index.tid_of("a@x.test") == *index.tid_of("b@x.test"), c.one_thread);
    EXPECT_EQ(index.live("a@x.test")->headers.from, "J\xc3\xbcrgen M\xc3\xbcller <j@x.test>");
  }
}

// An index written before subjects and names were read whole holds GMime's reading of them.
// A copy fetched now of a message it knows is that message; another message under the same
// Message-ID gets the sibling key the earlier build gave it. An index written now tells apart
// two messages that reading took for one.
TEST(KnownKeyForRaw, SubjectsAndNamesReadWholeKeepTheKeysOfEarlierIndexes) {
  const RawMessage known = fetched(10, "dup@x.test", kCutName, kCutRechnung, kDate);
  ASSERT_EQ(known.earlier_subject, "J?");
  ASSERT_EQ(known.earlier_from, "J? <j@x.test>");
  MsgMeta earlier = meta("INBOX", 10, known);
  earlier.headers.subject = *known.earlier_subject;
  earlier.headers.from = *known.earlier_from;
  MessageIndex before("acct");
  before.register_messages({{known.message_id, earlier}});
  MessageIndex now("acct");
  now.register_messages({{known.message_id, meta_from_raw("INBOX", known)}});
  const auto earlier_sibling = [](const RawMessage& r) {
    return ids::sibling_key(r.message_id, "J? <j@x.test>", "J?", r.date);
  };

  const RawMessage same = fetched(3, "dup@x.test", kCutName, kCutRechnung, kDate);
  const RawMessage later =
      fetched(4, "dup@x.test", kCutName, kCutRechnung, "Wed, 2 Jul 2025 10:00:00 +0200");
  const RawMessage other = fetched(5, "dup@x.test", kCutName, kCutUrlaub, kDate);
  EXPECT_EQ(known_key_for_raw(before, {}, "Archive", same), same.message_id);
  EXPECT_EQ(known_key_for_raw(before, {}, "Archive", later), earlier_sibling(later));
  EXPECT_EQ(known_key_for_raw(now, {}, "Archive", same), same.message_id);
  EXPECT_EQ(known_key_for_raw(now, {}, "Archive", other), earlier_sibling(other));
}

TEST(KnownKeyForRaw, Rfc2822Dates) {
  using std::chrono::seconds;
  EXPECT_EQ(mime::parse_rfc2822_date("Tue, 1 Jul 2025 10:00:00 +0200"),
            core::Instant(seconds(1751356800)));
  EXPECT_EQ(mime::parse_rfc2822_date("1 Jul 2025 08:00 GMT"), core::Instant(seconds(1751356800)));
  EXPECT_EQ(mime::parse_rfc2822_date("garbage"), std::nullopt);
  EXPECT_EQ(mime::parse_rfc2822_date(""), std::nullopt);
}

}  // namespace
}  // namespace orlin::imap
