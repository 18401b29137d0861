// Mail tasks and the send path of the IMAP backend over a scripted session: refusals and
// their texts, which server commands each task sends, journal refusals before SMTP, the
// uncertain outcome, draft copies, warnings and draft discard.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/log.h"
#include "imap/backend_test_support.h"
#include "imap/ids.h"
#include "imap/imap_backend.h"
#include "imap/send_safety.h"

namespace orlin::imap {
namespace {

using test::FakeSession;
using test::MemoryJournal;
using test::RecordingSmtp;
using test::run_fake;
using test::SR;
namespace mt = core::mail_task;
using Kind = core::ProviderError::Kind;

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_shared<FakeSession>();
    smtp_ = std::make_shared<RecordingSmtp>();
    session_->on_list_special_use = [this] {
      if (list_fails_) return SR<std::vector<MailboxEntry>>(fail(SessionError::network("down")));
      return SR<std::vector<MailboxEntry>>(entries_);
    };
    set_log_sink_for_testing([this](std::string_view line) { log_.emplace_back(line); });
    b_ = std::make_shared<ImapBackend>(ctx_.get_executor(), core::AccountId{"acct"}, session_,
                                       smtp_);
  }
  void TearDown() override { set_log_sink_for_testing({}); }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return run_fake(ctx_, std::move(op));
  }
  Result<void, core::ProviderError> exec(core::MailTask task) {
    return run(b_->execute_task(std::move(task)));
  }
  std::size_t count_calls(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::count_if(session_->calls.begin(), session_->calls.end(),
                      [&](const std::string& c) { return c.starts_with(prefix); }));
  }

  boost::asio::io_context ctx_;
  std::shared_ptr<FakeSession> session_;
  std::shared_ptr<RecordingSmtp> smtp_;
  std::shared_ptr<ImapBackend> b_;
  std::vector<std::string> log_;
  bool list_fails_ = false;
  std::vector<MailboxEntry> entries_{
      {"INBOX", "/", {}},           {"Sent", "/", {"\\Sent"}},       {"Drafts", "/", {"\\Drafts"}},
      {"Correo", "/", {"\\Trash"}}, {"Archive", "/", {"\\Archive"}}, {"Work/Old", "/", {}},
  };
};

TEST_F(TaskTest, RefusalsAndTheirTexts) {
  const std::string m = "imap/abc";
  b_->cache_uid_copy(m, "INBOX", 4);
  struct Case {
    core::MailTask task;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {mt::AddLabel{core::MessageId{"imap/unknown"}, core::FolderRole::custom("Work")},
       Kind::Unsupported,
       "IMAP mailboxes have folders, not labels — cannot add label Custom(\"Work\") to "
       "imap/unknown (use Move to file it in a folder)"},
      {mt::RemoveLabel{core::MessageId{m}, core::FolderRole::Kind::Archive}, Kind::Unsupported,
       "IMAP mailboxes have folders, not labels — cannot RemoveLabel 'Archive' (a message lives "
       "in one mailbox; use Move/Archive instead)"},
      {mt::RenameFolder{"Sent", "Old sent"}, Kind::Unsupported,
       "refusing to rename system mailbox 'Sent' — custom folders only"},
      // A special-use trash folder with a name the table does not know is still a system one.
      {mt::DeleteFolder{"Correo"}, Kind::Unsupported,
       "refusing to delete system mailbox 'Correo' — custom folders only"},
      {mt::SetFocusedOverride{"a@x", true}, Kind::Unsupported,
       "Focused Inbox overrides are a Microsoft Graph concept; IMAP has none"},
      {mt::SaveDraft{"bad id", "x", std::nullopt}, Kind::Unsupported,
       "refusing draft id \"bad id\": ids are stamped into a message header and into an IMAP "
       "SEARCH string, so they must be 1..=128 chars of [A-Za-z0-9._+:-]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(core::op_name(c.task)));
    auto r = exec(c.task);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().detail(), c.text);
  }
  // None of them reached the server with a command.
  EXPECT_EQ(
      count_calls("rename") + count_calls("delete") + count_calls("store") + count_calls("append"),
      0u);
  // Removing the inbox label is accepted without any command; an unknown message is not.
  session_->calls.clear();
  EXPECT_TRUE(exec(mt::RemoveLabel{core::MessageId{m}, core::FolderRole::Kind::Inbox}));
  EXPECT_EQ(count_calls("store") + count_calls("move"), 0u);
  session_->on_search_header = [](const std::string&, const std::string&, const std::string&) {
    return SR<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{});
  };
  auto unknown = exec(mt::RemoveLabel{core::MessageId{"imap/none"}, core::FolderRole::Kind::Inbox});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), Kind::NotFound);
  // A label whose mailbox does not exist: the map's not-found, not the refusal.
  auto missing = exec(mt::RemoveLabel{core::MessageId{m}, core::FolderRole::custom("Nope")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::NotFound);
}

