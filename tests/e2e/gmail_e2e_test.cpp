// The daemon with a Gmail account, as a host sees it: the built binary over pipes, run in a
// mount namespace of its own where the Gmail API host name resolves to a loopback address
// of this test's, on whose port 443 a fake Gmail service answers over TLS with a certificate
// of a test CA that the host gives the account as its extra authority. The host answers the
// daemon's token requests. Nothing in the daemon knows it is being tested.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json_write.h"
#include "imap_host.h"
#include "process.h"
#include "testing/fake_gmail.h"
#include "testing/net_peers.h"

namespace orlin::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

const std::string kBinary = ORLIN_DAEMON_BINARY;
const std::string kNsRun = ORLIN_NS_RUN_BINARY;
const fs::path kAddonDir = fs::path(ORLIN_SOURCE_DIR) / "third_party" / "host-addon";
const fs::path kStoreCounts = fs::path(ORLIN_SOURCE_DIR) / "tests" / "e2e" / "store_counts.js";
constexpr int kWaitMs = 240000;
constexpr int kThreads = 300;
constexpr const char* kApiAddress = "127.61.8.3";  // the Gmail API host inside the namespace
constexpr const char* kToken = "ya29.test-token";

// How often each thread was announced (added or updated) in the delta events.
std::map<std::string, int> announcements(const std::vector<HostEvent>& events) {
  std::map<std::string, int> out;
  for (const auto& e : events) {
    if (e.name() != "delta") continue;
    for (const char* key : {"added", "updated"}) {
      if (const auto* hs = array_of(e.value, key)) {
        for (const auto& h : *hs) ++out[text_of(h, "thread_id")];
      }
    }
  }
  return out;
}

std::uint64_t count_of(const json::Value& header, std::string_view key) {
  const auto* n = member(header, key);
  if (!n) return 0;
  if (const auto* u = std::get_if<std::uint64_t>(&n->v)) return *u;
  return 0;
}

std::string add_gmail_account(std::uint64_t request_id, const std::string& ca_pem) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("command", "add_account").field("request_id", request_id);
  w.key("config").begin_object();
  w.field("account_id", "g1").field("email", "me@example.com").field("display_name", "Gmail User");
  for (const char* server : {"imap", "smtp"}) {
    w.key(server).begin_object();
    w.field("host", "imap.gmail.com").field("port", std::uint64_t{993}).field("security", "tls");
    w.field("username", "").field("password", "");
    w.end_object();
  }
  w.key("oauth").begin_object().field("mode", "platform_brokered").field("provider", "google");
  w.end_object();
  w.key("trust").begin_object().field("custom_ca_pem", ca_pem).end_object();
  w.end_object().end_object();
  return out;
}

class GmailAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mount namespaces need root here";
    testing::CertSpec spec;
    spec.dns_names = {"gmail.googleapis.com"};
    leaf_ = pki_.leaf(spec, /*from_root=*/true);
    service_ = std::make_unique<testing::FakeGmailService>(gmail_, leaf_, kToken, kApiAddress, 443);
    hosts_ = dir_.write(
        "hosts", std::string("127.0.0.1 localhost\n") + kApiAddress + " gmail.googleapis.com\n");
    for (int i = 0; i < kThreads; ++i) {
      const std::string t = "t" + std::to_string(1000 + i);
      gmail_.add_message(t, "Subject " + std::to_string(i),
                         "Sender <s" + std::to_string(i % 17) + "@example.org>",
                         {"INBOX", "UNREAD"});
      if (i % 10 == 0)
        gmail_.add_message(t, "Re: Subject " + std::to_string(i), "Me <me@example.com>", {"SENT"});
    }
  }

  std::string db() const { return (dir_.path() / "mail.db").string(); }

  std::unique_ptr<HostSession> start() {
    auto host = std::make_unique<HostSession>(
        kNsRun, db(), key_,
        std::vector<std::string>{"ORLIN_NS_HOSTS=" + hosts_.string(), "ORLIN_NS_EXEC=" + kBinary});
    HostSession* raw = host.get();
    const bool trace = std::getenv("ORLIN_E2E_TRACE") != nullptr;
    host->on_event = [raw, trace](const HostEvent& e) {
      if (trace) std::cerr << "event: " << e.payload << "\n";
      if (e.name() != "token_request") return;
      std::string out;
      json::Writer w(out);
      w.begin_object().field("command", "provide_token").field("account_id", e.text("account_id"));
      w.key("request_id").value(*e.get("request_id"));
      w.field("token", kToken).end_object();
      raw->send(out);
    };
    return host;
  }

  testing::TempDir dir_;
  testing::TestPki pki_ = testing::TestPki::make("Gmail E2E");
  testing::TestCert leaf_;
  testing::FakeGmail gmail_;
  std::unique_ptr<testing::FakeGmailService> service_;
  fs::path hosts_;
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
  for (const auto& [id, n] : announcements(host->events())) EXPECT_EQ(n, 1) << id;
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
  EXPECT_EQ(changed, (std::set<std::string>{"gml/t1005", "gml/t1010", "gml/t9999"}));

  // History Gmail no longer keeps: the account lists the mailbox again, and a thread
  // deleted in the gap leaves the store once the listing is complete.
  for (const auto& m : gmail_.messages_of("t1021")) gmail_.delete_message(m);
  gmail_.expire_history();
  host->send(R"({"command":"wake_account","request_id":3,"account_id":"g1"})");
  ASSERT_TRUE(host->wait_for(
      [&](const HostEvent& e) {
        return is_idle(e) && !threads_from(host->events()).contains("gml/t1021");
      },
      kWaitMs))
      << host->child().err();
  threads = threads_from(host->events());
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kThreads - 1));
  ASSERT_EQ(host->finish(), 0) << host->child().err();

  // The host's own add-on opens the store file and finds the same threads.
  if (!fs::exists(kAddonDir / "node_modules" / "better-sqlite3-multiple-ciphers" / "build" /
                  "Release" / "better_sqlite3.node")) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  auto r =
      run_process("/usr/bin/env", {"node", kStoreCounts.string(), kAddonDir.string(), db(), "g1"},
                  "", 60000, {"ORLIN_TEST_STORE_KEY=" + key_});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // Two threads of one message gone, one message of another gone, one new thread of one.
  const std::size_t counted = kThreads + kThreads / 10 - 2;
  EXPECT_NE(r.out.find("\"threads\":" + std::to_string(kThreads - 1) + ","), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"message_count_sum\":" + std::to_string(counted) + "}"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace orlin::e2e
