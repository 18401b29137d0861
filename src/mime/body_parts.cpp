#include "mime/body_parts.h"

#include <cstddef>
#include <string_view>

#include "core/text.h"

namespace orlin::mime {
namespace {

bool is_inline_media(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("audio/") ||
         type.starts_with("video/");
}

bool disposition_is_attachment(GMimeObject* part) {
  const char* d = g_mime_object_get_disposition(part);
  return d != nullptr && core::equals_ascii_ci(d, "attachment");
}

// RFC 8621 §4.1.4 parseStructure. `text_body` / `html_body` may be null: within an
// alternative, a plain part stops collecting HTML bodies for the rest of this level and an
// HTML part stops collecting text bodies, as the reference algorithm's local reassignment
// does.
void parse_structure(const std::vector<GMimeObject*>& parts, std::string_view multipart_type,
                     bool in_alternative, std::vector<GMimeObject*>* html_body,
                     std::vector<GMimeObject*>* text_body,
                     std::vector<GMimeObject*>& attachments, std::vector<GMimeObject*>& all) {
  const std::ptrdiff_t text_length =
      text_body != nullptr ? static_cast<std::ptrdiff_t>(text_body->size()) : -1;
  const std::ptrdiff_t html_length =
      html_body != nullptr ? static_cast<std::ptrdiff_t>(html_body->size()) : -1;

  for (std::size_t i = 0; i < parts.size(); ++i) {
    GMimeObject* part = parts[i];
    all.push_back(part);
    const std::string type = media_type(part);
    const bool is_multipart = GMIME_IS_MULTIPART(part);
    const bool is_inline =
        !disposition_is_attachment(part) &&
        (type == "text/plain" || type == "text/html" || is_inline_media(type)) &&
        (i == 0 ||
         (multipart_type != "related" && (is_inline_media(type) || part_name(part).empty())));

    if (is_multipart) {
      const std::string sub_type = type.substr(type.find('/') + 1);
      auto* multipart = GMIME_MULTIPART(part);
      std::vector<GMimeObject*> children;
      const int count = g_mime_multipart_get_count(multipart);
      for (int k = 0; k < count; ++k) children.push_back(g_mime_multipart_get_part(multipart, k));
      parse_structure(children, sub_type, in_alternative || sub_type == "alternative", html_body,
                      text_body, attachments, all);
    } else if (is_inline) {
      if (multipart_type == "alternative") {
        if (type == "text/plain") {
          if (text_body != nullptr) text_body->push_back(part);
        } else if (type == "text/html") {
          if (html_body != nullptr) html_body->push_back(part);
        } else {
          attachments.push_back(part);
        }
        continue;
      }
      if (in_alternative) {
        if (type == "text/plain") html_body = nullptr;
        if (type == "text/html") text_body = nullptr;
      }
      if (text_body != nullptr) text_body->push_back(part);
      if (html_body != nullptr) html_body->push_back(part);
      // RFC 8621 lists an inline image only as a body part when both bodies take it; the
      // model keeps bodies as text, so it is listed as an attachment too or it would be
      // lost to the reader.
      if (is_inline_media(type)) attachments.push_back(part);
    } else {
      attachments.push_back(part);
    }
  }

  if (multipart_type == "alternative" && text_body != nullptr && html_body != nullptr) {
    const auto text_now = static_cast<std::ptrdiff_t>(text_body->size());
    const auto html_now = static_cast<std::ptrdiff_t>(html_body->size());
    // Only HTML found at this level: it stands in for the text body too.
    if (text_length == text_now && html_length != html_now) {
      for (std::ptrdiff_t k = html_length; k < html_now; ++k) {
        text_body->push_back((*html_body)[static_cast<std::size_t>(k)]);
      }
    }
    // Only plain text found: it stands in for the HTML body too.
    if (html_length == html_now && text_length != text_now) {
      for (std::ptrdiff_t k = text_length; k < text_now; ++k) {
        html_body->push_back((*text_body)[static_cast<std::size_t>(k)]);
      }
    }
  }
}

}  // namespace

std::string media_type(GMimeObject* part) {
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  const char* type = ct != nullptr ? g_mime_content_type_get_media_type(ct) : nullptr;
  const char* sub = ct != nullptr ? g_mime_content_type_get_media_subtype(ct) : nullptr;
  std::string out = core::ascii_lower(type != nullptr ? type : "text");
  out += '/';
  out += core::ascii_lower(sub != nullptr ? sub : "plain");
  return out;
}

std::string part_name(GMimeObject* part) {
  if (const char* f = g_mime_object_get_content_disposition_parameter(part, "filename")) {
    return f;
  }
  if (const char* n = g_mime_object_get_content_type_parameter(part, "name")) return n;
  return {};
}

BodyParts select_body_parts(GMimeMessage* message) {
  BodyParts out;
  GMimeObject* root = g_mime_message_get_mime_part(message);
  if (root == nullptr) return out;
  parse_structure({root}, "mixed", false, &out.html_body, &out.text_body, out.attachments,
                  out.all);
  return out;
}

}  // namespace orlin::mime
