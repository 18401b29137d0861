// Local search while long jobs run, through the real binary over pipes as a host drives it:
// one account imported first (the mail the exports read), then `search_local` answered with
// nothing else running, then the same queries while four mbox exports of that account and
// two imports into two other accounts run at once. Prints the latency (from the command
// written to its answer read) p50, p95 and max of both phases, and how long the jobs took.
// Goal: the loaded p95 stays within about 100 ms of the idle one.
//
//   build/release/bench/orlin_search_under_load_bench [--messages 20000] [--seed 7]
//
// Not part of CI: the corpus takes a minute or more to write and import.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/mail_corpus.h"
#include "imap_host.h"
#include "process.h"
#include "testing/net_peers.h"
#include "transfer/import_source.h"
#include "transfer/mbox_export.h"

namespace fs = std::filesystem;
using namespace orlin;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBinary = ORLIN_DAEMON_BINARY;
constexpr int kJobWaitMs = 30 * 60 * 1000;
constexpr int kAnswerWaitMs = 120 * 1000;

const std::vector<std::string> kQueries = {"budget",  "invoice", "otto",   "friday",
                                           "shipped", "kim",     "agenda", "approve",
                                           "monday",  "budget invoice"};

std::string address(const core::EmailAddress& a) {
  if (a.display_name && !a.display_name->empty()) return *a.display_name + " <" + a.email + ">";
  return a.email;
}

std::int64_t ms_of(const core::Instant& t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The seeded corpus as an mbox file (mboxrd quoting, LF line ends), one message per corpus
// message with a Message-ID of its own per `tag`.
void write_mbox(const fs::path& path, std::uint64_t messages, std::uint64_t seed,
                const std::string& tag) {
  std::ofstream mbox(path, std::ios::binary);
  std::uint64_t n = 0;
  for (const auto& batch : bench::make_corpus(seed, messages, 1000)) {
    for (const auto& row : batch.delta.messages) {
      const core::Message& m = row.message;
      std::string text = "From: " + address(m.from) + "\n";
      if (!m.to.empty()) text += "To: " + address(m.to.front()) + "\n";
      if (m.subject) text += "Subject: " + transfer::flatten_header(*m.subject) + "\n";
      text += "Date: " + transfer::header_date(ms_of(m.date)).value_or("") + "\n";
      text += "Message-ID: <" + tag + "-" + std::to_string(n++) + "@corpus.example>\n";
      text += m.body_html ? "Content-Type: text/html; charset=utf-8\n\n"
                          : "Content-Type: text/plain; charset=utf-8\n\n";
      text += m.body_html ? *m.body_html : m.body_text.value_or("");
      mbox << "From " << m.from.email << " "
           << transfer::separator_time(ms_of(m.date)).value_or("Thu Jan  1 00:00:00 1970")
           << "\n";
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        mbox << transfer::escape_mboxrd_line(line) << "\n";
      }
      mbox << "\n";
    }
  }
}

struct Latencies {
  std::vector<double> ms;
  double at(double q) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
  }
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

std::string search_command(std::uint64_t id, const std::string& query) {
  return R"({"command":"search_local","request_id":)" + std::to_string(id) + R"(,"query":")" +
         query + R"(","control_query":null})";
}

