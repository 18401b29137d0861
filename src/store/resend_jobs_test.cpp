/*
 * Tests the saved send copies and resend jobs, first as pure values and JSON text, then as rows in
 * an in-memory database. The builders `uncertain` and `job_for` produce a source record and a job
 * that match the rows the `EnqueueResendTest` fixture inserts. That match matters because
 * `enqueue_resend` compares the job with the stored send and the stored copy, so both must be in
 * the database before a job can be accepted. The later tests take accepted jobs on through
 * listing, failing and finishing.
 */
#include "store/resend_jobs.h"

#include <gtest/gtest.h>

#include <limits>

#include "store/record_fixtures.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

// Written out instead of using `kResendConfirmationValidMs`, so that changing that constant makes
// the boundary cases below fail.
constexpr std::int64_t kDay = 86'400'000;

// The header value, the time 1, the state and the two absent references must equal what the
// fixture inserts; otherwise `enqueue_resend` reports a changed send where a test expects success.
SendSubmissionRecord uncertain(std::string draft, std::string account = "acct") {
  return SendSubmissionRecord{std::move(draft),     std::move(account), "<m@example.org>", 1,
                              FilingState::Unfiled, std::nullopt,       std::nullopt};
}

// The confirmation time is 2 ms after the epoch, long past by a real clock. The tests that expect
// an enqueue to succeed therefore rely on that step not checking expiry.
ResendJob job_for(const SendSubmissionRecord& source, std::string replacement,
                  const SavedSendCopy& copy) {
  return ResendJob{source, std::move(replacement), "i1", copy, 2, std::nullopt};
}

