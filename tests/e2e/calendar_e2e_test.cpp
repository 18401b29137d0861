// A host calendar account on a private Radicale, through the daemon binary: the probed
// upsert, the first pass that stores the discovered collection and the events, recurring
// events expanded for the host, edits with their entity-tag conflicts, a deletion on the
// server swept by the next pass, and the removal that ends the account's sync. Beside it,
// a Gmail account whose calendar sidecar reads a fake Google Calendar under the same id as a
// host calendar account: neither one's commands reach the other's rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "calendar/caldav_source.h"
#include "calendar/test_support.h"
#include "calendar/test_zones.h"
#include "calendar_sync/config.h"
#include "calendar_sync/host_events.h"
#include "core/json.h"
#include "core/json_write.h"
#include "imap_host.h"
#include "process.h"
#include "store/calendar_store.h"
#include "store/sqlite_store.h"
#include "store/store_key.h"
#include "testing/https_service.h"
#include "testing/radicale_peer.h"

namespace orlin::e2e {
namespace {

namespace json = core::json;

const std::string kBinary = ORLIN_DAEMON_BINARY;
const std::string kNsRun = ORLIN_NS_RUN_BINARY;
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

const json::Value* member_of(const json::Value& v, std::string_view key) {
  const auto* obj = v.as_object();
  if (!obj) return nullptr;
  for (const auto& m : *obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}
std::string json_text(const std::string& text) {
  std::string out;
  json::Writer w(out);
  w.value(text);
  return out;
}
std::string text_at(const json::Value& v, std::string_view key) {
  const auto* m = member_of(v, key);
  return m && m->as_string() ? *m->as_string() : std::string();
}

class CalendarE2E : public ::testing::Test {
 protected:
  enum class Launch { Now, Later };
  explicit CalendarE2E(Launch launch = Launch::Now) {
    std::ofstream(dir.path() / "roots.pem") << pki.root.pem();
    if (launch == Launch::Now) launch_daemon(kBinary, {});
  }
  void launch_daemon(const std::string& program, std::vector<std::string> env) {
    env.push_back("SSL_CERT_FILE=" + (dir.path() / "roots.pem").string());
    child = ChildProcess::start(program, {"--db", (dir.path() / "mail.db").string()}, env);
    if (child) child->write(key_frame(kKey));
  }

  // The next event named `name`, skipping others (the host's token vault answers the
  // daemon's reads of stored OAuth tokens meanwhile); null on timeout.
  json::Value next(std::string_view name) {
    for (;;) {
      auto payload = child->next_event(30000);
      if (!payload) {
        ADD_FAILURE() << "no " << name << " event; standard error:\n" << child->err();
        return {};
      }
      auto parsed = json::parse(*payload);
      if (!parsed) continue;
      const auto event = text_at(*parsed, "event");
      if (event == "request_stored_oauth_tokens" && stored_tokens) {
        child->write(frame(R"({"command":"provide_stored_oauth_tokens","request_id":)" +
                           json::to_text(*member_of(*parsed, "request_id")) + R"(,"account_id":)" +
                           json_text(text_at(*parsed, "account_id")) + R"(,"tokens":)" +
                           *stored_tokens + "}"));
      }
      if (event == name) return std::move(*parsed);
    }
  }
  // Tomorrow as "YYYYMMDD", or as "YYYY-MM-DD" with `dashes`.
  static std::string tomorrow(bool dashes = false) {
    auto day = calendar_sync::utc_text(calendar_sync::now_ms() + 86'400'000).substr(0, 10);
    if (!dashes) std::erase(day, '-');
    return day;
  }
  // The day `offset` days from today (UTC) as "YYYYMMDD", or as "YYYY-MM-DD" with `dashes`.
  static std::string day_from_today(int offset, bool dashes = false) {
    auto day =
        calendar_sync::utc_text(calendar_sync::now_ms() + offset * 86'400'000LL).substr(0, 10);
    if (!dashes) std::erase(day, '-');
    return day;
  }
  // The starts `list_calendar_events` answers for the given fields, in its order.
  std::vector<std::string> listed_starts(std::uint64_t request_id, const std::string& fields) {
    send(request_id, "list_calendar_events", fields);
    auto listed = next("calendar_events");
    std::vector<std::string> starts;
    const auto* events = member_of(listed, "events");
    EXPECT_TRUE(events && events->as_array()) << json::to_text(listed);
    EXPECT_EQ(member_of(listed, "error"), nullptr) << json::to_text(listed);
    if (!events || !events->as_array()) return starts;
    for (const auto& e : *events->as_array()) starts.push_back(text_at(e, "start"));
    return starts;
  }
  // Radicale's answer to a request the test makes as another client of the calendar.
  calendar::CalResult<calendar::CalDavHttpResponse> server(std::string method,
                                                           const std::string& uid,
                                                           std::optional<std::string> body = {}) {
    calendar::HttpHeaders h{{"Authorization", calendar::basic_auth("alice", "alicepw")}};
    if (body) h.emplace_back("Content-Type", "text/calendar; charset=utf-8");
    return calendar::testsupport::run<calendar::CalDavHttpResponse>(http->request(
        std::move(method), radicale.url("/alice/work/" + uid + ".ics"), std::move(h),
        std::move(body)));
  }
  void put_event(const std::string& uid, const std::string& extra = "") {
    const std::string ics =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
        "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" + tomorrow() + "T090000Z\r\nDTEND:" +
        tomorrow() + "T100000Z\r\nSUMMARY:" + uid + "\r\n" + extra +
        "END:VEVENT\r\nEND:VCALENDAR\r\n";
    auto r = server("PUT", uid, ics);
    ASSERT_TRUE(r && r->status == 201);
  }
  // Waits for the account's next pass; false when it failed.
  bool next_pass_ok() {
    for (;;) {
      auto status = next("calendar_sync_status");
      if (status.is_null()) return false;
      EXPECT_EQ(text_at(status, "calendar_account_id"), calendar_id);
      const auto state = text_at(status, "state");
      if (state == "error") {
        ADD_FAILURE() << json::to_text(status) << child->err();
        return false;
      }
      if (state == "ok") return true;
    }
  }
  std::string send(std::uint64_t request_id, const std::string& command,
                   const std::string& fields) {
    child->write(frame(R"({"command":")" + command + R"(","request_id":)" +
                       std::to_string(request_id) + "," + fields + "}"));
    return std::to_string(request_id);
  }
  std::vector<std::string> stored_events(const std::string& account = "cal") {
    auto key = store::StoreKey::from_hex(kKey);
    auto s = store::SqliteMailStore::open_with_key(dir.path() / "mail.db", &*key);
    EXPECT_TRUE(s) << s.error().display();
    std::vector<std::string> ids;
    if (!s) return ids;
    auto rows = (*s)->list_calendar_events(account, std::nullopt, std::nullopt);
    if (rows) {
      for (const auto& r : *rows) ids.push_back(r.event_id);
    }
    return ids;
  }
  // The stored calendar account's provider and writes flag, "" when there is none.
  std::string stored_account(const std::string& account) {
    auto key = store::StoreKey::from_hex(kKey);
    auto s = store::SqliteMailStore::open_with_key(dir.path() / "mail.db", &*key);
    EXPECT_TRUE(s) << s.error().display();
    if (!s) return "";
    auto row = (*s)->get_calendar_account(account);
    EXPECT_TRUE(row);
    if (!row || !*row) return "";
    return (*row)->provider + ((*row)->write_enabled ? " writable" : " read-only");
  }

  testing::TempDir dir;
  testing::TestPki pki = testing::TestPki::make("Radicale");
  testing::TestCert leaf = [this] {
    testing::CertSpec s;
    s.ip_addresses = {"127.0.0.1"};
    return pki.leaf(s);
  }();
  testing::RadicalePeer radicale{leaf, {pki.intermediate}, {{"alice", "alicepw"}}};
  calendar::CalDavHttpPtr http = [this] {
    auth::AccountTrustWire w;
    w.custom_ca_pem = pki.root.pem();
    return calendar::TlsHttpTransport::create()->with_trust(
        std::make_shared<const auth::AccountTrust>(*auth::AccountTrust::from_wire(w)));
  }();
  std::unique_ptr<ChildProcess> child;
  std::string calendar_id = "cal";           // whose passes next_pass_ok waits for
  std::optional<std::string> stored_tokens;  // the host's vault, as compact JSON
};

TEST_F(CalendarE2E, UpsertProbesSyncsAndRemoves) {
  ASSERT_TRUE(child);
  radicale.make_calendar("alice", "work", "Work");
  put_event("standup");
  put_event("weekly", "RRULE:FREQ=WEEKLY;COUNT=4\r\n");

  // Wrong details are refused and nothing is saved.
  const std::string account =
      R"("account":{"account_id":"cal","provider":"caldav","email":"alice"},)"
      R"("config_json":"{\"calendar_url\":\")" +
      radicale.url("/") + R"(\",\"sync_span\":\"window\"}",)";
  child->write(frame(R"({"command":"upsert_calendar_account","request_id":1,)" + account +
                     R"("credential":{"username":"alice","password":"wrong"}})"));
  auto refused = next("task_result");
  EXPECT_NE(text_at(refused, "error").find("calendar account not saved: could not read cal"),
            std::string::npos)
      << json::to_text(refused);

  child->write(frame(R"({"command":"upsert_calendar_account","request_id":2,)" + account +
                     R"("credential":{"username":"","password":"alicepw"}})"));
  auto saved = next("task_result");
  EXPECT_EQ(json::to_text(*member_of(saved, "ok")), "true") << json::to_text(saved);

  // The first pass: "syncing", then "ok" with the next pass 300 s later.
  for (;;) {
    auto status = next("calendar_sync_status");
    if (status.is_null()) break;
    ASSERT_EQ(text_at(status, "calendar_account_id"), "cal");
    const auto state = text_at(status, "state");
    ASSERT_NE(state, "error") << json::to_text(status) << child->err();
    if (state == "ok") break;
  }
  EXPECT_EQ(stored_events().size(), 2u);

  // The series is one stored row, listed as its occurrences, in start order and cut to
  // the limit.
  child->write(frame(R"({"command":"list_calendar_events","request_id":5,"account_id":"cal",)"
                     R"("limit":3})"));
  auto listed = next("calendar_events");
  const auto* events = member_of(listed, "events");
  ASSERT_TRUE(events && events->as_array()) << json::to_text(listed);
  ASSERT_EQ(events->as_array()->size(), 3u) << json::to_text(listed);
  const auto& listed_events = *events->as_array();
  EXPECT_EQ(text_at(listed_events[0], "subject"), "standup");
  EXPECT_EQ(text_at(listed_events[1], "event_id"), "weekly::" + tomorrow(true) + "T09:00:00Z");
  EXPECT_EQ(text_at(listed_events[1], "series_id"), "weekly");
  EXPECT_EQ(member_of(listed_events[1], "rrule"), nullptr);
  EXPECT_EQ(text_at(listed_events[2], "start").substr(0, 10),
            calendar_sync::utc_text(calendar_sync::now_ms() + 8 * 86'400'000).substr(0, 10));

  child->write(frame(R"({"command":"list_calendar_accounts","request_id":3})"));
  auto accounts = next("calendar_accounts");
  EXPECT_NE(json::to_text(accounts).find("\"cal\""), std::string::npos);

  child->write(frame(R"({"command":"remove_calendar_account","request_id":4,"account_id":"cal"})"));
  auto removed = next("task_result");
  EXPECT_EQ(json::to_text(*member_of(removed, "ok")), "true") << json::to_text(removed);
  EXPECT_TRUE(stored_events().empty());
  EXPECT_EQ(child->wait(), 0) << child->err();
}

TEST_F(CalendarE2E, EditsCarryEntityTagsAndTheNextPassSweeps) {
  ASSERT_TRUE(child);
  radicale.make_calendar("alice", "work", "Work");
  put_event("standup");
  // "full" makes discovery store the collection with its flag in the fragment; writes
  // must still name objects inside the collection.
  const std::string account =
      R"("account":{"account_id":"cal","provider":"caldav","email":"alice",)"
      R"("write_enabled":true},"config_json":"{\"calendar_url\":\")" +
      radicale.url("/") + R"(\",\"sync_span\":\"full\"}",)";
  send(1, "upsert_calendar_account",
       account + R"("credential":{"username":"alice","password":"alicepw"})");
  auto saved = next("task_result");
  ASSERT_EQ(json::to_text(*member_of(saved, "ok")), "true") << json::to_text(saved);
  ASSERT_TRUE(next_pass_ok());

  const std::string day = tomorrow(true);
  const std::string planning = R"({"event_id":"planning","account_id":"cal","subject":"Plan",)"
                               R"("start":")" + day + R"(T13:00:00Z","end":")" + day +
                               R"(T14:00:00Z","show_as":"busy","notes":"bring numbers"})";
  // Without the user's intent nothing is written.
  send(2, "create_calendar_event",
       R"("account_id":"cal","intent":"","event":)" + planning);
  EXPECT_EQ(text_at(next("task_result"), "error"),
            "write not allowed: account cal: calendar write requires an intent token "
            "(confirm-gated)");

