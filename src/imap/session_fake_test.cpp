// The IMAP session against scripted servers: byte-exact exchanges for the faults a real
// server will not produce (dropped connections, BYE mid-command, unreadable responses,
// silence and trickles on the manual clock, endless [MODIFIED], early completions).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "imap/session.h"
#include "imap/session_test_util.h"
#include "testing/captured_log.h"
#include "testing/scripted_imap_server.h"

namespace orlin::imap {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using orlin::testing::Script;
using orlin::testing::ScriptedImapServer;
using test::describe;
using test::run;
namespace script = orlin::testing::script;

// Puts the login exchange in front of `rest`. Login uses up the tags a1 (LOGIN) and a2
// (CAPABILITY), so the steps a test adds start at a3, or at a4 when the capabilities offer QRESYNC
// and login also sends ENABLE.
Script with_login(const std::string& caps, Script rest) {
  Script s = orlin::testing::imap_login_script(caps);
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

// An answer to SELECT "INBOX" as tag `tag`.
std::string selected(const std::string& tag, const std::string& extra = "") {
  // The numbers here are what many expectations below rest on: two messages, UIDVALIDITY 7 and
  // UIDNEXT 9. There is no HIGHESTMODSEQ unless a test passes one in `extra`, which goes in front
  // of the tagged line because the command is over once that line is read.
  return "* 2 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 7] UIDs valid\r\n* OK [UIDNEXT 9] next\r\n" +
         extra + tag + " OK [READ-WRITE] Select completed.\r\n";
}

// Ties one scripted server, one io_context and one manual clock together. A test calls serve()
// with the conversations it expects, then session() or logged_in(), runs operations on the context
// and finally calls expect_no_mismatch(). The order matters, since session() reads the port of the
// server that exists at that moment.
class FakeSessionTest : public ::testing::Test {
 protected:
  // Without this variable a login with ImapSecurity::None is refused, and that is the default
  // security of session(). It is set anew for each test, so a test may unset it halfway without
  // putting it back.
  void SetUp() override { setenv(kAllowPlaintextImapEnv, "1", 1); }
  void TearDown() override { unsetenv(kAllowPlaintextImapEnv); }

  // Each inner Script is the conversation of one connection, taken in the order given. A second
  // call replaces the server, so a session made before it still points at the port of the server
  // that is gone.
  void serve(std::vector<Script> connections) {
    server_ = std::make_unique<ScriptedImapServer>(ctx_.get_executor(), std::move(connections), clock_);
  }

  std::unique_ptr<AsyncImapSession> session(ImapSecurity security = ImapSecurity::None) {
    ImapConfig config;
    config.host = "127.0.0.1";
    // Without a server the session is aimed at port 1. That is enough for tests which never
    // connect, and StartTlsFaults uses it to get a connection error.
    config.port = server_ ? server_->port() : 1;
    config.security = security;
    config.username = "u";
    config.password = "p";
    // Session and scripted server share this clock, so time limits on one side and script::sleep()
    // on the other move in step and only when a test advances the clock.
    return std::make_unique<AsyncImapSession>(ctx_.get_executor(), config, SessionOptions{&clock_});
  }

  std::unique_ptr<AsyncImapSession> logged_in() {
    auto s = session();
    auto r = run(ctx_, s->login());
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in functions returning void. The streamed part is evaluated only on failure, which is
    // why calling error() here is fine when the login worked.
    EXPECT_TRUE(r) << describe(r.error());
    return s;
  }

  // The optional is dereferenced only when the expectation fails, which is just when it holds a
  // text. This is the check that proves which commands were sent or left out; many results below
  // would look the same with an extra SELECT.
  void expect_no_mismatch() { EXPECT_FALSE(server_->mismatch()) << *server_->mismatch(); }

  core::ManualClock clock_;  // outlives the context, whose coroutines may sleep on it
  boost::asio::io_context ctx_;
  // Declared last and so destroyed first, while the context and the clock it was given still
  // exist.
  std::unique_ptr<ScriptedImapServer> server_;
};

// No server is started, so what is seen here is decided by the session alone. The calls fall into
// three groups: those that need a connection and report its absence, those answered from empty
// input or missing capabilities, and those refused for their arguments. The last group shows that
// an argument is judged ahead of the connection, as the error is the refusal and not
// not_connected().
TEST_F(FakeSessionTest, OperationsBeforeLoginAndRefusalsBeforeTheLock) {
  auto s = session();
  EXPECT_EQ(run(ctx_, s->select("INBOX")).error(), not_connected());
  EXPECT_EQ(run(ctx_, s->list_mailboxes()).error(), not_connected());
  EXPECT_EQ(run(ctx_, s->fetch_body("INBOX", 1)).error(), not_connected());
  EXPECT_EQ(run(ctx_, s->append_with_flags("INBOX", "x", {})).error(), not_connected());
  EXPECT_EQ(run(ctx_, s->store_flags("INBOX", 1, {"\\Seen"}, {})).error(), not_connected());
  EXPECT_EQ(run(ctx_, s->uid_search("INBOX", "ALL")).error(), not_connected());
  // A missing connection is no error for a capability question; with nothing read from a server
  // the answer is simply false.
  EXPECT_FALSE(run(ctx_, s->has_capability("IMAP4rev1")));
  // Answers that need no connection.
  EXPECT_TRUE(run(ctx_, s->delete_uids("INBOX", {})));
  EXPECT_TRUE(run(ctx_, s->fetch_headers_for_uids("INBOX", {}))->empty());
  // "bad name" would be refused as a header name, but the empty UID list is answered first. The
  // same kind of name with UID 5 in the list is refused further down.
  EXPECT_TRUE(run(ctx_, s->fetch_header_field("INBOX", {}, "bad name"))->empty());
  // The capability is checked before the connection: nothing has been read yet, so CONDSTORE
  // counts as unsupported and that is the error reported.
  EXPECT_EQ(run(ctx_, s->fetch_changed_since("INBOX", 1)).error(), SessionError::remote("CONDSTORE not supported"));
  EXPECT_TRUE(run(ctx_, s->fetch_vanished_uids("INBOX", 1, 1, {1}))->empty());
  auto quota = run(ctx_, s->mailbox_storage_quota());
  // A quota that cannot be told is a successful result holding Unavailable with a reason, not an
  // error, so the outer Result is dereferenced directly.
  EXPECT_EQ(std::get<core::mailbox_quota::Unavailable>(*quota).reason, "IMAP capabilities have not been read yet");
  EXPECT_EQ(run(ctx_, s->fetch_header_field("INBOX", {5}, "Message ID")).error(),
            SessionError::remote("refusing to FETCH header field \"Message ID\" — not a plain header name"));
  EXPECT_EQ(run(ctx_, s->uid_search_header("INBOX", "X:Y", "v")).error(),
            SessionError::remote("refusing HEADER search on \"X:Y\" — not a plain header name"));
  // The quote inside the value is what makes it unfit as a plain token. The message shows the
  // value escaped, so the expected text carries a backslash before that quote.
  EXPECT_EQ(run(ctx_, s->delete_exact_header_matches("INBOX", "X-Id", "a\"b")).error(),
            SessionError::remote("refusing a header delete for value \"a\\\"b\" — not a plain token"));
  EXPECT_EQ(run(ctx_, s->delete_exact_header_matches("INBOX", "X Id", "ab")).error(),
            SessionError::remote("refusing a header delete on \"X Id\" — not a plain header name"));
  // logout without a connection succeeds and sends nothing.
  run(ctx_, s->logout());
}

// Runs one failed login per answer, each against its own server, and compares kind and text
// together. The texts are those of ClientError::text(), with the response code left in, because
// login passes the client error through imap_err().
TEST_F(FakeSessionTest, LoginRefusalsAreAuthOnlyForAuthenticationCodes) {
  struct Case {
    const char* answer;
    SessionError expected;
  };
  // The pairs to watch are the ones that differ in a single property. "authentication failed." and
  // "Authentication failed." differ only in case, and the [UNAVAILABLE] answer contains "auth" in
  // its text but has a code that is not an authentication one. A BYE in place of the tagged answer
  // ends as a lost connection, without quoting the BYE text.
  const Case kCases[] = {
      {"a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
       SessionError::auth("no response: [AUTHENTICATIONFAILED] Authentication failed.")},
      {"a1 NO [EXPIRED] Password expired\r\n", SessionError::auth("no response: [EXPIRED] Password expired")},
      {"a1 NO authentication failed.\r\n", SessionError::auth("no response: authentication failed.")},
      {"a1 NO AUTH refused\r\n", SessionError::auth("no response: AUTH refused")},
      // Without a code only the words "auth" and "AUTH" count, exactly as written.
      {"a1 NO Authentication failed.\r\n", SessionError::remote("no response: Authentication failed.")},
      {"a1 NO [UNAVAILABLE] Temporary authentication failure\r\n",
       SessionError::remote("no response: [UNAVAILABLE] Temporary authentication failure")},
      {"a1 NO [SERVERBUG] Internal error\r\n", SessionError::remote("no response: [SERVERBUG] Internal error")},
      {"a1 NO go away\r\n", SessionError::remote("no response: go away")},
      {"a1 BAD parse error\r\n", SessionError::remote("bad response: parse error")},
      {"* BYE shutting down\r\n", SessionError::network("connection lost")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer);
    serve({{script::send("* OK ready\r\n"), script::expect("a1 LOGIN \"u\" \"p\""), script::send(c.answer),
            script::close()}});
    auto s = session();
    auto r = run(ctx_, s->login());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    // A refused login must leave no capabilities behind, so even the basic one is reported as
    // absent.
    EXPECT_FALSE(run(ctx_, s->has_capability("IMAP4REV1")));
    expect_no_mismatch();
  }
}

// The capability list belongs to the connection. A second login() without a logout opens the
// second scripted connection, and its list replaces the old one instead of being merged with it.
TEST_F(FakeSessionTest, CapabilityCacheAndASecondLoginWithoutLogout) {
  // The names are sent in mixed case on purpose: lookups below ask for "IDLE" and "Move" and must
  // match "Idle" and "move".
  serve({with_login("IMAP4rev1 AUTH=PLAIN Idle move", {script::hold()}),
         with_login("IMAP4rev1 UIDPLUS", {script::hold()})});
  auto s = logged_in();
  EXPECT_TRUE(run(ctx_, s->has_capability("auth=plain")));
  // Only whole names match. The server offered AUTH=PLAIN, so the part after the equals sign is
  // not a capability of its own.
  EXPECT_FALSE(run(ctx_, s->has_capability("PLAIN")));
  EXPECT_TRUE(run(ctx_, s->has_capability("IDLE")));
  EXPECT_TRUE(run(ctx_, s->has_capability("Move")));
  EXPECT_TRUE(run(ctx_, s->supports_idle()));
  ASSERT_TRUE(run(ctx_, s->login()));
  // MOVE was offered by the first connection only. A true here would mean that a stale entry could
  // choose a command the current server does not know.
  EXPECT_FALSE(run(ctx_, s->has_capability("MOVE")));
  EXPECT_TRUE(run(ctx_, s->has_capability("uidplus")));
  // No LOGOUT was written on the first connection.
  EXPECT_EQ(server_->lines(), (std::vector<std::string>{"a1 LOGIN \"u\" \"p\"", "a2 CAPABILITY",
                                                        "a1 LOGIN \"u\" \"p\"", "a2 CAPABILITY"}));
  // Tags start again at a1 on the new connection, as the list above shows; a counter kept per
  // session would have sent a3 LOGIN.
  expect_no_mismatch();
}

// Follows the connection phases before LOGIN: a port already speaking TLS, a refused STARTTLS,
// silence in each phase, a caller's shorter time limit, and the switch that allows plaintext. Each
// block starts its own server, as a failed login uses up the scripted connection.
TEST_F(FakeSessionTest, StartTlsFaults) {
  {
    // The explicit length 5 is needed because the fourth byte is NUL; built from a plain C string
    // the text would end after three bytes.
    serve({{script::send(std::string("\x16\x03\x01\x00\x2a", 5) + "garbage"), script::hold()}});
    // The temporary session lives until the end of the full expression, which covers the whole
    // run. Storing only the awaitable and running it in a later statement would leave the
    // coroutine with a destroyed session.
    auto r = run(ctx_, session(ImapSecurity::StartTls)->login());
    EXPECT_EQ(r.error(), SessionError::network("tls handshake failed: STARTTLS was spoken to a port that is "
                                               "already speaking TLS (127.0.0.1)"));
    EXPECT_TRUE(server_->lines().empty());  // refused before anything was written
  }
  {
    // STARTTLS is sent under a tag of its own, A001, and does not count towards the a1, a2
    // sequence used after it.
    serve({{script::send("* OK ready\r\n"), script::expect("A001 STARTTLS"),
            script::send("A001 NO STARTTLS not today\r\n"), script::hold()}});
    auto r = run(ctx_, session(ImapSecurity::StartTls)->login());
    // The server's line is quoted as received, including its CRLF, so the expected text ends with
    // a line break.
    EXPECT_EQ(r.error(), SessionError::network("tls handshake failed: STARTTLS rejected: A001 NO STARTTLS not today\r\n"));
    expect_no_mismatch();
  }
  {
    // A port that says nothing (an implicit-TLS port waits for our hello): each silent phase
    // ends as a time-out, never as the cancelled read underneath it.
    const Script silent_phases[] = {
        {script::hold()},                                                            // the peek
        {script::send("*"), script::hold()},                                         // the greeting
        {script::send("* OK ready\r\n"), script::expect("A001 STARTTLS"), script::hold()},  // the answer
    };
    // The limit must hold for each phase separately, so each script falls silent one step later
    // than the one before: before any byte, inside the greeting line, and after the STARTTLS
    // command.
    for (const auto& steps : silent_phases) {
      serve({steps});
      auto s = session(ImapSecurity::StartTls);
      const auto start = clock_.now();
      auto r = test::run_advancing(ctx_, clock_, 1s, s->login());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), SessionError::network("IMAP operation timed out"));
      // A lower bound only: the clock moves in steps of 1 s while the login runs, and what matters
      // is that the session did not give up before 30 s.
      EXPECT_GE(clock_.now() - start, 30s);
    }
    // A caller's shorter limit (an account probe gives the connection 10 s) cancels the
    // silent phase: the login unwinds and the caller's own time-out is what it sees, never a
    // failure made of the read it cancelled ("Operation canceled"). The TLS handshake of an
    // implicit-TLS connection is such a phase too.
    std::vector<std::pair<ImapSecurity, Script>> cut_short;
    for (const auto& steps : silent_phases) cut_short.emplace_back(ImapSecurity::StartTls, steps);
    // With implicit TLS the client speaks first and the server never answers its handshake, so no
    // scripted step is needed before the silence.
    cut_short.emplace_back(ImapSecurity::Tls, Script{script::hold()});
    for (const auto& [security, steps] : cut_short) {
      serve({steps});
      auto s = session(security);
      const auto start = clock_.now();
      // 10 s is shorter than the 30 s the session allows itself, so the outer limit always fires
      // first in this loop.
      auto r = test::run_advancing(ctx_, clock_, 1s, core::with_timeout(clock_, 10s, s->login()));
      // The result has two layers: the outer one is empty when the limit ran out, the inner one is
      // the login's own result. The message tells the two wrong outcomes apart, a login that
      // failed by itself and one that succeeded.
      EXPECT_FALSE(r) << (r && !*r ? describe(r->error()) : "logged in");
      // Exactly 10 s, unlike the bound above: unwinding the cancelled login must not take further
      // time on the clock.
      EXPECT_EQ(clock_.now() - start, 10s);
    }
  }
  {
    // From here on plaintext is not allowed. The first login reaches a listening server and is
    // refused by the session; no command needs to be scripted, because none is sent before the
    // refusal.
    unsetenv(kAllowPlaintextImapEnv);
    serve({{script::hold()}});
    auto r = run(ctx_, session(ImapSecurity::None)->login());
    EXPECT_EQ(r.error(), SessionError::remote("plaintext IMAP (ImapSecurity::None) is disabled; use TLS or "
                                              "STARTTLS, or set ORLIN_MAIL_ALLOW_PLAINTEXT_IMAP=1 to override"));
    // Without a server session() falls back to port 1, where the connection attempt fails. The two
    // outcomes together fix the order: connect first, then judge the security setting, so an
    // unreachable host is reported as such.
    server_.reset();
    auto unreachable = run(ctx_, session(ImapSecurity::None)->login());
    EXPECT_EQ(unreachable.error().kind, SessionError::Kind::Network);  // the connect error comes first
    EXPECT_EQ(unreachable.error().text.find("plaintext"), std::string::npos);
  }
}

