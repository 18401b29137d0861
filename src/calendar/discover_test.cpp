/*
 * Exercises CalDAV discovery in two layers: the pure helpers that read URLs and XML, and the
 * coroutine that chains them over HTTP. ScriptedHttp stands in for the network, handing out queued
 * answers in order and recording the requests, so answers have to be queued in the order discovery
 * asks: the well-known entry, the configured URL if that was 404, the principal, the home. Errors
 * are compared as full text, so rewording a message in discovery breaks these tests.
 */
#include "calendar/discover.h"

#include <gtest/gtest.h>

#include "calendar/caldav_source.h"
#include "calendar/test_support.h"

namespace orlin::calendar {
namespace {

using testsupport::ScriptedHttp;
// The explicit port matters: the same host without :8443 counts as another origin in the cases
// below.
const std::string O = "https://dav.example:8443";

TEST(Discovery, NeedsDiscovery) {
  for (const char* yes :
       {"https://dav.example", "https://dav.example/", "https://d/.well-known/caldav/",
        "https://d/.well-known/caldav?x=1", "https://d//"}) {
    EXPECT_TRUE(calendar_url_needs_discovery(yes)) << yes;
  }
  for (const char* no : {"https://d/cal/home/", "http://d/", "https://d/.well-known/CalDAV"}) {
    EXPECT_FALSE(calendar_url_needs_discovery(no)) << no;
  }
}

// A relative href replaces whatever follows the last slash of the base: c against /a/b gives /a/c,
// while c/ against /a/b/ gives /a/b/c/.
TEST(Discovery, ResolveHrefTable) {
  struct Case {
    std::string base;
    std::string href;
    std::string out;  // or the error text
    bool ok;
  };
  // Host names compare without regard to case, yet an accepted href keeps its own spelling. An
  // href starting with // carries its own host, so it has to be checked against the origin and not
  // joined as a path. A blank href is an error and does not resolve to the base.
  const Case kCases[] = {
      {O + "/a/b/", "c/", O + "/a/b/c/", true},
      {O + "/a/b", "c", O + "/a/c", true},
      {O, "c", O + "/c", true},
      {O + "/a/b?x=/y/", "c", O + "/a/b/c", true},  // the whole base ends with "/"
      {O + "/a/", " /x/ ", O + "/x/", true},
      {O + "/a/", "https://DAV.Example:8443/z/", "https://DAV.Example:8443/z/", true},
      {O + "/a/", "https://evil.example/z/",
       "auth failed: CalDAV discovery: refusing href https://evil.example/z/ outside "
       "https://dav.example:8443 (fail-closed)",
       false},
      {O + "/a/", "https://dav.example/z/",
       "auth failed: CalDAV discovery: refusing href https://dav.example/z/ outside "
       "https://dav.example:8443 (fail-closed)",
       false},
      {O + "/a/", "//evil.example/z/",
       "auth failed: CalDAV discovery: refusing href //evil.example/z/ outside "
       "https://dav.example:8443 (fail-closed)",
       false},
      {O + "/a/", "http://dav.example:8443/z/",
       "auth failed: CalDAV discovery: refusing non-https href http://dav.example:8443/z/", false},
      {O + "/a/", "  ", "parse error: CalDAV discovery: empty href (fail-closed)", false},
      {"https:///a", "x", "parse error: CalDAV URL has no host: https:///a", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.href);
    auto r = resolve_href(c.base, c.href);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.out);
    }
  }
}

// Four responses reduce to one calendar: /cal/ is a plain collection, /proxy/ has a type whose
// name merely begins with calendar, and the last one repeats /cal/work/ as an absolute URL.
// Duplicates therefore have to be compared after the href is resolved, and the name from the first
// response stays.
TEST(Discovery, CalendarsInReadsResourceTypesAndNames) {
  // Entities in the display name must be decoded exactly once: the doubly escaped ampersand keeps
  // one level of escaping, while the brackets around Play come out plain.
  const std::string body =
      "<d:multistatus xmlns:d=\"DAV:\">"
      "<d:response><d:href>/cal/work/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>"
      "<cal:calendar xmlns:cal=\"urn:ietf:params:xml:ns:caldav\"/></d:resourcetype>"
      "<d:displayname> Work &amp;amp; &lt;Play&gt; </d:displayname></d:prop></d:propstat>"
      "</d:response>"
      "<d:response><d:href>/cal/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>"
      "</d:resourcetype></d:prop></d:propstat></d:response>"
      "<d:response><d:href>/proxy/</d:href><d:propstat><d:prop><d:resourcetype>"
      "<cs:calendar-proxy-read/></d:resourcetype></d:prop></d:propstat></d:response>"
      "<d:response><d:href>" +
      O +
      "/cal/work/</d:href><d:propstat><d:prop><d:resourcetype>"
      "<C:CALENDAR></C:CALENDAR></d:resourcetype><d:displayname/></d:prop></d:propstat>"
      "</d:response></d:multistatus>";
  auto r = calendars_in(body, O + "/cal/");
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->size(), 1u);
  EXPECT_EQ((**r)[0], (DiscoveredCalendar{O + "/cal/work/", "Work &amp; <Play>"}));
  // Three outcomes are kept apart: text that is no multistatus succeeds with no list, a blank body
  // succeeds with an empty list, and a refused href is an error.
  EXPECT_FALSE(*calendars_in("Not found", O));
  EXPECT_TRUE((*calendars_in("  ", O))->empty());
  // One calendar href that is not https fails the whole answer instead of being skipped.
  auto http = calendars_in(
      "<multistatus><response><href>http://x/c/</href><resourcetype>"
      "<calendar/></resourcetype></response></multistatus>",
      O);
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().text(),
            "auth failed: CalDAV discovery: refusing non-https href http://x/c/");
}

