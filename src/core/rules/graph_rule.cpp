/*
 * Translates a mail rule into a Graph message rule. Both refusals come before anything is built:
 * first the emptiness guard, then the star action. Conditions and actions fill separate objects,
 * which are sorted and placed beside the name, the enabled flag and an optional sequence. Text
 * conditions stay arrays instead of being joined into a query as for Gmail, while folder and label
 * names come from the same role_to_provider_ref.
 */
#include "core/rules/graph_rule.h"

#include <string_view>

#include "core/rules/gmail_filter.h"

namespace orlin::core {
namespace {

using json::Value;

constexpr std::string_view kStarRefusal =
    "action 'star' cannot be expressed as a Microsoft Graph message-rule action (Graph has no "
    "star/flag rule action) \u2014 refusing rather than doing something different "
    "(fail-closed, ADR \u00a73.4)";
constexpr std::string_view kSenderDomainWarning =
    "sender_domain is approximated on Graph as a senderContains substring (may match "
    "addresses that merely contain the domain text) \u2014 lossy.";

Value string_array(const std::vector<std::string>& items) {
  Value::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return Value(std::move(a));
}

}  // namespace

Result<ProviderJson, ProviderError> rule_to_graph_json(const MailRule& rule) {
  TRY(guard_non_empty(rule));
  const auto& c = rule.conditions;
  const auto& a = rule.actions;
  // The whole rule is refused even when its other actions could be expressed. A starred rule
  // without conditions never gets here, since the guard has already returned.
  if (a.star) return fail(ProviderError::unsupported(std::string(kStarRefusal)));

  std::vector<std::string> warnings;
  Value::Object conditions;
  std::vector<std::string> senders = c.from;
  for (const auto& domain : c.sender_domain) {
    std::string_view d = domain;
    while (d.starts_with('@')) d.remove_prefix(1);
    senders.push_back("@" + std::string(d));
  }
  // Added once per rule, however many domains it lists.
  if (!c.sender_domain.empty()) warnings.emplace_back(kSenderDomainWarning);
  if (!senders.empty()) conditions.push_back({"senderContains", string_array(senders)});
  if (!c.to.empty()) conditions.push_back({"recipientContains", string_array(c.to)});
  if (!c.subject_contains.empty()) {
    conditions.push_back({"subjectContains", string_array(c.subject_contains)});
  }
  if (!c.body_contains.empty()) {
    conditions.push_back({"bodyContains", string_array(c.body_contains)});
  }
  // Tests presence, so false is written as a real condition and only an absent value leaves the
  // key out.
  if (c.has_attachment) conditions.push_back({"hasAttachments", *c.has_attachment});
  if (c.importance) conditions.push_back({"importance", std::string(wire_name(*c.importance))});

  Value::Object actions;
  if (a.move_to_folder)
    actions.push_back({"moveToFolder", role_to_provider_ref(*a.move_to_folder)});
  if (a.add_label) {
    actions.push_back(
        {"assignCategories", Value(Value::Array{role_to_provider_ref(*a.add_label)})});
  }
  // Graph treats a false flag as "no action"; leaving the key out says the same plainly.
  if (a.mark_read) actions.push_back({"markAsRead", true});
  // Built from the inside out, as each object is moved into the next:
  // [{"emailAddress":{"address":"f@x"}}], a list with one recipient.
  if (a.forward_to) {
    Value::Object address;
    address.push_back({"address", *a.forward_to});
    Value::Object recipient;
    recipient.push_back({"emailAddress", Value(std::move(address))});
    actions.push_back({"forwardTo", Value(Value::Array{Value(std::move(recipient))})});
  }
  if (a.delete_mail) actions.push_back({"delete", true});

  Value::Object document;
  document.push_back({"displayName", rule.name});
  document.push_back({"isEnabled", rule.enabled});
  // Also a test for presence: a sequence of 0 is still written.
  if (rule.sequence) {
    // Non-negative integers are unsigned in a parsed tree; build the same value.
    const auto seq = *rule.sequence;
    document.push_back(
        {"sequence", seq >= 0 ? Value(static_cast<std::uint64_t>(seq)) : Value(seq)});
  }
  document.push_back({"conditions", sorted_object(std::move(conditions))});
  document.push_back({"actions", sorted_object(std::move(actions))});
  return make_provider_json(sorted_object(std::move(document)), std::move(warnings));
}

}  // namespace orlin::core
