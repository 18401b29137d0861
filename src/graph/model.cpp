// Mapping of Graph message resources and the codecs of Graph URLs.

#include "graph/model.h"

#include <chrono>
#include <cstdio>

#include "auth/codec.h"
#include "core/provider/headers.h"
#include "core/text.h"

namespace orlin::graph {

using core::json::Value;

// The result points into `v`, so it is good only while `v` lives and stays unchanged. A member
// whose value is JSON null still gives a non-null pointer; callers that need a type must test for
// it, as string_member and array_member do.
const Value* member(const Value& v, std::string_view key) {
  const auto* obj = v.as_object();
  if (!obj) return nullptr;
  for (const auto& m : *obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const std::string* string_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m ? m->as_string() : nullptr;
}

const Value::Array* array_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m ? m->as_array() : nullptr;
}

std::optional<std::string> nonempty_string(const Value& v, std::string_view key) {
  const std::string* s = string_member(v, key);
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" (C3 A9) gives
// "%C3%A9". A "%" already in the text is escaped too, so encoding twice changes the value.
std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: with a signed char, a byte such as 0xC3 would be negative and `c >>
  // 4` could not index kHex.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  auto bytes = auth::base64_std_decode(core::trim_white_space(text));
  if (!bytes) return std::nullopt;
  // The decoded bytes are copied as they are, so the string may hold zero bytes or text that is
  // not UTF-8.
  return std::string(bytes->begin(), bytes->end());
}

// Adds neither the enclosing quotes nor any URL escaping. It has to run before url_encode, which
// turns each quote into "%27" and leaves none to double.
std::string odata_quote(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// Needs a string "address", though an empty one is accepted, unlike in graph_email_header. An
// empty "name" counts as no name.
std::optional<core::EmailAddress> email_from_recipient(const Value& recipient) {
  const Value* addr = member(recipient, "emailAddress");
  if (!addr) return std::nullopt;
  const std::string* email = string_member(*addr, "address");
  if (!email) return std::nullopt;
  return core::EmailAddress{nonempty_string(*addr, "name"), *email};
}

std::optional<std::string> graph_email_header(const Value* recipient) {
  if (!recipient) return std::nullopt;
  auto clean = [](std::string_view s) {
    std::string out;
    for (char c : core::trim_white_space(s)) {
      // A line break left inside the value would end the header line early, so CR and LF are
      // dropped wherever they stand, not just at the ends.
      if (c != '\r' && c != '\n') out += c;
    }
    return out;
  };
  const Value* addr = member(*recipient, "emailAddress");
  const std::string* email = addr ? string_member(*addr, "address") : nullptr;
  if (!email) return std::nullopt;
  const std::string address = clean(*email);
  // Tested after cleaning, so an address of white space alone counts as missing.
  if (address.empty()) return std::nullopt;
  const std::string* name = string_member(*addr, "name");
  const std::string display = name ? clean(*name) : std::string();
  if (display.empty()) return address;
  return display + " <" + address + ">";
}

// Matches names without regard to ASCII case and stops at the first match. If that entry has no
// string value the result is none, even when a later entry of the same name has one.
std::optional<std::string> internet_message_header(const Value& message, std::string_view name) {
  const auto* headers = array_member(message, "internetMessageHeaders");
  if (!headers) return std::nullopt;
  for (const auto& h : *headers) {
    const std::string* n = string_member(h, "name");
    if (!n || !core::equals_ascii_ci(*n, name)) continue;
    const std::string* v = string_member(h, "value");
    if (!v) return std::nullopt;
    return *v;
  }
  return std::nullopt;
}

// Gives the form in which Content-IDs are compared, whether they come from a header value or a
// "cid:" URL. White space is trimmed again once the brackets are gone, as in "< a@x >", which
// becomes "a@x". Both sides of a comparison must pass through here.
std::string normalize_cid(std::string_view cid) {
  std::string_view s = core::trim_white_space(cid);
  while (!s.empty() && s.front() == '<') s.remove_prefix(1);
  while (!s.empty() && s.back() == '>') s.remove_suffix(1);
  return core::ascii_lower(core::trim_white_space(s));
}

namespace {

bool is_html(const Value& body) {
  const std::string* t = string_member(body, "contentType");
  return t && t->size() == 4 && core::equals_ascii_ci(*t, "html");
}

// Characters that end a Content-ID in HTML or CSS text: white space, quotes, the parentheses of
// `url(cid:x)`, semicolons and angle brackets. Percent escapes are still undecoded at this point,
// so an escaped delimiter such as "%20" does not end the token.
bool ends_cid_token(unsigned char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '"':
    case '\'':
    case '(':
    case ')':
    case ';':
    case '<':
    case '>':
      return true;
    default:
      return false;
  }
}

// Returns -1 for anything but a hex digit, which percent_decode uses to tell a real escape from a
// stray "%".
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Never fails: a "%" without two hex digits after it stays as literal text. For example "logo%40x"
// gives 4 * 16 + 0 = 64, which is "@", hence "logo@x", while "A%2" is unchanged.
std::string percent_decode(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '%' && i + 2 < token.size()) {
      const int hi = hex_value(static_cast<unsigned char>(token[i + 1]));
      const int lo = hex_value(static_cast<unsigned char>(token[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment then passes the "%".
        i += 2;
        continue;
      }
    }
    out += token[i];
  }
  return out;
}

// Accepts both shapes of "attachments": a plain array, or an object that holds the array under
// "value". Null means no rows can be read, which differs from an empty array.
const Value::Array* attachment_rows(const Value& message) {
  const Value* a = member(message, "attachments");
  if (!a) return nullptr;
  if (const auto* arr = a->as_array()) return arr;
  if (a->as_object()) return array_member(*a, "value");
  return nullptr;
}

// Some rows carry their details in an inner object named for the kind of attachment. The first of
// the three keys that holds an object wins; a key with null or another type is passed over.
const Value* nested_attachment(const Value& row) {
  for (std::string_view k : {"fileAttachment", "itemAttachment", "referenceAttachment"}) {
    const Value* n = member(row, k);
    if (n && n->as_object()) return n;
  }
  return nullptr;
}

// The row's own member whenever it has one at all, else the nested object's.
const Value* row_property(const Value& row, const Value* nested, std::string_view key) {
  // Presence decides, not usefulness: an own "name" of null or "" hides the nested one. row_id
  // differs, since there an empty or non-string id falls through to the nested object.
  if (const Value* own = member(row, key)) return own;
  return nested ? member(*nested, key) : nullptr;
}

std::optional<std::string> row_id(const Value& row, const Value* nested) {
  if (auto id = nonempty_string(row, "id")) return id;
  if (nested) return nonempty_string(*nested, "id");
  return std::nullopt;
}

// The comparison is exact and case-sensitive, so "High" maps to Normal, like an absent or unknown
// value.
core::MessageImportance importance_of(const Value& message) {
  const std::string* i = string_member(message, "importance");
  if (i && *i == "high") return core::MessageImportance::High;
  if (i && *i == "low") return core::MessageImportance::Low;
  return core::MessageImportance::Normal;
}

bool is_flagged(const Value& message) {
  const Value* flag = member(message, "flag");
  const std::string* status = flag ? string_member(*flag, "flagStatus") : nullptr;
  return status && *status == "flagged";
}

bool bool_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  const bool* b = m ? std::get_if<bool>(&m->v) : nullptr;
  return b && *b;
}

// Needs an explicit false. When "isRead" is absent the message is not counted as unread here,
// although parse_message then leaves is_read false; the two are not simply opposites.
bool is_unread(const Value& message) {
  const Value* m = member(message, "isRead");
  const bool* b = m ? std::get_if<bool>(&m->v) : nullptr;
  return b && !*b;
}

std::vector<core::EmailAddress> recipients(const Value& message, std::string_view key) {
  std::vector<core::EmailAddress> out;
  if (const auto* arr = array_member(message, key)) {
    for (const auto& r : *arr) {
      if (auto a = email_from_recipient(r)) out.push_back(std::move(*a));
    }
  }
  return out;
}

}  // namespace

