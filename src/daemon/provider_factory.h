#pragma once
// The maker of every account's mail provider, and the stand-by provider of an account that
// cannot be served.
//
// `ProviderFactory::build_with_sink` never fails. An account whose trust settings are
// refused, a standalone OAuth account without a token store, and (in this build) every
// account whose backend is not compiled in gets an `UnusableAccount`: a `MailProvider`
// whose server operations fail with the stored reason, every time and without touching the
// network. Its account task therefore runs, reports the reason through its normal failure
// path and waits for the host to send a corrected `add_account`. One line on standard
// error says why, once per build.
//
// The choice of backend: no `oauth` descriptor means IMAP and SMTP; a brokered or standalone
// descriptor means the Gmail REST API ("google") or Microsoft Graph ("m365"). A Gmail
// account gets the Gmail backend over the Gmail TLS transport with its trust, and the
// host's token broker (brokered) or the token store (standalone) as its token source.
// A Microsoft 365 account gets the Graph backend over the Graph TLS transport in the same
// way, with the daemon's sync window. The
// decisions that do not need a backend (SMTP security and credentials, the sync window,
// the standalone token-store check) are made here already.
//
// `build_cloud_push` makes the separate provider of an OAuth account's cloud push task, or
// says why there is none; it writes nothing, since the cloud-push control reports the text.
//
// Thread safety: shared by the serve loop, command routing and later the cloud-push
// control, which may build from different tasks at once. Nothing changes after creation
// except the token-store cell, which is set once by the first `attach_sink`.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/account_trust.h"
#include "auth/token_source.h"
#include "core/protocol/account.h"
#include "core/provider/error.h"
#include "core/provider/provider.h"
#include "core/result.h"
#include "core/runtime.h"
#include "graph/stored_threads.h"
#include "imap/index_store.h"
#include "push/cloud_push.h"
#include "sidecar/sidecar_sync.h"
#include "writer/sink.h"
#include "writer/store_writer.h"

namespace orlin::auth {
class TokenStore;               // where OAuth tokens live (host vault, keychain, file)
class TokenBrokerRegistry;      // pairs the host's provide_token answers with their requests
class OAuthTokenStoreRegistry;  // the same for the host vault's stored-token answers
}  // namespace orlin::auth

namespace orlin::daemon {

using TokenStorePtr = std::shared_ptr<auth::TokenStore>;

// The push side of a Gmail or Microsoft 365 account (watch, subscriptions), built apart from
// the account task's own provider.
using CloudPushProvider = push::CloudPushProvider;
using CloudPushProviderPtr = push::CloudPushProviderPtr;

// The stand-by provider of an account that cannot be served. Operations that would need
// the server fail with `make_error(reason)`; `disconnect` succeeds; the rest keep the
// interface's defaults (no push, no quota, refused rules, ...).
class UnusableAccount final : public core::MailProvider {
 public:
  using ErrorBuilder = core::ProviderError (*)(std::string);

  UnusableAccount(core::AccountId account_id, std::string reason, ErrorBuilder make_error)
      : account_id_(std::move(account_id)), reason_(std::move(reason)), make_error_(make_error) {}

  const std::string& reason() const { return reason_; }

  const core::AccountId& account_id() const override { return account_id_; }
  core::ProviderOp<void> connect() override;
  core::ProviderOp<void> refresh_token() override;
  core::ProviderOp<void> disconnect() override;
  core::ProviderOp<std::vector<core::ProviderFolder>> list_folders() override;
  core::ProviderOp<std::vector<core::SyncScope>> list_sync_scopes() override;
  core::ProviderOp<core::SyncBatch> sync(std::optional<core::SyncCursor> cursor) override;
  core::ProviderOp<std::vector<core::Message>> fetch_thread_messages(
      core::ThreadId thread_id) override;
  core::ProviderOp<std::vector<std::uint8_t>> fetch_attachment(core::MessageId message_id,
                                                               std::string attachment_id) override;
  core::ProviderOp<void> execute_task(core::MailTask task) override;
  core::ProviderOp<std::vector<core::ThreadHeader>> search(std::string query) override;

 private:
  core::ProviderError error() const { return make_error_(reason_); }

