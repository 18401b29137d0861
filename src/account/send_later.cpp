/*
 * Turns a confirmed draft into one queue row, and reads such rows back for listing, cancelling and
 * fetching the stored message. Scheduling checks the request and builds the whole envelope text
 * before it takes the queue lock; the in-flight check and the write then share one hold of that
 * lock. Withdrawing works the same way, so a claimed row blocks both replacing and deleting. The
 * listing and payload calls go through one row reader, copy its result out and release the lock
 * before converting it.
 */
#include "account/send_later.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#include "account/send_confirmation.h"
#include "core/provider/task.h"

namespace orlin::account {

namespace json = core::json;
using store::StoreError;
using store::StoreResult;

namespace {

// The last value of `key` in an object (a repeated key keeps its last value).
const json::Value* member(const json::Value& v, std::string_view key) {
  // A value that is not an object gives null, the same as a missing key, so callers need one check
  // for both. The pointer refers into the value passed in and is good no longer than that value.
  const auto* obj = v.as_object();
  if (!obj) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : *obj) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// A whole number that fits a signed 64-bit integer.
std::optional<std::int64_t> as_i64(const json::Value& v) {
  // An integer may be held as signed or unsigned. An unsigned 9223372036854775807 is converted,
  // while 9223372036854775808 gives none instead of wrapping to a negative time. Values of other
  // types give none too.
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v.v)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

// Rebuilds the value recursively: objects are sorted at each depth, arrays keep their order
// because it carries meaning, and other values are copied as they are. For example
// {"b":[2,1],"a":0} becomes {"a":0,"b":[2,1]}.
json::Value sorted(const json::Value& v) {
  if (const auto* obj = v.as_object()) {
    // Equal keys keep their order (index as the tie-break).
    std::vector<std::pair<std::size_t, const json::Member*>> order;
    order.reserve(obj->size());
    for (const auto& m : *obj) order.emplace_back(order.size(), &m);
    // std::sort is not stable, so the index has to be part of the comparison. The order of equal
    // keys matters because member() takes the last one; swapping them would change which value is
    // read.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return a.second->key != b.second->key ? a.second->key < b.second->key : a.first < b.first;
    });
    json::Value::Object out;
    out.reserve(obj->size());
    for (const auto& [i, m] : order) out.push_back({m->key, sorted(m->value)});
    return json::Value(std::move(out));
  }
  if (const auto* arr = v.as_array()) {
    json::Value::Array out;
    out.reserve(arr->size());
    for (const auto& e : *arr) out.push_back(sorted(e));
    return json::Value(std::move(out));
  }
  return v;
}

StoreError refusal(std::string text) { return StoreError::serde(std::move(text)); }

// The closing words hold because enqueue_send_later uses this text just for checks made before it
// touches the queue. The in-flight refusal has its own wording, since a send does exist by then.
std::string refused(std::string_view why) {
  return fmt::format("send-later refused: {} \u2014 nothing was scheduled", why);
}

// Accepts 1 to 128 bytes. The explicit ASCII ranges do not depend on the locale, so "a b", "a/b"
// and any non-ASCII letter are refused.
bool valid_draft_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

// Writes an explicit null, so the key is present either way. Readers test as_string(), which
// treats the null like a missing key.
json::Value opt_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

// Whether a send of the draft is being carried out now.
StoreResult<bool> claimed(store::OpQueueStore& st, const std::string& account_id,
                          const std::string& key) {
  // The answer holds just as long as the caller keeps the queue lock; callers that act on it must
  // do so under the same hold.
  auto rows = st.list_by_status(account_id, store::op_status::kSendClaimed);
  if (!rows) return fail(std::move(rows).error());
  return std::any_of(rows->begin(), rows->end(),
                     [&](const store::OpQueueRow& r) { return r.coalesce_key == key; });
}

// Deletes the draft's scheduled and parked sends unless one is being sent: none when one
// is, else whether anything was deleted.
StoreResult<std::optional<bool>> withdraw(OfflineOpQueue& queue, const std::string& account_id,
                                          const std::string& draft_id) {
  const std::string key = store::send_later_coalesce_key(draft_id);
  // Held across both the check and the delete. If it were released in between, a send could be
  // claimed after the check and lose its row while being carried out.
  auto l = queue.lock();
  auto in_flight = claimed(l.store(), account_id, key);
  if (!in_flight) return fail(std::move(in_flight).error());
  if (*in_flight) return std::optional<bool>();
  auto deleted = l->delete_scheduled_coalesce(account_id, key);
  if (!deleted) return fail(std::move(deleted).error());
  return std::optional<bool>(*deleted > 0);
}

}  // namespace

