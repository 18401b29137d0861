/*
 * Exercises the sign-in with a manual clock, an in-memory token store, a scripted token endpoint
 * and a browser that makes real loopback connections on the fixture's own io_context. The task
 * tests begin a sign-in, settle the context until it waits for consent, then send the redirect or
 * advance the clock, and judge the outcome by events, stored tokens and the hand-over channel. The
 * persistence tests leave the browser out and feed an outcome straight to persist_after_consent.
 * The account id "acct-1" is repeated in the helpers and the expected texts, so these must change
 * together.
 */
#include "signin/standalone.h"

#include <gtest/gtest.h>

#include "signin/signin_test_support.h"
#include "testing/async.h"

namespace orlin::signin {
namespace {

using namespace test;
namespace ev = core::engine_event;
using core::oauth_descriptor::Standalone;

// Builds a valid standalone configuration without secret, tenant or scopes; tests add or spoil
// fields from there. The email is copied from login before login is moved into the hint, so the
// order of these lines matters.
core::AccountConfig account(core::OAuthProvider provider, std::string login = "me@example.com") {
  core::AccountConfig c;
  c.account_id = core::AccountId{"acct-1"};
  c.email = login;
  Standalone s;
  s.provider = provider;
  s.client_id = "cid";
  s.login_hint = std::move(login);
  c.oauth = core::OAuthDescriptor(s);
  return c;
}

// Works only while the configuration still holds a standalone descriptor; std::get throws for
// another alternative.
Standalone& descriptor(core::AccountConfig& c) { return std::get<Standalone>(*c.oauth); }

// The callbacks from services() capture this, so a fixture must stay in place while its sign-ins
// can run.
struct Fixture {
  // The clock outlives the context: sign-ins still waiting are destroyed with the context.
  core::ManualClock clock;
  asio::io_context ctx;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<ProviderEndpoint> endpoint = std::make_shared<ProviderEndpoint>();
  std::vector<core::EngineEvent> events;
  std::optional<core::Channel<FinalizedStandaloneOAuth>> hand_over =
      core::make_channel<FinalizedStandaloneOAuth>(ctx.get_executor(), kHandOverCapacity);
  // Members go in reverse order, so this pointer is dropped before ctx. A claim destroyed with the
  // context still reaches the registry through its own shared pointer.
  std::shared_ptr<SignInRegistry> running = std::make_shared<SignInRegistry>();
  bool refuse_trust = false;

  // Copies the store pointer and the sender as they are now, so a test that removes the store must
  // do so before this call. hand_over must still be present here, since it is dereferenced.
  SignInServices services() {
    SignInServices s;
    s.executor = ctx.get_executor();
    s.clock = &clock;
    s.store = store;
    s.emit = [this](core::EngineEvent e) { events.push_back(std::move(e)); };
    s.hand_over = hand_over->sender;
    s.running = running;
    // Reads refuse_trust when the check runs, not when the services are built.
    s.trust = [this](const core::AccountConfig&) -> Result<auth::AccountTrustPtr, std::string> {
      if (refuse_trust) return fail(std::string("the TLS trust settings were refused"));
      return std::make_shared<const auth::AccountTrust>();
    };
    // Every sign-in gets the same endpoint object, which lets a test inspect the recorded requests
    // afterwards.
    s.token_client = [ep = endpoint](auth::AccountTrustPtr) { return ep; };
    return s;
  }

