/*
 * Reads one Google calendar's events over HTTP and turns each JSON item into a NormalizedEvent.
 * GoogleCalendarSource::remote checks and stores the account data, and fetch_window then drives
 * the read: it builds a URL with events_url, sends it, passes the reply through map_status, parses
 * the page and hands the items to event_from_json and overlaps. Pages are fetched one after
 * another, since the token for the next page comes from the page before. The results gather in one
 * outcome that is returned only when the last page is done, so an error on a later page gives up
 * the earlier pages too.
 */
#include "calendar/google_calendar.h"

#include <fmt/format.h>

#include "calendar/json_util.h"
#include "calendar/util.h"
#include "core/text.h"

namespace orlin::calendar {

namespace google_calendar {

std::string encode_path_segment(std::string_view text) { return jsonu::percent_encode(text, ""); }
std::string encode_query_value(std::string_view text) { return jsonu::percent_encode(text, ":@"); }

// A 410 means an expired cursor only when a sync token was sent. Without one there is nothing for
// the caller to drop, so it falls through to the network error like other statuses. A 401 and a
// 403 are both auth errors, because signing in again may cure either.
CalResult<void> map_status(const CalDavHttpResponse& r, bool sync_token_used) {
  if (r.status >= 200 && r.status <= 299) return {};
  if (r.status == 401 || r.status == 403) {
    return fail(CalError::auth(fmt::format(
        "Google calendar GET {} \xE2\x80\x94 the opt-in `{}` scope may be ungranted (fail-closed; "
        "re-consent the account)",
        r.status, kGoogleCalendarScope)));
  }
  if (r.status == 410 && sync_token_used) {
    return fail(CalError::cursor_expired(
        "Google calendar: sync token invalidated (HTTP 410) \xE2\x80\x94 drop the stored token "
        "and re-run a full window read"));
  }
  return fail(
      CalError::network(fmt::format("Google calendar GET status {} for events list", r.status)));
}

// Timed values win over dates when both are present. The flag in the result is false for dateTime
// and true for date, and event_from_json uses it to check that both ends are of the same kind.
std::optional<std::pair<std::string, bool>> google_time(const core::json::Value& when) {
  if (const auto* dt = jsonu::string_at(when, "/dateTime")) {
    auto t = util::parse_rfc3339(core::trim_white_space(*dt));
    if (!t) return std::nullopt;
    return std::pair{util::rfc3339_utc(*t), false};
  }
  if (const auto* d = jsonu::string_at(when, "/date")) {
    const auto t = core::trim_white_space(*d);
    // Only the bare ten-character form is accepted, so that appending a midnight time gives a
    // valid timestamp: "2024-05-01" becomes "2024-05-01T00:00:00Z". An all-day event thus starts
    // at UTC midnight, whatever the calendar's own zone.
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    auto u = util::parse_rfc3339(std::string(t) + "T00:00:00Z");
    if (!u) return std::nullopt;
    return std::pair{util::rfc3339_utc(*u), true};
  }
  return std::nullopt;
}

// Both ranges are half open, so touching ends do not overlap: an event from 09:00 to 10:00 is
// outside a window that begins at 10:00, as 10:00 < 10:00 is false. A zero-length event exactly at
// the window's start is left out for the same reason.
bool overlaps(const NormalizedEvent& e, const TimeWindow& window) {
  auto ms = [](std::string_view s) -> std::optional<std::int64_t> {
    std::int64_t frac = 0;
    auto t = util::parse_rfc3339(core::trim_white_space(s), nullptr, &frac);
    if (!t) return std::nullopt;
    // The fraction is added to the whole seconds, as otherwise times within the same second would
    // compare as equal.
    return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count() +
           frac;
  };
  const auto s = ms(e.start), en = ms(e.end);
  if (!s || !en) return false;
  const auto ws = ms(window.start), we = ms(window.end);
  // An unreadable event time excludes the event, but an unreadable window filters nothing out.
  if (!ws || !we) return true;
  return *s < *we && *ws < *en;
}

// Returns nullopt when the id, the start or the end is missing or unusable, and fetch_window
// counts that as a failure. The other fields are optional and never reject the event.
std::optional<NormalizedEvent> event_from_json(const core::json::Value& item,
                                               std::string_view account_id) {
  NormalizedEvent e;
  auto id = jsonu::trimmed_at(item, "/id");
  if (!id) return std::nullopt;
  e.event_id = std::move(*id);
  e.account_id = std::string(account_id);
  const auto* start = jsonu::member(item, "start");
  const auto* end = jsonu::member(item, "end");
  if (!start || !end) return std::nullopt;
  auto s = google_time(*start);
  auto en = google_time(*end);
  // A timed start with an all-day end, or the reverse, is rejected, because all_day is one flag
  // for the whole event.
  if (!s || !en || s->second != en->second) return std::nullopt;
  e.start = std::move(s->first);
  e.end = std::move(en->first);
  e.all_day = s->second;
  e.subject = jsonu::trimmed_at(item, "/summary").value_or("(no subject)");
  const auto* transp = jsonu::string_at(item, "/transparency");
  // Anything but "transparent", including a missing value, counts as busy time.
  e.show_as = transp && core::equals_ascii_ci(*transp, "transparent") ? ShowAs::Free : ShowAs::Busy;
  if (const auto* list = jsonu::member(item, "attendees"); list && list->as_array()) {
    for (const auto& a : *list->as_array()) {
      auto email = jsonu::trimmed_at(a, "/email");
      if (!email) continue;
      EventAttendee att{std::move(*email), jsonu::trimmed_at(a, "/displayName"), std::nullopt};
      if (const auto* st = jsonu::string_at(a, "/responseStatus"))
        att.status = core::ascii_lower(*st);
      e.attendees.push_back(std::move(att));
    }
  }
  if (const auto* rec = jsonu::member(item, "recurrence"); rec && rec->as_array()) {
    for (const auto& line : *rec->as_array()) {
      const auto* text = line.as_string();
      if (!text) continue;
      const auto t = core::trim_white_space(*text);
      // The list may also hold other kinds of line, which are passed over. The first non-empty
      // rule wins and is stored without its six-character prefix: "RRULE:FREQ=DAILY" gives
      // "FREQ=DAILY".
      if (!t.starts_with("RRULE:")) continue;
      const auto rule = core::trim_white_space(t.substr(6));
      if (rule.empty()) continue;
      e.rrule = std::string(rule);
      break;
    }
  }
  if (const auto* overrides = jsonu::pointer(item, "/reminders/overrides");
      overrides && overrides->as_array()) {
    for (const auto& o : *overrides->as_array()) {
      auto minutes = jsonu::i64_at(o, "/minutes");
      const auto* method = jsonu::string_at(o, "/method");
      if (!minutes || !method) continue;
      // Negative minutes are raised to 0, so an alarm is never placed after the start.
      e.alarms.push_back({std::max<std::int64_t>(*minutes, 0), util::upper(*method)});
    }
  }
  e.organizer_email = jsonu::trimmed_at(item, "/organizer/email");
  e.location = jsonu::trimmed_at(item, "/location");
  if (const auto* etag = jsonu::string_at(item, "/etag")) e.etag = *etag;
  if (const auto* link = jsonu::string_at(item, "/htmlLink")) e.href = *link;
  e.sequence = jsonu::i64_at(item, "/sequence").value_or(0);
  e.notes = jsonu::trimmed_at(item, "/description");
  return e;
}

}  // namespace google_calendar

// Blank values are refused here, before a request can be made with them. Trimming serves only this
// test; the strings are stored exactly as given.
CalResult<GoogleCalendarSource> GoogleCalendarSource::remote(std::string account_id,
                                                             std::string calendar_id,
                                                             std::string authorization,
                                                             CalDavHttpPtr http) {
  if (core::trim_white_space(account_id).empty())
    return fail(CalError::auth("Google calendar: empty account_id (fail-closed)"));
  if (core::trim_white_space(calendar_id).empty())
    return fail(CalError::auth("Google calendar: empty calendar_id (fail-closed)"));
  if (core::trim_white_space(authorization).empty())
    return fail(CalError::auth("Google calendar: empty Authorization (fail-closed)"));
  GoogleCalendarSource s;
  s.account_id_ = std::move(account_id);
  s.calendar_id_ = std::move(calendar_id);
  s.authorization_ = std::move(authorization);
  s.http_ = std::move(http);
  return s;
}

std::string GoogleCalendarSource::events_url(const TimeWindow& window,
                                             const std::optional<std::string>& sync_token,
                                             const std::optional<std::string>& page_token) const {
  std::string url = std::string(kGoogleCalendarRoot) + "/calendars/" +
                    google_calendar::encode_path_segment(calendar_id_) + "/events?maxResults=2500";
  // This test for a blank token must stay the same as the one behind incremental in fetch_window,
  // or the URL and the full_window flag would disagree. With a token the time bounds are left out,
  // since the API does not accept them together.
  if (sync_token && !core::trim_white_space(*sync_token).empty()) {
    url += "&singleEvents=true&showDeleted=true&syncToken=" +
           google_calendar::encode_query_value(*sync_token);
  } else {
    url += "&singleEvents=true&showDeleted=true&timeMin=" +
           google_calendar::encode_query_value(window.start) +
           "&timeMax=" + google_calendar::encode_query_value(window.end);
  }
  if (page_token) url += "&pageToken=" + google_calendar::encode_query_value(*page_token);
  return url;
}

// Runs as a coroutine and takes its arguments by value, so they stay alive across each co_await.
// The window still matters in an incremental read: it no longer shapes the URL, but overlaps
// filters the events against it.
boost::asio::awaitable<CalResult<GraphCalendarOutcome>> GoogleCalendarSource::fetch_window(
    TimeWindow window, std::optional<std::string> sync_token) const {
  constexpr int kMaxPages = 40;
  const bool incremental = sync_token && !core::trim_white_space(*sync_token).empty();
  GraphCalendarOutcome out;
  out.full_window = !incremental;
  std::optional<std::string> page_token;
  for (int page = 1;; ++page) {
    HttpHeaders headers{{"Authorization", authorization_}, {"Accept", "application/json"}};
    auto answer = co_await http_->request("GET", events_url(window, sync_token, page_token),
                                          std::move(headers), std::nullopt);
    CO_TRY(auto r, std::move(answer));
    CO_TRY_VOID(google_calendar::map_status(r, incremental));
    auto body = core::json::parse(r.body);
    if (!body) {
      co_return fail(
          CalError::parse("Google calendar: non-JSON events page: " + body.error().text()));
    }
    std::uint64_t failed = 0;
    bool produced = false;
    if (const auto* items = jsonu::member(*body, "items"); items && items->as_array()) {
      for (const auto& item : *items->as_array()) {
        if (const auto* status = jsonu::string_at(item, "/status");
            status && *status == "cancelled") {
          // A full read has no earlier state to remove from, so cancelled items are simply passed
          // over there. They count neither as failed nor as produced.
          if (incremental) {
            if (const auto* id = jsonu::string_at(item, "/id")) out.removed_ids.push_back(*id);
          }
          continue;
        }
        auto e = google_calendar::event_from_json(item, account_id_);
        if (!e) {
          ++failed;
          ++out.skipped;
          continue;
        }
        // Set before the window test, so a page whose events parse but lie outside the window is
        // not taken for a page that failed to parse.
        produced = true;
        if (google_calendar::overlaps(*e, window)) out.events.push_back(std::move(*e));
      }
    }
    // A page with three bad items and one good one passes with skipped raised by 3, while three
    // bad items and no good one fail the read. An empty page passes, as failed is 0.
    if (failed > 0 && !produced) {
      co_return fail(CalError::parse(fmt::format(
          "Google calendar: every event on the page failed to parse ({} skipped)", failed)));
    }
    if (const auto* token = jsonu::string_at(*body, "/nextSyncToken")) out.next_token = *token;
    const auto* next = jsonu::string_at(*body, "/nextPageToken");
    if (!next || next->empty()) co_return out;
    // Checked after the page has been handled, so a calendar that ends exactly on page 40 succeeds
    // and only a request for page 41 is refused. Failing is preferred to returning a cut-off list
    // as if it were whole.
    if (page >= kMaxPages) {
      co_return fail(
          CalError::network("Google calendar: pagination exceeded 40 pages (fail-closed)"));
    }
    // Only the page token changes between rounds; the window and sync token are sent again
    // unchanged.
    page_token = *next;
  }
}

}  // namespace orlin::calendar