  send(3, "create_calendar_event",
       R"("account_id":"cal","intent":"user confirmed","event":)" + planning);
  auto created = next("calendar_event_result");
  const auto* item = member_of(created, "item");
  ASSERT_TRUE(item) << json::to_text(created) << child->err();
  EXPECT_EQ(text_at(*item, "href"), radicale.url("/alice/work/planning.ics"));
  const std::string first_tag = text_at(*item, "etag");
  ASSERT_FALSE(first_tag.empty());
  auto on_server = server("GET", "planning");
  ASSERT_TRUE(on_server && on_server->status == 200);
  EXPECT_NE(on_server->body.find("SUMMARY:Plan"), std::string::npos);
  EXPECT_NE(on_server->body.find("DESCRIPTION:bring numbers"), std::string::npos);
  // The same id again is refused by the server's If-None-Match.
  send(4, "create_calendar_event",
       R"("account_id":"cal","intent":"user confirmed","event":)" + planning);
  EXPECT_EQ(text_at(next("task_result"), "error"), "conflict (etag): create If-None-Match failed");

  // Another client changes the event: an update based on the stored tag is refused and the
  // server keeps the other client's copy.
  std::string theirs = on_server->body;
  theirs.replace(theirs.find("SUMMARY:Plan"), 12, "SUMMARY:Plan (moved)");
  auto changed = server("PUT", "planning", theirs);
  ASSERT_TRUE(changed && changed->status < 300 && changed->etag);
  const std::string renamed = R"({"event_id":"x","account_id":"cal","subject":"Plan v2",)"
                              R"("start":")" + day + R"(T13:00:00Z","end":")" + day +
                              R"(T15:00:00Z","show_as":"busy","notes":"agenda v2"})";
  send(5, "update_calendar_event",
       R"("account_id":"cal","event_id":"planning","intent":"yes","event":)" + renamed);
  const auto conflict = text_at(next("task_result"), "error");
  EXPECT_TRUE(conflict.starts_with("conflict (etag): event planning changed on the server since "
                                   "the last sync"))
      << conflict;
  EXPECT_NE(server("GET", "planning")->body.find("SUMMARY:Plan (moved)"), std::string::npos);

  // Based on the server's current copy, the update goes through.
  std::string current = renamed;
  current.insert(current.size() - 1, R"(,"etag":)" + json_text(*changed->etag));
  send(6, "update_calendar_event",
       R"("account_id":"cal","event_id":"planning","intent":"yes","event":)" + current);
  auto updated = next("calendar_event_result");
  ASSERT_TRUE(member_of(updated, "item")) << json::to_text(updated);
  EXPECT_EQ(text_at(*member_of(updated, "item"), "subject"), "Plan v2");
  auto after = server("GET", "planning");
  EXPECT_NE(after->body.find("SUMMARY:Plan v2"), std::string::npos);
  EXPECT_NE(after->body.find("DESCRIPTION:agenda v2"), std::string::npos);
  child->write(frame(R"({"command":"fetch_calendar_event","request_id":60,"account_id":"cal",)"
                     R"("event_id":"planning"})"));
  auto fetched = next("calendar_event_result");
  ASSERT_TRUE(member_of(fetched, "item")) << json::to_text(fetched);
  EXPECT_EQ(text_at(*member_of(fetched, "item"), "notes"), "agenda v2");
  EXPECT_EQ(text_at(*member_of(fetched, "item"), "etag"), text_at(*member_of(updated, "item"), "etag"));

  // A delete with a stale tag is refused; with the stored one it removes both copies.
  send(7, "delete_calendar_event",
       R"("account_id":"cal","event_id":"planning","etag":)" + json_text(first_tag) +
           R"(,"intent":"yes")");
  EXPECT_EQ(text_at(next("task_result"), "error"), "conflict (etag): delete If-Match failed");
  send(8, "delete_calendar_event", R"("account_id":"cal","event_id":"planning","intent":"yes")");
  auto deleted = next("task_result");
  EXPECT_EQ(json::to_text(*member_of(deleted, "ok")), "true") << json::to_text(deleted);
  EXPECT_EQ(server("GET", "planning")->status, 404);
  EXPECT_EQ(stored_events(), std::vector<std::string>{"standup"});

  // Another client deletes "standup"; saving the account again (no credential: the one
  // held is kept) runs a pass at once, which sweeps it.
  ASSERT_EQ(server("DELETE", "standup")->status, 200);
  send(9, "upsert_calendar_account",
       R"("account":{"account_id":"cal","provider":"caldav","email":"alice",)"
       R"("write_enabled":true},"config_json":"{}")");
  EXPECT_EQ(json::to_text(*member_of(next("task_result"), "ok")), "true");
  ASSERT_TRUE(next_pass_ok());
  EXPECT_TRUE(stored_events().empty());

  send(10, "remove_calendar_account", R"("account_id":"cal")");
  EXPECT_EQ(json::to_text(*member_of(next("task_result"), "ok")), "true");
  send(11, "remove_calendar_account", R"("account_id":"cal")");
  EXPECT_EQ(text_at(next("task_result"), "error"),
            "remove_calendar_account: unknown calendar account cal");
  EXPECT_EQ(child->wait(), 0) << child->err();
}

