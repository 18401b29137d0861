/*
 * Reads a Microsoft 365 calendar through Graph and turns its JSON items into NormalizedEvents and
 * removed ids. GraphCalendarSource::remote fixes the root URL once, for the signed-in user or for
 * a delegated mailbox. fetch_window starts from that root or from a stored delta link and then
 * follows the links the server returns, passing each through validate_delta_link before use. Each
 * reply goes through map_status, and its items are either recorded as removals or mapped by
 * event_from_json, which relies on graph_time and snap_to_day for its times.
 */
#include "calendar/graph_calendar.h"

#include <fmt/format.h>

#include "calendar/json_util.h"
#include "calendar/util.h"
#include "core/text.h"

namespace orlin::calendar {

namespace graph_calendar {

namespace {

// "%Y-%m-%dT%H:%M:%S" with an optional fraction, as UTC at whole seconds.
std::optional<date::sys_seconds> local_date_time(std::string_view s) {
  // The first 19 characters are the date and time, and what follows may only be a dot with at
  // least one digit. "2024-05-01T09:30:00.0000000" is cut to 19 characters and parsed as
  // "2024-05-01T09:30:00Z". A text with its own "Z" or offset is refused here, because the zone
  // travels in a separate field.
  if (s.size() < 19) return std::nullopt;
  auto rest = s.substr(19);
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() == 1 || !util::all_digits(rest.substr(1)))
      return std::nullopt;
  }
  return util::parse_rfc3339(std::string(s.substr(0, 19)) + "Z");
}

}  // namespace

std::string encode_query(std::string_view text) { return jsonu::percent_encode(text, ":"); }
std::string encode_segment(std::string_view text) { return jsonu::percent_encode(text, "@"); }

// The Authorization header goes out with every request, so a link to another host would hand it
// over to that host. The slash added to the root matters: without it, a path that merely begins
// with the same characters, such as "/v1.0x", would pass. The trimmed link is returned.
CalResult<std::string> validate_delta_link(std::string_view link) {
  const auto t = core::trim_white_space(link);
  if (t.starts_with(std::string(kGraphServiceRoot) + "/")) return std::string(t);
  return fail(CalError::auth(
      "Graph calendar: refusing a delta/next link off the Graph host (fail-closed): " +
      util::display_url(t)));
}

CalResult<void> map_status(const CalDavHttpResponse& r) {
  if (r.status >= 200 && r.status <= 299) return {};
  if (r.status == 401 || r.status == 403) {
    return fail(CalError::auth(fmt::format(
        "Graph calendar GET {} \xE2\x80\x94 the opt-in `Calendars.Read` scope may be ungranted "
        "(fail-closed; re-consent the account)",
        r.status)));
  }
  // No flag for a token is needed here: any 410 is reported as an expired cursor, telling the
  // caller to start over with a full read.
  if (r.status == 410) {
    return fail(CalError::cursor_expired(
        "Graph calendar: delta token invalidated (HTTP 410) \xE2\x80\x94 drop the stored token "
        "and re-run a full window read"));
  }
  return fail(
      CalError::network(fmt::format("Graph calendar GET status {} for calendarView", r.status)));
}

// A missing zone is read as UTC, which fits the Prefer header that fetch_window sends. Any zone
// other than these three spellings gives nullopt instead of being converted, as treating local
// time as UTC would shift the event.
std::optional<std::string> graph_time(const core::json::Value& when) {
  if (const auto* zone = jsonu::string_at(when, "/timeZone")) {
    const auto z = core::trim_white_space(*zone);
    if (!core::equals_ascii_ci(z, "UTC") && !core::equals_ascii_ci(z, "GMT") &&
        !core::equals_ascii_ci(z, "tzone://microsoft/utc"))
      return std::nullopt;
  }
  const auto* dt = jsonu::string_at(when, "/dateTime");
  if (!dt) return std::nullopt;
  auto t = local_date_time(core::trim_white_space(*dt));
  if (!t) return std::nullopt;
  return util::rfc3339_utc(*t);
}

