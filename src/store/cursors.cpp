#include "store/cursors.h"

#include <array>
#include <set>

#include "core/json_fields.h"
#include "store/sql.h"

namespace orlin::store {

namespace {

std::string resync_key(std::string_view mailbox) {
  return std::string(kResyncSeenPrefix) + std::string(mailbox);
}

constexpr std::array<core::json::FieldSpec, 1> kResyncSeenFields{
    core::json::FieldSpec{"resync_seen", core::json::Presence::Required}};

Result<std::vector<std::string>, core::json::Error> read_resync_seen(const core::json::Value& v) {
  std::vector<std::string> entries;
  TRY(core::json::read_record(
      v, "struct ResyncSeenJson", kResyncSeenFields,
      [&](std::size_t, const core::json::Value& value) -> Result<void, core::json::Error> {
        entries = TRY(core::json::read_string_seq(value));
        return {};
      }));
  return entries;
}

}  // namespace

bool is_internal_cursor_key(std::string_view key) {
  return key == kHealMarkerKey || key == kGraphIdsMigratedKey ||
         key == kAttachmentFlagsRepairedKey ||
         key.starts_with(kResyncSeenPrefix) || key.starts_with(kImapIndexPrefix);
}

Result<void, StoreError> upsert_cursor_row(Connection& conn, std::string_view account_id,
                                           std::string_view key, std::string_view cursor_json) {
  return sql::run_cached(
      conn,
      "INSERT INTO engine_sync_cursor(account_id, mailbox, cursor_json, updated_at_ms) VALUES "
      "(?1, ?2, ?3, ?4) ON CONFLICT(account_id, mailbox) DO UPDATE SET cursor_json = "
      "excluded.cursor_json, updated_at_ms = excluded.updated_at_ms",
      account_id, key, cursor_json, sql::now_ms());
}

Result<void, StoreError> persist_cursor_on(Connection& conn, std::string_view account_id,
                                           std::string_view mailbox,
                                           const core::SyncCursor& cursor) {
  return upsert_cursor_row(conn, account_id, mailbox, core::to_json(cursor));
}

Result<std::optional<core::SyncCursor>, StoreError> load_cursor_on(Connection& conn,
                                                                   std::string_view account_id,
                                                                   std::string_view mailbox) {
  Statement st = TRY(sql::prepare(
      conn, "SELECT cursor_json FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox = ?2"));
  TRY(sql::bind_all(st, account_id, mailbox));
  if (!TRY(sql::step(st))) return std::optional<core::SyncCursor>{};
  auto parsed = core::parse_sync_cursor(TRY(sql::text_col(st, 0)));
  if (!parsed) return fail(StoreError::corrupt("cursor_json: " + parsed.error().text()));
  return std::optional<core::SyncCursor>(std::move(*parsed));
}

Result<std::vector<std::string>, StoreError> list_cursor_mailboxes_on(Connection& conn,
                                                                      std::string_view account_id) {
  Statement st = TRY(sql::prepare(
      conn, "SELECT mailbox FROM engine_sync_cursor WHERE account_id = ?1 ORDER BY mailbox"));
  TRY(sql::bind_all(st, account_id));
  std::vector<std::string> out;
  while (TRY(sql::step(st))) {
    std::string key = TRY(sql::text_col(st, 0));
    if (!is_internal_cursor_key(key)) out.push_back(std::move(key));
  }
  return out;
}

Result<std::optional<std::int64_t>, StoreError> last_mail_sync_at_ms_on(
    Connection& conn, std::string_view account_id) {
  Statement st = TRY(sql::prepare(
      conn, "SELECT mailbox, updated_at_ms FROM engine_sync_cursor WHERE account_id = ?1"));
  TRY(sql::bind_all(st, account_id));
  std::optional<std::int64_t> newest;
  while (TRY(sql::step(st))) {
    std::string key = TRY(sql::text_col(st, 0));
    if (is_internal_cursor_key(key)) continue;
    std::int64_t at = TRY(sql::int64_col(st, 1));
    if (!newest || at > *newest) newest = at;
  }
  return newest;
}

Result<void, StoreError> write_resync_seen(Connection& conn, std::string_view account_id,
                                           std::string_view mailbox,
                                           const std::vector<std::string>& entries) {
  std::string text;
  core::json::Writer w(text);
  w.begin_object().key("resync_seen").begin_array();
  for (const auto& e : entries) w.value(e);
  w.end_array().end_object();
  return upsert_cursor_row(conn, account_id, resync_key(mailbox), text);
}

Result<std::vector<std::string>, StoreError> parse_resync_seen(std::string_view key,
                                                               std::string_view text) {
  auto r = core::read_json_text(text, read_resync_seen);
  if (!r) {
    return fail(
        StoreError::corrupt(std::string(key) + ": unparseable re-seen set: " + r.error().text()));
  }
  return std::move(*r);
}

Result<void, StoreError> resync_seen_arm_on(Connection& conn, std::string_view account_id,
                                            std::string_view mailbox) {
  return write_resync_seen(conn, account_id, mailbox, {});
}

Result<void, StoreError> resync_seen_extend_on(Connection& conn, std::string_view account_id,
                                               std::string_view mailbox,
                                               const std::vector<std::string>& entries) {
  return sql::in_transaction(conn, [&]() -> Result<void, StoreError> {
    const std::string key = resync_key(mailbox);
    Statement st = TRY(sql::prepare(
        conn, "SELECT cursor_json FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox = ?2"));
    TRY(sql::bind_all(st, account_id, key));
    if (!TRY(sql::step(st))) {
      return fail(StoreError::not_found("no resync reconcile armed for " + std::string(account_id) +
                                        "/" + std::string(mailbox)));
    }
    const std::string text = TRY(sql::text_col(st, 0));
    auto stored = TRY(parse_resync_seen(key, text));
    std::set<std::string> all(stored.begin(), stored.end());
    all.insert(entries.begin(), entries.end());
    return write_resync_seen(conn, account_id, mailbox,
                             std::vector<std::string>(all.begin(), all.end()));
  });
}

Result<std::vector<std::pair<std::string, std::vector<std::string>>>, StoreError>
resync_seen_load_on(Connection& conn, std::string_view account_id) {
  // Only the keys under the prefix, by a range of the primary key: the account's other
  // bookkeeping rows (the IMAP index shards among them) are large and are not read.
  std::string end(kResyncSeenPrefix);
  ++end.back();
  Statement st = TRY(sql::prepare(
      conn,
      "SELECT mailbox, cursor_json FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox >= "
      "?2 AND mailbox < ?3 ORDER BY mailbox"));
  TRY(sql::bind_all(st, account_id, kResyncSeenPrefix, std::string_view(end)));
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  while (TRY(sql::step(st))) {
    std::string key = TRY(sql::text_col(st, 0));
    if (!key.starts_with(kResyncSeenPrefix)) continue;
    const std::string text = TRY(sql::text_col(st, 1));
    auto entries = TRY(parse_resync_seen(key, text));
    out.emplace_back(key.substr(kResyncSeenPrefix.size()), std::move(entries));
  }
  return out;
}

Result<void, StoreError> resync_seen_clear_on(Connection& conn, std::string_view account_id,
                                              std::string_view mailbox) {
  return sql::run(conn, "DELETE FROM engine_sync_cursor WHERE account_id = ?1 AND mailbox = ?2",
                  account_id, resync_key(mailbox));
}

Result<std::optional<std::string>, StoreError> get_provider_cursor_on(Connection& conn,
                                                                      std::string_view account_id,
                                                                      std::string_view capability) {
  auto st = conn.prepare(
      "SELECT cursor FROM provider_sync_cursor WHERE account_id = ?1 AND capability = ?2");
  if (!st) return fail(StoreError::sqlite(st.error().message));
  auto b = st->bind(1, account_id);
  if (b) b = st->bind(2, capability);
  if (!b) return fail(StoreError::sqlite(b.error().message));
  auto r = st->step();
  if (!r) return fail(StoreError::sqlite(r.error().message));
  if (!*r) return std::optional<std::string>{};
  auto text = st->get_text(0);
  if (!text) return fail(StoreError::sqlite(text.error().message));
  return std::optional<std::string>(std::move(*text));
}

Result<void, StoreError> set_provider_cursor_on(Connection& conn, std::string_view account_id,
                                                std::string_view capability,
                                                std::string_view cursor) {
  return sql::run(conn,
                  "INSERT INTO provider_sync_cursor(account_id, capability, cursor, "
                  "updated_at_ms) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(account_id, capability) DO "
                  "UPDATE SET cursor = excluded.cursor, updated_at_ms = excluded.updated_at_ms",
                  account_id, capability, cursor, sql::now_ms());
}

Result<void, StoreError> clear_provider_cursor_on(Connection& conn, std::string_view account_id,
                                                  std::string_view capability) {
  return sql::run(conn,
                  "DELETE FROM provider_sync_cursor WHERE account_id = ?1 AND capability = ?2",
                  account_id, capability);
}

}  // namespace orlin::store
