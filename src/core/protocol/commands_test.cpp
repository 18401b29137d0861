/*
 * Checks how client commands are decoded from JSON text, in an object form and an array form,
 * against tables of payloads and expected text. A decoded command is turned into one line of text
 * by walking the protocol's field table, so successes and failures can both be compared as plain
 * strings. The table that pairs the two forms must stay in variant index order, because each row
 * number is compared with the decoded index. The remaining tables pin failure messages and their
 * positions, the behaviour on truncated input, and the separate reading of a request id from nudge
 * commands.
 */
#include "core/protocol/commands.h"

#include <gtest/gtest.h>

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>

#include "core/json_write.h"

namespace orlin::core {
namespace {

// ---- a readable form of a decoded command, built from the field table ----
// Scalars and texts are shown in full; a nested record by the one member that tells which
// value was read (the object and array forms are compared whole with == below).

template <class T>
struct IsOptional : std::false_type {};
// render() takes its value by const reference, so T is deduced without the const and this plain
// specialisation matches. No const variants of these traits are needed.
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
// Matches vectors with the default allocator. A vector with another allocator would count as an
// unknown type and stop at the static_assert in render().
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextId : std::false_type {};
// Matches a TextId whatever its tag. Ids with different tags are different types to the compiler,
// yet they share one branch in render(), which prints the text they hold.
template <class Tag>
struct IsTextId<TextId<Tag>> : std::true_type {};

// Appends one field value to out, choosing a single branch at compile time from the deduced type.
// Optionals and vectors recurse, so a list of 3, 1 and 2 comes out as [3,1,2] and an optional
// prints exactly like the value inside it. Nothing is cleared first: callers build a line by
// appending repeatedly to the same string. A field of a new type needs its own branch here before
// the tests compile.
template <class T>
void render(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    // The escaping also supplies the surrounding quotes, and the expected texts rely on them: the
    // string 7 prints quoted while the number 7 doesn't, and a string holding the word null can't
    // be mistaken for an empty optional.
    json::append_escaped(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    // The bool test has to come before the integral one, since std::is_integral_v is true for bool
    // as well. In the other order, the set_app_activity row would print active=1 instead of
    // active=true.
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    // Overload resolution picks the to_string that fits the value's width and sign, so both
    // 18446744073709551615 and -9223372036854775808 print exactly. The range cases below depend on
    // seeing those digits unchanged.
    out += std::to_string(v);
  } else if constexpr (IsTextId<T>::value) {
    json::append_escaped(out, v.text);
  } else if constexpr (IsOptional<T>::value) {
    // An absent value prints as a bare null rather than being left out, so a summary names each
    // field in the table even when the payload omitted it.
    if (v) {
      render(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    out += "[";
    // An empty vector skips the loop and prints [], which the reorder_local_rules case with no ids
    // expects.
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ",";
      render(out, v[i]);
    }
    out += "]";
  } else if constexpr (std::is_same_v<T, AccountConfig>) {
    render(out, v.account_id);
  } else if constexpr (std::is_same_v<T, AccountSettingsPatch>) {
    // Only the signature stands for the patch. An empty patch object decodes and prints
    // patch=null, so a null here means that no signature was set, not that the patch itself was
    // null; a null patch is a decoding failure.
    render(out, v.signature_html);
  } else if constexpr (std::is_same_v<T, MailRule> || std::is_same_v<T, LocalRule>) {
    render(out, v.name);
  } else if constexpr (std::is_same_v<T, OAuthTokensWire>) {
    render(out, v.expires_at);
  } else if constexpr (std::is_same_v<T, CalendarAccountWire>) {
    render(out, v.account_id);
  } else if constexpr (std::is_same_v<T, CalendarEventWire>) {
    render(out, v.event_id);
  } else if constexpr (std::is_same_v<T, CalendarCredential>) {
    render(out, v.username);
  } else if constexpr (std::is_same_v<T, Contact>) {
    render(out, v.contact_id);
  } else if constexpr (std::is_same_v<T, MailTask>) {
    // Prints the operation's name without quotes and leaves out the rest of the task, such as its
    // message id. A task with op 4 and one with op "archive" both print archive; same_command() is
    // what compares the tasks in full.
    out += op_name(v);
  } else if constexpr (std::is_same_v<T, EvidenceQuery>) {
    // Unlike the other records, the query is printed whole, as JSON. The query_evidence row uses
    // kEvidence itself as the expected text, so the writer has to emit kind, since_ms and until_ms
    // in that order and without spaces.
    std::string text;
    json::Writer w(text);
    write_json(w, v);
    out += text;
  } else if constexpr (std::is_enum_v<T>) {
    // Enum values print by wire name and without quotes, as in part=inline, so a field that
    // changed from an enum to a string would alter the expected text. An enum type for which no
    // wire_name can be called fails to compile here.
    out += wire_name(v);
  } else {
    // The condition depends on T, so it is judged only when this branch is instantiated. A plain
    // static_assert(false) could be rejected by compilers even if no field ever got here.
    static_assert(!sizeof(T), "no rendering for this field type");
  }
}

template <std::size_t I>
std::string summary_of(const ClientCommand& c) {
  const auto& cmd = std::get<I>(c);
  std::string out(std::variant_alternative_t<I, ClientCommand>::kCaseName);
  // std::apply spreads the field descriptors into a pack, and the comma fold handles them strictly
  // left to right, which is what fixes the field order in the text. Each descriptor carries a name
  // and a pointer to member, so cmd.*(f.member) reads the field without naming it here. With an
  // empty pack the fold does nothing.
  std::apply(
      [&](const auto&... f) {
        ((out += " ", out += f.name, out += "=", render(out, cmd.*(f.member))), ...);
      },
      std::get<I>(client_command::kTable).fields);
  return out;
}

// Compares two commands already known to hold alternative I, using the strongest comparison the
// type offers. The summary alone would be too weak for commands with nested records, because
// render() shows a record such as an account config by its account_id only.
template <std::size_t I>
bool same_command(const ClientCommand& a, const ClientCommand& b) {
  using C = std::variant_alternative_t<I, ClientCommand>;
  // if constexpr discards the branches not taken, so a command type without operator== still
  // compiles and falls through to one of the other comparisons.
  if constexpr (std::equality_comparable<C>) {
    return std::get<I>(a) == std::get<I>(b);
  } else if constexpr (std::is_same_v<C, client_command::ExecuteTask> ||
                       std::is_same_v<C, client_command::ExecuteAutomatedTask>) {
    // These two commands are compared by hand: the plain fields directly and the tasks by their
    // JSON text, so a difference in message_id is caught even though the summary shows only the
    // operation. A field added to either command must be added to this comparison as well, or a
    // mismatch in it would pass unnoticed.
    const auto& x = std::get<I>(a);
    const auto& y = std::get<I>(b);
    return x.request_id == y.request_id && x.account_id == y.account_id &&
           json::to_text(to_json_value(x.task)) == json::to_text(to_json_value(y.task));
  } else {
    // Fallback for a command without operator== that isn't one of the two task commands. It
    // notices only what render() prints, so differences in the hidden members of a nested record
    // don't count here.
    return summary_of<I>(a) == summary_of<I>(b);
  }
}

// Turns the runtime index into the compile-time one that summary_of() needs. The pack tries the
// indexes from 0 upwards, and the || fold stops at the first match; for index 29, thirty
// comparisons are made and only summary_of<29> runs.
std::string summary(const ClientCommand& c) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    // Stays empty if no index matches, which for a variant covered by the sequence can happen only
    // when it is valueless, since index() is then variant_npos.
    std::string out;
    (void)((c.index() == I ? (out = summary_of<I>(c), true) : false) || ...);
    return out;
  }
  (std::make_index_sequence<kClientCommandCount>{});
}

// Reports whether two commands hold the same alternative with equal contents, using the same fold
// over the indexes as summary(). It is what ties the array form of a row to its object form.
bool same(const ClientCommand& a, const ClientCommand& b) {
  // This has to come first. The fold below tests only a.index(), and same_command() then reads the
  // same alternative from b, which would throw if b held a different one.
  if (a.index() != b.index()) return false;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    // Starts as false, so two valueless commands, whose indexes are equal but match nothing in the
    // sequence, are reported as different.
    bool eq = false;
    (void)((a.index() == I ? (eq = same_command<I>(a, b), true) : false) || ...);
    return eq;
  }
  (std::make_index_sequence<kClientCommandCount>{});
}

