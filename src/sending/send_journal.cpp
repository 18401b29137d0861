#include "sending/send_journal.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace orlin::sending {

namespace asio = boost::asio;

boost::asio::awaitable<JournalResult<std::optional<std::string>>>
SendJournal::recorded_message_id(std::string) {
  co_return std::optional<std::string>();
}

namespace {

// The current journal travels with the coroutine's executor rather than with a thread:
// every step of an awaitable chain resumes through the executor it was spawned on, so an
// executor that carries the journal makes it visible wherever the operation resumes, and
// to nothing else. (A thread-local set around handler runs would leak into other tasks
// that an executor runs inline on the same thread.) Every property is forwarded to the
// task's own executor, so scheduling, strands and work tracking stay exactly as they were.
class JournalExecutor {
 public:
  JournalExecutor(asio::any_io_executor inner, SendJournalPtr journal)
      : inner_(std::move(inner)), journal_(std::move(journal)) {}

  const SendJournalPtr& journal() const noexcept { return journal_; }
  const asio::any_io_executor& inner() const noexcept { return inner_; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }

  template <class Property>
  auto query(const Property& p) const
      -> decltype(asio::query(std::declval<const asio::any_io_executor&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> std::enable_if_t<asio::can_require<const asio::any_io_executor&, Property>::value,
                          JournalExecutor> {
    return JournalExecutor(asio::require(inner_, p), journal_);
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> std::enable_if_t<asio::can_prefer<const asio::any_io_executor&, Property>::value,
                          JournalExecutor> {
    return JournalExecutor(asio::prefer(inner_, p), journal_);
  }

  friend bool operator==(const JournalExecutor& a, const JournalExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.journal_ == b.journal_;
  }

 private:
  asio::any_io_executor inner_;
  SendJournalPtr journal_;
};

static_assert(asio::execution::is_executor<JournalExecutor>::value);

}  // namespace

asio::awaitable<Result<void, core::ProviderError>> with_send_journal(
    SendJournalPtr journal, asio::awaitable<Result<void, core::ProviderError>> op) {
  auto here = co_await asio::this_coro::executor;
  // A scope nested in another replaces the outer journal rather than stacking on it.
  if (const auto* outer = here.target<JournalExecutor>()) {
    asio::any_io_executor task_executor = outer->inner();
    here = std::move(task_executor);
  }
  co_return co_await asio::co_spawn(JournalExecutor(std::move(here), std::move(journal)),
                                    std::move(op), asio::use_awaitable);
}

asio::awaitable<SendJournalPtr> current_send_journal() {
  auto here = co_await asio::this_coro::executor;
  if (const auto* scoped = here.target<JournalExecutor>()) co_return scoped->journal();
  co_return nullptr;
}

}  // namespace orlin::sending
