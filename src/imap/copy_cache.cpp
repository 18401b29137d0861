#include "imap/copy_cache.h"

#include <algorithm>

namespace orlin::imap {

namespace {

template <class Locs, class Pred>
void erase_where(Locs& locs, Pred pred) {
  locs.erase(std::remove_if(locs.begin(), locs.end(), pred), locs.end());
}

}  // namespace

void CopyCache::add(std::string_view message_id, std::string_view mailbox, std::uint32_t uid) {
  auto name = mailboxes_.find(mailbox);
  if (name == mailboxes_.end()) name = mailboxes_.insert(SharedText(mailbox)).first;
  const Loc loc{*name, uid};
  auto it = by_id_.find(message_id);
  if (it == by_id_.end()) it = by_id_.emplace(SharedText(message_id), Locs{}).first;
  auto& locs = it->second;
  auto at = std::lower_bound(locs.begin(), locs.end(), loc);
  if (at != locs.end() && *at == loc) return;
  locs.insert(at, loc);
}

void CopyCache::remove(std::string_view message_id, std::string_view mailbox,
                       std::uint32_t uid) {
  auto it = by_id_.find(message_id);
  if (it == by_id_.end()) return;
  erase_where(it->second, [&](const Loc& l) { return l.uid == uid && l.mailbox == mailbox; });
  if (it->second.empty()) by_id_.erase(it);
}

std::vector<CopyLocation> CopyCache::find(std::string_view message_id) const {
  std::vector<CopyLocation> out;
  auto it = by_id_.find(message_id);
  if (it == by_id_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& l : it->second) out.push_back(CopyLocation{l.mailbox.str(), l.uid});
  return out;
}

void CopyCache::forget_copy(std::string_view mailbox, std::uint32_t uid) {
  for (auto& [id, locs] : by_id_) {
    erase_where(locs, [&](const Loc& l) { return l.uid == uid && l.mailbox == mailbox; });
  }
  drop_empty();
}

void CopyCache::forget_mailbox(std::string_view mailbox) {
  for (auto& [id, locs] : by_id_) {
    erase_where(locs, [&](const Loc& l) { return l.mailbox == mailbox; });
  }
  drop_empty();
  mailboxes_.erase(mailbox);
}

void CopyCache::drop_empty() {
  boost::unordered::erase_if(by_id_, [](const auto& entry) { return entry.second.empty(); });
}

}  // namespace orlin::imap
