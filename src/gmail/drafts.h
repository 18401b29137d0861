#pragma once
// The pure pieces of Gmail drafts and sends: finding the engine's draft id stamped into a
// Gmail draft, judging the one drafts.send answer, and the refusals of a send that the
// journal already holds.
//
// A drafts.send is made once. Its answer decides the journal: success is accepted, filed
// and purged; a definite refusal releases the record; anything that may have reached Gmail
// stays recorded and every later send of that draft is refused with "[send-uncertain]".
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/provider/error.h"
#include "core/result.h"
#include "rest/gmail_http.h"
#include "sending/send_journal.h"

namespace orlin::gmail {

inline constexpr std::string_view kSendUncertainMarker = "[send-uncertain]";
inline constexpr std::string_view kRetainedDraftPrefix = "gmail-draft:";

// One Gmail draft found by its stamp.
struct StampedDraft {
  std::string draft_id;                   // the Gmail draft id
  std::optional<std::string> message_id;  // the Gmail message id of the draft's message
  bool operator==(const StampedDraft&) const = default;
};

// The first non-blank X-Orlin-Draft-Id value (trimmed) of the draft's message headers.
std::optional<std::string> draft_id_stamp(const core::json::Value& draft);
// "/message/id" trimmed, when not empty.
std::optional<std::string> draft_message_id(const core::json::Value& draft);

// The detail of an uncertain send with a '-' after the first character of every match of
// the words that would otherwise read as a transient failure to a retrying caller.
std::string defuse_transient_words(std::string_view detail);
core::ProviderError send_outcome_unknown(std::string_view gmail_id, std::string_view detail);
Result<void, core::ProviderError> classify_send_outcome(
    std::string_view gmail_id,
    const Result<rest::gmail::HttpResponse, rest::gmail::TransportError>& result);
// Whether the display text carries the "[send-uncertain]" marker.
bool send_is_uncertain(const core::ProviderError& error);
// The refusal of a draft whose journal record already exists.
core::ProviderError refuse_journaled_send(std::string_view draft_id,
                                          sending::SendRecordState state);

}  // namespace orlin::gmail
