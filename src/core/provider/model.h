#pragma once
// The provider-neutral mail model: the records every backend builds, the store persists
// and the host receives inside events, with their one JSON form.
//
// Writing: `write_json(w, x)` appends the compact form of `x` to a json::Writer (so that
// records nest inside events and store columns alike); `to_json(x)` returns it as text.
// Keys come in declaration order; each optional field is either written as null or left
// out, as noted at the field. Writing never fails.
//
// Reading: only `EmailAddress`, `AttachmentRef`, `FolderRole`, `MessageImportance` (and
// lists of them, for the store's JSON columns) and the identifiers are read back. Readers
// take an already parsed value; `read_json_text` runs one over JSON text. A read either
// yields a complete value or the reader's error text; the errors carry no position.
//
// Every record owns its texts and lists; copies are deep. Plain values, no locking.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/json_fields.h"
#include "core/json_write.h"
#include "core/result.h"

namespace orlin::core {

// UTC instant with nanosecond resolution (`Message::date`, `ThreadHeader::last_message_at`).
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// ---- identifiers ----

// An opaque identifier: one text, equal when byte-equal, hashed over the text. The tag
// keeps message, thread and account identifiers from being mixed up.
template <class Tag>
struct TextId {
  std::string text;

  bool operator==(const TextId&) const = default;
  auto operator<=>(const TextId&) const = default;
};

using MessageId = TextId<struct MessageIdTag>;
using ThreadId = TextId<struct ThreadIdTag>;
using AccountId = TextId<struct AccountIdTag>;

// A plain JSON string either way.
template <class Tag>
void write_json(json::Writer& w, const TextId<Tag>& id) {
  w.value(id.text);
}
// Any string, the empty one included; anything else fails expecting "a string".
template <class Id>
Result<Id, json::Error> read_text_id(const json::Value& v) {
  return Id{TRY(json::read_string(v))};
}

// ---- addresses and attachments ----

struct EmailAddress {
  std::optional<std::string> display_name;  // null when absent
  std::string email;                        // as the source gave it; not normalised

  bool operator==(const EmailAddress&) const = default;
};

struct AttachmentRef {
  std::string attachment_id;
  std::string filename;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> content_id;  // null when absent

  bool operator==(const AttachmentRef&) const = default;
};

// ---- enumerations ----

enum class MessageImportance : std::uint8_t { High, Normal, Low };
enum class LabelCatalogKind : std::uint8_t { Gmail, Categories, None };
enum class MailboxKind : std::uint8_t { Primary, Shared, Delegated };
enum class ProbeFailure : std::uint8_t { Connect, Tls, Auth, Certificate, Timeout, Protocol };

// The bare JSON strings ("high", "categories", "delegated", "tls", ...).
std::string_view wire_name(MessageImportance v);
std::string_view wire_name(LabelCatalogKind v);
std::string_view wire_name(MailboxKind v);
std::string_view wire_name(ProbeFailure v);

// ---- folders and labels ----

// One of seven fixed roles, or a custom folder or label carrying the backend's own name
// for it. Equal when the kind is the same and, for Custom, the names are byte-equal: a
// custom role named "inbox" is not the inbox.
class FolderRole {
 public:
  enum class Kind : std::uint8_t { Inbox, Sent, Drafts, Spam, Trash, Archive, All, Custom };

