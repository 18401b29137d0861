/*
 * Exercises the send journal on fresh databases, comparing whole rows and exact errors after each
 * call. Helpers build an intent, read a row back and walk a draft to a chosen phase through the
 * journal's own functions; table-driven cases then apply one operation and check what is left. A
 * file database with a sync-counting VFS shows that journal writes reach the log. A fixture with
 * an uncertain source send, its saved copy and a resend job covers takeover, expiry, cancellation
 * and release.
 */
#include "store/send_journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/record_fixtures.h"
#include "store/resend_jobs.h"
#include "store/sync_counting_vfs.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

// One day in milliseconds: 24 * 60 * 60 * 1000.
constexpr std::int64_t kDay = 86'400'000;

SendSubmissionRecord intent(std::string draft, std::string account = "acct",
                            std::int64_t at = 1000) {
  return SendSubmissionRecord{std::move(draft),
                              std::move(account),
                              "<" + std::to_string(at) + "@example.org>",
                              at,
                              FilingState::Unfiled,
                              std::nullopt,
                              std::nullopt};
}

// A failed read marks the test as failed and then returns nullopt, so a caller that expects no row
// cannot pass on an error.
std::optional<SendSubmissionRecord> row(Connection& c, const std::string& draft) {
  auto r = get_submission(c, draft);
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : std::nullopt;
}

// `now` matters only for a draft with a pending resend job, whose confirmation is checked against
// it; other drafts can leave it at 0.
void record_fresh(Connection& c, const SendSubmissionRecord& rec, std::int64_t now = 0) {
  auto r = record_send_intent(c, rec, now);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->is_fresh());
}

// The phases a row can be brought into, starting from a fresh intent.
enum class Phase { Missing, Uncertain, Accepted, FilingFailed, Filed, Settled };

void bring_to(Connection& c, const std::string& draft, Phase p) {
  if (p == Phase::Missing) return;
  record_fresh(c, intent(draft));
  if (p == Phase::Uncertain) return;
  if (p == Phase::Accepted || p == Phase::FilingFailed || p == Phase::Filed) {
    ASSERT_TRUE(mark_submission_accepted(c, draft, "blob-" + draft));
  }
  if (p == Phase::FilingFailed) ASSERT_TRUE(mark_filing_failed(c, draft));
  if (p == Phase::Filed || p == Phase::Settled) ASSERT_TRUE(mark_filed(c, draft, "sent-1"));
}

TEST(SendJournalTest, SecondIntentReturnsTheStoredRowWhateverItsPhase) {
  for (Phase p :
       {Phase::Uncertain, Phase::Accepted, Phase::FilingFailed, Phase::Filed, Phase::Settled}) {
    SCOPED_TRACE(static_cast<int>(p));
    auto c = testing::open_v13_memory();
    bring_to(c, "d1", p);
    const auto before = row(c, "d1");
    ASSERT_TRUE(before);
    // The time 5555 and the Message-ID made from it differ from the stored ones, so a second
    // intent that updated the row would break the comparisons below.
    auto again = record_send_intent(c, intent("d1", "acct", 5555), 0);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->existing, before);
    EXPECT_EQ(row(c, "d1"), before);
    EXPECT_EQ(testing::query_int(c, "SELECT COUNT(*) FROM send_submission"), 1);
  }
}

TEST(SendJournalTest, IntentStoresOnlyIdentityAndTime) {
  auto c = testing::open_v13_memory();
  auto rec = intent("d1");
  // Sets the three fields that recording must ignore; the row has to equal a plain intent
  // afterwards.
  rec.filing_state = FilingState::Filed;
  rec.sent_append_ref = "sent";
  rec.retained_blob_ref = "blob";
  record_fresh(c, rec);
  EXPECT_EQ(row(c, "d1"), intent("d1"));
}

