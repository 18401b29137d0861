/*
 * Maps a message id to the places where copies of it lie, each a mailbox and a UID. Ids of the
 * published form are keyed by their digest, others by their text, in two tables of the same shape.
 * A table keeps a key with one location in `single` and a key with two or more in `several`,
 * sorted and without duplicates; adding and removing move keys between the two.
 */
#include "imap/copy_cache.h"

#include <algorithm>
#include <optional>

#include "imap/ids.h"

namespace orlin::imap {

namespace {

// The digest a published message id names; none for an id of another form.
std::optional<CopyCache::Digest> digest_of(std::string_view message_id) {
  if (!message_id.starts_with(ids::kPublishedPrefix)) return std::nullopt;
  return ids::digest_of_base58(message_id.substr(ids::kPublishedPrefix.size()));
}

}  // namespace

// A number is the name's index in names_, given in order of first sight: the third distinct
// mailbox gets 2. Forgetting a mailbox keeps its name, so numbers stay valid.
std::uint32_t CopyCache::number(std::string_view mailbox) {
  if (const auto* n = number_of(mailbox)) return *n;
  const auto n = static_cast<std::uint32_t>(names_.size());
  names_.emplace_back(mailbox);
  numbers_.emplace(names_.back(), n);
  return n;
}

const std::uint32_t* CopyCache::number_of(std::string_view mailbox) const {
  auto it = numbers_.find(mailbox);
  return it == numbers_.end() ? nullptr : &it->second;
}

bool CopyCache::before(const Loc& a, const Loc& b) const {
  // Compares names because numbers only reflect the order of first sight.
  if (a.mailbox != b.mailbox) return names_[a.mailbox].view() < names_[b.mailbox].view();
  return a.uid < b.uid;
}

template <class Key, class Hash, class K>
void CopyCache::add_to(Table<Key, Hash>& table, const K& key, Loc loc) {
  auto less = [&](const Loc& a, const Loc& b) { return before(a, b); };
  if (auto many = table.several.find(key); many != table.several.end()) {
    auto& locs = many->second;
    auto at = std::lower_bound(locs.begin(), locs.end(), loc, less);
    // lower_bound stops at the first location not before `loc`, so a duplicate could only be here.
    if (at == locs.end() || !(*at == loc)) locs.insert(at, loc);
    return;
  }
  auto one = table.single.find(key);
  if (one == table.single.end()) {
    table.single.emplace(Key(key), loc);
    return;
  }
  if (one->second == loc) return;
  // The key's second location moves both to `several`: with UID 9 held and UID 4 of the same
  // mailbox added, the swap stores 4, 9.
  std::vector<Loc> locs{one->second, loc};
  if (less(loc, one->second)) std::swap(locs[0], locs[1]);
  table.single.erase(one);
  table.several.emplace(Key(key), std::move(locs));
}

template <class Key, class Hash, class K>
void CopyCache::remove_from(Table<Key, Hash>& table, const K& key, Loc loc) {
  if (auto one = table.single.find(key); one != table.single.end()) {
    if (one->second == loc) table.single.erase(one);
    // A key in `single` is never in `several`, so a different location here means there is nothing
    // to remove.
    return;
  }
  auto many = table.several.find(key);
  if (many == table.several.end()) return;
  std::erase(many->second, loc);
  // Lists start at two distinct locations, so removing one leaves at least one. The entry is
  // copied to `single` before the erase destroys it.
  if (many->second.size() == 1) {
    table.single.emplace(many->first, many->second.front());
    table.several.erase(many);
  }
}

template <class Key, class Hash, class K>
void CopyCache::find_in(const Table<Key, Hash>& table, const K& key,
                        std::vector<CopyLocation>& out) const {
  auto put = [&](const Loc& l) { out.push_back(CopyLocation{names_[l.mailbox].str(), l.uid}); };
  if (auto one = table.single.find(key); one != table.single.end()) {
    put(one->second);
  } else if (auto many = table.several.find(key); many != table.several.end()) {
    out.reserve(many->second.size());
    for (const auto& l : many->second) put(l);
  }
}

template <class Key, class Hash, class Pred>
void CopyCache::forget_where(Table<Key, Hash>& table, Pred gone) {
  boost::unordered::erase_if(table.single, [&](const auto& entry) { return gone(entry.second); });
  // Keys left with one location are copied to `single` here but dropped from `several` only after
  // the loop, because erasing inside it would invalidate the iteration. Keys left with none just
  // vanish.
  for (auto& [key, locs] : table.several) {
    std::erase_if(locs, gone);
    if (locs.size() == 1) table.single.emplace(key, locs.front());
  }
  boost::unordered::erase_if(table.several, [](const auto& entry) { return entry.second.size() < 2; });
}

void CopyCache::add(std::string_view message_id, std::string_view mailbox, std::uint32_t uid) {
  const Loc loc{number(mailbox), uid};
  if (const auto digest = digest_of(message_id)) {
    add_to(by_digest_, *digest, loc);
  } else {
    add_to(by_text_, message_id, loc);
  }
}

void CopyCache::add_digest(const Digest& digest, std::string_view mailbox, std::uint32_t uid) {
  add_to(by_digest_, digest, Loc{number(mailbox), uid});
}

void CopyCache::remove(std::string_view message_id, std::string_view mailbox,
                       std::uint32_t uid) {
  // Looks the name up without registering it: an unknown mailbox has no copies.
  const auto* n = number_of(mailbox);
  if (!n) return;
  const Loc loc{*n, uid};
  if (const auto digest = digest_of(message_id)) {
    remove_from(by_digest_, *digest, loc);
  } else {
    remove_from(by_text_, message_id, loc);
  }
}

std::vector<CopyLocation> CopyCache::find(std::string_view message_id) const {
  std::vector<CopyLocation> out;
  if (const auto digest = digest_of(message_id)) {
    find_in(by_digest_, *digest, out);
  } else {
    find_in(by_text_, message_id, out);
  }
  return out;
}

// No index leads from a location to its key, so this scans both tables, unlike remove(), which
// looks up one key.
void CopyCache::forget_copy(std::string_view mailbox, std::uint32_t uid) {
  const auto* n = number_of(mailbox);
  if (!n) return;
  const Loc loc{*n, uid};
  auto gone = [&](const Loc& l) { return l == loc; };
  forget_where(by_digest_, gone);
  forget_where(by_text_, gone);
}

void CopyCache::forget_mailbox(std::string_view mailbox) {
  const auto* n = number_of(mailbox);
  if (!n) return;
  const auto number = *n;
  auto gone = [&](const Loc& l) { return l.mailbox == number; };
  forget_where(by_digest_, gone);
  forget_where(by_text_, gone);
}

// Counts keys, not copies: a message with three known locations adds one.
std::size_t CopyCache::size() const {
  return by_digest_.single.size() + by_digest_.several.size() + by_text_.single.size() +
         by_text_.several.size();
}

}  // namespace orlin::imap
