/*
 * Checks the settings JSON, the effect of patches and the timestamp form. The patch table runs
 * each row through the real path: text is read by `read_account_settings_patch`, applied to a
 * fresh `stored()` record and written with `to_json`, so a row compares the whole resulting
 * document and shows settings that changed by accident as well as those meant to. Rows that must
 * be refused compare the reader's error text instead.
 */
#include "core/settings/account_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/provider/model.h"

namespace orlin::core {
namespace {

using namespace std::chrono_literals;

// A starting record whose texts and out-of-office fields are mostly set while both top-level flags
// stay false, so that a patch which drops, clears or switches on something shows in the JSON.
// `internal_html` is left absent.
AccountSettings stored() {
  AccountSettings s;
  s.signature_html = "<b>old</b>";
  s.autonomy_level = "t1";
  s.out_of_office.enabled = true;
  s.out_of_office.start = "2024-05-01T09:00:00Z";
  s.out_of_office.end = "2024-05-03T17:00:00Z";
  s.out_of_office.external_html = "<p>away</p>";
  s.out_of_office.external_audience = OooAudience::All;
  s.out_of_office.subject = "Away";
  s.updated_at = "2024-04-01T00:00:00+00:00";
  return s;
}

TEST(AccountSettings, WritesDefaultAndFullRecords) {
  // Absent texts vanish from the output, while the flags, the out-of-office object and its
  // audience are written even at their defaults.
  EXPECT_EQ(to_json(AccountSettings{}),
            R"({"auto_archive":false,"out_of_office":{"enabled":false,"external_audience":"none"},)"
            R"("rules_scope_granted":false})");
  AccountSettings full = stored();
  full.auto_archive = true;
  full.rules_scope_granted = true;
  EXPECT_EQ(to_json(full),
            R"({"signature_html":"<b>old</b>","autonomy_level":"t1","auto_archive":true,)"
            R"("out_of_office":{"enabled":true,"start":"2024-05-01T09:00:00Z","end":)"
            R"("2024-05-03T17:00:00Z","external_html":"<p>away</p>","external_audience":"all",)"
            R"("subject":"Away"},"rules_scope_granted":true,"updated_at":)"
            R"("2024-04-01T00:00:00+00:00"})");
}

TEST(AccountSettings, PatchesReplaceOnlyWhatTheyCarry) {
  // Made by the writer itself, so the rows that use it say only that a patch changed nothing; the
  // exact JSON is pinned by the literals elsewhere.
  const std::string unchanged = to_json(stored());
  struct Case {
    std::string_view name;
    std::string_view patch;
    std::string expected;  // the settings after the patch, or "err <reader error>"
  };
  // In the array rows position picks the setting: in `[null,"t2",true]` the null leaves the
  // signature, "t2" becomes the autonomy level and true the auto-archive flag, and the two values
  // not given change nothing.
  const Case cases[] = {
      {"empty object", "{}", unchanged},
      {"empty array", "[]", unchanged},
      {"null cannot clear a text", R"({"signature_html":null,"autonomy_level":null})", unchanged},
      {"an empty signature is stored as such", R"({"signature_html":""})",
       R"({"signature_html":"","autonomy_level":"t1","auto_archive":false,"out_of_office":)"
       R"({"enabled":true,"start":"2024-05-01T09:00:00Z","end":"2024-05-03T17:00:00Z",)"
       R"("external_html":"<p>away</p>","external_audience":"all","subject":"Away"},)"
       R"("rules_scope_granted":false,"updated_at":"2024-04-01T00:00:00+00:00"})"},
      {"out of office replaced whole", R"({"out_of_office":{"enabled":false}})",
       R"({"signature_html":"<b>old</b>","autonomy_level":"t1","auto_archive":false,)"
       R"("out_of_office":{"enabled":false,"external_audience":"none"},)"
       R"("rules_scope_granted":false,"updated_at":"2024-04-01T00:00:00+00:00"})"},
      {"consent set, a given time ignored",
       R"({"rules_scope_granted":true,"updated_at":"2030-01-01T00:00:00+00:00"})",
       R"({"signature_html":"<b>old</b>","autonomy_level":"t1","auto_archive":false,)"
       R"("out_of_office":{"enabled":true,"start":"2024-05-01T09:00:00Z","end":)"
       R"("2024-05-03T17:00:00Z","external_html":"<p>away</p>","external_audience":"all",)"
       R"("subject":"Away"},"rules_scope_granted":true,"updated_at":"2024-04-01T00:00:00+00:00"})"},
      {"array of three", R"([null,"t2",true])",
       R"({"signature_html":"<b>old</b>","autonomy_level":"t2","auto_archive":true,)"
       R"("out_of_office":{"enabled":true,"start":"2024-05-01T09:00:00Z","end":)"
       R"("2024-05-03T17:00:00Z","external_html":"<p>away</p>","external_audience":"all",)"
       R"("subject":"Away"},"rules_scope_granted":false,"updated_at":"2024-04-01T00:00:00+00:00"})"},
      {"out of office without enabled", R"({"auto_archive":true,"out_of_office":{"subject":"x"}})",
       "err missing field `enabled`"},
      {"array of six", "[null,null,null,null,null,null]",
       "err invalid length 6, expected 5 elements in sequence"},
      {"wrong type", R"({"auto_archive":"yes"})",
       "err invalid type: string \"yes\", expected a boolean"},
      {"repeated key", R"({"auto_archive":true,"auto_archive":false})",
       "err duplicate field `auto_archive`"},
      {"not a record", "5", "err invalid type: integer `5`, expected struct AccountSettingsPatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto patch = read_json_text(c.patch, read_account_settings_patch);
    if (!patch) {
      // The "err " prefix keeps the two outcomes apart: an unexpected refusal cannot equal an
      // expected JSON document, and an unexpected success cannot equal an error row.
      EXPECT_EQ("err " + patch.error().text(), c.expected);
      continue;
    }
    AccountSettings s = stored();
    s.apply_patch(*patch);
    EXPECT_EQ(to_json(s), c.expected);
  }
}

TEST(AccountSettings, TimestampsUseAnExplicitUtcOffset) {
  // A whole second, 09:30:00; each added duration then needs 3, 6 or 9 fraction digits to be shown
  // exactly.
  const json::SysNanos base{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 9h + 30min};
  EXPECT_EQ(settings_timestamp(base), "2024-05-01T09:30:00+00:00");
  EXPECT_EQ(settings_timestamp(base + 250ms), "2024-05-01T09:30:00.250+00:00");
  EXPECT_EQ(settings_timestamp(base + 1us), "2024-05-01T09:30:00.000001+00:00");
  EXPECT_EQ(settings_timestamp(base + 7ns), "2024-05-01T09:30:00.000000007+00:00");
}

}  // namespace
}  // namespace orlin::core
