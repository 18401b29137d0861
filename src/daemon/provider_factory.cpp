/*
 * Turns an account's configuration into a mail provider: IMAP without an OAuth descriptor,
 * otherwise Gmail or Microsoft Graph. Where a check fails, the caller still gets a provider
 * object, one that answers its mail operations with the reason. The REST paths (mail, cloud push,
 * sidecar) meet in `rest_access`, which pairs certificate trust with a token source. Standalone
 * sign-ins need the token store that `attach_sink` chooses, so that call has to come before the
 * first build of such an account. The small adapters here translate push grants and stored-thread
 * lookups between the backends' types and the daemon's.
 */
#include "daemon/provider_factory.h"

#include <string>
#include <utility>
#include <variant>

#include "auth/host_token_store.h"
#include "auth/token_broker.h"
#include "auth/token_source.h"
#include "core/log.h"
#include "gmail/backend.h"
#include "graph/backend.h"
#include "imap/imap_backend.h"
#include "rest/gmail_http.h"
#include "rest/gmail_tls_transport.h"
#include "rest/graph_http.h"
#include "rest/graph_tls_transport.h"
#include "writer/store_jobs_runtime.h"

namespace orlin::daemon {

namespace {
// Shared tail of the thread lookups. The job is taken by value, so it lives in this coroutine's
// frame after `threads_of` or `owed_threads` has returned; a reference would dangle there.
core::ProviderOp<std::vector<core::ThreadId>> stored_threads_answer(
    writer::store_jobs::RuntimeJob<std::vector<core::ThreadId>> job) {
  auto threads = co_await std::move(job);
  // A store failure is rewrapped as a provider error, so the backend asking for threads deals with
  // one error type.
  if (!threads)
    co_return fail(core::ProviderError::store("stored threads: " + threads.error().display()));
  co_return std::move(*threads);
}
}  // namespace

// An ordinary function, not a coroutine: the job is created during the call itself, and the
// operation handed back comes from `stored_threads_answer`.
core::ProviderOp<std::vector<core::ThreadId>> StoreGraphThreads::threads_of(
    std::vector<core::MessageId> message_ids) const {
  return stored_threads_answer(
      writer::store_jobs::message_threads(writer_, account_id_.text, std::move(message_ids)));
}

core::ProviderOp<std::vector<core::ThreadId>> StoreGraphThreads::owed_threads(
    core::FolderRole folder) const {
  return stored_threads_answer(
      writer::store_jobs::owed_folder_threads(writer_, account_id_.text, std::move(folder)));
}

// Needs its own coroutine because the rows must be reshaped after the wait;
// `stored_threads_answer` passes a result through unchanged.
core::ProviderOp<std::vector<std::pair<core::ThreadId, core::MessageId>>>
StoreGraphThreads::stored_messages(std::vector<core::ThreadId> thread_ids) const {
  auto rows = co_await writer::store_jobs::stored_message_states(writer_, account_id_.text,
                                                                 std::move(thread_ids));
  if (!rows)
    co_return fail(core::ProviderError::store("stored threads: " + rows.error().display()));
  std::vector<std::pair<core::ThreadId, core::MessageId>> out;
  out.reserve(rows->size());
  // One pair per stored row, in the order the store gave them: a thread with three rows appears
  // three times, each time with another row's message id. The ids are moved out, so `rows` is
  // spent afterwards.
  for (auto& m : *rows) out.emplace_back(std::move(m.thread_id), std::move(m.message_id));
  co_return out;
}

// The operations of an account that cannot be used start no I/O; they fail at once with what
// `error()` builds.
core::ProviderOp<void> UnusableAccount::connect() { co_return fail(error()); }
core::ProviderOp<void> UnusableAccount::refresh_token() { co_return fail(error()); }
// The exception among the refusals: there is no connection to close, so tearing the account down
// succeeds instead of reporting the reason again.
core::ProviderOp<void> UnusableAccount::disconnect() {
  co_return Result<void, core::ProviderError>();
}

core::ProviderOp<std::vector<core::ProviderFolder>> UnusableAccount::list_folders() {
  co_return fail(error());
}
core::ProviderOp<std::vector<core::SyncScope>> UnusableAccount::list_sync_scopes() {
  co_return fail(error());
}
// The cursor is ignored and no batch is returned, so a caller gets no new position to save from a
// refused sync.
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

// A factory nothing attached an IMAP backend to (some tests build one so) cannot connect
// an IMAP account; the daemon itself always attaches one.
constexpr std::string_view kNoImapBackend =
    "no IMAP backend is attached to this provider factory; this account cannot connect";

// Gmail push: the Gmail backend's mailbox watch in the push task's terms.
class GmailCloudPush final : public push::CloudPushProvider {
 public:
  explicit GmailCloudPush(std::shared_ptr<gmail::GmailBackend> backend)
      : backend_(std::move(backend)) {}