// The decoded command's summary, or the whole failure text.
std::string outcome(std::string_view payload) {
  // Folding success and failure into one string lets a single table mix both kinds of expectation.
  // The two are easy to tell apart, since a summary starts with a case name such as ListAccounts.
  // text() adds the line and column for failures that carry a position and only the message for
  // the others.
  auto r = decode_client_command(payload);
  return r ? summary(*r) : r.error().text();
}

// Written out by hand rather than built from client_command_names(), so that a renamed, moved or
// dropped command shows up as a difference. It is also the tail of the unknown-variant messages
// below, which makes the exact backticks and separators part of the expectation. A new command
// needs its name here and its row in kForms at the same position.
constexpr std::string_view kAllNames =
    "`list_threads`, `fetch_thread`, `fetch_message`, `execute_task`, `search`, "
    "`reconnect`, `add_account`, `remove_account`, `rekey_account`, `list_accounts`, "
    "`get_settings`, `set_settings`, `list_rules`, `create_rule`, `update_rule`, "
    "`delete_rule`, `list_local_rules`, `upsert_local_rule`, `delete_local_rule`, "
    "`reorder_local_rules`, `get_out_of_office`, `apply_out_of_office`, `set_signature`, "
    "`test_account`, `provide_token`, `set_push_relay_credential`, `start_cloud_push`, "
    "`stop_cloud_push`, `cloud_push_lifecycle`, `begin_standalone_oauth`, "
    "`provide_stored_oauth_tokens`, `fetch_attachment`, `set_app_activity`, "
    "`set_sync_frequency`, `network_changed`, `wake_account`, `list_calendar_events`, "
    "`fetch_calendar_event`, `meeting_brief`, `list_calendar_accounts`, "
    "`upsert_calendar_account`, `remove_calendar_account`, `create_calendar_event`, "
    "`update_calendar_event`, `delete_calendar_event`, `query_contacts`, `upsert_contact`, "
    "`delete_contact`, `start_import`, `cancel_import`, `export_mbox`, `list_attachments`, "
    "`dismiss_offline_op`, `list_offline_ops`, `list_snoozed`, `list_label_catalog`, "
    "`resolve_send_submission`, `schedule_send`, `cancel_scheduled_send`, "
    "`list_scheduled_sends`, `get_scheduled_send`, `preview_send_submission`, "
    "`execute_automated_task`, `probe_store_write`, `extract_attachment`, `search_local`, "
    "`query_evidence`, `export_raw_message`, `get_message_timeline`";

// Pins the names seen on the wire, their order, and the rule that links each wire name to its case
// name. The whole list is compared as one string, so a single check covers spelling, order and
// count.
TEST(ClientCommandNames, WireNamesInProtocolOrderAndCaseNamesDerivedFromThem) {
  std::string listed;
  for (auto name : client_command_names()) {
    if (!listed.empty()) listed += ", ";
    listed += "`" + std::string(name) + "`";
  }
  EXPECT_EQ(listed, kAllNames);

  // Case names capitalise each word of the wire name, except that "oauth" is "OAuth".
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    // Rebuilds the case name from the wire name and compares it with the declared one. For
    // begin_standalone_oauth the loop gives BeginStandaloneOauth, and the replacement afterwards
    // turns that into BeginStandaloneOAuth.
    auto check = [](std::string_view wire, std::string_view case_name) {
      std::string want;
      bool upper = true;
      for (char ch : wire) {
        // An underscore is dropped and only marks the next character for capitalising. Since upper
        // also starts as true, the first word is treated like the rest.
        if (ch == '_') {
          upper = true;
          continue;
        }
        // The arithmetic holds for the lowercase ASCII letters a to z only, so a word that started
        // with a digit would be turned into some other character and fail the comparison.
        want += upper ? static_cast<char>(ch - 'a' + 'A') : ch;
        upper = false;
      }
      // Only the first occurrence is replaced, which is enough while no name contains the word
      // twice. The capital O in the search limits it to the start of a word.
      if (auto at = want.find("Oauth"); at != std::string::npos) want.replace(at, 5, "OAuth");
      EXPECT_EQ(case_name, want) << wire;
    };
    (check(std::variant_alternative_t<I, ClientCommand>::kWireName,
           std::variant_alternative_t<I, ClientCommand>::kCaseName),
     ...);
  }
  (std::make_index_sequence<kClientCommandCount>{});

  // The functions that take a whole command are checked on a default-constructed value, with no
  // decoding involved. This command is chosen because its case name exercises the OAuth exception.
  ClientCommand c = client_command::BeginStandaloneOAuth{};
  EXPECT_EQ(wire_name(c), "begin_standalone_oauth");
  EXPECT_EQ(case_name(c), "BeginStandaloneOAuth");
  // The index counts from zero, so 29 is the thirtieth name in kAllNames. Inserting a command
  // before this one shifts it, along with the fixed kForms subscripts used in the prefix test.
  EXPECT_EQ(c.index(), 29u);
}

