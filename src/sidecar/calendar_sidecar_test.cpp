/*
 * Runs the calendar sidecar against an in-process HTTPS fake of the Google and Graph event feeds,
 * then checks the stored rows, the cursor row, the requests made and the events emitted. A fixture
 * joins the fake, a store in a temporary directory, a manual clock and scripted scopes and tokens;
 * requests to the public hosts are redirected to loopback over real TLS. Most tests change the
 * fake or the clock, run one cycle and compare. The loop tests spawn the endless task instead, run
 * it until it sleeps on the manual clock, advance the clock, and abort the task before the fixture
 * goes away.
 */
#include "sidecar/calendar_sidecar.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>

#include "calendar_sync/config.h"
#include "store/sqlite_store.h"
#include "store/store_key.h"
#include "testing/async.h"
#include "testing/https_service.h"
#include "testing/net_peers.h"

namespace orlin::sidecar {
namespace {

namespace asio = boost::asio;
namespace ev = core::engine_event;
using core::CalendarSyncState;
using core::CapabilityState;
using core::ProviderCapability;
using testing::HttpExchange;
using testing::ScriptedReply;

// Both roots are written without a trailing slash, since the redirect in LoopbackHttp adds the
// slash when it compares and keeps the rest of the URL when it replaces. The fake also builds its
// Graph links from the first one, so those links match the redirect again.
const std::string kGraphRoot = "https://graph.microsoft.com";
const std::string kGoogleRoot = "https://www.googleapis.com";

// One event as the fake provider holds it. A cancelled meeting stays listed (Google with
// status "cancelled" when deleted events are asked for, Graph with "isCancelled"); a deleted
// one is only reported to reads from a cursor.
struct FakeEvent {
  enum class State { Live, Cancelled, Deleted };
  std::string id;
  std::string subject;
  std::string start;  // "2023-11-20T10:00:00"
  std::string end;
  State state = State::Live;
  // The fake's change counter as it stood at this event's last change. A read from cursor "v3"
  // lists the events whose version is above 3.
  std::uint64_t version = 0;
  bool bad_start = false;  // a start the readers cannot read as a time
};

// The Google Calendar events list and the Graph calendar view delta query, written from
// their public documentation: paged answers, a sync token or delta link on the last page,
// reads from a cursor listing what changed since it, 410 once a cursor has expired, and 401
// for any other bearer than the account's.
class FakeCalendarApi {
 public:
  // Replaces the whole event, so a put also brings a deleted or cancelled event back to Live and
  // clears a bad start. The counter is raised before it is stored, so versions begin at 1 and 0
  // stays free to mean a whole listing. After three puts the versions are 1, 2 and 3 and the next
  // cursor is "v3".
  void put(std::string id, std::string subject, std::string start, std::string end) {
    std::lock_guard l(mutex_);
    auto& e = events_[id];
    e = FakeEvent{
        id,        std::move(subject), std::move(start), std::move(end), FakeEvent::State::Live,
        ++version_};
  }
  void set_state(const std::string& id, FakeEvent::State state) {
    std::lock_guard l(mutex_);
    // The id is written too because indexing the map creates a blank event for an unknown id, and
    // the answers take the id from the event, not from the map key.
    events_[id].id = id;
    events_[id].state = state;
    events_[id].version = ++version_;
  }
  // Expects an event that was put before: unlike set_state it does not fill in the id. The version
  // goes up so that reads from a cursor see the change as well.
  void set_bad_start(const std::string& id) {
    std::lock_guard l(mutex_);
    events_[id].bad_start = true;
    events_[id].version = ++version_;
  }
  // Every cursor handed out so far is gone.
  void expire_cursors() {
    std::lock_guard l(mutex_);
    // Cursors are told apart by the version they carry, so one handed out after this call but
    // before the next change has the same number and is refused as well. A test that expects the
    // next cursor to be good has to change an event in between.
    expired_through_ = version_;
  }
  // The next `n` answers are `status` with an empty JSON body.
  void fail_next(int n, int status) {
    std::lock_guard l(mutex_);
    failures_ = n;
    failure_status_ = status;
  }
  // The cursor a read ending now would hand out.
  std::string google_token() {
    std::lock_guard l(mutex_);
    return "v" + std::to_string(version_);
  }
  // Has to match, character for character, the delta link that graph() puts on its last page,
  // because the tests compare it with the cursor text in the store. The same holds for
  // google_token() and the sync token of google().
  std::string graph_link() {
    std::lock_guard l(mutex_);
    return kGraphRoot + "/v1.0/me/calendarView/delta?$deltatoken=v" + std::to_string(version_);
  }

  // Takes the lock once for the whole answer, so that a page and its cursor come from one state.
  // The private helpers rely on this and do not lock; calling google_token() or graph_link() from
  // them would lock a non-recursive mutex twice.
  ScriptedReply handle(const HttpExchange& ex) {
    std::lock_guard l(mutex_);
    if (ex.header("Authorization") != "Bearer at") return ScriptedReply::json(401, "{}");
    // Checked after the bearer, so a request with a wrong token gets its 401 without using up a
    // scripted failure. A scripted failure comes before routing and cursor checks and replaces
    // whatever the answer would have been.
    if (failures_ > 0) {
      --failures_;
      return ScriptedReply::json(failure_status_, "{}");
    }
    const auto q = ex.target.find('?');
    const std::string path = ex.target.substr(0, q);
    const auto params = query(q == std::string::npos ? "" : ex.target.substr(q + 1));
    if (path == "/calendar/v3/calendars/primary/events") return google(params);
    if (path == "/v1.0/me/calendarView/delta") return graph(params);
    return ScriptedReply::json(404, "{}");
  }

 private:
  using Params = std::map<std::string, std::string>;

  // Splits at "&" and at the first "=" of each part, without percent-decoding, so names such as
  // "$deltatoken" are found only when sent literally. "a=1&b" gives a with "1" and b with an empty
  // value; a repeated name keeps its last value, and an empty text gives an empty map.
  static Params query(const std::string& text) {
    Params out;
    std::size_t at = 0;
    while (at < text.size()) {
      auto amp = text.find('&', at);
      if (amp == std::string::npos) amp = text.size();
      const auto part = text.substr(at, amp - at);
      const auto eq = part.find('=');
      out[part.substr(0, eq)] = eq == std::string::npos ? "" : part.substr(eq + 1);
      at = amp + 1;
    }
    return out;
  }

