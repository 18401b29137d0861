#include "sync/delta.h"

#include <algorithm>
#include <variant>

namespace orlin::sync {
namespace {

using core::ThreadHeader;
using core::ThreadId;

// Whether a batch's headers each stand for one message of their thread (an IMAP or Graph
// batch lists a header per changed message) rather than for the whole thread (Gmail sends
// whole threads).
enum class Headers { PerMessage, WholeThread };

// Later headers replace earlier ones of the same thread; `updated` comes after `added`. A
// header per message stands for its own message only: the thread's newest message (its
// date, sender, subject, snippet and importance) is then the newest of them, whichever
// came last, the thread has an attachment when any of them has one, and it is in every
// mailbox one of them is in, as the store merges a header into the row it holds. Keeping
// the last alone left a thread whose newest message came before an older one in a window
// (or among the messages rethreading moved) dated and signed by the older one, and a
// conversation whose moved reply sits in Sent or Archive labelled by that folder only,
// though its other messages are in INBOX.
std::map<ThreadId, ThreadHeader> merge(std::vector<ThreadHeader> added,
                                       std::vector<ThreadHeader> updated, Headers kind) {
  std::map<ThreadId, ThreadHeader> merged;
  for (auto* list : {&added, &updated}) {
    for (auto& h : *list) {
      auto it = merged.find(h.thread_id);
      if (it == merged.end()) {
        ThreadId id = h.thread_id;
        merged.emplace(std::move(id), std::move(h));
        continue;
      }
      ThreadHeader& was = it->second;
      if (kind == Headers::PerMessage) {
        h.has_attachment = h.has_attachment || was.has_attachment;
        std::vector<core::FolderRole> labels = std::move(was.labels);
        for (auto& role : h.labels) {
          if (std::find(labels.begin(), labels.end(), role) == labels.end()) {
            labels.push_back(std::move(role));
          }
        }
        h.labels = std::move(labels);
        if (was.last_message_at > h.last_message_at) {
          h.subject = std::move(was.subject);
          h.snippet = std::move(was.snippet);
          h.participants = std::move(was.participants);
          h.importance = was.importance;
          h.last_message_at = was.last_message_at;
        }
      }
      was = std::move(h);
    }
  }
  return merged;
}

}  // namespace

void ThreadStore::insert(ThreadHeader header) {
  const ThreadId id = header.thread_id;
  known_.insert(id);
  const std::uint64_t seq = next_seq_++;
  if (auto it = headers_.find(id); it != headers_.end()) {
    order_.erase(it->second.seq);
    it->second = Cached{std::move(header), seq};
  } else {
    headers_.emplace(id, Cached{std::move(header), seq});
  }
  order_.emplace(seq, id);
  while (headers_.size() > kThreadHeaderCapacity && !order_.empty()) {
    auto oldest = order_.begin();
    headers_.erase(oldest->second);  // the id stays known
    order_.erase(oldest);
  }
}

bool ThreadStore::remove(const ThreadId& id) {
  if (auto it = headers_.find(id); it != headers_.end()) {
    order_.erase(it->second.seq);
    headers_.erase(it);
  }
  return known_.erase(id) > 0;
}

StagedBatch ThreadStore::stage(const core::AccountId& account_id, core::SyncBatch batch) const {
  StagedBatch out;
  out.event.account_id = account_id;
  const Headers kind = std::holds_alternative<core::sync_cursor::Gmail>(batch.cursor)
                           ? Headers::WholeThread
                           : Headers::PerMessage;
  auto merged = merge(std::move(batch.added), std::move(batch.updated), kind);
  for (auto& [id, header] : merged) {
    (known_.contains(id) ? out.event.updated : out.event.added).push_back(header);
    out.apply.headers.push_back(std::move(header));
  }
  // Hash lookups instead of scans over the staged headers and the kept ids, so that a large
  // resync stays linear; the order is still the batch's.
  std::unordered_set<ThreadId> kept;
  for (auto& id : batch.removed) {
    if (!kept.insert(id).second) continue;
    if (!known_.contains(id) && !merged.contains(id)) {
      out.unseen_removed.push_back(std::move(id));
      continue;
    }
    out.event.removed.push_back(std::move(id));
  }
  out.apply.removed = out.event.removed;
  out.event.cursor = std::move(batch.cursor);
  return out;
}

void ThreadStore::commit(StagedApply staged) {
  for (auto& h : staged.headers) insert(std::move(h));
  for (const auto& id : staged.removed) remove(id);
}

void ThreadStore::apply_local(std::vector<ThreadHeader> added, std::vector<ThreadHeader> updated,
                              const std::vector<ThreadId>& removed) {
  // The engine's own headers are read back from the store: whole threads.
  for (auto& [id, header] : merge(std::move(added), std::move(updated), Headers::WholeThread)) {
    insert(std::move(header));
  }
  for (const auto& id : removed) remove(id);
}

const ThreadHeader* ThreadStore::cached(const ThreadId& id) const {
  auto it = headers_.find(id);
  return it == headers_.end() ? nullptr : &it->second.header;
}

const core::SyncCursor* CursorStore::get(std::string_view scope_key) const {
  auto it = cursors_.find(scope_key);
  return it == cursors_.end() ? nullptr : &it->second;
}

void CursorStore::set(std::string_view scope_key, core::SyncCursor cursor) {
  auto it = cursors_.find(scope_key);
  if (it != cursors_.end()) {
    it->second = std::move(cursor);
  } else {
    cursors_.emplace(std::string(scope_key), std::move(cursor));
  }
}

std::optional<core::SyncCursor> CursorStore::reset(std::string_view scope_key) {
  auto it = cursors_.find(scope_key);
  if (it == cursors_.end()) return std::nullopt;
  std::optional<core::SyncCursor> out(std::move(it->second));
  cursors_.erase(it);
  return out;
}

}  // namespace orlin::sync