// The draft id alone is the key, so the same draft under another account meets the existing row
// and must be refused without touching it.
TEST(SendJournalTest, DraftOfAnotherAccountIsRefused) {
  auto c = testing::open_v13_memory();
  bring_to(c, "d1", Phase::Accepted);
  const auto before = row(c, "d1");
  auto r = record_send_intent(c, intent("d1", "other"), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StoreError::conflict("send_submission draft d1 belongs to account acct; "
                                            "refusing to record a send of it for account other"));
  EXPECT_EQ(row(c, "d1"), before);
}

TEST(SendJournalTest, AcceptedNeedsANamedReference) {
  auto c = testing::open_v13_memory();
  // The last entry is a no-break space and an em space: the blank check has to know Unicode white
  // space, not just ASCII.
  for (const char* blank : {"", "   ", "\t\n", "\u00a0\u2003"}) {
    // Missing draft: the check comes before any statement, so not NotFound.
    EXPECT_EQ(
        mark_submission_accepted(c, "nope", blank).error(),
        StoreError::schema("mark_submission_accepted nope: the retained bytes must be named"));
  }
  bring_to(c, "d1", Phase::Uncertain);
  // Surrounding blanks are kept: the check trims a reference, the stored value does not change.
  ASSERT_TRUE(mark_submission_accepted(c, "d1", "  blob  "));
  EXPECT_EQ(row(c, "d1")->retained_blob_ref, "  blob  ");
  ASSERT_TRUE(mark_submission_accepted(c, "d1", "blob-2"));  // replaced while unfiled
  EXPECT_EQ(row(c, "d1")->retained_blob_ref, "blob-2");
}

// Each case starts from a new database, brings d1 to one phase, applies one operation and checks
// the error and the three columns that can change.
TEST(SendJournalTest, TransitionsByPhase) {
  using Op = std::function<StoreResult<void>(Connection&)>;
  struct Case {
    const char* name;
    Phase from;
    Op op;
    // Empty means the operation must succeed, even where it changes nothing.
    std::optional<StoreError> error;
    // The row afterwards; none when it is gone.
    std::optional<std::tuple<FilingState, std::optional<std::string>, std::optional<std::string>>>
        after;
  };
  // "new" here and "sent-2" below differ from the "blob-d1" and "sent-1" that bring_to writes, so
  // the final row shows whether the operation wrote or left the old value.
  const auto accepted = [](Connection& c) { return mark_submission_accepted(c, "d1", "new"); };
  const auto filing_failed = [](Connection& c) { return mark_filing_failed(c, "d1"); };
  const auto filed = [](Connection& c) { return mark_filed(c, "d1", std::string("sent-2")); };
  const auto clear = [](Connection& c) { return clear_retained_blob(c, "d1"); };
  const auto release = [](Connection& c) { return release_send_intent(c, "d1"); };
  const StoreError missing = StoreError::not_found("send_submission draft d1");
  // The order is state, Sent reference, retained reference, matching the std::get indexes in the
  // loop below.
  const auto state = [](FilingState s, std::optional<std::string> sent,
                        std::optional<std::string> blob) {
    return std::make_optional(std::make_tuple(s, sent, blob));
  };
  const std::string only_filed = "; only a filed send may drop its retained bytes";
  // An empty last member means no row is left. In "release uncertain" the error is empty too: the
  // call succeeds and the row is gone. In the missing cases the same empty row goes with NotFound.
  const Case kCases[] = {
      {"accepted on uncertain",
       Phase::Uncertain,
       accepted,
       {},
       state(FilingState::Unfiled, {}, "new")},
      {"accepted on filed keeps it",
       Phase::Filed,
       accepted,
       {},
       state(FilingState::Filed, "sent-1", "blob-d1")},
      {"accepted on missing", Phase::Missing, accepted, missing, {}},
      {"filing failed on accepted",
       Phase::Accepted,
       filing_failed,
       {},
       state(FilingState::FilingFailed, {}, "blob-d1")},
      {"filing failed on uncertain",
       Phase::Uncertain,
       filing_failed,
       {},
       state(FilingState::FilingFailed, {}, {})},
      {"filing failed on filed keeps it",
       Phase::Filed,
       filing_failed,
       {},
       state(FilingState::Filed, "sent-1", "blob-d1")},
      {"filing failed on missing", Phase::Missing, filing_failed, missing, {}},
      {"filed on uncertain", Phase::Uncertain, filed, {}, state(FilingState::Filed, "sent-2", {})},
      {"filed on filing failed keeps the bytes",
       Phase::FilingFailed,
       filed,
       {},
       state(FilingState::Filed, "sent-2", "blob-d1")},
      {"filed on missing", Phase::Missing, filed, missing, {}},
      {"clear on filed", Phase::Filed, clear, {}, state(FilingState::Filed, "sent-1", {})},
      {"clear on settled", Phase::Settled, clear, {}, state(FilingState::Filed, "sent-1", {})},
      {"clear on accepted", Phase::Accepted, clear,
       StoreError::conflict("send_submission draft d1 is unfiled" + only_filed),
       state(FilingState::Unfiled, {}, "blob-d1")},
      {"clear on filing failed", Phase::FilingFailed, clear,
       StoreError::conflict("send_submission draft d1 is filing_failed" + only_filed),
       state(FilingState::FilingFailed, {}, "blob-d1")},
      {"clear on missing", Phase::Missing, clear, missing, {}},
      {"release uncertain", Phase::Uncertain, release, {}, {}},
      {"release accepted", Phase::Accepted, release,
       StoreError::conflict("send_submission draft d1 was accepted by the mail server; an "
                            "accepted send is never released for another submission"),
       state(FilingState::Unfiled, {}, "blob-d1")},
      {"release filed", Phase::Filed, release,
       StoreError::conflict("send_submission draft d1 was accepted by the mail server; an "
                            "accepted send is never released for another submission"),
       state(FilingState::Filed, "sent-1", "blob-d1")},
      {"release missing", Phase::Missing, release, missing, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto conn = testing::open_v13_memory();
    bring_to(conn, "d1", c.from);
    auto r = c.op(conn);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error().display();
    }
    auto stored = row(conn, "d1");
    // Fatal on a mismatch, so a stored row guarantees that c.after holds a value when it is
    // dereferenced below.
    ASSERT_EQ(stored.has_value(), c.after.has_value());
    if (stored) {
      EXPECT_EQ(stored->filing_state, std::get<0>(*c.after));
      EXPECT_EQ(stored->sent_append_ref, std::get<1>(*c.after));
      EXPECT_EQ(stored->retained_blob_ref, std::get<2>(*c.after));
    }
  }
}