  core::AccountId account_id_;
  std::string reason_;
  ErrorBuilder make_error_;
};

// The account's trust settings accepted, or the complete refusal text ("the TLS trust
// settings for ... — the account was refused").
using TrustGate = std::function<Result<void, std::string>(const core::AccountConfig&)>;

// Which OAuth token store the process has, fixed at start-up.
struct TokenStores {
  // The host's vault is the token store (no device-local store was asked for).
  bool host_vault = false;
  // The device-local store, when one was asked for and opened.
  TokenStorePtr device_store;
  // With the host's vault: the registry its reads wait in (the store itself is made when
  // the event sink is attached).
  std::shared_ptr<auth::OAuthTokenStoreRegistry> vault;
  // Always one per daemon: the registry brokered token requests wait in.
  std::shared_ptr<auth::TokenBrokerRegistry> broker;
};

class ProviderFactory {
 public:
  virtual ~ProviderFactory() = default;
  // A new, not yet connected provider for the account; never fails.
  virtual core::MailProviderPtr build_with_sink(const core::AccountConfig& config,
                                                const writer::EventSink& sink) = 0;
  // A new push provider for the account, or why it cannot have one (nothing is written to
  // standard error): refused trust settings, an IMAP account (which keeps IDLE), a standalone
  // account without a token store.
  virtual Result<CloudPushProviderPtr, std::string> build_cloud_push(
      const core::AccountConfig& config, const writer::EventSink& sink) = 0;
  // Fills the token-store cell; only the first call has an effect. Called once by the serve
  // loop before any account is built.
  virtual void attach_sink(const writer::EventSink& sink) = 0;
  // Where command routing hands the host's token answers (none: they are dropped).
  virtual std::shared_ptr<auth::TokenBrokerRegistry> token_broker() const { return nullptr; }
  virtual std::shared_ptr<auth::OAuthTokenStoreRegistry> token_vault() const { return nullptr; }
};

// What an IMAP account's backend needs from the daemon: the executor its session runs on,
// the clock, the account's TLS trust and, when the daemon has a store, the account's
// persisted message index. Until it is attached, IMAP accounts stay unusable.
struct ImapWiring {
  boost::asio::any_io_executor executor;
  core::Clock* clock = nullptr;  // must outlive every backend
  std::function<Result<auth::AccountTrustPtr, std::string>(const core::AccountConfig&)> trust;
  std::function<imap::ImapIndexStorePtr(const core::AccountId&)> index_store;  // may be empty
  bool allow_plaintext_smtp = false;
  // Where IMAP backends parse the bodies of a window read ahead (none: as its threads are read).
  std::optional<core::BlockingPool> parse_pool;
};

// The threads a Microsoft 365 account's messages are stored under, as its Graph backend asks
// for them: each lookup is one store job, made when it is called (so it outlives the
// adapter), and a store failure is a `Store` provider error "stored threads: " + the store
// error's text. No mutable state; shared by any number of tasks.
class StoreGraphThreads final : public graph::StoredThreads {
 public:
  StoreGraphThreads(core::AccountId account_id, writer::StoreWriter writer)
      : account_id_(std::move(account_id)), writer_(std::move(writer)) {}

  core::ProviderOp<std::vector<core::ThreadId>> threads_of(
      std::vector<core::MessageId> message_ids) const override;
  core::ProviderOp<std::vector<core::ThreadId>> owed_threads(
      core::FolderRole folder) const override;
  core::ProviderOp<std::vector<std::pair<core::ThreadId, core::MessageId>>> stored_messages(
      std::vector<core::ThreadId> thread_ids) const override;

 private:
  core::AccountId account_id_;
  writer::StoreWriter writer_;
};

// Makes the stored-thread lookup of one account.
using GraphThreadsMaker = std::function<graph::StoredThreadsPtr(const core::AccountId&)>;

class BrokeringProviderFactory final : public ProviderFactory {
 public:
  // IMAP accounts get an `imap::ImapBackend` from then on. Call before accounts are built.
  void attach_imap(ImapWiring wiring) { imap_ = std::move(wiring); }
  // Microsoft 365 accounts' backends look up the stored threads of messages deleted on the
  // server through what this makes, from then on (without it they do not). Call before
  // accounts are built.
  void attach_graph_threads(GraphThreadsMaker make) { graph_threads_ = std::move(make); }

