// Mail tasks on the IMAP server: flags, moves, folders, drafts and sends (the send itself is
// in backend_send.cpp), the \Answered mark of a replied-to message and the warnings about
// refused recipients.
#include <algorithm>
#include <variant>

#include "core/text.h"
#include "imap/backend_internal.h"
#include "imap/ids.h"
#include "imap/imap_backend.h"
#include "imap/send_safety.h"

namespace orlin::imap {

using backend_detail::mapped;
using core::ProviderError;
namespace mt = core::mail_task;

namespace {
bool is_system(const core::FolderRole& role) { return !role.is_custom(); }

// RFC 3501 §5.1: INBOX is case-insensitive; every other name is compared as it is.
bool same_mailbox(std::string_view a, std::string_view b) {
  return a == b || (core::equals_ascii_ci(a, "INBOX") && core::equals_ascii_ci(b, "INBOX"));
}

bool contains_mailbox(const std::vector<std::string>& list, std::string_view mailbox) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& m) { return same_mailbox(m, mailbox); });
}
}  // namespace

ImapBackend::Op<void> ImapBackend::execute_task(core::MailTask task) {
  if (auto* t = std::get_if<mt::SetUnread>(&task)) {
    co_return co_await set_flag(t->message_id.text, "\\Seen", !t->unread);
  }
  if (auto* t = std::get_if<mt::SetStarred>(&task)) {
    co_return co_await set_flag(t->message_id.text, "\\Flagged", t->starred);
  }
  if (auto* t = std::get_if<mt::AddLabel>(&task)) {
    co_return fail(ProviderError::unsupported(
        "IMAP mailboxes have folders, not labels — cannot add label " + t->label.text() + " to " +
        t->message_id.text + " (use Move to file it in a folder)"));
  }
  if (auto* t = std::get_if<mt::RemoveLabel>(&task)) {
    CO_TRY_VOID(co_await lookup_uid(t->message_id.text));
    CO_TRY(auto label_box, co_await resolve_role(t->label));
    CO_TRY(auto inbox, co_await resolve_role(core::FolderRole::Kind::Inbox));
    if (label_box == inbox) co_return Result<void, ProviderError>();
    co_return fail(ProviderError::unsupported(
        "IMAP mailboxes have folders, not labels — cannot RemoveLabel '" + label_box +
        "' (a message lives in one mailbox; use Move/Archive instead)"));
  }
  if (auto* t = std::get_if<mt::Archive>(&task)) {
    co_return co_await move_message(t->message_id.text, core::FolderRole::Kind::Archive);
  }
  if (auto* t = std::get_if<mt::Move>(&task)) {
    co_return co_await move_message(t->message_id.text, t->to);
  }
  if (auto* t = std::get_if<mt::SaveDraft>(&task)) {
    CO_TRY_VOID(sending::validate_draft_id(t->draft_id));
    CO_TRY_VOID(co_await store_draft_copy(t->draft_id, t->rfc822));
    std::lock_guard lock(draft_mutex_);
    draft_bodies_[t->draft_id] = t->rfc822;
    co_return Result<void, ProviderError>();
  }
  if (auto* t = std::get_if<mt::SendDraft>(&task)) {
    if (auto journal = co_await sending::current_send_journal()) {
      co_return co_await send_draft_journaled(std::move(journal), t->draft_id, t->intent);
    }
    co_return co_await send_draft_unjournaled(t->draft_id, t->intent);
  }
  if (auto* t = std::get_if<mt::DiscardDraft>(&task)) {
    CO_TRY_VOID(co_await discard_draft(t->draft_id));
    co_return Result<void, ProviderError>();
  }
  if (std::holds_alternative<mt::EmptyTrash>(task)) {
    CO_TRY(auto trash, co_await resolve_role(core::FolderRole::Kind::Trash));
    auto guard = co_await session_lock_.lock();
    co_return mapped(co_await session_->purge_mailbox(trash));
  }
  if (auto* t = std::get_if<mt::CreateFolder>(&task)) {
    co_return co_await create_folder(t->name, t->parent);
  }
  if (auto* t = std::get_if<mt::RenameFolder>(&task)) {
    co_return co_await rename_folder(t->key, t->new_name);
  }
  if (auto* t = std::get_if<mt::DeleteFolder>(&task)) {
    co_return co_await delete_folder(t->key);
  }
  co_return fail(ProviderError::unsupported(
      "Focused Inbox overrides are a Microsoft Graph concept; IMAP has none"));
}

// Where the records place a message and where the server has it differ when the daemon
// ended between a move and its record (or another client moved the message): the records
// then name a UID that is gone, or a destination that does not hold the message. A task
// looks for the message by its Message-ID instead of failing or acting on nothing; only a
// message that no mailbox holds fails, as it always did.