  // The page of the events changed since `since` (0: a whole listing) from `offset`.
  std::vector<FakeEvent> page(std::uint64_t since, std::size_t offset, bool& more) const {
    std::vector<FakeEvent> listed;
    for (const auto& [id, e] : events_) {
      // A whole listing leaves deleted events out, while a read from a cursor includes them so
      // that the reader learns of the removal. Cancelled events pass in both cases. The map keeps
      // the events in id order, which makes an offset mean the same place on the next page as long
      // as nothing changes in between.
      if (since == 0 ? e.state != FakeEvent::State::Deleted : e.version > since) {
        listed.push_back(e);
      }
    }
    // With three events and pages of two, offset 0 gives 2 < 3, so another page follows; offset 2
    // gives 4 < 3, which is false, so that page is the last.
    more = offset + kPageSize < listed.size();
    const auto end = std::min(listed.size(), offset + kPageSize);
    // Both ends are capped at the list's size, so an offset past the end yields an empty page
    // instead of iterators outside the vector.
    return {listed.begin() + static_cast<std::ptrdiff_t>(std::min(offset, listed.size())),
            listed.begin() + static_cast<std::ptrdiff_t>(end)};
  }

  bool expired(const std::string& token) const {
    // Drops the leading "v" and compares the number: after expiry at version 3, "v3" is refused
    // and "v4" is accepted. "v0" counts as expired from the start, which suits the fake, as a
    // since value of 0 would otherwise turn a cursor read into a whole listing.
    return std::stoull(token.substr(1)) <= expired_through_;
  }

  ScriptedReply google(const Params& p) {
    std::uint64_t since = 0;
    std::size_t offset = 0;
    // A page token has the form "since.offset": "0.2" continues a whole listing at the third
    // event, and "3.2" does the same for the changes after version 3. It carries the since value
    // because otherwise the second page of a cursor read would fall back to a whole listing. It is
    // looked at first, so other parameters repeated along with it do not matter.
    if (p.contains("pageToken")) {
      const auto& t = p.at("pageToken");
      since = std::stoull(t.substr(0, t.find('.')));
      offset = std::stoul(t.substr(t.find('.') + 1));
    } else if (p.contains("syncToken")) {
      if (expired(p.at("syncToken"))) {
        return ScriptedReply::json(
            410,
            R"({"error":{"errors":[{"domain":"global","reason":"fullSyncRequired",)"
            R"("message":"Sync token is no longer valid, a full sync is required."}],)"
            R"("code":410,"message":"Sync token is no longer valid, a full sync is required."}})");
      }
      since = std::stoull(p.at("syncToken").substr(1));
    } else if (!p.contains("timeMin") || !p.contains("timeMax")) {
      // A read with neither token must name a window. The bounds are required but not applied: the
      // fake lists its events whatever their times, so tests have to choose event times that suit
      // the window.
      return ScriptedReply::json(400, "{}");
    }
    bool more = false;
    std::string items;
    for (const auto& e : page(since, offset, more)) {
      if (!items.empty()) items += ",";
      // Google reports cancelled and deleted events alike, with an id and a status but no times.
      // In a whole listing this branch is reached by cancelled events alone, since page() has
      // already left the deleted ones out.
      if (e.state != FakeEvent::State::Live) {
        items += R"({"kind":"calendar#event","id":")" + e.id + R"(","status":"cancelled"})";
        continue;
      }
      // Ids, subjects and times are pasted into the JSON without escaping, so test data must not
      // contain quotes or backslashes. A bad start swaps the time for the word "soon" and leaves
      // the JSON well formed, so that one event is unreadable and not the whole page.
      items += R"({"kind":"calendar#event","id":")" + e.id +
               R"(","status":"confirmed","etag":"\")" + std::to_string(e.version) +
               R"(\"","summary":")" + e.subject + R"(","start":{"dateTime":")" +
               (e.bad_start ? "soon" : e.start + "Z") + R"("},"end":{"dateTime":")" + e.end +
               R"(Z"}})";
    }
    std::string body = R"({"kind":"calendar#events","items":[)" + items + "]";
    if (more) {
      body += R"(,"nextPageToken":")" + std::to_string(since) + "." +
              std::to_string(offset + kPageSize) + "\"";
    } else {
      // The sync token appears on the last page only, so a reader that stops early has no new
      // cursor to keep. It names the current version, so the next read lists what changes after
      // this point.
      body += R"(,"nextSyncToken":"v)" + std::to_string(version_) + "\"";
    }
    return ScriptedReply::json(200, body + "}");
  }

  // Follows the same steps as google() with Graph's parameter names. The visible difference is in
  // the items: a deleted event becomes an "@removed" entry, while a cancelled one keeps its
  // subject and times and is marked by "isCancelled".
  ScriptedReply graph(const Params& p) {
    std::uint64_t since = 0;
    std::size_t offset = 0;
    if (p.contains("$skiptoken")) {
      const auto& t = p.at("$skiptoken");
      since = std::stoull(t.substr(0, t.find('.')));
      offset = std::stoul(t.substr(t.find('.') + 1));
    } else if (p.contains("$deltatoken")) {
      if (expired(p.at("$deltatoken"))) {
        return ScriptedReply::json(
            410, R"({"error":{"code":"SyncStateNotFound","message":"The sync state generation)"
                 R"( is not found. Please re-start the delta sync."}})");
      }
      since = std::stoull(p.at("$deltatoken").substr(1));
    } else if (!p.contains("startDateTime") || !p.contains("endDateTime")) {
      return ScriptedReply::json(400, "{}");
    }
    bool more = false;
    std::string items;
    for (const auto& e : page(since, offset, more)) {
      if (!items.empty()) items += ",";
      if (e.state == FakeEvent::State::Deleted) {
        items += R"({"id":")" + e.id + R"(","@removed":{"reason":"deleted"}})";
        continue;
      }
      // Graph gives times without an offset, with seven fractional digits and the zone in a field
      // of its own, where the Google answer ends the time in "Z". Both forms stand for the same
      // UTC instant, so the tests can expect the same stored times from either provider.
      items += R"({"id":")" + e.id + R"(","subject":")" + e.subject + R"(","isCancelled":)" +
               (e.state == FakeEvent::State::Cancelled ? "true" : "false") +
               R"(,"start":{"dateTime":")" + (e.bad_start ? "soon" : e.start + ".0000000") +
               R"(","timeZone":"UTC"},"end":{"dateTime":")" + e.end +
               R"(.0000000","timeZone":"UTC"}})";
    }
    std::string body =
        R"({"@odata.context":"https://graph.microsoft.com/v1.0/$metadata","value":[)" + items + "]";
    // The next and delta links are absolute URLs on the public Graph host, as the reader expects
    // them. They come back through LoopbackHttp, which must therefore rewrite each request and not
    // just the first one.
    const std::string link = kGraphRoot + "/v1.0/me/calendarView/delta?";
    if (more) {
      body += R"(,"@odata.nextLink":")" + link + "$skiptoken=" + std::to_string(since) + "." +
              std::to_string(offset + kPageSize) + "\"";
    } else {
      body += R"(,"@odata.deltaLink":")" + link + "$deltatoken=v" + std::to_string(version_) + "\"";
    }
    return ScriptedReply::json(200, body + "}");
  }

  // Small enough that the fixture's three events need two pages, so an ordinary first cycle
  // already exercises paging. The request counts the tests expect depend on it.
  static constexpr std::size_t kPageSize = 2;
  std::mutex mutex_;
  std::map<std::string, FakeEvent> events_;
  std::uint64_t version_ = 0;
  std::uint64_t expired_through_ = 0;  // cursors "v0" up to "v<this>" are gone
  int failures_ = 0;
  int failure_status_ = 0;
};

