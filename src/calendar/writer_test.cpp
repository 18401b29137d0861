/*
 * Tests the CalDAV writer against a scripted HTTP double that hands out prepared answers and
 * records the requests. The helpers create, update and remove run one coroutine operation to its
 * end and return its result, so a test can compare both the outcome and what was sent. Error texts
 * are compared in full, and where a refusal must come before any traffic, the request list is
 * checked to be empty. The gate and the small text functions are also called directly.
 */
#include "calendar/writer.h"

#include <gtest/gtest.h>

#include "calendar/test_support.h"

namespace orlin::calendar {
namespace {

using testsupport::ScriptedHttp;

const std::string kCollection = "https://dav.example/cal/home/";

// The fixture and the writer share one ScriptedHttp, so the requests can still be read after the
// writer has been moved into a helper and destroyed.
struct Fixture {
  std::shared_ptr<ScriptedHttp> http = std::make_shared<ScriptedHttp>();
  // The defaults pass the gate, so a test names only the argument it wants to vary. The user and
  // password here must match those in the expected Authorization header.
  CalDavWriter writer(std::string url = kCollection, std::string provider = "caldav",
                      bool enabled = true) {
    return CalDavWriter({"acct", std::move(url), "alice", "pw"}, std::move(provider), enabled,
                        http);
  }
};

// A timed one-hour event that passes the payload checks, with neither href nor tag; tests add
// these when the operation needs them.
NormalizedEvent event(std::string id = "abc") {
  NormalizedEvent e;
  e.event_id = std::move(id);
  e.subject = "Planning";
  e.start = "2025-05-01T08:00:00Z";
  e.end = "2025-05-01T09:00:00Z";
  return e;
}

// The lambda captures nothing and takes writer and event by value, so the coroutine frame owns
// both for as long as create_event is suspended.
CalResult<NormalizedEvent> create(CalDavWriter w, NormalizedEvent e) {
  return testsupport::run<NormalizedEvent>(
      [](CalDavWriter w, NormalizedEvent e) -> boost::asio::awaitable<CalResult<NormalizedEvent>> {
        co_return co_await w.create_event(std::move(e));
      }(std::move(w), std::move(e)));
}
CalResult<NormalizedEvent> update(CalDavWriter w, NormalizedEvent e) {
  return testsupport::run<NormalizedEvent>(
      [](CalDavWriter w, NormalizedEvent e) -> boost::asio::awaitable<CalResult<NormalizedEvent>> {
        co_return co_await w.update_event(std::move(e));
      }(std::move(w), std::move(e)));
}
// A successful delete has no value, so it is turned into true; an error is passed on unchanged.
CalResult<bool> remove(CalDavWriter w, std::string id, std::optional<std::string> href,
                       std::optional<std::string> etag) {
  return testsupport::run<bool>(
      [](CalDavWriter w, std::string id, std::optional<std::string> href,
         std::optional<std::string> etag) -> boost::asio::awaitable<CalResult<bool>> {
        auto r = co_await w.delete_event(std::move(id), std::move(href), std::move(etag));
        if (!r) co_return fail(r.error());
        co_return true;
      }(std::move(w), std::move(id), std::move(href), std::move(etag)));
}

// Differs from event() in the summary and carries SEQUENCE 2, so a merge shows in the text that is
// written: the summary becomes Planning and the sequence 3.
std::string server_copy(const std::string& uid) {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTART:20250501T080000Z\r\nDTEND:20250501T090000Z\r\nSUMMARY:Old\r\n"
         "SEQUENCE:2\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

TEST(CalDavWriterCreate, TargetsHeadersAndResult) {
  struct Case {
    std::string collection;
    std::string id;
    std::string target;
  };
  // The second row lacks the final slash of the collection and must still get exactly one. The
  // rows with 128 and 129 characters sit on either side of kMaxPlainObjectName.
  const Case kCases[] = {
      {kCollection, "abc", kCollection + "abc.ics"},
      {"https://dav.example/cal/home", "abc", "https://dav.example/cal/home/abc.ics"},
      {kCollection, "a.b_c~d-1", kCollection + "a.b_c~d-1.ics"},
      // Ids with anything but unreserved characters, and the dot segments, are named by
      // their SHA-256: servers decode escapes, so no escaping keeps them in the collection.
      {kCollection, "../other/x?y#z",
       kCollection + "ad42606fb5904d973cb48860b26e406685489a5512299c39218273babe6eac9e.ics"},
      {kCollection, "caf\xC3\xA9/\xE2\x82\xAC",
       kCollection + "ccd7b870ff2cff474d173ed73891b511ff6c708b510f8fe4588e0b6312fee775.ics"},
      {kCollection, "..",
       kCollection + "5ec1f7e700f37c3d0b2981d04855fc34b94aaa15457b05ca571817442d228f81.ics"},
      {kCollection, ".",
       kCollection + "cdb4ee2aea69cc6a83331bbe96dc2caa9a299d21329efb0336fc02a82e1839a8.ics"},
      // Names have a bounded length: a longer id is named by its SHA-256 too.
      {kCollection, std::string(128, 'a'), kCollection + std::string(128, 'a') + ".ics"},
      {kCollection, std::string(129, 'a'),
       kCollection + "c12cb024a2e5551cca0e08fce8f1c5e314555cc3fef6329ee994a3db752166ae.ics"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    // A new fixture for each row keeps its request at index 0.
    Fixture f;
    f.http->answer(201, "", "\"new\"");
    auto r = create(f.writer(c.collection), event(c.id));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->href, c.target);
    EXPECT_EQ(r->etag, "\"new\"");
    const auto req = f.http->requests().at(0);
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.url, c.target);
    // The headers are compared as a whole, so an additional one would fail the test too.
    EXPECT_EQ(req.headers, (HttpHeaders{{"Content-Type", "text/calendar; charset=utf-8"},
                                        {"Authorization", basic_auth("alice", "pw")},
                                        {"If-None-Match", "*"}}));
  }
  Fixture f;
  f.http->answer(412);
  auto exists = create(f.writer(), event());
  EXPECT_EQ(exists.error().text(), "conflict (etag): create If-None-Match failed");
  // One request shows that a refused create is not tried again.
  EXPECT_EQ(f.http->requests().size(), 1u);

  Fixture all_day;
  all_day.http->answer(204);
  auto e = event();
  e.all_day = true;
  e.start = "2025-05-01T00:00:00Z";
  // Noon on 2 May is not a day boundary, so the result is expected to end at the following
  // midnight, 3 May.
  e.end = "2025-05-02T12:00:00Z";
  e.etag = "\"mine\"";
  auto r = create(all_day.writer(), e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, "2025-05-01T00:00:00Z");
  EXPECT_EQ(r->end, "2025-05-03T00:00:00Z");
  // The 204 answer carries no tag, so the event keeps the one it came with.
  EXPECT_EQ(r->etag, "\"mine\"");
}

TEST(CalDavWriterUpdate, ComparesStrongTagsMergesAndWritesWithIfMatch) {
  Fixture f;
  // Answers are used up in order: the first is for the GET, the second for the PUT.
  f.http->answer(200, server_copy("abc"), "\"v2\"");
  f.http->answer(204, "", "\"v3\"");
  auto e = event();
  e.href = "/cal/home/abc.ics";
  // The weak form of the server's tag must count as equal, while the If-Match header below carries
  // the tag just as the server gave it.
  e.etag = "W/\"v2\"";
  e.sequence = 1;
  auto r = update(f.writer(), e);
  ASSERT_TRUE(r) << r.error().text();
  // Unlike a create, an update leaves the href in the form the caller passed.
  EXPECT_EQ(r->href, "/cal/home/abc.ics");
  EXPECT_EQ(r->etag, "\"v3\"");
  // One more than the 2 in the server's copy; counting from the event's own 1 would give 2.
  EXPECT_EQ(r->sequence, 3);
  const auto reqs = f.http->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].url, "https://dav.example/cal/home/abc.ics");
  EXPECT_EQ(reqs[0].header("Accept"), "text/calendar");
  EXPECT_EQ(reqs[1].header("If-Match"), "\"v2\"");
  EXPECT_NE(reqs[1].body->find("SUMMARY:Planning"), std::string::npos);
  EXPECT_NE(reqs[1].body->find("SEQUENCE:3"), std::string::npos);

