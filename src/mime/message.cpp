/*
 * Turns the bytes of one mail message into a model message plus the texts its key is made from,
 * and fetches the bytes of one attachment by its number. parse_message lets GMime build the part
 * tree, reads senders and subject with split base64 names joined first, then takes body texts,
 * attachments and raw headers from the same tree. Where the joined reading differs from GMime's
 * own, the message gets the first and the key the second, so keys stay stable.
 * extract_attachment_bytes keeps nothing from an earlier parse: it parses again and counts the
 * parts in the same order. Part pointers and header strings taken from GMime are used only while
 * the parsed message is held.
 */
#include "mime/message.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "core/provider/headers.h"
#include "core/text.h"
#include "mime/body_parts.h"
#include "mime/gmime_handle.h"
#include "mime/html_text.h"
#include "mime/utf8.h"

namespace orlin::mime {
namespace {

using core::AttachmentRef;
using core::EmailAddress;

// Strings that GMime hands over are allocated by GLib, so they must go back through g_free and not
// through delete.
struct GFree {
  void operator()(char* p) const { g_free(p); }
};

// Walks the list depth first, so the members of a group land where the group stood and its own
// name is dropped. A null list adds nothing, which lets callers pass GMime's result unchecked; an
// empty group adds nothing either.
void flatten(InternetAddressList* list, std::vector<EmailAddress>& out) {
  if (list == nullptr) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      flatten(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      out.push_back(addr_to_email(INTERNET_ADDRESS_MAILBOX(a)));
    }
  }
}

std::vector<EmailAddress> addresses(InternetAddressList* list) {
  std::vector<EmailAddress> out;
  flatten(list, out);
  return out;
}

bool is_fws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One RFC 2047 §2 encoded-word at the start of `text`: "=?" charset "?" encoding "?"
// encoded-text "?=", the encoded text printable ASCII without '?' or a space.
struct EncodedWord {
  // The views point into the scanned text and are valid only as long as that text is.
  std::string_view charset;
  char encoding = 0;  // 'B' or 'Q', upper case
  std::string_view encoded;
  std::size_t length = 0;  // of the whole word
};

// Matches a word only at position 0, so callers pass a substring. For "=?UTF-8?B?SsO8?=" the '?'
// after the charset is at 7, the encoding at 8, the encoded text at 10 to 13, and the length is
// 16.
std::optional<EncodedWord> encoded_word_at(std::string_view text) {
  if (!text.starts_with("=?")) return std::nullopt;
  const std::size_t q1 = text.find('?', 2);
  // Refuses an empty charset and an encoding that is not exactly one character long; the size test
  // comes first so that the index stays in range.
  if (q1 == std::string_view::npos || q1 == 2 || q1 + 2 >= text.size() || text[q1 + 2] != '?') {
    return std::nullopt;
  }
  // Clearing bit 0x20 turns 'b' (0x62) into 'B' (0x42) and 'q' into 'Q', so later code compares
  // upper case only.
  const char enc = static_cast<char>(text[q1 + 1] & ~0x20);
  if (enc != 'B' && enc != 'Q') return std::nullopt;
  const std::size_t start = q1 + 3;
  std::size_t end = start;
  while (end < text.size() && text[end] != '?') {
    const auto c = static_cast<unsigned char>(text[end]);
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    ++end;
  }
  // An empty encoded text is no word here, and the closing '?' must be followed by '='.
  if (end == start || end + 1 >= text.size() || text[end + 1] != '=') return std::nullopt;
  const std::string_view charset = text.substr(2, q1 - 2);
  for (char c : charset) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '=') return std::nullopt;
  }
  return EncodedWord{charset, enc, text.substr(start, end - start), end + 2};
}

// Base64 text up to its first '=' (characters outside the alphabet skipped; a last group
// without padding gives the bytes it holds).
void append_base64_decoded(std::string_view text, std::string& out) {
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (c == '=') break;
    if (v < 0) continue;
    // Old bits shift out at the top of the unsigned value without harm: fewer than 8 are still
    // wanted after each step, and the mask below takes just one byte.
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
}

}  // namespace

