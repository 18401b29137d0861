#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "imap/ids.h"
#include "imap/index_entry.h"
#include "imap/index_invariants.h"
#include "imap/message_index.h"
#include "testing/captured_log.h"

namespace orlin::imap {
namespace {

namespace json = core::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kAccount = "acct";
const core::Instant kT0 = core::Instant(milliseconds(1'700'000'000'123));

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value{};
}

std::string text_of(const std::optional<json::Value>& v) { return v ? json::to_text(*v) : "none"; }

MsgMeta meta(std::string mid, std::string mailbox, std::uint32_t uid) {
  MsgMeta m;
  m.headers.mid = std::move(mid);
  m.mailbox = std::move(mailbox);
  m.uid = uid;
  return m;
}

void add(MessageIndex& index, MsgMeta m) {
  auto key = m.headers.mid;
  index.register_messages({{key, std::move(m)}});
}

void expect_sound(const MessageIndex& index) {
  for (const auto& v : testing::invariant_violations(index)) ADD_FAILURE() << v;
}

// The store as the index needs it, kept as JSON text so that every entry goes through the
// writer and the reader.
struct TextStore {
  std::map<std::string, std::pair<std::uint32_t, std::map<std::uint32_t, std::string>>> boxes;

  void apply(const std::string& mailbox, std::uint32_t validity,
             const std::vector<std::pair<std::uint32_t, json::Value>>& upserts,
             const std::vector<std::uint32_t>& removals) {
    auto& box = boxes[mailbox];
    box.first = validity;
    for (auto uid : removals) box.second.erase(uid);
    for (const auto& [uid, entry] : upserts) box.second[uid] = json::to_text(entry);
  }
  void clear(const std::string& mailbox) { boxes.erase(mailbox); }
  std::vector<PersistedMailbox> load() const {
    std::vector<PersistedMailbox> out;
    for (const auto& [name, box] : boxes) {
      PersistedMailbox pm{name, {}, box.first};
      for (const auto& [uid, text] : box.second) pm.entries.emplace_back(uid, parse(text));
      out.push_back(std::move(pm));
    }
    return out;
  }
  // The backend's hand-over after a sync pass.
  void hand_over(MessageIndex& index, const std::string& mailbox, std::uint32_t validity) {
    auto p = index.pending(mailbox);
    apply(mailbox, validity, p.upserts, p.removals);
    index.flushed(mailbox, validity, p.through);
  }
};

// The stored entries without their placement: the store as a daemon that kept none left it.
std::vector<PersistedMailbox> without_placement(std::vector<PersistedMailbox> boxes) {
  for (auto& pm : boxes) {
    for (auto& [uid, value] : pm.entries) {
      if (auto* o = std::get_if<json::Value::Object>(&value.v)) {
        std::erase_if(*o, [](const json::Member& m) { return m.key == "ta" || m.key == "tr"; });
      }
    }
  }
  return boxes;
}

void expect_same_placement(const MessageIndex& got, const MessageIndex& want) {
  EXPECT_EQ(got.maps().ancestry_root_of, want.maps().ancestry_root_of);
  EXPECT_EQ(got.maps().root_of, want.maps().root_of);
  EXPECT_EQ(got.maps().thread_of, want.maps().thread_of);
  EXPECT_EQ(got.maps().thread_keys, want.maps().thread_keys);
}

std::vector<std::uint32_t> pending_uids(const MessageIndex& index, std::string_view mailbox) {
  std::vector<std::uint32_t> out;
  for (const auto& [uid, entry] : index.pending(mailbox).upserts) out.push_back(uid);
  return out;
}

std::vector<std::string> pending_boxes(const MessageIndex& index) {
  std::vector<std::string> out;
  for (const auto& [mailbox, uids] : index.maps().pending_upserts) {
    if (!uids.empty()) out.push_back(mailbox);
  }
  return out;
}

TEST(IndexEntryJson, WritesKeysInByteOrderAndReadsBack) {
  IndexEntry live;
  live.key = "<a@x>\0sibling\0ann\0\0";
  live.mid = "<a@x>";
  live.list_id = "list.x";
  live.in_reply_to = "<p@x>";
  live.references = {"<r@x>", "<p@x>"};
  live.subject = "Hello \"you\"";
  live.earlier_subject = "Hello";
  live.from = "Ann <ann@x>";
  live.recipients = {"bob@x"};
  live.date_ms = -5;
  live.internal_date_ms = 1700000000123;
  live.flags = {"\\Seen", "$Label1"};
  live.moved_to = "Archive";
  live.size = 9400;
  live.ancestry_root = "r@x";
  live.thread_root = "q@x";
  IndexEntry gone;
  gone.key = "<g@x>";
  gone.observed_mark = 18446744073709551615ULL;
  gone.thread = "T";
  gone.base_mark = 0;
  gone.last_copy = true;
  IndexEntry bare;
  bare.key = "k";

  struct Case {
    const char* name;
    IndexEntry entry;
    std::string_view text;
  };
  const std::vector<Case> kCases{
      {"live entry with every field", live,
       R"({"d":-5,"es":"Hello","f":["\\Seen","$Label1"],"fr":"Ann <ann@x>","i":"<p@x>",)"
       R"("id":1700000000123,)"
       R"("k":"<a@x>","li":"list.x","m":"<a@x>","mv":"Archive","r":["<r@x>","<p@x>"],)"
       R"("s":"Hello \"you\"","sz":9400,"ta":"r@x","to":["bob@x"],"tr":"q@x"})"},
      {"tombstone", gone,
       R"({"g":18446744073709551615,"gf":0,"gl":true,"gt":"T","k":"<g@x>","m":""})"},
      {"only what is required", bare, R"({"k":"k","m":""})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto written = write_index_entry(c.entry);
    EXPECT_EQ(json::to_text(written), c.text);
    auto read = read_index_entry(parse(c.text));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, c.entry);
  }
}

TEST(IndexEntryJson, ReaderAcceptsAnyOrderNullsForOptionalsAndUnknownKeys) {
  auto read = read_index_entry(parse(
      R"({"zz":[1,{"x":null}],"m":"<a@x>","s":null,"d":null,"g":null,"gt":null,"k":"<a@x>","gl":false})"));
  ASSERT_TRUE(read) << read.error().text();
  IndexEntry want;
  want.key = "<a@x>";
  want.mid = "<a@x>";
  EXPECT_EQ(*read, want);
  EXPECT_FALSE(read->is_tombstone());
}