// A same-named element inside a match stays part of its text, so the reader has to count depth to
// find the right end tag. Prefix and letter case are ignored. A self-closing element yields
// nothing, and neither does the last one, which has no end tag.
TEST(Discovery, ElementInnersNestAndSkipSelfClosing) {
  auto inner = element_inners("<a:x>1<x/><X>2</X>3</a:x><x/><b:x>4</b:x><x>open", "x");
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[0], "1<x/><X>2</X>3");
  EXPECT_EQ(inner[1], "4");
  // Both p elements contribute in document order; href text is trimmed and the empty href is
  // dropped.
  EXPECT_EQ(hrefs_in("<p><href> /a </href><href></href></p><p><D:href>/b</D:href></p>", "p"),
            (std::vector<std::string>{"/a", "/b"}));
}

// Runs the coroutine to its result so that tests read as plain calls. A test that keeps its own
// shared_ptr can look at the recorded requests afterwards.
CalResult<std::vector<DiscoveredCalendar>> discover(std::shared_ptr<ScriptedHttp> http,
                                                    std::string url, std::string user = "u",
                                                    std::string pass = "p") {
  return testsupport::run<std::vector<DiscoveredCalendar>>(discover_calendar_collections(
      std::move(http), std::move(url), std::move(user), std::move(pass)));
}

// The resource calls itself a bare collection, so this answer lists no calendar and discovery has
// to follow the principal.
std::string principal_answer(const std::string& principal) {
  return "<d:multistatus><d:response><d:href>/</d:href><d:propstat><d:prop>"
         "<d:current-user-principal><d:href>" +
         principal +
         "</d:href></d:current-user-principal><d:resourcetype><d:collection/>"
         "</d:resourcetype></d:prop></d:propstat></d:response></d:multistatus>";
}
std::string home_answer(const std::string& home) {
  return "<d:multistatus><d:response><d:href>/alice/</d:href><d:propstat><d:prop>"
         "<c:calendar-home-set><d:href>" +
         home +
         "</d:href></c:calendar-home-set>"
         "</d:prop></d:propstat></d:response></d:multistatus>";
}
// An empty list still builds a complete multistatus, which means a home without calendars and not
// an unreadable answer.
std::string collections(const std::vector<std::string>& hrefs) {
  std::string out = "<d:multistatus>";
  for (const auto& h : hrefs)
    out += "<d:response><d:href>" + h +
           "</d:href><d:propstat><d:prop><d:resourcetype>"
           "<d:collection/><c:calendar/></d:resourcetype></d:prop></d:propstat></d:response>";
  return out + "</d:multistatus>";
}

TEST(Discovery, FromRootThroughPrincipalAndHome) {
  auto http = std::make_shared<ScriptedHttp>();
  // The 404 sends discovery from the well-known entry to the configured URL; without it the root
  // would not be asked.
  http->answer(404);                               // well-known
  http->answer(207, principal_answer("/alice/"));  // the root
  http->answer(207, home_answer("/alice/"));       // the principal
  // The repeated cal1 must come out once, with the order of first appearance kept.
  http->answer(207, collections({"/alice/cal1/", "/alice/cal1/", "/alice/cal2/"}));
  // Blanks around the configured URL must be gone before request URLs are built from it.
  auto r = discover(http, "  " + O + "/  ");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (std::vector<DiscoveredCalendar>{{O + "/alice/cal1/", std::nullopt},
                                                 {O + "/alice/cal2/", std::nullopt}}));
  const auto reqs = http->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].url, O + "/.well-known/caldav");
  EXPECT_EQ(reqs[1].url, O + "/");
  EXPECT_EQ(reqs[2].url, O + "/alice/");
  // The home has the same URL as the principal and is still asked again, because listing its
  // members takes Depth 1.
  EXPECT_EQ(reqs[3].url, O + "/alice/");
  EXPECT_EQ(reqs[3].header("Depth"), "1");
  EXPECT_EQ(reqs[0].header("Depth"), "0");
  EXPECT_EQ(reqs[0].body, std::string(propfind_body()));
  // The length pins the fixed body, so a deliberate change to it has to update this number.
  EXPECT_EQ(propfind_body().size(), 246u);
}

