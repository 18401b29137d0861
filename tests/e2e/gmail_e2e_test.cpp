// The daemon with a Gmail account, as a host sees it: the built binary over pipes, run in a
// mount namespace of its own where the Gmail API host name resolves to a loopback address
// of this test's, on whose port 443 a fake Gmail service answers over TLS with a certificate
// of a test CA that the host gives the account as its extra authority. The host answers the
// daemon's token requests. Nothing in the daemon knows it is being tested.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/json_write.h"
#include "imap_host.h"
#include "process.h"
#include "schedule_steps.h"
#include "send_kill.h"
#include "send_steps.h"
#include "testing/fake_gmail.h"
#include "testing/net_peers.h"

namespace orlin::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

const std::string kBinary = ORLIN_DAEMON_BINARY;
const std::string kStopAtBinary = ORLIN_STOP_AT_DAEMON_BINARY;
const std::string kNsRun = ORLIN_NS_RUN_BINARY;
constexpr int kWaitMs = 240000;
constexpr int kThreads = 300;
constexpr const char* kToken = "ya29.test-token";

// How often each thread was announced in the delta events under the given keys.
std::map<std::string, int> announcements(const std::vector<HostEvent>& events,
                                         std::vector<const char*> keys = {"added", "updated"}) {
  std::map<std::string, int> out;
  for (const auto& e : events) {
    if (e.name() != "delta") continue;
    for (const char* key : keys) {
      if (const auto* hs = array_of(e.value, key)) {
        for (const auto& h : *hs) ++out[text_of(h, "thread_id")];
      }
    }
  }
  return out;
}

// A task_result that reports success.
bool succeeded(const HostEvent& e) {
  const auto* ok = member(e.value, "ok");
  return ok && ok->v == json::Value(true).v;
}

std::string add_gmail_account(std::uint64_t request_id, const std::string& ca_pem) {
  return add_brokered_account_command(
      request_id, {"g1", "me@example.com", "Gmail User", "imap.gmail.com", "google"}, ca_pem);
}

class GmailAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mount namespaces need root here";
    testing::CertSpec spec;
    spec.dns_names = {"gmail.googleapis.com"};
    leaf_ = pki_.leaf(spec, /*from_root=*/true);
    // The Gmail API host inside the namespace.
    service_ = listen_on_free_loopback("127.61.8.", address_, [&](const std::string& address) {
      return std::make_unique<testing::FakeGmailService>(gmail_, leaf_, kToken, address, 443);
    });
    hosts_ = dir_.write(
        "hosts", std::string("127.0.0.1 localhost\n") + address_ + " gmail.googleapis.com\n");
    for (int i = 0; i < seeded_threads(); ++i) {
      const std::string t = "t" + std::to_string(1000 + i);
      gmail_.add_message(t, "Subject " + std::to_string(i),
                         "Sender <s" + std::to_string(i % 17) + "@example.org>",
                         {"INBOX", "UNREAD"});
      if (i % 10 == 0)
        gmail_.add_message(t, "Re: Subject " + std::to_string(i), "Me <me@example.com>", {"SENT"});
    }
  }

  virtual int seeded_threads() const { return kThreads; }
  std::string db() const { return (dir_.path() / "mail.db").string(); }

  std::unique_ptr<HostSession> start(const std::string& binary = kBinary,
                                     std::vector<std::string> env = {}) {
    return start_in_namespace(kNsRun, binary, db(), key_, hosts_.string(), kToken, std::move(env));
  }

  testing::TempDir dir_;
  testing::TestPki pki_ = testing::TestPki::make("Gmail E2E");
  testing::TestCert leaf_;
  testing::FakeGmail gmail_;
  std::unique_ptr<testing::FakeGmailService> service_;
  fs::path hosts_;
  std::string address_;
  const std::string key_ = random_hex_key();
};

