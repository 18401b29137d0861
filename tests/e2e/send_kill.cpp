#include "send_kill.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace orlin::e2e {

namespace {

namespace json = core::json;

// How long one answer may take when no kill is planned; a daemon that does not answer by
// then is stuck, which fails the run.
constexpr int kAnswerWaitMs = 120000;
// Request ids of the run, far from those a test's own fixture uses.
constexpr std::uint64_t kFirstRequestId = 1'000'000;

bool succeeded(const HostEvent& e) {
  const auto* ok = member(e.value, "ok");
  return ok && ok->v == json::Value(true).v;
}

// Running mean of how long answers of one kind took.
struct Timing {
  double total_ms = 0;
  int count = 0;
  void add(double ms) {
    total_ms += ms;
    ++count;
  }
  double mean() const { return count ? total_ms / count : 0; }
};

}  // namespace

std::unique_ptr<HostSession> start_with_account(
    const std::function<std::unique_ptr<HostSession>()>& start,
    const std::function<std::string(std::uint64_t request_id)>& add_account,
    std::uint64_t request_id, int wait_ms) {
  auto host = start();
  if (!host->started()) return host;
  host->send(add_account(request_id));
  if (!host->wait_for(
          [&](const HostEvent& e) { return is_answer(e, "task_result", request_id); }, wait_ms))
    return nullptr;
  return host;
}

std::uint32_t send_kill_seed() {
  if (const char* s = std::getenv("ORLIN_E2E_SEED"); s && *s)
    return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

SyncKillOutcome run_sync_kills(std::mt19937& rng, int kills, std::size_t most,
                               const std::function<std::unique_ptr<HostSession>()>& start,
                               const std::function<void(std::mt19937&, std::string&)>& change,
                               int wait_ms) {
  SyncKillOutcome out;
  for (int k = 0; k < kills; ++k) {
    auto host = start();
    if (!host || !host->started()) {
      out.failure = "run " + std::to_string(k) + " did not start";
      return out;
    }
    const std::size_t announced = std::uniform_int_distribution<std::size_t>(1, most)(rng);
    (void)host->wait_for(
        [&](const HostEvent& e) {
          return is_idle(e) || threads_from(host->events()).size() >= announced;
        },
        wait_ms);
    ::kill(host->child().pid(), SIGKILL);
    (void)host->child().wait_exit(wait_ms);
    out.log += "\nkill " + std::to_string(k) + " after " + std::to_string(announced) + " threads;";
    change(rng, out.log);
  }
  return out;
}

SendKillOutcome run_send_kill(const SendKillPlan& plan, const SendKillHooks& hooks) {
  using Clock = std::chrono::steady_clock;
  std::mt19937 rng(plan.seed);
  SendKillOutcome out;
  out.verdicts.assign(static_cast<std::size_t>(plan.drafts), SendVerdict::None);
  std::vector<bool> saved(out.verdicts.size(), false);
  std::vector<int> requests(out.verdicts.size(), 0);
  // A kill costs a draft at most three requests (the one killed, and a save and a send
  // again after the restart), on top of the two it needs; a refused save or send is asked
  // again a few times before the run gives up on it.
  const int max_requests = 3 * plan.kills + 8;
  Timing save_timing, send_timing;
  int kills_left = plan.kills;
  std::uint64_t request_id = kFirstRequestId;
  std::unique_ptr<HostSession> host;
  const auto run_start = Clock::now();
  const auto note = [&](const std::string& line) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run_start).count();
    out.log += std::to_string(ms) + " ms: " + line + "\n";
  };

  for (;;) {
    const auto next = std::find(out.verdicts.begin(), out.verdicts.end(), SendVerdict::None);
    if (next == out.verdicts.end()) break;
    const auto i = static_cast<std::size_t>(next - out.verdicts.begin());
    const std::string draft = "draft " + std::to_string(i);
    if (++requests[i] > max_requests) {
      out.failure = draft + " got no final answer in " + std::to_string(max_requests) + " requests";
      return out;
    }
    if (!host) {
      host = hooks.start();
      if (!host || !host->started()) {
        out.failure = "the daemon did not start again with its account";
        return out;
      }
      note("started");
    }

    const bool is_save = !saved[i];
    // Requests still to make: a kill lands on each with the chance that spends the kills
    // left over them.
    long left = 0;
    for (std::size_t k = 0; k < out.verdicts.size(); ++k) {
      if (out.verdicts[k] == SendVerdict::None) left += saved[k] ? 1 : 2;
    }
    const Timing& timing = is_save ? save_timing : send_timing;
    bool kill = kills_left > 0 && timing.count > 0 &&
                std::uniform_int_distribution<long>(0, left - 1)(rng) < kills_left;
    // The delay spans the request's usual time twice: a kill before the request reaches
    // the service, while it is there, and after its answer.
    const int delay_ms =
        kill ? static_cast<int>(std::uniform_real_distribution<double>(0, 2 * timing.mean())(rng))
             : kAnswerWaitMs;
    if (!is_save && hooks.before_send) hooks.before_send(rng);

    const std::uint64_t id = request_id++;
    host->send(
        R"({"command":"execute_task","request_id":)" + std::to_string(id) + R"(,"account_id":")" +
        hooks.account_id + R"(","task":)" +
        (is_save ? hooks.save_task(static_cast<int>(i)) : hooks.send_task(static_cast<int>(i))) +
        "}");
    const auto sent_at = Clock::now();
    HostEvent answer;
    const bool answered = host->wait_for(
        [&](const HostEvent& e) {
          if (!is_answer(e, "task_result", id)) return false;
          answer = e;
          return true;
        },
        delay_ms);
    const double took_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count();
    std::string line = draft + (is_save ? " save" : " send");
    if (answered) {
      (is_save ? save_timing : send_timing).add(took_ms);
      const std::string error = succeeded(answer) ? std::string() : answer.text("error");
      line += error.empty() ? ": ok" : ": " + error;
      if (is_save) {
        saved[i] = error.empty();
      } else if (error.empty() || error.find("was already sent") != std::string::npos) {
        out.verdicts[i] = SendVerdict::Sent;
      } else if (error.find("[send-uncertain]") != std::string::npos) {
        out.verdicts[i] = SendVerdict::Uncertain;
      } else {
        // Certainly not sent: saved and asked again, as the host would.
        saved[i] = false;
      }
    } else if (!kill) {
      out.failure = line + " was not answered in " + std::to_string(kAnswerWaitMs) +
                    " ms; standard error:\n" + host->child().err();
      return out;
    }
    if (kill) {
      // An answer that came early does not stop the kill: the delay runs out first.
      const int rest_ms = delay_ms - static_cast<int>(took_ms);
      if (answered && rest_ms > 0) host->wait_for([](const HostEvent&) { return false; }, rest_ms);
      ::kill(host->child().pid(), SIGKILL);
      host.reset();
      --kills_left;
      ++out.kills;
      line += " [killed after " + std::to_string(delay_ms) + " ms]";
    }
    note(line);
  }
  if (host) host->finish();
  return out;
}

}  // namespace orlin::e2e
