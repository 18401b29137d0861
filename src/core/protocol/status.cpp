/*
 * Turns status records and enumerations into compact JSON and makes the small decisions that fill
 * some of them. An enumerator becomes text through its position in a name table, and three of
 * those tables also drive the command readers, so both directions share one spelling. Tagged
 * unions are written by visiting the held case inside an object that is already open, which puts
 * the tag and the case's fields side by side. Queued tasks are reduced to a kind and an optional
 * target, and probe legs to one verdict built from their summary lines. Record writers append to
 * the caller's Writer, so the order of the calls is the order of the keys.
 */
#include "core/protocol/status.h"

#include <array>
#include <charconv>
#include <cmath>
#include <type_traits>

#include "core/json_fields.h"
#include "core/record_io.h"

namespace orlin::core {
namespace {

using json::Error;
using json::Value;

// The tables are indexed by the enumerator's numeric value, so their order must follow the
// declarations in the header: PushState::Renewing is 1 and picks "renewing". When a case is added,
// raise the array size with it; a size larger than the list of names compiles and leaves empty
// names at the end.
constexpr std::array<std::string_view, 3> kPushStateNames = {"active", "renewing", "unavailable"};
constexpr std::array<std::string_view, 2> kCapabilityNames = {"calendar", "contacts"};
constexpr std::array<std::string_view, 4> kCapabilityStateNames = {"not_connected", "syncing", "ok",
                                                                   "error"};
constexpr std::array<std::string_view, 2> kProbeLegKindNames = {"incoming", "outgoing"};
constexpr std::array<std::string_view, 4> kScheduledSendStateNames = {"scheduled", "sending",
                                                                      "not_sent", "uncertain"};
// "unknown" must stay last, at index 6, because OfflineOpKind::Unknown follows the six
// message-level cases.
constexpr std::array<std::string_view, 7> kOfflineOpKindNames = {
    "set_unread", "set_starred", "add_label", "remove_label", "archive", "move", "unknown"};
constexpr std::array<std::string_view, 2> kOfflineOpStatusNames = {"failed", "dead"};
constexpr std::array<std::string_view, 6> kImportPhaseNames = {"detecting", "parsing", "committing",
                                                               "done",      "failed",  "cancelled"};
// The last three tables are also handed to the readers, so changing a name here changes which
// commands are accepted as well as what is written.
constexpr std::array<std::string_view, 2> kSendResolutionNames = {"delivered", "resend"};
constexpr std::array<std::string_view, 2> kAttachmentPartKindNames = {"attachment", "inline"};
constexpr std::array<std::string_view, 2> kPushLifecycleNames = {"reauthorization_required",
                                                                 "subscription_removed"};

// Precondition: v is a declared enumerator, since operator[] checks no range. The result views a
// string literal, so it stays valid after the call.
template <class E, std::size_t N>
std::string_view name_of(E v, const std::array<std::string_view, N>& names) {
  return names[static_cast<std::size_t>(v)];
}

}  // namespace

// Each overload pairs an enumeration with its table by hand. name_of accepts any enumeration with
// any table, so the compiler does not notice a wrong pairing.
std::string_view wire_name(PushState v) { return name_of(v, kPushStateNames); }
std::string_view wire_name(ProviderCapability v) { return name_of(v, kCapabilityNames); }
std::string_view wire_name(CapabilityState v) { return name_of(v, kCapabilityStateNames); }
std::string_view wire_name(ProbeLegKind v) { return name_of(v, kProbeLegKindNames); }
std::string_view wire_name(ScheduledSendState v) { return name_of(v, kScheduledSendStateNames); }
std::string_view wire_name(OfflineOpKind v) { return name_of(v, kOfflineOpKindNames); }
std::string_view wire_name(OfflineOpStatus v) { return name_of(v, kOfflineOpStatusNames); }
std::string_view wire_name(ImportPhaseWire v) { return name_of(v, kImportPhaseNames); }
std::string_view wire_name(SendResolution v) { return name_of(v, kSendResolutionNames); }
std::string_view wire_name(AttachmentPartKind v) { return name_of(v, kAttachmentPartKindNames); }
std::string_view wire_name(PushLifecycleEvent v) { return name_of(v, kPushLifecycleNames); }

// Allow lets the one-key form carry an empty object, so {"resend":{}} reads the same as
// {"resend":null}. Names match by exact case: "Resend" is refused.
Result<SendResolution, Error> read_send_resolution(const Value& v) {
  return wire::read_unit_enum<SendResolution>(v, kSendResolutionNames,
                                              wire::EmptyObjectPayload::Allow);
}
Result<AttachmentPartKind, Error> read_attachment_part_kind(const Value& v) {
  return wire::read_unit_enum<AttachmentPartKind>(v, kAttachmentPartKindNames,
                                                  wire::EmptyObjectPayload::Allow);
}
Result<PushLifecycleEvent, Error> read_push_lifecycle_event(const Value& v) {
  return wire::read_unit_enum<PushLifecycleEvent>(v, kPushLifecycleNames,
                                                  wire::EmptyObjectPayload::Allow);
}

namespace {

// The message-level operations, in the order of OfflineOpKind's first six cases.
template <class T>
constexpr bool kMessageLevel =
    std::is_same_v<T, mail_task::SetUnread> || std::is_same_v<T, mail_task::SetStarred> ||
    std::is_same_v<T, mail_task::AddLabel> || std::is_same_v<T, mail_task::RemoveLabel> ||
    std::is_same_v<T, mail_task::Archive> || std::is_same_v<T, mail_task::Move>;

}  // namespace

// Picks the kind at compile time for each alternative of the variant. The lambda's return type is
// deduced, which works because every return yields an OfflineOpKind.
OfflineOpKind offline_op_kind(const MailTask& task) {
  return std::visit(
      [](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, mail_task::SetUnread>) return OfflineOpKind::SetUnread;
        if constexpr (std::is_same_v<T, mail_task::SetStarred>) return OfflineOpKind::SetStarred;
        if constexpr (std::is_same_v<T, mail_task::AddLabel>) return OfflineOpKind::AddLabel;
        if constexpr (std::is_same_v<T, mail_task::RemoveLabel>) return OfflineOpKind::RemoveLabel;
        if constexpr (std::is_same_v<T, mail_task::Archive>) return OfflineOpKind::Archive;
        if constexpr (std::is_same_v<T, mail_task::Move>) return OfflineOpKind::Move;
        // Catches all remaining task types. A new alternative in MailTask therefore compiles
        // without a change here and reports Unknown; a new message-level one needs a branch above,
        // a name in the table and an entry in kMessageLevel.
        return OfflineOpKind::Unknown;
      },
      task);
}

