/*
 * Turns Value trees into typed values, records and enum cases, and words the errors for trees that
 * do not fit. read_record sends objects to read_record_entries, which matches by key, and arrays
 * to read_record_elements, which matches by position. read_tagged first takes the tag out of
 * either shape and leaves the rest as pointer lists that those two functions accept. These
 * pointers, like the payload of read_enum, refer into the Value that was passed in, so it has to
 * outlive them.
 */
#include "core/json_fields.h"

#include <fmt/format.h>

#include <limits>

namespace orlin::core::json {

// Sets only the message, as the other builders here do, so line stays 0 and the text carries no
// position. Invalid type means the wrong kind of value; invalid value means a kind that could fit
// but a content that does not.
Error invalid_type_desc(std::string_view found, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", found, expected)};
}
Error invalid_type(const Value& found, std::string_view expected) {
  return invalid_type_desc(describe(found), expected);
}
Error invalid_value_desc(std::string_view found, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", found, expected)};
}
Error invalid_value(const Value& found, std::string_view expected) {
  return invalid_value_desc(describe(found), expected);
}
Error missing_field(std::string_view name) {
  return Error{fmt::format("missing field `{}`", name)};
}
Error duplicate_field(std::string_view name) {
  return Error{fmt::format("duplicate field `{}`", name)};
}
// The wording depends on the number of names: two give expected `a` or `b`, three give expected
// one of `a`, `b`, `c`.
Error unknown_variant(std::string_view value, std::span<const std::string_view> names) {
  std::string msg = fmt::format("unknown variant `{}`, ", value);
  if (names.empty()) {
    msg += "there are no variants";
  } else if (names.size() == 1) {
    msg += fmt::format("expected `{}`", names[0]);
  } else if (names.size() == 2) {
    msg += fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    msg += "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) msg += ", ";
      msg += fmt::format("`{}`", names[i]);
    }
  }
  return Error{std::move(msg)};
}
Error invalid_length(std::size_t n, std::string_view expected) {
  return Error{fmt::format("invalid length {}, expected {}", n, expected)};
}
Error custom(std::string message) { return Error{std::move(message)}; }

std::string with_elements(std::string_view what, std::size_t n) {
  return fmt::format("{} with {} element{}", what, n, n == 1 ? "" : "s");
}
std::string elements_in_sequence(std::size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

Result<std::string, Error> read_string(const Value& v) {
  if (const auto* s = v.as_string()) return *s;
  return fail(invalid_type(v, "a string"));
}

// The parser stores only negative numbers as signed, so that alternative is reported as a bad
// value. 5.0 is a double and fails as a wrong type.
Result<std::uint64_t, Error> read_u64(const Value& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.v)) return *u;
  if (std::holds_alternative<std::int64_t>(v.v)) return fail(invalid_value(v, "u64"));
  return fail(invalid_type(v, "u64"));
}

// 4294967295 is accepted; 4294967296 is an integer of the wrong size and fails as an invalid
// value.
Result<std::uint32_t, Error> read_u32(const Value& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.v)) {
    if (*u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*u);
    return fail(invalid_value(v, "u32"));
  }
  if (std::holds_alternative<std::int64_t>(v.v)) return fail(invalid_value(v, "u32"));
  return fail(invalid_type(v, "u32"));
}

// Both integer alternatives have to be tried, because the parser stores non-negative numbers as
// unsigned. 9223372036854775807 converts, and one more is an invalid value.
Result<std::int64_t, Error> read_i64(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v.v)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
    return fail(invalid_value(v, "i64"));
  }
  return fail(invalid_type(v, "i64"));
}

Result<bool, Error> read_bool(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v.v)) return *b;
  return fail(invalid_type(v, "a boolean"));
}

Result<std::vector<std::string>, Error> read_string_seq(const Value& v) {
  return read_seq<std::string>(v, [](const Value& e) { return read_string(e); });
}

// Returns the position in names, so the order of that list is part of the contract with the
// caller.
Result<std::size_t, Error> read_name(const Value& v, std::span<const std::string_view> names,
                                     std::string_view expected_if_not_string) {
  const auto* s = v.as_string();
  if (!s) return fail(invalid_type(v, expected_if_not_string));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *s) return i;
  }
  return fail(unknown_variant(*s, names));
}

namespace {

// The first match wins, so field names have to be unique within a list; a repeated one would never
// be marked as seen.
std::optional<std::size_t> field_index(std::span<const FieldSpec> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key) return i;
  }
  return std::nullopt;
}

}  // namespace

// Calls on_field in payload order, not in the order of fields, and may have called it several
// times before a failure. The returned flags tell the caller which fields were present.
Result<std::vector<bool>, Error> read_record_entries(std::span<const Member* const> entries,
                                                     std::span<const FieldSpec> fields,
                                                     const FieldFn& on_field) {
  std::vector<bool> seen(fields.size(), false);
  for (const Member* m : entries) {
    auto idx = field_index(fields, m->key);
    // Unknown keys are skipped, even when repeated; only known fields are checked for duplicates.
    if (!idx) continue;
    if (seen[*idx]) return fail(duplicate_field(fields[*idx].name));
    seen[*idx] = true;
    TRY(on_field(*idx, m->value));
  }
  // Runs after all entries, so a bad value or duplicate is reported before a missing field.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::Required) {
      return fail(missing_field(fields[i].name));
    }
  }
  return seen;
}

