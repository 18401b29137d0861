/*
 * Checks the folder rules with tables of small hand-written listings and no server. The map tests
 * feed entries to `FolderMap::build` and compare every query with the expected answer, first for
 * whole account layouts and then for single edge cases. The remaining tests cover the free
 * functions on names and entries, including the order and defaults of the two listings. Two
 * helpers keep the tables short: one builds an entry, the other turns a resolve result into a
 * plain string.
 */
#include "imap/folder_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orlin::imap {
namespace {

using core::FolderRole;
using K = core::FolderRole::Kind;

// The delimiter comes last here, unlike in `MailboxEntry`, because most cases use "/" and can omit
// it. Pass `std::nullopt` for an entry without one.
MailboxEntry entry(std::string name, std::vector<std::string> attributes = {},
                   std::optional<std::string> delimiter = "/") {
  return MailboxEntry{std::move(name), std::move(delimiter), std::move(attributes)};
}

std::string resolved(const FolderMap& map, const FolderRole& role) {
  auto r = map.resolve(role);
  // Folding an error into the string lets a failed resolve show up as an ordinary mismatch in the
  // comparison, with its text, instead of ending the test.
  return r ? *r : "error: " + r.error().text();
}

TEST(FolderMap, SpecialUseAttributes) {
  struct Case {
    const char* attribute;
    std::optional<FolderRoleKey> key;
  };
  // "\\Sentx" shows that the whole attribute must match, not just its start. The literal with four
  // backslashes holds two, and both are dropped.
  const std::vector<Case> cases = {
      {"\\Sent", FolderRoleKey::Sent},   {"Sent", FolderRoleKey::Sent},
      {"\\sent", FolderRoleKey::Sent},   {"\\\\SENT", FolderRoleKey::Sent},
      {"\\Drafts", FolderRoleKey::Drafts}, {"\\Junk", FolderRoleKey::Junk},
      {"\\Trash", FolderRoleKey::Trash}, {"\\Archive", FolderRoleKey::Archive},
      {"\\All", FolderRoleKey::All},     {"\\Flagged", std::nullopt},
      {"\\Noselect", std::nullopt},      {"\\Sentx", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute);
    EXPECT_EQ(folder_role_key_from_attribute(c.attribute), c.key);
  }
  // Junk is the one key whose role has a different name.
  EXPECT_EQ(role_of(FolderRoleKey::Junk), FolderRole(K::Spam));
}

// The three server layouts the backend meets, and what every role resolves to.
TEST(FolderMap, LayoutsResolveEveryRole) {
  // One row holds a listing and all that the map should answer for it. `roles` follows the order
  // of the role list after the table, so the two must change together.
  struct Case {
    const char* name;
    std::vector<MailboxEntry> entries;
    std::optional<std::string> delimiter;
    std::optional<std::string> prefix;
    bool gmail;
    // Inbox, Sent, Drafts, Spam, Trash, Archive, All
    std::vector<std::string> roles;
    std::vector<std::string> names;
  };
  // Roles without a special-use mailbox show the fallbacks. In the Gmail row Archive stays plain
  // "Archive", since neither that name nor "INBOX/Archive" is listed and there is no prefix. In
  // the row without a delimiter "INBOX." fits no name, so "INBOX/" is taken, and "inbox/sent
  // items" is not used for Sent because only the exact default name is looked up. Expected names
  // are in byte order, which puts "inbox/Stuff" before "inbox/sent items".
  const std::vector<Case> cases = {
      {"flat special-use",
       {entry("INBOX"), entry("Sent", {"\\Sent"}), entry("Drafts", {"\\Drafts"}),
        entry("Junk", {"\\Junk"}), entry("Trash", {"\\Trash"}),
        entry("Archive", {"\\Archive"}), entry("Work/2024")},
       "/",
       std::nullopt,
       false,
       {"INBOX", "Sent", "Drafts", "Junk", "Trash", "Archive", "Archive"},
       {"INBOX", "Archive", "Drafts", "Junk", "Sent", "Trash", "Work/2024"}},
      {"INBOX. prefix, no special-use",
       {entry("INBOX", {}, "."), entry("INBOX.Sent", {}, "."), entry("INBOX.Trash", {}, "."),
        entry("INBOX.Lists.rust", {"\\HasNoChildren"}, ".")},
       ".",
       "INBOX.",
       false,
       {"INBOX", "INBOX.Sent", "INBOX.Drafts", "INBOX.Junk", "INBOX.Trash", "INBOX.Archive",
        "INBOX.Archive"},
       {"INBOX", "INBOX.Lists.rust", "INBOX.Sent", "INBOX.Trash"}},
      {"Gmail layout with localised names",
       {entry("INBOX"), entry("[Gmail]", {"\\Noselect"}),
        entry("[Gmail]/Gesendet", {"\\Sent"}), entry("[Gmail]/Entw\xC3\xBCrfe", {"\\Drafts"}),
        entry("[Gmail]/Alle Nachrichten", {"\\All"}), entry("[Gmail]/Papierkorb", {"\\Trash"}),
        entry("[Gmail]/Spam", {"\\Junk"})},
       "/",
       std::nullopt,
       true,
       {"INBOX", "[Gmail]/Gesendet", "[Gmail]/Entw\xC3\xBCrfe", "[Gmail]/Spam",
        "[Gmail]/Papierkorb", "Archive", "[Gmail]/Alle Nachrichten"},
       {"INBOX", "[Gmail]", "[Gmail]/Alle Nachrichten", "[Gmail]/Entw\xC3\xBCrfe",
        "[Gmail]/Gesendet", "[Gmail]/Papierkorb", "[Gmail]/Spam"}},
      {"nothing listed",
       {},
       std::nullopt,
       std::nullopt,
       false,
       {"INBOX", "Sent", "Drafts", "Junk", "Trash", "Archive", "Archive"},
       {"INBOX"}},
      {"only INBOX: no prefix",
       {entry("INBOX", {}, ".")},
       ".",
       std::nullopt,
       false,
       {"INBOX", "Sent", "Drafts", "Junk", "Trash", "Archive", "Archive"},
       {"INBOX"}},
      {"no INBOX listed, names spelt by the server, no delimiter: dot then slash tried",
       {entry("inbox/sent items", {}, std::nullopt), entry("inbox/Stuff", {}, std::nullopt)},
       std::nullopt,
       "INBOX/",
       false,
       {"INBOX", "INBOX/Sent", "INBOX/Drafts", "INBOX/Junk", "INBOX/Trash", "INBOX/Archive",
        "INBOX/Archive"},
       {"INBOX", "inbox/Stuff", "inbox/sent items"}},
  };
  // All seven system roles are tried on every layout, as each must resolve even when nothing is
  // listed.
  const std::vector<FolderRole> roles = {K::Inbox, K::Sent,    K::Drafts, K::Spam,
                                         K::Trash, K::Archive, K::All};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FolderMap map = FolderMap::build(c.entries);
    EXPECT_EQ(map.delimiter(), c.delimiter);
    EXPECT_EQ(map.inbox_prefix(), c.prefix);
    EXPECT_EQ(map.gmail_layout(), c.gmail);
    std::vector<std::string> got;
    for (const auto& r : roles) got.push_back(resolved(map, r));
    // Comparing whole vectors prints all the roles of a failing layout at once.
    EXPECT_EQ(got, c.roles);
    EXPECT_EQ(map.mailbox_names(), c.names);
  }
}

