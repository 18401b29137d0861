#pragma once
// A scripted `MailProvider` for tests of everything that drives a provider (account tasks,
// the sync cycle, task execution, effects). It records every call (operation name and a
// short text of its main argument, plus typed copies of what matters: tasks, sync cursors,
// push waits), answers each call with the next answer queued for its operation, and fails
// on demand (`fail_next`). With nothing queued, an operation the interface gives a default
// answers that default; the others succeed with an empty value (a sync answers an empty
// batch whose cursor is the one it was given, or a fresh IMAP cursor for "INBOX").
//
// Push waits: a queued `PushStep` answers the next wait; `PushStep::block()` makes it wait
// until `interrupt_push` or until its time is up on the fake's clock (both answer Quiet),
// and so does every wait while `set_push_blocks(true)`. Any operation can be held
// (`hold_next`): its next call waits until `release` before it answers, so a test can keep
// a provider busy. `interrupt_push` with no wait pending is remembered once and ends the
// next blocking wait at once, as a server notification would.
// `panic_next` makes a call throw, as a provider bug would.
//
// Thread-safe: the account task calls it on its strand while the test queues answers.

#include <any>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/provider/provider.h"
#include "core/runtime.h"

namespace orlin::testing {

// A provider error to answer with (the interface's error is move-only).
struct FakeError {
  core::ProviderError::Kind kind = core::ProviderError::Kind::Network;
  std::string detail;
  core::ProviderError make() const;
};

// One scripted push-wait answer.
struct PushStep {
  std::variant<core::PushOutcome, FakeError, std::monostate> step;  // monostate: block
  static PushStep outcome(core::PushOutcome o) { return {o}; }
  static PushStep error(FakeError e) { return {std::move(e)}; }
  static PushStep block() { return {std::monostate{}}; }
};

class FakeMailProvider final : public core::MailProvider {
 public:
  struct Call {
    std::string op;
    std::string arg;  // e.g. the thread id, the message id, the query; empty when none
  };

  // `clock` times blocking push waits; it must outlive the fake (the real clock if null).
  explicit FakeMailProvider(core::AccountId account_id, core::Clock* clock = nullptr);

  // ---- test controls ----

  // Queues the next answer of `op`; `T` is the operation's value type (std::monostate for
  // the operations without a value).
  template <class T>
  void answer(std::string_view op, T value) {
    std::lock_guard lock(mutex_);
    answers_[std::string(op)].emplace_back(Scripted<T>(std::move(value)));
  }
  // Queues a failure as the next answer of `op` (after answers already queued).
  void answer_error(std::string_view op, FakeError error);
  // The next call of `op` fails with this error, before any queued answer is used.
  void fail_next(std::string_view op, core::ProviderError::Kind kind, std::string detail);
  // Every call of `op` fails with this error until cleared (none clears it).
  void fail_always(std::string_view op, std::optional<FakeError> error);

  void push_step(PushStep step);
  // While true, a push wait with nothing queued blocks; otherwise it answers Unsupported
  // (the interface's default).
  void set_push_blocks(bool blocks);
  // The next call of `op` waits until `release(op)`; a release without a held call is
  // remembered for the next call.
  void hold_next(std::string_view op);
  void release(std::string_view op);
  // Whether a call of `op` is waiting for its release now.
  bool held(std::string_view op) const;

  // The next call of `op` throws (a bug inside the provider: the caller's task panics).
  void panic_next(std::string_view op, std::string text);

  void set_send_warnings(std::vector<std::string> warnings);
  void set_raw_cancel_requires_reconnect(bool value);
  // While on, every sync call stops at a page cap: take_page_capped then says so, once.
  void cap_sync_pages(bool on);

  // ---- what happened ----

  std::size_t calls(std::string_view op) const;
  std::vector<Call> call_log() const;
  std::vector<core::MailTask> tasks() const;
  std::vector<std::optional<core::SyncCursor>> sync_cursors() const;
  // The index rows the caller said were committed, in order (index_rows_stored).
  std::vector<core::SyncIndexRows> stored_index_rows() const;
  std::vector<std::chrono::milliseconds> push_waits() const;
  std::size_t interrupts() const;
  // Push waits in progress now.
  std::size_t pending_push_waits() const;

  // ---- the provider ----

