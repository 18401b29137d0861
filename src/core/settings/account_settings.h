#pragma once
// An account's persisted settings and the patch in which the host changes them.
//
// The store reads the current settings (the default record when there are none), applies
// the host's patch with `apply_patch`, stamps `updated_at` with `settings_timestamp` and
// writes the result back. `AccountSettings` is only written as JSON ("settings" event);
// `AccountSettingsPatch` is only read (the `patch` of "set_settings").
// Plain values; any thread.

#include <optional>
#include <string>

#include "core/json.h"
#include "core/json_write.h"
#include "core/result.h"
#include "core/settings/out_of_office.h"

namespace orlin::core {

// Every field optional; an absent field leaves its setting unchanged.
struct AccountSettingsPatch {
  std::optional<std::string> signature_html;
  std::optional<std::string> autonomy_level;
  std::optional<bool> auto_archive;
  std::optional<OutOfOffice> out_of_office;  // replaces the stored record whole
  std::optional<bool> rules_scope_granted;

  bool operator==(const AccountSettingsPatch&) const = default;
};

struct AccountSettings {
  std::optional<std::string> signature_html;  // HTML; left out when absent
  std::optional<std::string> autonomy_level;  // free text, not interpreted here
  bool auto_archive = false;
  OutOfOffice out_of_office;         // always written as a nested object
  bool rules_scope_granted = false;  // consent to the opt-in mailbox-settings scope
  // Time of the last applied patch, set by the store only: RFC 3339 in UTC with "+00:00".
  std::optional<std::string> updated_at;

  // Replaces each setting the patch carries with a copy of its value. Texts can be set but
  // never cleared; the out-of-office record is replaced whole; `updated_at` is untouched.
  void apply_patch(const AccountSettingsPatch& patch);

  bool operator==(const AccountSettings&) const = default;
};

// The form of `updated_at`: UTC, 0, 3, 6 or 9 fraction digits as the instant needs, offset
// written "+00:00".
std::string settings_timestamp(json::SysNanos t);

void write_json(json::Writer& w, const AccountSettings& v);

// Object (the five keys; null and missing both leave a field absent; unknown keys, such as
// `updated_at`, skipped; repeated keys refused) or array of at most five values.
Result<AccountSettingsPatch, json::Error> read_account_settings_patch(const json::Value& v);

}  // namespace orlin::core
