/*
 * Turns iCalendar text into a tree of components and writes such a tree back as text.
 * parse_components unfolds the lines, has ContentLine::parse split each one, and nests the results
 * by means of a stack of open components. Lines inside a component that cannot be understood are
 * kept as raw nodes, so that Component::write_lines can give them back. Its output is a list of
 * unfolded lines, which serialize_lines folds and joins for transfer. Names are stored in upper
 * case, which is why lookups raise the wanted name before comparing.
 */
#include "calendar/ics.h"

#include <algorithm>

#include "core/text.h"

namespace orlin::calendar {

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string strip_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '"') out.push_back(c);
  }
  return out;
}

}  // namespace

// Walks the line from delimiter to delimiter until the colon that starts the value. In
// DTSTART;TZID="A:B":20240501T090000 the colon inside the quotes is skipped, so TZID holds "A:B"
// with its quotes and the value is 20240501T090000. A line with no name or no such colon gives
// nullopt.
std::optional<ContentLine> ContentLine::parse(std::string_view line) {
  const auto delim = line.find_first_of(":;");
  if (delim == std::string_view::npos || delim == 0) return std::nullopt;
  const auto name = core::trim_white_space(line.substr(0, delim));
  if (name.empty()) return std::nullopt;
  ContentLine out;
  out.name_as_written = std::string(name);
  out.name = upper_ascii(name);
  std::size_t i = delim;
  while (true) {
    if (i >= line.size()) return std::nullopt;
    if (line[i] == ':') {
      out.value = std::string(line.substr(i + 1));
      break;
    }
    // Reached with another character when text follows a closing quote directly, as in "a"b, and
    // the line is then refused.
    if (line[i] != ';') return std::nullopt;
    // A parameter: its name runs to the next ":", ";" or "=".
    const std::size_t name_start = i + 1;
    std::size_t j = name_start;
    while (j < line.size() && line[j] != ':' && line[j] != ';' && line[j] != '=') ++j;
    const auto pname = upper_ascii(core::trim_white_space(line.substr(name_start, j - name_start)));
    std::string pvalue;
    if (j < line.size() && line[j] == '=') {
      const std::size_t value_start = j + 1;
      std::size_t k = value_start;
      while (true) {
        if (k < line.size() && line[k] == '"') {
          const auto close = line.find('"', k + 1);
          if (close == std::string_view::npos) return std::nullopt;
          k = close + 1;
        } else {
          while (k < line.size() && line[k] != ',' && line[k] != ':' && line[k] != ';') ++k;
        }
        // A comma continues the same parameter, so a list of values is stored as one string with
        // its commas and quotes.
        if (k < line.size() && line[k] == ',') {
          ++k;
          continue;
        }
        break;
      }
      pvalue = std::string(line.substr(value_start, k - value_start));
      j = k;
    }
    // A parameter without "=" is kept with an empty value, while one without a name is left out of
    // params and survives only in raw.
    if (!pname.empty()) out.params.emplace_back(pname, std::move(pvalue));
    i = j;
  }
  out.raw = std::string(line);
  return out;
}

// Returns the first match with all its quotes removed, so a stored list "a","b" comes back as a,b.
std::optional<std::string> ContentLine::param(std::string_view wanted) const {
  const auto want = upper_ascii(wanted);
  for (const auto& [n, v] : params) {
    if (n == want) return strip_quotes(v);
  }
  return std::nullopt;
}

// Returns a new line and leaves this object, including raw, as it was. An existing parameter is
// replaced where it stands, and a new one goes last. The value is inserted as given, so one that
// contains a colon, semicolon or comma must arrive already quoted.
std::string ContentLine::with_param(std::string_view param_name,
                                    std::string_view param_value) const {
  auto ps = params;
  const auto want = upper_ascii(param_name);
  auto it = std::find_if(ps.begin(), ps.end(), [&](const auto& p) { return p.first == want; });
  if (it != ps.end()) {
    it->second = std::string(param_value);
  } else {
    ps.emplace_back(want, std::string(param_value));
  }
  std::string out = name_as_written;
  for (const auto& [n, v] : ps) {
    out += ';';
    out += n;
    out += '=';
    out += v;
  }
  out += ':';
  out += this->value;
  return out;
}