std::string base64_encoded(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Bytes past the end count as zero, which fills the low bits of the last real character. The
    // single byte 'J' (0x4A) gives 18 and 32, so "Sg", and the two places without a byte become
    // "==".
    auto byte = [&](std::size_t k) -> std::uint32_t {
      return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u;
    };
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Scans for "=?" and grows a run from each base64 word found. Text outside the rewritten runs,
// single words and "Q" words included, is copied unchanged, and a text without a run gives none so
// that callers can keep GMime's own reading.
std::optional<std::string> join_base64_runs(std::string_view text) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;  // text before this is in `out` already
  std::size_t i = text.find("=?");
  while (i != std::string_view::npos) {
    const auto first = encoded_word_at(text.substr(i));
    if (!first) {
      // Not a word: step past this "=?" only, since a real word may start right after it.
      i = text.find("=?", i + 2);
      continue;
    }
    std::size_t end = i + first->length;
    if (first->encoding == 'B') {
      std::string bytes;
      append_base64_decoded(first->encoded, bytes);
      std::size_t words = 1;
      while (true) {
        std::size_t next = end;
        while (next < text.size() && is_fws(text[next])) ++next;
        // At least one blank must separate two words; words that touch are not joined.
        const auto w = next > end ? encoded_word_at(text.substr(next)) : std::nullopt;
        // A "Q" word or another charset ends the run. `end` still lies before that word, so the
        // outer loop finds it again and it can start a run of its own.
        if (!w || w->encoding != 'B' || !core::equals_ascii_ci(w->charset, first->charset)) break;
        append_base64_decoded(w->encoded, bytes);
        ++words;
        end = next + w->length;
      }
      if (words > 1) {
        out.append(text.substr(copied, i - copied));
        out += "=?";
        out += first->charset;
        out += "?B?";
        out += base64_encoded(bytes);
        out += "?=";
        // Moves past the whole run, so the next copy starts after its last word and the white
        // space between its words is dropped.
        copied = end;
        changed = true;
      }
    }
    i = text.find("=?", end);
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// Collects the values of all headers with this name, joined or as written, because the result
// replaces GMime's whole list: if one of two "To" headers holds a run, the addresses of the other
// must be in the list too. An empty pointer means that no value was changed.
GPtr<InternetAddressList> joined_addresses(GMimeMessage* message, std::string_view name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  const int n = headers != nullptr ? g_mime_header_list_get_count(headers) : 0;
  std::vector<std::string> values;
  bool joined = false;
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
    const char* h_name = g_mime_header_get_name(h);
    const char* raw = g_mime_header_get_raw_value(h);
    if (h_name == nullptr || raw == nullptr || !core::equals_ascii_ci(h_name, name)) continue;
    auto j = join_base64_runs(raw);
    joined = joined || j.has_value();
    values.push_back(j ? std::move(*j) : std::string(raw));
  }
  if (!joined) return {};
  GPtr<InternetAddressList> out(internet_address_list_new());
  for (const auto& v : values) {
    GPtr<InternetAddressList> one(internet_address_list_parse(nullptr, v.c_str()));
    // A value that GMime cannot parse adds no addresses, and the remaining values are still read.
    if (one) internet_address_list_append(out.get(), one.get());
  }
  return out;
}

std::optional<std::string> joined_subject(GMimeMessage* message) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  const int n = headers != nullptr ? g_mime_header_list_get_count(headers) : 0;
  const char* raw = nullptr;
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
    const char* h_name = g_mime_header_get_name(h);
    if (h_name == nullptr || !core::equals_ascii_ci(h_name, "Subject")) continue;
    // With a second Subject header the choice between them is left to GMime.
    if (raw != nullptr) return std::nullopt;
    raw = g_mime_header_get_raw_value(h);
    if (raw == nullptr) return std::nullopt;
  }
  if (raw == nullptr) return std::nullopt;
  const auto joined = join_base64_runs(raw);
  if (!joined) return std::nullopt;
  // The raw value still holds its folding, so it is unfolded before the encoded-words are decoded,
  // and the blank after the colon is trimmed at the end. A failure at either step gives none, and
  // the caller falls back to GMime's subject.
  std::unique_ptr<char, decltype(&g_free)> unfolded(g_mime_utils_header_unfold(joined->c_str()),
                                                    &g_free);
  if (!unfolded) return std::nullopt;
  std::unique_ptr<char, decltype(&g_free)> decoded(
      g_mime_utils_header_decode_text(nullptr, unfolded.get()), &g_free);
  if (!decoded) return std::nullopt;
  return lossy_utf8(core::trim_white_space(decoded.get()));
}