// A BYE during a command ends it although no tagged answer follows and the socket stays open, as
// the script only holds. The SEARCH line that arrived before the BYE is not returned as a partial
// result.
TEST_F(FakeSessionTest, ByeMidCommandDropsTheConnection) {
  serve({with_login("IMAP4rev1", {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")),
                                  script::expect("a4 UID SEARCH ALL"),
                                  script::send("* SEARCH 1\r\n* BYE server shutting down\r\n"), script::hold()})});
  auto s = logged_in();
  auto r = run(ctx_, s->uid_search("INBOX", "ALL"));
  EXPECT_EQ(r.error(), SessionError::network("server closed the connection (BYE) during UID SEARCH: server shutting down"));
  // The dropped connection shows up here: had the session kept it, this SELECT would have been
  // written to a server that no longer answers.
  EXPECT_EQ(run(ctx_, s->select("INBOX")).error(), not_connected());
  expect_no_mismatch();
}

// Covers three things in one search: completions with an old tag are passed over, several SEARCH
// lines form one result, and the header value is cleaned and quoted.
TEST_F(FakeSessionTest, SearchSkipsStaleTagsAndJoinsResponses) {
  serve({with_login("IMAP4rev1", {script::expect("a3 SELECT \"INBOX\""),
                                  script::send("a2 OK stale completion\r\n" + selected("a3")),
                                  script::expect("a4 UID SEARCH HEADER Message-ID \"<a\\\"b\\\\c>\""),
                                  script::send("a3 OK stale\r\n* SEARCH 9 3\r\n* SEARCH 3 5\r\na4 OK done\r\n"),
                                  script::hold()})});
  auto s = logged_in();
  // The value <a"b\c> goes out with its quote and backslash escaped and without the trailing line
  // break, as the expected a4 line shows. A line break left in would have ended the command early.
  auto r = run(ctx_, s->uid_search_header("INBOX", "Message-ID", "<a\"b\\c>\r\n"));
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{3, 5, 9}));
  expect_no_mismatch();
}

// Four SELECTs reach the server and a fifth is refused locally. The tags prove it: after a5 for
// "Gone" the next command on the wire is a6 for INBOX, so the name with the line break used no
// tag.
TEST_F(FakeSessionTest, SelectAnswersAndTexts) {
  serve({with_login("IMAP4rev1 CONDSTORE",
                    {script::expect("a3 SELECT \"INBOX\" (CONDSTORE)"), script::send("a3 OK bare\r\n"),
                     script::expect("a4 SELECT \"a\\\"b\\\\c\" (CONDSTORE)"),
                     script::send("* NO [ALERT] mailbox is being rebuilt\r\na4 OK fine\r\n"),
                     script::expect("a5 SELECT \"Gone\" (CONDSTORE)"),
                     script::send("a5 NO [NONEXISTENT] Mailbox doesn't exist: Gone\r\n"),
                     script::expect("a6 SELECT \"INBOX\" (CONDSTORE)"),
                     script::send("* OK [HIGHESTMODSEQ 77] x\r\n" + selected("a6")), script::hold()})});
  auto s = logged_in();
  auto bare = run(ctx_, s->select("INBOX"));
  ASSERT_TRUE(bare);
  // An OK without any numbers is accepted. UIDVALIDITY is then 0, UIDNEXT 1 and HIGHESTMODSEQ
  // absent, so callers must be ready for these defaults.
  EXPECT_EQ(*bare, (MailboxStatus{0, 1, std::nullopt}));
  // An untagged NO makes the SELECT fail even though the tagged answer is OK. The text leaves out
  // the [ALERT] code and shows the name as the caller gave it, while the wire carries the escaped
  // form.
  EXPECT_EQ(run(ctx_, s->select("a\"b\\c")).error(),
            SessionError::remote("SELECT a\"b\\c answered untagged No: mailbox is being rebuilt"));
  EXPECT_EQ(run(ctx_, s->select("Gone")).error(),
            SessionError::remote("SELECT Gone refused by the server (NO): Mailbox doesn't exist: Gone"));
  EXPECT_EQ(run(ctx_, s->select("a\nb")).error(),
            SessionError::remote("refusing to SELECT \"a\\nb\": the name contains a line break"));
  auto full = run(ctx_, s->select("INBOX"));
  ASSERT_TRUE(full);
  // HIGHESTMODSEQ arrives here before EXISTS and the UID numbers, and is still picked up: the
  // order of the untagged lines does not matter.
  EXPECT_EQ(*full, (MailboxStatus{7, 9, 77}));
  expect_no_mismatch();
}

// Checks how LIST answers are normalised and that a refused LIST counts as an empty listing, not
// as an error.
TEST_F(FakeSessionTest, ListingTakesWhatCameBeforeARefusal) {
  serve({with_login("IMAP4rev1",
                    {script::expect("a3 LIST \"\" *"),
                     script::send("* LIST (\\HasNoChildren X-Custom \\Sent) NIL \"Sent Items\"\r\n"
                                  "* LIST (\\Noselect \\archive) \".\" Old\r\na3 OK done\r\n"),
                     script::expect("a4 LIST \"\" *"), script::send("a4 NO listing disabled\r\n"), script::hold()})});
  auto s = logged_in();
  auto entries = run(ctx_, s->list_mailboxes_special_use());
  ASSERT_TRUE(entries) << describe(entries.error());
  // A NIL delimiter becomes an absent one. X-Custom arrives without a backslash and gets one, and
  // \archive is turned into the usual spelling \Archive, while \Noselect stays as sent. The names
  // may be quoted or bare.
  EXPECT_EQ(*entries, (std::vector<MailboxEntry>{
                          {"Sent Items", std::nullopt, {"\\HasNoChildren", "\\X-Custom", "\\Sent"}},
                          {"Old", ".", {"\\Noselect", "\\Archive"}}}));
  auto refused = run(ctx_, s->list_mailboxes());
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->empty());
  expect_no_mismatch();
}

