/*
 * Drives MessageIndex through its public calls and compares its answers and internal maps with
 * hand-worked results. A test builds a fresh index, feeds it through add or register_messages,
 * changes it with moves, expunges, flag updates or clears, and reads back thread ids, copies and
 * pending writes. Many tests end in expect_sound, which cross-checks the maps against each other.
 * Two tests go wider: a random walk that checks the invariants after each step, and a placement
 * test that replays the same messages in several orders, batches and reloads. Expected thread ids
 * come from tid, so they are computed from a root rather than written out.
 */
#include "imap/message_index.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "imap/ids.h"
#include "imap/index_invariants.h"

namespace orlin::imap {
namespace {

using std::chrono::seconds;

// Shared by every index and by tid and pub. Ids are derived from the account, so an index built
// under another name would match none of the expected values.
constexpr std::string_view kAccount = "acct";
const core::Instant kT0 = core::Instant(seconds(1'700'000'000));

// Built with designated initializers, which must name the fields in this order. The default uid is
// 1, so two messages of one mailbox need explicit uids, or the second takes over the first one's
// copy.
struct MetaSpec {
  std::string mid;
  std::string mailbox = "INBOX";
  std::uint32_t uid = 1;
  std::vector<std::string> references = {};
  std::optional<std::string> in_reply_to = std::nullopt;
  std::optional<std::string> subject = std::nullopt;
  std::optional<std::string> from = std::nullopt;
  std::optional<core::Instant> date = std::nullopt;
  std::vector<std::string> flags = {};
};

// Takes the spec by value: a temporary is moved through, while a const spec, as in the placement
// test, is copied and stays usable for the next run.
MsgMeta meta(MetaSpec s) {
  MsgMeta m;
  m.headers.mid = std::move(s.mid);
  m.headers.references = std::move(s.references);
  m.headers.in_reply_to = std::move(s.in_reply_to);
  m.headers.subject = std::move(s.subject);
  m.headers.from = std::move(s.from);
  m.headers.date = s.date;
  m.mailbox = std::move(s.mailbox);
  m.uid = s.uid;
  m.flags = std::move(s.flags);
  return m;
}

// Registers one message under its own Message-ID.
void add(MessageIndex& index, MetaSpec s) {
  // Copied out first, because meta moves the mid out of s.
  auto key = s.mid;
  index.register_messages({{key, meta(std::move(s))}});
}

// Runs the root through canonical_root, so "<a@x>" and "a@x" give the same expected thread. pub
// below hashes out no such difference: it passes the key on exactly as written, brackets included.
std::string tid(std::string_view root) { return ids::thread_id(kAccount, canonical_root(root)); }
std::string pub(std::string_view key) { return ids::published_message_id(kAccount, key); }

// ADD_FAILURE does not stop the test, so one run lists all the violations found.
void expect_sound(const MessageIndex& index) {
  for (const auto& v : testing::invariant_violations(index)) ADD_FAILURE() << v;
}

// Seeds the fresh `into` from what `index` would store for each of its mailboxes.
void seed_from_entries(const MessageIndex& index, MessageIndex& into) {
  std::vector<PersistedMailbox> stored;
  for (const auto& [mailbox, uids] : index.maps().uids_by_mailbox) {
    PersistedMailbox pm{mailbox, {}, 1};
    // Dereferenced unchecked: each uid filed under a mailbox is expected to have a storable entry.
    for (auto uid : uids) pm.entries.emplace_back(uid, *index.entry_json(mailbox, uid));
    stored.push_back(std::move(pm));
  }
  // An empty result from seed means that no mailbox handed in was reported back.
  EXPECT_TRUE(into.seed(std::move(stored)).empty());
}

TEST(CanonicalRoot, TrimsAndStripsOnePair) {
  struct Case {
    std::string_view in, out;
  };
  // Trimming comes before stripping and covers the no-break space. Brackets go only as a pair and
  // only once: "<<a>>" keeps its inner pair, "<a@b" keeps its lone bracket, and a single "<"
  // cannot serve as both ends. Blanks inside the brackets stay, as in "< a@b >".
  constexpr std::array<Case, 6> kCases{{
      {" \t<a@b>\u00a0", "a@b"},
      {"<a@b", "<a@b"},
      {"<", "<"},
      {"<>", ""},
      {"< a@b >", " a@b "},
      {"<<a>>", "<a>"},
  }};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonical_root(c.in), c.out);
  }
}

TEST(MessageIndexThreading, ReplyBeforeParentJoinsItsThreadWhenTheParentArrives) {
  MessageIndex index{std::string(kAccount)};
  add(index,
      {.mid = "<reply@x>", .uid = 2, .references = {"<parent@x>"}, .in_reply_to = "<parent@x>"});
  // The parent is not in the index yet, so the walk ends at the id it is named by, and that id
  // already serves as the root.
  EXPECT_EQ(index.tid_of("<reply@x>"), tid("parent@x"));
  EXPECT_EQ(index.maps().root_of.at("<reply@x>"), "parent@x");

  // The grandparent itself does not arrive. The root moves up to its id all the same, so a thread
  // can be named after a message the index has not seen.
  add(index, {.mid = "<parent@x>", .uid = 1, .references = {"<grand@x>"}});
  EXPECT_EQ(index.tid_of("<parent@x>"), tid("grand@x"));
  EXPECT_EQ(index.tid_of("<reply@x>"), tid("grand@x"));  // re-placed by the parent's arrival
  // Two messages in total and two unread, since neither carries \Seen.
  EXPECT_EQ(index.counts(tid("grand@x")), (ThreadCounts{2, 2}));
  expect_sound(index);
}

TEST(MessageIndexThreading, ReferenceCyclesEndInOneThread) {
  MessageIndex index{std::string(kAccount)};
  add(index, {.mid = "<a@x>", .uid = 1, .references = {"<b@x>"}});
  add(index, {.mid = "<b@x>", .uid = 2, .references = {"<a@x>"}});
  // Each walk ends at the first id it sees twice: from a the walk goes b, a, b and stops
  // at b; from b it stops at a. The arrival of b re-placed a, which had waited for it.
  EXPECT_EQ(index.maps().root_of.at("<a@x>"), "b@x");
  EXPECT_EQ(index.maps().root_of.at("<b@x>"), "a@x");
  EXPECT_EQ(index.tid_of("<a@x>"), tid("b@x"));
  // A third message in the loop's conversation terminates too.
  add(index, {.mid = "<c@x>", .uid = 3, .references = {"<a@x>", "<b@x>"}});
  // From c the walk takes the first reference: a, b, a, and stops at a. Starting from the second
  // reference it would go b, a, b and end at b, so this also pins which reference is followed.
  EXPECT_EQ(index.maps().root_of.at("<c@x>"), "a@x");
  expect_sound(index);
}

TEST(MessageIndexThreading, SubjectThreadingJoinsRecentConversationsOnly) {
  struct Case {
    const char* name;
    core::Instant date;
    std::string from;
    bool joins;
  };
  // The window is seven days to either side with the limit included: 604800 seconds join, 604801
  // do not. The last case has a perfect date and still stays apart, because carol wrote nothing in
  // the conversation.
  const std::vector<Case> kCases{
      {"six days later, shared sender", kT0 + seconds(6 * 86400), "Bob <bob@x>", true},
      {"exactly seven days later", kT0 + seconds(7 * 86400), "bob@x", true},
      {"seven days and a second later", kT0 + seconds(7 * 86400 + 1), "bob@x", false},
      {"seven days earlier", kT0 - seconds(7 * 86400), "bob@x", true},
      {"nobody shared", kT0, "carol@x", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MessageIndex index{std::string(kAccount)};
    add(index, {.mid = "<first@x>", .uid = 1, .subject = "Plans", .from = "ann@x", .date = kT0});
    // Bob takes part only through this reply, so the joining cases show that people are compared
    // with the whole conversation and not just its first message. "BOB@x" against "bob@x" shows
    // that case and display name do not count.
    add(index, {.mid = "<second@x>",
                .uid = 2,
                .in_reply_to = "<first@x>",
                .subject = "Re: Plans",
                .from = "Bob <BOB@x>",
                .date = kT0});
    // "AW: plans" has to match "Plans", so reply prefixes and letter case are dropped before
    // subjects are compared.
    add(index,
        {.mid = "<new@x>", .uid = 3, .subject = "AW: plans", .from = c.from, .date = c.date});
    // Comparing with first@x works because a joined group takes its smallest root, and "first@x"
    // sorts before "new@x".
    EXPECT_EQ(index.tid_of("<new@x>") == tid("first@x"), c.joins);
    // Joining by subject leaves the ancestry root alone. That one follows only the reference
    // headers, so here it is the message's own id in the joined and the separate cases alike.
    EXPECT_EQ(index.maps().ancestry_root_of.at("<new@x>"), "new@x");
    expect_sound(index);
  }
}

TEST(MessageIndexThreading, SmallestRootOfTheLinkedGroupWins) {
  MessageIndex index{std::string(kAccount)};
  add(index, {.mid = "<m@x>", .uid = 1, .subject = "Lunch", .from = "ann@x", .date = kT0});
  add(index,
      {.mid = "<b@x>", .uid = 2, .subject = "lunch", .from = "ann@x", .date = kT0 + seconds(60)});
  // Linked by subject: the group is named by its smallest root, "b@x" < "m@x".
  EXPECT_EQ(index.tid_of("<m@x>"), tid("b@x"));
  EXPECT_EQ(index.tid_of("<b@x>"), tid("b@x"));
  // Lists only the message that changed thread. The newcomer b was placed directly and is not
  // reported as moved.
  EXPECT_EQ(index.take_rethreading(),
            (Rethreading{{tid("m@x")}, {"<m@x>"}}));  // m's own thread emptied
  add(index, {.mid = "<a@x>",
              .uid = 3,
              .subject = "Re: lunch",
              .from = "ann@x",
              .date = kT0 + seconds(120)});
  // A newcomer with a smaller root takes the whole group along, and the thread it left is
  // reported empty with both earlier messages as moved.
  for (const auto* key : {"<a@x>", "<b@x>", "<m@x>"}) EXPECT_EQ(index.tid_of(key), tid("a@x"));
  // Covers what happened since the previous call: b's thread, which held both b and m, was given
  // up for a's.
  const auto changes = index.take_rethreading();
  EXPECT_EQ(changes.emptied_threads, std::vector<std::string>{tid("b@x")});
  EXPECT_EQ(changes.moved_keys, (std::vector<std::string>{"<b@x>", "<m@x>"}));
  // Taking the changes also clears them, so a caller that drops the result loses them.
  EXPECT_EQ(index.take_rethreading(), Rethreading{});
  expect_sound(index);
}

TEST(MessageIndexView, FindsMessagesWithOrWithoutBrackets) {
  MessageIndex index{std::string(kAccount)};
  add(index, {.mid = "<a@x>", .uid = 1, .date = kT0});
  // Registered under a key without brackets. The lookups below must find it from the bracketed
  // form too, and must return the mid as it was written.
  add(index, {.mid = "b@x", .uid = 2, .references = {"<a@x>"}, .date = kT0 + seconds(5)});
  add(index, {.mid = "<c@x>", .uid = 3, .references = {"<a@x>"}});
  const auto v = index.view();
  struct Case {
    std::string_view id;
    const char* found;  // the mid of the message found, or null
  };
  // Lookup goes by the canonical form, so surrounding blanks and brackets do not matter. A lone
  // "<" is a valid argument that simply matches nothing.
  constexpr std::array<Case, 7> kCases{{
      {"<a@x>", "<a@x>"},
      {"a@x", "<a@x>"},
      {" <a@x>\t", "<a@x>"},
      {"<b@x>", "b@x"},
      {"b@x", "b@x"},
      {"<", nullptr},
      {"<d@x>", nullptr},
  }};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    // The result is a pointer that is null for an unknown id, hence the fatal check before it is
    // read.
    const auto* h = v.headers(c.id);
    if (c.found) {
      ASSERT_TRUE(h);
      EXPECT_EQ(h->mid, c.found);
    } else {
      EXPECT_FALSE(h);
    }
  }
  // The newest date under an ancestry root, however the root is written; c has no date.
  EXPECT_EQ(v.newest_in_ancestry(" <a@x> "), kT0 + seconds(5));
  EXPECT_EQ(v.newest_in_ancestry("a@x"), kT0 + seconds(5));
  // c hangs under a through its reference, so "c@x" is not an ancestry root and has nothing filed
  // under it.
  EXPECT_FALSE(v.newest_in_ancestry("c@x"));
}

TEST(MessageIndexMoves, RetiringARootRePlacesMessagesThreadedUnderIt) {
  MessageIndex index{std::string(kAccount)};
  add(index, {.mid = "<first@x>", .uid = 1, .subject = "Plans", .from = "ann@x", .date = kT0});
  add(index, {.mid = "<second@x>",
              .uid = 2,
              .subject = "Re: plans",
              .from = "ann@x",
              .date = kT0 + seconds(60)});
  ASSERT_EQ(index.tid_of("<second@x>"), tid("first@x"));  // joined by subject
  // The last two arguments are the observed mark and the base mark, in that order. They decide
  // when the tombstone may go, as the settling test below shows, and have no effect on threading.
  index.vanish("INBOX", 1, 3, 2);
  // Without its conversation the message is its own root again.
  EXPECT_EQ(index.tid_of("<second@x>"), tid("second@x"));
  // first@x had one member left after the join was undone by its own removal, namely none of its
  // own, so the thread no longer lives in the mailbox.
  EXPECT_FALSE(index.thread_lives_in(tid("first@x"), "INBOX"));
  expect_sound(index);
}

TEST(MessageIndexRegistration, SameKeyTwiceInOneCall) {
  MessageIndex index{std::string(kAccount)};
  index.register_messages({
      {"<a@x>", meta({.mid = "<a@x>", .mailbox = "INBOX", .uid = 4, .flags = {"\\Seen"}})},
      {"<a@x>", meta({.mid = "<a@x>", .mailbox = "Archive", .uid = 9})},
  });
  // live returns the body copy, which is the one registered last.
  const auto* m = index.live("<a@x>");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mailbox, "Archive");  // the second item replaced the first
  // Flags come from the later item alone and are not merged, so \Seen from the first item is lost.
  EXPECT_TRUE(m->flags.empty());
  // Replacing the message data keeps both places it was seen in. A CopySet sorts by mailbox, so
  // Archive comes first.
  EXPECT_EQ(index.copies_of("<a@x>"), (CopySet{{"Archive", 9}, {"INBOX", 4}}));
  EXPECT_EQ(index.thread_members(tid("a@x")).size(), 1u);
  expect_sound(index);
}

TEST(MessageIndexRegistration, SeeingACopyAgainClearsTombstoneAndMovedMark) {
  MessageIndex index{std::string(kAccount)};
  add(index, {.mid = "<a@x>", .mailbox = "INBOX", .uid = 1});
  add(index, {.mid = "<a@x>", .mailbox = "Archive", .uid = 2});
  // Moves are addressed by the published id, not by the key, plus the exact copy that was moved.
  index.note_moved(pub("<a@x>"), "INBOX", 1, "Archive");
  ASSERT_EQ(index.moved_to("INBOX", 1), "Archive");
  // The only copy left is the one in INBOX that is marked as moved, and a tombstone now stands at
  // Archive/2.
  ASSERT_TRUE(index.vanish("Archive", 2, 10, 9));
  // Registering a copy is proof that it exists, so each of these two calls undoes one mark: this
  // one the tombstone, the next one the moved mark.
  add(index, {.mid = "<a@x>", .mailbox = "Archive", .uid = 2});
  add(index, {.mid = "<a@x>", .mailbox = "INBOX", .uid = 1});
  EXPECT_FALSE(index.moved_to("INBOX", 1));
  EXPECT_FALSE(index.maps().tombstones.contains(Copy{"Archive", 2}));
  expect_sound(index);
}

TEST(MessageIndexRegistration, ACopyTakenByAnotherKeyLeavesItsFormerOwner) {
  MessageIndex index{std::string(kAccount)};
  add(index, {.mid = "<a@x>", .mailbox = "INBOX", .uid = 1});
  add(index, {.mid = "<a@x>", .mailbox = "Sent", .uid = 5});
  // A mailbox and uid pair belongs to one key at a time. Registering b at INBOX/1 therefore takes
  // that copy away from a, which lives on in Sent.
  add(index, {.mid = "<b@x>", .mailbox = "INBOX", .uid = 1});
  EXPECT_EQ(index.key_at("INBOX", 1), "<b@x>");
  EXPECT_EQ(index.copies_of("<a@x>"), (CopySet{{"Sent", 5}}));
  EXPECT_EQ(index.live("<a@x>")->mailbox, "Sent");
  // Its only copy taken, a message is gone.
  add(index, {.mid = "<c@x>", .mailbox = "Sent", .uid = 5});
  // Losing the last copy to another key removes the message just as an expunge would, along with
  // its thread placement.
  EXPECT_FALSE(index.live("<a@x>"));
  EXPECT_FALSE(index.tid_of("<a@x>"));
  expect_sound(index);
}

TEST(MessageIndexQueries, CountsFlagsAndMembers) {
  MessageIndex index{std::string(kAccount)};
  add(index, {.mid = "<a@x>", .uid = 1, .flags = {"\\Seen"}});
  add(index, {.mid = "<b@x>", .uid = 2, .references = {"<a@x>"}, .flags = {"\\seen"}});
  // Upper-case \FLAGGED counts for any_flagged although \seen does not count as \Seen: the two
  // flags are compared by different rules.
  add(index, {.mid = "<c@x>", .uid = 3, .references = {"<a@x>"}, .flags = {"\\FLAGGED"}});
  const auto t = tid("a@x");
  EXPECT_EQ(index.counts(t), (ThreadCounts{3, 2}));  // lower-case \seen is unread
  EXPECT_TRUE(index.any_flagged(t));
  // An unknown thread gives zeros, false and empty lists instead of an error, so callers need no
  // check beforehand.
  EXPECT_EQ(index.counts("nope"), (ThreadCounts{0, 0}));
  EXPECT_FALSE(index.any_flagged("nope"));
  const auto members = index.thread_members(t);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "<a@x>");
  EXPECT_EQ(members[2].first, "<c@x>");
  EXPECT_TRUE(index.thread_members("nope").empty());
  EXPECT_TRUE(index.thread_lives_in(t, "INBOX"));
  EXPECT_FALSE(index.thread_lives_in(t, "Archive"));
  EXPECT_FALSE(index.key_at("INBOX", 99));
}

