/*
 * Wraps the account runtime's reads and writes of the mail store as jobs: each one hands a closure
 * to `StoreWriter::with_store`, which calls it with the `MailStore`. The wrappers are plain
 * functions, not coroutines, so their arguments move into the closure at the call and the job owns
 * all it needs. Functions ending in `_on` hold the logic of a job that takes several store calls
 * and work directly on a store. Some jobs need SQL on the connection itself and therefore a
 * `SqliteMailStore`; with another kind of store those reads return an empty result, while the
 * write of message states fails.
 */
#include "writer/store_jobs_runtime.h"

#include <set>

#include "store/counts.h"
#include "store/reads.h"
#include "store/sql.h"
#include "store/sqlite_store.h"
#include "writer/store_delta.h"

namespace orlin::writer::store_jobs {

using store::MailStore;
using store::StoreResult;

RuntimeJob<bool> graph_ids_migrated(const StoreWriter& writer, std::string account_id) {
  return writer.with_store([account_id = std::move(account_id)](MailStore& s) {
    return s.graph_ids_migrated(account_id);
  });
}

RuntimeJob<std::vector<core::MessageId>> list_graph_message_ids(const StoreWriter& writer,
                                                                std::string account_id) {
  return writer.with_store([account_id = std::move(account_id)](MailStore& s) {
    return s.list_graph_message_ids(account_id);
  });
}

// The map is built at the call, before the job is handed over. When an old id occurs twice the
// later pair wins: (a, b) followed by (a, c) migrates a to c.
RuntimeJob<void> migrate_graph_ids(const StoreWriter& writer, std::string account_id,
                                   std::vector<std::pair<core::MessageId, core::MessageId>> pairs) {
  std::map<std::string, std::string> old_to_new;
  for (auto& [from, to] : pairs)
    old_to_new.insert_or_assign(std::move(from.text), std::move(to.text));
  return writer.with_store(
      [account_id = std::move(account_id), old_to_new = std::move(old_to_new)](MailStore& s) {
        return s.migrate_graph_ids(account_id, old_to_new);
      });
}

RuntimeJob<void> record_folder_discovery(const StoreWriter& writer, std::string account_id,
                                         store::FolderDiscoveryOutcome outcome) {
  return writer.with_store(
      [account_id = std::move(account_id), outcome = std::move(outcome)](MailStore& s) {
        return s.record_folder_discovery(account_id, outcome);
      });
}

RuntimeJob<std::vector<std::pair<std::string, std::vector<std::string>>>> resync_seen_load(
    const StoreWriter& writer, std::string account_id) {
  return writer.with_store([account_id = std::move(account_id)](MailStore& s) {
    return s.resync_seen_load(account_id);
  });
}

RuntimeJob<std::vector<core::ThreadId>> list_thread_ids_for_folder(const StoreWriter& writer,
                                                                   std::string account_id,
                                                                   core::FolderRole folder) {
  return writer.with_store(
      [account_id = std::move(account_id), folder = std::move(folder)](MailStore& s) {
        return s.list_thread_ids_for_folder(account_id, folder);
      });
}

RuntimeJob<std::vector<core::ThreadId>> list_thread_ids(const StoreWriter& writer,
                                                        std::string account_id) {
  return writer.with_store(
      [account_id = std::move(account_id)](MailStore& s) { return s.list_thread_ids(account_id); });
}

// Arming comes first, and its error ends the function before any entry is written. An empty
// `entries` still arms the mailbox, so a pass that has seen nothing yet can be recorded too.
StoreResult<void> persist_resync_seen_on(MailStore& store, const std::string& account_id,
                                         const std::string& mailbox,
                                         const std::vector<std::string>& entries) {
  auto armed = store.resync_seen_arm(account_id, mailbox);
  if (!armed) return armed;
  return store.resync_seen_extend(account_id, mailbox, entries);
}

// Both steps run inside one job, so no other store job comes between arming the mailbox and adding
// its entries.
RuntimeJob<void> persist_resync_seen(const StoreWriter& writer, std::string account_id,
                                     std::string mailbox, std::vector<std::string> entries) {
  return writer.with_store([account_id = std::move(account_id), mailbox = std::move(mailbox),
                            entries = std::move(entries)](MailStore& s) {
    return persist_resync_seen_on(s, account_id, mailbox, entries);
  });
}

RuntimeJob<void> resync_seen_clear(const StoreWriter& writer, std::string account_id,
                                   std::string mailbox) {
  return writer.with_store([account_id = std::move(account_id), mailbox = std::move(mailbox)](
                               MailStore& s) { return s.resync_seen_clear(account_id, mailbox); });
}

namespace {

// Keeps the order of the rows, and repeats an id if the rows do.
std::vector<core::ThreadId> ids_of(const std::vector<store::MissingBodyRow>& rows) {
  std::vector<core::ThreadId> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.thread_id);
  return ids;
}

// The position from which the next page continues. No value means the page was empty, so there is
// nothing to continue from.
std::optional<store::MissingBodyRow> last_of(const std::vector<store::MissingBodyRow>& rows) {
  if (rows.empty()) return std::nullopt;
  return rows.back();
}

}  // namespace

