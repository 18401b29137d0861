#pragma once
// How the calendar runtime reads a host calendar account's `config_json` and the flags
// its calendar URL may carry in the fragment ("orlin-full", "orlin-public"), the read
// windows, and the rewrite of the URL once discovery has found the collection. Every rule
// refuses rather than guesses: a value of the wrong type is an error, never a default.
// Pure functions apart from the windows, which read the clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/model.h"
#include "store/store.h"

namespace orlin::calendar_sync {

using calendar::CalError;
using calendar::CalResult;
using calendar::TimeWindow;

inline constexpr std::string_view kFullFlag = "orlin-full";
inline constexpr std::string_view kPublicFlag = "orlin-public";

struct CalendarAccountConfig {
  std::optional<std::string> calendar_url;  // as stored, not trimmed
  std::optional<std::string> ics_feed_url;  // as stored
  std::optional<std::string> sync_span;     // "full" or "window", trimmed
  bool public_ics = false;

  // Every failure is Parse and ends in "(fail-closed)".
  static CalResult<CalendarAccountConfig> parse(std::string_view config_json);
  bool operator==(const CalendarAccountConfig&) const = default;
};

struct CalendarLink {
  std::string url;  // without the flag pieces; other fragment pieces stay
  bool is_public = false;
  bool full = false;
  bool operator==(const CalendarLink&) const = default;
};

// Callers trim first. Never fails.
CalendarLink split_calendar_link(std::string_view url);
// The feed URL of a "proton" account (any case), else the calendar URL, with the flags
// that `public_ics` and `sync_span` add.
CalResult<CalendarLink> account_link_flags(const store::CalendarAccountRecord& record);

// Whole-second UTC text "YYYY-MM-DDTHH:MM:SSZ" of milliseconds since the epoch.
std::string utc_text(std::int64_t ms);
std::int64_t now_ms();
TimeWindow span_window_at(std::int64_t now_ms, std::int64_t days_back, std::int64_t days_ahead);
TimeWindow span_window(std::int64_t days_back, std::int64_t days_ahead);
// 30 days back, 90 days ahead.
TimeWindow default_sync_window();

// `calendar_url` set to `url`; the object written compactly with its keys sorted.
CalResult<std::string> rewrite_calendar_url(std::string_view config_json, std::string_view url);

}  // namespace orlin::calendar_sync
