/*
 * Pins the SMTP submission helpers to exact results, in most tests by walking a table of named
 * inputs under a SCOPED_TRACE that tells which row failed. Reply assembly and line splitting come
 * first, then what is read from an EHLO answer, then the envelope, and last the message data.
 * Envelope and data belong together: recipients are taken from the full message, Bcc included,
 * while the data has that field removed. The tests share no state, so they can run in any order.
 */
#include "imap/smtp_wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orlin::imap {
namespace {

using Lines = std::vector<std::string>;

// A line ends the reply unless its fourth byte is a hyphen, so "25-x" ends it: the hyphen there is
// the third byte. The code is the start of the last line, not checked for digits, which gives
// "25-" in that row and "" when an empty line follows "220-wait".
TEST(SmtpReplyTest, MultiLineRuleAndCode) {
  struct Case {
    const char* name;
    std::vector<std::string> raw;  // lines as received
    std::vector<bool> ends;        // add_line's answer per line
    Lines stored;
    std::string code;
  };
  const Case cases[] = {
      {"hyphen then space is one reply", {"250-first\r\n", "250 last\r\n"}, {false, true},
       {"250-first", "250 last"}, "250"},
      {"three digits alone end the reply", {"250\r\n"}, {true}, {"250"}, "250"},
      {"hyphen line counted only at the 4th byte", {"25-x\r\n"}, {true}, {"25-x"}, "25-"},
      {"empty line (orderly end of stream) ends it", {"220-wait\r\n", ""}, {false, true},
       {"220-wait", ""}, ""},
      {"trailing white space is dropped, inner kept", {"354 go  ahead \t\r\n"}, {true},
       {"354 go  ahead"}, "354"},
      {"bare LF ending", {"250-a\n", "250 b\n"}, {false, true}, {"250-a", "250 b"}, "250"},
      {"no-break space at the end is white space", {"250 ok\xC2\xA0\r\n"}, {true}, {"250 ok"},
       "250"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpReply reply;
    std::vector<bool> ends;
    for (const auto& line : c.raw) ends.push_back(reply.add_line(line));
    EXPECT_EQ(ends, c.ends);
    EXPECT_EQ(reply.lines, c.stored);
    EXPECT_EQ(reply.code(), c.code);
  }
  EXPECT_EQ(SmtpReply{}.code(), "");
  EXPECT_EQ(SmtpReply{}.last_line(), "");
}

// Every way of cutting the same bytes gives the same lines.
TEST(SmtpLineSplitterTest, EverySplitPointGivesTheSameLines) {
  const std::string stream = "250-smtp.test\r\n250-SIZE 1000\r\n250 AUTH PLAIN\r\n354 go\n";
  const Lines expected = {"250-smtp.test\r\n", "250-SIZE 1000\r\n", "250 AUTH PLAIN\r\n",
                          "354 go\n"};
  // Both ends are included, so cuts 0 and 53 leave one of the two feeds empty. Cut 14 falls
  // between the CR and LF of the first line: the first drain must find nothing and the second all
  // four lines.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    SmtpLineSplitter splitter;
    Lines got;
    // The outer Result carries an error, the inner optional is empty while a line is incomplete.
    // The loop runs until that empty optional because one feed can complete several lines. A
    // failed ASSERT leaves the lambda, not the test.
    auto drain = [&] {
      for (;;) {
        auto next = splitter.next_line();
        ASSERT_TRUE(next.has_value());
        if (!*next) return;
        got.push_back(**next);
      }
    };
    splitter.feed(std::string_view(stream).substr(0, cut));
    drain();
    splitter.feed(std::string_view(stream).substr(cut));
    drain();
    EXPECT_EQ(got, expected);
    EXPECT_EQ(splitter.buffered(), 0u);
  }
  // Byte at a time.
  SmtpLineSplitter splitter;
  Lines got;
  for (char ch : stream) {
    splitter.feed(std::string_view(&ch, 1));
    // One call per byte is enough, as a single byte can complete at most one line.
    auto next = splitter.next_line();
    ASSERT_TRUE(next.has_value());
    if (*next) got.push_back(**next);
  }
  EXPECT_EQ(got, expected);
}

// The limit of 65536 bytes counts the line ending, so 65534 letters plus CRLF just fit.
TEST(SmtpLineSplitterTest, LineLengthIsCapped) {
  {
    SCOPED_TRACE("a line of exactly the limit passes");
    SmtpLineSplitter s;
    s.feed(std::string(kSmtpMaxReplyLine - 2, 'a') + "\r\n");
    auto next = s.next_line();
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ((*next)->size(), kSmtpMaxReplyLine);
  }
  {
    SCOPED_TRACE("one byte more fails, ended or not");
    SmtpLineSplitter ended;
    // 65535 letters plus CRLF make 65537 bytes, refused even though the LF has already arrived.
    ended.feed(std::string(kSmtpMaxReplyLine - 1, 'a') + "\r\n");
    auto next = ended.next_line();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), SessionError::network("SMTP reply line longer than 65536 bytes"));

