/*
 * Converts server rules between records and JSON, refuses rules too empty to send, and builds the
 * sorted, warning-carrying documents that backends hand back. Reading is driven by field tables:
 * the reader finds a field's position in its table and passes that index to a callback, which
 * stores the value. The order of a table, the case numbers of its callback and the array form
 * therefore have to change together. The outer rule and the leading text conditions are delegated
 * to `rule_record`, and this code adds the fields that remain.
 */
#include "core/rules/mail_rule.h"

#include <array>
#include <utility>

#include "core/json_fields.h"
#include "core/record_io.h"
#include "core/rules/rule_record.h"

namespace orlin::core {
using wire::read_optional_string;
namespace {

using json::Error;
using json::FieldSpec;
using json::Presence;
using json::Value;

// Every key of the two nested records may be missing, in objects and at the end of arrays.
constexpr std::array<FieldSpec, 7> kConditionFields = {{
    {"from", Presence::Defaulted},
    {"to", Presence::Defaulted},
    {"subject_contains", Presence::Defaulted},
    {"body_contains", Presence::Defaulted},
    {"sender_domain", Presence::Defaulted},
    {"has_attachment", Presence::Defaulted},
    {"importance", Presence::Defaulted},
}};

// A field's place here is both its slot in the array form and the index `read_rule_actions`
// switches on: mark_read is 2, and delete, the last at 5, lands in the default branch. Inserting
// an entry shifts every later case.
constexpr std::array<FieldSpec, 6> kActionFields = {{
    {"move_to_folder", Presence::Defaulted},
    {"add_label", Presence::Defaulted},
    {"mark_read", Presence::Defaulted},
    {"star", Presence::Defaulted},
    {"forward_to", Presence::Defaulted},
    {"delete", Presence::Defaulted},
}};

// `id` is optional but holds its slot in the array form: an array must carry [id, name].
constexpr std::array<FieldSpec, 6> kRuleFields = {{
    {"id", Presence::Optional},
    {"name", Presence::Required},
    {"enabled", Presence::Defaulted},
    {"sequence", Presence::Defaulted},
    {"conditions", Presence::Defaulted},
    {"actions", Presence::Defaulted},
}};

// For optionals whose type has its own `write_json`, such as a folder role or an importance. An
// absent value writes neither key nor null.
template <class T>
void put_if(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.key(key);
  write_json(w, *v);
}

}  // namespace

// The two optionals are tested for presence, not value, so has_attachment holding false makes the
// set non-empty.
bool RuleConditions::empty() const {
  return from.empty() && to.empty() && subject_contains.empty() && body_contains.empty() &&
         sender_domain.empty() && !has_attachment && !importance;
}

// The booleans are plain values here, so false means no action. forward_to is tested for presence,
// which is why an empty address still counts.
bool RuleActions::empty() const {
  return !move_to_folder && !add_label && !forward_to && !mark_read && !star && !delete_mail;
}

ProviderJson make_provider_json(json::Value document, std::vector<std::string> warnings) {
  // Must be computed before the return, which moves `warnings` away.
  const bool lossy = !warnings.empty();
  return ProviderJson{std::move(document), std::move(warnings), lossy};
}

json::Value sorted_object(json::Value::Object members) {
  // Insertion sort: documents have a handful of keys, and it keeps equal keys in order
  // (std::stable_sort warns about a deprecated buffer with this standard library).
  for (std::size_t i = 1; i < members.size(); ++i) {
    // Moves member i left past every larger key. The strict comparison stops at an equal key,
    // which is what keeps duplicates in order. With b, c, a the last round swaps a with c and then
    // with b. Lists of zero or one member skip both loops.
    for (std::size_t j = i; j > 0 && members[j].key < members[j - 1].key; --j) {
      std::swap(members[j], members[j - 1]);
    }
  }
  return json::Value(std::move(members));
}

// Reading does not apply this check: a rule with only a name reads successfully and is refused
// here, with the conditions text, since that test comes first.
Result<void, ProviderError> guard_non_empty(const MailRule& rule) {
  if (rule.conditions.empty()) {
    return fail(ProviderError::unsupported(
        "rule has no conditions \u2014 it would match EVERY message; refusing to create "
        "(fail-closed)"));
  }
  if (rule.actions.empty()) {
    return fail(ProviderError::unsupported(
        "rule has no actions \u2014 nothing to do; refusing to create (fail-closed)"));
  }
  return {};
}

// `begin_conditions` opens the object and writes from, to and subject_contains; the object stays
// open for the fields below and is closed here. The order of the calls is the order of the keys.
void write_json(json::Writer& w, const RuleConditions& v) {
  rule_record::begin_conditions(w, v);
  rule_record::put_list_if(w, "body_contains", v.body_contains);
  rule_record::put_list_if(w, "sender_domain", v.sender_domain);
  w.field_if("has_attachment", v.has_attachment);
  put_if(w, "importance", v.importance);
  w.end_object();
}

// `field` writes a boolean even when it is false, so default actions come out as three false keys
// and not as `{}`.
void write_json(json::Writer& w, const RuleActions& v) {
  w.begin_object();
  put_if(w, "move_to_folder", v.move_to_folder);
  put_if(w, "add_label", v.add_label);
  w.field("mark_read", v.mark_read);
  w.field("star", v.star);
  w.field_if("forward_to", v.forward_to);
  w.field("delete", v.delete_mail);
  w.end_object();
}

// The callback supplies sequence, which goes between enabled and conditions and is left out when
// absent.
void write_json(json::Writer& w, const MailRule& v) {
  rule_record::write_rule(w, v, [&v](json::Writer& out) { out.field_if("sequence", v.sequence); });
}

Result<RuleConditions, Error> read_rule_conditions(const Value& v) {
  RuleConditions out;
  TRY(json::read_record(v, "struct RuleConditions", kConditionFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          // True means the field was one of the text conditions at index 0 to 2
                          // and is already stored, so the callback is done. A read error leaves
                          // through TRY instead.
                          if (TRY(rule_record::read_text_condition(i, f, out))) return {};
                          switch (i) {
                            case 3:
                              out.body_contains = TRY(json::read_string_seq(f));
                              break;
                            case 4:
                              out.sender_domain = TRY(json::read_string_seq(f));
                              break;
                            case 5:
                              // The optional reader turns null into absent; the list fields above
                              // refuse null.
                              out.has_attachment =
                                  TRY(json::read_optional<bool>(f, json::read_bool));
                              break;
                            // Index 6, importance, is the only one left. A field added to the
                            // table without its own case would be read as an importance.
                            default:
                              out.importance = TRY(json::read_optional<MessageImportance>(
                                  f, read_message_importance));
                              break;
                          }
                          return {};
                        }));
  return out;
}

