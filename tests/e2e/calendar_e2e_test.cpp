// A host calendar account on a private Radicale, through the daemon binary: the probed
// upsert, the first pass that stores the discovered collection and the events, and the
// removal that ends the account's sync.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "calendar/caldav_source.h"
#include "calendar/test_support.h"
#include "calendar_sync/config.h"
#include "core/json.h"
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
  void put_event(const std::string& uid) {
    auto tomorrow = calendar_sync::utc_text(calendar_sync::now_ms() + 86'400'000).substr(0, 10);
    std::erase(tomorrow, '-');
    const std::string ics =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
        "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" + tomorrow + "T090000Z\r\nDTEND:" + tomorrow +
        "T100000Z\r\nSUMMARY:" + uid + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    auth::AccountTrustWire w;
    w.custom_ca_pem = pki.root.pem();
    auto http = calendar::TlsHttpTransport::create()->with_trust(
        std::make_shared<const auth::AccountTrust>(*auth::AccountTrust::from_wire(w)));
    auto r = calendar::testsupport::run<calendar::CalDavHttpResponse>(
        http->request("PUT", radicale.url("/alice/work/" + uid + ".ics"),
                      {{"Authorization", calendar::basic_auth("alice", "alicepw")},
                       {"Content-Type", "text/calendar; charset=utf-8"}},
                      ics));
    ASSERT_TRUE(r && r->status == 201);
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
  std::unique_ptr<ChildProcess> child;
};

TEST_F(CalendarE2E, UpsertProbesSyncsAndRemoves) {
  ASSERT_TRUE(child);
  radicale.make_calendar("alice", "work", "Work");
  put_event("standup");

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
  EXPECT_EQ(stored_events().size(), 1u);

  child->write(frame(R"({"command":"list_calendar_events","request_id":5,"account_id":"cal"})"));
  auto listed = next("calendar_events");
  const auto* events = member_of(listed, "events");
  ASSERT_TRUE(events && events->as_array()) << json::to_text(listed);
  ASSERT_EQ(events->as_array()->size(), 1u) << json::to_text(listed);
  EXPECT_EQ(text_at((*events->as_array())[0], "subject"), "standup");

  child->write(frame(R"({"command":"list_calendar_accounts","request_id":3})"));
  auto accounts = next("calendar_accounts");
  EXPECT_NE(json::to_text(accounts).find("\"cal\""), std::string::npos);

  child->write(frame(R"({"command":"remove_calendar_account","request_id":4,"account_id":"cal"})"));
  auto removed = next("task_result");
  EXPECT_EQ(json::to_text(*member_of(removed, "ok")), "true") << json::to_text(removed);
  EXPECT_TRUE(stored_events().empty());
  EXPECT_EQ(child->wait(), 0) << child->err();
}

}  // namespace
}  // namespace orlin::e2e
