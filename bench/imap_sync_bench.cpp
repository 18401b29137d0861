// The IMAP sync benchmark: the daemon against mbsync, on one seeded corpus in one private
// Dovecot, in one run.
//
//   orlin_imap_sync_bench [--daemon PATH] [--messages N] [--runs R] [--flag-changes K]
//                         [--clients mbsync,daemon] [--corpus small|realistic]
//                         [--searches Q] [--compare PATH [--pairs P]]
//
// Two corpora: "small" is the project's sample mailbox (short single-part messages);
// "realistic" (bench/realistic_mailbox.py) writes messages of about 9 KB, every one
// multipart/alternative, one in ten with attachments, with replies quoting their parent.
//
// Per run, each client starts from nothing: mbsync pulls the whole account into a fresh
// maildir (once with its default fsync, once with `FSync no`), the daemon syncs it into a
// fresh encrypted store (headers, bodies and the full-text index, until it reports idle
// and stays quiet). Then a no-change cycle of each (mbsync run again; the daemon restarted
// on its store, which resumes with CONDSTORE/QRESYNC), then K flags set by another client
// (doveadm) and the cycle of each that picks them up (mbsync run again; the daemon through
// IDLE, without a restart). The daemon's pickup is timed once more with a host's "sync now"
// sent right after the change, in a session of its own: like mbsync's run, it then starts
// without waiting for the server to tell an idling client.
//
// Measured: wall time, messages per second of the full pull, the bytes Dovecot sent to the
// client's sessions (its own per-session "out=" count at logout, before TLS), peak RSS
// (mbsync: GNU time's figure for it; the daemon: VmHWM just before it is told to stop),
// bytes written to disk (mbsync: GNU time's block outputs; the daemon: write_bytes of
// /proc/PID/io), processor time of the first sync (user and system, all threads; mbsync:
// GNU time's; the daemon: /proc/PID/stat), which against the wall time tells how many cores
// were kept busy, the daemon's cost per message in the first and the last tenth of its
// first sync (flat when the two agree), and every "database is locked" the daemon reported.
// After the flag pickup, Q local searches through the running daemon (frame to answer)
// give its p50 and p95, beside the same terms through notmuch and mu over the server's
// maildir (their times include starting the process, as a user of the CLI sees them). The
// store's integrity check, which every open runs, is timed apart on the daemon's store, and
// the restarted cycle is also timed from the daemon's answer to add_account (which it gives
// once its store is open and checked), a span that no second run of the check blurs. The
// server's own answers to that cycle's commands are timed by a bare client logging in afresh
// right after it (bench/imap_server_time.py): a new session opens every mailbox's index
// again, which on a large mailbox is most of the cycle, whoever asks.
// The figures are medians over the runs. With --compare, P pairs of restarts of the daemon
// and of the one at PATH follow the last run, alternating on its store: a change to the
// restart or the flag pickup is measured against the binary before it, in one run.
// Last come the goals, each with its figure from this run and whether it is met: the
// daemon against mbsync with its default fsync, and the restart from the answer to
// add_account.
//
// Progress goes to standard error; the table to standard output.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "imap_host.h"
#include "process.h"
#include "store/encryption.h"
#include "store/schema.h"
#include "store/store_key.h"
#include "testing/dovecot_peer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orlin::e2e::HostEvent;
using orlin::e2e::HostSession;

void note(const std::string& text) { std::cerr << "bench: " << text << "\n" << std::flush; }

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// One measured step of one client.
struct Figure {
  double seconds = 0;
  std::uint64_t bytes = 0;     // sent by the server
  std::uint64_t rss_kib = 0;   // peak resident size
  std::uint64_t written = 0;   // bytes written to disk
  double cpu_seconds = 0;      // user and system time of every thread
  bool ok = false;
};

// Dovecot's log: the sum of "out=" over the IMAP sessions that ended after `offset`.
class ServerLog {
 public:
  explicit ServerLog(fs::path path) : path_(std::move(path)) {}
  std::uint64_t mark() const {
    std::error_code ec;
    auto n = fs::file_size(path_, ec);
    return ec ? 0 : n;
  }
  std::uint64_t bytes_out_since(std::uint64_t offset) const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    std::uint64_t total = 0;
    static const std::regex kOut(R"( in=\d+ out=(\d+))");
    while (std::getline(in, line)) {
      if (line.find("imap(") == std::string::npos) continue;
      std::smatch m;
      if (std::regex_search(line, m, kOut)) total += std::stoull(m[1].str());
    }
    return total;
  }
  // Dovecot writes a session's logout line right after the client leaves; wait for
  // `sessions` lines past `offset` (bounded).
  void settle(std::uint64_t offset, int sessions) const {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(path_, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset));
      std::string line;
      int seen = 0;
      while (std::getline(in, line)) {
        if (line.find("imap(") != std::string::npos && line.find(" out=") != std::string::npos)
          ++seen;
      }
      if (seen >= sessions) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

 private:
  fs::path path_;
};

// Runs a program to its end; its output goes to `log`. Wall time and peak RSS.
//
// The peak comes from GNU time, which forks the program from its own small process: the
// kernel's maximum resident size of a child spawned straight from this (larger) process
// would include this process's own size, recorded when the child's exec replaced the
// memory it shared with its parent.
Figure run_timed(const std::vector<std::string>& command, const fs::path& log) {
  const fs::path rss_file = log.parent_path() / "peak-rss";
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M %O %U %S", "-o", rss_file.string()};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  Figure f;
  pid_t pid = -1;
  const auto start = Clock::now();
  if (posix_spawn(&pid, raw[0], &fa, nullptr, raw.data(), environ) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    f.seconds = seconds_since(start);
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // The last line is the figure (a failed command gets a line of its own before it).
    std::ifstream in(rss_file);
    std::string line, last;
    while (std::getline(in, line)) {
      if (!line.empty()) last = line;
    }
    if (!last.empty() && std::isdigit(static_cast<unsigned char>(last[0]))) {
      std::istringstream fields(last);
      std::uint64_t blocks = 0;
      double user = 0, system = 0;
      fields >> f.rss_kib >> blocks >> user >> system;
      f.written = blocks * 512;  // getrusage's block outputs
      f.cpu_seconds = user + system;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  return f;
}

std::uint64_t vm_hwm_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// User and system time of all the process's threads so far (fields 14 and 15 of
// /proc/PID/stat, after the command name, which may hold spaces).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  double ticks = 0;
  // Fields 3 to 15; the stream starts at field 3 (the state).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Bytes the process has caused to be written to storage so far.
std::uint64_t write_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("write_bytes:", 0) == 0) return std::stoull(line.substr(12));
  }
  return 0;
}

