#include "core/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

namespace orlin::core {
namespace {

// UTF-8 encodings of the White_Space characters (Unicode PropList.txt) that are not
// single bytes: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000. The single-byte ones are U+0009..U+000D and U+0020.
constexpr std::array<std::string_view, 19> kMultiByteSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// Length of the White_Space character that `s` ends with; 0 if none. A multi-byte match
// at the end of valid UTF-8 starts at a character boundary, as its first byte is a lead
// byte.
std::size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(static_cast<unsigned char>(s.back()))) return 1;
  for (auto sp : kMultiByteSpaces) {
    if (s.ends_with(sp)) return sp.size();
  }
  return 0;
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

std::size_t white_space_len_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s.front());
  if (c < 0x80) return is_ascii_space(c) ? 1 : 0;
  // Every multi-byte White_Space character starts with one of these bytes; bodies are
  // scanned character by character, so the common case must not walk the table.
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  for (auto sp : kMultiByteSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (const auto n = white_space_len_at_front(s)) s.remove_prefix(n);
  while (const auto n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = fold(c);
  return out;
}

std::string unicode_lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace orlin::core
