// The IMAP backend against a real Dovecot on 127.0.0.1 (one server with every extension,
// one that hides CONDSTORE, QRESYNC, MOVE, UIDPLUS, IDLE, QUOTA and SPECIAL-USE) and a real
// aiosmtpd for sends. Every test works in a user of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "auth/account_trust.h"
#include "imap/backend_test_support.h"
#include "imap/ids.h"
#include "imap/imap_backend.h"
#include "imap/send_safety.h"
#include "imap/session.h"
#include "imap/session_test_util.h"
#include "testing/dovecot_peer.h"
#include "testing/smtp_peers.h"

namespace orlin::imap {
namespace {

using orlin::testing::AiosmtpdPeer;
using orlin::testing::DovecotPeer;
using test::MemoryIndexStore;
using test::MemoryJournal;
using ImapCursor = core::sync_cursor::Imap;

std::string message(int n, const std::string& extra = "") {
  return "From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nSubject: Note " +
         std::to_string(n) + "\r\nMessage-ID: <note" + std::to_string(n) +
         "@example.test>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n" + extra + "\r\nbody " +
         std::to_string(n) + "\r\n";
}

class DovecotBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    full_ = new DovecotPeer(DovecotPeer::Capabilities::Full);
    reduced_ = new DovecotPeer(DovecotPeer::Capabilities::Reduced);
    pki_ = new orlin::testing::TestPki(orlin::testing::TestPki::make("Orlin backend SMTP"));
    const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    for (int i = 0; i < suite->total_test_count(); ++i) {
      const std::string name = user_name(suite->GetTestInfo(i)->name());
      full_->add_user(name);
      reduced_->add_user(name);
    }
  }
  static void TearDownTestSuite() {
    delete full_;
    delete reduced_;
    delete pki_;
    full_ = reduced_ = nullptr;
    pki_ = nullptr;
  }
  static std::string user_name(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    return name;
  }

  void SetUp() override {
    ASSERT_TRUE(full_->running());
    user_ = user_name(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  std::shared_ptr<AsyncImapSession> session(const DovecotPeer& peer) {
    ImapConfig config;
    config.host = "127.0.0.1";
    config.port = peer.imaps_port();
    config.security = ImapSecurity::Tls;
    config.username = user_;
    config.password = DovecotPeer::password_of(user_);
    auto s = std::make_shared<AsyncImapSession>(ctx_.get_executor(), config);
    auth::AccountTrust trust;
    trust.imap_loopback_cert = *auth::CertFingerprint::from_wire_hex(peer.cert_fingerprint_hex());
    s->with_trust(std::make_shared<const auth::AccountTrust>(std::move(trust)));
    return s;
  }

  std::shared_ptr<ImapBackend> backend(const DovecotPeer& peer,
                                       std::shared_ptr<SmtpSubmission> smtp = nullptr,
                                       std::string account = "acct") {
    auto b = std::make_shared<ImapBackend>(ctx_.get_executor(), core::AccountId{std::move(account)},
                                           session(peer), std::move(smtp));
    auto connected = run(b->connect());
    EXPECT_TRUE(connected) << connected.error().text();
    return b;
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return test::run(ctx_, std::move(op));
  }

  // Appends messages first..last to a mailbox over a session of the test's own.
  void append(const DovecotPeer& peer, const std::string& mailbox, int first, int last) {
    auto s = session(peer);
    ASSERT_TRUE(run(s->login()));
    for (int n = first; n <= last; ++n) {
      auto r = run(s->append_with_flags(mailbox, message(n), {}));
      ASSERT_TRUE(r) << test::describe(r.error());
    }
    run(s->logout());
  }

  // `words`: how many words name the doveadm command (the user option follows them).
  void doveadm(const DovecotPeer& peer, std::size_t words, std::vector<std::string> args) {
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(words), {"-u", user_});
    auto out = peer.doveadm(args);
    ASSERT_EQ(out.status, 0) << out.output;
  }

  // Syncs a mailbox from scratch until its backfill is done; every added thread id.
  std::vector<std::string> sync_all(ImapBackend& b, std::optional<core::SyncCursor> cursor,
                                    core::SyncCursor& last, int* passes = nullptr) {
    std::vector<std::string> added;
    for (int i = 0; i < 50; ++i) {
      auto batch = run(b.sync(cursor));
      EXPECT_TRUE(batch) << batch.error().text();
      if (!batch) break;
      for (const auto& h : batch->added) added.push_back(h.thread_id.text);
      cursor = batch->cursor;
      if (passes) ++*passes;
      if (!std::get<ImapCursor>(batch->cursor).backfill_next_seq) break;
    }
    last = *cursor;
    return added;
  }

  static DovecotPeer* full_;
  static DovecotPeer* reduced_;
  static orlin::testing::TestPki* pki_;
  boost::asio::io_context ctx_;
  std::string user_;
};

DovecotPeer* DovecotBackendTest::full_ = nullptr;
DovecotPeer* DovecotBackendTest::reduced_ = nullptr;
orlin::testing::TestPki* DovecotBackendTest::pki_ = nullptr;

TEST_F(DovecotBackendTest, WindowedSyncConvergesFollowsChangesAndSurvivesAUidValidityChange) {
  append(*full_, "INBOX", 1, 1050);
  auto store = std::make_shared<MemoryIndexStore>();
  auto b = backend(*full_);
  b->attach_index_store(store);
  b->set_sync_window(200);

  // First fill, then backfill down to UID 1: every UID exactly once.
  auto first = run(b->sync(std::nullopt));
  ASSERT_TRUE(first) << first.error().text();
  const auto& c0 = std::get<ImapCursor>(first->cursor);
  EXPECT_EQ(c0.uid_next, 1051u);
  EXPECT_EQ(c0.backfill_next_seq, 850u);
  EXPECT_TRUE(c0.highest_mod_seq);
  std::vector<std::string> added;
  for (const auto& h : first->added) added.push_back(h.thread_id.text);
  core::SyncCursor cursor;
  int passes = 0;
  auto rest = sync_all(*b, first->cursor, cursor, &passes);
  added.insert(added.end(), rest.begin(), rest.end());
  EXPECT_EQ(passes, 5);  // 650, 450, 250, 50, done
  EXPECT_EQ(added.size(), 1050u);
  EXPECT_EQ(std::set<std::string>(added.begin(), added.end()).size(), 1050u);
  EXPECT_EQ(std::get<ImapCursor>(cursor).backfill_next_seq, std::nullopt);
  EXPECT_EQ(store->mailboxes["INBOX"].entries.size(), 1050u);

  // Changes made by another client arrive through CONDSTORE and QRESYNC.
  doveadm(*full_, 2, {"flags", "add", "\\Flagged", "mailbox", "INBOX", "uid", "10"});
  doveadm(*full_, 1, {"expunge", "mailbox", "INBOX", "uid", "20"});
  append(*full_, "INBOX", 2000, 2000);
  auto delta = run(b->sync(cursor));
  ASSERT_TRUE(delta) << delta.error().text();
  // The flag change (and the new message, whose mod-sequence is above the old mark too).
  EXPECT_EQ(std::count_if(delta->updated.begin(), delta->updated.end(),
                          [](const core::ThreadHeader& h) { return h.starred; }),
            1);
  EXPECT_LE(delta->updated.size(), 2u);
  EXPECT_EQ(delta->added.size(), 1u);
  EXPECT_EQ(delta->removed_messages,
            std::vector<core::MessageId>{
                core::MessageId{ids::published_message_id("acct", "note20@example.test")}});
  EXPECT_EQ(delta->removed.size(), 1u);
  cursor = delta->cursor;
  auto quiet = run(b->sync(cursor));
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_TRUE(quiet->added.empty() && quiet->updated.empty() && quiet->removed.empty());
  cursor = quiet->cursor;

  // A new UIDVALIDITY: CursorInvalid, then a full resync with the same identifiers.
  doveadm(*full_, 2, {"mailbox", "update", "--uid-validity", "77", "INBOX"});
  auto reset = run(b->sync(cursor));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind(), core::ProviderError::Kind::CursorInvalid);
  core::SyncCursor again;
  auto resynced = sync_all(*b, std::nullopt, again);
  EXPECT_EQ(resynced.size(), 1050u);
  std::set<std::string> before(added.begin(), added.end());
  std::set<std::string> after(resynced.begin(), resynced.end());
  EXPECT_EQ(after.size(), 1050u);
  EXPECT_FALSE(after.contains("imap/" + ids::thread_id("acct", "note20@example.test")));
  EXPECT_EQ(std::get<ImapCursor>(again).uid_validity, 77u);
}

