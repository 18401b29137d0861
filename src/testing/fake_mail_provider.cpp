/*
 * Stands in for a mail provider whose answers, failures and delays a test scripts in advance. An
 * operation built on `scripted` first passes `enter`, which logs the call, throws a planted
 * exception or parks at a gate, then asks `next` for a scripted outcome, and awaits its fallback
 * when there is none. Push waits have their own queue of steps and can be woken by
 * `interrupt_push`. The script and the records share one mutex, which is released before a
 * coroutine suspends, so a test can script, release or inspect while an operation is parked.
 */
#include "testing/fake_mail_provider.h"

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace orlin::testing {

namespace {
// A variant cannot hold void, so an operation without a value is scripted as std::monostate.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
}  // namespace

// Turns the scripted kind into the matching provider error. `detail` is dropped for CursorInvalid,
// whose factory takes no text.
core::ProviderError FakeError::make() const {
  using K = core::ProviderError::Kind;
  switch (kind) {
    case K::Auth:
      return core::ProviderError::auth(detail);
    case K::Network:
      return core::ProviderError::network(detail);
    case K::Remote:
      return core::ProviderError::remote(detail);
    case K::CursorInvalid:
      return core::ProviderError::cursor_invalid();
    case K::NotFound:
      return core::ProviderError::not_found(detail);
    case K::Unsupported:
      return core::ProviderError::unsupported(detail);
    case K::Store:
      return core::ProviderError::store(detail);
    case K::PreTransport:
      return core::ProviderError::pre_transport(detail);
    case K::Certificate:
      return core::ProviderError::certificate(detail);
  }
  // Reached only when `kind` holds a value outside the cases above.
  return core::ProviderError::network(detail);
}

// Holds one call of one operation. `armed` makes the next call wait, `released_early` remembers a
// release that found nobody waiting, and `waker` is set while a call is parked. The map and the
// parked call share ownership.
struct FakeMailProvider::Gate {
  bool armed = false;
  bool released_early = false;
  std::shared_ptr<core::Sender<std::monostate>> waker;
};

// A null clock selects the real one; the clock times the push waits.
FakeMailProvider::FakeMailProvider(core::AccountId account_id, core::Clock* clock)
    : account_id_(std::move(account_id)), clock_(clock ? clock : &core::real_clock()) {}

// The error joins the same queue as the value answers, so it comes up in the order it was queued.
void FakeMailProvider::answer_error(std::string_view op, FakeError error) {
  std::lock_guard lock(mutex_);
  // Stored untyped: `next` turns it into the operation's failure whatever its value type.
  answers_[std::string(op)].emplace_back(std::move(error));
}

// Failures queue up, one per call, and `next` takes them before the queued answers.
void FakeMailProvider::fail_next(std::string_view op, core::ProviderError::Kind kind,
                                 std::string detail) {
  std::lock_guard lock(mutex_);
  fail_next_[std::string(op)].push_back(FakeError{kind, std::move(detail)});
}

// The standing error outranks the other scripted outcomes and uses none of them up. Setting it
// again replaces it; nullopt lifts it, and what was queued meanwhile is served again.
void FakeMailProvider::fail_always(std::string_view op, std::optional<FakeError> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    fail_always_.insert_or_assign(std::string(op), std::move(*error));
  } else if (auto it = fail_always_.find(op); it != fail_always_.end()) {
    fail_always_.erase(it);
  }
}

void FakeMailProvider::push_step(PushStep step) {
  std::lock_guard lock(mutex_);
  push_steps_.push_back(std::move(step));
}

// Decides only waits that find no queued step: true parks them, false answers Unsupported.
void FakeMailProvider::set_push_blocks(bool blocks) {
  std::lock_guard lock(mutex_);
  push_blocks_ = blocks;
}

// Arms the gate for a single call. Arming it twice before that call still holds one call.
void FakeMailProvider::hold_next(std::string_view op) {
  std::lock_guard lock(mutex_);
  auto& gate = gates_[std::string(op)];
  if (!gate) gate = std::make_shared<Gate>();
  gate->armed = true;
}

// Wakes the parked call, or leaves a note for the next held one: after hold_next("sync") and
// release("sync"), the next sync runs straight through.
void FakeMailProvider::release(std::string_view op) {
  std::lock_guard lock(mutex_);
  auto& gate = gates_[std::string(op)];
  if (!gate) gate = std::make_shared<Gate>();
  if (gate->waker) {
    (void)gate->waker->try_send(std::monostate{});
  } else {
    // A flag, not a count: two early releases let one held call through.
    gate->released_early = true;
  }
}

