#pragma once
// IMAP server responses (RFC 3501 §7, RFC 9051 §7 and the extensions the session uses:
// CONDSTORE/QRESYNC RFC 7162, QUOTA RFC 9208, SPECIAL-USE RFC 6154), as the response parser
// delivers them one at a time. Plain records; byte strings (literals, quoted strings) are
// kept as std::string holding the raw octets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orlin::imap {

enum class Status : std::uint8_t { Ok, No, Bad, PreAuth, Bye };

// "Ok", "No", "Bad", "PreAuth", "Bye": the names the error texts use for statuses.
std::string_view status_name(Status s);

// A response code in brackets ([UIDNEXT 5], [PERMANENTFLAGS (\Seen \*)], [MODIFIED 7]).
struct ResponseCode {
  std::string name;  // the atom, ASCII upper-cased
  std::string args;  // the rest up to the closing bracket, as sent ("" when none)
  std::optional<std::uint64_t> number;  // UIDVALIDITY, UIDNEXT, UNSEEN, HIGHESTMODSEQ
  std::vector<std::string> flags;       // PERMANENTFLAGS

  // "[NAME args]" as the client renders it in error texts.
  std::string render() const;
  bool operator==(const ResponseCode&) const = default;
};

// Tagged completion (tag set) or untagged status response (tag absent).
struct StatusResponse {
  std::optional<std::string> tag;
  Status status = Status::Ok;
  std::optional<ResponseCode> code;
  std::string text;  // the human-readable text after the code; "" when none
  bool operator==(const StatusResponse&) const = default;
};

struct Continuation {
  std::string text;
  bool operator==(const Continuation&) const = default;
};

struct CapabilityData {
  std::vector<std::string> capabilities;  // as sent
  bool operator==(const CapabilityData&) const = default;
};

struct MailboxCount {
  enum class Kind : std::uint8_t { Exists, Recent, Expunge };
  Kind kind = Kind::Exists;
  std::uint32_t number = 0;
  bool operator==(const MailboxCount&) const = default;
};

struct FlagsData {
  std::vector<std::string> flags;
  bool operator==(const FlagsData&) const = default;
};

struct ListData {
  std::vector<std::string> attributes;  // as sent, backslash included
  std::optional<std::string> delimiter;  // absent for NIL
  std::string name;
  bool operator==(const ListData&) const = default;
};

struct SearchData {
  std::vector<std::uint32_t> numbers;
  bool operator==(const SearchData&) const = default;
};

// One attribute of a FETCH response.
struct FetchAttr {
  enum class Kind : std::uint8_t {
    Uid,           // number
    Flags,         // flags
    ModSeq,        // number
    InternalDate,  // text
    Rfc822Size,    // number
    Rfc822Header,  // data
    Rfc822,        // data
    Rfc822Text,    // data
    Body,          // section + data (BODY[section]<origin>, BINARY[...])
    Other,         // name only (ENVELOPE, BODYSTRUCTURE, unknown items): skipped
  };
  Kind kind = Kind::Other;
  std::string name;  // the item name, upper-cased
  std::uint64_t number = 0;
  std::vector<std::string> flags;
  std::string text;
  std::string section;              // Body: the section spec upper-cased ("" for BODY[])
  std::optional<std::string> data;  // absent for NIL
  bool operator==(const FetchAttr&) const = default;
};

struct FetchResponse {
  std::uint32_t seq = 0;
  std::vector<FetchAttr> attrs;
  bool operator==(const FetchResponse&) const = default;
};

// VANISHED [(EARLIER)] known-uids (RFC 7162 §3.2.10), ranges in the order written.
struct VanishedData {
  bool earlier = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // low <= high
  bool operator==(const VanishedData&) const = default;
};

struct QuotaResource {
  std::string name;  // as sent
  std::uint64_t usage = 0;
  std::uint64_t limit = 0;
  bool operator==(const QuotaResource&) const = default;
};

struct QuotaData {
  std::string root;
  std::vector<QuotaResource> resources;
  bool operator==(const QuotaData&) const = default;
};

// STATUS mailbox (items) (RFC 3501 §7.2.4; HIGHESTMODSEQ from RFC 7162 §3.1.6): the items
// this client asks for, each absent when the server left it out.
struct StatusData {
  std::string mailbox;
  std::optional<std::uint32_t> messages;
  std::optional<std::uint32_t> uid_next;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint64_t> highest_modseq;
  bool operator==(const StatusData&) const = default;
};

// Any other untagged response (QUOTAROOT, ENABLED, ESEARCH, ...): its name only.
struct OtherData {
  std::string name;  // upper-cased
  bool operator==(const OtherData&) const = default;
};

using Response = std::variant<StatusResponse, Continuation, CapabilityData, MailboxCount,
                              FlagsData, ListData, SearchData, FetchResponse, VanishedData,
                              QuotaData, OtherData, StatusData>;

}  // namespace orlin::imap
