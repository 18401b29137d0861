#pragma once
// The helpers the sync side of an account runtime shares with the account loop and with
// its own parts: reachability and authentication texts, copies of provider errors, the
// answer to a failed urgent fetch, the facts local rules test, the class word of a failed
// folder discovery, and the stored form of the headers a `delta` event carries.
//
// The operations themselves are members of `AccountRuntime` (account_runtime.h, the sync
// section), each defined in the source file of its concern. Pure functions unless noted.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/events.h"
#include "core/provider/cursor.h"
#include "core/provider/error.h"
#include "core/provider/model.h"
#include "core/rules/local_rule.h"
#include "writer/store_writer.h"

namespace orlin::account {

// How many local-rule retries may be owed at once; older ones are dropped with a report.
inline constexpr std::size_t kLocalRuleBacklogCap = 500;

// True exactly for a Network error whose text says the token refresh could not reach the
// sign-in server.
bool is_refresh_unreachable(const core::ProviderError& error);

// "Can’t reach Google to refresh your sign-in (offline or a slow connection) — retrying
// automatically; <attempts> attempts so far (<error's display text>)".
std::string refresh_unreachable_message(std::uint32_t attempts, const core::ProviderError& error);

// The same kind with the same text (errors are move-only; a cycle keeps a copy of the
// first authentication failure while it goes on).
core::ProviderError clone_provider_error(const core::ProviderError& error);

// The failed answer to an urgent fetch: `task_result` {request_id, ok false, kind word +
// ": " + display text}, the kind word being auth_required, offline (Network and
// PreTransport), not_found, or error.
core::EngineEvent fetch_thread_failure(std::uint64_t request_id, const core::ProviderError& error);

// The facts local rules test for the messages of a persisted chunk, in message order: every
// message when the chunk's mailbox is the inbox, otherwise only those labelled inbox.
std::vector<core::LocalMessageFacts> collect_local_rule_facts(
    const std::vector<core::Message>& messages, bool inbox_mailbox);

// The word a failed folder discovery is recorded under ("auth", "network", "remote",
// "cursor_invalid", "not_found", "unsupported", "store", "pre_transport", "certificate").
std::string_view error_class_word(core::ProviderError::Kind kind);

// The headers to put in a `delta` event: each in the form the store holds after the merge
// (labels, counts and flags), read back in one store job, in input order; a header the
// store does not hold stays as given. The given headers unchanged when the list is empty,
// the cursor is a Gmail one, or there is no store; also when the read fails, after one
// line on standard error. Never fails. Awaited by the account task that owns the inputs.
boost::asio::awaitable<std::vector<core::ThreadHeader>> stored_wire_headers(
    std::vector<core::ThreadHeader> headers, std::string account_id, core::SyncCursor cursor,
    std::optional<writer::StoreWriter> store);

}  // namespace orlin::account
