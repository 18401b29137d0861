#include "store/counts.h"

#include <algorithm>

#include "store/sql.h"

namespace orlin::store {

core::FolderRole role_from_folder_key(std::string_view key) {
  using K = core::FolderRole::Kind;
  if (key == "inbox") return K::Inbox;
  if (key == "sent") return K::Sent;
  if (key == "drafts") return K::Drafts;
  if (key == "spam") return K::Spam;
  if (key == "trash") return K::Trash;
  if (key == "archive") return K::Archive;
  if (key == "all") return K::All;
  return core::FolderRole::custom(std::string(key));
}

Result<std::vector<core::FolderRole>, core::json::Error> parse_labels(std::string_view json) {
  return core::read_json_text(json, core::read_folder_roles);
}

Result<std::optional<CountFacet>, StoreError> sync_membership_tx(Connection& conn,
                                                                 std::string_view thread_id) {
  std::string account_id, labels_json, primary_folder;
  std::int64_t unread_count = 0, last_ms = 0;
  {
    auto st = TRY(sql::cached(conn,
                              "SELECT account_id, labels_json, primary_folder, unread_count, "
                              "last_message_at_ms FROM thread WHERE thread_id = ?1"));
    TRY(sql::bind_all(*st, thread_id));
    if (!TRY(sql::step(*st))) return std::optional<CountFacet>{};
    account_id = TRY(sql::text_col(*st, 0));
    labels_json = TRY(sql::text_col(*st, 1));
    primary_folder = TRY(sql::text_col(*st, 2));
    unread_count = TRY(sql::int64_col(*st, 3));
    last_ms = TRY(sql::int64_col(*st, 4));
  }
  auto roles = parse_labels(labels_json);
  if (!roles) {
    return fail(StoreError::corrupt("thread " + std::string(thread_id) +
                                    ": unparseable labels_json: " + roles.error().text()));
  }
  auto folders = membership_folders(thread_id, *roles, primary_folder);
  TRY(write_membership_tx(conn, account_id, thread_id, folders, last_ms));
  return std::optional<CountFacet>(
      CountFacet{std::move(account_id), std::move(folders), unread_count > 0});
}

Result<void, StoreError> subtract_count_facet(Connection& conn, const CountFacet& facet) {
  return apply_count_transition(conn, facet, CountFacet{facet.account_id, {}, facet.unread});
}

Result<StoredCounts, StoreError> stored_counts_tx(Connection& conn, std::string_view thread_id) {
  auto st = TRY(sql::cached(conn,
                            "SELECT COUNT(*), COALESCE(SUM(CASE WHEN is_read = 0 THEN 1 ELSE 0 "
                            "END), 0) FROM message WHERE thread_id = ?1"));
  TRY(sql::bind_all(*st, thread_id));
  TRY(sql::step(*st));
  return StoredCounts{st->column_int64(0), st->column_int64(1)};
}

Result<void, StoreError> reconcile_thread_counts_tx(Connection& conn, std::string_view thread_id,
                                                    KeepHigherUnread keep_higher_unread,
                                                    const std::optional<CountHint>& hint) {
  const auto [stored, stored_unread] = TRY(stored_counts_tx(conn, thread_id));
  if (stored == 0) return {};
  std::int64_t row_count = 0, row_unread = 0;
  {
    auto st = TRY(
        sql::cached(conn, "SELECT message_count, unread_count FROM thread WHERE thread_id = ?1"));
    TRY(sql::bind_all(*st, thread_id));
    if (!TRY(sql::step(*st))) return {};
    row_count = TRY(sql::int64_col(*st, 0));
    row_unread = TRY(sql::int64_col(*st, 1));
  }
  const std::int64_t hint_count = hint ? hint->message_count : 0;
  const std::int64_t hint_unread = hint ? hint->unread_count : 0;
  const std::int64_t new_count = std::max({row_count, stored, hint_count});
  std::int64_t new_unread = 0;
  if (stored < new_count) {
    // Some messages of the thread are not stored: what is stored cannot lower the count.
    new_unread = std::max({stored_unread, row_unread, hint_unread});
  } else if (keep_higher_unread == KeepHigherUnread::Yes) {
    new_unread = std::max(stored_unread, row_unread);
  } else {
    new_unread = stored_unread;
  }
  if (new_count == row_count && new_unread == row_unread) return {};
  auto prior = TRY(prior_count_facet(conn, thread_id));
  TRY(sql::run_cached(
      conn, "UPDATE thread SET message_count = ?2, unread_count = ?3 WHERE thread_id = ?1",
      thread_id, new_count, new_unread));
  if (prior) {
    CountFacet next = *prior;
    next.unread = new_unread > 0;
    TRY(apply_count_transition(conn, prior, next));
  }
  return {};
}

}  // namespace orlin::store
