/*
 * Drives a GraphBackend through a Rig whose transport and sleeper are fakes, so requests are
 * logged and waits recorded instead of carried out. Answers come either from a queue, taken in
 * order, or from a route function that looks at the request. The first half pins the request core:
 * mailbox root, headers, retries, the judges that turn statuses into errors, and the check on next
 * links. The second half serves small folder trees by path and checks roles, enumeration, sync
 * scopes and role lookup. Several expectations are exact error texts, because the backend's
 * classifiers match on those texts.
 */
#include "graph/backend.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "graph/backend_test_support.h"
#include "graph/model.h"
#include "rest/json_bound.h"

namespace orlin::graph {
namespace {

using core::FolderRole;
using core::ProviderError;
using core::json::Value;
using Kind = core::FolderRole::Kind;
using namespace std::chrono_literals;
using test::ok;
using test::Rig;
using test::run;
using test::status;

// Text that does not parse marks the test as failed but still yields a default Value, so the
// caller can run on.
Value json(std::string_view text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Joins the values of all Prefer headers with "|". A request that picked up the header twice would
// give "a|b" and fail a comparison with the single value.
std::string prefer_of(const rest::graph::HttpRequest& r) {
  std::string out;
  for (const auto& [n, v] : r.headers) {
    if (core::equals_ascii_ci(n, "prefer")) out += (out.empty() ? "" : "|") + v;
  }
  return out;
}

TEST(GraphRoot, MailboxIsOneEncodedSegment) {
  EXPECT_EQ(graph_root_for("https://g", std::nullopt), "https://g/v1.0/me");
  EXPECT_EQ(graph_root_for("https://g", "shared@contoso.com"),
            "https://g/v1.0/users/shared%40contoso.com");
  // As written unchanged, these would address another resource, query or fragment.
  EXPECT_EQ(graph_root_for("https://g", "a/../b?x#y"), "https://g/v1.0/users/a%2F..%2Fb%3Fx%23y");
  // A blank name and one made only of dots are refused; neither falls back to `/me`.
  for (const char* bad : {"", "  ", ".", ".."})
    EXPECT_FALSE(graph_root_for("https://g", bad)) << bad;
}

TEST(GraphRoot, UnaddressableMailboxRefusesBeforeSending) {
  // The backend is built without complaint from the bad mailbox; the refusal shows only when a
  // request is made.
  Rig rig("..");
  auto r = run(rig.backend->get_json("/mailFolders"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::PreTransport);
  // The empty log proves that the refusal came before the transport was touched.
  EXPECT_TRUE(rig.transport->log.empty());
}

TEST(GraphRequestCore, GetJsonUrlAndPreferHeader) {
  Rig rig;
  ASSERT_TRUE(run(rig.backend->get_json("https://graph.microsoft.com/v1.0/me/x?$skip=1")));
  ASSERT_TRUE(run(rig.backend->get_json("/mailFolders")));
  // The prefix test is case-sensitive, so an upper-case scheme is appended to the root like any
  // path and the request stays on the Graph host.
  ASSERT_TRUE(run(rig.backend->get_json("HTTPS://elsewhere")));
  auto& log = rig.transport->log;
  EXPECT_EQ(log[0].url, "https://graph.microsoft.com/v1.0/me/x?$skip=1");
  EXPECT_EQ(log[1].url, "https://graph.microsoft.com/v1.0/me/mailFolders");
  EXPECT_EQ(log[2].url, "https://graph.microsoft.com/v1.0/meHTTPS://elsewhere");
  EXPECT_EQ(prefer_of(log[1]), "IdType=\"ImmutableId\"");

  // The caller's own header is kept although its name is written in capitals, and no second one is
  // added.
  auto own = rest::graph::HttpRequest::make(rest::HttpMethod::Get, "u")
                 .with_header("PREFER", std::string("x"));
  EXPECT_EQ(prefer_of(attach_immutable_id_prefer(own)), "x");
  // A request marked as sent without authorization gets no Prefer header.
  auto upload = rest::graph::HttpRequest::make(rest::HttpMethod::Put, "u").without_auth();
  EXPECT_EQ(prefer_of(attach_immutable_id_prefer(upload)), "");
}

TEST(GraphRequestCore, RetriesTransientStatusesWithBackoff) {
  Rig rig;
  // Three failures and one success use up exactly the four attempts allowed.
  for (int i = 0; i < 3; ++i) rig.transport->queued.push_back(status(503));
  rig.transport->queued.push_back(ok("{\"a\":1}"));
  auto r = run(rig.backend->get_json("/x"));
  ASSERT_TRUE(r);
  // Three waits for four sends, each double the one before: 500 ms, 1 s, 2 s.
  EXPECT_EQ(rig.sleeper->waits, (std::vector<std::chrono::nanoseconds>{500ms, 1s, 2s}));
  EXPECT_EQ(rig.transport->log.size(), 4u);
  // Each resend is the same request with one Prefer header.
  EXPECT_EQ(prefer_of(rig.transport->log[3]), "IdType=\"ImmutableId\"");
}

TEST(GraphRequestCore, RetryOutcomes) {
  // One row gives the queued answers, the number of sends and the waits they must cause, and the
  // kind and opening words of the final error.
  struct Case {
    std::vector<rest::graph::HttpResponse> answers;
    std::size_t sends;
    std::vector<std::chrono::nanoseconds> waits;
    ProviderError::Kind kind;
    std::string text_start;
  };
  // Builds an answer with an empty body and a Retry-After value, which `status` is not given here.
  auto with_after = [](std::uint16_t s, std::string after) {
    return rest::graph::HttpResponse{"", std::move(after), s};
  };
  std::vector<Case> cases;
  // The fourth 503 is returned without a further wait, hence four sends but three waits.
  cases.push_back({{status(503), status(503), status(503), status(503)},
                   4,
                   {500ms, 1s, 2s},
                   ProviderError::Kind::Remote,
                   "Graph HTTP 503"});
  // The same sequence of waits as for 503, but the judge for reads reports a lasting 429 as
  // Network.
  cases.push_back({{status(429), status(429), status(429), status(429)},
                   4,
                   {500ms, 1s, 2s},
                   ProviderError::Kind::Network,
                   "Graph rate-limited (429)"});
  // The server asks for 120 seconds and the policy's maximum cuts it to 60. The 404 that follows
  // is final, so it ends the loop.
  cases.push_back({{with_after(503, "120"), status(404)},
                   2,
                   {60s},
                   ProviderError::Kind::NotFound,
                   "Graph returned 404"});
  // Five seconds is under the maximum and is used as given, in place of the 500 ms backoff.
  cases.push_back({{with_after(429, "5"), status(401)},
                   2,
                   {5s},
                   ProviderError::Kind::Auth,
                   "Graph returned 401"});
  // 501 is not among the retryable statuses: one send, no wait.
  cases.push_back({{status(501)}, 1, {}, ProviderError::Kind::Remote, "Graph HTTP 501"});
  // The empty opening text matches any detail, so only the kind is checked in this row.
  cases.push_back({{status(410)}, 1, {}, ProviderError::Kind::CursorInvalid, ""});
  for (auto& c : cases) {
    // A fresh rig for each row keeps the log, the waits and unused answers from leaking into the
    // next.
    Rig rig;
    for (auto& a : c.answers) rig.transport->queued.push_back(a);
    auto r = run(rig.backend->get_json("/x"));
    ASSERT_FALSE(r) << c.text_start;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text_start;
    EXPECT_TRUE(r.error().detail().starts_with(c.text_start)) << r.error().detail();
    EXPECT_EQ(rig.transport->log.size(), c.sends) << c.text_start;
    EXPECT_EQ(rig.sleeper->waits, c.waits) << c.text_start;
  }
}

TEST(GraphRequestCore, TransportFailures) {
  Rig rig;
  // Fails every send, so the request is repeated until the attempts run out and the last transport
  // text becomes the detail.
  rig.transport->route = [](const auto&) -> test::RouteTransport::Answer {
    return fail(rest::graph::TransportError::network("reset"));
  };
  auto r = run(rig.backend->get_json("/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::Network);
  EXPECT_EQ(r.error().detail(), "reset");
  EXPECT_EQ(rig.transport->log.size(), 4u);

  // An authorization failure is not repeated: one send, and the kind stays Auth.
  Rig auth;
  auth.transport->route = [](const auto&) -> test::RouteTransport::Answer {
    return fail(rest::graph::TransportError::auth("no token"));
  };
  auto a = run(auth.backend->delete_ok("/x"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), ProviderError::Kind::Auth);
  EXPECT_EQ(auth.transport->log.size(), 1u);
}

TEST(GraphJudges, StatusTableAndDetail) {
  const std::string body = R"({"error":{"code":"C","message":"M"}})";
  auto r404 = parse_json_response(status(404, body));
  EXPECT_EQ(r404.error().detail(), "Graph returned 404: C: M");
  // For a write, 410 is an ordinary Remote error with its detail, not the CursorInvalid that a
  // read would give.
  auto m410 = check_mutation(status(410, body));
  EXPECT_EQ(m410.error().kind(), ProviderError::Kind::Remote);
  EXPECT_EQ(m410.error().detail(), "Graph mutation HTTP 410: C: M");
  // With no body there is nothing to add, so the detail is the bare prefix without a trailing
  // colon.
  EXPECT_EQ(check_mutation(status(429)).error().detail(), "Graph mutation HTTP 429");
  EXPECT_TRUE(check_mutation(status(204)));
  // The same 204 that passes as a mutation fails as a read, because an empty body is not JSON.
  auto empty = parse_json_response(status(204));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().detail().starts_with("malformed Graph JSON: "));
  // The two judges differ on 403 only: the scoped one gives the re-consent text, the plain one
  // below the status.
  EXPECT_EQ(check_scoped_mutation(status(403)).error().detail(),
            graph_scope_unsupported().detail());
  EXPECT_EQ(check_mutation(status(403)).error().detail(), "Graph mutation HTTP 403");

  EXPECT_EQ(with_graph_error_detail("P", R"({"error":{"message":"only"}})"), "P: only");
  // A code that is a number and not a string is treated as absent.
  EXPECT_EQ(with_graph_error_detail("P", R"({"error":{"code":5}})"), "P");
  EXPECT_EQ(with_graph_error_detail("P", "not json"), "P");
  // 500 characters are cut to 400 and the ellipsis is added after them; the prefix "P: " is not
  // part of the count.
  const std::string long_message(500, 'x');
  EXPECT_EQ(with_graph_error_detail("P", R"({"error":{"message":")" + long_message + "\"}}"),
            "P: " + std::string(400, 'x') + "\u2026");
  // Cut by characters, not bytes.
  std::string accents;
  // Each accented letter takes two bytes, so 400 kept characters are the first 800 bytes. A cut by
  // bytes would keep only 200 letters.
  for (int i = 0; i < 401; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(with_graph_error_detail("P", R"({"error":{"code":")" + accents + "\"}}"),
            "P: " + accents.substr(0, 800) + "\u2026");
}

// A delta page of tiny values at the answer ceiling would take many
// times its size once parsed: one past the bound is refused before parsing, and separators
// inside strings (a long body preview) count for nothing.
TEST(GraphJudges, AnAnswerOfTooManyValuesIsNotParsed) {
  // The object, the array and its numbers: exactly the bound.
  std::string many = R"({"value":[0)";
  // The count starts at 3 because the object, the array and the first number are already there;
  // the loop ends with the total exactly at kMaxJsonValues.
  for (std::size_t i = 3; i < rest::kMaxJsonValues; ++i) many += ",0";
  many += "]}";
  ASSERT_TRUE(parse_json_response(status(200, many)));
  // Puts one more number just before the closing "]}", which takes the total one past the bound.
  many.insert(many.size() - 2, ",0");
  auto refused = parse_json_response(status(200, many));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProviderError::Kind::Remote);
  EXPECT_EQ(refused.error().detail(), "Graph answer too large to read: over 2000000 JSON values");
  // Three million commas inside one string exceed the bound of two million if separators in
  // strings were counted, yet the body holds only a few values.
  const std::string text =
      R"({"value":[{"bodyPreview":")" + std::string(3'000'000, ',') + R"("}]})";
  EXPECT_TRUE(parse_json_response(status(200, text)));
}

// An error body is read for its detail under the bound a page is held to: one past it adds
// no detail and is never parsed, whichever judge reads it, and neither is a page past it.
TEST(GraphJudges, AnErrorBodyOfTooManyValuesIsNotRead) {
  // The object, the error with its code and message, the padding and its numbers.
  auto padded = [](std::size_t values) {
    std::string body = R"({"error":{"code":"C","message":"M"},"pad":[0)";
    for (std::size_t i = rest::json_value_count(body + "]}"); i < values; ++i) body += ",0";
    return body + "]}";
  };
  EXPECT_EQ(with_graph_error_detail("P", padded(8)), "P: C: M");
  const std::string over = padded(rest::kMaxJsonValues + 1);
  // Guards the test itself: were the padding off by one, the expectations below would prove
  // nothing.
  ASSERT_EQ(rest::json_value_count(over), rest::kMaxJsonValues + 1);
  // Snapshot of the parse counter. It is compared again at the end to show that none of the
  // oversized bodies in between reached the parser.
  const auto parsed = rest::json_bodies_parsed();
  EXPECT_EQ(with_graph_error_detail("P", over), "P");
  EXPECT_EQ(parse_json_response(status(404, over)).error().detail(), "Graph returned 404");
  EXPECT_EQ(check_mutation(status(409, over)).error().detail(), "Graph mutation HTTP 409");

  Rig rig;
  // Four 503 answers use up the attempts of the first get_json; the 200 queued after them is left
  // for the second.
  for (int i = 0; i < 4; ++i) rig.transport->queued.push_back(status(503, over));
  rig.transport->queued.push_back(ok(over));
  auto unavailable = run(rig.backend->get_json("/x"));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().detail(), "Graph HTTP 503");
  auto page = run(rig.backend->get_json("/x"));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().detail(), "Graph answer too large to read: over 2000000 JSON values");
  // Four sends for the first call and one for the second: an oversized 200 is refused without a
  // retry.
  EXPECT_EQ(rig.transport->log.size(), 5u);
  EXPECT_EQ(rest::json_bodies_parsed(), parsed);
}

TEST(GraphJudges, ErrorClassifiers) {
  EXPECT_TRUE(is_graph_query_rejected(ProviderError::remote("Graph HTTP 501: x")));
  // The text fits but the kind is Network, so it is not a rejected query.
  EXPECT_FALSE(is_graph_query_rejected(ProviderError::network("Graph HTTP 400")));
  EXPECT_TRUE(is_invalid_conversation_filter(
      ProviderError::remote("Graph HTTP 400: ErrorInvalidValueForFilter: y")));
  EXPECT_TRUE(is_projection_rejection(ProviderError::remote("Graph HTTP 400")));
  // The projection test wants the status at the very start of the detail; is_graph_query_rejected
  // would accept it in the middle.
  EXPECT_FALSE(is_projection_rejection(ProviderError::remote("x Graph HTTP 400")));
  EXPECT_EQ(next_link_of(json(R"({"@odata.nextLink":""})")), std::nullopt);
  EXPECT_EQ(next_link_of(json(R"({"@odata.nextLink":"https://n"})")), "https://n");
}

TEST(GraphJudges, MessagePathIdRefusesDotSegments) {
  // The "gph/" prefix is dropped, and the slash and the equals sign inside the id are encoded so
  // the id stays one path segment.
  EXPECT_EQ(*message_path_id("gph/AA/b="), "AA%2Fb%3D");
  // The dot and empty forms are refused after the prefix is removed, before any request could be
  // built from them.
  for (const char* bad : {"gph/.", "gph/..", "..", "gph/"}) {
    auto r = message_path_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::PreTransport);
  }
}

TEST(GraphNextLink, OnlyTheGraphHostOverHttps) {
  Rig rig;
  // A null reason marks a link that must be accepted; otherwise the text names the check that has
  // to refuse it. The upper-case host with ":443" is accepted as the same place, while port 8443
  // on the right host is not. In the last row the raw "@" sits in the query, and that alone is
  // enough to refuse it.
  struct Case {
    const char* link;
    const char* reason;
  } cases[] = {
      {"https://graph.microsoft.com/v1.0/me/x?$skiptoken=1", nullptr},
      {"https://GRAPH.microsoft.com:443/v1.0/me/x", nullptr},
      {"https://evil.example/v1.0/me/x", "host differs from the Graph API host"},
      {"https://graph.microsoft.com:8443/x", "host differs from the Graph API host"},
      {"http://graph.microsoft.com/v1.0/me/x", "not an https URL"},
      {"https://user@graph.microsoft.com/x", "URL contains userinfo"},
      {"https://graph.microsoft.com/x?u=a%40b@evil", "URL contains userinfo"},
  };
  for (const auto& c : cases) {
    auto r = rig.backend->validated_next_link(c.link);
    if (!c.reason) {
      // An accepted link comes back exactly as given, with its letter case and port unchanged.
      EXPECT_EQ(r.value_or(""), c.link);
      continue;
    }
    ASSERT_FALSE(r) << c.link;
    EXPECT_EQ(r.error().detail(), std::string("Graph nextLink refused (") + c.reason +
                                      ") \u2014 will not send the mailbox bearer to it");
  }
}

TEST(GraphSmallOperations, AnswerWithoutRequests) {
  Rig rig;
  auto quota = run(rig.backend->mailbox_quota());
  ASSERT_TRUE(quota);
  EXPECT_TRUE(std::holds_alternative<core::mailbox_quota::Unavailable>(*quota));
  auto sig = run(rig.backend->set_signature("a", "b"));
  EXPECT_EQ(sig.error().kind(), ProviderError::Kind::Unsupported);
  auto probe = test::run_plain(rig.backend->probe_submission());
  EXPECT_TRUE(std::holds_alternative<core::submission_probe::NotApplicable>(probe));
  EXPECT_TRUE(run(rig.backend->disconnect()));
  // Checked before connect runs, since that is the first operation here that sends anything.
  EXPECT_TRUE(rig.transport->log.empty());

  EXPECT_TRUE(run(rig.backend->connect()));
  // Connecting costs exactly one request, the read of the inbox folder.
  EXPECT_EQ(rig.transport->paths(), std::vector<std::string>{"/mailFolders/inbox"});
  // The refresh failure keeps both its kind and its text on the way through the backend.
  rig.transport->refresh_error = rest::graph::TransportError::auth("revoked");
  auto refreshed = run(rig.backend->refresh_token());
  EXPECT_EQ(refreshed.error().kind(), ProviderError::Kind::Auth);
  EXPECT_EQ(refreshed.error().detail(), "revoked");
}

// ---- folders ----

TEST(GraphFolders, RoleTable) {
  // The system folders as their well-known paths named them; display names never decide.
  const SystemFolderIds system = {{"IN", Kind::Inbox}, {"AR", Kind::Archive}};
  // The "outbox" row has a well-known name without a role of its own, so it becomes a custom role
  // under that name even though it is displayed as "Inbox".
  struct Case {
    const char* folder;
    FolderRole role;
  } cases[] = {
      {R"({"id":"IN","displayName":"Posteingang"})", Kind::Inbox},
      {R"({"id":"AR","displayName":"Archiv"})", Kind::Archive},
      {R"({"id":"1","wellKnownName":"SentItems"})", Kind::Sent},
      {R"({"id":"1","wellKnownName":"outbox","displayName":"Inbox"})",
       FolderRole::custom("outbox")},
      {R"({"id":"P1","displayName":"Inbox"})", FolderRole::custom("P1")},
      {R"({"id":"P2","displayName":"Archive"})", FolderRole::custom("P2")},
      {R"({"id":"F9","displayName":"Sent Items"})", FolderRole::custom("F9")},
      {R"({"displayName":"Mine"})", FolderRole::custom("Mine")},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_to_role(json(c.folder), system), c.role) << c.folder;
  // The inbox is recognized in any letter case and gets Graph's well-known name; other ids are
  // percent-encoded into one segment.
  EXPECT_EQ(folder_path_segment("InBox"), "inbox");
  EXPECT_EQ(folder_path_segment("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(graph_wellknown_folder("SENT"), "sentitems");
  // "Inbox" gives no result here, although folder_path_segment does accept it.
  EXPECT_EQ(graph_wellknown_folder("Inbox"), std::nullopt);
  EXPECT_EQ(role_to_well_known(Kind::All), "archive");
  EXPECT_EQ(role_label(FolderRole::custom("k")), "k");
}

// A folder tree served by route: each child list named by its parent id.
struct FolderTree {
  std::map<std::string, std::string> pages;  // path after the root -> body
  // The lookup uses the path together with its query, so a page is served only for the exact
  // request expected. Any other path gets a 404.
  test::RouteTransport::Answer operator()(const rest::graph::HttpRequest& r) const {
    const std::string path = r.url.substr(test::kRoot.size());
    if (auto it = pages.find(path); it != pages.end()) return ok(it->second);
    return status(404);
  }
};

TEST(GraphFolders, EnumerationDepthDuplicatesAndScopes) {
  Rig rig;
  FolderTree tree;
  // Two top-level folders with children, and a link to a second page on the Graph host, which
  // enumeration has to follow.
  tree.pages["/mailFolders?$top=100"] =
      R"({"value":[{"id":"IN","displayName":"Posteingang","childFolderCount":1},
                   {"id":"D0","displayName":"Deep","childFolderCount":1}],
          "@odata.nextLink":"https://graph.microsoft.com/v1.0/me/mailFolders?$skip=2"})";
  // The second page repeats "IN" under another display name; the result must still list it once.
  tree.pages["/mailFolders?$skip=2"] =
      R"({"value":[{"id":"IN","displayName":"Inbox"},{"id":"S","wellKnownName":"sentitems","displayName":"Sent Items"}]})";
  // This answer ties the id "IN" to the inbox role, since its display name is "Posteingang".
  tree.pages["/mailFolders/inbox?$select=id"] = R"({"id":"IN"})";
  // A folder of the user's that happens to be called Inbox is a folder like any other.
  tree.pages["/mailFolders/IN/childFolders?$top=100"] =
      R"({"value":[{"id":"C1","displayName":"Inbox","childFolderCount":1}]})";
  tree.pages["/mailFolders/C1/childFolders?$top=100"] =
      R"({"value":[{"id":"G1","displayName":"Grand"}]})";
  // A chain in which D0 holds D1, D1 holds D2, and so on to D20 holding D21. The page with D21
  // does exist, so its absence from the result shows that the depth limit stopped the walk, not a
  // missing page.
  for (int d = 0; d < 21; ++d) {
    const std::string id = "D" + std::to_string(d);
    tree.pages["/mailFolders/" + id + "/childFolders?$top=100"] =
        R"({"value":[{"id":"D)" + std::to_string(d + 1) +
        R"(","displayName":"x","childFolderCount":1}]})";
  }
  rig.transport->route = tree;
  auto folders = run(rig.backend->enumerate_folders());
  ASSERT_TRUE(folders) << folders.error().text();
  std::vector<std::string> ids;
  for (const auto& f : *folders) ids.push_back(f.id);
  // D0 is at depth 0; D20 (depth 20) is listed but its children are not read.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "IN"), 1);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "D20"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "D21"), ids.end());

  auto scopes = run(rig.backend->list_sync_scopes());
  ASSERT_TRUE(scopes);
  ASSERT_GE(scopes->size(), 4u);
  // The inbox scope comes first and is keyed "INBOX" and named "Inbox", in place of its Graph id
  // and localized name.
  EXPECT_EQ((*scopes)[0],
            (core::SyncScope{"INBOX", Kind::Inbox, "Inbox", std::nullopt, true, std::nullopt}));
  auto find = [&](std::string_view key) {
    return *std::find_if(scopes->begin(), scopes->end(),
                         [&](const auto& s) { return s.scope_key == key; });
  };
  // The parent's Graph id is "IN", yet the child must name "INBOX", or it would point at a scope
  // that is not in the list.
  EXPECT_EQ(find("C1").parent, "INBOX");
  // A folder displayed as "Inbox" below the real one stays a custom folder.
  EXPECT_EQ(find("C1").role, FolderRole::custom("C1"));
  EXPECT_EQ(find("G1").parent, "C1");
  EXPECT_EQ(find("S").role, FolderRole(Kind::Sent));
  EXPECT_EQ(find("S").parent, std::nullopt);
  // The raw inbox id must not appear as a second scope beside "INBOX".
  EXPECT_EQ(std::count_if(scopes->begin(), scopes->end(),
                          [](const auto& s) { return s.scope_key == "IN"; }),
            0);
}