TEST_F(GmailAccountTest, SyncsFullHistoryAndBackfillIntoTheStore) {
  auto host = start();
  ASSERT_TRUE(host->started());
  host->send(add_gmail_account(1, pki_.root.pem()));

  // Full pass, then backfill to the end of the listing: every thread once.
  ASSERT_TRUE(host->wait_for(
      [&](const HostEvent& e) {
        return is_idle(e) &&
               threads_from(host->events()).size() == static_cast<std::size_t>(kThreads);
      },
      kWaitMs))
      << host->child().err();
  // Each thread is added once; its bodies, fetched after the listing, announce it updated.
  for (const auto& [id, n] : announcements(host->events(), {"added"})) EXPECT_EQ(n, 1) << id;
  auto threads = threads_from(host->events());
  std::uint64_t sum = 0;
  for (const auto& [id, h] : threads) sum += count_of(h, "message_count");
  EXPECT_EQ(sum, static_cast<std::uint64_t>(kThreads + kThreads / 10));
  EXPECT_EQ(service_->unauthorised(), 0u);

  // Behind the daemon's back: a new thread, a relabelled message, a thread deleted whole,
  // and one message of a two-message thread deleted.
  gmail_.add_message("t9999", "Brand new", "New <new@example.org>", {"INBOX", "UNREAD"});
  gmail_.relabel(gmail_.messages_of("t1005")[0], {"STARRED"}, {"UNREAD"});
  for (const auto& m : gmail_.messages_of("t1007")) gmail_.delete_message(m);
  gmail_.delete_message(gmail_.messages_of("t1010")[1]);
  gmail_.relabel(gmail_.messages_of("t1031")[0], {}, {"INBOX"});  // archived
  const std::size_t before = host->events().size();
  host->send(R"({"command":"wake_account","request_id":2,"account_id":"g1"})");
  ASSERT_TRUE(host->wait_for(
      [&](const HostEvent& e) {
        if (!is_idle(e)) return false;
        auto now = threads_from(host->events());
        return now.contains("gml/t9999") && !now.contains("gml/t1007");
      },
      kWaitMs))
      << host->child().err();
  threads = threads_from(host->events());
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(count_of(threads["gml/t1010"], "message_count"), 1u);
  EXPECT_EQ(count_of(threads["gml/t1005"], "unread_count"), 0u);
  const auto* starred = member(threads["gml/t1005"], "starred");
  ASSERT_TRUE(starred);
  EXPECT_EQ(starred->v, json::Value(true).v);
  // The delta announced only what changed.
  std::vector<HostEvent> later(host->events().begin() + static_cast<std::ptrdiff_t>(before),
                               host->events().end());
  std::set<std::string> changed;
  for (const auto& [id, n] : announcements(later)) changed.insert(id);
  EXPECT_EQ(changed, (std::set<std::string>{"gml/t1005", "gml/t1010", "gml/t1031", "gml/t9999"}));

  // History Gmail no longer keeps: the account lists the mailbox again, and the threads
  // deleted in the gap leave the store once the listing is complete, the archived one (in
  // no folder the scope is named after) included.
  for (const auto& m : gmail_.messages_of("t1021")) gmail_.delete_message(m);
  for (const auto& m : gmail_.messages_of("t1031")) gmail_.delete_message(m);
  gmail_.expire_history();
  host->send(R"({"command":"wake_account","request_id":3,"account_id":"g1"})");
  ASSERT_TRUE(host->wait_for(
      [&](const HostEvent& e) {
        if (!is_idle(e)) return false;
        auto now = threads_from(host->events());
        return !now.contains("gml/t1021") && !now.contains("gml/t1031");
      },
      kWaitMs))
      << host->child().err();
  threads = threads_from(host->events());
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kThreads - 2));
  std::set<std::string> on_server;
  for (const auto& t : gmail_.live_threads()) on_server.insert("gml/" + t);
  std::set<std::string> stored;
  for (const auto& [id, h] : threads) stored.insert(id);
  EXPECT_EQ(stored, on_server);
  ASSERT_EQ(host->finish(), 0) << host->child().err();

  // The host's own add-on opens the store file and finds the same threads.
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  auto r = host_addon_counts(db(), "g1", key_);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // Three threads of one message gone, one message of another gone, one new thread of one.
  const std::size_t counted = kThreads + kThreads / 10 - 3;
  EXPECT_NE(r.out.find("\"threads\":" + std::to_string(kThreads - 2) + ","), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"message_count_sum\":" + std::to_string(counted) + "}"), std::string::npos)
      << r.out;
}

// The store held against the Gmail mailbox: every live thread with its labels (the folder
// labels of its messages, archive when none), its messages, and their read and starred
// states.
class GmailStoreTest : public GmailAccountTest {
 protected:
  std::uint64_t next_id_ = 10;

  // Starts a daemon and adds the account.
  std::unique_ptr<HostSession> start_with_account(const std::string& binary = kBinary,
                                                  std::vector<std::string> env = {}) {
    auto host = start(binary, std::move(env));
    if (host->started()) host->send(add_gmail_account(next_id_++, pki_.root.pem()));
    return host;
  }
  void wake(HostSession& host) {
    host.send(R"({"command":"wake_account","request_id":)" + std::to_string(next_id_++) +
              R"(,"account_id":"g1"})");
  }

  std::map<std::string, ThreadShape> server_threads() {
    std::map<std::string, ThreadShape> out;
    for (const auto& thread : gmail_.live_threads()) {
      ThreadShape& t = out["gml/" + thread];
      for (const auto& m : gmail_.messages_of(thread)) {
        t.messages.push_back("gml/" + m);
        ++t.message_count;
        for (const auto& l : gmail_.labels_of(m)) {
          if (l == "INBOX" || l == "SENT") {
            std::string role = l;
            std::transform(role.begin(), role.end(), role.begin(), ::tolower);
            t.labels.insert(role);
          } else if (l.starts_with("Label_")) {
            t.labels.insert("custom:" + l);
          }
        }
      }
      if (t.labels.empty()) t.labels.insert("archive");
      std::sort(t.messages.begin(), t.messages.end());
    }
    return out;
  }
  std::map<std::string, ThreadStates> server_states() {
    std::map<std::string, ThreadStates> out;
    for (const auto& thread : gmail_.live_threads()) {
      ThreadStates& t = out["gml/" + thread];
      for (const auto& m : gmail_.messages_of(thread)) {
        const auto labels = gmail_.labels_of(m);
        if (labels.contains("UNREAD")) {
          ++t.unread_count;
          t.unread.insert("gml/" + m);
        }
        if (labels.contains("STARRED")) t.starred.insert("gml/" + m);
      }
    }
    return out;
  }

