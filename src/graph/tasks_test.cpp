/*
 * Runs mail tasks through a GraphBackend whose transport is scripted, then checks the results
 * together with the log of requests sent. Most tests build a Rig, install a route that maps a
 * request to an answer, run execute_task and compare methods, paths and JSON bodies. Refusals are
 * also checked by what is absent from the log, such as a POST or PATCH that must not go out. A
 * small stateful server plays the paged Deleted Items listing and the batch endpoint, and the last
 * tests count sends to pin down when a creating request may be repeated.
 */
#include <gtest/gtest.h>

#include <map>

#include "graph/backend.h"
#include "graph/backend_test_support.h"
#include "graph/model.h"

namespace orlin::graph {
namespace {

using core::FolderRole;
using core::MailTask;
using core::MessageId;
using core::ProviderError;
using rest::HttpMethod;
using test::ok;
using test::Rig;
using test::run;
using test::status;
namespace t = core::mail_task;

const std::string kRoot(test::kRoot);

// A request without a body gives an empty string, so body checks need no separate null test.
std::string body_of(const rest::graph::HttpRequest& r) {
  return r.json_body ? core::json::to_text(*r.json_body) : std::string();
}

// URLs outside the mailbox root, such as the batch endpoint, come back whole.
std::string path_of(const rest::graph::HttpRequest& r) {
  return r.url.starts_with(kRoot) ? r.url.substr(kRoot.size()) : r.url;
}

// Answers by method and path after the root; unknown requests get 404.
struct Routes {
  std::map<std::pair<HttpMethod, std::string>, rest::graph::HttpResponse> answers;
  test::RouteTransport::Answer operator()(const rest::graph::HttpRequest& r) const {
    // The query string is part of the key, so a request with a different `$select` or filter
    // misses its entry and gets the 404.
    auto it = answers.find({r.method, path_of(r)});
    return it == answers.end() ? status(404) : it->second;
  }
};

// Has to equal the folder listing's path and query exactly, or Routes answers 404 and the folder
// tests fail.
const std::string kFolders = "/mailFolders?$top=100";

// Pins the exact wire form of tasks that need no lookup. The ids also show how a message id is
// read: the "gph/" prefix is cut, a bare "gph" is kept as an id, and "=" is sent as %3D.
TEST(GraphTasks, EachSimpleTaskSendsOneRequest) {
  struct Case {
    const char* name;
    MailTask task;
    HttpMethod method;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"unread true clears isRead", t::SetUnread{MessageId{"gph/m1"}, true}, HttpMethod::Patch,
       "/messages/m1", R"({"isRead":false})"},
      {"read", t::SetUnread{MessageId{"gph/m1"}, false}, HttpMethod::Patch, "/messages/m1",
       R"({"isRead":true})"},
      {"star", t::SetStarred{MessageId{"gph/m1"}, true}, HttpMethod::Patch, "/messages/m1",
       R"({"flag":{"flagStatus":"flagged"}})"},
      {"unstar", t::SetStarred{MessageId{"m1"}, false}, HttpMethod::Patch, "/messages/m1",
       R"({"flag":{"flagStatus":"notFlagged"}})"},
      {"archive", t::Archive{MessageId{"gph/m1"}}, HttpMethod::Post, "/messages/m1/move",
       R"({"destinationId":"archive"})"},
      {"move to all files into archive", t::Move{MessageId{"gph/m1"}, FolderRole::Kind::All, {}},
       HttpMethod::Post, "/messages/m1/move", R"({"destinationId":"archive"})"},
      {"move to trash", t::Move{MessageId{"gph/m1"}, FolderRole::Kind::Trash, {}}, HttpMethod::Post,
       "/messages/m1/move", R"({"destinationId":"deleteditems"})"},
      {"id is percent-encoded", t::SetUnread{MessageId{"gph/AbC="}, false}, HttpMethod::Patch,
       "/messages/AbC%3D", R"({"isRead":true})"},
      {"a three-character id stays", t::SetUnread{MessageId{"gph"}, false}, HttpMethod::Patch,
       "/messages/gph", R"({"isRead":true})"},
      {"folder below the inbox", t::CreateFolder{"Receipts", "INBOX"}, HttpMethod::Post,
       "/mailFolders/inbox/childFolders", R"({"displayName":"Receipts"})"},
      {"folder below a custom parent", t::CreateFolder{"Q1", "AA/b"}, HttpMethod::Post,
       "/mailFolders/AA%2Fb/childFolders", R"({"displayName":"Q1"})"},
      {"top-level folder for an empty parent", t::CreateFolder{"Top", ""}, HttpMethod::Post,
       "/mailFolders", R"({"displayName":"Top"})"},
      {"focused override", t::SetFocusedOverride{"a@b.example", false}, HttpMethod::Post,
       "/inferenceClassification/overrides",
       R"({"classifyAs":"other","senderEmailAddress":{"address":"a@b.example"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Each request gets a 204, so a wrong path would not fail the task itself; the comparisons
    // below have to catch it.
    rig.transport->route = [](const rest::graph::HttpRequest&) -> test::RouteTransport::Answer {
      return status(204);
    };
    auto r = run(rig.backend->execute_task(c.task));
    ASSERT_TRUE(r) << r.error().text();
    // Exactly one entry also proves that no lookup ran, before the request or after it.
    ASSERT_EQ(rig.transport->log.size(), 1u);
    const auto& sent = rig.transport->log[0];
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(path_of(sent), c.path);
    EXPECT_EQ(body_of(sent), c.body);
  }
}

// As a path segment, "." or ".." would be resolved away and the request would address another
// resource. The ids are refused with or without the prefix.
TEST(GraphTasks, DotSegmentIdsAreRefusedBeforeAnyRequest) {
  for (const char* id : {"gph/..", "gph/.", ".."}) {
    SCOPED_TRACE(id);
    Rig rig;
    auto r = run(rig.backend->execute_task(t::Archive{MessageId{id}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::PreTransport);
    // The error kind alone would not show that the transport was left alone; the empty log does.
    EXPECT_TRUE(rig.transport->log.empty());
  }
}

// Gives the same 403 to both judges. A message PATCH reports it as Remote with Graph's code and
// text, while a scoped mutation turns it into Unsupported with a text about mailbox settings.
TEST(GraphTasks, MutationJudgesMapScopeRefusalsOnlyForSettingsWrites) {
  Rig rig;
  rig.transport->route = [](const rest::graph::HttpRequest&) -> test::RouteTransport::Answer {
    return status(403, R"({"error":{"code":"ErrorAccessDenied","message":"no"}})");
  };
  auto patch =
      run(rig.backend->patch_message("m1", core::json::Value(core::json::Value::Object{})));
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error().kind(), ProviderError::Kind::Remote);
  EXPECT_EQ(patch.error().detail(), "Graph mutation HTTP 403: ErrorAccessDenied: no");
  auto scoped = run(rig.backend->send_scoped_mutation(
      rest::graph::HttpRequest::make(HttpMethod::Delete, kRoot + "/x")));
  ASSERT_FALSE(scoped);
  EXPECT_EQ(scoped.error().kind(), ProviderError::Kind::Unsupported);
  EXPECT_TRUE(scoped.error().detail().starts_with("this Microsoft Graph mailbox-settings"));
}

struct CategoryCase {
  const char* name;
  FolderRole label;
  bool add;
  std::string message_categories;  // JSON array
  std::string patched;             // the PATCH body, or empty when none is sent
  // When set, the task must fail with this kind and no PATCH may be sent.
  std::optional<ProviderError::Kind> error;
};

// Adding and removing follow different rules. Adding goes through the catalog and ignores case;
// removing compares exactly and never reads the catalog.
TEST(GraphTasks, CategoriesPlayTheLabels) {
  // The lower-case "work" is deliberate: the first case asks for " Work " and must store the
  // catalog's letters.
  const std::string catalog = R"({"value":[{"displayName":"work"},{"displayName":"Home"}]})";
  const CategoryCase cases[] = {
      {"catalog letters win, trimmed and case-blind",
       FolderRole::custom(" Work "),
       true,
       R"(["Home"])",
       R"({"categories":["Home","work"]})",
       {}},
      {"already present in other letters: unchanged list patched",
       FolderRole::custom("work"),
       true,
       R"(["WORK"])",
       R"({"categories":["WORK"]})",
       {}},
      {"a category the mailbox lacks", FolderRole::custom("Travel"), true, R"([])", "",
       ProviderError::Kind::NotFound},
      {"a system role is a folder", FolderRole::Kind::Inbox, true, R"([])", "",
       ProviderError::Kind::Unsupported},
      {"removal is exact",
       FolderRole::custom("work"),
       false,
       R"(["Work","work","x"])",
       R"({"categories":["Work","x"]})",
       {}},
      {"removing a system role removes its text",
       FolderRole::Kind::Inbox,
       false,
       R"(["Inbox","inbox"])",
       R"({"categories":["inbox"]})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // All three answers exist in every case, so a refusal comes from the task's own checks and not
    // from a missing route.
    rig.transport->route = Routes{{{{HttpMethod::Get, "/outlook/masterCategories"}, ok(catalog)},
                                   {{HttpMethod::Get, "/messages/m1?$select=categories"},
                                    ok(R"({"categories":)" + c.message_categories + "}")},
                                   {{HttpMethod::Patch, "/messages/m1"}, status(200, "{}")}}};
    MailTask task = c.add ? MailTask(t::AddLabel{MessageId{"gph/m1"}, c.label})
                          : MailTask(t::RemoveLabel{MessageId{"gph/m1"}, c.label});
    auto r = run(rig.backend->execute_task(std::move(task)));
    // Only PATCH bodies are collected, because the number of reads before them differs between
    // adding and removing.
    std::vector<std::string> patches;
    for (const auto& sent : rig.transport->log) {
      if (sent.method == HttpMethod::Patch) patches.push_back(body_of(sent));
    }
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.error) << r.error().text();
      EXPECT_TRUE(patches.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // Comparing whole vectors also checks that exactly one PATCH was sent.
    EXPECT_EQ(patches, std::vector<std::string>{c.patched});
  }
  // The system-role refusal names the role and sends nothing at all.
  Rig rig;
  // This rig gets no route, and the empty log below shows that the role is refused before even the
  // catalog is read.
  auto r = run(rig.backend->execute_task(t::AddLabel{MessageId{"m1"}, FolderRole::Kind::Sent}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(),
            "Sent is a folder, not an Outlook category \u2014 use Move to file the message "
            "(labels on Microsoft 365 are categories)");
  EXPECT_TRUE(rig.transport->log.empty());
}

// The target of a custom move may be a folder id or a display name, and a display name must belong
// to one folder only.
TEST(GraphTasks, MovesToCustomFoldersResolveByIdOrUniqueName) {
  // F2 and F3 share the name "Dup". The name is therefore refused, while the id "F3" still picks
  // one of them.
  const std::string folders =
      R"({"value":[{"id":"F1","displayName":"Projects"},{"id":"F2","displayName":"Dup"},)"
      R"({"id":"F3","displayName":"Dup"},{"id":"IN","displayName":"Inbox","wellKnownName":"inbox"}]})";
  struct Case {
    const char* name;
    std::string target;
    std::string destination;  // empty when refused
    std::string refusal;
  };
  const Case cases[] = {
      {"by display name", "Projects", "F1", ""},
      {"by id", "F3", "F3", ""},
      {"unknown", "Nowhere", "",
       "Graph folder 'Nowhere' not found \u2014 refusing to move to an unknown folder "
       "(fail-closed)"},
      {"ambiguous", "Dup", "",
       "2 Graph folders are named 'Dup' \u2014 refusing to guess which one (choose the folder "
       "from the folder tree)"},
      {"blank", "  ", "", "empty custom folder \u2014 refusing to move (fail-closed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.transport->route = Routes{{{{HttpMethod::Get, kFolders}, ok(folders)},
                                   {{HttpMethod::Post, "/messages/m1/move"}, status(201, "{}")}}};
    auto r = run(
        rig.backend->execute_task(t::Move{MessageId{"gph/m1"}, FolderRole::custom(c.target), {}}));
    if (c.destination.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ProviderError::Kind::NotFound);
      EXPECT_EQ(r.error().detail(), c.refusal);
      // The listing GET is allowed on a refusal; the move itself, the only POST here, is not.
      for (const auto& sent : rig.transport->log) EXPECT_NE(sent.method, HttpMethod::Post);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // The listing comes first in the log, so the move is its last entry.
    EXPECT_EQ(body_of(rig.transport->log.back()),
              R"({"destinationId":")" + c.destination + R"("})");
  }
}

// The role table is keyed by folder id. Once it holds F1, a move to F1 goes out without a new
// listing.
TEST(GraphTasks, AFolderIdTheRoleTableKnowsNeedsNoListing) {
  Rig rig;
  rig.transport->route = Routes{
      {{{HttpMethod::Get, kFolders}, ok(R"({"value":[{"id":"F1","displayName":"Projects"}]})")},
       {{HttpMethod::Post, "/messages/m1/move"}, status(201, "{}")}}};
  // Fills the role table. The log is cleared afterwards so that only the move's own requests are
  // compared.
  ASSERT_TRUE(run(rig.backend->list_sync_scopes()));
  rig.transport->log.clear();
  auto r = run(rig.backend->execute_task(t::Move{MessageId{"m1"}, FolderRole::custom("F1"), {}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rig.transport->paths(), std::vector<std::string>{"/messages/m1/move"});
}

TEST(GraphTasks, OnlyCustomFoldersAreRenamedOrDeleted) {
  // As Graph v1.0 lists them: no well-known names; the system folders are known by the ids
  // their well-known paths name, whatever they are called.
  std::string folders = R"({"value":[{"id":"F1","displayName":"Projects"},)"
                        R"({"id":"S1","displayName":"Gesendete Elemente"},)"
                        R"({"id":"A1","displayName":"Archive"}]})";
  Rig rig;
  // Captures `folders` by reference, so the new listing assigned near the end of the test is
  // served by this same route.
  rig.transport->route = [&](const rest::graph::HttpRequest& r) -> test::RouteTransport::Answer {
    if (path_of(r) == kFolders) return ok(folders);
    if (path_of(r) == "/mailFolders/sentitems?$select=id") return ok(R"({"id":"S1"})");
    // The other well-known lookups find nothing. That leaves S1 as the only listed folder with a
    // system role, and A1 as a plain folder despite its name.
    if (path_of(r).ends_with("?$select=id")) return status(404);
    return status(204);
  };
  ASSERT_TRUE(run(rig.backend->list_sync_scopes()));

  auto rename = run(rig.backend->execute_task(t::RenameFolder{"F1", "Plans"}));
  ASSERT_TRUE(rename) << rename.error().text();
  EXPECT_EQ(path_of(rig.transport->log.back()), "/mailFolders/F1");
  EXPECT_EQ(body_of(rig.transport->log.back()), R"({"displayName":"Plans"})");

  // Three ways not to be custom: S1 is the id behind the well-known Sent path, "inbox" is a
  // well-known name, and "Gone" appears in no listing.
  for (const char* key : {"S1", "inbox", "Gone"}) {
    SCOPED_TRACE(key);
    rig.transport->log.clear();
    auto del = run(rig.backend->execute_task(t::DeleteFolder{key}));
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().kind(), ProviderError::Kind::Unsupported);
    EXPECT_EQ(del.error().detail(), std::string("refusing to delete system folder '") + key +
                                        "' \u2014 custom folders only");
    // Reads are permitted because the role may have to be looked up; a DELETE or PATCH would show
    // that the refusal came too late.
    for (const auto& sent : rig.transport->log) EXPECT_EQ(sent.method, HttpMethod::Get);
  }

  // A folder of the user's called Archive is theirs to delete.
  auto archive = run(rig.backend->execute_task(t::DeleteFolder{"A1"}));
  ASSERT_TRUE(archive) << archive.error().text();
  EXPECT_EQ(rig.transport->log.back().method, HttpMethod::Delete);

  // A folder made after the table was filled is learnt, not taken for a system folder.
  folders = R"({"value":[{"id":"F1","displayName":"Projects"},{"id":"N1","displayName":"New"}]})";
  // N1 is not in the table filled at the start, so the delete can only pass if the folders are
  // read again. The listing now includes N1 and makes it custom.
  auto del = run(rig.backend->execute_task(t::DeleteFolder{"N1"}));
  ASSERT_TRUE(del) << del.error().text();
  EXPECT_EQ(rig.transport->log.back().method, HttpMethod::Delete);
  EXPECT_EQ(path_of(rig.transport->log.back()), "/mailFolders/N1");
}

// Deleted Items listing pages and `$batch` answers: `failing` lists request numbers answered
// 500 and `gone` those answered 404.
struct TrashServer {
  // Messages are named d0 up to d(total - 1). Up to 30 fit on the first page and the rest go on a
  // second.
  std::size_t total = 0;
  // Holds message ids such as "d3", as does `gone`. An id in both sets is answered 500.
  std::set<std::string> failing;
  std::set<std::string> gone;
  // Counts from 1 and includes repeated sends: with 2, the second batch request and every later
  // one fail.
  std::optional<std::size_t> network_failure_at_batch;
  std::vector<std::string> batches;  // the request bodies
  // Not const, since each batch request is recorded. The tests share the server through a pointer
  // so that they can read `batches` after the run.
  test::RouteTransport::Answer operator()(const rest::graph::HttpRequest& r) {
    const std::string listing = "/mailFolders/deleteditems/messages?$select=id&$top=100";
    if (path_of(r) == listing || r.url.ends_with("&page=2")) {
      const bool second = r.url.ends_with("&page=2");
      std::string value;
      // With a total of 45, the first page lists d0 to d29 and the second d30 to d44.
      for (std::size_t i = second ? 30 : 0; i < (second ? total : std::min<std::size_t>(30, total));
           ++i) {
        value += std::string(value.empty() ? "" : ",") + R"({"id":"d)" + std::to_string(i) + "\"}";
      }
      std::string out = R"({"value":[)" + value + "]";
      // The link is offered only when messages are left over, so 25 messages make a single page
      // without a next link.
      if (!second && total > 30) out += R"(,"@odata.nextLink":")" + kRoot + listing + "&page=2\"";
      return ok(out + "}");
    }
    if (r.url == "https://graph.microsoft.com/v1.0/$batch") {
      // Recorded before the failure check, so `batches` counts sends, repeated ones included, and
      // not just answered batches.
      batches.push_back(body_of(r));
      if (network_failure_at_batch && batches.size() >= *network_failure_at_batch)
        return fail_network();
      const auto& requests = *array_member(*r.json_body, "requests");
      std::string out;
      for (const auto& q : requests) {
        const std::string id = *string_member(q, "id");
        const std::string url = *string_member(q, "url");
        // The message id is the last path segment of the inner DELETE's URL.
        const std::string msg = url.substr(url.rfind('/') + 1);
        const int code = failing.contains(msg) ? 500 : gone.contains(msg) ? 404 : 204;
        out += std::string(out.empty() ? "" : ",") + R"({"id":")" + id + R"(","status":)" +
               std::to_string(code) + "}";
      }
      return ok(R"({"responses":[)" + out + "]}");
    }
    return status(404);
  }
  static test::RouteTransport::Answer fail_network() {
    return fail(rest::graph::TransportError::network("connection reset"));
  }
};

// The 45 messages span two listing pages but are regrouped into three batches, so page size and
// batch size are independent. d7 answers 404 and the task still succeeds, because a message
// already gone counts as removed.
TEST(GraphTasks, EmptyTrashDeletesInBatchesOfTwenty) {
  Rig rig;
  auto server = std::make_shared<TrashServer>();
  server->total = 45;
  server->gone = {"d7"};
  rig.transport->route = [server](const auto& r) { return (*server)(r); };
  auto r = run(rig.backend->execute_task(t::EmptyTrash{}));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(server->batches.size(), 3u);
  // The last batch holds the five left over, d40 to d44, with request ids starting again at 1 and
  // URLs relative to "/me".
  EXPECT_EQ(server->batches[2], R"({"requests":[)"
                                R"({"id":"1","method":"DELETE","url":"/me/messages/d40"},)"
                                R"({"id":"2","method":"DELETE","url":"/me/messages/d41"},)"
                                R"({"id":"3","method":"DELETE","url":"/me/messages/d42"},)"
                                R"({"id":"4","method":"DELETE","url":"/me/messages/d43"},)"
                                R"({"id":"5","method":"DELETE","url":"/me/messages/d44"}]})");
  // The first batch is filled to its limit: request 20 carries d19.
  EXPECT_NE(server->batches[0].find(R"({"id":"20","method":"DELETE","url":"/me/messages/d19"})"),
            std::string::npos);
}

// Failures of single messages do not stop the run. The first batch of 20 loses d3 and removes 19,
// the second batch of 5 loses d21 and removes 4, and the error reports 23 of 25.
TEST(GraphTasks, EmptyTrashReportsWhatItLeftBehind) {
  Rig rig;
  auto server = std::make_shared<TrashServer>();
  server->total = 25;
  server->failing = {"d3", "d21"};
  rig.transport->route = [server](const auto& r) { return (*server)(r); };
  auto r = run(rig.backend->execute_task(t::EmptyTrash{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::Remote);
  EXPECT_EQ(r.error().detail(),
            "empty Deleted Items: 23 of 25 messages removed, 2 failed (fail-closed: the folder "
            "is not empty)");

  // A batch that never gets through ends the task with its error; the first stays done.
  Rig second;
  auto broken = std::make_shared<TrashServer>();
  broken->total = 25;
  // The first batch is answered normally, and each send of the second one fails.
  broken->network_failure_at_batch = 2;
  second.transport->route = [broken](const auto& r) { return (*broken)(r); };
  auto e = run(second.backend->execute_task(t::EmptyTrash{}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ProviderError::Kind::Network);
  EXPECT_EQ(broken->batches.size(), 5u);  // one first batch, four sends of the second
}

// One link names another host and the other drops https on the right host. Both must end the task,
// even though the first page had already listed d1.
TEST(GraphTasks, EmptyTrashDeletesNothingWhenTheListingLeadsAway) {
  for (const char* link : {"https://evil.example/v1.0/me/next", "http://graph.microsoft.com/x"}) {
    SCOPED_TRACE(link);
    Rig rig;
    rig.transport->route = [&](const rest::graph::HttpRequest& r) -> test::RouteTransport::Answer {
      if (r.url.find("$batch") != std::string::npos) return ok(R"({"responses":[]})");
      return ok(R"({"value":[{"id":"d1"}],"@odata.nextLink":")" + std::string(link) + "\"}");
    };
    auto r = run(rig.backend->execute_task(t::EmptyTrash{}));
    ASSERT_FALSE(r);
    // The single entry is the first listing page: the link was not followed and no batch was sent.
    EXPECT_EQ(rig.transport->log.size(), 1u);
  }
}

// The first two roots yield their mailbox part. A root that stops at the version and a root on
// another host both fall back to "/me".
TEST(GraphTasks, BatchPrefixFollowsTheMailboxRoot) {
  const std::string service = "https://graph.microsoft.com";
  EXPECT_EQ(batch_path_prefix(service + "/v1.0/me", service), "/me");
  EXPECT_EQ(batch_path_prefix(service + "/v1.0/users/a%40b.example", service),
            "/users/a%40b.example");
  EXPECT_EQ(batch_path_prefix(service + "/v1.0", service), "/me");
  EXPECT_EQ(batch_path_prefix("https://other.example/v1.0/users/x", service), "/me");
}

// Tests post_create, which has no lookup to fall back on, so the number of sends is the whole
// guarantee. A repeat is allowed only where the first request cannot have created anything.
TEST(GraphTasks, CreatingRequestsAreNotRepeatedOnceTheyMayHaveArrived) {
  using rest::graph::TransportError;
  struct Case {
    const char* name;
    std::vector<test::RouteTransport::Answer> answers;
    // Counts the first send as well, so 2 means one repeat.
    std::size_t sends;
    bool succeeds;
  };
  const Case cases[] = {
      {"503 is final", {status(503)}, 1, false},
      {"a failure mid-request is final", {fail(TransportError::indeterminate("reset"))}, 1, false},
      {"a connection never made is tried again",
       {fail(TransportError::network("refused")), ok(R"({"id":"x"})")},
       2,
       true},
      {"throttling is tried again", {status(429), ok(R"({"id":"x"})")}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The queued answers stand for successive sends. The cases that must stop after one send queue
    // only one answer.
    for (const auto& a : c.answers) rig.transport->queued.push_back(a);
    auto r =
        run(rig.backend->post_create("/messages", core::json::Value(core::json::Value::Object{})));
    EXPECT_EQ(static_cast<bool>(r), c.succeeds);
    EXPECT_EQ(rig.transport->log.size(), c.sends);
  }
}

// Folder creation and focused-inbox overrides create something: a failure that may have
// come after Graph made it is answered by looking for it, never by posting again.
TEST(GraphTasks, CreatingTasksLookBeforeTheyReport) {
  using rest::graph::TransportError;
  // The path that creating "Bob's" below the inbox must look up: the apostrophe is doubled for the
  // filter and then percent-encoded, and the comma in `$select` stays plain.
  const std::string folder_lookup =
      "/mailFolders/inbox/childFolders?$filter=displayName%20eq%20%27Bob%27%27s%27&$select=id,"
      "displayName";
  const std::string override_lookup = "/inferenceClassification/overrides";
  struct Case {
    const char* name;
    MailTask task;
    // Given to every POST, so a wrongly repeated request would meet the same failure and show up
    // in the count.
    test::RouteTransport::Answer post;
    std::string lookup;  // the lookup expected, empty when none is made
    std::string found;   // its answer
    bool succeeds;
  };
  const Case cases[] = {
      {"folder made before a 503", t::CreateFolder{"Bob's", "INBOX"}, status(503), folder_lookup,
       R"({"value":[{"id":"N","displayName":"bob's"}]})", true},
      {"folder made before the answer was lost", t::CreateFolder{"Bob's", "INBOX"},
       fail(TransportError::indeterminate("read response: eof")), folder_lookup,
       R"({"value":[{"id":"N","displayName":"Bob's"}]})", true},
      {"no folder after a 503", t::CreateFolder{"Bob's", "INBOX"}, status(503), folder_lookup,
       R"({"value":[]})", false},
      {"a folder that already existed is refused", t::CreateFolder{"Bob's", "INBOX"},
       status(409, R"({"error":{"code":"ErrorFolderExists"}})"), "", "", false},
      {"override made before a 500", t::SetFocusedOverride{"A@b.example", true}, status(500),
       override_lookup,
       R"({"value":[{"classifyAs":"focused","senderEmailAddress":{"address":"a@b.example"}}]})",
       true},
      {"an override the other way is not this one", t::SetFocusedOverride{"a@b.example", true},
       status(500), override_lookup,
       R"({"value":[{"classifyAs":"other","senderEmailAddress":{"address":"a@b.example"}}]})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.transport->route = [&](const rest::graph::HttpRequest& r) -> test::RouteTransport::Answer {
      // Each POST gets the scripted failure. A GET is answered only if its path equals the
      // expected lookup, so a wrong filter ends in a 404 and the object is not found.
      if (r.method == HttpMethod::Post) return c.post;
      if (path_of(r) == c.lookup) return ok(c.found);
      return status(404);
    };
    auto r = run(rig.backend->execute_task(c.task));
    EXPECT_EQ(static_cast<bool>(r), c.succeeds) << (r ? "" : r.error().text());
    std::size_t posts = 0;
    std::vector<std::string> gets;
    for (const auto& sent : rig.transport->log) {
      if (sent.method == HttpMethod::Post) ++posts;
      if (sent.method == HttpMethod::Get) gets.push_back(path_of(sent));
    }
    // One POST in each case, whether the lookup found the object or not.
    EXPECT_EQ(posts, 1u);
    // The 409 case expects no GET at all: that folder was there before, and finding it would turn
    // a refusal into a false success.
    EXPECT_EQ(gets,
              c.lookup.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.lookup});
    // When the lookup finds nothing, the error reported must still be the POST's own HTTP failure,
    // not something about the lookup.
    if (!r && !c.lookup.empty()) {
      EXPECT_NE(r.error().detail().find("Graph mutation HTTP"), std::string::npos)
          << r.error().detail();
    }
  }
}

}  // namespace
}  // namespace orlin::graph