TEST(MessageIndexQueries, KeysWhollyAt) {
  // Asks which messages have all their copies within a given set of uids. Here a sits at 5 and 7,
  // b at 6 and 105, c at 8 and 9.
  MessageIndex index{std::string(kAccount)};
  add(index, {.mid = "<a@x>", .uid = 5});
  add(index, {.mid = "<a@x>", .uid = 7});
  add(index, {.mid = "<b@x>", .uid = 6});
  add(index, {.mid = "<b@x>", .uid = 5 + 100});
  add(index, {.mid = "<c@x>", .uid = 8});
  add(index, {.mid = "<c@x>", .uid = 9});
  // Registering b again at a uid it already holds adds no third copy, so 6 and 105 still cover it.
  index.register_messages({{"<b@x>", meta({.mid = "<b@x>", .uid = 6})}});
  struct Case {
    std::vector<std::uint32_t> uids;
    std::vector<std::string> keys;
  };
  // {5, 6} holds one copy each of a and b but neither completely, so nothing is returned. Adding 7
  // and 105 completes both. Order and repeats do not matter, as {9, 8, 8} shows, and unknown uids
  // are ignored.
  const std::vector<Case> kCases{
      {{5, 6}, {}}, {{5, 6, 7, 105}, {"<a@x>", "<b@x>"}}, {{9, 8, 8}, {"<c@x>"}}, {{}, {}},
      {{42}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uids.size());
    EXPECT_EQ(index.keys_wholly_at("INBOX", c.uids), c.keys);
  }
  // Uid 5 exists in INBOX only, and uids have no meaning across mailboxes.
  EXPECT_TRUE(index.keys_wholly_at("Archive", {5}).empty());
}

