// Crash safety of sends, queued changes and scheduled sends, tested the way mbsync tests
// its journal: a child process runs one scenario and ends abruptly (`_exit`, no clean-up)
// at one durable step; the test then starts again on the same store, queue and outbox
// files and checks that the server holds at most one copy, nothing is lost, the journal
// ends in the state expected at that step, and an uncertain send is refused until the host
// settles it.
//
// The child is this test binary run again with only `CrashChild.RunsOneScenario` selected
// and the scenario, the stop point and the directory in its environment; without them that
// test does nothing.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "account/fault_points.h"
#include "account/release.h"
#include "account/send_confirmation.h"
#include "account/send_later.h"
#include "account/send_release.h"
#include "account/send_resolve.h"
#include "account/store_send_journal.h"
#include "account/tasks_test_support.h"

extern char** environ;

namespace orlin::account {
namespace {

namespace mt = core::mail_task;
using tasks_testing::kAccount;
using tasks_testing::message_text;
using tasks_testing::TasksHarness;
using tasks_testing::token_for;

constexpr int kStoppedExit = 86;
constexpr const char* kDirEnv = "ORLIN_TEST_CRASH_DIR";
constexpr const char* kPointEnv = "ORLIN_TEST_CRASH_POINT";
constexpr const char* kScenarioEnv = "ORLIN_TEST_CRASH_SCENARIO";

const std::string kMsg = message_text("crash");

const char* g_stop_at = nullptr;

void stop_here(std::string_view point) {
  if (g_stop_at && point == g_stop_at) _exit(kStoppedExit);
}

// ---- the child's scenarios ----

void run_send(TasksHarness& h) {
  ASSERT_EQ(h.save("d1", kMsg), "ok");
  ASSERT_EQ(h.send("d1", token_for(kMsg)), "ok");
}

void run_queue(TasksHarness& h) { ASSERT_EQ(h.exec(mt::SetStarred{core::MessageId{"m1"}, true}), "ok"); }

// One release step of the account with a send due now: quarantine, claim, save, send, finish.
void run_schedule(TasksHarness& h) {
  SendLaterRequest r;
  r.draft_id = "d1";
  r.rfc822 = kMsg;
  r.intent = token_for(kMsg);
  r.send_at_ms = h.start_ms;
  r.confirm_expires_ms = h.start_ms + 3'600'000;
  ASSERT_TRUE(enqueue_send_later(*h.queue, kAccount, r));
  h.run(release_schedules(*h.rt, h.events->sink, true));
}

TEST(CrashChild, RunsOneScenario) {
  const char* dir = std::getenv(kDirEnv);
  const char* scenario = std::getenv(kScenarioEnv);
  if (!dir || !scenario) GTEST_SKIP() << "runs only as the child of a crash-safety test";
  g_stop_at = std::getenv(kPointEnv);
  set_fault_hook(&stop_here);
  TasksHarness h(TasksHarness::Store::Real, std::filesystem::path(dir));
  const std::string s = scenario;
  if (s == "send") run_send(h);
  if (s == "queue") run_queue(h);
  if (s == "schedule") run_schedule(h);
  set_fault_hook(nullptr);
}

// ---- the parent ----

// Runs the scenario in a child stopped at `point`; its exit status.
int run_child(const std::filesystem::path& dir, const std::string& scenario,
              const std::string& point) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    if (kv.starts_with("ORLIN_TEST_CRASH_")) continue;
    env_strings.emplace_back(kv);
  }
  env_strings.push_back(std::string(kDirEnv) + "=" + dir.string());
  env_strings.push_back(std::string(kScenarioEnv) + "=" + scenario);
  env_strings.push_back(std::string(kPointEnv) + "=" + point);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=CrashChild.RunsOneScenario";
  std::string quiet = "--gtest_brief=1";
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), filter.data(), quiet.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<sending::SendRecordState> state_of(TasksHarness& h, const std::string& draft) {
  auto rec = h.record(draft);
  if (!rec) return std::nullopt;
  return send_record_state(*rec);
}

struct SendStop {
  const char* point;
  std::size_t delivered;                            // copies the server holds
  std::optional<sending::SendRecordState> after_connect;  // the journal after the restart
};

TEST(CrashSafety, ASendStoppedAtEveryDurableStepIsNeverRepeated) {
  using State = sending::SendRecordState;
  const SendStop stops[] = {
      {"journal.intent_recorded", 0, State::Submitted},
      {"journal.before_accepted", 1, State::Submitted},
      {"journal.filed", 1, State::Filed},  // the connect purges the retained draft copy
      {"journal.purged", 1, State::Filed},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.point);
    store::testing::TempDir dir;
    ASSERT_EQ(run_child(dir.path(), "send", stop.point), kStoppedExit);

    TasksHarness h(TasksHarness::Store::Real, dir.path());
    EXPECT_EQ(h.deliveries().size(), stop.delivered);
    ASSERT_TRUE(h.run(h.rt->reconnect(h.events->sink)));
    EXPECT_EQ(state_of(h, "d1"), stop.after_connect);

    // Asking again after the restart: saved and confirmed anew, and still never sent twice.
    ASSERT_EQ(h.save("d1", kMsg), "ok");
    const std::string again = h.send("d1", token_for(kMsg));
    EXPECT_NE(again.find("[send-uncertain]"), std::string::npos) << again;
    EXPECT_EQ(h.deliveries().size(), stop.delivered);

    if (stop.after_connect == State::Submitted) {
      // Uncertain: its Drafts copy is kept until the host settles it.
      h.fake->answer("discard_draft", std::vector<core::MessageId>{});
      EXPECT_NE(h.exec(mt::DiscardDraft{"d1"}).find("discard_draft refused"), std::string::npos);
      auto settled = h.run(h.writer->with_store([now = h.start_ms](store::MailStore& s) {
        return resolve_send_submission(s, kAccount, "d1", core::SendResolution::Delivered,
                                       std::nullopt, true, now);
      }));
      EXPECT_EQ(settled, ResolveSend(resolve_send::Delivered{}));
      EXPECT_EQ(h.exec(mt::DiscardDraft{"d1"}), "ok");
    }
  }
}

