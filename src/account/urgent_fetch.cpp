// Urgent fetches: a whole thread the host asked for, fetched ahead of the sync, stored like
// enrichment stores it, and answered with the thread's stored messages. Beside them, the
// provider pass of one mailbox with its one reconnect, the label check that asks for a
// folder rediscovery, and which mailbox a thread belongs to.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "account/account_runtime.h"
#include "account/sync_cycle.h"
#include "account/sync_support.h"
#include "account/task_execution.h"
#include "writer/store_jobs_runtime.h"

namespace orlin::account {

core::EngineEvent fetch_thread_failure(std::uint64_t request_id, const core::ProviderError& error) {
  using Kind = core::ProviderError::Kind;
  std::string_view word = "error";
  switch (error.kind()) {
    case Kind::Auth:
      word = "auth_required";
      break;
    case Kind::Network:
    case Kind::PreTransport:
      word = "offline";
      break;
    case Kind::NotFound:
      word = "not_found";
      break;
    case Kind::Remote:
    case Kind::CursorInvalid:
    case Kind::Unsupported:
    case Kind::Store:
    case Kind::Certificate:
      word = "error";
      break;
  }
  return core::engine_event::TaskResult{request_id, false, std::string(word) + ": " + error.text()};
}

boost::asio::awaitable<void> AccountRuntime::service_urgent_fetches(const writer::EventSink& sink) {
  // The lock is held for the pop only: the shell's read loop never waits for a fetch.
  while (auto next = urgent_queue->pop()) {
    auto fetched = co_await fetch_thread_now(next->thread_id, sink);
    if (fetched) {
      sink.emit(core::engine_event::Messages{next->request_id, std::move(*fetched)});
    } else {
      sink.emit(fetch_thread_failure(next->request_id, fetched.error()));
    }
  }
}

boost::asio::awaitable<Result<std::vector<core::Message>, core::ProviderError>>
AccountRuntime::fetch_thread_now(core::ThreadId thread_id, const writer::EventSink& sink) {
  using R = Result<std::vector<core::Message>, core::ProviderError>;
  if (!store) {
    co_return R(fail(
        core::ProviderError::store("this account has no local store to write the thread into")));
  }
  auto stored = co_await writer::store_jobs::thread_headers(*store, account_id(), {thread_id});
  if (!stored) co_return R(fail(sync_detail::store_failure(stored.error())));
  if (stored->empty()) {
    co_return R(fail(core::ProviderError::not_found(
        "thread " + thread_id.text + " is not in this account's mailbox on this device")));
  }
  core::ThreadHeader header = std::move(stored->front());
  const std::string mailbox = home_mailbox_for(header);

  std::optional<core::SyncCursor> cursor;
  if (const core::SyncCursor* held = cursors.get(cursor_key(account_id(), mailbox))) {
    cursor = *held;
  } else {
    auto loaded = co_await store->load_cursor(account_id(), mailbox);
    if (!loaded) co_return R(fail(sync_detail::store_failure(loaded.error())));
    cursor = std::move(*loaded);
  }
  if (!cursor) {
    co_return R(fail(core::ProviderError::store(
        "the " + mailbox + " folder has not finished its first sync on this device")));
  }

  auto messages = co_await provider->fetch_thread_messages(thread_id);
  if (!messages && is_not_connected(messages.error())) {
    // The session dropped since the last cycle: a lost connection, not a refused login.
    // Open it again once and ask again, as a sync pass does.
    auto reconnected = co_await connect_journaled();
    if (!reconnected) co_return R(fail(std::move(reconnected).error()));
    messages = co_await provider->fetch_thread_messages(thread_id);
  }
  if (!messages) co_return R(fail(std::move(messages).error()));
  if (messages->empty()) {
    co_return R(fail(core::ProviderError::not_found("the server returned no messages for thread " +
                                                    thread_id.text)));
  }

  auto flushed = co_await flush_enrichment_chunk({std::move(header)}, std::move(*messages),
                                                 account_id(), mailbox, *cursor, sink);
  if (!flushed) co_return R(fail(std::move(flushed).error()));
  co_await apply_local_rules(std::move(flushed->second), account_id(), sink);
  std::erase_if(body_retry,
                [&](const BackfillItemHeader& e) { return e.header.thread_id == thread_id; });
  for (auto& h : flushed->first) queue_attach_meta_retry(std::move(h));

  auto thread = co_await writer::store_jobs::thread_messages(*store, account_id(), thread_id);
  if (!thread) co_return R(fail(sync_detail::store_failure(thread.error())));
  co_return R(std::move(*thread));
}

boost::asio::awaitable<Result<core::SyncBatch, core::ProviderError>> AccountRuntime::fetch_batch(
    std::string scope, std::optional<core::SyncCursor> cursor) {
  (void)scope;  // the scope travels inside the cursor; a pass without one starts the inbox
  auto batch = co_await provider->sync(cursor);
  if (!batch && is_not_connected(batch.error())) {
    // The session dropped between cycles: open it again once and repeat the pass.
    auto reconnected = co_await connect_journaled();
    if (!reconnected) co_return fail(std::move(reconnected).error());
    batch = co_await provider->sync(std::move(cursor));
  }
  if (batch) note_batch_labels(*batch);
  co_return batch;
}

void AccountRuntime::note_batch_labels(const core::SyncBatch& batch) {
  if (!last_discovery) return;
  auto note = [&](const std::vector<core::ThreadHeader>& headers) {
    for (const auto& h : headers) {
      for (const auto& label : h.labels) {
        if (!label.is_custom() || seen_labels.contains(label.name())) continue;
        // Each unknown label asks for one rediscovery over the runtime's life.
        if (noted_labels.insert(label.name()).second) rediscovery_requested = true;
      }
    }
  };
  note(batch.added);
  note(batch.updated);
}

std::string AccountRuntime::home_mailbox_for(const core::ThreadHeader& header) const {
  if (scope_mailboxes.empty()) return "INBOX";
  if (!scope_roles.empty()) {
    for (const auto& mailbox : scope_mailboxes) {
      auto role = scope_roles.find(mailbox);
      if (role == scope_roles.end()) continue;
      for (const auto& label : header.labels) {
        if (label == role->second) return mailbox;
      }
    }
  }
  for (const auto& mailbox : scope_mailboxes) {
    if (mailbox == "INBOX") return mailbox;
  }
  return scope_mailboxes.front();
}

}  // namespace orlin::account
