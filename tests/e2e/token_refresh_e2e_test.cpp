// A standalone Gmail or Microsoft 365 account whose stored access token the service refuses,
// as a host sees it: the built binary over pipes, in a mount namespace where the mail API and
// the provider's token endpoint resolve to loopback addresses of this test's, each answering
// over TLS with a certificate of a test CA the host gives the account. The test is the host's
// token vault. The daemon refreshes the token once, syncs, and ends cleanly with its input.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "auth/url.h"
#include "core/json_write.h"
#include "imap_host.h"
#include "process.h"
#include "testing/fake_gmail.h"
#include "testing/fake_graph.h"
#include "testing/https_service.h"
#include "testing/net_peers.h"

namespace orlin::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

const std::string kBinary = ORLIN_DAEMON_BINARY;
const std::string kNsRun = ORLIN_NS_RUN_BINARY;
constexpr int kWaitMs = 120000;
constexpr const char* kFreshToken = "fresh-access-token";
constexpr const char* kRefreshToken = "stored-refresh-token";

// What the host's vault holds before the daemon starts: an access token the service no
// longer takes, though it claims to be valid for years.
std::string stored_tokens() {
  return R"({"access_token":"revoked-access-token","refresh_token":")" +
         std::string(kRefreshToken) + R"(","expires_at":"2099-01-01T00:00:00+00:00","scopes":[]})";
}

struct Provider {
  const char* name;
  const char* provider;     // the descriptor's provider
  const char* mail_host;    // the account's server name, as the host sends it
  const char* api_host;     // where its mail goes
  const char* token_host;   // where its token is refreshed
  const char* token_path;   // the refresh endpoint's path
};

void PrintTo(const Provider& p, std::ostream* os) { *os << p.name; }

constexpr Provider kProviders[] = {
    {"gmail", "google", "imap.gmail.com", "gmail.googleapis.com", "oauth2.googleapis.com",
     "/token"},
    {"graph", "m365", "outlook.office365.com", "graph.microsoft.com", "login.microsoftonline.com",
     "/common/oauth2/v2.0/token"},
};

std::string add_standalone_account(std::uint64_t request_id, const Provider& p,
                                   const std::string& ca_pem) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("command", "add_account").field("request_id", request_id);
  w.key("config").begin_object();
  w.field("account_id", "s1").field("email", "me@example.com").field("display_name", "Me");
  for (const char* server : {"imap", "smtp"}) {
    w.key(server).begin_object();
    w.field("host", p.mail_host).field("port", std::uint64_t{993}).field("security", "tls");
    w.field("username", "").field("password", "");
    w.end_object();
  }
  w.key("oauth").begin_object().field("mode", "standalone").field("provider", p.provider);
  w.field("client_id", "client-1").end_object();
  w.key("trust").begin_object().field("custom_ca_pem", ca_pem).end_object();
  w.end_object().end_object();
  return out;
}

