// The CalDAV reader, discovery and writer against a real Radicale on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>

#include "calendar/caldav_source.h"
#include "calendar/discover.h"
#include "calendar/ics_feed.h"
#include "calendar/test_support.h"
#include "calendar/test_zones.h"
#include "calendar/writer.h"
#include "testing/radicale_peer.h"

namespace orlin::calendar {
namespace {

// Each test gets its own fixture from GoogleTest, and so its own certificates, server and
// transport. The members must stay in this order: leaf is signed from pki, radicale is started
// with leaf and the intermediate, and http trusts the root, so each initializer reads members
// built before it.
class RadicaleTest : public ::testing::Test {
 protected:
  testing::TestPki pki = testing::TestPki::make("Radicale");
  testing::TestCert leaf = [this] {
    testing::CertSpec s;
    s.ip_addresses = {"127.0.0.1"};
    return pki.leaf(s);
  }();
  // The server is given the intermediate along with its leaf, because the client knows just the
  // root and has to be able to build the chain between them.
  testing::RadicalePeer radicale{
      leaf, {pki.intermediate}, {{"alice", "alicepw"}, {"bob", "bobpw"}}};
  CalDavHttpPtr http = [this] {
    auth::AccountTrustWire w;
    w.custom_ca_pem = pki.root.pem();
    return TlsHttpTransport::create()->with_trust(
        std::make_shared<const auth::AccountTrust>(*auth::AccountTrust::from_wire(w)));
  }();

  // The trailing slash matters: tests append object names such as evt-1.ics directly, and one test
  // takes the length of this string as the place where the object name starts.
  std::string collection() const { return radicale.url("/alice/work/"); }
  CalDavConfig config() const { return {"acct", collection(), "alice", "alicepw"}; }
  CalDavWriter writer() const { return CalDavWriter(config(), "caldav", true, http); }

  // Talks to the server without the reader or the writer, so tests can seed objects as another
  // client would and check what is really stored. A status such as 404 comes back as an ordinary
  // response with its status set, not as an error; requests are made as alice.
  CalResult<CalDavHttpResponse> raw(std::string method, std::string url,
                                    std::optional<std::string> body = std::nullopt,
                                    HttpHeaders extra = {}) {
    HttpHeaders h{{"Authorization", basic_auth("alice", "alicepw")}};
    if (body) h.emplace_back("Content-Type", "text/calendar; charset=utf-8");
    for (auto& e : extra) h.push_back(std::move(e));
    return testsupport::run<CalDavHttpResponse>(
        http->request(std::move(method), std::move(url), std::move(h), std::move(body)));
  }
  CalResult<std::vector<DiscoveredCalendar>> discover(std::string url, std::string pass) {
    return testsupport::run<std::vector<DiscoveredCalendar>>(
        discover_calendar_collections(http, std::move(url), "alice", std::move(pass)));
  }
  // Reads through CalDavSource, from another collection when url is given; the credentials stay
  // alice's. The lambda captures nothing and takes its arguments by value: coroutine parameters
  // are moved into the coroutine frame, where they live across each suspension, while captures
  // would stay in the temporary lambda object.
  CalResult<std::vector<NormalizedEvent>> read(TimeWindow w,
                                               std::optional<std::string> url = std::nullopt) {
    auto c = config();
    if (url) c.calendar_url = *url;
    return testsupport::run<std::vector<NormalizedEvent>>(
        [](CalDavConfig c, CalDavHttpPtr h,
           TimeWindow w) -> boost::asio::awaitable<CalResult<std::vector<NormalizedEvent>>> {
          CalDavSource s(std::move(c), std::move(h));
          co_return co_await s.fetch_events(std::move(w));
        }(std::move(c), http, std::move(w)));
  }
  // A writer is built for each call, so apart from the shared http nothing carries over from one
  // write to the next, and a test has to pass hrefs and tags on itself.
  CalResult<NormalizedEvent> create(NormalizedEvent e) {
    return testsupport::run<NormalizedEvent>(
        [](CalDavWriter w,
           NormalizedEvent e) -> boost::asio::awaitable<CalResult<NormalizedEvent>> {
          co_return co_await w.create_event(std::move(e));
        }(writer(), std::move(e)));
  }
  CalResult<NormalizedEvent> update(NormalizedEvent e) {
    return testsupport::run<NormalizedEvent>(
        [](CalDavWriter w,
           NormalizedEvent e) -> boost::asio::awaitable<CalResult<NormalizedEvent>> {
          co_return co_await w.update_event(std::move(e));
        }(writer(), std::move(e)));
  }
  // Reduces a successful delete to true and passes an error on unchanged. Tests check the result
  // object itself, so what counts is whether it holds an error, not the bool.
  CalResult<bool> remove(std::string id, std::optional<std::string> href,
                         std::optional<std::string> etag) {
    return testsupport::run<bool>(
        [](CalDavWriter w, std::string id, std::optional<std::string> href,
           std::optional<std::string> etag) -> boost::asio::awaitable<CalResult<bool>> {
          auto r = co_await w.delete_event(std::move(id), std::move(href), std::move(etag));
          if (!r) co_return fail(r.error());
          co_return true;
        }(writer(), std::move(id), std::move(href), std::move(etag)));
  }
};

// Discovery is given the server root rather than a calendar URL and must find its way to the
// collection. The ampersand in the name has to be escaped in the server's XML, so the comparison
// also shows that it is decoded.
TEST_F(RadicaleTest, DiscoveryFromTheRoot) {
  radicale.make_calendar("alice", "work", "Work & Co");
  auto one = discover(radicale.url("/"), "alicepw");
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].href, collection());
  EXPECT_EQ((*one)[0].display_name, "Work & Co");