TEST(MessageIndexStoreThreads, KnownThreadsApplyOnlyToRootsOutsideTheIndex) {
  MessageIndex index{std::string(kAccount)};
  add(index, {.mid = "<r1@x>", .uid = 1, .references = {"<old@x>"}});
  add(index, {.mid = "<r2@x>", .uid = 2, .in_reply_to = "<other@x>"});
  add(index, {.mid = "<plain@x>", .uid = 3});

  add(index, {.mid = "<r3@x>", .uid = 5, .references = {"<plain@x>"}});  // root in the index
  // Only roots without a message in the index are worth asking the store about. plain@x is its own
  // root, r3 hangs under it, and gone@x is not registered, so all three drop out. The repeated r1
  // gives its root once.
  const auto roots =
      index.unresolved_roots({"<r1@x>", "<r2@x>", "<plain@x>", "<gone@x>", "<r3@x>", "<r1@x>"});
  EXPECT_EQ(roots, (std::vector<std::string>{"old@x", "other@x"}));
  // Each root is asked for in both spellings, since the stored form may or may not have brackets.
  EXPECT_EQ(MessageIndex::reference_query(roots),
            (std::vector<std::string>{"old@x", "<old@x>", "other@x", "<other@x>"}));

  // An answer counts only if its root was asked for and its thread id starts with "imap/", which
  // is then cut off. Roots are compared in canonical form, so " <old@x> " is the first answer that
  // qualifies and yields T1.
  index.apply_reference_edges(
      roots, {
                 {"<old@x>", core::ThreadId{"gml/abc"}},     // another backend's prefix
                 {"<old@x>", core::ThreadId{"imap"}},        // the prefix without its slash
                 {"<stray@x>", core::ThreadId{"imap/zzz"}},  // a root not asked
                 {" <old@x> ", core::ThreadId{"imap/T1"}},
                 {"old@x", core::ThreadId{"imap/T2"}},  // the first answer stays
             });
  EXPECT_EQ(index.tid_of("<r1@x>"), "T1");
  // No answer came for this root, so the computed id stays.
  EXPECT_EQ(index.tid_of("<r2@x>"), tid("other@x"));
  EXPECT_EQ(index.maps().known_threads.size(), 1u);
  // Asked once, never again.
  EXPECT_TRUE(index.unresolved_roots({"<r1@x>", "<r2@x>"}).empty());

  // The root's own message arrives: the computed id wins over the store's.
  add(index, {.mid = "<old@x>", .uid = 4});
  EXPECT_EQ(index.tid_of("<r1@x>"), tid("old@x"));
  expect_sound(index);
}

