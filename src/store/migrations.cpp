/*
 * Brings a SQLite mail store up to schema version 13 by running one step function per version.
 * run_migrations picks the steps from a table, and each step hands its statements to step_frame,
 * which puts them and the new version number in one transaction. The earlier steps create tables
 * or add columns, testing for a column before adding it. The last step also rebuilds data through
 * backfill_v13_tx: membership, then counts, then the purge of duplicate messages, then the
 * full-text rows. The _tx functions here open no transaction of their own, and BackfillStats
 * carries their tallies out to the log line.
 */
#include "store/migrations.h"

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "core/log.h"
#include "store/mail_rebuild.h"
#include "store/schema.h"

namespace orlin::store {

namespace {

// Keeps SQLite's own message as the text of the Schema error, for example "duplicate column name:
// tzid".
StoreError schema_err(const SqliteError& e) { return StoreError::schema(e.message); }

// The frame every step shares: BEGIN DEFERRED, the step's statements, the version write,
// COMMIT. Statement failures of the body come back as Schema already.
Result<void, StoreError> step_frame(Connection& conn, std::int64_t target,
                                    const std::function<Result<void, StoreError>()>& body) {
  // A failed BEGIN returns at once, since this frame has no transaction to roll back yet.
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return fail(schema_err(r.error()));
  // The work sits in a lambda called on the spot, so an early return from TRY or fail leaves only
  // the lambda and still reaches the rollback below.
  auto result = [&]() -> Result<void, StoreError> {
    TRY(body());
    // Written in the same transaction as the changes, so the file cannot carry the new number
    // without the new layout, or the reverse.
    if (auto r = write_schema_version(conn, target); !r) return fail(schema_err(r.error()));
    if (auto r = conn.exec("COMMIT"); !r) return fail(schema_err(r.error()));
    return {};
  }();
  // Covers a failed COMMIT as well as a failed body or version write. A transaction left open
  // would make the next BEGIN on this connection fail.
  if (!result) rollback_if_open(conn);
  return result;
}

Result<void, StoreError> exec(Connection& conn, std::string_view sql) {
  if (auto r = conn.exec(sql); !r) return fail(schema_err(r.error()));
  return {};
}

// Turns a COUNT(*) query into yes or no. A query that fails comes back as an error and is never
// read as "not there".
Result<bool, StoreError> count_positive(Connection& conn, std::string_view sql) {
  auto n = conn.query_int64(sql);
  if (!n) return fail(schema_err(n.error()));
  return *n > 0;
}

Result<bool, StoreError> count_positive(Connection& conn, std::string_view sql,
                                        std::string_view param) {
  auto n = conn.query_int64(sql, param);
  if (!n) return fail(schema_err(n.error()));
  return *n > 0;
}

Result<bool, StoreError> has_message_table(Connection& conn) {
  return count_positive(
      conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'message'");
}

Result<bool, StoreError> message_has_column(Connection& conn, std::string_view column) {
  return count_positive(conn, "SELECT COUNT(*) FROM pragma_table_info('message') WHERE name = ?1",
                        column);
}

}  // namespace

Result<void, StoreError> migrate_v2_to_v3(Connection& conn) {
  return step_frame(conn, 3, [&]() -> Result<void, StoreError> {
    if (!TRY(count_positive(conn,
                            "SELECT COUNT(*) FROM pragma_table_info('folder') WHERE name = "
                            "'parent'"))) {
      TRY(exec(conn, "ALTER TABLE folder ADD COLUMN parent TEXT"));
    }
    // The counts can be derived from thread, so the table is dropped, created again and refilled
    // instead of altered.
    TRY(exec(conn, "DROP TABLE IF EXISTS thread_counts"));
    TRY(exec(conn, ddl::kThreadCountsPlain));
    // Both columns count threads, not messages: three threads with unread_count 0, 3 and 1 in one
    // folder give total 3 and unread 2.
    return exec(conn,
                "INSERT INTO thread_counts(account_id, folder, total, unread) SELECT account_id, "
                "primary_folder, COUNT(*), SUM(CASE WHEN unread_count > 0 THEN 1 ELSE 0 END) "
                "FROM thread GROUP BY account_id, primary_folder");
  });
}

Result<void, StoreError> migrate_v3_to_v4(Connection& conn) {
  return step_frame(conn, 4, [&] { return exec(conn, ddl::kAccountSettings); });
}

Result<void, StoreError> migrate_v4_to_v5(Connection& conn) {
  return step_frame(conn, 5, [&] { return exec(conn, ddl::kCalendarEventsV5); });
}

Result<void, StoreError> migrate_v5_to_v6(Connection& conn) {
  return step_frame(conn, 6, [&] { return exec(conn, ddl::kAddressBook); });
}

Result<void, StoreError> migrate_v6_to_v7(Connection& conn) {
  return step_frame(conn, 7, [&]() -> Result<void, StoreError> {
    // A file without a message table skips both columns but still runs kSendIdentity and moves on
    // to version 7.
    if (TRY(has_message_table(conn))) {
      if (!TRY(message_has_column(conn, "list_unsubscribe_post"))) {
        TRY(exec(conn, "ALTER TABLE message ADD COLUMN list_unsubscribe_post TEXT"));
      }
      if (!TRY(message_has_column(conn, "authentication_results"))) {
        TRY(exec(conn, "ALTER TABLE message ADD COLUMN authentication_results TEXT"));
      }
    }
    return exec(conn, ddl::kSendIdentity);
  });
}

Result<void, StoreError> migrate_v7_to_v8(Connection& conn) {
  return step_frame(conn, 8, [&]() -> Result<void, StoreError> {
    // With no calendar_events table there is nothing to alter. Returning success still lets
    // step_frame write version 8.
    if (!TRY(count_positive(conn,
                            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                            "'calendar_events'"))) {
      return {};
    }
    // SQLite refuses to add a NOT NULL column without a non-null default, hence the '[]' on the
    // two JSON columns, which existing rows then read as an empty array.
    static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
        {"tzid", "ALTER TABLE calendar_events ADD COLUMN tzid TEXT"},
        {"vtimezone", "ALTER TABLE calendar_events ADD COLUMN vtimezone TEXT"},
        {"start_local", "ALTER TABLE calendar_events ADD COLUMN start_local TEXT"},
        {"exdates_json",
         "ALTER TABLE calendar_events ADD COLUMN exdates_json TEXT NOT NULL DEFAULT '[]'"},
        {"overrides_json",
         "ALTER TABLE calendar_events ADD COLUMN overrides_json TEXT NOT NULL DEFAULT '[]'"},
    };
    // Each column is tested by itself, so a table that already has some of them gets just the
    // others.
    for (const auto& [column, alter] : kColumns) {
      if (!TRY(count_positive(
              conn, "SELECT COUNT(*) FROM pragma_table_info('calendar_events') WHERE name = ?1",
              column))) {
        TRY(exec(conn, alter));
      }
    }
    return {};
  });
}

Result<void, StoreError> migrate_v8_to_v9(Connection& conn) {
  return step_frame(conn, 9, [&] { return exec(conn, ddl::kProviderCursor); });
}

Result<void, StoreError> migrate_v9_to_v10(Connection& conn) {
  return step_frame(conn, 10, [&] { return exec(conn, ddl::kLocalRules); });
}

Result<void, StoreError> migrate_v10_to_v11(Connection& conn) {
  return step_frame(conn, 11, [&]() -> Result<void, StoreError> {
    // The table test has to come first: for a missing table the column query also counts 0, and
    // the ALTER would then fail the whole step.
    if (TRY(has_message_table(conn)) &&
        !TRY(count_positive(
            conn, "SELECT COUNT(*) FROM pragma_table_info('message') WHERE name = 'list_id'"))) {
      TRY(exec(conn, "ALTER TABLE message ADD COLUMN list_id TEXT"));
    }
    return {};
  });
}

Result<void, StoreError> migrate_v11_to_v12(Connection& conn) {
  return step_frame(conn, 12, [&]() -> Result<void, StoreError> {
    if (TRY(has_message_table(conn)) &&
        !TRY(count_positive(
            conn, "SELECT COUNT(*) FROM pragma_table_info('message') WHERE name = 'body_rev'"))) {
      TRY(exec(conn, "ALTER TABLE message ADD COLUMN body_rev INTEGER NOT NULL DEFAULT 0"));
    }
    return {};
  });
}

Result<void, StoreError> migrate_v12_to_v13(Connection& conn) {
  // Declared outside the frame so that the tallies outlive the transaction and the log line is
  // written only after COMMIT has succeeded.
  BackfillStats stats;
  TRY(step_frame(conn, 13, [&]() -> Result<void, StoreError> {
    TRY(exec(conn, ddl::kMembership));
    // The old index has to go first, because the CREATE below says IF NOT EXISTS and would
    // otherwise keep the old table and its rows.
    TRY(exec(conn, "DROP TABLE IF EXISTS thread_search"));
    const std::string& all = schema_ddl();
    static constexpr std::string_view kMarker = "CREATE VIRTUAL TABLE IF NOT EXISTS thread_search";
    auto begin = all.find(kMarker);
    // If the marker is not found, npos is passed on to end, so one test covers both a missing
    // statement and a missing terminator.
    auto end = begin == std::string::npos ? begin : all.find(");", begin);
    if (end == std::string::npos) {
      return fail(StoreError::schema("SCHEMA_DDL declares no thread_search table"));
    }
    // The + 2 takes in the closing ");" itself: with begin at 100 and end at 250 the length is
    // 152, which covers positions 100 to 251.
    TRY(exec(conn, std::string_view(all).substr(begin, end + 2 - begin)));
    // The full schema text contains the thread_search statement just run, which IF NOT EXISTS now
    // turns into a no-op.
    TRY(exec(conn, all));
    stats = TRY(backfill_v13_tx(conn));
    return {};
  }));
  std::string line = fmt::format(
      "migrated to v{}: {} threads / {} memberships, {} duplicate sibling rows removed, {} "
      "threads re-indexed",
      kSchemaVersion, stats.threads_rebuilt, stats.memberships_written, stats.duplicates_removed,
      stats.threads_reindexed);
  if (stats.unreadable_json > 0) {
    line += fmt::format(" ({} rows with unreadable JSON kept as-is)", stats.unreadable_json);
  }
  log_line(LogComponent::Store, line);
  return {};
}

Result<void, StoreError> run_migrations(Connection& conn, std::int64_t from_version) {
  using Step = Result<void, StoreError> (*)(Connection&);
  // Entries must stay in version order without gaps, and the first must start from
  // kOldestMigratableVersion, because the loop below finds a step by subtraction.
  static constexpr Step kSteps[] = {
      migrate_v2_to_v3,   migrate_v3_to_v4,   migrate_v4_to_v5,   migrate_v5_to_v6,
      migrate_v6_to_v7,   migrate_v7_to_v8,   migrate_v8_to_v9,   migrate_v9_to_v10,
      migrate_v10_to_v11, migrate_v11_to_v12, migrate_v12_to_v13,
  };
  for (std::int64_t v = from_version; v < kSchemaVersion; ++v) {
    // With an oldest version of 2, a file at version 10 starts at index 8, migrate_v10_to_v11.
    // from_version must not be below the oldest version; at or above kSchemaVersion the loop runs
    // nothing.
    TRY(kSteps[v - kOldestMigratableVersion](conn));
  }
  return {};
}

// Empties thread_label, then works out each thread's folders from its label roles and primary
// folder and writes them again. It adds to the tallies in stats and does not reset them.
Result<void, StoreError> rebuild_membership_tx(Connection& conn, BackfillStats& stats) {
  auto sql = [](const SqliteError& e) { return store_error_from(e); };
  if (auto r = conn.exec("DELETE FROM thread_label"); !r) return fail(sql(r.error()));
  struct Row {
    std::string thread_id, account_id, labels_json, primary_folder;
    std::int64_t last_message_at_ms = 0;
  };
  // All rows are collected before the first write, so the SELECT is finished by the time the loop
  // below updates the same table.
  std::vector<Row> rows;
  {
    auto st = conn.prepare(
        "SELECT thread_id, account_id, labels_json, primary_folder, last_message_at_ms FROM "
        "thread ORDER BY thread_id");
    if (!st) return fail(sql(st.error()));
    while (true) {
      auto r = st->step();
      if (!r) return fail(sql(r.error()));
      if (!*r) break;
      rows.push_back(Row{st->column_text(0).value_or(""), st->column_text(1).value_or(""),
                         st->column_text(2).value_or(""), st->column_text(3).value_or(""),
                         st->column_int64(4)});
    }
  }
  for (const auto& row : rows) {
    std::vector<core::FolderRole> roles;
    if (auto parsed = core::read_json_text(row.labels_json, core::read_folder_roles)) {
      roles = std::move(*parsed);
    } else {
      // Roles stay empty here, so the thread's folders come from its id and primary folder alone.
      stats.unreadable_json += 1;
    }
    auto folders = membership_folders(row.thread_id, roles, row.primary_folder);
    // The UPDATE runs only when overlay_primary returns a folder that differs from the stored one.
    if (auto primary = overlay_primary(row.thread_id, folders);
        primary && *primary != row.primary_folder) {
      auto st = conn.prepare("UPDATE thread SET primary_folder = ?2 WHERE thread_id = ?1");
      if (!st) return fail(sql(st.error()));
      auto b = st->bind(1, std::string_view(row.thread_id));
      if (b) b = st->bind(2, std::string_view(*primary));
      if (!b) return fail(sql(b.error()));
      if (auto s = st->step(); !s) return fail(sql(s.error()));
    }
    TRY(write_membership_tx(conn, row.account_id, row.thread_id, folders, row.last_message_at_ms));
    stats.threads_rebuilt += 1;
    // A thread filed in two folders adds 1 to threads_rebuilt but 2 here.
    stats.memberships_written += folders.size();
  }
  return {};
}

Result<BackfillStats, StoreError> backfill_v13_tx(Connection& conn) {
  auto sql = [](const SqliteError& e) { return store_error_from(e); };
  BackfillStats stats;
  // Membership comes before the counts because a thread filed in two folders is counted in both,
  // and because this call may still change primary folders.
  TRY(rebuild_membership_tx(conn, stats));
  TRY(rebuild_counts_tx(conn));

  // Duplicate sibling rows of Gmail messages, one purge per canonical identifier.
  std::vector<std::string> canonical;
  {
    auto st = conn.prepare(
        "SELECT message_id FROM message WHERE substr(message_id, 1, 4) = 'gml/' AND "
        "instr(message_id, '~sib-') > 0 ORDER BY message_id");
    if (!st) return fail(sql(st.error()));
    while (true) {
      auto r = st->step();
      if (!r) return fail(sql(r.error()));
      if (!*r) break;
      std::string id = st->column_text(0).value_or("");
      // "gml/m5~sib-a" becomes "gml/m5". The WHERE clause guarantees the marker, so find cannot
      // return npos.
      std::string canon = id.substr(0, id.find("~sib-"));
      // Sorting puts ids with the same part before the marker side by side, so comparing with the
      // last entry is enough: three copies of one message lead to one purge.
      if (canonical.empty() || canonical.back() != canon) canonical.push_back(std::move(canon));
    }
  }
  for (const auto& id : canonical) {
    auto purged = purge_healed_siblings_tx(conn, id);
    // A Corrupt result is counted and the loop goes on with the next identifier. Any other error
    // ends the rebuild and so rolls back the whole step.
    if (purged) {
      stats.duplicates_removed += purged->first;
    } else if (purged.error().kind == StoreError::Kind::Corrupt) {
      stats.unreadable_json += 1;
    } else {
      return fail(std::move(purged).error());
    }
  }

  struct Thread {
    // Carried along because the search row must sit at the thread's own rowid, which is what
    // searches join on.
    std::int64_t rowid = 0;
    std::string thread_id;
    std::optional<std::string> subject;
    std::string participants_json;
  };
  std::vector<Thread> threads;
  {
    auto st = conn.prepare("SELECT rowid, thread_id, subject, participants_json FROM thread");
    if (!st) return fail(sql(st.error()));
    while (true) {
      auto r = st->step();
      if (!r) return fail(sql(r.error()));
      if (!*r) break;
      threads.push_back(Thread{st->column_int64(0), st->column_text(1).value_or(""),
                               st->column_text(2), st->column_text(3).value_or("")});
    }
  }
  for (const auto& t : threads) {
    std::vector<core::EmailAddress> participants;
    // Unreadable participants leave the list empty, and the thread is still indexed by subject and
    // body.
    if (auto parsed = core::read_json_text(t.participants_json, read_stored_addresses)) {
      participants = std::move(*parsed);
    }
    FtsDoc doc{t.subject.value_or(""), TRY(stored_thread_body_tx(conn, t.thread_id)),
               participants_text(participants)};
    auto replaced = fts_replace_at_rowid(conn, t.rowid, doc);
    if (!replaced) {
      // Corrupt falls through to a plain INSERT at the same rowid, so the thread still gets its
      // search row. Other errors end the rebuild.
      if (replaced.error().kind != StoreError::Kind::Corrupt)
        return fail(std::move(replaced).error());
      auto st = conn.prepare(
          "INSERT INTO thread_search(rowid, subject, body, participants) VALUES (?1, ?2, ?3, ?4)");
      if (!st) return fail(sql(st.error()));
      // After the first failing bind the rest are skipped, so b still holds that error at the test
      // below.
      auto b = st->bind(1, t.rowid);
      if (b) b = st->bind(2, std::string_view(doc.subject));
      if (b) b = st->bind(3, std::string_view(doc.body));
      if (b) b = st->bind(4, std::string_view(doc.participants));
      if (!b) return fail(sql(b.error()));
      if (auto s = st->step(); !s) return fail(sql(s.error()));
      stats.unreadable_json += 1;
    }
    stats.threads_reindexed += 1;
  }
  return stats;
}

}  // namespace orlin::store