  // Where the store and the server differ (threads, labels, messages, states).
  std::vector<std::string> store_differences() {
    std::string error;
    auto threads = host_addon_shapes(db(), "g1", key_, error);
    if (!threads) return {error};
    auto states = host_addon_states(db(), "g1", key_, error);
    if (!states) return {error};
    auto left = differences(*threads, server_threads());
    auto flags = differences(*states, server_states());
    left.insert(left.end(), flags.begin(), flags.end());
    return left;
  }

  // Wakes the running account until the store holds what the server holds, at most `wakes`
  // times; where they still differ.
  std::vector<std::string> settle(HostSession& host, int wakes) {
    return settle_by_waking(
        host, wakes, kWaitMs, [&] { wake(host); }, [&] { return store_differences(); });
  }
};

// Read and star changes made while the daemon is stopped, in threads the store holds whole:
// marked read, marked unread, starred, and read and starred at once. The next run's pass
// lists them and commits, and then every thread read fails (500), or the process ends right
// after the commit. After a restart with Gmail well, the store's message states and thread
// counts are the server's, and every count the host was told since is too.
struct StateStopCase {
  const char* name;
  bool reads_fail;      // thread reads answer 500 in the interrupted run
  const char* stop_at;  // else the run ends at this point
};
const StateStopCase kStateStopCases[] = {
    {"ThreadReadsFail", true, nullptr},
    {"StopAfterThePassCommits", false, "sync.headers_stored"},
};

class GmailStateChangeTest : public GmailStoreTest,
                             public ::testing::WithParamInterface<StateStopCase> {
 protected:
  int seeded_threads() const override { return 6; }
};