TEST(MessageIndexFlags, SetFlagsRewritesEveryCopyOfTheMessage) {
  MessageIndex index{std::string(kAccount)};
  add(index, {.mid = "<a@x>", .mailbox = "INBOX", .uid = 3});
  add(index, {.mid = "<a@x>", .mailbox = "Archive", .uid = 8});  // now the body copy
  add(index, {.mid = "<b@x>", .mailbox = "Other", .uid = 1});
  // Empties the journals filled by the registrations, so that what is pending below comes from
  // set_flags alone.
  for (const auto* mb : {"INBOX", "Archive", "Other"}) index.flushed(mb, 1, index.journal_mark());

  // The message is found by its key, so the flags reach both known copies. The unknown place is
  // not filed as a new copy and gets no entry to write.
  index.set_flags("Elsewhere", 1, "<a@x>", {"\\Seen"});  // a copy the index does not know
  EXPECT_EQ(index.live("<a@x>")->flags, std::vector<std::string>{"\\Seen"});
  EXPECT_EQ(index.pending("Archive").upserts.size(), 1u);
  EXPECT_EQ(index.pending("INBOX").upserts.size(), 1u);
  EXPECT_FALSE(index.has_pending("Elsewhere"));
  EXPECT_FALSE(index.has_pending("Other"));

  // The copy Other/1 exists but belongs to b. The key decides, so b's flags must stay untouched.
  index.set_flags("Other", 1, "<nobody@x>", {"\\Seen"});  // not live: nothing happens
  EXPECT_FALSE(index.has_pending("Other"));
  EXPECT_TRUE(index.live("<b@x>")->flags.empty());
}

TEST(MessageIndexFlags, EqualFlagListsAndMailboxNamesAreHeldOnceAndChangeApart) {
  // shares compares the held storage, not the text, so equal values stored twice would fail here.
  // The fatal check leaves only this lambda, and the test continues after it.
  auto check = [](const MessageIndex& index) {
    const auto* a = index.live("<a@x>");
    const auto* b = index.live("<b@x>");
    const auto* c = index.live("<c@x>");
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(a->flags.shares(b->flags));
    EXPECT_FALSE(a->flags.shares(c->flags));
    EXPECT_TRUE(a->mailbox.shares(b->mailbox));
    // Every filed copy of a mailbox names it through the message's own handle.
    for (const auto& [copy, key] : index.maps().key_by_copy) {
      if (copy.mailbox == "INBOX") EXPECT_TRUE(copy.mailbox.shares(a->mailbox)) << key;
    }
    for (const auto& [key, set] : index.maps().copies) {
      for (const auto& copy : set) {
        if (copy.mailbox == "INBOX") EXPECT_TRUE(copy.mailbox.shares(a->mailbox)) << key;
      }
    }
  };
  MessageIndex index{std::string(kAccount)};
  add(index, {.mid = "<a@x>", .uid = 1, .flags = {"\\Seen"}});
  add(index, {.mid = "<b@x>", .uid = 2, .flags = {"\\Seen"}});
  add(index, {.mid = "<c@x>", .uid = 3, .flags = {"\\Seen", "\\Flagged"}});
  // Has the same uid as c in another mailbox. The INBOX filter in the check skips it.
  add(index, {.mid = "<d@x>", .mailbox = "Archive", .uid = 3});
  check(index);

  MessageIndex reloaded{std::string(kAccount)};
  seed_from_entries(index, reloaded);
  // Stored entries carry plain values, so sharing has to be set up again while seeding.
  check(reloaded);

  // A change of one message's flags leaves the others' shared list as it was.
  index.set_flags("INBOX", 2, "<b@x>", {"\\Flagged"});
  EXPECT_EQ(index.live("<a@x>")->flags, std::vector<std::string>{"\\Seen"});
  EXPECT_EQ(index.live("<b@x>")->flags, std::vector<std::string>{"\\Flagged"});
  EXPECT_TRUE(index.live("<b@x>")->flagged());
  // A list that becomes equal to one already held joins it, so sharing also holds after changes
  // and not just after registration.
  index.set_flags("INBOX", 3, "<c@x>", {"\\Seen"});
  EXPECT_TRUE(index.live("<a@x>")->flags.shares(index.live("<c@x>")->flags));
  EXPECT_EQ(index.counts(index.tid_of("<a@x>").value()).unread, 0u);
  expect_sound(index);
}