  // The inbox.
  FolderRole() = default;
  // One of the seven roles; Kind::Custom gives the custom role with an empty name.
  FolderRole(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static FolderRole custom(std::string name) {
    FolderRole r(Kind::Custom);
    r.name_ = std::move(name);
    return r;
  }

  Kind kind() const { return kind_; }
  bool is_custom() const { return kind_ == Kind::Custom; }
  // The custom name; empty for the seven roles.
  const std::string& name() const { return name_; }

  // How messages for people name the role: "Inbox", ..., or Custom("name") with the name
  // quoted and escaped.
  std::string text() const;

  bool operator==(const FolderRole&) const = default;

 private:
  Kind kind_ = Kind::Inbox;
  std::string name_;  // empty unless kind_ is Custom
};

// ---- messages and threads ----

struct Message {
  MessageId message_id;
  ThreadId thread_id;
  AccountId account_id;
  std::optional<std::string> subject;  // null when absent
  EmailAddress from;
  std::vector<EmailAddress> to;
  std::vector<EmailAddress> cc;
  std::vector<EmailAddress> bcc;
  std::optional<EmailAddress> reply_to;  // null when absent
  Instant date{};
  std::optional<std::string> body_html;  // null when absent
  std::optional<std::string> body_text;  // null when absent
  std::vector<AttachmentRef> inline_attachments;
  std::vector<AttachmentRef> attachments;
  std::optional<std::string> in_reply_to;        // null when absent
  std::optional<std::string> message_id_header;  // null when absent
  std::optional<std::string> list_id;            // the one key left out when absent (RFC 2919 id)
  std::optional<std::string> list_unsubscribe;   // raw header; null when absent
  std::optional<std::string> list_unsubscribe_post;   // raw header; null when absent
  std::optional<std::string> authentication_results;  // raw header, never a verdict
  std::vector<FolderRole> labels;
  bool is_read = false;
  bool is_starred = false;
  MessageImportance importance = MessageImportance::Normal;
  // 0: body fetched before out-of-line text was resolved; 1: resolved.
  std::int64_t body_rev = 0;
  // The subject as GMime alone reads it, when that is not `subject`: it ends a run of base64
  // encoded-words at the first word with "=" padding, and stores written before such runs
  // were read whole hold that reading. Identities keep it (the IMAP message key, sibling
  // copies), and a stored row holding it is this message. Never sent to the host.
  std::optional<std::string> earlier_subject;
  // The folder holding this message, where the provider reads a thread across its folders
  // and names each message's (Graph). Never stored or sent to the host.
  std::optional<FolderRole> folder;
  // Set, with no `folder`, when the provider knows the message to be in a folder that no
  // sync of the account follows (a hidden folder, or one gone since the read): nothing
  // would report its deletion. Never stored or sent to the host.
  bool folder_unfollowed = false;

  bool operator==(const Message&) const = default;
};

struct ThreadHeader {
  ThreadId thread_id;
  AccountId account_id;
  std::optional<std::string> subject;  // null when absent
  std::optional<std::string> snippet;  // null when absent
  std::vector<EmailAddress> participants;
  std::uint32_t message_count = 0;
  std::uint32_t unread_count = 0;
  bool has_attachment = false;
  std::vector<FolderRole> labels;
  Instant last_message_at{};
  MessageImportance importance = MessageImportance::Normal;
  bool starred = false;

  bool operator==(const ThreadHeader&) const = default;
};

// ---- account-level records ----

struct LabelCatalogEntry {
  std::string id;  // a Graph category has none of its own and repeats its name here
  std::string name;

  bool operator==(const LabelCatalogEntry&) const = default;
};

struct LabelCatalog {
  LabelCatalogKind kind = LabelCatalogKind::None;
  std::vector<LabelCatalogEntry> labels;

  bool operator==(const LabelCatalog&) const = default;
};

// The storage quota of a mailbox, tagged by "status".
namespace mailbox_quota {
struct Unavailable {
  static constexpr std::string_view kTag = "unavailable";
  std::string reason;

  bool operator==(const Unavailable&) const = default;
};
struct Reported {
  static constexpr std::string_view kTag = "reported";
  std::uint64_t used_bytes = 0;
  std::optional<std::uint64_t> limit_bytes;  // left out when absent
  std::string resource;                      // e.g. "STORAGE" for IMAP

