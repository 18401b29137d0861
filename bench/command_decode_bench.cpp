// Host-command decoding throughput: one large command (an execute_task carrying a
// multi-megabyte draft) and a stream of small frames through the frame decoder and the
// command decoder, read in the serve loop's 8192-byte pieces. Reports MB/s and, for the
// stream, commands/s (items_per_second). Compare the large case with
// BM_StrictReader_LargeCommand (json_bench.cpp): the decoder should add one pass over the
// held tree, not a second parse.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/payloads.h"
#include "core/json_write.h"
#include "writer/codec.h"
#include "writer/dispatch.h"

namespace {

using orlin::bench::execute_task_with_draft;

// The shape of a busy host: requests, nudges and small tasks, both forms.
const std::vector<std::string>& small_payloads() {
  static const std::vector<std::string> p = {
      R"({"command":"list_accounts","request_id":1})",
      R"({"command":"execute_task","request_id":2,"account_id":"acct-1",)"
      R"("task":{"op":"set_unread","message_id":"7Hq3kL9xPz","unread":false}})",
      R"({"command":"wake_account","account_id":"acct-1","request_id":3})",
      R"(["search",4,"acct-1","invoice from:billing@example.com"])",
      R"({"command":"list_attachments","request_id":5,"account_id":"acct-1","limit":50})",
      R"({"command":"set_app_activity","active":true})",
      R"({"command":"query_contacts","request_id":6,"prefix":"ann","limit":10})",
      R"({"command":"fetch_thread","request_id":7,"thread_id":"t-91","account_id":"acct-1"})",
  };
  return p;
}

void BM_DecodeCommand_LargeExecuteTask(benchmark::State& state) {
  const std::string payload = execute_task_with_draft(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = orlin::writer::decode_command(payload);
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeCommand_LargeExecuteTask)->Arg(4 << 20)->Arg(32 << 20);

void BM_DecodeCommand_SmallFrameStream(benchmark::State& state) {
  constexpr std::size_t kCommands = 10000;
  constexpr std::size_t kReadSize = 8192;
  std::string stream;
  for (std::size_t i = 0; i < kCommands; ++i) {
    stream += *orlin::writer::encode_frame(small_payloads()[i % small_payloads().size()]);
  }
  for (auto _ : state) {
    orlin::writer::FrameDecoder frames;
    std::size_t decoded = 0;
    for (std::size_t at = 0; at < stream.size(); at += kReadSize) {
      frames.push(std::string_view(stream).substr(at, kReadSize));
      while (true) {
        auto f = frames.next_frame();
        if (!f || !*f) break;
        auto c = orlin::writer::decode_command(**f);
        decoded += c.has_value();
        benchmark::DoNotOptimize(c);
      }
    }
    if (decoded != kCommands) state.SkipWithError("a command did not decode");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCommands));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_DecodeCommand_SmallFrameStream);

}  // namespace
