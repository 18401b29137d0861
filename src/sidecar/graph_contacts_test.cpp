/*
 * Drives the contacts source against a scripted transport that answers by URL and records what was
 * asked. A test queues answers, runs sync to its end on a fresh io_context, then checks the batch,
 * the cursor or error, and often the requests sent. Small builders produce the JSON bodies, and
 * the cursor and mapping functions are also called directly. Scripted URLs must match the ones the
 * source builds character for character.
 */
#include "sidecar/graph_contacts.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "testing/async.h"

namespace orlin::sidecar {
namespace {

namespace asio = boost::asio;
using core::ProviderError;
using rest::graph::HttpRequest;
using rest::graph::HttpResponse;
using rest::graph::TransportError;

const std::string kMe = "https://graph.microsoft.com/v1.0/me";
// Must equal the URL list_folders starts with; if the query changes there, the scripts stop
// matching and the listing gets a 404. It is built from kMe, which therefore has to be defined
// above it.
const std::string kFolders = kMe + "/contactFolders?$select=id&$top=100";

// Answers by URL (each URL's answers in turn, the last one again) and records requests.
class GraphScript final : public rest::graph::HttpTransport {
 public:
  rest::graph::TransportOp<HttpResponse> send(HttpRequest request) override {
    // Recorded before the lookup, so requests nobody scripted show up in the counts too.
    requests.push_back(request);
    auto it = answers.find(request.url);
    if (it == answers.end() || it->second.empty()) {
      // An unscripted URL answers 404 with the URL in its message, so a wrong request names itself
      // in the failure text.
      co_return HttpResponse{R"({"error":{"code":"NotScripted","message":")" + request.url + "\"}}",
                             std::nullopt, 404};
    }
    auto a = it->second.front();
    // The last answer stays queued. One scripted listing can therefore serve a retry, and a page
    // that links to itself can be served without end.
    if (it->second.size() > 1) it->second.pop_front();
    co_return a;
  }
  void on(const std::string& url, std::uint16_t status, std::string body) {
    answers[url].push_back(HttpResponse{std::move(body), std::nullopt, status});
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.url);
    return out;
  }
  std::map<std::string, std::deque<HttpResponse>> answers;
  std::vector<HttpRequest> requests;
};

// The ids "a" and "b" give {"value":[{"id":"a"},{"id":"b"}]}. Ids are pasted in without escaping,
// so they must not contain quotes.
std::string folders(std::initializer_list<std::string_view> ids) {
  std::string out = R"({"value":[)";
  bool first = true;
  for (auto id : ids) {
    out += (first ? "" : ",") + std::string(R"({"id":")") + std::string(id) + "\"}";
    first = false;
  }
  return out + "]}";
}

// The entries are ready JSON objects joined by commas; an empty text makes a page with no changes.
std::string delta_page(std::string_view entries, std::string_view delta_link) {
  return R"({"value":[)" + std::string(entries) + R"(],"@odata.deltaLink":")" +
         std::string(delta_link) + "\"}";
}

// Holds just an id and one address, the least that contact needs to return a value.
std::string person(std::string_view id, std::string_view address) {
  return R"({"id":")" + std::string(id) + R"(","emailAddresses":[{"address":")" +
         std::string(address) + R"("}]})";
}

// Encodes the folder id with seg, as read does, so both arrive at the same URL.
std::string first_delta(std::string_view folder) {
  return kMe + "/contactFolders/" + seg(folder) + "/contacts/delta";
}

// The source shares ownership of the transport, so the test can still inspect its requests
// afterwards. A run that yields no result becomes an error reading "did not finish", while errors
// from the source itself pass through unchanged.
Result<core::ContactsSyncBatch, ProviderError> sync(std::shared_ptr<GraphScript> t,
                                                    std::optional<std::string> cursor) {
  asio::io_context ctx;
  GraphContactsSource source(t);
  auto out = testing::run_now(ctx, source.sync(std::move(cursor)));
  if (!out || !*out) return fail(ProviderError::remote("did not finish"));
  return std::move(**out);
}

// Keeps batch order, so comparisons also check the order in which folders and pages were read.
std::vector<std::string> ids_of(const core::ContactsSyncBatch& b) {
  std::vector<std::string> out;
  for (const auto& c : b.contacts) out.push_back(c.provider_id);
  return out;
}

