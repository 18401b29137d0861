/*
 * Stores single messages and removes discarded drafts. An incoming message is looked up by
 * identifier and compared with the stored row by sender, subject and bodies; that decides between
 * inserting, replacing the row, updating its metadata, or keeping a copy under an identifier made
 * from the content. Thread references follow the message, and the caller learns which threads were
 * touched. The upsert relies on the caller's transaction, while draft removal opens its own.
 */
#include "store/messages.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "core/provider/headers.h"
#include "store/counts.h"
#include "store/mail_rebuild.h"
#include "store/sql.h"
#include "store/wal.h"

namespace orlin::store {

namespace {

bool is_provider_id(std::string_view id) {
  return id.starts_with("gml/") || id.starts_with("gph/");
}

std::string trimmed_subject(const std::optional<std::string>& s) {
  return std::string(core::trim_white_space(s ? std::string_view(*s) : std::string_view()));
}

// The subject identities are made of: GMime's own reading, which every store written before
// subjects were read whole holds (see Message::earlier_subject).
const std::optional<std::string>& identity_subject(const core::Message& m) {
  return m.earlier_subject ? m.earlier_subject : m.subject;
}

struct StoredIdentity {
  std::string from_json;
  std::optional<std::string> subject;
  std::string labels_json;
  std::optional<std::string> body_html;
  std::optional<std::string> body_text;
  std::string thread_id;
  std::int64_t body_rev = 0;
  // What a metadata update writes, to leave a row as it is when nothing of it changes.
  bool is_read = false;
  bool is_starred = false;
  std::string importance;
  std::optional<std::string> list_id;
  std::string attach_json;
  std::string inline_attach_json;
};

// An empty optional means that no row has this identifier. The column numbers below follow the
// order of the SELECT list.
Result<std::optional<StoredIdentity>, StoreError> lookup(Connection& conn, std::string_view id) {
  auto st =
      TRY(sql::cached(conn,
                      "SELECT from_json, subject, labels_json, body_html, body_text, "
                      "thread_id, body_rev, is_read, is_starred, importance, list_id, attach_json, "
                      "inline_attach_json FROM message WHERE message_id = ?1"));
  TRY(sql::bind_all(*st, id));
  if (!TRY(sql::step(*st))) return std::optional<StoredIdentity>{};
  StoredIdentity s;
  s.from_json = TRY(sql::text_col(*st, 0));
  s.subject = TRY(sql::opt_text_col(*st, 1));
  s.labels_json = TRY(sql::text_col(*st, 2));
  s.body_html = TRY(sql::opt_text_col(*st, 3));
  s.body_text = TRY(sql::opt_text_col(*st, 4));
  s.thread_id = TRY(sql::text_col(*st, 5));
  s.body_rev = TRY(sql::int64_col(*st, 6));
  s.is_read = TRY(sql::int64_col(*st, 7)) != 0;
  s.is_starred = TRY(sql::int64_col(*st, 8)) != 0;
  s.importance = TRY(sql::text_col(*st, 9));
  s.list_id = TRY(sql::opt_text_col(*st, 10));
  s.attach_json = TRY(sql::text_col(*st, 11));
  s.inline_attach_json = TRY(sql::text_col(*st, 12));
  return std::optional<StoredIdentity>(std::move(s));
}

// The first three outcomes write the whole row; UpdateMetadata leaves sender, date and bodies as
// stored. ReplaceBody also leads to the purge of sibling copies for a gml/ message.
enum class Outcome { Insert, ReplaceDraft, ReplaceBody, UpdateMetadata };

bool has_drafts(const std::vector<core::FolderRole>& labels) {
  return std::find(labels.begin(), labels.end(),
                   core::FolderRole(core::FolderRole::Kind::Drafts)) != labels.end();
}

void add_unique(std::vector<core::ThreadId>& list, std::string_view id) {
  for (const auto& t : list) {
    if (t.text == id) return;
  }
  list.push_back(core::ThreadId{std::string(id)});
}

// Writes under the given id, which for a sibling copy differs from the message's own. A conflict
// updates the stored row in place. The body revision never goes down: a stored 3 met by an
// incoming 1 stays 3.
Result<void, StoreError> write_full(Connection& conn, std::string_view id, const MessageRow& row) {
  const core::Message& m = row.message;
  TRY(sql::run_cached(
      conn,
      "INSERT INTO message(message_id, thread_id, account_id, subject, from_json, to_json, "
      "cc_json, bcc_json, reply_to_json, date_ms, body_html, body_text, inline_attach_json, "
      "attach_json, in_reply_to, message_id_header, list_unsubscribe, labels_json, is_read, "
      "is_starred, importance, list_unsubscribe_post, authentication_results, list_id, body_rev) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
      "?19, ?20, ?21, ?22, ?23, ?24, ?25) ON CONFLICT(message_id) DO UPDATE SET thread_id = "
      "excluded.thread_id, account_id = excluded.account_id, subject = excluded.subject, "
      "from_json = excluded.from_json, to_json = excluded.to_json, cc_json = excluded.cc_json, "
      "bcc_json = excluded.bcc_json, reply_to_json = excluded.reply_to_json, date_ms = "
      "excluded.date_ms, body_html = excluded.body_html, body_text = excluded.body_text, "
      "inline_attach_json = excluded.inline_attach_json, attach_json = excluded.attach_json, "
      "in_reply_to = excluded.in_reply_to, message_id_header = excluded.message_id_header, "
      "list_unsubscribe = excluded.list_unsubscribe, labels_json = excluded.labels_json, "
      "is_read = excluded.is_read, is_starred = excluded.is_starred, importance = "
      "excluded.importance, list_unsubscribe_post = excluded.list_unsubscribe_post, "
      "authentication_results = excluded.authentication_results, list_id = excluded.list_id, "
      "body_rev = MAX(message.body_rev, excluded.body_rev)",
      id, m.thread_id, m.account_id, m.subject, core::to_json(m.from), core::to_json(m.to),
      core::to_json(m.cc), core::to_json(m.bcc), sql::opt_address_json(m.reply_to),
      sql::to_ms(m.date), m.body_html, m.body_text, core::to_json(m.inline_attachments),
      core::to_json(m.attachments), m.in_reply_to, m.message_id_header, row.list_unsubscribe,
      core::to_json(m.labels), m.is_read, m.is_starred, sql::importance_text(m.importance),
      row.list_unsubscribe_post, row.authentication_results, m.list_id, m.body_rev));
  return {};
}

// True when `write_metadata` would leave the stored row as it is. An older message that
// joins a stored thread brings the thread's stored members back unchanged; rewriting them
// moved each one's entries in every index on the thread id (a hash, so a leaf of its own
// per thread) and checked the thread's key again, for rows that stay the same.
bool metadata_unchanged(const StoredIdentity& stored, const core::Message& m) {
  // A body revision that is not higher and an absent list_id count as unchanged, because
  // write_metadata keeps the larger revision and the stored list_id in those cases.
  if (stored.thread_id != m.thread_id.text || stored.is_read != m.is_read ||
      stored.is_starred != m.is_starred ||
      stored.importance != sql::importance_text(m.importance) || m.body_rev > stored.body_rev ||
      (m.list_id && m.list_id != stored.list_id)) {
    return false;
  }
  // A provider's row may still take attachment lists it was stored without.
  auto empty = [](const std::string& json) { return json.empty() || json == "[]"; };
  if (is_provider_id(m.message_id.text) &&
      ((empty(stored.attach_json) && core::to_json(m.attachments) != stored.attach_json) ||
       (empty(stored.inline_attach_json) &&
        core::to_json(m.inline_attachments) != stored.inline_attach_json))) {
    return false;
  }
  return core::to_json(m.labels) == stored.labels_json;
}

// Attachment lists are filled only for provider identifiers and only where the stored list is
// empty, so a list once stored is not overwritten here. A column added to this statement also
// needs a comparison in metadata_unchanged, or a change to it alone would be skipped.
Result<void, StoreError> write_metadata(Connection& conn, std::string_view id,
                                        const MessageRow& row) {
  const core::Message& m = row.message;
  return sql::run_cached(
      conn,
      "UPDATE message SET thread_id = ?2, labels_json = ?3, is_read = ?4, is_starred = ?5, "
      "importance = ?6, list_id = COALESCE(?7, list_id), body_rev = MAX(body_rev, ?8), "
      "attach_json = CASE WHEN ?11 = 1 AND attach_json IN ('', '[]') THEN ?9 ELSE attach_json "
      "END, inline_attach_json = CASE WHEN ?11 = 1 AND inline_attach_json IN ('', '[]') THEN "
      "?10 ELSE inline_attach_json END WHERE message_id = ?1",
      id, m.thread_id, core::to_json(m.labels), m.is_read, m.is_starred,
      sql::importance_text(m.importance), m.list_id, m.body_rev, core::to_json(m.attachments),
      core::to_json(m.inline_attachments), is_provider_id(m.message_id.text));
}

// Equal texts normalise alike, so they are compared as they are first: a message stored
// again as it was stored before (an older message that joins a stored thread brings the
// thread's stored messages back through enrichment) skips splitting both bodies into words.
bool same_body(const std::optional<std::string>& stored, const std::optional<std::string>& in) {
  return stored == in || normalized_body(stored) == normalized_body(in);
}

}  // namespace

// 64-bit FNV-1a: each byte is mixed in before the multiplication, which wraps on overflow. Bytes
// are read as unsigned, since a negative char would flip the upper bits. The result goes into
// stored identifiers and must stay the same for the same input.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Equal content gives an equal identifier, so a copy that arrives again finds its own row. The
// zero bytes keep the parts apart: without them sender "ab" with subject "c" and sender "a" with
// subject "bc" would hash alike.
std::string sibling_id(const core::Message& m) {
  std::string fp = normalize_address(m.from.email);
  fp.push_back('\0');
  fp += trimmed_subject(identity_subject(m));
  fp.push_back('\0');
  fp += normalized_body(m.body_text);
  fp.push_back('\0');
  fp += normalized_body(m.body_html);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, fnv1a64(fp));
  return m.message_id.text + std::string(kSiblingMark) + hex;
}