    SmtpLineSplitter endless;
    // Without an LF the buffered amount has to decide: 65536 bytes still count as an incomplete
    // line, and one more turns waiting into an error. This bounds the memory a peer can claim by
    // not ending its line.
    endless.feed(std::string(kSmtpMaxReplyLine, 'a'));
    ASSERT_TRUE(endless.next_line().has_value());  // still within the limit, waits
    endless.feed("a");
    EXPECT_FALSE(endless.next_line().has_value());
  }
  {
    SCOPED_TRACE("the rest at the end of the stream and a discard");
    SmtpLineSplitter s;
    s.feed("250 ok\r\n220 cut");
    ASSERT_TRUE(s.next_line().has_value());
    EXPECT_EQ(s.take_rest(), "220 cut");
    s.feed("leftover plaintext");
    s.discard();
    EXPECT_EQ(s.buffered(), 0u);
  }
}

TEST(SmtpEhloTest, AuthMechanisms) {
  struct Case {
    const char* name;
    Lines lines;
    SmtpAuthOffer want;
  };
  // "250-auth = =  login   plain  " loses its first four bytes and the run of equals signs and
  // spaces, which leaves two words. Words match whole, so PLAINX is not PLAIN. In the C3 A9 row
  // the four-byte cut splits a character and leaves A9 in front of AUTH, so the keyword no longer
  // opens the text. That literal is in two pieces because the A of AUTH would otherwise be read as
  // a hex digit of the escape.
  const Case cases[] = {
      {"space form, both", {"250-smtp.test", "250 AUTH PLAIN LOGIN"}, {true, true}},
      {"equals form, LOGIN only", {"250-smtp.test", "250 AUTH=LOGIN"}, {false, true}},
      {"lower case and extra separators", {"250-auth = =  login   plain  "}, {true, true}},
      {"other mechanisms ignored", {"250 AUTH CRAM-MD5 XOAUTH2 PLAINX"}, {false, false}},
      {"no AUTH line", {"250-smtp.test", "250 SIZE 100"}, {false, false}},
      {"AUTH must open the keyword text", {"250 XAUTH PLAIN"}, {false, false}},
      {"short lines", {"250", "250 "}, {false, false}},
      {"fifth byte inside a character", {"250\xC3\xA9" "AUTH PLAIN"}, {false, false}},
      {"tab between words", {"250 AUTH\tPLAIN\tLOGIN"}, {true, true}},
      {"several AUTH lines add up", {"250-AUTH PLAIN", "250 AUTH=LOGIN"}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_auth_mechanisms(c.lines), c.want);
  }
}

