#pragma once
// Engine drafts on the Graph side: the stamp that marks every server copy of an engine
// draft ("X-Orlin-Draft-Id" in the message's internetMessageHeaders), the verdicts of
// looking copies up by stamp and of reading one copy afresh, the binding of a draft to its
// latest copy, and the pure pieces of the send path (upload-session URLs and offsets, the
// classification of a send answer).
//
// A copy is deleted only when a fresh read proves it is this draft's unsent copy in
// Drafts; a send is handed to Graph at most once per journal record.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/provider/error.h"
#include "core/result.h"
#include "sending/send_journal.h"

namespace orlin::graph {

inline constexpr std::string_view kDraftStampHeader = "X-Orlin-Draft-Id";
// Each save's copy also carries a mark of that save: a random nonce (32 lowercase hex digits)
// that only the save which drew it knows the meaning of. It tells a save its own copy from
// copies earlier saves left behind. The header travels with the sent message to every
// recipient, so it holds nothing of the save's time, content or recipients; a draft's copies
// are ordered by age by the server's creation time instead.
inline constexpr std::string_view kDraftSaveHeader = "X-Orlin-Draft-Save";
inline constexpr std::size_t kUploadChunkSize = 3'145'728;
// The domains under which Graph hands out attachment upload sessions.
inline constexpr std::string_view kUploadSessionDomains[] = {
    "outlook.office.com", "outlook.office365.com", "outlook.live.com", "graph.microsoft.com"};

// An engine draft bound to the Graph message of its latest copy. A pending binding has
// attachments that were not all stored yet and is never sent.
struct BoundDraft {
  std::string graph_id;
  bool attachments_pending = false;
  bool operator==(const BoundDraft&) const = default;
};

// One server copy carrying a draft's stamp, with its save mark (empty when it has none) and
// the server's "createdDateTime" of it (none when absent or unreadable).
struct StampedCopy {
  std::string graph_id;
  std::string save_mark;
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> created;
  bool operator==(const StampedCopy&) const = default;
};

// One: the newest copy by creation time, the others in `older` (to be retired). Ambiguous
// when the newest cannot be told: two or more copies of which one has no creation time, or
// whose two newest were made at the same time.
struct DraftStampLookup {
  enum class Case : std::uint8_t { None, One, Ambiguous };
  Case kind = Case::None;
  std::string graph_id;            // for One
  std::vector<std::string> older;  // for One
  bool operator==(const DraftStampLookup&) const = default;
};

struct FreshDraftRead {
  enum class Case : std::uint8_t { Gone, NotOurs, InDrafts, OutsideDrafts, Unconfirmed };
  enum class InDraftsAnswer : std::uint8_t { Yes, No, Unreadable };
  Case kind = Case::Gone;
  InDraftsAnswer in_drafts = InDraftsAnswer::Unreadable;  // for Unconfirmed
  bool operator==(const FreshDraftRead&) const = default;
};

enum class GraphSendOutcome : std::uint8_t { Accepted, Refused, Uncertain };

// 1 to 128 characters of ASCII letters, digits, "+", "-", ".", ":" and "_".
bool graph_draft_id_stampable(std::string_view draft_id);
// Replaces any stamp of `message` with the stamp of `draft_id` (at the end of the
// headers); no effect for an unstampable id.
void stamp_graph_draft_id(core::json::Value& message, std::string_view draft_id);
bool draft_stamp_matches(const core::json::Value& message, std::string_view draft_id);
// The value of the save-mark header; empty when there is none.
std::string draft_save_mark(const core::json::Value& message);
// The newest-first verdict on a draft's stamped copies.
DraftStampLookup judge_stamped_copies(std::vector<StampedCopy> copies);
core::ProviderError ambiguous_draft_error(std::string_view draft_id);

// The verdict on one fresh read of a copy (the answer of
// "/messages/{id}?$select=id,isDraft,parentFolderId,internetMessageHeaders").
FreshDraftRead classify_fresh_draft(const core::json::Value& message, std::string_view draft_id,
                                    std::string_view drafts_folder_id);

// Upload URLs: https on port 443 on a Microsoft service domain, without user information.
Result<void, core::ProviderError> validate_upload_session_url(std::string_view url);
// The first offset of "nextExpectedRanges"; none when absent or unreadable.
std::optional<std::uint64_t> parse_next_expected_start(const core::json::Value& answer);
// 408, 429 and every 5xx: the send may have happened.
bool send_outcome_is_uncertain(std::uint16_t status);
// The refusal of a send whose key already has a journal record in `state`: handed over
// with no known outcome (Submitted), or accepted in any later state.
core::ProviderError refuse_journaled_send(std::string_view draft_id,
                                          sending::SendRecordState state);

}  // namespace orlin::graph