ImapBackend::Op<CopyLocation> ImapBackend::locate_for_task(std::string message_id,
                                                           bool* relocated) {
  auto where = co_await lookup_uid(message_id);
  if (where || where.error().kind() != ProviderError::Kind::NotFound) co_return where;
  auto moved = moved_copies_.latest(message_id);
  if (!moved || !cached_copies(message_id).empty()) co_return where;
  // The recorded destination was searched by the lookup and does not hold the message.
  CO_TRY(auto found,
         co_await relocate_copy(message_id, CopyLocation{moved->second.from_mailbox, moved->first},
                                {}, {moved->second.to_mailbox}));
  if (!found) co_return where;
  if (relocated != nullptr) *relocated = true;
  co_return std::move(*found);
}

ImapBackend::Op<std::optional<CopyLocation>> ImapBackend::relocate_copy(
    std::string message_id, std::optional<CopyLocation> stale, std::vector<std::string> first,
    std::vector<std::string> skip) {
  // The index key of a strong identifier is its Message-ID: searching for it asks the
  // server for one message instead of every Message-ID of each mailbox.
  std::string key;
  if (stale) key = key_for_copy(stale->mailbox, stale->uid, "");
  std::string value = header_search_value_for(key.empty() ? message_id : key);
  std::vector<std::string> mailboxes;
  auto map = co_await folder_map();
  std::vector<std::string> listed = map ? (*map)->mailbox_names() : std::vector<std::string>{"INBOX"};
  for (auto& m : first) {
    if (!contains_mailbox(mailboxes, m) && !contains_mailbox(skip, m)) mailboxes.push_back(m);
  }
  for (auto& m : listed) {
    if (!contains_mailbox(mailboxes, m) && !contains_mailbox(skip, m)) mailboxes.push_back(m);
  }
  std::optional<CopyLocation> found;
  {
    auto guard = co_await session_lock_.lock();
    for (const auto& mailbox : mailboxes) {
      auto uids = co_await confirmed_uids_by(mailbox, message_id, value);
      if (!uids) {
        // A mailbox that cannot be searched is passed over; a lost connection ends the search.
        if (uids.error().kind == SessionError::Kind::Network) {
          co_return fail(to_provider_error(uids.error()));
        }
        continue;
      }
      if (uids->empty()) continue;
      found = CopyLocation{mailbox, *std::min_element(uids->begin(), uids->end())};
      break;
    }
  }
  if (stale && found) {
    std::lock_guard lock(copy_mutex_);
    remove_cached_locked(message_id, stale->mailbox, stale->uid);
  }
  if (found) {
    backend_detail::note("account " + account_id_.text + ": message " + message_id +
                         " is not where it was recorded; found in " + found->mailbox + " (UID " +
                         std::to_string(found->uid) + ")");
    cache_uid_copy(message_id, found->mailbox, found->uid);
  }
  co_return found;
}

ImapBackend::Op<void> ImapBackend::set_flag(std::string message_id, std::string flag, bool on) {
  CO_TRY(auto where, co_await locate_for_task(message_id));
  std::vector<std::string> add;
  std::vector<std::string> remove;
  (on ? add : remove).push_back(flag);
  Result<void, SessionError> stored;
  {
    auto guard = co_await session_lock_.lock();
    stored = co_await session_->store_flags(where.mailbox, where.uid, add, remove);
  }
  // NotFound: the UID (or its mailbox) is gone; a UID is never reused, so nothing changed.
  if (stored || stored.error().kind != SessionError::Kind::NotFound) {
    co_return mapped(std::move(stored));
  }
  CO_TRY(auto found, co_await relocate_copy(message_id, where, {}, {}));
  if (!found) co_return mapped(std::move(stored));
  auto guard = co_await session_lock_.lock();
  co_return mapped(co_await session_->store_flags(found->mailbox, found->uid, add, remove));
}