// True only once the call has reached its wait, not as soon as hold_next was called.
bool FakeMailProvider::held(std::string_view op) const {
  std::lock_guard lock(mutex_);
  auto it = gates_.find(op);
  return it != gates_.end() && it->second->waker != nullptr;
}

// One text is kept per operation, so a second one set before the call replaces the first.
void FakeMailProvider::panic_next(std::string_view op, std::string text) {
  std::lock_guard lock(mutex_);
  panics_.insert_or_assign(std::string(op), std::move(text));
}

void FakeMailProvider::set_send_warnings(std::vector<std::string> warnings) {
  std::lock_guard lock(mutex_);
  send_warnings_ = std::move(warnings);
}

// While on, each sync call sets the mark that take_page_capped reads and clears. Turning it off
// leaves a mark already set.
void FakeMailProvider::cap_sync_pages(bool on) {
  std::lock_guard lock(mutex_);
  cap_sync_pages_ = on;
}

bool FakeMailProvider::take_page_capped() {
  std::lock_guard lock(mutex_);
  return std::exchange(page_capped_, false);
}

void FakeMailProvider::set_raw_cancel_requires_reconnect(bool value) {
  std::lock_guard lock(mutex_);
  raw_cancel_requires_reconnect_ = value;
}

// Counts calls from the moment they enter, so held, failed and throwing ones are included.
std::size_t FakeMailProvider::calls(std::string_view op) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const Call& c : calls_) n += c.op == op ? 1 : 0;
  return n;
}

// Returns a copy taken under the lock, so the caller can walk it while operations go on adding
// calls.
std::vector<FakeMailProvider::Call> FakeMailProvider::call_log() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<core::MailTask> FakeMailProvider::tasks() const {
  std::lock_guard lock(mutex_);
  return tasks_;
}

std::vector<std::optional<core::SyncCursor>> FakeMailProvider::sync_cursors() const {
  std::lock_guard lock(mutex_);
  return sync_cursors_;
}

std::vector<core::SyncIndexRows> FakeMailProvider::stored_index_rows() const {
  std::lock_guard lock(mutex_);
  return stored_index_rows_;
}

void FakeMailProvider::index_rows_stored(const core::SyncIndexRows& rows) {
  std::lock_guard lock(mutex_);
  stored_index_rows_.push_back(rows);
}

std::vector<std::chrono::milliseconds> FakeMailProvider::push_waits() const {
  std::lock_guard lock(mutex_);
  return push_waits_;
}

std::size_t FakeMailProvider::interrupts() const {
  std::lock_guard lock(mutex_);
  return interrupts_;
}

// Counts waits that are parked right now, whereas calls("wait_for_push") also counts those
// answered at once.
std::size_t FakeMailProvider::pending_push_waits() const {
  std::lock_guard lock(mutex_);
  return pending_push_waits_;
}

// The common entry of the operations. The call is logged before it can throw or park, so a test
// sees it in either case.
boost::asio::awaitable<void> FakeMailProvider::enter(std::string op, std::string arg) {
  std::shared_ptr<Gate> gate;
  std::optional<std::string> panic;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{op, std::move(arg)});
    if (auto p = panics_.find(op); p != panics_.end()) {
      panic = std::move(p->second);
      panics_.erase(p);
    }
    // The gate is disarmed here, so further calls pass while this one is parked. A planted
    // exception uses up the armed gate too, since it is thrown only after this block.
    auto it = gates_.find(op);
    if (it != gates_.end() && it->second->armed) {
      gate = it->second;
      gate->armed = false;
      // The release came first: use up the note and drop the gate, so the call does not wait.
      if (gate->released_early) {
        gate->released_early = false;
        gate.reset();
      }
    }
  }
  // A test double may throw: it stands for a bug in a provider.
  if (panic) throw std::runtime_error(*panic);
  if (!gate) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  auto ch = core::make_channel<std::monostate>(ex, 1);
  {
    // Publishing the waker makes held() true and directs release() to this call.
    std::lock_guard lock(mutex_);
    gate->waker = std::make_shared<core::Sender<std::monostate>>(std::move(ch.sender));
  }
  (void)co_await ch.receiver.recv();
  // With the waker gone held() is false again, and a later release is noted for the next held
  // call.
  std::lock_guard lock(mutex_);
  gate->waker.reset();
}

