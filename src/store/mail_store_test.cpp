// The mail-data operations reached through the store itself: an encrypted store opened the
// way the daemon opens it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/mail_test_support.h"
#include "store/sqlite_store.h"

namespace orlin::store {
namespace {

using core::FolderRole;
using K = core::FolderRole::Kind;
using testing::BatchMessage;
using testing::BatchThread;

// gtest builds a new fixture for each test, so no rows pass from one test to the next. The store
// is declared after the directory and the key and is therefore destroyed first, which closes the
// database while its file still exists.
class MailStoreOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SqliteMailStore::open_with_key(dir_.file("mail.db"), &key_);
    ASSERT_TRUE(s) << s.error().display();
    store_ = std::move(*s);
  }
  StoreDelta batch(std::string thread, std::string message) {
    StoreDelta d;
    d.account_id = "acct";
    d.mailbox = "INBOX";
    d.cursor = testing::imap_cursor("INBOX");
    d.threads = {BatchThread(thread).subject("Quarterly numbers").row()};
    d.messages = {BatchMessage(message, thread).text("the figures").row()};
    return d;
  }
  testing::TempDir dir_;
  StoreKey key_ = testing::test_key();
  std::unique_ptr<SqliteMailStore> store_;
};

TEST_F(MailStoreOps, ABatchIsStoredReadBackAndItsContactsReported) {
  ASSERT_TRUE(store_->upsert_account({"acct", "me@example.org", std::nullopt, 1}));
  std::vector<std::string> learned;
  store_->set_contact_learner([&](Connection&, const MessageRow& row) -> StoreResult<bool> {
    learned.push_back(row.message.from.email);
    return true;
  });
  ASSERT_TRUE(store_->apply_delta(batch("t", "m"), {}));
  EXPECT_EQ(learned, std::vector<std::string>{"ann@example.org"});
  EXPECT_EQ(store_->drain_contacts_changed(), std::vector<std::string>{"acct"});

  auto headers = store_->thread_headers("acct", {core::ThreadId{"t"}});
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ((*headers)[0].subject, "Quarterly numbers");
  // The batch gave the thread an unread count of 0. The 1 read back comes from its message, which
  // the builder leaves unread.
  EXPECT_EQ((*headers)[0].unread_count, 1u);
  auto messages = store_->thread_messages("acct", core::ThreadId{"t"});
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].body_text, "the figures");
  // The word stands only in the message body, not in the subject, so the hit shows that body text
  // reaches the index.
  auto hits = store_->search_threads_for_brief("figures", 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(store_->list_cursor_mailboxes("acct").value(), std::vector<std::string>{"INBOX"});
  EXPECT_EQ(store_->list_thread_ids_for_folder("acct", K::Inbox).value(),
            std::vector<core::ThreadId>{core::ThreadId{"t"}});
}

TEST_F(MailStoreOps, TheContactStoreLearnsFromEveryBatchByDefault) {
  ASSERT_TRUE(store_->upsert_account({"acct", "me@example.org", std::nullopt, 1}));
  ASSERT_TRUE(store_->apply_delta(batch("t", "m"), {}));
  EXPECT_EQ(store_->drain_contacts_changed(), std::vector<std::string>{"acct"});
  EXPECT_EQ(testing::query_text(store_->connection(),
                                "SELECT email FROM contact_email WHERE account_id = 'acct'"),
            "ann@example.org");
}

TEST_F(MailStoreOps, ABatchOfMessagesTeachesItsContactsOnce) {
  // The store's learner takes the whole batch at its last message: every message counts,
  // and a batch whose last message teaches nothing still reports what its first one did.
  ASSERT_TRUE(store_->upsert_account({"acct", "me@example.org", std::nullopt, 1}));
  StoreDelta d = batch("t", "m1");
  // Bob writes twice and ann once, and the batch ends on the account's own address, which must not
  // become a contact. The query below therefore finds ann=1 and bob=2 and no third row.
  d.messages = {BatchMessage("m1", "t").from("bob@example.org").at(100).row(),
                BatchMessage("m2", "t").from("ann@example.org").at(200).row(),
                BatchMessage("m3", "t").from("bob@example.org").at(300).row(),
                BatchMessage("m4", "t").from("me@example.org").at(400).row()};
  ASSERT_TRUE(store_->apply_delta(d, {}));
  EXPECT_EQ(store_->drain_contacts_changed(), std::vector<std::string>{"acct"});
  EXPECT_EQ(testing::query_text(store_->connection(),
                                "SELECT group_concat(email || '=' || interaction_count, ' ') FROM "
                                "(SELECT e.email, c.interaction_count FROM contact_email e JOIN "
                                "contact c USING (contact_id) ORDER BY e.email)"),
            "ann@example.org=1 bob@example.org=2");

  // A later batch adds to the stored count instead of starting over: bob had 2 and writes once
  // more, which gives 3.
  StoreDelta again = batch("t", "m5");
  again.messages = {BatchMessage("m5", "t").from("bob@example.org").at(500).row(),
                    BatchMessage("m6", "t").from("me@example.org").at(600).row()};
  ASSERT_TRUE(store_->apply_delta(again, {}));
  EXPECT_EQ(store_->drain_contacts_changed(), std::vector<std::string>{"acct"});
  EXPECT_EQ(testing::query_text(store_->connection(),
                                "SELECT interaction_count FROM contact c JOIN contact_email e "
                                "USING (contact_id) WHERE e.email = 'bob@example.org'"),
            "3");
}

