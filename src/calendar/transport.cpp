/*
 * Sends one HTTP request over a fresh TLS connection and turns the bytes that come back into a
 * response record. The request runs in a fixed order: header check, URL parse, connect, handshake,
 * pin check, write, read, parse. One deadline is taken near the start, and each network phase gets
 * only the time still left. The parser works on the complete answer in memory, cuts out the body
 * by its framing and repairs invalid UTF-8 last. The with_ and for_ methods change a copy, so a
 * transport in use keeps its settings.
 */
#include "calendar/transport.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "auth/proxy.h"
#include "auth/tls_client.h"
#include "auth/tls_pin.h"
#include "auth/url.h"
#include "calendar/util.h"
#include "core/json.h"
#include "core/text.h"

namespace orlin::calendar {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 16384;

// Declared ahead because lossy_utf8 uses it first.
bool valid_utf8(std::string_view s);

// Decodes UTF-8, replacing each invalid sequence by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  // Valid input is copied whole; the loop below runs only when at least one replacement is due.
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    // These bounds apply to the first continuation byte only; later ones take 80 to BF. The
    // narrowed cases shut out overlong forms (E0, F0), surrogates (ED) and code points above
    // U+10FFFF (F4).
    std::uint32_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Bytes 80 to C1 and F5 to FF cannot start a sequence, so each of them costs its own U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // After the loop k is the length of the well-formed prefix, lead byte included. For E2 82 at
    // the end of the input k is 2, and both bytes become one U+FFFD. For E2 41 k is 1, and the 41
    // is then read again as a plain letter A.
    std::size_t k = 1;
    for (; k <= n && i + k < s.size(); ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      const std::uint32_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == n + 1) {
      out.append(s.substr(i, n + 1));
      i += n + 1;
    } else {
      out += "\xEF\xBF\xBD";
      i += k;
    }
  }
  return out;
}

// Applies the same lead and continuation ranges as lossy_utf8. The two must stay in step, because
// lossy_utf8 skips its repair loop whenever this returns true.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      n = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // the sequence runs past the end
    for (std::size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      const std::uint32_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) return false;
    }
    i += n + 1;
  }
  return true;
}

// Finds a field by name, ignoring ASCII case, and returns the first match trimmed. The result is a
// view into head, so it is valid only as long as the answer bytes are. Lines without a colon are
// skipped.
std::optional<std::string_view> header(std::string_view head, std::string_view name) {
  // Starting at the first newline leaves out the status line; a head of a single line has no
  // newline and gives nullopt.
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos < head.size()) {
    const std::size_t start = pos + 1;
    std::size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      if (core::equals_ascii_ci(core::trim_white_space(line.substr(0, colon)), name)) {
        return core::trim_white_space(line.substr(colon + 1));
      }
    }
    pos = end;
  }
  return std::nullopt;
}

// One leading plus is accepted, so "+2" is 2. Sixteen hex digits are the most that fit into 64
// bits, so the length limit keeps the multiplication from overflowing. Empty text and a lone plus
// give nullopt.
std::optional<std::uint64_t> parse_hex(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    v = v * 16 + std::uint64_t(d);
  }
  return v;
}

// Joins the chunks from start onwards until a chunk of size zero. Text after a semicolon in a size
// line is ignored, and whatever follows the zero line, trailers included, is not read. Chunks
// "3;ext=1" with abc and "+2" with de, then "0", give abcde. If the data ends before the zero
// chunk, the whole body is refused rather than returned in part.
Result<std::string, std::string> dechunk(std::string_view raw, std::size_t start) {
  std::string body;
  std::size_t pos = start;
  while (true) {
    const auto crlf = raw.find("\r\n", pos);
    if (crlf == std::string_view::npos || raw.size() - pos < 2)
      return fail(std::string("truncated chunked response body"));
    auto line = raw.substr(pos, crlf - pos);
    if (!valid_utf8(line)) return fail(std::string("non-UTF8 chunk size"));
    if (const auto semi = line.find(';'); semi != std::string_view::npos)
      line = line.substr(0, semi);
    const auto size_text = core::trim_white_space(line);
    auto size = parse_hex(size_text);
    if (!size) return fail("malformed chunk size " + core::json::quote_debug(size_text));
    if (*size == 0) return body;
    const std::size_t data = crlf + 2;
    std::size_t end = 0;
    // A size such as ffffffffffffffff would wrap around and pass the bounds check below, so the
    // addition itself is checked first.
    if (__builtin_add_overflow(data, *size, &end)) return fail(std::string("chunk size overflows"));
    if (end > raw.size()) return fail(std::string("truncated chunked response body"));
    body.append(raw.substr(data, *size));
    // Steps over the two bytes of line end after the chunk data. The check that follows keeps pos
    // within raw, which the subtraction and the substr at the top of the loop rely on.
    pos = end + 2;
    if (pos > raw.size()) return fail(std::string("truncated chunked response body"));
  }
}

