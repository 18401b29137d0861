/*
 * Checks the IMAP response reader from outside, by feeding it bytes and comparing the values it
 * hands out. The tests of readable sessions and of unreadable responses go through `read_all`,
 * which feeds pieces and empties the reader after each one; the tests that look at buffering,
 * bounds or waiting drive a `ResponseParser` directly. One sample session serves two tests: the
 * first checks its decoded values one by one, the second takes the result of a single feed as the
 * baseline for other ways of cutting the same bytes.
 */
#include "imap/response_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orlin::imap {
namespace {

// Feeds `input` in pieces cut at `cuts` and collects everything the reader hands out:
// responses as themselves, failures as their texts.
using Item = std::variant<Response, std::string>;

// The cuts are absolute offsets into `input` and must ascend: with a cut below `at`, the
// subtraction would wrap and bytes would be fed twice. With no cuts, the whole input goes in as
// one piece.
std::vector<Item> read_all(std::string_view input, const std::vector<std::size_t>& cuts) {
  ResponseParser p;
  std::vector<Item> out;
  std::size_t at = 0;
  // Calls `next` until it needs more input, because one piece can complete several responses. An
  // ordinary error is recorded and the loop goes on, since the reader has already moved past the
  // bad response.
  auto drain = [&]() {
    for (;;) {
      auto r = p.next();
      if (!r) {
        out.emplace_back(r.error().text);
        // A failed reader returns the same error on every call, so going on here would loop
        // forever.
        if (r.error().fatal) return;
        continue;
      }
      // Success with an empty optional means that the buffered bytes do not yet form a complete
      // response.
      if (!*r) return;
      out.emplace_back(std::move(**r));
    }
  };
  for (std::size_t cut : cuts) {
    p.feed(input.substr(at, cut - at));
    drain();
    at = cut;
  }
  p.feed(input.substr(at));
  drain();
  return out;
}

// Builds a whole expected attribute, so that a test can compare kind, name and number in one step.
FetchAttr uid_attr(std::uint32_t n) {
  FetchAttr a;
  a.kind = FetchAttr::Kind::Uid;
  a.name = "UID";
  a.number = n;
  return a;
}

// A realistic exchange: greeting, capability, a SELECT answer, FETCH responses with
// literals (one of them empty, one holding CRLF and braces), SEARCH, LIST, VANISHED,
// QUOTA, continuation and a tagged completion with a code.
constexpr std::string_view kSession =
    "* OK [CAPABILITY IMAP4rev1 LITERAL+] Dovecot ready.\r\n"
    "* CAPABILITY IMAP4rev1 IDLE CONDSTORE AUTH=PLAIN\r\n"
    "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded)\r\n"
    "* OK [PERMANENTFLAGS (\\Seen \\*)] Flags permitted.\r\n"
    "* 3 EXISTS\r\n"
    "* 0 RECENT\r\n"
    "* OK [UIDVALIDITY 1700000001] UIDs valid\r\n"
    "* OK [UIDNEXT 42] Predicted next UID\r\n"
    "* OK [HIGHESTMODSEQ 18446744073709551615] Highest\r\n"
    "* 1 FETCH (UID 7 FLAGS (\\Seen) MODSEQ (12) INTERNALDATE \" 7-Mar-2024 09:05:01 +0100\" "
    "BODY[HEADER.FIELDS (SUBJECT FROM)] {29}\r\nSubject: a {9}\r\nFrom: x@y\r\n\r\n)\r\n"
    "* 2 FETCH (UID 8 BODY[] {0}\r\n FLAGS ())\r\n"
    "* 3 FETCH (ENVELOPE (NIL \"s\" ((\"n\" NIL \"a\" \"b\")) NIL NIL NIL NIL NIL NIL NIL) "
    "UID 9 RFC822.SIZE 1234 BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1))\r\n"
    "* SEARCH 4 2 9\r\n"
    "* SEARCH\r\n"
    "* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n"
    "* LIST (\\Noselect X-Ext) NIL {5}\r\nA\"b]c\r\n"
    "* VANISHED (EARLIER) 41,43:45\r\n"
    "* QUOTA \"User quota\" (STORAGE 512 2048 MESSAGE 3 10000)\r\n"
    "* STATUS \"Old mail\" (MESSAGES 3 UIDNEXT 44 UIDVALIDITY 7 HIGHESTMODSEQ 18446744073709551615 UNSEEN 1)\r\n"
    "+ idling\r\n"
    "a7 NO [TRYCREATE] Mailbox doesn't exist: X\r\n"
    "a8 OK\r\n";

TEST(ResponseParserTest, ReadsEveryKindOfResponse) {
  const auto items = read_all(kSession, {});
  // Stops at the first error and prints its text; the `std::get<Response>` calls below would throw
  // on an item that holds an error.
  for (const auto& i : items) {
    ASSERT_TRUE(std::holds_alternative<Response>(i)) << std::get<std::string>(i);
  }
  // Fatal on a mismatch, because the checks below index `items` by position up to 21.
  ASSERT_EQ(items.size(), 22u);
  auto r = [&](std::size_t i) -> const Response& { return std::get<Response>(items[i]); };

  const auto& greeting = std::get<StatusResponse>(r(0));
  EXPECT_FALSE(greeting.tag);
  EXPECT_EQ(greeting.code->name, "CAPABILITY");
  EXPECT_EQ(greeting.code->args, "IMAP4rev1 LITERAL+");
  EXPECT_EQ(greeting.text, "Dovecot ready.");
  EXPECT_EQ(std::get<CapabilityData>(r(1)).capabilities,
            (std::vector<std::string>{"IMAP4rev1", "IDLE", "CONDSTORE", "AUTH=PLAIN"}));
  EXPECT_EQ(std::get<FlagsData>(r(2)).flags.back(), "$Forwarded");
  EXPECT_EQ(std::get<StatusResponse>(r(3)).code->flags, (std::vector<std::string>{"\\Seen", "\\*"}));
  EXPECT_EQ(std::get<MailboxCount>(r(4)), (MailboxCount{MailboxCount::Kind::Exists, 3}));
  EXPECT_EQ(std::get<StatusResponse>(r(6)).code->number, 1700000001u);
  // This is 2^64 - 1, the largest unsigned 64-bit value, so a narrower or signed number would fail
  // here.
  EXPECT_EQ(std::get<StatusResponse>(r(8)).code->number, 18446744073709551615u);

  const auto& f1 = std::get<FetchResponse>(r(9));
  EXPECT_EQ(f1.seq, 1u);
  ASSERT_EQ(f1.attrs.size(), 5u);
  EXPECT_EQ(f1.attrs[0], uid_attr(7));
  EXPECT_EQ(f1.attrs[1].flags, (std::vector<std::string>{"\\Seen"}));
  EXPECT_EQ(f1.attrs[2].number, 12u);
  // The space that pads a one-digit day is part of the quoted text and must be kept.
  EXPECT_EQ(f1.attrs[3].text, " 7-Mar-2024 09:05:01 +0100");
  EXPECT_EQ(f1.attrs[4].kind, FetchAttr::Kind::Body);
  EXPECT_EQ(f1.attrs[4].section, "HEADER.FIELDS (SUBJECT FROM)");
  // The literal is 16 + 11 + 2 = 29 octets, line ends included. The "{9}" before its first CRLF
  // looks like an announcement but is only data; reading it as one would put the framing out of
  // step.
  EXPECT_EQ(f1.attrs[4].data, "Subject: a {9}\r\nFrom: x@y\r\n\r\n");

  const auto& f2 = std::get<FetchResponse>(r(10));
  // A "{0}" literal gives data that is present with length zero, as distinct from no data at all.
  // The FLAGS item behind it shows that reading resumes right after the announcement line.
  EXPECT_EQ(f2.attrs[1].data, "");
  EXPECT_EQ(f2.attrs[1].section, "");
  EXPECT_TRUE(f2.attrs[2].flags.empty());

  const auto& f3 = std::get<FetchResponse>(r(11));
  ASSERT_EQ(f3.attrs.size(), 4u);
  // ENVELOPE is kept as `Other`. UID being the next attribute shows that its nested lists were
  // passed over up to the matching parenthesis.
  EXPECT_EQ(f3.attrs[0].kind, FetchAttr::Kind::Other);
  EXPECT_EQ(f3.attrs[1], uid_attr(9));
  EXPECT_EQ(f3.attrs[2].number, 1234u);

  EXPECT_EQ(std::get<SearchData>(r(12)).numbers, (std::vector<std::uint32_t>{4, 2, 9}));
  EXPECT_TRUE(std::get<SearchData>(r(13)).numbers.empty());
  EXPECT_EQ(std::get<ListData>(r(14)),
            (ListData{{"\\HasNoChildren", "\\Sent"}, std::string("/"), "Sent"}));
  // A NIL delimiter becomes `nullopt`. The name comes as a five-octet literal, so its quote and
  // bracket are plain characters and need no escaping.
  EXPECT_EQ(std::get<ListData>(r(15)), (ListData{{"\\Noselect", "X-Ext"}, std::nullopt, "A\"b]c"}));
  // A single UID becomes a range with equal ends: "41,43:45" gives {41, 41} and {43, 45}.
  EXPECT_EQ(std::get<VanishedData>(r(16)),
            (VanishedData{true, {{41, 41}, {43, 45}}}));
  EXPECT_EQ(std::get<QuotaData>(r(17)),
            (QuotaData{"User quota", {{"STORAGE", 512, 2048}, {"MESSAGE", 3, 10000}}}));
  // UNSEEN is accepted in the input but has no counterpart among the expected values.
  EXPECT_EQ(std::get<StatusData>(r(18)),
            (StatusData{"Old mail", 3u, 44u, 7u, 18446744073709551615u}));
  EXPECT_EQ(std::get<Continuation>(r(19)).text, "idling");
  const auto& no = std::get<StatusResponse>(r(20));
  EXPECT_EQ(no.tag, "a7");
  EXPECT_EQ(no.status, Status::No);
  EXPECT_EQ(no.code->render(), "[TRYCREATE]");
  EXPECT_EQ(no.text, "Mailbox doesn't exist: X");
  // A completion may end right after its status; it then has no code and an empty text.
  EXPECT_EQ(std::get<StatusResponse>(r(21)), (StatusResponse{"a8", Status::Ok, std::nullopt, ""}));
}

// Every split point, and one byte at a time, give exactly what the whole input gives.
TEST(ResponseParserTest, EverySplitPointGivesTheSameResponses) {
  const auto whole = read_all(kSession, {});
  // Starting at 1 and stopping before the size keeps both pieces non-empty. The cuts fall between
  // CR and LF, inside "{29}" and inside literals, where resumed scanning has to remember its
  // place.
  for (std::size_t cut = 1; cut < kSession.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(read_all(kSession, {cut}), whole);
  }
  std::vector<std::size_t> every;
  // With a cut at each offset, every piece is one byte and `next` runs after each of them.
  for (std::size_t i = 1; i < kSession.size(); ++i) every.push_back(i);
  EXPECT_EQ(read_all(kSession, every), whole);
}

TEST(ResponseParserTest, LiteralOfAnySizeArrivesInPieces) {
  // The size is 48 pieces of 65536 bytes plus 7. With the 35-byte opening line, the literal ends
  // 42 bytes into the 49th piece, which also brings the rest of the FETCH and the tagged line, so
  // the last drain must hand out two responses.
  const std::string body(3 * 1024 * 1024 + 7, 'x');
  const std::string input = "* 1 FETCH (UID 5 BODY[] {" + std::to_string(body.size()) + "}\r\n" +
                            body + ")\r\na1 OK done\r\n";
  ResponseParser p;
  std::size_t handed_out = 0;
  for (std::size_t at = 0; at < input.size(); at += 65536) {
    p.feed(std::string_view(input).substr(at, 65536));
    for (;;) {
      auto r = p.next();
      ASSERT_TRUE(r) << r.error().text;
      if (!*r) break;
      // Only the first response is a FETCH; the second is the tagged completion, on which this
      // `std::get` would throw.
      if (handed_out == 0) {
        const auto& f = std::get<FetchResponse>(**r);
        ASSERT_EQ(f.attrs.size(), 2u);
        EXPECT_EQ(f.attrs[1].data->size(), body.size());
        EXPECT_EQ(*f.attrs[1].data, body);
      }
      ++handed_out;
    }
  }
  EXPECT_EQ(handed_out, 2u);
  EXPECT_EQ(p.buffered(), 0u);
}

// What one response may make the reader hold is bounded: past a bound the reader fails at
// once (before waiting for the announced bytes), stays failed, and holds nothing more.
TEST(ResponseParserTest, BoundsFailAtOnceAndTheReaderStaysFailed) {
  // In order: literal, line and whole response. They are small enough for short inputs to reach
  // each bound.
  const ResponseLimits limits{100, 50, 160};
  struct Case {
    const char* name;
    std::string input;  // fed a byte at a time
    std::string error;  // empty: every response is read
  };
  const std::string body80(80, 'b');
  const std::string body100(100, 'b');
  // The line at its bound is 5 + 43 + 2 = 50 bytes, CRLF included. After a literal the line count
  // starts afresh, so " FLAGS (" and 60 more bytes pass 50 by themselves. In the last case 25 + 80
  // + 15 bytes have arrived when the second literal is announced; its 80 would make 200, over 160,
  // so the reader fails without waiting for them.
  const Case kCases[] = {
      {"a literal at its bound", "* 1 FETCH (BODY[] {100}\r\n" + body100 + ")\r\n", ""},
      {"a literal announced past its bound", "* 1 FETCH (BODY[] {101}\r\n", "literal of 101 bytes announced; the limit is 100 bytes"},
      {"a huge announcement", "* 1 FETCH (BODY[] {50331648}\r\n", "literal of 50331648 bytes announced; the limit is 100 bytes"},
      {"a line at its bound", "* OK " + std::string(43, 'x') + "\r\n", ""},
      {"a line without an end", "* OK " + std::string(60, 'x'), "response line longer than 50 bytes without an end"},
      {"a long line after a literal", "* 1 FETCH (BODY[] {3}\r\nabc FLAGS (" + std::string(60, 'x'),
       "response line longer than 50 bytes without an end"},
      {"literals that add up past the response bound",
       "* 1 FETCH (BODY[1] {80}\r\n" + body80 + " BODY[2] {80}\r\n",
       "response longer than 160 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResponseParser p(limits);
    std::optional<ParseError> failed;
    std::size_t peak = 0;
    for (char ch : c.input) {
      p.feed(std::string_view(&ch, 1));
      // Measured between `feed` and `next`, because a failing `next` empties the buffer. The byte
      // just fed has not been checked yet, hence the allowance of one above the response bound
      // below.
      peak = std::max(peak, p.buffered());
      auto r = p.next();
      if (!r) {
        failed = r.error();
        break;
      }
    }
    if (c.error.empty()) {
      EXPECT_FALSE(failed) << failed->text;
      continue;
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, c.error);
    EXPECT_TRUE(failed->fatal);
    // Never more than the bounds allow, and nothing once failed; later input is dropped.
    EXPECT_LE(peak, limits.max_response + 1);
    EXPECT_EQ(p.buffered(), 0u);
    // Even a well-formed response is dropped now, and `next` repeats an equal error, text and
    // `fatal` flag alike.
    p.feed("a1 OK done\r\n");
    EXPECT_EQ(p.buffered(), 0u);
    auto again = p.next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), *failed);
  }
  // An unreadable response within the bounds is not fatal: the next one is read.
  ResponseParser p(limits);
  // Both responses are buffered before the first `next`, so the failure must consume its own line
  // and leave the second intact.
  p.feed("* 1 FETCH (UID x)\r\na1 OK done\r\n");
  auto bad = p.next();
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().fatal);
  auto good = p.next();
  ASSERT_TRUE(good && *good);
}