namespace {

// The addresses GMime reads from the message's `type` headers (named `name`), with names
// written as several base64 encoded-words read whole.
std::vector<EmailAddress> header_addresses(GMimeMessage* message, GMimeAddressType type,
                                           std::string_view name) {
  // A joined list is used even when it ends up empty. It lives until the addresses have been
  // copied out of it, whereas the list in the line below belongs to the message and must not be
  // freed.
  if (auto joined = joined_addresses(message, name)) return addresses(joined.get());
  return addresses(g_mime_message_get_addresses(message, type));
}

// Keeps an absent value (none) apart from one that is present but empty.
std::optional<std::string> text_or_none(const char* s) {
  if (s == nullptr) return std::nullopt;
  return lossy_utf8(s);
}

// The text of a text part converted to UTF-8 from its declared charset.
std::string part_text(GMimeObject* part) {
  if (!GMIME_IS_TEXT_PART(part)) return {};
  return text_part_utf8(GMIME_TEXT_PART(part));
}

// Text parts converted once each: one part can be the HTML body, the source of the plain
// text and the list of "cid:" references at once, and conversion walks the whole part.
class PartTexts {
 public:
  // Looks a part up by its address, so a PartTexts must not outlive the message it serves. The
  // returned reference stays good while other parts are added, since a deque does not move its
  // elements when it grows at the end; a vector would.
  const std::string& of(GMimeObject* part) {
    for (auto& [p, text] : texts_) {
      if (p == part) return text;
    }
    return texts_.emplace_back(part, part_text(part)).second;
  }

 private:
  std::deque<std::pair<GMimeObject*, std::string>> texts_;  // stable references
};

bool has_header(GMimeObject* object, std::string_view name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  const int n = list != nullptr ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < n; ++i) {
    const char* h = g_mime_header_get_name(g_mime_header_list_get_header_at(list, i));
    if (h != nullptr && core::equals_ascii_ci(h, name)) return true;
  }
  return false;
}

// "type/subtype" as written (GMime keeps the case), application/octet-stream for a part
// without Content-Type.
std::string attachment_mime_type(GMimeObject* part) {
  // Looks for the header itself, so that a part without one is not reported under a type it never
  // declared.
  if (!has_header(part, "Content-Type")) return "application/octet-stream";
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  const char* type = g_mime_content_type_get_media_type(ct);
  const char* sub = g_mime_content_type_get_media_subtype(ct);
  // Each half has its own fallback: a type "image" without a subtype becomes "image/octet-stream".
  std::string out = type != nullptr && *type != '\0' ? type : "application";
  out += '/';
  out += sub != nullptr && *sub != '\0' ? sub : "octet-stream";
  return out;
}

// The order of the tests matters: a text part is also a GMimePart and would otherwise be measured
// by its decoded bytes. Text counts the length of its UTF-8 conversion, an embedded message its
// own size, and a multipart 0.
std::uint64_t part_size(GMimeObject* part, PartTexts& texts) {
  if (GMIME_IS_MULTIPART(part)) return 0;
  if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    return inner != nullptr ? object_size(GMIME_OBJECT(inner)) : 0;
  }
  if (GMIME_IS_TEXT_PART(part)) return texts.of(part).size();
  if (GMIME_IS_PART(part)) return decoded_size(GMIME_PART(part));
  return 0;
}

// Sets the suffix of the attachment identifier and the file name used when the part has none.
enum class Placement { Inline, Regular };

