#pragma once
// Per-account settings (`account_settings`): the signature, autonomy level, auto-archive
// flag, out-of-office reply and the consent flag for the optional mailbox-settings scope.
//
// An account without a row has the default settings. A row whose `ooo_json` is still the
// column's own default "{}" reads as "no out-of-office set" (so such a row can be read and
// overwritten); any other out-of-office text that does not read is Corrupt
// "account_settings.ooo_json for <account> is unparseable: ...", and an upsert then
// writes nothing.
//
// An upsert reads, applies the patch, stamps `updated_at` and writes the row back in place,
// without a transaction: the caller's store lock keeps the read and the write together.

#include <string_view>

#include "core/json_write.h"
#include "core/settings/account_settings.h"
#include "store/db.h"
#include "store/store.h"

namespace orlin::store {

Result<core::AccountSettings, StoreError> get_settings_on(Connection& conn,
                                                          std::string_view account_id);
// The settings as written, `updated_at` being `now` in the store's RFC 3339 form.
Result<core::AccountSettings, StoreError> upsert_settings_on(
    Connection& conn, std::string_view account_id, const core::AccountSettingsPatch& patch,
    core::json::SysNanos now);

}  // namespace orlin::store