// Reads one page of threads that lack messages, then their headers. The caller passes the returned
// last row as `after` to get the next page: rows r1, r2, r3 give r3, and the call after r3 starts
// behind it. A short page still returns its last row, so the end shows only when a page has no
// rows and the position is empty.
StoreResult<BodyRetryPage> body_retry_page_on(MailStore& store, const std::string& account_id,
                                              const core::FolderRole& folder, BodyRetryScope scope,
                                              const std::optional<store::MissingBodyRow>& after) {
  // For the account scope `folder` is not used at all; both queries share the same position type
  // and page size.
  auto rows =
      scope == BodyRetryScope::Account
          ? store.list_threads_missing_messages_page_account(account_id, after, kBodyRetryPage)
          : store.list_threads_missing_messages_page(account_id, folder, after, kBodyRetryPage);
  if (!rows) return fail(std::move(rows).error());
  auto headers = store.thread_headers(account_id, ids_of(*rows));
  if (!headers) return fail(std::move(headers).error());
  // The position comes from the rows, not from the headers, so paging moves on even if fewer
  // headers than rows come back.
  return BodyRetryPage{last_of(*rows), std::move(*headers)};
}

RuntimeJob<BodyRetryPage> body_retry_page(const StoreWriter& writer, std::string account_id,
                                          core::FolderRole folder, BodyRetryScope scope,
                                          std::optional<store::MissingBodyRow> after) {
  return writer.with_store([account_id = std::move(account_id), folder = std::move(folder), scope,
                            after = std::move(after)](MailStore& s) {
    return body_retry_page_on(s, account_id, folder, scope, after);
  });
}

// Pages like `body_retry_page_on`, but checks every candidate against its stored messages and
// keeps only threads whose attachment metadata is still incomplete. Suppose three rows hold one
// unreadable thread, one complete and one with a gap: the page has two headers, `unreadable` is 1
// and `next` is the third row.
StoreResult<AttachMetaRetryPage> attach_meta_retry_page_on(
    MailStore& store, const std::string& account_id,
    const std::optional<store::MissingBodyRow>& after) {
  auto rows = store.list_threads_missing_attach_meta_page(account_id, after, kAttachMetaRetryPage);
  if (!rows) return fail(std::move(rows).error());
  auto headers = store.thread_headers(account_id, ids_of(*rows));
  if (!headers) return fail(std::move(headers).error());
  AttachMetaRetryPage page;
  // Taken before the filtering below. A page whose threads all turn out complete has no headers
  // but still has a `next`, so callers must stop on a missing `next`, not on an empty header list.
  page.next = last_of(*rows);
  for (auto& header : *headers) {
    // One read per thread, made inside the same job; the page size limits how many of them a job
    // does.
    auto messages = store.thread_messages(account_id, header.thread_id);
    if (!messages) {
      // Kept for a later retry: an unreadable thread is never dropped from the backlog.
      ++page.unreadable;
      page.headers.push_back(std::move(header));
    } else if (store_writer::attach_meta_incomplete(header, *messages)) {
      page.headers.push_back(std::move(header));
    }
  }
  return page;
}