// One search, timed from the write of the command to the read of its answer; negative when
// no answer came.
double timed_search(e2e::HostSession& host, std::uint64_t id, const std::string& query) {
  const auto start = Clock::now();
  host.send(search_command(id, query));
  const bool answered = host.wait_for(
      [&](const e2e::HostEvent& e) { return e2e::is_answer(e, "local_search_results", id); },
      kAnswerWaitMs);
  if (!answered) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The error of a task_result or export_finished that failed; empty when it succeeded.
std::string failure_of(const e2e::HostEvent& e) {
  const auto* ok = e2e::member(e.value, "ok");
  if (ok && ok->v == core::json::Value(true).v) return {};
  return e.payload;
}

void print(const char* phase, const Latencies& l) {
  std::printf("%-28s %6zu queries  p50 %8.2f ms  p95 %8.2f ms  max %8.2f ms\n", phase,
              l.ms.size(), l.at(0.50), l.at(0.95), l.max());
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t messages = 20'000;
  std::uint64_t seed = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--messages") messages = std::stoull(argv[i + 1]);
    if (flag == "--seed") seed = std::stoull(argv[i + 1]);
  }
  testing::TempDir dir;
  std::printf("writing three mbox files of %llu messages...\n",
              static_cast<unsigned long long>(messages));
  for (int k = 0; k < 3; ++k) {
    write_mbox(dir.path() / ("corpus-" + std::to_string(k) + ".mbox"), messages, seed + k,
               "c" + std::to_string(k));
  }

  e2e::HostSession host(kBinary, (dir.path() / "mail.db").string(), e2e::random_hex_key());
  if (!host.started()) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  std::uint64_t next_id = 1;
  // Three accounts on an IMAP server nobody listens on: they exist, their tasks retry in the
  // back, which is all an import needs.
  for (const char* account : {"a0", "a1", "a2"}) {
    const std::uint64_t id = next_id++;
    host.send(R"({"command":"add_account","request_id":)" + std::to_string(id) +
              R"(,"config":{"account_id":")" + account + R"(","email":")" + account +
              R"(@example.com","imap":{"host":"127.0.0.1","port":1,"security":"none",)"
              R"("username":"u","password":"p"},"smtp":{"host":"127.0.0.1","port":1,)"
              R"("security":"none","username":"u","password":"p"}}})");
    if (!host.wait_for(
            [&](const e2e::HostEvent& e) { return e2e::is_answer(e, "task_result", id); },
            kAnswerWaitMs)) {
      std::fprintf(stderr, "account %s was not added\n", account);
      return 1;
    }
  }
  auto import_into = [&](const std::string& account, int corpus) {
    const std::uint64_t id = next_id++;
    host.send(R"({"command":"start_import","request_id":)" + std::to_string(id) +
              R"(,"account_id":")" + account + R"(","source":")" +
              (dir.path() / ("corpus-" + std::to_string(corpus) + ".mbox")).string() + R"("})");
    return id;
  };

  // The exports' mail.
  const auto fill_start = Clock::now();
  const std::uint64_t fill = import_into("a0", 0);
  std::optional<e2e::HostEvent> filled;
  if (!host.wait_for(
          [&](const e2e::HostEvent& e) {
            if (!e2e::is_answer(e, "task_result", fill)) return false;
            filled = e;
            return true;
          },
          kJobWaitMs) ||
      !failure_of(*filled).empty()) {
    std::fprintf(stderr, "the first import did not finish: %s\n%s\n",
                 filled ? filled->payload.c_str() : "no answer", host.child().err().c_str());
    return 1;
  }
  std::printf("first import: %.1f s\n",
              std::chrono::duration<double>(Clock::now() - fill_start).count());

  // Idle: the same number of queries as the loaded phase is likely to take.
  Latencies idle;
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t id = next_id++;
    const double ms = timed_search(host, id, kQueries[i % kQueries.size()]);
    if (ms < 0) {
      std::fprintf(stderr, "search %llu went unanswered\n", static_cast<unsigned long long>(id));
      return 1;
    }
    idle.ms.push_back(ms);
  }

  // Loaded: four exports of a0 and two imports, all started at once.
  std::set<std::uint64_t> open_jobs;
  std::map<std::uint64_t, double> job_seconds;
  bool job_failed = false;
  const auto load_start = Clock::now();
  std::set<std::uint64_t> exports;
  for (int k = 0; k < 4; ++k) {
    const std::uint64_t id = next_id++;
    exports.insert(id);
    host.send(R"({"command":"export_mbox","request_id":)" + std::to_string(id) +
              R"(,"account_id":"a0","dest_path":")" +
              (dir.path() / ("export-" + std::to_string(k) + ".mbox")).string() + R"("})");
  }
  std::set<std::uint64_t> imports = {import_into("a1", 1), import_into("a2", 2)};
  // The exports' first answer is their acceptance: only export_finished ends them.
  host.on_event = [&, exports, imports](const e2e::HostEvent& e) {
    const bool export_end = e.name() == "export_finished";
    const bool import_end = e.name() == "task_result";
    if (!export_end && !import_end) return;
    const auto request = static_cast<std::uint64_t>(e2e::count_of(e.value, "request_id"));
    if ((export_end && exports.contains(request)) || (import_end && imports.contains(request))) {
      if (const std::string failed = failure_of(e); !failed.empty()) {
        std::fprintf(stderr, "job %llu failed: %s\n", static_cast<unsigned long long>(request),
                     failed.c_str());
        job_failed = true;
      }
      if (open_jobs.erase(request) > 0) {
        job_seconds[request] = std::chrono::duration<double>(Clock::now() - load_start).count();
      }
    }
  };
  open_jobs.insert(exports.begin(), exports.end());
  open_jobs.insert(imports.begin(), imports.end());

  Latencies loaded;
  for (int i = 0; !open_jobs.empty(); ++i) {
    const std::uint64_t id = next_id++;
    const double ms = timed_search(host, id, kQueries[i % kQueries.size()]);
    if (ms < 0) {
      std::fprintf(stderr, "search %llu went unanswered\n", static_cast<unsigned long long>(id));
      return 1;
    }
    // Only a search that started and ended while jobs ran counts as loaded.
    if (!open_jobs.empty()) loaded.ms.push_back(ms);
  }
  const double load_seconds = std::chrono::duration<double>(Clock::now() - load_start).count();

  std::printf("\nsearch_local latency, %llu messages per job:\n",
              static_cast<unsigned long long>(messages));
  print("idle", idle);
  print("4 exports + 2 imports", loaded);
  for (const auto& [id, s] : job_seconds) {
    std::printf("  %s %llu ended after %.1f s\n", exports.contains(id) ? "export" : "import",
                static_cast<unsigned long long>(id), s);
  }
  std::printf("  the jobs ran %.1f s together\n", load_seconds);
  std::printf("goal: loaded p95 within 100 ms of idle p95: %s (%.2f ms against %.2f ms)\n",
              loaded.at(0.95) <= idle.at(0.95) + 100 ? "met" : "not met", loaded.at(0.95),
              idle.at(0.95));
  const int status = host.finish();
  if (status != 0) std::fprintf(stderr, "the daemon ended with status %d\n", status);
  return status == 0 && !job_failed ? 0 : 1;
}