ImapBackend::Op<void> ImapBackend::move_message(std::string message_id, core::FolderRole to) {
  bool relocated = false;
  CO_TRY(auto where, co_await locate_for_task(message_id, &relocated));
  CO_TRY(auto destination, co_await resolve_role(std::move(to)));
  if (relocated && same_mailbox(where.mailbox, destination)) {
    // The recorded move went elsewhere, and the message already is where this one goes:
    // the move was made before its record was. The copy found is cached; nothing to move.
    co_return Result<void, ProviderError>();
  }
  // A UID MOVE of a UID that is gone succeeds without moving anything (RFC 3501 §6.4.8), so
  // the copy is confirmed first.
  Result<std::vector<std::pair<std::uint32_t, std::optional<std::string>>>, SessionError> held;
  {
    auto guard = co_await session_lock_.lock();
    held = co_await session_->fetch_header_field(where.mailbox, {where.uid}, "Message-ID");
  }
  if (!held && held.error().kind != SessionError::Kind::NotFound) {
    co_return fail(to_provider_error(held.error()));
  }
  const bool present = held && std::any_of(held->begin(), held->end(), [&](const auto& f) {
                         return f.first == where.uid;
                       });
  if (!present) {
    CO_TRY(auto found, co_await relocate_copy(message_id, where, {destination}, {}));
    if (!found) {
      co_return fail(ProviderError::not_found("no IMAP UID known for message " + message_id));
    }
    if (same_mailbox(found->mailbox, destination)) {
      // The move was made before its record was: record it now, move nothing.
      co_await note_moved_copy(message_id, where.mailbox, where.uid, destination);
      co_return Result<void, ProviderError>();
    }
    where = std::move(*found);
  }
  {
    auto guard = co_await session_lock_.lock();
    CO_TRY_VOID(mapped(co_await session_->move_uid(where.mailbox, where.uid, destination)));
  }
  co_await note_moved_copy(message_id, where.mailbox, where.uid, destination);
  co_return Result<void, ProviderError>();
}

ImapBackend::Op<void> ImapBackend::create_folder(std::string name,
                                                 std::optional<std::string> parent) {
  std::string full = name;
  if (parent && !parent->empty()) full = *parent + co_await mailbox_delimiter() + name;
  Result<void, SessionError> created;
  {
    auto guard = co_await session_lock_.lock();
    created = co_await session_->create_mailbox(full);
  }
  // The new folder must be usable as a move target at once.
  invalidate_folder_map();
  co_return mapped(std::move(created));
}

ImapBackend::Op<void> ImapBackend::rename_folder(std::string key, std::string new_name) {
  // The role check needs the listing: without it a system mailbox with a name the table
  // does not know would pass as a custom folder.
  CO_TRY(auto map, co_await folder_map());
  if (is_system(map->role_for(key))) {
    co_return fail(ProviderError::unsupported("refusing to rename system mailbox '" + key +
                                              "' — custom folders only"));
  }
  const std::string delimiter = co_await mailbox_delimiter();
  auto parent = mailbox_parent(key, delimiter);
  const std::string full = parent ? *parent + delimiter + new_name : new_name;
  Result<void, SessionError> renamed;
  {
    auto guard = co_await session_lock_.lock();
    renamed = co_await session_->rename_mailbox(key, full);
  }
  invalidate_folder_map();
  co_return mapped(std::move(renamed));
}

ImapBackend::Op<void> ImapBackend::delete_folder(std::string key) {
  CO_TRY(auto map, co_await folder_map());
  if (is_system(map->role_for(key))) {
    co_return fail(ProviderError::unsupported("refusing to delete system mailbox '" + key +
                                              "' — custom folders only"));
  }
  Result<void, SessionError> deleted;
  {
    auto guard = co_await session_lock_.lock();
    deleted = co_await session_->delete_mailbox(key);
  }
  invalidate_folder_map();
  co_return mapped(std::move(deleted));
}

boost::asio::awaitable<void> ImapBackend::mark_answered(std::string draft_id, std::string bytes) {
  auto header = in_reply_to_header(bytes);
  if (!header) co_return;
  std::string_view v = core::trim_white_space(*header);
  while (!v.empty() && (v.front() == '<' || v.front() == '>')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '<' || v.back() == '>')) v.remove_suffix(1);
  if (v.empty()) co_return;
  const std::string id = ids::published_message_id(account_id_.text, v);
  auto where = co_await lookup_uid(id);
  if (!where) {
    if (where.error().kind() != ProviderError::Kind::NotFound) {
      warn_post_send(draft_id, "could not find the replied-to message to flag \\Answered: " +
                                   where.error().text());
    }
    co_return;
  }
  Result<void, SessionError> stored;
  {
    auto guard = co_await session_lock_.lock();
    stored = co_await session_->store_flags(where->mailbox, where->uid, {"\\Answered"}, {});
  }
  if (!stored) {
    warn_post_send(draft_id, "STORE \\Answered on " + where->mailbox + " uid " +
                                 std::to_string(where->uid) +
                                 " failed: " + to_provider_error(stored.error()).text());
  }
}

void ImapBackend::warn_rejected_recipients(std::string_view draft_id,
                                           const SmtpAccepted& accepted) {
  for (const auto& entry : accepted.rejected) {
    std::string text = "account=" + account_id_.text + " draft=" + std::string(draft_id) +
                       ": message WAS SENT, but the mail server REJECTED a recipient, who did "
                       "NOT receive it: " +
                       entry;
    backend_detail::warn(text);
    push_send_warning(std::move(text));
  }
}

}  // namespace orlin::imap