TEST(MessageIndexMoves, ExpungeOfTheOnlyCopyRetiresTheMessage) {
  MessageIndex index{std::string(kAccount)};
  add(index, {.mid = "<p@x>", .uid = 1, .subject = "Hi"});
  add(index, {.mid = "<c@x>", .uid = 2, .references = {"<p@x>"}});
  ASSERT_EQ(index.tid_of("<c@x>"), tid("p@x"));
  // Kept before the expunge, since tid_of has no answer for the message afterwards.
  const auto thread = *index.tid_of("<p@x>");

  auto v = index.vanish("INBOX", 1, 12, 10);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (Vanished{"<p@x>", thread, pub("<p@x>")}));
  EXPECT_FALSE(index.live("<p@x>"));
  // Subjects are filed in lower case without prefixes, and the entry goes away with its last
  // message instead of staying behind empty.
  EXPECT_FALSE(index.maps().keys_by_subject.contains("hi"));
  // The child's root is still the parent's id (now outside the index): same thread.
  EXPECT_EQ(index.tid_of("<c@x>"), tid("p@x"));
  EXPECT_EQ(index.counts(thread), (ThreadCounts{1, 1}));

  // The same expunge reported again answers the same and changes nothing.
  EXPECT_EQ(index.vanish("INBOX", 1, 99, 98), v);
  EXPECT_EQ(index.maps().tombstones.at(Copy{"INBOX", 1}).observed_mark, 12u);
  EXPECT_FALSE(index.vanish("INBOX", 77, 1, 1));  // never known
  expect_sound(index);
}

TEST(MessageIndexMoves, ExpungeOfTheBodyCopySkipsMovedCopies) {
  MessageIndex index{std::string(kAccount)};
  // The copies are registered out of alphabetical order on purpose, so that the choice of the next
  // body copy can be told apart from registration order.
  add(index, {.mid = "<a@x>", .mailbox = "C", .uid = 1});
  add(index, {.mid = "<a@x>", .mailbox = "B", .uid = 1});
  add(index, {.mid = "<a@x>", .mailbox = "A", .uid = 1});
  add(index, {.mid = "<a@x>", .mailbox = "Z", .uid = 1});  // the body copy
  index.note_moved(pub("<a@x>"), "B", 1, "Y");             // B is marked moved
  auto v = index.vanish("Z", 1, 5, 4);
  ASSERT_TRUE(v);
  // Other copies remain, so only the place is gone and no message is reported as removed.
  EXPECT_FALSE(v->removed_message);
  EXPECT_EQ(index.live("<a@x>")->mailbox, "A");  // first remaining copy
  index.vanish("A", 1, 6, 5);
  // With B marked as moved and C unmarked, the unmarked one wins. Marked copies are used only when
  // nothing else is left.
  EXPECT_EQ(index.live("<a@x>")->mailbox, "C");  // B sorts first but is moved
  expect_sound(index);
}

TEST(MessageIndexMoves, ChainedAndRepeatedMoves) {
  MessageIndex index{std::string(kAccount)};
  add(index, {.mid = "<a@x>", .mailbox = "A", .uid = 1});
  add(index, {.mid = "<a@x>", .mailbox = "B", .uid = 7});
  add(index, {.mid = "<other@x>", .mailbox = "A", .uid = 2});
  // Returns the copies whose destination changed, so the repeated call two lines below returns
  // none.
  EXPECT_EQ(index.note_moved(pub("<a@x>"), "A", 1, "B"), (std::vector<Copy>{{"A", 1}}));
  EXPECT_EQ(index.live("<a@x>")->mailbox, "B");
  EXPECT_EQ(index.note_moved(pub("<a@x>"), "A", 1, "B"), std::vector<Copy>{});
  // On from B to C: the copy in A follows.
  EXPECT_EQ(index.note_moved(pub("<a@x>"), "B", 7, "C"), (std::vector<Copy>{{"A", 1}, {"B", 7}}));
  EXPECT_EQ(index.moved_to("A", 1), "C");
  EXPECT_EQ(index.live("<a@x>")->mailbox, "B");  // every copy moved: the body stays
  EXPECT_EQ(index.moved_copies(),
            (std::vector<MovedCopy>{{"A", 1, "<a@x>", "C"}, {"B", 7, "<a@x>", "C"}}));
  // Another message's id or an unknown copy changes nothing.
  EXPECT_TRUE(index.note_moved(pub("<a@x>"), "A", 2, "D").empty());
  EXPECT_TRUE(index.note_moved(pub("<other@x>"), "A", 9, "D").empty());
  EXPECT_FALSE(index.moved_to("A", 2));
  // Copies marked as moved are left out, and so a does not appear although it is still in the
  // index.
  EXPECT_EQ(index.live_copies(), (std::vector<LiveCopy>{{"A", 2, "<other@x>"}}));
  expect_sound(index);
}

