/*
 * Turns evidence records into JSON text, reads an evidence query back from JSON, and decides
 * whether a stored mail address answers a wanted one. The writers append to the caller's
 * json::Writer and nest, so the evidence record's output contains the forms of its query, messages
 * and submissions. The reader first settles the kind, then receives the remaining fields by table
 * position and fills the matching case. Address comparison splits both sides and compares the
 * lower-cased parts. No state is kept between calls.
 */
#include "core/evidence.h"


#include <array>
#include <type_traits>

#include "core/text.h"
#include "core/json_fields.h"
#include "core/record_io.h"
#include "core/provider/headers.h"

namespace orlin::core {
namespace {

using json::Error;
using json::FieldSpec;
using json::Presence;
using json::Value;

// The order is part of the reader's logic: read_evidence_query takes index 0 as Sent and anything
// else as Inbound, so swapping the names would build the wrong case.
constexpr std::array<std::string_view, 2> kKindNames = {evidence_query::Sent::kTag,
                                                        evidence_query::Inbound::kTag};
// Indexed by the numeric value of SearchStatus, so Ok (0) gives "ok" and Unavailable (1) gives
// "unavailable". A new enumerator needs its name at the same position.
constexpr std::array<std::string_view, 2> kSearchStatusNames = {"ok", "unavailable"};

// The array form carries every field of the case (nulls for the optional ones), so none is
// Defaulted.
constexpr std::array<FieldSpec, 5> kSentFields = {{
    {"recipient", Presence::Optional},
    {"subject", Presence::Optional},
    {"since_ms", Presence::Required},
    {"until_ms", Presence::Required},
    {"limit", Presence::Optional},
}};
// A field's position here is the index the reader's switch receives, and also its place after the
// kind in the array form. Reordering rows means reordering the switch. There is no until_ms row,
// so in an inbound object that key is unknown and its value is not checked.
constexpr std::array<FieldSpec, 4> kInboundFields = {{
    {"recipient", Presence::Required},
    {"sender", Presence::Optional},
    {"since_ms", Presence::Required},
    {"limit", Presence::Optional},
}};

// Gives both limit branches one reader: null becomes an absent limit, while a number above
// 4294967295 is an error and is not clamped.
Result<std::optional<std::uint32_t>, Error> read_optional_u32(const Value& v) {
  return json::read_optional<std::uint32_t>(v, json::read_u32);
}

}  // namespace

std::string_view wire_name(SearchStatus v) {
  // The index is not range checked, so v must be a declared enumerator. The view refers to a
  // string literal and stays valid for the whole run.
  return kSearchStatusNames[static_cast<std::size_t>(v)];
}

// ---- writers ----

void write_json(json::Writer& w, const EvidenceQuery& v) {
  w.begin_object();
  // The lambda is instantiated once per case. The decay strips const and the reference from the
  // argument type, without which Q::kTag would not compile.
  std::visit(
      [&w](const auto& q) {
        using Q = std::decay_t<decltype(q)>;
        w.field("kind", Q::kTag);
        // Must be if constexpr: Inbound has no subject or until_ms, so with a plain if the Sent
        // branch would fail to compile for it. The else takes whatever is not Sent, so a third
        // case needs its own branch.
        if constexpr (std::is_same_v<Q, evidence_query::Sent>) {
          w.field_if("recipient", q.recipient);
          w.field_if("subject", q.subject);
          w.field("since_ms", q.since_ms);
          w.field("until_ms", q.until_ms);
          w.field_if("limit", q.limit);
        } else {
          // A plain string in this case, so the key is written even when the text is empty, unlike
          // the optional recipient of a sent query.
          w.field("recipient", q.recipient);
          w.field_if("sender", q.sender);
          w.field("since_ms", q.since_ms);
          w.field_if("limit", q.limit);
        }
      },
      v);
  w.end_object();
}

std::string to_json(const EvidenceQuery& v) {
  std::string out;
  json::Writer w(out);
  write_json(w, v);
  return out;
}

// Writes a bare string, not an object, so a status can sit directly under a key, as in
// "status":"ok".
void write_json(json::Writer& w, SearchStatus v) { w.value(wire_name(v)); }

void write_json(json::Writer& w, const FolderCoverage& v) {
  w.begin_object();
  w.field("folder", v.folder);
  w.field("threads", v.threads);
  w.end_object();
}

void write_json(json::Writer& w, const SearchScope& v) {
  w.begin_object();
  wire::put_texts(w, "account_ids", v.account_ids);
  wire::put_list(w, "folders", v.folders);
  w.field("archive_covered", v.archive_covered);
  w.field("stored_threads", v.stored_threads);
  w.field("indexed_threads", v.indexed_threads);
  wire::put_texts(w, "fields", v.fields);
  w.field("attachment_content", v.attachment_content);
  wire::put_texts(w, "notes", v.notes);
  w.end_object();
}

void write_json(json::Writer& w, const ControlCheck& v) {
  w.begin_object();
  w.field("query", v.query);
  w.field("hits", v.hits);
  w.field("passed", v.passed);
  w.end_object();
}

void write_json(json::Writer& w, const SearchMeta& v) {
  w.begin_object();
  wire::put(w, "status", v.status);
  w.field("source", v.source);
  w.field("query", v.query);
  w.field("hits", v.hits);
  w.field("answered_at_ms", v.answered_at_ms);
  // These last three keys vanish when absent, so a plain successful answer ends at answered_at_ms.
  w.field_if("error", v.error);
  wire::put_if(w, "scope", v.scope);
  wire::put_if(w, "control", v.control);
  w.end_object();
}

void write_json(json::Writer& w, const LocalSearchHit& v) {
  w.begin_object();
  wire::put(w, "thread_id", v.thread_id);
  wire::put(w, "account_id", v.account_id);
  w.field_or_null("subject", v.subject);
  w.field_or_null("snippet", v.snippet);
  w.field("last_message_at_ms", v.last_message_at_ms);
  w.field("primary_folder", v.primary_folder);
  wire::put_texts(w, "labels", v.labels);
  wire::put_texts(w, "matched", v.matched);
  wire::put_texts(w, "attachment_names", v.attachment_names);
  w.end_object();
}

void write_json(json::Writer& w, const EvidenceMessage& v) {
  w.begin_object();
  wire::put(w, "message_id", v.message_id);
  wire::put(w, "thread_id", v.thread_id);
  wire::put(w, "account_id", v.account_id);
  w.field_or_null("message_id_header", v.message_id_header);
  w.field_or_null("subject", v.subject);
  w.field("from", v.from);
  wire::put_texts(w, "to", v.to);
  wire::put_texts(w, "cc", v.cc);
  wire::put_texts(w, "bcc", v.bcc);
  w.field("date_ms", v.date_ms);
  wire::put_texts(w, "labels", v.labels);
  // Left out instead of null, so a message without its body ends at labels, while a missing
  // subject still shows its key.
  w.field_if("body_text", v.body_text);
  w.end_object();
}

void write_json(json::Writer& w, const SubmissionEvidence& v) {
  w.begin_object();
  w.field("draft_id", v.draft_id);
  w.field("message_id_header", v.message_id_header);
  w.field("submitted_at_ms", v.submitted_at_ms);
  w.field("filing_state", v.filing_state);
  w.field("phase", v.phase);
  w.field_or_null("sent_append_ref", v.sent_append_ref);
  w.field("attribution", v.attribution);
  w.field_or_null("subject", v.subject);
  wire::put_texts(w, "recipients", v.recipients);
  // Three outcomes reach the output: true, false, and null when no match result was set. False is
  // a real answer and must not be folded into null.
  w.field_or_null("matches", v.matches);
  w.end_object();
}

void write_json(json::Writer& w, const NeverSentVerdict& v) {
  w.begin_object();
  w.field("proven", v.proven);
  wire::put_texts(w, "blockers", v.blockers);
  w.end_object();
}

void write_json(json::Writer& w, const ScopeFreshness& v) {
  w.begin_object();
  w.field("role", v.role);
  wire::put_texts(w, "scope_keys", v.scope_keys);
  w.field_or_null("cursor_persisted_at_ms", v.cursor_persisted_at_ms);
  w.field("backfill_pending", v.backfill_pending);
  w.end_object();
}

void write_json(json::Writer& w, const MessageEvidence& v) {
  w.begin_object();
  w.field("source", v.source);
  wire::put(w, "account_id", v.account_id);
  w.field("answered_at_ms", v.answered_at_ms);
  // Echoes the query through its own writer, so one that was read from the array form comes back
  // as a tagged object.
  wire::put(w, "query", v.query);
  wire::put_list(w, "messages", v.messages);
  wire::put_texts(w, "incomplete_threads", v.incomplete_threads);
  wire::put_list(w, "submissions", v.submissions);
  wire::put_if(w, "freshness", v.freshness);
  wire::put_if(w, "never_sent", v.never_sent);
  w.end_object();
}

void write_json(json::Writer& w, const TimelineEvent& v) {
  w.begin_object();
  w.field("kind", v.kind);
  w.field_or_null("at_ms", v.at_ms);
  w.field("source", v.source);
  w.field_or_null("ref_id", v.ref_id);
  w.field_or_null("detail", v.detail);
  w.end_object();
}

void write_json(json::Writer& w, const MessageTimeline& v) {
  w.begin_object();
  wire::put(w, "account_id", v.account_id);
  wire::put(w, "message_id", v.message_id);
  w.field_or_null("message_id_header", v.message_id_header);
  w.field_or_null("subject", v.subject);
  w.field("answered_at_ms", v.answered_at_ms);
  wire::put_list(w, "events", v.events);
  w.field("delivery", v.delivery);
  // Uses the same form as an entry of submissions in MessageEvidence, so a change to that writer
  // alters both outputs.
  wire::put_if(w, "submission", v.submission);
  wire::put_texts(w, "notes", v.notes);
  w.end_object();
}

// ---- reader ----

Result<EvidenceQuery, Error> read_evidence_query(const Value& v) {
  // Accepts the object or the array form and returns early on a missing or unknown kind. The index
  // is the position of the kind in kKindNames.
  auto content =
      TRY(json::read_tagged(v, "kind", "internally tagged enum EvidenceQuery", kKindNames));
  if (content.index == 0) {
    evidence_query::Sent out;
    // The callback gets a field's index in kSentFields with its value. A TRY inside it leaves only
    // the lambda; the outer TRY then passes the error on, and the partly filled out is dropped.
    TRY(wire::read_case_fields(content, "struct variant EvidenceQuery::Sent", kSentFields,
                               [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                                 switch (i) {
                                   case 0:
                                     out.recipient = TRY(wire::read_optional_string(f));
                                     break;
                                   case 1:
                                     out.subject = TRY(wire::read_optional_string(f));
                                     break;
                                   case 2:
                                     out.since_ms = TRY(json::read_i64(f));
                                     break;
                                   case 3:
                                     out.until_ms = TRY(json::read_i64(f));
                                     break;
                                   // Stands for index 4, limit. A row added to the table without
                                   // its own case would land here and overwrite the limit.
                                   default:
                                     out.limit = TRY(read_optional_u32(f));
                                     break;
                                 }
                                 return {};
                               }));
    return EvidenceQuery(std::move(out));
  }
  evidence_query::Inbound out;
  TRY(wire::read_case_fields(content, "struct variant EvidenceQuery::Inbound", kInboundFields,
                             [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                               switch (i) {
                                 case 0:
                                   out.recipient = TRY(json::read_string(f));
                                   break;
                                 case 1:
                                   out.sender = TRY(wire::read_optional_string(f));
                                   break;
                                 case 2:
                                   out.since_ms = TRY(json::read_i64(f));
                                   break;
                                 default:
                                   out.limit = TRY(read_optional_u32(f));
                                   break;
                               }
                               return {};
                             }));
  return EvidenceQuery(std::move(out));
}

// ---- address matching ----

std::optional<AddressParts> split_address(std::string_view address) {
  std::string_view s = trim_white_space(address);
  while (!s.empty() && s.front() == '<') s.remove_prefix(1);
  while (!s.empty() && s.back() == '>') s.remove_suffix(1);
  s = trim_white_space(s);
  // The last '@' is the separator because a quoted local part may hold one: "a@b"@x.example,
  // quotes included, splits before x.example.
  const auto at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return std::nullopt;
  // The parts are lower-cased into strings of their own, so the result does not depend on the
  // input's lifetime.
  return AddressParts{unicode_lower(s.substr(0, at)), unicode_lower(s.substr(at + 1))};
}

bool recipient_matches(std::string_view stored, std::string_view wanted) {
  auto have = split_address(stored);
  auto want = split_address(wanted);
  // Two texts that do not split never match, even when they are identical.
  if (!have || !want) return false;
  if (have->domain != want->domain) return false;
  // A query naming a tagged address wants exactly that tag; one naming the plain address
  // also finds mail sent to any of its sub-addresses.
  if (want->local.find('+') != std::string::npos) return have->local == want->local;
  // Cuts at the first '+', so ann+a+b becomes ann. Without a '+', find returns npos and substr
  // keeps the whole local part. For "+tag" nothing remains, which cannot equal a wanted local
  // part, since split_address refuses empty ones.
  const auto plus = have->local.find('+');
  return std::string_view(have->local).substr(0, plus) == want->local;
}

}  // namespace orlin::core
