#pragma once
// The command engine: the one owner of the shared store and of the registry of the mail
// accounts the daemon knows. Every host command reaches it through `dispatch_async`, which
// answers what the engine and the store can answer at once, refuses what it must refuse,
// and returns a `DispatchEffect` telling the shell (command routing) what is still to be
// done, typically by an account task.
//
// Answering. A request is answered exactly once between engine and shell: after
// `Handled` the engine has sent the reply itself (or the command expects none from it);
// after `AccountAdded`, `AccountRemoved`, `CalendarAccountSaved` and
// `CalendarAccountRemoved` the reply has been sent and the effect only asks the shell to
// start or stop tasks; after every other effect nothing has been sent and the shell
// produces the one answer. Replies go to the `EventSink` before the call returns.
//
// Store access. Every store call of a command runs inside a store job on the blocking pool
// (store_writer.h); each job holds the store mutex across exactly the calls it names (a
// command answered from the store makes one such job; saving a calendar account makes one
// to read the stored row and one to write it), and nothing holds it across an await, an
// event emission or a network call.
// A store failure becomes the command's own reply; nothing is retried. A poisoned store
// mutex ends the calling task (StorePanic).
//
// Threads. The engine is used by the read loop's task, one command at a time (the loop
// awaits each dispatch before decoding the next frame); its maps need no lock.
//
// Neighbours. The calendar features (`CalendarFeatures`), the calendar account probe
// (`CalendarAccountProbe`) and the reading of an account's TLS trust settings
// (`AccountTrustReader`) are interfaces implemented by the calendar and credentials layers;
// the engine holds them and never looks inside what they produce.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/account_trust.h"
#include "core/json.h"
#include "core/protocol/account.h"
#include "core/protocol/calendar.h"
#include "core/protocol/commands.h"
#include "core/protocol/events.h"
#include "core/protocol/status.h"
#include "core/provider/model.h"
#include "core/provider/task.h"
#include "core/result.h"
#include "core/rules/mail_rule.h"
#include "core/runtime.h"
#include "core/settings/account_settings.h"
#include "core/settings/out_of_office.h"
#include "store/calendar_store.h"
#include "store/store.h"
#include "writer/sink.h"
#include "writer/store_writer.h"