// The return type is spelled out because the two branches return different types, a message id and
// nullopt, from which no common type could be deduced.
std::optional<MessageId> offline_op_target(const MailTask& task) {
  return std::visit(
      [](const auto& t) -> std::optional<MessageId> {
        using T = std::decay_t<decltype(t)>;
        // The else is needed: only a discarded branch escapes instantiation, so task types without
        // a message_id member still compile.
        if constexpr (kMessageLevel<T>) {
          return t.message_id;
        } else {
          return std::nullopt;
        }
      },
      task);
}

std::string ProbeLeg::summary_line() const {
  std::string line(leg == ProbeLegKind::Incoming ? "Incoming mail (IMAP)" : "Outgoing mail (SMTP)");
  // One overload for each status and no catch-all, so a new status case stops the build at the
  // visit until its wording is added. Each overload brings its own ": " separator.
  struct {
    std::string operator()(const probe_leg_status::Ok&) const { return ": verified"; }
    std::string operator()(const probe_leg_status::NotApplicable& s) const {
      return ": " + s.reason;
    }
    std::string operator()(const probe_leg_status::Failed& s) const { return ": " + s.detail; }
    std::string operator()(const probe_leg_status::Inconclusive& s) const {
      return ": " + s.detail;
    }
  } rest;
  return line + std::visit(rest, status);
}

