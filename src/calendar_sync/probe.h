#pragma once
// Proving a calendar account's details before they are saved: one read of the default
// window exactly as a sync pass reads it (discovery included), with a fresh transport and
// the compiled-in trust. Nothing is stored, and a collection found by discovery is not
// kept: the first sync pass finds and stores it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "calendar/transport.h"
#include "core/protocol/calendar.h"
#include "core/result.h"
#include "store/store.h"

namespace orlin::calendar_sync {

// The number of events read, or the calendar error's display text.
boost::asio::awaitable<Result<std::uint64_t, std::string>> probe_calendar_account(
    store::CalendarAccountRecord record, core::CalendarCredential credential,
    calendar::CalDavHttpPtr http);

}  // namespace orlin::calendar_sync
