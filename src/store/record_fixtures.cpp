/*
 * Builds version 13 databases for tests and fills them with rows through plain SQL. Both open
 * functions pass their connection through with_schema, so file and memory databases get the same
 * tables and foreign key setting. The insert functions hand their SQL to run, which reports a
 * failed statement as a test failure instead of returning an error. Each one writes a single table
 * and updates no other, so a test has to keep related rows in agreement itself.
 */
#include "store/record_fixtures.h"

#include <gtest/gtest.h>

#include "store/schema.h"
#include "store/sql_helpers.h"
#include "store/test_support.h"

namespace orlin::store::testing {

namespace {

Connection with_schema(Connection conn) {
  auto fresh = init_fresh(conn);
  EXPECT_TRUE(fresh) << (fresh ? "" : fresh.error().display());
  exec(conn, kSendCopyDdl);
  exec(conn, "PRAGMA foreign_keys = ON");
  return conn;
}

template <class... A>
void run(Connection& conn, std::string_view sql, const A&... args) {
  // A failed ASSERT leaves only this function, which must return void for that reason. The calling
  // test goes on with the row missing unless it checks for the failure.
  auto r = execute(conn, sql, args...);
  ASSERT_TRUE(r) << r.error().display() << "\nin: " << sql;
}

}  // namespace

Connection open_v13_file(const std::filesystem::path& path) {
  auto c = Connection::open(path.native(), kStoreOpenFlags);
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  // EXPECT does not stop the function, so this return keeps a failed open from being dereferenced
  // below. The caller then gets a default Connection.
  if (!c) return Connection();
  // The journal mode is set before the schema is written, so the schema's own writes already go
  // through the WAL.
  exec(*c, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
  return with_schema(std::move(*c));
}

// Sets no journal mode, because an in-memory SQLite database cannot use WAL.
Connection open_v13_memory() {
  auto c = Connection::open(":memory:", kStoreOpenFlags);
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  if (!c) return Connection();
  return with_schema(std::move(*c));
}

// The message count and last message time are stored as the spec gives them, not derived from
// message rows. A test can thus create a thread that disagrees with its messages.
std::int64_t insert_thread(Connection& conn, const ThreadSpec& t) {
  run(conn,
      "INSERT INTO thread(thread_id, account_id, subject, snippet, participants_json, "
      "message_count, unread_count, has_attachment, labels_json, primary_folder, "
      "last_message_at_ms, importance) VALUES (?1, ?2, ?3, ?4, '[]', ?5, 0, 0, ?6, ?7, ?8, "
      "'normal')",
      t.thread_id, t.account_id, t.subject, t.snippet, t.message_count, t.labels_json,
      t.primary_folder, t.last_message_at_ms);
  // The id is spliced into a quoted literal, so thread ids must not contain a single quote.
  return query_int(conn, "SELECT rowid FROM thread WHERE thread_id = '" + t.thread_id + "'");
}

// The rowid has to be the one insert_thread returned, since it is the only link between the index
// row and its thread.
void index_thread(Connection& conn, std::int64_t rowid, const std::string& subject,
                  const std::string& body, const std::string& participants) {
  run(conn,
      "INSERT INTO thread_search(rowid, subject, body, participants, from_addr, to_addr, "
      "cc_addr) VALUES (?1, ?2, ?3, ?4, '', '', '')",
      rowid, subject, body, participants);
}

// Leaves the thread row as it is: adding a message dated 5000 does not move a thread's
// last_message_at_ms of 0.
void insert_message(Connection& conn, const MessageSpec& m) {
  run(conn,
      "INSERT INTO message(message_id, thread_id, account_id, subject, from_json, to_json, "
      "cc_json, bcc_json, date_ms, body_text, body_html, inline_attach_json, attach_json, "
      "labels_json, is_read, is_starred, importance, message_id_header) VALUES (?1, ?2, ?3, ?4, "
      "?5, ?6, ?7, ?8, ?9, ?10, ?11, '[]', ?12, ?13, 0, 0, 'normal', ?14)",
      m.message_id, m.thread_id, m.account_id, m.subject, m.from_json, m.to_json, m.cc_json,
      m.bcc_json, m.date_ms, m.body_text, m.body_html, m.attach_json, m.labels_json,
      m.message_id_header);
}

void insert_account(Connection& conn, const std::string& account_id, const std::string& email) {
  run(conn,
      "INSERT INTO engine_account(account_id, email, display_name, created_at_ms) VALUES (?1, ?2, "
      "NULL, 0)",
      account_id, email);
}

// The cursor text is stored unparsed, so a test can also store malformed JSON.
void insert_cursor(Connection& conn, const std::string& account_id, const std::string& mailbox,
                   const std::string& cursor_json, std::int64_t updated_at_ms) {
  run(conn,
      "INSERT INTO engine_sync_cursor(account_id, mailbox, cursor_json, updated_at_ms) VALUES "
      "(?1, ?2, ?3, ?4)",
      account_id, mailbox, cursor_json, updated_at_ms);
}

void insert_folder(Connection& conn, const std::string& account_id, const std::string& scope_key,
                   const std::string& role) {
  // ?2 is bound once and used twice, so the scope key also serves as the display name.
  run(conn,
      "INSERT INTO account_folder(account_id, scope_key, parent, role, display_name) VALUES (?1, "
      "?2, NULL, ?3, ?2)",
      account_id, scope_key, role);
}

// The filing state is plain text here, so the caller must spell it exactly as the code that reads
// the row expects.
void insert_submission(Connection& conn, const std::string& draft_id, const std::string& account_id,
                       const std::string& message_id_header, std::int64_t submitted_at_ms,
                       const std::string& filing_state,
                       const std::optional<std::string>& sent_append_ref,
                       const std::optional<std::string>& retained_blob_ref) {
  run(conn,
      "INSERT INTO send_submission(draft_id, account_id, message_id_header, submitted_at_ms, "
      "filing_state, sent_append_ref, retained_blob_ref) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      draft_id, account_id, message_id_header, submitted_at_ms, filing_state, sent_append_ref,
      retained_blob_ref);
}

}  // namespace orlin::store::testing
