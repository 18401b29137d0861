#pragma once
// What the sign-in tests share: an in-memory token store that can be told to give back
// something else than was written, a token endpoint that records every request and
// answers like a provider (a Microsoft access token shaped as a JWT with "tid" and "oid"),
// and a browser that brings the redirect to the loopback listener.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/codec.h"
#include "auth/oauth_tokens.h"
#include "auth/token_client.h"
#include "auth/url.h"
#include "core/json.h"

namespace orlin::signin::test {

namespace asio = boost::asio;
using auth::AuthError;
using auth::OAuthTokens;

class MemoryStore final : public auth::TokenStore {
 public:
  asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> get(std::string account) override {
    if (fail_reads) co_return fail(AuthError::keychain("read failed"));
    auto it = map.find(account);
    if (it == map.end()) co_return std::optional<OAuthTokens>{};
    OAuthTokens t = it->second;
    if (alter_reads) t.access_token += "-altered";
    co_return std::optional<OAuthTokens>(std::move(t));
  }
  asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> get_durable(
      std::string account) override {
    co_return co_await get(std::move(account));
  }
  asio::awaitable<void> put(std::string account, OAuthTokens tokens) override {
    puts.push_back(tokens);
    if (!drop_writes) map[account] = std::move(tokens);
    co_return;
  }
  asio::awaitable<void> remove(std::string account) override {
    removed.push_back(account);
    map.erase(account);
    co_return;
  }
  std::map<std::string, OAuthTokens> map;
  std::vector<OAuthTokens> puts;
  std::vector<std::string> removed;
  bool fail_reads = false;
  bool alter_reads = false;  // every read gives back a record other than the stored one
  bool drop_writes = false;  // writes are accepted and lost
};

// A compact JWT with these claims; its signature is not looked at.
inline std::string jwt_with(std::string_view claims_json) {
  return auth::base64url_nopad_encode(auth::as_bytes(R"({"alg":"none"})")) + "." +
         auth::base64url_nopad_encode(auth::as_bytes(claims_json)) + ".c2ln";
}

class ProviderEndpoint final : public auth::TokenEndpointClient {
 public:
  asio::awaitable<Result<auth::RawTokenResponse, AuthError>> post_form(
      std::string url, std::map<std::string, std::string> form) override {
    token_urls.push_back(url);
    forms.push_back(form);
    if (token_error) co_return fail(*token_error);
    co_return token;
  }
  asio::awaitable<Result<core::json::Value, AuthError>> get_json_bearer(
      std::string url, std::string bearer) override {
    identity_urls.push_back(url);
    bearers.push_back(bearer);
    auto v = core::json::parse(identity);
    if (!v) co_return fail(AuthError::json("bad test identity"));
    co_return std::move(*v);
  }

  auth::RawTokenResponse token{"at-1", "rt-1", 3600, std::nullopt, "Bearer"};
  std::optional<AuthError> token_error;
  std::string identity = R"({"emailAddress":"me@example.com"})";
  std::vector<std::string> token_urls;
  std::vector<std::map<std::string, std::string>> forms;
  std::vector<std::string> identity_urls;
  std::vector<std::string> bearers;
};

// The query parameters of a URL.
inline std::map<std::string, std::string> query_of(std::string_view url) {
  const auto q = url.find('?');
  return auth::parse_query(q == std::string_view::npos ? std::string_view() : url.substr(q + 1));
}

// Sends `request` as it is to the loopback listener behind `redirect_uri`; the whole answer,
// or "" when the connection was refused.
inline asio::awaitable<std::string> send_to_listener(std::string redirect_uri,
                                                     std::string request) {
  const auto port = static_cast<std::uint16_t>(
      std::stoi(redirect_uri.substr(redirect_uri.rfind(':') + 1)));
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  constexpr auto tok = asio::as_tuple(asio::use_awaitable);
  auto [cec] = co_await socket.async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), tok);
  if (cec) co_return std::string();
  (void)co_await asio::async_write(socket, asio::buffer(request), tok);
  std::string answer;
  auto [rec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(answer), tok);
  (void)rec;
  (void)n;
  co_return answer;
}

// GET `target` from the loopback listener behind `redirect_uri`, as a browser does.
inline asio::awaitable<std::string> browse(std::string redirect_uri, std::string target) {
  co_return co_await send_to_listener(
      std::move(redirect_uri), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

}  // namespace orlin::signin::test
