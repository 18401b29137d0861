#include "store/threads.h"

#include <algorithm>

#include "store/counts.h"
#include "store/fts.h"
#include "store/sql.h"

namespace orlin::store {

namespace {

// What the row held before this write.
struct StoredThread {
  std::int64_t rowid = 0;
  std::int64_t message_count = 0;
  std::int64_t unread_count = 0;
  std::string labels_json;
  RecencyFacet facet;
};

Result<std::optional<StoredThread>, StoreError> read_stored(Connection& conn,
                                                            std::string_view thread_id) {
  auto st = TRY(sql::cached(conn,
                            "SELECT rowid, message_count, unread_count, labels_json, subject, "
                            "snippet, participants_json, last_message_at_ms, importance FROM "
                            "thread WHERE thread_id = ?1"));
  TRY(sql::bind_all(*st, thread_id));
  if (!TRY(sql::step(*st))) return std::optional<StoredThread>{};
  StoredThread s;
  s.rowid = st->column_int64(0);
  s.message_count = TRY(sql::int64_col(*st, 1));
  s.unread_count = TRY(sql::int64_col(*st, 2));
  s.labels_json = st->column_text(3).value_or("");
  s.facet.subject = TRY(sql::opt_text_col(*st, 4));
  s.facet.snippet = TRY(sql::opt_text_col(*st, 5));
  s.facet.participants_json = TRY(sql::text_col(*st, 6));
  s.facet.last_message_at_ms = TRY(sql::int64_col(*st, 7));
  s.facet.importance = TRY(sql::text_col(*st, 8));
  return std::optional<StoredThread>(std::move(s));
}

// Whether the thread's full-text row already holds what this write would put in it. Its
// columns come from the subject and participants and from the stored messages' text and
// addresses; labels, folders, counts and read or star state feed none of them. An upsert
// writes no message, and every write that changes a message's text or addresses or the
// row's subject or participants rewrites the full-text row (the batch's messages through
// the refresh after them), so a row whose facet stays as stored, with a document that says
// nothing else, was written from these same inputs. Rewriting it anyway re-read and
// re-tokenised every body of the thread for each read or star change another client made.
Result<bool, StoreError> index_row_current(Connection& conn,
                                           const std::optional<StoredThread>& stored,
                                           const RecencyFacet& written, const FtsDoc& index_doc,
                                           const FtsDoc& doc) {
  if (!stored || !doc.body.empty()) return false;
  const RecencyFacet& was = stored->facet;
  if (written.subject != was.subject || written.participants_json != was.participants_json ||
      index_doc.subject != was.subject.value_or("")) {
    return false;
  }
  // Unreadable stored participants: the rewrite decides (and reports) as before.
  auto parsed = parse_participants("", was.participants_json);
  if (!parsed || index_doc.participants != participants_text(*parsed)) return false;
  // A row missing from the index is written, whatever the facet says.
  auto st = TRY(sql::cached(conn, "SELECT 1 FROM thread_search_docsize WHERE id = ?1"));
  TRY(sql::bind_all(*st, stored->rowid));
  return TRY(sql::step(*st));
}

}  // namespace

Result<bool, StoreError> RecencyFacet::outranks(
    std::string_view thread_id, std::int64_t incoming_ms,
    const std::vector<core::EmailAddress>& incoming) const {
  if (last_message_at_ms != incoming_ms) return last_message_at_ms > incoming_ms;
  auto stored = TRY(parse_participants(thread_id, participants_json));
  if (stored.empty() && incoming.empty()) return false;
  if (stored.empty() != incoming.empty()) return true;
  return normalize_address(stored.front().email) != normalize_address(incoming.front().email);
}

Result<ThreadUpserted, StoreError> upsert_thread_tx(Connection& conn, const ThreadRow& row,
                                                    const FtsDoc& doc, LabelMerge merge,
                                                    FtsWrite fts) {
  const core::ThreadHeader& h = row.header;
  const std::string& thread_id = h.thread_id.text;
  const std::string& account_id = h.account_id.text;

  auto stored = TRY(read_stored(conn, thread_id));
  // Without a row the counts hold nothing for the thread (what prior_count_facet would find).
  std::optional<CountFacet> prior_facet;
  if (stored) prior_facet = TRY(prior_count_facet(conn, thread_id));

  // Labels and home folder.
  std::vector<core::FolderRole> labels;
  std::string primary;
  if (merge == LabelMerge::Replace) {
    labels = h.labels;
    primary = row.primary_folder;
  } else {
    if (stored) {
      // Unreadable stored labels count as none: the batch's labels are still right.
      if (auto parsed = parse_labels(stored->labels_json)) labels = std::move(*parsed);
    }
    if (merge == LabelMerge::Folders) {
      std::erase_if(labels, [&](const core::FolderRole& l) {
        return std::find(h.labels.begin(), h.labels.end(), l) == h.labels.end();
      });
    }
    for (const auto& l : h.labels) {
      if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(l);
    }
    primary = primary_folder_of(labels);
  }
  const std::string labels_json = core::to_json(labels);
  auto folders = membership_folders(thread_id, labels, primary);
  if (auto overlay = overlay_primary(thread_id, folders)) primary = std::move(*overlay);

  RecencyFacet incoming{core::to_json(h.participants),
                        std::string(sql::importance_text(h.importance)), h.subject, h.snippet,
                        sql::to_ms(h.last_message_at)};
  bool kept = false;
  // The body is taken from `doc` only when the row is written here: a deferred row gets its
  // body later, and copying every message's body for nothing showed in an import's profile.
  FtsDoc index_doc{doc.subject, {}, doc.participants};
  if (merge != LabelMerge::Replace && stored) {
    kept = TRY(stored->facet.outranks(thread_id, incoming.last_message_at_ms, h.participants));
    if (kept) {
      index_doc.subject = stored->facet.subject.value_or("");
      index_doc.participants =
          participants_text(TRY(parse_participants(thread_id, stored->facet.participants_json)));
    }
  }
  const RecencyFacet& written = kept ? stored->facet : incoming;

  TRY(sql::run_cached(
      conn,
      "INSERT INTO thread(thread_id, account_id, subject, snippet, participants_json, "
      "message_count, unread_count, has_attachment, labels_json, primary_folder, "
      "last_message_at_ms, importance) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
      "ON CONFLICT(thread_id) DO UPDATE SET account_id = excluded.account_id, subject = "
      "excluded.subject, snippet = excluded.snippet, participants_json = "
      "excluded.participants_json, message_count = excluded.message_count, unread_count = "
      "excluded.unread_count, has_attachment = excluded.has_attachment, labels_json = "
      "excluded.labels_json, primary_folder = excluded.primary_folder, last_message_at_ms = "
      "excluded.last_message_at_ms, importance = excluded.importance",
      thread_id, account_id, written.subject, written.snippet, written.participants_json,
      static_cast<std::int64_t>(h.message_count), static_cast<std::int64_t>(h.unread_count),
      h.has_attachment, labels_json, primary, written.last_message_at_ms, written.importance));
  // An existing row kept its rowid; a new one has the rowid just inserted.
  const std::int64_t rowid = stored ? stored->rowid : sqlite3_last_insert_rowid(conn.raw());

  if (fts == FtsWrite::Now && !TRY(index_row_current(conn, stored, written, index_doc, doc))) {
    std::string body = TRY(thread_search_body_tx(conn, thread_id, doc.body));
    if (!body.empty() || !prior_facet) {
      index_doc.body = std::move(body);
      TRY(fts_replace_at_rowid(conn, rowid, index_doc));
    }
  }

  TRY(write_membership_tx(conn, account_id, thread_id, folders, written.last_message_at_ms));
  TRY(apply_count_transition(conn, prior_facet,
                             CountFacet{account_id, folders, h.unread_count > 0}));
  std::optional<CountHint> hint;
  if (stored) hint = CountHint{stored->message_count, stored->unread_count};
  TRY(reconcile_thread_counts_tx(conn, thread_id, KeepHigherUnread::Yes, hint));
  TRY(reconcile_thread_attachment_flag_tx(conn, thread_id));
  return ThreadUpserted{kept, !stored.has_value()};
}

Result<void, StoreError> reconcile_thread_attachment_flag_tx(Connection& conn,
                                                             std::string_view thread_id) {
  // The messages are looked for in the partial index of those with attachments, which holds
  // the list itself: `attach_json` is stored after the bodies, so reading it from each
  // message row read every body page of the thread, and a thread without attachments (the
  // usual one) had all of them read whenever a header of it was written, a read or star
  // change included. The index is keyed by account first: a thread and its messages are
  // written by one account's batches.
  return sql::run_cached(
      conn,
      "UPDATE thread SET has_attachment = 1 WHERE thread_id = ?1 AND has_attachment = 0 AND "
      "EXISTS (SELECT 1 FROM message m WHERE m.account_id = thread.account_id AND "
      "m.thread_id = ?1 AND m.attach_json <> '[]' AND m.attach_json <> '')",
      thread_id);
}

}  // namespace orlin::store