// The backfills of two mailboxes taken in turn, as the sync cycle passes them, each read
// over a connection of its own that keeps its mailbox selected: every message comes exactly
// once, also the mail that arrives in one of them half way.
TEST_F(DovecotBackendTest, BackfillsOfTwoMailboxesTakenInTurnBringEveryMessageOnce) {
  {
    auto s = session(*full_);
    ASSERT_TRUE(run(s->login()));
    ASSERT_TRUE(run(s->create_mailbox("Work")));
    run(s->logout());
  }
  append(*full_, "INBOX", 1, 450);
  append(*full_, "Work", 1001, 1350);
  auto b = backend(*full_);
  b->set_sync_window(100);
  std::map<std::string, std::optional<core::SyncCursor>> cursors = {
      {"INBOX", std::nullopt}, {"Work", core::SyncCursor(ImapCursor{"Work", 0, 0, {}, {}})}};
  std::vector<std::string> added;
  for (int round = 0; round < 10; ++round) {
    bool mid_way = false;
    for (auto& [mailbox, cursor] : cursors) {
      if (cursor && round > 0 && !std::get<ImapCursor>(*cursor).backfill_next_seq) continue;
      auto batch = run(b->sync(cursor));
      ASSERT_TRUE(batch) << mailbox << ": " << batch.error().text();
      for (const auto& h : batch->added) added.push_back(h.thread_id.text);
      cursor = batch->cursor;
      mid_way = mid_way || std::get<ImapCursor>(batch->cursor).backfill_next_seq.has_value();
    }
    if (round == 1) append(*full_, "INBOX", 2001, 2001);
    if (!mid_way) break;
  }
  EXPECT_EQ(added.size(), 801u);
  EXPECT_EQ(std::set<std::string>(added.begin(), added.end()).size(), 801u);
  EXPECT_TRUE(std::count(added.begin(), added.end(),
                         "imap/" + ids::thread_id("acct", "note2001@example.test")));
  for (const auto& [mailbox, cursor] : cursors) {
    EXPECT_EQ(std::get<ImapCursor>(*cursor).backfill_next_seq, std::nullopt) << mailbox;
  }
}

// The server drops every connection of the account half way through a backfill read over
// a lane: the pass that meets it fails, and once connected again the backfill goes on where
// its cursor stands, every message once.
TEST_F(DovecotBackendTest, ABackfillWhoseConnectionsAreDroppedGoesOnWithNothingLostOrTwice) {
  append(*full_, "INBOX", 1, 450);
  auto b = backend(*full_);
  b->set_sync_window(100);
  std::vector<std::string> added;
  std::optional<core::SyncCursor> cursor;
  int failures = 0;
  for (int step = 0; step < 20; ++step) {
    if (step == 2) {
      auto kicked = full_->doveadm({"kick", user_});
      ASSERT_EQ(kicked.status, 0) << kicked.output;
    }
    auto batch = run(b->sync(cursor));
    if (!batch) {
      ++failures;
      auto again = run(b->connect());
      ASSERT_TRUE(again) << again.error().text();
      continue;
    }
    for (const auto& h : batch->added) added.push_back(h.thread_id.text);
    cursor = batch->cursor;
    if (!std::get<ImapCursor>(*cursor).backfill_next_seq) break;
  }
  // The pass that met the dropped connections failed; nothing else did.
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(added.size(), 450u);
  EXPECT_EQ(std::set<std::string>(added.begin(), added.end()).size(), 450u);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(std::get<ImapCursor>(*cursor).backfill_next_seq, std::nullopt);
}

TEST_F(DovecotBackendTest, ReducedServerStillSeesFlagsExpungesAndNewMail) {
  append(*reduced_, "INBOX", 1, 30);
  auto b = backend(*reduced_);
  b->set_sync_window(10);
  core::SyncCursor cursor;
  auto added = sync_all(*b, std::nullopt, cursor);
  EXPECT_EQ(added.size(), 30u);
  EXPECT_EQ(std::get<ImapCursor>(cursor).highest_mod_seq, std::nullopt);
  doveadm(*reduced_, 2, {"flags", "add", "\\Seen", "mailbox", "INBOX", "uid", "29"});
  doveadm(*reduced_, 1, {"expunge", "mailbox", "INBOX", "uid", "3"});
  append(*reduced_, "INBOX", 31, 31);
  auto step = run(b->sync(cursor));
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_EQ(step->added.size(), 1u);
  ASSERT_EQ(step->updated.size(), 1u);
  EXPECT_EQ(step->updated[0].unread_count, 0u);
  EXPECT_EQ(step->removed_messages, std::vector<core::MessageId>{core::MessageId{
                                        ids::published_message_id("acct", "note3@example.test")}});
}

