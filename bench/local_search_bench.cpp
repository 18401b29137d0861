// Local search on the seeded corpus at 100,000 messages in an encrypted store: p50 and p95
// latency of single-word, two-word and phrase queries through the store's whole search
// (scope counts, folder coverage, full-text and filename queries). For scale, the same
// terms through `notmuch search` on the same corpus written as a maildir, in the same run,
// when notmuch is installed (its times include starting the process, as a user of the CLI
// sees them). Goal: p95 under 20 ms for the daemon's local search.
//
// "report" is also the name of every attachment in the corpus, so its three runs show the
// filename query at its dearest: every attachment row passes the pre-filter and the budget
// of attachment-only threads is read in full.
//
// ORLIN_BENCH_SEARCH_MESSAGES sets another corpus size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mail_corpus.h"
#include "store/local_search.h"
#include "store/sqlite_store.h"
#include "store/store_key.h"

// POSIX leaves it to the program to declare this; run() reads it to pass the inherited environment
// on to the child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orlin::store::SqliteMailStore;

// One search written for both engines, so that their times compare the same terms.
struct Query {
  std::string daemon;   // as the host sends it
  std::string notmuch;  // the same terms in notmuch's syntax
};

// These values travel through the benchmark arguments: Arg(kTwo) arrives as state.range(0) == 1
// and is cast back to Kind, so the registrations, the casts and the switch in queries() must
// agree.
enum Kind { kSingle = 0, kTwo = 1, kPhrase = 2 };

// The lists are function-local statics, so the returned reference stays valid for the whole run. A
// caller runs one list three times, which makes 30 samples for kSingle, 24 for kTwo and 18 for
// kPhrase.
const std::vector<Query>& queries(Kind kind) {
  // Eight of these words come from the corpus word list. "otto" and "kim" do not: they occur only
  // as first names of generated people, so they match through senders and recipients, not through
  // subjects or bodies.
  static const std::vector<Query> single = {
      {"budget", "budget"},   {"invoice", "invoice"}, {"otto", "otto"},     {"friday", "friday"},
      {"shipped", "shipped"}, {"kim", "kim"},         {"agenda", "agenda"}, {"approve", "approve"},
      {"report", "report"},   {"monday", "monday"}};
  static const std::vector<Query> two = {
      {"budget invoice", "budget invoice"},     {"otto agenda", "otto agenda"},
      {"release feedback", "release feedback"}, {"kim deadline", "kim deadline"},
      {"travel office", "travel office"},       {"ticket fixed", "ticket fixed"},
      {"launch design", "launch design"},       {"contract customer", "contract customer"}};
  // The daemon gets the two words joined by a hyphen, while notmuch needs them in quotes to treat
  // them as a phrase.
  static const std::vector<Query> phrase = {
      {"quarter-review", "\"quarter review\""}, {"please-approve", "\"please approve\""},
      {"next-week", "\"next week\""},           {"project-deadline", "\"project deadline\""},
      {"support-ticket", "\"support ticket\""}, {"call-tomorrow", "\"call tomorrow\""}};
  switch (kind) {
    case kSingle:
      return single;
    case kTwo:
      return two;
    case kPhrase:
      return phrase;
  }
  // Only a value outside the enum gets here; the switch covers the three kinds.
  return single;
}

// A value that does not begin with a number, the empty string included, makes stoull throw. The
// store and the maildir are built from the same batches, so the setting changes both sides alike.
std::uint64_t corpus_size() {
  if (const char* v = std::getenv("ORLIN_BENCH_SEARCH_MESSAGES")) return std::stoull(v);
  return 100'000;
}

// gmtime_r breaks the time down in UTC, which is what makes the literal +0000 true; localtime_r
// here would shift each date. Milliseconds are dropped by the division: 1,700,000,000,999 gives
// the second 1,700,000,000.
std::string rfc2822_date(std::int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// The name is quoted but not escaped, which is enough for generated names such as "Otto 14"; a
// name holding a quote or a backslash would break the header.
std::string address(const orlin::core::EmailAddress& a) {
  return a.display_name ? "\"" + *a.display_name + "\" <" + a.email + ">" : a.email;
}

std::string address_list(const std::vector<orlin::core::EmailAddress>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += address(a);
  }
  return out;
}

