/*
 * Supplies the store tests with temporary directories, keyed or plain connections, query helpers,
 * file helpers and ready-made databases. A test usually makes a TempDir, fills a database in it
 * through raw_open and exec or one of the fixture writers, runs the code under test and reads the
 * outcome back with the query helpers. Failures are mostly recorded as test failures while a
 * harmless value is returned, so the calling test keeps running. The fixtures hold fixed values
 * and the random bytes come from a seed, so runs repeat exactly.
 */
#include "store/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "store/encryption.h"

namespace orlin::store::testing {

TempDir::TempDir() {
  std::string tmpl = "/tmp/orlin-store-test-XXXXXX";
  // mkdtemp replaces the X characters in the buffer itself, so the path is taken from tmpl
  // afterwards.
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  path_ = tmpl;
}

// Each entry gets its mode back before the iterator advances, so a directory that was closed to
// reading is open again by the time the walk descends into it. The error_code forms keep the
// destructor from throwing.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests make files unreadable on purpose; give them back before removing.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

std::string key_hex(char digit) { return std::string(64, digit); }

// The digit must be a hex digit, since the result is dereferenced without a check.
StoreKey test_key(char digit) { return *StoreKey::from_hex(key_hex(digit)); }

Connection raw_open(const fs::path& path, const StoreKey* key) {
  auto c = Connection::open(path.native(), kStoreOpenFlags);
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  // The failure is already recorded; the caller gets a default-constructed Connection and goes on
  // running.
  if (!c) return Connection();
  if (key) {
    // The key is set before any other statement, since the pages of an encrypted database cannot
    // be read without it.
    auto k = key_connection(*c, *key);
    EXPECT_TRUE(k) << (k ? "" : k.error().display());
  }
  // Fixtures need no durability; the code under test sets its own.
  (void)c->exec("PRAGMA synchronous = OFF");
  return std::move(*c);
}

void exec(Connection& conn, std::string_view sql) {
  auto r = conn.exec(sql);
  // ASSERT_TRUE leaves just this function. The calling test goes on after a failed batch unless it
  // checks for the failure itself.
  ASSERT_TRUE(r) << r.error().message << "\nin: " << sql;
}

// Errors come back as text instead of failing the test here, so the comparison in the caller shows
// the message. This also lets a test expect an error.
std::string query_text(Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return "<error: " + st.error().message + ">";
  auto r = st->step();
  if (!r) return "<error: " + r.error().message + ">";
  if (!*r) return "<no row>";
  return st->column_text(0).value_or("NULL");
}

std::int64_t query_int(Connection& conn, std::string_view sql) {
  auto v = conn.query_int64(sql);
  EXPECT_TRUE(v) << (v ? "" : v.error().message) << "\nin: " << sql;
  // The failure is recorded above, so -1 is a filler and not the sign of an error; a query may
  // yield -1 itself.
  return v ? *v : -1;
}

std::vector<std::string> statements_run(Connection& conn, std::string_view fragment,
                                        const std::function<void()>& run) {
  // SQLite takes a plain function pointer, so the callback cannot capture anything and reaches
  // this struct through the context pointer.
  struct Seen {
    std::string_view fragment;
    std::vector<std::string> statements;
  } seen{fragment, {}};
  sqlite3_trace_v2(
      conn.raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void*, void* x) -> int {
        auto* seen = static_cast<Seen*>(ctx);
        // For this event the last argument is the SQL with its parameters unexpanded: a statement
        // written with ?1 is recorded with ?1, and can be passed to query_plan as it is.
        const std::string_view sql = static_cast<const char*>(x);
        // A statement that runs twice is recorded twice.
        if (sql.find(seen->fragment) != std::string_view::npos) seen->statements.emplace_back(sql);
        return 0;
      },
      &seen);
  run();
  // The callback points at the local struct, so it has to be removed before this function returns.
  // The connection is left with no trace at all, even if one was set before the call.
  sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
  // A member of a local variable is not moved implicitly on return, hence the explicit move.
  return std::move(seen.statements);
}

