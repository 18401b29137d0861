/*
 * Answers token reads by asking the host through an event and waiting on a one-message channel for
 * the reply. A read takes a fresh identifier, registers a slot under account and identifier, emits
 * the request, then waits; resolve finds the slot, converts the answer and sends it through the
 * channel. An answer or a timeout takes the slot out of the pending map. The registry and the
 * store have separate locks, and the store keeps the registry alive through a shared pointer.
 */
#include "auth/host_token_store.h"

namespace orlin::auth {

namespace asio = boost::asio;

std::shared_ptr<OAuthTokenStoreRegistry> OAuthTokenStoreRegistry::make(
    core::Clock& clock, core::Clock::Duration read_wait) {
  return std::make_shared<OAuthTokenStoreRegistry>(clock, read_wait);
}

std::shared_ptr<HostTokenStore> OAuthTokenStoreRegistry::store(EmitEvent emit) {
  return std::make_shared<HostTokenStore>(shared_from_this(), std::move(emit));
}

core::Receiver<VaultReadResult> OAuthTokenStoreRegistry::register_slot(
    const asio::any_io_executor& ex, const std::string& account_id, std::uint64_t request_id) {
  auto ch = core::make_channel<VaultReadResult>(ex, 1);
  std::optional<core::Sender<VaultReadResult>> replaced;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = pending_.try_emplace({account_id, request_id}, ch.sender);
    if (!inserted) {
      // The old sender is moved out so that it is destroyed after the mutex is released.
      replaced.emplace(std::move(it->second));
      it->second = ch.sender;
    }
  }
  return std::move(ch.receiver);
}

void OAuthTokenStoreRegistry::discard(const std::string& account_id, std::uint64_t request_id) {
  // Declared before the lock guard and so destroyed after it: the sender dies with the mutex free.
  std::optional<core::Sender<VaultReadResult>> gone;
  std::lock_guard lock(mutex_);
  auto it = pending_.find({account_id, request_id});
  if (it != pending_.end()) {
    gone.emplace(std::move(it->second));
    pending_.erase(it);
  }
}

bool OAuthTokenStoreRegistry::resolve(const std::string& account_id, std::uint64_t request_id,
                                      const std::optional<core::OAuthTokensWire>& tokens,
                                      bool read_error) {
  std::optional<core::Sender<VaultReadResult>> slot;
  {
    // Taking the slot out under the lock lets one answer at most claim it; a second answer, or one
    // after the timeout, finds nothing and returns false.
    std::lock_guard lock(mutex_);
    auto it = pending_.find({account_id, request_id});
    if (it == pending_.end()) return false;
    slot.emplace(std::move(it->second));
    pending_.erase(it);
  }
  // With neither an error nor tokens the result stays an empty success, meaning no record. A read
  // error wins even when tokens are present.
  VaultReadResult result = std::optional<OAuthTokens>{};
  if (read_error) {
    result = fail(AuthError::keychain("host token vault read failed"));
  } else if (tokens) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall_now());
    result = std::optional<OAuthTokens>(from_wire(*tokens, now));
  }
  return slot->try_send(std::move(result)).has_value();
}

asio::awaitable<VaultReadResult> HostTokenStore::load_durable(std::string account) {
  auto& reg = *registry_;
  const std::uint64_t request_id = reg.next_request_id();
  // The slot must exist before the event goes out, or a quick answer would find nothing to
  // resolve.
  auto receiver = reg.register_slot(co_await asio::this_coro::executor, account, request_id);
  emit_(core::engine_event::RequestStoredOAuthTokens{{account}, request_id});
  auto got = co_await core::with_timeout(reg.clock(), reg.read_wait(), receiver.recv());
  // An empty outer result means the time ran out; an empty inner one, tested below, means no
  // message came through the channel.
  if (!got) {
    reg.discard(account, request_id);
    co_return fail(AuthError::keychain("host token vault read timed out"));
  }
  if (!*got) co_return fail(AuthError::keychain("host token vault response lost"));
  VaultReadResult result = std::move(**got);
  // Only a found record is cached; an error or an empty answer leaves the cache as it was.
  if (result && *result) {
    std::unique_lock lock(cache_mutex_);
    cache_[account] = **result;
  }
  co_return result;
}

asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> HostTokenStore::get(
    std::string account) {
  {
    std::shared_lock lock(cache_mutex_);
    auto it = cache_.find(account);
    if (it != cache_.end()) co_return std::optional<OAuthTokens>(it->second);
  }
  co_return co_await load_durable(std::move(account));
}

asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> HostTokenStore::get_durable(
    std::string account) {
  co_return co_await load_durable(std::move(account));
}

asio::awaitable<void> HostTokenStore::put(std::string account, OAuthTokens tokens) {
  // The wire form is made first, because the tokens are moved into the cache below.
  core::OAuthTokensWire wire = to_wire(tokens);
  {
    std::unique_lock lock(cache_mutex_);
    cache_[account] = std::move(tokens);
  }
  emit_(core::engine_event::PersistOAuthTokens{{account}, std::move(wire)});
  co_return;
}

asio::awaitable<void> HostTokenStore::remove(std::string account) {
  std::unique_lock lock(cache_mutex_);
  cache_.erase(account);
  co_return;
}

}  // namespace orlin::auth