  const core::AccountId& account_id() const override { return account_id_; }
  core::ProviderOp<void> connect() override;
  boost::asio::awaitable<core::SubmissionProbe> probe_submission() override;
  core::ProviderOp<void> refresh_token() override;
  core::ProviderOp<void> disconnect() override;
  core::ProviderOp<std::vector<core::ProviderFolder>> list_folders() override;
  core::ProviderOp<core::MailboxQuota> mailbox_quota() override;
  core::ProviderOp<std::vector<core::SyncScope>> list_sync_scopes() override;
  core::ProviderOp<std::vector<core::SyncScope>> list_folder_tree() override;
  core::ProviderOp<core::PushOutcome> wait_for_push(std::chrono::milliseconds max_wait) override;
  void interrupt_push() override;
  core::ProviderOp<std::optional<std::vector<core::MessageIdChange>>> migrate_ids(
      std::vector<core::MessageId> ids) override;
  core::ProviderOp<core::SyncBatch> sync(std::optional<core::SyncCursor> cursor) override;
  // Recorded as "sync_ahead" with the cursor's JSON; takes nothing ahead.
  boost::asio::awaitable<void> sync_ahead(core::SyncCursor cursor) override;
  core::ProviderOp<std::vector<core::Message>> fetch_thread_messages(
      core::ThreadId thread_id) override;
  core::ProviderOp<std::vector<std::uint8_t>> fetch_attachment(core::MessageId message_id,
                                                               std::string attachment_id) override;
  core::ProviderOp<void> execute_task(core::MailTask task) override;
  std::vector<std::string> take_send_warnings() override;
  core::ProviderOp<std::vector<core::MessageId>> discard_draft(std::string draft_id) override;
  core::ProviderOp<std::vector<core::ThreadHeader>> search(std::string query) override;
  core::ProviderOp<std::vector<core::SendAsIdentity>> list_send_as_identities() override;
  core::ProviderOp<std::vector<core::MailRule>> list_rules() override;
  core::ProviderOp<core::CreatedRule> create_rule(core::MailRule rule) override;
  core::ProviderOp<void> delete_rule(std::string rule_id) override;
  core::ProviderOp<core::OutOfOffice> get_out_of_office() override;
  core::ProviderOp<void> set_out_of_office(core::OutOfOffice out_of_office) override;
  core::ProviderOp<void> set_signature(std::string identity, std::string signature_html) override;
  bool raw_cancel_requires_reconnect() const override;
  core::ProviderOp<std::vector<std::uint8_t>> fetch_raw_message(core::MessageId message_id) override;
  core::ProviderOp<core::LabelCatalog> list_label_catalog() override;
  void index_rows_stored(const core::SyncIndexRows& rows) override;
  bool take_page_capped() override;

 private:
  template <class T>
  using Scripted = std::variant<T, FakeError>;
  struct Gate;

  // Records the call and, when the call is held, waits for its release.
  boost::asio::awaitable<void> enter(std::string op, std::string arg);
  // The next scripted answer of `op`: a value, an error, or none (use the default).
  template <class T>
  std::optional<Scripted<T>> next(std::string_view op);
  template <class T>
  core::ProviderOp<T> scripted(std::string op, std::string arg, core::ProviderOp<T> fallback);

  core::AccountId account_id_;
  core::Clock* clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::any>, std::less<>> answers_;
  std::map<std::string, std::deque<FakeError>, std::less<>> fail_next_;
  std::map<std::string, FakeError, std::less<>> fail_always_;
  std::map<std::string, std::shared_ptr<Gate>, std::less<>> gates_;
  std::map<std::string, std::string, std::less<>> panics_;
  std::deque<PushStep> push_steps_;
  bool push_blocks_ = false;
  bool interrupt_pending_ = false;
  std::vector<std::shared_ptr<core::Sender<std::monostate>>> push_wakers_;
  std::vector<std::string> send_warnings_;
  bool raw_cancel_requires_reconnect_ = false;
  bool cap_sync_pages_ = false;
  bool page_capped_ = false;
  std::vector<Call> calls_;
  std::vector<core::MailTask> tasks_;
  std::vector<std::optional<core::SyncCursor>> sync_cursors_;
  std::vector<core::SyncIndexRows> stored_index_rows_;
  std::vector<std::chrono::milliseconds> push_waits_;
  std::size_t interrupts_ = 0;
  std::size_t pending_push_waits_ = 0;
};

}  // namespace orlin::testing
