#include "store/imap_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/mail_test_support.h"
#include "store/record_fixtures.h"

namespace orlin::store {
namespace {

using testing::exec;
using testing::MailDb;
using testing::query_column;
using testing::query_text;

ImapIndexEntry entry(std::string k) {
  return ImapIndexEntry{core::json::Value(core::json::Value::Object{{"k", std::move(k)}})};
}

std::vector<std::pair<std::uint32_t, ImapIndexEntry>> entries(std::vector<std::uint32_t> uids) {
  std::vector<std::pair<std::uint32_t, ImapIndexEntry>> out;
  for (auto u : uids) out.emplace_back(u, entry("e" + std::to_string(u)));
  return out;
}

TEST(ImapIndexKeys, ShardKeysAndTheirParsing) {
  EXPECT_EQ(imap_index_shard_key("INBOX", 0), "__imap_index/INBOX/0");
  EXPECT_EQ(imap_index_shard_key("INBOX", 1023), "__imap_index/INBOX/0");
  EXPECT_EQ(imap_index_shard_key("INBOX", 1024), "__imap_index/INBOX/1");
  EXPECT_EQ(imap_index_shard_key("INBOX", 1500), "__imap_index/INBOX/1");
  EXPECT_EQ(imap_index_shard_key("A/B", 4294967295u), "__imap_index/A/B/4194303");
  struct Case {
    const char* key;
    std::optional<std::pair<std::string, std::uint32_t>> parsed;
  };
  for (const auto& c : std::vector<Case>{
           {"__imap_index/INBOX/3", std::pair<std::string, std::uint32_t>{"INBOX", 3}},
           {"__imap_index/INBOX/Sub/+7", std::pair<std::string, std::uint32_t>{"INBOX/Sub", 7}},
           {"__imap_index//0", std::pair<std::string, std::uint32_t>{"", 0}},
           {"__imap_index/INBOX/4294967296", std::nullopt},
           {"__imap_index/INBOX/x1", std::nullopt},
           {"__imap_index/INBOX/", std::nullopt},
           {"__imap_index/INBOX", std::nullopt},
           {"INBOX/1", std::nullopt},
       }) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(parse_imap_index_key(c.key), c.parsed);
  }
}

class ImapIndex : public ::testing::Test {
 protected:
  void apply(const std::string& mailbox, std::uint32_t validity, std::vector<std::uint32_t> up,
             std::vector<std::uint32_t> removed = {}) {
    auto r =
        imap_index_apply_on(conn(), "acct", mailbox, validity, entries(std::move(up)), removed);
    ASSERT_TRUE(r) << r.error().display();
  }
  std::vector<std::string> keys() {
    return query_column(conn(), "SELECT mailbox FROM engine_sync_cursor ORDER BY mailbox");
  }
  std::vector<std::uint32_t> uids_of(const std::string& mailbox) {
    auto loaded = imap_index_load_on(conn(), "acct");
    EXPECT_TRUE(loaded);
    std::vector<std::uint32_t> out;
    for (const auto& m : *loaded) {
      if (m.mailbox != mailbox) continue;
      for (const auto& [uid, e] : m.entries) out.push_back(uid);
    }
    return out;
  }
  Connection& conn() { return db_.conn(); }
  MailDb db_;
};

TEST_F(ImapIndex, ShardsOf1024UidsRoundTrip) {
  apply("INBOX", 7, {3000, 5, 1024, 1023});
  EXPECT_EQ(keys(), (std::vector<std::string>{"__imap_index/INBOX/0", "__imap_index/INBOX/1",
                                              "__imap_index/INBOX/2"}));
  EXPECT_EQ(query_text(conn(),
                       "SELECT cursor_json FROM engine_sync_cursor WHERE mailbox = "
                       "'__imap_index/INBOX/0'"),
            R"({"uid_validity":7,"entries":{"5":{"k":"e5"},"1023":{"k":"e1023"}}})");
  auto loaded = imap_index_load_on(conn(), "acct");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].mailbox, "INBOX");
  EXPECT_EQ((*loaded)[0].uid_validity, 7u);
  EXPECT_EQ((*loaded)[0].entries, entries({5, 1023, 1024, 3000}));
  // Shard 10 sorts before shard 2 as text; entries still come in UID order.
  apply("INBOX", 7, {10 * 1024});
  EXPECT_EQ(uids_of("INBOX"), (std::vector<std::uint32_t>{5, 1023, 1024, 3000, 10240}));
  EXPECT_EQ(*imap_index_load_on(conn(), "nobody"), std::vector<ImapIndexMailbox>{});
}

