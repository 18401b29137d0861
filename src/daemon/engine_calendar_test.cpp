// Engine calendar commands: reads, prepared writes, calendar accounts and their probe.
#include "daemon/engine_test_support.h"
#include "daemon/serve.h"

namespace orlin::daemon {
namespace {

using namespace engine_testing;

// ---------------------------------------------------------------------------------------
// Calendar commands.

store::CalendarEventRecord event_row(std::string id) {
  // Only the two ids are filled in and the account is fixed as "cal"; the other fields keep their
  // defaults, so a test sets just the field it is about, as with attendees_json below.
  store::CalendarEventRecord r;
  r.event_id = std::move(id);
  r.account_id = "cal";
  return r;
}

// Covers the read commands against canned store replies. Each command has its own reply event, and
// most of the failures here travel in that event's error field rather than as a separate
// TaskResult.
TEST_F(EngineTest, CalendarReads) {
  open({});
  // The reply is queued under the operation's name and used up by one call, so it has to be in
  // place before the command runs.
  fake_->answer("list_calendar_events",
                StoreResult<std::vector<store::CalendarEventRecord>>(std::vector{event_row("e1")}));
  run(cc::ListCalendarEvents{kReq, std::nullopt, "2024-01-01T00:00:00Z", "yesterday", 0});
  EXPECT_EQ(events_, evs(ev::CalendarEvents{kReq, {wire("e1", "cal")}, std::nullopt}));
  // An unparseable bound is no bound; limit 0 means 200.
  EXPECT_EQ(calendar_->expanded, (FakeCalendar::Window{1'704'067'200'000, std::nullopt, 200}));
  // The store is asked with the same parsed bounds as the expansion: midnight UTC on 2024-01-01 is
  // 1,704,067,200 seconds, hence 1,704,067,200,000 ms. The limit is not among the store's
  // arguments; it is applied by the expansion.
  auto [account, since, until] =
      fake_->args_of<std::optional<std::string>, std::optional<std::int64_t>,
                     std::optional<std::int64_t>>("list_calendar_events");
  EXPECT_EQ(since, 1'704'067'200'000);
  EXPECT_EQ(until, std::nullopt);

  // A store failure still answers with CalendarEvents, so the host gets an empty list and the
  // reason under the same request id.
  fake_->fail_next("list_calendar_events", StoreError::sqlite("x"));
  run(cc::ListCalendarEvents{kReq, std::nullopt, std::nullopt, std::nullopt, 5});
  EXPECT_EQ(events_, evs(ev::CalendarEvents{kReq, {}, "sqlite error: x"}));

  // This time the store read goes through and the expansion refuses. Its text reaches the host
  // unchanged, in the same field as a store error.
  calendar_->expand_refusal = "stored times are unusable";
  run(cc::ListCalendarEvents{kReq, std::nullopt, std::nullopt, std::nullopt, 5});
  EXPECT_EQ(events_, evs(ev::CalendarEvents{kReq, {}, "stored times are unusable"}));

  // Nothing is queued for this lookup, so the fake finds no row, and a missing row becomes the
  // error "not found" instead of an empty success.
  run(cc::FetchCalendarEvent{kReq, "cal", "missing"});
  EXPECT_EQ(events_, evs(ev::CalendarEventResult{kReq, std::nullopt, "not found"}));
  // The row exists but its attendee text is not JSON. The whole event is withheld with an error,
  // rather than shown as a meeting without attendees.
  auto bad = event_row("e2");
  bad.attendees_json = "bad";
  fake_->answer("get_calendar_event", StoreResult<std::optional<store::CalendarEventRecord>>(bad));
  run(cc::FetchCalendarEvent{kReq, "cal", "e2"});
  EXPECT_EQ(events_, evs(ev::CalendarEventResult{kReq, std::nullopt, "unreadable attendees"}));
  fake_->answer("get_calendar_event",
                StoreResult<std::optional<store::CalendarEventRecord>>(event_row("e3")));
  run(cc::FetchCalendarEvent{kReq, "cal", "e3"});
  EXPECT_EQ(events_, evs(ev::CalendarEventResult{kReq, wire("e3", "cal"), std::nullopt}));

  // With an event id but no account id the event cannot be looked up. That is answered by a brief
  // holding only a note, with no error set.
  core::MeetingBriefWire note_only;
  note_only.note = "event_id + account_id required for a full meeting brief";
  run(cc::MeetingBrief{kReq, std::nullopt, "e1", "q"});
  EXPECT_EQ(events_, evs(ev::MeetingBriefResult{kReq, note_only, std::nullopt}));

  // The stored row also holds the configuration text and a timestamp of 5. Neither appears in the
  // expected wire account, so the calendar URL is not sent back to the host in this reply.
  store::CalendarAccountRecord row{"cal",  "caldav",     true, "{\"calendar_url\":\"https://x\"}",
                                   "me@x", std::nullopt, 5};
  fake_->answer("list_calendar_accounts",
                StoreResult<std::vector<store::CalendarAccountRecord>>(std::vector{row}));
  run(cc::ListCalendarAccounts{kReq});
  EXPECT_EQ(events_,
            evs(ev::CalendarAccounts{kReq, {{"cal", "caldav", true, "me@x", std::nullopt}}}));
  // Without an operation name the failure hits whichever store call comes next. The reply is a
  // plain refusal prefixed with the command's name.
  fake_->fail_next(StoreError::sqlite("x"));
  run(cc::ListCalendarAccounts{kReq});
  EXPECT_EQ(events_, evs(refusal("list_calendar_accounts: sqlite error: x")));
}

// Follows a brief through its store calls: one lookup of the event, then one mail search per
// attendee, with the results gathered into a single reply.
TEST_F(EngineTest, AMeetingBriefReadsTheStoreOneCallAtATime) {
  open({});
  auto row = event_row("m1");
  row.attendees_json = R"([{"email":"ann@x.test"},{"email":"bo@x.test"}])";
  // A queued answer serves a single call, so every brief that should find its meeting needs a
  // fresh one.
  auto meeting = [&] {
    fake_->answer("get_calendar_event",
                  StoreResult<std::optional<store::CalendarEventRecord>>(row));
  };
  meeting();
  // Only one search result is queued. Ann, searched first, gets thread t1; Bo's search finds
  // nothing queued and returns no hits. That gives the counts 1 and 0 and the single related
  // thread checked below.
  fake_->answer("search_threads_for_brief",
                StoreResult<std::vector<store::BriefThreadHit>>(std::vector<store::BriefThreadHit>{
                    {"t1", "mail", "Budget", "numbers", 2000}}));
  run(cc::MeetingBrief{kReq, "cal", "m1", std::nullopt});
  ASSERT_EQ(events_.size(), 1u);
  const auto& answer = std::get<ev::MeetingBriefResult>(events_[0]);
  EXPECT_EQ(answer.error, std::nullopt);
  ASSERT_EQ(answer.brief.attendees.size(), 2u);
  EXPECT_EQ(answer.brief.attendees[0].recent_thread_count, 1u);
  EXPECT_EQ(answer.brief.attendees[0].last_subject, "Budget");
  EXPECT_EQ(answer.brief.attendees[1].recent_thread_count, 0u);
  EXPECT_EQ(answer.brief.related_threads.size(), 1u);
  EXPECT_EQ(answer.brief.note, "Local calendar event + FTS attendee mail history");
  // One call per step, each with the attendee's address as stored.
  EXPECT_EQ(fake_->count("search_threads_for_brief"), 2u);
  // Index 1 picks the second recorded call, which shows that attendees are searched in the order
  // they are stored.
  EXPECT_EQ(std::get<0>(fake_->args_of<std::string, std::uint32_t>("search_threads_for_brief", 1)),
            "bo@x.test");

  meeting();
  // Ann's search fails, and the reply holds an empty brief plus an error naming her address. The
  // event details already read are dropped too, so a partial brief is not mistaken for a full one.
  fake_->fail_next("search_threads_for_brief", StoreError::sqlite("fts"));
  run(cc::MeetingBrief{kReq, "cal", "m1", std::nullopt});
  EXPECT_EQ(events_, evs(ev::MeetingBriefResult{
                         kReq, {}, "meeting_brief: mail history for ann@x.test: sqlite error: fts"}));
  // No meeting is queued for this id, so the lookup comes back empty. The error names both the
  // event and the account.
  run(cc::MeetingBrief{kReq, "cal", "gone", std::nullopt});
  EXPECT_EQ(events_, evs(ev::MeetingBriefResult{
                         kReq, {}, "meeting_brief: event gone not found in local calendar account cal"}));
}

// A create, an update and a delete are only prepared by the engine; the returned effect carries
// the prepared request to the caller. Preparation needs a credential held for the account.
TEST_F(EngineTest, CalendarWritesArePreparedForTheCommandsIds) {
  open({});
  // The ids inside the event differ from those in the commands below, so the checks can tell which
  // of the two was used.
  const core::CalendarEventWire event = wire("host-id", "host-account");

  // No credential held yet: the preparation's refusal is the reply.
  EXPECT_EQ(run(cc::CreateCalendarEvent{kReq, "cal", event, "ok"}).index(), 0u);
  // Effect index 0 is Handled: the refusal already went to the sink and the caller has nothing
  // left to do.
  EXPECT_EQ(events_, evs(refusal("calendar write: no in-band credential for account cal")));

  // An upsert with a credential (probed) keeps the credential for later writes.
  EXPECT_EQ(run(cc::UpsertCalendarAccount{
                    kReq,
                    {"cal", "caldav", true, std::nullopt, std::nullopt},
                    "{}",
                    core::CalendarCredential{"u", core::Secret("pw"), std::nullopt}})
                .index(),
            21u);
  // The upsert above came back as index 21, CalendarAccountSaved, and left its credential with the
  // engine. The same kind of write that was refused before can now be prepared, and comes back as
  // index 23.
  auto update = run(cc::UpdateCalendarEvent{kReq, "cal", "e9", event, "ok"});
  ASSERT_EQ(update.index(), 23u);
  const auto& prepared = unbox(std::get<dispatch_effect::CalendarWrite>(update).prepared);
  // "e9" comes from the command; the event itself said "host-id".
  EXPECT_EQ(prepared.event_id, "e9");
  EXPECT_TRUE(prepared.is_update);
  EXPECT_EQ(calendar_->written_event->account_id, "cal");  // the command's, not the event's
  // A prepared write emits no reply. Reporting success at this point would come before the write
  // has been carried out.
  EXPECT_TRUE(events_.empty());

  // A delete relies on the same held credential and has its own effect, index 24. It also leaves
  // with the command's event id.
  auto del = run(cc::DeleteCalendarEvent{kReq, "cal", "e9", std::nullopt, "ok"});
  ASSERT_EQ(del.index(), 24u);
  EXPECT_EQ(unbox(std::get<dispatch_effect::CalendarDelete>(del).prepared).event_id, "e9");
}

// With the calendar features off, each command is refused in the form its caller already expects:
// in the error field for the list and the brief, as a failed TaskResult for the create.
TEST_F(EngineTest, WithoutCalendarFeaturesCalendarCommandsAreRefused) {
  open({}, /*with_calendar=*/false);
  const std::string text(engine::kCalendarUnavailable);
  run(cc::ListCalendarEvents{kReq, std::nullopt, std::nullopt, std::nullopt, 0});
  EXPECT_EQ(events_, evs(ev::CalendarEvents{kReq, {}, text}));
  run(cc::CreateCalendarEvent{kReq, "cal", {}, "ok"});
  EXPECT_EQ(events_, evs(refusal(text)));
  // Both ids are missing here, yet the reply is the refusal and not the note about required ids,
  // so availability is checked before the arguments.
  run(cc::MeetingBrief{kReq, std::nullopt, std::nullopt, "q"});
  EXPECT_EQ(events_, evs(ev::MeetingBriefResult{kReq, {}, text}));
  // This is the complete log of store calls. It holds no calendar operation, which shows that the
  // refusals come before any calendar read or write.
  EXPECT_EQ(fake_->ops(), std::vector<std::string>{"list_accounts"});
}

// Mail account "cal" is connected and the calendar account is also called "cal". The two kinds of
// id may coincide, and several removal cases below depend on telling them apart.
TEST_F(EngineTest, CalendarAccountsAreSavedAndRemoved) {
  open({"cal"});
  const core::CalendarAccountWire account{"cal", "caldav", true, "me@x", "Me"};

  // "{}" keeps the stored configuration; an explicit one is taken as sent.
  store::CalendarAccountRecord stored{"cal",        "caldav",     false, "{\"calendar_url\":\"u\"}",
                                      std::nullopt, std::nullopt, 1};
  fake_->answer("get_calendar_account",
                StoreResult<std::optional<store::CalendarAccountRecord>>(stored));
  // Blanks around the braces do not matter. With no credential sent or held there is nothing to
  // sync, so the effect is Handled and not CalendarAccountSaved.
  EXPECT_EQ(run(cc::UpsertCalendarAccount{kReq, account, " {} ", std::nullopt}).index(), 0u);
  EXPECT_EQ(events_, evs(success()));
  // The saved row is a merge: the configuration comes from the stored row, while the write flag,
  // address and name come from the command. The old timestamp 1 gives way to the current time.
  auto saved = std::get<0>(fake_->args_of<store::CalendarAccountRecord>("upsert_calendar_account"));
  EXPECT_EQ(saved, (store::CalendarAccountRecord{"cal", "caldav", true, "{\"calendar_url\":\"u\"}",
                                                 "me@x", "Me", kNowMs}));
  run(cc::UpsertCalendarAccount{kReq, account, "{\"calendar_url\":\"v\"}", std::nullopt});
  EXPECT_EQ(std::get<0>(fake_->args_of<store::CalendarAccountRecord>("upsert_calendar_account", 1))
                .config_json,
            "{\"calendar_url\":\"v\"}");
  // The count is still 1 from the first upsert. An explicit configuration, with no held credential
  // to compare servers for, is saved without reading the old row.
  EXPECT_EQ(fake_->count("get_calendar_account"), 1u);

  // An empty configuration also means "keep what is stored", so the old row has to be read. If
  // that read fails the upsert stops, since saving anyway would lose the stored configuration.
  fake_->fail_next("get_calendar_account", StoreError::sqlite("x"));
  run(cc::UpsertCalendarAccount{kReq, account, "", std::nullopt});
  EXPECT_EQ(events_, evs(refusal("upsert_calendar_account: sqlite error: x")));

  // Here the write itself fails. Its text arrives without the command's name in front, unlike the
  // failed read above.
  fake_->fail_next("upsert_calendar_account", StoreError::sqlite("full"));
  run(cc::UpsertCalendarAccount{kReq, account, "{\"a\":1}", std::nullopt});
  EXPECT_EQ(events_, evs(refusal("sqlite error: full")));

  // Straight to the synchronous dispatch, a credential is refused.
  auto task = core::spawn(
      ctx_.get_executor(),
      engine_->dispatch(
          cc::UpsertCalendarAccount{kReq, account, "{}",
                                    core::CalendarCredential{"u", core::Secret("p"), std::nullopt}},
          channel_.sink));
  // The dispatch was spawned by hand, so the context has to run before the sink's queue is read;
  // otherwise the queue could still be empty.
  testing::settle(ctx_);
  EXPECT_EQ(
      writer::take_queued(channel_.receiver),
      evs(refusal("upsert_calendar_account: a credential must be verified before it is saved (use "
                  "the async dispatcher)")));

  // One refused removal. prepare queues the fake's replies and may be left empty; refusal is the
  // full text expected in the reply.
  struct Removal {
    std::string name;
    std::string id;
    std::function<void(FakeMailStore&)> prepare;
    std::string refusal;
  };
  // Builds a stored row in which only the configuration and the id vary, because those are what
  // the refusals below turn on.
  auto row_with = [](std::string config, std::string id = "cal") {
    return StoreResult<std::optional<store::CalendarAccountRecord>>(store::CalendarAccountRecord{
        std::move(id), "google", false, std::move(config), std::nullopt, std::nullopt, 1});
  };
  // An explicit "no such row". It takes a place in the queue, so the reply queued after it goes to
  // the second lookup and not the first.
  const auto none = StoreResult<std::optional<store::CalendarAccountRecord>>(std::nullopt);
  const std::vector<Removal> removals = {
      {"blank id", "  ", {}, "remove_calendar_account: account_id is required"},
      {"unknown", "cal", {}, "remove_calendar_account: unknown calendar account cal"},
      {"read fails", "cal", [](FakeMailStore& f) { f.fail_next(StoreError::sqlite("x")); },
       "remove_calendar_account: sqlite error: x"},
      // No host account "cal", but mail account "cal" keeps a calendar.
      {"managed by a mail account", "cal",
       [&](FakeMailStore& f) {
         // The first lookup, for host account "cal", finds nothing. The second is for the calendar
         // of mail account "cal", stored as "sidecar:cal:calendar", and its row turns "unknown
         // account" into the more helpful refusal.
         f.answer("get_calendar_account", none);
         f.answer("get_calendar_account",
                  row_with(R"({"mail_account_id":"cal","managed_by":"provider_sidecar"})",
                           "sidecar:cal:calendar"));
       },
       "remove_calendar_account: cal is the calendar of a connected mail account and follows its "
       "calendar permission; remove the mail account in Settings > Accounts instead"},
      // The host's own account "cal", marked as the calendar of a mail account while mail
      // account "cal" is connected: refused the same way, as it would be once the store had
      // been reopened.
      {"marked as managed by a mail account", "cal",
       [&](FakeMailStore& f) {
         // The mark names no mail account, so the calendar's own id "cal" is used, and a mail
         // account with that id is connected.
         f.answer("get_calendar_account", row_with(R"({"managed_by":"provider_sidecar"})"));
       },
       "remove_calendar_account: cal is the calendar of a connected mail account and follows its "
       "calendar permission; remove the mail account in Settings > Accounts instead"},
      // The host cannot reach a mail account's calendar by its stored id either.
      {"stored id of a mail account's calendar", "sidecar:cal:calendar", {},
       "remove_calendar_account: unknown calendar account sidecar:cal:calendar"},
      {"removal fails", "cal",
       [&](FakeMailStore& f) {
         // An unmarked row gets past the ownership check, so the command reaches the store's
         // removal. The failure is tied to that operation by name and leaves the lookup alone.
         f.answer("get_calendar_account", row_with("{}"));
         f.fail_next("remove_calendar_account", StoreError::sqlite("locked"));
       },
       "remove_calendar_account: sqlite error: locked"},
  };
  // The rows share one engine and one fake, so each must use up exactly the replies it queues; a
  // leftover would be handed to the next row.
  for (const auto& r : removals) {
    SCOPED_TRACE(r.name);
    if (r.prepare) r.prepare(*fake_);
    EXPECT_EQ(run(cc::RemoveCalendarAccount{kReq, r.id}).index(), 0u);
    EXPECT_EQ(events_, evs(refusal(r.refusal)));
  }
  // Only the last row got as far as the store's removal. The others were refused before anything
  // was deleted.
  EXPECT_EQ(fake_->count("remove_calendar_account"), 1u);

  // The host's own account "cal" goes; the calendar of mail account "cal" is not looked at.
  fake_->answer("get_calendar_account", row_with(R"({"managed_by":"someone else"})"));
  // Mail account "cal" is connected here too, but the mark is not "provider_sidecar", so the row
  // counts as the host's own and may go.
  auto removed = run(cc::RemoveCalendarAccount{kReq, "cal"});
  EXPECT_EQ(std::get<dispatch_effect::CalendarAccountRemoved>(removed).account_id, "cal");
  EXPECT_EQ(events_, evs(success()));
  // Index 1, because the failed removal in the table was already recorded as call 0.
  EXPECT_EQ(std::get<0>(fake_->args_of<std::string>("remove_calendar_account", 1)), "cal");

  // Ids of mail accounts' calendars are not the host's to give.
  const core::CalendarAccountWire reserved{"sidecar:g1:calendar", "caldav", true, "me@x", "Me"};
  // The fake's log covers the whole test, so the count is taken beforehand and compared afterwards
  // to show that the reserved id was not written.
  const auto upserts = fake_->count("upsert_calendar_account");
  run(cc::UpsertCalendarAccount{kReq, reserved, "{\"calendar_url\":\"v\"}", std::nullopt});
  EXPECT_EQ(events_, evs(refusal("upsert_calendar_account: account ids beginning with "
                                 "\"sidecar:\" belong to the calendars of connected mail "
                                 "accounts; choose another id")));
  EXPECT_EQ(fake_->count("upsert_calendar_account"), upserts);
}

// A host calendar account marked as a mail account's calendar is refused removal only while
// a mail account it would belong to is connected: the one its mark names, or the one of its
// own id. Once there is none, the host removes it like any other.
TEST_F(EngineTest, AMarkedHostCalendarIsRemovableOnceItsMailAccountIsGone) {
  // The common tail of the refusal; the command's name and the account id are put in front of it
  // for each case.
  const std::string refused =
      " is the calendar of a connected mail account and follows its calendar permission; "
      "remove the mail account in Settings > Accounts instead";
  // mail_accounts are those connected when the engine opens, config is the stored calendar row's
  // JSON, and removed says whether the removal should go through.
  struct Case {
    const char* name;
    std::vector<std::string> mail_accounts;
    std::string id;
    std::string config;
    bool removed;
  };
  // For example, a mark naming "g1" on calendar "cal" blocks removal while "g1" is connected and
  // stops blocking once no mail account is. A mark without a name on "cal" looks for mail account
  // "cal", so a connected "g1" does not block it.
  const Case kCases[] = {
      {"mail account of its id", {"g1"}, "g1", R"({"managed_by":"provider_sidecar"})", false},
      {"mail account its mark names",
       {"g1"},
       "cal",
       R"({"mail_account_id":"g1","managed_by":"provider_sidecar"})",
       false},
      {"mark names its own id, mail account gone",
       {"other"},
       "g1",
       R"({"mail_account_id":"g1","managed_by":"provider_sidecar"})",
       true},
      {"mark names no one, no mail account of its id",
       {"g1"},
       "cal",
       R"({"managed_by":"provider_sidecar"})",
       true},
      {"mark names a mail account that is gone",
       {},
       "cal",
       R"({"mail_account_id":"g1","managed_by":"provider_sidecar"})",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Opening again for each case changes the connected mail accounts and starts a new call log,
    // which the counts and first-call arguments below rely on.
    open(c.mail_accounts);
    fake_->answer(
        "get_calendar_account",
        StoreResult<std::optional<store::CalendarAccountRecord>>(store::CalendarAccountRecord{
            c.id, "caldav", true, c.config, std::nullopt, std::nullopt, 1}));
    auto effect = run(cc::RemoveCalendarAccount{kReq, c.id});
    if (c.removed) {
      EXPECT_EQ(std::get<dispatch_effect::CalendarAccountRemoved>(effect).account_id, c.id);
      EXPECT_EQ(events_, evs(success()));
      EXPECT_EQ(fake_->args_of<std::string>("remove_calendar_account"), std::make_tuple(c.id));
    } else {
      EXPECT_EQ(effect.index(), 0u);
      EXPECT_EQ(events_, evs(refusal("remove_calendar_account: " + c.id + refused)));
      // The refusal must come before the store is touched, not after a removal that has already
      // happened.
      EXPECT_EQ(fake_->count("remove_calendar_account"), 0u);
    }
  }
}

// Takes a credential through a rejected probe, a silent one and a good one. Until a probe
// succeeds, neither the account row nor the credential may be kept.
TEST_F(EngineTest, ACalendarCredentialIsProvenWithin20sBeforeItIsSaved) {
  open({});
  const core::CalendarAccountWire account{"cal", "caldav", true, std::nullopt, std::nullopt};
  const core::CalendarCredential credential{"u", core::Secret("pw"), std::nullopt};
  const std::string prefix = "calendar account not saved: could not read cal with these details: ";

  // The probe's own reason is passed on after the prefix. The empty credential map matters as much
  // as the missing upsert: a held credential would be used for later writes.
  probe_->failure = "HTTP 401";
  run(cc::UpsertCalendarAccount{kReq, account, "{\"x\":1}", credential});
  EXPECT_EQ(events_, evs(refusal(prefix + "HTTP 401")));
  EXPECT_EQ(fake_->count("upsert_calendar_account"), 0u);
  EXPECT_TRUE(engine_->calendar_credentials().empty());

  probe_->failure.reset();
  probe_->never_answers = true;
  // This dispatch cannot finish until the test moves the clock, so it is spawned by hand and not
  // awaited through run.
  auto task = core::spawn(
      ctx_.get_executor(),
      engine_->dispatch_async(cc::UpsertCalendarAccount{kReq, account, "{\"x\":1}", credential},
                              channel_.sink));
  // Lets the dispatch reach the probe and start its time limit before the clock moves, so that the
  // 19 seconds count against it.
  testing::settle(ctx_);
  clock_.advance(19s);
  EXPECT_FALSE(testing::settle(ctx_, task).has_value());
  // 19s + 1s = 20s: still pending one second before the limit, finished exactly on it.
  clock_.advance(1s);
  auto out = testing::settle(ctx_, task);
  // Two layers are checked: the task has finished, and the dispatch returned an effect and not an
  // error. A timeout is an ordinary refusal with effect 0.
  ASSERT_TRUE(out && out->has_value());
  EXPECT_EQ((**out).index(), 0u);
  EXPECT_EQ(writer::take_queued(channel_.receiver), evs(refusal(prefix + "no answer within 20s")));
  EXPECT_EQ(fake_->count("upsert_calendar_account"), 0u);

  probe_->never_answers = false;
  auto saved = run(cc::UpsertCalendarAccount{kReq, account, "{\"x\":1}", credential});
  ASSERT_EQ(saved.index(), 21u);
  // The effect carries both the saved record and the credential, which is what the caller needs to
  // start syncing.
  const auto& effect = std::get<dispatch_effect::CalendarAccountSaved>(saved);
  EXPECT_EQ(effect.record->account_id, "cal");
  EXPECT_EQ(*effect.credential, credential);
  EXPECT_EQ(events_, evs(success()));
  EXPECT_EQ(engine_->calendar_credentials().at("cal"), credential);

  // A later upsert without a credential restarts sync with the held one.
  auto again = run(cc::UpsertCalendarAccount{kReq, account, "{\"x\":2}", std::nullopt});
  EXPECT_EQ(*std::get<dispatch_effect::CalendarAccountSaved>(again).credential, credential);
  // Three probes: the rejected one, the silent one and the good one. The upsert without a
  // credential of its own added none.
  EXPECT_EQ(probe_->probed.size(), 3u);

  // Removal looks the account up first, and the fake does not remember earlier upserts, so the row
  // has to be supplied or the account would be unknown.
  fake_->answer(
      "get_calendar_account",
      StoreResult<std::optional<store::CalendarAccountRecord>>(store::CalendarAccountRecord{
          "cal", "caldav", true, "{}", std::nullopt, std::nullopt, 1}));
  run(cc::RemoveCalendarAccount{kReq, "cal"});
  // Removing the account also forgets its credential, so no later write can be prepared with it.
  EXPECT_TRUE(engine_->calendar_credentials().empty());
}

// When an upsert brings no credential, the stored and the new calendar_url decide whether the held
// one may stay: the same server keeps it, a different one drops it.
TEST_F(EngineTest, AHeldCalendarCredentialIsNeverSentToAnotherServer) {
  open({});
  const core::CalendarAccountWire account{"cal", "caldav", true, std::nullopt, std::nullopt};
  const core::CalendarCredential credential{"u", core::Secret("pw"), std::nullopt};
  // Stands in for the row left by the previous upsert. It must be queued before each upsert that
  // is to be compared with it, as the fake does not store what is written.
  auto stored_as = [&](std::string config) {
    fake_->answer(
        "get_calendar_account",
        StoreResult<std::optional<store::CalendarAccountRecord>>(store::CalendarAccountRecord{
            "cal", "caldav", true, std::move(config), std::nullopt, std::nullopt, 1}));
  };
  const std::string first = R"({"calendar_url":"https://a.example/dav/"})";
  ASSERT_EQ(run(cc::UpsertCalendarAccount{kReq, account, first, credential}).index(), 21u);

  // Another collection on the same server keeps the credential.
  const std::string same = R"({"calendar_url":"https://a.example/dav/work/#orlin-full"})";
  // Both URLs are on a.example and differ only in path and fragment, so the held credential still
  // belongs to that server.
  stored_as(first);
  auto kept = run(cc::UpsertCalendarAccount{kReq, account, same, std::nullopt});
  ASSERT_EQ(kept.index(), 21u);
  EXPECT_EQ(*std::get<dispatch_effect::CalendarAccountSaved>(kept).credential, credential);

  // Another server without a credential of its own: saved, but nothing syncs it, and the
  // task that read the old server with the dropped credential stops.
  stored_as(same);
  auto moved = run(cc::UpsertCalendarAccount{
      kReq, account, R"({"calendar_url":"https://b.example/dav/"})", std::nullopt});
  // An upsert that ends in the effect of a removal: the caller is told to stop syncing "cal",
  // although the row was saved and the host is told it succeeded.
  ASSERT_EQ(moved.index(), 22u);
  EXPECT_EQ(std::get<dispatch_effect::CalendarAccountRemoved>(moved).account_id, "cal");
  EXPECT_EQ(events_, evs(success()));
  EXPECT_TRUE(engine_->calendar_credentials().empty());
}

// ---------------------------------------------------------------------------------------
// The read loop and proven calendar accounts.

// Standard input that stays silent until the test releases it, then ends.
struct HeldInput final : ByteInput {
  explicit HeldInput(const asio::any_io_executor& ex) : released(ex) {}
  // Suspends until released, then reports zero bytes, which the read loop takes as the end of
  // input. The buffer is never written.
  asio::awaitable<Result<std::size_t, std::error_code>> read_some(std::span<char>) override {
    co_await released.wait();
    co_return std::size_t{0};
  }
  core::detail::Notify released;
};

// Hands over what the test sends; handling one releases the input.
struct ProbeReadyHandler final : CommandHandler {
  ProbeReadyHandler(const asio::any_io_executor& ex, HeldInput& in)
      : channel(core::make_channel<calendar_sync::CalendarProbeReady>(ex, 8)), input(in) {}
  // No frame arrives in this test, so payloads need no handling.
  asio::awaitable<void> handle_payload(std::string) override { co_return; }
  // Gives the loop a receiver to wait on beside the input. The channel stays owned by the handler,
  // which therefore has to outlive the loop.
  core::Receiver<calendar_sync::CalendarProbeReady>* probe_hand_overs() override {
    return &channel.receiver;
  }
  // Records the request id and then releases the input. The loop can only end after the hand-over
  // has been handled, so its ending proves that the two were waited on together.
  asio::awaitable<void> handle_probe_ready(calendar_sync::CalendarProbeReady ready) override {
    saved.push_back(ready.request_id);
    input.released.notify();
    co_return;
  }
  core::Channel<calendar_sync::CalendarProbeReady> channel;
  HeldInput& input;
  std::vector<std::uint64_t> saved;
};

// A hand-over must be served while no input is arriving. A loop that looked at the channel only
// between frames would stay stuck here, since the input is released by the handling itself.
TEST(ReadLoopHandOver, AProvenAccountIsSavedWhileTheLoopWaitsForInput) {
  asio::io_context io;
  HeldInput in(io.get_executor());
  ProbeReadyHandler handler(io.get_executor(), in);
  auto loop = core::spawn(io.get_executor(), read_frames(in, handler));
  testing::settle(io);
  EXPECT_FALSE(loop.try_join());  // waiting on input that never comes by itself

  calendar_sync::CalendarProbeReady ready;
  ready.request_id = 12;
  // The channel has room for eight, so this send succeeds at once without a waiting receiver.
  ASSERT_TRUE(handler.channel.sender.try_send(std::move(ready)));
  auto status = testing::settle(io, loop);
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ(**status, 0);  // the input ended once the hand-over was handled
  EXPECT_EQ(handler.saved, std::vector<std::uint64_t>{12});
}

}  // namespace
}  // namespace orlin::daemon
