/*
 * Checks which provider an account's settings lead to, and which error kind and text come back
 * when the account cannot be served. Each test makes a factory from a sync window, token stores
 * and a trust gate (an empty gate refuses nothing), then builds providers and inspects them.
 * Served accounts are recognised by a dynamic_cast to the concrete backend and by its accessors,
 * unserved ones by running their operations. Operations that end by themselves go through `run` on
 * a private loop. Exchanges with the host use the fixture's `io_`, polled by hand so that the test
 * can read the queued event and answer it through the registry in between.
 */
#include "daemon/provider_factory.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "auth/host_token_store.h"
#include "auth/token_broker.h"
#include "core/log.h"
#include "imap/imap_backend.h"
#include "gmail/backend.h"
#include "graph/backend.h"
#include "testing/captured_log.h"

namespace orlin::daemon {
namespace {

namespace asio = boost::asio;
using core::ProviderError;

using testing::CapturedLog;

// Runs one coroutine to its end on a private io_context.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto handle = core::spawn(io.get_executor(), std::move(op));
  // run() returns when the loop has no work left, so only operations that need nothing from
  // outside fit here. One that waits for a host answer has to be driven on the fixture's `io_`
  // instead, where the test can act between polls.
  io.run();
  auto outcome = handle.try_join();
  // The outer layer says the task has ended, the inner one that it ended with a value. EXPECT is
  // used because ASSERT expands to a plain `return;`, which does not compile in a function that
  // returns T.
  EXPECT_TRUE(outcome && outcome->has_value());
  return std::move(**outcome);
}

// Every operation an unusable account fails: the kind and text it fails with, in slot order.
std::vector<std::pair<ProviderError::Kind, std::string>> failures(core::MailProvider& p) {
  std::vector<std::pair<ProviderError::Kind, std::string>> out;
  // Generic, because the operations return results of different value types while only the error
  // is of interest.
  auto record = [&](auto result) {
    if (result) {
      // A success is recorded as an entry too, so the caller's loop meets it: NotFound with
      // "<succeeded>" matches neither the Certificate nor the Unsupported errors that the callers
      // expect, and the check then fails.
      out.emplace_back(ProviderError::Kind::NotFound, "<succeeded>");
    } else {
      out.emplace_back(result.error().kind(), result.error().text());
    }
  };
  record(run(p.connect()));
  record(run(p.refresh_token()));
  record(run(p.list_folders()));
  record(run(p.list_sync_scopes()));
  record(run(p.list_folder_tree()));
  record(run(p.sync(std::nullopt)));
  record(run(p.fetch_thread_messages(core::ThreadId{"t"})));
  record(run(p.fetch_attachment(core::MessageId{"m"}, "a")));
  record(run(p.execute_task(core::MailTask(core::mail_task::Archive{}))));
  record(run(p.search("q")));
  return out;
}

core::AccountConfig account(std::string id, std::optional<core::OAuthDescriptor> oauth) {
  core::AccountConfig c;
  c.account_id = core::AccountId{std::move(id)};
  c.email = "ann@example.com";
  c.oauth = std::move(oauth);
  return c;
}

// The loop and event channel shared by the tests. `io_` is declared first because the channel is
// made from its executor; members are destroyed in reverse order, so the channel also goes before
// the loop.
class FactoryTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  writer::EventChannel events_ = writer::channel(io_.get_executor());
};

