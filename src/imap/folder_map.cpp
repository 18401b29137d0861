/*
 * Turns an IMAP account's mailbox list into a lookup of roles, spellings and hierarchy.
 * `FolderMap::build` walks the entries once for names, flags and roles, then for the delimiter,
 * and last for the INBOX prefix, which depends on the delimiter found. The const queries read that
 * state: `resolve` goes from a role to a mailbox name, `role_for` goes the other way, and both
 * fall back on fixed name rules. The free functions at the end work on single names or entries
 * without a map. Lookup keys are ASCII-lowercased on both the storing and the asking side, and the
 * two must stay alike.
 */
#include "imap/folder_map.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"

namespace orlin::imap {
namespace {

bool is_inbox(std::string_view name) { return core::equals_ascii_ci(name, "inbox"); }

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && core::equals_ascii_ci(s.substr(0, prefix.size()), prefix);
}

std::string_view without_backslashes(std::string_view attribute) {
  while (attribute.starts_with('\\')) attribute.remove_prefix(1);
  return attribute;
}

// The first character of `text` as UTF-8 bytes, or empty when it is white space.
// RFC 3501 §7.2.2 \Noselect, RFC 5258 \NonExistent: a name that cannot be selected.
bool unselectable(const MailboxEntry& e) {
  return std::any_of(e.attributes.begin(), e.attributes.end(), [](const auto& a) {
    const std::string lower = core::ascii_lower(without_backslashes(a));
    return lower == "noselect" || lower == "nonexistent";
  });
}

// Gives the length of the character from its lead byte: 0xC2 0xA7 has a lead of at least 0xC0, so
// two bytes are kept. A lead below 0xC0 counts as one byte.
std::string first_char_unless_space(std::string_view text) {
  if (text.empty() || core::white_space_len_at_front(text) > 0) return {};
  const auto lead = static_cast<unsigned char>(text.front());
  std::size_t n = 1;
  if (lead >= 0xF0) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = 3;
  } else if (lead >= 0xC0) {
    n = 2;
  }
  // The cap keeps a sequence cut short at the end of the text within bounds.
  return std::string(text.substr(0, std::min(n, text.size())));
}

std::string_view default_name(FolderRoleKey key) {
  switch (key) {
    case FolderRoleKey::Sent: return "Sent";
    case FolderRoleKey::Drafts: return "Drafts";
    case FolderRoleKey::Junk: return "Junk";
    case FolderRoleKey::Trash: return "Trash";
    case FolderRoleKey::Archive: return "Archive";
    case FolderRoleKey::All: return "Archive";  // no "All Mail" is ever guessed
  }
  return "Archive";
}

// The inbox and custom names have no special-use key, so `resolve` has to deal with both outside
// the key lookup.
std::optional<FolderRoleKey> key_of(const core::FolderRole& role) {
  using K = core::FolderRole::Kind;
  switch (role.kind()) {
    case K::Sent: return FolderRoleKey::Sent;
    case K::Drafts: return FolderRoleKey::Drafts;
    case K::Spam: return FolderRoleKey::Junk;
    case K::Trash: return FolderRoleKey::Trash;
    case K::Archive: return FolderRoleKey::Archive;
    case K::All: return FolderRoleKey::All;
    case K::Inbox:
    case K::Custom:
      return std::nullopt;
  }
  return std::nullopt;
}

// The candidates tried when no delimiter is known.
std::vector<std::string> delimiter_candidates(const std::optional<std::string>& known) {
  // A known delimiter is the sole candidate. Without one the dot comes first, so `resolve` prefers
  // a listed "INBOX.Sent" to a listed "INBOX/Sent".
  if (known) return {*known};
  return {".", "/"};
}

}  // namespace