// Values of nested records shared by both forms of a row.
const std::string kConfig =
    R"({"account_id":"a1","email":"a@x","imap":{"host":"h","port":993,"security":"tls",)"
    R"("username":"u","password":"p"},"smtp":["h",465,"tls","u","p"]})";
// These strings must be defined above kForms. The rows join them at run time, and objects at
// namespace scope in one source file are initialised in the order of their definition, so a row
// placed earlier would read a string that doesn't exist yet.
const std::string kEvent =
    R"({"event_id":"e1","account_id":"c1","subject":"s","start":"2024-05-01T09:00:00Z",)"
    R"("end":"2024-05-01T10:00:00Z"})";
// The expires_at text comes back unchanged in the expected summary, so the offset must stay
// written as +00:00; a Z in its place would no longer match the row.
const std::string kTokens = R"({"access_token":"t","expires_at":"2024-05-01T00:00:00+00:00"})";
// Serves as input and as expected output in the query_evidence row, so its keys must stay in the
// order in which write_json() emits them.
const std::string kEvidence = R"({"kind":"sent","since_ms":1,"until_ms":2})";

// Both payloads must decode to the command that want describes. The object form is free to reorder
// its keys or carry ones the command doesn't declare, as when delete_rule brings a rule along or
// list_accounts puts request_id first. The array form is positional: null holds the place of a
// nullable field that is skipped, as in list_threads, where folder sits between account_id and
// limit. Trailing fields that have defaults can be left off.
struct FormsRow {
  std::string object;
  std::string array;
  std::string want;
};