class TokenRefreshTest : public ::testing::TestWithParam<Provider> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mount namespaces need root here";
    const Provider& p = GetParam();
    testing::CertSpec spec;
    spec.dns_names = {p.api_host, p.token_host};
    leaf_ = pki_.leaf(spec, /*from_root=*/true);
    gmail_.add_message("t1", "Hello", "Ann <ann@example.org>", {"INBOX", "UNREAD"});
    graph_.add_folder("AAMkInbox", "Inbox", "inbox");
    testing::FakeGraphMessage m;
    m.id = "m1";
    m.conversation_id = "conv-1";
    m.folder_id = "AAMkInbox";
    m.subject = "Hello";
    m.from = "ann@example.org";
    m.body = "hello";
    m.received = "2024-01-01T10:00:00Z";
    graph_.add_message(m);

    std::string api_address;
    std::string token_address;
    if (std::string(p.name) == "gmail") {
      gmail_service_ = listen_on_free_loopback("127.61.14.", api_address, [&](const auto& a) {
        return std::make_unique<testing::FakeGmailService>(gmail_, leaf_, kFreshToken, a, 443);
      });
    } else {
      graph_service_ = listen_on_free_loopback("127.61.14.", api_address, [&](const auto& a) {
        return std::make_unique<testing::FakeGraphService>(graph_, leaf_, kFreshToken, a, 443,
                                                           "https://graph.microsoft.com");
      });
    }
    token_service_ = listen_on_free_loopback("127.61.15.", token_address, [&](const auto& a) {
      return std::make_unique<testing::HttpsService>(
          leaf_, [path = std::string(p.token_path)](const testing::HttpExchange& e) {
            if (e.method != "POST" || e.target != path) {
              return testing::ScriptedReply::json(404, R"({"error":"not_found"})");
            }
            const auto form = auth::parse_query(e.body);
            auto field = [&](const char* k) {
              auto it = form.find(k);
              return it == form.end() ? std::string() : it->second;
            };
            if (field("grant_type") != "refresh_token" || field("refresh_token") != kRefreshToken) {
              return testing::ScriptedReply::json(400, R"({"error":"invalid_grant"})");
            }
            return testing::ScriptedReply::json(
                200, std::string(R"({"access_token":")") + kFreshToken +
                         R"(","token_type":"Bearer","expires_in":3599})");
          },
          a, 443);
    });
    hosts_ = dir_.write("hosts", "127.0.0.1 localhost\n" + api_address + " " + p.api_host +
                                     "\n" + token_address + " " + p.token_host + "\n");
    vault_.tokens["s1"] = stored_tokens();
  }

  std::size_t unauthorised() {
    return gmail_service_ ? gmail_service_->unauthorised() : graph_service_->unauthorised();
  }

  std::unique_ptr<HostSession> start() {
    auto host = std::make_unique<HostSession>(
        kNsRun, (dir_.path() / "mail.db").string(), key_,
        std::vector<std::string>{"ORLIN_NS_HOSTS=" + hosts_.string(), "ORLIN_NS_EXEC=" + kBinary});
    HostSession* raw = host.get();
    const bool trace = std::getenv("ORLIN_E2E_TRACE") != nullptr;
    host->on_event = [this, raw, trace](const HostEvent& e) {
      if (trace) std::cerr << "event: " << e.payload << "\n";
      if (e.name() == "persist_oauth_tokens") {
        vault_.tokens[e.text("account_id")] = TokenVault::persisted(e);
      }
      if (e.name() == "request_stored_oauth_tokens") raw->send(vault_.answer(e));
    };
    return host;
  }

  testing::TempDir dir_;
  testing::TestPki pki_ = testing::TestPki::make("Token Refresh E2E");
  testing::TestCert leaf_;
  testing::FakeGmail gmail_;
  testing::FakeGraph graph_;
  std::unique_ptr<testing::FakeGmailService> gmail_service_;
  std::unique_ptr<testing::FakeGraphService> graph_service_;
  std::unique_ptr<testing::HttpsService> token_service_;
  fs::path hosts_;
  const std::string key_ = random_hex_key();
  TokenVault vault_;
};

// The refresh locks the daemon made for the account are gone with the runtime that served
// them: the end of input still ends the process cleanly.
TEST_P(TokenRefreshTest, RefreshedAccountEndsCleanlyWithItsInput) {
  auto host = start();
  ASSERT_TRUE(host->started());
  host->send(add_standalone_account(1, GetParam(), pki_.root.pem()));
  ASSERT_TRUE(host->wait_for(
      [&](const HostEvent& e) {
        return is_idle(e) && e.text("account_id") == "s1" && !threads_from(host->events()).empty();
      },
      kWaitMs))
      << host->child().err();
  EXPECT_GE(unauthorised(), 1u);
  EXPECT_EQ(token_service_->requests().size(), 1u);
  EXPECT_EQ(text_of(json::parse(vault_.tokens["s1"]).value(), "access_token"), kFreshToken);

  EXPECT_EQ(host->finish(), 0) << host->child().err();
  const std::string err = host->child().err();
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Providers, TokenRefreshTest, ::testing::ValuesIn(kProviders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orlin::e2e