// Needs a transaction held by the caller, because the message, the sibling purge and the
// references are written by separate statements that must stand or fall together. The result also
// names the identifier used and the thread the message left, if it moved.
Result<MessageUpserted, StoreError> upsert_message_tx(Connection& conn, const MessageRow& row) {
  const core::Message& m = row.message;
  const std::string& own_id = m.message_id.text;
  const bool is_draft = has_drafts(m.labels);
  const bool has_body = m.body_html.has_value() || m.body_text.has_value();
  const std::string in_sender = normalize_address(m.from.email);
  const std::string in_subject = trimmed_subject(m.subject);
  const std::string in_earlier_subject = trimmed_subject(identity_subject(m));

  std::string id = own_id;
  Outcome outcome = Outcome::Insert;
  std::optional<StoredIdentity> stored;
  // The stored row holds the message's earlier reading of its subject: it is this message,
  // and takes the subject it reads as now.
  bool earlier_subject = false;
  // Runs at most twice, first with the message's own identifier and then with its sibling
  // identifier. Only the first pass can ask for another.
  for (int attempt = 0;; ++attempt) {
    stored = TRY(lookup(conn, id));
    if (!stored) {
      outcome = Outcome::Insert;
      break;
    }
    auto labels = parse_labels(stored->labels_json);
    if (!labels) {
      return fail(StoreError::corrupt("message " + id + " labels_json: " + labels.error().text()));
    }
    auto from = core::read_json_text(stored->from_json, read_stored_address);
    if (!from) {
      return fail(StoreError::corrupt("message " + id + " from_json: " + from.error().text()));
    }
    const bool first = attempt == 0;
    const bool same_sender = normalize_address(from->email) == in_sender;
    const std::string stored_subject = trimmed_subject(stored->subject);
    earlier_subject = stored_subject != in_subject && stored_subject == in_earlier_subject;
    const bool same_subject = stored_subject == in_subject || earlier_subject;
    const bool same_content = same_sender && same_subject &&
                              same_body(stored->body_text, m.body_text) &&
                              same_body(stored->body_html, m.body_html);
    // A draft's text may change under the same identifier, so content is not compared here. Both
    // sides must be drafts, and the sender must match.
    const bool draft_update = is_draft && has_drafts(*labels) && same_sender;
    // A sibling identifier begins with the message's own and so has the same prefix. Without the
    // first-pass test, a copy would be taken for the provider's row.
    const bool provider_lookup = first && is_provider_id(id);
    // A body arrives when the row has none and the message brings one, or when a gml/ row holds
    // only text at revision 0 or lower and the message has a higher revision than 0.
    const bool body_arrival = provider_lookup && same_sender && same_subject &&
                              ((!stored->body_html && !stored->body_text && has_body) ||
                               (id.starts_with("gml/") && stored->body_text && !stored->body_html &&
                                stored->body_rev <= 0 && m.body_rev > 0));
    // This test comes first because a draft or a message with equal text can qualify as well, and
    // would then take an outcome that does not purge sibling copies.
    if (body_arrival) {
      outcome = Outcome::ReplaceBody;
    } else if (draft_update) {
      outcome = Outcome::ReplaceDraft;
    } else if (same_content) {
      outcome = Outcome::UpdateMetadata;
    } else if (provider_lookup && !is_draft && same_sender && same_subject) {
      // An older body does not replace a newer one: with revision 3 stored, an incoming 2 changes
      // only metadata, while 3 or 4 replaces the row. A message without a body takes the metadata
      // path too.
      outcome = has_body && m.body_rev >= stored->body_rev ? Outcome::ReplaceBody
                                                           : Outcome::UpdateMetadata;
    } else if (first) {
      // A different message under the same identifier: it gets a copy of its own.
      id = sibling_id(m);
      continue;
    } else {
      // The sibling identifier is made from the content, so a row found there with other content
      // is reported and left as it is.
      return fail(StoreError::conflict("message " + own_id + " collides with its own sibling id " +
                                       id + " under different content"));
    }
    break;
  }

  if (outcome == Outcome::UpdateMetadata) {
    if (!metadata_unchanged(*stored, m)) TRY(write_metadata(conn, id, row));
    // write_metadata does not touch the subject, so the new reading is written separately;
    // write_full already carries it.
    if (earlier_subject) {
      TRY(sql::run_cached(conn, "UPDATE message SET subject = ?2 WHERE message_id = ?1", id,
                          m.subject));
    }
  } else {
    TRY(write_full(conn, id, row));
  }

  MessageUpserted out{{m.thread_id}, id, outcome != Outcome::UpdateMetadata, std::nullopt, false};
  std::vector<core::ThreadId>& threads = out.threads;
  const bool moved = stored && stored->thread_id != m.thread_id.text;
  if (moved) {
    add_unique(threads, stored->thread_id);
    out.left = stored->thread_id;
    // Taken from the row as it was before the write, since the incoming message may carry another
    // read state.
    out.left_unread = !stored->is_read;
  }
  // A message that stays in its thread keeps its reference; one that moves takes it along.
  if (outcome == Outcome::UpdateMetadata && !moved) return out;

  // ReplaceBody is chosen only on the first pass, so the row written is the message's own and not
  // a copy.
  if (outcome == Outcome::ReplaceBody && own_id.starts_with("gml/")) {
    auto purged = TRY(purge_healed_siblings_tx(conn, own_id));
    for (const auto& t : purged.second) add_unique(threads, t);
  }

  // A sibling copy does not claim the header. Afterwards the header points to one thread: if it
  // was stored for thread a and the message is now in b, the row for a is deleted, one for b is
  // inserted, and both threads are returned.
  if (id == own_id && m.message_id_header) {
    const std::string& header = *m.message_id_header;
    const std::string& thread = m.thread_id.text;
    std::vector<std::string> lost;
    {
      auto st = TRY(sql::cached(conn,
                                "SELECT thread_id FROM thread_reference WHERE message_id_header = "
                                "?1 AND thread_id != ?2"));
      TRY(sql::bind_all(*st, header, thread));
      while (TRY(sql::step(*st))) lost.push_back(TRY(sql::text_col(*st, 0)));
    }
    if (!lost.empty()) {
      TRY(sql::run_cached(
          conn, "DELETE FROM thread_reference WHERE message_id_header = ?1 AND thread_id != ?2",
          header, thread));
    }
    TRY(sql::run_cached(
        conn,
        "INSERT OR IGNORE INTO thread_reference(message_id_header, thread_id) VALUES (?1, ?2)",
        header, thread));
    for (const auto& t : lost) add_unique(threads, t);
  }
  return out;
}