TEST_P(GmailStateChangeTest, ChangesAPassListedReachTheStoreWhateverStopsItsFetch) {
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  const StateStopCase& c = GetParam();
  {
    auto host = start_with_account();
    ASSERT_TRUE(host->started());
    ASSERT_EQ(settle(*host, 4), std::vector<std::string>{});
    ASSERT_EQ(host->finish(), 0) << host->child().err();
  }
  gmail_.relabel(gmail_.messages_of("t1001")[0], {}, {"UNREAD"});
  gmail_.relabel(gmail_.messages_of("t1000")[1], {"UNREAD"}, {});  // the read reply
  gmail_.relabel(gmail_.messages_of("t1002")[0], {"STARRED"}, {});
  gmail_.relabel(gmail_.messages_of("t1003")[0], {"STARRED"}, {"UNREAD"});
  const std::set<std::string> changed = {"gml/t1000", "gml/t1001", "gml/t1002", "gml/t1003"};
  const auto server = server_states();
  std::vector<HostEvent> told;
  {
    // Only the reads of whole threads fail: the pass's own listing is served.
    auto failing = std::make_shared<std::atomic<bool>>(c.reads_fail);
    gmail_.script(
        "/threads/",
        [failing](std::string_view,
                  std::string_view target) -> std::optional<testing::FakeGmail::Reply> {
          if (!*failing || target.find("format=full") == std::string_view::npos)
            return std::nullopt;
          return testing::FakeGmail::Reply{500, R"({"error":{"code":500}})", std::nullopt};
        });
    std::vector<std::string> env;
    if (c.stop_at) env.push_back(std::string("ORLIN_E2E_STOP_AT=") + c.stop_at);
    auto host = start_with_account(kStopAtBinary, env);
    ASSERT_TRUE(host->started());
    wake(*host);
    // The run ends at its stop point, or once the pass has announced the changed threads.
    ASSERT_EQ(end_interrupted_run(*host, c.stop_at != nullptr, "gml/t1003", kWaitMs), "");
    told = host->events();
    *failing = false;
  }
  auto host = start_with_account();
  ASSERT_TRUE(host->started());
  EXPECT_EQ(settle(*host, 4), std::vector<std::string>{});
  ASSERT_EQ(host->finish(), 0) << host->child().err();
  told.insert(told.end(), host->events().begin(), host->events().end());

  // Every count announced since the changes is the server's.
  EXPECT_EQ(miscounted_unread(told, changed, server), std::vector<std::string>{});
  if (c.reads_fail) {
    for (const auto& id : changed) EXPECT_TRUE(announced_unread(told).contains(id)) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, GmailStateChangeTest, ::testing::ValuesIn(kStateStopCases),
                         [](const ::testing::TestParamInfo<StateStopCase>& info) {
                           return std::string(info.param.name);
                         });

// A first sync of 2,000 messages, the daemon killed (SIGKILL) once it has announced a number
// of threads and started again on the same store; while it is down, messages are deleted,
// archived or brought back to the inbox, marked read or unread, and starred or unstarred.
// Once it has run undisturbed, the store holds exactly the server's threads: their labels,
// their messages and each message's read and starred state. The kill points and the server's
// changes come from one seeded source (ORLIN_E2E_SEED replays a run).
class GmailSyncKillTest : public GmailStoreTest {
 protected:
  int seeded_threads() const override { return 0; }
};

TEST_F(GmailSyncKillTest, KillsDuringAFirstSyncWithChangesLeaveTheServer) {
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  const std::uint32_t seed = send_kill_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (ORLIN_E2E_SEED replays it)");
  std::mt19937 rng(seed);
  constexpr int kMessages = 2000;
  constexpr int kThreadsMade = 1300;
  std::vector<std::string> ids;
  for (int i = 0; i < kMessages; ++i) {
    const int roll = std::uniform_int_distribution<int>(0, 9)(rng);
    std::vector<std::string> labels = {roll < 7 ? "INBOX" : roll < 9 ? "SENT" : "Label_1"};
    if (roll % 2 == 0) labels.push_back("UNREAD");
    if (roll == 3) labels.push_back("STARRED");
    const int thread = std::uniform_int_distribution<int>(0, kThreadsMade - 1)(rng);
    ids.push_back(gmail_.add_message("k" + std::to_string(thread), "Kill " + std::to_string(i),
                                     "Sender <k" + std::to_string(i % 23) + "@example.org>",
                                     labels));
  }
  auto change_server = [&](std::mt19937& r, std::string& log) {
    const int changes = std::uniform_int_distribution<int>(5, 20)(r);
    for (int c = 0; c < changes && !ids.empty(); ++c) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(r);
      const std::string& m = ids[at];
      const auto labels = gmail_.labels_of(m);
      auto toggle = [&](const std::string& label) {
        if (labels.contains(label)) {
          gmail_.relabel(m, {}, {label});
          log += " " + m + "-" + label;
        } else {
          gmail_.relabel(m, {label}, {});
          log += " " + m + "+" + label;
        }
      };
      switch (std::uniform_int_distribution<int>(0, 3)(r)) {
        case 0:
          gmail_.delete_message(m);
          log += " -" + m;
          ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 1:
          toggle("INBOX");  // archived, or back in the inbox
          break;
        case 2:
          toggle("UNREAD");
          break;
        default:
          toggle("STARRED");
          break;
      }
    }
  };
  const auto run = run_sync_kills(
      rng, 6, 400,
      [&] {
        auto host = start_with_account();
        if (host->started()) wake(*host);
        return host;
      },
      change_server, kWaitMs);
  SCOPED_TRACE(run.log);
  ASSERT_EQ(run.failure, "");

  auto host = start_with_account();
  ASSERT_TRUE(host->started());
  const auto left = settle(*host, 21);
  EXPECT_TRUE(left.empty()) << left.size() << " differences:\n" << ::testing::PrintToString(left);
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

// A small mailbox for what a user does with it: tasks, a thread read, sends, a filter and
// the vacation responder, each checked on the Gmail side.
class GmailOperationsTest : public GmailAccountTest {
 protected:
  int seeded_threads() const override { return 4; }

  // Sends `head` + request id + `rest` and waits for the answer named `answer`; returns it.
  HostEvent ask(HostSession& host, const std::string& head, std::string_view answer,
                const std::string& rest) {
    const std::uint64_t id = next_id_++;
    host.send(head + std::to_string(id) + rest);
    HostEvent got;
    EXPECT_TRUE(host.wait_for(
        [&](const HostEvent& e) {
          if (!is_answer(e, answer, id)) return false;
          got = e;
          return true;
        },
        kWaitMs))
        << head << rest << "\n"
        << host.child().err();
    return got;
  }

  // Adds the account and waits until its first sync has stored the seeded threads.
  bool add_account_and_sync(HostSession& host) {
    host.send(add_gmail_account(1, pki_.root.pem()));
    return host.wait_for(
        [&](const HostEvent& e) {
          return is_idle(e) && threads_from(host.events()).size() == std::size_t(seeded_threads());
        },
        kWaitMs);
  }

  HostEvent execute(HostSession& host, const std::string& task) {
    return ask(host, R"({"command":"execute_task","request_id":)", "task_result",
               R"(,"account_id":"g1","task":)" + task + "}");
  }

  static std::string draft(const std::string& draft_id, const std::string& subject) {
    return "X-Orlin-Draft-Id: " + draft_id +
           "\r\nFrom: Gmail User <me@example.com>\r\nTo: friend@example.org\r\nSubject: " +
           subject + "\r\nMessage-ID: <" + draft_id + "@example.com>\r\n\r\nHello.\r\n";
  }
  static std::string json_text(const std::string& s) {
    std::string out;
    json::Writer(out).value(s);
    return out;
  }
  static std::string save(const std::string& draft_id, const std::string& bytes) {
    return R"({"op":"save_draft","draft_id":")" + draft_id + R"(","rfc822":)" + json_text(bytes) +
           R"(,"from_identity":null})";
  }
  static std::string send(const std::string& draft_id, const std::string& bytes) {
    return R"({"op":"send_draft","draft_id":")" + draft_id + R"(","intent":"n-1;sha256=)" +
           sha256_hex(bytes) + R"("})";
  }

  std::uint64_t next_id_ = 10;
};

// drafts.send requests that reached the service, answered or not.
std::size_t count_sends(testing::FakeGmailService& service) {
  std::size_t n = 0;
  for (const auto& r : service.https().requests()) n += r.target.ends_with("/drafts/send") ? 1 : 0;
  return n;
}

