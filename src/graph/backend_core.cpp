// Construction, the request core, the answer judges and the operations that need no more.

#include <algorithm>
#include <string>

#include "auth/url.h"
#include "core/text.h"
#include "graph/backend.h"
#include "graph/model.h"
#include "rest/json_bound.h"

namespace orlin::graph {

using core::ProviderError;
using core::json::Value;
using rest::HttpMethod;
using rest::graph::HttpRequest;
using rest::graph::HttpResponse;
using rest::graph::TransportError;

namespace {

// Both the scoped read (get_scoped) and the scoped mutation judge answer a 403 with this one text,
// by way of graph_scope_unsupported.
constexpr std::string_view kScopeUnsupportedText =
    "this Microsoft Graph mailbox-settings capability needs the opt-in "
    "`MailboxSettings.ReadWrite` scope \u2014 re-consent for this account to enable it "
    "(fail-closed; the call was refused)";
// Given by send_with_retry whenever root_ is empty, which is how the constructor records that
// graph_root_for found no usable mailbox.
constexpr std::string_view kUnaddressableMailbox =
    "the configured Microsoft Graph mailbox address is blank or not a mailbox name \u2014 "
    "refusing every request (fail-closed; nothing was sent)";

// The first `n` Unicode scalar values of UTF-8 text, and whether anything was cut.
std::pair<std::string, bool> cut_scalars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx. Skipping them counts only lead bytes, so
    // the cut below lands at the start of a character and never splits one.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // The test runs before the count goes up, so text of exactly `n` characters comes back whole.
    // With n = 400 and 401 two-byte characters, it stops at i = 800.
    if (count == n) return {std::string(s.substr(0, i)), true};
    ++count;
  }
  return {std::string(s), false};
}

// 501 is left out on purpose of the loop in send_with_retry: it goes straight to the judge, and
// is_graph_query_rejected then reads it as a refused query.
bool is_retryable_status(std::uint16_t s) {
  return s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
}

}  // namespace

// Rebuilds the error through the factory of its own kind, so kind and detail text are what the
// copy carries. A new Kind needs its own case here, or it would come out as Remote.
ProviderError copy_error(const ProviderError& e) {
  switch (e.kind()) {
    case ProviderError::Kind::Auth:
      return ProviderError::auth(e.detail());
    case ProviderError::Kind::Network:
      return ProviderError::network(e.detail());
    case ProviderError::Kind::Remote:
      return ProviderError::remote(e.detail());
    case ProviderError::Kind::CursorInvalid:
      return ProviderError::cursor_invalid();
    case ProviderError::Kind::NotFound:
      return ProviderError::not_found(e.detail());
    case ProviderError::Kind::Unsupported:
      return ProviderError::unsupported(e.detail());
    case ProviderError::Kind::Store:
      return ProviderError::store(e.detail());
    case ProviderError::Kind::PreTransport:
      return ProviderError::pre_transport(e.detail());
    case ProviderError::Kind::Certificate:
      return ProviderError::certificate(e.detail());
  }
  return ProviderError::remote(e.detail());
}

// Appends Graph's own `error.code` and `error.message` to the prefix. Whatever is missing or
// unreadable in the body, the prefix still comes back first and unchanged, which the text-matching
// classifiers below depend on.
std::string with_graph_error_detail(std::string prefix, std::string_view body) {
  if (body.empty()) return prefix;
  // A body over the value bound is not read: it adds no detail.
  auto parsed = rest::parse_json_body(body);
  if (!parsed) return prefix;
  const Value* error = member(*parsed, "error");
  if (!error || !error->as_object()) return prefix;
  const std::string* code = string_member(*error, "code");
  const std::string* message = string_member(*error, "message");
  const std::string c = code ? *code : std::string();
  const std::string m = message ? *message : std::string();
  if (c.empty() && m.empty()) return prefix;
  // With both parts the detail reads "code: message"; with one, that part stands alone without a
  // separator.
  std::string detail = !c.empty() && !m.empty() ? c + ": " + m : (c.empty() ? m : c);
  // The limit covers code, separator and message together but not the prefix, and the ellipsis
  // comes on top of the 400 characters.
  auto [kept, cut] = cut_scalars(detail, 400);
  if (cut) kept += "\u2026";
  return prefix + ": " + kept;
}