TEST_F(TaskTest, DeleteAndRenameRefuseWhenTheRoleCannotBeChecked) {
  list_fails_ = true;
  for (core::MailTask task : {core::MailTask(mt::DeleteFolder{"Correo"}),
                              core::MailTask(mt::RenameFolder{"Correo", "X"})}) {
    auto r = exec(task);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Network);
  }
  EXPECT_EQ(count_calls("delete ") + count_calls("rename "), 0u);
}

TEST_F(TaskTest, FlagsMovesAndFolders) {
  const std::string m = "imap/abc";
  b_->cache_uid_copy(m, "Work/Old", 4);
  std::vector<std::string> stores;
  session_->on_store = [&](const std::string& box, std::uint32_t uid,
                           const std::vector<std::string>& add,
                           const std::vector<std::string>& remove) {
    stores.push_back(box + " " + std::to_string(uid) + " +" + (add.empty() ? "" : add[0]) + " -" +
                     (remove.empty() ? "" : remove[0]));
    return SR<void>();
  };
  EXPECT_TRUE(exec(mt::SetUnread{core::MessageId{m}, true}));
  EXPECT_TRUE(exec(mt::SetUnread{core::MessageId{m}, false}));
  EXPECT_TRUE(exec(mt::SetStarred{core::MessageId{m}, true}));
  EXPECT_EQ(stores, (std::vector<std::string>{"Work/Old 4 + -\\Seen", "Work/Old 4 +\\Seen -",
                                              "Work/Old 4 +\\Flagged -"}));
  // A move takes the copy the lookup reports, whatever `from` says, and is then followed.
  session_->on_move = [](const std::string&, std::uint32_t, const std::string&) {
    return SR<void>();
  };
  // Every copy asked about is where the cache says.
  session_->on_header_field = [](const std::string&, const std::vector<std::uint32_t>& uids,
                                 const std::string&) {
    std::vector<std::pair<std::uint32_t, std::optional<std::string>>> out;
    for (auto uid : uids) out.emplace_back(uid, "<m" + std::to_string(uid) + "@x.test>");
    return SR<decltype(out)>(out);
  };
  EXPECT_TRUE(exec(
      mt::Move{core::MessageId{m}, core::FolderRole::Kind::Archive, core::FolderRole::Kind::Spam}));
  EXPECT_EQ(count_calls("move Work/Old 4 Archive"), 1u);
  EXPECT_TRUE(b_->cached_copies(m).empty());
  ASSERT_TRUE(b_->moved_copies().latest(m));

  // Folders: under a parent with the server's delimiter; a rename stays under its parent;
  // a new folder is a move target at once.
  std::vector<std::string> created;
  session_->on_create = [&](const std::string& name) {
    created.push_back(name);
    entries_.push_back({name, "/", {}});
    return SR<void>();
  };
  session_->on_rename = [](const std::string&, const std::string&) { return SR<void>(); };
  EXPECT_TRUE(exec(mt::CreateFolder{"Top", std::string()}));
  EXPECT_TRUE(exec(mt::CreateFolder{"Q3", std::string("Projects")}));
  EXPECT_EQ(created, (std::vector<std::string>{"Top", "Projects/Q3"}));
  EXPECT_TRUE(exec(mt::RenameFolder{"Work/Old", "New"}));
  EXPECT_EQ(count_calls("rename Work/Old Work/New"), 1u);
  b_->cache_uid_copy("imap/def", "INBOX", 9);
  EXPECT_TRUE(exec(mt::Move{core::MessageId{"imap/def"}, core::FolderRole::custom("Projects/Q3"),
                            std::nullopt}));
  EXPECT_EQ(count_calls("move INBOX 9 Projects/Q3"), 1u);
}

