#pragma once
// Evidence about sent and received mail, answered from local data only.
//
// A sent question (did this account send something to this recipient, or with this
// subject, within this window?) is answered with the matching messages labelled "sent",
// the recorded sends of the window from the send journal, the Sent conversations whose
// local copy is incomplete, how fresh the Sent folder is, and a verdict on whether it is
// proven that nothing was sent: `proven` only when no blocker stands, and every reason
// why not listed in a fixed order. An inbound question (did mail for this recipient,
// possibly from this sender, arrive since a time?) is answered with the matching received
// messages, with body excerpts, and the freshness of the inbox.
//
// Building blocks, also used by the message timeline: `evidence_row` (one `message` row as
// an `EvidenceMessage`), `submission_rows` and `submission_evidence` (journal rows and what
// can be told about each send: how far it got, which copy the answer rests on, to whom it
// went, whether it fits the question), `header_values` and `subject_contains`.
//
// Runs on the caller's connection under the store lock; only reads, outside any
// transaction. Validation failures are NotFound with fixed texts; database failures use
// the usual conversion; no partial answer is returned.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/evidence.h"
#include "core/provider/model.h"
#include "store/db.h"
#include "store/send_journal.h"
#include "store/store.h"

namespace orlin::store {

// The columns every query feeding `evidence_row` selects, in this order.
inline constexpr std::string_view kEvidenceColumns =
    "m.message_id, m.thread_id, m.account_id, m.message_id_header, m.subject, m.from_json, "
    "m.to_json, m.cc_json, m.bcc_json, m.date_ms, m.labels_json, m.body_text, m.body_html";

// Body excerpts are cut at this many characters (Unicode scalar values).
inline constexpr std::size_t kExcerptChars = 16'384;
inline constexpr std::uint32_t kDefaultEvidenceLimit = 50;
inline constexpr std::uint32_t kMaxEvidenceLimit = 200;
inline constexpr std::int64_t kInboundCandidateCap = 500;

// ---- message rows ----

// One stored address in its object form (a bare JSON string is not one); none otherwise.
std::optional<core::EmailAddress> addr(std::string_view json);
// The addresses of a stored list; empty when any element is unreadable.
std::vector<std::string> addrs(std::string_view json);
// The first 16,384 characters; never splits a character.
std::string truncate_chars(std::string_view text);
// Maps a row of `kEvidenceColumns`. With `include_body`, the excerpt comes from the text
// body, else from the HTML body stripped of its tags. Unreadable address or label JSON
// gives empty values; a column of the wrong type fails.
StoreResult<core::EvidenceMessage> evidence_row(const Statement& st, bool include_body);

// ---- recorded sends ----

using SqlParam = std::variant<std::string, std::int64_t>;

// "SELECT <journal columns> FROM send_submission " + `tail`, bound by position. A state text
// other than the three fails the read: Corrupt "send_submission <d>: unknown filing_state
// <text>".
StoreResult<std::vector<SendSubmissionRecord>> submission_rows(Connection& conn,
                                                               std::string_view tail,
                                                               const std::vector<SqlParam>& params);
// What can be told of one send. Recipients and subject come from a stored message with the
// same Message-ID ("sent_copy"), else from the saved copy's headers
// ("retained_send_copy"), else nothing is known ("unattributed", `matches` null). The
// questions are passed trimmed, none for an absent one.
StoreResult<core::SubmissionEvidence> submission_evidence(
    Connection& conn, const SendSubmissionRecord& record,
    const std::optional<std::string>& recipient, const std::optional<std::string>& subject);
// The values of one header of an RFC 822 text, unfolded, in order of appearance; the name
// is compared ASCII case-insensitively.
std::vector<std::string> header_values(std::string_view rfc822, std::string_view name);
// Whether the trimmed needle occurs in the subject ignoring case; false without a subject.
bool subject_contains(const std::optional<std::string>& subject, std::string_view needle);

// ---- questions ----

// How fresh the mailboxes of one folder role are (a Gmail account: its one cursor).
StoreResult<core::ScopeFreshness> role_freshness(Connection& conn, std::string_view account_id,
                                                 std::string_view role);
StoreResult<core::MessageEvidence> query_evidence(Connection& conn, std::string_view account_id,
                                                  const core::EvidenceQuery& query,
                                                  std::int64_t now_ms);

}  // namespace orlin::store
