#include "store/delta.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "store/counts.h"
#include "store/cursors.h"
#include "store/fts.h"
#include "store/imap_index.h"
#include "store/messages.h"
#include "store/sql.h"
#include "store/threads.h"

namespace orlin::store {

namespace {

// Takes the scope's role off a thread that left the scope. True when the thread keeps
// other labels (and stays); false when it has to go: also when it does not carry the
// scope's label, since then the thread did not leave the scope but ended as a whole (its
// messages were threaded under another root while another folder was synced), and kept
// it would stay stored with none of them.
Result<bool, StoreError> leave_folder_tx(Connection& conn, const std::string& thread_id,
                                         const core::FolderRole& role) {
  std::string labels_json;
  {
    auto st = TRY(sql::cached(conn, "SELECT labels_json FROM thread WHERE thread_id = ?1"));
    TRY(sql::bind_all(*st, thread_id));
    if (!TRY(sql::step(*st))) return false;
    labels_json = TRY(sql::text_col(*st, 0));
  }
  auto labels = parse_labels(labels_json);
  if (!labels) return fail(serde_err(labels.error()));
  if (std::erase(*labels, role) == 0 || labels->empty()) return false;
  auto prior = TRY(prior_count_facet(conn, thread_id));
  TRY(sql::run(conn, "UPDATE thread SET labels_json = ?2, primary_folder = ?3 WHERE thread_id = ?1",
               thread_id, core::to_json(*labels), primary_folder_of(*labels)));
  if (auto next = TRY(sync_membership_tx(conn, thread_id))) {
    TRY(apply_count_transition(conn, prior, *next));
  }
  return true;
}

// Whether a stored thread carries the role among its labels; false when it is not stored.
Result<bool, StoreError> carries_label_tx(Connection& conn, const std::string& thread_id,
                                          const core::FolderRole& role) {
  auto st = TRY(sql::cached(conn, "SELECT labels_json FROM thread WHERE thread_id = ?1"));
  TRY(sql::bind_all(*st, thread_id));
  if (!TRY(sql::step(*st))) return false;
  auto labels = parse_labels(TRY(sql::text_col(*st, 0)));
  if (!labels) return fail(serde_err(labels.error()));
  return std::find(labels->begin(), labels->end(), role) != labels->end();
}

Result<void, StoreError> delete_thread_tx(Connection& conn, const std::string& thread_id) {
  std::int64_t rowid = 0;
  {
    auto st = TRY(sql::cached(conn, "SELECT rowid FROM thread WHERE thread_id = ?1"));
    TRY(sql::bind_all(*st, thread_id));
    if (!TRY(sql::step(*st))) return {};
    rowid = st->column_int64(0);
  }
  auto prior = TRY(prior_count_facet(conn, thread_id));
  TRY(sql::run(conn, "DELETE FROM thread_search WHERE rowid = ?1", rowid));
  TRY(sql::run(conn, "DELETE FROM thread_label WHERE thread_id = ?1", thread_id));
  // Messages and references go with the thread by cascade.
  TRY(sql::run(conn, "DELETE FROM thread WHERE thread_id = ?1", thread_id));
  if (prior) TRY(subtract_count_facet(conn, *prior));
  return {};
}

// A thread the batch brings whole (every message a fetch of the thread returned) has
// exactly those messages: a stored one of the provider's that the fetch no longer returned
// was deleted on the server while nothing said so (during a cursor's expiry, or before it
// was ever stored, when the removal found no row to take), and the thread's counts are those
// of its messages. Rows that are not the provider's (a local draft) are left alone.
Result<void, StoreError> settle_whole_thread_tx(Connection& conn, const std::string& account_id,
                                                const std::string& thread_id,
                                                const std::set<std::string>& written,
                                                EmptiedThreads& emptied) {
  const std::size_t slash = thread_id.find('/');
  if (slash == std::string::npos || written.empty()) return {};
  const std::string_view prefix(thread_id.data(), slash + 1);
  std::vector<std::string> stale;
  {
    auto st = TRY(sql::cached(conn, "SELECT message_id FROM message WHERE thread_id = ?1"));
    TRY(sql::bind_all(*st, thread_id));
    while (TRY(sql::step(*st))) {
      std::string id = TRY(sql::text_col(*st, 0));
      if (id.starts_with(prefix) && !written.contains(id)) stale.push_back(std::move(id));
    }
  }
  if (!stale.empty()) TRY(remove_messages_tx(conn, account_id, stale, &emptied));
  const auto [stored, stored_unread] = TRY(stored_counts_tx(conn, thread_id));
  if (stored == 0) return {};
  {
    auto st = TRY(
        sql::cached(conn, "SELECT message_count, unread_count FROM thread WHERE thread_id = ?1"));
    TRY(sql::bind_all(*st, thread_id));
    if (!TRY(sql::step(*st))) return {};
    if (TRY(sql::int64_col(*st, 0)) == stored && TRY(sql::int64_col(*st, 1)) == stored_unread) {
      return {};
    }
  }
  auto prior = TRY(prior_count_facet(conn, thread_id));
  TRY(sql::run(conn, "UPDATE thread SET message_count = ?2, unread_count = ?3 WHERE thread_id = ?1",
               thread_id, stored, stored_unread));
  if (prior) {
    CountFacet next = *prior;
    next.unread = stored_unread > 0;
    TRY(apply_count_transition(conn, prior, next));
  }
  return {};
}

// The threads in the order of their rowids (a thread without a row last). FTS5 gathers a
// transaction's new rows in memory only while their rowids ascend: each row whose rowid is
// below the one before makes it write out what it holds as a segment of its own. In thread
// id order (a hash for imported mail) every other row of a batch did, and the index then
// spent its time merging those small segments.
Result<std::vector<const std::string*>, StoreError> in_rowid_order(
    Connection& conn, const std::set<std::string>& threads) {
  std::vector<std::pair<std::int64_t, const std::string*>> keyed;
  keyed.reserve(threads.size());
  for (const auto& id : threads) {
    auto st = TRY(sql::cached(conn, "SELECT rowid FROM thread WHERE thread_id = ?1"));
    TRY(sql::bind_all(*st, id));
    const std::int64_t rowid =
        TRY(sql::step(*st)) ? st->column_int64(0) : std::numeric_limits<std::int64_t>::max();
    keyed.emplace_back(rowid, &id);
  }
  // Threads without a row keep their id order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  });
  std::vector<const std::string*> out;
  out.reserve(keyed.size());
  for (const auto& [rowid, id] : keyed) out.push_back(id);
  return out;
}

// The batch's rows in the order they are written: as given, or by id when the batch asks
// for it and no row's write can see another's (see `RowOrder`). With two rows of one thread
// or one message, two messages under one Message-ID header, or a message under another's
// sibling id, the later one's write depends on the earlier one's, and a removal may touch
// any row.
struct WriteOrder {
  std::vector<const ThreadRow*> threads;
  std::vector<const MessageRow*> messages;
  bool by_id = false;
};

WriteOrder write_order(const StoreDelta& delta) {
  WriteOrder out;
  out.threads.reserve(delta.threads.size());
  for (const auto& row : delta.threads) out.threads.push_back(&row);
  out.messages.reserve(delta.messages.size());
  for (const auto& row : delta.messages) out.messages.push_back(&row);
  if (delta.row_order != RowOrder::ById || !delta.removed_thread_ids.empty() ||
      !delta.removed_message_ids.empty()) {
    return out;
  }
  auto by_thread = [](const ThreadRow* a, const ThreadRow* b) {
    return a->header.thread_id.text < b->header.thread_id.text;
  };
  auto by_message = [](const MessageRow* a, const MessageRow* b) {
    return a->message.message_id.text < b->message.message_id.text;
  };
  std::vector<const ThreadRow*> threads = out.threads;
  std::sort(threads.begin(), threads.end(), by_thread);
  for (std::size_t i = 1; i < threads.size(); ++i) {
    if (threads[i - 1]->header.thread_id == threads[i]->header.thread_id) return out;
  }
  std::vector<const MessageRow*> messages = out.messages;
  std::sort(messages.begin(), messages.end(), by_message);
  for (std::size_t i = 1; i < messages.size(); ++i) {
    if (messages[i - 1]->message.message_id == messages[i]->message.message_id) return out;
  }
  // A message whose id is taken by different content is stored under a sibling id, which
  // another row of the batch could bring as its own.
  for (const auto* row : messages) {
    if (row->message.message_id.text.find(kSiblingMark) != std::string::npos) return out;
  }
  std::vector<std::string_view> headers;
  headers.reserve(messages.size());
  for (const auto* row : messages) {
    if (row->message.message_id_header) headers.push_back(*row->message.message_id_header);
  }
  std::sort(headers.begin(), headers.end());
  if (std::adjacent_find(headers.begin(), headers.end()) != headers.end()) return out;
  out.threads = std::move(threads);
  out.messages = std::move(messages);
  out.by_id = true;
  return out;
}

// The text rows of a thread created by the batch, built from the messages it wrote to it;
// none when the thread holds other rows too (the stored read then decides). Two writes
// under one identifier leave one row, and a row stored under the thread's id before the
// thread was (the host may write without foreign keys) is one the batch did not write: the
// count of the thread's stored rows tells both.
Result<std::optional<ThreadTextRows>, StoreError> created_thread_text(
    Connection& conn, const std::string& thread_id, std::vector<WrittenMessage> written) {
  auto st = TRY(sql::cached(conn, "SELECT COUNT(*) FROM message WHERE thread_id = ?1"));
  TRY(sql::bind_all(*st, thread_id));
  TRY(sql::step(*st));
  std::vector<std::string_view> ids;
  ids.reserve(written.size());
  for (const auto& w : written) ids.push_back(w.stored_id);
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end() ||
      st->column_int64(0) != static_cast<std::int64_t>(written.size())) {
    return std::optional<ThreadTextRows>{};
  }
  return std::optional<ThreadTextRows>(thread_text_rows_of(std::move(written)));
}

// Gives each stored message of the account that the batch does not write itself the read
// and starred state the pass listed; the threads whose messages changed, by their stored id.
// A message the batch writes came with its fetch, which is newer than the listing.
Result<std::set<std::string>, StoreError> write_listed_states_tx(Connection& conn,
                                                                 const StoreDelta& delta) {
  std::set<std::string> changed;
  if (delta.message_states.empty()) return changed;
  std::unordered_set<std::string> written;
  for (const auto& row : delta.messages) written.insert(row.message.message_id.text);
  for (const auto& state : delta.message_states) {
    if (written.contains(state.message_id.text)) continue;
    auto st = TRY(sql::cached(conn,
                              "UPDATE message SET is_read = ?3, is_starred = ?4 WHERE message_id = "
                              "?1 AND account_id = ?2 AND (is_read <> ?3 OR is_starred <> ?4) "
                              "RETURNING thread_id"));
    TRY(sql::bind_all(*st, state.message_id.text, delta.account_id, state.is_read,
                      state.is_starred));
    while (TRY(sql::step(*st))) changed.insert(TRY(sql::text_col(*st, 0)));
  }
  return changed;
}

}  // namespace

