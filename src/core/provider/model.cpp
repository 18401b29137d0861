/*
 * Converts the mail records to JSON and reads some of them back, using one set of constant tables
 * for both directions. Writers emit keys in the order of their calls and nest inner records
 * through put, which leads to the writers of those types. Readers let json::read_record or
 * json::read_enum check the shape, then turn the table index they get back into a member or an
 * enumerator. Table order is therefore tied to the enum declarations and to the index tests in the
 * callbacks. A failed inner read ends the outer one with its error, except in
 * de_email_addr_or_string, which substitutes its own.
 */
#include "core/provider/model.h"

#include <array>

#include "core/json_fields.h"
#include "core/record_io.h"

namespace orlin::core {
using wire::put;
using wire::put_or_null;
using wire::read_optional_string;
namespace {

using json::Error;
using json::FieldSpec;
using json::Presence;
using json::Value;

// Entry n is the name of enumerator n, so a new or moved enumerator needs the same change here.
// This table also serves read_message_importance, where a wrong order would silently give another
// importance: index 2 is read as Low.
constexpr std::array<std::string_view, 3> kImportanceNames = {"high", "normal", "low"};
constexpr std::array<std::string_view, 3> kLabelCatalogKindNames = {"gmail", "categories", "none"};
constexpr std::array<std::string_view, 3> kMailboxKindNames = {"primary", "shared", "delegated"};
constexpr std::array<std::string_view, 6> kProbeFailureNames = {
    "connect", "tls", "auth", "certificate", "timeout", "protocol"};

// Declaration order of FolderRole::Kind; the reader lists them in this order when a name is
// unknown.
constexpr std::array<std::string_view, 8> kRoleNames = {"inbox", "sent",    "drafts", "spam",
                                                        "trash", "archive", "all",    "custom"};
// Capitalised forms used by FolderRole::text() only; JSON uses kRoleNames. Both follow the order
// of FolderRole::Kind.
constexpr std::array<std::string_view, 8> kRoleTexts = {"Inbox", "Sent",    "Drafts", "Spam",
                                                        "Trash", "Archive", "All",    "Custom"};

// The position here is the index read_email_address tests: 0 is display_name, and what remains is
// email. It is also the element order of the array form.
constexpr std::array<FieldSpec, 2> kEmailAddressFields = {{
    {"display_name", Presence::Optional},
    {"email", Presence::Required},
}};

// read_attachment_ref switches on these positions, so reordering the rows without the switch would
// put values into the wrong members.
constexpr std::array<FieldSpec, 5> kAttachmentRefFields = {{
    {"attachment_id", Presence::Required},
    {"filename", Presence::Required},
    {"mime_type", Presence::Required},
    {"size_bytes", Presence::Required},
    {"content_id", Presence::Optional},
}};

}  // namespace

// The enumerator's value is used as an unchecked array index, so v must be a declared enumerator;
// the same holds for the overloads below.
std::string_view wire_name(MessageImportance v) {
  return kImportanceNames[static_cast<std::size_t>(v)];
}
std::string_view wire_name(LabelCatalogKind v) {
  return kLabelCatalogKindNames[static_cast<std::size_t>(v)];
}
std::string_view wire_name(MailboxKind v) { return kMailboxKindNames[static_cast<std::size_t>(v)]; }
std::string_view wire_name(ProbeFailure v) {
  return kProbeFailureNames[static_cast<std::size_t>(v)];
}

// A fixed role gives just its word, such as Inbox. A custom role named inbox gives
// Custom("inbox"), so the two stay distinct in messages.
std::string FolderRole::text() const {
  std::string out(kRoleTexts[static_cast<std::size_t>(kind_)]);
  if (kind_ == Kind::Custom) {
    out += '(';
    out += json::quote_debug(name_);
    out += ')';
  }
  return out;
}

// ---- writers ----

void write_json(json::Writer& w, const EmailAddress& v) {
  // display_name first, although email is the required one.
  w.begin_object();
  w.field_or_null("display_name", v.display_name);
  w.field("email", v.email);
  w.end_object();
}

// Keys follow kAttachmentRefFields, the table read_attachment_ref uses, so what is written here
// can be read back.
void write_json(json::Writer& w, const AttachmentRef& v) {
  w.begin_object();
  w.field("attachment_id", v.attachment_id);
  w.field("filename", v.filename);
  w.field("mime_type", v.mime_type);
  w.field("size_bytes", v.size_bytes);
  w.field_or_null("content_id", v.content_id);
  w.end_object();
}

void write_json(json::Writer& w, MessageImportance v) { w.value(wire_name(v)); }
void write_json(json::Writer& w, LabelCatalogKind v) { w.value(wire_name(v)); }
void write_json(json::Writer& w, MailboxKind v) { w.value(wire_name(v)); }
void write_json(json::Writer& w, ProbeFailure v) { w.value(wire_name(v)); }

// The two shapes keep a custom role apart from a fixed one with the same name: the inbox is
// "inbox", while a custom role called inbox is {"custom":"inbox"}. read_folder_role accepts both.
void write_json(json::Writer& w, const FolderRole& v) {
  if (!v.is_custom()) {
    w.value(kRoleNames[static_cast<std::size_t>(v.kind())]);
    return;
  }
  w.begin_object();
  w.field("custom", v.name());
  w.end_object();
}

// Three members are deliberately not written: earlier_subject, folder and folder_unfollowed. A new
// member reaches the JSON only when a line is added here, and its place among the calls sets its
// place in the output.
void write_json(json::Writer& w, const Message& v) {
  w.begin_object();
  put(w, "message_id", v.message_id);
  put(w, "thread_id", v.thread_id);
  put(w, "account_id", v.account_id);
  w.field_or_null("subject", v.subject);
  put(w, "from", v.from);
  put(w, "to", v.to);
  put(w, "cc", v.cc);
  put(w, "bcc", v.bcc);
  put_or_null(w, "reply_to", v.reply_to);
  w.field("date", format_instant(v.date));
  w.field_or_null("body_html", v.body_html);
  w.field_or_null("body_text", v.body_text);
  put(w, "inline_attachments", v.inline_attachments);
  put(w, "attachments", v.attachments);
  w.field_or_null("in_reply_to", v.in_reply_to);
  w.field_or_null("message_id_header", v.message_id_header);
  w.field_if("list_id", v.list_id);  // the only key of a message left out when absent
  w.field_or_null("list_unsubscribe", v.list_unsubscribe);
  w.field_or_null("list_unsubscribe_post", v.list_unsubscribe_post);
  w.field_or_null("authentication_results", v.authentication_results);
  put(w, "labels", v.labels);
  w.field("is_read", v.is_read);
  w.field("is_starred", v.is_starred);
  put(w, "importance", v.importance);
  w.field("body_rev", v.body_rev);
  w.end_object();
}

// Here the flag's key is "starred", whereas a message uses "is_starred".
void write_json(json::Writer& w, const ThreadHeader& v) {
  w.begin_object();
  put(w, "thread_id", v.thread_id);
  put(w, "account_id", v.account_id);
  w.field_or_null("subject", v.subject);
  w.field_or_null("snippet", v.snippet);
  put(w, "participants", v.participants);
  w.field("message_count", v.message_count);
  w.field("unread_count", v.unread_count);
  w.field("has_attachment", v.has_attachment);
  put(w, "labels", v.labels);
  w.field("last_message_at", format_instant(v.last_message_at));
  put(w, "importance", v.importance);
  w.field("starred", v.starred);
  w.end_object();
}

void write_json(json::Writer& w, const LabelCatalogEntry& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("name", v.name);
  w.end_object();
}

void write_json(json::Writer& w, const LabelCatalog& v) {
  w.begin_object();
  put(w, "kind", v.kind);
  put(w, "labels", v.labels);
  w.end_object();
}

void write_json(json::Writer& w, const MailboxQuota& v) {
  w.begin_object();
  // The braces are written outside the visit, so both alternatives yield one flat object led by
  // its status. A Reported value with 2048 bytes used, no limit and resource STORAGE gives
  // {"status":"reported","used_bytes":2048,"resource":"STORAGE"}.
  std::visit(
      [&w](const auto& q) {
        using Q = std::decay_t<decltype(q)>;
        w.field("status", Q::kTag);
        // This has to be a compile-time branch: the lambda is instantiated for each alternative,
        // and Unavailable has no used_bytes just as Reported has no reason.
        if constexpr (std::is_same_v<Q, mailbox_quota::Unavailable>) {
          w.field("reason", q.reason);
        } else {
          w.field("used_bytes", q.used_bytes);
          w.field_if("limit_bytes", q.limit_bytes);
          w.field("resource", q.resource);
        }
      },
      v);
  w.end_object();
}

// The nested address carries a display_name of its own; the one written at this level is the
// separate member of the identity, and neither replaces the other.
void write_json(json::Writer& w, const SendAsIdentity& v) {
  w.begin_object();
  put(w, "address", v.address);
  w.field("is_default", v.is_default);
  w.field("send_on_behalf", v.send_on_behalf);
  w.field_or_null("display_name", v.display_name);
  w.field_or_null("signature_ref", v.signature_ref);
  w.field("verified", v.verified);
  w.end_object();
}

// Builds the same keys in the same order as the EmailAddress writer, with an explicit null for a
// missing display name. A change to one form needs the same change in the other.
json::Value to_json_value(const EmailAddress& v) {
  Value::Object o;
  o.push_back({"display_name", v.display_name ? Value(*v.display_name) : Value(nullptr)});
  o.push_back({"email", Value(v.email)});
  return Value(std::move(o));
}

// Mirrors the FolderRole writer: a plain string for the seven roles and a one-key object for a
// custom one.
json::Value to_json_value(const FolderRole& v) {
  if (!v.is_custom()) return Value(std::string(kRoleNames[static_cast<std::size_t>(v.kind())]));
  Value::Object o;
  o.push_back({"custom", Value(v.name())});
  return Value(std::move(o));
}

// ---- readers ----

Result<EmailAddress, Error> read_email_address(const Value& v) {
  EmailAddress out;
  // The callback fills out one field at a time, but a failure leaves the function here, so a
  // half-filled address never reaches the caller.
  TRY(json::read_record(v, "struct EmailAddress", kEmailAddressFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          if (i == 0) {
                            out.display_name = TRY(read_optional_string(f));
                          } else {
                            out.email = TRY(json::read_string(f));
                          }
                          return {};
                        }));
  return out;
}