std::optional<FolderRoleKey> folder_role_key_from_attribute(std::string_view attribute) {
  const std::string a = core::ascii_lower(without_backslashes(attribute));
  if (a == "sent") return FolderRoleKey::Sent;
  if (a == "drafts") return FolderRoleKey::Drafts;
  if (a == "junk") return FolderRoleKey::Junk;
  if (a == "trash") return FolderRoleKey::Trash;
  if (a == "archive") return FolderRoleKey::Archive;
  if (a == "all") return FolderRoleKey::All;
  return std::nullopt;
}

core::FolderRole role_of(FolderRoleKey key) {
  using K = core::FolderRole::Kind;
  switch (key) {
    case FolderRoleKey::Sent: return K::Sent;
    case FolderRoleKey::Drafts: return K::Drafts;
    case FolderRoleKey::Junk: return K::Spam;
    case FolderRoleKey::Trash: return K::Trash;
    case FolderRoleKey::Archive: return K::Archive;
    case FolderRoleKey::All: return K::All;
  }
  return K::Archive;
}

FolderMap FolderMap::build(std::span<const MailboxEntry> entries) {
  FolderMap map;
  for (const auto& e : entries) {
    const std::string lower = core::ascii_lower(e.name);
    // Assignment lets a later spelling replace an earlier one: "Archive" then "ARCHIVE" leaves
    // "ARCHIVE" under the key "archive".
    map.listed_names_[lower] = e.name;
    // The flag follows the last entry of a name, just as the spelling above does. The erase is
    // needed when an earlier entry of the same name was unselectable and this one is not.
    if (unselectable(e)) {
      map.unselectable_.insert(lower);
    } else {
      map.unselectable_.erase(lower);
    }
    if (lower.starts_with("[gmail]") || lower.starts_with("[google mail]")) {
      map.gmail_layout_ = true;
    }
    for (const auto& attribute : e.attributes) {
      if (auto key = folder_role_key_from_attribute(attribute)) {
        // `try_emplace` leaves an existing key alone, so the first mailbox with a role keeps it.
        // One entry with two special-use attributes can fill two roles.
        map.role_mailboxes_.try_emplace(*key, e.name);
      }
    }
  }
  // The first usable delimiter in server order wins. Entries with none, or with a blank one, are
  // passed over.
  for (const auto& e : entries) {
    if (!e.delimiter) continue;
    std::string d = first_char_unless_space(*e.delimiter);
    if (!d.empty()) {
      map.delimiter_ = std::move(d);
      break;
    }
  }
  // These views point into `entries`, which outlives them here. The inbox is left out because its
  // bare name can't start with "INBOX" plus a delimiter and would rule out every prefix.
  std::vector<std::string_view> others;
  for (const auto& e : entries) {
    if (!is_inbox(e.name)) others.push_back(e.name);
  }
  // `all_of` is true for an empty range, so without this check an account with only INBOX would be
  // given a prefix.
  if (!others.empty()) {
    for (const auto& c : delimiter_candidates(map.delimiter_)) {
      const std::string prefix = "INBOX" + c;
      const bool fits = std::all_of(others.begin(), others.end(), [&](std::string_view n) {
        // A name must go on past the prefix: with "INBOX." the name "INBOX.Sent" fits, while
        // "INBOX." itself does not. One name outside the prefix is enough to reject it.
        return n.size() > prefix.size() && starts_with_ci(n, prefix);
      });
      if (fits) {
        map.inbox_prefix_ = prefix;
        break;
      }
    }
  }
  return map;
}

core::FolderRole FolderMap::role_for(std::string_view mailbox) const {
  if (is_inbox(mailbox)) return core::FolderRole::Kind::Inbox;
  // The map iterates in enum order, so a mailbox that holds several roles is reported with the one
  // declared first in `FolderRoleKey`.
  for (const auto& [key, name] : role_mailboxes_) {
    if (core::equals_ascii_ci(name, mailbox)) return role_of(key);
  }
  return mailbox_to_role(mailbox);
}