// The duration is what the phase was granted when it started, not what is left when it fails;
// fractions of a millisecond are cut off.
std::string phase_timeout(std::string_view phase, core::Clock::Duration remaining) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
  return fmt::format("calendar request timed out: {} gave no answer within {}ms", phase, ms);
}

}  // namespace

// Problems are looked for in the order separator, head encoding, body framing, status line, so an
// answer that is wrong in two ways reports the earlier one.
Result<CalDavHttpResponse, std::string> parse_http_response(std::string_view raw) {
  const auto sep = raw.find("\r\n\r\n");
  if (sep == std::string_view::npos)
    return fail(std::string("malformed HTTP response (no header/body separator)"));
  const auto head = raw.substr(0, sep);
  if (!valid_utf8(head)) return fail(std::string("non-UTF8 response headers"));
  const std::size_t body_start = sep + 4;
  std::string body;
  // Chunked framing takes precedence when Content-Length is present as well. With neither,
  // everything after the separator is the body.
  auto te = header(head, "Transfer-Encoding");
  if (te && core::ascii_lower(*te).find("chunked") != std::string::npos) {
    body = TRY(dechunk(raw, body_start));
  } else if (auto cl = header(head, "Content-Length")) {
    auto n = util::parse_unsigned<std::uint64_t>(*cl);
    if (!n) return fail("malformed Content-Length: " + std::string(*cl));
    // Content-Length counts raw bytes, so it is compared before the UTF-8 repair, which can
    // lengthen the body: one bad byte becomes three. Bytes beyond the stated length are dropped,
    // and fewer bytes are an error.
    const std::uint64_t received = raw.size() - body_start;
    if (received < *n) {
      return fail(fmt::format("truncated response: {} of {} body bytes arrived", received, *n));
    }
    body = std::string(raw.substr(body_start, *n));
  } else {
    body = std::string(raw.substr(body_start));
  }
  auto status_line = head.substr(0, head.find('\n'));
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  std::optional<std::uint16_t> status;
  {
    // The second white-space separated token.
    std::size_t i = 0;
    auto skip_ws = [&] {
      while (i < status_line.size() && core::white_space_len_at_front(status_line.substr(i)) > 0)
        i += core::white_space_len_at_front(status_line.substr(i));
    };
    auto token = [&] {
      skip_ws();
      const std::size_t s = i;
      while (i < status_line.size() && core::white_space_len_at_front(status_line.substr(i)) == 0)
        ++i;
      return status_line.substr(s, i - s);
    };
    token();
    // The first token, the protocol version, is discarded. The second must fit into 16 bits, so
    // 70000 is refused, while "+404" is read as 404.
    status = util::parse_unsigned<std::uint16_t>(token());
  }
  if (!status) return fail("malformed HTTP status line: " + std::string(status_line));
  CalDavHttpResponse r;
  r.status = *status;
  if (auto etag = header(head, "ETag")) r.etag = std::string(*etag);
  // A Location that does not qualify leaves the field empty; it does not fail the answer.
  if (r.status >= 300 && r.status <= 399) {
    if (auto loc = header(head, "Location");
        loc && (loc->starts_with("https://") || loc->starts_with("/"))) {
      r.location = std::string(*loc);
    }
  }
  r.body = lossy_utf8(body);
  return r;
}

std::shared_ptr<TlsHttpTransport> TlsHttpTransport::create() {
  return std::make_shared<TlsHttpTransport>();
}

// A null trust is replaced by an empty one, so trust_ is never null; request relies on that when
// it dereferences it.
std::shared_ptr<TlsHttpTransport> TlsHttpTransport::with_trust(auth::AccountTrustPtr trust) const {
  auto t = std::make_shared<TlsHttpTransport>(*this);
  t->trust_ = trust ? std::move(trust) : std::make_shared<const auth::AccountTrust>();
  return t;
}

// Only the Authorization check is lifted; trust, limits and clock carry over from the copied
// transport.
std::shared_ptr<TlsHttpTransport> TlsHttpTransport::for_public_feed() const {
  auto t = std::make_shared<TlsHttpTransport>(*this);
  t->require_authorization_ = false;
  return t;
}