TEST_F(GmailOperationsTest, TasksReadsSendsFiltersAndVacation) {
  auto host = start();
  ASSERT_TRUE(host->started());
  ASSERT_TRUE(add_account_and_sync(*host)) << host->child().err();
  ask(*host, R"({"command":"set_settings","request_id":)", "settings",
      R"(,"account_id":"g1","patch":{"rules_scope_granted":true}})");

  // Star, label and move: each one label change on Gmail.
  const std::string m0 = gmail_.messages_of("t1000")[0];
  const std::string m1 = gmail_.messages_of("t1001")[0];
  auto starred =
      execute(*host, R"({"op":"set_starred","message_id":"gml/)" + m0 + R"(","starred":true})");
  EXPECT_TRUE(succeeded(starred)) << starred.payload;
  EXPECT_TRUE(gmail_.labels_of(m0).contains("STARRED"));
  auto labelled = execute(
      *host, R"({"op":"add_label","message_id":"gml/)" + m0 + R"(","label":{"custom":"Work"}})");
  EXPECT_TRUE(succeeded(labelled)) << labelled.payload;
  EXPECT_TRUE(gmail_.labels_of(m0).contains("Label_1"));
  auto moved = execute(*host, R"({"op":"move","message_id":"gml/)" + m1 + R"(","to":"trash"})");
  EXPECT_TRUE(succeeded(moved)) << moved.payload;
  EXPECT_EQ(gmail_.labels_of(m1), (std::set<std::string>{"TRASH", "UNREAD"}));

  // A thread read carries its body.
  auto thread = ask(*host, R"({"command":"fetch_thread","request_id":)", "messages",
                    R"(,"account_id":"g1","thread_id":"gml/t1002"})");
  const auto* messages = array_of(thread.value, "messages");
  ASSERT_TRUE(messages && messages->size() == 1u) << thread.payload;
  EXPECT_EQ(text_of((*messages)[0], "body_text"), "Body of Subject 2");

  // A send whose answer is lost (503): uncertain, and never handed to Gmail again.
  const std::string lost = draft("e2e-lost", "Lost reply");
  EXPECT_TRUE(succeeded(execute(*host, save("e2e-lost", lost))));
  gmail_.fail_next("/drafts/send", {503, R"({"error":{"code":503}})", std::nullopt});
  auto uncertain = execute(*host, send("e2e-lost", lost));
  EXPECT_NE(uncertain.text("error").find("[send-uncertain]"), std::string::npos)
      << uncertain.payload;
  EXPECT_NE(uncertain.text("error").find("Gmail answered HTTP 5-03"), std::string::npos);
  auto refused = execute(*host, send("e2e-lost", lost));
  EXPECT_NE(refused.text("error").find("was handed to Gmail earlier"), std::string::npos)
      << refused.payload;
  EXPECT_EQ(count_sends(*service_), 1u);
  EXPECT_TRUE(gmail_.sent().empty());

  // A connection dropped after the request was written is uncertain too.
  const std::string dropped = draft("e2e-drop", "Dropped");
  EXPECT_TRUE(succeeded(execute(*host, save("e2e-drop", dropped))));
  service_->drop_next("/drafts/send");
  auto cut = execute(*host, send("e2e-drop", dropped));
  EXPECT_NE(cut.text("error").find("[send-uncertain]"), std::string::npos) << cut.payload;
  EXPECT_NE(execute(*host, send("e2e-drop", dropped)).text("error").find("handed to Gmail earlier"),
            std::string::npos);
  EXPECT_EQ(count_sends(*service_), 2u);

  // A draft edited in another client after it was confirmed is refused before drafts.send.
  const std::string confirmed = draft("e2e-edit", "Confirmed");
  EXPECT_TRUE(succeeded(execute(*host, save("e2e-edit", confirmed))));
  ASSERT_TRUE(gmail_.edit_draft("e2e-edit", draft("e2e-edit", "Edited elsewhere")));
  auto edited = execute(*host, send("e2e-edit", confirmed));
  EXPECT_NE(edited.text("error").find("confirmed-content digest mismatch"), std::string::npos)
      << edited.payload;
  EXPECT_EQ(count_sends(*service_), 2u);

  // A plain send is delivered exactly once and its draft is gone.
  const std::string good = draft("e2e-good", "Delivered");
  EXPECT_TRUE(succeeded(execute(*host, save("e2e-good", good))));
  const std::size_t drafts_before = gmail_.drafts().size();
  auto sent = execute(*host, send("e2e-good", good));
  EXPECT_TRUE(succeeded(sent)) << sent.payload;
  EXPECT_EQ(gmail_.sent(), std::vector<std::string>{good});
  EXPECT_EQ(gmail_.drafts().size(), drafts_before - 1);
  // Saved and confirmed once more, the sent draft is still never handed over again.
  EXPECT_TRUE(succeeded(execute(*host, save("e2e-good", good))));
  auto again = execute(*host, send("e2e-good", good));
  EXPECT_NE(again.text("error").find("was already sent"), std::string::npos) << again.payload;
  EXPECT_EQ(gmail_.sent().size(), 1u);
  EXPECT_EQ(count_sends(*service_), 3u);

  // A filter round trip: created with Gmail's id, listed back.
  auto created =
      ask(*host, R"({"command":"create_rule","request_id":)", "rule_result",
          R"(,"account_id":"g1","rule":{"name":"Boss","conditions":{"from":["boss@example.com"]},)"
          R"("actions":{"star":true,"add_label":{"custom":"Work"}}}})");
  const auto* rule = member(created.value, "rule");
  ASSERT_TRUE(rule) << created.payload;
  EXPECT_EQ(text_of(*rule, "id"), "ANe1Bm1");
  ASSERT_EQ(gmail_.filters().size(), 1u);
  EXPECT_NE(gmail_.filters()[0].find(R"("addLabelIds":["Label_1","STARRED"])"), std::string::npos)
      << gmail_.filters()[0];
  auto rules =
      ask(*host, R"({"command":"list_rules","request_id":)", "rules", R"(,"account_id":"g1"})");
  const auto* listed = array_of(rules.value, "rules");
  ASSERT_TRUE(listed && listed->size() == 1u) << rules.payload;
  EXPECT_EQ(text_of((*listed)[0], "id"), "ANe1Bm1");

  // The vacation responder: the stored reply applied, then read back from Gmail.
  ask(*host, R"({"command":"set_settings","request_id":)", "settings",
      R"(,"account_id":"g1","patch":{"out_of_office":{"enabled":true,"subject":"Away",)"
      R"("external_html":"<p>Back in January.</p>","external_audience":"all"}}})");
  auto applied = ask(*host, R"({"command":"apply_out_of_office","request_id":)", "task_result",
                     R"(,"account_id":"g1"})");
  EXPECT_TRUE(succeeded(applied)) << applied.payload;
  EXPECT_NE(gmail_.vacation().find(R"("enableAutoReply":true)"), std::string::npos)
      << gmail_.vacation();
  auto ooo = ask(*host, R"({"command":"get_out_of_office","request_id":)", "out_of_office",
                 R"(,"account_id":"g1"})");
  const auto* record = member(ooo.value, "out_of_office");
  ASSERT_TRUE(record) << ooo.payload;
  EXPECT_EQ(member(*record, "enabled")->v, json::Value(true).v);
  EXPECT_EQ(text_of(*record, "subject"), "Away");
  EXPECT_EQ(service_->unauthorised(), 0u);
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

// A draft the host stamped itself, wherever the stamp stands in its header, is stored as the
// host's bytes and sent once: the host confirms the send with the digest of exactly those
// bytes, so a copy stamped anew would be refused for good.
TEST_F(GmailOperationsTest, AHostStampedDraftIsStoredAsItCameAndSentOnce) {
  struct Case {
    const char* name;
    std::string id;
    std::string bytes;
  };
  const auto head = [](const std::string& subject) {
    return "From: Gmail User <me@example.com>\r\nTo: friend@example.org\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@example.com>\r\n";
  };
  const Case cases[] = {
      {"the stamp as the fifth header", "e2e-fifth",
       head("fifth") + "X-Orlin-Draft-Id: e2e-fifth\r\nMIME-Version: 1.0\r\n\r\nHello.\r\n"},
      {"the stamp last, in lower case", "e2e-lower",
       head("lower") + "x-orlin-draft-id: e2e-lower\r\n\r\nHello.\r\n"},
      {"two stamps naming the draft", "e2e-twice",
       "X-Orlin-Draft-Id: e2e-twice\r\n" + head("twice") +
           "X-Orlin-Draft-Id: e2e-twice\r\n\r\nHello.\r\n"},
  };
  auto host = start();
  ASSERT_TRUE(host->started());
  ASSERT_TRUE(add_account_and_sync(*host)) << host->child().err();
  std::size_t sends = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = execute(*host, save(c.id, c.bytes));
    ASSERT_TRUE(succeeded(saved)) << saved.payload;
    EXPECT_EQ(gmail_.draft_sources(), std::vector<std::string>{c.bytes});
    auto sent = execute(*host, send(c.id, c.bytes));
    EXPECT_TRUE(succeeded(sent)) << sent.payload;
    EXPECT_EQ(count_sends(*service_), ++sends);
    ASSERT_EQ(gmail_.sent().size(), sends);
    EXPECT_EQ(gmail_.sent().back(), c.bytes);
    EXPECT_TRUE(gmail_.drafts().empty());
  }
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

// Gmail takes a drafts.send and then answers with more than the 32 MiB an answer may hold,
// or announces as much: the message may have gone, so the host hears that it is uncertain,
// and the draft is never handed to Gmail again.
TEST_F(GmailOperationsTest, ASendAnsweredOverTheCeilingIsUncertainAndNeverPostedAgain) {
  constexpr std::size_t kCeiling = 32u << 20;
  struct Case {
    const char* name;
    testing::ScriptedReply reply;
  };
  const Case cases[] = {
      {"a body over the ceiling",
       testing::ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" +
                                   std::string(kCeiling + 1, ' '))},
      {"a length announcing one",
       [] {
         auto r = testing::ScriptedReply::raw(
             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(kCeiling + 1) + "\r\n\r\n{");
         r.keep_open = true;  // the rest never comes: the length alone must decide
         return r;
       }()},
  };
  auto host = start();
  ASSERT_TRUE(host->started());
  ASSERT_TRUE(add_account_and_sync(*host)) << host->child().err();
  std::size_t posted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("e2e-ceiling-") + std::to_string(posted);
    const std::string bytes = draft(id, c.name);
    EXPECT_TRUE(succeeded(execute(*host, save(id, bytes))));
    service_->wire_next("POST", "/drafts/send", c.reply);
    auto uncertain = execute(*host, send(id, bytes));
    EXPECT_NE(uncertain.text("error").find("[send-uncertain]"), std::string::npos)
        << uncertain.payload;
    ++posted;
    // Gmail did take it.
    EXPECT_EQ(gmail_.sent().size(), posted);
    auto refused = execute(*host, send(id, bytes));
    EXPECT_NE(refused.text("error").find("was handed to Gmail earlier"), std::string::npos)
        << refused.payload;
    EXPECT_EQ(count_sends(*service_), posted);
  }
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

