// Drafts and the send made exactly once. The engine names a draft by its own id, stamped
// into the message as X-Orlin-Draft-Id; Gmail names it by a draft id of its own. The
// binding between the two lives in memory; after a restart a draft is found again by its
// stamp. Every send runs under the account's send journal: the intent is recorded before
// the one drafts.send request, and an outcome that cannot be proven keeps the record so
// that the draft is never handed to Gmail a second time.

#include <set>
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "gmail/backend.h"
#include "gmail/codecs.h"
#include "gmail/drafts.h"
#include "gmail/model.h"
#include "sending/confirmed_send.h"

namespace orlin::gmail {

using core::ProviderError;
using core::json::Value;
using rest::gmail::HttpRequest;
using rest::gmail::HttpResponse;
using rest::gmail::TransportError;
using sending::SendRecordState;

namespace {

constexpr std::string_view kStampHeader = sending::kDraftIdHeader;
// Drafts of an account listed at most, 100 to a page: a listing that does not end by then
// is not trusted to have shown every stamped draft.
constexpr std::size_t kDraftListPages = 100;

// Every case-insensitive, non-overlapping match of `word` with '-' after its first byte.
std::string break_word(std::string_view text, std::string_view word) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text.size() - at >= word.size() &&
        core::equals_ascii_ci(text.substr(at, word.size()), word)) {
      out.push_back(text[at]);
      out.push_back('-');
      out.append(text.substr(at + 1, word.size() - 1));
      at += word.size();
    } else {
      out.push_back(text[at++]);
    }
  }
  return out;
}

std::string journal_warning(const std::string& account, const std::string& draft,
                            std::string_view what) {
  return "account=" + account + " draft=" + draft + ": " + std::string(what);
}

}  // namespace

