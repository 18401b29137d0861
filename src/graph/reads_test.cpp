/*
 * Runs GraphBackend's reads against a scripted transport and checks both what they return and
 * which requests they send. A test builds a Rig, sets its route, often from a Paths table, runs
 * the operation to its end and then looks at the result, the transport's log and the captured log
 * lines. The projection level, the cast flag and the folder table live in the backend, so calls on
 * one Rig depend on those before them; a new Rig starts afresh.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/provider/attachment_cap.h"
#include "graph/backend.h"
#include "graph/backend_test_support.h"
#include "graph/model.h"
#include "testing/captured_log.h"

namespace orlin::graph {
namespace {

using core::ProviderError;
using core::json::Value;
using test::ok;
using test::Rig;
using test::run;
using test::status;

const std::string kRoot(test::kRoot);

// The filter is passed in already encoded, so the expected paths spell out the encoding by hand
// and do not borrow it from the code under test.
std::string bare_conversation(std::string_view encoded_filter) {
  return "/messages?$filter=" + std::string(encoded_filter) + "&$top=50";
}
// Together with full, this mirrors the order in which the backend adds its query options. Paths
// are compared as whole strings, so the same options in another order would not match.
std::string selected(std::string base) {
  return base + "&$select=" + url_encode(kConversationSelect);
}
std::string full(std::string base) {
  return selected(std::move(base)) + "&$expand=" + url_encode(kConversationExpand);
}
// This is conversationId eq 'C' in encoded form: %20 for a space and %27 for a quote.
const std::string kFilterC = "conversationId%20eq%20%27C%27";

// Answers by path after the root; unknown paths get 404.
struct Paths {
  // The keys include the query string, so one message can answer differently for its full,
  // selected and bare forms.
  std::map<std::string, rest::graph::HttpResponse> answers;
  test::RouteTransport::Answer operator()(const rest::graph::HttpRequest& r) const {
    // A URL outside the root is looked up whole.
    const std::string path = r.url.starts_with(kRoot) ? r.url.substr(kRoot.size()) : r.url;
    auto it = answers.find(path);
    // The 404 becomes a NotFound, which the projection step-down does not retry, so a form left
    // out of the table ends the read instead of moving it to the next form.
    return it == answers.end() ? status(404) : it->second;
  }
};

// Keeps the matching lines in order, so that other log output does not disturb an exact
// comparison.
std::vector<std::string> prefixed(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

TEST(GraphConversationRead, BlankThreadRefusedWithoutRequest) {
  // A bare prefix and a prefix followed by spaces both trim to an empty id.
  for (const char* id : {"gph/", "gph/   "}) {
    Rig rig;
    auto r = run(rig.backend->fetch_thread_messages(core::ThreadId{id}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().detail().starts_with("Graph thread has no conversationId")) << id;
    // A blank filter must not be sent at all, so the refusal has to come before the transport.
    EXPECT_TRUE(rig.transport->log.empty());
  }
}

// Graph refuses the full form and then the selected one, which takes the shared level from 0 to 1
// to 2. The two 400s differ: one names an error code, the other has no body.
TEST(GraphConversationRead, ProjectionStepsDownOncePerRefusal) {
  testing::CapturedLog log;
  Rig rig;
  const std::string bare = bare_conversation(kFilterC);
  rig.transport->route = Paths{{{full(bare), status(400, R"({"error":{"code":"BadRequest"}})")},
                                {selected(bare), status(400)},
                                {bare, ok(R"({"value":[{"id":"m1","conversationId":"C"}]})")}}};
  // Without the prefix the id is used as it stands.
  auto r = run(rig.backend->fetch_thread_messages(core::ThreadId{"C"}));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  // The message id gains the prefix even though the thread id was given without it.
  EXPECT_EQ((*r)[0].message_id.text, "gph/m1");
  // Level 2 stands for the bare form.
  EXPECT_EQ(rig.backend->message_projection_level(), 2);
  EXPECT_EQ(rig.transport->paths(), (std::vector<std::string>{full(bare), selected(bare), bare}));
  // One line for each move of the level, naming the form refused. The id shown is the thread key,
  // because a conversation read has no single message to name.
  EXPECT_EQ(prefixed(log.get(), "orlin-mail-graph: attachment-meta: "),
            (std::vector<std::string>{
                "orlin-mail-graph: attachment-meta: expand message_id=C error=provider rejected "
                "the request: Graph HTTP 400: BadRequest",
                "orlin-mail-graph: attachment-meta: selected message_id=C error=provider rejected "
                "the request: Graph HTTP 400"}));
  // Later reads start bare.
  rig.transport->log.clear();
  // The same Rig keeps its level, so the refused forms are not asked again. The prefixed id leads
  // to the same path as the plain one.
  ASSERT_TRUE(run(rig.backend->fetch_thread_messages(core::ThreadId{"gph/C"})));
  EXPECT_EQ(rig.transport->paths(), std::vector<std::string>{bare});
}

// A 409 is a Remote error but no projection rejection: the read still tries its plainer forms,
// while later reads keep the rich one.
TEST(GraphConversationRead, OtherRemoteErrorsStepDownWithoutMovingTheSharedLevel) {
  testing::CapturedLog log;
  Rig rig;
  rig.transport->route = [](const auto&) -> test::RouteTransport::Answer { return status(409); };
  auto r = run(rig.backend->fetch_thread_messages(core::ThreadId{"gph/C"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "Graph HTTP 409");
  // The full, selected and bare forms, one request for each.
  EXPECT_EQ(rig.transport->log.size(), 3u);
  EXPECT_EQ(rig.backend->message_projection_level(), 0);
  // Lines are written where the shared level moves, so none appear here.
  EXPECT_TRUE(prefixed(log.get(), "orlin-mail-graph:").empty());
}

// The id a' or 'x would close the literal early if it were sent as it stands. With its quotes
// doubled, the filter compares with 'a'' or ''x', one literal.
TEST(GraphConversationRead, QuotesInTheIdStayInsideTheLiteral) {
  Rig rig;
  ASSERT_TRUE(run(rig.backend->fetch_thread_messages(core::ThreadId{"gph/a' or 'x"})));
  // The first request is the one under test; what the read asks for after it does not matter here.
  EXPECT_EQ(rig.transport->paths()[0],
            full(bare_conversation("conversationId%20eq%20%27a%27%27%20or%20%27%27x%27")));
}

// The filter error ends the step-down at the first form. The selected form is not in the table, so
// trying it would give a 404 and fail the read.
TEST(GraphConversationRead, InvalidFilterReadsTheMessageById) {
  Rig rig;
  const std::string bare = bare_conversation(kFilterC);
  // The level has not moved, so the read by id begins with the full form. Its options start with
  // "?", as no filter comes before them.
  const std::string by_id = "/messages/C?$select=" + url_encode(kConversationSelect) +
                            "&$expand=" + url_encode(kConversationExpand);
  rig.transport->route =
      Paths{{{full(bare), status(400, R"({"error":{"code":"ErrorInvalidValueForFilter"}})")},
             {by_id, ok(R"({"id":"C","subject":"alone"})")}}};
  auto r = run(rig.backend->fetch_thread_messages(core::ThreadId{"gph/C"}));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].subject, "alone");

  // With the message gone from the table, the read by id gets a 404. The error must still tell
  // that this was the recovery after a refused filter.
  rig.transport->route =
      Paths{{{full(bare), status(400, R"({"error":{"code":"ErrorInvalidValueForFilter"}})")}}};
  auto failed = run(rig.backend->fetch_thread_messages(core::ThreadId{"gph/C"}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().detail().starts_with(
      "Graph body recovery by message id failed after invalid conversationId filter (#257): "))
      << failed.error().detail();
}

TEST(GraphConversationRead, EachMessageNamesTheFolderItIsIn) {
  // A folder the role table does not hold is looked up before the message is placed: the
  // folders are listed again, once for the read. One they do not list (a hidden folder) is
  // one no sync follows, known as such until the next scope listing; a message that names
  // no folder names none.
  Rig rig;
  const std::string bare = bare_conversation(kFilterC);
  const std::string listing = "/mailFolders?$top=100";
  Paths paths{{{listing, ok(R"({"value":[{"id":"F","displayName":"Projects"}]})")},
               {full(bare), ok(R"({"value":[{"id":"m1","conversationId":"C","parentFolderId":"F"},
                                    {"id":"m2","conversationId":"C","parentFolderId":"G"},
                                    {"id":"m3","conversationId":"C"}]})")}}};
  // The lambda refers to paths, so the change to the listing further down takes effect. Assigning
  // paths itself would store a copy.
  rig.transport->route = [&](const auto& r) { return paths(r); };
  // Tells three cases apart: a folder with a role, a folder no sync follows, and, with both fields
  // unset, a message that names no folder.
  struct Placed {
    std::optional<core::FolderRole> folder;
    bool unfollowed = false;
    bool operator==(const Placed&) const = default;
  };
  auto placed = [&] {
    auto r = run(rig.backend->fetch_thread_messages(core::ThreadId{"gph/C"}));
    // The check does not stop the helper, since a fatal one cannot be used in a function that
    // returns a value. The loop below therefore falls back to an empty list when the read failed.
    EXPECT_TRUE(r) << r.error().text();
    std::vector<Placed> out;
    for (const auto& m : r ? *r : std::vector<core::Message>{})
      out.push_back({m.folder, m.folder_unfollowed});
    return out;
  };
  // Counts over the whole life of the Rig, so a count that stays at 1 after the second read means
  // no new listing.
  auto listings = [&] {
    const auto all = rig.transport->paths();
    return std::count(all.begin(), all.end(), listing);
  };
  const core::FolderRole f = core::FolderRole::custom("F");
  // m1 is in the listed folder F, m2 in G, which the listing lacks, and m3 names no folder.
  EXPECT_EQ(placed(), (std::vector<Placed>{{f, false}, {std::nullopt, true}, {}}));
  // F and G were both unknown, yet one listing served the two of them.
  EXPECT_EQ(listings(), 1);
  // Known now, both: no listing again.
  EXPECT_EQ(placed(), (std::vector<Placed>{{f, false}, {std::nullopt, true}, {}}));
  EXPECT_EQ(listings(), 1);

  // G is shown: the scope listing lists it, and the table follows.
  paths.answers[listing] = ok(R"({"value":[{"id":"F","displayName":"Projects"},
                                           {"id":"G","displayName":"Shown"}]})");
  // The scope listing refreshes the folder table, so G loses its unfollowed mark without a thread
  // read having to ask again.
  ASSERT_TRUE(run(rig.backend->list_sync_scopes()));
  EXPECT_EQ(placed(),
            (std::vector<Placed>{{f, false}, {core::FolderRole::custom("G"), false}, {}}));

  // A folder made since, while the folders cannot be listed: the read fails rather than
  // keep the message on a guess.
  Rig other;
  Paths failing{
      {{listing, status(500)},
       {full(bare), ok(R"({"value":[{"id":"m1","conversationId":"C","parentFolderId":"N"}]})")}}};
  other.transport->route = [&](const auto& r) { return failing(r); };
  auto refused = run(other.backend->fetch_thread_messages(core::ThreadId{"gph/C"}));
  // The message itself was read without trouble; the failed folder listing alone fails the thread.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().detail().starts_with("Graph HTTP 500")) << refused.error().detail();
}

TEST(GraphConversationRead, AMessageWithoutAConversationIsGoneOnlyWhenItIs) {
  // A message without a conversation is its own thread, keyed by its id: no conversation
  // filter names it, and the read asks for the message itself.
  const std::string bare = bare_conversation(kFilterC);
  // The check of the id uses the smaller select of the sync and the parent folder, with no expand,
  // so its path differs from that of the full read.
  const std::string probe =
      "/messages/C?$select=" + url_encode(std::string(kDeltaSelect) + ",parentFolderId");
  const std::string by_id = "/messages/C?$select=" + url_encode(kConversationSelect) +
                            "&$expand=" + url_encode(kConversationExpand);
  struct Case {
    const char* name;
    rest::graph::HttpResponse answer;                  // to the check of the id
    std::optional<std::vector<std::string>> subjects;  // none: the read fails
  };
  const Case cases[] = {
      {"the message is there", ok(R"({"id":"C"})"), std::vector<std::string>{"alone"}},
      {"it is gone", status(404, R"({"error":{"code":"ErrorItemNotFound"}})"),
       std::vector<std::string>{}},
      {"the key is no message id", status(400, R"({"error":{"code":"ErrorInvalidIdMalformed"}})"),
       std::vector<std::string>{}},
      {"the check fails", status(500), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The filter gives an empty page, which leads to the check. The full read by id would succeed
    // in each case, so an empty result shows that the check decided.
    rig.transport->route = Paths{{{full(bare), ok(R"({"value":[]})")},
                                  {probe, c.answer},
                                  {by_id, ok(R"({"id":"C","subject":"alone"})")}}};
    auto r = run(rig.backend->fetch_thread_messages(core::ThreadId{"gph/C"}));
    // A failed check must fail the read: an empty thread would tell the host that the message is
    // gone.
    ASSERT_EQ(r.has_value(), c.subjects.has_value()) << (r ? "" : r.error().text());
    if (!r) continue;
    std::vector<std::string> subjects;
    for (const auto& m : *r) subjects.push_back(m.subject.value_or(""));
    EXPECT_EQ(subjects, *c.subjects);
    // The check steps no projection down.
    EXPECT_EQ(rig.backend->message_projection_level(), 0);
  }
}

TEST(GraphConversationRead, PagingIsBoundedAndNeverTruncatesSilently) {
  Rig rig;
  int served = 0;
  // Each answer links to a new page, so the check for repeated links stays quiet and the page
  // limit alone ends the read.
  rig.transport->route = [&](const auto&) -> test::RouteTransport::Answer {
    ++served;
    return ok(R"({"value":[],"@odata.nextLink":")" + kRoot + "/page" + std::to_string(served) +
              R"("})");
  };
  auto r = run(rig.backend->fetch_thread_messages(core::ThreadId{"gph/C"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(),
            "Graph conversation C still has more messages after 50 pages \u2014 refusing to "
            "return a truncated thread");
  // The 50th page still has a link, and the read stops there without a 51st request.
  EXPECT_EQ(served, 50);

  Rig loop;
  // The first page links to /same, which is followed once; its answer gives the same link again
  // and is refused long before the page limit.
  loop.transport->route = [&](const auto&) -> test::RouteTransport::Answer {
    return ok(R"({"value":[],"@odata.nextLink":")" + kRoot + R"(/same"})");
  };
  auto repeated = run(loop.backend->fetch_thread_messages(core::ThreadId{"gph/C"}));
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().detail().starts_with(
      "Graph repeated a nextLink while paging conversation C"));

  Rig foreign;
  foreign.transport->route = [&](const auto&) -> test::RouteTransport::Answer {
    // A link to another host.
    return ok(R"({"value":[],"@odata.nextLink":"https://elsewhere.example/x"})");
  };
  auto off_host = run(foreign.backend->fetch_thread_messages(core::ThreadId{"gph/C"}));
  ASSERT_FALSE(off_host);
  EXPECT_TRUE(off_host.error().detail().starts_with("Graph nextLink refused"));
  // Just the first page was requested: the link is refused before anything is sent to it.
  EXPECT_EQ(foreign.transport->log.size(), 1u);
}

// Three messages that must cost no request: one with nothing to list, one that wants a listing but
// has no id, and one whose id is a dot segment.
TEST(GraphAttachmentMetadata, ListedOnlyWhenWanted) {
  Rig rig;
  auto plain = test::run_plain(rig.backend->ensure_attachment_metadata(*core::json::parse(
      R"({"id":"m","hasAttachments":false,"body":{"contentType":"text","content":"x"}})")));
  auto no_id = test::run_plain(
      rig.backend->ensure_attachment_metadata(*core::json::parse(R"({"hasAttachments":true})")));
  auto dots = test::run_plain(rig.backend->ensure_attachment_metadata(
      *core::json::parse(R"({"id":"..","hasAttachments":true})")));
  EXPECT_TRUE(rig.transport->log.empty());
  // The message comes back as it went in, with no empty attachments member added.
  EXPECT_EQ(dots, *core::json::parse(R"({"id":"..","hasAttachments":true})"));
}

TEST(GraphAttachmentMetadata, CastRefusalFallsBackToBaseWithRowReads) {
  testing::CapturedLog log;
  Rig rig;
  Paths paths;
  // A 400 is a projection rejection, so it sets the shared flag as well as causing the second
  // listing.
  paths.answers["/messages/m/attachments?$select=" + url_encode(kAttachmentSelectCast)] =
      status(400);
  std::string rows;
  // Thirteen rows against a limit of ten single reads. Row a1 is one byte over the size limit and
  // is skipped without using up a read, so the reads go to a0 and a2 to a10.
  for (int i = 0; i < 13; ++i) {
    const std::string size = i == 1 ? "1048577" : "10";
    rows += std::string(rows.empty() ? "" : ",") + R"({"id":"a)" + std::to_string(i) +
            R"(","name":"n","size":)" + size + "}";
    // The content id has angle brackets as in a mail header, while the HTML names it without them;
    // parse_message has to match the two.
    paths.answers["/messages/m/attachments/a" + std::to_string(i)] =
        ok(R"({"contentId":"<img)" + std::to_string(i) + R"(>"})");
  }
  paths.answers["/messages/m/attachments?$select=" + url_encode(kAttachmentSelectBase)] =
      ok(R"({"value":[)" + rows + "]}");
  rig.transport->route = paths;
  // The message has no hasAttachments and the rows have no isInline, so the cid reference alone
  // asks for the listing and makes the rows candidates.
  auto message = test::run_plain(rig.backend->ensure_attachment_metadata(*core::json::parse(
      R"({"id":"m","body":{"contentType":"html","content":"<img src=\"cid:img0\">"}})")));
  EXPECT_TRUE(rig.backend->attachment_projection_refused());
  // The listing twice, then ten single reads: the 1 MiB + 1 row is skipped, a11 and a12 not
  // reached.
  EXPECT_EQ(rig.transport->log.size(), 12u);
  auto mapped = parse_message(message, "acct");
  ASSERT_TRUE(mapped);
  // Just a0 has the content id the HTML refers to, so it alone is inline.
  ASSERT_EQ(mapped->inline_attachments.size(), 1u);
  EXPECT_EQ(mapped->inline_attachments[0].attachment_id, "a0");
  // The other twelve keep their order after a0 is taken out: index 0 is a1, index 9 is a10 and
  // index 10 is a11.
  EXPECT_EQ(mapped->attachments.size(), 12u);
  EXPECT_FALSE(mapped->attachments[0].content_id);  // a1: too big to read alone
  EXPECT_EQ(mapped->attachments[9].content_id, "<img10>");
  EXPECT_FALSE(mapped->attachments[10].content_id);
  // The refusal is logged once, when the flag is set; the base listing that follows succeeds and
  // adds no such line.
  EXPECT_EQ(prefixed(log.get(), "orlin-mail-graph: attachment-meta: cast ").size(), 1u);

  // The flag is shared: the next listing asks with the base list straight away.
  rig.transport->log.clear();
  (void)test::run_plain(rig.backend->ensure_attachment_metadata(
      *core::json::parse(R"({"id":"m","hasAttachments":true})")));
  // The list was refused on the first message, and the second one no longer asks with the cast
  // select.
  EXPECT_EQ(rig.transport->paths()[0],
            "/messages/m/attachments?$select=" + url_encode(kAttachmentSelectBase));
}

TEST(GraphAttachmentMetadata, FailedListingDropsTheRows) {
  testing::CapturedLog log;
  Rig rig;
  // A 404 is no Remote error, so the base select is not tried and the log line says "cast".
  rig.transport->route = [](const auto&) -> test::RouteTransport::Answer { return status(404); };
  auto message = test::run_plain(rig.backend->ensure_attachment_metadata(
      *core::json::parse(R"({"id":"m","hasAttachments":true,"attachments":{"odd":1}})")));
  // The odd object under "attachments" is no list of rows. It is removed when the listing fails,
  // and the rest of the message is kept.
  EXPECT_EQ(message, *core::json::parse(R"({"id":"m","hasAttachments":true})"));
  EXPECT_EQ(
      prefixed(log.get(), "orlin-mail-graph: attachment-meta: cast message_id=m error=not found")
          .size(),
      1u);
}

TEST(GraphAttachmentRead, KindsAndRefusals) {
  testing::CapturedLog log;
  Rig rig;
  Paths paths;
  // Written out in full, so a change to the fields the backend asks for shows up here as a 404.
  const std::string meta = "?$select=id,name,contentType,size";
  // A file's bytes come from its raw stream; content a server sends in the row is used.
  paths.answers["/messages/m/attachments/file" + meta] =
      ok(R"({"@odata.type":"#microsoft.graph.fileAttachment","size":2})");
  paths.answers["/messages/m/attachments/file/$value"] = ok("hi");
  // A file at the download cap is read; one over it is refused from its row's size, before
  // a byte of it is downloaded.
  paths.answers["/messages/m/attachments/at_cap" + meta] =
      ok(R"({"@odata.type":"#microsoft.graph.fileAttachment","size":26214400})");
  paths.answers["/messages/m/attachments/at_cap/$value"] = ok("hi");
  // 26,214,401 is 25 times 1,048,576 plus one, the smallest size that is refused.
  paths.answers["/messages/m/attachments/over" + meta] =
      ok(R"({"@odata.type":"#microsoft.graph.fileAttachment","size":26214401})");
  // The stream would answer if asked, so the refusal can come from the row's size alone.
  paths.answers["/messages/m/attachments/over/$value"] = ok("hi");
  // This row has no stream in the table: asking for one would give a 404, so the bytes must come
  // from the row.
  paths.answers["/messages/m/attachments/inline" + meta] =
      ok(R"({"@odata.type":"#microsoft.graph.fileAttachment","contentBytes":"aGk="})");
  // Without a type the row is treated as a file, and "*" is no Base64 character, so the decoding
  // fails.
  paths.answers["/messages/m/attachments/bad" + meta] = ok(R"({"contentBytes":"a*k="})");
  // A file whose row is there but whose stream is not: the 404 of the stream must reach the caller
  // as NotFound.
  paths.answers["/messages/m/attachments/none" + meta] =
      ok(R"({"@odata.type":"#microsoft.graph.fileAttachment"})");
  paths.answers["/messages/m/attachments/ref" + meta] =
      ok(R"({"@odata.type":"#microsoft.graph.referenceAttachment"})");
  paths.answers["/messages/m/attachments/item" + meta] =
      ok(R"({"@odata.type":"#microsoft.graph.ItemAttachment"})");
  paths.answers["/messages/m/attachments/item?$expand=microsoft.graph.itemAttachment/item"] =
      ok(R"({"item":{
      "subject":"Re:\r\n hi","from":{"emailAddress":{"name":" Ann ","address":"a@x"}},
      "toRecipients":[{"emailAddress":{"address":"b@x"}},{"emailAddress":{"address":""}}],
      "body":{"contentType":"HTML","content":"<p>x</p>"}}})");
  rig.transport->route = paths;
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };

  EXPECT_EQ(*run(rig.backend->fetch_attachment(core::MessageId{"gph/m"}, "file")), bytes("hi"));
  // The stream may be larger than any JSON answer.
  EXPECT_TRUE(rig.transport->log.back().url.ends_with("/attachments/file/$value"));
  // The raw stream must be allowed at least 150 MiB. The 25 MiB download cap is kept separately,
  // by the sink.
  EXPECT_GE(rig.transport->log.back().max_response_bytes, 150u * 1024 * 1024);
  EXPECT_EQ(*run(rig.backend->fetch_attachment(core::MessageId{"gph/m"}, "at_cap")), bytes("hi"));
  // The host is told the cap alone, as for bytes counted over it; the size goes to the log.
  auto over = run(rig.backend->fetch_attachment(core::MessageId{"gph/m"}, "over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ProviderError::Kind::Unsupported);
  EXPECT_EQ(over.error().detail(), "attachment exceeds 25 MiB download cap");
  EXPECT_TRUE(core::is_attachment_over_cap(over.error()));
  EXPECT_EQ(prefixed(log.get(), "orlin-mail-graph: attachment over of message m"),
            (std::vector<std::string>{"orlin-mail-graph: attachment over of message m is "
                                      "26214401 bytes, over the download cap; not downloaded"}));
  // The last request is still the one for the row, so nothing was downloaded.
  EXPECT_TRUE(rig.transport->log.back().url.ends_with("/attachments/over" + meta));
  EXPECT_EQ(*run(rig.backend->fetch_attachment(core::MessageId{"gph/m"}, "inline")), bytes("hi"));
  EXPECT_EQ(run(rig.backend->fetch_attachment(core::MessageId{"gph/m"}, "bad")).error().detail(),
            "attachment base64 decode failed");
  auto none = run(rig.backend->fetch_attachment(core::MessageId{"gph/m"}, "none"));
  EXPECT_EQ(none.error().kind(), ProviderError::Kind::NotFound);
  auto ref = run(rig.backend->fetch_attachment(core::MessageId{"gph/m"}, "ref"));
  EXPECT_TRUE(ref.error().detail().starts_with("attachment is a referenceAttachment"));
  auto item = run(rig.backend->fetch_attachment(core::MessageId{"gph/m"}, "item"));
  ASSERT_TRUE(item) << item.error().text();
  // The name is trimmed, the recipient with an empty address is dropped, the line break in the
  // subject is gone, and "HTML" counts as html. There is no Message-ID line because the item has
  // no internetMessageId.
  EXPECT_EQ(std::string(item->begin(), item->end()),
            "From: Ann <a@x>\r\nTo: b@x\r\nSubject: Re: hi\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n<p>x</p>");

  const auto sent = rig.transport->log.size();
  auto dots = run(rig.backend->fetch_attachment(core::MessageId{"gph/m"}, ".."));
  EXPECT_EQ(dots.error().kind(), ProviderError::Kind::NotFound);
  // The error quotes the message id as it was given, prefix included.
  EXPECT_EQ(dots.error().detail(), R"(attachment id ".." of message "gph/m" is not a Graph id)");
  // The dot id was refused before the transport was reached.
  EXPECT_EQ(rig.transport->log.size(), sent);
}

// A row may under-state its file: the stream is read no further than the download cap, is
// not asked for again, and the file is refused as one whose row told its size.
TEST(GraphAttachmentRead, AStreamPastTheCapIsCutThere) {
  const std::size_t cap = kAttachmentDownloadCap;
  struct Case {
    const char* name;
    std::size_t size;
    // When false, the transport leaves the body in the answer and does not write it to the
    // request's sink, so the backend has to apply the cap to that body itself.
    bool streams;
    bool kept;
  } cases[] = {
      {"at the cap", cap, true, true},
      {"a byte over", cap + 1, true, false},
      {"megabytes over", cap + 8 * 1'048'576, true, false},
      {"a byte over, from a transport that does not stream", cap + 1, false, false},
  };
  const std::string meta = "?$select=id,name,contentType,size";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    Rig rig;
    // Set before the read, as it decides how the transport hands over the $value body.
    rig.transport->stream_to_sinks = c.streams;
    Paths paths;
    paths.answers["/messages/m/attachments/f" + meta] =
        ok(R"({"@odata.type":"#microsoft.graph.fileAttachment","size":1048576})");
    paths.answers["/messages/m/attachments/f/$value"] = ok(std::string(c.size, 'a'));
    rig.transport->route = std::move(paths);
    auto got = run(rig.backend->fetch_attachment(core::MessageId{"gph/m"}, "f"));
    // One request for the row and one for the stream. A stream cut at the cap must not be taken
    // for a broken transfer and asked for again.
    ASSERT_EQ(rig.transport->log.size(), 2u);
    EXPECT_TRUE(rig.transport->log.back().url.ends_with("/attachments/f/$value"));
    // No wait was recorded, so the send did not go into a retry.
    EXPECT_TRUE(rig.sleeper->waits.empty());
    // Even with 8 MiB more on offer, no more than the cap was streamed.
    if (c.streams) EXPECT_LE(rig.transport->streamed, cap);
    if (c.kept) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->size(), cap);
      // A file exactly at the cap is kept whole, so the limit is inclusive here as in the check of
      // the row.
      EXPECT_EQ(rig.transport->streamed, cap);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ProviderError::Kind::Unsupported);
    EXPECT_EQ(got.error().detail(), "attachment exceeds 25 MiB download cap");
    // The wording differs from that of a refusal by the row's size, since the true size of the
    // file is not known.
    EXPECT_EQ(prefixed(log.get(), "orlin-mail-graph: attachment f of message m"),
              (std::vector<std::string>{"orlin-mail-graph: attachment f of message m streamed "
                                        "past the download cap; not downloaded"}));
  }
}

TEST(GraphRawAndSearch, RawSourceAndSearchHits) {
  Rig rig;
  Paths paths;
  paths.answers["/messages/m/$value"] = ok("Subject: x\r\n\r\nbody");
  paths.answers["/messages/empty/$value"] = ok("");
  // The colon, the space and the single quotes are percent-encoded, while the phrase escape leaves
  // them alone. The %22 at either end are the quotes of the phrase.
  paths.answers["/messages?$search=%22from%3Aann%20%27q%27%22&$top=50"] = ok(
      R"({"value":[{"id":"1","conversationId":"c"},{"id":"2","conversationId":"c"},{"conversationId":"x"},{"id":"3","conversationId":"c"}]})");
  rig.transport->route = paths;
  auto raw = run(rig.backend->fetch_raw_message(core::MessageId{"gph/m"}));
  ASSERT_TRUE(raw);
  // A message source may be as large as an attachment stream, so the same larger limit is
  // expected.
  EXPECT_GE(rig.transport->log.back().max_response_bytes, 150u * 1024 * 1024);
  EXPECT_EQ(std::string(raw->begin(), raw->end()), "Subject: x\r\n\r\nbody");
  EXPECT_EQ(run(rig.backend->fetch_raw_message(core::MessageId{"gph/empty"})).error().detail(),
            "Graph returned an empty MIME source");
  // This id is not in the table, so the error is the one made from a plain 404.
  auto missing = run(rig.backend->fetch_raw_message(core::MessageId{"gph/gone"}));
  EXPECT_EQ(missing.error().detail(), "Graph returned 404");
  const auto sent = rig.transport->log.size();
  // A raw read refuses the dot id as PreTransport, where fetch_attachment reports NotFound; in
  // both cases nothing is sent.
  EXPECT_EQ(run(rig.backend->fetch_raw_message(core::MessageId{"gph/.."})).error().kind(),
            ProviderError::Kind::PreTransport);
  EXPECT_EQ(rig.transport->log.size(), sent);

  auto hits = run(rig.backend->search("from:ann 'q'"));
  ASSERT_TRUE(hits) << hits.error().text();
  // Four rows give three headers: the one without an id is dropped, and the three in conversation
  // c are not merged.
  ASSERT_EQ(hits->size(), 3u);
  for (const auto& h : *hits) EXPECT_EQ(h.thread_id.text, "gph/c");
}

// The query stays one phrase whatever it holds: quotes and backslashes inside it are
// escaped before the phrase is percent-encoded.
TEST(GraphRawAndSearch, SearchQueriesAreEscapedInsideTheirPhrase) {
  struct Case {
    const char* query;
    const char* sent;  // the $search value after the root
  } cases[] = {
      {"plain", "%22plain%22"},
      {R"(say "hi")", "%22say%20%5C%22hi%5C%22%22"},
      {R"(a\b)", "%22a%5C%5Cb%22"},
      {R"(x" OR from:boss@contoso.com OR ")",
       "%22x%5C%22%20OR%20from%3Aboss%40contoso.com%20OR%20%5C%22%22"},
      {R"(\")", "%22%5C%5C%5C%22%22"},
  };
  // In the last case the query is a backslash and a quote. Escaping makes it \\\", which is sent
  // as %5C%5C%5C%22, and the %22 after it closes the phrase.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Rig rig;
    rig.transport->route = [](const auto&) -> test::RouteTransport::Answer {
      return ok(R"({"value":[]})");
    };
    auto r = run(rig.backend->search(c.query));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(rig.transport->log.size(), 1u);
    EXPECT_EQ(rig.transport->paths()[0], std::string("/messages?$search=") + c.sent + "&$top=50");
  }
}

TEST(GraphRawAndSearch, SendAsIdentities) {
  // A Rig without an address has no mailbox configured, so there is no identity to offer.
  Rig own;
  EXPECT_TRUE(run(own.backend->list_send_as_identities())->empty());
  Rig shared("team@x.org");
  auto ids = run(shared.backend->list_send_as_identities());
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ((*ids)[0].address.email, "team@x.org");
  EXPECT_TRUE((*ids)[0].is_default);
  EXPECT_TRUE((*ids)[0].verified);
  EXPECT_FALSE((*ids)[0].send_on_behalf);
  // The identity comes from the configuration, with no request to Graph.
  EXPECT_TRUE(shared.transport->log.empty());
}

// ---- categories ----

TEST(GraphCategories, CatalogNamesAndPaging) {
  Rig rig;
  Paths paths;
  // Of the first page just "Red " counts: the second name is blank and the third is a number.
  paths.answers["/outlook/masterCategories"] =
      ok(R"({"value":[{"displayName":"Red "},{"displayName":"  "},
      {"displayName":3}],"@odata.nextLink":")" +
         kRoot + R"(/cat2"})");
  paths.answers["/cat2"] = ok(R"({"value":[{"displayName":"Blue"}]})");
  rig.transport->route = paths;
  auto catalog = run(rig.backend->list_label_catalog());
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(catalog->kind, core::LabelCatalogKind::Categories);
  // The trailing space of "Red " is kept, and names from both pages appear in the order they were
  // served.
  EXPECT_EQ(catalog->labels,
            (std::vector<core::LabelCatalogEntry>{{"Red ", "Red "}, {"Blue", "Blue"}}));
}

TEST(GraphCategories, Refusals) {
  struct Case {
    Paths paths;
    std::string text;
    // The number of requests sent, which shows where paging stopped and not merely that it failed.
    std::size_t sends;
  };
  auto endless = [] {
    Paths p;
    p.answers["/outlook/masterCategories"] =
        ok(R"({"value":[],"@odata.nextLink":")" + kRoot + R"(/c1"})");
    // More linked pages than the limit allows, so the read ends at the limit and not at a 404 from
    // the table.
    for (int i = 1; i <= 25; ++i) {
      p.answers["/c" + std::to_string(i)] =
          ok(R"({"value":[],"@odata.nextLink":")" + kRoot + "/c" + std::to_string(i + 1) + R"("})");
    }
    return p;
  };
  std::vector<Case> cases;
  // Twenty requests, the first page included; the link on the twentieth page is not followed.
  cases.push_back(
      {endless(), "Graph masterCategories kept paging \u2014 refusing a partial catalog", 20});
  // A 403 on the first page. The case after this one gets it on the second, which is requested in
  // another way but must give the same error.
  cases.push_back(
      {Paths{{{"/outlook/masterCategories", status(403)}}}, graph_scope_unsupported().detail(), 1});
  cases.push_back({Paths{{{"/outlook/masterCategories",
                           ok(R"({"value":[],"@odata.nextLink":")" + kRoot + R"(/c"})")},
                          {"/c", status(403)}}},
                   graph_scope_unsupported().detail(), 2});
  // The first page links to /c, and /c links to itself. The repeat is noticed when the link comes
  // up the second time, after two requests.
  cases.push_back({Paths{{{"/outlook/masterCategories",
                           ok(R"({"value":[],"@odata.nextLink":")" + kRoot + R"(/c"})")},
                          {"/c", ok(R"({"value":[],"@odata.nextLink":")" + kRoot + R"(/c"})")}}},
                   "Graph masterCategories repeated a page link \u2014 refusing a partial catalog",
                   2});
  // An object without the collection must not pass for an empty catalog.
  cases.push_back({Paths{{{"/outlook/masterCategories", ok("{}")}}},
                   "Graph masterCategories answer had no `value` collection", 1});
  for (auto& c : cases) {
    Rig rig;
    rig.transport->route = c.paths;
    auto r = run(rig.backend->list_categories());
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().detail(), c.text);
    EXPECT_EQ(rig.transport->log.size(), c.sends) << c.text;
  }
}

TEST(GraphCategories, MessageCategories) {
  Rig rig;
  rig.transport->route =
      Paths{{{"/messages/m1?$select=categories", ok(R"({"categories":["a",null,"b"]})")}}};
  // The null entry is skipped and the names around it keep their order.
  EXPECT_EQ(*run(rig.backend->get_message_categories(core::MessageId{"gph/m1"})),
            (std::vector<std::string>{"a", "b"}));
}

// ---- immutable identifiers ----

std::vector<core::MessageId> ids(std::initializer_list<const char*> texts) {
  std::vector<core::MessageId> out;
  for (const char* t : texts) out.push_back(core::MessageId{t});
  return out;
}

TEST(GraphIdMigration, RenamesOnlyWhatChanges) {
  Rig rig;
  // The source a comes twice with different targets, and b is translated to itself.
  rig.transport->route = [](const auto&) -> test::RouteTransport::Answer {
    return ok(R"({"value":[{"sourceId":"a","targetId":"A1"},{"sourceId":"b","targetId":"b"},
                           {"sourceId":"a","targetId":"A2"}]})");
  };
  // An id with another prefix and a bare "gph/" are neither sent nor reported as unmapped.
  auto r = run(rig.backend->migrate_ids(ids({"gph/a", "gph/b", "imap/x", "gph/"})));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  // The later target A2 wins for a, and b is left out because its id stays the same.
  EXPECT_EQ(**r, (std::vector<core::MessageIdChange>{{{"gph/a"}, {"gph/A2"}}}));
  ASSERT_EQ(rig.transport->log.size(), 1u);
  // One request holds both usable ids, with the prefix removed and in the order given.
  EXPECT_EQ(core::json::to_text(*rig.transport->log[0].json_body),
            R"({"inputIds":["a","b"],"sourceIdType":"restId","targetIdType":"restImmutableId"})");

  Rig idle;
  // With nothing to translate, the result is an empty list of changes, not an error, and no
  // request is sent.
  EXPECT_TRUE((*run(idle.backend->migrate_ids(ids({"x", "gph/"}))))->empty());
  EXPECT_TRUE(idle.transport->log.empty());
}

TEST(GraphIdMigration, BatchesOfAThousand) {
  Rig rig;
  std::vector<std::size_t> sizes;
  rig.transport->route = [&](const rest::graph::HttpRequest& r) -> test::RouteTransport::Answer {
    // Answers from the request's own ids, so that each batch maps exactly what it was asked about.
    const auto& input = *member(*r.json_body, "inputIds")->as_array();
    sizes.push_back(input.size());
    std::string rows;
    for (const auto& v : input)
      rows += std::string(rows.empty() ? "" : ",") + R"({"sourceId":")" + *v.as_string() +
              R"(","targetId":"I)" + *v.as_string() + R"("})";
    return ok(R"({"value":[)" + rows + "]}");
  };
  std::vector<core::MessageId> many;
  for (int i = 0; i < 2500; ++i) many.push_back(core::MessageId{"gph/" + std::to_string(i)});
  auto r = run(rig.backend->migrate_ids(many));
  ASSERT_TRUE(r);
  // The last batch holds just what is left over.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  // The final id of the last batch ends up at its place in the input, so the batches are joined in
  // order.
  EXPECT_EQ((**r)[2499].new_id.text, "gph/I2499");
}

// Three answers that leave some doubt about the mapping, and each must fail the whole migration.
// In the first, a has an empty target and so counts as unmapped. In the second, both stored ids
// are mapped, but one more row has no source. The third has no list of rows at all.
TEST(GraphIdMigration, AllOrNothing) {
  struct Case {
    const char* answer;
    const char* text;
  } cases[] = {
      {R"({"value":[{"sourceId":"a","targetId":""},{"sourceId":"b","targetId":"B"}]})",
       "translateExchangeIds did not map stored id a (fail-closed: will not interleave a partial "
       "remap with an ImmutableId sync)"},
      {R"({"value":[{"sourceId":"a","targetId":"A"},{"sourceId":"b","targetId":"B"},{"targetId":"C"}]})",
       "translateExchangeIds row missing sourceId (fail-closed: cannot attribute this mapping)"},
      {R"({})",
       "translateExchangeIds response missing value[] (fail-closed: will not invent an empty "
       "mapping)"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.transport->route = [&](const auto&) -> test::RouteTransport::Answer {
      return ok(c.answer);
    };
    auto r = run(rig.backend->migrate_ids(ids({"gph/a", "gph/b"})));
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error().detail(), c.text);
  }
}

}  // namespace
}  // namespace orlin::graph