// The copy cache names UIDs that are gone (the daemon ended between a move and its record):
// a change looks for the message by its Message-ID and acts where it is; a move already
// made moves nothing; a lost connection during the search is that failure, not a
// not-found.
TEST_F(TaskTest, ATaskOnACopyThatIsGoneFindsTheMessageWhereItIs) {
  // The server: mailbox -> UID -> Message-ID.
  std::map<std::string, std::map<std::uint32_t, std::string>> server;
  std::uint32_t next_uid = 100;
  bool search_down = false;
  session_->on_store = [&](const std::string& box, std::uint32_t uid,
                           const std::vector<std::string>&, const std::vector<std::string>&) {
    if (server[box].contains(uid)) return SR<void>();
    return SR<void>(fail(SessionError::not_found("uid " + std::to_string(uid) + " not found")));
  };
  session_->on_search_header = [&](const std::string& box, const std::string&,
                                   const std::string& value) {
    if (search_down) return SR<std::vector<std::uint32_t>>(fail(SessionError::network("reset")));
    std::vector<std::uint32_t> out;
    for (const auto& [uid, mid] : server[box]) {
      if (mid.find(value) != std::string::npos) out.push_back(uid);
    }
    return SR<std::vector<std::uint32_t>>(out);
  };
  session_->on_header_field = [&](const std::string& box, const std::vector<std::uint32_t>& uids,
                                  const std::string&) {
    std::vector<std::pair<std::uint32_t, std::optional<std::string>>> out;
    for (auto uid : uids) {
      if (auto it = server[box].find(uid); it != server[box].end())
        out.emplace_back(uid, it->second);
    }
    return SR<decltype(out)>(out);
  };
  session_->on_move = [&](const std::string& from, std::uint32_t uid, const std::string& to) {
    if (auto node = server[from].extract(uid)) server[to][next_uid++] = node.mapped();
    return SR<void>();
  };
  const auto id = [](const std::string& mid) {
    return ids::published_message_id("acct", mid.substr(1, mid.size() - 2));
  };
  const std::string a = id("<a@x.test>");
  const std::string b = id("<b@x.test>");
  const std::string c = id("<c@x.test>");
  const std::string d = id("<d@x.test>");
  // Each was in INBOX and is in Archive now; the cache still says INBOX.
  int uid = 1;
  for (const std::string& mid : {"<a@x.test>", "<b@x.test>", "<c@x.test>", "<d@x.test>"}) {
    b_->cache_uid_copy(id(mid), "INBOX", static_cast<std::uint32_t>(uid));
    server["Archive"][static_cast<std::uint32_t>(10 + uid)] = mid;
    ++uid;
  }

  EXPECT_TRUE(exec(mt::SetStarred{core::MessageId{a}, true}));
  EXPECT_EQ(count_calls("store Archive 11"), 1u);
  EXPECT_EQ(b_->cached_copies(a), (std::vector<CopyLocation>{{"Archive", 11}}));
  // The move to Archive was made before the daemon ended: nothing moves again.
  EXPECT_TRUE(exec(mt::Archive{core::MessageId{b}}));
  EXPECT_EQ(count_calls("move"), 0u);
  EXPECT_EQ(b_->cached_copies(b), (std::vector<CopyLocation>{{"Archive", 12}}));
  ASSERT_TRUE(b_->moved_copies().latest(b));
  EXPECT_EQ(b_->moved_copies().latest(b)->second, (MovedCopyRecord{"INBOX", "Archive"}));
  // A move elsewhere moves the copy where it is.
  EXPECT_TRUE(exec(mt::Move{core::MessageId{c}, core::FolderRole::Kind::Trash, std::nullopt}));
  EXPECT_EQ(count_calls("move Archive 13 Correo"), 1u);
  EXPECT_EQ(server["Correo"].size(), 1u);
  // The search loses the connection: that failure, nothing stored.
  search_down = true;
  session_->calls.clear();
  auto lost = exec(mt::SetUnread{core::MessageId{d}, false});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), Kind::Network);
  EXPECT_EQ(count_calls("store"), 1u);
  // Found nowhere: the session's not-found, as before.
  search_down = false;
  server["Archive"].clear();
  auto gone = exec(mt::SetUnread{core::MessageId{d}, false});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), Kind::NotFound);
  EXPECT_EQ(gone.error().detail(), "uid 4 not found");
  auto not_moved = exec(mt::Archive{core::MessageId{d}});
  ASSERT_FALSE(not_moved);
  EXPECT_EQ(not_moved.error().detail(), "no IMAP UID known for message " + d);
  EXPECT_EQ(count_calls("move"), 0u);
}

class SendTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    // Drafts holds, for each draft id, the copies appended; exact values are checked.
    session_->on_append = [this](const std::string& box, const std::string& bytes,
                                 const std::vector<std::string>& flags) {
      flags_[next_uid_] = flags;
      store_[box].push_back({next_uid_++, bytes});
      return SR<void>();
    };
    // A header search, after "KEYWORD <keyword> " when it asks for one.
    session_->on_search = [this](const std::string& box, const std::string& criteria) {
      std::string keyword;
      if (criteria.starts_with("KEYWORD ")) keyword = criteria.substr(8, criteria.find(' ', 8) - 8);
      std::vector<std::uint32_t> out;
      for (const auto& [uid, bytes] : store_[box]) {
        const auto pos = criteria.find('"');
        const std::string needle = criteria.substr(pos + 1, criteria.size() - pos - 2);
        const auto& flags = flags_[uid];
        if (bytes.find(needle) != std::string::npos &&
            (keyword.empty() || std::find(flags.begin(), flags.end(), keyword) != flags.end())) {
          out.push_back(uid);
        }
      }
      return SR<std::vector<std::uint32_t>>(out);
    };
    session_->on_header_field = [this](const std::string& box,
                                       const std::vector<std::uint32_t>& uids,
                                       const std::string& name) {
      std::vector<std::pair<std::uint32_t, std::optional<std::string>>> out;
      for (auto uid : uids) {
        for (const auto& [u, bytes] : store_[box]) {
          if (u == uid) out.emplace_back(uid, header_field_value(bytes, name));
        }
      }
      return SR<decltype(out)>(out);
    };
    session_->on_body = [this](const std::string& box, std::uint32_t uid) {
      for (const auto& [u, bytes] : store_[box]) {
        if (u == uid) return SR<std::string>(bytes);
      }
      return SR<std::string>(fail(SessionError::not_found("gone")));
    };
  }
  Result<void, core::ProviderError> send(const std::string& draft, const std::string& bytes,
                                         std::shared_ptr<MemoryJournal> journal) {
    const std::string token = "n;sha256=" + sending::send_content_digest(bytes);
    return run(sending::with_send_journal(journal, b_->execute_task(mt::SendDraft{draft, token})));
  }

  // Deletions take the copies out of `store_` (unscripted, they fail and the copies stay).
  void script_deletes() {
    session_->on_delete_uids = [this](const std::string& box,
                                      const std::vector<std::uint32_t>& uids) {
      std::erase_if(store_[box], [&](const auto& copy) {
        return std::find(uids.begin(), uids.end(), copy.first) != uids.end();
      });
      return SR<void>();
    };
  }

  std::map<std::string, std::vector<std::pair<std::uint32_t, std::string>>> store_;
  // The flags each appended copy was given, by UID (copies put into `store_` have none).
  std::map<std::uint32_t, std::vector<std::string>> flags_;
  std::uint32_t next_uid_ = 1;
  const std::string draft_ =
      "From: Alice <alice@example.test>\r\nTo: b@y.test\r\nSubject: s\r\n\r\nhi\r\n";
};

TEST_F(SendTest, RefusedBeforeSmtpWithNothingSent) {
  ASSERT_TRUE(exec(mt::SaveDraft{"d1", draft_, std::nullopt}));
  auto journal = std::make_shared<MemoryJournal>();
  // The digest of other bytes: refused before the journal is written.
  auto mismatch = run(sending::with_send_journal(
      journal,
      b_->execute_task(mt::SendDraft{"d1", "n;sha256=" + sending::send_content_digest("other")})));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), Kind::Unsupported);
  EXPECT_TRUE(journal->records.empty());
  // A token without a digest is refused too.
  auto bare =
      run(sending::with_send_journal(journal, b_->execute_task(mt::SendDraft{"d1", "nonce-only"})));
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().detail().find("malformed") != std::string::npos);
  // An unreadable journal.
  journal->fail_lookup = true;
  auto unreadable = send("d1", draft_, journal);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), Kind::PreTransport);
  EXPECT_EQ(unreadable.error().detail(),
            "send_draft refused before SMTP: the durable send record of draft 'd1' could not be "
            "read (journal offline) — nothing was sent");
  EXPECT_TRUE(smtp_->submitted.empty());
}

