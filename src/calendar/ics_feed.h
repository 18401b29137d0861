#pragma once
// Reading a calendar published as an ICS feed: one GET of an https:// URL answering a
// whole iCalendar document, parsed leniently, filtered to the window. Authenticated feeds
// send the Authorization value the caller supplies; public feeds send none and need a
// transport made for public feeds (TlsHttpTransport::for_public_feed). Feed URLs can carry
// secrets in their path or query: error texts show them redacted (scheme, host, path).
// Recurring series are returned as masters and kept when they start before the window's
// end, since their instances may fall inside it. Read-only; stateless between reads.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/caldav_source.h"

namespace orlin::calendar {

class ProtonIcsSource final : public CalendarSource {
 public:
  static CalResult<ProtonIcsSource> public_feed(std::string account_id, std::string feed_url,
                                                CalDavHttpPtr http);
  static CalResult<ProtonIcsSource> remote(std::string account_id, std::string feed_url,
                                           std::string authorization, CalDavHttpPtr http);

  boost::asio::awaitable<CalResult<std::vector<NormalizedEvent>>> fetch_events(
      TimeWindow window) override;

  // Milliseconds of an RFC 3339 date-time with offset (not trimmed), or none.
  static std::optional<std::int64_t> parse_ms(std::string_view text);

 private:
  std::string account_id_;
  std::string feed_url_;
  std::string authorization_;
  bool public_ = false;
  CalDavHttpPtr http_;
};

}  // namespace orlin::calendar