  // Leaves out the authorization URL events, so an empty list means that no sign-in has been
  // answered yet.
  std::vector<ev::TaskResult> results() const {
    std::vector<ev::TaskResult> out;
    for (const auto& e : events) {
      if (const auto* r = std::get_if<ev::TaskResult>(&e)) out.push_back(*r);
    }
    return out;
  }
  // Returns the first URL emitted, which with several sign-ins in one fixture belongs to the
  // earliest.
  std::optional<std::string> authorize_url() const {
    for (const auto& e : events) {
      if (const auto* u = std::get_if<ev::OAuthAuthorizeUrl>(&e)) return u->url;
    }
    return std::nullopt;
  }
  // The user consents in the browser.
  void consent() {
    // The URL must already have been emitted, so settle the context first; value() throws
    // otherwise. The state is sent back exactly as the URL carried it.
    const auto q = query_of(authorize_url().value());
    auto b = core::spawn(ctx.get_executor(),
                         browse(q.at("redirect_uri"), "/?code=C1&state=" + q.at("state")));
    (void)testing::drive(ctx, b);
    // Until the sign-in has ended (a minute only keeps a broken test from hanging).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The claim is the last sign of a running task: it goes after the failure was emitted or the
    // account handed over. Real time limits the loop, because the manual clock moves only when
    // told to.
    while (running->running("acct-1") && std::chrono::steady_clock::now() < give_up) {
      // A stopped io_context returns from run_one_for at once without doing work, so it is
      // restarted on each round.
      ctx.restart();
      ctx.run_one_for(std::chrono::milliseconds(5));
    }
  }
};

// Cases with two faults fix the order of the checks: the expected text names the fault that must
// be found first.
TEST(BeginStandaloneOAuth, RefusalsInOrderStartNothing) {
  struct Case {
    std::string name;
    std::function<void(core::AccountConfig&, Fixture&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no oauth", [](core::AccountConfig& c, Fixture&) { c.oauth.reset(); },
       "begin_standalone_oauth requires oauth.mode=standalone (fail-closed)"},
      {"brokered",
       [](core::AccountConfig& c, Fixture&) {
         c.oauth = core::OAuthDescriptor(
             core::oauth_descriptor::PlatformBrokered{core::OAuthProvider::Google});
       },
       "begin_standalone_oauth requires oauth.mode=standalone (fail-closed)"},
      {"blank client id before blank login",
       [](core::AccountConfig& c, Fixture&) {
         // Both fields are blank, yet the client id is the one reported, which shows that it is
         // checked before the login.
         descriptor(c).client_id = "  ";
         descriptor(c).login_hint = " ";
       },
       "standalone OAuth not configured: empty client_id (fail-closed)"},
      {"blank login", [](core::AccountConfig& c, Fixture&) { descriptor(c).login_hint = "\t "; },
       "standalone OAuth needs the account's login to verify who signs in (fail-closed)"},
      {"no login", [](core::AccountConfig& c, Fixture&) { descriptor(c).login_hint.reset(); },
       "standalone OAuth needs the account's login to verify who signs in (fail-closed)"},
      {"trust before the store",
       [](core::AccountConfig&, Fixture& f) {
         // With the store gone as well, the trust refusal can appear only if trust is checked
         // first.
         f.refuse_trust = true;
         f.store.reset();
       },
       "the TLS trust settings were refused"},
      {"no store", [](core::AccountConfig&, Fixture& f) { f.store.reset(); },
       "standalone OAuth unavailable: no engine token store (fail-closed)"},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto config = account(core::OAuthProvider::Google);
    c.change(config, f);
    // services() is called after the change, since it copies the store pointer that some cases
    // reset.
    begin_standalone_oauth(f.services(), 7, config);
    // Gives a task that was started by mistake the chance to run; its URL event would then break
    // the count of one.
    testing::settle(f.ctx);
    ASSERT_EQ(f.events.size(), 1u) << c.name;
    EXPECT_EQ(f.results().at(0), (ev::TaskResult{7, false, c.text})) << c.name;
    EXPECT_FALSE(f.running->running("acct-1")) << c.name;
  }
}

// Sign-ins here are never completed. They are left waiting for consent and are destroyed with the
// fixture's context.
TEST(BeginStandaloneOAuth, RequestedScopesDefaultPerProviderAndAnEmptyListStaysEmpty) {
  struct Case {
    core::OAuthProvider provider;
    std::optional<std::vector<std::string>> scopes;
    std::optional<std::string> tenant;
    std::string expected_scope;
    std::string url_start;
  };
  // The last case separates empty from absent: an empty tenant leaves a double slash in the path
  // where an absent one gives "common", and an empty scope list still sends the scope parameter,
  // with no value.
  const Case cases[] = {
      {core::OAuthProvider::Google, std::nullopt, std::nullopt,
       "https://www.googleapis.com/auth/gmail.modify https://www.googleapis.com/auth/gmail.send",
       "https://accounts.google.com/o/oauth2/v2/auth?"},
      {core::OAuthProvider::M365, std::nullopt, std::nullopt,
       "https://graph.microsoft.com/Mail.ReadWrite https://graph.microsoft.com/Mail.Send "
       "offline_access https://graph.microsoft.com/User.Read",
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?"},
      {core::OAuthProvider::M365, std::vector<std::string>{}, std::string(""), "",
       "https://login.microsoftonline.com//oauth2/v2.0/authorize?"},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto config = account(c.provider);
    descriptor(config).scopes = c.scopes;
    descriptor(config).tenant = c.tenant;
    begin_standalone_oauth(f.services(), 3, config);
    testing::settle(f.ctx);
    const auto url = f.authorize_url();
    ASSERT_TRUE(url) << c.expected_scope;
    EXPECT_TRUE(url->starts_with(c.url_start)) << *url;
    EXPECT_EQ(query_of(*url).at("scope"), c.expected_scope);
    EXPECT_TRUE(f.results().empty());
    EXPECT_TRUE(f.running->running("acct-1"));
  }
}

TEST(SignInTask, ConsentStoresTokensAndHandsTheAccountOverWithoutAnswering) {
  Fixture f;
  auto config = account(core::OAuthProvider::M365, "me@contoso.com");
  // Set only to show that it goes no further: the form sent to the token endpoint must not contain
  // it.
  descriptor(config).client_secret = core::Secret("not-for-microsoft");
  // The token's "oid" equals the "id" in the identity answer below, so both describe one directory
  // account.
  f.endpoint->token.access_token = jwt_with(R"({"tid":"t1","oid":"o1"})");
  // Names two of the four default scopes; the stored record is expected to list these two, not
  // what was requested.
  f.endpoint->token.scope = "https://graph.microsoft.com/Mail.ReadWrite offline_access";
  f.endpoint->identity = R"({"id":"o1","mail":"me@contoso.com"})";
  begin_standalone_oauth(f.services(), 11, config);
  testing::settle(f.ctx);
  f.consent();

  auto handed = f.hand_over->receiver.try_recv();
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->request_id, 11u);
  EXPECT_EQ(handed->config, config);
  // No result even on success, because the answer is left to whoever receives the hand-over.
  EXPECT_TRUE(f.results().empty());
  ASSERT_EQ(f.endpoint->forms.size(), 1u);
  EXPECT_FALSE(f.endpoint->forms[0].contains("client_secret"));
  const auto& stored = f.store->map.at("acct-1");
  EXPECT_EQ(stored.subject_tenant_id, "t1");
  EXPECT_EQ(stored.subject_object_id, "o1");
  EXPECT_EQ(stored.scopes, (std::vector<std::string>{"https://graph.microsoft.com/Mail.ReadWrite",
                                                     "offline_access"}));
  EXPECT_FALSE(f.running->running("acct-1"));
}

TEST(SignInTask, SecondSignInOfOneAccountIsRefusedWhileTheFirstRuns) {
  Fixture f;
  begin_standalone_oauth(f.services(), 1, account(core::OAuthProvider::Google));
  testing::settle(f.ctx);
  begin_standalone_oauth(f.services(), 2, account(core::OAuthProvider::Google));
  testing::settle(f.ctx);
  // The only result carries id 2: the running first sign-in stays unanswered and undisturbed.
  ASSERT_EQ(f.results().size(), 1u);
  EXPECT_EQ(f.results()[0],
            (ev::TaskResult{2, false,
                            "standalone OAuth sign-in for account 'acct-1' is already running "
                            "(fail-closed)"}));
  // Completes request 1, since the refused request 2 never emitted a URL.
  f.consent();
  ASSERT_TRUE(f.hand_over->receiver.try_recv());
  // Once the first has ended another may start.
  begin_standalone_oauth(f.services(), 3, account(core::OAuthProvider::Google));
  testing::settle(f.ctx);
  // The count is still one, so the third sign-in was not refused: the first released its claim on
  // ending.
  EXPECT_EQ(f.results().size(), 1u);
}

TEST(SignInTask, NoConsentWithinThreeHundredSecondsClosesTheListener) {
  Fixture f;
  begin_standalone_oauth(f.services(), 5, account(core::OAuthProvider::Google));
  testing::settle(f.ctx);
  // Kept now because the listener's port is known only from the URL, and it is needed after the
  // timeout.
  const auto redirect_uri = query_of(f.authorize_url().value()).at("redirect_uri");
  // Probes both sides of the limit: at 299 s nothing is reported, and one more second reaches 300
  // s and ends the wait.
  f.clock.advance(kSignInDeadline - std::chrono::seconds(1));
  testing::settle(f.ctx);
  EXPECT_TRUE(f.results().empty());
  f.clock.advance(std::chrono::seconds(1));
  testing::settle(f.ctx);
  ASSERT_EQ(f.results().size(), 1u);
  EXPECT_EQ(f.results()[0],
            (ev::TaskResult{
                5, false, "standalone OAuth timed out waiting for browser consent (fail-closed)"}));
  auto b = core::spawn(f.ctx.get_executor(), browse(redirect_uri, "/?code=late&state=x"));
  auto answer = testing::drive(f.ctx, b);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, "");  // refused: nobody listens any more
  EXPECT_TRUE(f.endpoint->forms.empty());
  EXPECT_TRUE(f.store->puts.empty());
}

TEST(SignInTask, ExchangeFailureAndClosedHandOver) {
  {
    Fixture f;
    // The endpoint records the request and then fails it, so consent succeeds and only the code
    // exchange goes wrong.
    f.endpoint->token_error = auth::AuthError::oauth("invalid_grant", "code expired");
    begin_standalone_oauth(f.services(), 8, account(core::OAuthProvider::Google));
    testing::settle(f.ctx);
    f.consent();
    ASSERT_EQ(f.results().size(), 1u);
    EXPECT_EQ(*f.results()[0].error,
              "standalone OAuth exchange failed: OAuth error response: invalid_grant \u2014 code "
              "expired");
    EXPECT_TRUE(f.store->puts.empty());
  }
  {
    Fixture f;
    // Taken before the reset because services() dereferences the channel. The copied sender
    // survives while its receiver is gone, so the send fails.
    auto services = f.services();
    f.hand_over.reset();  // the read loop has ended
    begin_standalone_oauth(services, 9, account(core::OAuthProvider::Google));
    testing::settle(f.ctx);
    f.consent();
    ASSERT_EQ(f.results().size(), 1u);
    EXPECT_EQ(*f.results()[0].error,
              "standalone OAuth completed but engine is shutting down (token stored)");
    // A failed hand-over does not undo the write; the tokens stay stored.
    EXPECT_TRUE(f.store->map.contains("acct-1"));
  }
}

// Refresh token, expiry and scopes are fixed, so two records differ only in the access token and
// the subject ids given.
OAuthTokens tokens(std::string access, std::optional<std::string> tid,
                   std::optional<std::string> oid) {
  return OAuthTokens{std::move(access), "rt", auth::SysNanos(std::chrono::seconds(2'000'000'000)),
                     {"s"}, std::move(tid), std::move(oid)};
}

Result<void, std::string> persist(MemoryStore& store, ConsentOutcome outcome) {
  asio::io_context ctx;
  auto out = testing::run_now(ctx, persist_after_consent(store, "acct-1", std::move(outcome)));
  // EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void.
  EXPECT_TRUE(out && *out);
  return std::move(**out);
}

TEST(PersistAfterConsent, StoredSubjectOfAnotherDirectoryIsRefusedAndLeftAlone) {
  MemoryStore store;
  const OAuthTokens earlier = tokens("old", "t-old", "o-old");
  // Placed directly in the map, so puts lists only writes made by the code under test.
  store.map["acct-1"] = earlier;
  auto r = persist(store, ConsentOutcome(tokens("new", "t-new", "o-new")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "[identity-mismatch] This sign-in belongs to a different Microsoft tenant or directory "
            "account. Nothing was saved.");
  EXPECT_EQ(store.map.at("acct-1"), earlier);
  // Empty because the refusal comes before any write; the old record was not merely restored.
  EXPECT_TRUE(store.puts.empty());
  // The same directory account signs in again.
  EXPECT_TRUE(persist(store, ConsentOutcome(tokens("new", "t-old", "o-old"))));
  EXPECT_EQ(store.map.at("acct-1").access_token, "new");
}

TEST(PersistAfterConsent, UnverifiedWriteIsTakenBack) {
  const std::string text =
      "standalone OAuth token persist failed: I/O error: token persist could not be verified for "
      "account 'acct-1' (fail-closed)";
  {
    MemoryStore store;  // the read-back differs: nothing was there before, so nothing stays
    // The first read finds no record and so has nothing to alter. After the write the read-back
    // gives "new-altered" instead of "new", and with no earlier record the account is removed.
    store.alter_reads = true;
    auto r = persist(store, ConsentOutcome(tokens("new", std::nullopt, std::nullopt)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
    EXPECT_FALSE(store.map.contains("acct-1"));
    EXPECT_EQ(store.removed, std::vector<std::string>{"acct-1"});
  }
  {
    MemoryStore store;  // the write is lost: the earlier record is put back
    const OAuthTokens earlier = tokens("old", std::nullopt, std::nullopt);
    store.map["acct-1"] = earlier;
    // The new record is noted in puts but never reaches the map, so the read-back still gives
    // "old" and the comparison with "new" fails.
    store.drop_writes = true;
    auto r = persist(store, ConsentOutcome(tokens("new", std::nullopt, std::nullopt)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
    // The first put is the attempted write and the second restores the earlier record. Nothing is
    // removed, since a record existed before.
    ASSERT_EQ(store.puts.size(), 2u);
    EXPECT_EQ(store.puts[1], earlier);
    EXPECT_TRUE(store.removed.empty());
  }
  {
    MemoryStore store;
    // Already the read before the write fails, so no put happens and there is nothing to take
    // back.
    store.fail_reads = true;
    auto r = persist(store, ConsentOutcome(tokens("new", std::nullopt, std::nullopt)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "standalone OAuth stored identity read failed: keychain error: read failed "
              "(fail-closed)");
    EXPECT_TRUE(store.puts.empty());
  }
}

}  // namespace
}  // namespace orlin::signin