TEST_F(DovecotBackendTest, TasksMoveAndFlagWithStableIdentifiers) {
  append(*full_, "INBOX", 1, 3);
  auto b = backend(*full_);
  core::SyncCursor cursor;
  sync_all(*b, std::nullopt, cursor);
  const std::string id = ids::published_message_id("acct", "note2@example.test");
  EXPECT_NE(id, ids::published_message_id("other", "note2@example.test"));
  ASSERT_TRUE(run(b->execute_task(core::mail_task::SetStarred{core::MessageId{id}, true})));
  ASSERT_TRUE(run(b->execute_task(core::mail_task::Archive{core::MessageId{id}})));
  // The moved message is found in Archive under the same identifier.
  auto where = run(b->lookup_uid(id));
  ASSERT_TRUE(where) << where.error().text();
  EXPECT_EQ(where->mailbox, "Archive");
  core::SyncCursor archive;
  auto archived = sync_all(*b, ImapCursor{"Archive", 0, 0, std::nullopt, std::nullopt}, archive);
  ASSERT_EQ(archived.size(), 1u);
  auto thread = run(b->fetch_thread_messages(core::ThreadId{archived[0]}));
  ASSERT_TRUE(thread) << thread.error().text();
  ASSERT_EQ(thread->size(), 1u);
  EXPECT_EQ((*thread)[0].message_id.text, id);
  EXPECT_TRUE((*thread)[0].is_starred);
  // Folders: create, then use as a move target at once; system folders are refused.
  ASSERT_TRUE(run(b->execute_task(core::mail_task::CreateFolder{"Projects", std::nullopt})));
  ASSERT_TRUE(run(b->execute_task(core::mail_task::Move{
      core::MessageId{ids::published_message_id("acct", "note1@example.test")},
      core::FolderRole::custom("Projects"), std::nullopt})));
  auto refused = run(b->execute_task(core::mail_task::DeleteFolder{"Sent"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(),
            "refusing to delete system mailbox 'Sent' — custom folders only");
  auto search = run(b->search("body 3"));
  ASSERT_TRUE(search) << search.error().text();
  ASSERT_EQ(search->size(), 1u);
  EXPECT_EQ((*search)[0].thread_id.text, "imap/" + ids::thread_id("acct", "note3@example.test"));
}

// A message this account archived leaves the inbox's threads as one another client moved
// would: the next inbox pass reports its thread gone there, with or without CONDSTORE.
TEST_F(DovecotBackendTest, ArchivedMessagesLeaveTheSourceMailbox) {
  for (auto* peer : {full_, reduced_}) {
    SCOPED_TRACE(peer == full_ ? "full" : "reduced");
    append(*peer, "INBOX", 1, 3);
    auto b = backend(*peer);
    core::SyncCursor cursor;
    sync_all(*b, std::nullopt, cursor);
    const std::string id = ids::published_message_id("acct", "note2@example.test");
    ASSERT_TRUE(run(b->execute_task(core::mail_task::Archive{core::MessageId{id}})));
    auto step = run(b->sync(cursor));
    ASSERT_TRUE(step) << step.error().text();
    const core::ThreadId thread{"imap/" + ids::thread_id("acct", "note2@example.test")};
    EXPECT_NE(std::find(step->removed.begin(), step->removed.end(), thread), step->removed.end());
    core::SyncCursor archive;
    auto archived = sync_all(*b, ImapCursor{"Archive", 0, 0, std::nullopt, std::nullopt}, archive);
    EXPECT_EQ(archived, std::vector<std::string>{thread.text});
    // Nothing is left to report once the inbox saw the move.
    auto again = run(b->sync(step->cursor));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->removed.empty());
  }
}

// Without CONDSTORE, another client's star on an old message is still seen: the flag
// re-read walks the whole mailbox in bounded chunks over successive passes.
TEST_F(DovecotBackendTest, ReducedServerSeesAStarOnAnOldMessage) {
  append(*reduced_, "INBOX", 1, 130);
  auto b = backend(*reduced_);
  core::SyncCursor cursor;
  sync_all(*b, std::nullopt, cursor);
  doveadm(*reduced_, 2, {"flags", "add", "\\Flagged", "mailbox", "INBOX", "uid", "2"});
  const core::ThreadId thread{"imap/" + ids::thread_id("acct", "note2@example.test")};
  int seen_after = 0;
  for (int pass = 1; pass <= 4 && seen_after == 0; ++pass) {
    auto step = run(b->sync(cursor));
    ASSERT_TRUE(step) << step.error().text();
    cursor = step->cursor;
    for (const auto& h : step->updated) {
      if (h.thread_id == thread && h.starred) seen_after = pass;
    }
  }
  // 130 known messages, 50 newest plus 50 older per pass: the oldest chunk comes second.
  EXPECT_EQ(seen_after, 2);
}

// Another client renames and deletes folders after the folder map was listed: search still
// answers from the mailboxes that remain, and finds the renamed folder's mail next time.
TEST_F(DovecotBackendTest, SearchSurvivesFoldersRenamedAndDeletedElsewhere) {
  doveadm(*full_, 2, {"mailbox", "create", "Proj"});
  doveadm(*full_, 2, {"mailbox", "create", "Old"});
  append(*full_, "INBOX", 1, 2);
  append(*full_, "Proj", 3, 3);
  append(*full_, "Old", 4, 4);
  auto b = backend(*full_);
  auto first = run(b->search("body 3"));
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 1u);
  doveadm(*full_, 2, {"mailbox", "rename", "Proj", "Renamed"});
  doveadm(*full_, 2, {"mailbox", "delete", "-s", "Old"});
  auto hit = run(b->search("body 1"));
  ASSERT_TRUE(hit) << hit.error().text();
  ASSERT_EQ(hit->size(), 1u);
  EXPECT_EQ((*hit)[0].thread_id.text, "imap/" + ids::thread_id("acct", "note1@example.test"));
  auto renamed = run(b->search("body 3"));
  ASSERT_TRUE(renamed) << renamed.error().text();
  ASSERT_EQ(renamed->size(), 1u);
  EXPECT_EQ((*renamed)[0].labels,
            std::vector<core::FolderRole>{core::FolderRole::custom("Renamed")});
}

// Another client renames a synced folder: the old name stays a sync scope until its pass
// finds it gone, which forgets it and takes its threads out of it; the new name syncs the
// same messages under its own label.
TEST_F(DovecotBackendTest, AFolderRenamedElsewhereIsForgottenUnderItsOldName) {
  doveadm(*full_, 2, {"mailbox", "create", "Proj"});
  append(*full_, "INBOX", 1, 2);
  append(*full_, "Proj", 3, 4);
  auto store = std::make_shared<MemoryIndexStore>();
  auto b = backend(*full_);
  b->attach_index_store(store);
  core::SyncCursor inbox;
  sync_all(*b, std::nullopt, inbox);
  core::SyncCursor proj;
  EXPECT_EQ(sync_all(*b, ImapCursor{"Proj", 0, 0, std::nullopt, std::nullopt}, proj).size(), 2u);
  doveadm(*full_, 2, {"mailbox", "rename", "Proj", "Renamed"});

  const auto keys_of = [](const std::vector<core::SyncScope>& scopes) {
    std::set<std::string> out;
    for (const auto& s : scopes) out.insert(s.scope_key);
    return out;
  };
  auto scopes = run(b->list_sync_scopes());
  ASSERT_TRUE(scopes) << scopes.error().text();
  EXPECT_TRUE(keys_of(*scopes).contains("Proj"));
  EXPECT_TRUE(keys_of(*scopes).contains("Renamed"));
  auto tree = run(b->list_folder_tree());
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_FALSE(keys_of(*tree).contains("Proj"));

  auto gone = run(b->sync(proj));
  ASSERT_TRUE(gone) << gone.error().text();
  std::set<core::ThreadId> removed(gone->removed.begin(), gone->removed.end());
  EXPECT_EQ(removed, (std::set<core::ThreadId>{
                         core::ThreadId{"imap/" + ids::thread_id("acct", "note3@example.test")},
                         core::ThreadId{"imap/" + ids::thread_id("acct", "note4@example.test")}}));
  EXPECT_EQ(gone->removed_messages.size(), 2u);
  EXPECT_FALSE(store->mailboxes.contains("Proj"));
  scopes = run(b->list_sync_scopes());
  ASSERT_TRUE(scopes) << scopes.error().text();
  EXPECT_FALSE(keys_of(*scopes).contains("Proj"));

  auto first = run(b->sync(ImapCursor{"Renamed", 0, 0, std::nullopt, std::nullopt}));
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->added.size(), 2u);
  for (const auto& h : first->added) {
    EXPECT_EQ(h.labels, std::vector<core::FolderRole>{core::FolderRole::custom("Renamed")});
  }
}