// No IMAP wiring is attached either, which alone would give an Unsupported error. Getting
// Certificate errors therefore also shows that the trust gate is asked before the backend is
// looked for.
TEST_F(FactoryTest, RefusedTrustGivesAnUnusableAccountFailingWithCertificateErrors) {
  const std::string refusal =
      "the TLS trust settings for ann@example.com are invalid (bad pin) \u2014 the account was "
      "refused";
  BrokeringProviderFactory factory(
      200, {},
      [&](const core::AccountConfig&) -> Result<void, std::string> { return fail(refusal); });
  factory.attach_sink(events_.sink);
  CapturedLog log;
  auto provider = factory.build_with_sink(account("acct-1", std::nullopt), events_.sink);
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->account_id().text, "acct-1");
  EXPECT_EQ(log.lines, std::vector<std::string>{"orlin-mail-engined: acct-1: " + refusal});
  // The stored reason comes back unchanged behind the prefix of its error kind, here "untrusted
  // certificate: ", for each of the ten operations that `failures` runs.
  for (const auto& [kind, text] : failures(*provider)) {
    EXPECT_EQ(kind, ProviderError::Kind::Certificate);
    EXPECT_EQ(text, "untrusted certificate: " + refusal);
  }
  // The operations that need no server behave as for any provider.
  EXPECT_TRUE(run(provider->disconnect()).has_value());
  auto push = run(provider->wait_for_push(std::chrono::minutes(2)));
  ASSERT_TRUE(push.has_value());
  EXPECT_EQ(*push, core::PushOutcome::Unsupported);
  EXPECT_TRUE(std::holds_alternative<core::submission_probe::Inconclusive>(
      run(provider->probe_submission())));
  EXPECT_FALSE(run(provider->list_rules()).has_value());
  // By now ten failing operations and several defaults have run, and the count is still the one
  // line from the build.
  EXPECT_TRUE(log.lines.size() == 1) << "only the build writes a line";
}

TEST_F(FactoryTest, MicrosoftAccountsGetTheGraphBackendWithTheHostsTokens) {
  using core::oauth_descriptor::PlatformBrokered;
  auto broker = auth::TokenBrokerRegistry::make();
  BrokeringProviderFactory factory(0, TokenStores{true, nullptr, nullptr, broker}, nullptr);
  factory.attach_sink(events_.sink);
  auto config = account("acct-m", PlatformBrokered{core::OAuthProvider::M365});
  // The surrounding spaces are trimmed, then the rest is percent-encoded: each "/" becomes %2F and
  // "@" becomes %40, while the dots stay. Without the encoding, "/../" would change the path of
  // the request URL.
  config.mailbox_address = " shared/../x@example.com ";
  CapturedLog log;
  auto provider = factory.build_with_sink(config, events_.sink);
  EXPECT_TRUE(log.lines.empty());
  auto* backend = dynamic_cast<graph::GraphBackend*>(provider.get());
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->account_id().text, "acct-m");
  // The delegated mailbox is one path segment, whatever it holds.
  EXPECT_EQ(backend->root(), "https://graph.microsoft.com/v1.0/users/shared%2F..%2Fx%40example.com");
  EXPECT_EQ(backend->sync_window(), 1u);  // the sync window, at least 1
  EXPECT_TRUE(std::holds_alternative<core::submission_probe::NotApplicable>(
      run(provider->probe_submission())));
}

// Three ways to end up without a store, one message. The first case never calls `attach_sink`, so
// the cell is still empty. The other two call it with `host_vault` set but a null `vault`
// registry, which leaves nothing to make a store from.
TEST_F(FactoryTest, StandaloneAccountWithoutTokenStoreFailsWithAuthAndItsMessage) {
  using core::oauth_descriptor::Standalone;
  struct Case {
    const char* name;
    core::OAuthProvider provider;
    bool attached;
    const char* label;
  };
  const Case cases[] = {
      {"Google before attach_sink", core::OAuthProvider::Google, false, "Google"},
      {"Google, host vault without its store", core::OAuthProvider::Google, true, "Google"},
      {"Microsoft 365", core::OAuthProvider::M365, true, "Microsoft 365"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokeringProviderFactory factory(200, TokenStores{true, nullptr, nullptr, nullptr}, nullptr);
    if (c.attached) factory.attach_sink(events_.sink);
    Standalone oauth;
    oauth.provider = c.provider;
    oauth.client_id = "client";
    CapturedLog log;
    auto provider = factory.build_with_sink(account("acct-2", oauth), events_.sink);
    const std::string message = std::string(c.label) +
                                " sign-in for ann@example.com cannot be used because the OAuth "
                                "token store is unavailable; sign in again (token store "
                                "unavailable)";
    EXPECT_EQ(log.lines, std::vector<std::string>{"orlin-mail-engined: acct-2: " + message});
    auto connected = run(provider->connect());
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error().kind(), ProviderError::Kind::Auth);
    // `detail()` is the bare message, the same text as in the log line, whereas the `text()` used
    // in `failures` puts the kind's prefix before it.
    EXPECT_EQ(connected.error().detail(), message);
  }
}