AttachmentRef attachment_ref(GMimeObject* part, std::uint32_t uid, std::size_t index,
                             Placement placement, const char* content_id, PartTexts& texts) {
  AttachmentRef ref;
  const bool is_inline = placement == Placement::Inline;
  // UID 42 with index 0 gives "42/0:inline" or "42/0:regular". The index alone selects the part in
  // extract_attachment_bytes; the suffix has no part in the count.
  ref.attachment_id = std::to_string(uid) + "/" + std::to_string(index) +
                      (is_inline ? ":inline" : ":regular");
  std::string name = lossy_utf8(part_name(part));
  ref.filename = name.empty() ? std::string(is_inline ? "inline" : "attachment") : name;
  ref.mime_type = lossy_utf8(attachment_mime_type(part));
  ref.size_bytes = part_size(part, texts);
  if (content_id != nullptr) ref.content_id = lossy_utf8(content_id);
  return ref;
}


// The parts in attachment-numbering order: Content-ID parts first (part order), then the
// selected attachments without one.
std::vector<GMimeObject*> numbered_parts(const BodyParts& parts) {
  std::vector<GMimeObject*> out;
  // The two loops in parse_message count in this same order, and both must change together, or
  // identifiers already given out would lead to other parts. With parts A, B and C where only B
  // has a Content-ID and A and C are attachments, B is 0, A is 1 and C is 2.
  for (auto* p : parts.all) {
    if (g_mime_object_get_content_id(p) != nullptr) out.push_back(p);
  }
  for (auto* p : parts.attachments) {
    if (g_mime_object_get_content_id(p) == nullptr) out.push_back(p);
  }
  return out;
}

// X-Priority wins over Importance, and only its first character counts, so "1 (Highest)" is High.
// A "3", or a value starting with something else, does not settle it: Importance is then asked,
// and Normal is the result when neither decides.
core::MessageImportance importance_of(GMimeObject* top) {
  if (auto xp = last_raw_header(top, "X-Priority")) {
    const std::string_view v = core::trim_white_space(*xp);
    if (!v.empty()) {
      if (v[0] == '1' || v[0] == '2') return core::MessageImportance::High;
      if (v[0] == '4' || v[0] == '5') return core::MessageImportance::Low;
    }
  }
  if (auto imp = last_raw_header(top, "Importance")) {
    const std::string v = core::ascii_lower(core::trim_white_space(*imp));
    if (v == "high") return core::MessageImportance::High;
    if (v == "low") return core::MessageImportance::Low;
  }
  return core::MessageImportance::Normal;
}

// A GMime date in whole seconds, when the instant fits the model (nanoseconds in 64 bits).
std::optional<core::Instant> to_instant(GDateTime* date) {
  if (date == nullptr) return std::nullopt;
  const gint64 seconds = g_date_time_to_unix(date);
  // The limit is 9223372036 seconds, in the year 2262. Testing before the conversion keeps the
  // count of nanoseconds from overflowing, in both directions.
  constexpr gint64 kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return std::nullopt;
  return core::Instant(std::chrono::seconds(seconds));
}

// The Date header, when GMime reads it.
std::optional<core::Instant> header_date(GMimeMessage* message) {
  return to_instant(g_mime_message_get_date(message));  // owned by the message
}

// The last id of the first In-Reply-To header, as GMime's reference parser reads it.
std::optional<std::string> in_reply_to(GMimeMessage* message) {
  const char* value = g_mime_object_get_header(GMIME_OBJECT(message), "In-Reply-To");
  if (value == nullptr) return std::nullopt;
  ReferencesPtr refs(g_mime_references_parse(nullptr, value));
  const int n = refs ? g_mime_references_length(refs.get()) : 0;
  if (n == 0) return std::nullopt;
  return lossy_utf8(g_mime_references_get_message_id(refs.get(), n - 1));
}

