// One sync pass of one mailbox: first fill of the newest messages, backfill by sequence
// number, new mail by UID window, flag and expunge changes through CONDSTORE/QRESYNC
// (RFC 7162) or, on servers without them, by re-reading flags and comparing a UID SEARCH of
// the known range with the index.
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "imap/backend_internal.h"
#include "imap/ids.h"
#include "imap/imap_backend.h"
#include "imap/rfc822.h"

namespace orlin::imap {

using backend_detail::mapped;
using core::ProviderError;
using ImapCursor = core::sync_cursor::Imap;

namespace {

constexpr std::uint32_t kMaxUid = std::numeric_limits<std::uint32_t>::max();

std::uint32_t highest_uid(const std::vector<RawMessage>& messages) {
  std::uint32_t h = 0;
  for (const auto& m : messages) h = std::max(h, m.uid);
  return h;
}

std::uint32_t plus_one(std::uint32_t v) { return v == kMaxUid ? kMaxUid : v + 1; }

// Whether each of `messages` has its body among the `cached` UIDs a window read brought.
bool all_bodies_cached(const std::vector<RawMessage>& messages,
                       const std::set<std::uint32_t>& cached) {
  return !messages.empty() && std::all_of(messages.begin(), messages.end(),
                                          [&](const auto& m) { return cached.contains(m.uid); });
}

std::optional<std::uint32_t> backfill_after_newest(std::uint32_t count, std::size_t window) {
  if (count > window) return static_cast<std::uint32_t>(count - window);
  return std::nullopt;
}

// The first sequence number of the backfill window that ends at `end`.
std::uint32_t window_start(std::uint32_t end, std::size_t window) {
  return end > window ? static_cast<std::uint32_t>(end - window + 1) : 1;
}

}  // namespace

bool ImapBackend::unmoved_since(const ImapCursor& cursor, const MailboxPeek& peek, bool qresync) {
  if (peek.status.uid_validity != cursor.uid_validity || peek.status.uid_next != cursor.uid_next ||
      peek.status.highest_modseq != cursor.highest_mod_seq) {
    return false;
  }
  std::lock_guard lock(index_mutex_);
  // Empty then and now: nothing to read, on any server.
  if (peek.messages == 0 && index_.known_uids(cursor.mailbox).empty()) return true;
  // Otherwise only a modification sequence vouches for flags and expunges: with QRESYNC
  // every flag change and every expunge raises HIGHESTMODSEQ (RFC 7162 §3.1.1, §3.2.10),
  // and new mail raises UIDNEXT. The index must hold the mailbox of that generation, or the
  // pass rebuilds it.
  return qresync && cursor.highest_mod_seq && index_.validity(cursor.mailbox) == cursor.uid_validity;
}

bool ImapBackend::unmoved_as_stored(const ImapCursor& cursor, const MailboxPeek& peek,
                                    bool qresync, const std::vector<StoredMailbox>& stored) {
  if (peek.status.uid_validity != cursor.uid_validity || peek.status.uid_next != cursor.uid_next ||
      peek.status.highest_modseq != cursor.highest_mod_seq) {
    return false;
  }
  auto held = std::find_if(stored.begin(), stored.end(),
                           [&](const StoredMailbox& m) { return m.mailbox == cursor.mailbox; });
  // Nothing stored is nothing known (a mailbox holding only expunged copies counts as
  // held: the loaded index then decides).
  if (peek.messages == 0 && held == stored.end()) return true;
  return qresync && cursor.highest_mod_seq && held != stored.end() &&
         held->uid_validity == cursor.uid_validity;
}

std::vector<core::ThreadHeader> ImapBackend::headers_for(const std::vector<RawMessage>& messages,
                                                         const std::vector<std::string>& keys,
                                                         const core::FolderRole& role) {
  std::vector<core::ThreadHeader> out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size() && i < keys.size(); ++i) {
    out.push_back(to_thread_header(messages[i], keys[i], role));
  }
  return out;
}

// ---- emptiness confirmations ----

ImapBackend::Op<void> ImapBackend::confirm_nothing_from_uid(std::string mailbox,
                                                            std::uint32_t uid) {
  auto guard = co_await session_lock_.lock();
  co_return co_await confirm_nothing_from_uid_on(*session_, std::move(mailbox), uid);
}

ImapBackend::Op<void> ImapBackend::confirm_nothing_from_uid_on(ImapSession& on, std::string mailbox,
                                                               std::uint32_t uid) {
  CO_TRY(auto hits, mapped(co_await on.uid_search(mailbox, "UID " + std::to_string(uid) + ":*")));
  // RFC 3501 §6.4.8: "n:*" from above the highest UID still matches the highest one.
  const auto count =
      std::count_if(hits.begin(), hits.end(), [&](std::uint32_t h) { return h >= uid; });
  if (count == 0) co_return Result<void, ProviderError>();
  co_return fail(ProviderError::remote(
      mailbox + ": the server answered the header FETCH from UID " + std::to_string(uid) +
      " with no messages, but UID SEARCH finds " + std::to_string(count) +
      " there — keeping the sync position so they are fetched on a later cycle"));
}

ImapBackend::Op<void> ImapBackend::confirm_empty_seq_block_on(ImapSession& on, std::string mailbox,
                                                              std::uint32_t start,
                                                              std::uint32_t end) {
  CO_TRY(auto hits, mapped(co_await on.uid_search(
                        mailbox, std::to_string(start) + ":" + std::to_string(end))));
  if (hits.empty()) co_return Result<void, ProviderError>();
  co_return fail(ProviderError::remote(
      mailbox + ": the server answered the header FETCH of messages " + std::to_string(start) +
      "..=" + std::to_string(end) + " with no messages, but UID SEARCH finds " +
      std::to_string(hits.size()) + " there — keeping the backfill position"));
}

// ---- the pass ----

ImapBackend::Op<core::SyncBatch> ImapBackend::sync_mailbox(std::optional<core::SyncCursor> cursor) {
  core::SyncBatch batch;
  if (auto ahead = co_await take_pass_ahead(cursor)) {
    batch = std::move(*ahead);
  } else {
    CO_TRY(batch, co_await sync_mailbox_pass(std::move(cursor)));
  }
  // Taken now, not with a pass taken ahead: a pass dropped unused loses no placement change.
  // While a pass taken ahead waits, the passes of other mailboxes leave the changes to the
  // pass of its own mailbox, whichever registration made them: its window caused most, and
  // they are then read and stored with that window instead of in a transaction of their own.
  bool ahead_waits = false;
  {
    std::lock_guard lock(pass_ahead_mutex_);
    ahead_waits = pass_ahead_.has_value();
  }
  if (!ahead_waits) co_await announce_rethreading(batch);
  co_return batch;
}

