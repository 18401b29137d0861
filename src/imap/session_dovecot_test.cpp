// The IMAP session against a real Dovecot on 127.0.0.1: one server with every extension and
// one that hides MOVE, UIDPLUS, CONDSTORE, QRESYNC, IDLE, QUOTA and SPECIAL-USE, both started
// once for the suite. Every test works in a user of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "imap/session.h"
#include "imap/session_test_util.h"
#include "testing/dovecot_peer.h"

namespace orlin::imap {
namespace {

using namespace std::chrono_literals;
using orlin::testing::DovecotPeer;
using test::describe;
using test::run;

// Builds the raw text of one mail, with CRLF line ends because tests compare saved and fetched
// text byte for byte. extra_headers goes straight before the blank line that ends the header
// block, so a header passed in must bring its own "\r\n"; without it the blank line is lost and
// the body runs into the headers. The fixed From, To and Date values are what
// HeaderFetchesReadRealLiterals expects back.
std::string message(const std::string& subject, const std::string& extra_headers = "",
                    const std::string& body = "body line\r\n") {
  return "From: Alice Example <alice@example.test>\r\nTo: bob@example.test, Carol <carol@example.test>\r\n"
         "Subject: " + subject + "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n" + extra_headers +
         "\r\n" + body;
}

// The two servers are static and outlive the single tests, while the io_context and the user name
// are new for each test. Isolation rests on the user name: a test starts with an INBOX nobody has
// delivered to, which is why the tests can name UIDs such as 1, 2 and 3 outright. The same user
// exists on both servers, with separate mailboxes, so a loop over full_ and reduced_ sees UID 1 on
// either.
class DovecotSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    full_ = new DovecotPeer(DovecotPeer::Capabilities::Full);
    reduced_ = new DovecotPeer(DovecotPeer::Capabilities::Reduced);
    // Every test's user exists before the first login (the servers read their user list
    // once it changed, which a burst of additions can hide).
    const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    // Walks the tests registered in the suite, so a new TEST_F gets its user on both servers
    // without an edit here. The count also covers tests that a filter leaves out.
    for (int i = 0; i < suite->total_test_count(); ++i) {
      const std::string name = user_name(suite->GetTestInfo(i)->name());
      full_->add_user(name);
      reduced_->add_user(name);
    }
  }
  // SetUpTestSuite creates users through this function and SetUp finds the current one through it,
  // so the two must go on sharing it. ReadsTheStorageQuota becomes "readsthestoragequota". Two
  // tests whose names differ in case alone would end up with one user and disturb each other's
  // UIDs.
  static std::string user_name(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    return name;
  }
  // The pointers own the servers, and nothing else in the suite deletes them. Setting them back to
  // null leaves no dangling pointer for a repeated run of the suite, which assigns them anew.
  static void TearDownTestSuite() {
    delete full_;
    delete reduced_;
    full_ = reduced_ = nullptr;
  }

