// Standalone sign-in as a host sees it: the built binary over pipes, in a mount namespace
// where the Google and Microsoft sign-in and identity host names resolve to a loopback
// address of this test's, on whose port 443 fake endpoints answer over TLS with a
// certificate of a test CA that the host gives the account as its extra authority. The test
// is the user's browser (it brings the redirect to the daemon's loopback listener) and the
// host's token vault (it keeps what the daemon persists and answers its reads).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/url.h"
#include "core/json_write.h"
#include "imap_host.h"
#include "process.h"
#include "testing/fake_oauth.h"
#include "testing/https_service.h"
#include "testing/net_peers.h"

namespace orlin::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

const std::string kBinary = ORLIN_DAEMON_BINARY;
const std::string kNsRun = ORLIN_NS_RUN_BINARY;
// One loopback address per test, so that the tests may run at the same time.
std::string provider_address() {
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return name.starts_with("Microsoft") ? "127.61.12.5" : "127.61.12.4";
}
constexpr int kWaitMs = 60000;
const std::string kTenantMismatch =
    "[identity-mismatch] This sign-in belongs to a different Microsoft tenant or directory "
    "account. Nothing was saved.";

// One GET to the daemon's loopback listener, as a browser following the redirect. With
// `Pieces::Two` the request goes out in two TCP writes 50 ms apart, cut inside its query,
// as a client on a slow or busy link may send it.
enum class Pieces { One, Two };
std::string browser_get(std::uint16_t port, const std::string& target,
                        Pieces pieces = Pieces::One) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::size_t cut = 0;
    if (pieces == Pieces::Two) {
      cut = request.find("state=");
      if (::write(fd, request.data(), cut) != static_cast<ssize_t>(cut)) cut = request.size();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string_view rest = std::string_view(request).substr(cut);
    if (!rest.empty() && ::write(fd, rest.data(), rest.size()) == static_cast<ssize_t>(rest.size())) {
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

struct SignInRequest {
  std::uint64_t request_id = 0;
  std::string account_id;
  std::string provider;  // "google" or "m365"
  std::string login;
  std::optional<std::string> tenant;
  std::optional<std::string> client_secret;
};

std::string begin_command(const SignInRequest& r, const std::string& ca_pem) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("command", "begin_standalone_oauth").field("request_id", r.request_id);
  w.key("config").begin_object();
  w.field("account_id", r.account_id).field("email", r.login).field("display_name", "User");
  for (const char* server : {"imap", "smtp"}) {
    w.key(server).begin_object();
    w.field("host", "imap.example.com").field("port", std::uint64_t{993}).field("security", "tls");
    w.field("username", "").field("password", "");
    w.end_object();
  }
  w.key("oauth").begin_object().field("mode", "standalone").field("provider", r.provider);
  w.field("client_id", "client-1");
  if (r.client_secret) w.field("client_secret", *r.client_secret);
  if (r.tenant) w.field("tenant", *r.tenant);
  w.field("login_hint", r.login).end_object();
  w.key("trust").begin_object().field("custom_ca_pem", ca_pem).end_object();
  w.end_object().end_object();
  return out;
}

class StandaloneSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mount namespaces need root here";
    testing::CertSpec spec;
    spec.dns_names = {"oauth2.googleapis.com", "gmail.googleapis.com",
                      "login.microsoftonline.com", "graph.microsoft.com"};
    leaf_ = pki_.leaf(spec, /*from_root=*/true);
    service_ = std::make_unique<testing::HttpsService>(
        leaf_, [this](const testing::HttpExchange& e) { return fake_.handle(e); },
        provider_address(), 443);
    std::string hosts = "127.0.0.1 localhost\n";
    for (const auto& name : spec.dns_names) hosts += provider_address() + " " + name + "\n";
    hosts_ = dir_.write("hosts", hosts);
  }

  std::unique_ptr<HostSession> start() {
    auto host = std::make_unique<HostSession>(
        kNsRun, (dir_.path() / "mail.db").string(), key_,
        std::vector<std::string>{"ORLIN_NS_HOSTS=" + hosts_.string(), "ORLIN_NS_EXEC=" + kBinary});
    HostSession* raw = host.get();
    const bool trace = std::getenv("ORLIN_E2E_TRACE") != nullptr;
    host->on_event = [this, raw, trace](const HostEvent& e) {
      if (trace) std::cerr << "event: " << e.payload << "\n";
      if (e.name() == "oauth_authorize_url") browse(e);
      if (e.name() == "persist_oauth_tokens") {
        const std::string account = e.text("account_id");
        if (!forgetful_.contains(account)) vault_.tokens[account] = TokenVault::persisted(e);
      }
      if (e.name() == "request_stored_oauth_tokens") raw->send(vault_.answer(e));
    };
    return host;
  }

  // The user consents: the code is issued for the URL's challenge and redirect URI, and the
  // browser brings it back (after a stray redirect with another state, when asked to).
  void browse(const HostEvent& e) {
    const std::string url = e.text("url");
    urls_.push_back(url);
    const auto q = auth::parse_query(url.substr(url.find('?') + 1));
    const std::string redirect_uri = q.at("redirect_uri");
    const auto port =
        static_cast<std::uint16_t>(std::stoi(redirect_uri.substr(redirect_uri.rfind(':') + 1)));
    const std::string code = "code-" + e.text("request_id");
    fake_.issue_code(code, q.at("code_challenge"), redirect_uri);
    if (stray_state_first_) {
      stray_answer_ = browser_get(port, "/?code=" + code + "&state=" + q.at("state") + "x");
      forms_after_stray_ = fake_.token_forms().size();
    }
    consent_answer_ =
        browser_get(port, "/?code=" + code + "&state=" + q.at("state"), consent_pieces_);
  }

  std::optional<std::string> sign_in(HostSession& host, const SignInRequest& r) {
    host.send(begin_command(r, pki_.root.pem()));
    const bool answered = host.wait_for(
        [&](const HostEvent& e) { return is_answer(e, "task_result", r.request_id); }, kWaitMs);
    EXPECT_TRUE(answered) << host.child().err();
    for (const auto& e : host.events()) {
      if (!is_answer(e, "task_result", r.request_id)) continue;
      const auto* ok = e.get("ok");
      if (ok && ok->v == json::Value(true).v) return std::nullopt;
      return e.text("error");
    }
    return "no answer";
  }

  static bool is_added(const HostEvent& e, const std::string& account) {
    return e.name() == "account_state" && e.text("account_id") == account;
  }
  // The account's "added" state follows the answer to its add_account.
  bool added_now(HostSession& host, const std::string& account) {
    return host.wait_for([&](const HostEvent& e) { return is_added(e, account); }, kWaitMs);
  }
  bool added(const HostSession& host, const std::string& account) const {
    for (const auto& e : host.events()) {
      if (is_added(e, account)) return true;
    }
    return false;
  }

  json::Value stored(const std::string& account) {
    return json::parse(vault_.tokens.at(account)).value();
  }

  testing::TempDir dir_;
  testing::TestPki pki_ = testing::TestPki::make("Sign-in E2E");
  testing::TestCert leaf_;
  testing::FakeOAuthProvider fake_;
  std::unique_ptr<testing::HttpsService> service_;
  fs::path hosts_;
  const std::string key_ = random_hex_key();
  TokenVault vault_;
  std::set<std::string> forgetful_;           // accounts whose persisted tokens are lost
  std::vector<std::string> urls_;
  bool stray_state_first_ = false;
  Pieces consent_pieces_ = Pieces::One;
  std::string stray_answer_;
  std::size_t forms_after_stray_ = 0;
  std::string consent_answer_;
};