// Releasing deletes the row rather than marking it, so with no resend job involved the next intent
// for the draft is fresh again.
TEST(SendJournalTest, ReleasedDraftMayBeSubmittedAgain) {
  auto c = testing::open_v13_memory();
  bring_to(c, "d1", Phase::Uncertain);
  ASSERT_TRUE(release_send_intent(c, "d1"));
  record_fresh(c, intent("d1"));
}

// Among acct's open rows "z" comes first with time 10. The three at 20 fall back to the draft id,
// compared bytewise, which puts "B" before "a" and "b". "done" is filed with no retained bytes,
// and "other" belongs to another account.
TEST(SendJournalTest, WorkListOldestFirstWithoutSettledRows) {
  auto c = testing::open_v13_memory();
  // Rows are inserted directly, as this gives full control over the state and time of each.
  testing::insert_submission(c, "b", "acct", "<b>", 20, "unfiled");
  testing::insert_submission(c, "a", "acct", "<a>", 20, "filing_failed", {}, "blob");
  testing::insert_submission(c, "B", "acct", "<B>", 20, "filed", "s", "blob");  // purge pending
  testing::insert_submission(c, "z", "acct", "<z>", 10, "unfiled", {}, "blob");
  testing::insert_submission(c, "done", "acct", "<d>", 1, "filed", "s");
  testing::insert_submission(c, "other", "acct2", "<o>", 1, "unfiled");
  auto list = list_submissions_needing_work(c, "acct");
  ASSERT_TRUE(list) << list.error().display();
  std::vector<std::string> drafts;
  for (const auto& r : *list) drafts.push_back(r.draft_id);
  EXPECT_EQ(drafts, (std::vector<std::string>{"z", "B", "a", "b"}));
}