// Rounds to the nearest UTC midnight, with noon going up. "2024-05-01T23:00:00Z" is 23 hours past
// midnight and becomes 2 May at 00:00, while 05:00 on 1 May goes back to 1 May at 00:00. This
// brings an all-day boundary that is a few hours off midnight back to a whole day.
std::optional<std::string> snap_to_day(std::string_view rfc3339) {
  auto t = util::parse_rfc3339(core::trim_white_space(rfc3339));
  if (!t) return std::nullopt;
  auto day = std::chrono::floor<date::days>(*t);
  if (*t - day >= std::chrono::hours{12}) day += date::days{1};
  return util::rfc3339_utc(date::sys_seconds{day});
}

// Fails only on a missing id or on times that cannot be read; other absent fields get defaults or
// stay empty.
std::optional<NormalizedEvent> event_from_json(const core::json::Value& item,
                                               std::string_view account_id) {
  NormalizedEvent e;
  auto id = jsonu::trimmed_at(item, "/id");
  if (!id) return std::nullopt;
  e.event_id = std::move(*id);
  e.account_id = std::string(account_id);
  e.all_day = jsonu::bool_at(item, "/isAllDay").value_or(false);
  const auto* start = jsonu::member(item, "start");
  const auto* end = jsonu::member(item, "end");
  if (!start || !end) return std::nullopt;
  auto s = graph_time(*start);
  auto en = graph_time(*end);
  if (!s || !en) return std::nullopt;
  // Both ends are snapped, so an all-day event has whole-day bounds like those google_time
  // produces from plain dates.
  if (e.all_day) {
    s = snap_to_day(*s);
    en = snap_to_day(*en);
    if (!s || !en) return std::nullopt;
  }
  e.start = std::move(*s);
  e.end = std::move(*en);
  e.subject = jsonu::trimmed_at(item, "/subject").value_or("(no subject)");
  // Unknown remains when the field is absent or holds a value not listed below.
  e.show_as = ShowAs::Unknown;
  if (const auto* show = jsonu::string_at(item, "/showAs")) {
    if (core::equals_ascii_ci(*show, "free"))
      e.show_as = ShowAs::Free;
    else if (core::equals_ascii_ci(*show, "busy"))
      e.show_as = ShowAs::Busy;
    else if (core::equals_ascii_ci(*show, "tentative"))
      e.show_as = ShowAs::Tentative;
    else if (core::equals_ascii_ci(*show, "oof") ||
             core::equals_ascii_ci(*show, "workingElsewhere"))
      e.show_as = ShowAs::Oof;
  }
  if (const auto* list = jsonu::member(item, "attendees"); list && list->as_array()) {
    for (const auto& a : *list->as_array()) {
      auto email = jsonu::trimmed_at(a, "/emailAddress/address");
      if (!email) continue;
      EventAttendee att{std::move(*email), jsonu::trimmed_at(a, "/emailAddress/name"),
                        std::nullopt};
      if (const auto* resp = jsonu::string_at(a, "/status/response")) {
        auto lower = core::ascii_lower(*resp);
        // Both values mean that no answer has been given. They are folded into "needsaction", the
        // same text that Google's "needsAction" becomes in lower case, so consumers see one
        // spelling. Other responses pass through in lower case.
        if (lower == "none" || lower == "notresponded") lower = "needsaction";
        att.status = std::move(lower);
      }
      e.attendees.push_back(std::move(att));
    }
  }
  e.organizer_email = jsonu::trimmed_at(item, "/organizer/emailAddress/address");
  e.location = jsonu::trimmed_at(item, "/location/displayName");
  if (const auto* etag = jsonu::string_at(item, "/@odata.etag")) e.etag = *etag;
  if (const auto* link = jsonu::string_at(item, "/webLink")) e.href = *link;
  e.notes = jsonu::trimmed_at(item, "/bodyPreview");
  // The comparison is with an optional, so a missing flag counts as off. Unlike the Google
  // mapping, negative minutes drop the alarm instead of being raised to 0.
  if (jsonu::bool_at(item, "/isReminderOn") == true) {
    if (auto minutes = jsonu::i64_at(item, "/reminderMinutesBeforeStart"); minutes && *minutes >= 0)
      e.alarms.push_back({*minutes, "DISPLAY"});
  }
  return e;
}

}  // namespace graph_calendar

