#pragma once
// Server rules: a mail filter that lives on the provider's side of an account (a Gmail
// filter or a Graph inbox message rule), in one provider-neutral form.
//
// The host sends a `MailRule` inside "create_rule" and "update_rule", the daemon returns
// lists of them in "rules" and one in "rule_result". Backends turn a rule into their own
// document with `rule_to_gmail_json` (gmail_filter.h) or `rule_to_graph_json`
// (graph_rule.h); both run `guard_non_empty` first and hand back a `ProviderJson` whose
// warnings name every part of the rule the provider can only approximate.
//
// Writing never fails (compact JSON, keys in declaration order). Reading accepts an object
// or an array of the field values in declaration order and yields a whole rule or the JSON
// reader's error text. Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_write.h"
#include "core/provider/error.h"
#include "core/provider/model.h"
#include "core/result.h"

namespace orlin::core {

// What a message must match. Every list is left out of the JSON when empty, every optional
// when absent; a condition set with nothing in it is written `{}`.
struct RuleConditions {
  std::vector<std::string> from;              // sender addresses or parts of them
  std::vector<std::string> to;                // recipient addresses or parts of them
  std::vector<std::string> subject_contains;  // texts looked for in the subject
  std::vector<std::string> body_contains;     // texts looked for in the body
  std::vector<std::string> sender_domain;     // with or without a leading "@"
  std::optional<bool> has_attachment;         // false (must not) is a condition too
  std::optional<MessageImportance> importance;

  // No list entries and neither optional present.
  bool empty() const;
  bool operator==(const RuleConditions&) const = default;
};

// What happens to a matching message. Optionals are left out when absent; the three
// booleans are always written.
struct RuleActions {
  std::optional<FolderRole> move_to_folder;
  std::optional<FolderRole> add_label;  // a Gmail label or a Graph category
  bool mark_read = false;
  bool star = false;
  std::optional<std::string> forward_to;  // present counts as an action, even when ""
  bool delete_mail = false;               // JSON key "delete"

  // Nothing set: no folder, label or forward, and every boolean false.
  bool empty() const;
  bool operator==(const RuleActions&) const = default;
};

struct MailRule {
  std::optional<std::string> id;  // the provider's id; absent before the provider created it
  std::string name;
  bool enabled = true;
  std::optional<std::int64_t> sequence;  // evaluation order, where the provider has one
  RuleConditions conditions;
  RuleActions actions;

  bool operator==(const MailRule&) const = default;
};

// A rule translated into a provider's document. `lossy` is true exactly when `warnings` is
// not empty; `make_provider_json` keeps that so.
struct ProviderJson {
  ::orlin::core::json::Value json;    // the document, an object with keys in ascending order
  std::vector<std::string> warnings;  // in the order the translation met them
  bool lossy = false;

  bool operator==(const ProviderJson&) const = default;
};

ProviderJson make_provider_json(json::Value document, std::vector<std::string> warnings);

// An object whose members are reordered by key, ascending byte order, as provider
// documents are written. Stable for equal keys.
json::Value sorted_object(json::Value::Object members);

// Refuses a rule that would match every message or do nothing, before anything is sent to
// a provider: Unsupported, conditions judged before actions. Reads the rule only.
Result<void, ProviderError> guard_non_empty(const MailRule& rule);

void write_json(json::Writer& w, const RuleConditions& v);
void write_json(json::Writer& w, const RuleActions& v);
void write_json(json::Writer& w, const MailRule& v);

// Object form: unknown keys skipped, a repeated key refused, `name` the only required key,
// null reads as absent for the optional fields and is a type error elsewhere. Array form:
// MailRule needs at least [id, name] (id may be null) and at most six elements; the two
// nested records take any prefix of their fields.
Result<RuleConditions, json::Error> read_rule_conditions(const json::Value& v);
Result<RuleActions, json::Error> read_rule_actions(const json::Value& v);
Result<MailRule, json::Error> read_mail_rule(const json::Value& v);

}  // namespace orlin::core