TEST(SendJournalTest, UnknownStoredStateIsCorrupt) {
  auto c = testing::open_v13_memory();
  // With CHECK enforcement off, no constraint on the column can keep the unknown state text out.
  testing::exec(c, "PRAGMA ignore_check_constraints = ON");
  testing::insert_submission(c, "d1", "acct", "<a>", 1, "sent\"ok");
  // The stored text sent"ok appears in quotes with its inner quote escaped by a backslash.
  const StoreError want =
      StoreError::corrupt("send_submission d1: unknown filing_state \"sent\\\"ok\"");
  EXPECT_EQ(get_submission(c, "d1").error(), want);
  // The list reports the same error as the single read; it does not skip the unreadable row.
  EXPECT_EQ(list_submissions_needing_work(c, "acct").error(), want);
}

// ---- durability ----

TEST(SendJournalDurabilityTest, JournalCommitsAreSyncedToTheLog) {
  // Declared before the connection so that it outlives it: locals are destroyed in reverse order.
  testing::SyncCountingVfs vfs;
  testing::TempDir dir;
  // An in-memory database has no write-ahead log, so counting log syncs takes a real file.
  auto c = testing::open_v13_file(dir.file("mail.sqlite"));
  using Op = std::function<bool(Connection&)>;
  struct Case {
    const char* name;
    Op op;
  };
  // The steps share one database and depend on their order. d1 is recorded, accepted, marked as
  // failed, filed and cleared; d2 is recorded and released. Clearing d1 before it is filed, for
  // instance, would be a Conflict and stop the test.
  const Case kCases[] = {
      {"record intent", [](Connection& c) { return bool(record_send_intent(c, intent("d1"), 0)); }},
      {"accepted", [](Connection& c) { return bool(mark_submission_accepted(c, "d1", "blob")); }},
      {"filing failed", [](Connection& c) { return bool(mark_filing_failed(c, "d1")); }},
      {"filed", [](Connection& c) { return bool(mark_filed(c, "d1", std::nullopt)); }},
      {"clear retained", [](Connection& c) { return bool(clear_retained_blob(c, "d1")); }},
      {"second intent", [](Connection& c) { return bool(record_send_intent(c, intent("d2"), 0)); }},
      {"release", [](Connection& c) { return bool(release_send_intent(c, "d2")); }},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // Reset for each step, so the syncs of an earlier one cannot satisfy the check.
    vfs.reset();
    ASSERT_TRUE(k.op(c));
    // Asks for at least one sync, not an exact number; what matters is that the commit reached the
    // log.
    EXPECT_GE(vfs.wal_syncs(), 1);
    // The connection is back to its ordinary setting afterwards.
    EXPECT_EQ(testing::query_int(c, "PRAGMA synchronous"), 1);
  }

  // An ordinary write on the same connection is not synced: the count above is the
  // journal's doing.
  vfs.reset();
  // Saving a copy is not wrapped in with_full_sync, so it commits under NORMAL, where a WAL commit
  // is not synced.
  ASSERT_TRUE(save_send_copy(c, "acct", "d1", SavedSendCopy{"x", std::nullopt}));
  EXPECT_EQ(vfs.wal_syncs(), 0);
}

// ---- confirmed replacements ----

class ReplacementTest : public ::testing::Test {
 protected:
  // Each test starts with an uncertain "src" row and its saved copy. source_ is read back from the
  // database, so the job built from it equals the stored row field by field.
  void SetUp() override {
    record_fresh(c_, intent("src", "acct", 100));
    source_ = *row(c_, "src");
    ASSERT_TRUE(save_send_copy(c_, "acct", "src", copy_));
  }

