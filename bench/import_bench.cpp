// The import benchmark: one seeded corpus written as an mbox file and as a maildir, then,
// in one run on one machine, the daemon's import of the mbox into an encrypted store with
// its full-text index beside `notmuch new` and `mu index` over the maildir.
//
//   build/release/bench/orlin_import_bench [--messages 20000,100000] [--seed 7] [--peers 0]
//       [--batch 1024] [--cache-mib 16] [--parse-ahead 2] [--fold-frames 16384] [--span 1]
//       [--store-only 1]
//
// Every step runs in a child process, so each peak resident size is that step's own. The
// import reports its progress through the job's throttle as the daemon does. Prints, per
// size: seconds, messages per second, the cost per message in the first and the second
// half of the import (flat when the two agree), peak RSS, the bytes the import wrote beside
// the size of the store it left, the CPU time of the job's own thread (the one that stores,
// and the import's bound: compare it between runs when the machine is loaded), the pages
// the writer connection wrote to its log and read from the file, and the ratios to notmuch
// and mu.
// With `--peers 0` only the import runs (to profile it alone); `--batch` sets how many
// messages share one store transaction (the import's own default otherwise), and
// `--cache-mib` the writer's page cache (the store's own setting otherwise), `--parse-ahead`
// how many batches are parsed while one is stored (0: parse, then store), `--fold-frames`
// after how many pages written the import folds the log into the database, `--span` how
// many parsed batches at most share one transaction.
// With `--store-only 1` every batch is read and parsed before the clock starts, and only
// their storing is timed, with no reading or parsing beside it (the log's folds still run
// beside it, as in an import): the store's own floor, what the import could reach if
// reading and parsing cost nothing. Its RSS holds every parsed message at once, so it says
// nothing of the import's.
// Not part of CI: the large corpus takes minutes.

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/mail_corpus.h"
#include "store/sqlite_store.h"
#include "store/store_key.h"
#include "transfer/import_job.h"
#include "transfer/import_runner.h"
#include "transfer/mbox_export.h"

namespace fs = std::filesystem;
using namespace orlin;

namespace {

std::string address(const core::EmailAddress& a) {
  if (a.display_name && !a.display_name->empty()) return *a.display_name + " <" + a.email + ">";
  return a.email;
}

std::string addresses(const std::vector<core::EmailAddress>& list) {
  std::string out;
  for (const auto& a : list) out += (out.empty() ? "" : ", ") + address(a);
  return out;
}

std::int64_t ms_of(const core::Instant& t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// One corpus message as RFC 5322 text with LF line ends.
std::string rfc822(const core::Message& m, std::uint64_t n) {
  std::string out = "From: " + address(m.from) + "\n";
  if (!m.to.empty()) out += "To: " + addresses(m.to) + "\n";
  if (m.subject) out += "Subject: " + transfer::flatten_header(*m.subject) + "\n";
  out += "Date: " + transfer::header_date(ms_of(m.date)).value_or("") + "\n";
  out += "Message-ID: <bench-" + std::to_string(n) + "@corpus.example>\n";
  out += "MIME-Version: 1.0\n";
  if (m.body_text && m.body_html) {
    out +=
        "Content-Type: multipart/alternative; boundary=\"b\"\n\n--b\n"
        "Content-Type: text/plain; charset=utf-8\n\n" +
        *m.body_text + "\n--b\nContent-Type: text/html; charset=utf-8\n\n" + *m.body_html +
        "\n--b--\n";
  } else {
    out += m.body_html ? "Content-Type: text/html; charset=utf-8\n\n"
                       : "Content-Type: text/plain; charset=utf-8\n\n";
    out += m.body_html ? *m.body_html : m.body_text.value_or("");
    out += "\n";
  }
  return out;
}

void write_corpus(const fs::path& dir, std::uint64_t messages, std::uint64_t seed) {
  fs::create_directories(dir / "maildir" / "cur");
  fs::create_directories(dir / "maildir" / "new");
  fs::create_directories(dir / "maildir" / "tmp");
  std::ofstream mbox(dir / "corpus.mbox", std::ios::binary);
  std::uint64_t n = 0;
  for (const auto& batch : bench::make_corpus(seed, messages, 1000)) {
    for (const auto& row : batch.delta.messages) {
      const std::string text = rfc822(row.message, n);
      mbox << "From " << row.message.from.email << " "
           << transfer::separator_time(ms_of(row.message.date)).value_or("Thu Jan  1 00:00:00 1970")
           << "\n";
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        mbox << transfer::escape_mboxrd_line(line) << "\n";
      }
      mbox << "\n";
      std::ofstream(dir / "maildir" / "cur" / ("m" + std::to_string(n) + ".bench:2,S"),
                    std::ios::binary)
          << text;
      ++n;
    }
  }
}

struct ImportOutcome {
  double seconds = 0;
  double first_half_us = 0;   // per message
  double second_half_us = 0;  // per message
  std::uint64_t imported = 0;
  std::uint64_t events = 0;
  std::uint64_t written_mib = 0;  // what the import made the kernel write to disk
  std::uint64_t store_mib = 0;    // the store's file and its log once the import is done
  // CPU time of the job's own thread, which stores every batch: on a loaded machine the
  // wall time moves with the load, this moves with the work the storing does.
  double job_cpu_seconds = 0;
  // The writer connection's pages written to the log and read from the file (misses of
  // its page cache, each one decrypted): they follow the work, not the machine's load.
  std::int64_t pages_written = 0;
  std::int64_t pages_read = 0;
};

// One of the connection's page cache counters since it was opened.
std::int64_t cache_status(store::Connection& conn, int op) {
  int current = 0;
  int highest = 0;
  (void)sqlite3_db_status(conn.raw(), op, &current, &highest, 0);
  return current;
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counts what the throttle lets through and times the two halves.
class BenchReporter final : public transfer::ImportReporter {
 public:
  explicit BenchReporter(std::uint64_t total) : half_(total / 2) {}
  void report(const transfer::ImportProgress& p) override {
    if (throttle_.observe(1, "bench", p)) ++events;
    if (!half_at && p.messages_done >= half_) half_at = std::chrono::steady_clock::now();
  }
  std::uint64_t events = 0;
  std::optional<std::chrono::steady_clock::time_point> half_at;

 private:
  transfer::ImportProgressThrottle throttle_;
  std::uint64_t half_;
};

// This process's bytes written to storage so far (the kernel's count), 0 when unknown.
std::uint64_t written_bytes() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("write_bytes: ")) return std::stoull(line.substr(13));
  }
  return 0;
}

