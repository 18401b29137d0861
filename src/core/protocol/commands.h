#pragma once
// The commands the host sends, and their decoding from one frame's payload.
//
// `ClientCommand` is a variant of 69 cases; the variant index is the protocol's command
// index (0 to 68), which the router and the engine select their handling by. Each case
// struct carries its wire name (the value of the "command" tag) and its case name (quoted
// by some decoding messages), and its fields in declaration order, which is also the
// element order of the array form.
//
// A payload is either an object with the tag key "command" anywhere among its keys, or an
// array whose first element is the tag and whose further elements are the fields in order.
// `client_command::kTable` below is the one description of every command's fields (name,
// presence, member); the decoder reads both forms from it. Presence decides what an absent
// field means: a required field must be there; an optional one (its member a
// std::optional) is none when absent or null, but in the array form still needs its
// element; a defaulted one keeps its member's initial value when absent and needs no
// element once the array's elements have run out. Null is accepted only where the member
// is a std::optional.
//
// Decoding is a pure function of the bytes. It fails with exactly one reader message:
// failures of the first pass (syntax anywhere in the payload, the tag itself) carry the
// reader's position; field failures come in payload order and carry none; missing fields
// are reported after every present entry decoded; trailing characters last. The messages
// can echo values from the payload (a mistyped token, say): they are meant for the host
// only and must never be copied to standard error.
//
// Commands own their texts and nested records; plain values, any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/contacts.h"
#include "core/evidence.h"
#include "core/json.h"
#include "core/json_fields.h"
#include "core/protocol/account.h"
#include "core/protocol/calendar.h"
#include "core/protocol/status.h"
#include "core/provider/model.h"
#include "core/provider/task.h"
#include "core/result.h"
#include "core/rules/local_rule.h"
#include "core/rules/mail_rule.h"
#include "core/settings/account_settings.h"