TEST(IndexEntryJson, ReaderErrors) {
  struct Case {
    std::string_view text, error;
  };
  constexpr std::array<Case, 14> kCases{{
      {R"("e")", "invalid type: string \"e\", expected an index entry object"},
      {R"([{"k":"a","m":""}])", "invalid type: sequence, expected an index entry object"},
      {R"({"k":"a"})", "missing field `m`"},
      {R"({"m":""})", "missing field `k`"},
      {R"({"k":"a","m":"","k":"b"})", "duplicate field `k`"},
      {R"({"k":null,"m":""})", "invalid type: null, expected a string"},
      {R"({"k":"a","m":"","g":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"k":"a","m":"","gf":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"k":"a","m":"","d":"5"})", "invalid type: string \"5\", expected i64"},
      {R"({"k":"a","m":"","r":"<x>"})", "invalid type: string \"<x>\", expected a sequence"},
      {R"({"k":"a","m":"","to":null})", "invalid type: null, expected a sequence"},
      {R"({"k":"a","m":"","f":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"k":"a","m":"","gl":null})", "invalid type: null, expected a boolean"},
      {R"({"k":"a","m":"","mv":7})", "invalid type: integer `7`, expected a string"},
  }};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto read = read_index_entry(parse(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), c.error);
  }
}

TEST(IndexPersistence, CopiesShareTheMessageRecordAndOnlyTheMovedOneCarriesMv) {
  MessageIndex index{std::string(kAccount)};
  auto m = meta("<a@x>", "INBOX", 3);
  m.headers.subject = "Hi";
  m.headers.date = kT0 + std::chrono::microseconds(999);  // below the millisecond: dropped
  m.flags = {"\\Seen"};
  add(index, m);
  m.mailbox = "Archive";
  m.uid = 9;
  add(index, m);
  index.note_moved(ids::published_message_id(kAccount, "<a@x>"), "INBOX", 3, "Archive");
  EXPECT_EQ(text_of(index.entry_json("INBOX", 3)),
            R"({"d":1700000000123,"f":["\\Seen"],"k":"<a@x>","m":"<a@x>","mv":"Archive",)"
            R"("s":"Hi","ta":"a@x","tr":"a@x"})");
  EXPECT_EQ(text_of(index.entry_json("Archive", 9)),
            R"({"d":1700000000123,"f":["\\Seen"],"k":"<a@x>","m":"<a@x>","s":"Hi","ta":"a@x",)"
            R"("tr":"a@x"})");
  EXPECT_EQ(text_of(index.entry_json("Archive", 10)), "none");
}

TEST(IndexPersistence, TombstoneIsWrittenThenRemovedWhenItSettles) {
  MessageIndex index{std::string(kAccount)};
  add(index, meta("<a@x>", "INBOX", 4));
  const auto thread = *index.tid_of("<a@x>");
  index.flushed("INBOX", 7, index.pending("INBOX").through);
  index.vanish("INBOX", 4, 30, 20);
  auto p = index.pending("INBOX");
  ASSERT_EQ(p.upserts.size(), 1u);
  EXPECT_EQ(p.upserts[0].first, 4u);
  EXPECT_EQ(json::to_text(p.upserts[0].second),
            R"({"g":30,"gf":20,"gl":true,"gt":")" + thread + R"(","k":"<a@x>","m":""})");
  EXPECT_TRUE(p.removals.empty());
  index.settle_tombstones("INBOX", 30);
  p = index.pending("INBOX");
  EXPECT_TRUE(p.upserts.empty());
  EXPECT_EQ(p.removals, std::vector<std::uint32_t>{4});
}

TEST(IndexPersistence, PendingSkipsUidsThatNoLongerExist) {
  MessageIndex index{std::string(kAccount)};
  add(index, meta("<a@x>", "INBOX", 1));
  add(index, meta("<b@x>", "INBOX", 2));
  add(index, meta("<b@x>", "Other", 2));
  index.clear_mailbox("Other");  // b's copy there goes without a tombstone
  add(index, meta("<c@x>", "INBOX", 3));
  index.register_messages({{"<c@x>", meta("<c@x>", "Archive", 1)}});
  index.vanish("Archive", 1, 2, 1);
  index.settle_tombstones("Archive", 2);
  // INBOX/3 stays known; make INBOX/2 unknown by taking it over and dropping the new owner.
  add(index, meta("<d@x>", "INBOX", 2));
  index.clear_mailbox("INBOX");
  add(index, meta("<e@x>", "INBOX", 1));
  const auto p = index.pending("INBOX");
  ASSERT_EQ(p.upserts.size(), 1u);
  EXPECT_EQ(p.upserts[0].first, 1u);
  EXPECT_TRUE(p.removals.empty());
  EXPECT_FALSE(index.has_pending("Nowhere"));
  EXPECT_TRUE(index.pending("Nowhere").upserts.empty());
}

TEST(IndexPersistence, FlushedForgetsOnlyWhatTheHandOverCovered) {
  MessageIndex index{std::string(kAccount)};
  add(index, meta("<a@x>", "INBOX", 1));
  add(index, meta("<b@x>", "INBOX", 2));
  add(index, meta("<c@x>", "INBOX", 3));
  const auto handed = index.pending("INBOX");
  ASSERT_EQ(handed.upserts.size(), 3u);
  // While the store writes, other operations journal the same mailbox again.
  index.set_flags("INBOX", 2, "<b@x>", {"\\Seen"});
  index.vanish("INBOX", 3, 5, 4);
  index.flushed("INBOX", 11, handed.through);

  EXPECT_EQ(index.validity("INBOX"), 11u);
  ASSERT_TRUE(index.has_pending("INBOX"));
  const auto next = index.pending("INBOX");
  ASSERT_EQ(next.upserts.size(), 2u);
  EXPECT_EQ(next.upserts[0].first, 2u);
  EXPECT_EQ(text_of(next.upserts[0].second), R"({"f":["\\Seen"],"k":"<b@x>","m":"<b@x>","ta":"b@x","tr":"b@x"})");
  EXPECT_EQ(next.upserts[1].first, 3u);
  index.flushed("INBOX", 11, next.through);
  EXPECT_FALSE(index.has_pending("INBOX"));
  EXPECT_EQ(index.validity("INBOX"), 11u);
}