// "database is locked" in a daemon session: its diagnostics and its events.
std::size_t lock_errors(HostSession& host) {
  constexpr std::string_view kText = "database is locked";
  std::size_t n = 0;
  const std::string err = host.child().err();
  for (auto at = err.find(kText); at != std::string::npos; at = err.find(kText, at + 1)) ++n;
  for (const auto& e : host.events()) {
    if (e.payload.find(kText) != std::string::npos) ++n;
  }
  return n;
}

std::string mbsync_config(const orlin::testing::DovecotPeer& peer, const std::string& user,
                          const fs::path& maildir, bool fsync) {
  std::ostringstream c;
  c << (fsync ? "" : "FSync no\n\n")
    // mbsync matches the certificate by DNS name only (not by IP address); "localhost"
    // resolves to 127.0.0.1 alone here and is among the certificate's names.
    << "IMAPAccount bench\nHost localhost\nPort " << peer.imaps_port() << "\nUser " << user
    << "\nPass " << orlin::testing::DovecotPeer::password_of(user)
    << "\nSSLType IMAPS\nCertificateFile " << peer.cert_path().string() << "\n\n"
    << "IMAPStore far\nAccount bench\n\n"
    << "MaildirStore near\nPath " << maildir.string() << "/\nInbox " << maildir.string()
    << "/INBOX\nSubFolders Verbatim\n\n"
    << "Channel bench\nFar :far:\nNear :near:\nPatterns *\nCreate Near\nSync Pull\n"
    << "SyncState *\n";
  return c.str();
}

// The steps of one mbsync variant in one run.
struct MbsyncRun {
  Figure full, quiet, flags;
};

// Seconds the server took to answer a restarted no-change cycle's commands, phase by phase.
struct ServerCycle {
  double login = 0, list = 0, quota = 0, status = 0;
  int mailboxes = 0;
  double total() const { return login + list + quota + status; }
};

std::optional<ServerCycle> time_server_cycle(const orlin::testing::DovecotPeer& peer,
                                             const std::string& user) {
  auto r = orlin::e2e::run_process(
      "/usr/bin/python3",
      {ORLIN_IMAP_SERVER_TIME_SCRIPT, "localhost", std::to_string(peer.imaps_port()), user,
       orlin::testing::DovecotPeer::password_of(user), peer.cert_path().string()},
      "", 600 * 1000);
  ServerCycle c;
  if (r.exit_status != 0 || std::sscanf(r.out.c_str(), "%lf %lf %lf %lf %d", &c.login, &c.list,
                                        &c.quota, &c.status, &c.mailboxes) != 5) {
    note("imap_server_time.py failed: " + r.out + r.err);
    return std::nullopt;
  }
  return c;
}

struct DaemonRun {
  Figure full, quiet, flags;
  // Milliseconds per message in the first and the last tenth of the first sync.
  double first_tenth_ms = 0, last_tenth_ms = 0;
  std::size_t lock_errors = 0;
  std::vector<double> search_ms;  // one per local search through the running daemon
  double integrity_s = 0;         // the store's integrity check alone
  // The restarted no-change cycle from the daemon's answer to add_account, which comes once
  // its store is open and checked, to the cycle's idle status: what the restart costs beyond
  // the check without subtracting a check timed apart, whose own time moves between runs on
  // one file by more than the cycle takes.
  double cycle_after_answer_s = -1;
  // The server's own answers to that cycle's commands, asked by a bare client logging in
  // afresh right after the daemon stopped (see imap_server_time.py); empty when it failed.
  std::optional<ServerCycle> server_cycle;
  // A no-change cycle of the daemon that is already running (a wake with nothing new): what
  // a long-running daemon pays per cycle, without the restart. Time only: the server counts
  // a session's bytes when it ends, and this one goes on.
  Figure warm;
  // Flags changed by another client, then a host's "sync now" at once: the pickup as mbsync's
  // run after the change is timed, without the server's own delay before it tells an idling
  // client. Time only, as for `warm`.
  Figure woken_flags;
  std::size_t threads = 0;
  std::uint64_t messages = 0;  // in the announced threads
  std::size_t updated = 0;     // thread updates announced after the flag changes
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A process that has not ended (a zombie has).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// What the deltas of one daemon session announced: every thread's latest message count, and
// how many thread updates came.
struct Tally {
  std::map<std::string, std::uint64_t> message_counts;
  std::uint64_t total = 0;  // the sum of message_counts
  std::size_t updated = 0;
  // When set: the time the announced messages first reached each tenth of `expected`.
  std::uint64_t expected = 0;
  std::vector<Clock::time_point> tenths;
  std::uint64_t messages() const { return total; }
  void set_count(const std::string& id, std::uint64_t n) {
    auto& slot = message_counts[id];
    total = total - slot + n;
    slot = n;
  }
  void take(const HostEvent& e) {
    if (e.name() != "delta") return;
    take_counts(e);
    while (expected > 0 && tenths.size() < 10 && total * 10 >= expected * (tenths.size() + 1)) {
      tenths.push_back(Clock::now());
    }
  }
  void take_counts(const HostEvent& e) {
    for (const char* key : {"added", "updated"}) {
      const auto* hs = e.get(key);
      if (!hs || !hs->as_array()) continue;
      if (std::string_view(key) == "updated") updated += hs->as_array()->size();
      for (const auto& h : *hs->as_array()) {
        std::uint64_t n = 0;
        if (const auto* c = orlin::e2e::member(h, "message_count")) {
          if (const auto* u = std::get_if<std::uint64_t>(&c->v)) n = *u;
          if (const auto* i = std::get_if<std::int64_t>(&c->v)) n = static_cast<std::uint64_t>(*i);
        }
        set_count(orlin::e2e::text_of(h, "thread_id"), n);
      }
    }
    if (const auto* gone = e.get("removed"); gone && gone->as_array()) {
      for (const auto& id : *gone->as_array()) {
        if (!id.as_string()) continue;
        if (auto it = message_counts.find(*id.as_string()); it != message_counts.end()) {
          total -= it->second;
          message_counts.erase(it);
        }
      }
    }
  }
};

// The idle status that ends a stretch of sync work: once `enough` holds, the time of the
// last "idle" before the daemon has been quiet for `quiet_ms` (the quiet stretch itself is
// not counted). Before `enough` holds, silence is waited through (up to `limit_ms` in all):
// the account may be between passes.
struct IdleWait {
  bool reached = false;
  Clock::time_point at{};
};

// A pass's end: the account told the host it is idle.
bool is_idle_status(const HostEvent& e) {
  if (e.name() != "sync_status") return false;
  const auto* state = e.get("state");
  return state && orlin::e2e::text_of(*state, "state") == "idle";
}

IdleWait wait_until_settled(HostSession& host, Tally& tally, const std::function<bool()>& enough,
                            int quiet_ms, int limit_ms) {
  IdleWait w;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  std::size_t seen = host.events().size();
  while (Clock::now() < deadline) {
    const bool got = host.wait_for([](const HostEvent&) { return true; }, quiet_ms);
    for (; seen < host.events().size(); ++seen) {
      const auto& e = host.events()[seen];
      tally.take(e);
      if (is_idle_status(e) && enough()) {
        w.reached = true;
        w.at = Clock::now();
      }
    }
    if (!got && w.reached) break;  // quiet for quiet_ms after the work
    if (!got && !alive(host.child().pid())) break;
  }
  return w;
}

// The mailboxes the account's passes have announced a cursor for so far.
std::set<std::string> synced_mailboxes(const HostSession& host) {
  std::set<std::string> out;
  for (const auto& e : host.events()) {
    if (e.name() != "delta") continue;
    if (const auto* cursor = e.get("cursor")) out.insert(orlin::e2e::text_of(*cursor, "mailbox"));
  }
  return out;
}

// The end of the one cycle a wake starts: every mailbox's pass ends with an idle status, so
// the cycle has ended at the `mailboxes`-th one after the wake, once `enough` holds. A cycle
// that a later notice from the server starts comes after it and is not waited for.
IdleWait wait_cycle_end(HostSession& host, Tally& tally, std::size_t mailboxes,
                        const std::function<bool()>& enough, int limit_ms) {
  IdleWait w;
  std::size_t seen = host.events().size();
  std::size_t idles = 0;
  host.wait_for(
      [&](const HostEvent&) {
        for (; seen < host.events().size(); ++seen) {
          const auto& e = host.events()[seen];
          tally.take(e);
          if (!is_idle_status(e)) continue;
          if (++idles >= mailboxes && enough()) {
            w.reached = true;
            w.at = Clock::now();
            return true;
          }
        }
        return false;
      },
      limit_ms);
  return w;
}

// Flags changed by another client while the daemon idles, then a host's "sync now" at once:
// the seconds from the wake to the end of the cycle that brings the changes, or -1 when none
// came (or nothing was changed).
double woken_flag_pickup(HostSession& host,
                         const std::function<bool(HostSession&)>& start_account,
                         const std::function<int()>& change_flags, int quiet_ms) {
  Tally tally;
  start_account(host);
  wait_until_settled(host, tally, [] { return true; }, quiet_ms, 600 * 1000);
  const std::size_t mailboxes = std::max<std::size_t>(1, synced_mailboxes(host).size());
  const int changed = change_flags();
  const auto start = Clock::now();
  host.send(R"({"command":"wake_account","account_id":"bench"})");
  const std::size_t before = tally.updated;
  const auto done = wait_cycle_end(host, tally, mailboxes,
                                   [&] { return tally.updated > before; }, 600 * 1000);
  if (!done.reached || changed <= 0) return -1;
  return std::chrono::duration<double>(done.at - start).count();
}

// With ORLIN_BENCH_TRACE set to a file, every event of every daemon session is appended to
// it with the seconds since the driver started, to see where a step spends its time.
void trace_events(HostSession& host, const std::string& label) {
  const char* path = std::getenv("ORLIN_BENCH_TRACE");
  if (!path || !*path) return;
  static const auto origin = Clock::now();
  auto out = std::make_shared<std::ofstream>(path, std::ios::app);
  host.on_event = [out, label](const HostEvent& e) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%10.3f ", seconds_since(origin));
    *out << stamp << label << " " << e.payload.substr(0, 600) << "\n" << std::flush;
  };
}

