#pragma once
// Local rules: rules the daemon itself applies to synced messages after each sync (server
// rules, handed to the provider, are mail_rule.h).
//
// The host sends one in "upsert_local_rule"; the engine stores it only when
// `validate_local_rule` passes, and the store keeps `conditions` and `actions` as the JSON
// text `to_json` gives, read back with the readers below. After a sync the rule evaluation
// takes the enabled rules in ascending position, validates each again, tests every new
// message's `LocalMessageFacts` with `local_rule_matches` and runs the `MailTask`s of
// `local_rule_tasks` for a match.
//
// Text comparisons: "trim" removes characters with the Unicode White_Space property from
// both ends; "lower" folds only the ASCII letters A-Z. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_write.h"
#include "core/provider/error.h"
#include "core/provider/model.h"
#include "core/provider/task.h"
#include "core/result.h"

namespace orlin::core {

// Every non-empty condition must hold; within one list any entry suffices. Lists are left
// out of the JSON when empty, `has_attachment` when absent; nothing set is written `{}`.
struct LocalRuleConditions {
  std::vector<std::string> from;              // exact sender addresses
  std::vector<std::string> to;                // To or Cc addresses (never Bcc)
  std::vector<std::string> subject_contains;  // subject fragments; blank entries are skipped
  std::optional<bool> has_attachment;
  std::vector<std::string> list_id;  // mailing-list identifiers, brackets optional

  bool operator==(const LocalRuleConditions&) const = default;
};

struct LocalRuleActions {
  std::optional<std::string> move_to_folder;  // a folder name; left out when absent
  std::optional<FolderRole> add_label;        // left out when absent
  bool flag = false;                          // star or flag
  bool mark_read = false;
  bool archive = false;

  bool operator==(const LocalRuleActions&) const = default;
};

struct LocalRule {
  std::optional<std::int64_t> id;  // the store's row id; left out when absent
  std::string name;
  bool enabled = true;
  std::int64_t position = 0;  // rules apply in ascending position
  LocalRuleConditions conditions;
  LocalRuleActions actions;

  bool operator==(const LocalRule&) const = default;
};

// What a rule is tested against: one message's values as it holds them. In memory only.
struct LocalMessageFacts {
  MessageId message_id;                 // the tasks of a matching rule name this message
  std::string from;                     // the sender's address
  std::vector<std::string> recipients;  // To addresses, then Cc addresses; no Bcc
  std::optional<std::string> subject;
  std::optional<std::string> list_id;  // as list_id_from_header extracts it
  bool has_attachment = false;         // any attachment or inline attachment
};

// The facts of a synced message.
LocalMessageFacts local_message_facts(const Message& m);

// Whether a rule may be saved or applied. Checks, first failure decides: some condition;
// a move target is not combined with archive, passes the quarantine check and is not
// blank; a label passes the quarantine check; otherwise some flag action is set.
// Refusals are ProviderError Unsupported carrying a fixed text.
Result<void, ProviderError> validate_local_rule(const LocalRule& rule);

// The comparison form of a mailing-list identifier: trimmed, every leading and trailing
// '<' and '>' removed, trimmed again, lower.
std::string norm_list_id(std::string_view id);

// Whether the message satisfies every non-empty condition (an empty set matches every
// message). Does not look at `enabled` and does not validate.
bool local_rule_matches(const LocalRuleConditions& conditions, const LocalMessageFacts& facts);

// The tasks a matching rule asks for, in this order: set_unread(false), set_starred(true),
// add_label, archive, move (to the custom folder named exactly as stored, no from).
std::vector<MailTask> local_rule_tasks(const LocalRuleActions& actions, MessageId message_id);

void write_json(json::Writer& w, const LocalRuleConditions& v);
void write_json(json::Writer& w, const LocalRuleActions& v);
void write_json(json::Writer& w, const LocalRule& v);

// Object form: unknown keys skipped, a repeated key refused, `name` the only required key,
// null reads as absent for the optional fields. Array form: values in declaration order,
// trailing ones may be left off, but a LocalRule needs [id, name] (id may be null); longer
// arrays are refused.
Result<LocalRuleConditions, json::Error> read_local_rule_conditions(const json::Value& v);
Result<LocalRuleActions, json::Error> read_local_rule_actions(const json::Value& v);
Result<LocalRule, json::Error> read_local_rule(const json::Value& v);

}  // namespace orlin::core
