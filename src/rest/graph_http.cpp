/*
 * Attaches a bearer token to Graph requests before an inner transport carries them, and gathers a
 * streamed body up to a cap. A token failure ends the call before the inner transport is reached.
 * A 401 answer makes the wrapper ask the token source to invalidate its token, so a later request
 * does not knowingly reuse it.
 */
#include "rest/graph_http.h"

#include "core/runtime.h"
#include "core/text.h"

namespace orlin::rest::graph {

void CappedBody::restart() {
  bytes_.clear();
  over_cap_ = false;
}

bool CappedBody::take(std::string_view piece) {
  if (over_cap_) return false;
  // The subtraction cannot wrap, because bytes_ never holds more than cap_. With a cap of 10 and 8
  // bytes held, a piece of 2 fits and a piece of 3 is refused.
  if (piece.size() > cap_ - bytes_.size()) {
    over_cap_ = true;
    // Swapping with a temporary lets the storage go, which clear() need not do.
    std::string().swap(bytes_);
    return false;
  }
  bytes_.append(piece);
  return true;
}

TransportOp<void> HttpTransport::refresh() { co_return Result<void, TransportError>(); }

namespace {
constexpr std::string_view kEmptyToken =
    "token source returned an empty access token (fail-closed)";
}  // namespace

TransportError map_token_auth_error(auth::AuthError error) {
  switch (error.kind) {
    case auth::AuthErrorKind::NotAuthenticated:
      return TransportError::auth_expired("not authenticated \u2014 " + error.a);
    case auth::AuthErrorKind::Refresh:
      return TransportError::auth_expired("refresh failed \u2014 " + error.a);
    case auth::AuthErrorKind::OAuth:
      if (error.a == "invalid_grant" || error.a.find("expired") != std::string::npos ||
          core::ascii_lower(error.b).find("expired") != std::string::npos) {
        return TransportError::auth_expired("oauth " + error.a + ": " + error.b);
      }
      break;
    default:
      break;
  }
  return TransportError::auth("token acquisition failed: " + error.text());
}

TransportOp<HttpResponse> TokenSourcedTransport::send(HttpRequest request) {
  if (request.skip_auth) co_return co_await inner_->send(std::move(request));
  auto token = co_await tokens_->current_access_token();
  if (!token) co_return fail(map_token_auth_error(std::move(token).error()));
  if (token->empty()) co_return fail(TransportError::auth_expired(kEmptyToken));
  request.bearer = std::move(*token);
  auto answer = co_await inner_->send(std::move(request));
  // The 401 itself still goes back to the caller; nothing is sent again here.
  if (answer && answer->status == 401) co_await tokens_->invalidate_access_token();
  co_return std::move(answer);
}

TransportOp<void> TokenSourcedTransport::refresh() {
  auto token = co_await tokens_->current_access_token();
  if (!token) co_return fail(map_token_auth_error(std::move(token).error()));
  if (token->empty()) co_return fail(TransportError::auth_expired(kEmptyToken));
  co_return co_await inner_->refresh();
}

}  // namespace orlin::rest::graph
