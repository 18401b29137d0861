#pragma once
// What the session keeps of a FETCH response (`FetchData`), one fetched message as the
// header fetches hand it to the IMAP backend (`RawMessage`), and the lookup of one header
// field in raw header bytes (`header_field_value`).
//
// Nothing here talks to the server and nothing fails: a header block that cannot be parsed
// still yields a RawMessage, with the synthetic Message-ID "<uid-N@orlin-imap-synthetic>".
// Pure functions; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/response.h"

namespace orlin::imap {

struct FetchData {
  std::optional<std::uint64_t> modseq;
  std::vector<std::string> flags;
  std::optional<std::string> header;  // RFC822.HEADER or BODY[HEADER...] bytes
  std::optional<std::string> body;    // RFC822 or BODY[] bytes
  std::optional<std::string> internal_date;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> size;

  // Takes the attributes in order; sections of body parts, ENVELOPE, BODYSTRUCTURE and NIL
  // data are ignored; the first header and the first body that carry data are kept.
  static FetchData from_attrs(const std::vector<FetchAttr>& attrs);

  bool operator==(const FetchData&) const = default;
};

// A flag's text: the flag as received, except "\*" (may create keywords), which is "".
std::string flag_to_string(std::string_view flag);

struct RawMessage {
  std::uint32_t uid = 0;
  std::optional<std::uint64_t> modseq;
  std::vector<std::string> flags;
  std::string message_id;  // never empty
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  // Names and the subject are read whole where written as several base64 encoded-words
  // (mime::join_base64_runs), as the body parse reads them for the message rows.
  std::optional<std::string> subject;
  std::optional<std::string> from;
  std::vector<std::string> to;
  // GMime's own reading of the subject and of the first From address, when it is not
  // `subject` or `from` ("" when GMime reads none): it ends a run of base64 encoded-words at
  // the first word with "=" padding, and indexes written before such runs were read whole
  // hold it. Identities keep it (sibling keys), and a known copy holding it is this message.
  std::optional<std::string> earlier_subject;
  std::optional<std::string> earlier_from;
  std::optional<std::string> date;  // the raw Date value, trimmed
  std::optional<std::string> list_id;
  std::optional<std::chrono::sys_seconds> internal_date;
  std::optional<std::uint64_t> size;  // RFC822.SIZE
  bool attachment_hint = false;
  bool delivery_status = false;

  bool operator==(const RawMessage&) const = default;
};

// The ids of a References value: split at white space and between ids written together.
std::vector<std::string> split_references(std::string_view value);

// The synthetic Message-ID of a message without a usable one.
std::string synthetic_message_id(std::uint32_t uid);

// Sets `m`'s attachment hint and delivery-status mark from the Content-Type field of the
// header block `header` (both stay false without one).
void read_content_type_hints(std::string_view header, RawMessage& m);

// One fetched message from its FETCH data; `uid` is the UID the data carries.
RawMessage parse_raw_from_fetch(const FetchData& data, std::uint32_t uid);

// RFC 3501 INTERNALDATE "dd-Mon-yyyy hh:mm:ss +zzzz" (the day may be space-padded) as a UTC
// instant; none when the text does not fit.
std::optional<std::chrono::sys_seconds> parse_internal_date(std::string_view text);

// The unfolded value of the first field named `name` (ASCII case-insensitive, exact
// length) in the header block of `bytes`; none when absent. Continuation lines are joined
// with single spaces; invalid UTF-8 is replaced by U+FFFD.
std::optional<std::string> header_field_value(std::string_view bytes, std::string_view name);

// The header fields of a whole message that BODY[HEADER.FIELDS (`names`)] would answer
// (RFC 3501 §6.4.5): the fields named in the space-separated `names` (any case), each with
// its continuation lines, in the message's order, then the empty line.
std::string header_fields_of(std::string_view message, std::string_view names);

}  // namespace orlin::imap