TEST(IndexPersistence, SeedRestoresCopiesMovedMarksAndTombstones) {
  const std::vector<PersistedMailbox> stored{
      {"Archive",
       {{5, parse(R"({"k":"<a@x>","m":"<a@x>","s":"From Archive","f":["\\Seen"]})")},
        {6, parse(R"({"k":"<r@x>","m":"<r@x>","r":["<a@x>"],"d":1700000000000})")}},
       3},
      {"INBOX",
       {{1, parse(R"({"k":"<a@x>","m":"<a@x>","s":"From INBOX","mv":"Archive"})")},
        {2, parse(R"({"k":"<gone@x>","m":"","g":9,"gt":"T9","s":"ignored"})")},
        {3, parse(R"({"k":"<g2@x>","m":"","g":9,"gf":4,"gl":true})")},
        {4, parse(R"({"k":"<far@x>","m":"<far@x>","d":9223372036854775807})")}},
       7},
  };
  MessageIndex index{std::string(kAccount)};
  orlin::testing::CapturedLog log;
  EXPECT_TRUE(index.seed(stored).empty());
  EXPECT_TRUE(log.get().empty());

  const auto* a = index.live("<a@x>");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->headers.subject, "From Archive");  // the first entry loaded supplies it
  EXPECT_EQ(a->flags, std::vector<std::string>{"\\Seen"});
  EXPECT_EQ(a->mailbox, "Archive");
  EXPECT_EQ(index.copies_of("<a@x>"), (CopySet{{"Archive", 5}, {"INBOX", 1}}));
  EXPECT_EQ(index.moved_to("INBOX", 1), "Archive");
  EXPECT_EQ(index.maps().tombstones.at(Copy{"INBOX", 2}), (Gone{"<gone@x>", "T9", 9, 9, 0, false}));
  EXPECT_EQ(index.maps().tombstones.at(Copy{"INBOX", 3}), (Gone{"<g2@x>", "", 9, 4, 0, true}));
  EXPECT_FALSE(index.live("<far@x>")->headers.date);  // beyond what the time type holds
  EXPECT_EQ(index.live("<r@x>")->headers.date, core::Instant(seconds(1700000000)));
  EXPECT_EQ(index.validity("Archive"), 3u);
  EXPECT_EQ(index.validity("INBOX"), 7u);
  EXPECT_EQ(index.tid_of("<r@x>"), index.tid_of("<a@x>"));  // threads are rebuilt
  EXPECT_TRUE(index.maps().keys_by_subject.contains("from archive"));
  // Entries written without their message's placement are written again with it; the
  // tombstones stay as they are.
  EXPECT_EQ(pending_uids(index, "INBOX"), (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(pending_uids(index, "Archive"), (std::vector<std::uint32_t>{5, 6}));
  // The moved copy came first in INBOX, but the body is an unmoved copy.
  EXPECT_EQ(index.moved_copies(), (std::vector<MovedCopy>{{"INBOX", 1, "<a@x>", "Archive"}}));
  expect_sound(index);

  // A tombstone without "gf" needs two passes to settle.
  index.settle_tombstones("INBOX", 9);
  EXPECT_TRUE(index.maps().tombstones.contains(Copy{"INBOX", 2}));
  EXPECT_FALSE(index.maps().tombstones.contains(Copy{"INBOX", 3}));
  index.settle_tombstones("INBOX", 9);
  EXPECT_FALSE(index.maps().tombstones.contains(Copy{"INBOX", 2}));
}

TEST(IndexPersistence, AnUnreadableEntryDropsItsMailboxOnly) {
  const std::vector<PersistedMailbox> stored{
      {"Archive", {{1, parse(R"({"k":"<a@x>","m":"<a@x>"})")}}, 3},
      {"INBOX",
       {{1, parse(R"({"k":"<b@x>","m":"<b@x>"})")},
        {7, parse(R"({"k":"<c@x>"})")},
        {8, parse(R"({"k":"<d@x>","m":"<d@x>"})")}},
       5},
      {"Sent", {{2, parse(R"({"k":"<e@x>","m":"<e@x>","r":["<b@x>"]})")}}, 9},
  };
  MessageIndex index{std::string(kAccount)};
  orlin::testing::CapturedLog log;
  const auto unreadable = index.seed(stored);
  const std::string text = "persisted IMAP index INBOX/7: unparseable entry: missing field `m`";
  EXPECT_EQ(unreadable, (std::vector<UnreadableMailbox>{{"INBOX", text}}));
  EXPECT_EQ(log.get(),
            std::vector<std::string>{
                "[orlin-mail-imap] WARN " + text +
                "; its stored index is dropped and the mailbox is rebuilt from the server"});
  // Nothing of INBOX was loaded, and no UIDVALIDITY either: the next pass rebuilds it.
  EXPECT_FALSE(index.live("<b@x>"));
  EXPECT_FALSE(index.live("<d@x>"));
  EXPECT_FALSE(index.validity("INBOX"));
  EXPECT_TRUE(index.live("<a@x>"));
  EXPECT_TRUE(index.live("<e@x>"));
  EXPECT_EQ(index.validity("Sent"), 9u);
  expect_sound(index);
}

// The store hands a mailbox with a damaged shard back as one entry holding the problem as
// a JSON string: seed must refuse it like any unreadable entry so the mailbox is rebuilt.
TEST(IndexPersistence, ADamagedShardMailboxIsUnreadable) {
  std::vector<PersistedMailbox> stored{
      {"INBOX", {{0, json::Value("__imap_index/INBOX/1: unparseable IMAP index shard: x")}}, 0},
      {"Sent", {{2, parse(R"({"k":"<e@x>","m":"<e@x>"})")}}, 9},
  };
  MessageIndex index{std::string(kAccount)};
  orlin::testing::CapturedLog log;
  const auto unreadable = index.seed(std::move(stored));
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].mailbox, "INBOX");
  EXPECT_FALSE(index.validity("INBOX"));
  EXPECT_TRUE(index.live("<e@x>"));
}