// The account's calendar transport: the real TLS transport under a trust that accepts the
// test authority, with the public hosts the readers address sent to the fake on loopback.
class LoopbackHttp final : public calendar::CalDavHttp {
 public:
  LoopbackHttp(calendar::CalDavHttpPtr inner, std::uint16_t port)
      : inner_(std::move(inner)), origin_("https://127.0.0.1:" + std::to_string(port)) {}
  asio::awaitable<calendar::CalResult<calendar::CalDavHttpResponse>> request(
      std::string method, std::string url, calendar::HttpHeaders headers,
      std::optional<std::string> body) override {
    for (const auto& root : {kGraphRoot, kGoogleRoot}) {
      if (url.starts_with(root + "/")) url = origin_ + url.substr(root.size());
    }
    co_return co_await inner_->request(std::move(method), std::move(url), std::move(headers),
                                       std::move(body));
  }

 private:
  calendar::CalDavHttpPtr inner_;
  std::string origin_;
};

class LoopbackNet final : public SidecarNet {
 public:
  LoopbackNet(auth::AccountTrustPtr trust, std::uint16_t port)
      : trust_(std::move(trust)), port_(port) {}
  calendar::CalDavHttpPtr calendar_http() override {
    // Counted so that a test can show that a cycle without the scope does not even ask for a
    // transport.
    ++calendar_asked;
    return std::make_shared<LoopbackHttp>(TlsSidecarNet(trust_).calendar_http(), port_);
  }
  // The mail transports are null here, so a test whose grant leads a cycle to use one needs a net
  // of its own.
  rest::gmail::HttpTransportPtr gmail_transport(auth::AccessTokenSourcePtr) override {
    return nullptr;
  }
  rest::graph::HttpTransportPtr graph_transport(auth::AccessTokenSourcePtr) override {
    return nullptr;
  }
  int calendar_asked = 0;

 private:
  auth::AccountTrustPtr trust_;
  std::uint16_t port_;
};

// Answers from its public fields at the time of each call, so a test can change the grant or set
// an error after the sidecar has been given this object. A set error wins over the scopes.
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
    if (error) co_return fail(*error);
    // This is the one bearer the fake accepts; change it here and in FakeCalendarApi::handle
    // together, or the requests end in 401.
    co_return std::string("at");
  }
  asio::awaitable<void> invalidate_access_token() override {
    ++invalidated;
    co_return;
  }
  std::optional<auth::AuthError> error;
  int invalidated = 0;
};

std::unique_ptr<store::SqliteMailStore> open_store(const testing::TempDir& dir) {
  auto key = store::StoreKey::from_hex(std::string(64, 'a'));
  EXPECT_TRUE(key);
  auto s = store::SqliteMailStore::open_with_key(dir.path() / "mail.db", &*key);
  EXPECT_TRUE(s) << s.error().display();
  return std::move(*s);
}

// Milliseconds since the epoch, the unit of the cursor's full_ms and of the row times. The manual
// clock stands still until a test advances it, so a value read before or after a cycle equals that
// cycle's start, and tests can compare it exactly.
std::int64_t wall_ms(const core::ManualClock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch())
      .count();
}

constexpr std::int64_t kHour = 3'600'000;
// Where the sidecar of mail account "acct" keeps its calendar.
const std::string kCalendar = "sidecar:acct:calendar";

// The order of the members matters, as they are built from top to bottom and destroyed in reverse.
// The leaf needs the authority, the service needs the leaf and calls into the fake, the writer
// needs the store and the context, and the net needs the trust and the service's port. The emit
// callback and the service's handler keep a pointer to the fixture, so it must stay in place while
// they are in use.
struct Fixture {
  testing::TestPki pki = testing::TestPki::make("Calendar Sidecar");
  testing::TestCert leaf = [this] {
    testing::CertSpec s;
    s.ip_addresses = {"127.0.0.1"};
    return pki.leaf(s, true);
  }();
  FakeCalendarApi api;
  testing::HttpsService service{leaf, [this](const HttpExchange& ex) { return api.handle(ex); }};
  testing::TempDir dir;
  core::ManualClock clock;
  asio::io_context ctx;
  writer::SharedStore shared = std::make_shared<writer::GuardedStore>(open_store(dir));
  writer::StoreWriter writer{shared, core::BlockingPool(ctx.get_executor())};
  std::shared_ptr<LoopbackNet> net = std::make_shared<LoopbackNet>(trust(), service.port());
  std::shared_ptr<FixedScopes> scopes = std::make_shared<FixedScopes>();
  std::shared_ptr<CountingTokens> tokens = std::make_shared<CountingTokens>();
  core::OAuthProvider provider = core::OAuthProvider::Google;
  std::vector<core::EngineEvent> events;

