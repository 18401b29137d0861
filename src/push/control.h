#pragma once
// The host's four cloud-push commands: installing the relay credential, starting push for an
// account, stopping it, and passing on Graph lifecycle notifications.
//
// `CloudPushControl` keeps the daemon's one relay credential and the running push of each
// account (`CloudTask`). It is used by the read loop only (one command at a time) and never
// waits on the network: the provider is built synchronously, the supervisor is spawned,
// lifecycle events are offered without waiting, and a stop is answered by a detached task
// once the teardown has ended. Every command is answered with `task_result`.
//
// What it needs from the rest of the daemon comes in through `CloudPushDeps`: the engine's
// account table (an account's email), the account task's channel (the shell's account
// handles) and the provider factory's push provider.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "account/account_msg.h"
#include "account/cadence.h"
#include "core/protocol/account.h"
#include "core/protocol/commands.h"
#include "core/runtime.h"
#include "push/push_task.h"
#include "push/relay_client.h"
#include "writer/sink.h"

namespace orlin::push {

struct CloudPushDeps {
  // The email of the account the engine knows under this id; none when it knows none.
  std::function<std::optional<std::string>(const std::string& account_id)> account_email;
  // The channel of the account's running task; none without one.
  std::function<std::optional<account::AccountSender>(const std::string& account_id)> account_task;
  // The account's push provider, or why it has none.
  std::function<Result<CloudPushProviderPtr, std::string>(const core::AccountConfig&)> provider;
};

// Makes the transport of one push over the shared credential.
using RelayTransportMaker = std::function<rest::HttpsTransportPtr(RelayCredentialPtr)>;

class CloudPushControl {
 public:
  // `clock` must outlive every push. Without a maker, pushes use `RelayTransport` over the
  // TLS transport with the compiled-in trust.
  CloudPushControl(account::AppActivity activity, writer::EventSink sink, core::Clock& clock,
                   RelayTransportMaker make_transport = {});
  ~CloudPushControl();
  CloudPushControl(const CloudPushControl&) = delete;
  CloudPushControl& operator=(const CloudPushControl&) = delete;

  void set_credential(const core::client_command::SetPushRelayCredential& c);
  void start(const boost::asio::any_io_executor& ex, const core::client_command::StartCloudPush& c,
             const CloudPushDeps& deps);
  void stop(const boost::asio::any_io_executor& ex, const core::client_command::StopCloudPush& c,
            const CloudPushDeps& deps);
  void lifecycle(const core::client_command::CloudPushLifecycle& c);

  // The account's task is gone for good (the account was removed): its push ends the
  // provider registration, and its push health is removed without an event.
  void account_removed(const boost::asio::any_io_executor& ex, const std::string& account_id);
  // Shutdown: every push deletes its relay session and keeps its provider registration;
  // waits for each. Failures are written to standard error.
  boost::asio::awaitable<void> release_all();

  bool is_running(const std::string& account_id) const;
  const RelayCredentialPtr& credential() const { return credential_; }

 private:
  void answer(std::uint64_t request_id, std::optional<std::string> error) const;

  RelayCredentialPtr credential_ = std::make_shared<RelayCredential>();
  account::AppActivity activity_;
  writer::EventSink sink_;
  core::Clock& clock_;
  RelayTransportMaker make_transport_;
  std::map<std::string, std::optional<CloudTask>, std::less<>> tasks_;
};

}  // namespace orlin::push