TEST_F(ImapIndex, OnlyChangedShardsAreRewrittenAndEmptiedOnesDeleted) {
  apply("INBOX", 7, {5, 2000});
  exec(conn(), "UPDATE engine_sync_cursor SET updated_at_ms = 1");
  apply("INBOX", 7, {}, {6, 2000});  // 6 is not stored; 2000 empties shard 1
  EXPECT_EQ(keys(), std::vector<std::string>{"__imap_index/INBOX/0"});
  EXPECT_EQ(query_text(conn(), "SELECT updated_at_ms FROM engine_sync_cursor"), "1");
  // Removed and upserted in one set: the upsert wins; of two upserts the later one.
  auto r = imap_index_apply_on(conn(), "acct", "INBOX", 7, {{5, entry("a")}, {5, entry("b")}}, {5});
  ASSERT_TRUE(r);
  EXPECT_EQ((*imap_index_load_on(conn(), "acct"))[0].entries,
            (std::vector<std::pair<std::uint32_t, ImapIndexEntry>>{{5, entry("b")}}));
}

TEST_F(ImapIndex, AWriteReadsOnlyTheShardsItChanges) {
  apply("INBOX", 7, {1, 2000, 5000});
  // A shard this write does not touch is neither read nor rewritten, even when it would
  // not parse: the write costs what it changes, not the size of the mailbox's index.
  exec(conn(), "UPDATE engine_sync_cursor SET cursor_json = 'x' WHERE mailbox = "
               "'__imap_index/INBOX/4'");
  apply("INBOX", 7, {2001}, {1});
  EXPECT_EQ(keys(), (std::vector<std::string>{"__imap_index/INBOX/1", "__imap_index/INBOX/4"}));
  EXPECT_EQ(query_text(conn(),
                       "SELECT cursor_json FROM engine_sync_cursor WHERE mailbox = "
                       "'__imap_index/INBOX/1'"),
            R"({"uid_validity":7,"entries":{"2000":{"k":"e2000"},"2001":{"k":"e2001"}}})");
  EXPECT_EQ(query_text(conn(),
                       "SELECT cursor_json FROM engine_sync_cursor WHERE mailbox = "
                       "'__imap_index/INBOX/4'"),
            "x");
}

