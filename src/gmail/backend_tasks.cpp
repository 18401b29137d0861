// Mail tasks on Gmail: flags and folders are labels, so every message task is one label
// delta; label folders are created, renamed (with their subtree) and deleted by id; the
// trash is emptied in batches. The draft tasks live with the send path.

#include <algorithm>
#include <set>
#include <string>

#include "core/text.h"
#include "gmail/backend.h"
#include "gmail/codecs.h"
#include "gmail/model.h"

namespace orlin::gmail {

using core::FolderRole;
using core::ProviderError;
using core::json::Value;
namespace mt = core::mail_task;

namespace {

// Marks a folder given by its label path instead of by an id or a name; create_label strips it,
// and move_message skips the source lookup for it.
constexpr std::string_view kLabelPathPrefix = "labelpath:";
constexpr std::size_t kTrashPageSize = 100;
// Gmail accepts at most 1000 ids in one batchDelete request.
constexpr std::size_t kBatchDeleteChunk = 1000;
constexpr std::size_t kTrashPages = 2000;  // 200,000 messages

// "gml/" + id gives the id; anything else is used as it is.
std::string gmail_message_id(std::string_view id) {
  if (id.size() > 3 && id.starts_with(kIdPrefix)) id.remove_prefix(kIdPrefix.size());
  return std::string(id);
}

// An empty list becomes an empty JSON array, so modify_labels sends both keys even when one side
// has nothing to change.
Value string_array(const std::vector<std::string>& items) {
  Value::Array out;
  for (const auto& s : items) out.emplace_back(s);
  return Value(std::move(out));
}

// The five folders, the only labels a task refuses to rename, delete or nest under.
bool is_system_folder(std::string_view key) { return !label_to_role(key).is_custom(); }

}  // namespace

// The delta lists what to add first and what to remove second. Gmail has no "read" label: a
// message is read when UNREAD is absent, so marking it read is a removal.
LabelDelta unread_label_delta(bool unread) {
  if (unread) return {{"UNREAD"}, {}};
  return {{}, {"UNREAD"}};
}

LabelDelta starred_label_delta(bool starred) {
  if (starred) return {{"STARRED"}, {}};
  return {{}, {"STARRED"}};
}

// The next lookup has to load the labels again. The label operations below call this after
// failures too, since a request that reports an error may still have taken effect.
void GmailBackend::drop_label_cache() {
  std::lock_guard lock(mutex_);
  label_cache_.reset();
}

// Both changes travel in one request, so a move does not pass through a state where the message
// has neither the old label nor the new one.
core::ProviderOp<void> GmailBackend::modify_labels(std::string message_id,
                                                   std::vector<std::string> add,
                                                   std::vector<std::string> remove) {
  Value::Object body;
  body.push_back({"addLabelIds", string_array(add)});
  body.push_back({"removeLabelIds", string_array(remove)});
  CO_TRY(auto answer,
         co_await post_json("/messages/" + url_encode(gmail_message_id(message_id)) + "/modify",
                            Value(std::move(body))));
  (void)answer;
  co_return Result<void, ProviderError>();
}

core::ProviderOp<std::string> GmailBackend::resolve_modify_label(FolderRole role) {
  // Both roles are refused before any lookup, as neither has a label to post. move_message avoids
  // this path for them by adding nothing.
  if (role.kind() == FolderRole::Kind::Archive || role.kind() == FolderRole::Kind::All) {
    co_return fail(ProviderError::remote(
        "Gmail has no Archive/All label id \u2014 archive by removing INBOX, never by posting "
        "ALL"));
  }
  co_return co_await resolve_label_id(role_to_label(role));
}

// Dispatches on the task type. Tasks that name a label resolve it first, so an unknown label fails
// before the message is touched.
core::ProviderOp<void> GmailBackend::execute_task(core::MailTask task) {
  if (auto* t = std::get_if<mt::SetUnread>(&task)) {
    auto [add, remove] = unread_label_delta(t->unread);
    co_return co_await modify_labels(t->message_id.text, std::move(add), std::move(remove));
  }
  if (auto* t = std::get_if<mt::SetStarred>(&task)) {
    auto [add, remove] = starred_label_delta(t->starred);
    co_return co_await modify_labels(t->message_id.text, std::move(add), std::move(remove));
  }
  if (auto* t = std::get_if<mt::AddLabel>(&task)) {
    CO_TRY(auto id, co_await resolve_modify_label(t->label));
    co_return co_await modify_labels(t->message_id.text, {std::move(id)}, {});
  }
  if (auto* t = std::get_if<mt::RemoveLabel>(&task)) {
    CO_TRY(auto id, co_await resolve_modify_label(t->label));
    co_return co_await modify_labels(t->message_id.text, {}, {std::move(id)});
  }
  // Archived mail is mail without INBOX; the other labels stay on it.
  if (auto* t = std::get_if<mt::Archive>(&task)) {
    co_return co_await modify_labels(t->message_id.text, {}, {"INBOX"});
  }
  if (auto* t = std::get_if<mt::Move>(&task)) {
    co_return co_await move_message(t->message_id.text, t->to, t->from);
  }
  if (std::holds_alternative<mt::EmptyTrash>(task)) co_return co_await empty_trash();
  if (auto* t = std::get_if<mt::CreateFolder>(&task)) {
    co_return co_await create_label(t->name, t->parent);
  }
  if (auto* t = std::get_if<mt::RenameFolder>(&task)) {
    co_return co_await rename_label(t->key, t->new_name);
  }
  if (auto* t = std::get_if<mt::DeleteFolder>(&task)) co_return co_await delete_label(t->key);
  if (std::holds_alternative<mt::SetFocusedOverride>(task)) {
    co_return fail(ProviderError::unsupported(
        "Focused Inbox overrides are a Microsoft Graph concept; Gmail has none"));
  }
  if (auto* t = std::get_if<mt::SaveDraft>(&task)) co_return co_await save_draft(std::move(*t));
  if (auto* t = std::get_if<mt::SendDraft>(&task)) co_return co_await send_draft(std::move(*t));
  if (auto* t = std::get_if<mt::DiscardDraft>(&task)) {
    // The value of a successful discard is dropped, because a task reports success or an error and
    // nothing else.
    CO_TRY(auto removed, co_await discard_gmail_draft(t->draft_id));
    (void)removed;
    co_return Result<void, ProviderError>();
  }
  co_return fail(ProviderError::unsupported("unknown mail task"));
}

core::ProviderOp<void> GmailBackend::move_message(std::string message_id, FolderRole to,
                                                  std::optional<FolderRole> from) {
  // These three are taken off whatever the source was, so the message does not stay in the inbox,
  // trash or spam next to its new place.
  std::vector<std::string> remove = {"INBOX", "TRASH", "SPAM"};
  if (from && from->is_custom() && !from->name().starts_with(kLabelPathPrefix)) {
    auto source = co_await resolve_label_id(from->name());
    // A source label that no longer exists leaves nothing to remove, so the move goes on. Other
    // errors stop it, because the label may well exist and would stay on the message.
    if (source) {
      if (std::find(remove.begin(), remove.end(), *source) == remove.end()) {
        remove.push_back(std::move(*source));
      }
    } else if (source.error().kind() != ProviderError::Kind::NotFound) {
      co_return fail(std::move(source).error());
    }
  }
  std::vector<std::string> add;
  // For Archive and All there is no label to add; taking the message out of the three folders is
  // the whole move.
  if (to.kind() != FolderRole::Kind::Archive && to.kind() != FolderRole::Kind::All) {
    CO_TRY(auto target, co_await resolve_modify_label(to));
    add.push_back(std::move(target));
  }
  // The target must not stand on both sides. Moving to the trash adds TRASH, so the removals
  // shrink from INBOX, TRASH, SPAM to INBOX and SPAM.
  std::erase_if(remove, [&](const std::string& r) {
    return std::find(add.begin(), add.end(), r) != add.end();
  });
  co_return co_await modify_labels(std::move(message_id), std::move(add), std::move(remove));
}

core::ProviderOp<void> GmailBackend::empty_trash() {
  // The whole trash is listed before anything is deleted. Deleting between pages would change the
  // listing the page tokens refer to, and this way a listing that fails has deleted nothing.
  std::vector<std::string> ids;
  std::optional<std::string> token;
  std::set<std::string> seen;
  for (std::size_t pages = 1;; ++pages) {
    std::string path = "/messages?labelIds=TRASH&maxResults=" + std::to_string(kTrashPageSize);
    if (token) path += "&pageToken=" + url_encode(*token);
    CO_TRY(auto page, co_await get_json(std::move(path)));
    if (const auto* messages = array_member(page, "messages")) {
      for (const auto& m : *messages) {
        if (const std::string* id = string_member(m, "id")) ids.push_back(*id);
      }
    }
    const std::string* next = string_member(page, "nextPageToken");
    if (!next || next->empty()) break;
    // A token seen before, or a listing longer than any trash, would page for ever.
    if (!seen.insert(*next).second) {
      co_return fail(
          ProviderError::remote("Gmail messages.list returned a non-advancing pageToken after " +
                                std::to_string(pages) + " page(s)"));
    }
    // Checked after the end-of-listing test, so a trash of exactly 2000 pages is still emptied.
    if (pages >= kTrashPages) {
      co_return fail(ProviderError::remote("Gmail messages.list of the trash did not end after " +
                                           std::to_string(pages) + " pages"));
    }
    token = *next;
  }
  // 2500 ids go out as 0 to 999, 1000 to 1999 and 2000 to 2499; an empty trash sends no request.
  // batchDelete is permanent, and if one chunk fails, the chunks before it stay deleted and the
  // rest are not tried.
  for (std::size_t at = 0; at < ids.size(); at += kBatchDeleteChunk) {
    const std::size_t end = std::min(ids.size(), at + kBatchDeleteChunk);
    Value::Array chunk;
    for (std::size_t i = at; i < end; ++i) chunk.emplace_back(ids[i]);
    Value::Object body;
    body.push_back({"ids", Value(std::move(chunk))});
    CO_TRY_VOID(co_await post_ok("/messages/batchDelete", Value(std::move(body))));
  }
  co_return Result<void, ProviderError>();
}

core::ProviderOp<void> GmailBackend::create_label(std::string name,
                                                  std::optional<std::string> parent) {
  const std::string trimmed(core::trim_white_space(name));
  if (trimmed.empty())
    co_return fail(ProviderError::remote("a Gmail label needs a non-empty name"));
  std::string full_name = trimmed;
  // A parent that is missing or blank means the top level.
  const std::string parent_text =
      parent ? std::string(core::trim_white_space(*parent)) : std::string();
  if (parent && !parent_text.empty()) {
    const std::string& p = *parent;
    if (p.starts_with(kLabelPathPrefix)) {
      // Gmail nests labels by the slashes in their names, so the path can serve as the prefix
      // without a lookup. "labelpath:/Work/2024/" with the name "Q1" gives "Work/2024/Q1".
      std::string_view path = std::string_view(p).substr(kLabelPathPrefix.size());
      while (path.starts_with('/')) path.remove_prefix(1);
      while (path.ends_with('/')) path.remove_suffix(1);
      if (path.empty())
        co_return fail(ProviderError::not_found("empty Gmail label path as a parent"));
      full_name = std::string(path) + "/" + trimmed;
    } else if (is_gmail_system_label_id(p)) {
      co_return fail(
          ProviderError::unsupported("Gmail cannot nest a label under the system folder '" + p +
                                     "' \u2014 choose a user label or the top level"));
    } else {
      // Goes from the given text to an id and from there to the stored name, because the new label
      // needs its parent's full name. The lock lives inside the lambda, so it is not held across
      // the awaited refresh.
      const auto lookup = [&]() -> std::optional<std::string> {
        std::lock_guard lock(mutex_);
        if (!label_cache_) return std::nullopt;
        auto id = label_cache_->resolve(p);
        if (!id) return std::nullopt;
        auto it = label_cache_->names_by_id.find(*id);
        if (it == label_cache_->names_by_id.end()) return std::nullopt;
        return it->second;
      };
      auto parent_name = lookup();
      // The cache may be empty or older than the parent label, so a miss reloads it once and tries
      // again. A second miss is final.
      if (!parent_name) {
        CO_TRY_VOID(co_await refresh_label_name_map());
        parent_name = lookup();
      }
      if (!parent_name) {
        co_return fail(ProviderError::not_found(
            "Gmail parent label '" + p +
            "' not found \u2014 refusing to create a label under an unknown parent "
            "(fail-closed)"));
      }
      full_name = *parent_name + "/" + trimmed;
    }
  }
  Value::Object body;
  body.push_back({"name", Value(full_name)});
  // Gmail refuses a second label of the same name, so a label of that name found after an
  // answer that leaves the creation open is the one this call made.
  auto created = co_await create_resource(
      "/labels", Value(std::move(body)), [this, full_name]() -> FoundResource {
        // Takes a fresh listing, because the cache may date from before the creation. A match is
        // returned as an object with an id and a name.
        CO_TRY(auto listing, co_await get_json("/labels"));
        const LabelCache labels = LabelCache::from_labels(listing);
        auto it = labels.ids_by_name.find(full_name);
        if (it == labels.ids_by_name.end()) co_return std::optional<Value>();
        Value::Object made;
        made.push_back({"id", Value(it->second)});
        made.push_back({"name", Value(full_name)});
        co_return std::optional<Value>(Value(std::move(made)));
      });
  // Comes before the error check, so that the cache also goes when the outcome is a failure.
  drop_label_cache();
  if (!created) co_return fail(std::move(created).error());
  co_return Result<void, ProviderError>();
}

core::ProviderOp<void> GmailBackend::rename_label(std::string key, std::string new_name) {
  if (is_system_folder(key)) {
    co_return fail(ProviderError::unsupported("refusing to rename system label '" + key +
                                              "' \u2014 custom labels only"));
  }
  const std::string trimmed(core::trim_white_space(new_name));
  if (trimmed.empty())
    co_return fail(ProviderError::remote("a Gmail label needs a non-empty name"));
  // The plan below is built from the names and ids of all labels, so they are loaded afresh
  // instead of being taken from an older cache.
  CO_TRY_VOID(co_await refresh_label_name_map());
  // Working on a copy keeps the lock away from the requests further down. If the cache was dropped
  // in the meantime, the copy stays empty and the rename ends as not found.
  LabelCache copy;
  {
    std::lock_guard lock(mutex_);
    if (label_cache_) copy = *label_cache_;
  }
  // The key has to be a label id here; a display name is not resolved as it is for a parent in
  // create_label.
  const auto old_it = copy.names_by_id.find(key);
  if (old_it == copy.names_by_id.end()) {
    co_return fail(
        ProviderError::not_found("Gmail label '" + key + "' not found \u2014 nothing to rename"));
  }
  const std::string old_name = old_it->second;
  std::string target = trimmed;
  // Keeps a nested label under its parent. Renaming "Work/Old" to "New" or to "Work/New" gives
  // "Work/New" both times, while "Home/New" becomes "Work/Home/New". A slash at the very start or
  // end of the old name does not count as nesting.
  if (const auto slash = old_name.rfind('/');
      slash != std::string::npos && slash > 0 && slash + 1 < old_name.size()) {
    const std::string prefix = old_name.substr(0, slash);
    target = trimmed.starts_with(prefix + "/") ? trimmed : prefix + "/" + trimmed;
  }
  // Parents before children: the subtree by its current names in byte order.
  std::vector<std::pair<std::string, std::string>> plan = {{key, target}};
  // Pairs of name and id, in that order, so that the sort goes by name; the plan holds them the
  // other way round.
  std::vector<std::pair<std::string, std::string>> nested;
  const std::string subtree = old_name + "/";
  for (const auto& [id, name] : copy.names_by_id) {
    // The slash at the end of `subtree` keeps "Workshop" out when "Work" is renamed.
    if (id != key && name.starts_with(subtree)) nested.emplace_back(name, id);
  }
  std::sort(nested.begin(), nested.end());
  for (const auto& [name, id] : nested) {
    // With "Work/Old" becoming "Work/New", the nested "Work/Old/2023" loses the nine bytes of
    // "Work/Old/" and becomes "Work/New/2023".
    plan.emplace_back(id, target + "/" + name.substr(subtree.size()));
  }
  // Looks for collisions before the first request, so a refusal leaves every label as it was.
  // Labels in the plan are skipped because they give up their names; that also lets a rename
  // change nothing but upper and lower case.
  for (const auto& [id, name] : copy.names_by_id) {
    const bool planned =
        std::any_of(plan.begin(), plan.end(), [&](const auto& entry) { return entry.first == id; });
    if (planned) continue;
    for (const auto& [planned_id, planned_name] : plan) {
      if (core::equals_ascii_ci(name, planned_name)) {
        co_return fail(ProviderError::remote("a Gmail label named '" + planned_name +
                                             "' already exists (" + id + ") \u2014 renaming '" +
                                             planned_id + "' refused"));
      }
    }
  }
  std::vector<std::string> failed;
  std::optional<ProviderError> first_error;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto& [id, name] = plan[i];
    Value::Object body;
    body.push_back({"name", Value(name)});
    auto sent = co_await send_with_retry(rest::gmail::HttpRequest::with_body(
        rest::HttpMethod::Patch, api_base_ + "/labels/" + url_encode(id), Value(std::move(body))));
    Result<Value, ProviderError> renamed =
        sent ? parse_json_response(std::move(*sent)) : fail(std::move(sent).error());
    if (renamed) continue;
    // Entry 0 is the label itself. If it fails, nothing has been renamed yet, so its own error is
    // returned and the nested labels are left alone.
    if (i == 0) {
      drop_label_cache();
      co_return fail(std::move(renamed).error());
    }
    // From here on the label already has its new name, so the loop carries on and moves as many
    // nested labels as it can, collecting those that fail.
    failed.push_back(id + " \u2192 " + name);
    if (!first_error) first_error = std::move(renamed).error();
  }
  drop_label_cache();
  if (failed.empty()) co_return Result<void, ProviderError>();
  std::string entries;
  for (const auto& f : failed) entries += (entries.empty() ? "" : ", ") + f;
  // An error although the label itself was renamed, so the text says what did change and lists the
  // ids left behind. first_error is set whenever `failed` has an entry, so reading it here is
  // valid.
  co_return fail(ProviderError::remote(
      "renamed '" + key + "' to '" + target + "', but " + std::to_string(failed.size()) +
      " nested label(s) did not follow (" + first_error->text() + "): " + entries));
}

core::ProviderOp<void> GmailBackend::delete_label(std::string key) {
  if (is_system_folder(key)) {
    co_return fail(ProviderError::unsupported("refusing to delete system label '" + key +
                                              "' \u2014 custom labels only"));
  }
  // The request names this one id; unlike a rename, it does not go through the labels nested below
  // it.
  auto deleted = co_await delete_ok("/labels/" + url_encode(key));
  drop_label_cache();
  co_return deleted;
}

}  // namespace orlin::gmail
