#include "writer/imap_index_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "imap/ids.h"
#include "imap/message_index.h"
#include "store/imap_index.h"
#include "store/sql.h"
#include "store/sqlite_store.h"
#include "store/store_key.h"
#include "testing/async.h"
#include "testing/fake_mail_store.h"

namespace orlin::writer {
namespace {

using store::StoreError;
using store::StoreResult;
using testing::FakeMailStore;

class StoreImapIndexTest : public ::testing::Test {
 protected:
  StoreImapIndexTest() {
    auto owned = std::make_unique<FakeMailStore>();
    fake_ = owned.get();
    shared_ = std::make_shared<GuardedStore>(std::move(owned));
    index_ = std::make_unique<StoreImapIndex>(
        core::AccountId{"acct"}, StoreWriter(shared_, core::BlockingPool(ctx_.get_executor())));
  }

  template <class T>
  Result<T, core::ProviderError> run(boost::asio::awaitable<Result<T, core::ProviderError>> op) {
    auto out = testing::run_now(ctx_, std::move(op));
    if (!out || !out->has_value()) {
      ADD_FAILURE() << "the operation did not finish";
      return fail(core::ProviderError::store("did not finish"));
    }
    return std::move(**out);
  }

  boost::asio::io_context ctx_;
  FakeMailStore* fake_ = nullptr;
  SharedStore shared_;  // keeps the fake alive when a test drops the adapter
  std::unique_ptr<StoreImapIndex> index_;
};

TEST_F(StoreImapIndexTest, EachOperationIsOneStoreJobForTheAccount) {
  auto loaded = run(index_->load());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->empty());  // an account with no stored index

  store::ImapIndexMailbox inbox{"INBOX", 9, {{4, store::ImapIndexEntry{core::json::Value("e")}}}};
  fake_->answer("imap_index_load",
                StoreResult<std::vector<store::ImapIndexMailbox>>(std::vector{inbox}));
  loaded = run(index_->load());
  ASSERT_TRUE(loaded.has_value());
  const imap::PersistedMailbox persisted{"INBOX", {{4, core::json::Value("e")}}, 9};
  EXPECT_EQ(*loaded, std::vector<imap::PersistedMailbox>{persisted});

  EXPECT_TRUE(run(index_->apply("INBOX", 9, persisted.entries, {1, 2})).has_value());
  auto [account, mailbox, validity, entries, removed] =
      fake_->args_of<std::string, std::string, std::uint32_t,
                     std::vector<std::pair<std::uint32_t, store::ImapIndexEntry>>,
                     std::vector<std::uint32_t>>("imap_index_apply");
  EXPECT_EQ(account, "acct");
  EXPECT_EQ(validity, 9u);
  EXPECT_EQ(entries, inbox.entries);
  EXPECT_EQ(removed, (std::vector<std::uint32_t>{1, 2}));

  // A store that is not the SQLite one cannot tell its mailboxes without the entries.
  auto heads = run(index_->mailbox_heads());
  ASSERT_TRUE(heads.has_value());
  EXPECT_FALSE(heads->has_value());

  EXPECT_TRUE(run(index_->clear("Archive")).has_value());  // nothing stored: no error
  auto refs = run(index_->threads_for_references({}));
  ASSERT_TRUE(refs.has_value());
  EXPECT_TRUE(refs->empty());
  for (const auto& call : fake_->calls()) EXPECT_EQ(call.key, "acct");
}

TEST_F(StoreImapIndexTest, StoreFailuresAreLocalStoreErrors) {
  fake_->fail_next("imap_index_apply", StoreError::sqlite("disk I/O error"));
  auto applied = run(index_->apply("INBOX", 9, {}, {}));
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().kind(), core::ProviderError::Kind::Store);
  EXPECT_EQ(applied.error().detail(), "IMAP index: sqlite error: disk I/O error");
  EXPECT_EQ(applied.error().text(), "local store error: IMAP index: sqlite error: disk I/O error");
}

// The operations belong to the caller: made, then awaited after the adapter is gone, they
// still run for the adapter's account with the arguments they were given.
TEST_F(StoreImapIndexTest, OperationsOutliveTheAdapter) {
  auto cleared = index_->clear("Archive");
  auto refs = index_->threads_for_references({"<a@x>"});
  index_.reset();
  EXPECT_TRUE(run(std::move(cleared)).has_value());
  EXPECT_TRUE(run(std::move(refs)).has_value());
  auto [account, mailbox] = fake_->args_of<std::string, std::string>("imap_index_clear");
  EXPECT_EQ(account, "acct");
  EXPECT_EQ(mailbox, "Archive");
  auto [ref_account, references] =
      fake_->args_of<std::string, std::vector<std::string>>("thread_ids_for_references");
  EXPECT_EQ(ref_account, "acct");
  EXPECT_EQ(references, std::vector<std::string>{"<a@x>"});
}

