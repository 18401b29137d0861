/*
 * Reduces the attributes of one FETCH answer to the values worth keeping, then reads the header
 * bytes among them into a message record. GMime supplies the Message-ID, subject and addresses,
 * while header_field_value scans the raw bytes for fields whose text is wanted as written.
 * header_fields_of cuts chosen fields out of a message already at hand, in a form the same parsing
 * accepts. The functions share no state, and input that does not fit leaves a value empty or
 * replaced instead of stopping the reading.
 */
#include "imap/fetch_record.h"

#include <array>

#include "core/provider/headers.h"
#include "core/text.h"
#include "mime/gmime_handle.h"
#include "mime/message.h"

namespace orlin::imap {
namespace {

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    }
    // A byte that can start no sequence leaves `len` at 0 and fails here, as does a sequence
    // running past the end, so the loop below never reads beyond `s`.
    bool ok = len > 0 && i + len <= s.size();
    // The shift leaves just the payload bits of the lead byte: for C3 A9, 0xC3 & 0x1F is 3, and
    // the next byte makes it (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = len > 0 ? (c & (0x7F >> len)) : 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Well-formed bits can still be invalid: C0 AF gives 0x2F, below the 0x80 a two-byte form must
    // reach, and surrogates have no place in UTF-8.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not the presumed length, so that valid text after a broken sequence
      // survives: E2 82 41 becomes two replacement characters and "A".
      ++i;
    }
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(core::trim_white_space(s)); }

// Splits at Unicode white space.
std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t ws = core::white_space_len_at_front(s.substr(i));
    if (ws > 0) {
      // Leading, trailing and repeated white space yields no empty pieces.
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next piece is
      // gathered.
      current.clear();
      i += ws;
    } else {
      current.push_back(s[i++]);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// "name <addr>", "name", "addr" or "".
std::string format_mailbox(InternetAddress* address) {
  const char* name = internet_address_get_name(address);
  const char* addr = nullptr;
  // The cast is valid for a mailbox alone; any other kind of address is left with its name.
  if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
    addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
  }
  const std::string n = name != nullptr ? name : "";
  const std::string a = addr != nullptr ? addr : "";
  if (!n.empty() && !a.empty()) return n + " <" + a + ">";
  return n.empty() ? a : n;
}

// The addresses of a list, groups flattened into their members, each formatted.
void flatten(InternetAddressList* list, std::vector<std::string>& out) {
  if (list == nullptr) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    // Groups may nest, hence the recursion; a group without members, such as "Team: ;", adds
    // nothing.
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      flatten(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
    } else {
      out.push_back(format_mailbox(a));
    }
  }
}

}  // namespace

// A repeated UID, MODSEQ, date or size overwrites the earlier one, while flags from several FLAGS
// attributes accumulate.
FetchData FetchData::from_attrs(const std::vector<FetchAttr>& attrs) {
  FetchData d;
  for (const auto& a : attrs) {
    switch (a.kind) {
      case FetchAttr::Kind::Uid:
        d.uid = static_cast<std::uint32_t>(a.number);
        break;
      case FetchAttr::Kind::Flags:
        for (const auto& f : a.flags) d.flags.push_back(flag_to_string(f));
        break;
      case FetchAttr::Kind::ModSeq:
        d.modseq = a.number;
        break;
      case FetchAttr::Kind::InternalDate:
        d.internal_date = a.text;
        break;
      case FetchAttr::Kind::Rfc822Size:
        // Clamped, since a plain cast would wrap: 5000000000 octets would become 705032704 instead
        // of 4294967295.
        d.size = a.number > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(a.number);
        break;
      case FetchAttr::Kind::Rfc822Header:
        // The data is checked too, so that a NIL answer does not take the place of a later header
        // with bytes.
        if (!d.header && a.data) d.header = a.data;
        break;
      case FetchAttr::Kind::Rfc822:
        if (!d.body && a.data) d.body = a.data;
        break;
      case FetchAttr::Kind::Body:
        if (a.data && a.name.starts_with("BODY")) {
          // The prefix is needed because the section carries its field list, as in "HEADER.FIELDS
          // (SUBJECT)". A part's own section, such as "1" or "1.HEADER", matches neither this nor
          // the empty section of a whole message.
          const bool header_section =
              a.section == "HEADER" || a.section.starts_with("HEADER.FIELDS");
          if (header_section && !d.header) d.header = a.data;
          if (a.section.empty() && !d.body) d.body = a.data;
        }
        break;
      case FetchAttr::Kind::Rfc822Text:
      case FetchAttr::Kind::Other:
        break;
    }
  }
  return d;
}

