// Fetched messages into the index and the copy cache, expunged UIDs out of them, and the
// thread header of a fetched message.
#include <algorithm>

#include "core/provider/headers.h"
#include "core/text.h"
#include "imap/backend_internal.h"
#include "imap/ids.h"
#include "imap/imap_backend.h"
#include "imap/known_key.h"

namespace orlin::imap {

using core::ProviderError;

// Returns one key per input message, in input order. Registration and the root lookup each take
// the locks in a scope of their own, so no mutex is held across the co_await on the store.
ImapBackend::Op<std::vector<std::string>> ImapBackend::register_and_resolve(
    std::string mailbox, std::vector<RawMessage> messages,
    std::vector<std::string>* deferred_roots) {
  std::vector<std::string> keys;
  keys.reserve(messages.size());
  {
    // Both locks cover the whole batch, so index and copy cache change together for anyone who
    // holds them. The index lock comes first; code that nests these two must keep that order or
    // risk a deadlock.
    std::lock_guard index_lock(index_mutex_);
    std::lock_guard copy_lock(copy_mutex_);
    std::vector<std::pair<std::string, MsgMeta>> items;
    items.reserve(messages.size());
    for (auto& raw : messages) {
      // The per-UID stand-in is the same for every mailbox: make it one per copy first.
      if (raw.message_id == synthetic_message_id(raw.uid)) {
        raw.message_id = ids::substitute_message_id(mailbox, raw.uid);
      }
      // The items gathered so far are passed along with the index because this batch enters index_
      // only after the loop.
      std::string key = known_key_for_raw(index_, items, mailbox, raw);
      add_cached_locked(published(key), mailbox, raw.uid);
      items.emplace_back(key, meta_from_raw(mailbox, raw));
      // The move comes last, as the two calls above still need the key.
      keys.push_back(std::move(key));
    }
    index_.register_messages(std::move(items));
  }
  if (!index_store_) co_return keys;
  std::vector<std::string> roots;
  {
    std::lock_guard lock(index_mutex_);
    roots = index_.unresolved_roots(keys);
  }
  if (roots.empty()) co_return keys;
  // Roots are appended, so one vector can collect them over several calls; the store is then not
  // asked here.
  if (deferred_roots) {
    deferred_roots->insert(deferred_roots->end(), roots.begin(), roots.end());
    co_return keys;
  }
  // Threads that only the store knows (messages synced before this index held them).
  CO_TRY(auto answers,
         co_await index_store_->threads_for_references(MessageIndex::reference_query(roots)));
  {
    // The index may have changed while the store was answering, so the lock is taken afresh. The
    // messages were registered before the query, so a failed query does not undo that.
    std::lock_guard lock(index_mutex_);
    index_.apply_reference_edges(roots, answers);
  }
  co_return keys;
}

ImapBackend::VanishedIds ImapBackend::resolve_vanished(std::string_view mailbox,
                                                       const std::vector<std::uint32_t>& uids,
                                                       std::uint64_t new_mark,
                                                       std::uint64_t previous_mark) {
  VanishedIds out;
  std::vector<std::string> candidates;
  for (std::uint32_t uid : uids) {
    std::optional<Vanished> gone;
    {
      std::lock_guard lock(index_mutex_);
      gone = index_.vanish(mailbox, uid, new_mark, previous_mark);
    }
    // Taken only after the index lock's scope has closed, so the two are not nested here.
    std::lock_guard lock(copy_mutex_);
    // With no index record for this UID there is no key or thread to report, but the cache may
    // still hold the copy.
    if (!gone) {
      copy_cache_.forget_copy(mailbox, uid);
      continue;
    }
    remove_cached_locked(published(gone->key), mailbox, uid);
    if (std::find(candidates.begin(), candidates.end(), gone->thread) == candidates.end()) {
      candidates.push_back(gone->thread);
    }
    if (gone->removed_message) {
      core::MessageId id{*gone->removed_message};
      if (std::find(out.messages.begin(), out.messages.end(), id) == out.messages.end()) {
        out.messages.push_back(std::move(id));
      }
    }
  }
  // Threads are checked only after every UID is gone. If UIDs 7 and 9 hold a thread's last two
  // messages here, it still lives in the mailbox after 7, and is reported once, after 9.
  std::lock_guard lock(index_mutex_);
  for (const auto& thread : candidates) {
    if (!index_.thread_lives_in(thread, mailbox)) {
      out.threads.push_back(core::ThreadId{std::string(ids::kPublishedPrefix) + thread});
    }
  }
  return out;
}

core::ThreadHeader ImapBackend::to_thread_header(const RawMessage& message, std::string_view key,
                                                 const core::FolderRole& role) {
  std::string thread;
  ThreadCounts counts{1, 0};
  bool starred = false;
  std::optional<std::string> subject = message.subject;
  std::optional<std::string> from = message.from;
  std::optional<core::Instant> date = message_date(message);
  {
    // Held until the thread's counts and star are read: meta points into the index, and the three
    // thread values must come from the same state.
    std::lock_guard lock(index_mutex_);
    // A message fetched with its flags alone (no Message-ID: a changed-since fetch) takes
    // its subject, sender and date from the index's record, made from its header.
    if (const MsgMeta* meta = message.message_id.empty() ? index_.live(key) : nullptr) {
      const ThreadingHeaders& h = meta->headers;
      subject = h.subject ? std::optional<std::string>(h.subject->str()) : std::nullopt;
      from = h.from ? std::optional<std::string>(h.from->str()) : std::nullopt;
      // The header's own date wins, then the internal date; with neither, date stays empty.
      date = h.date ? std::optional<core::Instant>(*h.date)
             : meta->internal_date ? std::optional<core::Instant>(*meta->internal_date)
                                   : std::nullopt;
    }
    if (auto tid = index_.tid_of(key)) {
      thread = *tid;
      counts = index_.counts(thread);
      starred = index_.any_flagged(thread);
    } else {
      // For a key the index has no thread for, the id is derived from the Message-ID and the star
      // comes from this message's flags alone.
      thread = ids::thread_id(account_id_.text, message.message_id);
      starred = std::any_of(message.flags.begin(), message.flags.end(), [](const std::string& f) {
        return core::equals_ascii_ci(f, "\\Flagged");
      });
    }
  }
  core::ThreadHeader h;
  // Index thread ids carry no published prefix; it is added here as in resolve_vanished, so both
  // report the same id for a thread.
  h.thread_id = core::ThreadId{std::string(ids::kPublishedPrefix) + thread};
  h.account_id = account_id_;
  h.subject = std::move(subject);
  // Participants come from this one message's sender, while the counts and star can cover the
  // whole thread.
  if (from) h.participants = parse_addr_list(*from);
  h.message_count = counts.total;
  h.unread_count = counts.unread;
  h.has_attachment = message.attachment_hint;
  h.labels = {role};
  if (message.delivery_status) {
    core::stamp_delivery_status(h.labels, std::string_view("message/delivery-status"));
  }
  h.last_message_at = date.value_or(core::Instant{});
  h.importance = core::MessageImportance::Normal;
  h.starred = starred;
  return h;
}

}  // namespace orlin::imap
