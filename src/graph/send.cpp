// Saving drafts (the message, its peeled and uploaded attachments, the retirement of the
// copy it supersedes) and sending them once under the send journal.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "graph/backend.h"
#include "graph/draft_payload.h"
#include "graph/drafts.h"
#include "graph/model.h"
#include "sending/confirmed_send.h"

namespace orlin::graph {

using core::ProviderError;
using core::json::Value;
using rest::HttpMethod;
using rest::graph::HttpRequest;
using rest::graph::TransportError;

namespace {

// A copy made by a save that had attachments to add after creation names how many file
// attachments the complete copy holds, so that a copy found again after a restart is sent
// only once that many are on the server.
constexpr std::string_view kAttachmentCountHeader = "X-Orlin-Draft-Attachments";
// The fewest resumes an upload may make, however few its chunks.
constexpr std::uint64_t kMinUploadResumes = 4;

std::optional<std::uint64_t> expected_attachments(const Value& message) {
  const auto* headers = array_member(message, "internetMessageHeaders");
  if (!headers) return std::nullopt;
  for (const auto& h : *headers) {
    const std::string* name = string_member(h, "name");
    const std::string* value = string_member(h, "value");
    if (!name || !value || !core::equals_ascii_ci(*name, kAttachmentCountHeader)) continue;
    std::uint64_t n = 0;
    if (value->empty() || value->size() > 6) return std::nullopt;
    for (char c : *value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

ProviderError incomplete_draft(std::string_view draft_id) {
  return ProviderError::remote(
      "cannot send draft '" + std::string(draft_id) +
      "': its attachments did not finish uploading \u2014 the last save is incomplete. Save the "
      "draft again before sending (fail-closed: will not send a message whose attachment set "
      "is incomplete).");
}

}  // namespace

void GraphBackend::bind_draft(const std::string& draft_id, BoundDraft binding) {
  std::lock_guard lock(drafts_mutex_);
  bound_drafts_.insert_or_assign(draft_id, std::move(binding));
}

core::ProviderOp<void> GraphBackend::post_inline_attachment(std::string graph_id, FilePart part) {
  CO_TRY_VOID(co_await post_create("/messages/" + url_encode(graph_id) + "/attachments",
                                   part.to_inline_json()));
  co_return Result<void, ProviderError>{};
}

core::ProviderOp<void> GraphBackend::put_one_upload_chunk(std::string url, std::string chunk,
                                                          std::uint64_t start, std::uint64_t end,
                                                          std::uint64_t total) {
  CO_TRY_VOID(validate_upload_session_url(url));
  auto request = HttpRequest::make(HttpMethod::Put, url).without_auth();
  request.raw_body = std::move(chunk);
  request = std::move(request).with_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                                std::to_string(end - 1) + "/" +
                                                                std::to_string(total));
  auto answer = co_await transport_->send(std::move(request));
  if (!answer) {
    if (answer.error().kind == TransportError::Kind::Auth)
      co_return fail(ProviderError::auth(answer.error().text));
    co_return fail(ProviderError::network(answer.error().text));
  }
  if (answer->status == 200 || answer->status == 201) co_return Result<void, ProviderError>{};
  co_return fail(ProviderError::remote(with_graph_error_detail(
      "Graph upload-session PUT HTTP " + std::to_string(answer->status), answer->body)));
}

core::ProviderOp<void> GraphBackend::put_upload_chunks(std::string url, std::string bytes) {
  const std::uint64_t total = bytes.size();
  // Every resume must move the upload past where the previous one stood, and the resumes
  // of one upload are bounded: a session that keeps answering the same offset after each
  // failure would otherwise have the chunks sent again for ever.
  const std::uint64_t chunks = (total + kUploadChunkSize - 1) / kUploadChunkSize;
  const std::uint64_t max_resumes = std::max<std::uint64_t>(kMinUploadResumes, chunks);
  std::uint64_t start = 0;
  bool resumed = false;
  std::uint64_t resumes = 0;
  std::optional<std::uint64_t> last_resume;
  while (start < total) {
    const std::uint64_t end = std::min<std::uint64_t>(start + kUploadChunkSize, total);
    auto put =
        co_await put_one_upload_chunk(url, bytes.substr(start, end - start), start, end, total);
    if (put) {
      start = end;
      resumed = false;
      continue;
    }
    if (resumed) co_return fail(std::move(put.error()));
    if (++resumes > max_resumes) {
      co_return fail(ProviderError::remote(
          "Graph upload session failed " + std::to_string(resumes) +
          " chunks \u2014 the upload was stopped (fail-closed: the attachment was not stored)"));
    }
    // One question to the session after a failed chunk: where it stands.
    CO_TRY_VOID(validate_upload_session_url(url));
    CO_TRY(auto response,
           co_await send_with_retry(HttpRequest::make(HttpMethod::Get, url).without_auth()));
    CO_TRY(auto answer, parse_json_response(response));
    auto next = parse_next_expected_start(answer);
    if (!next || *next > total) {
      co_return fail(ProviderError::remote(
          "Graph upload session resume did not return a usable nextExpectedRanges (fail-closed: "
          "will not re-send a chunk whose completion is unknown)"));
    }
    if (last_resume && *next <= *last_resume) {
      co_return fail(ProviderError::remote(
          "Graph upload session made no progress: after a failed chunk it asked again for "
          "offset " +
          std::to_string(*next) +
          " \u2014 the upload was stopped (fail-closed: the attachment was not stored)"));
    }
    last_resume = *next;
    start = *next;
    resumed = true;
  }
  co_return Result<void, ProviderError>{};
}

core::ProviderOp<void> GraphBackend::upload_file_attachment(std::string graph_id, FilePart part) {
  CO_TRY(auto session, co_await post_create(
                           "/messages/" + url_encode(graph_id) + "/attachments/createUploadSession",
                           part.attachment_item_json()));
  const std::string* raw = string_member(session, "uploadUrl");
  const std::string url = raw ? std::string(core::trim_white_space(*raw)) : std::string();
  if (url.empty()) {
    co_return fail(ProviderError::remote(
        "Graph createUploadSession response missing uploadUrl (fail-closed: will not pretend "
        "the attachment was stored)"));
  }
  CO_TRY_VOID(validate_upload_session_url(url));
  co_return co_await put_upload_chunks(url, std::move(part.bytes));
}

core::ProviderOp<bool> GraphBackend::confirmed_stamped_draft(std::string graph_id,
                                                             std::string draft_id) {
  auto drafts = co_await drafts_folder_id();
  if (!drafts) co_return false;
  auto verdict = co_await fresh_draft_read(std::move(graph_id), std::move(draft_id), *drafts);
  co_return verdict && verdict->kind == FreshDraftRead::Case::InDrafts;
}

std::string GraphBackend::next_save_mark() {
  return fmt::format("{:016x}{:016x}", save_nonces_.next_u64(), save_nonces_.next_u64());
}

core::ProviderOp<std::string> GraphBackend::create_draft_copy(std::string draft_id, Value message,
                                                              std::string save_mark) {
  auto created = co_await post_create("/messages", std::move(message));
  if (created) {
    const std::string* id = string_member(*created, "id");
    if (!id) {
      co_return fail(
          ProviderError::remote("Graph messages.create response missing the message id"));
    }
    co_return *id;
  }
  if (created.error().kind() == ProviderError::Kind::PreTransport ||
      created.error().kind() == ProviderError::Kind::Auth) {
    co_return fail(std::move(created.error()));
  }
  // The request may have made the copy before the answer was lost. Only a copy bearing this
  // save's own mark is that copy: any other stamped copy holds an earlier save's content.
  auto copies = co_await stamped_copies(draft_id, false);
  if (!copies) co_return fail(std::move(created.error()));
  std::erase_if(*copies, [&](const StampedCopy& c) { return c.save_mark != save_mark; });
  if (copies->size() == 1) co_return copies->front().graph_id;
  co_return fail(std::move(created.error()));
}

boost::asio::awaitable<void> GraphBackend::retire_stamped_copies(std::string draft_id,
                                                                 std::vector<std::string> ids) {
  for (const auto& id : ids) {
    auto confirmed = co_await confirmed_stamped_draft(id, draft_id);
    if (confirmed && *confirmed) {
      auto gone = co_await delete_ok("/messages/" + url_encode(id));
      (void)gone;  // a copy left behind is retired by the next save or send
    }
  }
}

core::ProviderOp<void> GraphBackend::save_draft(core::mail_task::SaveDraft task) {
  const std::string& draft_id = task.draft_id;
  // A copy without the stamp could be found again by nothing once the binding is gone (a
  // restart): an id the stamp cannot carry is refused before anything is asked of Graph.
  CO_TRY_VOID(sending::validate_draft_id(draft_id));
  // 1. Only the account's own address, its delegated mailbox or a send-as identity.
  std::optional<std::string> from;
  if (task.from_identity) {
    from = task.from_identity->email;
    CO_TRY(auto identities, co_await list_send_as_identities());
    bool allowed = (own_address_ && core::equals_ascii_ci(*own_address_, *from)) ||
                   (mailbox_ && core::equals_ascii_ci(*mailbox_, *from));
    for (const auto& i : identities)
      allowed = allowed || core::equals_ascii_ci(i.address.email, *from);
    if (!allowed) {
      co_return fail(ProviderError::auth("from_identity " + *from +
                                         " is not authorized for mailbox " +
                                         (mailbox_ ? *mailbox_ : std::string("(me)"))));
    }
  }
  // 2-4. The message, its sender and its stamp.
  CO_TRY(auto payload, graph_draft_from_rfc822(task.rfc822));
  if (!from && mailbox_) from = *mailbox_;
  if (from) {
    set_sorted_member(
        payload.message, "from",
        Value(Value::Object{{"emailAddress", Value(Value::Object{{"address", Value(*from)}})}}));
  }
  const bool extra_parts = !payload.peeled_parts.empty() || !payload.upload_parts.empty();
  if (extra_parts) {
    std::size_t inline_count = 0;
    if (const auto* a = array_member(payload.message, "attachments")) inline_count = a->size();
    Value::Array headers;
    headers.push_back(Value(
        Value::Object{{"name", Value(std::string(kAttachmentCountHeader))},
                      {"value", Value(std::to_string(inline_count + payload.peeled_parts.size() +
                                                     payload.upload_parts.size()))}}));
    set_sorted_member(payload.message, "internetMessageHeaders", Value(std::move(headers)));
  }
  const std::string save_mark = next_save_mark();
  {
    Value::Array headers;
    if (const auto* existing = array_member(payload.message, "internetMessageHeaders"))
      headers = *existing;
    headers.push_back(Value(Value::Object{{"name", Value(std::string(kDraftSaveHeader))},
                                          {"value", Value(save_mark)}}));
    set_sorted_member(payload.message, "internetMessageHeaders", Value(std::move(headers)));
  }
  stamp_graph_draft_id(payload.message, draft_id);

  // 5. After a restart the copy is known only by its stamp. Copies whose age cannot be told
  // bind nothing: this save supersedes them all and retires them below.
  if (!bound_draft(draft_id)) {
    CO_TRY(auto found, co_await lookup_draft_by_stamp(draft_id));
    if (found.kind == DraftStampLookup::Case::One) bind_draft(draft_id, {found.graph_id, false});
  }
  const std::optional<BoundDraft> earlier = bound_draft(draft_id);

  // 6-7. Create and bind.
  CO_TRY(auto new_id, co_await create_draft_copy(draft_id, std::move(payload.message), save_mark));
  bind_draft(draft_id, {new_id, extra_parts});

  // The attachments that could not travel inside the message. A failure leaves the copy
  // bound as pending, so it is not sent until a save completes.
  for (auto& part : payload.peeled_parts)
    CO_TRY_VOID(co_await post_inline_attachment(new_id, std::move(part)));
  for (auto& part : payload.upload_parts)
    CO_TRY_VOID(co_await upload_file_attachment(new_id, std::move(part)));
  if (extra_parts) {
    std::lock_guard lock(drafts_mutex_);
    auto it = bound_drafts_.find(draft_id);
    if (it != bound_drafts_.end() && it->second.graph_id == new_id)
      it->second.attachments_pending = false;
  }

  // Only now that the new copy is whole does the copy it supersedes go, together with any
  // stamped copy an interrupted save left; each only when confirmed to be this draft's
  // unsent copy in Drafts.
  std::vector<std::string> stale;
  if (earlier && earlier->graph_id != new_id) stale.push_back(earlier->graph_id);
  if (auto listed = co_await draft_ids_by_stamp(draft_id, false)) {
    for (auto& id : *listed) {
      if (id != new_id && std::find(stale.begin(), stale.end(), id) == stale.end())
        stale.push_back(std::move(id));
    }
  }
  co_await retire_stamped_copies(draft_id, std::move(stale));
  co_return Result<void, ProviderError>{};
}

core::ProviderOp<bool> GraphBackend::found_copy_is_complete(std::string graph_id) {
  CO_TRY(auto id, message_path_id(graph_id));
  CO_TRY(auto message, co_await get_json("/messages/" + id + "?$select=id,internetMessageHeaders"));
  const auto expected = expected_attachments(message);
  if (!expected) co_return true;
  CO_TRY(auto listing, co_await get_json("/messages/" + id + "/attachments?$select=id&$top=100"));
  const auto* rows = array_member(listing, "value");
  co_return rows && rows->size() >= *expected;
}

core::ProviderOp<sending::SendJournalPtr> GraphBackend::claim_send_journal(std::string draft_id) {
  sending::SendJournalPtr journal = co_await sending::current_send_journal();
  if (!journal) {
    co_return fail(ProviderError::pre_transport(
        "send_draft refused before Microsoft Graph was contacted: no send journal is current "
        "for draft '" +
        draft_id +
        "', so the send could not be recorded durably \u2014 nothing "
        "was sent"));
  }
  auto recorded = co_await journal->record_intent(draft_id, std::nullopt);
  if (!recorded) {
    co_return fail(ProviderError::pre_transport(
        "send_draft refused before Microsoft Graph was contacted: the send of draft '" + draft_id +
        "' could not be recorded durably (" + recorded.error() + ") \u2014 nothing was sent"));
  }
  if (*recorded) co_return fail(refuse_journaled_send(draft_id, **recorded));
  co_return journal;
}

boost::asio::awaitable<std::pair<GraphSendOutcome, std::optional<ProviderError>>>
GraphBackend::post_send_once(std::string graph_id) {
  auto request =
      HttpRequest::make(HttpMethod::Post, root_ + "/messages/" + url_encode(graph_id) + "/send");
  request.json_body = Value(Value::Object{});
  request = attach_immutable_id_prefer(std::move(request));
  auto answer = co_await transport_->send(std::move(request));
  const std::string tail =
      " \u2014 the message may ALREADY have been delivered, so it was NOT sent again. Check your "
      "Sent folder before sending it a second time.";
  if (!answer) {
    if (answer.error().kind == TransportError::Kind::Auth)
      co_return std::pair{GraphSendOutcome::Refused,
                          std::optional(ProviderError::auth(answer.error().text))};
    co_return std::pair{GraphSendOutcome::Uncertain,
                        std::optional(ProviderError::network(
                            "[send-uncertain] the send was not confirmed by Microsoft Graph (" +
                            answer.error().text + ")" + tail))};
  }
  if (send_outcome_is_uncertain(answer->status)) {
    co_return std::pair{GraphSendOutcome::Uncertain,
                        std::optional(ProviderError::network(
                            "[send-uncertain] " +
                            with_graph_error_detail("Graph did not confirm the send (HTTP " +
                                                        std::to_string(answer->status) + ")",
                                                    answer->body) +
                            tail))};
  }
  auto judged = check_mutation(*answer);
  if (judged) co_return std::pair{GraphSendOutcome::Accepted, std::optional<ProviderError>()};
  co_return std::pair{GraphSendOutcome::Refused, std::optional(std::move(judged.error()))};
}

boost::asio::awaitable<void> GraphBackend::settle_graph_journal(sending::SendJournalPtr journal,
                                                                std::string draft_id,
                                                                std::string graph_id,
                                                                GraphSendOutcome outcome) {
  auto warn = [&](std::string_view what, const std::string& error, std::string_view ending) {
    log_line(LogComponent::GraphWarn, "account=" + account_id_.text + " draft=" + draft_id +
                                          std::string(what) + error + std::string(ending));
  };
  switch (outcome) {
    case GraphSendOutcome::Accepted: {
      auto a = co_await journal->accepted(draft_id, "graph-draft:" + graph_id);
      if (!a) {
        warn(": Graph accepted the send but its durable record could not be marked accepted (",
             a.error(), "); it will not be sent again");
        co_return;
      }
      auto f = co_await journal->filed(draft_id, std::nullopt);
      if (!f) {
        warn(": the send was accepted but its durable record could not be marked filed (",
             f.error(), "); it will not be sent again");
        co_return;
      }
      auto p = co_await journal->draft_purged(draft_id);
      if (!p) {
        warn(
            ": the sent draft was consumed but its durable record could not drop the retained "
            "ref (",
            p.error(), ")");
      }
      co_return;
    }
    case GraphSendOutcome::Refused: {
      auto r = co_await journal->release(draft_id);
      if (!r) {
        warn(": Graph refused the send but its durable record could not be released (", r.error(),
             "); a retry will be refused as delivery-uncertain");
      }
      co_return;
    }
    case GraphSendOutcome::Uncertain:
      co_return;
  }
}

core::ProviderOp<void> GraphBackend::send_draft(std::string draft_id) {
  // 1. The copy to send: this run's binding, or the one stamped copy on the server.
  std::optional<BoundDraft> binding = bound_draft(draft_id);
  const bool bound = binding.has_value();
  if (!binding) {
    CO_TRY(auto found, co_await lookup_draft_by_stamp(draft_id));
    if (found.kind == DraftStampLookup::Case::Ambiguous)
      co_return fail(ambiguous_draft_error(draft_id));
    if (found.kind == DraftStampLookup::Case::None) {
      // An accepted send leaves no copy in Drafts: its record says what happened.
      if (sending::SendJournalPtr journal = co_await sending::current_send_journal()) {
        auto record = co_await journal->lookup(draft_id);
        if (record && *record) co_return fail(refuse_journaled_send(draft_id, **record));
      }
      co_return fail(ProviderError::not_found("no saved Graph draft for '" + draft_id +
                                              "' \u2014 call SaveDraft first (or it was already "
                                              "sent)"));
    }
    // Copies an interrupted save left behind hold older content: the newest save's copy is
    // the draft, and the others go once confirmed to be this draft's unsent copies.
    if (!found.older.empty()) co_await retire_stamped_copies(draft_id, found.older);
    // Made by an earlier run: complete only when every attachment it names is there.
    CO_TRY(auto complete, co_await found_copy_is_complete(found.graph_id));
    binding = BoundDraft{found.graph_id, !complete};
    bind_draft(draft_id, *binding);
  }
  // 2. Never a copy whose attachments are not all stored.
  if (binding->attachments_pending) co_return fail(incomplete_draft(draft_id));
  if (root_.empty() || binding->graph_id.empty() || binding->graph_id == "." ||
      binding->graph_id == "..") {
    co_return fail(ProviderError::pre_transport(
        "send_draft refused before Microsoft Graph was contacted: draft '" + draft_id +
        "' has no addressable Graph copy \u2014 nothing was sent"));
  }
  if (bound) {
    // A copy an earlier save of this run could not retire holds older content: the bound
    // copy is the draft, and the others go once confirmed to be this draft's unsent copies.
    if (auto listed = co_await draft_ids_by_stamp(draft_id, false)) {
      std::erase(*listed, binding->graph_id);
      if (!listed->empty()) co_await retire_stamped_copies(draft_id, std::move(*listed));
    }
  }
  // 3. The journal first: an earlier send of this draft is never repeated.
  auto claimed = co_await claim_send_journal(draft_id);
  if (!claimed) {
    // Graph accepted this draft before a restart (the journal's only NotFound), and the host
    // saved it again to retry the send it never heard the end of: that copy is the sent
    // message's and does not stay in Drafts.
    if (claimed.error().kind() == ProviderError::Kind::NotFound) {
      co_await retire_stamped_copies(draft_id, {binding->graph_id});
      std::lock_guard lock(drafts_mutex_);
      bound_drafts_.erase(draft_id);
    }
    co_return fail(std::move(claimed).error());
  }
  sending::SendJournalPtr journal = std::move(*claimed);
  // 4-5. One request, then the record of what it did.
  auto [outcome, error] = co_await post_send_once(binding->graph_id);
  co_await settle_graph_journal(journal, draft_id, binding->graph_id, outcome);
  // 6. The binding ends with an accepted send; otherwise the journal guards the next try.
  if (outcome == GraphSendOutcome::Accepted) {
    std::lock_guard lock(drafts_mutex_);
    bound_drafts_.erase(draft_id);
    co_return Result<void, ProviderError>{};
  }
  co_return fail(std::move(*error));
}

}  // namespace orlin::graph
