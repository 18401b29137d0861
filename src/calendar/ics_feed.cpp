/*
 * Fetches a calendar over one HTTP GET and returns the events that matter to a time window. The
 * two factories check their arguments first and yield a source only when these pass. Fetching maps
 * a bad status or blank body to an auth, network or parse error, hands the text to the shared
 * iCalendar parser, then filters by comparing start, end and window as milliseconds.
 */
#include "calendar/ics_feed.h"

#include <fmt/format.h>

#include "calendar/util.h"
#include "core/text.h"

namespace orlin::calendar {

namespace {

CalResult<void> check_account_and_url(const std::string& account_id, const std::string& url,
                                      bool is_public) {
  if (core::trim_white_space(account_id).empty())
    return fail(CalError::auth("Proton ICS: empty account_id (fail-closed)"));
  // A blank public URL gets no message of its own: it falls through to the scheme check below,
  // which refuses it.
  if (!is_public && core::trim_white_space(url).empty())
    return fail(CalError::auth("Proton ICS: empty feed_url (fail-closed)"));
  if (!url.starts_with("https://") || core::trim_white_space(url).empty()) {
    return fail(CalError::auth(
        std::string(is_public ? "Proton ICS: public feed_url must be https:// (fail-closed): "
                              : "Proton ICS: feed_url must be https:// (fail-closed): ") +
        util::redact_url(url)));
  }
  return {};
}

}  // namespace

CalResult<ProtonIcsSource> ProtonIcsSource::public_feed(std::string account_id,
                                                        std::string feed_url, CalDavHttpPtr http) {
  TRY(check_account_and_url(account_id, feed_url, true));
  ProtonIcsSource s;
  s.account_id_ = std::move(account_id);
  s.feed_url_ = std::move(feed_url);
  s.public_ = true;
  s.http_ = std::move(http);
  return s;
}

CalResult<ProtonIcsSource> ProtonIcsSource::remote(std::string account_id, std::string feed_url,
                                                   std::string authorization, CalDavHttpPtr http) {
  TRY(check_account_and_url(account_id, feed_url, false));
  if (core::trim_white_space(authorization).empty())
    return fail(CalError::auth("Proton ICS: empty Authorization (fail-closed)"));
  ProtonIcsSource s;
  s.account_id_ = std::move(account_id);
  s.feed_url_ = std::move(feed_url);
  s.authorization_ = std::move(authorization);
  s.http_ = std::move(http);
  return s;
}

std::optional<std::int64_t> ProtonIcsSource::parse_ms(std::string_view text) {
  std::int64_t frac = 0;
  // The fraction of a second comes back apart from the whole seconds and is added to them below.
  auto t = util::parse_rfc3339(text, nullptr, &frac);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count() +
         frac;
}

boost::asio::awaitable<CalResult<std::vector<NormalizedEvent>>> ProtonIcsSource::fetch_events(
    TimeWindow window) {
  // A default-constructed source is not public and has no authorization, so it stops here before a
  // request goes out.
  if (!public_ && core::trim_white_space(authorization_).empty())
    co_return fail(CalError::auth("Proton ICS: empty Authorization at fetch (fail-closed)"));
  HttpHeaders headers{{"Accept", "text/calendar, text/plain, */*"}};
  if (!public_) headers.emplace_back("Authorization", authorization_);
  auto answer = co_await http_->request("GET", feed_url_, std::move(headers), std::nullopt);
  CO_TRY(auto r, std::move(answer));
  const auto shown = util::redact_url(feed_url_);
  // Tested ahead of the general range, which would report a refused login as a network error.
  if (r.status == 401 || r.status == 403)
    co_return fail(CalError::auth(fmt::format("Proton ICS GET {} for {}", r.status, shown)));
  if (r.status < 200 || r.status > 299)
    co_return fail(
        CalError::network(fmt::format("Proton ICS GET status {} for {}", r.status, shown)));
  if (core::trim_white_space(r.body).empty())
    co_return fail(CalError::parse("Proton ICS: empty body from " + shown));
  CO_TRY(auto parsed, parse_ics_document(r.body, account_id_, std::nullopt, std::nullopt));
  CO_TRY(auto events, finish_lenient_sync(account_id_, std::move(parsed.events), parsed.skipped));
  // If either bound is unreadable, the filter below is off for the whole read.
  const auto ws = parse_ms(window.start);
  const auto we = parse_ms(window.end);
  std::vector<NormalizedEvent> kept;
  for (auto& e : events) {
    const auto s = parse_ms(e.start);
    const auto en = parse_ms(e.end);
    // Without both times an event cannot be placed, so it is dropped even when no window applies.
    if (!s || !en) continue;
    if (ws && we) {
      // A series that began before the window may still recur inside it, by its rule or by
      // its RDATEs alone.
      const bool series =
          (e.rrule && !core::trim_white_space(*e.rrule).empty()) || !e.recurrence.rdates.empty();
      // Both comparisons are strict: an event ending exactly at the window's start, or starting
      // exactly at its end, is outside.
      const bool overlaps = *en > *ws && *s < *we;
      if (!overlaps && !(series && *s < *we)) continue;
    }
    kept.push_back(std::move(e));
  }
  co_return kept;
}

}  // namespace orlin::calendar