Result<RuleActions, Error> read_rule_actions(const Value& v) {
  RuleActions out;
  TRY(json::read_record(v, "struct RuleActions", kActionFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          switch (i) {
                            case 0:
                              out.move_to_folder =
                                  TRY(json::read_optional<FolderRole>(f, read_folder_role));
                              break;
                            case 1:
                              out.add_label =
                                  TRY(json::read_optional<FolderRole>(f, read_folder_role));
                              break;
                            case 2:
                              // Read as a plain boolean, so null is an error here, unlike for the
                              // folder, label and forward fields.
                              out.mark_read = TRY(json::read_bool(f));
                              break;
                            case 3:
                              out.star = TRY(json::read_bool(f));
                              break;
                            case 4:
                              out.forward_to = TRY(read_optional_string(f));
                              break;
                            default:
                              out.delete_mail = TRY(json::read_bool(f));
                              break;
                          }
                          return {};
                        }));
  return out;
}

// Supplies what is particular to a server rule: the id is an optional string, and the extra member
// is sequence, where null or a missing value leaves it absent. The nested records go to the two
// readers above.
Result<MailRule, Error> read_mail_rule(const Value& v) {
  return rule_record::read_rule<MailRule>(
      v, "struct MailRule", kRuleFields, [](const Value& f) { return read_optional_string(f); },
      &MailRule::sequence,
      [](const Value& f) { return json::read_optional<std::int64_t>(f, json::read_i64); },
      read_rule_conditions, read_rule_actions);
}

}  // namespace orlin::core