// A rewrite copies the entries it leaves alone from the stored text without building their
// tree: each must come back as the parser reads it, whatever form the text takes.
TEST_F(ImapIndex, ARewriteKeepsTheEntriesItLeavesAlone) {
  struct Case {
    const char* name;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"as written here",
       R"({"uid_validity":7,"entries":{"1":{"k":"a","n":[1,-20,0,-0,true,false,null,{},[]]},)"
       R"("2":"x","3":17,"4":[{"a":{"b":[[]]}}]}})"},
      {"white space",
       "{ \"uid_validity\" : 7 ,\n\"entries\" : { \"1\" : { \"k\" : [ 1 , 2 ] } } }"},
      {"fields in the other order", R"({"entries":{"1":{"k":"a"}},"uid_validity":7})"},
      {"escapes and other scripts",
       "{\"uid_validity\":7,\"entries\":{\"1\":{\"k\":\"\\u00e9\\\"\\\\\\/\\n\\t \xC3\xA9 "
       "\xF0\x9F\x98\x80 \\u20AC\"}}}"},
      {"an escaped surrogate pair", R"({"uid_validity":7,"entries":{"1":{"k":"\ud83d\ude00"}}})"},
      {"fractions and exponents",
       R"({"uid_validity":7,"entries":{"1":{"d":1.5,"e":2e3,"f":-0.25E-2}}})"},
      {"integers of 19 and 20 digits",
       R"({"uid_validity":7,"entries":{"1":{"n":1234567890123456789,"m":12345678901234567890}}})"},
      {"a UID given twice and with leading zeros",
       R"({"uid_validity":7,"entries":{"1":{"k":"a"},"2":"y","01":{"k":"b"}}})"},
      {"an escaped UID", R"({"uid_validity":7,"entries":{"\u0031":{"k":"a"}}})"},
      {"no entries", R"({"uid_validity":7,"entries":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(conn(), "DELETE FROM engine_sync_cursor");
    testing::insert_cursor(conn(), "acct", "__imap_index/INBOX/0", c.stored, 1);
    auto expected = parse_imap_index_shard("k", c.stored);
    ASSERT_TRUE(expected) << expected.error().text;
    expected->entries.erase(2);
    expected->entries.insert_or_assign(9, entry("e9").value);
    apply("INBOX", 7, {9}, {2});
    auto stored = parse_imap_index_shard(
        "k", query_text(conn(), "SELECT cursor_json FROM engine_sync_cursor"));
    ASSERT_TRUE(stored) << stored.error().text;
    EXPECT_EQ(*stored, *expected);
  }
  // What this store wrote comes back byte for byte, the new entry in UID order.
  EXPECT_EQ(query_text(conn(), "SELECT cursor_json FROM engine_sync_cursor"),
            R"({"uid_validity":7,"entries":{"9":{"k":"e9"}}})");
  exec(conn(), "DELETE FROM engine_sync_cursor");
  testing::insert_cursor(conn(), "acct", "__imap_index/INBOX/0", cases[0].stored, 1);
  apply("INBOX", 7, {0, 2});
  EXPECT_EQ(query_text(conn(), "SELECT cursor_json FROM engine_sync_cursor"),
            R"({"uid_validity":7,"entries":{"0":{"k":"e0"},"1":{"k":"a","n":[1,-20,0,-0,true,)"
            R"(false,null,{},[]]},"2":{"k":"e2"},"3":17,"4":[{"a":{"b":[[]]}}]}})");
}

// A shard the write must change but cannot read fails the write (and changes nothing), with
// the parser's words, however little of it is wrong.
TEST_F(ImapIndex, ARewriteOfADamagedShardFails) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "x"},
      {"text after the shard", R"({"uid_validity":7,"entries":{}}x)"},
      {"a control character", "{\"uid_validity\":7,\"entries\":{\"1\":\"a\x01\"}}"},
      {"malformed UTF-8", "{\"uid_validity\":7,\"entries\":{\"1\":\"a\xC3(\"}}"},
      {"a lone surrogate", R"({"uid_validity":7,"entries":{"1":"\ud800"}})"},
      {"a bad escape", R"({"uid_validity":7,"entries":{"1":"\x41"}})"},
      {"a cut literal", R"({"uid_validity":7,"entries":{"1":tru}})"},
      {"a leading zero", R"({"uid_validity":7,"entries":{"1":01}})"},
      {"a UID that is no number", R"({"uid_validity":7,"entries":{"a":1}})"},
      {"a missing comma", R"({"uid_validity":7,"entries":{"1":[1 2]}})"},
      {"an unclosed entry", R"({"uid_validity":7,"entries":{"1":{"k":1})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    exec(conn(), "DELETE FROM engine_sync_cursor");
    testing::insert_cursor(conn(), "acct", "__imap_index/INBOX/0", text, 1);
    auto parsed = parse_imap_index_shard("__imap_index/INBOX/0", text);
    ASSERT_FALSE(parsed);
    auto r = imap_index_apply_on(conn(), "acct", "INBOX", 7, entries({5}), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Corrupt);
    EXPECT_EQ(r.error().text, parsed.error().text);
    EXPECT_EQ(query_text(conn(), "SELECT cursor_json FROM engine_sync_cursor"), text);
  }
}

