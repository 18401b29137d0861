/*
 * Turns a sync cursor into JSON and back, and into a one-line form for messages. Writing and
 * rendering visit the variant, with one overload for each alternative. Reading goes the other way:
 * the tag is resolved to an index, the index picks a case type and its field table, and the JSON
 * reader hands each value to the matching read_field by position. The variant's alternatives, the
 * name table and the index switch must therefore keep one order, and so must each field table and
 * its read_field.
 */
#include "core/provider/cursor.h"

#include <fmt/format.h>

#include <array>
#include <type_traits>

#include "core/json_fields.h"

namespace orlin::core {
namespace {

using json::Error;
using json::FieldSpec;
using json::Presence;
using json::Value;

// Looked up by the variant's index when writing, and the source of the index that read_sync_cursor
// switches on. Swapping two entries would store a cursor under another backend's name.
constexpr std::array<std::string_view, 3> kBackendNames = {
    sync_cursor::Gmail::kTag, sync_cursor::Graph::kTag, sync_cursor::Imap::kTag};

// The array form may leave off the trailing fields marked Defaulted; `highest_mod_seq` may
// be null there but must be given.
constexpr std::array<FieldSpec, 2> kGmailFields = {{
    {"history_id", Presence::Required},
    {"backfill_page_token", Presence::Defaulted},
}};
// A position here is the index read_field receives and also the place in the array form: in
// ["graph","d",null,true] the true is at position 2, mid_round.
constexpr std::array<FieldSpec, 3> kGraphFields = {{
    {"delta_link", Presence::Required},
    {"folder", Presence::Defaulted},
    {"mid_round", Presence::Defaulted},
}};
constexpr std::array<FieldSpec, 5> kImapFields = {{
    {"mailbox", Presence::Required},
    {"uid_validity", Presence::Required},
    {"uid_next", Presence::Required},
    {"highest_mod_seq", Presence::Optional},
    {"backfill_next_seq", Presence::Defaulted},
}};

Result<void, Error> read_field(sync_cursor::Gmail& c, std::size_t i, const Value& v) {
  if (i == 0) {
    c.history_id = TRY(json::read_u64(v));
  } else {
    // A JSON null reads as absent, so an explicit null token gives a cursor that is not mid-way.
    c.backfill_page_token = TRY(json::read_optional<std::string>(v, json::read_string));
  }
  return {};
}

Result<void, Error> read_field(sync_cursor::Graph& c, std::size_t i, const Value& v) {
  switch (i) {
    case 0:
      c.delta_link = TRY(json::read_string(v));
      break;
    case 1:
      c.folder = TRY(json::read_optional<std::string>(v, json::read_string));
      break;
    default:
      // Read as a plain boolean, so a null is refused here although the folder before it may be
      // null.
      c.mid_round = TRY(json::read_bool(v));
      break;
  }
  return {};
}

Result<void, Error> read_field(sync_cursor::Imap& c, std::size_t i, const Value& v) {
  switch (i) {
    case 0:
      c.mailbox = TRY(json::read_string(v));
      break;
    case 1:
      // Held to 32 bits: 4294967296 is an error, not a wrap to 0.
      c.uid_validity = TRY(json::read_u32(v));
      break;
    case 2:
      c.uid_next = TRY(json::read_u32(v));
      break;
    case 3:
      c.highest_mod_seq = TRY(json::read_optional<std::uint64_t>(v, json::read_u64));
      break;
    default:
      c.backfill_next_seq = TRY(json::read_optional<std::uint32_t>(v, json::read_u32));
      break;
  }
  return {};
}

// Starts from a default-built case, so a field the input leaves off keeps its initializer:
// ["graph","d"] yields no folder and mid_round false. The type of `out` selects the read_field
// overload. An error returns before `out` is moved into a cursor.
template <class Case>
Result<SyncCursor, Error> read_case(const json::TaggedContent& content, std::string_view what,
                                    std::span<const FieldSpec> fields) {
  Case out;
  const json::FieldFn on_field = [&out](std::size_t i, const Value& v) {
    return read_field(out, i, v);
  };
  // Array elements carry no keys and are matched by place. The tag is already taken off, so
  // lengths in errors do not count it: ["gmail"] is reported as length 0.
  if (content.from_array) {
    TRY(json::read_record_elements(content.elements, what, fields, on_field));
  } else {
    TRY(json::read_record_entries(content.entries, fields, on_field));
  }
  return SyncCursor(std::move(out));
}

template <class T>
std::string debug_optional(const std::optional<T>& v) {
  if (!v) return "None";
  // Strings are quoted and numbers are not, which keeps the text "7" apart from the number 7:
  // Some("7") against Some(7).
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some({})", json::quote_debug(*v));
  } else {
    return fmt::format("Some({})", *v);
  }
}

}  // namespace

