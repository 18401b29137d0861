/*
 * Turns one client command into reply events and a DispatchEffect. The command's type selects an
 * overload of Handler::operator(), which works through the engine, emits its replies to the sink
 * and returns an effect: fx::Handled when nothing is left to do, or one that carries work back to
 * the caller, such as a prepared calendar write. The helpers in engine_detail give the overloads a
 * common form for success and failure replies and a common test for blank ids.
 */
#pragma once
// The engine's per-command handler, shared by the files that define its overloads (one file
// per command family). Private to the engine: only engine*.cpp include it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.h"
#include "daemon/engine.h"

namespace orlin::daemon {

namespace asio = boost::asio;
namespace cc = core::client_command;
namespace ev = core::engine_event;
namespace fx = dispatch_effect;

namespace engine_detail {

// Only emits the reply; it does not end the command. The caller still has to return an effect, and
// must not send a second result for the same request.
inline void refuse(const writer::EventSink& sink, std::uint64_t request_id, std::string text) {
  sink.emit(ev::TaskResult{request_id, false, std::move(text)});
}

inline void succeed(const writer::EventSink& sink, std::uint64_t request_id) {
  sink.emit(ev::TaskResult{request_id, true, std::nullopt});
}

// An id made only of white space counts as missing, so "  " is refused just like an empty one.
inline bool is_blank(std::string_view s) { return core::trim_white_space(s).empty(); }

// The kind of a stored account: a shared mailbox is addressed as "owner::mailbox".
inline core::MailboxKind kind_of(std::string_view account_id) {
  // The separator may stand anywhere, and neither side of it is checked: "a@x::team" is Shared and
  // "a@x" is Primary.
  return account_id.find("::") != std::string_view::npos ? core::MailboxKind::Shared
                                                         : core::MailboxKind::Primary;
}

// Leaves out the stored configuration and timestamp, so what the store keeps about the server does
// not reach the host through this type.
inline core::CalendarAccountWire account_wire(const store::CalendarAccountRecord& r) {
  return core::CalendarAccountWire{r.account_id, r.provider, r.write_enabled, r.email,
                                   r.display_name};
}

}  // namespace engine_detail

// Holds references only and owns nothing. The overloads are coroutines that use these members
// after suspending, so the handler, the engine and the sink must all outlive the returned
// awaitable. Commands are taken by value for the same reason: the coroutine keeps its own copy,
// where a reference could dangle.
struct Engine::Handler {
  Engine& e;
  const writer::EventSink& sink;
  using Effect = asio::awaitable<DispatchEffect>;

  bool known(const core::AccountId& id) const { return e.has_account(id.text); }
  // Sends the standard reply for an account that is not registered. Like refuse, it does not stop
  // the caller, which has to return an effect itself.
  void unknown(std::uint64_t request_id, const core::AccountId& id) const {
    sink.emit(engine::unknown_account_result(request_id, id.text));
  }

  // ---- routed to account tasks ----
  Effect operator()(cc::ListThreads c);
  Effect operator()(cc::FetchThread c);
  Effect operator()(cc::FetchMessage c);
  Effect operator()(cc::ExecuteTask c);
  Effect operator()(cc::ExecuteAutomatedTask c);
  Effect operator()(cc::Search c);
  Effect operator()(cc::Reconnect c);
  Effect operator()(cc::WakeAccount c);
  Effect operator()(cc::TestAccount c);
  Effect operator()(cc::FetchAttachment c);
  Effect operator()(cc::ExtractAttachment c);
  Effect operator()(cc::ExportRawMessage c);
  Effect operator()(cc::StartImport c);
  Effect operator()(cc::CancelImport c);

  // ---- server rules, out-of-office, signature: behind the rules scope ----
  Effect operator()(cc::ListRules c);
  Effect operator()(cc::CreateRule c);
  Effect operator()(cc::UpdateRule c);
  Effect operator()(cc::DeleteRule c);
  Effect operator()(cc::GetOutOfOffice c);
  Effect operator()(cc::ApplyOutOfOffice c);
  Effect operator()(cc::SetSignature c);