// The FLAGS value lacks its parentheses, which the parser cannot read. After that the position in
// the stream is no longer known, so the session must give up the connection even though an a4 OK
// follows.
TEST_F(FakeSessionTest, MalformedFetchDropsTheConnection) {
  serve({with_login("IMAP4rev1", {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")),
                                  script::expect("a4 UID FETCH 7 BODY.PEEK[]"),
                                  script::send("* 1 FETCH (UID 7 FLAGS \\Seen)\r\na4 OK done\r\n"),
                                  script::hold()})});
  auto s = logged_in();
  auto r = run(ctx_, s->fetch_body("INBOX", 7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SessionError::Kind::Network);
  // Only the start and the end of the text are compared, which leaves the rest of the parser's
  // wording free. The verb reads FETCH and not UID FETCH, because malformed_response() strips that
  // prefix.
  EXPECT_TRUE(r.error().text.starts_with(
      "the server sent a malformed FETCH response that the IMAP parser cannot read (parser panic: expected a flag list"))
      << r.error().text;
  EXPECT_TRUE(r.error().text.ends_with("); the connection was dropped")) << r.error().text;
  EXPECT_EQ(run(ctx_, s->select("INBOX")).error(), not_connected());
}

// The results alone cannot show whether a SELECT was saved; the tags in the script do. Each
// command that is sent without need, or missing, shifts the tags after it and shows up in
// expect_no_mismatch() at the end.
TEST_F(FakeSessionTest, ABodyOfTheSelectedMailboxIsReadWithoutSelectingAgain) {
  serve({with_login(
      "IMAP4rev1",
      {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")),
       // INBOX is selected: the body comes straight away.
       script::expect("a4 UID FETCH 7 BODY.PEEK[]"),
       script::send("* 1 FETCH (UID 7 BODY[] {5}\r\nhello)\r\na4 OK done\r\n"),
       // A refusal on that path: a fresh SELECT and the fetch again decide.
       script::expect("a5 UID FETCH 8 BODY.PEEK[]"), script::send("a5 NO [EXPUNGEISSUED] gone\r\n"),
       script::expect("a6 SELECT \"INBOX\""), script::send(selected("a6")),
       script::expect("a7 UID FETCH 8 BODY.PEEK[]"), script::send("a7 OK done\r\n"),
       // Another mailbox is selected first.
       script::expect("a8 SELECT \"Work\""), script::send(selected("a8")),
       script::expect("a9 UID FETCH 1 BODY.PEEK[]"),
       script::send("* 1 FETCH (UID 1 BODY[] {4}\r\nwork)\r\na9 OK done\r\n"),
       // A refused SELECT leaves nothing selected (RFC 3501 6.3.1): Work is selected again.
       script::expect("a10 SELECT \"Gone\""), script::send("a10 NO no such mailbox\r\n"),
       script::expect("a11 SELECT \"Work\""), script::send(selected("a11")),
       script::expect("a12 UID FETCH 2 BODY.PEEK[]"),
       script::send("* 2 FETCH (UID 2 BODY[] {3}\r\ntwo)\r\na12 OK done\r\n"), script::hold()})});
  auto s = logged_in();
  // Selecting by hand first is what makes the next fetch go out as a4 without a SELECT in front.
  ASSERT_TRUE(run(ctx_, s->select("INBOX")));
  EXPECT_EQ(*run(ctx_, s->fetch_body("INBOX", 7)), "hello");
  // The NO to a5 is not the final word, since the kept selection might be out of date. After the
  // fresh SELECT a6 the fetch a7 completes without data, and that decides: NotFound and not
  // Remote.
  auto gone = run(ctx_, s->fetch_body("INBOX", 8));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, SessionError::Kind::NotFound);
  EXPECT_EQ(gone.error().text, "uid 8 body not found");
  EXPECT_EQ(*run(ctx_, s->fetch_body("Work", 1)), "work");
  // "Gone" is not selected, so the SELECT a10 comes first; its refusal is returned as Remote and
  // no fetch follows.
  auto refused = run(ctx_, s->fetch_body("Gone", 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SessionError::Kind::Remote);
  // Work was selected by a8, but the refused a10 in between undid that. Reading UID 2 without the
  // SELECT a11 would ask a server that has no mailbox selected.
  EXPECT_EQ(*run(ctx_, s->fetch_body("Work", 2)), "two");
  expect_no_mismatch();
}

// Many UIDs share one UID FETCH. The answers are matched by UID, in whatever order they come, and
// a UID without an answer is left out of the map instead of failing the call.
TEST_F(FakeSessionTest, SeveralBodiesComeInOneFetch) {
  serve({with_login(
      "IMAP4rev1",
      {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")),
       // INBOX is selected: one fetch for the set, no new SELECT. The answers come in any
       // order, each body a literal, the second one cut across two writes; a FETCH nobody
       // asked for (a flag change, a UID outside the set) is left out.
       script::expect("a4 UID FETCH 2,7:8 BODY.PEEK[]"),
       script::send("* 2 FETCH (UID 8 BODY[] {12}\r\nline1\r\nline2)\r\n"
                    "* 1 FETCH (UID 7 BODY[] {10}\r\nhel"),
       script::send("lo ) (x)\r\n* 4 FETCH (FLAGS (\\Seen))\r\n"
                    "* 5 FETCH (UID 30 BODY[] {3}\r\nnot)\r\n"
                    "* 3 FETCH (UID 2 BODY[] {3}\r\ntwo)\r\na4 OK done\r\n"),
       // A UID without an answer: a fresh SELECT and a fetch of what is missing decide.
       script::expect("a5 UID FETCH 7,9 BODY.PEEK[]"),
       script::send("* 1 FETCH (UID 7 BODY[] {5}\r\nhello)\r\na5 OK done\r\n"),
       script::expect("a6 SELECT \"INBOX\""), script::send(selected("a6")),
       script::expect("a7 UID FETCH 9 BODY.PEEK[]"), script::send("a7 OK done\r\n"),
       // Another mailbox is selected first; its refusal is the answer.
       script::expect("a8 SELECT \"Work\""), script::send(selected("a8")),
       script::expect("a9 UID FETCH 1:2 BODY.PEEK[]"), script::send("a9 NO refused\r\n"),
       script::hold()})});
  auto s = logged_in();
  ASSERT_TRUE(run(ctx_, s->select("INBOX")));
  using Bodies = std::map<std::uint32_t, std::string>;
  // Unsorted and with 7 twice on purpose: the request becomes the sorted set 2,7:8 with each UID
  // once.
  auto three = run(ctx_, s->fetch_bodies("INBOX", {8, 7, 2, 7}));
  ASSERT_TRUE(three) << describe(three.error());
  // The body of UID 7 contains a closing and an opening parenthesis, and its 10 bytes arrive as 3
  // ("hel") and 7 ("lo ) (x"). Only counting the announced length finds its end; looking for the
  // parenthesis would cut it short.
  EXPECT_EQ(*three, (Bodies{{2, "two"}, {7, "hello ) (x"}, {8, "line1\r\nline2"}}));
  // The first fetch brings 7 but not 9. After a fresh SELECT only 9 is asked for again, and as it
  // is still missing the call succeeds with 7 alone.
  auto one_gone = run(ctx_, s->fetch_bodies("INBOX", {9, 7}));
  ASSERT_TRUE(one_gone) << describe(one_gone.error());
  EXPECT_EQ(*one_gone, (Bodies{{7, "hello"}}));
  // Work had to be selected for this call, so the selection is already fresh and the NO is final:
  // there is no second SELECT and no repeated fetch.
  auto refused = run(ctx_, s->fetch_bodies("Work", {2, 1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SessionError::Kind::Remote);
  EXPECT_TRUE(run(ctx_, s->fetch_bodies("Work", {}))->empty());
  expect_no_mismatch();
  // Nothing was asked when there was nothing to ask: the refusal was the last command.
  EXPECT_EQ(server_->lines().back(), "a9 UID FETCH 1:2 BODY.PEEK[]");
}

// The operations of a sync pass read the pass's own SELECT while the mailbox stays selected
// and the server reports no change; a change notice (here EXISTS) or another mailbox makes
// the next operation select afresh.
TEST_F(FakeSessionTest, AnUnchangedSelectionIsReadWithoutSelectingAgain) {
  // Written out in full here, so that the exact item list of a CONDSTORE server is pinned once
  // independently of header_items(), which other tests use to build their expectations.
  const std::string items = "(UID FLAGS MODSEQ INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (" +
                            std::string(kHeaderFields) + ")])";
  const std::string modseq = "* OK [HIGHESTMODSEQ 5] x\r\n";
  // The SELECTs expected are a3 by the test itself, a5 after the EXISTS notice, a8 for the other
  // mailbox and a10 on the way back. The repeated fetch a7 has none in front of it.
  serve({with_login(
      "IMAP4rev1 CONDSTORE",
      {script::expect("a3 SELECT \"INBOX\" (CONDSTORE)"), script::send(selected("a3", modseq)),
       script::expect("a4 FETCH 1:2 " + items),
       script::send("* 1 FETCH (UID 3 MODSEQ (4) FLAGS ())\r\n* 3 EXISTS\r\na4 OK\r\n"),
       script::expect("a5 SELECT \"INBOX\" (CONDSTORE)"), script::send(selected("a5", modseq)),
       script::expect("a6 UID FETCH 9:208 " + items), script::send("a6 OK\r\n"),
       script::expect("a7 UID FETCH 9:208 " + items), script::send("a7 OK\r\n"),
       script::expect("a8 SELECT \"Other\" (CONDSTORE)"), script::send(selected("a8", modseq)),
       script::expect("a9 UID FETCH 1:200 " + items), script::send("a9 OK\r\n"),
       script::expect("a10 SELECT \"INBOX\" (CONDSTORE)"), script::send(selected("a10", modseq)),
       script::expect("a11 FETCH 2:2 (UID FLAGS MODSEQ INTERNALDATE RFC822.SIZE)"), script::send("a11 OK\r\n"),
       script::hold()})});
  auto s = logged_in();
  ASSERT_TRUE(run(ctx_, s->select("INBOX")));
  // The range 1 to 5 is cut to the two messages the SELECT reported, hence FETCH 1:2. The count
  // returned is that of the selection, 2, although the same answer already announces 3.
  auto window = run(ctx_, s->fetch_headers_seq_range("INBOX", 1, 5));
  ASSERT_TRUE(window) << describe(window.error());
  EXPECT_EQ(window->second, 2u);
  ASSERT_EQ(window->first.size(), 1u);
  EXPECT_EQ(window->first[0].uid, 3u);
  // The EXISTS that came with the last answer: selected again.
  ASSERT_TRUE(run(ctx_, s->fetch_headers_since("INBOX", 8)));
  // The same read again, with no notice since a5: it goes out as a7 directly. UIDs above 8 are
  // asked for as 9:208, a window of 200.
  ASSERT_TRUE(run(ctx_, s->fetch_headers_since("INBOX", 8)));
  ASSERT_TRUE(run(ctx_, s->fetch_headers_since("Other", 0)));
  // The newest one of two messages is sequence number 2, so the range is 2:2. Nothing is listed in
  // the answer, and so no header fields or bodies are asked for after it.
  auto newest = run(ctx_, s->fetch_headers_newest("INBOX", 1));
  ASSERT_TRUE(newest) << describe(newest.error());
  EXPECT_EQ(newest->second, 2u);
  expect_no_mismatch();
}

// A backfill step reads the selection the last SELECT made while the server reports no
// change; after a change notice it selects again.
TEST_F(FakeSessionTest, AHeldSelectionIsReadAgainUntilTheServerReportsAChange) {
  // This is the item list for a server with CONDSTORE; tests without that capability pass false as
  // the first argument.
  const std::string items = header_items(true, true);
  const std::string modseq = "* OK [HIGHESTMODSEQ 5] x\r\n";
  serve({with_login(
      "IMAP4rev1 CONDSTORE",
      {script::expect("a3 SELECT \"INBOX\" (CONDSTORE)"), script::send(selected("a3", modseq)),
       script::expect("a4 UID FETCH 9:208 " + items), script::send("* 3 EXISTS\r\na4 OK\r\n"),
       script::expect("a5 SELECT \"INBOX\" (CONDSTORE)"),
       script::send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 10] n\r\n"
                    "* OK [HIGHESTMODSEQ 6] m\r\na5 OK\r\n"),
       script::hold()})});
  auto s = logged_in();
  auto first = run(ctx_, s->select_held("INBOX"));
  ASSERT_TRUE(first) << describe(first.error());
  EXPECT_EQ(*first, (MailboxStatus{7, 9, 5}));
  // Nothing is sent for this second call: the next line the script accepts is a4, the UID FETCH,
  // so a second SELECT would show as a mismatch.
  auto again = run(ctx_, s->select_held("INBOX"));
  ASSERT_TRUE(again) << describe(again.error());
  EXPECT_EQ(*again, *first);
  // last_seen() answers from what the session recorded and is a plain call, not a coroutine to be
  // run.
  EXPECT_EQ(s->last_seen("INBOX"), *first);
  // This fetch is here for its answer. The EXISTS in it marks the selection as changed, although
  // the number of messages listed is not used.
  ASSERT_TRUE(run(ctx_, s->fetch_headers_since("INBOX", 8)));
  auto moved = run(ctx_, s->select_held("INBOX"));
  ASSERT_TRUE(moved) << describe(moved.error());
  // The new SELECT reports UIDNEXT 10 and HIGHESTMODSEQ 6. Returning the held {7, 9, 5} here would
  // hide the new mail from the caller.
  EXPECT_EQ(*moved, (MailboxStatus{7, 10, 6}));
  expect_no_mismatch();
}

// A header window read ahead is taken once, without asking again, while the mailbox's
// numbering holds: also across a SELECT of another mailbox and back. A SELECT that reports
// another EXISTS, or a change notice in the read-ahead answer itself, makes the window be
// asked for again. The bodies it brought along are handed over with the answer taken only.
TEST_F(FakeSessionTest, AHeaderWindowReadAheadIsTakenWhileTheNumberingHolds) {
  // The first step of a window read: flags, dates and sizes without header fields. The sizes
  // decide what is fetched whole in the second step.
  const std::string items = "(UID FLAGS MODSEQ INTERNALDATE RFC822.SIZE)";
  const std::string modseq = "* OK [HIGHESTMODSEQ 5] x\r\n";
  const std::string uid3 = "* 1 FETCH (UID 3 MODSEQ (4) FLAGS () RFC822.SIZE 4)\r\n";
  const std::string uid5 = "* 2 FETCH (UID 5 MODSEQ (4) FLAGS (\\Seen) RFC822.SIZE 4)\r\n";
  // UID 5 moves from sequence number 2 to 1 when UID 3 is expunged, so its line is built for a
  // given position, modification sequence and flag set.
  auto uid5_at = [](int seq, int modseq, const std::string& flags) {
    return "* " + std::to_string(seq) + " FETCH (UID 5 MODSEQ (" + std::to_string(modseq) + ") FLAGS (" + flags +
           ") RFC822.SIZE 4)\r\n";
  };
  // The bodies of the listed messages, asked by UID as tag `tag`: "B3\r\n" and "B5\r\n".
  auto bodies = [](const std::string& tag, const std::string& set, const std::string& answers) {
    return std::vector{script::expect(tag + " UID FETCH " + set + " (UID BODY.PEEK[])"), script::send(answers + tag + " OK\r\n")};
  };
  // The length {4} counts B, one digit, CR and LF. It holds for one-digit UIDs only; with UID 10
  // the literal would be a byte short.
  auto body = [](int seq, int uid) {
    return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " BODY[] {4}\r\nB" + std::to_string(uid) +
           "\r\n)\r\n";
  };
  // The script is put together piece by piece because each window costs two commands, the list and
  // the bodies. When a step is added in the middle, the tags after it have to be moved on by hand.
  Script steps{script::expect("a3 SELECT \"INBOX\" (CONDSTORE)"), script::send(selected("a3", modseq)),
               script::expect("a4 FETCH 1:2 " + items), script::send(uid3 + uid5 + "a4 OK\r\n")};
  auto add = [&](std::vector<orlin::testing::ScriptStep> more) { steps.insert(steps.end(), more.begin(), more.end()); };
  add(bodies("a5", "3,5", body(1, 3) + body(2, 5)));
  // Taken once: the same window asked again is read again.
  add({script::expect("a6 FETCH 1:2 " + items), script::send("a6 OK\r\n"),
       script::expect("a7 FETCH 1:1 " + items), script::send(uid3 + "a7 OK\r\n")});
  add(bodies("a8", "3", body(1, 3)));
  add({script::expect("a9 SELECT \"Other\" (CONDSTORE)"), script::send(selected("a9", modseq)),
       script::expect("a10 UID FETCH 1:200 " + header_items(true, true)), script::send("a10 OK\r\n"),
       script::expect("a11 SELECT \"INBOX\" (CONDSTORE)"), script::send(selected("a11", modseq)),
       // Read ahead, then a SELECT finds a message expunged.
       script::expect("a12 FETCH 1:2 " + items), script::send(uid3 + uid5 + "a12 OK\r\n")});
  add(bodies("a13", "3,5", body(1, 3) + body(2, 5)));
  add({script::expect("a14 SELECT \"INBOX\" (CONDSTORE)"),
       script::send("* 1 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 9] n\r\n" + modseq + "a14 OK\r\n"),
       script::expect("a15 FETCH 1:1 " + items), script::send(uid5_at(1, 4, "\\Seen") + "a15 OK\r\n")});
  add(bodies("a16", "5", body(1, 5)));
  // New mail announced in the read-ahead answer: not kept.
  add({script::expect("a17 FETCH 1:1 " + items), script::send(uid5_at(1, 4, "\\Seen") + "a17 OK\r\n")});
  // The notice comes with the bodies, the second half of the read-ahead. It must spoil the whole
  // window, even though the list in a17 came without any notice.
  add(bodies("a18", "5", body(1, 5) + "* 2 EXISTS\r\n"));
  add({script::expect("a19 SELECT \"INBOX\" (CONDSTORE)"),
       script::send("* 2 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 10] n\r\n" + modseq + "a19 OK\r\n"),
       script::expect("a20 FETCH 1:1 " + items), script::send(uid5_at(1, 4, "\\Seen") + "a20 OK\r\n")});
  add(bodies("a21", "5", body(1, 5)));
  // Read ahead, then a flag changes while another mailbox is selected: the numbering
  // holds, the modification sequence does not.
  add({script::expect("a22 FETCH 1:1 " + items), script::send(uid5_at(1, 4, "") + "a22 OK\r\n")});
  add(bodies("a23", "5", body(1, 5)));
  add({script::expect("a24 SELECT \"Other\" (CONDSTORE)"), script::send(selected("a24", modseq)),
       script::expect("a25 UID FETCH 1:200 " + header_items(true, true)), script::send("a25 OK\r\n"),
       script::expect("a26 SELECT \"INBOX\" (CONDSTORE)"),
       script::send("* 2 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 10] n\r\n"
                    "* OK [HIGHESTMODSEQ 6] x\r\na26 OK\r\n"),
       script::expect("a27 FETCH 1:1 " + items), script::send(uid5_at(1, 6, "\\Seen") + "a27 OK\r\n")});
  add(bodies("a28", "5", body(1, 5)));
  steps.push_back(script::hold());
  serve({with_login("IMAP4rev1 CONDSTORE", steps)});
  auto s = logged_in();
  // Reduces the messages to their UIDs, in the order returned, so a window can be compared in one
  // line.
  auto uids = [](const std::vector<RawMessage>& messages) {
    std::vector<std::uint32_t> out;
    for (const auto& m : messages) out.push_back(m.uid);
    return out;
  };
  using Bodies = std::map<std::uint32_t, std::string>;
  ASSERT_TRUE(run(ctx_, s->select("INBOX")));
  ASSERT_TRUE(run(ctx_, s->prefetch_headers_seq_range("INBOX", 1, 2)));
  EXPECT_TRUE(s->take_window_bodies("INBOX").empty());  // not before the answer is taken
  // Served from the read-ahead: the script has no command for it. The a6 that follows belongs to
  // the next call, which asks for the same window once more.
  auto taken = run(ctx_, s->fetch_window_seq_range("INBOX", 1, 2));
  ASSERT_TRUE(taken) << describe(taken.error());
  EXPECT_EQ(taken->second, 2u);
  EXPECT_EQ(uids(taken->first), (std::vector<std::uint32_t>{3, 5}));
  ASSERT_EQ(taken->first.size(), 2u);
  EXPECT_EQ(taken->first[1].flags, std::vector<std::string>{"\\Seen"});
  EXPECT_EQ(s->take_window_bodies("INBOX"), (Bodies{{3, "B3\r\n"}, {5, "B5\r\n"}}));
  EXPECT_TRUE(s->take_window_bodies("INBOX").empty());  // handed over once
  // The server lists nothing this time, so no body fetch follows, and the next command a7 belongs
  // to the read-ahead below.
  auto asked = run(ctx_, s->fetch_window_seq_range("INBOX", 1, 2));
  ASSERT_TRUE(asked) << describe(asked.error());
  EXPECT_TRUE(asked->first.empty());

  // Read ahead, go to the other mailbox and come back. The SELECT a11 reports the same EXISTS, UID
  // numbers and HIGHESTMODSEQ as before, so the kept window is still valid and is used without a
  // new FETCH.
  ASSERT_TRUE(run(ctx_, s->prefetch_headers_seq_range("INBOX", 1, 1)));
  ASSERT_TRUE(run(ctx_, s->fetch_headers_since("Other", 0)));
  ASSERT_TRUE(run(ctx_, s->select_held("INBOX")));
  auto across = run(ctx_, s->fetch_window_seq_range("INBOX", 1, 1));
  ASSERT_TRUE(across) << describe(across.error());
  EXPECT_EQ(uids(across->first), std::vector<std::uint32_t>{3});
  EXPECT_EQ(s->take_window_bodies("INBOX"), (Bodies{{3, "B3\r\n"}}));

  ASSERT_TRUE(run(ctx_, s->prefetch_headers_seq_range("INBOX", 1, 2)));
  // select() goes to the server although INBOX is selected already. Its answer reports one message
  // instead of two, so the sequence numbers of the kept window no longer fit.
  ASSERT_TRUE(run(ctx_, s->select("INBOX")));
  auto renumbered = run(ctx_, s->fetch_window_seq_range("INBOX", 1, 2));
  ASSERT_TRUE(renumbered) << describe(renumbered.error());
  EXPECT_EQ(renumbered->second, 1u);
  // The range 1 to 2 is now cut to 1:1, and that position holds UID 5. Using the kept answer would
  // have listed the expunged UID 3 as well.
  EXPECT_EQ(uids(renumbered->first), std::vector<std::uint32_t>{5});
  // The bodies read ahead under the old numbering went with its answer.
  EXPECT_EQ(s->take_window_bodies("INBOX"), (Bodies{{5, "B5\r\n"}}));

  ASSERT_TRUE(run(ctx_, s->prefetch_headers_seq_range("INBOX", 1, 1)));
  // The window was dropped and the selection counts as changed, so this one call causes three
  // commands: SELECT a19, the list a20 and the bodies a21.
  auto after_notice = run(ctx_, s->fetch_window_seq_range("INBOX", 1, 1));
  ASSERT_TRUE(after_notice) << describe(after_notice.error());
  EXPECT_EQ(after_notice->second, 2u);
  EXPECT_EQ(uids(after_notice->first), std::vector<std::uint32_t>{5});

  ASSERT_TRUE(run(ctx_, s->prefetch_headers_seq_range("INBOX", 1, 1)));
  ASSERT_TRUE(run(ctx_, s->fetch_headers_since("Other", 0)));
  // Coming back reports HIGHESTMODSEQ 6 instead of 5, with EXISTS still 2. The numbering alone
  // would allow the kept window to be used; the changed sequence forbids it.
  ASSERT_TRUE(run(ctx_, s->select_held("INBOX")));
  auto flagged = run(ctx_, s->fetch_window_seq_range("INBOX", 1, 1));
  ASSERT_TRUE(flagged) << describe(flagged.error());
  ASSERT_EQ(uids(flagged->first), std::vector<std::uint32_t>{5});
  // The kept answer had no flags and the new one has \Seen, so this tells which of the two was
  // returned.
  EXPECT_EQ(flagged->first[0].flags, std::vector<std::string>{"\\Seen"});
  expect_no_mismatch();
}

// A window read lists flags, dates and sizes, then asks the messages up to the size bound
// whole (their header fields read from them) and the others' header fields; a message that
// answers neither was expunged meanwhile and is left out. The plain header read (the
// index rebuild's) asks the header fields in one FETCH and brings no body.
TEST_F(FakeSessionTest, AWindowReadBringsTheSmallerBodiesAlong) {
  // The header fields are asked for separately only for messages too large to be fetched whole,
  // here UID 5.
  const std::string fields = "BODY.PEEK[HEADER.FIELDS (" + std::string(kHeaderFields) + ")]";
  const std::string whole3 = "Received: from relay\r\nSubject: three\r\nMessage-ID: <three@x>\r\n\r\nText\r\n";
  // The sizes steer the second step. UID 3 and UID 7 are small and are asked for whole in a5. UID
  // 5 has 1048577 bytes, one more than 1 MiB, so a6 asks for its header fields only.
  serve({with_login(
      "IMAP4rev1",
      {script::expect("a3 SELECT \"INBOX\""),
       script::send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 9] n\r\na3 OK\r\n"),
       script::expect("a4 FETCH 1:3 (UID FLAGS INTERNALDATE RFC822.SIZE)"),
       script::send("* 1 FETCH (UID 3 FLAGS (\\Seen) RFC822.SIZE " + std::to_string(whole3.size()) +
                    ")\r\n* 2 FETCH (UID 5 FLAGS () RFC822.SIZE 1048577)\r\n* 3 FETCH (UID 7 FLAGS () RFC822.SIZE 9)\r\n"
                    "a4 OK\r\n"),
       script::expect("a5 UID FETCH 3,7 (UID BODY.PEEK[])"),
       script::send("* 1 FETCH (UID 3 BODY[] {" + std::to_string(whole3.size()) + "}\r\n" + whole3 + ")\r\n* 3 EXPUNGE\r\na5 OK\r\n"),
       script::expect("a6 UID FETCH 5 (UID " + fields + ")"),
       script::send("* 2 FETCH (UID 5 BODY[HEADER.FIELDS (SUBJECT)] {15}\r\nSubject: five\r\n)\r\na6 OK\r\n"),
       script::expect("a7 SELECT \"INBOX\""), script::send(selected("a7")),
       script::expect("a8 FETCH 1:2 " + header_items(false, true)), script::send("a8 OK\r\n"), script::hold()})});
  auto s = logged_in();
  auto window = run(ctx_, s->fetch_window_seq_range("INBOX", 1, 3));
  ASSERT_TRUE(window) << describe(window.error());
  // Three messages were listed and two are returned: UID 7 was asked for in a5 but has no answer
  // there, and the EXPUNGE in that answer says why.
  ASSERT_EQ(window->first.size(), 2u);
  EXPECT_EQ(window->first[0].uid, 3u);
  // Subject and message id of UID 3 come out of the whole message, as no header fields were
  // requested for it. The id is stored without its angle brackets.
  EXPECT_EQ(window->first[0].subject, "three");
  EXPECT_EQ(window->first[0].message_id, "three@x");
  EXPECT_EQ(window->first[0].flags, std::vector<std::string>{"\\Seen"});
  EXPECT_EQ(window->first[0].size, whole3.size());
  EXPECT_EQ(window->first[1].uid, 5u);
  EXPECT_EQ(window->first[1].subject, "five");
  // UID 5 is missing from the map because its body was never transferred; a caller has to fetch it
  // on its own.
  EXPECT_EQ(s->take_window_bodies("INBOX"), (std::map<std::uint32_t, std::string>{{3, whole3}}));
  // The SELECT a7 is due to the EXPUNGE seen during the window read. The fetch after it asks for
  // everything in one command.
  auto rebuilt = run(ctx_, s->fetch_headers_seq_range("INBOX", 1, 2));
  ASSERT_TRUE(rebuilt) << describe(rebuilt.error());
  EXPECT_TRUE(s->take_window_bodies("INBOX").empty());
  expect_no_mismatch();
}

