#pragma once
// Small helpers shared by the readers and writers of the records in src/core. Internal to
// the core library; not a public interface.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/json_fields.h"
#include "core/json_write.h"
#include "core/result.h"

namespace orlin::core::wire {

// key + the record's own writer (found by argument-dependent lookup).
template <class T>
void put(json::Writer& w, std::string_view key, const T& v) {
  w.key(key);
  write_json(w, v);
}

// The key always; null when absent.
template <class T>
void put_or_null(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  w.key(key);
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}

// The key only when present.
template <class T>
void put_if(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (v) put(w, key, *v);
}

// key + a list of records, `[]` when empty.
template <class T>
void put_list(json::Writer& w, std::string_view key, const std::vector<T>& list) {
  w.key(key);
  w.begin_array();
  for (const auto& e : list) write_json(w, e);
  w.end_array();
}

// A list of texts, `[]` when empty.
inline void put_texts(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  w.key(key);
  w.begin_array();
  for (const auto& s : v) w.value(s);
  w.end_array();
}

inline Result<std::optional<std::string>, json::Error> read_optional_string(const json::Value& v) {
  return json::read_optional<std::string>(v, json::read_string);
}

// "invalid value: integer `70000`, expected u16" and the like, as read_u32 does for u32.
inline Result<std::uint16_t, json::Error> read_u16(const json::Value& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.v)) {
    if (*u <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(*u);
    return fail(json::invalid_value(v, "u16"));
  }
  if (std::holds_alternative<std::int64_t>(v.v)) return fail(json::invalid_value(v, "u16"));
  return fail(json::invalid_type(v, "u16"));
}

// A bare case name or a one-key object naming a case without payload; the case's index.
// `empty_object` also accepts `{"name":{}}`, as the host's command enumerations allow.
enum class EmptyObjectPayload : bool { Refuse, Allow };
template <class E, std::size_t N>
Result<E, json::Error> read_unit_enum(
    const json::Value& v, const std::array<std::string_view, N>& names,
    EmptyObjectPayload empty_object = EmptyObjectPayload::Refuse) {
  auto c = TRY(json::read_enum(v, names));
  const auto* obj = c.payload ? c.payload->as_object() : nullptr;
  if (!(empty_object == EmptyObjectPayload::Allow && obj && obj->empty())) {
    TRY(json::expect_unit_payload(c.payload));
  }
  return static_cast<E>(c.index);
}

// The fields of one case of a tagged union, from whichever form read_tagged found.
inline Result<std::vector<bool>, json::Error> read_case_fields(
    const json::TaggedContent& content, std::string_view what,
    std::span<const json::FieldSpec> fields, const json::FieldFn& on_field) {
  if (content.from_array) {
    return json::read_record_elements(content.elements, what, fields, on_field);
  }
  return json::read_record_entries(content.entries, fields, on_field);
}

// Rust-like debug pieces for the diagnostic forms.
inline std::string debug_text(const std::string& s) { return json::quote_debug(s); }
inline std::string debug_optional_text(const std::optional<std::string>& s) {
  return s ? "Some(" + json::quote_debug(*s) + ")" : std::string("None");
}

}  // namespace orlin::core::wire