std::vector<std::string> query_plan(Connection& conn, const std::string& sql) {
  std::vector<std::string> steps;
  auto st = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().message) << "\nin: " << sql;
  if (!st) return steps;
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row) << (row ? "" : row.error().message) << "\nin: " << sql;
    if (!row || !*row) break;
    // The rows of EXPLAIN QUERY PLAN are id, parent, an unused column and detail, so column 3 is
    // the readable step. Parameters in the statement can stay unbound.
    steps.push_back(st->column_text(3).value_or(""));
  }
  return steps;
}

std::vector<std::string> query_column(Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().message);
  if (!st) return out;
  while (true) {
    auto r = st->step();
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    // An error ends the loop like the last row does, but marks the test as failed; the rows read
    // until then are still returned.
    if (!r || !*r) break;
    out.push_back(st->column_text(0).value_or("NULL"));
  }
  return out;
}

mode_t file_mode(const fs::path& path) {
  struct stat st {};
  // A file that cannot be examined gives 0, the same as a file with no permissions.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type and the special bits: 0100600 for a regular file becomes 0600.
  return st.st_mode & 0777;
}

void write_file(const fs::path& path, std::string_view bytes) {
  // An existing file is replaced, and the stream is flushed and closed when it goes out of scope
  // on return.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing or unreadable file gives an empty string, so a comparison with "" does not show that
// the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The generator's sequence is fixed by the C++ standard, so equal length and seed give equal bytes
// on each platform. A test can therefore call this again to get the expected content. Length 0
// gives an empty string.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  // Never start like a SQLite header.
  if (n > 0 && out[0] == 'S') out[0] = 'X';
  return out;
}