namespace orlin::daemon {

// Validated calendar changes, built by the calendar features and carried out by the shell;
// the engine only passes them on.
struct PreparedCalendarWrite;
struct PreparedCalendarDelete;

// ---------------------------------------------------------------------------------------
// What the shell still has to do after a command.

namespace dispatch_effect {
struct Handled {};
struct AccountAdded {
  std::unique_ptr<core::AccountConfig> config;
  core::AccountSummary summary;
};
struct AccountRemoved {
  core::AccountId account_id;
};
struct Reconnect {
  core::AccountId account_id;
};
struct TestAccount {
  std::uint64_t request_id = 0;
  std::unique_ptr<core::AccountConfig> config;
};
struct ExecuteTask {
  std::uint64_t request_id = 0;
  core::AccountId account_id;
  core::MailTask task;
};
struct ListThreads {
  std::uint64_t request_id = 0;
  core::AccountId account_id;
  std::optional<std::string> folder;
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
};
struct FetchThread {
  std::uint64_t request_id = 0;
  std::optional<core::AccountId> account_id;  // none: no single known account holds it
  core::ThreadId thread_id;
};
struct FetchMessage {
  std::uint64_t request_id = 0;
  core::MessageId message_id;
};
struct Search {
  std::uint64_t request_id = 0;
  core::AccountId account_id;
  std::string query;
};
struct ListRules {
  std::uint64_t request_id = 0;
  core::AccountId account_id;
};
struct CreateRule {
  std::uint64_t request_id = 0;
  core::AccountId account_id;
  std::unique_ptr<core::MailRule> rule;
};
struct UpdateRule {
  std::uint64_t request_id = 0;
  core::AccountId account_id;
  std::string rule_id;
  std::unique_ptr<core::MailRule> rule;
};
struct DeleteRule {
  std::uint64_t request_id = 0;
  core::AccountId account_id;
  std::string rule_id;
};
struct GetOutOfOffice {
  std::uint64_t request_id = 0;
  core::AccountId account_id;
};
struct ApplyOutOfOffice {
  std::uint64_t request_id = 0;
  core::AccountId account_id;
  std::unique_ptr<core::OutOfOffice> out_of_office;  // as stored in the account's settings
};
struct SetSignature {
  std::uint64_t request_id = 0;
  core::AccountId account_id;
  std::string identity;
  std::string html;
};
struct FetchAttachment {
  std::uint64_t request_id = 0;
  core::AccountId account_id;
  core::MessageId message_id;
  std::string attachment_id;
};
struct Wake {
  core::AccountId account_id;
};
struct StartImport {
  std::uint64_t request_id = 0;
  core::AccountId account_id;
  std::string source;
};
struct CancelImport {
  std::uint64_t request_id = 0;
  core::AccountId account_id;
};
struct CalendarAccountSaved {
  std::unique_ptr<store::CalendarAccountRecord> record;
  std::unique_ptr<core::CalendarCredential> credential;
};
struct CalendarAccountRemoved {
  std::string account_id;
};
struct CalendarWrite {
  std::uint64_t request_id = 0;
  std::shared_ptr<PreparedCalendarWrite> prepared;
};
struct CalendarDelete {
  std::uint64_t request_id = 0;
  std::shared_ptr<PreparedCalendarDelete> prepared;
};
struct ExtractAttachment {
  std::uint64_t request_id = 0;
  core::AccountId account_id;
  core::MessageId message_id;
  std::uint32_t index = 0;
  core::AttachmentPartKind part = core::AttachmentPartKind::Attachment;
};
struct ExportRawMessage {
  std::uint64_t request_id = 0;
  core::AccountId account_id;
  core::MessageId message_id;
};
}  // namespace dispatch_effect

// The 27 cases in their fixed order (the index is the case number).
using DispatchEffect = std::variant<dispatch_effect::Handled,                 // 0
                                    dispatch_effect::AccountAdded,            // 1
                                    dispatch_effect::AccountRemoved,          // 2
                                    dispatch_effect::Reconnect,               // 3
                                    dispatch_effect::TestAccount,             // 4
                                    dispatch_effect::ExecuteTask,             // 5
                                    dispatch_effect::ListThreads,             // 6
                                    dispatch_effect::FetchThread,             // 7
                                    dispatch_effect::FetchMessage,            // 8
                                    dispatch_effect::Search,                  // 9
                                    dispatch_effect::ListRules,               // 10
                                    dispatch_effect::CreateRule,              // 11
                                    dispatch_effect::UpdateRule,              // 12
                                    dispatch_effect::DeleteRule,              // 13
                                    dispatch_effect::GetOutOfOffice,          // 14
                                    dispatch_effect::ApplyOutOfOffice,        // 15
                                    dispatch_effect::SetSignature,            // 16
                                    dispatch_effect::FetchAttachment,         // 17
                                    dispatch_effect::Wake,                    // 18
                                    dispatch_effect::StartImport,             // 19
                                    dispatch_effect::CancelImport,            // 20
                                    dispatch_effect::CalendarAccountSaved,    // 21
                                    dispatch_effect::CalendarAccountRemoved,  // 22
                                    dispatch_effect::CalendarWrite,           // 23
                                    dispatch_effect::CalendarDelete,          // 24
                                    dispatch_effect::ExtractAttachment,       // 25
                                    dispatch_effect::ExportRawMessage>;       // 26

// ---------------------------------------------------------------------------------------
// Interfaces of the neighbours.

// Proves a calendar account's details (one read of the calendar) before they are saved.
class CalendarAccountProbe {
 public:
  virtual ~CalendarAccountProbe() = default;
  // Success, or why the calendar could not be read. Must never echo the credential.
  virtual boost::asio::awaitable<Result<void, std::string>> probe(
      store::CalendarAccountRecord record, core::CalendarCredential credential) = 0;
};

// The engine's calendar features (reading, expanding, briefs, preparing writes). Every
// operation that reads the store gets it locked: the engine calls them inside one store
// job. Refusals are texts the engine sends unchanged.
class CalendarFeatures {
 public:
  virtual ~CalendarFeatures() = default;