TEST_F(MailStoreOps, StoredMessageIdsAnswersForAWholeList) {
  StoreDelta d = batch("t", "m1");
  // The identifier holds both kinds of quote, so a list put into the query without escaping would
  // break on it.
  d.messages.push_back(BatchMessage("it's \"m2\"", "t").text("quoted").row());
  ASSERT_TRUE(store_->apply_delta(d, {}));
  struct Case {
    const char* name;
    std::vector<std::string> asked;
    std::unordered_set<std::string> want;
  };
  std::vector<std::string> long_list;
  for (int i = 0; i < 1201; ++i) long_list.push_back("missing-" + std::to_string(i));
  // Two of the 1201 identifiers are stored, one at index 700 and one at the last index. An answer
  // that covered only the first part of the list, or dropped its short remainder, would miss one.
  long_list[700] = "m1";
  long_list[1200] = "it's \"m2\"";
  // M1 is asked for beside m1 but is not wanted back, because identifiers are compared with their
  // case.
  const Case cases[] = {
      {"none asked", {}, {}},
      {"stored, missing and a quoted id", {"m1", "m3", "it's \"m2\"", "M1"}, {"m1", "it's \"m2\""}},
      {"more ids than one statement takes", long_list, {"m1", "it's \"m2\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = store_->stored_message_ids(c.asked);
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(*stored, c.want);
  }
}

TEST_F(MailStoreOps, AFailedBatchReportsNoContactsAndStoresNothing) {
  int calls = 0;
  store_->set_contact_learner([&](Connection&, const MessageRow&) -> StoreResult<bool> {
    if (++calls == 2) return fail(StoreError::sqlite("contact store failed"));
    return true;
  });
  StoreDelta d = batch("t", "m1");
  d.messages.push_back(BatchMessage("m2", "t").text("more").row());
  auto r = store_->apply_delta(d, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "sqlite error: contact store failed");
  // The first call returned true, yet no account may be reported, since nothing of the batch was
  // kept. The cursor is absent too, so a later sync does not skip messages that were never stored.
  EXPECT_EQ(store_->drain_contacts_changed(), std::vector<std::string>{});
  EXPECT_EQ(store_->load_cursor("acct", "INBOX").value(), std::nullopt);
  EXPECT_EQ(store_->thread_headers("acct", {core::ThreadId{"t"}})->size(), 0u);
}

TEST_F(MailStoreOps, TheStoreSurvivesAReopenWithItsRowsAndIndex) {
  ASSERT_TRUE(store_->upsert_account({"acct", "me@example.org", std::nullopt, 1}));
  ASSERT_TRUE(store_->apply_delta(batch("t", "m"), {}));
  ASSERT_TRUE(store_->imap_index_apply("acct", "INBOX", 3,
                                       {{1, ImapIndexEntry{core::json::Value("x")}}}, {}));
  // The first store is destroyed before the second open, so the checks below read what reached the
  // file.
  store_.reset();
  auto reopened = SqliteMailStore::open_with_key(dir_.file("mail.db"), &key_);
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_EQ((*reopened)->list_accounts()->size(), 1u);
  EXPECT_EQ((*reopened)->imap_index_load("acct")->size(), 1u);
  // The subject was stored as "Quarterly numbers"; the lower-case word finds it because the index
  // matches without regard to case.
  EXPECT_EQ((*reopened)->search_threads_for_brief("quarterly", 1)->size(), 1u);
  EXPECT_EQ((*reopened)->heal_empty_imap_cursors().value(),
            (std::vector<std::pair<std::string, std::string>>{}));
}

}  // namespace
}  // namespace orlin::store