// What a failed step leaves to read: the daemon's last events and diagnostics.
void report_failure(const std::string& step, HostSession& host) {
  note(step + " did not complete; the daemon's last events:");
  const auto& events = host.events();
  for (std::size_t i = events.size() > 30 ? events.size() - 30 : 0; i < events.size(); ++i) {
    std::cerr << "  " << events[i].payload.substr(0, 400) << "\n";
  }
  const std::string err = host.child().err();
  std::size_t from = err.size();
  for (int lines = 0; from > 0 && lines < 40; ++lines) from = err.rfind('\n', from - 1);
  note("its diagnostics:\n" + (from == std::string::npos ? err : err.substr(from)));
}

// Writes the realistic corpus as `user`'s maildir and gives it to the mail user, as the
// sample mailbox's seeding does.
std::string seed_realistic_mailbox(const orlin::testing::DovecotPeer& peer, const std::string& user,
                                   int messages, int seed) {
  const fs::path home = peer.root() / "home" / user;
  const fs::path maildir = home / "Maildir";
  auto r = orlin::e2e::run_process("/usr/bin/python3",
                                   {ORLIN_REALISTIC_MAILBOX_SCRIPT, maildir.string(), "--messages",
                                    std::to_string(messages), "--seed", std::to_string(seed)},
                                   "", 3600 * 1000);
  if (r.exit_status != 0) return "realistic_mailbox.py failed: " + r.out + r.err;
  note(r.out.substr(0, r.out.find('\n')));
  std::error_code ec;
  auto give = [](const fs::path& p) { return ::chown(p.c_str(), 8, 8) == 0; };
  if (!give(home) || !give(maildir)) return "cannot give " + maildir.string() + " to uid 8";
  for (auto it = fs::recursive_directory_iterator(maildir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!give(it->path())) return "cannot give " + it->path().string() + " to uid 8";
  }
  if (ec) return "cannot walk " + maildir.string() + ": " + ec.message();
  return {};
}

// The searches of the benchmark: words and pairs both corpora are written from, and an
// attachment name of the realistic one.
const std::vector<std::string>& search_terms() {
  static const std::vector<std::string> terms = {
      "budget",         "invoice",       "agenda",           "deadline",          "roadmap",
      "report",         "budget review", "release feedback", "contract customer", "milestone sprint"};
  return terms;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The same searches through a command-line indexer, each timed from start to exit.
std::vector<double> time_cli_searches(const std::string& tool, int count,
                                      const std::function<std::vector<std::string>(const std::string&)>& args,
                                      const std::vector<std::string>& env) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto& term = search_terms()[static_cast<std::size_t>(i) % search_terms().size()];
    const auto start = Clock::now();
    auto r = orlin::e2e::run_process(tool, args(term), "", 600 * 1000, env);
    if (r.exit_status != 0 && r.exit_status != 1) {  // 1: mu found nothing
      note(tool + " search failed: " + r.err.substr(0, 300));
      return {};
    }
    ms.push_back(seconds_since(start) * 1000);
  }
  return ms;
}

struct CliSearch {
  std::string name;
  double index_s = 0;
  std::vector<double> ms;
};

