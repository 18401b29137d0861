#pragma once
// Stored calendar events as the host reads them: a stored row as the host's event record
// (notes read back from the stored overrides), the rows of a window expanded into their
// occurrences (at most 366 per event), sorted by start and identifier and cut to a limit,
// and the host's notes written into a row's stored overrides. Pure functions over values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/calendar.h"
#include "core/result.h"
#include "store/calendar_store.h"

namespace orlin::calendar_sync {

inline constexpr std::uint32_t kOccurrenceCap = 366;

// Milliseconds of an RFC 3339 date-time with offset, or none.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);
// Whole-second UTC text ending in "Z"; "" when the instant cannot be written.
std::string ms_to_rfc3339(std::int64_t ms);

Result<core::CalendarEventWire, std::string> cal_row_to_wire(const store::CalendarEventRecord& row);
// The notes kept in a row's overrides object, trimmed; none when blank or unreadable.
std::optional<std::string> stored_notes(std::string_view overrides_json);
Result<std::vector<core::CalendarEventWire>, std::string> expand_calendar_rows(
    const std::vector<store::CalendarEventRecord>& rows, std::optional<std::int64_t> since_ms,
    std::optional<std::int64_t> until_ms, std::uint32_t limit);
Result<void, std::string> overlay_notes(store::CalendarRecurrence& recurrence,
                                        const std::string& notes);

}  // namespace orlin::calendar_sync