TEST(GraphContactsSource, FullReadListsEveryFolderOnceInIdOrder) {
  auto t = std::make_shared<GraphScript>();
  // The two pages list b, a and b again, so the result shows both the sorting and the removal of
  // the duplicate.
  t->on(kFolders, 200,
        R"({"value":[{"id":"b"},{"id":"a"}],"@odata.nextLink":")" + kFolders + R"(&$skip=2"})");
  t->on(kFolders + "&$skip=2", 200, folders({"b"}));
  t->on(first_delta("a"), 200,
        R"({"value":[)" + person("a1", "A1@X.org") + R"(],"@odata.nextLink":")" + kMe +
            R"(/next-a"})");
  // The spaces around the delta link must be gone from the cursor checked below.
  t->on(kMe + "/next-a", 200, delta_page(person("a2", "a2@x.org"), "  " + kMe + "/delta-a  "));
  t->on(first_delta("b"), 200, delta_page(person("b1", "b1@x.org"), kMe + "/delta-b"));
  auto batch = sync(t, std::nullopt);
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_TRUE(batch->full);
  EXPECT_EQ(ids_of(*batch), (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(batch->cursor, R"({"folders":{"a":")" + kMe + R"(/delta-a","b":")" + kMe +
                               R"(/delta-b"},"v":1})");
  // Only delta pages ask for the page size.
  for (const auto& r : t->requests) {
    // The question mark directly after contactFolders occurs only in listing URLs; a folder's
    // delta URL has a slash there.
    const bool is_delta = r.url.find("contactFolders?") == std::string::npos;
    const std::vector<std::pair<std::string, std::string>> prefer = {
        {"Prefer", "odata.maxpagesize=200"}};
    EXPECT_EQ(r.headers, is_delta ? prefer : decltype(prefer){}) << r.url;
  }
}

TEST(GraphContactsSource, NewAndVanishedFolders) {
  const std::string stored = encode_cursor({{"a", kMe + "/delta-a"}, {"b", kMe + "/delta-b"}});
  {
    // Folder c appeared: a and b resume, c is read from its start.
    auto t = std::make_shared<GraphScript>();
    t->on(kFolders, 200, folders({"a", "b", "c"}));
    // The removed entry carries no address, so it reaches the batch only because removal is
    // checked before mapping.
    t->on(kMe + "/delta-a", 200,
          delta_page(R"({"id":"gone","@removed":{"reason":"deleted"}})", kMe + "/delta-a2"));
    // Nothing changed in b, yet its link must still move on to delta-b2.
    t->on(kMe + "/delta-b", 200, delta_page("", kMe + "/delta-b2"));
    t->on(first_delta("c"), 200, delta_page(person("c1", "c1@x.org"), kMe + "/delta-c"));
    auto batch = sync(t, stored);
    ASSERT_TRUE(batch) << batch.error().text();
    EXPECT_FALSE(batch->full);
    EXPECT_EQ(batch->removed, std::vector<std::string>{"gone"});
    EXPECT_EQ(ids_of(*batch), std::vector<std::string>{"c1"});
    EXPECT_EQ(parse_cursor(*batch->cursor),
              (FolderLinks{{"a", kMe + "/delta-a2"}, {"b", kMe + "/delta-b2"},
                           {"c", kMe + "/delta-c"}}));
  }
  {
    // Folder b is gone: one full read of what is there now.
    auto t = std::make_shared<GraphScript>();
    t->on(kFolders, 200, folders({"a"}));
    t->on(first_delta("a"), 200, delta_page(person("a1", "a1@x.org"), kMe + "/delta-a9"));
    auto batch = sync(t, stored);
    ASSERT_TRUE(batch) << batch.error().text();
    EXPECT_TRUE(batch->full);
    EXPECT_EQ(ids_of(*batch), std::vector<std::string>{"a1"});
    EXPECT_EQ(parse_cursor(*batch->cursor), (FolderLinks{{"a", kMe + "/delta-a9"}}));
    // Folder a still exists, but its stored link must stay unused, since a full read starts each
    // folder from the beginning.
    for (const auto& url : t->urls()) EXPECT_NE(url, kMe + "/delta-a");
  }
}