std::optional<std::string> FolderMap::resolve_literal(std::string_view mailbox) const {
  const auto it = listed_names_.find(core::ascii_lower(mailbox));
  if (it == listed_names_.end()) return std::nullopt;
  return it->second;
}

bool FolderMap::is_listed(std::string_view mailbox) const {
  return resolve_literal(mailbox).has_value();
}

bool FolderMap::selectable(std::string_view mailbox) const {
  // Only names flagged by `build` are in the set, so a name the server didn't list counts as
  // selectable.
  return !unselectable_.contains(core::ascii_lower(mailbox));
}

std::vector<std::string> FolderMap::mailbox_names() const {
  std::vector<std::string> names;
  bool has_inbox = false;
  for (const auto& [lower, spelling] : listed_names_) {
    names.push_back(spelling);
    has_inbox = has_inbox || is_inbox(spelling);
  }
  if (!has_inbox) names.emplace_back("INBOX");
  std::sort(names.begin(), names.end());
  const auto inbox = std::find_if(names.begin(), names.end(), [](const std::string& n) {
    return is_inbox(n);
  });
  // The search above finds an inbox in every case, since one was added if missing, so `inbox + 1`
  // is valid. Rotating, unlike swapping, keeps the other names sorted.
  std::rotate(names.begin(), inbox, inbox + 1);
  return names;
}

// Tries sources from the most to the least certain: the special-use mailbox, the default name at
// top level, the default name below INBOX, and last a name put together from the prefix. The last
// step does not look at the list.
Result<std::string, core::ProviderError> FolderMap::resolve(const core::FolderRole& role) const {
  if (role.is_custom()) {
    if (auto listed = resolve_literal(role.name())) return *listed;
    return fail(core::ProviderError::not_found("custom mailbox '" + role.name() +
                                               "' does not exist on the server"));
  }
  const std::optional<FolderRoleKey> key = key_of(role);
  // Custom roles have returned above, so a missing key means the inbox here. The listed spelling
  // is preferred to the literal "INBOX".
  if (!key) return resolve_literal("INBOX").value_or("INBOX");
  if (const auto it = role_mailboxes_.find(*key); it != role_mailboxes_.end()) return it->second;
  const std::string_view d = default_name(*key);
  if (auto listed = resolve_literal(d)) return *listed;
  for (const auto& c : delimiter_candidates(delimiter_)) {
    // The lookup ignores case but returns the server's spelling, so "INBOX.Sent" finds and returns
    // a listed "inbox.sent".
    if (auto listed = resolve_literal("INBOX" + c + std::string(d))) return *listed;
  }
  // With prefix "INBOX." and no trash mailbox listed, Trash becomes "INBOX.Trash", in line with
  // where the account's other mailboxes live.
  if (inbox_prefix_) return *inbox_prefix_ + std::string(d);
  return std::string(d);
}

core::FolderRole mailbox_to_role(std::string_view mailbox) {
  using K = core::FolderRole::Kind;
  // Keys must be lowercase, as they are compared with a lowercased name. Keep the size equal to
  // the number of rows: a larger one would add rows with an empty name, which an empty mailbox
  // name would match.
  static constexpr std::array<std::pair<std::string_view, K>, 13> kTable = {{
      {"inbox", K::Inbox},
      {"sent", K::Sent},
      {"sent items", K::Sent},
      {"sent messages", K::Sent},
      {"drafts", K::Drafts},
      {"junk", K::Spam},
      {"spam", K::Spam},
      {"junk email", K::Spam},
      {"trash", K::Trash},
      {"deleted", K::Trash},
      {"deleted messages", K::Trash},
      {"archive", K::Archive},
      {"all mail", K::All},
  }};
  const std::string lower = core::ascii_lower(mailbox);
  for (const auto& [name, kind] : kTable) {
    if (lower == name) return kind;
  }
  return core::FolderRole::custom(std::string(mailbox));
}