// Picks the outcome in a fixed order: standing error, queued failure, queued answer, then nullopt
// for the fallback. With answer A and failure B queued, the first call gets B and the second A. A
// standing error hides both until it is lifted.
template <class T>
std::optional<FakeMailProvider::Scripted<T>> FakeMailProvider::next(std::string_view op) {
  std::lock_guard lock(mutex_);
  // Copied, not moved, because the error must serve later calls as well.
  if (auto it = fail_always_.find(op); it != fail_always_.end()) return Scripted<T>(it->second);
  if (auto it = fail_next_.find(op); it != fail_next_.end() && !it->second.empty()) {
    FakeError e = std::move(it->second.front());
    it->second.pop_front();
    return Scripted<T>(std::move(e));
  }
  auto it = answers_.find(op);
  if (it == answers_.end() || it->second.empty()) return std::nullopt;
  std::any front = std::move(it->second.front());
  it->second.pop_front();
  // Errors are stored bare, values as Scripted<T>. any_cast matches exact types only, so an answer
  // queued with another value type falls through to the abort below.
  if (auto* e = std::any_cast<FakeError>(&front)) return Scripted<T>(std::move(*e));
  if (auto* v = std::any_cast<Scripted<T>>(&front)) return std::move(*v);
  std::fprintf(stderr, "FakeMailProvider: answer queued for '%.*s' has the wrong type\n",
               static_cast<int>(op.size()), op.data());
  std::abort();
}

// `fallback` is created by the caller but awaited only when nothing is scripted. The strings are
// taken by value because the coroutine outlives the call that made it, and `next` still views `op`
// after the wait.
template <class T>
core::ProviderOp<T> FakeMailProvider::scripted(std::string op, std::string arg,
                                               core::ProviderOp<T> fallback) {
  // The outcome is chosen after the gate, so a test may hold a call, queue its answer and then
  // release it.
  co_await enter(op, std::move(arg));
  auto s = next<ValueOf<T>>(op);
  if (!s) co_return co_await std::move(fallback);
  if (auto* e = std::get_if<FakeError>(&*s)) co_return fail(e->make());
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, core::ProviderError>();
  } else {
    // Index 0 is the value; the error alternative has been dealt with above.
    co_return std::move(std::get<0>(*s));
  }
}

namespace {
template <class T>
core::ProviderOp<T> value_op(T value) {
  co_return std::move(value);
}
core::ProviderOp<void> ok_op() { co_return Result<void, core::ProviderError>(); }
}  // namespace

core::ProviderOp<void> FakeMailProvider::connect() { return scripted<void>("connect", "", ok_op()); }

// Returns a plain SubmissionProbe with no error channel, hence no `scripted`. A scripted error is
// taken from the script and the base class's answer is given instead.
boost::asio::awaitable<core::SubmissionProbe> FakeMailProvider::probe_submission() {
  co_await enter("probe_submission", "");
  auto s = next<core::SubmissionProbe>("probe_submission");
  if (s && s->index() == 0) co_return std::move(std::get<0>(*s));
  co_return co_await MailProvider::probe_submission();
}

core::ProviderOp<void> FakeMailProvider::refresh_token() {
  return scripted<void>("refresh_token", "", ok_op());
}
core::ProviderOp<void> FakeMailProvider::disconnect() {
  return scripted<void>("disconnect", "", ok_op());
}
core::ProviderOp<std::vector<core::ProviderFolder>> FakeMailProvider::list_folders() {
  return scripted<std::vector<core::ProviderFolder>>("list_folders", "",
                                                     value_op(std::vector<core::ProviderFolder>{}));
}
// Where the fallback is the MailProvider version, an unscripted call behaves like a provider that
// does not override the operation.
core::ProviderOp<core::MailboxQuota> FakeMailProvider::mailbox_quota() {
  return scripted<core::MailboxQuota>("mailbox_quota", "", MailProvider::mailbox_quota());
}
core::ProviderOp<std::vector<core::SyncScope>> FakeMailProvider::list_sync_scopes() {
  return scripted<std::vector<core::SyncScope>>("list_sync_scopes", "",
                                                value_op(std::vector<core::SyncScope>{}));
}
core::ProviderOp<std::vector<core::SyncScope>> FakeMailProvider::list_folder_tree() {
  return scripted<std::vector<core::SyncScope>>("list_folder_tree", "",
                                                MailProvider::list_folder_tree());
}