TEST(GraphContactsSource, ExpiredLinkFallsBackToOneFullRead) {
  auto t = std::make_shared<GraphScript>();
  // Listed twice during this sync, once before the 410 and once for the full read; the single
  // answer serves both.
  t->on(kFolders, 200, folders({"a"}));
  t->on(kMe + "/delta-a", 410, R"({"error":{"code":"syncStateNotFound"}})");
  t->on(first_delta("a"), 200, delta_page(person("a1", "a1@x.org"), kMe + "/delta-new"));
  auto batch = sync(t, encode_cursor({{"a", kMe + "/delta-a"}}));
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_TRUE(batch->full);
  EXPECT_EQ(ids_of(*batch), std::vector<std::string>{"a1"});
  // Without stored links a 410 is the caller's to handle.
  t = std::make_shared<GraphScript>();
  t->on(kFolders, 200, folders({"a"}));
  // The same status on a first read has no stored link to discard, so no second attempt follows.
  t->on(first_delta("a"), 410, "{}");
  batch = sync(t, std::nullopt);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().kind(), ProviderError::Kind::CursorInvalid);
}

TEST(GraphContactsSource, CursorsThatAreNotOursReadEverything) {
  // In turn: not JSON, another version, a version that is not an integer, a link that is not a
  // string, and blank text. Each must behave like having no cursor at all.
  for (const std::string cursor :
       {"not json", R"({"folders":{},"v":2})", R"({"folders":{},"v":1.0})",
        R"({"folders":{"a":5},"v":1})", "   "}) {
    EXPECT_FALSE(parse_cursor(cursor)) << cursor;
    auto t = std::make_shared<GraphScript>();
    t->on(kFolders, 200, folders({"a"}));
    t->on(first_delta("a"), 200, delta_page("", kMe + "/d"));
    auto batch = sync(t, cursor);
    ASSERT_TRUE(batch) << cursor;
    EXPECT_TRUE(batch->full) << cursor;
  }
  // An empty folder map is a valid cursor and differs from nullopt; the order of the keys does not
  // matter.
  EXPECT_EQ(parse_cursor(R"({"v":1,"folders":{}})"), FolderLinks{});
}

TEST(GraphContactsSource, LinksOffTheGraphOriginAreRefused) {
  const std::string refusal = "refusing a Graph delta/next link off the Graph host (fail-closed): ";
  // Each link fails the prefix check in its own way: another host, plain http, capitals in the
  // host, and a host that merely begins with the right name.
  for (const std::string link :
       {"https://evil.example/v1.0/me/delta", "http://graph.microsoft.com/v1.0/me/d",
        "https://GRAPH.microsoft.com/v1.0/me/d", "https://graph.microsoft.com.evil/x"}) {
    // Stored in the cursor.
    auto t = std::make_shared<GraphScript>();
    t->on(kFolders, 200, folders({"a"}));
    auto batch = sync(t, encode_cursor({{"a", link}}));
    ASSERT_FALSE(batch) << link;
    EXPECT_EQ(batch.error().detail(), refusal + link);
    // Only the listing was fetched, so the stored link was refused before any request went to it.
    EXPECT_EQ(t->urls(), std::vector<std::string>{kFolders});
    // Returned by Graph.
    t = std::make_shared<GraphScript>();
    t->on(kFolders, 200, folders({"a"}));
    t->on(first_delta("a"), 200, R"({"value":[],"@odata.nextLink":")" + link + "\"}");
    batch = sync(t, std::nullopt);
    ASSERT_FALSE(batch) << link;
    EXPECT_EQ(batch.error().kind(), ProviderError::Kind::Auth);
    // The listing and the first delta page; the refused next link would have been the third
    // request.
    EXPECT_EQ(t->urls().size(), 2u);
  }
}