  // Grants exactly the calendar scope the provider needs besides "openid" and puts three events,
  // which get versions 1 to 3. A first full read therefore hands out cursor "v3".
  explicit Fixture(core::OAuthProvider p = core::OAuthProvider::Google) : provider(p) {
    scopes->scopes = {"openid", p == core::OAuthProvider::Google ? std::string(kGoogleCalendarScope)
                                                                 : "Calendars.Read"};
    api.put("e1", "Standup", "2023-11-20T09:00:00", "2023-11-20T09:15:00");
    api.put("e2", "Review", "2023-11-21T14:00:00", "2023-11-21T15:00:00");
    api.put("e3", "Lunch", "2023-11-22T12:00:00", "2023-11-22T13:00:00");
  }
  // Adds the test authority's root as the account's own CA; without it the TLS transport would
  // refuse the loopback service's certificate.
  auth::AccountTrustPtr trust() const {
    auth::AccountTrustWire w;
    w.custom_ca_pem = pki.root.pem();
    return std::make_shared<const auth::AccountTrust>(*auth::AccountTrust::from_wire(w));
  }
  // Builds a new value on each call, but the tokens, scopes and net inside are shared pointers to
  // the fixture's objects. What a test changes on them reaches a sidecar that was started earlier.
  SidecarAccess access() {
    return SidecarAccess{"acct", "me@x.org", "Me", SidecarTiming{}, tokens, scopes, net, provider};
  }
  EmitEvent emit() {
    return [this](core::EngineEvent e) { events.push_back(std::move(e)); };
  }
  // Runs one cycle to its end with the window the sidecar uses, 30 days back and 90 days ahead of
  // the manual clock. The clock does not move meanwhile. Cursor, rows, requests and emitted events
  // carry over to the next call, so tests of several cycles count from the first one.
  CycleOutcome cycle() {
    const auto window = calendar_sync::span_window_at(wall_ms(clock), 30, 90);
    // The cycle borrows these; they live until it has finished.
    const SidecarAccess a = access();
    const EmitEvent e = emit();
    auto h = core::spawn(ctx.get_executor(), calendar_cycle_notify(a, writer, window, e, clock));
    auto out = testing::drive(ctx, h);
    EXPECT_TRUE(out && *out);
    return std::move(**out);
  }
  template <class F>
  auto store(F f) {
    return shared->with_lock(f);
  }
  // The account's stored events, by id.
  std::map<std::string, store::CalendarEventRecord> stored() {
    // Looks at the sidecar's own calendar alone and sets no time bounds, so a row outside the
    // window would show up too. Sorting by id frees the comparisons from the order in which the
    // store returns rows.
    auto rows = store([](store::MailStore& s) {
      return s.list_calendar_events(kCalendar, std::nullopt, std::nullopt);
    });
    EXPECT_TRUE(rows);
    std::map<std::string, store::CalendarEventRecord> out;
    for (auto& r : *rows) out[r.event_id] = r;
    return out;
  }
  // Returns the raw text of the row, or none when there is no row, so that tests can check the
  // exact encoding and not just its parsed value.
  std::optional<std::string> cursor() {
    return *store([](store::MailStore& s) { return s.get_provider_cursor("acct", "calendar"); });
  }
  void set_cursor(const std::string& text) {
    ASSERT_TRUE(store(
        [&](store::MailStore& s) { return s.set_provider_cursor("acct", "calendar", text); }));
  }
  // A row written before the cycle, as an earlier read left it.
  void seed_row(const std::string& id) {
    ASSERT_TRUE(store([&](store::MailStore& s) -> store::StoreResult<void> {
      if (auto r = s.upsert_calendar_account(provider_calendar_account(access(), 1)); !r) return r;
      store::CalendarEventRecord row;
      row.event_id = id;
      row.account_id = kCalendar;
      row.subject = "seeded";
      row.start_ms = wall_ms(clock) + 24 * kHour;
      row.end_ms = row.start_ms + kHour;
      // Stamped an hour before the current time and starting a day ahead, the row lies inside the
      // window but below the sweep's cut-off. A complete full read deletes it unless the provider
      // lists it; a read of changes leaves it alone.
      row.updated_at_ms = wall_ms(clock) - kHour;
      return s.upsert_calendar_event(row);
    }));
  }
  // The cursor text this provider's reader would get back for the fake's current state.
  std::string provider_cursor() {
    return provider == core::OAuthProvider::Google ? api.google_token() : api.graph_link();
  }
  // Holds the requests of all cycles so far, so a test finds a later cycle's first request after
  // those of the earlier ones, for instance at index 2 after a first cycle of two pages.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(r.target);
    return out;
  }
};

std::vector<std::string> keys(const std::map<std::string, store::CalendarEventRecord>& m) {
  std::vector<std::string> out;
  for (const auto& [id, r] : m) out.push_back(id);
  return out;
}

// Tells the reads by the window bounds in the query. Apply it to the first request of a read: the
// fake's Graph continuation links carry just a skip token, so the second page of a full read does
// not count as one.
bool is_full_read(const std::string& target) {
  return target.find("timeMin=") != std::string::npos ||
         target.find("startDateTime=") != std::string::npos;
}

const core::OAuthProvider kProviders[] = {core::OAuthProvider::Google, core::OAuthProvider::M365};

// Serves as the trace label and also as the provider text expected in the stored calendar account,
// so changing the strings changes what is checked.
std::string name(core::OAuthProvider p) {
  return p == core::OAuthProvider::Google ? "google" : "m365";
}

