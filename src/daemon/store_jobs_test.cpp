/*
 * Tests the store jobs at two levels. A scripted `FakeMailStore` shows which store calls a job
 * makes, in what order and with what inputs, and how errors come back; a real store in a temporary
 * directory shows that re-keyed IMAP rows end up with the right identifiers. Jobs run through a
 * `StoreWriter` and are driven to their end by `testing::run_now`, whereas the calendar commit's
 * body is called directly on the fake. The writer owns the store, so the tests keep a raw pointer
 * to it for scripting and inspection.
 */
#include "daemon/store_jobs.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <filesystem>
#include <map>
#include <unistd.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imap/ids.h"
#include "imap/index_entry.h"
#include "store/mail_records.h"
#include "store/sqlite_store.h"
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
  // This stub answers with no value and the others fail with "unused", so a commit that came to
  // depend on one of them would not get made-up data.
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
  // Stands in for the notes merge: "agenda" turns `overrides_json` into `[{"notes":"agenda"}]` and
  // leaves the time zone and exception dates as they were. The text goes in unescaped, so notes
  // used in these tests should hold no quotes or backslashes.
  Result<void, std::string> overlay_notes(store::CalendarRecurrence& r,
                                          const std::string& notes) const override {
    // Recorded before the outcome is decided, so a failed merge shows up in `merged` too.
    merged.push_back(notes);
    // This one text triggers the failure, and `r` is left untouched.
    if (notes == "breaks") return fail(std::string("could not store calendar notes: no room"));
    r.overrides_json = "[{\"notes\":\"" + notes + "\"}]";
    return {};
  }
  // Mutable because the overridden method is const and still has to log its calls.
  mutable std::vector<std::string> merged;
};

// The ids are fixed to the same "cal" and "e1" that `commit_of` passes beside the row; cases
// differ only in subject and recurrence.
store::CalendarEventRecord row(std::string subject, store::CalendarRecurrence recurrence = {}) {
  store::CalendarEventRecord r;
  r.event_id = "e1";
  r.account_id = "cal";
  r.subject = std::move(subject);
  r.recurrence = std::move(recurrence);
  return r;
}

// The details a stored event has and a written one may lack. `overrides_json` is not set here, so
// notes found there later come from the merge.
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
    // Empty means the commit has to succeed.
    std::optional<StoreError> want_error;
    // Empty means there must be no upsert at all, not merely a different one.
    std::optional<store::CalendarEventRecord> want_written;
    std::size_t reads;
    // The texts the merge must receive, after trimming; empty when it must not be called.
    std::vector<std::string> merged;
  };
  auto commit_of = [](store::CalendarEventRecord r, bool update,
                      std::optional<std::string> notes = {}) {
    return CalendarCommit{std::move(r), "cal", "e1", std::move(notes), update};
  };
  // The row expected when both steps apply: zone and exception dates from the stored event,
  // overrides from the fake merge.
  auto with_notes = zoned();
  with_notes.overrides_json = "[{\"notes\":\"agenda\"}]";
  // The notes case goes through every step: the update carries no recurrence, so `zoned()` is
  // fetched from the "old" row; "  agenda \n" is trimmed to "agenda" and merged; the upsert gets
  // `with_notes`. The subject stays "new", since only the recurrence is taken from the stored row.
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
    // Queued only for cases that expect a read; the others must reach their result without one.
    if (c.stored) fake.answer("get_calendar_event", *c.stored);
    // The commit is taken by value, so the function edits a copy and the table entry stays as
    // written.
    auto result = commit_calendar_write_on(fake, calendar, c.commit);
    EXPECT_EQ(result.has_value(), !c.want_error);
    // The error may be read only when there is one. If the commit succeeded against expectation,
    // the check above has already reported it.
    if (c.want_error && !result) EXPECT_EQ(result.error(), *c.want_error);
    EXPECT_EQ(fake.count("get_calendar_event"), c.reads);
    EXPECT_EQ(calendar.merged, c.merged);
    if (c.want_written) {
      // Fatal on a mismatch, because the next check reads the arguments of that call.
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
  // One error serves every operation: a job must hand it back as it is, whatever the operation
  // was.
  const StoreError error = StoreError::not_found("calendar event cal/e1");
  // Runs the job and gives back its error, if any.
  using Run = std::function<std::optional<StoreError>(const writer::StoreWriter&)>;
  // Takes any job type, since the value types differ, and drops the value: only the error counts
  // here. The outer two layers of `out` say whether the job finished, the innermost is the store's
  // result. `ADD_FAILURE` is used because a fatal assertion cannot leave a lambda that returns a
  // value; the nullopt after it looks like success, but the failure is already recorded.
  auto error_of = [&ctx](auto job) -> std::optional<StoreError> {
    auto out = testing::run_now(ctx, std::move(job));
    if (!out || !out->has_value()) {
      ADD_FAILURE() << "the job did not finish";
      return std::nullopt;
    }
    if ((*out)->has_value()) return std::nullopt;
    return (*out)->error();
  };
  // `op` is the store method's name as the fake logs it, which can differ from the job's:
  // `commit_calendar_delete` appears as "delete_calendar_event". `key` is what the fake logs for
  // the call, such as the account id "a" or the draft id "d", and is empty for calls without
  // inputs.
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
    // A new fake and writer for each case, so the log checked below holds this case's calls alone.
    auto owned = std::make_unique<FakeMailStore>();
    // Taken before ownership moves into the writer; the pointer is valid as long as `w` lives.
    auto* fake = owned.get();
    writer::StoreWriter w(std::make_shared<writer::GuardedStore>(std::move(owned)),
                          core::BlockingPool(ctx.get_executor()));
    // Nothing is scripted for the first run, so it relies on the fake succeeding by default.
    EXPECT_EQ(c.run(w), std::nullopt);
    fake->fail_next(c.op, error);
    EXPECT_EQ(c.run(w), error);
    // Two runs must leave exactly two entries: a job that made a second store call, or retried
    // after the error, would leave more. It is fatal because the next line indexes the log.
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
  // The outcome has an error text of its own, which is part of a successful answer. The job must
  // pass it on as a value and not turn it into a `StoreError`.
  store::LocalSearchOutcome outcome;
  outcome.error = "the index is being rebuilt";
  fake->answer("search_local", store::StoreResult<store::LocalSearchOutcome>(outcome));
  store::LocalSearchRequest request{"budget", std::string("a"), std::nullopt, 10};
  // The job gets a copy of the request, so the original can still be compared with what the store
  // received.
  auto got = testing::run_now(ctx, search_local(w, request));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, outcome);
  EXPECT_EQ(std::get<0>(fake->args_of<store::LocalSearchRequest>("search_local")), request);
}

