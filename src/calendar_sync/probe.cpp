#include "calendar_sync/probe.h"

#include "calendar_sync/sync_pass.h"

namespace orlin::calendar_sync {

boost::asio::awaitable<Result<std::uint64_t, std::string>> probe_calendar_account(
    store::CalendarAccountRecord record, core::CalendarCredential credential,
    calendar::CalDavHttpPtr http) {
  const auto creds = SessionCalendarCreds::for_account(record, std::move(credential));
  auto events = co_await fetch_events_for_account(std::move(http), std::move(record), creds,
                                                  default_sync_window());
  if (!events) co_return fail(events.error().text());
  co_return static_cast<std::uint64_t>(events->size());
}

}  // namespace orlin::calendar_sync
