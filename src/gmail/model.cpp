/*
 * Turns Gmail's JSON for messages and threads into the core model. One path builds a full message,
 * another folds a thread into a single header row, and a third extracts just the read and starred
 * state of each message. The first two share the same steps: header text is decoded, address lists
 * are split, and label ids become roles with a delivery-status stamp at the end. Missing ids end
 * the work with an empty result, while most other gaps fall back to a default.
 */
#include "gmail/model.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <unordered_set>

#include "core/provider/headers.h"
#include "core/text.h"
#include "gmail/codecs.h"
#include "gmail/labels.h"
#include "gmail/parts.h"
#include "mime/gmime_handle.h"
#include "mime/message.h"

namespace orlin::gmail {

using core::json::Value;

namespace {

// GMime's reading of `text` as an unstructured header value; none when it yields no text.
std::optional<std::string> gmime_header_text(std::string_view text) {
  // GMime has to be initialised before the decode call below.
  mime::ensure_gmime();
  // The copy supplies the terminating zero that a C function needs and a view may lack. The
  // newline added here is taken off again below.
  const std::string input = std::string(text) + "\n";
  char* decoded = g_mime_utils_header_decode_text(nullptr, input.c_str());
  if (decoded == nullptr) return std::nullopt;
  std::string out(decoded);
  // GMime hands over ownership of the buffer, so it is released once its text has been copied.
  g_free(decoded);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The parser's own reading of a value whose runs of base64 encoded-words it reads otherwise
// than decode_header_text (it ends a run at the first word with "=" padding); none when the
// two agree. Stores written before runs were read whole hold it.
std::optional<std::string> earlier_header_text(std::string_view value) {
  // With no run to join, decode_header_text hands GMime the same bytes, so the two readings cannot
  // differ.
  if (!mime::join_base64_runs(value)) return std::nullopt;
  std::string earlier = gmime_header_text(value).value_or(std::string(value));
  if (earlier == decode_header_text(value)) return std::nullopt;
  return earlier;
}

}  // namespace

// Text without "=?" holds no encoded-word and is returned byte for byte, without going through
// GMime. If GMime yields nothing, the raw value is returned, so a header is not lost.
std::string decode_header_text(std::string_view value) {
  if (value.empty()) return {};
  if (value.find("=?") == std::string_view::npos) return std::string(value);
  // Kept in a named local because the view passed to GMime on the next line points into it.
  const std::optional<std::string> joined = mime::join_base64_runs(value);
  return gmime_header_text(joined ? std::string_view(*joined) : value).value_or(std::string(value));
}

// Works in two passes: the first cuts the value at commas outside quotes and encoded-words, the
// second reads each piece as "name <email>" or as a bare address. For example, "Doe, Jane" <j@x>,
// b@y gives two addresses, the first named Doe, Jane and the second without a name. Pieces that
// yield no address are dropped, so the result may be empty.
std::vector<core::EmailAddress> parse_address_list(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  bool quoted = false;
  bool encoded = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      // A quote after a backslash is part of the name and does not end the quoted stretch.
      if (c == '"' && (i == 0 || value[i - 1] != '\\')) quoted = false;
    } else if (encoded) {
      if (c == '?' && i + 1 < value.size() && value[i + 1] == '=') {
        encoded = false;
        // Steps over the "=" so that it cannot also open a new encoded-word, as it would in "?=?".
        ++i;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '=' && i + 1 < value.size() && value[i + 1] == '?') {
      encoded = true;
      // Steps over the "?" so that "=?=" is not taken for an opening and a closing mark at once.
      ++i;
    } else if (c == ',') {
      pieces.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last address has no comma after it. For an empty value this adds one empty piece, which
  // the loop below drops.
  pieces.push_back(value.substr(start));

  std::vector<core::EmailAddress> out;
  for (auto raw : pieces) {
    const std::string_view piece = core::trim_white_space(raw);
    if (piece.empty()) continue;
    // Takes the first "<" and the last ">"; the order check below keeps the length passed to
    // substr from wrapping around when they are reversed.
    const auto lt = piece.find('<');
    const auto gt = piece.rfind('>');
    if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt) {
      const auto email = core::trim_white_space(piece.substr(lt + 1, gt - lt - 1));
      if (email.empty()) continue;
      std::string_view name = core::trim_white_space(piece.substr(0, lt));
      while (!name.empty() && name.front() == '"') name.remove_prefix(1);
      while (!name.empty() && name.back() == '"') name.remove_suffix(1);
      // Trimmed a second time because spaces may have stood inside the quotes, as in " Jane ".
      name = core::trim_white_space(name);
      core::EmailAddress a;
      a.email = std::string(email);
      if (!name.empty()) a.display_name = decode_header_text(name);
      out.push_back(std::move(a));
    } else if (piece.find('@') != std::string_view::npos) {
      // Without angle brackets an "@" is required, so a piece such as "undisclosed-recipients:;"
      // adds nothing.
      out.push_back(core::EmailAddress{std::nullopt, std::string(piece)});
    }
  }
  return out;
}

namespace {

// Lives at namespace scope because payload_of returns a reference to it when a message has no
// payload.
const Value kNull;

const Value& payload_of(const Value& message) {
  const Value* p = member(message, "payload");
  return p ? *p : kNull;
}

std::optional<std::string> payload_header(const Value& payload, std::string_view name) {
  const Value* headers = member(payload, "headers");
  if (!headers) return std::nullopt;
  return header(*headers, name);
}

// A missing list and an empty one both give an empty result here; a caller that must tell them
// apart has to look at the array itself.
std::vector<std::string> label_ids_of(const Value& message) {
  std::vector<std::string> ids;
  if (const auto* list = array_member(message, "labelIds")) {
    for (const auto& v : *list) {
      if (const std::string* s = v.as_string()) ids.push_back(*s);
    }
  }
  return ids;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Folder roles, then IMPORTANT and the categories as custom roles (once each, in byte
// order), then the delivery-status stamp.
std::vector<core::FolderRole> labels_for(const std::vector<std::string>& ids,
                                         const std::optional<std::string>& dsn_type) {
  // UNREAD and STARRED yield no role; callers report them through separate fields. For example,
  // UNREAD with IMPORTANT gives Archive, then IMPORTANT.
  auto roles = folder_only_roles(ids);
  std::set<std::string> memberships;
  for (const auto& id : ids) {
    if (id == "IMPORTANT" || id.starts_with("CATEGORY_")) memberships.insert(id);
  }
  for (const auto& id : memberships) roles.push_back(core::FolderRole::custom(id));
  core::stamp_delivery_status(roles,
                              dsn_type ? std::optional<std::string_view>(*dsn_type) : std::nullopt);
  return roles;
}

// Milliseconds since the epoch as an instant; none outside the representable range.
std::optional<core::Instant> instant_from_ms(std::uint64_t ms) {
  // An instant counts nanoseconds in 64 signed bits, so the milliseconds must survive
  // multiplication by 1,000,000. The largest value accepted is 9,223,372,036,854.
  constexpr std::uint64_t kMaxMs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  if (ms > kMaxMs) return std::nullopt;
  return core::Instant(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

core::Instant now() {
  // The tick of system_clock differs between platforms, so it is converted to nanoseconds
  // explicitly.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

// The payload's mimeType is tried first and the Content-Type header second. The result is
// whichever text matched, so it may be a bare type or a whole header value with its parameters.
std::optional<std::string> gmail_delivery_status_type(const Value& message) {
  const Value& payload = payload_of(message);
  if (const std::string* m = string_member(payload, "mimeType");
      m && core::is_delivery_status_notice(*m)) {
    return *m;
  }
  if (auto ct = payload_header(payload, "Content-Type")) {
    if (core::is_delivery_status_notice(*ct)) return ct;
    return std::nullopt;
  }
  return std::nullopt;
}

// Fails only when the id or the threadId is missing. Everything else is optional: a missing sender
// becomes the placeholder and a missing date is replaced.
std::optional<core::Message> parse_message(const Value& message, std::string_view account_id,
                                           std::int64_t body_rev) {
  const std::string* id = string_member(message, "id");
  const std::string* thread = string_member(message, "threadId");
  if (!id || !thread) return std::nullopt;
  const Value& payload = payload_of(message);
  const Value* headers = member(payload, "headers");

  core::Message m;
  // The same prefix goes on message and thread ids in all three conversions, so their results
  // refer to each other by equal ids.
  m.message_id = core::MessageId{std::string(kIdPrefix) + *id};
  m.thread_id = core::ThreadId{std::string(kIdPrefix) + *thread};
  m.account_id = core::AccountId{std::string(account_id)};
  m.from = core::EmailAddress{std::nullopt, std::string(mime::kPlaceholderSender)};
  if (auto from = payload_header(payload, "From")) {
    auto list = parse_address_list(*from);
    if (!list.empty()) m.from = std::move(list.front());
  }
  const auto ids = label_ids_of(message);
  auto bodies = extract_bodies(payload);
  m.body_html = std::move(bodies.html);
  m.body_text = std::move(bodies.text);
  // Must come after the bodies are stored, because it reads the HTML from m; bodies.html has
  // already been moved from.
  auto files = extract_attachments(payload, m.body_html);
  m.inline_attachments = std::move(files.inline_attachments);
  m.attachments = std::move(files.attachments);

  if (headers && headers->as_array()) {
    if (auto s = header(*headers, "Subject")) {
      m.subject = decode_header_text(*s);
      // Set only if the older reading of the subject differs, which lets a stored subject in that
      // form still be recognised.
      m.earlier_subject = earlier_header_text(*s);
    }
    if (auto v = header(*headers, "To")) m.to = parse_address_list(*v);
    if (auto v = header(*headers, "Cc")) m.cc = parse_address_list(*v);
    if (auto v = header(*headers, "Bcc")) m.bcc = parse_address_list(*v);
    if (auto v = header(*headers, "Reply-To")) {
      auto list = parse_address_list(*v);
      if (!list.empty()) m.reply_to = std::move(list.front());
    }
    m.in_reply_to = header(*headers, "In-Reply-To");
    m.message_id_header = header(*headers, "Message-ID");
    if (auto v = header(*headers, "List-Id")) m.list_id = core::list_id_from_header(*v);
    m.list_unsubscribe = header(*headers, "List-Unsubscribe");
    m.list_unsubscribe_post = header(*headers, "List-Unsubscribe-Post");
    m.authentication_results = header(*headers, "Authentication-Results");
  }

  // Three sources in order: the Date header, then Gmail's internalDate, then the current time. An
  // internalDate outside the representable range counts as absent.
  std::optional<core::Instant> date;
  if (auto d = payload_header(payload, "Date")) date = mime::parse_rfc2822_date(*d);
  if (!date) {
    if (const Value* internal = member(message, "internalDate")) {
      if (auto ms = as_u64(*internal)) date = instant_from_ms(*ms);
    }
  }
  m.date = date.value_or(now());

  m.labels = labels_for(ids, gmail_delivery_status_type(message));
  m.is_read = !contains(ids, "UNREAD");
  m.is_starred = contains(ids, "STARRED");
  // IMPORTANT shows up twice in the result, here and as a custom role in the labels.
  m.importance =
      contains(ids, "IMPORTANT") ? core::MessageImportance::High : core::MessageImportance::Normal;
  m.body_rev = body_rev;
  return m;
}

// Folds all messages in one pass: flags and labels are joined, unread messages are counted and the
// newest internalDate is kept. A thread without messages is refused, which also makes the later
// call to back() valid.
std::optional<core::ThreadHeader> thread_to_header(const Value& thread,
                                                   std::string_view account_id) {
  const std::string* id = string_member(thread, "id");
  const auto* messages = array_member(thread, "messages");
  if (!id || !messages || messages->empty()) return std::nullopt;

  core::ThreadHeader h;
  h.thread_id = core::ThreadId{std::string(kIdPrefix) + *id};
  h.account_id = core::AccountId{std::string(account_id)};
  std::set<std::string> label_set;
  std::unordered_set<std::string> participant_emails;  // a set: a thread may be huge
  std::optional<std::string> dsn_type;
  std::optional<std::int64_t> latest;
  bool subject_found = false;
  for (const auto& message : *messages) {
    const Value& payload = payload_of(message);
    // The first message that has a Subject header decides, even if its subject is empty.
    if (!subject_found) {
      if (auto s = payload_header(payload, "Subject")) {
        h.subject = decode_header_text(*s);
        subject_found = true;
      }
    }
    if (auto from = payload_header(payload, "From")) {
      for (auto& a : parse_address_list(*from)) {
        // insert reports true only for a new address, so the first display name seen is kept and
        // participants stay in order of appearance. The set copies the email before the address is
        // moved. Comparison is exact, so A@x and a@x are two participants.
        if (participant_emails.insert(a.email).second) h.participants.push_back(std::move(a));
      }
    }
    const auto ids = label_ids_of(message);
    if (contains(ids, "UNREAD")) ++h.unread_count;
    if (contains(ids, "IMPORTANT")) h.importance = core::MessageImportance::High;
    label_set.insert(ids.begin(), ids.end());
    if (message_has_attachment(payload)) h.has_attachment = true;
    if (const Value* internal = member(message, "internalDate")) {
      // The bound keeps the cast to a signed number from changing the value.
      if (auto ms = as_u64(*internal); ms && *ms <= static_cast<std::uint64_t>(INT64_MAX)) {
        const auto signed_ms = static_cast<std::int64_t>(*ms);
        latest = latest ? std::max(*latest, signed_ms) : signed_ms;
      }
    }
    // The first delivery-status notice in the thread supplies the type for the whole thread.
    if (!dsn_type) dsn_type = gmail_delivery_status_type(message);
  }
  // Taken from the last message as listed, which need not be the one with the newest date.
  if (const std::string* snippet = string_member(messages->back(), "snippet")) h.snippet = *snippet;
  // Without any usable internalDate this is 0, the epoch; now() is used only when the newest value
  // is too large for an instant.
  const std::int64_t ms = latest.value_or(0);
  auto at = instant_from_ms(static_cast<std::uint64_t>(ms));
  h.last_message_at = at.value_or(now());
  h.starred = label_set.contains("STARRED");
  h.message_count = static_cast<std::uint32_t>(messages->size());
  // The set is already free of duplicates and in byte order, so the folder roles come out in that
  // order. Archive appears only when no message in the thread has a folder label.
  h.labels = labels_for(std::vector<std::string>(label_set.begin(), label_set.end()), dsn_type);
  return h;
}

// Returns an empty list when the thread id or its messages are missing. An empty labelIds array
// still counts as a known state: read and not starred.
std::vector<core::ListedMessageState> thread_message_states(const Value& thread) {
  std::vector<core::ListedMessageState> out;
  const std::string* id = string_member(thread, "id");
  const auto* messages = array_member(thread, "messages");
  if (!id || !messages) return out;
  for (const auto& message : *messages) {
    const std::string* message_id = string_member(message, "id");
    // A message without its label ids tells no state.
    if (!message_id || !array_member(message, "labelIds")) continue;
    const auto ids = label_ids_of(message);
    out.push_back(core::ListedMessageState{core::MessageId{std::string(kIdPrefix) + *message_id},
                                           core::ThreadId{std::string(kIdPrefix) + *id},
                                           !contains(ids, "UNREAD"), contains(ids, "STARRED")});
  }
  return out;
}

}  // namespace orlin::gmail
