/*
 * Turns a request to the host and its later answer into one awaited call. A fetch draws an id,
 * registers a channel under (account, id), emits the request and suspends; the host's answer,
 * classified by provide_outcome, reaches it through resolve. The registry's mutex guards the map
 * of senders, and taking an entry out of that map settles the request: resolve does so to deliver,
 * discard after a timeout. Every path that yields no token ends in a NotAuthenticated error.
 */
#include "auth/token_broker.h"

#include <fmt/format.h>

#include "core/text.h"

namespace orlin::auth {

namespace asio = boost::asio;

// Picks the unit by size and trims trailing zeros. Seconds are the largest unit, so a minute stays
// "60s", and zero gives "0s".
std::string compact_duration(core::Clock::Duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns >= 1'000'000'000) {
    // The remainder is non-zero here, so the trimming stops at a digit before it can reach the
    // point: 1500 ms gives "1.500000000", then "1.5s".
    std::string s = fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
    while (s.back() == '0') s.pop_back();
    return s + "s";
  }
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  // Zero padding keeps the place value: 1500 ns becomes "0.001500", then "0.0015ms".
  std::string s = fmt::format("{}.{:06}", ns / 1'000'000, ns % 1'000'000);
  while (s.back() == '0') s.pop_back();
  return s + "ms";
}

ProvideOutcome provide_outcome(const std::optional<std::string>& token,
                               const std::optional<std::string>& error) {
  using Kind = ProvideOutcome::Kind;
  if (token && !core::trim_white_space(*token).empty()) return {Kind::Token, *token};
  // value_or replaces only an absent error; one that is present but empty is passed on as it is.
  if (token) return {Kind::Refused, error.value_or("empty_token")};
  return {Kind::Refused, error.value_or("no_token")};
}

std::shared_ptr<TokenBrokerRegistry> TokenBrokerRegistry::make(core::Clock& clock,
                                                               core::Clock::Duration wait) {
  return std::make_shared<TokenBrokerRegistry>(clock, wait);
}

std::shared_ptr<HostTokenFetcher> TokenBrokerRegistry::fetcher(std::string account_id,
                                                               EmitEvent emit) {
  // shared_from_this needs a registry already owned by a shared_ptr, which make ensures. The
  // fetcher then keeps the registry alive.
  return std::make_shared<HostTokenFetcher>(std::move(account_id), shared_from_this(),
                                            std::move(emit));
}

core::Receiver<ProvideOutcome> TokenBrokerRegistry::register_slot(const asio::any_io_executor& ex,
                                                                  const std::string& account_id,
                                                                  std::uint64_t request_id) {
  // One place is enough, since resolve removes the sender before using it and so sends at most
  // once.
  auto ch = core::make_channel<ProvideOutcome>(ex, 1);
  // Declared outside the locked block so that a replaced sender is destroyed, and its channel
  // closed, after the mutex is released.
  std::optional<core::Sender<ProvideOutcome>> replaced;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = pending_.try_emplace({account_id, request_id}, ch.sender);
    if (!inserted) {
      replaced.emplace(std::move(it->second));  // its waiter sees the slot closed
      it->second = ch.sender;
    }
  }
  return std::move(ch.receiver);
}

void TokenBrokerRegistry::discard(const std::string& account_id, std::uint64_t request_id) {
  // Declared before the lock, hence destroyed after it: the channel closes with the mutex already
  // free.
  std::optional<core::Sender<ProvideOutcome>> gone;
  std::lock_guard lock(mutex_);
  auto it = pending_.find({account_id, request_id});
  if (it != pending_.end()) {
    gone.emplace(std::move(it->second));
    pending_.erase(it);
  }
}

bool TokenBrokerRegistry::resolve(const std::string& account_id, std::uint64_t request_id,
                                  ProvideOutcome outcome) {
  std::optional<core::Sender<ProvideOutcome>> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find({account_id, request_id});
    if (it == pending_.end()) return false;
    slot.emplace(std::move(it->second));
    // Erasing under the same lock as the lookup makes a second answer for this key return false.
    pending_.erase(it);
  }
  // Finding the entry is not enough for true; the send must succeed as well.
  return slot->try_send(std::move(outcome)).has_value();
}

// The coroutine uses the fetcher's members across its wait, so the caller must keep the fetcher
// alive until it ends.
asio::awaitable<Result<BrokeredToken, AuthError>> HostTokenFetcher::fetch_token() {
  auto& reg = *registry_;
  const std::uint64_t request_id = reg.next_request_id();
  auto receiver = reg.register_slot(co_await asio::this_coro::executor, account_id_, request_id);
  // The entry exists before the request leaves, so no answer can overtake it.
  emit_(core::engine_event::TokenRequest{{account_id_}, request_id});
  auto got = co_await core::with_timeout(reg.clock(), reg.wait(), receiver.recv());
  if (!got) {
    // Removes the entry so that a late answer finds nobody waiting.
    reg.discard(account_id_, request_id);
    co_return fail(AuthError::not_authenticated(
        fmt::format("timed out waiting {} for a brokered token for {} (fail-closed)",
                    compact_duration(reg.wait()), account_id_)));
  }
  // The wait ended in time but without a value: the sender was dropped, as when register_slot
  // replaces an entry.
  if (!*got) {
    co_return fail(AuthError::not_authenticated(
        fmt::format("token broker channel closed for {} (fail-closed)", account_id_)));
  }
  ProvideOutcome& outcome = **got;
  if (outcome.kind == ProvideOutcome::Kind::Refused) {
    co_return fail(AuthError::not_authenticated(
        fmt::format("host could not broker a token for {}: {}", account_id_, outcome.text)));
  }
  // resolve accepts any outcome, including one not built by provide_outcome, so the promise that
  // access_token is never empty is kept here.
  if (outcome.text.empty()) {
    co_return fail(AuthError::not_authenticated(
        fmt::format("host brokered an empty token for {} (fail-closed)", account_id_)));
  }
  // The answer carries no expiry, so the lifetime is counted from its receipt.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(reg.clock().wall_now());
  co_return BrokeredToken{std::move(outcome.text), now + kBrokeredLifetime};
}

}  // namespace orlin::auth
