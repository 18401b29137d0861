/*
 * Checks the exact texts of StoreError and the helpers that turn optional addresses and JSON
 * errors into stored values and store errors. Expected strings are compared whole, so a change of
 * wording in a listed error breaks a test. The WAL text matters beyond display, because
 * is_wal_unsupported recognises its case by kind and text together.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orlin::store {
namespace {

TEST(StoreError, DisplayAndDebugFormsOfEveryKind) {
  struct Case {
    StoreError error;
    std::string display;
    std::string debug;
  };
  // The display form inserts the text unchanged, while the debug form quotes and escapes it: the
  // quote in the conflict case gains a backslash only there. schema_too_new takes the found
  // version first, here 14, then the expected 13.
  const std::vector<Case> cases = {
      {StoreError::open("x"), "failed to open store: x", "Open(\"x\")"},
      {StoreError::schema("y"), "schema error (version/layout mismatch): y", "Schema(\"y\")"},
      {StoreError::schema_too_new(14, 13),
       "store too new (db schema 14 > engine 13): this mailbox was created by a newer Orlin Mail "
       "\u2014 update the app",
       "SchemaTooNew { found: 14, expected: 13 }"},
      {StoreError::sqlite("database is locked"), "sqlite error: database is locked",
       "Sqlite(\"database is locked\")"},
      {StoreError::serde("bad"), "serialization error: bad", "Serde(\"bad\")"},
      {StoreError::corrupt("database disk image is malformed"),
       "corrupt persisted state: database disk image is malformed",
       "Corrupt(\"database disk image is malformed\")"},
      {StoreError::unavailable("busy", "m"), "store unavailable (busy): m",
       "Unavailable { class: \"busy\", message: \"m\" }"},
      {StoreError::key_unavailable(KeyClass::Missing),
       "store key unavailable (key-missing): this mailbox is encrypted and no store key was "
       "supplied",
       "KeyUnavailable { class: Missing }"},
      {StoreError::key_unavailable(KeyClass::Rejected),
       "store key unavailable (key-rejected): the store key does not unlock this mailbox",
       "KeyUnavailable { class: Rejected }"},
      {StoreError::not_found("t"), "not found: t", "NotFound(\"t\")"},
      {StoreError::conflict("c\"q"), "conflict: c\"q", "Conflict(\"c\\\"q\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Only a schema error whose text equals the reserved one counts. One extra space, a missing first
// character or another error kind with the same text must give false.
TEST(StoreError, WalUnsupportedIsOneExactSchemaText) {
  const std::string reserved = "checkpoint_wal: this store has no WAL";
  ASSERT_EQ(reserved.size(), 37u);
  EXPECT_TRUE(StoreError::schema(reserved).is_wal_unsupported());
  EXPECT_FALSE(StoreError::schema(reserved + " ").is_wal_unsupported());
  EXPECT_FALSE(StoreError::schema(reserved.substr(1)).is_wal_unsupported());
  EXPECT_FALSE(StoreError::open(reserved).is_wal_unsupported());
  EXPECT_FALSE(StoreError::sqlite(reserved).is_wal_unsupported());
}

}  // namespace
}  // namespace orlin::store

namespace orlin::store {
namespace {

TEST(JsonColumns, AnAbsentAddressIsSqlNullNotTheTextNull) {
  // Two layers are checked: the outer Result says the conversion worked, and the empty inner
  // optional stands for SQL NULL. The text null would be a present value instead.
  auto none = opt_json(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  auto some = opt_json(core::EmailAddress{"Ann", "ann@example.org"});
  ASSERT_TRUE(some);
  EXPECT_EQ(*some,
            std::optional<std::string>(R"({"display_name":"Ann","email":"ann@example.org"})"));
  EXPECT_EQ(serde_err(core::json::Error{"expected value", 1, 2}),
            StoreError::serde("expected value at line 1 column 2"));
}

}  // namespace
}  // namespace orlin::store
