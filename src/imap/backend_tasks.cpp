// Mail tasks on the IMAP server: flags, moves, folders, drafts and sends (the send itself is
// in backend_send.cpp), the \Answered mark of a replied-to message and the warnings about
// refused recipients.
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
    CO_TRY_VOID(validate_draft_id(t->draft_id));
    CO_TRY_VOID(co_await store_draft_copy(t->draft_id, t->rfc822));
    std::lock_guard lock(draft_mutex_);
    draft_bodies_[t->draft_id] = t->rfc822;
    co_return Result<void, ProviderError>();
  }
  if (auto* t = std::get_if<mt::SendDraft>(&task)) {
    if (auto journal = co_await current_send_journal()) {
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

ImapBackend::Op<void> ImapBackend::set_flag(std::string message_id, std::string flag, bool on) {
  CO_TRY(auto where, co_await lookup_uid(message_id));
  std::vector<std::string> add;
  std::vector<std::string> remove;
  (on ? add : remove).push_back(flag);
  auto guard = co_await session_lock_.lock();
  co_return mapped(co_await session_->store_flags(where.mailbox, where.uid, add, remove));
}

ImapBackend::Op<void> ImapBackend::move_message(std::string message_id, core::FolderRole to) {
  CO_TRY(auto where, co_await lookup_uid(message_id));
  CO_TRY(auto destination, co_await resolve_role(std::move(to)));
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
