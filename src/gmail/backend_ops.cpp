// The label cache, the label listings, the account-level operations, and the operations
// that are not part of this build yet.

#include <string>

#include "core/text.h"
#include "gmail/backend.h"
#include "gmail/codecs.h"

namespace orlin::gmail {

using core::ProviderError;
using core::json::Value;

std::optional<std::string> GmailBackend::cached_label_id(std::string_view id_or_name) {
  std::lock_guard lock(mutex_);
  if (!label_cache_) return std::nullopt;
  return label_cache_->resolve(id_or_name);
}

bool GmailBackend::has_label_cache() {
  std::lock_guard lock(mutex_);
  return label_cache_.has_value();
}

core::ProviderOp<void> GmailBackend::refresh_label_name_map() {
  auto listing = co_await get_json("/labels");
  if (!listing) co_return fail(std::move(listing).error());
  LabelCache cache = LabelCache::from_labels(*listing);
  {
    std::lock_guard lock(mutex_);
    label_cache_ = std::move(cache);
  }
  co_return Result<void, ProviderError>();
}

core::ProviderOp<std::string> GmailBackend::resolve_label_id(std::string label) {
  if (is_gmail_system_label_id(label)) co_return label;
  if (auto hit = cached_label_id(label)) co_return std::move(*hit);
  auto refreshed = co_await refresh_label_name_map();
  if (!refreshed) co_return fail(std::move(refreshed).error());
  if (auto hit = cached_label_id(label)) co_return std::move(*hit);
  {
    std::lock_guard lock(mutex_);
    label_cache_.reset();
  }
  co_return fail(ProviderError::not_found(
      "Gmail label '" + label +
      "' not found \u2014 refusing to POST a raw name as a label id (fail-closed)"));
}

core::ProviderOp<void> GmailBackend::connect() {
  auto profile = co_await get_json("/profile");
  if (!profile) co_return fail(std::move(profile).error());
  co_return Result<void, ProviderError>();
}

boost::asio::awaitable<core::SubmissionProbe> GmailBackend::probe_submission() {
  co_return core::submission_probe::NotApplicable{
      "Gmail sends over the Gmail API, not SMTP \u2014 there is no separate outgoing server to "
      "check"};
}

core::ProviderOp<void> GmailBackend::refresh_token() {
  auto refreshed = co_await transport_->refresh();
  if (refreshed) co_return Result<void, ProviderError>();
  auto& e = refreshed.error();
  if (e.kind == rest::gmail::TransportError::Kind::Auth)
    co_return fail(ProviderError::auth(e.text));
  co_return fail(ProviderError::network(e.text));
}

core::ProviderOp<void> GmailBackend::disconnect() { co_return Result<void, ProviderError>(); }

core::ProviderOp<core::MailboxQuota> GmailBackend::mailbox_quota() {
  co_return core::mailbox_quota::Unavailable{
      "Gmail storage quota is not returned by the scopes this app requests (gmail.modify, "
      "gmail.send)"};
}

core::ProviderOp<std::vector<core::SyncScope>> GmailBackend::list_sync_scopes() {
  core::SyncScope scope;
  scope.scope_key = "INBOX";
  scope.display_name = "All Mail";
  scope.role = core::FolderRole::Kind::Inbox;
  scope.selectable = true;
  co_return std::vector<core::SyncScope>{std::move(scope)};
}

core::ProviderOp<std::vector<core::ProviderFolder>> GmailBackend::list_folders() {
  auto listing = co_await get_json("/labels");
  if (!listing) co_return fail(std::move(listing).error());
  std::vector<std::string> ids;
  if (const auto* labels = array_member(*listing, "labels")) {
    for (const auto& l : *labels) {
      const std::string* id = string_member(l, "id");
      if (id && !is_membership_label(*id)) ids.push_back(*id);
    }
  }
  auto roles = folder_only_roles(ids);
  const core::FolderRole archive(core::FolderRole::Kind::Archive);
  if (std::find(roles.begin(), roles.end(), archive) == roles.end()) roles.push_back(archive);
  std::vector<core::ProviderFolder> folders;
  for (auto& role : roles) {
    std::string name = role.is_custom() ? role.name() : role_to_label(role);
    folders.push_back(core::ProviderFolder{std::move(name), std::move(role)});
  }
  co_return folders;
}

core::ProviderOp<std::vector<core::SyncScope>> GmailBackend::list_folder_tree() {
  auto listing = co_await get_json("/labels");
  if (!listing) co_return fail(std::move(listing).error());
  std::vector<core::SyncScope> scopes;
  for (auto& row : gmail_folder_tree_entries(*listing)) {
    row.scope.sort_order = static_cast<std::int64_t>(row.order);
    scopes.push_back(std::move(row.scope));
  }
  co_return scopes;
}

core::ProviderOp<core::LabelCatalog> GmailBackend::list_label_catalog() {
  auto listing = co_await get_json("/labels");
  if (!listing) co_return fail(std::move(listing).error());
  co_return gmail_user_label_catalog(*listing);
}

// ---- not part of this build yet ----

core::ProviderOp<std::vector<core::Message>> GmailBackend::fetch_thread_messages(core::ThreadId) {
  co_return fail(not_built("thread reads are"));
}
core::ProviderOp<std::vector<std::uint8_t>> GmailBackend::fetch_attachment(core::MessageId,
                                                                           std::string) {
  co_return fail(not_built("attachment downloads are"));
}
core::ProviderOp<void> GmailBackend::execute_task(core::MailTask) {
  co_return fail(not_built("mail tasks, drafts and sends are"));
}
core::ProviderOp<std::vector<core::MessageId>> GmailBackend::discard_draft(std::string) {
  co_return fail(not_built("draft discarding is"));
}
core::ProviderOp<std::vector<core::ThreadHeader>> GmailBackend::search(std::string) {
  co_return fail(not_built("server search is"));
}
core::ProviderOp<std::vector<core::SendAsIdentity>> GmailBackend::list_send_as_identities() {
  co_return fail(not_built("send-as identity listing is"));
}
core::ProviderOp<std::vector<core::MailRule>> GmailBackend::list_rules() {
  co_return fail(not_built("filter listing is"));
}
core::ProviderOp<core::CreatedRule> GmailBackend::create_rule(core::MailRule) {
  co_return fail(not_built("filter creation is"));
}
core::ProviderOp<void> GmailBackend::delete_rule(std::string) {
  co_return fail(not_built("filter deletion is"));
}
core::ProviderOp<core::OutOfOffice> GmailBackend::get_out_of_office() {
  co_return fail(not_built("vacation responder reading is"));
}
core::ProviderOp<void> GmailBackend::set_out_of_office(core::OutOfOffice) {
  co_return fail(not_built("vacation responder writing is"));
}
core::ProviderOp<void> GmailBackend::set_signature(std::string, std::string) {
  co_return fail(not_built("signature writing is"));
}
core::ProviderOp<std::vector<std::uint8_t>> GmailBackend::fetch_raw_message(core::MessageId) {
  co_return fail(not_built("raw message export is"));
}

}  // namespace orlin::gmail