  push::PushKind kind() const override { return push::PushKind::Gmail; }

  boost::asio::awaitable<Result<push::PushGrant, core::ProviderError>> register_push(
      push::PushBootstrap bootstrap, std::optional<push::PushGrant> current,
      std::int64_t now_ms) override {
    // Stays empty on a first registration; on a renewal it carries the grant in force, so the
    // backend can see what it is replacing.
    std::optional<gmail::PushGrant> previous;
    if (current) previous = to_gmail(*current);
    // Of the bootstrap, Gmail takes the topic alone; the URL, client state and subscription id are
    // fields for the Graph adapter.
    auto granted = co_await backend_->register_push(gmail::PushBootstrap{std::move(bootstrap.topic)},
                                                    std::move(previous), now_ms);
    if (!granted) co_return fail(std::move(granted.error()));
    // The empty second field is the client state, which a Gmail grant does not carry. Both times
    // are passed through as the backend computed them.
    co_return push::PushGrant{std::move(granted->grant_id), std::nullopt, granted->expires_at_ms,
                              granted->renew_at_ms};
  }

  boost::asio::awaitable<Result<void, core::ProviderError>> stop(push::PushGrant grant) override {
    co_return co_await backend_->stop_push(to_gmail(grant));
  }

 private:
  // Reverse of the conversion in `register_push`, used for renewing and for stopping; id and times
  // must survive the round trip unchanged.
  static gmail::PushGrant to_gmail(const push::PushGrant& grant) {
    return gmail::PushGrant{grant.grant_id, std::nullopt, grant.expires_at_ms, grant.renew_at_ms};
  }

  std::shared_ptr<gmail::GmailBackend> backend_;
};

// Microsoft 365 push: the Graph backend's change subscriptions in the push task's terms.
class GraphCloudPush final : public push::CloudPushProvider {
 public:
  explicit GraphCloudPush(std::shared_ptr<graph::GraphBackend> backend)
      : backend_(std::move(backend)) {}

  push::PushKind kind() const override { return push::PushKind::Graph; }

  boost::asio::awaitable<Result<push::PushGrant, core::ProviderError>> register_push(
      push::PushBootstrap bootstrap, std::optional<push::PushGrant> current,
      std::int64_t now_ms) override {
    std::optional<graph::PushGrant> previous;
    if (current) previous = to_graph(*current);
    // The bootstrap is this coroutine's own copy, so its strings can be moved into the Graph form.
    auto granted = co_await backend_->register_push(
        graph::PushBootstrap{std::move(bootstrap.notification_url),
                             std::move(bootstrap.client_state),
                             std::move(bootstrap.subscription_id)},
        std::move(previous), now_ms);
    if (!granted) co_return fail(std::move(granted.error()));
    // The client state is kept in the grant, because `to_graph` has to give it back to the backend
    // on the next renewal or stop.
    co_return push::PushGrant{std::move(granted->id), std::move(granted->client_state),
                              granted->expires_at_ms, granted->renew_at_ms};
  }

  boost::asio::awaitable<Result<void, core::ProviderError>> stop(push::PushGrant grant) override {
    co_return co_await backend_->stop_push(to_graph(grant));
  }

