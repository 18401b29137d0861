/*
 * Turns an account's JSON settings and the flags in its URL fragment into typed values, and works
 * out the time windows for reading. account_link_flags joins the two sources: it parses the
 * settings, picks the URL for the provider, splits off the fragment flags and then adds those from
 * the settings. rewrite_calendar_url works on the raw JSON instead of the parsed settings, so keys
 * that parse does not know survive the rewrite. Nothing is kept between calls.
 */
#include "calendar_sync/config.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/json.h"
#include "core/json_write.h"
#include "core/text.h"

namespace orlin::calendar_sync {

namespace json = core::json;

namespace {

constexpr std::string_view kParsePrefix = "calendar config_json parse error (fail-closed): ";
constexpr std::string_view kNotObject = "calendar config_json must be a JSON object (fail-closed)";

// Returns the first match, or nullptr if the key is absent. A key holding null still gives a
// pointer, so callers test for null themselves. The pointer is valid only while the object is left
// unchanged.
const json::Value* member(const json::Value::Object& obj, std::string_view key) {
  for (const auto& m : obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// An absent key and a null both give an empty optional. Another type is an error, so a mistyped
// URL is not mistaken for a missing one.
CalResult<std::optional<std::string>> url_member(const json::Value::Object& obj,
                                                 std::string_view key) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (const auto* s = v->as_string()) return std::optional<std::string>(*s);
  return fail(CalError::parse("calendar config_json." + std::string(key) +
                              " must be a string (fail-closed)"));
}

// Keys in ascending byte order at every depth; a key given twice keeps its last value.
json::Value sorted(json::Value v) {
  // The items of an array keep their order; only the objects inside them are sorted.
  if (auto* arr = std::get_if<json::Value::Array>(&v.v)) {
    for (auto& item : *arr) item = sorted(std::move(item));
    return v;
  }
  auto* obj = std::get_if<json::Value::Object>(&v.v);
  if (!obj) return v;
  json::Value::Object out;
  for (auto& m : *obj) {
    // Repeated keys are merged before sorting, so the sort sees each key once: b=1, a=2, b=3
    // becomes a=2, b=3.
    auto it =
        std::find_if(out.begin(), out.end(), [&](const json::Member& o) { return o.key == m.key; });
    if (it != out.end()) {
      it->value = sorted(std::move(m.value));
    } else {
      out.push_back(json::Member{std::move(m.key), sorted(std::move(m.value))});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return json::Value(std::move(out));
}

}  // namespace

// Keys other than the four read here are ignored, and a null counts as absent. The first failure
// ends the parse, so no partly filled settings are returned.
CalResult<CalendarAccountConfig> CalendarAccountConfig::parse(std::string_view config_json) {
  const auto text = core::trim_white_space(config_json);
  if (text.empty()) return fail(CalError::parse("calendar config_json is empty (fail-closed)"));
  auto value = json::parse(text);
  if (!value) return fail(CalError::parse(std::string(kParsePrefix) + value.error().text()));
  const auto* obj = value->as_object();
  if (!obj) return fail(CalError::parse(std::string(kNotObject)));

  CalendarAccountConfig out;
  if (const auto* v = member(*obj, "public_ics"); v && !v->is_null()) {
    const auto* b = std::get_if<bool>(&v->v);
    if (!b)
      return fail(CalError::parse("calendar config_json.public_ics must be a bool (fail-closed)"));
    out.public_ics = *b;
  }
  if (const auto* v = member(*obj, "sync_span"); v && !v->is_null()) {
    const auto* s = v->as_string();
    if (!s)
      return fail(CalError::parse("calendar config_json.sync_span must be a string (fail-closed)"));
    // Spaces around the word are dropped, so " full " is accepted, but case counts and "Full" is
    // refused.
    const auto span = core::trim_white_space(*s);
    if (span != "full" && span != "window") {
      return fail(CalError::parse("calendar config_json.sync_span " + json::quote_debug(span) +
                                  " is not full or window (fail-closed)"));
    }
    out.sync_span = std::string(span);
  }
  out.calendar_url = TRY(url_member(*obj, "calendar_url"));
  out.ics_feed_url = TRY(url_member(*obj, "ics_feed_url"));
  return out;
}

CalendarLink split_calendar_link(std::string_view url) {
  const auto hash = url.find('#');
  if (hash == std::string_view::npos) return CalendarLink{std::string(url), false, false};
  CalendarLink link;
  link.url = std::string(url.substr(0, hash));
  std::string_view fragment = url.substr(hash + 1);
  std::vector<std::string_view> kept;
  while (true) {
    const auto cut = fragment.find_first_of(",&");
    const auto piece = fragment.substr(0, cut);
    if (piece == kFullFlag) {
      link.full = true;
    } else if (piece == kPublicFlag) {
      link.is_public = true;
    } else if (!piece.empty()) {
      kept.push_back(piece);
    }
    // This has to come before the cut: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (cut == std::string_view::npos) break;
    fragment.remove_prefix(cut + 1);
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Pieces are joined with commas whichever separator they had, so "#a&b" becomes "#a,b". With
    // no piece left, the "#" goes too.
    link.url += i == 0 ? "#" : ",";
    link.url += kept[i];
  }
  return link;
}

// Settings can only add flags. With public_ics false or a span of "window", a flag from the
// fragment stays set.
CalResult<CalendarLink> account_link_flags(const store::CalendarAccountRecord& record) {
  auto config = TRY(CalendarAccountConfig::parse(record.config_json));
  const bool proton = core::equals_ascii_ci(record.provider, "proton");
  const auto& url = proton ? config.ics_feed_url : config.calendar_url;
  // A missing URL gives a link with an empty url, not an error, so callers have to check for that.
  auto link = split_calendar_link(core::trim_white_space(url.value_or("")));
  if (config.public_ics) link.is_public = true;
  if (config.sync_span) {
    if (*config.sync_span == "full") {
      link.full = true;
    } else if (*config.sync_span != "window") {
      return fail(CalError::parse("calendar sync_span " + json::quote_debug(*config.sync_span) +
                                  " is not full or window (fail-closed)"));
    }
  }
  return link;
}

std::string utc_text(std::int64_t ms) {
  using namespace std::chrono;
  // Rounds down, also before 1970: -1 ms gives 1969-12-31T23:59:59Z, where plain integer division
  // would give midnight of 1970-01-01.
  const sys_seconds t{floor<seconds>(milliseconds(ms))};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char buf[40];
  std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", int(ymd.year()),
      unsigned(ymd.month()), unsigned(ymd.day()), static_cast<long long>(hms.hours().count()),
      static_cast<long long>(hms.minutes().count()), static_cast<long long>(hms.seconds().count()));
  return buf;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Takes the time as an argument, so a result can be repeated. At 2030-01-31T12:00:00Z with 30 days
// back, the window begins at 2030-01-01T12:00:00Z; it is not aligned to midnight.
TimeWindow span_window_at(std::int64_t now, std::int64_t days_back, std::int64_t days_ahead) {
  constexpr std::int64_t kDayMs = 86'400'000;
  return TimeWindow{utc_text(now - days_back * kDayMs), utc_text(now + days_ahead * kDayMs)};
}

TimeWindow span_window(std::int64_t days_back, std::int64_t days_ahead) {
  return span_window_at(now_ms(), days_back, days_ahead);
}

TimeWindow default_sync_window() { return span_window(30, 90); }

CalResult<std::string> rewrite_calendar_url(std::string_view config_json, std::string_view url) {
  auto value = json::parse(config_json);
  if (!value) return fail(CalError::parse(std::string(kParsePrefix) + value.error().text()));
  auto* obj = std::get_if<json::Value::Object>(&value->v);
  if (!obj) return fail(CalError::parse(std::string(kNotObject)));
  // Removes every calendar_url before adding the new one, so exactly one is left. Its place at the
  // end does not matter, because sorting follows.
  std::erase_if(*obj, [](const json::Member& m) { return m.key == "calendar_url"; });
  obj->push_back(json::Member{"calendar_url", json::Value(std::string(url))});
  return json::to_text(sorted(std::move(*value)));
}

}  // namespace orlin::calendar_sync
