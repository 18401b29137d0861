/*
 * Carries a settings change from JSON into the stored record and writes that record back out as
 * JSON. The reader collects the whole patch before returning it, so a bad value yields an error
 * and no partial patch; `apply_patch` then copies in only what is present. Nothing here sets
 * `updated_at`: `settings_timestamp` just makes the text for whoever does.
 */
#include "core/settings/account_settings.h"

#include <array>

#include "core/json_fields.h"

namespace orlin::core {
namespace {

using json::Error;
using json::FieldSpec;
using json::Presence;
using json::Value;

// The order is shared with the switch in `read_account_settings_patch`, which gets an index into
// this table; moving an entry without its case would put values in the wrong setting.
constexpr std::array<FieldSpec, 5> kPatchFields = {{
    {"signature_html", Presence::Defaulted},
    {"autonomy_level", Presence::Defaulted},
    {"auto_archive", Presence::Defaulted},
    {"out_of_office", Presence::Defaulted},
    {"rules_scope_granted", Presence::Defaulted},
}};

}  // namespace

void AccountSettings::apply_patch(const AccountSettingsPatch& patch) {
  if (patch.signature_html) signature_html = *patch.signature_html;
  if (patch.autonomy_level) autonomy_level = *patch.autonomy_level;
  // Tests presence, not the value: a carried `false` still turns the setting off.
  if (patch.auto_archive) auto_archive = *patch.auto_archive;
  if (patch.out_of_office) out_of_office = *patch.out_of_office;
  if (patch.rules_scope_granted) rules_scope_granted = *patch.rules_scope_granted;
}

std::string settings_timestamp(json::SysNanos t) {
  std::string out = json::format_rfc3339_auto(t);
  if (out.ends_with('Z')) {
    out.pop_back();
    out += "+00:00";
  }
  return out;
}

void write_json(json::Writer& w, const AccountSettings& v) {
  w.begin_object();
  w.field_if("signature_html", v.signature_html);
  w.field_if("autonomy_level", v.autonomy_level);
  w.field("auto_archive", v.auto_archive);
  w.key("out_of_office");
  write_json(w, v.out_of_office);
  w.field("rules_scope_granted", v.rules_scope_granted);
  w.field_if("updated_at", v.updated_at);
  w.end_object();
}

Result<AccountSettingsPatch, Error> read_account_settings_patch(const Value& v) {
  AccountSettingsPatch out;
  // null and a missing key both leave a setting alone: a patch cannot clear one.
  TRY(json::read_record(
      v, "struct AccountSettingsPatch", kPatchFields,
      [&out](std::size_t i, const Value& f) -> Result<void, Error> {
        switch (i) {
          case 0:
            out.signature_html = TRY(json::read_optional<std::string>(f, json::read_string));
            break;
          case 1:
            out.autonomy_level = TRY(json::read_optional<std::string>(f, json::read_string));
            break;
          case 2:
            out.auto_archive = TRY(json::read_optional<bool>(f, json::read_bool));
            break;
          case 3:
            out.out_of_office = TRY(json::read_optional<OutOfOffice>(f, read_out_of_office));
            break;
          // Index 4, the table's last entry; a sixth entry without its own case would land here
          // too.
          default:
            out.rules_scope_granted = TRY(json::read_optional<bool>(f, json::read_bool));
            break;
        }
        return {};
      }));
  return out;
}

}  // namespace orlin::core
