// A host calendar account on a private Radicale, through the daemon binary: the probed
// upsert, the first pass that stores the discovered collection and the events, recurring
// events expanded for the host, edits with their entity-tag conflicts, a deletion on the
// server swept by the next pass, and the removal that ends the account's sync.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "calendar/caldav_source.h"
#include "calendar/test_support.h"
#include "calendar_sync/config.h"
#include "core/json.h"
#include "core/json_write.h"
#include "process.h"
#include "store/calendar_store.h"
#include "store/sqlite_store.h"
#include "store/store_key.h"
#include "testing/radicale_peer.h"

namespace orlin::e2e {
namespace {

namespace json = core::json;

const std::string kBinary = ORLIN_DAEMON_BINARY;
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
  CalendarE2E() {
    std::ofstream(dir.path() / "roots.pem") << pki.root.pem();
    child = ChildProcess::start(kBinary, {"--db", (dir.path() / "mail.db").string()},
                                {"SSL_CERT_FILE=" + (dir.path() / "roots.pem").string()});
    if (child) child->write(key_frame(kKey));
  }

  // The next event named `name`, skipping others; null on timeout.
  json::Value next(std::string_view name) {
    for (;;) {
      auto payload = child->next_event(30000);
      if (!payload) {
        ADD_FAILURE() << "no " << name << " event; standard error:\n" << child->err();
        return {};
      }
      auto parsed = json::parse(*payload);
      if (parsed && text_at(*parsed, "event") == name) return std::move(*parsed);
    }
  }
  // Tomorrow as "YYYYMMDD", or as "YYYY-MM-DD" with `dashes`.
  static std::string tomorrow(bool dashes = false) {
    auto day = calendar_sync::utc_text(calendar_sync::now_ms() + 86'400'000).substr(0, 10);
    if (!dashes) std::erase(day, '-');
    return day;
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
      EXPECT_EQ(text_at(status, "calendar_account_id"), "cal");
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
  std::vector<std::string> stored_events() {
    auto key = store::StoreKey::from_hex(kKey);
    auto s = store::SqliteMailStore::open_with_key(dir.path() / "mail.db", &*key);
    EXPECT_TRUE(s) << s.error().display();
    std::vector<std::string> ids;
    if (!s) return ids;
    auto rows = (*s)->list_calendar_events(std::string("cal"), std::nullopt, std::nullopt);
    if (rows) {
      for (const auto& r : *rows) ids.push_back(r.event_id);
    }
    return ids;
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

}  // namespace
}  // namespace orlin::e2e