// Two folders swap names elsewhere (Ay to Cee, Bee to Ay). The name Ay now holds another
// mailbox: its first pass asks for the folders to be listed again; once the new name has
// been synced its next pass hands over as leaving Ay only the threads found there; the one
// after forgets the old Ay (CursorInvalid), and a first fill finds what Bee held. Bee,
// gone, waits for that before it is forgotten, and is not asked of the server again until
// the folders are listed once more.
TEST_F(DovecotBackendTest, TwoFoldersSwappedElsewhereAreForgottenOnlyOnceFoundElsewhere) {
  doveadm(*full_, 2, {"mailbox", "create", "Ay"});
  doveadm(*full_, 2, {"mailbox", "create", "Bee"});
  append(*full_, "Ay", 1, 2);
  append(*full_, "Bee", 3, 4);
  auto store = std::make_shared<MemoryIndexStore>();
  auto b = backend(*full_);
  b->attach_index_store(store);
  core::SyncCursor ay, bee;
  EXPECT_EQ(sync_all(*b, ImapCursor{"Ay", 0, 0, std::nullopt, std::nullopt}, ay).size(), 2u);
  EXPECT_EQ(sync_all(*b, ImapCursor{"Bee", 0, 0, std::nullopt, std::nullopt}, bee).size(), 2u);
  ASSERT_TRUE(run(b->list_sync_scopes()));
  doveadm(*full_, 2, {"mailbox", "rename", "Ay", "Cee"});
  doveadm(*full_, 2, {"mailbox", "rename", "Bee", "Ay"});
  const auto thread = [](int n) {
    return core::ThreadId{"imap/" + ids::thread_id("acct", "note" + std::to_string(n) +
                                                             "@example.test")};
  };

  auto first = run(b->sync(ay));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), core::ProviderError::Kind::NotFound);
  ASSERT_TRUE(run(b->list_sync_scopes()));
  core::SyncCursor cee;
  EXPECT_EQ(sync_all(*b, ImapCursor{"Cee", 0, 0, std::nullopt, std::nullopt}, cee).size(), 2u);
  auto waiting = run(b->sync(bee));
  ASSERT_TRUE(waiting) << waiting.error().text();
  EXPECT_TRUE(waiting->removed.empty());
  EXPECT_EQ(waiting->cursor, bee);
  auto leaving = run(b->sync(ay));
  ASSERT_TRUE(leaving) << leaving.error().text();
  EXPECT_EQ(std::set<core::ThreadId>(leaving->removed.begin(), leaving->removed.end()),
            (std::set<core::ThreadId>{thread(1), thread(2)}));
  EXPECT_TRUE(leaving->removed_messages.empty());
  auto reset = run(b->sync(ay));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind(), core::ProviderError::Kind::CursorInvalid);
  core::SyncCursor refilled;
  const auto found = sync_all(*b, ImapCursor{"Ay", 0, 0, std::nullopt, std::nullopt}, refilled);
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
            (std::set<std::string>{thread(3).text, thread(4).text}));
  auto gone = run(b->sync(bee));
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_EQ(std::set<core::ThreadId>(gone->removed.begin(), gone->removed.end()),
            (std::set<core::ThreadId>{thread(3), thread(4)}));
  // Every message still has its copy elsewhere.
  EXPECT_TRUE(gone->removed_messages.empty());
  auto again = run(b->sync(bee));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->removed.empty());
}

// A stored index entry that cannot be read costs the mailbox its index, not the account its
// sync: the mailbox is cleared, rebuilt from the server with the same identifiers, and new
// mail is synced by the same pass.
TEST_F(DovecotBackendTest, ADamagedStoredIndexIsRebuiltAndSyncContinues) {
  append(*full_, "INBOX", 1, 5);
  auto store = std::make_shared<MemoryIndexStore>();
  core::SyncCursor cursor;
  {
    auto b = backend(*full_);
    b->attach_index_store(store);
    EXPECT_EQ(sync_all(*b, std::nullopt, cursor).size(), 5u);
  }
  ASSERT_EQ(store->mailboxes["INBOX"].entries.size(), 5u);
  // What the store hands back for a shard that is not valid JSON.
  store->mailboxes["INBOX"].entries = {
      {0, core::json::Value(std::string("INBOX/0: unparseable IMAP index shard"))}};
  append(*full_, "INBOX", 6, 6);

  auto b = backend(*full_);
  b->attach_index_store(store);
  auto step = run(b->sync(cursor));
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_EQ(store->cleared, std::vector<std::string>{"INBOX"});
  ASSERT_EQ(step->added.size(), 1u);
  EXPECT_EQ(step->added[0].thread_id.text,
            "imap/" + ids::thread_id("acct", "note6@example.test"));
  EXPECT_EQ(store->mailboxes["INBOX"].entries.size(), 6u);
  // The rebuilt index knows every older message under its old identifier.
  auto thread = run(b->fetch_thread_messages(
      core::ThreadId{"imap/" + ids::thread_id("acct", "note2@example.test")}));
  ASSERT_TRUE(thread) << thread.error().text();
  ASSERT_EQ(thread->size(), 1u);
  EXPECT_EQ((*thread)[0].message_id.text,
            ids::published_message_id("acct", "note2@example.test"));
  ASSERT_TRUE((*thread)[0].body_text);
  EXPECT_NE((*thread)[0].body_text->find("body 2"), std::string::npos);
}