RuntimeJob<AttachMetaRetryPage> attach_meta_retry_page(const StoreWriter& writer,
                                                       std::string account_id,
                                                       std::optional<store::MissingBodyRow> after) {
  return writer.with_store(
      [account_id = std::move(account_id), after = std::move(after)](MailStore& s) {
        return attach_meta_retry_page_on(s, account_id, after);
      });
}

RuntimeJob<std::vector<core::ThreadHeader>> thread_headers(const StoreWriter& writer,
                                                           std::string account_id,
                                                           std::vector<core::ThreadId> thread_ids) {
  return writer.with_store([account_id = std::move(account_id), thread_ids = std::move(thread_ids)](
                               MailStore& s) { return s.thread_headers(account_id, thread_ids); });
}

RuntimeJob<std::vector<core::Message>> thread_messages(const StoreWriter& writer,
                                                       std::string account_id,
                                                       core::ThreadId thread_id) {
  return writer.with_store([account_id = std::move(account_id), thread_id = std::move(thread_id)](
                               MailStore& s) { return s.thread_messages(account_id, thread_id); });
}

// Returns one flat list, grouped by thread in the order of `thread_ids`. Within a thread the query
// sets no order, so callers must not rely on one. A thread without stored messages adds nothing,
// and a thread id given twice adds its messages twice.
RuntimeJob<std::vector<StoredMessageState>> stored_message_states(
    const StoreWriter& writer, std::string account_id, std::vector<core::ThreadId> thread_ids) {
  return writer.with_store([account_id = std::move(account_id), thread_ids = std::move(thread_ids)](
                               MailStore& s) -> StoreResult<std::vector<StoredMessageState>> {
    std::vector<StoredMessageState> out;
    // The pointer form of the cast gives null for another kind of store instead of throwing, and
    // the job then reports no states.
    auto* sqlite = dynamic_cast<store::SqliteMailStore*>(&s);
    if (!sqlite) return out;
    store::Connection& conn = sqlite->connection();
    for (const auto& thread : thread_ids) {
      // Whether a body is there is read from the row's header: the bodies themselves
      // are not loaded.
      auto st = TRY(store::sql::cached(
          conn,
          "SELECT message_id, labels_json, is_read, is_starred, body_rev, body_html IS NOT "
          "NULL, body_text IS NOT NULL FROM message WHERE thread_id = ?1 AND account_id = ?2"));
      TRY(store::sql::bind_all(*st, thread, account_id));
      // Decided once per thread from the id's prefix; it changes below what counts as a missing
      // body.
      const bool gmail = thread.text.starts_with("gml/");
      while (TRY(store::sql::step(*st))) {
        StoredMessageState m;
        m.message_id = core::MessageId{TRY(store::sql::text_col(*st, 0))};
        // Not read from the row: the WHERE clause already ties every row to this thread.
        m.thread_id = thread;
        const std::string labels = TRY(store::sql::text_col(*st, 1));
        auto roles = core::read_json_text(labels, core::read_folder_roles);
        // Labels that do not parse fail the whole job, naming the message, because an empty label
        // list would look like a message that is in no folder.
        if (!roles) {
          return fail(store::StoreError::corrupt("message " + m.message_id.text +
                                                 " labels_json: " + roles.error().text()));
        }
        m.labels = std::move(*roles);
        m.is_read = TRY(store::sql::int64_col(*st, 2)) != 0;
        m.is_starred = TRY(store::sql::int64_col(*st, 3)) != 0;
        const bool has_html = TRY(store::sql::int64_col(*st, 5)) != 0;
        const bool has_text = TRY(store::sql::int64_col(*st, 6)) != 0;
        // A body is owed only while `body_rev` is below 1 and no HTML is stored. Stored text alone
        // is enough except in a "gml/" thread: with revision 0 and only text, a message in "gml/1"
        // is owed and one in another thread is not. From revision 1 on nothing is owed, even if
        // both columns are null.
        m.body_owed = TRY(store::sql::int64_col(*st, 4)) < 1 && !has_html && (!has_text || gmail);
        out.push_back(std::move(m));
      }
    }
    return out;
  });
}

