/*
 * Turns a plaintext SQLite file into a SQLCipher file of the same name and opens keyed
 * connections. Control enters at prepare_keyed_path, which runs recovery, classifies what is left
 * at the path and calls encrypt_plaintext_in_place only for plaintext. The encryption exports into
 * a sibling file, compares that copy with the source over a fresh connection, and only then swaps
 * the two by renames. Progress is recorded solely by which sibling names exist on disk, so
 * recovery depends on the exact order of renames, directory syncs and shreds.
 */
#include "store/encryption.h"

#include <sys/stat.h>

#include <cerrno>

namespace orlin::store {

namespace {

// The hook lives in a function-local static, built on first use and shared by the whole process.
// No lock guards it, so set it before a migration starts.
MigrationStepHook& step_hook() {
  static MigrationStepHook hook;
  return hook;
}

void step(std::string_view name) {
  if (step_hook()) step_hook()(name);
}

// Uses lstat so that a symbolic link counts as present even when its target is gone; a stat that
// follows links would report such a name as free.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Result<void, StoreError> io(Result<void, std::error_code> r) {
  if (!r) return fail(io_open_err(r.error()));
  return {};
}

// Drops the bool of a successful call, because the callers here act only on failure.
Result<void, StoreError> io(Result<bool, std::error_code> r) {
  if (!r) return fail(io_open_err(r.error()));
  return {};
}

// Both names are siblings made by appending a suffix to one path, so the rename stays in one
// directory and switches the name in a single step.
Result<void, StoreError> rename_io(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(io_open_err(ec));
  return {};
}

// Doubles embedded quotes, as SQL requires inside a quoted identifier: we"ird becomes "we""ird".
// Table names come from the database itself and may hold any character.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The export into the attached staging file N; the source connection stays open.
Result<void, StoreError> export_to(Connection& src, const fs::path& staging, const StoreKey& key,
                                   std::int64_t source_user_version) {
  ScopedUmask mask(077);
  if (auto r = create_new_private(staging); !r) return fail(io_open_err(r.error()));
  std::string staging_text = staging.native();
  // The path is bound as SQL text, which SQLite takes as UTF-8. A path that the lossy conversion
  // would change is turned down here, since ATTACH could otherwise name a different file from the
  // one just created.
  if (lossy_text(staging_text) != staging_text) {
    return fail(StoreError::open("staging path is not UTF-8"));
  }
  SecretString literal = key.raw_key_literal();
  {
    // Binding both values means a quote in the path needs no escaping and the key never becomes
    // part of the SQL text.
    auto st = src.prepare("ATTACH DATABASE ?1 AS orlin_encrypted KEY ?2");
    if (!st) return fail(StoreError::open("attach encrypted staging: " + st.error().message));
    auto b1 = st->bind(1, std::string_view(staging_text));
    // Each call runs only if the one before it succeeded, and the first error is carried through
    // to the single check on done.
    auto b2 = b1 ? st->bind(2, literal.view()) : b1;
    auto done = b2 ? st->step() : SqlResult<bool>(std::unexpected(b2.error()));
    if (!done) return fail(StoreError::open("attach encrypted staging: " + done.error().message));
  }
  Result<void, StoreError> result = [&]() -> Result<void, StoreError> {
    auto st = src.prepare("SELECT sqlcipher_export('orlin_encrypted')");
    if (!st) return fail(StoreError::open("sqlcipher_export: " + st.error().message));
    if (auto r = st->step(); !r)
      return fail(StoreError::open("sqlcipher_export: " + r.error().message));
    // Ends the export statement before user_version is written on the same connection.
    st = Statement();
    if (auto r = src.exec(
            "PRAGMA orlin_encrypted.user_version = " + std::to_string(source_user_version) + ";");
        !r) {
      return fail(StoreError::open(r.error().message));
    }
    return {};
  }();
  // Detaches whether or not the export worked, so the source connection does not keep the staging
  // file open. An export error takes precedence over a detach error.
  auto detach = src.exec("DETACH DATABASE orlin_encrypted;");
  if (!result) return result;
  if (!detach) return fail(StoreError::open(detach.error().message));
  return {};
}

// Checks the staging copy against the source; the failure text names what differs.
Result<void, std::string> verify_copy(const fs::path& staging, const StoreKey& key,
                                      const TableCounts& counts,
                                      const std::vector<SchemaEntry>& fingerprint,
                                      std::int64_t version) {
  {
    // A new read-only connection keyed from scratch proves that the file on disk opens with this
    // key, which the connection that wrote it could not show. The block ends that connection
    // before the file is synced.
    auto conn = Connection::open(staging.native(), kReadOnlyOpenFlags);
    if (!conn) return fail(conn.error().message);
    if (auto k = key_connection(*conn, key); !k) return fail(k.error().display());
    TRY(check_ok(*conn, "PRAGMA integrity_check"));
    auto fp = schema_fingerprint(*conn);
    if (!fp) return fail(fp.error().message);
    if (*fp != fingerprint) return fail(std::string("schema differs from the plaintext source"));
    auto c = table_counts(*conn);
    if (!c) return fail(c.error().message);
    if (*c != counts) return fail(std::string("row counts differ from the plaintext source"));
    auto v = user_version(*conn);
    if (!v) return fail(v.error().message);
    if (*v != version) return fail(std::string("user_version differs from the plaintext source"));
  }
  // The contents must be on disk before the swap renames this file into place and the plaintext is
  // shredded.
  if (auto s = sync_file(staging); !s) return fail(s.error().message());
  return {};
}

}  // namespace