// One row per command, in index order: both forms decode to the same command.
const FormsRow kForms[] = {
    {R"({"command":"list_threads","request_id":5,"account_id":"a1","limit":50,"offset":0})",
     R"(["list_threads",5,"a1",null,50,0])",
     R"(ListThreads request_id=5 account_id="a1" folder=null limit=50 offset=0)"},
    {R"({"thread_id":"t1","command":"fetch_thread","request_id":1})", R"(["fetch_thread",1,"t1"])",
     R"(FetchThread request_id=1 thread_id="t1" account_id=null)"},
    {R"({"command":"fetch_message","request_id":2,"message_id":"m1"})",
     R"(["fetch_message",2,"m1"])", R"(FetchMessage request_id=2 message_id="m1")"},
    {R"({"command":"execute_task","request_id":7,"account_id":"a1",)"
     R"("task":{"op":"archive","message_id":"m1"}})",
     R"(["execute_task",7,"a1",{"op":"archive","message_id":"m1"}])",
     R"(ExecuteTask request_id=7 account_id="a1" task=archive)"},
    {R"({"command":"search","request_id":3,"account_id":"a1","query":"7"})",
     R"(["search",3,"a1","7"])", R"(Search request_id=3 account_id="a1" query="7")"},
    {R"({"command":"reconnect","account_id":"a1","request_id":5})", R"(["reconnect","a1"])",
     R"(Reconnect account_id="a1")"},
    {R"({"command":"add_account","request_id":1,"config":)" + kConfig + "}",
     R"(["add_account",1,)" + kConfig + "]", R"(AddAccount request_id=1 config="a1")"},
    {R"({"command":"remove_account","request_id":1,"account_id":"a1"})",
     R"(["remove_account",1,"a1"])", R"(RemoveAccount request_id=1 account_id="a1")"},
    {R"({"command":"rekey_account","request_id":1,"from_account_id":"old",)"
     R"("to_account_id":"new"})",
     R"(["rekey_account",1,"old","new"])",
     R"(RekeyAccount request_id=1 from_account_id="old" to_account_id="new")"},
    {R"({"request_id":7,"command":"list_accounts"})", R"(["list_accounts",7])",
     "ListAccounts request_id=7"},
    {R"({"command":"get_settings","request_id":7,"account_id":"a1"})", R"(["get_settings",7,"a1"])",
     R"(GetSettings request_id=7 account_id="a1")"},
    {R"({"command":"set_settings","request_id":1,"account_id":"a1",)"
     R"("patch":{"signature_html":"<b>s</b>"}})",
     R"(["set_settings",1,"a1",{"signature_html":"<b>s</b>"}])",
     R"(SetSettings request_id=1 account_id="a1" patch="<b>s</b>")"},
    {R"({"command":"list_rules","request_id":1,"account_id":"a1"})", R"(["list_rules",1,"a1"])",
     R"(ListRules request_id=1 account_id="a1")"},
    {R"({"command":"create_rule","request_id":1,"account_id":"a1","rule":{"name":"r"}})",
     R"(["create_rule",1,"a1",{"name":"r"}])",
     R"(CreateRule request_id=1 account_id="a1" rule="r")"},
    {R"({"command":"update_rule","request_id":1,"account_id":"a1","rule_id":"12",)"
     R"("rule":{"name":"r"}})",
     R"(["update_rule",1,"a1","12",{"name":"r"}])",
     R"(UpdateRule request_id=1 account_id="a1" rule_id="12" rule="r")"},
    {R"({"command":"delete_rule","request_id":1,"account_id":"a1","rule_id":"12",)"
     R"("rule":{"name":"ignored"}})",
     R"(["delete_rule",1,"a1","12"])", R"(DeleteRule request_id=1 account_id="a1" rule_id="12")"},
    {R"({"command":"list_local_rules","request_id":1,"account_id":"a1"})",
     R"(["list_local_rules",1,"a1"])", R"(ListLocalRules request_id=1 account_id="a1")"},
    {R"({"command":"upsert_local_rule","request_id":1,"account_id":"a1","rule":{"name":"l"}})",
     R"(["upsert_local_rule",1,"a1",{"name":"l"}])",
     R"(UpsertLocalRule request_id=1 account_id="a1" rule="l")"},
    {R"({"command":"delete_local_rule","request_id":1,"account_id":"a1","rule_id":-3})",
     R"(["delete_local_rule",1,"a1",-3])",
     R"(DeleteLocalRule request_id=1 account_id="a1" rule_id=-3)"},
    {R"({"command":"reorder_local_rules","request_id":1,"account_id":"a1","rule_ids":[3,1,2]})",
     R"(["reorder_local_rules",1,"a1",[3,1,2]])",
     R"(ReorderLocalRules request_id=1 account_id="a1" rule_ids=[3,1,2])"},
    {R"({"command":"get_out_of_office","request_id":1,"account_id":"a1"})",
     R"(["get_out_of_office",1,"a1"])", R"(GetOutOfOffice request_id=1 account_id="a1")"},
    {R"({"command":"apply_out_of_office","request_id":1,"account_id":"a1",)"
     R"("out_of_office":{"enabled":true}})",
     R"(["apply_out_of_office",1,"a1"])", R"(ApplyOutOfOffice request_id=1 account_id="a1")"},
    {R"({"command":"set_signature","request_id":1,"account_id":"a1","identity":"me@x",)"
     R"("html":""})",
     R"(["set_signature",1,"a1","me@x",""])",
     R"(SetSignature request_id=1 account_id="a1" identity="me@x" html="")"},
    {R"({"command":"test_account","request_id":2,"config":)" + kConfig + "}",
     R"(["test_account",2,)" + kConfig + "]", R"(TestAccount request_id=2 config="a1")"},
    {R"({"command":"provide_token","account_id":"a1","request_id":0,"token":"tok"})",
     R"(["provide_token","a1",0,"tok",null])",
     R"(ProvideToken account_id="a1" request_id=0 token="tok" error=null)"},
    {R"({"command":"set_push_relay_credential","request_id":1,)"
     R"("relay_origin":"https://relay.example","relay_bearer":"b"})",
     R"(["set_push_relay_credential",1,"https://relay.example","b"])",
     R"(SetPushRelayCredential request_id=1 relay_origin="https://relay.example" )"
     R"(relay_bearer="b")"},
    {R"({"command":"start_cloud_push","request_id":1,"config":)" + kConfig +
         R"(,"relay_account_id":"r-1"})",
     R"(["start_cloud_push",1,)" + kConfig + R"(,"r-1"])",
     R"(StartCloudPush request_id=1 config="a1" relay_account_id="r-1")"},
    {R"({"command":"stop_cloud_push","request_id":1,"account_id":"a1","reason":"user"})",
     R"(["stop_cloud_push",1,"a1","user"])",
     R"(StopCloudPush request_id=1 account_id="a1" reason="user")"},
    {R"({"command":"cloud_push_lifecycle","request_id":1,"account_id":"a1",)"
     R"("event":"subscription_removed"})",
     R"(["cloud_push_lifecycle",1,"a1","subscription_removed"])",
     R"(CloudPushLifecycle request_id=1 account_id="a1" event=subscription_removed)"},
    {R"({"command":"begin_standalone_oauth","request_id":3,"config":)" + kConfig + "}",
     R"(["begin_standalone_oauth",3,)" + kConfig + "]",
     R"(BeginStandaloneOAuth request_id=3 config="a1")"},
    {R"({"command":"provide_stored_oauth_tokens","account_id":"a1","request_id":4,)"
     R"("tokens":)" +
         kTokens + R"(,"read_error":true})",
     R"(["provide_stored_oauth_tokens","a1",4,)" + kTokens + ",true]",
     R"(ProvideStoredOAuthTokens account_id="a1" request_id=4 )"
     R"(tokens="2024-05-01T00:00:00+00:00" read_error=true)"},
    {R"({"command":"fetch_attachment","request_id":1,"account_id":"a1","message_id":"m1",)"
     R"("attachment_id":"x"})",
     R"(["fetch_attachment",1,"a1","m1","x"])",
     R"(FetchAttachment request_id=1 account_id="a1" message_id="m1" attachment_id="x")"},
    {R"({"command":"set_app_activity","active":true})", R"(["set_app_activity",true])",
     "SetAppActivity active=true"},
    {R"({"command":"set_sync_frequency","seconds":30})", R"(["set_sync_frequency",30])",
     "SetSyncFrequency seconds=30"},
    {R"({"command":"network_changed","request_id":4,"reason":"x"})", R"(["network_changed"])",
     "NetworkChanged"},
    {R"({"command":"wake_account","account_id":"a1","request_id":3})", R"(["wake_account","a1"])",
     R"(WakeAccount account_id="a1")"},
    {R"({"command":"list_calendar_events","request_id":5})", R"(["list_calendar_events",5])",
     "ListCalendarEvents request_id=5 account_id=null since=null until=null limit=0"},
    {R"({"command":"fetch_calendar_event","request_id":1,"account_id":"c1","event_id":"e1"})",
     R"(["fetch_calendar_event",1,"c1","e1"])",
     R"(FetchCalendarEvent request_id=1 account_id="c1" event_id="e1")"},
    {R"({"command":"meeting_brief","request_id":6,"event_id":"e1"})",
     R"(["meeting_brief",6,null,"e1"])",
     R"(MeetingBrief request_id=6 account_id=null event_id="e1" query=null)"},
    {R"({"command":"list_calendar_accounts","request_id":1,"account_id":"x"})",
     R"(["list_calendar_accounts",1])", "ListCalendarAccounts request_id=1"},
    {R"({"command":"upsert_calendar_account","request_id":1,)"
     R"("account":{"account_id":"c1","provider":"caldav"},)"
     R"("credential":{"username":"u","password":"p"}})",
     R"(["upsert_calendar_account",1,{"account_id":"c1","provider":"caldav"},"",)"
     R"({"username":"u","password":"p"}])",
     R"(UpsertCalendarAccount request_id=1 account="c1" config_json="" credential="u")"},
    {R"({"command":"remove_calendar_account","request_id":1,"account_id":"c1"})",
     R"(["remove_calendar_account",1,"c1"])",
     R"(RemoveCalendarAccount request_id=1 account_id="c1")"},
    {R"({"command":"create_calendar_event","request_id":1,"account_id":"c1","event":)" + kEvent +
         R"(,"intent":""})",
     R"(["create_calendar_event",1,"c1",)" + kEvent + R"(,""])",
     R"(CreateCalendarEvent request_id=1 account_id="c1" event="e1" intent="")"},
    {R"({"command":"update_calendar_event","request_id":1,"account_id":"c1",)"
     R"("event_id":"e2","event":)" +
         kEvent + R"(,"intent":"ok"})",
     R"(["update_calendar_event",1,"c1","e2",)" + kEvent + R"(,"ok"])",
     R"(UpdateCalendarEvent request_id=1 account_id="c1" event_id="e2" event="e1" )"
     R"(intent="ok")"},
    {R"({"command":"delete_calendar_event","request_id":1,"account_id":"c1",)"
     R"("event_id":"e1","etag":null,"intent":"ok"})",
     R"(["delete_calendar_event",1,"c1","e1",null,"ok"])",
     R"(DeleteCalendarEvent request_id=1 account_id="c1" event_id="e1" etag=null )"
     R"(intent="ok")"},
    {R"({"command":"query_contacts","request_id":9})", R"(["query_contacts",9])",
     "QueryContacts request_id=9 account_id=null prefix=null email=null limit=0"},
    {R"({"command":"upsert_contact","request_id":1,)"
     R"("contact":{"contact_id":"k1","account_id":"a1","source":"user"}})",
     R"(["upsert_contact",1,{"contact_id":"k1","account_id":"a1","source":"user"}])",
     R"(UpsertContact request_id=1 contact="k1")"},
    {R"({"command":"delete_contact","request_id":1,"account_id":"a1","contact_id":"k1"})",
     R"(["delete_contact",1,"a1","k1"])",
     R"(DeleteContact request_id=1 account_id="a1" contact_id="k1")"},
    {R"({"command":"start_import","request_id":9,"account_id":"a1","source":"   "})",
     R"(["start_import",9,"a1","   "])",
     R"(StartImport request_id=9 account_id="a1" source="   ")"},
    {R"({"command":"cancel_import","request_id":9,"account_id":"a1"})",
     R"(["cancel_import",9,"a1"])", R"(CancelImport request_id=9 account_id="a1")"},
    {R"({"command":"export_mbox","request_id":1,"account_id":"a1","dest_path":"/x.mbox"})",
     R"(["export_mbox",1,"a1",null,"/x.mbox"])",
     R"(ExportMbox request_id=1 account_id="a1" folder=null dest_path="/x.mbox")"},
    {R"({"command":"list_attachments","request_id":1,"limit":20})",
     R"(["list_attachments",1,null,null,20])",
     "ListAttachments request_id=1 account_id=null folder=null limit=20 cursor=null"},
    {R"({"command":"dismiss_offline_op","request_id":1,"account_id":"a1","op_id":-1})",
     R"(["dismiss_offline_op",1,"a1",-1])",
     R"(DismissOfflineOp request_id=1 account_id="a1" op_id=-1)"},
    {R"({"command":"list_offline_ops","request_id":1,"account_id":"a1"})",
     R"(["list_offline_ops",1])", "ListOfflineOps request_id=1"},
    {R"({"command":"list_snoozed","request_id":1,"account_id":"a1"})", R"(["list_snoozed",1,"a1"])",
     R"(ListSnoozed request_id=1 account_id="a1")"},
    {R"({"command":"list_label_catalog","request_id":1,"account_id":"a1"})",
     R"(["list_label_catalog",1,"a1"])", R"(ListLabelCatalog request_id=1 account_id="a1")"},
    {R"({"command":"resolve_send_submission","request_id":1,"account_id":"a1",)"
     R"("draft_id":"d1","action":"resend"})",
     R"(["resolve_send_submission",1,"a1","d1","resend"])",
     R"(ResolveSendSubmission request_id=1 account_id="a1" draft_id="d1" action=resend )"
     R"(intent=null)"},
    {R"({"command":"schedule_send","request_id":1,"account_id":"a1","draft_id":"d1",)"
     R"("rfc822":"Subject: x\r\n\r\nhi","intent":"n;sha256=ab","send_at_ms":1700000000000,)"
     R"("confirm_expires_ms":1700000060000})",
     R"(["schedule_send",1,"a1","d1","Subject: x\r\n\r\nhi",null,"n;sha256=ab",)"
     R"(1700000000000,1700000060000])",
     R"(ScheduleSend request_id=1 account_id="a1" draft_id="d1" )"
     R"(rfc822="Subject: x\r\n\r\nhi" from_identity=null intent="n;sha256=ab" )"
     R"(send_at_ms=1700000000000 confirm_expires_ms=1700000060000 subject="" recipients=[])"},
    {R"({"command":"cancel_scheduled_send","request_id":1,"account_id":"a1","draft_id":"d1"})",
     R"(["cancel_scheduled_send",1,"a1","d1"])",
     R"(CancelScheduledSend request_id=1 account_id="a1" draft_id="d1")"},
    {R"({"command":"list_scheduled_sends","request_id":1,"account_id":"a1"})",
     R"(["list_scheduled_sends",1])", "ListScheduledSends request_id=1"},
    {R"({"command":"get_scheduled_send","request_id":1,"account_id":"a1","draft_id":"d1"})",
     R"(["get_scheduled_send",1,"a1","d1"])",
     R"(GetScheduledSend request_id=1 account_id="a1" draft_id="d1")"},
    {R"({"command":"preview_send_submission","request_id":1,"account_id":"a1",)"
     R"("draft_id":"d1"})",
     R"(["preview_send_submission",1,"a1","d1"])",
     R"(PreviewSendSubmission request_id=1 account_id="a1" draft_id="d1")"},
    // Inside a host command a task may name its operation by number (4: archive).
    {R"({"command":"execute_automated_task","request_id":7,"account_id":"a1",)"
     R"("task":{"op":4,"message_id":"m1"}})",
     R"(["execute_automated_task",7,"a1",{"op":"archive","message_id":"m1"}])",
     R"(ExecuteAutomatedTask request_id=7 account_id="a1" task=archive)"},
    {R"({"command":"probe_store_write","request_id":18446744073709551615})",
     R"(["probe_store_write",18446744073709551615])",
     "ProbeStoreWrite request_id=18446744073709551615"},
    {R"({"command":"extract_attachment","request_id":1,"account_id":"a1","message_id":"m1",)"
     R"("part":"inline","index":0})",
     R"(["extract_attachment",1,"a1","m1","inline",0])",
     R"(ExtractAttachment request_id=1 account_id="a1" message_id="m1" part=inline index=0)"},
    {R"({"command":"search_local","request_id":1,"query":"q","control_query":null})",
     R"(["search_local",1,null,"q",null,null])",
     R"(SearchLocal request_id=1 account_id=null query="q" control_query=null limit=null)"},
    {R"({"command":"query_evidence","request_id":1,"account_id":"a1","query":)" + kEvidence + "}",
     R"(["query_evidence",1,"a1",)" + kEvidence + "]",
     R"(QueryEvidence request_id=1 account_id="a1" query=)" + kEvidence},
    {R"({"command":"export_raw_message","request_id":1,"account_id":"a1","message_id":"m1"})",
     R"(["export_raw_message",1,"a1","m1"])",
     R"(ExportRawMessage request_id=1 account_id="a1" message_id="m1")"},
    {R"({"command":"get_message_timeline","request_id":1,"account_id":"a1",)"
     R"("message_id":"m1"})",
     R"(["get_message_timeline",1,"a1","m1"])",
     R"(GetMessageTimeline request_id=1 account_id="a1" message_id="m1")"},
};