TEST_F(SendTest, AnUncertainOutcomeIsNeverSentAgainAndADefiniteRefusalIsReleased) {
  ASSERT_TRUE(exec(mt::SaveDraft{"d1", draft_, std::nullopt}));
  auto journal = std::make_shared<MemoryJournal>();
  smtp_->fail_next = SmtpSubmitError{SessionError::network("connection reset"), true};
  auto lost = send("d1", draft_, journal);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), Kind::Network);
  EXPECT_TRUE(
      lost.error().detail().starts_with("[send-uncertain] the outgoing mail server may "
                                        "already have accepted draft 'd1'"));
  EXPECT_EQ(journal->state("d1"), sending::SendRecordState::Submitted);
  auto again = send("d1", draft_, journal);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().detail().starts_with("[send-uncertain] draft 'd1' was handed"));
  EXPECT_EQ(smtp_->submitted.size(), 1u);

  ASSERT_TRUE(exec(mt::SaveDraft{"d2", draft_, std::nullopt}));
  smtp_->fail_next = SmtpSubmitError{SessionError::remote("554 no"), false};
  auto refused = send("d2", draft_, journal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Remote);
  EXPECT_EQ(journal->state("d2"), std::nullopt);
  // The retry is bound to the same confirmed bytes although the draft now carries the
  // Message-ID stamped on the first attempt.
  EXPECT_TRUE(send("d2", draft_, journal));
  EXPECT_EQ(smtp_->submitted.size(), 3u);
  EXPECT_EQ(header_field_value(smtp_->submitted[1], "Message-ID"),
            header_field_value(smtp_->submitted[2], "Message-ID"));
  // Filed; the draft purge could not delete here (not scripted), so the copy stays named.
  EXPECT_EQ(journal->state("d2"), sending::SendRecordState::FiledRetained);

  // Without a journal a lost reply is uncertain as well, so no caller retries it.
  ASSERT_TRUE(exec(mt::SaveDraft{"d3", draft_, std::nullopt}));
  smtp_->fail_next = SmtpSubmitError{SessionError::network("reset"), true};
  auto unjournaled = run(
      b_->execute_task(mt::SendDraft{"d3", "n;sha256=" + sending::send_content_digest(draft_)}));
  ASSERT_FALSE(unjournaled);
  EXPECT_TRUE(unjournaled.error().detail().starts_with("[send-uncertain]"));
}

// Copies kept from before a restart: the host saving the same text again adds no second
// copy (the stamped copy of a send whose outcome is open stays the one); a send that stamps
// the draft replaces an unstamped one; and a sent draft saved again goes when its send is
// tried again and refused.
TEST_F(SendTest, ACopyFromBeforeARestartIsNotSavedTwiceAndASentOneGoesWhenSavedAgain) {
  script_deletes();
  const auto copies = [this](const std::string& draft_id) {
    std::vector<std::string> out;
    for (const auto& [uid, bytes] : store_["Drafts"]) {
      if (header_field_value(bytes, std::string(sending::kDraftIdHeader)) == draft_id) {
        out.push_back(sending::strip_draft_id(bytes));
      }
    }
    return out;
  };
  const StampedMessage uncertain = stamp_message_id("acct", "d2", draft_);
  store_["Drafts"].push_back({next_uid_++, sending::stamp_draft_id(draft_, "d1")});
  store_["Drafts"].push_back({next_uid_++, sending::stamp_draft_id(uncertain.bytes, "d2")});
  ASSERT_TRUE(exec(mt::SaveDraft{"d1", draft_, std::nullopt}));
  ASSERT_TRUE(exec(mt::SaveDraft{"d2", draft_, std::nullopt}));
  EXPECT_EQ(count_calls("append Drafts"), 0u);
  EXPECT_EQ(copies("d1"), std::vector<std::string>{draft_});
  EXPECT_EQ(copies("d2"), std::vector<std::string>{uncertain.bytes});

  auto journal = std::make_shared<MemoryJournal>();
  ASSERT_TRUE(send("d1", draft_, journal));
  EXPECT_EQ(journal->state("d1"), sending::SendRecordState::Filed);
  EXPECT_TRUE(copies("d1").empty());

  ASSERT_TRUE(exec(mt::SaveDraft{"d1", draft_, std::nullopt}));
  EXPECT_EQ(copies("d1"), std::vector<std::string>{draft_});
  auto again = send("d1", draft_, journal);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().detail().find("was already sent"), std::string::npos);
  EXPECT_TRUE(copies("d1").empty());
  EXPECT_EQ(smtp_->submitted.size(), 1u);
  EXPECT_EQ(copies("d2"), std::vector<std::string>{uncertain.bytes});
}