boost::asio::awaitable<void> ImapBackend::sync_ahead(core::SyncCursor cursor) {
  {
    std::lock_guard lock(pass_ahead_mutex_);
    pass_ahead_.reset();
  }
  const auto* imap = std::get_if<ImapCursor>(&cursor);
  if (!imap || !imap->backfill_next_seq) co_return;
  // The store is busy with the caller's transaction: what only it can tell is asked when
  // the pass is taken.
  std::vector<std::string> roots;
  auto pass = co_await sync_mailbox_pass(cursor, &roots);
  // A pass that found the mailbox reset or gone is for the caller to meet in its own order.
  if (!pass || !(std::get_if<ImapCursor>(&pass->cursor) &&
                 std::get<ImapCursor>(pass->cursor).uid_validity == imap->uid_validity)) {
    co_return;
  }
  PassAhead ahead{std::move(cursor), 0, 0, std::move(roots), std::move(*pass)};
  {
    std::lock_guard lock(index_mutex_);
    ahead.journal = index_.journal_mark();
    ahead.threads = index_.thread_mark();
  }
  std::lock_guard lock(pass_ahead_mutex_);
  pass_ahead_ = std::move(ahead);
}

boost::asio::awaitable<std::optional<core::SyncBatch>> ImapBackend::take_pass_ahead(
    const std::optional<core::SyncCursor>& cursor) {
  // A pass without a cursor is the inbox's first.
  auto mailbox_of = [](const core::SyncCursor& c) {
    const auto* imap = std::get_if<ImapCursor>(&c);
    return imap ? imap->mailbox : std::string();
  };
  const std::string mailbox = cursor ? mailbox_of(*cursor) : std::string("INBOX");
  std::optional<PassAhead> ahead;
  {
    // The passes of other mailboxes leave it for the pass of its own.
    std::lock_guard lock(pass_ahead_mutex_);
    if (!pass_ahead_ || mailbox_of(pass_ahead_->from) != mailbox) co_return std::nullopt;
    ahead = std::exchange(pass_ahead_, std::nullopt);
  }
  if (!cursor || !(ahead->from == *cursor)) co_return std::nullopt;
  {
    std::lock_guard lock(index_mutex_);
    if (index_.journal_mark() != ahead->journal || index_.thread_mark() != ahead->threads) {
      co_return std::nullopt;
    }
  }
  if (!ahead->roots.empty() && index_store_) {
    std::vector<std::string> roots;
    {
      // Roots resolved meanwhile (a message registered since holds one) are not asked.
      std::lock_guard lock(index_mutex_);
      for (auto& r : ahead->roots) {
        if (!index_.root_resolved(r)) roots.push_back(std::move(r));
      }
    }
    if (!roots.empty()) {
      auto answers =
          co_await index_store_->threads_for_references(MessageIndex::reference_query(roots));
      // The pass taken again meets the failure.
      if (!answers) co_return std::nullopt;
      std::lock_guard lock(index_mutex_);
      index_.apply_reference_edges(roots, *answers);
      // A message the store's threads moved elsewhere has another thread than the pass gave.
      if (index_.thread_mark() != ahead->threads) co_return std::nullopt;
    }
  }
  co_return std::move(ahead->batch);
}

boost::asio::awaitable<void> ImapBackend::announce_rethreading(core::SyncBatch& batch) {
  struct Moved {
    std::string thread;
    MsgMeta meta;
    ThreadCounts counts;
    bool starred = false;
    // Where the message is: its body copy's mailbox first, then those of its other copies.
    std::vector<std::string> mailboxes;
  };
  {
    // An index not loaded has rethreaded nothing, and one being loaded holds messages not
    // threaded yet between its pages (seconds of them over 100,000 messages): a pass the
    // stored mailboxes answered neither waits for it nor reads them. What the load itself
    // rethreads is announced by the first pass after it.
    std::lock_guard lock(heads_mutex_);
    if (index_store_ && !index_loaded_) co_return;
  }
  Rethreading changes;
  std::vector<Moved> moved;
  {
    std::lock_guard lock(index_mutex_);
    changes = index_.take_rethreading();
    for (const auto& key : changes.moved_keys) {
      const auto* meta = index_.live(key);
      auto thread = index_.tid_of(key);
      if (!meta || !thread) continue;
      // Every mailbox that holds a copy, not just the body copy's: this header is the only
      // one that names the message under its new thread (a copy that did not change is not
      // fetched again), and the store adds a header's labels to what the thread holds, so
      // a mailbox left out here would be missing from the thread for good. A copy this
      // account moved away no longer counts; the body copy stays when every one did.
      std::vector<std::string> mailboxes;
      auto add = [&](std::string_view mailbox, std::uint32_t uid) {
        if (index_.moved_to(mailbox, uid)) return;
        if (std::find(mailboxes.begin(), mailboxes.end(), mailbox) != mailboxes.end()) return;
        mailboxes.emplace_back(mailbox);
      };
      add(meta->mailbox, meta->uid);
      index_.for_each_copy(key, [&](const Copy& c) { add(c.mailbox, c.uid); });
      if (mailboxes.empty()) mailboxes.push_back(meta->mailbox.str());
      moved.push_back(Moved{*thread, *meta, index_.counts(*thread), index_.any_flagged(*thread),
                            std::move(mailboxes)});
    }
  }
  for (const auto& t : changes.emptied_threads) {
    core::ThreadId id{std::string(ids::kPublishedPrefix) + t};
    if (std::find(batch.removed.begin(), batch.removed.end(), id) == batch.removed.end()) {
      batch.removed.push_back(std::move(id));
    }
  }
  for (auto& m : moved) {
    core::ThreadHeader h;
    h.thread_id = core::ThreadId{std::string(ids::kPublishedPrefix) + m.thread};
    h.account_id = account_id_;
    h.subject = m.meta.headers.subject;
    if (m.meta.headers.from) h.participants = parse_addr_list(*m.meta.headers.from);
    h.message_count = m.counts.total;
    h.unread_count = m.counts.unread;
    for (const auto& mailbox : m.mailboxes) {
      auto role = co_await mailbox_role(mailbox);
      if (std::find(h.labels.begin(), h.labels.end(), role) == h.labels.end()) {
        h.labels.push_back(std::move(role));
      }
    }
    h.last_message_at =
        m.meta.headers.date.value_or(m.meta.internal_date.value_or(core::Instant{}));
    h.starred = m.starred;
    batch.updated.push_back(std::move(h));
  }
}