// Callers must tell three results apart. None means there is no body object with string content,
// so nothing is known about references; an empty set means the body was readable but refers to
// nothing, which includes each body that is not HTML; otherwise the set holds normalised ids.
std::optional<std::set<std::string>> body_cid_references(const Value& message) {
  const Value* body = member(message, "body");
  if (!body || !body->as_object()) return std::nullopt;
  const std::string* content = string_member(*body, "content");
  if (!content) return std::nullopt;
  std::set<std::string> refs;
  if (!is_html(*body)) return refs;
  const std::string_view c = *content;
  std::size_t i = 0;
  // Adding on the left keeps content shorter than four bytes out of the loop; `c.size() - 4` would
  // wrap around, as the type is unsigned.
  while (i + 4 <= c.size()) {
    if (!core::equals_ascii_ci(c.substr(i, 4), "cid:")) {
      ++i;
      continue;
    }
    const std::size_t start = i + 4;
    std::size_t end = start;
    while (end < c.size() && !ends_cid_token(static_cast<unsigned char>(c[end]))) ++end;
    // The token is empty when a delimiter follows at once, as in "cid: x", and then nothing is
    // recorded.
    if (end > start) {
      // The order matters: the token is cut from the raw text first, then decoded, and only then
      // normalised, so escaped brackets or capitals are handled too. Decoding can produce
      // arbitrary bytes, hence the UTF-8 step in between.
      std::string id =
          normalize_cid(auth::utf8_lossy(percent_decode(c.substr(start, end - start))));
      if (!id.empty()) refs.insert(std::move(id));
    }
    // Resumes at the delimiter, which is at least four bytes further on, so the scan cannot stall.
    i = end;
  }
  return refs;
}