TEST(Discovery, RedirectsStayOnOrigin) {
  {
    auto http = std::make_shared<ScriptedHttp>();
    http->answer(301, "", std::nullopt, "/dav/");
    // The redirect target already lists a calendar, so two answers are enough and neither a
    // principal nor a home is scripted.
    http->answer(207, collections({"/dav/cal/"}));
    auto r = discover(http, O);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(http->requests()[1].url, O + "/dav/");
    EXPECT_EQ((*r)[0].href, O + "/dav/cal/");
  }
  struct Case {
    std::vector<std::pair<std::uint16_t, std::optional<std::string>>> answers;
    std::string error;
  };
  // A 404 at the well-known entry moves on to the configured URL, but a 405 there ends discovery.
  // Two redirects in a row fail even though both stay on the origin.
  const Case kCases[] = {
      {{{301, "/a/"}, {302, "/b/"}},
       "network error: CalDAV discovery: " + O + "/a/ redirected twice (fail-closed)"},
      {{{307, std::nullopt}},
       "network error: CalDAV discovery: " + O +
           "/.well-known/caldav redirected without a "
           "Location target"},
      {{{301, "https://evil.example/steal"}},
       "auth failed: CalDAV discovery: refusing href https://evil.example/steal outside " + O +
           " (fail-closed)"},
      {{{405, std::nullopt}},
       "network error: CalDAV discovery PROPFIND status 405 for " + O + "/.well-known/caldav"},
      {{{404, std::nullopt}, {401, std::nullopt}},
       "auth failed: CalDAV discovery PROPFIND 401 for " + O},
      {{{404, std::nullopt}, {404, std::nullopt}},
       "not found: CalDAV discovery: " + O +
           " has no /.well-known/caldav and did not answer PROPFIND"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    auto http = std::make_shared<ScriptedHttp>();
    for (const auto& [status, loc] : c.answers) http->answer(status, "", std::nullopt, loc);
    auto r = discover(http, O);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// The blocks break the chain at later and later steps. The messages name the configured URL,
// except when the home itself is 404, where the home's URL is named.
TEST(Discovery, PrincipalAndHomeFailures) {
  {
    auto http = std::make_shared<ScriptedHttp>();
    http->answer(207, principal_answer("/alice/"));
    http->answer(207,
                 "<d:multistatus><d:response><d:href>/alice/</d:href></d:response>"
                 "</d:multistatus>");
    auto r = discover(http, O + "/");
    EXPECT_EQ(r.error().text(),
              "not found: CalDAV discovery: " + O + "/ advertised no calendar-home-set");
  }
  {
    auto http = std::make_shared<ScriptedHttp>();
    http->answer(207, principal_answer("https://elsewhere.example/alice/"));
    auto r = discover(http, O);
    // The foreign principal is not followed: the entry answer stands as principal.
    EXPECT_EQ(r.error().text(),
              "not found: CalDAV discovery: " + O + " advertised no calendar-home-set");
    // A single recorded request shows that nothing was sent to the foreign principal.
    EXPECT_EQ(http->requests().size(), 1u);
  }
  {
    auto http = std::make_shared<ScriptedHttp>();
    http->answer(207, principal_answer("/alice/"));
    http->answer(207, home_answer("/home1/"));
    http->answer(404);
    auto r = discover(http, O);
    EXPECT_EQ(r.error().text(),
              "not found: CalDAV discovery: calendar home " + O + "/home1/ was not found");
  }
  {
    auto http = std::make_shared<ScriptedHttp>();
    http->answer(207, principal_answer("/alice/"));
    http->answer(207, home_answer("/home1/"));
    http->answer(207, collections({}));
    auto r = discover(http, O);
    EXPECT_EQ(r.error().text(),
              "not found: CalDAV discovery: " + O + " calendar home listed no calendar collection");
  }
  // No answer is scripted for this case or the next: credentials and scheme are judged before a
  // request is needed.
  auto none = discover(std::make_shared<ScriptedHttp>(), O, "", "p");
  EXPECT_EQ(none.error().text(), "auth failed: CalDAV discovery: empty credentials (fail-closed)");
  // The user info is cut out of the URL before it enters the message, so the password is not
  // echoed.
  auto plain = discover(std::make_shared<ScriptedHttp>(), "http://u:pw@x/");
  EXPECT_EQ(plain.error().text(),
            "auth failed: CalDAV discovery: server URL must be https:// (fail-closed): http://x/");
}

}  // namespace
}  // namespace orlin::calendar
