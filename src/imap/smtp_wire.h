#pragma once
// The pure half of SMTP submission (RFC 5321): reply assembly, what the EHLO reply offers,
// the EHLO name, the envelope taken from the message's own headers, Bcc removal and
// dot-stuffing. Nothing here touches the network; every function is thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "imap/config.h"
#include "imap/session_error.h"

namespace orlin::imap {

// A reply line longer than this (line ending included) is a protocol error: a peer must
// not be able to grow our memory without bound. RFC 5321 §4.5.3.1.5 allows 512 octets.
inline constexpr std::size_t kSmtpMaxReplyLine = 64 * 1024;

// A reply of more lines, or more bytes in all, is a protocol error too: a multi-line reply
// (an EHLO answer) has a few dozen lines, and a flood of continuation lines would otherwise
// grow our memory without bound, before TLS as well as after it.
inline constexpr std::size_t kSmtpMaxReplyLines = 1000;
inline constexpr std::size_t kSmtpMaxReplyBytes = 1024 * 1024;

// Network "SMTP reply longer than 1000 lines" / "SMTP reply longer than 1048576 bytes".
SessionError smtp_reply_too_long(bool by_lines);

// One SMTP reply: its lines in order, each without trailing white space.
struct SmtpReply {
  std::vector<std::string> lines;

  // The first three characters of the last line ("" when there is no line, shorter when the
  // line is).
  std::string_view code() const;
  // The last line ("" when there is none).
  std::string_view last_line() const;

  // Appends one line as received (with its line ending, or without one at the end of the
  // stream) and answers whether it ended the reply. RFC 5321 §4.2.1: a line continues the
  // reply when it is at least 4 bytes long and its 4th byte is "-"; every other line, an
  // empty one included, is the last.
  bool add_line(std::string_view raw_line);

  bool operator==(const SmtpReply&) const = default;
};

// Whether the 4th byte of a line as received marks a continuation line.
bool smtp_line_continues(std::string_view raw_line);

// Cuts a byte stream into lines that end with "\n". Bytes are fed as they arrive; a line is
// handed out whole once its "\n" is there. A line that grows past kSmtpMaxReplyLine
// without ending fails.
class SmtpLineSplitter {
 public:
  void feed(std::string_view bytes) { pending_.append(bytes); }
  // The next complete line with its "\n", none while incomplete, or the line-length error.
  Result<std::optional<std::string>, SessionError> next_line();
  // What is buffered and not yet handed out (a line cut short by the end of the stream).
  std::string take_rest();
  // Throws away whatever is buffered (before a TLS handshake: RFC 3207 §4.2 forbids using
  // plaintext that arrived before it).
  void discard() { pending_.clear(); }
  std::size_t buffered() const { return pending_.size(); }

 private:
  std::string pending_;
};

// Network "SMTP reply line longer than 65536 bytes".
SessionError smtp_line_too_long();

// The mechanisms of RFC 4954 the client can use, as an EHLO reply offers them.
struct SmtpAuthOffer {
  bool plain = false;
  bool login = false;
  bool operator==(const SmtpAuthOffer&) const = default;
};

// For each line, the text after its first 4 bytes, trimmed and upper-cased (ASCII); one
// beginning "AUTH", then any run of "=" and " ", then words split on white space: "PLAIN"
// and "LOGIN" are noted, everything else ignored. Both "AUTH PLAIN" and the older
// "AUTH=PLAIN" forms count.
SmtpAuthOffer parse_auth_mechanisms(std::span<const std::string> ehlo_lines);

// The SIZE limit of RFC 1870 from the first line whose keyword text begins "SIZE": the rest,
// trimmed, as an unsigned 64-bit decimal with an optional "+"; none when it is empty or no
// such number, or when no line begins "SIZE". Later lines are not looked at.
std::optional<std::uint64_t> parse_ehlo_size(std::span<const std::string> ehlo_lines);

// The domain after the login name's last "@" when it is non-empty and holds a ".",
// otherwise "localhost".
std::string ehlo_name(const ImapConfig& config);

// The envelope of a submission.
struct SmtpEnvelope {
  std::string sender;
  std::vector<std::string> recipients;
  bool operator==(const SmtpEnvelope&) const = default;
};

// Parses the message with GMime. Sender: the first From address (a group counts with its
// first member); recipients: every address of To, then Cc, then Bcc in header order, group
// members included, entries without an address skipped; taken as the parser gives them (no
// deduplication, no case folding). An entry whose address holds no "@" (a lone word, which
// GMime keeps as an address) counts as a display name without an address. Errors (Remote): "failed to parse RFC822 for SMTP",
// "missing From address".
Result<SmtpEnvelope, SessionError> parse_smtp_envelope(std::string_view raw);

// Whether an address can be written inside "<" ">" of MAIL FROM or RCPT TO without changing
// the command: no CR, LF, "<", ">" or other control character (C0, DEL, C1).
bool is_safe_envelope_address(std::string_view address);

// Remote "refusing to submit: the envelope address <quoted> holds a line break, an angle
// bracket or a control character, which cannot be written into an SMTP command — nothing
// was sent".
SessionError unsafe_envelope_address(std::string_view address);

// The message without its Bcc header fields (and their folded continuation lines). A field
// is a Bcc field when its name is "Bcc" in any letter case, followed by optional spaces or
// tabs before the colon (RFC 5322 §4.5 obsolete syntax, which receivers honour). The header
// block ends after the first CRLF CRLF, else after the first LF LF, else at the end; the
// body is copied unchanged, and so is every other header line.
std::string strip_bcc_header(std::string_view raw);

// RFC 5321 §4.5.2: a "." at the start of the data or after any LF gets a second "." in
// front. Line endings are kept as they are; CRLF is appended unless the result ends with it.
std::string dot_stuff(std::string_view data);

}  // namespace orlin::imap