TEST_F(ImapIndex, ANewUidValidityDropsTheOldShards) {
  apply("INBOX", 7, {5, 2000});
  apply("INBOX", 8, {});
  EXPECT_EQ(keys(), std::vector<std::string>{});
  apply("INBOX", 7, {5, 2000});
  apply("INBOX", 8, {3});
  auto loaded = imap_index_load_on(conn(), "acct");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)[0].uid_validity, 8u);
  EXPECT_EQ(uids_of("INBOX"), std::vector<std::uint32_t>{3});
}

// The mailbox's first shard tells a write into a later one whether the UIDVALIDITY changed:
// from its head when it opens as written here, else from its whole text.
TEST_F(ImapIndex, TheFirstShardTellsAWriteElsewhereWhetherTheUidValidityChanged) {
  struct Case {
    const char* name;
    std::string first;                // shard 0 as stored
    std::uint32_t write;              // the UIDVALIDITY of a write into shard 4
    std::vector<std::uint32_t> uids;  // stored afterwards
  };
  const std::string written = R"({"uid_validity":7,"entries":{"1":{"k":"e1"}}})";
  const std::string reordered = R"({"entries":{"1":{"k":"e1"}},"uid_validity":7})";
  const std::vector<Case> cases = {
      {"as written, same", written, 7, {1, 5000}},
      {"as written, changed", written, 8, {5000}},
      {"other order, same", reordered, 7, {1, 5000}},
      {"other order, changed", reordered, 8, {5000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(conn(), "DELETE FROM engine_sync_cursor");
    testing::insert_cursor(conn(), "acct", "__imap_index/INBOX/0", c.first, 1);
    apply("INBOX", c.write, {5000});
    EXPECT_EQ(uids_of("INBOX"), c.uids);
  }
}

TEST_F(ImapIndex, AMailboxNamedLikeAPrefixIsLeftAlone) {
  apply("INBOX", 7, {1});
  apply("INBOX/Sub", 9, {2});
  apply("INBOX", 8, {3});
  ASSERT_TRUE(imap_index_clear_on(conn(), "acct", "INBOX"));
  EXPECT_EQ(keys(), std::vector<std::string>{"__imap_index/INBOX/Sub/0"});
  auto loaded = imap_index_load_on(conn(), "acct");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].mailbox, "INBOX/Sub");
  EXPECT_EQ((*loaded)[0].uid_validity, 9u);
}

