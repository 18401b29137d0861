#pragma once
// The WebDAV multistatus answer of a CalDAV calendar-query REPORT (RFC 4918 §13, RFC 4791
// §7.8) as (href, etag, calendar data) triples. A text scanner, not an XML parser:
// elements are found by local name, ignoring namespace prefixes and ASCII case. Text is
// decoded for the five predefined entities and for every numeric character reference.
// Pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/model.h"

namespace orlin::calendar {

struct CalDavObject {
  std::string href;  // empty when the response has none
  std::string calendar_data;
  std::optional<std::string> etag;  // double quotes kept
  bool operator==(const CalDavObject&) const = default;
};

// Responses without calendar data are passed over; only a non-blank body that mentions
// neither "multistatus" nor "response" and has no "<?xml" fails.
CalResult<std::vector<CalDavObject>> parse_multistatus(std::string_view body);

// Positions of a start tag ("<" and just after ">") with that local name, from `pos`.
std::optional<std::pair<std::size_t, std::size_t>> find_open(std::string_view text, std::size_t pos,
                                                             std::string_view local);
// Positions of an end tag ("</" and just after ">") with that local name, from `pos`.
std::optional<std::pair<std::size_t, std::size_t>> find_close(std::string_view text,
                                                              std::size_t pos,
                                                              std::string_view local);
// The trimmed text content of the first such element (CDATA unwrapped), undecoded.
std::optional<std::string> extract_text(std::string_view text, std::string_view lower,
                                        std::string_view local);
std::string decode_xml_text(std::string_view text);

}  // namespace orlin::calendar
