/*
 * Hands each call on to the account runtime from a coroutine that adds no retry, queueing or state
 * of its own. Strings, tasks and the sink are taken by value, so they live in the wrapper's frame
 * however long the caller waits before awaiting it. The runtime is only referenced and must
 * outlive the await.
 */
#include "account/task_calls.h"

#include "account/task_execution.h"

namespace orlin::account::task_calls {

// The sink is owned here for the whole await: the runtime's operations borrow it.
boost::asio::awaitable<Result<void, core::ProviderError>> reconnect(AccountRuntime& rt,
                                                                    writer::EventSink sink) {
  co_return co_await rt.reconnect(sink);
}

boost::asio::awaitable<Result<void, core::ProviderError>> execute(AccountRuntime& rt,
                                                                  core::MailTask task,
                                                                  writer::EventSink sink,
                                                                  TaskOrigin origin) {
  co_return co_await rt.execute(std::move(task), sink, origin);
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>, core::ProviderError>> fetch_attachment(
    AccountRuntime& rt, std::string message_id, std::string attachment_id) {
  co_return co_await rt.fetch_attachment(core::MessageId{std::move(message_id)},
                                         std::move(attachment_id));
}

boost::asio::awaitable<Result<core::CreatedRule, core::ProviderError>> create_rule(
    AccountRuntime& rt, core::MailRule rule) {
  co_return co_await rt.create_rule(std::move(rule));
}

boost::asio::awaitable<Result<void, core::ProviderError>> delete_rule(AccountRuntime& rt,
                                                                      std::string rule_id) {
  co_return co_await rt.delete_rule(std::move(rule_id));
}

// The qualified name matters: an unqualified call would find this function itself and recurse
// without end, instead of reaching the check that the runtime's own reconnect logic uses.
bool is_not_connected(const core::ProviderError& e) { return account::is_not_connected(e); }

}  // namespace orlin::account::task_calls
