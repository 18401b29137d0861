/*
 * Checks the path from FETCH attributes to a message record, and the header helpers beside it,
 * with literal input and no server. Most cases wrap a header text with with_header, run
 * parse_raw_from_fetch and compare fields; from_attrs, the date parser and the two raw header
 * scans are also called directly. Tables of cases run in loops that name the failing case through
 * SCOPED_TRACE. The cases are independent of one another and share nothing but that helper.
 */
#include "imap/fetch_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orlin::imap {
namespace {

// Makes FetchData as if the answer had carried a UID and this header alone. parse_raw_from_fetch
// takes the UID from its own argument, so cases may pass another number than the one set here.
FetchData with_header(std::string header) {
  FetchData d;
  d.uid = 4711;
  d.header = std::move(header);
  return d;
}

TEST(FetchRecordTest, FromAttrsKeepsWhatTheSessionNeeds) {
  // Leaves number, section and data at their defaults, so that each attribute below sets just what
  // its kind carries.
  auto attr = [](FetchAttr::Kind k, std::string name) {
    FetchAttr a;
    a.kind = k;
    a.name = std::move(name);
    return a;
  };
  std::vector<FetchAttr> attrs;
  auto uid = attr(FetchAttr::Kind::Uid, "UID");
  uid.number = 9;
  attrs.push_back(uid);
  auto flags = attr(FetchAttr::Kind::Flags, "FLAGS");
  flags.flags = {"\\Seen", "\\*", "$Label"};
  attrs.push_back(flags);
  auto more_flags = attr(FetchAttr::Kind::Flags, "FLAGS");
  more_flags.flags = {"\\Flagged"};
  attrs.push_back(more_flags);
  // Comes before the whole body on purpose: if sections of parts were not ignored, "part one"
  // would be kept as the body.
  auto part = attr(FetchAttr::Kind::Body, "BODY");
  part.section = "1";
  part.data = "part one";
  attrs.push_back(part);
  auto nil_header = attr(FetchAttr::Kind::Body, "BODY");
  nil_header.section = "HEADER";
  attrs.push_back(nil_header);  // NIL: no data
  auto header = attr(FetchAttr::Kind::Body, "BODY");
  header.section = "HEADER.FIELDS (SUBJECT)";
  header.data = "Subject: x\r\n\r\n";
  attrs.push_back(header);
  // Arrives after a header with data has been kept, so its "Subject: y" must not show up.
  auto second_header = attr(FetchAttr::Kind::Rfc822Header, "RFC822.HEADER");
  second_header.data = "Subject: y\r\n\r\n";
  attrs.push_back(second_header);
  auto body = attr(FetchAttr::Kind::Body, "BODY");
  body.data = "whole";
  attrs.push_back(body);
  auto date = attr(FetchAttr::Kind::InternalDate, "INTERNALDATE");
  // The leading space must survive here, since from_attrs stores the date text as received and
  // trimming is left to parse_internal_date.
  date.text = " 7-Mar-2024 09:05:01 +0100";
  attrs.push_back(date);
  auto size = attr(FetchAttr::Kind::Rfc822Size, "RFC822.SIZE");
  size.number = 1234;
  attrs.push_back(size);
  auto modseq = attr(FetchAttr::Kind::ModSeq, "MODSEQ");
  modseq.number = 77;
  attrs.push_back(modseq);

  const FetchData d = FetchData::from_attrs(attrs);
  EXPECT_EQ(d.uid, 9u);
  // The flags of both FLAGS attributes appear in order, and "\*" leaves an empty string in its
  // place rather than vanishing.
  EXPECT_EQ(d.flags, (std::vector<std::string>{"\\Seen", "", "$Label", "\\Flagged"}));
  EXPECT_EQ(d.header, "Subject: x\r\n\r\n");
  EXPECT_EQ(d.body, "whole");
  EXPECT_EQ(d.internal_date, " 7-Mar-2024 09:05:01 +0100");
  EXPECT_EQ(d.size, 1234u);
  EXPECT_EQ(d.modseq, 77u);
  EXPECT_FALSE(FetchData::from_attrs({header}).uid);  // callers drop answers without a UID
}

// The id and the parent come from GMime without angle brackets, while references are split from
// the raw field and keep theirs. Wherever no id can be read, the expected id carries the UID 4711
// passed in the loop.
TEST(FetchRecordTest, MessageIdAndThreadingHeaders) {
  struct Case {
    const char* name;
    std::string header;
    std::string message_id;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
  };
  const Case kCases[] = {
      {"plain", "Message-ID: <a@b>\r\nIn-Reply-To: <x@y>\r\n\r\n", "a@b", "x@y", {}},
      {"no id", "Subject: hi\r\n\r\n", "<uid-4711@orlin-imap-synthetic>", std::nullopt, {}},
      {"empty id", "Message-ID: \r\n\r\n", "<uid-4711@orlin-imap-synthetic>", std::nullopt, {}},
      {"empty block", "", "<uid-4711@orlin-imap-synthetic>", std::nullopt, {}},
      {"two parents", "In-Reply-To: <p1@x> <p2@x>\r\n\r\n", "<uid-4711@orlin-imap-synthetic>", "p2@x", {}},
      {"folded references", "References: <r1@x>\r\n\t<r2@x>\r\nMessage-ID: <m@x>\r\n\r\n", "m@x", std::nullopt,
       {"<r1@x>", "<r2@x>"}},
      {"references without spaces", "References: <r1@x><r2@x>  <r3@x><r4@x>\r\n\r\n",
       "<uid-4711@orlin-imap-synthetic>", std::nullopt, {"<r1@x>", "<r2@x>", "<r3@x>", "<r4@x>"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RawMessage m = parse_raw_from_fetch(with_header(c.header), 4711);
    EXPECT_EQ(m.uid, 4711u);
    EXPECT_EQ(m.message_id, c.message_id);
    EXPECT_EQ(m.in_reply_to, c.in_reply_to);
    EXPECT_EQ(m.references, c.references);
  }
}

TEST(FetchRecordTest, AddressesSubjectAndMarkers) {
  // One header covers several rules: a quoted name with a comma stays one address, the empty group
  // adds no recipient, encoded names and subjects are decoded, and the mixed-case content type is
  // still recognised.
  const RawMessage m = parse_raw_from_fetch(
      with_header("From: \"Doe, Jane\" <jane@example.test>\r\nTo: bob@example.test, Team: ;, "
                  "=?UTF-8?Q?Ren=C3=A9?= <rene@example.test>\r\nSubject: =?UTF-8?B?w6l0w6k=?=\r\n"
                  "Date:   Thu, 7 Mar 2024 09:05:01 +0100  \r\nList-Id: Dev list <dev.example.test>\r\n"
                  "Content-Type: Multipart/Mixed; boundary=\"b\"\r\n\r\n"),
      1);
  EXPECT_EQ(m.from, "Doe, Jane <jane@example.test>");
  EXPECT_EQ(m.to, (std::vector<std::string>{"bob@example.test", "Ren\xC3\xA9 <rene@example.test>"}));
  EXPECT_EQ(m.subject, "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(m.date, "Thu, 7 Mar 2024 09:05:01 +0100");
  // Just the identifier between the angle brackets is left of the List-Id value.
  EXPECT_EQ(m.list_id, "dev.example.test");
  EXPECT_TRUE(m.attachment_hint);
  EXPECT_FALSE(m.delivery_status);

  const RawMessage report = parse_raw_from_fetch(
      with_header("Content-Type: multipart/report; report-type=delivery-status; boundary=x\r\n\r\n"), 2);
  EXPECT_TRUE(report.delivery_status);
  // multipart/report is not among the types that hint at attachments, so the two marks are set
  // independently.
  EXPECT_FALSE(report.attachment_hint);
  const RawMessage text = parse_raw_from_fetch(with_header("Content-Type: text/plain\r\nFrom: solo@x\r\n\r\n"), 3);
  EXPECT_FALSE(text.attachment_hint);
  EXPECT_EQ(text.from, "solo@x");
}

// Mailers write a long subject or name as several base64 encoded-words, cutting the bytes
// wherever the line ends, inside a character too, with "=" padding. Read whole, as the body
// parse reads it for the message rows; GMime alone stops at the first padded word, and that
// reading is kept beside it for the identities earlier builds made of it.
TEST(FetchRecordTest, SubjectsAndNamesWrittenAsSeveralBase64WordsReadWhole) {
  struct Case {
    const char* name;
    std::string subject_field;
    std::string subject;
    std::optional<std::string> earlier_subject;  // none when GMime reads it whole too
  };
  // Some expected strings are split in two because a hex escape swallows every hex digit after it:
  // "\x9c" directly followed by "b" would be read as one longer escape.
  const Case kCases[] = {
      {"German, cut inside a character with padding",
       "=?UTF-8?B?SsM=?= =?UTF-8?B?vHJnZW4gTcO8bGxlcjogw5xiZXJzaWNodA==?=",
       "J\xc3\xbcrgen M\xc3\xbcller: \xc3\x9c"
       "bersicht",
       "J?"},
      {"Japanese, cut inside a character",
       "=?UTF-8?B?5pel5g==?=\r\n =?UTF-8?B?nKzoqp7jga7ku7blkI3jgafjgZk=?=",
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe4\xbb\xb6\xe5\x90\x8d\xe3\x81\xa7\xe3"
       "\x81\x99",
       "\xe6\x97\xa5?"},
      {"padded first word ending between characters",
       "=?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?= =?UTF-8?B?OiBUcmVmZmVuIGltIE3DpHJ6?=",
       "Gr\xc3\xbc\xc3\x9f"
       "e aus K\xc3\xb6ln: Treffen im M\xc3\xa4rz",
       "Gr\xc3\xbc\xc3\x9f"
       "e aus K\xc3\xb6ln"},
      {"base64 words without padding", "=?UTF-8?B?SsO8?= =?UTF-8?B?cmdlbiBNw7xsbGVy?=",
       "J\xc3\xbcrgen M\xc3\xbcller", std::nullopt},
      {"quoted-printable words", "=?UTF-8?Q?J=C3?= =?UTF-8?Q?=BCrgen_M=C3=BCller?=",
       "J\xc3\xbcrgen M\xc3\xbcller", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RawMessage m = parse_raw_from_fetch(
        with_header("Message-ID: <s@x.test>\r\nFrom: ann@x.test\r\nSubject: " + c.subject_field +
                    "\r\n\r\n"),
        1);
    EXPECT_EQ(m.subject, c.subject);
    // Set just when GMime's own reading differs, so the last two cases, which it reads whole,
    // expect none.
    EXPECT_EQ(m.earlier_subject, c.earlier_subject);
    EXPECT_EQ(m.from, "ann@x.test");
    // The plain sender reads the same both ways, so a differing subject must leave this one unset.
    EXPECT_EQ(m.earlier_from, std::nullopt);
  }

  // Names: the sender (and recipients) as the message rows show them.
  const RawMessage named = parse_raw_from_fetch(
      with_header("From: =?UTF-8?B?SsM=?= =?UTF-8?B?vHJnZW4gTcO8bGxlcg==?= <j@x.test>\r\n"
                  "To: =?UTF-8?B?5pel5g==?= =?UTF-8?B?nKzoqp4=?= <n@x.test>, bob@x.test\r\n"
                  "Subject: Hallo\r\n\r\n"),
      2);
  EXPECT_EQ(named.from, "J\xc3\xbcrgen M\xc3\xbcller <j@x.test>");
  // The earlier reading covers the address as well as the name, in the same "name <addr>" form as
  // `from`.
  EXPECT_EQ(named.earlier_from, "J? <j@x.test>");
  // The recipient's name is joined like the sender's, but no earlier reading is kept for it.
  EXPECT_EQ(named.to, (std::vector<std::string>{"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e <n@x.test>",
                                                "bob@x.test"}));
  EXPECT_EQ(named.subject, "Hallo");
  EXPECT_EQ(named.earlier_subject, std::nullopt);
}

TEST(FetchRecordTest, InternalDates) {
  using namespace std::chrono;
  // 09:05:01 at +0100 is 08:05:01 in UTC; the three texts below must all give this instant.
  const sys_seconds expected = sys_days(year(2024) / 3 / 7) + hours(8) + minutes(5) + seconds(1);
  EXPECT_EQ(parse_internal_date(" 7-Mar-2024 09:05:01 +0100"), expected);
  EXPECT_EQ(parse_internal_date("07-mar-2024 09:05:01 +0100"), expected);
  // A zone west of UTC is added back: 03:35:01 plus 4:30 is 08:05:01.
  EXPECT_EQ(parse_internal_date("07-Mar-2024 03:35:01 -0430"), expected);
  // Fits the pattern but names no real day, unlike the next two, which fail on their form.
  EXPECT_FALSE(parse_internal_date("31-Feb-2024 09:05:01 +0100"));
  EXPECT_FALSE(parse_internal_date("07-Mar-2024 09:05 +0100"));
  EXPECT_FALSE(parse_internal_date("yesterday"));
  FetchData d = with_header("");
  d.internal_date = "not a date";
  EXPECT_FALSE(parse_raw_from_fetch(d, 1).internal_date);  // not an error: still a message
}

TEST(FetchRecordTest, HeaderFieldLookup) {
  // The wanted field comes first, in capitals and folded over three lines. The rest are decoys: a
  // space before the colon, a longer name, a repeat, and a line after the header's end.
  const std::string block =
      "SUBJECT: first line\r\n  second\r\n\tthird \r\nSubject : spaced\r\nX-Subject: longer\r\n"
      "Subject: later\r\n\r\nSubject: in the body\r\n";
  // Each folded line is trimmed before it is joined, so the two spaces, the tab and the trailing
  // space all shrink to single spaces.
  EXPECT_EQ(header_field_value(block, "subject"), "first line second third");
  EXPECT_EQ(header_field_value(block, "X-Subject"), "longer");
  EXPECT_FALSE(header_field_value(block, "Cc"));
  EXPECT_FALSE(header_field_value("Subject:x\n\nCc: body\n", "cc"));  // LF-only blocks end too
  // A field that is present but empty gives "", which differs from the none of an absent field.
  EXPECT_EQ(header_field_value("Empty:\r\n\r\n", "empty"), "");
  // The byte FF starts no UTF-8 sequence and is replaced by U+FFFD alone; the "b" after it stays.
  EXPECT_EQ(header_field_value("Bad: a\xFF" "b\r\n", "bad"), "a\xEF\xBF\xBD" "b");
}

// What a window read files as a message's header fields when it has the whole message: the
// lines BODY[HEADER.FIELDS] would have answered (RFC 3501 §6.4.5), so that it parses the same.
TEST(FetchRecordTest, HeaderFieldsOfAWholeMessage) {
  struct Case {
    const char* name;
    std::string message;
    std::string fields;
  };
  // Kept lines are expected byte for byte, with their own endings. The closing empty line is CRLF
  // in every case, even after bare LF lines or when no field was kept.
  const Case kCases[] = {
      {"others dropped, folded lines kept, order and repeats kept",
       "Received: from x\r\n\tby y\r\nSUBJECT: one\r\n  two\r\nX-Subject: no\r\nFrom: a@b\r\n"
       "Subject: again\r\n\r\nSubject: in the body\r\n",
       "SUBJECT: one\r\n  two\r\nFrom: a@b\r\nSubject: again\r\n\r\n"},
      {"bare LF lines stay as they are", "Subject: s\nX: y\nTo: c@d\n\nbody\n", "Subject: s\nTo: c@d\n\r\n"},
      {"a header without an end or a body", "Message-ID: <m@x>\r\nSubject: last", "Message-ID: <m@x>\r\nSubject: last\r\n\r\n"},
      {"space before the colon", "Subject : spaced\r\n\r\n", "Subject : spaced\r\n\r\n"},
      {"a continuation of a dropped field", "X-Long: a\r\n b\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n\r\n",
       "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n\r\n"},
      {"no listed field", "X-A: 1\r\n\r\nSubject: body\r\n", "\r\n"},
      {"no header at all", "\r\nSubject: body\r\n", "\r\n"},
  };
  // Written in capitals while most of the messages use mixed case, so matching has to ignore case.
  // X-Subject has to be dropped although it ends in a listed name.
  const std::string names = "DATE FROM TO SUBJECT MESSAGE-ID";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(header_fields_of(c.message, names), c.fields);
  }
}

}  // namespace
}  // namespace orlin::imap