// No mailbox means the signed-in user's own calendar. A mailbox that is given but blank is an
// error and does not fall back to "/me", which would quietly read a different calendar.
CalResult<GraphCalendarSource> GraphCalendarSource::remote(
    std::string account_id, std::optional<std::string> delegated_mailbox, std::string authorization,
    CalDavHttpPtr http) {
  if (core::trim_white_space(account_id).empty())
    return fail(CalError::auth("Graph calendar: empty account_id (fail-closed)"));
  if (core::trim_white_space(authorization).empty())
    return fail(CalError::auth("Graph calendar: empty Authorization (fail-closed)"));
  GraphCalendarSource s;
  if (delegated_mailbox) {
    const auto mailbox = core::trim_white_space(*delegated_mailbox);
    if (mailbox.empty())
      return fail(CalError::auth("Graph calendar: delegated mailbox set but empty (fail-closed)"));
    s.root_ = std::string(kGraphServiceRoot) + "/users/" + graph_calendar::encode_segment(mailbox);
  } else {
    s.root_ = std::string(kGraphServiceRoot) + "/me";
  }
  s.account_id_ = std::move(account_id);
  s.authorization_ = std::move(authorization);
  s.http_ = std::move(http);
  return s;
}

boost::asio::awaitable<CalResult<GraphCalendarOutcome>> GraphCalendarSource::fetch_window(
    TimeWindow window, std::optional<std::string> delta_link) const {
  constexpr int kMaxPages = 40;
  // A blank link counts as none and leads to a full read.
  const bool incremental = delta_link && !core::trim_white_space(*delta_link).empty();
  GraphCalendarOutcome out;
  out.full_window = !incremental;
  std::string url;
  if (incremental) {
    // A stored link is checked again on every use, since it comes from the caller. It is used
    // whole, so the window has no effect on an incremental read.
    CO_TRY(url, graph_calendar::validate_delta_link(*delta_link));
  } else {
    url = root_ +
          "/calendarView/delta?startDateTime=" + graph_calendar::encode_query(window.start) +
          "&endDateTime=" + graph_calendar::encode_query(window.end);
  }
  for (int page = 1;; ++page) {
    // Built anew for each page because the headers are moved into the request. Asking for UTC is
    // what lets graph_time accept the returned times.
    HttpHeaders headers{{"Authorization", authorization_},
                        {"Accept", "application/json"},
                        {"Prefer", "outlook.timezone=\"UTC\", odata.maxpagesize=250"}};
    auto answer = co_await http_->request("GET", url, std::move(headers), std::nullopt);
    CO_TRY(auto r, std::move(answer));
    CO_TRY_VOID(graph_calendar::map_status(r));
    auto body = core::json::parse(r.body);
    if (!body) {
      co_return fail(
          CalError::parse("Graph calendar: non-JSON events page: " + body.error().text()));
    }
    std::uint64_t failed = 0;
    bool produced = false;
    if (const auto* value = jsonu::member(*body, "value"); value && value->as_array()) {
      for (const auto& item : *value->as_array()) {
        // Deleted and cancelled events are both reported as removals, in full reads as well as
        // incremental ones. They are sorted out before mapping, because a removal entry may lack
        // the start and end that event_from_json demands.
        const bool removed = jsonu::member(item, "@removed") != nullptr ||
                             jsonu::bool_at(item, "/isCancelled") == true;
        if (removed) {
          if (const auto* id = jsonu::string_at(item, "/id")) out.removed_ids.push_back(*id);
          continue;
        }
        auto e = graph_calendar::event_from_json(item, account_id_);
        if (!e) {
          ++failed;
          ++out.skipped;
          continue;
        }
        produced = true;
        out.events.push_back(std::move(*e));
      }
    }
    // Some bad items are tolerated and counted in skipped, but a page where items failed and none
    // could be mapped is an error. A page holding only removals passes, since failed stays 0.
    if (failed > 0 && !produced) {
      co_return fail(CalError::parse(fmt::format(
          "Graph calendar: every event on the page failed to parse ({} skipped)", failed)));
    }
    if (const auto* delta = jsonu::string_at(*body, "/@odata.deltaLink")) out.next_token = *delta;
    const auto* next = jsonu::string_at(*body, "/@odata.nextLink");
    if (!next || next->empty()) co_return out;
    // The next link is complete in itself, so it replaces the URL and nothing is added to it.
    CO_TRY(url, graph_calendar::validate_delta_link(*next));
    // Reached only when another page is waiting, so a read of exactly 40 pages succeeds.
    if (page >= kMaxPages) {
      co_return fail(
          CalError::network("Graph calendar: pagination exceeded 40 pages (fail-closed)"));
    }
  }
}

}  // namespace orlin::calendar
