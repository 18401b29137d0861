// Inbox message rules and automatic replies: the mailbox settings a Graph account keeps
// on the server.

#include <limits>
#include <string>

#include "core/rules/graph_rule.h"
#include "core/settings/ooo_provider.h"
#include "graph/backend.h"
#include "graph/model.h"
#include "mime/utf8.h"

namespace orlin::graph {

using core::MailRule;
using core::ProviderError;
using core::json::Value;
using rest::HttpMethod;
using rest::graph::HttpRequest;

namespace {

constexpr std::string_view kRulesPath = "/mailFolders/inbox/messageRules";
// Counted in bytes of the answer as JSON text. An answer of exactly this size is still quoted
// whole.
constexpr std::size_t kShapeQuoteBytes = 200;

// Null conditions, a missing key and a value that is not an array all give an empty list. Elements
// that are not strings are skipped, so ["a",5,"b"] yields "a" and "b".
std::vector<std::string> strings_of(const Value* conditions, std::string_view key) {
  std::vector<std::string> out;
  const auto* list = conditions ? array_member(*conditions, key) : nullptr;
  if (!list) return out;
  for (const auto& v : *list) {
    if (const std::string* s = v.as_string()) out.push_back(*s);
  }
  return out;
}

// Absent and mistyped values look the same to the caller: a text such as "yes" gives nullopt, and
// the caller picks the default.
std::optional<bool> bool_of(const Value* object, std::string_view key) {
  const Value* v = object ? member(*object, key) : nullptr;
  const bool* b = v ? std::get_if<bool>(&v->v) : nullptr;
  return b ? std::optional<bool>(*b) : std::nullopt;
}

// Never fails: each field is read on its own, and one that is missing or mistyped leaves its
// default, so one odd rule cannot spoil a whole listing. Conditions not read here, such as
// "importance", do not reach the MailRule.
MailRule rule_from_graph(const Value& g) {
  MailRule r;
  if (const std::string* id = string_member(g, "id")) r.id = *id;
  const std::string* name = string_member(g, "displayName");
  r.name = name ? *name : std::string("rule");
  r.enabled = bool_of(&g, "isEnabled").value_or(true);
  // A whole number may be held as unsigned or signed, so both are tried. A fraction such as 2.5
  // matches neither and leaves the sequence at its default.
  if (const Value* seq = member(g, "sequence")) {
    if (const auto* u = std::get_if<std::uint64_t>(&seq->v)) {
      // A larger value would turn negative in the cast, so 18446744073709551615 is dropped
      // instead.
      if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        r.sequence = static_cast<std::int64_t>(*u);
    } else if (const auto* i = std::get_if<std::int64_t>(&seq->v)) {
      r.sequence = *i;
    }
  }
  const Value* conditions = member(g, "conditions");
  r.conditions.from = strings_of(conditions, "senderContains");
  r.conditions.to = strings_of(conditions, "recipientContains");
  r.conditions.subject_contains = strings_of(conditions, "subjectContains");
  r.conditions.body_contains = strings_of(conditions, "bodyContains");
  r.conditions.has_attachment = bool_of(conditions, "hasAttachments");
  const Value* actions = member(g, "actions");
  // The server's folder id is kept as it came, without a lookup that would turn it back into a
  // name or a well-known role.
  if (const std::string* folder = actions ? string_member(*actions, "moveToFolder") : nullptr)
    r.actions.move_to_folder = core::FolderRole::custom(*folder);
  r.actions.mark_read = bool_of(actions, "markAsRead").value_or(false);
  r.actions.delete_mail = bool_of(actions, "delete").value_or(false);
  return r;
}

// A rule id as one path segment; ids that would stand as dot segments name no rule.
Result<std::string, ProviderError> rule_path_id(std::string_view id) {
  // An empty id would leave the DELETE path ending in the slash after the collection, so it is
  // refused here too, before any request is built.
  if (id.empty() || id == "." || id == "..") {
    return fail(ProviderError::pre_transport("Graph rule id " + core::json::quote_debug(id) +
                                             " cannot name a rule (fail-closed; nothing was "
                                             "sent)"));
  }
  // Encoding keeps the id within one segment: "AQ/==" becomes "AQ%2F%3D%3D", so its slash does not
  // split the path.
  return url_encode(id);
}

}  // namespace

// A missing "value" array is an error, so that an unexpected answer is not taken for a mailbox
// without rules. An empty array is a valid, empty listing.
Result<std::vector<MailRule>, ProviderError> parse_graph_rules(const Value& answer) {
  const auto* values = array_member(answer, "value");
  if (!values) {
    const std::string text = core::json::to_text(answer);
    std::string shown = text;
    if (text.size() > kShapeQuoteBytes) {
      shown = std::string(mime::utf8_prefix(text, kShapeQuoteBytes)) + "\u2026 (" +
              std::to_string(text.size()) + " bytes)";
    }
    return fail(ProviderError::remote(
        "unexpected messageRules response shape (no \"value\" array): " + shown));
  }
  std::vector<MailRule> out;
  for (const auto& g : *values) out.push_back(rule_from_graph(g));
  return out;
}

core::ProviderOp<std::vector<MailRule>> GraphBackend::list_rules() {
  CO_TRY(auto answer, co_await get_scoped(std::string(kRulesPath)));
  co_return parse_graph_rules(answer);
}

// Translation comes first and the folder lookup second, so a failure in either ends the call
// before the POST. The result is the caller's rule with the server's id, plus the translation's
// warnings.
core::ProviderOp<core::CreatedRule> GraphBackend::create_rule(MailRule rule) {
  CO_TRY(auto translated, core::rule_to_graph_json(rule));
  Value body = std::move(translated.json);
  // The translated body still carries the move target as the rule named it. This loop swaps it in
  // place for something Graph can address.
  if (auto* members = std::get_if<Value::Object>(&body.v)) {
    for (auto& [key, actions] : *members) {
      if (key != "actions") continue;
      auto* action_members = std::get_if<Value::Object>(&actions.v);
      if (!action_members) continue;
      for (auto& [name, value] : *action_members) {
        const std::string* target = name == "moveToFolder" ? value.as_string() : nullptr;
        if (!target) continue;
        // A well-known folder is sent by its fixed name, which saves the lookup that a custom
        // folder needs.
        if (auto wk = graph_wellknown_folder(*target)) {
          value = Value(*wk);
        } else {
          CO_TRY(auto id, co_await resolve_custom_folder_id(*target));
          value = Value(std::move(id));
        }
      }
    }
  }
  auto request = HttpRequest::make(HttpMethod::Post, root_ + std::string(kRulesPath));
  request.json_body = std::move(body);
  // Made once: a repeated POST after an answer that was lost would leave two rules.
  CO_TRY(auto answer, co_await send_create_once(std::move(request)));
  // The status is checked here because send_create_once hands back the answer itself, even for a
  // refusal.
  if (answer.status == 403) co_return fail(graph_scope_unsupported());
  CO_TRY(auto created, parse_json_response(answer));
  const std::string* id = string_member(created, "id");
  // A missing id is no failure, since the POST has already been accepted. Any id the caller had
  // set is overwritten either way.
  rule.id = id ? std::optional<std::string>(*id) : std::nullopt;
  co_return core::CreatedRule{std::move(rule), std::move(translated.warnings), translated.lossy};
}

core::ProviderOp<void> GraphBackend::delete_rule(std::string rule_id) {
  CO_TRY(auto id, rule_path_id(rule_id));
  co_return co_await send_scoped_mutation(
      HttpRequest::make(HttpMethod::Delete, root_ + std::string(kRulesPath) + "/" + id));
}

core::ProviderOp<core::OutOfOffice> GraphBackend::get_out_of_office() {
  CO_TRY(auto answer, co_await get_scoped("/mailboxSettings/automaticRepliesSetting"));
  co_return core::ooo_from_graph_json(answer);
}

core::ProviderOp<void> GraphBackend::set_out_of_office(core::OutOfOffice out_of_office) {
  // Settings that cannot be translated end the call here, before a request exists.
  CO_TRY(auto body, core::ooo_to_graph_json(out_of_office));
  auto request = HttpRequest::make(HttpMethod::Patch, root_ + "/mailboxSettings");
  request.json_body = std::move(body);
  co_return co_await send_scoped_mutation(std::move(request));
}

}  // namespace orlin::graph
