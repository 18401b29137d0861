#pragma once
// Evaluation of an account's local rules against newly synced messages.
//
// `evaluate_local_rules` decides which stored rule applies to which message with which
// tasks; it touches neither the store nor the server. The caller (the account runtime)
// runs the returned tasks through the normal task path and records every application in
// the applied set, so that a rule acts on a message at most once over its lifetime. Rules
// that cannot be evaluated come back as problems carrying the reason. Pure; any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/provider/model.h"
#include "core/provider/task.h"
#include "core/rules/local_rule.h"

namespace orlin::imap {

// One (rule, message) match and the tasks the rule's actions ask for on that message.
struct RuleApplication {
  std::int64_t rule_id = 0;
  std::string rule_name;
  core::MessageId message_id;
  std::vector<core::MailTask> tasks;
};

// A rule that was not evaluated: never saved (no id) or refused by validation.
struct RuleProblem {
  std::optional<std::int64_t> rule_id;
  std::string rule_name;
  std::string message;

  bool operator==(const RuleProblem&) const = default;
};

struct RuleEvaluation {
  std::vector<RuleApplication> applications;  // in evaluation order
  std::vector<RuleProblem> problems;          // in evaluation order
};

// (rule store id, message) pairs already applied.
using AppliedRules = std::set<std::pair<std::int64_t, core::MessageId>>;

// The text of the problem of an enabled rule that has no store id.
inline constexpr std::string_view kRuleNotPersisted =
    "rule has no store id \u2014 it was never persisted, so it cannot be evaluated "
    "idempotently; save it first";

// Rules run by ascending position, then ascending id (a rule without id last), keeping
// input order among equals. Disabled rules are skipped silently; an enabled rule without
// id or failing `validate_local_rule` yields a problem and matches nothing; otherwise each
// message not yet in `applied` for the rule is tested in input order.
RuleEvaluation evaluate_local_rules(std::span<const core::LocalRule> rules,
                                    std::span<const core::LocalMessageFacts> messages,
                                    const AppliedRules& applied);

}  // namespace orlin::imap