// Judge for answers whose body is needed. A 2xx with an empty body, such as a 204, fails here as
// malformed JSON, so calls that expect no body go through check_mutation instead.
Result<Value, ProviderError> parse_json_response(const HttpResponse& r) {
  if (r.status >= 200 && r.status <= 299) {
    auto parsed = rest::parse_json_body(r.body);
    if (!parsed)
      return fail(ProviderError::remote(rest::json_body_error_text(parsed.error(), "Graph")));
    return std::move(*parsed);
  }
  switch (r.status) {
    case 401:
      return fail(ProviderError::auth(with_graph_error_detail("Graph returned 401", r.body)));
    case 404:
      return fail(ProviderError::not_found(with_graph_error_detail("Graph returned 404", r.body)));
    // On a read, 410 means the stored position is no longer usable, so it gets its own kind and
    // the body is not consulted. check_mutation has no such case and reports 410 as Remote.
    case 410:
      return fail(ProviderError::cursor_invalid());
    // Seen only once send_with_retry has used up its attempts. It is reported as Network, unlike
    // other leftover statuses, which become Remote.
    case 429:
      return fail(
          ProviderError::network(with_graph_error_detail("Graph rate-limited (429)", r.body)));
    // The words "Graph HTTP <status>" are matched by is_graph_query_rejected and
    // is_projection_rejection, so rewording them here silently breaks both.
    default:
      return fail(ProviderError::remote(
          with_graph_error_detail("Graph HTTP " + std::to_string(r.status), r.body)));
  }
}

// Judge for writes: on any 2xx the body is ignored, so an empty 204 is success.
Result<void, ProviderError> check_mutation(const HttpResponse& r) {
  if (r.status >= 200 && r.status <= 299) return {};
  switch (r.status) {
    case 401:
      return fail(ProviderError::auth(with_graph_error_detail("Graph returned 401", r.body)));
    case 404:
      return fail(ProviderError::not_found(with_graph_error_detail("Graph returned 404", r.body)));
    // Also takes 410 and 429. The word "mutation" keeps this prefix from matching the "Graph HTTP
    // 400" test of the query classifiers.
    default:
      return fail(ProviderError::remote(
          with_graph_error_detail("Graph mutation HTTP " + std::to_string(r.status), r.body)));
  }
}

Result<void, ProviderError> check_scoped_mutation(const HttpResponse& r) {
  // Must come before check_mutation, which would turn a 403 into a plain Remote error and lose the
  // advice to re-consent.
  if (r.status == 403) return fail(graph_scope_unsupported());
  return check_mutation(r);
}

ProviderError graph_scope_unsupported() {
  return ProviderError::unsupported(std::string(kScopeUnsupportedText));
}

// An empty link counts as no link, so a paging loop ends on it instead of requesting an empty URL.
std::optional<std::string> next_link_of(const Value& v) {
  return nonempty_string(v, "@odata.nextLink");
}

HttpRequest attach_immutable_id_prefer(HttpRequest request) {
  // Requests sent without authorization are passed through untouched.
  if (request.skip_auth) return request;
  for (const auto& [name, value] : request.headers) {
    // A Prefer header the caller set, in any letter case, wins. This also makes a second pass over
    // the same request add nothing.
    if (core::equals_ascii_ci(name, "prefer")) return request;
  }
  return std::move(request).with_header("Prefer", kImmutableIdPrefer);
}

// Looks for the status text anywhere in the detail, while is_projection_rejection accepts it only
// at the start. The kind is checked too, so a Network error with the same words does not count.
bool is_graph_query_rejected(const ProviderError& e) {
  return e.kind() == ProviderError::Kind::Remote &&
         (e.detail().find("Graph HTTP 400") != std::string::npos ||
          e.detail().find("Graph HTTP 501") != std::string::npos);
}

// Matches either Graph's error code or its message text, since with_graph_error_detail puts both
// into the detail when the body has them.
bool is_invalid_conversation_filter(const ProviderError& e) {
  return e.kind() == ProviderError::Kind::Remote &&
         (e.detail().find("ErrorInvalidValueForFilter") != std::string::npos ||
          e.detail().find("The value in the filter is invalid") != std::string::npos);
}

