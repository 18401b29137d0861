/*
 * Translates between Gmail's label listing and the mail core's folders, label catalog and sender
 * identities. Small predicates on label ids decide what counts as a folder, and both the role
 * mapping and the listing parsers rely on them. The folder tree is made by filtering and sorting
 * the user labels, then passing visible and hidden ones in turn through one TreeBuilder, which
 * turns slashes in names into parent rows. Malformed entries are skipped one by one, so a bad
 * label does not cost the rest of the listing.
 */
#include "gmail/labels.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/log.h"
#include "core/text.h"
#include "gmail/codecs.h"

namespace orlin::gmail {

using core::FolderRole;
using core::json::Value;

namespace {
// Gmail's own label names are far shorter; these only keep a hostile listing bounded.
constexpr std::size_t kMaxLabelNameBytes = 1024;
// Counts separators, not levels: a name with 64 slashes still passes and one with 65 is skipped.
constexpr std::size_t kMaxLabelDepth = 64;
bool is_category(std::string_view id) { return id.starts_with("CATEGORY_"); }
bool is_system_folder(std::string_view id) {
  return id == "INBOX" || id == "SENT" || id == "DRAFT" || id == "SPAM" || id == "TRASH";
}
}  // namespace

bool is_gmail_system_label_id(std::string_view id) {
  return is_system_folder(id) || id == "UNREAD" || id == "STARRED" || id == "IMPORTANT" ||
         is_category(id);
}

// Works by exclusion: an id not named here, such as "Label_7", is taken for a user's folder. An
// empty id passes too, so the listing parsers test for that themselves.
bool is_folder_label(std::string_view id) {
  if (is_system_folder(id)) return true;
  return !(id == "UNREAD" || id == "STARRED" || id == "IMPORTANT" || id == "CHAT" ||
           is_category(id));
}

bool is_membership_label(std::string_view id) { return id == "IMPORTANT" || is_category(id); }

// An unknown id is kept whole as a custom role, so role_to_label gives it back unchanged:
// "Label_7" returns as "Label_7".
FolderRole label_to_role(std::string_view id) {
  if (id == "INBOX") return FolderRole::Kind::Inbox;
  if (id == "SENT") return FolderRole::Kind::Sent;
  if (id == "DRAFT") return FolderRole::Kind::Drafts;
  if (id == "SPAM") return FolderRole::Kind::Spam;
  if (id == "TRASH") return FolderRole::Kind::Trash;
  return FolderRole::custom(std::string(id));
}

std::string role_to_label(const FolderRole& role) {
  switch (role.kind()) {
    case FolderRole::Kind::Inbox:
      return "INBOX";
    case FolderRole::Kind::Sent:
      return "SENT";
    case FolderRole::Kind::Drafts:
      return "DRAFT";
    case FolderRole::Kind::Spam:
      return "SPAM";
    case FolderRole::Kind::Trash:
      return "TRASH";
    // Both roles map to "ALL", so this direction loses information: label_to_role("ALL") gives a
    // custom role, not Archive or All.
    case FolderRole::Kind::Archive:
    case FolderRole::Kind::All:
      return "ALL";
    case FolderRole::Kind::Custom:
      return role.name();
  }
  return role.name();
}

// The result is never empty. {"INBOX", "UNREAD"} gives Inbox alone, while {"UNREAD"} or no labels
// at all gives Archive, meaning mail that sits in no folder.
std::vector<FolderRole> folder_only_roles(const std::vector<std::string>& label_ids) {
  std::vector<FolderRole> roles;
  for (const auto& id : label_ids) {
    if (is_folder_label(id)) roles.push_back(label_to_role(id));
  }
  if (roles.empty()) roles.emplace_back(FolderRole::Kind::Archive);
  return roles;
}

// Without a "labels" array the cache is empty. If two labels share a name, the later one wins the
// name lookup, but both ids remain known.
LabelCache LabelCache::from_labels(const Value& listing) {
  LabelCache cache;
  const auto* labels = array_member(listing, "labels");
  if (!labels) return cache;
  for (const auto& label : *labels) {
    const std::string* name = string_member(label, "name");
    const std::string* id = string_member(label, "id");
    if (!name || !id) continue;
    cache.ids_by_name[*name] = *id;
    cache.names_by_id[*id] = *name;
  }
  return cache;
}

// Ids are tried first, so a label named like another label's id cannot take its place. Matching is
// exact, including case.
std::optional<std::string> LabelCache::resolve(std::string_view id_or_name) const {
  const std::string key(id_or_name);
  if (names_by_id.contains(key)) return key;
  if (auto it = ids_by_name.find(key); it != ids_by_name.end()) return it->second;
  return std::nullopt;
}

namespace {

struct UserLabel {
  std::string id;
  std::string name;  // trimmed
  std::string sort_key;
  bool hidden = false;
};

// Keys are lower-cased names, so "Work" and "work" sort together and the id settles the tie. A
// label also comes before those nested under it, because a prefix sorts before the longer string.
void sort_labels(std::vector<UserLabel>& labels) {
  std::stable_sort(labels.begin(), labels.end(), [](const UserLabel& a, const UserLabel& b) {
    if (a.sort_key != b.sort_key) return a.sort_key < b.sort_key;
    return a.id < b.id;
  });
}

// Holds the label names and the containers already made, shared by the visible and hidden passes
// so that no container is added twice. name_map must be filled before add_label runs, or a real
// parent label would be replaced by a container.
class TreeBuilder {
 public:
  std::unordered_map<std::string, std::string> name_map;
  std::unordered_set<std::string> containers;