ProbeVerdict account_probe_verdict(std::span<const ProbeLeg> legs) {
  // Without this early return an empty span would pass through the loop with nothing bad found and
  // be reported as ok.
  if (legs.empty()) return {false, "the account was not probed \u2014 no result to report"};
  std::string error;
  // Serves two purposes: it holds back the "; " before the first bad leg, and after the loop it
  // decides the verdict.
  bool any = false;
  for (const auto& leg : legs) {
    // NotApplicable is deliberately not counted, so an Ok leg with a NotApplicable one gives an ok
    // verdict with no error.
    const bool bad = std::holds_alternative<probe_leg_status::Failed>(leg.status) ||
                     std::holds_alternative<probe_leg_status::Inconclusive>(leg.status);
    if (!bad) continue;
    if (any) error += "; ";
    error += leg.summary_line();
    any = true;
  }
  if (!any) return {true, std::nullopt};
  return {false, std::move(error)};
}

// ---- writers ----

void write_json(json::Writer& w, PushState v) { w.value(wire_name(v)); }
void write_json(json::Writer& w, ProviderCapability v) { w.value(wire_name(v)); }
void write_json(json::Writer& w, CapabilityState v) { w.value(wire_name(v)); }
void write_json(json::Writer& w, ProbeLegKind v) { w.value(wire_name(v)); }
void write_json(json::Writer& w, ScheduledSendState v) { w.value(wire_name(v)); }
void write_json(json::Writer& w, OfflineOpKind v) { w.value(wire_name(v)); }
void write_json(json::Writer& w, OfflineOpStatus v) { w.value(wire_name(v)); }
void write_json(json::Writer& w, ImportPhaseWire v) { w.value(wire_name(v)); }
void write_json(json::Writer& w, SendResolution v) { w.value(wire_name(v)); }
void write_json(json::Writer& w, AttachmentPartKind v) { w.value(wire_name(v)); }
void write_json(json::Writer& w, PushLifecycleEvent v) { w.value(wire_name(v)); }

void write_f32(json::Writer& w, float v) {
  // JSON numbers cannot express NaN or infinity.
  if (!std::isfinite(v)) {
    w.null();
    return;
  }
  // The shortest decimal of the float, read back as a double, has that same decimal as its
  // own shortest form (a double resolves far finer than the float's digits), so the
  // writer's double formatting gives the float's shortest form in the usual style.
  char buf[32];
  // The text is not null-terminated; r.ptr marks its end for the read below. The shortest form of
  // a float needs about 15 characters at most, as in "-1.1754944e-38", so 32 are enough. Widening
  // 0.1f directly would give 0.10000000149011612, while going through "0.1" gives the double that
  // prints as 0.1.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  w.value(d);
}

void write_json(json::Writer& w, const SyncState& v) {
  w.begin_object();
  std::visit(
      [&w](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        // The tag is written for each case before its fields; Connecting, Idle and Offline add
        // nothing more.
        w.field("state", S::kTag);
        if constexpr (std::is_same_v<S, sync_state::Syncing>) {
          w.key("progress");
          if (s.progress) {
            write_f32(w, *s.progress);
          } else {
            w.null();
          }
        } else if constexpr (std::is_same_v<S, sync_state::Error> ||
                             std::is_same_v<S, sync_state::AuthRequired>) {
          w.field("message", s.message);
        } else if constexpr (std::is_same_v<S, sync_state::FolderError>) {
          w.field("message", s.message);
          w.field("failed_folders", s.failed_folders);
        }
      },
      v);
  w.end_object();
}

void write_json(json::Writer& w, const AccountLifecycleState& v) {
  w.begin_object();
  std::visit(
      [&w](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        w.field("state", S::kTag);
        // Removed has no summary member, so this must be a compile-time test; a plain if would not
        // compile for it.
        if constexpr (!std::is_same_v<S, account_lifecycle::Removed>) {
          wire::put(w, "summary", s.summary);
        }
      },
      v);
  w.end_object();
}