TEST_F(FactoryTest, WithTheHostVaultTheStoreAsksTheHostOverTheSink) {
  auto vault = auth::OAuthTokenStoreRegistry::make();
  auto broker = auth::TokenBrokerRegistry::make();
  BrokeringProviderFactory factory(200, TokenStores{true, nullptr, vault, broker}, nullptr);
  EXPECT_EQ(factory.token_vault(), vault);
  EXPECT_EQ(factory.token_broker(), broker);
  EXPECT_EQ(factory.token_store(), nullptr);
  factory.attach_sink(events_.sink);
  auto store = factory.token_store();
  ASSERT_TRUE(store);
  // A read goes to the host as request_stored_oauth_tokens; routing's resolve answers it.
  auto read = core::spawn(io_.get_executor(), [](TokenStorePtr s) -> asio::awaitable<bool> {
    // Three checks in order: the read did not fail, it found tokens for the account, and they are
    // the ones the host sent. The store is a parameter and not a capture because the lambda object
    // is gone at the end of the statement that spawns it, while parameters live on in the
    // coroutine's frame.
    auto got = co_await s->get("acct-9");
    co_return got&&* got && (*got)->access_token == "AT";
  }(store));
  // A context that ran out of work stays stopped until restart(), and poll() would then return at
  // once. poll() runs only what is ready, so control comes back here while the read still waits
  // for its answer.
  io_.restart();
  io_.poll();
  auto sent = writer::take_queued(events_.receiver);
  ASSERT_EQ(sent.size(), 1u);
  // The 0 is the request's number. The answer below must carry the same account and number to
  // reach this read.
  EXPECT_EQ(sent[0], core::EngineEvent(core::engine_event::RequestStoredOAuthTokens{
                         core::AccountId{"acct-9"}, 0}));
  core::OAuthTokensWire tokens;
  tokens.access_token = core::Secret("AT");
  tokens.expires_at = "2030-01-01T00:00:00Z";
  EXPECT_TRUE(vault->resolve("acct-9", 0, tokens, false));
  io_.restart();
  io_.poll();
  auto done = read.try_join();
  // `done` is filled once the task has ended, `*done` holds a value if no exception ended it, and
  // `**done` is the coroutine's own bool.
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE(**done);
  // The base interface routes nothing.
  struct Bare final : ProviderFactory {
    // The pure virtual functions get bodies only so that `Bare` can be instantiated; the checks
    // are about the inherited defaults of the two registry getters.
    core::MailProviderPtr build_with_sink(const core::AccountConfig&,
                                          const writer::EventSink&) override {
      return nullptr;
    }
    Result<CloudPushProviderPtr, std::string> build_cloud_push(const core::AccountConfig&,
                                                               const writer::EventSink&) override {
      return fail(std::string("none"));
    }
    void attach_sink(const writer::EventSink&) override {}
  } bare;
  EXPECT_EQ(bare.token_broker(), nullptr);
  EXPECT_EQ(bare.token_vault(), nullptr);
}