// The process ends at each durable step of the send, as a crash would end it. After a
// restart the host saves the draft again and asks once more: it is never sent twice, the host
// hears "[send-uncertain]" where the journal cannot tell whether Gmail took it and "already
// sent" where it knows, and a draft called sent leaves no copy in Drafts.
class GmailSendStopTest : public GmailOperationsTest,
                          public ::testing::WithParamInterface<SendStopCase> {
 protected:
  int seeded_threads() const override { return 2; }
  void add_and_sync(HostSession& host) {
    host.send(add_gmail_account(next_id_++, pki_.root.pem()));
    ASSERT_TRUE(host.wait_for(is_idle, kWaitMs)) << host.child().err();
  }
};

TEST_P(GmailSendStopTest, AStopAtThisDurableStepNeverSendsTwice) {
  const SendStopCase& c = GetParam();
  const std::string bytes = draft("d-stop", "Stopped send");
  {
    auto host = start(kStopAtBinary, {std::string("ORLIN_E2E_STOP_AT=") + c.point});
    ASSERT_TRUE(host->started());
    add_and_sync(*host);
    EXPECT_TRUE(succeeded(execute(*host, save("d-stop", bytes))));
    host->send(R"({"command":"execute_task","request_id":)" + std::to_string(next_id_++) +
               R"(,"account_id":"g1","task":)" + send("d-stop", bytes) + "}");
    ASSERT_EQ(host->child().wait_exit(kWaitMs), 86) << host->child().err();
  }
  EXPECT_EQ(gmail_.sent().size(), static_cast<std::size_t>(c.sent));

  auto host = start(kStopAtBinary);
  ASSERT_TRUE(host->started());
  add_and_sync(*host);
  EXPECT_TRUE(succeeded(execute(*host, save("d-stop", bytes))));
  auto again = execute(*host, send("d-stop", bytes));
  EXPECT_NE(again.text("error").find(c.uncertain ? "[send-uncertain]" : "was already sent"),
            std::string::npos)
      << again.payload;
  EXPECT_EQ(gmail_.sent().size(), static_cast<std::size_t>(c.sent));
  if (!c.uncertain) EXPECT_TRUE(gmail_.drafts().empty());
  host->finish();
}