TEST_F(StandaloneSignInTest, GoogleSignInAddsTheAccountWithTheGrantedScopes) {
  testing::FakeOAuthProvider::Script script;
  script.google_client_secret = "g-secret";
  script.scope = "https://www.googleapis.com/auth/gmail.modify";
  fake_.set_script(script);
  auto host = start();
  ASSERT_TRUE(host->started());

  // A redirect carrying another state is turned away and asks for no token; the right
  // one is taken though it arrives in two pieces.
  stray_state_first_ = true;
  consent_pieces_ = Pieces::Two;
  EXPECT_EQ(sign_in(*host, {10, "g1", "google", "Me@Example.com", std::nullopt, "g-secret"}),
            std::nullopt);
  EXPECT_TRUE(stray_answer_.starts_with("HTTP/1.1 404")) << stray_answer_;
  EXPECT_EQ(forms_after_stray_, 0u);
  EXPECT_TRUE(consent_answer_.starts_with("HTTP/1.1 200")) << consent_answer_;
  stray_state_first_ = false;
  consent_pieces_ = Pieces::One;
  ASSERT_EQ(urls_.size(), 1u);
  EXPECT_TRUE(urls_[0].starts_with("https://accounts.google.com/o/oauth2/v2/auth?client_id="));
  EXPECT_TRUE(urls_[0].ends_with("&access_type=offline&prompt=consent&login_hint=Me%40Example.com"));
  ASSERT_EQ(fake_.token_forms().size(), 1u);
  EXPECT_EQ(fake_.token_forms()[0].at("client_secret"), "g-secret");
  EXPECT_TRUE(added_now(*host, "g1"));
  // Its contacts sidecar rides on the same grant, which holds no contacts scope.
  EXPECT_TRUE(host->wait_for(
      [](const HostEvent& e) {
        return e.name() == "provider_capability_status" && e.text("account_id") == "g1" &&
               e.text("capability") == "contacts" && e.text("state") == "not_connected";
      },
      kWaitMs))
      << host->child().err();
  // Only what the user granted is recorded.
  const json::Value g1 = stored("g1");
  const auto* scopes = array_of(g1, "scopes");
  ASSERT_TRUE(scopes);
  ASSERT_EQ(scopes->size(), 1u);
  EXPECT_EQ((*scopes)[0].v, json::Value("https://www.googleapis.com/auth/gmail.modify").v);
  EXPECT_EQ(member(g1, "subject_tenant_id"), nullptr);

  // Signed in as someone else: nothing kept, nothing added.
  script.google_email = "other@example.com";
  fake_.set_script(script);
  auto error = sign_in(*host, {11, "g2", "google", "me@example.com", std::nullopt, "g-secret"});
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with(
      "standalone OAuth exchange failed: [identity-mismatch] You signed in as "))
      << *error;
  EXPECT_FALSE(vault_.tokens.contains("g2"));
  EXPECT_FALSE(added(*host, "g2"));
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

