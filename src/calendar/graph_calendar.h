#pragma once
// Reading a Microsoft 365 calendar through the Graph calendar view with delta queries:
// a full window read or an incremental read from the previous delta link, paged (at most
// 40 pages of 250), every event mapped to a NormalizedEvent, removals collected. Delta and
// next links are followed only under the Graph service root; a stale delta link (410) is
// SyncCursorExpired. The Authorization value is never quoted in an error. Stateless.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/model.h"
#include "calendar/transport.h"
#include "core/json.h"

namespace orlin::calendar {

// The result of one Graph or Google calendar read.
struct GraphCalendarOutcome {
  std::vector<NormalizedEvent> events;
  std::vector<std::string> removed_ids;
  std::optional<std::string> next_token;  // delta link or sync token for the next read
  std::uint64_t skipped = 0;
  bool full_window = false;
};

inline constexpr std::string_view kGraphServiceRoot = "https://graph.microsoft.com/v1.0";

class GraphCalendarSource {
 public:
  static CalResult<GraphCalendarSource> remote(std::string account_id,
                                               std::optional<std::string> delegated_mailbox,
                                               std::string authorization, CalDavHttpPtr http);

  boost::asio::awaitable<CalResult<GraphCalendarOutcome>> fetch_window(
      TimeWindow window, std::optional<std::string> delta_link) const;

  const std::string& root() const { return root_; }

 private:
  std::string account_id_;
  std::string root_;
  std::string authorization_;
  CalDavHttpPtr http_;
};

namespace graph_calendar {
CalResult<std::string> validate_delta_link(std::string_view link);
CalResult<void> map_status(const CalDavHttpResponse& r);
std::optional<NormalizedEvent> event_from_json(const core::json::Value& item,
                                               std::string_view account_id);
std::optional<std::string> graph_time(const core::json::Value& when);
std::optional<std::string> snap_to_day(std::string_view rfc3339);
std::string encode_query(std::string_view text);
std::string encode_segment(std::string_view text);
}  // namespace graph_calendar

}  // namespace orlin::calendar