  // Captures source_ as it is at the time of the call. A test that edits the src row must reload
  // source_ before enqueuing, or the takeover will see a changed source.
  ResendJob job(std::optional<std::int64_t> confirmed_at = kConfirmed) {
    return ResendJob{source_, "rep", "intent-1", copy_, confirmed_at, std::nullopt};
  }
  void enqueue(std::optional<std::int64_t> confirmed_at = kConfirmed) {
    auto r = enqueue_resend(c_, job(confirmed_at));
    ASSERT_TRUE(r) << r.error().display();
  }
  // Has three outcomes: the failure text, nullopt for a job finished without a failure, and
  // "<unfinished>" when no finished job for "rep" could be parsed.
  std::optional<std::string> stored_failure() {
    auto text = testing::query_text(c_,
                                    "SELECT job_json FROM engine_resend_job WHERE draft_id = "
                                    "'rep' AND finished = 1");
    auto parsed = parse_resend_job(text);
    return parsed ? parsed->failure_reason : std::optional<std::string>("<unfinished>");
  }

  // The default arguments above may name this constant although it is declared later, because they
  // are evaluated as if the class were complete.
  static constexpr std::int64_t kConfirmed = 1'000'000;
  Connection c_ = testing::open_v13_memory();
  SendSubmissionRecord source_;
  SavedSendCopy copy_{"From: a@example.org\r\n\r\nbody", std::nullopt};
};

// The window includes its start and excludes its end. With confirmation at 1,000,000 it runs
// through 87,399,999; at 87,400,000 the confirmation has expired. A time before the confirmation
// and a missing confirmation time are refused as expired too.
TEST_F(ReplacementTest, ConfirmationWindow) {
  const std::string expired =
      "Resend confirmation expired or its time is unavailable; needs re-confirmation. Nothing was "
      "sent.";
  struct Case {
    const char* name;
    std::optional<std::int64_t> confirmed_at;
    std::int64_t now;
    bool takes_over;
  };
  const Case kCases[] = {
      {"just inside", kConfirmed, kConfirmed + kDay - 1, true},
      {"at confirmation", kConfirmed, kConfirmed, true},
      {"exactly a day", kConfirmed, kConfirmed + kDay, false},
      {"confirmed in the future", kConfirmed, kConfirmed - 1, false},
      {"no confirmation time", std::nullopt, kConfirmed, false},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // Clears what the previous case left. The jobs have to go before src is recorded again below,
    // since a job naming src as its source, with no src row, would make that intent a superseded
    // one.
    testing::exec(c_,
                  "DELETE FROM engine_resend_job; DELETE FROM send_submission WHERE draft_id "
                  "= 'rep'");
    // Only a case that took over removes src. Recording it with the same arguments as SetUp makes
    // it equal to source_ again.
    if (!row(c_, "src")) record_fresh(c_, intent("src", "acct", 100));
    enqueue(k.confirmed_at);
    auto r = record_send_intent(c_, intent("rep", "acct", 200), k.now);
    if (k.takes_over) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_TRUE(r->is_fresh());
      EXPECT_EQ(row(c_, "src"), std::nullopt);
      EXPECT_EQ(pending_resends(c_, "acct")->size(), 1u);  // still active until sent
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), StoreError::conflict(expired));
      // An expired confirmation leaves the uncertain send as it was, so the user can confirm
      // again.
      EXPECT_EQ(row(c_, "src"), source_);
      EXPECT_EQ(row(c_, "rep"), std::nullopt);
      EXPECT_EQ(stored_failure(), expired);  // committed despite the refusal
    }
  }
}

TEST_F(ReplacementTest, SourceNeverSendsAgainOnceReplaced) {
  enqueue();
  // The takeover deletes the src row while its job remains, and that pair is what refuses the
  // intent below.
  record_fresh(c_, intent("rep", "acct", 200), kConfirmed + 5);
  auto again = record_send_intent(c_, intent("src", "acct", 300), kConfirmed + 6);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            StoreError::conflict("send identity was superseded by a confirmed replacement"));
  // The replacement's own second intent is an ordinary duplicate.
  auto dup = record_send_intent(c_, intent("rep", "acct", 400), kConfirmed + 7);
  // The job is still pending, but "rep" now has a row, so the confirmation checks are skipped and
  // the stored row is returned.
  ASSERT_TRUE(dup);
  EXPECT_FALSE(dup->is_fresh());
}

