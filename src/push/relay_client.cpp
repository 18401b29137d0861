/*
 * Guards and carries the daemon's calls to the push relay. A credential accepts an origin and
 * bearer after checking both; the transport copies that pair for each request, refuses a URL
 * outside the origin's relay paths and passes the rest on with the installed bearer. On top of it,
 * one call is timed and its answer judged in a fixed order: time limit, transport, status, size,
 * JSON. The first check that fails decides the error.
 */
#include "push/relay_client.h"

#include <mutex>

#include "core/text.h"

namespace orlin::push {
namespace asio = boost::asio;

bool endpoint_valid(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (text.size() < 9 || !text.starts_with(kScheme)) return false;
  for (const char c : text.substr(kScheme.size())) {
    // Where char is signed, a byte such as 0xC3 is negative and would count as a control byte
    // below; the cast keeps non-ASCII hosts allowed.
    const auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
    if (b < 0x20 || b == ' ' || b == 0x7F) return false;
  }
  return true;
}

bool safe_id(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {
bool bearer_valid(std::string_view bearer) {
  if (bearer.empty() || bearer.size() > 256) return false;
  for (const char c : bearer) {
    const auto b = static_cast<unsigned char>(c);
    // The range excludes CR, LF and space, so the bearer cannot break out of the Authorization
    // header it is sent in.
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}
}  // namespace

Result<void, std::string> RelayCredential::set(std::string_view origin, std::string_view bearer) {
  const std::string_view trimmed = core::trim_white_space(origin);
  if (!endpoint_valid(trimmed)) {
    return fail(
        std::string("push relay origin must be an https origin (no path, userinfo, query or "
                    "fragment)"));
  }
  if (!bearer_valid(bearer)) return fail(std::string("push relay bearer is malformed"));
  // Both values are checked before the lock is taken, so a refusal changes nothing. Origin and
  // bearer are replaced together, so a reader never gets one from the old pair and one from the
  // new.
  std::unique_lock lock(mutex_);
  value_ = Installed{std::string(trimmed), std::string(bearer)};
  return {};
}

std::optional<std::string> RelayCredential::origin() const {
  std::shared_lock lock(mutex_);
  if (!value_) return std::nullopt;
  return value_->origin;
}

// The copy is made under the lock, so the caller can keep using it while another thread replaces
// the value.
std::optional<RelayCredential::Installed> RelayCredential::installed() const {
  std::shared_lock lock(mutex_);
  return value_;
}

RelayTransport::RelayTransport(RelayCredentialPtr credential)
    : RelayTransport(std::move(credential), std::make_shared<rest::TlsHttpsTransport>()) {}

RelayTransport::RelayTransport(RelayCredentialPtr credential, rest::HttpsTransportPtr inner)
    : credential_(std::move(credential)), inner_(std::move(inner)) {}

// The prefix test comes first and ensures the URL is at least as long as the origin; without it
// `substr` could throw on a shorter URL.
rest::TransportOp<rest::HttpResponse> RelayTransport::send(rest::HttpsRequest request) {
  auto installed = credential_->installed();
  if (!installed) co_return fail(rest::TransportError::auth(std::string(kCredentialMissing)));
  // The origin alone is not enough: "https://relay.example" must not admit
  // "https://relay.example.evil/...", hence the path prefix right after it.
  if (!request.url.starts_with(installed->origin) ||
      !std::string_view(request.url).substr(installed->origin.size()).starts_with(kRelayPathPrefix)) {
    co_return fail(rest::TransportError::auth(std::string(kOriginMismatch)));
  }
  request.bearer = std::move(installed->bearer);
  co_return co_await inner_->send(std::move(request));
}

std::string RelayCallError::message(std::uint16_t expected) const {
  switch (kind) {
    case Kind::Timeout:
      return "relay request timed out";
    case Kind::Transport:
      return "relay transport/auth failed";
    case Kind::TooLarge:
      return "relay response too large";
    case Kind::BadJson:
      return "malformed relay response";
    case Kind::Status:
      // The named statuses are picked out before the general text, which is the only one that uses
      // `expected`.
      if (status == 401 || status == 403) {
        return "relay authentication failed (HTTP " + std::to_string(status) + ")";
      }
      if (status == 503) return "relay reports push unavailable (HTTP 503)";
      return "relay HTTP " + std::to_string(status) + " (expected " + std::to_string(expected) +
             ")";
  }
  return "relay transport/auth failed";
}

asio::awaitable<Result<core::json::Value, RelayCallError>> relay_call(
    rest::HttpsTransport& transport, core::Clock& clock, rest::HttpsRequest request,
    std::uint16_t expected) {
  using Kind = RelayCallError::Kind;
  // The result has two layers: the outer one fails when the limit passes, the inner one when the
  // transport does.
  auto sent = co_await core::with_timeout(clock, kRelayCallLimit, transport.send(std::move(request)));
  if (!sent) co_return fail(RelayCallError{Kind::Timeout});
  if (!*sent) co_return fail(RelayCallError{Kind::Transport});
  const rest::HttpResponse& response = **sent;
  // Judged before the body, so a 403 with an oversized or broken body is still reported as a 403.
  if (response.status != expected) co_return fail(RelayCallError{Kind::Status, response.status});
  // Reached only when 204 was the expected status.
  if (response.status == 204) co_return core::json::Value();
  // Exactly 16384 bytes still pass; the check stands before the parser so that it is never given
  // more.
  if (response.body.size() > kRelayBodyLimit) co_return fail(RelayCallError{Kind::TooLarge});
  auto parsed = core::json::parse(response.body);
  if (!parsed) co_return fail(RelayCallError{Kind::BadJson});
  co_return std::move(*parsed);
}

}  // namespace orlin::push
