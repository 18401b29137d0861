#pragma once
// Proving a calendar account's details before they are saved: one read of the default
// window exactly as a sync pass reads it (discovery included), with a fresh transport and
// the compiled-in trust. Nothing is stored, and a collection found by discovery is not
// kept: the first sync pass finds and stores it.
//
// The daemon runs that read in a probe task of its own, so the read loop goes on serving
// commands meanwhile: a failed or silent read is answered by the task, a proven account is
// handed back to the read loop over a bounded channel, which saves it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "calendar/transport.h"
#include "core/protocol/calendar.h"
#include "core/result.h"
#include "core/runtime.h"
#include "store/store.h"
#include "writer/sink.h"

namespace orlin::calendar_sync {

// The number of events read, or the calendar error's display text.
boost::asio::awaitable<Result<std::uint64_t, std::string>> probe_calendar_account(
    store::CalendarAccountRecord record, core::CalendarCredential credential,
    calendar::CalDavHttpPtr http);

// Proven details on their way to the read loop.
struct CalendarProbeReady {
  core::CalendarAccountWire account;
  std::string config_json;  // as probed
  core::CalendarCredential credential;
  std::uint64_t request_id = 0;
  std::uint64_t event_count = 0;
};

inline constexpr std::size_t kProbeHandOverCapacity = 8;
inline constexpr auto kProbeLimit = std::chrono::seconds{20};
inline constexpr std::string_view kProbeAfterLoopEnded =
    "calendar probe finished after the engine stopped; the account was not saved";

// One read of the account with these details.
using ProbeRead = std::function<boost::asio::awaitable<Result<std::uint64_t, std::string>>(
    store::CalendarAccountRecord, core::CalendarCredential)>;

// Starts the probe task of one `upsert_calendar_account` and returns at once. The task
// reads with `read` for at most 20 s on `clock` (which must outlive it), then answers the
// command with the could-not-read text, or hands the details over (waiting for room).
void spawn_calendar_probe(const boost::asio::any_io_executor& ex, writer::EventSink sink,
                          core::Sender<CalendarProbeReady> hand_over, core::Clock& clock,
                          ProbeRead read, std::uint64_t request_id,
                          core::CalendarAccountWire account, std::string config_json,
                          core::CalendarCredential credential);

}  // namespace orlin::calendar_sync
