/*
 * Converts between the machine zone's local time and UTC through the date library. Both public
 * functions look the zone up anew on each call, and a null zone makes them carry the clock reading
 * over unchanged.
 */
#include "calendar/machine_zone.h"

#include <date/tz.h>

#include <cstdlib>
#include <string_view>

namespace orlin::calendar {

namespace {

// The date library reports a missing zone by throwing; that is kept inside this file.
const date::time_zone* machine_zone() {
  try {
    if (const char* tz = std::getenv("TZ")) {
      std::string_view name = tz;
      if (!name.empty() && name[0] == ':') name.remove_prefix(1);
      if (name.empty()) return nullptr;
      return date::locate_zone(name);
    }
    return date::current_zone();
  } catch (...) {
    return nullptr;
  }
}

std::optional<UtcTime> map_once(const date::time_zone* z, LocalTime local) {
  const auto info = z->get_info(local);
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:
      // For a repeated time `first` holds the offset in force before the change, which yields the
      // earlier instant.
      return UtcTime{(local - info.first.offset).time_since_epoch()};
    case date::local_info::nonexistent:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<UtcTime> machine_local_to_utc(LocalTime local) {
  const auto* z = machine_zone();
  if (!z) return UtcTime{local.time_since_epoch()};
  if (auto u = map_once(z, local)) return u;
  // With a jump from 02:00 at +1 to 03:00 at +2, 02:30 has no instant. 01:30 maps to 00:30 UTC,
  // and the added hour gives 01:30 UTC, which is 03:30 local.
  const auto hour = std::chrono::hours{1};
  if (auto u = map_once(z, local - hour)) return *u + hour;
  return std::nullopt;
}

LocalTime machine_utc_to_local(UtcTime utc) {
  const auto* z = machine_zone();
  if (!z) return LocalTime{utc.time_since_epoch()};
  const auto info = z->get_info(utc);
  return LocalTime{(utc + info.offset).time_since_epoch()};
}

}  // namespace orlin::calendar