  // Milliseconds since the epoch of an RFC 3339 date-time with an offset, or none.
  virtual std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) const = 0;
  // The occurrences of stored rows inside the window, at most `limit`.
  virtual Result<std::vector<core::CalendarEventWire>, std::string> expand_calendar_rows(
      const std::vector<store::CalendarEventRecord>& rows, std::optional<std::int64_t> since_ms,
      std::optional<std::int64_t> until_ms, std::uint32_t limit) const = 0;
  virtual Result<core::CalendarEventWire, std::string> cal_row_to_wire(
      const store::CalendarEventRecord& row) const = 0;
  // Errors begin with "meeting_brief: ".
  virtual Result<core::MeetingBriefWire, std::string> build_meeting_brief(
      store::MailStore& store, const std::optional<std::string>& account_id,
      const std::optional<std::string>& event_id,
      const std::optional<std::string>& query) const = 0;
  // `credential` is the engine's credential for the account, when it holds one.
  virtual Result<std::shared_ptr<PreparedCalendarWrite>, std::string> calendar_write_prepare(
      store::MailStore& store, const std::optional<core::CalendarCredential>& credential,
      const std::string& account_id, core::CalendarEventWire event, const std::string& intent,
      bool is_update) const = 0;
  virtual Result<std::shared_ptr<PreparedCalendarDelete>, std::string> calendar_delete_prepare(
      store::MailStore& store, const std::optional<core::CalendarCredential>& credential,
      const std::string& account_id, const std::string& event_id,
      const std::optional<std::string>& etag, const std::string& intent) const = 0;
  // Merges notes into an event's recurrence details; errors begin with "stored recurrence
  // overrides are unreadable: " or "could not store calendar notes: ".
  virtual Result<void, std::string> overlay_notes(store::CalendarRecurrence& recurrence,
                                                  const std::string& notes) const = 0;
};

// The validated TLS trust of one account. Only the credentials layer looks inside.
using AccountTrust = auth::AccountTrust;
using AccountTrustPtr = std::shared_ptr<const AccountTrust>;

// Why a `trust` value was not accepted: it does not read as the trust record (Malformed,
// with the reader's error text), or the record does not validate (Invalid, with the
// validation's text).
struct TrustRefusal {
  enum class Kind { Malformed, Invalid };
  Kind kind = Kind::Invalid;
  std::string text;
};

// Reads and validates an account's trust settings (the credentials layer).
class AccountTrustReader {
 public:
  virtual ~AccountTrustReader() = default;
  // No confirmed loopback certificates, no extra certificate authorities, no proxy.
  virtual AccountTrustPtr default_trust() const = 0;
  virtual Result<AccountTrustPtr, TrustRefusal> read(const core::json::Value& trust) const = 0;
};

// The credentials layer's reader: the trust record's reader, then its validation.
std::shared_ptr<const AccountTrustReader> credentials_trust_reader();

// ---------------------------------------------------------------------------------------
// Shared answers and the trust gate.