bool html_references_cid(const Value& message) {
  auto refs = body_cid_references(message);
  return refs && !refs->empty();
}

// True as soon as one row has a non-empty id, on the row or in its nested object, the same places
// row_id looks. An empty array or rows without ids give false.
bool attachments_already_populated(const Value& message) {
  const auto* rows = attachment_rows(message);
  if (!rows) return false;
  for (const auto& row : *rows) {
    if (nonempty_string(row, "id")) return true;
    if (const Value* n = nested_attachment(row); n && nonempty_string(*n, "id")) return true;
  }
  return false;
}

// Rewrites {"attachments":{"value":[...]}} in place to {"attachments":[...]}. A field that is
// already an array, or an object without a "value" array, is left alone, so running it twice does
// no harm. Pointers taken earlier into the old field no longer hold afterwards.
void normalize_attachments_field(Value& message) {
  auto* obj = std::get_if<Value::Object>(&message.v);
  if (!obj) return;
  for (auto& m : *obj) {
    if (m.key != "attachments") continue;
    if (m.value.as_array() || !m.value.as_object()) return;
    if (const auto* arr = array_member(m.value, "value")) {
      // `arr` lives inside m.value, so the rows are copied out before the assignment destroys
      // their owner.
      Value::Array copy = *arr;
      m.value = Value(std::move(copy));
    }
    return;
  }
}

// Reads fields at fixed positions and then walks the rest with `i`: an optional fraction, a
// required zone, and the end of the text. Anything left over, or a missing zone, gives none.
std::optional<core::Instant> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  // Reads exactly `n` digits at `at`, and gives none if the text is too short or holds another
  // character. Signs and spaces are thus refused.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[at + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       se = digits(17, 2);
  // Must come before the separator checks, since it proves the text long enough to index. Twenty
  // characters are the least possible: nineteen for date and time, one for "Z".
  if (!y || !mo || !d || !h || !mi || !se || s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  // Second 60 is let through for leap seconds. As the parts are simply added up below, 23:59:60
  // becomes 00:00:00 of the next day.
  if (*h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)),
                           day(static_cast<unsigned>(*d))};
  // Rejects dates that do not exist, such as month 13 or 30 February.
  if (!ymd.ok()) return std::nullopt;
  std::size_t i = 19;
  nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    // The first fraction digit is worth 100,000,000 ns, so ".5" gives 500 ms. After nine digits
    // the scale reaches zero, and further digits are read but add nothing.
    std::int64_t scale = 100'000'000;
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac += nanoseconds((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == from) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':' || *oh > 23 || *om > 59)
      return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    // The sign covers hours and minutes together: "-02:30" is -150 minutes.
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The offset is how far local time is ahead of UTC, so it is subtracted: 10:00 at "+02:00"
  // becomes 08:00 UTC.
  const sys_seconds local = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*se);
  return core::Instant(duration_cast<nanoseconds>((local - offset).time_since_epoch()) + frac);
}

