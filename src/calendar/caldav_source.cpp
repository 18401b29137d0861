/*
 * Fetches the events of one CalDAV calendar for a time window. fetch_events checks the account
 * data, puts both window bounds as compact UTC into a REPORT body, sends it with Basic credentials
 * and parses each returned object. What fails to parse collects in a skipped list, which
 * finish_lenient_sync logs and weighs against what was read. Checks and body come before the
 * request, so bad settings or bounds fail without a call to the transport.
 */
#include "calendar/caldav_source.h"

#include <fmt/format.h>

#include "auth/codec.h"
#include "calendar/multistatus.h"
#include "calendar/tz.h"
#include "calendar/util.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace orlin::calendar {

CalResult<void> CalDavConfig::validate_for_read() const {
  if (core::trim_white_space(account_id).empty())
    return fail(CalError::auth("CalDAV: empty account_id (fail-closed)"));
  if (core::trim_white_space(calendar_url).empty())
    return fail(CalError::auth("CalDAV: empty calendar_url (fail-closed)"));
  // The prefix is tested on the untrimmed URL, so one with a leading blank passes the emptiness
  // check above and is refused here.
  if (!calendar_url.starts_with("https://"))
    return fail(CalError::auth("CalDAV: calendar_url must be https:// (fail-closed): " +
                               util::display_url(calendar_url)));
  if (username.empty()) return fail(CalError::auth("CalDAV: empty username (fail-closed)"));
  if (password.empty()) return fail(CalError::auth("CalDAV: empty password (fail-closed)"));
  return {};
}

std::string basic_auth(std::string_view username, std::string_view password) {
  std::string joined;
  joined.reserve(username.size() + 1 + password.size());
  joined.append(username).append(":").append(password);
  const auto* p = reinterpret_cast<const std::uint8_t*>(joined.data());
  return "Basic " + auth::base64_std_encode({p, joined.size()});
}

CalResult<std::string> caldav_utc(std::string_view bound) {
  const auto t = core::trim_white_space(bound);
  if (auto u = util::parse_rfc3339(t)) return util::basic_utc(*u);
  // The compact form, such as 20250301T000000Z, is 8 date digits, T, 6 time digits and Z, 16
  // characters in all. The first 15 are parsed as a local time, and because Z already means UTC,
  // its count since the epoch is taken over without a zone shift.
  if (t.size() == 16 && t.back() == 'Z') {
    if (auto l = parse_local(t.substr(0, 15)))
      return util::basic_utc(UtcTime{l->time_since_epoch()});
  }
  return fail(CalError::parse("calendar time window bound " + core::json::quote_debug(bound) +
                              " is not an RFC 3339 / RFC 4791 UTC time (fail-closed)"));
}

CalResult<std::string> calendar_query_xml(std::string_view start, std::string_view end) {
  const auto s = TRY(caldav_utc(start));
  const auto e = TRY(caldav_utc(end));
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
      "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n"
      "  <D:prop>\n"
      "    <D:getetag/>\n"
      "    <C:calendar-data/>\n"
      "  </D:prop>\n"
      "  <C:filter>\n"
      "    <C:comp-filter name=\"VCALENDAR\">\n"
      "      <C:comp-filter name=\"VEVENT\">\n"
      "        <C:time-range start=\"{}\" end=\"{}\"/>\n"
      "      </C:comp-filter>\n"
      "    </C:comp-filter>\n"
      "  </C:filter>\n"
      "</C:calendar-query>",
      s, e);
}

CalResult<std::vector<NormalizedEvent>> finish_lenient_sync(
    std::string_view account_id, std::vector<NormalizedEvent> events,
    const std::vector<SkippedEvent>& skipped) {
  // With nothing skipped, an empty list is a success: the window simply holds no events.
  if (skipped.empty()) return events;
  for (const auto& s : skipped) {
    log_line(LogComponent::Cal, fmt::format("account {}: skipped a calendar event{}{}: {}",
                                            account_id, s.uid ? " uid=" + *s.uid : std::string(),
                                            s.href ? " href=" + *s.href : std::string(), s.reason));
  }
  // Runs after the logging loop, so each reason is on record even when the whole read fails. A
  // single readable event is enough for success.
  if (events.empty()) {
    return fail(
        CalError::parse(fmt::format("none of the {} calendar event(s) could be read (first: {})",
                                    skipped.size(), skipped.front().reason)));
  }
  return events;
}

boost::asio::awaitable<CalResult<std::vector<NormalizedEvent>>> CalDavSource::fetch_events(
    TimeWindow window) {
  CO_TRY_VOID(config_.validate_for_read());
  CO_TRY(auto body, calendar_query_xml(window.start, window.end));
  HttpHeaders headers{{"Content-Type", "application/xml; charset=utf-8"},
                      {"Depth", "1"},
                      {"Authorization", basic_auth(config_.username, config_.password)}};
  auto answer =
      co_await http_->request("REPORT", config_.calendar_url, std::move(headers), std::move(body));
  CO_TRY(auto response, std::move(answer));
  // These two become Auth errors and other codes outside 200 to 299 Network errors, so a caller
  // can tell refused access from a failed exchange.
  if (response.status == 401 || response.status == 403) {
    co_return fail(CalError::auth(fmt::format("CalDAV REPORT {} for {}", response.status,
                                              util::display_url(config_.calendar_url))));
  }
  // A redirect status handed back by the transport, such as 301, also ends here; its target is not
  // followed.
  if (response.status < 200 || response.status > 299) {
    co_return fail(CalError::network(fmt::format("CalDAV REPORT status {} for {}", response.status,
                                                 util::display_url(config_.calendar_url))));
  }
  CO_TRY(auto objects, parse_multistatus(response.body));
  std::vector<NormalizedEvent> events;
  std::vector<SkippedEvent> skipped;
  for (auto& o : objects) {
    auto parsed = parse_ics_document(o.calendar_data, config_.account_id, o.href, o.etag);
    if (!parsed) {
      // An object that cannot be parsed at all gives one entry without a uid, since no event was
      // read from it; its href still identifies it in the log.
      skipped.push_back({parsed.error().text(), std::nullopt, o.href});
      continue;
    }
    for (auto& e : parsed->events) events.push_back(std::move(e));
    for (auto& s : parsed->skipped) skipped.push_back(std::move(s));
  }
  co_return finish_lenient_sync(config_.account_id, std::move(events), skipped);
}

}  // namespace orlin::calendar
