#pragma once
// Mailbox roles and names of one IMAP account.
//
// `FolderMap` is built from one LIST with special-use attributes (RFC 6154) and answers
// which mailbox plays which role, how the server spells a name, the hierarchy delimiter,
// whether personal mailboxes live below "INBOX" + delimiter, and whether the account has
// the layout of Gmail's IMAP service (which files sent mail itself). A map is immutable:
// the backend builds a new one when its mailboxes change. Name comparisons ignore ASCII
// letter case only; no name is trimmed.
//
// The free functions are the name-only rules (`mailbox_to_role`), the role of one LIST
// entry, display names and parents of the folder tree, and the two listings the backend
// answers from a LIST (`folder_roles_of`, `sync_scopes_of`). Pure; a built map is shared
// read-only by any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/provider/cursor.h"
#include "core/provider/error.h"
#include "core/provider/model.h"
#include "core/result.h"
#include "imap/session.h"

namespace orlin::imap {

// The role a special-use attribute names.
enum class FolderRoleKey : std::uint8_t { Sent, Drafts, Junk, Trash, Archive, All };

// "\Sent", "Sent" and "\\SENT" alike (leading backslashes dropped, ASCII case ignored);
// none for any other attribute.
std::optional<FolderRoleKey> folder_role_key_from_attribute(std::string_view attribute);

// Junk is Spam; the others map to the role of the same name.
core::FolderRole role_of(FolderRoleKey key);

class FolderMap {
 public:
  // From the LIST entries in server order. An empty list gives a map with no roles, no
  // delimiter and no prefix.
  static FolderMap build(std::span<const MailboxEntry> entries);

  // Inbox for "inbox"; else the role of a special-use mailbox of that name; else the name
  // table.
  core::FolderRole role_for(std::string_view mailbox) const;

  // The mailbox for a role. A system role always resolves (possibly to a mailbox the server
  // does not have yet: check `is_listed` before writing to it). A custom name resolves to
  // its listed spelling, else NotFound "custom mailbox '{name}' does not exist on the
  // server".
  Result<std::string, core::ProviderError> resolve(const core::FolderRole& role) const;

  // The server's spelling of a listed name; none when not listed.
  std::optional<std::string> resolve_literal(std::string_view mailbox) const;
  bool is_listed(std::string_view mailbox) const;
  // False for a name listed \Noselect or \NonExistent (its listed spelling, as above): it
  // holds no messages. True for any other name, listed or not.
  bool selectable(std::string_view mailbox) const;

  // Every listed name (one spelling per name), "INBOX" added when not listed, in byte
  // order with the first inbox moved to the front.
  std::vector<std::string> mailbox_names() const;

  const std::optional<std::string>& delimiter() const { return delimiter_; }
  const std::optional<std::string>& inbox_prefix() const { return inbox_prefix_; }
  // True when some mailbox name starts with "[Gmail]" or "[Google Mail]": the server keeps
  // its own copy of sent mail, so none is appended to Sent.
  bool gmail_layout() const { return gmail_layout_; }

 private:
  std::optional<std::string> delimiter_;
  std::optional<std::string> inbox_prefix_;
  std::map<FolderRoleKey, std::string> role_mailboxes_;
  std::map<std::string, std::string> listed_names_;  // ASCII-lowercased name -> spelling
  std::set<std::string> unselectable_;               // ASCII-lowercased names
  bool gmail_layout_ = false;
};

// The role guessed from the whole name alone ("Sent Items" is Sent, "INBOX.Sent" is a
// custom mailbox); anything not in the table is Custom carrying the name as given.
core::FolderRole mailbox_to_role(std::string_view mailbox);

// Inbox for "inbox"; else the role of the entry's first special-use attribute; else the
// name table.
core::FolderRole entry_role(const MailboxEntry& entry);

// The last non-empty piece after splitting at '/' and '.', trimmed; "Inbox" for the inbox.
std::string mailbox_display_name(std::string_view mailbox);

// The name before the last delimiter, trailing delimiters removed; none at top level. The
// delimiter is the given one's first character unless it is missing or white space; then
// '/' when the name holds one, else '.'.
std::optional<std::string> mailbox_parent(std::string_view mailbox,
                                          std::optional<std::string_view> delimiter);

// The folders of a plain LIST, in LIST order, by the name table only.
std::vector<core::FolderRole> folder_roles_of(std::span<const std::string> names);

// The sync scopes of a special-use LIST, in LIST order with the inbox first (a synthetic
// INBOX scope when the server listed none); \Noselect and \NonExistent mailboxes are not
// selectable.
std::vector<core::SyncScope> sync_scopes_of(std::span<const MailboxEntry> entries);

}  // namespace orlin::imap