struct ImportKnobs {
  std::optional<std::size_t> batch;
  std::optional<std::int64_t> cache_mib;
  std::optional<std::size_t> parse_ahead;
  std::optional<std::int64_t> fold_frames;
  std::optional<std::size_t> span;
  bool store_only = false;
};

// The store as the daemon opens it for an import: its maintenance connection takes over the
// log's checkpoints, so the writer folds the log itself every few MiB.
std::shared_ptr<transfer::MutexImportStore> open_bench_store(const fs::path& dir,
                                                             const ImportKnobs& knobs) {
  const auto key = *store::StoreKey::from_hex(std::string(64, '7'));
  auto opened = store::SqliteMailStore::open_with_key(dir / "mail.sqlite", &key);
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().display().c_str());
    std::exit(1);
  }
  (void)(*opened)->take_over_wal_checkpointing();
  if (knobs.cache_mib) {
    (void)(*opened)->connection().exec("PRAGMA cache_size = -" +
                                       std::to_string(*knobs.cache_mib * 1024));
  }
  return std::make_shared<transfer::MutexImportStore>(std::move(*opened));
}

struct TimedSpan {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;
  double job_cpu_seconds = 0;
};

ImportOutcome outcome_of(const fs::path& dir, std::uint64_t messages,
                         transfer::MutexImportStore& store, const BenchReporter& reporter,
                         const TimedSpan& span, std::uint64_t imported) {
  const auto half = reporter.half_at.value_or(span.end);
  ImportOutcome out;
  out.seconds = std::chrono::duration<double>(span.end - span.start).count();
  const double h1 = static_cast<double>(messages / 2);
  const double h2 = static_cast<double>(messages - messages / 2);
  out.first_half_us = std::chrono::duration<double, std::micro>(half - span.start).count() / h1;
  out.second_half_us = std::chrono::duration<double, std::micro>(span.end - half).count() / h2;
  out.job_cpu_seconds = span.job_cpu_seconds;
  (void)store.with_lock([&](store::MailStore& s) {
    if (auto* sqlite = dynamic_cast<store::SqliteMailStore*>(&s)) {
      out.pages_written = cache_status(sqlite->connection(), SQLITE_DBSTATUS_CACHE_WRITE);
      out.pages_read = cache_status(sqlite->connection(), SQLITE_DBSTATUS_CACHE_MISS);
    }
  });
  out.imported = imported;
  out.events = reporter.events;
  out.written_mib = written_bytes() >> 20;
  std::error_code ec;
  for (const char* name : {"mail.sqlite", "mail.sqlite-wal"}) {
    const auto size = fs::file_size(dir / name, ec);
    if (!ec) out.store_mib += size >> 20;
  }
  return out;
}