TEST(CrashSafety, AnUninterruptedSendIsTheControl) {
  store::testing::TempDir dir;
  ASSERT_EQ(run_child(dir.path(), "send", "none"), 0);
  TasksHarness h(TasksHarness::Store::Real, dir.path());
  EXPECT_EQ(h.deliveries().size(), 1u);
  EXPECT_EQ(state_of(h, "d1"), sending::SendRecordState::Filed);
}

TEST(CrashSafety, AQueuedChangeStoppedAtEveryStepIsAppliedAndFinished) {
  struct Stop {
    const char* point;
    std::size_t applied_before;  // what the server applied before the stop
    std::size_t applied_after;   // after the restart's replay
  };
  const Stop stops[] = {
      {"queue.claimed", 0, 1},
      // Applied but not recorded: sent again (a star applied twice is the same star).
      {"queue.applied", 1, 2},
      // Recorded as applied: finished without the server.
      {"queue.acked", 1, 1},
      {"none", 1, 1},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.point);
    store::testing::TempDir dir;
    ASSERT_EQ(run_child(dir.path(), "queue", stop.point),
              std::string_view(stop.point) == "none" ? 0 : kStoppedExit);
    TasksHarness h(TasksHarness::Store::Real, dir.path());
    EXPECT_EQ(h.applied().size(), stop.applied_before);
    ASSERT_TRUE(h.run(h.rt->reconnect(h.events->sink)));
    EXPECT_EQ(h.applied().size(), stop.applied_after);
    for (const auto& t : h.applied()) {
      EXPECT_EQ(t, R"({"op":"set_starred","message_id":"m1","starred":true})");
    }
    EXPECT_TRUE(h.live_rows().empty());
    EXPECT_TRUE(h.queue->list_surfaced(kAccount).value().empty());
  }
}

// After the restart, the first release step settles the interrupted send from the send
// journal: one the service took ends as if the run had gone on (row gone, nothing told);
// one it may not have taken is parked with the uncertain notice. Neither is sent again.
TEST(CrashSafety, AScheduledSendStoppedMidwayIsSettledFromTheJournalNotResent) {
  struct Stop {
    const char* point;
    std::size_t delivered;
    bool settled_as_sent;
  };
  const Stop stops[] = {
      {"schedule.claimed", 0, false},        {"journal.intent_recorded", 0, false},
      {"journal.before_accepted", 1, false}, {"journal.filed", 1, true},
      {"journal.purged", 1, true},           {"schedule.sent", 1, true},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.point);
    store::testing::TempDir dir;
    ASSERT_EQ(run_child(dir.path(), "schedule", stop.point), kStoppedExit);
    TasksHarness h(TasksHarness::Store::Real, dir.path());
    EXPECT_EQ(h.deliveries().size(), stop.delivered);
    ASSERT_TRUE(h.run(h.rt->reconnect(h.events->sink)));
    h.take_events();
    h.run(release_schedules(*h.rt, h.events->sink, true));
    const auto notices = h.failures();
    const auto listed = scheduled_sends(*h.queue, kAccount).value();
    if (stop.settled_as_sent) {
      EXPECT_TRUE(notices.empty());
      EXPECT_TRUE(listed.empty());
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].error,
                "[send-uncertain] scheduled send of draft 'd1' was interrupted and was NOT sent "
                "again. Check Sent; confirm the message again only if it is not there");
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].state, core::ScheduledSendState::Uncertain);
    }
    // Later steps change nothing and send nothing.
    h.clock.advance(std::chrono::minutes(1));
    h.run(release_schedules(*h.rt, h.events->sink, true));
    EXPECT_TRUE(h.failures().empty());
    EXPECT_EQ(scheduled_sends(*h.queue, kAccount).value().size(), stop.settled_as_sent ? 0u : 1u);
    EXPECT_EQ(h.deliveries().size(), stop.delivered);
  }
}

TEST(CrashSafety, AnUninterruptedScheduledSendLeavesNoRow) {
  store::testing::TempDir dir;
  ASSERT_EQ(run_child(dir.path(), "schedule", "none"), 0);
  TasksHarness h(TasksHarness::Store::Real, dir.path());
  EXPECT_EQ(h.deliveries().size(), 1u);
  EXPECT_TRUE(scheduled_sends(*h.queue, kAccount).value().empty());
  EXPECT_EQ(state_of(h, "d1"), sending::SendRecordState::Filed);
}

}  // namespace
}  // namespace orlin::account