// A series of a start and RDATEs without a rule whose first instance lies 40 days back,
// before the 30 days a pass reads: the CalDAV server and a TLS feed both carry it, each
// pass keeps it, and every window lists exactly the instances inside it.
TEST_F(CalendarE2E, ASeriesOfDatesWithoutARuleIsListedInEveryWindow) {
  ASSERT_TRUE(child);
  const std::string first = day_from_today(-40), soon = day_from_today(3),
                    later = day_from_today(50);
  const std::string series = "DTSTART:" + first + "T090000Z\r\nDTEND:" + first +
                             "T100000Z\r\nRDATE:" + soon + "T090000Z," + later + "T090000Z\r\n";
  const std::string vevent = "BEGIN:VEVENT\r\nUID:dates\r\nDTSTAMP:20240101T000000Z\r\n" + series +
                             "SUMMARY:dates\r\nEND:VEVENT\r\n";
  radicale.make_calendar("alice", "work", "Work");
  auto put = server(
      "PUT", "dates",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n" + vevent + "END:VCALENDAR\r\n");
  ASSERT_TRUE(put && put->status == 201);
  testing::CertSpec spec;
  spec.ip_addresses = {"127.0.0.1"};
  const auto feed_leaf = pki.leaf(spec, /*from_root=*/true);
  testing::HttpsService feed(feed_leaf, [&](const testing::HttpExchange& e) {
    if (e.header("Authorization") != "Bearer feedtoken")
      return testing::ScriptedReply::http(401, "");
    return testing::ScriptedReply::http(
        200, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n" + vevent + "END:VCALENDAR\r\n",
        {{"Content-Type", "text/calendar"}});
  });

  send(1, "upsert_calendar_account",
       R"("account":{"account_id":"cal","provider":"caldav","email":"alice"},)"
       R"("config_json":"{\"calendar_url\":\")" +
           radicale.url("/") + R"(\"}","credential":{"username":"alice","password":"alicepw"})");
  ASSERT_EQ(json::to_text(*member_of(next("task_result"), "ok")), "true");
  ASSERT_TRUE(next_pass_ok());
  calendar_id = "feed";
  send(2, "upsert_calendar_account",
       R"("account":{"account_id":"feed","provider":"proton"},"config_json":"{\"ics_feed_url\":)"
       R"(\"https://127.0.0.1:)" +
           std::to_string(feed.port()) +
           R"(/feed.ics\"}","credential":{"username":"","password":"feedtoken"})");
  auto saved = next("task_result");
  ASSERT_EQ(json::to_text(*member_of(saved, "ok")), "true") << json::to_text(saved);
  ASSERT_TRUE(next_pass_ok());
  EXPECT_EQ(stored_events("cal"), std::vector<std::string>{"dates"});
  EXPECT_EQ(stored_events("feed"), std::vector<std::string>{"dates"});

  const auto at = [](const std::string& day) {
    return day.substr(0, 4) + "-" + day.substr(4, 2) + "-" + day.substr(6, 2) + "T09:00:00Z";
  };
  const auto bound = [](int offset) { return day_from_today(offset, true) + "T00:00:00Z"; };
  struct Window {
    const char* name;
    std::string fields;
    std::vector<std::string> want;
  };
  const std::vector<Window> windows = {
      {"before every instance",
       R"("since":")" + bound(-60) + R"(","until":")" + bound(-50) + R"(")",
       {}},
      {"around the first",
       R"("since":")" + bound(-45) + R"(","until":")" + bound(-35) + R"(")",
       {at(first)}},
      {"across the first two",
       R"("since":")" + bound(-45) + R"(","until":")" + bound(10) + R"(")",
       {at(first), at(soon)}},
      {"the next 30 days",
       R"("since":")" + bound(0) + R"(","until":")" + bound(30) + R"(")",
       {at(soon)}},
      {"from today on", R"("since":")" + bound(0) + R"(")", {at(soon), at(later)}},
      {"after every instance", R"("since":")" + bound(60) + R"(")", {}},
  };
  std::uint64_t request = 10;
  for (const std::string account : {"cal", "feed"}) {
    for (const auto& w : windows) {
      SCOPED_TRACE(account + ": " + w.name);
      EXPECT_EQ(listed_starts(++request, R"("account_id":")" + account + R"(",)" + w.fields),
                w.want);
    }
  }
  EXPECT_EQ(child->wait(), 0) << child->err();
}

// A weekly series in UTC and one in Berlin's time, moved an hour later by the host: the
// listing right after the update has every instance an hour later, and the next pass, which
// reads the server's copy, lists the same.
TEST_F(CalendarE2E, ASeriesMovedByTheHostIsListedAtItsNewTimesAtOnce) {
  ASSERT_TRUE(child);
  radicale.make_calendar("alice", "work", "Work");
  const std::string day = tomorrow();
  struct Series {
    std::string uid, zone, times;
  };
  const Series kSeries[] = {
      {"weekly-utc", "", "DTSTART:" + day + "T090000Z\r\nDTEND:" + day + "T100000Z\r\n"},
      {"weekly-berlin", std::string(calendar::testzones::kBerlin) + "\r\n",
       "DTSTART;TZID=Europe/Berlin:" + day + "T100000\r\nDTEND;TZID=Europe/Berlin:" + day +
           "T110000\r\n"},
  };
  for (const auto& c : kSeries) {
    auto r = server("PUT", c.uid,
                    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n" + c.zone +
                        "BEGIN:VEVENT\r\nUID:" + c.uid + "\r\nDTSTAMP:20240101T000000Z\r\n" +
                        c.times + "RRULE:FREQ=WEEKLY;COUNT=3\r\nSUMMARY:" + c.uid +
                        "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    ASSERT_TRUE(r && r->status == 201) << (r ? r->body : r.error().text());
  }
  const std::string account =
      R"("account":{"account_id":"cal","provider":"caldav","email":"alice",)"
      R"("write_enabled":true},"config_json":)";
  send(1, "upsert_calendar_account",
       account + R"("{\"calendar_url\":\")" + radicale.url("/") +
           R"(\"}","credential":{"username":"alice","password":"alicepw"})");
  ASSERT_EQ(json::to_text(*member_of(next("task_result"), "ok")), "true");
  ASSERT_TRUE(next_pass_ok());

  const auto later = [](const std::string& text) {
    return calendar_sync::ms_to_rfc3339(*calendar_sync::parse_rfc3339_ms(text) + 3'600'000);
  };
  std::uint64_t request = 10;
  std::map<std::string, std::vector<std::string>> moved;
  for (const std::string uid : {"weekly-utc", "weekly-berlin"}) {
    SCOPED_TRACE(uid);
    const auto fields = R"("account_id":"cal","limit":10)";
    std::vector<std::string> before;
    send(++request, "list_calendar_events", fields);
    auto listed = next("calendar_events");
    std::string first_end;
    for (const auto& e : *member_of(listed, "events")->as_array()) {
      if (text_at(e, "series_id") != uid) continue;
      before.push_back(text_at(e, "start"));
      if (first_end.empty()) first_end = text_at(e, "end");
    }
    ASSERT_EQ(before.size(), 3u) << json::to_text(listed);
    send(++request, "update_calendar_event",
         R"("account_id":"cal","event_id":")" + uid + R"(","intent":"yes","event":{"event_id":")" +
             uid + R"(","account_id":"cal","subject":")" + uid + R"(","start":")" +
             later(before[0]) + R"(","end":")" + later(first_end) + R"(","show_as":"busy"})");
    auto updated = next("calendar_event_result");
    ASSERT_TRUE(member_of(updated, "item")) << json::to_text(updated) << child->err();
    for (const auto& start : before) moved[uid].push_back(later(start));

    send(++request, "list_calendar_events", fields);
    listed = next("calendar_events");
    std::vector<std::string> after;
    for (const auto& e : *member_of(listed, "events")->as_array()) {
      if (text_at(e, "series_id") == uid) after.push_back(text_at(e, "start"));
    }
    EXPECT_EQ(after, moved[uid]) << json::to_text(listed);
  }

  // Saving the account again (the held credential stays) runs a pass at once.
  send(++request, "upsert_calendar_account", account + R"("{}")");
  ASSERT_EQ(json::to_text(*member_of(next("task_result"), "ok")), "true");
  ASSERT_TRUE(next_pass_ok());
  send(++request, "list_calendar_events", R"("account_id":"cal","limit":10)");
  auto listed = next("calendar_events");
  std::map<std::string, std::vector<std::string>> after_pass;
  for (const auto& e : *member_of(listed, "events")->as_array())
    after_pass[text_at(e, "series_id")].push_back(text_at(e, "start"));
  EXPECT_EQ(after_pass, moved) << json::to_text(listed);
  EXPECT_EQ(child->wait(), 0) << child->err();
}

// A host calendar account whose configuration carries the mark of a mail account's calendar
// is refused removal while mail account "h1" is connected, and a restart changes neither
// that answer nor the row the host's commands reach: the mail account, an IMAP one, has no
// calendar of its own, so the row stays the host's, under its id.
TEST_F(CalendarE2E, AMarkedHostCalendarIsRefusedRemovalBeforeAndAfterARestart) {
  ASSERT_TRUE(child);
  const std::string refusal =
      "remove_calendar_account: h1 is the calendar of a connected mail account and follows its "
      "calendar permission; remove the mail account in Settings > Accounts instead";
  const std::string account =
      R"("account":{"account_id":"h1","provider":"caldav","email":"alice"},"config_json":)";
  ImapAccount mail;
  mail.account_id = "h1";
  mail.username = "h1";
  mail.password = "pw";
  mail.imap_port = 1;  // nothing answers: the account is only registered
  mail.smtp_port = 1;
  child->write(frame(add_account_command(10, mail)));
  ASSERT_EQ(json::to_text(*member_of(next("task_result"), "ok")), "true");
  send(1, "upsert_calendar_account",
       account + R"("{\"calendar_url\":\"https://127.0.0.1:1/\",\"managed_by\":)"
                 R"(\"provider_sidecar\"}")");
  EXPECT_EQ(json::to_text(*member_of(next("task_result"), "ok")), "true");
  send(2, "remove_calendar_account", R"("account_id":"h1")");
  EXPECT_EQ(text_at(next("task_result"), "error"), refusal);
  ASSERT_EQ(child->wait(), 0) << child->err();

  launch_daemon(kBinary, {});
  ASSERT_TRUE(child);
  send(3, "remove_calendar_account", R"("account_id":"h1")");
  EXPECT_EQ(text_at(next("task_result"), "error"), refusal);
  // Saving it again with "{}" reaches the same row and keeps its configuration: the host
  // still has one calendar account "h1".
  send(4, "upsert_calendar_account", account + R"("{}")");
  EXPECT_EQ(json::to_text(*member_of(next("task_result"), "ok")), "true");
  child->write(frame(R"({"command":"list_calendar_accounts","request_id":5})"));
  EXPECT_EQ(json::to_text(*member_of(next("calendar_accounts"), "accounts")),
            R"([{"account_id":"h1","provider":"caldav","write_enabled":false,"email":"alice"}])");
  ASSERT_EQ(child->wait(), 0) << child->err();
  EXPECT_EQ(stored_account("h1"), "caldav read-only");
  EXPECT_EQ(stored_account("sidecar:h1:calendar"), "");
}

// A host CalDAV calendar saved under the id of a mail account ("g1", an IMAP account) with
// the whole mark of that mail account's calendar in its configuration stays the host's
// across a restart: the host's next save reaches it, its event is listed once, removing
// the mail account leaves it, and then the host can remove it.
TEST_F(CalendarE2E, AMarkedHostCalDavCalendarOfAMailAccountsIdStaysTheHostsAfterARestart) {
  ASSERT_TRUE(child);
  radicale.make_calendar("alice", "work", "Work");
  put_event("standup");
  ImapAccount mail;
  mail.account_id = "g1";
  mail.username = "g1";
  mail.password = "pw";
  mail.imap_port = 1;  // nothing answers: the account is only registered
  mail.smtp_port = 1;
  child->write(frame(add_account_command(1, mail)));
  ASSERT_EQ(json::to_text(*member_of(next("task_result"), "ok")), "true");
  const std::string account =
      R"("account":{"account_id":"g1","provider":"caldav","email":"alice","write_enabled":true},)"
      R"("config_json":"{\"calendar_url\":\")" +
      radicale.url("/") +
      R"(\",\"mail_account_id\":\"g1\",\"managed_by\":\"provider_sidecar\"}",)"
      R"("credential":{"username":"alice","password":"alicepw"})";
  calendar_id = "g1";
  send(2, "upsert_calendar_account", account);
  ASSERT_EQ(json::to_text(*member_of(next("task_result"), "ok")), "true");
  ASSERT_TRUE(next_pass_ok());
  ASSERT_EQ(child->wait(), 0) << child->err();

  launch_daemon(kBinary, {});
  ASSERT_TRUE(child);
  EXPECT_EQ(stored_account("sidecar:g1:calendar"), "");
  send(3, "upsert_calendar_account", account);
  ASSERT_EQ(json::to_text(*member_of(next("task_result"), "ok")), "true");
  ASSERT_TRUE(next_pass_ok());
  send(4, "list_calendar_events", R"("account_id":"g1","limit":10)");
  auto listed = next("calendar_events");
  const auto* events = member_of(listed, "events");
  ASSERT_TRUE(events && events->as_array()) << json::to_text(listed);
  ASSERT_EQ(events->as_array()->size(), 1u) << json::to_text(listed);
  EXPECT_EQ(text_at((*events->as_array())[0], "subject"), "standup");
  child->write(frame(R"({"command":"list_calendar_accounts","request_id":5})"));
  EXPECT_EQ(json::to_text(*member_of(next("calendar_accounts"), "accounts")),
            R"([{"account_id":"g1","provider":"caldav","write_enabled":true,"email":"alice"}])");

  send(6, "remove_calendar_account", R"("account_id":"g1")");
  EXPECT_EQ(text_at(next("task_result"), "error"),
            "remove_calendar_account: g1 is the calendar of a connected mail account and follows "
            "its calendar permission; remove the mail account in Settings > Accounts instead");
  send(7, "remove_account", R"("account_id":"g1")");
  ASSERT_EQ(json::to_text(*member_of(next("task_result"), "ok")), "true");
  EXPECT_EQ(stored_account("g1"), "caldav writable");
  EXPECT_EQ(stored_events("g1"), std::vector<std::string>{"standup"});
  EXPECT_EQ(stored_account("sidecar:g1:calendar"), "");

  // With mail account "g1" gone, the calendar is the host's to remove.
  send(8, "remove_calendar_account", R"("account_id":"g1")");
  auto removed = next("task_result");
  EXPECT_EQ(json::to_text(*member_of(removed, "ok")), "true") << json::to_text(removed);
  ASSERT_EQ(child->wait(), 0) << child->err();
  EXPECT_EQ(stored_account("g1"), "");
  EXPECT_TRUE(stored_events("g1").empty());
}

// A host calendar account and a Gmail account's calendar under the same id "g1": the daemon
// runs where Google's API host names resolve to a fake Calendar service of this test's, and
// the host's token vault holds the account's standalone grant with the calendar scope.
class CalendarIdSpacesE2E : public CalendarE2E {
 protected:
  CalendarIdSpacesE2E() : CalendarE2E(Launch::Later) {}

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mount namespaces need root here";
    testing::CertSpec spec;
    spec.dns_names = {"www.googleapis.com", "gmail.googleapis.com", "oauth2.googleapis.com",
                      "people.googleapis.com"};
    google_leaf = pki.leaf(spec, /*from_root=*/true);
    google = listen_on_free_loopback("127.61.14.", google_address, [&](const std::string& a) {
      return std::make_unique<testing::HttpsService>(
          google_leaf, [this](const testing::HttpExchange& e) { return calendar_api(e); }, a, 443);
    });
    std::string hosts = "127.0.0.1 localhost\n";
    for (const auto& name : spec.dns_names) hosts += google_address + " " + name + "\n";
    std::ofstream(dir.path() / "hosts") << hosts;
    stored_tokens =
        R"({"access_token":"ya29.cal","refresh_token":null,"expires_at":"2099-01-01T00:00:00Z",)"
        R"("scopes":["https://www.googleapis.com/auth/calendar.readonly"]})";
    launch_daemon(
        kNsRun, {"ORLIN_NS_HOSTS=" + (dir.path() / "hosts").string(), "ORLIN_NS_EXEC=" + kBinary});
    calendar_id = "g1";
  }

  // Google Calendar's events list of the primary calendar: one event and a sync token.
  testing::ScriptedReply calendar_api(const testing::HttpExchange& e) {
    if (e.header("Authorization") != "Bearer ya29.cal")
      return testing::ScriptedReply::json(401, "{}");
    if (!e.target.starts_with("/calendar/v3/calendars/primary/events?")) {
      return testing::ScriptedReply::json(404, "{}");
    }
    const std::string day = tomorrow(true);
    return testing::ScriptedReply::json(
        200, R"({"kind":"calendar#events","items":[{"kind":"calendar#event","id":"gcal1",)"
             R"("status":"confirmed","etag":"\"1\"","summary":"From Google",)"
             R"("start":{"dateTime":")" +
                 day + R"(T11:00:00Z"},"end":{"dateTime":")" + day +
                 R"(T12:00:00Z"}}],"nextSyncToken":"v1"})");
  }

  std::string add_google_account(std::uint64_t request_id) {
    std::string out;
    json::Writer w(out);
    w.begin_object().field("command", "add_account").field("request_id", request_id);
    w.key("config").begin_object();
    w.field("account_id", "g1").field("email", "me@example.com").field("display_name", "Me");
    for (const char* server : {"imap", "smtp"}) {
      w.key(server).begin_object();
      w.field("host", "imap.gmail.com").field("port", std::uint64_t{993}).field("security", "tls");
      w.field("username", "").field("password", "");
      w.end_object();
    }
    w.key("oauth").begin_object().field("mode", "standalone").field("provider", "google");
    w.field("client_id", "client-1").field("login_hint", "me@example.com").end_object();
    w.key("trust").begin_object().field("custom_ca_pem", pki.root.pem()).end_object();
    w.end_object().end_object();
    return out;
  }
  std::string host_account(bool with_credential) const {
    std::string fields =
        R"("account":{"account_id":"g1","provider":"caldav","email":"alice","write_enabled":true},)"
        R"("config_json":")" +
        (with_credential ? R"({\"calendar_url\":\")" + radicale.url("/") + R"(\"})" : "{}") + "\"";
    if (with_credential) fields += R"(,"credential":{"username":"alice","password":"alicepw"})";
    return fields;
  }
  bool ok(const json::Value& answer) {
    const auto* v = member_of(answer, "ok");
    return v && json::to_text(*v) == "true";
  }

  testing::TestCert google_leaf;
  std::string google_address;
  std::unique_ptr<testing::HttpsService> google;
};