ImapBackend::Op<core::SyncBatch> ImapBackend::sync_mailbox_pass(
    std::optional<core::SyncCursor> cursor, std::vector<std::string>* deferred_roots) {
  std::optional<ImapCursor> imap;
  if (cursor) {
    auto* c = std::get_if<ImapCursor>(&*cursor);
    if (!c) co_return fail(ProviderError::remote("IMAP backend given a non-IMAP cursor"));
    imap = *c;
  }
  const std::string mailbox = imap ? imap->mailbox : std::string("INBOX");
  if (imap) {
    // Found gone and forgotten: the scope stays until the folders are listed again, which
    // no longer offers it; asking the server meanwhile would only repeat the answer.
    std::lock_guard lock(folders_mutex_);
    if (forgotten_since_discovery_.contains(mailbox)) {
      core::SyncBatch batch;
      batch.cursor = *imap;
      co_return batch;
    }
  }
  // Whether this pass has just selected the mailbox to see whether it moved: the full pass
  // then reads that selection instead of selecting it again.
  bool selected_here = false;
  if (imap && !imap->backfill_next_seq) {
    // A mailbox whose numbers have not moved since the pass that wrote this cursor has
    // nothing to fetch, search or select: STATUS tells that without the server scanning it
    // for a SELECT, and the selection the account holds (the inbox, say) stays as it is.
    std::optional<MailboxPeek> peek;
    {
      auto guard = co_await session_lock_.lock();
      auto peeked = co_await session_->peek_mailbox(mailbox);
      // A refusal (a mailbox deleted meanwhile, say) is the SELECT's to tell apart.
      if (!peeked && peeked.error().kind != SessionError::Kind::Remote) {
        co_return fail(to_provider_error(peeked.error()));
      }
      if (peeked) peek = *peeked;
    }
    if (peek) {
      const bool qresync = co_await session_->supports_qresync();
      // An index not loaded yet is not loaded to tell this: what the store holds of each
      // mailbox answers for it (and the tombstones settle at the first pass after the load).
      auto stored = co_await stored_mailboxes_unloaded();
      if (stored && *stored) {
        if (unmoved_as_stored(*imap, *peek, qresync, **stored)) {
          core::SyncBatch batch;
          batch.cursor = *imap;
          co_return batch;
        }
      } else {
        CO_TRY_VOID(co_await ensure_index_loaded());
        if (unmoved_since(*imap, *peek, qresync)) {
          if (imap->highest_mod_seq) {
            std::lock_guard lock(index_mutex_);
            index_.settle_tombstones(mailbox, *imap->highest_mod_seq);
          }
          core::SyncBatch batch;
          batch.cursor = *imap;
          co_return batch;
        }
      }
    } else if (auto stored = co_await stored_mailboxes_unloaded(); stored && *stored) {
      // No STATUS is asked of the mailbox the session holds selected (the inbox a push wait
      // left selected), and an index not loaded yet is not loaded for it either: its SELECT
      // tells the same numbers. One that moved gets the full pass below, which reads this
      // selection once the index is loaded, unless the server has reported a change since.
      Result<MailboxStatus, SessionError> now;
      {
        auto guard = co_await session_lock_.lock();
        now = co_await session_->select(mailbox);
      }
      selected_here = now.has_value();
      const bool qresync = co_await session_->supports_qresync();
      // A SELECT does not tell the mailbox empty (no message count): only QRESYNC can vouch.
      if (now && unmoved_as_stored(*imap, MailboxPeek{*now, 1}, qresync, **stored)) {
        core::SyncBatch batch;
        batch.cursor = *imap;
        co_return batch;
      }
    }
  }
  CO_TRY_VOID(co_await ensure_index_loaded());
  const core::FolderRole role = co_await mailbox_role(mailbox);
  const bool backfilling = imap && imap->backfill_next_seq;
  BackfillReader reader = account_reader();
  if (backfilling) reader = co_await backfill_reader(mailbox);
  Result<MailboxStatus, SessionError> selected;
  {
    auto guard = co_await reader.lock->lock();
    // The steps of a backfill follow each other on the selection the first one made, as
    // long as the server reports no change to it (new mail is asked for by UID each step,
    // and the flag changes meanwhile are read from the backfill's starting modification
    // sequence once it ends); a fresh SELECT of a large mailbox costs the server a scan.
    selected = backfilling || selected_here ? co_await reader.session->select_held(mailbox)
                                            : co_await reader.session->select(mailbox);
  }
  if (!selected && reader.lane) {
    close_backfill_lane(mailbox, reader.lane);
    // What the account's session answers decides: a lane lost on its own is no failure.
    reader = account_reader();
    auto guard = co_await session_lock_.lock();
    selected = co_await session_->select_held(mailbox);
  }
  if (!selected) {
    // Renamed or deleted by another client since the scopes were listed. Its messages are
    // forgotten only once a discovery has listed the folders without it: a renamed
    // mailbox's new name is then a scope of the account, whose pass finds the messages
    // again, so that their threads move instead of leaving the store and coming back.
    if (imap && mailbox_gone(selected.error())) {
      if (unlisted_at_last_discovery(mailbox)) {
        bool replaced_pending = false;
        {
          std::lock_guard lock(folders_mutex_);
          replaced_pending = !replaced_.empty();
        }
        // Its messages may have gone to a mailbox now under another's name, whose old
        // messages are not yet looked for elsewhere: it waits for that mailbox's turn.
        if (replaced_pending) {
          core::SyncBatch batch;
          batch.cursor = *imap;
          co_return batch;
        }
        co_return co_await forget_gone_mailbox(mailbox, *imap);
      }
      invalidate_folder_map();
      co_return fail(ProviderError::not_found(
          "mailbox " + debug_quote(mailbox) +
          " no longer exists on the server; the folders are listed again before its messages "
          "are forgotten"));
    }
    co_return fail(to_provider_error(selected.error()));
  }
  const MailboxStatus status = *selected;

  std::optional<std::uint32_t> known_validity;
  {
    std::lock_guard lock(index_mutex_);
    known_validity = index_.validity(mailbox);
  }
  const bool positioned =
      imap && (imap->highest_mod_seq || imap->backfill_next_seq ||
               imap->uid_validity == status.uid_validity || imap->uid_next >= 2);
  if (positioned && imap->uid_validity != status.uid_validity && known_validity &&
      *known_validity != status.uid_validity) {
    auto met = co_await meet_replaced_mailbox(mailbox, *imap, status.uid_validity);
    if (!met || *met) {
      // The lane's selection is of the mailbox as it was.
      if (reader.lane) close_backfill_lane(mailbox, reader.lane);
      if (!met) co_return fail(std::move(met).error());
      co_return std::move(**met);
    }
  }
  if (known_validity && *known_validity != status.uid_validity) {
    CO_TRY_VOID(co_await forget_mailbox(mailbox));
    known_validity.reset();
  }
  if (imap && imap->uid_validity == status.uid_validity && imap->uid_next >= 2 && index_store_ &&
      !known_validity) {
    CO_TRY_VOID(co_await rebuild_index(mailbox));
  }

  const bool fresh = !imap || (!imap->highest_mod_seq && !imap->backfill_next_seq &&
                               imap->uid_validity != status.uid_validity && imap->uid_next < 2);
  if (fresh) {
    std::pair<std::vector<RawMessage>, std::uint32_t> newest;
    std::set<std::uint32_t> cached;
    {
      auto guard = co_await session_lock_.lock();
      CO_TRY(newest, mapped(co_await session_->fetch_headers_newest(mailbox, sync_window_)));
      cached = cache_window_bodies(*session_, mailbox, status.uid_validity);
    }
    auto& [messages, count] = newest;
    if (messages.empty() && count != 0) CO_TRY_VOID(co_await confirm_nothing_from_uid(mailbox, 1));
    CO_TRY(auto keys, co_await register_and_resolve(mailbox, messages));
    core::SyncBatch batch;
    batch.added = headers_for(messages, keys, role);
    ImapCursor next;
    next.mailbox = mailbox;
    next.uid_validity = status.uid_validity;
    next.highest_mod_seq = status.highest_modseq;
    next.uid_next =
        std::max(messages.empty() ? 1u : plus_one(highest_uid(messages)), status.uid_next);
    next.backfill_next_seq = backfill_after_newest(count, sync_window_);
    if (next.backfill_next_seq) prefetch_backfill_window(mailbox, *next.backfill_next_seq);
    batch.cursor = std::move(next);
    batch.bodies_at_hand = all_bodies_cached(messages, cached);
    co_return batch;
  }
  if (imap->uid_validity != status.uid_validity) {
    // The lane's selection is of the mailbox as it was: the backfill starts over.
    if (reader.lane) close_backfill_lane(mailbox, reader.lane);
    CO_TRY_VOID(co_await forget_mailbox(mailbox));
    co_return fail(ProviderError::cursor_invalid());
  }
  if (imap->backfill_next_seq) {
    auto step = co_await backfill_step(reader, mailbox, role, status, *imap, deferred_roots);
    if (step || !reader.lane) co_return step;
    close_backfill_lane(mailbox, reader.lane);
    // A lane whose connection broke (one the server dropped while the other mailboxes had
    // their turn, say) is no failure of the mailbox: nothing of the step was registered, so
    // the account's session reads it again, and the next step opens another lane.
    if (step.error().kind() != core::ProviderError::Kind::Network) co_return step;
    Result<MailboxStatus, SessionError> again;
    {
      auto guard = co_await session_lock_.lock();
      again = co_await session_->select_held(mailbox);
    }
    if (!again || again->uid_validity != status.uid_validity) co_return step;
    co_return co_await backfill_step(account_reader(), mailbox, role, *again, *imap,
                                     deferred_roots);
  }
  if (imap->highest_mod_seq && status.highest_modseq) {
    if (*status.highest_modseq == *imap->highest_mod_seq && status.uid_next == imap->uid_next &&
        co_await session_->supports_qresync()) {
      // Nothing happened since the last pass: with QRESYNC every flag change and every
      // expunge raises HIGHESTMODSEQ (RFC 7162 §3.1.1, §3.2.10), and new mail raises UIDNEXT.
      // The pass would fetch no change, no new message and no vanished UID, so it ends here
      // with the same cursor, without the change fetch, the window fetch and the QRESYNC
      // SELECT (and the wait for a trailing VANISHED after it).
      {
        std::lock_guard lock(index_mutex_);
        index_.settle_tombstones(mailbox, *imap->highest_mod_seq);
      }
      core::SyncBatch batch;
      batch.cursor = *imap;
      co_return batch;
    }
    co_return co_await condstore_delta(mailbox, role, status, *imap);
  }
  co_return co_await uid_window_step(mailbox, role, status, *imap, imap->uid_next < 2);
}

