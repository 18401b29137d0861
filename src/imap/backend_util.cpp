// Pure helpers of the IMAP backend: flag sets, UID windows, quoting, addresses, dates,
// index records of fetched copies and attachment identifiers.
#include <algorithm>
#include <charconv>
#include <limits>

#include "core/text.h"
#include "imap/imap_backend.h"
#include "imap/session.h"
#include "mime/message.h"

namespace orlin::imap {

// Two flag lists holding the same flags in a different order come out equal, so callers can
// compare them directly. std::unique drops only adjacent repeats, which is why the sort comes
// first. Only \Recent is matched without regard to letter case; "\Seen" and "\seen" stay two
// entries.
std::vector<std::string> canonical_flags(std::vector<std::string> flags) {
  std::erase_if(flags, [](const std::string& f) { return core::equals_ascii_ci(f, "\\Recent"); });
  std::sort(flags.begin(), flags.end());
  flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
  return flags;
}

namespace {
// Adds in 64 bits and clamps, because a wrapped 32-bit sum would come out as a small UID and send
// the scan back to the beginning.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}
}  // namespace

// The result is never below start, so a scan cannot step backwards. From start 1 with uid_next
// 1000 and nothing fetched, end is 0 + 201 = 201 and the answer is 201; with uid_next 50 the
// candidate shrinks to 50. If a message with UID 230 was fetched, seen is 231 and wins.
std::uint32_t next_uid_after_window(std::uint32_t start, std::uint32_t uid_next,
                                    const std::vector<RawMessage>& fetched) {
  // A window covers start..start+199 (1..200 from 0).
  const std::uint32_t end = saturating_add(start == 0 ? 0 : start - 1, 201);
  const std::uint32_t candidate = std::min(end, uid_next);
  std::uint32_t seen = start;
  if (!fetched.empty()) {
    std::uint32_t highest = 0;
    for (const auto& m : fetched) highest = std::max(highest, m.uid);
    seen = saturating_add(highest, 1);
  }
  return std::max({start, candidate, seen});
}

// Escapes the text but adds no surrounding quotes, so the caller supplies them. CR and LF are
// dropped, since a quoted string cannot hold them and they would end the command line early.
std::string imap_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<core::EmailAddress> parse_addr_list(std::string_view text) {
  std::vector<core::EmailAddress> out;
  std::size_t pos = 0;
  // The bound is inclusive so that an empty last piece is still visited: at the end comma equals
  // text.size(), pos becomes one more, and the loop stops. Empty text makes one pass and yields
  // nothing.
  while (pos <= text.size()) {
    const std::size_t comma = std::min(text.find(',', pos), text.size());
    const std::string_view piece = core::trim_white_space(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    const std::size_t lt = piece.find('<');
    const std::size_t gt = piece.rfind('>');
    // The last '>' must come after the first '<'; otherwise the piece counts as a bare address and
    // needs an '@' to be kept. Pieces that fit neither form are skipped without an error.
    if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) {
      core::EmailAddress a;
      a.email = std::string(core::trim_white_space(piece.substr(lt + 1, gt - lt - 1)));
      std::string_view name = core::trim_white_space(piece.substr(0, lt));
      while (!name.empty() && name.front() == '"') name.remove_prefix(1);
      while (!name.empty() && name.back() == '"') name.remove_suffix(1);
      name = core::trim_white_space(name);
      if (!name.empty()) a.display_name = std::string(name);
      out.push_back(std::move(a));
    } else if (piece.find('@') != std::string_view::npos) {
      out.push_back(core::EmailAddress{std::nullopt, std::string(piece)});
    }
  }
  return out;
}

// A Date header that is present but does not parse falls through to the server's internal date.
std::optional<core::Instant> message_date(const RawMessage& message) {
  if (message.date) {
    if (auto d = mime::parse_rfc2822_date(*message.date)) return d;
  }
  if (message.internal_date) return core::Instant(*message.internal_date);
  return std::nullopt;
}

MsgMeta meta_from_raw(std::string_view mailbox, const RawMessage& message) {
  MsgMeta meta;
  meta.headers.mid = message.message_id;
  meta.headers.in_reply_to = message.in_reply_to;
  meta.headers.references = message.references;
  meta.headers.subject = message.subject;
  meta.earlier_subject = message.earlier_subject;
  meta.headers.from = message.from;
  meta.headers.recipients = message.to;
  // Unlike message_date, this does not fall back: the header date and the internal date stay in
  // separate fields, and an unparsable header leaves the first one empty.
  if (message.date) meta.headers.date = mime::parse_rfc2822_date(*message.date);
  meta.mailbox = std::string(mailbox);
  meta.uid = message.uid;
  meta.flags = message.flags;
  meta.list_id = message.list_id;
  if (message.internal_date) meta.internal_date = core::Instant(*message.internal_date);
  meta.size = message.size;
  return meta;
}

namespace {
template <class N>
std::optional<N> parse_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Checking for digits first also refuses a second '+' and a '-', so "+5" gives 5 while "+",
  // "++5" and "-5" give nothing. A number too large for N is caught by the error code from
  // from_chars.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  N value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}
}  // namespace

// Reads "uid/index" and ignores everything from the first ':' on, so "17/2:x" gives 17 and 2.
// "17/2/3" is refused because "2/3" is not a number, and so is UID 0, which IMAP does not assign.
Result<std::pair<std::uint32_t, std::uint64_t>, core::ProviderError> parse_attachment_id(
    std::string_view attachment_id) {
  auto invalid = [&] {
    return core::ProviderError::not_found("invalid attachment_id: " + debug_quote(attachment_id));
  };
  std::string_view head = attachment_id.substr(0, attachment_id.find(':'));
  const std::size_t slash = head.find('/');
  if (slash == std::string_view::npos) return fail(invalid());
  auto uid = parse_decimal<std::uint32_t>(head.substr(0, slash));
  auto index = parse_decimal<std::uint64_t>(head.substr(slash + 1));
  if (!uid || *uid == 0 || !index) return fail(invalid());
  return std::pair{*uid, *index};
}

// False means only that the server did not say so in a known wording, not that the mailbox exists.
bool mailbox_gone(const SessionError& error) {
  if (error.kind != SessionError::Kind::Remote) return false;
  // The session keeps the server's text but not its response code; servers pair
  // [NONEXISTENT] (RFC 5530 §3) with texts like these. Only the server's words are read,
  // never the mailbox name the session put before them.
  constexpr std::string_view kRefused = " refused by the server (NO): ";
  const auto at = error.text.find(kRefused);
  if (at == std::string::npos) return false;
  const std::string text = core::ascii_lower(std::string_view(error.text).substr(at + kRefused.size()));
  for (std::string_view said : {"nonexistent", "doesn't exist", "does not exist",
                                "no such mailbox", "unknown mailbox"}) {
    if (text.find(said) != std::string::npos) return true;
  }
  return false;
}

}  // namespace orlin::imap