TEST_F(ImapIndex, HeadsNameEachMailboxWithItsUidValidity) {
  EXPECT_EQ(imap_index_heads_on(conn(), "acct")->size(), 0u);
  apply("INBOX", 7, {3000, 5});
  apply("INBOX/Sub", 9, {2});
  apply("Sent", 3, {1});
  apply("Sent", 3, {}, {1});  // emptied: no shard left, so no mailbox
  exec(conn(), "INSERT INTO engine_sync_cursor VALUES ('other', '__imap_index/Junk/0', "
               "'{\"uid_validity\":1,\"entries\":{}}', 1)");
  auto heads = imap_index_heads_on(conn(), "acct");
  ASSERT_TRUE(heads) << heads.error().text;
  EXPECT_EQ(*heads, (std::vector<ImapIndexMailboxHead>{{"INBOX", 7u}, {"INBOX/Sub", 9u}}));
  // A first shard that does not open as written here leaves the UIDVALIDITY unknown, and a
  // mailbox whose first shard is gone is told by the next one.
  struct Case {
    const char* name;
    const char* sql;
    std::optional<std::uint32_t> inbox;
  };
  for (const auto& c : std::vector<Case>{
           {"not JSON", "UPDATE engine_sync_cursor SET cursor_json = 'x' WHERE mailbox = "
                        "'__imap_index/INBOX/0'", std::nullopt},
           {"another key first", "UPDATE engine_sync_cursor SET cursor_json = "
                                 "'{\"entries\":{},\"uid_validity\":7}' WHERE mailbox = "
                                 "'__imap_index/INBOX/0'", std::nullopt},
           {"no digits", "UPDATE engine_sync_cursor SET cursor_json = '{\"uid_validity\":,' "
                         "WHERE mailbox = '__imap_index/INBOX/0'", std::nullopt},
           {"too large", "UPDATE engine_sync_cursor SET cursor_json = "
                         "'{\"uid_validity\":4294967296,\"entries\":{}}' WHERE mailbox = "
                         "'__imap_index/INBOX/0'", std::nullopt},
           {"first shard gone", "DELETE FROM engine_sync_cursor WHERE mailbox = "
                                "'__imap_index/INBOX/0'", 7u},
       }) {
    SCOPED_TRACE(c.name);
    exec(conn(), c.sql);
    heads = imap_index_heads_on(conn(), "acct");
    ASSERT_TRUE(heads) << heads.error().text;
    ASSERT_EQ(heads->size(), 2u);
    EXPECT_EQ((*heads)[0], (ImapIndexMailboxHead{"INBOX", c.inbox}));
  }
  exec(conn(), "INSERT INTO engine_sync_cursor VALUES ('acct', '__imap_index/INBOX/x', '{}', 1)");
  heads = imap_index_heads_on(conn(), "acct");
  ASSERT_FALSE(heads);
  EXPECT_EQ(heads.error().kind, StoreError::Kind::Corrupt);
}

TEST_F(ImapIndex, LoadingInPagesGivesWhatOneLoadGives) {
  // Shards that sort out of UID order, a mailbox inside another's key range, a mailbox
  // whose shards disagree (found in a later page than its first shard), and another account.
  apply("INBOX", 7, {1, 1500, 2 * 1024, 10 * 1024 + 3});
  apply("INBOX/Sub", 4, {8, 4000});
  apply("Sent", 3, {5, 1030, 3000});
  exec(conn(),
       "UPDATE engine_sync_cursor SET cursor_json = '{\"uid_validity\":9,\"entries\":{}}' WHERE "
       "mailbox = '__imap_index/Sent/2'");
  ASSERT_TRUE(imap_index_apply_on(conn(), "other", "INBOX", 1, entries({2}), {}));
  auto whole = imap_index_load_on(conn(), "acct");
  ASSERT_TRUE(whole) << whole.error().display();
  ASSERT_EQ(whole->size(), 3u);
  ASSERT_EQ((*whole)[2].uid_validity, 0u);  // Sent is the damaged one
  for (const std::uint64_t page : {1u, 2u, 3u, 100u}) {
    SCOPED_TRACE(page);
    ImapIndexLoader loader{"acct"};
    std::vector<ImapIndexMailbox> together;
    int pages = 0;
    for (;;) {
      auto read = loader.read_more(conn(), page);
      ASSERT_TRUE(read) << read.error().display();
      ++pages;
      // Each run holds one mailbox's entries in UID order, and runs never go back to a
      // mailbox already left: a reader can take a mailbox in as its runs come.
      for (const auto& run : read->runs) {
        if (!together.empty() && together.back().mailbox != run.mailbox) {
          EXPECT_LT(together.back().mailbox, run.mailbox);
        }
        EXPECT_TRUE(std::is_sorted(run.entries.begin(), run.entries.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; }));
      }
      append_imap_index_runs(together, std::move(read->runs));
      if (!read->more) break;
      ASSERT_LT(pages, 100) << "the pages never end";
    }
    EXPECT_EQ(together, *whole);
    // Nine shard rows in all, at most `page` of them a page, and the last page knows it is.
    EXPECT_EQ(static_cast<std::uint64_t>(pages), (9 + page - 1) / page);
    auto after = loader.read_more(conn(), page);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->runs.empty());
    EXPECT_FALSE(after->more);
  }
  // A malformed key fails the paged load as it fails the whole one.
  exec(conn(), "INSERT INTO engine_sync_cursor VALUES ('acct', '__imap_index/INBOX/x', '{}', 1)");
  ImapIndexLoader loader{"acct"};
  auto first = loader.read_more(conn(), 2);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "__imap_index/INBOX/x: malformed IMAP index key");
}