 private:
  // The Graph grant holds a plain string where the common one holds an optional, so a grant
  // without a client state is converted with an empty one.
  static graph::PushGrant to_graph(const push::PushGrant& grant) {
    return graph::PushGrant{grant.grant_id, grant.client_state.value_or(std::string()),
                            grant.expires_at_ms, grant.renew_at_ms};
  }

  std::shared_ptr<graph::GraphBackend> backend_;
};

std::string_view standalone_label(core::OAuthProvider provider) {
  switch (provider) {
    case core::OAuthProvider::Google:
      return "Google";
    case core::OAuthProvider::M365:
      return "Microsoft 365";
  }
  // Reached just for a value outside the enumerators. It agrees with `build_with_sink`, which
  // falls back to the Gmail backend in that case.
  return "Google";
}

// Makes the refusing provider. `make_error` decides which kind of error callers see, for example
// `auth` for a missing token store or `certificate` for a trust refusal.
core::MailProviderPtr unusable(const core::AccountConfig& config, std::string reason,
                               UnusableAccount::ErrorBuilder make_error) {
  // Logged before the next line moves `reason` away.
  log_line(LogComponent::Engined, config.account_id.text + ": " + reason);
  return std::make_shared<UnusableAccount>(config.account_id, std::move(reason), make_error);
}

}  // namespace

BrokeringProviderFactory::BrokeringProviderFactory(std::size_t sync_window, TokenStores stores,
                                                   TrustGate trust_gate)
    : sync_window_(sync_window), stores_(std::move(stores)), trust_gate_(std::move(trust_gate)) {}

void BrokeringProviderFactory::attach_sink(const writer::EventSink& sink) {
  // The first sink wins: `call_once` turns later calls into no-ops, so the store cannot change
  // under accounts already built on it.
  std::call_once(cell_once_, [this, &sink] {
    // The device-local store when one was opened; otherwise, with the host's vault, the
    // host-backed store that asks the host over this sink.
    cell_ = stores_.device_store;
    if (!cell_ && stores_.vault) {
      // The sink is captured by copy, since the host-backed store emits through it long after this
      // call has returned.
      cell_ = stores_.vault->store([sink](core::EngineEvent e) { sink.emit(std::move(e)); });
    }
    // Published last, with release order: a thread that reads true in `token_store` also sees the
    // finished `cell_`. The flag is set even if neither store exists, and `cell_` is then null.
    cell_set_.store(true, std::memory_order_release);
  });
}

// Answers with nothing, rather than an error, for accounts that get no sidecar: host-brokered or
// IMAP accounts, those opened on a separate mailbox address, and ids containing "::".
std::optional<sidecar::SidecarAccess> BrokeringProviderFactory::sidecar_access(
    const core::AccountConfig& config, const writer::EventSink& sink) const {
  // Points into `config`, which outlives the call, so `standalone->provider` can still be read
  // when the result is built.
  const auto* standalone =
      config.oauth ? std::get_if<core::oauth_descriptor::Standalone>(&*config.oauth) : nullptr;
  if (!standalone || config.mailbox_address ||
      config.account_id.text.find("::") != std::string::npos) {
    return std::nullopt;
  }
  // Checked here because `rest_access` hands the store to the token source without looking at it.
  TokenStorePtr store = token_store();
  if (!store) return std::nullopt;
  if (trust_gate_ && !trust_gate_(config)) return std::nullopt;
  auto access = rest_access(config, sink);
  // The refusing provider inside the error is dropped; `unusable` has already logged its reason.
  if (!access) return std::nullopt;
  return sidecar::SidecarAccess{config.account_id.text,
                                config.email,
                                config.display_name,
                                sidecar::SidecarTiming{},
                                access->tokens,
                                std::make_shared<sidecar::StoredTokenScopes>(
                                    config.account_id.text, std::move(store)),
                                std::make_shared<sidecar::TlsSidecarNet>(access->trust),
                                standalone->provider};
}