  bool operator==(const Reported&) const = default;
};
}  // namespace mailbox_quota
using MailboxQuota = std::variant<mailbox_quota::Unavailable, mailbox_quota::Reported>;

struct SendAsIdentity {
  EmailAddress address;
  bool is_default = false;
  bool send_on_behalf = false;
  std::optional<std::string> display_name;   // null when absent
  std::optional<std::string> signature_ref;  // null when absent
  bool verified = false;

  bool operator==(const SendAsIdentity&) const = default;
};

// ---- writers ----

void write_json(json::Writer& w, const EmailAddress& v);
void write_json(json::Writer& w, const AttachmentRef& v);
void write_json(json::Writer& w, MessageImportance v);
void write_json(json::Writer& w, LabelCatalogKind v);
void write_json(json::Writer& w, MailboxKind v);
void write_json(json::Writer& w, ProbeFailure v);
void write_json(json::Writer& w, const FolderRole& v);
void write_json(json::Writer& w, const Message& v);
void write_json(json::Writer& w, const ThreadHeader& v);
void write_json(json::Writer& w, const LabelCatalogEntry& v);
void write_json(json::Writer& w, const LabelCatalog& v);
void write_json(json::Writer& w, const MailboxQuota& v);
void write_json(json::Writer& w, const SendAsIdentity& v);

// Types with a `write_json` found beside them.
template <class T>
concept JsonWritable = requires(json::Writer& w, const T& v) {
  write_json(w, v);
};

// A JSON array of the elements' forms, `[]` when empty.
template <JsonWritable T>
void write_json(json::Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& e : list) write_json(w, e);
  w.end_array();
}

// Compact JSON text of any value that has a writer above.
template <JsonWritable T>
std::string to_json(const T& v) {
  std::string out;
  json::Writer w(out);
  write_json(w, v);
  return out;
}

// RFC 3339 in UTC with 0, 3, 6 or 9 fraction digits, as the instant needs.
inline std::string format_instant(Instant t) { return json::format_rfc3339_auto(t); }

// The in-memory JSON value forms, for callers that nest records in a parsed tree.
json::Value to_json_value(const EmailAddress& v);
json::Value to_json_value(const FolderRole& v);

// ---- readers ----

// An object (unknown keys skipped, duplicates refused, "email" required) or an array of
// exactly [display_name or null, email].
Result<EmailAddress, json::Error> read_email_address(const json::Value& v);
// An object ("content_id" optional) or an array of exactly the five fields.
Result<AttachmentRef, json::Error> read_attachment_ref(const json::Value& v);
// A bare case name, or an object with one key naming the case: null for the seven roles,
// a string for "custom". Exact, case-sensitive names.
Result<FolderRole, json::Error> read_folder_role(const json::Value& v);
Result<MessageImportance, json::Error> read_message_importance(const json::Value& v);

// The store's JSON list columns.
Result<std::vector<EmailAddress>, json::Error> read_email_addresses(const json::Value& v);
Result<std::vector<AttachmentRef>, json::Error> read_attachment_refs(const json::Value& v);
Result<std::vector<FolderRole>, json::Error> read_folder_roles(const json::Value& v);

// An optional address that may also be given as a bare address text: null gives none; a
// string gives that text as the address (unchanged, no display name); otherwise the
// address object or array. A value of neither shape fails with one fixed text that does
// not say why the address read failed. (A missing key is the caller's none.)
Result<std::optional<EmailAddress>, json::Error> de_email_addr_or_string(const json::Value& v);

// Parses `text` as one JSON value and reads it with `read` (one of the readers above).
template <class F>
auto read_json_text(std::string_view text, F&& read)
    -> decltype(read(std::declval<const json::Value&>())) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return read(*parsed);
}

}  // namespace orlin::core

template <class Tag>
struct std::hash<orlin::core::TextId<Tag>> {
  std::size_t operator()(const orlin::core::TextId<Tag>& id) const noexcept {
    return std::hash<std::string>{}(id.text);
  }
};
