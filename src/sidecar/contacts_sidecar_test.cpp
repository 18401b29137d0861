/*
 * Drives single contact cycles against a real SQLite store and scripted provider replies, then
 * checks the pacing helpers the loop relies on. The fixture seeds four contacts and hands its
 * fakes to each cycle through a SidecarAccess. A test queues replies, runs a cycle to its end, and
 * compares the outcome, the remaining contacts, the saved cursor and the emitted events. Replies
 * must be queued before the cycle runs, because a request with an empty queue fails as a network
 * error. The pacing tests need no store and move a manual clock by hand.
 */
#include "sidecar/contacts_sidecar.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <map>

#include "store/sqlite_store.h"
#include "store/store_key.h"
#include "testing/async.h"
#include "testing/net_peers.h"

namespace orlin::sidecar {
namespace {

namespace asio = boost::asio;
namespace ev = core::engine_event;
using core::ContactSource;

// People answers from a queue, every URL recorded.
class PeopleScript final : public rest::gmail::HttpTransport {
 public:
  // The URL is recorded before the queue is looked at, so a request that finds no reply still
  // shows up in `urls`. Replies are used up in the order they were added.
  rest::gmail::TransportOp<rest::gmail::HttpResponse> send(rest::gmail::HttpRequest r) override {
    urls.push_back(r.url);
    if (answers.empty()) co_return fail(rest::gmail::TransportError::network("nothing scripted"));
    auto a = answers.front();
    answers.pop_front();
    co_return a;
  }
  void add(std::uint16_t status, std::string body) {
    answers.push_back(rest::gmail::HttpResponse{std::move(body), std::nullopt, status});
  }
  std::deque<Result<rest::gmail::HttpResponse, rest::gmail::TransportError>> answers;
  std::vector<std::string> urls;
};

// Hands out the one shared PeopleScript, so a test can queue replies before a cycle and read the
// URLs after it. The Graph transport is null and just counted, which lets a test prove that a
// cycle ended before asking for it.
class ScriptedNet final : public SidecarNet {
 public:
  calendar::CalDavHttpPtr calendar_http() override { return nullptr; }
  rest::gmail::HttpTransportPtr gmail_transport(auth::AccessTokenSourcePtr) override {
    return people;
  }
  rest::graph::HttpTransportPtr graph_transport(auth::AccessTokenSourcePtr) override {
    ++graph_asked;
    return nullptr;
  }
  std::shared_ptr<PeopleScript> people = std::make_shared<PeopleScript>();
  int graph_asked = 0;
};

// A set `error` wins over `scopes`, which separates a grant that could not be read from one that
// lacks the scope.
class FixedScopes final : public GrantedScopes {
 public:
  asio::awaitable<Result<std::vector<std::string>, std::string>> granted() override {
    if (error) co_return fail(*error);
    co_return scopes;
  }
  std::vector<std::string> scopes;
  std::optional<std::string> error;
};

class CountingTokens final : public auth::AccessTokenSource {
 public:
  asio::awaitable<Result<std::string, auth::AuthError>> current_access_token() override {
    co_return std::string("at");
  }
  asio::awaitable<void> invalidate_access_token() override {
    ++invalidated;
    co_return;
  }
  int invalidated = 0;
};

// The database file lies in the caller's temporary directory, which has to outlive the returned
// store.
std::unique_ptr<store::SqliteMailStore> open_store(const testing::TempDir& dir) {
  auto key = store::StoreKey::from_hex(std::string(64, 'a'));
  EXPECT_TRUE(key);
  auto s = store::SqliteMailStore::open_with_key(dir.path() / "mail.db", &*key);
  EXPECT_TRUE(s) << s.error().display();
  return std::move(*s);
}

// Builds the smallest People entry the tests need. The arguments go into the JSON unescaped, so
// they must not contain quotes or backslashes.
std::string person(std::string_view id, std::string_view email) {
  return R"({"resourceName":")" + std::string(id) + R"(","emailAddresses":[{"value":")" +
         std::string(email) + R"("}]})";
}

core::Contact stored(std::string id, std::optional<std::string> provider_id, ContactSource source) {
  core::Contact c;
  c.contact_id = std::move(id);
  c.account_id = core::AccountId{"acct"};
  c.provider_id = std::move(provider_id);
  c.emails = {c.contact_id + "@x.org"};
  c.source = source;
  return c;
}