Component::~Component() {
  // Release nested components from a work list, so a deep tree never recurses.
  if (children.empty()) return;
  std::vector<Node> work = std::move(children);
  children.clear();
  // Each node hands its children to the list before it is destroyed, so its own destructor finds
  // none and returns at once. Deep nesting therefore uses heap space and not call stack.
  while (!work.empty()) {
    Node n = std::move(work.back());
    work.pop_back();
    if (auto* c = std::get_if<Component>(&n.v)) {
      for (auto& child : c->children) work.push_back(std::move(child));
      c->children.clear();
    }
  }
}

// The closed flag counts, so a component that lacked its END differs from one that had it,
// although write_lines gives the same text for both.
bool Component::operator==(const Component& o) const {
  return name == o.name && begin_line == o.begin_line && closed == o.closed &&
         children == o.children;
}

// Looks at direct children only, not inside nested components. The pointer leads into children and
// is valid only until that vector changes.
const ContentLine* Component::prop(std::string_view wanted) const {
  const auto want = upper_ascii(wanted);
  for (const auto& n : children) {
    if (const auto* p = n.property(); p && p->name == want) return p;
  }
  return nullptr;
}

std::vector<const ContentLine*> Component::props_named(std::string_view wanted) const {
  const auto want = upper_ascii(wanted);
  std::vector<const ContentLine*> out;
  for (const auto& n : children) {
    if (const auto* p = n.property(); p && p->name == want) out.push_back(p);
  }
  return out;
}

void Component::write_lines(std::vector<std::string>& out) const {
  // Depth is bounded by the reader, so recursion here is bounded too.
  out.push_back(begin_line);
  for (const auto& n : children) {
    if (const auto* p = n.property()) {
      // The original text is written, not the parsed fields, so a change to value or params has no
      // effect on the output unless raw is updated too.
      out.push_back(p->raw);
    } else if (const auto* c = n.component()) {
      c->write_lines(out);
    } else if (const auto* r = n.raw()) {
      out.push_back(r->text);
    }
  }
  // Written for every component, so one that was never closed in the input is closed in the
  // output.
  out.push_back("END:" + name);
}

// The finished component must already be off the stack, because the one now on top is taken as its
// parent. With an empty stack it becomes a root.
void attach(std::vector<Component>& stack, std::vector<Component>& roots, Component done) {
  if (!stack.empty()) {
    stack.back().children.push_back(Node{std::move(done)});
  } else {
    roots.push_back(std::move(done));
  }
}

std::vector<Component> parse_components(std::string_view text) {
  // Line breaks: CRLF, then bare CR, become LF.
  std::string norm;
  norm.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      norm.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      norm.push_back(text[i]);
    }
  }
  // Split at LF and unfold (RFC 5545 §3.1: one leading space or tab continues a line).
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (true) {
    const auto nl = norm.find('\n', pos);
    std::string_view piece =
        std::string_view(norm).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // Unfolding must come before parsing, since a fold may fall anywhere: "SUMMARY:Hel" followed
    // by " lo" becomes "SUMMARY:Hello". An indented first line has nothing to join and stands
    // alone.
    if (!piece.empty() && (piece[0] == ' ' || piece[0] == '\t') && !lines.empty()) {
      lines.back().append(piece.substr(1));
    } else {
      lines.emplace_back(piece);
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }

  std::vector<Component> stack;
  std::vector<Component> roots;
  for (auto& l : lines) {
    if (core::trim_white_space(l).empty()) continue;
    auto parsed = ContentLine::parse(l);
    if (!parsed) {
      // Outside any component there is no place to keep the line, so it is dropped.
      if (!stack.empty()) stack.back().children.push_back(Node{RawLine{std::move(l)}});
      continue;
    }
    if (parsed->name == "BEGIN") {
      // At the depth limit a further BEGIN is stored as plain text and opens nothing, which bounds
      // the recursion in write_lines.
      if (stack.size() >= kMaxComponentDepth) {
        stack.back().children.push_back(Node{RawLine{std::move(l)}});
        continue;
      }
      Component c;
      c.name = upper_ascii(core::trim_white_space(parsed->value));
      c.begin_line = std::move(l);
      stack.push_back(std::move(c));
      continue;
    }
    if (parsed->name == "END") {
      const auto want = upper_ascii(core::trim_white_space(parsed->value));
      std::size_t found = stack.size();
      // Searches from the innermost component outwards, so of two open components with the same
      // name the inner one is closed. If found keeps the stack's size, nothing matched.
      for (std::size_t k = stack.size(); k-- > 0;) {
        if (stack[k].name == want) {
          found = k;
          break;
        }
      }
      if (found == stack.size()) {
        if (!stack.empty()) stack.back().children.push_back(Node{RawLine{std::move(l)}});
        continue;
      }
      // Components still open inside the matched one end with it. With VCALENDAR, VEVENT and
      // VALARM open, END:VEVENT gives found = 1, so VALARM is attached to VEVENT first. Only
      // VEVENT is then marked as closed.
      while (stack.size() > found + 1) {
        Component done = std::move(stack.back());
        stack.pop_back();
        attach(stack, roots, std::move(done));
      }
      Component done = std::move(stack.back());
      stack.pop_back();
      done.closed = true;
      attach(stack, roots, std::move(done));
      continue;
    }
    if (!stack.empty()) stack.back().children.push_back(Node{std::move(*parsed)});
  }
  // At the end of the text, what is still open is attached from the inside out, so an incomplete
  // calendar is returned and not lost.
  while (!stack.empty()) {
    Component done = std::move(stack.back());
    stack.pop_back();
    attach(stack, roots, std::move(done));
  }
  return roots;
}