TEST(GraphFolders, ForeignNextLinkIsNotFollowed) {
  Rig rig;
  FolderTree tree;
  // The first page is valid but its next link names another host, so the whole enumeration fails
  // instead of returning the folders read so far.
  tree.pages["/mailFolders?$top=100"] =
      R"({"value":[{"id":"A"}],"@odata.nextLink":"https://attacker.example/steal"})";
  rig.transport->route = tree;
  auto r = run(rig.backend->enumerate_folders());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail().starts_with("Graph nextLink refused"));
  // The error alone would not prove that nothing went out, so each logged URL is checked to lie
  // under the Graph root.
  for (const auto& req : rig.transport->log) {
    EXPECT_TRUE(req.url.starts_with(test::kRoot)) << req.url;
  }
}

TEST(GraphFolders, FolderRoleLearnsFoldersMadeLater) {
  Rig rig;
  FolderTree tree;
  tree.pages["/mailFolders?$top=100"] = R"({"value":[{"id":"S","wellKnownName":"sentitems"}]})";
  // Passed by reference so that the change to the tree further down is seen by the route; a copy
  // would go on serving the old page.
  rig.transport->route = std::cref(tree);
  EXPECT_EQ(test::run_plain(rig.backend->folder_role("S")), FolderRole(Kind::Sent));
  // An id that the listing does not contain answers Inbox for the moment.
  EXPECT_EQ(test::run_plain(rig.backend->folder_role("NEW")), FolderRole(Kind::Inbox));
  // Created on the server after the table was built: found on the next lookup.
  tree.pages["/mailFolders?$top=100"] =
      R"({"value":[{"id":"S","wellKnownName":"sentitems"},{"id":"NEW","displayName":"Projects"}]})";
  // The earlier miss must not have been remembered as an answer, or "NEW" would stay Inbox.
  EXPECT_EQ(test::run_plain(rig.backend->folder_role("NEW")), FolderRole::custom("NEW"));
  // Taken after the table has been rebuilt, so any further request from the two lookups below
  // would show.
  const auto sends = rig.transport->log.size();
  EXPECT_EQ(test::run_plain(rig.backend->folder_role("S")), FolderRole(Kind::Sent));
  EXPECT_EQ(test::run_plain(rig.backend->folder_role("INBOX")), FolderRole(Kind::Inbox));
  EXPECT_EQ(rig.transport->log.size(), sends);  // known ids and the inbox scope ask nothing
}

