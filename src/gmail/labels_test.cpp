/*
 * Feeds small JSON literals to the label functions and compares whole results, so a change in
 * order, naming or skipping shows up as a failed comparison. The tests move from single label ids,
 * through the roles of one message and the name cache, to the nested folder tree, the label
 * catalog and the send-as identities. Tree rows are flattened to text by one helper, which keeps
 * the expected trees readable. No state is shared between tests; each builds its own input.
 */
#include "gmail/labels.h"

#include <gtest/gtest.h>

#include "testing/captured_log.h"

namespace orlin::gmail {
namespace {

using core::FolderRole;
using K = FolderRole::Kind;

// Dereferences the parse result unchecked, so each literal passed in must be valid JSON.
core::json::Value parse(std::string_view text) { return *core::json::parse(text); }

// The rows worth guarding are the near misses: "inbox" counts as a user label because case
// matters, "CHAT" is neither a system id nor a folder, and the bare prefix "CATEGORY_" already
// counts as a category.
TEST(GmailLabels, VocabularyOfLabelIds) {
  struct Case {
    const char* id;
    bool system, folder, membership;
    FolderRole role;
  } cases[] = {
      {"INBOX", true, true, false, K::Inbox},
      {"SENT", true, true, false, K::Sent},
      {"DRAFT", true, true, false, K::Drafts},
      {"SPAM", true, true, false, K::Spam},
      {"TRASH", true, true, false, K::Trash},
      {"UNREAD", true, false, false, FolderRole::custom("UNREAD")},
      {"STARRED", true, false, false, FolderRole::custom("STARRED")},
      {"IMPORTANT", true, false, true, FolderRole::custom("IMPORTANT")},
      {"CHAT", false, false, false, FolderRole::custom("CHAT")},
      {"CATEGORY_", true, false, true, FolderRole::custom("CATEGORY_")},
      {"CATEGORY_SOCIAL", true, false, true, FolderRole::custom("CATEGORY_SOCIAL")},
      {"inbox", false, true, false, FolderRole::custom("inbox")},
      {"Label_7", false, true, false, FolderRole::custom("Label_7")},
  };
  for (const auto& c : cases) {
    // Names the id in a failure message, since all rows share the same four expectations.
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_gmail_system_label_id(c.id), c.system);
    EXPECT_EQ(is_folder_label(c.id), c.folder);
    EXPECT_EQ(is_membership_label(c.id), c.membership);
    EXPECT_EQ(label_to_role(c.id), c.role);
  }
  EXPECT_EQ(role_to_label(K::Drafts), "DRAFT");
  EXPECT_EQ(role_to_label(K::Archive), "ALL");
  // A custom role gives its text back unchanged, so a user label survives the trip through
  // label_to_role and back.
  EXPECT_EQ(role_to_label(FolderRole::custom("Label_7")), "Label_7");
}

TEST(GmailLabels, FolderRolesOfOneMessage) {
  using V = std::vector<std::string>;
  // Neither label places the message anywhere, so it counts as archived, just like a message with
  // no labels.
  EXPECT_EQ(folder_only_roles(V{"UNREAD", "IMPORTANT"}), std::vector<FolderRole>{K::Archive});
  EXPECT_EQ(folder_only_roles(V{}), std::vector<FolderRole>{K::Archive});
  EXPECT_EQ(folder_only_roles(V{"INBOX", "UNREAD"}), std::vector<FolderRole>{K::Inbox});
  // The roles follow the order of the input; system folders are not moved to the front.
  EXPECT_EQ(folder_only_roles(V{"Label_1", "TRASH"}),
            (std::vector<FolderRole>{FolderRole::custom("Label_1"), K::Trash}));
}

TEST(GmailLabels, CacheResolvesIdsBeforeNames) {
  // "Work" is both the name of Label_1 and the id of another label, which forces the choice
  // between the two lookups. The entry with the numeric id 5 is malformed, so its name "x" must
  // not resolve.
  auto cache = LabelCache::from_labels(parse(
      R"({"labels":[{"id":"Label_1","name":"Work"},{"id":"Work","name":"Other"},{"id":5,"name":"x"},)"
      R"({"id":"Label_3","name":"  Spaced "}]})"));
  EXPECT_EQ(cache.resolve("Work"), "Work");  // an id of its own wins over the name
  EXPECT_EQ(cache.resolve("Other"), "Work");
  EXPECT_EQ(cache.resolve("  Spaced "), "Label_3");
  // Names are matched with their spaces, so the trimmed form finds nothing.
  EXPECT_EQ(cache.resolve("Spaced"), std::nullopt);
  EXPECT_EQ(cache.resolve("x"), std::nullopt);
  EXPECT_TRUE(LabelCache::from_labels(parse("{}")).names_by_id.empty());
}

// Writes a row as key|name|parent|s or n|order, with "|h" added for a hidden one and "-" for no
// parent. The role is not included, so tests check it separately.
std::string describe(const GmailTreeEntry& e) {
  return e.scope.scope_key + "|" + e.scope.display_name + "|" + e.scope.parent.value_or("-") + "|" +
         (e.scope.selectable ? "s" : "n") + "|" + std::to_string(e.order) + (e.hidden ? "|h" : "");
}

// Covers the name shapes that are hard to nest. " Projects/2024/Q1 " loses its outer spaces,
// "/lead" stays one top-level row, and "A//B/C" gets a container with an empty name for its middle
// segment. The category and the blank name yield no row, even though both are typed as user
// labels. "Beta" and "beta" are equal once lower-cased, and a comes before b although it is listed
// later.
TEST(GmailLabels, FolderTreeNestsLabelPathsWithContainers) {
  auto rows = gmail_folder_tree_entries(parse(R"({"labels":[
    {"id":"INBOX","name":"INBOX","type":"system"},
    {"id":"B","name":"Work/Clients","type":"user"},
    {"id":"A","name":"Work","type":"user","labelListVisibility":"labelShow"},
    {"id":"C","name":" Projects/2024/Q1 ","type":"user"},
    {"id":"D","name":"/lead","type":"user"},
    {"id":"E","name":"A//B/C","type":"user"},
    {"id":"CATEGORY_X","name":"cat","type":"user"},
    {"id":"F","name":"   ","type":"user"},
    {"id":"H","name":"Hidden/Inner","type":"user","labelListVisibility":"labelHide"},
    {"id":"G","name":"Hidden","type":"user","labelListVisibility":"labelHide"},
    {"id":"b","name":"beta","type":"user"},
    {"id":"a","name":"Beta","type":"user"}
  ]})"));
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(describe(r));
  // Containers use up order numbers too: E needs three of them, numbered 7 to 9, and so gets 10
  // itself. B hangs under the real label A, so no container is made for "Work".
  const std::vector<std::string> want = {
      "INBOX|Inbox|-|s|0",
      "DRAFT|Drafts|-|s|1",
      "SENT|Sent|-|s|2",
      "ARCHIVE|Archive|-|s|3",
      "SPAM|Spam|-|s|4",
      "TRASH|Trash|-|s|5",
      "D|/lead|-|s|6",
      "labelpath:A|A|-|n|7",
      "labelpath:A/||labelpath:A|n|8",
      "labelpath:A//B|B|labelpath:A/|n|9",
      "E|C|labelpath:A//B|s|10",
      "a|Beta|-|s|11",
      "b|beta|-|s|12",
      "labelpath:Projects|Projects|-|n|13",
      "labelpath:Projects/2024|2024|labelpath:Projects|n|14",
      "C|Q1|labelpath:Projects/2024|s|15",
      "A|Work|-|s|16",
      "B|Clients|A|s|17",
      "G|Hidden|-|s|100000|h",
      "H|Inner|G|s|100001|h",
  };
  EXPECT_EQ(got, want);
  // Rows 16 and 7 are the label "Work" and the container "A"; both carry their own scope key as a
  // custom role.
  EXPECT_EQ(rows[16].scope.role, FolderRole::custom("A"));
  EXPECT_EQ(rows[7].scope.role, FolderRole::custom("labelpath:A"));
}

