#pragma once
// Everything the daemon says to the host: the answer to each host command, the daemon's own
// requests (access tokens, stored OAuth tokens) and the unsolicited reports of sync, push,
// quota, calendar and queue state.
//
// `EngineEvent` has one struct per case in `engine_event`, each with its wire name as
// `kTag`. Emitters build a case and hand it to the event sink; only the frame encoder
// writes JSON, through `to_json`/`write_json`: one compact object whose first key "event"
// holds the wire name, followed by the case's fields in declaration order. Fields are
// always written unless noted: "left out" fields are skipped when absent, "or null" fields
// are written as null when absent; lists are written even when empty, except the warnings
// of "rule_result". Writing never fails. The daemon never reads events back.
//
// A "persist_oauth_tokens" event carries the tokens in clear for the host's vault: its JSON
// goes to the host's frame and nowhere else. Plain values, no locking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/contacts.h"
#include "core/evidence.h"
#include "core/json_write.h"
#include "core/protocol/account.h"
#include "core/protocol/calendar.h"
#include "core/protocol/status.h"
#include "core/provider/cursor.h"
#include "core/provider/model.h"
#include "core/rules/local_rule.h"
#include "core/rules/mail_rule.h"
#include "core/settings/account_settings.h"
#include "core/settings/out_of_office.h"