// The message index written through the adapter into a real encrypted store, the store
// closed and opened again, and the index loaded back: copies, moved marks, tombstones,
// flags and thread ids are what they were.
class StoreImapIndexReloadTest : public ::testing::Test {
 protected:
  StoreImapIndexReloadTest() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orlin-imap-index-XXXXXX").string();
    if (::mkdtemp(pattern.data())) dir_ = pattern;
  }
  ~StoreImapIndexReloadTest() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::unique_ptr<StoreImapIndex> open(std::string account) {
    auto key = store::StoreKey::from_hex(std::string(64, 'b'));
    if (!key) {
      ADD_FAILURE() << "test key";
      return nullptr;
    }
    auto opened = store::SqliteMailStore::open_with_key(dir_ / "mail.db", &*key);
    if (!opened) {
      ADD_FAILURE() << opened.error().display();
      return nullptr;
    }
    shared_ = std::make_shared<GuardedStore>(std::move(*opened));
    return std::make_unique<StoreImapIndex>(
        core::AccountId{std::move(account)},
        StoreWriter(shared_, core::BlockingPool(ctx_.get_executor())));
  }

  template <class T>
  Result<T, core::ProviderError> run(boost::asio::awaitable<Result<T, core::ProviderError>> op) {
    auto out = testing::run_now(ctx_, std::move(op));
    if (!out || !out->has_value()) {
      ADD_FAILURE() << "the operation did not finish";
      return fail(core::ProviderError::store("did not finish"));
    }
    return std::move(**out);
  }

  // The hand-over after a sync pass: pending changes to the store, then flushed.
  void hand_over(imap::MessageIndex& index, const imap::ImapIndexStore& store,
                 const std::string& mailbox, std::uint32_t validity) {
    auto p = index.pending(mailbox);
    auto applied = run(store.apply(mailbox, validity, p.upserts, p.removals));
    ASSERT_TRUE(applied.has_value()) << applied.error().text();
    index.flushed(mailbox, validity, p.through);
  }

  boost::asio::io_context ctx_;
  std::filesystem::path dir_;
  SharedStore shared_;
};

imap::MsgMeta message(std::string mid, std::string mailbox, std::uint32_t uid) {
  imap::MsgMeta m;
  m.headers.mid = std::move(mid);
  m.headers.subject = "Plans";
  m.headers.from = "Ann <ann@example.org>";
  m.headers.date = core::Instant(std::chrono::milliseconds(1'700'000'000'250));
  m.mailbox = std::move(mailbox);
  m.uid = uid;
  return m;
}

TEST_F(StoreImapIndexReloadTest, IndexComesBackAfterTheStoreIsReopened) {
  ASSERT_FALSE(dir_.empty());
  imap::MessageIndex before{"acct"};
  {
    auto adapter = open("acct");
    ASSERT_TRUE(adapter);
    auto reply = message("<reply@x>", "INBOX", 7);
    reply.headers.references = {"<parent@x>"};
    before.register_messages({{"<reply@x>", reply},
                              {"<parent@x>", message("<parent@x>", "Sent", 3)},
                              {"<parent@x>", message("<parent@x>", "INBOX", 5)},
                              {"<gone@x>", message("<gone@x>", "INBOX", 9)}});
    hand_over(before, *adapter, "INBOX", 41);
    hand_over(before, *adapter, "Sent", 42);
    before.note_moved(imap::ids::published_message_id("acct", "<parent@x>"), "INBOX", 5, "Archive");
    before.set_flags("INBOX", 7, "<reply@x>", {"\\Seen", "\\Flagged"});
    ASSERT_TRUE(before.vanish("INBOX", 9, 20, 18));
    hand_over(before, *adapter, "INBOX", 41);
    hand_over(before, *adapter, "Sent", 42);
    adapter.reset();
    shared_.reset();  // the store closes
  }

  auto adapter = open("acct");
  ASSERT_TRUE(adapter);
  auto loaded = run(adapter->load());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  imap::MessageIndex after{"acct"};
  EXPECT_TRUE(after.seed(*loaded).empty());

  EXPECT_EQ(after.maps().key_by_copy, before.maps().key_by_copy);
  EXPECT_EQ(after.moved_to("INBOX", 5), "Archive");
  EXPECT_EQ(after.moved_copies(), before.moved_copies());
  ASSERT_TRUE(after.maps().tombstones.contains(imap::Copy{"INBOX", 9}));
  EXPECT_EQ(after.maps().tombstones.at(imap::Copy{"INBOX", 9}),
            before.maps().tombstones.at(imap::Copy{"INBOX", 9}));
  EXPECT_EQ(after.live("<reply@x>")->flags, (std::vector<std::string>{"\\Seen", "\\Flagged"}));
  EXPECT_EQ(after.live("<parent@x>")->mailbox, "Sent");  // the moved copy is not the body
  EXPECT_EQ(after.live("<reply@x>")->headers, before.live("<reply@x>")->headers);
  for (const auto* key : {"<reply@x>", "<parent@x>"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(after.tid_of(key), before.tid_of(key));
  }
  EXPECT_EQ(after.validity("INBOX"), 41u);
  EXPECT_EQ(after.validity("Sent"), 42u);
  // The stored mailboxes without their entries tell the same generations.
  auto heads = run(adapter->mailbox_heads());
  ASSERT_TRUE(heads.has_value()) << heads.error().text();
  EXPECT_EQ(*heads, (std::optional<std::vector<imap::StoredMailbox>>(
                        {{"INBOX", 41u}, {"Sent", 42u}})));

  // Another account of the same store sees none of it.
  auto other = std::make_unique<StoreImapIndex>(
      core::AccountId{"other"}, StoreWriter(shared_, core::BlockingPool(ctx_.get_executor())));
  auto none = run(other->load());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto no_heads = run(other->mailbox_heads());
  ASSERT_TRUE(no_heads.has_value() && no_heads->has_value());
  EXPECT_TRUE((*no_heads)->empty());

  // A cleared mailbox no longer loads.
  ASSERT_TRUE(run(adapter->clear("Sent")).has_value());
  loaded = run(adapter->load());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front().mailbox, "INBOX");
}