TEST(IndexPersistence, SeedingTheHandedOverStoreLeavesOutOnlyTheUnreadableMailboxes) {
  // The backend hands its loaded store over and seed releases each entry once read: the
  // index must be the one the readable mailboxes alone give, whatever an unreadable mailbox
  // between them held (a key shared with the others, entries before the bad one).
  const auto a =
      PersistedMailbox{"Archive",
                       {{5, parse(R"({"k":"<a@x>","m":"<a@x>","s":"Hi","f":["\\Seen"]})")},
                        {6, parse(R"({"k":"<r@x>","m":"<r@x>","r":["<a@x>"],"s":"Re: Hi"})")}},
                       3};
  const auto inbox =
      PersistedMailbox{"INBOX",
                       {{1, parse(R"({"k":"<a@x>","m":"<a@x>","s":"Other","mv":"Archive"})")},
                        {2, parse(R"({"k":"<gone@x>","m":"","g":9,"gt":"T9"})")},
                        {3, parse(R"({"k":"<s@x>","m":"<s@x>","s":"Hi"})")}},
                       7};
  const auto bad = PersistedMailbox{
      "Junk",
      {{1, parse(R"({"k":"<a@x>","m":"<a@x>","s":"From Junk","f":["\\Flagged"]})")},
       {2, parse(R"({"k":"<j@x>","m":"<j@x>","i":"<s@x>"})")},
       {3, parse(R"({"k":"<j2@x>","m":7})")},
       {4, parse(R"({"k":"<j3@x>","m":"<j3@x>"})")}},
      4};
  const auto empty = PersistedMailbox{"Sent", {}, 9};
  struct Case {
    const char* name;
    std::vector<PersistedMailbox> stored;
    std::vector<PersistedMailbox> readable;
    std::vector<std::string> unreadable;
  };
  const std::vector<Case> cases = {
      {"all readable", {a, inbox, empty}, {a, inbox, empty}, {}},
      {"unreadable first", {bad, a, inbox}, {a, inbox}, {"Junk"}},
      {"unreadable between", {a, bad, inbox}, {a, inbox}, {"Junk"}},
      {"unreadable last", {a, inbox, bad}, {a, inbox}, {"Junk"}},
      {"only unreadable", {bad}, {}, {"Junk"}},
  };
  // Whole, as seed takes it, and in runs as a paged load hands them over: a mailbox's runs
  // end one page and continue in the next, and the bad entry comes after runs of its
  // mailbox were already taken into the index.
  struct HandOver {
    const char* name;
    std::size_t run;   // entries a run (0: whole)
    std::size_t page;  // runs a page
  };
  const std::vector<HandOver> hand_overs = {
      {"whole", 0, 0}, {"runs of one entry, two a page", 1, 2}, {"runs of two, one a page", 2, 1}};
  for (const auto& c : cases)
    for (const auto& h : hand_overs) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(h.name);
      orlin::testing::CapturedLog log;
      MessageIndex expected{std::string(kAccount)};
      ASSERT_TRUE(expected.seed(c.readable).empty());
      MessageIndex index{std::string(kAccount)};
      std::vector<UnreadableMailbox> unreadable;
      if (h.run == 0) {
        auto handed = c.stored;
        unreadable = index.seed(std::move(handed));
      } else {
        std::vector<PersistedMailbox> runs;
        for (const auto& pm : c.stored) {
          std::size_t at = 0;
          do {
            const std::size_t end = std::min(at + h.run, pm.entries.size());
            runs.push_back(PersistedMailbox{
                pm.mailbox, {pm.entries.begin() + at, pm.entries.begin() + end}, pm.uid_validity});
            at = end;
          } while (at < pm.entries.size());
        }
        auto seeding = index.begin_seed();
        for (std::size_t at = 0; at < runs.size(); at += h.page) {
          const std::size_t end = std::min(at + h.page, runs.size());
          seeding.add(std::vector<PersistedMailbox>(runs.begin() + at, runs.begin() + end));
        }
        unreadable = std::move(seeding).finish();
      }
      std::vector<std::string> names;
      for (const auto& u : unreadable) names.push_back(u.mailbox);
      EXPECT_EQ(names, c.unreadable);
      const auto& got = index.maps();
      const auto& want = expected.maps();
      EXPECT_EQ(got.messages, want.messages);
      EXPECT_EQ(got.key_by_copy, want.key_by_copy);
      EXPECT_EQ(got.copies, want.copies);
      EXPECT_EQ(got.tombstones, want.tombstones);
      EXPECT_EQ(got.moved, want.moved);
      EXPECT_EQ(got.root_of, want.root_of);
      EXPECT_EQ(got.thread_of, want.thread_of);
      EXPECT_EQ(got.keys_by_subject, want.keys_by_subject);
      EXPECT_EQ(got.uid_validity, want.uid_validity);
      expect_sound(index);
    }
}

// A paged load that fails part way leaves the index as it found it, so the next attempt
// loads every message again and threads it: a message taken in and never placed would stay
// out of every thread.
TEST(IndexPersistence, AnAbandonedSeedingLeavesNothingItTookIn) {
  const std::vector<PersistedMailbox> stored{
      {"Archive", {{5, parse(R"({"k":"<a@x>","m":"<a@x>","s":"Hi"})")}}, 3},
      {"INBOX",
       {{1, parse(R"({"k":"<r@x>","m":"<r@x>","r":["<a@x>"],"s":"Re: Hi"})")},
        {2, parse(R"({"k":"<gone@x>","m":"","g":9,"gt":"T9"})")}},
       7},
  };
  MessageIndex expected{std::string(kAccount)};
  ASSERT_TRUE(expected.seed(stored).empty());

  MessageIndex index{std::string(kAccount)};
  {
    auto failed = index.begin_seed();
    failed.add(std::vector<PersistedMailbox>{stored[0], {"INBOX", {stored[1].entries[0]}, 7}});
    std::move(failed).abandon();
  }
  EXPECT_TRUE(index.maps().messages.empty());
  EXPECT_TRUE(index.maps().key_by_copy.empty());
  EXPECT_TRUE(index.maps().uid_validity.empty());
  expect_sound(index);

  ASSERT_TRUE(index.seed(stored).empty());
  EXPECT_EQ(index.maps().messages, expected.maps().messages);
  EXPECT_EQ(index.maps().tombstones, expected.maps().tombstones);
  EXPECT_EQ(index.maps().uid_validity, expected.maps().uid_validity);
  expect_same_placement(index, expected);
  expect_sound(index);
}

