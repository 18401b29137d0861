// Cloud push as a host sees it: the built binary over pipes with a Gmail account, run in a
// mount namespace of its own where the Gmail API host name resolves to a loopback address
// of this test's (a fake Gmail mailbox with its push watch, over TLS with a certificate of a
// test CA), and a fake push relay on 127.0.0.1 whose origin and bearer the host installs.
// The relay's certificate comes from the same test CA, which the daemon's environment names
// as its trust store (SSL_CERT_FILE, as for every OpenSSL program): the relay is reached
// with the public roots only, never with an account's own authority.
//
// The user's sync interval is 900 s, so no timed cycle follows the first sync for at least
// 720 s: a cycle in the minutes after a relay trigger is the trigger's doing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json_write.h"
#include "imap_host.h"
#include "process.h"
#include "testing/fake_gmail.h"
#include "testing/fake_push_relay.h"
#include "testing/https_service.h"
#include "testing/net_peers.h"

namespace orlin::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

const std::string kBinary = ORLIN_DAEMON_BINARY;
const std::string kNsRun = ORLIN_NS_RUN_BINARY;
constexpr int kWaitMs = 120000;
constexpr const char* kToken = "ya29.push-token";
constexpr const char* kRelayBearer = "relay-bearer-7f3a";
constexpr const char* kUser = "/gmail/v1/users/me";

const std::string kConnecting = "push connecting \u2014 polling until the relay confirms";
const std::string kActive = "push active \u2014 safety-net polling";
std::string unavailable(std::string_view why) {
  return "push unavailable (" + std::string(why) + ") \u2014 IDLE/poll";
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An event from number `from` on, among those already read or the next ones, satisfies
// `pred`.
bool reach(HostSession& host, std::size_t from, const std::function<bool(const HostEvent&)>& pred) {
  for (std::size_t i = from; i < host.events().size(); ++i) {
    if (pred(host.events()[i])) return true;
  }
  return host.wait_for(pred, kWaitMs);
}

bool succeeded(const HostEvent& e) {
  const auto* ok = member(e.value, "ok");
  return ok && ok->v == json::Value(true).v;
}

// The Gmail API with the mailbox watch of push (users.watch and users.stop, as the public
// API documentation describes them) in front of the fake mailbox; every other request goes
// to the mailbox. A bearer other than the host's token is refused with 401.
class GmailWithWatch {
 public:
  GmailWithWatch(testing::FakeGmail& mailbox, const testing::TestCert& leaf, std::string address)
      : mailbox_(mailbox),
        service_(
            leaf, [this](const testing::HttpExchange& e) { return handle(e); }, std::move(address),
            443) {}

  std::vector<std::string> watch_bodies() {
    std::lock_guard lock(mutex_);
    return watches_;
  }
  std::size_t stops() {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  std::uint64_t watched_history() {
    std::lock_guard lock(mutex_);
    return watched_history_;
  }

 private:
  testing::ScriptedReply handle(const testing::HttpExchange& e) {
    if (e.header("Authorization") != std::string("Bearer ") + kToken) {
      return testing::ScriptedReply::json(
          401, R"({"error":{"code":401,"message":"Invalid Credentials"}})");
    }
    const std::string path = e.target.substr(0, e.target.find('?'));
    if (e.method == "POST" && path == std::string(kUser) + "/watch") {
      const std::uint64_t history = mailbox_.history_id();
      std::lock_guard lock(mutex_);
      watches_.push_back(e.body);
      watched_history_ = history;
      // A watch lasts seven days; both numbers are decimal strings on the wire.
      return testing::ScriptedReply::json(
          200, R"({"historyId":")" + std::to_string(history) + R"(","expiration":")" +
                   std::to_string(wall_ms() + 7 * 86'400'000LL) + R"("})");
    }
    if (e.method == "POST" && path == std::string(kUser) + "/stop") {
      std::lock_guard lock(mutex_);
      ++stops_;
      return testing::ScriptedReply::http(204, "");
    }
    auto reply = mailbox_.handle(e.method, e.target, e.body);
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json; charset=UTF-8"}};
    if (reply.retry_after) headers.emplace_back("Retry-After", *reply.retry_after);
    return testing::ScriptedReply::http(reply.status, reply.body, headers);
  }

  testing::FakeGmail& mailbox_;
  std::mutex mutex_;
  std::vector<std::string> watches_;
  std::size_t stops_ = 0;
  std::uint64_t watched_history_ = 0;
  testing::HttpsService service_;
};

class CloudPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mount namespaces need root here";
    testing::CertSpec gmail_spec;
    gmail_spec.dns_names = {"gmail.googleapis.com"};
    gmail_leaf_ = pki_.leaf(gmail_spec, /*from_root=*/true);
    gmail_ = listen_on_free_loopback("127.61.14.", address_, [&](const std::string& address) {
      return std::make_unique<GmailWithWatch>(mailbox_, gmail_leaf_, address);
    });
    hosts_ = dir_.write(
        "hosts", std::string("127.0.0.1 localhost\n") + address_ + " gmail.googleapis.com\n");
    roots_ = dir_.write("roots.pem", pki_.root.pem());

    testing::CertSpec relay_spec;
    relay_spec.ip_addresses = {"127.0.0.1"};
    relay_ = std::make_unique<testing::FakePushRelay>(
        pki_.leaf(relay_spec, /*from_root=*/true), kRelayBearer, [] { return wall_ms() / 1000; });
    // Real time: a held poll would run into the daemon's 35 s limit for a relay call.
    relay_->answer_idle_polls(true);

    for (int i = 0; i < 4; ++i) {
      mailbox_.add_message("t" + std::to_string(1000 + i), "Subject " + std::to_string(i),
                           "Sender <s" + std::to_string(i) + "@example.org>", {"INBOX", "UNREAD"});
    }
  }

  std::unique_ptr<HostSession> start() {
    return start_in_namespace(kNsRun, kBinary, (dir_.path() / "mail.db").string(), key_,
                              hosts_.string(), kToken, {"SSL_CERT_FILE=" + roots_.string()});
  }

  std::string add_account_command(std::uint64_t request_id) const {
    return add_brokered_account_command(
        request_id, {"g1", "me@example.com", "Gmail User", "imap.gmail.com", "google"},
        pki_.root.pem());
  }

  std::string start_push_command(std::uint64_t request_id) const {
    const auto added = json::parse(add_account_command(0));
    std::string out;
    json::Writer w(out);
    w.begin_object().field("command", "start_cloud_push").field("request_id", request_id);
    w.key("config").value(*member(*added, "config"));
    w.field("relay_account_id", "relay-g1").end_object();
    return out;
  }

  std::string credential_command(std::uint64_t request_id) const {
    std::string out;
    json::Writer w(out);
    w.begin_object().field("command", "set_push_relay_credential").field("request_id", request_id);
    w.field("relay_origin", relay_->origin()).field("relay_bearer", kRelayBearer).end_object();
    return out;
  }

  // Sends `command` and waits for the task_result of `request_id`; its error, or none.
  std::optional<std::string> ask(HostSession& host, const std::string& command,
                                 std::uint64_t request_id) {
    host.send(command);
    EXPECT_TRUE(host.wait_for(
        [&](const HostEvent& e) { return is_answer(e, "task_result", request_id); }, kWaitMs))
        << host.child().err();
    for (const auto& e : host.events()) {
      if (!is_answer(e, "task_result", request_id)) continue;
      if (succeeded(e)) return std::nullopt;
      return e.text("error");
    }
    return "no answer";
  }

  // The account is added and has synced its mailbox once.
  void add_account(HostSession& host) {
    host.send(R"({"command":"set_sync_frequency","seconds":900})");
    host.send(add_account_command(1));
    ASSERT_TRUE(host.wait_for(
        [&](const HostEvent& e) { return is_idle(e) && threads_from(host.events()).size() == 4; },
        kWaitMs))
        << host.child().err();
  }

  // push_status events of the account from event number `from` on, as state and message.
  static std::vector<std::pair<std::string, std::string>> statuses(const HostSession& host,
                                                                   std::size_t from) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = from; i < host.events().size(); ++i) {
      const auto& e = host.events()[i];
      if (e.name() == "push_status" && e.text("account_id") == "g1") {
        out.emplace_back(e.text("state"), e.text("message"));
      }
    }
    return out;
  }

  // Starts push and waits until the host hears it is active.
  void start_push(HostSession& host, std::uint64_t request_id) {
    const std::size_t from = host.events().size();
    ASSERT_EQ(ask(host, start_push_command(request_id), request_id), std::nullopt);
    ASSERT_TRUE(reach(host, from, [](const HostEvent& e) {
      return e.name() == "push_status" && e.text("state") == "active";
    })) << host.child().err();
    EXPECT_EQ(statuses(host, from), (std::vector<std::pair<std::string, std::string>>{
                                        {"renewing", kConnecting}, {"active", kActive}}));
  }

  testing::TempDir dir_;
  testing::TestPki pki_ = testing::TestPki::make("Push E2E");
  testing::TestCert gmail_leaf_;
  testing::FakeGmail mailbox_;
  std::unique_ptr<GmailWithWatch> gmail_;
  std::unique_ptr<testing::FakePushRelay> relay_;
  std::string address_;
  fs::path hosts_;
  fs::path roots_;
  const std::string key_ = random_hex_key();
};

