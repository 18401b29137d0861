// Pure rules of the IMAP session: verbs and error mapping, quoting, UID sets, attribute
// texts, the plaintext switch, the watchdog's deadlines and texts, VANISHED expansion.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "imap/session.h"
#include "imap/session_test_util.h"
#include "imap/tls_login.h"

#include <boost/asio/error.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace orlin::imap {
namespace {

using namespace std::chrono_literals;

// Pins down the text, error mapping and arithmetic rules the IMAP session depends on, without a
// connection or a server. Most tests feed literal inputs to a free function or a small value type
// and compare the exact result, so rewording a user-visible message breaks a test here. Two tests
// need library objects: one wraps an unconnected socket on an io_context that never runs, the
// other plants verify results in SSL objects that never shake hands. No test leaves state behind
// for another, so their order does not matter.
TEST(SessionRulesTest, VerbOfACommand) {
  // A UID command takes its second word into the verb, and a run of spaces collapses to one. A
  // lone "uid" still gets the separator and comes out as "UID " with a trailing space, while blank
  // input gives an empty verb.
  const std::pair<const char*, const char*> kCases[] = {
      {"uid fetch 1:* (FLAGS)", "UID FETCH"}, {"UID  store 3 +FLAGS (\\Seen)", "UID STORE"},
      {"LOGOUT", "LOGOUT"},                   {"select \"INBOX\"", "SELECT"},
      {"uid", "UID "},                         {"", ""},
      {"  \t ", ""},
  };
  for (const auto& [command, verb] : kCases) EXPECT_EQ(imap_verb(command), verb) << command;
}

TEST(SessionRulesTest, ClientErrorsBecomeSessionErrors) {
  using K = ClientError::Kind;
  struct Case {
    ClientError error;
    SessionError expected;
  };
  // A parse error maps to a network error because the position in the response stream is lost. The
  // TRYCREATE row has "auth" in its text yet stays a remote error, whereas the BAD row, which
  // carries no response code, becomes an auth error through its text.
  const Case kCases[] = {
      {{K::Io, "Connection reset by peer", {}, false}, SessionError::network("io: Connection reset by peer")},
      {{K::ConnectionLost, "", {}, false}, SessionError::network("connection lost")},
      {{K::Parse, "expected a flag list at byte 3", {}, false},
       SessionError::network("IMAP response stream out of sync: parse: expected a flag list at byte 3")},
      {{K::No, "[AUTHORIZATIONFAILED] no", std::string("AUTHORIZATIONFAILED"), false},
       SessionError::auth("no response: [AUTHORIZATIONFAILED] no")},
      {{K::No, "[PRIVACYREQUIRED] use TLS", std::string("PRIVACYREQUIRED"), false},
       SessionError::auth("no response: [PRIVACYREQUIRED] use TLS")},
      {{K::No, "[TRYCREATE] auth missing", std::string("TRYCREATE"), false},
       SessionError::remote("no response: [TRYCREATE] auth missing")},
      {{K::Bad, "AUTH mechanism unknown", {}, false}, SessionError::auth("bad response: AUTH mechanism unknown")},
      {{K::Validate, "invalid character in input: '\\n'", {}, false},
       SessionError::remote("validate: invalid character in input: '\\n'")},
      {{K::Append, "", {}, false}, SessionError::remote("could not append mail to mailbox")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error.text());
    EXPECT_EQ(imap_err(c.error), c.expected);
  }
}

TEST(SessionRulesTest, MalformedResponseAndInFlightTexts) {
  // The verb loses its "UID " prefix in the message: "UID FETCH" is reported as a malformed FETCH
  // response.
  EXPECT_EQ(malformed_response("UID FETCH", "bad date"),
            SessionError::network("the server sent a malformed FETCH response that the IMAP parser cannot read "
                                  "(parser panic: bad date); the connection was dropped"));
  // An empty detail is replaced by a fixed phrase, so the parentheses are not left blank.
  EXPECT_EQ(malformed_response("SELECT", "").text,
            "the server sent a malformed SELECT response that the IMAP parser cannot read (parser panic: "
            "non-text panic payload); the connection was dropped");
  // The original error text survives in the closing parentheses, behind the "[send-uncertain]"
  // prefix.
  EXPECT_EQ(in_flight_failure("APPEND", SessionError::network("connection lost")).text,
            "[send-uncertain] IMAP APPEND outcome unknown: the connection failed while it was in flight, so "
            "the server may already have applied it. It was not retried; the connection was dropped and the "
            "next action reconnects (connection lost)");
}

TEST(SessionRulesTest, MailboxQuoting) {
  EXPECT_EQ(*quote_mailbox("SELECT", "INBOX"), "\"INBOX\"");
  // The quote and the backslash each gain a backslash inside the outer quotes.
  EXPECT_EQ(*quote_mailbox("SELECT", "a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(*quote_mailbox("SELECT", ""), "\"\"");
  EXPECT_EQ(*quote_mailbox("SELECT", "Entw\xC3\xBC" "rfe"), "\"Entw\xC3\xBC" "rfe\"");  // UTF-8 as is
  // A line break is refused, not escaped, because an IMAP quoted string cannot hold CR or LF. The
  // error shows the name in escaped form, so the message itself stays on one line.
  EXPECT_EQ(quote_mailbox("APPEND", "a\r\nb\"").error(),
            SessionError::remote("refusing to APPEND \"a\\r\\nb\\\"\": the name contains a line break"));
}

TEST(SessionRulesTest, UidSets) {
  // Input may be unsorted and hold duplicates: this sorts to 3,4,5,5,7,10, and the run 3 to 5
  // becomes a range.
  const std::vector<std::uint32_t> mixed = {7, 3, 4, 5, 5, 10};
  EXPECT_EQ(uid_set_string(mixed), "3:5,7,10");
  // The last value is the largest 32-bit UID, where looking for a successor by adding one would
  // wrap to 0.
  const std::vector<std::uint32_t> top = {1, 2, 3, 4294967295u};
  EXPECT_EQ(uid_set_string(top), "1:3,4294967295");
  EXPECT_EQ(uid_set_string(std::vector<std::uint32_t>{5}), "5");
  EXPECT_EQ(uid_set_string(std::vector<std::uint32_t>{}), "");
  // Pieces stay under the limit and together name every UID once.
  std::vector<std::uint32_t> many;
  // A step of 3 leaves no neighbours to merge into ranges, so the 6667 UIDs make a string far
  // above 1000 bytes and force a split.
  for (std::uint32_t u = 1; u < 20000; u += 3) many.push_back(u);
  const auto pieces = uid_set_chunks(many, 1000);
  ASSERT_GT(pieces.size(), 1u);
  std::string joined;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), 1000u);
    joined += (joined.empty() ? "" : ",") + p;
  }
  // Equality with the unsplit string shows that no UID was lost, repeated or cut in two at a piece
  // boundary.
  EXPECT_EQ(joined, uid_set_string(many));
}