void write_json(json::Writer& w, const ProbeLeg& v) {
  w.begin_object();
  wire::put(w, "leg", v.leg);
  // No inner object is opened, so the status keys land beside "leg":
  // {"leg":"incoming","status":"ok"}.
  std::visit(
      [&w](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        w.field("status", S::kTag);
        if constexpr (std::is_same_v<S, probe_leg_status::NotApplicable>) {
          w.field("reason", s.reason);
        } else if constexpr (std::is_same_v<S, probe_leg_status::Failed>) {
          wire::put(w, "kind", s.kind);
          w.field("detail", s.detail);
        } else if constexpr (std::is_same_v<S, probe_leg_status::Inconclusive>) {
          w.field("detail", s.detail);
        }
      },
      v.status);
  w.end_object();
}

void write_json(json::Writer& w, const ScheduledSendInfo& v) {
  w.begin_object();
  w.field("op_id", v.op_id);
  wire::put(w, "account_id", v.account_id);
  w.field("draft_id", v.draft_id);
  w.field("send_at_ms", v.send_at_ms);
  w.field("confirm_expires_ms", v.confirm_expires_ms);
  wire::put(w, "state", v.state);
  w.field("subject", v.subject);
  wire::put_texts(w, "recipients", v.recipients);
  // Depends only on whether error holds a value, not on the state; the writer does not tie the two
  // together.
  w.field_if("error", v.error);
  w.end_object();
}

void write_json(json::Writer& w, const ScheduledSendPayload& v) {
  w.begin_object();
  wire::put(w, "account_id", v.account_id);
  w.field("draft_id", v.draft_id);
  w.field("rfc822", v.rfc822);
  w.field_if("from_identity", v.from_identity);
  w.field("send_at_ms", v.send_at_ms);
  wire::put(w, "state", v.state);
  w.end_object();
}

void write_json(json::Writer& w, const SnoozedItem& v) {
  w.begin_object();
  wire::put(w, "message_id", v.message_id);
  w.field("wake_ms", v.wake_ms);
  w.end_object();
}

void write_json(json::Writer& w, const OfflineOpFailure& v) {
  w.begin_object();
  w.field("op_id", v.op_id);
  wire::put(w, "account_id", v.account_id);
  wire::put(w, "kind", v.kind);
  // An absent id drops the key, so "status" then follows "kind" directly.
  wire::put_if(w, "message_id", v.message_id);
  wire::put(w, "status", v.status);
  w.field("error", v.error);
  w.end_object();
}

void write_json(json::Writer& w, const ResendPreview& v) {
  w.begin_object();
  w.field("digest", v.digest);
  // Address lists are written even when empty, as [], so a reader can count on all four keys.
  wire::put_texts(w, "from", v.from);
  wire::put_texts(w, "to", v.to);
  wire::put_texts(w, "cc", v.cc);
  wire::put_texts(w, "bcc", v.bcc);
  w.field("subject", v.subject);
  w.field("message_id_header", v.message_id_header);
  w.end_object();
}

void write_json(json::Writer& w, const AttachmentIndexItemWire& v) {
  w.begin_object();
  wire::put(w, "account_id", v.account_id);
  wire::put(w, "thread_id", v.thread_id);
  wire::put(w, "message_id", v.message_id);
  w.field("attachment_id", v.attachment_id);
  w.field("filename", v.filename);
  w.field("mime_type", v.mime_type);
  w.field("size_bytes", v.size_bytes);
  // Unlike field_if, this keeps the key and writes null, so rows have the same keys whether or not
  // a subject or sender name is known.
  w.field_or_null("subject", v.subject);
  w.field("from_email", v.from_email);
  w.field_or_null("from_name", v.from_name);
  w.field("date_ms", v.date_ms);
  w.end_object();
}

// Wraps the streaming writer for callers that want a string; out is declared before the Writer
// that appends to it, and so outlives it.
std::string to_json(const SyncState& v) {
  std::string out;
  json::Writer w(out);
  write_json(w, v);
  return out;
}

std::string to_json(const AccountLifecycleState& v) {
  std::string out;
  json::Writer w(out);
  write_json(w, v);
  return out;
}

}  // namespace orlin::core
