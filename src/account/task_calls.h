#pragma once
// The task-execution operations of an account runtime as the account task calls them:
// reconnecting, carrying out a mail task, fetching an attachment, creating and deleting
// server rules. One place, so that the loop, the message service and the release of
// schedules reach them the same way.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "account/account_runtime.h"
#include "core/provider/error.h"
#include "core/provider/provider.h"
#include "core/provider/task.h"
#include "core/result.h"
#include "writer/sink.h"

namespace orlin::account::task_calls {

boost::asio::awaitable<Result<void, core::ProviderError>> reconnect(AccountRuntime& rt,
                                                                    writer::EventSink sink);
boost::asio::awaitable<Result<void, core::ProviderError>> execute(
    AccountRuntime& rt, core::MailTask task, writer::EventSink sink,
    TaskOrigin origin = TaskOrigin::Engine);
boost::asio::awaitable<Result<std::vector<std::uint8_t>, core::ProviderError>> fetch_attachment(
    AccountRuntime& rt, std::string message_id, std::string attachment_id);
boost::asio::awaitable<Result<core::CreatedRule, core::ProviderError>> create_rule(
    AccountRuntime& rt, core::MailRule rule);
boost::asio::awaitable<Result<void, core::ProviderError>> delete_rule(AccountRuntime& rt,
                                                                      std::string rule_id);
// An authentication-class error whose text says the session is not open.
bool is_not_connected(const core::ProviderError& e);

}  // namespace orlin::account::task_calls