void set_migration_step_hook_for_testing(MigrationStepHook hook) { step_hook() = std::move(hook); }

Result<void, StoreError> key_connection(Connection& conn, const StoreKey& key) {
  // The finished statement is 83 bytes: 14 for the opening text up to the quote, 67 for x'...'
  // around 64 hex digits, and 2 for the closing quote and semicolon.
  SecretString stmt(83);
  {
    SecretString literal = key.raw_key_literal();
    stmt.append("PRAGMA key = \"");
    stmt.append(literal.view());
    stmt.append("\";");
  }
  if (!conn.exec_secret(stmt)) return fail(StoreError::key_unavailable(KeyClass::Rejected));
  if (auto r = conn.exec("PRAGMA temp_store = MEMORY;"); !r) {
    return fail(open_error_from_sqlite(r.error()));
  }
  auto st = conn.prepare("SELECT count(*) FROM sqlite_master");
  if (!st) {
    // Preparing the query already makes SQLite load the schema, so a wrong key can surface here as
    // well as at the step below. Both places map the same two codes to Rejected and leave other
    // errors as they are.
    if (st.error().primary() == SQLITE_NOTADB || st.error().primary() == SQLITE_CORRUPT) {
      return fail(StoreError::key_unavailable(KeyClass::Rejected));
    }
    return fail(open_error_from_sqlite(st.error()));
  }
  auto row = st->step();
  if (!row) {
    if (row.error().primary() == SQLITE_NOTADB || row.error().primary() == SQLITE_CORRUPT) {
      return fail(StoreError::key_unavailable(KeyClass::Rejected));
    }
    return fail(open_error_from_sqlite(row.error()));
  }
  // A count gives one row even for an empty schema, so a missing row is treated as an error and
  // not as an empty database.
  if (!*row) return fail(open_error_from_sqlite(wrapper_error(std::string(kNoRowsText))));
  return {};
}

Result<Connection, StoreError> open_readonly_keyed(const fs::path& path, const StoreKey* key) {
  auto kind = classify_db_file(path);
  if (!kind) return fail(io_open_err(kind.error()));
  auto conn = Connection::open(path.native(), kReadOnlyOpenFlags);
  if (!conn) return fail(StoreError::open(conn.error().message));
  if (*kind == DbFileKind::Encrypted) {
    // The key is demanded only for an encrypted file; for other kinds a supplied key is ignored.
    // An absent file has already failed at the read-only open above.
    if (!key) return fail(StoreError::key_unavailable(KeyClass::Missing));
    TRY(key_connection(*conn, *key));
  }
  return std::move(*conn);
}