// Matches the flags exactly, case included, and ignores others. It only ever sets a field to true;
// a missing flag leaves the field as it was.
void set_flags(core::Message& m, std::span<const std::string> flags) {
  for (const auto& f : flags) {
    if (f == "\\Seen") m.is_read = true;
    if (f == "\\Flagged") m.is_starred = true;
  }
}

// Fallback for bytes that GMime gives no message for. In the key only the body sample is filled:
// the placeholder sender goes into the message but not into the key, and `parsed` stays false.
ParsedMessage unparsed(const MessageParseInput& in) {
  ParsedMessage out;
  core::Message& m = out.message;
  m.account_id = core::AccountId{std::string(in.account_id)};
  m.from = EmailAddress{std::nullopt, std::string(kPlaceholderSender)};
  m.body_text = lossy_utf8(in.raw);
  m.date = in.received.value_or(core::Instant{});
  m.labels = in.labels;
  set_flags(m, in.flags);
  out.key.body_sample = std::string(utf8_prefix(*m.body_text, kKeyBodySampleBytes));
  return out;
}

}  // namespace

// An empty display name is stored as none, so the key's sender is then the bare address without
// angle brackets.
core::EmailAddress addr_to_email(InternetAddressMailbox* mailbox) {
  EmailAddress out;
  const char* addr = internet_address_mailbox_get_addr(mailbox);
  out.email = addr != nullptr ? lossy_utf8(addr) : std::string();
  const char* name = internet_address_get_name(INTERNET_ADDRESS(mailbox));
  if (name != nullptr && *name != '\0') out.display_name = lossy_utf8(name);
  return out;
}

std::string text_part_utf8(GMimeTextPart* part) {
  // Most text is declared UTF-8 or US-ASCII and already is: iconv would hand the same bytes
  // back after passing each through a converter object, at a cost near the rest of the
  // parse. Anything else, and bytes the declared charset does not cover, take GMime's way.
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  const bool utf8 = charset != nullptr && core::equals_ascii_ci(charset, "utf-8");
  const bool ascii = charset != nullptr && core::equals_ascii_ci(charset, "us-ascii");
  if (charset == nullptr || utf8 || ascii) {
    std::string bytes = decoded_content(GMIME_PART(part));
    // GMime hands the text back as a C string: it ends at the first NUL.
    if (const std::size_t nul = bytes.find('\0'); nul != std::string::npos) bytes.resize(nul);
    // Without a declared charset there is nothing to convert from, so the bytes are repaired here
    // and do not go through GMime's conversion.
    if (charset == nullptr) return lossy_utf8(bytes);
    // The test follows the declared charset: the bytes 0xC3 0xBC pass as UTF-8, but under
    // "us-ascii" they fail and go on to GMime's conversion below.
    const bool unchanged =
        ascii ? std::ranges::all_of(bytes, [](char c) { return static_cast<unsigned char>(c) < 0x80; })
              : is_valid_utf8(bytes);
    if (unchanged) return bytes;
  }
  std::unique_ptr<char, GFree> text(g_mime_text_part_get_text(part));
  return text ? lossy_utf8(text.get()) : std::string();
}

std::string normalize_cid(std::string_view content_id) {
  std::string_view v = core::trim_white_space(content_id);
  while (!v.empty() && v.front() == '<') v.remove_prefix(1);
  while (!v.empty() && v.back() == '>') v.remove_suffix(1);
  return core::ascii_lower(core::trim_white_space(v));
}

