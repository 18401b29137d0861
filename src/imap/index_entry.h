#pragma once
// The persisted form of one copy (mailbox, UID) of the IMAP message index: a JSON object
// stored under the copy's place, describing either a live copy (the whole message record,
// the same on every copy of the message, plus the copy's moved mark) or a tombstone (an
// expunged copy not yet settled; "g" present).
//
// Keys: "k" key, "m" Message-ID ("" in a tombstone), "li" List-Id, "i" In-Reply-To,
// "r" References, "s" Subject, "fr" From, "to" recipients, "d" Date and "id" INTERNALDATE
// in milliseconds since the Unix epoch, "sz" RFC822.SIZE of this copy, "f" flags, "g"
// observed mark, "gt" thread, "gf" base mark, "gl" last copy, "mv" moved-to mailbox, "ta"
// and "tr" the message's ancestry root and thread root (canonical) when it was written, "es"
// the subject as GMime alone reads it where that is not "s" (MsgMeta::earlier_subject). An
// entry written before sizes were kept has no "sz": its size is then asked of the server;
// one written before placements were kept has no "ta"/"tr": its message is threaded again
// on load. Written with the keys in ascending byte order, optional keys left out when
// absent, empty or false. Read in any order.
//
// Reading is strict where a wrong value would corrupt the index: "k" and "m" are required,
// a key given twice and a value of the wrong JSON type are errors; an optional string or
// integer given as null reads as absent; keys not listed are ignored. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace orlin::imap {

struct IndexEntry {
  std::string key;                               // "k"
  std::string mid;                               // "m"
  std::optional<std::string> list_id;            // "li"
  std::optional<std::string> in_reply_to;        // "i"
  std::vector<std::string> references;           // "r"
  std::optional<std::string> subject;            // "s"
  std::optional<std::string> from;               // "fr"
  std::vector<std::string> recipients;           // "to"
  std::optional<std::int64_t> date_ms;           // "d"
  std::optional<std::int64_t> internal_date_ms;  // "id"
  std::optional<std::uint64_t> size;             // "sz"
  std::vector<std::string> flags;                // "f"
  std::optional<std::uint64_t> observed_mark;    // "g": present makes the entry a tombstone
  std::optional<std::string> thread;             // "gt"
  std::optional<std::uint64_t> base_mark;        // "gf"
  bool last_copy = false;                        // "gl"
  std::optional<std::string> moved_to;           // "mv"
  std::optional<std::string> ancestry_root;      // "ta"
  std::optional<std::string> thread_root;        // "tr"
  std::optional<std::string> earlier_subject;    // "es"

  bool is_tombstone() const { return observed_mark.has_value(); }
  bool operator==(const IndexEntry&) const = default;
};

// The entry as a JSON object with its keys in ascending byte order.
core::json::Value write_index_entry(const IndexEntry& e);

// Reads an entry; the error's message is the reader's text ("missing field `m`",
// "duplicate field `k`", "invalid type: ...").
Result<IndexEntry, core::json::Error> read_index_entry(const core::json::Value& v);

}  // namespace orlin::imap
