/*
 * Turns work on the mail store into awaitable jobs: each function hands `with_store` a lambda that
 * owns its inputs and runs against the `MailStore` it is given. Most lambdas forward one store
 * call. Two do more: the re-key gathers texts from the IMAP index before it moves rows, and the
 * calendar commit completes the row from the stored event and the notes before it writes. Nothing
 * is awaited here, so the functions are plain ones that return the job, and failures travel back
 * as the `StoreResult` inside it.
 */
#include "daemon/store_jobs.h"

#include <utility>

#include "core/text.h"
#include "imap/ids.h"
#include "imap/index_entry.h"
#include "store/mail_records.h"

namespace orlin::daemon::store_jobs {

namespace asio = boost::asio;
using store::MailStore;
using store::StoreError;
using store::StoreResult;

Job<std::uint64_t> repair_thread_attachment_flags(const writer::StoreWriter& writer) {
  return writer.with_store([](MailStore& s) { return s.repair_thread_attachment_flags(); });
}

Job<std::vector<store::ResendJob>> pending_resends(const writer::StoreWriter& writer,
                                                   std::string account_id) {
  // The id is captured by value because the job is awaited after this function has returned; a
  // reference to the parameter would dangle.
  return writer.with_store(
      [account_id = std::move(account_id)](MailStore& s) { return s.pending_resends(account_id); });
}

Job<store::LocalSearchOutcome> search_local(const writer::StoreWriter& writer,
                                            store::LocalSearchRequest request) {
  return writer.with_store(
      [request = std::move(request)](MailStore& s) { return s.search_local(request); });
}

Job<core::MessageEvidence> query_evidence(const writer::StoreWriter& writer, std::string account_id,
                                          core::EvidenceQuery query) {
  return writer.with_store([account_id = std::move(account_id), query = std::move(query)](
                               MailStore& s) { return s.query_evidence(account_id, query); });
}

Job<core::MessageTimeline> message_timeline(const writer::StoreWriter& writer,
                                            std::string account_id, std::string message_id) {
  return writer.with_store(
      [account_id = std::move(account_id), message_id = std::move(message_id)](MailStore& s) {
        return s.message_timeline(account_id, message_id);
      });
}

// No record is a success holding nullopt, so the caller can tell it from a failed read.
Job<std::optional<store::SendSubmissionRecord>> get_submission(const writer::StoreWriter& writer,
                                                               std::string draft_id) {
  return writer.with_store(
      [draft_id = std::move(draft_id)](MailStore& s) { return s.get_submission(draft_id); });
}

// Both callbacks must return ids with the prefix on. `published_message_id` adds it itself, while
// `thread_id` returns the bare id and gets it here. They capture nothing, so the returned object
// depends on no local of this function.
store::IdRederivation imap_id_rederivation(std::vector<std::string> texts) {
  store::IdRederivation ids;
  ids.prefix = std::string(imap::ids::kPublishedPrefix);
  ids.message_id = [](std::string_view account, std::string_view key) {
    return imap::ids::published_message_id(account, key);
  };
  ids.thread_id = [](std::string_view account, std::string_view root) {
    return std::string(imap::ids::kPublishedPrefix) + imap::ids::thread_id(account, root);
  };
  ids.texts = std::move(texts);
  return ids;
}

Job<Rekeyed> rekey_account(const writer::StoreWriter& writer, std::string from_account_id,
                           std::string to_account_id) {
  // The return type is spelled out because the body ends in a plain `Rekeyed` but can also leave
  // early with a store error.
  return writer.with_store([from = std::move(from_account_id), to = std::move(to_account_id)](
                               MailStore& s) -> StoreResult<Rekeyed> {
    // The keys of messages without a usable Message-ID and the roots of threads whose
    // first message is not stored are known only to the index.
    std::vector<std::string> texts;
    if (auto index = s.imap_index_load(from)) {
      for (const auto& mailbox : *index) {
        for (const auto& [uid, entry] : mailbox.entries) {
          // An entry that cannot be parsed costs only its own texts; the re-key goes on with the
          // rest.
          auto e = imap::read_index_entry(entry.value);
          if (!e) continue;
          // `e` is a parsed copy, so moving out of it leaves the loaded index alone. Repeats are
          // not filtered: an entry whose key and mid are the same text, with one reference, adds
          // three texts, two of them equal.
          texts.push_back(std::move(e->key));
          if (!e->mid.empty()) texts.push_back(std::move(e->mid));
          if (e->in_reply_to) texts.push_back(std::move(*e->in_reply_to));
          for (auto& r : e->references) texts.push_back(std::move(r));
        }
      }
    }
    auto ids = imap_id_rederivation(std::move(texts));
    Rekeyed out;
    // The store fills `ids.renamed` during this call, so it is read only afterwards. On an error
    // the job ends here and the renames gathered so far are dropped.
    out.moved = TRY(s.rekey_account(from, to, &ids));
    out.renamed = std::move(ids.renamed);
    return out;
  });
}

Job<void> finish_resend(const writer::StoreWriter& writer, std::string account_id,
                        std::string draft_id) {
  return writer.with_store([account_id = std::move(account_id), draft_id = std::move(draft_id)](
                               MailStore& s) { return s.finish_resend(account_id, draft_id); });
}

Job<void> probe_write(const writer::StoreWriter& writer) {
  return writer.with_store([](MailStore& s) { return s.probe_write(); });
}

Job<std::optional<core::Message>> stored_message(const writer::StoreWriter& writer,
                                                 core::MessageId message_id) {
  return writer.with_store(
      [message_id = std::move(message_id)](MailStore& s) { return s.stored_message(message_id); });
}

// The order matters: stored recurrence first, notes second. The other way round, the merged notes
// would either make the recurrence count as filled, so the stored one is never fetched, or be
// overwritten by it.
StoreResult<void> commit_calendar_write_on(MailStore& store, const CalendarFeatures& calendar,
                                           CalendarCommit commit) {
  auto& row = commit.row;
  if (commit.is_update && row.recurrence.is_empty()) {
    // The written event says nothing about its recurrence: keep what the stored row knows
    // (time zone, exception dates, overrides) instead of wiping it.
    auto stored = store.get_calendar_event(commit.account_id, commit.event_id);
    // A failed read stops the commit before anything is written. An event that is not stored is no
    // failure: the row keeps its empty recurrence and is still written.
    if (!stored) return fail(std::move(stored).error());
    if (*stored) row.recurrence = std::move((*stored)->recurrence);
  }
  // Missing and all-blank notes both end up as an empty view and skip the merge. The view may
  // point into `commit.notes`, which must stay unchanged until the text is copied below.
  const auto notes = commit.notes ? core::trim_white_space(*commit.notes) : std::string_view();
  if (!notes.empty()) {
    auto merged = calendar.overlay_notes(row.recurrence, std::string(notes));
    if (!merged) return fail(StoreError::corrupt(std::move(merged).error()));
  }
  return store.upsert_calendar_event(row);
}

Job<void> commit_calendar_write(const writer::StoreWriter& writer,
                                std::shared_ptr<const CalendarFeatures> calendar,
                                CalendarCommit commit) {
  // `mutable` lets the body move the captured commit out instead of copying it, so the job is good
  // for one run. The shared pointer keeps the calendar features alive until then and must not be
  // null.
  return writer.with_store(
      [calendar = std::move(calendar), commit = std::move(commit)](MailStore& s) mutable {
        return commit_calendar_write_on(s, *calendar, std::move(commit));
      });
}

Job<void> commit_calendar_delete(const writer::StoreWriter& writer, std::string account_id,
                                 std::string event_id) {
  return writer.with_store(
      [account_id = std::move(account_id), event_id = std::move(event_id)](MailStore& s) {
        return s.delete_calendar_event(account_id, event_id);
      });
}

}  // namespace orlin::daemon::store_jobs
