// Draft discard: a draft's server copies and local rows are deleted only when no send of
// it is unsettled, because the Drafts copy of a message handed to a server may be the only
// copy of what was sent.
#include <fmt/format.h>

#include "account/account_runtime.h"
#include "account/store_send_journal.h"
#include "account/task_execution.h"
#include "core/log.h"
#include "core/protocol/events.h"
#include "writer/store_jobs_send.h"

namespace orlin::account {

namespace jobs = writer::store_jobs;
using core::ProviderError;

namespace {

// Only for exits before the provider is called, since each text built here ends by promising that
// nothing was deleted.
ProviderError refused(std::string_view reason) {
  return ProviderError::unsupported(
      fmt::format("discard_draft refused: {} \u2014 nothing was deleted", reason));
}

}  // namespace

// Runs in three stages: the journal gate, the server delete, then local clean-up. Until the server
// delete succeeds, every failure is returned to the caller; after it, local failures are only
// logged and the result is still success, because the server copies are already gone.
boost::asio::awaitable<Result<void, ProviderError>> AccountRuntime::discard_draft(
    std::string draft_id, const writer::EventSink& sink) {
  // The gate reads the journal and never writes it.
  if (!store) co_return fail(refused("this engine has no send journal to check the draft against"));
  auto record = co_await jobs::discard_gate(*store, draft_id);
  // An unreadable record refuses the discard, while an empty one passes the gate: no record means
  // there is no send to protect.
  if (!record) {
    co_return fail(refused(fmt::format("the send record of draft '{}' could not be read ({})",
                                       draft_id, record.error().display())));
  }
  bool purge = false;
  if (*record) {
    // The lookup above takes only the draft id, so the account has to be compared here.
    if ((*record)->account_id != account_id()) {
      co_return fail(
          refused(fmt::format("draft '{}' has a send record under another account", draft_id)));
    }
    switch (send_record_state(**record)) {
      case sending::SendRecordState::Submitted:
        co_return fail(refused(
            "a send of this draft is in progress or its delivery is unconfirmed, so its Drafts "
            "copy is kept (check Sent first)"));
      case sending::SendRecordState::Accepted:
      case sending::SendRecordState::FilingFailed:
        co_return fail(refused(
            "this draft was sent and its Drafts copy is the only copy of the sent message until "
            "it is filed in Sent"));
      case sending::SendRecordState::Filed:
        break;
      // Discarding is allowed as for Filed, but the retained bytes still have to be dropped, and
      // only once the server delete has succeeded.
      case sending::SendRecordState::FiledRetained:
        purge = true;
        break;
    }
  }

  auto deleted = co_await provider->discard_draft(draft_id);
  // Only a missing connection earns a second try, and just one: any other error, or a second
  // failure, is returned below with local state untouched.
  if (!deleted && is_not_connected(deleted.error())) {
    auto reconnected = co_await connect_journaled();
    if (!reconnected) co_return reconnected;
    deleted = co_await provider->discard_draft(draft_id);
  }
  if (!deleted) co_return fail(std::move(deleted).error());

  saved_draft_digests.erase(draft_id);
  if (purge) {
    if (auto p = co_await jobs::drop_retained_bytes(*store, draft_id); !p) {
      log_line(LogComponent::Engined,
               fmt::format("draft {} discarded but its filed send record could not be updated "
                           "({}); the next reconcile settles it",
                           draft_id, p.error().display()));
    }
  }
  // With no ids returned there are no rows to remove, so the thread view stays as it is and no
  // delta is sent.
  if (!deleted->empty()) {
    auto rows = co_await jobs::remove_discarded_rows(*store, account_id(), std::move(*deleted));
    if (!rows) {
      log_line(LogComponent::Engined,
               fmt::format("discarded draft's server copies are gone but its local rows could not "
                           "be removed for {} ({}); the next sync removes them",
                           account_id(), rows.error().display()));
    } else {
      // Must come before the delta, which moves the headers and removed threads out of `rows`.
      threads.apply_local({}, rows->headers, rows->removed.removed_threads);
      // A delta carries a cursor, so without a template the thread view is updated but the host is
      // not told here.
      if (cursor_template) {
        sink.emit(core::engine_event::Delta{summary.account_id,
                                            {},
                                            std::move(rows->headers),
                                            std::move(rows->removed.removed_threads),
                                            *cursor_template});
      }
    }
  }
  co_return Result<void, ProviderError>();
}

}  // namespace orlin::account