// Member order matters: `dir` is built before the store opened in it and destroyed after it, and
// `ctx` and `shared` must exist before `writer` uses them.
struct Fixture {
  testing::TempDir dir;
  core::ManualClock clock;
  asio::io_context ctx;
  writer::SharedStore shared = std::make_shared<writer::GuardedStore>(open_store(dir));
  writer::StoreWriter writer{shared, core::BlockingPool(ctx.get_executor())};
  std::shared_ptr<ScriptedNet> net = std::make_shared<ScriptedNet>();
  std::shared_ptr<FixedScopes> scopes = std::make_shared<FixedScopes>();
  std::shared_ptr<CountingTokens> tokens = std::make_shared<CountingTokens>();
  std::vector<core::EngineEvent> events;

  // The seed gives one provider id, people/old, to both a provider contact and a user contact, so
  // a delete that matched on the id alone would show. The final drain discards the change marks
  // left by seeding; otherwise they would appear in the first cycle's changed accounts.
  Fixture() {
    scopes->scopes = {"https://www.googleapis.com/auth/gmail.modify",
                      std::string(kGoogleContactsScope)};
    // The account's own contacts: two from the provider, one the user made and one learned.
    for (const auto& c : {stored("p:acct:people/1", "people/1", ContactSource::Provider),
                          stored("p:acct:people/old", "people/old", ContactSource::Provider),
                          stored("u1", "people/old", ContactSource::User),
                          stored("l1", std::nullopt, ContactSource::LearnedFromMail)}) {
      EXPECT_TRUE(shared->with_lock([&](store::MailStore& s) { return s.upsert_contact(c); }));
    }
    (void)shared->with_lock([](store::MailStore& s) { return s.drain_contacts_changed(); });
  }
  SidecarAccess access(core::OAuthProvider provider = core::OAuthProvider::Google) {
    return SidecarAccess{"acct", "me@x.org", std::nullopt, SidecarTiming{}, tokens, scopes, net,
                         provider};
  }
  // The coroutine takes its arguments by reference, so `a` and `emit` must stay alive until it has
  // finished; driving it to its end inside this function ensures that.
  CycleOutcome cycle(SidecarAccess a) {
    EmitEvent emit = [this](core::EngineEvent e) { events.push_back(std::move(e)); };
    auto h = core::spawn(ctx.get_executor(), contacts_cycle_notify(a, writer, emit, clock));
    auto out = testing::drive(ctx, h);
    EXPECT_TRUE(out && *out);
    return std::move(**out);
  }
  // Keyed by contact id, so the tests can compare ids in sorted order whatever order the store
  // lists them in.
  std::map<std::string, core::Contact> contacts() {
    auto listed = shared->with_lock([](store::MailStore& s) { return s.list_contacts("acct", 1000); });
    std::map<std::string, core::Contact> out;
    for (auto& c : *listed) out[c.contact_id] = c;
    return out;
  }
  std::optional<std::string> cursor() {
    return *shared->with_lock(
        [](store::MailStore& s) { return s.get_provider_cursor("acct", "contacts"); });
  }
  // A saved cursor makes the next cycle send a sync token instead of listing everything.
  void set_cursor(const std::string& text) {
    EXPECT_TRUE(shared->with_lock(
        [&](store::MailStore& s) { return s.set_provider_cursor("acct", "contacts", text); }));
  }
};

std::vector<std::string> ids(const std::map<std::string, core::Contact>& m) {
  std::vector<std::string> out;
  for (const auto& [id, c] : m) out.push_back(id);
  return out;
}

