// Folder discovery: which mailboxes a cycle syncs and in which order, the role of each, the
// account's folder tree for the host, and the streak of failed discoveries. What is known is
// kept when anything fails.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "account/account_runtime.h"
#include "account/offline_op_queue.h"
#include "account/sync_cycle.h"
#include "account/sync_support.h"
#include "core/text.h"
#include "store/mail_rebuild.h"
#include "writer/store_jobs_runtime.h"

namespace orlin::account {

using sync_detail::log;

// Gives the short word that goes into the failed discovery outcome and decides whether a tree
// failure is logged again.
std::string_view error_class_word(core::ProviderError::Kind kind) {
  using Kind = core::ProviderError::Kind;
  switch (kind) {
    case Kind::Auth:
      return "auth";
    case Kind::Network:
      return "network";
    case Kind::Remote:
      return "remote";
    case Kind::CursorInvalid:
      return "cursor_invalid";
    case Kind::NotFound:
      return "not_found";
    case Kind::Unsupported:
      return "unsupported";
    case Kind::Store:
      return "store";
    case Kind::PreTransport:
      return "pre_transport";
    case Kind::Certificate:
      return "certificate";
  }
  return "remote";
}

namespace {

// Stands in for an error class when the read succeeded but returned no folders, as there is no
// error kind to name then.
constexpr std::string_view kEmptyTree = "empty";

// A folder without a sort order gets its position in the list: the third one gets 2.
std::vector<store::FolderRecord> folder_records(const std::vector<core::SyncScope>& scopes) {
  std::vector<store::FolderRecord> out;
  out.reserve(scopes.size());
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    const auto& s = scopes[i];
    out.push_back(store::FolderRecord{s.scope_key, s.parent, s.role, s.display_name, s.selectable,
                                      s.sort_order.value_or(static_cast<std::int64_t>(i))});
  }
  return out;
}

}  // namespace