  BrokeringProviderFactory(std::size_t sync_window, TokenStores stores, TrustGate trust_gate);

  core::MailProviderPtr build_with_sink(const core::AccountConfig& config,
                                        const writer::EventSink& sink) override;
  Result<CloudPushProviderPtr, std::string> build_cloud_push(
      const core::AccountConfig& config, const writer::EventSink& sink) override;
  void attach_sink(const writer::EventSink& sink) override;
  std::shared_ptr<auth::TokenBrokerRegistry> token_broker() const override {
    return stores_.broker;
  }
  std::shared_ptr<auth::OAuthTokenStoreRegistry> token_vault() const override {
    return stores_.vault;
  }

  // The window every backend gets: the configured one, or 1 when that is 0.
  std::size_t backend_sync_window() const { return sync_window_ == 0 ? 1 : sync_window_; }
  // The token store of standalone accounts, once attached (null: none).
  TokenStorePtr token_store() const;
  // What the calendar and contacts sidecars of a standalone account's own mailbox (no
  // delegated mailbox, no "::" in its id) ride on: the account's trust and the token source
  // its mail backend refreshes through. None for every other account, without a token
  // store, or when the account's trust settings are refused.
  std::optional<sidecar::SidecarAccess> sidecar_access(const core::AccountConfig& config,
                                                       const writer::EventSink& sink) const;

 private:
  // "<label> sign-in for <email> cannot be used because <why>; sign in again (token store
  // unavailable)", reported on standard error; Auth errors.
  core::MailProviderPtr standalone_unavailable(const core::AccountConfig& config,
                                               std::string_view label) const;
  // What a REST backend connects with: the account's trust and its token source (the
  // host's broker, or the token store for a standalone sign-in). On failure, the unusable
  // provider that says why.
  struct RestAccess {
    auth::AccountTrustPtr trust;
    auth::AccessTokenSourcePtr tokens;
  };
  Result<RestAccess, core::MailProviderPtr> rest_access(const core::AccountConfig& config,
                                                        const writer::EventSink& sink) const;
  // The Gmail backend of a Gmail account, over the Gmail transport.
  core::MailProviderPtr build_gmail(const core::AccountConfig& config,
                                    const writer::EventSink& sink) const;
  // The Graph backend of a Microsoft 365 account, over the Graph transport with the same
  // trust and token sources.
  core::MailProviderPtr build_graph(const core::AccountConfig& config,
                                    const writer::EventSink& sink) const;
  // The IMAP backend of an account, once `attach_imap` was called.
  core::MailProviderPtr build_imap(const core::AccountConfig& config,
                                   auth::AccountTrustPtr trust) const;

  std::size_t sync_window_;
  std::optional<ImapWiring> imap_;
  GraphThreadsMaker graph_threads_;  // may be empty
  TokenStores stores_;
  TrustGate trust_gate_;
  std::once_flag cell_once_;
  std::atomic<bool> cell_set_{false};
  TokenStorePtr cell_;  // written once under cell_once_, read only after cell_set_
  // One refresh at a time per account across every source this factory makes for it. The
  // locks' channels are bound to the runtime's executor, so they live with the factory (which
  // the serve loop owns) and never past the runtime.
  std::shared_ptr<auth::RefreshLocks> refresh_locks_ = std::make_shared<auth::RefreshLocks>();
};

// What an IMAP account's SMTP session uses, decided without the session itself.
struct SmtpPlan {
  core::TransportSecurity security = core::TransportSecurity::Starttls;
  std::string username;
  core::Secret password;
  bool operator==(const SmtpPlan&) const = default;
};

// SMTP security "none" stays "none" only with plain-text SMTP allowed (the session then
// still refuses a host that is not the loopback); otherwise it becomes STARTTLS. SMTP logs
// in with the IMAP username and password; the SMTP server's own are ignored.
SmtpPlan smtp_plan(const core::AccountConfig& config, bool allow_plaintext_smtp);

}  // namespace orlin::daemon