TEST(SessionRulesTest, NameAttributes) {
  // Known attributes are matched in any letter case and returned in one fixed spelling. An unknown
  // name keeps its spelling and gains a leading backslash, which is why empty input yields a lone
  // backslash.
  const std::pair<const char*, const char*> kCases[] = {
      {"\\Noselect", "\\Noselect"}, {"\\NOSELECT", "\\Noselect"}, {"\\sent", "\\Sent"},
      {"\\HasChildren", "\\HasChildren"}, {"X-Custom", "\\X-Custom"}, {"", "\\"},
  };
  for (const auto& [in, out] : kCases) EXPECT_EQ(name_attribute_to_string(in), out) << in;
}

TEST(SessionRulesTest, PlaintextSwitches) {
  // Surrounding spaces are not trimmed, so " 1" and "1 " leave the switch off, as does an unset
  // variable (nullopt).
  const std::pair<std::optional<std::string_view>, bool> kCases[] = {
      {"1", true}, {"true", true}, {"TRUE", true}, {"True", true}, {std::nullopt, false},
      {"yes", false}, {"on", false}, {" 1", false}, {"1 ", false}, {"0", false}, {"", false},
  };
  for (const auto& [value, on] : kCases) EXPECT_EQ(env_flag_enabled(value), on) << value.value_or("<unset>");
  // Plaintext needs both the "none" setting and the switch. Without the switch, "none" falls back
  // to StartTls, and the switch alone does not weaken "starttls".
  EXPECT_EQ(smtp_security_for("none", false), SmtpSecurity::StartTls);
  EXPECT_EQ(smtp_security_for("none", true), SmtpSecurity::None);
  EXPECT_EQ(smtp_security_for("tls", false), SmtpSecurity::Tls);
  EXPECT_EQ(smtp_security_for("starttls", true), SmtpSecurity::StartTls);
}