// A bad response is consumed and reported; the reader goes on with the next one.
TEST(ResponseParserTest, UnreadableResponsesAreErrorValues) {
  struct Case {
    const char* name;
    std::string input;
    std::string_view error_part;
  };
  // Each input is framed by its line end alone, so an unclosed list or quote cannot swallow the
  // next response. The UID 4294967296 is 2^32, one more than 32 bits can hold.
  const Case kCases[] = {
      {"bad internaldate", "* 1 FETCH (UID 3 INTERNALDATE \"yesterday\")\r\n",
       "invalid INTERNALDATE \"yesterday\""},
      {"month", "* 1 FETCH (INTERNALDATE \"07-Foo-2024 09:05:01 +0100\")\r\n", "invalid INTERNALDATE"},
      {"uid overflow", "* 1 FETCH (UID 4294967296)\r\n", "number out of range"},
      {"unclosed fetch", "* 1 FETCH (UID 3\r\n", "expected a space between FETCH items"},
      {"flags not a list", "* 1 FETCH (FLAGS \\Seen)\r\n", "expected a flag list"},
      {"modseq", "* 1 FETCH (MODSEQ 5)\r\n", "expected '(' after MODSEQ"},
      {"no tag", " OK\r\n", "expected a tag"},
      {"tag without status", "a1 MAYBE\r\n", "expected OK, NO, BAD, PREAUTH or BYE"},
      {"unterminated quote", "* LIST () \"/ INBOX\r\n", "unterminated quoted string"},
      {"vanished", "* VANISHED (LATER) 1\r\n", "expected EARLIER"},
      {"code", "* OK [UIDNEXT x] y\r\n", "expected a number"},
      {"trailing", "* 3 EXISTS now\r\n", "expected end of line"},
      {"status value", "* STATUS INBOX (MESSAGES many)\r\n", "expected a number"},
      {"status list", "* STATUS INBOX MESSAGES 3\r\n", "expected '(' to open the status list"},
      {"deep nesting", "* 1 FETCH (ENVELOPE " + std::string(200, '(') + ")\r\n", "nesting too deep"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string input = c.input + "a9 OK after\r\n";
    const auto items = read_all(input, {});
    // Exactly two items: one error for the bad response, however much of it was left unread, and
    // then the completion that follows it.
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<std::string>(items[0]));
    EXPECT_NE(std::get<std::string>(items[0]).find(c.error_part), std::string::npos)
        << std::get<std::string>(items[0]);
    EXPECT_EQ(std::get<StatusResponse>(std::get<Response>(items[1])).text, "after");
  }
}

TEST(ResponseParserTest, BareLineFeedsAndLowerCaseKeywordsAreRead) {
  const auto items = read_all("* 2 exists\n* ok [uidnext 9] x\na1 ok fine\n", {});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(std::get<MailboxCount>(std::get<Response>(items[0])).number, 2u);
  EXPECT_EQ(std::get<StatusResponse>(std::get<Response>(items[1])).code->number, 9u);
  EXPECT_EQ(std::get<StatusResponse>(std::get<Response>(items[2])).status, Status::Ok);
}

TEST(ResponseParserTest, IncompleteInputWaits) {
  ResponseParser p;
  // Five of the ten announced octets have arrived, so `next` succeeds with an empty optional and
  // reports no error.
  p.feed("* 1 FETCH (BODY[] {10}\r\n12345");
  auto r = p.next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The literal is now complete, but the line after it has only its CR; the response must wait for
  // the LF.
  p.feed("67890)\r");
  r = p.next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  p.feed("\n");
  r = p.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::get<FetchResponse>(**r).attrs[0].data, "1234567890");
}

}  // namespace
}  // namespace orlin::imap
