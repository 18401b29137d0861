#include "imap/copy_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imap/ids.h"

namespace orlin::imap {
namespace {

using Locs = std::vector<CopyLocation>;

// Published ids (a digest's base58) are filed by their digest, any other id by its text:
// both forms keep the same lists.
TEST(CopyCache, ListsEachCopyOnceAscendingAndForgetsEmptiedMessages) {
  struct Form {
    const char* name;
    std::string (*id)(std::string_view);
  };
  constexpr Form kForms[] = {
      {"text", [](std::string_view k) { return "imap/" + std::string(k); }},
      {"digest", [](std::string_view k) { return ids::published_message_id("acct", k); }},
  };
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    const auto a = form.id("a");
    const auto b = form.id("b");
    const auto c = form.id("c");
    CopyCache cache;
    cache.add(a, "Work", 7);
    cache.add(a, "INBOX", 9);
    cache.add(a, "INBOX", 3);
    cache.add(a, "Work", 7);  // listed already
    cache.add(b, "INBOX", 3);  // another message may name the same copy
    EXPECT_EQ(cache.find(a), (Locs{{"INBOX", 3}, {"INBOX", 9}, {"Work", 7}}));
    EXPECT_EQ(cache.find(b), (Locs{{"INBOX", 3}}));
    EXPECT_TRUE(cache.find(c).empty());
    EXPECT_TRUE(cache.find("imap/").empty());
    EXPECT_EQ(cache.size(), 2u);

    cache.remove(a, "INBOX", 9);
    cache.remove(a, "Work", 8);   // no such copy
    cache.remove(a, "Trash", 7);  // no such mailbox
    cache.remove(c, "INBOX", 3);  // no such message
    EXPECT_EQ(cache.find(a), (Locs{{"INBOX", 3}, {"Work", 7}}));

    // The copy goes from every list; a message left with none is forgotten.
    cache.forget_copy("INBOX", 3);
    EXPECT_EQ(cache.find(a), (Locs{{"Work", 7}}));
    EXPECT_TRUE(cache.find(b).empty());
    EXPECT_EQ(cache.size(), 1u);

    // A message's one copy, then a second one before and after it, then back to one.
    cache.add(b, "Work", 1);
    cache.add(b, "Archive", 2);
    cache.add(b, "Work", 0);
    EXPECT_EQ(cache.find(b), (Locs{{"Archive", 2}, {"Work", 0}, {"Work", 1}}));
    cache.remove(b, "Work", 0);
    cache.forget_mailbox("Work");
    EXPECT_TRUE(cache.find(a).empty());
    EXPECT_EQ(cache.find(b), (Locs{{"Archive", 2}}));
    // A forgotten mailbox comes back like any other.
    cache.add(a, "Work", 7);
    EXPECT_EQ(cache.find(a), (Locs{{"Work", 7}}));
    cache.remove(a, "Work", 7);
    cache.remove(b, "Archive", 2);
    EXPECT_EQ(cache.size(), 0u);
  }
}

TEST(CopyCache, KeepsIdsThatLookAlikeApart) {
  // Ids that are not a digest's base58 but come close (a digest's text without its prefix, with
  // a character outside the alphabet, one character short or long, with a leading "1" that
  // makes it 33 bytes) are ids of their own, never taken for the digest's.
  const auto digest = ids::published_message_id("acct", "<a@x>");
  const auto bare = digest.substr(ids::kPublishedPrefix.size());
  const std::string kOthers[] = {
      bare,
      "imap/0" + bare.substr(1),
      digest.substr(0, digest.size() - 1),
      digest + "2",
      "imap/1" + bare,
  };
  CopyCache cache;
  cache.add(digest, "INBOX", 1);
  std::uint32_t uid = 10;
  for (const auto& id : kOthers) cache.add(id, "INBOX", ++uid);
  EXPECT_EQ(cache.find(digest), (Locs{{"INBOX", 1}}));
  uid = 10;
  for (const auto& id : kOthers) {
    SCOPED_TRACE(id);
    EXPECT_EQ(cache.find(id), (Locs{{"INBOX", ++uid}}));
  }
  EXPECT_EQ(cache.size(), 1 + std::size(kOthers));
}

TEST(CopyCache, ACopyFiledByDigestIsTheCopyOfItsPublishedId) {
  // As a restart files every message: found, listed beside and taken off through the id's
  // text exactly as a copy added through it.
  const auto id = ids::published_message_id("acct", "<a@x>");
  CopyCache cache;
  cache.add_digest(ids::message_digest("acct", "<a@x>"), "INBOX", 7);
  EXPECT_EQ(cache.find(id), (Locs{{"INBOX", 7}}));
  cache.add(id, "INBOX", 7);  // the same copy: listed once
  cache.add_digest(ids::message_digest("acct", " <a@x> "), "Archive", 2);
  EXPECT_EQ(cache.find(id), (Locs{{"Archive", 2}, {"INBOX", 7}}));
  EXPECT_EQ(cache.size(), 1u);
  cache.remove(id, "INBOX", 7);
  cache.remove(id, "Archive", 2);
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