using Call = testing::FakePushRelay::Call;

TEST_F(CloudPushTest, TriggerWakesTheAccountAtOnceAndStopEndsTheWatch) {
  auto host = start();
  ASSERT_TRUE(host->started());
  add_account(*host);
  // Until push starts, the account task says it has none.
  EXPECT_EQ(statuses(*host, 0),
            (std::vector<std::pair<std::string, std::string>>{
                {"unavailable", unavailable("relay endpoint/auth not configured")}}));
  EXPECT_EQ(ask(*host, start_push_command(2), 2), "push relay credential not installed");
  ASSERT_EQ(ask(*host, credential_command(3), 3), std::nullopt);

  // Session, watch and binding: the binding wakes the account once, and the next accepted
  // envelope makes push active.
  const std::size_t before_push = host->events().size();
  start_push(*host, 4);
  ASSERT_EQ(gmail_->watch_bodies().size(), 1u);
  EXPECT_NE(gmail_->watch_bodies()[0].find(R"("topicName":"projects/orlin-test/topics/push")"),
            std::string::npos)
      << gmail_->watch_bodies()[0];
  EXPECT_EQ(relay_->count(Call::Create), 1u);
  EXPECT_EQ(relay_->bound_grant(), std::to_string(gmail_->watched_history()));
  // The cycles of the first sync and of the binding's wake are over before the news below:
  // no event for 3 s, and the account at rest.
  host->drain(3000);
  std::size_t last_sync = before_push;
  for (std::size_t i = before_push; i < host->events().size(); ++i) {
    if (host->events()[i].name() == "sync_status") last_sync = i;
  }
  ASSERT_TRUE(reach(*host, last_sync, is_idle)) << host->child().err();

  // New mail, and the relay's trigger for it: the account syncs it without waiting for its
  // 900 s interval, and push stays active.
  mailbox_.add_message("t5000", "Pushed", "New <new@example.org>", {"INBOX", "UNREAD"});
  const std::size_t before_trigger = host->events().size();
  relay_->queue_trigger();
  ASSERT_TRUE(reach(*host, before_trigger, [&](const HostEvent& e) {
    return is_idle(e) && threads_from(host->events()).contains("gml/t5000");
  })) << host->child().err();
  EXPECT_EQ(relay_->queued(), 0u);
  EXPECT_TRUE(statuses(*host, before_trigger).empty()) << "a trigger changes no push state";

  // Stopping unregisters: the watch is stopped and the relay session deleted, then the host
  // hears the reason and the answer.
  const std::size_t before_stop = host->events().size();
  ASSERT_EQ(
      ask(*host,
          R"({"command":"stop_cloud_push","request_id":5,"account_id":"g1","reason":"push turned off"})",
          5),
      std::nullopt);
  EXPECT_EQ(gmail_->stops(), 1u);
  EXPECT_EQ(relay_->count(Call::Delete), 1u);
  EXPECT_EQ(relay_->live_sessions(), 0u);
  EXPECT_EQ(statuses(*host, before_stop), (std::vector<std::pair<std::string, std::string>>{
                                              {"unavailable", unavailable("push stopped")},
                                              {"unavailable", unavailable("push turned off")}}));
  for (std::size_t i = before_stop; i < host->events().size(); ++i) {
    EXPECT_NE(host->events()[i].name(), "error") << host->events()[i].payload;
  }
  EXPECT_EQ(
      ask(*host, R"({"command":"stop_cloud_push","request_id":6,"account_id":"g1","reason":"  "})",
          6),
      "stop_cloud_push needs a user-facing reason");
  ASSERT_EQ(host->finish(), 0) << host->child().err();
  EXPECT_EQ(gmail_->stops(), 1u);
}

TEST_F(CloudPushTest, ShutdownDeletesTheRelaySessionAndKeepsTheWatch) {
  auto host = start();
  ASSERT_TRUE(host->started());
  add_account(*host);
  ASSERT_EQ(ask(*host, credential_command(2), 2), std::nullopt);
  start_push(*host, 3);
  ASSERT_EQ(relay_->live_sessions(), 1u);

  ASSERT_EQ(host->finish(), 0) << host->child().err();
  EXPECT_EQ(relay_->count(Call::Delete), 1u);
  EXPECT_EQ(relay_->live_sessions(), 0u);
  EXPECT_EQ(gmail_->stops(), 0u) << "the watch outlives the daemon";
  EXPECT_EQ(host->child().err().find("push release on shutdown"), std::string::npos)
      << host->child().err();
}

}  // namespace
}  // namespace orlin::e2e
