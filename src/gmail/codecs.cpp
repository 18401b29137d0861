/*
 * Reads values out of parsed JSON and turns bytes and text into the forms that base64url and URLs
 * need. The accessors return pointers into the tree they are given, so a result lives no longer
 * than that tree and nothing is copied until header() returns its text. The string and array
 * accessors build on member(), while both pointer functions share the one walk() template. Input
 * that does not fit gives null or an empty optional, not an exception or a partial result. No
 * state is kept between calls.
 */
#include "gmail/codecs.h"

#include <array>

#include "core/text.h"
#include "rest/gmail_raw_read.h"

namespace orlin::gmail {

using core::json::Value;

const Value* member(const Value& v, std::string_view key) {
  const auto* obj = v.as_object();
  if (!obj) return nullptr;
  for (const auto& m : *obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const std::string* string_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m ? m->as_string() : nullptr;
}

const Value::Array* array_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m ? m->as_array() : nullptr;
}

namespace {

// RFC 6901 §4: "~1" is "/", "~0" is "~".
std::string unescape_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // One pass from left to right matters: "~01" becomes "~1" and is not read again as "/". A '~'
    // followed by anything but 0 or 1 is kept as it stands.
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out.push_back(token[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

// One body serves the const and the mutable tree. Each round takes the token up to the next '/',
// steps into the object or array held at that point, and stops after the last token. "/parts/1/x"
// goes to the member "parts", then its second element, then the member "x".
template <class V>
V* walk(V& v, std::string_view ptr) {
  if (ptr.empty()) return &v;
  if (ptr.front() != '/') return nullptr;
  V* at = &v;
  // Starting behind the leading '/' makes "/" a single empty token, which names the member whose
  // key is "".
  std::size_t pos = 1;
  for (;;) {
    const auto slash = ptr.find('/', pos);
    const std::string token =
        unescape_token(ptr.substr(pos, slash == std::string_view::npos ? ptr.npos : slash - pos));
    if (auto* obj = std::get_if<Value::Object>(&at->v)) {
      V* next = nullptr;
      for (auto& m : *obj) {
        if (m.key == token) {
          next = &m.value;
          break;
        }
      }
      if (!next) return nullptr;
      at = next;
    } else if (auto* arr = std::get_if<Value::Array>(&at->v)) {
      // An index is written without leading zeros, so "01" does not resolve while "0" does.
      if (token.empty() || (token.size() > 1 && token.front() == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
        // Checking after each digit keeps the index from overflowing on a long token: it is at
        // most the array's size before the next multiplication. An index equal to the size gets
        // through here and is refused after the loop.
        if (index > arr->size()) return nullptr;
      }
      if (index >= arr->size()) return nullptr;
      at = &(*arr)[index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return at;
    pos = slash + 1;
  }
}

}  // namespace

const Value* pointer(const Value& v, std::string_view ptr) { return walk<const Value>(v, ptr); }
Value* pointer_mut(Value& v, std::string_view ptr) { return walk<Value>(v, ptr); }

std::optional<std::string> header(const Value& headers, std::string_view name) {
  const auto* list = headers.as_array();
  if (!list) return std::nullopt;
  for (const auto& entry : *list) {
    const std::string* n = string_member(entry, "name");
    if (!n || !core::equals_ascii_ci(*n, name)) continue;
    if (const std::string* value = string_member(entry, "value")) return *value;
  }
  return std::nullopt;
}

// Only a number held as unsigned is taken directly; signed numbers, fractions and other types are
// not strings either and so give none.
std::optional<std::uint64_t> as_u64(const Value& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.v)) return *u;
  const std::string* s = v.as_string();
  if (!s) return std::nullopt;
  std::string_view text = *s;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which could wrap. After the digits 1844674407370955161 a
    // final 5 still fits, because (UINT64_MAX - 5) / 10 is that same number; for a final 6 the
    // bound drops by one and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

std::string encode_base64url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to unsigned char keeps bytes from 0x80 up from being taken as negative numbers.
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over needs two characters and two bytes need three; the missing low bits are
  // filled with zeros. "hi" is 0x6869, which splits into 26, 6 and 36 and gives "aGk".
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  return encode_base64url(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> decode_base64url(std::string_view text) {
  text = core::trim_white_space(text);
  // A group of one character carries six bits, too few for a byte, so no encoder produces such a
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int s = rest::gmail::base64url_value(c);
    if (s < 0) return std::nullopt;
    // The accumulator is never masked: old bits leave at the top, and at most the lowest 12 are
    // read. Within a group of four characters, the bits left waiting run 6, 4, 2, 0.
    acc = (acc << 6) | static_cast<std::uint32_t>(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // RFC 4648 §3.5: the leftover bits of the last group must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // As an unsigned value, c >> 4 stays within 0 to 15 and can index kHex. Text goes byte by
    // byte, so a two-byte UTF-8 letter becomes two escapes.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace orlin::gmail

namespace orlin::gmail {
// Stricter than the set url_encode keeps: '.' and '~' are refused here, so "." and ".." do not
// pass as ids.
bool is_safe_gmail_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}
}  // namespace orlin::gmail