// The change and expunge reads of a pass use the pass's own SELECT while the server reports
// no change to it: CHANGEDSINCE on that selection, the expunges by the VANISHED modifier
// (QRESYNC enabled once, at login, before any SELECT), no second SELECT and no wait for trailing
// responses. A selection of another UIDVALIDITY is selected again with QRESYNC.
TEST_F(FakeSessionTest, ChangesOfTheHeldSelectionAreReadWithoutSelectingAgain) {
  // A folded header: the parameter stands on a continuation line. Its length is taken with size()
  // where the literal is announced, so text and count cannot drift apart.
  const std::string field = "Content-Type: multipart/mixed;\r\n boundary=\"b\"\r\n\r\n";
  serve({with_login(
      "IMAP4rev1 CONDSTORE QRESYNC",
      {script::expect("a3 ENABLE QRESYNC"), script::send("* ENABLED QRESYNC\r\na3 OK\r\n"),
       script::expect("a4 SELECT \"INBOX\" (CONDSTORE)"),
       script::send(selected("a4", "* OK [HIGHESTMODSEQ 5] x\r\n")),
       script::expect(
           "a5 UID FETCH 1:* (UID FLAGS MODSEQ BODY.PEEK[HEADER.FIELDS (CONTENT-TYPE)]) "
           "(CHANGEDSINCE 3)"),
       script::send("* 1 FETCH (UID 4 MODSEQ (5) FLAGS (\\Flagged) BODY[HEADER.FIELDS "
                    "(CONTENT-TYPE)] {" + std::to_string(field.size()) + "}\r\n" + field +
                    ")\r\n* 2 FETCH (UID 6 MODSEQ (4) FLAGS () BODY[HEADER.FIELDS "
                    "(CONTENT-TYPE)] {2}\r\n\r\n)\r\na5 OK\r\n"),
       script::expect("a6 UID FETCH 1:4294967295 (UID) (CHANGEDSINCE 3 VANISHED)"),
       script::send("* VANISHED (EARLIER) 2:3,6\r\n* 1 FETCH (UID 4 MODSEQ (5))\r\na6 OK\r\n"),
       script::expect("a7 UID FETCH 1:4294967295 (UID) (CHANGEDSINCE 5 VANISHED)"), script::send("a7 OK\r\n"),
       script::expect("a8 SELECT \"INBOX\" (QRESYNC (8 5))"),
       script::send("* VANISHED (EARLIER) 7\r\n" + selected("a8")), script::hold()})});
  auto s = logged_in();
  ASSERT_TRUE(run(ctx_, s->select("INBOX")));
  // Goes out as a5 without a SELECT, since a4 is recent and no notice came after it. The starting
  // mark 3 is passed on as CHANGEDSINCE 3.
  auto changed = run(ctx_, s->fetch_changed_since("INBOX", 3));
  ASSERT_TRUE(changed) << describe(changed.error());
  // Flags, modification sequence and the Content-Type's hints; nothing else is asked for.
  ASSERT_EQ(changed->size(), 2u);
  // The hint is true because of multipart/mixed. Members not named in the initialiser keep their
  // defaults, so the comparison also proves that no subject, date or size was filled in.
  EXPECT_EQ((*changed)[0], (RawMessage{.uid = 4,
                                       .modseq = 5,
                                       .flags = {"\\Flagged"},
                                       .attachment_hint = true}));
  // The Content-Type field came back empty, just the two bytes of a blank line, and that leaves
  // the hint unset.
  EXPECT_EQ((*changed)[1], (RawMessage{.uid = 6, .modseq = 4}));

  // The caller's UIDVALIDITY 7 equals that of the selection, so the expunges are asked for with
  // VANISHED on it. The answer 2:3,6 lies wholly within the known UIDs and is returned as 2, 3, 6;
  // UID 4 in the same answer is a change and not an expunge.
  auto gone = run(ctx_, s->fetch_vanished_uids("INBOX", 7, 3, {2, 3, 4, 6, 7}));
  ASSERT_TRUE(gone) << describe(gone.error());
  EXPECT_EQ(*gone, (std::vector<std::uint32_t>{2, 3, 6}));
  auto none = run(ctx_, s->fetch_vanished_uids("INBOX", 7, 5, {4, 7}));
  ASSERT_TRUE(none) << describe(none.error());
  EXPECT_TRUE(none->empty());
  // UIDVALIDITY 8 does not match the selection, so this goes by the SELECT with QRESYNC. After
  // that command the session waits a moment for trailing responses, and the clock has to be moved
  // on in small steps or the wait would not end.
  auto other = test::run_advancing(ctx_, clock_, 10ms, s->fetch_vanished_uids("INBOX", 8, 5, {4, 7}));
  ASSERT_TRUE(other) << describe(other.error());
  EXPECT_EQ(*other, std::vector<std::uint32_t>{7});
  expect_no_mismatch();
}

