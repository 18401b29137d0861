/*
 * Checks the runtime store jobs at three depths. The paging and resync tests call the `_on`
 * functions directly on a fake store that replays scripted answers and records its calls, so order
 * and arguments can be asserted without a writer. The identifier migration goes through a
 * `StoreWriter` over the fake, to see what reaches the store once the job has moved its inputs.
 * The thread lookup by message needs a SQLite store in a temporary directory, because the job
 * answers none for another kind of store.
 */
#include "writer/store_jobs_runtime.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store/sqlite_store.h"
#include "store/store_key.h"
#include "testing/async.h"
#include "testing/fake_mail_store.h"

namespace orlin::writer::store_jobs {
namespace {

using store::MissingBodyRow;
using store::StoreError;
using store::StoreResult;
using testing::FakeMailStore;
using Rows = StoreResult<std::vector<MissingBodyRow>>;
using Headers = StoreResult<std::vector<core::ThreadHeader>>;

core::ThreadHeader header(std::string id, bool has_attachment = false) {
  core::ThreadHeader h;
  h.thread_id = {std::move(id)};
  h.has_attachment = has_attachment;
  return h;
}

// Each table case passes r2 as the position to start after, while the fake returns its scripted
// rows regardless. For rows r1 and r2 the expected next position is r2, the last row; for no rows
// it is none, although r2 was passed in.
TEST(BodyRetryPage, ReadsOnePageAndItsHeaders) {
  const MissingBodyRow r1{{"t1"}, 300}, r2{{"t2"}, 200};
  struct Case {
    std::string name;
    BodyRetryScope scope;
    Rows rows;
    Headers headers;
    std::optional<MissingBodyRow> next;
    std::string page_op;
  };
  const std::vector<Case> cases = {
      {"empty page", BodyRetryScope::Folder, Rows{}, Headers{}, std::nullopt,
       "list_threads_missing_messages_page"},
      {"one thread", BodyRetryScope::Folder, Rows({r1}), Headers({header("t1")}), r1,
       "list_threads_missing_messages_page"},
      {"a short page still gives the next position", BodyRetryScope::Account, Rows({r1, r2}),
       Headers({header("t1"), header("t2")}), r2, "list_threads_missing_messages_page_account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMailStore fake;
    fake.answer(c.page_op, c.rows);
    fake.answer("thread_headers", c.headers);
    auto page = body_retry_page_on(fake, "a", core::FolderRole::Kind::Sent, c.scope, r2);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->next, c.next);
    EXPECT_EQ(page->headers, *c.headers);
    // The header read follows the page read even when the page is empty; it is then asked for zero
    // ids.
    EXPECT_EQ(fake.ops(), (std::vector<std::string>{c.page_op, "thread_headers"}));
    auto [account, ids] = fake.args_of<std::string, std::vector<core::ThreadId>>("thread_headers");
    EXPECT_EQ(ids.size(), c.rows->size());
  }

  // A fresh fake with nothing scripted still answers successfully, so this part looks only at the
  // arguments: folder and position must reach the store as given, with kBodyRetryPage as the
  // limit.
  FakeMailStore fake;
  ASSERT_TRUE(
      body_retry_page_on(fake, "a", core::FolderRole::Kind::Sent, BodyRetryScope::Folder, r1));
  auto [account, folder, after, limit] =
      fake.args_of<std::string, core::FolderRole, std::optional<MissingBodyRow>, std::uint64_t>(
          "list_threads_missing_messages_page");
  EXPECT_EQ(folder, core::FolderRole(core::FolderRole::Kind::Sent));
  EXPECT_EQ(after, r1);
  EXPECT_EQ(limit, 256u);

  // A failed page read must end the job with the store's own error, before any header is read.
  FakeMailStore failing;
  failing.fail_next("list_threads_missing_messages_page", StoreError::sqlite("x"));
  EXPECT_EQ(body_retry_page_on(failing, "a", {}, BodyRetryScope::Folder, std::nullopt).error(),
            StoreError::sqlite("x"));
  EXPECT_EQ(failing.count("thread_headers"), 0u);
}

// Three flagged threads take three paths: t1 has a stored attachment list and is dropped, t2
// cannot be read and is kept and counted, t3 reads well but lists no attachment and is kept. That
// leaves the headers t2 and t3 and an unreadable count of 1.
TEST(AttachMetaRetryPage, KeepsIncompleteAndUnreadableThreadsInPageOrder) {
  FakeMailStore fake;
  fake.answer("list_threads_missing_attach_meta_page",
              Rows({{{"t1"}, 3}, {{"t2"}, 2}, {{"t3"}, 1}}));
  fake.answer("thread_headers",
              Headers({header("t1", true), header("t2", true), header("t3", true)}));
  core::Message complete;
  complete.thread_id = {"t1"};
  complete.attachments = {{"a", "f.pdf", "application/pdf", 1, std::nullopt}};
  core::Message bare;
  bare.thread_id = {"t3"};
  using Messages = StoreResult<std::vector<core::Message>>;
  // The fake hands out these answers in the order they were queued, one for each thread read, so
  // they must stay in page order to line up with t1, t2 and t3.
  fake.answer("thread_messages", Messages({complete}));  // t1: metadata now complete
  fake.answer("thread_messages", Messages(fail(StoreError::corrupt("attach_json"))));  // t2
  fake.answer("thread_messages", Messages({bare}));  // t3: flagged without a list

  auto page = attach_meta_retry_page_on(fake, "a", std::nullopt);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->next, (MissingBodyRow{{"t3"}, 1}));
  ASSERT_EQ(page->headers.size(), 2u);
  EXPECT_EQ(page->headers[0].thread_id.text, "t2");
  EXPECT_EQ(page->headers[1].thread_id.text, "t3");
  EXPECT_EQ(page->unreadable, 1u);
  EXPECT_EQ(std::get<2>(fake.args_of<std::string, std::optional<MissingBodyRow>, std::uint64_t>(
                "list_threads_missing_attach_meta_page")),
            128u);