TEST_F(CalendarIdSpacesE2E, AHostCalendarAndAMailAccountsCalendarShareAnIdWithoutMeeting) {
  ASSERT_TRUE(child);
  radicale.make_calendar("alice", "work", "Work");
  put_event("standup");
  send(1, "upsert_calendar_account", host_account(true));
  auto saved = next("task_result");
  ASSERT_TRUE(ok(saved)) << json::to_text(saved);
  ASSERT_TRUE(next_pass_ok());

  // Mail account "g1" comes, and its calendar sidecar reads Google's calendar.
  child->write(frame(add_google_account(2)));
  for (;;) {
    auto status = next("provider_capability_status");
    ASSERT_FALSE(status.is_null());
    if (text_at(status, "capability") != "calendar") continue;
    ASSERT_NE(text_at(status, "state"), "error") << json::to_text(status) << child->err();
    if (text_at(status, "state") == "ok") break;
  }
  ASSERT_TRUE(next_pass_ok());  // the sidecar's badge, under the mail account's id

  // Each calendar kept its own rows: the host's is still a writable CalDAV account with its
  // event, the mail account's a read-only Google one.
  EXPECT_EQ(stored_account("g1"), "caldav writable");
  EXPECT_EQ(stored_events("g1"), std::vector<std::string>{"standup"});
  EXPECT_EQ(stored_account("sidecar:g1:calendar"), "google read-only");
  EXPECT_EQ(stored_events("sidecar:g1:calendar"), std::vector<std::string>{"gcal1"});
  // The host knows both by "g1".
  send(3, "list_calendar_events", R"("account_id":"g1","limit":10)");
  auto listed = next("calendar_events");
  const auto* events = member_of(listed, "events");
  ASSERT_TRUE(events && events->as_array()) << json::to_text(listed);
  ASSERT_EQ(events->as_array()->size(), 2u) << json::to_text(listed);
  EXPECT_EQ(text_at((*events->as_array())[0], "subject"), "standup");
  EXPECT_EQ(text_at((*events->as_array())[1], "subject"), "From Google");
  for (const auto& e : *events->as_array()) EXPECT_EQ(text_at(e, "account_id"), "g1");
  child->write(frame(R"({"command":"list_calendar_accounts","request_id":4})"));
  const auto accounts = json::to_text(next("calendar_accounts"));
  EXPECT_NE(accounts.find(R"({"account_id":"g1","provider":"caldav")"), std::string::npos)
      << accounts;
  EXPECT_NE(accounts.find(R"({"account_id":"g1","provider":"google")"), std::string::npos)
      << accounts;

  // Saving the host's account again without a credential keeps the one held: a pass runs.
  send(5, "upsert_calendar_account", host_account(false));
  ASSERT_TRUE(ok(next("task_result")));
  ASSERT_TRUE(next_pass_ok());

  // The mail account's event stays read-only through "g1", though the host's account of that
  // id takes writes.
  const std::string read_only =
      "google calendar is read-only (the calendar permission Orlin holds is read-only)";
  const std::string day = tomorrow(true);
  send(51, "update_calendar_event",
       R"("account_id":"g1","event_id":"gcal1","intent":"yes","event":{"event_id":"gcal1",)"
       R"("account_id":"g1","subject":"Mine now","start":")" +
           day + R"(T11:00:00Z","end":")" + day + R"(T12:00:00Z","show_as":"busy"})");
  EXPECT_EQ(text_at(next("task_result"), "error"), read_only);
  send(52, "delete_calendar_event", R"("account_id":"g1","event_id":"gcal1","intent":"yes")");
  EXPECT_EQ(text_at(next("task_result"), "error"), read_only);

  // Removing calendar account "g1" removes the host's; the mail account's stays and is
  // then the one the host names "g1", which only its mail account's removal ends.
  send(6, "remove_calendar_account", R"("account_id":"g1")");
  auto removed = next("task_result");
  ASSERT_TRUE(ok(removed)) << json::to_text(removed);
  EXPECT_EQ(stored_account("g1"), "");
  EXPECT_EQ(stored_events("sidecar:g1:calendar"), std::vector<std::string>{"gcal1"});
  send(7, "remove_calendar_account", R"("account_id":"g1")");
  EXPECT_EQ(text_at(next("task_result"), "error"),
            "remove_calendar_account: g1 is the calendar of a connected mail account and follows "
            "its calendar permission; remove the mail account in Settings > Accounts instead");

  // With the host's account back, removing mail account "g1" takes only its own calendar.
  send(8, "upsert_calendar_account", host_account(true));
  ASSERT_TRUE(ok(next("task_result")));
  ASSERT_TRUE(next_pass_ok());
  send(9, "remove_account", R"("account_id":"g1")");
  auto gone = next("task_result");
  ASSERT_TRUE(ok(gone)) << json::to_text(gone);
  EXPECT_EQ(stored_account("sidecar:g1:calendar"), "");
  EXPECT_TRUE(stored_events("sidecar:g1:calendar").empty());
  EXPECT_EQ(stored_account("g1"), "caldav writable");
  EXPECT_EQ(stored_events("g1"), std::vector<std::string>{"standup"});
  EXPECT_EQ(child->wait(), 0) << child->err();
}

}  // namespace
}  // namespace orlin::e2e