  // ---- accounts and settings ----
  Effect operator()(cc::AddAccount c);
  Effect operator()(cc::RemoveAccount c);
  Effect operator()(cc::RekeyAccount c);
  Effect operator()(cc::ListAccounts c);
  Effect operator()(cc::GetSettings c);
  Effect operator()(cc::SetSettings c);

  // ---- local rules ----
  Effect operator()(cc::ListLocalRules c);
  Effect operator()(cc::UpsertLocalRule c);
  Effect operator()(cc::DeleteLocalRule c);
  Effect operator()(cc::ReorderLocalRules c);

  // ---- contacts (any account id; not checked against the registry) ----
  Effect operator()(cc::QueryContacts c);
  Effect operator()(cc::UpsertContact c);
  Effect operator()(cc::DeleteContact c);

  // ---- calendar ----
  Effect operator()(cc::ListCalendarEvents c);
  Effect operator()(cc::FetchCalendarEvent c);
  Effect operator()(cc::MeetingBrief c);
  Effect operator()(cc::ListCalendarAccounts c);
  Effect operator()(cc::UpsertCalendarAccount c);
  Effect operator()(cc::RemoveCalendarAccount c);
  Effect operator()(cc::CreateCalendarEvent c);
  Effect operator()(cc::UpdateCalendarEvent c);
  // Common to create and update, with is_update telling them apart. There is no parameter for the
  // event id, so an update has to put the command's id into the event before calling.
  Effect prepare_write(std::uint64_t request_id, std::string account_id,
                       core::CalendarEventWire event, std::string intent, bool is_update);
  Effect operator()(cc::DeleteCalendarEvent c);
  // Returns a copy, or nothing when no credential is held. A copy stays valid if the engine's held
  // credentials change while the caller is suspended.
  std::optional<core::CalendarCredential> credential_of(const std::string& account_id) const;

  // ---- served by the read loop before the engine is asked ----
  Effect served_elsewhere(std::uint64_t request_id, std::string text) {
    // Runs only once the awaitable is awaited; a caller that drops it sends no refusal. The text
    // is a by-value parameter so that it lives in the coroutine until then.
    engine_detail::refuse(sink, request_id, std::move(text));
    co_return fx::Handled{};
  }
  Effect operator()(cc::SetPushRelayCredential c);
  Effect operator()(cc::StartCloudPush c);
  Effect operator()(cc::StopCloudPush c);
  Effect operator()(cc::CloudPushLifecycle c);
  Effect operator()(cc::ExportMbox c);
  Effect operator()(cc::ListAttachments c);
  Effect operator()(cc::ListSnoozed c);
  Effect operator()(cc::ListLabelCatalog c);
  Effect operator()(cc::ProbeStoreWrite c);
  Effect operator()(cc::SearchLocal c);
  Effect operator()(cc::QueryEvidence c);
  Effect operator()(cc::GetMessageTimeline c);

  // ---- nothing to answer here ----
  Effect ignored() { co_return fx::Handled{}; }
  // From here on the overloads are plain functions that pass on the awaitable of ignored(). It
  // emits no event, so the host gets no reply from this handler for these commands. The command
  // itself is gone when the coroutine runs, which is fine because ignored() takes nothing from it.
  Effect operator()(cc::ProvideToken) { return ignored(); }
  Effect operator()(cc::BeginStandaloneOAuth) { return ignored(); }
  Effect operator()(cc::ProvideStoredOAuthTokens) { return ignored(); }
  Effect operator()(cc::SetAppActivity) { return ignored(); }
  Effect operator()(cc::SetSyncFrequency) { return ignored(); }
  Effect operator()(cc::NetworkChanged) { return ignored(); }
  Effect operator()(cc::DismissOfflineOp) { return ignored(); }
  Effect operator()(cc::ListOfflineOps) { return ignored(); }
  Effect operator()(cc::ResolveSendSubmission) { return ignored(); }
  Effect operator()(cc::ScheduleSend) { return ignored(); }
  Effect operator()(cc::CancelScheduledSend) { return ignored(); }
  Effect operator()(cc::ListScheduledSends) { return ignored(); }
  Effect operator()(cc::GetScheduledSend) { return ignored(); }
  Effect operator()(cc::PreviewSendSubmission) { return ignored(); }
};

}  // namespace orlin::daemon
