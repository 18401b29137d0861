/*
 * Answers questions about stored mail, sent or inbound, over one SQLite connection. query_evidence
 * checks the account, fills the common fields and moves the half-filled answer into answer_sent or
 * answer_inbound, which validate their question before reading messages. The sent path gathers
 * messages, incomplete threads, judged submissions and folder freshness, then turns them into
 * blockers; the verdict is proven exactly when that list is empty. The inbound path filters
 * decoded rows and adds freshness, but no verdict. Both decode through evidence_row, so its column
 * indexes and kEvidenceColumns must change together.
 */
#include "store/evidence.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "store/local_search.h"
#include "store/mail_rebuild.h"
#include "store/resend_jobs.h"
#include "store/search_match.h"
#include "store/sql_helpers.h"

namespace orlin::store {

namespace {

std::optional<core::EmailAddress> address_object(const core::json::Value& v) {
  if (!v.as_object()) return std::nullopt;
  auto a = core::read_email_address(v);
  if (!a) return std::nullopt;
  return std::move(*a);
}

bool has_label(const core::EvidenceMessage& m, std::string_view label) {
  return std::find(m.labels.begin(), m.labels.end(), label) != m.labels.end();
}

// Some address of to, then cc, then bcc answers the question.
bool addressed_to(const core::EvidenceMessage& m, std::string_view wanted) {
  // The order of the lists affects only how soon the search ends. The comparison is left to
  // core::recipient_matches, which submission_evidence also uses, so messages and recorded sends
  // follow the same address rules.
  for (const auto* list : {&m.to, &m.cc, &m.bcc}) {
    for (const auto& a : *list) {
      if (core::recipient_matches(a, wanted)) return true;
    }
  }
  return false;
}

// Zero counts as absent: none and 0 both give 50, 7 stays 7, and 1000 is cut to 200.
std::uint32_t effective_limit(const std::optional<std::uint32_t>& limit) {
  if (!limit || *limit == 0) return kDefaultEvidenceLimit;
  return std::min(*limit, kMaxEvidenceLimit);
}

// Blank text counts as no question: "   " gives none, so callers need to test just the optional.
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = core::trim_white_space(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The retained blob matters only while a send is unfiled. answer_sent compares the result with the
// literal "unconfirmed" to count unknown outcomes, so that text must stay the same in both places.
std::string_view phase_of(const SendSubmissionRecord& r) {
  switch (r.filing_state) {
    case FilingState::Unfiled:
      return r.retained_blob_ref ? "accepted" : "unconfirmed";
    case FilingState::Filed:
      return "filed";
    case FilingState::FilingFailed:
      return "filing_failed";
  }
  return "unconfirmed";
}

// The bare address of one piece of an address header, or none.
std::optional<std::string> header_address(std::string_view piece) {
  piece = core::trim_white_space(piece);
  const auto lt = piece.rfind('<');
  const auto gt = piece.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt) {
    piece = piece.substr(lt + 1, gt - lt - 1);
  }
  piece = core::trim_white_space(piece);
  while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
  while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
  // Pieces without '@' are dropped, which is what lets the caller split at commas even inside a
  // quoted display name.
  if (piece.find('@') == std::string_view::npos) return std::nullopt;
  return std::string(piece);
}

// The sender test of an inbound question: an exact address, or a domain (bare or with a
// leading '@') that also covers its subdomains.
bool sender_matches(std::string_view from, const std::string& sender) {
  const std::string s = core::unicode_lower(sender);
  const std::string f = core::unicode_lower(core::trim_white_space(from));
  // An '@' after the first position makes this a full address, compared whole. `@corp.example`
  // falls through to the domain test. front() is read only once find has succeeded, so s is not
  // empty there.
  if (s.find('@') != std::string::npos && s.front() != '@') return f == s;
  std::string_view domain = s;
  while (!domain.empty() && domain.front() == '@') domain.remove_prefix(1);
  const auto at = f.rfind('@');
  if (at == std::string::npos) return false;
  const std::string_view from_domain = std::string_view(f).substr(at + 1);
  // The dot test keeps lookalikes out: for corp.example, `mail.corp.example` has '.' before the
  // suffix and passes, while `evilcorp.example` has 'l' and fails. The size test keeps the index
  // from going below zero.
  return from_domain == domain ||
         (from_domain.size() > domain.size() && from_domain.ends_with(domain) &&
          from_domain[from_domain.size() - domain.size() - 1] == '.');
}

// Either an engine_account row or a thread is enough. The outer SELECT has no FROM and gives one
// row in any case, so the result of step is checked for errors but not for a missing row.
StoreResult<bool> account_known(Connection& conn, std::string_view account_id) {
  auto st = TRY(prepare_bound(conn,
                              "SELECT EXISTS(SELECT 1 FROM engine_account WHERE account_id = ?1) "
                              "OR EXISTS(SELECT 1 FROM thread WHERE account_id = ?1)",
                              account_id));
  TRY(sq(st.step()));
  return TRY(sq(st.get_int64(0))) != 0;
}

StoreResult<core::MessageEvidence> answer_sent(Connection& conn, core::MessageEvidence ev,
                                               const core::evidence_query::Sent& q,
                                               std::int64_t now_ms) {
  const auto recipient = trimmed(q.recipient);
  const auto subject = trimmed(q.subject);
  if (!recipient && !subject) {
    return fail(StoreError::not_found("a sent-mail question needs a recipient or a subject"));
  }
  // Equal bounds pass: a window from 5 to 5 is one instant, as BETWEEN includes both ends.
  if (q.since_ms > q.until_ms) {
    return fail(StoreError::not_found(
        fmt::format("the window starts ({}) after it ends ({})", q.since_ms, q.until_ms)));
  }
  const std::uint32_t limit = effective_limit(q.limit);
  // This refers into ev, so ev must not be moved away before the last query below has used it.
  const std::string& account = ev.account_id.text;

  // Counts matches beyond the limit too: 60 matches with a limit of 7 return 7 messages but report
  // 60. That is why the query has no LIMIT.
  std::size_t matching = 0;
  {
    auto st = TRY(prepare_bound(
        conn,
        "SELECT " + std::string(kEvidenceColumns) +
            " FROM message m WHERE m.account_id = ?1 AND m.date_ms BETWEEN ?2 AND ?3 AND EXISTS "
            "(SELECT 1 FROM json_each(m.labels_json) j WHERE j.type = 'text' AND j.value = "
            "'sent') ORDER BY m.date_ms DESC",
        account, q.since_ms, q.until_ms));
    while (TRY(sq(st.step()))) {
      auto m = TRY(evidence_row(st, /*include_body=*/false));
      if (recipient && !addressed_to(m, *recipient)) continue;
      if (subject && !subject_contains(m.subject, *subject)) continue;
      ++matching;
      if (ev.messages.size() < limit) ev.messages.push_back(std::move(m));
    }
  }

  {
    // A thread with message_count 3 and one stored row is incomplete. Only the start of the window
    // is applied, because a thread whose last message came after the end can still hold messages
    // from inside it.
    auto st = TRY(prepare_bound(
        conn,
        "SELECT t.thread_id, t.message_count, (SELECT COUNT(*) FROM message m WHERE m.thread_id "
        "= t.thread_id) FROM thread t WHERE t.account_id = ?1 AND t.last_message_at_ms >= ?2 AND "
        "EXISTS (SELECT 1 FROM json_each(t.labels_json) j WHERE j.type = 'text' AND j.value = "
        "'sent') ORDER BY t.thread_id",
        account, q.since_ms));
    while (TRY(sq(st.step()))) {
      const auto expected = TRY(sq(st.get_int64(1)));
      const auto stored = TRY(sq(st.get_int64(2)));
      if (stored < expected) ev.incomplete_threads.push_back(TRY(sq(st.get_text(0))));
    }
  }

  // draft_id breaks ties between equal times, so the order of the submissions is stable.
  const auto records = TRY(submission_rows(
      conn,
      "WHERE account_id = ?1 AND submitted_at_ms BETWEEN ?2 AND ?3 ORDER BY submitted_at_ms, "
      "draft_id",
      {std::string(account), q.since_ms, q.until_ms}));
  for (const auto& r : records) {
    ev.submissions.push_back(TRY(submission_evidence(conn, r, recipient, subject)));
  }

  ev.freshness = TRY(role_freshness(conn, account, "sent"));
  const auto& fresh = *ev.freshness;
  // The order of the checks below is the order in which the reasons are reported, so a new one
  // must be placed with care.
  std::vector<std::string> blockers;
  if (q.until_ms > now_ms) blockers.emplace_back("the window has not ended yet");
  if (fresh.scope_keys.empty()) {
    blockers.emplace_back("no Sent folder is known for this account on this device");
  }
  // The time is also absent when just one of several Sent folders lacks a cursor. The comparison
  // is strict: a sync at 5000 covers a window that ends at 5000.
  if (!fresh.cursor_persisted_at_ms) {
    blockers.emplace_back("the Sent folder has never completed a sync on this device");
  } else if (*fresh.cursor_persisted_at_ms < q.until_ms) {
    blockers.push_back(fmt::format(
        "the Sent folder was last synced at {}, before the end of the window ({}) \u2014 later "
        "sends may not be here yet",
        *fresh.cursor_persisted_at_ms, q.until_ms));
  }
  if (fresh.backfill_pending) {
    blockers.emplace_back("older Sent mail is still downloading (initial sync incomplete)");
  }
  if (matching != 0)
    blockers.push_back(fmt::format("{} matching message(s) are in Sent", matching));
  if (!ev.incomplete_threads.empty()) {
    blockers.push_back(fmt::format(
        "{} Sent conversation(s) in the window are not fully downloaded, so their recipients "
        "cannot be checked",
        ev.incomplete_threads.size()));
  }
  std::size_t matched = 0, unattributed = 0, unknown_outcome = 0;
  for (const auto& s : ev.submissions) {
    // matches has three states. An empty optional does not equal true, so it is counted separately
    // below, and a clear false goes into neither count and blocks nothing.
    if (s.matches == true) ++matched;
    if (!s.matches) {
      ++unattributed;
      if (s.phase == "unconfirmed") ++unknown_outcome;
    }
  }
  if (matched != 0) blockers.push_back(fmt::format("{} recorded send(s) match", matched));
  if (unattributed != 0) {
    blockers.push_back(fmt::format(
        "{} recorded send(s) in the window cannot be attributed to a recipient/subject ({} with "
        "an unknown outcome)",
        unattributed, unknown_outcome));
  }
  // Braces evaluate left to right, so empty() is read before the vector is moved out. In the other
  // order a moved-from, empty list could pass for a proof.
  ev.never_sent = core::NeverSentVerdict{blockers.empty(), std::move(blockers)};
  return ev;
}

StoreResult<core::MessageEvidence> answer_inbound(Connection& conn, core::MessageEvidence ev,
                                                  const core::evidence_query::Inbound& q) {
  const std::string recipient(core::trim_white_space(q.recipient));
  // The test asks for no more than an '@' somewhere in the text, so " bob " is refused and
  // reported trimmed, as 'bob'.
  if (recipient.find('@') == std::string::npos) {
    return fail(StoreError::not_found("'" + recipient + "' is not an email address"));
  }
  const auto sender = trimmed(q.sender);
  const std::uint32_t limit = effective_limit(q.limit);
  const std::string& account = ev.account_id.text;

  // LIMIT applies before the filters in the loop, so rows for other recipients use up the 500
  // candidates as well. message_id settles the order of messages with equal dates.
  auto st = TRY(prepare_bound(
      conn,
      "SELECT " + std::string(kEvidenceColumns) +
          " FROM message m WHERE m.account_id = ?1 AND m.date_ms >= ?2 AND m.thread_id IN "
          "(SELECT thread_id FROM thread WHERE account_id = ?1 AND last_message_at_ms >= ?2) "
          "ORDER BY m.date_ms DESC, m.message_id LIMIT ?3",
      account, q.since_ms, kInboundCandidateCap));
  // The size test stands first, so a full list ends the loop without another step.
  while (ev.messages.size() < limit && TRY(sq(st.step()))) {
    auto m = TRY(evidence_row(st, /*include_body=*/true));
    // Drafts and sent copies did not arrive, even when they are addressed to the recipient.
    if (has_label(m, "drafts") || has_label(m, "sent")) continue;
    if (!addressed_to(m, recipient)) continue;
    if (sender && !sender_matches(m.from, *sender)) continue;
    ev.messages.push_back(std::move(m));
  }
  ev.freshness = TRY(role_freshness(conn, account, "inbox"));
  return ev;
}

}  // namespace

// ---- message rows ----

std::optional<core::EmailAddress> addr(std::string_view json) {
  auto parsed = core::json::parse(json);
  if (!parsed) return std::nullopt;
  return address_object(*parsed);
}

std::vector<std::string> addrs(std::string_view json) {
  auto parsed = core::json::parse(json);
  if (!parsed) return {};
  const auto* arr = parsed->as_array();
  if (!arr) return {};
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    auto a = address_object(e);
    if (!a) return {};
    out.push_back(std::move(a->email));
  }
  return out;
}

