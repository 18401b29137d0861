#include "imap/message_index.h"

#include <algorithm>

#include "core/text.h"
#include "imap/ids.h"

namespace orlin::imap {

namespace {

template <class Map, class K>
auto* find_in(Map& map, const K& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Removes `key` from the set under `set_key` of a reverse map, dropping an emptied set.
void drop_from(KeyMap<KeySet>& reverse, std::string_view set_key, std::string_view key) {
  auto it = reverse.find(set_key);
  if (it == reverse.end()) return;
  if (auto k = it->second.find(key); k != it->second.end()) it->second.erase(k);
  if (it->second.empty()) reverse.erase(it);
}

void add_to(KeyMap<KeySet>& reverse, std::string_view set_key, const SharedText& key) {
  auto it = reverse.find(set_key);
  if (it == reverse.end()) it = reverse.emplace(SharedText(set_key), KeySet{}).first;
  it->second.insert(key);
}

constexpr std::string_view kSeen = "\\Seen";
constexpr std::string_view kFlagged = "\\Flagged";

}  // namespace

std::size_t CopyHash::operator()(const Copy& c) const noexcept {
  const auto h = std::hash<std::string_view>{}(c.mailbox);
  return h ^ (std::hash<std::uint32_t>{}(c.uid) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

bool MsgMeta::flagged() const {
  return std::any_of(flags.begin(), flags.end(),
                     [](const std::string& f) { return core::equals_ascii_ci(f, kFlagged); });
}

std::string canonical_root(std::string_view text) {
  auto t = core::trim_white_space(text);
  if (t.size() > 1 && t.front() == '<' && t.back() == '>') t = t.substr(1, t.size() - 2);
  return std::string(t);
}

MessageIndex::MessageIndex(std::string account_id) : account_id_(std::move(account_id)) {}

SharedText MessageIndex::shared_key(std::string_view key) const {
  if (auto it = m_.messages.find(key); it != m_.messages.end()) return it->first;
  if (auto it = texts_.find(key); it != texts_.end()) return *it;
  return SharedText(key);
}

SharedText MessageIndex::intern(const SharedText& text) {
  if (text.empty()) return {};
  if (auto it = m_.messages.find(text.view()); it != m_.messages.end()) return it->first;
  if (auto it = texts_.find(text.view()); it != texts_.end()) return *it;
  texts_.insert(text);
  return text;
}

void MessageIndex::intern_headers(MsgMeta& meta, const SharedText& key) {
  auto& h = meta.headers;
  h.mid = h.mid == key ? key : intern(h.mid);
  auto own = [&](OptionalText& text) {
    if (text) text = intern(*text);
  };
  own(h.in_reply_to);
  own(h.subject);
  own(h.from);
  own(meta.earlier_subject);
  for (auto& r : h.references) r = intern(r);
  for (auto& r : h.recipients) r = intern(r);
  meta.mailbox = intern(meta.mailbox);
  if (meta.list_id) meta.list_id = intern(*meta.list_id);
  meta.flags = intern_flags(meta.flags);
}

FlagList MessageIndex::intern_flags(const FlagList& flags) {
  if (flags.empty()) return {};
  return *flag_lists_.insert(flags).first;
}

void MessageIndex::prune_texts() {
  if (texts_.size() < 2 * texts_after_prune_ + 4096) return;
  boost::unordered::erase_if(texts_, [](const SharedText& t) { return t.sole(); });
  boost::unordered::erase_if(flag_lists_, [](const FlagList& f) { return f.sole(); });
  texts_after_prune_ = texts_.size();
}

void MessageIndex::set_mapped(KeyTextMap& forward, KeyMap<KeySet>& reverse,
                              const SharedText& key_ref, std::string_view value) {
  // Held apart: the caller's handle may live in a set this call empties.
  const SharedText key = key_ref;
  auto it = forward.find(key);
  if (it != forward.end()) {
    if (it->second == value) return;
    drop_from(reverse, it->second, key);
  }
  auto set = reverse.find(value);
  if (set == reverse.end()) set = reverse.emplace(SharedText(value), KeySet{}).first;
  set->second.insert(key);
  // The forward value shares the reverse map's text: a root or thread id is held once per
  // group, not once per member.
  if (it != forward.end()) {
    it->second = set->first;
  } else {
    forward.emplace(key, set->first);
  }
}

// ---- View ----

const ThreadingHeaders* MessageIndex::View::headers(std::string_view id) const {
  if (const auto* m = find_in(m_.messages, id)) return &m->headers;
  const auto t = core::trim_white_space(id);
  std::string_view bare = t;
  if (t.size() > 1 && t.front() == '<' && t.back() == '>') bare = t.substr(1, t.size() - 2);
  if (const auto* m = find_in(m_.messages, bare)) return &m->headers;
  std::string bracketed = "<";
  bracketed += bare;
  bracketed += '>';
  if (const auto* m = find_in(m_.messages, bracketed)) return &m->headers;
  return nullptr;
}

std::vector<std::pair<std::string_view, const ThreadingHeaders*>>
MessageIndex::View::subject_candidates(std::string_view normalized_subject) const {
  std::vector<std::pair<std::string_view, const ThreadingHeaders*>> out;
  const auto* keys = find_in(m_.keys_by_subject, normalized_subject);
  if (!keys) return out;
  for (const auto& k : *keys) {
    if (const auto* m = find_in(m_.messages, k)) out.emplace_back(k, &m->headers);
  }
  return out;
}

std::optional<core::Instant> MessageIndex::View::newest_in_ancestry(std::string_view root) const {
  std::optional<core::Instant> newest;
  const auto* keys = find_in(m_.keys_by_ancestry_root, canonical_root(root));
  if (!keys) return newest;
  for (const auto& k : *keys) {
    const auto* m = find_in(m_.messages, k);
    if (!m || !m->headers.date) continue;
    if (!newest || *m->headers.date > *newest) newest = m->headers.date;
  }
  return newest;
}

// ---- queries ----

const MsgMeta* MessageIndex::live(std::string_view key) const { return find_in(m_.messages, key); }

std::optional<std::string> MessageIndex::key_at(std::string_view mailbox, std::uint32_t uid) const {
  if (const auto* k = find_in(m_.key_by_copy, Copy{std::string(mailbox), uid})) return k->str();
  return std::nullopt;
}

std::optional<std::string> MessageIndex::tid_of(std::string_view key) const {
  if (const auto* t = find_in(m_.thread_of, key)) return t->str();
  return std::nullopt;
}

ThreadCounts MessageIndex::counts(std::string_view thread) const {
  ThreadCounts out;
  const auto* keys = find_in(m_.thread_keys, thread);
  if (!keys) return out;
  for (const auto& k : *keys) {
    const auto* m = find_in(m_.messages, k);
    if (!m) continue;
    ++out.total;
    if (std::find(m->flags.begin(), m->flags.end(), kSeen) == m->flags.end()) ++out.unread;
  }
  return out;
}

bool MessageIndex::any_flagged(std::string_view thread) const {
  const auto* keys = find_in(m_.thread_keys, thread);
  if (!keys) return false;
  for (const auto& k : *keys) {
    const auto* m = find_in(m_.messages, k);
    if (m && m->flagged()) return true;
  }
  return false;
}

std::vector<std::pair<std::string, MsgMeta>> MessageIndex::thread_members(
    std::string_view thread) const {
  std::vector<std::pair<std::string, MsgMeta>> out;
  const auto* keys = find_in(m_.thread_keys, thread);
  if (!keys) return out;
  for (const auto& k : *keys) {
    if (const auto* m = find_in(m_.messages, k)) out.emplace_back(k, *m);
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::optional<std::uint64_t>>> MessageIndex::member_bodies_in(
    std::string_view thread, std::string_view mailbox) const {
  std::vector<std::pair<std::uint32_t, std::optional<std::uint64_t>>> out;
  const auto* keys = find_in(m_.thread_keys, thread);
  if (!keys) return out;
  for (const auto& k : *keys) {
    const auto* m = find_in(m_.messages, k);
    if (!m || m->mailbox.view() != mailbox) continue;
    if (!m_.moved.empty() && moved_to(mailbox, m->uid)) continue;
    out.emplace_back(m->uid, m->size ? std::optional<std::uint64_t>(*m->size) : std::nullopt);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool MessageIndex::thread_lives_in(std::string_view thread, std::string_view mailbox) const {
  const auto* keys = find_in(m_.thread_keys, thread);
  if (!keys) return false;
  bool found = false;
  for (const auto& k : *keys) {
    for_each_copy(k, [&](const Copy& c) { found = found || c.mailbox == mailbox; });
    if (found) return true;
  }
  return false;
}

std::vector<std::string> MessageIndex::keys_wholly_at(
    std::string_view mailbox, const std::vector<std::uint32_t>& uids) const {
  std::vector<std::string> out;
  if (m_.key_by_copy.empty()) return out;
  std::set<Copy> given;
  for (auto u : uids) given.insert(Copy{std::string(mailbox), u});
  std::set<std::string> keys;
  for (const auto& c : given) {
    const auto* key = find_in(m_.key_by_copy, c);
    if (!key) continue;
    if (!live(*key)) continue;
    bool whole = true;
    for_each_copy(*key, [&](const Copy& x) { whole = whole && given.contains(x); });
    if (whole) keys.emplace(*key);
  }
  out.assign(keys.begin(), keys.end());
  return out;
}

std::vector<LiveCopy> MessageIndex::live_copies() const {
  std::vector<LiveCopy> out;
  out.reserve(m_.key_by_copy.size());
  for_each_live_copy([&](std::string_view mailbox, std::uint32_t uid, std::string_view key) {
    out.push_back(LiveCopy{std::string(mailbox), uid, std::string(key)});
  });
  return out;
}

std::vector<std::uint32_t> MessageIndex::known_uids(std::string_view mailbox) const {
  auto it = m_.uids_by_mailbox.find(mailbox);
  if (it == m_.uids_by_mailbox.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// ---- registration ----

void MessageIndex::register_messages(std::vector<std::pair<std::string, MsgMeta>> items) {
  std::vector<std::string> fresh;
  for (auto& [key, meta] : items) {
    Copy copy{meta.mailbox, meta.uid};
    const bool was_live = m_.messages.contains(key);
    m_.tombstones.erase(copy);
    m_.moved.erase(copy);
    const SharedText shared = shared_key(key);
    if (auto retired = attach_copy(copy, shared)) {
      // A key retired here no longer needs threading; if it comes back later in this call
      // it is threaded as new.
      std::erase(fresh, *retired);
    }
    journal_upsert(copy.mailbox, copy.uid);
    if (was_live) {
      // A refreshed message keeps its thread placement, but it is filed under the subject
      // it now has: retirement removes the entry of the current subject only.
      const auto before = normalize_subject(m_.messages.at(key).headers.subject.value_or(""));
      const auto after = normalize_subject(meta.headers.subject.value_or(""));
      if (before != after) {
        drop_from(m_.keys_by_subject, before, key);
        if (!after.empty()) add_to(m_.keys_by_subject, after, shared);
        // Its subject group changed, and with it the conversations it links.
        if (std::find(fresh.begin(), fresh.end(), key) == fresh.end()) fresh.push_back(key);
      }
    }
    intern_headers(meta, shared);
    m_.messages.insert_or_assign(shared, std::move(meta));
    journal_all_copies(key);
    if (!was_live && std::find(fresh.begin(), fresh.end(), key) == fresh.end()) {
      subject_add(shared);
      fresh.push_back(key);
    }
  }
  resolve_fresh(fresh);
  prune_texts();
}

std::optional<std::string> MessageIndex::attach_copy(const Copy& given, const SharedText& key) {
  // Filed under the index's own handle of the mailbox name, held once for all its copies
  // rather than once per copy in each map that files it.
  const Copy copy{intern(given.mailbox), given.uid};
  std::optional<std::string> retired;
  auto it = m_.key_by_copy.find(copy);
  if (it != m_.key_by_copy.end() && it->second != key) {
    // One copy holds one message: the previous owner loses it.
    SharedText previous = std::move(it->second);
    it->second = key;
    if (detach_copy(copy, previous)) {
      retired = previous.str();
      retire(std::move(previous));
    }
  } else if (it == m_.key_by_copy.end()) {
    m_.key_by_copy.emplace(copy, key);
    m_.uids_by_mailbox[copy.mailbox].insert(copy.uid);
  }
  add_copy(key, copy);
  return retired;
}

void MessageIndex::add_copy(const SharedText& key, const Copy& copy) {
  if (auto set = m_.copies.find(key); set != m_.copies.end()) {
    set->second.insert(copy);
    return;
  }
  // A key not live yet gets this copy as its body when its message is filed, right after.
  const auto* meta = live(key);
  if (!meta || (meta->uid == copy.uid && meta->mailbox == copy.mailbox)) return;
  m_.copies.emplace(key, CopySet{Copy{meta->mailbox, meta->uid}, copy});
}

CopySet MessageIndex::copies_of(std::string_view key) const {
  CopySet out;
  for_each_copy(key, [&](const Copy& c) { out.insert(c); });
  return out;
}

void MessageIndex::drop_copy_owner(const Copy& copy) {
  m_.key_by_copy.erase(copy);
  if (auto uids = m_.uids_by_mailbox.find(copy.mailbox); uids != m_.uids_by_mailbox.end()) {
    uids->second.erase(copy.uid);
    if (uids->second.empty()) m_.uids_by_mailbox.erase(uids);
  }
}

bool MessageIndex::detach_copy(const Copy& copy, std::string_view key) {
  auto* meta = find_in(m_.messages, key);
  const bool was_body = meta && meta->mailbox == copy.mailbox && meta->uid == copy.uid;
  auto set = m_.copies.find(key);
  // A message of one copy: that copy was its last (the caller retires it).
  if (set == m_.copies.end()) return !meta || was_body;
  set->second.erase(copy);
  if (set->second.empty()) {
    m_.copies.erase(set);
    return true;
  }
  if (was_body) {
    const auto& first = *set->second.begin();
    meta->mailbox = intern(first.mailbox);
    meta->uid = first.uid;
    meta->size.reset();
  }
  // Down to one copy, which the body now names: the set goes (see IndexMaps::copies).
  if (set->second.size() == 1) m_.copies.erase(set);
  repoint_body(key);
  return false;
}

void MessageIndex::resolve_fresh(const std::vector<std::string>& keys) { rethread_region(keys); }

// Placement is a function of the live messages alone, never of the order they came in or
// how they were batched: a message's ancestry root is where its reference chain leads, and
// its thread root is the smallest ancestry root of the group its ancestry belongs to, where
// a message without any threading header links its ancestry with that of every message of
// the same normalised subject that shares a participant and is dated at most seven days
// from it. Anything this pass could move is re-placed together: the messages of every
// subject and ancestry reached from the seeds, and those that shared a group with them.
void MessageIndex::rethread_region(std::vector<std::string> seeds) {
  const auto v = view();
  TextSet region;
  TextSet subjects;
  TextSet nodes;
  TextMap<std::string> node_of;
  auto push_all = [&](const KeyMap<KeySet>& reverse, std::string_view at) {
    if (const auto* set = find_in(reverse, at)) seeds.insert(seeds.end(), set->begin(), set->end());
  };
  while (!seeds.empty()) {
    std::string key = std::move(seeds.back());
    seeds.pop_back();
    const auto* meta = live(key);
    if (!meta || region.contains(key)) continue;
    region.insert(key);
    const auto& h = meta->headers;
    auto node = canonical_root(ancestry_root(h, v));
    if (nodes.insert(node).second) {
      push_all(m_.keys_by_ancestry_root, node);
      push_all(m_.keys_by_root, node);
    }
    node_of.insert_or_assign(key, std::move(node));
    // Messages whose chain stopped at this one, and the group it was placed in before.
    push_all(m_.keys_by_ancestry_root, canonical_root(key));
    push_all(m_.keys_by_ancestry_root, canonical_root(h.mid));
    if (const auto* old = find_in(m_.ancestry_root_of, key))
      push_all(m_.keys_by_ancestry_root, *old);
    if (const auto* old = find_in(m_.root_of, key)) push_all(m_.keys_by_root, *old);
    auto subject = normalize_subject(h.subject.value_or(""));
    if (!subject.empty() && subjects.insert(subject).second) push_all(m_.keys_by_subject, subject);
  }

  // Union-find over ancestry roots; the smallest text of a group represents it.
  TextMap<std::string> parent;
  auto find = [&](std::string x) {
    for (;;) {
      auto it = parent.find(x);
      if (it == parent.end() || it->second == x) return x;
      x = it->second;
    }
  };
  auto unite = [&](const std::string& a, const std::string& b) {
    auto ra = find(a);
    auto rb = find(b);
    if (ra == rb) return;
    if (rb < ra) std::swap(ra, rb);
    parent.insert_or_assign(rb, ra);
    parent.try_emplace(ra, ra);
  };
  struct Dated {
    core::Instant date;
    const SharedText* key;
    bool subject_only;
    std::set<std::string> people;
  };
  for (const auto& subject : subjects) {
    const auto* members = find_in(m_.keys_by_subject, subject);
    if (!members) continue;
    std::vector<Dated> dated;
    for (const auto& k : *members) {
      const auto* meta = live(k);
      if (!meta || !meta->headers.date || !node_of.contains(k)) continue;
      const auto& h = meta->headers;
      dated.push_back(
          Dated{*h.date, &k, h.references.empty() && !h.in_reply_to, participant_set(h)});
    }
    std::sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) {
      return a.date != b.date ? a.date < b.date : *a.key < *b.key;
    });
    for (std::size_t i = 0; i < dated.size(); ++i) {
      for (std::size_t j = i + 1; j < dated.size(); ++j) {
        if (dated[j].date - dated[i].date > kSubjectThreadWindow) break;
        if (!dated[i].subject_only && !dated[j].subject_only) continue;
        const bool shared =
            std::any_of(dated[i].people.begin(), dated[i].people.end(),
                        [&](const std::string& p) { return dated[j].people.contains(p); });
        if (shared) unite(node_of.find(*dated[i].key)->second, node_of.find(*dated[j].key)->second);
      }
    }
  }
  for (const auto& key : region) {
    const auto& node = node_of.at(key);
    place(shared_key(key), node, find(node));
  }
}

void MessageIndex::place(const SharedText& key, std::string_view ancestry, std::string_view root) {
  auto a = canonical_root(ancestry);
  auto r = canonical_root(root);
  const auto* was_a = find_in(m_.ancestry_root_of, key);
  const auto* was_r = find_in(m_.root_of, key);
  const bool changed = !was_a || !was_r || *was_a != a || *was_r != r;
  set_mapped(m_.ancestry_root_of, m_.keys_by_ancestry_root, key, a);
  set_mapped(m_.root_of, m_.keys_by_root, key, r);
  retid(key);
  // Every entry of the message carries its placement: a changed one is written again, so
  // that a reload can take it as it stands instead of threading the message anew.
  if (changed) journal_all_copies(key);
}

std::string MessageIndex::thread_id_for(std::string_view root) const {
  if (!view().headers(root)) {
    if (const auto* known = find_in(m_.known_threads, root)) return *known;
  }
  return ids::thread_id(account_id_, root);
}

void MessageIndex::retid(const SharedText& key) {
  const auto* root = find_in(m_.root_of, key);
  if (!root) return;
  set_thread(key, thread_id_for(*root));
}

void MessageIndex::set_thread(const SharedText& key, std::string_view thread) {
  if (const auto* current = find_in(m_.thread_of, key); current && *current != thread) {
    note_vacated(key, *current);
    ++thread_moves_;
  }
  set_mapped(m_.thread_of, m_.thread_keys, key, thread);
}

// Stored placements are taken as they stand only where the loaded messages still bear them
// out; everything else is threaded again (with whatever its placement can reach, see
// rethread_region). Their chains must lead to the stored ancestry roots, and a conversation
// must hold a single ancestry, rooted there, and share no subject with another one: a
// conversation built from subject links, or one that a subject could now join, is threaded
// again rather than trusted, since the messages that link it may have changed since its
// entries were written (a mailbox cleared, another mailbox's entries written later).
std::vector<std::string> MessageIndex::restore_placement(const std::vector<SharedText>& keys,
                                                         const StoredPlacement& stored) {
  // Each entry's texts were filed as it was taken (Seeding::take_entry), against the keys
  // and texts then known; a key loaded after a text that names it took that text's handle
  // (shared_key), so filing them again here would find every one already shared.
  prune_texts();
  std::vector<std::string> again;
  std::vector<SharedText> restored;
  restored.reserve(keys.size());
  // Grown once: each rehash of a map this size walks every node again.
  for (auto* forward : {&m_.ancestry_root_of, &m_.root_of, &m_.thread_of})
    forward->reserve(forward->size() + keys.size());
  TextMap<std::string> thread_by_root;
  for (const auto& key : keys) {
    const auto* placement = find_in(stored, key);
    if (!placement) {
      again.push_back(key.str());
      continue;
    }
    const auto& [ancestry, root] = *placement;
    const SharedText shared = shared_key(key);
    set_mapped(m_.ancestry_root_of, m_.keys_by_ancestry_root, shared, ancestry);
    set_mapped(m_.root_of, m_.keys_by_root, shared, root);
    auto tid = thread_by_root.find(root);
    if (tid == thread_by_root.end()) tid = thread_by_root.emplace(root, thread_id_for(root)).first;
    set_thread(shared, tid->second);
    restored.push_back(shared);
  }
  if (restored.empty()) return again;

  const auto v = view();
  for (const auto& key : restored) {
    const auto* meta = live(key);
    const auto* a = find_in(m_.ancestry_root_of, key);
    if (!meta || !a || canonical_root(ancestry_root(meta->headers, v)) != *a)
      again.push_back(key.str());
  }
  for (const auto& [root, members] : m_.keys_by_root) {
    const bool single = std::all_of(members.begin(), members.end(), [&](const SharedText& k) {
      const auto* a = find_in(m_.ancestry_root_of, k);
      return a && *a == root;
    });
    if (!single) again.insert(again.end(), members.begin(), members.end());
  }
  for (const auto& [subject, members] : m_.keys_by_subject) {
    const SharedText* first = nullptr;
    for (const auto& k : members) {
      const auto* r = find_in(m_.root_of, k);
      if (!r) continue;
      if (!first) {
        first = r;
      } else if (*first != *r) {
        again.insert(again.end(), members.begin(), members.end());
        break;
      }
    }
  }
  return again;
}

void MessageIndex::note_vacated(std::string_view key, std::string_view thread) {
  if (!rethreaded_.contains(key)) rethreaded_.emplace(std::string(key), std::string(thread));
  if (!vacated_.contains(thread)) vacated_.emplace(thread);
}

Rethreading MessageIndex::take_rethreading() {
  Rethreading out;
  for (const auto& t : vacated_) {
    if (!m_.thread_keys.contains(t)) out.emptied_threads.push_back(t);
  }
  for (const auto& [key, announced] : rethreaded_) {
    const auto* now = find_in(m_.thread_of, key);
    if (now && *now != announced) out.moved_keys.push_back(key);
  }
  std::sort(out.moved_keys.begin(), out.moved_keys.end());
  vacated_.clear();
  rethreaded_.clear();
  return out;
}

void MessageIndex::subject_add(const SharedText& key) {
  const auto* meta = live(key);
  if (!meta) return;
  const auto s = normalize_subject(meta->headers.subject.value_or(""));
  if (!s.empty()) add_to(m_.keys_by_subject, s, key);
}

std::vector<std::string> MessageIndex::unresolved_roots(
    const std::vector<std::string>& keys) const {
  std::set<std::string> out;
  const auto v = view();
  for (const auto& key : keys) {
    const auto* meta = live(key);
    if (!meta || (meta->headers.references.empty() && !meta->headers.in_reply_to)) continue;
    const auto* root = find_in(m_.root_of, key);
    if (!root) continue;
    if (v.headers(*root) || m_.asked_roots.contains(*root)) continue;
    out.emplace(*root);
  }
  return {out.begin(), out.end()};
}

bool MessageIndex::root_resolved(std::string_view root) const {
  return view().headers(root) || m_.asked_roots.contains(root);
}

std::vector<std::string> MessageIndex::reference_query(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  out.reserve(roots.size() * 2);
  for (const auto& r : roots) {
    out.push_back(r);
    out.push_back("<" + r + ">");
  }
  return out;
}

void MessageIndex::apply_reference_edges(
    const std::vector<std::string>& asked,
    const std::vector<std::pair<std::string, core::ThreadId>>& answers) {
  for (const auto& r : asked) m_.asked_roots.insert(r);
  for (const auto& [reference, thread] : answers) {
    const auto& t = thread.text;
    if (t.size() < ids::kPublishedPrefix.size() || !t.starts_with(ids::kPublishedPrefix)) continue;
    auto c = canonical_root(reference);
    if (std::find(asked.begin(), asked.end(), c) == asked.end()) continue;
    if (m_.known_threads.contains(c)) continue;
    m_.known_threads.emplace(c, t.substr(ids::kPublishedPrefix.size()));
    if (const auto* keys = find_in(m_.keys_by_root, c)) {
      const std::vector<SharedText> members(keys->begin(), keys->end());
      for (const auto& k : members) retid(k);
    }
  }
}

void MessageIndex::set_flags(std::string_view mailbox, std::uint32_t uid, std::string_view key,
                             std::vector<std::string> flags) {
  auto* meta = find_in(m_.messages, key);
  if (!meta) return;
  meta->flags = intern_flags(FlagList(std::move(flags)));
  journal_upsert(meta->mailbox, meta->uid);
  Copy given{std::string(mailbox), uid};
  if ((given.mailbox != meta->mailbox || given.uid != meta->uid) &&
      m_.key_by_copy.contains(given)) {
    journal_upsert(given.mailbox, given.uid);
  }
  journal_all_copies(key);
}

void MessageIndex::journal_all_copies(std::string_view key) {
  // Every entry of a message carries its whole record, and a reload takes the record from
  // whichever copy it reads first: all of them are rewritten, or an older record (flags
  // above all) could come back after a restart.
  for_each_copy(key, [&](const Copy& c) { journal_upsert(c.mailbox, c.uid); });
}

void MessageIndex::journal_upsert(std::string_view mailbox, std::uint32_t uid) {
  auto it = m_.pending_upserts.find(mailbox);
  if (it == m_.pending_upserts.end())
    it = m_.pending_upserts.emplace(std::string(mailbox), std::map<std::uint32_t, std::uint64_t>{})
             .first;
  it->second[uid] = ++journal_seq_;
}

}  // namespace orlin::imap
