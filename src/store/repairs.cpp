/*
 * Brings thread rows back into line with their stored messages, once for attachment flags and once
 * for recency. Each repair changes its rows and records its progress in the same transaction, so a
 * failure leaves neither behind. The flag repair finishes in one call and leaves a marker row. The
 * recency repair is a loop run by the caller: it asks whether work is pending, then passes each
 * returned rowid back in until none comes.
 */
#include "store/repairs.h"

#include <limits>
#include <string>

#include "core/provider/headers.h"
#include "store/cursors.h"
#include "store/fts.h"
#include "store/mail_rebuild.h"
#include "store/sql.h"

namespace orlin::store {

// Returns the number of threads whose flag was raised, or 0 without scanning when the marker row
// exists.
Result<std::uint64_t, StoreError> repair_thread_attachment_flags_on(Connection& conn) {
  return sql::in_transaction(conn, [&]() -> Result<std::uint64_t, StoreError> {
    {
      Statement done = TRY(sql::prepare(
          conn, "SELECT 1 FROM engine_sync_cursor WHERE account_id = '' AND mailbox = ?1"));
      TRY(sql::bind_all(done, kAttachmentFlagsRepairedKey));
      if (TRY(sql::step(done))) return std::uint64_t{0};
    }
    // Only flags that are still 0 are touched, so the change count covers real changes. The repair
    // never lowers a flag.
    TRY(sql::run(conn,
                 "UPDATE thread SET has_attachment = 1 WHERE has_attachment = 0 AND EXISTS "
                 "(SELECT 1 FROM message m WHERE m.thread_id = thread.thread_id AND "
                 "m.attach_json IS NOT NULL AND m.attach_json NOT IN ('', '[]'))"));
    // Read before the marker is written, because the count belongs to the latest write and the
    // upsert would replace it.
    const auto changed = static_cast<std::uint64_t>(conn.changes());
    TRY(upsert_cursor_row(conn, "", kAttachmentFlagsRepairedKey, "{}"));
    return changed;
  });
}

Result<bool, StoreError> thread_recency_repair_pending_on(Connection& conn) {
  auto v = conn.query_int64("PRAGMA user_version");
  if (!v) return fail(sql::err(v.error()));
  return *v < 2;
}

Result<RecencyRepairStep, StoreError> repair_thread_recency_step_on(
    Connection& conn, std::optional<std::int64_t> after_rowid, std::uint64_t batch_size) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A limit of 0 would never advance, so it becomes 1. The cap matters because a larger value
  // would turn negative in the cast, and SQLite reads a negative LIMIT as no limit.
  const auto limit = static_cast<std::int64_t>(batch_size == 0 ? 1 : std::min(batch_size, kMax));
  return sql::in_transaction(conn, [&]() -> Result<RecencyRepairStep, StoreError> {
    struct Row {
      std::int64_t rowid;
      std::string thread_id;
      std::int64_t last_ms;
      // Empty for a thread without messages and for ids starting with "gml/"; both are skipped
      // below.
      std::optional<std::int64_t> newest;
    };
    // The batch is read completely before any update, so the SELECT never runs over rows that the
    // loop is changing.
    std::vector<Row> rows;
    {
      Statement st = TRY(sql::prepare(
          conn,
          "SELECT t.rowid, t.thread_id, t.last_message_at_ms, CASE WHEN substr(t.thread_id, 1, "
          "length(?1)) = ?1 THEN NULL ELSE (SELECT MAX(m.date_ms) FROM message m WHERE "
          "m.thread_id = t.thread_id) END FROM thread t WHERE t.rowid > ?2 ORDER BY t.rowid "
          "LIMIT ?3"));
      TRY(sql::bind_all(st, "gml/", after_rowid.value_or(std::numeric_limits<std::int64_t>::min()),
                        limit));
      while (TRY(sql::step(st))) {
        Row r{st.column_int64(0), TRY(sql::text_col(st, 1)), TRY(sql::int64_col(st, 2)),
              std::nullopt};
        if (!st.column_is_null(3)) r.newest = st.column_int64(3);
        rows.push_back(std::move(r));
      }
    }
    RecencyRepairStep step;
    step.scanned = rows.size();
    for (const auto& r : rows) {
      // Time only moves forward: with last_ms 9000 and newest 5000 the thread is left alone, and
      // equal times need no work.
      if (!r.newest || *r.newest <= r.last_ms) continue;
      std::optional<std::string> subject;
      std::string from_json;
      {
        Statement st = TRY(sql::prepare(conn,
                                        "SELECT subject, from_json FROM message WHERE thread_id = "
                                        "?1 ORDER BY date_ms DESC, message_id DESC LIMIT 1"));
        TRY(sql::bind_all(st, r.thread_id));
        // The result needs no check: a non-null newest means that the thread has a message, and
        // this transaction has not removed it.
        TRY(sql::step(st));
        subject = TRY(sql::opt_text_col(st, 0));
        from_json = TRY(sql::text_col(st, 1));
      }
      auto from = core::read_json_text(from_json, read_stored_address);
      // One unreadable sender fails the whole batch, including threads already updated in it.
      if (!from) {
        return fail(StoreError::corrupt("thread " + r.thread_id +
                                        ": unparseable message from_json: " + from.error().text()));
      }
      std::vector<core::EmailAddress> participants;
      if (!core::trim_white_space(from->email).empty()) participants.push_back(*from);
      // A blank subject becomes NULL, so COALESCE below keeps the thread's current one.
      if (subject && core::trim_white_space(*subject).empty()) subject.reset();
      TRY(sql::run(conn,
                   "UPDATE thread SET last_message_at_ms = ?2, participants_json = ?3, subject = "
                   "COALESCE(?4, subject) WHERE thread_id = ?1",
                   r.thread_id, *r.newest, core::to_json(participants), subject));
      TRY(sql::run(conn, "UPDATE thread_label SET last_message_at_ms = ?2 WHERE thread_id = ?1",
                   r.thread_id, *r.newest));
      // Follows the row update so that the index row can pick up the new subject.
      TRY(fts_refresh_thread_tx(conn, r.thread_id, std::nullopt, RefreshFromRow::No));
      ++step.repaired;
    }
    // A full batch cannot tell whether more rows follow. Five threads with a limit of 5 therefore
    // need a second, empty step before the version is set.
    if (static_cast<std::int64_t>(rows.size()) == limit) {
      step.next_after_rowid = rows.back().rowid;
    } else {
      auto v = conn.query_int64("PRAGMA user_version");
      if (!v) return fail(sql::err(v.error()));
      // A version above 1 is left alone, so a later marker is never lowered.
      if (*v <= 1) TRY(sql::exec(conn, "PRAGMA user_version = 2"));
    }
    return step;
  });
}

}  // namespace orlin::store