TEST(CalendarSidecar, FirstCycleKeepsTheReadOnlyAccountStoresTheWindowAndSweeps) {
  for (const auto p : kProviders) {
    SCOPED_TRACE(name(p));
    Fixture f(p);
    // An earlier read stored "gone", which the provider no longer lists, and the host turned
    // writes on for the sidecar's calendar account.
    f.seed_row("gone");
    ASSERT_TRUE(f.store([](store::MailStore& s) {
      auto row = *s.get_calendar_account(kCalendar);
      row->write_enabled = true;
      return s.upsert_calendar_account(*row);
    }));
    // The host's own calendar account of the same id, with an event of its own: the
    // sidecar neither rewrites it nor sweeps its event.
    store::CalendarAccountRecord host;
    host.account_id = "acct";
    host.provider = "caldav";
    host.write_enabled = true;
    host.config_json = R"({"calendar_url":"https://dav.example/alice/work/"})";
    store::CalendarEventRecord host_event;
    host_event.event_id = "mine";
    host_event.account_id = "acct";
    host_event.start_ms = wall_ms(f.clock);
    host_event.end_ms = host_event.start_ms + kHour;
    // An ancient stamp, far below the sweep's cut-off: if the sweep reached beyond the sidecar's
    // own calendar id, this event would be deleted and the check below would fail.
    host_event.updated_at_ms = 1;
    ASSERT_TRUE(f.store([&](store::MailStore& s) -> store::StoreResult<void> {
      TRY(s.upsert_calendar_account(host));
      return s.upsert_calendar_event(host_event);
    }));
    const std::int64_t start = wall_ms(f.clock);

    ASSERT_TRUE(std::holds_alternative<cycle_outcome::Synced>(f.cycle()));

    auto account = f.store([](store::MailStore& s) { return s.get_calendar_account(kCalendar); });
    ASSERT_TRUE(account && *account);
    EXPECT_EQ((*account)->provider, name(p));
    EXPECT_FALSE((*account)->write_enabled);
    EXPECT_EQ((*account)->config_json,
              R"({"mail_account_id":"acct","managed_by":"provider_sidecar"})");
    EXPECT_EQ((*account)->email, "me@x.org");
    auto host_after = f.store([](store::MailStore& s) { return s.get_calendar_account("acct"); });
    ASSERT_TRUE(host_after && *host_after);
    EXPECT_EQ(**host_after, host);
    auto mine = f.store([](store::MailStore& s) { return s.get_calendar_event("acct", "mine"); });
    ASSERT_TRUE(mine && *mine);
    EXPECT_EQ(**mine, host_event);

    const auto rows = f.stored();
    EXPECT_EQ(keys(rows), (std::vector<std::string>{"e1", "e2", "e3"}));
    EXPECT_EQ(rows.at("e2").subject, "Review");
    // 2023-11-21T14:00:00 UTC: 1,700,000,000 seconds is 2023-11-14 22:13:20, and the 575,200
    // seconds on top are 6 days, 15 hours, 46 minutes and 40 seconds. Reading the time in a local
    // zone would shift the number.
    EXPECT_EQ(rows.at("e2").start_ms, 1'700'575'200'000);
    EXPECT_GE(rows.at("e2").updated_at_ms, start);
    EXPECT_EQ(f.cursor(), R"({"full_ms":)" + std::to_string(start) + R"(,"t":")" +
                              f.provider_cursor() + R"("})");
    // Three events on pages of two: two requests, the first one a whole-window read.
    const auto targets = f.targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_TRUE(is_full_read(targets[0])) << targets[0];
    ASSERT_GE(f.events.size(), 2u);
    // The statuses name the mail account "acct", not the sidecar's calendar id, and carry no last
    // success because no cycle has finished yet.
    EXPECT_EQ(f.events[0], core::EngineEvent(ev::ProviderCapabilityStatus{
                               core::AccountId{"acct"}, ProviderCapability::Calendar,
                               CapabilityState::Syncing, std::nullopt, std::nullopt}));
    EXPECT_EQ(f.events[1],
              core::EngineEvent(ev::CalendarSyncStatus{"acct", CalendarSyncState::Syncing,
                                                       std::nullopt, std::nullopt, std::nullopt}));
  }
}

TEST(CalendarSidecar, ProviderAccountIsRewrittenOnlyWhenItDrifted) {
  Fixture f;
  const auto wanted = provider_calendar_account(f.access(), 100);
  auto ensure = [&](const store::CalendarAccountRecord& w) {
    return f.store([&](store::MailStore& s) { return ensure_calendar_account(s, w); });
  };
  auto row = [&] {
    return **f.store([](store::MailStore& s) { return s.get_calendar_account(kCalendar); });
  };
  ASSERT_TRUE(ensure(wanted));
  EXPECT_EQ(row(), wanted);
  // Identical fields: left as it is, its creation time too.
  auto later = wanted;
  // A different creation time makes a rewrite visible: had the row been written again, it would
  // now read 200 instead of 100.
  later.created_at_ms = 200;
  ASSERT_TRUE(ensure(later));
  EXPECT_EQ(row().created_at_ms, 100);
  // Another provider, writes on, other configuration: each put back.
  for (auto drift : {+[](store::CalendarAccountRecord& r) { r.provider = "caldav"; },
                     +[](store::CalendarAccountRecord& r) { r.write_enabled = true; },
                     +[](store::CalendarAccountRecord& r) { r.config_json = "{}"; }}) {
    // Each round starts from the wanted row and changes a single field, which shows that a
    // difference in that field alone is enough to trigger the rewrite. The creation time after a
    // rewrite is not checked.
    auto changed = wanted;
    drift(changed);
    ASSERT_TRUE(f.store([&](store::MailStore& s) { return s.upsert_calendar_account(changed); }));
    ASSERT_TRUE(ensure(later));
    EXPECT_EQ(row().provider, "google");
    EXPECT_FALSE(row().write_enabled);
    EXPECT_EQ(row().config_json, wanted.config_json);
  }
}

