#include "imap/shared_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "imap/message_index.h"

namespace orlin::imap {
namespace {

using namespace std::string_literals;

// Texts a message key, root or thread id can be: empty, within and beyond a short-string
// buffer, with bytes a C string would cut at, and non-ASCII.
const std::vector<std::string> kTexts = {
    ""s,
    "a"s,
    "<a@x>"s,
    "<0123456789abcdef.202401011200@example3.com>"s,
    std::string(1000, 'z'),
    "nul\0inside"s,
    "\0"s,
    "<caf\xc3\xa9@h\xc3\xb4te>"s,
};

TEST(SharedText, ReadsBackEveryTextThroughCopiesMovesAndAssignments) {
  for (const auto& text : kTexts) {
    SCOPED_TRACE(testing::PrintToString(text));
    SharedText made(text);
    EXPECT_EQ(made.view(), text);
    EXPECT_EQ(made.size(), text.size());
    EXPECT_EQ(made.empty(), text.empty());
    EXPECT_EQ(made.str(), text);

    SharedText copy = made;
    EXPECT_TRUE(copy.shares(made));
    SharedText moved = std::move(made);
    EXPECT_EQ(moved.view(), text);
    EXPECT_TRUE(made.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty

    // Assigning over a text releases the old one; self-assignment keeps it.
    SharedText other("something else");
    other = copy;
    EXPECT_EQ(other.view(), text);
    other = *&other;
    EXPECT_EQ(other.view(), text);
    other = SharedText("replaced");
    EXPECT_EQ(other.view(), "replaced");
    EXPECT_EQ(copy.view(), text);

    // Copies outlive the first handle.
    std::vector<SharedText> many(5, moved);
    moved = SharedText();
    for (const auto& m : many) EXPECT_EQ(m.view(), text);
  }
}

// Equality and order are the text's, whichever form the other side has, so that sets and
// maps of handles behave as those of strings did.
TEST(SharedText, ComparesAndOrdersAsItsText) {
  for (const auto& a : kTexts) {
    for (const auto& b : kTexts) {
      const SharedText sa(a);
      const SharedText sb(b);
      const std::string_view vb(b);
      SCOPED_TRACE(testing::PrintToString(a) + " vs " + testing::PrintToString(b));
      EXPECT_EQ(sa == sb, a == b);
      EXPECT_EQ(sa == vb, a == b);
      EXPECT_EQ(sa == b, a == b);
      EXPECT_EQ(vb == sa, a == b);
      EXPECT_EQ(sa != sb, a != b);
      EXPECT_EQ(sa < sb, a < b);
      EXPECT_EQ(sa < vb, a < b);
      EXPECT_EQ(vb < sa, b < a);
      EXPECT_EQ(sa > b, a > b);
    }
  }
  // A C string compares up to its terminator.
  EXPECT_TRUE(SharedText("nul") == "nul");
  EXPECT_FALSE(SharedText("nul\0inside"s) == "nul");
}

TEST(SharedText, KeysSetsAndMapsFindByAnyForm) {
  KeySet set;
  KeyMap<int> map;
  int n = 0;
  for (const auto& t : kTexts) {
    set.insert(SharedText(t));
    map.emplace(SharedText(t), n++);
  }
  // Iterates as a set of strings would.
  std::vector<std::string> sorted = kTexts;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> got;
  for (const auto& s : set) got.push_back(s.str());
  EXPECT_EQ(got, sorted);

  n = 0;
  for (const auto& t : kTexts) {
    SCOPED_TRACE(testing::PrintToString(t));
    const std::string_view v(t);
    EXPECT_TRUE(set.contains(v));
    EXPECT_TRUE(set.contains(t));
    ASSERT_TRUE(map.contains(v));
    EXPECT_EQ(map.find(v)->second, n);
    EXPECT_EQ(map.find(t)->second, n);
    ++n;
  }
  EXPECT_FALSE(set.contains(std::string_view("<A@x>")));
  EXPECT_FALSE(map.contains(std::string_view("nul")));
  EXPECT_EQ(fmt::format("[{}]", SharedText("<a@x>")), "[<a@x>]");
}

// A list of shared texts reads and assigns as the list of strings it stands for, with
// every text (empty, long, with a NUL inside) kept whole and in order.
TEST(TextList, ConvertsToAndFromListsOfStrings) {
  const std::vector<std::vector<std::string>> kLists = {{}, {kTexts[2]}, kTexts};
  for (const auto& list : kLists) {
    SCOPED_TRACE(list.size());
    TextList shared = list;
    ASSERT_EQ(shared.size(), list.size());
    EXPECT_TRUE(shared == list);
    const std::vector<std::string> back = shared;
    EXPECT_EQ(back, list);

    TextList assigned = {"stale"};
    assigned = list;
    EXPECT_TRUE(assigned == shared);
    if (!list.empty()) {
      EXPECT_FALSE(assigned == std::vector<std::string>(list.begin(), list.end() - 1));
      EXPECT_EQ("[" + assigned.front() + "]", "[" + list.front() + "]");
    }
  }
}

// Handles shared across threads (an index snapshot dropped elsewhere) count their owners
// exactly: a lost decrement leaks, a doubled one frees while in use (both seen by ASan).
TEST(SharedText, CopiesDroppedOnOtherThreadsFreeTheTextOnce) {
  const SharedText root("<0123456789abcdef.202401011200@example3.com>");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = root] {
      for (int i = 0; i < 10000; ++i) {
        SharedText a = copy;
        SharedText b = std::move(a);
        EXPECT_EQ(b.size(), copy.size());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(root.view(), "<0123456789abcdef.202401011200@example3.com>");
}

}  // namespace
}  // namespace orlin::imap
