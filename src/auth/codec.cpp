/*
 * Hashes bytes and converts between raw bytes and text forms: Base64, hex, checked or repaired
 * UTF-8, and escaped quoted text. Both Base64 encoders share one routine and differ only in
 * alphabet and padding, while the two decoders are separate loops, one strict and one lenient,
 * that report bad input as an error string. The UTF-8 functions rest on one sequence check, and
 * the quoting functions walk their text through the decoder built on it. Nothing here keeps state
 * between calls.
 */
#include "auth/codec.h"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace orlin::auth {

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits them as four 6-bit symbols, highest first. The alphabet
// must hold 64 characters, because each index is masked to 0..63.
std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 6 / 3 * 4 = 8 characters. Without padding the
  // result may be slightly shorter.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  // One byte left fills two symbols, with the low four bits of the second zero: 0x41 gives "QQ",
  // or "QQ==" padded.
  if (rest == 1) {
    const std::uint32_t v = in[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    // Two bytes left fill three symbols, with two zero bits at the end: 0x41 0x42 gives "QUI=".
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Maps a symbol back to its 6-bit value, or -1 for anything else, including '='.
int std_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int url_value(unsigned char c) {
  if (c == '-') return 62;
  if (c == '_') return 63;
  // Must come before the fallback, since std_value() would accept these two.
  if (c == '+' || c == '/') return -1;
  return std_value(c);
}

bool is_invisible(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

void append_escaped(std::string& out, std::string_view s, char quote) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    const char32_t c = decode_utf8_at(s.substr(i), len);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (is_invisible(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  // SHA256() writes 32 bytes, exactly the size of out.
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view text) { return sha256(as_bytes(text)); }

std::string base64_std_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kStd, true);
}

std::string base64url_nopad_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrl, false);
}

Result<std::vector<std::uint8_t>, std::string> base64_std_decode(std::string_view text) {
  // Empty text passes this test and decodes to an empty vector.
  if (text.size() % 4 != 0) return fail(fmt::format("invalid length {}", text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Padding counts only in the third or fourth place of the final group; elsewhere '=' falls
      // through to std_value() and is rejected.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pads;
        continue;
      }
      // Once a pad is seen, any further symbol in the group is an error, so "QQ=A" fails at offset
      // 3.
      if (pads > 0 || (v[k] = std_value(c)) < 0) {
        return fail(fmt::format("invalid byte 0x{:02x} at offset {}", c, i + k));
      }
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pads < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pads < 1) out.push_back(static_cast<std::uint8_t>(n));
    // Canonical form: the bits below the last encoded byte must be zero.
    if ((pads == 1 && (v[2] & 3) != 0) || (pads == 2 && (v[1] & 15) != 0)) {
      // The offset points at the last real symbol. "QR==" fails at offset 1, because R is 17 and
      // 17 & 15 is 1, whereas "QQ==" decodes to 0x41.
      return fail(fmt::format("invalid last symbol at offset {}", i + 3 - pads));
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>, std::string> base64url_decode_lenient(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single leftover symbol carries 6 bits, too few for a byte. Remainders of 2 and 3 give one
  // and two bytes.
  if (text.size() % 4 == 1) return fail(fmt::format("invalid length {}", text.size()));
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = url_value(static_cast<unsigned char>(text[i]));
    if (v < 0) {
      return fail(fmt::format("invalid byte 0x{:02x} at offset {}",
                              static_cast<unsigned char>(text[i]), i));
    }
    // acc holds the bits not yet written out, and bits counts them. Over four symbols the count
    // runs 6, 12 to 4, 10 to 2, 8 to 0, so acc never exceeds 12 bits. Bits left at the end are
    // dropped unchecked.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first, so 0x0A becomes "0a".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

namespace {
// Length of the valid UTF-8 sequence at the front of `s`, or 0.
std::size_t valid_seq_len(std::string_view s) {
  // Reads s[0] straight away, so callers must pass a non-empty view.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  char32_t min;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length; the final check uses it to refuse
    // overlong forms.
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms, values past U+10FFFF and surrogates: C0 80 decodes to 0, below the
  // minimum 0x80, and ED A0 80 decodes to 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = valid_seq_len(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = valid_seq_len(s.substr(i));
    if (n == 0) {
      // These bytes are U+FFFD in UTF-8. One mark covers the bad byte and the continuation bytes
      // right after it, so E2 82 41 becomes U+FFFD followed by "A".
      out += "\xEF\xBF\xBD";
      // Skip the maximal prefix of a would-be sequence (lead byte plus continuation bytes).
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 &&
             valid_seq_len(s.substr(i)) == 0) {
        ++i;
      }
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

char32_t decode_utf8_at(std::string_view s, std::size_t& len) {
  const std::size_t n = s.empty() ? 0 : valid_seq_len(s);
  // On an invalid sequence the raw first byte is returned with len 1, so a caller stepping by len
  // still moves forward. Empty input also sets len to 1 and returns 0, so loops must test for the
  // end themselves, as append_escaped() does.
  if (n == 0) {
    len = 1;
    return s.empty() ? 0 : static_cast<unsigned char>(s[0]);
  }
  len = n;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (n == 1) return b(0);
  // Strips the length marker from the lead byte, then each continuation byte adds six bits: C3 A9
  // gives 3, then 3 * 64 + 0x29 = 0xE9.
  char32_t cp = b(0) & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (b(i) & 0x3F);
  return cp;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  append_escaped(out, s, '"');
  out += '"';
  return out;
}

// The length is not checked, so a longer text would be escaped and quoted whole.
std::string quoted_char(std::string_view one_char) {
  std::string out = "'";
  append_escaped(out, one_char, '\'');
  out += '\'';
  return out;
}

}  // namespace orlin::auth