// Two unrelated messages from one sender whose subjects, and the sender's name, are written
// as several base64 encoded-words cut inside a character with "=" padding. Earlier builds
// read them as GMime alone does ("J?"), and stored them so: one thread, under the first. An
// index they wrote keeps its threads as stored until a message is fetched again; then it is
// placed by its subject read whole, under the same message identifier, with no second copy.
TEST_F(DovecotBackendTest, AnIndexHoldingSubjectsReadCutKeepsItsIdsAndSplitsWhenReadAgain) {
  const auto cut_message = [](const std::string& id, const std::string& subject, int day) {
    return "From: =?UTF-8?B?SsM=?= =?UTF-8?B?vHJnZW4gTcO8bGxlcg==?= <j@example.test>\r\n"
           "To: bob@example.test\r\nSubject: " +
           subject + "\r\nMessage-ID: <" + id + "@example.test>\r\nDate: " + std::to_string(day) +
           " Jul 2025 10:00:00 +0000\r\n\r\nbody of " + id + "\r\n";
  };
  {
    auto s = session(*full_);
    ASSERT_TRUE(run(s->login()));
    for (const auto& m :
         {cut_message("rechnung",
                      "=?UTF-8?B?SsM=?= =?UTF-8?B?vHJnZW4gTcO8bGxlcjogUmVjaG51bmcgTcOkcno=?=", 1),
          cut_message(
              "urlaub",
              "=?UTF-8?B?SsM=?= =?UTF-8?B?vHJnZW4gU2NobWlkdDogVXJsYXVic3BsYW51bmc=?=", 2)}) {
      auto r = run(s->append_with_flags("INBOX", m, {}));
      ASSERT_TRUE(r) << test::describe(r.error());
    }
    run(s->logout());
  }
  const std::string rechnung = "rechnung@example.test";
  const std::string urlaub = "urlaub@example.test";
  const auto thread_of = [](const std::string& root) {
    return "imap/" + ids::thread_id("acct", root);
  };
  // The identifiers and subjects of a thread's messages, read from the backend.
  const auto members = [&](ImapBackend& b, const std::string& root) {
    std::map<std::string, std::string> out;
    auto messages = run(b.fetch_thread_messages(core::ThreadId{thread_of(root)}));
    EXPECT_TRUE(messages) << messages.error().text();
    if (messages) {
      for (const auto& m : *messages) out[m.message_id.text] = m.subject.value_or("");
    }
    return out;
  };
  const std::string rechnung_subject = "J\xc3\xbcrgen M\xc3\xbcller: Rechnung M\xc3\xa4rz";
  const std::string urlaub_subject = "J\xc3\xbcrgen Schmidt: Urlaubsplanung";

  // What an earlier build stored: the subjects and the name as GMime reads them, and the
  // second message placed under the first by that subject.
  auto store = std::make_shared<MemoryIndexStore>();
  core::SyncCursor cursor;
  {
    auto b = backend(*full_);
    b->attach_index_store(store);
    sync_all(*b, std::nullopt, cursor);
  }
  ASSERT_EQ(store->mailboxes["INBOX"].entries.size(), 2u);
  for (auto& [uid, json] : store->mailboxes["INBOX"].entries) {
    auto e = read_index_entry(json);
    ASSERT_TRUE(e) << e.error().text();
    e->subject = "J?";
    e->earlier_subject.reset();
    e->from = "J? <j@example.test>";
    e->thread_root = "rechnung@example.test";
    json = write_index_entry(*e);
  }
  // Another client copies the second message into Archive meanwhile.
  doveadm(*full_, 1, {"copy", "Archive", "mailbox", "INBOX", "header", "Message-ID", urlaub});

  auto b = backend(*full_);
  b->attach_index_store(store);
  auto quiet = run(b->sync(cursor));
  ASSERT_TRUE(quiet) << quiet.error().text();
  cursor = quiet->cursor;
  EXPECT_EQ(members(*b, rechnung),
            (std::map<std::string, std::string>{
                {ids::published_message_id("acct", rechnung), rechnung_subject},
                {ids::published_message_id("acct", urlaub), urlaub_subject}}));

  // The copy is the message the index knows, fetched again: placed by its whole subject.
  core::SyncCursor archive_cursor;
  sync_all(*b, core::SyncCursor(ImapCursor{"Archive", 0, 0, {}, {}}), archive_cursor);
  ASSERT_EQ(store->mailboxes["Archive"].entries.size(), 1u);
  auto copy = read_index_entry(store->mailboxes["Archive"].entries.begin()->second);
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(copy->key, urlaub);
  EXPECT_EQ(copy->subject, urlaub_subject);
  EXPECT_EQ(copy->from, "J\xc3\xbcrgen M\xc3\xbcller <j@example.test>");
  EXPECT_EQ(members(*b, urlaub), (std::map<std::string, std::string>{
                                     {ids::published_message_id("acct", urlaub), urlaub_subject}}));
  EXPECT_EQ(members(*b, rechnung),
            (std::map<std::string, std::string>{
                {ids::published_message_id("acct", rechnung), rechnung_subject}}));

  // A new UIDVALIDITY: the mailbox is read again whole, under the same identifiers.
  doveadm(*full_, 2, {"mailbox", "update", "--uid-validity", "77", "INBOX"});
  auto reset = run(b->sync(cursor));
  ASSERT_FALSE(reset);
  auto batch = run(b->sync(std::nullopt));
  ASSERT_TRUE(batch) << batch.error().text();
  std::map<std::string, std::pair<std::string, std::uint32_t>> headers;
  for (const auto* list : {&batch->added, &batch->updated}) {
    for (const auto& h : *list) {
      ASSERT_EQ(h.participants.size(), 1u) << h.thread_id.text;
      EXPECT_EQ(h.participants[0].display_name, "J\xc3\xbcrgen M\xc3\xbcller");
      headers[h.thread_id.text] = {h.subject.value_or(""), h.message_count};
    }
  }
  EXPECT_EQ(headers, (std::map<std::string, std::pair<std::string, std::uint32_t>>{
                         {thread_of(rechnung), {rechnung_subject, 1}},
                         {thread_of(urlaub), {urlaub_subject, 1}}}));
  std::set<std::string> keys;
  for (const auto& [mailbox, stored] : store->mailboxes) {
    for (const auto& [uid, json] : stored.entries) {
      auto e = read_index_entry(json);
      ASSERT_TRUE(e) << e.error().text();
      keys.insert(mailbox + " " + e->key);
    }
  }
  EXPECT_EQ(keys,
            (std::set<std::string>{"Archive " + urlaub, "INBOX " + rechnung, "INBOX " + urlaub}));
  EXPECT_EQ(store->mailboxes["INBOX"].entries.size(), 2u);
}

TEST_F(DovecotBackendTest, PushWaitQuotaAndRelogin) {
  auto b = backend(*full_);
  // A wake-up given before the wait is kept and ends the wait at once (quiet).
  b->interrupt_push();
  auto woken = run(b->wait_for_push(std::chrono::minutes(30)));
  ASSERT_TRUE(woken) << woken.error().text();
  EXPECT_EQ(*woken, core::PushOutcome::Quiet);
  auto quota = run(b->mailbox_quota());
  ASSERT_TRUE(quota) << quota.error().text();
  const auto* reported = std::get_if<core::mailbox_quota::Reported>(&*quota);
  ASSERT_NE(reported, nullptr);
  EXPECT_EQ(reported->limit_bytes, 50u * 1024 * 1024);
  ASSERT_TRUE(run(b->refresh_token()));
  ASSERT_TRUE(run(b->disconnect()));
  auto after = run(b->mailbox_quota());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), core::ProviderError::Kind::Auth);
  auto scopes = run(b->list_sync_scopes());
  ASSERT_FALSE(scopes);
  ASSERT_TRUE(run(b->connect()));
  scopes = run(b->list_sync_scopes());
  ASSERT_TRUE(scopes);
  ASSERT_FALSE(scopes->empty());
  EXPECT_EQ(scopes->front().scope_key, "INBOX");
  auto folders = run(b->list_folders());
  ASSERT_TRUE(folders);
  EXPECT_NE(std::find(folders->begin(), folders->end(),
                      core::ProviderFolder{"Sent", core::FolderRole::Kind::Sent}),
            folders->end());
}