  // A fatal failure here makes gtest skip the test body, so a server that did not start shows up
  // as one clear failure instead of a string of network errors.
  void SetUp() override {
    ASSERT_TRUE(full_->running());
    ASSERT_TRUE(reduced_->running());
    user_ = user_name(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Builds trust for exactly the certificate that this peer presents, standing in for a user who
  // has confirmed the fingerprint. The fingerprint must parse, since the result is dereferenced at
  // once.
  auth::AccountTrustPtr trust_for(const DovecotPeer& peer) {
    auth::AccountTrust trust;
    trust.imap_loopback_cert = *auth::CertFingerprint::from_wire_hex(peer.cert_fingerprint_hex());
    return std::make_shared<const auth::AccountTrust>(std::move(trust));
  }

  // Returns a session that is configured but not connected; the caller runs login() itself, which
  // lets a test change the trust or the environment first. TLS from the first byte goes to the
  // IMAPS port, while both StartTls and None use the plain IMAP port. The clock is handed over as
  // a raw pointer, so a test with a ManualClock declares it before the session and thereby
  // destroys it after.
  std::unique_ptr<AsyncImapSession> session(const DovecotPeer& peer,
                                            ImapSecurity security = ImapSecurity::Tls,
                                            core::Clock* clock = &core::real_clock()) {
    ImapConfig config;
    config.host = "127.0.0.1";
    config.port = security == ImapSecurity::Tls ? peer.imaps_port() : peer.imap_port();
    config.security = security;
    config.username = user_;
    config.password = DovecotPeer::password_of(user_);
    auto s = std::make_unique<AsyncImapSession>(ctx_.get_executor(), config, SessionOptions{clock});
    s->with_trust(trust_for(peer));
    return s;
  }

  // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns one. After a failed login the session is still returned, and the
  // caller's next command fails as well; the first reported failure is the one to read.
  std::unique_ptr<AsyncImapSession> logged_in(const DovecotPeer& peer) {
    auto s = session(peer);
    auto r = run(ctx_, s->login());
    EXPECT_TRUE(r) << describe(r.error());
    return s;
  }

  static DovecotPeer* full_;
  static DovecotPeer* reduced_;
  // Sessions and wake signals are built on this context's executor. They are locals of the test
  // body and are therefore gone before the fixture destroys the context.
  boost::asio::io_context ctx_;
  std::string user_;
};

DovecotPeer* DovecotSessionTest::full_ = nullptr;
DovecotPeer* DovecotSessionTest::reduced_ = nullptr;

TEST_F(DovecotSessionTest, LoginOverTlsAndStartTlsWithTheConfirmedFingerprint) {
  // The same expectations hold for both ways of reaching TLS: on the IMAPS port at once, and by
  // upgrading a connection on the plain port.
  for (auto security : {ImapSecurity::Tls, ImapSecurity::StartTls}) {
    SCOPED_TRACE(wire_name(security));
    auto s = session(*full_, security);
    EXPECT_FALSE(run(ctx_, s->has_capability("IDLE")));  // nothing before the first login
    auto r = run(ctx_, s->login());
    ASSERT_TRUE(r) << describe(r.error());
    // "idle" and "Condstore" are spelled unlike the usual upper case on purpose: the lookup has to
    // ignore case.
    for (const char* cap : {"IDLE", "idle", "Condstore", "QRESYNC", "MOVE", "UIDPLUS", "QUOTA", "IMAP4rev1"}) {
      EXPECT_TRUE(run(ctx_, s->has_capability(cap))) << cap;
    }
    auto status = run(ctx_, s->select("INBOX"));
    ASSERT_TRUE(status) << describe(status.error());
    // IMAP never uses 0 as a UIDVALIDITY, so 0 would mean that the value was not read. UIDNEXT is
    // exactly 1 because nothing has been delivered to this user yet.
    EXPECT_NE(status->uid_validity, 0u);
    EXPECT_EQ(status->uid_next, 1u);
    EXPECT_TRUE(status->highest_modseq);  // SELECT ... (CONDSTORE)
    run(ctx_, s->logout());
    // After a logout a command does not reconnect by itself; it fails with not_connected() until
    // someone logs in again.
    auto after = run(ctx_, s->select("INBOX"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), not_connected());
  }
}

TEST_F(DovecotSessionTest, LoginFailuresKeepTheirKinds) {
  {
    // Trust on first use: without the confirmed fingerprint the loopback certificate is refused
    // with the trust layer's text, machine-readable trailer included.
    auto s = session(*full_);
    // session() has already attached the right trust, so it is replaced by null before the login
    // to get the state in which no fingerprint is confirmed.
    s->with_trust(nullptr);
    auto r = run(ctx_, s->login());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SessionError::Kind::Certificate) << r.error().text;
    EXPECT_NE(r.error().text.find("[orlin-tofu state=unconfirmed host=127.0.0.1 sha256=" +
                                  full_->cert_fingerprint_hex()),
              std::string::npos)
        << r.error().text;
  }
  {
    auto s = session(*full_, ImapSecurity::StartTls);
    // This is a copy of the configuration, so the wrong password stays out of s, which merely
    // supplies the other settings and is never logged in. The second session needs the trust as
    // well; otherwise the login would stop at the certificate and never get as far as the
    // password.
    auto config = s->config();
    config.password = "wrong";
    AsyncImapSession wrong(ctx_.get_executor(), config);
    wrong.with_trust(trust_for(*full_));
    auto r = run(ctx_, wrong.login());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SessionError::auth("no response: [AUTHENTICATIONFAILED] Authentication failed."));
  }
  {
    // A failed login leaves the working connection in place.
    auto s = logged_in(*full_);
    // Works on a copy too, so s keeps its port and its open connection.
    ImapConfig bad = s->config();
    bad.port = 1;  // nothing listens there
    AsyncImapSession other(ctx_.get_executor(), bad);
    auto r = run(ctx_, other.login());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SessionError::Kind::Network);
    EXPECT_TRUE(run(ctx_, s->select("INBOX")));
    // A second login replaces the connection.
    ASSERT_TRUE(run(ctx_, s->login()));
    EXPECT_TRUE(run(ctx_, s->select("INBOX")));
  }
}

TEST_F(DovecotSessionTest, PinsAndPlaintext) {
  {
    // A public-key pin for the host that the presented key does not match: refused as an
    // authentication failure with the pin check's text, after a good handshake.
    setenv("ORLIN_MAIL_TLS_PINS", ("127.0.0.1=" + std::string(43, 'A') + "=").c_str(), 1);
    // The confirmed fingerprint stays attached, so the certificate check passes and the pin is
    // what refuses the login. The variable is set from before the session is built until the login
    // is over, and is removed ahead of the first ASSERT: an ASSERT that fails returns at once and
    // would leave the pin in the process for the tests that follow.
    auto s = session(*full_);
    auto r = run(ctx_, s->login());
    unsetenv("ORLIN_MAIL_TLS_PINS");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SessionError::Kind::Auth) << r.error().text;
    EXPECT_TRUE(r.error().text.starts_with("tls pin")) << r.error().text;
  }
  {
    // Plaintext only with the environment's permission.
    auto s = session(*full_, ImapSecurity::None);
    auto refused = run(ctx_, s->login());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SessionError::Kind::Remote);
    // The session that was just refused is used again. That its second login succeeds shows that
    // the permission is looked up at login and not when the session is built, and that "True" with
    // a capital is accepted.
    setenv(kAllowPlaintextImapEnv, "True", 1);
    auto allowed = run(ctx_, s->login());
    // Removed before the ASSERT so that a failure cannot leave plaintext allowed for later tests.
    // The connection made under the permission goes on working without it, as the SELECT below
    // shows.
    unsetenv(kAllowPlaintextImapEnv);
    ASSERT_TRUE(allowed) << describe(allowed.error());
    EXPECT_TRUE(run(ctx_, s->select("INBOX")));
  }
}

