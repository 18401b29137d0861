/*
 * Checks the thread store and the cursor store through their public calls. Small builders make
 * headers, ids, cursors and batches, and the ids() overloads flatten results into strings, so that
 * one expectation compares a whole list with its order. The table-driven tests stage batches
 * against const stores, which works because stage() records nothing; the others build up state
 * with insert(), commit() or apply_local() and then look at what is known and what is cached, two
 * things that differ once a header has been evicted.
 */
#include "sync/delta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orlin::sync {
namespace {

using core::AccountId;
using core::SyncBatch;
using core::SyncCursor;
using core::ThreadHeader;
using core::ThreadId;

// An empty `subject` leaves the header's optional unset; ids() prints an unset and an empty
// subject alike, as "k1:".
ThreadHeader header(std::string id, std::string subject = "") {
  ThreadHeader h;
  h.thread_id = ThreadId{std::move(id)};
  h.account_id = AccountId{"a1"};
  if (!subject.empty()) h.subject = std::move(subject);
  return h;
}

ThreadId tid(std::string id) { return ThreadId{std::move(id)}; }

// Only `uid_next` varies, so it alone tells two of these cursors apart. Being IMAP cursors, they
// also make stage() merge headers as one per message.
SyncCursor cursor(std::uint32_t uid_next) {
  return core::sync_cursor::Imap{"INBOX", 7, uid_next, {}, {}};
}

SyncBatch batch(std::vector<ThreadHeader> added, std::vector<ThreadHeader> updated,
                std::vector<ThreadId> removed) {
  // The removed message is there to be ignored: stage() never reads that list, so it must leave no
  // trace in a result.
  return SyncBatch{cursor(10), std::move(added), std::move(updated), std::move(removed),
                   {core::MessageId{"removed-msg"}}};
}

// "id:subject" of each header, for compact comparisons.
std::vector<std::string> ids(const std::vector<ThreadHeader>& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.thread_id.text + ":" + h.subject.value_or(""));
  return out;
}
std::vector<std::string> ids(const std::vector<ThreadId>& list) {
  std::vector<std::string> out;
  for (const auto& id : list) out.push_back(id.text);
  return out;
}

// Pads to five digits, so 42 becomes "n00042" and text order matches number order. `i` must stay
// below 100000, as the padding length is unsigned; the largest index used here is 2048.
std::string numbered(std::size_t i) {
  std::string s = std::to_string(i);
  return "n" + std::string(5 - s.size(), '0') + s;
}

TEST(ThreadStore, EvictsTheOldestHeaderButKeepsItsIdKnown) {
  ThreadStore store;
  // The inclusive bound inserts 2049 headers, one more than fits, so only the last insert evicts,
  // and it takes n00000, which holds the smallest sequence number.
  for (std::size_t i = 0; i <= kThreadHeaderCapacity; ++i) store.insert(header(numbered(i)));

  EXPECT_EQ(store.cached_count(), kThreadHeaderCapacity);
  EXPECT_EQ(store.known_count(), kThreadHeaderCapacity + 1);
  EXPECT_EQ(store.cached(tid(numbered(0))), nullptr);
  ASSERT_NE(store.cached(tid(numbered(1))), nullptr);
  EXPECT_TRUE(store.knows(tid(numbered(0))));

  // A batch naming the evicted thread still classifies it as held.
  auto staged = store.stage(AccountId{"a1"}, batch({header(numbered(0), "again")}, {}, {}));
  EXPECT_TRUE(staged.event.added.empty());
  EXPECT_EQ(ids(staged.event.updated), std::vector<std::string>{numbered(0) + ":again"});
}

TEST(ThreadStore, ReinsertingMakesAThreadTheMostRecent) {
  ThreadStore store;
  store.insert(header("A", "old"));
  store.insert(header("B"));
  store.insert(header("A", "new"));
  // Inserting A again moved it from sequence 0 to 2 and left B at 1, the smallest. With A and B
  // cached, 2046 more headers fill the cache to exactly 2048 without evicting anything yet.
  for (std::size_t i = 0; i + 2 < kThreadHeaderCapacity; ++i) store.insert(header(numbered(i)));
  ASSERT_EQ(store.cached_count(), kThreadHeaderCapacity);

  store.insert(header("C"));  // one over the capacity: B, not A, is the oldest now
  EXPECT_EQ(store.cached(tid("B")), nullptr);
  ASSERT_NE(store.cached(tid("A")), nullptr);
  EXPECT_EQ(store.cached(tid("A"))->subject, "new");
}

