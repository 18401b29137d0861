/*
 * Decodes a command payload in two passes. read_command_envelope first finds the tag and collects
 * the raw fields; its index then selects a reader from kReaders, and that reader fills one case
 * struct as client_command::kTable describes. Each member's type picks the read_field overload
 * that converts its value. Name arrays, reader array, field table and variant all share one index
 * order, so a command added to one has to take the same position in the others.
 */
#include "core/protocol/commands.h"

#include <fmt/format.h>

#include <functional>
#include <type_traits>
#include <utility>

#include "core/command_envelope.h"

namespace orlin::core {
namespace {

using json::Error;
using json::Value;

constexpr std::string_view kTag = "command";
constexpr std::string_view kEnumDescription = "internally tagged enum ClientCommand";

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> wire_names(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, ClientCommand>::kWireName...};
}
constexpr auto kNames = wire_names(std::make_index_sequence<kClientCommandCount>{});

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> case_names(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, ClientCommand>::kCaseName...};
}
constexpr auto kCaseNames = case_names(std::make_index_sequence<kClientCommandCount>{});

// Positions here are unrelated to the variant index: wake_account is 1 in this list but 35 in
// ClientCommand. An envelope read with these names must therefore not index kReaders. The set has
// to match is_nudge.
constexpr std::string_view kNudgeNames[] = {
    client_command::Reconnect::kWireName, client_command::WakeAccount::kWireName,
    client_command::NetworkChanged::kWireName, client_command::SetAppActivity::kWireName,
    client_command::SetSyncFrequency::kWireName};

// Checks the count alone; read_case checks the order entry by entry.
static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(client_command::kTable)>> ==
                  kClientCommandCount,
              "one table entry per command");

// ---- one reader per member type ----
// Non-template overloads come first: the templates below find them by ordinary lookup.

Result<void, Error> read_field(const Value& v, std::uint64_t& out) {
  // TRY leaves the function with the error when the read fails, so `out` is assigned only on
  // success. The overloads below follow the same pattern.
  out = TRY(json::read_u64(v));
  return {};
}
Result<void, Error> read_field(const Value& v, std::uint32_t& out) {
  out = TRY(json::read_u32(v));
  return {};
}
Result<void, Error> read_field(const Value& v, std::int64_t& out) {
  out = TRY(json::read_i64(v));
  return {};
}
Result<void, Error> read_field(const Value& v, bool& out) {
  out = TRY(json::read_bool(v));
  return {};
}
Result<void, Error> read_field(const Value& v, std::string& out) {
  out = TRY(json::read_string(v));
  return {};
}
Result<void, Error> read_field(const Value& v, std::vector<std::string>& out) {
  out = TRY(json::read_string_seq(v));
  return {};
}
Result<void, Error> read_field(const Value& v, std::vector<std::int64_t>& out) {
  out = TRY(json::read_seq<std::int64_t>(v, [](const Value& e) { return json::read_i64(e); }));
  return {};
}
// Inside a host command a task may name its operation by number as well.
Result<void, Error> read_field(const Value& v, MailTask& out) {
  out = TRY(read_mail_task(v, NumericOp::Allow));
  return {};
}
Result<void, Error> read_field(const Value& v, AccountConfig& out) {
  out = TRY(read_account_config(v));
  return {};
}
Result<void, Error> read_field(const Value& v, OAuthTokensWire& out) {
  out = TRY(read_oauth_tokens_wire(v));
  return {};
}
Result<void, Error> read_field(const Value& v, AccountSettingsPatch& out) {
  out = TRY(read_account_settings_patch(v));
  return {};
}
Result<void, Error> read_field(const Value& v, MailRule& out) {
  out = TRY(read_mail_rule(v));
  return {};
}
Result<void, Error> read_field(const Value& v, LocalRule& out) {
  out = TRY(read_local_rule(v));
  return {};
}
Result<void, Error> read_field(const Value& v, PushLifecycleEvent& out) {
  out = TRY(read_push_lifecycle_event(v));
  return {};
}
Result<void, Error> read_field(const Value& v, AttachmentPartKind& out) {
  out = TRY(read_attachment_part_kind(v));
  return {};
}
Result<void, Error> read_field(const Value& v, SendResolution& out) {
  out = TRY(read_send_resolution(v));
  return {};
}
Result<void, Error> read_field(const Value& v, EvidenceQuery& out) {
  out = TRY(read_evidence_query(v));
  return {};
}
Result<void, Error> read_field(const Value& v, CalendarAccountWire& out) {
  out = TRY(read_calendar_account_wire(v));
  return {};
}
Result<void, Error> read_field(const Value& v, CalendarCredential& out) {
  out = TRY(read_calendar_credential(v));
  return {};
}
Result<void, Error> read_field(const Value& v, CalendarEventWire& out) {
  out = TRY(read_calendar_event_wire(v));
  return {};
}
Result<void, Error> read_field(const Value& v, Contact& out) {
  out = TRY(read_contact(v));
  return {};
}

// Has to stand before the std::optional reader, which reads optional ids through it.
template <class Tag>
Result<void, Error> read_field(const Value& v, TextId<Tag>& out) {
  out.text = TRY(json::read_string(v));
  return {};
}

// Null is none; anything else must be a T.
template <class T>
Result<void, Error> read_field(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Read into a local first, so a failed read leaves `out` as it was.
  T value{};
  TRY(read_field(v, value));
  out = std::move(value);
  return {};
}