TEST(GraphFolders, FolderRoleFallsBackToInboxWhileListingFails) {
  Rig rig;
  // 400 is not retried, so the listing fails at once; the lookup has no error to return and
  // answers Inbox.
  rig.transport->route = [](const auto&) -> test::RouteTransport::Answer { return status(400); };
  EXPECT_EQ(test::run_plain(rig.backend->folder_role("X")), FolderRole(Kind::Inbox));
}

TEST(GraphFolders, ListFoldersReadsOneTopLevelPage) {
  Rig rig;
  FolderTree tree;
  // Gives the id of the inbox, so folder "1" gets its role by id and not from its display name.
  tree.pages["/mailFolders/inbox?$select=id"] = R"({"id":"1"})";
  // Folder "2" has no display name and is left out of the result. The page also has a next link,
  // which list_folders must not follow.
  tree.pages["/mailFolders?$top=50"] = R"({"value":[{"id":"1","displayName":"Inbox"},{"id":"2"},
      {"id":"3","displayName":"Work"}],"@odata.nextLink":"https://graph.microsoft.com/v1.0/me/n"})";
  rig.transport->route = tree;
  auto r = run(rig.backend->list_folders());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<core::ProviderFolder>{{"Inbox", Kind::Inbox},
                                                   {"Work", FolderRole::custom("3")}}));
  // The folder page is the last request and is asked for once: what comes before it can only be
  // lookups, and nothing follows the next link.
  const auto paths = rig.transport->paths();
  EXPECT_EQ(paths.back(), "/mailFolders?$top=50");
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/mailFolders?$top=50"), 1);
}

}  // namespace
}  // namespace orlin::graph
