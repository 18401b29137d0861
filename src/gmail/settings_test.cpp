// Server settings: filters read back as rules, filters created with label names resolved to
// ids, vacation and signature requests, and the opt-in scope refusal.

#include <gtest/gtest.h>

#include "core/json.h"
#include "gmail/backend_test_support.h"
#include "gmail/codecs.h"

namespace orlin::gmail {
namespace {

using core::FolderRole;
using core::MailRule;
using core::ProviderError;
using test::HttpRequest;
using test::HttpResponse;
using test::Rig;
using test::RouteTransport;
using test::run;
using K = ProviderError::Kind;

// Internal to this file through the unnamed namespace, so it does not clash with the helper of the
// same name in other tests.
HttpResponse ok(std::string body) { return HttpResponse{std::move(body), {}, 200}; }

// Dereferences the result unchecked, so `text` must be valid JSON.
core::json::Value parse(std::string_view text) { return *core::json::parse(text); }

// The baseline of a filter read back: a fixed name, the id if there was one, and no conditions or
// actions. Tests add only what a filter should contribute.
MailRule read_rule(std::optional<std::string> id) {
  MailRule r;
  r.id = std::move(id);
  r.name = "Gmail filter";
  return r;
}

// Wrongly typed or absent fields are passed over one by one, so an odd filter still yields a rule
// and does not spoil the list.
TEST(GmailFilters, ListingReadsBackAsRules) {
  // In f1 the number 7 is skipped and Label_9 wins over Label_10, as a rule holds one label. The
  // empty `to` gives no condition. In the second filter "yes" is no boolean, so has_attachment
  // stays unset. The third has a numeric id and becomes a bare rule.
  auto rules = parse_gmail_filters(parse(R"({"filter":[
    {"id":"f1","criteria":{"from":"a@example.com","to":"","subject":"hi","hasAttachment":false},
     "action":{"addLabelIds":["STARRED",7,"Label_9","Label_10"],"removeLabelIds":["INBOX"],"forward":""}},
    {"criteria":{"hasAttachment":"yes"},"action":{"addLabelIds":["TRASH"],"removeLabelIds":["INBOX","UNREAD"]}},
    {"id":3}]})"));
  ASSERT_TRUE(rules);
  MailRule first = read_rule("f1");
  first.conditions.from = {"a@example.com"};
  first.conditions.subject_contains = {"hi"};
  // An explicit false is kept as a condition of its own, distinct from the unset value in the
  // second rule.
  first.conditions.has_attachment = false;
  // Unlike the empty `to`, an empty `forward` is carried over as an empty string, not as unset.
  first.actions.forward_to = "";
  first.actions.add_label = FolderRole::custom("Label_9");
  first.actions.star = true;
  MailRule second = read_rule(std::nullopt);
  // Adding TRASH reads as delete and removing UNREAD as mark read; removing INBOX leaves no trace
  // in either expected rule.
  second.actions.delete_mail = true;
  second.actions.mark_read = true;
  EXPECT_EQ(*rules, (std::vector<MailRule>{first, second, read_rule(std::nullopt)}));