std::optional<std::string> last_raw_header(GMimeObject* object, std::string_view name) {
  // GMime files a message's Content-* headers under its top-level part, in their order.
  if (GMIME_IS_MESSAGE(object) && name.size() >= 8 &&
      core::equals_ascii_ci(name.substr(0, 8), "content-")) {
    object = g_mime_message_get_mime_part(GMIME_MESSAGE(object));
    if (object == nullptr) return std::nullopt;
  }
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  if (list == nullptr) return std::nullopt;
  const char* found = nullptr;
  const int n = g_mime_header_list_get_count(list);
  // The loop does not stop at a match, so the last header with the name wins.
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* h_name = g_mime_header_get_name(h);
    if (h_name != nullptr && core::equals_ascii_ci(h_name, name)) {
      found = g_mime_header_get_raw_value(h);
    }
  }
  if (found == nullptr) return std::nullopt;
  std::string_view v(found);
  if (v.ends_with("\r\n")) {
    v.remove_suffix(2);
  } else if (v.ends_with('\n')) {
    v.remove_suffix(1);
  }
  // An ill-formed value is not repaired, and an earlier header of the same name is not tried in
  // its place.
  if (!is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<core::Instant> parse_rfc2822_date(std::string_view text) {
  // This may be the first use of GMime in the process, with no message parsed before it.
  ensure_gmime();
  const std::string copy(text);  // GMime wants a terminated string
  std::unique_ptr<GDateTime, GDateTimeUnref> date(g_mime_utils_header_decode_date(copy.c_str()));
  return to_instant(date.get());
}

// Searches the plain text without reading the markup, so references in attributes and in style
// values such as url(cid:logo) are found alike. Duplicates are kept, in order of appearance.
std::vector<std::string> referenced_cids(std::string_view html) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i + 4 <= html.size()) {
    // Most of a body holds no reference: hop to the next 'c' or 'C' before testing more.
    const std::size_t c = html.find_first_of("cC", i);
    if (c == std::string_view::npos || c + 4 > html.size()) break;
    i = c;
    if (!core::equals_ascii_ci(html.substr(i, 4), "cid:")) {
      ++i;
      continue;
    }
    const std::size_t start = i + 4;
    std::size_t end = start;
    while (end < html.size() &&
           std::string_view("\t\n\r \"'();<>").find(html[end]) == std::string_view::npos) {
      ++end;
    }
    // After an empty reference the scan moves on past the character that ended it. This may put
    // `i` beyond the end of the text, which the loop condition catches.
    i = end > start ? end : start + 1;
    if (end == start) continue;
    const std::string_view ref = html.substr(start, end - start);
    std::string bytes;
    for (std::size_t k = 0; k < ref.size(); ++k) {
      const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      // Both digits must lie inside the reference. "%40" becomes 4 * 16 + 0 = 64, '@'; a '%'
      // without two hex digits after it is kept as it stands.
      if (ref[k] == '%' && k + 2 < ref.size() && hex(ref[k + 1]) >= 0 &&
          hex(ref[k + 2]) >= 0) {
        bytes += static_cast<char>(hex(ref[k + 1]) * 16 + hex(ref[k + 2]));
        k += 2;
      } else {
        bytes += ref[k];
      }
    }
    // Repair comes after percent-decoding, because the decoded bytes may form or break a UTF-8
    // sequence. Brackets written as "%3C" and "%3E" are also removed this way.
    std::string cid = normalize_cid(lossy_utf8(bytes));
    if (!cid.empty()) out.push_back(std::move(cid));
  }
  return out;
}

