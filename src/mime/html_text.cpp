/*
 * Turns HTML into readable plain text in one forward pass, without building a tree. Tags are
 * dropped or become line breaks, comments and the content of script, style, head and title are
 * skipped, runs of white space shrink to one space, and character references are decoded to UTF-8.
 * The pass keeps only the output so far and a flag for a space still owed; whether a space or a
 * break is written depends on the last character of that output.
 */
#include "mime/html_text.h"

#include <array>
#include <cstdint>
#include <utility>

#include "core/text.h"

namespace orlin::mime {
namespace {

// Zero, surrogates and values above 0x10FFFF become U+FFFD, so the output stays valid UTF-8
// whatever number a reference names. For example, 0xE9 takes the two-byte branch: 0xC0 | 3 and
// 0x80 | 0x29 give C3 A9.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kNamed = {{
    {"amp", "&"},
    {"lt", "<"},
    {"gt", ">"},
    {"quot", "\""},
    {"apos", "'"},
    {"nbsp", " "},
    {"copy", "\xC2\xA9"},
    {"hellip", "\xE2\x80\xA6"},
}};

// Decodes the reference at the front of `s` (which starts with '&'); returns the bytes
// consumed, 0 when it is not a reference we know (the '&' then stays as written).
std::size_t decode_reference(std::string_view s, std::string& out) {
  const std::size_t semi = s.find(';');
  // Limits the body to 11 characters, so an ampersand in running text is not paired with a
  // semicolon much further on. The longest name here has 6 characters, and "#x10FFFF" has 8.
  if (semi == std::string_view::npos || semi > 12) return 0;
  const std::string_view body = s.substr(1, semi - 1);
  if (body.size() >= 2 && body[0] == '#') {
    std::uint32_t cp = 0;
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    for (char c : digits) {
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (hex && c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        // Nothing has been written to `out` yet, so the caller can still copy the '&' and what
        // follows as they stand.
        return 0;
      }
      cp = cp * (hex ? 16 : 10) + d;
      // From 0x110000 a further hex digit gives at most 0x110000F, which fits in 32 bits and is
      // clamped again; append_code_point then writes U+FFFD.
      if (cp > 0x10FFFF) cp = 0x110000;  // stays invalid, never wraps
    }
    append_code_point(out, cp);
    return semi + 1;
  }
  for (const auto& [name, text] : kNamed) {
    if (core::equals_ascii_ci(body, name)) {
      out += text;
      return semi + 1;
    }
  }
  return 0;
}

// The first position at or after `from` where `needle` occurs, ASCII case ignored; linear
// in the text for the short needles used here.
std::size_t find_ascii_ci(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.empty() || text.size() < needle.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (core::equals_ascii_ci(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Elements whose start or end breaks the line.
bool breaks_line(std::string_view tag) {
  // Compared as whole names, so "pre" does not match "p". "br" is absent because html_to_text
  // handles it separately.
  static constexpr std::array<std::string_view, 15> kBlocks = {
      "p",  "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "table",
      "ul", "ol", "blockquote", "hr"};
  for (auto b : kBlocks) {
    if (core::equals_ascii_ci(tag, b)) return true;
  }
  return false;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string out;
  bool pending_space = false;
  std::size_t i = 0;
  // Spaces already in `out` can come from references such as "&#32;"; an owed space was never
  // written, so clearing the flag is enough.
  const auto newline = [&] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
    pending_space = false;
  };
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      if (html.substr(i, 4) == "<!--") {
        const std::size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      const std::size_t close = html.find('>', i);
      if (close == std::string_view::npos) break;  // an unfinished tag shows nothing
      std::string_view tag = html.substr(i + 1, close - i - 1);
      const bool end_tag = !tag.empty() && tag[0] == '/';
      if (end_tag) tag.remove_prefix(1);
      // Stopping at '/' as well as at white space makes "<br/>" and "<br />" both read as "br".
      std::size_t n = 0;
      while (n < tag.size() && !is_space(tag[n]) && tag[n] != '/') ++n;
      const std::string_view name = tag.substr(0, n);
      i = close + 1;
      if (!end_tag && (core::equals_ascii_ci(name, "script") ||
                       core::equals_ascii_ci(name, "style") ||
                       core::equals_ascii_ci(name, "head") ||
                       core::equals_ascii_ci(name, "title"))) {
        // Skip to the matching end tag; its content is never shown.
        const std::size_t end = find_ascii_ci(html, "</" + std::string(name), i);
        // Without an end tag the rest of the input counts as hidden content; the text gathered so
        // far is still returned.
        if (end == std::string_view::npos) break;
        const std::size_t gt = html.find('>', end);
        i = gt == std::string_view::npos ? html.size() : gt + 1;
        continue;
      }
      // <br> always breaks; a block boundary only ends a line that has text.
      if (core::equals_ascii_ci(name, "br")) {
        newline();
      } else if (breaks_line(name) && !out.empty() && out.back() != '\n') {
        // So "a</p><p>b" gives one break, while "a<br><br>b" gives two.
        newline();
      }
      continue;
    }
    if (is_space(c)) {
      // The space is only noted, and is written once a visible character follows. It survives
      // inline tags, so "a <b>b</b>" gives "a b", and is dropped at the start of a line.
      pending_space = !out.empty() && out.back() != '\n';
      ++i;
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
    }
    if (c == '&') {
      // Decoded text goes straight to `out` and is not scanned again: "&lt;p&gt;" shows as "<p>"
      // and starts no tag. A result of 0 falls through and copies the '&' itself.
      if (const std::size_t used = decode_reference(html.substr(i), out)) {
        i += used;
        continue;
      }
    }
    out += c;
    ++i;
  }
  // No line breaks at either end.
  const std::size_t first = out.find_first_not_of('\n');
  if (first == std::string::npos) return {};
  // The end also loses spaces, which a decoded reference may have left there; the front loses only
  // line breaks.
  const std::size_t last = out.find_last_not_of("\n ");
  return out.substr(first, last - first + 1);
}

}  // namespace orlin::mime
