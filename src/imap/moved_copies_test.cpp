/*
 * Checks the move table, the copy ranking and the error wording with GoogleTest. The move tests
 * drive local tables through chains of moves and then around the 4096 bound. The ranking test runs
 * cases without a folder map, then compares one pair of copies with and without a map. The last
 * test checks that session errors keep their class and gain the context in parentheses.
 */
#include "imap/moved_copies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/folder_map.h"

namespace orlin::imap {
namespace {

// Distinct numbers give distinct message ids, which lets the eviction test fill the table while
// the UID stays 1.
std::string id(int n) { return "imap/m" + std::to_string(n); }

TEST(MovedCopies, FollowsChainsOfMoves) {
  MovedCopies moves;
  moves.record("imap/x", "A", 10, "B");
  moves.record("imap/x", "B", 20, "C");
  // The second move leaves B, where the first one ended, so UID 10 now leads to C while its source
  // stays A.
  EXPECT_EQ(moves.get("imap/x", 10), (MovedCopyRecord{"A", "C"}));
  EXPECT_EQ(moves.get("imap/x", 20), (MovedCopyRecord{"B", "C"}));
  auto latest = moves.latest("imap/x");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->first, 20u);
  EXPECT_EQ(latest->second, (MovedCopyRecord{"B", "C"}));

  // Another message's moves out of B are not touched; names compare byte for byte.
  moves.record("imap/y", "b", 5, "D");
  // This move leaves C, where both moves of imap/x end. The message id differs, so those must
  // stay; the earlier imap/y move ended in D and stays as well.
  moves.record("imap/y", "C", 6, "E");
  EXPECT_EQ(moves.get("imap/x", 10), (MovedCopyRecord{"A", "C"}));
  EXPECT_EQ(moves.get("imap/y", 5), (MovedCopyRecord{"b", "D"}));

  // restore stores without following.
  moves.restore("imap/x", "C", 30, "F");
  // Had the move out of C been made with record, this entry would now read A to F.
  EXPECT_EQ(moves.get("imap/x", 10), (MovedCopyRecord{"A", "C"}));
  EXPECT_EQ(moves.latest("imap/x")->first, 30u);