core::Instant message_date(const Value& message) {
  for (std::string_view key : {"receivedDateTime", "sentDateTime"}) {
    if (const std::string* s = string_member(message, key)) {
      // A "receivedDateTime" that does not parse is passed over like a missing one, and
      // "sentDateTime" gets its turn.
      if (auto t = parse_rfc3339(*s)) return *t;
    }
  }
  return core::Instant{};
}

std::optional<std::string> thread_key(const Value& message) {
  const std::string* id = string_member(message, "id");
  if (!id) return std::nullopt;
  if (const std::string* conv = string_member(message, "conversationId")) {
    const std::string_view t = core::trim_white_space(*conv);
    if (!t.empty()) return std::string(t);
  }
  return *id;
}

// Only a missing or non-string "id" makes the result none. Any other field that is absent or of
// the wrong type leaves its default or fallback in place.
std::optional<core::Message> parse_message(const Value& message, std::string_view account_id) {
  const std::string* id = string_member(message, "id");
  if (!id) return std::nullopt;
  core::Message m;
  m.message_id = core::MessageId{"gph/" + *id};
  // The dereference holds because thread_key gives none only without a string id, which was
  // checked above. message_to_header builds its thread id with the same prefix and key, so both
  // forms of a message agree; change them together.
  m.thread_id = core::ThreadId{"gph/" + *thread_key(message)};
  m.account_id = core::AccountId{std::string(account_id)};
  if (const std::string* s = string_member(message, "subject")) m.subject = *s;
  std::optional<core::EmailAddress> from;
  if (const Value* f = member(message, "from")) from = email_from_recipient(*f);
  // "sender" is used also when "from" exists but has no string address.
  if (!from) {
    if (const Value* f = member(message, "sender")) from = email_from_recipient(*f);
  }
  m.from =
      from ? std::move(*from) : core::EmailAddress{std::nullopt, std::string(kPlaceholderSender)};
  m.to = recipients(message, "toRecipients");
  m.cc = recipients(message, "ccRecipients");
  m.bcc = recipients(message, "bccRecipients");
  if (const auto* rt = array_member(message, "replyTo"); rt && !rt->empty()) {
    // Only the first entry is considered. If it has no address, reply_to stays empty even when a
    // later entry has one.
    m.reply_to = email_from_recipient(rt->front());
  }
  m.date = message_date(message);
  if (const Value* body = member(message, "body")) {
    if (const std::string* content = string_member(*body, "content")) {
      if (is_html(*body)) {
        m.body_html = *content;
      } else {
        m.body_text = *content;
      }
    }
  }
  if (const auto* rows = attachment_rows(message)) {
    // Computed once for all rows, since it scans the whole body.
    const auto refs = body_cid_references(message);
    for (const auto& row : *rows) {
      const Value* nested = nested_attachment(row);
      auto aid = row_id(row, nested);
      if (!aid) continue;
      core::AttachmentRef ref;
      ref.attachment_id = std::move(*aid);
      const Value* name = row_property(row, nested, "name");
      ref.filename = name && name->as_string() ? *name->as_string() : "attachment";
      const Value* type = row_property(row, nested, "contentType");
      ref.mime_type = type && type->as_string() ? *type->as_string() : "application/octet-stream";
      if (const Value* size = row_property(row, nested, "size")) {
        // Only a value held as an unsigned integer is taken; a negative or fractional size leaves
        // the default.
        if (const auto* u = std::get_if<std::uint64_t>(&size->v)) ref.size_bytes = *u;
      }
      if (const Value* cid = row_property(row, nested, "contentId")) {
        // Stored as received, brackets and case included; normalisation is applied only for the
        // comparison below.
        if (const std::string* s = cid->as_string(); s && !s->empty()) ref.content_id = *s;
      }
      bool is_inline = false;
      // Without a readable body the row's own hints decide: "isInline" or the presence of a
      // Content-ID. With one, only actual references count and "isInline" is ignored, so an image
      // marked inline that the HTML never uses is listed as an ordinary attachment.
      if (!refs) {
        const Value* flag = row_property(row, nested, "isInline");
        const bool* b = flag ? std::get_if<bool>(&flag->v) : nullptr;
        is_inline = (b && *b) || ref.content_id.has_value();
      } else {
        is_inline = ref.content_id && refs->contains(normalize_cid(*ref.content_id));
      }
      (is_inline ? m.inline_attachments : m.attachments).push_back(std::move(ref));
    }
  }
  m.in_reply_to = internet_message_header(message, "In-Reply-To");
  if (const std::string* mid = string_member(message, "internetMessageId")) {
    m.message_id_header = *mid;
  }
  if (auto list = internet_message_header(message, "List-Id")) {
    m.list_id = core::list_id_from_header(*list);
  }
  m.list_unsubscribe = internet_message_header(message, "List-Unsubscribe");
  m.list_unsubscribe_post = internet_message_header(message, "List-Unsubscribe-Post");
  m.authentication_results = internet_message_header(message, "Authentication-Results");
  if (const auto* cats = array_member(message, "categories")) {
    for (const auto& c : *cats) {
      if (const std::string* s = c.as_string()) m.labels.push_back(core::FolderRole::custom(*s));
    }
  }
  const auto content_type = internet_message_header(message, "Content-Type");
  // Runs after the categories, so a label it adds follows them. The view passed in points into
  // `content_type`, which therefore has to be a local that outlives the call.
  core::stamp_delivery_status(
      m.labels, content_type ? std::optional<std::string_view>(*content_type) : std::nullopt);
  m.is_read = bool_member(message, "isRead");
  m.is_starred = is_flagged(message);
  m.importance = importance_of(message);
  m.body_rev = 0;
  return m;
}

