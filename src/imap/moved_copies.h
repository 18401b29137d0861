#pragma once
// Where recently moved messages went, and which of several known copies of a message to
// use.
//
// On IMAP a moved message loses its UID: the source expunges it and the destination's UID
// is learned only from a later sync or a search. `MovedCopies` remembers, for a message
// identifier ("imap/" + base58) and the UID it had in the mailbox it left, the source and
// the destination, so that requests still carrying the old UID find the message. A message
// moved on again is followed: after A to B and B to C, its UID in A also leads to C. At most
// 4096 moves are kept; the oldest first recorded goes first. Memory only; the persisted
// index restores its moves at load.
//
// Thread-safe: every operation takes the record's own lock for memory work only.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/provider/error.h"
#include "core/provider/model.h"
#include "imap/session_error.h"

namespace orlin::imap {

class FolderMap;

struct MovedCopyRecord {
  std::string from_mailbox;
  std::string to_mailbox;  // where it went, or where it went from there
  bool operator==(const MovedCopyRecord&) const = default;
};

class MovedCopies {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // The move recorded for the message's UID in the mailbox it left.
  std::optional<MovedCopyRecord> get(std::string_view message_id, std::uint32_t uid) const;

  // A move just made: earlier moves of the message that ended in `from` now end in `to`,
  // then the move is stored as `restore` does.
  void record(std::string_view message_id, std::string_view from, std::uint32_t uid,
              std::string_view to);

  // Stores the move under (message_id, uid); a key recorded before keeps its age.
  void restore(std::string_view message_id, std::string_view from, std::uint32_t uid,
               std::string_view to);

  // The newest recorded move of the message: its source UID and the move.
  std::optional<std::pair<std::uint32_t, MovedCopyRecord>> latest(
      std::string_view message_id) const;

  std::size_t size() const;

 private:
  using Key = std::pair<std::string, std::uint32_t>;
  void store_locked(std::string_view message_id, std::string_view from, std::uint32_t uid,
                    std::string_view to);

  mutable std::mutex mutex_;
  std::deque<Key> order_;  // oldest first recorded at the front
  std::map<Key, MovedCopyRecord, std::less<>> copies_;
};

// How much a copy in a mailbox of this role is preferred: Inbox 0, Sent 1, Drafts 2,
// Archive 3, All 4, Spam 5, Trash 6, custom 7 (lower is better).
int copy_rank(const core::FolderRole& role);

struct CopyLocation {
  std::string mailbox;
  std::uint32_t uid = 0;
  bool operator==(const CopyLocation&) const = default;
};

// Among the copies with `uid`, the one in the best-ranked mailbox; between equal ranks the
// mailbox name first in byte order; between equal names the first met. Roles come from
// `map` when the backend has one, else from the name table. None when no copy has `uid`.
std::optional<CopyLocation> preferred_copy_with_uid(std::span<const CopyLocation> copies,
                                                    std::uint32_t uid, const FolderMap* map);

// A session failure as the provider error of the same class, its text followed by
// " (" + context + ")".
core::ProviderError map_session_with(const SessionError& error, std::string_view context);

}  // namespace orlin::imap
