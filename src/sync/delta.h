#pragma once
// The per-account in-memory sync state that lives beside a provider in the account
// runtime: which threads the account holds, the most recently seen thread headers, and the
// current cursor of every sync scope.
//
// `ThreadStore` turns each sync batch into the "delta" event for the host, sorting the
// batch's threads into added (new to the account) and updated (already held), and records
// the batch only once the caller commits it, after the batch was persisted. It starts empty
// with every runtime and is never seeded from the database, so after a restart every
// thread of a batch counts as added and a removal is announced only if the thread is known
// here or is among the batch's own headers. A removal of a thread this run has not seen is
// still handed back apart (`StagedBatch::unseen_removed`): the database may hold the thread
// from an earlier run, and only the database can tell whether the host must hear of it.
//
// Memory: the header cache holds at most kThreadHeaderCapacity headers, evicting the one
// inserted longest ago; the set of known ids grows with the account (eviction keeps an id
// known).
//
// Both stores are plain single-owner values: one account runtime's task uses them, one
// operation at a time, and nothing is persisted here.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/protocol/events.h"
#include "core/provider/cursor.h"
#include "core/provider/model.h"

namespace orlin::sync {

inline constexpr std::size_t kThreadHeaderCapacity = 2048;

// What commit() needs to record a staged batch.
struct StagedApply {
  std::vector<core::ThreadHeader> headers;  // the batch's merged headers, ascending id order
  std::vector<core::ThreadId> removed;      // the same removals as the delta event

  bool operator==(const StagedApply&) const = default;
};

// The result of staging one batch: the event for the host, what to commit, and the
// removals the event leaves out because this run never saw their thread (in the batch's
// order, once each). Those still belong in the store's write: a thread stored before a
// restart is otherwise never removed.
struct StagedBatch {
  core::engine_event::Delta event;
  StagedApply apply;
  std::vector<core::ThreadId> unseen_removed;
};

class ThreadStore {
 public:
  // Empty: no known ids, no headers.
  ThreadStore() = default;

  // Remembers a header as the most recent one (a cached thread moves to the front),
  // evicting the oldest header once more than kThreadHeaderCapacity are cached.
  void insert(core::ThreadHeader header);

  // Forgets a thread entirely. Whether it was known.
  bool remove(const core::ThreadId& id);

  // Classifies a batch without changing the store. Headers are merged by thread id (a later
  // one replaces an earlier one; `updated` wins over `added`) and listed in ascending id
  // order, as added when unknown and as updated when known. Removals keep the batch's order,
  // once each, and only for ids that are known or among the merged headers. The batch's
  // removed messages are dropped; its cursor becomes the event's.
  StagedBatch stage(const core::AccountId& account_id, core::SyncBatch batch) const;

  // Records a staged batch: inserts its headers in order, then removes its removals.
  void commit(StagedApply staged);

  // Records a change the engine made itself (e.g. a discarded draft): headers merged as in
  // stage() and inserted in ascending id order, then the ids removed. The caller builds its
  // own event.
  void apply_local(std::vector<core::ThreadHeader> added, std::vector<core::ThreadHeader> updated,
                   const std::vector<core::ThreadId>& removed);

  bool knows(const core::ThreadId& id) const { return known_.contains(id); }
  // The cached header of a thread, or null when it is not cached (unknown or evicted).
  const core::ThreadHeader* cached(const core::ThreadId& id) const;
  std::size_t known_count() const { return known_.size(); }
  std::size_t cached_count() const { return headers_.size(); }

 private:
  struct Cached {
    core::ThreadHeader header;
    std::uint64_t seq = 0;  // its key in order_
  };

  std::unordered_set<core::ThreadId> known_;
  std::unordered_map<core::ThreadId, Cached> headers_;
  // Insertion sequence to id; the smallest key is the least recently inserted header.
  std::map<std::uint64_t, core::ThreadId> order_;
  std::uint64_t next_seq_ = 0;  // never reused
};

// The current cursor of every sync scope, by scope key (compared byte by byte).
class CursorStore {
 public:
  // The cursor held for the key, or null.
  const core::SyncCursor* get(std::string_view scope_key) const;
  // Stores a cursor, replacing any cursor held for the key.
  void set(std::string_view scope_key, core::SyncCursor cursor);
  // Removes and hands back the key's cursor (none when there was none), so that the
  // scope's next pass starts from scratch.
  std::optional<core::SyncCursor> reset(std::string_view scope_key);

 private:
  std::map<std::string, core::SyncCursor, std::less<>> cursors_;
};

}  // namespace orlin::sync