// Runs a command with the given environment additions; stdout and stderr are discarded.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra) {
  // The additions go before the inherited variables, so a lookup that takes the first match finds
  // ours even when the caller's environment already sets the same name.
  std::vector<std::string> env_strings = env_extra;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  // envp and cargv point into env_strings and args, so those vectors must not grow or go away
  // between here and the spawn. Both arrays need the closing null pointer.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // Waiting for the exit is what lets BM_NotmuchSearch time the whole process. A child ended by a
  // signal has no exit code and yields -1, the same as a failed spawn, so callers need only
  // compare with 0.
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool notmuch_installed() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (access((std::string(dir) + "/notmuch").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The scratch store and, when notmuch is there, the maildir with its index, shared by all
// benchmarks of the process. The first get() builds everything, which can take long, so callers
// fetch it before their timed loop. Building either succeeds for the store or aborts the process;
// a notmuch failure only leaves notmuch_ready_ false.
class Corpus {
 public:
  static Corpus& get() {
    static Corpus c;
    return c;
  }
  SqliteMailStore& store() { return *store_; }
  bool notmuch_ready() const { return notmuch_ready_; }
  const std::string& notmuch_config() const { return notmuch_config_; }

  ~Corpus() {
    // The store has to be closed before its directory is deleted. Left to member destruction, it
    // would close only after remove_all had run.
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  Corpus() {
    const char* tmp = std::getenv("TMPDIR");  // the scratch files may need another disk
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orlin-search-bench-XXXXXX";
    // mkdtemp replaces the X characters inside tmpl itself, so after success tmpl holds the name
    // of the directory just made.
    dir_ = ::mkdtemp(tmpl.data()) ? tmpl : "/tmp/orlin-search-bench";
    const auto key = orlin::store::StoreKey::from_hex(std::string(64, '7'));
    auto opened = SqliteMailStore::open_with_key(dir_ / "mail.db", &*key);
    if (!opened) {
      std::fprintf(stderr, "local search bench: %s\n", opened.error().display().c_str());
      std::abort();
    }
    store_ = std::move(*opened);

    const std::uint64_t n = corpus_size();
    orlin::bench::CorpusStats stats;
    // The arguments are seed 11 and 500 messages per store call, so the default corpus takes 200
    // calls. The batches stay alive after storing because write_maildir writes the same messages
    // again.
    const auto batches = orlin::bench::make_corpus(11, n, 500, &stats);
    const auto start = Clock::now();
    for (const auto& b : batches) {
      if (auto r = store_->apply_delta(b.delta, b.fts_docs); !r) {
        std::fprintf(stderr, "local search bench: %s\n", r.error().display().c_str());
        std::abort();
      }
    }
    std::fprintf(stderr, "local search bench: %llu messages in %llu threads stored in %.1f s\n",
                 static_cast<unsigned long long>(stats.messages),
                 static_cast<unsigned long long>(stats.threads),
                 std::chrono::duration<double>(Clock::now() - start).count());

    if (!notmuch_installed()) {
      std::fprintf(stderr, "local search bench: notmuch is not installed; its half is skipped\n");
      return;
    }
    write_maildir(batches);
    const auto index_start = Clock::now();
    // write_maildir must have run first: it sets notmuch_config_, and its config stream is closed
    // on return, so notmuch reads a complete file.
    notmuch_ready_ = run({"notmuch", "new", "--quiet"}, {"NOTMUCH_CONFIG=" + notmuch_config_}) == 0;
    std::fprintf(stderr, "local search bench: notmuch indexed the maildir in %.1f s%s\n",
                 std::chrono::duration<double>(Clock::now() - index_start).count(),
                 notmuch_ready_ ? "" : " (failed)");
  }

  void write_maildir(const std::vector<orlin::bench::CorpusBatch>& batches) {
    const fs::path root = dir_ / "maildir";
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(root / sub);
    std::size_t n = 0;
    for (const auto& b : batches) {
      for (const auto& row : b.delta.messages) {
        const auto& m = row.message;
        // The counter runs on across batches, so each message gets its own file name, such as
        // "msg0:2,S". The suffix is the maildir flag for a message already seen.
        std::ofstream out(root / "cur" / ("msg" + std::to_string(n++) + ":2,S"), std::ios::binary);
        out << "Message-ID: " << m.message_id_header.value_or("") << "\r\n";
        if (m.in_reply_to) out << "In-Reply-To: " << *m.in_reply_to << "\r\n";
        out << "Date: "
            << rfc2822_date(
                   std::chrono::duration_cast<std::chrono::milliseconds>(m.date.time_since_epoch())
                       .count())
            << "\r\n";
        out << "From: " << address(m.from) << "\r\n";
        out << "To: " << address_list(m.to) << "\r\n";
        if (!m.cc.empty()) out << "Cc: " << address_list(m.cc) << "\r\n";
        out << "Subject: " << m.subject.value_or("") << "\r\n";
        out << "MIME-Version: 1.0\r\n";
        // When a message has both bodies only the plain text is written. Attachments are left out,
        // so notmuch indexes the headers and a single body part.
        if (m.body_text) {
          out << "Content-Type: text/plain; charset=utf-8\r\n\r\n" << *m.body_text;
        } else {
          out << "Content-Type: text/html; charset=utf-8\r\n\r\n" << m.body_html.value_or("");
        }
      }
    }
    notmuch_config_ = (dir_ / "notmuch-config").string();
    std::ofstream cfg(notmuch_config_);
    cfg << "[database]\npath=" << root.string() << "\n"
        << "[user]\nname=Bench\nprimary_email=me@example.org\n"
        << "[new]\ntags=inbox;\nignore=\n"
        << "[search]\nexclude_tags=\n"
        << "[maildir]\nsynchronize_flags=false\n";
  }

  fs::path dir_;
  std::unique_ptr<SqliteMailStore> store_;
  bool notmuch_ready_ = false;
  std::string notmuch_config_;
};

// Takes its samples by value because it sorts them, and needs at least one, since ms.size() - 1
// would wrap on an empty vector.
void report(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    // Turns the rank into an index and cuts off the fraction. With 30 samples p50 is index 14, and
    // p95 is 28.5 - 1 = 27.5, so index 27, the third slowest.
    const auto i = static_cast<std::size_t>(std::max(0.0, q * static_cast<double>(ms.size()) - 1));
    return ms[std::min(i, ms.size() - 1)];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
  state.counters["queries"] = static_cast<double>(ms.size());
}

void BM_LocalSearch(benchmark::State& state) {
  auto& corpus = Corpus::get();
  const auto& qs = queries(static_cast<Kind>(state.range(0)));
  std::vector<double> ms;
  std::size_t hits = 0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      for (const auto& q : qs) {
        orlin::store::LocalSearchRequest req{q.daemon, std::nullopt, std::nullopt, std::nullopt};
        const auto start = Clock::now();
        auto out = corpus.store().search_local(req);
        // The clock stops before the result is checked or released, so a sample holds the search
        // alone.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // A search can fail in two ways, with no result or with a result that carries an error.
        // Either one ends the benchmark, so a quick failure never counts as a quick search.
        if (!out || out->error) {
          state.SkipWithError("local search failed");
          return;
        }
        hits += out->hits.size();
        benchmark::DoNotOptimize(out);
      }
    }
  }
  // This has to come before report(), which takes ms by move.
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(ms.size());
  report(state, std::move(ms));
}

void BM_NotmuchSearch(benchmark::State& state) {
  auto& corpus = Corpus::get();
  if (!corpus.notmuch_ready()) {
    state.SkipWithError("notmuch is not installed (or could not index the corpus)");
    return;
  }
  const auto& qs = queries(static_cast<Kind>(state.range(0)));
  std::vector<double> ms;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      for (const auto& q : qs) {
        const auto start = Clock::now();
        // run() returns once notmuch has exited, so the sample covers start, search and exit.
        // Output is limited to 50 threads.
        const int rc = run({"notmuch", "search", "--output=threads", "--limit=50", q.notmuch},
                           {"NOTMUCH_CONFIG=" + corpus.notmuch_config()});
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (rc != 0) {
          state.SkipWithError("notmuch search failed");
          return;
        }
      }
    }
  }
  report(state, std::move(ms));
}

}  // namespace

// One iteration is enough because the body makes its own three rounds and reports its own
// percentiles; more iterations would only add samples to the same vector.
BENCHMARK(BM_LocalSearch)
    ->ArgName("single_two_phrase")
    ->Arg(kSingle)
    ->Arg(kTwo)
    ->Arg(kPhrase)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotmuchSearch)
    ->ArgName("single_two_phrase")
    ->Arg(kSingle)
    ->Arg(kTwo)
    ->Arg(kPhrase)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
