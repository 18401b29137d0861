// Graph draft objects from RFC 822 drafts.

#include "graph/draft_payload.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "auth/codec.h"
#include "core/text.h"
#include "mime/body_parts.h"
#include "mime/gmime_handle.h"
#include "mime/message.h"
#include "mime/utf8.h"

namespace orlin::graph {

using core::ProviderError;
using core::json::Member;
using core::json::Value;

namespace {

// Deleter for text that GMime hands over as a GLib allocation, which must go back through g_free
// and not delete.
struct GFree {
  void operator()(char* p) const { g_free(p); }
};

// Padded Base64 length: every started group of three bytes costs four characters, so 3 bytes give
// 4 and 4 bytes give 8. It lets the peeling loop price a part without encoding it.
std::size_t base64_length(std::size_t n) { return (n + 2) / 3 * 4; }

// Stops at the largest size_t, because a sum that wrapped round to a small number would pass the
// budget check.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}

// Looks for the header by name, ignoring ASCII case; a missing header list counts as no headers.
bool has_header(GMimeObject* object, std::string_view name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  const int n = list != nullptr ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < n; ++i) {
    const char* h = g_mime_header_get_name(g_mime_header_list_get_header_at(list, i));
    if (h != nullptr && core::equals_ascii_ci(h, name)) return true;
  }
  return false;
}

// GMime undoes the transfer encoding and converts the charset here. Both the message body and text
// files go through this, so a text file's bytes are its decoded text; a null result becomes an
// empty string.
std::string part_text(GMimeObject* part) {
  std::unique_ptr<char, GFree> text(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
  return text ? mime::lossy_utf8(text.get()) : std::string();
}

// Gives type and subtype without parameters, so "text/plain; charset=utf-8" becomes "text/plain".
// A part with no written Content-Type is labelled as plain bytes, and an empty half is filled in
// on its own.
std::string file_content_type(GMimeObject* part) {
  if (!has_header(part, "Content-Type")) return "application/octet-stream";
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  const char* type = ct ? g_mime_content_type_get_media_type(ct) : nullptr;
  const char* sub = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
  std::string out = type != nullptr && *type != '\0' ? type : "application";
  out += '/';
  out += sub != nullptr && *sub != '\0' ? sub : "octet-stream";
  return mime::lossy_utf8(out);
}

// The explicit disposition of a part: "inline", "attachment", or empty.
std::string disposition_of(GMimeObject* part) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  const char* v = d ? g_mime_content_disposition_get_disposition(d) : nullptr;
  // Lower case, so that a header saying "Inline" still matches the comparison in
  // graph_draft_from_rfc822.
  return v ? core::ascii_lower(v) : std::string();
}

Value recipients(InternetAddressList* list) {
  std::vector<InternetAddressMailbox*> boxes;
  // The lambda receives itself as an argument because it cannot name itself; this is what lets
  // groups recurse. A null list ends the walk.
  auto walk = [&](auto&& self, InternetAddressList* l) -> void {
    if (l == nullptr) return;
    const int n = internet_address_list_length(l);
    for (int i = 0; i < n; ++i) {
      InternetAddress* a = internet_address_list_get_address(l, i);
      if (INTERNET_ADDRESS_IS_GROUP(a)) {
        self(self, internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)));
      } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
        boxes.push_back(INTERNET_ADDRESS_MAILBOX(a));
      }
    }
  };
  walk(walk, list);
  Value::Array out;
  for (auto* box : boxes) {
    const core::EmailAddress e = mime::addr_to_email(box);
    const std::string_view address = core::trim_white_space(e.email);
    // A mailbox whose address is blank after trimming is left out, even if it has a name. A blank
    // name only drops the "name" member.
    if (address.empty()) continue;
    Value::Object email{{"address", Value(std::string(address))}};
    if (e.display_name) {
      const std::string_view name = core::trim_white_space(*e.display_name);
      if (!name.empty()) email.push_back({"name", Value(std::string(name))});
    }
    out.push_back(Value(Value::Object{{"emailAddress", Value(std::move(email))}}));
  }
  return Value(std::move(out));
}

bool empty_array(const Value& v) {
  const auto* a = v.as_array();
  return a == nullptr || a->empty();
}

}  // namespace

// Relies on the members already being sorted, since it inserts before the first greater key.
// Setting "body" on an object with "attachments" and "subject" puts it between them. A value that
// is not an object is discarded and replaced by a new one.
void set_sorted_member(Value& object, std::string key, Value value) {
  auto* members = std::get_if<Value::Object>(&object.v);
  if (members == nullptr) {
    object = Value(Value::Object{});
    members = std::get_if<Value::Object>(&object.v);
  }
  // Removing the old entry first makes this a replacement, so the key never appears twice.
  std::erase_if(*members, [&](const Member& m) { return m.key == key; });
  auto at =
      std::find_if(members->begin(), members->end(), [&](const Member& m) { return m.key > key; });
  members->insert(at, Member{std::move(key), std::move(value)});
}

