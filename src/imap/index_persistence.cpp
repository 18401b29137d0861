// Persistence of the message index: the entry of each copy, the journal hand-over and the
// rebuild from what the store returns.
#include <chrono>
#include <limits>
#include <utility>

#include "core/log.h"
#include "imap/index_entry.h"
#include "imap/message_index.h"

namespace orlin::imap {

namespace {

using std::chrono::milliseconds;

std::int64_t to_millis(core::Instant t) {
  return std::chrono::floor<milliseconds>(t).time_since_epoch().count();
}

// A number of milliseconds the instant type cannot hold reads as no date.
std::optional<core::Instant> from_millis(std::optional<std::int64_t> ms) {
  if (!ms) return std::nullopt;
  constexpr auto kLimit = std::numeric_limits<core::Instant::rep>::max() / 1'000'000;
  if (*ms > kLimit || *ms < -kLimit) return std::nullopt;
  return core::Instant(milliseconds(*ms));
}

}  // namespace

std::optional<core::json::Value> MessageIndex::entry_json(std::string_view mailbox,
                                                          std::uint32_t uid) const {
  const Copy copy{std::string(mailbox), uid};
  IndexEntry e;
  if (auto gone = m_.tombstones.find(copy); gone != m_.tombstones.end()) {
    const auto& g = gone->second;
    e.key = g.key;
    e.observed_mark = g.observed_mark;
    e.thread = g.thread;
    e.base_mark = g.base_mark;
    e.last_copy = g.last_copy;
    return write_index_entry(e);
  }
  auto key = m_.key_by_copy.find(copy);
  if (key == m_.key_by_copy.end()) return std::nullopt;
  const auto* meta = live(key->second);
  if (!meta) return std::nullopt;
  const auto& h = meta->headers;
  e.key = key->second.str();
  e.mid = h.mid;
  e.list_id = meta->list_id;
  e.in_reply_to = h.in_reply_to;
  e.references = h.references;
  e.subject = h.subject;
  e.earlier_subject = meta->earlier_subject;
  e.from = h.from;
  e.recipients = h.recipients;
  if (h.date) e.date_ms = to_millis(*h.date);
  if (meta->internal_date) e.internal_date_ms = to_millis(*meta->internal_date);
  // The size is the body copy's: another copy's entry leaves it out rather than claim it.
  if (meta->mailbox == mailbox && meta->uid == uid) e.size = meta->size;
  e.flags = meta->flags;
  e.moved_to = moved_to(mailbox, uid);
  if (auto a = m_.ancestry_root_of.find(e.key); a != m_.ancestry_root_of.end())
    e.ancestry_root = a->second.str();
  if (auto r = m_.root_of.find(e.key); r != m_.root_of.end()) e.thread_root = r->second.str();
  return write_index_entry(e);
}

PendingChanges MessageIndex::pending(std::string_view mailbox) const {
  PendingChanges out;
  out.through = journal_seq_;
  if (auto up = m_.pending_upserts.find(mailbox); up != m_.pending_upserts.end()) {
    for (const auto& [uid, stamp] : up->second) {
      if (auto entry = entry_json(mailbox, uid)) out.upserts.emplace_back(uid, std::move(*entry));
    }
  }
  if (auto rm = m_.pending_removals.find(mailbox); rm != m_.pending_removals.end()) {
    for (const auto& [uid, stamp] : rm->second) out.removals.push_back(uid);
  }
  return out;
}

bool MessageIndex::has_pending(std::string_view mailbox) const {
  auto up = m_.pending_upserts.find(mailbox);
  auto rm = m_.pending_removals.find(mailbox);
  return (up != m_.pending_upserts.end() && !up->second.empty()) ||
         (rm != m_.pending_removals.end() && !rm->second.empty());
}

void MessageIndex::flushed(std::string_view mailbox, std::uint32_t uid_validity,
                           std::uint64_t through) {
  // Only what the hand-over covered was written: a UID journaled again while the store
  // wrote carries a later stamp and stays for the next hand-over.
  auto forget = [&](auto& journal) {
    auto it = journal.find(mailbox);
    if (it == journal.end()) return;
    std::erase_if(it->second, [&](const auto& e) { return e.second <= through; });
    if (it->second.empty()) journal.erase(it);
  };
  forget(m_.pending_upserts);
  forget(m_.pending_removals);
  m_.uid_validity.insert_or_assign(std::string(mailbox), uid_validity);
}

std::optional<std::uint32_t> MessageIndex::validity(std::string_view mailbox) const {
  auto it = m_.uid_validity.find(mailbox);
  if (it == m_.uid_validity.end()) return std::nullopt;
  return it->second;
}

std::vector<UnreadableMailbox> MessageIndex::seed(std::vector<PersistedMailbox> mailboxes) {
  Seeding seeding = begin_seed();
  // Each stored mailbox is released as soon as it is taken in: a large account would
  // otherwise hold its whole stored form and the index at once.
  for (auto& pm : mailboxes) seeding.add(std::exchange(pm, {}));
  return std::move(seeding).finish();
}

MessageIndex::Seeding MessageIndex::begin_seed() { return Seeding(*this); }

void MessageIndex::Seeding::add(std::vector<PersistedMailbox> page) {
  for (auto& run : page) add(std::exchange(run, {}));
}

void MessageIndex::Seeding::add(PersistedMailbox run) {
  MessageIndex& ix = *index_;
  if (!mailbox_ || *mailbox_ != run.mailbox) {
    mailbox_ = run.mailbox;
    bad_ = false;
    mailbox_start_ = loaded_.size();
    taken_.insert(run.mailbox);
    ix.m_.uid_validity.insert_or_assign(run.mailbox, run.uid_validity);
  } else if (bad_) {
    return;
  }
  for (auto& [uid, value] : run.entries) {
    auto e = read_index_entry(value);
    value = core::json::Value();
    if (!e) {
      // The mailbox goes whole, with what its earlier entries and runs put in the index
      // (and what an earlier load knew of it), and its keys leave the loading order as if
      // it had never been read.
      UnreadableMailbox bad{run.mailbox, "persisted IMAP index " + run.mailbox + "/" +
                                             std::to_string(uid) +
                                             ": unparseable entry: " + e.error().text()};
      log_line(
          LogComponent::ImapWarn,
          bad.text + "; its stored index is dropped and the mailbox is rebuilt from the server");
      ix.clear_mailbox(run.mailbox);
      loaded_.resize(mailbox_start_);
      unreadable_.push_back(std::move(bad));
      bad_ = true;
      return;
    }
    take_entry(run.mailbox, uid, std::move(*e));
  }
}

SharedText MessageIndex::Seeding::root_text(std::string&& text) {
  auto it = roots_.find(text);
  if (it == roots_.end()) it = roots_.insert(SharedText(text)).first;
  return *it;
}

void MessageIndex::Seeding::take_entry(const std::string& mailbox, std::uint32_t uid,
                                       IndexEntry e) {
  MessageIndex& ix = *index_;
  IndexMaps& m = ix.m_;
  Copy copy{mailbox, uid};
  if (e.is_tombstone()) {
    if (auto owner = m.key_by_copy.find(copy); owner != m.key_by_copy.end()) {
      // Only a second load over a changed store gets here: the tombstone wins.
      SharedText key = std::move(owner->second);
      ix.drop_copy_owner(copy);
      m.moved.erase(copy);
      if (ix.detach_copy(copy, key)) ix.retire(key);
    }
    m.tombstones.insert_or_assign(copy,
                                  Gone{e.key, e.thread.value_or(""), *e.observed_mark,
                                       e.base_mark.value_or(*e.observed_mark), 0, e.last_copy});
    return;
  }
  m.tombstones.erase(copy);
  if (e.moved_to) {
    m.moved.insert_or_assign(copy, *e.moved_to);
  } else {
    m.moved.erase(copy);
  }
  const bool was_live = m.messages.contains(e.key);
  const SharedText shared = ix.shared_key(e.key);
  ix.attach_copy(copy, shared);
  if (was_live) {
    // The first entry loaded for a key supplies the message. Every entry of a message is
    // journaled when its placement changes, but each mailbox's entries are written with that
    // mailbox's pass: a stop in between leaves some with the older placement, and the store
    // holds the message under whichever thread the passes that ran announced, with only
    // their folders. It is threaded anew and announced again under the thread it then has,
    // with all its copies; otherwise its return to the thread an older entry names would
    // look like no move at all, and that thread would miss the folders it left meanwhile.
    auto it = stored_.find(shared);
    if (it != stored_.end() && e.ancestry_root && e.thread_root &&
        (it->second.first.view() != *e.ancestry_root ||
         it->second.second.view() != *e.thread_root)) {
      stored_.erase(it);
      ix.rethreaded_.insert_or_assign(shared.str(), std::string());
    }
    return;
  }
  MsgMeta meta;
  meta.headers.mid = std::move(e.mid);
  meta.headers.references = std::move(e.references);
  meta.headers.recipients = std::move(e.recipients);
  meta.headers.in_reply_to = std::move(e.in_reply_to);
  meta.headers.subject = std::move(e.subject);
  meta.earlier_subject = std::move(e.earlier_subject);
  meta.headers.from = std::move(e.from);
  meta.headers.date = from_millis(e.date_ms);
  meta.mailbox = mailbox;
  meta.uid = uid;
  meta.flags = std::move(e.flags);
  meta.list_id = std::move(e.list_id);
  meta.internal_date = from_millis(e.internal_date_ms);
  meta.size = e.size;
  // Filed as it comes: each entry brings its own copy of every text it names, and filed
  // only when the load ended they were held once per message until then, not once per text.
  // A key loaded after a text that names it takes that text's handle (shared_key).
  ix.intern_headers(meta, shared);
  m.messages.emplace(shared, std::move(meta));
  if (e.ancestry_root && e.thread_root) {
    stored_.insert_or_assign(shared, std::pair(root_text(std::move(*e.ancestry_root)),
                                               root_text(std::move(*e.thread_root))));
  } else if (auto it = stored_.find(shared); it != stored_.end()) {
    stored_.erase(it);
  }
  loaded_.push_back(shared);
}

std::vector<UnreadableMailbox> MessageIndex::Seeding::finish() && {
  MessageIndex& ix = *index_;
  // Keys can drop out (a later mailbox proved unreadable) and come back; keep each live
  // key once, in order of first loading.
  std::vector<SharedText> keys;
  keys.reserve(loaded_.size());
  {
    // Views of the live keys' own texts, which `keys` holds while the set is used.
    boost::unordered_flat_set<std::string_view> seen;
    seen.reserve(loaded_.size());
    for (auto& k : loaded_) {
      // A key dropped and loaded again has a new handle: file the live one.
      auto live = ix.m_.messages.find(k.view());
      if (live == ix.m_.messages.end() || !seen.insert(live->first.view()).second) continue;
      keys.push_back(live->first);
    }
  }
  loaded_ = {};
  roots_ = {};
  for (const auto& k : keys) {
    ix.subject_add(k);
    ix.repoint_body(k);
  }
  ix.resolve_fresh(ix.restore_placement(keys, stored_));
  stored_ = {};
  return std::move(unreadable_);
}

void MessageIndex::Seeding::abandon() && {
  for (const auto& mailbox : taken_) index_->clear_mailbox(mailbox);
  loaded_ = {};
  stored_ = {};
}

}  // namespace orlin::imap
