// The confirmed send rail: a draft is sent only with a confirmation token whose digest is
// the digest of the bytes saved for it through this runtime, and a confirmed replacement
// of an uncertain send is checked against its job and re-saved before it goes. A draft the
// send journal already holds is answered from its record by the backend, which never hands
// it over again.
#include <fmt/format.h>

#include "account/account_runtime.h"
#include "account/send_confirmation.h"
#include "account/send_later.h"
#include "account/task_execution.h"
#include "core/log.h"
#include "writer/store_jobs_send.h"

namespace orlin::account {

namespace mt = core::mail_task;
namespace jobs = writer::store_jobs;
using core::ProviderError;

namespace {
ProviderError store_error(const store::StoreError& e) { return ProviderError::store(e.display()); }

// Whether the account's send journal holds a record of the draft. A record that cannot be
// read counts as none: the send is then refused as before, with nothing sent.
boost::asio::awaitable<bool> journaled_here(const writer::StoreWriter& store, std::string draft_id,
                                            std::string account_id) {
  auto record = co_await jobs::read_send_record(store, std::move(draft_id));
  co_return record && *record && (*record)->account_id == account_id;
}
}  // namespace

Result<std::string, ProviderError> confirmed_send_digest(std::string_view token) {
  auto digest = confirmed_content_digest(token);
  if (!digest) {
    return fail(ProviderError::unsupported(
        fmt::format("send_draft refused: {} \u2014 nothing was sent", digest.error())));
  }
  if (!*digest) {
    return fail(ProviderError::unsupported(
        "send_draft refused: the confirmation carries no confirmed-content digest (`;sha256=`), "
        "so the bytes to send cannot be bound to what was confirmed \u2014 nothing was sent; "
        "confirm the send again"));
  }
  return std::move(**digest);
}

boost::asio::awaitable<Result<void, ProviderError>> AccountRuntime::execute_unqueued(
    core::MailTask task, const writer::EventSink& sink, TaskOrigin origin) {
  if (auto* save = std::get_if<mt::SaveDraft>(&task)) {
    const std::string draft = save->draft_id;
    store::SavedSendCopy copy{save->rfc822, save->from_identity};
    const std::string digest = send_content_digest(save->rfc822);
    saved_draft_digests.erase(draft);
    if (store) {
      // A new save of a draft that was never sent drops the copy of its older bytes.
      auto dropped = co_await jobs::drop_copy_unless_recorded(*store, draft, account_id());
      if (!dropped) co_return fail(store_error(dropped.error()));
    }
    auto saved = co_await execute_remote_with_safety_net(std::move(task), sink);
    if (!saved) co_return saved;
    if (store) {
      auto kept = co_await jobs::save_send_copy(*store, account_id(), draft, std::move(copy));
      if (!kept) co_return fail(store_error(kept.error()));
    }
    saved_draft_digests[draft] = digest;
    co_return Result<void, ProviderError>();
  }

  if (auto* send = std::get_if<mt::SendDraft>(&task)) {
    const std::string draft = send->draft_id;
    bool replacement = false;
    if (store) {
      auto prepared = co_await prepare_resend(draft, send->intent, sink);
      if (!prepared) co_return fail(std::move(prepared).error());
      replacement = *prepared;
    }
    auto confirmed = confirmed_send_digest(send->intent);
    if (!confirmed) co_return fail(std::move(confirmed).error());
    const auto saved = saved_draft_digests.find(draft);
    if (saved == saved_draft_digests.end() || saved->second != *confirmed) {
      // A draft that was already handed over (by its scheduled send, say, between the host's
      // save of an edit and this send) is answered by its send record: the backend refuses it
      // from the journal before anything is handed over, where asking for a new save would
      // only have the edit discarded by the send after it.
      if (store && co_await journaled_here(*store, draft, account_id())) {
        co_return co_await execute_remote_with_safety_net(std::move(task), sink);
      }
    }
    if (saved == saved_draft_digests.end()) {
      co_return fail(ProviderError::unsupported(fmt::format(
          "send_draft refused: draft '{}' has no saved copy in this engine session to check "
          "against the confirmed content \u2014 nothing was sent; save and confirm it again",
          draft)));
    }
    if (saved->second != *confirmed) {
      co_return fail(ProviderError::unsupported(fmt::format(
          "send_draft refused: the bytes saved for draft '{}' are not the bytes that were "
          "confirmed (confirmed-content digest mismatch) \u2014 nothing was sent",
          draft)));
    }
    // A host's send never races the draft's scheduled send being carried out. Only an
    // accepted send replaces the scheduled one: a send refused here or by the backend (from
    // the send journal, say) leaves the schedule standing.
    const bool supersedes = origin == TaskOrigin::Host && opqueue;
    if (supersedes) {
      auto in_flight = send_later_in_flight(*opqueue, account_id(), draft);
      if (!in_flight) {
        co_return fail(ProviderError::store(
            fmt::format("could not check the scheduled send for draft '{}' ({}); nothing was sent",
                        draft, in_flight.error().display())));
      }
      if (*in_flight) {
        co_return fail(ProviderError::unsupported(
            fmt::format("a scheduled send of draft '{}' is already in flight; a second send was "
                        "not started",
                        draft)));
      }
    }
    auto sent = co_await execute_remote_with_safety_net(std::move(task), sink);
    if (sent && supersedes) {
      // Nothing claims a send while this account task is busy with this one.
      if (auto superseded = supersede_send_later(*opqueue, account_id(), draft); !superseded) {
        log_line(LogComponent::Engined,
                 fmt::format("the scheduled send of draft '{}' could not be withdrawn after the "
                             "draft was sent ({}); the send journal refuses it when it falls due",
                             draft, superseded.error().display()));
      }
    }
    if (replacement) {
      auto finished = co_await finish_resend(draft);
      if (!finished) {
        const std::string f = finished.error().text();
        log_line(LogComponent::Engined,
                 fmt::format("replacement {} queue cleanup failed: {}", draft, f));
        if (!sent) {
          co_return fail(ProviderError::store(fmt::format(
              "{}; replacement queue cleanup failed ({}). The replacement may remain queued; "
              "check Sent before sending again.",
              sent.error().text(), f)));
        }
      }
    }
    // A second send of the draft needs a new save and a new confirmation.
    if (sent) saved_draft_digests.erase(draft);
    co_return sent;
  }

  co_return co_await execute_remote_with_safety_net(std::move(task), sink);
}

boost::asio::awaitable<Result<bool, ProviderError>> AccountRuntime::prepare_resend(
    std::string draft_id, std::string intent, const writer::EventSink& sink) {
  auto open = co_await store->with_store(
      [account = account_id()](store::MailStore& s) { return s.pending_resends(account); });
  if (!open) co_return fail(store_error(open.error()));
  const store::ResendJob* job = nullptr;
  for (const auto& j : *open) {
    if (j.draft_id == draft_id) {
      job = &j;
      break;
    }
  }
  if (!job) co_return false;

  auto record = co_await jobs::read_send_record(*store, draft_id);
  if (!record) co_return fail(store_error(record.error()));
  if (*record) {
    auto finished = co_await finish_resend(draft_id);
    if (!finished) co_return fail(std::move(finished).error());
    co_return fail(ProviderError::unsupported(
        "Replacement already attempted; check Sent. It was not sent again."));
  }
  if (job->confirmation_expired(wall_ms(*clock))) {
    auto r = co_await refuse_resend(draft_id,
                                    "Resend confirmation expired or its time is unavailable; "
                                    "needs re-confirmation. Nothing was sent.");
    co_return fail(std::move(r).error());
  }
  auto token_digest = confirmed_content_digest(intent);
  const bool bound = intent == job->intent && token_digest && *token_digest &&
                     **token_digest == send_content_digest(job->copy.rfc822);
  if (!bound) {
    auto r = co_await refuse_resend(draft_id, "replacement confirmation mismatch; record kept");
    co_return fail(std::move(r).error());
  }
  auto unchanged = co_await jobs::resend_source_unchanged(*store, job->source);
  if (!unchanged) co_return fail(store_error(unchanged.error()));
  if (!*unchanged) {
    auto r = co_await refuse_resend(
        draft_id,
        "Original send changed; replacement cancelled. Check Sent before confirming again.");
    co_return fail(std::move(r).error());
  }
  const store::SavedSendCopy copy = job->copy;
  auto resaved = co_await execute_remote_with_safety_net(
      mt::SaveDraft{draft_id, copy.rfc822, copy.from_identity}, sink);
  if (!resaved) {
    auto recorded = co_await fail_resend(draft_id, resaved.error().text());
    if (!recorded) co_return fail(std::move(recorded).error());
    co_return fail(std::move(resaved).error());
  }
  const std::string digest = send_content_digest(copy.rfc822);
  auto kept = co_await jobs::save_copy_unless_recorded(*store, draft_id, account_id(), copy);
  if (!kept) {
    auto recorded = co_await fail_resend(draft_id, kept.error().display());
    if (!recorded) co_return fail(std::move(recorded).error());
    co_return fail(store_error(kept.error()));
  }
  saved_draft_digests[draft_id] = digest;
  co_return true;
}

}  // namespace orlin::account