Result<AttachmentRef, Error> read_attachment_ref(const Value& v) {
  AttachmentRef out;
  TRY(json::read_record(v, "struct AttachmentRef", kAttachmentRefFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          switch (i) {
                            case 0:
                              out.attachment_id = TRY(json::read_string(f));
                              break;
                            case 1:
                              out.filename = TRY(json::read_string(f));
                              break;
                            case 2:
                              out.mime_type = TRY(json::read_string(f));
                              break;
                            case 3:
                              out.size_bytes = TRY(json::read_u64(f));
                              break;
                            // Takes index 4, content_id, the last row of the field table.
                            default:
                              out.content_id = TRY(read_optional_string(f));
                              break;
                          }
                          return {};
                        }));
  return out;
}

Result<FolderRole, Error> read_folder_role(const Value& v) {
  auto c = TRY(json::read_enum(v, kRoleNames));
  // The cast is valid because kRoleNames lists the names in the order of Kind; index 7 is Custom.
  const auto kind = static_cast<FolderRole::Kind>(c.index);
  if (kind != FolderRole::Kind::Custom) {
    // Both "inbox" and {"inbox":null} pass here, while {"inbox":"x"} is an error and its text is
    // not dropped unnoticed.
    TRY(json::expect_unit_payload(c.payload));
    return FolderRole(kind);
  }
  // The bare string "custom" names the case without the name it needs.
  if (c.payload == nullptr) return fail(json::invalid_type_desc("unit variant", "newtype variant"));
  return FolderRole::custom(TRY(json::read_string(*c.payload)));
}

