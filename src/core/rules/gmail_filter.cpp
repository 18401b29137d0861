/*
 * Translates a mail rule into Gmail filter JSON in one pass. After the guard, conditions fill a
 * criteria object and a list of query terms, then actions fill two label lists and an optional
 * forward address. Warnings are collected on the way, which fixes their order: importance, move,
 * forward. Both halves and the outer object pass through sorted_object, so the order in which keys
 * are pushed here does not show in the result.
 */
#include "core/rules/gmail_filter.h"

#include <string_view>
#include <vector>

namespace orlin::core {
namespace {

using json::Value;

constexpr std::string_view kImportanceWarning =
    "Gmail importance is ML-derived; the importance condition is approximated with "
    "`is:important` (heuristic, not an exact match) \u2014 lossy.";
constexpr std::string_view kMoveWarning =
    "Gmail has no folders; 'move to folder' is expressed as add-label + remove-INBOX \u2014 "
    "lossy (the message stays in All Mail under the label).";
constexpr std::string_view kForwardWarning =
    "Gmail forwarding requires a PRE-VERIFIED forwarding address; the filter create fails at "
    "the API if this address is not already verified (ADR \u00a73.3).";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

Value string_array(std::vector<std::string> items) {
  Value::Array a;
  a.reserve(items.size());
  for (auto& s : items) a.emplace_back(std::move(s));
  return Value(std::move(a));
}

}  // namespace

std::string role_to_provider_ref(const FolderRole& role) {
  switch (role.kind()) {
    case FolderRole::Kind::Inbox:
      return "INBOX";
    case FolderRole::Kind::Sent:
      return "SENT";
    case FolderRole::Kind::Drafts:
      return "DRAFT";  // Gmail's system label is singular
    case FolderRole::Kind::Spam:
      return "SPAM";
    case FolderRole::Kind::Trash:
      return "TRASH";
    case FolderRole::Kind::Archive:
      return "ARCHIVE";
    case FolderRole::Kind::All:
      return "ALL";
    case FolderRole::Kind::Custom:
      return role.name();
  }
  // Reached only when kind() holds none of the listed values. The switch has no default label, so
  // a compiler can point out a newly added role.
  return role.name();
}

Result<ProviderJson, ProviderError> rule_to_gmail_json(const MailRule& rule) {
  TRY(guard_non_empty(rule));
  const auto& c = rule.conditions;
  const auto& a = rule.actions;

  Value::Object criteria;
  std::vector<std::string> warnings;
  std::vector<std::string> query;

  // Copied because the domains are appended after the addresses. "@@d.example" loses both signs
  // and becomes "*@d.example"; a lone "@" leaves nothing and becomes "*@".
  std::vector<std::string> senders = c.from;
  for (const auto& domain : c.sender_domain) {
    std::string_view d = domain;
    while (d.starts_with('@')) d.remove_prefix(1);
    senders.push_back("*@" + std::string(d));
  }
  if (!senders.empty()) criteria.push_back({"from", join(senders, " OR ")});
  if (!c.to.empty()) criteria.push_back({"to", join(c.to, " OR ")});

  // Gmail's criteria hold one subject; more go into the query, each as its own term and
  // unescaped, as the host wrote it.
  if (c.subject_contains.size() == 1) {
    criteria.push_back({"subject", c.subject_contains.front()});
  } else {
    for (const auto& s : c.subject_contains) query.push_back("subject:(" + s + ")");
  }
  for (const auto& body : c.body_contains) {
    // A quote inside the text would end the phrase early, so quotes are dropped before the outer
    // pair is added: say "hi" becomes "say hi". A text made only of quotes still adds the empty
    // phrase "".
    std::string phrase = "\"";
    for (char ch : body) {
      if (ch != '"') phrase.push_back(ch);
    }
    phrase.push_back('"');
    query.push_back(std::move(phrase));
  }
  // Three states: an absent value adds nothing, true uses Gmail's own criterion, and false has to
  // be written as a negated query term.
  if (c.has_attachment) {
    if (*c.has_attachment) {
      criteria.push_back({"hasAttachment", true});
    } else {
      query.emplace_back("-has:attachment");
    }
  }
  if (c.importance) {
    // Low and normal both become -is:important, so the filter no longer tells them apart.
    query.emplace_back(*c.importance == MessageImportance::High ? "is:important" : "-is:important");
    warnings.emplace_back(kImportanceWarning);
  }
  if (!query.empty()) criteria.push_back({"query", join(query, " ")});

  Value::Object action;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  if (a.move_to_folder) {
    add.push_back(role_to_provider_ref(*a.move_to_folder));
    remove.emplace_back("INBOX");
    warnings.emplace_back(kMoveWarning);
  }
  if (a.add_label) add.push_back(role_to_provider_ref(*a.add_label));
  if (a.mark_read) remove.emplace_back("UNREAD");
  if (a.star) add.emplace_back("STARRED");
  // Together with a move this puts INBOX into the removal list a second time, and TRASH follows
  // the folder's label.
  if (a.delete_mail) {
    remove.emplace_back("INBOX");
    add.emplace_back("TRASH");
  }
  if (a.forward_to) {
    action.push_back({"forward", *a.forward_to});
    warnings.emplace_back(kForwardWarning);
  }
  // The backend reads filters back by these ids, so they stay as built (duplicates too).
  if (!add.empty()) action.push_back({"addLabelIds", string_array(std::move(add))});
  if (!remove.empty()) action.push_back({"removeLabelIds", string_array(std::move(remove))});

  Value::Object document;
  document.push_back({"criteria", sorted_object(std::move(criteria))});
  document.push_back({"action", sorted_object(std::move(action))});
  return make_provider_json(sorted_object(std::move(document)), std::move(warnings));
}

}  // namespace orlin::core