// The import the bench asks for: the corpus beside the store, with the knobs given.
transfer::ImportRequest bench_request(const fs::path& dir, const ImportKnobs& knobs) {
  transfer::ImportRequest req;
  req.account_id = "bench";
  req.source = dir / "corpus.mbox";
  if (knobs.batch) req.batch_messages = *knobs.batch;
  if (knobs.parse_ahead) req.parsing_batches = *knobs.parse_ahead;
  if (knobs.fold_frames) req.log_fold_frames = *knobs.fold_frames;
  if (knobs.span) req.span_batches = *knobs.span;
  return req;
}

ImportOutcome run_import(const fs::path& dir, std::uint64_t messages, const ImportKnobs& knobs) {
  auto store = open_bench_store(dir, knobs);
  auto req = bench_request(dir, knobs);
  req.checkpoint_path =
      transfer::checkpoint_path_for(dir / "import-checkpoints", "bench", req.source.string());
  transfer::SharedStoreImportSink sink("bench", store);
  BenchReporter reporter(messages);
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = thread_cpu_seconds();
  auto done = transfer::run_import(req, sink, reporter);
  const double cpu1 = thread_cpu_seconds();
  const auto t1 = std::chrono::steady_clock::now();
  if (!done) {
    std::fprintf(stderr, "import: %s\n", done.error().text.c_str());
    std::exit(1);
  }
  return outcome_of(dir, messages, *store, reporter, {t0, t1, cpu1 - cpu0}, done->imported);
}

// The store's floor: every batch read and parsed first, then stored as the import stores
// them (its settings, its batches, up to `span` of them a transaction), timed alone.
ImportOutcome run_store_only(const fs::path& dir, std::uint64_t messages,
                             const ImportKnobs& knobs) {
  const auto req = bench_request(dir, knobs);
  std::vector<transfer::PreparedBatch> batches;
  {
    auto file = transfer::open_for_read(req.source);
    if (!file) {
      std::fprintf(stderr, "mbox: %s\n", file.error().c_str());
      std::exit(1);
    }
    transfer::MboxReader reader(std::move(*file), req.source.string(), 0,
                                transfer::kMboxBufferBytes);
    std::vector<transfer::RawImportMessage> raw;
    while (true) {
      auto next = reader.next_message();
      const bool end = !next || !*next;
      if (!end) raw.push_back(std::move(**next));
      if (raw.size() >= req.batch_messages || (end && !raw.empty())) {
        batches.push_back(
            transfer::prepare_batch(std::move(raw), req.account_id, transfer::kStallParseWorkers));
        raw.clear();
      }
      if (end) break;
    }
  }
  auto store = open_bench_store(dir, knobs);
  transfer::SharedStoreImportSink sink("bench", store);
  BenchReporter reporter(messages);
  transfer::ImportProgress progress;
  transfer::ImportCheckpoint checkpoint;
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = thread_cpu_seconds();
  {
    transfer::IngestContext ctx{req, progress, checkpoint, transfer::ImportClock::now()};
    const transfer::ImportStoreSettings settings(sink, req.log_fold_frames);
    for (std::size_t i = 0; i < batches.size();) {
      std::size_t next = i + 1;
      transfer::NextPreparedBatch more = [&]() -> transfer::PreparedBatch* {
        if (next - i >= req.span_batches || next >= batches.size()) return nullptr;
        return &batches[next++];
      };
      transfer::store_prepared_batches(batches[i], req.span_batches > 1 ? more : nullptr, sink, ctx,
                                       reporter, true);
      i = next;
    }
  }
  const double cpu1 = thread_cpu_seconds();
  const auto t1 = std::chrono::steady_clock::now();
  return outcome_of(dir, messages, *store, reporter, {t0, t1, cpu1 - cpu0}, progress.imported);
}

struct Step {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system
  double rss_mib = 0;
  bool ok = false;
};

// Runs `body` in a child; its wall time and peak resident size.
template <class F>
Step in_child(F body) {
  std::fflush(nullptr);  // the child must not print the parent's buffered output again
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Step s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  s.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s;
}

Step run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  return in_child([&] {
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  });
}

