/*
 * Drives an account runtime against a scripted fake server and records in plain files what that
 * server took. A task enters through exec() and the runtime, and at the provider a send runs under
 * the current send journal while other tasks go straight to the fake. Either kind is logged only
 * after the fake accepted it, deliveries in one file and the rest in a second one beside it. The
 * fake, provider, clock and event channel last as long as the harness, while restart() rebuilds
 * store, queue and runtime over the same files.
 */
#include "account/tasks_test_support.h"

#include <fstream>
#include <sstream>

#include "account/send_confirmation.h"
#include "sending/send_journal.h"
#include "store/sqlite_store.h"

namespace orlin::account::tasks_testing {

namespace mt = core::mail_task;
using core::ProviderError;

std::string token_for(std::string_view message, std::string_view nonce) {
  return "n-" + std::string(nonce) + ";sha256=" + send_content_digest(message);
}

std::string message_text(std::string_view subject, std::string_view to) {
  return "From: Me <me@example.org>\r\nTo: " + std::string(to) +
         "\r\nSubject: " + std::string(subject) + "\r\nMessage-ID: <" + std::string(subject) +
         "@example.org>\r\n\r\nHello.\r\n";
}

JournalingProvider::JournalingProvider(std::shared_ptr<orlin::testing::FakeMailProvider> fake,
                                       std::string outbox_path)
    : fake_(std::move(fake)),
      outbox_path_(std::move(outbox_path)),
      applied_path_(outbox_path_ + ".applied") {}

namespace {
// A file that does not exist yet gives an empty list, because the first getline on the unopened
// stream fails.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
// The stream closes on return, so the line has left this process's buffers before the caller takes
// its next step. Append mode keeps the lines of earlier processes.
void append_line(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}
}  // namespace

std::vector<std::string> JournalingProvider::applied() const { return read_lines(applied_path_); }

std::vector<std::string> JournalingProvider::deliveries() const { return read_lines(outbox_path_); }

// The fake's own connect result is returned whatever the journal does: without a journal, or when
// its listing fails, settling is skipped, and failures of single steps are dropped.
core::ProviderOp<void> JournalingProvider::connect() {
  auto connected = co_await fake_->connect();
  if (!connected) co_return connected;
  auto journal = co_await sending::current_send_journal();
  if (!journal) co_return connected;
  auto pending = co_await journal->pending();
  if (!pending) co_return connected;
  for (const auto& p : *pending) {
    // Accepted sends are finished without sending again; uncertain ones wait for the host.
    switch (p.state) {
      // The message has already gone out in both states, so only filing and then purging the draft
      // remain.
      case sending::SendRecordState::Accepted:
      case sending::SendRecordState::FilingFailed:
        (void)co_await journal->filed(p.draft_id, std::string("Sent"));
        (void)co_await journal->draft_purged(p.draft_id);
        break;
      case sending::SendRecordState::FiledRetained:
        (void)co_await journal->draft_purged(p.draft_id);
        break;
      case sending::SendRecordState::Submitted:
      case sending::SendRecordState::Filed:
        break;
    }
  }
  co_return connected;
}

// A plain function, not a coroutine: send() and apply() take the task by value, so their frames
// own it once this parameter is gone.
core::ProviderOp<void> JournalingProvider::execute_task(core::MailTask task) {
  if (auto* send_task = std::get_if<mt::SendDraft>(&task)) return send(std::move(*send_task));
  return apply(std::move(task));
}

core::ProviderOp<void> JournalingProvider::apply(core::MailTask task) {
  // Serialized first, because the task is moved into the fake on the next line.
  const std::string text = core::to_json(task);
  auto done = co_await fake_->execute_task(std::move(task));
  if (done) append_line(applied_path_, text);
  co_return done;
}

core::ProviderOp<void> JournalingProvider::send(mt::SendDraft task) {
  const std::string draft = task.draft_id;
  auto journal = co_await sending::current_send_journal();
  if (journal) {
    auto prior = co_await journal->record_intent(draft, "<" + draft + "@example.org>");
    // The outer result tells whether the journal could be written. Nothing has been sent at this
    // point, so a failure counts as pre-transport.
    if (!prior) co_return fail(ProviderError::pre_transport("send journal: " + prior.error()));
    if (*prior) {
      co_return fail(ProviderError::network(
          "[send-uncertain] draft '" + draft +
          "' was already handed to the mail server once; it was not sent again"));
    }
  }
  // The fake decides whether the hand-over fails (a refusal before any byte left).
  auto handed = co_await fake_->execute_task(task);
  if (!handed) {
    // Only a pre-transport error proves that nothing left, so only then is the intent released and
    // the draft free to be sent again. After other errors the intent stays, and a repeat is
    // refused as uncertain.
    if (journal && handed.error().kind() == ProviderError::Kind::PreTransport) {
      (void)co_await journal->release(draft);
    }
    co_return handed;
  }
  // Logged before the simulated drop and the journal steps, so a delivery counts even when the
  // send ends in an error after it.
  append_line(outbox_path_, draft);
  // One-shot: with draft "d1" the outbox gains "d1", the caller sees an auth error, and the
  // journal holds an intent without acceptance.
  if (drop_after_handover) {
    drop_after_handover = false;
    co_return fail(ProviderError::auth("not connected"));
  }
  if (journal) {
    // A journal failure from here on still reports success, since the message is already with the
    // server.
    if (auto a = co_await journal->accepted(draft, "imap-drafts:" + draft); !a) {
      co_return Result<void, ProviderError>();  // settled at the next connect
    }
    if (auto f = co_await journal->filed(draft, std::string("Sent")); !f) {
      co_return Result<void, ProviderError>();
    }
    (void)co_await journal->draft_purged(draft);
  }
  co_return Result<void, ProviderError>();
}

TasksHarness::TasksHarness(Store with, std::optional<std::filesystem::path> root)
    : with_(with), root_(root ? *root : dir.path()) {
  fake = std::make_shared<orlin::testing::FakeMailProvider>(core::AccountId{kAccount}, &clock);
  provider = std::make_shared<JournalingProvider>(fake, file("outbox.log").string());
  events.emplace(writer::channel(ctx.get_executor()));
  restart();
}

// The runtime goes first because it uses the writer and the queue. The io_context and clock, which
// the others refer to, are destroyed later as members.
TasksHarness::~TasksHarness() {
  rt.reset();
  events.reset();
  writer.reset();
}

void TasksHarness::open_store() {
  auto opened = store::SqliteMailStore::open_with_key(file("mail.db"), &key);
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE((*opened)->upsert_account({kAccount, "me@example.org", std::nullopt, 1}));
  writer.emplace(std::make_shared<writer::GuardedStore>(std::move(*opened)),
                 core::BlockingPool(ctx.get_executor()));
}

void TasksHarness::restart() {
  // Everything holding the old store and queue is dropped before the same files are opened again.
  rt.reset();
  queue.reset();
  writer.reset();
  if (with_ == Store::Real) open_store();
  auto q = OfflineOpQueue::open(file("orlin-mail-opqueue.sqlite"), clock);
  ASSERT_TRUE(q) << q.error().display();
  queue = std::move(*q);
  core::AccountSummary summary;
  summary.account_id = {kAccount};
  auto created = AccountRuntime::create(provider, summary);
  ASSERT_TRUE(created) << created.error();
  rt = std::move(*created);
  rt->clock = &clock;
  rt->store = writer;
  rt->opqueue = queue;
  // Resends left open by an earlier runtime are read back from the store, so without a store there
  // is nothing to recover.
  if (writer) {
    auto jobs =
        run(writer->with_store([](store::MailStore& s) { return s.pending_resends(kAccount); }));
    ASSERT_TRUE(jobs);
    rt = AccountRuntime::with_resend_recovery(std::move(rt), std::move(*jobs));
  }
}

std::string TasksHarness::exec(core::MailTask task) {
  auto r = run(rt->execute(std::move(task), events->sink));
  return r ? "ok" : r.error().text();
}

std::string TasksHarness::save(const std::string& draft, const std::string& message) {
  return exec(mt::SaveDraft{draft, message, std::nullopt});
}

std::string TasksHarness::send(const std::string& draft, const std::string& intent) {
  return exec(mt::SendDraft{draft, intent});
}

std::vector<core::EngineEvent> TasksHarness::take_events() {
  return writer::take_queued(events->receiver);
}

// Drains the whole channel: events of other kinds are discarded, and a second call returns only
// failures emitted since the first.
std::vector<core::engine_event::OfflineOpFailed> TasksHarness::failures() {
  std::vector<core::engine_event::OfflineOpFailed> out;
  for (auto& e : take_events()) {
    if (auto* f = std::get_if<core::engine_event::OfflineOpFailed>(&e))
      out.push_back(std::move(*f));
  }
  return out;
}

// Empty for no store, no record or a failed read; the last also fails the test, through EXPECT
// because ASSERT needs a void function.
std::optional<store::SendSubmissionRecord> TasksHarness::record(const std::string& draft) {
  if (!writer) return std::nullopt;
  auto r =
      run(writer->with_store([draft](store::MailStore& s) { return s.get_submission(draft); }));
  EXPECT_TRUE(r);
  return r ? *r : std::nullopt;
}

std::vector<std::string> TasksHarness::server_tasks() const {
  std::vector<std::string> out;
  for (const auto& t : fake->tasks()) {
    if (!std::holds_alternative<mt::SendDraft>(t)) out.push_back(core::to_json(t));
  }
  return out;
}

std::vector<store::OpQueueRow> TasksHarness::live_rows() {
  return queue->list_for_reconnect(kAccount).value();
}

}  // namespace orlin::account::tasks_testing
