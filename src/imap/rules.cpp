/*
 * Sorts a list of indexes instead of the rules, then walks it once, turning each enabled rule into
 * either one problem or a test against the messages. `applied` is only read: matches found in this
 * call do not hide each other, so two rules with one id can both act on the same message.
 */
#include "imap/rules.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace orlin::imap {

RuleEvaluation evaluate_local_rules(std::span<const core::LocalRule> rules,
                                    std::span<const core::LocalMessageFacts> messages,
                                    const AppliedRules& applied) {
  // Indexes into `rules`; the input index as last key keeps equal rules in input order.
  std::vector<std::size_t> order(rules.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // An unsaved rule sorts after every saved one at its position.
  const auto id_key = [&](std::size_t i) {
    return rules[i].id.value_or(std::numeric_limits<std::int64_t>::max());
  };
  // std::sort is not stable, so the last comparison is what keeps input order.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rules[a].position != rules[b].position) return rules[a].position < rules[b].position;
    if (id_key(a) != id_key(b)) return id_key(a) < id_key(b);
    return a < b;
  });

  RuleEvaluation out;
  for (const std::size_t index : order) {
    const core::LocalRule* rule = &rules[index];
    if (!rule->enabled) continue;
    // Comes before validation, so an unsaved rule that is also invalid gives one problem, not two.
    if (!rule->id) {
      out.problems.push_back({std::nullopt, rule->name, std::string(kRuleNotPersisted)});
      continue;
    }
    const std::int64_t id = *rule->id;
    if (auto valid = core::validate_local_rule(*rule); !valid) {
      out.problems.push_back({id, rule->name, valid.error().text()});
      continue;
    }
    for (const auto& facts : messages) {
      if (applied.contains({id, facts.message_id})) continue;
      if (!core::local_rule_matches(rule->conditions, facts)) continue;
      out.applications.push_back(
          {id, rule->name, facts.message_id, core::local_rule_tasks(rule->actions, facts.message_id)});
    }
  }
  return out;
}

}  // namespace orlin::imap