// notmuch and mu index the server's maildir (their databases live beside it, in `work`),
// then run the benchmark's searches.
std::vector<CliSearch> cli_searches(const fs::path& maildir, const fs::path& work, int count) {
  std::vector<CliSearch> out;
  if (count <= 0) return out;
  auto installed = [](const char* tool) {
    return orlin::e2e::run_process("/bin/sh", {"-c", std::string("command -v ") + tool}, "")
               .exit_status == 0;
  };
  if (installed("notmuch")) {
    const fs::path db = work / "notmuch";
    fs::create_directories(db);
    const fs::path config = work / "notmuch-config";
    std::ofstream(config) << "[database]\npath=" << db.string() << "\nmail_root=" << maildir.string()
                          << "\n[user]\nname=Bench\nprimary_email=bench@example.org\n"
                          << "[new]\ntags=inbox;\nignore=/^dovecot/;subscriptions;maildirfolder\n"
                          << "[search]\nexclude_tags=\n[maildir]\nsynchronize_flags=false\n";
    const std::vector<std::string> env = {"NOTMUCH_CONFIG=" + config.string()};
    const auto start = Clock::now();
    auto indexed = orlin::e2e::run_process("/usr/bin/notmuch", {"new", "--quiet"}, "", 3600 * 1000, env);
    CliSearch c{"notmuch", seconds_since(start), {}};
    if (indexed.exit_status == 0) {
      c.ms = time_cli_searches("/usr/bin/notmuch", count, [](const std::string& term) {
        return std::vector<std::string>{"search", "--output=threads", "--limit=50", term};
      }, env);
    } else {
      note("notmuch new failed: " + indexed.err.substr(0, 300));
    }
    out.push_back(std::move(c));
  } else {
    note("notmuch is not installed (apt-get install notmuch): its search column is left out");
  }
  if (installed("mu")) {
    const std::string muhome = (work / "mu").string();
    orlin::e2e::run_process("/usr/bin/mu", {"init", "--muhome=" + muhome, "--maildir=" + maildir.string()}, "");
    const auto start = Clock::now();
    auto indexed = orlin::e2e::run_process("/usr/bin/mu", {"index", "--muhome=" + muhome, "--quiet"}, "", 3600 * 1000);
    CliSearch c{"mu", seconds_since(start), {}};
    if (indexed.exit_status == 0) {
      c.ms = time_cli_searches("/usr/bin/mu", count, [&](const std::string& term) {
        return std::vector<std::string>{"find", "--muhome=" + muhome, "--maxnum=50", "--fields=i", term};
      }, {});
    } else {
      note("mu index failed: " + indexed.err.substr(0, 300));
    }
    out.push_back(std::move(c));
  } else {
    note("mu is not installed (apt-get install maildir-utils): its search column is left out");
  }
  return out;
}

