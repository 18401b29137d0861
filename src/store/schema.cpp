/*
 * Creates the store's tables on an open connection, or brings an existing database up to the
 * current version. `apply_schema` reads the version row and either writes the whole DDL to a new
 * database, or checks the file, backs it up, migrates it and runs the same DDL again. The DDL is
 * kept in pieces that `schema_ddl` joins in a fixed order; the tables for saved copies and resend
 * jobs are applied separately at the end of both paths. A migration starts only after a copy of
 * the database has been written, checked and renamed into place, so a failed backup stops the
 * upgrade with the old data unchanged.
 */
#include "store/schema.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "store/encryption.h"
#include "store/migrations.h"

namespace orlin::store {

namespace ddl {

// The CHECK on `id` limits `schema_meta` to one row, the version that `apply_schema` reads.
// Deleting a thread removes its messages and references through the cascades, which work only
// while foreign keys are enabled on the connection. SQLite uses a partial index only for a query
// whose WHERE clause implies the index condition, so a change to either one must be matched in the
// other. The attachment index also relies on an empty list being stored as exactly `[]`.
const std::string_view kCore = R"sql(
CREATE TABLE IF NOT EXISTS schema_meta(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS folder(
  role TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  parent TEXT
);
CREATE TABLE IF NOT EXISTS thread(
  thread_id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  subject TEXT,
  snippet TEXT,
  participants_json TEXT NOT NULL,
  message_count INTEGER NOT NULL,
  unread_count INTEGER NOT NULL,
  has_attachment INTEGER NOT NULL,
  labels_json TEXT NOT NULL,
  primary_folder TEXT NOT NULL,
  last_message_at_ms INTEGER NOT NULL,
  importance TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_thread_folder_time ON thread(primary_folder, last_message_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_thread_account_time ON thread(account_id, last_message_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_thread_attach ON thread(has_attachment, last_message_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_thread_unread ON thread(unread_count, last_message_at_ms DESC);
-- Folder coverage of a search groups the label lists without reading whole thread rows.
CREATE INDEX IF NOT EXISTS idx_thread_account_labels ON thread(account_id, labels_json);
CREATE TABLE IF NOT EXISTS message(
  message_id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES thread(thread_id) ON DELETE CASCADE,
  account_id TEXT NOT NULL,
  subject TEXT,
  from_json TEXT NOT NULL,
  to_json TEXT NOT NULL,
  cc_json TEXT NOT NULL,
  bcc_json TEXT NOT NULL,
  reply_to_json TEXT,
  date_ms INTEGER NOT NULL,
  body_html TEXT,
  body_text TEXT,
  inline_attach_json TEXT NOT NULL,
  attach_json TEXT NOT NULL,
  in_reply_to TEXT,
  message_id_header TEXT,
  list_unsubscribe TEXT,
  labels_json TEXT NOT NULL,
  is_read INTEGER NOT NULL,
  is_starred INTEGER NOT NULL,
  importance TEXT NOT NULL,
  list_unsubscribe_post TEXT,
  authentication_results TEXT,
  list_id TEXT,
  body_rev INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_message_thread_date ON message(thread_id, date_ms ASC);
-- The attachment-name search reads the messages that carry attachments from here instead of
-- walking every message row, bodies included.
CREATE INDEX IF NOT EXISTS idx_message_attach ON message(account_id, thread_id, attach_json) WHERE attach_json <> '[]';
-- The body backlog's messages still owed a body, so that finding none reads no message row.
CREATE INDEX IF NOT EXISTS idx_message_body_owed ON message(thread_id) WHERE body_html IS NULL AND (body_text IS NULL OR (body_rev < 1 AND substr(thread_id, 1, 4) = 'gml/'));
CREATE TABLE IF NOT EXISTS thread_reference(
  message_id_header TEXT NOT NULL,
  thread_id TEXT NOT NULL REFERENCES thread(thread_id) ON DELETE CASCADE,
  PRIMARY KEY(message_id_header, thread_id)
);
CREATE INDEX IF NOT EXISTS idx_threadref_thread ON thread_reference(thread_id);
CREATE TABLE IF NOT EXISTS thread_counts(
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  total INTEGER NOT NULL,
  unread INTEGER NOT NULL,
  PRIMARY KEY(account_id, folder)
);
)sql";

// The one statement the version 13 step cuts out of the whole text by its two markers.
const std::string_view kThreadSearch = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS thread_search USING fts5(
  subject, body, participants, from_addr, to_addr, cc_addr,
  content='', contentless_delete=1, tokenize='unicode61 remove_diacritics 2'
);
)sql";

// No table here or elsewhere in this DDL has a foreign key to `engine_account`, so deleting an
// account row removes nothing else by itself.
const std::string_view kAccounts = R"sql(
CREATE TABLE IF NOT EXISTS engine_account(
  account_id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  display_name TEXT,
  created_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS engine_sync_cursor(
  account_id TEXT NOT NULL,
  mailbox TEXT NOT NULL,
  cursor_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY(account_id, mailbox)
);
CREATE TABLE IF NOT EXISTS account_folder(
  account_id TEXT NOT NULL,
  scope_key TEXT NOT NULL,
  parent TEXT,
  role TEXT NOT NULL,
  display_name TEXT NOT NULL,
  selectable INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(account_id, scope_key)
);
CREATE INDEX IF NOT EXISTS idx_account_folder_parent ON account_folder(account_id, parent);
)sql";

// Each column but the key is nullable or has a default, so a row can be inserted with just the
// account id.
const std::string_view kAccountSettings = R"sql(
CREATE TABLE IF NOT EXISTS account_settings(
  account_id TEXT PRIMARY KEY,
  signature_html TEXT,
  autonomy_level TEXT,
  auto_archive INTEGER NOT NULL DEFAULT 0,
  ooo_json TEXT NOT NULL DEFAULT '{}',
  rules_scope_granted INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT
);
)sql";

// An embedding is keyed by message alone, so a message has one vector at a time, and one from
// another model version must replace it. Embeddings go with their message and events with their
// calendar account. The event key includes the account, so two accounts may hold the same event
// id.
const std::string_view kEmbeddingsAndCalendar = R"sql(
CREATE TABLE IF NOT EXISTS message_embedding(
  message_id TEXT PRIMARY KEY REFERENCES message(message_id) ON DELETE CASCADE,
  thread_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  model_version TEXT NOT NULL,
  vector BLOB NOT NULL,
  indexed_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_message_embedding_account ON message_embedding(account_id, model_version);
CREATE INDEX IF NOT EXISTS idx_message_embedding_thread ON message_embedding(thread_id);
CREATE TABLE IF NOT EXISTS calendar_accounts(
  account_id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  write_enabled INTEGER NOT NULL DEFAULT 0,
  config_json TEXT NOT NULL DEFAULT '{}',
  email TEXT,
  display_name TEXT,
  created_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS calendar_events(
  event_id TEXT NOT NULL,
  account_id TEXT NOT NULL REFERENCES calendar_accounts(account_id) ON DELETE CASCADE,
  subject TEXT,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  all_day INTEGER NOT NULL DEFAULT 0,
  organizer_email TEXT,
  location TEXT,
  show_as TEXT NOT NULL DEFAULT 'unknown',
  attendees_json TEXT NOT NULL DEFAULT '[]',
  rrule TEXT,
  etag TEXT,
  href TEXT,
  sequence INTEGER NOT NULL DEFAULT 0,
  updated_at_ms INTEGER NOT NULL,
  tzid TEXT,
  vtimezone TEXT,
  start_local TEXT,
  exdates_json TEXT NOT NULL DEFAULT '[]',
  overrides_json TEXT NOT NULL DEFAULT '[]',
  PRIMARY KEY(account_id, event_id)
);
CREATE INDEX IF NOT EXISTS idx_calendar_events_window ON calendar_events(account_id, start_ms, end_ms);
CREATE INDEX IF NOT EXISTS idx_calendar_events_start ON calendar_events(start_ms);
)sql";

// Differs from `kEmbeddingsAndCalendar` only in `calendar_events`, which lacks `tzid`,
// `vtimezone`, `start_local`, `exdates_json` and `overrides_json`. `schema_ddl` does not use it.
// With IF NOT EXISTS, whichever text runs first fixes the columns, and running the other one
// afterwards adds none.
const std::string_view kCalendarEventsV5 = R"sql(
CREATE TABLE IF NOT EXISTS message_embedding(
  message_id TEXT PRIMARY KEY REFERENCES message(message_id) ON DELETE CASCADE,
  thread_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  model_version TEXT NOT NULL,
  vector BLOB NOT NULL,
  indexed_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_message_embedding_account ON message_embedding(account_id, model_version);
CREATE INDEX IF NOT EXISTS idx_message_embedding_thread ON message_embedding(thread_id);
CREATE TABLE IF NOT EXISTS calendar_accounts(
  account_id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  write_enabled INTEGER NOT NULL DEFAULT 0,
  config_json TEXT NOT NULL DEFAULT '{}',
  email TEXT,
  display_name TEXT,
  created_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS calendar_events(
  event_id TEXT NOT NULL,
  account_id TEXT NOT NULL REFERENCES calendar_accounts(account_id) ON DELETE CASCADE,
  subject TEXT,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  all_day INTEGER NOT NULL DEFAULT 0,
  organizer_email TEXT,
  location TEXT,
  show_as TEXT NOT NULL DEFAULT 'unknown',
  attendees_json TEXT NOT NULL DEFAULT '[]',
  rrule TEXT,
  etag TEXT,
  href TEXT,
  sequence INTEGER NOT NULL DEFAULT 0,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY(account_id, event_id)
);
CREATE INDEX IF NOT EXISTS idx_calendar_events_window ON calendar_events(account_id, start_ms, end_ms);
CREATE INDEX IF NOT EXISTS idx_calendar_events_start ON calendar_events(start_ms);
)sql";

// The key of `contact_email` allows an address to belong to one contact per account; giving it to
// a second contact is a conflict. The comparison is SQLite's default binary one, so addresses that
// differ only in case count as different.
const std::string_view kAddressBook = R"sql(
CREATE TABLE IF NOT EXISTS contact(
  contact_id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  provider_id TEXT,
  etag TEXT,
  display_name TEXT,
  given_name TEXT,
  family_name TEXT,
  emails_json TEXT NOT NULL,
  phones_json TEXT NOT NULL DEFAULT '[]',
  org TEXT,
  title TEXT,
  photo_url TEXT,
  source TEXT NOT NULL,
  interaction_count INTEGER NOT NULL DEFAULT 0,
  last_interaction_ms INTEGER NOT NULL DEFAULT 0,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_contact_account_rank ON contact(account_id, interaction_count DESC, last_interaction_ms DESC);
CREATE INDEX IF NOT EXISTS idx_contact_account_name ON contact(account_id, display_name);
CREATE INDEX IF NOT EXISTS idx_contact_provider ON contact(account_id, provider_id);
CREATE TABLE IF NOT EXISTS contact_email(
  account_id TEXT NOT NULL,
  email TEXT NOT NULL,
  contact_id TEXT NOT NULL REFERENCES contact(contact_id) ON DELETE CASCADE,
  is_primary INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(account_id, email)
);
CREATE INDEX IF NOT EXISTS idx_contact_email_contact ON contact_email(contact_id);
CREATE INDEX IF NOT EXISTS idx_contact_email_prefix ON contact_email(account_id, email);
)sql";

// The draft id alone is the key, so a draft has at most one submission across accounts. The state
// words are lower case here, whereas the JSON form of the record capitalises them. The last index
// is on `thread`, so this piece must run after `kCore`.
const std::string_view kSendIdentity = R"sql(
CREATE TABLE IF NOT EXISTS send_submission(
  draft_id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  message_id_header TEXT NOT NULL,
  submitted_at_ms INTEGER NOT NULL,
  filing_state TEXT NOT NULL DEFAULT 'unfiled' CHECK (filing_state IN ('unfiled', 'filed', 'filing_failed')),
  sent_append_ref TEXT,
  retained_blob_ref TEXT
);
CREATE INDEX IF NOT EXISTS idx_send_submission_account_state ON send_submission(account_id, filing_state, submitted_at_ms);
CREATE INDEX IF NOT EXISTS idx_thread_account_folder_time ON thread(account_id, primary_folder, last_message_at_ms DESC);
)sql";

// Adding a word to the CHECK list affects new databases only; a table that exists keeps its old
// list when this text runs again.
const std::string_view kProviderCursor = R"sql(
CREATE TABLE IF NOT EXISTS provider_sync_cursor(
  account_id TEXT NOT NULL,
  capability TEXT NOT NULL CHECK (capability IN ('calendar', 'contacts')),
  cursor TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY(account_id, capability)
);
)sql";

// AUTOINCREMENT keeps the id of a deleted rule from being used again, so a new rule cannot take
// over old run rows. A run is recorded once per rule and message; the message id is not a foreign
// key, so the record outlives the message.
const std::string_view kLocalRules = R"sql(
CREATE TABLE IF NOT EXISTS local_rule(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  position INTEGER NOT NULL DEFAULT 0,
  conditions_json TEXT NOT NULL,
  actions_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_local_rule_account ON local_rule(account_id, position, id);
CREATE TABLE IF NOT EXISTS local_rule_run(
  rule_id INTEGER NOT NULL REFERENCES local_rule(id) ON DELETE CASCADE,
  message_id TEXT NOT NULL,
  applied_at TEXT NOT NULL,
  PRIMARY KEY(rule_id, message_id)
);
)sql";

// `last_message_at_ms` repeats the column of `thread` so that one index can serve a folder in time
// order. No constraint keeps the two equal, so code that changes one has to change the other. In
// `account_folder_meta` the discovery time may be null while the attempt time may not, so a row
// can record an attempt without a discovery.
const std::string_view kMembership = R"sql(
CREATE TABLE IF NOT EXISTS thread_label(
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  thread_id TEXT NOT NULL REFERENCES thread(thread_id) ON DELETE CASCADE,
  last_message_at_ms INTEGER NOT NULL,
  PRIMARY KEY(account_id, folder, thread_id)
);
CREATE INDEX IF NOT EXISTS idx_thread_label_folder_time ON thread_label(account_id, folder, last_message_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_thread_label_thread ON thread_label(thread_id);
CREATE TABLE IF NOT EXISTS account_folder_meta(
  account_id TEXT PRIMARY KEY,
  discovered_at_ms INTEGER,
  system_count INTEGER NOT NULL DEFAULT 0,
  label_count INTEGER NOT NULL DEFAULT 0,
  attempted_at_ms INTEGER NOT NULL,
  last_error_class TEXT
);
)sql";

// Has the same columns as the table in `kCore` but no IF NOT EXISTS, so it fails while a table of
// that name exists; the old one must be dropped or renamed first.
const std::string_view kThreadCountsPlain = R"sql(
CREATE TABLE thread_counts(
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  total INTEGER NOT NULL,
  unread INTEGER NOT NULL,
  PRIMARY KEY(account_id, folder)
);
)sql";

}  // namespace ddl

// `apply_schema` runs this on each successful pass, apart from `schema_ddl`. The unique index
// covers unfinished jobs only: a source may have a finished job `rep1` and an active `rep2`, but
// not two active ones. The primary key covers finished rows too, so a replacement draft id cannot
// be used twice.
const std::string_view kSendCopyDdl = R"sql(
CREATE TABLE IF NOT EXISTS engine_send_copy(
  account_id TEXT NOT NULL,
  draft_id TEXT NOT NULL,
  copy_json TEXT NOT NULL,
  PRIMARY KEY(account_id, draft_id)
);
CREATE TABLE IF NOT EXISTS engine_resend_job(
  draft_id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  source_draft_id TEXT NOT NULL,
  job_json TEXT NOT NULL,
  finished INTEGER NOT NULL DEFAULT 0 CHECK (finished IN (0,1))
);
CREATE UNIQUE INDEX IF NOT EXISTS engine_resend_active_source ON engine_resend_job(source_draft_id) WHERE finished = 0;
)sql";

// Joined once, on first use, and kept until the program ends, so the returned reference stays
// valid.
const std::string& schema_ddl() {
  static const std::string text = [] {
    std::string s = "PRAGMA foreign_keys = ON;";
    // The order matters where a piece builds on an earlier one: `kSendIdentity` creates an index
    // on `thread`, which `kCore` creates.
    for (auto part : {ddl::kCore, ddl::kThreadSearch, ddl::kAccounts, ddl::kAccountSettings,
                      ddl::kEmbeddingsAndCalendar, ddl::kAddressBook, ddl::kSendIdentity,
                      ddl::kProviderCursor, ddl::kLocalRules, ddl::kMembership}) {
      s.append(part);
    }
    return s;
  }();
  return text;
}

// Returns the plain SQLite error, so that the caller chooses the store error; `init_fresh` turns
// it into a schema error.
SqlResult<void> write_schema_version(Connection& conn, std::int64_t version) {
  Statement st = TRY(conn.prepare(kVersionWriteSql));
  TRY(st.bind(1, version));
  TRY(st.step());
  return {};
}

// The tables come before the version row, which needs `schema_meta`. If the run stops in between,
// no version is stored, so the next `apply_schema` comes here again, and the IF NOT EXISTS clauses
// let it pass over what is already there.
Result<void, StoreError> init_fresh(Connection& conn) {
  if (auto r = conn.exec(schema_ddl()); !r) return fail(StoreError::schema(r.error().message));
  if (auto r = write_schema_version(conn, kSchemaVersion); !r) {
    return fail(StoreError::schema(r.error().message));
  }
  // This number is separate from the version in `schema_meta`, which is the one `apply_schema`
  // goes by.
  if (auto r = conn.exec("PRAGMA user_version = 1"); !r) return fail(store_error_from(r.error()));
  return {};
}

namespace {

// The check reads every page of the file once. Through the connection's large page cache it
// would leave that much of the file resident (tens of MiB for a big mailbox) although no
// statement after it wants those pages: it runs with SQLite's default cache instead, and the
// connection's own size is set again afterwards (the cache then grows only as work needs it).
// (A negative cache size counts KiB.)
constexpr std::int64_t kCheckCacheSize = -2000;

// Succeeds when the check has returned nothing but `ok` rows, and stops at the first other row,
// whose text goes into the Corrupt error.
Result<void, StoreError> run_integrity_check(Connection& conn) {
  auto pages = conn.query_int64("PRAGMA page_count");
  // The quick check skips comparing indexes with their tables, which saves much time on a big
  // file. With pages of 4096 bytes the limit of 10000 pages is about 39 MiB. If the page count
  // cannot be read, the full check runs.
  const char* check = pages && *pages > 10000 ? "PRAGMA quick_check" : "PRAGMA integrity_check";
  auto st = conn.prepare(check);
  if (!st) return fail(open_error_from_sqlite(st.error()));
  while (true) {
    auto row = st->step();
    if (!row) return fail(open_error_from_sqlite(row.error()));
    if (!*row) return {};
    // An unreadable column becomes an empty line, which is not `ok` and so counts as corruption.
    auto line = st->column_text(0).value_or("");
    if (line != "ok") return fail(StoreError::corrupt("integrity check failed: " + line));
  }
}

}  // namespace

// Shrinks the page cache, runs the check and restores the configured size, also when the check
// failed.
Result<void, StoreError> check_integrity(Connection& conn) {
  const auto configured = conn.query_int64("PRAGMA cache_size");
  // True only if the size was really changed, so there is something to restore. A size that cannot
  // be read or set is no error: the check then runs with the cache as it is.
  const bool shrunk =
      configured && *configured != kCheckCacheSize &&
      conn.exec("PRAGMA cache_size = " + std::to_string(kCheckCacheSize));
  auto checked = run_integrity_check(conn);
  if (shrunk) {
    auto restored = conn.exec("PRAGMA cache_size = " + std::to_string(*configured));
    // A failed check takes precedence; a failed restore is reported only when the check itself
    // passed.
    if (checked && !restored) return fail(open_error_from_sqlite(restored.error()));
  }
  return checked;
}

// Accepts a new database, one at the current version, or one old enough to migrate but not too
// old. Versions outside that range are refused before anything is written. The key is passed on to
// the backup, which needs it to open and check its copy.
Result<void, StoreError> apply_schema(Connection& conn, const fs::path& db_path,
                                      const StoreKey* key) {
  // Stays empty both when `schema_meta` does not exist and when it has no row; either way the
  // database is treated as new.
  std::optional<std::int64_t> stored;
  {
    // The enclosing block ends both SELECT statements before any further work. VACUUM INTO, which
    // the backup uses, refuses to run while another statement on the connection is active.
    auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_meta'");
    if (!st) return fail(store_error_from(st.error()));
    auto row = st->step();
    if (!row) return fail(store_error_from(row.error()));
    if (*row) {
      auto v = conn.prepare("SELECT version FROM schema_meta WHERE id = 1");
      if (!v) return fail(store_error_from(v.error()));
      auto vrow = v->step();
      if (!vrow) return fail(store_error_from(vrow.error()));
      if (*vrow) {
        auto value = v->get_int64(0);
        if (!value) return fail(store_error_from(value.error()));
        stored = *value;
      }
    }
  }

  if (!stored) {
    TRY(init_fresh(conn));
  } else {
    const std::int64_t v = *stored;
    if (v > kSchemaVersion) return fail(StoreError::schema_too_new(v, kSchemaVersion));
    if (v < kOldestMigratableVersion) {
      // Builds the text that follows the `v` in the message: with bounds 5 and 8 it is `5/v6/v7`,
      // which reads as `v5/v6/v7`. The current version is left out because it needs no migration.
      std::string list;
      for (std::int64_t i = kOldestMigratableVersion; i < kSchemaVersion; ++i) {
        if (i != kOldestMigratableVersion) list += "/v";
        list += std::to_string(i);
      }
      return fail(StoreError::schema(fmt::format(
          "store DB schema version {} != expected {} (and not a migratable v{}) \u2014 refusing "
          "to read/write a foreign layout",
          v, kSchemaVersion, list)));
    }
    // Runs for each existing database, also one at the current version, and before the backup, so
    // a damaged file is reported as such and is neither copied nor migrated.
    TRY(check_integrity(conn));
    if (v < kSchemaVersion) {
      // Must finish before the first migration step, because it copies the database as it stands
      // now.
      TRY(backup_before_migration(conn, db_path, v, key));
      TRY(run_migrations(conn, v));
    }
    // Adds tables and indexes that do not exist yet, also when no migration was due. It has to
    // follow the migrations: some indexes name columns, such as `body_rev`, that an older table
    // may lack, and IF NOT EXISTS does not add columns to an existing table.
    if (auto r = conn.exec(schema_ddl()); !r) return fail(StoreError::schema(r.error().message));
  }
  if (auto r = conn.exec(kSendCopyDdl); !r) return fail(store_error_from(r.error()));
  return {};
}

// ---- the pre-migration backup ----

namespace {

// Any failure of `stat` counts as a free name. For the staging directory `mkdir` has the final
// say, since it fails if the name exists after all.
bool name_taken(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

StoreError backup_error(std::string message) {
  return StoreError::unavailable("backup", std::move(message));
}

}  // namespace

// Writes a copy of the open database to `copy` and checks that it is private, encrypted if a key
// is given, readable, sound and of the expected version. Errors are plain text, which the caller
// puts into its own message. On failure the file may be left behind; the caller removes it with
// the staging directory.
Result<void, std::string> vacuum_into_private(Connection& conn, const fs::path& copy,
                                              std::int64_t expected_version, const StoreKey* key) {
  // SQLite creates the file itself, so its first mode can be limited only through the umask: with
  // 077, a file requested as 0644 comes out as 0600.
  ScopedUmask mask(077);
  {
    // VACUUM INTO writes a consistent copy that includes content still in the write-ahead log. It
    // cannot run inside a transaction and needs a target that is absent or empty. Binding the path
    // avoids quoting it in the SQL.
    auto st = conn.prepare("VACUUM INTO ?1");
    if (!st) return fail("VACUUM INTO failed: " + st.error().message);
    if (auto b = st->bind(1, std::string_view(copy.native())); !b) {
      return fail("VACUUM INTO failed: " + b.error().message);
    }
    if (auto r = st->step(); !r) return fail("VACUUM INTO failed: " + r.error().message);
  }
  auto tighten = [&]() -> Result<void, std::string> {
    auto t = tighten_db_file(copy);
    if (t) t = tighten_sidecars(copy);
    if (!t) return fail("backup file could not be made private: " + t.error().display());
    return {};
  };
  TRY(tighten());
  // Looks at the file itself before opening it, so a copy that came out as plain text is refused
  // and never reaches its final name.
  if (key) {
    auto kind = classify_db_file(copy);
    if (!kind) return fail("backup header unreadable: " + kind.error().message());
    if (*kind != DbFileKind::Encrypted) {
      return fail("backup of an encrypted mailbox is not ciphertext (" +
                  std::string(kind_name(*kind)) + ")");
    }
  }
  {
    // Opened read-only so that checking cannot change the copy. The key has to be set before the
    // first statement that reads the database.
    auto c = Connection::open(copy.native(), kReadOnlyOpenFlags);
    if (!c) return fail("backup does not open: " + c.error().message);
    if (key) {
      if (auto k = key_connection(*c, *key); !k) {
        return fail("backup does not open with the store key: " + k.error().display());
      }
    }
    {
      auto st = c->prepare("PRAGMA quick_check");
      if (!st) return fail("backup quick_check errored: " + st.error().message);
      auto row = st->step();
      if (!row) return fail("backup quick_check errored: " + row.error().message);
      // A sound database gives the single row `ok`, so the first row is enough; no row at all
      // becomes an empty line and fails.
      auto line = *row ? st->column_text(0).value_or("") : std::string();
      if (line != "ok") return fail("backup quick_check: " + line);
    }
    // Reading the version back shows that the copy holds the state before the migration and that
    // its tables can be read.
    auto v = c->query_int64("SELECT version FROM schema_meta WHERE id = 1");
    if (!v) return fail("backup has no schema_meta version: " + v.error().message);
    if (*v != expected_version) {
      return fail(
          fmt::format("backup is v{}, expected the pre-migration v{}", *v, expected_version));
    }
  }
  // Opening the copy may have created sidecar files, so the modes are set once more after the
  // check.
  TRY(tighten());
  return {};
}

// Supplies the clock and the process id to the overload below, which takes them as arguments so
// that its file names are predictable for given inputs. A clock before 1970 is refused, because a
// negative number would end up in the name.
Result<void, StoreError> backup_before_migration(Connection& conn, const fs::path& db_path,
                                                 std::int64_t stored_version, const StoreKey* key) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    return fail(backup_error("system clock before the epoch: time is before the Unix epoch"));
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return backup_before_migration(conn, db_path, stored_version, key, static_cast<std::int64_t>(ms),
                                 static_cast<long>(::getpid()));
}

// Chooses a free name beside the database, makes and checks the copy in a private staging
// directory, renames it into place and then deletes older backups. The error texts state that the
// database is untouched, so no step here may write to it.
Result<void, StoreError> backup_before_migration(Connection& conn, const fs::path& db_path,
                                                 std::int64_t v, const StoreKey* key,
                                                 std::int64_t now_ms, long pid) {
  if (!db_path.has_filename()) {
    return fail(backup_error(db_path.string() + " has no file name"));
  }
  const std::string n = file_name_text(db_path);
  // Empty for a bare file name such as `mail.db`. Joining still gives a usable relative path, but
  // listing the directory needs the `.` substituted further down.
  const fs::path dir = db_path.parent_path();
  // Names the version being migrated to, not the stored one: `mail.db` with `kSchemaVersion` 13 at
  // time 1700000000000 gives `mail.db.pre-v13-1700000000000`.
  const std::string base =
      n + ".pre-v" + std::to_string(kSchemaVersion) + "-" + std::to_string(now_ms);
  fs::path backup;
  // Tries the plain name and then the suffixes -1 to -31, 32 names in all, before giving up.
  for (int i = 0; i <= 31; ++i) {
    fs::path candidate = dir / (i == 0 ? base : base + "-" + std::to_string(i));
    if (!name_taken(candidate)) {
      backup = candidate;
      break;
    }
  }
  if (backup.empty()) return fail(backup_error("no free backup file name"));

  auto wrapped = [&](const std::string& inner) {
    return backup_error(fmt::format(
        "pre-migration backup to {} failed ({}); migration NOT attempted, the v{} database is "
        "untouched",
        backup.string(), inner, v));
  };
  // Lies in the database's own directory, so the final rename stays within one file system. A
  // second attempt in the same millisecond adds the process id.
  fs::path staging = dir / ("." + n + ".pre-vstage-" + std::to_string(now_ms));
  if (name_taken(staging)) staging += "-" + std::to_string(pid);
  // Creates the directory or fails if it exists, so an existing one is never reused.
  if (::mkdir(staging.c_str(), 0700) != 0) {
    return fail(wrapped("backup staging directory: " +
                        std::error_code(errno, std::generic_category()).message()));
  }
  struct stat st {};
  if (::stat(staging.c_str(), &st) != 0) {
    return fail(wrapped("backup staging directory: " +
                        std::error_code(errno, std::generic_category()).message()));
  }
  // Some file systems ignore the mode given to `mkdir`, so the real one is tested: 0755 & 077 is
  // 055 and is refused, while 0700 & 077 is 0.
  if ((st.st_mode & 077) != 0) {
    ::rmdir(staging.c_str());
    return fail(wrapped(fmt::format(
        "backup staging directory {} is mode {:o}; refusing a mailbox copy others can traverse",
        staging.string(), st.st_mode & 0777)));
  }
  // From here on each way out has to call this. Its own errors are ignored, because the result of
  // the backup is already decided by then.
  auto remove_staging = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  const fs::path staged = staging / backup.filename();
  // The path goes to SQLite as text, which must be UTF-8. If the conversion changes any byte, the
  // path was not valid, and SQLite could not be given the same name.
  if (lossy_text(staged.native()) != staged.native()) {
    remove_staging();
    return fail(backup_error(staged.string() + " is not valid UTF-8"));
  }
  if (auto r = vacuum_into_private(conn, staged, v, key); !r) {
    remove_staging();
    return fail(wrapped(r.error()));
  }
  {
    std::error_code ec;
    // The backup gets its final name only once it is complete and checked, so an interrupted run
    // does not leave a partial file that looks like a backup.
    fs::rename(staged, backup, ec);
    if (ec) {
      remove_staging();
      return fail(backup_error(fmt::format(
          "pre-migration backup to {} could not be moved into place ({}); migration NOT "
          "attempted, the v{} database is untouched",
          backup.string(), ec.message(), v)));
    }
  }
  remove_staging();
  auto priv = tighten_db_file(backup);
  if (priv) priv = tighten_sidecars(backup);
  // A backup that cannot be made private is deleted, and the error keeps the migration from
  // starting.
  if (!priv) {
    ::unlink(backup.c_str());
    return fail(backup_error(fmt::format(
        "pre-migration backup to {} could not be made private ({}); migration NOT attempted, "
        "the v{} database is untouched",
        backup.string(), priv.error().display(), v)));
  }

  // Only the newest backup stays.
  const fs::path listing_dir = dir.empty() ? fs::path(".") : dir;
  // The new backup is in place by now, so errors while listing or deleting older ones are ignored
  // and do not hold up the migration.
  std::error_code ec;
  fs::directory_iterator it(listing_dir, ec);
  if (!ec) {
    const std::string prefix = n + ".pre-v";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = lossy_text(it->path().filename().native());
      // A digit must follow the prefix: `mail.db.pre-v12-1699` is deleted, `mail.db.pre-vacuum` is
      // kept. The size test comes first so that the index is valid, and the last condition spares
      // the backup just made.
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
          name[prefix.size()] >= '0' && name[prefix.size()] <= '9' &&
          it->path().filename() != backup.filename()) {
        std::error_code rm;
        // A file that cannot be deleted now matches again at the next backup, since the test does
        // not look at its age.
        fs::remove(it->path(), rm);
      }
    }
  }
  return {};
}

}  // namespace orlin::store