// No cursor is saved, so the read is full: people/1 is updated, people/2 added and the unlisted
// people/old deleted. u1 shares that provider id but stays because its source is User, and l1 has
// no provider id at all.
TEST(ContactsSidecar, FirstCycleListsEverythingAndDeletesOnlyUnlistedProviderContacts) {
  Fixture f;
  f.net->people->add(200, R"({"connections":[)" + person("people/1", "one@x.org") + "," +
                              person("people/2", "two@x.org") + R"(],"nextSyncToken":"s1"})");
  auto outcome = f.cycle(f.access());
  const auto* synced = std::get_if<cycle_outcome::Synced>(&outcome);
  ASSERT_TRUE(synced);
  // Several contacts changed, yet the account is named once.
  EXPECT_EQ(synced->changed_accounts, std::vector<std::string>{"acct"});
  const auto now = f.contacts();
  EXPECT_EQ(ids(now), (std::vector<std::string>{"l1", "p:acct:people/1", "p:acct:people/2", "u1"}));
  EXPECT_EQ(now.at("p:acct:people/2").source, ContactSource::Provider);
  EXPECT_EQ(now.at("p:acct:people/2").emails, std::vector<std::string>{"two@x.org"});
  EXPECT_EQ(f.cursor(), "s1");
  ASSERT_FALSE(f.events.empty());
  EXPECT_EQ(f.events.front(),
            core::EngineEvent(ev::ProviderCapabilityStatus{
                core::AccountId{"acct"}, core::ProviderCapability::Contacts,
                core::CapabilityState::Syncing, std::nullopt, std::nullopt}));
}

// The first reply rejects the saved token and the second answers the full read that follows, so
// one cycle makes two requests.
TEST(ContactsSidecar, ExpiredSyncTokenReadsAgainInFullWithinTheCycle) {
  Fixture f;
  f.set_cursor("old-token");
  f.net->people->add(400, R"({"error":{"details":[{"reason":"EXPIRED_SYNC_TOKEN"}]}})");
  f.net->people->add(200, R"({"connections":[)" + person("people/1", "one@x.org") +
                              R"(],"nextSyncToken":"fresh"})");
  ASSERT_TRUE(std::holds_alternative<cycle_outcome::Synced>(f.cycle(f.access())));
  ASSERT_EQ(f.net->people->urls.size(), 2u);
  EXPECT_NE(f.net->people->urls[0].find("syncToken=old-token"), std::string::npos);
  // The retry must not carry the token again, or it would ask for the same refused position.
  EXPECT_EQ(f.net->people->urls[1].find("syncToken="), std::string::npos);
  // people/old goes although no reply names it as deleted, because the second read is a full one.
  EXPECT_EQ(ids(f.contacts()), (std::vector<std::string>{"l1", "p:acct:people/1", "u1"}));
  EXPECT_EQ(f.cursor(), "fresh");
}

TEST(ContactsSidecar, IncrementalCycleDeletesOnlyWhatTheProviderRemoved) {
  Fixture f;
  f.set_cursor("t1");
  f.net->people->add(
      200, R"({"connections":[{"resourceName":"people/old","metadata":{"deleted":true}}],)"
           R"("nextSyncToken":"t2"})");
  ASSERT_TRUE(std::holds_alternative<cycle_outcome::Synced>(f.cycle(f.access())));
  // people/1 was not listed but stays; the user's contact with the same provider id stays.
  EXPECT_EQ(ids(f.contacts()), (std::vector<std::string>{"l1", "p:acct:people/1", "u1"}));
  EXPECT_EQ(f.cursor(), "t2");

  // Nothing changed: nothing listed or deleted, the new cursor kept, nobody to tell.
  f.net->people->add(200, R"({"nextSyncToken":"t3"})");
  auto outcome = f.cycle(f.access());
  ASSERT_TRUE(std::holds_alternative<cycle_outcome::Synced>(outcome));
  // The first cycle's drain already took its change mark, and saving a new cursor adds none.
  EXPECT_TRUE(std::get<cycle_outcome::Synced>(outcome).changed_accounts.empty());
  EXPECT_EQ(f.cursor(), "t3");
}