// A draft whose header names it already (the host stamped it) is stored byte for byte, and a
// send after a restart, which reads it back from Drafts, sends exactly the bytes the host
// confirmed, once.
TEST_F(SendTest, AHostStampedDraftIsStoredAsItCameAndSentAfterARestart) {
  script_deletes();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"first header",
       "X-Orlin-Draft-Id: h1\r\nFrom: Alice <alice@example.test>\r\nTo: b@y.test\r\n"
       "Message-ID: <h1@example.test>\r\nSubject: s\r\n\r\nhi\r\n"},
      {"middle, lower case",
       "From: Alice <alice@example.test>\r\nTo: b@y.test\r\nx-orlin-draft-id: h1\r\n"
       "Message-ID: <h1@example.test>\r\nSubject: s\r\n\r\nhi\r\n"},
  };
  for (const auto& [where, raw] : cases) {
    store_.clear();
    smtp_->submitted.clear();
    ASSERT_TRUE(exec(mt::SaveDraft{"h1", raw, std::nullopt})) << where;
    ASSERT_EQ(store_["Drafts"].size(), 1u) << where;
    EXPECT_EQ(store_["Drafts"].front().second, raw) << where;
    // Saved again, the new copy replaces the old one, byte for byte as well.
    ASSERT_TRUE(exec(mt::SaveDraft{"h1", raw, std::nullopt})) << where;
    ASSERT_EQ(store_["Drafts"].size(), 1u) << where;
    EXPECT_EQ(store_["Drafts"].front().second, raw) << where;

    b_ = std::make_shared<ImapBackend>(ctx_.get_executor(), core::AccountId{"acct"}, session_,
                                       smtp_);
    auto journal = std::make_shared<MemoryJournal>();
    auto sent = send("h1", raw, journal);
    ASSERT_TRUE(sent) << where << ": " << sent.error().detail();
    ASSERT_EQ(smtp_->submitted.size(), 1u) << where;
    EXPECT_EQ(smtp_->submitted.front(), raw) << where;
  }
}

// Each run of the daemon is a new backend. What this account stored of a draft in an earlier
// run is an earlier version of it: a newer save replaces it and the send removes it, as
// within one run; a copy another client left under the same draft id stays.
TEST_F(SendTest, CopiesThisAccountStoredInEarlierRunsGoWhenTheDraftIsSavedAndSent) {
  script_deletes();
  const auto copies = [this] {
    std::multiset<std::string> out;
    for (const auto& [uid, bytes] : store_["Drafts"]) out.insert(bytes);
    return out;
  };
  const auto restart = [this] {
    b_ = std::make_shared<ImapBackend>(ctx_.get_executor(), core::AccountId{"acct"}, session_,
                                       smtp_);
  };
  const std::string foreign = sending::stamp_draft_id(draft_ + "from a phone\r\n", "d1");
  store_["Drafts"].push_back({next_uid_++, foreign});
  const auto edit = [this](int n) { return draft_ + "edit " + std::to_string(n) + "\r\n"; };
  for (int life = 1; life <= 3; ++life) {
    SCOPED_TRACE("run " + std::to_string(life));
    restart();
    ASSERT_TRUE(exec(mt::SaveDraft{"d1", edit(life), std::nullopt}));
    EXPECT_EQ(copies(),
              (std::multiset<std::string>{foreign, sending::stamp_draft_id(edit(life), "d1")}));
  }
  auto journal = std::make_shared<MemoryJournal>();
  ASSERT_TRUE(send("d1", edit(3), journal));
  EXPECT_EQ(copies(), std::multiset<std::string>{foreign});

  // A copy an earlier save could not remove (its deletion failed) goes with the send, also
  // when nothing but this account's mark ties it to the sent message: the draft gained a
  // Message-ID of its own since.
  store_.clear();
  bool deletes_fail = true;
  session_->on_delete_uids = [&](const std::string& box, const std::vector<std::uint32_t>& uids) {
    if (deletes_fail) return SR<void>(fail(SessionError::network("dropped")));
    std::erase_if(store_[box], [&](const auto& copy) {
      return std::find(uids.begin(), uids.end(), copy.first) != uids.end();
    });
    return SR<void>();
  };
  const std::string with_id = "Message-ID: <d2@example.test>\r\n" + draft_;
  ASSERT_TRUE(exec(mt::SaveDraft{"d2", draft_, std::nullopt}));
  restart();
  ASSERT_TRUE(exec(mt::SaveDraft{"d2", with_id, std::nullopt}));
  ASSERT_EQ(copies().size(), 2u);
  deletes_fail = false;
  ASSERT_TRUE(send("d2", with_id, journal));
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(smtp_->submitted.size(), 2u);
}