TEST(SmtpEhloTest, SizeLimit) {
  struct Case {
    const char* name;
    Lines lines;
    std::optional<std::uint64_t> want;
  };
  // An empty optional means no usable number, which differs from a server that wrote 0. The number
  // must fill the rest of the line, so "10 MB" gives none instead of 10. 18446744073709551615 is
  // the largest value that fits in 64 bits; one more must be rejected, not wrapped to 0.
  const Case cases[] = {
      {"plain number", {"250-smtp.test", "250-SIZE 1000", "250 AUTH PLAIN"}, 1000},
      {"zero is reported as zero", {"250 SIZE 0"}, 0},
      {"plus sign", {"250 size +35882577"}, 35882577},
      {"no number", {"250 SIZE"}, std::nullopt},
      {"not a number", {"250 SIZE big"}, std::nullopt},
      {"number then junk", {"250 SIZE 10 MB"}, std::nullopt},
      {"negative", {"250 SIZE -5"}, std::nullopt},
      {"overflow", {"250 SIZE 18446744073709551616"}, std::nullopt},
      {"largest", {"250 SIZE 18446744073709551615"}, 18446744073709551615ull},
      {"first SIZE line decides", {"250-SIZE x", "250 SIZE 5"}, std::nullopt},
      {"no SIZE line", {"250-smtp.test", "250 8BITMIME"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ehlo_size(c.lines), c.want);
  }
}

TEST(SmtpEhloTest, EhloName) {
  struct Case {
    const char* user;
    const char* want;
  };
  const Case cases[] = {
      {"alice@Mail.Example.org", "Mail.Example.org"},
      {"a@b@c.test", "c.test"},
      {"alice", "localhost"},
      {"alice@localdomain", "localhost"},
      {"alice@", "localhost"},
      {"mail.example.org", "mail.example.org"},  // no "@": the whole name, dotted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    ImapConfig config;
    config.username = c.user;
    EXPECT_EQ(ehlo_name(config), c.want);
  }
}

TEST(SmtpEnvelopeTest, SenderAndRecipients) {
  struct Case {
    const char* name;
    const char* raw;
    SmtpEnvelope want;
  };
  const Case cases[] = {
      {"To, Cc, Bcc in order, duplicates kept",
       "From: \"Alice\" <alice@x.test>, other@x.test\r\n"
       "To: bob@y.test, Carol <carol@y.test>\r\n"
       "Cc: bob@y.test\r\n"
       "Bcc: hidden@z.test\r\n"
       "Subject: hi\r\n\r\nbody\r\n",
       {"alice@x.test", {"bob@y.test", "carol@y.test", "bob@y.test", "hidden@z.test"}}},
      {"group members included, empty group and case kept",
       "From: alice@x.test\r\n"
       "To: undisclosed-recipients:;\r\n"
       "Cc: team: A@X.test, \"B\" <b@x.test>;\r\n\r\n",
       {"alice@x.test", {"A@X.test", "b@x.test"}}},
      {"no recipients is not a parse error", "From: alice@x.test\r\n\r\nbody\r\n",
       {"alice@x.test", {}}},
      {"recipients without an address skipped",
       "From: alice@x.test\r\nTo: Bob, \"Carol Name\", dave@y.test\r\n\r\n",
       {"alice@x.test", {"dave@y.test"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_smtp_envelope(c.raw);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SmtpEnvelopeTest, Refusals) {
  struct Case {
    const char* name;
    const char* raw;
    const char* text;
  };
  // The first five rows have a valid To line, so the refusal comes from the sender. The last two
  // fail earlier, in parsing, and must say so instead of reporting a missing sender.
  const Case cases[] = {
      {"display name only", "From: Alice Example\r\nTo: bob@y.test\r\n\r\n",
       "missing From address"},
      {"a lone word is a name, not an address", "From: Alice\r\nTo: bob@y.test\r\n\r\n",
       "missing From address"},
      {"no From header", "To: bob@y.test\r\n\r\n", "missing From address"},
      {"empty angle address", "From: <>\r\nTo: bob@y.test\r\n\r\n", "missing From address"},
      {"empty group", "From: nobody:;\r\nTo: bob@y.test\r\n\r\n", "missing From address"},
      {"not a message", "no header here", "failed to parse RFC822 for SMTP"},
      {"empty input", "", "failed to parse RFC822 for SMTP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_smtp_envelope(c.raw);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), SessionError::remote(c.text));
  }
}

TEST(SmtpEnvelopeTest, AddressesThatWouldBreakTheCommandAreUnsafe) {
  struct Case {
    // A std::string, since a plain C string would end at the NUL that one row embeds; that row
    // passes the length 10 explicitly.
    std::string address;
    bool safe;
  };
  // The refused characters could end the command line or close its angle bracket early. In the
  // first refused row the text after CR LF would start a command line of its own.
  const Case cases[] = {
      {"bob@y.test", true},
      {"\"john doe\"@y.test", true},  // a quoted local part may hold a space
      {"j\xC3\xB6rg@y.test", true},    // UTF-8 letters are not controls
      {"a\r\nRCPT TO:<evil@z.test>@y.test", false},
      {"a\nb@y.test", false},
      {"\"q>b\"@y.test", false},
      {"a<b@y.test", false},
      {"a\tb@y.test", false},
      {std::string("a\0b@y.test", 10), false},
      {"a\x7F@y.test", false},
      {"a\xC2\x85@y.test", false},  // NEL, a C1 control
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_safe_envelope_address(c.address), c.safe);
  }
  // A header GMime accepts can still carry a CR LF inside a quoted local part.
  auto env = parse_smtp_envelope("From: a@x.test\r\nTo: \"a\r\n b\"@y.test\r\n\r\n");
  ASSERT_TRUE(env.has_value());
  ASSERT_EQ(env->recipients.size(), 1u);
  // Parsing succeeds and keeps the line break, so the address check is a separate step, needed
  // between parsing and writing the command.
  EXPECT_FALSE(is_safe_envelope_address(env->recipients[0]));
  EXPECT_EQ(unsafe_envelope_address("a\r\nb").text,
            "refusing to submit: the envelope address \"a\\r\\nb\" holds a line break, an angle "
            "bracket or a control character, which cannot be written into an SMTP command — "
            "nothing was sent");
}

TEST(SmtpDataTest, StripBcc) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  // A dropped Bcc takes its folded lines along: left behind, "  h2@z," would become a continuation
  // of "From: a@x". The line " b" stays because it continues To. In the CRLF row the header ends
  // at the blank line after "Bcc: x", so the later "Bcc: y" is body text and is kept.
  const Case cases[] = {
      {"Bcc in capitals with folded lines dropped, Cc and Resent-Bcc kept",
       "From: a@x\r\nBCC: h1@z,\r\n  h2@z,\r\n\th3@z\r\nCc: c@y\r\nResent-Bcc: r@z\r\n\r\n"
       "Bcc: body line\r\n",
       "From: a@x\r\nCc: c@y\r\nResent-Bcc: r@z\r\n\r\nBcc: body line\r\n"},
      {"names that only begin with Bcc stay", "Bccx: x@z\r\nBcc-Info: y\r\nTo: t@y\r\n\r\n",
       "Bccx: x@z\r\nBcc-Info: y\r\nTo: t@y\r\n\r\n"},
      {"lines beginning with a colon or without one stay",
       ":odd\r\nno colon here\r\nBcc: x\r\n\r\n", ":odd\r\nno colon here\r\n\r\n"},
      {"LF-only message", "To: t@y\nBcc: x@z\n more\nSubject: s\n\nBcc: body\n",
       "To: t@y\nSubject: s\n\nBcc: body\n"},
      {"the first CRLF CRLF ends the header block; later Bcc lines are body",
       "To: t\r\nBcc: x\r\n\r\nbody\n\nBcc: y\n", "To: t\r\n\r\nbody\n\nBcc: y\n"},
      {"no blank line: all header, last line without LF",
       "To: t@y\r\nBcc: x@z", "To: t@y\r\n"},
      {"a continuation only follows a dropped Bcc", "To: a,\r\n b\r\n\r\n",
       "To: a,\r\n b\r\n\r\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_bcc_header(c.raw), c.want);
  }
}

// Every spelling a receiver reads as Bcc leaves the data, and its addresses still get a
// RCPT TO: white space before the colon is RFC 5322 §4.5 obsolete syntax that parsers honour.
TEST(SmtpDataTest, BccSpellingsAreStrippedButStillRecipients) {
  struct Case {
    const char* name;
    std::string field;  // the Bcc field as written, with its line end
  };
  const Case cases[] = {
      {"plain", "Bcc: hidden@z.test\r\n"},
      {"lower case, no space", "bcc:hidden@z.test\r\n"},
      {"space before the colon", "Bcc : hidden@z.test\r\n"},
      {"capitals and a tab before the colon", "BCC\t: hidden@z.test\r\n"},
      {"several blanks before the colon", "bCc \t : hidden@z.test\r\n"},
      {"folded", "Bcc:\r\n hidden@z.test\r\n"},
      {"folded after a space before the colon", "Bcc :\r\n\thidden@z.test\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw =
        "From: a@x.test\r\nTo: t@y.test\r\n" + c.field + "Subject: s\r\n\r\nbody\r\n";
    EXPECT_EQ(strip_bcc_header(raw), "From: a@x.test\r\nTo: t@y.test\r\nSubject: s\r\n\r\nbody\r\n");
    auto envelope = parse_smtp_envelope(raw);
    ASSERT_TRUE(envelope) << envelope.error().text;
    EXPECT_EQ(envelope->recipients, (std::vector<std::string>{"t@y.test", "hidden@z.test"}));
  }
}

TEST(SmtpDataTest, DotStuffing) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  // One dot is added per line, so "..x" becomes "...x". A closing LF alone does not count as CRLF:
  // "a\n.b\n" becomes "a\n..b\n" plus CRLF, and "x\r" gets a full CRLF after its CR. The final
  // line with a single dot is not part of the result; the sender has to write it.
  const Case cases[] = {
      {"single dot line", "a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n"},
      {"two dots get a third", "..x\r\n", "...x\r\n"},
      {"dots inside a line untouched", "a.b.\r\n", "a.b.\r\n"},
      {"dot at the very start", ".start\r\n", "..start\r\n"},
      {"bare LF kept, dot after it stuffed", "a\n.b\n", "a\n..b\n\r\n"},
      {"CRLF appended when missing", "no end", "no end\r\n"},
      {"empty input", "", "\r\n"},
      {"ends with a lone CR", "x\r", "x\r\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dot_stuff(c.data), c.want);
  }
}

}  // namespace
}  // namespace orlin::imap
