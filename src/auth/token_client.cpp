/*
 * Builds HTTP/1.1 requests as plain text, sends them over TLS and turns the bytes that come back
 * into a token record or a JSON value. The two public calls format the request first, then run
 * exchange under the client's deadline and read the status. exchange collects the answer until the
 * peer closes, then hands it to split_http_response, which undoes chunking and trims the body.
 * Because parsing starts after the last byte, the parsers treat missing data as an error and never
 * wait for more.
 */
#include "auth/token_client.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "auth/codec.h"
#include "auth/tls_client.h"
#include "auth/token_broker.h"
#include "auth/url.h"
#include "core/json_fields.h"
#include "core/text.h"

namespace orlin::auth {

namespace asio = boost::asio;
namespace json = core::json;

namespace {

// An entry's position is the index the switch in read_raw_token_response receives, so the order
// here and the case numbers there must change together.
constexpr json::FieldSpec kRawFields[] = {
    {"access_token", json::Presence::Required}, {"refresh_token", json::Presence::Optional},
    {"expires_in", json::Presence::Required},   {"scope", json::Presence::Defaulted},
    {"token_type", json::Presence::Defaulted},
};

// Takes decimal digits after one optional '+', so "+204" gives 204. The limit is what 16 bits
// hold, not three digits; an empty word, a lone "+" or any other character gives nullopt.
std::optional<std::uint16_t> parse_status(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps n at 65535 or less before the next multiplication, so the
    // 32-bit value cannot wrap. "70000" passes at 7000 and stops at 70000.
    if (n > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

// Words split at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view s) {
  // The views point into s, so they must not outlive the text behind it.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && core::white_space_len_at_front(s.substr(i)) > 0) {
      i += core::white_space_len_at_front(s.substr(i));
    }
    const std::size_t start = i;
    while (i < s.size() && core::white_space_len_at_front(s.substr(i)) == 0) ++i;
    // Trailing white space leaves start equal to i at the end of the text; without this test an
    // empty word would be added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

Result<RawTokenResponse, json::Error> read_raw_token_response(const json::Value& v) {
  RawTokenResponse r;
  // The callback fills r field by field, and the first field that fails to read ends the whole
  // call through TRY, so a half-filled record is never returned.
  TRY(json::read_record(
      v, "struct RawTokenResponse", kRawFields,
      [&r](std::size_t index, const json::Value& value) -> Result<void, json::Error> {
        switch (index) {
          case 0:
            r.access_token = TRY(json::read_string(value));
            break;
          case 1:
            r.refresh_token = TRY(json::read_optional<std::string>(value, json::read_string));
            break;
          case 2:
            r.expires_in = TRY(json::read_u64(value));
            break;
          case 3:
            r.scope = TRY(json::read_optional<std::string>(value, json::read_string));
            break;
          case 4:
            r.token_type = TRY(json::read_optional<std::string>(value, json::read_string));
            break;
        }
        return {};
      }));
  return r;
}

// Each pass takes one size line and copies that many bytes; the zero size is the one way to
// succeed. "5;x=y\r\nhello\r\n0\r\n" drops the extension, copies five bytes and returns "hello".
Result<std::string, AuthError> decode_chunked(std::string_view body) {
  std::string out;
  std::string_view rest = body;
  for (;;) {
    const std::size_t crlf = rest.find("\r\n");
    // A body that stops after a whole chunk arrives here with nothing left, so it fails instead of
    // returning the part decoded so far.
    if (rest.size() < 2 || crlf == std::string_view::npos) {
      return fail(AuthError::http("malformed chunked body (no size CRLF)"));
    }
    const std::string_view line = rest.substr(0, crlf);
    if (!is_valid_utf8(line)) return fail(AuthError::http("non-UTF8 chunk size"));
    // Without a ';' find returns npos and substr keeps the whole line.
    std::string_view size_text = line.substr(0, line.find(';'));
    size_text = core::trim_white_space(size_text);
    if (!size_text.empty() && size_text.front() == '+') size_text.remove_prefix(1);
    std::uint64_t size = 0;
    bool ok = !size_text.empty();
    for (char c : size_text) {
      int d = -1;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      // The bound is tested before the digit is added: up to UINT64_MAX >> 4, size * 16 + 15 still
      // fits in 64 bits. Sixteen F digits are therefore accepted and a seventeenth is refused. For
      // "1A" size goes 1, then 1 * 16 + 10 = 26.
      if (d < 0 || size > (UINT64_MAX >> 4)) {
        ok = false;
        break;
      }
      size = size * 16 + static_cast<std::uint64_t>(d);
    }
    if (!ok) return fail(AuthError::http("bad chunk size: " + quoted(line)));
    // Returns as soon as the zero size line is read, so trailers and the closing blank line are
    // neither needed nor looked at.
    if (size == 0) return out;
    rest.remove_prefix(crlf + 2);
    // substr would quietly shorten an oversized count, so the length is compared first.
    if (rest.size() < size) return fail(AuthError::http("chunked body truncated"));
    out.append(rest.substr(0, size));
    rest.remove_prefix(size);
    if (rest.size() < 2) return fail(AuthError::http("malformed chunked body (no size CRLF)"));
    // If the two bytes after the data are not CRLF they stay in place and begin the next size
    // line: in "2\r\nok3\r\nabc" the second size is read from "3".
    if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  }
}

Result<HttpAnswer, AuthError> split_http_response(std::string_view answer) {
  const std::size_t sep = answer.find("\r\n\r\n");
  if (answer.size() < 4 || sep == std::string_view::npos) {
    return fail(AuthError::http("malformed HTTP response (no header/body sep)"));
  }
  const std::string_view head = answer.substr(0, sep);
  std::string_view body = answer.substr(sep + 4);
  if (!is_valid_utf8(head)) return fail(AuthError::http("non-UTF8 response headers"));
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Splits at LF and drops one CR before it, so a bare LF also ends a header line. Even an empty
  // head yields one line, which is what makes lines.front() below valid.
  for (;;) {
    std::size_t lf = head.find('\n', start);
    std::string_view line = head.substr(start, lf == std::string_view::npos ? lf : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  const std::string_view status_line = lines.front();
  const auto w = words(status_line);
  std::optional<std::uint16_t> status;
  // The second word is the status; the first is not examined, and the reason phrase may be absent.
  if (w.size() >= 2) status = parse_status(w[1]);
  if (!status) return fail(AuthError::http("malformed status line: " + std::string(status_line)));
  bool chunked = false;
  for (std::string_view line : lines) {
    // The colon must follow the name directly, so "Transfer-Encoding : chunked" does not count.
    // The value need only contain "chunked": "gzip, chunked" is dechunked and its gzip layer is
    // left alone.
    const std::string lower = core::ascii_lower(core::trim_white_space(line));
    if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos)
      chunked = true;
  }
  // body becomes a view of this string, so it has to live until the answer is built.
  std::string decoded;
  if (chunked) {
    decoded = TRY(decode_chunked(body));
    body = decoded;
  }
  // Checked after dechunking, because a chunk boundary may fall inside a multi-byte character.
  // Content-Length is not consulted; the body is whatever followed the blank line.
  if (!is_valid_utf8(body)) return fail(AuthError::http("non-UTF8 response body"));
  return HttpAnswer{*status, std::string(core::trim_white_space(body))};
}

TlsTokenClient TlsTokenClient::with_deadline(core::Clock::Duration deadline, core::Clock& clock) {
  // The clock is kept as a plain pointer, so it must outlive the client and the copies made from
  // it.
  return TlsTokenClient(std::make_shared<const AccountTrust>(), deadline, &clock);
}

TlsTokenClient TlsTokenClient::with_trust(AccountTrustPtr trust) const {
  // A null trust is replaced by an empty one, so exchange is given a real object to connect with.
  return TlsTokenClient(trust ? std::move(trust) : std::make_shared<const AccountTrust>(),
                        deadline_, clock_);
}

std::shared_ptr<TlsTokenClient> oauth_token_client(AccountTrustPtr trust) {
  // The constructor is private and out of reach of make_shared, so a finished client is built
  // first and moved in.
  return std::make_shared<TlsTokenClient>(
      TlsTokenClient::with_deadline(kTokenClientDeadline).with_trust(std::move(trust)));
}

Result<std::string, AuthError> TlsTokenClient::form_request(
    std::string_view url, const std::map<std::string, std::string>& form) {
  const HttpsUrl u = TRY(parse_https_url(url));
  const std::string body = encode_form(form);
  // Content-Length counts the encoded bytes, so the form has to be encoded before the head is
  // written.
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: {}\r\nAccept: application/json\r\nConnection: close\r\n\r\n{}",
      u.path, host_header(u), body.size(), body);
}

Result<std::string, AuthError> TlsTokenClient::bearer_request(std::string_view url,
                                                              std::string_view token) {
  const HttpsUrl u = TRY(parse_https_url(url));
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nAccept: application/json\r\n"
      "Connection: close\r\n\r\n",
      u.path, host_header(u), token);
}

asio::awaitable<Result<HttpAnswer, AuthError>> TlsTokenClient::exchange(std::string url,
                                                                        std::string request) const {
  // With as_tuple, I/O errors come back as values beside the byte count instead of being thrown,
  // which lets the loop below tell an end from a failure.
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto u = parse_https_url(url);
  if (!u) co_return fail(std::move(u).error());
  auto conn = co_await connect_tls(u->host, u->port, trust_, TrustPurpose::Https);
  // A failure in the Tcp stage becomes an Http error; any other stage becomes a Tls error.
  if (!conn) {
    co_return fail(conn.error().stage == TlsConnectStage::Tcp ? AuthError::http(conn.error().text)
                                                              : AuthError::tls(conn.error().text));
  }
  // The reference points into what conn holds, so conn must stay alive until the last read.
  TlsStream& stream = *conn->stream;
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), token);
  unwind_if_cancelled(wec);
  const std::size_t request_size = request.size();
  std::fill(request.begin(), request.end(), '\0');  // it may carry a refresh token or secret
  if (wec) co_return fail(AuthError::http("write request: " + wec.message()));
  if (written != request_size)
    co_return fail(AuthError::http("write request: " + write_zero_error().text));
  std::string answer;
  char buf[4096];
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), token);
    unwind_if_cancelled(rec);
    if (rec == asio::error::eof || (!rec && n == 0)) break;
    // The peer may drop the connection without close_notify. Once some bytes have arrived that
    // counts as the end; with none it is reported below as a read error.
    if (rec == asio::ssl::error::stream_truncated && !answer.empty()) break;
    if (rec) co_return fail(AuthError::http("read response: " + rec.message()));
    // Tested before appending, so the buffer never grows past the cap. Head and body count
    // together, and exactly 65536 bytes still pass.
    if (answer.size() + n > kTokenResponseCap) {
      co_return fail(AuthError::http(fmt::format(
          "token endpoint response exceeded {} bytes (fail-closed; not buffering further)",
          kTokenResponseCap)));
    }
    answer.append(buf, n);
  }
  co_return split_http_response(answer);
}

