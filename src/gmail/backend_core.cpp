// Construction, addressing, the retry loop and the translation of Gmail answers.

#include <string>

#include "core/log.h"
#include "core/text.h"
#include "gmail/backend.h"
#include "gmail/codecs.h"
#include "rest/gmail_raw_read.h"
#include "rest/gmail_tls_transport.h"
#include "rest/json_bound.h"

namespace orlin::gmail {

using core::ProviderError;
using core::json::Value;
using rest::HttpMethod;
using rest::gmail::HttpRequest;
using rest::gmail::HttpResponse;
using rest::gmail::TransportError;

// Turns a path below the mailbox's API base into an HTTP exchange, and its answer into JSON, a
// plain success or a ProviderError. The constructor fixes the base once; the get, post and delete
// helpers put it before their path and hand the request to send_with_retry, which checks mailbox
// and path before the transport is touched. What comes back is still a raw answer, even a failing
// one, so each helper translates the status itself. create_resource runs a second loop around
// send_with_retry, because that one gives a creating POST back after the first transient answer
// instead of repeating it.
ProviderError gmail_empty_delegated_mailbox() {
  return ProviderError::auth(std::string(kBlankMailboxText));
}

ProviderError gmail_scope_unsupported() {
  return ProviderError::unsupported(std::string(kScopeUnsupportedText));
}

Result<std::string, ProviderError> resolve_gmail_user_segment(
    const std::optional<std::string>& address) {
  if (!address) return std::string("me");
  const std::string trimmed(core::trim_white_space(*address));
  if (trimmed.empty()) return fail(gmail_empty_delegated_mailbox());
  // The address stands in the path as one segment: everything but the at sign is
  // percent-encoded, so it can neither add a segment nor a query; a segment made only of
  // dots would be read as a relative path step and is refused like a blank address.
  std::string segment;
  for (char c : trimmed) {
    segment += c == '@' ? std::string("@") : url_encode(std::string_view(&c, 1));
  }
  // Dots survive the encoding, so ".." arrives here unchanged and is refused, while "a..b" has
  // another character and passes.
  if (segment.find_first_not_of('.') == std::string::npos) {
    return fail(gmail_empty_delegated_mailbox());
  }
  return segment;
}

Result<std::string, ProviderError> gmail_api_base_for(const std::optional<std::string>& address,
                                                      std::string_view host) {
  auto segment = resolve_gmail_user_segment(address);
  if (!segment) return fail(std::move(segment).error());
  // The base has no trailing slash, which is why each path joined to it must begin with one:
  // "/labels" gives ".../users/me/labels". The host is inserted as given, without encoding.
  return "https://" + std::string(host) + "/gmail/v1/users/" + *segment;
}

bool is_gmail_send_url(std::string_view url) {
  // With the query cut first, "/messages/send?x=1" still counts as a send, and a search whose
  // query text ends in "/drafts/send" does not.
  if (auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  return url.ends_with("/drafts/send") || url.ends_with("/messages/send");
}

bool creates_resource(const HttpRequest& request) {
  if (request.method != HttpMethod::Post) return false;
  std::string_view url = request.url;
  if (auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  // Only the end of the path is compared, so "/labels" matches but "/messages/{id}/modify" and
  // "/drafts/send" do not. A new creating endpoint has to be added here, or send_with_retry will
  // repeat its POST after a lost answer.
  for (std::string_view suffix :
       {"/drafts", "/labels", "/settings/filters", "/messages", "/messages/import",
        "/settings/sendAs", "/settings/forwardingAddresses", "/settings/delegates"}) {
    if (url.ends_with(suffix)) return true;
  }
  return false;
}

Result<Value, ProviderError> parse_json_response(HttpResponse r) {
  if (r.status >= 200 && r.status <= 299) {
    auto parsed = rest::parse_json_body(r.body);
    if (!parsed)
      return fail(ProviderError::remote(rest::json_body_error_text(parsed.error(), "Gmail")));
    return std::move(*parsed);
  }
  // The error kind is chosen by status alone and the body is dropped. A 403 therefore ends in the
  // default branch as a remote error; a caller that needs its reason has to look at the body
  // before calling this.
  switch (r.status) {
    case 401:
      return fail(ProviderError::auth("Gmail returned 401"));
    case 404:
      return fail(ProviderError::not_found("Gmail returned 404"));
    case 429:
      return fail(ProviderError::network("Gmail rate-limited (429)"));
    default:
      return fail(ProviderError::remote("Gmail HTTP " + std::to_string(r.status)));
  }
}

std::optional<std::string> gmail_error_reason(std::string_view body) {
  // A body over the value bound names no reason: it is not read.
  auto parsed = rest::parse_json_body(body);
  if (!parsed) return std::nullopt;
  // The first non-empty reason wins. Once "errors" is an array it decides alone: with an empty
  // array and a status of "PERMISSION_DENIED" the result is still nothing. The status is read only
  // when "errors" is absent or not an array.
  if (const Value* errors = pointer(*parsed, "/error/errors"); errors && errors->as_array()) {
    for (const auto& e : *errors->as_array()) {
      if (const std::string* reason = string_member(e, "reason"); reason && !reason->empty()) {
        return *reason;
      }
    }
    return std::nullopt;
  }
  if (const Value* status = pointer(*parsed, "/error/status")) {
    if (const std::string* s = status->as_string(); s && !s->empty()) return *s;
  }
  return std::nullopt;
}

namespace {

// Only a 403 is told apart by its reason: any other answer's body is left to its caller, so
// that a page is read once.
bool is_transient_answer(const HttpResponse& r) {
  return rest::gmail::is_transient(r.status,
                                   r.status == 403 ? gmail_error_reason(r.body) : std::nullopt);
}

}  // namespace

// Reasons are matched exactly, in both spellings gmail_error_reason can return: the camel-case
// ones from the "errors" array and the upper-case ones from "status". A body without a readable
// reason becomes Other with "unspecified", so it is not mistaken for a missing scope.
Gmail403Kind classify_gmail_403(std::string_view body) {
  auto reason = gmail_error_reason(body);
  if (!reason) return {Gmail403Kind::Case::Other, "unspecified"};
  if (*reason == "forbidden" || *reason == "PERMISSION_DENIED" ||
      *reason == "insufficientPermissions" || *reason == "ACCESS_TOKEN_SCOPE_INSUFFICIENT") {
    return {Gmail403Kind::Case::MissingScope, {}};
  }
  if (*reason == "quotaExceeded" || *reason == "rateLimitExceeded" ||
      *reason == "userRateLimitExceeded" || *reason == "RESOURCE_EXHAUSTED") {
    return {Gmail403Kind::Case::QuotaOrRate, *reason};
  }
  return {Gmail403Kind::Case::Other, *reason};
}

Result<void, ProviderError> check_gmail_mutation(const HttpResponse& r) {
  // Success is judged by status only and the body is not parsed, so an empty 204 passes here.
  if (r.status >= 200 && r.status <= 299) return {};
  switch (r.status) {
    case 401:
      return fail(ProviderError::auth("Gmail returned 401"));
    case 404:
      return fail(ProviderError::not_found("Gmail returned 404"));
    case 429:
      return fail(ProviderError::network("Gmail rate-limited (429)"));
    default:
      return fail(ProviderError::remote("Gmail mutation HTTP " + std::to_string(r.status)));
  }
}

GmailBackend::GmailBackend(core::AccountId account_id, rest::gmail::HttpTransportPtr transport,
                           std::optional<std::string> delegated_mailbox, core::Clock& clock,
                           std::string api_host)
    : account_id_(std::move(account_id)),
      transport_(std::move(transport)),
      sleeper_(std::make_shared<rest::gmail::RuntimeSleeper>()),
      clock_(clock) {
  if (!delegated_mailbox) {
    // Dereferenced without a check because a missing address resolves to "me" and cannot fail.
    api_base_ = *gmail_api_base_for(std::nullopt, api_host);
    return;
  }
  if (auto base = gmail_api_base_for(delegated_mailbox, api_host)) {
    api_base_ = std::move(*base);
    delegated_mailbox_ = std::string(core::trim_white_space(*delegated_mailbox));
  } else {
    // The refused state: an address that is present but empty, together with an empty API base. It
    // differs from no address at all, which means the signed-in user's own mailbox.
    delegated_mailbox_ = std::string();
  }
}

Result<void, ProviderError> GmailBackend::ensure_mailbox_routable() const {
  if (api_base_.empty()) return fail(gmail_empty_delegated_mailbox());
  if (delegated_mailbox_ && core::trim_white_space(*delegated_mailbox_).empty()) {
    return fail(gmail_empty_delegated_mailbox());
  }
  return {};
}

namespace {

// The path segment after the API base that is empty, "." or "..": an id that would stand as
// one (url_encode keeps dots) names another resource, or none (RFC 3986 §5.2.4).
std::optional<std::string_view> dot_segment(std::string_view url, std::string_view base) {
  // A URL outside the API base is not judged. The returned view points into the caller's URL and
  // is valid only as long as that string.
  if (!url.starts_with(base)) return std::nullopt;
  std::string_view path = url.substr(base.size());
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path.starts_with('/')) path.remove_prefix(1);
  // Walks the path one segment at a time. For "/messages//modify", built from an empty id,
  // "messages" passes and the empty segment after it is returned; a trailing slash is caught the
  // same way. A percent-encoded slash inside an id does not split it.
  for (;;) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return segment;
    if (slash == std::string_view::npos) return std::nullopt;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

core::ProviderOp<HttpResponse> GmailBackend::send_with_retry(HttpRequest request) {
  CO_TRY_VOID(ensure_mailbox_routable());
  if (auto segment = dot_segment(request.url, api_base_)) {
    co_return fail(
        ProviderError::pre_transport("Gmail id " + core::json::quote_debug(*segment) +
                                     " cannot name a resource (fail-closed; nothing was sent)"));
  }
  // One attempt is the default, and it stands for send-class URLs and for requests not marked
  // retryable; only the last branch raises it.
  std::uint32_t limit = 1;
  if (is_gmail_send_url(request.url)) {
    if (request.retryable) {
      log_line(LogComponent::Gmail, "send-class URL " + request.url +
                                        " is retryable \u2014 call site forgot .non_retryable(); "
                                        "treating as non-retryable (R2 backstop)");
    }
  } else if (request.retryable) {
    limit = std::max<std::uint32_t>(retry_policy_.max_attempts, 1);
  }
  // A lost answer to a creating POST may mean the resource exists: sending it again would
  // make a second one.
  const bool once_delivered = creates_resource(request);
  // Counts the waits already taken, so retries + 1 is the number of sends so far. With a limit of
  // 4 the fourth send happens at retries = 3 and its result is final, after waits of 500 ms, 1 s
  // and 2 s.
  std::uint32_t retries = 0;
  for (;;) {
    auto answer = co_await transport_->send(request);
    std::optional<std::chrono::nanoseconds> delay;
    if (answer) {
      if (!is_transient_answer(*answer)) co_return std::move(*answer);
      // A creating POST may have been carried out despite the answer: its caller looks
      // for the resource before posting again (create_resource).
      if (once_delivered || retries + 1 >= limit) co_return std::move(*answer);
      if (answer->retry_after) {
        if (auto wait = rest::gmail::parse_retry_after(*answer->retry_after, clock_.wall_now())) {
          // A requested wait of 120 s is cut to 60 s. If the header cannot be parsed, delay stays
          // empty and the backoff below applies.
          delay = std::min(*wait, retry_policy_.max_delay);
        }
      }
    } else {
      const TransportError& e = answer.error();
      if (e.kind == TransportError::Kind::Auth) co_return fail(ProviderError::auth(e.text));
      // An answer over the ceiling would be as large the next time.
      const bool final_network =
          e.text.find("byte ceiling") != std::string::npos ||
          (e.kind == TransportError::Kind::Network &&
           e.text.find("could not reach the sign-in server to refresh the access token") !=
               std::string::npos);
      // Only an indeterminate failure stops a creating POST here; other transport failures are
      // still repeated within the limit. Both leave as a network error, so the caller can no
      // longer tell them apart.
      const bool may_have_created = e.kind == TransportError::Kind::Indeterminate && once_delivered;
      if (final_network || may_have_created || retries + 1 >= limit) {
        co_return fail(ProviderError::network(e.text));
      }
    }
    if (!delay) delay = retry_policy_.backoff(retries);
    co_await sleeper_->sleep(*delay);
    ++retries;
  }
}

core::ProviderOp<Value> GmailBackend::get_json(std::string path) {
  auto answer = co_await send_with_retry(HttpRequest::get(api_base_ + path));
  if (!answer) co_return fail(std::move(answer).error());
  co_return parse_json_response(std::move(*answer));
}

core::ProviderOp<Value> GmailBackend::get_raw_json(std::string path) {
  auto answer = co_await send_with_retry(HttpRequest::get_raw(api_base_ + path));
  if (!answer) co_return fail(std::move(answer).error());
  co_return parse_json_response(std::move(*answer));
}

core::ProviderOp<GmailBackend::RawField> GmailBackend::get_raw_field(
    std::string path, std::vector<std::string> field) {
  using Outcome = rest::gmail::RawFieldReader::Outcome;
  // Shared between the request, which is moved away below, and this coroutine, which still needs
  // the reader to collect the result after the exchange.
  auto reader = std::make_shared<rest::gmail::RawFieldReader>(std::move(field),
                                                              rest::gmail::kLargestGmailMessage);
  auto request = HttpRequest::get_raw(api_base_ + path);
  request.body_sink = reader;
  auto answer = co_await send_with_retry(std::move(request));
  if (!answer) co_return fail(std::move(answer).error());
  // Checked before the reader is finished, so an error answer is reported by its status and not as
  // a missing field. parse_json_response fails for each status outside 2xx, so taking its error is
  // valid.
  if (answer->status < 200 || answer->status > 299) {
    co_return fail(parse_json_response(std::move(*answer)).error());
  }
  // A transport that does not stream hands the whole body over in the answer instead.
  if (!answer->body.empty()) reader->take(answer->body);
  auto read = reader->finish();
  switch (read.outcome) {
    case Outcome::Decoded:
      co_return RawField{RawField::State::Decoded, std::move(read.bytes)};
    case Outcome::Missing:
      co_return RawField{RawField::State::Missing, {}};
    case Outcome::Invalid:
      co_return RawField{RawField::State::Invalid, {}};
    case Outcome::Malformed:
      co_return fail(ProviderError::remote("malformed Gmail JSON: " + read.detail));
    case Outcome::OverCeiling:
      // As the transport words an answer over its ceiling: it would be as large again.
      co_return fail(ProviderError::network(
          rest::gmail::gmail_wire::ceiling_text(rest::gmail::kRawResponseCeiling)));
  }
  co_return fail(ProviderError::remote("malformed Gmail JSON: unreachable"));
}

core::ProviderOp<Value> GmailBackend::get_scoped(std::string path) {
  auto answer = co_await send_with_retry(HttpRequest::get(api_base_ + path));
  if (!answer) co_return fail(std::move(answer).error());
  // Every 403 that reaches this point becomes the scope refusal; its reason is not read again.
  if (answer->status == 403) co_return fail(gmail_scope_unsupported());
  co_return parse_json_response(std::move(*answer));
}

core::ProviderOp<Value> GmailBackend::send_scoped(HttpRequest request) {
  auto answer = co_await send_with_retry(std::move(request));
  if (!answer) co_return fail(std::move(answer).error());
  if (answer->status == 403) co_return fail(gmail_scope_unsupported());
  // A settings call may succeed without a body, and an empty text is not JSON; it is reported as a
  // JSON null instead of a parse failure.
  if (answer->status >= 200 && answer->status <= 299 && answer->body.empty()) {
    co_return Value(nullptr);
  }
  co_return parse_json_response(std::move(*answer));
}

core::ProviderOp<Value> GmailBackend::post_json(std::string path, Value body) {
  auto answer = co_await send_with_retry(
      HttpRequest::with_body(HttpMethod::Post, api_base_ + path, std::move(body)));
  if (!answer) co_return fail(std::move(answer).error());
  co_return parse_json_response(std::move(*answer));
}

core::ProviderOp<void> GmailBackend::post_ok(std::string path, Value body) {
  auto answer = co_await send_with_retry(
      HttpRequest::with_body(HttpMethod::Post, api_base_ + path, std::move(body)));
  if (!answer) co_return fail(std::move(answer).error());
  co_return check_gmail_mutation(*answer);
}

core::ProviderOp<Value> GmailBackend::create_resource(std::string path, Value body,
                                                      std::function<FoundResource()> find,
                                                      Scope scope) {
  const std::uint32_t limit = std::max<std::uint32_t>(retry_policy_.max_attempts, 1);
  for (std::uint32_t attempt = 1;; ++attempt) {
    // The body is copied for each round, since a later round has to post it again. One round can
    // hold several sends, because send_with_retry repeats failures that are not indeterminate by
    // itself.
    auto answer =
        co_await send_with_retry(HttpRequest::with_body(HttpMethod::Post, api_base_ + path, body));
    std::optional<std::chrono::nanoseconds> delay;
    // Tested before the transient check, so in the settings scope a 403 ends the call at once,
    // even one with a quota reason.
    if (answer && answer->status == 403 && scope == Scope::Settings) {
      co_return fail(gmail_scope_unsupported());
    }
    if (answer) {
      if (!is_transient_answer(*answer) || attempt >= limit) {
        co_return parse_json_response(std::move(*answer));
      }
      if (answer->retry_after) {
        if (auto wait = rest::gmail::parse_retry_after(*answer->retry_after, clock_.wall_now())) {
          delay = std::min(*wait, retry_policy_.max_delay);
        }
      }
    } else if (answer.error().kind() != ProviderError::Kind::Network || attempt >= limit) {
      co_return fail(std::move(answer).error());
    }
    co_await sleeper_->sleep(delay.value_or(retry_policy_.backoff(attempt - 1)));
    // The search runs after the wait and before the next POST; posting first could make a
    // duplicate. If the search itself fails, the call ends with that error, because it is then
    // unknown whether the resource exists. After the last attempt no search is made.
    CO_TRY(auto found, co_await find());
    if (found) co_return std::move(*found);
  }
}

core::ProviderOp<void> GmailBackend::delete_ok(std::string path) {
  auto answer = co_await send_with_retry(HttpRequest::del(api_base_ + path));
  if (!answer) co_return fail(std::move(answer).error());
  // A 404 comes back as a not-found error, so a caller that accepts an already deleted resource
  // has to handle it.
  co_return check_gmail_mutation(*answer);
}

}  // namespace orlin::gmail