INSTANTIATE_TEST_SUITE_P(Steps, GmailSendStopTest, ::testing::ValuesIn(kSendStopCases),
                         [](const ::testing::TestParamInfo<SendStopCase>& info) {
                           return send_stop_name(info.param);
                         });

// A scheduled send whose run ended after Gmail took it. Stopped between the send and the
// end of its row, it is sent: after the restart the host is told nothing of it and lists no
// schedule, as if the run had gone on. Stopped before the journal recorded Gmail's answer,
// it is uncertain: a host send of the draft saved again is refused from the journal and
// leaves the schedule listed, and once the host says it was delivered, that saved copy
// leaves Drafts. Gmail delivers it once either way.
class GmailScheduleStopTest : public GmailOperationsTest {
 protected:
  int seeded_threads() const override { return 2; }
  const std::string bytes_ = draft("d-sched", "Scheduled send");

  void add_and_rest(HostSession& host) {
    host.send(add_gmail_account(next_id_++, pki_.root.pem()));
    ASSERT_TRUE(host.wait_for(is_idle, kWaitMs)) << host.child().err();
  }
  // A daemon stopped at `point` of the send of draft d-sched, scheduled for now.
  void stop_scheduled_send_at(const char* point) {
    auto host = start(kStopAtBinary, {std::string("ORLIN_E2E_STOP_AT=") + point});
    ASSERT_TRUE(host->started());
    ASSERT_NO_FATAL_FAILURE(add_and_rest(*host));
    auto scheduled = ask(*host, R"({"command":"schedule_send","request_id":)", "task_result",
                         schedule_now("g1", "d-sched", bytes_));
    ASSERT_TRUE(succeeded(scheduled)) << scheduled.payload;
    ASSERT_EQ(host->child().wait_exit(kWaitMs), 86) << host->child().err();
  }
  std::string listed_state(HostSession& host) {
    ask(host, R"({"command":"list_scheduled_sends","request_id":)", "scheduled_sends", "}");
    return scheduled_state(host.events(), "d-sched");
  }
};

TEST_F(GmailScheduleStopTest, AStopAfterTheScheduledSendWentLeavesItSent) {
  ASSERT_NO_FATAL_FAILURE(stop_scheduled_send_at(kScheduleSent));
  ASSERT_EQ(gmail_.sent(), std::vector<std::string>{bytes_});

  auto host = start();
  ASSERT_TRUE(host->started());
  ASSERT_NO_FATAL_FAILURE(add_and_rest(*host));
  EXPECT_EQ(listed_state(*host), "");
  EXPECT_EQ(schedule_notices(host->events()), std::vector<std::string>{});
  // Nothing of it is left for a later cycle either.
  host->send(R"({"command":"wake_account","request_id":)" + std::to_string(next_id_++) +
             R"(,"account_id":"g1"})");
  ASSERT_TRUE(host->wait_for(is_idle, kWaitMs)) << host->child().err();
  EXPECT_EQ(schedule_notices(host->events()), std::vector<std::string>{});
  EXPECT_EQ(count_sends(*service_), 1u);
  EXPECT_EQ(gmail_.sent().size(), 1u);
  EXPECT_TRUE(gmail_.drafts().empty());
  host->finish();
}