std::string sorted_json_text(const json::Value& value) { return json::to_text(sorted(value)); }

StoreResult<Envelope> parse_envelope(std::string_view task_json) {
  auto parsed = json::parse(task_json);
  if (!parsed) return fail(StoreError::serde(parsed.error().text()));
  Envelope env;
  // A missing or non-string schedule is not an error here. It stays empty, matches no schedule
  // name, and send_later_rows then skips the row.
  if (const auto* s = member(*parsed, "schedule"); s && s->as_string()) env.schedule = *s->as_string();
  const json::Value* not_before = member(*parsed, "not_before_ms");
  // A send time that is present but is a string or out of range ends in the same error as a
  // missing one.
  const auto not_before_ms = not_before ? as_i64(*not_before) : std::nullopt;
  if (!not_before_ms) return fail(StoreError::serde("scheduled op is missing not_before_ms"));
  env.not_before_ms = *not_before_ms;
  // An unusable expiry does not fail the read, unlike an unusable send time; it stays absent and
  // scheduled_sends reports it as 0.
  if (const auto* e = member(*parsed, "token_expires_ms")) env.token_expires_ms = as_i64(*e);
  const json::Value* task = member(*parsed, "task");
  if (!task) return fail(StoreError::serde("scheduled op is missing its task"));
  env.task = *task;
  if (const auto* save = member(*parsed, "save")) env.save = *save;
  if (const auto* summary = member(*parsed, "summary")) env.summary = *summary;
  return env;
}

// A null envelope is allowed and leads straight to the row's target key, as does a task whose
// draft_id is missing or not a string.
std::string envelope_draft_id(const store::OpQueueRow& row, const Envelope* envelope) {
  if (envelope) {
    if (const auto* d = member(envelope->task, "draft_id"); d && d->as_string()) {
      return *d->as_string();
    }
  }
  return row.target_key;
}

core::ScheduledSendState scheduled_send_state(const store::OpQueueRow& row) {
  if (row.status == store::op_status::kScheduled) return core::ScheduledSendState::Scheduled;
  if (row.status == store::op_status::kSendClaimed) return core::ScheduledSendState::Sending;
  // Reached for any status other than scheduled and claimed. The tag in the stored error is the
  // sole sign that the outcome of the send is unknown, so a parked, failed or dead row without it
  // is reported as not sent.
  if (row.last_error && row.last_error->find(kSendUncertainTag) != std::string::npos) {
    return core::ScheduledSendState::Uncertain;
  }
  return core::ScheduledSendState::NotSent;
}

StoreResult<std::int64_t> enqueue_send_later(OfflineOpQueue& queue, const std::string& account_id,
                                             const SendLaterRequest& request) {
  const std::string& draft = request.draft_id;
  if (!valid_draft_id(draft)) {
    return fail(refusal(refused(fmt::format("draft id {} is not a valid engine draft id",
                                            json::quote_debug(draft)))));
  }
  if (request.rfc822.empty()) return fail(refusal(refused("there is no message to send")));
  if (request.send_at_ms <= 0 || request.confirm_expires_ms <= 0) {
    return fail(refusal(refused("the scheduled time and the confirmation expiry must both be set")));
  }
  // Equal times pass: with a send time of 1000 an expiry of 1000 is accepted and 999 is refused.
  if (request.confirm_expires_ms < request.send_at_ms) {
    return fail(refusal(refused("the confirmation would expire before the scheduled time")));
  }
  // The result has two layers: an error means a malformed digest, and an empty optional means the
  // token has no digest part. Both must be ruled out before the double dereference below.
  auto confirmed = confirmed_content_digest(request.intent);
  if (!confirmed) return fail(refusal(refused(confirmed.error())));
  if (!*confirmed) {
    return fail(refusal(refused(
        "the confirmation has no ;sha256= digest, so the bytes are not bound to what was "
        "confirmed")));
  }
  // Hashes the same request bytes that go into the save task below. Changing the message between
  // this check and the save would break the tie to what was confirmed.
  if (**confirmed != send_content_digest(request.rfc822)) {
    return fail(refusal(refused(
        "the message is not the message that was confirmed (confirmed-content digest mismatch)")));
  }

  // The save task is read back through the task reader, so a schedule never holds a save
  // that the release step could not decode.
  json::Value::Object save_obj{{"op", json::Value("save_draft")},
                               {"draft_id", json::Value(draft)},
                               {"rfc822", json::Value(request.rfc822)},
                               {"from_identity", opt_text(request.from_identity)}};
  json::Value save_value(std::move(save_obj));
  if (auto decoded = core::read_mail_task(save_value); !decoded) {
    return fail(refusal(refused(decoded.error().text())));
  }
  // The send task carries the token but not the message; the bytes travel in the save task alone,
  // which is why both go into the envelope.
  json::Value::Object send_obj{{"op", json::Value("send_draft")},
                               {"draft_id", json::Value(draft)},
                               {"intent", json::Value(request.intent)}};
  json::Value::Array recipients;
  for (const auto& r : request.recipients) recipients.emplace_back(r);
  json::Value::Object summary{{"subject", json::Value(request.subject)},
                              {"recipients", json::Value(std::move(recipients))},
                              {"from_identity", opt_text(request.from_identity)}};
  // These key names are the ones parse_envelope, scheduled_sends and scheduled_send_payload look
  // up, so the writing and reading sides must change together.
  json::Value::Object envelope{
      {"schedule", json::Value(std::string(kScheduleSendLater))},
      {"not_before_ms", json::Value(request.send_at_ms)},
      {"token_expires_ms", json::Value(request.confirm_expires_ms)},
      {"task", json::Value(std::move(send_obj))},
      {"save", std::move(save_value)},
      {"summary", json::Value(std::move(summary))},
  };
  // Built before the lock is taken, so a large message does not hold up other queue users while it
  // is turned into text.
  const std::string text = sorted_json_text(json::Value(std::move(envelope)));

  auto l = queue.lock();
  // Checked under the lock that stays held until the new row is written, so the answer cannot go
  // stale before the replacement.
  auto in_flight = claimed(l.store(), account_id, store::send_later_coalesce_key(draft));
  if (!in_flight) return fail(std::move(in_flight).error());
  if (*in_flight) {
    return fail(refusal(fmt::format(
        "send-later refused: a send of draft '{}' is already in flight \u2014 nothing else was "
        "scheduled",
        draft)));
  }
  return store::send_later_step(l.store(), account_id, draft, text, request.send_at_ms);
}

