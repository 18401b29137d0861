/*
 * Turns the part tree of a Gmail payload into body texts, attachment records and a list of bodies
 * still to fetch. choose_at walks the tree first and names the chosen bodies by path;
 * extract_bodies, extract_attachments and external_text_body_plan all start from that choice, so
 * they agree on what is a body. walk_part then goes through the tree again, gathering results in a
 * Walk and comparing paths with the choice, so both walks must build paths in the same way. Inline
 * bytes get an identifier from their hash, and find_inline_data_part hashes the parts again to
 * find them.
 */
#include "gmail/parts.h"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <set>

#include "core/text.h"
#include "gmail/codecs.h"
#include "mime/gmime_handle.h"
#include "mime/utf8.h"

namespace orlin::gmail {

using core::json::Value;

std::string part_mime(const Value& part) {
  const std::string* m = string_member(part, "mimeType");
  if (!m) return {};
  return core::ascii_lower(core::trim_white_space(*m));
}

std::optional<std::string> part_disposition(const Value& part) {
  const Value* headers = member(part, "headers");
  if (!headers) return std::nullopt;
  auto value = header(*headers, "Content-Disposition");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  auto out = core::ascii_lower(core::trim_white_space(v));
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// An empty array counts as no children, so a container that passes this test has at least one and
// choose_at may read choices[0].
const Value::Array* children(const Value& part) {
  const auto* parts = array_member(part, "parts");
  if (!parts || parts->empty()) return nullptr;
  return parts;
}

std::string trimmed_filename(const Value& part) {
  const std::string* f = string_member(part, "filename");
  return f ? std::string(core::trim_white_space(*f)) : std::string();
}

BodyChoice choose_at(const Value& part, const std::string& path) {
  const std::string mime = part_mime(part);
  // Stopping here keeps the text of an attached message from being taken as the body of the outer
  // one.
  if (mime.starts_with("message/")) return {};
  if (mime == "text/html" || mime == "text/plain") {
    // A name or an attachment disposition makes a text part a file, which is left to walk_part.
    if (!trimmed_filename(part).empty() || part_disposition(part) == "attachment") return {};
    BodyChoice c;
    (mime == "text/html" ? c.html_part : c.text_part) = path;
    return c;
  }
  const auto* kids = children(part);
  if (!kids) return {};
  std::vector<BodyChoice> choices;
  for (std::size_t i = 0; i < kids->size(); ++i) {
    choices.push_back(choose_at((*kids)[i], path + "/parts/" + std::to_string(i)));
  }
  // The first child of multipart/related is its root document, so when it holds a body the
  // siblings are ignored, including a text part that would otherwise fill the missing kind.
  if (mime == "multipart/related" && (choices[0].html_part || choices[0].text_part)) {
    return choices[0];
  }
  BodyChoice out;
  for (const auto& c : choices) {
    // HTML and text are picked independently, the first of each in document order. In
    // mixed[alternative[plain, html], plain] that gives text "/parts/0/parts/0" and html
    // "/parts/0/parts/1"; the last plain part is not chosen.
    if (!out.html_part && c.html_part) out.html_part = c.html_part;
    if (!out.text_part && c.text_part) out.text_part = c.text_part;
  }
  return out;
}

// The first "charset" parameter of a Content-Type value (RFC 2045 §5.1 quoting).
std::optional<std::string> charset_of(std::string_view content_type) {
  // Splits at ";" outside quotes, and leaves quotes and backslashes in the segments for the second
  // pass to undo. `text/html; name="a;charset=x"; charset=latin1` makes three segments, so the
  // charset inside the name is not mistaken for the parameter.
  std::vector<std::string> segments;
  std::string cur;
  bool quoted = false;
  for (std::size_t i = 0; i < content_type.size(); ++i) {
    const char c = content_type[i];
    if (quoted) {
      cur.push_back(c);
      if (c == '\\' && i + 1 < content_type.size()) {
        cur.push_back(content_type[++i]);
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
      cur.push_back(c);
    } else if (c == ';') {
      segments.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  segments.push_back(std::move(cur));
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const auto eq = segments[i].find('=');
    if (eq == std::string::npos) continue;
    if (!core::equals_ascii_ci(core::trim_white_space(std::string_view(segments[i]).substr(0, eq)),
                               "charset")) {
      continue;
    }
    std::string_view value = core::trim_white_space(std::string_view(segments[i]).substr(eq + 1));
    std::string out;
    if (!value.empty() && value.front() == '"') {
      for (std::size_t k = 1; k < value.size(); ++k) {
        if (value[k] == '\\' && k + 1 < value.size()) {
          out.push_back(value[++k]);
        } else if (value[k] == '"') {
          break;
        } else {
          out.push_back(value[k]);
        }
      }
    } else {
      out = std::string(value);
    }
    out = std::string(core::trim_white_space(out));
    // The first charset parameter decides even when it is empty; later ones are not tried.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Each failing step falls back to reading the bytes as UTF-8 with replacement, so an unknown
// charset name still gives a body.
std::string decode_charset(const std::string& bytes, std::optional<std::string> charset) {
  std::string name;
  if (charset) {
    for (char c : core::trim_white_space(*charset)) {
      if (c != '"') name.push_back(c);
    }
  }
  if (name.empty() || core::equals_ascii_ci(name, "utf-8") || core::equals_ascii_ci(name, "utf8")) {
    return mime::lossy_utf8(bytes);
  }
  mime::ensure_gmime();
  const char* iconv_name = g_mime_charset_iconv_name(name.c_str());
  if (iconv_name == nullptr) return mime::lossy_utf8(bytes);
  iconv_t cd = g_mime_iconv_open("UTF-8", iconv_name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return mime::lossy_utf8(bytes);
  char* converted = g_mime_iconv_strndup(cd, bytes.data(), bytes.size());
  // Closed before the result is tested, so the descriptor is released on both outcomes.
  // `converted` belongs to this function and is freed once its text is copied.
  g_mime_iconv_close(cd);
  if (converted == nullptr) return mime::lossy_utf8(bytes);
  std::string out = mime::lossy_utf8(converted);
  g_free(converted);
  return out;
}

std::optional<std::string> body_text(const Value& payload, const std::optional<std::string>& path) {
  // No path means no body of this kind, while the empty path is valid and points at the payload
  // itself.
  if (!path) return std::nullopt;
  const Value* part = pointer(payload, *path);
  if (!part) return std::nullopt;
  const Value* body = member(*part, "body");
  if (!body) return std::nullopt;
  const std::string* data = string_member(*body, "data");
  if (!data) return std::nullopt;
  auto bytes = decode_base64url(*data);
  if (!bytes) return std::nullopt;
  std::optional<std::string> charset;
  if (const Value* headers = member(*part, "headers")) {
    if (auto ct = header(*headers, "Content-Type")) charset = charset_of(*ct);
  }
  return decode_charset(*bytes, charset);
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ULL;
  for (char c : bytes) {
    // The cast matters: where char is signed, a byte such as 0xe9 would widen to a negative number
    // and flip the upper bits too. The multiplication is meant to wrap modulo 2^64.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

std::string hash_digits(std::string_view bytes) { return fmt::format("{:016x}", fnv1a64(bytes)); }

// "cid:" references of an HTML body, normalised.
std::set<std::string> referenced_content_ids(const std::string& html) {
  std::set<std::string> out;
  // The body is searched as text, not parsed as HTML, so `url(cid:x)` in a style counts as well as
  // `src="cid:x"`; brackets and quotes therefore end a reference. Lower-casing first also finds
  // "CID:".
  const std::string lower = core::ascii_lower(html);
  std::size_t pos = 0;
  auto ends = [](char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '\'' || c == '(' ||
           c == ')' || c == ';' || c == '<' || c == '>' || c == '\\';
  };
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while ((pos = lower.find("cid:", pos)) != std::string::npos) {
    const std::size_t start = pos + 4;
    std::size_t end = start;
    while (end < lower.size() && !ends(lower[end])) ++end;
    const std::string_view ref = std::string_view(lower).substr(start, end - start);
    std::string decoded;
    for (std::size_t i = 0; i < ref.size(); ++i) {
      // A "%" without two hex digits after it is kept as it is. "logo%2epart1" becomes
      // "logo.part1".
      if (ref[i] == '%' && i + 2 < ref.size() && hex(ref[i + 1]) >= 0 && hex(ref[i + 2]) >= 0) {
        decoded.push_back(static_cast<char>(hex(ref[i + 1]) * 16 + hex(ref[i + 2])));
        i += 2;
      } else {
        decoded.push_back(ref[i]);
      }
    }
    // Lower-cased once more in here, because an escape can decode to a capital: "%4c" gives "L".
    auto id = normalise_content_id(mime::lossy_utf8(decoded));
    if (!id.empty()) out.insert(std::move(id));
    pos = end;
  }
  return out;
}

// State for one walk. `referenced` and `body_choice` have to be filled before walk_part starts,
// since it compares against them; `out` and `attached_messages` grow as it goes.
struct Walk {
  Attachments out;
  BodyChoice body_choice;
  std::set<std::string> referenced;
  std::uint64_t attached_messages = 0;
};

void walk_part(const Value& part, const std::string& path, Walk& w) {
  const std::string mime = part_mime(part);
  const std::string* raw_type = string_member(part, "mimeType");
  std::string record_type = raw_type ? std::string(core::trim_white_space(*raw_type)) : "";
  if (record_type.empty()) record_type = "application/octet-stream";
  const std::string filename = trimmed_filename(part);
  std::optional<std::string> attachment_id;
  std::optional<std::string> inline_bytes;
  std::uint64_t declared = 0;
  if (const Value* body = member(part, "body")) {
    if (const std::string* aid = string_member(*body, "attachmentId")) attachment_id = *aid;
    if (const std::string* data = string_member(*body, "data"))
      inline_bytes = decode_base64url(*data);
    if (const Value* size = member(*body, "size")) declared = as_u64(*size).value_or(0);
  }
  std::optional<std::string> content_id;
  if (const Value* headers = member(part, "headers")) {
    if (auto cid = header(*headers, "Content-ID")) {
      std::string_view v = core::trim_white_space(*cid);
      while (!v.empty() && v.front() == '<') v.remove_prefix(1);
      while (!v.empty() && v.back() == '>') v.remove_suffix(1);
      // Kept with its capitals for the record; it is normalised only when compared with
      // `referenced`.
      if (!v.empty()) content_id = std::string(v);
    }
  }

  if (mime == "message/rfc822" || mime == "message/global") {
    // Counts each attached message, also one that has an id of its own, so the ordinal is its
    // place among them: if the first has an attachmentId and the second has neither id nor data,
    // the second becomes "rfc822:1".
    const std::uint64_t n = w.attached_messages++;
    core::AttachmentRef ref;
    ref.size_bytes = declared;
    if (attachment_id) {
      ref.attachment_id = *attachment_id;
    } else if (inline_bytes) {
      ref.attachment_id = inline_data_attachment_id(*inline_bytes);
      ref.size_bytes = inline_bytes->size();
    } else {
      ref.attachment_id = "rfc822:" + std::to_string(n);
    }
    ref.filename = filename.empty() ? "forwarded-message.eml" : filename;
    ref.mime_type = record_type;
    ref.content_id = content_id;
    w.out.attachments.push_back(std::move(ref));
    return;  // the attached message's own parts are not walked
  }

  const auto* kids = children(part);
  // An unset choice equals no path, not even the root's empty one.
  const bool chosen = path == w.body_choice.html_part || path == w.body_choice.text_part;
  if (!kids && !chosen && !mime.starts_with("multipart/")) {
    const bool calendar = mime == "application/ics" || mime == "text/calendar";
    const bool textual = mime.starts_with("text/");
    const bool marked = part_disposition(part) == "attachment";
    std::optional<core::AttachmentRef> ref;
    if (attachment_id) {
      // A text part kept outside the message is dropped only when it has no content id, name or
      // attachment mark and is no calendar.
      if (content_id || !filename.empty() || !textual || calendar || marked) {
        ref = core::AttachmentRef{*attachment_id, {}, record_type, declared, content_id};
      }
    } else if (inline_bytes) {
      // Inline data is judged more strictly: a content id alone does not make a text part a file,
      // and an unnamed, unmarked message/delivery-status is left out, though the same part with an
      // attachmentId is kept.
      if (!filename.empty() || marked || calendar || (!textual && !mime.starts_with("message/"))) {
        ref = core::AttachmentRef{inline_data_attachment_id(*inline_bytes),
                                  {},
                                  record_type,
                                  inline_bytes->size(),
                                  content_id};
      }
    }
    if (ref) {
      bool referenced = false;
      if (content_id) referenced = w.referenced.contains(normalise_content_id(*content_id));
      if (!filename.empty()) {
        ref->filename = filename;
      } else if (calendar) {
        ref->filename = "invite.ics";
      } else {
        ref->filename = referenced ? "inline" : "attachment";
      }
      (referenced ? w.out.inline_attachments : w.out.attachments).push_back(std::move(*ref));
    }
  }
  if (const auto* all = array_member(part, "parts")) {
    for (std::size_t i = 0; i < all->size(); ++i) {
      walk_part((*all)[i], path + "/parts/" + std::to_string(i), w);
    }
  }
}

}  // namespace

BodyChoice choose_body_parts(const Value& payload) { return choose_at(payload, ""); }

Bodies extract_bodies(const Value& payload) {
  const BodyChoice choice = choose_body_parts(payload);
  return Bodies{body_text(payload, choice.html_part), body_text(payload, choice.text_part)};
}

Attachments extract_attachments(const Value& payload, const std::optional<std::string>& html) {
  Walk w;
  if (html) w.referenced = referenced_content_ids(*html);
  w.body_choice = choose_body_parts(payload);
  walk_part(payload, "", w);
  return std::move(w.out);
}

// Content-ID headers and "cid:" references both pass through here before they are compared, so a
// change affects both sides: " <Logo.Part1> " gives "logo.part1".
std::string normalise_content_id(std::string_view text) {
  std::string_view v = core::trim_white_space(text);
  while (!v.empty() && v.front() == '<') v.remove_prefix(1);
  while (!v.empty() && v.back() == '>') v.remove_suffix(1);
  return core::ascii_lower(core::trim_white_space(v));
}

std::string inline_data_attachment_id(std::string_view bytes) {
  return "data:" + hash_digits(bytes);
}

// Takes the digits without "data:". It looks into attached messages too, which extract_attachments
// does not enter, and it matches on the decoded bytes alone, whatever the part's type. Parts with
// equal bytes share an identifier; the first is returned.
std::optional<std::string> find_inline_data_part(const Value& part, std::string_view digits) {
  if (const Value* body = member(part, "body")) {
    if (const std::string* data = string_member(*body, "data")) {
      if (auto bytes = decode_base64url(*data); bytes && hash_digits(*bytes) == digits)
        return bytes;
    }
  }
  if (const auto* kids = array_member(part, "parts")) {
    for (const auto& child : *kids) {
      if (auto found = find_inline_data_part(child, digits)) return found;
    }
  }
  return std::nullopt;
}

// Narrower than extract_attachments: an unnamed image does not count here, though it can be listed
// there.
bool message_has_attachment(const Value& part) {
  if (const std::string* f = string_member(part, "filename"); f && !f->empty()) return true;
  const std::string mime = part_mime(part);
  if (mime == "message/rfc822" || mime == "message/global") return true;
  if (const auto* kids = array_member(part, "parts")) {
    for (const auto& child : *kids) {
      if (message_has_attachment(child)) return true;
    }
  }
  return false;
}

ExternalTextBodyPlan external_text_body_plan(const Value& payload, std::uint64_t limit) {
  ExternalTextBodyPlan plan;
  const BodyChoice choice = choose_body_parts(payload);
  for (const auto* path : {&choice.html_part, &choice.text_part}) {
    if (!*path) continue;
    const Value* part = pointer(payload, **path);
    if (!part) continue;
    const Value* body = member(*part, "body");
    if (!body || string_member(*body, "data")) continue;
    const std::string* aid = string_member(*body, "attachmentId");
    if (!aid) continue;
    std::optional<std::uint64_t> size;
    if (const Value* s = member(*body, "size")) size = as_u64(*s);
    // A size equal to the limit is still fetched. A body over it only sets the flag, and the other
    // one is still considered.
    if (size && *size > limit) {
      plan.skipped_oversize = true;
      continue;
    }
    plan.fetches.push_back({**path + "/body", *aid});
  }
  return plan;
}

}  // namespace orlin::gmail