// The thread of each draft is noted before the messages are removed, because the link goes with
// the row. Identifiers that are not stored for this account add no thread, and the set visits a
// shared thread once.
Result<RowsRemoved, StoreError> remove_discarded_draft_rows_on(
    Connection& conn, std::string_view account_id, const std::vector<core::MessageId>& ids) {
  return sql::in_transaction(conn, [&]() -> Result<RowsRemoved, StoreError> {
    std::set<std::string> touched;
    {
      Statement st = TRY(sql::prepare(
          conn, "SELECT thread_id FROM message WHERE message_id = ?1 AND account_id = ?2"));
      for (const auto& id : ids) {
        TRY(sql::bind_all(st, id, account_id));
        if (TRY(sql::step(st))) touched.insert(TRY(sql::text_col(st, 0)));
        // SQLite needs the statement reset before the next identifier can be bound.
        if (auto r = st.reset(); !r) return fail(sql::err(r.error()));
      }
    }
    std::vector<std::string> plain;
    plain.reserve(ids.size());
    for (const auto& id : ids) plain.push_back(id.text);
    TRY(remove_messages_tx(conn, account_id, plain));

    RowsRemoved out;
    for (const auto& thread_id : touched) {
      std::int64_t rowid = 0, message_count = 0;
      {
        Statement st =
            TRY(sql::prepare(conn, "SELECT rowid, message_count FROM thread WHERE thread_id = ?1"));
        TRY(sql::bind_all(st, thread_id));
        if (!TRY(sql::step(st))) continue;
        rowid = TRY(sql::int64_col(st, 0));
        message_count = TRY(sql::int64_col(st, 1));
      }
      Statement count =
          TRY(sql::prepare(conn, "SELECT COUNT(*) FROM message WHERE thread_id = ?1"));
      TRY(sql::bind_all(count, thread_id));
      TRY(sql::step(count));
      // A thread is deleted only when its own count is 0 and no message row remains. One that
      // states 2 messages but has no rows here is kept and reported as updated.
      if (message_count > 0 || count.column_int64(0) != 0) {
        out.updated_threads.push_back(core::ThreadId{thread_id});
        continue;
      }
      // The thread's share of the counts is read while its rows still exist and subtracted once
      // they are gone.
      auto facet = TRY(prior_count_facet(conn, thread_id));
      TRY(sql::run(conn, "DELETE FROM thread_search WHERE rowid = ?1", rowid));
      TRY(sql::run(conn, "DELETE FROM thread_label WHERE thread_id = ?1", thread_id));
      TRY(sql::run(conn, "DELETE FROM thread WHERE thread_id = ?1", thread_id));
      if (facet) TRY(subtract_count_facet(conn, *facet));
      out.removed_threads.push_back(core::ThreadId{thread_id});
    }
    return out;
  });
}

// True means that a row matched, even if the star already had this value, since SQLite counts such
// rows as changed. An unknown identifier or another account's message gives false.
Result<bool, StoreError> set_message_starred_on(Connection& conn, std::string_view account_id,
                                                const core::MessageId& id, bool starred) {
  TRY(sql::run(conn, "UPDATE message SET is_starred = ?3 WHERE message_id = ?1 AND account_id = ?2",
               id, account_id, starred));
  return conn.changes() > 0;
}

// Returns no value on success and a description on failure. VACUUM cannot run inside a
// transaction, so callers commit first. In WAL mode it writes through the log, so the truncating
// checkpoint has to come after it.
std::optional<std::string> post_removal_maintenance(Connection& conn) {
  if (auto r = conn.exec("VACUUM"); !r) return "VACUUM failed: " + r.error().message;
  auto report = read_wal_checkpoint_on(conn, WalCheckpointMode::Truncate);
  if (!report) return "WAL checkpoint failed: " + report.error().display();
  if (report->busy) return std::string("WAL checkpoint remained busy (a reader holds a snapshot)");
  return std::nullopt;
}

}  // namespace orlin::store