TEST_F(ReplacementTest, ReleasingTheReplacementRestoresTheSource) {
  ASSERT_TRUE(mark_filing_failed(c_, "src"));  // any field may differ from a fresh intent
  // Produces an unfiled row that carries a Sent reference, which the marking functions do not
  // leave behind. Only a restore that copies every captured column brings the "x" back. The
  // retained reference stays NULL, so the row still counts as uncertain.
  testing::exec(c_,
                "UPDATE send_submission SET filing_state = 'unfiled', sent_append_ref = 'x' "
                "WHERE draft_id = 'src'");
  // Reloaded so that the job captures the edited row; with the old copy the takeover would be
  // cancelled as a change.
  source_ = *row(c_, "src");
  enqueue();
  record_fresh(c_, intent("rep", "acct", 200), kConfirmed + 5);
  ASSERT_TRUE(release_send_intent(c_, "rep"));
  EXPECT_EQ(row(c_, "src"), source_);
  EXPECT_EQ(row(c_, "rep"), std::nullopt);
  EXPECT_TRUE(pending_resends(c_, "acct")->empty());
  EXPECT_EQ(stored_failure(), std::nullopt);  // finished, not failed

  // The job is finished and "rep" has no row, so the released confirmation cannot be used a second
  // time.
  auto again = record_send_intent(c_, intent("rep", "acct", 300), kConfirmed + 6);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), StoreError::conflict("replacement confirmation was already consumed"));
  // The source may be settled by the user again, or sent again after a new confirmation.
  auto src = record_send_intent(c_, intent("src", "acct", 300), kConfirmed + 7);
  // The job still names src as its source, but the restored row exists, so this is an ordinary
  // duplicate and not a superseded identity.
  ASSERT_TRUE(src);
  EXPECT_EQ(src->existing, source_);
}

// Acceptance and filing each alter a column of the source, and a release removes its row; the
// takeover must treat all three as a change.
TEST_F(ReplacementTest, SourceChangedAfterConfirmationCancels) {
  const std::string cancelled = "Original send changed after confirmation; replacement cancelled.";
  using Change = std::function<void(Connection&)>;
  const std::pair<const char*, Change> kChanges[] = {
      {"accepted", [](Connection& c) { ASSERT_TRUE(mark_submission_accepted(c, "src", "b")); }},
      {"filed", [](Connection& c) { ASSERT_TRUE(mark_filed(c, "src", std::nullopt)); }},
      {"deleted", [](Connection& c) { ASSERT_TRUE(release_send_intent(c, "src")); }},
  };
  for (const auto& [name, change] : kChanges) {
    SCOPED_TRACE(name);
    testing::exec(c_, "DELETE FROM engine_resend_job; DELETE FROM send_submission");
    // Inserted directly with the values of source_, so the starting row matches the job whatever
    // the previous change did.
    testing::insert_submission(c_, source_.draft_id, source_.account_id, source_.message_id_header,
                               source_.submitted_at_ms, "unfiled");
    // The job is queued before the change, so its captured source is the old one.
    enqueue();
    change(c_);
    // One millisecond after the confirmation is well inside the window, so expiry cannot be what
    // refuses it.
    auto r = record_send_intent(c_, intent("rep", "acct", 200), kConfirmed + 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StoreError::conflict(cancelled));
    EXPECT_EQ(row(c_, "rep"), std::nullopt);
    // The reason is stored although the call failed: the refusal commits the job's failure before
    // it is returned.
    EXPECT_EQ(stored_failure(), cancelled);
  }
}

// Unlike expiry or a changed source, a wrong account does not use up the confirmation: the source
// row is untouched and the job stays pending for the right account.
TEST_F(ReplacementTest, ReplacementOfAnotherAccountIsRefused) {
  enqueue();
  auto r = record_send_intent(c_, intent("rep", "other", 200), kConfirmed + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StoreError::conflict("replacement account mismatch"));
  EXPECT_EQ(row(c_, "src"), source_);
  EXPECT_EQ(pending_resends(c_, "acct")->size(), 1u);
}

}  // namespace
}  // namespace orlin::store
