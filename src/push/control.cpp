/*
 * Carries out the host's push commands against one table of running pushes, with a slot for each
 * account. A start passes a row of checks, builds the provider and the push, and launches a worker
 * into the slot; a stop or a removal takes the worker's handle out, frees the slot at once and
 * leaves the waiting to a detached task. Commands are answered through the event sink with their
 * request id. Shutdown empties the whole table and is the one operation here that waits.
 */
#include "push/control.h"

#include "core/log.h"
#include "core/protocol/events.h"
#include "core/text.h"

namespace orlin::push {
namespace asio = boost::asio;
namespace cc = core::client_command;
namespace ev = core::engine_event;

CloudPushControl::CloudPushControl(account::AppActivity activity, writer::EventSink sink,
                                   core::Clock& clock, RelayTransportMaker make_transport)
    : activity_(std::move(activity)),
      sink_(std::move(sink)),
      clock_(clock),
      make_transport_(std::move(make_transport)) {
  // The maker is handed the shared credential itself, so pushes launched earlier hold the same
  // object that a later `set_credential` changes.
  if (!make_transport_) {
    make_transport_ = [](RelayCredentialPtr credential) {
      return std::make_shared<RelayTransport>(std::move(credential));
    };
  }
}

// Tasks still held here are dropped: each releases its relay session by itself.
CloudPushControl::~CloudPushControl() = default;

void CloudPushControl::answer(std::uint64_t request_id, std::optional<std::string> error) const {
  // Must be read before the error is moved into the result.
  const bool ok = !error.has_value();
  sink_.emit(ev::TaskResult{request_id, ok, std::move(error)});
}

// A worker that has ended keeps its slot until the next start, stop or removal, so finding an
// entry is not enough.
bool CloudPushControl::is_running(const std::string& account_id) const {
  auto it = tasks_.find(account_id);
  return it != tasks_.end() && it->second && it->second->is_running();
}

void CloudPushControl::set_credential(const cc::SetPushRelayCredential& c) {
  auto set = credential_->set(c.relay_origin, c.relay_bearer);
  answer(c.request_id, set ? std::nullopt : std::optional<std::string>(std::move(set.error())));
}

// The first check that fails answers the command and leaves the table as it was. The checks also
// come before the test for a running push, so a malformed command is refused even while one runs.
void CloudPushControl::start(const asio::any_io_executor& ex, const cc::StartCloudPush& c,
                             const CloudPushDeps& deps) {
  const core::AccountConfig& config = c.config;
  const std::string& id = config.account_id.text;
  auto refuse = [&](std::string text) { answer(c.request_id, std::move(text)); };
  const auto email = deps.account_email(id);
  if (!email) return refuse("push account not registered");
  if (*email != config.email) {
    return refuse("push account configuration does not match the local account");
  }
  if (!config.oauth) return refuse("cloud push needs a Gmail or Microsoft 365 account; IMAP keeps IDLE");
  // Either sign is enough: an id such as `a::b` is refused even when the configuration has no
  // mailbox address.
  if (config.mailbox_address || id.find("::") != std::string::npos) {
    return refuse("shared and delegated mailboxes stay on polling");
  }
  if (!safe_id(c.relay_account_id)) return refuse("relay account id is malformed");
  auto origin = credential_->origin();
  if (!origin) return refuse(std::string(kCredentialMissing));
  auto account = deps.account_task(id);
  if (!account) return refuse("push account loop absent");
  // A running push keeps its relay account id and origin.
  if (is_running(id)) return answer(c.request_id, std::nullopt);
  // Built only once it is known that no push is running, so a repeated start costs nothing.
  auto provider = deps.provider(config);
  if (!provider) return refuse(std::move(provider.error()));
  auto push = CloudPush::make(make_transport_(credential_), std::move(*provider),
                              std::move(*origin), c.relay_account_id, clock_);
  if (!push) return refuse(std::move(push.error()));
  // Replacing a finished task's slot drops it, which releases whatever it still held.
  tasks_[id] = launch_cloud_push(ex, std::shared_ptr<CloudPush>(std::move(*push)),
                                 PushReporting{id, std::move(*account), activity_, sink_}, clock_);
  // Success means that the worker was launched. The relay session is created later, in its first
  // step, and failures there don't reach this answer.
  answer(c.request_id, std::nullopt);
}

void CloudPushControl::stop(const asio::any_io_executor& ex, const cc::StopCloudPush& c,
                            const CloudPushDeps& deps) {
  const std::string reason(core::trim_white_space(c.reason));
  if (reason.empty()) return answer(c.request_id, "stop_cloud_push needs a user-facing reason");
  const std::string& id = c.account_id.text;
  if (!deps.account_task(id)) return answer(c.request_id, "push account not registered");
  // Stays empty when the account has no push; the stop is still passed on below, since the command
  // needs its answer.
  std::optional<SupervisorHandle> handle;
  if (auto it = tasks_.find(id); it != tasks_.end()) {
    handle = begin_stop_cloud(it->second, PushStop::Unregister);
    // The slot is freed before the teardown has ended, so from here on `is_running` is false and a
    // new start is not held back by the old worker.
    tasks_.erase(it);
  }
  finish_stop_cloud(ex, std::move(handle), id, reason, activity_, sink_, c.request_id);
}

void CloudPushControl::lifecycle(const cc::CloudPushLifecycle& c) {
  auto it = tasks_.find(c.account_id.text);
  if (it == tasks_.end() || !it->second || !it->second->is_running()) {
    return answer(c.request_id, "no push worker is running for this account");
  }
  // The event is offered without waiting, because the read loop must not block on a busy worker. A
  // refused event is not kept here; the host has to send it again.
  if (!it->second->lifecycle.try_send(c.event)) {
    return answer(c.request_id, "push worker is busy; the signal will be re-sent");
  }
  answer(c.request_id, std::nullopt);
}

void CloudPushControl::account_removed(const asio::any_io_executor& ex,
                                       const std::string& account_id) {
  auto it = tasks_.find(account_id);
  if (it == tasks_.end()) return;
  auto handle = begin_stop_cloud(it->second, PushStop::Unregister);
  tasks_.erase(it);
  // No reason and no request id: nobody asked for this stop, so there is no command to answer.
  finish_stop_cloud(ex, std::move(handle), account_id, std::nullopt, activity_, sink_,
                    std::nullopt);
}

asio::awaitable<void> CloudPushControl::release_all() {
  std::vector<SupervisorHandle> handles;
  // All pushes are told to stop before the first one is waited for, so the teardowns overlap.
  // Joining inside this loop would add up their times.
  for (auto& [id, slot] : tasks_) {
    if (auto handle = begin_stop_cloud(slot, PushStop::Release)) handles.push_back(std::move(*handle));
  }
  tasks_.clear();
  for (auto& handle : handles) {
    auto joined = co_await handle.join();
    // Two kinds of failure: no join result means that the supervisor itself failed, while a text
    // inside the result is a release that ended with an error. Neither keeps the remaining handles
    // from being joined.
    if (!joined) {
      log_line(LogComponent::Engined, "push worker supervisor failed on shutdown");
    } else if (*joined) {
      log_line(LogComponent::Engined, "push release on shutdown: " + **joined);
    }
  }
}

}  // namespace orlin::push