bool is_mid_way(const SyncCursor& c) {
  struct {
    // Presence counts, not content: an empty token still means unfinished, as does a
    // backfill_next_seq of 0 below.
    bool operator()(const sync_cursor::Gmail& g) const { return g.backfill_page_token.has_value(); }
    bool operator()(const sync_cursor::Graph& g) const { return g.mid_round; }
    bool operator()(const sync_cursor::Imap& i) const { return i.backfill_next_seq.has_value(); }
  } visitor;
  // A new alternative does not compile here until it has an overload. The default label in
  // read_sync_cursor gives no such warning, so that switch must be extended by hand.
  return std::visit(visitor, c);
}

void write_json(json::Writer& w, const SyncCursor& c) {
  struct {
    json::Writer& w;
    void operator()(const sync_cursor::Gmail& g) const {
      w.field("history_id", g.history_id);
      w.field_if("backfill_page_token", g.backfill_page_token);
    }
    void operator()(const sync_cursor::Graph& g) const {
      w.field("delta_link", g.delta_link);
      w.field_or_null("folder", g.folder);
      if (g.mid_round) w.field("mid_round", true);
    }
    void operator()(const sync_cursor::Imap& i) const {
      w.field("mailbox", i.mailbox);
      w.field("uid_validity", i.uid_validity);
      w.field("uid_next", i.uid_next);
      w.field_or_null("highest_mod_seq", i.highest_mod_seq);
      w.field_or_null("backfill_next_seq", i.backfill_next_seq);
    }
  } fields{w};
  w.begin_object();
  w.field("backend", kBackendNames[c.index()]);
  std::visit(fields, c);
  w.end_object();
}

std::string to_json(const SyncCursor& c) {
  std::string out;
  json::Writer w(out);
  write_json(w, c);
  return out;
}

Result<SyncCursor, Error> read_sync_cursor(const Value& v) {
  // With allow_index false the tag has to be a name: a "backend" of 2 is an error, not a way to
  // say Imap.
  auto content = TRY(json::read_tagged(v, "backend", "internally tagged enum SyncCursor",
                                       kBackendNames, /*allow_index=*/false));
  switch (content.index) {
    case 0:
      return read_case<sync_cursor::Gmail>(content, "struct variant SyncCursor::Gmail",
                                           kGmailFields);
    case 1:
      return read_case<sync_cursor::Graph>(content, "struct variant SyncCursor::Graph",
                                           kGraphFields);
    // Index 2. A name outside the table has already been returned as an error by read_tagged.
    default:
      return read_case<sync_cursor::Imap>(content, "struct variant SyncCursor::Imap", kImapFields);
  }
}

Result<SyncCursor, Error> parse_sync_cursor(std::string_view text) {
  return read_json_text(text, read_sync_cursor);
}

std::string diagnostic(const SyncCursor& c) {
  struct {
    std::string operator()(const sync_cursor::Gmail& g) const {
      // Doubled braces are fmt's escape for a literal brace.
      return fmt::format("Gmail {{ history_id: {}, backfill_page_token: {} }}", g.history_id,
                         debug_optional(g.backfill_page_token));
    }
    std::string operator()(const sync_cursor::Graph& g) const {
      return fmt::format("Graph {{ delta_link: {}, folder: {}, mid_round: {} }}",
                         json::quote_debug(g.delta_link), debug_optional(g.folder), g.mid_round);
    }
    std::string operator()(const sync_cursor::Imap& i) const {
      return fmt::format(
          "Imap {{ mailbox: {}, uid_validity: {}, uid_next: {}, highest_mod_seq: {}, "
          "backfill_next_seq: {} }}",
          json::quote_debug(i.mailbox), i.uid_validity, i.uid_next,
          debug_optional(i.highest_mod_seq), debug_optional(i.backfill_next_seq));
    }
  } render;
  return std::visit(render, c);
}

}  // namespace orlin::core