// The threads that hold the given messages, each listed once, in order of first appearance. If m1
// and m3 are in t1 and m2 is in t2, then m1, m2, m3 give t1, t2.
RuntimeJob<std::vector<core::ThreadId>> message_threads(const StoreWriter& writer,
                                                        std::string account_id,
                                                        std::vector<core::MessageId> message_ids) {
  return writer.with_store(
      [account_id = std::move(account_id), message_ids = std::move(message_ids)](
          MailStore& s) -> StoreResult<std::vector<core::ThreadId>> {
        std::vector<core::ThreadId> out;
        auto* sqlite = dynamic_cast<store::SqliteMailStore*>(&s);
        if (!sqlite) return out;
        store::Connection& conn = sqlite->connection();
        std::set<std::string> seen;
        for (const auto& id : message_ids) {
          auto st = TRY(store::sql::cached(
              conn, "SELECT thread_id FROM message WHERE message_id = ?1 AND account_id = ?2"));
          TRY(store::sql::bind_all(*st, id, account_id));
          // A message the store does not hold for this account is skipped and is not an error, so
          // the result can be shorter than the input or empty.
          if (!TRY(store::sql::step(*st))) continue;
          std::string thread = TRY(store::sql::text_col(*st, 0));
          // The set takes a copy of the id, which leaves `thread` free to be moved into the
          // result.
          if (seen.insert(thread).second) out.push_back(core::ThreadId{std::move(thread)});
        }
        return out;
      });
}

// The outer optional keeps two answers apart: no value means this kind of store is not asked,
// while an empty list means it was asked and returned no headers.
RuntimeJob<std::optional<std::vector<core::ThreadHeader>>> held_thread_headers(
    const StoreWriter& writer, std::string account_id, std::vector<core::ThreadId> thread_ids) {
  return writer.with_store(
      [account_id = std::move(account_id), thread_ids = std::move(thread_ids)](
          MailStore& s) -> StoreResult<std::optional<std::vector<core::ThreadHeader>>> {
        // Checked before the read, although `thread_headers` itself belongs to the general store
        // interface and would not need the cast.
        if (!dynamic_cast<store::SqliteMailStore*>(&s))
          return std::optional<std::vector<core::ThreadHeader>>{};
        auto headers = s.thread_headers(account_id, thread_ids);
        if (!headers) return fail(std::move(headers).error());
        return std::optional<std::vector<core::ThreadHeader>>(std::move(*headers));
      });
}

// The query works on the SQLite connection, so another kind of store gives an empty list, which a
// caller cannot tell from a folder that owes nothing.
RuntimeJob<std::vector<core::ThreadId>> owed_folder_threads(const StoreWriter& writer,
                                                            std::string account_id,
                                                            core::FolderRole folder) {
  return writer.with_store([account_id = std::move(account_id), folder = std::move(folder)](
                               MailStore& s) -> StoreResult<std::vector<core::ThreadId>> {
    auto* sqlite = dynamic_cast<store::SqliteMailStore*>(&s);
    if (!sqlite) return std::vector<core::ThreadId>{};
    return store::list_owed_thread_ids_for_folder_on(sqlite->connection(), account_id, folder);
  });
}

