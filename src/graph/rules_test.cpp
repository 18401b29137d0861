/*
 * Checks rule listing, creation and deletion and the automatic replies against a scripted
 * transport, with no network. The parser is called directly on JSON text, while the other tests
 * drive a backend taken from a Rig. In those, the route function decides the answer to each
 * request, and the log keeps the requests in order for later checks. A test therefore sets the
 * route before it runs an operation and reads the log afterwards.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/settings/ooo_provider.h"
#include "graph/backend.h"
#include "graph/backend_test_support.h"
#include "graph/model.h"

namespace orlin::graph {
namespace {

using core::FolderRole;
using core::MailRule;
using core::ProviderError;
using rest::HttpMethod;
using test::ok;
using test::Rig;
using test::run;
using test::status;

const std::string kRoot(test::kRoot);
// Compared in full with the error detail, so a change of wording in the backend has to be made
// here as well.
const std::string kScopeText =
    "this Microsoft Graph mailbox-settings capability needs the opt-in "
    "`MailboxSettings.ReadWrite` scope \u2014 re-consent for this account to enable it "
    "(fail-closed; the call was refused)";

// A request without a body gives an empty string, so a search in it fails as a normal expectation
// instead of reading an empty optional.
std::string body_of(const rest::graph::HttpRequest& r) {
  return r.json_body ? core::json::to_text(*r.json_body) : std::string();
}

// The first rule mixes good values with a stray number and an unknown condition. The other two
// hold only values that must be ignored: a fractional sequence, one beyond the signed range, and a
// text in place of a bool.
TEST(GraphRules, ListingReadsEachRuleLeniently) {
  auto parsed = parse_graph_rules(*core::json::parse(
      R"({"value":[)"
      R"({"id":"r1","displayName":"Boss","isEnabled":false,"sequence":-3,)"
      R"("conditions":{"senderContains":["a",5,"b"],"subjectContains":["x"],"hasAttachments":true,)"
      R"("importance":"high"},"actions":{"moveToFolder":"AAF","markAsRead":true,"delete":false}},)"
      R"({"sequence":2.5},{"sequence":18446744073709551615,"isEnabled":"yes"}]})"));
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->size(), 3u);
  MailRule first;
  first.id = "r1";
  first.name = "Boss";
  first.enabled = false;
  first.sequence = -3;
  first.conditions.from = {"a", "b"};
  first.conditions.subject_contains = {"x"};
  first.conditions.has_attachment = true;
  first.actions.move_to_folder = FolderRole::custom("AAF");
  first.actions.mark_read = true;
  EXPECT_EQ((*parsed)[0], first);
  // Apart from the fallback name this is a default MailRule, so both odd rules must come out with
  // nothing else set.
  MailRule bare;
  bare.name = "rule";
  EXPECT_EQ((*parsed)[1], bare);
  EXPECT_EQ((*parsed)[2], bare);
}

TEST(GraphRules, AListingWithoutValueQuotesTheAnswer) {
  auto small = parse_graph_rules(*core::json::parse(R"({"rules":[]})"));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().detail(),
            "unexpected messageRules response shape (no \"value\" array): {\"rules\":[]}");
  // Six bytes open the object, 292 are filler and two close it, which makes 300. The quoted part
  // is thus the six opening bytes and 194 letters.
  const std::string long_text = R"({"x":")" + std::string(292, 'a') + "\"}";  // 300 bytes
  auto big = parse_graph_rules(*core::json::parse(long_text));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().detail(), "unexpected messageRules response shape (no \"value\" array): " +
                                      long_text.substr(0, 200) + "\u2026 (300 bytes)");
}

TEST(GraphRules, EveryOperationReportsAMissingSettingsScope) {
  Rig rig;
  rig.transport->route = [](const rest::graph::HttpRequest&) -> test::RouteTransport::Answer {
    return status(403, R"({"error":{"code":"ErrorAccessDenied"}})");
  };
  MailRule rule;
  rule.name = "r";
  rule.conditions.from = {"x@y"};
  rule.actions.mark_read = true;
  auto list = run(rig.backend->list_rules());
  auto create = run(rig.backend->create_rule(rule));
  auto del = run(rig.backend->delete_rule("r1"));
  auto get = run(rig.backend->get_out_of_office());
  auto set = run(rig.backend->set_out_of_office(core::OutOfOffice{}));
  // Must stop the test on any success, because the loop below reads error() from all five results.
  ASSERT_TRUE(!list && !create && !del && !get && !set);
  for (const ProviderError* e :
       {&list.error(), &create.error(), &del.error(), &get.error(), &set.error()}) {
    EXPECT_EQ(e->kind(), ProviderError::Kind::Unsupported);
    EXPECT_EQ(e->detail(), kScopeText);
  }
  // One request for each operation: the refusal is not retried, and the create makes no folder
  // lookup because its rule has no move target.
  EXPECT_EQ(rig.transport->log.size(), 5u);
}

TEST(GraphRules, CreateResolvesTheMoveTargetAndPostsOnce) {
  struct Case {
    const char* name;
    FolderRole target;
    std::string sent_folder;
  };
  const Case cases[] = {
      {"archive needs no lookup", FolderRole::Kind::Archive, "archive"},
      {"a custom folder by name", FolderRole::custom("Receipts"), "F9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Rig for each case keeps the log and any backend state from carrying over.
    Rig rig;
    rig.transport->route = [](const rest::graph::HttpRequest& r) -> test::RouteTransport::Answer {
      // Only the folder listing gets this answer. Every other request is treated as the successful
      // create.
      if (r.url == kRoot + "/mailFolders?$top=100")
        return ok(R"({"value":[{"id":"F9","displayName":"Receipts"}]})");
      return status(201, R"({"id":"new-rule"})");
    };
    MailRule rule;
    rule.name = "file";
    rule.conditions.from = {"shop@x.example"};
    rule.actions.move_to_folder = c.target;
    auto created = run(rig.backend->create_rule(rule));
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(created->rule.id, "new-rule");
    // The POST is the last entry in both cases, since a folder lookup has to finish before the
    // body can be sent.
    const auto& post = rig.transport->log.back();
    EXPECT_EQ(post.method, HttpMethod::Post);
    EXPECT_EQ(post.url, kRoot + "/mailFolders/inbox/messageRules");
    // For the custom folder this shows that the name "Receipts" was replaced by the id "F9" from
    // the listing.
    EXPECT_NE(body_of(post).find(R"("moveToFolder":")" + c.sent_folder + "\""), std::string::npos)
        << body_of(post);
  }
  // A 503 after the POST may have made the rule: it is not posted a second time.
  Rig rig;
  rig.transport->route = [](const rest::graph::HttpRequest&) -> test::RouteTransport::Answer {
    return status(503);
  };
  MailRule rule;
  rule.name = "r";
  rule.conditions.from = {"x@y"};
  rule.actions.mark_read = true;
  auto failed = run(rig.backend->create_rule(rule));
  ASSERT_FALSE(failed);
  // The rule moves nothing, so the single entry is the POST itself and a retry would make it two.
  EXPECT_EQ(rig.transport->log.size(), 1u);
  // An answer without an id gives a rule without one.
  rig.transport->route = [](const rest::graph::HttpRequest&) -> test::RouteTransport::Answer {
    return status(201, "{}");
  };
  auto anonymous = run(rig.backend->create_rule(rule));
  ASSERT_TRUE(anonymous) << anonymous.error().text();
  EXPECT_EQ(anonymous->rule.id, std::nullopt);
}

// The log is checked after all four refusals and before the valid delete, so it proves that none
// of them reached the transport.
TEST(GraphRules, RefusedTranslationsAndIdsSendNothing) {
  Rig rig;
  MailRule star;
  star.name = "s";
  star.conditions.from = {"x@y"};
  star.actions.star = true;
  EXPECT_FALSE(run(rig.backend->create_rule(star)));
  for (const char* id : {"", ".", ".."}) EXPECT_FALSE(run(rig.backend->delete_rule(id))) << id;
  EXPECT_TRUE(rig.transport->log.empty());
  // A slash and equals signs are legal in an id, unlike the dot segments above, and must arrive
  // percent-encoded.
  auto del = run(rig.backend->delete_rule("AQ/=="));
  ASSERT_TRUE(del) << del.error().text();
  EXPECT_EQ(rig.transport->log.back().url, kRoot + "/mailFolders/inbox/messageRules/AQ%2F%3D%3D");
}

// Reads the setting and writes the same value back, so the PATCH is built from what the GET
// delivered.
TEST(GraphRules, AutomaticRepliesTravelAsTheSettingDocument) {
  Rig rig;
  rig.transport->route = [](const rest::graph::HttpRequest& r) -> test::RouteTransport::Answer {
    // The method alone tells the read from the write here; the URL of the write is checked further
    // down.
    if (r.method == HttpMethod::Get)
      return ok(R"({"status":"alwaysEnabled","externalAudience":"all",)"
                R"("internalReplyMessage":"in","externalReplyMessage":"out"})");
    return status(200, "{}");
  };
  auto got = run(rig.backend->get_out_of_office());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->enabled);
  EXPECT_EQ(got->internal_html, "in");
  ASSERT_TRUE(run(rig.backend->set_out_of_office(*got)));
  const auto& patch = rig.transport->log.back();
  EXPECT_EQ(patch.method, HttpMethod::Patch);
  EXPECT_EQ(patch.url, kRoot + "/mailboxSettings");
  // The expected body comes from the same translator the backend uses. This checks that the
  // translated document is sent unchanged, not what the translator puts in it.
  EXPECT_EQ(body_of(patch), core::json::to_text(*core::ooo_to_graph_json(*got)));
}

}  // namespace
}  // namespace orlin::graph