TEST(IndexPersistence, ReloadGivesTheSameThreadIds) {
  TextStore store;
  MessageIndex before{std::string(kAccount)};
  auto reply = meta("<reply@x>", "INBOX", 2);
  reply.headers.references = {"<parent@x>"};
  add(before, reply);
  auto parent = meta("<parent@x>", "Sent", 1);
  add(before, parent);
  auto lone = meta("<lone@x>", "INBOX", 3);
  lone.headers.references = {"<elsewhere@x>"};
  add(before, lone);
  store.hand_over(before, "INBOX", 1);
  store.hand_over(before, "Sent", 1);

  MessageIndex after{std::string(kAccount)};
  ASSERT_TRUE(after.seed(store.load()).empty());
  for (const auto* key : {"<reply@x>", "<parent@x>", "<lone@x>"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(after.tid_of(key), before.tid_of(key));
  }
}

// A header present but empty (an empty Subject, From or List-Id) is stored and
// reloaded as present, apart from one the message does not have: the subject threading and
// the rows read it as written.
TEST(IndexPersistence, EmptyHeaderTextsReloadApartFromMissingOnes) {
  TextStore store;
  MessageIndex before{std::string(kAccount)};
  auto empty = meta("<empty@x>", "INBOX", 1);
  empty.headers.subject = "";
  empty.headers.from = "";
  empty.list_id = "";
  add(before, empty);
  add(before, meta("<none@x>", "INBOX", 2));
  EXPECT_EQ(text_of(before.entry_json("INBOX", 1)),
            R"({"fr":"","k":"<empty@x>","li":"","m":"<empty@x>","s":"","ta":"empty@x","tr":"empty@x"})");
  EXPECT_EQ(text_of(before.entry_json("INBOX", 2)),
            R"({"k":"<none@x>","m":"<none@x>","ta":"none@x","tr":"none@x"})");
  store.hand_over(before, "INBOX", 1);

  MessageIndex after{std::string(kAccount)};
  ASSERT_TRUE(after.seed(store.load()).empty());
  const MsgMeta* e = after.live("<empty@x>");
  const MsgMeta* n = after.live("<none@x>");
  ASSERT_TRUE(e && n);
  for (const OptionalText* t : {&e->headers.subject, &e->headers.from, &e->list_id}) {
    ASSERT_TRUE(t->has_value());
    EXPECT_EQ(**t, "");
  }
  for (const OptionalText* t : {&n->headers.subject, &n->headers.from, &n->headers.in_reply_to,
                                &n->list_id}) {
    EXPECT_FALSE(t->has_value());
  }
  EXPECT_TRUE(e->headers == before.live("<empty@x>")->headers);
  EXPECT_TRUE(n->headers == before.live("<none@x>")->headers);
  expect_sound(after);
}

// A subject GMime alone reads otherwise than the whole reading keeps that earlier reading
// across a reload: rows stored without a body hold it.
TEST(IndexPersistence, TheEarlierReadingOfASubjectReloads) {
  TextStore store;
  MessageIndex before{std::string(kAccount)};
  auto cut = meta("<cut@x>", "INBOX", 1);
  cut.headers.subject = "J\xc3\xbcrgen M\xc3\xbcller";
  cut.earlier_subject = "J?";
  add(before, cut);
  add(before, meta("<whole@x>", "INBOX", 2));
  store.hand_over(before, "INBOX", 1);

  MessageIndex after{std::string(kAccount)};
  ASSERT_TRUE(after.seed(store.load()).empty());
  ASSERT_TRUE(after.live("<cut@x>") && after.live("<whole@x>"));
  EXPECT_EQ(after.live("<cut@x>")->headers.subject, cut.headers.subject);
  EXPECT_EQ(after.live("<cut@x>")->earlier_subject, std::optional<std::string>("J?"));
  EXPECT_FALSE(after.live("<whole@x>")->earlier_subject.has_value());
}

// The size belongs to the body copy: only its entry carries it, and a reload gives it back
// to that copy. A message whose first loaded entry is another copy, or an entry written
// before sizes were kept, loads without one (its body read asks the server).
TEST(IndexPersistence, TheBodyCopySizeIsStoredInItsEntryOnly) {
  TextStore store;
  MessageIndex before{std::string(kAccount)};
  auto a = meta("<a@x>", "INBOX", 3);
  a.size = 9400;
  add(before, a);
  auto b = meta("<b@x>", "INBOX", 4);
  b.size = 100;
  add(before, b);
  b.mailbox = "Sent";
  b.uid = 1;
  add(before, b);  // the body copy; INBOX loads first
  EXPECT_EQ(text_of(before.entry_json("INBOX", 3)), R"({"k":"<a@x>","m":"<a@x>","sz":9400,"ta":"a@x","tr":"a@x"})");
  EXPECT_EQ(text_of(before.entry_json("INBOX", 4)), R"({"k":"<b@x>","m":"<b@x>","ta":"b@x","tr":"b@x"})");
  EXPECT_EQ(text_of(before.entry_json("Sent", 1)), R"({"k":"<b@x>","m":"<b@x>","sz":100,"ta":"b@x","tr":"b@x"})");
  store.hand_over(before, "INBOX", 1);
  store.hand_over(before, "Sent", 1);
  store.boxes["INBOX"].second[5] = R"({"k":"<old@x>","m":"<old@x>","s":"Stored long ago"})";

  MessageIndex after{std::string(kAccount)};
  ASSERT_TRUE(after.seed(store.load()).empty());
  ASSERT_TRUE(after.live("<a@x>"));
  EXPECT_EQ(after.live("<a@x>")->size, 9400u);
  ASSERT_TRUE(after.live("<b@x>"));
  EXPECT_EQ(after.live("<b@x>")->mailbox, "INBOX");
  EXPECT_FALSE(after.live("<b@x>")->size);
  ASSERT_TRUE(after.live("<old@x>"));
  EXPECT_EQ(after.live("<old@x>")->headers.subject, "Stored long ago");
  EXPECT_FALSE(after.live("<old@x>")->size);
  expect_sound(after);
}

// A flag change seen on the body copy must not come back undone after a restart because
// the reload reads another copy of the message first.
TEST(IndexPersistence, FlagChangeSurvivesReloadWhicheverCopyLoadsFirst) {
  TextStore store;
  MessageIndex before{std::string(kAccount)};
  add(before, meta("<a@x>", "INBOX", 3));
  add(before, meta("<a@x>", "Sent", 1));  // the body copy; INBOX loads first
  store.hand_over(before, "INBOX", 1);
  store.hand_over(before, "Sent", 1);
  before.set_flags("Sent", 1, "<a@x>", {"\\Seen"});
  store.hand_over(before, "INBOX", 1);
  store.hand_over(before, "Sent", 1);

  MessageIndex after{std::string(kAccount)};
  ASSERT_TRUE(after.seed(store.load()).empty());
  EXPECT_EQ(after.live("<a@x>")->flags, std::vector<std::string>{"\\Seen"});
}

// Random operations, handed over to a store after each pass, then loaded into a fresh
// index: copies, moved marks, tombstones, message records and UIDVALIDITY come back.
TEST(IndexPersistence, ReloadRestoresWhatWasHandedOver) {
  const std::vector<std::string> kMailboxes{"INBOX", "Archive", "Sent"};
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    MessageIndex index{std::string(kAccount)};
    TextStore store;
    std::uint64_t mark = 1;
    for (int step = 0; step < 200; ++step) {
      const auto& mailbox = kMailboxes[pick(kMailboxes.size())];
      const std::uint32_t uid = 1 + static_cast<std::uint32_t>(pick(10));
      const auto op = pick(100);
      if (op < 45) {
        const auto id = pick(12);
        auto m = meta("<m" + std::to_string(id) + "@x>", mailbox, uid);
        if (pick(2)) m.headers.references = {"<m" + std::to_string(pick(12)) + "@x>"};
        m.headers.subject =
            pick(2) ? std::optional<std::string>("S" + std::to_string(id)) : std::nullopt;
        m.headers.date = kT0 + milliseconds(static_cast<long>(pick(1000)));
        m.internal_date = kT0;
        m.list_id = pick(3) == 0 ? std::optional<std::string>("l.x") : std::nullopt;
        m.headers.recipients = {"bob@x"};
        m.flags = {"\\Seen"};
        add(index, std::move(m));
      } else if (op < 60) {
        if (auto key = index.key_at(mailbox, uid)) {
          index.note_moved(ids::published_message_id(kAccount, *key), mailbox, uid,
                           kMailboxes[pick(kMailboxes.size())]);
        }
      } else if (op < 80) {
        const auto base = mark;
        mark += pick(3);
        index.vanish(mailbox, uid, mark, base);
      } else if (op < 88) {
        index.settle_tombstones(mailbox, mark);
      } else if (op < 92) {
        index.clear_mailbox(mailbox);
        store.clear(mailbox);
      } else {
        if (auto key = index.key_at(mailbox, uid)) index.set_flags(mailbox, uid, *key, {});
      }
      if (pick(4) == 0) store.hand_over(index, mailbox, 40 + static_cast<std::uint32_t>(pick(3)));
    }
    for (const auto& mb : kMailboxes) {
      if (index.validity(mb) || index.has_pending(mb)) store.hand_over(index, mb, 50);
    }

    MessageIndex reloaded{std::string(kAccount)};
    ASSERT_TRUE(reloaded.seed(store.load()).empty());
    expect_sound(reloaded);
    const auto& a = index.maps();
    const auto& b = reloaded.maps();
    EXPECT_EQ(b.key_by_copy, a.key_by_copy);
    EXPECT_EQ(b.moved, a.moved);
    ASSERT_EQ(b.tombstones.size(), a.tombstones.size());
    for (const auto& [copy, gone] : a.tombstones) {
      auto g = gone;
      g.settle_passes = 0;
      EXPECT_EQ(b.tombstones.at(copy), g);
    }
    ASSERT_EQ(b.messages.size(), a.messages.size());
    for (const auto& [key, m] : a.messages) {
      const auto& r = b.messages.at(key);
      EXPECT_EQ(r.headers, m.headers);
      EXPECT_EQ(r.flags, m.flags);
      EXPECT_EQ(r.list_id, m.list_id);
      EXPECT_EQ(r.internal_date, m.internal_date);
    }
    for (const auto& mb : kMailboxes) EXPECT_EQ(reloaded.validity(mb), index.validity(mb));
  }
}