TEST(CalendarSidecar, CursorAgeDecidesBetweenAFullAndAnIncrementalRead) {
  for (const auto p : kProviders) {
    SCOPED_TRACE(name(p));
    Fixture f(p);
    ASSERT_TRUE(std::holds_alternative<cycle_outcome::Synced>(f.cycle()));
    const std::int64_t first = wall_ms(f.clock);

    // 23 hours later: only the changes. The provider deleted e1 and moved e2; a row the
    // provider never listed stays, since a read of changes never sweeps.
    f.clock.advance(std::chrono::hours(23));
    // The first cycle left cursor "v3". This deletion gets version 4 and the put below version 5,
    // so the next read lists e1 and e2 but not e3, whose version is 3. Two changes fit on one
    // page, which makes it the third request overall.
    f.api.set_state("e1", FakeEvent::State::Deleted);
    f.api.put("e2", "Review (moved)", "2023-11-21T16:00:00", "2023-11-21T17:00:00");
    f.seed_row("local-only");
    ASSERT_TRUE(std::holds_alternative<cycle_outcome::Synced>(f.cycle()));
    auto targets = f.targets();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_FALSE(is_full_read(targets[2])) << targets[2];
    auto rows = f.stored();
    EXPECT_EQ(keys(rows), (std::vector<std::string>{"e2", "e3", "local-only"}));
    EXPECT_EQ(rows.at("e2").subject, "Review (moved)");
    // The provider's cursor has moved on while full_ms still holds the time of the first cycle. If
    // a read of changes renewed it, the daily full read would be put off for as long as cycles
    // kept running.
    EXPECT_EQ(f.cursor(), R"({"full_ms":)" + std::to_string(first) + R"(,"t":")" +
                              f.provider_cursor() + R"("})");

    // Exactly 24 hours after the last full read: the whole window again, which sweeps.
    f.clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(std::holds_alternative<cycle_outcome::Synced>(f.cycle()));
    targets = f.targets();
    ASSERT_EQ(targets.size(), 4u);
    EXPECT_TRUE(is_full_read(targets[3])) << targets[3];
    EXPECT_EQ(keys(f.stored()), (std::vector<std::string>{"e2", "e3"}));
    EXPECT_EQ(f.cursor(), R"({"full_ms":)" + std::to_string(wall_ms(f.clock)) + R"(,"t":")" +
                              f.provider_cursor() + R"("})");
  }
}