TEST(SessionRulesTest, WatchdogDeadlinesAndTexts) {
  const core::Clock::TimePoint t0{};
  LinkWatch w;
  w.started = w.last_progress = t0;
  EXPECT_EQ(w.deadline(), t0 + 60s);  // silence comes first
  // An 80 MiB download at a steady pace has 600 + 10240 s.
  w.received = 80ull * 1024 * 1024;
  // 80 MiB over 10240 s is 8192 bytes per second. The silence limit, 10000 + 60, still comes
  // before the total budget of 10840.
  w.last_progress = t0 + 10000s;
  EXPECT_EQ(w.deadline(), t0 + 10060s);
  // Now silence would end at 10890, so the budget at 10840 decides: the deadline is the earlier of
  // the two.
  w.last_progress = t0 + 10830s;
  EXPECT_EQ(w.deadline(), t0 + 10840s);
  // Counters saturate instead of wrapping.
  w.received = std::numeric_limits<std::uint64_t>::max();
  w.sent = 5;
  w.last_progress = t0;
  EXPECT_EQ(w.deadline(), t0 + 60s);
  // The budget saturates: bytes that keep coming (a flood or a trickle of untagged
  // responses) never buy more than four hours on top of the base budget.
  w.last_progress = t0 + 20000s;
  EXPECT_EQ(w.deadline(), t0 + 600s + kMaxBudgetExtra);
  // At 8192 bytes per second, 2^40 bytes would earn over 134 million seconds, so the cap still
  // decides.
  w.received = 1ull << 40;
  w.sent = 0;
  EXPECT_EQ(w.deadline(), t0 + 600s + kMaxBudgetExtra);

  LinkWatch t;
  t.started = t0;
  // Silence would run out at 645 s, but 32 bytes earn no extra second, so the 600 s budget ends
  // first and the text names the command limit.
  t.last_progress = t0 + 585s;
  t.received = 13;
  t.sent = 19;
  EXPECT_EQ(t.expired(t0 + 600s, false).text,
            "IMAP operation timed out: the command ran past its 600s limit (13 bytes received, 19 bytes sent)");
  EXPECT_EQ(t.expired(t0 + 645s, false).text, "IMAP operation timed out: no data from the server for 60s");
  // The flag selects the wording for a stalled write. The 60s is the limit, not the elapsed time,
  // which is 115 s here.
  EXPECT_EQ(t.expired(t0 + 700s, true).text, "IMAP operation timed out: the server accepted no data for 60s");
}

TEST(SessionRulesTest, StagedLiteralIsReplacedAndClearedByANewWatch) {
  auto literal = std::make_shared<LiteralOut>();
  literal->stage(std::string_view("first"));
  literal->stage(std::string_view("second"));
  EXPECT_EQ(literal->take(), (std::vector<std::uint8_t>{'s', 'e', 'c', 'o', 'n', 'd'}));
  EXPECT_TRUE(literal->empty());
  literal->stage(std::string_view("left by an abandoned APPEND"));
  boost::asio::io_context ctx;
  // The returned stream is dropped at once. Building the watch is what empties the literal, so
  // bytes from an abandoned APPEND cannot go out on a new connection.
  AnyStream::watched(AnyStream::plain(TcpSocket(ctx)), make_idle_flag(), literal, core::real_clock());
  EXPECT_TRUE(literal->empty());
}