  EXPECT_EQ(moves.get("imap/x", 11), std::nullopt);
  EXPECT_EQ(moves.latest("imap/never"), std::nullopt);
}

TEST(MovedCopies, EvictsOldestFirstRecorded) {
  MovedCopies moves;
  for (int i = 0; i < 4096; ++i) moves.record(id(i), "INBOX", 1, "Archive");
  EXPECT_EQ(moves.size(), 4096u);
  EXPECT_TRUE(moves.get(id(0), 1));  // nothing lost at the bound

  // Recording key 0 again replaces its move but keeps its age.
  moves.record(id(0), "INBOX", 1, "Trash");
  // The redirect step leaves the old entry alone, since it ended in Archive and not in INBOX; the
  // new value comes from the overwrite under the same key.
  EXPECT_EQ(moves.get(id(0), 1), (MovedCopyRecord{"INBOX", "Trash"}));
  EXPECT_EQ(moves.size(), 4096u);

  // The 4097th distinct key pushes out the front of the order, which is still id(0) because
  // recording it again did not renew it.
  moves.record(id(4096), "INBOX", 1, "Archive");
  EXPECT_EQ(moves.size(), 4096u);
  EXPECT_EQ(moves.get(id(0), 1), std::nullopt);
  EXPECT_EQ(moves.latest(id(0)), std::nullopt);
  EXPECT_TRUE(moves.get(id(1), 1));
  EXPECT_TRUE(moves.get(id(4096), 1));

  // The same message under many UIDs: latest is the newest still kept.
  MovedCopies one;
  // Here the id repeats and the UID makes the keys distinct. 4097 insertions are one too many, so
  // just UID 1 is evicted.
  for (std::uint32_t uid = 1; uid <= 4097; ++uid) one.restore("imap/z", "A", uid, "B");
  EXPECT_EQ(one.get("imap/z", 1), std::nullopt);
  EXPECT_EQ(one.latest("imap/z")->first, 4097u);
}

TEST(MovedCopies, PreferredCopyByRoleThenName) {
  struct Case {
    const char* name;
    std::vector<CopyLocation> copies;
    std::uint32_t uid;
    std::optional<CopyLocation> want;
  };
  // These cases run with a null map, so the roles come from the mailbox names alone.
  const std::vector<Case> cases = {
      {"inbox beats archive and trash",
       {{"Archive", 7}, {"INBOX", 7}, {"Trash", 7}},
       7,
       CopyLocation{"INBOX", 7}},
      {"only copies with the uid count",
       {{"INBOX", 8}, {"Trash", 7}},
       7,
       CopyLocation{"Trash", 7}},
      {"custom names in byte order, a prefix first",
       {{"Work/b", 3}, {"Work", 3}, {"Work/a", 3}},
       3,
       CopyLocation{"Work", 3}},
      {"upper case sorts before lower case", {{"b", 3}, {"B", 3}}, 3, CopyLocation{"B", 3}},
      {"equal names: first met stays", {{"X", 1}, {"X", 1}}, 1, CopyLocation{"X", 1}},
      {"sent before drafts before spam",
       {{"Junk", 2}, {"Drafts", 2}, {"Sent", 2}},
       2,
       CopyLocation{"Sent", 2}},
      {"no copy with the uid", {{"INBOX", 1}}, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preferred_copy_with_uid(c.copies, c.uid, nullptr), c.want);
  }

  // With a map, special-use roles count: a \Archive mailbox with another name beats a
  // custom one, and the inbox still wins.
  const std::vector<MailboxEntry> entries = {{"INBOX", "/", {}},
                                             {"Alte Mails", "/", {"\\Archive"}},
                                             {"Aaa", "/", {}}};
  const FolderMap map = FolderMap::build(entries);
  const std::vector<CopyLocation> copies = {{"Aaa", 4}, {"Alte Mails", 4}};
  EXPECT_EQ(preferred_copy_with_uid(copies, 4, &map), (CopyLocation{"Alte Mails", 4}));
  // Without the map the special-use attribute is not seen, and at equal rank Aaa sorts before Alte
  // Mails.
  EXPECT_EQ(preferred_copy_with_uid(copies, 4, nullptr), (CopyLocation{"Aaa", 4}));

  const std::vector<std::pair<core::FolderRole, int>> ranks = {
      {core::FolderRole::Kind::Inbox, 0}, {core::FolderRole::Kind::Sent, 1},
      {core::FolderRole::Kind::Drafts, 2}, {core::FolderRole::Kind::Archive, 3},
      {core::FolderRole::Kind::All, 4},    {core::FolderRole::Kind::Spam, 5},
      {core::FolderRole::Kind::Trash, 6},  {core::FolderRole::custom("x"), 7}};
  for (const auto& [role, rank] : ranks) EXPECT_EQ(copy_rank(role), rank);
}

TEST(MovedCopies, SessionFailuresWithContext) {
  using PK = core::ProviderError::Kind;
  struct Case {
    SessionError error;
    PK kind;
  };
  // The shared text T keeps the detail check the same for all cases, so what differs between them
  // is the kind.
  const std::vector<Case> cases = {
      {SessionError::auth("T"), PK::Auth},
      {SessionError::network("T"), PK::Network},
      {SessionError::remote("T"), PK::Remote},
      {SessionError::not_found("T"), PK::NotFound},
      {SessionError::certificate("T"), PK::Certificate},
  };
  for (const auto& c : cases) {
    const core::ProviderError e = map_session_with(
        c.error, "after creating the 'Sent' mailbox, which the server had not listed");
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.detail(),
              "T (after creating the 'Sent' mailbox, which the server had not listed)");
  }
}

}  // namespace
}  // namespace orlin::imap