// Reads the flat scope list, which decides what is synced, and then the folder tree, which is for
// display. Only an authentication failure of the first read is returned; other failures are logged
// or counted and give `nullopt`, so an empty result does not mean that discovery succeeded.
// `discovered` tells that after a readable scope list.
boost::asio::awaitable<std::optional<core::ProviderError>> AccountRuntime::discover_scopes(
    const writer::EventSink& sink, std::string account_id) {
  (void)sink;
  auto listed = co_await provider->list_sync_scopes();
  if (!listed) {
    core::ProviderError e = std::move(listed).error();
    // Credentials are the account loop's business: no count, no line.
    if (e.kind() == core::ProviderError::Kind::Auth) co_return std::move(e);
    log("folder discovery failed for " + account_id + ": " + e.text() +
        "; keeping current mailbox set");
    folder_discovery.record_failure(account_id, e);
    co_return std::nullopt;
  }
  const std::vector<core::SyncScope>& scopes = *listed;
  // Roles are added or overwritten, not cleared, so a scope missing from this list keeps its last
  // known role.
  for (const auto& s : scopes) {
    if (s.selectable) scope_roles.insert_or_assign(s.scope_key, s.role);
  }

  // Taken before the tree read, so success and failure alike carry the time the attempt began.
  const std::int64_t attempted_ms = wall_ms(*clock);
  auto tree = co_await provider->list_folder_tree();
  // Set on every path below.
  store::FolderDiscoveryOutcome outcome{store::FolderDiscoveryOutcome::Failed{"", attempted_ms}};
  if (tree && !tree->empty()) {
    std::int64_t system = 0;
    std::int64_t labels = 0;
    // Folders with a built-in role count even when not selectable, custom ones only when
    // selectable. Inbox, Sent, two selectable labels and one unselectable parent give 2 system and
    // 2 labels.
    for (const auto& f : *tree) {
      if (!f.role.is_custom()) {
        ++system;
      } else if (f.selectable) {
        ++labels;
      }
    }
    // Stays true without a store: the tree then counts as discovered from memory alone.
    bool persisted = true;
    if (store) {
      auto written = co_await store->persist_folders(account_id, folder_records(*tree));
      if (!written) {
        log("folder-tree persist failed for " + account_id + ": " + written.error().display() +
            "; tree not updated this cycle");
        outcome.outcome = store::FolderDiscoveryOutcome::Failed{"store", attempted_ms};
        persisted = false;
      }
    }
    if (persisted) {
      log(account_id + ": folder tree: " + std::to_string(system) + " system, " +
          std::to_string(labels) + " labels");
      // Holds both the scope key and the role key of each folder. The set is built anew and
      // replaces the old one, so folders that have disappeared drop out.
      std::set<std::string> seen;
      for (const auto& f : *tree) {
        seen.insert(f.scope_key);
        seen.insert(store::folder_role_key(f.role));
      }
      seen_labels = std::move(seen);
      // Forgets the last logged word, so that the next failure is logged even if it is of the same
      // class.
      tree_failure_logged.reset();
      outcome.outcome = store::FolderDiscoveryOutcome::Discovered{attempted_ms, system, labels};
    }
  } else {
    const std::string_view word = tree ? kEmptyTree : error_class_word(tree.error().kind());
    const std::string detail = tree ? "the provider returned no folders" : tree.error().text();
    // Logs only when the class changes: network, network, auth gives two lines, not one per cycle.
    if (tree_failure_logged != word) {
      log(account_id + ": folder tree read failed (" + std::string(word) + "): " + detail +
          "; keeping the stored tree, retrying next cycle");
      tree_failure_logged = word;
    }
    if (store) {
      // The scope list stands in for the tree, but with `SeedIfAbsent`, so that this poorer set
      // does not replace a stored tree.
      auto seeded = co_await store->persist_folders(account_id, folder_records(scopes),
                                                    writer::FolderTreeWrite::SeedIfAbsent);
      if (!seeded) {
        log(account_id + ": could not store the fallback folder set: " + seeded.error().display());
      }
    }
    // An empty tree and lost credentials say nothing about a stuck folder set.
    if (!tree && tree.error().kind() != core::ProviderError::Kind::Auth) {
      folder_discovery.record_failure(account_id, tree.error());
    }
    outcome.outcome = store::FolderDiscoveryOutcome::Failed{std::string(word), attempted_ms};
  }
  // Read now because `outcome` is moved into the store job below.
  const bool success =
      std::holds_alternative<store::FolderDiscoveryOutcome::Discovered>(outcome.outcome);

  if (store) {
    auto recorded = co_await writer::store_jobs::record_folder_discovery(*store, account_id,
                                                                         std::move(outcome));
    // A marker that cannot be written is only logged; the mailbox set is still updated.
    if (!recorded) {
      log(account_id +
          ": could not record the folder-discovery marker: " + recorded.error().display());
    }
  }

  // Keeps the first occurrence of each selectable scope in provider order. Work, INBOX, Work, Sent
  // becomes Work, INBOX, Sent, and the step after it gives INBOX, Work, Sent.
  std::vector<std::string> mailboxes;
  for (const auto& s : scopes) {
    if (!s.selectable) continue;
    bool repeated = false;
    for (const auto& m : mailboxes) repeated = repeated || m == s.scope_key;
    if (!repeated) mailboxes.push_back(s.scope_key);
  }
  for (std::size_t i = 0; i < mailboxes.size(); ++i) {
    if (core::equals_ascii_ci(mailboxes[i], "inbox")) {
      std::string inbox = std::move(mailboxes[i]);
      mailboxes.erase(mailboxes.begin() + static_cast<std::ptrdiff_t>(i));
      mailboxes.insert(mailboxes.begin(), std::move(inbox));
      // The erase and insert have shifted the elements, so the loop must not go on.
      break;
    }
  }
  discovered = success;
  // An empty list leaves the previous mailbox set in place. A usable list is adopted even when the
  // tree failed, but only full success stamps the time, clears the request and ends the failure
  // streak.
  if (!mailboxes.empty()) {
    scope_mailboxes = std::move(mailboxes);
    if (success) {
      last_discovery = clock->now();
      rediscovery_requested = false;
      folder_discovery.record_success(account_id);
    }
  }
  co_return std::nullopt;
}

}  // namespace orlin::account
