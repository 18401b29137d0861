/*
 * Checks the stamp, verdict and upload-URL helpers directly on JSON and strings, then runs lookup
 * and discard through a backend whose transport is answered by an in-memory DraftServer. That
 * server's copies are the shared state: a test fills them, or queues scripted answers for single
 * requests, before it runs an operation. It then checks the result against what the server deleted
 * and what the transport logged. The discard tests pin the order of work: every listed copy is
 * read afresh and judged before the first DELETE goes out.
 */
#include "graph/drafts.h"

#include <gtest/gtest.h>

#include "graph/backend.h"
#include "graph/draft_test_support.h"
#include "graph/model.h"

namespace orlin::graph {
namespace {

using core::ProviderError;
using core::json::Value;
using test::DraftServer;
using test::Rig;
using test::run;

// The result is dereferenced unchecked, so the text must be valid JSON.
Value parse(std::string_view text) { return *core::json::parse(text); }

// The route holds its own shared pointer to the server, so requests see the same copies a test
// edits through `server`, even after the backend is built.
struct DraftRig : Rig {
  std::shared_ptr<DraftServer> server = std::make_shared<DraftServer>();
  DraftRig() {
    transport->route = [s = server](const rest::graph::HttpRequest& r) { return (*s)(r); };
  }
  // Counts DELETE requests sent, whatever their answer, so zero proves that no deletion was even
  // tried.
  std::size_t deletes() const {
    std::size_t n = 0;
    for (const auto& r : transport->log) n += r.method == rest::HttpMethod::Delete;
    return n;
  }
};

// The length limit is checked on both sides (128 passes, 129 fails). The last id fails because its
// accented letter is two bytes outside ASCII.
TEST(GraphDraftStamp, StampableIds) {
  const std::pair<std::string, bool> cases[] = {
      {"d-1", true},
      {"a+b-c.d:e_f9", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {"a/b", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(graph_draft_id_stampable(id), expected) << id;
}

// Header names compare without case, so both old stamps go, while the unrelated and the nameless
// entries keep their order. The stamp's value compares with case: "D1" is another draft than "d1".
TEST(GraphDraftStamp, StampingReplacesEveryEarlierStamp) {
  Value m = parse(
      R"({"internetMessageHeaders":[{"name":"x-orlin-draft-id","value":"old"},{"name":"X-A","value":"1"},)"
      R"({"value":"nameless"},{"name":"X-Orlin-Draft-Id","value":"older"}],"subject":"s"})");
  stamp_graph_draft_id(m, "d1");
  EXPECT_EQ(core::json::to_text(m),
            R"({"internetMessageHeaders":[{"name":"X-A","value":"1"},{"value":"nameless"},)"
            R"({"name":"X-Orlin-Draft-Id","value":"d1"}],"subject":"s"})");
  EXPECT_TRUE(draft_stamp_matches(m, "d1"));
  EXPECT_FALSE(draft_stamp_matches(m, "D1"));
  Value plain = parse(R"({"subject":"s"})");
  // An unstampable id must leave the message untouched, without even an empty header array added.
  stamp_graph_draft_id(plain, "bad id");
  EXPECT_EQ(core::json::to_text(plain), R"({"subject":"s"})");
  EXPECT_TRUE(draft_stamp_matches(
      parse(R"({"internetMessageHeaders":[{"name":"X-ORLIN-DRAFT-ID","value":"d1"}]})"), "d1"));
}

// A missing stamp or an isDraft of false settles the matter as NotOurs, even in the Drafts folder.
// An isDraft that is absent or no boolean settles nothing: the verdict is Unconfirmed, and only
// then does in_drafts report what the folder id said. In the other verdicts it keeps its default,
// which the comparison checks too.
TEST(GraphDraftStamp, FreshReadVerdicts) {
  using C = FreshDraftRead::Case;
  using In = FreshDraftRead::InDraftsAnswer;
  const std::string stamp =
      R"("internetMessageHeaders":[{"name":"X-Orlin-Draft-Id","value":"d1"}])";
  const std::pair<std::string, FreshDraftRead> cases[] = {
      {"{" + stamp + R"(,"isDraft":true,"parentFolderId":"DRAFTS"})",
       {C::InDrafts, In::Unreadable}},
      {"{" + stamp + R"(,"isDraft":true,"parentFolderId":"OTHER"})",
       {C::OutsideDrafts, In::Unreadable}},
      {"{" + stamp + R"(,"isDraft":false,"parentFolderId":"DRAFTS"})",
       {C::NotOurs, In::Unreadable}},
      {R"({"isDraft":true,"parentFolderId":"DRAFTS"})", {C::NotOurs, In::Unreadable}},
      {"{" + stamp + R"(,"parentFolderId":"DRAFTS"})", {C::Unconfirmed, In::Yes}},
      {"{" + stamp + R"(,"isDraft":"yes","parentFolderId":"X"})", {C::Unconfirmed, In::No}},
      {"{" + stamp + R"(,"isDraft":true})", {C::Unconfirmed, In::Unreadable}},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(classify_fresh_draft(parse(json), "d1", "DRAFTS"), expected) << json;
  }
}

TEST(GraphDraftLookup, FollowsEveryListingPage) {
  DraftRig rig;
  // Five copies at two to a page need three requests (2 + 2 + 1), which the log size below
  // confirms.
  rig.server->listing_page = 2;
  for (int i = 0; i < 4; ++i)
    rig.server->copies["a" + std::to_string(i)] = DraftServer::stamped_by("other");
  rig.server->copies["z9"] = DraftServer::stamped_by("d1");
  auto found = run(rig.backend->lookup_draft_by_stamp("d1"));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->kind, DraftStampLookup::Case::One);
  EXPECT_EQ(found->graph_id, "z9");
  EXPECT_EQ(rig.transport->log.size(), 3u);

  // With a second copy under the same stamp, neither can be told to be the newer, so the lookup
  // must not pick one.
  rig.server->copies["z8"] = DraftServer::stamped_by("d1");
  auto two = run(rig.backend->lookup_draft_by_stamp("d1"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->kind, DraftStampLookup::Case::Ambiguous);

  // The log is emptied first so that its staying empty shows the unstampable id was answered
  // without a request.
  rig.transport->log.clear();
  auto unstampable = run(rig.backend->lookup_draft_by_stamp("no/stamp"));
  ASSERT_TRUE(unstampable);
  EXPECT_EQ(unstampable->kind, DraftStampLookup::Case::None);
  EXPECT_TRUE(rig.transport->log.empty());
}

// The one logged request is the first page; the lookup fails on that page's link instead of
// sending a request to the other host.
TEST(GraphDraftLookup, AListingLinkToAnotherHostIsNotFollowed) {
  Rig rig;
  rig.transport->route = [](const rest::graph::HttpRequest&) -> test::RouteTransport::Answer {
    return test::ok(R"({"value":[],"@odata.nextLink":"https://collector.example/v1.0/me/x"})");
  };
  auto r = run(rig.backend->lookup_draft_by_stamp("d1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(rig.transport->log.size(), 1u);
}

// The same 404 is read in two ways. A lookup may report no copy, but a discard would be claiming
// that the draft is gone, so it fails instead.
TEST(GraphDraftDiscard, ANotFoundListingIsNothingToLookUpButNoProofForDiscard) {
  DraftRig rig;
  rig.server->listing_404 = true;
  auto lookup = run(rig.backend->lookup_draft_by_stamp("d1"));
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->kind, DraftStampLookup::Case::None);
  auto discard = run(rig.backend->discard_graph_draft("d1"));
  ASSERT_FALSE(discard);
  EXPECT_EQ(discard.error().detail(),
            "could not list the Graph Drafts folder to find draft 'd1' (Graph returned 404: "
            "ErrorItemNotFound: gone) \u2014 cannot confirm it is gone, so nothing was deleted");
}

// Covers each way a stamped copy can end: c1 is deleted, c2 is kept as sent, c4 is gone at the
// fresh read and c5 is gone at the DELETE. c3 carries another draft's stamp and is not touched.
TEST(GraphDraftDiscard, DeletesOnlyConfirmedCopiesInDrafts) {
  DraftRig rig;
  auto& copies = rig.server->copies;
  copies["c1"] = DraftServer::stamped_by("d1");
  copies["c2"] = DraftServer::stamped_by("d1");
  copies["c2"].is_draft = false;  // sent meanwhile: kept, no refusal
  copies["c3"] = DraftServer::stamped_by("other");
  // Already gone when read: counted without a DELETE.
  rig.server->scripted["GET /messages/c4?$select=id,isDraft,parentFolderId,internetMessageHeaders"]
      .push_back(test::status(404));
  copies["c4"] = DraftServer::stamped_by("d1");
  // Answers 404 to the DELETE: gone all the same.
  copies["c5"] = DraftServer::stamped_by("d1");
  rig.server->scripted["DELETE /messages/c5"].push_back(test::status(404));
  auto r = run(rig.backend->discard_graph_draft("d1"));
  ASSERT_TRUE(r) << r.error().text();
  // The result names the copies that are gone, however they went, so c4 and c5 count beside c1.
  EXPECT_EQ(*r, (std::vector<core::MessageId>{core::MessageId{"gph/c1"}, core::MessageId{"gph/c4"},
                                              core::MessageId{"gph/c5"}}));
  // The server itself removed only c1: c4 got no DELETE, and c5's was answered by the script.
  EXPECT_EQ(rig.server->deleted, std::vector<std::string>{"c1"});
  EXPECT_TRUE(copies.contains("c2"));
  EXPECT_TRUE(copies.contains("c3"));
}

// Copy c1 is beyond doubt and only c2 is doubtful, yet no DELETE may go out. Deleting c1 before c2
// had been judged would break the promise in the error text that nothing was deleted.
TEST(GraphDraftDiscard, AnyDoubtRefusesBeforeTheFirstDelete) {
  struct Case {
    const char* name;
    std::function<void(DraftServer::Copy&)> doubt;
    std::string reason;
  };
  const Case cases[] = {
      {"no isDraft", [](auto& c) { c.is_draft.reset(); },
       "could not confirm Graph draft 'd1' is still an unsent draft in the Drafts folder (the "
       "server's record has no isDraft value) \u2014 nothing was deleted; try again"},
      {"no parent folder", [](auto& c) { c.folder_readable = false; },
       "could not confirm Graph draft 'd1' is still an unsent draft in the Drafts folder (the "
       "server's record names no readable parent folder) \u2014 nothing was deleted; try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DraftRig rig;
    rig.server->copies["c1"] = DraftServer::stamped_by("d1");
    rig.server->copies["c2"] = DraftServer::stamped_by("d1");
    // Only the second copy is spoiled, so a discard that judged and deleted one copy at a time
    // would be caught.
    c.doubt(rig.server->copies["c2"]);
    auto r = run(rig.backend->discard_graph_draft("d1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::Remote);
    EXPECT_EQ(r.error().detail(), c.reason);
    EXPECT_EQ(rig.deletes(), 0u);
  }
  // A listed copy whose fresh record names another folder (moved between the two reads).
  DraftRig rig;
  rig.server->copies["c1"] = DraftServer::stamped_by("d1");
  // Only the fresh read is scripted: the listing still shows c1 in Drafts while its own record
  // names ARCHIVE. The two answers disagree, so the discard refuses.
  rig.server->scripted["GET /messages/c1?$select=id,isDraft,parentFolderId,internetMessageHeaders"]
      .push_back(test::ok(
          R"({"id":"c1","isDraft":true,"parentFolderId":"ARCHIVE","internetMessageHeaders":[{"name":"X-Orlin-Draft-Id","value":"d1"}]})"));
  auto r = run(rig.backend->discard_graph_draft("d1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(),
            "could not confirm Graph draft 'd1' is in the Drafts folder (its record names another "
            "folder) \u2014 nothing was deleted; try again");
  EXPECT_EQ(rig.deletes(), 0u);
}

// Here the binding, not the listing, leads to the copy. A bound copy that is plainly outside
// Drafts is a settled case and no doubt: the discard succeeds, deletes nothing and drops the
// binding.
TEST(GraphDraftDiscard, ABoundCopyOutsideDraftsIsLeftAndForgotten) {
  DraftRig rig;
  rig.server->copies["moved"] = DraftServer::stamped_by("d1");
  rig.server->copies["moved"].folder = "ARCHIVE";
  rig.backend->bind_draft("d1", {"moved", false});
  auto r = run(rig.backend->discard_graph_draft("d1"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(rig.deletes(), 0u);
  EXPECT_FALSE(rig.backend->bound_draft("d1"));
}

// Without a binding there can be no stamped copy to find, so the answer is an empty success with
// no request. With one, a copy is known but cannot be checked by stamp, so the discard refuses.
TEST(GraphDraftDiscard, UnstampableIds) {
  DraftRig rig;
  auto none = run(rig.backend->discard_graph_draft("has space"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(rig.transport->log.empty());
  rig.backend->bind_draft("has space", {"c1", false});
  auto bound = run(rig.backend->discard_graph_draft("has space"));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind(), ProviderError::Kind::Unsupported);
  EXPECT_EQ(bound.error().detail(),
            "cannot discard Graph draft 'has space': the id cannot be stamped, so its server copy "
            "cannot be verified before deletion \u2014 nothing was deleted");
}

// A null reason marks a URL that must pass. Subdomains and a trailing dot are accepted, but the
// domain must match at a dot with a nonempty label before it: "notoutlook.office.com" and
// ".outlook.office.com" both fail.
TEST(GraphUploadUrl, OnlyMicrosoftHostsOverHttpsOn443) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://outlook.office.com/api/up/1", nullptr},
      {"https://outlook.office.com./api/up/1", nullptr},
      {"https://eu.outlook.office365.com:443/x", nullptr},
      {"https://outlook.office.com:8443/x", "non-443 port"},
      {"https://user@outlook.office.com/x", "URL contains userinfo"},
      {"http://outlook.office.com/x", "not an https URL"},
      {"https://evil-outlook.office.com.example/x", "untrusted host"},
      {"https://notoutlook.office.com/x", "untrusted host"},
      {"https://.outlook.office.com/x", "untrusted host"},
  };
  for (const auto& [url, reason] : cases) {
    SCOPED_TRACE(url);
    auto r = validate_upload_session_url(url);
    if (!reason) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(),
              std::string("Graph uploadUrl refused (") + reason +
                  "): host must be https on a Microsoft-controlled suffix (fail-closed: will not "
                  "PUT attachment bytes \u2014 or a bearer \u2014 to a foreign host)");
  }
}

// Only the first range counts, and only its start: " +12 -20" gives 12 and the later "0-" is
// ignored. A start too large for 64 bits gives none rather than a wrapped offset, and so does an
// entry that is no string.
TEST(GraphUploadUrl, NextExpectedStart) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {R"({"nextExpectedRanges":["3145728-"]})", 3145728},
      {R"({"nextExpectedRanges":[" +12 -20","0-"]})", 12},
      {R"({"nextExpectedRanges":["7"]})", 7},
      {R"({"nextExpectedRanges":[]})", std::nullopt},
      {R"({"nextExpectedRanges":[5]})", std::nullopt},
      {R"({"nextExpectedRanges":["-5"]})", std::nullopt},
      {R"({"nextExpectedRanges":["+"]})", std::nullopt},
      {R"({"nextExpectedRanges":["99999999999999999999-"]})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(parse_next_expected_start(parse(json)), expected) << json;
  }
}

}  // namespace
}  // namespace orlin::graph
