/*
 * Keeps a bounded table of message moves behind one mutex, and adds helpers that rank copies of a
 * message and word session errors. A map holds the moves and a deque holds the same keys in order
 * of first insertion; both change only in store_locked, which expects the mutex to be held
 * already. Readers return copies, so nothing refers into the map once the lock is released.
 */
#include "imap/moved_copies.h"

#include "imap/folder_map.h"

namespace orlin::imap {

std::optional<MovedCopyRecord> MovedCopies::get(std::string_view message_id,
                                                std::uint32_t uid) const {
  std::lock_guard lock(mutex_);
  const auto it = copies_.find(Key{std::string(message_id), uid});
  if (it == copies_.end()) return std::nullopt;
  return it->second;
}

void MovedCopies::record(std::string_view message_id, std::string_view from, std::uint32_t uid,
                         std::string_view to) {
  std::lock_guard lock(mutex_);
  // Follow the message on: every earlier move of it that ended where it now leaves.
  for (auto& [key, copy] : copies_) {
    // The key's UID is not compared, so the message's moves under other source UIDs are redirected
    // too.
    if (key.first == message_id && copy.to_mailbox == from) copy.to_mailbox = std::string(to);
  }
  store_locked(message_id, from, uid, to);
}

void MovedCopies::restore(std::string_view message_id, std::string_view from, std::uint32_t uid,
                          std::string_view to) {
  std::lock_guard lock(mutex_);
  store_locked(message_id, from, uid, to);
}

void MovedCopies::store_locked(std::string_view message_id, std::string_view from,
                               std::uint32_t uid, std::string_view to) {
  Key key{std::string(message_id), uid};
  MovedCopyRecord copy{std::string(from), std::string(to)};
  // A known key gets a new value only. Pushing it again would put a duplicate in order_, and
  // evicting the older one would erase the live entry.
  if (auto it = copies_.find(key); it != copies_.end()) {
    it->second = std::move(copy);
    return;
  }
  // Copy the key into the map first, then move it into the deque; the other order would insert a
  // moved-from key.
  copies_.emplace(key, std::move(copy));
  order_.push_back(std::move(key));
  while (order_.size() > kCapacity) {
    copies_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<std::pair<std::uint32_t, MovedCopyRecord>> MovedCopies::latest(
    std::string_view message_id) const {
  std::lock_guard lock(mutex_);
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    if (it->first != message_id) continue;
    // at() finds the key because order_ and copies_ hold the same keys whenever the lock is free.
    return std::pair{it->second, copies_.at(*it)};
  }
  return std::nullopt;
}

std::size_t MovedCopies::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

int copy_rank(const core::FolderRole& role) {
  using K = core::FolderRole::Kind;
  switch (role.kind()) {
    case K::Inbox: return 0;
    case K::Sent: return 1;
    case K::Drafts: return 2;
    case K::Archive: return 3;
    case K::All: return 4;
    case K::Spam: return 5;
    case K::Trash: return 6;
    case K::Custom: return 7;
  }
  // Reached when no case matches; such a role ranks last, like a custom folder.
  return 7;
}

std::optional<CopyLocation> preferred_copy_with_uid(std::span<const CopyLocation> copies,
                                                    std::uint32_t uid, const FolderMap* map) {
  const CopyLocation* best = nullptr;
  int best_rank = 0;
  for (const auto& c : copies) {
    if (c.uid != uid) continue;
    const int rank = copy_rank(map != nullptr ? map->role_for(c.mailbox) : mailbox_to_role(c.mailbox));
    if (best == nullptr || rank < best_rank || (rank == best_rank && c.mailbox < best->mailbox)) {
      best = &c;
      best_rank = rank;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

core::ProviderError map_session_with(const SessionError& error, std::string_view context) {
  // The context goes into a copy, so the caller's error stays as it was.
  SessionError with_context = error;
  with_context.text += " (" + std::string(context) + ")";
  return to_provider_error(with_context);
}

}  // namespace orlin::imap