bool ImapBackend::unlisted_at_last_discovery(std::string_view mailbox) {
  std::lock_guard lock(folders_mutex_);
  return discovered_listing_ && !discovered_listing_->contains(mailbox);
}

ImapBackend::Op<std::optional<core::SyncBatch>> ImapBackend::meet_replaced_mailbox(
    std::string mailbox, const ImapCursor& cursor, std::uint32_t now_validity) {
  using Met = std::optional<core::SyncBatch>;
  if (mailbox == "INBOX") co_return Met();
  bool announce = false;
  {
    std::lock_guard lock(folders_mutex_);
    if (!discovered_listing_) co_return Met();
    auto it = replaced_.find(mailbox);
    if (it == replaced_.end()) {
      replaced_.emplace(mailbox, false);
    } else if (!it->second) {
      it->second = true;
      announce = true;
    } else {
      replaced_.erase(it);
      co_return Met();
    }
  }
  if (!announce) {
    invalidate_folder_map();
    co_return fail(ProviderError::not_found(
        "mailbox " + debug_quote(mailbox) + " now holds another mailbox (UIDVALIDITY " +
        std::to_string(cursor.uid_validity) + ", now " + std::to_string(now_validity) +
        "); the folders are listed again before its messages are forgotten"));
  }
  // The threads whose messages the other mailboxes' passes found since: they leave this
  // mailbox now, so that forgetting it and reading it again from scratch removes none of
  // them. The others stay until then (the mailbox may only have been renumbered).
  std::set<std::string> threads;
  {
    std::lock_guard lock(index_mutex_);
    for (std::uint32_t uid : index_.known_uids(mailbox)) {
      auto key = index_.key_at(mailbox, uid);
      if (!key) continue;
      bool elsewhere = false;
      index_.for_each_copy(*key,
                           [&](const Copy& c) { elsewhere = elsewhere || c.mailbox != mailbox; });
      if (!elsewhere) continue;
      if (auto thread = index_.tid_of(*key)) threads.insert(*thread);
    }
  }
  backend_detail::note(account_id_.text + "/" + mailbox +
                       ": the mailbox now holds another (UIDVALIDITY " +
                       std::to_string(cursor.uid_validity) + ", now " +
                       std::to_string(now_validity) + "); " + std::to_string(threads.size()) +
                       " thread(s) found in other mailboxes leave it before it is read again");
  core::SyncBatch batch;
  for (const auto& thread : threads) {
    batch.removed.push_back(core::ThreadId{std::string(ids::kPublishedPrefix) + thread});
  }
  batch.cursor = cursor;
  co_return Met(std::move(batch));
}

ImapBackend::Op<core::SyncBatch> ImapBackend::forget_gone_mailbox(std::string mailbox,
                                                                   ImapCursor cursor) {
  backend_detail::note(account_id_.text + "/" + mailbox +
                       ": the server says the mailbox does not exist; forgetting its messages");
  invalidate_folder_map();
  {
    std::lock_guard lock(folders_mutex_);
    forgotten_since_discovery_.insert(mailbox);
  }
  {
    std::lock_guard lock(synced_mutex_);
    synced_.erase(mailbox);
  }
  std::set<std::string> keys;
  std::set<std::string> threads;
  {
    std::lock_guard lock(index_mutex_);
    flag_reread_below_.erase(mailbox);
    for (std::uint32_t uid : index_.known_uids(mailbox)) {
      auto key = index_.key_at(mailbox, uid);
      if (!key) continue;
      if (auto thread = index_.tid_of(*key)) threads.insert(*thread);
      keys.insert(std::move(*key));
    }
  }
  CO_TRY_VOID(co_await forget_mailbox(mailbox));
  core::SyncBatch batch;
  {
    std::lock_guard lock(index_mutex_);
    for (const auto& key : keys) {
      if (!index_.live(key)) batch.removed_messages.push_back(core::MessageId{published(key)});
    }
  }
  for (const auto& thread : threads) {
    batch.removed.push_back(core::ThreadId{std::string(ids::kPublishedPrefix) + thread});
  }
  batch.cursor = std::move(cursor);
  co_return batch;
}

