#pragma once
// The messages through which the shell reaches one account task, the shell's handle of a
// running task, and the routing that delivers a message or answers the request in its
// place.
//
// Each account task holds the only receiver of a bounded channel of capacity 32. A send
// waits while 32 messages are queued and fails once the receiver is gone (the task ended).
// Every message but the three nudges (Reconnect, Stop, Wake) carries a request id and is
// answered under it, by the task, by its reply guard, by a failed task's supervisor, or by
// the routing here when the message never reached the task.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/account_runtime.h"
#include "account/replies.h"
#include "core/provider/task.h"
#include "core/rules/mail_rule.h"
#include "core/runtime.h"
#include "core/settings/out_of_office.h"
#include "writer/sink.h"

namespace orlin::account {

inline constexpr std::size_t kAccountChannelCapacity = 32;

namespace account_msg {
struct Execute {
  core::MailTask task;
  std::uint64_t request_id = 0;
};
struct Reconnect {};
struct Stop {};
struct Wake {};
struct FetchAttachment {
  std::string message_id;
  std::string attachment_id;
  std::uint64_t request_id = 0;
};
struct ListRules {
  std::uint64_t request_id = 0;
};
struct CreateRule {
  std::unique_ptr<core::MailRule> rule;
  std::uint64_t request_id = 0;
};
struct UpdateRule {
  std::string rule_id;
  std::unique_ptr<core::MailRule> rule;
  std::uint64_t request_id = 0;
};
struct DeleteRule {
  std::string rule_id;
  std::uint64_t request_id = 0;
};
struct GetOutOfOffice {
  std::uint64_t request_id = 0;
};
struct ApplyOutOfOffice {
  std::unique_ptr<core::OutOfOffice> out_of_office;
  std::uint64_t request_id = 0;
};
struct SetSignature {
  std::string identity;
  std::string html;
  std::uint64_t request_id = 0;
};
struct Search {
  std::string query;
  std::uint64_t request_id = 0;
};
struct ExtractAttachment {
  std::string message_id;
  std::uint32_t index = 0;
  core::AttachmentPartKind part = core::AttachmentPartKind::Attachment;
  std::uint64_t request_id = 0;
};
struct ExportRawMessage {
  std::string message_id;
  RawReply reply;
};
struct ListLabelCatalog {
  std::uint64_t request_id = 0;
};
struct UrgentFetch {
  UrgentQueuePtr queue;
  std::uint64_t request_id = 0;
};
}  // namespace account_msg

// The 17 kinds in their fixed order.
struct AccountMsg {
  using Kind =
      std::variant<account_msg::Execute, account_msg::Reconnect, account_msg::Stop,
                   account_msg::Wake, account_msg::FetchAttachment, account_msg::ListRules,
                   account_msg::CreateRule, account_msg::UpdateRule, account_msg::DeleteRule,
                   account_msg::GetOutOfOffice, account_msg::ApplyOutOfOffice,
                   account_msg::SetSignature, account_msg::Search, account_msg::ExtractAttachment,
                   account_msg::ExportRawMessage, account_msg::ListLabelCatalog,
                   account_msg::UrgentFetch>;
  Kind kind;
};

using AccountSender = core::Sender<AccountMsg>;
using AccountReceiver = core::Receiver<AccountMsg>;

// The shell's handle of one running account task. Dropping it releases the only lasting
// sender, so the task's channel closes once sends in progress have finished.
struct AccountHandle {
  AccountSender sender;
  core::JoinHandle<void> task;
  UrgentQueuePtr urgent_queue;
};

// Running account tasks by account id; owned by the serve loop, used by its task only.
using AccountHandles = std::map<std::string, AccountHandle, std::less<>>;

// Sends the message, waiting for room; when the channel is closed, one line on standard
// error and the reply's failure "account <id> is not running (its sync loop has stopped)".
boost::asio::awaitable<void> send_or_fail(AccountSender sender, AccountMsg msg,
                                          writer::EventSink sink, std::string account_id);

// `send_or_fail` to the account's task; an account without one gets `task_result`
// "unknown or inactive account: <id>" whatever the message's reply kind.
boost::asio::awaitable<void> route_account_msg(AccountHandles& handles, writer::EventSink sink,
                                               std::string account_id, std::uint64_t request_id,
                                               AccountMsg msg);

// A server search; failures answered with `search_results` (and a line on standard error).
boost::asio::awaitable<void> route_search_msg(AccountHandles& handles, writer::EventSink sink,
                                              std::string account_id, std::uint64_t request_id,
                                              std::string query, const core::Clock& clock);

// A raw export, never waiting: a full channel answers "busy", a closed one "not running".
void route_raw(const AccountSender& sender, const writer::EventSink& sink, std::uint64_t request_id,
               std::string message_id, core::Clock& clock, const boost::asio::any_io_executor& ex);

}  // namespace orlin::account
