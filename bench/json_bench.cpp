// The strict reader against Boost.JSON's parser on the same payloads, in one run.
// Goal: stay within 2x of Boost.JSON on a large command payload.
#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <string>

#include "bench/payloads.h"
#include "core/json.h"
#include "core/json_write.h"

namespace {

// An execute_task command carrying a multi-megabyte draft, as the host sends it.
std::string large_command() { return orlin::bench::execute_task_with_draft(4u << 20); }

// Many small objects and numbers: the shape of a listing.
std::string many_small() {
  std::string out;
  orlin::core::json::Writer w(out);
  w.begin_array();
  for (int i = 0; i < 20000; ++i) {
    w.begin_object()
        .field("thread_id", "t" + std::to_string(i))
        .field("message_count", std::uint64_t(i % 17))
        .field("starred", i % 3 == 0)
        .key("labels")
        .begin_array()
        .value("inbox")
        .end_array()
        .end_object();
  }
  w.end_array();
  return out;
}

void run_ours(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) {
    auto v = orlin::core::json::parse(payload);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void run_boost(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) {
    boost::system::error_code ec;
    auto v = boost::json::parse(payload, ec);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

const std::string& large() {
  static const std::string s = large_command();
  return s;
}
const std::string& small() {
  static const std::string s = many_small();
  return s;
}

void BM_StrictReader_LargeCommand(benchmark::State& s) { run_ours(s, large()); }
void BM_BoostJson_LargeCommand(benchmark::State& s) { run_boost(s, large()); }
void BM_StrictReader_ManySmall(benchmark::State& s) { run_ours(s, small()); }
void BM_BoostJson_ManySmall(benchmark::State& s) { run_boost(s, small()); }

BENCHMARK(BM_StrictReader_LargeCommand);
BENCHMARK(BM_BoostJson_LargeCommand);
BENCHMARK(BM_StrictReader_ManySmall);
BENCHMARK(BM_BoostJson_ManySmall);

}  // namespace