TEST_F(DovecotSessionTest, ListsMailboxesWithSpecialUse) {
  auto s = logged_in(*full_);
  auto names = run(ctx_, s->list_mailboxes());
  ASSERT_TRUE(names) << describe(names.error());
  // Looks for these six names without comparing the whole list, so further mailboxes on the server
  // do not break the test.
  for (const char* n : {"INBOX", "Sent", "Drafts", "Trash", "Junk", "Archive"}) {
    EXPECT_NE(std::find(names->begin(), names->end(), n), names->end()) << n;
  }
  auto entries = run(ctx_, s->list_mailboxes_special_use());
  ASSERT_TRUE(entries) << describe(entries.error());
  // Returns a copy of the entry. The name must be in the list, because the iterator is
  // dereferenced directly.
  auto find = [&](const std::string& n) {
    return *std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.name == n; });
  };
  const auto sent = find("Sent");
  EXPECT_EQ(sent.delimiter, "/");
  EXPECT_NE(std::find(sent.attributes.begin(), sent.attributes.end(), "\\Sent"), sent.attributes.end());
  const auto junk = find("Junk");
  EXPECT_NE(std::find(junk.attributes.begin(), junk.attributes.end(), "\\Junk"), junk.attributes.end());
}

TEST_F(DovecotSessionTest, HeaderFetchesReadRealLiterals) {
  // UID 1 gathers the harder header forms: a References header folded onto a second line, an
  // In-Reply-To with two ids, and a multipart/mixed content type.
  ASSERT_TRUE(full_->save(user_, "INBOX",
                          message("first", "Message-ID: <m1@example.test>\r\n"
                                           "References: <r1@example.test>\r\n <r2@example.test>\r\n"
                                           "In-Reply-To: <r1@example.test> <r2@example.test>\r\n"
                                           "Content-Type: multipart/mixed; boundary=x\r\n",
                                  "--x\r\n\r\nhi\r\n--x--\r\n")));
  // UID 2 has an encoded subject and no Message-ID, which leads to the decoded subject and the
  // made-up id checked below.
  ASSERT_TRUE(full_->save(user_, "INBOX", message("=?UTF-8?B?w6ljaGFudGlsbG9u?=")));
  // Kept in a variable because the size and the body of UID 3 are compared with exactly these
  // bytes.
  const std::string third = message("third", "Message-ID: <m3@example.test>\r\n");
  ASSERT_TRUE(full_->save(user_, "INBOX", third));
  auto s = logged_in(*full_);

  // The bound is exclusive: from 0 on, UIDs 1, 2 and 3 come back, and the later call with 2
  // returns UID 3 alone.
  auto since = run(ctx_, s->fetch_headers_since("INBOX", 0));
  ASSERT_TRUE(since) << describe(since.error());
  ASSERT_EQ(since->size(), 3u);
  const RawMessage& m1 = (*since)[0];
  EXPECT_EQ(m1.uid, 1u);
  // The ids are not treated alike. message_id and in_reply_to lose their angle brackets,
  // references keep them. Of the two ids in In-Reply-To the last one, r2, is taken.
  EXPECT_EQ(m1.message_id, "m1@example.test");
  EXPECT_EQ(m1.references, (std::vector<std::string>{"<r1@example.test>", "<r2@example.test>"}));
  EXPECT_EQ(m1.in_reply_to, "r2@example.test");
  EXPECT_EQ(m1.from, "Alice Example <alice@example.test>");
  EXPECT_EQ(m1.to, (std::vector<std::string>{"bob@example.test", "Carol <carol@example.test>"}));
  EXPECT_EQ(m1.date, "Mon, 1 Jan 2024 10:00:00 +0000");
  // The hint comes from the multipart/mixed content type; the one part in the body is plain "hi"
  // and carries no file.
  EXPECT_TRUE(m1.attachment_hint);
  EXPECT_TRUE(m1.modseq);
  EXPECT_TRUE(m1.internal_date);
  // The literal is split because a hex escape takes in as many hex digits as follow, and the "c"
  // of "chantillon" is one. Written in one piece, "\xA9c" would be a single escape.
  EXPECT_EQ((*since)[1].subject, "\xC3\xA9" "chantillon");
  // A message without a Message-ID gets one made from its UID, here 2.
  EXPECT_EQ((*since)[1].message_id, "<uid-2@orlin-imap-synthetic>");

  auto later = run(ctx_, s->fetch_headers_since("INBOX", 2));
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ(later->front().uid, 3u);

  auto newest = run(ctx_, s->fetch_headers_newest("INBOX", 2));
  ASSERT_TRUE(newest) << describe(newest.error());
  // The second value is 3 although two messages were asked for, so it describes the mailbox and
  // not the size of the result. The messages come in ascending order, UID 2 before UID 3.
  EXPECT_EQ(newest->second, 3u);
  ASSERT_EQ(newest->first.size(), 2u);
  EXPECT_EQ(newest->first[0].uid, 2u);

  // A window wider than the mailbox is cut to what exists: 0 to 900 yields the three messages. One
  // that starts past the end, 700 to 900, is an empty success and still reports 3.
  auto window = run(ctx_, s->fetch_headers_seq_range("INBOX", 0, 900));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->first.size(), 3u);
  auto beyond = run(ctx_, s->fetch_headers_seq_range("INBOX", 700, 900));
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->first.empty());
  EXPECT_EQ(beyond->second, 3u);

  // The repeated UID 3 counts once, so three requested UIDs give two messages.
  auto picked = run(ctx_, s->fetch_headers_for_uids("INBOX", {3, 1, 3}));
  ASSERT_TRUE(picked);
  ASSERT_EQ(picked->size(), 2u);

  auto field = run(ctx_, s->fetch_header_field("INBOX", {1, 2, 3}, "Message-ID"));
  ASSERT_TRUE(field) << describe(field.error());
  ASSERT_EQ(field->size(), 3u);
  // The field's value comes back as written, brackets included, unlike message_id above. A message
  // without the field keeps its place in the result with no value, so three UIDs give three
  // entries.
  EXPECT_EQ((*field)[0], (std::pair<std::uint32_t, std::optional<std::string>>{1, "<m1@example.test>"}));
  EXPECT_EQ((*field)[1].second, std::nullopt);

  auto size = run(ctx_, s->message_rfc822_size("INBOX", 3));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, third.size());
  auto body = run(ctx_, s->fetch_body("INBOX", 3));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, third);

  // For the same absent UID the two calls fail with different kinds: the size check with a remote
  // error, the body fetch with not_found. Callers that branch on the kind depend on this.
  auto missing_size = run(ctx_, s->message_rfc822_size("INBOX", 99));
  EXPECT_EQ(missing_size.error(),
            SessionError::remote("uid 99 is not in INBOX (the message was moved or deleted on the "
                                 "server); refusing to download unchecked"));
  auto missing_body = run(ctx_, s->fetch_body("INBOX", 99));
  EXPECT_EQ(missing_body.error(), SessionError::not_found("uid 99 body not found"));
  // Refusals keep the connection.
  EXPECT_TRUE(run(ctx_, s->select("INBOX")));
}

