#pragma once
// Gmail has no folders, only labels. This is the label vocabulary of the Gmail backend:
// which label ids are system labels, which place a message in a folder and which only
// mark membership; the mapping between label ids and folder roles; the label cache that
// turns a label name into the id sent to Gmail; the nested folder tree built from the
// label list; the user label catalog and the send-as identities. Every comparison of label
// ids is exact and case-sensitive ("inbox" is not "INBOX").
//
// Pure functions; `LabelCache` is a plain value (the backend keeps one behind a mutex).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/provider/cursor.h"
#include "core/provider/error.h"
#include "core/provider/model.h"
#include "core/result.h"

namespace orlin::gmail {

// Sent to Gmail unchanged and never looked up: the five folders, UNREAD, STARRED,
// IMPORTANT and every "CATEGORY_" id.
bool is_gmail_system_label_id(std::string_view id);
// Places a message in a folder: the five system folders and every user label.
bool is_folder_label(std::string_view id);
// IMPORTANT and the "CATEGORY_" ids.
bool is_membership_label(std::string_view id);
core::FolderRole label_to_role(std::string_view id);
// Archive and All map to "ALL", which Gmail does not have; callers refuse those roles first.
std::string role_to_label(const core::FolderRole& role);
// The roles of the folder-like labels in order; [Archive] when there is none.
std::vector<core::FolderRole> folder_only_roles(const std::vector<std::string>& label_ids);

// The names and ids of one account's labels as last listed (names exactly as sent).
struct LabelCache {
  std::unordered_map<std::string, std::string> names_by_id;
  std::unordered_map<std::string, std::string> ids_by_name;

  // From the answer of GET /labels; malformed entries are skipped.
  static LabelCache from_labels(const core::json::Value& listing);
  // The text itself when it is an id, else the id of the label with that name.
  std::optional<std::string> resolve(std::string_view id_or_name) const;
  bool operator==(const LabelCache&) const = default;
};

// One row of the folder tree before it is handed out.
struct GmailTreeEntry {
  core::SyncScope scope;
  std::uint64_t order = 0;
  bool hidden = false;
  bool operator==(const GmailTreeEntry&) const = default;
};

// Six fixed rows, then the visible user labels, then the hidden ones (numbered from
// 100,000), sorted by lower-cased name; "labelpath:" containers for path segments no label
// carries, each placed just before the first row that needs it.
std::vector<GmailTreeEntry> gmail_folder_tree_entries(const core::json::Value& listing);

// The user labels that are folders, sorted by lower-cased name then id. Fails only when
// the answer has no "labels" array.
Result<core::LabelCatalog, core::ProviderError> gmail_user_label_catalog(
    const core::json::Value& listing);

// The identities of GET /settings/sendAs; malformed entries are skipped.
std::vector<core::SendAsIdentity> parse_send_as_identities(const core::json::Value& listing);

}  // namespace orlin::gmail