// A server may refuse an APPEND for a keyword it does not keep: the draft is saved without
// the account's mark, as before such marks, and each save still replaces the last one.
TEST_F(SendTest, ADraftIsSavedWhereTheServerRefusesTheAccountsKeyword) {
  script_deletes();
  auto appended = session_->on_append;
  session_->on_append = [&](const std::string& box, const std::string& bytes,
                            const std::vector<std::string>& flags) {
    if (flags != std::vector<std::string>{"\\Draft"}) {
      return SR<void>(fail(SessionError::remote("APPEND refused by the server (NO): flags")));
    }
    return appended(box, bytes, flags);
  };
  ASSERT_TRUE(exec(mt::SaveDraft{"d1", draft_, std::nullopt}));
  const std::string edited = draft_ + "later\r\n";
  ASSERT_TRUE(exec(mt::SaveDraft{"d1", edited, std::nullopt}));
  ASSERT_EQ(store_["Drafts"].size(), 1u);
  EXPECT_EQ(store_["Drafts"].front().second, sending::stamp_draft_id(edited, "d1"));
}

// A draft that carries the host's stamp and no Message-ID, stored by an earlier run (also
// unmarked, as before this account marked its copies), is saved again with the same bytes
// and sent. Its copy is the sent text: it goes when the send's stamped copy replaces it, and
// when that deletion fails, with the purge after the send.
TEST_F(SendTest, AHostStampedDraftWithoutMessageIdLeavesNothingAfterASendAcrossARestart) {
  const std::string raw =
      "X-Orlin-Draft-Id: h1\r\nFrom: Alice <alice@example.test>\r\nTo: b@y.test\r\n"
      "Subject: s\r\n\r\nhi\r\n";
  struct Case {
    const char* name;
    int failing_delete;  // which deletion fails (the stamp's first, the purge's second)
    bool stamped_copy_left;
  };
  for (const Case& c :
       {Case{"the purge fails", 2, true}, Case{"the replacement's deletion fails", 1, false}}) {
    SCOPED_TRACE(c.name);
    store_.clear();
    smtp_->submitted.clear();
    int deletes = 0;
    session_->on_delete_uids = [&](const std::string& box, const std::vector<std::uint32_t>& uids) {
      if (++deletes == c.failing_delete) return SR<void>(fail(SessionError::network("dropped")));
      std::erase_if(store_[box], [&](const auto& copy) {
        return std::find(uids.begin(), uids.end(), copy.first) != uids.end();
      });
      return SR<void>();
    };
    store_["Drafts"].push_back({next_uid_++, raw});
    b_ = std::make_shared<ImapBackend>(ctx_.get_executor(), core::AccountId{"acct"}, session_,
                                       smtp_);
    ASSERT_TRUE(exec(mt::SaveDraft{"h1", raw, std::nullopt}));
    ASSERT_EQ(store_["Drafts"].size(), 1u);
    auto journal = std::make_shared<MemoryJournal>();
    auto sent = send("h1", raw, journal);
    ASSERT_TRUE(sent) << sent.error().detail();
    ASSERT_EQ(smtp_->submitted.size(), 1u);
    if (c.stamped_copy_left) {
      // Kept for the purge on the next start, which its record still names.
      ASSERT_EQ(store_["Drafts"].size(), 1u);
      EXPECT_EQ(store_["Drafts"].front().second, smtp_->submitted.front());
      EXPECT_EQ(journal->state("h1"), sending::SendRecordState::FiledRetained);
    } else {
      EXPECT_TRUE(store_["Drafts"].empty());
      EXPECT_EQ(journal->state("h1"), sending::SendRecordState::Filed);
    }
  }
}