namespace orlin::core {

// `request_id` echoes the host command being answered (progress reports repeat it); in
// "token_request" and "request_stored_oauth_tokens" the daemon chooses it and the host
// echoes it. Where a case shares its name with a record, the record is `core::Name`.
namespace engine_event {

// ---- replies: mail data ----

struct ThreadHeaders {
  static constexpr std::string_view kTag = "thread_headers";
  std::uint64_t request_id = 0;
  std::vector<ThreadHeader> headers;
  bool operator==(const ThreadHeaders&) const = default;
};

struct Messages {
  static constexpr std::string_view kTag = "messages";
  std::uint64_t request_id = 0;
  std::vector<Message> messages;
  bool operator==(const Messages&) const = default;
};

struct MessageResult {
  static constexpr std::string_view kTag = "message_result";
  std::uint64_t request_id = 0;
  std::optional<Message> message;  // or null: no such message stored
  bool operator==(const MessageResult&) const = default;
};

struct SearchResults {
  static constexpr std::string_view kTag = "search_results";
  std::uint64_t request_id = 0;
  std::vector<ThreadHeader> headers;
  std::optional<SearchMeta> meta;  // left out
  bool operator==(const SearchResults&) const = default;
};

struct LocalSearchResults {
  static constexpr std::string_view kTag = "local_search_results";
  std::uint64_t request_id = 0;
  SearchMeta meta;
  std::vector<LocalSearchHit> hits;
  bool operator==(const LocalSearchResults&) const = default;
};

struct EvidenceResults {
  static constexpr std::string_view kTag = "evidence_results";
  std::uint64_t request_id = 0;
  bool ok = false;
  std::optional<std::string> error;         // left out
  std::optional<MessageEvidence> evidence;  // left out
  bool operator==(const EvidenceResults&) const = default;
};

struct MessageTimelineResult {
  static constexpr std::string_view kTag = "message_timeline_result";
  std::uint64_t request_id = 0;
  bool ok = false;
  std::optional<std::string> error;         // left out
  std::optional<MessageTimeline> timeline;  // left out
  bool operator==(const MessageTimelineResult&) const = default;
};

struct RawMessageResult {
  static constexpr std::string_view kTag = "raw_message_result";
  std::uint64_t request_id = 0;
  bool ok = false;
  std::optional<std::string> error;         // left out
  std::optional<std::uint64_t> size_bytes;  // left out
  std::optional<std::string> data_base64;   // left out; the raw RFC 822 bytes
  std::optional<std::string> source;        // left out; "provider" when fetched
  bool operator==(const RawMessageResult&) const = default;
};

struct AttachmentResult {
  static constexpr std::string_view kTag = "attachment_result";
  std::uint64_t request_id = 0;
  bool ok = false;
  // All left out when absent.
  std::optional<std::string> data_base64;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> error;
  std::optional<std::string> sha256;
  std::optional<std::string> detected_mime;
  std::optional<std::string> attachment_id;
  std::optional<std::string> filename;
  std::optional<std::string> declared_mime;
  std::optional<bool> mime_mismatch;
  bool operator==(const AttachmentResult&) const = default;
};

struct AttachmentIndexPage {
  static constexpr std::string_view kTag = "attachment_index_page";
  std::uint64_t request_id = 0;
  bool ok = false;
  std::vector<AttachmentIndexItemWire> items;
  std::optional<std::string> next_cursor;  // left out
  std::optional<std::string> reason;       // left out
  bool operator==(const AttachmentIndexPage&) const = default;
};

struct LabelCatalog {
  static constexpr std::string_view kTag = "label_catalog";
  std::uint64_t request_id = 0;
  std::optional<core::LabelCatalog> catalog;  // left out
  std::optional<std::string> error;           // left out
  bool operator==(const LabelCatalog&) const = default;
};

struct Snoozed {
  static constexpr std::string_view kTag = "snoozed";
  std::uint64_t request_id = 0;
  std::vector<SnoozedItem> items;
  std::optional<std::string> error;  // left out
  bool operator==(const Snoozed&) const = default;
};

// ---- replies: tasks, sending and the offline queue ----

// The answer to task commands and acknowledged nudges.
struct TaskResult {
  static constexpr std::string_view kTag = "task_result";
  std::uint64_t request_id = 0;
  bool ok = false;
  std::optional<std::string> error;  // or null: null on success
  bool operator==(const TaskResult&) const = default;
};

struct SendWarnings {
  static constexpr std::string_view kTag = "send_warnings";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::vector<std::string> warnings;
  bool operator==(const SendWarnings&) const = default;
};

struct ResendPreview {
  static constexpr std::string_view kTag = "resend_preview";
  std::uint64_t request_id = 0;
  core::ResendPreview preview;
  bool operator==(const ResendPreview&) const = default;
};

struct ScheduledSends {
  static constexpr std::string_view kTag = "scheduled_sends";
  std::uint64_t request_id = 0;
  std::vector<ScheduledSendInfo> sends;
  bool operator==(const ScheduledSends&) const = default;
};

struct ScheduledSend {
  static constexpr std::string_view kTag = "scheduled_send";
  std::uint64_t request_id = 0;
  std::optional<ScheduledSendPayload> send;  // left out
  std::optional<std::string> error;          // left out
  bool operator==(const ScheduledSend&) const = default;
};

struct OfflineOps {
  static constexpr std::string_view kTag = "offline_ops";
  std::uint64_t request_id = 0;
  std::vector<OfflineOpFailure> ops;
  bool operator==(const OfflineOps&) const = default;
};

struct StoreWriteProbe {
  static constexpr std::string_view kTag = "store_write_probe";
  std::uint64_t request_id = 0;
  bool ok = false;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> error;  // left out
  bool operator==(const StoreWriteProbe&) const = default;
};

// ---- replies: accounts, settings, rules, contacts ----

struct Accounts {
  static constexpr std::string_view kTag = "accounts";
  std::uint64_t request_id = 0;
  std::vector<AccountSummary> accounts;
  bool operator==(const Accounts&) const = default;
};

struct AccountProbeResult {
  static constexpr std::string_view kTag = "account_probe_result";
  std::uint64_t request_id = 0;
  bool ok = false;
  std::optional<std::string> error;  // left out
  std::vector<ProbeLeg> legs;
  bool operator==(const AccountProbeResult&) const = default;
};

struct Settings {
  static constexpr std::string_view kTag = "settings";
  std::uint64_t request_id = 0;
  AccountId account_id;
  AccountSummary summary;
  AccountSettings settings;
  bool operator==(const Settings&) const = default;
};

struct Rules {
  static constexpr std::string_view kTag = "rules";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::vector<MailRule> rules;
  bool operator==(const Rules&) const = default;
};

struct LocalRules {
  static constexpr std::string_view kTag = "local_rules";
  std::uint64_t request_id = 0;
  AccountId account_id;
  std::vector<LocalRule> rules;
  bool operator==(const LocalRules&) const = default;
};

struct RuleResult {
  static constexpr std::string_view kTag = "rule_result";
  std::uint64_t request_id = 0;
  bool ok = false;
  std::optional<MailRule> rule;  // left out
  bool lossy = false;
  std::vector<std::string> warnings;  // left out when empty, unlike every other list
  std::optional<std::string> error;   // left out
  bool operator==(const RuleResult&) const = default;
};

struct OutOfOffice {
  static constexpr std::string_view kTag = "out_of_office";
  std::uint64_t request_id = 0;
  AccountId account_id;
  core::OutOfOffice out_of_office;
  bool operator==(const OutOfOffice&) const = default;
};

struct Contacts {
  static constexpr std::string_view kTag = "contacts";
  std::uint64_t request_id = 0;
  std::vector<Contact> contacts;
  bool operator==(const Contacts&) const = default;
};

// ---- calendar ----

struct CalendarEvents {
  static constexpr std::string_view kTag = "calendar_events";
  std::uint64_t request_id = 0;
  std::vector<CalendarEventWire> events;
  std::optional<std::string> error;  // left out
  bool operator==(const CalendarEvents&) const = default;
};

struct CalendarEventResult {
  static constexpr std::string_view kTag = "calendar_event_result";
  std::uint64_t request_id = 0;
  std::optional<CalendarEventWire> item;  // or null
  std::optional<std::string> error;       // left out
  bool operator==(const CalendarEventResult&) const = default;
};

struct MeetingBriefResult {
  static constexpr std::string_view kTag = "meeting_brief_result";
  std::uint64_t request_id = 0;
  MeetingBriefWire brief;
  std::optional<std::string> error;  // left out
  bool operator==(const MeetingBriefResult&) const = default;
};

struct CalendarAccounts {
  static constexpr std::string_view kTag = "calendar_accounts";
  std::uint64_t request_id = 0;
  std::vector<CalendarAccountWire> accounts;
  bool operator==(const CalendarAccounts&) const = default;
};

struct CalendarSyncStatus {
  static constexpr std::string_view kTag = "calendar_sync_status";
  std::string calendar_account_id;
  CalendarSyncState state = CalendarSyncState::Ok;
  std::optional<std::int64_t> last_ok_ms;     // left out
  std::optional<std::string> error_class;     // left out
  std::optional<std::int64_t> next_retry_ms;  // left out
  bool operator==(const CalendarSyncStatus&) const = default;
};

// ---- import and export ----

struct ImportProgress {
  static constexpr std::string_view kTag = "import_progress";
  std::uint64_t request_id = 0;
  AccountId account_id;
  ImportPhaseWire phase = ImportPhaseWire::Detecting;
  std::uint64_t messages_done = 0;
  std::optional<std::uint64_t> messages_total;  // left out until known
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::string current_file;  // possibly empty, always written
  std::uint64_t bytes_done = 0;
  std::optional<std::uint64_t> bytes_total;  // left out until known
  std::optional<std::uint64_t> eta_secs;     // left out
  std::optional<std::string> error;          // left out
  bool operator==(const ImportProgress&) const = default;
};

struct ExportProgress {
  static constexpr std::string_view kTag = "export_progress";
  std::uint64_t request_id = 0;
  std::uint64_t messages_written = 0;
  std::uint64_t messages_total = 0;
  std::uint64_t bytes_written = 0;
  bool operator==(const ExportProgress&) const = default;
};

struct ExportFinished {
  static constexpr std::string_view kTag = "export_finished";
  std::uint64_t request_id = 0;
  bool ok = false;
  std::uint64_t messages = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t bodies_missing = 0;
  std::optional<std::string> reason;  // left out
  bool operator==(const ExportFinished&) const = default;
};

// ---- OAuth and tokens ----

struct OAuthAuthorizeUrl {
  static constexpr std::string_view kTag = "oauth_authorize_url";
  std::uint64_t request_id = 0;
  std::string url;
  bool operator==(const OAuthAuthorizeUrl&) const = default;
};

// Answered by "provide_token". `account_id` comes before `request_id` here.
struct TokenRequest {
  static constexpr std::string_view kTag = "token_request";
  AccountId account_id;
  std::uint64_t request_id = 0;
  bool operator==(const TokenRequest&) const = default;
};

// Answered by "provide_stored_oauth_tokens". `account_id` comes before `request_id` here.
struct RequestStoredOAuthTokens {
  static constexpr std::string_view kTag = "request_stored_oauth_tokens";
  AccountId account_id;
  std::uint64_t request_id = 0;
  bool operator==(const RequestStoredOAuthTokens&) const = default;
};

struct PersistOAuthTokens {
  static constexpr std::string_view kTag = "persist_oauth_tokens";
  AccountId account_id;
  OAuthTokensWire tokens;
  bool operator==(const PersistOAuthTokens&) const = default;
};

// ---- account, sync and queue status ----

// The thread headers a sync batch created or changed, the threads that left the account,
// and the resume point reached.
struct Delta {
  static constexpr std::string_view kTag = "delta";
  AccountId account_id;
  std::vector<ThreadHeader> added;
  std::vector<ThreadHeader> updated;
  std::vector<ThreadId> removed;
  SyncCursor cursor;
  bool operator==(const Delta&) const = default;
};

struct SyncStatus {
  static constexpr std::string_view kTag = "sync_status";
  AccountId account_id;
  SyncState state;
  bool operator==(const SyncStatus&) const = default;
};

struct MailboxQuota {
  static constexpr std::string_view kTag = "mailbox_quota";
  AccountId account_id;
  core::MailboxQuota quota;
  bool operator==(const MailboxQuota&) const = default;
};

struct ProviderCapabilityStatus {
  static constexpr std::string_view kTag = "provider_capability_status";
  AccountId account_id;
  ProviderCapability capability = ProviderCapability::Calendar;
  CapabilityState state = CapabilityState::NotConnected;
  std::optional<std::int64_t> last_ok_ms;  // left out
  std::optional<std::string> error_class;  // left out
  bool operator==(const ProviderCapabilityStatus&) const = default;
};

struct AccountState {
  static constexpr std::string_view kTag = "account_state";
  AccountId account_id;
  AccountLifecycleState state;
  bool operator==(const AccountState&) const = default;
};

struct PushStatus {
  static constexpr std::string_view kTag = "push_status";
  AccountId account_id;
  PushState state = PushState::Active;
  std::string message;
  bool operator==(const PushStatus&) const = default;
};

struct ContactsChanged {
  static constexpr std::string_view kTag = "contacts_changed";
  AccountId account_id;
  bool operator==(const ContactsChanged&) const = default;
};

struct LocalRuleError {
  static constexpr std::string_view kTag = "local_rule_error";
  AccountId account_id;
  std::optional<std::int64_t> rule_id;  // left out
  std::optional<MessageId> message_id;  // left out
  std::string error;
  bool operator==(const LocalRuleError&) const = default;
};

// The same fields as an `OfflineOpFailure`; `op_id` is the signed queue row identifier.
struct OfflineOpFailed {
  static constexpr std::string_view kTag = "offline_op_failed";
  std::int64_t op_id = 0;
  AccountId account_id;
  OfflineOpKind kind = OfflineOpKind::Unknown;
  std::optional<MessageId> message_id;  // left out for operations that target no message
  OfflineOpStatus status = OfflineOpStatus::Failed;
  std::string error;
  bool operator==(const OfflineOpFailed&) const = default;
};

// ---- errors ----

// A failure that belongs to no request, e.g. a command frame that does not decode
// ("malformed command: " + the reader's message) or a daemon-level warning.
struct Error {
  static constexpr std::string_view kTag = "error";
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace engine_event

// The cases in their fixed order (the index is the case number).
using EngineEvent = std::variant<engine_event::ResendPreview,             // 0
                                 engine_event::Delta,                     // 1
                                 engine_event::SyncStatus,                // 2
                                 engine_event::MailboxQuota,              // 3
                                 engine_event::CalendarSyncStatus,        // 4
                                 engine_event::ProviderCapabilityStatus,  // 5
                                 engine_event::ThreadHeaders,             // 6
                                 engine_event::Messages,                  // 7
                                 engine_event::MessageResult,             // 8
                                 engine_event::TaskResult,                // 9
                                 engine_event::SendWarnings,              // 10
                                 engine_event::AccountProbeResult,        // 11
                                 engine_event::SearchResults,             // 12
                                 engine_event::AccountState,              // 13
                                 engine_event::Accounts,                  // 14
                                 engine_event::Settings,                  // 15
                                 engine_event::Rules,                     // 16
                                 engine_event::LocalRules,                // 17
                                 engine_event::LocalRuleError,            // 18
                                 engine_event::OutOfOffice,               // 19
                                 engine_event::RuleResult,                // 20
                                 engine_event::TokenRequest,              // 21
                                 engine_event::PushStatus,                // 22
                                 engine_event::OAuthAuthorizeUrl,         // 23
                                 engine_event::PersistOAuthTokens,        // 24
                                 engine_event::RequestStoredOAuthTokens,  // 25
                                 engine_event::AttachmentResult,          // 26
                                 engine_event::ImportProgress,            // 27
                                 engine_event::OfflineOpFailed,           // 28
                                 engine_event::OfflineOps,                // 29
                                 engine_event::ScheduledSends,            // 30
                                 engine_event::ScheduledSend,             // 31
                                 engine_event::Snoozed,                   // 32
                                 engine_event::LabelCatalog,              // 33
                                 engine_event::Error,                     // 34
                                 engine_event::CalendarEvents,            // 35
                                 engine_event::CalendarEventResult,       // 36
                                 engine_event::MeetingBriefResult,        // 37
                                 engine_event::CalendarAccounts,          // 38
                                 engine_event::ExportProgress,            // 39
                                 engine_event::ExportFinished,            // 40
                                 engine_event::AttachmentIndexPage,       // 41
                                 engine_event::Contacts,                  // 42
                                 engine_event::ContactsChanged,           // 43
                                 engine_event::StoreWriteProbe,           // 44
                                 engine_event::LocalSearchResults,        // 45
                                 engine_event::EvidenceResults,           // 46
                                 engine_event::RawMessageResult,          // 47
                                 engine_event::MessageTimelineResult>;    // 48

// The wire name ("delta", "task_result", ...).
std::string_view event_name(const EngineEvent& event);

void write_json(json::Writer& w, const EngineEvent& event);
// The event's frame payload.
std::string to_json(const EngineEvent& event);

}  // namespace orlin::core
