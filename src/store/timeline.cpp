/*
 * Answers what is known about one stored message as a time-ordered list of events with explanatory
 * notes. It loads the message, then uses its Message-ID header to find copies in other folders,
 * send records and delivery-status notices, all within the same account. Without a usable header
 * just the message's own copy is listed. The steps append to one event list, and their order
 * matters because it settles ties in the final sort.
 */
#include "store/timeline.h"

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "store/evidence.h"
#include "store/sql_helpers.h"

namespace orlin::store {

namespace {

constexpr std::string_view kMessageSource = "local_store.message";
constexpr std::string_view kJournalSource = "local_store.send_submission";
constexpr std::string_view kNoticeSource = "local_store.delivery_status_notice";
// Compared with the `custom` name inside a message's labels_json, so it must match that label
// exactly, case included.
constexpr std::string_view kNoticeFolder = "delivery-status";

std::string join(const std::vector<std::string>& keys, std::string_view sep) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += sep;
    out += k;
  }
  return out;
}

bool has(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The three phases tested here have their own text; another value falls through to the filed
// wording, so a new phase needs a branch of its own.
std::string_view submitted_detail(std::string_view phase) {
  if (phase == "unconfirmed")
    return "recorded before the server answered \u2014 the outcome is unknown";
  if (phase == "accepted") return "accepted by the outgoing server";
  if (phase == "filing_failed")
    return "accepted by the outgoing server; filing the Sent copy failed";
  return "accepted by the outgoing server and filed to Sent";
}

// The Message-ID without white space and angle brackets, as a notice quotes it.
std::string bare_id(std::string_view header) {
  // Trimming comes first because the loops stop at the first character that is not a bracket: "
  // <a@b> " becomes "a@b".
  header = core::trim_white_space(header);
  while (!header.empty() && header.front() == '<') header.remove_prefix(1);
  while (!header.empty() && header.back() == '>') header.remove_suffix(1);
  return std::string(header);
}

core::TimelineEvent copy_event(const core::EvidenceMessage& m) {
  // The first match wins, so a message labelled both sent and drafts is a sent copy; one with
  // neither label counts as received.
  std::string kind = has(m.labels, "sent")     ? "sent_copy"
                     : has(m.labels, "drafts") ? "draft_copy"
                                               : "received_copy";
  return core::TimelineEvent{std::move(kind), m.date_ms, std::string(kMessageSource),
                             m.message_id.text, "folders: " + join(m.labels, ", ")};
}

}  // namespace

