/*
 * Serves OAuth access tokens either from a stored record that is renewed over HTTP, or from a host
 * that is asked again once its cached answer is due. Both paths judge expiry with before_margin
 * and hold an AsyncMutex while they renew, so callers who waited find the first one's result.
 * Standalone sources get that mutex from RefreshLocks by account name and re-read the store once
 * they hold it; a brokered source owns its mutex and cache. Failures come back as AuthError
 * values, and a failed renewal stores nothing.
 */
#include "auth/token_source.h"

#include <boost/asio/this_coro.hpp>

namespace orlin::auth {

namespace asio = boost::asio;

namespace {
SysNanos wall_now(core::Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
}

// now < expires_at - margin, without overflowing at the bottom of the range.
bool before_margin(SysNanos now, SysNanos expires_at) {
  const auto margin = std::chrono::duration_cast<std::chrono::nanoseconds>(kRefreshMargin);
  // Adding the margin to min() cannot overflow, while subtracting it from a very early expiry
  // could; such an expiry counts as expired.
  if (expires_at.time_since_epoch() < SysNanos::min().time_since_epoch() + margin) return false;
  // The strict comparison makes exactly 60 s left count as due: now 1000 s and expiry 1060 s give
  // 1000 < 1000, false.
  return now < expires_at - margin;
}
}  // namespace

// ---- AsyncMutex ----

struct AsyncMutex::Impl {
  // Capacity 1 makes the lock exclusive; with a second slot, two senders could hold it together.
  explicit Impl(const asio::any_io_executor& ex) : ch(core::make_channel<char>(ex, 1)) {}
  core::Channel<char> ch;
};

AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<Impl> impl;
  {
    // Awaited before init_mutex_ is taken, so the coroutine never suspends while holding a
    // std::mutex, which the locking thread itself must unlock.
    const auto ex = co_await asio::this_coro::executor;
    std::lock_guard lock(init_mutex_);
    if (!impl_) impl_ = std::make_shared<Impl>(ex);
    impl = impl_;
  }
  // The one buffered slot is the lock: holding it means the channel is full.
  (void)co_await impl->ch.sender.send('x');
  co_return Guard(this);
}

// Empties the slot, which makes room for one waiting sender. It runs from Guard's destructor,
// where nothing can be awaited, hence try_recv.
void AsyncMutex::unlock() {
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard lock(init_mutex_);
    impl = impl_;
  }
  if (impl) (void)impl->ch.receiver.try_recv();
}

// Entries stay in the map once created, so equal account names always yield the same mutex.
// Dropping one in use would let a second refresh start beside the first.
std::shared_ptr<AsyncMutex> RefreshLocks::for_account(const std::string& account) {
  std::lock_guard lock(mutex_);
  auto& m = locks_[account];
  if (!m) m = std::make_shared<AsyncMutex>();
  return m;
}

// ---- TokenSource ----

bool TokenSource::fresh(const OAuthTokens& t) const {
  return !t.access_token.empty() && before_margin(wall_now(clock_), t.expires_at);
}

asio::awaitable<Result<std::string, AuthError>> TokenSource::current_access_token() {
  auto stored = co_await store_->get(account_id_);
  if (!stored) co_return fail(std::move(stored).error());
  if (!*stored) co_return fail(AuthError::not_authenticated(account_id_));
  // A fresh record is served without the lock, so ordinary calls don't queue behind a refresh.
  if (fresh(**stored)) co_return (*stored)->access_token;
  // One refresh per account at a time: whoever waited here re-reads the record and takes
  // the token a refresh in flight just stored.
  auto lock = locks_->for_account(account_id_);
  // The guard keeps a raw pointer to the mutex; declared after lock, it is destroyed first.
  auto guard = co_await lock->lock();
  auto again = co_await store_->get(account_id_);
  if (!again) co_return fail(std::move(again).error());
  if (!*again) co_return fail(AuthError::not_authenticated(account_id_));
  if (fresh(**again)) co_return (*again)->access_token;
  // The guard lives until do_refresh completes, so the renewed record is stored before the next
  // waiter reads it.
  co_return co_await do_refresh(std::move(**again));
}