namespace orlin::core {

namespace client_command {

// ---- account and runtime control ----

// Asks one account task to reconnect. A nudge: no request id field (see nudge_request_id).
struct Reconnect {
  static constexpr std::string_view kWireName = "reconnect";
  static constexpr std::string_view kCaseName = "Reconnect";
  std::string account_id;
  bool operator==(const Reconnect&) const = default;
};

// Registers an account or replaces the configuration of the one with the same id.
struct AddAccount {
  static constexpr std::string_view kWireName = "add_account";
  static constexpr std::string_view kCaseName = "AddAccount";
  std::uint64_t request_id = 0;
  AccountConfig config;
  bool operator==(const AddAccount&) const = default;
};

struct RemoveAccount {
  static constexpr std::string_view kWireName = "remove_account";
  static constexpr std::string_view kCaseName = "RemoveAccount";
  std::uint64_t request_id = 0;
  AccountId account_id;
  bool operator==(const RemoveAccount&) const = default;
};

// Moves everything stored under one account id to another, already registered one.
struct RekeyAccount {
  static constexpr std::string_view kWireName = "rekey_account";
  static constexpr std::string_view kCaseName = "RekeyAccount";
  std::uint64_t request_id = 0;
  AccountId from_account_id;
  AccountId to_account_id;
  bool operator==(const RekeyAccount&) const = default;
};

struct ListAccounts {
  static constexpr std::string_view kWireName = "list_accounts";
  static constexpr std::string_view kCaseName = "ListAccounts";
  std::uint64_t request_id = 0;
  bool operator==(const ListAccounts&) const = default;
};

// Tests a configuration against its servers without storing anything.
struct TestAccount {
  static constexpr std::string_view kWireName = "test_account";
  static constexpr std::string_view kCaseName = "TestAccount";
  std::uint64_t request_id = 0;
  AccountConfig config;
  bool operator==(const TestAccount&) const = default;
};

// A nudge: whether the host application is active.
struct SetAppActivity {
  static constexpr std::string_view kWireName = "set_app_activity";
  static constexpr std::string_view kCaseName = "SetAppActivity";
  bool active = false;
  bool operator==(const SetAppActivity&) const = default;
};

// A nudge: the base sync interval while active. Any u64 decodes; the router accepts
// 0, 15, 60, 300 and 900.
struct SetSyncFrequency {
  static constexpr std::string_view kWireName = "set_sync_frequency";
  static constexpr std::string_view kCaseName = "SetSyncFrequency";
  std::uint64_t seconds = 0;
  bool operator==(const SetSyncFrequency&) const = default;
};

// A nudge without fields: every running account task reconnects.
struct NetworkChanged {
  static constexpr std::string_view kWireName = "network_changed";
  static constexpr std::string_view kCaseName = "NetworkChanged";
  bool operator==(const NetworkChanged&) const = default;
};

// A nudge: one account task syncs now.
struct WakeAccount {
  static constexpr std::string_view kWireName = "wake_account";
  static constexpr std::string_view kCaseName = "WakeAccount";
  std::string account_id;
  bool operator==(const WakeAccount&) const = default;
};

// Times one test write to the store.
struct ProbeStoreWrite {
  static constexpr std::string_view kWireName = "probe_store_write";
  static constexpr std::string_view kCaseName = "ProbeStoreWrite";
  std::uint64_t request_id = 0;
  bool operator==(const ProbeStoreWrite&) const = default;
};

// ---- mail reading and attachments ----

// Answered with an empty thread list; folder, limit and offset are carried, not used.
struct ListThreads {
  static constexpr std::string_view kWireName = "list_threads";
  static constexpr std::string_view kCaseName = "ListThreads";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::optional<std::string> folder;
  std::uint32_t limit = 0;
  std::uint32_t offset = 0;
  bool operator==(const ListThreads&) const = default;
};

// The full messages of one thread, from the server. Without an account, the engine finds
// the one account whose store holds the thread.
struct FetchThread {
  static constexpr std::string_view kWireName = "fetch_thread";
  static constexpr std::string_view kCaseName = "FetchThread";
  std::uint64_t request_id = 0;
  ThreadId thread_id;
  std::optional<AccountId> account_id;
  bool operator==(const FetchThread&) const = default;
};

// One message as stored on this device, under whichever account holds it.
struct FetchMessage {
  static constexpr std::string_view kWireName = "fetch_message";
  static constexpr std::string_view kCaseName = "FetchMessage";
  std::uint64_t request_id = 0;
  MessageId message_id;
  bool operator==(const FetchMessage&) const = default;
};

// A server-side search; `query` passes unchanged.
struct Search {
  static constexpr std::string_view kWireName = "search";
  static constexpr std::string_view kCaseName = "Search";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::string query;
  bool operator==(const Search&) const = default;
};

// The bytes of one attachment, by the server's attachment id.
struct FetchAttachment {
  static constexpr std::string_view kWireName = "fetch_attachment";
  static constexpr std::string_view kCaseName = "FetchAttachment";
  std::uint64_t request_id = 0;
  AccountId account_id;
  MessageId message_id;
  std::string attachment_id;
  bool operator==(const FetchAttachment&) const = default;
};

// One page of the stored attachments, newest message first. Blank texts and a limit
// outside 1..200 decode; the listing job refuses them.
struct ListAttachments {
  static constexpr std::string_view kWireName = "list_attachments";
  static constexpr std::string_view kCaseName = "ListAttachments";
  std::uint64_t request_id = 0;
  std::optional<AccountId> account_id;  // none: every account
  std::optional<std::string> folder;    // none: every folder
  std::uint32_t limit = 0;
  std::optional<std::string> cursor;  // the previous page's next_cursor; none: first page
  bool operator==(const ListAttachments&) const = default;
};

struct ListLabelCatalog {
  static constexpr std::string_view kWireName = "list_label_catalog";
  static constexpr std::string_view kCaseName = "ListLabelCatalog";
  std::uint64_t request_id = 0;
  AccountId account_id;
  bool operator==(const ListLabelCatalog&) const = default;
};

// The bytes of one attachment or inline part, by its position in the message's list.
struct ExtractAttachment {
  static constexpr std::string_view kWireName = "extract_attachment";
  static constexpr std::string_view kCaseName = "ExtractAttachment";
  std::uint64_t request_id = 0;
  AccountId account_id;
  MessageId message_id;
  AttachmentPartKind part{};
  std::uint32_t index = 0;  // zero-based; past the end is refused by the account task
  bool operator==(const ExtractAttachment&) const = default;
};

// The raw RFC 822 source of one message, from the server.
struct ExportRawMessage {
  static constexpr std::string_view kWireName = "export_raw_message";
  static constexpr std::string_view kCaseName = "ExportRawMessage";
  std::uint64_t request_id = 0;
  AccountId account_id;
  MessageId message_id;
  bool operator==(const ExportRawMessage&) const = default;
};

// ---- import and export ----

// Imports an mbox file, a maildir, one .eml file or a directory of them; the kind is
// found from the file system when the import runs.
struct StartImport {
  static constexpr std::string_view kWireName = "start_import";
  static constexpr std::string_view kCaseName = "StartImport";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::string source;  // used untrimmed
  bool operator==(const StartImport&) const = default;
};

struct CancelImport {
  static constexpr std::string_view kWireName = "cancel_import";
  static constexpr std::string_view kCaseName = "CancelImport";
  std::uint64_t request_id = 0;
  AccountId account_id;
  bool operator==(const CancelImport&) const = default;
};

struct ExportMbox {
  static constexpr std::string_view kWireName = "export_mbox";
  static constexpr std::string_view kCaseName = "ExportMbox";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::optional<std::string> folder;  // none: every message of the account
  std::string dest_path;              // must be absolute; checked by the export job
  bool operator==(const ExportMbox&) const = default;
};

// ---- settings and server rules ----

struct GetSettings {
  static constexpr std::string_view kWireName = "get_settings";
  static constexpr std::string_view kCaseName = "GetSettings";
  std::uint64_t request_id = 0;
  AccountId account_id;
  bool operator==(const GetSettings&) const = default;
};

// Only the members present in the patch change.
struct SetSettings {
  static constexpr std::string_view kWireName = "set_settings";
  static constexpr std::string_view kCaseName = "SetSettings";
  std::uint64_t request_id = 0;
  AccountId account_id;
  AccountSettingsPatch patch;
  bool operator==(const SetSettings&) const = default;
};

struct ListRules {
  static constexpr std::string_view kWireName = "list_rules";
  static constexpr std::string_view kCaseName = "ListRules";
  std::uint64_t request_id = 0;
  AccountId account_id;
  bool operator==(const ListRules&) const = default;
};

struct CreateRule {
  static constexpr std::string_view kWireName = "create_rule";
  static constexpr std::string_view kCaseName = "CreateRule";
  std::uint64_t request_id = 0;
  AccountId account_id;
  MailRule rule;
  bool operator==(const CreateRule&) const = default;
};

// Deletes the server rule `rule_id`, then creates `rule` in its place.
struct UpdateRule {
  static constexpr std::string_view kWireName = "update_rule";
  static constexpr std::string_view kCaseName = "UpdateRule";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::string rule_id;
  MailRule rule;
  bool operator==(const UpdateRule&) const = default;
};

struct DeleteRule {
  static constexpr std::string_view kWireName = "delete_rule";
  static constexpr std::string_view kCaseName = "DeleteRule";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::string rule_id;
  bool operator==(const DeleteRule&) const = default;
};

// ---- local rules, out-of-office and signature ----

struct ListLocalRules {
  static constexpr std::string_view kWireName = "list_local_rules";
  static constexpr std::string_view kCaseName = "ListLocalRules";
  std::uint64_t request_id = 0;
  AccountId account_id;
  bool operator==(const ListLocalRules&) const = default;
};

// Without `rule.id` the rule is added; with one it replaces that rule.
struct UpsertLocalRule {
  static constexpr std::string_view kWireName = "upsert_local_rule";
  static constexpr std::string_view kCaseName = "UpsertLocalRule";
  std::uint64_t request_id = 0;
  AccountId account_id;
  LocalRule rule;
  bool operator==(const UpsertLocalRule&) const = default;
};

struct DeleteLocalRule {
  static constexpr std::string_view kWireName = "delete_local_rule";
  static constexpr std::string_view kCaseName = "DeleteLocalRule";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::int64_t rule_id = 0;
  bool operator==(const DeleteLocalRule&) const = default;
};

// `rule_ids` must name exactly the account's local rules, in their new order.
struct ReorderLocalRules {
  static constexpr std::string_view kWireName = "reorder_local_rules";
  static constexpr std::string_view kCaseName = "ReorderLocalRules";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::vector<std::int64_t> rule_ids;
  bool operator==(const ReorderLocalRules&) const = default;
};

struct GetOutOfOffice {
  static constexpr std::string_view kWireName = "get_out_of_office";
  static constexpr std::string_view kCaseName = "GetOutOfOffice";
  std::uint64_t request_id = 0;
  AccountId account_id;
  bool operator==(const GetOutOfOffice&) const = default;
};

// Writes the reply stored in the account's settings; the command carries none.
struct ApplyOutOfOffice {
  static constexpr std::string_view kWireName = "apply_out_of_office";
  static constexpr std::string_view kCaseName = "ApplyOutOfOffice";
  std::uint64_t request_id = 0;
  AccountId account_id;
  bool operator==(const ApplyOutOfOffice&) const = default;
};

struct SetSignature {
  static constexpr std::string_view kWireName = "set_signature";
  static constexpr std::string_view kCaseName = "SetSignature";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::string identity;  // the send-as address whose signature is set
  std::string html;
  bool operator==(const SetSignature&) const = default;
};

// ---- credentials, sign-in and push ----

// The host's answer to a token_request: `request_id` is the daemon's number, echoed.
struct ProvideToken {
  static constexpr std::string_view kWireName = "provide_token";
  static constexpr std::string_view kCaseName = "ProvideToken";
  AccountId account_id;
  std::uint64_t request_id = 0;
  std::optional<std::string> token;  // counts only when not blank; then used untrimmed
  std::optional<std::string> error;  // used only without a usable token
  bool operator==(const ProvideToken&) const = default;
};

struct SetPushRelayCredential {
  static constexpr std::string_view kWireName = "set_push_relay_credential";
  static constexpr std::string_view kCaseName = "SetPushRelayCredential";
  std::uint64_t request_id = 0;
  std::string relay_origin;
  std::string relay_bearer;
  bool operator==(const SetPushRelayCredential&) const = default;
};

struct StartCloudPush {
  static constexpr std::string_view kWireName = "start_cloud_push";
  static constexpr std::string_view kCaseName = "StartCloudPush";
  std::uint64_t request_id = 0;
  AccountConfig config;
  std::string relay_account_id;
  bool operator==(const StartCloudPush&) const = default;
};

struct StopCloudPush {
  static constexpr std::string_view kWireName = "stop_cloud_push";
  static constexpr std::string_view kCaseName = "StopCloudPush";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::string reason;  // shown to the user; blank is refused by the handler
  bool operator==(const StopCloudPush&) const = default;
};

struct CloudPushLifecycle {
  static constexpr std::string_view kWireName = "cloud_push_lifecycle";
  static constexpr std::string_view kCaseName = "CloudPushLifecycle";
  std::uint64_t request_id = 0;
  AccountId account_id;
  PushLifecycleEvent event{};
  bool operator==(const CloudPushLifecycle&) const = default;
};

struct BeginStandaloneOAuth {
  static constexpr std::string_view kWireName = "begin_standalone_oauth";
  static constexpr std::string_view kCaseName = "BeginStandaloneOAuth";
  std::uint64_t request_id = 0;
  AccountConfig config;
  bool operator==(const BeginStandaloneOAuth&) const = default;
};

// The host's answer to request_stored_oauth_tokens: `request_id` is the daemon's number.
struct ProvideStoredOAuthTokens {
  static constexpr std::string_view kWireName = "provide_stored_oauth_tokens";
  static constexpr std::string_view kCaseName = "ProvideStoredOAuthTokens";
  AccountId account_id;
  std::uint64_t request_id = 0;
  std::optional<OAuthTokensWire> tokens;  // none: the vault holds none
  bool read_error = false;                // true: the vault read failed; tokens ignored
  bool operator==(const ProvideStoredOAuthTokens&) const = default;
};

// ---- local search, evidence and timeline ----

// Defaults and bounds (50 threads, at most 200, every account) are applied by the search.
struct SearchLocal {
  static constexpr std::string_view kWireName = "search_local";
  static constexpr std::string_view kCaseName = "SearchLocal";
  std::uint64_t request_id = 0;
  std::optional<AccountId> account_id;
  std::string query;
  std::optional<std::string> control_query;
  std::optional<std::uint32_t> limit;
  bool operator==(const SearchLocal&) const = default;
};

struct QueryEvidence {
  static constexpr std::string_view kWireName = "query_evidence";
  static constexpr std::string_view kCaseName = "QueryEvidence";
  std::uint64_t request_id = 0;
  AccountId account_id;
  EvidenceQuery query;
  bool operator==(const QueryEvidence&) const = default;
};

struct GetMessageTimeline {
  static constexpr std::string_view kWireName = "get_message_timeline";
  static constexpr std::string_view kCaseName = "GetMessageTimeline";
  std::uint64_t request_id = 0;
  AccountId account_id;
  MessageId message_id;
  bool operator==(const GetMessageTimeline&) const = default;
};

// ---- calendar (account ids are plain texts: calendar accounts, not mail accounts) ----

struct ListCalendarEvents {
  static constexpr std::string_view kWireName = "list_calendar_events";
  static constexpr std::string_view kCaseName = "ListCalendarEvents";
  std::uint64_t request_id = 0;
  std::optional<std::string> account_id;  // none: every calendar account
  std::optional<std::string> since;       // RFC 3339; unparsable means no bound
  std::optional<std::string> until;
  std::uint32_t limit = 0;  // 0 means 200
  bool operator==(const ListCalendarEvents&) const = default;
};

struct FetchCalendarEvent {
  static constexpr std::string_view kWireName = "fetch_calendar_event";
  static constexpr std::string_view kCaseName = "FetchCalendarEvent";
  std::uint64_t request_id = 0;
  std::string account_id;
  std::string event_id;
  bool operator==(const FetchCalendarEvent&) const = default;
};

// The brief is filled only when both account and event are given.
struct MeetingBrief {
  static constexpr std::string_view kWireName = "meeting_brief";
  static constexpr std::string_view kCaseName = "MeetingBrief";
  std::uint64_t request_id = 0;
  std::optional<std::string> account_id;
  std::optional<std::string> event_id;
  std::optional<std::string> query;
  bool operator==(const MeetingBrief&) const = default;
};

struct ListCalendarAccounts {
  static constexpr std::string_view kWireName = "list_calendar_accounts";
  static constexpr std::string_view kCaseName = "ListCalendarAccounts";
  std::uint64_t request_id = 0;
  bool operator==(const ListCalendarAccounts&) const = default;
};

struct UpsertCalendarAccount {
  static constexpr std::string_view kWireName = "upsert_calendar_account";
  static constexpr std::string_view kCaseName = "UpsertCalendarAccount";
  std::uint64_t request_id = 0;
  CalendarAccountWire account;
  std::string config_json;                       // blank or "{}" keeps the stored configuration
  std::optional<CalendarCredential> credential;  // present: proven by one read first
  bool operator==(const UpsertCalendarAccount&) const = default;
};

struct RemoveCalendarAccount {
  static constexpr std::string_view kWireName = "remove_calendar_account";
  static constexpr std::string_view kCaseName = "RemoveCalendarAccount";
  std::uint64_t request_id = 0;
  std::string account_id;
  bool operator==(const RemoveCalendarAccount&) const = default;
};

// `intent` is the host's confirmation of the write; an empty one is refused by the
// write checks, not by decoding.
struct CreateCalendarEvent {
  static constexpr std::string_view kWireName = "create_calendar_event";
  static constexpr std::string_view kCaseName = "CreateCalendarEvent";
  std::uint64_t request_id = 0;
  std::string account_id;
  CalendarEventWire event;
  std::string intent;
  bool operator==(const CreateCalendarEvent&) const = default;
};

// The command's account and event ids replace those inside `event`.
struct UpdateCalendarEvent {
  static constexpr std::string_view kWireName = "update_calendar_event";
  static constexpr std::string_view kCaseName = "UpdateCalendarEvent";
  std::uint64_t request_id = 0;
  std::string account_id;
  std::string event_id;
  CalendarEventWire event;
  std::string intent;
  bool operator==(const UpdateCalendarEvent&) const = default;
};

struct DeleteCalendarEvent {
  static constexpr std::string_view kWireName = "delete_calendar_event";
  static constexpr std::string_view kCaseName = "DeleteCalendarEvent";
  std::uint64_t request_id = 0;
  std::string account_id;
  std::string event_id;
  std::optional<std::string> etag;  // none: the entity tag stored with the event
  std::string intent;
  bool operator==(const DeleteCalendarEvent&) const = default;
};

// ---- contacts ----

struct QueryContacts {
  static constexpr std::string_view kWireName = "query_contacts";
  static constexpr std::string_view kCaseName = "QueryContacts";
  std::uint64_t request_id = 0;
  std::optional<AccountId> account_id;  // none: every account
  std::optional<std::string> prefix;
  std::optional<std::string> email;  // present: an exact lookup; prefix is not used
  std::uint32_t limit = 0;           // 0 means 50
  bool operator==(const QueryContacts&) const = default;
};

struct UpsertContact {
  static constexpr std::string_view kWireName = "upsert_contact";
  static constexpr std::string_view kCaseName = "UpsertContact";
  std::uint64_t request_id = 0;
  Contact contact;
  bool operator==(const UpsertContact&) const = default;
};

struct DeleteContact {
  static constexpr std::string_view kWireName = "delete_contact";
  static constexpr std::string_view kCaseName = "DeleteContact";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::string contact_id;
  bool operator==(const DeleteContact&) const = default;
};

// ---- tasks and the offline queue (MailTask has no equality, so neither have these) ----

struct ExecuteTask {
  static constexpr std::string_view kWireName = "execute_task";
  static constexpr std::string_view kCaseName = "ExecuteTask";
  std::uint64_t request_id = 0;
  AccountId account_id;
  MailTask task;
};

// The same request on behalf of automation, which the engine holds to stricter limits.
struct ExecuteAutomatedTask {
  static constexpr std::string_view kWireName = "execute_automated_task";
  static constexpr std::string_view kCaseName = "ExecuteAutomatedTask";
  std::uint64_t request_id = 0;
  AccountId account_id;
  MailTask task;
};

struct DismissOfflineOp {
  static constexpr std::string_view kWireName = "dismiss_offline_op";
  static constexpr std::string_view kCaseName = "DismissOfflineOp";
  std::uint64_t request_id = 0;
  AccountId account_id;  // an operation of another account is not dismissed
  std::int64_t op_id = 0;
  bool operator==(const DismissOfflineOp&) const = default;
};

struct ListOfflineOps {
  static constexpr std::string_view kWireName = "list_offline_ops";
  static constexpr std::string_view kCaseName = "ListOfflineOps";
  std::uint64_t request_id = 0;
  bool operator==(const ListOfflineOps&) const = default;
};

// ---- send scheduling, resolution and snooze ----
// `intent` texts are send confirmation tokens "<nonce>;sha256=<64 lowercase hex>", taken
// here as plain strings and checked by the send paths.

struct ListSnoozed {
  static constexpr std::string_view kWireName = "list_snoozed";
  static constexpr std::string_view kCaseName = "ListSnoozed";
  std::uint64_t request_id = 0;
  AccountId account_id;
  bool operator==(const ListSnoozed&) const = default;
};

// Settles a send whose outcome is unknown: it was delivered, or resend the saved copy.
struct ResolveSendSubmission {
  static constexpr std::string_view kWireName = "resolve_send_submission";
  static constexpr std::string_view kCaseName = "ResolveSendSubmission";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::string draft_id;
  SendResolution action{};
  std::optional<std::string> intent;  // needed by "resend" only
  bool operator==(const ResolveSendSubmission&) const = default;
};

struct ScheduleSend {
  static constexpr std::string_view kWireName = "schedule_send";
  static constexpr std::string_view kCaseName = "ScheduleSend";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::string draft_id;
  std::string rfc822;
  std::optional<std::string> from_identity;
  std::string intent;
  std::int64_t send_at_ms = 0;
  std::int64_t confirm_expires_ms = 0;
  std::string subject;                  // shown in listings only
  std::vector<std::string> recipients;  // shown in listings only
  bool operator==(const ScheduleSend&) const = default;
};

struct CancelScheduledSend {
  static constexpr std::string_view kWireName = "cancel_scheduled_send";
  static constexpr std::string_view kCaseName = "CancelScheduledSend";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::string draft_id;
  bool operator==(const CancelScheduledSend&) const = default;
};

struct ListScheduledSends {
  static constexpr std::string_view kWireName = "list_scheduled_sends";
  static constexpr std::string_view kCaseName = "ListScheduledSends";
  std::uint64_t request_id = 0;
  bool operator==(const ListScheduledSends&) const = default;
};

struct GetScheduledSend {
  static constexpr std::string_view kWireName = "get_scheduled_send";
  static constexpr std::string_view kCaseName = "GetScheduledSend";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::string draft_id;
  bool operator==(const GetScheduledSend&) const = default;
};

// What a resend of an outcome-unknown send would send, before the user confirms it.
struct PreviewSendSubmission {
  static constexpr std::string_view kWireName = "preview_send_submission";
  static constexpr std::string_view kCaseName = "PreviewSendSubmission";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::string draft_id;
  bool operator==(const PreviewSendSubmission&) const = default;
};

}  // namespace client_command

// In protocol index order: the variant index is the command index.
using ClientCommand = std::variant<client_command::ListThreads,               // 0
                                   client_command::FetchThread,               // 1
                                   client_command::FetchMessage,              // 2
                                   client_command::ExecuteTask,               // 3
                                   client_command::Search,                    // 4
                                   client_command::Reconnect,                 // 5
                                   client_command::AddAccount,                // 6
                                   client_command::RemoveAccount,             // 7
                                   client_command::RekeyAccount,              // 8
                                   client_command::ListAccounts,              // 9
                                   client_command::GetSettings,               // 10
                                   client_command::SetSettings,               // 11
                                   client_command::ListRules,                 // 12
                                   client_command::CreateRule,                // 13
                                   client_command::UpdateRule,                // 14
                                   client_command::DeleteRule,                // 15
                                   client_command::ListLocalRules,            // 16
                                   client_command::UpsertLocalRule,           // 17
                                   client_command::DeleteLocalRule,           // 18
                                   client_command::ReorderLocalRules,         // 19
                                   client_command::GetOutOfOffice,            // 20
                                   client_command::ApplyOutOfOffice,          // 21
                                   client_command::SetSignature,              // 22
                                   client_command::TestAccount,               // 23
                                   client_command::ProvideToken,              // 24
                                   client_command::SetPushRelayCredential,    // 25
                                   client_command::StartCloudPush,            // 26
                                   client_command::StopCloudPush,             // 27
                                   client_command::CloudPushLifecycle,        // 28
                                   client_command::BeginStandaloneOAuth,      // 29
                                   client_command::ProvideStoredOAuthTokens,  // 30
                                   client_command::FetchAttachment,           // 31
                                   client_command::SetAppActivity,            // 32
                                   client_command::SetSyncFrequency,          // 33
                                   client_command::NetworkChanged,            // 34
                                   client_command::WakeAccount,               // 35
                                   client_command::ListCalendarEvents,        // 36
                                   client_command::FetchCalendarEvent,        // 37
                                   client_command::MeetingBrief,              // 38
                                   client_command::ListCalendarAccounts,      // 39
                                   client_command::UpsertCalendarAccount,     // 40
                                   client_command::RemoveCalendarAccount,     // 41
                                   client_command::CreateCalendarEvent,       // 42
                                   client_command::UpdateCalendarEvent,       // 43
                                   client_command::DeleteCalendarEvent,       // 44
                                   client_command::QueryContacts,             // 45
                                   client_command::UpsertContact,             // 46
                                   client_command::DeleteContact,             // 47
                                   client_command::StartImport,               // 48
                                   client_command::CancelImport,              // 49
                                   client_command::ExportMbox,                // 50
                                   client_command::ListAttachments,           // 51
                                   client_command::DismissOfflineOp,          // 52
                                   client_command::ListOfflineOps,            // 53
                                   client_command::ListSnoozed,               // 54
                                   client_command::ListLabelCatalog,          // 55
                                   client_command::ResolveSendSubmission,     // 56
                                   client_command::ScheduleSend,              // 57
                                   client_command::CancelScheduledSend,       // 58
                                   client_command::ListScheduledSends,        // 59
                                   client_command::GetScheduledSend,          // 60
                                   client_command::PreviewSendSubmission,     // 61
                                   client_command::ExecuteAutomatedTask,      // 62
                                   client_command::ProbeStoreWrite,           // 63
                                   client_command::ExtractAttachment,         // 64
                                   client_command::SearchLocal,               // 65
                                   client_command::QueryEvidence,             // 66
                                   client_command::ExportRawMessage,          // 67
                                   client_command::GetMessageTimeline>;       // 68

inline constexpr std::size_t kClientCommandCount = std::variant_size_v<ClientCommand>;

// ---- the field table ----

namespace client_command {

// One field of case C: its JSON key, its presence and the member it fills. The member's
// type decides how the value is read (see commands.cpp).
template <class C, class T>
struct Field {
  std::string_view name;
  json::Presence presence;
  T C::*member;
};

template <class C, class... F>
struct Entry {
  using Case = C;
  std::tuple<F...> fields;
};

template <class C, class T>
constexpr Field<C, T> required(std::string_view name, T C::*member) {
  return {name, json::Presence::Required, member};
}
template <class C, class T>
constexpr Field<C, std::optional<T>> optional(std::string_view name, std::optional<T> C::*member) {
  return {name, json::Presence::Optional, member};
}
template <class C, class T>
constexpr Field<C, T> defaulted(std::string_view name, T C::*member) {
  return {name, json::Presence::Defaulted, member};
}
template <class C, class... T>
constexpr Entry<C, Field<C, T>...> entry(Field<C, T>... fields) {
  return {{fields...}};
}

// Every command in index order with its fields in declaration order. An optional field
// that is also defaulted (absent or null: none; may be left off the array) is `defaulted`
// over a std::optional member.
inline constexpr auto kTable = std::make_tuple(
    entry<ListThreads>(
        required("request_id", &ListThreads::request_id),
        required("account_id", &ListThreads::account_id), optional("folder", &ListThreads::folder),
        required("limit", &ListThreads::limit), required("offset", &ListThreads::offset)),
    entry<FetchThread>(required("request_id", &FetchThread::request_id),
                       required("thread_id", &FetchThread::thread_id),
                       defaulted("account_id", &FetchThread::account_id)),
    entry<FetchMessage>(required("request_id", &FetchMessage::request_id),
                        required("message_id", &FetchMessage::message_id)),
    entry<ExecuteTask>(required("request_id", &ExecuteTask::request_id),
                       required("account_id", &ExecuteTask::account_id),
                       required("task", &ExecuteTask::task)),
    entry<Search>(required("request_id", &Search::request_id),
                  required("account_id", &Search::account_id), required("query", &Search::query)),
    entry<Reconnect>(required("account_id", &Reconnect::account_id)),
    entry<AddAccount>(required("request_id", &AddAccount::request_id),
                      required("config", &AddAccount::config)),
    entry<RemoveAccount>(required("request_id", &RemoveAccount::request_id),
                         required("account_id", &RemoveAccount::account_id)),
    entry<RekeyAccount>(required("request_id", &RekeyAccount::request_id),
                        required("from_account_id", &RekeyAccount::from_account_id),
                        required("to_account_id", &RekeyAccount::to_account_id)),
    entry<ListAccounts>(required("request_id", &ListAccounts::request_id)),
    entry<GetSettings>(required("request_id", &GetSettings::request_id),
                       required("account_id", &GetSettings::account_id)),
    entry<SetSettings>(required("request_id", &SetSettings::request_id),
                       required("account_id", &SetSettings::account_id),
                       required("patch", &SetSettings::patch)),
    entry<ListRules>(required("request_id", &ListRules::request_id),
                     required("account_id", &ListRules::account_id)),
    entry<CreateRule>(required("request_id", &CreateRule::request_id),
                      required("account_id", &CreateRule::account_id),
                      required("rule", &CreateRule::rule)),
    entry<UpdateRule>(required("request_id", &UpdateRule::request_id),
                      required("account_id", &UpdateRule::account_id),
                      required("rule_id", &UpdateRule::rule_id),
                      required("rule", &UpdateRule::rule)),
    entry<DeleteRule>(required("request_id", &DeleteRule::request_id),
                      required("account_id", &DeleteRule::account_id),
                      required("rule_id", &DeleteRule::rule_id)),
    entry<ListLocalRules>(required("request_id", &ListLocalRules::request_id),
                          required("account_id", &ListLocalRules::account_id)),
    entry<UpsertLocalRule>(required("request_id", &UpsertLocalRule::request_id),
                           required("account_id", &UpsertLocalRule::account_id),
                           required("rule", &UpsertLocalRule::rule)),
    entry<DeleteLocalRule>(required("request_id", &DeleteLocalRule::request_id),
                           required("account_id", &DeleteLocalRule::account_id),
                           required("rule_id", &DeleteLocalRule::rule_id)),
    entry<ReorderLocalRules>(required("request_id", &ReorderLocalRules::request_id),
                             required("account_id", &ReorderLocalRules::account_id),
                             required("rule_ids", &ReorderLocalRules::rule_ids)),
    entry<GetOutOfOffice>(required("request_id", &GetOutOfOffice::request_id),
                          required("account_id", &GetOutOfOffice::account_id)),
    entry<ApplyOutOfOffice>(required("request_id", &ApplyOutOfOffice::request_id),
                            required("account_id", &ApplyOutOfOffice::account_id)),
    entry<SetSignature>(required("request_id", &SetSignature::request_id),
                        required("account_id", &SetSignature::account_id),
                        required("identity", &SetSignature::identity),
                        required("html", &SetSignature::html)),
    entry<TestAccount>(required("request_id", &TestAccount::request_id),
                       required("config", &TestAccount::config)),
    entry<ProvideToken>(required("account_id", &ProvideToken::account_id),
                        required("request_id", &ProvideToken::request_id),
                        optional("token", &ProvideToken::token),
                        optional("error", &ProvideToken::error)),
    entry<SetPushRelayCredential>(required("request_id", &SetPushRelayCredential::request_id),
                                  required("relay_origin", &SetPushRelayCredential::relay_origin),
                                  required("relay_bearer", &SetPushRelayCredential::relay_bearer)),
    entry<StartCloudPush>(required("request_id", &StartCloudPush::request_id),
                          required("config", &StartCloudPush::config),
                          required("relay_account_id", &StartCloudPush::relay_account_id)),
    entry<StopCloudPush>(required("request_id", &StopCloudPush::request_id),
                         required("account_id", &StopCloudPush::account_id),
                         required("reason", &StopCloudPush::reason)),
    entry<CloudPushLifecycle>(required("request_id", &CloudPushLifecycle::request_id),
                              required("account_id", &CloudPushLifecycle::account_id),
                              required("event", &CloudPushLifecycle::event)),
    entry<BeginStandaloneOAuth>(required("request_id", &BeginStandaloneOAuth::request_id),
                                required("config", &BeginStandaloneOAuth::config)),
    entry<ProvideStoredOAuthTokens>(required("account_id", &ProvideStoredOAuthTokens::account_id),
                                    required("request_id", &ProvideStoredOAuthTokens::request_id),
                                    defaulted("tokens", &ProvideStoredOAuthTokens::tokens),
                                    defaulted("read_error", &ProvideStoredOAuthTokens::read_error)),
    entry<FetchAttachment>(required("request_id", &FetchAttachment::request_id),
                           required("account_id", &FetchAttachment::account_id),
                           required("message_id", &FetchAttachment::message_id),
                           required("attachment_id", &FetchAttachment::attachment_id)),
    entry<SetAppActivity>(required("active", &SetAppActivity::active)),
    entry<SetSyncFrequency>(required("seconds", &SetSyncFrequency::seconds)),
    entry<NetworkChanged>(), entry<WakeAccount>(required("account_id", &WakeAccount::account_id)),
    entry<ListCalendarEvents>(required("request_id", &ListCalendarEvents::request_id),
                              defaulted("account_id", &ListCalendarEvents::account_id),
                              defaulted("since", &ListCalendarEvents::since),
                              defaulted("until", &ListCalendarEvents::until),
                              defaulted("limit", &ListCalendarEvents::limit)),
    entry<FetchCalendarEvent>(required("request_id", &FetchCalendarEvent::request_id),
                              required("account_id", &FetchCalendarEvent::account_id),
                              required("event_id", &FetchCalendarEvent::event_id)),
    entry<MeetingBrief>(required("request_id", &MeetingBrief::request_id),
                        defaulted("account_id", &MeetingBrief::account_id),
                        defaulted("event_id", &MeetingBrief::event_id),
                        defaulted("query", &MeetingBrief::query)),
    entry<ListCalendarAccounts>(required("request_id", &ListCalendarAccounts::request_id)),
    entry<UpsertCalendarAccount>(required("request_id", &UpsertCalendarAccount::request_id),
                                 required("account", &UpsertCalendarAccount::account),
                                 defaulted("config_json", &UpsertCalendarAccount::config_json),
                                 defaulted("credential", &UpsertCalendarAccount::credential)),
    entry<RemoveCalendarAccount>(required("request_id", &RemoveCalendarAccount::request_id),
                                 required("account_id", &RemoveCalendarAccount::account_id)),
    entry<CreateCalendarEvent>(required("request_id", &CreateCalendarEvent::request_id),
                               required("account_id", &CreateCalendarEvent::account_id),
                               required("event", &CreateCalendarEvent::event),
                               required("intent", &CreateCalendarEvent::intent)),
    entry<UpdateCalendarEvent>(required("request_id", &UpdateCalendarEvent::request_id),
                               required("account_id", &UpdateCalendarEvent::account_id),
                               required("event_id", &UpdateCalendarEvent::event_id),
                               required("event", &UpdateCalendarEvent::event),
                               required("intent", &UpdateCalendarEvent::intent)),
    entry<DeleteCalendarEvent>(required("request_id", &DeleteCalendarEvent::request_id),
                               required("account_id", &DeleteCalendarEvent::account_id),
                               required("event_id", &DeleteCalendarEvent::event_id),
                               defaulted("etag", &DeleteCalendarEvent::etag),
                               required("intent", &DeleteCalendarEvent::intent)),
    entry<QueryContacts>(required("request_id", &QueryContacts::request_id),
                         defaulted("account_id", &QueryContacts::account_id),
                         defaulted("prefix", &QueryContacts::prefix),
                         defaulted("email", &QueryContacts::email),
                         defaulted("limit", &QueryContacts::limit)),
    entry<UpsertContact>(required("request_id", &UpsertContact::request_id),
                         required("contact", &UpsertContact::contact)),
    entry<DeleteContact>(required("request_id", &DeleteContact::request_id),
                         required("account_id", &DeleteContact::account_id),
                         required("contact_id", &DeleteContact::contact_id)),
    entry<StartImport>(required("request_id", &StartImport::request_id),
                       required("account_id", &StartImport::account_id),
                       required("source", &StartImport::source)),
    entry<CancelImport>(required("request_id", &CancelImport::request_id),
                        required("account_id", &CancelImport::account_id)),
    entry<ExportMbox>(required("request_id", &ExportMbox::request_id),
                      required("account_id", &ExportMbox::account_id),
                      defaulted("folder", &ExportMbox::folder),
                      required("dest_path", &ExportMbox::dest_path)),
    entry<ListAttachments>(required("request_id", &ListAttachments::request_id),
                           defaulted("account_id", &ListAttachments::account_id),
                           defaulted("folder", &ListAttachments::folder),
                           required("limit", &ListAttachments::limit),
                           defaulted("cursor", &ListAttachments::cursor)),
    entry<DismissOfflineOp>(required("request_id", &DismissOfflineOp::request_id),
                            required("account_id", &DismissOfflineOp::account_id),
                            required("op_id", &DismissOfflineOp::op_id)),
    entry<ListOfflineOps>(required("request_id", &ListOfflineOps::request_id)),
    entry<ListSnoozed>(required("request_id", &ListSnoozed::request_id),
                       required("account_id", &ListSnoozed::account_id)),
    entry<ListLabelCatalog>(required("request_id", &ListLabelCatalog::request_id),
                            required("account_id", &ListLabelCatalog::account_id)),
    entry<ResolveSendSubmission>(required("request_id", &ResolveSendSubmission::request_id),
                                 required("account_id", &ResolveSendSubmission::account_id),
                                 required("draft_id", &ResolveSendSubmission::draft_id),
                                 required("action", &ResolveSendSubmission::action),
                                 defaulted("intent", &ResolveSendSubmission::intent)),
    entry<ScheduleSend>(required("request_id", &ScheduleSend::request_id),
                        required("account_id", &ScheduleSend::account_id),
                        required("draft_id", &ScheduleSend::draft_id),
                        required("rfc822", &ScheduleSend::rfc822),
                        optional("from_identity", &ScheduleSend::from_identity),
                        required("intent", &ScheduleSend::intent),
                        required("send_at_ms", &ScheduleSend::send_at_ms),
                        required("confirm_expires_ms", &ScheduleSend::confirm_expires_ms),
                        defaulted("subject", &ScheduleSend::subject),
                        defaulted("recipients", &ScheduleSend::recipients)),
    entry<CancelScheduledSend>(required("request_id", &CancelScheduledSend::request_id),
                               required("account_id", &CancelScheduledSend::account_id),
                               required("draft_id", &CancelScheduledSend::draft_id)),
    entry<ListScheduledSends>(required("request_id", &ListScheduledSends::request_id)),
    entry<GetScheduledSend>(required("request_id", &GetScheduledSend::request_id),
                            required("account_id", &GetScheduledSend::account_id),
                            required("draft_id", &GetScheduledSend::draft_id)),
    entry<PreviewSendSubmission>(required("request_id", &PreviewSendSubmission::request_id),
                                 required("account_id", &PreviewSendSubmission::account_id),
                                 required("draft_id", &PreviewSendSubmission::draft_id)),
    entry<ExecuteAutomatedTask>(required("request_id", &ExecuteAutomatedTask::request_id),
                                required("account_id", &ExecuteAutomatedTask::account_id),
                                required("task", &ExecuteAutomatedTask::task)),
    entry<ProbeStoreWrite>(required("request_id", &ProbeStoreWrite::request_id)),
    entry<ExtractAttachment>(required("request_id", &ExtractAttachment::request_id),
                             required("account_id", &ExtractAttachment::account_id),
                             required("message_id", &ExtractAttachment::message_id),
                             required("part", &ExtractAttachment::part),
                             required("index", &ExtractAttachment::index)),
    entry<SearchLocal>(required("request_id", &SearchLocal::request_id),
                       optional("account_id", &SearchLocal::account_id),
                       required("query", &SearchLocal::query),
                       optional("control_query", &SearchLocal::control_query),
                       optional("limit", &SearchLocal::limit)),
    entry<QueryEvidence>(required("request_id", &QueryEvidence::request_id),
                         required("account_id", &QueryEvidence::account_id),
                         required("query", &QueryEvidence::query)),
    entry<ExportRawMessage>(required("request_id", &ExportRawMessage::request_id),
                            required("account_id", &ExportRawMessage::account_id),
                            required("message_id", &ExportRawMessage::message_id)),
    entry<GetMessageTimeline>(required("request_id", &GetMessageTimeline::request_id),
                              required("account_id", &GetMessageTimeline::account_id),
                              required("message_id", &GetMessageTimeline::message_id)));

}  // namespace client_command

// The 69 wire names in index order.
std::span<const std::string_view> client_command_names();
std::string_view wire_name(const ClientCommand& command);
std::string_view case_name(const ClientCommand& command);

// The five commands that declare no request id: reconnect, wake_account, network_changed,
// set_app_activity, set_sync_frequency.
bool is_nudge(const ClientCommand& command);

// Decodes one whole payload: the command value (nesting limit 128), then only JSON
// whitespace. See the top of this file for the failure order.
Result<ClientCommand, json::Error> decode_client_command(std::string_view payload);

// The request id a nudge is answered with: present only when the payload is an object
// whose "command" names one of the five nudges and whose "request_id" is an integer from
// 0 to 2^64-1 (the last such key when it repeats). The array form, and a negative,
// fractional or non-numeric value, give none. Meant for payloads that decoded to a nudge;
// other payloads give none, at the cost of reading them up to their "command".
std::optional<std::uint64_t> nudge_request_id(std::string_view payload);

}  // namespace orlin::core