  radicale.make_calendar("alice", "home");
  auto two = discover(radicale.url("/"), "alicepw");
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(two->size(), 2u);

  auto wrong = discover(radicale.url("/"), "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, CalError::Kind::Auth);
  EXPECT_TRUE(wrong.error().detail.starts_with("CalDAV discovery PROPFIND 401 for "))
      << wrong.error().text();
}

// Builds a one-hour event on 1 May 2025, which lies inside the April-to-June window the tests read
// and outside the ones for March and July. Just the id varies, so tests that store several events
// tell them apart by it.
NormalizedEvent new_event(const std::string& id) {
  NormalizedEvent e;
  e.event_id = id;
  e.subject = "Planning";
  e.start = "2025-05-01T08:00:00Z";
  e.end = "2025-05-01T09:00:00Z";
  e.attendees = {{"bob@example.org", std::nullopt, "needs-action"}};
  e.organizer_email = "alice@example.org";
  return e;
}

TEST_F(RadicaleTest, CreateThenCreateAgainConflictsAndReadsBack) {
  radicale.make_calendar("alice", "work");
  auto made = create(new_event("evt-1"));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->href, collection() + "evt-1.ics");
  ASSERT_TRUE(made->etag);
  auto again = create(new_event("evt-1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "conflict (etag): create If-None-Match failed");

  auto events = read({"2025-04-01T00:00:00Z", "2025-06-01T00:00:00Z"});
  ASSERT_TRUE(events) << events.error().text();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].event_id, "evt-1");
  EXPECT_EQ((*events)[0].etag, made->etag);
  EXPECT_EQ((*events)[0].attendees.size(), 1u);
  auto outside = read({"2025-07-01T00:00:00Z", "2025-08-01T00:00:00Z"});
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->empty());
}

TEST_F(RadicaleTest, WritesOfAnyIdStayInTheConfiguredCollection) {
  radicale.make_calendar("alice", "work");
  // This sibling collection exists so that a write that left alice/work would have somewhere to
  // land and be seen by the checks at the end.
  radicale.make_calendar("alice", "other");
  const TimeWindow may{"2025-04-01T00:00:00Z", "2025-06-01T00:00:00Z"};
  // The first id would climb into the sibling if used as a path, the second holds a slash among
  // non-ASCII UTF-8 characters, and the third is made of characters a URL needs no escapes for.
  for (const std::string id : {"../other/x", "caf\xC3\xA9/\xE2\x82\xAC", "plain-id_1.x~"}) {
    SCOPED_TRACE(id);
    auto made = create(new_event(id));
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(made->href);
    ASSERT_TRUE(made->href->starts_with(collection())) << *made->href;
    // The search starts right after the collection's prefix: one more slash there would mean the
    // id had opened a path segment of its own.
    EXPECT_EQ(made->href->find('/', collection().size()), std::string::npos) << *made->href;

    auto events = read(may);
    ASSERT_TRUE(events) << events.error().text();
    const auto found = std::find_if(events->begin(), events->end(),
                                    [&](const NormalizedEvent& e) { return e.event_id == id; });
    ASSERT_NE(found, events->end());
    EXPECT_EQ(found->etag, made->etag);

    // Updates and deletes through the href the create reported reach the same object.
    auto edit = *found;
    edit.subject = "Moved";
    auto updated = update(edit);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(raw("GET", *made->href)->status, 200);
    // The update changed the tag, so the delete has to send updated->etag; made->etag is stale by
    // now.
    EXPECT_TRUE(remove(id, made->href, updated->etag));
    EXPECT_EQ(raw("GET", *made->href)->status, 404);
  }
  auto other = read(may, radicale.url("/alice/other/"));
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_TRUE(other->empty());
  EXPECT_EQ(raw("GET", radicale.url("/alice/other/x.ics"))->status, 404);
}