// Runs each row through both forms. The object form is checked against the index and the summary,
// then the array form is checked against the decoded object, so an error in either shows up.
TEST(DecodeClientCommand, EveryCommandDecodesFromBothForms) {
  // A command added without a row, or a row too many, stops the test here. Without this check a
  // missing last row would go unnoticed, because the loop runs over the table and not over the
  // commands.
  ASSERT_EQ(std::size(kForms), kClientCommandCount);
  for (std::size_t i = 0; i < std::size(kForms); ++i) {
    const auto& row = kForms[i];
    SCOPED_TRACE(row.object);
    auto from_object = decode_client_command(row.object);
    auto from_array = decode_client_command(row.array);
    // ASSERT rather than EXPECT, because the lines below dereference both results. The first row
    // that fails to decode therefore ends the test, and SCOPED_TRACE names its payload.
    ASSERT_TRUE(from_object) << from_object.error().text();
    ASSERT_TRUE(from_array) << from_array.error().text();
    // This is what enforces the row order: a row in the wrong place decodes correctly but fails
    // with a different index.
    EXPECT_EQ(from_object->index(), i);
    EXPECT_EQ(summary(*from_object), row.want);
    // same() looks at nested records more closely than the summary does, for instance at the imap
    // settings behind config="a1". The summary of the array form is printed only to help when the
    // two differ.
    EXPECT_TRUE(same(*from_object, *from_array)) << summary(*from_array);
  }
}

