/*
 * Checks the send, resend and discard store jobs against a `FakeMailStore` whose answers are
 * scripted before the call. The `_on` functions run directly on the fake, without a pool or mutex,
 * and are judged by their result and in most tests also by the store calls they made, so a write
 * that must not happen shows up as an unexpected call. The last test drives the journal through a
 * real `StoreWriter` and an `io_context`, which covers the step from job to awaited answer.
 */
#include "writer/store_jobs_send.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "testing/async.h"
#include "testing/fake_mail_store.h"

namespace orlin::writer::store_jobs {
namespace {

using store::FilingState;
using store::SendSubmissionRecord;
using store::StoreError;
using store::StoreResult;
using testing::FakeMailStore;
using Record = StoreResult<std::optional<SendSubmissionRecord>>;

// Builds the baseline the cases vary: an unfiled record with both trailing optionals empty, which
// `resend_completion_on` does not count as sent. The initializer is positional, so it has to
// follow the field order of `SendSubmissionRecord`.
SendSubmissionRecord submission(std::string draft, std::string account = "a") {
  return SendSubmissionRecord{std::move(draft),     std::move(account), "<id@x>",    1000,
                              FilingState::Unfiled, std::nullopt,       std::nullopt};
}

TEST(ResendSource, StillUnchangedOnlyWhenEveryFieldIsEqual) {
  const auto source = submission("d1");
  auto filed = source;
  filed.filing_state = FilingState::Filed;
  auto retained = source;
  retained.retained_blob_ref = "blob";
  struct Case {
    std::string name;
    Record stored;
    StoreResult<bool> want;
  };
  // Each changed record differs from the source in one field and keeps the draft id, so a
  // comparison by id alone would wrongly report it unchanged. A missing record is a plain false,
  // while a failed read stays an error and is not turned into false.
  const std::vector<Case> cases = {
      {"equal", Record(source), true},
      {"only the filing state differs", Record(filed), false},
      {"retained bytes appeared", Record(retained), false},
      {"no record any more", Record(std::nullopt), false},
      {"read error", Record(fail(StoreError::sqlite("x"))), fail(StoreError::sqlite("x"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMailStore fake;
    fake.answer("get_submission", c.stored);
    auto got = resend_source_unchanged_on(fake, source);
    // Has to stop the case on a mismatch: the next line dereferences `c.want` whenever `got` holds
    // a value, which is valid only if both are known to hold one.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) EXPECT_EQ(*got, *c.want);
    EXPECT_EQ(fake.calls()[0].key, "d1");
  }
}

TEST(SavedCopies, AreWrittenOrDroppedOnlyWhileNoSendIsRecorded) {
  const store::SavedSendCopy copy{"raw message", std::nullopt};
  struct Case {
    std::string name;
    Record stored;
    // Selects the function under test: true runs the drop, false the save.
    bool drop;
    // The exact store calls expected, in order. The record is read first, and a found record or a
    // failed read ends the list there.
    std::vector<std::string> ops;
    bool ok;
  };
  // With a record present, the result is success although nothing was written, so callers cannot
  // tell from it whether the copy changed. Only the failed read gives an error.
  const std::vector<Case> cases = {
      {"save without record",
       Record(std::nullopt),
       false,
       {"get_submission", "save_send_copy"},
       true},
      {"save with record writes nothing",
       Record(submission("d1")),
       false,
       {"get_submission"},
       true},
      {"drop without record",
       Record(std::nullopt),
       true,
       {"get_submission", "save_send_copy"},
       true},
      {"drop with record keeps the copy", Record(submission("d1")), true, {"get_submission"}, true},
      {"read error", Record(fail(StoreError::sqlite("x"))), false, {"get_submission"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMailStore fake;
    fake.answer("get_submission", c.stored);
    auto got = c.drop ? drop_copy_unless_recorded_on(fake, "d1", "a")
                      : save_copy_unless_recorded_on(fake, "d1", "a", copy);
    EXPECT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(fake.ops(), c.ops);
    // Saving and dropping share one store call, and an empty copy means drop. The jobs take the
    // draft id before the account id while the store call takes the account first; both are
    // strings, so a swap would compile, and the account check below catches it.
    if (fake.count("save_send_copy") == 1) {
      auto [account, draft, saved] =
          fake.args_of<std::string, std::string, std::optional<store::SavedSendCopy>>(
              "save_send_copy");
      EXPECT_EQ(account, "a");
      EXPECT_EQ(saved, c.drop ? std::nullopt : std::optional(copy));
    }
  }
}

TEST(ResendCompletion, NamesTheSourceOnlyForASentReplacementOfThisAccount) {
  auto accepted = submission("r1");
  accepted.retained_blob_ref = "blob";  // unfiled but holding bytes: sent
  auto filed = submission("r1");
  filed.filing_state = FilingState::Filed;
  // A job for a different replacement draft. It stands ahead of `mine` in the first case, so the
  // answer "s1" shows that the job is found by its draft id and not by taking the first one.
  store::ResendJob other;
  other.draft_id = "r9";
  other.source = submission("s9");
  store::ResendJob mine;
  mine.draft_id = "r1";
  mine.source = submission("s1");
  using Jobs = StoreResult<std::vector<store::ResendJob>>;
  struct Case {
    std::string name;
    Record record;
    // None means the unfinished jobs must not be read at all: the record alone already rules out a
    // completion. The call count at the end of the loop checks this.
    std::optional<Jobs> jobs;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"accepted, bytes retained", Record(accepted), Jobs({other, mine}), "s1"},
      {"filed", Record(filed), Jobs({mine}), "s1"},
      {"recorded under another account", Record(submission("r1", "b")), std::nullopt, std::nullopt},
      {"unfiled without bytes is not sent", Record(submission("r1")), std::nullopt, std::nullopt},
      {"no record", Record(std::nullopt), std::nullopt, std::nullopt},
      {"no unfinished job names the draft", Record(filed), Jobs({other}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMailStore fake;
    fake.answer("get_submission", c.record);
    if (c.jobs) fake.answer("pending_resends", *c.jobs);
    auto got = resend_completion_on(fake, "r1", "a");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(fake.count("pending_resends"), c.jobs ? 1u : 0u);
  }
  // An unreadable job list comes back as the store's own error, not as "no job found".
  FakeMailStore failing;
  failing.answer("get_submission", Record(filed));
  failing.fail_next("pending_resends", StoreError::corrupt("job_json"));
  EXPECT_EQ(resend_completion_on(failing, "r1", "a").error(), StoreError::corrupt("job_json"));
}

TEST(DiscardedRows, HeadersOfTheThreadsStillThere) {
  FakeMailStore fake;
  // The removal reports t1 in its first list and t2 in its second. Headers must be requested for
  // t1 alone, which the argument check below confirms.
  fake.answer("remove_discarded_draft_rows",
              StoreResult<store::RowsRemoved>(store::RowsRemoved{{{"t1"}}, {{"t2"}}}));
  core::ThreadHeader h;
  h.thread_id = {"t1"};
  fake.answer("thread_headers", StoreResult<std::vector<core::ThreadHeader>>({h}));
  auto got = remove_discarded_rows_on(fake, "a", {{"m1"}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->headers, std::vector<core::ThreadHeader>{h});
  EXPECT_EQ(std::get<1>(fake.args_of<std::string, std::vector<core::ThreadId>>("thread_headers")),
            std::vector<core::ThreadId>{{"t1"}});

  // A failed removal ends the job before any header is read.
  FakeMailStore failing;
  failing.fail_next("remove_discarded_draft_rows", StoreError::sqlite("x"));
  EXPECT_FALSE(remove_discarded_rows_on(failing, "a", {{"m1"}}).has_value());
  EXPECT_EQ(failing.count("thread_headers"), 0u);
}

TEST(StoreSendJournal, EachOperationIsOneStoreCallAndErrorsBecomeTheirText) {
  boost::asio::io_context ctx;
  core::ManualClock clock;
  auto owned = std::make_unique<FakeMailStore>();
  // Ownership moves into the journal's `GuardedStore`; this raw pointer stays valid because the
  // journal lives until the end of the test.
  auto* fake = owned.get();
  StoreSendJournal journal(StoreWriter(std::make_shared<GuardedStore>(std::move(owned)),
                                       core::BlockingPool(ctx.get_executor())),
                           clock);

  auto intent = testing::run_now(ctx, journal.record_intent("d1", "a", "<id@x>"));
  // The journal's own result is the innermost layer. The refused release below passes the two
  // outer checks and still carries an error.
  ASSERT_TRUE(intent && intent->has_value() && (*intent)->has_value());
  const auto recorded = std::get<0>(fake->args_of<SendSubmissionRecord>("record_send_intent"));
  EXPECT_EQ(recorded.draft_id, "d1");
  EXPECT_EQ(recorded.account_id, "a");
  EXPECT_EQ(recorded.message_id_header, "<id@x>");
  EXPECT_EQ(recorded.submitted_at_ms, 1'700'000'000'000);  // the clock's wall time

  // The refusal is scripted in the store, and the journal adds nothing to it: the "conflict: "
  // prefix expected below belongs to the error's display text.
  fake->fail_next("release_send_intent",
                  StoreError::conflict("send intent for d1 was accepted; refusing to release"));
  auto released = testing::run_now(ctx, journal.release("d1"));
  ASSERT_TRUE(released && released->has_value());
  EXPECT_EQ((*released)->error(), "conflict: send intent for d1 was accepted; refusing to release");

  // These assertions look only at the outer layer of each answer; which store call each operation
  // made is settled by the list that follows.
  ASSERT_TRUE(testing::run_now(ctx, journal.lookup("d1")));
  ASSERT_TRUE(testing::run_now(ctx, journal.accepted("d1", "blob")));
  ASSERT_TRUE(testing::run_now(ctx, journal.filed("d1", std::nullopt)));
  ASSERT_TRUE(testing::run_now(ctx, journal.filing_failed("d1")));
  ASSERT_TRUE(testing::run_now(ctx, journal.draft_purged("d1")));
  ASSERT_TRUE(testing::run_now(ctx, journal.pending("a")));
  // The refused release is listed too, and once: the refusal comes from the store call itself and
  // is not retried.
  EXPECT_EQ(fake->ops(), (std::vector<std::string>{
                             "record_send_intent", "release_send_intent", "get_submission",
                             "mark_submission_accepted", "mark_filed", "mark_filing_failed",
                             "clear_retained_blob", "list_submissions_needing_work"}));
}

}  // namespace
}  // namespace orlin::writer::store_jobs