TEST(ResendJobTest, ConfirmationExpiry) {
  const auto at = [](std::optional<std::int64_t> t) {
    ResendJob j;
    j.confirmed_at_ms = t;
    return j;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::optional<std::int64_t> confirmed;
    std::int64_t now;
    bool expired;
  };
  // The valid range is half open: for a confirmation at 1000, the time 86'400'999 is still valid
  // and 86'401'000 is expired. In the last case `kMax - kMin` is 2^64 - 1, which does not fit a
  // signed 64-bit integer, so a plain subtraction would be undefined behaviour.
  const Case kCases[] = {
      {"same moment", 1000, 1000, false},   {"one ms short of a day", 1000, 1000 + kDay - 1, false},
      {"a day", 1000, 1000 + kDay, true},   {"in the future", 1000, 999, true},
      {"absent", std::nullopt, 1000, true}, {"difference overflows", kMin, kMax, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(at(c.confirmed).confirmation_expired(c.now), c.expired);
  }
}

TEST(ResendJobJsonTest, WrittenFormIsExact) {
  const ResendJob job{
      SendSubmissionRecord{"d1", "a1", "m1", 1, FilingState::Unfiled, std::nullopt, std::nullopt},
      "d2",
      "i1",
      SavedSendCopy{"r1", std::nullopt},
      2,
      std::nullopt};
  // The writer and the reader are each checked against this one literal, so a mistake made the
  // same way in both cannot cancel out.
  const std::string golden =
      R"({"source":{"draft_id":"d1","account_id":"a1","message_id_header":"m1","submitted_at_ms":1,)"
      R"("filing_state":"Unfiled","sent_append_ref":null,"retained_blob_ref":null},"draft_id":"d2",)"
      R"("intent":"i1","copy":{"rfc822":"r1","from_identity":null},"confirmed_at_ms":2,)"
      R"("failure_reason":null})";
  EXPECT_EQ(resend_job_json(job), golden);
  EXPECT_EQ(parse_resend_job(golden).value(), job);

  // Fills values that were null above. The quote in the reference needs escaping to survive the
  // round trip, and the non-ASCII letter is expected to be written as it is, not as an escape.
  ResendJob full = job;
  full.source.filing_state = FilingState::FilingFailed;
  full.source.retained_blob_ref = "b\"1";
  full.copy.from_identity = core::EmailAddress{"Ann \u00c5", "ann@example.org"};
  full.failure_reason = "gave up";
  EXPECT_EQ(parse_resend_job(resend_job_json(full)).value(), full);
  EXPECT_EQ(saved_send_copy_json(full.copy),
            "{\"rfc822\":\"r1\",\"from_identity\":{\"display_name\":\"Ann \u00c5\",\"email\":"
            "\"ann@example.org\"}}");
}

TEST(ResendJobJsonTest, ReadingRules) {
  // Leaves out both references, which read as absent. The JSON state word is capitalised, unlike
  // the lower-case word in the table column.
  const std::string source =
      R"({"draft_id":"d1","account_id":"a1","message_id_header":"m1","submitted_at_ms":1,"filing_state":"Filed"})";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Keep the missing-intent case second: the check after the loop picks it by its index.
  const Case kCases[] = {
      {"optional keys left out, keys reordered, unknown key skipped",
       R"({"extra":[1],"copy":{"rfc822":"r"},"intent":"i","draft_id":"d2","source":)" + source +
           "}",
       true},
      {"intent missing", R"({"source":)" + source + R"(,"draft_id":"d2","copy":{"rfc822":"r"}})",
       false},
      {"lower-case state",
       R"({"source":{"draft_id":"d1","account_id":"a1","message_id_header":"m1","submitted_at_ms":1,"filing_state":"unfiled"},"draft_id":"d2","intent":"i","copy":{"rfc822":"r"}})",
       false},
      {"repeated key",
       R"({"intent":"i","intent":"j","source":)" + source +
           R"(,"draft_id":"d2","copy":{"rfc822":"r"}})",
       false},
      {"wrong type",
       R"({"intent":1,"source":)" + source + R"(,"draft_id":"d2","copy":{"rfc822":"r"}})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = parse_resend_job(c.text);
    EXPECT_EQ(bool(r), c.ok);
    if (r) {
      // Keys that were left out must come back as absent values, not as zero or an empty string.
      EXPECT_EQ(r->source.filing_state, FilingState::Filed);
      EXPECT_EQ(r->confirmed_at_ms, std::nullopt);
      EXPECT_EQ(r->failure_reason, std::nullopt);
      EXPECT_EQ(r->copy.from_identity, std::nullopt);
    } else {
      EXPECT_EQ(r.error().kind, StoreError::Kind::Corrupt);
    }
  }
  // The reader's own message is kept.
  EXPECT_EQ(parse_resend_job(kCases[1].text).error(),
            StoreError::corrupt("missing field `intent`"));
}

TEST(SavedSendCopyTest, SaveReplaceAndDelete) {
  auto c = testing::open_v13_memory();
  const SavedSendCopy first{"one", std::nullopt};
  const SavedSendCopy second{"two", core::EmailAddress{std::nullopt, "me@example.org"}};
  ASSERT_TRUE(save_send_copy(c, "acct", "d1", first));
  // Saving under the same account and draft must overwrite, which the row count of 1 confirms.
  ASSERT_TRUE(save_send_copy(c, "acct", "d1", second));
  EXPECT_EQ(get_send_copy(c, "acct", "d1").value(), second);
  EXPECT_EQ(testing::query_int(c, "SELECT COUNT(*) FROM engine_send_copy"), 1);
  EXPECT_EQ(get_send_copy(c, "other", "d1").value(), std::nullopt);
  ASSERT_TRUE(save_send_copy(c, "acct", "d1", std::nullopt));
  // This draft has no copy, so the deletion affects no row and must still succeed.
  ASSERT_TRUE(save_send_copy(c, "acct", "never", std::nullopt));
  EXPECT_EQ(get_send_copy(c, "acct", "d1").value(), std::nullopt);

  // Inserted with raw SQL, because the writer cannot produce a numeric `rfc822`.
  testing::exec(c, "INSERT INTO engine_send_copy VALUES ('acct', 'bad', '{\"rfc822\":5}')");
  EXPECT_EQ(get_send_copy(c, "acct", "bad").error().kind, StoreError::Kind::Corrupt);
}

// Gives each test its own in-memory database holding one uncertain send, `src`, and its saved
// copy.
class EnqueueResendTest : public ::testing::Test {
 protected:
  // May be called again after `c_` is replaced, since it only needs an open connection with empty
  // tables.
  void SetUp() override {
    testing::insert_submission(c_, "src", "acct", "<m@example.org>", 1, "unfiled");
    ASSERT_TRUE(save_send_copy(c_, "acct", "src", copy_));
  }
  Connection c_ = testing::open_v13_memory();
  SavedSendCopy copy_{"Subject: hi\r\n\r\nbody", std::nullopt};
};

TEST_F(EnqueueResendTest, RefusesWhenTheSendOrItsCopyChanged) {
  struct Case {
    const char* name;
    std::string change;
    SavedSendCopy copy;
    std::string error;
  };
  const std::string changed_send = "uncertain send changed before enqueue";
  const std::string changed_copy = "saved copy changed before enqueue";
  // In the one-byte case the database stays as it was and the job carries the different copy; the
  // other cases change the stored rows instead.
  const Case kCases[] = {
      {"accepted since", "UPDATE send_submission SET retained_blob_ref = 'b'", copy_, changed_send},
      {"filed since", "UPDATE send_submission SET filing_state = 'filed'", copy_, changed_send},
      {"row removed", "DELETE FROM send_submission", copy_, changed_send},
      {"copy differs by one byte", "", SavedSendCopy{"Subject: hi\r\n\r\nbodY", std::nullopt},
       changed_copy},
      {"copy removed", "DELETE FROM engine_send_copy", copy_, changed_copy},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // Starts again from a fresh database, because the change of the previous case, such as a
    // deleted row, would otherwise decide this one.
    c_ = testing::open_v13_memory();
    SetUp();
    if (!k.change.empty()) testing::exec(c_, k.change);
    auto r = enqueue_resend(c_, job_for(uncertain("src"), "rep", k.copy));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StoreError::conflict(k.error));
    EXPECT_EQ(testing::query_int(c_, "SELECT COUNT(*) FROM engine_resend_job"), 0);
    // A refusal must also end the transaction it opened.
    EXPECT_FALSE(c_.in_transaction());
  }
  // A source record that was not uncertain when captured is refused too.
  auto accepted = uncertain("src");
  accepted.retained_blob_ref = "b";
  // Makes the row equal to the record, so comparing the two would pass; the refusal comes from
  // both being accepted already. The connection is still that of the last case, whose copy was
  // deleted, so this also shows that the send is checked before the copy.
  testing::exec(c_, "UPDATE send_submission SET retained_blob_ref = 'b'");
  EXPECT_EQ(enqueue_resend(c_, job_for(accepted, "rep", copy_)).error(),
            StoreError::conflict("uncertain send changed before enqueue"));
}

TEST_F(EnqueueResendTest, OneActiveJobPerSource) {
  ASSERT_TRUE(enqueue_resend(c_, job_for(uncertain("src"), "rep1", copy_)));
  // The replacement ids differ, so the refusal comes from the unique index on the source of
  // unfinished jobs.
  auto second = enqueue_resend(c_, job_for(uncertain("src"), "rep2", copy_));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, StoreError::Kind::Sqlite);

  // A failed job counts as finished and leaves that index, which frees the source for `rep2`.
  ASSERT_TRUE(fail_resend(c_, "acct", "rep1", "no longer wanted"));
  ASSERT_TRUE(enqueue_resend(c_, job_for(uncertain("src"), "rep2", copy_)));
  // A replacement draft is never reused, finished or not.
  auto reused = enqueue_resend(c_, job_for(uncertain("src"), "rep1", copy_));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().kind, StoreError::Kind::Sqlite);
}

