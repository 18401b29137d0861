/*
 * Tests the People reader without a network. Most tests queue answers in a `ScriptedTransport`,
 * let `read` run one `sync` over it, and then compare the batch or the error, and often the URLs
 * that were requested. The URL builder, `encode`, `first_chars` and `person` are also called
 * directly. Since the transport repeats its last answer, a test may read more than once from a
 * single scripted page.
 */
#include "sidecar/people.h"

#include <gtest/gtest.h>

#include <deque>

#include "testing/async.h"

namespace orlin::sidecar {
namespace {

namespace asio = boost::asio;
using core::ProviderError;
using rest::gmail::HttpRequest;
using rest::gmail::HttpResponse;
using rest::gmail::TransportError;

// Answers from a queue (the last one again when it runs out) and records every URL.
class ScriptedTransport final : public rest::gmail::HttpTransport {
 public:
  rest::gmail::TransportOp<HttpResponse> send(HttpRequest request) override {
    // Recorded before the answer is looked up, so the size of `urls` counts requests that fail as
    // well.
    urls.push_back(request.url);
    if (answers.empty()) co_return fail(TransportError::network("no answer scripted"));
    auto a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    co_return a;
  }
  void add(std::uint16_t status, std::string body) {
    answers.push_back(HttpResponse{std::move(body), std::nullopt, status});
  }
  // Holds results rather than responses, so a transport failure can be queued beside ordinary
  // answers.
  std::deque<Result<HttpResponse, TransportError>> answers;
  std::vector<std::string> urls;
};

// Spelled out instead of built from the constants under test, so a changed field list, page size
// or parameter order shows up as a mismatch.
constexpr std::string_view kBase =
    "https://people.test/v1/people/me/connections?personFields=names,emailAddresses,"
    "phoneNumbers,organizations,photos,metadata&pageSize=1000&requestSyncToken=true";

// The arguments go into the JSON unescaped, so they must not contain quotes or backslashes.
std::string person_json(std::string_view resource, std::string_view email) {
  return R"({"resourceName":")" + std::string(resource) + R"(","emailAddresses":[{"value":")" +
         std::string(email) + R"("}]})";
}

Result<core::ContactsSyncBatch, ProviderError> read(std::shared_ptr<ScriptedTransport> t,
                                                    std::optional<std::string> token) {
  asio::io_context ctx;
  // `sync` is a member coroutine that reads the source's fields while it runs, so `source` has to
  // stay alive until `run_now` returns.
  PeopleSource source(t, "https://people.test/v1");
  auto out = testing::run_now(ctx, source.sync(std::move(token)));
  if (!out || !*out) return fail(ProviderError::remote("did not finish"));
  return std::move(**out);
}

TEST(PeopleSource, TokenAndPageTokenInTheUrl) {
  // A null transport is enough here, as building a URL never touches it.
  PeopleSource source(nullptr, "https://people.test/v1");
  EXPECT_EQ(source.connections_url(std::nullopt, std::nullopt), kBase);
  EXPECT_EQ(source.connections_url("a+b/c=", "p 1"),
            std::string(kBase) + "&syncToken=a%2Bb%2Fc%3D&pageToken=p%201");
  // The two bytes of one UTF-8 letter are escaped separately, while '~' and 'x' are kept.
  EXPECT_EQ(encode("\xC3\xA9~x"), "%C3%A9~x");

  auto t = std::make_shared<ScriptedTransport>();
  t->add(200, R"({"connections":[],"nextSyncToken":"s1"})");
  // A token of white space only behaves like no token: a full batch, and a URL without
  // `syncToken`.
  auto batch = read(t, " \t ");
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_TRUE(batch->full);
  EXPECT_EQ(t->urls, std::vector<std::string>{std::string(kBase)});
  // The single scripted answer is served again. The spaces are trimmed before encoding; otherwise
  // the URL would end in "%20".
  batch = read(t, " tok ");
  ASSERT_TRUE(batch);
  EXPECT_FALSE(batch->full);
  EXPECT_TRUE(t->urls.back().ends_with("&syncToken=tok"));
}