  // Without a tag on the server, the stored one is the precondition; with none, no write.
  Fixture stored;
  stored.http->answer(200, server_copy("abc"));
  stored.http->answer(204);
  auto r2 = update(stored.writer(), e);
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(stored.http->requests()[1].header("If-Match"), "W/\"v2\"");
  // The PUT answer has no tag, and the old one must not survive the write.
  EXPECT_FALSE(r2->etag);
  Fixture blind;
  blind.http->answer(200, server_copy("abc"));
  e.etag.reset();
  auto r3 = update(blind.writer(), e);
  EXPECT_EQ(r3.error().kind, CalError::Kind::Conflict);
  // Only the GET was sent: with no tag on either side the update stops before the PUT.
  EXPECT_EQ(blind.http->requests().size(), 1u);
}

TEST(CalDavWriterUpdate, Refusals) {
  auto e = event();
  e.href = "/cal/home/abc.ics";
  e.etag = "\"v1\"";
  // Each row scripts the answers in request order, so a row with two reaches the PUT, a row with
  // one stops after the GET, and a row with none is refused before any request.
  struct Case {
    std::vector<std::pair<std::uint16_t, std::optional<std::string>>> answers;
    std::optional<std::string> href;
    std::string error;
  };
  const Case kCases[] = {
      {{{200, "\"v2\""}},
       e.href,
       "conflict (etag): event abc changed on the server since the last sync (etag \"v2\", "
       "edited copy \"v1\"); the edit was not written"},
      {{{410, std::nullopt}},
       e.href,
       "not found: event abc is no longer on the server; the edit was not written"},
      {{{403, std::nullopt}}, e.href, "auth failed: CalDAV GET 403 before the edit"},
      {{{500, std::nullopt}},
       e.href,
       "network error: CalDAV GET status 500 before the edit; the edit was not written"},
      {{{200, "\"v1\""}, {412, std::nullopt}}, e.href, "conflict (etag): update If-Match failed"},
      {{{200, "\"v1\""}, {500, std::nullopt}},
       e.href,
       "network error: CalDAV PUT update status 500"},
      {{}, std::nullopt, "not found: update requires href"},
      {{},
       "https://evil.example/abc.ics",
       "auth failed: CalDAV: href https://evil.example/abc.ics is not on the calendar origin "
       "https://dav.example (fail-closed)"},
      {{},
       "http://dav.example/abc.ics",
       "auth failed: CalDAV: href http://dav.example/abc.ics is not on the calendar origin "
       "https://dav.example (fail-closed)"},
      {{},
       "//evil.example/x",
       "auth failed: CalDAV: network-path href //evil.example/x refused "
       "(fail-closed)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    Fixture f;
    // The same body goes with every answer, error statuses included, so the status and tag alone
    // decide the outcome.
    for (const auto& [status, tag] : c.answers) f.http->answer(status, server_copy("abc"), tag);
    auto ev = e;
    ev.href = c.href;
    auto r = update(f.writer(), ev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  Fixture upper;
  upper.http->answer(200, server_copy("abc"), "\"v1\"");
  upper.http->answer(204);
  auto ev = e;
  // Host names ignore letter case, so this href is on the collection's origin; its path has to
  // match exactly.
  ev.href = "https://DAV.EXAMPLE/cal/home/abc.ics";
  EXPECT_TRUE(update(upper.writer(), ev));
}

// Runs each bad href through update, create and delete, as all three take an href from the caller.
// The rows cover sibling collections, dot segments, encoded separators, deeper paths, the
// collection itself, and queries or fragments.
TEST(CalDavWriterHref, OnlyObjectsDirectlyInsideTheCollectionAreWritten) {
  const std::string kOrigin = "https://dav.example";
  // (href, the URL it resolves to)
  const std::pair<std::string, std::string> kOutside[] = {
      {"/cal/other/abc.ics", kOrigin + "/cal/other/abc.ics"},
      {"/cal/home/..%2Fother%2Fx.ics", kOrigin + "/cal/home/..%2Fother%2Fx.ics"},
      {"/cal/home/../other/x.ics", kOrigin + "/cal/home/../other/x.ics"},
      {"/cal/home/%2e%2e", kOrigin + "/cal/home/%2e%2e"},
      {"/cal/home/.", kOrigin + "/cal/home/."},
      {"/cal/home/", kOrigin + "/cal/home/"},
      {"/cal/home", kOrigin + "/cal/home"},
      {"/cal/home/sub/x.ics", kOrigin + "/cal/home/sub/x.ics"},
      {"/cal/home/sub%2Fx.ics", kOrigin + "/cal/home/sub%2Fx.ics"},
      {"/cal/home/a%5Cb.ics", kOrigin + "/cal/home/a%5Cb.ics"},
      {"/cal/home/abc.ics?x=1", kOrigin + "/cal/home/abc.ics?x=1"},
      {"/cal/home/abc.ics#x", kOrigin + "/cal/home/abc.ics#x"},
      {"../other/x.ics", kCollection + "../other/x.ics"},
      {kOrigin + "/cal/homeother/x.ics", kOrigin + "/cal/homeother/x.ics"},
  };
  for (const auto& [href, resolved] : kOutside) {
    SCOPED_TRACE(href);
    // The message shows the resolved URL with its percent escapes still in place, not the decoded
    // path that was judged.
    const std::string error = "auth failed: CalDAV: href " + resolved +
                              " is outside the calendar collection " + kCollection +
                              " (fail-closed)";
    auto e = event();
    e.href = href;
    // With a tag present, a missing one cannot be the cause of the refusal.
    e.etag = "\"v1\"";
    Fixture up;
    EXPECT_EQ(update(up.writer(), e).error().text(), error);
    Fixture made;
    EXPECT_EQ(create(made.writer(), e).error().text(), error);
    Fixture del;
    EXPECT_EQ(remove(del.writer(), "abc", href, "\"t\"").error().text(), error);
    // The href is judged before any traffic, so not even the GET of an update may appear.
    EXPECT_TRUE(up.http->requests().empty());
    EXPECT_TRUE(made.http->requests().empty());
    EXPECT_TRUE(del.http->requests().empty());
  }
  // An escaped letter in the collection part and escaped UTF-8 in the name are both accepted, and
  // the target keeps the escapes as given.
  const std::pair<std::string, std::string> kInside[] = {
      {"/cal/home/abc.ics", kCollection + "abc.ics"},
      {"abc.ics", kCollection + "abc.ics"},
      {"/cal/%68ome/caf%C3%A9.ics", "https://dav.example/cal/%68ome/caf%C3%A9.ics"},
      {"https://dav.example/cal/home/x.ics", "https://dav.example/cal/home/x.ics"},
  };
  for (const auto& [href, target] : kInside) {
    SCOPED_TRACE(href);
    auto r = writer::resolve_href(kCollection, href);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, target);
  }
  // A collection URL without its final slash names the same collection.
  EXPECT_TRUE(writer::resolve_href("https://dav.example/cal/home", "/cal/home/abc.ics"));
  // Shows that the slash is added before the prefix test; a bare /cal/home would match this
  // sibling.
  EXPECT_FALSE(writer::resolve_href("https://dav.example/cal/home", "/cal/homeother/abc.ics"));
}

TEST(CalDavWriterDelete, TagsAndStatuses) {
  {
    // With a recorded tag the delete needs no GET, so the DELETE is the first request.
    Fixture f;
    f.http->answer(204);
    ASSERT_TRUE(remove(f.writer(), "abc", "abc.ics", "\"t\""));
    const auto req = f.http->requests().at(0);
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_EQ(req.url, kCollection + "abc.ics");
    EXPECT_EQ(req.header("If-Match"), "\"t\"");
  }
  {
    // No recorded tag: the current copy's tag is learned first.
    Fixture f;
    // The first answer feeds the GET that learns the tag, the second the DELETE that sends it
    // back.
    f.http->answer(200, server_copy("abc"), "\"now\"");
    f.http->answer(200);
    ASSERT_TRUE(remove(f.writer(), "abc", "/cal/home/abc.ics", std::nullopt));
    EXPECT_EQ(f.http->requests().at(1).header("If-Match"), "\"now\"");
  }
  struct Case {
    std::uint16_t status;
    std::string error;
  };
  const Case kCases[] = {{404, "not found: abc"},
                         {412, "conflict (etag): delete If-Match failed"},
                         {500, "network error: CalDAV DELETE status 500"}};
  for (const auto& c : kCases) {
    Fixture f;
    f.http->answer(c.status);
    EXPECT_EQ(remove(f.writer(), "abc", "abc.ics", "\"t\"").error().text(), c.error);
  }
  Fixture f;
  // A recorded tag does not make up for a missing href, and the refusal comes without a request.
  EXPECT_EQ(remove(f.writer(), "abc", std::nullopt, "\"t\"").error().text(),
            "not found: delete abc: no server href recorded (fail-closed; never guessed)");
  EXPECT_TRUE(f.http->requests().empty());
}

TEST(CalDavWriterGate, ProviderPermissionAndPayload) {
  Fixture f;
  const std::string read_only =
      "write not allowed: account acct: proton calendar is read-only (no CalendarWriter)";
  // The provider name is matched in any letter case, and the same text is expected from create and
  // remove.
  EXPECT_EQ(create(f.writer(kCollection, "PROTON"), event()).error().text(), read_only);
  EXPECT_EQ(remove(f.writer(kCollection, "Proton"), "a", "a.ics", "\"t\"").error().text(),
            read_only);
  EXPECT_EQ(create(f.writer(kCollection, "caldav", false), event()).error().text(),
            "write not allowed: account acct: write_enabled is false (DEFAULT) \xE2\x80\x94 "
            "per-account opt-in required");
  // The three refusals above share this fixture, so an empty list covers all of them.
  EXPECT_TRUE(f.http->requests().empty());

  struct Case {
    std::function<void(NormalizedEvent&)> change;
    std::string error;
  };
  // Each row spoils one field of an otherwise valid event, so the expected text must name that
  // field. The location holds U+0085, a C1 control that takes two bytes in UTF-8, and the attendee
  // rows cover a blank address and a status with a space.
  const Case kCases[] = {
      {[](NormalizedEvent& e) { e.subject = "a\r\nBEGIN:VEVENT"; },
       "parse error: event subject contains a control character and is not writable (fail-closed)"},
      {[](NormalizedEvent& e) { e.event_id = "x\ty"; },
       "parse error: event id contains a control character and is not writable (fail-closed)"},
      {[](NormalizedEvent& e) { e.rrule = "FREQ=DAILY\n"; },
       "parse error: event recurrence rule contains a control character and is not writable "
       "(fail-closed)"},
      {[](NormalizedEvent& e) { e.location = "\xC2\x85"; },
       "parse error: event location contains a control character and is not writable "
       "(fail-closed)"},
      {[](NormalizedEvent& e) {
         e.attendees = {{" ", std::nullopt, std::nullopt}};
       },
       "parse error: attendee email \" \" is not writable (fail-closed)"},
      {[](NormalizedEvent& e) {
         e.attendees = {{"a@x", std::nullopt, "needs action"}};
       },
       "parse error: attendee a@x PARTSTAT \"needs action\" is not an RFC 5545 token "
       "(fail-closed)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    auto e = event();
    c.change(e);
    EXPECT_EQ(create(f.writer(), e).error().text(), c.error);
  }
  // Notes may span lines, so CR LF is accepted here though it is refused in a subject.
  auto notes = event();
  notes.notes = "line one\r\nline two";
  EXPECT_TRUE(validate_event_payload(notes));

  // Opt-in and intent are both missing here, and the opt-in is the one reported.
  EXPECT_EQ(assert_write_allowed(false, false, "a1").error().text(),
            "write not allowed: account a1: write_enabled is false (DEFAULT) \xE2\x80\x94 "
            "per-account opt-in required");
  EXPECT_EQ(
      assert_write_allowed(true, false, "a1").error().text(),
      "write not allowed: account a1: calendar write requires an intent token (confirm-gated)");
  EXPECT_TRUE(assert_write_allowed(true, true, "a1"));
  EXPECT_EQ(assert_write_allowed_with_provider(true, true, "a1", "Proton").error().text(),
            "write not allowed: account a1: proton calendar is read-only (no CalendarWriter)");
  // Other providers, or none at all, fall through to the plain gate, where the intent still
  // decides.
  for (auto p : {std::optional<std::string_view>("caldav"),
                 std::optional<std::string_view>("google"), std::optional<std::string_view>()}) {
    EXPECT_TRUE(assert_write_allowed_with_provider(true, true, "a1", p));
    EXPECT_FALSE(assert_write_allowed_with_provider(true, false, "a1", p));
  }
  // The blanks must go before the W/ prefix can be recognised.
  EXPECT_EQ(strong_etag(" W/\"x\" "), "\"x\"");
  EXPECT_EQ(https_origin("https://h:1/p?q"), "https://h:1");
  // An https URL with an empty host has no origin.
  EXPECT_FALSE(https_origin("https:///p"));
}

}  // namespace
}  // namespace orlin::calendar