// A queued step decides first, then the blocking setting. Only a wait that blocks looks at a
// pending interrupt; the others return before that.
core::ProviderOp<core::PushOutcome> FakeMailProvider::wait_for_push(
    std::chrono::milliseconds max_wait) {
  co_await enter("wait_for_push", "");
  std::optional<PushStep> step;
  bool block = false;
  {
    std::lock_guard lock(mutex_);
    push_waits_.push_back(max_wait);
    if (!push_steps_.empty()) {
      step = std::move(push_steps_.front());
      push_steps_.pop_front();
    }
    // A step holding std::monostate means block; any other step is answered at once, whatever
    // push_blocks_ says.
    block = step ? std::holds_alternative<std::monostate>(step->step) : push_blocks_;
    if (!step && !block) co_return core::PushOutcome::Unsupported;
  }
  if (step && !block) {
    if (auto* o = std::get_if<core::PushOutcome>(&step->step)) co_return *o;
    co_return fail(std::get<FakeError>(step->step).make());
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto ch = core::make_channel<std::monostate>(ex, 1);
  auto waker = std::make_shared<core::Sender<std::monostate>>(std::move(ch.sender));
  {
    std::lock_guard lock(mutex_);
    // An interrupt that came before this wait was registered ends it immediately. The check and
    // the registration share one lock, so no interrupt can slip between them.
    if (interrupt_pending_) {
      interrupt_pending_ = false;
      co_return core::PushOutcome::Quiet;
    }
    push_wakers_.push_back(waker);
    ++pending_push_waits_;
  }
  // Takes the wait off the list however the coroutine ends, including when it is destroyed while
  // suspended. The destructor locks the mutex, so it must not run with it held, and the provider
  // must outlive the wait.
  struct Leave {
    FakeMailProvider* self;
    std::shared_ptr<core::Sender<std::monostate>> waker;
    ~Leave() {
      std::lock_guard lock(self->mutex_);
      std::erase(self->push_wakers_, waker);
      --self->pending_push_waits_;
    }
  } leave{this, waker};
  (void)co_await core::select(ch.receiver, clock_->sleep_for(max_wait));
  // Being woken and running out of time look the same to the caller.
  co_return core::PushOutcome::Quiet;
}

// Wakes all parked waits, or leaves one pending mark if there are none: three interrupts with
// nobody waiting end just one later wait early. The waits remove their own wakers as they leave.
void FakeMailProvider::interrupt_push() {
  std::lock_guard lock(mutex_);
  ++interrupts_;
  if (push_wakers_.empty()) {
    interrupt_pending_ = true;
    return;
  }
  for (const auto& w : push_wakers_) (void)w->try_send(std::monostate{});
}

// The log gets only the number of ids, such as "3".
core::ProviderOp<std::optional<std::vector<core::MessageIdChange>>> FakeMailProvider::migrate_ids(
    std::vector<core::MessageId> ids) {
  return scripted<std::optional<std::vector<core::MessageIdChange>>>(
      "migrate_ids", std::to_string(ids.size()), MailProvider::migrate_ids(ids));
}

// The cursor and the capped mark are recorded when sync is called; the log entry follows when the
// operation runs.
core::ProviderOp<core::SyncBatch> FakeMailProvider::sync(std::optional<core::SyncCursor> cursor) {
  {
    std::lock_guard lock(mutex_);
    sync_cursors_.push_back(cursor);
    page_capped_ = page_capped_ || cap_sync_pages_;
  }
  core::SyncBatch empty;
  // Unscripted, the batch hands back the caller's cursor, so the sync position stays put; a first
  // sync without one gets an IMAP cursor for INBOX.
  empty.cursor = cursor ? *cursor : core::SyncCursor(core::sync_cursor::Imap{.mailbox = "INBOX"});
  return scripted<core::SyncBatch>("sync", cursor ? core::to_json(*cursor) : std::string(),
                                   value_op(std::move(empty)));
}

// Can be held or made to throw, but scripted answers and errors are not consulted.
boost::asio::awaitable<void> FakeMailProvider::sync_ahead(core::SyncCursor cursor) {
  co_await enter("sync_ahead", core::to_json(cursor));
}

core::ProviderOp<std::vector<core::Message>> FakeMailProvider::fetch_thread_messages(
    core::ThreadId thread_id) {
  return scripted<std::vector<core::Message>>("fetch_thread_messages", thread_id.text,
                                              value_op(std::vector<core::Message>{}));
}

// Logged as message and attachment id joined by a slash: "m1" and "a1" give "m1/a1".
core::ProviderOp<std::vector<std::uint8_t>> FakeMailProvider::fetch_attachment(
    core::MessageId message_id, std::string attachment_id) {
  return scripted<std::vector<std::uint8_t>>("fetch_attachment",
                                             message_id.text + "/" + attachment_id,
                                             value_op(std::vector<std::uint8_t>{}));
}

// The task is kept before its outcome is known, so tasks() also lists those scripted to fail. The
// log entry carries no argument.
core::ProviderOp<void> FakeMailProvider::execute_task(core::MailTask task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(task);
  }
  return scripted<void>("execute_task", "", ok_op());
}

