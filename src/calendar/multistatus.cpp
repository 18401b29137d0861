/*
 * Scans CalDAV multistatus text for response elements and collects the href, etag and calendar
 * data of each. parse_multistatus looks for tags in a lowercased copy but cuts content out of the
 * original body, so an offset must mean the same byte in both. find_open and find_close supply
 * those offsets, extract_text cuts and trims the content between them, and decode_xml_text turns
 * it into plain text. Local names passed in must be lower case to match the lowercased copy.
 */
#include "calendar/multistatus.h"

#include "core/text.h"

namespace orlin::calendar {

namespace {

std::string_view local_part(std::string_view name) {
  // The last colon counts: "d:href" gives "href".
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Expects a valid scalar value, which char_ref has already checked. For 0x20AC the three-byte
// branch gives E2 (0xE0 | 0x2), 82 (0x80 | 0x02) and AC (0x80 | 0x2C).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// "&#NNN;" or "&#xHH;" at `amp`: the code point and the length of the reference. Only
// Unicode scalar values other than NUL are decoded (XML 1.0 §4.1).
std::optional<std::pair<char32_t, std::size_t>> char_ref(std::string_view s, std::size_t amp) {
  std::size_t i = amp + 2;
  // The size test must come first, because an ampersand at the very end leaves no s[amp + 1] to
  // read.
  if (i > s.size() || s[amp + 1] != '#') return std::nullopt;
  const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
  if (hex) ++i;
  const std::size_t start = i;
  std::uint32_t cp = 0;
  // Eight digits at most keep cp within 32 bits, since eight hex digits reach 0xFFFFFFFF at the
  // highest. A ninth digit stands where the semicolon is required, so the reference is refused,
  // leading zeros included.
  while (i < s.size() && i - start < 8) {
    const char c = s[i];
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0) break;
    cp = cp * (hex ? 16 : 10) + std::uint32_t(d);
    ++i;
  }
  if (i == start || i >= s.size() || s[i] != ';') return std::nullopt;
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  // The length runs from the ampersand through the semicolon: 8 for "&#x20AC;".
  return std::pair{char32_t(cp), i + 1 - amp};
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> find_open(std::string_view text, std::size_t pos,
                                                             std::string_view local) {
  while (true) {
    const auto lt = text.find('<', pos);
    if (lt == std::string_view::npos) return std::nullopt;
    std::size_t end = lt + 1;
    // Stopping only at white space, '/' or '>' makes the whole name count, so
    // "<responsedescription>" does not match "response".
    while (end < text.size() && text[end] != '\t' && text[end] != '\n' && text[end] != '\r' &&
           text[end] != ' ' && text[end] != '/' && text[end] != '>')
      ++end;
    const auto name = text.substr(lt + 1, end - lt - 1);
    const bool special = lt + 1 < text.size() && (text[lt + 1] == '/' || text[lt + 1] == '?');
    if (special || local_part(name) != local) {
      // Resumes just after this '<' and not after the tag's '>', so a stray '<' cannot hide a tag
      // that follows it.
      pos = lt + 1;
      continue;
    }
    const auto gt = text.find('>', end);
    if (gt == std::string_view::npos) return std::nullopt;
    return std::pair{lt, gt + 1};
  }
}

std::optional<std::pair<std::size_t, std::size_t>> find_close(std::string_view text,
                                                              std::size_t pos,
                                                              std::string_view local) {
  while (true) {
    const auto lt = text.find("</", pos);
    if (lt == std::string_view::npos) return std::nullopt;
    const auto gt = text.find('>', lt + 2);
    if (gt == std::string_view::npos) return std::nullopt;
    // Trimmed because white space may stand before the '>', as in "</response >".
    const auto name = core::trim_white_space(text.substr(lt + 2, gt - lt - 2));
    if (local_part(name) == local) return std::pair{lt, gt + 1};
    pos = gt + 1;
  }
}

std::optional<std::string> extract_text(std::string_view text, std::string_view lower,
                                        std::string_view local) {
  auto open = find_open(lower, 0, local);
  if (!open) return std::nullopt;
  // open->second lies just after '>', so two back is the character before it. A self-closing
  // element is present but empty; searching on would take the end tag of a later element.
  if (open->second >= 2 && lower[open->second - 2] == '/') return std::string();
  auto close = find_close(lower, open->second, local);
  if (!close) return std::nullopt;
  auto inner = core::trim_white_space(text.substr(open->second, close->first - open->second));
  // The markers take 9 + 3 = 12 bytes, so the subtraction cannot wrap; "<![CDATA[]]>" gives an
  // empty string.
  if (inner.size() >= 12 && inner.starts_with("<![CDATA[") && inner.ends_with("]]>")) {
    return std::string(inner.substr(9, inner.size() - 12));
  }
  return std::string(inner);
}

// Makes one pass over the source and never rereads its output, so "&amp;lt;" becomes "&lt;" and
// not "<".
std::string decode_xml_text(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    bool done = false;
    for (const auto& [entity, ch] : kEntities) {
      if (s.substr(i).starts_with(entity)) {
        out.push_back(ch);
        i += entity.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    if (auto ref = char_ref(s, i)) {
      append_utf8(out, ref->first);
      i += ref->second;
      continue;
    }
    // An unknown or malformed reference keeps its ampersand, and the rest is copied as ordinary
    // text.
    out.push_back('&');
    ++i;
  }
  return out;
}

CalResult<std::vector<CalDavObject>> parse_multistatus(std::string_view body) {
  // Offsets found here also index `body`, so the lowering must keep every byte in its place.
  const auto lower = core::ascii_lower(body);
  std::vector<CalDavObject> out;
  if (lower.find("multistatus") == std::string::npos &&
      lower.find("response") == std::string::npos) {
    if (core::trim_white_space(body).empty() || lower.find("<?xml") != std::string::npos)
      return out;
    return fail(CalError::parse("CalDAV response is not multistatus XML"));
  }
  std::size_t pos = 0;
  while (true) {
    auto open = find_open(lower, pos, "response");
    if (!open) break;
    auto close = find_close(lower, open->second, "response");
    // A response without an end tag ends the scan; those already collected are still returned as a
    // success.
    if (!close) break;
    const auto content = body.substr(open->second, close->first - open->second);
    const auto content_lower = std::string_view(lower).substr(open->second, content.size());
    auto href = extract_text(content, content_lower, "href");
    auto etag = extract_text(content, content_lower, "getetag");
    auto data = extract_text(content, content_lower, "calendar-data");
    // The underscore spelling is tried only when the first is absent, not when it is empty.
    if (!data) data = extract_text(content, content_lower, "calendar_data");
    if (data && !core::trim_white_space(*data).empty()) {
      CalDavObject o;
      // Trimming comes before decoding, so white space written as a character reference survives.
      o.href = href ? decode_xml_text(core::trim_white_space(*href)) : std::string();
      if (etag) o.etag = decode_xml_text(core::trim_white_space(*etag));
      o.calendar_data = decode_xml_text(*data);
      out.push_back(std::move(o));
    }
    pos = close->second;
  }
  return out;
}

}  // namespace orlin::calendar