TEST_F(StandaloneSignInTest, MicrosoftSignInChecksTheDirectoryAccountBeforeKeepingTokens) {
  testing::FakeOAuthProvider::Script script;
  script.scope = "https://graph.microsoft.com/Mail.ReadWrite offline_access";
  fake_.set_script(script);
  vault_.tokens["m3"] = R"({"access_token":"old","expires_at":"2030-01-01T00:00:00+00:00",)"
                        R"("subject_tenant_id":"tid-other","subject_object_id":"oid-other"})";
  const std::string m3_before = vault_.tokens["m3"];
  auto host = start();
  ASSERT_TRUE(host->started());

  EXPECT_EQ(sign_in(*host, {20, "m1", "m365", "me@contoso.com", "contoso", "never-sent"}),
            std::nullopt);
  ASSERT_EQ(urls_.size(), 1u);
  EXPECT_TRUE(urls_[0].starts_with(
      "https://login.microsoftonline.com/contoso/oauth2/v2.0/authorize?client_id="));
  EXPECT_TRUE(urls_[0].ends_with("&response_mode=query&login_hint=me%40contoso.com"));
  ASSERT_EQ(fake_.token_forms().size(), 1u);
  EXPECT_FALSE(fake_.token_forms()[0].contains("client_secret"));
  EXPECT_EQ(text_of(stored("m1"), "subject_tenant_id"), "tid-1");
  EXPECT_EQ(text_of(stored("m1"), "subject_object_id"), "oid-1");
  EXPECT_TRUE(added_now(*host, "m1"));

  // Graph names another directory object than the token.
  script.graph_me = R"({"id":"oid-2","mail":"me@contoso.com"})";
  fake_.set_script(script);
  EXPECT_EQ(sign_in(*host, {21, "m2", "m365", "me@contoso.com", std::nullopt, std::nullopt}),
            "standalone OAuth exchange failed: [identity-unverified] The sign-in did not confirm "
            "which account was used (Graph /me object id disagrees with the token endpoint), so "
            "nothing was saved. Try again and choose me@contoso.com.");
  EXPECT_FALSE(vault_.tokens.contains("m2"));

  // The stored tokens belong to another directory account: left as they were.
  script.graph_me = R"({"id":"oid-1","mail":"me@contoso.com"})";
  fake_.set_script(script);
  EXPECT_EQ(sign_in(*host, {22, "m3", "m365", "me@contoso.com", std::nullopt, std::nullopt}),
            kTenantMismatch);
  EXPECT_EQ(vault_.tokens["m3"], m3_before);

  // The vault loses the write: the sign-in does not count it as stored.
  forgetful_.insert("m4");
  EXPECT_EQ(sign_in(*host, {23, "m4", "m365", "me@contoso.com", std::nullopt, std::nullopt}),
            "standalone OAuth token persist failed: I/O error: token persist could not be "
            "verified for account 'm4' (fail-closed)");
  for (const char* account : {"m2", "m3", "m4"}) EXPECT_FALSE(added(*host, account)) << account;
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

}  // namespace
}  // namespace orlin::e2e