TEST_F(FactoryTest, AccountsNeedingAMissingBackendSayWhichOne) {
  using core::oauth_descriptor::PlatformBrokered;
  using core::oauth_descriptor::Standalone;
  // A device-local store stands in for any token store: the factory never looks inside it.
  auto owner = std::make_shared<int>(0);
  // The aliasing constructor shares ownership of the int but points at it as a TokenStore. That
  // gives a non-null pointer that can be compared and copied; it must never be dereferenced, and
  // at the end the int is what gets deleted.
  TokenStorePtr device(owner, reinterpret_cast<auth::TokenStore*>(owner.get()));
  BrokeringProviderFactory factory(200, TokenStores{false, device, nullptr, nullptr}, nullptr);
  Standalone standalone;
  standalone.provider = core::OAuthProvider::Google;
  standalone.client_id = "client";

  // Before attach_sink the cell is empty: standalone accounts have no store yet.
  auto early = factory.build_with_sink(account("s", standalone), events_.sink);
  // With a device store configured the account still fails, because standalone accounts read the
  // cell that `attach_sink` fills and not the configured store itself.
  EXPECT_EQ(run(early->connect()).error().kind(), ProviderError::Kind::Auth);
  factory.attach_sink(events_.sink);
  EXPECT_EQ(factory.token_store(), device);
  factory.attach_sink(events_.sink);  // a second call changes nothing
  EXPECT_EQ(factory.token_store(), device);

  // This factory was given no IMAP backend: an IMAP account built from it cannot connect,
  // and every operation says so.
  CapturedLog log;
  // `log` was created after the early build above, so the line that build wrote is not among those
  // expected here.
  auto provider = factory.build_with_sink(account("acct-3", std::nullopt), events_.sink);
  const std::string reason =
      "no IMAP backend is attached to this provider factory; this account cannot connect";
  EXPECT_EQ(log.lines, std::vector<std::string>{"orlin-mail-engined: acct-3: " + reason});
  for (const auto& [kind, text] : failures(*provider)) {
    EXPECT_EQ(kind, ProviderError::Kind::Unsupported);
    EXPECT_EQ(text, "unsupported by this provider: " + reason);
  }
}

TEST_F(FactoryTest, GmailAccountsGetTheGmailBackendWithTheHostsTokens) {
  using core::oauth_descriptor::PlatformBrokered;
  auto broker = auth::TokenBrokerRegistry::make();
  BrokeringProviderFactory factory(0, TokenStores{true, nullptr, nullptr, broker}, nullptr);
  factory.attach_sink(events_.sink);
  auto config = account("acct-g", PlatformBrokered{core::OAuthProvider::Google});
  config.mailbox_address = " boss@example.com ";
  CapturedLog log;
  auto provider = factory.build_with_sink(config, events_.sink);
  EXPECT_TRUE(log.lines.empty());
  auto* backend = dynamic_cast<gmail::GmailBackend*>(provider.get());
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->account_id().text, "acct-g");
  EXPECT_EQ(backend->api_base(), "https://gmail.googleapis.com/gmail/v1/users/boss@example.com");
  EXPECT_EQ(backend->thread_chunk(), 1u);  // the sync window, at least 1

  // Connecting first asks the host for a token; a refusal fails before any request.
  auto connect = core::spawn(io_.get_executor(), provider->connect());
  io_.restart();
  io_.poll();
  auto sent = writer::take_queued(events_.receiver);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], core::EngineEvent(core::engine_event::TokenRequest{core::AccountId{"acct-g"}, 0}));
  // Account and number repeat those of the TokenRequest just read, so the refusal reaches the
  // waiting connect.
  EXPECT_TRUE(broker->resolve("acct-g", 0, auth::ProvideOutcome{auth::ProvideOutcome::Kind::Refused, "denied"}));
  decltype(connect.try_join()) done;
  // Polls until the connect has ended, at most 100 times. The bound turns a connect that never
  // ends into a failed assertion below instead of a hanging test.
  for (int i = 0; i < 100 && !done; ++i) {
    io_.restart();
    io_.poll();
    done = connect.try_join();
  }
  ASSERT_TRUE(done && *done);
  ASSERT_FALSE(**done);
  EXPECT_EQ((**done).error().kind(), ProviderError::Kind::Auth);
  EXPECT_TRUE((**done).error().detail().starts_with("token acquisition failed: ")) << (**done).error().detail();
}

