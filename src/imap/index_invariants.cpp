/*
 * Cross-checks the maps inside the message index against each other and returns one line of text
 * for each disagreement, changing nothing. Relations kept both as a map and as its reverse are
 * walked from both sides, because an entry missing on one side shows only when starting from the
 * other. The checks run to the end instead of stopping at the first failure, so one bad entry may
 * be reported by several of them. Copies come first, then body copies, tombstones and moved marks,
 * and last placement, subjects and thread ids.
 */
#include "imap/index_invariants.h"

#include <fmt/format.h>

#include "imap/ids.h"

namespace orlin::imap::testing {

namespace {

std::string copy_text(const Copy& c) { return fmt::format("{}/{}", c.mailbox, c.uid); }

// forward[key] = value  <=>  key in reverse[value]; no empty reverse set.
void check_reverse(const KeyTextMap& forward, const KeyMap<KeySet>& reverse,
                   std::string_view what, std::vector<std::string>& out) {
  // Both directions are needed. With a -> X in `forward` and a filed only under Y in `reverse`,
  // this loop reports a as missing under X and the next reports it in the set of Y. A key filed
  // under both X and Y is caught by the second loop alone.
  for (const auto& [key, value] : forward) {
    auto set = reverse.find(value);
    if (set == reverse.end() || !set->second.contains(key)) {
      out.push_back(fmt::format("{}: key {} is missing from the set under {}", what, key, value));
    }
  }
  for (const auto& [value, keys] : reverse) {
    if (keys.empty()) out.push_back(fmt::format("{}: empty set under {}", what, value));
    for (const auto& key : keys) {
      auto f = forward.find(key);
      if (f == forward.end() || f->second != value) {
        out.push_back(
            fmt::format("{}: key {} is in the set under {} but maps elsewhere", what, key, value));
      }
    }
  }
}

}  // namespace

std::vector<std::string> invariant_violations(const MessageIndex& index) {
  const auto& m = index.maps();
  std::vector<std::string> out;

  // 1. key_by_copy and the copies of the live keys describe the same copies.
  for (const auto& [copy, key] : m.key_by_copy) {
    if (!index.copies_of(key).contains(copy)) {
      out.push_back(fmt::format("copy {} of {} is not in its copies", copy_text(copy), key));
    }
  }
  // A set is filed here only for a key with two or more copies, so a set of one breaks the rule
  // just as an empty one does. The loops around this one ask copies_of() instead, which has to
  // answer for single-copy keys too.
  for (const auto& [key, set] : m.copies) {
    if (set.size() < 2) out.push_back(fmt::format("copy set of {} holds {}", key, set.size()));
    if (!m.messages.contains(key)) out.push_back(fmt::format("copies of retired key {}", key));
  }
  for (const auto& [key, meta] : m.messages) {
    for (const auto& c : index.copies_of(key)) {
      auto owner = m.key_by_copy.find(c);
      if (owner == m.key_by_copy.end() || owner->second != key) {
        out.push_back(fmt::format("copy {} of {} belongs to another key", copy_text(c), key));
      }
    }
  }
  // 6. The UIDs by mailbox are the copies of key_by_copy.
  std::size_t by_mailbox = 0;
  for (const auto& [mailbox, uids] : m.uids_by_mailbox) {
    if (uids.empty()) out.push_back(fmt::format("empty UID set of mailbox {}", mailbox));
    by_mailbox += uids.size();
    for (std::uint32_t uid : uids) {
      if (!m.key_by_copy.contains(Copy{mailbox, uid})) {
        out.push_back(fmt::format("UID {} of mailbox {} is no copy", uid, mailbox));
      }
    }
  }
  // The loop above proves only that the listed UIDs are copies; the totals catch the other
  // direction. Copies A/1 and A/2 with only UID 1 listed pass the loop but give 2 against 1 here.
  if (by_mailbox != m.key_by_copy.size()) {
    out.push_back(fmt::format("{} copies but {} UIDs by mailbox", m.key_by_copy.size(), by_mailbox));
  }
  // 2. The body copy is a copy, and not a moved one while an unmoved one exists.
  for (const auto& [key, meta] : m.messages) {
    const Copy body{meta.mailbox, meta.uid};
    const auto copies = index.copies_of(key);
    if (!copies.contains(body)) {
      out.push_back(
          fmt::format("body copy {} of {} is not one of its copies", copy_text(body), key));
      // The moved rule below presumes a body copy that belongs to the message.
      continue;
    }
    // A moved body copy is allowed when every copy is moved. With INBOX/5 as the moved body, an
    // unmoved Archive/9 breaks the rule.
    if (m.moved.contains(body)) {
      for (const auto& c : copies) {
        if (!m.moved.contains(c)) {
          out.push_back(fmt::format("body copy {} of {} is moved while {} is not", copy_text(body),
                                    key, copy_text(c)));
          // One unmoved copy is proof enough, so a key gets one report here.
          break;
        }
      }
    }
  }
  // 3. A copy is live or a tombstone, never both; moved marks are on known copies.
  for (const auto& [copy, gone] : m.tombstones) {
    if (m.key_by_copy.contains(copy)) {
      out.push_back(fmt::format("copy {} is both live and a tombstone", copy_text(copy)));
    }
  }
  for (const auto& [copy, dest] : m.moved) {
    if (!m.key_by_copy.contains(copy)) {
      out.push_back(fmt::format("moved mark on unknown copy {}", copy_text(copy)));
    }
  }
  // 4. Every live key is placed, consistently with the reverse maps; retired keys are not.
  for (const auto& [key, meta] : m.messages) {
    if (!m.ancestry_root_of.contains(key) || !m.root_of.contains(key) ||
        !m.thread_of.contains(key)) {
      out.push_back(fmt::format("live key {} is not placed", key));
    }
  }
  // Together with the check above, this makes the keys of each of the three maps exactly the live
  // keys. A retired key left in all three is reported three times.
  for (const auto* forward : {&m.ancestry_root_of, &m.root_of, &m.thread_of}) {
    for (const auto& [key, value] : *forward) {
      if (!m.messages.contains(key)) out.push_back(fmt::format("retired key {} is placed", key));
    }
  }
  check_reverse(m.ancestry_root_of, m.keys_by_ancestry_root, "ancestry", out);
  check_reverse(m.root_of, m.keys_by_root, "root", out);
  check_reverse(m.thread_of, m.thread_keys, "thread", out);
  for (const auto& [subject, keys] : m.keys_by_subject) {
    if (keys.empty()) out.push_back(fmt::format("empty subject set {}", subject));
    for (const auto& k : keys) {
      auto meta = m.messages.find(k);
      if (meta == m.messages.end()) {
        // The expected subject is recomputed from the message's own header, with an absent subject
        // counted as empty text.
        out.push_back(fmt::format("retired key {} filed under subject {}", k, subject));
      } else if (normalize_subject(meta->second.headers.subject.value_or("")) != subject) {
        out.push_back(fmt::format("key {} filed under the wrong subject {}", k, subject));
      }
    }
  }
  // 5. No thread id carries the published prefix.
  auto prefixed = [](std::string_view t) { return t.starts_with(ids::kPublishedPrefix); };
  for (const auto& [key, t] : m.thread_of) {
    if (prefixed(t)) out.push_back(fmt::format("thread of {} carries the prefix", key));
  }
  for (const auto& [t, keys] : m.thread_keys) {
    if (prefixed(t)) out.push_back(fmt::format("thread set {} carries the prefix", t));
  }
  // No check above ties these ids to the other maps, so they are tested on their own.
  for (const auto& [root, t] : m.known_threads) {
    if (prefixed(t)) out.push_back(fmt::format("known thread of {} carries the prefix", root));
  }
  return out;
}

}  // namespace orlin::imap::testing