core::FolderRole entry_role(const MailboxEntry& entry) {
  if (is_inbox(entry.name)) return core::FolderRole::Kind::Inbox;
  // Works per entry, so two mailboxes marked \Sent both get the role, whereas a `FolderMap` gives
  // it to the first alone.
  for (const auto& attribute : entry.attributes) {
    if (auto key = folder_role_key_from_attribute(attribute)) return role_of(*key);
  }
  return mailbox_to_role(entry.name);
}

std::string mailbox_display_name(std::string_view mailbox) {
  if (is_inbox(mailbox)) return "Inbox";
  std::string_view last;
  std::size_t start = 0;
  // The index runs one past the last character so that the end closes the final piece.
  // "Work/2024.Q1" closes at 4, 9 and 12, leaving "Q1".
  for (std::size_t i = 0; i <= mailbox.size(); ++i) {
    if (i == mailbox.size() || mailbox[i] == '/' || mailbox[i] == '.') {
      // Empty pieces don't overwrite `last`, so "Projects/" gives "Projects".
      if (i > start) last = mailbox.substr(start, i - start);
      start = i + 1;
    }
  }
  // A name made only of separators, such as "..", has no piece and is shown whole.
  if (last.empty()) last = mailbox;
  return std::string(core::trim_white_space(last));
}

std::optional<std::string> mailbox_parent(std::string_view mailbox,
                                          std::optional<std::string_view> delimiter) {
  if (is_inbox(mailbox)) return std::nullopt;
  // From here `d` must end up non-empty: every string ends with an empty one, so the stripping
  // loop below would not finish.
  std::string d = delimiter ? first_char_unless_space(*delimiter) : std::string();
  if (d.empty()) {
    if (mailbox.find('/') != std::string_view::npos) {
      d = "/";
    } else if (mailbox.find('.') != std::string_view::npos) {
      d = ".";
    } else {
      return std::nullopt;
    }
  }
  const auto at = mailbox.rfind(d);
  if (at == std::string_view::npos) return std::nullopt;
  // For "a//b" the last delimiter is at 2, which leaves "a/", and stripping gives "a". For "/x"
  // nothing is left, so there is no parent.
  std::string_view parent = mailbox.substr(0, at);
  while (parent.ends_with(d)) parent.remove_suffix(d.size());
  if (parent.empty()) return std::nullopt;
  return std::string(parent);
}

std::vector<core::FolderRole> folder_roles_of(std::span<const std::string> names) {
  std::vector<core::FolderRole> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(mailbox_to_role(n));
  return out;
}

std::vector<core::SyncScope> sync_scopes_of(std::span<const MailboxEntry> entries) {
  std::vector<core::SyncScope> out;
  // One more than the entries, leaving room for the INBOX scope that may be added.
  out.reserve(entries.size() + 1);
  // Each entry gives one scope. Names that differ only in case are not merged here as they are in
  // `FolderMap`.
  for (const auto& e : entries) {
    core::SyncScope s;
    s.scope_key = e.name;
    s.display_name = mailbox_display_name(e.name);
    s.parent = mailbox_parent(e.name, e.delimiter ? std::optional<std::string_view>(*e.delimiter)
                                                  : std::nullopt);
    s.role = entry_role(e);
    s.selectable = !unselectable(e);
    out.push_back(std::move(s));
  }
  const auto inbox = std::find_if(out.begin(), out.end(), [](const core::SyncScope& s) {
    return is_inbox(s.scope_key);
  });
  if (inbox != out.end()) {
    // Moves the first inbox to the front and shifts the scopes before it back by one, so LIST
    // order holds for the rest.
    std::rotate(out.begin(), inbox, inbox + 1);
  } else {
    core::SyncScope s;
    s.scope_key = "INBOX";
    s.display_name = "Inbox";
    s.role = core::FolderRole::Kind::Inbox;
    s.selectable = true;
    out.insert(out.begin(), std::move(s));
  }
  return out;
}

}  // namespace orlin::imap
