#pragma once
// The small records the sync side of an account runtime hands back: what a sync cycle tells
// the account loop, what one mailbox sync tells the cycle, what a dropped cursor allows,
// and one portion of held-back threads on its way into the store. Plain values, but for the
// window a pass stores with its first bodies, which carries what to do once it is stored.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/provider/cursor.h"
#include "core/provider/model.h"
#include "core/rules/local_rule.h"

namespace orlin::account {

namespace sync_cycle_outcome {
// No mailbox failed (or held-back threads were landed).
struct Complete {
  bool run_again = false;  // start the next cycle at once
  bool changed = false;    // the cycle found something new
  // A pass stopped at a page cap of the provider: the next cycle waits as after a failed one.
  bool page_capped = false;
  bool operator==(const Complete&) const = default;
};
// Some mailboxes failed; the cycle still counts as done.
struct Partial {
  std::uint64_t failed_folders = 0;
  bool run_again = false;
  bool changed = false;
  bool page_capped = false;
  bool operator==(const Partial&) const = default;
};
}  // namespace sync_cycle_outcome

// The result of a good sync cycle. The account loop treats both cases alike.
using SyncCycleOutcome = std::variant<sync_cycle_outcome::Complete, sync_cycle_outcome::Partial>;

inline bool run_again(const SyncCycleOutcome& o) {
  return std::visit([](const auto& c) { return c.run_again; }, o);
}
inline bool page_capped(const SyncCycleOutcome& o) {
  return std::visit([](const auto& c) { return c.page_capped; }, o);
}
inline bool changed(const SyncCycleOutcome& o) {
  return std::visit([](const auto& c) { return c.changed; }, o);
}

// What one mailbox sync reports to its cycle.
struct MailboxSyncOutcome {
  bool run_again = false;  // the provider's pass is unfinished, or threads were held back
  bool changed = false;    // the announced delta added, updated or removed a thread
  bool operator==(const MailboxSyncOutcome&) const = default;
};

// What may follow a cursor the provider refused: a new pass from `cursor` (none: from
// scratch), or nothing at all.
struct CursorRestart {
  bool restart = false;
  std::optional<core::SyncCursor> cursor;
  bool operator==(const CursorRestart&) const = default;
};

// Adjacent held-back threads of one mailbox, landed together under the cursor of the first.
struct BackfillGroup {
  std::string mailbox;
  core::SyncCursor cursor;
  std::vector<core::ThreadHeader> headers;
  bool operator==(const BackfillGroup&) const = default;
};

// What storing one chunk of enriched threads leaves to do: the headers whose attachment
// details are still incomplete, and the facts of the stored messages for the local rules.
using EnrichedChunk =
    std::pair<std::vector<core::ThreadHeader>, std::vector<core::LocalMessageFacts>>;

// Where the messages of fetched threads are, for a provider that names each one's folder:
// the threads whose labels are the folders of their messages, those some of whose messages
// were left for a folder's pass that has not begun, and the folders they were left for, each
// once with the headers of the threads left owed its messages.
struct FolderPlacement {
  std::vector<core::ThreadId> whole_labels;
  std::set<core::ThreadId> partial;
  std::vector<std::pair<core::FolderRole, std::vector<core::ThreadHeader>>> awaited;
};

// A sync window whose headers, removals and cursor are stored in the transaction of its
// first chunk of bodies rather than in one of their own. `stored` runs once they are
// committed, before that chunk is announced; `done` tells whether it ran. With `ahead`, the
// provider may take the pass of that cursor (the window's own) while the transaction runs
// (MailProvider::sync_ahead), for the next cycle.
struct HeldWindow {
  core::SyncBatch batch;
  std::function<boost::asio::awaitable<void>()> stored;
  bool done = false;
  std::optional<core::SyncCursor> ahead;
};

}  // namespace orlin::account
