/*
 * Converts a MailTask to JSON and back from one table, in which each variant alternative lists its
 * fields as a key and a member pointer. Writers visit the variant, put "op" first and then walk
 * that list, using emit for text and put for a value tree. Reading lets json::read_tagged find the
 * case, whose index selects a read_case instance, and the JSON reader then hands back field
 * positions that read_nth maps to members. Op names, readers and variant indexes share the order
 * of alternatives in MailTask, so reordering them changes what a numeric "op" means.
 */
#include "core/provider/task.h"

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json_fields.h"

namespace orlin::core {
namespace {

using json::Error;
using json::FieldSpec;
using json::Presence;
using json::Value;
using namespace mail_task;

// ---- the declarative table: per case its name in messages and its fields in order ----

template <class C, class M>
struct Field {
  using type = M;
  // Both template arguments are deduced from the member pointer: Field{"to", &Move::to} becomes
  // Field<Move, FolderRole>. The member type kept in `type` later decides whether the field is
  // required.
  constexpr Field(std::string_view n, M C::*m) : name(n), member(m) {}
  std::string_view name;
  M C::*member;
};

// Left undefined on purpose of the table: an alternative added to MailTask without its own
// specialisation does not compile. The order inside kFields is part of the format, being both the
// order of written keys and the positions in the array form.
template <class C>
struct Case;

template <>
struct Case<SetUnread> {
  static constexpr std::string_view kWhat = "struct variant MailTask::SetUnread";
  static constexpr std::tuple kFields{Field{"message_id", &SetUnread::message_id},
                                      Field{"unread", &SetUnread::unread}};
};
template <>
struct Case<SetStarred> {
  static constexpr std::string_view kWhat = "struct variant MailTask::SetStarred";
  static constexpr std::tuple kFields{Field{"message_id", &SetStarred::message_id},
                                      Field{"starred", &SetStarred::starred}};
};
template <>
struct Case<AddLabel> {
  static constexpr std::string_view kWhat = "struct variant MailTask::AddLabel";
  static constexpr std::tuple kFields{Field{"message_id", &AddLabel::message_id},
                                      Field{"label", &AddLabel::label}};
};
template <>
struct Case<RemoveLabel> {
  static constexpr std::string_view kWhat = "struct variant MailTask::RemoveLabel";
  static constexpr std::tuple kFields{Field{"message_id", &RemoveLabel::message_id},
                                      Field{"label", &RemoveLabel::label}};
};
template <>
struct Case<Archive> {
  static constexpr std::string_view kWhat = "struct variant MailTask::Archive";
  static constexpr std::tuple kFields{Field{"message_id", &Archive::message_id}};
};
template <>
struct Case<Move> {
  static constexpr std::string_view kWhat = "struct variant MailTask::Move";
  // `from` must stay last, because only trailing elements can be left off an array. The positions
  // are message_id 0, to 1 and from 2, so an array that stops after `to` leaves `from` absent.
  static constexpr std::tuple kFields{Field{"message_id", &Move::message_id},
                                      Field{"to", &Move::to}, Field{"from", &Move::from}};
};
template <>
struct Case<SaveDraft> {
  static constexpr std::string_view kWhat = "struct variant MailTask::SaveDraft";
  static constexpr std::tuple kFields{Field{"draft_id", &SaveDraft::draft_id},
                                      Field{"rfc822", &SaveDraft::rfc822},
                                      Field{"from_identity", &SaveDraft::from_identity}};
};
template <>
struct Case<SendDraft> {
  static constexpr std::string_view kWhat = "struct variant MailTask::SendDraft";
  static constexpr std::tuple kFields{Field{"draft_id", &SendDraft::draft_id},
                                      Field{"intent", &SendDraft::intent}};
};
template <>
struct Case<DiscardDraft> {
  static constexpr std::string_view kWhat = "struct variant MailTask::DiscardDraft";
  static constexpr std::tuple kFields{Field{"draft_id", &DiscardDraft::draft_id}};
};
template <>
struct Case<EmptyTrash> {
  // There is no kWhat because read_case returns for this case before it would need one. The empty
  // tuple is still required: the writers expand it to nothing and produce just
  // {"op":"empty_trash"}.
  static constexpr std::tuple<> kFields{};
};
template <>
struct Case<CreateFolder> {
  static constexpr std::string_view kWhat = "struct variant MailTask::CreateFolder";
  static constexpr std::tuple kFields{Field{"name", &CreateFolder::name},
                                      Field{"parent", &CreateFolder::parent}};
};
template <>
struct Case<RenameFolder> {
  static constexpr std::string_view kWhat = "struct variant MailTask::RenameFolder";
  static constexpr std::tuple kFields{Field{"key", &RenameFolder::key},
                                      Field{"new_name", &RenameFolder::new_name}};
};
template <>
struct Case<DeleteFolder> {
  static constexpr std::string_view kWhat = "struct variant MailTask::DeleteFolder";
  static constexpr std::tuple kFields{Field{"key", &DeleteFolder::key}};
};
template <>
struct Case<SetFocusedOverride> {
  static constexpr std::string_view kWhat = "struct variant MailTask::SetFocusedOverride";
  static constexpr std::tuple kFields{Field{"sender_address", &SetFocusedOverride::sender_address},
                                      Field{"focused", &SetFocusedOverride::focused}};
};

template <class V>
struct OpNames;
// The partial specialisation unpacks the variant's alternatives, so kNames[i] is the tag of
// alternative i. Index 5, for example, is "move".
template <class... Ts>
struct OpNames<std::variant<Ts...>> {
  static constexpr std::array<std::string_view, sizeof...(Ts)> kNames{Ts::kTag...};
};
constexpr auto kOpNames = OpNames<MailTask>::kNames;

// Every optional field is the last of its case and may be left off the array form.
template <class M>
constexpr Presence kPresence = Presence::Required;
// Presence follows from the member's type alone. Declaring a member std::optional is what makes it
// omittable, with no separate flag in the table to keep in step.
template <class M>
constexpr Presence kPresence<std::optional<M>> = Presence::Defaulted;

// Drops the member pointers, whose types differ, to get a uniform array for the JSON reader.
// Position i stays the same field as in the tuple, which read_nth relies on. Move gives Required,
// Required, Defaulted.
template <class Tuple>
constexpr auto field_specs(const Tuple& fields) {
  return std::apply(
      [](const auto&... f) {
        return std::array<FieldSpec, sizeof...(f)>{
            FieldSpec{f.name, kPresence<typename std::decay_t<decltype(f)>::type>}...};
      },
      fields);
}

// ---- one value per field type ----
// Of the optional fields, `from_identity` is always written (null when absent); `from`
// and `parent` are left out when absent.

void emit(json::Writer& w, std::string_view key, const MessageId& v) {
  w.key(key);
  write_json(w, v);
}
void emit(json::Writer& w, std::string_view key, const std::string& v) { w.field(key, v); }
void emit(json::Writer& w, std::string_view key, bool v) { w.field(key, v); }
void emit(json::Writer& w, std::string_view key, const FolderRole& v) {
  w.key(key);
  write_json(w, v);
}
void emit(json::Writer& w, std::string_view key, const std::optional<FolderRole>& v) {
  // The dereferenced value selects the plain FolderRole overload, which writes the key. An absent
  // role therefore leaves no key behind.
  if (v) emit(w, key, *v);
}
void emit(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.field_if(key, v);
}
void emit(json::Writer& w, std::string_view key, const std::optional<EmailAddress>& v) {
  w.key(key);
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}

void put(Value::Object& o, std::string_view key, Value v) {
  // The overloads below end up here. Entries are appended without looking for an existing key, so
  // the object keeps the order of the calls.
  o.push_back({std::string(key), std::move(v)});
}
void put(Value::Object& o, std::string_view key, const MessageId& v) { put(o, key, Value(v.text)); }
void put(Value::Object& o, std::string_view key, const std::string& v) { put(o, key, Value(v)); }
void put(Value::Object& o, std::string_view key, bool v) { put(o, key, Value(v)); }
void put(Value::Object& o, std::string_view key, const FolderRole& v) {
  put(o, key, to_json_value(v));
}
void put(Value::Object& o, std::string_view key, const std::optional<FolderRole>& v) {
  if (v) put(o, key, *v);
}
void put(Value::Object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) put(o, key, *v);
}
void put(Value::Object& o, std::string_view key, const std::optional<EmailAddress>& v) {
  // Keeps the key with a null when there is no address, matching emit, so the text and tree forms
  // carry the same keys.
  put(o, key, v ? to_json_value(*v) : Value(nullptr));
}

Result<void, Error> read_into(MessageId& out, const Value& v) {
  // TRY leaves the function on an error, so `out` is assigned only after a successful read. The
  // other read_into overloads work the same way, and overload resolution on the member's type
  // picks among them.
  out = TRY(read_text_id<MessageId>(v));
  return {};
}
Result<void, Error> read_into(std::string& out, const Value& v) {
  out = TRY(json::read_string(v));
  return {};
}
Result<void, Error> read_into(bool& out, const Value& v) {
  out = TRY(json::read_bool(v));
  return {};
}
Result<void, Error> read_into(FolderRole& out, const Value& v) {
  out = TRY(read_folder_role(v));
  return {};
}
Result<void, Error> read_into(std::optional<FolderRole>& out, const Value& v) {
  out = TRY(json::read_optional<FolderRole>(v, read_folder_role));
  return {};
}
Result<void, Error> read_into(std::optional<std::string>& out, const Value& v) {
  out = TRY(json::read_optional<std::string>(v, json::read_string));
  return {};
}
Result<void, Error> read_into(std::optional<EmailAddress>& out, const Value& v) {
  out = TRY(de_email_addr_or_string(v));
  return {};
}

// Turns a run-time field position into a compile-time member access. The fold compares i with 0,
// 1, 2 and so on, and the first match reads its member and yields true, which stops the chain. For
// Move with i = 1, position 0 is skipped, `to` is read and position 2 is not tested.
template <class C, class Tuple, std::size_t... I>
Result<void, Error> read_nth(C& out, const Tuple& fields, std::size_t i, const Value& v,
                             std::index_sequence<I...>) {
  // Starts as success and is replaced by the matching read, so a failed read ends the fold as well
  // and its error travels in `r`. A position past the last field would match nothing and report
  // success, so callers must pass positions from the same field list.
  Result<void, Error> r;
  (void)((i == I ? (r = read_into(out.*(std::get<I>(fields).member), v), true) : false) || ...);
  return r;
}

template <class C>
Result<MailTask, Error> read_case(const json::TaggedContent& content) {
  // Has to be a compile-time branch, since the other one names Case<C>::kWhat, which EmptyTrash
  // does not have.
  if constexpr (std::is_same_v<C, EmptyTrash>) {
    // A case without fields: an object's other keys are ignored, but an array may hold
    // nothing after the op.
    if (content.from_array && !content.elements.empty()) {
      // The elements counted are those after the op: ["empty_trash", 7] is refused with length 1
      // where 0 was expected.
      return fail(json::invalid_length(content.elements.size(), json::elements_in_sequence(0)));
    }
    return MailTask(EmptyTrash{});
  } else {
    // Static storage lets the lambda below use kFields without capturing it.
    static constexpr auto kFields = Case<C>::kFields;
    static constexpr auto kSpecs = field_specs(kFields);
    constexpr auto kCount = std::tuple_size_v<std::decay_t<decltype(kFields)>>;
    // Fields that the input leaves out keep their default, so an absent optional stays empty.
    // `out` leaves this function only after the whole record was read; an error returns earlier
    // and drops the partly filled case.
    C out;
    const json::FieldFn on_field = [&out](std::size_t i, const Value& v) {
      return read_nth(out, kFields, i, v, std::make_index_sequence<kCount>{});
    };
    if (content.from_array) {
      // The array form matches fields by position and the object form by key, but both report
      // through on_field with the same field numbers.
      TRY(json::read_record_elements(content.elements, Case<C>::kWhat, kSpecs, on_field));
    } else {
      TRY(json::read_record_entries(content.entries, kSpecs, on_field));
    }
    return MailTask(std::move(out));
  }
}

template <class V>
struct Readers;
// Each read_case instance returns a MailTask whatever its case, so all of them fit one array of
// function pointers. It is built from the same pack order as kOpNames, so one index serves both.
template <class... Ts>
struct Readers<std::variant<Ts...>> {
  static constexpr std::array<Result<MailTask, Error> (*)(const json::TaggedContent&),
                              sizeof...(Ts)>
      kRead{&read_case<Ts>...};
};

}  // namespace

