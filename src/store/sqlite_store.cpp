/*
 * Opens the mail database, gets it past passing faults and damage, and serves the store's upkeep
 * calls. open_with_key runs try_open, which goes from the file checks to a migrated connection;
 * its failure carries an error and whatever rows were salvaged. The kind of error decides what
 * follows: give up, wait and try again, or rename the damaged files, open a fresh database at the
 * same path and restore the salvage into it. Once a store is open, a second connection is set up
 * for WAL checkpoints. Later calls work on conn_, while wal_ and folder_ serve checkpointing.
 */
#include "store/sqlite_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "store/encryption.h"
#include "store/fts.h"
#include "store/mail_rebuild.h"
#include "store/migrations.h"
#include "store/schema.h"
#include "store/sweep.h"

namespace orlin::store {

namespace {

// Three attempts mean at most two pauses, 50 ms and then 100 ms, since the wait doubles and the
// last attempt returns its error without waiting.
constexpr int kAttempts = 3;
constexpr auto kFirstPause = std::chrono::milliseconds{50};

// One hook for the whole process, built on first use. It starts empty, which pause() takes as
// "really sleep".
SqliteMailStore::Sleeper& sleeper() {
  static SqliteMailStore::Sleeper s;
  return s;
}

void pause(std::chrono::milliseconds d) {
  if (sleeper()) {
    sleeper()(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Tells open_with_key whether trying again may help. An Unavailable error is judged by its class
// alone; the other kinds carry no class here, so their message is searched for known SQLite
// phrases.
bool is_transient(const StoreError& e) {
  if (e.kind == StoreError::Kind::Unavailable) {
    const auto& c = e.unavailable_class;
    return c == "busy" || c == "full" || c == "ioerr" || c == "locked" || c == "cantopen";
  }
  // Lower-casing first lets the phrases below match however the message is capitalised, which is
  // why they must be written in lower case themselves.
  const std::string text = core::ascii_lower(e.display());
  for (std::string_view phrase :
       {"database is locked", "database is busy", "disk i/o error", "database or disk is full",
        "unable to open database file", "cannotopen"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Binds values in order to ?1, ?2, ... and runs the statement to completion.
template <class... Args>
SqlResult<void> run(Connection& conn, std::string_view sql, const Args&... args) {
  Statement st = TRY(conn.prepare(sql));
  int i = 0;
  // Holds the first bind failure: the fold below skips the remaining binds once it is set, and the
  // TRY after it returns before a half-bound statement can be stepped.
  SqlResult<void> ok;
  ((ok = ok ? st.bind(++i, args) : ok), ...);
  TRY(std::move(ok));
  while (TRY(st.step())) {
  }
  return {};
}

// Reads every row of `sql` with `read`; rows `read` rejects are skipped, a failing step
// ends the list.
template <class T, class F>
std::vector<T> salvage_rows(Connection& conn, std::string_view sql, F&& read) {
  std::vector<T> out;
  auto st = conn.prepare(sql);
  // A table that is missing or cannot be read gives an empty list, so the other tables can still
  // be salvaged.
  if (!st) return out;
  while (true) {
    auto r = st->step();
    if (!r || !*r) break;
    if (auto row = read(*st)) out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace

// Renames the damaged database and its sidecars out of the way and returns the new path. If
// anything fails, the caller gets `corrupt` back, the error that led here, and not the one from
// the rename.
Result<fs::path, StoreError> quarantine_database(const fs::path& path, const StoreError& corrupt,
                                                 std::int64_t ms, long pid) {
  if (!exists_no_follow(path)) return fail(corrupt);
  if (!path.has_filename()) return fail(corrupt);
  const fs::path dir = path.parent_path();
  // For mail.db at ms 1700 and pid 42 the first name tried is mail.db.corrupt-1700-42, then the
  // same with -1, up to -31.
  const std::string base =
      path.filename().native() + ".corrupt-" + std::to_string(ms) + "-" + std::to_string(pid);
  fs::path target;
  for (int i = 0; i < 32; ++i) {
    fs::path candidate = dir / (i == 0 ? base : base + "-" + std::to_string(i));
    // A name is free only if its sidecar names are free too, because all three files must end up
    // under the same base name.
    if (exists_no_follow(candidate) || exists_no_follow(with_suffix(candidate, "-wal")) ||
        exists_no_follow(with_suffix(candidate, "-shm"))) {
      continue;
    }
    if (::rename(path.c_str(), candidate.c_str()) != 0) {
      // The name may have been taken between the check and the rename; then the next one is tried.
      // Any other rename failure ends the quarantine.
      if (exists_no_follow(candidate)) continue;
      return fail(corrupt);
    }
    target = candidate;
    break;
  }
  // Still empty when all 32 names were taken; nothing has been moved at this point.
  if (target.empty()) return fail(corrupt);

  // Sidecar renames done so far, as (old, new) pairs, kept so that they can be undone.
  std::vector<std::pair<fs::path, fs::path>> moved;
  // SQLite finds a WAL by the database's name, so a sidecar left behind would sit next to the
  // fresh database, and the quarantined file would lose the commits not yet checkpointed into it.
  for (std::string_view suffix : {"-wal", "-shm"}) {
    fs::path from = with_suffix(path, suffix);
    if (!exists_no_follow(from)) continue;
    fs::path to = with_suffix(target, suffix);
    if (exists_no_follow(to) || ::rename(from.c_str(), to.c_str()) != 0) {
      // Undoes the sidecar moves, newest first, and then the main file, so that the set is
      // together again under its old name.
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        (void)::rename(it->second.c_str(), it->first.c_str());
      }
      (void)::rename(target.c_str(), path.c_str());
      return fail(corrupt);
    }
    moved.emplace_back(from, to);
  }
  return target;
}

namespace {

// Copies the salvage into the fresh database. Accounts, settings and calendar accounts
// end the open on the first failure; journal rows are restored one by one, best effort.
Result<void, StoreError> restore(Connection& conn, const Salvage& s) {
  // An account already present keeps its created_at_ms; only email and display name are taken from
  // the salvage.
  for (const auto& a : s.accounts) {
    if (auto r = run(conn,
                     "INSERT INTO engine_account(account_id, email, display_name, created_at_ms) "
                     "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(account_id) DO UPDATE SET email = "
                     "excluded.email, display_name = excluded.display_name",
                     std::string_view(a.account_id), std::string_view(a.email), a.display_name,
                     a.created_at_ms);
        !r) {
      return fail(store_error_from(r.error()));
    }
  }
  // The salvage does not carry rules_scope_granted, so the statement writes a literal 0: a
  // restored account starts without that grant.
  for (const auto& x : s.settings) {
    if (auto r = run(conn,
                     "INSERT OR REPLACE INTO account_settings(account_id, signature_html, "
                     "autonomy_level, auto_archive, ooo_json, rules_scope_granted, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)",
                     std::string_view(x.account_id), x.signature_html, x.autonomy_level,
                     x.auto_archive, std::string_view(x.ooo_json), x.updated_at);
        !r) {
      return fail(store_error_from(r.error()));
    }
  }
  // write_enabled is bound as 0 whatever the old row held, and the conflict branch writes it as
  // well, so calendar writing is off after a recovery.
  for (const auto& c : s.calendar_accounts) {
    if (auto r = run(conn,
                     "INSERT INTO calendar_accounts (account_id, provider, write_enabled, "
                     "config_json, email, display_name, created_at_ms) VALUES (?1, ?2, ?3, ?4, "
                     "?5, ?6, ?7) ON CONFLICT(account_id) DO UPDATE SET provider = "
                     "excluded.provider, write_enabled = excluded.write_enabled, config_json = "
                     "excluded.config_json, email = excluded.email, display_name = "
                     "excluded.display_name",
                     std::string_view(c.account_id), std::string_view(c.provider), std::int64_t{0},
                     std::string_view(c.config_json), c.email, c.display_name, c.created_at_ms);
        !r) {
      return fail(store_error_from(r.error()));
    }
  }
  // Used by the three loops below, which log a failed row and go on to the next instead of ending
  // the open.
  auto warn = [](std::string_view what, std::string_view id, const SqliteError& e) {
    log_line(LogComponent::Store, "WARNING could not restore " + std::string(what) + " " +
                                      std::string(id) + " after quarantine: " + e.message);
  };
  // OR IGNORE keeps a row that is already there and reports success. It does not cover foreign key
  // violations, so those arrive in warn().
  for (const auto& j : s.submissions) {
    if (auto r = run(conn,
                     "INSERT OR IGNORE INTO send_submission(draft_id, account_id, "
                     "message_id_header, submitted_at_ms, filing_state, sent_append_ref, "
                     "retained_blob_ref) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     std::string_view(j.draft_id), std::string_view(j.account_id),
                     std::string_view(j.message_id_header), j.submitted_at_ms,
                     std::string_view(j.filing_state), j.sent_append_ref, j.retained_blob_ref);
        !r) {
      warn("send journal row for draft", j.draft_id, r.error());
    }
  }
  for (const auto& c : s.send_copies) {
    if (auto r = run(conn,
                     "INSERT OR IGNORE INTO engine_send_copy(account_id, draft_id, copy_json) "
                     "VALUES (?1, ?2, ?3)",
                     std::string_view(c.account_id), std::string_view(c.draft_id),
                     std::string_view(c.copy_json));
        !r) {
      warn("saved send copy for draft", c.draft_id, r.error());
    }
  }
  for (const auto& j : s.resend_jobs) {
    if (auto r = run(conn,
                     "INSERT OR IGNORE INTO engine_resend_job(draft_id, account_id, "
                     "source_draft_id, job_json, finished) VALUES (?1, ?2, ?3, ?4, ?5)",
                     std::string_view(j.draft_id), std::string_view(j.account_id),
                     std::string_view(j.source_draft_id), std::string_view(j.job_json), j.finished);
        !r) {
      warn("resend job for draft", j.draft_id, r.error());
    }
  }
  return {};
}

// Creates the database file owner-only when it is missing; tightens it otherwise.
Result<void, StoreError> ensure_private_file(const fs::path& path) {
  // O_EXCL makes the existence check and the creation one step, and mode 0600 applies from the
  // start, so the file is at no moment open to other users. SQLite treats the resulting
  // zero-length file as a new, empty database.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  // EEXIST is the normal case of a store that was opened before; only its permissions need
  // attention.
  if (errno == EEXIST) return tighten_db_file(path);
  return fail(StoreError::open(std::error_code(errno, std::generic_category()).message()));
}

// Salvage through a connection of its own: SQLCipher keeps a failed page check as an error
// of the connection that met it, so the failing connection would read nothing more.
Salvage salvage_from(const fs::path& path, const StoreKey* key) {
  // Opened read-only, as the file is about to be set aside. If opening or keying fails, the
  // salvage is simply empty and the recovery goes on without old rows.
  auto conn = Connection::open(path.native(), kReadOnlyOpenFlags);
  if (!conn) return {};
  if (key && !key_connection(*conn, *key)) return {};
  return SqliteMailStore::salvage(*conn);
}

Result<void, StoreError> configure(Connection& conn) {
  // A short wait during setup, so that a lock held elsewhere sends the attempt back to the retry
  // loop soon. The last step raises it to 5 seconds for normal work.
  auto ok = conn.busy_timeout(200);
  // Reads the database header, so a file that is no database, or one opened with the wrong key,
  // can already fail here.
  if (ok) ok = conn.exec("PRAGMA journal_mode = WAL");
  if (ok) ok = conn.exec("PRAGMA journal_size_limit = 67108864");
  // In WAL mode NORMAL keeps the file consistent through a power cut, though the latest commits
  // may be lost.
  if (ok) ok = conn.exec("PRAGMA synchronous = NORMAL");
  if (ok) ok = conn.exec("PRAGMA foreign_keys = ON");
  // Overwrites deleted content with zeros, so removed mail does not linger in free pages.
  if (ok) ok = conn.exec("PRAGMA secure_delete = ON");
  // A page read from an encrypted file is decrypted on every cache miss, so the hot B-tree
  // pages of a sync batch should stay cached. A limit, not an allocation, but one that a
  // scan over a large store reaches: at 64 MiB the cache was a third of the daemon's memory
  // with a 20,000-message account, while the store benchmark applied the encrypted corpus
  // at the same rate with 2, 16 and 64 MiB. A 4 MiB cache lowered the peak of a daemon that
  // syncs 100,000 messages by some 12 MB, but an IMAP first sync of 20,000 messages, whose
  // index leaves and thread rows are written in random order, took a quarter longer. A
  // cached page takes 5 KiB of the allocator (its 4 KiB and SQLite's header, in the next
  // size class up), so 16 MiB held some 20 MB; at 12 MiB the first syncs of 20,000 and
  // 100,000 messages took as long and peaked 4 and 7 MB lower.
  if (ok) ok = conn.exec("PRAGMA cache_size = -12288");
  if (ok) ok = conn.busy_timeout(5000);
  if (!ok) return fail(open_error_from_sqlite(ok.error()));
  return {};
}

}  // namespace

// The key pointer chooses the mode for the whole open: null means a plain database, anything else
// an encrypted one.
StoreResult<std::unique_ptr<SqliteMailStore>> MailStore::open(const fs::path& path) {
  return SqliteMailStore::open_with_key(path, process_key());
}

// Affects every store in the process; passing an empty function brings back real sleeping. The
// hook has no lock, so set it before other threads open stores.
void SqliteMailStore::set_sleeper_for_testing(Sleeper s) { sleeper() = std::move(s); }

SqliteMailStore::~SqliteMailStore() = default;

// Reads the tables worth carrying over from a damaged file. Each one is read on its own, so damage
// in one costs its own rows and not the others. The order of columns in each SELECT must match the
// indexes in its reader.
Salvage SqliteMailStore::salvage(Connection& conn) {
  Salvage s;
  s.accounts = salvage_rows<AccountRecord>(
      conn, "SELECT account_id, email, display_name, created_at_ms FROM engine_account",
      [](Statement& st) -> std::optional<AccountRecord> {
        auto id = st.get_text(0);
        auto email = st.get_text(1);
        auto name = st.get_opt_text(2);
        auto created = st.get_int64(3);
        // For the optional name, !name means that the read failed; a NULL is a successful read of
        // an empty value and keeps the row.
        if (!id || !email || !name || !created) return std::nullopt;
        return AccountRecord{*id, *email, *name, *created};
      });
  s.settings = salvage_rows<SalvagedSettings>(
      conn,
      "SELECT account_id, signature_html, autonomy_level, auto_archive, ooo_json, updated_at "
      "FROM account_settings",
      [](Statement& st) -> std::optional<SalvagedSettings> {
        auto id = st.get_text(0);
        auto sig = st.get_opt_text(1);
        auto autonomy = st.get_opt_text(2);
        auto archive = st.get_int64(3);
        auto ooo = st.get_text(4);
        auto updated = st.get_opt_text(5);
        if (!id || !sig || !autonomy || !archive || !ooo || !updated) return std::nullopt;
        return SalvagedSettings{*id, *sig, *autonomy, *archive, *ooo, *updated};
      });
  s.calendar_accounts = salvage_rows<CalendarAccountRecord>(
      conn,
      "SELECT account_id, provider, config_json, email, display_name, created_at_ms FROM "
      "calendar_accounts",
      [](Statement& st) -> std::optional<CalendarAccountRecord> {
        auto id = st.get_text(0);
        auto provider = st.get_text(1);
        auto config = st.get_text(2);
        auto email = st.get_opt_text(3);
        auto name = st.get_opt_text(4);
        auto created = st.get_int64(5);
        if (!id || !provider || !config || !email || !name || !created) return std::nullopt;
        // The constant false stands for write_enabled, which the SELECT leaves out, so the old
        // permission is not carried over.
        return CalendarAccountRecord{*id, *provider, false, *config, *email, *name, *created};
      });
  s.submissions = salvage_rows<SalvagedSubmission>(
      conn,
      "SELECT draft_id, account_id, message_id_header, submitted_at_ms, filing_state, "
      "sent_append_ref, retained_blob_ref FROM send_submission",
      [](Statement& st) -> std::optional<SalvagedSubmission> {
        auto draft = st.get_text(0);
        auto account = st.get_text(1);
        auto header = st.get_text(2);
        auto at = st.get_int64(3);
        auto state = st.get_text(4);
        auto sent = st.get_opt_text(5);
        auto blob = st.get_opt_text(6);
        // All seven reads must succeed, but the last two references may be NULL.
        if (!draft || !account || !header || !at || !state || !sent || !blob) return std::nullopt;
        return SalvagedSubmission{*draft, *account, *header, *at, *state, *sent, *blob};
      });
  s.send_copies = salvage_rows<SalvagedSendCopy>(
      conn, "SELECT account_id, draft_id, copy_json FROM engine_send_copy",
      [](Statement& st) -> std::optional<SalvagedSendCopy> {
        auto account = st.get_text(0);
        auto draft = st.get_text(1);
        auto copy = st.get_text(2);
        if (!account || !draft || !copy) return std::nullopt;
        return SalvagedSendCopy{*account, *draft, *copy};
      });
  s.resend_jobs = salvage_rows<SalvagedResendJob>(
      conn,
      "SELECT draft_id, account_id, source_draft_id, job_json, finished FROM engine_resend_job",
      [](Statement& st) -> std::optional<SalvagedResendJob> {
        auto draft = st.get_text(0);
        auto account = st.get_text(1);
        auto source = st.get_text(2);
        auto job = st.get_text(3);
        auto finished = st.get_int64(4);
        if (!draft || !account || !source || !job || !finished) return std::nullopt;
        return SalvagedResendJob{*draft, *account, *source, *job, *finished};
      });
  return s;
}

// Makes one attempt at opening, without retrying or moving files aside. A failure that may lead to
// quarantine brings a salvage along, because the rows have to be read before open_with_key renames
// the file.
Result<std::unique_ptr<SqliteMailStore>, SqliteMailStore::AttemptFailure> SqliteMailStore::try_open(
    const fs::path& path, const StoreKey* key) {
  // Wraps an error with an empty salvage, for failures where no rows were read.
  auto bare = [](StoreError e) { return AttemptFailure{std::move(e), {}}; };
  if (key) {
    auto prepared = prepare_keyed_path(path, *key);
    if (!prepared) {
      if (prepared.error().kind != StoreError::Kind::Corrupt) {
        return fail(bare(std::move(prepared).error()));
      }
      Salvage s;
      // This connection gets no key, so only a plaintext file yields rows; with an encrypted one
      // the queries fail and the lists stay empty.
      if (auto ro = Connection::open(path.native(), SQLITE_OPEN_READONLY)) s = salvage(*ro);
      return fail(AttemptFailure{std::move(prepared).error(), std::move(s)});
    }
  } else {
    auto kind = classify_db_file(path);
    if (!kind) return fail(bare(io_open_err(kind.error())));
    // Checked before SQLite touches the file. Without a key an encrypted file looks like something
    // that is no database, which would count as corruption and get a healthy store quarantined;
    // KeyUnavailable makes open_with_key stop instead.
    if (*kind == DbFileKind::Encrypted) {
      return fail(bare(StoreError::key_unavailable(KeyClass::Missing)));
    }
  }
  // Permissions are settled before SQLite opens the path, so it finds a private file and does not
  // create one with its own default mode.
  if (auto r = ensure_private_file(path); !r) return fail(bare(std::move(r).error()));
  if (auto r = tighten_sidecars(path); !r) return fail(bare(std::move(r).error()));

  auto conn = Connection::open(path.native(), kStoreOpenFlags);
  if (!conn) return fail(bare(open_error_from_sqlite(conn.error())));
  if (key) {
    // SQLCipher needs the key before the first statement that reads a page, so this must stay
    // ahead of configure().
    if (auto k = key_connection(*conn, *key); !k) return fail(bare(std::move(k).error()));
  }
  if (auto c = configure(*conn); !c) {
    // Closed first, so that the salvage connection does not compete with this one for the file.
    conn->close();
    return fail(AttemptFailure{std::move(c).error(), salvage_from(path, key)});
  }
  // Switching to WAL may just have created the -wal and -shm files, so the permissions are
  // tightened a second time.
  auto tight = tighten_db_file(path);
  if (tight) tight = tighten_sidecars(path);
  if (!tight) return fail(bare(std::move(tight).error()));

  std::unique_ptr<SqliteMailStore> store(new SqliteMailStore(std::move(*conn)));
  // From here the store owns the connection. The schema must be in place before the counts are
  // repaired, and the two optional steps after that run only if both succeeded; their own failures
  // are logged and leave `ready` as it is.
  auto ready = apply_schema(store->conn_, path, key);
  if (ready) ready = store->repair_counts_if_stale();
  if (ready) {
    // Files of earlier builds kept mail accounts' calendars under the mail account's id.
    if (auto moved = separate_provider_calendars(store->conn_); !moved) {
      log_line(LogComponent::Store,
               "mail accounts' calendars not moved to their own ids: " + moved.error().display());
    }
  }
  if (ready) {
    // Only how the index is written depends on it: a file the host holds busy still opens.
    if (auto tuned = tune_thread_search(store->conn_); !tuned) {
      log_line(LogComponent::Store,
               "full-text index settings not applied: " + tuned.error().display());
    }
  }
  if (!ready) {
    auto k = ready.error().kind;
    // Schema errors are returned to the caller as they are and never lead to a quarantine, so no
    // rows are read for them.
    if (k == StoreError::Kind::Schema || k == StoreError::Kind::SchemaTooNew) {
      return fail(bare(std::move(ready).error()));
    }
    // Lets go of the failing connection before salvage_from opens its own.
    store.reset();
    return fail(AttemptFailure{std::move(ready).error(), salvage_from(path, key)});
  }
  return store;
}

// Drives the attempts and turns their failures into a retry, a recovery or a final error. Each
// pass ends with a store, a return or another try, and the last one cannot try again, so `store`
// is set whenever the code after the loop is reached.
StoreResult<std::unique_ptr<SqliteMailStore>> SqliteMailStore::open_with_key(const fs::path& path,
                                                                             const StoreKey* key) {
  std::unique_ptr<SqliteMailStore> store;
  auto pause_len = kFirstPause;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto r = try_open(path, key);
    if (r) {
      store = std::move(*r);
      break;
    }
    AttemptFailure failure = std::move(r).error();
    const StoreError& e = failure.error;
    switch (e.kind) {
      // These say that the schema or the key does not fit, which neither waiting nor a fresh file
      // would cure, so they are returned at once and the file stays where it is.
      case StoreError::Kind::Schema:
      case StoreError::Kind::SchemaTooNew:
      case StoreError::Kind::KeyUnavailable:
        return fail(failure.error);
      case StoreError::Kind::Corrupt: {
        // The path must be free before the next try_open, or it would meet the same damaged file.
        // If the move fails, the original corruption error is returned.
        auto target = quarantine_database(path, e, now_unix_ms(), static_cast<long>(::getpid()));
        if (!target) return fail(std::move(target).error());
        // A single try with no retry of its own; if it fails, its error ends the open.
        auto fresh = try_open(path, key);
        if (!fresh) return fail(std::move(fresh).error().error);
        // A failed restore of accounts, settings or calendar accounts returns here; the damaged
        // file remains under its quarantine name.
        TRY(restore((*fresh)->conn_, failure.salvage));
        (*fresh)->recovery_ = MailStoreRecovery{target->string(), e.display()};
        store = std::move(*fresh);
        // Leaves only the switch; the break after it ends the loop.
        break;
      }
      case StoreError::Kind::Unavailable:
      case StoreError::Kind::Open:
      case StoreError::Kind::Sqlite:
      case StoreError::Kind::Serde:
      case StoreError::Kind::NotFound:
      case StoreError::Kind::Conflict:
        // Waiting helps only with passing trouble such as a lock or a full disk; any other error
        // is returned on its first appearance.
        if (!is_transient(e)) return fail(failure.error);
        if (attempt == kAttempts) return fail(failure.error);
        pause(pause_len);
        pause_len *= 2;
        // Goes on with the for loop, passing over the break below the switch.
        continue;
    }
    break;  // a recovery produced the store
  }

  // Completion: the checkpoint connection, then the sweep of plaintext siblings.
  auto maintenance = [&]() -> StoreResult<Connection> {
    auto c = Connection::open(path.native(), kStoreOpenFlags);
    if (!c) return fail(StoreError::open(c.error().message));
    // Like the main connection, this one must be keyed before it is used.
    if (key) TRY(key_connection(*c, *key));
    if (auto b = c->busy_timeout(5000); !b) return fail(store_error_from(b.error()));
    return std::move(*c);
  }();
  // The store works without this connection: the failure is logged, wal_ stays empty and
  // take_over_wal_checkpointing() then returns nothing.
  if (maintenance) {
    store->wal_.emplace(std::move(*maintenance));
  } else {
    log_line(LogComponent::Store,
             "wal maintenance connection unavailable: " + maintenance.error().display());
  }
  // Without a key the store is plaintext itself, so there is nothing to sweep.
  if (key) log_sweep(sweep_plaintext_siblings(path, *key));
  return store;
}

// Rebuilds membership and counts once per file. user_version is 0 in a new SQLite file, and a
// value above 0 skips the work.
StoreResult<void> SqliteMailStore::repair_counts_if_stale() {
  auto v = user_version(conn_);
  if (!v) return fail(store_error_from(v.error()));
  if (*v > 0) return {};
  return in_write_transaction(
      conn_, [](const SqliteError& e) { return store_error_from(e); },
      [&]() -> StoreResult<void> {
        BackfillStats stats;
        TRY(rebuild_membership_tx(conn_, stats));
        TRY(rebuild_counts_tx(conn_));
        // user_version is part of the database and rolls back with the transaction, so a failed
        // rebuild leaves it at 0 and the next open repeats the work.
        if (auto r = conn_.exec("PRAGMA user_version = 1"); !r) {
          return fail(store_error_from(r.error()));
        }
        return {};
      });
}

// Runs on the writer's own connection, not on the one held in wal_.
StoreResult<WalCheckpointReport> SqliteMailStore::checkpoint_wal(WalCheckpointMode mode) {
  return checkpoint_wal_on(conn_, mode);
}

// Hands out the maintenance connection's handle, or nothing if open_with_key could not set one up.
std::optional<WalMaintenance> SqliteMailStore::take_over_wal_checkpointing() {
  if (!wal_) return std::nullopt;
  WalMaintenance copy = *wal_;
  // The setting belongs to the connection, so only the writer's inline checkpoints change. If it
  // fails, the old threshold stays and the handover still goes ahead.
  if (auto r =
          conn_.exec("PRAGMA wal_autocheckpoint = " + std::to_string(kWriterInlineCheckpointFrames));
      !r) {
    log_line(
        LogComponent::Store,
        "could not hand WAL checkpointing to the maintenance connection: " + r.error().message);
  }
  // Created on the first call, starting from the pages written so far; later calls keep that one
  // and its progress.
  if (!folder_) folder_.emplace(*wal_, kWriterCheckpointFrames, pages_written(conn_));
  return copy;
}

// Returns the accounts marked since the last call and clears the marks, so each mark is handed
// over once.
std::vector<std::string> SqliteMailStore::drain_contacts_changed() {
  std::vector<std::string> out(contacts_changed_.begin(), contacts_changed_.end());
  contacts_changed_.clear();
  return out;
}

void SqliteMailStore::mark_contacts_dirty(std::string account_id) {
  contacts_changed_.insert(std::move(account_id));
}

// Moving out of an optional would leave it engaged, so exchange also empties it: the first call
// reports the recovery, later ones get nothing.
std::optional<MailStoreRecovery> SqliteMailStore::take_recovery() {
  return std::exchange(recovery_, std::nullopt);
}

// Tests that the database takes a write by storing the schema version over itself, committing, and
// reading it back. The stored value does not change.
StoreResult<void> SqliteMailStore::probe_write() {
  // Takes the write lock up front, so no other writer can change the version between the read and
  // the update below.
  if (auto r = conn_.exec("BEGIN IMMEDIATE"); !r) return fail(store_error_from(r.error()));
  auto written = [&]() -> StoreResult<std::int64_t> {
    auto v = conn_.query_int64("SELECT version FROM schema_meta WHERE id = 1");
    if (!v) return fail(store_error_from(v.error()));
    auto st = conn_.prepare("UPDATE schema_meta SET version = ?1 WHERE id = 1");
    if (!st) return fail(store_error_from(st.error()));
    if (auto b = st->bind(1, *v); !b) return fail(store_error_from(b.error()));
    // An UPDATE without RETURNING gives no rows, so one step runs it to its end.
    if (auto s = st->step(); !s) return fail(store_error_from(s.error()));
    const std::int64_t n = conn_.changes();
    // SQLite counts a matched row as changed even when its value stays the same, so a healthy
    // table gives exactly 1.
    if (n != 1) {
      return fail(StoreError::corrupt("write probe touched " + std::to_string(n) +
                                      " schema_meta rows, expected 1"));
    }
    // Inside the lambda, so that a failed commit also reaches the rollback below.
    if (auto c = conn_.exec("COMMIT"); !c) return fail(store_error_from(c.error()));
    return *v;
  }();
  if (!written) {
    // SQLite ends the transaction by itself after some errors, so one may no longer be open here.
    rollback_if_open(conn_);
    return fail(std::move(written).error());
  }
  // Read after the commit, outside the transaction, so it shows what the database now holds and
  // not a pending change.
  auto back = conn_.query_int64("SELECT version FROM schema_meta WHERE id = 1");
  if (!back) return fail(store_error_from(back.error()));
  if (*back != *written) {
    return fail(StoreError::corrupt("write probe read back schema version " +
                                    std::to_string(*back) + ", wrote " + std::to_string(*written)));
  }
  return {};
}

}  // namespace orlin::store