// Uses the same enum reading as the roles, but every case is without payload, so one check covers
// all three names.
Result<MessageImportance, Error> read_message_importance(const Value& v) {
  auto c = TRY(json::read_enum(v, kImportanceNames));
  TRY(json::expect_unit_payload(c.payload));
  return static_cast<MessageImportance>(c.index);
}

// Elements go through the single-address reader and may take either of its shapes: [[null,"x"]] is
// a list of one address x without a display name.
Result<std::vector<EmailAddress>, Error> read_email_addresses(const Value& v) {
  return json::read_seq<EmailAddress>(v, read_email_address);
}
Result<std::vector<AttachmentRef>, Error> read_attachment_refs(const Value& v) {
  return json::read_seq<AttachmentRef>(v, read_attachment_ref);
}
Result<std::vector<FolderRole>, Error> read_folder_roles(const Value& v) {
  return json::read_seq<FolderRole>(v, read_folder_role);
}

// The order of the tests matters: null and strings are settled first, because read_email_address
// takes only objects and arrays. The string "x" gives an address with email x and no display name.
Result<std::optional<EmailAddress>, Error> de_email_addr_or_string(const Value& v) {
  if (v.is_null()) return std::optional<EmailAddress>{};
  if (const auto* s = v.as_string()) return std::optional<EmailAddress>(EmailAddress{{}, *s});
  auto address = read_email_address(v);
  // The inner error is dropped on purpose for one fixed text, so an object lacking email and a
  // plain number fail alike.
  if (!address) {
    return fail(json::custom("data did not match any variant of untagged enum EmailAddrOrString"));
  }
  return std::optional<EmailAddress>(std::move(*address));
}

}  // namespace orlin::core