StoreResult<CancelOutcome> cancel_send_later(OfflineOpQueue& queue, const std::string& account_id,
                                             const std::string& draft_id) {
  auto r = withdraw(queue, account_id, draft_id);
  if (!r) return fail(std::move(r).error());
  // The outer optional is tested first: empty means a send is in flight and nothing was deleted.
  // The inner bool then tells whether a row was removed.
  if (!*r) return CancelOutcome::InFlight;
  return **r ? CancelOutcome::Cancelled : CancelOutcome::NothingScheduled;
}

StoreResult<SupersedeOutcome> supersede_send_later(OfflineOpQueue& queue,
                                                   const std::string& account_id,
                                                   const std::string& draft_id) {
  // Takes the same path as cancelling and differs just in the outcome type, so a change to
  // withdraw() affects both.
  auto r = withdraw(queue, account_id, draft_id);
  if (!r) return fail(std::move(r).error());
  if (!*r) return SupersedeOutcome::InFlight;
  return **r ? SupersedeOutcome::Superseded : SupersedeOutcome::NothingScheduled;
}

StoreResult<bool> send_later_in_flight(OfflineOpQueue& queue, const std::string& account_id,
                                       const std::string& draft_id) {
  // The lock is released on return, so the answer describes a moment that may have passed. Code
  // that must act on it should check under its own hold, as withdraw() does.
  auto l = queue.lock();
  return claimed(l.store(), account_id, store::send_later_coalesce_key(draft_id));
}

// Takes the store and does no locking itself, so the caller must already hold the queue lock. A
// failed read of one status fails the whole call rather than returning a partial list.
StoreResult<std::vector<SendLaterRow>> send_later_rows(store::OpQueueStore& st,
                                                       const std::string& account_id) {
  std::vector<SendLaterRow> out;
  for (std::string_view status :
       {store::op_status::kScheduled, store::op_status::kSendClaimed,
        store::op_status::kAwaitingConfirm, store::op_status::kFailed, store::op_status::kDead}) {
    auto rows = st.list_by_status(account_id, status);
    if (!rows) return fail(std::move(rows).error());
    for (auto& row : *rows) {
      auto env = parse_envelope(row.task_json);
      // Other schedules, such as "resurface", share these statuses and are skipped. An unreadable
      // envelope is skipped as well, so one bad row does not hide the rest.
      if (!env || env->schedule != kScheduleSendLater) continue;
      // Computed before the push, because the row is moved from there.
      const auto state = scheduled_send_state(row);
      out.push_back(SendLaterRow{std::move(row), std::move(*env), state});
    }
  }
  // Op ids are unique: the order is total.
  std::sort(out.begin(), out.end(), [](const SendLaterRow& a, const SendLaterRow& b) {
    return a.row.id < b.row.id;
  });
  return out;
}

