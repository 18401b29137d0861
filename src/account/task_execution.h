#pragma once
// Free helpers of task execution and the confirmed send rail, beside the `AccountRuntime`
// operations that use them (declared with the runtime).

#include <string>
#include <string_view>

#include "core/provider/error.h"
#include "core/provider/task.h"
#include "core/result.h"

namespace orlin::account {

// The provider lost its session: an Auth error whose text says "not connected".
bool is_not_connected(const core::ProviderError& error);

// The digest a send's confirmation token binds, or the refusal (Unsupported) for a token
// without a digest or with a malformed one. Nothing is sent on a refusal.
Result<std::string, core::ProviderError> confirmed_send_digest(std::string_view token);

// The verdict on a send whose provider call failed because the mailbox connection was
// lost: it may have been delivered, so it is marked uncertain and never repeated.
core::ProviderError uncertain_after_lost_session(const core::mail_task::SendDraft& task,
                                                 const core::ProviderError& error);

inline constexpr std::string_view kNoJournalRefusal =
    "send_draft refused: this engine has no send journal to record the send in, so it could "
    "not be protected against a second delivery \u2014 nothing was sent";

}  // namespace orlin::account
