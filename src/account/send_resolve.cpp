/*
 * Settles a send of unknown outcome, either by marking it filed or by queueing a replacement. The
 * preview reads the submission record, the queued resends and the saved copy, and gives a digest
 * of the saved bytes. The resend path reads the saved copy again and accepts only a confirmation
 * carrying that same digest. Both go through one summary function, so the recipient check holds
 * for each. Store reads return a result holding an optional, so a failed read and a missing row
 * get different texts.
 */
#include "account/send_resolve.h"

#include <fmt/format.h>

#include "account/offline_op_queue.h"
#include "account/send_confirmation.h"
#include "core/text.h"
#include "imap/rfc822.h"

namespace orlin::account {

namespace {

constexpr std::string_view kNoSavedCopy =
    "The exact saved copy is unavailable. Nothing was sent and the uncertain record was kept. "
    "Check Sent, then send from Drafts.";

// Only this state may be settled here. An unfiled record with a retained blob counts as accepted
// by the server, so resending it could deliver the mail twice.
bool is_uncertain(const store::SendSubmissionRecord& r) {
  return r.filing_state == store::FilingState::Unfiled && !r.retained_blob_ref;
}

// Gives the refusal text for a record that is_uncertain has turned down, so in that use an unfiled
// record reads as already accepted.
std::string_view describe(const store::SendSubmissionRecord& r) {
  switch (r.filing_state) {
    case store::FilingState::Unfiled:
      return r.retained_blob_ref ? "already accepted by the mail server" : "outcome unknown";
    case store::FilingState::FilingFailed:
      return "already accepted, with the sent copy not yet filed";
    case store::FilingState::Filed:
      return "already marked delivered";
  }
  return "outcome unknown";
}

std::string format_address(const core::EmailAddress& a) {
  if (a.display_name && !a.display_name->empty()) return a.email + " (" + *a.display_name + ")";
  return a.email;
}

std::vector<std::string> format_all(const std::vector<core::EmailAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(format_address(a));
  return out;
}

resolve_send::Refused refused(std::string text) { return resolve_send::Refused{std::move(text)}; }

}  // namespace

Result<core::ResendPreview, std::string> summary(const std::string& account_id,
                                                 const store::SavedSendCopy& copy,
                                                 const std::string& message_id_header) {
  const core::Message m = imap::parse_rfc822(account_id, 0, {}, {}, copy.rfc822);
  std::size_t recipients = 0;
  bool valid = true;
  for (const auto* list : {&m.to, &m.cc, &m.bcc}) {
    for (const auto& a : *list) {
      ++recipients;
      // One bad address spoils the whole copy, since valid cannot turn true again: two good
      // recipients and a third reading "bob" are refused. The test asks only for some "@", not for
      // full address syntax.
      valid = valid && !core::trim_white_space(a.email).empty() &&
              a.email.find('@') != std::string::npos;
    }
  }
  if (recipients == 0 || !valid) {
    return fail(std::string(
        "The saved copy has no valid recipients. Nothing was sent and the record was kept. Check "
        "Sent, then send from Drafts."));
  }
  core::ResendPreview p;
  // Computed from the raw saved bytes, not from the parsed fields below, and computed again when a
  // resend is confirmed.
  p.digest = send_content_digest(copy.rfc822);
  p.from = {format_address(m.from)};
  p.to = format_all(m.to);
  p.cc = format_all(m.cc);
  p.bcc = format_all(m.bcc);
  p.subject = m.subject.value_or("");
  p.message_id_header = message_id_header;
  return p;
}

Result<core::ResendPreview, std::string> preview_send_submission(store::MailStore& store,
                                                                 const std::string& account_id,
                                                                 const std::string& draft_id) {
  auto record = store.get_submission(draft_id);
  if (!record) return fail(record.error().display());
  if (!*record) return fail(std::string("No uncertain send record. Nothing was sent."));
  if ((*record)->account_id != account_id || !is_uncertain(**record)) {
    return fail(std::string("That send is not outcome-unknown for this account. Nothing was sent."));
  }
  auto jobs = store.pending_resends(account_id);
  if (!jobs) return fail(jobs.error().display());
  // Searched even though the record is still uncertain: a job whose source is this draft means a
  // resend was already confirmed, and a second preview would invite another.
  for (const auto& job : *jobs) {
    if (job.source.draft_id == draft_id) {
      return fail(std::string("A confirmed replacement is already queued. Nothing more was sent."));
    }
  }
  auto copy = store.get_send_copy(account_id, draft_id);
  if (!copy) return fail(copy.error().display());
  if (!*copy) return fail(std::string(kNoSavedCopy));
  return summary(account_id, **copy, (*record)->message_id_header);
}

ResolveSend resolve_send_submission(store::MailStore& store, const std::string& account_id,
                                    const std::string& draft_id, core::SendResolution action,
                                    const std::optional<std::string>& intent,
                                    bool account_running, std::int64_t now_ms) {
  if (core::trim_white_space(draft_id).empty()) {
    return refused("resolve_send_submission requires a draft id \u2014 nothing was changed");
  }
  auto record = store.get_submission(draft_id);
  if (!record) {
    return refused(fmt::format("the send record for draft '{}' could not be read ({}) \u2014 "
                               "nothing was sent",
                               draft_id, record.error().display()));
  }
  if (!*record) {
    return refused(fmt::format("no send record for draft '{}' \u2014 nothing was sent", draft_id));
  }
  const store::SendSubmissionRecord& source = **record;
  if (source.account_id != account_id) {
    return refused(fmt::format(
        "draft '{}' has a send record under another account \u2014 nothing was changed", draft_id));
  }
  // Stands before the switch, so marking delivered needs an uncertain record just as resending
  // does. A second "delivered" on a filed record is refused as "already marked delivered".
  if (!is_uncertain(source)) {
    return refused(fmt::format("draft '{}' is {}; only an outcome-unknown send can be marked "
                               "delivered or resent \u2014 nothing was sent",
                               draft_id, describe(source)));
  }
  switch (action) {
    // Nothing is sent on this branch, so intent and account_running are not looked at.
    case core::SendResolution::Delivered: {
      auto filed = store.mark_filed(draft_id, std::nullopt);
      if (!filed) {
        return refused(fmt::format("draft '{}' could not be marked delivered ({}) \u2014 the record "
                                   "is unchanged",
                                   draft_id, filed.error().display()));
      }
      return resolve_send::Delivered{};
    }
    case core::SendResolution::Resend:
      break;
  }
  // An absent intent becomes an empty token, so missing and blank confirmations share one refusal.
  // The digest check, the seed and the job all use the trimmed text.
  const std::string token(intent ? core::trim_white_space(*intent) : std::string_view());
  if (token.empty()) {
    return refused(fmt::format("resend of draft '{}' requires the send confirmation \u2014 nothing "
                               "was sent, and the delivery-uncertain record was kept",
                               draft_id));
  }
  if (!account_running) {
    return refused(fmt::format("resend of draft '{}' was not started: the account is not running. "
                               "Nothing was sent, and the delivery-uncertain record was kept",
                               draft_id));
  }
  auto copy = store.get_send_copy(account_id, draft_id);
  if (!copy) {
    return refused(
        fmt::format("Saved copy could not be read ({}); the record was kept", copy.error().display()));
  }
  if (!*copy) return refused(std::string(kNoSavedCopy));
  // Rebuilt from the copy as stored now, not taken from an earlier preview, so the digest compared
  // below belongs to the bytes that will be queued.
  auto preview = summary(account_id, **copy, source.message_id_header);
  if (!preview) return refused(std::move(preview).error());
  auto confirmed = confirmed_content_digest(token);
  // Three cases end here: the token cannot be read, it carries no digest, or its digest is of
  // other content. The order matters, as each test guards the next dereference.
  if (!confirmed || !*confirmed || **confirmed != preview->digest) {
    return refused("The saved-copy digest does not match the confirmation. Nothing was sent and the "
                   "record was kept.");
  }
  // The same account, draft and confirmation always give the same replacement.
  std::string seed = account_id;
  // The zero byte keeps the parts apart: without it account "a" with draft "bc" would give the
  // same seed as "ab" with "c".
  seed.push_back('\0');
  seed += draft_id;
  seed.push_back('\0');
  seed += token;
  store::ResendJob job;
  job.source = source;
  // now_ms is left out of the seed, so repeating the same confirmation later names the same
  // replacement.
  job.draft_id = "resend-" + send_content_digest(seed);
  job.intent = token;
  job.copy = **copy;
  job.confirmed_at_ms = now_ms;
  if (auto queued = store.enqueue_resend(job); !queued) {
    return refused(fmt::format("Replacement could not be queued ({}); the uncertain record was kept",
                               queued.error().display()));
  }
  return resolve_send::Resend{job.draft_id, token};
}

ResolveSend resolve_send_submission(store::MailStore& store, const std::string& account_id,
                                    const std::string& draft_id, core::SendResolution action,
                                    const std::optional<std::string>& intent,
                                    bool account_running) {
  // Only the clock reading is added; a caller that needs a fixed time uses the overload above.
  return resolve_send_submission(store, account_id, draft_id, action, intent, account_running,
                                 wall_ms(core::real_clock()));
}

}  // namespace orlin::account