TEST_F(SendTest, StampedMessageIdDraftCopiesAndWarnings) {
  // Two copies existed before this process saved d1 (one of them for d12, a substring), the
  // one of d1 an earlier text.
  store_["Drafts"].push_back({next_uid_++, sending::stamp_draft_id(draft_ + "earlier\r\n", "d1")});
  store_["Drafts"].push_back({next_uid_++, sending::stamp_draft_id(draft_, "d12")});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(exec(mt::SaveDraft{"d1", draft_, std::nullopt}));
  // Deleting is not scripted: the later saves tried to delete only this process's own copy.
  EXPECT_EQ(count_calls("delete-uids Drafts"), 2u);
  smtp_->rejected = {"x@refused.test: 550 no", "y@refused.test: 550 no"};
  auto journal = std::make_shared<MemoryJournal>();
  ASSERT_TRUE(send("d1", draft_, journal));
  ASSERT_EQ(smtp_->submitted.size(), 1u);
  const auto mid = header_field_value(smtp_->submitted[0], "Message-ID");
  ASSERT_TRUE(mid && mid->starts_with("<orlin.") && mid->ends_with("@example.test>")) << *mid;
  EXPECT_EQ(journal->records["d1"].message_id, mid);
  // Sent holds the stamped copy.
  ASSERT_EQ(store_["Sent"].size(), 1u);
  EXPECT_EQ(header_field_value(store_["Sent"][0].second, "Message-ID"), mid);
  // The purge could not delete (not scripted): the send still succeeds, with warnings.
  auto warnings = b_->take_send_warnings();
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0],
            "account=acct draft=d1: message WAS SENT, but the mail server REJECTED a recipient, "
            "who did NOT receive it: x@refused.test: 550 no");
  EXPECT_TRUE(warnings[2].find("the sent message's draft could not be removed from Drafts") !=
              std::string::npos);
  EXPECT_TRUE(b_->take_send_warnings().empty());
  for (int i = 0; i < 33; ++i) b_->push_send_warning("w" + std::to_string(i));
  warnings = b_->take_send_warnings();
  ASSERT_EQ(warnings.size(), 32u);
  EXPECT_EQ(warnings.front(), "w1");
}

TEST_F(SendTest, FilingIntoAnUnlistedSentAndOnAGmailLayout) {
  std::erase_if(entries_, [](const MailboxEntry& e) { return e.name == "Sent"; });
  bool created = false;
  bool create_fails = false;
  auto appended = session_->on_append;
  session_->on_append = [&](const std::string& box, const std::string& bytes,
                            const std::vector<std::string>& flags) {
    if (box == "Sent" && !created) {
      return SR<void>(
          fail(SessionError::remote("APPEND refused by the server (NO): [TRYCREATE] no")));
    }
    return appended(box, bytes, flags);
  };
  session_->on_create = [&](const std::string&) {
    if (create_fails)
      return SR<void>(fail(SessionError::remote("CREATE refused by the server (NO): denied")));
    created = true;
    return SR<void>();
  };
  auto journal = std::make_shared<MemoryJournal>();
  ASSERT_TRUE(exec(mt::SaveDraft{"d1", draft_, std::nullopt}));
  ASSERT_TRUE(send("d1", draft_, journal));
  EXPECT_EQ(count_calls("create Sent"), 1u);
  EXPECT_EQ(store_["Sent"].size(), 1u);
  EXPECT_EQ(journal->records["d1"].sent_ref, "Sent");

  // Creating fails as well: the send still succeeds, the filing failure is recorded and the
  // host is told why.
  created = false;
  create_fails = true;
  store_.erase("Sent");
  (void)b_->take_send_warnings();
  ASSERT_TRUE(exec(mt::SaveDraft{"d2", draft_, std::nullopt}));
  ASSERT_TRUE(send("d2", draft_, journal));
  EXPECT_EQ(journal->state("d2"), sending::SendRecordState::FilingFailed);
  auto warnings = b_->take_send_warnings();
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(
      warnings[0],
      "account=acct draft=d2: message WAS SENT; post-send bookkeeping failed: APPEND to Sent "
      "mailbox \"Sent\" failed: provider rejected the request: APPEND refused by the server "
      "(NO): [TRYCREATE] no (the server had not listed a 'Sent' mailbox, and creating it "
      "failed: provider rejected the request: CREATE refused by the server (NO): denied); the "
      "sent message is kept in Drafts until its Sent copy can be filed");

  // A Gmail layout files its own copy: nothing is appended, the record is filed without one.
  entries_ = {{"INBOX", "/", {}},
              {"[Gmail]/Sent Mail", "/", {"\\Sent"}},
              {"[Gmail]/Drafts", "/", {"\\Drafts"}}};
  auto gmail =
      std::make_shared<ImapBackend>(ctx_.get_executor(), core::AccountId{"acct"}, session_, smtp_);
  b_ = gmail;
  ASSERT_TRUE(exec(mt::SaveDraft{"d3", draft_, std::nullopt}));
  const auto appends_before = count_calls("append [Gmail]/Sent Mail");
  ASSERT_TRUE(send("d3", draft_, journal));
  EXPECT_EQ(count_calls("append [Gmail]/Sent Mail"), appends_before);
  EXPECT_EQ(journal->records["d3"].sent_ref, std::nullopt);
  EXPECT_TRUE(journal->records["d3"].filed);
}

}  // namespace
}  // namespace orlin::imap
