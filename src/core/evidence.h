#pragma once
// Evidence about whether mail was sent or arrived: the query the host asks with, the
// records the store's evidence engine answers with (and the local search answers that
// travel in the same events), and the two address functions the engine matches
// recipients with.
//
// `EvidenceQuery` is read (object tagged by "kind", or an array with the kind first and
// then every field of the case, nulls allowed for the optional ones) and written, since
// `MessageEvidence` echoes it. Every other record is written only, compactly with its keys
// in declaration order; each optional field is left out or written as null as noted at the
// field. Writers never fail; the reader yields a whole query or the JSON reader's error
// text. Plain values, no locking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/json_write.h"
#include "core/provider/model.h"
#include "core/result.h"

namespace orlin::core {

namespace evidence_query {
// Sent mail to look for.
struct Sent {
  static constexpr std::string_view kTag = "sent";
  std::optional<std::string> recipient;  // left out when absent
  std::optional<std::string> subject;    // left out when absent
  std::int64_t since_ms = 0;
  std::int64_t until_ms = 0;
  std::optional<std::uint32_t> limit;  // left out when absent

  bool operator==(const Sent&) const = default;
};
// Received mail to look for.
struct Inbound {
  static constexpr std::string_view kTag = "inbound";
  std::string recipient;
  std::optional<std::string> sender;  // left out when absent
  std::int64_t since_ms = 0;
  std::optional<std::uint32_t> limit;  // left out when absent

  bool operator==(const Inbound&) const = default;
};
}  // namespace evidence_query

using EvidenceQuery = std::variant<evidence_query::Sent, evidence_query::Inbound>;

enum class SearchStatus : std::uint8_t { Ok, Unavailable };
std::string_view wire_name(SearchStatus v);

struct FolderCoverage {
  std::string folder;
  std::uint64_t threads = 0;  // threads stored for the folder

  bool operator==(const FolderCoverage&) const = default;
};

// What a local search covered. Every field always written.
struct SearchScope {
  std::vector<std::string> account_ids;
  std::vector<FolderCoverage> folders;
  bool archive_covered = false;
  std::uint64_t stored_threads = 0;
  std::uint64_t indexed_threads = 0;
  std::vector<std::string> fields;  // the message fields searched
  bool attachment_content = false;  // whether attachment contents were searched
  std::vector<std::string> notes;

  bool operator==(const SearchScope&) const = default;
};

// A search for a term the caller said is present, to test the index.
struct ControlCheck {
  std::string query;
  std::uint32_t hits = 0;
  bool passed = false;

  bool operator==(const ControlCheck&) const = default;
};

struct SearchMeta {
  SearchStatus status = SearchStatus::Ok;
  std::string source;
  std::string query;  // as it was searched
  std::uint32_t hits = 0;
  std::int64_t answered_at_ms = 0;
  std::optional<std::string> error;     // left out when absent
  std::optional<SearchScope> scope;     // left out when absent
  std::optional<ControlCheck> control;  // left out when absent

  bool operator==(const SearchMeta&) const = default;
};

struct LocalSearchHit {
  ThreadId thread_id;
  AccountId account_id;
  std::optional<std::string> subject;  // null when absent
  std::optional<std::string> snippet;  // null when absent
  std::int64_t last_message_at_ms = 0;
  std::string primary_folder;
  std::vector<std::string> labels;
  std::vector<std::string> matched;  // which fields matched
  std::vector<std::string> attachment_names;

  bool operator==(const LocalSearchHit&) const = default;
};

struct EvidenceMessage {
  MessageId message_id;
  ThreadId thread_id;
  AccountId account_id;
  std::optional<std::string> message_id_header;  // null when absent
  std::optional<std::string> subject;            // null when absent
  std::string from;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::int64_t date_ms = 0;
  std::vector<std::string> labels;
  std::optional<std::string> body_text;  // left out when absent

