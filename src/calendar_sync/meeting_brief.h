#pragma once
// The meeting brief: a stored event, what the local mail says about each of its attendees
// and the threads related to the meeting, all from the local store (no server is asked).
//
// The brief is assembled step by step, and each step is one short store call: reading the
// event, then one full-text search per attendee and one for the query. The store lock is
// therefore never held across all the searches, so other store work interleaves with a
// brief of a large meeting. Attendee addresses come from calendar servers; the store's
// search reads every term of its text as a quoted term, so an address never becomes query
// syntax.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/calendar.h"
#include "core/result.h"
#include "store/calendar_store.h"
#include "store/mail_records.h"
#include "store/store.h"

namespace orlin::calendar_sync {

inline constexpr std::uint32_t kBriefSearchLimit = 5;
inline constexpr std::size_t kRelatedPerAttendee = 3;
inline constexpr std::string_view kBriefNeedsIds =
    "event_id + account_id required for a full meeting brief";
inline constexpr std::string_view kBriefSourceNote =
    "Local calendar event + FTS attendee mail history";

// The store calls of a brief, each run on its own (one store job each in the daemon).
// Errors are the store error's display text.
class BriefStore {
 public:
  virtual ~BriefStore() = default;
  virtual boost::asio::awaitable<Result<std::optional<store::CalendarEventRecord>, std::string>>
  event(std::string account_id, std::string event_id) = 0;
  virtual boost::asio::awaitable<Result<std::vector<store::BriefThreadHit>, std::string>> search(
      std::string text, std::uint32_t limit) = 0;
};

// The brief, or the text answered instead (it begins "meeting_brief: " or is the stored
// event's conversion error). Without both ids the brief holds only the note.
boost::asio::awaitable<Result<core::MeetingBriefWire, std::string>> build_meeting_brief(
    BriefStore& store, std::optional<std::string> account_id, std::optional<std::string> event_id,
    std::optional<std::string> query);

// The same brief from a store the caller holds locked for the whole of it.
Result<core::MeetingBriefWire, std::string> build_meeting_brief_locked(
    store::MailStore& store, const std::optional<std::string>& account_id,
    const std::optional<std::string>& event_id, const std::optional<std::string>& query);

}  // namespace orlin::calendar_sync