MsgMeta dated(std::string mid, std::string mailbox, std::uint32_t uid, std::string subject,
              std::string from, std::string to, core::Instant date,
              std::vector<std::string> references = {}) {
  auto m = meta(std::move(mid), std::move(mailbox), uid);
  m.headers.subject = std::move(subject);
  m.headers.from = std::move(from);
  m.headers.recipients = {std::move(to)};
  m.headers.date = date;
  m.headers.references = std::move(references);
  return m;
}

// An account whose conversations span mailboxes: a reply stored before its parent, a
// conversation across Sent, INBOX and Archive (the parent held twice), two conversations
// joined by their subject and participants, one of the same subject between other people,
// and a reply to a message the account never saw.
struct PlacedAccount {
  TextStore store;
  MessageIndex index{std::string(kAccount)};

  PlacedAccount() {
    add(index, dated("<q@x>", "INBOX", 1, "Re: Plan", "Bob <bob@x>", "me@x", kT0 + seconds(60),
                     {"<p@x>"}));
    add(index, dated("<p@x>", "Sent", 1, "Plan", "me@x", "Bob <bob@x>", kT0));
    add(index, dated("<q2@x>", "Archive", 1, "Re: Plan", "me@x", "bob@x", kT0 + seconds(90),
                     {"<p@x>", "<q@x>"}));
    add(index, dated("<p@x>", "Archive", 2, "Plan", "me@x", "Bob <bob@x>", kT0));
    add(index, dated("<s1@x>", "INBOX", 2, "Lunch", "ann@x", "me@x", kT0));
    add(index, dated("<s2@x>", "Archive", 3, "Re: Lunch", "me@x", "ann@x", kT0 + seconds(86400)));
    add(index, dated("<s3@x>", "INBOX", 3, "Re: Lunch", "ann@x", "me@x", kT0 + seconds(90000),
                     {"<s2@x>"}));
    add(index, dated("<u@x>", "INBOX", 4, "Lunch", "cy@x", "dee@x", kT0));
    add(index, dated("<l@x>", "INBOX", 5, "Old news", "eve@x", "me@x", kT0, {"<elsewhere@x>"}));
    for (const auto* mailbox : {"INBOX", "Sent", "Archive"}) store.hand_over(index, mailbox, 1);
  }
};