// Members are pushed in ascending key order, with the optional ones in their sorted places; keep
// that when adding one. The content id is written only for an inline part, even if the field is
// set on another.
Value FilePart::to_inline_json() const {
  Value::Object o{{"@odata.type", Value("#microsoft.graph.fileAttachment")},
                  {"contentBytes", Value(auth::base64_std_encode(auth::as_bytes(bytes)))}};
  if (is_inline && content_id) o.push_back({"contentId", Value(*content_id)});
  o.push_back({"contentType", Value(content_type)});
  if (is_inline) o.push_back({"isInline", Value(true)});
  o.push_back({"name", Value(name)});
  return Value(std::move(o));
}

// Describes the part without carrying its bytes. Keys are in ascending order here too.
Value FilePart::attachment_item_json() const {
  Value::Object item{{"attachmentType", Value("file")}};
  if (is_inline && content_id) item.push_back({"contentId", Value(*content_id)});
  item.push_back({"contentType", Value(content_type)});
  if (is_inline) item.push_back({"isInline", Value(true)});
  item.push_back({"name", Value(name)});
  // The raw byte count, not the Base64 length: "abc" gives 3.
  item.push_back({"size", Value(static_cast<std::uint64_t>(bytes.size()))});
  return Value(Value::Object{{"AttachmentItem", Value(std::move(item))}});
}

namespace graph_threading_properties {
// Copies word by word and writes a space only before a word that follows another, so white space
// at either end disappears and each inner run shrinks to one space.
std::optional<std::string> unfolded(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string out;
  std::size_t i = 0;
  const std::string& s = *raw;
  while (i < s.size()) {
    const std::size_t ws = core::white_space_len_at_front(std::string_view(s).substr(i));
    if (ws > 0) {
      i += ws;
      continue;
    }
    // The byte at i is known not to start white space, so j moves at least one step and the outer
    // loop always advances.
    std::size_t j = i;
    while (j < s.size() && core::white_space_len_at_front(std::string_view(s).substr(j)) == 0) ++j;
    if (!out.empty()) out += ' ';
    out.append(s, i, j - i);
    i = j;
  }
  if (out.empty()) return std::nullopt;
  return out;
}
}  // namespace graph_threading_properties

// The order of the type tests matters: a GMime text part is also a GMimePart, so it must be tested
// first to get charset conversion. An attached message becomes the serialized bytes of its inner
// message, or an empty file if it has none.
std::optional<FilePart> graph_file_part(GMimeObject* part, bool is_inline) {
  if (GMIME_IS_MULTIPART(part)) return std::nullopt;
  FilePart f;
  if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    f.bytes = inner != nullptr ? mime::object_bytes(GMIME_OBJECT(inner)) : std::string();
  } else if (GMIME_IS_TEXT_PART(part)) {
    f.bytes = part_text(part);
  } else if (GMIME_IS_PART(part)) {
    f.bytes = mime::decoded_content(GMIME_PART(part));
  } else {
    return std::nullopt;
  }
  f.name = mime::lossy_utf8(mime::part_name(part));
  if (f.name.empty()) f.name = is_inline ? "inline" : "attachment";
  f.content_type = file_content_type(part);
  if (is_inline) {
    if (const char* cid = g_mime_object_get_content_id(part)) {
      // White space goes first so that the brackets are at the ends. The loops strip repeated
      // ones, turning "<<img1>>" into "img1".
      std::string_view v = core::trim_white_space(cid);
      while (v.starts_with('<')) v.remove_prefix(1);
      while (v.ends_with('>')) v.remove_suffix(1);
      f.content_id = mime::lossy_utf8(v);
    }
  }
  f.is_inline = is_inline;
  return f;
}