// Three ways a cycle ends without writing contacts, each with its own fixture so that no cursor,
// event or reply carries over.
TEST(ContactsSidecar, ScopesAndReadFailures) {
  {
    Fixture f;  // Microsoft without Contacts.Read: nothing is read
    f.scopes->scopes = {"https://graph.microsoft.com/Mail.ReadWrite", "offline_access"};
    EXPECT_TRUE(std::holds_alternative<cycle_outcome::ScopeNotGranted>(
        f.cycle(f.access(core::OAuthProvider::M365))));
    EXPECT_EQ(f.net->graph_asked, 0);
    // The cycle itself sends nothing here; the NotConnected status comes from the loop in
    // run_contacts_sidecar, which this test does not run.
    EXPECT_TRUE(f.events.empty());
  }
  {
    Fixture f;
    f.scopes->error = "no stored OAuth token for this account";
    auto outcome = f.cycle(f.access());
    // An unreadable grant is an error, not a missing scope. The last field is false: no token was
    // refused, so there is none to drop.
    EXPECT_EQ(std::get<CycleError>(outcome),
              (CycleError{"could not read the account's granted scopes: no stored OAuth token for "
                          "this account",
                          "auth", false}));
  }
  {
    Fixture f;  // the provider refuses the token: the cursor stays, the token is to be dropped
    f.set_cursor("keep");
    f.net->people->add(401, "{}");
    auto outcome = f.cycle(f.access());
    const auto& e = std::get<CycleError>(outcome);
    EXPECT_EQ(e.error_class, "auth");
    // The cycle only sets this flag; dropping the token is left to the loop.
    EXPECT_TRUE(e.invalidate_token);
    EXPECT_EQ(f.cursor(), "keep");
    EXPECT_EQ(f.contacts().size(), 4u);
  }
}

// The delay is the base times 2^(n-1), held at 300 seconds: failure 9 gives 2^8 = 256, and failure
// 10 would give 512 and is capped. Zero failures count as one, and UINT32_MAX checks that a huge
// exponent still lands on the ceiling.
TEST(SidecarPacing, BackoffDoublesToItsCeilingWithoutJitter) {
  const SidecarTiming t;
  using std::chrono::seconds;
  const std::pair<std::uint32_t, core::Clock::Duration> cases[] = {
      {0, seconds(1)},   {1, seconds(1)},   {2, seconds(2)},
      {9, seconds(256)}, {10, seconds(300)}, {UINT32_MAX, seconds(300)}};
  for (const auto& [failures, delay] : cases) EXPECT_EQ(backoff(t, failures), delay) << failures;
  SidecarTiming zero;
  zero.backoff_base = core::Clock::Duration::zero();
  // Doubling zero stays zero, so a floor of one millisecond keeps a failing loop from retrying
  // with no pause.
  EXPECT_EQ(backoff(zero, 5), std::chrono::milliseconds(1));
}

// A wait of 150 seconds is cut into slices of 60, 60 and 30. The status is repeated after the
// first two, and the last ends silently, leaving the next status to the caller.
TEST(SidecarPacing, IdleRepeatsTheStatusAfterEachSliceButTheLast) {
  core::ManualClock clock;
  asio::io_context ctx;
  std::vector<core::EngineEvent> events;
  EmitEvent emit = [&](core::EngineEvent e) { events.push_back(std::move(e)); };
  SidecarAccess access{"acct", "", std::nullopt, SidecarTiming{}, nullptr, nullptr, nullptr,
                       core::OAuthProvider::Google};
  auto h = core::spawn(ctx.get_executor(),
                       idle(clock, access, emit, std::chrono::seconds(150),
                            core::ProviderCapability::Contacts, core::CapabilityState::Error, 7,
                            std::string("network")));
  // Lets the coroutine reach its first sleep before the clock moves; an earlier advance would not
  // count towards that slice.
  testing::settle(ctx);
  clock.advance(std::chrono::seconds(60));
  testing::settle(ctx);
  EXPECT_EQ(events.size(), 1u);
  clock.advance(std::chrono::seconds(60));
  testing::settle(ctx);
  // At 120 seconds the second repeat is due but 30 seconds remain, so the wait must not have
  // ended.
  EXPECT_FALSE(h.try_join());
  clock.advance(std::chrono::seconds(30));
  EXPECT_TRUE(testing::settle(ctx, h));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], core::EngineEvent(ev::ProviderCapabilityStatus{
                           core::AccountId{"acct"}, core::ProviderCapability::Contacts,
                           core::CapabilityState::Error, 7, "network"}));
  // A zero wait ends without the clock moving and sends no status, so the count stays at the two
  // events from before.
  auto none = core::spawn(ctx.get_executor(),
                          idle(clock, access, emit, core::Clock::Duration::zero(),
                               core::ProviderCapability::Contacts, core::CapabilityState::Ok,
                               std::nullopt, std::nullopt));
  EXPECT_TRUE(testing::settle(ctx, none));
  EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace orlin::sidecar