ParsedMessage parse_message(const MessageParseInput& in) {
  // Declared before `gm` and so destroyed after it: the bytes must outlast the message parsed from
  // them.
  const BorrowedBytes raw(in.raw);
  GPtr<GMimeMessage> gm = parse_borrowed_message(raw);
  if (!gm) return unparsed(in);
  GMimeMessage* msg = gm.get();
  GMimeObject* top = GMIME_OBJECT(msg);

  ParsedMessage out;
  out.parsed = true;
  core::Message& m = out.message;
  m.account_id = core::AccountId{std::string(in.account_id)};

  const std::vector<EmailAddress> from = header_addresses(msg, GMIME_ADDRESS_TYPE_FROM, "From");
  // The model holds one sender, so further From addresses are dropped, as are further Reply-To
  // addresses below.
  m.from = from.empty() ? EmailAddress{std::nullopt, std::string(kPlaceholderSender)}
                        : from.front();
  m.to = header_addresses(msg, GMIME_ADDRESS_TYPE_TO, "To");
  m.cc = header_addresses(msg, GMIME_ADDRESS_TYPE_CC, "Cc");
  m.bcc = header_addresses(msg, GMIME_ADDRESS_TYPE_BCC, "Bcc");
  if (auto reply_to = header_addresses(msg, GMIME_ADDRESS_TYPE_REPLY_TO, "Reply-To");
      !reply_to.empty()) {
    m.reply_to = reply_to.front();
  }
  // The key keeps GMime's own reading of the subject, as it does of the sender below, and
  // the message carries it for the rows stored with it.
  const std::optional<std::string> subject_read = text_or_none(g_mime_message_get_subject(msg));
  // Without a joined reading the message takes GMime's subject and `earlier_subject` stays unset.
  // When both exist and differ, GMime's is kept beside it, as an empty string if GMime read none.
  m.subject = joined_subject(msg);
  if (!m.subject) {
    m.subject = subject_read;
  } else if (m.subject != subject_read) {
    m.earlier_subject = subject_read.value_or(std::string());
  }

  std::optional<std::string> mid = text_or_none(g_mime_message_get_message_id(msg));
  out.key.message_id = mid.value_or(std::string());
  // A blank Message-ID is left out of the message, while the key keeps it as read.
  if (mid && !core::trim_white_space(*mid).empty()) m.message_id_header = mid;

  // The key keeps GMime's own reading of the sender, also where it cut a name short: the
  // identifiers of messages already stored follow from it.
  const std::vector<EmailAddress> gmime_from = addresses(g_mime_message_get_from(msg));
  // If GMime finds no sender, the key takes the message's, which may be the placeholder.
  const EmailAddress& key_from = gmime_from.empty() ? m.from : gmime_from.front();
  out.key.sender = key_from.display_name
                       ? *key_from.display_name + " <" + key_from.email + ">"
                       : key_from.email;

  // Falls back from the Date header to the received time and then to the default instant.
  m.date = header_date(msg).value_or(in.received.value_or(core::Instant{}));
  m.importance = importance_of(top);

  const BodyParts parts = select_body_parts(msg);
  PartTexts texts;
  // Only the first part of each body list becomes body text; the list may also start with a part
  // that is not text, and then the field stays unset.
  if (!parts.html_body.empty() && media_type(parts.html_body.front()) == "text/html") {
    m.body_html = texts.of(parts.html_body.front());
  }
  if (!parts.text_body.empty()) {
    GMimeObject* first = parts.text_body.front();
    const std::string type = media_type(first);
    if (type == "text/plain") m.body_text = texts.of(first);
    // A message with HTML only gets a plain text made from it, so both fields are then filled from
    // one conversion.
    if (type == "text/html") m.body_text = html_to_text(texts.of(first));
  }

  // Content-IDs the HTML bodies refer to: those parts are shown inside the body.
  std::set<std::string> referenced;
  // Unlike the body text above, references are gathered from all HTML parts of the body.
  for (auto* p : parts.html_body) {
    if (media_type(p) != "text/html") continue;
    for (auto& cid : referenced_cids(texts.of(p))) referenced.insert(std::move(cid));
  }
  const std::set<GMimeObject*> body_parts = [&] {
    std::set<GMimeObject*> out(parts.text_body.begin(), parts.text_body.end());
    out.insert(parts.html_body.begin(), parts.html_body.end());
    return out;
  }();
  // One counter runs through both loops and both lists, so an index is used once per message
  // whether the part is inline or not.
  std::size_t index = 0;
  for (GMimeObject* p : parts.all) {
    const char* cid = g_mime_object_get_content_id(p);
    if (cid == nullptr) continue;
    const std::string type = media_type(p);
    const bool body_text_part =
        (type == "text/plain" || type == "text/html") && body_parts.contains(p);
    // A multipart with a Content-ID takes a number too, although it has no bytes to fetch;
    // skipping it would shift the numbers after it.
    const bool is_inline = GMIME_IS_MULTIPART(p) || body_text_part ||
                           referenced.contains(normalize_cid(lossy_utf8(cid)));
    if (is_inline) {
      m.inline_attachments.push_back(attachment_ref(p, in.uid, index++, Placement::Inline, cid, texts));
    } else {
      m.attachments.push_back(attachment_ref(p, in.uid, index++, Placement::Regular, cid, texts));
    }
  }
  for (GMimeObject* p : parts.attachments) {
    // Already numbered in the loop above.
    if (g_mime_object_get_content_id(p) != nullptr) continue;
    m.attachments.push_back(attachment_ref(p, in.uid, index++, Placement::Regular, nullptr, texts));
  }

  m.in_reply_to = in_reply_to(msg);
  if (auto list_id = last_raw_header(top, "List-Id")) {
    m.list_id = core::list_id_from_header(*list_id);
  }
  // A header that is present but blank gives an empty string, not none.
  const auto trimmed = [&](std::string_view name) -> std::optional<std::string> {
    auto v = last_raw_header(top, name);
    if (!v) return std::nullopt;
    return std::string(core::trim_white_space(*v));
  };
  m.list_unsubscribe = trimmed("List-Unsubscribe");
  m.list_unsubscribe_post = trimmed("List-Unsubscribe-Post");
  m.authentication_results = trimmed("Authentication-Results");

  m.labels = in.labels;
  const std::optional<std::string> content_type = last_raw_header(top, "Content-Type");
  // Must follow the copy of the caller's labels, which would overwrite a label set before it.
  core::stamp_delivery_status(m.labels, content_type);
  set_flags(m, in.flags);

  // The key takes the Date as written, so it is filled even when the date cannot be read as an
  // instant.
  out.key.date = last_raw_header(top, "Date").value_or(std::string());
  out.key.subject = subject_read.value_or(std::string());
  // Plain text is preferred even when it is empty; the HTML source is sampled only when there is
  // no plain text at all.
  const std::string& body = m.body_text ? *m.body_text : m.body_html.value_or(std::string());
  out.key.body_sample = std::string(utf8_prefix(body, kKeyBodySampleBytes));
  return out;
}

