/*
 * Runs the rule evaluation over small hand-made rules and messages. The first test is a table that
 * compares the order of the matches and the full list of problems; the second looks at the tasks
 * inside each match. The helpers build rules and messages with just the fields a case needs and
 * turn results into strings, so that a failed comparison prints readable text.
 */
#include "imap/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orlin::imap {
namespace {

using core::LocalMessageFacts;
using core::LocalRule;
using core::MessageId;

// An empty `from` leaves the rule without conditions, which validation refuses unless the caller
// adds one afterwards. Every rule starts with mark_read as its action, so a test of other actions
// has to reset them first.
LocalRule rule(std::optional<std::int64_t> id, std::string name, std::int64_t position,
               std::string from, bool enabled = true) {
  LocalRule r;
  r.id = id;
  r.name = std::move(name);
  r.position = position;
  r.enabled = enabled;
  if (!from.empty()) r.conditions.from = {std::move(from)};
  r.actions.mark_read = true;
  return r;
}

LocalMessageFacts facts(std::string id, std::string from) {
  LocalMessageFacts f;
  f.message_id = MessageId{std::move(id)};
  f.from = std::move(from);
  return f;
}

// "rule#message" per application, in order.
std::vector<std::string> applied_pairs(const RuleEvaluation& e) {
  std::vector<std::string> out;
  for (const auto& a : e.applications) {
    out.push_back(a.rule_name + "#" + a.message_id.text);
  }
  return out;
}

// Writes each task as JSON followed by ';', so that two lists compare as one string, order
// included.
std::string tasks_json(const std::vector<core::MailTask>& tasks) {
  std::string out;
  for (const auto& t : tasks) out += core::to_json(t) + ";";
  return out;
}

// Must equal the validation error to the letter, since comparing two RuleProblem values includes
// their message.
const std::string kNoConditions =
    "unsupported by this provider: local rule has no conditions \u2014 it would match EVERY "
    "message; refusing to save (fail-closed)";

TEST(LocalRuleEvaluation, OrderProblemsAndAppliedSet) {
  struct Case {
    const char* name;
    std::vector<LocalRule> rules;
    std::vector<LocalMessageFacts> messages;
    AppliedRules applied;
    std::vector<std::string> want_applications;
    std::vector<RuleProblem> want_problems;
  };
  const std::vector<LocalMessageFacts> two = {facts("imap/A", "a@x.test"),
                                              facts("imap/B", "b@x.test")};
  // Shares position 3 with the saved rules of the first case, so only the missing id can put it
  // last.
  const LocalRule unsaved = rule(std::nullopt, "unsaved", 3, "a@x.test");
  LocalRule no_conditions = rule(7, "empty", 0, "");
  // Would fail twice if it were enabled, having neither id nor conditions; it shows that the
  // enabled check comes first.
  LocalRule disabled_invalid = rule(std::nullopt, "off", 0, "", /*enabled=*/false);
  LocalRule disabled_valid = rule(8, "off-valid", 0, "a@x.test", /*enabled=*/false);

  // In the first case the input order is unsaved, nine, five, all at position 3. Sorting by id
  // gives five, nine, unsaved; the first two match only imap/A, and the last becomes a problem. In
  // the case with no messages, the rule without conditions is reported first because its position
  // 0 is below 3.
  const std::vector<Case> cases = {
      {"equal position: lower id first, unsaved last and only a problem",
       {unsaved, rule(9, "nine", 3, "a@x.test"), rule(5, "five", 3, "a@x.test")},
       two,
       {},
       {"five#imap/A", "nine#imap/A"},
       {{std::nullopt, "unsaved", std::string(kRuleNotPersisted)}}},
      {"position wins over id, negative positions first",
       {rule(1, "late", 10, "b@x.test"), rule(2, "early", -4, "b@x.test")},
       two,
       {},
       {"early#imap/B", "late#imap/B"},
       {}},
      {"stable among equal position and id",
       {rule(4, "first", 1, "a@x.test"), rule(4, "second", 1, "a@x.test")},
       two,
       {},
       {"first#imap/A", "second#imap/A"},
       {}},
      {"disabled rules give nothing, valid or not, saved or not",
       {disabled_invalid, disabled_valid},
       two,
       {},
       {},
       {}},
      {"no conditions: one validation problem whatever the messages",
       {no_conditions},
       two,
       {},
       {},
       {{7, "empty", kNoConditions}}},
      {"applied pair skipped for that rule only",
       {rule(1, "one", 0, "a@x.test"), rule(2, "two", 1, "a@x.test")},
       two,
       {{1, MessageId{"imap/A"}}},
       {"two#imap/A"},
       {}},
      {"applied pair of another message does not hide this one",
       {rule(1, "one", 0, "a@x.test")},
       two,
       {{1, MessageId{"imap/B"}}, {2, MessageId{"imap/A"}}},
       {"one#imap/A"},
       {}},
      {"empty message list still reports unsaved and invalid rules",
       {unsaved, no_conditions, rule(3, "fine", 0, "a@x.test")},
       {},
       {},
       {},
       {{7, "empty", kNoConditions}, {std::nullopt, "unsaved", std::string(kRuleNotPersisted)}}},
      {"messages tested in input order",
       {[] {
         // Starts without a sender condition and gets a subject condition instead, which makes the
         // rule valid.
         LocalRule r = rule(1, "any", 0, "");
         r.conditions.subject_contains = {"hello"};
         return r;
       }()},
       [] {
         // The subjects differ from "hello" in case, so the match has to ignore case. The messages
         // go in as B, C, A, so a result sorted by identifier would fail.
         auto b = facts("imap/B", "b@x.test");
         b.subject = "Hello there";
         auto a = facts("imap/A", "a@x.test");
         a.subject = "say HELLO";
         auto c = facts("imap/C", "c@x.test");
         c.subject = "nothing";
         return std::vector<LocalMessageFacts>{b, c, a};
       }(),
       {},
       {"any#imap/B", "any#imap/A"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RuleEvaluation e = evaluate_local_rules(c.rules, c.messages, c.applied);
    EXPECT_EQ(applied_pairs(e), c.want_applications);
    // Compares whole lists, so an unexpected extra problem fails the case as well.
    EXPECT_EQ(e.problems, c.want_problems);
  }
}

TEST(LocalRuleEvaluation, EachApplicationCarriesItsRulesTasks) {
  LocalRule star = rule(11, "star", 0, "a@x.test");
  // Drops the mark_read that rule() sets, leaving the flag as the only action.
  star.actions = {};
  star.actions.flag = true;
  LocalRule file = rule(12, "file", 1, "a@x.test");
  file.actions = {};
  file.actions.mark_read = true;
  file.actions.move_to_folder = "Receipts";
  // Listed against their positions, 1 before 0, so star must still come out first.
  const std::vector<LocalRule> rules = {file, star};
  const std::vector<LocalMessageFacts> messages = {facts("imap/A", "a@x.test")};

  const RuleEvaluation e = evaluate_local_rules(rules, messages, {});
  ASSERT_EQ(e.applications.size(), 2u);
  EXPECT_EQ(e.applications[0].rule_id, 11);
  EXPECT_EQ(e.applications[0].rule_name, "star");
  EXPECT_EQ(e.applications[0].message_id, MessageId{"imap/A"});
  // The expected tasks come from the same function the evaluation calls; this checks that each
  // match gets its own rule's actions, not how actions become tasks.
  EXPECT_EQ(tasks_json(e.applications[0].tasks),
            tasks_json(core::local_rule_tasks(star.actions, MessageId{"imap/A"})));
  EXPECT_EQ(e.applications[1].rule_id, 12);
  EXPECT_EQ(tasks_json(e.applications[1].tasks),
            tasks_json(core::local_rule_tasks(file.actions, MessageId{"imap/A"})));
  // Two actions give two tasks, and their order matters to a caller that runs them in turn: the
  // read state is set before the message moves.
  ASSERT_EQ(e.applications[1].tasks.size(), 2u);
  EXPECT_EQ(core::op_name(e.applications[1].tasks[0]), "set_unread");
  EXPECT_EQ(core::op_name(e.applications[1].tasks[1]), "move");
  EXPECT_TRUE(e.problems.empty());
}

}  // namespace
}  // namespace orlin::imap
