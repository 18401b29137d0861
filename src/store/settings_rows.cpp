/*
 * Loads one account's settings from its row and writes them back after a patch. The out-of-office
 * part travels as JSON text in a single column, while the other settings have columns of their
 * own. The write path calls the read path first, so a patch lands on the stored values or on the
 * defaults, and a failed read ends the write before its SQL runs.
 */
#include "store/settings_rows.h"

#include "store/sql.h"

namespace orlin::store {

Result<core::AccountSettings, StoreError> get_settings_on(Connection& conn,
                                                          std::string_view account_id) {
  Statement st = TRY(sql::prepare(conn,
                                  "SELECT signature_html, autonomy_level, auto_archive, ooo_json, "
                                  "rules_scope_granted, updated_at FROM account_settings WHERE "
                                  "account_id = ?1"));
  TRY(sql::bind_all(st, account_id));
  core::AccountSettings s;
  // A missing row is a success: the untouched default object goes back, and an upsert for a new
  // account patches that same object.
  if (!TRY(sql::step(st))) return s;
  // Result columns count from 0 in SELECT order, so changing the column list means renumbering
  // these reads.
  s.signature_html = TRY(sql::opt_text_col(st, 0));
  s.autonomy_level = TRY(sql::opt_text_col(st, 1));
  s.auto_archive = TRY(sql::int64_col(st, 2)) != 0;
  const std::string ooo = TRY(sql::text_col(st, 3));
  s.rules_scope_granted = TRY(sql::int64_col(st, 4)) != 0;
  s.updated_at = TRY(sql::opt_text_col(st, 5));
  // "{}" is what the column holds before any out-of-office was stored.
  if (ooo != "{}") {
    auto parsed = core::read_json_text(ooo, core::read_out_of_office);
    if (!parsed) {
      return fail(StoreError::corrupt("account_settings.ooo_json for " + std::string(account_id) +
                                      " is unparseable: " + parsed.error().text()));
    }
    s.out_of_office = std::move(*parsed);
  }
  return s;
}

Result<core::AccountSettings, StoreError> upsert_settings_on(
    Connection& conn, std::string_view account_id, const core::AccountSettingsPatch& patch,
    core::json::SysNanos now) {
  core::AccountSettings s = TRY(get_settings_on(conn, account_id));
  s.apply_patch(patch);
  s.updated_at = core::settings_timestamp(now);
  // Both the insert and the conflict branch write the whole merged object, so a column left out of
  // the read above would be reset to its default here.
  TRY(sql::run(conn,
               "INSERT INTO account_settings (account_id, signature_html, autonomy_level, "
               "auto_archive, ooo_json, rules_scope_granted, updated_at) VALUES (?1, ?2, ?3, ?4, "
               "?5, ?6, ?7) ON CONFLICT(account_id) DO UPDATE SET signature_html = "
               "excluded.signature_html, autonomy_level = excluded.autonomy_level, auto_archive = "
               "excluded.auto_archive, ooo_json = excluded.ooo_json, rules_scope_granted = "
               "excluded.rules_scope_granted, updated_at = excluded.updated_at",
               account_id, s.signature_html, s.autonomy_level, s.auto_archive,
               core::to_json(s.out_of_office), s.rules_scope_granted, s.updated_at));
  return s;
}

}  // namespace orlin::store