TEST(MessageIndexMoves, SettlingWaitsForTheMark) {
  struct Case {
    const char* name;
    std::uint64_t observed, base;
    std::vector<std::uint64_t> passes;
    std::size_t gone_after;  // 1-based pass that removes it; 0: never
  };
  // A pass counts only if its mark has reached the observed mark. If that mark is above the base,
  // one such pass is enough; if they are equal, two are needed. In the last case 7 neither counts
  // nor resets, so the passes at 8 are the first and second, and the tombstone goes at pass 4.
  const std::vector<Case> kCases{
      {"current mark below the observed mark", 10, 8, {9, 9, 9}, 0},
      {"observed above base: goes at once", 10, 8, {10}, 1},
      {"observed equal to base: one extra pass", 8, 8, {8, 9}, 2},
      {"a pass below the mark does not count", 8, 8, {7, 8, 7, 8}, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MessageIndex index{std::string(kAccount)};
    add(index, {.mid = "<a@x>", .uid = 3});
    add(index, {.mid = "<b@x>", .mailbox = "Archive", .uid = 3});
    index.vanish("INBOX", 3, c.observed, c.base);
    index.vanish("Archive", 3, 0, 0);  // another mailbox: never settled here
    std::size_t gone_at = 0;
    for (std::size_t i = 0; i < c.passes.size(); ++i) {
      // Settling works on the named mailbox alone, which the tombstone in Archive confirms at the
      // end.
      index.settle_tombstones("INBOX", c.passes[i]);
      // Keeps the first pass after which the tombstone is missing, as later passes would find it
      // missing too.
      if (!gone_at && !index.maps().tombstones.contains(Copy{"INBOX", 3})) gone_at = i + 1;
    }
    EXPECT_EQ(gone_at, c.gone_after);
    EXPECT_TRUE(index.maps().tombstones.contains(Copy{"Archive", 3}));
    // Nothing was flushed, so the journal shows the net result. A settled tombstone turns into a
    // removal that replaces the earlier upsert, while a waiting one is still an entry to be
    // written.
    const auto p = index.pending("INBOX");
    if (c.gone_after) {
      EXPECT_EQ(p.removals, std::vector<std::uint32_t>{3});
      EXPECT_TRUE(p.upserts.empty());
    } else {
      EXPECT_TRUE(p.removals.empty());
      ASSERT_EQ(p.upserts.size(), 1u);
    }
    expect_sound(index);
  }
}

TEST(MessageIndexMoves, ClearMailboxForgetsEverythingOfIt) {
  MessageIndex index{std::string(kAccount)};
  // The setup leaves one case of each kind in Old: a message with a second copy elsewhere, one
  // without, one that a reply hangs under, and a tombstone.
  add(index, {.mid = "<two@x>", .mailbox = "Old", .uid = 1});
  add(index, {.mid = "<two@x>", .mailbox = "INBOX", .uid = 4});
  index.note_moved(pub("<two@x>"), "INBOX", 4, "Old");  // body now Old/1
  add(index, {.mid = "<one@x>", .mailbox = "Old", .uid = 2});
  add(index, {.mid = "<reply@x>", .mailbox = "INBOX", .uid = 5, .references = {"<one@x>"}});
  add(index, {.mid = "<gone@x>", .mailbox = "Old", .uid = 3});
  index.vanish("Old", 3, 4, 3);
  // Gives the mailbox a validity value, so that the check after clearing has something to lose.
  index.flushed("Old", 77, 0);
  ASSERT_EQ(index.validity("Old"), 77u);

  index.clear_mailbox("Old");
  // The remaining INBOX copy is marked as moved, but as the only one left it has to carry the body
  // again.
  EXPECT_EQ(index.live("<two@x>")->mailbox, "INBOX");  // every remaining copy moved
  EXPECT_FALSE(index.live("<one@x>"));
  // The thread keeps its name although the message it was named after is gone, because the reply
  // still refers to it.
  EXPECT_EQ(index.tid_of("<reply@x>"), tid("one@x"));
  EXPECT_FALSE(index.validity("Old"));
  EXPECT_FALSE(index.has_pending("Old"));
  EXPECT_TRUE(index.maps().tombstones.empty());
  EXPECT_FALSE(index.key_at("Old", 1));
  expect_sound(index);
  index.clear_mailbox("Never");  // nothing known: nothing happens
  expect_sound(index);
}

// A seeded random walk over every mutating operation; the invariants must hold after each.
// Every header text the index holds is filed once: a reply's references and In-Reply-To
// name the message they point at by that message's own key handle (whichever arrived
// first), and a sender or recipient text is held once for all its messages. A reload
// shares the same way. The texts read back whole after the messages that first brought
// them are gone.
TEST(MessageIndexTexts, HeaderTextsAreHeldOncePerIndex) {
  // Looks up the message by text but then compares handles, so an equal text held separately
  // counts as a failure.
  auto shares = [](const MessageIndex& index, const SharedText& text, std::string_view key) {
    auto it = index.maps().messages.find(key);
    return it != index.maps().messages.end() && it->first.shares(text);
  };
  auto check = [&](const MessageIndex& index) {
    const auto* reply = index.live("<reply@x>");
    const auto* later = index.live("<later@x>");
    ASSERT_TRUE(reply && later);
    ASSERT_EQ(reply->headers.references.size(), 1u);
    EXPECT_TRUE(shares(index, reply->headers.references[0], "<parent@x>"));
    // Must hold before the dereference on the next line.
    ASSERT_TRUE(reply->headers.in_reply_to);
    EXPECT_TRUE(shares(index, *reply->headers.in_reply_to, "<parent@x>"));
    EXPECT_TRUE(shares(index, reply->headers.mid, "<reply@x>"));
    ASSERT_TRUE(reply->headers.from && later->headers.from);
    EXPECT_TRUE(reply->headers.from->shares(*later->headers.from));
    EXPECT_TRUE(reply->headers.recipients[0].shares(later->headers.recipients[0]));
    EXPECT_EQ(*later->headers.from, "Bob <bob@x>");
  };

  MessageIndex index{std::string(kAccount)};
  // The reply arrives first: its references are texts of the index until the parent comes.
  auto reply = meta({.mid = "<reply@x>",
                     .uid = 2,
                     .references = {"<parent@x>"},
                     .in_reply_to = "<parent@x>",
                     .from = "Bob <bob@x>"});
  reply.headers.recipients = {"Ann <ann@x>"};
  index.register_messages({{"<reply@x>", std::move(reply)}});
  add(index, {.mid = "<parent@x>", .uid = 1, .from = "Ann <ann@x>"});
  auto later = meta({.mid = "<later@x>", .uid = 3, .from = "Bob <bob@x>"});
  later.headers.recipients = {"Ann <ann@x>"};
  index.register_messages({{"<later@x>", std::move(later)}});
  check(index);
  expect_sound(index);

  MessageIndex reloaded{std::string(kAccount)};
  seed_from_entries(index, reloaded);
  check(reloaded);
  expect_sound(reloaded);

  // The parent goes: the reply keeps the text it named it by.
  ASSERT_TRUE(index.vanish("INBOX", 1, 2, 1));
  EXPECT_FALSE(index.live("<parent@x>"));
  // The handle keeps the text alive on its own, so removing the parent's map entry does not
  // invalidate the reply's headers.
  EXPECT_EQ(index.live("<reply@x>")->headers.references, std::vector<std::string>{"<parent@x>"});
  EXPECT_EQ(index.live("<reply@x>")->headers.in_reply_to, "<parent@x>");
  expect_sound(index);
}

TEST(MessageIndexProperty, InvariantsHoldAcrossRandomOperations) {
  // The pools are kept small (3 mailboxes, 15 message ids, 12 uids) so that operations often hit
  // the same copies, keys and threads.
  const std::vector<std::string> kMailboxes{"INBOX", "Archive", "Sent"};
  const std::vector<std::string> kSubjects{"Plans", "Re: plans", "[list] News", "", "Lunch"};
  const std::vector<std::string> kPeople{"ann@x", "Bob <bob@x>", "carol@x"};
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Uses the remainder instead of a standard distribution. The engine's output is fixed by the
    // standard and a distribution's is not, so a failing seed replays the same way everywhere.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    MessageIndex index{std::string(kAccount)};
    // Starts at 1 and only grows, so subtracting 1 for a late settling pass cannot wrap below
    // zero.
    std::uint64_t mark = 1;
    for (int step = 0; step < 300; ++step) {
      // Shares in percent: 40 register, 15 move, 20 expunge, 10 settle, 5 clear, 5 set flags, 5
      // flush.
      const auto op = pick(100);
      const auto& mailbox = kMailboxes[pick(kMailboxes.size())];
      const std::uint32_t uid = 1 + static_cast<std::uint32_t>(pick(12));
      if (op < 40) {
        std::vector<std::pair<std::string, MsgMeta>> items;
        // One to three messages per call, which may repeat a key or a copy within the batch.
        const auto n = 1 + pick(3);
        for (std::size_t i = 0; i < n; ++i) {
          const auto id = pick(15);
          MetaSpec s{.mid = "<m" + std::to_string(id) + "@x>",
                     .mailbox = kMailboxes[pick(kMailboxes.size())],
                     .uid = 1 + static_cast<std::uint32_t>(pick(12))};
          // References come from the same 15 ids, so self-references, cycles and parents that are
          // missing for now all turn up. The In-Reply-To below is written without brackets to mix
          // both spellings.
          if (pick(3) == 0) s.references = {"<m" + std::to_string(pick(15)) + "@x>"};
          if (pick(4) == 0) s.in_reply_to = "m" + std::to_string(pick(15)) + "@x";
          s.subject = kSubjects[pick(kSubjects.size())];
          s.from = kPeople[pick(kPeople.size())];
          // Steps of half a day from 0 to 9.5 days, so pairs fall on both sides of the seven-day
          // limit. One message in five has no date.
          if (pick(5) != 0) s.date = kT0 + seconds(static_cast<long>(pick(20)) * 86400 / 2);
          // A sibling key now and then: the key differs from the Message-ID.
          auto key =
              pick(6) == 0 ? ids::sibling_key(s.mid, s.from, s.subject, std::nullopt) : s.mid;
          items.emplace_back(std::move(key), meta(std::move(s)));
        }
        index.register_messages(std::move(items));
      } else if (op < 55) {
        if (auto key = index.key_at(mailbox, uid)) {
          index.note_moved(pub(*key), mailbox, uid, kMailboxes[pick(kMailboxes.size())]);
        }
      } else if (op < 75) {
        const auto base = mark;
        // Grows by 0, 1 or 2. With 0 the observed mark equals the base, which is the case that
        // needs an extra pass to settle.
        mark += pick(3);
        index.vanish(mailbox, uid, mark, base);
      } else if (op < 85) {
        index.settle_tombstones(mailbox, mark - pick(2));
      } else if (op < 90) {
        index.clear_mailbox(mailbox);
      } else if (op < 95) {
        if (auto key = index.key_at(mailbox, uid)) {
          index.set_flags(
              mailbox, uid, *key,
              pick(2) ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{});
        }
      } else {
        // Half of the flushes confirm one mark less than the newest, so that a partly confirmed
        // journal is covered too.
        index.flushed(mailbox, 5, index.journal_mark() - pick(2));
      }
      const auto broken = testing::invariant_violations(index);
      // Stops at the first broken step, since everything after it would start from a damaged
      // index. Seed, step and op together locate the failing operation.
      ASSERT_TRUE(broken.empty()) << "step " << step << " op " << op << ": " << broken.front();
    }
  }
}

