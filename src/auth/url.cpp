/*
 * Builds and takes apart the URLs, query strings and form bodies used for OAuth requests.
 * pct_encode and pct_decode do the escaping for the builders and for parse_query, while
 * parse_https_url splits an address into host, port and path, and host_header joins host and port
 * again. The functions share no state, and a URL that cannot be used comes back as an AuthError.
 */
#include "auth/url.h"

#include "auth/codec.h"

namespace orlin::auth {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string pct_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps the shift below in 0 to 15 for bytes above 127: 0xC3 gives 12 and 3,
  // so "%C3".
  for (unsigned char c : text) {
    const bool unreserved = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                            (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// An incomplete or malformed escape such as "%4" or "%zz" is kept as it stands.
std::string pct_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
      i += 3;
    } else {
      bytes += text[i];
      ++i;
    }
  }
  // Done once on all the bytes, since one character may span several escapes, as in "%C3%A9".
  return utf8_lossy(bytes);
}

// The base must not have a query yet, because '?' is always added. Names are written unescaped;
// only values are encoded.
std::string build_url(std::string_view base,
                      const std::vector<std::pair<std::string_view, std::string_view>>& params) {
  std::string out(base);
  out += '?';
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += '&';
    out += params[i].first;
    out += '=';
    out += pct_encode(params[i].second);
  }
  return out;
}

std::string encode_form(const std::map<std::string, std::string>& form) {
  // std::map orders its keys by byte comparison already.
  std::string out;
  bool first = true;
  for (const auto& [name, value] : form) {
    if (!first) out += '&';
    first = false;
    out += name;
    out += '=';
    out += pct_encode(value);
  }
  return out;
}

// Splits before decoding, so an escaped '&' or '=' stays inside its value. "a=1&a=2" yields 2,
// since the last duplicate wins, and "a=b=c" yields "b=c".
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view name = eq == std::string_view::npos ? piece : piece.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out[pct_decode(name)] = pct_decode(value);
    }
    start = amp + 1;
  }
  return out;
}

std::string host_header(const HttpsUrl& url) {
  return url.port == 443 ? url.host : url.host + ":" + std::to_string(url.port);
}

Result<HttpsUrl, AuthError> parse_https_url(std::string_view url) {
  if (url.size() < 8 || !url.starts_with("https://")) {
    return fail(AuthError::http("expected https:// URL, got: " + std::string(url)));
  }
  const std::string_view rest = url.substr(8);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  HttpsUrl out;
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
    return out;
  }
  const std::string_view port = authority.substr(colon + 1);
  if (port.empty()) return fail(AuthError::http("invalid port in URL: " + std::string(url)));
  // A non-digit after the last colon means it was no port separator: in "[::1]" the tail is "1]",
  // so the whole authority becomes the host.
  for (char c : port) {
    if (c < '0' || c > '9') {
      out.host = std::string(authority);
      return out;
    }
  }
  std::uint64_t n = 0;
  for (char c : port) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked at each digit, so a long port cannot overflow n; 65536 fails at its fifth digit.
    if (n > 65535) return fail(AuthError::http("invalid port in URL: " + std::string(url)));
  }
  out.host = std::string(authority.substr(0, colon));
  out.port = static_cast<std::uint16_t>(n);
  return out;
}

}  // namespace orlin::auth