Result<DeltaApplied, StoreError> apply_delta_on(
    Connection& conn, const StoreDelta& delta,
    const std::vector<std::pair<core::ThreadId, FtsDoc>>& fts_docs, const ContactLearner& learn) {
  std::unordered_map<std::string, const FtsDoc*> docs;
  docs.reserve(fts_docs.size());
  for (const auto& [id, doc] : fts_docs) docs[id.text] = &doc;
  // Documents are borrowed, never copied: a body may be large.
  auto doc_for = [&](const std::string& id) -> const FtsDoc* {
    auto it = docs.find(id);
    return it == docs.end() ? nullptr : it->second;
  };

  const bool gmail = std::holds_alternative<core::sync_cursor::Gmail>(delta.cursor);
  const bool graph = std::holds_alternative<core::sync_cursor::Graph>(delta.cursor);
  // Threads whose messages come with the batch get their full-text row once, after the
  // messages are written, instead of once per write.
  std::unordered_set<std::string> message_threads;
  for (const auto& m : delta.messages) message_threads.insert(m.message.thread_id.text);

  DeltaApplied applied;
  TRY(sql::in_transaction(conn, [&]() -> Result<void, StoreError> {
    const bool folder_scoped = delta.label_role.has_value() && !gmail;
    // True when the thread is gone (not only out of the batch's folder).
    auto remove_thread = [&](const std::string& id) -> Result<bool, StoreError> {
      // A Graph conversation is the server's and is never threaded anew: one reported gone
      // from a folder whose label it does not carry (its message there was stored through
      // another folder's fetch before this folder's pass listed it) keeps what it has.
      if (folder_scoped && graph && !TRY(carries_label_tx(conn, id, *delta.label_role))) {
        return false;
      }
      if (folder_scoped && TRY(leave_folder_tx(conn, id, *delta.label_role))) return false;
      TRY(delete_thread_tx(conn, id));
      return true;
    };
    // A thread the batch writes to again is removed first, so that it starts over. Any other
    // goes once the batch's messages are written: a message it held that the batch brings
    // under another thread (re-threaded under an older root) then moves there as it is
    // stored, where removing the thread first deleted the message with it and the batch
    // wrote it afresh, body, index entries and references again.
    std::unordered_set<std::string> written_threads = message_threads;
    for (const auto& row : delta.threads) written_threads.insert(row.header.thread_id.text);
    std::vector<const std::string*> removed_later;
    for (const auto& removed : delta.removed_thread_ids) {
      if (written_threads.contains(removed.text)) {
        TRY(remove_thread(removed.text));
      } else {
        removed_later.push_back(&removed.text);
      }
    }

    const WriteOrder order = write_order(delta);
    std::unordered_set<std::string> whole_labels;
    for (const auto& id : delta.whole_labels) whole_labels.insert(id.text);
    std::unordered_set<std::string> kept;
    std::unordered_set<std::string> created_deferred;
    for (const ThreadRow* row_ptr : order.threads) {
      const ThreadRow& row = *row_ptr;
      const std::string& id = row.header.thread_id.text;
      const FtsDoc* doc = doc_for(id);
      FtsDoc fallback;
      if (!doc) {
        fallback.subject = row.header.subject.value_or("");
        fallback.participants = participants_text(row.header.participants);
        doc = &fallback;
      }
      const FtsWrite when = message_threads.contains(id) ? FtsWrite::Deferred : FtsWrite::Now;
      const LabelMerge merge = gmail                       ? LabelMerge::Replace
                               : whole_labels.contains(id) ? LabelMerge::Folders
                                                           : LabelMerge::Merge;
      auto r = TRY(upsert_thread_tx(conn, row, *doc, merge, when));
      if (r.kept_stored_facet) {
        kept.insert(id);
      } else {
        kept.erase(id);
      }
      if (when == FtsWrite::Deferred && r.created) created_deferred.insert(id);
    }

    // A thread this batch created has no stored messages but the ones the batch writes to
    // it: when each of those was written whole, its full-text row is built from them
    // instead of reading every body back. Anything else that touches such a thread (a
    // message moved out of it or in with its stored text, one identifier written twice)
    // leaves the thread to the stored read.
    struct CreatedText {
      std::vector<WrittenMessage> written;
      bool known = true;
    };
    std::unordered_map<std::string, CreatedText> created_text;
    for (const auto& id : created_deferred) created_text[id];

    std::set<std::string> touched;
    // Messages rethreading moved out of their thread: the thread lost them as if removed.
    std::map<std::string, ThreadLoss> moved_out;
    // The rows a thread the batch brings whole was written to, by thread.
    std::map<std::string, std::set<std::string>> whole;
    for (const auto& id : delta.whole_threads) whole[id.text];
    for (const MessageRow* row : order.messages) {
      auto upserted = TRY(upsert_message_tx(conn, *row));
      if (auto it = whole.find(row->message.thread_id.text); it != whole.end()) {
        it->second.insert(upserted.stored_id);
      }
      if (upserted.left) {
        ThreadLoss& loss = moved_out[*upserted.left];
        loss.lost += 1;
        if (upserted.left_unread) loss.lost_unread += 1;
      }
      if (!created_text.empty()) {
        for (const auto& t : upserted.threads) {
          auto it = created_text.find(t.text);
          if (it == created_text.end()) continue;
          if (t != row->message.thread_id || !upserted.whole_row) {
            it->second.known = false;
          } else {
            it->second.written.push_back({upserted.stored_id, &row->message});
          }
        }
      }
      for (auto& t : upserted.threads) touched.insert(std::move(t.text));
      // Learning reads and writes only the contact rows, so after writes in id order it
      // can still take the messages as given.
      if (!order.by_id && learn && TRY(learn(conn, *row))) applied.contacts_changed = true;
    }
    if (order.by_id && learn) {
      for (const auto& row : delta.messages) {
        if (TRY(learn(conn, row))) applied.contacts_changed = true;
      }
    }
    // A thread gone now needs no counts or full-text row of its own.
    for (const std::string* id : removed_later) {
      if (TRY(remove_thread(*id))) touched.erase(*id);
    }
    // A thread the provider still reports (one this batch writes) is never deleted for
    // being empty here: its messages may not be stored yet.
    std::unordered_set<std::string> reported;
    for (const auto& row : delta.threads) reported.insert(row.header.thread_id.text);
    EmptiedThreads emptied{&reported, {}};
    TRY(settle_thread_losses_tx(conn, moved_out, &emptied));
    for (const auto& id : emptied.removed) touched.erase(id);

    // A thread's unread count follows its messages' states; one the batch touched is
    // reconciled with the rest below.
    for (const auto& id : TRY(write_listed_states_tx(conn, delta))) {
      if (!touched.contains(id)) {
        TRY(reconcile_thread_counts_tx(conn, id, KeepHigherUnread::No, std::nullopt));
      }
    }

    for (const std::string* id_ptr : TRY(in_rowid_order(conn, touched))) {
      const std::string& id = *id_ptr;
      TRY(reconcile_thread_counts_tx(conn, id, KeepHigherUnread::No, std::nullopt));
      TRY(reconcile_thread_attachment_flag_tx(conn, id));
      std::optional<ThreadTextRows> known;
      if (auto it = created_text.find(id); it != created_text.end() && it->second.known) {
        known = TRY(created_thread_text(conn, id, std::move(it->second.written)));
      }
      TRY(fts_refresh_thread_tx(conn, id, doc_for(id),
                                kept.contains(id) ? RefreshFromRow::Yes : RefreshFromRow::No,
                                created_deferred.contains(id) ? EmptyBody::Write : EmptyBody::Skip,
                                known ? &*known : nullptr, &delta.messages));
    }

    std::vector<std::string> removed_messages;
    removed_messages.reserve(delta.removed_message_ids.size());
    for (const auto& id : delta.removed_message_ids) removed_messages.push_back(id.text);
    TRY(remove_messages_tx(conn, delta.account_id, removed_messages, &emptied));
    for (const auto& [id, written] : whole) {
      TRY(settle_whole_thread_tx(conn, delta.account_id, id, written, emptied));
    }
    applied.emptied_threads = std::move(emptied.removed);

    if (const auto& rows = delta.imap_index) {
      std::vector<std::pair<std::uint32_t, const core::json::Value*>> upserts;
      upserts.reserve(rows->upserts.size());
      for (const auto& [uid, value] : rows->upserts) upserts.emplace_back(uid, &value);
      TRY(imap_index_write_tx(conn, delta.account_id, rows->mailbox, rows->uid_validity, upserts,
                              rows->removals));
    }
    return persist_cursor_on(conn, delta.account_id, delta.mailbox, delta.cursor);
  }));
  return applied;
}

}  // namespace orlin::store