// ---- placement independent of arrival ----

// What the host would hold: each thread the index ever announced, and the ones it was
// told are gone. Messages are announced under their thread when registered, moved ones
// again under their new thread.
struct HostView {
  std::set<std::string> announced;
  std::set<std::string> removed;

  void take(MessageIndex& index, const std::vector<std::string>& registered) {
    auto changes = index.take_rethreading();
    // Emptied threads go first, so a thread that emptied and filled again within the same batch
    // ends up announced.
    for (const auto& t : changes.emptied_threads) {
      removed.insert(t);
      announced.erase(t);
    }
    auto announce = [&](const std::string& key) {
      // A key can be gone by now, and then there is nothing to announce.
      if (auto t = index.tid_of(key)) {
        announced.insert(*t);
        removed.erase(*t);
      }
    };
    for (const auto& k : registered) announce(k);
    for (const auto& k : changes.moved_keys) announce(k);
  }
};

// The persisted entries of one mailbox: each pass hands its journal over, a reload seeds a
// fresh index from what was written.
struct SavedBox {
  std::map<std::uint32_t, core::json::Value> entries;

  void hand_over(MessageIndex& index, const std::string& box) {
    auto p = index.pending(box);
    // Removals come before upserts, so if a uid were in both, the entry to be written would win.
    for (auto uid : p.removals) entries.erase(uid);
    for (auto& [uid, entry] : p.upserts) entries.insert_or_assign(uid, std::move(entry));
    // Confirms exactly what was read by pending, and nothing journaled after it.
    index.flushed(box, 7, p.through);
  }
  // Copies the entries instead of moving them out, because the same box is reloaded after every
  // pass.
  std::unique_ptr<MessageIndex> reload(const std::string& box) const {
    PersistedMailbox pm{box, {entries.begin(), entries.end()}, 7};
    auto fresh = std::make_unique<MessageIndex>(std::string(kAccount));
    std::vector<PersistedMailbox> stored;
    stored.push_back(std::move(pm));
    EXPECT_TRUE(fresh->seed(std::move(stored)).empty());
    return fresh;
  }
};