bool is_projection_rejection(const ProviderError& e) {
  return e.kind() == ProviderError::Kind::Remote && e.detail().starts_with("Graph HTTP 400");
}

// No mailbox at all means the signed-in user's `/me`. A mailbox that is set but unusable gives
// nullopt and not `/me`, which would quietly address a different mailbox.
std::optional<std::string> graph_root_for(std::string_view service_root,
                                          const std::optional<std::string>& mailbox) {
  if (!mailbox) return std::string(service_root) + "/v1.0/me";
  // The address stands in the path as one segment: percent-encoded whole, so that no "/",
  // "?", "#" or "@" in it can change which resource or host part a request addresses; a
  // blank address or one made of dots only is no mailbox at all.
  const std::string_view a = core::trim_white_space(*mailbox);
  if (a.empty() || a.find_first_not_of('.') == std::string_view::npos) return std::nullopt;
  return std::string(service_root) + "/v1.0/users/" + url_encode(a);
}

Result<std::string, ProviderError> message_path_id(std::string_view id) {
  // The prefix goes first so that the checks below see the bare id: "gph/.." is refused just like
  // "..", and "gph/" counts as empty.
  if (id.starts_with("gph/")) id.remove_prefix(4);
  // Dots are unreserved characters that percent-encoding leaves alone, so a dot segment could
  // still be resolved as a step in the path. Other ids are encoded whole: "AA/b=" becomes
  // "AA%2Fb%3D".
  if (id.empty() || id == "." || id == "..") {
    return fail(ProviderError::pre_transport("Graph message id " + core::json::quote_debug(id) +
                                             " cannot name a message (fail-closed; nothing "
                                             "was sent)"));
  }
  return url_encode(id);
}

GraphBackend::GraphBackend(core::AccountId account_id, rest::graph::HttpTransportPtr transport,
                           std::optional<std::string> mailbox, core::Clock& clock,
                           std::string service_root)
    : account_id_(std::move(account_id)),
      service_root_(std::move(service_root)),
      mailbox_(std::move(mailbox)),
      transport_(std::move(transport)),
      sleeper_(std::make_shared<rest::graph::RuntimeSleeper>()),
      clock_(clock) {
  // Reads the members, because the parameters have been moved from by now. Construction does not
  // fail on a bad mailbox; the empty root makes send_with_retry refuse each request later.
  root_ = graph_root_for(service_root_, mailbox_).value_or(std::string());
}

// Sends until an answer is final or the attempts run out. The last answer is returned whatever its
// status, so mapping a status to an error stays with the caller's judge; errors from here mean an
// unusable mailbox or a failed transport.
core::ProviderOp<HttpResponse> GraphBackend::send_with_retry(HttpRequest request) {
  if (root_.empty())
    co_return fail(ProviderError::pre_transport(std::string(kUnaddressableMailbox)));
  request = attach_immutable_id_prefer(std::move(request));
  // A policy of zero attempts still sends once.
  const std::uint32_t limit = std::max<std::uint32_t>(retry_.max_attempts, 1);
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto answer = co_await transport_->send(request);
    std::optional<std::chrono::nanoseconds> delay;
    if (answer) {
      if (!is_retryable_status(answer->status) || attempt >= limit) co_return std::move(*answer);
      if (answer->retry_after) {
        // The wall clock is passed in so that a Retry-After given as a date can be turned into a
        // wait. A value that does not parse leaves `delay` unset and the backoff below applies.
        if (auto wait = rest::graph::parse_retry_after(*answer->retry_after, clock_.wall_now())) {
          // A long wait asked for by the server is cut to the policy's maximum.
          delay = std::min(*wait, retry_.max_delay);
        }
      }
    } else {
      const TransportError& e = answer.error();
      // An authorization failure ends the loop at once; repeating the request is kept for network
      // trouble.
      if (e.kind == TransportError::Kind::Auth) co_return fail(ProviderError::auth(e.text));
      // A body its sink refused would be refused again: the same request is not repeated.
      const bool refused = request.body_sink && request.body_sink->over_cap();
      if (refused || attempt >= limit) co_return fail(ProviderError::network(e.text));
    }
    // Attempts count from 1 but backoff steps from 0, so the first wait is backoff(0).
    if (!delay) delay = retry_.backoff(attempt - 1);
    co_await sleeper_->sleep(*delay);
  }
}