TEST_F(StoreImapIndexReloadTest, ALoadSpanningManyStoreJobsComesBackWhole) {
  // More shards than one job reads, in two mailboxes, one of them damaged in a late shard:
  // the pages put together are what one read of the whole index gives.
  ASSERT_FALSE(dir_.empty());
  auto adapter = open("acct");
  ASSERT_TRUE(adapter);
  auto upserts = [](std::uint32_t first, std::uint32_t step, std::uint32_t n) {
    std::vector<std::pair<std::uint32_t, core::json::Value>> out;
    for (std::uint32_t i = 0; i < n; ++i) {
      out.emplace_back(first + i * step, core::json::Value("e" + std::to_string(i)));
    }
    return out;
  };
  const std::uint32_t shards = 3 * kImapIndexLoadShardsPerJob + 1;
  // A shard of Sent's well inside it, read by a later job than its first.
  const std::uint32_t damaged = 2 * kImapIndexLoadShardsPerJob + 1;
  ASSERT_TRUE(run(adapter->apply("INBOX", 41, upserts(1, 1024, shards), {})).has_value());
  ASSERT_TRUE(run(adapter->apply("Sent", 42, upserts(2, 700, 2 * shards), {})).has_value());
  StoreWriter writer(shared_, core::BlockingPool(ctx_.get_executor()));
  auto damage = testing::run_now(ctx_, writer.with_store([](store::MailStore& s) {
    auto& conn = dynamic_cast<store::SqliteMailStore&>(s).connection();
    return store::sql::run_cached(
        conn, "UPDATE engine_sync_cursor SET cursor_json = 'x' WHERE mailbox = ?1",
        store::imap_index_shard_key("Sent", damaged * 1024));
  }));
  ASSERT_TRUE(damage && *damage && **damage);
  auto whole = testing::run_now(ctx_, writer.with_store([](store::MailStore& s) {
    return s.imap_index_load("acct");
  }));
  ASSERT_TRUE(whole && *whole && **whole);
  const std::vector<store::ImapIndexMailbox>& stored = ***whole;

  auto loaded = run(adapter->load());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  ASSERT_EQ(loaded->size(), stored.size());
  for (std::size_t i = 0; i < loaded->size(); ++i) {
    const auto& got = (*loaded)[i];
    const auto& want = stored[i];
    SCOPED_TRACE(want.mailbox);
    EXPECT_EQ(got.mailbox, want.mailbox);
    EXPECT_EQ(got.uid_validity, want.uid_validity);
    ASSERT_EQ(got.entries.size(), want.entries.size());
    for (std::size_t j = 0; j < got.entries.size(); ++j) {
      EXPECT_EQ(got.entries[j].first, want.entries[j].first);
      EXPECT_EQ(got.entries[j].second, want.entries[j].second.value);
    }
  }
  EXPECT_EQ(loaded->front().entries.size(), shards);
  EXPECT_EQ(loaded->back().uid_validity, 0u);  // Sent's damaged shard costs it its index

  // Handed over page by page, a store job's shards a page: the runs put back together are
  // the same mailboxes, Sent's damaged shard ending it with the one run that stands for it.
  std::vector<std::vector<imap::PersistedMailbox>> pages;
  auto paged = run(adapter->load_paged(
      [&pages](std::vector<imap::PersistedMailbox> page) { pages.push_back(std::move(page)); }));
  ASSERT_TRUE(paged.has_value()) << paged.error().text();
  // INBOX's shards, then Sent's up to its damaged one, so many a job.
  const std::uint32_t read = shards + damaged + 1;
  EXPECT_EQ(pages.size(), (read + kImapIndexLoadShardsPerJob - 1) / kImapIndexLoadShardsPerJob);
  std::vector<imap::PersistedMailbox> together;
  for (auto& page : pages) {
    for (auto& r : page) {
      const bool continues = !together.empty() && together.back().mailbox == r.mailbox;
      if (continues && r.uid_validity != 0) {
        EXPECT_EQ(r.uid_validity, together.back().uid_validity);
        together.back().entries.insert(together.back().entries.end(), r.entries.begin(),
                                       r.entries.end());
        continue;
      }
      if (continues) together.pop_back();
      together.push_back(std::move(r));
    }
  }
  EXPECT_EQ(together, *loaded);
}

}  // namespace
}  // namespace orlin::writer