// The hidden "Work" is numbered after the visible rows, so it cannot serve as the parent of
// "Work/Clients". The tree then holds both a container and a hidden row for the same path.
TEST(GmailLabels, AVisibleLabelUnderAHiddenParentGetsAContainer) {
  auto rows = gmail_folder_tree_entries(parse(R"({"labels":[
    {"id":"W","name":"Work","type":"user","labelListVisibility":"labelHide"},
    {"id":"C","name":"Work/Clients","type":"user"}]})"));
  std::vector<std::string> got;
  // Starts at 6 to pass over the fixed system rows.
  for (std::size_t i = 6; i < rows.size(); ++i) got.push_back(describe(rows[i]));
  EXPECT_EQ(got, (std::vector<std::string>{"labelpath:Work|Work|-|n|6",
                                           "C|Clients|labelpath:Work|s|7", "W|Work|-|s|100000|h"}));
}

TEST(GmailLabels, HostileLabelNamesAreSkippedAndDepthCostsNoStack) {
  // 64 levels: built, outer containers first, each the parent of the next.
  std::string deep;
  // Gives 64 separators in 250 bytes, which is still accepted.
  for (int i = 0; i < 64; ++i) deep += "L" + std::to_string(i) + "/";
  deep += "leaf";
  // Far beyond any name Gmail lets a user make: skipped with a line saying so.
  std::string deeper;
  for (int i = 0; i < 8000; ++i) deeper += "x/";
  deeper += "leaf";
  // Has no separator at all, so it is skipped for its length alone.
  const std::string wide(2000, 'w');
  testing::CapturedLog log;
  auto rows = gmail_folder_tree_entries(parse(R"({"labels":[{"id":"D","name":")" + deep +
                                              R"(","type":"user"},)"
                                              R"({"id":"X","name":")" +
                                              deeper +
                                              R"(","type":"user"},)"
                                              R"({"id":"W","name":")" +
                                              wide +
                                              R"(","type":"user"},)"
                                              R"({"id":"K","name":"Keep","type":"user"}]})"));
  // Six fixed rows, 64 containers, and the two labels D and K; the two oversized names add
  // nothing.
  ASSERT_EQ(rows.size(), 6u + 64u + 2u);
  std::optional<std::string> parent;
  std::string path;
  for (int i = 0; i < 64; ++i) {
    const auto& row = rows[7 + i].scope;
    // Rebuilds the path one level at a time, "L0", then "L0/L1", so each key and parent is checked
    // against the level before it.
    path += (i ? "/" : "") + std::string("L") + std::to_string(i);
    EXPECT_EQ(row.scope_key, "labelpath:" + path);
    EXPECT_EQ(row.parent, parent);
    EXPECT_FALSE(row.selectable);
    parent = row.scope_key;
  }
  EXPECT_EQ(rows[6].scope.scope_key, "K");  // "keep" sorts before "l0/..."
  EXPECT_EQ(rows[71].scope.scope_key, "D");
  EXPECT_EQ(rows[71].scope.parent, parent);
  // The log lines give sizes and not the name itself: 8000 times "x/" plus "leaf" makes 16004
  // bytes.
  EXPECT_EQ(log.get(),
            (std::vector<std::string>{
                "orlin-mail-gmail: folder tree: skipped a label whose name has 16004 bytes and "
                "8000 separators",
                "orlin-mail-gmail: folder tree: skipped a label whose name has 2000 bytes and 0 "
                "separators"}));
}