// IDLE reports only what happens after it starts. A change another client makes between a
// sync pass of the inbox and the next push wait must still end that wait, or it would sit
// unseen until a quiet wait forces a cycle.
TEST_F(DovecotBackendTest, APushWaitSeesWhatChangedSinceTheLastPass) {
  append(*full_, "INBOX", 1, 3);
  auto b = backend(*full_);
  core::SyncCursor cursor;
  sync_all(*b, std::nullopt, cursor);
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a flag set elsewhere",
       [&] {
         doveadm(*full_, 2, {"flags", "add", "\\Flagged", "mailbox", "INBOX", "uid", "1"});
       }},
      {"a message expunged elsewhere",
       [&] {
         doveadm(*full_, 1, {"expunge", "mailbox", "INBOX", "uid", "2"});
       }},
      {"a message delivered", [&] { append(*full_, "INBOX", 4, 4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // The limit only bounds a failing run: a missed change would make this wait quiet.
    auto woken = run(b->wait_for_push(std::chrono::seconds(20)));
    ASSERT_TRUE(woken) << woken.error().text();
    EXPECT_EQ(*woken, core::PushOutcome::Changed);
    // Once a pass has seen the change, the next wait waits for news (here a wake-up).
    sync_all(*b, cursor, cursor);
    b->interrupt_push();
    auto quiet = run(b->wait_for_push(std::chrono::seconds(20)));
    ASSERT_TRUE(quiet) << quiet.error().text();
    EXPECT_EQ(*quiet, core::PushOutcome::Quiet);
  }
}

class AccountSmtpOf final : public SmtpSubmission {
 public:
  AccountSmtpOf(const AiosmtpdPeer& peer) : smtp_(config(peer), trust(peer), core::real_clock()) {}
  boost::asio::awaitable<Result<SmtpAccepted, SmtpSubmitError>> smtp_submit(
      std::string raw) override {
    co_return co_await smtp_.smtp_submit(std::move(raw));
  }
  boost::asio::awaitable<core::SubmissionProbe> smtp_probe() override {
    co_return co_await smtp_.smtp_probe();
  }

 private:
  static ImapConfig config(const AiosmtpdPeer& peer) {
    ImapConfig c;
    c.username = "alice@mail.test";
    c.password = "alice-pw";
    c.smtp_host = "127.0.0.1";
    c.smtp_port = peer.port();
    c.smtp_security = SmtpSecurity::StartTls;
    return c;
  }
  static auth::AccountTrustPtr trust(const AiosmtpdPeer& peer) {
    auto t = std::make_shared<auth::AccountTrust>();
    t->smtp_loopback_cert = auth::CertFingerprint::of_der(peer.leaf().der());
    return t;
  }
  AccountSmtp smtp_;
};

TEST_F(DovecotBackendTest, JournaledSendDeliversOnceFilesSentAndSettlesRestarts) {
  AiosmtpdPeer smtp(*pki_, {});
  append(*full_, "INBOX", 1, 1);
  // Built as the provider factory builds it: IMAP and SMTP settings with one trust.
  ImapConfig imap_config;
  imap_config.host = "127.0.0.1";
  imap_config.port = full_->imaps_port();
  imap_config.username = user_;
  imap_config.password = DovecotPeer::password_of(user_);
  ImapConfig smtp_config = imap_config;
  smtp_config.username = "alice@mail.test";
  smtp_config.password = "alice-pw";
  smtp_config.smtp_host = "127.0.0.1";
  smtp_config.smtp_port = smtp.port();
  smtp_config.smtp_security = SmtpSecurity::StartTls;
  auto trust = std::make_shared<auth::AccountTrust>();
  trust->imap_loopback_cert = *auth::CertFingerprint::from_wire_hex(full_->cert_fingerprint_hex());
  trust->smtp_loopback_cert = auth::CertFingerprint::of_der(smtp.leaf().der());
  auto b = build_imap_backend(ctx_.get_executor(), core::AccountId{"acct"}, imap_config,
                              smtp_config, trust, core::real_clock(), 200, nullptr);
  ASSERT_TRUE(run(b->connect()));
  EXPECT_EQ(b->sync_window(), 200u);
  core::SyncCursor cursor;
  sync_all(*b, std::nullopt, cursor);

  const std::string draft =
      "From: Alice <alice@mail.test>\r\nTo: bob@y.test\r\nSubject: Re: Note 1\r\n"
      "In-Reply-To: <note1@example.test>\r\n\r\nthanks\r\n";
  ASSERT_TRUE(run(b->execute_task(core::mail_task::SaveDraft{"d1", draft, std::nullopt})));
  auto journal = std::make_shared<MemoryJournal>();
  const std::string token = "n1;sha256=" + sending::send_content_digest(draft);
  auto sent = run(sending::with_send_journal(
      journal, b->execute_task(core::mail_task::SendDraft{"d1", token})));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(b->take_send_warnings().empty());
  ASSERT_EQ(smtp.deliveries().size(), 1u);
  EXPECT_EQ(journal->state("d1"), sending::SendRecordState::Filed);
  const auto mid = journal->records["d1"].message_id;
  ASSERT_TRUE(mid && mid->starts_with("<orlin."));

  auto check = session(*full_);
  ASSERT_TRUE(run(check->login()));
  auto in_sent = run(check->uid_search("Sent", "ALL"));
  ASSERT_TRUE(in_sent);
  ASSERT_EQ(in_sent->size(), 1u);
  auto sent_headers = run(check->fetch_headers_for_uids("Sent", *in_sent));
  ASSERT_TRUE(sent_headers);
  EXPECT_EQ("<" + (*sent_headers)[0].message_id + ">", *mid);
  EXPECT_NE(std::find((*sent_headers)[0].flags.begin(), (*sent_headers)[0].flags.end(), "\\Seen"),
            (*sent_headers)[0].flags.end());
  auto drafts_left = run(check->uid_search("Drafts", "ALL"));
  ASSERT_TRUE(drafts_left);
  EXPECT_TRUE(drafts_left->empty());
  auto answered = run(check->uid_search("INBOX", "ANSWERED"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->size(), 1u);
  // A second send of the same draft is refused without contacting the SMTP server.
  const std::size_t connections = smtp.connections();
  auto again = run(sending::with_send_journal(
      journal, b->execute_task(core::mail_task::SendDraft{"d1", token})));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), core::ProviderError::Kind::NotFound);

  // Restart settlement: each unfinished state against what the mailboxes hold; connect never
  // submits anything.
  auto stored = session(*full_);
  ASSERT_TRUE(run(stored->login()));
  // s1: submitted, its Sent copy exists (found in Sent).
  const std::string s1 =
      "From: a@mail.test\r\nMessage-ID: <s1@mail.test>\r\nSubject: s1\r\n\r\nx\r\n";
  ASSERT_TRUE(run(stored->append_with_flags("Sent", s1, {"\\Seen"})));
  ASSERT_TRUE(
      run(stored->append_with_flags("Drafts", sending::stamp_draft_id(s1, "s1"), {"\\Draft"})));
  // s2: submitted, a delivered copy in INBOX and its retained draft.
  const std::string s2 =
      "From: a@mail.test\r\nMessage-ID: <s2@mail.test>\r\nSubject: s2\r\n\r\nx\r\n";
  ASSERT_TRUE(run(stored->append_with_flags("INBOX", s2, {})));
  ASSERT_TRUE(
      run(stored->append_with_flags("Drafts", sending::stamp_draft_id(s2, "s2"), {"\\Draft"})));
  // s3: submitted, nothing anywhere but its draft.
  const std::string s3 =
      "From: a@mail.test\r\nMessage-ID: <s3@mail.test>\r\nSubject: s3\r\n\r\nx\r\n";
  ASSERT_TRUE(
      run(stored->append_with_flags("Drafts", sending::stamp_draft_id(s3, "s3"), {"\\Draft"})));
  // s4: accepted, not filed yet: filed from its retained copy.
  const std::string s4 =
      "From: a@mail.test\r\nMessage-ID: <s4@mail.test>\r\nSubject: s4\r\n\r\nx\r\n";
  ASSERT_TRUE(
      run(stored->append_with_flags("Drafts", sending::stamp_draft_id(s4, "s4"), {"\\Draft"})));
  journal->records["s1"] = MemoryJournal::Record{"<s1@mail.test>", {}, {}, false, false};
  journal->records["s2"] = MemoryJournal::Record{"<s2@mail.test>", {}, {}, false, false};
  journal->records["s3"] = MemoryJournal::Record{"<s3@mail.test>", {}, {}, false, false};
  journal->records["s4"] =
      MemoryJournal::Record{"<s4@mail.test>", "imap-drafts:s4", {}, false, false};
  journal->records["bad id"] = MemoryJournal::Record{"<x@mail.test>", {}, {}, false, false};

  auto restarted =
      std::make_shared<ImapBackend>(ctx_.get_executor(), core::AccountId{"acct"}, session(*full_),
                                    std::make_shared<AccountSmtpOf>(smtp));
  const std::size_t before = smtp.connections();
  auto connected = run(sending::with_send_journal(journal, restarted->connect()));
  ASSERT_TRUE(connected) << connected.error().text();
  EXPECT_EQ(smtp.connections(), before);
  EXPECT_EQ(smtp.connections(), connections);
  EXPECT_EQ(journal->state("s1"), sending::SendRecordState::Filed);
  EXPECT_EQ(journal->state("s2"), sending::SendRecordState::Filed);
  EXPECT_EQ(journal->state("s3"), sending::SendRecordState::Submitted);
  EXPECT_EQ(journal->state("s4"), sending::SendRecordState::Filed);
  auto sent_now = run(stored->uid_search("Sent", "ALL"));
  ASSERT_TRUE(sent_now);
  EXPECT_EQ(sent_now->size(), 4u);  // d1, s1 (already there), s2 and s4 filed once each
  auto drafts_now = run(stored->uid_search("Drafts", "ALL"));
  ASSERT_TRUE(drafts_now);
  EXPECT_EQ(drafts_now->size(), 1u);  // only s3's, whose delivery is unproven
  auto refused = run(sending::with_send_journal(
      journal, restarted->execute_task(core::mail_task::SendDraft{
                   "s3", "n;sha256=" + sending::send_content_digest(s3)})));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().detail().starts_with("[send-uncertain]")) << refused.error().detail();
  EXPECT_EQ(smtp.connections(), connections);
}