SqlResult<TableCounts> table_counts(Connection& conn) {
  std::vector<std::string> names;
  {
    // Collects the names first and ends this statement before the counting queries run. Virtual
    // tables have root page 0 and drop out, while their shadow tables are ordinary tables and stay
    // in.
    Statement st = TRY(conn.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND rootpage > 0 ORDER BY name"));
    while (TRY(st.step())) names.push_back(TRY(st.get_text(0)));
  }
  TableCounts out;
  for (auto& name : names) {
    std::int64_t n = TRY(conn.query_int64("SELECT count(*) FROM " + quote_identifier(name)));
    out.emplace_back(std::move(name), n);
  }
  return out;
}

SqlResult<std::vector<SchemaEntry>> schema_fingerprint(Connection& conn) {
  // Root pages are left out because an exported copy may place its tables on other pages. The
  // fixed order lets two lists be compared entry by entry, and sql stays optional because
  // automatic indexes have none.
  Statement st = TRY(conn.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"));
  std::vector<SchemaEntry> out;
  while (TRY(st.step())) {
    out.push_back(SchemaEntry{st.column_text(0).value_or(""), st.column_text(1).value_or(""),
                              st.column_text(2)});
  }
  return out;
}

SqlResult<std::int64_t> user_version(Connection& conn) {
  return conn.query_int64("PRAGMA user_version");
}

Result<void, std::string> check_ok(Connection& conn, std::string_view check_sql) {
  auto st = conn.prepare(check_sql);
  if (!st) return fail(st.error().message);
  std::vector<std::string> rows;
  while (true) {
    auto r = st->step();
    if (!r) return fail(r.error().message);
    if (!*r) break;
    rows.push_back(st->column_text(0).value_or(""));
  }
  // A check that returns no rows also fails, and its failure text is then empty.
  if (rows.size() == 1 && rows[0] == "ok") return {};
  std::string joined;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) joined += "; ";
    joined += rows[i];
  }
  return fail(std::move(joined));
}

Result<TableCounts, StoreError> encrypt_plaintext_in_place(const fs::path& path,
                                                           const StoreKey& key) {
  const fs::path staging = with_suffix(path, ".encmig-new");
  const fs::path plain = with_suffix(path, ".encmig-plain");
  // The leftover may be the only plaintext copy, and the rename further down would replace it
  // without notice.
  if (exists_no_follow(plain)) {
    return fail(
        StoreError::open(plain.string() + " exists; refusing to migrate over an unfinished swap"));
  }
  TRY(io(discard_staging(staging)));

  auto src_r = Connection::open(path.native(), kStoreOpenFlags);
  if (!src_r) return fail(open_error_from_sqlite(src_r.error()));
  Connection src = std::move(*src_r);
  if (auto r = src.busy_timeout(5000); !r) return fail(StoreError::open(r.error().message));

  {
    // Moves all WAL content into the main file, which is the only file the swap renames. The first
    // result column is nonzero when another connection blocked the checkpoint; going on then could
    // lose pages that exist only in the WAL.
    auto st = src.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!st) return fail(open_error_from_sqlite(st.error()));
    auto row = st->step();
    if (!row) return fail(open_error_from_sqlite(row.error()));
    if (*row && st->column_int64(0) != 0) {
      return fail(StoreError::unavailable(
          "busy", "plaintext mailbox is held by a reader; encryption migration will retry"));
    }
  }
  if (auto c = check_ok(src, "PRAGMA quick_check"); !c) {
    return fail(StoreError::corrupt("plaintext source failed quick_check: " + c.error()));
  }
  // Counts, schema and version are read from the source before the export and are what verify_copy
  // compares against.
  auto counts = table_counts(src);
  if (!counts) return fail(open_error_from_sqlite(counts.error()));
  auto fingerprint = schema_fingerprint(src);
  if (!fingerprint) return fail(StoreError::open(fingerprint.error().message));
  auto version = user_version(src);
  if (!version) return fail(StoreError::open(version.error().message));

  if (auto e = export_to(src, staging, key, *version); !e) {
    (void)discard_staging(staging);
    return fail(std::move(e).error());
  }
  if (auto v = verify_copy(staging, key, *counts, *fingerprint, *version); !v) {
    (void)discard_staging(staging);
    return fail(StoreError::open("encrypted copy failed verification (" + v.error() +
                                 "); plaintext original untouched"));
  }
  step("verified");

  src.close();
  step("shred-companions");
  // SQLite finds a WAL or journal by the database name, so plaintext companions left here would be
  // paired with the encrypted file that takes over the name.
  for (const auto& s : sidecars(path)) TRY(io(shred_file(s)));
  step("rename-to-plain");
  TRY(rename_io(path, plain));
  // Makes the first rename durable before the second one starts, so that the plaintext is already
  // on record under its .encmig-plain name when the encrypted file takes the live name.
  TRY(io(sync_parent(path)));
  step("rename-into-place");
  TRY(rename_io(staging, path));
  TRY(io(sync_parent(path)));
  step("shred-plain");
  // Comes last because the .encmig-plain name marks an unfinished swap; while it exists, the next
  // run goes through recovery.
  TRY(io(shred_with_sidecars(plain)));
  TRY(io(sync_parent(path)));
  return std::move(*counts);
}