asio::awaitable<Result<RawTokenResponse, AuthError>> TlsTokenClient::post_form(
    std::string url, std::map<std::string, std::string> form) {
  auto request = form_request(url, form);
  // Must follow form_request, which has already copied the values into the request. It also runs
  // when the URL was refused.
  for (auto& [k, v] : form) std::fill(v.begin(), v.end(), '\0');
  if (!request) co_return fail(std::move(request).error());
  // Two layers come back: an empty outer value means the deadline passed, and the inner Result is
  // that of exchange. exchange gets its own copy of url because the messages below still use it.
  auto done = co_await core::with_timeout(*clock_, deadline_, exchange(url, std::move(*request)));
  if (!done) {
    co_return fail(
        AuthError::http(fmt::format("token endpoint request to {} timed out after {} (fail-closed)",
                                    url, compact_duration(deadline_))));
  }
  if (!*done) co_return fail(std::move(*done).error());
  const HttpAnswer& answer = **done;
  if (answer.status >= 200 && answer.status <= 299) {
    auto v = json::parse(answer.body);
    if (!v)
      co_return fail(AuthError::http("failed to parse token response JSON: " + v.error().text()));
    auto r = read_raw_token_response(*v);
    if (!r)
      co_return fail(AuthError::http("failed to parse token response JSON: " + r.error().text()));
    co_return std::move(*r);
  }
  if (auto v = json::parse(answer.body); v) {
    if (const auto* obj = v->as_object()) {
      // Both pointers refer to strings inside v, so they are used before this block ends.
      const std::string* error = nullptr;
      const std::string* description = nullptr;
      for (const auto& m : *obj) {
        if (m.key == "error") error = m.value.as_string();
        if (m.key == "error_description") description = m.value.as_string();
      }
      if (error) co_return fail(AuthError::oauth(*error, description ? *description : ""));
    }
  }
  // Reached by statuses outside 200 to 299 whose body gives no OAuth error, redirects included,
  // since a Location header is not followed.
  co_return fail(AuthError::token_exchange(
      fmt::format("HTTP {} from {}: {}", answer.status, url, answer.body)));
}

