// Where a message's copies are: the copy cache, moves this backend made, and confirmation
// of a copy on the server by its Message-ID header.
#include <algorithm>

#include "core/text.h"
#include "imap/backend_internal.h"
#include "imap/ids.h"
#include "imap/imap_backend.h"
#include "imap/send_safety.h"

namespace orlin::imap {

using backend_detail::mapped;
using core::ProviderError;

// Lower ranks win in lookup_uid_pref. Until folders_ is set, the role comes from the mailbox name
// alone.
int ImapBackend::rank_of(std::string_view mailbox) {
  // No listing is started for a rank: the map is used only when it is already there.
  std::shared_ptr<const FolderMap> map;
  {
    // Only the shared_ptr is copied under the lock; the copy keeps the map alive while role_for
    // runs without it.
    std::lock_guard lock(folders_mutex_);
    map = folders_;
  }
  return copy_rank(map ? map->role_for(mailbox) : mailbox_to_role(mailbox));
}

ImapBackend::Op<CopyLocation> ImapBackend::lookup_uid(std::string message_id) {
  co_return co_await lookup_uid_pref(std::move(message_id), std::nullopt);
}

// The cache answers first, and the server is asked only when the cache holds no copy at all. The
// preferred mailbox is a wish, not a condition: if the cached copies are all elsewhere, the best
// ranked of them is returned.
ImapBackend::Op<CopyLocation> ImapBackend::lookup_uid_pref(std::string message_id,
                                                           std::optional<std::string> preferred) {
  CO_TRY_VOID(co_await ensure_index_loaded());
  std::vector<CopyLocation> list = cached_copies(message_id);
  if (!list.empty()) {
    std::optional<CopyLocation> answer;
    if (preferred) {
      auto in_pref = std::find_if(list.begin(), list.end(), [&](const CopyLocation& c) {
        return core::equals_ascii_ci(c.mailbox, *preferred);
      });
      if (in_pref != list.end()) {
        // The lowest UID in the preferred mailbox wins: cached UIDs 9 and 4 give 4.
        CopyLocation best = *in_pref;
        for (const auto& c : list) {
          if (core::equals_ascii_ci(c.mailbox, *preferred) && c.uid < best.uid) best.uid = c.uid;
        }
        answer = best;
      }
    }
    if (!answer) {
      const CopyLocation* best = nullptr;
      int best_rank = 0;
      for (const auto& c : list) {
        const int r = rank_of(c.mailbox);
        // Lowest rank first, then lowest UID. With (rank 1, UID 9), (rank 1, UID 4) and (rank 2,
        // UID 1), the second is chosen.
        if (!best || r < best_rank || (r == best_rank && c.uid < best->uid)) {
          best = &c;
          best_rank = r;
        }
      }
      answer = *best;
    }
    // IMAP UIDs start at 1, so a cached 0 is reported here instead of reaching a UID command.
    if (answer->uid == 0) {
      co_return fail(ProviderError::not_found("message " + message_id + " maps to invalid UID 0"));
    }
    co_return *answer;
  }
  CO_TRY(auto found, co_await resolve_unknown_copy(message_id, std::move(preferred)));
  if (!found)
    co_return fail(ProviderError::not_found("no IMAP UID known for message " + message_id));
  co_return std::move(*found);
}

// An empty optional means the search found no copy. A message with a recorded move takes another
// path, where a missing copy is an error that names the move.
ImapBackend::Op<std::optional<CopyLocation>> ImapBackend::resolve_unknown_copy(
    std::string message_id, std::optional<std::string> preferred) {
  // A recorded move settles where to look: only its destination is asked, and the wider search
  // below is not reached even if that fails. The pair holds the source UID first, then the move
  // record.
  if (auto moved = moved_copies_.latest(message_id)) {
    CO_TRY(auto copy, co_await moved_copy_now(message_id, moved->second, moved->first,
                                              "no other mailbox's copy is used"));
    co_return std::optional<CopyLocation>(std::move(copy));
  }
  std::vector<std::string> mailboxes;
  if (auto map = co_await folder_map()) {
    mailboxes = (*map)->mailbox_names();
    if (preferred && !preferred->empty()) {
      auto it = std::find_if(mailboxes.begin(), mailboxes.end(), [&](const std::string& n) {
        return core::equals_ascii_ci(n, *preferred);
      });
      if (it != mailboxes.end()) {
        // Brings the preferred mailbox to the front and keeps the order of the others: A, B, C
        // with C preferred becomes C, A, B.
        std::rotate(mailboxes.begin(), it, it + 1);
      } else {
        // A preferred mailbox that the listing does not have is still tried, and tried first.
        mailboxes.insert(mailboxes.begin(), *preferred);
      }
    }
  } else {
    mailboxes = {"INBOX"};
  }
  std::optional<CopyLocation> found;
  {
    // One guard covers the whole walk, so the session is not given up between two mailboxes.
    auto guard = co_await session_lock_.lock();
    for (const auto& mailbox : mailboxes) {
      auto uids = co_await confirmed_uids_in(mailbox, message_id);
      // A mailbox whose search fails counts as a miss, so one unreadable folder does not end the
      // walk. The first mailbox with a confirmed copy wins.
      if (uids && !uids->empty()) {
        found = CopyLocation{mailbox, uids->front()};
        break;
      }
    }
  }
  if (found) cache_uid_copy(message_id, found->mailbox, found->uid);
  co_return found;
}

// Finds the copy in the move's destination, from the cache or else from the server. It takes the
// highest UID, where lookup_uid_pref takes the lowest: UIDs grow within a mailbox, so with 4 and 9
// there, 9 arrived last. The source UID and the note serve only the error text.
ImapBackend::Op<CopyLocation> ImapBackend::moved_copy_now(std::string message_id,
                                                          MovedCopyRecord move,
                                                          std::uint32_t source_uid,
                                                          std::string note) {
  {
    // The scope ends before the co_await below, so the mutex is not held across a suspension;
    // cache_uid_copy locks it again later.
    std::lock_guard lock(copy_mutex_);
    if (const auto cached = copy_cache_.find(message_id); !cached.empty()) {
      std::optional<std::uint32_t> best;
      for (const auto& c : cached) {
        if (c.mailbox == move.to_mailbox && (!best || c.uid > *best)) best = c.uid;
      }
      if (best) co_return CopyLocation{move.to_mailbox, *best};
    }
  }
  Result<std::vector<std::uint32_t>, SessionError> uids;
  {
    auto guard = co_await session_lock_.lock();
    uids = co_await confirmed_uids_in(move.to_mailbox, message_id);
  }
  // Unlike in the mailbox walk of resolve_unknown_copy, a session error is passed on here and not
  // taken for a missing copy.
  if (!uids) co_return fail(to_provider_error(uids.error()));
  if (uids->empty()) {
    co_return fail(ProviderError::not_found(
        "message " + message_id + " was moved from " + move.from_mailbox + " to " +
        move.to_mailbox + ", and its copy in " + move.to_mailbox + " is not found yet (UID " +
        std::to_string(source_uid) + " no longer exists in " + move.from_mailbox + "); " + note));
  }
  const std::uint32_t uid = *std::max_element(uids->begin(), uids->end());
  cache_uid_copy(message_id, move.to_mailbox, uid);
  co_return CopyLocation{move.to_mailbox, uid};
}

// Neither this nor confirmed_uids_by takes session_lock_; the callers above hold it around the
// call.
boost::asio::awaitable<Result<std::vector<std::uint32_t>, SessionError>>
ImapBackend::confirmed_uids_in(std::string mailbox, std::string message_id) {
  co_return co_await confirmed_uids_by(std::move(mailbox), message_id,
                                       header_search_value_for(message_id));
}

boost::asio::awaitable<Result<std::vector<std::uint32_t>, SessionError>>
ImapBackend::confirmed_uids_by(std::string mailbox, std::string message_id,
                               std::string value) {
  auto hits = co_await session_->uid_search_header(mailbox, "Message-ID", value);
  // Only an error of kind Remote gets a second try, as a plain UID SEARCH with the value quoted;
  // other errors go back to the caller.
  if (!hits && hits.error().kind == SessionError::Kind::Remote) {
    hits =
        co_await session_->uid_search(mailbox, "HEADER Message-ID \"" + imap_quote(value) + "\"");
  }
  if (!hits) co_return fail(std::move(hits).error());
  // Returns early because a UID FETCH needs at least one UID.
  if (hits->empty()) co_return std::vector<std::uint32_t>{};
  auto fields = co_await session_->fetch_header_field(mailbox, *hits, "Message-ID");
  if (!fields) co_return fail(std::move(fields).error());
  std::vector<std::uint32_t> out;
  for (const auto& [uid, v] : *fields) {
    if (uid != 0 && v && message_id_header_matches(account_id_.text, message_id, *v)) {
      out.push_back(uid);
    }
  }
  co_return out;
}

// Updates the cache, the move record and the index in turn, each mutex released before the next
// step, then writes the marked entries to the store. Dropping the source copy from the cache
// matters: if no other copy is cached, the next lookup falls through to the recorded move instead
// of answering with the old UID.
boost::asio::awaitable<void> ImapBackend::note_moved_copy(std::string message_id,
                                                          std::string source,
                                                          std::uint32_t source_uid,
                                                          std::string destination) {
  {
    std::lock_guard lock(copy_mutex_);
    remove_cached_locked(message_id, source, source_uid);
  }
  moved_copies_.record(message_id, source, source_uid, destination);
  std::vector<Copy> marked;
  {
    std::lock_guard lock(index_mutex_);
    marked = index_.note_moved(message_id, source, source_uid, destination);
  }
  if (!index_store_) co_return;
  std::map<std::string, std::vector<std::uint32_t>> by_mailbox;
  // Grouped so that each mailbox is written with a single apply call.
  for (const auto& c : marked) by_mailbox[c.mailbox].push_back(c.uid);
  // The marks are written through at once so a restart still follows the move; the journal
  // keeps them too, so the next sync of the mailbox writes them again if this fails.
  for (const auto& [mailbox, uids] : by_mailbox) {
    std::vector<std::pair<std::uint32_t, core::json::Value>> upserts;
    std::optional<std::uint32_t> validity;
    {
      // Entries and validity are read under one lock so that they belong together; it is released
      // before the store is awaited.
      std::lock_guard lock(index_mutex_);
      for (std::uint32_t uid : uids) {
        if (auto entry = index_.entry_json(mailbox, uid))
          upserts.emplace_back(uid, std::move(*entry));
      }
      validity = index_.validity(mailbox);
    }
    if (!validity || upserts.empty()) continue;
    auto written = co_await index_store_->apply(mailbox, *validity, std::move(upserts), {});
    if (!written) {
      backend_detail::warn("account " + account_id_.text + ": the move out of " + mailbox +
                           " is not persisted yet (" + written.error().text() +
                           "); the next sync of " + mailbox + " writes it");
    }
  }
}

void ImapBackend::cache_uid_copy(std::string_view message_id, std::string_view mailbox,
                                 std::uint32_t uid) {
  std::lock_guard lock(copy_mutex_);
  add_cached_locked(message_id, mailbox, uid);
}

// Returns an owned string, so the result does not depend on the index once the lock is released.
std::string ImapBackend::key_for_copy(std::string_view mailbox, std::uint32_t uid,
                                      std::string_view fallback) {
  std::lock_guard lock(index_mutex_);
  if (auto key = index_.key_at(mailbox, uid)) return *key;
  return std::string(fallback);
}

// Answers from memory alone. A default KnownCopy means that no copy of the message is cached;
// NoSuchUid means copies are cached, but none was picked for this UID.
KnownCopy ImapBackend::known_copy_with_uid(std::string_view message_id, std::uint32_t uid) {
  std::vector<CopyLocation> list;
  {
    std::lock_guard lock(copy_mutex_);
    list = copy_cache_.find(message_id);
    if (list.empty()) return {};
  }
  std::shared_ptr<const FolderMap> map;
  {
    std::lock_guard lock(folders_mutex_);
    map = folders_;
  }
  // A UID is unique only within its mailbox, so copies in two mailboxes can share one. The map
  // passed here is null until folders_ is set.
  auto best = preferred_copy_with_uid(list, uid, map.get());
  if (!best) return KnownCopy{KnownCopy::Kind::NoSuchUid, {}};
  return KnownCopy{KnownCopy::Kind::Found, best->mailbox};
}

}  // namespace orlin::imap