TEST_F(EnqueueResendTest, PendingFailAndFinish) {
  testing::insert_submission(c_, "src2", "acct", "<m@example.org>", 1, "unfiled");
  ASSERT_TRUE(save_send_copy(c_, "acct", "src2", copy_));
  testing::insert_submission(c_, "src3", "acct2", "<m@example.org>", 1, "unfiled");
  ASSERT_TRUE(save_send_copy(c_, "acct2", "src3", copy_));
  // The three jobs share the confirmation time 2, and `r-b` goes in before `r-a`, so neither time
  // nor name can produce the expected order.
  ASSERT_TRUE(enqueue_resend(c_, job_for(uncertain("src2"), "r-b", copy_)));
  ASSERT_TRUE(enqueue_resend(c_, job_for(uncertain("src"), "r-a", copy_)));
  ASSERT_TRUE(enqueue_resend(c_, job_for(uncertain("src3", "acct2"), "r-c", copy_)));

  auto pending = pending_resends(c_, "acct");
  ASSERT_TRUE(pending) << pending.error().display();
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].draft_id, "r-b");  // insertion order, not draft order
  EXPECT_EQ((*pending)[1].draft_id, "r-a");

  EXPECT_EQ(fail_resend(c_, "acct", "r-c", "x").error(),
            StoreError::conflict("replacement account mismatch"));
  ASSERT_TRUE(fail_resend(c_, "acct", "r-b", "first reason"));
  // Succeeds without effect: the stored reason stays the first one.
  ASSERT_TRUE(fail_resend(c_, "acct", "r-b", "second reason"));
  auto text = testing::query_text(c_,
                                  "SELECT job_json FROM engine_resend_job WHERE draft_id = "
                                  "'r-b'");
  EXPECT_EQ(parse_resend_job(text)->failure_reason, "first reason");
  EXPECT_EQ(fail_resend(c_, "acct", "nope", "x").error(),
            StoreError::not_found("replacement nope"));

  ASSERT_TRUE(finish_resend(c_, "acct", "r-a"));
  // Finishing matches finished rows too, so a repeated call succeeds.
  ASSERT_TRUE(finish_resend(c_, "acct", "r-a"));
  EXPECT_EQ(finish_resend(c_, "acct", "nope").error(), StoreError::not_found("replacement nope"));
  // The job exists under `acct2`. Finishing looks it up by account and draft and finds nothing,
  // while failing it above reported the account mismatch.
  EXPECT_EQ(finish_resend(c_, "acct", "r-c").error(), StoreError::not_found("replacement r-c"));
  text = testing::query_text(c_, "SELECT job_json FROM engine_resend_job WHERE draft_id = 'r-a'");
  EXPECT_EQ(parse_resend_job(text)->failure_reason, std::nullopt);
  EXPECT_TRUE(pending_resends(c_, "acct")->empty());
  EXPECT_EQ(pending_resends(c_, "acct2")->size(), 1u);

  // An unreadable active job fails the listing and is left as it is.
  testing::exec(c_,
                "UPDATE engine_resend_job SET job_json = '{\"draft_id\":\"r-c\"}' WHERE "
                "draft_id = 'r-c'");
  // Other required keys are missing as well; `source` is the one reported.
  EXPECT_EQ(pending_resends(c_, "acct2").error(), StoreError::corrupt("missing field `source`"));
  EXPECT_EQ(fail_resend(c_, "acct2", "r-c", "x").error().kind, StoreError::Kind::Corrupt);
}

}  // namespace
}  // namespace orlin::store