// The daemon ended between a move on the server and its record (simulated by moving behind
// the backend's back): after a restart over the same stored index, changes still reach the
// message wherever it is, a replayed move does not move it twice, and a message that no
// mailbox holds fails as before.
TEST_F(DovecotBackendTest, ChangesFindAMessageWhoseMoveWasNeverRecorded) {
  namespace mt = core::mail_task;
  for (DovecotPeer* peer : {full_, reduced_}) {
    SCOPED_TRACE(peer == full_ ? "full server" : "reduced server");
    append(*peer, "INBOX", 1, 4);
    auto store = std::make_shared<MemoryIndexStore>();
    const auto id = [](int n) {
      return core::MessageId{
          ids::published_message_id("acct", "note" + std::to_string(n) + "@example.test")};
    };
    {
      auto first = backend(*peer);
      first->attach_index_store(store);
      core::SyncCursor cursor;
      sync_all(*first, std::nullopt, cursor);
      // Moves this backend made and recorded: notes 2 and 4 to Archive.
      ASSERT_TRUE(run(first->execute_task(mt::Archive{id(2)})));
      ASSERT_TRUE(run(first->execute_task(mt::Archive{id(4)})));
    }
    // Moves whose record was lost: note 1 to Archive, note 2 back to INBOX; note 3 and note
    // 4 are expunged (found nowhere).
    doveadm(*peer, 1, {"move", "Archive", "mailbox", "INBOX", "header", "Message-ID",
                       "note1@example.test"});
    doveadm(*peer, 1, {"move", "INBOX", "mailbox", "Archive", "header", "Message-ID",
                       "note2@example.test"});
    doveadm(*peer, 1, {"expunge", "mailbox", "INBOX", "header", "Message-ID",
                       "note3@example.test"});
    doveadm(*peer, 1, {"expunge", "mailbox", "Archive", "header", "Message-ID",
                       "note4@example.test"});

    auto b = backend(*peer);
    b->attach_index_store(store);
    // The stored index places note 1 at INBOX UID 1 and note 2 in Archive.
    auto star1 = run(b->execute_task(mt::SetStarred{id(1), true}));
    ASSERT_TRUE(star1) << star1.error().text();
    auto star2 = run(b->execute_task(mt::SetStarred{id(2), true}));
    ASSERT_TRUE(star2) << star2.error().text();
    // The replayed moves: already made, so nothing moves again.
    auto archive1 = run(b->execute_task(mt::Archive{id(1)}));
    ASSERT_TRUE(archive1) << archive1.error().text();
    auto inbox2 = run(b->execute_task(mt::Move{id(2), core::FolderRole::Kind::Inbox, std::nullopt}));
    ASSERT_TRUE(inbox2) << inbox2.error().text();
    // A move from a stale location moves the copy where it is now.
    auto trash1 = run(b->execute_task(mt::Move{id(1), core::FolderRole::Kind::Trash, std::nullopt}));
    ASSERT_TRUE(trash1) << trash1.error().text();

    auto check = session(*peer);
    ASSERT_TRUE(run(check->login()));
    const auto flagged_ids = [&](const std::string& mailbox) {
      std::set<std::string> out;
      auto uids = run(check->uid_search(mailbox, "FLAGGED"));
      EXPECT_TRUE(uids);
      if (!uids || uids->empty()) return out;
      auto fields = run(check->fetch_header_field(mailbox, *uids, "Message-ID"));
      EXPECT_TRUE(fields);
      if (fields)
        for (const auto& [uid, v] : *fields) out.insert(v.value_or(""));
      return out;
    };
    EXPECT_EQ(flagged_ids("Trash"), std::set<std::string>{"<note1@example.test>"});
    EXPECT_EQ(flagged_ids("INBOX"), std::set<std::string>{"<note2@example.test>"});
    for (const std::string mailbox : {"INBOX", "Archive", "Trash"}) {
      auto all = run(check->uid_search(mailbox, "ALL"));
      ASSERT_TRUE(all);
      EXPECT_EQ(all->size(), mailbox == "Archive" ? 0u : 1u) << mailbox;
    }

    // Found nowhere: the failures the lookup and the session always gave.
    auto gone3 = run(b->execute_task(mt::SetStarred{id(3), true}));
    ASSERT_FALSE(gone3);
    EXPECT_EQ(gone3.error().kind(), core::ProviderError::Kind::NotFound);
    EXPECT_EQ(gone3.error().detail(), "uid 3 not found when reading flags/modseq");
    auto gone4 = run(b->execute_task(mt::SetStarred{id(4), true}));
    ASSERT_FALSE(gone4);
    EXPECT_EQ(gone4.error().kind(), core::ProviderError::Kind::NotFound);
    EXPECT_TRUE(gone4.error().detail().starts_with("message " + id(4).text +
                                                   " was moved from INBOX to Archive"))
        << gone4.error().detail();
    EXPECT_TRUE(gone4.error().detail().ends_with("no other mailbox's copy is used"));
    auto move3 = run(b->execute_task(mt::Archive{id(3)}));
    ASSERT_FALSE(move3);
    EXPECT_EQ(move3.error().kind(), core::ProviderError::Kind::NotFound);
    EXPECT_EQ(move3.error().detail(), "no IMAP UID known for message " + id(3).text);
    run(check->logout());
  }
}

