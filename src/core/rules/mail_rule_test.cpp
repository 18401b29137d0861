/*
 * Checks server rules as JSON text in and JSON or error text out, then the guard that backends run
 * and the helpers that build provider documents. Most rules enter through the reader, so the guard
 * is tried on records as they come from the host's JSON; a few condition sets are built directly
 * to test the writer alone. Expected texts are exact, including key order and the wording of
 * errors.
 */
#include "core/rules/mail_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orlin::core {
namespace {

// "ok <written form>" or "err <reader error>", so one table holds both outcomes.
std::string read_outcome(std::string_view text) {
  auto r = read_json_text(text, read_mail_rule);
  if (!r) return "err " + r.error().text();
  // Writing the record back makes the row check defaults, key order and left-out fields together.
  return "ok " + to_json(*r);
}

// The written form of actions with nothing set. Its three keys are always present, so rows
// expecting default actions append this text, not `{}`.
constexpr std::string_view kEmptyActions = R"({"mark_read":false,"star":false,"delete":false})";

TEST(MailRule, ReadsObjectAndArrayFormsAndWritesDeclarationOrder) {
  // Everything that follows the name in a rule with defaults. It starts with a comma and ends with
  // the brace closing the rule, so a row puts only the opening, an id if there is one, and the
  // name before it.
  const std::string defaults = std::string(R"(,"enabled":true,"conditions":{},"actions":)") +
                               std::string(kEmptyActions) + "}";
  struct Case {
    std::string_view name;
    std::string_view input;
    // Owns its text, unlike the other two members: many rows build it by joining strings, and a
    // view would point into a temporary that is already destroyed.
    std::string expected;
  };
  // Keys are case-sensitive, so `Name` is an unknown key and its wrong type does no harm. In the
  // long array row the sixth condition slot is has_attachment and importance is simply missing;
  // the three action slots give no folder, an inbox label and mark_read, and the rest take their
  // defaults. Null is absence for the optional fields but a type error for lists, booleans and
  // nested records. The sequence rows sit at the edges of the signed 64-bit range: the minimum is
  // read, one above the maximum is refused.
  const Case cases[] = {
      {"only a name takes every default", R"({"name":"N"})", R"(ok {"name":"N")" + defaults},
      {"null id is absent, enabled false kept", R"({"name":"N","enabled":false,"id":null})",
       std::string(R"(ok {"name":"N","enabled":false,"conditions":{},"actions":)") +
           std::string(kEmptyActions) + "}"},
      {"unknown keys are skipped", R"({"Name":1,"name":"N","x":[{}]})",
       R"(ok {"name":"N")" + defaults},
      {"every field, keys in any order, written in declaration order",
       R"({"actions":{"delete":true,"forward_to":"f@x","star":true,"mark_read":true,)"
       R"("add_label":"spam","move_to_folder":{"custom":"Work"}},)"
       R"("conditions":{"importance":"low","has_attachment":false,"sender_domain":["@d"],)"
       R"("body_contains":["b"],"subject_contains":["s"],"to":["t"],"from":["f"]},)"
       R"("sequence":-1,"enabled":false,"name":"N","id":"r1"})",
       R"(ok {"id":"r1","name":"N","enabled":false,"sequence":-1,"conditions":{"from":["f"],)"
       R"("to":["t"],"subject_contains":["s"],"body_contains":["b"],"sender_domain":["@d"],)"
       R"("has_attachment":false,"importance":"low"},"actions":{"move_to_folder":{"custom":)"
       R"("Work"},"add_label":"spam","mark_read":true,"star":true,"forward_to":"f@x",)"
       R"("delete":true}})"},
      {"optional fields given as null are absent",
       R"({"name":"N","sequence":null,"conditions":{"has_attachment":null,"importance":null},)"
       R"("actions":{"move_to_folder":null,"add_label":null,"forward_to":null}})",
       R"(ok {"name":"N")" + defaults},
      {"empty lists are left out", R"({"name":"N","conditions":{"from":[],"to":[]}})",
       R"(ok {"name":"N")" + defaults},
      {"array of id and name", R"(["I","N"])", R"(ok {"id":"I","name":"N")" + defaults},
      {"array with null id and every field",
       R"([null,"N",false,7,[["a"],[],[],[],[],true],[null,"inbox",true]])",
       R"(ok {"name":"N","enabled":false,"sequence":7,"conditions":{"from":["a"],)"
       R"("has_attachment":true},"actions":{"add_label":"inbox","mark_read":true,"star":false,)"
       R"("delete":false}})"},
      {"sequence at the signed 64-bit minimum", R"({"name":"N","sequence":-9223372036854775808})",
       std::string(R"(ok {"name":"N","enabled":true,"sequence":-9223372036854775808,)") +
           R"("conditions":{},"actions":)" + std::string(kEmptyActions) + "}"},
      // Failures: the reader's own texts.
      {"missing name", R"({"conditions":{},"actions":{}})", "err missing field `name`"},
      {"name given twice", R"({"name":"N","name":"M"})", "err duplicate field `name`"},
      {"null name", R"({"name":null})", "err invalid type: null, expected a string"},
      {"null boolean", R"({"name":"N","enabled":null})",
       "err invalid type: null, expected a boolean"},
      {"null conditions", R"({"name":"N","conditions":null})",
       "err invalid type: null, expected struct RuleConditions"},
      {"null list", R"({"name":"N","conditions":{"from":null}})",
       "err invalid type: null, expected a sequence"},
      {"bare string for a list", R"({"name":"N","conditions":{"to":"a@x"}})",
       "err invalid type: string \"a@x\", expected a sequence"},
      {"fractional sequence", R"({"name":"N","sequence":1.5})",
       "err invalid type: floating point `1.5`, expected i64"},
      {"sequence beyond i64", R"({"name":"N","sequence":9223372036854775808})",
       "err invalid value: integer `9223372036854775808`, expected i64"},
      {"unknown importance", R"({"name":"N","conditions":{"importance":"urgent"}})",
       "err unknown variant `urgent`, expected one of `high`, `normal`, `low`"},
      {"delete null", R"({"name":"N","actions":{"delete":null}})",
       "err invalid type: null, expected a boolean"},
      {"array of one element", R"(["I"])",
       "err invalid length 1, expected struct MailRule with 6 elements"},
      {"empty array", "[]", "err invalid length 0, expected struct MailRule with 6 elements"},
      {"array of seven elements", R"([null,"N",true,null,{},{},1])",
       "err invalid length 7, expected 6 elements in sequence"},
      {"conditions array too long", R"({"name":"N","conditions":[[],[],[],[],[],null,null,1]})",
       "err invalid length 8, expected 7 elements in sequence"},
      {"actions array too long", R"({"name":"N","actions":[null,null,false,false,null,false,1]})",
       "err invalid length 7, expected 6 elements in sequence"},
      {"neither object nor array", R"("N")",
       "err invalid type: string \"N\", expected struct MailRule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_outcome(c.input), c.expected);
  }
}

TEST(MailRule, ConditionSetsWriteOnlyWhatIsSet) {
  // Filled in code, not read from text, so a failure here points to the writer.
  RuleConditions low;
  low.importance = MessageImportance::Low;
  EXPECT_EQ(to_json(low), R"({"importance":"low"})");
  EXPECT_EQ(to_json(RuleConditions{}), "{}");
}

TEST(MailRule, GuardRefusesRulesThatMatchEverythingOrDoNothing) {
  // The guard itself supplies only the part after the colon; the lead-in comes from the text form
  // of an Unsupported error.
  constexpr std::string_view kNoConditions =
      "unsupported by this provider: rule has no conditions \u2014 it would match EVERY "
      "message; refusing to create (fail-closed)";
  constexpr std::string_view kNoActions =
      "unsupported by this provider: rule has no actions \u2014 nothing to do; refusing to "
      "create (fail-closed)";
  struct Case {
    std::string_view name;
    std::string_view rule;
    std::string_view refusal;  // empty: passes
  };
  // Presence separates the accepted rows from the refused ones. An attachment condition of false,
  // an importance of normal and a forward to an empty address are all set and therefore count,
  // while an empty list or a false boolean does not. A rule with only a name fails both checks and
  // must report the conditions. In the last row neither the disabled state nor the sequence counts
  // as an action.
  const Case cases[] = {
      {"attachment false and mark read",
       R"({"name":"N","conditions":{"has_attachment":false},"actions":{"mark_read":true}})", ""},
      {"forward to an empty address is an action",
       R"({"name":"N","conditions":{"from":["a"]},"actions":{"forward_to":""}})", ""},
      {"importance alone is a condition",
       R"({"name":"N","conditions":{"importance":"normal"},"actions":{"star":true}})", ""},
      {"neither: conditions are judged first", R"({"name":"N"})", kNoConditions},
      {"actions only", R"({"name":"N","actions":{"delete":true}})", kNoConditions},
      {"empty lists are no condition",
       R"({"name":"N","conditions":{"from":[]},"actions":{"star":true}})", kNoConditions},
      {"conditions only", R"({"name":"N","conditions":{"to":["t"]}})", kNoActions},
      {"false booleans are no action",
       R"({"name":"N","enabled":false,"sequence":3,"conditions":{"to":["t"]},)"
       R"("actions":{"mark_read":false,"star":false,"delete":false}})",
       kNoActions},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rule = read_json_text(c.rule, read_mail_rule);
    // The row's text has to be readable before the guard can be judged; otherwise the test ends
    // here, ahead of the dereference below.
    ASSERT_TRUE(rule) << rule.error().text();
    auto guard = guard_non_empty(*rule);
    if (c.refusal.empty()) {
      EXPECT_TRUE(guard) << guard.error().text();
    } else {
      // Ends the test if the guard passed, since there would be no error to inspect.
      ASSERT_FALSE(guard);
      EXPECT_EQ(guard.error().kind(), ProviderError::Kind::Unsupported);
      EXPECT_EQ(guard.error().text(), c.refusal);
    }
  }
}

TEST(MailRule, ProviderDocumentsSortKeysAndFlagLossExactlyWithWarnings) {
  // Each member has a different value, so the comparison also proves that values travel with their
  // keys. The capital Z is the telling key: byte order puts it before every lower-case letter,
  // where a case-insensitive sort would put it last.
  json::Value::Object members;
  members.push_back({"removeLabelIds", json::Value(true)});
  members.push_back({"Z", json::Value(nullptr)});
  members.push_back({"addLabelIds", json::Value(false)});
  members.push_back({"forward", json::Value("x")});
  EXPECT_EQ(json::to_text(sorted_object(std::move(members))),
            R"({"Z":null,"addLabelIds":false,"forward":"x","removeLabelIds":true})");

  // The documents are the same empty object both times, so the flag can differ only through the
  // warnings: none gives false, one gives true.
  EXPECT_FALSE(make_provider_json(json::Value(json::Value::Object{}), {}).lossy);
  EXPECT_TRUE(make_provider_json(json::Value(json::Value::Object{}), {"w"}).lossy);
}

}  // namespace
}  // namespace orlin::core