struct MessageCase {
  std::string payload;
  std::string want;  // the summary of the decoded command, or the failure text
};

// Builds a list_accounts command whose undeclared key x holds the given number of arrays inside
// one another. The enclosing object adds one level, so 126 gives 127 levels and decodes, while 127
// gives 128 and is refused. The count must not be negative, since it is converted to a string
// length.
std::string nested(int levels_inside) {
  return R"({"command":"list_accounts","request_id":1,"x":)" + std::string(levels_inside, '[') +
         std::string(levels_inside, ']') + "}";
}

// Fixes the exact text of failures, and with it the order of the checks. Failures of the first
// pass, over syntax and tag, carry a line and column; failures of the field pass don't. Some cases
// combine two faults to show which one wins: with request_id -1 and a cut-off payload, the end of
// input is reported and not the negative number.
TEST(DecodeClientCommand, FailureMessages) {
  // Must match the opening text in nested(), because its length gives the expected column. It is
  // 46 bytes long, so with 127 arrays the limit is hit at the last opening bracket, column 46 +
  // 127 = 173.
  const std::string prefix = R"({"command":"list_accounts","request_id":1,"x":)";
  // Columns count bytes from 1 and point at the last byte read. In the List_Accounts case the key
  // and colon end at column 11 and the quoted tag takes 15 more, giving 26. For arrays that are
  // too short, the reported length is the position of the missing field, not the number of
  // elements present: list_attachments with only a request id says 3, because account_id and
  // folder have defaults and limit, at position 3, has none. For arrays that are too long it is
  // the number of elements after the name.
  const MessageCase cases[] = {
      // The first pass: positions.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"command":"List_Accounts"})", "unknown variant `List_Accounts`, expected one of " +
                                             std::string(kAllNames) + " at line 1 column 26"},
      // The tag is judged as soon as it is read, before the payload ends.
      {R"({"command": "nope",)", "unknown variant `nope`, expected one of " +
                                     std::string(kAllNames) + " at line 1 column 18"},
      {R"(["begin_standalone_o_auth",1])",
       "unknown variant `begin_standalone_o_auth`, expected one of " + std::string(kAllNames) +
           " at line 1 column 26"},
      {R"({"command": 9})",
       "invalid type: integer `9`, expected variant identifier at line 1 "
       "column 13"},
      {"{\n \"command\": 5\n}",
       "invalid type: integer `5`, expected variant identifier at line 2 column 13"},
      {R"({"request_id": 7})", "missing field `command` at line 1 column 17"},
      {"[]", "missing field `command` at line 1 column 2"},
      {R"({"command":"list_accounts","request_id":1,"command":"list_accounts"})",
       "duplicate field `command` at line 1 column 51"},
      {"7",
       "invalid type: integer `7`, expected internally tagged enum ClientCommand at line 1 "
       "column 1"},
      {R"("list_accounts")",
       "invalid type: string \"list_accounts\", expected internally tagged enum ClientCommand "
       "at line 1 column 15"},
      // A syntax error anywhere comes before any field failure.
      {R"({"command":"list_accounts","request_id":-1,)",
       "EOF while parsing a value at line 1 column 43"},
      {R"({"command":"list_accounts","request_id":-1,"x":tru})",
       "expected ident at line 1 column 51"},
      // Trailing bytes: after the value, only JSON whitespace.
      {"{\"command\":\"list_accounts\",\"request_id\":1} \r\n\t", "ListAccounts request_id=1"},
      {R"({"command":"list_accounts","request_id":1} x)",
       "trailing characters at line 1 column 44"},
      // ... but a field failure outranks them.
      {R"({"command":"list_accounts","request_id":-1} x)",
       "invalid value: integer `-1`, expected u64"},
      // Nesting: the command object is the first level; 128 levels fail.
      {nested(126), "ListAccounts request_id=1"},
      {nested(127),
       "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127)},

      // The field pass: no positions.
      {R"({"command":"list_accounts","request_id":7,"extra":{"deep":[1,2]},"extra":5})",
       "ListAccounts request_id=7"},
      {R"({"command":"list_accounts","request_id":1,"request_id":"x"})",
       "duplicate field `request_id`"},
      {R"({"command":"list_accounts"})", "missing field `request_id`"},
      // The first missing field in declaration order, after every present entry decoded.
      {R"({"command":"schedule_send","request_id":1,"account_id":"a","draft_id":"d",)"
       R"("rfc822":"r","intent":"i"})",
       "missing field `send_at_ms`"},
      {R"({"command":"rekey_account","to_account_id":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"command":"add_account","request_id":1})", "missing field `config`"},
      {R"({"command":"list_calendar_events","request_id":1,"limit":null})",
       "invalid type: null, expected u32"},
      {R"({"command":"provide_stored_oauth_tokens","account_id":"a","request_id":1,)"
       R"("read_error":null})",
       "invalid type: null, expected a boolean"},
      {R"({"command":"schedule_send","request_id":1,"account_id":"a","draft_id":"d",)"
       R"("rfc822":"r","intent":"i","send_at_ms":1.7e12,"confirm_expires_ms":1})",
       "invalid type: floating point `1700000000000.0`, expected i64"},

      // Integer ranges.
      {R"({"command":"list_accounts","request_id":18446744073709551615})",
       "ListAccounts request_id=18446744073709551615"},
      {R"({"command":"list_accounts","request_id":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"command":"list_accounts","request_id":-100})",
       "invalid value: integer `-100`, expected u64"},
      {R"({"command":"list_accounts","request_id":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"command":"list_accounts","request_id":"7"})",
       "invalid type: string \"7\", expected u64"},
      {R"({"command":"list_accounts","request_id":null})", "invalid type: null, expected u64"},
      {R"({"command":"list_threads","request_id":1,"account_id":"a","limit":4294967295,)"
       R"("offset":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"command":"list_threads","request_id":1,"account_id":"a","limit":-1,"offset":0})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"command":"dismiss_offline_op","request_id":1,"account_id":"a",)"
       R"("op_id":-9223372036854775808})",
       R"(DismissOfflineOp request_id=1 account_id="a" op_id=-9223372036854775808)"},
      {R"({"command":"dismiss_offline_op","request_id":1,"account_id":"a",)"
       R"("op_id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"command":"dismiss_offline_op","request_id":1,"account_id":"a","op_id":"12"})",
       "invalid type: string \"12\", expected i64"},

      // Other field types.
      {R"({"command":"set_app_activity","active":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"command":"set_app_activity","active":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"command":"reorder_local_rules","request_id":1,"account_id":"a","rule_ids":null})",
       "invalid type: null, expected a sequence"},
      {R"({"command":"reorder_local_rules","request_id":1,"account_id":"a",)"
       R"("rule_ids":[1,"2"]})",
       "invalid type: string \"2\", expected i64"},
      {R"({"command":"reorder_local_rules","request_id":1,"account_id":"a","rule_ids":[]})",
       R"(ReorderLocalRules request_id=1 account_id="a" rule_ids=[])"},
      {R"({"command":"execute_task","request_id":1,"account_id":"a","task":null})",
       "invalid type: null, expected internally tagged enum MailTask"},
      {R"({"command":"extract_attachment","request_id":1,"account_id":"a","message_id":"m",)"
       R"("part":"Inline","index":0})",
       "unknown variant `Inline`, expected `attachment` or `inline`"},

      // A nested record's failure fails the whole command with its own text.
      {R"({"command":"set_settings","request_id":1,"account_id":"a","patch":null})",
       "invalid type: null, expected struct AccountSettingsPatch"},
      {R"({"command":"set_settings","request_id":1,"account_id":"a","patch":{}})",
       R"(SetSettings request_id=1 account_id="a" patch=null)"},
      {R"({"command":"create_rule","request_id":1,"account_id":"a","rule":{"enabled":true}})",
       "missing field `name`"},
      {R"({"command":"upsert_local_rule","request_id":1,"account_id":"a","rule":"r"})",
       "invalid type: string \"r\", expected struct LocalRule"},
      {R"({"command":"upsert_contact","request_id":1,)"
       R"("contact":{"contact_id":"k","account_id":"a"}})",
       "missing field `source`"},
      {R"({"command":"cloud_push_lifecycle","request_id":1,"account_id":"a",)"
       R"("event":{"subscription_removed":null}})",
       R"(CloudPushLifecycle request_id=1 account_id="a" event=subscription_removed)"},
      {R"({"command":"cloud_push_lifecycle","request_id":1,"account_id":"a",)"
       R"("event":"Subscription_removed"})",
       "unknown variant `Subscription_removed`, expected `reauthorization_required` or "
       "`subscription_removed`"},
      {R"({"command":"resolve_send_submission","request_id":1,"account_id":"a",)"
       R"("draft_id":"d","action":1})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"command":"resolve_send_submission","request_id":1,"account_id":"a",)"
       R"("draft_id":"d","action":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"command":"query_evidence","request_id":1,"account_id":"a","query":{"kind":"x"}})",
       "unknown variant `x`, expected `sent` or `inbound`"},
      {R"({"command":"upsert_calendar_account","request_id":1,"account":null})",
       "invalid type: null, expected struct CalendarAccountWire"},
      {R"({"command":"upsert_calendar_account","request_id":1,)"
       R"("account":{"account_id":"c","provider":"ics"},"credential":null})",
       R"(UpsertCalendarAccount request_id=1 account="c" config_json="" credential=null)"},
      {R"({"command":"create_calendar_event","request_id":1,"account_id":"c","event":[],)"
       R"("intent":""})",
       "invalid length 0, expected struct CalendarEventWire with 18 elements"},
      {R"({"command":"add_account","config":{"account_id":"a"}})", "missing field `email`"},

      // The array form: too short reports the first missing field that has no default.
      {R"(["list_accounts"])",
       "invalid length 0, expected struct variant ClientCommand::ListAccounts with 1 element"},
      {R"(["list_accounts",7,8])", "invalid length 2, expected 1 element in sequence"},
      {R"(["network_changed",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["rekey_account",1,"old"])",
       "invalid length 2, expected struct variant ClientCommand::RekeyAccount with 3 elements"},
      {R"(["list_threads",1,"a"])",
       "invalid length 2, expected struct variant ClientCommand::ListThreads with 5 elements"},
      {R"(["list_attachments"])",
       "invalid length 0, expected struct variant ClientCommand::ListAttachments with 5 "
       "elements"},
      {R"(["list_attachments",1])",
       "invalid length 3, expected struct variant ClientCommand::ListAttachments with 5 "
       "elements"},
      {R"(["list_attachments",1,null,null])",
       "invalid length 3, expected struct variant ClientCommand::ListAttachments with 5 "
       "elements"},
      {R"(["list_attachments",1,null,null,5,"c",6])",
       "invalid length 6, expected 5 elements in sequence"},
      {R"(["export_mbox",1,"a"])",
       "invalid length 3, expected struct variant ClientCommand::ExportMbox with 4 elements"},
      {R"(["delete_calendar_event",1,"c","e"])",
       "invalid length 4, expected struct variant ClientCommand::DeleteCalendarEvent with 5 "
       "elements"},
      {R"(["delete_calendar_event",1,"c","e",null])",
       "invalid length 4, expected struct variant ClientCommand::DeleteCalendarEvent with 5 "
       "elements"},
      {R"(["schedule_send",1,"a","d","r",null,"i",5])",
       "invalid length 7, expected struct variant ClientCommand::ScheduleSend with 10 "
       "elements"},
      {R"(["schedule_send",1,"a","d","r"])",
       "invalid length 4, expected struct variant ClientCommand::ScheduleSend with 10 "
       "elements"},
      {R"(["search_local",1])",
       "invalid length 1, expected struct variant ClientCommand::SearchLocal with 5 elements"},
      {R"(["upsert_calendar_account",1,{"account_id":"c","provider":"ics"}])",
       R"(UpsertCalendarAccount request_id=1 account="c" config_json="" credential=null)"},
      {R"(["resolve_send_submission",1,"a","d"])",
       "invalid length 3, expected struct variant ClientCommand::ResolveSendSubmission with 5 "
       "elements"},
      {R"(["search_local",1,null,"q"])",
       "invalid length 3, expected struct variant ClientCommand::SearchLocal with 5 elements"},
      {R"(["provide_token","a",1,null])",
       "invalid length 3, expected struct variant ClientCommand::ProvideToken with 4 elements"},
      {R"(["upsert_calendar_account",1])",
       "invalid length 1, expected struct variant ClientCommand::UpsertCalendarAccount with 4 "
       "elements"},
      {R"(["list_calendar_events",5,null,null,null,0,1])",
       "invalid length 6, expected 5 elements in sequence"},
      {R"(["provide_stored_oauth_tokens","a",1])",
       R"(ProvideStoredOAuthTokens account_id="a" request_id=1 tokens=null read_error=false)"},
      {R"(["query_contacts",9,"a1"])",
       R"(QueryContacts request_id=9 account_id="a1" prefix=null email=null limit=0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // EXPECT lets the loop go on, so one run shows all the rows whose text has changed, each with
    // its payload from the trace.
    EXPECT_EQ(outcome(c.payload), c.want);
  }
}