// Every id the host may send is written, each as an object of its own, reads back from the
// server as the same id, and is then updated and deleted through it: ids that need TEXT
// escapes (two that differ after a comma must not meet), spaces at the ends, and ids too
// long for a file name.
TEST_F(RadicaleTest, EveryIdIsWrittenAndReadBackAsItself) {
  radicale.make_calendar("alice", "work");
  const TimeWindow may{"2025-04-01T00:00:00Z", "2025-06-01T00:00:00Z"};
  std::vector<std::string> ids = {"team,alpha", "team,beta",  "a;b",
                                  "a\\b",       " spaced id ", std::string(300, 'x')};
  // All ids are stored before anything is read. Had two of them led to the same object, the second
  // create would be refused, as in the conflict test above.
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto made = create(new_event(id));
    ASSERT_TRUE(made) << made.error().text();
  }
  auto events = read(may);
  ASSERT_TRUE(events) << events.error().text();
  std::vector<std::string> read_ids;
  for (const auto& e : *events) read_ids.push_back(e.event_id);
  // The order in which events come back is not relied on, so both lists are sorted. Comparing them
  // whole also catches a missing, doubled or altered id.
  std::sort(ids.begin(), ids.end());
  std::sort(read_ids.begin(), read_ids.end());
  EXPECT_EQ(read_ids, ids);

  for (auto edit : *events) {
    SCOPED_TRACE(edit.event_id);
    edit.subject = "Moved";
    auto updated = update(edit);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_TRUE(remove(edit.event_id, edit.href, updated->etag));
    // The href from a read is resolved against the collection first, while the test above uses the
    // create's href directly because it already starts with the collection's URL.
    EXPECT_EQ(raw("GET", *writer::resolve_href(collection(), *edit.href))->status, 404);
  }
  auto after = read(may);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(after->empty());
}

TEST_F(RadicaleTest, UpdateKeepsWhatItDoesNotModelAndRefusesAStaleTag) {
  radicale.make_calendar("alice", "work");
  // Stands for an object another program wrote: local times in a named zone, an X- property, an
  // alarm and a SEQUENCE of 7. The update has to carry the rest through while it changes the title
  // and one status.
  const std::string seeded =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\n" +
      std::string(testzones::kBerlin) +
      "\r\nBEGIN:VEVENT\r\nUID:evt-2\r\nDTSTAMP:20250101T000000Z\r\n"
      "DTSTART;TZID=Europe/Berlin:20250601T090000\r\nDTEND;TZID=Europe/Berlin:20250601T100000\r\n"
      "SUMMARY:Old title\r\nDESCRIPTION:agenda\r\nX-OTHER-CLIENT:kept\r\nSEQUENCE:7\r\n"
      "ATTENDEE;CN=Bob;PARTSTAT=NEEDS-ACTION:mailto:bob@example.org\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:soon\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  auto put = raw("PUT", collection() + "evt-2.ics", seeded);
  ASSERT_TRUE(put && put->status / 100 == 2)
      << (put ? std::to_string(put->status) : put.error().text());

  auto events = read({"2025-05-01T00:00:00Z", "2025-07-01T00:00:00Z"});
  ASSERT_TRUE(events && events->size() == 1) << (events ? "" : events.error().text());
  auto edit = (*events)[0];
  // Berlin is two hours ahead of UTC in June, so 09:00 local is read as 07:00Z.
  EXPECT_EQ(edit.start, "2025-06-01T07:00:00Z");
  edit.subject = "New title";
  edit.attendees[0].status = "accepted";
  auto written = update(edit);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->sequence, 8);
  ASSERT_TRUE(written->etag);

  // Fetches the stored text itself. The edit carried its times in UTC, yet DTSTART and DTEND must
  // still be Berlin local time, and the attendee keeps its CN while PARTSTAT changes.
  auto now = raw("GET", collection() + "evt-2.ics");
  ASSERT_TRUE(now);
  for (const char* kept :
       {"DTSTART;TZID=Europe/Berlin:20250601T090000", "DTEND;TZID=Europe/Berlin:20250601T100000",
        "X-OTHER-CLIENT:kept", "DESCRIPTION:agenda", "TRIGGER:-PT10M", "SUMMARY:New title",
        "SEQUENCE:8", "PARTSTAT=ACCEPTED", "CN=Bob", "TZID:Europe/Berlin"}) {
    EXPECT_NE(now->body.find(kept), std::string::npos) << kept << "\n" << now->body;
  }
  EXPECT_EQ(now->etag, written->etag);

  // Another client changes the object: the edit based on the old tag is refused.
  edit.subject = "Stale edit";
  // edit still holds the tag from the first read, and the update above gave the object a newer
  // one, so the precondition no longer holds.
  auto stale = update(edit);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, CalError::Kind::Conflict);
  EXPECT_TRUE(
      stale.error().detail.starts_with("event evt-2 changed on the server since the last sync"))
      << stale.error().text();

  // Notes reach the server's DESCRIPTION.
  auto fresh = read({"2025-05-01T00:00:00Z", "2025-07-01T00:00:00Z"});
  auto notes = (*fresh)[0];
  notes.notes = "new agenda";
  ASSERT_TRUE(update(notes));
  EXPECT_NE(raw("GET", collection() + "evt-2.ics")->body.find("DESCRIPTION:new agenda"),
            std::string::npos);
}