TEST_F(GmailScheduleStopTest,
       AnUncertainScheduledSendKeepsItsScheduleAndLeavesDraftsOnceDelivered) {
  ASSERT_NO_FATAL_FAILURE(stop_scheduled_send_at(kScheduleHandedOver));
  ASSERT_EQ(gmail_.sent(), std::vector<std::string>{bytes_});

  auto host = start();
  ASSERT_TRUE(host->started());
  ASSERT_NO_FATAL_FAILURE(add_and_rest(*host));
  EXPECT_EQ(schedule_notices(host->events()),
            std::vector<std::string>{
                "[send-uncertain] scheduled send of draft 'd-sched' was interrupted and was NOT "
                "sent again. Check Sent; confirm the message again only if it is not there"});
  EXPECT_TRUE(succeeded(execute(*host, save("d-sched", bytes_))));
  ASSERT_EQ(gmail_.draft_sources(), std::vector<std::string>{bytes_});
  auto refused = execute(*host, send("d-sched", bytes_));
  EXPECT_NE(refused.text("error").find("[send-uncertain]"), std::string::npos) << refused.payload;
  EXPECT_EQ(listed_state(*host), "uncertain");

  auto resolved = ask(*host, R"({"command":"resolve_send_submission","request_id":)", "task_result",
                      R"(,"account_id":"g1","draft_id":"d-sched","action":"delivered"})");
  EXPECT_TRUE(succeeded(resolved)) << resolved.payload;
  EXPECT_TRUE(host->wait_for(
      [&](const HostEvent& e) { return is_idle(e) && gmail_.drafts().empty(); }, 60000))
      << "a copy of the delivered draft stayed in Drafts\n"
      << host->child().err();
  EXPECT_EQ(count_sends(*service_), 1u);
  EXPECT_EQ(gmail_.sent().size(), 1u);
  host->finish();
}

// Fifty drafts saved and sent while the daemon is killed at random moments and started
// again on the same store, the host asking again for every answer it lost; some sends meet
// an answer that Gmail loses or refuses. No message is delivered twice, every one the
// daemon called sent arrived once and left no draft behind, and one it called uncertain
// arrived at most once.
class GmailSendKillTest : public GmailOperationsTest {
 protected:
  int seeded_threads() const override { return 2; }

  static std::string message_id(int i) { return "<kill-" + std::to_string(i) + "@example.com>"; }
  static std::string kill_draft(int i) {
    return draft("kill-" + std::to_string(i), "Kill send " + std::to_string(i));
  }
  // The draft whose Message-ID `raw` carries; -1 for none of the run's.
  static int draft_of(const std::string& raw, int drafts) {
    for (int i = 0; i < drafts; ++i) {
      if (raw.find("Message-ID: " + message_id(i) + "\r\n") != std::string::npos) return i;
    }
    return -1;
  }
};

TEST_F(GmailSendKillTest, RandomKillsNeverSendADraftTwice) {
  const SendKillPlan plan{50, 12, send_kill_seed()};
  SCOPED_TRACE("seed " + std::to_string(plan.seed) + " (ORLIN_E2E_SEED replays it)");
  SendKillHooks hooks;
  hooks.account_id = "g1";
  hooks.start = [&] {
    return start_with_account([&] { return start(); },
                              [&](std::uint64_t id) { return add_gmail_account(id, pki_.root.pem()); },
                              next_id_++, kWaitMs);
  };
  hooks.save_task = [](int i) { return save("kill-" + std::to_string(i), kill_draft(i)); };
  hooks.send_task = [](int i) { return send("kill-" + std::to_string(i), kill_draft(i)); };
  hooks.before_send = [&](std::mt19937& rng) {
    switch (std::uniform_int_distribution<int>(0, 11)(rng)) {
      case 0:  // refused with 503 before it was carried out
        gmail_.fail_next("/drafts/send", {503, R"({"error":{"code":503}})", std::nullopt});
        break;
      case 1:  // carried out, and the answer says 503
        gmail_.carry_out_then_answer("/drafts/send",
                                     {503, R"({"error":{"code":503}})", std::nullopt});
        break;
      case 2:  // read, and the connection closed without an answer
        service_->drop_next("/drafts/send");
        break;
      default:
        break;
    }
  };
  const SendKillOutcome run = run_send_kill(plan, hooks);
  ASSERT_TRUE(run.failure.empty()) << run.failure << "\n" << run.log;
  EXPECT_EQ(run.kills, plan.kills) << run.log;

  std::vector<int> delivered(plan.drafts, 0);
  for (const auto& raw : gmail_.sent()) {
    const int i = draft_of(raw, plan.drafts);
    ASSERT_GE(i, 0) << raw;
    ++delivered[i];
  }
  std::set<int> drafts_left;
  for (const auto& raw : gmail_.draft_sources()) drafts_left.insert(draft_of(raw, plan.drafts));
  for (int i = 0; i < plan.drafts; ++i) {
    SCOPED_TRACE("draft " + std::to_string(i));
    ASSERT_NE(run.verdicts[i], SendVerdict::None);
    if (run.verdicts[i] == SendVerdict::Sent) {
      EXPECT_EQ(delivered[i], 1) << run.log;
      EXPECT_FALSE(drafts_left.contains(i)) << run.log;
    } else {
      EXPECT_LE(delivered[i], 1) << run.log;
    }
  }
}

}  // namespace
}  // namespace orlin::e2e