// Null has two meanings callers treat alike: `attach_sink` has not finished yet, or it found no
// store to use. The acquire load makes reading `cell_` without a lock valid.
TokenStorePtr BrokeringProviderFactory::token_store() const {
  if (!cell_set_.load(std::memory_order_acquire)) return nullptr;
  return cell_;
}

// Composes the refusal for a standalone sign-in. `build_with_sink` calls it after finding no
// store, so the second reason is the usual one; the first applies if a store is present by the
// time it is looked up again.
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

// Checks run from general to specific: trust gate, then IMAP or OAuth, then the token store. Each
// refusal comes back as a provider, so the caller can start the account normally and let it report
// the reason.
core::MailProviderPtr BrokeringProviderFactory::build_with_sink(const core::AccountConfig& config,
                                                                const writer::EventSink& sink) {
  if (trust_gate_) {
    if (auto trusted = trust_gate_(config); !trusted) {
      return unusable(config, std::move(trusted.error()), &core::ProviderError::certificate);
    }
  }
  if (!config.oauth) {
    if (!imap_) {
      return unusable(config, std::string(kNoImapBackend), &core::ProviderError::unsupported);
    }
    // The trust hook is optional; without one, a default-constructed result goes through the same
    // check.
    auto trust = imap_->trust ? imap_->trust(config) : Result<auth::AccountTrustPtr, std::string>();
    if (!trust)
      return unusable(config, std::move(trust.error()), &core::ProviderError::certificate);
    return build_imap(config, std::move(*trust));
  }
  const core::OAuthProvider provider = core::provider_of(*config.oauth);
  // Only standalone sign-ins are stopped here. Host-brokered ones need no token store, and
  // `rest_access` checks their broker.
  if (std::holds_alternative<core::oauth_descriptor::Standalone>(*config.oauth) && !token_store()) {
    return standalone_unavailable(config, standalone_label(provider));
  }
  switch (provider) {
    case core::OAuthProvider::Google:
      return build_gmail(config, sink);
    case core::OAuthProvider::M365:
      return build_graph(config, sink);
  }
  return build_gmail(config, sink);
}

// Requires `config.oauth` to be set: it is dereferenced unchecked, and the callers test it first.
// The error side is a ready-made refusing provider, which the mail builders return as it is.
Result<BrokeringProviderFactory::RestAccess, core::MailProviderPtr>
BrokeringProviderFactory::rest_access(const core::AccountConfig& config,
                                      const writer::EventSink& sink) const {
  // Without trust settings in the account, a default `AccountTrust` is used, so the transports
  // receive a valid pointer either way.
  auto trust = std::make_shared<const auth::AccountTrust>();
  if (config.trust) {
    auto read = auth::read_account_trust(*config.trust);
    if (!read) {
      return fail(
          unusable(config, std::move(read.error().text), &core::ProviderError::certificate));
    }
    trust = std::move(*read);
  }
  if (const auto* standalone = std::get_if<core::oauth_descriptor::Standalone>(&*config.oauth)) {
    // Mail, push and sidecar each get a token source of their own for one account; passing the
    // factory's `refresh_locks_` to all of them gives them a common set of locks.
    auto tokens = auth::make_standalone_token_source(config.account_id.text, *standalone,
                                                     token_store(), trust, refresh_locks_);
    return RestAccess{std::move(trust), std::move(tokens)};
  }
  if (!stores_.broker) {
    return fail(unusable(config,
                         "the host token broker is unavailable; this account cannot connect",
                         &core::ProviderError::auth));
  }
  // Nothing is fetched yet: the source holds a fetcher bound to this account id, with its own copy
  // of the sink for asking the host later.
  auth::AccessTokenSourcePtr tokens =
      std::make_shared<auth::BrokeredTokenSource>(stores_.broker->fetcher(
          config.account_id.text, [sink](core::EngineEvent e) { sink.emit(std::move(e)); }));
  return RestAccess{std::move(trust), std::move(tokens)};
}

