/*
 * Drives the local rule functions from JSON text and compares whole results: the rewritten rule,
 * the refusal text, the match verdict or the serialized tasks. Three small helpers turn text into
 * records, and the later tables lean on them, so a break in the reader also shows up in the
 * validation and matching tests. Table rows share only constant data, and a trace names the row
 * that fails. Refusal and reader texts are compared in full, so a changed wording in the code
 * needs the same change here.
 */
#include "core/rules/local_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/quarantine.h"

namespace orlin::core {
namespace {

// Parses a rule that the calling test expects to be readable. A helper returning a value cannot
// use ASSERT, so a bad text is recorded as a failure and a default rule keeps the test running.
// The streamed `r.error()` is evaluated only when the expectation fails, so a successful result is
// never asked for its error.
LocalRule rule(std::string_view text) {
  auto r = read_json_text(text, read_local_rule);
  EXPECT_TRUE(r) << text << ": " << r.error().text();
  return r ? *r : LocalRule{};
}

// The same for a condition set alone. The fallback is the empty set, which matches every message:
// a row expecting a match could then pass its own comparison, and it is the failure recorded here
// that still turns the test red.
LocalRuleConditions conditions(std::string_view text) {
  auto r = read_json_text(text, read_local_rule_conditions);
  EXPECT_TRUE(r) << text << ": " << r.error().text();
  return r ? *r : LocalRuleConditions{};
}

// Reads and writes back in one step, so a single expected string covers the reader and the writer.
// The prefix keeps an error text from being mistaken for a written rule.
std::string read_outcome(std::string_view text) {
  auto r = read_json_text(text, read_local_rule);
  if (!r) return "err " + r.error().text();
  return "ok " + to_json(*r);
}

TEST(LocalRule, ReadsObjectAndArrayFormsAndWritesDeclarationOrder) {
  // What a rule with nothing but a name is written as: the absent id leaves no key, while enabled,
  // position and the three flags appear with their defaults. Three rows share it, which shows that
  // left-out fields, a short array and explicit nulls all lead to the same record.
  constexpr std::string_view kMinimal =
      R"(ok {"name":"N","enabled":true,"position":0,"conditions":{},)"
      R"("actions":{"flag":false,"mark_read":false,"archive":false}})";
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
  };
  // In the nested array row, `[[],["t"]]` fills from and to; the empty from then vanishes on
  // writing, and `["F"]` sets the move target alone. `[null]` has length 1: it fills the id slot
  // but lacks the name, so it is too short although null is a valid id. Too short and too long
  // give different texts. 9223372036854775808 is one above the largest signed 64-bit value. A null
  // position is a type error, whereas a null id reads as absent.
  const Case cases[] = {
      {"only a name", R"({"name":"N"})", kMinimal},
      {"null id and a name", R"([null,"N"])", kMinimal},
      {"null optionals are absent",
       R"({"id":null,"name":"N","conditions":{"has_attachment":null},)"
       R"("actions":{"move_to_folder":null,"add_label":null}})",
       kMinimal},
      {"every field, any key order",
       R"({"actions":{"archive":true,"mark_read":true,"flag":true,"add_label":{"custom":"L"},)"
       R"("move_to_folder":"F"},"conditions":{"list_id":["l"],"has_attachment":true,)"
       R"("subject_contains":["s"],"to":["t"],"from":["f"]},"position":-2,"enabled":false,)"
       R"("name":"N","id":42})",
       R"(ok {"id":42,"name":"N","enabled":false,"position":-2,"conditions":{"from":["f"],)"
       R"("to":["t"],"subject_contains":["s"],"has_attachment":true,"list_id":["l"]},)"
       R"("actions":{"move_to_folder":"F","add_label":{"custom":"L"},"flag":true,)"
       R"("mark_read":true,"archive":true}})"},
      {"arrays all the way down", R"([7,"N",true,3,[[],["t"]],["F"]])",
       R"(ok {"id":7,"name":"N","enabled":true,"position":3,"conditions":{"to":["t"]},)"
       R"("actions":{"move_to_folder":"F","flag":false,"mark_read":false,"archive":false}})"},
      {"empty array", "[]", "err invalid length 0, expected struct LocalRule with 6 elements"},
      {"only the id slot", "[null]",
       "err invalid length 1, expected struct LocalRule with 6 elements"},
      {"too long", R"([null,"N",true,0,{},{},null])",
       "err invalid length 7, expected 6 elements in sequence"},
      {"conditions too long", R"({"name":"N","conditions":[[],[],[],null,[],[]]})",
       "err invalid length 6, expected 5 elements in sequence"},
      {"missing name", R"({"id":1})", "err missing field `name`"},
      {"repeated key", R"({"name":"N","position":1,"position":2})",
       "err duplicate field `position`"},
      {"bare string for a list", R"({"name":"N","conditions":{"from":"a@x"}})",
       "err invalid type: string \"a@x\", expected a sequence"},
      {"id beyond i64", R"({"name":"N","id":9223372036854775808})",
       "err invalid value: integer `9223372036854775808`, expected i64"},
      {"fractional position", R"({"name":"N","position":0.5})",
       "err invalid type: floating point `0.5`, expected i64"},
      {"null position", R"({"name":"N","position":null})", "err invalid type: null, expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_outcome(c.input), c.expected);
  }
}

// Conditions and actions must each survive as a text of their own, apart from the rule. The values
// are picked to be easy to lose: has_attachment false must not collapse into absent, and the
// brackets of `<l>` must stay, because list ids are normalized for comparison and not on reading
// or writing.
TEST(LocalRule, StoredConditionAndActionTextsReadBack) {
  const LocalRule r =
      rule(R"({"name":"N","conditions":{"from":["a"],"has_attachment":false,"list_id":["<l>"]},)"
           R"("actions":{"add_label":"inbox","mark_read":true}})");
  auto c = read_json_text(to_json(r.conditions), read_local_rule_conditions);
  auto a = read_json_text(to_json(r.actions), read_local_rule_actions);
  // Stops the test before either result is dereferenced.
  ASSERT_TRUE(c && a);
  EXPECT_EQ(*c, r.conditions);
  EXPECT_EQ(*a, r.actions);
  EXPECT_EQ(to_json(LocalRuleConditions{}), "{}");
}

TEST(LocalRule, ValidationChecksInOrder) {
  // Taken from the code instead of spelled out, so the quarantine rows check the lead-in and the
  // fact that the sentence follows it, not the sentence's own wording.
  const std::string quarantine = quarantine_sentence();
  const std::string kPrefix = "unsupported by this provider: ";
  const std::string no_conditions =
      kPrefix +
      "local rule has no conditions \u2014 it would match EVERY message; refusing to save "
      "(fail-closed)";
  const std::string no_actions =
      kPrefix + "local rule has no actions \u2014 nothing to do; refusing to save (fail-closed)";
  const std::string move_and_archive =
      kPrefix +
      "local rule cannot both move to a folder and archive \u2014 pick one destination "
      "(ambiguous outcome refused, fail-closed)";
  const std::string blank_target =
      kPrefix + "local rule move target is an empty folder name; refusing to save (fail-closed)";
  struct Case {
    std::string_view name;
    std::string_view actions;
    std::string_view conditions;
    std::string refusal;  // empty: accepted
  };
  // Several rows break more than one rule to pin which check answers first. Junk plus archive
  // without conditions reports the missing conditions; with a condition it reports the clash of
  // move and archive, not the quarantine; a blank target plus archive reports the clash as well. A
  // valid move to Work does not end the checks, since the spam label beside it is still refused. A
  // blank subject entry is enough to pass as a condition, though the matching table shows that it
  // matches nothing.
  const Case cases[] = {
      {"empty conditions", R"({"flag":true})", "{}", no_conditions},
      {"empty conditions win over a bad move", R"({"move_to_folder":"Junk","archive":true})", "{}",
       no_conditions},
      {"a blank subject entry counts as a condition", R"({"flag":true})",
       R"({"subject_contains":[" "]})", ""},
      {"attachment false is a condition", R"({"mark_read":true})", R"({"has_attachment":false})",
       ""},
      {"no actions", "{}", R"({"from":["a"]})", no_actions},
      {"false flags are no actions", R"({"flag":false,"mark_read":false,"archive":false})",
       R"({"list_id":["l"]})", no_actions},
      {"move and archive, even to a blank name", R"({"move_to_folder":" ","archive":true})",
       R"({"from":["a"]})", move_and_archive},
      {"move and archive before the quarantine check",
       R"({"move_to_folder":"Junk","archive":true})", R"({"from":["a"]})", move_and_archive},
      {"blank move target", R"({"move_to_folder":"  \t"})", R"({"from":["a"]})", blank_target},
      {"empty move target", R"({"move_to_folder":""})", R"({"from":["a"]})", blank_target},
      {"move into junk", R"({"move_to_folder":"Junk"})", R"({"from":["a"]})",
       kPrefix + "local rule would move mail to 'Junk': " + quarantine},
      {"harmless move, label into spam", R"({"move_to_folder":"Work","add_label":"spam"})",
       R"({"from":["a"]})", kPrefix + "local rule would label mail Spam: " + quarantine},
      {"label into trash alone", R"({"add_label":"trash"})", R"({"to":["t"]})",
       kPrefix + "local rule would label mail Trash: " + quarantine},
      {"harmless label", R"({"add_label":{"custom":"Receipts"}})", R"({"to":["t"]})", ""},
      {"harmless move with flags", R"({"move_to_folder":"Work","flag":true})", R"({"to":["t"]})",
       ""},
      {"archive alone", R"({"archive":true})", R"({"to":["t"]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Splices the two nested texts into a full rule, so each row states only the parts that
    // validation judges.
    const LocalRule r =
        rule(std::string(R"({"name":"N","conditions":)") + std::string(c.conditions) +
             R"(,"actions":)" + std::string(c.actions) + "}");
    auto v = validate_local_rule(r);
    if (c.refusal.empty()) {
      EXPECT_TRUE(v) << v.error().text();
    } else {
      // A rule accepted by mistake ends the whole test here, before `error()` is read from a
      // success; later rows are then not run.
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().kind(), ProviderError::Kind::Unsupported);
      EXPECT_EQ(v.error().text(), c.refusal);
    }
  }
}

TEST(LocalRule, ListIdsCompareWithoutBracketsBlanksOrAsciiCase) {
  // The first row loses its outer blanks, then both brackets on each side, then its capitals. `<
  // Dev >` needs the second trim, because its inner blanks become outer ones only once the
  // brackets are gone. Brackets inside the text stay, as in `a<b>c`. The no-break and ideographic
  // spaces count as white space and go. `<>` ends up equal to an empty identifier.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  <<Dev.Lists.Example>> ", "dev.lists.example"},
      {"< Dev >", "dev"},
      {"<a<B>c>", "a<b>c"},
      {"\u00a0<\u00c4B>\u3000", "\u00c4b"},  // only ASCII letters fold
      {"<>", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(norm_list_id(in), out) << in;
}

// The base message for the facts and matching tests. To, Cc and Bcc each hold a different address,
// so a match reveals which list was searched, and the mixed case in the sender and Cc addresses
// shows where folding happens. It has no attachments; tests that need other values change their
// own copy.
Message sample_message() {
  Message m;
  m.message_id = MessageId{"m1"};
  m.from = EmailAddress{"Ann", "Ann@Example.com"};
  m.to = {EmailAddress{{}, "bob@x.example"}};
  m.cc = {EmailAddress{{}, "Cy@Y.example"}};
  m.bcc = {EmailAddress{{}, "eve@z.example"}};
  m.subject = "Weekly Report: caf\u00e9 numbers";
  m.list_id = "dev.lists.example";
  return m;
}

TEST(LocalRule, MatchingTable) {
  Message with_inline = sample_message();
  // Only the inline list is filled, so has_attachment can become true for this message through
  // that list alone.
  with_inline.inline_attachments = {AttachmentRef{"i1", "logo.png", "image/png", 1, {}}};
  Message bare = sample_message();
  // Removes the subject, the list id and both searched recipient lists, so conditions on them meet
  // absent values. The sender stays.
  bare.subject.reset();
  bare.list_id.reset();
  bare.to.clear();
  bare.cc.clear();

  // The rows keep pointers to these three values, so they must be declared before the table and
  // outlive it.
  const LocalMessageFacts plain = local_message_facts(sample_message());
  const LocalMessageFacts inline_att = local_message_facts(with_inline);
  const LocalMessageFacts nothing = local_message_facts(bare);

  struct Case {
    std::string_view name;
    std::string_view conditions;
    const LocalMessageFacts* facts;
    bool matches;
  };
  const Case cases[] = {
      {"empty conditions match everything", "{}", &nothing, true},
      {"sender differing in case and blanks", R"({"from":["x@y"," ann@example.COM\t"]})", &plain,
       true},
      {"sender prefix", R"({"from":["ann@example"]})", &plain, false},
      {"sender suffix", R"({"from":["nn@example.com"]})", &plain, false},
      {"sender domain", R"({"from":["example.com"]})", &plain, false},
      {"recipient in To", R"({"to":["BOB@x.example"]})", &plain, true},
      {"recipient only in Cc", R"({"to":["cy@y.example"]})", &plain, true},
      {"recipient only in Bcc", R"({"to":["eve@z.example"]})", &plain, false},
      {"no recipients", R"({"to":["bob@x.example"]})", &nothing, false},
      {"subject word in other ASCII case", R"({"subject_contains":["REPORT"]})", &plain, true},
      {"subject entry trimmed", R"({"subject_contains":["  report: "]})", &plain, true},
      {"accented letters do not fold", R"({"subject_contains":["CAF\u00c9"]})", &plain, false},
      {"ASCII folds beside an accent", R"({"subject_contains":["CAF\u00e9"]})", &plain, true},
      {"blank entries skipped", R"({"subject_contains":[" ","numbers"]})", &plain, true},
      {"only blank entries never match", R"({"subject_contains":[" ",""]})", &plain, false},
      {"no subject", R"({"subject_contains":["weekly"]})", &nothing, false},
      {"attachment false without attachments", R"({"has_attachment":false})", &plain, true},
      {"attachment false with an inline attachment", R"({"has_attachment":false})", &inline_att,
       false},
      {"attachment true with an inline attachment", R"({"has_attachment":true})", &inline_att,
       true},
      {"list id with brackets and capitals", R"({"list_id":["x","<DEV.Lists.Example>"]})", &plain,
       true},
      {"other list id", R"({"list_id":["dev.lists"]})", &plain, false},
      {"no list id", R"({"list_id":["dev.lists.example"]})", &nothing, false},
      {"every condition must hold",
       R"({"from":["ann@example.com"],"to":["cy@y.example"],"subject_contains":["nope"]})", &plain,
       false},
      {"all conditions holding",
       R"({"from":["ann@example.com"],"to":["cy@y.example"],"subject_contains":["weekly"],)"
       R"("has_attachment":false,"list_id":["dev.lists.example"]})",
       &plain, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Conditions go straight to matching, without validation; that is what allows the empty set,
    // which validation refuses, to be tested here.
    EXPECT_EQ(local_rule_matches(conditions(c.conditions), *c.facts), c.matches);
  }
}

TEST(LocalRule, FactsComeFromTheMessageAsItIs) {
  const LocalMessageFacts f = local_message_facts(sample_message());
  EXPECT_EQ(f.message_id, MessageId{"m1"});
  EXPECT_EQ(f.from, "Ann@Example.com");
  EXPECT_EQ(f.recipients, (std::vector<std::string>{"bob@x.example", "Cy@Y.example"}));
  EXPECT_EQ(f.list_id, "dev.lists.example");
  EXPECT_FALSE(f.has_attachment);
}

TEST(LocalRule, TasksInFixedOrder) {
  // Writes one line of JSON per task, so a single string comparison covers the number, order and
  // content of the tasks.
  auto texts = [](std::string_view actions) {
    auto a = read_json_text(actions, read_local_rule_actions);
    EXPECT_TRUE(a);
    std::string out;
    for (const auto& t : local_rule_tasks(a ? *a : LocalRuleActions{}, MessageId{"m1"})) {
      out += to_json(t) + "\n";
    }
    return out;
  };
  // The leading blank in ` Inbox` must survive, and the name must become a custom folder, not the
  // inbox role that the label uses. The flags are set last in the input yet their tasks come
  // first, so the order does not follow the JSON keys.
  EXPECT_EQ(
      texts(R"({"move_to_folder":" Inbox","add_label":"inbox","flag":true,"mark_read":true})"),
      R"({"op":"set_unread","message_id":"m1","unread":false})"
      "\n"
      R"({"op":"set_starred","message_id":"m1","starred":true})"
      "\n"
      R"({"op":"add_label","message_id":"m1","label":"inbox"})"
      "\n"
      R"({"op":"move","message_id":"m1","to":{"custom":" Inbox"}})"
      "\n");
  // Archive has a check of its own because validation refuses it together with a move.
  EXPECT_EQ(texts(R"({"archive":true})"), R"({"op":"archive","message_id":"m1"})"
                                          "\n");
  EXPECT_EQ(texts("{}"), "");
}

}  // namespace
}  // namespace orlin::core