  bool operator==(const EvidenceMessage&) const = default;
};

// One send submission from the send journal.
struct SubmissionEvidence {
  std::string draft_id;
  std::string message_id_header;
  std::int64_t submitted_at_ms = 0;
  std::string filing_state;  // as the send journal names it
  std::string phase;
  std::optional<std::string> sent_append_ref;  // the copy filed in Sent; null when absent
  std::string attribution;
  std::optional<std::string> subject;  // null when absent
  std::vector<std::string> recipients;
  std::optional<bool> matches;  // whether it matches the query; null when absent

  bool operator==(const SubmissionEvidence&) const = default;
};

struct NeverSentVerdict {
  bool proven = false;
  std::vector<std::string> blockers;  // what prevents the proof

  bool operator==(const NeverSentVerdict&) const = default;
};

// How fresh the stored copy of the searched folder is.
struct ScopeFreshness {
  std::string role;
  std::vector<std::string> scope_keys;
  std::optional<std::int64_t> cursor_persisted_at_ms;  // null when absent
  bool backfill_pending = false;

  bool operator==(const ScopeFreshness&) const = default;
};

struct MessageEvidence {
  std::string source;
  AccountId account_id;
  std::int64_t answered_at_ms = 0;
  EvidenceQuery query;
  std::vector<EvidenceMessage> messages;
  std::vector<std::string> incomplete_threads;
  std::vector<SubmissionEvidence> submissions;
  std::optional<ScopeFreshness> freshness;     // left out when absent
  std::optional<NeverSentVerdict> never_sent;  // left out when absent

  bool operator==(const MessageEvidence&) const = default;
};

// One step in the life of a message.
struct TimelineEvent {
  std::string kind;
  std::optional<std::int64_t> at_ms;  // null when absent
  std::string source;
  std::optional<std::string> ref_id;  // null when absent
  std::optional<std::string> detail;  // null when absent

  bool operator==(const TimelineEvent&) const = default;
};

struct MessageTimeline {
  AccountId account_id;
  MessageId message_id;
  std::optional<std::string> message_id_header;  // null when absent
  std::optional<std::string> subject;            // null when absent
  std::int64_t answered_at_ms = 0;
  std::vector<TimelineEvent> events;
  std::string delivery;
  std::optional<SubmissionEvidence> submission;  // left out when absent
  std::vector<std::string> notes;

  bool operator==(const MessageTimeline&) const = default;
};

// ---- writers ----
void write_json(json::Writer& w, const EvidenceQuery& v);
void write_json(json::Writer& w, SearchStatus v);
void write_json(json::Writer& w, const FolderCoverage& v);
void write_json(json::Writer& w, const SearchScope& v);
void write_json(json::Writer& w, const ControlCheck& v);
void write_json(json::Writer& w, const SearchMeta& v);
void write_json(json::Writer& w, const LocalSearchHit& v);
void write_json(json::Writer& w, const EvidenceMessage& v);
void write_json(json::Writer& w, const SubmissionEvidence& v);
void write_json(json::Writer& w, const NeverSentVerdict& v);
void write_json(json::Writer& w, const ScopeFreshness& v);
void write_json(json::Writer& w, const MessageEvidence& v);
void write_json(json::Writer& w, const TimelineEvent& v);
void write_json(json::Writer& w, const MessageTimeline& v);
// The query's cases live in a nested namespace, out of reach of the generic to_json.
std::string to_json(const EvidenceQuery& v);

// "kind" must be "sent" or "inbound"; since_ms and until_ms signed 64-bit, limit unsigned
// 32-bit; unknown keys skipped, a repeated key refused, null for an optional key absent.
Result<EvidenceQuery, json::Error> read_evidence_query(const json::Value& v);

// ---- address matching ----

struct AddressParts {
  std::string local;   // full Unicode lower case
  std::string domain;  // full Unicode lower case

  bool operator==(const AddressParts&) const = default;
};

// Trims Unicode white space, strips every leading '<' and trailing '>', trims again and
// splits at the last '@'. None when there is no '@' or either side would be empty.
std::optional<AddressParts> split_address(std::string_view address);

// Whether a stored recipient is the wanted one: equal domains, and equal local parts
// after dropping the stored side's "+tag" unless the wanted local part has a '+' itself.
// An address that does not split matches nothing.
bool recipient_matches(std::string_view stored, std::string_view wanted);

}  // namespace orlin::core