std::shared_ptr<TlsHttpTransport> TlsHttpTransport::with_limits(std::uint64_t max_response_bytes,
                                                                core::Clock::Duration budget,
                                                                core::Clock* clock) const {
  auto t = std::make_shared<TlsHttpTransport>(*this);
  t->max_response_bytes_ = max_response_bytes;
  t->budget_ = budget;
  // A null clock keeps the current one. The pointer is not owned, so a clock passed in must
  // outlive this transport and the copies made from it.
  if (clock) t->clock_ = clock;
  return t;
}

namespace {

using Socket = asio::ip::tcp::socket;

// The host is taken by value, so the coroutine owns it, while the stream is a reference and must
// outlive the call. With as_tuple, errors arrive as values instead of exceptions, and the
// cancellation check sees the code before it is turned into text.
asio::awaitable<Result<void, std::string>> handshake(auth::TlsStream& s, std::string host) {
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client,
                                         asio::as_tuple(asio::use_awaitable));
  auth::unwind_if_cancelled(ec);
  if (ec) {
    co_return fail(
        fmt::format("TLS handshake with {}: {}", host, auth::handshake_failure_detail(s, ec)));
  }
  co_return Result<void, std::string>{};
}

// asio::buffer does not copy, so head and body must stay alive and unchanged until this coroutine
// ends; request keeps both in its own frame.
asio::awaitable<Result<void, std::string>> write_all(auth::TlsStream& s, const std::string& head,
                                                     const std::optional<std::string>& body) {
  auto [ec, n] =
      co_await asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  auth::unwind_if_cancelled(ec);
  if (ec) co_return fail("write request headers: " + ec.message());
  if (body && !body->empty()) {
    auto [ec2, n2] =
        co_await asio::async_write(s, asio::buffer(*body), asio::as_tuple(asio::use_awaitable));
    auth::unwind_if_cancelled(ec2);
    if (ec2) co_return fail("write request body: " + ec2.message());
  }
  co_return Result<void, std::string>{};
}

// Reads until the peer ends the stream, never holding more than `max` bytes.
asio::awaitable<Result<std::string, std::string>> read_capped(auth::TlsStream& s,
                                                              std::uint64_t max) {
  std::string out;
  std::vector<char> buf(kReadChunk);
  while (true) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    auth::unwind_if_cancelled(ec);
    // Bytes are taken before the error code is looked at, so data delivered together with an error
    // still counts.
    if (n > 0) {
      // Tested before appending, so out never grows past max, while exactly max bytes are allowed.
      // The count covers the whole raw answer, headers and chunk framing included.
      if (out.size() + n > max) {
        co_return fail(fmt::format("calendar response exceeds the {}-byte ceiling", max));
      }
      out.append(buf.data(), n);
    }
    if (!ec) {
      if (n == 0) break;
      continue;
    }
    // A stream that ends before any byte arrived also leaves here; the empty text then fails in
    // the parser for want of a separator.
    if (ec == asio::error::eof) break;
    // A peer that closes without TLS's closing alert has still sent its whole answer when
    // the framing says so; the parser judges that.
    if (ec == asio::ssl::error::stream_truncated && !out.empty()) break;
    co_return fail("read response: " + ec.message());
  }
  co_return out;
}

}  // namespace