// Tables that FTS5 creates for its own storage, such as thread_search_data, are listed too.
std::vector<std::string> table_names(Connection& conn) {
  return query_column(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
}

// Writes one line per table and per index, both sorted by name, so the order of creation does not
// matter. The storage tables of thread_search are left out while the virtual table itself stays,
// because the pattern needs at least one more character after its name. The text covers columns
// and indexes, not foreign keys or CHECK constraints.
std::string layout_description(Connection& conn) {
  std::string out;
  for (const auto& t :
       query_column(conn,
                    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                    "'thread_search_%' AND name != 'sqlite_sequence' ORDER BY name")) {
    out += "table " + t + ":";
    auto st =
        conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
    EXPECT_TRUE(st);
    (void)st->bind(1, std::string_view(t));
    // Each column becomes name/type/notnull/default/pk, with "-" for no default. In the version 2
    // layout folder.sort_order reads "sort_order/INTEGER/1/0/0". The last number is the position
    // in the primary key, so the two key columns of thread_reference end in 1 and 2.
    while (*st->step()) {
      out += " " + st->column_text(0).value_or("") + "/" + st->column_text(1).value_or("") + "/" +
             std::to_string(st->column_int64(2)) + "/" + st->column_text(3).value_or("-") + "/" +
             std::to_string(st->column_int64(4));
    }
    out += "\n";
  }
  for (const auto& i : query_column(
           conn,
           "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
           "ORDER BY name")) {
    out += "index " + i + ":";
    // The xinfo form reports the sort direction, which index_info does not, and key = 1 drops the
    // trailing rowid entry it adds. The result reads like "index idx_thread_folder_time:
    // primary_folder last_message_at_ms DESC on thread". Indexes SQLite makes itself for keys are
    // skipped by the name filter.
    auto st = conn.prepare("SELECT name, desc FROM pragma_index_xinfo(?1) WHERE key = 1");
    EXPECT_TRUE(st);
    (void)st->bind(1, std::string_view(i));
    while (*st->step()) {
      out += " " + st->column_text(0).value_or("") + (st->column_int64(1) ? " DESC" : "");
    }
    out += " on " + query_text(conn, "SELECT tbl_name FROM sqlite_master WHERE name = '" + i + "'");
    out += "\n";
  }
  return out;
}

// The stored summaries disagree with the rows, so a test can tell recomputed values from copied
// ones. thread_counts says 99 and 99 for the inbox, where two threads have it as primary folder
// and one of them is unread. The search index holds just the word "stale", which comes from no
// thread, and thread gml/t2 counts 3 messages because its two copies are included.
void write_v2_fixture(const fs::path& path, const StoreKey* key) {
  Connection c = raw_open(path, key);
  exec(c, R"sql(
CREATE TABLE schema_meta(id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL);
CREATE TABLE folder(role TEXT PRIMARY KEY, display_name TEXT NOT NULL, sort_order INTEGER NOT NULL DEFAULT 0);
CREATE TABLE thread(
  thread_id TEXT PRIMARY KEY, account_id TEXT NOT NULL, subject TEXT, snippet TEXT,
  participants_json TEXT NOT NULL, message_count INTEGER NOT NULL, unread_count INTEGER NOT NULL,
  has_attachment INTEGER NOT NULL, labels_json TEXT NOT NULL, primary_folder TEXT NOT NULL,
  last_message_at_ms INTEGER NOT NULL, importance TEXT NOT NULL);
CREATE INDEX idx_thread_folder_time ON thread(primary_folder, last_message_at_ms DESC);
CREATE INDEX idx_thread_account_time ON thread(account_id, last_message_at_ms DESC);
CREATE INDEX idx_thread_attach ON thread(has_attachment, last_message_at_ms DESC);
CREATE INDEX idx_thread_unread ON thread(unread_count, last_message_at_ms DESC);
CREATE TABLE message(
  message_id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES thread(thread_id) ON DELETE CASCADE,
  account_id TEXT NOT NULL, subject TEXT, from_json TEXT NOT NULL, to_json TEXT NOT NULL,
  cc_json TEXT NOT NULL, bcc_json TEXT NOT NULL, reply_to_json TEXT, date_ms INTEGER NOT NULL,
  body_html TEXT, body_text TEXT, inline_attach_json TEXT NOT NULL, attach_json TEXT NOT NULL,
  in_reply_to TEXT, message_id_header TEXT, list_unsubscribe TEXT, labels_json TEXT NOT NULL,
  is_read INTEGER NOT NULL, is_starred INTEGER NOT NULL, importance TEXT NOT NULL);
CREATE INDEX idx_message_thread_date ON message(thread_id, date_ms ASC);
CREATE TABLE thread_reference(
  message_id_header TEXT NOT NULL,
  thread_id TEXT NOT NULL REFERENCES thread(thread_id) ON DELETE CASCADE,
  PRIMARY KEY(message_id_header, thread_id));
CREATE INDEX idx_threadref_thread ON thread_reference(thread_id);
CREATE TABLE thread_counts(folder TEXT PRIMARY KEY, total INTEGER NOT NULL, unread INTEGER NOT NULL);
CREATE VIRTUAL TABLE thread_search USING fts5(subject, body, participants, content='');
CREATE TABLE engine_account(account_id TEXT PRIMARY KEY, email TEXT NOT NULL, display_name TEXT, created_at_ms INTEGER NOT NULL);
CREATE TABLE engine_sync_cursor(account_id TEXT NOT NULL, mailbox TEXT NOT NULL, cursor_json TEXT NOT NULL, updated_at_ms INTEGER NOT NULL, PRIMARY KEY(account_id, mailbox));
INSERT INTO schema_meta VALUES (1, 2);
INSERT INTO engine_account VALUES ('acct', 'me@example.org', 'Me', 1000);
INSERT INTO engine_sync_cursor VALUES ('acct', 'INBOX', '{"backend":"imap","mailbox":"INBOX","uid_validity":1,"uid_next":9,"highest_mod_seq":null,"backfill_next_seq":null}', 2000);
INSERT INTO thread VALUES ('imap-t1', 'acct', 'Quarterly report', 'numbers', '[{"display_name":"Ann","email":"ann@example.org"}]', 2, 1, 0, '["inbox",{"custom":"Work"}]', 'inbox', 5000, 'normal');
INSERT INTO thread VALUES ('gml/t2', 'acct', 'Old news', NULL, '[{"display_name":null,"email":"bob@example.org"}]', 3, 0, 0, '["inbox","trash"]', 'inbox', 4000, 'normal');
INSERT INTO thread VALUES ('imap-t3', 'acct', 'Broken labels', NULL, '[]', 0, 0, 0, 'not json', 'archive', 3000, 'low');
INSERT INTO message VALUES ('m1', 'imap-t1', 'acct', 'Quarterly report', '{"display_name":"Ann","email":"ann@example.org"}', '[{"display_name":null,"email":"me@example.org"}]', '[]', '[]', NULL, 4000, NULL, 'figures attached', '[]', '[]', NULL, '<m1@example.org>', NULL, '["inbox"]', 0, 0, 'normal');
INSERT INTO message VALUES ('m2', 'imap-t1', 'acct', 'Re: Quarterly report', '{"display_name":null,"email":"ANN@example.org "}', '[]', '["carol@example.org"]', '[]', NULL, 5000, '<p>looks <b>fine</b></p>', NULL, '[]', '[]', '<m1@example.org>', '<m2@example.org>', NULL, '["inbox"]', 1, 0, 'normal');
INSERT INTO message VALUES ('gml/m5', 'gml/t2', 'acct', 'Old news', '{"display_name":null,"email":"bob@example.org"}', '[]', '[]', '[]', NULL, 4000, '<p>healed body</p>', NULL, '[]', '[]', NULL, NULL, NULL, '["inbox"]', 1, 0, 'normal');
INSERT INTO message VALUES ('gml/m5~sib-0000000000000001', 'gml/t2', 'acct', 'Old news ', '{"display_name":null,"email":"Bob@example.org"}', '[]', '[]', '[]', NULL, 3000, NULL, 'stale copy', '[]', '[]', NULL, NULL, NULL, '["inbox"]', 1, 0, 'normal');
INSERT INTO message VALUES ('gml/m5~sib-0000000000000002', 'gml/t2', 'acct', 'Old news', '{"display_name":null,"email":"bob@example.org"}', '[]', '[]', '[]', NULL, 3500, NULL, 'another stale copy', '[]', '[]', NULL, NULL, NULL, '["inbox"]', 1, 0, 'normal');
INSERT INTO thread_reference VALUES ('<m1@example.org>', 'imap-t1');
INSERT INTO thread_counts VALUES ('inbox', 99, 99);
INSERT INTO thread_search(rowid, subject, body, participants) VALUES (1, 'stale', 'stale', 'stale');
)sql");
}

// Creates no tables: the connection must already hold the version 13 layout, with none of these
// keys in use.
void seed_v13_rows(Connection& c) {
  // Most inserts give values by position and so depend on the column count and order of their
  // tables; the message insert names its columns and leaves the others to their defaults. The send
  // rows belong together: draft-2 failed to file, has a saved copy, and is the draft that the
  // resend job of draft-3 names.
  exec(c, R"sql(
INSERT INTO engine_account VALUES ('acct', 'me@example.org', 'Me', 1000);
INSERT INTO engine_account VALUES ('acct2', 'other@example.org', NULL, 1001);
INSERT INTO account_settings VALUES ('acct', '<p>sig</p>', 'suggest', 1, '{"enabled":false,"external_audience":"none"}', 1, '2024-05-01T09:30:00+00:00');
INSERT INTO calendar_accounts VALUES ('cal1', 'caldav', 1, '{"url":"https://dav.example.org/"}', 'me@example.org', 'Calendar', 1500);
INSERT INTO send_submission VALUES ('draft-1', 'acct', '<d1@example.org>', 7000, 'unfiled', NULL, NULL);
INSERT INTO send_submission VALUES ('draft-2', 'acct', '<d2@example.org>', 7100, 'filing_failed', NULL, 'blob-2');
INSERT INTO engine_send_copy VALUES ('acct', 'draft-2', '{"subject":"saved"}');
INSERT INTO engine_resend_job VALUES ('draft-3', 'acct', 'draft-2', '{"job":1}', 0);
INSERT INTO thread VALUES ('imap-t1', 'acct', 'Quarterly report', 'numbers', '[{"display_name":"Ann","email":"ann@example.org"}]', 1, 1, 0, '["inbox"]', 'inbox', 5000, 'normal');
INSERT INTO message(message_id, thread_id, account_id, subject, from_json, to_json, cc_json, bcc_json, date_ms, body_text, inline_attach_json, attach_json, labels_json, is_read, is_starred, importance)
  VALUES ('m1', 'imap-t1', 'acct', 'Quarterly report', '{"display_name":"Ann","email":"ann@example.org"}', '[]', '[]', '[]', 5000, 'figures attached', '[]', '[]', '["inbox"]', 0, 0, 'normal');
)sql");
}

}  // namespace orlin::store::testing