  // The key of a path prefix, with a container row for every prefix no label carries,
  // outer containers first. Walks the path instead of recursing: depth costs no stack.
  std::string key_for_path(const std::string& path, std::vector<GmailTreeEntry>& rows) {
    std::vector<std::size_t> missing;  // lengths of prefixes that need a container, inner first
    std::optional<std::string> known;
    std::size_t length = path.size();
    // Climbs from the full path towards the root until a label or an existing container is found.
    // For "a/b/c" with only "a" a label, the lengths 5 and 3 are noted and the climb stops at the
    // id of "a".
    for (;;) {
      const std::string prefix = path.substr(0, length);
      if (auto it = name_map.find(prefix); it != name_map.end()) {
        known = it->second;
        break;
      }
      std::string key = "labelpath:" + prefix;
      if (containers.contains(key)) {
        known = std::move(key);
        break;
      }
      missing.push_back(length);
      const auto slash = prefix.rfind('/');
      if (slash == std::string::npos) break;
      length = slash;
    }
    std::optional<std::string> parent = std::move(known);
    // Going backwards makes "a/b" before "a/b/c", so each new row can name the one before it as
    // its parent.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      const std::string prefix = path.substr(0, *it);
      std::string key = "labelpath:" + prefix;
      containers.insert(key);
      const auto slash = prefix.rfind('/');
      GmailTreeEntry row;
      row.scope.scope_key = key;
      row.scope.display_name = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
      row.scope.parent = std::move(parent);
      row.scope.role = FolderRole::custom(key);
      // A container has no Gmail label behind it, so there is nothing to open.
      row.scope.selectable = false;
      rows.push_back(std::move(row));
      parent = std::move(key);
    }
    // Set in every case: the climb ends either with a known key or with at least one missing
    // prefix, whose key was just stored.
    return *parent;
  }

  void add_label(const UserLabel& label, std::vector<GmailTreeEntry>& rows) {
    std::optional<std::string> parent;
    std::string display = label.name;
    const auto slash = label.name.rfind('/');
    // "Work/2024" becomes "2024" under "Work". A name whose last slash is its first or last
    // character, such as "/Work" or "Work/", stays whole at the top level, since splitting would
    // leave an empty part.
    if (slash != std::string::npos && slash > 0 && slash + 1 < label.name.size()) {
      parent = key_for_path(label.name.substr(0, slash), rows);
      display = label.name.substr(slash + 1);
    }
    GmailTreeEntry row;
    row.scope.scope_key = label.id;
    row.scope.display_name = std::move(display);
    row.scope.parent = std::move(parent);
    row.scope.role = label_to_role(label.id);
    row.scope.selectable = true;
    rows.push_back(std::move(row));
  }
};

GmailTreeEntry fixed_row(std::string key, std::string name, FolderRole role) {
  GmailTreeEntry row;
  row.scope.scope_key = std::move(key);
  row.scope.display_name = std::move(name);
  row.scope.role = std::move(role);
  row.scope.selectable = true;
  return row;
}

}  // namespace