std::vector<std::uint64_t> sizes_from(const std::string& text) {
  std::vector<std::uint64_t> out;
  std::stringstream s(text);
  for (std::string part; std::getline(s, part, ',');) out.push_back(std::stoull(part));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes = {20000, 100000};
  std::uint64_t seed = 7;
  bool peers = true;
  ImportKnobs knobs;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--messages") sizes = sizes_from(argv[i + 1]);
    if (flag == "--seed") seed = std::stoull(argv[i + 1]);
    if (flag == "--batch") knobs.batch = std::stoull(argv[i + 1]);
    if (flag == "--cache-mib") knobs.cache_mib = std::stoll(argv[i + 1]);
    if (flag == "--parse-ahead") knobs.parse_ahead = std::stoull(argv[i + 1]);
    if (flag == "--fold-frames") knobs.fold_frames = std::stoll(argv[i + 1]);
    if (flag == "--span") knobs.span = std::stoull(argv[i + 1]);
    if (flag == "--store-only") knobs.store_only = std::string(argv[i + 1]) != "0";
    if (flag == "--peers") peers = std::string(argv[i + 1]) != "0";
  }
  std::printf("%-8s %9s %9s %9s %10s %12s %12s %9s\n", "tool", "messages", "seconds", "cpu s",
              "msg/s", "us/msg 1st", "us/msg 2nd", "RSS MiB");
  for (std::uint64_t n : sizes) {
    char tmpl[] = "/tmp/orlin-import-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    in_child([&] { write_corpus(dir, n, seed); });

    // The import's own figures travel back through a file.
    const fs::path figures = dir / "figures";
    const Step ours = in_child([&] {
#if defined(__GLIBC__) && !defined(ORLIN_JEMALLOC)
      // The daemon's own allocator limit (its main), so the peak printed is the daemon's: with
      // glibc's default, each parsing thread keeps an arena of its own and ~30 MiB more stays
      // held apart.
      mallopt(M_ARENA_MAX, 2);
#endif
      const ImportOutcome o =
          knobs.store_only ? run_store_only(dir, n, knobs) : run_import(dir, n, knobs);
      std::ofstream(figures) << o.seconds << " " << o.first_half_us << " " << o.second_half_us
                             << " " << o.imported << " " << o.events << " " << o.written_mib << " "
                             << o.store_mib << " " << o.job_cpu_seconds << " " << o.pages_written
                             << " " << o.pages_read;
    });
    ImportOutcome o;
    std::ifstream(figures) >> o.seconds >> o.first_half_us >> o.second_half_us >> o.imported >>
        o.events >> o.written_mib >> o.store_mib >> o.job_cpu_seconds >> o.pages_written >>
        o.pages_read;
    std::printf(
        "%-8s %9llu %9.2f %9.2f %10.0f %12.1f %12.1f %9.1f  (%llu imported, %llu events, %llu MiB "
        "written, store %llu MiB, job thread %.2f cpu s, pages written %lld, pages read "
        "%lld)\n",
        knobs.store_only ? "store" : "orlin", static_cast<unsigned long long>(n), o.seconds,
        ours.cpu_seconds, n / o.seconds, o.first_half_us, o.second_half_us, ours.rss_mib,
        static_cast<unsigned long long>(o.imported), static_cast<unsigned long long>(o.events),
        static_cast<unsigned long long>(o.written_mib),
        static_cast<unsigned long long>(o.store_mib), o.job_cpu_seconds,
        static_cast<long long>(o.pages_written), static_cast<long long>(o.pages_read));
    if (!peers) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      continue;
    }

    const fs::path nm_config = dir / "notmuch-config";
    std::ofstream(nm_config) << "[database]\npath=" << (dir / "maildir").string()
                             << "\n[new]\ntags=unread;inbox;\n";
    const Step nm =
        run_tool({"notmuch", "new", "--quiet"}, {"NOTMUCH_CONFIG=" + nm_config.string()});
    std::printf("%-8s %9llu %9.2f %9.2f %10.0f %12s %12s %9.1f%s\n", "notmuch",
                static_cast<unsigned long long>(n), nm.seconds, nm.cpu_seconds, n / nm.seconds, "-",
                "-", nm.rss_mib, nm.ok ? "" : "  (failed)");

    const std::string muhome = (dir / "mu").string();
    run_tool({"mu", "init", "--muhome=" + muhome, "--maildir=" + (dir / "maildir").string()}, {});
    const Step mu = run_tool({"mu", "index", "--muhome=" + muhome, "--quiet"}, {});
    std::printf("%-8s %9llu %9.2f %9.2f %10.0f %12s %12s %9.1f%s\n", "mu",
                static_cast<unsigned long long>(n), mu.seconds, mu.cpu_seconds, n / mu.seconds, "-",
                "-", mu.rss_mib, mu.ok ? "" : "  (failed)");
    std::printf(
        "ratios at %llu: orlin/notmuch speed %.2f, orlin/mu speed %.2f; "
        "second half / first half cost %.2f\n\n",
        static_cast<unsigned long long>(n), nm.seconds / o.seconds, mu.seconds / o.seconds,
        o.second_half_us / o.first_half_us);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