// Element i belongs to field i, so the order of fields matters here.
Result<std::vector<bool>, Error> read_record_elements(std::span<const Value* const> elements,
                                                      std::string_view what,
                                                      std::span<const FieldSpec> fields,
                                                      const FieldFn& on_field) {
  std::vector<bool> seen(fields.size(), false);
  std::size_t next = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (next >= elements.size()) {
      // Only Defaulted fields may be absent from an array, whereas the keyed form rejects only
      // missing Required ones. With two elements for three fields that are not Defaulted, the
      // message is invalid length 2, expected the description with 3 elements.
      if (fields[i].presence == Presence::Defaulted) continue;
      return fail(invalid_length(i, with_elements(what, fields.size())));
    }
    seen[i] = true;
    TRY(on_field(i, *elements[next++]));
  }
  // Surplus elements are noticed only after on_field has run for every field.
  if (next < elements.size()) {
    return fail(invalid_length(elements.size(), elements_in_sequence(next)));
  }
  return seen;
}

Result<std::vector<bool>, Error> read_record(const Value& v, std::string_view what,
                                             std::span<const FieldSpec> fields,
                                             const FieldFn& on_field) {
  if (const auto* obj = v.as_object()) {
    std::vector<const Member*> entries;
    entries.reserve(obj->size());
    for (const auto& m : *obj) entries.push_back(&m);
    return read_record_entries(entries, fields, on_field);
  }
  if (const auto* arr = v.as_array()) {
    std::vector<const Value*> elements;
    elements.reserve(arr->size());
    for (const auto& e : *arr) elements.push_back(&e);
    return read_record_elements(elements, what, fields, on_field);
  }
  return fail(invalid_type(v, what));
}

// A bare string names a case without payload, so payload stays null; an object must have exactly
// one entry, whose value becomes the payload. Two entries with the same key count as two and fail.
Result<EnumCase, Error> read_enum(const Value& v, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  const Value* payload = nullptr;
  if (const auto* s = v.as_string()) {
    name = s;
  } else if (const auto* obj = v.as_object()) {
    if (obj->size() != 1) return fail(invalid_value_desc("map", "map with a single key"));
    name = &(*obj)[0].key;
    payload = &(*obj)[0].value;
  } else {
    return fail(invalid_type(v, "string or map"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return EnumCase{i, payload};
  }
  return fail(unknown_variant(*name, names));
}

// Accepts both spellings of a case without data: the bare name, which gives a null pointer, and
// the name mapped to JSON null.
Result<void, Error> expect_unit_payload(const Value* payload) {
  if (payload == nullptr || payload->is_null()) return {};
  return fail(invalid_type(*payload, "unit"));
}

namespace {

// With three names, indices 0 to 2 are accepted and 3 is an invalid value. When indices are not
// allowed, a number reaches read_name and fails as a wrong type.
Result<std::size_t, Error> read_variant_identifier(const Value& v,
                                                   std::span<const std::string_view> names,
                                                   bool allow_index) {
  if (allow_index) {
    if (const auto* u = std::get_if<std::uint64_t>(&v.v)) {
      if (*u < names.size()) return static_cast<std::size_t>(*u);
      return fail(invalid_value(v, fmt::format("variant index 0 <= i < {}", names.size())));
    }
  }
  return read_name(v, names, "variant identifier");
}

}  // namespace

Result<TaggedContent, Error> read_tagged(const Value& v, std::string_view tag,
                                         std::string_view enum_description,
                                         std::span<const std::string_view> names,
                                         bool allow_index) {
  TaggedContent out;
  if (const auto* obj = v.as_object()) {
    std::optional<std::size_t> index;
    // The tag may stand anywhere in the object, so entries before and after it are collected in
    // payload order. Keys are not checked here, which leaves duplicates among them to
    // read_record_entries.
    for (const auto& m : *obj) {
      if (m.key == tag) {
        // A second tag fails even if it repeats the same value.
        if (index) return fail(duplicate_field(tag));
        index = TRY(read_variant_identifier(m.value, names, allow_index));
      } else {
        out.entries.push_back(&m);
      }
    }
    if (!index) return fail(missing_field(tag));
    out.index = *index;
    return out;
  }
  if (const auto* arr = v.as_array()) {
    if (arr->empty()) return fail(missing_field(tag));
    out.index = TRY(read_variant_identifier((*arr)[0], names, allow_index));
    // Tells the caller that elements is filled and entries is empty.
    out.from_array = true;
    for (std::size_t i = 1; i < arr->size(); ++i) out.elements.push_back(&(*arr)[i]);
    return out;
  }
  return fail(invalid_type(v, enum_description));
}

}  // namespace orlin::core::json
