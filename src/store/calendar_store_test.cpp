/*
 * Checks how calendar accounts and events are written, listed by time window, deleted, swept and
 * moved between id spaces. The fixture gives each of its tests a fresh in-memory database that
 * already holds the account "cal", because an event can be stored only under an account that
 * exists. Tests write rows through the store's own upserts and compare whole records or sorted id
 * lists with what comes back. Raw SQL appears where a state cannot be reached that way, such as a
 * start time holding text. The id and recurrence tests need no database, and one test uses a file
 * so that it can close and reopen the store.
 */
#include "store/calendar_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/record_fixtures.h"
#include "store/sqlite_store.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

// Builds a read-only CalDAV account with an empty JSON object as configuration and both optional
// texts absent. The default creation time of 100 is what the upsert test later expects to survive.
CalendarAccountRecord account(std::string id, std::int64_t created = 100) {
  return CalendarAccountRecord{std::move(id), "caldav",     false,  "{}",
                               std::nullopt,  std::nullopt, created};
}

// Without an account argument the event belongs to "cal", which the fixture has stored. Passing
// another id needs that account upserted first, or the write fails as the orphan case shows.
CalendarEventRecord event(std::string id, std::int64_t start, std::int64_t end,
                          std::optional<std::string> rrule = std::nullopt,
                          std::string account_id = "cal") {
  CalendarEventRecord e;
  e.event_id = std::move(id);
  e.account_id = std::move(account_id);
  e.subject = "Meeting";
  e.start_ms = start;
  e.end_ms = end;
  e.rrule = std::move(rrule);
  return e;
}

class CalendarStoreTest : public ::testing::Test {
 protected:
  // Runs before each test body. The account row has to come first, since the database refuses an
  // event whose account is unknown.
  void SetUp() override { ASSERT_TRUE(upsert_calendar_account(c_, account("cal"))); }
  // A fatal assertion returns from this helper alone, so after a failed write the calling test is
  // marked failed but keeps running.
  void put(const CalendarEventRecord& e) {
    auto r = upsert_calendar_event(c_, e);
    ASSERT_TRUE(r) << r.error().display();
  }
  // Turns a listing into ids that can be compared without regard to order. On a store error it
  // records a failure and returns an empty list, so the result is not dereferenced and the later
  // comparison still runs.
  std::vector<std::string> ids(const StoreResult<std::vector<CalendarEventRecord>>& r) {
    EXPECT_TRUE(r) << r.error().display();
    std::vector<std::string> out;
    if (r) {
      for (const auto& e : *r) out.push_back(e.event_id);
    }
    // Sorting drops the order the store returned, so a test that cares about order has to look at
    // the result itself, as WindowSelection does.
    std::sort(out.begin(), out.end());
    return out;
  }
  Connection c_ = testing::open_v13_memory();
};

TEST_F(CalendarStoreTest, AccountUpsertKeepsCreationTime) {
  // Same id as the fixture's account but created at 999 instead of 100, with the other fields
  // changed too, so the comparison tells replaced fields from the one kept.
  auto second = account("cal", 999);
  second.provider = "google";
  second.write_enabled = true;
  second.config_json = R"({"url":"x"})";
  second.email = "me@example.org";
  second.display_name = "Me";
  ASSERT_TRUE(upsert_calendar_account(c_, second));
  auto stored = get_calendar_account(c_, "cal");
  ASSERT_TRUE(stored && *stored);
  // The expected record is the second write with one field put back: the creation time stays 100
  // from the first insert.
  auto want = second;
  want.created_at_ms = 100;
  EXPECT_EQ(**stored, want);

  // Inserted after "cal" and in the order b, a, so the expected a, b, cal can come from neither
  // insertion order nor its reverse.
  ASSERT_TRUE(upsert_calendar_account(c_, account("b")));
  ASSERT_TRUE(upsert_calendar_account(c_, account("a")));
  auto all = list_calendar_accounts(c_);
  ASSERT_TRUE(all);
  std::vector<std::string> order;
  for (const auto& a : *all) order.push_back(a.account_id);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "cal"}));
  // A missing account is a successful read holding no record, not an error. Callers have to test
  // both the result and the optional inside it.
  EXPECT_EQ(get_calendar_account(c_, "nope").value(), std::nullopt);

  auto empty = testing::open_v13_memory();
  EXPECT_TRUE(list_calendar_accounts(empty).value().empty());
}