TEST(PeopleSource, PagesInOrderAndTheNewestSyncTokenSeen) {
  auto t = std::make_shared<ScriptedTransport>();
  t->add(200, R"({"connections":[)" + person_json("people/1", "a@x.org") +
                  R"(],"nextPageToken":"P2"})");
  t->add(200, R"({"connections":[)" + person_json("people/2", "b@x.org") +
                  R"(,{"resourceName":"people/3","metadata":{"deleted":true}}],)"
                  R"("nextPageToken":"P3","nextSyncToken":"mid"})");
  t->add(200, R"({"connections":[)" + person_json("people/4", "d@x.org") + "]}");
  auto batch = read(t, "old");
  ASSERT_TRUE(batch) << batch.error().text();
  ASSERT_EQ(t->urls.size(), 3u);
  // Later pages repeat the sync token next to the page token.
  EXPECT_TRUE(t->urls[1].ends_with("&syncToken=old&pageToken=P2"));
  std::vector<std::string> ids;
  for (const auto& c : batch->contacts) ids.push_back(c.provider_id);
  // Contacts keep the order of the pages; people/3 is missing here because its deletion goes to
  // `removed`.
  EXPECT_EQ(ids, (std::vector<std::string>{"people/1", "people/2", "people/4"}));
  EXPECT_EQ(batch->removed, std::vector<std::string>{"people/3"});
  // The third page brings no sync token, so the one from the second page remains the cursor.
  EXPECT_EQ(batch->cursor, "mid");

  // Every page read, yet no sync token: nothing is applied.
  t = std::make_shared<ScriptedTransport>();
  t->add(200, R"({"connections":[],"nextPageToken":"P2"})");
  t->add(200, R"({"connections":[]})");
  batch = read(t, std::nullopt);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().detail(), "People API returned no nextSyncToken on the final page");

  // An empty token is handed back as it is.
  t = std::make_shared<ScriptedTransport>();
  t->add(200, R"({"nextSyncToken":""})");
  batch = read(t, std::nullopt);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->cursor, "");
}

// Runs the page limit from both sides. 199 pages name a successor in either case; if page 200 ends
// the listing the read succeeds, and if it names another page the read fails. Both make exactly
// 200 requests, so the refusal comes without asking for page 201.
TEST(PeopleSource, TwoHundredPagesAtMost) {
  for (const bool last_page_ends : {true, false}) {
    auto t = std::make_shared<ScriptedTransport>();
    for (int i = 0; i < 199; ++i) {
      t->add(200, R"({"nextPageToken":"more","nextSyncToken":"s"})");
    }
    t->add(200, last_page_ends ? R"({"nextSyncToken":"s"})"
                               : R"({"nextPageToken":"more","nextSyncToken":"s"})");
    auto batch = read(t, std::nullopt);
    EXPECT_EQ(t->urls.size(), 200u);
    if (last_page_ends) {
      EXPECT_TRUE(batch);
    } else {
      ASSERT_FALSE(batch);
      EXPECT_EQ(batch.error().kind(), ProviderError::Kind::Network);
      EXPECT_EQ(batch.error().detail(), "People API pagination exceeded 200 pages (fail-closed)");
    }
  }
}

TEST(PeopleSource, OnePersonWithoutResourceNameFailsTheRead) {
  auto t = std::make_shared<ScriptedTransport>();
  // The second name is blank and trims to nothing, which counts as missing. The valid person
  // before it is not delivered either, since one bad entry fails the whole read.
  t->add(200, R"({"connections":[)" + person_json("people/1", "a@x.org") +
                  R"(,{"resourceName":"  ","emailAddresses":[{"value":"b@x.org"}]}],)"
                  R"("nextSyncToken":"s"})");
  auto batch = read(t, std::nullopt);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().detail(), "People API person without resourceName");
  t = std::make_shared<ScriptedTransport>();
  t->add(200, "not json");
  batch = read(t, std::nullopt);
  ASSERT_FALSE(batch);
  // Only the prefix is compared, because the rest of the text comes from the JSON parser.
  EXPECT_TRUE(batch.error().detail().starts_with("malformed People JSON: "));
}