ImapBackend::Op<void> ImapBackend::rebuild_index(std::string mailbox) {
  std::uint32_t start = 1;
  for (;;) {
    const std::uint32_t end =
        start > kMaxUid - (kRebuildWindow - 1) ? kMaxUid : start + (kRebuildWindow - 1);
    std::pair<std::vector<RawMessage>, std::uint32_t> window;
    {
      auto guard = co_await session_lock_.lock();
      CO_TRY(window, mapped(co_await session_->fetch_headers_seq_range(mailbox, start, end)));
    }
    CO_TRY_VOID(co_await register_and_resolve(mailbox, std::move(window.first)));
    if (end >= window.second || end == kMaxUid) break;
    start = end + 1;
  }
  co_return Result<void, ProviderError>();
}

ImapBackend::Op<core::SyncBatch> ImapBackend::backfill_step(
    BackfillReader reader, std::string mailbox, core::FolderRole role, MailboxStatus status,
    ImapCursor cursor, std::vector<std::string>* deferred_roots) {
  const std::uint32_t end = *cursor.backfill_next_seq;
  const std::uint32_t start = window_start(end, sync_window_);
  std::vector<RawMessage> window;
  std::vector<RawMessage> fresh;
  std::set<std::uint32_t> cached;
  {
    ImapSession& on = *reader.session;
    auto guard = co_await reader.lock->lock();
    CO_TRY(auto ranged, mapped(co_await on.fetch_window_seq_range(mailbox, start, end)));
    cached = cache_window_bodies(on, mailbox, status.uid_validity);
    window = std::move(ranged.first);
    const std::uint32_t count = ranged.second;
    if (window.empty() && start <= std::min(end, count)) {
      CO_TRY_VOID(co_await confirm_empty_seq_block_on(on, mailbox, start, std::min(end, count)));
    }
    const std::uint32_t after = cursor.uid_next == 0 ? 0 : cursor.uid_next - 1;
    CO_TRY(fresh, mapped(co_await on.fetch_headers_since(mailbox, after)));
    if (fresh.empty() && status.uid_next > cursor.uid_next) {
      CO_TRY_VOID(co_await confirm_nothing_from_uid_on(on, mailbox, cursor.uid_next));
    }
  }
  CO_TRY(auto window_keys, co_await register_and_resolve(mailbox, window, deferred_roots));
  CO_TRY(auto fresh_keys, co_await register_and_resolve(mailbox, fresh, deferred_roots));
  // New mail that arrived meanwhile came as headers only.
  const bool bodies_at_hand = fresh.empty() && all_bodies_cached(window, cached);
  // The window's threads are read next; the bodies of their members in earlier windows
  // that the cache no longer holds are asked now, before the next window's read ahead takes
  // the session for as long as that window's bodies take to come.
  if (bodies_at_hand && !window.empty()) {
    co_await cache_earlier_members(mailbox, window, window_keys);
  }
  core::SyncBatch batch;
  batch.added = headers_for(window, window_keys, role);
  auto more = headers_for(fresh, fresh_keys, role);
  batch.added.insert(batch.added.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
  ImapCursor next;
  next.mailbox = mailbox;
  next.uid_validity = status.uid_validity;
  next.highest_mod_seq = cursor.highest_mod_seq;
  const std::uint32_t after_window =
      window.empty() ? cursor.uid_next : plus_one(highest_uid(window));
  next.uid_next =
      std::max(next_uid_after_window(cursor.uid_next, status.uid_next, fresh), after_window);
  if (start >= 2) {
    next.backfill_next_seq = start - 1;
    prefetch_backfill_window(mailbox, start - 1);
  } else if (reader.lane) {
    close_backfill_lane(mailbox, reader.lane);
  }
  batch.cursor = std::move(next);
  batch.bodies_at_hand = bodies_at_hand;
  co_return batch;
}

boost::asio::awaitable<ImapBackend::BackfillReader> ImapBackend::backfill_reader(
    const std::string& mailbox) {
  std::shared_ptr<BackfillLane> lane;
  {
    std::lock_guard lock(lanes_mutex_);
    if (auto it = lanes_.find(mailbox); it != lanes_.end()) {
      lane = it->second;
    } else if (!lanes_refused_ && lanes_.size() < kMaxBackfillLanes) {
      if (auto sibling = session_->open_sibling()) {
        lane = std::make_shared<BackfillLane>();
        lane->session = std::move(sibling);
        lanes_.emplace(mailbox, lane);
      }
    }
  }
  if (!lane) co_return account_reader();
  {
    auto guard = co_await lane->lock.lock();
    if (!lane->logged_in) {
      auto in = co_await lane->session->login();
      if (!in) {
        backend_detail::note(account_id_.text + "/" + mailbox +
                             ": a second connection for the backfill was refused (" +
                             in.error().text +
                             "); backfills read through the account's connection");
        {
          std::lock_guard lock(lanes_mutex_);
          lanes_refused_ = true;
        }
        forget_lane(mailbox, lane);
        co_return account_reader();
      }
      lane->logged_in = true;
    }
  }
  co_return BackfillReader{lane->session.get(), &lane->lock, lane};
}

std::shared_ptr<ImapBackend::BackfillLane> ImapBackend::backfill_lane_of(
    const std::string& mailbox) {
  std::lock_guard lock(lanes_mutex_);
  auto it = lanes_.find(mailbox);
  return it == lanes_.end() ? nullptr : it->second;
}

bool ImapBackend::forget_lane(const std::string& mailbox,
                              const std::shared_ptr<BackfillLane>& lane) {
  std::lock_guard lock(lanes_mutex_);
  auto it = lanes_.find(mailbox);
  if (it == lanes_.end() || it->second != lane) return false;
  lanes_.erase(it);
  return true;
}

boost::asio::awaitable<void> ImapBackend::log_out_lane(std::shared_ptr<BackfillLane> lane) {
  // Under the lane's lock: a read ahead still running on it ends first.
  auto guard = co_await lane->lock.lock();
  if (lane->logged_in) co_await lane->session->logout();
  lane->logged_in = false;
}

void ImapBackend::close_backfill_lane(const std::string& mailbox,
                                      const std::shared_ptr<BackfillLane>& lane) {
  if (forget_lane(mailbox, lane)) core::spawn(ex_, log_out_lane(lane));
}

std::set<std::uint32_t> ImapBackend::cache_window_bodies(ImapSession& from,
                                                         const std::string& mailbox,
                                                         std::uint32_t uid_validity) {
  std::set<std::uint32_t> uids;
  for (auto& [uid, body] : from.take_window_bodies(mailbox)) {
    uids.insert(uid);
    body_cache_.put(mailbox, uid_validity, uid, std::move(body));
  }
  return uids;
}

void ImapBackend::prefetch_backfill_window(std::string mailbox, std::uint32_t end) {
  std::shared_ptr<ImapBackend> self = weak_from_this().lock();
  if (!self) return;
  // Only the headers are read ahead: the index learns them, and the cursor moves past them,
  // in the step that takes them, so a crash before it loses nothing and stores nothing.
  core::spawn(ex_,
              [](std::shared_ptr<ImapBackend> backend, std::string mailbox, std::uint32_t start,
                 std::uint32_t end) -> boost::asio::awaitable<void> {
                auto reader = co_await backend->backfill_reader(mailbox);
                std::optional<auth::AsyncMutex::Guard> session;
                session.emplace(co_await reader.lock->lock());
                // A failed read is the step's to meet: it asks the server itself.
                (void)co_await reader.session->prefetch_headers_seq_range(mailbox, start, end);
                if (!backend->parse_pool_) co_return;
                auto window = reader.session->read_ahead_copy(mailbox);
                if (!window || window->bodies.empty()) co_return;
                // The bodies are parsed while the caller stores the window before this one.
                // Their copies are marked before the session is released, so the step that
                // takes this window cannot read its threads without waiting for the parse.
                auto running = std::make_shared<auth::AsyncMutex>();
                auto held = co_await running->lock();
                {
                  ReadAheadParsed marked{window->uid_validity, {}, {}, running};
                  for (const auto& [uid, body] : window->bodies) marked.uids.insert(uid);
                  std::lock_guard lock(backend->read_ahead_mutex_);
                  auto& kept = backend->read_ahead_parsed_[mailbox];
                  // Windows of another UIDVALIDITY are of no use to any read.
                  std::erase_if(kept, [&](const ReadAheadParsed& w) {
                    return w.uid_validity != marked.uid_validity;
                  });
                  kept.push_back(std::move(marked));
                  while (kept.size() > kReadAheadWindowsKept) kept.pop_front();
                }
                session.reset();
                co_await backend->parse_read_ahead(std::move(mailbox), std::move(*window),
                                                   std::move(running), std::move(held));
              }(std::move(self), std::move(mailbox), window_start(end, sync_window_), end));
}

boost::asio::awaitable<void> ImapBackend::parse_read_ahead(
    std::string mailbox, ImapSession::ReadAhead window, std::shared_ptr<auth::AsyncMutex> running,
    [[maybe_unused]] auth::AsyncMutex::Guard held) {
  // The inputs the window's thread reads parse with: the flags and dates the step registers
  // from this same answer, and the mailbox's role.
  const core::FolderRole role = co_await mailbox_role(mailbox);
  std::vector<ReadAheadBody> bodies;
  for (const auto& raw : window.messages) {
    auto body = window.bodies.find(raw.uid);
    if (body == window.bodies.end()) continue;
    MsgMeta meta = meta_from_raw(mailbox, raw);
    std::optional<core::Instant> date = meta.headers.date;
    if (!date) date = meta.internal_date;
    bodies.push_back(
        ReadAheadBody{raw.uid, {std::move(meta.flags), role, date}, std::move(body->second)});
  }
  // Two slices at once leave the pool's other threads to the store's jobs.
  constexpr std::size_t kSlices = 2;
  const std::size_t per = std::max<std::size_t>(1, (bodies.size() + kSlices - 1) / kSlices);
  std::vector<core::JoinHandle<void>> others;
  std::vector<ReadAheadBody> first;
  for (std::size_t at = 0; at < bodies.size(); at += per) {
    std::vector<ReadAheadBody> slice(
        std::make_move_iterator(bodies.begin() + static_cast<std::ptrdiff_t>(at)),
        std::make_move_iterator(bodies.begin() +
                                static_cast<std::ptrdiff_t>(std::min(bodies.size(), at + per))));
    if (at == 0) {
      first = std::move(slice);
    } else {
      others.push_back(core::spawn(
          ex_, parse_read_ahead_slice(shared_from_this(), mailbox, running, std::move(slice))));
    }
  }
  co_await parse_read_ahead_slice(shared_from_this(), mailbox, running, std::move(first));
  for (auto& t : others) (void)co_await t.join();
}

boost::asio::awaitable<void> ImapBackend::parse_read_ahead_slice(
    [[maybe_unused]] std::shared_ptr<ImapBackend> keep, std::string mailbox,
    std::shared_ptr<auth::AsyncMutex> running, std::vector<ReadAheadBody> bodies) {
  co_await core::run_blocking(*parse_pool_, [&] {
    for (auto& b : bodies) {
      core::Message message = parse_rfc822_received(account_id_.text, b.uid, b.inputs.flags,
                                                    {b.inputs.role}, b.body, b.inputs.date);
      std::string().swap(b.body);
      std::lock_guard lock(read_ahead_mutex_);
      ReadAheadParsed* window = nullptr;
      if (auto it = read_ahead_parsed_.find(mailbox); it != read_ahead_parsed_.end()) {
        for (auto& w : it->second) {
          if (w.running == running) window = &w;
        }
      }
      // Later windows read ahead of the mailbox have taken its place.
      if (!window) return;
      window->messages.insert_or_assign(b.uid, std::pair{std::move(b.inputs), std::move(message)});
    }
  });
}

boost::asio::awaitable<void> ImapBackend::await_read_ahead_parse(
    const std::vector<std::pair<std::string, std::uint32_t>>& copies) {
  std::vector<std::shared_ptr<auth::AsyncMutex>> running;
  {
    std::lock_guard lock(read_ahead_mutex_);
    for (const auto& [mailbox, uid] : copies) {
      auto it = read_ahead_parsed_.find(mailbox);
      if (it == read_ahead_parsed_.end()) continue;
      for (const auto& w : it->second) {
        if (!w.uids.contains(uid)) continue;
        if (std::find(running.begin(), running.end(), w.running) == running.end()) {
          running.push_back(w.running);
        }
      }
    }
  }
  for (const auto& r : running) auto done = co_await r->lock();
}

std::optional<core::Message> ImapBackend::take_read_ahead(const std::string& mailbox,
                                                          std::uint32_t uid_validity,
                                                          std::uint32_t uid,
                                                          const BodyCache::ParseInputs& inputs) {
  std::lock_guard lock(read_ahead_mutex_);
  auto it = read_ahead_parsed_.find(mailbox);
  if (it == read_ahead_parsed_.end()) return std::nullopt;
  for (auto& window : it->second) {
    if (window.uid_validity != uid_validity) continue;
    auto parsed = window.messages.find(uid);
    if (parsed == window.messages.end()) continue;
    std::optional<core::Message> out;
    if (parsed->second.first == inputs) out = std::move(parsed->second.second);
    window.messages.erase(parsed);
    window.uids.erase(uid);
    return out;
  }
  return std::nullopt;
}

ImapBackend::Op<core::SyncBatch> ImapBackend::condstore_delta(std::string mailbox,
                                                              core::FolderRole role,
                                                              MailboxStatus status,
                                                              ImapCursor cursor) {
  const std::uint64_t base = *cursor.highest_mod_seq;
  {
    std::lock_guard lock(index_mutex_);
    index_.settle_tombstones(mailbox, base);
  }
  std::vector<RawMessage> changed;
  std::vector<RawMessage> fresh;
  std::vector<std::uint32_t> expunged;
  std::optional<std::uint32_t> backfill;
  std::vector<std::uint32_t> known;
  {
    std::lock_guard lock(index_mutex_);
    known = index_.known_uids(mailbox);
  }
  {
    auto guard = co_await session_lock_.lock();
    // A registered message's header never changes (a UID names one message, RFC 3501
    // §2.3.1.1): its flags are asked for, and its thread's header is built from the index's
    // record of it. A changed message the index does not hold is read whole, unless it is
    // new mail, which the read of what came since the cursor registers below. The UIDs
    // expunged since the mark come with the changes.
    CO_TRY(auto since, mapped(co_await session_->fetch_changes_and_vanished(
                           mailbox, cursor.uid_validity, base, std::move(known))));
    changed = std::move(since.changed);
    expunged = std::move(since.vanished);
    std::vector<std::uint32_t> unregistered;
    {
      std::lock_guard lock(index_mutex_);
      for (const auto& m : changed) {
        if ((cursor.uid_next < 2 || m.uid < cursor.uid_next) && !index_.key_at(mailbox, m.uid)) {
          unregistered.push_back(m.uid);
        }
      }
    }
    if (!unregistered.empty()) {
      std::sort(unregistered.begin(), unregistered.end());
      CO_TRY(auto whole, mapped(co_await session_->fetch_headers_for_uids(mailbox, unregistered)));
      // One not answered was expunged since: the expunge reports it.
      std::erase_if(changed, [&](const RawMessage& m) {
        return std::binary_search(unregistered.begin(), unregistered.end(), m.uid);
      });
      for (auto& m : whole) changed.push_back(std::move(m));
    }
    if (cursor.uid_next < 2) {
      CO_TRY(auto newest, mapped(co_await session_->fetch_headers_newest(mailbox, sync_window_)));
      cache_window_bodies(*session_, mailbox, status.uid_validity);
      fresh = std::move(newest.first);
      if (fresh.empty() && newest.second != 0) {
        CO_TRY_VOID(co_await confirm_nothing_from_uid_on(*session_, mailbox, 1));
      }
      backfill = backfill_after_newest(newest.second, sync_window_);
    } else if (status.uid_next != cursor.uid_next || status.uid_next < 2) {
      CO_TRY(fresh, mapped(co_await session_->fetch_headers_since(mailbox, cursor.uid_next - 1)));
      if (fresh.empty() && status.uid_next > cursor.uid_next) {
        CO_TRY_VOID(co_await confirm_nothing_from_uid_on(*session_, mailbox, cursor.uid_next));
      }
    }
    // Otherwise the SELECT's UIDNEXT is the cursor's: no message came since (a UID is never
    // given twice, RFC 3501 §2.3.1.1), and mail that comes after that SELECT is above the
    // mark this pass leaves, as a change is, so the next pass reads it.
  }
  CO_TRY(auto fresh_keys, co_await register_and_resolve(mailbox, fresh));
  std::vector<std::string> changed_keys;
  // A copy fetched with its flags alone that is still not registered (new mail past what
  // the read since the cursor took, or a copy a task of this account moved meanwhile) has
  // nothing to name its thread by: a later pass, or the move, announces it.
  std::erase_if(changed, [&](const RawMessage& m) {
    if (!m.message_id.empty()) return false;
    std::lock_guard lock(index_mutex_);
    return !index_.key_at(mailbox, m.uid);
  });
  for (const auto& m : changed) {
    std::string key = key_for_copy(mailbox, m.uid, m.message_id);
    {
      std::lock_guard lock(index_mutex_);
      index_.set_flags(mailbox, m.uid, key, m.flags);
    }
    changed_keys.push_back(std::move(key));
  }
  // Never past a change not fetched yet: the HIGHESTMODSEQ of the SELECT that preceded the
  // CHANGEDSINCE fetch covers exactly what that fetch could see (RFC 7162 §3.1.2.1); a
  // change made after it is above that mark and comes with the next pass.
  const std::uint64_t mark = status.highest_modseq.value_or(base);
  core::SyncBatch batch;
  if (expunged.empty() && !co_await session_->supports_qresync()) {
    // No VANISHED from a server without QRESYNC says nothing: the known range is checked by
    // search instead, so a deletion is never missed. With QRESYNC the SELECT reported every
    // UID expunged since the cursor's mark (RFC 7162 §3.2.5.1), so an empty answer is one,
    // and a search of the whole known range (tens of thousands of UIDs) would only repeat it.
    CO_TRY(batch.removed, co_await removed_by_search(mailbox, cursor, batch.removed_messages));
  } else {
    auto gone = resolve_vanished(mailbox, expunged, mark, base);
    batch.removed = std::move(gone.threads);
    batch.removed_messages = std::move(gone.messages);
  }
  batch.added = headers_for(fresh, fresh_keys, role);
  batch.updated = headers_for(changed, changed_keys, role);
  ImapCursor next;
  next.mailbox = mailbox;
  next.uid_validity = status.uid_validity;
  next.uid_next = next_uid_after_window(cursor.uid_next, status.uid_next, fresh);
  next.highest_mod_seq = mark;
  next.backfill_next_seq = backfill;
  batch.cursor = std::move(next);
  co_return batch;
}

ImapBackend::Op<std::vector<core::ThreadId>> ImapBackend::removed_by_search(
    std::string mailbox, ImapCursor cursor, std::vector<core::MessageId>& removed_messages) {
  if (cursor.uid_next < 2) co_return std::vector<core::ThreadId>{};
  std::vector<std::uint32_t> known;
  {
    std::lock_guard lock(index_mutex_);
    for (auto uid : index_.known_uids(mailbox)) {
      if (uid < cursor.uid_next) known.push_back(uid);
    }
  }
  if (known.empty()) co_return std::vector<core::ThreadId>{};
  Result<std::vector<std::uint32_t>, SessionError> present;
  {
    auto guard = co_await session_lock_.lock();
    present =
        co_await session_->uid_search(mailbox, "UID 1:" + std::to_string(cursor.uid_next - 1));
  }
  if (!present) co_return fail(to_provider_error(present.error()));
  const std::set<std::uint32_t> still(present->begin(), present->end());
  std::vector<std::uint32_t> gone;
  for (std::uint32_t uid : known) {
    if (!still.contains(uid)) gone.push_back(uid);
  }
  std::sort(gone.begin(), gone.end());
  if (gone.empty()) co_return std::vector<core::ThreadId>{};
  const std::uint64_t mark = cursor.highest_mod_seq.value_or(0);
  auto ids = resolve_vanished(mailbox, gone, mark, mark);
  removed_messages.insert(removed_messages.end(), ids.messages.begin(), ids.messages.end());
  co_return std::move(ids.threads);
}

ImapBackend::Op<core::SyncBatch> ImapBackend::uid_window_step(std::string mailbox,
                                                              core::FolderRole role,
                                                              MailboxStatus status,
                                                              ImapCursor cursor, bool current) {
  std::vector<RawMessage> messages;
  std::optional<std::uint32_t> backfill;
  std::uint32_t count = 0;
  {
    auto guard = co_await session_lock_.lock();
    if (current) {
      CO_TRY(auto newest, mapped(co_await session_->fetch_headers_newest(mailbox, sync_window_)));
      cache_window_bodies(*session_, mailbox, status.uid_validity);
      messages = std::move(newest.first);
      count = newest.second;
      backfill = backfill_after_newest(count, sync_window_);
    } else {
      CO_TRY(messages,
             mapped(co_await session_->fetch_headers_since(mailbox, cursor.uid_next - 1)));
    }
  }
  if (current && messages.empty() && count != 0) {
    CO_TRY_VOID(co_await confirm_nothing_from_uid(mailbox, 1));
  }
  if (!current && messages.empty() && cursor.uid_next < status.uid_next) {
    CO_TRY_VOID(co_await confirm_nothing_from_uid(mailbox, cursor.uid_next));
  }
  CO_TRY(auto keys, co_await register_and_resolve(mailbox, messages));
  core::SyncBatch batch;
  batch.added = headers_for(messages, keys, role);
  if (!current) {
    CO_TRY(batch.updated, co_await flag_reread(mailbox, role));
    // Without CONDSTORE/QRESYNC the server reports no expunges: the known range is checked
    // by search so that deletions still leave the index.
    {
      std::lock_guard lock(index_mutex_);
      index_.settle_tombstones(mailbox, 1);
    }
    CO_TRY(batch.removed, co_await removed_by_search(mailbox, cursor, batch.removed_messages));
  }
  ImapCursor next;
  next.mailbox = mailbox;
  next.uid_validity = status.uid_validity;
  next.highest_mod_seq = status.highest_modseq;
  next.uid_next = next_uid_after_window(cursor.uid_next, status.uid_next, messages);
  next.backfill_next_seq = backfill;
  batch.cursor = std::move(next);
  co_return batch;
}

ImapBackend::Op<std::vector<core::ThreadHeader>> ImapBackend::flag_reread(std::string mailbox,
                                                                          core::FolderRole role) {
  struct Kept {
    std::string key;
    std::uint32_t uid = 0;
    std::vector<std::string> flags;
  };
  std::vector<Kept> kept;
  {
    std::lock_guard lock(index_mutex_);
    // Walked in place: a list of every mailbox's copies would be built only to keep one's.
    index_.for_each_live_copy([&](std::string_view in, std::uint32_t uid, std::string_view key) {
      if (in != mailbox) return;
      const MsgMeta* meta = index_.live(key);
      kept.push_back(Kept{std::string(key), uid, meta ? meta->flags : std::vector<std::string>{}});
    });
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.uid > b.uid; });
  if (kept.size() > kFlagRereadCap) {
    // The newest always, then the next chunk of the older ones, wrapping to the top.
    std::lock_guard lock(index_mutex_);
    auto below = flag_reread_below_.find(mailbox);
    const std::uint32_t limit = below == flag_reread_below_.end() ? 0 : below->second;
    auto older = kept.begin() + static_cast<std::ptrdiff_t>(kFlagRereadCap);
    if (limit != 0) {
      older = std::find_if(older, kept.end(), [&](const Kept& k) { return k.uid < limit; });
    }
    std::vector<Kept> chosen(
        std::make_move_iterator(kept.begin()),
        std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(kFlagRereadCap)));
    std::uint32_t last = 0;
    for (std::size_t n = 0; older != kept.end() && n < kFlagRereadCap; ++older, ++n) {
      last = older->uid;
      chosen.push_back(std::move(*older));
    }
    if (older == kept.end() || last == 0) {
      flag_reread_below_.erase(mailbox);
    } else {
      flag_reread_below_.insert_or_assign(mailbox, last);
    }
    kept = std::move(chosen);
  }
  std::vector<core::ThreadHeader> changed;
  if (kept.empty()) co_return changed;
  std::vector<std::uint32_t> uids;
  for (const auto& k : kept) uids.push_back(k.uid);
  Result<std::vector<RawMessage>, SessionError> fetched;
  {
    auto guard = co_await session_lock_.lock();
    fetched = co_await session_->fetch_headers_for_uids(mailbox, uids);
  }
  if (!fetched) {
    if (fetched.error().kind == SessionError::Kind::Remote &&
        fetched.error().text.find("not implemented") != std::string::npos) {
      co_return changed;
    }
    co_return fail(to_provider_error(fetched.error()));
  }
  for (const auto& m : *fetched) {
    auto it = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.uid == m.uid; });
    if (it == kept.end()) continue;
    if (canonical_flags(it->flags) == canonical_flags(m.flags)) continue;
    {
      std::lock_guard lock(index_mutex_);
      index_.set_flags(mailbox, m.uid, it->key, m.flags);
    }
    changed.push_back(to_thread_header(m, it->key, role));
  }
  co_return changed;
}

