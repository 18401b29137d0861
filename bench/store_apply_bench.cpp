// Persisting synced mail: 20,000 messages of a seeded corpus applied to a fresh store the way
// a first sync persists them (header batches of 200 threads, then enrichment chunks of 8
// threads with all their messages), encrypted and on a plaintext file, in one run. Goal: the
// encrypted store at least 0.75x the plaintext one and at least 3,000 messages/s. The store
// runs with its own settings (WAL, 16 MiB page cache) and, as in the daemon, checkpoints
// on its second connection from another thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mail_corpus.h"
#include "store/sqlite_store.h"
#include "store/store_key.h"

namespace {

using orlin::store::SqliteMailStore;
using orlin::store::StoreKey;

constexpr std::uint64_t kMessages = 20'000;

const std::vector<orlin::bench::CorpusBatch>& corpus() {
  static const auto batches = orlin::bench::make_sync_corpus(7, kMessages);
  return batches;
}

class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");  // the scratch files may need another disk
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orlin-store-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "/tmp";
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path file() const { return path_ / "mail.db"; }

 private:
  std::filesystem::path path_;
};

// The daemon's checkpoint maintenance: every 30 s a passive checkpoint on the second
// connection from another thread, truncating once the log passes 64 MiB; commits never
// checkpoint inline.
class Checkpointer {
 public:
  explicit Checkpointer(std::optional<orlin::store::WalMaintenance> wal) : wal_(std::move(wal)) {
    if (!wal_) return;
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stop_; })) {
        lock.unlock();
        auto report = wal_->checkpoint(orlin::store::WalCheckpointMode::Passive);
        if (report && report->wal_bytes.value_or(0) > (64u << 20)) {
          (void)wal_->checkpoint(orlin::store::WalCheckpointMode::Truncate);
        }
        lock.lock();
      }
    });
  }
  ~Checkpointer() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::optional<orlin::store::WalMaintenance> wal_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Arguments: encrypted (1) or plaintext (0); contact learning as the daemon runs it (1) or
// left out (0), to tell the mail rows' own cost from the contact store's.
void BM_ApplyCorpus(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  const bool learn_contacts = state.range(1) != 0;
  const StoreKey key = *StoreKey::from_hex(std::string(64, '7'));
  const auto& batches = corpus();
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    auto opened = SqliteMailStore::open_with_key(dir.file(), encrypted ? &key : nullptr);
    if (!opened) {
      state.SkipWithError(opened.error().display().c_str());
      return;
    }
    auto& store = **opened;
    (void)store.upsert_account({"acct", "me@example.org", "Me", 1});
    if (!learn_contacts) store.set_contact_learner({});
    Checkpointer checkpointer(store.take_over_wal_checkpointing());
    state.ResumeTiming();
    for (const auto& b : batches) {
      if (auto r = store.apply_delta(b.delta, b.fts_docs); !r) {
        state.SkipWithError(r.error().display().c_str());
        return;
      }
    }
    state.PauseTiming();
    checkpointer.stop();
    opened->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
  state.SetLabel(std::string(encrypted ? "encrypted" : "plaintext") +
                 (learn_contacts ? "" : ", mail rows only"));
}
BENCHMARK(BM_ApplyCorpus)
    ->ArgNames({"encrypted", "contacts"})
    ->ArgsProduct({{1, 0}, {1, 0}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
