#include "imap/smtp_wire.h"

#include <gmime/gmime.h>

#include <charconv>

#include <fmt/format.h>

#include "auth/codec.h"
#include "core/text.h"
#include "mime/gmime_handle.h"

namespace orlin::imap {

namespace {

// Strips trailing characters with the Unicode White_Space property. Lines reach here as
// valid UTF-8, so a multi-byte white-space character ends with a byte no ASCII character
// has; trim_white_space does the rest.
std::string_view trim_end(std::string_view s) {
  const std::string_view t = core::trim_white_space(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The keyword text of an EHLO line: what follows its first 4 bytes ("250-" or "250 "),
// trimmed and upper-cased; empty when the line is that short or when the 5th byte would
// fall inside a multi-byte character.
std::string ehlo_keyword_text(std::string_view line) {
  if (line.size() <= 4) return {};
  const auto fifth = static_cast<unsigned char>(line[4]);
  if ((fifth & 0xC0) == 0x80) return {};
  return ascii_upper(core::trim_white_space(line.substr(4)));
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The address of a mailbox entry, or empty when it has none. GMime keeps a lone word such
// as "From: Alice" as an address without a domain; a name without "@" is what a person
// writes as a display name, so it counts as no address here.
std::string mailbox_address(InternetAddress* a) {
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
  if (addr == nullptr || std::string_view(addr).find('@') == std::string_view::npos) return {};
  return addr;
}

// Appends every mailbox address of `list` (group members included) that has an address.
void collect_addresses(InternetAddressList* list, std::vector<std::string>& out) {
  if (list == nullptr) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    std::string addr = mailbox_address(a);
    if (!addr.empty()) out.push_back(std::move(addr));
  }
}

// The first entry of a From list as an address: a mailbox's own, or a group's first
// member's. Empty when the entry has none.
std::string first_address(InternetAddressList* list) {
  if (list == nullptr || internet_address_list_length(list) == 0) return {};
  InternetAddress* a = internet_address_list_get_address(list, 0);
  if (INTERNET_ADDRESS_IS_GROUP(a)) {
    return first_address(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)));
  }
  if (!INTERNET_ADDRESS_IS_MAILBOX(a)) return {};
  return mailbox_address(a);
}

}  // namespace

// ---- replies ----

std::string_view SmtpReply::code() const {
  const std::string_view last = last_line();
  return last.substr(0, 3);
}

std::string_view SmtpReply::last_line() const {
  if (lines.empty()) return {};
  return lines.back();
}

bool smtp_line_continues(std::string_view raw_line) {
  return raw_line.size() >= 4 && raw_line[3] == '-';
}

bool SmtpReply::add_line(std::string_view raw_line) {
  lines.emplace_back(trim_end(raw_line));
  return !smtp_line_continues(raw_line);
}

Result<std::optional<std::string>, SessionError> SmtpLineSplitter::next_line() {
  const std::size_t lf = pending_.find('\n');
  if (lf == std::string::npos) {
    if (pending_.size() > kSmtpMaxReplyLine) return fail(smtp_line_too_long());
    return std::optional<std::string>();
  }
  if (lf + 1 > kSmtpMaxReplyLine) return fail(smtp_line_too_long());
  std::string line = pending_.substr(0, lf + 1);
  pending_.erase(0, lf + 1);
  return std::optional<std::string>(std::move(line));
}

std::string SmtpLineSplitter::take_rest() {
  std::string rest;
  rest.swap(pending_);
  return rest;
}

SessionError smtp_reply_too_long(bool by_lines) {
  return SessionError::network(by_lines
                                   ? fmt::format("SMTP reply longer than {} lines", kSmtpMaxReplyLines)
                                   : fmt::format("SMTP reply longer than {} bytes", kSmtpMaxReplyBytes));
}

SessionError smtp_line_too_long() {
  return SessionError::network(
      fmt::format("SMTP reply line longer than {} bytes", kSmtpMaxReplyLine));
}

// ---- EHLO ----

SmtpAuthOffer parse_auth_mechanisms(std::span<const std::string> ehlo_lines) {
  SmtpAuthOffer offer;
  for (const std::string& line : ehlo_lines) {
    const std::string text = ehlo_keyword_text(line);
    if (!starts_with(text, "AUTH")) continue;
    std::string_view rest = std::string_view(text).substr(4);
    while (!rest.empty() && (rest.front() == '=' || rest.front() == ' ')) rest.remove_prefix(1);
    while (!rest.empty()) {
      while (const std::size_t ws = core::white_space_len_at_front(rest)) rest.remove_prefix(ws);
      std::size_t end = 0;
      while (end < rest.size() && core::white_space_len_at_front(rest.substr(end)) == 0) ++end;
      const std::string_view word = rest.substr(0, end);
      if (word == "PLAIN") offer.plain = true;
      if (word == "LOGIN") offer.login = true;
      rest.remove_prefix(end);
    }
  }
  return offer;
}

std::optional<std::uint64_t> parse_ehlo_size(std::span<const std::string> ehlo_lines) {
  for (const std::string& line : ehlo_lines) {
    const std::string text = ehlo_keyword_text(line);
    if (!starts_with(text, "SIZE")) continue;
    std::string_view number = core::trim_white_space(std::string_view(text).substr(4));
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    if (number.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string ehlo_name(const ImapConfig& config) {
  const std::string_view user = config.username;
  const std::size_t at = user.rfind('@');
  const std::string_view domain = at == std::string_view::npos ? user : user.substr(at + 1);
  if (!domain.empty() && domain.find('.') != std::string_view::npos) return std::string(domain);
  return "localhost";
}

// ---- envelope ----

Result<SmtpEnvelope, SessionError> parse_smtp_envelope(std::string_view raw) {
  const mime::GPtr<GMimeMessage> message = mime::parse_message_bytes(raw);
  if (!message) return fail(SessionError::remote("failed to parse RFC822 for SMTP"));
  SmtpEnvelope envelope;
  envelope.sender = first_address(g_mime_message_get_from(message.get()));
  if (envelope.sender.empty()) return fail(SessionError::remote("missing From address"));
  collect_addresses(g_mime_message_get_to(message.get()), envelope.recipients);
  collect_addresses(g_mime_message_get_cc(message.get()), envelope.recipients);
  collect_addresses(g_mime_message_get_bcc(message.get()), envelope.recipients);
  return envelope;
}

bool is_safe_envelope_address(std::string_view address) {
  for (std::size_t i = 0; i < address.size(); ++i) {
    const auto c = static_cast<unsigned char>(address[i]);
    if (c < 0x20 || c == 0x7F || c == '<' || c == '>') return false;
    // C1 controls U+0080..U+009F are encoded C2 80 .. C2 9F.
    if (c == 0xC2 && i + 1 < address.size()) {
      const auto next = static_cast<unsigned char>(address[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

SessionError unsafe_envelope_address(std::string_view address) {
  return SessionError::remote(fmt::format(
      "refusing to submit: the envelope address {} holds a line break, an angle bracket or a "
      "control character, which cannot be written into an SMTP command — nothing was sent",
      auth::quoted(address)));
}

// ---- message data ----

namespace {

// "Bcc", any spaces or tabs, then ":" at the start of a header line.
bool is_bcc_field(std::string_view line) {
  if (line.size() < 4 || !core::equals_ascii_ci(line.substr(0, 3), "bcc")) return false;
  std::size_t i = 3;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':';
}

}  // namespace

std::string strip_bcc_header(std::string_view raw) {
  std::size_t header_end = raw.find("\r\n\r\n");
  if (header_end != std::string_view::npos) {
    header_end += 4;
  } else if ((header_end = raw.find("\n\n")) != std::string_view::npos) {
    header_end += 2;
  } else {
    header_end = raw.size();
  }
  const std::string_view header = raw.substr(0, header_end);
  std::string out;
  out.reserve(raw.size());
  bool dropping = false;
  std::size_t pos = 0;
  while (pos < header.size()) {
    const std::size_t lf = header.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? header.size() : lf + 1;
    const std::string_view line = header.substr(pos, end - pos);
    pos = end;
    if (dropping && !line.empty() && (line.front() == ' ' || line.front() == '\t')) continue;
    dropping = is_bcc_field(line);
    if (!dropping) out.append(line);
  }
  out.append(raw.substr(header_end));
  return out;
}

std::string dot_stuff(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 64 + 2);
  bool line_start = true;
  for (const char c : data) {
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = c == '\n';
  }
  if (!(out.size() >= 2 && out.ends_with("\r\n"))) out.append("\r\n");
  return out;
}

}  // namespace orlin::imap