TEST(ThreadStore, StagingClassifiesMergesAndFiltersRemovals) {
  ThreadStore seeded;
  seeded.insert(header("k1"));
  seeded.insert(header("k2"));

  struct Case {
    std::string name;
    const ThreadStore* store;
    SyncBatch batch;
    std::vector<std::string> added;
    std::vector<std::string> updated;
    std::vector<std::string> removed;
    std::vector<std::string> unseen_removed = {};
  };
  const ThreadStore empty;
  // In the cases that repeat "t" neither header sets a date, so the merge has no newer message to
  // carry over and the later subject stands. In the empty-store case, "db-only" is neither known
  // nor among the headers and is set apart, "t" is announced because the batch itself brings it,
  // and the second "db-only" is dropped as a repeat before either list is chosen.
  const Case cases[] = {
      {"an empty store puts every header in added",
       &empty,
       batch({header("k2"), header("k1")}, {}, {}),
       {"k1:", "k2:"},
       {},
       {}},
      {"known threads are updated, new ones added, both in id order",
       &seeded,
       batch({header("z"), header("k2")}, {header("a")}, {}),
       {"a:", "z:"},
       {"k2:"},
       {}},
      {"updated wins over added",
       &seeded,
       batch({header("t", "from added")}, {header("t", "from updated")}, {}),
       {"t:from updated"},
       {},
       {}},
      {"the last of one list wins",
       &seeded,
       batch({header("t", "first"), header("t", "second")}, {}, {}),
       {"t:second"},
       {},
       {}},
      {"on an empty store only removals among the batch's headers are announced",
       &empty,
       batch({header("t")}, {}, {tid("db-only"), tid("t"), tid("db-only")}),
       {"t:"},
       {},
       {"t"},
       {"db-only"}},
      {"known removals kept in batch order, repeats dropped, strangers set apart",
       &seeded,
       batch({}, {}, {tid("k2"), tid("stranger"), tid("k1"), tid("k2"), tid("other")}),
       {},
       {},
       {"k2", "k1"},
       {"stranger", "other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto staged = c.store->stage(AccountId{"a1"}, c.batch);
    EXPECT_EQ(ids(staged.event.added), c.added);
    EXPECT_EQ(ids(staged.event.updated), c.updated);
    EXPECT_EQ(ids(staged.event.removed), c.removed);
    EXPECT_EQ(staged.apply.removed, staged.event.removed);
    EXPECT_EQ(ids(staged.unseen_removed), c.unseen_removed);
    EXPECT_EQ(staged.event.account_id, AccountId{"a1"});
    EXPECT_EQ(staged.event.cursor, cursor(10));
    // The staged headers are every merged header, in id order.
    std::vector<std::string> all = c.added;
    // Both lists are ascending, but their ids can interleave: {"a:", "z:"} and {"k2:"} must become
    // a, k2, z before they can match the staged headers.
    all.insert(all.end(), c.updated.begin(), c.updated.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(ids(staged.apply.headers), all);
  }
}

TEST(ThreadStore, HeadersPerMessageKeepTheNewestMessageOfTheThread) {
  // One header per message of a thread, as an IMAP window lists them: whatever their order,
  // the thread is dated, signed and titled by its newest message, is in the mailbox of each
  // of them, and takes the counts of the last header. Gmail's headers are whole threads: the
  // last one is the thread.
  auto message = [](std::string subject, std::int64_t ms, std::uint32_t count, bool attached,
                    core::FolderRole::Kind mailbox) {
    // Subject, sender and date are all set per message, so a merge that took them from different
    // messages would show. The subject must not be empty, since header() would leave it unset and
    // it is dereferenced below.
    ThreadHeader h = header("t", std::move(subject));
    h.labels = {mailbox};
    h.participants = {core::EmailAddress{h.subject.value_or(""), *h.subject + "@example.org"}};
    h.last_message_at = core::Instant(std::chrono::milliseconds(ms));
    h.message_count = count;
    h.has_attachment = attached;
    return h;
  };
  using Kind = core::FolderRole::Kind;
  // The values are chosen to tell the merge rules apart: only `middle` has an attachment, and only
  // `oldest` counts 4 messages, so a count of 4 under the subject "newest" shows that the count
  // came from the last header.
  const ThreadHeader newest = message("newest", 3000, 3, false, Kind::Inbox);
  const ThreadHeader middle = message("middle", 2000, 3, true, Kind::Archive);
  const ThreadHeader oldest = message("oldest", 1000, 4, false, Kind::Sent);
  // A reply the rethreading moved, with a copy in the inbox too: one mailbox each.
  ThreadHeader moved_copy = oldest;
  moved_copy.labels = {Kind::Inbox};
  const SyncCursor gmail = core::sync_cursor::Gmail{42, {}};
  struct Case {
    std::string name;
    SyncCursor cursor;
    std::vector<ThreadHeader> added;
    std::vector<ThreadHeader> updated;
    std::string subject;      // and sender, date
    std::uint32_t count;      // the last header's
    bool attachment;
    std::vector<core::FolderRole> labels;
  };
  // Labels are expected in order of first appearance. For "newest first", `middle` adds Archive
  // and the attachment but gives way on subject and date because 3000 is later than 2000; `oldest`
  // then adds Sent and its count of 4. The moved copy's Inbox is already listed, so it is not
  // added twice. With the Gmail cursor nothing is carried over, not even the attachment.
  const Case cases[] = {
      {"newest first",
       cursor(10),
       {newest, middle, oldest},
       {},
       "newest",
       4,
       true,
       {Kind::Inbox, Kind::Archive, Kind::Sent}},
      {"newest last",
       cursor(10),
       {oldest, middle, newest},
       {},
       "newest",
       3,
       true,
       {Kind::Sent, Kind::Archive, Kind::Inbox}},
      {"newest in added, older in updated",
       cursor(10),
       {newest},
       {oldest},
       "newest",
       4,
       false,
       {Kind::Inbox, Kind::Sent}},
      {"a moved reply's copies after the inbox message",
       cursor(10),
       {newest},
       {oldest, moved_copy},
       "newest",
       4,
       false,
       {Kind::Inbox, Kind::Sent}},
      {"a whole thread per header: the last",
       gmail,
       {newest, middle, oldest},
       {},
       "oldest",
       4,
       false,
       {Kind::Sent}},
  };
  // Nothing is known here, so the merged thread lands in `added` even when some of its headers
  // came in `updated`.
  const ThreadStore store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built directly rather than with batch(), because the cursor varies by case and its kind
    // decides how stage() merges.
    SyncBatch b{c.cursor, c.added, c.updated, {}, {}};
    auto staged = store.stage(AccountId{"a1"}, b);
    ASSERT_EQ(staged.event.added.size(), 1u);
    const ThreadHeader& h = staged.event.added[0];
    const ThreadHeader& want = c.subject == "newest" ? newest : oldest;
    EXPECT_EQ(h.subject, want.subject);
    EXPECT_EQ(h.participants, want.participants);
    EXPECT_EQ(h.last_message_at, want.last_message_at);
    EXPECT_EQ(h.message_count, c.count);
    EXPECT_EQ(h.has_attachment, c.attachment);
    EXPECT_EQ(h.labels, c.labels);
    ASSERT_EQ(staged.apply.headers.size(), 1u);
    // The event and the part to commit must carry the same merged header, or the host and the
    // store would disagree about the thread.
    EXPECT_EQ(staged.apply.headers[0], h);
  }
}

TEST(ThreadStore, NothingChangesUntilCommit) {
  ThreadStore store;
  store.insert(header("k"));
  // "k" is known, updated and removed in one batch, so both its header and its removal are staged.
  const auto b = batch({header("n")}, {header("k", "edited")}, {tid("k")});

  // Each call gets its own copy of `b`, so equal results mean that the first call left nothing
  // behind that could change the second.
  auto first = store.stage(AccountId{"a1"}, b);
  auto second = store.stage(AccountId{"a1"}, b);
  EXPECT_EQ(first.event, second.event);
  EXPECT_EQ(first.apply, second.apply);
  EXPECT_FALSE(store.knows(tid("n")));

  // A thread both staged and removed is inserted, then removed.
  store.commit(std::move(first.apply));
  EXPECT_TRUE(store.knows(tid("n")));
  EXPECT_FALSE(store.knows(tid("k")));
  EXPECT_EQ(store.cached(tid("k")), nullptr);

  // The same header that was new before the commit is now classed as updated.
  auto again = store.stage(AccountId{"a1"}, batch({header("n")}, {}, {}));
  EXPECT_EQ(ids(again.event.updated), std::vector<std::string>{"n:"});
}

TEST(ThreadStore, RemoveAndApplyLocal) {
  ThreadStore store;
  EXPECT_FALSE(store.remove(tid("missing")));
  EXPECT_EQ(store.known_count(), 0u);

  // "d" is in both lists and ends with the later subject. "e" is inserted and then removed, since
  // removals run last, and removing the unknown "x" does nothing, so one known thread remains.
  store.apply_local({header("d", "draft"), header("e")}, {header("d", "saved")},
                    {tid("e"), tid("x")});
  EXPECT_EQ(store.known_count(), 1u);
  ASSERT_NE(store.cached(tid("d")), nullptr);
  EXPECT_EQ(store.cached(tid("d"))->subject, "saved");

  EXPECT_TRUE(store.remove(tid("d")));
  EXPECT_EQ(store.cached_count(), 0u);
  EXPECT_FALSE(store.knows(tid("d")));
}

TEST(CursorStore, GetSetReset) {
  CursorStore cursors;
  EXPECT_EQ(cursors.get("INBOX"), nullptr);
  EXPECT_EQ(cursors.reset("INBOX"), std::nullopt);

  // The second set() replaces the first under the same key, while "inbox" gets an entry of its own
  // that the reset of "INBOX" must not touch.
  cursors.set("INBOX", cursor(1));
  cursors.set("INBOX", cursor(2));
  cursors.set("inbox", cursor(3));  // keys compare byte by byte
  ASSERT_NE(cursors.get("INBOX"), nullptr);
  EXPECT_EQ(*cursors.get("INBOX"), cursor(2));
  EXPECT_EQ(*cursors.get("inbox"), cursor(3));

  EXPECT_EQ(cursors.reset("INBOX"), cursor(2));
  EXPECT_EQ(cursors.get("INBOX"), nullptr);
  EXPECT_NE(cursors.get("inbox"), nullptr);
}

}  // namespace
}  // namespace orlin::sync