// The returned view points at the static kTag text, so it stays valid after the task is gone.
std::string_view op_name(const MailTask& t) { return kOpNames[t.index()]; }

void write_json(json::Writer& w, const MailTask& t) {
  w.begin_object();
  std::visit(
      [&w](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        w.field("op", C::kTag);
        // A comma fold runs left to right, which makes the key order that of the table.
        // CreateFolder with name "Work" and no parent gives {"op":"create_folder","name":"Work"}.
        std::apply([&](const auto&... f) { (emit(w, f.name, c.*(f.member)), ...); },
                   Case<C>::kFields);
      },
      t);
  w.end_object();
}

std::string to_json(const MailTask& t) {
  std::string out;
  json::Writer w(out);
  write_json(w, t);
  return out;
}

// Follows the same steps as write_json with put in place of emit. A new field type needs an
// overload in both sets, and both must treat an absent value alike.
json::Value to_json_value(const MailTask& t) {
  Value::Object o;
  std::visit(
      [&o](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        put(o, "op", Value(std::string(C::kTag)));
        std::apply([&](const auto&... f) { (put(o, f.name, c.*(f.member)), ...); },
                   Case<C>::kFields);
      },
      t);
  return Value(std::move(o));
}

Result<MailTask, Error> read_mail_task(const Value& v, NumericOp numeric_op) {
  // An "op" that cannot be resolved returns here, before the table is used. The index refers to
  // kOpNames, which has as many entries as kRead, so it is used below without another check. With
  // NumericOp::Allow, an op of 4 selects Archive.
  auto content = TRY(json::read_tagged(v, "op", "internally tagged enum MailTask", kOpNames,
                                       numeric_op == NumericOp::Allow));
  return Readers<MailTask>::kRead[content.index](content);
}

Result<MailTask, Error> parse_mail_task(std::string_view text) {
  // The lambda is needed because a function pointer does not carry default arguments; through it
  // numeric_op stays Refuse, so a stored row must name its case.
  return read_json_text(text, [](const Value& v) { return read_mail_task(v); });
}

}  // namespace orlin::core
