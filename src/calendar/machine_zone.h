#pragma once
// The machine's own time zone, for floating iCalendar times (RFC 5545 §3.3.5 form #1):
// TZ from the environment when set (a leading ":" ignored), else the system setting, read
// from the OS zone database (never downloaded). A zone that cannot be found counts as UTC.

#include <optional>
#include <string>

#include "calendar/tz.h"

namespace orlin::calendar {

// A local time of the machine's zone as UTC: the earlier instant when the time repeats; a
// time in a forward jump is moved one hour earlier, mapped, and the hour added back.
// None when even that has no instant.
std::optional<UtcTime> machine_local_to_utc(LocalTime local);
// A UTC instant as the machine's local time.
LocalTime machine_utc_to_local(UtcTime utc);

}  // namespace orlin::calendar
