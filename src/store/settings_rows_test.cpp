/*
 * Exercises reading and patching of account settings against a test database. Each test gets a
 * fresh fixture, writes through the upsert or through raw SQL, and then checks the returned
 * object, a second read or the raw column text. Raw SQL sets up states the upsert does not produce
 * itself, such as a bare "{}" or unreadable out-of-office text.
 */
#include "store/settings_rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "store/mail_test_support.h"

namespace orlin::store {
namespace {

using testing::exec;
using testing::MailDb;
using testing::query_text;

// Takes milliseconds since the Unix epoch; the widening to nanoseconds is exact.
core::json::SysNanos at(std::int64_t ms) {
  return core::json::SysNanos(std::chrono::milliseconds(ms));
}

class Settings : public ::testing::Test {
 protected:
  Connection& conn() { return db_.conn(); }
  MailDb db_;
};

TEST_F(Settings, AnAccountWithoutARowHasTheDefaults) {
  auto s = get_settings_on(conn(), "acct");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, core::AccountSettings{});
}

TEST_F(Settings, PatchesChangeOnlyWhatTheyCarry) {
  core::AccountSettingsPatch first;
  first.signature_html = "<p>sig</p>";
  first.autonomy_level = "suggest";
  first.rules_scope_granted = true;
  core::OutOfOffice ooo;
  ooo.enabled = true;
  ooo.subject = "Away";
  ooo.external_audience = core::OooAudience::Contacts;
  first.out_of_office = ooo;
  // 1'700'000'000'000 ms is a whole number of seconds, so the expected stamp has no fraction. The
  // second upsert is 500 ms later and its stamp ends in ".500" before the offset.
  auto written = upsert_settings_on(conn(), "acct", first, at(1'700'000'000'000));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->updated_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(*get_settings_on(conn(), "acct"), *written);

  core::AccountSettingsPatch second;
  // Only this field is set, so the other values expected below must come from the stored row.
  second.auto_archive = true;
  auto again = upsert_settings_on(conn(), "acct", second, at(1'700'000'000'500));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signature_html, "<p>sig</p>");
  EXPECT_EQ(again->autonomy_level, "suggest");
  EXPECT_TRUE(again->rules_scope_granted);
  EXPECT_TRUE(again->auto_archive);
  EXPECT_EQ(again->out_of_office, ooo);
  EXPECT_EQ(again->updated_at, "2023-11-14T22:13:20.500+00:00");

  // A new out-of-office value replaces the stored one whole: the subject goes.
  core::AccountSettingsPatch third;
  third.out_of_office = core::OutOfOffice{};
  auto replaced = upsert_settings_on(conn(), "acct", third, at(1'700'000'001'000));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->out_of_office.subject, std::nullopt);
  // A default out-of-office is written with its fields spelled out and the absent subject omitted,
  // so it differs from the column's own "{}".
  EXPECT_EQ(query_text(conn(), "SELECT ooo_json FROM account_settings"),
            R"({"enabled":false,"external_audience":"none"})");
  // Three upserts for one account leave one row, which shows that the conflict branch updates in
  // place.
  EXPECT_EQ(testing::query_int(conn(), "SELECT count(*) FROM account_settings"), 1);
}

TEST_F(Settings, TheColumnDefaultReadsAsNoOutOfOfficeAndCanBeOverwritten) {
  // Leaving ooo_json out of the insert makes the database fill in the column default.
  exec(conn(), "INSERT INTO account_settings(account_id, signature_html) VALUES ('acct', 'x')");
  EXPECT_EQ(query_text(conn(), "SELECT ooo_json FROM account_settings"), "{}");
  auto s = get_settings_on(conn(), "acct");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->out_of_office, core::OutOfOffice{});
  EXPECT_EQ(s->signature_html, "x");
  core::AccountSettingsPatch patch;
  patch.auto_archive = true;
  auto written = upsert_settings_on(conn(), "acct", patch, at(0));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->signature_html, "x");
}

TEST_F(Settings, AnyOtherUnreadableOutOfOfficeIsCorruptAndNotOverwritten) {
  // "{ }" is the same empty object to JSON, but the read compares the text with "{}" exactly, so
  // the extra space sends it to the parser, which rejects it.
  for (const char* text : {"{ }", R"({"subject":"x"})", "not json"}) {
    SCOPED_TRACE(text);
    // Each round inserts the same account id, which would conflict with the row of the round
    // before.
    exec(conn(), "DELETE FROM account_settings");
    exec(conn(),
         std::string("INSERT INTO account_settings(account_id, ooo_json) VALUES ('acct', '") +
             text + "')");
    auto s = get_settings_on(conn(), "acct");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, StoreError::Kind::Corrupt);
    EXPECT_EQ(s.error().text.rfind("account_settings.ooo_json for acct is unparseable: ", 0), 0u)
        << s.error().text;
    // Even an empty patch fails, because the upsert reads first and passes on the read's error
    // unchanged.
    auto w = upsert_settings_on(conn(), "acct", core::AccountSettingsPatch{}, at(0));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), s.error());
    EXPECT_EQ(query_text(conn(), "SELECT ooo_json FROM account_settings"), text);
  }
}

}  // namespace
}  // namespace orlin::store