// The re-key reads the source's IMAP index, then moves; a failing move is the job's error.
TEST(StoreJobs, RekeyReadsTheSourceIndexThenMoves) {
  asio::io_context ctx;
  auto owned = std::make_unique<FakeMailStore>();
  auto* fake = owned.get();
  writer::StoreWriter w(std::make_shared<writer::GuardedStore>(std::move(owned)),
                        core::BlockingPool(ctx.get_executor()));
  const StoreError error = StoreError::sqlite("disk I/O error");
  // Only the move is made to fail; the index read before it is left unscripted.
  fake->fail_next("rekey_account", error);
  auto got = testing::run_now(ctx, rekey_account(w, "a", "b"));
  ASSERT_TRUE(got && got->has_value());
  // The job itself finished, as checked above; the failure sits in the store result it delivered.
  ASSERT_FALSE((**got).has_value());
  EXPECT_EQ((**got).error(), error);
  // The index has to be read first, because its texts are an input of the move. The next check
  // pins that read to the source "a", not the target "b".
  EXPECT_EQ(fake->ops(), (std::vector<std::string>{"imap_index_load", "rekey_account"}));
  EXPECT_EQ(fake->calls()[0].key, "a");
}

// IMAP identifiers hash the account id in: a re-key gives the moved rows the identifiers
// the target derives from the same Message-ID, thread root or index key, so the target's
// next sync finds one copy of each message.
class RekeyJob : public ::testing::Test {
 protected:
  // The process id and the test name go into the directory name, so tests running at the same time
  // do not share a database. A directory left under the same name is cleared first.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("orlin-rekey-job-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = store::MailStore::open(dir_ / "mail.sqlite");
    // A fatal failure here keeps the test body from running, but `TearDown` still runs and copes
    // with an empty `writer_`.
    ASSERT_TRUE(opened) << opened.error().display();
    // Borrowed before the store moves into the writer. The test uses it to fill the database
    // before any job runs.
    store_ = opened->get();
    writer_.emplace(std::make_shared<writer::GuardedStore>(std::move(*opened)),
                    core::BlockingPool(ctx_.get_executor()));
  }
  void TearDown() override {
    // Lets go of the store before its files are deleted; `store_` must not be used after this.
    writer_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Builds a message whose two ids are derived from the account, so the same call with another
  // account gives the ids expected after a re-key. `key` goes into the message id, while `header`
  // is what gets stored; without a header the row does not hold the text its id came from.
  static core::Message message(const std::string& account, const std::string& key,
                               const std::string& thread_root,
                               std::optional<std::string> header) {
    core::Message m;
    m.message_id = core::MessageId{imap::ids::published_message_id(account, key)};
    m.thread_id = core::ThreadId{std::string(imap::ids::kPublishedPrefix) +
                                 imap::ids::thread_id(account, thread_root)};
    m.account_id = core::AccountId{account};
    m.subject = "topic";
    m.from = core::EmailAddress{std::nullopt, "ann@example.org"};
    m.body_text = "words of " + key;
    m.message_id_header = std::move(header);
    m.labels = {core::FolderRole::Kind::Inbox};
    return m;
  }
  // The count is fixed at 2, to match the two messages the test puts in the thread.
  static store::ThreadRow thread(const core::Message& m) {
    store::ThreadRow t;
    t.header.thread_id = m.thread_id;
    t.header.account_id = m.account_id;
    t.header.subject = m.subject;
    t.header.message_count = 2;
    t.header.labels = m.labels;
    t.primary_folder = "inbox";
    return t;
  }

  std::filesystem::path dir_;
  asio::io_context ctx_;
  store::MailStore* store_ = nullptr;
  // Optional because it can be built only once the store is open. Declared after `ctx_`, whose
  // executor its pool uses, so it is also destroyed first.
  std::optional<writer::StoreWriter> writer_;
};