// `attach_sink` is called in each case, so a missing store is due to the case's own settings and
// not to the order of calls.
TEST_F(FactoryTest, CloudPushIsBuiltOrRefusedWithItsReasonAndNothingIsWritten) {
  using core::oauth_descriptor::PlatformBrokered;
  using core::oauth_descriptor::Standalone;
  const std::string refusal =
      "the TLS trust settings for ann@example.com are invalid (bad pin) \u2014 the account was "
      "refused";
  Standalone standalone;
  standalone.provider = core::OAuthProvider::M365;
  standalone.client_id = "client";
  Standalone standalone_gmail = standalone;
  standalone_gmail.provider = core::OAuthProvider::Google;
  auto owner = std::make_shared<int>(0);
  TokenStorePtr device(owner, reinterpret_cast<auth::TokenStore*>(owner.get()));
  struct Case {
    const char* name;
    std::optional<core::OAuthDescriptor> oauth;
    bool trusted;
    TokenStorePtr store;
    std::string reason;
  };
  // Some rows have a second possible reason, which fixes the order of the checks. Refused trust
  // also lacks a broker, yet the trust text must win. IMAP is given a store, so the missing
  // descriptor is the only thing that can refuse it.
  const Case cases[] = {
      {"refused trust", PlatformBrokered{core::OAuthProvider::Google}, false, nullptr, refusal},
      {"IMAP", std::nullopt, true, device,
       "cloud push needs Gmail or Microsoft 365 OAuth; IMAP keeps IDLE"},
      {"standalone without a token store", standalone, true, nullptr,
       "the account's OAuth token store is unavailable"},
      {"standalone Microsoft 365 with a token store", standalone, true, device, ""},
      {"standalone Gmail with a token store", standalone_gmail, true, device, ""},
      {"brokered Gmail without the host's broker", PlatformBrokered{core::OAuthProvider::Google},
       true, nullptr, "the host token broker is unavailable; this account cannot connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokeringProviderFactory factory(200,
                                     TokenStores{c.store == nullptr, c.store, nullptr, nullptr},
                                     [&](const core::AccountConfig&) -> Result<void, std::string> {
                                       if (c.trusted) return {};
                                       return fail(refusal);
                                     });
    factory.attach_sink(events_.sink);
    CapturedLog log;
    auto push = factory.build_cloud_push(account("acct-4", c.oauth), events_.sink);
    if (c.reason.empty()) {
      ASSERT_TRUE(push.has_value()) << push.error();
      const bool graph = core::provider_of(*c.oauth) == core::OAuthProvider::M365;
      EXPECT_EQ((*push)->kind(), graph ? push::PushKind::Graph : push::PushKind::Gmail);
    } else {
      ASSERT_FALSE(push.has_value());
      EXPECT_EQ(push.error(), c.reason);
    }
    // The streamed part is evaluated only when the check fails, that is when there is at least one
    // line, so front() is not called on an empty list.
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
  }
}

