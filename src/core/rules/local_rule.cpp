/*
 * Validates local rules, matches them against messages, turns their actions into mail tasks, and
 * reads and writes their JSON form. A message is first reduced to LocalMessageFacts;
 * local_rule_matches tests the conditions against those facts, and local_rule_tasks builds the
 * tasks for one message id. Neither of them calls validate_local_rule, so checking a rule before
 * it is used is up to the caller. The JSON readers depend on the order of the field tables at the
 * top.
 */
#include "core/rules/local_rule.h"

#include <array>

#include "core/text.h"
#include "core/json_fields.h"
#include "core/provider/headers.h"
#include "core/quarantine.h"
#include "core/rules/rule_record.h"

namespace orlin::core {
namespace {

using json::Error;
using json::FieldSpec;
using json::Presence;
using json::Value;

constexpr std::string_view kNoConditions =
    "local rule has no conditions \u2014 it would match EVERY message; refusing to save "
    "(fail-closed)";
constexpr std::string_view kNoActions =
    "local rule has no actions \u2014 nothing to do; refusing to save (fail-closed)";
constexpr std::string_view kMoveAndArchive =
    "local rule cannot both move to a folder and archive \u2014 pick one destination "
    "(ambiguous outcome refused, fail-closed)";
constexpr std::string_view kBlankMoveTarget =
    "local rule move target is an empty folder name; refusing to save (fail-closed)";

// read_local_rule_conditions receives the index of an entry in this table, not its name. Entries 0
// to 2 are left to the shared text reader, 3 is has_attachment and the default case takes list_id,
// so a reordered or added entry needs its case changed too.
constexpr std::array<FieldSpec, 5> kConditionFields = {{
    {"from", Presence::Defaulted},
    {"to", Presence::Defaulted},
    {"subject_contains", Presence::Defaulted},
    {"has_attachment", Presence::Defaulted},
    {"list_id", Presence::Defaulted},
}};

// The cases in read_local_rule_actions follow this order. The last entry is handled by the default
// case, so a field appended here would be read into archive until it gets a case of its own.
constexpr std::array<FieldSpec, 5> kActionFields = {{
    {"move_to_folder", Presence::Defaulted},
    {"add_label", Presence::Defaulted},
    {"flag", Presence::Defaulted},
    {"mark_read", Presence::Defaulted},
    {"archive", Presence::Defaulted},
}};

// `id` may be null but holds its slot: an array must carry at least [id, name].
constexpr std::array<FieldSpec, 6> kRuleFields = {{
    {"id", Presence::Optional},
    {"name", Presence::Required},
    {"enabled", Presence::Defaulted},
    {"position", Presence::Defaulted},
    {"conditions", Presence::Defaulted},
    {"actions", Presence::Defaulted},
}};

// The form in which addresses and fragments are compared.
std::string fold(std::string_view s) { return ascii_lower(trim_white_space(s)); }

Result<void, ProviderError> refuse(std::string_view text) {
  return fail(ProviderError::unsupported(std::string(text)));
}

}  // namespace

// Copies the parts of a message that conditions look at. To and cc go into one list, so a "to"
// condition also matches someone who was only copied in. Inline attachments count as attachments,
// so a message with just an embedded image has one.
LocalMessageFacts local_message_facts(const Message& m) {
  LocalMessageFacts f;
  f.message_id = m.message_id;
  f.from = m.from.email;
  f.recipients.reserve(m.to.size() + m.cc.size());
  for (const auto& a : m.to) f.recipients.push_back(a.email);
  for (const auto& a : m.cc) f.recipients.push_back(a.email);
  f.subject = m.subject;
  f.list_id = m.list_id;
  f.has_attachment = !m.attachments.empty() || !m.inline_attachments.empty();
  return f;
}

// Returns the first refusal found: conditions before actions, and the move before the label.
// has_attachment counts as a condition when it is present, even if it is false.
Result<void, ProviderError> validate_local_rule(const LocalRule& rule) {
  const auto& c = rule.conditions;
  const auto& a = rule.actions;
  // Only emptiness counts here: blank entries never match, so such a rule is harmless.
  if (c.from.empty() && c.to.empty() && c.subject_contains.empty() && c.list_id.empty() &&
      !c.has_attachment) {
    return refuse(kNoConditions);
  }
  if (a.move_to_folder) {
    if (a.archive) return refuse(kMoveAndArchive);
    // Asked before the blank check, so when both would refuse, this text is the one returned.
    if (auto refusal = local_rule_refusal(rule)) return refuse(*refusal);
    // A name made only of white space, such as "  ", counts as empty.
    if (trim_white_space(*a.move_to_folder).empty()) return refuse(kBlankMoveTarget);
    return {};
  }
  if (a.add_label) {
    if (auto refusal = local_rule_refusal(rule)) return refuse(*refusal);
    return {};
  }
  if (a.flag || a.mark_read || a.archive) return {};
  return refuse(kNoActions);
}

// Brings list ids to one form: " < News.Example > " becomes "news.example". The first trim exposes
// the outer brackets to the loops, and the second removes blanks that stood just inside them.
// Brackets in the middle of the text stay.
std::string norm_list_id(std::string_view id) {
  auto s = trim_white_space(id);
  while (s.starts_with('<') || s.starts_with('>')) s.remove_prefix(1);
  while (s.ends_with('<') || s.ends_with('>')) s.remove_suffix(1);
  return ascii_lower(trim_white_space(s));
}

// Condition groups are combined with AND, the entries within a group with OR. An empty group is
// skipped, so conditions with nothing set match every message; validate_local_rule refuses such a
// rule.
bool local_rule_matches(const LocalRuleConditions& c, const LocalMessageFacts& facts) {
  if (!c.from.empty()) {
    const auto sender = fold(facts.from);
    bool hit = false;
    for (const auto& e : c.from) hit = hit || fold(e) == sender;
    if (!hit) return false;
  }
  if (!c.to.empty()) {
    // Folded once up front, since every recipient is compared with the whole list.
    std::vector<std::string> wanted;
    wanted.reserve(c.to.size());
    for (const auto& e : c.to) wanted.push_back(fold(e));
    bool hit = false;
    for (const auto& r : facts.recipients) {
      const auto folded = fold(r);
      for (const auto& w : wanted) hit = hit || folded == w;
    }
    if (!hit) return false;
  }
  if (!c.subject_contains.empty()) {
    // The subject itself is not trimmed: a fragment may start with a blank inside it.
    const auto subject = ascii_lower(facts.subject.value_or(""));
    bool hit = false;
    for (const auto& e : c.subject_contains) {
      const auto fragment = fold(e);
      // find() reports an empty fragment at position 0 of any string, so without this skip one
      // blank entry would match every subject. A missing subject is treated as empty, and no
      // remaining fragment can be found in it.
      if (fragment.empty()) continue;
      hit = hit || subject.find(fragment) != std::string::npos;
    }
    if (!hit) return false;
  }
  // A condition of false asks for messages without attachments; only an absent condition accepts
  // both.
  if (c.has_attachment && *c.has_attachment != facts.has_attachment) return false;
  if (!c.list_id.empty()) {
    // A message that carries no list id cannot meet a list condition, whatever the entries are.
    if (!facts.list_id) return false;
    const auto id = norm_list_id(*facts.list_id);
    bool hit = false;
    for (const auto& e : c.list_id) hit = hit || norm_list_id(e) == id;
    if (!hit) return false;
  }
  return true;
}

// The order is fixed: read state, star and label come before the tasks that take the message
// elsewhere. Each task carries the same message id. Archive and move are not exclusive here and
// would both be listed; validate_local_rule is what refuses that pair.
std::vector<MailTask> local_rule_tasks(const LocalRuleActions& a, MessageId message_id) {
  std::vector<MailTask> tasks;
  // The flag is inverted: marking as read means setting unread to false.
  if (a.mark_read) tasks.emplace_back(mail_task::SetUnread{message_id, false});
  if (a.flag) tasks.emplace_back(mail_task::SetStarred{message_id, true});
  if (a.add_label) tasks.emplace_back(mail_task::AddLabel{message_id, *a.add_label});
  if (a.archive) tasks.emplace_back(mail_task::Archive{message_id});
  if (a.move_to_folder) {
    // The folder name as stored: a name such as "Inbox" is a custom folder, not the role.
    tasks.emplace_back(
        mail_task::Move{message_id, FolderRole::custom(*a.move_to_folder), std::nullopt});
  }
  return tasks;
}

// begin_conditions opens the object and this function closes it, so the two fields in between land
// beside the ones already written.
void write_json(json::Writer& w, const LocalRuleConditions& v) {
  rule_record::begin_conditions(w, v);
  w.field_if("has_attachment", v.has_attachment);
  rule_record::put_list_if(w, "list_id", v.list_id);
  w.end_object();
}

void write_json(json::Writer& w, const LocalRuleActions& v) {
  w.begin_object();
  w.field_if("move_to_folder", v.move_to_folder);
  if (v.add_label) {
    w.key("add_label");
    write_json(w, *v.add_label);
  }
  // The three flags are written even when false, unlike the label above, whose key appears only
  // when it is set.
  w.field("flag", v.flag);
  w.field("mark_read", v.mark_read);
  w.field("archive", v.archive);
  w.end_object();
}

void write_json(json::Writer& w, const LocalRule& v) {
  // The shared writer handles what rule kinds have in common; the callback supplies position, the
  // field specific to this one.
  rule_record::write_rule(w, v, [&v](json::Writer& out) { out.field("position", v.position); });
}

Result<LocalRuleConditions, Error> read_local_rule_conditions(const Value& v) {
  LocalRuleConditions out;
  TRY(json::read_record(v, "struct LocalRuleConditions", kConditionFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          // Two outcomes are told apart here: an error leaves the callback through
                          // TRY, while true means the shared reader has stored the field. Without
                          // the early return a "from" list would fall into the default case and
                          // overwrite list_id.
                          if (TRY(rule_record::read_text_condition(i, f, out))) return {};
                          switch (i) {
                            case 3:
                              out.has_attachment =
                                  TRY(json::read_optional<bool>(f, json::read_bool));
                              break;
                            default:
                              out.list_id = TRY(json::read_string_seq(f));
                              break;
                          }
                          return {};
                        }));
  return out;
}