TEST(FolderMap, ListingEdgeCases) {
  // Two \Sent mailboxes: the first listed one keeps the role.
  const FolderMap two_sent = FolderMap::build(std::vector<MailboxEntry>{
      entry("Sent Old", {"\\Sent"}), entry("Sent", {"\\Sent"}), entry("Archive"),
      entry("ARCHIVE")});
  // "Sent" also carries \Sent and matches the default name, yet the earlier entry wins because
  // special use is tried first.
  EXPECT_EQ(resolved(two_sent, K::Sent), "Sent Old");
  // The name table doesn't know "sent old", so this role can only come from the attribute.
  EXPECT_EQ(two_sent.role_for("sent old"), FolderRole(K::Sent));
  EXPECT_EQ(two_sent.role_for("Sent"), FolderRole(K::Sent));  // by the name table
  // The later spelling of a name that differs only in case wins.
  EXPECT_EQ(two_sent.resolve_literal("archive"), "ARCHIVE");
  EXPECT_TRUE(two_sent.is_listed("aRcHiVe"));
  // A listed name must match in full; sharing a beginning is not enough.
  EXPECT_FALSE(two_sent.is_listed("Archive2"));

  // A blank delimiter is no delimiter: the next real one decides.
  const FolderMap blank_delimiter = FolderMap::build(std::vector<MailboxEntry>{
      entry("INBOX", {}, " "), entry("a", {}, std::nullopt), entry("b.c", {}, ".")});
  // The first entry has a space and the second has none, so the dot of the third is used.
  EXPECT_EQ(blank_delimiter.delimiter(), ".");

  // Prefix with a known delimiter, Sent listed under it but not marked.
  const FolderMap prefixed = FolderMap::build(std::vector<MailboxEntry>{
      entry("INBOX", {}, "."), entry("inbox.sent", {}, "."), entry("INBOX.x", {}, ".")});
  // The default "INBOX.Sent" matches the listed name without regard to case, and the server's
  // lowercase spelling comes back.
  EXPECT_EQ(resolved(prefixed, K::Sent), "inbox.sent");
  // No trash mailbox is listed, so the name is built from the prefix. It starts with uppercase
  // "INBOX." even though one listed name has it in lowercase.
  EXPECT_EQ(resolved(prefixed, K::Trash), "INBOX.Trash");

  // Custom names resolve only when listed.
  EXPECT_EQ(resolved(prefixed, FolderRole::custom("INBOX.X")), "INBOX.x");
  const auto missing = prefixed.resolve(FolderRole::custom("Nope"));
  // An ASSERT, not an EXPECT, because the lines below read the error and make sense only if there
  // is one.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), core::ProviderError::Kind::NotFound);
  EXPECT_EQ(missing.error().detail(), "custom mailbox 'Nope' does not exist on the server");

  // Gmail layout from "[Google Mail]" in any case, or "[Gmail]" alone.
  EXPECT_TRUE(FolderMap::build(std::vector<MailboxEntry>{entry("[google mail]/Sent Mail")})
                  .gmail_layout());
  // The bare container counts too; no mailbox below it is needed.
  EXPECT_TRUE(FolderMap::build(std::vector<MailboxEntry>{entry("[Gmail]")}).gmail_layout());
  // The brackets are part of the prefix, so an ordinary folder called "Gmail" does not switch the
  // layout.
  EXPECT_FALSE(FolderMap::build(std::vector<MailboxEntry>{entry("Gmail")}).gmail_layout());
}