std::string truncate_chars(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that is not a continuation byte begins a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Runs when character 16,385 begins, so i is the end of the last kept character, and a text
      // of exactly 16,384 characters comes back whole. With four-byte characters the result
      // reaches 65,536 bytes.
      if (chars == kExcerptChars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

// The numbers are positions 0 to 12 in kEvidenceColumns. The statement must already stand on a
// row; nothing here steps it, so one row can be decoded more than once.
StoreResult<core::EvidenceMessage> evidence_row(const Statement& st, bool include_body) {
  auto body_text = TRY(sq(st.get_opt_text(11)));
  auto body_html = TRY(sq(st.get_opt_text(12)));
  core::EvidenceMessage m;
  m.message_id = core::MessageId{TRY(sq(st.get_text(0)))};
  m.thread_id = core::ThreadId{TRY(sq(st.get_text(1)))};
  m.account_id = core::AccountId{TRY(sq(st.get_text(2)))};
  m.message_id_header = TRY(sq(st.get_opt_text(3)));
  m.subject = TRY(sq(st.get_opt_text(4)));
  const auto from_json = TRY(sq(st.get_text(5)));
  const auto to_json = TRY(sq(st.get_text(6)));
  const auto cc_json = TRY(sq(st.get_text(7)));
  const auto bcc_json = TRY(sq(st.get_text(8)));
  m.date_ms = TRY(sq(st.get_int64(9)));
  const auto labels_json = TRY(sq(st.get_text(10)));

  if (include_body) {
    // An empty text body counts as absent and gives way to the HTML. Tags are stripped before the
    // cut, so markup takes up none of the excerpt.
    if (body_text && !body_text->empty()) {
      m.body_text = truncate_chars(*body_text);
    } else if (body_html && !body_html->empty()) {
      m.body_text = truncate_chars(strip_html_tags(*body_html));
    }
  }
  auto from = addr(from_json);
  // An unreadable sender becomes an empty string, which no sender question matches, and the rest
  // of the row stays usable.
  m.from = from ? std::move(from->email) : std::string();
  m.to = addrs(to_json);
  m.cc = addrs(cc_json);
  m.bcc = addrs(bcc_json);
  m.labels = labels_of(labels_json);
  return m;
}

// ---- recorded sends ----

StoreResult<std::vector<SendSubmissionRecord>> submission_rows(
    Connection& conn, std::string_view tail, const std::vector<SqlParam>& params) {
  // The tail becomes part of the SQL text, so values belong in params.
  auto st = TRY(sq(
      conn.prepare("SELECT draft_id, account_id, message_id_header, submitted_at_ms, filing_state, "
                   "sent_append_ref, retained_blob_ref FROM send_submission " +
                   std::string(tail))));
  // SQLite treats an unbound parameter as NULL, and `account_id = NULL` is true for no row.
  // Without this check a forgotten value would look like an empty journal.
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(st.raw())) {
    return fail(
        StoreError::sqlite(fmt::format("Wrong number of parameters passed to query. Got "
                                       "{}, needed {}",
                                       params.size(), sqlite3_bind_parameter_count(st.raw()))));
  }
  int index = 0;
  for (const auto& p : params) {
    // SQLite numbers parameters from 1, so the index goes up before the bind.
    ++index;
    TRY(std::visit([&](const auto& v) { return sq(bind_value(st, index, v)); }, p));
  }
  std::vector<SendSubmissionRecord> out;
  while (TRY(sq(st.step()))) {
    SendSubmissionRecord r;
    r.draft_id = TRY(sq(st.get_text(0)));
    r.account_id = TRY(sq(st.get_text(1)));
    r.message_id_header = TRY(sq(st.get_text(2)));
    r.submitted_at_ms = TRY(sq(st.get_int64(3)));
    const auto state = TRY(sq(st.get_text(4)));
    r.sent_append_ref = TRY(sq(st.get_opt_text(5)));
    r.retained_blob_ref = TRY(sq(st.get_opt_text(6)));
    auto parsed = parse_filing_state(state);
    // One unknown state fails the whole read. If the row were skipped, a recorded send would drop
    // out of the verdict unnoticed.
    if (!parsed) {
      return fail(
          StoreError::corrupt("send_submission " + r.draft_id + ": unknown filing_state " + state));
    }
    r.filing_state = *parsed;
    out.push_back(std::move(r));
  }
  return out;
}

// Finds a copy to judge the send by, then sets matches. The early returns leave matches empty,
// which answer_sent counts as unattributed and so as a blocker.
StoreResult<core::SubmissionEvidence> submission_evidence(
    Connection& conn, const SendSubmissionRecord& record,
    const std::optional<std::string>& recipient, const std::optional<std::string>& subject) {
  core::SubmissionEvidence ev;
  ev.draft_id = record.draft_id;
  ev.message_id_header = record.message_id_header;
  ev.submitted_at_ms = record.submitted_at_ms;
  ev.filing_state = std::string(filing_state_text(record.filing_state));
  ev.phase = std::string(phase_of(record));
  ev.sent_append_ref = record.sent_append_ref;
  ev.attribution = "unattributed";

  bool subject_readable = true;
  bool attributed = false;
  {
    auto st = TRY(prepare_bound(conn,
                                "SELECT subject, to_json, cc_json, bcc_json FROM message WHERE "
                                "account_id = ?1 AND message_id_header = ?2 LIMIT 1",
                                record.account_id, record.message_id_header));
    if (TRY(sq(st.step()))) {
      ev.attribution = "sent_copy";
      ev.subject = TRY(sq(st.get_opt_text(0)));
      // Columns 1 to 3 are to, cc and bcc. An unreadable list adds nothing, and the other two
      // still count.
      for (int col = 1; col <= 3; ++col) {
        for (auto& a : addrs(TRY(sq(st.get_text(col))))) ev.recipients.push_back(std::move(a));
      }
      attributed = true;
    }
  }
  if (!attributed) {
    auto st = TRY(prepare_bound(
        conn, "SELECT copy_json FROM engine_send_copy WHERE account_id = ?1 AND draft_id = ?2",
        record.account_id, record.draft_id));
    if (!TRY(sq(st.step()))) return ev;
    const auto text = TRY(sq(st.get_opt_text(0)));
    if (!text) return ev;
    auto copy = parse_saved_send_copy(*text);
    if (!copy) return ev;
    ev.attribution = "retained_send_copy";
    for (std::string_view header : {"To", "Cc", "Bcc"}) {
      for (const auto& value : header_values(copy->rfc822, header)) {
        std::string_view rest = value;
        while (true) {
          const auto comma = rest.find(',');
          if (auto a = header_address(rest.substr(0, comma))) ev.recipients.push_back(*a);
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
    }
    auto subjects = header_values(copy->rfc822, "Subject");
    if (!subjects.empty()) {
      ev.subject = subjects.front();
      // "=?" opens an encoded word, which is not decoded here. A subject question on such a text
      // therefore gets no answer instead of a wrong one.
      subject_readable = ev.subject->find("=?") == std::string::npos;
    }
  }

  // The recipient is judged first, so a clear no there is not weakened to unknown by an unreadable
  // subject. With neither question asked, a send with a copy counts as a match.
  if (recipient && std::none_of(ev.recipients.begin(), ev.recipients.end(), [&](const auto& a) {
        return core::recipient_matches(a, *recipient);
      })) {
    ev.matches = false;
  } else if (subject && !subject_readable) {
    ev.matches = std::nullopt;
  } else if (subject && !subject_contains(ev.subject, *subject)) {
    ev.matches = false;
  } else {
    ev.matches = true;
  }
  return ev;
}

// collecting holds a wanted value while continuation lines may still follow. It is pushed when the
// next header line begins or the block ends.
std::vector<std::string> header_values(std::string_view rfc822, std::string_view name) {
  std::vector<std::string> out;
  std::optional<std::string> collecting;
  std::size_t pos = 0;
  // After a final newline pos equals the size. The line is then empty and ends the loop just as a
  // blank line does.
  while (pos <= rfc822.size()) {
    const auto nl = rfc822.find('\n', pos);
    std::string_view line =
        rfc822.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header block
    // Continuation lines of an unwanted header are skipped because nothing is being collected.
    if (line.front() == ' ' || line.front() == '\t') {
      if (collecting) {
        *collecting += ' ';
        *collecting += core::trim_white_space(line);
      }
    } else {
      if (collecting) out.push_back(std::move(*collecting));
      collecting.reset();
      const auto colon = line.find(':');
      if (colon != std::string_view::npos &&
          core::equals_ascii_ci(core::trim_white_space(line.substr(0, colon)), name)) {
        collecting = std::string(core::trim_white_space(line.substr(colon + 1)));
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (collecting) out.push_back(std::move(*collecting));
  return out;
}

// A blank needle is found in any subject that exists, even an empty one, but not in an absent one.
bool subject_contains(const std::optional<std::string>& subject, std::string_view needle) {
  if (!subject) return false;
  return core::unicode_lower(*subject).find(core::unicode_lower(core::trim_white_space(needle))) !=
         std::string::npos;
}

// ---- questions ----

StoreResult<core::ScopeFreshness> role_freshness(Connection& conn, std::string_view account_id,
                                                 std::string_view role) {
  core::ScopeFreshness f;
  f.role = std::string(role);
  const auto stored = TRY(cursors(conn, std::string(account_id)));
  for (const auto& c : stored) {
    // The first Gmail cursor ends the function, so folder rows and other cursors play no part in
    // the result.
    if (const auto* g = std::get_if<core::sync_cursor::Gmail>(&c.cursor)) {
      // A Gmail account syncs as one scope, whatever the role.
      f.scope_keys = {c.mailbox};
      f.cursor_persisted_at_ms = c.updated_at_ms;
      f.backfill_pending = g->backfill_page_token.has_value();
      return f;
    }
  }
  {
    auto st = TRY(prepare_bound(conn,
                                "SELECT scope_key FROM account_folder WHERE account_id = ?1 AND "
                                "role = ?2 ORDER BY scope_key",
                                account_id, role));
    while (TRY(sq(st.step()))) f.scope_keys.push_back(TRY(sq(st.get_text(0))));
  }
  // No known folder means not covered, so the sync time stays absent.
  bool all_covered = !f.scope_keys.empty();
  std::optional<std::int64_t> oldest;
  for (const auto& key : f.scope_keys) {
    auto it =
        std::find_if(stored.begin(), stored.end(), [&](const auto& c) { return c.mailbox == key; });
    if (it == stored.end()) {
      all_covered = false;
      continue;
    }
    // The least fresh folder sets the time: 7000 and 6500 give 6500. A folder without a cursor
    // leaves the time unset, yet the loop goes on, so pending work in the others is still
    // reported.
    oldest = oldest ? std::min(*oldest, it->updated_at_ms) : it->updated_at_ms;
    if (const auto* g = std::get_if<core::sync_cursor::Graph>(&it->cursor); g && g->mid_round) {
      f.backfill_pending = true;
    }
    if (const auto* i = std::get_if<core::sync_cursor::Imap>(&it->cursor);
        i && i->backfill_next_seq) {
      f.backfill_pending = true;
    }
  }
  if (all_covered) f.cursor_persisted_at_ms = oldest;
  return f;
}

StoreResult<core::MessageEvidence> query_evidence(Connection& conn, std::string_view account_id,
                                                  const core::EvidenceQuery& query,
                                                  std::int64_t now_ms) {
  // This comes before any check of the question, so an unknown account is reported even when the
  // window is reversed too.
  if (!TRY(account_known(conn, account_id))) {
    return fail(StoreError::not_found("account " + std::string(account_id) +
                                      " has no mail stored on this device"));
  }
  core::MessageEvidence ev;
  ev.source = "local_store";
  ev.account_id = core::AccountId{std::string(account_id)};
  ev.answered_at_ms = now_ms;
  ev.query = query;
  if (const auto* sent = std::get_if<core::evidence_query::Sent>(&query)) {
    return answer_sent(conn, std::move(ev), *sent, now_ms);
  }
  // std::get throws for any alternative but Inbound, so a new kind of question needs its own
  // branch above.
  return answer_inbound(conn, std::move(ev), std::get<core::evidence_query::Inbound>(query));
}

}  // namespace orlin::store