TEST(MessageIndexPlacement, ThreadsDoNotDependOnArrivalOrBatching) {
  const auto day = seconds(86400);
  struct Case {
    const char* name;
    std::vector<MetaSpec> messages;
    // Groups of indexes that must share a thread; every group its own thread.
    std::vector<std::vector<std::size_t>> conversations;
  };
  // In the first case d names only b and c, and reaches a through b; z waits for a parent that
  // does not come. In the second, e4 shares no sender with the others and e5 is 18 days past e3.
  // In the third, s3 has to follow s2 into the thread s2 joined by subject.
  const std::vector<Case> kCases{
      {"reply before its ancestors, References trimmed to the last ids",
       {{.mid = "<a@x>", .uid = 1, .subject = "Trip", .from = "ann@x", .date = kT0},
        {.mid = "<b@x>", .uid = 2, .references = {"<a@x>"}, .in_reply_to = "<a@x>"},
        {.mid = "<c@x>", .uid = 3, .references = {"<a@x>", "<b@x>"}, .in_reply_to = "<b@x>"},
        {.mid = "<d@x>", .uid = 4, .references = {"<b@x>", "<c@x>"}, .in_reply_to = "<c@x>"},
        {.mid = "<z@x>", .uid = 5, .references = {"<y@x>"}}},
       {{0, 1, 2, 3}, {4}}},
      {"one subject a day apart, from one sender",
       {{.mid = "<e1@x>", .uid = 1, .subject = "Status", .from = "ann@x", .date = kT0},
        {.mid = "<e2@x>", .uid = 2, .subject = "Re: status", .from = "ann@x", .date = kT0 + day},
        {.mid = "<e3@x>",
         .uid = 3,
         .subject = "status",
         .from = "Ann <ann@x>",
         .date = kT0 + 2 * day},
        {.mid = "<e4@x>", .uid = 4, .subject = "Status", .from = "bob@x", .date = kT0 + day},
        {.mid = "<e5@x>", .uid = 5, .subject = "Status", .from = "ann@x", .date = kT0 + 20 * day}},
       {{0, 1, 2}, {3}, {4}}},
      {"a reply to a message that joined by subject follows it",
       {{.mid = "<s1@x>", .uid = 1, .subject = "Lunch", .from = "ann@x", .date = kT0},
        {.mid = "<s2@x>", .uid = 2, .subject = "Lunch", .from = "ann@x", .date = kT0 + day},
        {.mid = "<s3@x>",
         .uid = 3,
         .references = {"<s2@x>"},
         .subject = "Re: Lunch",
         .from = "bob@x",
         .date = kT0 + 2 * day}},
       {{0, 1, 2}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto n = c.messages.size();
    std::vector<std::size_t> forward(n);
    for (std::size_t i = 0; i < n; ++i) forward[i] = i;
    std::vector<std::size_t> backward(forward.rbegin(), forward.rend());
    std::vector<std::size_t> interleaved;
    // For five messages this gives 1, 3, 0, 2, 4, so replies often precede their parents and
    // neighbours land in different batches.
    for (std::size_t i = 1; i < n; i += 2) interleaved.push_back(i);
    for (std::size_t i = 0; i < n; i += 2) interleaved.push_back(i);
    struct Arrival {
      const char* name;
      std::vector<std::size_t> order;
      std::size_t per_batch;  // 0: all in one batch
      bool reload_between;
    };
    const std::vector<Arrival> kArrivals{
        {"one batch", forward, 0, false},
        {"one batch, newest first", backward, 0, false},
        {"one per pass, newest first", backward, 1, false},
        {"three batches, interleaved", interleaved, (n + 2) / 3, false},
        {"one per pass with a reload after each", interleaved, 1, true},
    };
    // Outlives the loop over arrivals, so each order is compared with the result of the first.
    std::optional<std::map<std::string, std::string>> first_placement;
    for (const auto& a : kArrivals) {
      SCOPED_TRACE(a.name);
      auto index = std::make_unique<MessageIndex>(std::string(kAccount));
      HostView host;
      SavedBox saved;
      // Without this a batch size of 0 would leave the loop below standing still.
      const auto per = a.per_batch == 0 ? n : a.per_batch;
      for (std::size_t at = 0; at < n; at += per) {
        std::vector<std::pair<std::string, MsgMeta>> items;
        std::vector<std::string> keys;
        for (std::size_t i = at; i < std::min(n, at + per); ++i) {
          const auto& spec = c.messages[a.order[i]];
          keys.push_back(spec.mid);
          items.emplace_back(spec.mid, meta(spec));
        }
        index->register_messages(std::move(items));
        // Both calls must come before the reload, which throws this index away: the thread changes
        // exist only there, and the saved entries must be up to date.
        host.take(*index, keys);
        saved.hand_over(*index, "INBOX");
        if (a.reload_between) {
          index = saved.reload("INBOX");
          // Picks up any thread changes that seeding itself reports. Nothing was newly registered,
          // so the list is empty.
          host.take(*index, {});
        }
      }
      // Every thread the host holds still has members; none was left empty.
      for (const auto& t : host.announced) {
        EXPECT_GT(index->counts(t).total, 0u) << "empty thread left with the host: " << t;
      }
      std::map<std::string, std::string> placement;
      // A message that was lost gets an empty thread id, which makes the comparisons fail instead
      // of throwing.
      for (const auto& m : c.messages) placement[m.mid] = index->tid_of(m.mid).value_or("");
      for (const auto& group : c.conversations) {
        for (auto i : group) {
          EXPECT_EQ(placement[c.messages[i].mid], placement[c.messages[group.front()].mid])
              << c.messages[i].mid;
        }
      }
      std::set<std::string> distinct;
      for (const auto& group : c.conversations)
        distinct.insert(placement[c.messages[group.front()].mid]);
      // The loop above only shows that each group holds together. This shows that no two groups
      // were merged.
      EXPECT_EQ(distinct.size(), c.conversations.size());
      // The host's set must equal the final threads exactly, so a thread that was given up but not
      // reported as emptied is caught here.
      EXPECT_EQ(host.announced, std::set<std::string>(distinct.begin(), distinct.end()));
      if (!first_placement) first_placement = placement;
      EXPECT_EQ(placement, *first_placement);
      expect_sound(*index);
    }
  }
}

}  // namespace
}  // namespace orlin::imap
