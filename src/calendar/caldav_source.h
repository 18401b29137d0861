#pragma once
// Reading the events of one CalDAV calendar inside a time window: one calendar-query
// REPORT (RFC 4791 §7.8) with a VEVENT time-range filter, the multistatus answer split
// into objects, each object parsed into normalized events. Objects or events that cannot
// be read are reported on standard error and left out, unless nothing at all could be
// read. Also the account data every CalDAV operation needs and the HTTP Basic credential.
// Stateless; a source may be built per request.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/ics_parse.h"
#include "calendar/model.h"
#include "calendar/transport.h"

namespace orlin::calendar {

struct CalDavConfig {
  std::string account_id;
  std::string calendar_url;
  std::string username;
  std::string password;  // supplied by the host at run time; never logged

  // Every failure is Auth and says "(fail-closed)".
  CalResult<void> validate_for_read() const;
};

// What the calendar runtime reads one calendar account through.
class CalendarSource {
 public:
  virtual ~CalendarSource() = default;
  // The events of the window (end exclusive); recurring events as masters.
  virtual boost::asio::awaitable<CalResult<std::vector<NormalizedEvent>>> fetch_events(
      TimeWindow window) = 0;
};

// "Basic " + base64(user ":" password).
std::string basic_auth(std::string_view username, std::string_view password);
// A window bound as "%Y%m%dT%H%M%SZ".
CalResult<std::string> caldav_utc(std::string_view bound);
CalResult<std::string> calendar_query_xml(std::string_view start, std::string_view end);
// Logs every skipped event; fails only when events were skipped and none was read.
CalResult<std::vector<NormalizedEvent>> finish_lenient_sync(
    std::string_view account_id, std::vector<NormalizedEvent> events,
    const std::vector<SkippedEvent>& skipped);

class CalDavSource final : public CalendarSource {
 public:
  CalDavSource(CalDavConfig config, CalDavHttpPtr http)
      : config_(std::move(config)), http_(std::move(http)) {}

  boost::asio::awaitable<CalResult<std::vector<NormalizedEvent>>> fetch_events(
      TimeWindow window) override;

 private:
  CalDavConfig config_;
  CalDavHttpPtr http_;
};

}  // namespace orlin::calendar
