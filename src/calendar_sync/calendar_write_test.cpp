/*
 * Checks how a calendar create, update or delete is prepared from the store and then committed
 * against a CalDAV server. Preparation runs inside a store job, merges the command with the stored
 * rows and yields either a prepared value or an exact error text. Commit takes that value, talks
 * to scripted HTTP answers and then persists the outcome, so the tests look at the requests sent,
 * the returned result and the row left behind. The fixture's store and HTTP script are shared by
 * all steps of a test, so the order in which rows are saved and answers are queued matters.
 */
#include "calendar_sync/calendar_write.h"

#include <gtest/gtest.h>

#include "calendar/test_support.h"
#include "calendar/test_zones.h"
#include "calendar_sync/host_events.h"
#include "calendar_sync/test_store.h"
#include "testing/fake_mail_store.h"

namespace orlin::calendar_sync {
namespace {

using store::CalendarAccountRecord;
using store::CalendarEventRecord;
using store::MailStore;

// The third member stays empty, so the credentials here consist of a user name and a password
// alone.
core::CalendarCredential cred(std::string user, std::string password) {
  return core::CalendarCredential{std::move(user), core::Secret(std::move(password)), std::nullopt};
}

// The default row passes the account checks: a caldav provider, writes enabled and a calendar URL.
// Tests spoil one part of it at a time, so a new required setting has to be added here too.
CalendarAccountRecord account_row(std::string config = R"({"calendar_url":"https://dav.test/cal/"})") {
  CalendarAccountRecord a;
  a.account_id = "cal";
  a.provider = "caldav";
  a.write_enabled = true;
  a.config_json = std::move(config);
  a.email = "alice@dav.test";
  return a;
}

// A complete event that prepares without error as a create. It carries no href, etag, rule or
// notes of its own, which lets the update test see what is filled in from the stored row.
core::CalendarEventWire wire_event(std::string id) {
  core::CalendarEventWire e;
  e.event_id = std::move(id);
  e.account_id = "elsewhere";  // the command's account wins
  e.subject = "Review";
  e.start = "2030-01-05T09:00:00Z";
  e.end = "2030-01-05T10:00:00Z";
  e.show_as = "busy";
  e.attendees = {{"bob@dav.test", "Bob", std::nullopt}};
  return e;
}

// The two times are 2030-01-05 09:00 and 10:00 UTC, the same as in wire_event, so an update built
// from that helper does not move the event. The sequence of 7 gives the tests room for a lower and
// a higher number.
CalendarEventRecord stored_event(std::string id) {
  CalendarEventRecord r;
  r.event_id = std::move(id);
  r.account_id = "cal";
  r.subject = "Stored";
  r.start_ms = 1'893'834'000'000;
  r.end_ms = 1'893'837'600'000;
  r.href = "/cal/" + r.event_id + ".ics";
  r.etag = "\"stored-tag\"";
  r.rrule = "FREQ=WEEKLY";
  r.sequence = 7;
  r.recurrence.tzid = "Europe/Berlin";
  return r;
}

// Holds one store and one HTTP script per test, with helpers that run each store access as its own
// job. GoogleTest builds a new fixture for each TEST_F, so rows and queued answers do not carry
// over between tests.
class CalendarWriteTest : public ::testing::Test {
 protected:
  // A failed ASSERT in a helper returns from the helper only; the test is marked as failed but its
  // body goes on.
  void save(const CalendarAccountRecord& a) {
    ASSERT_TRUE(fx.with([&](MailStore& s) { return s.upsert_calendar_account(a); }));
  }
  void save(const CalendarEventRecord& r) {
    ASSERT_TRUE(fx.with([&](MailStore& s) { return s.upsert_calendar_event(r); }));
  }
  // An empty result means either that there is no such row or that the read failed. The EXPECT
  // tells the two apart, since a failed read also fails the test.
  std::optional<CalendarEventRecord> stored(const std::string& id) {
    auto row = fx.with([&](MailStore& s) { return s.get_calendar_event("cal", id); });
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  // The defaults describe a permitted command with a usable credential, so a test passes only what
  // it wants to vary. Passing std::nullopt for c stands for an account whose credential is not
  // held.
  Result<PreparedCalendarWrite, std::string> prepare(
      core::CalendarEventWire e, bool is_update,
      std::optional<core::CalendarCredential> c = cred("alice", "pw"), bool intent = true) {
    return fx.with([&](MailStore& s) {
      return calendar_write_prepare(s, c, "cal", std::move(e), intent, is_update);
    });
  }
  // The last argument is the intent, fixed to true here. A delete without intent is built by hand
  // in TheGateIsCheckedAgainBeforeAnythingIsSent.
  Result<PreparedCalendarDelete, std::string> prepare_delete(
      const std::string& id, std::optional<std::string> etag,
      std::optional<core::CalendarCredential> c = cred("alice", "pw")) {
    return fx.with(
        [&](MailStore& s) { return calendar_delete_prepare(s, c, "cal", id, etag, true); });
  }

  testsupport::StoreFixture fx;
  // Shared ownership lets the commit functions use the script while the test keeps its own handle
  // for queueing answers and reading the requests afterwards.
  std::shared_ptr<calendar::testsupport::ScriptedHttp> http =
      std::make_shared<calendar::testsupport::ScriptedHttp>();
};

TEST_F(CalendarWriteTest, RefusalsNameWhatIsMissingInTheirOrder) {
  // The member defaults describe a permitted create, though the rows below spell the values out.
  // An empty account means that nothing is saved before the call.
  struct Case {
    const char* name;
    std::optional<CalendarAccountRecord> account;
    std::optional<core::CalendarCredential> credential;
    bool intent = true;
    bool is_update = false;
    core::CalendarEventWire event = wire_event("e1");
    std::string error;
  };
  // Works on a fresh copy of the valid row, so one case's change cannot reach another.
  auto with = [](auto change) {
    auto a = account_row();
    change(a);
    return a;
  };
  auto event_with = [](auto change) {
    auto e = wire_event("e1");
    change(e);
    return e;
  };
  // Order shows where a row spoils several conditions at once. The gate row has writes off, no
  // intent and no credential, and the expected text names only write_enabled, so that check comes
  // first. In the row without a user name, two spaces count as no name and the email is gone as
  // well, so neither source is left. The last row ends at 08:59:59.999 and starts at 09:00:00, so
  // times have to be compared to the millisecond.
  const std::vector<Case> cases = {
      {"no account", std::nullopt, cred("alice", "pw"), true, false, wire_event("e1"),
       "unknown calendar account cal"},
      {"proton in any case", with([](auto& a) { a.provider = "PROTON"; }), cred("alice", "pw"),
       true, false, wire_event("e1"), "proton calendar is read-only (no CalendarWriter)"},
      {"google as stored", with([](auto& a) { a.provider = "Google"; }), cred("alice", "pw"), true,
       false, wire_event("e1"),
       "Google calendar is read-only (the calendar permission Orlin holds is read-only)"},
      {"the gate comes before the credential",
       with([](auto& a) { a.write_enabled = false; }), std::nullopt, false, false,
       wire_event("e1"),
       "write not allowed: account cal: write_enabled is false (DEFAULT) \u2014 per-account "
       "opt-in required"},
      {"no intent", account_row(), cred("alice", "pw"), false, false, wire_event("e1"),
       "write not allowed: account cal: calendar write requires an intent token (confirm-gated)"},
      {"no credential held", account_row(), std::nullopt, true, false, wire_event("e1"),
       "calendar write: no in-band credential for account cal (fail-closed); re-upsert with "
       "credential"},
      {"no calendar url", account_row(R"({"calendar_url":"  "})"), cred("alice", "pw"), true,
       false, wire_event("e1"),
       "calendar write: account cal config_json missing calendar_url (fail-closed)"},
      {"unreadable config", account_row("[]"), cred("alice", "pw"), true, false, wire_event("e1"),
       "parse error: calendar config_json must be a JSON object (fail-closed)"},
      {"no user name anywhere", with([](auto& a) { a.email.reset(); }), cred("  ", "pw"), true,
       false, wire_event("e1"), "calendar write: account cal missing CalDAV username (fail-closed)"},
      {"empty password", account_row(), cred("alice", ""), true, false, wire_event("e1"),
       "calendar write: account cal missing CalDAV password (fail-closed)"},
      {"update of an event that is not stored", account_row(), cred("alice", "pw"), true, true,
       wire_event("e1"),
       "calendar update: event e1 is not in local calendar account cal (fail-closed)"},
      {"month 13", account_row(), cred("alice", "pw"), true, false,
       event_with([](auto& e) { e.start = "2030-13-05T09:00:00Z"; }),
       "calendar event e1: start \"2030-13-05T09:00:00Z\" is not an RFC 3339 date-time "
       "(fail-closed)"},
      {"end a millisecond before start", account_row(), cred("alice", "pw"), true, false,
       event_with([](auto& e) { e.end = "2030-01-05T08:59:59.999Z"; e.start = "2030-01-05T09:00:00Z"; }),
       "calendar event e1: end is before start (fail-closed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own for each case: the first row needs one without any account, and a row
    // saved by one case must not satisfy the next.
    testsupport::StoreFixture local;
    if (c.account) {
      ASSERT_TRUE(local.with([&](MailStore& s) { return s.upsert_calendar_account(*c.account); }));
    }
    auto got = local.with([&](MailStore& s) {
      return calendar_write_prepare(s, c.credential, "cal", c.event, c.intent, c.is_update);
    });
    ASSERT_FALSE(got);
    // The whole text is compared, so rewording a refusal means changing the table as well.
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST_F(CalendarWriteTest, AnUpdateIsCompletedFromTheStoredEvent) {
  save(account_row());
  auto row = stored_event("e1");
  // The stored notes have spaces around them, while the prepared event is expected to hold
  // "agenda" without them.
  row.recurrence.overrides_json = R"({"notes":" agenda ","overrides":[],"unsupported":false})";
  save(row);
  // Nothing of its own: href, tag, rule and notes come from the row; the sequence never drops.
  auto bare = wire_event("e1");
  // Lower than the stored 7, so the expected result is 7. Further down the command brings 9, which
  // is higher and is kept.
  bare.sequence = 2;
  auto p = prepare(bare, true);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->event.account_id, "cal");
  EXPECT_EQ(p->event.href, "/cal/e1.ics");
  EXPECT_EQ(p->event.etag, "\"stored-tag\"");
  EXPECT_EQ(p->event.rrule, "FREQ=WEEKLY");
  EXPECT_EQ(p->event.notes, "agenda");
  EXPECT_EQ(p->event.sequence, 7);
  EXPECT_TRUE(p->is_update && p->write_enabled && p->intent_present);

  // Here the command brings its own value for each field that was filled in above, and the
  // command's value has to win over the row's.
  auto own = wire_event("e1");
  own.href = "/cal/other.ics";
  own.etag = "\"mine\"";
  own.rrule = "FREQ=DAILY";
  own.sequence = 9;
  own.notes = "";       // empty notes clear them; only absent ones are left as stored
  own.end = own.start;  // a zero-length event is accepted
  p = prepare(own, true);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->event.notes, "");
  EXPECT_EQ(p->event.href, "/cal/other.ics");
  EXPECT_EQ(p->event.etag, "\"mine\"");
  EXPECT_EQ(p->event.rrule, "FREQ=DAILY");
  EXPECT_EQ(p->event.sequence, 9);

  // A create never reads the event row.
  p = prepare(wire_event("new"), false);
  ASSERT_TRUE(p) << p.error();
  // No href is known before the server has the event, so a create leaves it empty and the address
  // is worked out at commit.
  EXPECT_FALSE(p->event.href);
}

// A host update that moves a series keeps its stored zone, exceptions and overrides, and
// the instances it lists at once are those the next pass would list from the server's copy.
TEST_F(CalendarWriteTest, AMovedSeriesIsListedAtItsNewTimesAtOnce) {
  save(account_row());
  // dtstart is the start line of the server's copy, while tzid, start_local and stored_start_ms
  // describe the same moment as the local row holds it. The three must agree, or the case would
  // describe a row that no sync could have produced.
  struct Case {
    const char* name;
    std::string dtstart;  // the server's copy
    std::optional<std::string> tzid, start_local;
    bool all_day = false;
    std::int64_t stored_start_ms = 0;
    std::string new_start, new_end;
    std::optional<std::string> want_local;
    std::vector<std::string> want_starts;
  };
  // In the Berlin row the first start, 11:00 local, is 10:00 UTC in winter time. Summer time
  // begins on 31 March 2030, so the starts of 1 and 8 April are 11:00 local but 09:00 UTC. Adding
  // seven days in UTC would give 10:00 for these and fail the case.
  const Case kCases[] = {
      {"UTC",
       "DTSTART:20300107T090000Z",
       std::nullopt,
       "20300107T090000",
       false,
       *parse_rfc3339_ms("2030-01-07T09:00:00Z"),
       "2030-01-07T10:00:00Z",
       "2030-01-07T11:00:00Z",
       "20300107T100000",
       {"2030-01-07T10:00:00Z", "2030-01-14T10:00:00Z", "2030-01-21T10:00:00Z"}},
      // 10:00 in Berlin moves to 11:00 and stays there across the change to summer time.
      {"Berlin",
       "DTSTART;TZID=Europe/Berlin:20300325T100000",
       "Europe/Berlin",
       "20300325T100000",
       false,
       *parse_rfc3339_ms("2030-03-25T09:00:00Z"),
       "2030-03-25T10:00:00Z",
       "2030-03-25T11:00:00Z",
       "20300325T110000",
       {"2030-03-25T10:00:00Z", "2030-04-01T09:00:00Z", "2030-04-08T09:00:00Z"}},
      {"all day",
       "DTSTART;VALUE=DATE:20300107",
       std::nullopt,
       "20300107",
       true,
       *parse_rfc3339_ms("2030-01-07T00:00:00Z"),
       "2030-01-08T00:00:00Z",
       "2030-01-09T00:00:00Z",
       "20300108",
       {"2030-01-08T00:00:00Z", "2030-01-15T00:00:00Z", "2030-01-22T00:00:00Z"}},
      // An edit that leaves the start alone leaves the stored local start as it was read.
      {"start unchanged",
       "DTSTART:20300107T090000Z",
       std::nullopt,
       "20300107T090000",
       false,
       *parse_rfc3339_ms("2030-01-07T09:00:00Z"),
       "2030-01-07T09:00:00Z",
       "2030-01-07T10:00:00Z",
       "20300107T090000",
       {"2030-01-07T09:00:00Z", "2030-01-14T09:00:00Z", "2030-01-21T09:00:00Z"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The id is the same in each case, so saving replaces the row that the case before had moved.
    auto row = stored_event("series");
    row.rrule = "FREQ=WEEKLY;COUNT=3";
    row.all_day = c.all_day;
    row.start_ms = c.stored_start_ms;
    // One day for an all-day event, otherwise one hour, which matches the DURATION of the timed
    // server copies.
    row.end_ms = c.stored_start_ms + (c.all_day ? 86'400'000 : 3'600'000);
    row.recurrence.tzid = c.tzid;
    // The zone definition goes with the zone name: a row without a tzid gets neither.
    row.recurrence.vtimezone =
        c.tzid ? std::optional<std::string>(calendar::testzones::kBerlin) : std::nullopt;
    row.recurrence.start_local = c.start_local;
    // The excluded date lies in 2031, long after the third weekly instance, so it removes none of
    // the expected starts. It is there only to show that the update keeps the stored exceptions.
    row.recurrence.exdates_json = R"(["2031-01-01T00:00:00Z"])";
    save(row);
    auto moved = wire_event("series");
    moved.start = c.new_start;
    moved.end = c.new_end;
    moved.all_day = c.all_day;
    auto p = prepare(moved, true);
    ASSERT_TRUE(p) << p.error();
    // Answers are used in the order they are queued. The first is the server's present copy, whose
    // tag equals the stored one so that the edit may go ahead; the second accepts the write and
    // brings the new tag.
    http->answer(200,
                 "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" +
                     (c.tzid ? std::string(calendar::testzones::kBerlin) + "\r\n" : "") +
                     "BEGIN:VEVENT\r\nUID:series\r\nDTSTAMP:20300101T000000Z\r\n" + c.dtstart +
                     "\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\nSUMMARY:Stored\r\n"
                     "END:VEVENT\r\nEND:VCALENDAR\r\n",
                 "\"stored-tag\"");
    http->answer(204, "", "\"moved-tag\"");
    auto done = fx.run(commit_calendar_write(*p, http, fx.persist));
    ASSERT_TRUE(done) << done.error();

    auto stored_row = stored("series");
    ASSERT_TRUE(stored_row);
    // The local start is moved along with the UTC start. If it kept the old value, expansion from
    // the row would go on listing the series at its former time.
    EXPECT_EQ(stored_row->recurrence.start_local, c.want_local);
    EXPECT_EQ(stored_row->recurrence.tzid, c.tzid);
    EXPECT_EQ(stored_row->recurrence.exdates_json, R"(["2031-01-01T00:00:00Z"])");
    // Expands the row that the commit has just stored, without another sync in between. COUNT=3
    // ends the series, so three starts are the whole list.
    auto listed = expand_calendar_rows({*stored_row}, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> starts;
    for (const auto& e : *listed) starts.push_back(e.start);
    EXPECT_EQ(starts, c.want_starts);
  }
}

TEST_F(CalendarWriteTest, TheCalDavSettingsDropTheUrlFragmentAndFallBackToTheEmail) {
  // The URL has spaces around it and three fragment pieces. split_calendar_link would keep the
  // piece x=1, whereas the CalDAV settings are expected to hold the bare collection URL without
  // any fragment.
  auto a = account_row(R"({"calendar_url":" https://dav.test/cal/#orlin-full&x=1,orlin-public "})");
  // A blank user name counts as missing and falls back to the account's email. The password gets
  // no such trimming, because spaces can be a real part of it.
  auto c = caldav_config_from_account(a, cred(" ", " "));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->calendar_url, "https://dav.test/cal/");
  EXPECT_EQ(c->username, "alice@dav.test");
  EXPECT_EQ(c->password, " ");  // one space is a password
  c = caldav_config_from_account(a, cred("bob", "pw"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->username, "bob");
}

TEST_F(CalendarWriteTest, DeletePreparationUsesTheStoredHrefAndTheBestTag) {
  save(account_row());
  auto row = stored_event("e1");
  save(row);
  auto p = prepare_delete("e1", std::nullopt);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->href, "/cal/e1.ics");
  EXPECT_EQ(p->etag, "\"stored-tag\"");
  // An absent tag takes the stored one, but a tag that is present and empty is passed on as it is.
  // Treating the two alike would bring back "stored-tag" here.
  p = prepare_delete("e1", std::string());  // an empty tag is still the command's
  ASSERT_TRUE(p);
  EXPECT_EQ(p->etag, "");

  // Absent and empty differ for the href as well: without a recorded href the delete is refused,
  // while the empty text saved further down is accepted and handed on unchanged.
  row.href = std::nullopt;
  row.etag = std::nullopt;
  save(row);
  p = prepare_delete("e1", std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(),
            "calendar delete: event e1 has no server href recorded (fail-closed; the resource "
            "name is never guessed)");
  row.href = "";
  save(row);
  p = prepare_delete("e1", std::nullopt);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->href, "");
  EXPECT_FALSE(p->etag);

  p = prepare_delete("missing", std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(),
            "calendar delete: event missing is not in local calendar account cal (fail-closed)");
  // The row exists and has an href by now, so the missing credential is the one thing left to
  // refuse.
  p = prepare_delete("e1", std::nullopt, std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(),
            "calendar delete: no in-band credential for account cal (fail-closed); re-upsert with "
            "credential");
}

// Host account "cal" and the calendar of mail account "cal" share the host's id: a change
// to an event only the mail account's calendar holds is refused as that calendar's, for
// being read-only, whatever the host account allows.
TEST_F(CalendarWriteTest, AnEventOfAMailAccountsCalendarIsRefusedAsReadOnly) {
  auto host = account_row();
  host.write_enabled = false;
  save(host);
  // The mail_account_id ties this calendar to mail account "cal", although its own account_id is a
  // different text. The command names only "cal", so preparation has to find out which calendar
  // holds the event.
  auto mail = account_row(R"({"mail_account_id":"cal","managed_by":"provider_sidecar"})");
  mail.account_id = "sidecar:cal:calendar";
  mail.provider = "google";
  mail.write_enabled = false;
  save(mail);
  save(stored_event("e1"));
  auto theirs = stored_event("gcal1");
  theirs.account_id = mail.account_id;
  save(theirs);

  const std::string read_only =
      "google calendar is read-only (the calendar permission Orlin holds is read-only)";
  const std::string gate =
      "write not allowed: account cal: write_enabled is false (DEFAULT) \u2014 per-account "
      "opt-in required";
  // One expected text serves both update and delete, since the refusals differ at most in the name
  // of the operation.
  struct Case {
    const char* name;
    bool host_writable;
    std::string event_id;
    std::string error;  // "": prepared
  };
  // Each event id is tried against the host's write flag where that matters: gcal1 gives the
  // read-only text with the flag on or off, while e1 depends on it. The last row leaves the host
  // writable, and the create after the loop relies on that, so a row with writes off must not be
  // put at the end.
  const Case kCases[] = {
      {"mail account's event", true, "gcal1", read_only},
      {"mail account's event, host writes off", false, "gcal1", read_only},
      {"host's event", true, "e1", ""},
      {"host's event, host writes off", false, "e1", gate},
      {"nobody's event", true, "none",
       "calendar update: event none is not in local calendar account cal (fail-closed)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    host.write_enabled = c.host_writable;
    // The flag is read from the stored account, so the changed row has to be saved before the two
    // preparations.
    save(host);
    auto update = prepare(wire_event(c.event_id), true);
    auto remove = prepare_delete(c.event_id, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(update) << update.error();
      EXPECT_EQ(update->caldav.account_id, "cal");
      ASSERT_TRUE(remove) << remove.error();
      EXPECT_EQ(remove->href, "/cal/e1.ics");
      continue;
    }
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error(), c.error);
    ASSERT_FALSE(remove);
    auto delete_error = c.error;
    // "calendar " is nine characters long and "update" six, so this turns "calendar update: event
    // none" into "calendar delete: event none". The other texts do not begin that way and are
    // compared as they are.
    if (delete_error.starts_with("calendar update: ")) delete_error.replace(9, 6, "delete");
    EXPECT_EQ(remove.error(), delete_error);
  }
  // A create names no stored event: it goes to the host's own account.
  auto created = prepare(wire_event("gcal1"), false);
  // The id gcal1 exists in the mail account's calendar, yet that does not block a create under the
  // host account.
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->caldav.account_id, "cal");
}

TEST_F(CalendarWriteTest, ACreateGoesIntoTheCollectionAndIsStoredWithItsNotes) {
  save(account_row(R"({"calendar_url":"https://dav.test/cal/#orlin-full"})"));
  // An id with path parts: used unchanged as a file name, it would resolve to a place outside
  // /cal/.
  auto event = wire_event("a/../b");
  event.notes = "  agenda  ";
  auto p = prepare(event, false);
  ASSERT_TRUE(p) << p.error();
  http->answer(201, "", "\"t1\"");
  auto done = fx.run(commit_calendar_write(*p, http, fx.persist));
  ASSERT_TRUE(done) << done.error();
  const auto requests = http->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  // Joined onto the collection, never after the fragment; an id that is no plain name is
  // named by its SHA-256, so it cannot leave the collection.
  const std::string kObject =
      "https://dav.test/cal/900ea8b7e0d8fe30857c1bb629272e28cfd7f7af61a81f7b6964b271b69dab69.ics";
  EXPECT_EQ(requests[0].url, kObject);
  // In HTTP this header lets the PUT succeed only if nothing exists at the URL yet, so a create
  // cannot overwrite another event.
  EXPECT_EQ(requests[0].header("If-None-Match"), "*");
  EXPECT_EQ(done->etag, "\"t1\"");
  EXPECT_EQ(done->account_id, "cal");

  auto row = stored("a/../b");
  ASSERT_TRUE(row);
  // The stored href is the full URL that was written to, so a later update or delete need not
  // derive the name again.
  EXPECT_EQ(row->href, kObject);
  EXPECT_EQ(row->etag, "\"t1\"");
  // The notes are stored inside the overrides JSON and trimmed: "  agenda  " becomes "agenda".
  EXPECT_EQ(row->recurrence.overrides_json,
            R"({"notes":"agenda","overrides":[],"unsupported":false})");
  // The attendee's third member is empty and is left out of the JSON instead of being written as
  // null.
  EXPECT_EQ(row->attendees_json, R"([{"email":"bob@dav.test","name":"Bob"}])");
}

TEST_F(CalendarWriteTest, ServerRefusalsAndLocalFailuresAreTold) {
  save(account_row());
  save(stored_event("e1"));
  // An update whose server copy moved on since the last sync is not written.
  auto p = prepare(wire_event("e1"), true);
  ASSERT_TRUE(p) << p.error();
  // The row was saved with "stored-tag" and the server now answers "newer". The differing tag is
  // enough to stop the edit.
  http->answer(200, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "\"newer\"");
  auto done = fx.run(commit_calendar_write(*p, http, fx.persist));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "conflict (etag): event e1 changed on the server since the last sync (etag "
            "\"newer\", edited copy \"stored-tag\"); the edit was not written");
  // The row still equals a freshly built stored_event, so a refused edit leaves no trace in the
  // store.
  EXPECT_EQ(stored("e1"), stored_event("e1"));
  // The single request is the read of the server's copy; no PUT followed it.
  EXPECT_EQ(http->requests().size(), 1u);

  // The account went while the write was under way: the server has the event, the store
  // cannot take it, and the answer says which of the two happened.
  p = prepare(wire_event("e2"), false);
  ASSERT_TRUE(p);
  ASSERT_TRUE(fx.with([](MailStore& s) { return s.remove_calendar_account("cal"); }));
  http->answer(201, "", "\"t2\"");
  done = fx.run(commit_calendar_write(*p, http, fx.persist));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with(kAcceptedButNotSaved)) << done.error();
  // The text has to go on after the fixed opening, so that the cause of the failed save is told
  // too.
  EXPECT_GT(done.error().size(), kAcceptedButNotSaved.size());
}

TEST_F(CalendarWriteTest, ADeleteCarriesItsTagAndRemovesTheRow) {
  save(account_row());
  save(stored_event("e1"));
  auto p = prepare_delete("e1", std::nullopt);
  ASSERT_TRUE(p);
  // 412 is HTTP's answer for a failed precondition, here the If-Match tag. The event is still on
  // the server, so the row must stay.
  http->answer(412);
  auto done = fx.run(commit_calendar_delete(*p, http, fx.persist));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "conflict (etag): delete If-Match failed");
  EXPECT_TRUE(stored("e1"));

  http->answer(204);
  // The same prepared value is committed again; a refused attempt does not use it up.
  done = fx.run(commit_calendar_delete(*p, http, fx.persist));
  ASSERT_TRUE(done) << done.error();
  auto requests = http->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "DELETE");
  // The stored href is only a path, /cal/e1.ics, and is resolved against the host of the calendar
  // URL.
  EXPECT_EQ(requests[1].url, "https://dav.test/cal/e1.ics");
  EXPECT_EQ(requests[1].header("If-Match"), "\"stored-tag\"");
  EXPECT_FALSE(stored("e1"));

  // The row was swept meanwhile: the event is gone on both sides, which is what was asked.
  http->answer(204);
  // The row went with the delete before, so this commit finds nothing to remove in the store and
  // still has to report success.
  done = fx.run(commit_calendar_delete(*p, http, fx.persist));
  EXPECT_TRUE(done) << done.error();
}

TEST_F(CalendarWriteTest, TheGateIsCheckedAgainBeforeAnythingIsSent) {
  // Filled in by hand, without preparation, so only the check inside commit can refuse it. Both
  // permissions are set, which leaves the provider as the reason, and "Proton" is matched despite
  // its capital letter.
  PreparedCalendarWrite w;
  w.provider = "Proton";
  w.caldav = {"cal", "https://dav.test/cal/", "alice", "pw"};
  w.event = wire_event("e1");
  w.write_enabled = true;
  w.intent_present = true;
  auto done = fx.run(commit_calendar_write(w, http, fx.persist));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "write not allowed: account cal: proton calendar is read-only (no CalendarWriter)");
  PreparedCalendarDelete d;
  d.provider = "caldav";
  d.caldav = w.caldav;
  d.event_id = "e1";
  d.href = "/cal/e1.ics";
  // The intent is left unset while writes are enabled, so the refusal names the intent token.
  d.write_enabled = true;
  auto gone = fx.run(commit_calendar_delete(d, http, fx.persist));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            "write not allowed: account cal: calendar write requires an intent token "
            "(confirm-gated)");
  // No answers were queued, and neither commit may have sent a request.
  EXPECT_TRUE(http->requests().empty());
}

TEST(CalendarWritePrepareTest, AFailureInsideTheStoreJobLeavesTheStoreUsable) {
  auto fake = std::make_unique<testing::FakeMailStore>();
  // The store moves into the guard on the next line, so this pointer is the only way left to reach
  // the fake. It may be used only as long as the guard lives.
  auto* f = fake.get();
  writer::GuardedStore guarded(std::move(fake));
  bool boom = true;
  // The hook holds boom by reference, so setting it to false further down ends the failures
  // without installing another hook.
  f->set_on_call([&](std::string_view op) {
    if (boom && op == "get_calendar_account") throw std::runtime_error("disk went away");
  });
  // Preparation has to catch the exception itself and return it as an error. The job then ends
  // normally, and the guard is not left poisoned for later jobs.
  auto got = guarded.with_lock([](MailStore& s) {
    return calendar_write_prepare(s, cred("a", "p"), "cal", wire_event("e1"), true, false);
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "calendar write: disk went away");
  auto gone = guarded.with_lock([](MailStore& s) {
    return calendar_delete_prepare(s, cred("a", "p"), "cal", "e1", std::nullopt, true);
  });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "calendar delete: disk went away");
  EXPECT_FALSE(guarded.poisoned());
  // The next store job runs.
  boom = false;
  auto next = guarded.with_lock([](MailStore& s) { return s.get_calendar_account("cal"); });
  EXPECT_TRUE(next);
}

}  // namespace
}  // namespace orlin::calendar_sync