std::optional<std::string> draft_id_stamp(const Value& draft) {
  const Value* headers = pointer(draft, "/message/payload/headers");
  const auto* list = headers ? headers->as_array() : nullptr;
  if (!list) return std::nullopt;
  for (const auto& h : *list) {
    const std::string* name = string_member(h, "name");
    if (!name || name->size() != kStampHeader.size() ||
        !core::equals_ascii_ci(*name, kStampHeader)) {
      continue;
    }
    const std::string* value = string_member(h, "value");
    if (!value) continue;
    std::string trimmed(core::trim_white_space(*value));
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

std::optional<std::string> draft_message_id(const Value& draft) {
  const Value* id = pointer(draft, "/message/id");
  const std::string* text = id ? id->as_string() : nullptr;
  if (!text) return std::nullopt;
  std::string trimmed(core::trim_white_space(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string defuse_transient_words(std::string_view detail) {
  std::string out(detail);
  for (std::string_view word : {"timeout", "temporar", "429", "503", "502", "500", "unavailable"}) {
    out = break_word(out, word);
  }
  return out;
}

ProviderError send_outcome_unknown(std::string_view gmail_id, std::string_view detail) {
  return ProviderError::network(
      "[send-uncertain] send outcome unknown: the send of Gmail draft '" + std::string(gmail_id) +
      "' was interrupted before Gmail's reply was read, so the message MAY already have been "
      "delivered. It has NOT been retried automatically \u2014 check the Sent folder before "
      "sending again (" +
      defuse_transient_words(detail) + ")");
}

Result<void, ProviderError> classify_send_outcome(
    std::string_view gmail_id, const Result<HttpResponse, TransportError>& result) {
  if (!result) {
    const TransportError& e = result.error();
    switch (e.kind) {
      case TransportError::Kind::Network:
        return fail(ProviderError::network(
            "the send never reached Gmail \u2014 nothing was sent (" + e.text + ")"));
      case TransportError::Kind::Auth:
        return fail(ProviderError::auth(e.text));
      case TransportError::Kind::Indeterminate:
        return fail(send_outcome_unknown(gmail_id, e.text));
    }
  }
  const std::uint16_t status = result->status;
  if (status >= 200 && status <= 299) return {};
  if (status == 401) return fail(ProviderError::auth("Gmail returned 401"));
  if (status == 404) {
    return fail(ProviderError::not_found(
        "Gmail returned 404 for drafts.send \u2014 the draft is gone (already sent, or deleted "
        "in the Gmail UI); nothing was sent by this attempt"));
  }
  if (status >= 400 && status <= 499) {
    return fail(ProviderError::remote("Gmail refused the send with HTTP " + std::to_string(status) +
                                      " before dispatching it \u2014 nothing was sent"));
  }
  return fail(send_outcome_unknown(gmail_id, "Gmail answered HTTP " + std::to_string(status)));
}

bool send_is_uncertain(const ProviderError& error) {
  return error.text().find(kSendUncertainMarker) != std::string::npos;
}

ProviderError refuse_journaled_send(std::string_view draft_id, SendRecordState state) {
  switch (state) {
    case SendRecordState::Submitted:
      return ProviderError::network(
          "[send-uncertain] draft '" + std::string(draft_id) +
          "' was handed to Gmail earlier and Orlin never learned whether it was accepted, so it "
          "will NOT be sent again automatically \u2014 check Sent, and if it did not arrive "
          "confirm a resend");
    case SendRecordState::Accepted:
    case SendRecordState::FilingFailed:
    case SendRecordState::Filed:
    case SendRecordState::FiledRetained:
      break;
  }
  return ProviderError::not_found("draft '" + std::string(draft_id) +
                                  "' was already sent (Gmail accepted it); Orlin will not send "
                                  "it again");
}

std::optional<std::string> GmailBackend::bound_draft(const std::string& draft_id) {
  std::lock_guard lock(mutex_);
  auto it = draft_ids_.find(draft_id);
  if (it == draft_ids_.end()) return std::nullopt;
  return it->second;
}

void GmailBackend::bind_draft(const std::string& draft_id, const std::string& gmail_id) {
  std::lock_guard lock(mutex_);
  draft_ids_[draft_id] = gmail_id;
}

void GmailBackend::forget_draft(const std::string& draft_id) {
  std::lock_guard lock(mutex_);
  draft_ids_.erase(draft_id);
}

core::ProviderOp<std::vector<StampedDraft>> GmailBackend::stamped_drafts(std::string draft_id,
                                                                         Strictness strictness) {
  std::vector<StampedDraft> found;
  std::optional<std::string> token;
  std::set<std::string> seen_tokens;
  for (std::size_t pages = 1;; ++pages) {
    std::string path = "/drafts";
    if (token) path += "?pageToken=" + url_encode(*token);
    auto page = co_await get_json(std::move(path));
    if (!page) {
      if (page.error().kind() != ProviderError::Kind::NotFound)
        co_return fail(std::move(page).error());
      if (strictness == Strictness::Lenient) break;
      co_return fail(ProviderError::remote(
          "could not list Gmail drafts to find draft '" + draft_id + "' (" + page.error().detail() +
          ") \u2014 cannot confirm it is gone, so nothing was deleted"));
    }
    if (const auto* drafts = array_member(*page, "drafts")) {
      for (const auto& d : *drafts) {
        const std::string* id = string_member(d, "id");
        if (!id) continue;
        std::optional<std::string> message_id = draft_message_id(d);
        std::optional<std::string> stamp = draft_id_stamp(d);
        if (!stamp) {
          CO_TRY(auto meta, co_await get_json(
                                "/drafts/" + url_encode(*id) +
                                "?format=metadata&metadataHeaders=" + std::string(kStampHeader)));
          stamp = draft_id_stamp(meta);
          if (!message_id) message_id = draft_message_id(meta);
        }
        if (stamp && *stamp == draft_id) found.push_back({*id, std::move(message_id)});
      }
    }
    const std::string* next = string_member(*page, "nextPageToken");
    if (!next || next->empty()) break;
    if (!seen_tokens.insert(*next).second) {
      co_return fail(
          ProviderError::remote("Gmail drafts.list returned a non-advancing pageToken after " +
                                std::to_string(pages) + " page(s)"));
    }
    if (pages >= kDraftListPages) {
      co_return fail(ProviderError::remote("Gmail drafts.list did not end after " +
                                           std::to_string(pages) + " pages"));
    }
    token = *next;
  }
  co_return found;
}

core::ProviderOp<std::string> GmailBackend::relocate_saved_draft(std::string draft_id) {
  CO_TRY(auto found, co_await stamped_drafts(draft_id, Strictness::Lenient));
  if (found.empty()) {
    co_return fail(ProviderError::not_found("no saved Gmail draft for '" + draft_id +
                                            "' \u2014 call SaveDraft first (or it was already "
                                            "sent)"));
  }
  if (found.size() > 1) {
    co_return fail(ProviderError::remote("ambiguous Gmail draft match for '" + draft_id +
                                         "' \u2014 refusing to guess (would send twice)"));
  }
  bind_draft(draft_id, found.front().draft_id);
  co_return found.front().draft_id;
}

core::ProviderOp<void> GmailBackend::save_draft(core::mail_task::SaveDraft task) {
  if (task.from_identity) {
    CO_TRY(auto identities, co_await list_send_as_identities());
    const bool authorised =
        std::any_of(identities.begin(), identities.end(), [&](const core::SendAsIdentity& i) {
          return i.address.email == task.from_identity->email;
        });
    if (!authorised) {
      co_return fail(ProviderError::remote("from_identity '" + task.from_identity->email +
                                           "' is not among authorized sendAs aliases; rejecting "
                                           "fail-closed"));
    }
  }
  // The stamp finds the draft again once the binding is gone (a restart); an id that
  // cannot stand in a header is refused before anything is uploaded. A message that names
  // this draft already is stored byte for byte: the send is confirmed by the digest of
  // exactly those bytes, wherever in the header the host put the stamp.
  CO_TRY_VOID(sending::validate_draft_id(task.draft_id));
  const std::string stamped = sending::carries_draft_id(task.rfc822, task.draft_id)
                                  ? task.rfc822
                                  : sending::stamp_draft_id(task.rfc822, task.draft_id);
  const auto body = [&] {
    Value::Object message;
    message.push_back({"raw", Value(encode_base64url(stamped))});
    Value::Object outer;
    outer.push_back({"message", Value(std::move(message))});
    return Value(std::move(outer));
  };
  std::optional<std::string> existing = bound_draft(task.draft_id);
  if (!existing) {
    auto relocated = co_await relocate_saved_draft(task.draft_id);
    if (relocated) {
      existing = std::move(*relocated);
    } else if (relocated.error().kind() != ProviderError::Kind::NotFound) {
      co_return fail(std::move(relocated).error());
    }
  }
  if (existing) {
    auto put = co_await send_with_retry(HttpRequest::with_body(
        rest::HttpMethod::Put, api_base_ + "/drafts/" + url_encode(*existing), body()));
    Result<Value, ProviderError> updated =
        put ? parse_json_response(std::move(*put)) : fail(std::move(put).error());
    if (updated) co_return Result<void, ProviderError>();
    if (updated.error().kind() != ProviderError::Kind::NotFound) {
      co_return fail(std::move(updated).error());
    }
  }
  // An answer that leaves open whether the draft was made: the stamp tells before a second
  // one is made.
  const std::string draft_id = task.draft_id;
  CO_TRY(auto created,
         co_await create_resource("/drafts", body(), [this, draft_id]() -> FoundResource {
           CO_TRY(auto found, co_await stamped_drafts(draft_id, Strictness::Lenient));
           if (found.empty()) co_return std::optional<Value>();
           if (found.size() > 1) {
             co_return fail(ProviderError::remote("ambiguous Gmail draft match for '" + draft_id +
                                                  "' \u2014 refusing to guess (would send twice)"));
           }
           Value::Object made;
           made.push_back({"id", Value(found.front().draft_id)});
           co_return std::optional<Value>(Value(std::move(made)));
         }));
  const std::string* id = string_member(created, "id");
  if (!id)
    co_return fail(ProviderError::remote("Gmail drafts.create response missing the draft id"));
  bind_draft(task.draft_id, *id);
  co_return Result<void, ProviderError>();
}

// The bytes the draft holds on Gmail now, which must be the bytes the user confirmed.
// The stamp this backend added on saving is no part of what the user confirmed.
core::ProviderOp<std::string> GmailBackend::confirmed_draft_bytes(std::string gmail_id) {
  CO_TRY(auto raw, co_await get_raw_field("/drafts/" + url_encode(gmail_id) + "?format=raw",
                                          {"message", "raw"}));
  if (raw.state == RawField::State::Missing) {
    co_return fail(ProviderError::not_found("raw message source missing"));
  }
  if (raw.state == RawField::State::Invalid) {
    co_return fail(ProviderError::remote("raw message base64url decode failed"));
  }
  co_return std::move(raw.bytes);
}

core::ProviderOp<void> GmailBackend::send_draft(core::mail_task::SendDraft task) {
  const std::string& draft_id = task.draft_id;
  // Without a journal a restart could not tell whether the message left: refused before
  // anything is asked of Gmail.
  sending::SendJournalPtr journal = co_await sending::current_send_journal();
  if (!journal) {
    co_return fail(ProviderError::unsupported(
        "send_draft refused before Gmail was contacted: no send journal is current to record "
        "the send of draft '" +
        draft_id +
        "' in, so it could not be protected against a second delivery \u2014 "
        "nothing was sent"));
  }
  // A draft the journal already holds is refused before any request.
  auto recorded = co_await journal->lookup(draft_id);
  if (!recorded) {
    co_return fail(ProviderError::pre_transport(
        "send_draft refused before Gmail was contacted: the durable send record of draft '" +
        draft_id + "' could not be read (" + recorded.error() + ") \u2014 nothing was sent"));
  }
  if (*recorded) {
    // Gmail took this draft before a restart, and the host saved it again to retry the send
    // it never heard the end of: that copy is the sent message's and does not stay in Drafts.
    if (**recorded != SendRecordState::Submitted) {
      if (auto gone = co_await discard_gmail_draft(draft_id); !gone) {
        log_line(LogComponent::GmailWarn,
                 journal_warning(account_id_.text, draft_id,
                                 "the draft was already sent, but its copy saved again since "
                                 "could not be removed from Drafts (" +
                                     gone.error().text() + ")"));
      }
    }
    co_return fail(refuse_journaled_send(draft_id, **recorded));
  }

  std::optional<std::string> gmail_id = bound_draft(draft_id);
  if (!gmail_id) {
    CO_TRY(auto relocated, co_await relocate_saved_draft(draft_id));
    gmail_id = std::move(relocated);
  }
  CO_TRY_VOID(ensure_mailbox_routable());

  auto intent = co_await journal->record_intent(draft_id, std::nullopt);
  if (!intent) {
    co_return fail(ProviderError::pre_transport(
        "send_draft refused before Gmail was contacted: the send of draft '" + draft_id +
        "' could not be recorded durably (" + intent.error() + ") \u2014 nothing was sent"));
  }
  if (*intent) co_return fail(refuse_journaled_send(draft_id, **intent));

  const std::string& account = account_id_.text;
  const auto warn = [&](std::string_view what) {
    log_line(LogComponent::GmailWarn, journal_warning(account, draft_id, what));
  };

  // Only what the user confirmed is sent: a draft edited elsewhere since is refused.
  // Gmail has no conditional drafts.send (it sends the draft as it stands and takes no
  // version to match), so the check and the send are two requests and an edit landing
  // between them is sent unchecked. The window is kept to the read-back's answer: the
  // intent is recorded before it, and nothing but the digest comes between it and the send.
  Result<std::string, ProviderError> checked = co_await confirmed_draft_bytes(*gmail_id);
  if (checked) {
    auto bound = sending::bind_confirmed_bytes(draft_id, task.intent, *checked);
    if (!bound)
      bound = sending::bind_confirmed_bytes(draft_id, task.intent, sending::strip_draft_id(*checked));
    if (!bound) checked = fail(std::move(bound).error());
  }
  if (!checked) {
    if (auto released = co_await journal->release(draft_id); !released) {
      warn(
          "the draft could not be checked before its send, but its durable record could not "
          "be released (" +
          released.error() + "); a retry will be refused as delivery-uncertain");
    }
    co_return fail(std::move(checked).error());
  }

  Value::Object body;
  body.push_back({"id", Value(*gmail_id)});
  auto answer = co_await transport_->send(HttpRequest::with_body(rest::HttpMethod::Post,
                                                                 api_base_ + "/drafts/send",
                                                                 Value(std::move(body)))
                                              .non_retryable());
  auto outcome = classify_send_outcome(*gmail_id, answer);

  if (outcome) {
    auto accepted =
        co_await journal->accepted(draft_id, std::string(kRetainedDraftPrefix) + *gmail_id);
    if (!accepted) {
      warn("Gmail accepted the send but its durable record could not be marked accepted (" +
           accepted.error() + "); it will not be sent again");
    } else if (auto filed = co_await journal->filed(draft_id, std::nullopt); !filed) {
      warn("the send was accepted but its durable record could not be marked filed (" +
           filed.error() + "); the draft binding is still dropped and it will not be sent again");
    } else if (auto purged = co_await journal->draft_purged(draft_id); !purged) {
      warn("the sent draft was consumed but its durable record could not drop the retained ref (" +
           purged.error() + ")");
    }
    forget_draft(draft_id);
  } else if (!send_is_uncertain(outcome.error())) {
    if (auto released = co_await journal->release(draft_id); !released) {
      warn("Gmail refused the send but its durable record could not be released (" +
           released.error() + "); a retry will be refused as delivery-uncertain");
    }
  }
  co_return outcome;
}

core::ProviderOp<std::vector<core::MessageId>> GmailBackend::discard_gmail_draft(
    std::string draft_id) {
  CO_TRY(auto drafts, co_await stamped_drafts(draft_id, Strictness::Strict));
  if (auto bound = bound_draft(draft_id)) {
    const bool listed = std::any_of(drafts.begin(), drafts.end(),
                                    [&](const StampedDraft& d) { return d.draft_id == *bound; });
    if (!listed) {
      auto minimal = co_await get_json("/drafts/" + url_encode(*bound) + "?format=minimal");
      std::optional<std::string> message_id;
      if (minimal) {
        message_id = draft_message_id(*minimal);
      } else if (minimal.error().kind() != ProviderError::Kind::NotFound) {
        co_return fail(std::move(minimal).error());
      }
      drafts.push_back({*bound, std::move(message_id)});
    }
  }
  std::vector<core::MessageId> removed;
  for (const auto& d : drafts) {
    auto deleted = co_await delete_ok("/drafts/" + url_encode(d.draft_id));
    if (!deleted && deleted.error().kind() != ProviderError::Kind::NotFound) {
      co_return fail(std::move(deleted).error());
    }
    if (d.message_id) removed.push_back(core::MessageId{std::string(kIdPrefix) + *d.message_id});
  }
  forget_draft(draft_id);
  co_return removed;
}

core::ProviderOp<std::vector<core::MessageId>> GmailBackend::discard_draft(std::string draft_id) {
  co_return co_await discard_gmail_draft(std::move(draft_id));
}

}  // namespace orlin::gmail