// The six fixed rows come back even when the listing has no labels. Rows keep parents ahead of
// children within each pass, and order repeats that sequence.
std::vector<GmailTreeEntry> gmail_folder_tree_entries(const Value& listing) {
  std::vector<GmailTreeEntry> first;
  first.push_back(fixed_row("INBOX", "Inbox", FolderRole::Kind::Inbox));
  first.push_back(fixed_row("DRAFT", "Drafts", FolderRole::Kind::Drafts));
  first.push_back(fixed_row("SENT", "Sent", FolderRole::Kind::Sent));
  // "ARCHIVE" is a key of this tree and not a label id known to label_to_role; the role itself
  // maps to "ALL".
  first.push_back(fixed_row("ARCHIVE", "Archive", FolderRole::Kind::Archive));
  first.push_back(fixed_row("SPAM", "Spam", FolderRole::Kind::Spam));
  first.push_back(fixed_row("TRASH", "Trash", FolderRole::Kind::Trash));

  std::vector<UserLabel> labels;
  if (const auto* list = array_member(listing, "labels")) {
    for (const auto& label : *list) {
      const std::string* type = string_member(label, "type");
      if (!type || *type != "user") continue;
      const std::string* id = string_member(label, "id");
      const std::string* name = string_member(label, "name");
      if (!id || !name) continue;
      std::string trimmed(core::trim_white_space(*name));
      if (id->empty() || trimmed.empty() || !is_folder_label(*id)) continue;
      // Every level of a name makes a container keyed by its whole prefix: a name far
      // beyond any Gmail lets a user make would cost its length times its depth.
      const auto depth = static_cast<std::size_t>(std::count(trimmed.begin(), trimmed.end(), '/'));
      if (trimmed.size() > kMaxLabelNameBytes || depth > kMaxLabelDepth ||
          id->size() > kMaxLabelNameBytes) {
        log_line(LogComponent::Gmail, "folder tree: skipped a label whose name has " +
                                          std::to_string(trimmed.size()) + " bytes and " +
                                          std::to_string(depth) + " separators");
        continue;
      }
      // Only "labelHide" hides a label; a missing or different value leaves it visible.
      const std::string* visibility = string_member(label, "labelListVisibility");
      UserLabel l{*id, trimmed, core::unicode_lower(trimmed),
                  visibility && *visibility == "labelHide"};
      labels.push_back(std::move(l));
    }
  }
  // Sorting before the split keeps both groups in order.
  sort_labels(labels);
  std::vector<UserLabel> visible;
  std::vector<UserLabel> hidden;
  for (auto& l : labels) (l.hidden ? hidden : visible).push_back(std::move(l));

  TreeBuilder tree;
  // Hidden names are left out for now, so a visible "Work/a" under a hidden "Work" gets a
  // container instead of a parent from the hidden part.
  for (const auto& l : visible) tree.name_map[l.name] = l.id;
  for (const auto& l : visible) tree.add_label(l, first);
  for (std::size_t i = 0; i < first.size(); ++i) first[i].order = i;

  for (const auto& l : hidden) tree.name_map[l.name] = l.id;
  std::vector<GmailTreeEntry> second;
  for (const auto& l : hidden) tree.add_label(l, second);
  for (std::size_t i = 0; i < second.size(); ++i) {
    // The offset puts hidden rows after the visible ones as long as those number fewer than
    // 100,000. Containers made in the hidden pass are marked hidden too.
    second[i].order = 100'000 + i;
    second[i].hidden = true;
  }
  for (auto& row : second) first.push_back(std::move(row));
  return first;
}

// Unlike the tree, a missing array is an error here, so a malformed answer is not taken for an
// account without labels. The catalog is flat: names keep their full path and hidden labels are
// included.
Result<core::LabelCatalog, core::ProviderError> gmail_user_label_catalog(const Value& listing) {
  const auto* list = array_member(listing, "labels");
  if (!list) return fail(core::ProviderError::remote("Gmail /labels answer had no `labels` array"));
  std::vector<UserLabel> labels;
  for (const auto& label : *list) {
    const std::string* type = string_member(label, "type");
    const std::string* id = string_member(label, "id");
    const std::string* name = string_member(label, "name");
    if (!type || *type != "user" || !id || !name || id->empty() || name->empty()) continue;
    if (!is_folder_label(*id) || is_membership_label(*id)) continue;
    labels.push_back(UserLabel{*id, *name, core::unicode_lower(*name), false});
  }
  sort_labels(labels);
  core::LabelCatalog catalog;
  catalog.kind = core::LabelCatalogKind::Gmail;
  for (auto& l : labels) catalog.labels.push_back({std::move(l.id), std::move(l.name)});
  return catalog;
}

std::vector<core::SendAsIdentity> parse_send_as_identities(const Value& listing) {
  std::vector<core::SendAsIdentity> out;
  const auto* list = array_member(listing, "sendAs");
  if (!list) return out;
  for (const auto& entry : *list) {
    const std::string* email = string_member(entry, "sendAsEmail");
    if (!email) continue;
    core::SendAsIdentity id;
    const Value* is_default = member(entry, "isDefault");
    // The type is checked before std::get, which would throw on another type; the string "true"
    // therefore counts as not default.
    id.is_default =
        is_default && std::holds_alternative<bool>(is_default->v) && std::get<bool>(is_default->v);
    if (const std::string* dn = string_member(entry, "displayName"); dn && !dn->empty()) {
      id.display_name = *dn;
    }
    const std::string* status = string_member(entry, "verificationStatus");
    // The default address needs no status; others count as verified only when the status is
    // "accepted" in any letter case.
    id.verified = id.is_default || (status && core::equals_ascii_ci(*status, "accepted"));
    if (const std::string* sig = string_member(entry, "signature"); sig && !sig->empty()) {
      id.signature_ref = *sig;
    }
    // Built after display_name is settled, because the address carries a copy of it.
    id.address = core::EmailAddress{id.display_name, *email};
    id.send_on_behalf = false;
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace orlin::gmail
