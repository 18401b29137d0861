// Sync: the full pass, the history delta, the chunked thread listing and its backfill.

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "core/text.h"
#include "gmail/backend.h"
#include "gmail/codecs.h"
#include "gmail/model.h"

namespace orlin::gmail {

using core::ProviderError;
using core::json::Value;

namespace {

constexpr std::uint32_t kStallRestartAfter = 3;  // failed listings from one token
constexpr std::uint64_t kMaxPageSize = 100;
// Together with the page size this caps one chunk at 8 × 100 = 800 listed threads, even if
// thread_chunk_ asks for more.
constexpr std::uint64_t kMaxPagesPerChunk = 8;
constexpr std::uint64_t kMaxHistoryPages = 200;  // 20,000 records at Gmail's default page

core::ThreadId thread_id_of(const std::string& gmail_id) {
  return core::ThreadId{std::string(kIdPrefix) + gmail_id};
}

// A set, because one thread often turns up in several records and should be fetched once. Entries
// without a message or a thread id are skipped.
void collect_threads(const Value& record, std::string_view key, std::set<std::string>& into) {
  const auto* entries = array_member(record, key);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const Value* message = member(entry, "message");
    if (!message) continue;
    if (const std::string* thread = string_member(*message, "threadId")) into.insert(*thread);
  }
}

}  // namespace

// One history record into the added, labelled and emptied thread sets.
void collect_history_record(const Value& record, std::set<std::string>& added,
                            std::set<std::string>& labelled, std::set<std::string>& emptied) {
  // Labels gained and labels lost go into the same set, since either way the thread is simply read
  // again. A thread in `emptied` is no more than a candidate: a deleted message says nothing about
  // the others in its thread, so sync_incremental checks before it reports a removal.
  collect_threads(record, "messagesAdded", added);
  collect_threads(record, "labelsAdded", labelled);
  collect_threads(record, "labelsRemoved", labelled);
  collect_threads(record, "messagesDeleted", emptied);
}

// Works on message ids, where collect_threads works on thread ids: a message can go while its
// thread stays. Ids that are blank after trimming are dropped.
void collect_deleted_message_ids(const Value& record, std::set<std::string>& deleted) {
  const auto* entries = array_member(record, "messagesDeleted");
  if (!entries) return;
  for (const auto& entry : *entries) {
    const Value* message = member(entry, "message");
    if (!message) continue;
    const std::string* id = string_member(*message, "id");
    if (!id) continue;
    std::string trimmed(core::trim_white_space(*id));
    if (!trimmed.empty()) deleted.insert(std::move(trimmed));
  }
}

core::ProviderOp<Value> GmailBackend::thread_metadata(std::string thread_id) {
  return get_json("/threads/" + url_encode(thread_id) +
                  "?format=metadata&metadataHeaders=From&metadataHeaders=Subject");
}

// No cursor means a first pass. A Gmail cursor carries two positions, the history id for changes
// and the page token for older threads still to be listed, and both go on to the incremental pass.
core::ProviderOp<core::SyncBatch> GmailBackend::sync(std::optional<core::SyncCursor> cursor) {
  if (!cursor) co_return co_await sync_full();
  if (const auto* g = std::get_if<core::sync_cursor::Gmail>(&*cursor)) {
    co_return co_await sync_incremental(g->history_id, g->backfill_page_token);
  }
  co_return fail(ProviderError::unsupported("Gmail backend given a non-Gmail cursor: " +
                                            core::diagnostic(*cursor)));
}

core::ProviderOp<core::SyncBatch> GmailBackend::sync_full() {
  // The history id is read before the threads are listed. If it is 500 here and a message arrives
  // at 510 during the listing, the next delta starts from 500 and reports it; read afterwards, the
  // id could skip that change.
  auto profile = co_await get_json("/profile");
  if (!profile) co_return fail(std::move(profile).error());
  const Value* hid = member(*profile, "historyId");
  const auto history_id = hid ? as_u64(*hid) : std::nullopt;
  if (!history_id) co_return fail(ProviderError::remote("profile missing historyId"));
  std::vector<core::ThreadHeader> headers;
  core::SyncBatch batch;
  auto next = co_await list_threads_chunk(std::nullopt, &headers, &batch.message_states);
  if (!next) co_return fail(std::move(next).error());
  batch.added = std::move(headers);
  // This pass lists the first chunk only. The token left over goes into the cursor, and each later
  // sync_incremental drains one more chunk; an empty token means the listing is complete.
  batch.cursor = core::sync_cursor::Gmail{*history_id, std::move(*next)};
  co_return batch;
}

