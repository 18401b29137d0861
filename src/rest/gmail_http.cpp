/*
 * Adds the account's access token to Gmail requests and sorts failures for the callers.
 * `TokenSourcedTransport::send` fetches a token, hands the request to the inner transport and
 * tells the token source about a 401; `is_transient` classifies answers by status and reason.
 */
#include "rest/gmail_http.h"

#include "core/runtime.h"

namespace orlin::rest::gmail {

std::size_t response_ceiling(AnswerSize size) {
  switch (size) {
    case AnswerSize::Json:
      return kJsonResponseCeiling;
    case AnswerSize::RawMessage:
      return kRawResponseCeiling;
  }
  return kJsonResponseCeiling;
}

TransportOp<void> HttpTransport::refresh() { co_return Result<void, TransportError>(); }

TransportError token_acquisition_error(auth::AuthError error) {
  // The refresh kind covers both cases, so only its text prefix tells an unreachable server from a
  // refused refresh.
  const bool unreachable = error.kind == auth::AuthErrorKind::Http ||
                           (error.kind == auth::AuthErrorKind::Refresh &&
                            std::string_view(error.a).starts_with("HTTP error:"));
  if (unreachable) {
    return TransportError::network(
        "could not reach the sign-in server to refresh the access token: " + error.text());
  }
  return TransportError::auth("token acquisition failed: " + error.text());
}

TransportOp<HttpResponse> TokenSourcedTransport::send(HttpRequest request) {
  auto token = co_await tokens_->current_access_token();
  if (!token) co_return fail(token_acquisition_error(std::move(token).error()));
  // Stops before the inner transport is called, so no request goes out with a blank credential.
  if (token->empty()) co_return fail(TransportError::auth(std::string(kEmptyTokenText)));
  request.bearer = std::move(*token);
  auto answer = co_await inner_->send(std::move(request));
  // `answer` is tested first because a failed send has no status. The 401 itself is still
  // returned.
  if (answer && answer->status == 401) co_await tokens_->invalidate_access_token();
  co_return std::move(answer);
}

TransportOp<void> TokenSourcedTransport::refresh() { return inner_->refresh(); }

bool is_transient(std::uint16_t status, std::optional<std::string_view> reason) {
  switch (status) {
    case 500:
    case 502:
    case 503:
    case 504:
    case 429:
      return true;
    case 403:
      // A 403 is otherwise a lasting refusal, so one without a reason is not transient.
      return reason && (*reason == "quotaExceeded" || *reason == "rateLimitExceeded" ||
                        *reason == "userRateLimitExceeded" || *reason == "RESOURCE_EXHAUSTED");
    default:
      return false;
  }
}

}  // namespace orlin::rest::gmail
