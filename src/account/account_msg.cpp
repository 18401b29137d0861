/*
 * Delivers a request to an account's task or, when it can't be delivered, answers it here so that
 * the caller isn't left waiting. The two coroutines that take the handle map look the account up
 * first, then suspend while the channel is full. The raw export gets its sender from the caller
 * and never suspends. Once a send succeeds, nothing more is answered here, because the reply then
 * belongs to the task.
 */
#include "account/account_msg.h"

#include "core/log.h"

namespace orlin::account {

namespace ev = core::engine_event;

namespace {
std::string not_running(std::string_view account_id) {
  return "account " + std::string(account_id) + " is not running (its sync loop has stopped)";
}
}  // namespace

boost::asio::awaitable<void> send_or_fail(AccountSender sender, AccountMsg msg,
                                          writer::EventSink sink, std::string account_id) {
  // Taken before the message moves into the channel; used only if it never arrives.
  std::optional<PendingReply> reply = PendingReply::of(msg);
  auto sent = co_await sender.send(std::move(msg));
  if (sent) co_return;
  log_line(LogComponent::Engined, "account loop for " + account_id + " is not accepting messages");
  // Without a captured reply there is no request to answer, so the log line is the only trace of
  // the failure.
  if (reply) std::move(*reply).fail(sink, not_running(account_id));
}

boost::asio::awaitable<void> route_account_msg(AccountHandles& handles, writer::EventSink sink,
                                               std::string account_id, std::uint64_t request_id,
                                               AccountMsg msg) {
  auto it = handles.find(account_id);
  if (it == handles.end()) {
    sink.emit(fail_task(request_id, "unknown or inactive account: " + account_id));
    co_return;
  }
  // A copy of the sender, not a reference into the map: the send below may suspend, and the handle
  // may be erased meanwhile.
  AccountSender sender = it->second.sender;
  co_await send_or_fail(std::move(sender), std::move(msg), std::move(sink), std::move(account_id));
}

boost::asio::awaitable<void> route_search_msg(AccountHandles& handles, writer::EventSink sink,
                                              std::string account_id, std::uint64_t request_id,
                                              std::string query, const core::Clock& clock) {
  auto it = handles.find(account_id);
  if (it == handles.end()) {
    log_line(LogComponent::Engined,
             "search failed for " + account_id + ": unknown or inactive account");
    sink.emit(ev::SearchResults{
        request_id,
        {},
        provider_search_meta(std::move(query), "unknown or inactive account: " + account_id,
                             wall_ms(clock))});
    co_return;
  }
  AccountSender sender = it->second.sender;
  // The query is copied into the message, not moved, because the failure answer below still needs
  // its text.
  auto sent = co_await sender.send(AccountMsg{account_msg::Search{query, request_id}});
  if (sent) co_return;
  log_line(LogComponent::Engined,
           "search failed for " + account_id + ": account loop not accepting messages");
  sink.emit(ev::SearchResults{
      request_id,
      {},
      provider_search_meta(std::move(query), not_running(account_id), wall_ms(clock))});
}

void route_raw(const AccountSender& sender, const writer::EventSink& sink, std::uint64_t request_id,
               std::string message_id, core::Clock& clock, const boost::asio::any_io_executor& ex) {
  // The message takes a copy of this reply, so the one kept here can still answer when the channel
  // refuses the message.
  RawReply reply = RawReply::create(sink, request_id, clock, ex);
  auto sent =
      sender.try_send(AccountMsg{account_msg::ExportRawMessage{std::move(message_id), reply}});
  if (sent) return;
  // A full channel means the task is only behind and a later try may work; any other error is
  // reported as a stopped account.
  if (sent.error().kind == core::SendErrorKind::Full) {
    reply.fail(std::string(kRawBusyText));
  } else {
    reply.fail("the account is not running (its sync loop has stopped)");
  }
}

}  // namespace orlin::account
