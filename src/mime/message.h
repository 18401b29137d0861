#pragma once
// Raw RFC 5322 messages into the mail model.
//
// `parse_message` turns the bytes of one message into a `core::Message` with every field
// filled except the two identifiers, and returns beside it the inputs of the message key
// (the IMAP identifiers are derived from them by the caller, see imap/rfc822.h). It never
// fails: bytes GMime cannot read as a message still give a message whose body text is the
// bytes themselves (read as UTF-8, ill-formed sequences replaced).
//
// What comes from GMime as it decodes it: addresses (groups flattened to their members),
// the subject (RFC 2047, 8-bit fallbacks), the Message-ID and In-Reply-To ids without
// brackets, the Date, charset conversion of text parts, RFC 2231 parameters. What is ours:
// the body and attachment selection of RFC 8621 §4.1.4 (body_parts.h), the one attachment
// numbering whose indexes become attachment identifiers "{uid}/{index}:inline|regular",
// raw header values (the LAST occurrence in the top-level header block), importance, and
// the delivery-status label. Names and the subject written as several base64 encoded-words
// are read whole (join_base64_runs); where GMime's own reading of the subject differs, the
// message keeps it as `earlier_subject`, and the key is computed from it.
//
// Any thread; GMime is set up on first use.

#include <gmime/gmime.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/provider/model.h"
#include "mime/gmime_handle.h"

namespace orlin::mime {

// The sender used when a message names none; part of the weak key of messages without a
// Message-ID, so it never changes. RFC 2606 reserves ".invalid".
inline constexpr std::string_view kPlaceholderSender = "unknown-sender@sender.invalid";

// How many bytes of the body feed the weak message key.
inline constexpr std::size_t kKeyBodySampleBytes = 512;

// The texts the message key is computed from.
struct MessageKeyInputs {
  std::string message_id;  // the parsed Message-ID, empty when absent
  std::string sender;      // "Name <addr>" or the address alone
  std::string date;        // the raw Date value, empty when absent
  std::string subject;     // the decoded subject, empty when absent
  std::string body_sample;  // the first 512 bytes of the body, cut at a character start

  bool operator==(const MessageKeyInputs&) const = default;
};

struct ParsedMessage {
  core::Message message;  // `message_id` and `thread_id` left empty
  MessageKeyInputs key;
  bool parsed = false;  // false when GMime found no message and the fallback was used
};

struct MessageParseInput {
  std::string_view account_id;
  std::uint32_t uid = 0;  // the IMAP UID, or the caller's own stable number, or 0
  std::span<const std::string> flags;
  std::vector<core::FolderRole> labels;
  std::string_view raw;
  std::optional<core::Instant> received;  // e.g. the IMAP INTERNALDATE
};

ParsedMessage parse_message(const MessageParseInput& input);

// The bytes of the attachment with `index` in the numbering of `parse_message` (every part
// with a Content-ID in part order, then every attachment part without one); none for an
// index past the end, a multipart container, or bytes that are no message.
std::optional<std::string> extract_attachment_bytes(std::string_view raw, std::uint64_t index);

// RFC 2047 §6.2: adjacent encoded-words are each decoded and the white space between them
// dropped. GMime decodes a run of adjacent base64 words of one charset as one stream (so
// that a character split between two words still reads), and a word that ends in "="
// padding ends the stream there: "=?UTF-8?B?SsO8cmdlbg==?= =?UTF-8?B?TcO8bGxlcg==?=" read
// as "J\xc3\xbcrgen", the rest lost. This rewrites every such run of two or more words as one
// base64 word of the same charset holding the bytes of all of them, which GMime reads
// whole; none when `text` holds no such run. Address headers are read through it.
std::optional<std::string> join_base64_runs(std::string_view text);

// The addresses of every header of `message` named `name`, in header order, as GMime's own
// list for that header holds them, with runs of base64 encoded-words joined first (see
// join_base64_runs); none when no header holds such a run, and GMime's list reads them
// right.
GPtr<InternetAddressList> joined_addresses(GMimeMessage* message, std::string_view name);

// The one Subject header of `message` decoded with its runs of base64 encoded-words joined
// first (see join_base64_runs), trimmed, ill-formed UTF-8 replaced; none when it holds no
// such run, or there is not exactly one Subject header, and GMime's own reading stands.
std::optional<std::string> joined_subject(GMimeMessage* message);

// `bytes` in base64 (RFC 4648 §4) with "=" padding, as RFC 2047 "B" encoded-words carry them.
std::string base64_encoded(std::string_view bytes);

// One parsed mailbox as a model address: the address (empty when the entry has none) and
// the display name (none when absent or empty).
core::EmailAddress addr_to_email(InternetAddressMailbox* mailbox);

// The decoded text of a text part in UTF-8: converted from its declared charset (bytes the
// charset cannot read are dropped, as GMime's conversion does), cut at the first NUL, and
// with any ill-formed sequence left replaced by U+FFFD. Without a charset, the bytes as
// they are, repaired the same way.
std::string text_part_utf8(GMimeTextPart* part);

// A Content-ID for comparison: trimmed, every leading '<' and trailing '>' removed,
// trimmed again, ASCII letters in lower case.
std::string normalize_cid(std::string_view content_id);

// The value of the last header named `name` (ASCII case-insensitive) of `object`'s own
// header block, exactly as written after the colon (leading blank and folding kept, final
// line break dropped); none when missing or not valid UTF-8. For a message, Content-*
// headers are looked up where GMime keeps them, with its top-level part.
std::optional<std::string> last_raw_header(GMimeObject* object, std::string_view name);

// An RFC 5322 date-time (GMime's reading, which also takes the obsolete forms of RFC 5322
// §4.3) as an instant in whole seconds; none when it cannot be read or does not fit the
// model's range.
std::optional<core::Instant> parse_rfc2822_date(std::string_view text);

// The referenced Content-IDs of an HTML text: every "cid:" reference (any case), up to
// TAB, LF, CR, blank, '"', '\'', '(', ')', ';', '<' or '>', percent-decoded and normalised;
// empty ones are dropped.
std::vector<std::string> referenced_cids(std::string_view html);

}  // namespace orlin::mime