  FakeMailStore empty;
  auto none = attach_meta_retry_page_on(empty, "a", std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, AttachMetaRetryPage{});

  // Unlike unreadable messages, which only raise the count, a failed header read fails the whole
  // page.
  FakeMailStore failing;
  failing.fail_next("thread_headers", StoreError::sqlite("x"));
  failing.answer("list_threads_missing_attach_meta_page", Rows({{{"t1"}, 3}}));
  EXPECT_FALSE(attach_meta_retry_page_on(failing, "a", std::nullopt).has_value());
}

TEST(ResyncSeen, EntriesAreAddedOnlyToAnArmedSet) {
  FakeMailStore fake;
  fake.fail_next("resync_seen_arm", StoreError::sqlite("locked"));
  EXPECT_EQ(persist_resync_seen_on(fake, "a", "INBOX", {"1", "2"}).error(),
            StoreError::sqlite("locked"));
  EXPECT_EQ(fake.count("resync_seen_extend"), 0u);

  // The arming failure above was used up by one call, so this attempt arms the set and gets as far
  // as adding, whose error must come back unchanged.
  fake.fail_next("resync_seen_extend", StoreError::conflict("not armed"));
  EXPECT_EQ(persist_resync_seen_on(fake, "a", "INBOX", {"1", "2"}).error(),
            StoreError::conflict("not armed"));
  auto [account, mailbox, entries] =
      fake.args_of<std::string, std::string, std::vector<std::string>>("resync_seen_extend");
  EXPECT_EQ(entries, (std::vector<std::string>{"1", "2"}));
}

TEST(GraphIdMigration, PairsBecomeTheStoresRenameMap) {
  boost::asio::io_context ctx;
  auto owned = std::make_unique<FakeMailStore>();
  // Ownership of the fake moves into the writer's store, so this plain pointer is kept to read the
  // recorded calls; use it only while `w` keeps the store alive.
  auto* fake = owned.get();
  StoreWriter w(std::make_shared<GuardedStore>(std::move(owned)),
                core::BlockingPool(ctx.get_executor()));
  auto done = testing::run_now(ctx, migrate_graph_ids(w, "a", {{{"gph/old"}, {"gph/new"}}}));
  ASSERT_TRUE(done && done->has_value() && (*done)->has_value());
  auto marker_only = testing::run_now(ctx, migrate_graph_ids(w, "a", {}));
  ASSERT_TRUE(marker_only && marker_only->has_value());
  using Map = std::map<std::string, std::string>;
  // The last argument picks the recorded call: 0 is the job with one pair, 1 the job with an empty
  // list, which must still reach the store.
  EXPECT_EQ(std::get<1>(fake->args_of<std::string, Map>("migrate_graph_ids", 0)),
            (Map{{"gph/old", "gph/new"}}));
  EXPECT_TRUE(std::get<1>(fake->args_of<std::string, Map>("migrate_graph_ids", 1)).empty());
}

// The threads of deleted messages, read from a real store: the account's threads holding
// any of the messages, each once, in the order the messages first name them; another
// account's message and one not stored name none.
TEST(MessageThreads, NamesTheAccountsThreadsOfStoredMessages) {
  // mkdtemp overwrites the trailing X characters in place, so the path has to be a writable string
  // and is read back only after the call.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "orlin-message-threads-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  // Declared before the store and the writer, so it is destroyed after them and the directory is
  // removed last. The error_code overload keeps a failed removal from throwing out of the
  // destructor.
  struct RemoveDir {
    std::filesystem::path dir;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  auto key = store::StoreKey::from_hex(std::string(64, 'c'));
  ASSERT_TRUE(key);
  auto opened = store::SqliteMailStore::open_with_key(dir / "mail.db", &*key);
  ASSERT_TRUE(opened) << opened.error().display();
  boost::asio::io_context ctx;
  StoreWriter w(std::make_shared<GuardedStore>(std::move(*opened)),
                core::BlockingPool(ctx.get_executor()));

  // (account, thread, messages) as a sync stores them.
  struct Stored {
    std::string account;
    std::string thread;
    std::vector<std::string> messages;
  };
  const Stored stored[] = {
      {"a", "gph/c1", {"gph/m1", "gph/m2"}},
      {"a", "gph/c2", {"gph/m3"}},
      {"b", "gph/c9", {"gph/m9"}},
  };
  for (const auto& t : stored) {
    core::ThreadHeader h;
    h.thread_id = {t.thread};
    h.account_id = {t.account};
    h.labels = {core::FolderRole::Kind::Inbox};
    h.message_count = static_cast<std::uint32_t>(t.messages.size());
    core::SyncBatch batch;
    batch.added = {h};
    std::vector<core::Message> messages;
    for (const auto& id : t.messages) {
      core::Message m;
      m.message_id = {id};
      m.thread_id = {t.thread};
      m.account_id = {t.account};
      m.body_text = "body";
      messages.push_back(std::move(m));
    }
    auto persisted =
        testing::run_now(ctx, w.persist_batch(core::FolderRole::Kind::Inbox, {t.account}, "INBOX",
                                              batch, std::move(messages)));
    ASSERT_TRUE(persisted && persisted->has_value() && (*persisted)->has_value());
  }

  // Traced in order: m3 names c2, m9 belongs to account b and names nothing, m2 names c1, gone is
  // not stored, and m1 names c1 again, which is already listed. The result is c2, c1, the reverse
  // of the order the threads were stored in.
  auto threads = testing::run_now(
      ctx, message_threads(w, "a", {{"gph/m3"}, {"gph/m9"}, {"gph/m2"}, {"gph/gone"}, {"gph/m1"}}));
  ASSERT_TRUE(threads && threads->has_value() && (*threads)->has_value());
  EXPECT_EQ(***threads, (std::vector<core::ThreadId>{{"gph/c2"}, {"gph/c1"}}));

  auto none = testing::run_now(ctx, message_threads(w, "a", {{"gph/gone"}}));
  ASSERT_TRUE(none && none->has_value() && (*none)->has_value());
  EXPECT_TRUE((*none)->value().empty());
}

}  // namespace
}  // namespace orlin::writer::store_jobs