std::string flag_to_string(std::string_view flag) {
  if (flag == "\\*") return "";
  return std::string(flag);
}

std::vector<std::string> split_references(std::string_view value) {
  std::vector<std::string> out;
  for (auto& token : split_white_space(value)) {
    // Ids written without a space between them ("<a@x><b@x>") are still separate ids.
    std::size_t start = 0;
    // In "<a@x><b@x>" the cut falls at i = 4: "<a@x>" is stored and `start` moves to 5, the next
    // "<".
    for (std::size_t i = 0; i + 1 < token.size(); ++i) {
      if (token[i] == '>' && token[i + 1] == '<') {
        out.push_back(token.substr(start, i + 1 - start));
        start = i + 1;
      }
    }
    // The piece after the last cut, or the whole token when there was none; it is never empty, as
    // a cut always leaves the "<" behind it.
    out.push_back(token.substr(start));
  }
  return out;
}

std::string synthetic_message_id(std::uint32_t uid) {
  // Built from the UID alone, so fetching the same UID again gives the same id.
  return "<uid-" + std::to_string(uid) + "@orlin-imap-synthetic>";
}

std::optional<std::chrono::sys_seconds> parse_internal_date(std::string_view text) {
  const std::string t = trimmed(text);
  // After trimming a space-padded day is one digit: "7-Mar-2024 ...".
  std::size_t i = 0;
  // Reads digits at `i` and moves past them, stopping at `max_digits`; with at most four digits
  // the int cannot overflow. After a failure `i` is not put back, which is fine because the
  // callers then give up.
  auto number = [&](std::size_t min_digits, std::size_t max_digits) -> std::optional<int> {
    std::size_t n = 0;
    int v = 0;
    while (i < t.size() && n < max_digits && t[i] >= '0' && t[i] <= '9') {
      v = v * 10 + (t[i] - '0');
      ++i;
      ++n;
    }
    if (n < min_digits) return std::nullopt;
    return v;
  };
  auto lit = [&](char c) {
    if (i < t.size() && t[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  const auto day = number(1, 2);
  // The length check comes before the month is cut out, so three characters are there to compare.
  if (!day || !lit('-') || i + 3 > t.size()) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string mon = core::ascii_lower(std::string_view(t).substr(i, 3));
  unsigned month = 0;
  for (unsigned m = 0; m < 12; ++m) {
    if (kMonths[m] == mon) month = m + 1;
  }
  // Month 0 means that no name matched.
  if (month == 0) return std::nullopt;
  i += 3;
  if (!lit('-')) return std::nullopt;
  const auto year = number(4, 4);
  if (!year || !lit(' ')) return std::nullopt;
  const auto hh = number(2, 2);
  if (!hh || !lit(':')) return std::nullopt;
  const auto mm = number(2, 2);
  if (!mm || !lit(':')) return std::nullopt;
  const auto ss = number(2, 2);
  if (!ss || !lit(' ')) return std::nullopt;
  int sign = 0;
  if (lit('+')) {
    sign = 1;
  } else if (lit('-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  const auto zone = number(4, 4);
  // Anything left after the zone makes the whole text unfit.
  if (!zone || i != t.size()) return std::nullopt;
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (*hh > 23 || *mm > 59 || *ss > 60 || *zone % 100 > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(month),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  // Catches days the month does not have, such as 31 February, and day 0.
  if (!ymd.ok()) return std::nullopt;
  // The zone was read as one number, hhmm: -0430 gives 430, so 4 * 60 + 30 = 270 minutes, negated.
  // The offset is subtracted to reach UTC, which turns 03:35:01 into 08:05:01.
  const auto offset = std::chrono::minutes(sign * ((*zone / 100) * 60 + *zone % 100));
  return std::chrono::sys_seconds(std::chrono::sys_days(ymd)) + std::chrono::hours(*hh) +
         std::chrono::minutes(*mm) + std::chrono::seconds(*ss) - offset;
}

void read_content_type_hints(std::string_view header, RawMessage& m) {
  if (auto ct = header_field_value(header, "Content-Type")) {
    const std::string lowered = core::ascii_lower(trimmed(*ct));
    // Compared by prefix, because parameters such as the boundary follow the type.
    m.attachment_hint = lowered.starts_with("multipart/mixed") ||
                        lowered.starts_with("multipart/related") ||
                        lowered.starts_with("application/") || lowered.starts_with("image/");
    m.delivery_status = core::is_delivery_status_notice(*ct);
  }
}

// Fields are filled from two sources: flags, MODSEQ, size and internal date come from the FETCH
// attributes and are set even when the header does not parse, the rest comes from the header
// bytes.
RawMessage parse_raw_from_fetch(const FetchData& data, std::uint32_t uid) {
  RawMessage m;
  m.uid = uid;
  m.flags = data.flags;
  m.modseq = data.modseq;
  const std::string_view header = data.header ? std::string_view(*data.header) : std::string_view();
  auto message = mime::parse_message_bytes(header);
  if (message) {
    // Raw values are read from the header block itself: GMime files Content-* fields under
    // the body part, which a header-only fetch may not give it.
    if (const char* id = g_mime_message_get_message_id(message.get())) m.message_id = id;
    if (auto irt = header_field_value(header, "In-Reply-To")) {
      mime::ReferencesPtr refs(g_mime_references_parse(nullptr, irt->c_str()));
      const int n = refs ? g_mime_references_length(refs.get()) : 0;
      // With several parents the last one counts: "<p1@x> <p2@x>" gives "p2@x". A value in which
      // GMime finds no id is kept as trimmed text.
      if (n > 0) {
        m.in_reply_to = g_mime_references_get_message_id(refs.get(), n - 1);
      } else if (!trimmed(*irt).empty()) {
        m.in_reply_to = trimmed(*irt);
      }
    }
    if (auto refs = header_field_value(header, "References")) m.references = split_references(*refs);
    // The subject and names read whole, as the body parse reads them for the message rows;
    // GMime's own reading is kept where it differs (see RawMessage).
    std::optional<std::string> subject_read;
    if (const char* subject = g_mime_message_get_subject(message.get())) subject_read = subject;
    m.subject = mime::joined_subject(message.get());
    // Without a joined reading GMime's own becomes the subject, and there is no earlier one to
    // record.
    if (!m.subject) {
      m.subject = std::move(subject_read);
    } else if (m.subject != subject_read) {
      m.earlier_subject = subject_read.value_or(std::string());
    }
    std::vector<std::string> from_read;
    // GMime's reading is taken even when a joined one exists, because the two are compared below.
    flatten(g_mime_message_get_from(message.get()), from_read);
    std::vector<std::string> from;
    if (auto joined = mime::joined_addresses(message.get(), "From")) {
      flatten(joined.get(), from);
    } else {
      from = from_read;
    }
    if (!from.empty()) m.from = from.front();
    if (from != from_read) m.earlier_from = from_read.empty() ? std::string() : from_read.front();
    std::vector<std::string> to;
    if (auto joined = mime::joined_addresses(message.get(), "To")) {
      flatten(joined.get(), to);
    } else {
      flatten(g_mime_message_get_to(message.get()), to);
    }
    for (auto& t : to) {
      // An address with neither name nor addr formats to "" and is left out.
      if (!t.empty()) m.to.push_back(std::move(t));
    }
    if (auto list_id = header_field_value(header, "List-Id")) m.list_id = core::list_id_from_header(*list_id);
    if (auto date = header_field_value(header, "Date")) m.date = trimmed(*date);
    read_content_type_hints(header, m);
  }
  // Stands outside the block above so that it covers both an unparsed header and a header without
  // an id.
  if (m.message_id.empty()) m.message_id = synthetic_message_id(uid);
  if (data.internal_date) m.internal_date = parse_internal_date(*data.internal_date);
  m.size = data.size;
  return m;
}

std::string header_fields_of(std::string_view message, std::string_view names) {
  auto listed = [names](std::string_view field) {
    while (!field.empty() && is_space_or_tab(field.back())) field.remove_suffix(1);
    // Without this, a line starting with a colon would match the empty name that two adjacent
    // spaces in `names` produce.
    if (field.empty()) return false;
    std::size_t at = 0;
    while (at < names.size()) {
      std::size_t end = names.find(' ', at);
      if (end == std::string_view::npos) end = names.size();
      const std::string_view name = names.substr(at, end - at);
      at = end + 1;
      if (core::equals_ascii_ci(name, field)) return true;
    }
    return false;
  };
  std::string out;
  bool keep = false;
  std::size_t at = 0;
  while (at < message.size()) {
    const std::size_t end = message.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? message.size() : end + 1;
    std::string_view line = message.substr(at, next - at);
    at = next;
    // Tests are made on the line without its ending, while `line` itself is copied, so bare LF
    // endings come out unchanged.
    std::string_view bare = line;
    if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
    if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
    if (bare.empty()) break;  // the end of the header
    if (!is_space_or_tab(bare.front())) {
      const std::size_t colon = bare.find(':');
      // Holds until the next line that is not a continuation, which is how folded lines share the
      // fate of their field. A line without a colon switches it off.
      keep = colon != std::string_view::npos && listed(bare.substr(0, colon));
    }
    if (!keep) continue;
    out += line;
    // Ends a last line that the message broke off, so that the closing empty line does not merge
    // into it.
    if (line.back() != '\n') out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::optional<std::string> header_field_value(std::string_view bytes, std::string_view name) {
  std::string_view block = bytes;
  // The cut keeps the line ending of the last field and drops the empty line and the body.
  if (const auto crlf = bytes.find("\r\n\r\n"); crlf != std::string_view::npos) {
    block = bytes.substr(0, crlf + 2);
  } else if (const auto lf = bytes.find("\n\n"); lf != std::string_view::npos) {
    block = bytes.substr(0, lf + 1);
  }
  std::optional<std::string> value;
  std::size_t at = 0;
  while (at < block.size()) {
    std::size_t end = block.find('\n', at);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Also stops at the true end of a bare LF header when the CRLF search above matched further
    // down, in the body.
    if (line.empty()) break;
    const bool continuation = is_space_or_tab(line.front());
    // The first match wins: once it has a value, the next line that is not a continuation ends the
    // search.
    if (value) {
      if (!continuation) break;
      *value += " " + trimmed(lossy_utf8(line));
      continue;
    }
    // A folded line of another field is skipped, even if it looks like "Subject: x".
    if (continuation) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The name must reach right up to the colon, so "Subject : x" is not found here, though
    // header_fields_of accepts it.
    if (colon != name.size() || !core::equals_ascii_ci(line.substr(0, colon), name)) continue;
    value = trimmed(lossy_utf8(line.substr(colon + 1)));
  }
  // A value that starts on its second line has gained a leading space: "Subject:" followed by " x"
  // gives " x" until this trim.
  if (value) *value = trimmed(*value);
  return value;
}

}  // namespace orlin::imap
