#pragma once
// Reading one Google Calendar (API v3) events list: a full window read or an incremental
// read from the previous sync token, paged (at most 40 pages of 2500), every event mapped
// to a NormalizedEvent, cancelled events collected as removals in incremental reads. A
// stale sync token (410) is SyncCursorExpired. The Authorization value is never quoted in
// an error. Stateless.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "calendar/graph_calendar.h"

namespace orlin::calendar {

inline constexpr std::string_view kGoogleCalendarRoot = "https://www.googleapis.com/calendar/v3";
inline constexpr std::string_view kGoogleCalendarScope =
    "https://www.googleapis.com/auth/calendar.readonly";

class GoogleCalendarSource {
 public:
  static CalResult<GoogleCalendarSource> remote(std::string account_id, std::string calendar_id,
                                                std::string authorization, CalDavHttpPtr http);

  std::string events_url(const TimeWindow& window, const std::optional<std::string>& sync_token,
                         const std::optional<std::string>& page_token) const;
  boost::asio::awaitable<CalResult<GraphCalendarOutcome>> fetch_window(
      TimeWindow window, std::optional<std::string> sync_token) const;

 private:
  std::string account_id_;
  std::string calendar_id_;
  std::string authorization_;
  CalDavHttpPtr http_;
};

namespace google_calendar {
CalResult<void> map_status(const CalDavHttpResponse& r, bool sync_token_used);
std::optional<NormalizedEvent> event_from_json(const core::json::Value& item,
                                               std::string_view account_id);
// The UTC text and whether it was an all-day date.
std::optional<std::pair<std::string, bool>> google_time(const core::json::Value& when);
bool overlaps(const NormalizedEvent& e, const TimeWindow& window);
std::string encode_path_segment(std::string_view text);
std::string encode_query_value(std::string_view text);
}  // namespace google_calendar

}  // namespace orlin::calendar