// A send retried after the daemon ended mid-way leaves no copy of the sent draft in Drafts:
// not the copy saved by the run that ended (older than this run, so otherwise protected),
// nor the copy that run stamped before it ended. The restart settlement does the same when
// it confirms a send. Drafts the journal cannot tie to the sent message stay.
TEST_F(DovecotBackendTest, ASentDraftLeavesNoCopyInDraftsAfterARestart) {
  namespace mt = core::mail_task;
  AiosmtpdPeer smtp(*pki_, {});
  const std::string draft =
      "From: Alice <alice@mail.test>\r\nTo: bob@y.test\r\nSubject: Lunch\r\n\r\nat noon\r\n";
  const std::string edited =
      "From: Alice <alice@mail.test>\r\nTo: bob@y.test\r\nSubject: Lunch\r\n\r\nat one\r\n";
  const std::string own_id =
      "From: Alice <alice@mail.test>\r\nMessage-ID: <own@mail.test>\r\nTo: bob@y.test\r\n"
      "Subject: Lunch\r\n\r\nat noon\r\n";
  auto put = [&](ImapSession& s, const std::string& bytes) {
    auto r = run(s.append_with_flags("Drafts", bytes, {"\\Draft"}));
    ASSERT_TRUE(r) << test::describe(r.error());
  };
  auto seeded = session(*full_);
  ASSERT_TRUE(run(seeded->login()));
  {
    // The run that ended: it saved d1, and stamped a copy before recording the intent.
    auto first = backend(*full_, std::make_shared<AccountSmtpOf>(smtp));
    ASSERT_TRUE(run(first->execute_task(mt::SaveDraft{"d1", draft, std::nullopt})));
  }
  put(*seeded, sending::stamp_draft_id(stamp_message_id("acct", "d1", draft).bytes, "d1"));
  // Not the sent message: an older edit of d1, d1 with a Message-ID of its own, another
  // draft with the same text.
  put(*seeded, sending::stamp_draft_id(edited, "d1"));
  put(*seeded, sending::stamp_draft_id(own_id, "d1"));
  put(*seeded, sending::stamp_draft_id(draft, "d2"));

  // The host saves and sends d1 again after the restart.
  auto journal = std::make_shared<MemoryJournal>();
  auto b = backend(*full_, std::make_shared<AccountSmtpOf>(smtp));
  ASSERT_TRUE(run(b->execute_task(mt::SaveDraft{"d1", draft, std::nullopt})));
  const std::string token = "n1;sha256=" + sending::send_content_digest(draft);
  auto sent = run(sending::with_send_journal(journal, b->execute_task(mt::SendDraft{"d1", token})));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(smtp.deliveries().size(), 1u);
  EXPECT_EQ(journal->state("d1"), sending::SendRecordState::Filed);
  const auto drafts_left = [&] {
    std::multiset<std::string> out;
    auto uids = run(seeded->uid_search("Drafts", "ALL"));
    EXPECT_TRUE(uids);
    if (!uids) return out;
    for (auto uid : *uids) {
      auto body = run(seeded->fetch_body("Drafts", uid));
      EXPECT_TRUE(body);
      if (body) out.insert(*body);
    }
    return out;
  };
  const std::multiset<std::string> untouched{sending::stamp_draft_id(edited, "d1"),
                                             sending::stamp_draft_id(own_id, "d1"),
                                             sending::stamp_draft_id(draft, "d2")};
  EXPECT_EQ(drafts_left(), untouched);

  // The restart settlement confirms an earlier send of d3 by its Sent copy: its stamped
  // copy and the copy saved before the stamp go, the rest stays.
  const auto stamped = stamp_message_id("acct", "d3", draft);
  ASSERT_TRUE(run(seeded->append_with_flags("Sent", stamped.bytes, {"\\Seen"})));
  put(*seeded, sending::stamp_draft_id(draft, "d3"));
  put(*seeded, sending::stamp_draft_id(stamped.bytes, "d3"));
  put(*seeded, sending::stamp_draft_id(edited, "d3"));
  journal->records["d3"] = MemoryJournal::Record{stamped.message_id, {}, {}, false, false};
  auto restarted = std::make_shared<ImapBackend>(ctx_.get_executor(), core::AccountId{"acct"},
                                                 session(*full_),
                                                 std::make_shared<AccountSmtpOf>(smtp));
  auto connected = run(sending::with_send_journal(journal, restarted->connect()));
  ASSERT_TRUE(connected) << connected.error().text();
  EXPECT_EQ(journal->state("d3"), sending::SendRecordState::Filed);
  auto expected = untouched;
  expected.insert(sending::stamp_draft_id(edited, "d3"));
  EXPECT_EQ(drafts_left(), expected);
  EXPECT_EQ(smtp.deliveries().size(), 1u);
  run(seeded->logout());
}

// A message whose header holds another draft's stamp (an edited copy of a sent message the
// host had stamped) is stored under its own draft's stamp alone. Saved once in each of
// several runs, it stays one copy in Drafts: the copy from the run before holds its text.
TEST_F(DovecotBackendTest, ADraftCarryingAnotherDraftsStampIsKeptOnceAcrossRestarts) {
  namespace mt = core::mail_task;
  struct Case {
    const char* name;
    std::string draft_id;
    std::string raw;
  };
  const std::string rest =
      "From: Alice <alice@mail.test>\r\nTo: bob@y.test\r\nSubject: Lunch\r\n\r\nat one\r\n";
  const Case cases[] = {
      {"another draft's stamp first", "e1", "X-Orlin-Draft-Id: sent-1\r\n" + rest},
      {"in lower case, folded, after another field", "e2",
       "From: Alice <alice@mail.test>\r\nx-orlin-draft-id:\r\n sent-1\r\nTo: bob@y.test\r\n"
       "Subject: Lunch\r\n\r\nat one\r\n"},
      {"its own stamp and another draft's", "e3",
       "X-Orlin-Draft-Id: e3\r\nX-Orlin-Draft-Id: sent-1\r\n" + rest},
  };
  auto check = session(*full_);
  ASSERT_TRUE(run(check->login()));
  const auto drafts_held = [&] {
    std::multiset<std::string> out;
    auto uids = run(check->uid_search("Drafts", "ALL"));
    EXPECT_TRUE(uids);
    if (!uids) return out;
    for (auto uid : *uids) {
      auto body = run(check->fetch_body("Drafts", uid));
      EXPECT_TRUE(body);
      if (body) out.insert(*body);
    }
    return out;
  };
  std::multiset<std::string> expected;
  for (const auto& c : cases) expected.insert(sending::stamp_draft_id(c.raw, c.draft_id));
  for (int life = 1; life <= 3; ++life) {
    SCOPED_TRACE("run " + std::to_string(life));
    auto b = backend(*full_);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto saved = run(b->execute_task(mt::SaveDraft{c.draft_id, c.raw, std::nullopt}));
      ASSERT_TRUE(saved) << saved.error().text();
    }
    EXPECT_EQ(drafts_held(), expected);
  }
  run(check->logout());
}

}  // namespace
}  // namespace orlin::imap
