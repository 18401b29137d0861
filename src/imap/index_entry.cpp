/*
 * Converts an IndexEntry to and from a JSON object with short keys. The writer appends members in
 * ascending key order and leaves out unset optionals, empty lists and a false flag, so an entry
 * with nothing optional set becomes just k and m. The reader goes the other way: it hands the
 * object's members to a table-driven record reader, whose callback gets a field index and stores
 * the decoded value in the matching struct member. A new field therefore has to be added to the
 * enum, the table, the writer and the switch together.
 */
#include "imap/index_entry.h"

#include <array>

#include "core/json_fields.h"

namespace orlin::imap {

namespace json = core::json;

namespace {

// Each enumerator's value is a position in kFields, so both lists must keep the same order: Li is
// 2 and kFields[2] is "li". Reordering only one would send values to the wrong members.
enum Field : std::size_t { K, M, Li, I, R, S, Fr, To, D, Id, F, G, Gt, Gf, Gl, Mv, Sz, Ta, Tr, Es };

// Table order is independent of output order, so a new key can go at the end here, as "es" does,
// while the writer still puts it in its sorted place.
constexpr std::array<json::FieldSpec, 20> kFields{{
    {"k", json::Presence::Required},
    {"m", json::Presence::Required},
    {"li", json::Presence::Optional},
    {"i", json::Presence::Optional},
    {"r", json::Presence::Optional},
    {"s", json::Presence::Optional},
    {"fr", json::Presence::Optional},
    {"to", json::Presence::Optional},
    {"d", json::Presence::Optional},
    {"id", json::Presence::Optional},
    {"f", json::Presence::Optional},
    {"g", json::Presence::Optional},
    {"gt", json::Presence::Optional},
    {"gf", json::Presence::Optional},
    {"gl", json::Presence::Optional},
    {"mv", json::Presence::Optional},
    {"sz", json::Presence::Optional},
    {"ta", json::Presence::Optional},
    {"tr", json::Presence::Optional},
    {"es", json::Presence::Optional},
}};

// The opt_ helpers bind a value type to its reader, which keeps each optional case in the switch
// to a single line.
Result<std::optional<std::string>, json::Error> opt_string(const json::Value& v) {
  return json::read_optional<std::string>(v, json::read_string);
}
Result<std::optional<std::int64_t>, json::Error> opt_i64(const json::Value& v) {
  return json::read_optional<std::int64_t>(v, json::read_i64);
}
Result<std::optional<std::uint64_t>, json::Error> opt_u64(const json::Value& v) {
  return json::read_optional<std::uint64_t>(v, json::read_u64);
}

// Copies the strings and keeps their order. An empty list would give an empty array, but the
// writer tests for that first and omits the key.
json::Value texts(const std::vector<std::string>& list) {
  json::Value::Array out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return json::Value(std::move(out));
}

}  // namespace

json::Value write_index_entry(const IndexEntry& e) {
  json::Value::Object o;
  // Appends without sorting or checking for duplicates, so the order of the calls below is the
  // order of the output.
  auto put = [&](const char* key, json::Value v) { o.push_back({key, std::move(v)}); };
  // Ascending byte order of the keys: d es f fr g gf gl gt i id k li m mv r s sz ta to tr.
  if (e.date_ms) put("d", *e.date_ms);
  // The test is whether the optional is set, not what it holds: an empty string or a zero is still
  // written.
  if (e.earlier_subject) put("es", *e.earlier_subject);
  if (!e.flags.empty()) put("f", texts(e.flags));
  if (e.from) put("fr", *e.from);
  if (e.observed_mark) put("g", *e.observed_mark);
  if (e.base_mark) put("gf", *e.base_mark);
  // Written only when true; false is expressed by the key being absent.
  if (e.last_copy) put("gl", true);
  if (e.thread) put("gt", *e.thread);
  if (e.in_reply_to) put("i", *e.in_reply_to);
  if (e.internal_date_ms) put("id", *e.internal_date_ms);
  // Written unconditionally, even when empty, because the reader's table marks k and m as
  // Required.
  put("k", e.key);
  if (e.list_id) put("li", *e.list_id);
  put("m", e.mid);
  if (e.moved_to) put("mv", *e.moved_to);
  if (!e.references.empty()) put("r", texts(e.references));
  if (e.subject) put("s", *e.subject);
  if (e.size) put("sz", *e.size);
  if (e.ancestry_root) put("ta", *e.ancestry_root);
  if (!e.recipients.empty()) put("to", texts(e.recipients));
  if (e.thread_root) put("tr", *e.thread_root);
  return json::Value(std::move(o));
}

Result<IndexEntry, json::Error> read_index_entry(const json::Value& v) {
  const auto* object = v.as_object();
  if (!object) return fail(json::invalid_type(v, "an index entry object"));
  // These pointers borrow the members of v, so nothing is copied and they must not be used after v
  // changes or goes away.
  std::vector<const json::Member*> entries;
  entries.reserve(object->size());
  for (const auto& m : *object) entries.push_back(&m);

  IndexEntry e;
  // A TRY inside the callback returns from the callback only; this outer one passes the error on
  // to the caller, and the partly filled entry is dropped.
  TRY(json::read_record_entries(
      entries, kFields,
      [&](std::size_t index, const json::Value& value) -> Result<void, json::Error> {
        // The cast relies on the enum matching kFields. There is no default case, so an enumerator
        // without a case would have its value silently ignored.
        switch (static_cast<Field>(index)) {
          case K:
            e.key = TRY(json::read_string(value));
            break;
          case M:
            e.mid = TRY(json::read_string(value));
            break;
          case Li:
            e.list_id = TRY(opt_string(value));
            break;
          case I:
            e.in_reply_to = TRY(opt_string(value));
            break;
          case R:
            e.references = TRY(json::read_string_seq(value));
            break;
          case S:
            e.subject = TRY(opt_string(value));
            break;
          case Fr:
            e.from = TRY(opt_string(value));
            break;
          case To:
            e.recipients = TRY(json::read_string_seq(value));
            break;
          case D:
            e.date_ms = TRY(opt_i64(value));
            break;
          case Id:
            e.internal_date_ms = TRY(opt_i64(value));
            break;
          case F:
            e.flags = TRY(json::read_string_seq(value));
            break;
          case G:
            e.observed_mark = TRY(opt_u64(value));
            break;
          case Gt:
            e.thread = TRY(opt_string(value));
            break;
          case Gf:
            e.base_mark = TRY(opt_u64(value));
            break;
          case Gl:
            // Read as a plain bool, not through an opt_ helper. An explicit false is accepted
            // here, but writing the entry again drops the key.
            e.last_copy = TRY(json::read_bool(value));
            break;
          case Mv:
            e.moved_to = TRY(opt_string(value));
            break;
          case Sz:
            e.size = TRY(opt_u64(value));
            break;
          case Ta:
            e.ancestry_root = TRY(opt_string(value));
            break;
          case Tr:
            e.thread_root = TRY(opt_string(value));
            break;
          case Es:
            e.earlier_subject = TRY(opt_string(value));
            break;
        }
        return {};
      }));
  return e;
}

}  // namespace orlin::imap