// Writes the read and starred flags of the given messages, then brings the counts of their threads
// into line, all in one transaction so that flags and counts change together. When a message
// occurs twice, the later state stands.
RuntimeJob<void> set_message_states(const StoreWriter& writer, std::string account_id,
                                    std::vector<core::MessageState> states) {
  return writer.with_store([account_id = std::move(account_id),
                            states = std::move(states)](MailStore& s) -> StoreResult<void> {
    auto* sqlite = dynamic_cast<store::SqliteMailStore*>(&s);
    // Unlike the reads above this is an error: an empty success would let the caller believe the
    // flags were stored.
    if (!sqlite) {
      return fail(
          store::StoreError::sqlite("message states can only be written to the SQLite store"));
    }
    store::Connection& conn = sqlite->connection();
    return store::sql::in_transaction(conn, [&]() -> StoreResult<void> {
      // Collects each thread once, so ten changed messages of one thread cost a single recount.
      std::set<std::string> threads;
      for (const auto& m : states) {
        // The values are bound by position, so their order must follow ?1 to ?4. A message that is
        // not stored matches no row and is passed over without an error.
        TRY(store::sql::run_cached(
            conn,
            "UPDATE message SET is_read = ?3, is_starred = ?4 WHERE message_id = ?1 AND "
            "account_id = ?2",
            m.message_id, account_id, m.is_read, m.is_starred));
        // Taken from the given state, not looked up in the table. It must be the thread the
        // message is stored under, or the recount below runs on the wrong thread.
        threads.insert(m.thread_id.text);
      }
      // The thread's unread count (and with it the folder counts) follows its messages.
      for (const auto& thread : threads) {
        // Runs after all the updates: a count taken between them would miss the flags still to be
        // written.
        TRY(store::reconcile_thread_counts_tx(conn, thread, store::KeepHigherUnread::No,
                                              std::nullopt));
      }
      return StoreResult<void>();
    });
  });
}

RuntimeJob<std::vector<core::LocalRule>> list_local_rules(const StoreWriter& writer,
                                                          std::string account_id) {
  return writer.with_store([account_id = std::move(account_id)](MailStore& s) {
    return s.list_local_rules(account_id);
  });
}

// Each entry pairs a rule id with a message id, the same two kinds of value that
// `record_local_rule_run` takes.
RuntimeJob<std::vector<std::pair<std::int64_t, core::MessageId>>> list_local_rule_runs(
    const StoreWriter& writer, std::string account_id) {
  return writer.with_store([account_id = std::move(account_id)](MailStore& s) {
    return s.list_local_rule_runs(account_id);
  });
}

RuntimeJob<void> record_local_rule_run(const StoreWriter& writer, std::string account_id,
                                       std::int64_t rule_id, core::MessageId message_id) {
  return writer.with_store([account_id = std::move(account_id), rule_id,
                            message_id = std::move(message_id)](MailStore& s) {
    return s.record_local_rule_run(account_id, rule_id, message_id);
  });
}

// Passes only the star, so the read flag is not part of this call. It goes through the general
// store interface and, unlike `set_message_states`, does not depend on SQLite.
RuntimeJob<bool> set_message_starred(const StoreWriter& writer, std::string account_id,
                                     core::MessageId message_id, bool starred) {
  return writer.with_store(
      [account_id = std::move(account_id), message_id = std::move(message_id),
       starred](MailStore& s) { return s.set_message_starred(account_id, message_id, starred); });
}

// The two attachment lists stay separate, and a missing value or an error comes back just as the
// store gives it.
RuntimeJob<
    std::optional<std::pair<std::vector<core::AttachmentRef>, std::vector<core::AttachmentRef>>>>
message_attachment_refs(const StoreWriter& writer, std::string account_id,
                        core::MessageId message_id) {
  return writer.with_store(
      [account_id = std::move(account_id), message_id = std::move(message_id)](MailStore& s) {
        return s.message_attachment_refs(account_id, message_id);
      });
}

}  // namespace orlin::writer::store_jobs
