#pragma once
// The calendar code's own reader and writer of iCalendar text (RFC 5545): unfolded
// content lines, the BEGIN/END component tree, and folded output. The reader is lenient
// and keeps what it does not understand, so a tree written back reproduces every line it
// retained, lines that do not parse included.
//
// Nesting is bounded: a BEGIN line that would open a component deeper than
// `kMaxComponentDepth` is kept as a raw line of the innermost open component instead (its
// END then closes nothing and is kept raw as well). Trees are released without recursion.
// Pure functions; components are owned trees without sharing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "calendar/model.h"

namespace orlin::calendar {

inline constexpr std::size_t kMaxComponentDepth = 64;

struct ContentLine {
  std::string name;             // trimmed, ASCII upper case, never empty
  std::string name_as_written;  // trimmed, as written
  std::vector<std::pair<std::string, std::string>> params;  // (upper-cased name, raw value)
  std::string value;  // after the ":" that ends name and parameters, as written
  std::string raw;    // the whole unfolded line

  bool operator==(const ContentLine&) const = default;

  static std::optional<ContentLine> parse(std::string_view line);
  // First parameter of that name (any case asked), double quotes removed.
  std::optional<std::string> param(std::string_view name) const;
  // The text of a new line with the parameter replaced or appended (value unchanged).
  std::string with_param(std::string_view name, std::string_view value) const;
  ContentLine clone() const { return *this; }
};

struct RawLine {
  std::string text;
  bool operator==(const RawLine&) const = default;
};

struct Node;

struct Component {
  std::string name;        // BEGIN value, trimmed, ASCII upper case
  std::string begin_line;  // written back unchanged
  std::vector<Node> children;
  bool closed = false;  // ended by its own END line

  Component() = default;
  Component(const Component&) = default;
  Component(Component&&) noexcept = default;
  Component& operator=(const Component&) = default;
  Component& operator=(Component&&) noexcept = default;
  ~Component();
  bool operator==(const Component&) const;

  const ContentLine* prop(std::string_view name) const;
  std::vector<const ContentLine*> props_named(std::string_view name) const;
  void write_lines(std::vector<std::string>& out) const;
};

struct Node {
  std::variant<ContentLine, Component, RawLine> v;
  bool operator==(const Node&) const = default;
  const ContentLine* property() const { return std::get_if<ContentLine>(&v); }
  const Component* component() const { return std::get_if<Component>(&v); }
  const RawLine* raw() const { return std::get_if<RawLine>(&v); }
};

std::vector<Component> parse_components(std::string_view text);
// Places a finished component in the innermost open one, or among the roots.
void attach(std::vector<Component>& stack, std::vector<Component>& roots, Component done);
// Every line folded at 75 octets (never inside a UTF-8 character) and ended by CRLF.
std::string serialize_lines(const std::vector<std::string>& lines);
std::string unescape_text(std::string_view value);
// The address of an ORGANIZER or ATTENDEE value ("mailto:" dropped), or none.
std::optional<std::string> cal_address(std::string_view value);
// The first top-level VCALENDAR; Parse "no VCALENDAR in the calendar data" without one.
CalResult<Component> vcalendar(std::string_view text);

}  // namespace orlin::calendar
