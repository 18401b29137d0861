#pragma once
// Fixtures of the sync-side tests: an account runtime over the scripted fake provider and a
// real encrypted store in a private directory, driven on the test's own io_context (store
// jobs run on it too, so everything happens in the order it was queued), with the events it
// emits collected and a manual clock.
//
// `ThreadServer` sits in front of the fake: it serves each thread's messages from a table
// (the fake answers in call order, which concurrent fetches make meaningless), counts the
// fetches in flight at once, and lets a test act at the moment a fetch starts.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "account/account_runtime.h"
#include "core/runtime.h"
#include "store/db.h"
#include "store/store_key.h"
#include "store/test_support.h"
#include "testing/async.h"
#include "testing/fake_mail_provider.h"
#include "writer/sink.h"
#include "writer/store_writer.h"

namespace orlin::account::sync_testing {

inline const std::string kAccount = "acct";

class ThreadServer final : public core::MailProvider {
 public:
  explicit ThreadServer(std::shared_ptr<orlin::testing::FakeMailProvider> fake)
      : fake_(std::move(fake)) {}

  // What fetch_thread_messages answers for a thread (an empty list when nothing is set);
  // replaces a failure set before.
  void serve(const std::string& thread, std::vector<core::Message> messages);
  void fail(const std::string& thread, core::ProviderError::Kind kind, std::string detail);
  // Called as each fetch starts, before it answers.
  std::function<void(const core::ThreadId&)> on_fetch;
  // Whether message_states answers from what is served (as a provider that keeps each
  // message's state from its pass does) or refuses as Unsupported, as by default.
  bool keeps_states = false;

  std::size_t max_in_flight() const { return max_in_flight_; }
  const std::vector<std::string>& fetched() const { return fetched_; }
  // For each sync_ahead, in order, how many fetches had started before it.
  const std::vector<std::size_t>& aheads() const { return aheads_; }

  const core::AccountId& account_id() const override { return fake_->account_id(); }
  core::ProviderOp<void> connect() override { return fake_->connect(); }
  core::ProviderOp<void> refresh_token() override { return fake_->refresh_token(); }
  core::ProviderOp<void> disconnect() override { return fake_->disconnect(); }
  core::ProviderOp<std::vector<core::ProviderFolder>> list_folders() override {
    return fake_->list_folders();
  }
  core::ProviderOp<core::MailboxQuota> mailbox_quota() override { return fake_->mailbox_quota(); }
  core::ProviderOp<std::vector<core::SyncScope>> list_sync_scopes() override {
    return fake_->list_sync_scopes();
  }
  core::ProviderOp<std::vector<core::SyncScope>> list_folder_tree() override {
    return fake_->list_folder_tree();
  }
  core::ProviderOp<core::PushOutcome> wait_for_push(std::chrono::milliseconds max_wait) override {
    return fake_->wait_for_push(max_wait);
  }
  core::ProviderOp<std::optional<std::vector<core::MessageIdChange>>> migrate_ids(
      std::vector<core::MessageId> ids) override {
    return fake_->migrate_ids(std::move(ids));
  }
  core::ProviderOp<core::SyncBatch> sync(std::optional<core::SyncCursor> cursor) override {
    return fake_->sync(std::move(cursor));
  }
  boost::asio::awaitable<void> sync_ahead(core::SyncCursor cursor) override {
    aheads_.push_back(fetched_.size());
    co_await fake_->sync_ahead(std::move(cursor));
  }
  void index_rows_stored(const core::SyncIndexRows& rows) override {
    fake_->index_rows_stored(rows);
  }
  core::ProviderOp<std::vector<core::Message>> fetch_thread_messages(
      core::ThreadId thread_id) override;
  core::ProviderOp<std::vector<std::uint8_t>> fetch_attachment(core::MessageId message_id,
                                                               std::string attachment_id) override {
    return fake_->fetch_attachment(std::move(message_id), std::move(attachment_id));
  }
  core::ProviderOp<void> execute_task(core::MailTask task) override {
    return fake_->execute_task(std::move(task));
  }
  core::ProviderOp<std::vector<core::ThreadHeader>> search(std::string query) override {
    return fake_->search(std::move(query));
  }
  core::ProviderOp<std::vector<core::MessageState>> message_states(
      std::vector<core::ThreadId> thread_ids) override;

 private:
  std::shared_ptr<orlin::testing::FakeMailProvider> fake_;
  std::map<std::string, std::vector<core::Message>> threads_;
  std::map<std::string, orlin::testing::FakeError> failures_;
  std::vector<std::string> fetched_;
  std::vector<std::size_t> aheads_;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
};

// ---- records ----

core::Instant at_ms(std::int64_t ms);
core::ThreadHeader header(const std::string& id, std::vector<core::FolderRole> labels = {},
                          std::int64_t last_ms = 1'000);
// A message of a thread with a text body, from ann@example.org to me@example.org.
core::Message message(const std::string& id, const std::string& thread,
                      std::vector<core::FolderRole> labels = {core::FolderRole::Kind::Inbox});
core::SyncCursor imap_cursor(const std::string& mailbox, std::uint32_t uid_next,
                             std::optional<std::uint32_t> backfill_next_seq = std::nullopt);
core::SyncBatch batch_of(core::SyncCursor cursor, std::vector<core::ThreadHeader> added,
                         std::vector<core::ThreadId> removed = {});
// "<prefix>" + i in three digits ("t007"), so that id order is numeric order.
std::string tid(const std::string& prefix, std::size_t i);
// Headers tid(prefix, 0)..tid(prefix, n-1), inbox, newest first.
std::vector<core::ThreadHeader> inbox_headers(const std::string& prefix, std::size_t n);

// ---- the harness ----

class SyncHarness {
 public:
  enum class Store { Real, None };
  explicit SyncHarness(Store with = Store::Real);
  ~SyncHarness();

  // A fresh runtime over the same store file, as after a daemon restart: the stored
  // cursors resumed, every in-memory backlog empty.
  void restart();

  // Runs `op` on the context until it finishes; fails the test when it does not.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto handle = core::spawn(ctx.get_executor(), std::move(op));
    auto done = orlin::testing::drive(ctx, handle);
    if (!done || !*done) {
      ADD_FAILURE() << "the operation did not finish";
      std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(**done);
  }

  // The events emitted since the last call.
  std::vector<core::EngineEvent> take_events();
  // A keyed connection of the test's own to the store file (fault injection, checks).
  store::Connection raw();
  // The thread ids the store holds for the account, sorted.
  std::vector<std::string> stored_threads();

  boost::asio::io_context ctx;
  store::testing::TempDir dir;
  store::StoreKey key = store::testing::test_key();
  core::ManualClock clock;
  std::shared_ptr<orlin::testing::FakeMailProvider> fake;
  std::shared_ptr<ThreadServer> server;
  std::optional<writer::StoreWriter> writer;
  std::optional<writer::EventChannel> events;
  AccountRuntimePtr rt;

 private:
  void open_store();
  Store with_;
};

// ---- reading events ----

std::vector<core::engine_event::Delta> deltas(const std::vector<core::EngineEvent>& events);
std::vector<core::SyncState> statuses(const std::vector<core::EngineEvent>& events);
std::vector<std::string> ids(const std::vector<core::ThreadHeader>& headers);
std::vector<std::string> ids(const std::vector<core::ThreadId>& list);
// The event's wire tag, e.g. "delta", "sync_status".
std::string tag_of(const core::EngineEvent& event);

}  // namespace orlin::account::sync_testing