TEST(CalendarSidecar, CursorChoice) {
  const std::int64_t s = 1'700'000'000'000;
  // Exactly 24 hours old, 1,700,000,000,000 less 86,400,000, which already counts as too old. The
  // other text is an hour younger, so its cursor is used, and it has an extra member that parsing
  // must ignore.
  const std::string day_old = R"({"full_ms":)" + std::to_string(s - 24 * kHour) + R"(,"t":"x"})";
  const std::string hour_short =
      R"({"full_ms":)" + std::to_string(s - 23 * kHour) + R"(,"t":"x","other":1})";
  struct Case {
    std::optional<std::string> stored;
    CursorChoice want;
  };
  // A text that does not parse gives no cursor and a time of 0, while one that parses but is too
  // old gives no cursor and keeps its own time. 9223372036854775808 is one above the largest
  // signed 64-bit value and so does not parse. Against the smallest value a plain subtraction for
  // the age would overflow; a time in the future counts as recent.
  const Case kCases[] = {
      {std::nullopt, {std::nullopt, 0}},
      {"not json", {std::nullopt, 0}},
      {R"({"full_ms":"1","t":"x"})", {std::nullopt, 0}},
      {R"({"full_ms":1.5,"t":"x"})", {std::nullopt, 0}},
      {R"({"full_ms":1,"t":7})", {std::nullopt, 0}},
      {R"({"t":"x"})", {std::nullopt, 0}},
      {R"({"full_ms":9223372036854775808,"t":"x"})", {std::nullopt, 0}},
      {R"(["full_ms",1])", {std::nullopt, 0}},
      {day_old, {std::nullopt, s - 24 * kHour}},
      {hour_short, {"x", s - 23 * kHour}},
      // Far in the past or in the future (a clock that went back): no overflow.
      {R"({"full_ms":-9223372036854775808,"t":"x"})", {std::nullopt, INT64_MIN}},
      {R"({"full_ms":9223372036854775807,"t":"y"})", {"y", INT64_MAX}},
      {R"({"full_ms":1,"t":""})", {std::nullopt, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    EXPECT_EQ(choose_calendar_cursor(c.stored, s), c.want);
  }
  EXPECT_EQ(choose_calendar_cursor(std::string(R"({"full_ms":5,"t":""})"), 6),
            (CursorChoice{"", 5}));
  EXPECT_EQ(encode_calendar_cursor({"a\"b", -3}), R"({"full_ms":-3,"t":"a\"b"})");
  EXPECT_EQ(parse_calendar_cursor(encode_calendar_cursor({"tok", 42})),
            (CalendarCursor{"tok", 42}));
}

TEST(CalendarSidecar, UnreadableCursorLeadsToAFullReadAndIsReplaced) {
  Fixture f;
  // The time is a string and not an integer, so the whole row is rejected although its "t" is a
  // string. Had the cursor been used, the first request would carry a sync token instead of the
  // window.
  f.set_cursor(R"({"full_ms":"1700000000000","t":"v1"})");
  ASSERT_TRUE(std::holds_alternative<cycle_outcome::Synced>(f.cycle()));
  EXPECT_TRUE(is_full_read(f.targets().at(0)));
  EXPECT_EQ(parse_calendar_cursor(*f.cursor()),
            (CalendarCursor{f.api.google_token(), wall_ms(f.clock)}));
}

TEST(CalendarSidecar, ExpiredCursorReadsTheWholeWindowInTheSameCycle) {
  for (const auto p : kProviders) {
    SCOPED_TRACE(name(p));
    Fixture f(p);
    ASSERT_TRUE(std::holds_alternative<cycle_outcome::Synced>(f.cycle()));
    // One hour keeps the cursor well under the 24-hour limit, so the cycle tries it and meets the
    // refusal instead of choosing a full read by age.
    f.clock.advance(std::chrono::hours(1));
    f.seed_row("stale");
    // Expire first, then change: this refuses cursors up to "v3", and the put below raises the
    // version to 4, so the cursor kept after the cycle is "v4" and is good again. Four events fill
    // exactly two pages, since 4 < 4 is false at offset 2.
    f.api.expire_cursors();
    f.api.put("e4", "New", "2023-11-23T08:00:00", "2023-11-23T09:00:00");

    ASSERT_TRUE(std::holds_alternative<cycle_outcome::Synced>(f.cycle()));
    const auto targets = f.targets();
    ASSERT_EQ(targets.size(), 5u);  // two pages, the refused cursor, two pages
    EXPECT_FALSE(is_full_read(targets[2])) << targets[2];
    EXPECT_TRUE(is_full_read(targets[3])) << targets[3];
    EXPECT_EQ(keys(f.stored()), (std::vector<std::string>{"e1", "e2", "e3", "e4"}));
    EXPECT_EQ(parse_calendar_cursor(*f.cursor()),
              (CalendarCursor{f.provider_cursor(), wall_ms(f.clock)}));
  }
}

TEST(CalendarSidecar, CancelledMeetingsInAFullRead) {
  for (const auto p : kProviders) {
    SCOPED_TRACE(name(p));
    Fixture f(p);
    // e2 was stored by an earlier read and has since been cancelled; "never-seen" was
    // cancelled before this account ever read it.
    f.seed_row("e2");
    f.api.set_state("e2", FakeEvent::State::Cancelled);
    f.api.put("never-seen", "Offsite", "2023-11-24T09:00:00", "2023-11-24T17:00:00");
    // The provider still lists this meeting, but the store has no row for it. The cycle must take
    // the removal of an unknown event as no error and must not store it.
    f.api.set_state("never-seen", FakeEvent::State::Cancelled);

    ASSERT_TRUE(std::holds_alternative<cycle_outcome::Synced>(f.cycle()));
    EXPECT_EQ(keys(f.stored()), (std::vector<std::string>{"e1", "e3"}));
    EXPECT_EQ(parse_calendar_cursor(*f.cursor())->t, f.provider_cursor());
  }
}

TEST(CalendarSidecar, UnstorableEventKeepsEveryOtherRowAndStopsTheSweep) {
  Fixture f;
  f.seed_row("gone");
  f.api.set_bad_start("e2");
  // One unreadable event does not fail the cycle. In the first-cycle test the same seeded row
  // "gone" is swept; here it stays because the listing was not complete, and the row could belong
  // to the event that was skipped.
  ASSERT_TRUE(std::holds_alternative<cycle_outcome::Synced>(f.cycle()));
  // The reader skips e2; without a complete read nothing is swept.
  EXPECT_EQ(keys(f.stored()), (std::vector<std::string>{"e1", "e3", "gone"}));
}

TEST(CalendarSidecar, RefusalsAndFailures) {
  {
    Fixture f(core::OAuthProvider::M365);  // a grant without Calendars.Read
    // Other scopes of the same provider, even one that allows writing mail, do not stand in for
    // the calendar scope. The cycle ends before it emits a status, asks for a transport or creates
    // the calendar account.
    f.scopes->scopes = {"https://graph.microsoft.com/Mail.ReadWrite", "Contacts.Read"};
    EXPECT_TRUE(std::holds_alternative<cycle_outcome::ScopeNotGranted>(f.cycle()));
    EXPECT_TRUE(f.events.empty());
    EXPECT_EQ(f.net->calendar_asked, 0);
    EXPECT_FALSE(*f.store([](store::MailStore& s) { return s.get_calendar_account(kCalendar); }));
  }
  {
    Fixture f;
    f.scopes->error = "no stored OAuth token for this account";
    EXPECT_EQ(std::get<CycleError>(f.cycle()),
              (CycleError{"could not read the account's granted scopes: no stored OAuth token for "
                          "this account",
                          "auth", false}));
  }
  {
    Fixture f;  // no token: nothing reaches the provider, the token is not dropped
    f.tokens->error = auth::AuthError::refresh("invalid_grant");
    const auto e = std::get<CycleError>(f.cycle());
    EXPECT_EQ(e.error_class, "auth");
    EXPECT_TRUE(e.message.starts_with("no usable access token: ")) << e.message;
    EXPECT_FALSE(e.invalidate_token);
    EXPECT_TRUE(f.targets().empty());
  }
  // A 401 asks for the access token to be dropped so that a new one is fetched; a 503 says nothing
  // about the token and leaves it in place.
  const std::tuple<int, std::string_view, bool> kReadFailures[] = {{401, "auth", true},
                                                                   {503, "network", false}};
  for (const auto& [status, cls, invalidate] : kReadFailures) {
    SCOPED_TRACE(status);
    Fixture f;  // the provider fails: the cursor and the rows stay
    ASSERT_TRUE(std::holds_alternative<cycle_outcome::Synced>(f.cycle()));
    const auto before = f.cursor();
    // One scripted failure is enough to fail the cycle, which shows that it does not repeat the
    // read after such an answer: a second request would succeed, and taking the CycleError out of
    // the outcome would throw.
    f.api.fail_next(1, status);
    const auto e = std::get<CycleError>(f.cycle());
    EXPECT_EQ(e.error_class, cls);
    EXPECT_EQ(e.invalidate_token, invalidate);
    EXPECT_EQ(f.cursor(), before);
    EXPECT_EQ(f.stored().size(), 3u);
  }
}

TEST(CalendarSidecar, ReadOnlyProviderCalendarsAndErrorClasses) {
  // Letter case does not matter, but the text is not trimmed: " google" with a leading space is
  // not a provider calendar.
  const std::pair<std::string_view, bool> kProviderCases[] = {
      {"google", true},   {"GOOGLE", true},  {"M365", true},    {"m365", true},
      {" google", false}, {"caldav", false}, {"proton", false}, {"", false}};
  for (const auto& [provider, read_only] : kProviderCases) {
    EXPECT_EQ(is_read_only_provider_calendar(provider), read_only) << provider;
  }
  using calendar::CalError;
  const std::pair<CalError, std::string_view> kErrorCases[] = {
      {CalError::auth("a"), "auth"},
      {CalError::network("n"), "network"},
      {CalError::parse("p"), "parse"},
      {CalError::not_found("f"), "not_found"},
      {CalError::write_not_allowed("w"), "write_not_allowed"},
      {CalError{CalError::Kind::ProviderUnsupported, "u"}, "unsupported"},
      {CalError::conflict("c"), "conflict"},
      {CalError::cursor_expired("x"), "cursor_expired"},
      {CalError::other("o"), "other"}};
  for (const auto& [error, cls] : kErrorCases) {
    const auto e = CycleError::from_cal(error);
    EXPECT_EQ(e.error_class, cls);
    EXPECT_EQ(e.message, error.text());
    // Of all the error kinds, an authorization error alone asks for the token to be dropped.
    EXPECT_EQ(e.invalidate_token, error.kind == CalError::Kind::Auth);
  }
}

// Runs the context until the loop waits on the manual clock.
void until_idle(Fixture& f) {
  // Store work and HTTPS answers finish outside the context, so it may run out of ready handlers
  // before the cycle is done. It is therefore restarted and run in short slices, with a limit of
  // one minute of real time so that a hang fails the test. Exactly one sleeper is expected, so
  // this fits a single running loop.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (f.clock.pending_sleepers() == 0 && std::chrono::steady_clock::now() < give_up) {
    f.ctx.restart();
    f.ctx.run_one_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(f.clock.pending_sleepers(), 1u);
}

core::EngineEvent capability(CapabilityState state, std::optional<std::int64_t> last_ok,
                             std::optional<std::string> cls) {
  return ev::ProviderCapabilityStatus{core::AccountId{"acct"}, ProviderCapability::Calendar, state,
                                      last_ok, std::move(cls)};
}

core::EngineEvent badge(CalendarSyncState state, std::optional<std::int64_t> last_ok,
                        std::optional<std::string> cls, std::optional<std::int64_t> next) {
  return ev::CalendarSyncStatus{"acct", state, last_ok, std::move(cls), next};
}

TEST(CalendarSidecarLoop, BacksOffAfterAFailureAndRepeatsTheStatusWhileWaiting) {
  Fixture f;
  // A single failure: the first cycle gets the 503 and the next one reaches the events.
  f.api.fail_next(1, 503);
  auto task = core::spawn(f.ctx.get_executor(),
                          run_calendar_sidecar(f.access(), f.writer, f.emit(), f.clock));
  until_idle(f);
  const std::int64_t t0 = wall_ms(f.clock);
  EXPECT_EQ(f.events,
            (std::vector<core::EngineEvent>{
                capability(CapabilityState::Syncing, std::nullopt, std::nullopt),
                badge(CalendarSyncState::Syncing, std::nullopt, std::nullopt, std::nullopt),
                capability(CapabilityState::Error, std::nullopt, "network"),
                badge(CalendarSyncState::Backoff, std::nullopt, "network", t0 + 1000)}));
  f.events.clear();

  // After the 1 s backoff the next cycle succeeds; the wait of 300 s repeats "ok" each minute.
  f.clock.advance(std::chrono::seconds(1));
  // The second cycle starts at t0 + 1000. Its Syncing statuses still carry no last success, since
  // the first cycle failed. Success is then dated t0 + 1000 and the next cycle is announced
  // 300,000 ms later, at t0 + 301,000.
  until_idle(f);
  const std::int64_t ok = t0 + 1000;
  EXPECT_EQ(f.events,
            (std::vector<core::EngineEvent>{
                capability(CapabilityState::Syncing, std::nullopt, std::nullopt),
                badge(CalendarSyncState::Syncing, std::nullopt, std::nullopt, std::nullopt),
                capability(CapabilityState::Ok, ok, std::nullopt),
                badge(CalendarSyncState::Ok, ok, std::nullopt, ok + 300'000)}));
  EXPECT_EQ(f.stored().size(), 3u);
  f.events.clear();
  // Four steps reach 240 seconds, short of the 300-second wait; a fifth would start another cycle.
  // The loop is run after each step so that it repeats the status and sleeps again before the
  // clock moves on. The capability status alone is repeated, not the calendar one.
  for (int minute = 1; minute <= 4; ++minute) {
    f.clock.advance(std::chrono::seconds(60));
    until_idle(f);
  }
  EXPECT_EQ(f.events,
            std::vector<core::EngineEvent>(4, capability(CapabilityState::Ok, ok, std::nullopt)));
  // The loop runs until aborted and refers to the fixture's clock and emit callback. Aborting it
  // and letting the context settle ends it before the fixture is destroyed.
  task.abort();
  testing::settle(f.ctx);
}

TEST(CalendarSidecarLoop, WithoutTheScopeOnlyNotConnectedEachMinute) {
  Fixture f;
  f.scopes->scopes = {"https://www.googleapis.com/auth/gmail.modify"};
  auto task = core::spawn(f.ctx.get_executor(),
                          run_calendar_sidecar(f.access(), f.writer, f.emit(), f.clock));
  until_idle(f);
  // One status comes from the first cycle and one after the minute passes. No calendar status is
  // emitted in either, and no request leaves.
  f.clock.advance(std::chrono::seconds(60));
  until_idle(f);
  EXPECT_EQ(f.events, std::vector<core::EngineEvent>(2, capability(CapabilityState::NotConnected,
                                                                   std::nullopt, std::nullopt)));
  EXPECT_TRUE(f.targets().empty());
  task.abort();
  testing::settle(f.ctx);
}

TEST(Sidecars, SpawnStartsTheCalendarThenTheContactsSidecarUnderTheirKeys) {
  Fixture f;
  // An empty grant stops both sidecars at the scope check, so the test needs no contacts data or
  // transport.
  f.scopes->scopes = {};
  auto tasks = spawn_sidecars(f.ctx.get_executor(), f.access(), f.writer, f.emit(), f.clock);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].first, "sidecar:acct:calendar");
  EXPECT_EQ(tasks[1].first, "sidecar:acct:contacts");
  // Uses settle instead of until_idle, which expects one sleeping loop, while two run here. The
  // comparison also fixes the order, with the calendar's status before that of the contacts.
  testing::settle(f.ctx);
  // Each runs its own cycle: neither capability is granted.
  EXPECT_EQ(f.events, (std::vector<core::EngineEvent>{
                          capability(CapabilityState::NotConnected, std::nullopt, std::nullopt),
                          ev::ProviderCapabilityStatus{
                              core::AccountId{"acct"}, ProviderCapability::Contacts,
                              CapabilityState::NotConnected, std::nullopt, std::nullopt}}));
  for (auto& [key, task] : tasks) task.abort();
  testing::settle(f.ctx);
}

}  // namespace
}  // namespace orlin::sidecar