// Every cut of a valid payload fails at the reader's end with a positioned message; none
// decodes, none reports a field failure first.
TEST(DecodeClientCommand, EveryPrefixFailsAtTheEndOfInput) {
  // Each payload ends with a closing brace or bracket, so no shorter cut of it is a complete JSON
  // value; a bare number wouldn't do, since 1 is already complete within 12. The subscripts pick
  // list_threads in both forms, execute_task, the add_account array and schedule_send. The last
  // payload adds string escapes, an exponent, true and null, so that cuts also fall inside those
  // tokens.
  const std::string payloads[] = {
      kForms[0].object,
      kForms[0].array,
      kForms[3].object,
      kForms[6].array,
      kForms[57].object,
      "{\"command\":\"network_changed\",\"x\":[{\"a\":\"\\u00e9\\n\"},1.5e3,true,null]}",
  };
  for (const auto& payload : payloads) {
    // Starts at 0, the empty input, and stops one byte short of the full payload, which is checked
    // separately after the loop.
    for (std::size_t n = 0; n < payload.size(); ++n) {
      // The view ends at n, but the rest of the payload still follows in memory and no terminator
      // marks the cut. The decoder passes only if it goes by the length of the view.
      std::string_view cut(payload.data(), n);
      SCOPED_TRACE(cut);
      auto r = decode_client_command(cut);
      ASSERT_FALSE(r);
      // rfind with a start of 0 can match only at the beginning, so a result of 0 means the
      // message starts with this text. The wording after it is left open, because it varies with
      // the token that was cut.
      EXPECT_EQ(r.error().message.rfind("EOF while parsing", 0), 0u) << r.error().message;
      // The payloads contain no raw line break; those in the texts are JSON escapes. The line thus
      // stays 1 for each cut.
      EXPECT_EQ(r.error().line, 1u);
      // The column equals the number of bytes consumed: cutting after 5 bytes must report column
      // 5, and the empty input column 0.
      EXPECT_EQ(r.error().column, n);
    }
    // Shows that the cuts failed because of their length alone. If a payload were itself invalid,
    // the loop above could pass for the wrong reason.
    EXPECT_TRUE(decode_client_command(payload));
  }
}

