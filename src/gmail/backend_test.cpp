// The request core: addressing, the retry loop and answer translation, over a fake
// transport that logs every request.

#include <gtest/gtest.h>

#include "core/log.h"
#include "gmail/backend_test_support.h"
#include "rest/json_bound.h"

namespace orlin::gmail {
namespace {

using namespace std::chrono_literals;
using core::ProviderError;
using test::HttpRequest;
using test::HttpResponse;
using test::Rig;
using test::run;
using test::TransportError;
using K = ProviderError::Kind;

// The default body parses as an empty JSON object, so a bare status(200) satisfies callers that
// read JSON. No Retry-After is present unless a case gives one.
HttpResponse status(std::uint16_t s, std::string body = "{}",
                    std::optional<std::string> retry_after = {}) {
  return HttpResponse{std::move(body), std::move(retry_after), s};
}

// With no delegated address the path names the user "me". A delegated address is trimmed and
// percent-encoded into one path segment, with '@' and dots left as they are.
TEST(GmailRequestCore, AddressesOwnOrDelegatedMailboxes) {
  EXPECT_EQ(Rig().backend->api_base(), "https://gmail.googleapis.com/gmail/v1/users/me");
  EXPECT_EQ(Rig(" boss@example.com ").backend->api_base(),
            "https://gmail.googleapis.com/gmail/v1/users/boss@example.com");
  // Outside input never adds a path segment or a query.
  EXPECT_EQ(Rig("a/../../x?y#z@example.com").backend->api_base(),
            "https://gmail.googleapis.com/gmail/v1/users/a%2F..%2F..%2Fx%3Fy%23z@example.com");
  // An empty string differs from no argument: it is a delegated address that is present but blank.
  // These four build a backend without complaint, and the first request then fails as Auth before
  // the transport is called, hence the empty log.
  for (const char* blank : {"   ", "", "..", "."}) {
    SCOPED_TRACE(blank);
    Rig rig(blank);
    auto r = run(rig.backend->get_json("/profile"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Auth);
    EXPECT_EQ(r.error().detail(), kBlankMailboxText);
    EXPECT_TRUE(rig.transport->log.empty());
  }
}

// The decision rests on how the path ends once a query is cut off. The match is case-sensitive and
// on whole segments, so "send/x", "SEND" and "sends" all miss.
TEST(GmailRequestCore, SendClassUrls) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"https://h/gmail/v1/users/me/drafts/send", true},
      {"https://h/gmail/v1/users/me/messages/send?uploadType=media", true},
      {"https://h/gmail/v1/users/me/messages/send/x", false},
      {"https://h/gmail/v1/users/me/DRAFTS/SEND", false},
      {"https://h/gmail/v1/users/me/messages/sends", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_gmail_send_url(c.url), c.want) << c.url;
}

TEST(GmailRequestCore, RetriesTransientAnswersWithBackoffAndRetryAfter) {
  // Waits fall between attempts, so each row has one fewer wait than attempts. An empty detail
  // marks a row that must succeed, and its kind is then not looked at.
  struct Case {
    const char* name;
    std::vector<HttpResponse> answers;
    std::size_t attempts;
    // Without a usable Retry-After the waits double from 500ms: four attempts give 500ms, 1s and
    // 2s. A readable header replaces the backoff, so "5" waits 5s and "120" is cut to 60s. A date
    // is measured from the clock: 22:13:50 less 22:13:20 is 30s.
    std::vector<std::chrono::nanoseconds> waits;
    K kind;
    std::string detail;
  } cases[] = {
      {"503 four times",
       {status(503), status(503), status(503), status(503)},
       4,
       {500ms, 1s, 2s},
       K::Remote,
       "Gmail HTTP 503"},
      {"429 then 200 with Retry-After seconds",
       {status(429, "{}", "5"), status(200, R"({"a":1})")},
       2,
       {5s},
       K::Remote,
       ""},
      {"Retry-After capped at a minute",
       {status(429, "{}", "120"), status(200)},
       2,
       {60s},
       K::Remote,
       ""},
      {"Retry-After as a date",
       {status(503, "{}", "Tue, 14 Nov 2023 22:13:50 GMT"), status(200)},
       2,
       {30s},
       K::Remote,
       ""},
      {"unreadable Retry-After falls back to backoff",
       {status(503, "{}", "later"), status(200)},
       2,
       {500ms},
       K::Remote,
       ""},
      {"403 rate limit is retried",
       {status(403, R"({"error":{"errors":[{"reason":"rateLimitExceeded"}]}})"), status(200)},
       2,
       {500ms},
       K::Remote,
       ""},
      {"403 missing permission is not",
       {status(403, R"({"error":{"errors":[{"reason":"insufficientPermissions"}]}})")},
       1,
       {},
       K::Remote,
       "Gmail HTTP 403"},
      {"401 once", {status(401)}, 1, {}, K::Auth, "Gmail returned 401"},
      {"404", {status(404)}, 1, {}, K::NotFound, "Gmail returned 404"},
      {"429 to the end",
       {status(429), status(429), status(429), status(429)},
       4,
       {500ms, 1s, 2s},
       K::Network,
       "Gmail rate-limited (429)"},
      {"malformed JSON", {status(200, "{nope")}, 1, {}, K::Remote, "malformed Gmail JSON: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;  // its manual clock reads 2023-11-14T22:13:20Z
    // Queued answers are used before the rig's default route, which replies 200 with "{}". One
    // attempt too many would therefore succeed, and show up as a wrong log size and an unexpected
    // success.
    for (auto& a : c.answers) rig.transport->queued.push_back(a);
    auto r = run(rig.backend->get_json("/profile"));
    EXPECT_EQ(rig.transport->log.size(), c.attempts);
    // The recorded waits are compared exactly, in order. No real time passes, because the sleeper
    // notes the duration and returns at once.
    EXPECT_EQ(rig.sleeper->waits, c.waits);
    if (c.detail.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      // Only the start is compared, because the malformed JSON row ends in parser text that the
      // table does not spell out.
      EXPECT_TRUE(r.error().detail().starts_with(c.detail)) << r.error().detail();
    }
    // Every attempt, including the repeats, must be the same plain GET, with the path joined to
    // the mailbox base.
    for (const auto& sent : rig.transport->log) {
      EXPECT_EQ(sent.url, "https://gmail.googleapis.com/gmail/v1/users/me/profile");
      EXPECT_EQ(sent.method, rest::HttpMethod::Get);
      EXPECT_TRUE(sent.retryable);
      EXPECT_FALSE(sent.bearer);  // the token-sourced transport adds it
    }
  }
}

TEST(GmailRequestCore, TransportFailuresByKind) {
  using TK = TransportError::Kind;
  // Two things decide a retry: whether the request may already have reached the server, and
  // whether repeating it could do harm. Network means it never left, so even a creating POST goes
  // again. Indeterminate means the answer was lost, so only a GET or a repeatable POST such as
  // modify goes again. Size ceiling, sign-in and auth failures end at the first attempt, as does a
  // send.
  struct Case {
    const char* name;
    HttpRequest request;
    TransportError error;
    std::size_t attempts;
    K kind;
  } cases[] = {
      {"indeterminate GET is retried",
       HttpRequest::get("https://g/gmail/v1/users/me/profile"),
       {TK::Indeterminate, "read response: reset"},
       4,
       K::Network},
      {"network GET is retried",
       HttpRequest::get("https://g/gmail/v1/users/me/profile"),
       {TK::Network, "TCP connect to g:443: refused"},
       4,
       K::Network},
      {"ceiling is final",
       HttpRequest::get("https://g/gmail/v1/users/me/profile"),
       {TK::Network, "Gmail response exceeds 33554432 byte ceiling"},
       1,
       K::Network},
      {"ceiling after the request was written is final too",
       HttpRequest::get("https://g/gmail/v1/users/me/profile"),
       {TK::Indeterminate, "Gmail response exceeds 33554432 byte ceiling"},
       1,
       K::Network},
      {"sign-in server unreachable is final",
       HttpRequest::get("https://g/gmail/v1/users/me/profile"),
       {TK::Network, "could not reach the sign-in server to refresh the access token: x"},
       1,
       K::Network},
      {"auth is final",
       HttpRequest::get("https://g/gmail/v1/users/me/profile"),
       {TK::Auth, "token acquisition failed: x"},
       1,
       K::Auth},
      {"a creating POST whose answer was lost is not sent again",
       HttpRequest::with_body(rest::HttpMethod::Post, "https://g/gmail/v1/users/me/drafts",
                              core::json::Value()),
       {TK::Indeterminate, "read response: reset"},
       1,
       K::Network},
      {"a creating POST that never left is retried",
       HttpRequest::with_body(rest::HttpMethod::Post, "https://g/gmail/v1/users/me/labels",
                              core::json::Value()),
       {TK::Network, "TCP connect to g:443: refused"},
       4,
       K::Network},
      {"a modify POST may be repeated",
       HttpRequest::with_body(rest::HttpMethod::Post,
                              "https://g/gmail/v1/users/me/messages/m1/modify",
                              core::json::Value()),
       {TK::Indeterminate, "read response: reset"},
       4,
       K::Network},
      {"a send is never repeated",
       HttpRequest::with_body(rest::HttpMethod::Post, "https://g/gmail/v1/users/me/drafts/send",
                              core::json::Value())
           .non_retryable(),
       {TK::Network, "TCP connect to g:443: refused"},
       1,
       K::Network},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The route fails the same way each time, so a retried row runs to the limit of four attempts.
    // It holds c by reference, which is sound because the rig ends with the loop pass.
    rig.transport->route = [&](const HttpRequest&) -> test::RouteTransport::Answer {
      return fail(c.error);
    };
    // This calls the retry loop directly instead of get_json, because the rows vary the method,
    // the body and the retryable flag.
    auto r = run(rig.backend->send_with_retry(c.request));
    ASSERT_FALSE(r);
    EXPECT_EQ(rig.transport->log.size(), c.attempts);
    EXPECT_EQ(r.error().kind(), c.kind);
    // The transport's text must come through unchanged, with no prefix and no note of the attempts
    // made.
    EXPECT_EQ(r.error().detail(), c.error.text);
  }
}

// The request is built without non_retryable(), so only its URL marks it as a send. A 503 is
// normally retried, so a single log entry shows that the URL overrode the flag.
TEST(GmailRequestCore, ARetryableSendIsSentOnceWithAWarning) {
  std::vector<std::string> lines;
  // The sink captures a local vector by reference, so it must be removed before the test returns.
  set_log_sink_for_testing([&](std::string_view l) {
    // A trailing newline is dropped so that the text can be compared exactly.
    if (l.ends_with('\n')) l.remove_suffix(1);
    lines.emplace_back(l);
  });
  Rig rig;
  rig.transport->route = [](const HttpRequest&) -> test::RouteTransport::Answer {
    return status(503);
  };
  const std::string url = "https://gmail.googleapis.com/gmail/v1/users/me/messages/send";
  auto r = run(rig.backend->send_with_retry(
      HttpRequest::with_body(rest::HttpMethod::Post, url, core::json::Value())));
  // The sink is cleared ahead of the first ASSERT, because a failed ASSERT returns early and would
  // leave it pointing at a dead vector.
  set_log_sink_for_testing({});
  ASSERT_TRUE(r);
  // The retry loop hands back an HTTP error status as a value. Turning it into a ProviderError is
  // left to the caller, as get_json does.
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(rig.transport->log.size(), 1u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "orlin-mail-gmail: send-class URL " + url +
                          " is retryable \u2014 call site forgot .non_retryable(); treating as "
                          "non-retryable (R2 backstop)");
}

// The part after "gml/" becomes a path segment. An empty, "." or ".." segment could make the URL
// address another resource, so such ids are refused before the transport is reached.
TEST(GmailRequestCore, IdsThatWouldStandAsDotSegmentsNameNothing) {
  struct Case {
    const char* name;
    // The fetches return different types, so each lambda drops the value and keeps only success or
    // the error. That lets one table hold them all.
    std::function<Result<void, ProviderError>(GmailBackend&)> op;
  } cases[] = {
      {"thread \"..\"",
       [](GmailBackend& b) -> Result<void, ProviderError> {
         auto r = run(b.fetch_thread_messages(core::ThreadId{"gml/.."}));
         if (!r) return fail(std::move(r).error());
         return {};
       }},
      {"raw message \".\"",
       [](GmailBackend& b) -> Result<void, ProviderError> {
         auto r = run(b.fetch_raw_message(core::MessageId{"gml/."}));
         if (!r) return fail(std::move(r).error());
         return {};
       }},
      {"empty thread id",
       [](GmailBackend& b) -> Result<void, ProviderError> {
         auto r = run(b.fetch_thread_messages(core::ThreadId{"gml/"}));
         if (!r) return fail(std::move(r).error());
         return {};
       }},
      {"label \"..\"",
       [](GmailBackend& b) { return run(b.execute_task(core::mail_task::DeleteFolder{".."})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto r = c.op(*rig.backend);
    ASSERT_FALSE(r);
    // PreTransport tells the caller that no request went out, and the empty log below confirms it.
    EXPECT_EQ(r.error().kind(), K::PreTransport);
    EXPECT_TRUE(
        r.error().detail().ends_with("cannot name a resource (fail-closed; nothing was sent)"))
        << r.error().detail();
    EXPECT_TRUE(rig.transport->log.empty());
  }
}

// The loop writes 2,000,000 zeros and the tail adds one more, so the array holds 2,000,001
// elements and passes the bound whether or not the array itself is counted.
TEST(GmailRequestCore, AnAnswerOfTooManyValuesIsNotParsed) {
  std::string many = "[";
  for (int i = 0; i < 2'000'000; ++i) many += "0,";
  many += "0]";
  auto refused = parse_json_response(status(200, many));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "Gmail answer too large to read: over 2000000 JSON values");
  // Separators inside strings are no values: a long raw source parses.
  std::string text = "{\"raw\":\"" + std::string(3'000'000, ',') + "\"}";
  EXPECT_TRUE(parse_json_response(status(200, text)));
}

// An answer is read once, by its caller's judge: the retry loop reads a reason only from a
// 403, the one status a reason decides. Every body is read under the value bound, so that a
// page or an error body past it is never parsed at all.
TEST(GmailRequestCore, AnswersAreReadOnceAndUnderTheValueBound) {
  // Pads a document to exactly the asked number of values. It counts the head and tail together,
  // then adds one ",0" for each value still lacking: from 5 to 8 means three additions. The head
  // must end inside an open array that already has an element, or the first comma would make the
  // JSON invalid.
  auto padded = [](std::string head, std::string_view tail, std::size_t values) {
    for (std::size_t i = rest::json_value_count(head + std::string(tail)); i < values; ++i) {
      head += ",0";
    }
    return head + std::string(tail);
  };
  // The reason stands at the front, in plain view, so when the padded form yields none, the size
  // bound is the cause and not a missing field.
  const std::string rate_head = R"({"error":{"errors":[{"reason":"rateLimitExceeded"}],"pad":[0)";
  const std::string rate_over = padded(rate_head, "]}}", rest::kMaxJsonValues + 1);
  const std::string page_over = padded(R"({"messages":[0)", "]}", rest::kMaxJsonValues + 1);
  const std::string rate_limited = R"({"error":{"errors":[{"reason":"rateLimitExceeded"}]}})";
  EXPECT_EQ(gmail_error_reason(rate_limited), "rateLimitExceeded");
  EXPECT_EQ(gmail_error_reason(rate_over), std::nullopt);
  // With its reason unread, the 403 falls to Other, which is not retried. The last row of the
  // table below relies on this.
  EXPECT_EQ(classify_gmail_403(rate_over),
            (Gmail403Kind{Gmail403Kind::Case::Other, "unspecified"}));

  struct Case {
    const char* name;
    std::vector<HttpResponse> answers;
    std::size_t attempts;
    // Counts bodies parsed across all attempts. A 503 is retried on its status alone, so 503 then
    // 200 costs one parse. A 403 within the bound is parsed for its reason, so 403 then 200 costs
    // two. A body past the bound costs none.
    std::uint64_t parses;
    std::string detail;  // empty: the page is read
  } cases[] = {
      {"a page", {status(200, R"({"messages":[]})")}, 1, 1, ""},
      {"a 503 and a page",
       {status(503, R"({"error":{"status":"UNAVAILABLE"}})"), status(200)},
       2,
       1,
       ""},
      {"a rate-limited 403 and a page", {status(403, rate_limited), status(200)}, 2, 2, ""},
      {"a page past the bound",
       {status(200, page_over)},
       1,
       0,
       "Gmail answer too large to read: over 2000000 JSON values"},
      {"a rate-limited 403 past the bound", {status(403, rate_over)}, 1, 0, "Gmail HTTP 403"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (auto& a : c.answers) rig.transport->queued.push_back(a);
    // The counter is a running total that earlier calls have already raised, so each row measures
    // the difference.
    const auto before = rest::json_bodies_parsed();
    auto r = run(rig.backend->get_json("/messages"));
    EXPECT_EQ(rest::json_bodies_parsed() - before, c.parses);
    EXPECT_EQ(rig.transport->log.size(), c.attempts);
    if (c.detail.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), K::Remote);
      EXPECT_EQ(r.error().detail(), c.detail);
    }
  }
}

TEST(GmailRequestCore, AnswerTranslation) {
  // The first non-empty reason in the errors list wins, ahead of the status field. The status is
  // used when the list gives nothing, and a body that is not JSON yields no reason.
  EXPECT_EQ(gmail_error_reason(
                R"({"error":{"errors":[{"reason":""},{"reason":"quotaExceeded"}],"status":"X"}})"),
            "quotaExceeded");
  EXPECT_EQ(gmail_error_reason(R"({"error":{"status":"PERMISSION_DENIED"}})"), "PERMISSION_DENIED");
  EXPECT_EQ(gmail_error_reason("not json"), std::nullopt);
  EXPECT_EQ(classify_gmail_403(R"({"error":{"status":"PERMISSION_DENIED"}})").kind,
            Gmail403Kind::Case::MissingScope);
  EXPECT_EQ(classify_gmail_403(R"({"error":{"errors":[{"reason":"quotaExceeded"}]}})"),
            (Gmail403Kind{Gmail403Kind::Case::QuotaOrRate, "quotaExceeded"}));
  EXPECT_EQ(classify_gmail_403("{}"), (Gmail403Kind{Gmail403Kind::Case::Other, "unspecified"}));
  // A mutation needs no body to succeed, so an empty 204 passes.
  EXPECT_TRUE(check_gmail_mutation(status(204, "")));
  EXPECT_EQ(check_gmail_mutation(status(409)).error().detail(), "Gmail mutation HTTP 409");

  Rig rig;
  // The same empty 204 is sent through two paths. send_scoped turns it into a JSON null, while
  // get_json requires a document and reports malformed JSON.
  rig.transport->queued.push_back(status(204, ""));
  auto scoped = run(
      rig.backend->send_scoped(HttpRequest::get(rig.backend->api_base() + "/settings/vacation")));
  ASSERT_TRUE(scoped);
  EXPECT_TRUE(scoped->is_null());
  rig.transport->queued.push_back(status(204, ""));
  auto json = run(rig.backend->get_json("/settings/vacation"));
  ASSERT_FALSE(json);
  EXPECT_TRUE(json.error().detail().starts_with("malformed Gmail JSON: "));
  // On a scoped call a 403 becomes Unsupported with a fixed text, where get_json reports a 403 it
  // does not retry as Remote.
  rig.transport->queued.push_back(status(403));
  auto refused = run(rig.backend->get_scoped("/settings/filters"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::Unsupported);
  EXPECT_EQ(refused.error().detail(), kScopeUnsupportedText);
}

TEST(GmailLabelCache, ResolvesNamesOnceAndFailsClosed) {
  Rig rig;
  // Counts label listings, the only requests this test causes, so each check below shows whether
  // the cache or the server answered.
  int listings = 0;
  rig.transport->route = [&](const HttpRequest&) -> test::RouteTransport::Answer {
    ++listings;
    return status(200, R"({"labels":[{"id":"Label_1","name":"Work"}]})");
  };
  // A system label is its own id and resolves without a listing.
  EXPECT_EQ(*run(rig.backend->resolve_label_id("STARRED")), "STARRED");
  EXPECT_EQ(listings, 0);
  // The first user label fetches the list. The next call passes an id instead of a name and is
  // answered from the same cache, so the count stays at one.
  EXPECT_EQ(*run(rig.backend->resolve_label_id("Work")), "Label_1");
  EXPECT_EQ(*run(rig.backend->resolve_label_id("Label_1")), "Label_1");
  EXPECT_EQ(listings, 1);
  // A miss costs one fresh listing, in case the label is new, and then fails instead of passing
  // the raw name on. It also leaves no cache behind, so the next lookup lists again and the count
  // reaches three.
  auto missing = run(rig.backend->resolve_label_id("Nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), K::NotFound);
  EXPECT_EQ(missing.error().detail(),
            "Gmail label 'Nope' not found \u2014 refusing to POST a raw name as a label id "
            "(fail-closed)");
  EXPECT_EQ(listings, 2);
  EXPECT_FALSE(rig.backend->has_label_cache());
  EXPECT_EQ(*run(rig.backend->resolve_label_id("Work")), "Label_1");
  EXPECT_EQ(listings, 3);
}

TEST(GmailAccountOperations, ScopesAndFolders) {
  Rig rig;
  // The single sync scope is keyed INBOX but shown as "All Mail". It is asked for before the label
  // route is installed.
  auto scopes = run(rig.backend->list_sync_scopes());
  ASSERT_TRUE(scopes);
  ASSERT_EQ(scopes->size(), 1u);
  EXPECT_EQ((*scopes)[0].scope_key, "INBOX");
  EXPECT_EQ((*scopes)[0].display_name, "All Mail");
  rig.transport->route = [](const HttpRequest&) -> test::RouteTransport::Answer {
    return status(
        200, R"({"labels":[{"id":"INBOX"},{"id":"CATEGORY_X"},{"id":"UNREAD"},{"id":"Label_2"}]})");
  };
  auto folders = run(rig.backend->list_folders());
  ASSERT_TRUE(folders);
  std::vector<core::FolderRole> roles;
  // Only roles are compared, in order. INBOX maps to Inbox and Label_2 to a custom role,
  // CATEGORY_X and UNREAD are left out, and an Archive folder with no label in the answer is added
  // last.
  for (const auto& f : *folders) roles.push_back(f.role);
  EXPECT_EQ(roles, (std::vector<core::FolderRole>{core::FolderRole::Kind::Inbox,
                                                  core::FolderRole::custom("Label_2"),
                                                  core::FolderRole::Kind::Archive}));
}

}  // namespace
}  // namespace orlin::gmail
