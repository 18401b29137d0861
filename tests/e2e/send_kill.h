#pragma once
// A host that saves and sends many drafts while its daemon is killed (SIGKILL) at random
// moments, shared by the whole-daemon send tests of the REST backends; and a first sync
// killed at moments drawn the same way (run_sync_kills).
//
// Each draft is saved (save_draft) and then sent (send_draft) through the host frames. Before
// some of these requests the run draws a delay; when it has passed the daemon is killed,
// whether or not the answer came, so kills land before, during and after the send request
// (the delays are drawn against how long the same kind of request took so far in the run).
// The daemon is then started again on the same store and key, and the host asks again as a
// host that lost its answers does: a draft whose save was not answered is saved again, and a
// draft that was not answered sent, already sent or uncertain is asked to send again. The
// run ends when every draft has such an answer.
//
// Whether a message went out is the fake service's to say: the caller counts its deliveries
// against the verdicts. Everything is driven from the calling thread; the run's random source
// is seeded, and the seed is what a failure message must print to replay the same choices.

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "imap_host.h"

namespace orlin::e2e {

// What the daemon last answered about one draft.
enum class SendVerdict : std::uint8_t {
  None,       // never answered sent, already sent or uncertain
  Sent,       // sent now, or refused as sent before
  Uncertain,  // "[send-uncertain]": it may have gone, and is never posted again
};

struct SendKillPlan {
  int drafts = 50;
  int kills = 10;
  std::uint32_t seed = 0;
};

struct SendKillHooks {
  // A daemon on the test's store with its account added and at rest; nullptr (or a session
  // that did not start) fails the run.
  std::function<std::unique_ptr<HostSession>()> start;
  std::string account_id;
  // The save_draft and send_draft tasks (JSON objects) of draft `i`.
  std::function<std::string(int i)> save_task;
  std::function<std::string(int i)> send_task;
  // Called before each send request with the run's random source; may arm a fault of the
  // fake service (an answer lost or refused) for the next send.
  std::function<void(std::mt19937& rng)> before_send;
};

struct SendKillOutcome {
  std::vector<SendVerdict> verdicts;
  int kills = 0;
  // Empty when every draft got its verdict; otherwise what went wrong.
  std::string failure;
  // One line per request and per kill, for a failure message.
  std::string log;
};

SendKillOutcome run_send_kill(const SendKillPlan& plan, const SendKillHooks& hooks);

// A daemon from `start` with its account added by the frame `add_account(request_id)`. Only
// that answer is awaited: the account's tasks are carried out as soon as it is added, while
// its first sync waits for a start-up stagger of its own.
std::unique_ptr<HostSession> start_with_account(
    const std::function<std::unique_ptr<HostSession>()>& start,
    const std::function<std::string(std::uint64_t request_id)>& add_account,
    std::uint64_t request_id, int wait_ms);

// ORLIN_E2E_SEED when it is set, else a fresh seed.
std::uint32_t send_kill_seed();

struct SyncKillOutcome {
  // Empty when every run started; otherwise what went wrong.
  std::string failure;
  // One line per kill with what the server was changed by, for a failure message.
  std::string log;
};

// A first sync interrupted `kills` times on the same store: each run comes from `start` (a
// daemon with the account added and asked to sync; nullptr or one that did not start ends
// the loop), is killed once it has announced a number of threads drawn from `rng` between 1
// and `most`, or once it rests, and `change` then changes the server with `rng` while the
// daemon is down, appending what it did to the log. The kill moments follow the events,
// never the clock, so that a seed replays the run.
SyncKillOutcome run_sync_kills(std::mt19937& rng, int kills, std::size_t most,
                               const std::function<std::unique_ptr<HostSession>()>& start,
                               const std::function<void(std::mt19937&, std::string&)>& change,
                               int wait_ms);

}  // namespace orlin::e2e
