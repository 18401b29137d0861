/*
 * Builds the store's errors and renders them as text, and carries JSON results over into store
 * results. A factory sets `kind` and the fields that kind uses and leaves the rest at their
 * defaults; display() and debug() then switch on `kind` and read only those fields. Nothing here
 * keeps state between calls.
 */
#include "store/store.h"

#include <fmt/format.h>

#include "core/json.h"

namespace orlin::store {

std::string_view key_class_name(KeyClass c) {
  switch (c) {
    case KeyClass::Missing:
      return "key-missing";
    case KeyClass::Rejected:
      return "key-rejected";
  }
  return "";
}

std::string_view key_class_message(KeyClass c) {
  switch (c) {
    case KeyClass::Missing:
      return "this mailbox is encrypted and no store key was supplied";
    case KeyClass::Rejected:
      return "the store key does not unlock this mailbox";
  }
  return "";
}

// The argument order matters: found 14 and expected 13 read as "db schema 14 > engine 13", and
// swapping them would turn the statement round.
StoreError StoreError::schema_too_new(std::int64_t found_version, std::int64_t engine_version) {
  StoreError e;
  e.kind = Kind::SchemaTooNew;
  e.found = found_version;
  e.expected = engine_version;
  return e;
}

StoreError StoreError::unavailable(std::string cls, std::string message) {
  StoreError e;
  e.kind = Kind::Unavailable;
  e.unavailable_class = std::move(cls);
  e.text = std::move(message);
  return e;
}

StoreError StoreError::key_unavailable(KeyClass c) {
  StoreError e;
  e.kind = Kind::KeyUnavailable;
  e.key_class = c;
  return e;
}

std::string StoreError::display() const {
  switch (kind) {
    case Kind::Open:
      return "failed to open store: " + text;
    case Kind::Schema:
      return "schema error (version/layout mismatch): " + text;
    case Kind::SchemaTooNew:
      return fmt::format(
          "store too new (db schema {} > engine {}): this mailbox was created by a newer Orlin "
          "Mail \u2014 update the app",
          found, expected);
    case Kind::Sqlite:
      return "sqlite error: " + text;
    case Kind::Serde:
      return "serialization error: " + text;
    case Kind::Corrupt:
      return "corrupt persisted state: " + text;
    case Kind::Unavailable:
      return "store unavailable (" + unavailable_class + "): " + text;
    case Kind::KeyUnavailable:
      return fmt::format("store key unavailable ({}): {}", key_class_name(key_class),
                         key_class_message(key_class));
    case Kind::NotFound:
      return "not found: " + text;
    case Kind::Conflict:
      return "conflict: " + text;
  }
  return {};
}

std::string StoreError::debug() const {
  using core::json::quote_debug;
  switch (kind) {
    case Kind::Open:
      return "Open(" + quote_debug(text) + ")";
    case Kind::Schema:
      return "Schema(" + quote_debug(text) + ")";
    case Kind::SchemaTooNew:
      // Doubled braces are how fmt prints a literal brace; the inner {} pairs take the two
      // versions.
      return fmt::format("SchemaTooNew {{ found: {}, expected: {} }}", found, expected);
    case Kind::Sqlite:
      return "Sqlite(" + quote_debug(text) + ")";
    case Kind::Serde:
      return "Serde(" + quote_debug(text) + ")";
    case Kind::Corrupt:
      return "Corrupt(" + quote_debug(text) + ")";
    case Kind::Unavailable:
      return "Unavailable { class: " + quote_debug(unavailable_class) +
             ", message: " + quote_debug(text) + " }";
    case Kind::KeyUnavailable:
      // Prints the bare enumerator name, where display() uses the hyphenated class name and its
      // sentence.
      return std::string("KeyUnavailable { class: ") +
             (key_class == KeyClass::Missing ? "Missing" : "Rejected") + " }";
    case Kind::NotFound:
      return "NotFound(" + quote_debug(text) + ")";
    case Kind::Conflict:
      return "Conflict(" + quote_debug(text) + ")";
  }
  return {};
}

StoreError serde_err(const core::json::Error& e) { return StoreError::serde(e.text()); }

StoreResult<std::optional<std::string>> opt_json(const std::optional<core::EmailAddress>& v) {
  if (!v) return std::optional<std::string>{};
  // The store:: qualifier picks the wrapper that returns a StoreResult, which TRY can unwrap; an
  // unqualified call could also find core::to_json through the argument's namespace.
  return std::optional<std::string>(TRY(store::to_json(*v)));
}

bool StoreError::is_wal_unsupported() const {
  // The text is compared whole, so an error that adds a prefix or detail to the reserved text is
  // no longer recognised, and neither is the same text under another kind.
  return kind == Kind::Schema && text == kWalUnsupportedText;
}

}  // namespace orlin::store