core::ProviderOp<std::optional<std::string>> GmailBackend::list_threads_chunk(
    std::optional<std::string> token, std::vector<core::ThreadHeader>* headers,
    std::vector<core::ListedMessageState>* states) {
  // At least one, so that a chunk size of zero still makes progress.
  const std::uint64_t want = std::max<std::uint64_t>(thread_chunk_, 1);
  std::uint64_t listed = 0;
  std::uint64_t pages = 0;
  std::set<std::string> seen;
  // The starting token counts as seen, so a first page that hands back the same token is caught at
  // once.
  if (token) seen.insert(*token);
  std::vector<core::ThreadHeader> collected;
  std::optional<std::string> current = std::move(token);
  for (;;) {
    // The loop goes on only while listed < want, so the subtraction cannot wrap. With want = 250
    // and full pages the sizes are 100, 100 and 50.
    const std::uint64_t page_size = std::clamp<std::uint64_t>(want - listed, 1, kMaxPageSize);
    std::string path = "/threads?maxResults=" + std::to_string(page_size);
    if (current) path += "&pageToken=" + url_encode(*current);
    ++pages;
    auto answer = co_await get_json(std::move(path));
    if (!answer) co_return fail(std::move(answer).error());
    std::optional<std::string> next;
    // The token has to be copied out before the answer is moved into the hydration below.
    if (const std::string* t = string_member(*answer, "nextPageToken"); t && !t->empty()) next = *t;
    auto count = co_await hydrate_thread_list_into(std::move(*answer), &collected, states);
    if (!count) co_return fail(std::move(count).error());
    // Counts the ids Gmail listed, not the headers gained, so threads that vanished in between
    // still use up the chunk.
    listed += *count;
    if (next) {
      if (seen.contains(*next)) {
        co_return fail(
            ProviderError::remote("Gmail threads.list returned a non-advancing pageToken after " +
                                  std::to_string(pages) + " page(s)"));
      }
      seen.insert(*next);
    }
    current = std::move(next);
    // Ends when the chunk is full, when the listing is over or after eight pages. The page limit
    // also stops a run of empty pages that each still carry a new token.
    if (!(listed < want && current && pages < kMaxPagesPerChunk)) break;
  }
  // Headers reach the caller only after every page succeeded, so a failure halfway leaves the
  // caller's list as it was.
  for (auto& h : collected) headers->push_back(std::move(h));
  co_return current;
}

core::ProviderOp<std::size_t> GmailBackend::hydrate_thread_list_into(
    Value answer, std::vector<core::ThreadHeader>* headers,
    std::vector<core::ListedMessageState>* states) {
  std::vector<std::string> ids;
  if (const auto* threads = array_member(answer, "threads")) {
    for (const auto& t : *threads) {
      if (const std::string* id = string_member(t, "id")) ids.push_back(*id);
    }
  }
  for (const auto& id : ids) {
    auto thread = co_await thread_metadata(id);
    if (!thread) {
      // The thread was deleted between the listing and this request, so it is skipped. Any other
      // error ends the chunk, because going on would leave a gap the page token has already
      // passed.
      if (thread.error().kind() == ProviderError::Kind::NotFound) continue;
      co_return fail(std::move(thread).error());
    }
    if (auto header = thread_to_header(*thread, account_id_.text)) {
      headers->push_back(std::move(*header));
    }
    if (states) std::ranges::move(thread_message_states(*thread), std::back_inserter(*states));
  }
  // The number of ids listed, including those skipped above; list_threads_chunk measures its
  // progress by it.
  co_return ids.size();
}

bool GmailBackend::take_page_capped() {
  std::lock_guard lock(mutex_);
  // Reading clears the flag, so each capped pass is reported once.
  return std::exchange(page_capped_, false);
}

