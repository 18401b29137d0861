/*
 * Checks that the IMAP index adapter turns its calls into store jobs for its own account, reports
 * store failures as provider errors, and hands out operations that do not depend on its lifetime.
 * The fixture joins the adapter to a fake store through a guarded store and a pool on the test's
 * io_context. A test passes each returned operation to run(), which drives that context, then
 * reads back the arguments the fake recorded.
 */
#include "daemon/imap_index_store.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "testing/async.h"
#include "testing/fake_mail_store.h"

namespace orlin::daemon {
namespace {

using store::StoreError;
using store::StoreResult;
using testing::FakeMailStore;

class StoreImapIndexTest : public ::testing::Test {
 protected:
  StoreImapIndexTest() {
    auto owned = std::make_unique<FakeMailStore>();
    // Taken before the move, since shared_ owns the fake from then on.
    fake_ = owned.get();
    shared_ = std::make_shared<GuardedStore>(std::move(owned));
    index_ = std::make_unique<StoreImapIndex>(
        core::AccountId{"acct"}, StoreWriter(shared_, core::BlockingPool(ctx_.get_executor())));
  }

  // Strips the two outer layers, whether the loop finished the operation and whether it yielded a
  // value, and returns the operation's own Result. A store failure thus reaches the test as a
  // value to examine, not as a test failure.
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
  // The same call now returns the mailbox set above, so the earlier empty result came from the
  // store having nothing.
  loaded = run(index_->load());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, std::vector<store::ImapIndexMailbox>{inbox});

  EXPECT_TRUE(run(index_->apply("INBOX", 9, inbox.entries, {1, 2})).has_value());
  // The type list must match the arguments the fake recorded, in order.
  auto [account, mailbox, validity, entries, removed] =
      fake_->args_of<std::string, std::string, std::uint32_t,
                     std::vector<std::pair<std::uint32_t, store::ImapIndexEntry>>,
                     std::vector<std::uint32_t>>("imap_index_apply");
  EXPECT_EQ(account, "acct");
  EXPECT_EQ(validity, 9u);
  EXPECT_EQ(entries, inbox.entries);
  EXPECT_EQ(removed, (std::vector<std::uint32_t>{1, 2}));

  EXPECT_TRUE(run(index_->clear("Archive")).has_value());  // nothing stored: no error
  auto refs = run(index_->threads_for_references({}));
  ASSERT_TRUE(refs.has_value());
  EXPECT_TRUE(refs->empty());
  // Covers the calls recorded so far, including both loads.
  for (const auto& call : fake_->calls()) EXPECT_EQ(call.key, "acct");
}

TEST_F(StoreImapIndexTest, StoreFailuresAreLocalStoreErrors) {
  // Armed before the operation runs, so the next apply is the one that fails.
  fake_->fail_next("imap_index_apply", StoreError::sqlite("disk I/O error"));
  auto applied = run(index_->apply("INBOX", 9, {}, {}));
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().kind(), core::ProviderError::Kind::Store);
  // Each layer adds a prefix: the store's "sqlite error: disk I/O error" gains "IMAP index: " in
  // detail(), and text() puts "local store error: " before that.
  EXPECT_EQ(applied.error().detail(), "IMAP index: sqlite error: disk I/O error");
  EXPECT_EQ(applied.error().text(), "local store error: IMAP index: sqlite error: disk I/O error");
}

// The operations belong to the caller: made, then awaited after the adapter is gone, they
// still run for the adapter's account with the arguments they were given.
TEST_F(StoreImapIndexTest, OperationsOutliveTheAdapter) {
  // An awaitable does not start until it is awaited, so neither body has run when the adapter is
  // destroyed. Each operation must therefore own its account id, store handle and arguments,
  // including the temporary reference list passed on the next line.
  auto cleared = index_->clear("Archive");
  auto refs = index_->threads_for_references({"<a@x>"});
  // shared_ still holds the store, so the fake remains there for the two runs below.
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

}  // namespace
}  // namespace orlin::daemon