TEST_F(DovecotSessionTest, SeveralBodiesInOneFetch) {
  // saved[i - 1] holds the full text of the message with UID i.
  std::vector<std::string> saved;
  for (int i = 1; i <= 3; ++i) {
    std::string text = "body " + std::to_string(i) + "\r\n";
    // The second one is long enough to come in more than one read.
    if (i == 2) {
      // 400 lines of 202 bytes plus the 8 bytes of "body 2\r\n" make a body of 80808 bytes.
      for (int line = 0; line < 400; ++line) text += std::string(200, 'x') + "\r\n";
    }
    saved.push_back(message("m" + std::to_string(i), "", text));
    ASSERT_TRUE(full_->save(user_, "INBOX", saved.back()));
  }
  auto s = logged_in(*full_);
  using Bodies = std::map<std::uint32_t, std::string>;
  // UID 99 does not exist: it is left out, the others come back whole.
  auto got = run(ctx_, s->fetch_bodies("INBOX", {3, 99, 1, 2}));
  ASSERT_TRUE(got) << describe(got.error());
  // The result is keyed by UID, so the order of the request, 3, 99, 1, 2, leaves no trace in it.
  EXPECT_EQ(*got, (Bodies{{1, saved[0]}, {2, saved[1]}, {3, saved[2]}}));
  // BODY.PEEK leaves every message unread.
  EXPECT_EQ(*run(ctx_, s->uid_search("INBOX", "UNSEEN")), (std::vector<std::uint32_t>{1, 2, 3}));
  // Again with INBOX selected, and a set of which nothing exists.
  auto again = run(ctx_, s->fetch_bodies("INBOX", {99, 2}));
  ASSERT_TRUE(again) << describe(again.error());
  EXPECT_EQ(*again, (Bodies{{2, saved[1]}}));
  // A set in which no UID exists gives an empty map and no error, whereas fetch_body for one
  // absent UID fails with not_found.
  auto none = run(ctx_, s->fetch_bodies("INBOX", {98, 99}));
  ASSERT_TRUE(none) << describe(none.error());
  EXPECT_TRUE(none->empty());
}

TEST_F(DovecotSessionTest, StoresWithAndWithoutCondstore) {
  // The steps are the same on both servers, so callers see one behaviour whether or not the server
  // knows CONDSTORE. The user has one message on each, UID 1.
  for (DovecotPeer* peer : {full_, reduced_}) {
    SCOPED_TRACE(peer == full_ ? "CONDSTORE" : "plain store with read-back");
    ASSERT_TRUE(peer->save(user_, "INBOX", message("flags")));
    auto s = logged_in(*peer);
    // The third argument lists flags to add, the fourth flags to remove. "$Label" is a keyword and
    // not a system flag, hence the search by KEYWORD next to SEEN.
    auto added = run(ctx_, s->store_flags("INBOX", 1, {"\\Seen", "$Label"}, {}));
    ASSERT_TRUE(added) << describe(added.error());
    EXPECT_EQ(*run(ctx_, s->uid_search("INBOX", "KEYWORD $Label SEEN")), (std::vector<std::uint32_t>{1}));
    auto changed = run(ctx_, s->store_flags("INBOX", 1, {"\\Flagged"}, {"\\Seen"}));
    ASSERT_TRUE(changed) << describe(changed.error());
    EXPECT_EQ(*run(ctx_, s->uid_search("INBOX", "FLAGGED UNSEEN")), (std::vector<std::uint32_t>{1}));
    // Nothing to change sends nothing and succeeds.
    EXPECT_TRUE(run(ctx_, s->store_flags("INBOX", 1, {"\\Flagged"}, {"\\Seen"})));
    auto gone = run(ctx_, s->store_flags("INBOX", 77, {"\\Seen"}, {}));
    ASSERT_FALSE(gone);
    // With CONDSTORE the flags and modseq are read first, and the missing UID is noticed in that
    // step, so the text is fixed. For the other path just the kind is checked.
    if (peer == full_) {
      EXPECT_EQ(gone.error(), SessionError::not_found("uid 77 not found when reading flags/modseq"));
    } else {
      EXPECT_EQ(gone.error().kind, SessionError::Kind::NotFound);
    }
    EXPECT_TRUE(run(ctx_, s->select("INBOX")));
  }
}