core::MailProviderPtr BrokeringProviderFactory::build_gmail(const core::AccountConfig& config,
                                                            const writer::EventSink& sink) const {
  auto access = rest_access(config, sink);
  if (!access) return std::move(access.error());
  auto tls = std::make_shared<rest::gmail::TlsHttpTransport>();
  // Trust is set while `tls` is still held here; the next statement moves it into the token-adding
  // transport.
  tls->with_trust(access->trust);
  auto transport = std::make_shared<rest::gmail::TokenSourcedTransport>(std::move(access->tokens),
                                                                        std::move(tls));
  auto backend = std::make_shared<gmail::GmailBackend>(config.account_id, std::move(transport),
                                                       config.mailbox_address);
  backend->set_thread_chunk(backend_sync_window());
  return backend;
}

core::MailProviderPtr BrokeringProviderFactory::build_graph(const core::AccountConfig& config,
                                                            const writer::EventSink& sink) const {
  auto access = rest_access(config, sink);
  if (!access) return std::move(access.error());
  auto tls = std::make_shared<rest::graph::TlsHttpTransport>();
  tls->with_trust(access->trust);
  auto transport = std::make_shared<rest::graph::TokenSourcedTransport>(std::move(access->tokens),
                                                                        std::move(tls));
  auto backend = std::make_shared<graph::GraphBackend>(config.account_id, std::move(transport),
                                                       config.mailbox_address);
  backend->set_sync_window(backend_sync_window());
  // This is the account's own email, given separately from `mailbox_address`, which the
  // constructor received and which may name another mailbox.
  backend->set_own_address(config.email);
  // Optional hook: without it the backend runs with no view of the threads already stored.
  if (graph_threads_) backend->set_stored_threads(graph_threads_(config.account_id));
  return backend;
}

namespace {
imap::ImapSecurity imap_security(core::TransportSecurity s) {
  switch (s) {
    case core::TransportSecurity::Tls:
      return imap::ImapSecurity::Tls;
    case core::TransportSecurity::Starttls:
      return imap::ImapSecurity::StartTls;
    case core::TransportSecurity::None:
      return imap::ImapSecurity::None;
  }
  // An unexpected value falls back to encryption, not to plain text; `smtp_security` does the same
  // with STARTTLS.
  return imap::ImapSecurity::Tls;
}
imap::SmtpSecurity smtp_security(core::TransportSecurity s) {
  switch (s) {
    case core::TransportSecurity::Tls:
      return imap::SmtpSecurity::Tls;
    case core::TransportSecurity::Starttls:
      return imap::SmtpSecurity::StartTls;
    case core::TransportSecurity::None:
      return imap::SmtpSecurity::None;
  }
  return imap::SmtpSecurity::StartTls;
}
}  // namespace

// Requires `imap_` to be attached, which `build_with_sink` checks before calling.
core::MailProviderPtr BrokeringProviderFactory::build_imap(const core::AccountConfig& config,
                                                           auth::AccountTrustPtr trust) const {
  imap::ImapConfig imap_config;
  imap_config.host = config.imap.host;
  imap_config.port = config.imap.port;
  imap_config.security = imap_security(config.imap.security);
  imap_config.username = config.imap.username;
  imap_config.password = config.imap.password.expose();
  imap_config.smtp_host = config.smtp.host;
  imap_config.smtp_port = config.smtp.port;
  // SMTP logs in with the IMAP credentials `smtp_plan` gives, under the security it allows.
  const SmtpPlan plan = smtp_plan(config, imap_->allow_plaintext_smtp);
  // Uses the plan's security, not the configured one: SMTP set to `None` with plaintext disallowed
  // arrives here as `Starttls`. The IMAP side above is taken from the configuration unchanged.
  imap_config.smtp_security = smtp_security(plan.security);
  // Copied once the SMTP host, port and security are filled in, so both configurations agree on
  // them; a field set on `imap_config` later would be missing from the copy.
  imap::ImapConfig smtp_config = imap_config;
  smtp_config.username = plan.username;
  smtp_config.password = plan.password.expose();
  imap::ImapIndexStorePtr index =
      imap_->index_store ? imap_->index_store(config.account_id) : nullptr;
  auto backend = imap::build_imap_backend(imap_->executor, config.account_id,
                                          std::move(imap_config), std::move(smtp_config),
                                          std::move(trust),
                                          imap_->clock ? *imap_->clock : core::real_clock(),
                                          backend_sync_window(), std::move(index));
  if (imap_->parse_pool) backend->set_parse_pool(*imap_->parse_pool);
  return backend;
}