// The result tells two cases apart: none when the index leads to no attachment with bytes, and an
// empty string for an attachment that is there but holds nothing.
std::optional<std::string> extract_attachment_bytes(std::string_view raw, std::uint64_t index) {
  const BorrowedBytes bytes(raw);
  GPtr<GMimeMessage> gm = parse_borrowed_message(bytes);
  if (!gm) return std::nullopt;
  const std::vector<GMimeObject*> list = numbered_parts(select_body_parts(gm.get()));
  // Checked before the cast below, so the 64-bit index cannot be cut to a smaller valid one.
  if (index >= list.size()) return std::nullopt;
  GMimeObject* part = list[static_cast<std::size_t>(index)];
  if (GMIME_IS_MULTIPART(part)) return std::nullopt;
  if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    // An attached message is returned as a whole, headers included; without an inner message the
    // result is empty, in line with the size 0 from part_size.
    return inner != nullptr ? object_bytes(GMIME_OBJECT(inner)) : std::string();
  }
  if (!GMIME_IS_PART(part)) return std::nullopt;
  if (!GMIME_IS_TEXT_PART(part)) return decoded_content(GMIME_PART(part));
  // A text part's own bytes, not its charset conversion: what the sender attached.
  switch (g_mime_part_get_content_encoding(GMIME_PART(part))) {
    // These two encodings only carry the content, so they are undone; the charset stays as the
    // sender wrote it.
    case GMIME_CONTENT_ENCODING_BASE64:
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
      return decoded_content(GMIME_PART(part));
    default: {
      std::string body = encoded_content(GMIME_PART(part));
      // RFC 2046 §5.1.1: the line break before a boundary belongs to the boundary, and GMime
      // leaves it out of a part's content. The top-level part has no boundary after it: its
      // final line break ends the message, not the attachment.
      if (part != g_mime_message_get_mime_part(gm.get())) return body;
      // Removes one line break at most, so blank lines the sender left before it remain.
      if (body.ends_with("\r\n")) {
        body.resize(body.size() - 2);
      } else if (body.ends_with('\n')) {
        body.pop_back();
      }
      return body;
    }
  }
}

}  // namespace orlin::mime