// ---- one reader per case, generated from the table ----

template <class C, class Fields, std::size_t... K>
Result<void, Error> read_nth_field(const Fields& fields, std::size_t index, const Value& v, C& out,
                                   std::index_sequence<K...>) {
  // Turns a runtime index into a compile-time member. The fold tries K = 0, 1, 2 and so on, and
  // stops at the match, because the comma expression yields true even when the read fails; the
  // failure itself is kept in `r`. With index 2, K = 0 and K = 1 give false and K = 2 reads. An
  // index past the last field reads nothing and returns success.
  Result<void, Error> r;
  (void)((K == index ? (r = read_field(v, out.*(std::get<K>(fields).member)), true) : false) ||
         ...);
  return r;
}

// Keeps the table's order, so a position in the specs is also the index that read_nth_field
// expects.
template <class Fields, std::size_t... K>
constexpr std::array<json::FieldSpec, sizeof...(K)> specs_of(const Fields& fields,
                                                             std::index_sequence<K...>) {
  return {json::FieldSpec{std::get<K>(fields).name, std::get<K>(fields).presence}...};
}

template <std::size_t I>
Result<ClientCommand, Error> read_case(const CommandEnvelope& env) {
  static constexpr const auto& kEntry = std::get<I>(client_command::kTable);
  using Entry = std::remove_cvref_t<decltype(kEntry)>;
  using C = typename Entry::Case;
  static_assert(std::is_same_v<C, std::variant_alternative_t<I, ClientCommand>>,
                "table entries follow the variant's index order");
  constexpr auto kFieldCount = std::tuple_size_v<decltype(kEntry.fields)>;
  using Seq = std::make_index_sequence<kFieldCount>;
  static constexpr auto kSpecs = specs_of(kEntry.fields, Seq{});

  // The member initialisers supply the value of a defaulted field that is absent, such as false
  // for read_error.
  C out{};
  const json::FieldFn on_field = [&out](std::size_t index, const Value& v) {
    return read_nth_field(kEntry.fields, index, v, out, Seq{});
  };
  if (env.from_array) {
    // Pointers into `env`, which outlives this call, spare copying the values.
    std::vector<const Value*> elements;
    elements.reserve(env.elements.size());
    for (const auto& e : env.elements) elements.push_back(&e);
    // Used for the array form only, for example "struct variant ClientCommand::FetchThread".
    const std::string what = fmt::format("struct variant ClientCommand::{}", C::kCaseName);
    TRY(json::read_record_elements(elements, what, kSpecs, on_field));
  } else {
    std::vector<const json::Member*> entries;
    entries.reserve(env.entries.size());
    for (const auto& m : env.entries) entries.push_back(&m);
    TRY(json::read_record_entries(entries, kSpecs, on_field));
  }
  // Built by index, so the result's index() equals the envelope index that chose this reader.
  return ClientCommand{std::in_place_index<I>, std::move(out)};
}

using CaseReader = Result<ClientCommand, Error> (*)(const CommandEnvelope&);

// Taking the address of each read_case<I> instantiates it, which also runs its order check for
// every command.
template <std::size_t... I>
constexpr std::array<CaseReader, sizeof...(I)> case_readers(std::index_sequence<I...>) {
  return {&read_case<I>...};
}
constexpr auto kReaders = case_readers(std::make_index_sequence<kClientCommandCount>{});

}  // namespace

std::span<const std::string_view> client_command_names() { return kNames; }

// Needs a command that holds a case; a valueless variant's index lies outside the array.
std::string_view wire_name(const ClientCommand& command) { return kNames[command.index()]; }

std::string_view case_name(const ClientCommand& command) { return kCaseNames[command.index()]; }

bool is_nudge(const ClientCommand& command) {
  return std::holds_alternative<client_command::Reconnect>(command) ||
         std::holds_alternative<client_command::WakeAccount>(command) ||
         std::holds_alternative<client_command::NetworkChanged>(command) ||
         std::holds_alternative<client_command::SetAppActivity>(command) ||
         std::holds_alternative<client_command::SetSyncFrequency>(command);
}

Result<ClientCommand, Error> decode_client_command(std::string_view payload) {
  // The envelope's index is a position in kNames and therefore also in kReaders.
  CommandEnvelope env =
      TRY(read_command_envelope(payload, kTag, kNames, kEnumDescription, json::kDefaultDepthLimit));
  ClientCommand command = TRY(kReaders[env.index](env));
  // Field failures outrank trailing bytes: the value is judged before what follows it.
  TRY(check_trailing(payload, env.end_offset));
  return command;
}

std::optional<std::uint64_t> nudge_request_id(std::string_view payload) {
  // Reading with the nudge names alone stops at the tag of any other command.
  auto env =
      read_command_envelope(payload, kTag, kNudgeNames, kEnumDescription, json::kDefaultDepthLimit);
  // A failed read gives none rather than an error, and the array form has no keys to search.
  if (!env || env->from_array) return std::nullopt;
  std::optional<std::uint64_t> id;
  for (const auto& m : env->entries) {
    if (m.key != "request_id") continue;
    const auto* u = std::get_if<std::uint64_t>(&m.value.v);
    // Each repeat overwrites the last result, so a later unsuitable value clears an earlier id: 7
    // followed by "x" gives none.
    id = u ? std::optional<std::uint64_t>(*u) : std::nullopt;
  }
  return id;
}

}  // namespace orlin::core
