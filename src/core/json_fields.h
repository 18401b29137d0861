#pragma once
// Typed readers over a parsed `json::Value`, producing the exact failure texts that the
// host protocol documents. Errors made here carry no position.
//
// Texts:
//   invalid type:  "invalid type: {found}, expected {expected}"
//   invalid value: "invalid value: {found}, expected {expected}"
//   missing field: "missing field `{name}`"
//   duplicate:     "duplicate field `{name}`"
//   unknown name:  "unknown variant `{v}`, expected {list}" where list is "`a`",
//                  "`a` or `b`", or "one of `a`, `b`, `c`"
//   length:        "invalid length {n}, expected {what}"
//
// Record reading follows one rule for the whole daemon: an object's keys are matched
// exactly; unknown keys are skipped with their value; a field named twice fails before its
// second value is looked at; each value is decoded when it is met, so failures come in
// payload order; missing fields are judged only after every present entry decoded, the
// first missing required field in declaration order being reported. A record is also
// accepted as an array of its field values in declaration order.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace orlin::core::json {

// ---- error builders ----
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_type_desc(std::string_view found_description, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_value_desc(std::string_view found_description, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error unknown_variant(std::string_view value, std::span<const std::string_view> names);
Error invalid_length(std::size_t n, std::string_view expected);
Error custom(std::string message);

// "struct X with 1 element" / "... with N elements" style suffix helper.
std::string with_elements(std::string_view what, std::size_t n);
// "1 element in sequence" / "N elements in sequence".
std::string elements_in_sequence(std::size_t n);

// ---- scalars ----
Result<std::string, Error> read_string(const Value& v);   // expected "a string"
Result<std::uint64_t, Error> read_u64(const Value& v);    // "u64"
Result<std::uint32_t, Error> read_u32(const Value& v);    // "u32"
Result<std::int64_t, Error> read_i64(const Value& v);     // "i64"
Result<bool, Error> read_bool(const Value& v);            // "a boolean"
Result<std::vector<std::string>, Error> read_string_seq(const Value& v);  // "a sequence"

// A sequence of T read element by element with `read`; expected "a sequence".
template <class T, class F>
Result<std::vector<T>, Error> read_seq(const Value& v, F&& read) {
  const auto* arr = v.as_array();
  if (!arr) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(arr->size());
  for (const auto& e : *arr) out.push_back(TRY(read(e)));
  return out;
}

// null gives nullopt; anything else is read with `read`.
template <class T, class F>
Result<std::optional<T>, Error> read_optional(const Value& v, F&& read) {
  if (v.is_null()) return std::optional<T>{};
  return std::optional<T>(TRY(read(v)));
}

// A string naming one of `names` (exact); returns its index.
Result<std::size_t, Error> read_name(const Value& v, std::span<const std::string_view> names,
                                     std::string_view expected_if_not_string);

// ---- records ----
enum class Presence { Required, Optional, Defaulted };

struct FieldSpec {
  std::string_view name;
  Presence presence = Presence::Required;
};

// Called once per field met, with the field's index in declaration order.
using FieldFn = std::function<Result<void, Error>(std::size_t index, const Value& value)>;

// Reads a record given as an object or an array. `what` names the record in messages
// ("struct EmailAddress"; "struct variant MailTask::Move"). Returns, per field, whether it
// was supplied; the caller applies none/defaults for the fields that were not. Fails with
// "missing field" for a required field not supplied by an object, and with the invalid
// length texts for an array that is too short (only defaulted fields may be left off) or
// too long. Anything but an object or array is an invalid type expecting `what`.
Result<std::vector<bool>, Error> read_record(const Value& v, std::string_view what,
                                             std::span<const FieldSpec> fields,
                                             const FieldFn& on_field);

// The same over entries already separated from their container (a tagged union whose tag
// was taken out): `entries` from an object, or `elements` from an array.
Result<std::vector<bool>, Error> read_record_entries(std::span<const Member* const> entries,
                                                     std::span<const FieldSpec> fields,
                                                     const FieldFn& on_field);
Result<std::vector<bool>, Error> read_record_elements(std::span<const Value* const> elements,
                                                      std::string_view what,
                                                      std::span<const FieldSpec> fields,
                                                      const FieldFn& on_field);

// ---- enumerations in the externally tagged form ----
// A bare string names a case; an object with exactly one key names a case and carries
// its payload. Returns the case index and the payload (nullptr for a bare string).
// Non-string, non-object values fail as invalid type expecting "string or map"; objects
// with other than one key as invalid value expecting "map with a single key".
struct EnumCase {
  std::size_t index;
  const Value* payload;  // null for the bare-string form
};
Result<EnumCase, Error> read_enum(const Value& v, std::span<const std::string_view> names);
// Checks the payload of a case that carries nothing: absent or null.
Result<void, Error> expect_unit_payload(const Value* payload);

// ---- internally tagged unions ----
// A union written as an object whose `tag` key names the case beside the case's fields,
// or as an array whose first element names it. The tag must occur once; keys other than
// the tag are handed on in payload order. With `allow_index`, the tag may also be an
// unsigned integer index (values past the last case fail as
// "invalid value: integer `n`, expected variant index 0 <= i < N").
struct TaggedContent {
  std::size_t index = 0;
  bool from_array = false;
  // Pointers into the value given to read_tagged, which must outlive this.
  std::vector<const Member*> entries;  // object form: every entry but the tag
  std::vector<const Value*> elements;  // array form: every element after the tag
};
Result<TaggedContent, Error> read_tagged(const Value& v, std::string_view tag,
                                         std::string_view enum_description,
                                         std::span<const std::string_view> names,
                                         bool allow_index = false);

}  // namespace orlin::core::json
