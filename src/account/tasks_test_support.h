#pragma once
// Fixtures of the task-execution and send tests: an account runtime over a provider that
// sends the way a backend does (journal first, then the hand-over, then acceptance, filing
// and purge), a real encrypted store and a queue file in a private directory, driven on the
// test's own io_context with a manual clock. Deliveries are appended to a file in that
// directory, so a count survives a process that ended in the middle of a send.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "account/account_runtime.h"
#include "core/runtime.h"
#include "store/store_key.h"
#include "store/test_support.h"
#include "testing/async.h"
#include "testing/fake_mail_provider.h"
#include "writer/sink.h"
#include "writer/store_writer.h"

namespace orlin::account::tasks_testing {

inline const std::string kAccount = "acct";

// "n-<nonce>;sha256=" + the digest of `message`.
std::string token_for(std::string_view message, std::string_view nonce = "1");
// A small message to `to`.
std::string message_text(std::string_view subject, std::string_view to = "bob@example.org");

// Forwards everything to the scripted fake, except that a send is carried out as a backend
// does it with the current journal: record the intent (a draft already journaled is
// refused as uncertain), hand the message over (the fake's scripted answer decides whether
// that fails), then accepted, filed and purged. `drop_after_handover` makes the next send
// lose its session right after the hand-over. A connect with the journal current finishes
// accepted sends (files and purges them) and leaves uncertain ones alone.
class JournalingProvider final : public core::MailProvider {
 public:
  JournalingProvider(std::shared_ptr<orlin::testing::FakeMailProvider> fake,
                     std::string outbox_path);

  bool drop_after_handover = false;
  // Drafts handed over, in order, read from the outbox file.
  std::vector<std::string> deliveries() const;
  // Other tasks the server applied, as JSON, in order, read from the applied file.
  std::vector<std::string> applied() const;

  const core::AccountId& account_id() const override { return fake_->account_id(); }
  core::ProviderOp<void> connect() override;
  core::ProviderOp<void> refresh_token() override { return fake_->refresh_token(); }
  core::ProviderOp<void> disconnect() override { return fake_->disconnect(); }
  core::ProviderOp<std::vector<core::ProviderFolder>> list_folders() override {
    return fake_->list_folders();
  }
  core::ProviderOp<std::vector<core::SyncScope>> list_sync_scopes() override {
    return fake_->list_sync_scopes();
  }
  core::ProviderOp<core::SyncBatch> sync(std::optional<core::SyncCursor> cursor) override {
    return fake_->sync(std::move(cursor));
  }
  core::ProviderOp<std::vector<core::Message>> fetch_thread_messages(core::ThreadId id) override {
    return fake_->fetch_thread_messages(std::move(id));
  }
  core::ProviderOp<std::vector<std::uint8_t>> fetch_attachment(core::MessageId m,
                                                               std::string a) override {
    return fake_->fetch_attachment(std::move(m), std::move(a));
  }
  core::ProviderOp<void> execute_task(core::MailTask task) override;
  core::ProviderOp<std::vector<core::MessageId>> discard_draft(std::string draft_id) override {
    return fake_->discard_draft(std::move(draft_id));
  }
  core::ProviderOp<std::vector<core::ThreadHeader>> search(std::string query) override {
    return fake_->search(std::move(query));
  }
  core::ProviderOp<std::vector<core::SendAsIdentity>> list_send_as_identities() override {
    return fake_->list_send_as_identities();
  }
  core::ProviderOp<core::CreatedRule> create_rule(core::MailRule rule) override {
    return fake_->create_rule(std::move(rule));
  }
  core::ProviderOp<void> delete_rule(std::string id) override {
    return fake_->delete_rule(std::move(id));
  }

 private:
  core::ProviderOp<void> send(core::mail_task::SendDraft task);
  core::ProviderOp<void> apply(core::MailTask task);
  std::shared_ptr<orlin::testing::FakeMailProvider> fake_;
  std::string outbox_path_;
  std::string applied_path_;
};

class TasksHarness {
 public:
  enum class Store { Real, None };
  // Files go to `root` when given (a directory that outlives the harness, e.g. shared with
  // a child process), else to a private temporary directory.
  explicit TasksHarness(Store with = Store::Real,
                        std::optional<std::filesystem::path> root = std::nullopt);
  ~TasksHarness();

  // A fresh runtime over the same store and queue files, as after a daemon restart: open
  // resend jobs recovered, nothing in memory.
  void restart();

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

  // execute() of one task; "ok" or the error's display text.
  std::string exec(core::MailTask task);
  std::string save(const std::string& draft, const std::string& message);
  std::string send(const std::string& draft, const std::string& intent);

  std::vector<core::EngineEvent> take_events();
  std::vector<core::engine_event::OfflineOpFailed> failures();
  std::optional<store::SendSubmissionRecord> record(const std::string& draft);
  std::vector<std::string> deliveries() const { return provider->deliveries(); }
  // Tasks other than sends that the server applied, as JSON, across processes.
  std::vector<std::string> applied() const { return provider->applied(); }
  std::filesystem::path file(std::string_view name) const { return root_ / std::string(name); }
  // The provider's executed tasks as JSON, sends excluded.
  std::vector<std::string> server_tasks() const;
  std::vector<store::OpQueueRow> live_rows();

  boost::asio::io_context ctx;
  store::testing::TempDir dir;
  store::StoreKey key = store::testing::test_key();
  // The manual clock starts at the real time, whole seconds: the store checks a resend's
  // confirmation against the real clock.
  std::int64_t start_ms = wall_ms(core::real_clock()) / 1000 * 1000;
  core::ManualClock clock{core::Clock::WallTime(std::chrono::milliseconds(start_ms))};
  std::shared_ptr<orlin::testing::FakeMailProvider> fake;
  std::shared_ptr<JournalingProvider> provider;
  std::optional<writer::StoreWriter> writer;
  std::optional<writer::EventChannel> events;
  OfflineOpQueuePtr queue;
  AccountRuntimePtr rt;

 private:
  void open_store();
  Store with_;
  std::filesystem::path root_;
};

}  // namespace orlin::account::tasks_testing