TEST_F(CalendarStoreTest, EventRoundTripAndOverwrite) {
  // Fills the optional fields and the recurrence details, so that comparing whole records catches
  // a column that is dropped or swapped on the way in or out.
  auto e = event("e1", 1000, 2000, "FREQ=WEEKLY");
  e.all_day = true;
  e.organizer_email = "boss@example.org";
  e.location = "Room 1";
  e.show_as = "busy";
  e.attendees_json = R"([{"email":"a@example.org"}])";
  e.etag = "\"e1\"";
  e.href = "/cal/e1.ics";
  e.sequence = 3;
  e.updated_at_ms = 77;
  e.recurrence = CalendarRecurrence{"Europe/Paris", "BEGIN:VTIMEZONE", "20240501T090000",
                                    R"(["20240508"])", R"([{"x":1}])"};
  put(e);
  EXPECT_EQ(get_calendar_event(c_, "cal", "e1").value(), e);

  // Same account and event id, now without the details written above. An upsert that merged
  // instead of replacing would leave the old rule, location or recurrence behind and fail the
  // comparison.
  auto bare = event("e1", 1000, 2000);
  bare.subject = std::nullopt;
  put(bare);
  EXPECT_EQ(get_calendar_event(c_, "cal", "e1").value(), bare);  // absent values cleared

  // The table no longer admits NULL lists, but rows read by the mapper may carry them.
  auto st = c_.prepare(
      "SELECT 'e', 'cal', NULL, 0, 0, 0, NULL, NULL, 'unknown', '[]', NULL, NULL, NULL, 0, 0, "
      "NULL, NULL, NULL, NULL, NULL");
  // The statement must stand on its row before the mapper reads columns from it. The columns are
  // literals, so their order in the SELECT has to match the positions the mapper expects.
  ASSERT_TRUE(st && st->step().value());
  auto mapped = map_cal_event_row(*st);
  ASSERT_TRUE(mapped) << mapped.error().display();
  // A NULL list is read as the text "[]", the same form an empty list has, so later code need not
  // handle a third state.
  EXPECT_EQ(mapped->recurrence.exdates_json, "[]");
  EXPECT_EQ(mapped->recurrence.overrides_json, "[]");

  // The account does not exist, so the write is refused by the database and comes back as a Sqlite
  // error, with no kind of its own for an unknown account.
  auto orphan = upsert_calendar_event(c_, event("e2", 0, 1, std::nullopt, "unknown-account"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind, StoreError::Kind::Sqlite);
}

TEST_F(CalendarStoreTest, WindowSelection) {
  // The names say how each row lies against the window from 1000 to 2000. A single event is in
  // when it ends after since and starts before until, both strict: an end of 1000 is out and 1001
  // is in, a start of 1999 is in and 2000 is out.
  put(event("ends-at-since", 500, 1000));
  put(event("ends-after-since", 500, 1001));
  put(event("crosses-until", 1999, 3000));
  put(event("starts-at-until", 2000, 3000));
  // A recurring master is not dropped for its own end: this one ends at 10 yet is listed for a
  // window from 1000, as later occurrences may fall inside. Its start must still lie before until,
  // which keeps out the master starting at 2000.
  put(event("old-master", 0, 10, "FREQ=DAILY"));
  put(event("master-at-until", 2000, 2010, "FREQ=DAILY"));
  // A rule of nothing but spaces counts as no rule. The row is judged as a single event ending at
  // 10, so it disappears as soon as since is 1000.
  put(event("blank-rule", 0, 10, "   "));
  put(event("late", 5000, 6000));
  ASSERT_TRUE(upsert_calendar_account(c_, account("other")));
  put(event("other-account", 1500, 1600, std::nullopt, "other"));

  struct Case {
    const char* name;
    std::optional<std::string> account;
    std::optional<std::int64_t> since, until;
    std::vector<std::string> want;
  };
  // A missing bound leaves that side open, and a missing account takes in every calendar. The
  // expected ids are in sorted order because ids() sorts what it is compared with.
  const Case kCases[] = {
      {"both bounds", "cal", 1000, 2000, {"crosses-until", "ends-after-since", "old-master"}},
      {"since only",
       "cal",
       1000,
       std::nullopt,
       {"crosses-until", "ends-after-since", "late", "master-at-until", "old-master",
        "starts-at-until"}},
      {"until only",
       "cal",
       std::nullopt,
       2000,
       {"blank-rule", "crosses-until", "ends-after-since", "ends-at-since", "old-master"}},
      {"no bounds, every account",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"blank-rule", "crosses-until", "ends-after-since", "ends-at-since", "late",
        "master-at-until", "old-master", "other-account", "starts-at-until"}},
      {"both bounds, every account",
       std::nullopt,
       1000,
       2000,
       {"crosses-until", "ends-after-since", "old-master", "other-account"}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    auto r = list_calendar_events(c_, k.account, k.since, k.until);
    EXPECT_EQ(ids(r), k.want);
    // ids() has already recorded a failed read, so this guard just avoids dereferencing an error.
    // The start order is checked on the raw result, before any sorting by id.
    if (r) {
      EXPECT_TRUE(std::is_sorted(r->begin(), r->end(), [](const auto& a, const auto& b) {
        return a.start_ms < b.start_ms;
      }));
    }
  }
}

// A row with RDATEs and no rule recurs on those dates: the window takes it as a series,
// whichever stored form its dates have, while a row whose stored details name no dates
// stays a single event.
TEST_F(CalendarStoreTest, RowsWithDatesAreWindowedAsSeries) {
  // Stores an event 10 ms long whose details are the given text. With a start of 0 it ends at 10,
  // so a window from 1000 can include it only if the row is taken as a series.
  const auto with = [&](std::string id, std::int64_t start, std::string overrides) {
    auto e = event(std::move(id), start, start + 10);
    e.recurrence.overrides_json = std::move(overrides);
    put(e);
  };
  with("dates", 0, R"({"overrides":[],"rdates":["1970-01-01T00:00:01.500Z"]})");
  with("dates-as-periods", 0,
       R"({"rdates":["1970-01-01T00:00:01.500Z/1970-01-01T00:00:01.600Z"]})");
  with("dates-with-ends", 0,
       R"({"rdates":["1970-01-01T00:00:01.500Z"],)"
       R"("rdate_ends":{"1970-01-01T00:00:01.500Z":"1970-01-01T00:00:01.600Z"}})");
  // Starts exactly at until, so the windows ending at 2000 leave it out although it has dates. A
  // series obeys the same strict start bound as a single event.
  with("dates-from-until", 2000, R"({"rdates":["1970-01-01T00:00:03Z"]})");
  with("override-list", 0, R"([{"recurrence_id":"1970-01-01T00:00:00Z","cancelled":true}])");
  // An empty date list does not make a series, and neither does a plain list of overrides or JSON
  // that breaks off. Such rows are still listed as single events where their own times overlap,
  // with no error.
  with("no-dates", 0, R"({"rdates":[],"notes":"agenda"})");
  with("unreadable", 0, R"({"rdates":)");

  struct Case {
    const char* name;
    std::optional<std::int64_t> since, until;
    std::vector<std::string> want;
  };
  // The last case is the control: from 0 to 20 the rows starting at 0 overlap by their own times,
  // so the single events return beside the series. From 1000 to 2000 just the three rows with
  // dates remain.
  const Case kCases[] = {
      {"both bounds", 1000, 2000, {"dates", "dates-as-periods", "dates-with-ends"}},
      {"since only",
       1000,
       std::nullopt,
       {"dates", "dates-as-periods", "dates-from-until", "dates-with-ends"}},
      {"until only",
       std::nullopt,
       2000,
       {"dates", "dates-as-periods", "dates-with-ends", "no-dates", "override-list", "unreadable"}},
      {"both bounds around the starts",
       0,
       20,
       {"dates", "dates-as-periods", "dates-with-ends", "no-dates", "override-list", "unreadable"}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(ids(list_calendar_events(c_, std::string("cal"), k.since, k.until)), k.want);
  }
}

TEST_F(CalendarStoreTest, ReadFailuresAreSqliteNeverCorrupt) {
  put(event("e1", 0, 1));
  // Puts text where a number is expected, which the upsert with its typed field could not do.
  testing::exec(c_, "UPDATE calendar_events SET start_ms = 'soon'");
  auto got = get_calendar_event(c_, "cal", "e1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, StoreError::Kind::Sqlite);
  // One unreadable row fails the whole listing; it is not skipped, so a caller cannot mistake a
  // partial list for a complete one.
  auto listed = list_calendar_events(c_, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, StoreError::Kind::Sqlite);
}

TEST_F(CalendarStoreTest, DeleteAndRemoveAccount) {
  put(event("e1", 0, 1));
  put(event("e2", 0, 1));
  ASSERT_TRUE(delete_calendar_event(c_, "cal", "e1"));
  // Deleting an event that is already gone is an error naming account and event. This differs from
  // removing an unknown account, which succeeds below.
  EXPECT_EQ(delete_calendar_event(c_, "cal", "e1").error(),
            StoreError::not_found("calendar event cal/e1"));
  EXPECT_EQ(delete_calendar_event(c_, "cal", "e1").error().display(),
            "not found: calendar event cal/e1");
  // The event e2 is still stored here, so the count of zero shows that removing the account takes
  // its events along.
  ASSERT_TRUE(remove_calendar_account(c_, "cal"));
  EXPECT_EQ(testing::query_int(c_, "SELECT COUNT(*) FROM calendar_events"), 0);
  EXPECT_EQ(get_calendar_account(c_, "cal").value(), std::nullopt);
  EXPECT_TRUE(remove_calendar_account(c_, "never-there"));
}

TEST(CalendarIdSpaces, MailAccountsCalendarsHaveIdsOfTheirOwn) {
  struct Case {
    const char* id;
    std::optional<std::string> owner;  // the mail account whose calendar it is
    bool reserved;
    const char* host_id;
  };
  // The owner is the text between "sidecar:" and ":calendar", and it may hold colons itself, as in
  // a:b, or be empty. In "sidecar:calendar" the two parts would have to share one colon, so it has
  // no owner, yet its prefix still makes it reserved. The prefix is case-sensitive: "Sidecar:" is
  // an ordinary id.
  const Case kCases[] = {
      {"g1", std::nullopt, false, "g1"},
      {"sidecar:g1:calendar", "g1", true, "g1"},
      {"sidecar:a:b:calendar", "a:b", true, "a:b"},
      {"sidecar::calendar", "", true, ""},
      {"sidecar:g1:contacts", std::nullopt, true, "sidecar:g1:contacts"},
      {"sidecar:calendar", std::nullopt, true, "sidecar:calendar"},
      {"Sidecar:g1:calendar", std::nullopt, false, "Sidecar:g1:calendar"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(provider_calendar_owner(c.id), c.owner);
    EXPECT_EQ(is_reserved_calendar_id(c.id), c.reserved);
    // The host sees the owning mail account's id where there is an owner and the unchanged id
    // otherwise, even for a reserved id such as "sidecar:g1:contacts".
    EXPECT_EQ(host_calendar_id(c.id), c.host_id);
  }
  EXPECT_EQ(provider_calendar_id("g1"), "sidecar:g1:calendar");
  // An ordinary id can stand for two stored rows, the host's own calendar and that of the mail
  // account with the same id, so both are returned.
  EXPECT_EQ(stored_calendar_ids("g1"), (std::vector<std::string>{"g1", "sidecar:g1:calendar"}));
  // A reserved id names no host account.
  EXPECT_EQ(stored_calendar_ids("sidecar:g1:calendar"),
            std::vector<std::string>{"sidecar:sidecar:g1:calendar:calendar"});
}

// A file of an earlier build kept mail account "g1"'s calendar under "g1": it moves with
// its events; the host's accounts stay whatever their configuration holds, the marker of a
// mail account's calendar included, unless they are the Google or Microsoft 365 calendar
// its sidecar wrote for a stored mail account.
TEST_F(CalendarStoreTest, MailAccountsCalendarsOfEarlierFilesMoveToTheirOwnIds) {
  // The provider defaults to "google", one of the two values that qualify for a move. The rows
  // below can then differ from a real candidate in a single respect.
  auto with_config = [](std::string id, std::string config, std::string provider = "google") {
    auto a = account(std::move(id));
    a.provider = std::move(provider);
    a.config_json = std::move(config);
    return a;
  };
  // Mail accounts must be stored for the move to apply. The ids h1 to h5 are left out on purpose,
  // while m2, m3, c1, p1 and u1 are present so that their rows stay for other reasons.
  testing::exec(c_, "INSERT INTO engine_account VALUES ('g1', 'g@x', NULL, 1), "
                    "('m2', 'm@x', NULL, 1), ('m3', 'n@x', NULL, 1), ('o1', 'o@x', NULL, 1), "
                    "('c1', 'c@x', NULL, 1), ('p1', 'p@x', NULL, 1), ('u1', 'u@x', NULL, 1)");
  const auto legacy =
      with_config("g1", R"({"mail_account_id":"g1","managed_by":"provider_sidecar"})");
  const auto legacy_m365 =
      with_config("o1", R"({"mail_account_id":"o1","managed_by":"provider_sidecar"})", "m365");
  // A row moves when its provider is exactly "google" or "m365", its configuration carries the
  // managed_by marker and names the row's own id, and a mail account of that id is stored. The
  // rows after the first two each miss at least one of these: u1 fails on the capital in "Google",
  // m3 names g1 instead of itself. Configurations that are not a JSON object are left alone
  // without an error.
  for (const auto& a :
       {legacy, legacy_m365,
        // The host's CalDAV calendar, its feed and a provider name the sidecar never writes,
        // each carrying the whole marker of a stored mail account's calendar.
        with_config("c1", R"({"mail_account_id":"c1","managed_by":"provider_sidecar"})",
                    "caldav"),
        with_config("p1", R"({"mail_account_id":"p1","managed_by":"provider_sidecar"})",
                    "proton"),
        with_config("u1", R"({"mail_account_id":"u1","managed_by":"provider_sidecar"})",
                    "Google"),
        with_config("h1", "not json"), with_config("h2", "[1]"),
        with_config("h3", R"({"managed_by":"Provider_Sidecar"})"),
        // No mail account of these ids is stored.
        with_config("h4", R"({"managed_by":"provider_sidecar"})"),
        with_config("h5", R"({"mail_account_id":"h5","managed_by":"provider_sidecar"})"),
        // Mail accounts of these ids are stored, but the rows do not name themselves theirs.
        with_config("m2", R"({"managed_by":"provider_sidecar"})"),
        with_config("m3", R"({"mail_account_id":"g1","managed_by":"provider_sidecar"})")}) {
    ASSERT_TRUE(upsert_calendar_account(c_, a));
  }
  put(event("kept", 0, 1, std::nullopt, "h4"));
  put(event("e1", 0, 1, std::nullopt, "g1"));
  put(event("e2", 0, 1, "FREQ=DAILY", "g1"));
  put(event("teams", 0, 1, std::nullopt, "o1"));
  put(event("standup", 0, 1, std::nullopt, "c1"));
  put(event("mine", 0, 1));

  auto moved = separate_provider_calendars(c_);
  ASSERT_TRUE(moved) << moved.error().display();
  // The count is of calendars, not events: g1 and o1 move, taking three events with them.
  EXPECT_EQ(*moved, 2u);
  EXPECT_EQ(get_calendar_account(c_, "g1").value(), std::nullopt);
  EXPECT_EQ(get_calendar_account(c_, "o1").value(), std::nullopt);
  // Loops over copies, since the id is rewritten before comparing. Everything but the id must be
  // unchanged, the creation time included.
  for (auto expected : {legacy, legacy_m365}) {
    expected.account_id = provider_calendar_id(expected.account_id);
    EXPECT_EQ(get_calendar_account(c_, expected.account_id).value(), expected);
  }
  EXPECT_EQ(ids(list_calendar_events(c_, std::string("sidecar:g1:calendar"), {}, {})),
            (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(ids(list_calendar_events(c_, std::string("sidecar:o1:calendar"), {}, {})),
            std::vector<std::string>{"teams"});
  EXPECT_EQ(ids(list_calendar_events(c_, std::string("cal"), {}, {})),
            std::vector<std::string>{"mine"});
  auto accounts = list_calendar_accounts(c_);
  ASSERT_TRUE(accounts);
  std::vector<std::string> names;
  for (const auto& a : *accounts) names.push_back(a.account_id);
  EXPECT_EQ(names, (std::vector<std::string>{"c1", "cal", "h1", "h2", "h3", "h4", "h5", "m2",
                                             "m3", "p1", "sidecar:g1:calendar",
                                             "sidecar:o1:calendar", "u1"}));
  EXPECT_EQ(get_calendar_account(c_, "c1").value()->provider, "caldav");
  EXPECT_EQ(ids(list_calendar_events(c_, std::string("c1"), {}, {})),
            std::vector<std::string>{"standup"});
  EXPECT_EQ(ids(list_calendar_events(c_, std::string("h4"), {}, {})),
            std::vector<std::string>{"kept"});

  // Nothing is left to move the next time.
  EXPECT_EQ(separate_provider_calendars(c_).value(), 0u);
  // Six events were stored above and six remain, so the move neither lost nor duplicated one.
  EXPECT_EQ(testing::query_int(c_, "SELECT COUNT(*) FROM calendar_events"), 6);
}

// A host CalDAV calendar saved under the id of a stored mail account, with the marker of
// that mail account's calendar in its configuration: opening the store again leaves it
// the host's. The host's next save reaches the same row, its events are listed once, and
// removing the mail account leaves it.
TEST(CalendarStoreFile, AHostCalDavCalendarMarkedAsAMailAccountsStaysTheHostsAcrossOpens) {
  // A database on disk is needed here, because an in-memory one would be gone before the second
  // open.
  testing::TempDir dir;
  const auto key = testing::test_key();
  const auto db = dir.file("mail.db");
  const CalendarAccountRecord host{
      "g1", "caldav", true,
      R"({"calendar_url":"https://dav.example/","mail_account_id":"g1",)"
      R"("managed_by":"provider_sidecar"})",
      std::string("alice"), std::nullopt, 5};
  {
    // The inner scope closes this store before the file is opened again below. The mail account
    // and the host's calendar deliberately share the id "g1".
    auto s = SqliteMailStore::open_with_key(db, &key);
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_TRUE((*s)->upsert_account({"g1", "g@x", std::nullopt, 1}));
    ASSERT_TRUE((*s)->upsert_calendar_account(host));
    ASSERT_TRUE((*s)->upsert_calendar_event(event("standup", 0, 1, std::nullopt, "g1")));
  }
  auto s = SqliteMailStore::open_with_key(db, &key);
  ASSERT_TRUE(s) << s.error().display();
  auto& store = **s;
  // The provider is "caldav", so the marker alone does not make the row a mail account's. The
  // record is unchanged and no second one exists under the sidecar id.
  EXPECT_EQ(store.get_calendar_account("g1").value(), host);
  EXPECT_EQ(store.get_calendar_account("sidecar:g1:calendar").value(), std::nullopt);

  auto saved_again = host;
  saved_again.config_json = "{}";
  ASSERT_TRUE(store.upsert_calendar_account(saved_again));
  ASSERT_TRUE(store.upsert_calendar_event(event("standup", 0, 1, std::nullopt, "g1")));
  auto accounts = store.list_calendar_accounts();
  ASSERT_TRUE(accounts);
  EXPECT_EQ(accounts->size(), 1u);
  // Lists across all accounts, so a copy of "standup" under another calendar id would show up as a
  // second entry.
  auto listed = store.list_calendar_events(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].account_id, "g1");

  // Removes the mail account "g1". The calendar with the same id is the host's, so both it and its
  // event have to remain.
  ASSERT_TRUE(store.remove_account("g1"));
  EXPECT_TRUE(store.get_calendar_account("g1").value());
  auto kept = store.list_calendar_events(std::string("g1"), std::nullopt, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
}

TEST_F(CalendarStoreTest, SweepKeepsFreshRowsAndOverrides) {
  ASSERT_TRUE(upsert_calendar_account(c_, account("other")));
  // Sets the two fields the sweep tests look at: the write time compared with the cutoff and the
  // href that ties an override to its master.
  const auto at = [](CalendarEventRecord e, std::int64_t updated,
                     std::optional<std::string> href = std::nullopt) {
    e.updated_at_ms = updated;
    e.href = std::move(href);
    return e;
  };
  put(at(event("stale", 0, 1), 10));
  put(at(event("fresh", 0, 1), 100));
  put(at(event("at-cutoff", 0, 1), 50));
  // Old enough to be swept, but kept: the "::rid::" in its id marks it as one occurrence of a
  // series.
  put(at(event("series::rid::20240501", 0, 1), 10));
  put(at(event("master", 0, 1, "FREQ=DAILY"), 10, "/cal/s.ics"));
  put(at(event("override", 0, 1), 10, "/cal/s.ics"));
  // Shares its href with single-b, but no row there has a rule, so it is not taken for an override
  // and is swept on its age.
  put(at(event("single-a", 0, 1), 10, "/cal/pair.ics"));
  put(at(event("single-b", 0, 1), 100, "/cal/pair.ics"));
  put(at(event("other-stale", 0, 1, std::nullopt, "other"), 10));

  // Rows of "cal" written before 50 are candidates. The test is strict, so at-cutoff with 50
  // stays. The three deleted are stale, master and single-a; other-stale is just as old but
  // belongs to another account.
  auto n = sweep_calendar_events_before(c_, "cal", 50);
  ASSERT_TRUE(n) << n.error().display();
  // The master goes; its override survives because the existence test sees the table as it
  // stood when the statement began.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(ids(list_calendar_events(c_, std::nullopt, std::nullopt, std::nullopt)),
            (std::vector<std::string>{"at-cutoff", "fresh", "other-stale", "override",
                                      "series::rid::20240501", "single-b"}));

  // Text of spaces or a tab counts as blank too. The call is refused with a conflict instead of
  // reporting zero deleted rows, so a caller that lost its account id finds out.
  for (const char* blank : {"", "  ", "\t"}) {
    EXPECT_EQ(sweep_calendar_events_before(c_, blank, 1000).error(),
              StoreError::conflict("sweep_calendar_events_before: account_id is required "
                                   "(refusing an unscoped delete)"));
  }
}

TEST(CalendarRecurrenceTest, IsEmpty) {
  struct Case {
    const char* name;
    CalendarRecurrence r;
    bool empty;
  };
  // Both the empty text and "[]" mean no list. The comparison is on the text and not on parsed
  // JSON, which is why "[ ]" counts as content. A zone or a local start alone is enough to make
  // the value non-empty.
  const Case kCases[] = {
      {"default", CalendarRecurrence{}, true},
      {"empty texts", CalendarRecurrence{{}, {}, {}, "", ""}, true},
      {"bracket pair with a space", CalendarRecurrence{{}, {}, {}, "[ ]", "[]"}, false},
      {"exdate", CalendarRecurrence{{}, {}, {}, R"(["x"])", "[]"}, false},
      {"zone", CalendarRecurrence{"UTC", {}, {}, "[]", "[]"}, false},
      {"local start", CalendarRecurrence{{}, {}, "20240501T090000", "[]", "[]"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.is_empty(), c.empty);
  }
}

}  // namespace
}  // namespace orlin::store