TEST(FolderMap, NameTableDisplayNamesAndParents) {
  struct Role {
    const char* name;
    FolderRole role;
  };
  // The custom rows mark the limits of the table: "Junk E-mail" is not one of its spellings,
  // "INBOX.Sent" is not split at the dot, and " Sent" is not trimmed. Each keeps its name exactly
  // as given.
  const std::vector<Role> roles = {
      {"INBOX", K::Inbox},        {"Sent Items", K::Sent},     {"sent messages", K::Sent},
      {"Drafts", K::Drafts},      {"Junk E-mail", FolderRole::custom("Junk E-mail")},
      {"Junk Email", K::Spam},    {"SPAM", K::Spam},           {"Deleted Messages", K::Trash},
      {"deleted", K::Trash},      {"Archive", K::Archive},     {"All Mail", K::All},
      {"INBOX.Sent", FolderRole::custom("INBOX.Sent")},
      {"[Gmail]/Sent Mail", FolderRole::custom("[Gmail]/Sent Mail")},
      {" Sent", FolderRole::custom(" Sent")},
  };
  for (const auto& c : roles) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mailbox_to_role(c.name), c.role);
  }

  struct Display {
    const char* name;
    const char* display;
  };
  // Both separators split whatever the server's delimiter is, so "Mr. Smith" loses its first part.
  // Trimming comes after the split: "a/ b " gives " b " and then "b".
  const std::vector<Display> displays = {
      {"Work/2024.Q1", "Q1"}, {"Mr. Smith", "Smith"}, {"inbox", "Inbox"},
      {"Projects/", "Projects"}, {"..", ".."},        {"a/ b ", "b"},
  };
  for (const auto& c : displays) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mailbox_display_name(c.name), c.display);
  }

  struct Parent {
    const char* name;
    std::optional<std::string_view> delimiter;
    std::optional<std::string> parent;
  };
  // "a/b.c" appears twice to show the delimiter's effect: with none given the slash is preferred
  // and the parent is "a", while with "." it is "a/b". A blank or empty delimiter counts as none.
  // The last row has a two-byte delimiter, which must be removed whole; its literal is split
  // because "b" would otherwise be read as another hex digit of the escape.
  const std::vector<Parent> parents = {
      {"a//b", "/", "a"},
      {"/x", "/", std::nullopt},
      {"Projects.2024", std::nullopt, "Projects"},
      {"plain", std::nullopt, std::nullopt},
      {"INBOX", "/", std::nullopt},
      {"a/b.c", std::nullopt, "a"},
      {"a/b.c", ".", "a/b"},
      {"a/b", " ", "a"},
      {"a.b", "", "a"},
      {"a\xC2\xA7" "b", "\xC2\xA7", "a"},
  };
  for (const auto& c : parents) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mailbox_parent(c.name, c.delimiter), c.parent);
  }
}

