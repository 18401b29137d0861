// Resend jobs: how the send rail closes a confirmed replacement send.
#include "account/account_runtime.h"
#include "writer/store_jobs_send.h"

namespace orlin::account {

using core::ProviderError;
namespace jobs = writer::store_jobs;

namespace {
constexpr std::string_view kNeedsStore = "resend requires durable storage";
ProviderError store_error(const store::StoreError& e) { return ProviderError::store(e.display()); }
}  // namespace

// Closes the resend job of `draft_id`. A failure at any step returns before the next, so the job
// is not closed unless the cleanup of the replaced draft, if there is one, has been queued.
boost::asio::awaitable<Result<void, ProviderError>> AccountRuntime::finish_resend(
    std::string draft_id) {
  if (!store) co_return fail(ProviderError::store(std::string(kNeedsStore)));
  // The replaced draft, when the replacement reached the server.
  auto replaced = co_await jobs::resend_completion(*store, draft_id, account_id());
  if (!replaced) co_return fail(store_error(replaced.error()));
  // An empty optional means there is no draft to clean up; the job is still closed below.
  if (*replaced) {
    if (auto q = opqueue->enqueue_resend_cleanup(account_id(), **replaced); !q) {
      co_return fail(store_error(q.error()));
    }
  }
  // `draft_id` may be moved only here, because the completion lookup above needed it too.
  auto finished = co_await jobs::finish_resend_job(*store, account_id(), std::move(draft_id));
  if (!finished) co_return fail(store_error(finished.error()));
  co_return Result<void, ProviderError>();
}

boost::asio::awaitable<Result<void, ProviderError>> AccountRuntime::fail_resend(
    std::string draft_id, std::string reason) {
  if (!store) co_return fail(ProviderError::store(std::string(kNeedsStore)));
  auto failed =
      co_await jobs::fail_resend(*store, account_id(), std::move(draft_id), std::move(reason));
  if (!failed) co_return fail(store_error(failed.error()));
  co_return Result<void, ProviderError>();
}

// Ends in an error on both paths: the store error when the refusal could not be recorded,
// otherwise `unsupported` with the reason.
boost::asio::awaitable<Result<void, ProviderError>> AccountRuntime::refuse_resend(
    std::string draft_id, std::string reason) {
  // `reason` is copied, not moved, as the returned error uses it again.
  auto recorded = co_await fail_resend(std::move(draft_id), reason);
  if (!recorded) co_return recorded;
  co_return fail(ProviderError::unsupported(std::move(reason)));
}

}  // namespace orlin::account
