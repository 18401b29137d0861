#pragma once
// One iCalendar object (a CalDAV resource or a whole ICS feed) as normalized events: one
// master per UID, RECURRENCE-ID instances attached to their master as overrides, the end
// from DTEND, DURATION or a default, TZID times through the object's own VTIMEZONEs,
// floating times through the machine's zone. Lenient per event: an unreadable event is
// left out with a reason and the rest is still returned; only non-blank text holding no
// calendar at all fails. Pure functions.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "calendar/ics.h"
#include "calendar/model.h"
#include "calendar/tz.h"

namespace orlin::calendar {

struct SkippedEvent {
  std::string reason;
  std::optional<std::string> uid;
  std::optional<std::string> href;
  bool operator==(const SkippedEvent&) const = default;
};

struct IcsParse {
  std::vector<NormalizedEvent> events;
  std::vector<SkippedEvent> skipped;
  std::size_t overrides_matched = 0;
};

// A resolved iCalendar time: a whole date, or a UTC date-time.
using When = std::variant<date::year_month_day, UtcTime>;

CalResult<IcsParse> parse_ics_document(std::string_view text, std::string_view account_id,
                                       const std::optional<std::string>& href,
                                       const std::optional<std::string>& etag);
// The body of parse_ics_document.
CalResult<IcsParse> parse_ics_document_with(std::string_view text, std::string_view account_id,
                                            const std::optional<std::string>& href,
                                            const std::optional<std::string>& etag);

// A VEVENT's UID as its event id: the TEXT value unescaped (RFC 5545 §3.3.11) and not
// trimmed, so an id comes back exactly as it was written; none without a UID or with a
// blank one.
std::optional<std::string> event_uid(const Component& vevent);

// A DTSTART, DTEND, RECURRENCE-ID or EXDATE line (its own VALUE and TZID parameters) as a
// time, or the failure text.
Result<When, std::string> resolve_when(const ContentLine& line, const TzTable& table);
// A single time value with the parameters of `line` (EXDATE lists resolve value by value).
Result<When, std::string> resolve_value(const ContentLine& line, std::string_view value,
                                        const TzTable& table);
// "%Y-%m-%dT%H:%M:%SZ"; a date at 00:00:00.
std::string fmt_when(const When& w);
// The instant a time stands for (a date at midnight UTC).
UtcTime when_instant(const When& w);
// A DURATION or TRIGGER value (RFC 5545 §3.3.6) in whole seconds, or none. Totals beyond
// 2^63-1 milliseconds are refused.
std::optional<std::chrono::seconds> parse_duration(std::string_view text);

}  // namespace orlin::calendar
