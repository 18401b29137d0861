// The engine: its registry, the dispatch table, effects, accounts and the trust gate.
#include "daemon/engine_test_support.h"

namespace orlin::daemon {
namespace {

using namespace engine_testing;

// ---------------------------------------------------------------------------------------
// The registry.

TEST_F(EngineTest, KnowsTheStoredAccountsSortedAndKindedByTheirIds) {
  // The ids sort by character code: the capital C comes before the small letters, and "a" comes
  // before "alice::box" because it is the shorter prefix.
  open({"b", "a", "C", "alice::box"});
  EXPECT_EQ(engine_->account_ids(), (std::vector<std::string>{"C", "a", "alice::box", "b"}));
  // Of the ids opened here, the one with the double colon is Shared and the plain one Primary.
  EXPECT_EQ(engine_->account_summary("alice::box")->kind, core::MailboxKind::Shared);
  EXPECT_EQ(engine_->account_summary("a")->kind, core::MailboxKind::Primary);
  EXPECT_EQ(engine_->account_summary("a")->email, "a@example.com");
  EXPECT_FALSE(engine_->account_summary("a")->last_synced_at_ms.has_value());
  // An unknown id gives a null pointer, so a caller has to test the summary before using it.
  EXPECT_EQ(engine_->account_summary("zz"), nullptr);

  // A store without accounts is not an error: the engine opens with an empty registry.
  open({});
  EXPECT_TRUE(engine_->account_ids().empty());
}

// A store that cannot list its accounts stops the engine from opening. Carrying on with an empty
// registry would make stored accounts look unknown.
TEST_F(EngineTest, OpeningFailsWhenTheAccountsCannotBeRead) {
  auto owned = std::make_unique<FakeMailStore>();
  // Queued before the store is handed over, because Engine::open takes ownership of it and reads
  // the accounts itself.
  owned->fail_next("list_accounts", StoreError::corrupt("bad page"));
  EngineServices services{core::BlockingPool(ctx_.get_executor()), &clock_, probe_, calendar_,
                          trust_};
  auto opened = testing::run_now(ctx_, Engine::open(std::move(owned), std::move(services)));
  // The outer layers must hold a value before the innermost result, the one with the store error,
  // can be read. ASSERT ends the test here, as the lines below dereference them.
  ASSERT_TRUE(opened && opened->has_value());
  ASSERT_FALSE((*opened)->has_value());
  EXPECT_EQ((*opened)->error(), StoreError::corrupt("bad page"));
}

// The return value and the event go together: true with one Removed event for a known account,
// false for an unknown one. The second call for "a" returns false because the first took it out of
// the registry.
TEST_F(EngineTest, ForgettingAnAccountReportsItsRemovalOnce) {
  open({"a"});
  EXPECT_FALSE(engine_->forget_account("zz", channel_.sink));
  // take_queued also empties the channel, so a later check sees just the events sent since this
  // one.
  EXPECT_TRUE(writer::take_queued(channel_.receiver).empty());
  EXPECT_TRUE(engine_->forget_account("a", channel_.sink));
  EXPECT_EQ(writer::take_queued(channel_.receiver),
            evs(ev::AccountState{{"a"}, core::account_lifecycle::Removed{}}));
  EXPECT_FALSE(engine_->forget_account("a", channel_.sink));
  EXPECT_FALSE(engine_->has_account("a"));
}

TEST_F(EngineTest, SharedAnswers) {
  // This helper builds the event without sending it, so it can be compared directly and needs no
  // channel.
  EXPECT_EQ(engine::unknown_account_result(7, "x"),
            core::EngineEvent(ev::TaskResult{7, false, "unknown account: x"}));
  engine::emit_contacts_changed(channel_.sink, {"a", "b"});
  // An empty list sends nothing, so the two events found below both come from the first call.
  engine::emit_contacts_changed(channel_.sink, {});
  EXPECT_EQ(writer::take_queued(channel_.receiver),
            (evs(ev::ContactsChanged{{"a"}}, ev::ContactsChanged{{"b"}})));
  // The lengths pin the two refusal texts: an edit that makes one longer or shorter fails here,
  // even though other tests compare against the constants themselves.
  EXPECT_EQ(engine::kRulesScopeRefusal.size(), 268u);
  EXPECT_EQ(engine::kMissingIntentRefusal.size(), 41u);
}

// ---------------------------------------------------------------------------------------
// The dispatch table: every command that reaches the engine, with its reply or its effect.

core::MailRule deleting_rule() {
  // The delete action is what gets this rule refused. starring_rule has the same condition but a
  // permitted action, so a difference in outcome comes from the action.
  core::MailRule r;
  r.name = "purge";
  r.conditions.from = {"x@y"};
  r.actions.delete_mail = true;
  return r;
}

core::MailRule starring_rule() {
  core::MailRule r;
  r.name = "star";
  r.conditions.from = {"x@y"};
  r.actions.star = true;
  return r;
}

// A task allowed both by hand and from automation, unlike a send, so it can show the path where
// nothing is refused.
core::MailTask set_unread() { return core::mail_task::SetUnread{{"m1"}, true}; }
// The intent is a parameter because it decides the outcome: a blank one is refused at dispatch,
// another text passes.
core::MailTask send_draft(std::string intent) {
  return core::mail_task::SendDraft{"d1", std::move(intent)};
}

// The helper decides and answers in one step. True means the refusal is already in the channel and
// the caller must stop; false means nothing was sent and the caller goes on with its other checks.
TEST_F(EngineTest, ServerRulesThatDeleteMailAreRefusedBeforeAnyCheck) {
  EXPECT_TRUE(engine::refuse_unattended_rule(kReq, deleting_rule(), channel_.sink));
  EXPECT_EQ(writer::take_queued(channel_.receiver),
            evs(refusal(*core::provider_rule_refusal(deleting_rule()))));
  EXPECT_FALSE(engine::refuse_unattended_rule(kReq, starring_rule(), channel_.sink));
  EXPECT_TRUE(writer::take_queued(channel_.receiver).empty());
}

// Runs one command per row on an engine that knows just account a, so zz stands for an unknown
// account. A row checks the position of the returned effect and the events sent meanwhile. Index 0
// is Handled, with nothing left to route; rows with another index expect no events, since the
// answer is left to whoever carries out the effect. Rows with index 0 and no events are commands
// that pass through dispatch silently.
TEST_F(EngineTest, DispatchTable) {
  constexpr std::string_view kServed = "is served by the daemon read loop";
  (void)kServed;
  const std::string push = "cloud push is handled by the daemon read loop";
  const std::string scope(engine::kRulesScopeRefusal);
  // Kept as a function and not called here, because each row opens a new store and the grant has
  // to be made on that one.
  auto grant = [this] { grant_rules_scope(); };

  // The time can be compared exactly because the engine reads it from the clock the test supplies.
  core::SearchMeta unavailable;
  unavailable.status = core::SearchStatus::Unavailable;
  unavailable.source = "local_fts";
  unavailable.query = "q";
  unavailable.answered_at_ms = kNowMs;
  unavailable.error = "local search is served by the daemon read loop";
  // Used by the fetch and the extract rows alike: both commands report an unknown account with
  // this event and not with a TaskResult.
  ev::AttachmentResult unknown_attachment;
  unknown_attachment.request_id = kReq;
  unknown_attachment.error = "unknown account: zz";
  ev::RawMessageResult unknown_raw;
  unknown_raw.request_id = kReq;
  unknown_raw.error = "unknown account: zz";
  ev::AttachmentIndexPage index_page;
  index_page.request_id = kReq;
  index_page.reason = "the attachment index is served by the daemon read loop";

  struct Case {
    std::string name;
    core::ClientCommand command;
    std::function<void()> prepare;
    // A position in the variant, so a new alternative placed before the end shifts the numbers
    // after it, here and in the other tests that compare index().
    std::size_t effect;  // the DispatchEffect case
    std::vector<core::EngineEvent> events;
  };
  // Some rows carry two faults to pin which check wins. A blank intent, a rule that deletes mail
  // and an automated send are refused before the account is looked up, while start_import looks at
  // the account before its blank source. The fetch_thread row shows the opposite of a check: zz is
  // unknown, yet the effect is produced.
  const std::vector<Case> cases = {
      {"list_threads", cc::ListThreads{kReq, {"a"}, std::nullopt, 50, 0}, {}, 6, {}},
      {"list_threads unknown",
       cc::ListThreads{kReq, {"zz"}, std::nullopt, 50, 0},
       {},
       0,
       {unknown("zz")}},
      {"fetch_thread with account",
       cc::FetchThread{kReq, {"t1"}, core::AccountId{"zz"}},
       {},
       7,
       {}},
      {"fetch_message", cc::FetchMessage{kReq, {"m1"}}, {}, 8, {}},
      {"execute_task", cc::ExecuteTask{kReq, {"a"}, set_unread()}, {}, 5, {}},
      {"execute_task unknown", cc::ExecuteTask{kReq, {"zz"}, set_unread()}, {}, 0, {unknown("zz")}},
      {"execute_task send without intent, before the account check",
       cc::ExecuteTask{kReq, {"zz"}, send_draft(" \t ")},
       {},
       0,
       {refusal("send_draft rejected: missing intent token")}},
      {"execute_task send", cc::ExecuteTask{kReq, {"a"}, send_draft("n;sha256=00")}, {}, 5, {}},
      {"search", cc::Search{kReq, {"a"}, "q"}, {}, 9, {}},
      {"search unknown", cc::Search{kReq, {"zz"}, "q"}, {}, 0, {unknown("zz")}},
      {"reconnect", cc::Reconnect{"a"}, {}, 3, {}},
      {"reconnect unknown",
       cc::Reconnect{"zz"},
       {},
       0,
       {ev::Error{"reconnect: unknown account zz"}}},
      {"rekey_account",
       cc::RekeyAccount{kReq, {"a"}, {"b"}},
       {},
       0,
       {refusal("rekey_account is served by the daemon read loop")}},
      {"list_rules without scope", cc::ListRules{kReq, {"a"}}, {}, 0, {refusal(scope)}},
      {"list_rules with scope", cc::ListRules{kReq, {"a"}}, grant, 10, {}},
      {"list_rules unknown", cc::ListRules{kReq, {"zz"}}, {}, 0, {unknown("zz")}},
      {"list_rules unreadable settings",
       cc::ListRules{kReq, {"a"}},
       [this] { fake_->fail_next("get_settings", StoreError::corrupt("ooo_json")); },
       0,
       {refusal("list_rules store error: corrupt persisted state: ooo_json")}},
      {"create_rule deleting mail, unknown account, no scope",
       cc::CreateRule{kReq, {"zz"}, deleting_rule()},
       {},
       0,
       {refusal(*core::provider_rule_refusal(deleting_rule()))}},
      {"create_rule", cc::CreateRule{kReq, {"a"}, starring_rule()}, grant, 11, {}},
      {"create_rule without scope",
       cc::CreateRule{kReq, {"a"}, starring_rule()},
       {},
       0,
       {refusal(scope)}},
      {"update_rule deleting mail",
       cc::UpdateRule{kReq, {"a"}, "r1", deleting_rule()},
       grant,
       0,
       {refusal(*core::provider_rule_refusal(deleting_rule()))}},
      {"update_rule", cc::UpdateRule{kReq, {"a"}, "r1", starring_rule()}, grant, 12, {}},
      {"delete_rule", cc::DeleteRule{kReq, {"a"}, "r1"}, grant, 13, {}},
      {"delete_rule without scope", cc::DeleteRule{kReq, {"a"}, "r1"}, {}, 0, {refusal(scope)}},
      {"get_out_of_office", cc::GetOutOfOffice{kReq, {"a"}}, grant, 14, {}},
      {"get_out_of_office without scope", cc::GetOutOfOffice{kReq, {"a"}}, {}, 0, {refusal(scope)}},
      {"apply_out_of_office", cc::ApplyOutOfOffice{kReq, {"a"}}, grant, 15, {}},
      {"apply_out_of_office without scope",
       cc::ApplyOutOfOffice{kReq, {"a"}},
       {},
       0,
       {refusal(scope)}},
      {"set_signature", cc::SetSignature{kReq, {"a"}, "me@x", "<b>me</b>"}, grant, 16, {}},
      {"set_signature without scope",
       cc::SetSignature{kReq, {"a"}, "me@x", "<b>me</b>"},
       {},
       0,
       {refusal(scope)}},
      {"test_account, no account check", cc::TestAccount{kReq, {}}, {}, 4, {}},
      {"provide_token", cc::ProvideToken{{"a"}, kReq, "tok", std::nullopt}, {}, 0, {}},
      {"set_push_relay_credential",
       cc::SetPushRelayCredential{kReq, "o", "b"},
       {},
       0,
       {refusal(push)}},
      {"start_cloud_push", cc::StartCloudPush{kReq, {}, "r"}, {}, 0, {refusal(push)}},
      {"stop_cloud_push", cc::StopCloudPush{kReq, {"a"}, "why"}, {}, 0, {refusal(push)}},
      {"cloud_push_lifecycle", cc::CloudPushLifecycle{kReq, {"a"}, {}}, {}, 0, {refusal(push)}},
      {"begin_standalone_oauth", cc::BeginStandaloneOAuth{kReq, {}}, {}, 0, {}},
      {"provide_stored_oauth_tokens",
       cc::ProvideStoredOAuthTokens{{"a"}, kReq, {}, false},
       {},
       0,
       {}},
      {"fetch_attachment", cc::FetchAttachment{kReq, {"a"}, {"m1"}, "att"}, {}, 17, {}},
      {"fetch_attachment unknown",
       cc::FetchAttachment{kReq, {"zz"}, {"m1"}, "att"},
       {},
       0,
       {unknown_attachment}},
      {"set_app_activity", cc::SetAppActivity{true}, {}, 0, {}},
      {"set_sync_frequency", cc::SetSyncFrequency{60}, {}, 0, {}},
      {"network_changed", cc::NetworkChanged{}, {}, 0, {}},
      {"wake_account", cc::WakeAccount{"a"}, {}, 18, {}},
      {"wake_account unknown",
       cc::WakeAccount{"zz"},
       {},
       0,
       {ev::Error{"wake_account: unknown account zz"}}},
      {"start_import", cc::StartImport{kReq, {"a"}, "/tmp/in.mbox"}, {}, 19, {}},
      {"start_import blank source",
       cc::StartImport{kReq, {"a"}, "  "},
       {},
       0,
       {refusal("start_import requires a non-empty source path")}},
      {"start_import unknown, blank source",
       cc::StartImport{kReq, {"zz"}, "  "},
       {},
       0,
       {unknown("zz")}},
      {"cancel_import", cc::CancelImport{kReq, {"a"}}, {}, 20, {}},
      {"cancel_import unknown", cc::CancelImport{kReq, {"zz"}}, {}, 0, {unknown("zz")}},
      {"export_mbox",
       cc::ExportMbox{kReq, {"a"}, std::nullopt, "/tmp/x"},
       {},
       0,
       {refusal("export is served by the daemon read loop")}},
      {"list_attachments",
       cc::ListAttachments{kReq, std::nullopt, std::nullopt, 10, std::nullopt},
       {},
       0,
       {index_page}},
      {"dismiss_offline_op", cc::DismissOfflineOp{kReq, {"a"}, 3}, {}, 0, {}},
      {"list_offline_ops", cc::ListOfflineOps{kReq}, {}, 0, {}},
      {"list_snoozed",
       cc::ListSnoozed{kReq, {"a"}},
       {},
       0,
       {ev::Snoozed{kReq, {}, "list_snoozed is served by the daemon read loop"}}},
      {"list_label_catalog",
       cc::ListLabelCatalog{kReq, {"a"}},
       {},
       0,
       {ev::LabelCatalog{kReq, std::nullopt,
                         "list_label_catalog is served by the daemon read loop"}}},
      {"resolve_send_submission",
       cc::ResolveSendSubmission{kReq, {"a"}, "d", {}, std::nullopt},
       {},
       0,
       {}},
      {"schedule_send",
       cc::ScheduleSend{kReq, {"a"}, "d", "raw", std::nullopt, "i", 1, 2, "", {}},
       {},
       0,
       {}},
      {"cancel_scheduled_send", cc::CancelScheduledSend{kReq, {"a"}, "d"}, {}, 0, {}},
      {"list_scheduled_sends", cc::ListScheduledSends{kReq}, {}, 0, {}},
      {"get_scheduled_send", cc::GetScheduledSend{kReq, {"a"}, "d"}, {}, 0, {}},
      {"preview_send_submission", cc::PreviewSendSubmission{kReq, {"a"}, "d"}, {}, 0, {}},
      {"execute_automated_task send, unknown account",
       cc::ExecuteAutomatedTask{kReq, {"zz"}, send_draft("n;sha256=00")},
       {},
       0,
       {refusal(std::string(engine::kAutomatedSendRefusal))}},
      {"execute_automated_task empty trash",
       cc::ExecuteAutomatedTask{kReq, {"a"}, core::mail_task::EmptyTrash{}},
       {},
       0,
       {refusal(*core::automated_task_refusal(core::mail_task::EmptyTrash{}))}},
      {"execute_automated_task", cc::ExecuteAutomatedTask{kReq, {"a"}, set_unread()}, {}, 5, {}},
      {"execute_automated_task unknown",
       cc::ExecuteAutomatedTask{kReq, {"zz"}, set_unread()},
       {},
       0,
       {unknown("zz")}},
      {"probe_store_write",
       cc::ProbeStoreWrite{kReq},
       {},
       0,
       {ev::StoreWriteProbe{kReq, false, 0, "the write probe is served by the daemon read loop"}}},
      {"extract_attachment",
       cc::ExtractAttachment{kReq, {"a"}, {"m1"}, core::AttachmentPartKind::Inline, 2},
       {},
       25,
       {}},
      {"extract_attachment unknown",
       cc::ExtractAttachment{kReq, {"zz"}, {"m1"}, core::AttachmentPartKind::Inline, 2},
       {},
       0,
       {unknown_attachment}},
      {"search_local",
       cc::SearchLocal{kReq, std::nullopt, "q", std::nullopt, std::nullopt},
       {},
       0,
       {ev::LocalSearchResults{kReq, unavailable, {}}}},
      {"query_evidence",
       cc::QueryEvidence{kReq, {"a"}, {}},
       {},
       0,
       {ev::EvidenceResults{kReq, false, "evidence queries are served by the daemon read loop",
                            std::nullopt}}},
      {"export_raw_message", cc::ExportRawMessage{kReq, {"a"}, {"m1"}}, {}, 26, {}},
      {"export_raw_message unknown",
       cc::ExportRawMessage{kReq, {"zz"}, {"m1"}},
       {},
       0,
       {unknown_raw}},
      {"get_message_timeline",
       cc::GetMessageTimeline{kReq, {"a"}, {"m1"}},
       {},
       0,
       {ev::MessageTimelineResult{
           kReq, false, "message timelines are served by the daemon read loop", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine and store per row keep a granted scope or a queued failure from reaching the
    // next one. Prepare has to follow, as it acts on the store made here.
    open({"a"});
    if (c.prepare) c.prepare();
    auto effect = run(c.command);
    // Compared together with the events, since a refusal and a silent command both give index 0
    // and differ just in what was sent.
    EXPECT_EQ(effect.index(), c.effect);
    EXPECT_EQ(events_, c.events);
  }
}

// The dispatch table proves which effect comes back; this test looks inside some of them, at
// values that a positional initializer could put in the wrong place.
TEST_F(EngineTest, EffectsCarryTheCommandsValues) {
  open({"a"});
  // The command takes limit 25 and then offset 50, while the effect is filled the other way round.
  // Two different numbers make a swap visible; equal ones would hide it.
  auto threads = run(cc::ListThreads{kReq, {"a"}, "inbox", 25, 50});
  const auto& lt = std::get<dispatch_effect::ListThreads>(threads);
  EXPECT_EQ(lt.request_id, kReq);
  EXPECT_EQ(lt.folder, "inbox");
  EXPECT_EQ(lt.limit, 25u);
  EXPECT_EQ(lt.offset, 50u);

  // An intent that is not blank is enough at this stage: "tok" is accepted and carried on
  // unchanged.
  auto task = run(cc::ExecuteTask{kReq, {"a"}, send_draft("tok")});
  const auto& et = std::get<dispatch_effect::ExecuteTask>(task);
  EXPECT_EQ(et.account_id.text, "a");
  EXPECT_EQ(std::get<core::mail_task::SendDraft>(et.task).intent, "tok");

  // The reply to apply is the one stored in the account's settings.
  core::AccountSettings settings;
  // Without the scope the gate would refuse, the result would be Handled and the std::get below
  // would throw.
  settings.rules_scope_granted = true;
  settings.out_of_office.enabled = true;
  settings.out_of_office.subject = "Away";
  fake_->answer("get_settings", StoreResult<core::AccountSettings>(settings));
  auto ooo = run(cc::ApplyOutOfOffice{kReq, {"a"}});
  // The effect holds a pointer, so it is dereferenced to compare the contents and not the address.
  EXPECT_EQ(*std::get<dispatch_effect::ApplyOutOfOffice>(ooo).out_of_office,
            settings.out_of_office);
  // One read serves both the scope check and the reply, so the two cannot come from different
  // states of the settings.
  EXPECT_EQ(fake_->count("get_settings"), 1u);

  auto extract =
      run(cc::ExtractAttachment{kReq, {"a"}, {"m1"}, core::AttachmentPartKind::Inline, 3});
  // Another pair that changes places: the command gives part before index, the effect is filled
  // with index before part.
  EXPECT_EQ(std::get<dispatch_effect::ExtractAttachment>(extract).index, 3u);
  EXPECT_EQ(std::get<dispatch_effect::ExtractAttachment>(extract).part,
            core::AttachmentPartKind::Inline);
}

// With no account given, the engine asks the store about its known accounts one after the other
// and settles for an account just when a single one holds the thread.
TEST_F(EngineTest, FetchThreadWithoutAccountFindsTheOneHolder) {
  core::ThreadHeader h;
  h.thread_id = {"t1"};
  using Headers = StoreResult<std::vector<core::ThreadHeader>>;
  struct Case {
    std::string name;
    std::vector<Headers> answers;  // per known account, in id order (a, b, c)
    std::optional<std::string> want;
    // The number of thread_headers calls, which shows whether the scan stopped early or went
    // through all the accounts.
    std::size_t reads;
  };
  // With two holders, a and b both answer, the count reaches 2 and c is not asked: two reads and
  // no account. With a failed read, a is skipped as if it held nothing, b is found and c still has
  // to be read to rule out a second holder: three reads and "b".
  const std::vector<Case> cases = {
      {"one holder", {Headers{}, Headers{{h}}, Headers{}}, "b", 3},
      {"none", {Headers{}, Headers{}, Headers{}}, std::nullopt, 3},
      {"two holders stop the search", {Headers{{h}}, Headers{{h}}}, std::nullopt, 2},
      {"a failed read holds nothing",
       {Headers{fail(StoreError::sqlite("x"))}, Headers{{h}}, Headers{}},
       "b",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened out of order, but the scan follows the sorted ids, so the first queued answer belongs
    // to a, the second to b and the third to c.
    open({"c", "a", "b"});
    for (const auto& a : c.answers) fake_->answer("thread_headers", a);
    auto effect = run(cc::FetchThread{kReq, {"t1"}, std::nullopt});
    const auto& ft = std::get<dispatch_effect::FetchThread>(effect);
    // The account is reduced to its text so that an absent account and an absent expectation
    // compare as equal optionals.
    EXPECT_EQ(ft.account_id ? std::optional(ft.account_id->text) : std::nullopt, c.want);
    EXPECT_EQ(fake_->count("thread_headers"), c.reads);
    // Finding no holder, or too many, is not refused at this stage: the effect goes out without an
    // account and no event is sent.
    EXPECT_TRUE(events_.empty());
  }
}

// ---------------------------------------------------------------------------------------
// Accounts and the trust gate.

core::AccountConfig config_of(std::string id, std::optional<core::json::Value> trust = {}) {
  core::AccountConfig c;
  c.account_id = {id};
  c.email = id + "@example.com";
  c.display_name = "Display " + id;
  // An absent trust value stays nullopt, which is not the same as a JSON null; the trust gate test
  // below covers both.
  c.trust = std::move(trust);
  return c;
}

// Follows an account through adding, replacing and a failed write. The registry gains the account
// after the store has accepted it, so a failed write leaves the engine without it.
TEST_F(EngineTest, AddingAnAccountStoresItThenReportsIt) {
  open({});
  auto effect = run(cc::AddAccount{kReq, config_of("n")});
  // Index 1 is the AccountAdded effect. ASSERT stops the test here, since std::get on another
  // alternative would throw.
  ASSERT_EQ(effect.index(), 1u);
  const auto& added = std::get<dispatch_effect::AccountAdded>(effect);
  EXPECT_EQ(added.config->account_id.text, "n");
  EXPECT_EQ(added.summary, config_of("n").summary());
  // The order counts: the reply to the request comes first, then the state change that announces
  // the account.
  EXPECT_EQ(events_,
            (evs(success(), ev::AccountState{
                                {"n"}, core::account_lifecycle::Added{config_of("n").summary()}})));
  // The last field is the engine's clock at the time of adding, which the test holds at kNowMs.
  EXPECT_EQ(std::get<0>(fake_->args_of<store::AccountRecord>("upsert_account")),
            (store::AccountRecord{"n", "n@example.com", "Display n", kNowMs}));
  EXPECT_TRUE(engine_->has_account("n"));

  // Again with the same id: replaced, reported again.
  auto changed = config_of("n");
  changed.email = "new@example.com";
  run(cc::AddAccount{kReq, changed});
  // events_ holds what the latest run sent and not a running total, so these two are the success
  // and the Added event of the second add.
  EXPECT_EQ(events_.size(), 2u);
  EXPECT_EQ(engine_->account_summary("n")->email, "new@example.com");

  // A new id is used for the failure, so that has_account can tell a refused account from one that
  // was there before.
  fake_->fail_next("upsert_account", StoreError::sqlite("full"));
  EXPECT_EQ(run(cc::AddAccount{kReq, config_of("m")}).index(), 0u);
  EXPECT_EQ(events_, evs(refusal("add_account: sqlite error: full")));
  EXPECT_FALSE(engine_->has_account("m"));
}

// The TLS trust settings are judged before the account is written, so a refusal leaves neither a
// stored record nor a registry entry behind.
TEST_F(EngineTest, TheTrustGateRefusesBeforeAnythingIsStored) {
  // A refusal is this prefix, then "malformed" for a value of the wrong JSON type or "invalid" for
  // one that is turned down otherwise, then the detail and the suffix.
  const std::string prefix = "add_account: the TLS trust settings for t@example.com are ";
  const std::string suffix = ") \u2014 the account was refused";
  // An object, so its JSON type is right, but one that the reader used in this test rejects. That
  // leads to the "invalid" wording.
  core::json::Value::Object bad_object;
  bad_object.push_back({"bad", core::json::Value(true)});
  struct Case {
    std::string name;
    std::optional<core::json::Value> trust;
    // False opens the engine with no trust reader at all, so nothing can judge the settings.
    bool with_reader;
    std::optional<std::string> refusal;
  };
  // Absent and null both pass, as there is nothing to judge. An empty object passes with a reader
  // but is refused without one: settings that cannot be checked block the account instead of being
  // ignored. In the string row the value "x" must not show up in the message, so the quoted part
  // is replaced by an ellipsis.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, true, std::nullopt},
      {"null", core::json::Value(nullptr), true, std::nullopt},
      {"accepted", core::json::Value(core::json::Value::Object{}), true, std::nullopt},
      {"a string is malformed, its quoted parts redacted", core::json::Value("x"), true,
       prefix + "malformed (invalid type: string \"\u2026\", expected struct AccountTrustWire" +
           suffix},
      {"invalid", core::json::Value(bad_object), true,
       prefix + "invalid (imap_loopback_cert_sha256 is not a SHA-256 fingerprint" + suffix},
      {"nothing can check it", core::json::Value(core::json::Value::Object{}), false,
       prefix + "invalid (TLS trust settings cannot be checked by this daemon" + suffix},
      {"absent needs no checking", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to happen before open, which passes the reader on to the engine.
    if (!c.with_reader) trust_ = nullptr;
    open({});
    auto effect = run(cc::AddAccount{kReq, config_of("t", c.trust)});
    if (c.refusal) {
      EXPECT_EQ(effect.index(), 0u);
      EXPECT_EQ(events_, evs(refusal(*c.refusal)));
      // Shows the order of steps: the refusal comes before any write, so there is nothing to undo.
      EXPECT_EQ(fake_->count("upsert_account"), 0u);
      EXPECT_FALSE(engine_->has_account("t"));
    } else {
      EXPECT_EQ(effect.index(), 1u);
    }
    // The reader belongs to the fixture and outlives the row, so it is put back for the next one.
    trust_ = std::make_shared<FakeTrust>();
  }
}

// Text between two quotes is replaced by an ellipsis and the quotes stay. A quote without a
// partner hides everything up to the end and gets a closing quote, so a message that was cut short
// does not reveal the rest.
TEST(TrustGate, RedactsEveryQuotedSpan) {
  struct Case {
    std::string in;
    std::string want;
  };
  // An empty pair of quotes gets the ellipsis too, so the result does not show that nothing was
  // there. In the last row "a" is a full span, y is kept as it lies outside, and the unclosed b is
  // hidden up to the end.
  const Case cases[] = {
      {"no quotes", "no quotes"},
      {"a \"b\" c \"d\"", "a \"\u2026\" c \"\u2026\""},
      {"open \"never closed", "open \"\u2026\""},
      {"\"\"", "\"\u2026\""},
      {"x \"a\" y \"b", "x \"\u2026\" y \"\u2026\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(engine::redact_quoted(c.in), c.want);
  }
}

// Removal asks the registry, then the store, and drops the account from the registry last. An
// unknown id therefore causes no store call, and a failed store call leaves the account in place
// so that the command can be sent again.
TEST_F(EngineTest, RemovingAnAccount) {
  open({"a", "b"});
  EXPECT_EQ(run(cc::RemoveAccount{kReq, {"zz"}}).index(), 0u);
  EXPECT_EQ(events_, evs(unknown("zz")));
  EXPECT_EQ(fake_->count("remove_account"), 0u);

  fake_->fail_next("remove_account", StoreError::sqlite("locked"));
  EXPECT_EQ(run(cc::RemoveAccount{kReq, {"a"}}).index(), 0u);
  EXPECT_EQ(events_, evs(refusal("remove_account: sqlite error: locked")));
  EXPECT_TRUE(engine_->has_account("a"));

  // The queued failure was used up by the previous call, so the same command now goes through.
  auto effect = run(cc::RemoveAccount{kReq, {"a"}});
  EXPECT_EQ(std::get<dispatch_effect::AccountRemoved>(effect).account_id.text, "a");
  // As with adding, the reply comes before the state change.
  EXPECT_EQ(events_, (evs(success(), ev::AccountState{{"a"}, core::account_lifecycle::Removed{}})));
  // The other account stays: removal takes out the named id alone.
  EXPECT_EQ(engine_->account_ids(), std::vector<std::string>{"b"});
}

// The mark counts when the configuration is a JSON object whose managed_by is the string
// "provider_sidecar". Other values, and text that is not JSON, give false and not an error.
TEST(ProviderManagedCalendars, AreMarkedInTheirConfiguration) {
  struct Case {
    std::string json;
    bool want;
  };
  // The array row holds both words but no key, so it does not count. With the key given twice, the
  // later "host" replaces the earlier value and the answer is false. A number under managed_by is
  // not an error, just not a match.
  const Case cases[] = {
      {"{\"managed_by\":\"provider_sidecar\"}", true},
      {"{\"managed_by\":\"provider_sidecar\",\"managed_by\":\"host\"}", false},  // the last counts
      {"{\"managed_by\":\"host\"}", false},
      {"{\"managed_by\":1}", false},
      {"[\"managed_by\",\"provider_sidecar\"]", false},
      {"not json", false},
      {"{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(engine::is_provider_managed(c.json), c.want);
  }
}

}  // namespace
}  // namespace orlin::daemon
