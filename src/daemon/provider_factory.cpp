#include "daemon/provider_factory.h"

#include <string>
#include <utility>
#include <variant>

#include "auth/host_token_store.h"
#include "core/log.h"

namespace orlin::daemon {

core::ProviderOp<void> UnusableAccount::connect() { co_return fail(error()); }
core::ProviderOp<void> UnusableAccount::refresh_token() { co_return fail(error()); }
core::ProviderOp<void> UnusableAccount::disconnect() {
  co_return Result<void, core::ProviderError>();
}

core::ProviderOp<std::vector<core::ProviderFolder>> UnusableAccount::list_folders() {
  co_return fail(error());
}
core::ProviderOp<std::vector<core::SyncScope>> UnusableAccount::list_sync_scopes() {
  co_return fail(error());
}
core::ProviderOp<core::SyncBatch> UnusableAccount::sync(std::optional<core::SyncCursor>) {
  co_return fail(error());
}
core::ProviderOp<std::vector<core::Message>> UnusableAccount::fetch_thread_messages(
    core::ThreadId) {
  co_return fail(error());
}
core::ProviderOp<std::vector<std::uint8_t>> UnusableAccount::fetch_attachment(core::MessageId,
                                                                              std::string) {
  co_return fail(error());
}
core::ProviderOp<void> UnusableAccount::execute_task(core::MailTask) { co_return fail(error()); }
core::ProviderOp<std::vector<core::ThreadHeader>> UnusableAccount::search(std::string) {
  co_return fail(error());
}

namespace {

// Backends that are not part of this build: an account that needs one cannot connect.
constexpr std::string_view kNoImapBackend =
    "the IMAP backend is not part of this build yet; this account cannot connect";
constexpr std::string_view kNoGmailBackend =
    "the Gmail backend is not part of this build yet; this account cannot connect";
constexpr std::string_view kNoGraphBackend =
    "the Microsoft Graph backend is not part of this build yet; this account cannot connect";

std::string_view missing_backend(core::OAuthProvider provider) {
  switch (provider) {
    case core::OAuthProvider::Google:
      return kNoGmailBackend;
    case core::OAuthProvider::M365:
      return kNoGraphBackend;
  }
  return kNoGmailBackend;
}

std::string_view missing_push_backend(core::OAuthProvider provider) {
  switch (provider) {
    case core::OAuthProvider::Google:
      return "the Gmail backend is not part of this build yet; cloud push cannot start";
    case core::OAuthProvider::M365:
      return "the Microsoft Graph backend is not part of this build yet; cloud push cannot start";
  }
  return "the Gmail backend is not part of this build yet; cloud push cannot start";
}

std::string_view standalone_label(core::OAuthProvider provider) {
  switch (provider) {
    case core::OAuthProvider::Google:
      return "Google";
    case core::OAuthProvider::M365:
      return "Microsoft 365";
  }
  return "Google";
}

core::MailProviderPtr unusable(const core::AccountConfig& config, std::string reason,
                               UnusableAccount::ErrorBuilder make_error) {
  log_line(LogComponent::Engined, config.account_id.text + ": " + reason);
  return std::make_shared<UnusableAccount>(config.account_id, std::move(reason), make_error);
}

}  // namespace

BrokeringProviderFactory::BrokeringProviderFactory(std::size_t sync_window, TokenStores stores,
                                                   TrustGate trust_gate)
    : sync_window_(sync_window), stores_(std::move(stores)), trust_gate_(std::move(trust_gate)) {}

void BrokeringProviderFactory::attach_sink(const EventSink& sink) {
  std::call_once(cell_once_, [this, &sink] {
    // The device-local store when one was opened; otherwise, with the host's vault, the
    // host-backed store that asks the host over this sink.
    cell_ = stores_.device_store;
    if (!cell_ && stores_.vault) {
      cell_ = stores_.vault->store([sink](core::EngineEvent e) { sink.emit(std::move(e)); });
    }
    cell_set_.store(true, std::memory_order_release);
  });
}

TokenStorePtr BrokeringProviderFactory::token_store() const {
  if (!cell_set_.load(std::memory_order_acquire)) return nullptr;
  return cell_;
}

core::MailProviderPtr BrokeringProviderFactory::standalone_unavailable(
    const core::AccountConfig& config, std::string_view label) const {
  const std::string why = token_store()
                              ? "the account's OAuth descriptor is not a standalone sign-in"
                              : "the OAuth token store is unavailable";
  std::string message = std::string(label) + " sign-in for " + config.email +
                        " cannot be used because " + why +
                        "; sign in again (token store unavailable)";
  return unusable(config, std::move(message), &core::ProviderError::auth);
}

core::MailProviderPtr BrokeringProviderFactory::build_with_sink(const core::AccountConfig& config,
                                                                const EventSink& /*sink*/) {
  if (trust_gate_) {
    if (auto trusted = trust_gate_(config); !trusted) {
      return unusable(config, std::move(trusted.error()), &core::ProviderError::certificate);
    }
  }
  if (!config.oauth) {
    // IMAP and SMTP; the session would be built from the IMAP settings and `smtp_plan`.
    return unusable(config, std::string(kNoImapBackend), &core::ProviderError::unsupported);
  }
  const core::OAuthProvider provider = core::provider_of(*config.oauth);
  if (std::holds_alternative<core::oauth_descriptor::Standalone>(*config.oauth) && !token_store()) {
    return standalone_unavailable(config, standalone_label(provider));
  }
  // Brokered tokens come from the host, standalone ones are refreshed from the token store;
  // either way the REST backend is what is missing.
  return unusable(config, std::string(missing_backend(provider)),
                  &core::ProviderError::unsupported);
}

Result<CloudPushProviderPtr, std::string> BrokeringProviderFactory::build_cloud_push(
    const core::AccountConfig& config, const EventSink& /*sink*/) {
  if (trust_gate_) {
    if (auto trusted = trust_gate_(config); !trusted) return fail(std::move(trusted.error()));
  }
  if (!config.oauth) {
    return fail(std::string("cloud push needs Gmail or Microsoft 365 OAuth; IMAP keeps IDLE"));
  }
  if (std::holds_alternative<core::oauth_descriptor::Standalone>(*config.oauth) && !token_store()) {
    return fail(std::string("the account's OAuth token store is unavailable"));
  }
  // The push side is a second instance of the account's REST backend.
  return fail(std::string(missing_push_backend(core::provider_of(*config.oauth))));
}

SmtpPlan smtp_plan(const core::AccountConfig& config, bool allow_plaintext_smtp) {
  SmtpPlan plan;
  plan.security = config.smtp.security;
  if (plan.security == core::TransportSecurity::None && !allow_plaintext_smtp) {
    plan.security = core::TransportSecurity::Starttls;
  }
  const bool own_credentials = !config.smtp.username.empty() && !config.smtp.password.empty();
  const core::ServerConfig& login = own_credentials ? config.smtp : config.imap;
  plan.username = login.username;
  plan.password = login.password;
  return plan;
}

}  // namespace orlin::daemon