core::ProviderOp<core::SyncBatch> GmailBackend::sync_incremental(
    std::uint64_t history_id, std::optional<std::string> backfill) {
  // Starts at the old position, so an answer without a readable historyId leaves the cursor where
  // it was instead of losing it.
  std::uint64_t latest = history_id;
  std::optional<std::string> page;
  std::set<std::string> added;
  std::set<std::string> labelled;
  std::set<std::string> emptied;
  std::set<std::string> deleted;
  std::set<std::string> seen;
  for (std::uint64_t pages = 1;; ++pages) {
    // Each page repeats the original startHistoryId; the page token alone moves the listing on.
    std::string path = "/history?startHistoryId=" + std::to_string(history_id);
    if (page) path += "&pageToken=" + url_encode(*page);
    auto answer = co_await get_json(std::move(path));
    if (!answer) {
      // History this old is gone: the account task starts the scope over with a full pass
      // and removes, once that listing is complete, what it did not list again.
      if (answer.error().kind() == ProviderError::Kind::NotFound) {
        co_return fail(ProviderError::cursor_invalid());
      }
      co_return fail(std::move(answer).error());
    }
    if (const auto* records = array_member(*answer, "history")) {
      for (const auto& record : *records) {
        collect_history_record(record, added, labelled, emptied);
        collect_deleted_message_ids(record, deleted);
      }
    }
    if (const Value* hid = member(*answer, "historyId")) {
      if (auto n = as_u64(*hid)) latest = *n;
    }
    const std::string* next = string_member(*answer, "nextPageToken");
    if (!next || next->empty()) break;
    if (!seen.insert(*next).second) {
      co_return fail(
          ProviderError::remote("Gmail history.list returned a non-advancing pageToken after " +
                                std::to_string(pages) + " page(s)"));
    }
    // A gap this long costs less as a full pass, which also removes what went meanwhile.
    // Such a pass is paced like a failed one (take_page_capped): a listing whose tokens never
    // end would otherwise turn every cycle into a full pass.
    if (pages >= kMaxHistoryPages) {
      std::lock_guard lock(mutex_);
      page_capped_ = true;
      co_return fail(ProviderError::cursor_invalid());
    }
    page = *next;
  }
  // A thread with new mail is fetched below in any case, and that fetch reports it as removed if
  // it has gone by then.
  for (const auto& id : added) emptied.erase(id);

  core::SyncBatch batch;
  for (const auto& id : emptied) {
    auto thread = co_await thread_metadata(id);
    if (!thread) {
      if (thread.error().kind() != ProviderError::Kind::NotFound) {
        co_return fail(std::move(thread).error());
      }
      batch.removed.push_back(thread_id_of(id));
      continue;
    }
    // A header means the thread lost some messages but not all. Without one it is treated as
    // removed, just like a thread Gmail no longer finds.
    if (thread_to_header(*thread, account_id_.text)) {
      labelled.insert(id);  // still has messages: fetched again below
    } else {
      batch.removed.push_back(thread_id_of(id));
    }
  }
  // Threads with new mail come first, then those with label changes alone; a thread in both sets
  // is fetched once.
  std::vector<std::string> order(added.begin(), added.end());
  for (const auto& id : labelled) {
    if (!added.contains(id)) order.push_back(id);
  }
  for (const auto& id : order) {
    auto thread = co_await thread_metadata(id);
    if (!thread) {
      if (thread.error().kind() != ProviderError::Kind::NotFound) {
        co_return fail(std::move(thread).error());
      }
      batch.removed.push_back(thread_id_of(id));
      continue;
    }
    if (auto header = thread_to_header(*thread, account_id_.text)) {
      batch.added.push_back(std::move(*header));
    }
    std::ranges::move(thread_message_states(*thread), std::back_inserter(batch.message_states));
  }
  std::optional<std::string> next_backfill;
  if (backfill) {
    // Runs last, because it needs the finished added and removed lists to leave those threads out.
    // A failure here fails the whole batch, so no cursor is handed out and the same history is
    // read again next time.
    auto next = co_await drain_backfill_chunk(*backfill, &batch.added, &batch.removed,
                                              &batch.message_states);
    if (!next) co_return fail(std::move(next).error());
    next_backfill = std::move(*next);
  }
  for (const auto& id : deleted) {
    batch.removed_messages.push_back(core::MessageId{std::string(kIdPrefix) + id});
  }
  batch.cursor = core::sync_cursor::Gmail{latest, std::move(next_backfill)};
  co_return batch;
}

core::ProviderOp<std::optional<std::string>> GmailBackend::drain_backfill_chunk(
    std::string token, std::vector<core::ThreadHeader>* headers,
    const std::vector<core::ThreadId>* removed, std::vector<core::ListedMessageState>* states) {
  std::uint32_t count = 0;
  {
    std::lock_guard lock(mutex_);
    // The count belongs to one token; a different token starts from zero. The lock is released
    // before the listing is awaited.
    if (backfill_stall_ && backfill_stall_->first == token) count = backfill_stall_->second;
  }
  // After three failed listings from the same token, list from the newest threads again.
  std::optional<std::string> start;
  // Counts 0, 1 and 2 still use the token. The third failure stores 3, so the fourth attempt is
  // the first to start from the newest threads.
  if (count < kStallRestartAfter) start = token;
  std::vector<core::ThreadHeader> chunk;
  auto next = co_await list_threads_chunk(std::move(start), &chunk, states);
  if (!next) {
    std::lock_guard lock(mutex_);
    // Stored under the cursor's token even if this attempt ignored it, so that a failed restart is
    // followed by another restart and not by the stalled token.
    backfill_stall_ = std::make_pair(token, count + 1);
    co_return fail(std::move(next).error());
  }
  {
    std::lock_guard lock(mutex_);
    backfill_stall_.reset();
  }
  for (auto& h : chunk) {
    // `headers` already holds what the history delta just fetched, and it grows in this loop, so a
    // thread listed twice in the chunk is also added once. Threads the delta reported as removed
    // must not come back through the older listing.
    const bool known =
        std::any_of(headers->begin(), headers->end(),
                    [&](const core::ThreadHeader& o) { return o.thread_id == h.thread_id; });
    const bool gone = std::find(removed->begin(), removed->end(), h.thread_id) != removed->end();
    if (!known && !gone) headers->push_back(std::move(h));
  }
  co_return std::move(*next);
}

std::optional<std::pair<std::string, std::uint32_t>> GmailBackend::backfill_stall() {
  std::lock_guard lock(mutex_);
  return backfill_stall_;
}

}  // namespace orlin::gmail
