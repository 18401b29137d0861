/*
 * Builds a meeting brief in two forms, one awaiting separate store calls and one working directly
 * on a store that the caller holds locked. Both follow the same steps: read the event, search the
 * mail once per attendee, search once for the query, then add the event and the source note.
 * Shared helpers shape the records and error texts, so a change to the steps of one form has to be
 * made in the other too. The first failure ends the work and no partial brief is returned.
 */
#include "calendar_sync/meeting_brief.h"

#include <algorithm>

#include "calendar_sync/host_events.h"

namespace orlin::calendar_sync {

namespace {

core::MeetingBriefWire note_only() {
  core::MeetingBriefWire brief;
  brief.note = std::string(kBriefNeedsIds);
  return brief;
}

// Tells three outcomes apart: the read failed, the read worked but found no row, or a row is there
// to convert. A conversion error passes through without the "meeting_brief: " prefix.
Result<core::CalendarEventWire, std::string> brief_event(
    const Result<std::optional<store::CalendarEventRecord>, std::string>& read,
    const std::string& account_id, const std::string& event_id) {
  if (!read) return fail("meeting_brief: reading event " + event_id + ": " + read.error());
  if (!*read) {
    return fail("meeting_brief: event " + event_id + " not found in local calendar account " +
                account_id);
  }
  return cal_row_to_wire(**read);
}

void add_attendee(core::MeetingBriefWire& brief, const core::CalendarAttendeeWire& attendee,
                  const std::vector<store::BriefThreadHit>& hits) {
  core::MeetingBriefAttendeeWire entry;
  entry.email = attendee.email;
  entry.name = attendee.name;
  // Counts the hits returned, not the whole history: the callers search with a limit of 5, so 5
  // can also mean more.
  entry.recent_thread_count = static_cast<std::uint32_t>(hits.size());
  if (!hits.empty()) {
    // The first hit stands for the latest thread, which rests on the order the search answers in.
    // Without hits the count is 0 and both fields stay unset.
    entry.last_subject = hits.front().subject;
    entry.last_message_at = ms_to_rfc3339(hits.front().last_message_at_ms);
  }
  brief.attendees.push_back(std::move(entry));
}

void add_related(core::MeetingBriefWire& brief, const std::vector<store::BriefThreadHit>& hits,
                 std::size_t at_most) {
  // With five hits and a limit of three, the first three are taken. Nothing is compared with
  // threads already added, so one found for two attendees is listed twice.
  const std::size_t n = std::min(at_most, hits.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& h = hits[i];
    brief.related_threads.push_back({h.thread_id, h.subject, h.snippet, h.account_id});
  }
}

std::string attendee_error(const std::string& email, const std::string& error) {
  return "meeting_brief: mail history for " + email + ": " + error;
}
std::string query_error(const std::string& error) {
  return "meeting_brief: related-thread search: " + error;
}

}  // namespace

// The texts are taken by value because the coroutine still uses them after it suspends; the store
// is only referenced and must outlive the call.
boost::asio::awaitable<Result<core::MeetingBriefWire, std::string>> build_meeting_brief(
    BriefStore& store, std::optional<std::string> account_id, std::optional<std::string> event_id,
    std::optional<std::string> query) {
  if (!account_id || !event_id) co_return note_only();
  auto read = co_await store.event(*account_id, *event_id);
  auto event = brief_event(read, *account_id, *event_id);
  if (!event) co_return fail(std::move(event).error());

  core::MeetingBriefWire brief;
  for (const auto& attendee : event->attendees) {
    auto hits = co_await store.search(attendee.email, kBriefSearchLimit);
    if (!hits) co_return fail(attendee_error(attendee.email, hits.error()));
    add_attendee(brief, attendee, *hits);
    add_related(brief, *hits, kRelatedPerAttendee);
  }
  if (query && !query->empty()) {
    auto hits = co_await store.search(*query, kBriefSearchLimit);
    if (!hits) co_return fail(query_error(hits.error()));
    // Query hits are not cut to three: as many as the search gave are added, after those of the
    // attendees.
    add_related(brief, *hits, hits->size());
  }
  // Moved only now, because the loop above reads the attendees from this event.
  brief.event = std::move(*event);
  brief.note = std::string(kBriefSourceNote);
  co_return brief;
}

Result<core::MeetingBriefWire, std::string> build_meeting_brief_locked(
    store::MailStore& store, const std::optional<std::string>& account_id,
    const std::optional<std::string>& event_id, const std::optional<std::string>& query) {
  if (!account_id || !event_id) return note_only();
  // The starting value only fills the variable; both branches below replace it. They turn the
  // store's error into text so that brief_event serves both forms.
  Result<std::optional<store::CalendarEventRecord>, std::string> read = std::nullopt;
  if (auto row = store.get_calendar_event(*account_id, *event_id); !row) {
    read = fail(row.error().display());
  } else {
    read = std::move(*row);
  }
  auto event = brief_event(read, *account_id, *event_id);
  if (!event) return fail(std::move(event).error());

  core::MeetingBriefWire brief;
  for (const auto& attendee : event->attendees) {
    auto hits = store.search_threads_for_brief(attendee.email, kBriefSearchLimit);
    if (!hits) return fail(attendee_error(attendee.email, hits.error().display()));
    add_attendee(brief, attendee, *hits);
    add_related(brief, *hits, kRelatedPerAttendee);
  }
  if (query && !query->empty()) {
    auto hits = store.search_threads_for_brief(*query, kBriefSearchLimit);
    if (!hits) return fail(query_error(hits.error().display()));
    add_related(brief, *hits, hits->size());
  }
  brief.event = std::move(*event);
  brief.note = std::string(kBriefSourceNote);
  return brief;
}

}  // namespace orlin::calendar_sync