TEST_F(FactoryTest, ImapAccountsGetTheImapBackendOnceWired) {
  BrokeringProviderFactory factory(0, TokenStores{}, nullptr);
  int index_stores = 0;
  ImapWiring wiring;
  wiring.executor = io_.get_executor();
  wiring.trust = [](const core::AccountConfig& c) -> Result<auth::AccountTrustPtr, std::string> {
    // The gate passed to the factory is empty, so this refusal comes from the wiring. It must lead
    // to the same Certificate kind as a refusal by the gate.
    if (c.account_id.text == "refused") return fail(std::string("trust refused"));
    return auth::AccountTrustPtr(std::make_shared<auth::AccountTrust>());
  };
  // Counts the calls: building one backend asks for one index. The null index returned here does
  // not keep the backend from being built.
  wiring.index_store = [&](const core::AccountId&) {
    ++index_stores;
    return imap::ImapIndexStorePtr();
  };
  factory.attach_imap(std::move(wiring));
  auto provider = factory.build_with_sink(account("acct-i", std::nullopt), events_.sink);
  auto* backend = dynamic_cast<imap::ImapBackend*>(provider.get());
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->account_id().text, "acct-i");
  EXPECT_EQ(backend->sync_window(), 1u);  // a configured 0 becomes 1
  EXPECT_EQ(index_stores, 1);
  CapturedLog log;
  auto refused = factory.build_with_sink(account("refused", std::nullopt), events_.sink);
  // The stand-by provider is returned in place of a backend; the pointer itself is not null, as
  // the connect on the next line needs it.
  EXPECT_EQ(dynamic_cast<imap::ImapBackend*>(refused.get()), nullptr);
  EXPECT_EQ(run(refused->connect()).error().kind(), ProviderError::Kind::Certificate);
}

TEST(FactorySyncWindow, ZeroBecomesOne) {
  EXPECT_EQ(BrokeringProviderFactory(0, {}, nullptr).backend_sync_window(), 1u);
  EXPECT_EQ(BrokeringProviderFactory(200, {}, nullptr).backend_sync_window(), 200u);
}

// The plaintext flag matters only for a configured None: with it None stays, without it None
// becomes STARTTLS. Tls and Starttls come out as they went in.
TEST(SmtpPlan, SecurityAndCredentials) {
  using core::TransportSecurity;
  struct Case {
    const char* name;
    TransportSecurity configured;
    bool allow_plaintext;
    std::string smtp_user, smtp_password;
    TransportSecurity security;
    std::string user, password;
  };
  // The last three rows set the SMTP credentials fully or in part. The result is the IMAP pair
  // each time, so an SMTP user is never combined with the IMAP password or the other way round.
  const Case cases[] = {
      {"none becomes STARTTLS", TransportSecurity::None, false, "", "", TransportSecurity::Starttls,
       "imap-user", "imap-pw"},
      {"none stays with plaintext allowed", TransportSecurity::None, true, "", "",
       TransportSecurity::None, "imap-user", "imap-pw"},
      {"tls unchanged", TransportSecurity::Tls, false, "", "", TransportSecurity::Tls, "imap-user",
       "imap-pw"},
      {"starttls unchanged", TransportSecurity::Starttls, true, "", "", TransportSecurity::Starttls,
       "imap-user", "imap-pw"},
      {"own SMTP credentials are ignored", TransportSecurity::Tls, false, "smtp-user", "smtp-pw",
       TransportSecurity::Tls, "imap-user", "imap-pw"},
      {"SMTP user without password: IMAP login", TransportSecurity::Tls, false, "smtp-user", "",
       TransportSecurity::Tls, "imap-user", "imap-pw"},
      {"SMTP password without user: IMAP login", TransportSecurity::Tls, false, "", "smtp-pw",
       TransportSecurity::Tls, "imap-user", "imap-pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::AccountConfig config;
    config.imap.security = TransportSecurity::None;  // passed on unchanged, never looked at
    config.imap.username = "imap-user";
    config.imap.password = core::Secret("imap-pw");
    config.smtp.security = c.configured;
    config.smtp.username = c.smtp_user;
    config.smtp.password = core::Secret(c.smtp_password);
    // The defaulted comparison covers security, username and password together, so a difference in
    // one of them fails the row.
    EXPECT_EQ(smtp_plan(config, c.allow_plaintext),
              (SmtpPlan{c.security, c.user, core::Secret(c.password)}));
  }
}

}  // namespace
}  // namespace orlin::daemon