// Covers reading a request id from the raw payload of a nudge, a command whose decoded form has no
// such field. The answer is an optional and not an error, so an unusable id and a missing one look
// the same to the caller.
TEST(NudgeRequestId, ObjectFormWithAnUnsignedIntegerOnly) {
  struct Case {
    std::string_view payload;
    std::optional<std::uint64_t> want;
  };
  // A 0 is a real id and must come back as 0, not as nullopt. When the key is repeated the last
  // one decides: 1 then 2 gives 2, while 1 then the string "2" gives nothing and doesn't fall back
  // to 1. Negative, quoted and fractional ids and 18446744073709551616, one above the largest
  // unsigned 64-bit value, give nothing either. The final rows show that the array form, a command
  // that isn't a nudge and a payload without a command give nothing, even with a valid number
  // present.
  const Case cases[] = {
      {R"({"command":"reconnect","account_id":"a","request_id":5})", 5},
      {R"({"request_id":3,"command":"wake_account","account_id":"a1"})", 3},
      {R"({"command":"network_changed","request_id":18446744073709551615})", 18446744073709551615u},
      {R"({"command":"set_app_activity","active":true,"request_id":0})", 0},
      {R"({"command":"set_sync_frequency","seconds":30,"request_id":1,"request_id":2})", 2},
      {R"({"command":"set_sync_frequency","seconds":30,"request_id":1,"request_id":"2"})",
       std::nullopt},
      {R"({"command":"wake_account","account_id":"a1","request_id":-3})", std::nullopt},
      {R"({"command":"wake_account","account_id":"a1","request_id":"3"})", std::nullopt},
      {R"({"command":"wake_account","account_id":"a1","request_id":3.0})", std::nullopt},
      {R"({"command":"wake_account","account_id":"a1","request_id":18446744073709551616})",
       std::nullopt},
      {R"({"command":"wake_account","account_id":"a1"})", std::nullopt},
      {R"(["reconnect","a"])", std::nullopt},
      {R"({"command":"list_accounts","request_id":7})", std::nullopt},
      {R"({"request_id":7})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Compares two optionals, so a missing id equals only nullopt and can't be confused with an id
    // of 0.
    EXPECT_EQ(nudge_request_id(c.payload), c.want);
  }
  // The decoder itself ignores the key: a nudge declares no request id.
  auto r = decode_client_command(R"({"command":"reconnect","account_id":"a","request_id":-5})");
  // The payload's request_id of -5 would fail a command that declares the field, as list_accounts
  // does with -100 in the failure cases. Here it is just an undeclared key, and the command must
  // decode.
  ASSERT_TRUE(r);
  EXPECT_TRUE(is_nudge(*r));
  // The counterexample: list_accounts declares a request id, so it must not count as a nudge. The
  // decoded temporary lives until the end of the statement, long enough for is_nudge() to read it.
  EXPECT_FALSE(is_nudge(*decode_client_command(R"(["list_accounts",1])")));
}

}  // namespace
}  // namespace orlin::core