// The integrity check every open of the store runs, alone, on the daemon's store.
double time_integrity_check(const std::string& db, const std::string& hex_key) {
  using namespace orlin::store;
  auto key = StoreKey::from_hex(hex_key);
  auto conn = Connection::open(db, kStoreOpenFlags);
  if (!key || !conn || !key_connection(*conn, *key)) return -1;
  const auto start = Clock::now();
  auto checked = check_integrity(*conn);
  const double s = seconds_since(start);
  return checked ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string daemon;
  int messages = 20000;
  int runs = 3;
  int flag_changes = 1000;
  std::string clients = "mbsync,daemon";
  std::string compare;  // a second daemon, restarted in turn with the first (see below)
  int pairs = 3;
  std::string corpus = "small";
  int searches = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--daemon") daemon = v;
    else if (k == "--corpus") corpus = v;
    else if (k == "--searches") searches = std::stoi(v);
    else if (k == "--messages") messages = std::stoi(v);
    else if (k == "--runs") runs = std::stoi(v);
    else if (k == "--flag-changes") flag_changes = std::stoi(v);
    else if (k == "--clients") clients = v;
    else if (k == "--compare") compare = v;
    else if (k == "--pairs") pairs = std::stoi(v);
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  const bool with_mbsync = clients.find("mbsync") != std::string::npos;
  const bool with_daemon = clients.find("daemon") != std::string::npos && !daemon.empty();

  orlin::testing::DovecotPeer peer;
  if (!peer.running()) {
    note("dovecot did not start");
    return 1;
  }
  const std::string user = peer.add_user("bench");
  if (corpus != "small" && corpus != "realistic") {
    std::cerr << "--corpus is small or realistic\n";
    return 2;
  }
  note("writing " + std::to_string(messages) + " messages (" + corpus + " corpus)");
  const auto failed = corpus == "small"
                          ? orlin::e2e::seed_sample_mailbox(peer, user, messages, 7)
                          : seed_realistic_mailbox(peer, user, messages, 7);
  if (!failed.empty()) {
    note(failed);
    return 1;
  }
  std::uint64_t corpus_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(peer.root() / "home" / user / "Maildir")) {
    if (e.is_regular_file() && e.path().parent_path().filename() == "cur") corpus_bytes += e.file_size();
  }
  // Dovecot builds its indexes on a mailbox's first use; build them before anything is
  // measured so that no client pays for it.
  peer.doveadm({"fetch", "-u", user, "uid flags size.virtual", "mailbox", "*", "all"});
  const ServerLog log(peer.root() / "log/dovecot.log");
  const fs::path work = peer.root() / "bench";
  fs::create_directories(work);

  // K messages get a flag they lack (or lose one they have when too few lack it), as
  // another client would change them.
  auto change_flags = [&]() {
    auto r = peer.doveadm({"search", "-u", user, "mailbox", "INBOX", "UNFLAGGED"});
    std::istringstream lines(r.output);
    std::string guid, uid;
    std::vector<std::string> uids;
    while (lines >> guid >> uid) uids.push_back(uid);
    std::string verb = "add";
    if (static_cast<int>(uids.size()) < flag_changes) {
      verb = "remove";
      uids.clear();
      auto f = peer.doveadm({"search", "-u", user, "mailbox", "INBOX", "FLAGGED"});
      std::istringstream more(f.output);
      while (more >> guid >> uid) uids.push_back(uid);
    }
    uids.resize(std::min<std::size_t>(uids.size(), static_cast<std::size_t>(flag_changes)));
    std::string set;
    for (const auto& u : uids) set += (set.empty() ? "" : ",") + u;
    if (set.empty()) return 0;
    peer.doveadm({"flags", verb, "-u", user, "\\Flagged", "mailbox", "INBOX", "uid", set});
    return static_cast<int>(uids.size());
  };

  std::map<std::string, std::vector<MbsyncRun>> mbsync_runs;
  std::vector<DaemonRun> daemon_runs;
  for (int run = 0; run < runs; ++run) {
    if (with_mbsync) {
      for (const bool fsync : {true, false}) {
        const std::string name = fsync ? "mbsync" : "mbsync FSync no";
        const fs::path dir = work / ("mbsync-" + std::to_string(run) + (fsync ? "-fsync" : "-nofsync"));
        fs::create_directories(dir / "mail");
        const fs::path rc = dir / "mbsyncrc";
        std::ofstream(rc) << mbsync_config(peer, user, dir / "mail", fsync);
        const std::vector<std::string> cmd = {"/usr/bin/mbsync", "-q", "-c", rc.string(), "-a"};
        auto step = [&](Figure& f) {
          const auto mark = log.mark();
          f = run_timed(cmd, dir / "mbsync.log");
          log.settle(mark, 1);
          f.bytes = log.bytes_out_since(mark);
        };
        MbsyncRun r;
        step(r.full);
        step(r.quiet);
        const int changed = change_flags();
        step(r.flags);
        note(name + " run " + std::to_string(run + 1) + ": full " + std::to_string(r.full.seconds) +
             " s, no-change " + std::to_string(r.quiet.seconds) + " s, " +
             std::to_string(changed) + " flags " + std::to_string(r.flags.seconds) + " s" +
             (r.full.ok && r.quiet.ok && r.flags.ok ? "" : " (mbsync failed: see " + (dir / "mbsync.log").string() + ")"));
        mbsync_runs[name].push_back(r);
      }
    }
    if (with_daemon) {
      const fs::path dir = work / ("daemon-" + std::to_string(run));
      fs::create_directories(dir);
      const std::string key = orlin::e2e::random_hex_key();
      const std::string db = (dir / "mail.db").string();
      orlin::e2e::ImapAccount account;
      account.account_id = "bench";
      account.username = user;
      account.password = orlin::testing::DovecotPeer::password_of(user);
      account.imap_port = peer.imaps_port();
      account.smtp_port = peer.imap_port();
      DaemonRun r;
      // The host keeps the credentials: every daemon start gets the account's configuration
      // again (with the certificate the user confirmed), and the account resumes from its
      // stored cursors. A wake follows at once, as a host asking to sync now would send: a
      // started account otherwise waits out its start-up stagger (up to the 15 s cadence
      // base) before its first cycle, which is no part of the work measured here.
      std::uint64_t request = 1;
      Clock::time_point answered_at{};  // of the last start_account
      auto start_account = [&](HostSession& host) {
        const std::uint64_t id = request++;
        host.send(orlin::e2e::add_account_command(id, account));
        const bool answered = host.wait_for([&](const HostEvent& e) {
          const auto* rid = e.get("request_id");
          return e.name() == "task_result" && rid && rid->v == orlin::core::json::Value(id).v;
        });
        answered_at = Clock::now();
        host.send(R"({"command":"wake_account","account_id":"bench"})");
        return answered;
      };
      constexpr int kQuietMs = 3000;
      {
        HostSession host(daemon, db, key);
        trace_events(host, "first");
        // The certificate is confirmed before the clock starts, as a host would have done
        // when the account was set up.
        host.send(orlin::e2e::add_account_command(request++, account));
        std::optional<std::string> offered;
        host.wait_for([&](const HostEvent& e) {
          offered = orlin::e2e::unconfirmed_fingerprint(e.payload);
          return offered.has_value();
        });
        if (!offered || *offered != peer.cert_fingerprint_hex()) {
          note("the daemon did not offer the server's certificate for confirmation");
          return 1;
        }
        account.imap_cert_sha256 = *offered;
        const auto mark = log.mark();
        const double cpu_before = cpu_seconds(host.child().pid());
        const auto start = Clock::now();
        Tally tally;
        tally.expected = static_cast<std::uint64_t>(messages);
        start_account(host);
        // Complete: every message of the corpus is in the announced threads and the account
        // has gone idle and stayed quiet.
        const auto done = wait_until_settled(
            host, tally, [&] { return tally.messages() >= static_cast<std::uint64_t>(messages); },
            kQuietMs, 3600 * 1000);
        r.full.ok = done.reached;
        r.full.seconds = std::chrono::duration<double>(done.at - start).count();
        r.full.rss_kib = vm_hwm_kib(host.child().pid());
        r.full.written = write_bytes(host.child().pid());
        r.full.cpu_seconds = cpu_seconds(host.child().pid()) - cpu_before;
        r.threads = tally.message_counts.size();
        r.messages = tally.messages();
        if (tally.tenths.size() == 10) {
          const double tenth = messages / 10.0;
          r.first_tenth_ms =
              std::chrono::duration<double, std::milli>(tally.tenths[0] - start).count() / tenth;
          r.last_tenth_ms =
              std::chrono::duration<double, std::milli>(tally.tenths[9] - tally.tenths[8]).count() /
              tenth;
        }
        host.finish();
        r.lock_errors += lock_errors(host);
        if (!r.full.ok) report_failure("first sync", host);
        log.settle(mark, 1);
        r.full.bytes = log.bytes_out_since(mark);
      }
      {
        // The no-change cycle: the daemon restarted on its store resumes the account and
        // asks the server only what changed since its last cycle. Timed from the start of
        // the process, as mbsync's is.
        const auto mark = log.mark();
        const auto start = Clock::now();
        HostSession host(daemon, db, key);
        trace_events(host, "quiet");
        Tally tally;
        start_account(host);
        const auto done = wait_until_settled(host, tally, [] { return true; }, kQuietMs, 600 * 1000);
        r.quiet.ok = done.reached;
        r.quiet.seconds = std::chrono::duration<double>(done.at - start).count();
        if (done.reached)
          r.cycle_after_answer_s = std::chrono::duration<double>(done.at - answered_at).count();
        r.quiet.rss_kib = vm_hwm_kib(host.child().pid());
        r.quiet.written = write_bytes(host.child().pid());
        host.finish();
        r.lock_errors += lock_errors(host);
        if (!r.quiet.ok) report_failure("no-change cycle", host);
        log.settle(mark, 1);
        r.quiet.bytes = log.bytes_out_since(mark);
      }
      {
        // The same cycle's commands from a bare client, in a session of its own: what the
        // server's answers cost on this store's mailbox, whoever asks.
        const auto mark = log.mark();
        r.server_cycle = time_server_cycle(peer, user);
        if (r.server_cycle) log.settle(mark, 1);
      }
      int changed = 0;
      {
        // Flags changed by another client while the daemon sits in IDLE. Its sessions end
        // only when it stops, so their count includes the resume cycle before the change;
        // that cycle's share is the no-change figure just taken, and is taken off.
        const auto mark = log.mark();
        HostSession host(daemon, db, key);
        trace_events(host, "flags");
        Tally tally;
        start_account(host);
        wait_until_settled(host, tally, [] { return true; }, kQuietMs, 600 * 1000);
        {
          const auto woken = Clock::now();
          host.send(R"({"command":"wake_account","account_id":"bench"})");
          const auto done = wait_until_settled(host, tally, [] { return true; }, kQuietMs, 600 * 1000);
          r.warm.ok = done.reached;
          r.warm.seconds = std::chrono::duration<double>(done.at - woken).count();
          if (!r.warm.ok) report_failure("no-change cycle of the running daemon", host);
        }
        // Timed from the change on, as mbsync's run after it is: doveadm's own time is no
        // part of the pickup.
        changed = change_flags();
        const auto start = Clock::now();
        const std::size_t before = tally.updated;
        const auto done = wait_until_settled(
            host, tally, [&] { return tally.updated > before; }, kQuietMs, 600 * 1000);
        r.flags.ok = done.reached;
        r.flags.seconds = std::chrono::duration<double>(done.at - start).count();
        r.flags.rss_kib = vm_hwm_kib(host.child().pid());
        r.updated = tally.updated - before;
        // Local searches through the running daemon, each from the frame sent to its answer.
        for (int i = 0; i < searches; ++i) {
          const std::uint64_t id = request++;
          const auto& term = search_terms()[static_cast<std::size_t>(i) % search_terms().size()];
          const auto asked = Clock::now();
          host.send(R"({"command":"search_local","request_id":)" + std::to_string(id) +
                    R"(,"account_id":"bench","query":")" + term + R"(","limit":50})");
          if (!host.wait_for([&](const HostEvent& e) {
                return orlin::e2e::is_answer(e, "local_search_results", id);
              })) {
            note("no answer to the local search \"" + term + "\"");
            break;
          }
          r.search_ms.push_back(seconds_since(asked) * 1000);
        }
        r.flags.written = write_bytes(host.child().pid());
        host.finish();
        r.lock_errors += lock_errors(host);
        if (!r.flags.ok) report_failure("flag pickup", host);
        log.settle(mark, 1);
        const auto total = log.bytes_out_since(mark);
        r.flags.bytes = total > r.quiet.bytes ? total - r.quiet.bytes : 0;
      }
      {
        // Flags changed by another client while the daemon idles, then a host's "sync now" at
        // once. In a session of its own, so that the bytes and writes of the flag pickup above
        // stay its own.
        HostSession host(daemon, db, key);
        trace_events(host, "woken flags");
        const double woken_s = woken_flag_pickup(host, start_account, change_flags, kQuietMs);
        r.woken_flags.ok = woken_s >= 0;
        r.woken_flags.seconds = std::max(0.0, woken_s);
        if (!r.woken_flags.ok) report_failure("flag pickup on a wake", host);
        // Whatever the server's own notice starts ends before the daemon stops.
        host.drain(kQuietMs);
        host.finish();
        r.lock_errors += lock_errors(host);
      }
      r.integrity_s = time_integrity_check(db, key);
      note("daemon run " + std::to_string(run + 1) + ": first sync " +
           std::to_string(r.full.seconds) + " s (" + std::to_string(r.messages) +
           " messages in " + std::to_string(r.threads) + " threads), no-change " +
           std::to_string(r.quiet.seconds) + " s, " + std::to_string(changed) + " flags " +
           std::to_string(r.flags.seconds) + " s (" + std::to_string(r.updated) +
           " thread updates), on a wake " + std::to_string(r.woken_flags.seconds) +
           " s; no-change cycle while running " + std::to_string(r.warm.seconds) +
           " s; peak RSS " + std::to_string(r.full.rss_kib / 1024) + " / " +
           std::to_string(r.quiet.rss_kib / 1024) + " / " + std::to_string(r.flags.rss_kib / 1024) +
           " MiB");
      daemon_runs.push_back(r);
      if (!compare.empty() && run + 1 == runs) {
        // The daemon and the one compared with it, restarted in turn on this run's store, so
        // that each pair sees the same store, server and load. Per restart: the no-change
        // cycle, with the integrity check timed right after it on the same warm file; then,
        // in a session of its own, K flag changes picked up on a wake; then mbsync's pickup
        // of those same changes.
        const fs::path mbsync_rc = work / ("mbsync-" + std::to_string(run) + "-fsync") / "mbsyncrc";
        std::map<std::string, std::vector<double>> beyond, cycle, woken, by_mbsync;
        // mbsync catches up first with the changes the daemon's runs made since its own.
        if (with_mbsync && fs::exists(mbsync_rc)) {
          run_timed({"/usr/bin/mbsync", "-q", "-c", mbsync_rc.string(), "-a"},
                    mbsync_rc.parent_path() / "mbsync.log");
        }
        for (int pair = 0; pair < pairs; ++pair) {
          for (const auto& [label, binary] : {std::pair{std::string("A"), daemon},
                                              std::pair{std::string("B"), compare}}) {
            double quiet_s = -1, cycle_s = -1, woken_s = -1, mbsync_s = -1;
            {
              const auto start = Clock::now();
              HostSession host(binary, db, key);
              trace_events(host, "quiet " + label);
              Tally tally;
              start_account(host);
              const auto done =
                  wait_until_settled(host, tally, [] { return true; }, kQuietMs, 600 * 1000);
              if (done.reached) {
                quiet_s = std::chrono::duration<double>(done.at - start).count();
                cycle_s = std::chrono::duration<double>(done.at - answered_at).count();
              }
              host.finish();
            }
            const double check_s = time_integrity_check(db, key);
            {
              HostSession host(binary, db, key);
              trace_events(host, "woken flags " + label);
              woken_s = woken_flag_pickup(host, start_account, change_flags, kQuietMs);
              host.drain(kQuietMs);
              host.finish();
            }
            if (with_mbsync && fs::exists(mbsync_rc)) {
              const Figure f = run_timed({"/usr/bin/mbsync", "-q", "-c", mbsync_rc.string(), "-a"},
                                         mbsync_rc.parent_path() / "mbsync.log");
              if (f.ok) mbsync_s = f.seconds;
            }
            beyond[label].push_back(quiet_s - check_s);
            cycle[label].push_back(cycle_s);
            woken[label].push_back(woken_s);
            if (mbsync_s >= 0) by_mbsync[label].push_back(mbsync_s);
            char line[320];
            std::snprintf(line, sizeof line,
                          "compare pair %d %s: no-change %.3f s (check %.3f s, beyond %.3f s; "
                          "from the answer to add_account %.3f s); flags on a wake %.3f s; "
                          "mbsync %.3f s",
                          pair + 1, label.c_str(), quiet_s, check_s, quiet_s - check_s, cycle_s,
                          woken_s, mbsync_s);
            note(line);
          }
        }
        for (const std::string label : {"A", "B"}) {
          std::printf(
              "compare %s (%s): restart beyond the check %.3f s (from the answer to "
              "add_account %.3f s), flags on a wake %.3f s, mbsync on the same changes "
              "%.3f s (medians of %d)\n",
              label.c_str(), label == "A" ? daemon.c_str() : compare.c_str(), median(beyond[label]),
              median(cycle[label]), median(woken[label]), median(by_mbsync[label]), pairs);
        }
      }
    }
  }

  // ---- the table ----
  struct Column {
    std::string name;
    std::vector<Figure> full, quiet, flags;
  };
  std::vector<Column> columns;
  for (const auto& [name, rs] : mbsync_runs) {
    Column c{name, {}, {}, {}};
    for (const auto& r : rs) {
      c.full.push_back(r.full);
      c.quiet.push_back(r.quiet);
      c.flags.push_back(r.flags);
    }
    columns.push_back(c);
  }
  std::sort(columns.begin(), columns.end(), [](const Column& a, const Column& b) { return a.name < b.name; });
  if (!daemon_runs.empty()) {
    Column c{"daemon", {}, {}, {}};
    for (const auto& r : daemon_runs) {
      c.full.push_back(r.full);
      c.quiet.push_back(r.quiet);
      c.flags.push_back(r.flags);
    }
    columns.push_back(c);
  }
  auto med = [](const std::vector<Figure>& fs, auto get) {
    std::vector<double> v;
    for (const auto& f : fs) v.push_back(static_cast<double>(get(f)));
    return median(v);
  };
  auto secs = [](const Figure& f) { return f.seconds; };
  auto bytes = [](const Figure& f) { return f.bytes; };
  auto all_ok = [](const std::vector<Figure>& fs) {
    return std::all_of(fs.begin(), fs.end(), [](const Figure& f) { return f.ok; });
  };

  // notmuch and mu over the same maildir, once the clients are done with the server.
  const auto cli = cli_searches(peer.root() / "home" / user / "Maildir", work, searches);

  std::printf("corpus: %s, %d messages, %.1f MiB in the server's maildir; %d run(s), medians\n\n",
              corpus.c_str(), messages, static_cast<double>(corpus_bytes) / 1048576.0, runs);
  std::printf("%-34s", "");
  for (const auto& c : columns) std::printf("%20s", c.name.c_str());
  std::printf("\n");
  auto row = [&](const char* label, auto fn) {
    std::printf("%-34s", label);
    for (const auto& c : columns) std::printf("%20s", fn(c).c_str());
    std::printf("\n");
  };
  auto fmt = [](double v, const char* f) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return std::string(buf);
  };
  row("full pull / first sync (s)", [&](const Column& c) {
    return fmt(med(c.full, secs), "%.2f") + (all_ok(c.full) ? "" : " !");
  });
  row("  messages per second", [&](const Column& c) {
    const double s = med(c.full, secs);
    return fmt(s > 0 ? messages / s : 0, "%.0f");
  });
  row("  bytes from the server", [&](const Column& c) { return fmt(med(c.full, bytes), "%.0f"); });
  row("  bytes written to disk", [&](const Column& c) {
    return fmt(med(c.full, [](const Figure& f) { return f.written; }), "%.0f");
  });
  row("  processor time (s)", [&](const Column& c) {
    return fmt(med(c.full, [](const Figure& f) { return f.cpu_seconds; }), "%.2f");
  });
  row("  cores kept busy", [&](const Column& c) {
    const double s = med(c.full, secs);
    return fmt(s > 0 ? med(c.full, [](const Figure& f) { return f.cpu_seconds; }) / s : 0, "%.2f");
  });
  const bool daemon_ran = !daemon_runs.empty();
  auto daemon_med = [&](auto get) {
    std::vector<double> v;
    for (const auto& r : daemon_runs) v.push_back(static_cast<double>(get(r)));
    return median(v);
  };
  row("  ms per message, first tenth", [&](const Column& c) {
    return c.name != "daemon" ? std::string("-")
                              : fmt(daemon_med([](const DaemonRun& r) { return r.first_tenth_ms; }), "%.2f");
  });
  row("  ms per message, last tenth", [&](const Column& c) {
    return c.name != "daemon" ? std::string("-")
                              : fmt(daemon_med([](const DaemonRun& r) { return r.last_tenth_ms; }), "%.2f");
  });
  row("  \"database is locked\" (all runs)", [&](const Column& c) {
    if (c.name != "daemon") return std::string("-");
    std::size_t n = 0;
    for (const auto& r : daemon_runs) n += r.lock_errors;
    return std::to_string(n);
  });
  row("no-change cycle (s)", [&](const Column& c) {
    return fmt(med(c.quiet, secs), "%.3f") + (all_ok(c.quiet) ? "" : " !");
  });
  row("  bytes from the server", [&](const Column& c) { return fmt(med(c.quiet, bytes), "%.0f"); });
  const std::string flags_label = std::to_string(flag_changes) + " flag changes picked up (s)";
  row(flags_label.c_str(), [&](const Column& c) {
    return fmt(med(c.flags, secs), "%.3f") + (all_ok(c.flags) ? "" : " !");
  });
  row("  bytes from the server", [&](const Column& c) { return fmt(med(c.flags, bytes), "%.0f"); });
  row("peak RSS (MiB)", [&](const Column& c) {
    std::vector<double> v;
    for (std::size_t i = 0; i < c.full.size(); ++i) {
      v.push_back(static_cast<double>(std::max({c.full[i].rss_kib, c.quiet[i].rss_kib, c.flags[i].rss_kib})));
    }
    return fmt(median(v) / 1024.0, "%.1f");
  });
  // Each phase apart: the first sync grows the index from nothing, a restarted daemon holds
  // the stored index's loaded form beside the one it builds, and the flag pickup adds the
  // refetched bodies.
  const auto rss = [](const Figure& f) { return static_cast<double>(f.rss_kib) / 1024.0; };
  row("  first sync", [&](const Column& c) { return fmt(med(c.full, rss), "%.1f"); });
  row("  restarted, no-change", [&](const Column& c) { return fmt(med(c.quiet, rss), "%.1f"); });
  row("  flag pickup", [&](const Column& c) { return fmt(med(c.flags, rss), "%.1f"); });
  row("  bytes written to disk", [&](const Column& c) {
    return fmt(med(c.flags, [](const Figure& f) { return f.written; }), "%.0f");
  });
  std::printf("\n(\"!\": a step of that column failed in some run; see standard error)\n");
  std::vector<double> daemon_search;
  for (const auto& r : daemon_runs) daemon_search.insert(daemon_search.end(), r.search_ms.begin(), r.search_ms.end());
  std::printf("\nlocal search, %d searches of %zu terms (ms):      p50        p95\n", searches,
              search_terms().size());
  if (daemon_ran) {
    std::printf("  %-44s %9.1f %10.1f\n", "daemon (search_local, frame to answer)",
                percentile(daemon_search, 0.5), percentile(daemon_search, 0.95));
  }
  for (const auto& c : cli) {
    const std::string label = c.name + " (process start to exit; indexed in " +
                              fmt(c.index_s, "%.1f") + " s)";
    if (c.ms.empty()) {
      std::printf("  %-44s %9s %10s\n", label.c_str(), "failed", "-");
    } else {
      std::printf("  %-44s %9.1f %10.1f\n", label.c_str(), percentile(c.ms, 0.5),
                  percentile(c.ms, 0.95));
    }
  }
  if (daemon_ran) {
    const double integrity = daemon_med([](const DaemonRun& r) { return r.integrity_s; });
    std::printf("\nthe store's integrity check alone (every open runs it): %.3f s%s\n", integrity,
                integrity < 0 ? " (failed)" : "");
    std::vector<double> beyond;
    for (const auto& r : daemon_runs) beyond.push_back(r.quiet.seconds - r.integrity_s);
    std::printf("daemon no-change cycle after a restart, beyond the integrity check: %.3f s\n",
                median(beyond));
    std::vector<double> cycle;
    for (const auto& r : daemon_runs) cycle.push_back(r.cycle_after_answer_s);
    std::printf(
        "  the same cycle from the daemon's answer to add_account (store open and "
        "checked) to idle: %.3f s\n",
        median(cycle));
    std::vector<ServerCycle> server;
    for (const auto& r : daemon_runs) {
      if (r.server_cycle) server.push_back(*r.server_cycle);
    }
    if (!server.empty()) {
      // The run whose server total is the median, so that its phases add up to it.
      std::sort(server.begin(), server.end(),
                [](const ServerCycle& a, const ServerCycle& b) { return a.total() < b.total(); });
      const ServerCycle& s = server[server.size() / 2];
      std::printf(
          "  the server's own answers to that cycle's commands, asked by a bare client logging "
          "in afresh after it: %.3f s\n    (connect and log in %.3f, LIST %.3f, GETQUOTAROOT "
          "%.3f, STATUS of %d mailboxes %.3f)\n",
          s.total(), s.login, s.list, s.quota, s.mailboxes, s.status);
      std::vector<double> own;
      for (const auto& r : daemon_runs) {
        if (r.server_cycle && r.cycle_after_answer_s >= 0)
          own.push_back(r.cycle_after_answer_s - r.server_cycle->total());
      }
      if (!own.empty()) {
        std::printf("  the daemon's own share of that cycle beyond the server's answers: %.3f s\n",
                    median(own));
      }
    }
  }
  if (!daemon_runs.empty()) {
    std::vector<Figure> warm;
    for (const auto& r : daemon_runs) warm.push_back(r.warm);
    std::printf("daemon no-change cycle while running (a wake, no restart): %.3f s%s\n",
                med(warm, secs), all_ok(warm) ? "" : " !");
    std::vector<Figure> woken;
    for (const auto& r : daemon_runs) woken.push_back(r.woken_flags);
    std::printf("daemon %d flag changes picked up on a wake sent right after them (as mbsync is "
                "run after them): %.3f s%s\n",
                flag_changes, med(woken, secs), all_ok(woken) ? "" : " !");
  }

  // The goals, each measured within this run against mbsync with its default fsync: a
  // ratio where the goal is relative, the figure itself where it is absolute.
  const Column* fsync_col = nullptr;
  const Column* daemon_col = nullptr;
  for (const auto& c : columns) {
    if (c.name == "mbsync") fsync_col = &c;
    if (c.name == "daemon") daemon_col = &c;
  }
  if (daemon_col) {
    std::printf("\ngoals%s:\n", fsync_col ? " (ratios against mbsync with fsync)" : "");
    auto goal = [](const char* what, const std::string& value, const char* bound,
                   std::optional<bool> met) {
      std::printf("  %-50s %10s   %-22s %s\n", what, value.c_str(), bound,
                  !met ? "" : (*met ? "met" : "not met"));
    };
    // A ratio with a side that measured nothing (a failed step) is -1, which meets no goal.
    auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : -1.0; };
    auto at_most = [](double x, double bound) { return x >= 0 && x <= bound; };
    if (fsync_col) {
      const double full = ratio(med(daemon_col->full, secs), med(fsync_col->full, secs));
      goal("first sync, daemon / mbsync", fmt(full, "%.2f"), "at most 1.00", at_most(full, 1.0));
      const double pulled = ratio(med(daemon_col->full, bytes), med(fsync_col->full, bytes));
      goal("bytes from the server, first sync", fmt(pulled, "%.3f"), "at most 1.10",
           at_most(pulled, 1.1));
    }
    const double first = daemon_med([](const DaemonRun& r) { return r.first_tenth_ms; });
    const double last = daemon_med([](const DaemonRun& r) { return r.last_tenth_ms; });
    goal("ms per message, last tenth / first tenth", fmt(ratio(last, first), "%.2f"), "flat",
         std::nullopt);
    std::size_t locked = 0;
    for (const auto& r : daemon_runs) locked += r.lock_errors;
    goal("\"database is locked\", all runs", std::to_string(locked), "none", locked == 0);
    const double restart = daemon_med([](const DaemonRun& r) { return r.cycle_after_answer_s; });
    goal("restarted no-change cycle, answer to idle (s)", fmt(restart, "%.3f"), "at most 0.300",
         at_most(restart, 0.3));
    std::vector<Figure> woken;
    for (const auto& r : daemon_runs) woken.push_back(r.woken_flags);
    if (fsync_col) {
      const double picked = ratio(med(woken, secs), med(fsync_col->flags, secs));
      goal("flag changes on a wake, daemon / mbsync", fmt(picked, "%.2f"), "at most 1.00",
           at_most(picked, 1.0));
    }
    const double flag_mb = med(daemon_col->flags, bytes) / 1e6;
    goal("flag changes, MB from the server", fmt(flag_mb, "%.2f"), "at most 2",
         flag_mb > 0 && flag_mb <= 2.0);
    if (searches > 0) {
      std::vector<double> all;
      for (const auto& r : daemon_runs)
        all.insert(all.end(), r.search_ms.begin(), r.search_ms.end());
      const double p95 = percentile(all, 0.95);
      const double bound = messages > 20000 ? 20.0 : 10.0;
      goal("local search p95 (ms)", fmt(p95, "%.1f"),
           messages > 20000 ? "at most 20" : "at most 10", !all.empty() && p95 <= bound);
    }
    double peak = 0;
    for (const auto* phase : {&daemon_col->full, &daemon_col->quiet, &daemon_col->flags}) {
      peak = std::max(peak, med(*phase, [](const Figure& f) {
        return static_cast<double>(f.rss_kib) / 1024.0;
      }));
    }
    goal("peak RSS (MiB)", fmt(peak, "%.1f"), "at most 150", peak > 0 && peak <= 150.0);
  }
  return 0;
}