  // An object without `filter` means no filters, not an error.
  auto none = parse_gmail_filters(parse("{}"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The error quotes the offending JSON: whole if short, otherwise cut at 200 bytes with the full
// length added. In the last case the quote and 198 x's take 199 bytes and "é" would fill 200 and
// 201, so the cut falls back to 199.
TEST(GmailFilters, ListingThatIsNoObjectIsRefusedWithASnippet) {
  struct Case {
    std::string json;
    std::string snippet;
  } cases[] = {
      {R"([1,"a"])", R"([1,"a"])"},
      // 300 bytes of JSON text: the first 200 bytes, then the full length.
      {"\"" + std::string(298, 'x') + "\"", "\"" + std::string(199, 'x') + "\u2026 (300 bytes)"},
      // Never cut inside a character: "é" is two bytes and would end at byte 201.
      {"\"" + std::string(198, 'x') + "\u00e9" + std::string(98, 'y') + "\"",
       "\"" + std::string(198, 'x') + "\u2026 (300 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = parse_gmail_filters(parse(c.json));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Remote);
    EXPECT_EQ(r.error().detail(),
              "unexpected filters.list response shape (not a JSON object): " + c.snippet);
  }
}

// A rule with a user label costs a listing before the filter is posted, even when a label map is
// already cached; one with system labels alone skips it. Name and id both resolve to Label_7.
TEST(GmailFilters, CreateResolvesLabelNamesFromAFreshListing) {
  MailRule rule;
  // Must not survive: the created rule carries the id from Gmail's answer.
  rule.id = "host-id";
  rule.name = "Receipts";
  rule.conditions.from = {"shop@example.com"};
  rule.actions.star = true;
  struct Case {
    const char* name;
    std::optional<FolderRole> label;
    std::vector<std::string> paths;
    std::string action;
  } cases[] = {
      {"system labels only", std::nullopt, {"/settings/filters"}, R"({"addLabelIds":["STARRED"]})"},
      {"user label by name",
       FolderRole::custom("Receipts"),
       {"/labels", "/settings/filters"},
       R"({"addLabelIds":["Label_7","STARRED"]})"},
      {"user label by id",
       FolderRole::custom("Label_7"),
       {"/labels", "/settings/filters"},
       R"({"addLabelIds":["Label_7","STARRED"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(run(rig.backend->refresh_label_name_map()));  // left untouched
    // Drops the request of the refresh, so the paths below are those of create_rule alone.
    rig.transport->log.clear();
    // Installed after the refresh, so the listing answered here is one that create_rule asked for
    // itself.
    rig.transport->route = [](const HttpRequest& r) -> RouteTransport::Answer {
      if (r.url.ends_with("/labels"))
        return ok(R"({"labels":[{"id":"Label_7","name":"Receipts"}]})");
      // The reply has empty criteria and action, yet the result must equal the given rule: only
      // the id is taken from it.
      return ok(R"({"id":"gmail-f1","criteria":{},"action":{}})");
    };
    MailRule given = rule;
    given.actions.add_label = c.label;
    auto created = run(rig.backend->create_rule(given));
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(rig.transport->paths(), c.paths);
    // The listing, if any, comes before the post, so the last request is the one that creates the
    // filter.
    const auto& post = rig.transport->log.back();
    EXPECT_EQ(post.method, rest::HttpMethod::Post);
    EXPECT_EQ(core::json::to_text(*member(*post.json_body, "action")), c.action);
    MailRule want = given;
    want.id = "gmail-f1";
    EXPECT_EQ(created->rule, want);
    EXPECT_TRUE(created->warnings.empty());
    EXPECT_FALSE(created->lossy);
    // The label map cached before the call is still there after it.
    EXPECT_TRUE(rig.backend->has_label_cache());
  }
  // An unknown label stops the creation after the listing; no filter is posted without the label
  // it was meant to set.
  Rig rig;
  rig.transport->route = [](const HttpRequest&) -> RouteTransport::Answer {
    return ok(R"({"labels":[]})");
  };
  MailRule unknown = rule;
  unknown.actions.add_label = FolderRole::custom("Nope");
  auto r = run(rig.backend->create_rule(unknown));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::NotFound);
  EXPECT_EQ(r.error().detail(),
            "Gmail label 'Nope' not found \u2014 cannot create a filter referencing an unknown "
            "label (fail-closed)");
  EXPECT_EQ(rig.transport->paths(), std::vector<std::string>{"/labels"});
}

// A rule that cannot be carried over in full is still created, and the caller learns of it through
// the warnings and `lossy`.
TEST(GmailFilters, CreateReportsTranslationWarnings) {
  MailRule rule;
  rule.name = "fwd";
  rule.conditions.to = {"me@example.com"};
  rule.actions.forward_to = "other@example.com";
  Rig rig;
  rig.transport->route = [](const HttpRequest&) -> RouteTransport::Answer {
    return ok(R"({"criteria":{}})");
  };
  auto created = run(rig.backend->create_rule(rule));
  ASSERT_TRUE(created);
  // The reply holds no id, so the rule has none, rather than an invented one.
  EXPECT_EQ(created->rule.id, std::nullopt);
  EXPECT_FALSE(created->warnings.empty());
  EXPECT_TRUE(created->lossy);
  // A rule that matches everything is refused before any request.
  Rig empty;
  EXPECT_FALSE(run(empty.backend->create_rule(MailRule{})));
  EXPECT_TRUE(empty.transport->log.empty());
}

// Each call runs twice on one rig: first against a 204, then against a 403 that names
// insufficientPermissions, which must surface as Unsupported with the scope text and not as a
// plain HTTP error.
TEST(GmailSettings, RequestsAndTheScopeRefusal) {
  core::OutOfOffice ooo;
  ooo.enabled = true;
  ooo.external_html = "<p>away</p>";
  ooo.external_audience = core::OooAudience::All;
  struct Case {
    const char* name;
    std::function<Result<void, ProviderError>(GmailBackend&)> call;
    rest::HttpMethod method;
    std::string path;
  };
  // Ids and addresses are encoded as one path segment: the "/" in "f 1/2" becomes %2F, since a
  // bare one would split the path, and "+" becomes %2B.
  std::vector<Case> cases = {
      {"delete rule", [](GmailBackend& b) { return run(b.delete_rule("f 1/2")); },
       rest::HttpMethod::Delete, "/settings/filters/f%201%2F2"},
      {"signature",
       [](GmailBackend& b) { return run(b.set_signature("me+alias@example.com", "<b>x</b>")); },
       rest::HttpMethod::Patch, "/settings/sendAs/me%2Balias%40example.com"},
      {"vacation", [&](GmailBackend& b) { return run(b.set_out_of_office(ooo)); },
       rest::HttpMethod::Put, "/settings/vacation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.transport->route = [](const HttpRequest&) -> RouteTransport::Answer {
      // An empty body with 204 must count as success for all three calls, so none may insist on
      // JSON.
      return HttpResponse{"", {}, 204};
    };
    ASSERT_TRUE(c.call(*rig.backend));
    ASSERT_EQ(rig.transport->log.size(), 1u);
    EXPECT_EQ(rig.transport->log[0].method, c.method);
    EXPECT_EQ(rig.transport->paths()[0], c.path);
    rig.transport->route = [](const HttpRequest&) -> RouteTransport::Answer {
      return HttpResponse{
          R"({"error":{"errors":[{"reason":"insufficientPermissions"}]}})", {}, 403};
    };
    auto refused = c.call(*rig.backend);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), K::Unsupported);
    EXPECT_EQ(refused.error().detail(), kScopeUnsupportedText);
  }
  Rig rig;
  rig.transport->route = [](const HttpRequest&) -> RouteTransport::Answer {
    return HttpResponse{"{}", {}, 200};
  };
  ASSERT_TRUE(run(rig.backend->set_signature("a@example.com", "<i>sig</i>")));
  // The body holds the signature and nothing else, so the patch leaves the other settings of the
  // address alone.
  EXPECT_EQ(core::json::to_text(*rig.transport->log[0].json_body), R"({"signature":"<i>sig</i>"})");
}

// The fake keeps what was put and returns it on the next read, so this checks that writer and
// reader agree with each other; the field names on the wire are not pinned.
TEST(GmailSettings, VacationRoundTrip) {
  Rig rig;
  std::optional<core::json::Value> stored;
  rig.transport->route = [&](const HttpRequest& r) -> RouteTransport::Answer {
    if (r.method == rest::HttpMethod::Put) {
      stored = *r.json_body;
      return ok(core::json::to_text(*r.json_body));
    }
    // Before anything is stored a read gets an empty object.
    return ok(stored ? core::json::to_text(*stored) : "{}");
  };
  core::OutOfOffice ooo;
  ooo.enabled = true;
  ooo.start = "2026-12-20T00:00:00Z";
  ooo.end = "2027-01-04T00:00:00Z";
  ooo.external_html = "<p>away</p>";
  ooo.external_audience = core::OooAudience::All;
  ooo.subject = "Away";
  ASSERT_TRUE(run(rig.backend->set_out_of_office(ooo)));
  auto read = run(rig.backend->get_out_of_office());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->enabled, true);
  // The times must come back as the same text, whatever form they take on the wire in between.
  EXPECT_EQ(read->start, ooo.start);
  EXPECT_EQ(read->end, ooo.end);
  EXPECT_EQ(read->subject, ooo.subject);
  EXPECT_EQ(rig.transport->paths(),
            (std::vector<std::string>{"/settings/vacation", "/settings/vacation"}));
  rig.transport->route = [](const HttpRequest&) -> RouteTransport::Answer {
    // This 403 gives no reason in its body, unlike the one in the previous test, yet listing the
    // rules must end in the same scope text.
    return HttpResponse{"{}", {}, 403};
  };
  auto refused = run(rig.backend->list_rules());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), kScopeUnsupportedText);
}

}  // namespace
}  // namespace orlin::gmail