TEST_F(RekeyJob, MovedImapRowsTakeTheIdentifiersTheTargetDerives) {
  // One message with a Message-ID, and one whose key (a stand-in Message-ID) only the index
  // knows; the thread is rooted at the first.
  const std::string synthetic = imap::ids::substitute_message_id("INBOX", 7);
  const auto with_id = message("old", "<a@x>", "a@x", "<a@x>");
  // With no header stored, the new id can come only from the key in the index entry, so this row
  // shows that the index texts reach the store.
  const auto without = message("old", synthetic, "a@x", std::nullopt);
  store::StoreDelta d;
  d.account_id = "old";
  d.mailbox = "INBOX";
  d.cursor = core::sync_cursor::Imap{"INBOX", 1, 10, std::nullopt, std::nullopt};
  // One thread row covers both messages, as they share the root "a@x" and so the thread id.
  d.threads = {thread(with_id)};
  d.messages = {store::MessageRow{with_id, {}, {}, {}}, store::MessageRow{without, {}, {}, {}}};
  ASSERT_TRUE(store_->upsert_account({"old", "o@x", std::nullopt, 1}));
  // The target account starts without messages, so those found under it later came from the move.
  ASSERT_TRUE(store_->upsert_account({"new", "n@x", std::nullopt, 2}));
  ASSERT_TRUE(store_->apply_delta(d, {}));
  imap::IndexEntry entry;
  entry.key = synthetic;
  entry.mid = synthetic;
  entry.references = {"<a@x>"};
  ASSERT_TRUE(store_->imap_index_apply(
      "old", "INBOX", 1, {{7, store::ImapIndexEntry{imap::write_index_entry(entry)}}}, {}));

  auto out = testing::run_now(ctx_, rekey_account(*writer_, "old", "new"));
  ASSERT_TRUE(out && out->has_value());
  ASSERT_TRUE((**out).has_value()) << (**out).error().display();
  // Refers into `out`, which has to stay alive for the checks below.
  const Rekeyed& rekeyed = *(**out);

  // Same inputs with only the account changed, which is how the target would derive these ids
  // itself.
  const auto want_with = message("new", "<a@x>", "a@x", "<a@x>");
  const auto want_without = message("new", synthetic, "a@x", std::nullopt);
  // Looking the messages up by the new thread id also shows that the thread was renamed with them.
  // Capturing by reference works because `run_now` completes the job within this statement.
  auto stored = testing::run_now(ctx_, writer_->with_store([&](store::MailStore& s) {
    return s.thread_messages("new", want_with.thread_id);
  }));
  ASSERT_TRUE(stored && stored->has_value() && (**stored).has_value());
  std::vector<std::string> ids;
  for (const auto& m : *(**stored)) {
    EXPECT_EQ(m.account_id.text, "new");
    ids.push_back(m.message_id.text);
  }
  // Both lists are sorted because the order in which the store returns messages is not under test.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{want_with.message_id.text, want_without.message_id.text};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  // `renamed` holds ids without the published prefix, so it is cut off by length; the ids passed
  // in must start with it.
  auto bare = [](const std::string& id) { return id.substr(imap::ids::kPublishedPrefix.size()); };
  // Three pairs for two messages and their shared thread. The whole map is compared, so a missing
  // or an extra rename fails.
  EXPECT_EQ(rekeyed.renamed,
            (std::map<std::string, std::string>{
                {bare(with_id.message_id.text), bare(want_with.message_id.text)},
                {bare(without.message_id.text), bare(want_without.message_id.text)},
                {bare(with_id.thread_id.text), bare(want_with.thread_id.text)},
            }));
  // Checks only that rows were moved, not how many the store counts.
  EXPECT_GT(rekeyed.moved, 0u);
}

}  // namespace
}  // namespace orlin::daemon::store_jobs