namespace engine {

inline constexpr std::string_view kRulesScopeRefusal =
    "scope not granted: this capability needs the opt-in mailbox-settings scope "
    "(MailboxSettings.ReadWrite / gmail.settings.basic). Re-consent for this account, then set "
    "rules_scope_granted via set_settings. Fail-closed \u2014 the under-scoped provider call was "
    "NOT attempted.";
inline constexpr std::string_view kMissingIntentRefusal =
    "send_draft rejected: missing intent token";
inline constexpr std::string_view kAutomatedSendRefusal =
    "automated task refused: sending is only possible through the confirmed send rail; nothing "
    "was sent";
inline constexpr auto kCalendarProbeLimit = std::chrono::seconds{20};
inline constexpr std::uint32_t kDefaultCalendarLimit = 200;
// Without calendar features (a build that has none) every calendar feature command is
// refused with this text.
inline constexpr std::string_view kCalendarUnavailable =
    "calendar features are not available in this daemon";

// `task_result` {request_id, ok false, error "unknown account: " + account id}.
core::EngineEvent unknown_account_result(std::uint64_t request_id, std::string_view account_id);

// One `contacts_changed` per id, in list order.
void emit_contacts_changed(const writer::EventSink& sink, std::vector<std::string> account_ids);

// Each double-quoted span of `text` (an unclosed last one up to the end) as "\u2026" in
// quotes, so that no quoted part of a reader's message reaches the host.
std::string redact_quoted(std::string_view text);

// The account's trust: the default one when `trust` is absent, else the reader's
// validated value, or one complete refusal text naming the account's email. Without a
// reader (a build without the credentials layer) a present `trust` is refused.
Result<AccountTrustPtr, std::string> account_trust(const core::AccountConfig& config,
                                                   const AccountTrustReader* reader);

// Runs the trust gate and, on a refusal, emits `task_result` {ok false, "add_account: " +
// the text}; true when refused.
bool refuse_untrusted_config(std::uint64_t request_id, const core::AccountConfig& config,
                             const AccountTrustReader* reader, const writer::EventSink& sink);

// The unattended-rule refusal, first step of create_rule and update_rule: when the server
// rule would delete or junk mail without a person confirming it, emits `task_result` {ok
// false, that refusal text} and returns true. Runs before any account or scope check.
bool refuse_unattended_rule(std::uint64_t request_id, const core::MailRule& rule,
                            const writer::EventSink& sink);

// Whether a calendar account's configuration marks it as managed by a mail account's
// sidecar: a JSON object whose (last) "managed_by" is "provider_sidecar".
bool is_provider_managed(std::string_view config_json);
// The mail account a calendar account's configuration names as its own: the text of its
// (last) "mail_account_id", or none.
std::optional<std::string> marked_mail_account_id(std::string_view config_json);

// The refusal of a host calendar account id that belongs to the calendars of mail accounts
// (`store::is_reserved_calendar_id`), or none.
std::optional<std::string> reserved_calendar_id_refusal(std::string_view account_id);

}  // namespace engine

// ---------------------------------------------------------------------------------------

// What the engine is built with besides the store.
struct EngineServices {
  core::BlockingPool pool;
  core::Clock* clock = nullptr;                          // required; must outlive the engine
  std::shared_ptr<CalendarAccountProbe> calendar_probe;  // required for probed upserts
  std::shared_ptr<const CalendarFeatures> calendar;      // none: calendar features refused
  std::shared_ptr<const AccountTrustReader> trust;       // none: any trust setting refused
};

class Engine {
 public:
  // Puts the opened store behind its mutex and reads the stored accounts (one store job).
  // A failing read is returned and no engine exists.
  static boost::asio::awaitable<store::StoreResult<std::unique_ptr<Engine>>> open(
      std::unique_ptr<store::MailStore> store, EngineServices services);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- the account registry ----

  // Known account ids, ascending byte-wise.
  std::vector<std::string> account_ids() const;
  bool has_account(std::string_view account_id) const;
  const core::AccountSummary* account_summary(std::string_view account_id) const;
  // Forgets an account (after a re-key): emits `account_state` removed and returns true
  // when it was known; otherwise emits nothing.
  bool forget_account(std::string_view account_id, const writer::EventSink& sink);

  const writer::StoreWriter& writer() const { return writer_; }
  const writer::SharedStore& shared_store() const { return writer_.shared_store(); }

  std::shared_ptr<CalendarAccountProbe> calendar_probe() const { return calendar_probe_; }
  // The shell swaps in a probe that answers at once for details it already proved.
  void set_calendar_probe(std::shared_ptr<CalendarAccountProbe> probe) {
    calendar_probe_ = std::move(probe);
  }
  const std::map<std::string, core::CalendarCredential>& calendar_credentials() const {
    return calendar_credentials_;
  }

