// Moves, expunges and mailbox resets of the message index: moved marks, tombstones, body
// re-pointing and the retirement of messages that lost their last copy.
#include <algorithm>

#include "imap/ids.h"
#include "imap/message_index.h"

namespace orlin::imap {

// Works in two steps: earlier marks of this message that point at `source` are redirected, then
// the source copy itself is marked. With A/5 already marked as moved to B, moving B/9 on to C
// turns A/5's mark into C, marks B/9 with C, and returns A/5, then B/9.
std::vector<Copy> MessageIndex::note_moved(std::string_view message_id, std::string_view source,
                                           std::uint32_t source_uid, std::string_view destination) {
  auto matches = [&](std::string_view key) {
    return ids::published_message_id(account_id_, key) == message_id;
  };
  std::vector<Copy> result;
  // A message moved from A to the source earlier and now on to the destination: its copy in
  // A is now marked as moved to the destination.
  for (auto& [copy, dest] : m_.moved) {
    if (dest != source) continue;
    auto key = m_.key_by_copy.find(copy);
    // The owner is checked against `message_id`, since other messages may also have been moved
    // into `source`; their marks must keep their destination. A mark whose copy has no key is left
    // as it is.
    if (key == m_.key_by_copy.end() || !matches(key->second)) continue;
    dest = std::string(destination);
    result.push_back(copy);
  }
  // Chained marks come out of a hash map: give them a stable order.
  std::sort(result.begin(), result.end());

  Copy moved{std::string(source), source_uid};
  auto key = m_.key_by_copy.find(moved);
  // A source UID that is unknown, or that belongs to another message, gets no mark; chained marks
  // found above are still returned and journaled.
  if (key != m_.key_by_copy.end() && matches(key->second)) {
    auto mark = m_.moved.find(moved);
    if (mark == m_.moved.end()) {
      m_.moved.emplace(moved, std::string(destination));
      result.push_back(moved);
    } else if (mark->second != destination) {
      mark->second = std::string(destination);
      result.push_back(moved);
    }
    repoint_body(key->second);
  }
  for (const auto& c : result) journal_upsert(c.mailbox, c.uid);
  return result;
}

std::optional<std::string> MessageIndex::moved_to(std::string_view mailbox,
                                                  std::uint32_t uid) const {
  auto it = m_.moved.find(Copy{std::string(mailbox), uid});
  if (it == m_.moved.end()) return std::nullopt;
  return it->second;
}

std::vector<MovedCopy> MessageIndex::moved_copies() const {
  std::vector<MovedCopy> out;
  for (const auto& [copy, dest] : m_.moved) {
    auto key = m_.key_by_copy.find(copy);
    if (key == m_.key_by_copy.end()) continue;
    out.push_back(MovedCopy{copy.mailbox, copy.uid, key->second.str(), dest});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Acts only when the body copy is marked moved, and picks the lowest unmarked copy. When every
// copy is marked, the body stays where it is, so that it still names one of the message's copies.
void MessageIndex::repoint_body(std::string_view key) {
  auto meta = m_.messages.find(key);
  if (meta == m_.messages.end()) return;
  auto& body = meta->second;
  if (!m_.moved.contains(Copy{body.mailbox, body.uid})) return;
  auto set = m_.copies.find(key);
  // `copies` files only messages with several copies; a message with one has nowhere else to
  // point.
  if (set == m_.copies.end()) return;
  for (const auto& c : set->second) {
    if (!m_.moved.contains(c)) {
      body.mailbox = intern(c.mailbox);
      body.uid = c.uid;
      body.size.reset();
      return;
    }
  }
}

std::optional<Vanished> MessageIndex::vanish(std::string_view mailbox, std::uint32_t uid,
                                             std::uint64_t observed_mark, std::uint64_t base_mark) {
  Copy copy{std::string(mailbox), uid};
  if (auto gone = m_.tombstones.find(copy); gone != m_.tombstones.end()) {
    const auto& g = gone->second;
    Vanished out{g.key, g.thread, std::nullopt};
    if (g.last_copy) out.removed_message = ids::published_message_id(account_id_, g.key);
    return out;
  }
  auto owner = m_.key_by_copy.find(copy);
  if (owner == m_.key_by_copy.end()) return std::nullopt;
  // Taking the handle out leaves the map entry hollow, so the entry is dropped at once. This local
  // handle keeps the key's text usable after `retire` has erased the message.
  const SharedText key = std::move(owner->second);
  drop_copy_owner(copy);

  // Read before `retire`, which erases the key's thread; the tombstone must keep the thread as it
  // was when the copy went. Stays empty for a message not yet placed.
  std::string thread;
  if (auto t = m_.thread_of.find(key); t != m_.thread_of.end()) thread = t->second.str();
  m_.moved.erase(copy);

  Vanished out{key.str(), thread, std::nullopt};
  const bool last = detach_copy(copy, key);
  if (last) {
    retire(key);
    out.removed_message = ids::published_message_id(account_id_, key);
  }
  m_.tombstones.insert_or_assign(copy,
                                 Gone{key.str(), thread, observed_mark, base_mark, 0, last});
  // An upsert, not a removal: the stored entry becomes the tombstone, and `settle_tombstones`
  // journals the removal later.
  journal_upsert(copy.mailbox, copy.uid);
  return out;
}

// With base 10 and observed 12, a current mark of 11 keeps the tombstone and 12 drops it. With
// base and observed both 12, the first call at mark 12 only counts a pass and the second drops it.
void MessageIndex::settle_tombstones(std::string_view mailbox, std::uint64_t current_mark) {
  // Gathered first, because erasing inside the loop would invalidate its iterator.
  std::vector<std::uint32_t> due;
  for (auto& [copy, gone] : m_.tombstones) {
    if (copy.mailbox != mailbox || gone.observed_mark > current_mark) continue;
    if (gone.base_mark < gone.observed_mark) {
      due.push_back(copy.uid);
      continue;
    }
    // Observed without progress of the mark: one extra pass before it goes.
    gone.settle_passes += 1;  // unsigned: wraps at the 32-bit limit
    if (gone.settle_passes >= 2) due.push_back(copy.uid);
  }
  if (due.empty()) return;
  auto upserts = m_.pending_upserts.find(mailbox);
  auto removals = m_.pending_removals.find(mailbox);
  if (removals == m_.pending_removals.end()) {
    removals =
        m_.pending_removals.emplace(std::string(mailbox), std::map<std::uint32_t, std::uint64_t>{})
            .first;
  }
  for (auto uid : due) {
    m_.tombstones.erase(Copy{std::string(mailbox), uid});
    removals->second[uid] = ++journal_seq_;
    // A UID now journaled for removal must not also be handed over as an upsert of the tombstone
    // just dropped.
    if (upserts != m_.pending_upserts.end()) upserts->second.erase(uid);
  }
  if (upserts != m_.pending_upserts.end() && upserts->second.empty()) {
    m_.pending_upserts.erase(upserts);
  }
}

void MessageIndex::clear_mailbox(std::string_view mailbox) {
  // A snapshot, since `drop_copy_owner` changes the very UID set being walked.
  std::vector<std::pair<Copy, SharedText>> held;
  if (auto uids = m_.uids_by_mailbox.find(mailbox); uids != m_.uids_by_mailbox.end()) {
    // Ascending UIDs keep re-pointing reproducible.
    for (std::uint32_t uid : uids->second) {
      Copy copy{std::string(mailbox), uid};
      SharedText key = m_.key_by_copy.at(copy);
      held.emplace_back(std::move(copy), std::move(key));
    }
  }
  for (const auto& [copy, key] : held) {
    drop_copy_owner(copy);
    m_.moved.erase(copy);
    // A message with copies elsewhere survives with its body re-pointed. One with two copies here
    // loses the first, then is retired with the second.
    if (detach_copy(copy, key) && m_.messages.contains(key)) retire(key);
  }
  std::erase_if(m_.tombstones, [&](const auto& t) { return t.first.mailbox == mailbox; });
  // The journal is cleared after the loop, so anything the loop journaled for this mailbox goes
  // too.
  if (auto it = m_.pending_upserts.find(mailbox); it != m_.pending_upserts.end()) {
    m_.pending_upserts.erase(it);
  }
  if (auto it = m_.pending_removals.find(mailbox); it != m_.pending_removals.end()) {
    m_.pending_removals.erase(it);
  }
  if (auto it = m_.uid_validity.find(mailbox); it != m_.uid_validity.end()) {
    m_.uid_validity.erase(it);
  }
}

// The key is taken by value, so its text outlives the map entries erased here. Related keys must
// be gathered before the reverse sets are changed, and threaded again only once the message is out
// of every map.
void MessageIndex::retire(SharedText key) {
  // Everything that shared a group with the message may fall apart without it.
  std::vector<std::string> seeds;
  auto gather = [&](const KeyMap<KeySet>& reverse, std::string_view at) {
    auto it = reverse.find(at);
    if (it != reverse.end()) seeds.insert(seeds.end(), it->second.begin(), it->second.end());
  };
  if (auto a = m_.ancestry_root_of.find(key); a != m_.ancestry_root_of.end()) {
    gather(m_.keys_by_ancestry_root, a->second);
  }
  if (auto r = m_.root_of.find(key); r != m_.root_of.end()) gather(m_.keys_by_root, r->second);
  // Messages can be grouped under this message's own id even when it was itself placed under
  // another root, so both groupings are searched by that id as well.
  gather(m_.keys_by_ancestry_root, canonical_root(key));
  gather(m_.keys_by_root, canonical_root(key));

  if (auto meta = m_.messages.find(key); meta != m_.messages.end()) {
    const auto s = normalize_subject(meta->second.headers.subject.value_or(""));
    if (auto set = m_.keys_by_subject.find(s); set != m_.keys_by_subject.end()) {
      set->second.erase(key);
      seeds.insert(seeds.end(), set->second.begin(), set->second.end());
      if (set->second.empty()) m_.keys_by_subject.erase(set);
    }
  }
  if (auto t = m_.thread_of.find(key); t != m_.thread_of.end()) {
    if (!vacated_.contains(t->second)) vacated_.emplace(t->second);
  }
  // A retired key is no longer live, so it must not be reported as moved to another thread.
  if (auto r = rethreaded_.find(key); r != rethreaded_.end()) rethreaded_.erase(r);
  auto unset = [&](KeyTextMap& forward, KeyMap<KeySet>& reverse) {
    auto it = forward.find(key);
    if (it == forward.end()) return;
    // The forward value names the reverse set, so the forward entry has to be erased last.
    if (auto set = reverse.find(it->second); set != reverse.end()) {
      set->second.erase(key);
      if (set->second.empty()) reverse.erase(set);
    }
    forward.erase(it);
  };
  unset(m_.ancestry_root_of, m_.keys_by_ancestry_root);
  unset(m_.root_of, m_.keys_by_root);
  unset(m_.thread_of, m_.thread_keys);
  m_.messages.erase(key);
  m_.copies.erase(key);

  // The key was a member of its own groups and is no longer a message to place. Other keys may
  // appear several times, once for each group they shared.
  std::erase(seeds, key);
  rethread_region(std::move(seeds));
}

}  // namespace orlin::imap