StoreResult<core::MessageTimeline> message_timeline(Connection& conn, std::string_view account_id,
                                                    std::string_view message_id,
                                                    std::int64_t now_ms) {
  core::EvidenceMessage message;
  {
    // The account is part of the lookup, so an id stored under another account gives the not-found
    // error.
    auto st = TRY(prepare_bound(conn,
                                "SELECT " + std::string(kEvidenceColumns) +
                                    " FROM message m WHERE m.message_id = ?1 AND m.account_id = ?2",
                                message_id, account_id));
    if (!TRY(sq(st.step()))) {
      return fail(StoreError::not_found("message " + std::string(message_id) +
                                        " is not stored for account " + std::string(account_id)));
    }
    message = TRY(evidence_row(st, /*include_body=*/false));
  }

  core::MessageTimeline t;
  t.account_id = core::AccountId{std::string(account_id)};
  t.message_id = core::MessageId{std::string(message_id)};
  t.subject = message.subject;
  t.answered_at_ms = now_ms;
  // Stays this way unless a notice is found below; acceptance by the outgoing server does not
  // change it.
  t.delivery = "unknown";
  t.notes = {"When the draft was first written is not recorded.",
             "The mail engine keeps no delivery receipts; 'unknown' delivery is not 'delivered'."};

  std::optional<std::string> header = message.message_id_header;
  // A blank header is treated as absent; otherwise unrelated messages with the same blank header
  // would be linked as copies.
  if (header && core::trim_white_space(*header).empty()) header.reset();

  std::vector<core::EvidenceMessage> copies;
  if (!header) {
    t.notes.emplace_back(
        "This message has no Message-ID header, so its send record and copies cannot be linked.");
    // The subject and header were copied out above, so the row can be moved here.
    copies.push_back(std::move(message));
  } else {
    // The header is matched exactly as stored, brackets included. The requested message matches
    // its own header, so it comes back among the copies and is not added separately.
    auto st = TRY(prepare_bound(conn,
                                "SELECT " + std::string(kEvidenceColumns) +
                                    " FROM message m WHERE m.account_id = ?1 AND "
                                    "m.message_id_header = ?2 ORDER BY m.date_ms, m.message_id",
                                account_id, *header));
    while (TRY(sq(st.step()))) copies.push_back(TRY(evidence_row(st, /*include_body=*/false)));
  }
  for (const auto& c : copies) t.events.push_back(copy_event(c));

  if (header) {
    const auto records = TRY(submission_rows(
        conn, "WHERE account_id = ?1 AND message_id_header = ?2 ORDER BY submitted_at_ms",
        {std::string(account_id), *header}));
    // Records come oldest first and each one overwrites `t.submission`, so the last submission is
    // the one reported while all of them appear as events.
    for (const auto& r : records) {
      auto ev = TRY(submission_evidence(conn, r, std::nullopt, std::nullopt));
      t.events.push_back(core::TimelineEvent{"submitted", r.submitted_at_ms,
                                             std::string(kJournalSource), r.draft_id,
                                             std::string(submitted_detail(ev.phase))});
      // Filing events carry no time, so the sort places them after the timed ones instead of
      // beside their submission.
      if (r.filing_state == FilingState::Filed) {
        t.events.push_back(core::TimelineEvent{"filed_to_sent", std::nullopt,
                                               std::string(kJournalSource), r.sent_append_ref,
                                               "filing time is not recorded"});
      } else if (r.filing_state == FilingState::FilingFailed) {
        t.events.push_back(core::TimelineEvent{
            "filing_failed", std::nullopt, std::string(kJournalSource), r.draft_id, std::nullopt});
      }
      // Moved last, because the submitted event above still reads the phase.
      t.submission = std::move(ev);
    }

    // Notices are found by searching their text for the bare id, as they may quote it without
    // brackets. The object test is there because ordinary labels are plain strings, which
    // `json_extract` would reject as malformed JSON; a null body counts as empty text.
    auto st = TRY(prepare_bound(
        conn,
        "SELECT m.message_id, m.date_ms FROM message m WHERE m.account_id = ?1 AND EXISTS "
        "(SELECT 1 FROM json_each(m.labels_json) j WHERE j.type = 'object' AND "
        "json_extract(j.value, '$.custom') = ?2) AND (instr(COALESCE(m.body_text, ''), ?3) > 0 "
        "OR instr(COALESCE(m.body_html, ''), ?3) > 0) ORDER BY m.date_ms",
        account_id, kNoticeFolder, bare_id(*header)));
    while (TRY(sq(st.step()))) {
      t.events.push_back(core::TimelineEvent{"bounce_notice", TRY(sq(st.get_int64(1))),
                                             std::string(kNoticeSource), TRY(sq(st.get_text(0))),
                                             "a delivery-status notice citing this Message-ID"});
      // One notice is enough to set this; the loop goes on so that later notices are listed too.
      t.delivery = "bounced";
    }
  }

  // Ordered by time; equal times keep their order, and untimed events follow every timed
  // one in their own order (the position breaks every tie).
  std::vector<std::size_t> order(t.events.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions, not events, so the original position is at hand as the tie-break. Times 300,
  // none, 100, 300 give the order 2, 0, 3, 1.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& ea = t.events[a].at_ms;
    const auto& eb = t.events[b].at_ms;
    if (ea.has_value() != eb.has_value()) return ea.has_value();
    if (ea && *ea != *eb) return *ea < *eb;
    return a < b;
  });
  std::vector<core::TimelineEvent> sorted;
  sorted.reserve(order.size());
  // Each position occurs once in `order`, so no event is read after being moved.
  for (auto i : order) sorted.push_back(std::move(t.events[i]));
  t.events = std::move(sorted);
  if (std::none_of(t.events.begin(), t.events.end(),
                   [](const auto& e) { return e.kind == "submitted"; })) {
    t.notes.emplace_back(
        "No send record on this device names this Message-ID (it was received, sent from "
        "another app, or sent before send records existed).");
  }
  // Moved at the end because the queries above still use it; it is empty when the stored header
  // was missing or blank.
  t.message_id_header = std::move(header);
  return t;
}

}  // namespace orlin::store