  // The account's stored settings, or the store's error (one store job). A failed read is
  // never taken for the default settings.
  boost::asio::awaitable<store::StoreResult<core::AccountSettings>> load_settings(
      std::string account_id) const;

  // ---- dispatch ----

  // The entry for every host command: add_account, remove_account and an
  // upsert_calendar_account with a credential are handled here; all others by dispatch.
  boost::asio::awaitable<DispatchEffect> dispatch_async(core::ClientCommand command,
                                                        const writer::EventSink& sink);
  boost::asio::awaitable<DispatchEffect> dispatch(core::ClientCommand command,
                                                  const writer::EventSink& sink);

  // ---- account changes ----

  boost::asio::awaitable<DispatchEffect> add_account(std::uint64_t request_id,
                                                     core::AccountConfig config,
                                                     const writer::EventSink& sink);
  boost::asio::awaitable<DispatchEffect> remove_account(std::uint64_t request_id,
                                                        core::AccountId account_id,
                                                        const writer::EventSink& sink);
  DispatchEffect finish_add_account(std::uint64_t request_id, core::AccountConfig config,
                                    core::AccountSummary summary,
                                    const store::StoreResult<void>& written,
                                    const writer::EventSink& sink);
  DispatchEffect finish_remove_account(std::uint64_t request_id, const core::AccountId& account_id,
                                       const store::StoreResult<void>& removed,
                                       const writer::EventSink& sink);

  // ---- calendar accounts ----

  // The record to save: the command's fields, `config_json` as sent unless it is blank or
  // "{}" (then the stored one, or "{}"), created now. Refusals begin with
  // "upsert_calendar_account: ".
  boost::asio::awaitable<Result<store::CalendarAccountRecord, std::string>> calendar_account_record(
      core::CalendarAccountWire account, std::string config_json);
  // Saves the record, keeps a given credential, answers the request; CalendarAccountSaved
  // when a credential is held for the account, else Handled.
  boost::asio::awaitable<DispatchEffect> commit_calendar_account(
      std::uint64_t request_id, store::CalendarAccountRecord record,
      std::optional<core::CalendarCredential> credential, const writer::EventSink& sink);
  // Removes a host calendar account and its events, answers the request;
  // CalendarAccountRemoved after a removal, else Handled.
  boost::asio::awaitable<DispatchEffect> remove_calendar_account(std::uint64_t request_id,
                                                                 std::string account_id,
                                                                 const writer::EventSink& sink);
  // An upsert with a credential: the record, then the probe (at most 20 s, no lock held),
  // then the commit.
  boost::asio::awaitable<DispatchEffect> upsert_calendar_account_probed(
      std::uint64_t request_id, core::CalendarAccountWire account, std::string config_json,
      core::CalendarCredential credential, const writer::EventSink& sink);

 private:
  struct Handler;  // one overload per command

  Engine(writer::SharedStore store, EngineServices services,
         std::map<std::string, core::AccountSummary> accounts);

  std::int64_t now_ms() const;

  // The rules scope gate: the account's settings when the scope is granted; otherwise the
  // refusal (or the unknown-account reply, or the settings read failure) has been sent.
  boost::asio::awaitable<std::optional<core::AccountSettings>> rules_scope_gate(
      std::string_view command, std::uint64_t request_id, const core::AccountId& account_id,
      const writer::EventSink& sink);
  DispatchEffect dispatch_execute_task(std::uint64_t request_id, core::AccountId account_id,
                                       core::MailTask task, const writer::EventSink& sink);

  writer::StoreWriter writer_;
  core::Clock* clock_;
  std::map<std::string, core::AccountSummary> accounts_;
  std::map<std::string, core::CalendarCredential> calendar_credentials_;
  std::shared_ptr<CalendarAccountProbe> calendar_probe_;
  std::shared_ptr<const CalendarFeatures> calendar_;
  std::shared_ptr<const AccountTrustReader> trust_;
};

}  // namespace orlin::daemon
