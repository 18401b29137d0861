// Host reads while long jobs run, through the real binary over pipes as a host drives it:
// one account imported first (the mail the exports read), then rounds of `search_local`,
// `list_accounts` and `fetch_message` answered with nothing else running, beside one import
// into a second account, and beside four mbox exports of the first account and two imports
// into two more accounts at once. Prints each read's latency (from the command written to
// its answer read) p50, p95 and max in each phase, and how long the jobs took.
// Goal: each read's loaded p95 stays within about 100 ms of its idle one.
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

// The three reads of a round, in the order they are sent.
enum Read { kSearch, kAccounts, kFetch, kReads };
constexpr const char* kReadNames[kReads] = {"search_local", "list_accounts", "fetch_message"};

struct Phase {
  Latencies reads[kReads];
};

// One read, timed from the write of the command to the read of its answer; negative when
// no answer came or the answer was a failure (which is printed).
double timed_read(e2e::HostSession& host, std::uint64_t id, const std::string& command,
                  const char* answer) {
  const auto start = Clock::now();
  host.send(command);
  std::optional<e2e::HostEvent> got;
  const bool answered = host.wait_for(
      [&](const e2e::HostEvent& e) {
        if (!e2e::is_answer(e, answer, id) && !e2e::is_answer(e, "task_result", id)) return false;
        got = e;
        return true;
      },
      kAnswerWaitMs);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!answered) {
    std::fprintf(stderr, "request %llu went unanswered\n", static_cast<unsigned long long>(id));
    return -1;
  }
  // A search the index could not answer comes back at once with status "unavailable": it
  // must not pass for a fast one.
  const bool refused = got->name() == "local_search_results" &&
                       got->payload.find(R"("status":"ok")") == std::string::npos;
  if (got->name() != answer || refused) {
    std::fprintf(stderr, "request %llu failed: %s\n", static_cast<unsigned long long>(id),
                 got->payload.c_str());
    return -1;
  }
  return ms;
}

// One round of the three reads; `keep(read)` says whether a read's time counts (it is
// asked once the read is answered). False when a read failed.
template <class Keep>
bool timed_round(e2e::HostSession& host, std::uint64_t& next_id, int round,
                 const std::string& fetch_id, Phase& phase, Keep&& keep) {
  const std::string query = kQueries[static_cast<std::size_t>(round) % kQueries.size()];
  for (int r = 0; r < kReads; ++r) {
    const std::uint64_t id = next_id++;
    const std::string rid = std::to_string(id);
    double ms = -1;
    switch (r) {
      case kSearch:
        ms = timed_read(host, id,
                        R"({"command":"search_local","request_id":)" + rid + R"(,"query":")" +
                            query + R"(","control_query":null})",
                        "local_search_results");
        break;
      case kAccounts:
        ms = timed_read(host, id, R"({"command":"list_accounts","request_id":)" + rid + "}",
                        "accounts");
        break;
      case kFetch:
        ms = timed_read(host, id,
                        R"({"command":"fetch_message","request_id":)" + rid +
                            R"(,"message_id":")" + fetch_id + R"("})",
                        "message_result");
        break;
    }
    if (ms < 0) return false;
    if (keep()) phase.reads[r].ms.push_back(ms);
  }
  return true;
}

// The error of a task_result or export_finished that failed; empty when it succeeded.
std::string failure_of(const e2e::HostEvent& e) {
  const auto* ok = e2e::member(e.value, "ok");
  if (ok && ok->v == core::json::Value(true).v) return {};
  return e.payload;
}

// Long jobs started together and watched until each has ended.
struct Jobs {
  std::set<std::uint64_t> exports;
  std::set<std::uint64_t> imports;
  std::set<std::uint64_t> open;
  std::map<std::uint64_t, double> seconds;
  bool failed = false;
  Clock::time_point start = Clock::now();

  // Watches the host's events for the jobs' ends (an export's first answer is only its
  // acceptance: export_finished ends it).
  void watch(e2e::HostSession& host) {
    open.insert(exports.begin(), exports.end());
    open.insert(imports.begin(), imports.end());
    host.on_event = [this](const e2e::HostEvent& e) {
      const bool export_end = e.name() == "export_finished";
      const bool import_end = e.name() == "task_result";
      if (!export_end && !import_end) return;
      const auto request = static_cast<std::uint64_t>(e2e::count_of(e.value, "request_id"));
      if ((export_end && exports.contains(request)) || (import_end && imports.contains(request))) {
        if (const std::string why = failure_of(e); !why.empty()) {
          std::fprintf(stderr, "job %llu failed: %s\n", static_cast<unsigned long long>(request),
                       why.c_str());
          failed = true;
        }
        if (open.erase(request) > 0) {
          seconds[request] = std::chrono::duration<double>(Clock::now() - start).count();
        }
      }
    };
  }
  void print() const {
    for (const auto& [id, s] : seconds) {
      std::printf("  %s %llu ended after %.1f s\n", exports.contains(id) ? "export" : "import",
                  static_cast<unsigned long long>(id), s);
    }
  }
};