asio::awaitable<Result<json::Value, AuthError>> TlsTokenClient::get_json_bearer(
    std::string url, std::string bearer_token) {
  auto request = bearer_request(url, bearer_token);
  // The token is already part of the request text, so the parameter can be overwritten before the
  // wait begins.
  std::fill(bearer_token.begin(), bearer_token.end(), '\0');
  if (!request) co_return fail(std::move(request).error());
  auto done = co_await core::with_timeout(*clock_, deadline_, exchange(url, std::move(*request)));
  if (!done) {
    co_return fail(AuthError::http(fmt::format("request to {} timed out after {} (fail-closed)",
                                               url, compact_duration(deadline_))));
  }
  if (!*done) co_return fail(std::move(*done).error());
  const HttpAnswer& answer = **done;
  if (answer.status >= 200 && answer.status <= 299) {
    auto v = json::parse(answer.body);
    if (!v)
      co_return fail(AuthError::http("unreadable JSON from " + url + ": " + v.error().text()));
    co_return std::move(*v);
  }
  // Unlike post_form, this does not look for an OAuth error in the body; any status outside 200 to
  // 299 gives an Http error quoting the body.
  co_return fail(
      AuthError::http(fmt::format("HTTP {} from {}: {}", answer.status, url, answer.body)));
}

}  // namespace orlin::auth