TEST_F(ImapIndex, DamagedShardsAndKeys) {
  apply("INBOX", 7, {1, 2000});
  apply("Sent", 3, {5});
  struct Case {
    const char* name;
    const char* sql;
    const char* problem;  // start of the text handed back for INBOX
  };
  const std::vector<Case> cases = {
      {"a shard that is not JSON",
       "UPDATE engine_sync_cursor SET cursor_json = 'x' WHERE mailbox = '__imap_index/INBOX/1'",
       "__imap_index/INBOX/1: unparseable IMAP index shard: "},
      {"a shard without entries",
       "UPDATE engine_sync_cursor SET cursor_json = '{\"uid_validity\":7}' WHERE mailbox = "
       "'__imap_index/INBOX/1'",
       "__imap_index/INBOX/1: unparseable IMAP index shard: missing field `entries`"},
      {"shards that disagree",
       "UPDATE engine_sync_cursor SET cursor_json = '{\"uid_validity\":9,\"entries\":{}}' WHERE "
       "mailbox = '__imap_index/INBOX/1'",
       "__imap_index/INBOX/1: IMAP index shards disagree on UIDVALIDITY (7 vs 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(conn(), c.sql);
    // The damaged mailbox comes back as one entry no reader accepts; the others load.
    auto load = imap_index_load_on(conn(), "acct");
    ASSERT_TRUE(load) << load.error().text;
    ASSERT_EQ(load->size(), 2u);
    const auto& inbox = (*load)[0];
    EXPECT_EQ(inbox.mailbox, "INBOX");
    EXPECT_EQ(inbox.uid_validity, 0u);
    ASSERT_EQ(inbox.entries.size(), 1u);
    EXPECT_EQ(inbox.entries[0].first, 0u);
    const auto* problem = inbox.entries[0].second.value.as_string();
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(problem->rfind(c.problem, 0), 0u) << *problem;
    EXPECT_EQ((*load)[1].mailbox, "Sent");
    EXPECT_EQ((*load)[1].entries.size(), 1u);
    // Clearing never reads the shards, so the damaged mailbox can always be rebuilt.
    ASSERT_TRUE(imap_index_clear_on(conn(), "acct", "INBOX"));
    EXPECT_EQ(keys(), std::vector<std::string>{"__imap_index/Sent/0"});
    apply("INBOX", 7, {1, 2000});
  }
  // A key without a shard number names no mailbox: the load fails, apply and clear skip it.
  exec(conn(), "INSERT INTO engine_sync_cursor VALUES ('acct', '__imap_index/INBOX/x', '{}', 1)");
  auto load = imap_index_load_on(conn(), "acct");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().kind, StoreError::Kind::Corrupt);
  EXPECT_EQ(load.error().text, "__imap_index/INBOX/x: malformed IMAP index key");
  ASSERT_TRUE(imap_index_apply_on(conn(), "acct", "INBOX", 7, entries({4}), {}));
  ASSERT_TRUE(imap_index_clear_on(conn(), "acct", "INBOX"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"__imap_index/INBOX/x", "__imap_index/Sent/0"}));
}

}  // namespace
}  // namespace orlin::store