// Rounds of reads until every job has ended; only a read that started and ended while jobs
// ran counts. False when a read failed.
bool rounds_beside(e2e::HostSession& host, std::uint64_t& next_id, Jobs& jobs,
                   const std::string& fetch_id, Phase& phase) {
  jobs.watch(host);
  for (int i = 0; !jobs.open.empty(); ++i) {
    if (!timed_round(host, next_id, i, fetch_id, phase, [&] { return !jobs.open.empty(); })) {
      return false;
    }
  }
  host.on_event = nullptr;
  return true;
}

void print(const char* phase, const Phase& p) {
  for (int r = 0; r < kReads; ++r) {
    const Latencies& l = p.reads[r];
    std::printf("%-14s %-24s %5zu reads  p50 %8.2f ms  p95 %8.2f ms  max %8.2f ms\n",
                kReadNames[r], phase, l.ms.size(), l.at(0.50), l.at(0.95), l.max());
  }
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
  // Four accounts on an IMAP server nobody listens on: they exist, their tasks retry in the
  // back, which is all an import needs.
  for (const char* account : {"a0", "a1", "a2", "a3"}) {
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

  // The message fetch_message reads: the first hit of a search (an imported message is a
  // thread of its own, under the same id).
  std::string fetch_id;
  {
    const std::uint64_t id = next_id++;
    host.send(R"({"command":"search_local","request_id":)" + std::to_string(id) +
              R"(,"query":"budget","control_query":null})");
    std::optional<e2e::HostEvent> found;
    host.wait_for(
        [&](const e2e::HostEvent& e) {
          if (!e2e::is_answer(e, "local_search_results", id)) return false;
          found = e;
          return true;
        },
        kAnswerWaitMs);
    const auto* hits = found ? e2e::array_of(found->value, "hits") : nullptr;
    if (!hits || hits->empty()) {
      std::fprintf(stderr, "no message to fetch\n");
      return 1;
    }
    fetch_id = e2e::text_of(hits->front(), "thread_id");
  }

  // Idle: about as many rounds as a loaded phase is likely to take.
  Phase idle;
  for (int i = 0; i < 100; ++i) {
    if (!timed_round(host, next_id, i, fetch_id, idle, [] { return true; })) return 1;
  }

  // Beside one import.
  Jobs single;
  single.imports = {import_into("a1", 1)};
  Phase one_import;
  if (!rounds_beside(host, next_id, single, fetch_id, one_import)) return 1;

  // Beside four exports of a0 and two imports, all started at once.
  Jobs many;
  for (int k = 0; k < 4; ++k) {
    const std::uint64_t id = next_id++;
    many.exports.insert(id);
    host.send(R"({"command":"export_mbox","request_id":)" + std::to_string(id) +
              R"(,"account_id":"a0","dest_path":")" +
              (dir.path() / ("export-" + std::to_string(k) + ".mbox")).string() + R"("})");
  }
  many.imports = {import_into("a2", 2), import_into("a3", 0)};
  Phase loaded;
  if (!rounds_beside(host, next_id, many, fetch_id, loaded)) return 1;
  const double load_seconds = std::chrono::duration<double>(Clock::now() - many.start).count();

  std::printf("\nread latency, %llu messages per job:\n",
              static_cast<unsigned long long>(messages));
  print("idle", idle);
  print("1 import", one_import);
  print("4 exports + 2 imports", loaded);
  single.print();
  many.print();
  std::printf("  the four exports and two imports ran %.1f s together\n", load_seconds);
  for (int r = 0; r < kReads; ++r) {
    const double goal = idle.reads[r].at(0.95) + 100;
    const double worst = std::max(one_import.reads[r].at(0.95), loaded.reads[r].at(0.95));
    std::printf("goal for %s: loaded p95 within 100 ms of idle p95: %s (%.2f ms against %.2f ms)\n",
                kReadNames[r], worst <= goal ? "met" : "not met", worst, idle.reads[r].at(0.95));
  }
  const int status = host.finish();
  if (status != 0) std::fprintf(stderr, "the daemon ended with status %d\n", status);
  return status == 0 && !single.failed && !many.failed ? 0 : 1;
}