// Asked together on the pass's own selection, the changes and the expunges since one mark
// come from one UID FETCH with CHANGEDSINCE and VANISHED: each changed message's answer once,
// the expunges over the known UIDs. Without an unchanged selection of that generation the
// two are asked in turn, as each would be alone.
TEST_F(FakeSessionTest, ChangesAndExpungesOfTheHeldSelectionComeFromOneFetch) {
  // One header for both parts of the test: the first answer carries it and gets the attachment
  // hint, the second leaves it out and does not.
  const std::string field = "Content-Type: application/pdf\r\n\r\n";
  serve({with_login(
      "IMAP4rev1 CONDSTORE QRESYNC",
      {script::expect("a3 ENABLE QRESYNC"), script::send("* ENABLED QRESYNC\r\na3 OK\r\n"),
       script::expect("a4 SELECT \"INBOX\" (CONDSTORE)"),
       script::send(selected("a4", "* OK [HIGHESTMODSEQ 5] x\r\n")),
       script::expect(
           "a5 UID FETCH 1:4294967295 (UID FLAGS MODSEQ BODY.PEEK[HEADER.FIELDS (CONTENT-TYPE)]) "
           "(CHANGEDSINCE 3 VANISHED)"),
       // An answer at or above UIDNEXT (9) is no message of this selection.
       script::send("* VANISHED (EARLIER) 2:3,6\r\n* 1 FETCH (UID 4 MODSEQ (5) FLAGS (\\Seen) "
                    "BODY[HEADER.FIELDS (CONTENT-TYPE)] {" + std::to_string(field.size()) + "}\r\n" +
                    field + ")\r\n* 2 FETCH (UID 9 MODSEQ (5) FLAGS ())\r\na5 OK\r\n"),
       // Another generation: the changes are read as fetch_changed_since reads them, the
       // expunges by a SELECT with QRESYNC.
       script::expect(
           "a6 UID FETCH 1:* (UID FLAGS MODSEQ BODY.PEEK[HEADER.FIELDS (CONTENT-TYPE)]) "
           "(CHANGEDSINCE 4)"),
       script::send("* 1 FETCH (UID 4 MODSEQ (5) FLAGS (\\Seen))\r\na6 OK\r\n"),
       script::expect("a7 SELECT \"INBOX\" (QRESYNC (8 4))"),
       script::send("* VANISHED (EARLIER) 7\r\n" + selected("a7")), script::hold()})});
  auto s = logged_in();
  ASSERT_TRUE(run(ctx_, s->select("INBOX")));
  // One command, a5, yields both lists. Its VANISHED line and its FETCH lines are sorted into the
  // two members of the result.
  auto both = run(ctx_, s->fetch_changes_and_vanished("INBOX", 7, 3, {2, 3, 4, 6, 7}));
  ASSERT_TRUE(both) << describe(both.error());
  // UID 9 is missing from the changes: the selection has UIDNEXT 9, so a message with that number
  // did not exist when it was made.
  EXPECT_EQ(both->changed, (std::vector<RawMessage>{RawMessage{
                               .uid = 4, .modseq = 5, .flags = {"\\Seen"}, .attachment_hint = true}}));
  EXPECT_EQ(both->vanished, (std::vector<std::uint32_t>{2, 3, 6}));

  // The generation 8 is not the selected one, so two commands are sent: a6 for the changes and the
  // SELECT a7 for the expunges. The small clock steps are for the wait after that SELECT.
  auto apart = test::run_advancing(ctx_, clock_, 10ms,
                                   s->fetch_changes_and_vanished("INBOX", 8, 4, {4, 7}));
  ASSERT_TRUE(apart) << describe(apart.error());
  EXPECT_EQ(apart->changed,
            (std::vector<RawMessage>{RawMessage{.uid = 4, .modseq = 5, .flags = {"\\Seen"}}}));
  EXPECT_EQ(apart->vanished, std::vector<std::uint32_t>{7});
  expect_no_mismatch();
}

// STATUS tells whether a mailbox moved without selecting it; the selected mailbox, and an
// answer without the numbers asked for, leave the caller to select.
TEST_F(FakeSessionTest, StatusPeeksAtMailboxesOtherThanTheSelectedOne) {
  // The selected mailbox causes no command, which the tags show: after the SELECT a4 the next one
  // is a5 for "Sent", with nothing for INBOX between them.
  serve({with_login(
      "IMAP4rev1 CONDSTORE",
      {script::expect("a3 STATUS \"Old mail\" (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)"),
       script::send("* STATUS \"Old mail\" (MESSAGES 0 UIDNEXT 12 UIDVALIDITY 3 HIGHESTMODSEQ 40)\r\n"
                    "a3 OK\r\n"),
       script::expect("a4 SELECT \"INBOX\" (CONDSTORE)"),
       script::send(selected("a4", "* OK [HIGHESTMODSEQ 5] x\r\n")),
       script::expect("a5 STATUS \"Sent\" (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)"),
       script::send("* STATUS Sent (MESSAGES 4 UIDNEXT 5)\r\na5 OK\r\n"),
       script::expect("a6 STATUS \"Gone\" (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)"),
       script::send("a6 NO [NONEXISTENT] Mailbox doesn't exist: Gone\r\n"), script::hold()})});
  auto s = logged_in();
  // Peeking works before any mailbox is selected, and the name with a blank is sent quoted.
  auto old = run(ctx_, s->peek_mailbox("Old mail"));
  ASSERT_TRUE(old) << describe(old.error());
  // The peek holds the three numbers of a MailboxStatus, UIDVALIDITY, UIDNEXT and HIGHESTMODSEQ,
  // and then the message count. A count of 0 is a valid answer and not a missing one.
  EXPECT_EQ(*old, (MailboxPeek{{3, 12, 40}, 0}));
  EXPECT_EQ(s->last_seen("Old mail"), (MailboxStatus{3, 12, 40}));
  ASSERT_TRUE(run(ctx_, s->select("INBOX")));
  auto selected_one = run(ctx_, s->peek_mailbox("INBOX"));
  ASSERT_TRUE(selected_one);
  // An empty optional within a successful result means that the caller should select; it is not an
  // error.
  EXPECT_FALSE(*selected_one);
  // The answer lacks UIDVALIDITY and HIGHESTMODSEQ. A peek built from the rest could pass for an
  // unchanged mailbox, so it is reported as no answer at all.
  auto partial = run(ctx_, s->peek_mailbox("Sent"));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  auto gone = run(ctx_, s->peek_mailbox("Gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, SessionError::Kind::Remote);
  // The refusal left the connection and the selection as they were.
  auto still = run(ctx_, s->select_held("INBOX"));
  ASSERT_TRUE(still) << describe(still.error());
  // These are the numbers of a4, given back without a new SELECT: neither the STATUS commands nor
  // the refusal counted as a change.
  EXPECT_EQ(*still, (MailboxStatus{7, 9, 5}));
  expect_no_mismatch();
}

// The passes of a cycle peek the mailboxes that did not move one after another: a peek asks
// the mailboxes peeked after it last time in the same round trip, never the selected one,
// and each answer serves its own mailbox's next peek only while nothing else was sent on
// the connection. A mailbox refused along the way is asked alone when its peek comes.
TEST_F(FakeSessionTest, PeeksThatFollowEachOtherShareOneRoundTrip) {
  const std::string items = " (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)";
  // One expected STATUS line. The test sets several of them in a row before a single send, so the
  // server answers only after it has read them all; a client that waited for each answer before
  // writing the next command would get stuck.
  auto status = [&](const std::string& tag, const std::string& name) {
    return script::expect(tag + " STATUS \"" + name + "\"" + items);
  };
  // The numbers equal those of A's STATUS answer, UIDVALIDITY 1, UIDNEXT 2 and HIGHESTMODSEQ 3, so
  // A looks unmoved throughout.
  auto select_a = [](const std::string& tag) {
    return script::send(
        "* 1 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 1] x\r\n* OK [UIDNEXT 2] x\r\n"
        "* OK [HIGHESTMODSEQ 3] x\r\n" +
        tag + " OK [READ-WRITE] Select completed.\r\n");
  };
  serve({with_login(
      "IMAP4rev1 CONDSTORE",
      {// Learning the order: each asked alone.
       status("a3", "INBOX"),
       script::send(
           "* STATUS INBOX (MESSAGES 2 UIDNEXT 9 UIDVALIDITY 7 HIGHESTMODSEQ 5)\r\na3 OK\r\n"),
       status("a4", "A"),
       script::send("* STATUS A (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 1 HIGHESTMODSEQ 3)\r\na4 OK\r\n"),
       status("a5", "B"),
       script::send("* STATUS B (MESSAGES 4 UIDNEXT 5 UIDVALIDITY 2 HIGHESTMODSEQ 6)\r\na5 OK\r\n"),
       status("a6", "C"),
       script::send("* STATUS C (MESSAGES 0 UIDNEXT 1 UIDVALIDITY 4 HIGHESTMODSEQ 1)\r\na6 OK\r\n"),
       script::expect("a7 SELECT \"A\" (CONDSTORE)"), select_a("a7"),
       // One round trip for the inbox, B and C (A is selected); C is refused.
       status("a8", "INBOX"), status("a9", "B"), status("a10", "C"),
       script::send(
           "* STATUS INBOX (MESSAGES 3 UIDNEXT 10 UIDVALIDITY 7 HIGHESTMODSEQ 8)\r\na8 OK\r\n"
           "* STATUS B (MESSAGES 5 UIDNEXT 6 UIDVALIDITY 2 HIGHESTMODSEQ 9)\r\na9 OK\r\n"
           "a10 NO [NONEXISTENT] Mailbox doesn't exist: C\r\n"),
       status("a11", "C"),
       script::send(
           "* STATUS C (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 5 HIGHESTMODSEQ 2)\r\na11 OK\r\n"),
       // Another round, then a command: B's answer of that round is not used.
       status("a12", "INBOX"), status("a13", "B"), status("a14", "C"),
       script::send(
           "* STATUS INBOX (MESSAGES 3 UIDNEXT 10 UIDVALIDITY 7 HIGHESTMODSEQ 8)\r\na12 OK\r\n"
           "* STATUS B (MESSAGES 5 UIDNEXT 6 UIDVALIDITY 2 HIGHESTMODSEQ 9)\r\na13 OK\r\n"
           "* STATUS C (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 5 HIGHESTMODSEQ 2)\r\na14 OK\r\n"),
       script::expect("a15 SELECT \"A\" (CONDSTORE)"), select_a("a15"), status("a16", "B"),
       status("a17", "C"),
       script::send(
           "* STATUS B (MESSAGES 6 UIDNEXT 7 UIDVALIDITY 2 HIGHESTMODSEQ 11)\r\na16 OK\r\n"
           "* STATUS C (MESSAGES 2 UIDNEXT 3 UIDVALIDITY 5 HIGHESTMODSEQ 4)\r\na17 OK\r\n"),
       script::hold()})});
  auto s = logged_in();
  // Records a failure with the mailbox name and goes on with an empty optional, because a lambda
  // that returns a value cannot use a fatal assertion.
  auto peek = [&](const std::string& name) {
    auto r = run(ctx_, s->peek_mailbox(name));
    EXPECT_TRUE(r) << name << ": " << describe(r.error());
    return r ? *r : std::optional<MailboxPeek>{};
  };
  // The first round only teaches the session the order INBOX, A, B, C. With nothing known to
  // follow, each peek sends a single command, a3 to a6.
  for (const char* name : {"INBOX", "A", "B", "C"}) EXPECT_TRUE(peek(name)) << name;
  ASSERT_TRUE(run(ctx_, s->select("A")));

  // Sends a8, a9 and a10 together. A followed the inbox last time too, but is left out because it
  // is selected now.
  EXPECT_EQ(peek("INBOX"), (MailboxPeek{{7, 10, 8}, 3}));
  EXPECT_EQ(peek("A"), std::nullopt);  // selected: read with SELECT
  // Nothing is sent for B: its answer came with the inbox's. Taking it also updates last_seen(),
  // as the next line checks.
  EXPECT_EQ(peek("B"), (MailboxPeek{{2, 6, 9}, 5}));
  EXPECT_EQ(s->last_seen("B"), (MailboxStatus{2, 6, 9}));
  // C was refused in the shared round trip. That refusal is not reported; C is asked again alone
  // as a11, and this time it answers.
  EXPECT_EQ(peek("C"), (MailboxPeek{{5, 2, 2}, 1}));

  EXPECT_EQ(peek("INBOX"), (MailboxPeek{{7, 10, 8}, 3}));
  // This SELECT is the command in between. It makes the answers to a13 and a14 too old to be used,
  // although they arrived without a problem.
  ASSERT_TRUE(run(ctx_, s->select("A")));
  // B is asked again as a16 and brings C along as a17. The new numbers, 7 and 11 where a13 said 6
  // and 9, prove that the older answer was not used.
  EXPECT_EQ(peek("B"), (MailboxPeek{{2, 7, 11}, 6}));
  EXPECT_EQ(peek("C"), (MailboxPeek{{5, 3, 4}, 2}));
  expect_no_mismatch();
}

// A server whose INTERNALDATE cannot be read would break each header read. The session therefore
// remembers the failure and leaves the item out from then on, also on the next connection.
TEST_F(FakeSessionTest, UnreadableInternalDateStopsAskingForIt) {
  const std::string fields = std::string(kHeaderFields);
  // The two connections differ in the item list they expect: the first one has INTERNALDATE in it,
  // the second one has not. In each of them tags start again at a1.
  serve({with_login("IMAP4rev1",
                    {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")),
                     script::expect("a4 UID FETCH 1:200 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (" + fields + ")])"),
                     script::send("* 1 FETCH (UID 1 FLAGS () INTERNALDATE \"sometime soon\")\r\na4 OK\r\n"),
                     script::hold()}),
         with_login("IMAP4rev1",
                    {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")),
                     script::expect("a4 UID FETCH 1:200 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (" + fields + ")])"),
                     script::send("* 1 FETCH (UID 1 FLAGS (\\Seen) RFC822.SIZE 4321 BODY[HEADER.FIELDS (SUBJECT)] {13}\r\nSubject: hi\r\n)\r\n"
                                  "a4 OK\r\n"),
                     script::expect("a5 UID FETCH 2:201 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (" + fields + ")])"),
                     script::send("* 2 FETCH (UID 2 MODSEQ 5)\r\na5 OK\r\n"), script::hold()})});
  orlin::testing::CapturedLog log;
  auto s = logged_in();
  // The failed read is not repeated at once. The connection is gone, and it is the caller's next
  // login that profits from the change.
  auto first = run(ctx_, s->fetch_headers_since("INBOX", 0));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, SessionError::Kind::Network);
  EXPECT_TRUE(first.error().text.ends_with("; INTERNALDATE is no longer requested from this server"))
      << first.error().text;
  EXPECT_TRUE(s->skip_internaldate());
  // One warning is expected, no more. take() hands the lines over, and the check at the end relies
  // on finding only what was logged after this point.
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[orlin-mail-imap] WARN 127.0.0.1: malformed FETCH response to a request "
                                   "for INTERNALDATE; no longer requesting INTERNALDATE from this server (the "
                                   "server sent a malformed FETCH response"))
      << lines[0];

  // The flag belongs to the session and not to the connection, so it has to survive this login.
  ASSERT_TRUE(run(ctx_, s->login()));
  auto second = run(ctx_, s->fetch_headers_since("INBOX", 0));
  ASSERT_TRUE(second) << describe(second.error());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].subject, "hi");
  // Without the item there is no date; the message is still returned, with the date left empty.
  EXPECT_FALSE((*second)[0].internal_date);
  // The size asked beside the header fields comes with them.
  EXPECT_EQ((*second)[0].size, 4321u);
  // MODSEQ 5 without parentheses is malformed as well. INTERNALDATE was not part of this request,
  // so the failure must not be blamed on it: no added sentence in the error and no second warning.
  auto third = run(ctx_, s->fetch_headers_since("INBOX", 1));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text.find("INTERNALDATE is no longer"), std::string::npos);
  EXPECT_TRUE(log.take().empty());
  expect_no_mismatch();
}