asio::awaitable<CalResult<CalDavHttpResponse>> TlsHttpTransport::request(
    std::string method, std::string url, HttpHeaders headers, std::optional<std::string> body) {
  // The first Authorization header decides, in any letter case: a blank one followed by a filled
  // one is still refused. The check comes before any connecting, so a refused request causes no
  // traffic.
  if (require_authorization_) {
    bool ok = false;
    for (const auto& [name, value] : headers) {
      if (core::equals_ascii_ci(name, "Authorization")) {
        ok = !core::trim_white_space(value).empty();
        break;
      }
    }
    if (!ok) {
      co_return fail(
          CalError::auth("TlsHttpTransport: missing or empty Authorization header (fail-closed)"));
    }
  }
  auto parsed = auth::parse_https_url(url);
  if (!parsed) co_return fail(CalError::network("URL parse failed: " + parsed.error().text()));
  const std::string host = parsed->host;
  const std::uint16_t port = parsed->port;
  // Fixed once for the whole request: with a budget of 30 s, a connect that takes 4 s leaves 26 s
  // for the handshake. The helper below stops at zero and never returns a negative duration.
  const auto deadline = clock_->now() + budget_;
  auto remaining = [&] {
    const auto now = clock_->now();
    return now >= deadline ? core::Clock::Duration::zero() : deadline - now;
  };

  // TCP connect.
  const std::string connect_phase = fmt::format("TCP connect to {}:{}", host, port);
  auto left = remaining();
  if (left == core::Clock::Duration::zero()) {
    co_return fail(
        CalError::network("calendar request timed out: budget exhausted before " + connect_phase));
  }
  // The outer result is empty when the time ran out, and the inner one carries the connect's own
  // failure. The outer must therefore be tested first; the later phases follow the same pattern.
  auto connected = co_await core::with_timeout(*clock_, left,
                                               auth::proxy::connect_tcp(host, port, trust_->proxy));
  if (!connected) co_return fail(CalError::network(phase_timeout(connect_phase, left)));
  if (!*connected) {
    co_return fail(CalError::network(connect_phase + ": " + connected->error().text));
  }
  if (!auth::is_valid_server_name(host)) {
    co_return fail(CalError::network("invalid server name: " + host));
  }
  // An account without trust settings gets the public configuration; otherwise one is built for
  // this host. A failure to build it is reported as an auth error, not a network error.
  auth::TlsClientConfig config;
  if (trust_->empty()) {
    config = auth::public_client_config();
  } else {
    auto built = auth::AccountTrust::client_config(*trust_, host, auth::TrustPurpose::Https,
                                                   auth::RootStore::public_roots());
    if (!built) co_return fail(CalError::auth(built.error()));
    config = std::move(*built);
  }
  auto stream = std::make_unique<auth::TlsStream>(std::move(**connected), *config);
  if (auto named = auth::prepare_client_ssl(stream->native_handle(), host); !named) {
    co_return fail(CalError::network(named.error()));
  }

  // TLS handshake.
  const std::string tls_phase = "TLS handshake with " + host;
  left = remaining();
  if (left == core::Clock::Duration::zero()) {
    co_return fail(
        CalError::network("calendar request timed out: budget exhausted before " + tls_phase));
  }
  auto shaken = co_await core::with_timeout(*clock_, left, handshake(*stream, host));
  if (!shaken) co_return fail(CalError::network(phase_timeout(tls_phase, left)));
  if (!*shaken) co_return fail(CalError::network(shaken->error()));
  // The peer's chain is known only after the handshake, and the pins must be checked before the
  // head is written; otherwise the Authorization header would already have gone to a server that
  // fails its pin.
  const auto chain = auth::peer_chain_der(stream->native_handle());
  if (auto pinned = auth::tls_pin::verify_host_pins(host, chain); !pinned) {
    co_return fail(CalError::auth(pinned.error()));
  }

  // Request head.
  // RFC 9110 §7.2: Host is the whole authority; servers build absolute URLs from it.
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, parsed->path,
                                 auth::host_header(*parsed));
  // These record whether the caller supplied the header, so that the defaults below do not add a
  // second one.
  bool caller_length = false, caller_connection = false;
  for (const auto& [name, value] : headers) {
    // The Host line is already written from the parsed URL; a caller's own Host, in any letter
    // case, is dropped so that the head carries just one.
    if (core::equals_ascii_ci(name, "Host")) continue;
    caller_length |= core::equals_ascii_ci(name, "Content-Length");
    caller_connection |= core::equals_ascii_ci(name, "Connection");
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!caller_length) head += fmt::format("Content-Length: {}\r\n", body ? body->size() : 0);
  // read_capped returns only when the stream ends, and this header asks the server to end it after
  // the answer. If the caller asks for something else, a peer that stays open holds the request
  // until the budget runs out.
  if (!caller_connection) head += "Connection: close\r\n";
  head += "\r\n";

  // The time left is computed anew before each phase; at zero the request stops here, and the
  // message names the phase that could not start.
  left = remaining();
  if (left == core::Clock::Duration::zero()) {
    co_return fail(
        CalError::network("calendar request timed out: budget exhausted before request write"));
  }
  auto written = co_await core::with_timeout(*clock_, left, write_all(*stream, head, body));
  if (!written) co_return fail(CalError::network(phase_timeout("request write", left)));
  if (!*written) co_return fail(CalError::network(written->error()));

  left = remaining();
  if (left == core::Clock::Duration::zero()) {
    co_return fail(
        CalError::network("calendar request timed out: budget exhausted before response read"));
  }
  auto raw = co_await core::with_timeout(*clock_, left, read_capped(*stream, max_response_bytes_));
  if (!raw) co_return fail(CalError::network(phase_timeout("response read", left)));
  if (!*raw) co_return fail(CalError::network(raw->error()));
  // A status such as 404 or 500 still comes back as a success; an error here means that the
  // framing, the head or the status line could not be read.
  auto response = parse_http_response(**raw);
  if (!response) co_return fail(CalError::network(response.error()));
  co_return std::move(*response);
}

}  // namespace orlin::calendar