asio::awaitable<Result<std::string, AuthError>> TokenSource::do_refresh(OAuthTokens stored) {
  if (!stored.refresh_token) {
    co_return fail(AuthError::refresh("no refresh_token stored \u2014 re-auth required"));
  }
  std::map<std::string, std::string> form{
      {"grant_type", "refresh_token"},
      {"refresh_token", *stored.refresh_token},
      {"client_id", config_.client_id},
  };
  if (config_.client_secret) form["client_secret"] = *config_.client_secret;
  auto answer = co_await client_->post_form(config_.token_endpoint, std::move(form));
  if (!answer) co_return fail(AuthError::refresh(answer.error().text()));
  // Clamped before the signed cast: a lifetime of 2^63 becomes INT64_MAX instead of a negative
  // number.
  const auto expires_in = answer->expires_in > static_cast<std::uint64_t>(INT64_MAX)
                              ? INT64_MAX
                              : static_cast<std::int64_t>(answer->expires_in);
  // The lifetime counts from when the answer arrived, not from when the request was sent. If the
  // answer has no refresh token the stored one is kept, otherwise the next renewal would have
  // nothing to send.
  OAuthTokens renewed = OAuthTokens::from_expires_in(
      answer->access_token, answer->refresh_token ? answer->refresh_token : stored.refresh_token,
      expires_in, stored.scopes, wall_now(clock_));
  renewed.subject_tenant_id = stored.subject_tenant_id;
  renewed.subject_object_id = stored.subject_object_id;
  std::string token = renewed.access_token;
  co_await store_->put(account_id_, std::move(renewed));
  co_return token;
}

asio::awaitable<void> TokenSource::invalidate_access_token() {
  // Under the account's refresh lock: read outside it, the record could be one a refresh in
  // flight is about to replace, and writing it back would restore the superseded refresh
  // token over the renewed one.
  auto lock = locks_->for_account(account_id_);
  auto guard = co_await lock->lock();
  auto stored = co_await store_->get(account_id_);
  // Without a readable record there is nothing to empty, and the void result cannot carry the
  // error.
  if (!stored || !*stored) co_return;
  OAuthTokens t = std::move(**stored);
  // fresh rejects an empty token whatever its expiry, so clearing this one field is enough to
  // force a refresh.
  t.access_token.clear();
  co_await store_->put(account_id_, std::move(t));
}

std::string standalone_token_endpoint(core::OAuthProvider provider,
                                      const std::optional<std::string>& tenant) {
  switch (provider) {
    case core::OAuthProvider::Google:
      return "https://oauth2.googleapis.com/token";
    case core::OAuthProvider::M365:
      return "https://login.microsoftonline.com/" + tenant.value_or("common") +
             "/oauth2/v2.0/token";
  }
  return {};
}

// With null locks the source creates its own set and is no longer serialised against other sources
// of the account.
std::shared_ptr<TokenSource> make_standalone_token_source(
    std::string account_id, const core::oauth_descriptor::Standalone& descriptor,
    TokenStorePtr store, AccountTrustPtr trust, std::shared_ptr<RefreshLocks> locks) {
  RefreshConfig config{
      standalone_token_endpoint(descriptor.provider, descriptor.tenant), descriptor.client_id,
      descriptor.client_secret ? std::optional<std::string>(descriptor.client_secret->expose())
                               : std::nullopt};
  return std::make_shared<TokenSource>(std::move(account_id), std::move(config), std::move(store),
                                       oauth_token_client(std::move(trust)), std::move(locks));
}

// ---- BrokeredTokenSource ----

asio::awaitable<Result<std::string, AuthError>> BrokeredTokenSource::current_access_token() {
  auto guard = co_await mutex_.lock();
  if (cached_ && before_margin(wall_now(clock_), cached_->expires_at))
    co_return cached_->access_token;
  auto fetched = co_await fetcher_->fetch_token();
  if (!fetched) co_return fail(std::move(fetched).error());
  // Checked before caching, because the cache test looks only at the expiry and would keep serving
  // an empty token.
  if (fetched->access_token.empty()) {
    co_return fail(AuthError::not_authenticated(
        "BrokeredTokenSource: fetcher returned an empty access token (fail-closed)"));
  }
  // The new token is returned whatever its expiry; one with 60 s or less left is simply fetched
  // again on the next call.
  cached_ = std::move(*fetched);
  co_return cached_->access_token;
}

asio::awaitable<void> BrokeredTokenSource::invalidate_access_token() {
  // The refused token must not be sent again: the next call asks the host.
  auto guard = co_await mutex_.lock();
  cached_.reset();
}

}  // namespace orlin::auth
