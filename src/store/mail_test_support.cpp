/*
 * Sets up databases and batch rows for the mail-data tests and turns stored state into plain
 * strings that a test can compare. The row builders copy their fields into the records a delta
 * carries. The readers run their own SQL on the connection, so they judge the tables apart from
 * the store's query functions. They write nothing and can run between two operations of one test.
 */
#include "store/mail_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/counts.h"
#include "store/mail_rebuild.h"
#include "store/schema.h"
#include "store/sql.h"

namespace orlin::store::testing {

// Failures are reported with EXPECT because gtest's fatal assertions cannot be used in a
// constructor. Foreign keys are switched on last, once the tables exist; SQLite keeps that setting
// per connection, so another connection to the same file has its own.
MailDb::MailDb() : path_(dir_.file("mail.db")) {
  conn_ = raw_open(path_, nullptr);
  exec(conn_, "PRAGMA journal_mode = WAL");
  auto r = init_fresh(conn_);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  exec(conn_, kSendCopyDdl);
  exec(conn_, "PRAGMA foreign_keys = ON");
}

// The converted value is dereferenced at once, so the time has to be one that sql::from_ms
// accepts.
core::Instant at_ms(std::int64_t ms) { return *sql::from_ms(ms); }

ThreadRow BatchThread::row() const {
  ThreadRow row;
  auto& h = row.header;
  h.thread_id = core::ThreadId{id_};
  h.account_id = core::AccountId{account_};
  h.subject = subject_;
  h.participants = participants_;
  h.message_count = messages_;
  h.unread_count = unread_;
  h.has_attachment = has_attachment_;
  h.labels = labels_;
  h.last_message_at = at_ms(last_ms_);
  // The folder is derived from the labels and has no setter, so the two cannot disagree. The
  // counts above are taken as set.
  row.primary_folder = primary_folder_of(labels_);
  return row;
}

MessageRow BatchMessage::row() const {
  MessageRow row;
  auto& m = row.message;
  m.message_id = core::MessageId{id_};
  m.thread_id = core::ThreadId{thread_};
  m.account_id = core::AccountId{account_};
  m.subject = subject_;
  m.from = core::EmailAddress{std::nullopt, from_};
  m.date = at_ms(date_ms_);
  m.body_text = body_text_;
  m.body_html = body_html_;
  m.labels = labels_;
  m.is_read = is_read_;
  m.message_id_header = message_id_header_;
  m.body_rev = body_rev_;
  m.attachments = attachments_;
  return row;
}

core::SyncCursor imap_cursor(std::string mailbox, std::uint32_t uid_next) {
  return core::sync_cursor::Imap{std::move(mailbox), 1, uid_next, std::nullopt, std::nullopt};
}

core::SyncCursor gmail_cursor(std::uint64_t history_id) {
  return core::sync_cursor::Gmail{history_id, std::nullopt};
}

std::vector<std::string> invariant_violations(Connection& conn) {
  std::vector<std::string> out;
  // Counts equal a recount of the memberships (pairs without members at 0/0).
  for (const auto& line : query_column(
           conn,
           "SELECT c.account_id || '/' || c.folder || ' stored ' || c.total || '/' || c.unread || "
           "' recount ' || COALESCE(r.total, 0) || '/' || COALESCE(r.unread, 0) FROM "
           "thread_counts c LEFT JOIN (SELECT tl.account_id, tl.folder, COUNT(*) AS total, "
           "SUM(t.unread_count > 0) AS unread FROM thread_label tl JOIN thread t ON t.thread_id "
           "= tl.thread_id GROUP BY tl.account_id, tl.folder) r ON r.account_id = c.account_id "
           "AND r.folder = c.folder WHERE c.total != COALESCE(r.total, 0) OR c.unread != "
           "COALESCE(r.unread, 0)")) {
    out.push_back("count " + line);
  }
  // The query above starts from the count rows and cannot see a membership that has none, so this
  // one looks from the other side.
  for (const auto& line : query_column(
           conn,
           "SELECT tl.account_id || '/' || tl.folder || ' has no count row' FROM thread_label tl "
           "LEFT JOIN thread_counts c ON c.account_id = tl.account_id AND c.folder = tl.folder "
           "WHERE c.folder IS NULL")) {
    out.push_back(line);
  }
  // Memberships follow the thread rows.
  auto st = conn.prepare(
      "SELECT thread_id, account_id, labels_json, primary_folder, last_message_at_ms FROM thread");
  while (st && *st->step()) {
    std::string id = st->column_text(0).value_or("");
    std::string account = st->column_text(1).value_or("");
    auto labels = parse_labels(st->column_text(2).value_or(""));
    if (!labels) continue;  // unreadable on purpose in some tests
    auto want = membership_folders(id, *labels, st->column_text(3).value_or(""));
    // Folders are read in ascending order because the comparison below is between ordered lists,
    // so membership_folders has to yield the same order.
    auto m = conn.prepare(
        "SELECT account_id, folder, last_message_at_ms FROM thread_label WHERE thread_id = ?1 "
        "ORDER BY folder");
    (void)m->bind(1, id);
    std::vector<std::string> have;
    while (*m->step()) {
      if (m->column_text(0).value_or("") != account || m->column_int64(2) != st->column_int64(4)) {
        out.push_back("membership row of " + id + " has a stale account or time");
      }
      have.push_back(m->column_text(1).value_or(""));
    }
    if (have != want) out.push_back("membership of " + id + " differs from its labels");
  }
  // FTS5 keeps one docsize row per indexed document, with the document's rowid as its id, so this
  // join finds missing entries without reading indexed text.
  for (const auto& id :
       query_column(conn,
                    "SELECT t.thread_id FROM thread t LEFT JOIN "
                    "thread_search_docsize d ON d.id = t.rowid WHERE d.id IS NULL")) {
    out.push_back("thread " + id + " has no full-text row");
  }
  for (const auto& id : query_column(conn,
                                     "SELECT d.id FROM thread_search_docsize d LEFT JOIN thread t "
                                     "ON t.rowid = d.id WHERE t.rowid IS NULL")) {
    out.push_back("full-text row " + id + " has no thread");
  }
  return out;
}

std::vector<std::string> fts_matches(Connection& conn, std::string_view match) {
  auto st = conn.prepare(
      "SELECT t.thread_id FROM thread_search s JOIN thread t ON t.rowid = s.rowid WHERE "
      "thread_search MATCH ?1 ORDER BY t.thread_id");
  EXPECT_TRUE(st);
  (void)st->bind(1, match);
  std::vector<std::string> out;
  while (true) {
    // An error in the MATCH expression can show up only when the statement is stepped. It fails
    // the test and ends the loop with the rows found so far.
    auto r = st->step();
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (!r || !*r) break;
    out.push_back(st->column_text(0).value_or(""));
  }
  return out;
}

std::string mail_snapshot(Connection& conn) {
  std::string out;
  for (const char* table :
       {"thread", "message", "thread_label", "thread_counts", "thread_reference",
        "engine_sync_cursor", "thread_search_docsize", "account_folder", "engine_account",
        "local_rule", "local_rule_run", "account_settings"}) {
    out += std::string("== ") + table + "\n";
    // Sorting keeps the text from depending on the order in which SQLite happens to scan the
    // table.
    auto st = conn.prepare(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2");
    EXPECT_TRUE(st) << table;
    if (!st) continue;
    while (*st->step()) {
      for (int c = 0; c < st->column_count(); ++c) {
        // The write time of a cursor row is the clock's, not the data's.
        if (std::string_view(table) == "engine_sync_cursor" && c == 3) continue;
        out += st->column_text(c).value_or("NULL");
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

// Entries are joined by one space: folder a with 2 threads, 1 of them unread, and folder b with 1
// and 0 give "a:2/1 b:1/0". An account with only zero counts gives an empty string, as does one
// without rows.
std::string counts_of(Connection& conn, std::string_view account_id) {
  auto st = conn.prepare(
      "SELECT folder || ':' || total || '/' || unread FROM thread_counts WHERE account_id = ?1 "
      "AND (total != 0 OR unread != 0) ORDER BY folder");
  (void)st->bind(1, account_id);
  std::string out;
  while (*st->step()) {
    if (!out.empty()) out += ' ';
    out += st->column_text(0).value_or("");
  }
  return out;
}

}  // namespace orlin::store::testing
