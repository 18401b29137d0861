// Listing stored events as the host asks for them: 2,000 daily series, each running past
// the per-series cap of 366 occurrences, answered with limit 10 and with limit 2,000.
// Goal: the small page costs a fraction of the large one, since the daemon reads no other
// command while it lists.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "calendar_sync/host_events.h"

namespace {

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kStart = 1'893'906'000'000;  // 2030-01-06T05:00:00Z

std::vector<orlin::store::CalendarEventRecord> daily_series(int n) {
  std::vector<orlin::store::CalendarEventRecord> rows;
  for (int i = 0; i < n; ++i) {
    orlin::store::CalendarEventRecord r;
    r.event_id = "series-" + std::to_string(i);
    r.account_id = "cal";
    r.subject = "Stand-up " + std::to_string(i);
    // Spread over a day, so the series interleave.
    r.start_ms = kStart + (i % 96) * (kHour / 4);
    r.end_ms = r.start_ms + kHour / 2;
    r.rrule = "FREQ=DAILY";
    r.show_as = "busy";
    r.attendees_json = R"([{"email":"ann@example.com","name":"Ann","status":"accepted"}])";
    rows.push_back(std::move(r));
  }
  return rows;
}

void BM_ListDailySeries(benchmark::State& state) {
  const auto rows = daily_series(2000);
  const auto limit = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto listed = orlin::calendar_sync::expand_calendar_rows(rows, std::nullopt, std::nullopt,
                                                             limit);
    if (!listed || listed->size() != limit) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListDailySeries)->Arg(10)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
