/*
 * Parses whole rules from JSON text, translates them for Graph and compares the printed document
 * as one string, so key order and list order count. The first table holds rules that translate,
 * each with or without the single sender-domain warning. The second holds starred rules and checks
 * which of the two refusals is returned.
 */
#include "core/rules/graph_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orlin::core {
namespace {

constexpr std::string_view kW4 =
    "sender_domain is approximated on Graph as a senderContains substring (may match "
    "addresses that merely contain the domain text) \u2014 lossy.";
// Unlike the constant of the same name in the translator, this one includes the prefix that text()
// puts before the reason.
constexpr std::string_view kStarRefusal =
    "unsupported by this provider: action 'star' cannot be expressed as a Microsoft Graph "
    "message-rule action (Graph has no star/flag rule action) \u2014 refusing rather than "
    "doing something different (fail-closed, ADR \u00a73.4)";
constexpr std::string_view kNoConditions =
    "unsupported by this provider: rule has no conditions \u2014 it would match EVERY "
    "message; refusing to create (fail-closed)";

// Takes the complete rule, so each case chooses its own name, enabled flag and sequence or leaves
// the last two out. A parse error fails the test and gives back a default rule.
MailRule rule(std::string_view text) {
  auto r = read_json_text(text, read_mail_rule);
  EXPECT_TRUE(r) << text << ": " << r.error().text();
  return r ? *r : MailRule{};
}

TEST(GraphRule, TranslatesRulesByteForByte) {
  struct Case {
    std::string_view name;
    std::string_view rule;
    std::string_view document;
    bool lossy;  // the one warning is the sender-domain approximation
  };
  // Several rows check what is absent. The id "never-sent" must not show up in the output, a
  // missing sequence leaves its key out, and flags given as false write no action. A rule that
  // does not mention "enabled" comes out as enabled. Repeated domains are kept: two spellings of
  // one domain give "@d.example" twice but a single warning.
  const Case cases[] = {
      {"domains with and without at signs, one warning",
       R"({"id":"never-sent","name":"N","conditions":{"sender_domain":["d.example","@@d.example"]},)"
       R"("actions":{"mark_read":true}})",
       R"({"actions":{"markAsRead":true},"conditions":{"senderContains":["@d.example","@d.example"]},)"
       R"("displayName":"N","isEnabled":true})",
       true},
      {"senders before domains",
       R"({"name":"N","conditions":{"from":["a@x"],"sender_domain":["d"]},"actions":{"delete":true}})",
       R"({"actions":{"delete":true},"conditions":{"senderContains":["a@x","@d"]},)"
       R"("displayName":"N","isEnabled":true})",
       true},
      {"no attachment, normal importance, no warning",
       R"({"name":"N","enabled":false,"conditions":{"has_attachment":false,"importance":"normal"},)"
       R"("actions":{"mark_read":true}})",
       R"({"actions":{"markAsRead":true},"conditions":{"hasAttachments":false,"importance":"normal"},)"
       R"("displayName":"N","isEnabled":false})",
       false},
      {"lists copied unchanged, folder and category references",
       R"j({"name":"N","sequence":-1,"conditions":{"to":["T@x"],"subject_contains":["(s)"],)j"
       R"("body_contains":["\"b\""]},"actions":{"add_label":"inbox","move_to_folder":"all"}})",
       R"({"actions":{"assignCategories":["INBOX"],"moveToFolder":"ALL"},"conditions":)"
       R"j({"bodyContains":["\"b\""],"recipientContains":["T@x"],"subjectContains":["(s)"]},)j"
       R"("displayName":"N","isEnabled":true,"sequence":-1})",
       false},
      {"forward without false flags, custom folder",
       R"({"name":"Fw","sequence":12,"conditions":{"importance":"high"},)"
       R"("actions":{"forward_to":"f@x","mark_read":false,"delete":false,)"
       R"("move_to_folder":{"custom":"Projects/A"}}})",
       R"({"actions":{"forwardTo":[{"emailAddress":{"address":"f@x"}}],"moveToFolder":"Projects/A"},)"
       R"("conditions":{"importance":"high"},"displayName":"Fw","isEnabled":true,"sequence":12})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = rule_to_graph_json(rule(c.rule));
    // Ends the test on a refusal, because the checks below dereference the result.
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(json::to_text(out->json), c.document);
    EXPECT_EQ(out->lossy, c.lossy);
    // The list is compared as well as the flag, so a second copy of the warning would fail even
    // though lossy would still be true.
    EXPECT_EQ(out->warnings,
              c.lossy ? std::vector<std::string>{std::string(kW4)} : std::vector<std::string>{});
  }
}

TEST(GraphRule, RefusesStarAfterTheGuard) {
  struct Case {
    std::string_view name;
    std::string_view rule;
    std::string_view refusal;
  };
  // In the last row both refusals could apply, and the expected text shows that the guard's comes
  // first. The row with mark_read shows that another usable action does not save a starred rule.
  const Case cases[] = {
      {"star with another action",
       R"({"name":"N","conditions":{"from":["a"]},"actions":{"star":true,"mark_read":true}})",
       kStarRefusal},
      {"star alone", R"({"name":"N","conditions":{"from":["a"]},"actions":{"star":true}})",
       kStarRefusal},
      {"star without conditions", R"({"name":"N","actions":{"star":true}})", kNoConditions},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = rule_to_graph_json(rule(c.rule));
    // error() is read below, so a rule that translates must stop the test here.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ProviderError::Kind::Unsupported);
    EXPECT_EQ(out.error().text(), c.refusal);
  }
}

}  // namespace
}  // namespace orlin::core