TEST(GraphContactsSource, BoundsAndMalformedAnswers) {
  struct Case {
    std::string name;
    std::function<void(GraphScript&)> script;
    std::string detail;
  };
  std::string hundred = R"({"value":[)";
  // Builds ids f0 to f99, exactly the limit, so this page passes and f100 on the second page tips
  // the count to 101.
  for (int i = 0; i < 100; ++i) hundred += std::string(i ? "," : "") + R"({"id":"f)" + std::to_string(i) + "\"}";
  hundred += R"(],"@odata.nextLink":")" + kFolders + R"(&p=2"})";
  const std::vector<Case> cases = {
      {"101 folders",
       [&](GraphScript& t) {
         t.on(kFolders, 200, hundred);
         t.on(kFolders + "&p=2", 200, folders({"f100"}));
       },
       "more than 100 contact folders (fail-closed)"},
      {"no folders", [](GraphScript& t) { t.on(kFolders, 200, R"({"value":[]})"); },
       "Graph returned no contact folders (not even the default Contacts folder)"},
      {"entry without id",
       [](GraphScript& t) {
         t.on(kFolders, 200, folders({"a"}));
         // The id is checked before the removal mark, so even a removed entry fails without one.
         t.on(first_delta("a"), 200, delta_page(R"({"@removed":{}})", kMe + "/d"));
       },
       "Graph contact without an id"},
      {"neither link",
       [](GraphScript& t) {
         t.on(kFolders, 200, folders({"a"}));
         t.on(first_delta("a"), 200, R"({"value":[]})");
       },
       "Graph contact delta ended with neither nextLink nor deltaLink"},
      {"endless delta",
       [](GraphScript& t) {
         t.on(kFolders, 200, folders({"a"}));
         // The page names itself as its next page, so only the page bound can stop the loop.
         t.on(first_delta("a"), 200, R"({"value":[],"@odata.nextLink":")" + first_delta("a") + "\"}");
       },
       "Graph contact delta pagination exceeded its bound (fail-closed)"},
      {"403 with only a message",
       [](GraphScript& t) { t.on(kFolders, 403, R"({"error":{"message":"Access denied"}})"); },
       "Graph contacts 403 \u2014 the opt-in `Contacts.Read` permission may be ungranted "
       "(fail-closed; re-consent the account): : Access denied"},
      {"404", [](GraphScript& t) { t.on(kFolders, 404, R"({"error":{"code":"X","message":"m"}})"); },
       "Graph contacts 404: X: m"},
      {"429", [](GraphScript& t) { t.on(kFolders, 429, "busy"); }, "Graph contacts rate-limited (429)"},
      {"500", [](GraphScript& t) { t.on(kFolders, 500, "{}"); }, "Graph contacts HTTP 500"},
  };
  for (const Case& c : cases) {
    auto t = std::make_shared<GraphScript>();
    c.script(*t);
    auto batch = sync(t, std::nullopt);
    ASSERT_FALSE(batch) << c.name;
    EXPECT_EQ(batch.error().detail(), c.detail) << c.name;
    // One listing plus 200 delta pages makes 201; the bound stops the source before it asks for
    // another page.
    if (c.name == "endless delta") EXPECT_EQ(t->requests.size(), 201u);
  }
}

TEST(GraphContactsSource, ContactMapping) {
  // Packs the edge cases into one contact: a blank etag beside a usable changeKey, an address
  // repeated in other letter case, one that does not normalize, an entry with no address, and
  // phone numbers repeated across lists.
  auto v = core::json::parse(R"({
    "@odata.etag":"  ", "changeKey":" ck ", "displayName":" Bo ", "givenName":"", "surname":"Li",
    "emailAddresses":[{"address":"BO@x.org "},{"address":"nope"},{"address":"bo@x.org"},{"name":"x"}],
    "mobilePhone":"123", "businessPhones":["123","456"], "homePhones":[" 456 ",""],
    "companyName":"Acme", "jobTitle":" "})");
  ASSERT_TRUE(v);
  // The leading space in the id must survive, unlike in the text fields, which are trimmed.
  auto c = contact(" id-1", *v);
  ASSERT_TRUE(c);
  // given_name and title are left unset on purpose: their inputs are empty or blank, and the
  // comparison fails if either turns into an empty string.
  core::ProviderContact expected;
  expected.provider_id = " id-1";
  expected.etag = "ck";
  expected.display_name = "Bo";
  expected.family_name = "Li";
  expected.emails = {"bo@x.org"};
  expected.phones = {"123", "456"};
  expected.org = "Acme";
  EXPECT_EQ(*c, expected);
  // An address list alone is not enough; at least one address has to normalize.
  auto no_address = core::json::parse(R"({"emailAddresses":[{"address":"nope"}]})");
  EXPECT_FALSE(contact("x", *no_address));
}

}  // namespace
}  // namespace orlin::sidecar