StoreResult<std::vector<core::ScheduledSendInfo>> scheduled_sends(OfflineOpQueue& queue,
                                                                  const std::string& account_id) {
  std::vector<SendLaterRow> rows;
  {
    // The inner scope ends the lock once the rows are copied out; the conversion below works on
    // those copies.
    auto l = queue.lock();
    auto listed = send_later_rows(l.store(), account_id);
    if (!listed) return fail(std::move(listed).error());
    rows = std::move(*listed);
  }
  std::vector<core::ScheduledSendInfo> out;
  out.reserve(rows.size());
  for (const SendLaterRow& r : rows) {
    core::ScheduledSendInfo info;
    info.op_id = r.row.id;
    info.account_id = core::AccountId{account_id};
    info.draft_id = envelope_draft_id(r.row, &r.envelope);
    info.send_at_ms = r.envelope.not_before_ms;
    info.confirm_expires_ms = r.envelope.token_expires_ms.value_or(0);
    info.state = r.state;
    // A missing summary, or one with a wrongly typed field, leaves that part of the info at its
    // default; the send is still listed. Recipients that are not strings are dropped one by one.
    if (r.envelope.summary) {
      if (const auto* s = member(*r.envelope.summary, "subject"); s && s->as_string()) {
        info.subject = *s->as_string();
      }
      if (const auto* list = member(*r.envelope.summary, "recipients"); list && list->as_array()) {
        for (const auto& e : *list->as_array()) {
          if (e.as_string()) info.recipients.push_back(*e.as_string());
        }
      }
    }
    info.error = r.row.last_error;
    out.push_back(std::move(info));
  }
  return out;
}

StoreResult<std::optional<core::ScheduledSendPayload>> scheduled_send_payload(
    OfflineOpQueue& queue, const std::string& account_id, const std::string& draft_id) {
  std::vector<SendLaterRow> rows;
  {
    auto l = queue.lock();
    auto listed = send_later_rows(l.store(), account_id);
    if (!listed) return fail(std::move(listed).error());
    rows = std::move(*listed);
  }
  const std::string key = store::send_later_coalesce_key(draft_id);
  const SendLaterRow* newest = nullptr;
  for (const SendLaterRow& r : rows) {
    // The highest op id wins whatever its state, so with a scheduled row 5 and a failed row 8 the
    // failed one is returned. Matching uses the row's coalesce key, not the draft id inside the
    // envelope.
    if (r.row.coalesce_key == key && (!newest || r.row.id > newest->row.id)) newest = &r;
  }
  if (!newest) return std::optional<core::ScheduledSendPayload>();
  // A draft with no row gives an empty result above, but a row without a readable message is an
  // error, so the caller can tell the two apart.
  const json::Value* rfc822 = newest->envelope.save ? member(*newest->envelope.save, "rfc822") : nullptr;
  if (!rfc822 || !rfc822->as_string()) {
    return fail(StoreError::serde(
        fmt::format("the scheduled send of draft '{}' has no stored message", draft_id)));
  }
  core::ScheduledSendPayload payload;
  payload.account_id = core::AccountId{account_id};
  payload.draft_id = draft_id;
  payload.rfc822 = *rfc822->as_string();
  if (newest->envelope.summary) {
    // The null that scheduling writes for an absent identity fails as_string(), so the payload's
    // identity stays unset.
    if (const auto* f = member(*newest->envelope.summary, "from_identity"); f && f->as_string()) {
      payload.from_identity = *f->as_string();
    }
  }
  payload.send_at_ms = newest->envelope.not_before_ms;
  payload.state = newest->state;
  return std::optional<core::ScheduledSendPayload>(std::move(payload));
}

StoreResult<std::vector<std::pair<std::int64_t, std::string>>> awaiting_confirm_rows(
    OfflineOpQueue& queue, const std::string& account_id) {
  auto l = queue.lock();
  // Envelopes are not parsed here, so a parked row with an unreadable one is still reported,
  // although send_later_rows leaves it out.
  auto rows = l->list_by_status(account_id, store::op_status::kAwaitingConfirm);
  if (!rows) return fail(std::move(rows).error());
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& row : *rows) {
    // The default text stands in when no error was stored; a stored but empty error is passed on
    // as it is.
    out.emplace_back(row.id, row.last_error.value_or(std::string(kAwaitingConfirmDefault)));
  }
  return out;
}

}  // namespace orlin::account
