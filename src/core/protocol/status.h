#pragma once
// The small records and enumerations the engine events carry about accounts and jobs:
// sync state, account lifecycle, push and capability state, account probe legs, scheduled
// sends, snoozed messages, failed offline operations, resend previews, import phases and
// attachment index rows; plus the three command enumerations the host sends, and the
// functions that fill the probe answer and the target of a failed queued operation.
//
// Records are written only, compactly with their keys in declaration order; each
// optional field is left out or written as null as noted at the field. The three command
// enumerations also have readers (a bare case name, or a one-key object naming the case
// with a null or empty payload). Writers never fail. Plain values, no locking.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/json_write.h"
#include "core/protocol/account.h"
#include "core/provider/model.h"
#include "core/provider/task.h"
#include "core/result.h"

namespace orlin::core {

// ---- enumerations written as bare strings ----

enum class PushState : std::uint8_t { Active, Renewing, Unavailable };
enum class ProviderCapability : std::uint8_t { Calendar, Contacts };
enum class CapabilityState : std::uint8_t { NotConnected, Syncing, Ok, Error };
enum class ProbeLegKind : std::uint8_t { Incoming, Outgoing };
enum class ScheduledSendState : std::uint8_t { Scheduled, Sending, NotSent, Uncertain };
// The first six are the message-level mail tasks of the same "op" name; Unknown stands for
// any other task and for a row whose task is not at hand.
enum class OfflineOpKind : std::uint8_t {
  SetUnread,
  SetStarred,
  AddLabel,
  RemoveLabel,
  Archive,
  Move,
  Unknown,
};
enum class OfflineOpStatus : std::uint8_t { Failed, Dead };
enum class ImportPhaseWire : std::uint8_t {
  Detecting,
  Parsing,
  Committing,
  Done,
  Failed,
  Cancelled,
};

std::string_view wire_name(PushState v);
std::string_view wire_name(ProviderCapability v);
std::string_view wire_name(CapabilityState v);
std::string_view wire_name(ProbeLegKind v);
std::string_view wire_name(ScheduledSendState v);
std::string_view wire_name(OfflineOpKind v);
std::string_view wire_name(OfflineOpStatus v);
std::string_view wire_name(ImportPhaseWire v);

// The kind of a queued task (Unknown for the folder, draft and focus operations).
OfflineOpKind offline_op_kind(const MailTask& task);

// ---- enumerations read from host commands ----

enum class SendResolution : std::uint8_t { Delivered, Resend };
enum class AttachmentPartKind : std::uint8_t { Attachment, Inline };
enum class PushLifecycleEvent : std::uint8_t { ReauthorizationRequired, SubscriptionRemoved };

std::string_view wire_name(SendResolution v);
std::string_view wire_name(AttachmentPartKind v);
std::string_view wire_name(PushLifecycleEvent v);

// An unknown name fails listing both accepted ones ("unknown variant `x`, expected
// `delivered` or `resend`"); other JSON types as invalid type expecting "string or map".
Result<SendResolution, json::Error> read_send_resolution(const json::Value& v);
Result<AttachmentPartKind, json::Error> read_attachment_part_kind(const json::Value& v);
Result<PushLifecycleEvent, json::Error> read_push_lifecycle_event(const json::Value& v);

// ---- sync state of one mail account, tagged by "state" ----

namespace sync_state {
struct Connecting {
  static constexpr std::string_view kTag = "connecting";
  bool operator==(const Connecting&) const = default;
};
struct Syncing {
  static constexpr std::string_view kTag = "syncing";
  std::optional<float> progress;  // always written: null when absent or not finite
  bool operator==(const Syncing&) const = default;
};
struct Idle {
  static constexpr std::string_view kTag = "idle";
  bool operator==(const Idle&) const = default;
};
struct Offline {
  static constexpr std::string_view kTag = "offline";
  bool operator==(const Offline&) const = default;
};
struct Error {
  static constexpr std::string_view kTag = "error";
  std::string message;
  bool operator==(const Error&) const = default;
};
struct AuthRequired {
  static constexpr std::string_view kTag = "auth_required";
  std::string message;
  bool operator==(const AuthRequired&) const = default;
};
struct FolderError {
  static constexpr std::string_view kTag = "folder_error";
  std::string message;
  std::uint32_t failed_folders = 0;  // a count, not a list
  bool operator==(const FolderError&) const = default;
};
}  // namespace sync_state

using SyncState =
    std::variant<sync_state::Connecting, sync_state::Syncing, sync_state::Idle, sync_state::Offline,
                 sync_state::Error, sync_state::AuthRequired, sync_state::FolderError>;

// ---- what happened to an account, tagged by "state" ----

namespace account_lifecycle {
struct Added {
  static constexpr std::string_view kTag = "added";
  AccountSummary summary;
  bool operator==(const Added&) const = default;
};
struct Updated {
  static constexpr std::string_view kTag = "updated";
  AccountSummary summary;
  bool operator==(const Updated&) const = default;
};
struct Removed {
  static constexpr std::string_view kTag = "removed";
  bool operator==(const Removed&) const = default;
};
}  // namespace account_lifecycle

using AccountLifecycleState =
    std::variant<account_lifecycle::Added, account_lifecycle::Updated, account_lifecycle::Removed>;

// ---- account probe ----

// Tagged by "status", written into the ProbeLeg object itself after `leg`.
namespace probe_leg_status {
struct Ok {
  static constexpr std::string_view kTag = "ok";
  bool operator==(const Ok&) const = default;
};
struct NotApplicable {
  static constexpr std::string_view kTag = "not_applicable";
  std::string reason;
  bool operator==(const NotApplicable&) const = default;
};
struct Failed {
  static constexpr std::string_view kTag = "failed";
  ProbeFailure kind = ProbeFailure::Connect;
  std::string detail;
  bool operator==(const Failed&) const = default;
};
struct Inconclusive {
  static constexpr std::string_view kTag = "inconclusive";
  std::string detail;
  bool operator==(const Inconclusive&) const = default;
};
}  // namespace probe_leg_status

using ProbeLegStatus = std::variant<probe_leg_status::Ok, probe_leg_status::NotApplicable,
                                    probe_leg_status::Failed, probe_leg_status::Inconclusive>;

struct ProbeLeg {
  ProbeLegKind leg = ProbeLegKind::Incoming;
  ProbeLegStatus status;