TEST_F(DovecotSessionTest, MovesWithMoveAndWithCopyAndDelete) {
  for (DovecotPeer* peer : {full_, reduced_}) {
    SCOPED_TRACE(peer == full_ ? "UID MOVE" : "UID COPY + delete");
    ASSERT_TRUE(peer->save(user_, "INBOX", message("move me")));
    ASSERT_TRUE(peer->save(user_, "INBOX", message("stay")));
    auto s = logged_in(*peer);
    auto moved = run(ctx_, s->move_uid("INBOX", 1, "Archive"));
    ASSERT_TRUE(moved) << describe(moved.error());
    EXPECT_EQ(*run(ctx_, s->uid_search("INBOX", "ALL")), (std::vector<std::uint32_t>{2}));
    // Counts the messages in Archive without naming a UID, since a moved message gets a new UID in
    // its target mailbox.
    EXPECT_EQ(run(ctx_, s->uid_search("Archive", "ALL"))->size(), 1u);
  }
  // Neither MOVE nor UIDPLUS, and another message already marked \Deleted: refused, unchanged.
  ASSERT_EQ(reduced_->doveadm({"flags", "add", "-u", user_, "\\Deleted", "mailbox", "INBOX", "uid", "2"}).status, 0);
  // This message becomes UID 3: the UID of the moved message is not given out again. INBOX now
  // holds UID 2, marked \Deleted from outside, and UID 3, which is to be moved.
  ASSERT_TRUE(reduced_->save(user_, "INBOX", message("third")));
  auto s = logged_in(*reduced_);
  auto refused = run(ctx_, s->move_uid("INBOX", 3, "Archive"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            SessionError::remote("cannot move UID 3: this server has neither MOVE nor UIDPLUS, and other "
                                 "messages in INBOX are marked deleted — removing the original would "
                                 "expunge them too. Nothing was changed."));
  // Both messages must still be there. Without UID EXPUNGE the original could be removed just by a
  // plain EXPUNGE, which takes whatever is marked \Deleted and so would take UID 2 along.
  EXPECT_EQ(*run(ctx_, s->uid_search("INBOX", "ALL")), (std::vector<std::uint32_t>{2, 3}));
}

TEST_F(DovecotSessionTest, ExpungesWithAndWithoutUidplus) {
  for (DovecotPeer* peer : {full_, reduced_}) {
    SCOPED_TRACE(peer == full_ ? "UID EXPUNGE" : "plain EXPUNGE");
    // m0 to m4 become UIDs 1 to 5, so deleting 2 and 3 has to leave 1, 4 and 5.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer->save(user_, "INBOX", message("m" + std::to_string(i))));
    auto s = logged_in(*peer);
    auto deleted = run(ctx_, s->delete_uids("INBOX", {2, 3}));
    ASSERT_TRUE(deleted) << describe(deleted.error());
    EXPECT_EQ(*run(ctx_, s->uid_search("INBOX", "ALL")), (std::vector<std::uint32_t>{1, 4, 5}));
    ASSERT_TRUE(run(ctx_, s->purge_mailbox("INBOX")));
    EXPECT_TRUE(run(ctx_, s->uid_search("INBOX", "ALL"))->empty());
    EXPECT_TRUE(run(ctx_, s->purge_mailbox("INBOX")));  // empty: only the SELECT
  }
  // Without UIDPLUS another \Deleted message blocks the expunge.
  ASSERT_TRUE(reduced_->save(user_, "INBOX", message("a")));
  // UIDs go on counting after the purge: "a" is 6 and "b" is 7. UID 7 is then marked \Deleted from
  // outside, which makes it the one other message that the refusal counts.
  ASSERT_TRUE(reduced_->save(user_, "INBOX", message("b")));
  ASSERT_EQ(reduced_->doveadm({"flags", "add", "-u", user_, "\\Deleted", "mailbox", "INBOX", "uid", "7"}).status, 0);
  auto s = logged_in(*reduced_);
  auto refused = run(ctx_, s->delete_uids("INBOX", {6}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            SessionError::remote("cannot delete only UIDs 6: this server has no UIDPLUS (UID EXPUNGE), and "
                                 "1 other message(s) in the mailbox are already marked deleted — a plain "
                                 "EXPUNGE would remove them too. Nothing was changed."));
  // UID 6 is still present and so is UID 7: the refusal comes before anything is expunged.
  EXPECT_EQ(*run(ctx_, s->uid_search("INBOX", "ALL")), (std::vector<std::uint32_t>{6, 7}));
}

TEST_F(DovecotSessionTest, ExactHeaderDeleteRemovesOnlyExactMatches) {
  // d1 to d4 become UIDs 1 to 4. Two carry exactly "abc", one merely contains it, and one differs
  // in case.
  ASSERT_TRUE(full_->save(user_, "Drafts", message("d1", "X-Orlin-Draft-Id: abc\r\n")));
  ASSERT_TRUE(full_->save(user_, "Drafts", message("d2", "X-Orlin-Draft-Id: abcd\r\n")));
  ASSERT_TRUE(full_->save(user_, "Drafts", message("d3", "X-Orlin-Draft-Id: ABC\r\n")));
  ASSERT_TRUE(full_->save(user_, "Drafts", message("d4", "X-Orlin-Draft-Id: abc\r\n")));
  auto s = logged_in(*full_);
  auto found = run(ctx_, s->uid_search_header("Drafts", "X-Orlin-Draft-Id", "abc"));
  ASSERT_TRUE(found) << describe(found.error());
  EXPECT_EQ(found->size(), 4u);  // the server's SEARCH matches substrings, in any case
  auto deleted = run(ctx_, s->delete_exact_header_matches("Drafts", "X-Orlin-Draft-Id", "abc"));
  ASSERT_TRUE(deleted) << describe(deleted.error());
  // The server's four hits are narrowed by an exact comparison: "abcd" (UID 2) is longer and "ABC"
  // (UID 3) has another case, so 1 and 4 go. Deleting straight from the search result would
  // destroy two unrelated drafts.
  EXPECT_EQ(deleted->deleted, (std::vector<std::uint32_t>{1, 4}));
  EXPECT_NE(deleted->uid_validity, 0u);
  EXPECT_EQ(*run(ctx_, s->uid_search("Drafts", "ALL")), (std::vector<std::uint32_t>{2, 3}));
}

TEST_F(DovecotSessionTest, ManagesMailboxesAndAppends) {
  auto s = logged_in(*full_);
  // The quotation marks have to be escaped on the way out and undone when the list is read; the
  // name is compared with the listing below and used again as the target of an append.
  const std::string odd = "Odd \"quoted\" name";
  ASSERT_TRUE(run(ctx_, s->create_mailbox("Projects")));
  ASSERT_TRUE(run(ctx_, s->create_mailbox(odd)));
  ASSERT_TRUE(run(ctx_, s->rename_mailbox("Projects", "Work")));
  auto names = *run(ctx_, s->list_mailboxes());
  EXPECT_NE(std::find(names.begin(), names.end(), "Work"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), odd), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Projects"), names.end());

  const std::string msg = message("appended");
  ASSERT_TRUE(run(ctx_, s->append_with_flags("Work", msg, {"\\Seen", "\\Draft"})));
  // An empty literal is announced as {0} and still waits for "+"; Dovecot then refuses an
  // empty message, and the refusal keeps the connection.
  auto empty = run(ctx_, s->append_with_flags(odd, "", {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, SessionError::Kind::Remote) << empty.error().text;
  // The same mailbox on the same connection takes a real message right after the refusal, so the
  // command stream is still in step.
  ASSERT_TRUE(run(ctx_, s->append_with_flags(odd, msg, {})));
  EXPECT_EQ(*run(ctx_, s->uid_search("Work", "SEEN DRAFT")), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(*run(ctx_, s->fetch_body("Work", 1)), msg);

  auto missing = run(ctx_, s->append_with_flags("Nowhere", msg, {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SessionError::Kind::Remote);
  // The start of the text is the session's own and is checked; what follows is the server's
  // wording and is left open.
  EXPECT_TRUE(missing.error().text.starts_with("APPEND refused by the server (NO): ")) << missing.error().text;

  auto dup = run(ctx_, s->create_mailbox("Work"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, SessionError::Kind::Remote);
  EXPECT_TRUE(dup.error().text.starts_with("no response: ")) << dup.error().text;

  // Dovecot disconnects a client whose selected mailbox is deleted; leave Work first.
  ASSERT_TRUE(run(ctx_, s->select("INBOX")));
  ASSERT_TRUE(run(ctx_, s->delete_mailbox("Work")));
  names = *run(ctx_, s->list_mailboxes());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Work"), names.end());
  // A line break is refused before anything is written; the connection stays.
  auto broken = run(ctx_, s->create_mailbox("a\nb"));
  // The text is exact, with the line break shown as an escape so that the message stays on one
  // line.
  EXPECT_EQ(broken.error(), SessionError::remote("validate: invalid character in input: '\\n'"));
  auto still = run(ctx_, s->select("INBOX"));
  EXPECT_TRUE(still) << describe(still.error());
}

TEST_F(DovecotSessionTest, ReadsTheStorageQuota) {
  // Gives the user something to be counted, since used_bytes is expected to be above 0.
  ASSERT_TRUE(full_->save(user_, "INBOX", message("quota", "", std::string(4096, 'q') + "\r\n")));
  auto s = logged_in(*full_);
  auto quota = run(ctx_, s->mailbox_storage_quota());
  ASSERT_TRUE(quota) << describe(quota.error());
  const auto& reported = std::get<core::mailbox_quota::Reported>(*quota);
  EXPECT_EQ(reported.resource, "STORAGE");
  // IMAP counts STORAGE in units of 1024 bytes and the session converts to bytes: 51200 units are
  // 52428800 bytes. For the same reason used_bytes must be a multiple of 1024.
  EXPECT_EQ(reported.limit_bytes, 50u * 1024 * 1024);
  EXPECT_GT(reported.used_bytes, 0u);
  EXPECT_EQ(reported.used_bytes % 1024, 0u);

  auto plain = logged_in(*reduced_);
  // A server without QUOTA is no error: the call succeeds and carries the reason in the
  // Unavailable alternative.
  auto hidden = run(ctx_, plain->mailbox_storage_quota());
  ASSERT_TRUE(hidden);
  EXPECT_EQ(std::get<core::mailbox_quota::Unavailable>(*hidden).reason, "IMAP server does not advertise QUOTA");
}

// The changes and expunges since a mark, as a pass reads them: after its own SELECT, which
// shows what other clients did since the mark and which they answer for without selecting
// again. The highest UID expunged is named too.
TEST_F(DovecotSessionTest, ChangedSinceAndVanishedAfterExternalChanges) {
  // The first message's Content-Type makes it a message with attachments.
  ASSERT_TRUE(full_->save(user_, "INBOX", message("c0", "Content-Type: application/pdf\r\n")));
  // Together with c0 the messages are UIDs 1 to 4.
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(full_->save(user_, "INBOX", message("c" + std::to_string(i))));
  auto s = logged_in(*full_);
  auto status = run(ctx_, s->select("INBOX"));
  ASSERT_TRUE(status && status->highest_modseq);
  // Must be taken before the changes from outside, because the queries below ask for what happened
  // after it.
  const std::uint64_t mark = *status->highest_modseq;

  ASSERT_EQ(full_->doveadm({"flags", "add", "-u", user_, "\\Flagged", "mailbox", "INBOX", "uid", "1"}).status, 0);
  // Of the four messages 1 is flagged, 2 and 4 are expunged and 3 is left alone, so each query has
  // something to report and something to leave out.
  ASSERT_EQ(full_->doveadm({"expunge", "-u", user_, "mailbox", "INBOX", "uid", "2,4"}).status, 0);
  auto now = run(ctx_, s->select("INBOX"));
  ASSERT_TRUE(now && now->highest_modseq);

  auto changed = run(ctx_, s->fetch_changed_since("INBOX", mark));
  ASSERT_TRUE(changed) << describe(changed.error());
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ(changed->front().uid, 1u);
  EXPECT_NE(std::find(changed->front().flags.begin(), changed->front().flags.end(), "\\Flagged"),
            changed->front().flags.end());
  EXPECT_GT(*changed->front().modseq, mark);
  EXPECT_TRUE(changed->front().attachment_hint);

  // The last argument lists the UIDs the caller knows of, here the four from before the expunge.
  // The result is sorted before the comparison so that the test does not depend on its order.
  auto vanished = run(ctx_, s->fetch_vanished_uids("INBOX", status->uid_validity, mark, {1, 2, 3, 4}));
  ASSERT_TRUE(vanished) << describe(vanished.error());
  std::sort(vanished->begin(), vanished->end());
  EXPECT_EQ(*vanished, (std::vector<std::uint32_t>{2, 4}));
  // From the latest mark nothing is gone, and the connection goes on.
  auto none_since = run(ctx_, s->fetch_vanished_uids("INBOX", status->uid_validity, *now->highest_modseq, {1, 3}));
  ASSERT_TRUE(none_since) << describe(none_since.error());
  EXPECT_TRUE(none_since->empty());
  EXPECT_TRUE(run(ctx_, s->select("INBOX")));
  // Both from one command on that selection, as the server answers it.
  auto both = run(ctx_, s->fetch_changes_and_vanished("INBOX", status->uid_validity, mark, {1, 2, 3, 4}));
  ASSERT_TRUE(both) << describe(both.error());
  ASSERT_EQ(both->changed.size(), 1u);
  EXPECT_EQ(both->changed.front().uid, 1u);
  // The combined call has to agree with the two separate ones: the same changed message with the
  // same flags, and the same vanished UIDs.
  EXPECT_EQ(both->changed.front().flags, changed->front().flags);
  EXPECT_TRUE(both->changed.front().attachment_hint);
  std::sort(both->vanished.begin(), both->vanished.end());
  EXPECT_EQ(both->vanished, (std::vector<std::uint32_t>{2, 4}));

  auto plain = logged_in(*reduced_);
  // The two calls treat a missing extension differently: asking for changes is an error, asking
  // for vanished UIDs gives an empty success. An empty list from such a server is therefore no
  // proof that nothing was expunged.
  EXPECT_EQ(run(ctx_, plain->fetch_changed_since("INBOX", 1)).error(), SessionError::remote("CONDSTORE not supported"));
  auto none = run(ctx_, plain->fetch_vanished_uids("INBOX", 1, 1, {1}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(DovecotSessionTest, IdleIsWokenByAnExternalAppendAndByTheInterrupt) {
  auto s = logged_in(*full_);
  WakeSignal interrupt(ctx_.get_executor());
  {
    // Spawned and not run to its end, because the test has to act while the wait is in progress.
    auto handle = core::spawn(ctx_.get_executor(), s->wait_for_changes("INBOX", 120s, interrupt));
    // Once IDLE is running (the idle flag is up), another client delivers a message.
    for (int i = 0; i < 5000 && !s->idle_flag()->load(); ++i) {
      // An io_context that has run out of work stays stopped until restart(), so it is restarted
      // before each slice. The loop gives IDLE up to 5000 slices of 2 ms, about 10 s, to begin.
      ctx_.restart();
      ctx_.run_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(s->idle_flag()->load());
    ASSERT_TRUE(full_->save(user_, "INBOX", message("pushed")));
    auto done = orlin::testing::drive(ctx_, handle);
    // The layers are unwrapped in turn: drive() gave an outcome, the outcome holds a result, the
    // result is a success, and ***done is the answer itself, true for a change.
    ASSERT_TRUE(done && *done);
    ASSERT_TRUE(**done) << describe((**done).error());
    EXPECT_TRUE(***done);
    EXPECT_FALSE(s->idle_flag()->load());
  }
  {
    auto handle = core::spawn(ctx_.get_executor(), s->wait_for_changes("INBOX", 120s, interrupt));
    for (int i = 0; i < 5000 && !s->idle_flag()->load(); ++i) {
      ctx_.restart();
      ctx_.run_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(s->idle_flag()->load());
    // The message from the first block is still in INBOX, yet this wait kept idling: a delivery
    // already reported does not end the next wait.
    interrupt.notify();
    auto done = orlin::testing::drive(ctx_, handle);
    ASSERT_TRUE(done && *done && **done);
    EXPECT_FALSE(***done);  // nothing changed; DONE was sent and its completion read
    EXPECT_TRUE(run(ctx_, s->select("INBOX")));
  }
  // An interrupt raised before the wait ends the next wait at once.
  interrupt.notify();
  // An interrupted wait is a success with the answer false, the same as one that ran out its
  // limit.
  auto quick = run(ctx_, s->wait_for_changes("INBOX", 120s, interrupt));
  ASSERT_TRUE(quick);
  EXPECT_FALSE(*quick);
}

// A delivery or a flag change that lands between the caller's last SELECT and the wait is
// absorbed by the wait's own SELECT, and the server never tells of it during IDLE; the wait
// still reports it, with IDLE and when polling.
TEST_F(DovecotSessionTest, AChangeSinceTheLastLookEndsTheWait) {
  struct Case {
    const char* name;
    DovecotPeer* peer;
    bool flag_change;
  };
  // The first two cases share one user on the full server, so the second starts with the messages
  // the first left behind.
  const Case cases[] = {{"idle, delivery", full_, false},
                        {"idle, flag change", full_, true},
                        {"polling, delivery", reduced_, false}};
  // Numbers the subjects across the cases: "seen 0" and "arrived 1", then "seen 2", then "seen 3"
  // and "arrived 4".
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::ManualClock clock;
    auto s = session(*c.peer, ImapSecurity::Tls, &clock);
    ASSERT_TRUE(run(ctx_, s->login()));
    ASSERT_TRUE(c.peer->save(user_, "INBOX", message("seen " + std::to_string(n++))));
    // This SELECT is the caller's last look. The message saved before it is known by then; what
    // follows is the change the wait must report.
    ASSERT_TRUE(run(ctx_, s->select("INBOX")));
    if (c.flag_change) {
      // Flags "all", which in the second case means the three messages gathered so far. UIDNEXT
      // and the message count stay as they were, so the change has to be noticed by other means.
      auto r = c.peer->doveadm({"flags", "add", "-u", user_, "\\Flagged", "mailbox", "INBOX", "all"});
      ASSERT_EQ(r.status, 0) << r.output;
    } else {
      ASSERT_TRUE(c.peer->save(user_, "INBOX", message("arrived " + std::to_string(n++))));
    }
    WakeSignal interrupt(ctx_.get_executor());
    // The clock moves in steps of 100 ms while the wait is pending, so the limits of 30 s and 5 s
    // do not have to pass in real time.
    auto waited =
        test::run_advancing(ctx_, clock, 100ms, s->wait_for_changes("INBOX", 30s, interrupt));
    ASSERT_TRUE(waited) << describe(waited.error());
    EXPECT_TRUE(*waited);

    // Reported once: after the caller's next look a quiet mailbox waits out its limit.
    ASSERT_TRUE(run(ctx_, s->select("INBOX")));
    auto quiet =
        test::run_advancing(ctx_, clock, 100ms, s->wait_for_changes("INBOX", 5s, interrupt));
    ASSERT_TRUE(quiet) << describe(quiet.error());
    EXPECT_FALSE(*quiet);
  }
}

TEST_F(DovecotSessionTest, PollsWhenIdleIsHidden) {
  core::ManualClock clock;
  auto s = session(*reduced_, ImapSecurity::Tls, &clock);
  ASSERT_TRUE(run(ctx_, s->login()));
  EXPECT_FALSE(run(ctx_, s->supports_idle()));
  WakeSignal interrupt(ctx_.get_executor());

  // Quiet mailbox, limit 5 s: one pause of 5 s between two SELECTs, no change.
  const auto start = clock.now();
  // The 5 s limit is reached after at least 50 steps of 100 ms.
  auto quiet = test::run_advancing(ctx_, clock, 100ms, s->wait_for_changes("INBOX", 5s, interrupt));
  ASSERT_TRUE(quiet) << describe(quiet.error());
  EXPECT_FALSE(*quiet);
  // 5 s of pause, not the 15 s of a longer limit; the clock also moves on while the SELECTs
  // are on the wire, by how long a loaded machine takes to answer them.
  EXPECT_GE(clock.now() - start, 5s);
  EXPECT_LT(clock.now() - start, 15s);

  // A delivery during the pause moves UIDNEXT; the pause is 15 s even with a longer limit.
  auto handle = core::spawn(ctx_.get_executor(), s->wait_for_changes("INBOX", 120s, interrupt));
  const auto second_start = clock.now();
  bool saved = false;
  std::optional<orlin::testing::Outcome<Result<bool, SessionError>>> done;
  // Each round lets the session do what it can, looks for a result and then moves the clock by 100
  // ms, so the clock stands still once the wait has ended. The bound of 50000 rounds makes a wait
  // that never returns fail instead of hang.
  for (int i = 0; i < 50000 && !done; ++i) {
    test::run_until_quiet(ctx_);
    done = handle.try_join();
    if (done) break;
    // The delivery falls in the middle of the pause, after 5 s, and happens once. The wait notices
    // it at the next poll, at 15 s, which is what the lower bound below checks.
    if (!saved && clock.now() - second_start >= 5s) {
      ASSERT_TRUE(reduced_->save(user_, "INBOX", message("polled")));
      saved = true;
    }
    clock.advance(100ms);
  }
  ASSERT_TRUE(done && *done && **done);
  EXPECT_TRUE(***done);
  // The 15 s pause, not the 120 s limit.
  EXPECT_GE(clock.now() - second_start, 15s);
  EXPECT_LT(clock.now() - second_start, 30s);
}

}  // namespace
}  // namespace orlin::imap
