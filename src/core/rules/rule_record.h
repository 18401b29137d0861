#pragma once
// What the two rule families share in their wire form. A local rule and a provider's mail
// rule are the same record (id, name, enabled, an order key, conditions, actions, in that
// slot order) and their conditions open with the same three text lists; they differ in the
// id's and the order key's types and in the rest of the nested records. Internal to the
// rule readers and writers.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fields.h"

namespace orlin::core::rule_record {

// Writes a list only when it holds something: an empty list and a missing one read the same.
inline void put_list_if(json::Writer& w, std::string_view key,
                        const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.key(key);
  w.begin_array();
  for (const auto& e : list) w.value(e);
  w.end_array();
}

// Opens a conditions object with the text lists both families start with.
template <class Conditions>
void begin_conditions(json::Writer& w, const Conditions& v) {
  w.begin_object();
  put_list_if(w, "from", v.from);
  put_list_if(w, "to", v.to);
  put_list_if(w, "subject_contains", v.subject_contains);
}

// Reads the field at `index` into `out` when it is one of those three lists (slots 0 to 2 of
// both condition records); false for any other slot, which the caller reads itself.
template <class Conditions>
Result<bool, json::Error> read_text_condition(std::size_t index, const json::Value& f,
                                              Conditions& out) {
  std::vector<std::string>* list = index == 0   ? &out.from
                                   : index == 1 ? &out.to
                                   : index == 2 ? &out.subject_contains
                                                : nullptr;
  if (list == nullptr) return false;
  *list = TRY(json::read_string_seq(f));
  return true;
}

// Writes the whole rule; `write_order` writes the order key between `enabled` and the
// conditions (`write_json` of the nested records is found beside the rule's own type).
template <class Rule, class WriteOrder>
void write_rule(json::Writer& w, const Rule& v, WriteOrder write_order) {
  w.begin_object();
  w.field_if("id", v.id);
  w.field("name", v.name);
  w.field("enabled", v.enabled);
  write_order(w);
  w.key("conditions");
  write_json(w, v.conditions);
  w.key("actions");
  write_json(w, v.actions);
  w.end_object();
}

// Reads the whole rule; the callables read the slots whose types differ, and `order` names
// the rule's order key.
template <class Rule, class Order, class ReadId, class ReadOrder, class ReadConditions,
          class ReadActions>
Result<Rule, json::Error> read_rule(const json::Value& v, std::string_view what,
                                    std::span<const json::FieldSpec> fields, ReadId read_id,
                                    Order Rule::*order, ReadOrder read_order,
                                    ReadConditions read_conditions, ReadActions read_actions) {
  Rule out;
  TRY(json::read_record(v, what, fields,
                        [&](std::size_t i, const json::Value& f) -> Result<void, json::Error> {
                          switch (i) {
                            case 0:
                              out.id = TRY(read_id(f));
                              break;
                            case 1:
                              out.name = TRY(json::read_string(f));
                              break;
                            case 2:
                              out.enabled = TRY(json::read_bool(f));
                              break;
                            case 3:
                              out.*order = TRY(read_order(f));
                              break;
                            case 4:
                              out.conditions = TRY(read_conditions(f));
                              break;
                            default:
                              out.actions = TRY(read_actions(f));
                              break;
                          }
                          return {};
                        }));
  return out;
}

}  // namespace orlin::core::rule_record