// Picks the body, sorts the files by size, peels until the rest fits, then adds threading ids and
// recipients. It fails when the text cannot be parsed or when the remaining content is still over
// the budget.
Result<GraphDraftPayload, ProviderError> graph_draft_from_rfc822(std::string_view rfc822) {
  mime::GPtr<GMimeMessage> msg = mime::parse_message_bytes(rfc822);
  if (!msg) return fail(ProviderError::remote("failed to parse RFC 5322 draft for Graph send"));
  // The raw GMime pointers used below point into this message, so msg must stay alive until the
  // function returns.
  GMimeMessage* m = msg.get();

  const char* subject_raw = g_mime_message_get_subject(m);
  const std::string subject = subject_raw ? mime::lossy_utf8(subject_raw) : std::string();

  const mime::BodyParts parts = mime::select_body_parts(m);
  std::string content;
  std::string content_type = "text";
  auto first_of = [](const std::vector<GMimeObject*>& list, std::string_view type) -> GMimeObject* {
    for (auto* p : list) {
      if (GMIME_IS_TEXT_PART(p) && mime::media_type(p) == type) return p;
    }
    return nullptr;
  };
  // The object has room for one body, so the first HTML part wins and plain text is used only when
  // there is none. With neither, the content is an empty text body.
  if (GMimeObject* html = first_of(parts.html_body, "text/html")) {
    content = part_text(html);
    content_type = "html";
  } else if (GMimeObject* text = first_of(parts.text_body, "text/plain")) {
    content = part_text(text);
  }

  std::vector<FilePart> candidates;
  GraphDraftPayload out;
  // Compares raw bytes, not Base64. Parts at or over the threshold leave here and never count
  // against the inline budget.
  auto take = [&](GMimeObject* p, bool is_inline) {
    auto f = graph_file_part(p, is_inline);
    if (!f) return;
    if (f->bytes.size() >= kUploadSessionThreshold) {
      out.upload_parts.push_back(std::move(*f));
    } else {
      candidates.push_back(std::move(*f));
    }
  };
  // A Content-ID makes a part inline, even if its disposition says attachment. A text part also
  // needs a name or a disposition, or it is taken for body text and skipped.
  for (GMimeObject* p : parts.all) {
    if (GMIME_IS_MULTIPART(p) || g_mime_object_get_content_id(p) == nullptr) continue;
    if (GMIME_IS_TEXT_PART(p)) {
      const std::string disposition = disposition_of(p);
      const bool file_like =
          !mime::part_name(p).empty() || disposition == "inline" || disposition == "attachment";
      if (!file_like) continue;
    }
    take(p, true);
  }
  // Takes only parts without a Content-ID, the opposite of the loop above, so no part is added
  // twice.
  for (GMimeObject* p : parts.attachments) {
    if (GMIME_IS_MULTIPART(p) || g_mime_object_get_content_id(p) != nullptr) continue;
    take(p, false);
  }

  auto total_of = [&] {
    std::size_t total = content.size();
    for (const auto& c : candidates) total = saturating_add(total, base64_length(c.bytes.size()));
    return total;
  };
  // A total equal to the budget still fits. The loop also ends when nothing is left to peel, which
  // is why the total is checked again below.
  while (total_of() > kInlineBudget && !candidates.empty()) {
    std::size_t largest = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      // Using >= makes the later of two equally large parts win.
      if (candidates[i].bytes.size() >= candidates[largest].bytes.size()) largest = i;
    }
    out.peeled_parts.push_back(std::move(candidates[largest]));
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(largest));
  }
  Value::Array attachments;
  // Counts again from the encoded text that is really placed in the object. Only the body and the
  // contentBytes values count, not keys or other members.
  std::size_t total = content.size();
  for (const auto& c : candidates) {
    Value a = c.to_inline_json();
    if (const auto* o = a.as_object()) {
      for (const auto& [k, v] : *o) {
        if (k == "contentBytes" && v.as_string())
          total = saturating_add(total, v.as_string()->size());
      }
    }
    attachments.push_back(std::move(a));
  }
  // The body cannot be moved to an upload, so a body too large by itself ends here.
  if (total > kInlineBudget) {
    return fail(ProviderError::remote(
        "message body exceeds Graph inline send limit of " + std::to_string(kInlineBudget) +
        " bytes after peeling file attachments onto an upload session (body + remaining "
        "contentBytes \u2248 " +
        std::to_string(total) + ")"));
  }

  // The two threading headers travel as extended properties, one id for each. An absent or blank
  // header adds no entry.
  Value::Array threading;
  GMimeObject* top = GMIME_OBJECT(m);
  if (auto v = graph_threading_properties::unfolded(mime::last_raw_header(top, "In-Reply-To"))) {
    threading.push_back(Value(Value::Object{{"id", Value("String 0x1042")}, {"value", Value(*v)}}));
  }
  if (auto v = graph_threading_properties::unfolded(mime::last_raw_header(top, "References"))) {
    threading.push_back(Value(Value::Object{{"id", Value("String 0x1039")}, {"value", Value(*v)}}));
  }

  Value to = recipients(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_TO));
  Value cc = recipients(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_CC));
  Value bcc = recipients(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_BCC));
  Value reply_to = recipients(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_REPLY_TO));

  // Keys are pushed in ascending order, which set_sorted_member needs if it is later used on this
  // object. Empty lists are left out, except the To list.
  Value::Object message;
  if (!attachments.empty()) message.push_back({"attachments", Value(std::move(attachments))});
  if (!empty_array(bcc)) message.push_back({"bccRecipients", std::move(bcc)});
  message.push_back({"body", Value(Value::Object{{"content", Value(std::move(content))},
                                                 {"contentType", Value(content_type)}})});
  if (!empty_array(cc)) message.push_back({"ccRecipients", std::move(cc)});
  if (!empty_array(reply_to)) message.push_back({"replyTo", std::move(reply_to)});
  if (!threading.empty())
    message.push_back({"singleValueExtendedProperties", Value(std::move(threading))});
  message.push_back({"subject", Value(subject)});
  // Written even when empty, so a draft without recipients has "toRecipients":[].
  message.push_back({"toRecipients", std::move(to)});
  out.message = Value(std::move(message));
  return out;
}

}  // namespace orlin::graph