namespace {

std::size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;  // a stray continuation or invalid byte stands alone
}

}  // namespace

// Limits each output line to 75 bytes before its CRLF. Continuation lines begin with a space that
// counts, leaving 74 for content: 160 ASCII bytes come out as 75, 74 and 11. A character is never
// split, so a two-byte one at offset 74 moves to the next line.
std::string serialize_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (l.size() <= 75) {
      out += l;
      out += "\r\n";
      continue;
    }
    std::size_t count = 0;
    std::size_t limit = 75;
    std::size_t i = 0;
    while (i < l.size()) {
      // Capped at the bytes that remain, so a character cut off at the end cannot be read past the
      // string. The value is at least 1, which keeps the loop moving.
      std::size_t n = std::min(utf8_len(static_cast<unsigned char>(l[i])), l.size() - i);
      // Only continuation bytes belong to the character.
      for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(l[i + k]) & 0xC0) != 0x80) {
          n = k;
          break;
        }
      }
      if (count + n > limit) {
        out += "\r\n ";
        limit = 74;
        count = 0;
      }
      out.append(l, i, n);
      count += n;
      i += n;
    }
    out += "\r\n";
  }
  return out;
}

// Reads from left to right and takes an escaped backslash as a pair, so two backslashes followed
// by n give a backslash and an n, not a line break. An unknown escape or a trailing backslash is
// kept as it is.
std::string unescape_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' || i + 1 >= value.size()) {
      out.push_back(c);
      continue;
    }
    const char n = value[i + 1];
    if (n == ',' || n == ';' || n == '\\') {
      out.push_back(n);
      ++i;
    } else if (n == 'n' || n == 'N') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The "mailto:" prefix is optional and may be in any letter case. What remains must contain an "@"
// and no white space; nothing more is checked.
std::optional<std::string> cal_address(std::string_view value) {
  auto v = core::trim_white_space(value);
  if (v.size() >= 7 && core::equals_ascii_ci(v.substr(0, 7), "mailto:")) {
    v = core::trim_white_space(v.substr(7));
  }
  if (v.find('@') == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (core::white_space_len_at_front(v.substr(i)) > 0) return std::nullopt;
  }
  return std::string(v);
}

// Returns the first root named VCALENDAR and ignores later ones. Calendars nested inside another
// component are not searched.
CalResult<Component> vcalendar(std::string_view text) {
  auto roots = parse_components(text);
  for (auto& r : roots) {
    if (r.name == "VCALENDAR") return std::move(r);
  }
  return fail(CalError::parse("no VCALENDAR in the calendar data"));
}

}  // namespace orlin::calendar