ImapBackend::Op<std::vector<core::MessageState>> ImapBackend::message_states(
    std::vector<core::ThreadId> thread_ids) {
  CO_TRY_VOID(co_await ensure_index_loaded());
  struct Member {
    std::size_t thread = 0;
    std::string key;
    std::string mailbox;
    bool read = false;
    bool starred = false;
  };
  std::vector<Member> members;
  {
    std::lock_guard lock(index_mutex_);
    for (std::size_t t = 0; t < thread_ids.size(); ++t) {
      auto list = index_.thread_members(backend_detail::bare_id(thread_ids[t].text));
      const bool moved = std::any_of(list.begin(), list.end(), [&](const auto& m) {
        return index_.moved_to(m.second.mailbox, m.second.uid).has_value();
      });
      if (moved) continue;
      for (auto& [key, meta] : list) {
        // The same reading of the flags as a parsed message's (exact names).
        auto has = [&](std::string_view flag) {
          return std::find(meta.flags.begin(), meta.flags.end(), flag) != meta.flags.end();
        };
        members.push_back(Member{t, key, std::move(meta.mailbox), has("\\Seen"), has("\\Flagged")});
      }
    }
  }
  std::map<std::string, core::FolderRole> roles;
  for (const auto& m : members) {
    if (!roles.contains(m.mailbox)) roles.emplace(m.mailbox, co_await mailbox_role(m.mailbox));
  }
  std::vector<core::MessageState> out;
  out.reserve(members.size());
  for (const auto& m : members) {
    out.push_back(core::MessageState{core::MessageId{published(m.key)},
                                     thread_ids[m.thread],
                                     {roles.at(m.mailbox)},
                                     m.read,
                                     m.starred});
  }
  co_return out;
}

}  // namespace orlin::imap
