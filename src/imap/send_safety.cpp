/*
 * Builds the Message-ID of an outgoing message, compares and extracts header values, and words the
 * errors of the send path. Stamping hashes the account, draft, time and content and takes its
 * domain from the From field. The matching helpers work on keys with or without the published
 * prefix, so a caller can search the server by a header value and then check what it fetched. No
 * state is kept between calls; the one hidden input is the clock, read by the shorter stamping
 * overload.
 */
#include "imap/send_safety.h"

#include "core/text.h"
#include "imap/fetch_record.h"
#include "imap/ids.h"
#include "mime/utf8.h"

namespace orlin::imap {
namespace {

// The domain of a From value: after the last '<' (trailing '>' removed), after the last
// '@', trimmed; "localhost" unless that is non-empty and [A-Za-z0-9.-] only.
std::string stamp_domain(std::string_view bytes) {
  const std::optional<std::string> from = header_field_value(bytes, "From");
  if (!from) return "localhost";
  std::string_view addr = *from;
  if (const auto lt = addr.rfind('<'); lt != std::string_view::npos) {
    addr = addr.substr(lt + 1);
    while (!addr.empty() && addr.back() == '>') addr.remove_suffix(1);
  }
  const auto at = addr.rfind('@');
  if (at == std::string_view::npos) return "localhost";
  const std::string_view domain = core::trim_white_space(addr.substr(at + 1));
  if (domain.empty()) return "localhost";
  // The domain goes into a header line as it is, so one character outside the set rejects the
  // whole domain rather than being dropped.
  for (char c : domain) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok) return "localhost";
  }
  return std::string(domain);
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

StampedMessage stamp_message_id(std::string_view account_id, std::string_view draft_id,
                                std::string_view bytes,
                                std::chrono::system_clock::time_point now) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A negative count would wrap to a huge number in the unsigned conversion, so it becomes 0
  // first.
  const std::string time = std::to_string(ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
  std::string input;
  // The 3 is for the zero bytes after account, draft and time.
  input.reserve(account_id.size() + draft_id.size() + time.size() + bytes.size() + 3);
  // The separators keep neighbouring fields apart: without them, account "a" with draft "bc" would
  // hash like account "ab" with draft "c".
  input.append(account_id).push_back('\0');
  input.append(draft_id).push_back('\0');
  input.append(time).push_back('\0');
  input.append(bytes);
  StampedMessage out;
  out.message_id = "<orlin." + sending::send_content_digest(input).substr(0, 32) + "@" +
                   stamp_domain(bytes) + ">";
  // The field goes in front, so the rest of the message stays byte for byte what was hashed. The
  // caller must make sure that the message has no Message-ID yet, as nothing here looks for one.
  out.bytes = "Message-ID: " + out.message_id + "\r\n";
  out.bytes.append(bytes);
  return out;
}

StampedMessage stamp_message_id(std::string_view account_id, std::string_view draft_id,
                                std::string_view bytes) {
  return stamp_message_id(account_id, draft_id, bytes, std::chrono::system_clock::now());
}

bool searchable_message_id(std::string_view message_id) {
  if (message_id.size() < 3 || message_id.size() > 998) return false;
  for (char c : message_id) {
    const auto b = static_cast<unsigned char>(c);
    // The unsigned value keeps bytes from 0x80 up above the limit where char is signed. Blanks,
    // control characters, quotes and backslashes would need quoting or escaping in an IMAP string.
    if (b < 0x21 || b > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

std::string header_search_value_for(std::string_view key) {
  if (key.starts_with(ids::kPublishedPrefix)) key.remove_prefix(ids::kPublishedPrefix.size());
  // A key without '@' is taken as a hash, which no header contains, so there is nothing to search
  // for.
  return key.find('@') != std::string_view::npos ? std::string(key) : std::string();
}

bool message_id_header_matches(std::string_view account_id, std::string_view key,
                               std::string_view header_value) {
  const std::string_view value = core::trim_white_space(header_value);
  if (value.empty()) return false;
  std::string_view bare = key;
  const bool published = bare.starts_with(ids::kPublishedPrefix);
  if (published) bare.remove_prefix(ids::kPublishedPrefix.size());
  const auto matches = [&](std::string_view candidate) {
    // The first test compares the full key with the identifier derived from the candidate; the
    // second accepts a key that carries the Message-ID itself.
    return ids::published_message_id(account_id, candidate) == key || bare == candidate;
  };
  // The value is tried with its brackets first, because a key may have been derived from the
  // bracketed text.
  if (matches(value)) return true;
  if (value.size() > 1 && value.front() == '<' && value.back() == '>') {
    return matches(core::trim_white_space(value.substr(1, value.size() - 2)));
  }
  return false;
}

std::optional<std::string> in_reply_to_header(std::string_view bytes) {
  std::string text = mime::lossy_utf8(bytes);
  std::string unix_text;
  unix_text.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops the CR of a CRLF pair only; a lone CR stays in the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unix_text += text[i];
  }
  std::optional<std::string> result;
  std::optional<std::pair<std::string, std::string>> field;  // name, value
  // Finishes the field being collected. It can run only once the next field or the end is reached,
  // since folded lines may still extend the value. An empty value leaves an earlier result in
  // place.
  const auto close = [&] {
    // The length of "In-Reply-To" is 11, so a name with a blank before the colon, 12 long, does
    // not match.
    if (field && field->first.size() == 11 && core::equals_ascii_ci(field->first, "In-Reply-To")) {
      const std::string_view v = core::trim_white_space(field->second);
      if (!v.empty()) result = std::string(v);
    }
    field.reset();
  };
  std::string_view rest = unix_text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // An empty line ends the header block, so body text is never read as a field.
    if (line.empty()) break;
    if (is_space_or_tab(line.front())) {
      if (field) {
        field->second += ' ';
        field->second += core::trim_white_space(line);
      }
      continue;
    }
    // Runs even when the line has no colon; folded lines after such a line then belong to no field
    // and are ignored.
    close();
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      field.emplace(std::string(line.substr(0, colon)),
                    std::string(core::trim_white_space(line.substr(colon + 1))));
    }
  }
  // The last field has no following line to finish it.
  close();
  return result;
}

std::string retained_in_drafts(std::string_view draft_id) {
  return "imap-drafts:" + std::string(draft_id);
}

// Fits only a failure before SMTP starts: both its kind and its text say that nothing left the
// machine, and the draft may be tried again.
core::ProviderError unrecorded_send(std::string_view draft_id, std::string_view failure) {
  return core::ProviderError::pre_transport(
      "send_draft refused before SMTP: the send of draft '" + std::string(draft_id) +
      "' could not be recorded durably (" + std::string(failure) +
      ") \u2014 nothing was sent");
}

core::ProviderError journal_unreadable(std::string_view draft_id, std::string_view failure) {
  return core::ProviderError::pre_transport(
      "send_draft refused before SMTP: the durable send record of draft '" +
      std::string(draft_id) + "' could not be read (" + std::string(failure) +
      ") \u2014 nothing was sent");
}

core::ProviderError uncertain_send(std::string_view draft_id, const core::ProviderError& error) {
  return core::ProviderError::network(
      "[send-uncertain] the outgoing mail server may already have accepted draft '" +
      std::string(draft_id) + "' \u2014 its reply was lost (" + error.text() +
      "). Orlin recorded this attempt and will NOT send this draft again; check Sent or with "
      "the recipients, and if it did not arrive send it again as a new message");
}

core::ProviderError refuse_recorded_send(std::string_view draft_id,
                                         sending::SendRecordState state) {
  // Only Submitted leaves the outcome open. The other states mean the server accepted the message,
  // whatever became of the filed copy, so they share the answer after the switch.
  switch (state) {
    case sending::SendRecordState::Submitted:
      return core::ProviderError::network(
          "[send-uncertain] draft '" + std::string(draft_id) +
          "' was handed to the outgoing mail server earlier and Orlin never learned whether it "
          "was accepted, so it will NOT be sent again automatically \u2014 check Sent or with "
          "the recipients, and if it did not arrive send it again as a new message");
    case sending::SendRecordState::Filed:
    case sending::SendRecordState::FiledRetained:
    case sending::SendRecordState::Accepted:
    case sending::SendRecordState::FilingFailed:
      break;
  }
  return core::ProviderError::not_found("draft '" + std::string(draft_id) +
                                        "' was already sent (the mail server accepted it); "
                                        "Orlin will not send it again");
}

}  // namespace orlin::imap