// Mirrors the checks of `build_with_sink` but reports a refusal as text, since a refusing mail
// provider would be no use to the push task.
Result<CloudPushProviderPtr, std::string> BrokeringProviderFactory::build_cloud_push(
    const core::AccountConfig& config, const writer::EventSink& sink) {
  if (trust_gate_) {
    if (auto trusted = trust_gate_(config); !trusted) return fail(std::move(trusted.error()));
  }
  if (!config.oauth) {
    return fail(std::string("cloud push needs Gmail or Microsoft 365 OAuth; IMAP keeps IDLE"));
  }
  // Has to precede `rest_access`, which would build a token source on a null store without
  // complaint.
  if (std::holds_alternative<core::oauth_descriptor::Standalone>(*config.oauth) && !token_store()) {
    return fail(std::string("the account's OAuth token store is unavailable"));
  }
  // The push side is a second instance of the account's REST backend.
  if (!std::holds_alternative<core::oauth_descriptor::Standalone>(*config.oauth) &&
      !stores_.broker) {
    return fail(std::string("the host token broker is unavailable; this account cannot connect"));
  }
  auto access = rest_access(config, sink);
  if (!access) {
    // With store and broker already checked, what can still fail is reading the account's trust
    // settings. The reason is recovered from the refusing provider that carries it.
    const auto* refused = dynamic_cast<const UnusableAccount*>(access.error().get());
    return fail(refused ? refused->reason() : std::string("cloud push cannot start"));
  }
  if (core::provider_of(*config.oauth) == core::OAuthProvider::Google) {
    auto tls = std::make_shared<rest::gmail::TlsHttpTransport>();
    tls->with_trust(access->trust);
    auto transport = std::make_shared<rest::gmail::TokenSourcedTransport>(
        std::move(access->tokens), std::move(tls));
    // The sync window is left unset: the push adapter calls nothing but `register_push` and
    // `stop_push`. The mailbox address is still passed, so push concerns the same mailbox as the
    // mail backend.
    auto backend = std::make_shared<gmail::GmailBackend>(config.account_id, std::move(transport),
                                                         config.mailbox_address);
    return CloudPushProviderPtr(std::make_shared<GmailCloudPush>(std::move(backend)));
  }
  auto tls = std::make_shared<rest::graph::TlsHttpTransport>();
  tls->with_trust(access->trust);
  auto transport = std::make_shared<rest::graph::TokenSourcedTransport>(std::move(access->tokens),
                                                                        std::move(tls));
  // For the same reason the own address and stored-thread lookup that `build_graph` sets are
  // omitted here.
  auto backend = std::make_shared<graph::GraphBackend>(config.account_id, std::move(transport),
                                                       config.mailbox_address);
  return CloudPushProviderPtr(std::make_shared<GraphCloudPush>(std::move(backend)));
}

// Decides how outgoing mail connects and logs in, with no side effects, so the rule can be checked
// apart from any backend.
SmtpPlan smtp_plan(const core::AccountConfig& config, bool allow_plaintext_smtp) {
  SmtpPlan plan;
  plan.security = config.smtp.security;
  // Raises just one case: `None` becomes `Starttls` unless plaintext is allowed. `Tls` and
  // `Starttls` pass through whatever the flag says.
  if (plan.security == core::TransportSecurity::None && !allow_plaintext_smtp) {
    plan.security = core::TransportSecurity::Starttls;
  }
  // The outgoing server's own login is never used: hosts commonly leave placeholders there.
  plan.username = config.imap.username;
  plan.password = config.imap.password;
  return plan;
}

}  // namespace orlin::daemon