// A reload takes each message's stored placement where it is current and threads again
// only what has none; the thread ids come out exactly as threading everything anew gives
// them, and an entry written without its placement is written again with it.
TEST(IndexPersistence, ReloadTakesStoredPlacementAndMatchesThreadingAnew) {
  PlacedAccount account;
  ASSERT_EQ(account.index.tid_of("<q2@x>"), account.index.tid_of("<p@x>"));
  ASSERT_EQ(account.index.tid_of("<s3@x>"), account.index.tid_of("<s1@x>"));
  ASSERT_NE(account.index.tid_of("<u@x>"), account.index.tid_of("<s1@x>"));
  EXPECT_EQ(text_of(account.index.entry_json("INBOX", 1)),
            R"({"d":1700000060123,"fr":"Bob <bob@x>","k":"<q@x>","m":"<q@x>","r":["<p@x>"],)"
            R"("s":"Re: Plan","ta":"p@x","to":["me@x"],"tr":"p@x"})");

  MessageIndex anew{std::string(kAccount)};
  ASSERT_TRUE(anew.seed(without_placement(account.store.load())).empty());
  expect_same_placement(anew, account.index);
  // Threading anew writes every live entry again, now with its placement.
  EXPECT_EQ(pending_boxes(anew), (std::vector<std::string>{"Archive", "INBOX", "Sent"}));

  MessageIndex restored{std::string(kAccount)};
  ASSERT_TRUE(restored.seed(account.store.load()).empty());
  expect_same_placement(restored, anew);
  EXPECT_TRUE(pending_boxes(restored).empty());
  expect_sound(restored);

  // One entry of an older daemon among current ones: only its message is placed anew and
  // written again.
  auto stored = account.store;
  stored.boxes["INBOX"].second[3] = json::to_text(
      without_placement({{"INBOX", {{3, parse(stored.boxes["INBOX"].second[3])}}, 1}})[0]
          .entries[0]
          .second);
  ASSERT_EQ(stored.boxes["INBOX"].second[3].find("\"tr\""), std::string::npos);
  MessageIndex mixed{std::string(kAccount)};
  ASSERT_TRUE(mixed.seed(stored.load()).empty());
  expect_same_placement(mixed, anew);
  EXPECT_EQ(pending_boxes(mixed), std::vector<std::string>{"INBOX"});
  EXPECT_EQ(pending_uids(mixed, "INBOX"), std::vector<std::uint32_t>{3});
  expect_sound(mixed);
}

// A mailbox found unreadable part way through a paged load takes out of the loading order
// only the keys it supplied first: the messages of the mailboxes before it keep their
// stored placement, and a key it supplied first that a later mailbox brings again is placed
// from that mailbox's entry, as if the unreadable mailbox had never been stored.
TEST(IndexPersistence, AnUnreadableMailboxLeavesTheOthersPlacedAsStored) {
  PlacedAccount account;
  MessageIndex expected{std::string(kAccount)};
  ASSERT_TRUE(expected.seed(account.store.load()).empty());

  // "Drafts" loads between "Archive" and "INBOX": it holds a message of Archive, one of
  // INBOX with a placement of its own (INBOX's entry must win), a message of its own, and,
  // last, an entry no reader accepts.
  auto stored = account.store.load();
  PersistedMailbox drafts{
      "Drafts",
      {{1, parse(R"({"k":"<p@x>","m":"<p@x>","s":"Plan","ta":"p@x","tr":"p@x"})")},
       {2, parse(R"({"k":"<l@x>","m":"<l@x>","s":"Old news","ta":"zz@x","tr":"zz@x"})")},
       {3, parse(R"({"k":"<d@x>","m":"<d@x>","s":"Draft","ta":"d@x","tr":"d@x"})")},
       {4, parse(R"({"k":"<bad@x>"})")}},
      1};
  ASSERT_EQ(stored[0].mailbox, "Archive");
  stored.insert(stored.begin() + 1, drafts);

  for (const std::size_t run : {std::size_t{1}, std::size_t{3}, std::size_t{0}}) {
    SCOPED_TRACE("entries a run (0: a mailbox a run): " + std::to_string(run));
    orlin::testing::CapturedLog log;
    MessageIndex index{std::string(kAccount)};
    auto seeding = index.begin_seed();
    // A page a run, so that the bad entry comes pages after the mailbox's first entries.
    for (const auto& pm : stored) {
      const std::size_t step = run == 0 ? pm.entries.size() : run;
      for (std::size_t at = 0; at < pm.entries.size(); at += step) {
        const std::size_t end = std::min(at + step, pm.entries.size());
        seeding.add(std::vector<PersistedMailbox>{PersistedMailbox{
            pm.mailbox, {pm.entries.begin() + at, pm.entries.begin() + end}, pm.uid_validity}});
      }
    }
    const auto unreadable = std::move(seeding).finish();
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].mailbox, "Drafts");
    EXPECT_FALSE(index.live("<d@x>"));
    EXPECT_EQ(index.maps().messages, expected.maps().messages);
    expect_same_placement(index, expected);
    EXPECT_EQ(index.maps().keys_by_subject, expected.maps().keys_by_subject);
    // Every placement was taken as stored: nothing is written again.
    EXPECT_TRUE(pending_boxes(index).empty());
    expect_sound(index);
  }
}

