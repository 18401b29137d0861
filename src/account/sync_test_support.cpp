/*
 * Lets sync tests run an account runtime against a scripted mail server and read back what it
 * announced and stored. A test scripts threads with ThreadServer and shapes its data with the
 * builder functions. SyncHarness joins server, clock, event channel and, if asked for, a real
 * SQLite store to a runtime, which it can drop and rebuild over the same file. The helpers at the
 * end reduce queued events and headers to plain lists that a test can compare.
 */
#include "account/sync_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/protocol/events.h"
#include "store/sqlite_store.h"

namespace orlin::account::sync_testing {

// Clears an earlier scripted failure, since a fetch looks at failures first and would go on
// failing in spite of the new messages.
void ThreadServer::serve(const std::string& thread, std::vector<core::Message> messages) {
  failures_.erase(thread);
  threads_.insert_or_assign(thread, std::move(messages));
}

// The failure holds for each fetch of the thread until serve() is called for it. Messages served
// before stay in place, so message_states() can still report them.
void ThreadServer::fail(const std::string& thread, core::ProviderError::Kind kind,
                        std::string detail) {
  failures_.insert_or_assign(thread, orlin::testing::FakeError{kind, std::move(detail)});
}

// The call is recorded before it suspends, but its result is looked up afterwards, so a script
// changed by on_fetch or during the wait decides the answer. Two overlapping fetches raise the
// count to 1, then 2, and the maximum stays 2 after both end.
core::ProviderOp<std::vector<core::Message>> ThreadServer::fetch_thread_messages(
    core::ThreadId thread_id) {
  fetched_.push_back(thread_id.text);
  if (on_fetch) on_fetch(thread_id);
  ++in_flight_;
  max_in_flight_ = std::max(max_in_flight_, in_flight_);
  // Give the other fetches of the batch the chance to start meanwhile, as a server's
  // round trip would.
  auto ex = co_await boost::asio::this_coro::executor;
  // Without a suspension here, fetches on one executor would each finish before the next began,
  // and the maximum would never pass 1.
  for (int i = 0; i < 3; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
  --in_flight_;
  if (auto f = failures_.find(thread_id.text); f != failures_.end())
    co_return orlin::fail(f->second.make());
  auto t = threads_.find(thread_id.text);
  // A thread that was never served yields an empty list, not an error.
  co_return t == threads_.end() ? std::vector<core::Message>{} : t->second;
}

// States are derived from the served messages, in the order of the ids asked for. Unknown threads
// are skipped and scripted failures play no part.
core::ProviderOp<std::vector<core::MessageState>> ThreadServer::message_states(
    std::vector<core::ThreadId> thread_ids) {
  // The qualified name runs the base class's own version; a plain call would come back here.
  if (!keeps_states) co_return co_await core::MailProvider::message_states(std::move(thread_ids));
  std::vector<core::MessageState> out;
  for (const auto& id : thread_ids) {
    auto t = threads_.find(id.text);
    if (t == threads_.end()) continue;
    for (const auto& m : t->second) {
      out.push_back(core::MessageState{m.message_id, id, m.labels, m.is_read, m.is_starred});
    }
  }
  co_return out;
}

core::Instant at_ms(std::int64_t ms) { return core::Instant(std::chrono::milliseconds(ms)); }

core::ThreadHeader header(const std::string& id, std::vector<core::FolderRole> labels,
                          std::int64_t last_ms) {
  core::ThreadHeader h;
  h.thread_id = {id};
  h.account_id = {kAccount};
  h.subject = "subject of " + id;
  h.participants = {core::EmailAddress{std::nullopt, "ann@example.org"}};
  h.message_count = 1;
  h.unread_count = 1;
  h.labels = std::move(labels);
  h.last_message_at = at_ms(last_ms);
  return h;
}

core::Message message(const std::string& id, const std::string& thread,
                      std::vector<core::FolderRole> labels) {
  core::Message m;
  m.message_id = {id};
  m.thread_id = {thread};
  m.account_id = {kAccount};
  m.subject = "subject of " + thread;
  m.from = core::EmailAddress{std::nullopt, "ann@example.org"};
  m.to = {core::EmailAddress{std::nullopt, "me@example.org"}};
  m.date = at_ms(1'000);
  m.body_text = "the body of " + id;
  m.labels = std::move(labels);
  m.body_rev = 1;
  return m;
}

core::SyncCursor imap_cursor(const std::string& mailbox, std::uint32_t uid_next,
                             std::optional<std::uint32_t> backfill_next_seq) {
  return core::sync_cursor::Imap{mailbox, 7, uid_next, 1, backfill_next_seq};
}

core::SyncBatch batch_of(core::SyncCursor cursor, std::vector<core::ThreadHeader> added,
                         std::vector<core::ThreadId> removed) {
  core::SyncBatch b;
  b.cursor = std::move(cursor);
  b.added = std::move(added);
  b.removed = std::move(removed);
  return b;
}

// Pads to three digits so that text order equals number order up to 999: prefix "t" with 7 gives
// "t007", which sorts before "t010".
std::string tid(const std::string& prefix, std::size_t i) {
  std::string digits = std::to_string(i);
  while (digits.size() < 3) digits.insert(digits.begin(), '0');
  return prefix + digits;
}

// Number order is also newest first: thread 0 is dated 1'000'000 ms, thread 1 999'999 ms.
std::vector<core::ThreadHeader> inbox_headers(const std::string& prefix, std::size_t n) {
  std::vector<core::ThreadHeader> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(header(tid(prefix, i), {core::FolderRole::Kind::Inbox},
                         static_cast<std::int64_t>(1'000'000 - i)));
  }
  return out;
}

// With a real store, open_store() must come before restart(), which takes a set `writer` as its
// sign to reopen the file and load cursors.
SyncHarness::SyncHarness(Store with) : with_(with) {
  fake = std::make_shared<orlin::testing::FakeMailProvider>(core::AccountId{kAccount}, &clock);
  server = std::make_shared<ThreadServer>(fake);
  events.emplace(writer::channel(ctx.get_executor()));
  if (with_ == Store::Real) open_store();
  restart();
}

// The runtime goes first because it holds its own copy of the store handle.
SyncHarness::~SyncHarness() {
  rt.reset();
  events.reset();
  writer.reset();
}

void SyncHarness::open_store() {
  auto opened = store::SqliteMailStore::open_with_key(dir.file("mail.db"), &key);
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE((*opened)->upsert_account({kAccount, "me@example.org", std::nullopt, 1}));
  writer.emplace(std::make_shared<writer::GuardedStore>(std::move(*opened)),
                 core::BlockingPool(ctx.get_executor()));
}

// The server's script and the event channel outlive a restart; the new runtime otherwise knows
// only what the store kept.
void SyncHarness::restart() {
  rt.reset();
  if (writer) {
    // The process ends and starts again: a new connection to the same file.
    writer.reset();
    open_store();
  }
  core::AccountSummary summary;
  summary.account_id = {kAccount};
  auto created = AccountRuntime::create(server, summary);
  ASSERT_TRUE(created) << created.error();
  rt = std::move(*created);
  rt->clock = &clock;
  rt->store = writer;
  if (!writer) return;
  auto mailboxes = run(writer->list_cursor_mailboxes(kAccount));
  ASSERT_TRUE(mailboxes);
  for (const auto& m : *mailboxes) {
    auto cursor = run(writer->load_cursor(kAccount, m));
    ASSERT_TRUE(cursor);
    // The outer value is the call's result, the inner one an optional cursor; a mailbox without
    // one is passed over.
    if (*cursor) rt->resume_from(**cursor);
  }
}

std::vector<core::EngineEvent> SyncHarness::take_events() {
  return writer::take_queued(events->receiver);
}

// A separate connection sees only what the writer has committed.
store::Connection SyncHarness::raw() { return store::testing::raw_open(dir.file("mail.db"), &key); }

// The SQL spells out the account id, so it has to agree with kAccount.
std::vector<std::string> SyncHarness::stored_threads() {
  auto c = raw();
  auto out = store::testing::query_column(
      c, "SELECT thread_id FROM thread WHERE account_id = 'acct' ORDER BY thread_id");
  return out;
}

std::vector<core::engine_event::Delta> deltas(const std::vector<core::EngineEvent>& events) {
  std::vector<core::engine_event::Delta> out;
  for (const auto& e : events) {
    if (const auto* d = std::get_if<core::engine_event::Delta>(&e)) out.push_back(*d);
  }
  return out;
}

std::vector<core::SyncState> statuses(const std::vector<core::EngineEvent>& events) {
  std::vector<core::SyncState> out;
  for (const auto& e : events) {
    if (const auto* s = std::get_if<core::engine_event::SyncStatus>(&e)) out.push_back(s->state);
  }
  return out;
}

std::vector<std::string> ids(const std::vector<core::ThreadHeader>& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.thread_id.text);
  return out;
}

std::vector<std::string> ids(const std::vector<core::ThreadId>& list) {
  std::vector<std::string> out;
  for (const auto& id : list) out.push_back(id.text);
  return out;
}

// Each event alternative needs a kTag, and the conversion to std::string gives std::visit the
// single return type it requires.
std::string tag_of(const core::EngineEvent& event) {
  return std::visit([](const auto& e) { return std::string(e.kTag); }, event);
}

}  // namespace orlin::account::sync_testing
