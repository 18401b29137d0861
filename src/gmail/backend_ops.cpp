// The label cache, the label listings and the account-level operations: connecting, the
// submission probe, the token, quota, scopes and folders, the label catalogue and the
// send-as identities.

#include <string>

#include "core/log.h"
#include "core/text.h"
#include "gmail/backend.h"
#include "gmail/codecs.h"

namespace orlin::gmail {

using core::ProviderError;
using core::json::Value;

// Answers account-level questions from a few REST reads and some fixed values, and shares one
// piece of state, the label cache, which is replaced or dropped whole under mutex_. A label is
// looked up in the cache first, and a miss costs one fresh listing before the label is refused.
// The folder, folder-tree and catalogue listings read /labels anew and leave the cache as it is.
// The send-as list shrinks to one identity, the account's own address, when Gmail's 403 is
// classified as a missing scope.
std::optional<std::string> GmailBackend::cached_label_id(std::string_view id_or_name) {
  std::lock_guard lock(mutex_);
  if (!label_cache_) return std::nullopt;
  return label_cache_->resolve(id_or_name);
}

// Tells whether a listing has been loaded, not whether it held any labels. The lock ends with the
// call, so the answer may be out of date by the time the caller acts on it.
bool GmailBackend::has_label_cache() {
  std::lock_guard lock(mutex_);
  return label_cache_.has_value();
}

core::ProviderOp<void> GmailBackend::refresh_label_name_map() {
  auto listing = co_await get_json("/labels");
  if (!listing) co_return fail(std::move(listing).error());
  // The cache is built before the lock is taken, so mutex_ covers only the move and is not held
  // across an await. A failed listing has returned by now and leaves the old cache in place.
  LabelCache cache = LabelCache::from_labels(*listing);
  {
    std::lock_guard lock(mutex_);
    label_cache_ = std::move(cache);
  }
  co_return Result<void, ProviderError>();
}

// A system label id comes back as it is, with no request. A label created after the cache was
// filled misses once, is found after the refresh, and costs one listing.
core::ProviderOp<std::string> GmailBackend::resolve_label_id(std::string label) {
  if (is_gmail_system_label_id(label)) co_return label;
  if (auto hit = cached_label_id(label)) co_return std::move(*hit);
  auto refreshed = co_await refresh_label_name_map();
  if (!refreshed) co_return fail(std::move(refreshed).error());
  if (auto hit = cached_label_id(label)) co_return std::move(*hit);
  {
    // A label missing even from a fresh listing drops the whole cache, so has_label_cache turns
    // false and the next label that is not a system id is listed for again.
    std::lock_guard lock(mutex_);
    label_cache_.reset();
  }
  co_return fail(ProviderError::not_found(
      "Gmail label '" + label +
      "' not found \u2014 refusing to POST a raw name as a label id (fail-closed)"));
}

// The profile's content is not used: that the read succeeds is the whole test.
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
  // Only Kind::Auth becomes an auth error; the other kinds, Indeterminate among them, are reported
  // as network errors.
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
  // Archive is added only if no label gave that role, so it is offered even for an empty listing
  // and is not doubled here.
  if (std::find(roles.begin(), roles.end(), archive) == roles.end()) roles.push_back(archive);
  std::vector<core::ProviderFolder> folders;
  for (auto& role : roles) {
    // The name has to be taken first, because the next line moves the role away.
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

core::ProviderOp<std::vector<core::SendAsIdentity>> GmailBackend::list_send_as_identities() {
  CO_TRY(auto answer,
         co_await send_with_retry(rest::gmail::HttpRequest::get(api_base_ + "/settings/sendAs")));
  if (answer.status == 403) {
    const Gmail403Kind kind = classify_gmail_403(answer.body);
    // Only a missing scope may fall back. If a quota 403 did so too, save_draft, which checks
    // from_identity against this list, would refuse the account's aliases as unauthorised.
    switch (kind.kind) {
      case Gmail403Kind::Case::MissingScope:
        co_return co_await fallback_identity();
      case Gmail403Kind::Case::QuotaOrRate:
        log_line(LogComponent::Gmail,
                 "403 reason=" + kind.reason + " \u2014 quota, not a missing scope");
        co_return fail(ProviderError::network("Gmail quota/rate-limit 403 (" + kind.reason + ")"));
      case Gmail403Kind::Case::Other:
        log_line(LogComponent::Gmail,
                 "403 reason=" + kind.reason + " \u2014 not treating as missing scope");
        co_return fail(ProviderError::remote("Gmail HTTP 403 (" + kind.reason + ")"));
    }
  }
  CO_TRY(auto listing, parse_json_response(std::move(answer)));
  co_return parse_send_as_identities(listing);
}

// Without leave to read the send-as list the account's only identity is its own address.
core::ProviderOp<std::vector<core::SendAsIdentity>> GmailBackend::fallback_identity() {
  if (api_base_.empty()) co_return fail(gmail_empty_delegated_mailbox());
  std::string address;
  // A delegated mailbox supplies the address itself, without a profile read. One made of blanks
  // trims to empty and is refused, so no identity with an empty address is built from it.
  if (delegated_mailbox_) {
    address = std::string(core::trim_white_space(*delegated_mailbox_));
    if (address.empty()) co_return fail(gmail_empty_delegated_mailbox());
  } else {
    CO_TRY(auto profile, co_await get_json("/profile"));
    const std::string* email = string_member(profile, "emailAddress");
    if (!email) co_return fail(ProviderError::remote("profile missing emailAddress"));
    address = *email;
  }
  core::SendAsIdentity identity;
  identity.address = core::EmailAddress{std::nullopt, std::move(address)};
  identity.is_default = true;
  identity.verified = true;
  co_return std::vector<core::SendAsIdentity>{std::move(identity)};
}

}  // namespace orlin::gmail