// Describes one message as a thread of its own: the count is 1 and the unread count 0 or 1.
// Messages sharing a conversation give headers with the same thread_id, and merging them is left
// to the caller.
std::optional<core::ThreadHeader> message_to_header(const Value& message,
                                                    std::string_view account_id) {
  auto key = thread_key(message);
  if (!key) return std::nullopt;
  core::ThreadHeader h;
  h.thread_id = core::ThreadId{"gph/" + *key};
  h.account_id = core::AccountId{std::string(account_id)};
  if (const std::string* s = string_member(message, "subject")) h.subject = *s;
  if (const std::string* s = string_member(message, "bodyPreview")) h.snippet = *s;
  if (const Value* f = member(message, "from")) {
    if (auto a = email_from_recipient(*f)) h.participants.push_back(std::move(*a));
  }
  h.message_count = 1;
  h.unread_count = is_unread(message) ? 1 : 0;
  h.has_attachment = bool_member(message, "hasAttachments");
  // Set without looking at the message, so this mapping suits only messages listed from the inbox.
  h.labels.push_back(core::FolderRole::Kind::Inbox);
  const auto content_type = internet_message_header(message, "Content-Type");
  core::stamp_delivery_status(
      h.labels, content_type ? std::optional<std::string_view>(*content_type) : std::nullopt);
  h.last_message_at = message_date(message);
  h.importance = importance_of(message);
  h.starred = is_flagged(message);
  return h;
}

std::vector<core::ThreadHeader> messages_to_thread_headers(const Value& answer,
                                                           std::string_view account_id) {
  std::vector<core::ThreadHeader> out;
  if (const auto* arr = array_member(answer, "value")) {
    for (const auto& m : *arr) {
      if (auto h = message_to_header(m, account_id)) out.push_back(std::move(*h));
    }
  }
  return out;
}

}  // namespace orlin::graph