// Unlike the tree, the catalog keeps the trailing space of "beta ". The category, the system label
// and the entry with an empty id are left out.
TEST(GmailLabels, CatalogAndSendAsIdentities) {
  auto catalog = gmail_user_label_catalog(parse(R"({"labels":[
    {"id":"L2","name":"beta ","type":"user"},{"id":"L1","name":"Alpha","type":"user"},
    {"id":"CATEGORY_A","name":"c","type":"user"},{"id":"INBOX","name":"INBOX","type":"system"},
    {"id":"","name":"e","type":"user"}]})"));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->kind, core::LabelCatalogKind::Gmail);
  EXPECT_EQ(catalog->labels,
            (std::vector<core::LabelCatalogEntry>{{"L1", "Alpha"}, {"L2", "beta "}}));
  auto missing = gmail_user_label_catalog(parse("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "provider rejected the request: Gmail /labels answer had no `labels` array");

  // A missing status and "ACCEPTED" in capitals give the same final flag, true. The pending alias
  // stays in the list but unverified, an empty displayName becomes no name, and the entry without
  // an address is dropped.
  auto ids = parse_send_as_identities(parse(R"({"sendAs":[
    {"sendAsEmail":"me@x","isDefault":true,"displayName":"Me","signature":"<b>s</b>"},
    {"sendAsEmail":"alias@x","verificationStatus":"ACCEPTED","displayName":""},
    {"sendAsEmail":"pending@x","verificationStatus":"pending"},
    {"displayName":"no address"}]})"));
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], (core::SendAsIdentity{{"Me", "me@x"}, true, false, "Me", "<b>s</b>", true}));
  EXPECT_EQ(ids[1],
            (core::SendAsIdentity{
                {std::nullopt, "alias@x"}, false, false, std::nullopt, std::nullopt, true}));
  EXPECT_FALSE(ids[2].verified);
}

}  // namespace
}  // namespace orlin::gmail