TEST(SessionRulesTest, VanishedExpandsOnlyOverKnownUidsAndEachUidOnce) {
  // Deliberately unsorted and with 9 twice: the set has to order and deduplicate the known UIDs
  // itself.
  const std::vector<std::uint32_t> known = {44, 5, 9, 41, 43, 4000000000u, 9};
  {
    VanishedSet set(known);
    set.add(VanishedData{true, {{1, 4294967295u}}});
    EXPECT_EQ(set.uids(), (std::vector<std::uint32_t>{5, 9, 41, 43, 44, 4000000000u}));
  }
  {
    // In the order first named; overlaps and repeats add nothing.
    VanishedSet set(known);
    // 41 comes first, then 43 and 44, as 45 is not known. 6:8 hits nothing and 40:44 repeats. The
    // second response adds only 9.
    set.add(VanishedData{false, {{41, 41}, {43, 45}, {6, 8}, {40, 44}}});
    set.add(VanishedData{false, {{9, 9}, {41, 43}}});
    EXPECT_EQ(set.uids(), (std::vector<std::uint32_t>{41, 43, 44, 9}));
  }
  {
    // A response naming the whole UID space over and over, as a hostile server sends it: the
    // known UIDs come out once, and the work does not grow with the repeats (each range
    // after the first finds nothing left to visit).
    std::vector<std::uint32_t> many(100000);
    for (std::uint32_t i = 0; i < many.size(); ++i) many[i] = 2 * i + 1;
    VanishedSet set(many);
    VanishedData flood;
    // Two adds of 20000 ranges over 100000 UIDs would cost four billion visits if each range
    // walked the whole list.
    flood.ranges.assign(20000, {1, 4294967295u});
    set.add(flood);
    set.add(flood);
    EXPECT_EQ(set.uids(), many);
  }
}

TEST(SessionRulesTest, CertificateFailuresNameTheHost) {
  struct Case {
    long verify_result;
    std::string text;
  };
  const std::string host = "mail.example.test";
  const Case kCases[] = {
      {X509_V_ERR_CERT_HAS_EXPIRED,
       "the certificate mail.example.test presented has expired (invalid peer certificate: Expired)"},
      {X509_V_ERR_CERT_NOT_YET_VALID,
       "the certificate mail.example.test presented is not valid yet (invalid peer certificate: NotValidYet)"},
      {X509_V_ERR_CERT_REVOKED,
       "the certificate mail.example.test presented has been revoked (invalid peer certificate: Revoked)"},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       "mail.example.test presented a certificate that was not issued by an authority Orlin Mail recognises "
       "— it may be self-signed or issued by a private CA (invalid peer certificate: UnknownIssuer)"},
      {X509_V_ERR_HOSTNAME_MISMATCH,
       "the certificate mail.example.test presented is for a different server name — check the server name "
       "is exactly the one your provider gives (invalid peer certificate: NotValidForName)"},
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  for (const auto& c : kCases) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_verify_result(ssl, c.verify_result);
    // The transport error is the same for every row, so the text can only come from the planted
    // verify result.
    EXPECT_EQ(tls_handshake_err(host, boost::asio::error::connection_reset, ssl), SessionError::certificate(c.text));
    SSL_free(ssl);
  }
  // A fresh SSL object reports X509_V_OK, so the failure falls through to a plain network error.
  SSL* ssl = SSL_new(ctx);
  const SessionError other = tls_handshake_err(host, boost::asio::error::connection_reset, ssl);
  EXPECT_EQ(other.kind, SessionError::Kind::Network);
  EXPECT_EQ(tag_tls_handshake(other).text, "tls handshake failed: " + other.text);
  // Tagging twice adds the prefix once, and certificate errors pass through untouched.
  EXPECT_EQ(tag_tls_handshake(tag_tls_handshake(other)), tag_tls_handshake(other));
  EXPECT_EQ(tag_tls_handshake(SessionError::certificate("x")), SessionError::certificate("x"));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

TEST(SessionRulesTest, HeaderItemLists) {
  const std::string fields = std::string(kHeaderFields);
  // The first argument adds MODSEQ and the second INTERNALDATE. BODY.PEEK reads the headers
  // without setting \Seen.
  EXPECT_EQ(header_items(true, true), "(UID FLAGS MODSEQ INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (" + fields + ")])");
  EXPECT_EQ(header_items(false, true), "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (" + fields + ")])");
  EXPECT_EQ(header_items(false, false), "(UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (" + fields + ")])");
}

}  // namespace
}  // namespace orlin::imap
