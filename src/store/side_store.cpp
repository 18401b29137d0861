// The side-record operations of `SqliteMailStore`: each runs one module's operation on the
// main connection. The contacts-changed set is marked here, after the module's commit.

#include "store/calendar_store.h"
#include "store/contacts_store.h"
#include "store/evidence.h"
#include "store/files.h"
#include "store/local_search.h"
#include "store/resend_jobs.h"
#include "store/send_journal.h"
#include "store/sqlite_store.h"
#include "store/timeline.h"

namespace orlin::store {

// ---- send journal, saved copies, resend jobs ----

StoreResult<std::optional<SendSubmissionRecord>> SqliteMailStore::get_submission(
    const std::string& draft_id) {
  // The store:: qualifier matters in all of these forwards: inside the class an unqualified name
  // finds the member, which hides the namespace function and takes no connection.
  return store::get_submission(conn_, draft_id);
}

// The clock is read here and handed to the module as an argument, separate from any time the
// record itself carries. A draft that already has an intent is reported inside a successful
// result, not as an error, so callers must check is_fresh() before they send.
StoreResult<SendIntentRecorded> SqliteMailStore::record_send_intent(
    const SendSubmissionRecord& record) {
  return store::record_send_intent(conn_, record, now_unix_ms());
}

// From here on the journal steps name a submission by draft id alone, with no account, so a draft
// id has to identify one submission across the whole store.
StoreResult<void> SqliteMailStore::mark_submission_accepted(const std::string& draft_id,
                                                            const std::string& retained_ref) {
  return store::mark_submission_accepted(conn_, draft_id, retained_ref);
}

// A missing reference is passed on as nullopt, not turned into an empty string, so the module can
// tell the two apart.
StoreResult<void> SqliteMailStore::mark_filed(const std::string& draft_id,
                                              const std::optional<std::string>& sent_append_ref) {
  return store::mark_filed(conn_, draft_id, sent_append_ref);
}

StoreResult<void> SqliteMailStore::mark_filing_failed(const std::string& draft_id) {
  return store::mark_filing_failed(conn_, draft_id);
}

StoreResult<void> SqliteMailStore::clear_retained_blob(const std::string& draft_id) {
  return store::clear_retained_blob(conn_, draft_id);
}

StoreResult<void> SqliteMailStore::release_send_intent(const std::string& draft_id) {
  return store::release_send_intent(conn_, draft_id);
}

// Unlike the steps above, this one works per account. An intent that was recorded but not taken
// further is listed here, also after a restart, which lets a caller find sends that were
// interrupted.
StoreResult<std::vector<SendSubmissionRecord>> SqliteMailStore::list_submissions_needing_work(
    const std::string& account_id) {
  return store::list_submissions_needing_work(conn_, account_id);
}

// An empty optional is accepted and forwarded as it is; this layer does not treat it as an error
// or skip the call.
StoreResult<void> SqliteMailStore::save_send_copy(const std::string& account_id,
                                                  const std::string& draft_id,
                                                  const std::optional<SavedSendCopy>& copy) {
  return store::save_send_copy(conn_, account_id, draft_id, copy);
}

StoreResult<std::optional<SavedSendCopy>> SqliteMailStore::get_send_copy(
    const std::string& account_id, const std::string& draft_id) {
  return store::get_send_copy(conn_, account_id, draft_id);
}

// The job is handed over whole, while failing or finishing it later names it by account and draft
// id together.
StoreResult<void> SqliteMailStore::enqueue_resend(const ResendJob& job) {
  return store::enqueue_resend(conn_, job);
}

StoreResult<std::vector<ResendJob>> SqliteMailStore::pending_resends(
    const std::string& account_id) {
  return store::pending_resends(conn_, account_id);
}

StoreResult<void> SqliteMailStore::fail_resend(const std::string& account_id,
                                               const std::string& draft_id,
                                               const std::string& reason) {
  return store::fail_resend(conn_, account_id, draft_id, reason);
}

StoreResult<void> SqliteMailStore::finish_resend(const std::string& account_id,
                                                 const std::string& draft_id) {
  return store::finish_resend(conn_, account_id, draft_id);
}

// ---- calendars ----

StoreResult<void> SqliteMailStore::upsert_calendar_account(const CalendarAccountRecord& account) {
  return store::upsert_calendar_account(conn_, account);
}

StoreResult<std::vector<CalendarAccountRecord>> SqliteMailStore::list_calendar_accounts() {
  return store::list_calendar_accounts(conn_);
}

// Two layers to check: the result reports whether the lookup worked, and the optional inside it
// whether there is a record to use.
StoreResult<std::optional<CalendarAccountRecord>> SqliteMailStore::get_calendar_account(
    const std::string& account_id) {
  return store::get_calendar_account(conn_, account_id);
}

StoreResult<void> SqliteMailStore::remove_calendar_account(const std::string& account_id) {
  return store::remove_calendar_account(conn_, account_id);
}

// Calendar writes mark no change set, in contrast to the contact writes below.
StoreResult<void> SqliteMailStore::upsert_calendar_event(const CalendarEventRecord& event) {
  return store::upsert_calendar_event(conn_, event);
}

StoreResult<std::optional<CalendarEventRecord>> SqliteMailStore::get_calendar_event(
    const std::string& account_id, const std::string& event_id) {
  return store::get_calendar_event(conn_, account_id, event_id);
}

// All three filters are optional and reach the module untouched, so no default account or time
// window is applied here.
StoreResult<std::vector<CalendarEventRecord>> SqliteMailStore::list_calendar_events(
    const std::optional<std::string>& account_id, std::optional<std::int64_t> since_ms,
    std::optional<std::int64_t> until_ms) {
  return store::list_calendar_events(conn_, account_id, since_ms, until_ms);
}

StoreResult<void> SqliteMailStore::delete_calendar_event(const std::string& account_id,
                                                         const std::string& event_id) {
  return store::delete_calendar_event(conn_, account_id, event_id);
}

// The caller supplies the cutoff in milliseconds; no clock is read here, so the result depends
// only on the arguments and the stored rows.
StoreResult<std::uint64_t> SqliteMailStore::sweep_calendar_events_before(
    const std::string& account_id, std::int64_t cutoff_ms) {
  return store::sweep_calendar_events_before(conn_, account_id, cutoff_ms);
}

// ---- contacts ----

StoreResult<void> SqliteMailStore::upsert_contact(const core::Contact& contact) {
  // On an error TRY returns at once, so a refused contact, for example one whose only email is
  // blank, leaves the changed set as it was.
  const bool changed = TRY(store::upsert_contact(conn_, contact));
  // Storing an identical contact again gives false and announces nothing, so repeated syncs of the
  // same data do not wake listeners.
  if (changed) mark_contacts_dirty(contact.account_id.text);
  return {};
}

StoreResult<std::optional<core::Contact>> SqliteMailStore::get_contact_by_email(
    const std::string& account_id, const std::string& email) {
  return store::get_contact_by_email(conn_, account_id, email);
}

StoreResult<std::vector<core::Contact>> SqliteMailStore::list_contacts(
    const std::string& account_id, std::uint32_t limit) {
  return store::list_contacts(conn_, account_id, limit);
}

// The account may be absent here, whereas list_contacts requires one.
StoreResult<std::vector<core::Contact>> SqliteMailStore::search_contacts(
    const std::optional<std::string>& account_id, const std::string& query, std::uint32_t limit) {
  return store::search_contacts(conn_, account_id, query, limit);
}

StoreResult<bool> SqliteMailStore::delete_contact(const std::string& account_id,
                                                  const std::string& contact_id) {
  // A contact id that does not exist under this account gives false, not an error: deleting "u1"
  // for account "other" leaves the "u1" of "acct" in place.
  const bool deleted = TRY(store::delete_contact(conn_, account_id, contact_id));
  // Marked only when a row went away, under the same account id the delete was limited to.
  if (deleted) mark_contacts_dirty(account_id);
  return deleted;
}

// ---- search and evidence ----

StoreResult<LocalSearchOutcome> SqliteMailStore::search_local(const LocalSearchRequest& request) {
  return store::search_local(conn_, request);
}

StoreResult<core::MessageTimeline> SqliteMailStore::message_timeline(
    const std::string& account_id, const std::string& message_id) {
  // The current time is passed in, so two calls on unchanged data can still be given different
  // times.
  return store::message_timeline(conn_, account_id, message_id, now_unix_ms());
}

StoreResult<core::MessageEvidence> SqliteMailStore::query_evidence(
    const std::string& account_id, const core::EvidenceQuery& query) {
  // Takes its time from the same clock as message_timeline, once per call.
  return store::query_evidence(conn_, account_id, query, now_unix_ms());
}

}  // namespace orlin::store