// A stored placement the loaded messages no longer bear out is not trusted: the result is
// what threading the same store anew gives, whatever made the placement stale.
TEST(IndexPersistence, StalePlacementIsThreadedAnew) {
  struct Case {
    const char* name;
    std::function<void(PlacedAccount&)> change;
  };
  auto set_key = [](TextStore& store, const char* mailbox, std::uint32_t uid, std::string key,
                    std::string value) {
    auto v = parse(store.boxes[mailbox].second.at(uid));
    for (auto& m : std::get<json::Value::Object>(v.v)) {
      if (m.key == key) m.value = json::Value(std::move(value));
    }
    store.boxes[mailbox].second[uid] = json::to_text(v);
  };
  const std::vector<Case> kCases{
      {"the mailbox of the message that joined two conversations was cleared",
       [](PlacedAccount& a) { a.store.clear("Archive"); }},
      {"the conversation's first message was cleared",
       [](PlacedAccount& a) { a.store.clear("Sent"), a.store.clear("Archive"); }},
      {"a message joining two conversations was written, their other entries not",
       [](PlacedAccount& a) {
         add(a.index, dated("<j@x>", "INBOX", 6, "Lunch", "cy@x", "ann@x", kT0 + seconds(30)));
         a.store.hand_over(a.index, "INBOX", 1);
       }},
      {"a message joining a written conversation of one message was written, the other not",
       [](PlacedAccount& a) {
         add(a.index, dated("<w@x>", "INBOX", 6, "Tea", "cy@x", "dee@x", kT0));
         a.store.hand_over(a.index, "INBOX", 1);
         add(a.index, dated("<a0@x>", "Sent", 2, "Re: Tea", "dee@x", "cy@x", kT0 + seconds(60)));
         a.store.hand_over(a.index, "Sent", 1);
       }},
      {"a reply's parent arrived, itself a reply, and only the parent was written",
       [](PlacedAccount& a) {
         add(a.index, dated("<elsewhere@x>", "Sent", 2, "News", "me@x", "eve@x", kT0,
                            {"<older@x>"}));
         a.store.hand_over(a.index, "Sent", 1);
       }},
      {"a wrong thread root",
       [&](PlacedAccount& a) { set_key(a.store, "INBOX", 4, "tr", "a@x"); }},
      {"a wrong thread root that is another conversation's",
       [&](PlacedAccount& a) { set_key(a.store, "INBOX", 4, "tr", "p@x"); }},
      {"a wrong ancestry root", [&](PlacedAccount& a) { set_key(a.store, "INBOX", 3, "ta", "s3@x"); }},
      {"a root stored in brackets",
       [&](PlacedAccount& a) {
         set_key(a.store, "INBOX", 5, "ta", "<elsewhere@x>");
         set_key(a.store, "INBOX", 5, "tr", "<elsewhere@x>");
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PlacedAccount account;
    c.change(account);
    MessageIndex anew{std::string(kAccount)};
    ASSERT_TRUE(anew.seed(without_placement(account.store.load())).empty());
    MessageIndex restored{std::string(kAccount)};
    ASSERT_TRUE(restored.seed(account.store.load()).empty());
    expect_same_placement(restored, anew);
    expect_sound(restored);
  }
}

// A reply held in two mailboxes changes threads when its parent leaves INBOX, and the
// process stops once INBOX's entries are written, before the other mailbox's: the reply's
// two entries disagree on its placement, and the store's threads may follow either. After
// a reload the reply is announced under whatever thread it then has, whichever entry loads
// first, also when the parent's return puts it back where its older entry placed it. A
// reload whose entries agree announces nothing.
TEST(IndexPersistence, ARestartBetweenHandOversAnnouncesTheMessageWhoseEntriesDisagree) {
  const auto reply = [](const char* mailbox) {
    return dated("<q@x>", mailbox, 1, "Re: Plan", "Bob <bob@x>", "me@x", kT0 + seconds(60),
                 {"<p@x>"});
  };
  const auto parent = [](const char* mailbox, std::uint32_t uid) {
    return dated("<p@x>", mailbox, uid, "Plan", "me@x", "Bob <bob@x>", kT0, {"<o@x>"});
  };
  // The reply's other mailbox loads before INBOX (its stale entry supplies the message) or
  // after it.
  for (const char* other : {"Archive", "Sent"}) {
    SCOPED_TRACE(other);
    TextStore store;
    MessageIndex before{std::string(kAccount)};
    add(before, reply("INBOX"));
    add(before, reply(other));
    add(before, parent("INBOX", 2));
    store.hand_over(before, "INBOX", 1);
    store.hand_over(before, other, 1);
    const auto conversation = before.tid_of("<p@x>");
    ASSERT_EQ(before.tid_of("<q@x>"), conversation);

    MessageIndex agreeing{std::string(kAccount)};
    ASSERT_TRUE(agreeing.seed(store.load()).empty());
    EXPECT_EQ(agreeing.take_rethreading(), Rethreading{});

    before.vanish("INBOX", 2, 5, 4);
    ASSERT_NE(before.tid_of("<q@x>"), conversation);
    store.hand_over(before, "INBOX", 1);

    MessageIndex after{std::string(kAccount)};
    ASSERT_TRUE(after.seed(store.load()).empty());
    expect_sound(after);
    // The parent comes back in the reply's other mailbox.
    add(after, parent(other, 2));
    EXPECT_EQ(after.tid_of("<q@x>"), conversation);
    EXPECT_EQ(after.take_rethreading().moved_keys, std::vector<std::string>{"<q@x>"});
  }
}

// Random histories handed over to the store for some mailboxes only (a daemon stopped
// before its other mailboxes' passes): a reload gives the placement threading anew gives,
// and once everything is written a reload leaves nothing to write.
TEST(IndexPersistence, ReloadPlacementMatchesThreadingAnewAfterPartialHandOvers) {
  const std::vector<std::string> kMailboxes{"INBOX", "Archive", "Sent"};
  const std::vector<std::string> kSubjects{"Lunch", "Re: Lunch", "Plan", "Fwd: Plan"};
  const std::vector<std::string> kPeople{"ann@x", "Bob <bob@x>", "cy@x"};
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // A message's headers are the same wherever and whenever it is fetched.
    std::vector<MsgMeta> messages;
    for (std::size_t id = 0; id < 14; ++id) {
      auto m = dated("<m" + std::to_string(id) + "@x>", "", 0,
                     kSubjects[(id + pick(2)) % kSubjects.size()], kPeople[pick(kPeople.size())],
                     kPeople[pick(kPeople.size())], kT0 + seconds(3600 * 24 * pick(10)));
      if (pick(3) == 0) m.headers.references = {"<m" + std::to_string(pick(16)) + "@x>"};
      if (pick(5) == 0) m.headers.in_reply_to = "<m" + std::to_string(pick(16)) + "@x>";
      messages.push_back(std::move(m));
    }
    MessageIndex index{std::string(kAccount)};
    TextStore store;
    std::uint64_t mark = 1;
    for (int step = 0; step < 150; ++step) {
      const auto& mailbox = kMailboxes[pick(kMailboxes.size())];
      const std::uint32_t uid = 1 + static_cast<std::uint32_t>(pick(8));
      const auto op = pick(100);
      if (op < 60) {
        auto m = messages[pick(messages.size())];
        m.mailbox = mailbox;
        m.uid = uid;
        add(index, std::move(m));
      } else if (op < 80) {
        const auto base = mark;
        mark += pick(3);
        index.vanish(mailbox, uid, mark, base);
      } else if (op < 85) {
        index.clear_mailbox(mailbox);
        store.clear(mailbox);
      } else {
        index.settle_tombstones(mailbox, mark);
      }
      if (pick(3) == 0) store.hand_over(index, mailbox, 7);
    }

    MessageIndex anew{std::string(kAccount)};
    ASSERT_TRUE(anew.seed(without_placement(store.load())).empty());
    MessageIndex restored{std::string(kAccount)};
    ASSERT_TRUE(restored.seed(store.load()).empty());
    expect_same_placement(restored, anew);
    expect_sound(restored);

    for (const auto& mb : kMailboxes) {
      if (index.validity(mb) || index.has_pending(mb)) store.hand_over(index, mb, 7);
    }
    MessageIndex current{std::string(kAccount)};
    ASSERT_TRUE(current.seed(store.load()).empty());
    expect_same_placement(current, index);
    EXPECT_TRUE(pending_boxes(current).empty());
  }
}

}  // namespace
}  // namespace orlin::imap