TEST(PeopleSource, PersonMapping) {
  auto parsed = core::json::parse(R"({
    "resourceName":" people/7 ", "etag":"",
    "emailAddresses":[{"value":" Second@X.org "},{"value":"no-at-sign"},
                      {"value":"first@x.org","metadata":{"primary":true}},{"value":"SECOND@x.org"}],
    "names":[{"displayName":"Not Primary"},{"displayName":" Ann Lee ","givenName":"Ann",
             "familyName":"  ","metadata":{"primary":true}},{"displayName":"Late","metadata":{"primary":true}}],
    "organizations":[{"name":" Acme ","title":"CTO"}],
    "photos":[{"url":"https://p/default","default":true},{"url":"https://p/real"}],
    "phoneNumbers":[{"value":" +1 555 "},{"value":""},{"value":"+1 555"}]
  })");
  ASSERT_TRUE(parsed);
  auto outcome = person(*parsed);
  ASSERT_TRUE(outcome);
  const auto* c = std::get_if<person_outcome::Contact>(&*outcome);
  ASSERT_TRUE(c);
  // Fields not set below are expected to be unset; the family name is one of them, because its
  // value is only spaces.
  core::ProviderContact expected;
  expected.provider_id = "people/7";
  expected.etag = "";
  expected.display_name = "Ann Lee";
  expected.given_name = "Ann";
  expected.emails = {"first@x.org", "second@x.org"};
  expected.phones = {"+1 555"};
  expected.org = "Acme";
  expected.title = "CTO";
  expected.photo_url = "https://p/real";
  EXPECT_EQ(c->contact, expected);

  struct Case {
    std::string json;
    // This is the position in the `PersonOutcome` variant, so reordering its alternatives would
    // break the table.
    std::size_t outcome_index;  // Contact, Deleted, Skipped
  };
  // The first person has no addresses and must still come out as deleted, not skipped. The second
  // has addresses but none is usable. The third has only a default photo, which gives a contact
  // without a photo URL.
  const Case cases[] = {
      {R"({"resourceName":"people/1","metadata":{"deleted":true}})", 1},
      {R"({"resourceName":"people/1","emailAddresses":[{"value":"x"},{"value":" "}]})", 2},
      {R"({"resourceName":"people/1","photos":[{"url":"u","default":true}],)"
       R"("emailAddresses":[{"value":"a@b"}]})",
       0},
  };
  for (const Case& k : cases) {
    auto v = core::json::parse(k.json);
    ASSERT_TRUE(v);
    auto o = person(*v);
    ASSERT_TRUE(o) << k.json;
    EXPECT_EQ(o->index(), k.outcome_index) << k.json;
    if (auto* only_default = std::get_if<person_outcome::Contact>(&*o)) {
      EXPECT_FALSE(only_default->contact.photo_url);
    }
  }
}

TEST(PeopleSource, StatusesAndTransportFailures) {
  // Longer than the 300 characters kept of an error's detail, so the 503 case shows the cut.
  const std::string long_message(400, 'm');
  struct Case {
    std::uint16_t status;
    std::string body;
    ProviderError::Kind kind;
    std::string detail;
  };
  // Both places where the expiry marker can stand are covered, as is a 400 without it, which stays
  // a remote error. The body "<html>" does not parse, so its message ends right after the colon;
  // the 429 has a status but no message, so no second separator appears.
  const Case cases[] = {
      {400, R"({"error":{"details":[{"reason":"EXPIRED_SYNC_TOKEN"}]}})",
       ProviderError::Kind::CursorInvalid, ""},
      {400, R"({"error":{"message":"Sync token is expired (EXPIRED_SYNC_TOKEN)."}})",
       ProviderError::Kind::CursorInvalid, ""},
      {400, R"({"error":{"status":"INVALID_ARGUMENT","message":"bad field"}})",
       ProviderError::Kind::Remote, "People API HTTP 400: INVALID_ARGUMENT: bad field"},
      {403, "<html>", ProviderError::Kind::Auth,
       "People API 403 \u2014 the opt-in `contacts.readonly` scope may be ungranted, or the "
       "People API is not enabled for this OAuth client (fail-closed; re-consent the account): "},
      {429, R"({"error":{"status":"RESOURCE_EXHAUSTED"}})", ProviderError::Kind::Network,
       "People API rate-limited (429): RESOURCE_EXHAUSTED"},
      {503, R"({"error":{"message":")" + long_message + R"("}})", ProviderError::Kind::Remote,
       "People API HTTP 503: " + long_message.substr(0, 300)},
  };
  for (const Case& c : cases) {
    auto t = std::make_shared<ScriptedTransport>();
    t->add(c.status, c.body);
    auto batch = read(t, "tok");
    ASSERT_FALSE(batch) << c.status;
    EXPECT_EQ(batch.error().kind(), c.kind) << c.body;
    EXPECT_EQ(batch.error().detail(), c.detail) << c.body;
  }
  EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");

  // An auth failure of the transport keeps its kind, and the indeterminate one becomes a network
  // error. Both texts arrive unchanged.
  for (const auto& [failure, kind] :
       {std::pair{TransportError::auth("token refused"), ProviderError::Kind::Auth},
        std::pair{TransportError::indeterminate("reset"), ProviderError::Kind::Network}}) {
    auto t = std::make_shared<ScriptedTransport>();
    t->answers.push_back(fail(failure));
    auto batch = read(t, std::nullopt);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().kind(), kind);
    EXPECT_EQ(batch.error().detail(), failure.text);
  }
}

}  // namespace
}  // namespace orlin::sidecar