TEST_F(RadicaleTest, DeleteWithStaleThenCorrectTagThenGone) {
  radicale.make_calendar("alice", "work");
  auto made = create(new_event("evt-3"));
  ASSERT_TRUE(made) << made.error().text();
  // Entity tags include their quotes, hence the escaped ones here. The refused delete must leave
  // the object alone, which the next delete with the right tag confirms.
  auto stale = remove("evt-3", made->href, "\"not-the-tag\"");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "conflict (etag): delete If-Match failed");
  auto done = remove("evt-3", made->href, made->etag);
  ASSERT_TRUE(done) << done.error().text();
  auto gone = remove("evt-3", made->href, made->etag);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "not found: evt-3");

  // Without a recorded tag the current one is used.
  auto other = create(new_event("evt-4"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(remove("evt-4", other->href, std::nullopt));
  EXPECT_EQ(raw("GET", *other->href)->status, 404);
}

TEST_F(RadicaleTest, SeriesBeforeTheWindowAndTheCollectionAsAnAuthenticatedFeed) {
  radicale.make_calendar("alice", "work");
  // Starts on Friday 5 January 2024 and repeats weekly without an end, so March 2025 has
  // occurrences on the 7th, 14th, 21st and 28th although DTSTART is over a year earlier.
  const std::string series =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:weekly\r\n"
      "DTSTAMP:20240101T000000Z\r\nDTSTART:20240105T090000Z\r\nDURATION:PT1H\r\n"
      "RRULE:FREQ=WEEKLY\r\nSUMMARY:Weekly\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto put = raw("PUT", collection() + "weekly.ics", series);
  ASSERT_TRUE(put && put->status / 100 == 2);
  ASSERT_TRUE(create(new_event("single")));

  // The server expands the series to decide: its master comes back for a later window.
  auto march = read({"2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z"});
  ASSERT_TRUE(march) << march.error().text();
  ASSERT_EQ(march->size(), 1u);
  // One event comes back rather than four occurrences: the master with its rule, not an expansion.
  EXPECT_EQ((*march)[0].event_id, "weekly");
  EXPECT_EQ((*march)[0].rrule, "FREQ=WEEKLY");

  // GET of the collection is the whole calendar as one document: read as a feed, the series
  // that began before the window is kept and the single event outside it is not.
  auto feed = ProtonIcsSource::remote("feed", collection(), basic_auth("alice", "alicepw"), http);
  ASSERT_TRUE(feed);
  auto events = testsupport::run<std::vector<NormalizedEvent>>(
      [](ProtonIcsSource s) -> boost::asio::awaitable<CalResult<std::vector<NormalizedEvent>>> {
        co_return co_await s.fetch_events({"2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z"});
      }(std::move(*feed)));
  ASSERT_TRUE(events) << events.error().text();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].event_id, "weekly");
}

}  // namespace
}  // namespace orlin::calendar
