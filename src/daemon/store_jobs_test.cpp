#include "daemon/store_jobs.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/async.h"
#include "testing/fake_mail_store.h"

namespace orlin::daemon::store_jobs {
namespace {

namespace asio = boost::asio;
using store::StoreError;
using store::StoreResult;
using testing::FakeMailStore;

// Calendar features of which only the notes merge is used here.
struct NotesOnly final : CalendarFeatures {
  std::optional<std::int64_t> parse_rfc3339_ms(std::string_view) const override { return {}; }
  Result<std::vector<core::CalendarEventWire>, std::string> expand_calendar_rows(
      const std::vector<store::CalendarEventRecord>&, std::optional<std::int64_t>,
      std::optional<std::int64_t>, std::uint32_t) const override {
    return fail(std::string("unused"));
  }
  Result<core::CalendarEventWire, std::string> cal_row_to_wire(
      const store::CalendarEventRecord&) const override {
    return fail(std::string("unused"));
  }
  Result<core::MeetingBriefWire, std::string> build_meeting_brief(
      store::MailStore&, const std::optional<std::string>&, const std::optional<std::string>&,
      const std::optional<std::string>&) const override {
    return fail(std::string("unused"));
  }
  Result<std::shared_ptr<PreparedCalendarWrite>, std::string> calendar_write_prepare(
      store::MailStore&, const std::optional<core::CalendarCredential>&, const std::string&,
      core::CalendarEventWire, const std::string&, bool) const override {
    return fail(std::string("unused"));
  }
  Result<std::shared_ptr<PreparedCalendarDelete>, std::string> calendar_delete_prepare(
      store::MailStore&, const std::optional<core::CalendarCredential>&, const std::string&,
      const std::string&, const std::optional<std::string>&, const std::string&) const override {
    return fail(std::string("unused"));
  }
  Result<void, std::string> overlay_notes(store::CalendarRecurrence& r,
                                          const std::string& notes) const override {
    merged.push_back(notes);
    if (notes == "breaks") return fail(std::string("could not store calendar notes: no room"));
    r.overrides_json = "[{\"notes\":\"" + notes + "\"}]";
    return {};
  }
  mutable std::vector<std::string> merged;
};

store::CalendarEventRecord row(std::string subject, store::CalendarRecurrence recurrence = {}) {
  store::CalendarEventRecord r;
  r.event_id = "e1";
  r.account_id = "cal";
  r.subject = std::move(subject);
  r.recurrence = std::move(recurrence);
  return r;
}

store::CalendarRecurrence zoned() {
  store::CalendarRecurrence r;
  r.tzid = "Europe/Berlin";
  r.exdates_json = "[\"20240102T090000\"]";
  return r;
}

TEST(CalendarCommit, KeepsStoredRecurrenceOnlyForUpdatesThatCarryNone) {
  using Stored = StoreResult<std::optional<store::CalendarEventRecord>>;
  struct Case {
    std::string name;
    CalendarCommit commit;
    std::optional<Stored> stored;  // the answer of the stored-row read, when queued
    std::optional<StoreError> want_error;
    std::optional<store::CalendarEventRecord> want_written;
    std::size_t reads;
    std::vector<std::string> merged;
  };
  auto commit_of = [](store::CalendarEventRecord r, bool update,
                      std::optional<std::string> notes = {}) {
    return CalendarCommit{std::move(r), "cal", "e1", std::move(notes), update};
  };
  auto with_notes = zoned();
  with_notes.overrides_json = "[{\"notes\":\"agenda\"}]";
  const std::vector<Case> cases = {
      {"update without details keeps the stored ones",
       commit_of(row("new"), true),
       Stored(row("old", zoned())),
       std::nullopt,
       row("new", zoned()),
       1,
       {}},
      {"update of an event not stored yet",
       commit_of(row("new"), true),
       Stored(std::nullopt),
       std::nullopt,
       row("new"),
       1,
       {}},
      {"update with details overwrites",
       commit_of(row("new", zoned()), true),
       std::nullopt,
       std::nullopt,
       row("new", zoned()),
       0,
       {}},
      {"a create never reads",
       commit_of(row("new"), false),
       std::nullopt,
       std::nullopt,
       row("new"),
       0,
       {}},
      {"a failed read writes nothing",
       commit_of(row("new"), true),
       Stored(fail(StoreError::sqlite("busy"))),
       StoreError::sqlite("busy"),
       std::nullopt,
       1,
       {}},
      {"notes are merged, trimmed",
       commit_of(row("new"), true, "  agenda \n"),
       Stored(row("old", zoned())),
       std::nullopt,
       row("new", with_notes),
       1,
       {"agenda"}},
      {"blank notes are no notes",
       commit_of(row("new"), false, " \t "),
       std::nullopt,
       std::nullopt,
       row("new"),
       0,
       {}},
      {"a failed merge writes nothing",
       commit_of(row("new"), false, "breaks"),
       std::nullopt,
       StoreError::corrupt("could not store calendar notes: no room"),
       std::nullopt,
       0,
       {"breaks"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMailStore fake;
    NotesOnly calendar;
    if (c.stored) fake.answer("get_calendar_event", *c.stored);
    auto result = commit_calendar_write_on(fake, calendar, c.commit);
    EXPECT_EQ(result.has_value(), !c.want_error);
    if (c.want_error && !result) EXPECT_EQ(result.error(), *c.want_error);
    EXPECT_EQ(fake.count("get_calendar_event"), c.reads);
    EXPECT_EQ(calendar.merged, c.merged);
    if (c.want_written) {
      ASSERT_EQ(fake.count("upsert_calendar_event"), 1u);
      EXPECT_EQ(std::get<0>(fake.args_of<store::CalendarEventRecord>("upsert_calendar_event")),
                *c.want_written);
    } else {
      EXPECT_EQ(fake.count("upsert_calendar_event"), 0u);
    }
  }
}

// The one-call jobs make exactly their store call, with the inputs given, and hand back its
// result unchanged, errors included.
TEST(StoreJobs, OneCallJobsPassTheStoreResultThrough) {
  asio::io_context ctx;
  const StoreError error = StoreError::not_found("calendar event cal/e1");
  // Runs the job and gives back its error, if any.
  using Run = std::function<std::optional<StoreError>(const writer::StoreWriter&)>;
  auto error_of = [&ctx](auto job) -> std::optional<StoreError> {
    auto out = testing::run_now(ctx, std::move(job));
    if (!out || !out->has_value()) {
      ADD_FAILURE() << "the job did not finish";
      return std::nullopt;
    }
    if ((*out)->has_value()) return std::nullopt;
    return (*out)->error();
  };
  struct Case {
    std::string op;
    std::string key;
    Run run;
  };
  const std::vector<Case> cases = {
      {"repair_thread_attachment_flags", "",
       [&](const writer::StoreWriter& w) { return error_of(repair_thread_attachment_flags(w)); }},
      {"pending_resends", "a",
       [&](const writer::StoreWriter& w) { return error_of(pending_resends(w, "a")); }},
      {"query_evidence", "a",
       [&](const writer::StoreWriter& w) { return error_of(query_evidence(w, "a", {})); }},
      {"message_timeline", "a",
       [&](const writer::StoreWriter& w) { return error_of(message_timeline(w, "a", "m1")); }},
      {"get_submission", "d",
       [&](const writer::StoreWriter& w) { return error_of(get_submission(w, "d")); }},
      {"rekey_account", "a",
       [&](const writer::StoreWriter& w) { return error_of(rekey_account(w, "a", "b")); }},
      {"finish_resend", "a",
       [&](const writer::StoreWriter& w) { return error_of(finish_resend(w, "a", "d")); }},
      {"probe_write", "", [&](const writer::StoreWriter& w) { return error_of(probe_write(w)); }},
      {"stored_message", "m1",
       [&](const writer::StoreWriter& w) { return error_of(stored_message(w, {"m1"})); }},
      {"delete_calendar_event", "cal",
       [&](const writer::StoreWriter& w) {
         return error_of(commit_calendar_delete(w, "cal", "e1"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto owned = std::make_unique<FakeMailStore>();
    auto* fake = owned.get();
    writer::StoreWriter w(std::make_shared<writer::GuardedStore>(std::move(owned)),
                          core::BlockingPool(ctx.get_executor()));
    EXPECT_EQ(c.run(w), std::nullopt);
    fake->fail_next(c.op, error);
    EXPECT_EQ(c.run(w), error);
    ASSERT_EQ(fake->ops(), (std::vector<std::string>{c.op, c.op}));
    EXPECT_EQ(fake->calls()[0].key, c.key);
  }
}

TEST(StoreJobs, LocalSearchAnswersWithTheStoresOutcome) {
  asio::io_context ctx;
  auto owned = std::make_unique<FakeMailStore>();
  auto* fake = owned.get();
  writer::StoreWriter w(std::make_shared<writer::GuardedStore>(std::move(owned)),
                        core::BlockingPool(ctx.get_executor()));
  store::LocalSearchOutcome outcome;
  outcome.error = "the index is being rebuilt";
  fake->answer("search_local", store::StoreResult<store::LocalSearchOutcome>(outcome));
  store::LocalSearchRequest request{"budget", std::string("a"), std::nullopt, 10};
  auto got = testing::run_now(ctx, search_local(w, request));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, outcome);
  EXPECT_EQ(std::get<0>(fake->args_of<store::LocalSearchRequest>("search_local")), request);
}

}  // namespace
}  // namespace orlin::daemon::store_jobs