  // "Incoming mail (IMAP): verified", "Outgoing mail (SMTP): <reason or detail>"; the
  // failure kind does not appear.
  std::string summary_line() const;

  bool operator==(const ProbeLeg&) const = default;
};

struct ProbeVerdict {
  bool ok = false;
  std::optional<std::string> error;

  bool operator==(const ProbeVerdict&) const = default;
};

// The overall answer of one probe: not ok for no legs at all; otherwise ok unless some leg
// failed or was inconclusive, whose summary lines (in leg order, joined by "; ") are the
// error.
ProbeVerdict account_probe_verdict(std::span<const ProbeLeg> legs);

// ---- jobs and queues ----

struct ScheduledSendInfo {
  std::int64_t op_id = 0;  // the queue row
  AccountId account_id;
  std::string draft_id;
  std::int64_t send_at_ms = 0;
  std::int64_t confirm_expires_ms = 0;
  ScheduledSendState state = ScheduledSendState::Scheduled;
  std::string subject;
  std::vector<std::string> recipients;
  std::optional<std::string> error;  // left out when absent

  bool operator==(const ScheduledSendInfo&) const = default;
};

struct ScheduledSendPayload {
  AccountId account_id;
  std::string draft_id;
  std::string rfc822;                        // the complete message
  std::optional<std::string> from_identity;  // left out when absent
  std::int64_t send_at_ms = 0;
  ScheduledSendState state = ScheduledSendState::Scheduled;

  bool operator==(const ScheduledSendPayload&) const = default;
};

struct SnoozedItem {
  MessageId message_id;
  std::int64_t wake_ms = 0;

  bool operator==(const SnoozedItem&) const = default;
};

// A failed or dead queued operation; the "offline_op_failed" event has the same fields.
struct OfflineOpFailure {
  std::int64_t op_id = 0;  // the queue row, signed
  AccountId account_id;
  OfflineOpKind kind = OfflineOpKind::Unknown;
  std::optional<MessageId> message_id;  // left out when the operation targets no message
  OfflineOpStatus status = OfflineOpStatus::Failed;
  std::string error;

  bool operator==(const OfflineOpFailure&) const = default;
};

// The message a queued task targets: the message of the six message-level operations,
// none for every other one.
std::optional<MessageId> offline_op_target(const MailTask& task);

// What a resend of an uncertain submission would send. Every field always written.
struct ResendPreview {
  std::string digest;  // lower-case hex SHA-256 of the saved copy
  std::vector<std::string> from;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string message_id_header;

  bool operator==(const ResendPreview&) const = default;
};

struct AttachmentIndexItemWire {
  AccountId account_id;
  ThreadId thread_id;
  MessageId message_id;
  std::string attachment_id;
  std::string filename;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> subject;  // null when absent
  std::string from_email;
  std::optional<std::string> from_name;  // null when absent
  std::int64_t date_ms = 0;

  bool operator==(const AttachmentIndexItemWire&) const = default;
};

// ---- writers ----
void write_json(json::Writer& w, PushState v);
void write_json(json::Writer& w, ProviderCapability v);
void write_json(json::Writer& w, CapabilityState v);
void write_json(json::Writer& w, ProbeLegKind v);
void write_json(json::Writer& w, ScheduledSendState v);
void write_json(json::Writer& w, OfflineOpKind v);
void write_json(json::Writer& w, OfflineOpStatus v);
void write_json(json::Writer& w, ImportPhaseWire v);
void write_json(json::Writer& w, SendResolution v);
void write_json(json::Writer& w, AttachmentPartKind v);
void write_json(json::Writer& w, PushLifecycleEvent v);
void write_json(json::Writer& w, const SyncState& v);
void write_json(json::Writer& w, const AccountLifecycleState& v);
void write_json(json::Writer& w, const ProbeLeg& v);
void write_json(json::Writer& w, const ScheduledSendInfo& v);
void write_json(json::Writer& w, const ScheduledSendPayload& v);
void write_json(json::Writer& w, const SnoozedItem& v);
void write_json(json::Writer& w, const OfflineOpFailure& v);
void write_json(json::Writer& w, const ResendPreview& v);
void write_json(json::Writer& w, const AttachmentIndexItemWire& v);

// The unions' cases live in nested namespaces, out of reach of the generic to_json.
std::string to_json(const SyncState& v);
std::string to_json(const AccountLifecycleState& v);

// A 32-bit float as the shortest decimal that reads back to it, in the JSON number style
// of the writer ("0.5", "1.0", "1e-7"); not finite gives null.
void write_f32(json::Writer& w, float v);

}  // namespace orlin::core