TEST(FolderMap, ListingsOfTheBackend) {
  const std::vector<std::string> names = {"INBOX", "Sent Items", "Work"};
  // Plain names carry no attributes, so "Sent Items" gets its role from the table and "Work" stays
  // custom.
  EXPECT_EQ(folder_roles_of(names),
            (std::vector<FolderRole>{K::Inbox, K::Sent, FolderRole::custom("Work")}));

  // The inbox is third and in lowercase, so the checks below cover both the move to the front and
  // the kept spelling.
  const std::vector<MailboxEntry> entries = {
      entry("Sent", {"\\Sent"}), entry("Old Sent", {"\\Sent"}), entry("inbox"),
      entry("Lists", {"\\Noselect"}), entry("Lists/rust", {"\\HasNoChildren"}),
      entry("Gone", {"\\NonExistent"})};
  const std::vector<core::SyncScope> scopes = sync_scopes_of(entries);
  // Stops here on a wrong count, since the checks below index up to 5. Six entries give six
  // scopes, because a listed inbox means none is added.
  ASSERT_EQ(scopes.size(), 6u);
  // The braces give key, role, display name, parent and selectable, in that order. The key stays
  // "inbox" as the server spelt it, while the display name is fixed.
  EXPECT_EQ(scopes[0], (core::SyncScope{"inbox", K::Inbox, "Inbox", std::nullopt, true, {}}));
  EXPECT_EQ(scopes[1], (core::SyncScope{"Sent", K::Sent, "Sent", std::nullopt, true, {}}));
  EXPECT_EQ(scopes[2].role, FolderRole(K::Sent));  // both \Sent mailboxes keep the role
  EXPECT_FALSE(scopes[3].selectable);
  // The parent is taken from the name alone, so it is "Lists" even though that mailbox can't be
  // selected.
  EXPECT_EQ(scopes[4], (core::SyncScope{"Lists/rust", FolderRole::custom("Lists/rust"), "rust",
                                        "Lists", true, {}}));
  EXPECT_FALSE(scopes[5].selectable);

  const std::vector<core::SyncScope> no_inbox =
      sync_scopes_of(std::vector<MailboxEntry>{entry("Archive", {"\\Archive"})});
  // One entry gives two scopes, as an INBOX is added in front when the server listed none.
  ASSERT_EQ(no_inbox.size(), 2u);
  EXPECT_EQ(no_inbox[0], (core::SyncScope{"INBOX", K::Inbox, "Inbox", std::nullopt, true, {}}));
  EXPECT_EQ(no_inbox[1].role, FolderRole(K::Archive));
}

}  // namespace
}  // namespace orlin::imap