Result<void, StoreError> recover_interrupted_migration(const fs::path& path, const StoreKey& key) {
  const fs::path staging = with_suffix(path, ".encmig-new");
  const fs::path plain = with_suffix(path, ".encmig-plain");
  // Without the plaintext sibling no rename took place, so the live file is still whole and a
  // staging copy can be rebuilt from it.
  if (!exists_no_follow(plain)) return io(discard_staging(staging));

  auto kind = classify_db_file(path);
  if (!kind) return fail(io_open_err(kind.error()));
  switch (*kind) {
    case DbFileKind::Absent:
      // Crash between the two renames: put the plaintext back and start over.
      TRY(io(discard_staging(staging)));
      TRY(rename_io(plain, path));
      return io(sync_parent(path));
    case DbFileKind::Encrypted: {
      {
        auto conn = Connection::open(path.native(), kReadOnlyOpenFlags);
        if (!conn) return fail(StoreError::open(conn.error().message));
        // The key and a quick_check must both pass before the plaintext is shredded; on any
        // failure here it stays where it is.
        TRY(key_connection(*conn, key));
        if (auto c = check_ok(*conn, "PRAGMA quick_check"); !c) {
          return fail(StoreError::open("migrated mailbox failed quick_check (" + c.error() +
                                       "); plaintext original kept at " + plain.string()));
        }
      }
      TRY(io(shred_with_sidecars(plain)));
      TRY(io(discard_staging(staging)));
      return io(sync_parent(path));
    }
    case DbFileKind::NotAFile:
    case DbFileKind::Empty:
    case DbFileKind::Plaintext:
    case DbFileKind::Unrecognised:
      // With both files present and the live one not encrypted, nothing here tells which holds the
      // newer data, so neither is changed.
      return fail(StoreError::open("unfinished encryption migration: " + plain.string() +
                                   " exists beside a " + std::string(kind_name(*kind)) +
                                   " live file; both left untouched"));
  }
  return {};
}

Result<std::optional<TableCounts>, StoreError> prepare_keyed_path(const fs::path& path,
                                                                  const StoreKey& key) {
  // Must come before the classification, because a rollback can put a plaintext file back at a
  // path that was absent.
  TRY(recover_interrupted_migration(path, key));
  auto kind = classify_db_file(path);
  if (!kind) return fail(io_open_err(kind.error()));
  switch (*kind) {
    case DbFileKind::Plaintext:
      return std::optional<TableCounts>(TRY(encrypt_plaintext_in_place(path, key)));
    case DbFileKind::Unrecognised:
      return fail(
          StoreError::corrupt("file is neither a SQLite database nor whole SQLCipher pages"));
    case DbFileKind::Absent:
    case DbFileKind::NotAFile:
    case DbFileKind::Empty:
    case DbFileKind::Encrypted:
      // An empty optional means nothing was encrypted. An encrypted file is not opened at this
      // point, so a key that does not fit shows only when the caller keys its connection.
      return std::optional<TableCounts>{};
  }
  return std::optional<TableCounts>{};
}

}  // namespace orlin::store
