// The attachment-details backfill: threads stored with incomplete attachment details
// (flagged as having attachments but listing none, or inline pictures their HTML refers to
// missing) fetched again in bounded passes until their details are complete, given up
// after five failed attempts.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "account/account_runtime.h"
#include "account/sync_support.h"
#include "account/thread_fetcher.h"
#include "writer/store_delta.h"
#include "writer/store_jobs_runtime.h"

namespace orlin::account {

using sync_detail::log;

namespace {

// The most threads one pass takes off the queue; whatever is left waits for a later pass.
constexpr std::size_t kPassThreads = 32;
// Handed to the fetcher as its limit on simultaneous thread fetches.
constexpr std::size_t kFetchesInFlight = 8;
// Counted in thread headers, not messages: a chunk is written as soon as it holds this many
// threads, however many messages they bring.
constexpr std::size_t kChunkHeaders = 8;
// Attempts one to four put a thread back in the queue; the fifth gives it up.
constexpr std::uint32_t kGiveUpAfter = 5;

}  // namespace

// Reads one page of the stored backlog per call and remembers the place in
// attach_meta_page_cursor. A failed read changes neither the cursor nor the done flag, so the next
// call asks for the same page again.
boost::asio::awaitable<void> AccountRuntime::hydrate_attach_meta_retry(std::string mailbox) {
  if (!store) {
    attach_meta_scan_done = true;
    co_return;
  }
  auto page = co_await writer::store_jobs::attach_meta_retry_page(*store, account_id(),
                                                                  attach_meta_page_cursor);
  if (!page) {
    log(account_id() + "/" + mailbox + ": could not read the stored attach-meta backlog (" +
        page.error().display() + "); nothing queued, retrying next cycle");
    co_return;
  }
  if (page->unreadable != 0) {
    log(account_id() + "/" + mailbox + ": could not read " + std::to_string(page->unreadable) +
        " stored thread(s) to check their attachment details; queued for a re-fetch");
  }
  // The end shows as a page without a next cursor. A backlog that fits in one page therefore takes
  // two calls: one that queues it and one that sets the done flag.
  if (!page->next) {
    attach_meta_scan_done = true;
    co_return;
  }
  for (auto& h : page->headers) {
    // Only this scan skips given-up threads. Other callers of queue_attach_meta_retry can still
    // bring one back, and a complete answer then clears its mark.
    if (!attach_meta_given_up.contains(h.thread_id)) queue_attach_meta_retry(std::move(h));
  }
  attach_meta_page_cursor = std::move(page->next);
}

// Takes threads from the front of the queue, fetches them all, then settles each one: complete,
// queued again or given up. A thread that cannot be fetched does not fail the pass; only a chunk
// that cannot be written does.
boost::asio::awaitable<Result<void, core::ProviderError>> AccountRuntime::attach_meta_backfill_pass(
    std::string mailbox, core::SyncCursor cursor, const writer::EventSink& sink) {
  if (attach_meta_retry.empty()) co_return Result<void, core::ProviderError>();
  const std::size_t n = std::min(kPassThreads, attach_meta_retry.size());
  std::vector<core::ThreadHeader> taken(attach_meta_retry.begin(),
                                        attach_meta_retry.begin() + static_cast<std::ptrdiff_t>(n));
  // Removed by position before the first co_await, so threads queued while the pass is suspended
  // cannot shift the range.
  attach_meta_retry.erase(attach_meta_retry.begin(),
                          attach_meta_retry.begin() + static_cast<std::ptrdiff_t>(n));
  std::map<core::ThreadId, core::ThreadHeader> by_id;
  std::vector<core::ThreadId> ids;
  for (const auto& h : taken) {
    // The fetcher hands back only an id with its messages, so the header is looked up here
    // afterwards. If an id was queued twice, the later header wins.
    by_id.insert_or_assign(h.thread_id, h);
    ids.push_back(h.thread_id);
  }

  std::vector<std::pair<core::ThreadHeader, std::vector<core::Message>>> fetched;
  std::vector<core::ThreadId> failed;
  {
    // The inner scope destroys the fetcher before any result is counted or written.
    ThreadFetcher fetcher(co_await boost::asio::this_coro::executor, provider, std::move(ids),
                          kFetchesInFlight);
    while (auto done = co_await fetcher.next()) {
      if (done->messages) {
        fetched.emplace_back(by_id.at(done->thread_id), std::move(*done->messages));
      } else {
        failed.push_back(std::move(done->thread_id));
      }
    }
  }

  // Returns true when this attempt is the last one. Failed fetches and incomplete answers share
  // the counter, so three of one and two of the other also end it. Giving up erases the counter,
  // so a thread queued again later starts from one.
  auto count_attempt = [&](const core::ThreadId& id) {
    std::uint32_t& attempts = attach_meta_attempts[id];
    // Stops at the maximum instead of wrapping round to zero.
    if (attempts < UINT32_MAX) ++attempts;
    if (attempts < kGiveUpAfter) return false;
    attach_meta_attempts.erase(id);
    attach_meta_given_up.insert(id);
    return true;
  };

  for (const auto& id : failed) {
    if (count_attempt(id)) {
      log(account_id() + "/" + mailbox + ": attachment details for thread " + id.text +
          " could not be fetched after " + std::to_string(kGiveUpAfter) +
          " attempts; dropped until the thread syncs again");
    } else {
      // Goes to a later pass; the set of threads for this one was fixed at the start.
      queue_attach_meta_retry(by_id.at(id));
    }
  }

  std::set<core::ThreadId> resolved;
  std::vector<core::ThreadHeader> chunk_headers;
  std::vector<core::Message> chunk_messages;
  std::vector<core::LocalMessageFacts> facts;
  // Writes the collected chunk. std::exchange leaves both vectors empty for the next chunk, while
  // the facts add up across chunks. The captures live in the closure, so each call must be awaited
  // while this lambda is in scope.
  auto flush = [&]() -> boost::asio::awaitable<Result<void, core::ProviderError>> {
    auto flushed = co_await flush_enrichment_chunk(std::exchange(chunk_headers, {}),
                                                   std::exchange(chunk_messages, {}), account_id(),
                                                   mailbox, cursor, sink);
    if (!flushed) co_return fail(std::move(flushed).error());
    for (auto& f : flushed->second) facts.push_back(std::move(f));
    co_return Result<void, core::ProviderError>();
  };

  for (auto& [header, messages] : fetched) {
    // Copied, because the header is moved into the chunk further down while the id is still
    // needed.
    const core::ThreadId id = header.thread_id;
    // An empty gap means the details are complete. With or without a gap, the header and messages
    // join the chunk, so a partial answer is stored too.
    auto gap = writer::store_writer::attach_meta_gap(header, messages);
    if (!gap) {
      attach_meta_attempts.erase(id);
      attach_meta_given_up.erase(id);
      resolved.insert(id);
    } else if (count_attempt(id)) {
      const bool inline_pictures = *gap == writer::store_writer::AttachMetaGap::InlineImagesMissing;
      if (auto note = attach_meta_give_up_note(account_id(), mailbox, id, inline_pictures)) {
        // The note carries the daemon's informational prefix itself.
        constexpr std::string_view kPrefix = "orlin-mail-engined: ";
        // The log function adds the same prefix, so it is cut off here to appear once in the line.
        log(std::string_view(*note).substr(kPrefix.size()));
      }
    } else {
      queue_attach_meta_retry(header);
    }
    bool listed = false;
    // A thread that was fetched twice gets one header in the chunk. The scan stays short, since
    // the chunk is flushed at eight headers.
    for (const auto& h : chunk_headers) listed = listed || h.thread_id == id;
    if (!listed) chunk_headers.push_back(std::move(header));
    for (auto& m : messages) chunk_messages.push_back(std::move(m));
    if (chunk_headers.size() >= kChunkHeaders) {
      auto flushed = co_await flush();
      if (!flushed) co_return flushed;
    }
  }
  // Writes the remainder: ten fetched threads make a chunk of eight and one of two.
  if (!chunk_headers.empty()) {
    auto flushed = co_await flush();
    if (!flushed) co_return flushed;
  }

  // Runs once, after the last chunk is written, on the facts of all chunks together.
  co_await apply_local_rules(std::move(facts), account_id(), sink);
  if (!resolved.empty()) {
    // A resolved thread may have been queued again meanwhile by the chunk's own check.
    std::erase_if(attach_meta_retry,
                  [&](const core::ThreadHeader& h) { return resolved.contains(h.thread_id); });
  }
  co_return Result<void, core::ProviderError>();
}

}  // namespace orlin::account