core::ProviderOp<Value> GraphBackend::get_json(std::string path) {
  std::string url = path.starts_with("http") ? std::move(path) : root_ + path;
  CO_TRY(auto answer, co_await send_with_retry(HttpRequest::make(HttpMethod::Get, std::move(url))));
  co_return parse_json_response(answer);
}

core::ProviderOp<Value> GraphBackend::get_scoped(std::string path) {
  CO_TRY(auto answer, co_await send_with_retry(HttpRequest::make(HttpMethod::Get, root_ + path)));
  // Checked before parsing, which would report the 403 as Remote.
  if (answer.status == 403) co_return fail(graph_scope_unsupported());
  co_return parse_json_response(answer);
}

core::ProviderOp<void> GraphBackend::post(std::string path, Value body) {
  auto request = HttpRequest::make(HttpMethod::Post, root_ + path);
  request.json_body = std::move(body);
  CO_TRY(auto answer, co_await send_with_retry(std::move(request)));
  co_return check_mutation(answer);
}

// A 404 comes back as NotFound, so a caller that accepts an already deleted item has to allow for
// that kind itself.
core::ProviderOp<void> GraphBackend::delete_ok(std::string path) {
  CO_TRY(auto answer,
         co_await send_with_retry(HttpRequest::make(HttpMethod::Delete, root_ + path)));
  co_return check_mutation(answer);
}

// Requests carry the mailbox's bearer token, so a link taken from a response body is accepted only
// for the host and port of root_. An accepted link is returned unchanged.
Result<std::string, ProviderError> GraphBackend::validated_next_link(std::string_view link) const {
  auto refuse = [](std::string_view reason) {
    return fail(ProviderError::remote("Graph nextLink refused (" + std::string(reason) +
                                      ") \u2014 will not send the mailbox bearer to it"));
  };
  // Tested on the raw text before parsing, so an "@" anywhere refuses the link, even one inside
  // the query.
  if (link.find('@') != std::string_view::npos) return refuse("URL contains userinfo");
  auto url = auth::parse_https_url(link);
  if (!url) return refuse("not an https URL");
  auto base = auth::parse_https_url(root_);
  if (!base) return refuse("backend base is not https");
  // Host names compare without regard to letter case, and ports as parsed, so an explicit ":443"
  // equals the https default.
  if (!core::equals_ascii_ci(url->host, base->host) || url->port != base->port) {
    return refuse("host differs from the Graph API host");
  }
  return std::string(link);
}

// Reading the inbox folder shows that both the token and the mailbox work; the folder itself is
// dropped.
core::ProviderOp<void> GraphBackend::connect() {
  CO_TRY_VOID(co_await get_json("/mailFolders/inbox"));
  co_return Result<void, ProviderError>{};
}

boost::asio::awaitable<core::SubmissionProbe> GraphBackend::probe_submission() {
  co_return core::submission_probe::NotApplicable{
      "Microsoft 365 sends over the Graph API, not SMTP \u2014 there is no separate outgoing "
      "server to check"};
}

core::ProviderOp<void> GraphBackend::refresh_token() {
  auto r = co_await transport_->refresh();
  if (!r) {
    // Keeps a refused sign-in apart from a passing network problem; any other transport error
    // becomes Network.
    if (r.error().kind == TransportError::Kind::Auth)
      co_return fail(ProviderError::auth(r.error().text));
    co_return fail(ProviderError::network(r.error().text));
  }
  co_return Result<void, ProviderError>{};
}

core::ProviderOp<void> GraphBackend::disconnect() { co_return Result<void, ProviderError>{}; }

// Succeeds with an Unavailable value instead of failing, and sends nothing.
core::ProviderOp<core::MailboxQuota> GraphBackend::mailbox_quota() {
  co_return core::MailboxQuota{core::mailbox_quota::Unavailable{
      "Microsoft 365 mailbox quota is not returned by the scopes this app requests "
      "(Mail.ReadWrite, Mail.Send)"}};
}

core::ProviderOp<void> GraphBackend::set_signature(std::string, std::string) {
  co_return fail(ProviderError::unsupported(
      "server-side signatures are not supported by this provider (Gmail only, behind the "
      "opt-in gmail.settings.basic scope)"));
}

}  // namespace orlin::graph