// Not a coroutine, so it writes its own log entry and bypasses gates and planted exceptions. The
// warnings are handed out once; the next call gets an empty list.
std::vector<std::string> FakeMailProvider::take_send_warnings() {
  std::lock_guard lock(mutex_);
  calls_.push_back(Call{"take_send_warnings", ""});
  return std::exchange(send_warnings_, {});
}

// The id is copied into both arguments: their evaluation order is unspecified, so moving it into
// one could leave the other empty.
core::ProviderOp<std::vector<core::MessageId>> FakeMailProvider::discard_draft(
    std::string draft_id) {
  return scripted<std::vector<core::MessageId>>("discard_draft", draft_id,
                                                MailProvider::discard_draft(draft_id));
}

core::ProviderOp<std::vector<core::ThreadHeader>> FakeMailProvider::search(std::string query) {
  return scripted<std::vector<core::ThreadHeader>>("search", query,
                                                   value_op(std::vector<core::ThreadHeader>{}));
}

core::ProviderOp<std::vector<core::SendAsIdentity>> FakeMailProvider::list_send_as_identities() {
  return scripted<std::vector<core::SendAsIdentity>>("list_send_as_identities", "",
                                                     MailProvider::list_send_as_identities());
}

core::ProviderOp<std::vector<core::MailRule>> FakeMailProvider::list_rules() {
  return scripted<std::vector<core::MailRule>>("list_rules", "", MailProvider::list_rules());
}

core::ProviderOp<core::CreatedRule> FakeMailProvider::create_rule(core::MailRule rule) {
  return scripted<core::CreatedRule>("create_rule", "", MailProvider::create_rule(rule));
}

core::ProviderOp<void> FakeMailProvider::delete_rule(std::string rule_id) {
  return scripted<void>("delete_rule", rule_id, MailProvider::delete_rule(rule_id));
}

core::ProviderOp<core::OutOfOffice> FakeMailProvider::get_out_of_office() {
  return scripted<core::OutOfOffice>("get_out_of_office", "", MailProvider::get_out_of_office());
}

core::ProviderOp<void> FakeMailProvider::set_out_of_office(core::OutOfOffice out_of_office) {
  return scripted<void>("set_out_of_office", "", MailProvider::set_out_of_office(out_of_office));
}

// Only the identity is logged; the HTML goes to the fallback alone.
core::ProviderOp<void> FakeMailProvider::set_signature(std::string identity,
                                                       std::string signature_html) {
  return scripted<void>("set_signature", identity,
                        MailProvider::set_signature(identity, signature_html));
}

bool FakeMailProvider::raw_cancel_requires_reconnect() const {
  std::lock_guard lock(mutex_);
  return raw_cancel_requires_reconnect_;
}

core::ProviderOp<std::vector<std::uint8_t>> FakeMailProvider::fetch_raw_message(
    core::MessageId message_id) {
  return scripted<std::vector<std::uint8_t>>("fetch_raw_message", message_id.text,
                                             MailProvider::fetch_raw_message(message_id));
}

core::ProviderOp<core::LabelCatalog> FakeMailProvider::list_label_catalog() {
  return scripted<core::LabelCatalog>("list_label_catalog", "", MailProvider::list_label_catalog());
}

}  // namespace orlin::testing
