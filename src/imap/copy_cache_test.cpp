#include "imap/copy_cache.h"

#include <gtest/gtest.h>

#include <vector>

namespace orlin::imap {
namespace {

using Locs = std::vector<CopyLocation>;

TEST(CopyCache, ListsEachCopyOnceAscendingAndForgetsEmptiedMessages) {
  CopyCache cache;
  cache.add("imap/a", "Work", 7);
  cache.add("imap/a", "INBOX", 9);
  cache.add("imap/a", "INBOX", 3);
  cache.add("imap/a", "Work", 7);  // listed already
  cache.add("imap/b", "INBOX", 3);  // another message may name the same copy
  EXPECT_EQ(cache.find("imap/a"), (Locs{{"INBOX", 3}, {"INBOX", 9}, {"Work", 7}}));
  EXPECT_EQ(cache.find("imap/b"), (Locs{{"INBOX", 3}}));
  EXPECT_TRUE(cache.find("imap/c").empty());
  EXPECT_TRUE(cache.find("imap/").empty());
  EXPECT_EQ(cache.size(), 2u);

  cache.remove("imap/a", "INBOX", 9);
  cache.remove("imap/a", "Work", 8);   // no such copy
  cache.remove("imap/c", "INBOX", 3);  // no such message
  EXPECT_EQ(cache.find("imap/a"), (Locs{{"INBOX", 3}, {"Work", 7}}));

  // The copy goes from every list; a message left with none is forgotten.
  cache.forget_copy("INBOX", 3);
  EXPECT_EQ(cache.find("imap/a"), (Locs{{"Work", 7}}));
  EXPECT_TRUE(cache.find("imap/b").empty());
  EXPECT_EQ(cache.size(), 1u);

  cache.add("imap/b", "Work", 1);
  cache.add("imap/b", "Archive", 2);
  cache.forget_mailbox("Work");
  EXPECT_TRUE(cache.find("imap/a").empty());
  EXPECT_EQ(cache.find("imap/b"), (Locs{{"Archive", 2}}));
  // A forgotten mailbox comes back like any other.
  cache.add("imap/a", "Work", 7);
  EXPECT_EQ(cache.find("imap/a"), (Locs{{"Work", 7}}));
  cache.remove("imap/a", "Work", 7);
  cache.remove("imap/b", "Archive", 2);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(CopyCache, OrdersMailboxNamesByBytes) {
  // The order the copy preference breaks ties with: byte order of the names, then UID.
  CopyCache cache;
  for (const auto* name : {"b", "B", "inbox", "INBOX", "a/b", "a"}) cache.add("imap/m", name, 1);
  cache.add("imap/m", "a", 0);
  EXPECT_EQ(cache.find("imap/m"), (Locs{{"B", 1},
                                        {"INBOX", 1},
                                        {"a", 0},
                                        {"a", 1},
                                        {"a/b", 1},
                                        {"b", 1},
                                        {"inbox", 1}}));
}

}  // namespace
}  // namespace orlin::imap