Result<LocalRuleActions, Error> read_local_rule_actions(const Value& v) {
  LocalRuleActions out;
  TRY(json::read_record(v, "struct LocalRuleActions", kActionFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          switch (i) {
                            case 0:
                              out.move_to_folder =
                                  TRY(json::read_optional<std::string>(f, json::read_string));
                              break;
                            case 1:
                              // The label is read as a folder role, whereas the move target above
                              // is a plain string. local_rule_tasks relies on this difference when
                              // it wraps only the move target in a custom role.
                              out.add_label =
                                  TRY(json::read_optional<FolderRole>(f, read_folder_role));
                              break;
                            case 2:
                              out.flag = TRY(json::read_bool(f));
                              break;
                            case 3:
                              out.mark_read = TRY(json::read_bool(f));
                              break;
                            default:
                              out.archive = TRY(json::read_bool(f));
                              break;
                          }
                          return {};
                        }));
  return out;
}

Result<LocalRule, Error> read_local_rule(const Value& v) {
  // The shared reader gets what is particular to this record: an id that is an optional integer,
  // the position member with its own reader, and the two nested readers above.
  return rule_record::read_rule<LocalRule>(
      v, "struct LocalRule", kRuleFields,
      [](const Value& f) { return json::read_optional<std::int64_t>(f, json::read_i64); },
      &LocalRule::position, [](const Value& f) { return json::read_i64(f); },
      read_local_rule_conditions, read_local_rule_actions);
}

}  // namespace orlin::core