// Once a changing command has been written, a lost connection leaves its outcome open. Each case
// cuts the connection at that point and expects the [send-uncertain] text. A silent retry could
// apply the change twice, and would also show up here as a command the script does not expect.
TEST_F(FakeSessionTest, MutationCutOffInFlightIsUncertainAndNotRetried) {
  // `verb` is the name used in the error and `cause` the text of the failure underneath. They are
  // given separately because the two can differ, as in the EXPUNGE case, where the cause speaks of
  // UID EXPUNGE.
  struct Case {
    const char* name;
    std::string caps;
    Script after_login;
    std::function<asio::awaitable<Result<void, SessionError>>(AsyncImapSession&)> op;
    std::string verb;
    std::string cause;
  };
  // The cases differ in how far the command got. One APPEND is cut after the literal's 5 bytes and
  // the closing CRLF. The other is answered with OK before the literal was asked for; that is no
  // lost connection, but the outcome is just as unclear. In the last case the UIDs 7, 3, 4, 5, 5
  // become the set 3:5,7.
  const std::vector<Case> kCases = {
      {"UID MOVE", "IMAP4rev1 MOVE",
       {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")),
        script::expect("a4 UID MOVE 7 \"Trash\""), script::close()},
       [](AsyncImapSession& s) { return s.move_uid("INBOX", 7, "Trash"); }, "UID MOVE", "connection lost"},
      {"plain UID STORE", "IMAP4rev1",
       {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")),
        script::expect("a4 UID STORE 7 +FLAGS (\\Seen)"), script::close()},
       [](AsyncImapSession& s) { return s.store_flags("INBOX", 7, {"\\Seen"}, {}); }, "UID STORE",
       "connection closed during UID STORE"},
      {"APPEND after the literal", "IMAP4rev1",
       {script::expect("a3 APPEND \"Sent\" (\\Seen) {5}"), script::send("+ go ahead\r\n"),
        script::expect_bytes("hello\r\n"), script::close()},
       [](AsyncImapSession& s) { return s.append_with_flags("Sent", "hello", {"\\Seen"}); }, "APPEND",
       "connection closed during APPEND"},
      {"APPEND answered before the continuation", "IMAP4rev1",
       {script::expect("a3 APPEND \"Sent\" {5}"), script::send("a3 OK stored already\r\n"), script::hold()},
       [](AsyncImapSession& s) { return s.append_with_flags("Sent", "hello", {}); }, "APPEND",
       "APPEND ended with Ok before the literal was sent: stored already"},
      {"CREATE", "IMAP4rev1",
       {script::expect("a3 CREATE \"New\""), script::close()},
       [](AsyncImapSession& s) { return s.create_mailbox("New"); }, "CREATE", "connection lost"},
      {"EXPUNGE with UIDPLUS", "IMAP4rev1 UIDPLUS",
       {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")),
        script::expect("a4 UID STORE 3:5,7 +FLAGS (\\Deleted)"), script::send("a4 OK\r\n"),
        script::expect("a5 UID EXPUNGE 3:5,7"), script::close()},
       [](AsyncImapSession& s) { return s.delete_uids("INBOX", {7, 3, 4, 5, 5}); }, "EXPUNGE",
       "connection closed during UID EXPUNGE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    serve({with_login(c.caps, c.after_login)});
    auto s = logged_in();
    // The operation is a stored function that takes the session by reference; both live in this
    // loop body or in kCases until the run is over.
    auto r = run(ctx_, c.op(*s));
    ASSERT_FALSE(r);
    // The expected value is built with in_flight_failure() itself, so it follows any change of
    // that wording. The next check pins the start of the text literally.
    EXPECT_EQ(r.error(), in_flight_failure(c.verb, SessionError::network(c.cause)));
    EXPECT_TRUE(r.error().text.starts_with("[send-uncertain] IMAP " + c.verb + " outcome unknown: "));
    EXPECT_EQ(run(ctx_, s->select("INBOX")).error(), not_connected());
    expect_no_mismatch();
  }
  // Broken before the mutation was handed over: the plain text, no uncertainty.
  serve({with_login("IMAP4rev1 MOVE", {script::expect("a3 SELECT \"INBOX\""), script::close()})});
  auto s = logged_in();
  // The connection breaks during the SELECT, so UID MOVE was never written. The outcome is known,
  // nothing happened, and the error must not claim otherwise.
  EXPECT_EQ(run(ctx_, s->move_uid("INBOX", 7, "Trash")).error(),
            SessionError::network("connection closed before the server completed SELECT INBOX"));
}

// The server refuses after seeing the command line with {5}. The five bytes must then stay unsent,
// as the server would read them as the next command.
TEST_F(FakeSessionTest, AppendRefusedBeforeTheLiteralSendsNoBytes) {
  serve({with_login("IMAP4rev1", {script::expect("a3 APPEND \"Nowhere\" {5}"),
                                  script::send("a3 NO [TRYCREATE] Mailbox doesn't exist: Nowhere\r\n"),
                                  script::expect("a4 LOGOUT"), script::send("* BYE\r\na4 OK bye\r\n"), script::close()})});
  auto s = logged_in();
  // The tagged NO is a certain outcome, so this is a plain Remote error with the server's text and
  // without the [TRYCREATE] code.
  EXPECT_EQ(run(ctx_, s->append_with_flags("Nowhere", "hello", {})).error(),
            SessionError::remote("APPEND refused by the server (NO): Mailbox doesn't exist: Nowhere"));
  run(ctx_, s->logout());  // the next line the server reads is LOGOUT, not the literal
  expect_no_mismatch();
  // One script was played to its end, which includes the LOGOUT exchange and the close.
  EXPECT_EQ(server_->finished(), 1);
}

// The server reports a conflict for each conditional STORE and raises the modification sequence
// each time, so a client without a limit would go on forever.
TEST_F(FakeSessionTest, EndlessModifiedGivesUpAfterSixAttempts) {
  Script steps = {script::expect("a3 SELECT \"INBOX\" (CONDSTORE)"),
                  script::send(selected("a3", "* OK [HIGHESTMODSEQ 10] x\r\n")),
                  script::expect("a4 UID FETCH 7 (FLAGS MODSEQ)"),
                  script::send("* 1 FETCH (UID 7 FLAGS (\\Flagged) MODSEQ (10))\r\na4 OK\r\n")};
  int tag = 5;
  // Each round is a STORE and a read. Round 0 is a5 with UNCHANGEDSINCE 10 and a6 that reads 11;
  // round 5 is a15 with UNCHANGEDSINCE 15 and a16 that reads 16. Each STORE must carry the newest
  // value, or it would conflict even with a well-behaved server.
  for (int attempt = 0; attempt < 6; ++attempt) {
    const std::string store = "a" + std::to_string(tag++);
    steps.push_back(script::expect(store + " UID STORE 7 (UNCHANGEDSINCE " + std::to_string(10 + attempt) +
                                   ") +FLAGS (\\Seen)"));
    steps.push_back(script::send("* 1 FETCH (UID 7 MODSEQ (" + std::to_string(11 + attempt) + "))\r\n" + store +
                                 " OK [MODIFIED 7] Conditional STORE failed\r\n"));
    const std::string read = "a" + std::to_string(tag++);
    steps.push_back(script::expect(read + " UID FETCH 7 (FLAGS MODSEQ)"));
    steps.push_back(script::send("* 1 FETCH (UID 7 FLAGS (\\Flagged) MODSEQ (" + std::to_string(11 + attempt) +
                                 "))\r\n" + read + " OK\r\n"));
  }
  // The tag is a17 at this point. If the session sent the removal of \Flagged or a seventh STORE,
  // that line would arrive here instead of the SELECT.
  steps.push_back(script::expect("a" + std::to_string(tag) + " SELECT \"INBOX\" (CONDSTORE)"));
  steps.push_back(script::send(selected("a" + std::to_string(tag))));
  steps.push_back(script::hold());
  serve({with_login("IMAP4rev1 CONDSTORE", steps)});
  auto s = logged_in();
  // The remove step is never sent after a conflicting add step.
  auto r = run(ctx_, s->store_flags("INBOX", 7, {"\\Seen"}, {"\\Flagged"}));
  // Five retries and six attempts are the same thing counted differently: the first STORE is not a
  // retry.
  EXPECT_EQ(r.error(), SessionError::remote("CONDSTORE store for uid 7 still conflicting after 5 retries"));
  EXPECT_TRUE(run(ctx_, s->select("INBOX")));  // a refusal keeps the connection
  expect_no_mismatch();
}

// Without CONDSTORE the flags are written with two plain STOREs, one to add and one to remove, and
// then read back. The server says OK to both but still lists \Flagged, so an OK alone is not taken
// as proof.
TEST_F(FakeSessionTest, PlainStoreThatDoesNotTakeEffect) {
  serve({with_login("IMAP4rev1", {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")),
                                  script::expect("a4 UID STORE 7 +FLAGS (\\Seen $Done)"), script::send("a4 OK\r\n"),
                                  script::expect("a5 UID STORE 7 -FLAGS (\\Flagged)"), script::send("a5 OK\r\n"),
                                  script::expect("a6 UID FETCH 7 (FLAGS)"),
                                  script::send("* 1 FETCH (UID 7 FLAGS (\\Seen \\Flagged $done))\r\na6 OK\r\n"),
                                  script::hold()})});
  auto s = logged_in();
  EXPECT_EQ(run(ctx_, s->store_flags("INBOX", 7, {"\\Seen", "$Done"}, {"\\Flagged"})).error(),
            SessionError::remote("flag write for uid 7 did not take effect (read-modify-verify failed); this "
                                 "account is single-writer-mandatory"));
  expect_no_mismatch();
}

// Measures the limit on silence to the second: nothing at 59 s, the error at 60 s.
TEST_F(FakeSessionTest, SilenceTripsTheWatchdog) {
  serve({with_login("IMAP4rev1", {script::expect("a3 SELECT \"INBOX\""), script::hold()})});
  auto s = logged_in();
  // Started in the background and not with run(), because the test has to move the clock while the
  // SELECT is waiting.
  auto handle = core::spawn(ctx_.get_executor(), s->select("INBOX"));
  // Lets the SELECT be written and its timer start before the clock moves. Without this the 59 s
  // would pass before the wait had begun.
  test::run_until_quiet(ctx_);
  clock_.advance(59s);
  test::run_until_quiet(ctx_);
  EXPECT_FALSE(handle.try_join());
  clock_.advance(1s);
  test::run_until_quiet(ctx_);
  auto done = handle.try_join();
  // The handle gives nothing while the operation runs. Once it is over there are two layers to
  // look through before the Result, hence the double dereference below.
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((**done).error(),
            SessionError::network("IMAP operation timed out: no data from the server for 60s during SELECT"));
  EXPECT_EQ(run(ctx_, s->select("INBOX")).error(), not_connected());
}

// The opposite of the silence test: a byte every 45 s keeps the 60 s watchdog from firing, so only
// a limit on the whole command can end it.
TEST_F(FakeSessionTest, TrickleRunsOutTheCommandBudget) {
  Script steps = {script::expect("a3 SELECT \"INBOX\"")};
  // 20 bytes at 45 s would last 900 s, well beyond the 600 s limit, so the script cannot run dry
  // first. A lone asterisk never completes a line, so no response is ever recognised.
  for (int i = 0; i < 20; ++i) {
    steps.push_back(script::sleep(45s));
    steps.push_back(script::send("*"));
  }
  steps.push_back(script::hold());
  serve({with_login("IMAP4rev1", steps)});
  auto s = logged_in();
  const auto start = clock_.now();
  // The pace of 5 s divides both 45 and 600, so the clock stops exactly on the limit and the
  // elapsed time can be compared with equality.
  auto r = test::run_advancing(ctx_, clock_, 5s, s->select("INBOX"));
  ASSERT_FALSE(r);
  // 13 bytes arrived 45 s apart (never 60 s of silence), then the 600 s budget ran out.
  EXPECT_EQ(r.error(), SessionError::network("IMAP operation timed out: the command ran past its 600s limit "
                                             "(13 bytes received, 19 bytes sent) during SELECT"));
  EXPECT_EQ(clock_.now() - start, 600s);
}

// Checks what ends a wait and what the result says: true for a change, false for an elapsed limit
// or an interrupt. In each case the client must close IDLE with DONE before it does anything else.
TEST_F(FakeSessionTest, IdleOutcomes) {
  struct Case {
    const char* name;
    Script during_idle;  // after "a4 IDLE"
    // Says whether the wait ends with a second SELECT. That is so when it ran to its limit without
    // a notice, to find changes the server did not announce.
    bool select_again;
    bool expected;
    bool interrupted = false;
  };
  const std::string idle_done = "a4 OK Idle completed.\r\n";
  // In the expunge case the notice comes in front of the continuation, in the same write, and must
  // not be lost while the client is still looking for the plus sign. The keep-alive case passes
  // its full 5 s, and the SELECT a5 shows the same numbers as a3, hence false.
  const std::vector<Case> kCases = {
      {"new mail ends the wait", {script::send("+ idling\r\n"), script::sleep(1s), script::send("* 3 EXISTS\r\n"),
                                  script::expect("DONE"), script::send(idle_done)}, false, true},
      {"expunge queued before the continuation",
       {script::send("* 1 EXPUNGE\r\n+ idling\r\n"), script::expect("DONE"), script::send(idle_done)}, false, true},
      {"keep-alive is not a change",
       {script::send("+ idling\r\n"), script::sleep(2s), script::send("* OK Still here\r\n"), script::expect("DONE"),
        script::send(idle_done)}, true, false},
      // The caller that stopped the wait reads the mailbox itself (a wake's cycle selects
      // it), and mail that came unannounced is found by the next wait's first SELECT.
      {"an interrupt ends the wait without a SELECT",
       {script::send("+ idling\r\n"), script::expect("DONE"), script::send(idle_done)}, false, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Script steps = {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")), script::expect("a4 IDLE")};
    steps.insert(steps.end(), c.during_idle.begin(), c.during_idle.end());
    if (c.select_again) {
      steps.push_back(script::expect("a5 SELECT \"INBOX\""));
      steps.push_back(script::send(selected("a5")));
    }
    steps.push_back(script::hold());
    serve({with_login("IMAP4rev1 IDLE", steps)});
    auto s = logged_in();
    WakeSignal interrupt(ctx_.get_executor());
    // The signal is given before the wait begins and must still end it; a wake that arrives early
    // would otherwise be lost until the limit.
    if (c.interrupted) interrupt.notify();
    auto r = test::run_advancing(ctx_, clock_, 1s, s->wait_for_changes("INBOX", 5s, interrupt));
    ASSERT_TRUE(r) << describe(r.error());
    EXPECT_EQ(*r, c.expected);
    // The flag must be down again after each outcome. While it is up the session counts as idling.
    EXPECT_FALSE(s->idle_flag()->load());
    expect_no_mismatch();
  }
  // While idling the watchdog stands aside: 29 minutes without a byte are fine, and the
  // wait ends at its own limit.
  {
    serve({with_login("IMAP4rev1 IDLE",
                      {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")), script::expect("a4 IDLE"),
                       script::send("+ idling\r\n"), script::expect("DONE"), script::send(idle_done),
                       script::expect("a5 SELECT \"INBOX\""), script::send(selected("a5")), script::hold()})});
    auto s = logged_in();
    WakeSignal interrupt(ctx_.get_executor());
    const auto start = clock_.now();
    // 30 minutes at a pace of one minute: the manual clock makes this instant in real time, and
    // the end falls exactly on the limit.
    auto r = test::run_advancing(ctx_, clock_, 1min, s->wait_for_changes("INBOX", 30min, interrupt));
    ASSERT_TRUE(r) << describe(r.error());
    EXPECT_FALSE(*r);
    EXPECT_EQ(clock_.now() - start, 30min);
    expect_no_mismatch();
  }
  // IDLE refused: the session is left without a connection.
  serve({with_login("IMAP4rev1 IDLE", {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")),
                                       script::expect("a4 IDLE"), script::send("a4 NO not now\r\n"), script::hold()})});
  auto s = logged_in();
  WakeSignal interrupt(ctx_.get_executor());
  // A refused IDLE is reported as Remote, with the client's own wording. Unlike a refused STATUS
  // or STORE, it costs the connection, as the next line checks.
  EXPECT_EQ(run(ctx_, s->wait_for_changes("INBOX", 5s, interrupt)).error(), SessionError::remote("no response: not now"));
  EXPECT_EQ(run(ctx_, s->select("INBOX")).error(), not_connected());
}

// ENABLE may not follow a SELECT (RFC 5161 §3.1), so login sends it. A server that offers
// QRESYNC but refuses to enable it leaves a connection without it: expunges are then found
// by the caller's UID comparison, and nothing QRESYNC-only is sent. A connection lost on
// ENABLE fails the login.
TEST_F(FakeSessionTest, LoginEnablesQresyncBeforeAnySelectOrGoesOnWithoutIt) {
  // `logs_in` tells whether the login survives the answer to ENABLE, and `qresync` what the
  // session may use afterwards.
  struct Case {
    const char* name;
    Script after_caps;
    bool logs_in;
    bool qresync;
  };
  // NO and BAD are treated alike, as a server without the extension. Only a lost connection is a
  // failure, because there is nothing left to go on with.
  const Case kCases[] = {
      {"enabled", {script::expect("a3 ENABLE QRESYNC"), script::send("* ENABLED QRESYNC\r\na3 OK\r\n")}, true, true},
      {"refused (NO)", {script::expect("a3 ENABLE QRESYNC"), script::send("a3 NO not here\r\n")}, true, false},
      {"refused (BAD)", {script::expect("a3 ENABLE QRESYNC"), script::send("a3 BAD what\r\n")}, true, false},
      {"connection lost", {script::expect("a3 ENABLE QRESYNC"), script::close()}, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Script steps = c.after_caps;
    // The SELECTs are the same for an enabled and a refused QRESYNC: both ask for CONDSTORE, which
    // is offered on its own.
    if (c.logs_in) {
      steps.push_back(script::expect("a4 SELECT \"INBOX\" (CONDSTORE)"));
      steps.push_back(script::send(selected("a4")));
      steps.push_back(script::expect("a5 SELECT \"Other\" (CONDSTORE)"));
      steps.push_back(script::send(selected("a5")));
    }
    steps.push_back(script::hold());
    serve({with_login("IMAP4rev1 CONDSTORE QRESYNC", steps)});
    auto s = session();
    auto r = run(ctx_, s->login());
    ASSERT_EQ(r.has_value(), c.logs_in) << (r ? "" : describe(r.error()));
    if (c.logs_in) {
      EXPECT_EQ(run(ctx_, s->supports_qresync()), c.qresync);
      // The refusal takes away QRESYNC only; the other capabilities in the list stay usable.
      EXPECT_TRUE(run(ctx_, s->has_capability("CONDSTORE")));
      ASSERT_TRUE(run(ctx_, s->select("INBOX")));
      if (!c.qresync) {
        // Nothing is asked of the server: the next command is the next one the script sees.
        auto gone = run(ctx_, s->fetch_vanished_uids("INBOX", 7, 3, {2, 3}));
        ASSERT_TRUE(gone) << describe(gone.error());
        EXPECT_TRUE(gone->empty());
      }
      // In the refused cases this SELECT must go out as a5 directly after a4. An attempt to ask
      // for expunges in between would have taken that tag.
      EXPECT_TRUE(run(ctx_, s->select("Other")));
    }
    expect_no_mismatch();
  }
}

// Looks at how the VANISHED lines around a QRESYNC SELECT are gathered: filtered by the known
// UIDs, without repeats, and only for a short time after the tagged answer.
TEST_F(FakeSessionTest, VanishedCollectsOnlyKnownUidsAndStopsAfterSilence) {
  // The line at 50 ms falls into the time the session still listens and names 46, which it already
  // has. The one 200 ms later comes after that time has run out.
  serve({with_login("IMAP4rev1 QRESYNC",
                    {script::expect("a3 ENABLE QRESYNC"), script::send("* ENABLED QRESYNC\r\na3 OK\r\n"),
                     script::expect("a4 SELECT \"IN\\\"BOX\" (QRESYNC (7 100))"),
                     script::send("* VANISHED (EARLIER) 41,43:45\r\n* VANISHED (EARLIER) 1:4294967295\r\n" +
                                  selected("a4")),
                     script::sleep(50ms), script::send("* VANISHED 46\r\n"), script::sleep(200ms),
                     script::send("* VANISHED 42\r\n"), script::hold()})});
  auto s = logged_in();
  // The known UIDs are given in falling order, so the order of the result cannot come from them.
  // The first line yields 41, 43, 44, 45; the range 1:4294967295 then adds only the known ones
  // still missing, 42, 46 and 4000000000.
  auto r = test::run_advancing(ctx_, clock_, 10ms,
                               s->fetch_vanished_uids("IN\"BOX", 7, 100, {46, 45, 44, 43, 42, 41, 4000000000}));
  ASSERT_TRUE(r) << describe(r.error());
  // Each UID once, in the order first named; 42 came after 100 ms of silence.
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{41, 43, 44, 45, 42, 46, 4000000000}));
  expect_no_mismatch();
}

// STORAGE is counted in units of 1024 bytes, and the result is in bytes. The cases cover the
// conversion, several or missing STORAGE entries, and values too large to convert.
TEST_F(FakeSessionTest, QuotaAnswers) {
  struct Case {
    const char* quota;
    Result<core::MailboxQuota, SessionError> expected;
  };
  using core::mailbox_quota::Reported;
  using core::mailbox_quota::Unavailable;
  // 512 and 2048 units give 524288 and 2097152 bytes. With two roots the second line's 3 and 4 are
  // reported, as 3072 and 4096. 18014398509481984 is 2 to the power of 54, and times 1024 it is
  // just one more than 64 bits can hold; the number below it still fits, so that case gets as far
  // as the limit.
  const std::vector<Case> kCases = {
      {"* QUOTA \"\" (STORAGE 512 2048)\r\n", core::MailboxQuota(Reported{524288, 2097152, "STORAGE"})},
      {"* QUOTA \"\" (STORAGE 1 2)\r\n* QUOTA \"x\" (STORAGE 3 4)\r\n", core::MailboxQuota(Reported{3072, 4096, "STORAGE"})},
      {"* QUOTA \"\" (MESSAGE 3 10 X-FILES 1 2)\r\n",
       core::MailboxQuota(Unavailable{"IMAP QUOTA response had no STORAGE resource (saw MESSAGE, X-FILES)"})},
      {"", core::MailboxQuota(Unavailable{"IMAP QUOTA response had no STORAGE resource"})},
      {"* QUOTA \"\" (STORAGE 18014398509481984 1)\r\n", fail(SessionError::remote("STORAGE usage does not fit in bytes"))},
      {"* QUOTA \"\" (STORAGE 18014398509481983 18014398509481984)\r\n",
       fail(SessionError::remote("STORAGE limit does not fit in bytes"))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.quota);
    serve({with_login("IMAP4rev1 QUOTA", {script::expect("a3 GETQUOTAROOT \"INBOX\""),
                                          script::send(std::string("* QUOTAROOT INBOX \"\"\r\n") + c.quota + "a3 OK\r\n"),
                                          script::hold()})});
    auto s = logged_in();
    auto got = run(ctx_, s->mailbox_storage_quota());
    // Fatal on purpose: the branches below read either the value or the error of both results,
    // which is valid only when they agree on which one is there.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
    expect_no_mismatch();
  }
  serve({with_login("IMAP4rev1", {script::hold()})});
  auto s = logged_in();
  // Without the capability no command is sent. The reason also differs from the one given before
  // login, where no capabilities have been read at all.
  EXPECT_EQ(std::get<Unavailable>(*run(ctx_, s->mailbox_storage_quota())).reason, "IMAP server does not advertise QUOTA");
  EXPECT_TRUE(server_->lines().size() == 2);  // LOGIN and CAPABILITY only
}

// A long list of UIDs must be spread over several commands. The expected pieces come from
// uid_set_chunks(), the session's own splitting, and the last loop checks the real lines against
// the limit independently of it.
TEST_F(FakeSessionTest, LongUidListsAreSplitUnderTheLineLimit) {
  std::vector<std::uint32_t> uids;
  // Odd numbers only: neighbouring UIDs would shrink to a range such as 1:6000, and the list would
  // fit on one line.
  for (std::uint32_t u = 1; u <= 6000; u += 2) uids.push_back(u);  // 3000 UIDs, no runs
  // Ranges, split the way the session splits them below the line limit.
  const auto pieces = uid_set_chunks(uids, kMaxCommandLine - (10 + header_items(true, true).size()) - 16);
  ASSERT_GT(pieces.size(), 1u);
  Script steps;
  int tag = 3;
  for (const auto& piece : pieces) {
    // The later pieces read the first one's selection: nothing changed in between.
    if (&piece == &pieces.front()) {
      // Tags are counted up as the script grows, since the number of pieces depends on the limit
      // and is not known here. The first fetch is a4, after the SELECT a3.
      const std::string t = "a" + std::to_string(tag++);
      steps.push_back(script::expect(t + " SELECT \"INBOX\""));
      steps.push_back(script::send(selected(t)));
    }
    const std::string f = "a" + std::to_string(tag++);
    steps.push_back(script::expect(f + " UID FETCH " + piece + " " + header_items(false, true)));
    steps.push_back(script::send(f + " OK\r\n"));
  }
  steps.push_back(script::hold());
  serve({with_login("IMAP4rev1", steps)});
  auto s = logged_in();
  auto r = run(ctx_, s->fetch_headers_for_uids("INBOX", uids));
  ASSERT_TRUE(r) << describe(r.error());
  expect_no_mismatch();
  // lines() holds the commands without their CRLF, so two bytes are added before comparing with
  // the limit.
  for (const auto& line : server_->lines()) EXPECT_LE(line.size() + 2, kMaxCommandLine);
}

// The same splitting for bodies, with a shorter item list and therefore longer pieces. The results
// of all the pieces have to end up in one map.
TEST_F(FakeSessionTest, LongBodyUidListsAreSplitUnderTheLineLimit) {
  std::vector<std::uint32_t> uids;
  for (std::uint32_t u = 1; u <= 6000; u += 2) uids.push_back(u);
  const std::string items = " BODY.PEEK[]";
  const auto pieces = uid_set_chunks(uids, kMaxCommandLine - (10 + items.size()) - 16);
  ASSERT_GT(pieces.size(), 1u);
  // "Big" is selected by this very call, so its answers are final. UIDs without a body are left
  // out, with no second SELECT and no repeated fetch for them.
  Script steps{script::expect("a3 SELECT \"Big\""), script::send(selected("a3"))};
  int tag = 4;
  for (const auto& piece : pieces) {
    const std::string t = "a" + std::to_string(tag++);
    steps.push_back(script::expect(t + " UID FETCH " + piece + items));
    // One body per piece: the first UID of the piece.
    const std::string first = piece.substr(0, piece.find_first_of(",:"));
    steps.push_back(script::send("* 1 FETCH (UID " + first + " BODY[] {1}\r\nx)\r\n" + t + " OK\r\n"));
  }
  steps.push_back(script::hold());
  serve({with_login("IMAP4rev1", steps)});
  auto s = logged_in();
  auto r = run(ctx_, s->fetch_bodies("Big", uids));
  ASSERT_TRUE(r) << describe(r.error());
  // One body came per piece and the UIDs are distinct, so the map is as large as the number of
  // pieces; an answer lost while joining would make it smaller.
  EXPECT_EQ(r->size(), pieces.size());
  expect_no_mismatch();
  for (const auto& line : server_->lines()) EXPECT_LE(line.size() + 2, kMaxCommandLine);
}


// ---- a hostile or broken server ----

// Every case: one operation against a server that answers it in a hostile way. The
// operation ends with the expected outcome; where the stream cannot be followed any more
// the connection is gone (the next operation reports "not connected") and a new login
// connects afresh and works.
TEST_F(FakeSessionTest, HostileAnswersAreBoundedAndEndInAReconnect) {
  using Op = std::function<asio::awaitable<Result<std::string, SessionError>>(AsyncImapSession&)>;
  // Brings results of different types to one form, so that all the operations fit the same Op. The
  // value itself is dropped, and operations whose content matters build their own text.
  auto as_text = [](auto r) -> Result<std::string, SessionError> {
    if (!r) return fail(std::move(r).error());
    return std::string("ok");
  };
  // The captures of a coroutine lambda live in the closure and not in the coroutine, so the
  // closure must outlive the run. That holds here because kCases keeps a copy of each Op until the
  // loop is done.
  const Op fetch_since = [as_text](AsyncImapSession& s) -> asio::awaitable<Result<std::string, SessionError>> {
    auto r = co_await s.fetch_headers_since("INBOX", 4);
    if (!r) co_return as_text(std::move(r));
    std::string uids;
    for (const auto& m : *r) uids += (uids.empty() ? "" : ",") + std::to_string(m.uid);
    co_return "uids " + uids;
  };
  // Asks for a list of UIDs instead of everything above a mark, so the filter to be tested is the
  // list itself and not a range.
  const Op fetch_asked = [as_text](AsyncImapSession& s) -> asio::awaitable<Result<std::string, SessionError>> {
    auto r = co_await s.fetch_headers_for_uids("INBOX", {5, 6});
    if (!r) co_return as_text(std::move(r));
    std::string uids;
    for (const auto& m : *r) uids += (uids.empty() ? "" : ",") + std::to_string(m.uid);
    co_return "uids " + uids;
  };
  const Op select = [as_text](AsyncImapSession& s) -> asio::awaitable<Result<std::string, SessionError>> {
    co_return as_text(co_await s.select("INBOX"));
  };
  // Brackets around each name make the boundaries visible, so an empty or joined name would show
  // in the comparison.
  const Op list = [as_text](AsyncImapSession& s) -> asio::awaitable<Result<std::string, SessionError>> {
    auto r = co_await s.list_mailboxes();
    if (!r) co_return as_text(std::move(r));
    std::string names;
    for (const auto& n : *r) names += "[" + n + "]";
    co_return names;
  };
  // The known UIDs 3, 5 and 8 are the most that can come back, however many the server names.
  const Op vanished = [as_text](AsyncImapSession& s) -> asio::awaitable<Result<std::string, SessionError>> {
    auto r = co_await s.fetch_vanished_uids("INBOX", 7, 100, {3, 5, 8});
    if (!r) co_return as_text(std::move(r));
    std::string uids;
    for (auto u : *r) uids += (uids.empty() ? "" : ",") + std::to_string(u);
    co_return "vanished " + uids;
  };
  const std::string header = "Subject: x\r\n\r\n";
  // A complete, well-formed answer for any UID, so a message that goes missing was dropped for its
  // number and not for its form.
  auto fetch_answer = [&](std::uint32_t uid) {
    return "* 1 FETCH (UID " + std::to_string(uid) + " FLAGS () BODY[HEADER.FIELDS (X)] {" +
           std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
  };
  // The command is a4 since the SELECT took a3. Everything above UID 4 is asked for as 5:204.
  const std::string fetch_since_line = "a4 UID FETCH 5:204 " + header_items(false, true);
  const std::string fetch_asked_line = "a4 UID FETCH 5:6 " + header_items(false, true);

  // Repeats UID 7 throughout, so a check for distinct UIDs alone would not stop it; the count of
  // responses has to.
  std::string flood;  // 10^5 untagged FETCH responses to a command that asked for 200 UIDs
  for (int i = 0; i < 100000; ++i) flood += "* " + std::to_string(i + 1) + " FETCH (UID 7 FLAGS ())\r\n";
  // The first range and 20000 repetitions make 20001. Expanding even one of them would mean more
  // than four billion numbers, so the session has to compare ranges with the known UIDs instead.
  std::string whole_range_repeated = "* VANISHED (EARLIER) 1:4294967295";
  for (int i = 0; i < 20000; ++i) whole_range_repeated += ",1:4294967295";
  whole_range_repeated += "\r\n";

  // `expected` is compared in full, except for an error text ending in an opening parenthesis,
  // which is taken as the start of the real one. `reconnects` marks the cases that must cost the
  // connection.
  struct Case {
    const char* name;
    Op op;
    Script answer;  // after login
    std::string capabilities;
    Result<std::string, SessionError> expected;
    bool reconnects;
    std::optional<std::string> log;  // a line the operation logs
    core::Clock::Duration step = 1s;  // the manual clock's pace while the operation runs
  };
  // Two of the limits can be read off directly. The literal of 48 MiB is refused on its
  // announcement, with only three of its bytes sent. The line without an end is 9 MiB long and
  // passes the limit of 8 MiB. In the range case 0, 4, 9 and 4294967295 fall away, as the request
  // starts at 5 and UIDNEXT is 9, and the repeated 6 is kept once.
  const std::vector<Case> kCases = {
      {"48 MiB literal announced to SELECT", select,
       {script::expect("a3 SELECT \"INBOX\""), script::send("* 1 FETCH (UID 5 BODY[] {50331648}\r\nabc"),
        script::hold()},
       "IMAP4rev1",
       fail(SessionError::network("the server's response exceeds a limit: literal of 50331648 bytes announced; "
                                  "the limit is 27262976 bytes during SELECT")),
       true, std::nullopt},
      {"a line without LF", fetch_since,
       {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")), script::expect(fetch_since_line),
        script::send("* 1 FETCH (UID 5 FLAGS (" + std::string(9 * 1024 * 1024, 'x')), script::hold()},
       "IMAP4rev1",
       fail(SessionError::network("the server's response exceeds a limit: response line longer than 8388608 "
                                  "bytes without an end during UID FETCH")),
       true, std::nullopt},
      {"10^5 untagged FETCH to one command", fetch_since,
       {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")), script::expect(fetch_since_line),
        script::send(flood), script::hold()},
       "IMAP4rev1",
       fail(SessionError::network("the server sent more than 50200 untagged responses or 119537664 bytes of them "
                                  "to one command during UID FETCH")),
       true, std::nullopt},
      {"unasked, zero and out-of-range UIDs are dropped", fetch_since,
       {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")), script::expect(fetch_since_line),
        script::send(fetch_answer(0) + fetch_answer(4294967295u) + fetch_answer(4) + fetch_answer(9) +
                     fetch_answer(6) + fetch_answer(6) + "a4 OK\r\n"),
        script::hold()},
       "IMAP4rev1", std::string("uids 6"), false, std::nullopt},
      {"UIDs outside the asked list are dropped", fetch_asked,
       {script::expect("a3 SELECT \"INBOX\""), script::send(selected("a3")), script::expect(fetch_asked_line),
        script::send(fetch_answer(0) + fetch_answer(7) + fetch_answer(5) + fetch_answer(4294967295u) +
                     "a4 OK\r\n"),
        script::hold()},
       "IMAP4rev1", std::string("uids 5"), false, std::nullopt},
      {"VANISHED naming the whole range 20001 times", vanished,
       {script::expect("a3 ENABLE QRESYNC"), script::send("a3 OK\r\n"),
        script::expect("a4 SELECT \"INBOX\" (QRESYNC (7 100))"), script::send(whole_range_repeated + selected("a4")),
        script::hold()},
       "IMAP4rev1 QRESYNC", std::string("vanished 3,5,8"), false, std::nullopt, 10ms},
      {"a trickle of EXISTS after a QRESYNC SELECT", vanished,
       [] {
         // Built by a lambda that is called on the spot, because a loop cannot stand inside an
         // initialiser.
         Script steps{script::expect("a3 ENABLE QRESYNC"), script::send("a3 OK\r\n"),
                      script::expect("a4 SELECT \"INBOX\" (QRESYNC (7 100))"), script::send(selected("a4"))};
         // 2000 notices 30 ms apart last 60 s, far longer than the session listens, so the script
         // cannot end the exchange by falling silent.
         for (int i = 0; i < 2000; ++i) {
           steps.push_back(script::sleep(30ms));
           steps.push_back(script::send("* " + std::to_string(i) + " EXISTS\r\n"));
         }
         steps.push_back(script::hold());
         return steps;
       }(),
       "IMAP4rev1 QRESYNC",
       // Cut off once the tail has run 10 s (some 330 responses at this pace). Three sends
       // fall inside each 100 ms of silence the client waits for, so one response read late
       // on a loaded machine cannot end the tail early as quiet.
       fail(SessionError::network("the server kept sending after SELECT (QRESYNC) completed (")),
       true, std::nullopt, 30ms},
      {"LIST names that are not UTF-8 are skipped", list,
       {script::expect("a3 LIST \"\" *"),
        script::send("* LIST () \"/\" INBOX\r\n* LIST () \"/\" \"Entw\xfcrfe\"\r\n* LIST () \"/\" {4}\r\n\xff\xfe\r\n\r\n"
                     "* LIST () \"/\" \"&AOQ-rger\"\r\n* LIST () \"/\" \"Gr\xc3\xbc\xc3\x9f\xc3\xa9\"\r\na3 OK\r\n"),
        script::hold()},
       "IMAP4rev1", std::string("[INBOX][&AOQ-rger][Gr\xc3\xbc\xc3\x9f\xc3\xa9]"), false,
       "[orlin-mail-imap] WARN skipping a listed mailbox whose name is not valid UTF-8: \"Entw\xef\xbf\xbdrfe\""},
  };
  // Each case gets a second connection, whether or not it needs one, and the operation runs at the
  // pace the case sets. The steps must be finer than the waiting time under test, or a single step
  // would jump over it.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Script second{script::hold()};
    if (std::string_view(c.capabilities).find("QRESYNC") != std::string_view::npos) {
      // A login that sees QRESYNC offered also sends ENABLE, so the second connection has to
      // answer it or the new login would hang.
      second = {script::expect("a3 ENABLE QRESYNC"), script::send("a3 OK\r\n"), script::hold()};
    }
    serve({with_login(c.capabilities, c.answer), with_login(c.capabilities, second)});
    auto s = logged_in();
    // Created after the login, so that front() below is the first line logged by the operation
    // itself.
    orlin::testing::CapturedLog log;
    auto got = test::run_advancing(ctx_, clock_, c.step, c.op(*s));
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? *got : describe(got.error()));
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else if (c.expected.error().text.ends_with("(")) {
      // The rest of this text holds figures that depend on the timing of the run, so only the kind
      // and the start are compared.
      EXPECT_EQ(got.error().kind, c.expected.error().kind);
      EXPECT_TRUE(got.error().text.starts_with(c.expected.error().text)) << got.error().text;
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
    if (c.log) {
      ASSERT_FALSE(log.get().empty());
      // Only the first warning is checked. The byte that is not valid UTF-8 appears in it as the
      // replacement character, so the log line itself is valid text.
      EXPECT_EQ(log.get().front(), *c.log);
    }
    expect_no_mismatch();
    if (c.reconnects) {
      // The clock is not advanced for this call, as it must be answered at once from the missing
      // connection and not by waiting for the server.
      EXPECT_EQ(run(ctx_, s->select("INBOX")).error(), not_connected());
      // The server plays its connections one after the other: the clock moves on until the
      // rest of the hostile script has run out against the dropped connection.
      auto again = test::run_advancing(ctx_, clock_, 1s, s->login());
      EXPECT_TRUE(again) << describe(again.error());
    }
  }
}

}  // namespace
}  // namespace orlin::imap
