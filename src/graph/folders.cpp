// Mail folders, their roles and the folder paths other operations request.

#include <string>
#include <utility>

#include "core/text.h"
#include "graph/backend.h"
#include "graph/model.h"

namespace orlin::graph {

using core::FolderRole;
using core::ProviderError;
using core::json::Value;
using Kind = core::FolderRole::Kind;

namespace {

// Top-level folders have depth 0. Folders at depth 20 are still listed, but their children are not
// asked for.
constexpr std::size_t kMaxFolderDepth = 20;

// The name must already be in lower case. Each entry of kSystemFolderNames needs a line here,
// because system_folder_ids() dereferences the answer unchecked.
std::optional<FolderRole> role_of_well_known(std::string_view lower) {
  if (lower == "inbox") return FolderRole(Kind::Inbox);
  if (lower == "sentitems") return FolderRole(Kind::Sent);
  if (lower == "drafts") return FolderRole(Kind::Drafts);
  if (lower == "junkemail") return FolderRole(Kind::Spam);
  if (lower == "deleteditems") return FolderRole(Kind::Trash);
  if (lower == "archive") return FolderRole(Kind::Archive);
  return std::nullopt;
}

// The well-known names Graph resolves in a folder path ("/mailFolders/inbox"), one per
// system role. Graph v1.0 lists folders without their well-known name, and display names
// are the user's (any folder may be called "Inbox", and a mailbox in another language calls
// its own folders otherwise): the system folders are known by the ids these paths name.
constexpr std::string_view kSystemFolderNames[] = {"inbox",        "drafts",  "sentitems",
                                                   "deleteditems", "archive", "junkemail"};

// Matches the scope key "INBOX" as well as the well-known name "inbox".
bool is_inbox_key(std::string_view key) { return core::equals_ascii_ci(key, "inbox"); }

}  // namespace

// The id is tried first because it alone identifies a system folder in listings that carry no
// well-known name. A folder that is no system folder gets a custom role named by its id, so two
// folders with the same display name stay apart. The display name serves only when there is no id.
FolderRole folder_to_role(const Value& folder, const SystemFolderIds& system) {
  if (auto id = nonempty_string(folder, "id")) {
    if (auto it = system.find(*id); it != system.end()) return it->second;
  }
  if (auto wk = nonempty_string(folder, "wellKnownName")) {
    const std::string lower = core::ascii_lower(*wk);
    if (auto r = role_of_well_known(lower)) return *r;
    return FolderRole::custom(lower);
  }
  if (auto id = nonempty_string(folder, "id")) return FolderRole::custom(*id);
  const std::string* name = string_member(folder, "displayName");
  return FolderRole::custom(name ? *name : std::string());
}

// Asks for each system folder by its well-known name and keeps the ids once all have been
// answered. A failure other than "not found" returns before anything is stored, so the next call
// asks again. The lock is not held across the requests, so two callers may both fetch.
core::ProviderOp<SystemFolderIds> GraphBackend::system_folder_ids() {
  {
    std::lock_guard lock(roles_mutex_);
    if (system_folders_) co_return *system_folders_;
  }
  SystemFolderIds ids;
  for (std::string_view name : kSystemFolderNames) {
    auto answer = co_await get_json("/mailFolders/" + std::string(name) + "?$select=id");
    if (!answer) {
      // A mailbox without that folder (no archive yet) has no folder in the role.
      if (answer.error().kind() == ProviderError::Kind::NotFound) continue;
      co_return fail(std::move(answer).error());
    }
    // Should two names resolve to one id, emplace keeps the role of the earlier name.
    if (auto id = nonempty_string(*answer, "id")) ids.emplace(*id, *role_of_well_known(name));
  }
  std::lock_guard lock(roles_mutex_);
  // A set stored by another caller in the meantime wins, so both return the same ids.
  if (!system_folders_) system_folders_ = std::move(ids);
  co_return *system_folders_;
}

// The inbox key is not a folder id, so it is replaced by the name Graph resolves in a path. Other
// keys are encoded to stay a single path segment.
std::string folder_path_segment(std::string_view key) {
  return is_inbox_key(key) ? std::string("inbox") : url_encode(key);
}

// The match is exact: "INBOX" gives "inbox", while "Inbox" gives none.
std::optional<std::string> graph_wellknown_folder(std::string_view label) {
  if (label == "INBOX") return "inbox";
  if (label == "SENT") return "sentitems";
  if (label == "DRAFT") return "drafts";
  if (label == "SPAM") return "junkemail";
  if (label == "TRASH") return "deleteditems";
  if (label == "ARCHIVE") return "archive";
  return std::nullopt;
}

// All shares "archive" with Archive, so the mapping cannot be reversed for it. A custom role gives
// its name unchanged, which for a folder placed by folder_to_role() is normally the folder id.
std::string role_to_well_known(const FolderRole& role) {
  switch (role.kind()) {
    case Kind::Inbox:
      return "inbox";
    case Kind::Sent:
      return "sentitems";
    case Kind::Drafts:
      return "drafts";
    case Kind::Spam:
      return "junkemail";
    case Kind::Trash:
      return "deleteditems";
    case Kind::Archive:
    case Kind::All:
      return "archive";
    case Kind::Custom:
      return role.name();
  }
  // Reached only for a kind outside the enumerators; it keeps every path returning a value.
  return role.name();
}

std::string role_label(const FolderRole& role) {
  switch (role.kind()) {
    case Kind::Inbox:
      return "Inbox";
    case Kind::Sent:
      return "Sent";
    case Kind::Drafts:
      return "Drafts";
    case Kind::Spam:
      return "Spam";
    case Kind::Trash:
      return "Trash";
    case Kind::Archive:
      return "Archive";
    case Kind::All:
      return "All";
    case Kind::Custom:
      return role.name();
  }
  return role.name();
}

// No folder means the inbox.
std::string GraphBackend::folder_messages_root(const std::optional<std::string>& folder) const {
  if (!folder) return root_ + "/mailFolders/inbox/messages?$top=100";
  return root_ + "/mailFolders/" + url_encode(*folder) + "/messages?$top=100";
}

// Carries no query, so that fresh_delta_url() can append its own.
std::string GraphBackend::folder_delta_root_bare(const std::optional<std::string>& folder) const {
  if (!folder) return root_ + "/mailFolders/inbox/messages/delta";
  return root_ + "/mailFolders/" + url_encode(*folder) + "/messages/delta";
}

// Starts a delta round from the beginning, with no token from an earlier one. The "+" in the
// ordering stands for a space in the query.
std::string GraphBackend::fresh_delta_url(const std::optional<std::string>& folder) const {
  return folder_delta_root_bare(folder) + "?$select=" + std::string(kDeltaSelect) +
         "&$orderby=receivedDateTime+desc";
}

// Walks the folder tree with an explicit stack, where each entry is the first page of one folder's
// children and the inner loop follows its next links. A parent is always listed before its
// children. One failed page fails the whole call, so callers never take a partial list for the
// full one.
core::ProviderOp<std::vector<FolderInfo>> GraphBackend::enumerate_folders() {
  struct Pending {
    std::string url;
    std::optional<std::string> parent;
    std::size_t depth = 0;
  };
  // Fetched before the walk because folder_to_role() recognises the system folders by these ids.
  CO_TRY(auto system, co_await system_folder_ids());
  std::vector<Pending> stack{{root_ + "/mailFolders?$top=100", std::nullopt, 0}};
  std::set<std::string> seen_ids;
  std::set<std::string> read_urls;
  std::vector<FolderInfo> out;
  std::size_t pages = 0;
  while (!stack.empty()) {
    Pending page = std::move(stack.back());
    stack.pop_back();
    std::optional<std::string> url = std::move(page.url);
    while (url) {
      if (!read_urls.insert(*url).second) {
        co_return fail(ProviderError::remote("Graph folder listing repeated a page link (" + *url +
                                             ") \u2014 refusing to loop"));
      }
      // The count runs over the whole walk, not per folder.
      if (++pages > kMaxPagesPerLoop) {
        co_return fail(ProviderError::remote("Graph folder listing ran past " +
                                             std::to_string(kMaxPagesPerLoop) + " pages"));
      }
      CO_TRY(auto answer, co_await get_json(*url));
      // Cleared so that the loop ends unless this page supplies another link.
      url.reset();
      if (const auto* values = array_member(answer, "value")) {
        for (const auto& f : *values) {
          const std::string* id = string_member(f, "id");
          // A folder met twice is skipped together with its children, so its subtree is not queued
          // again.
          if (!id || !seen_ids.insert(*id).second) continue;
          const std::string* name = string_member(f, "displayName");
          out.push_back(FolderInfo{*id, name ? *name : std::string(), page.parent,
                                   folder_to_role(f, system)});
          const Value* children = member(f, "childFolderCount");
          // A count that is absent or not an unsigned integer is taken as no children.
          const auto* count = children ? std::get_if<std::uint64_t>(&children->v) : nullptr;
          if (count && *count > 0 && page.depth < kMaxFolderDepth) {
            stack.push_back({root_ + "/mailFolders/" + url_encode(*id) + "/childFolders?$top=100",
                             *id, page.depth + 1});
          }
        }
      }
      if (auto next = next_link_of(answer)) {
        // The link comes from the answer, so it is checked before a request goes to it.
        CO_TRY(auto checked, validated_next_link(*next));
        url = std::move(checked);
      }
    }
  }
  co_return out;
}

// The table is built before the lock is taken, which keeps the lock short. Without `replace`, a
// table that is already there is kept.
void GraphBackend::store_roles(const std::vector<FolderInfo>& folders, bool replace) {
  std::map<std::string, FolderRole> table;
  for (const auto& f : folders) table.insert_or_assign(f.id, f.role);
  std::lock_guard lock(roles_mutex_);
  if (!folder_roles_ || replace) folder_roles_ = std::move(table);
}

// Looks in the table, then enumerates once and looks again. A failed enumeration is not reported:
// the lookup falls back on the table as it stands, and a folder still unknown counts as the inbox.
boost::asio::awaitable<FolderRole> GraphBackend::folder_role(std::string folder_id) {
  // The inbox scope's key is no folder identifier; it never enters the table.
  if (is_inbox_key(folder_id)) co_return FolderRole(Kind::Inbox);
  bool filled = false;
  {
    std::lock_guard lock(roles_mutex_);
    if (folder_roles_) {
      filled = true;
      if (auto it = folder_roles_->find(folder_id); it != folder_roles_->end())
        co_return it->second;
    }
  }
  // Not known (yet): a folder made after the table was built gets its real role from a
  // fresh enumeration rather than being taken for the inbox for the life of the backend.
  auto folders = co_await enumerate_folders();
  // If a table existed and lacked the id, it must be replaced for a new folder to appear. If there
  // was none, one stored by another caller during the enumeration is kept.
  if (folders) store_roles(*folders, filled);
  std::lock_guard lock(roles_mutex_);
  if (folder_roles_) {
    if (auto it = folder_roles_->find(folder_id); it != folder_roles_->end()) co_return it->second;
  }
  co_return FolderRole(Kind::Inbox);
}

// Sends no request. None can mean an unreadable parent, a table not yet built or a folder missing
// from it.
std::optional<FolderRole> GraphBackend::parent_folder_role(const core::json::Value& message) {
  const std::string* parent = string_member(message, "parentFolderId");
  if (!parent || parent->empty()) return std::nullopt;
  std::lock_guard lock(roles_mutex_);
  if (!folder_roles_) return std::nullopt;
  auto it = folder_roles_->find(*parent);
  if (it == folder_roles_->end()) return std::nullopt;
  return it->second;
}

// Makes sure each message's parent is either in the role table or noted as unlisted;
// place_in_folder() reads both. The ids are gathered first, so a batch costs at most one
// enumeration however many unknown folders it names.
core::ProviderOp<void> GraphBackend::learn_parent_folders(const Value::Array& messages) {
  std::set<std::string> unknown;
  {
    std::lock_guard lock(roles_mutex_);
    for (const auto& m : messages) {
      const std::string* parent = string_member(m, "parentFolderId");
      if (!parent || parent->empty() || unlisted_folders_.contains(*parent)) continue;
      if (!folder_roles_ || !folder_roles_->contains(*parent)) unknown.insert(*parent);
    }
  }
  if (unknown.empty()) co_return Result<void, ProviderError>();
  // A folder made since the table was built is placed by its real role, not guessed at.
  auto listed = co_await enumerate_folders();
  CO_TRY(auto folders, std::move(listed));
  store_roles(folders, true);
  std::lock_guard lock(roles_mutex_);
  for (auto& id : unknown) {
    // The table is set by the store_roles() call above. Noting ids that even a full enumeration
    // lacks keeps later batches from enumerating again for them.
    if (!folder_roles_->contains(id)) unlisted_folders_.insert(std::move(id));
  }
  co_return Result<void, ProviderError>();
}

// A known parent sets the folder. Otherwise the message is marked unfollowed only if its parent is
// noted as unlisted; a parent in neither set leaves the mark false.
void GraphBackend::place_in_folder(core::Message& parsed, const Value& message) {
  const std::string* parent = string_member(message, "parentFolderId");
  if (!parent || parent->empty()) return;
  if (auto role = parent_folder_role(message)) {
    parsed.folder = std::move(role);
    return;
  }
  // Taken only now because parent_folder_role() locks the same mutex itself.
  std::lock_guard lock(roles_mutex_);
  parsed.folder_unfollowed = unlisted_folders_.contains(*parent);
}

// Reads a single page of up to 50 top-level folders, without children; enumerate_folders() is the
// full walk. Folders without a display name are left out.
core::ProviderOp<std::vector<core::ProviderFolder>> GraphBackend::list_folders() {
  CO_TRY(auto system, co_await system_folder_ids());
  CO_TRY(auto answer, co_await get_json("/mailFolders?$top=50"));
  std::vector<core::ProviderFolder> out;
  if (const auto* values = array_member(answer, "value")) {
    for (const auto& f : *values) {
      const std::string* name = string_member(f, "displayName");
      if (!name) continue;
      out.push_back(core::ProviderFolder{*name, folder_to_role(f, system)});
    }
  }
  co_return out;
}

// The inbox comes first under the fixed key "INBOX", even if no listed folder has that role; the
// other scopes use their folder ids as keys.
core::ProviderOp<std::vector<core::SyncScope>> GraphBackend::list_sync_scopes() {
  CO_TRY(auto folders, co_await enumerate_folders());
  std::optional<std::string> inbox_id;
  for (const auto& f : folders) {
    if (f.role == FolderRole(Kind::Inbox)) {
      inbox_id = f.id;
      break;
    }
  }
  // The scopes are the folders listed now: the table follows them, folders made, removed
  // or hidden since included.
  store_roles(folders, true);
  {
    std::lock_guard lock(roles_mutex_);
    // The ids noted as unlisted were judged against an older listing, so they are looked up again
    // when next met.
    unlisted_folders_.clear();
  }
  std::vector<core::SyncScope> scopes;
  scopes.push_back(
      core::SyncScope{"INBOX", FolderRole(Kind::Inbox), "Inbox", std::nullopt, true, std::nullopt});
  for (const auto& f : folders) {
    if (f.role == FolderRole(Kind::Inbox)) continue;
    std::optional<std::string> parent;
    // A parent must be named by its scope key: a child of the inbox gets "INBOX" instead of the
    // inbox's folder id, which no scope carries.
    if (f.parent_id)
      parent = inbox_id && *f.parent_id == *inbox_id ? std::string("INBOX") : *f.parent_id;
    scopes.push_back(core::SyncScope{f.id, f.role, f.display_name, parent, true, std::nullopt});
  }
  co_return scopes;
}

}  // namespace orlin::graph
