#include "daemon/engine.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/quarantine.h"
#include "testing/async.h"
#include "testing/fake_mail_store.h"

namespace orlin::daemon {

namespace {

namespace asio = boost::asio;
namespace cc = core::client_command;
namespace ev = core::engine_event;
using namespace std::chrono_literals;
using store::StoreError;
using store::StoreResult;
using testing::FakeMailStore;

// What the fake calendar features prepare. The real prepared writes belong to the calendar
// features; the engine only carries the box, so the fake hands out its own records in it.
struct Prepared {
  std::string account_id;
  std::string event_id;
  bool is_update = false;
};

template <class Box>
std::shared_ptr<Box> box(Prepared p) {
  auto owner = std::make_shared<Prepared>(std::move(p));
  return std::shared_ptr<Box>(owner, reinterpret_cast<Box*>(owner.get()));
}

template <class Box>
const Prepared& unbox(const std::shared_ptr<Box>& b) {
  return *reinterpret_cast<const Prepared*>(b.get());
}

constexpr std::uint64_t kReq = 7;
constexpr std::int64_t kNowMs = 1'700'000'000'000;  // the manual clock's wall time

core::CalendarEventWire wire(std::string event_id, std::string account_id) {
  core::CalendarEventWire w;
  w.event_id = std::move(event_id);
  w.account_id = std::move(account_id);
  return w;
}

template <class... E>
std::vector<core::EngineEvent> evs(E... e) {
  return {core::EngineEvent(std::move(e))...};
}

core::EngineEvent refusal(std::string text) { return ev::TaskResult{kReq, false, std::move(text)}; }
core::EngineEvent success() { return ev::TaskResult{kReq, true, std::nullopt}; }
core::EngineEvent unknown(std::string id) {
  return ev::TaskResult{kReq, false, "unknown account: " + id};
}

// Calendar features that answer from what the test set and record what they were given.
struct FakeCalendar final : CalendarFeatures {
  std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) const override {
    if (text == "2024-01-01T00:00:00Z") return 1'704'067'200'000;
    return std::nullopt;
  }
  Result<std::vector<core::CalendarEventWire>, std::string> expand_calendar_rows(
      const std::vector<store::CalendarEventRecord>& rows, std::optional<std::int64_t> since,
      std::optional<std::int64_t> until, std::uint32_t limit) const override {
    expanded = {since, until, limit};
    if (expand_refusal) return fail(*expand_refusal);
    std::vector<core::CalendarEventWire> out;
    for (const auto& r : rows) out.push_back(wire(r.event_id, r.account_id));
    return out;
  }
  Result<core::CalendarEventWire, std::string> cal_row_to_wire(
      const store::CalendarEventRecord& row) const override {
    if (row.attendees_json == "bad") return fail(std::string("unreadable attendees"));
    return wire(row.event_id, row.account_id);
  }
  Result<core::MeetingBriefWire, std::string> build_meeting_brief(
      store::MailStore&, const std::optional<std::string>&, const std::optional<std::string>&,
      const std::optional<std::string>& query) const override {
    if (!query) return fail(std::string("meeting_brief: nothing to look for"));
    core::MeetingBriefWire brief;
    brief.note = *query;
    return brief;
  }
  Result<std::shared_ptr<PreparedCalendarWrite>, std::string> calendar_write_prepare(
      store::MailStore&, const std::optional<core::CalendarCredential>& credential,
      const std::string& account_id, core::CalendarEventWire event, const std::string& intent,
      bool is_update) const override {
    if (!credential) return fail("calendar write: no in-band credential for account " + account_id);
    if (intent.empty()) return fail(std::string("intent required"));
    written_event = event;
    return box<PreparedCalendarWrite>(Prepared{account_id, event.event_id, is_update});
  }
  Result<std::shared_ptr<PreparedCalendarDelete>, std::string> calendar_delete_prepare(
      store::MailStore&, const std::optional<core::CalendarCredential>& credential,
      const std::string& account_id, const std::string& event_id, const std::optional<std::string>&,
      const std::string&) const override {
    if (!credential)
      return fail("calendar delete: no in-band credential for account " + account_id);
    return box<PreparedCalendarDelete>(Prepared{account_id, event_id});
  }
  Result<void, std::string> overlay_notes(store::CalendarRecurrence&,
                                          const std::string&) const override {
    return {};
  }

  struct Window {
    std::optional<std::int64_t> since, until;
    std::uint32_t limit = 0;
    bool operator==(const Window&) const = default;
  };
  mutable Window expanded;
  mutable std::optional<core::CalendarEventWire> written_event;
  std::optional<std::string> expand_refusal;
};

// A probe that answers with a fixed outcome, or never (sleeping on the manual clock).
struct FakeProbe final : CalendarAccountProbe {
  explicit FakeProbe(core::Clock& c) : clock(c) {}
  asio::awaitable<Result<void, std::string>> probe(store::CalendarAccountRecord record,
                                                   core::CalendarCredential) override {
    probed.push_back(record.account_id);
    if (never_answers) co_await clock.sleep_for(std::chrono::hours(24 * 365));
    if (failure) co_return fail(*failure);
    co_return Result<void, std::string>();
  }
  core::Clock& clock;
  bool never_answers = false;
  std::optional<std::string> failure;
  std::vector<std::string> probed;
};

// The credentials layer's trust reading: strings are malformed, objects with "bad" invalid.
struct FakeTrust final : AccountTrustReader {
  AccountTrustPtr default_trust() const override { return nullptr; }
  Result<AccountTrustPtr, TrustRefusal> read(const core::json::Value& v) const override {
    if (v.as_string()) {
      return fail(TrustRefusal{TrustRefusal::Kind::Malformed,
                               "invalid type: string \"x'secret'\", expected struct "
                               "AccountTrustWire"});
    }
    if (const auto* o = v.as_object(); o && !o->empty() && o->front().key == "bad") {
      return fail(TrustRefusal{TrustRefusal::Kind::Invalid,
                               "imap_loopback_cert_sha256 is not a SHA-256 fingerprint"});
    }
    return AccountTrustPtr{};
  }
};

store::AccountRecord account_row(std::string id) {
  return store::AccountRecord{id, id + "@example.com", std::nullopt, 1};
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    set_log_sink_for_testing([this](std::string_view line) { log_.emplace_back(line); });
  }
  ~EngineTest() override { set_log_sink_for_testing({}); }

  // An engine over a fresh fake that knows the given accounts.
  void open(std::vector<std::string> accounts = {"a"}, bool with_calendar = true) {
    auto owned = std::make_unique<FakeMailStore>();
    fake_ = owned.get();
    std::vector<store::AccountRecord> rows;
    for (auto& id : accounts) rows.push_back(account_row(id));
    fake_->answer("list_accounts", StoreResult<std::vector<store::AccountRecord>>(rows));
    EngineServices services{core::BlockingPool(ctx_.get_executor()), &clock_, probe_,
                            with_calendar ? calendar_ : nullptr, trust_};
    auto opened = testing::run_now(ctx_, Engine::open(std::move(owned), std::move(services)));
    ASSERT_TRUE(opened && opened->has_value() && (*opened)->has_value());
    engine_ = std::move(***opened);
  }

  // Runs one command through the engine's entry and returns its effect; the events it
  // emitted are in `events_`.
  DispatchEffect run(core::ClientCommand command) {
    auto task = core::spawn(ctx_.get_executor(),
                            engine_->dispatch_async(std::move(command), channel_.sink));
    auto out = testing::settle(ctx_, task);
    if (!out) {
      ADD_FAILURE() << "the dispatch did not finish";
      return dispatch_effect::Handled{};
    }
    if (!out->has_value()) {
      ADD_FAILURE() << "the dispatch failed: " << out->error().message;
      return dispatch_effect::Handled{};
    }
    events_ = writer::take_queued(channel_.receiver);
    return std::move(**out);
  }

  void grant_rules_scope() {
    core::AccountSettings s;
    s.rules_scope_granted = true;
    fake_->answer("get_settings", StoreResult<core::AccountSettings>(s));
  }

  core::ManualClock clock_;
  asio::io_context ctx_;
  writer::EventChannel channel_ = writer::channel(ctx_.get_executor());
  std::shared_ptr<FakeProbe> probe_ = std::make_shared<FakeProbe>(clock_);
  std::shared_ptr<FakeCalendar> calendar_ = std::make_shared<FakeCalendar>();
  std::shared_ptr<FakeTrust> trust_ = std::make_shared<FakeTrust>();
  FakeMailStore* fake_ = nullptr;
  std::unique_ptr<Engine> engine_;
  std::vector<core::EngineEvent> events_;
  std::vector<std::string> log_;
};

// ---------------------------------------------------------------------------------------
// The registry.

TEST_F(EngineTest, KnowsTheStoredAccountsSortedAndKindedByTheirIds) {
  open({"b", "a", "C", "alice::box"});
  EXPECT_EQ(engine_->account_ids(), (std::vector<std::string>{"C", "a", "alice::box", "b"}));
  EXPECT_EQ(engine_->account_summary("alice::box")->kind, core::MailboxKind::Shared);
  EXPECT_EQ(engine_->account_summary("a")->kind, core::MailboxKind::Primary);
  EXPECT_EQ(engine_->account_summary("a")->email, "a@example.com");
  EXPECT_FALSE(engine_->account_summary("a")->last_synced_at_ms.has_value());
  EXPECT_EQ(engine_->account_summary("zz"), nullptr);

  open({});
  EXPECT_TRUE(engine_->account_ids().empty());
}

TEST_F(EngineTest, OpeningFailsWhenTheAccountsCannotBeRead) {
  auto owned = std::make_unique<FakeMailStore>();
  owned->fail_next("list_accounts", StoreError::corrupt("bad page"));
  EngineServices services{core::BlockingPool(ctx_.get_executor()), &clock_, probe_, calendar_,
                          trust_};
  auto opened = testing::run_now(ctx_, Engine::open(std::move(owned), std::move(services)));
  ASSERT_TRUE(opened && opened->has_value());
  ASSERT_FALSE((*opened)->has_value());
  EXPECT_EQ((*opened)->error(), StoreError::corrupt("bad page"));
}

TEST_F(EngineTest, ForgettingAnAccountReportsItsRemovalOnce) {
  open({"a"});
  EXPECT_FALSE(engine_->forget_account("zz", channel_.sink));
  EXPECT_TRUE(writer::take_queued(channel_.receiver).empty());
  EXPECT_TRUE(engine_->forget_account("a", channel_.sink));
  EXPECT_EQ(writer::take_queued(channel_.receiver),
            evs(ev::AccountState{{"a"}, core::account_lifecycle::Removed{}}));
  EXPECT_FALSE(engine_->forget_account("a", channel_.sink));
  EXPECT_FALSE(engine_->has_account("a"));
}

TEST_F(EngineTest, SharedAnswers) {
  EXPECT_EQ(engine::unknown_account_result(7, "x"),
            core::EngineEvent(ev::TaskResult{7, false, "unknown account: x"}));
  engine::emit_contacts_changed(channel_.sink, {"a", "b"});
  engine::emit_contacts_changed(channel_.sink, {});
  EXPECT_EQ(writer::take_queued(channel_.receiver),
            (evs(ev::ContactsChanged{{"a"}}, ev::ContactsChanged{{"b"}})));
  EXPECT_EQ(engine::kRulesScopeRefusal.size(), 268u);
  EXPECT_EQ(engine::kMissingIntentRefusal.size(), 41u);
}

// ---------------------------------------------------------------------------------------
// The dispatch table: every command that reaches the engine, with its reply or its effect.

core::MailRule deleting_rule() {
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

core::MailTask set_unread() { return core::mail_task::SetUnread{{"m1"}, true}; }
core::MailTask send_draft(std::string intent) {
  return core::mail_task::SendDraft{"d1", std::move(intent)};
}

TEST_F(EngineTest, ServerRulesThatDeleteMailAreRefusedBeforeAnyCheck) {
  EXPECT_TRUE(engine::refuse_unattended_rule(kReq, deleting_rule(), channel_.sink));
  EXPECT_EQ(writer::take_queued(channel_.receiver),
            evs(refusal(*core::provider_rule_refusal(deleting_rule()))));
  EXPECT_FALSE(engine::refuse_unattended_rule(kReq, starring_rule(), channel_.sink));
  EXPECT_TRUE(writer::take_queued(channel_.receiver).empty());
}

TEST_F(EngineTest, DispatchTable) {
  constexpr std::string_view kServed = "is served by the daemon read loop";
  (void)kServed;
  const std::string push = "cloud push is handled by the daemon read loop";
  const std::string scope(engine::kRulesScopeRefusal);
  auto grant = [this] { grant_rules_scope(); };

  core::SearchMeta unavailable;
  unavailable.status = core::SearchStatus::Unavailable;
  unavailable.source = "local_fts";
  unavailable.query = "q";
  unavailable.answered_at_ms = kNowMs;
  unavailable.error = "local search is served by the daemon read loop";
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
    std::size_t effect;  // the DispatchEffect case
    std::vector<core::EngineEvent> events;
  };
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
    open({"a"});
    if (c.prepare) c.prepare();
    auto effect = run(c.command);
    EXPECT_EQ(effect.index(), c.effect);
    EXPECT_EQ(events_, c.events);
  }
}

TEST_F(EngineTest, EffectsCarryTheCommandsValues) {
  open({"a"});
  auto threads = run(cc::ListThreads{kReq, {"a"}, "inbox", 25, 50});
  const auto& lt = std::get<dispatch_effect::ListThreads>(threads);
  EXPECT_EQ(lt.request_id, kReq);
  EXPECT_EQ(lt.folder, "inbox");
  EXPECT_EQ(lt.limit, 25u);
  EXPECT_EQ(lt.offset, 50u);

  auto task = run(cc::ExecuteTask{kReq, {"a"}, send_draft("tok")});
  const auto& et = std::get<dispatch_effect::ExecuteTask>(task);
  EXPECT_EQ(et.account_id.text, "a");
  EXPECT_EQ(std::get<core::mail_task::SendDraft>(et.task).intent, "tok");

  // The reply to apply is the one stored in the account's settings.
  core::AccountSettings settings;
  settings.rules_scope_granted = true;
  settings.out_of_office.enabled = true;
  settings.out_of_office.subject = "Away";
  fake_->answer("get_settings", StoreResult<core::AccountSettings>(settings));
  auto ooo = run(cc::ApplyOutOfOffice{kReq, {"a"}});
  EXPECT_EQ(*std::get<dispatch_effect::ApplyOutOfOffice>(ooo).out_of_office,
            settings.out_of_office);
  EXPECT_EQ(fake_->count("get_settings"), 1u);

  auto extract =
      run(cc::ExtractAttachment{kReq, {"a"}, {"m1"}, core::AttachmentPartKind::Inline, 3});
  EXPECT_EQ(std::get<dispatch_effect::ExtractAttachment>(extract).index, 3u);
  EXPECT_EQ(std::get<dispatch_effect::ExtractAttachment>(extract).part,
            core::AttachmentPartKind::Inline);
}

TEST_F(EngineTest, FetchThreadWithoutAccountFindsTheOneHolder) {
  core::ThreadHeader h;
  h.thread_id = {"t1"};
  using Headers = StoreResult<std::vector<core::ThreadHeader>>;
  struct Case {
    std::string name;
    std::vector<Headers> answers;  // per known account, in id order (a, b, c)
    std::optional<std::string> want;
    std::size_t reads;
  };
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
    open({"c", "a", "b"});
    for (const auto& a : c.answers) fake_->answer("thread_headers", a);
    auto effect = run(cc::FetchThread{kReq, {"t1"}, std::nullopt});
    const auto& ft = std::get<dispatch_effect::FetchThread>(effect);
    EXPECT_EQ(ft.account_id ? std::optional(ft.account_id->text) : std::nullopt, c.want);
    EXPECT_EQ(fake_->count("thread_headers"), c.reads);
    EXPECT_TRUE(events_.empty());
  }
}

// ---------------------------------------------------------------------------------------
// Commands answered from the store.

TEST_F(EngineTest, ListAccountsAddsTheLastSyncTime) {
  open({"c", "b", "a"});
  fake_->answer("last_mail_sync_at_ms", StoreResult<std::optional<std::int64_t>>(100));
  fake_->answer("last_mail_sync_at_ms", StoreResult<std::optional<std::int64_t>>(std::nullopt));
  fake_->fail_next("last_mail_sync_at_ms", StoreError::sqlite("busy"));  // used by "a" first
  // Queued failures come before queued answers: "a" fails, "b" gets 100, "c" has no cursor.
  run(cc::ListAccounts{kReq});
  ASSERT_EQ(events_.size(), 1u);
  const auto& list = std::get<ev::Accounts>(events_[0]).accounts;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].account_id.text, "a");
  EXPECT_FALSE(list[0].last_synced_at_ms.has_value());
  EXPECT_EQ(list[1].account_id.text, "b");
  EXPECT_EQ(list[1].last_synced_at_ms, 100);
  EXPECT_EQ(list[2].account_id.text, "c");
  EXPECT_FALSE(list[2].last_synced_at_ms.has_value());
  // One read per account, in the order of the list.
  EXPECT_EQ(fake_->count("last_mail_sync_at_ms"), 3u);
  EXPECT_EQ(fake_->calls()[1].key, "a");
  EXPECT_EQ(fake_->calls()[3].key, "c");
  EXPECT_EQ(log_, std::vector<std::string>{
                      "orlin-mail-engined: last-synced read failed for a: sqlite error: busy"});
  // The registry itself is unchanged.
  EXPECT_FALSE(engine_->account_summary("b")->last_synced_at_ms.has_value());
}

TEST_F(EngineTest, SettingsAreReadAndWritten) {
  open({"a"});
  core::AccountSettings stored;
  stored.signature_html = "<i>sig</i>";
  fake_->answer("get_settings", StoreResult<core::AccountSettings>(stored));
  run(cc::GetSettings{kReq, {"a"}});
  EXPECT_EQ(events_, evs(ev::Settings{kReq, {"a"}, *engine_->account_summary("a"), stored}));

  // A failed read is a failure, never the defaults reported as the settings.
  fake_->fail_next("get_settings", StoreError::corrupt("ooo_json unparseable"));
  run(cc::GetSettings{kReq, {"a"}});
  EXPECT_EQ(
      events_,
      evs(refusal("get_settings store error: corrupt persisted state: ooo_json unparseable")));

  core::AccountSettingsPatch patch;
  patch.rules_scope_granted = true;
  core::AccountSettings after;
  after.rules_scope_granted = true;
  fake_->answer("upsert_settings", StoreResult<core::AccountSettings>(after));
  run(cc::SetSettings{kReq, {"a"}, patch});
  EXPECT_EQ(events_, evs(ev::Settings{kReq, {"a"}, *engine_->account_summary("a"), after}));
  EXPECT_EQ(std::get<1>(fake_->args_of<std::string, core::AccountSettingsPatch>("upsert_settings")),
            patch);

  // Granting the scope opens the gate.
  fake_->answer("get_settings", StoreResult<core::AccountSettings>(after));
  EXPECT_EQ(run(cc::ListRules{kReq, {"a"}}).index(), 10u);

  fake_->fail_next("upsert_settings", StoreError::sqlite("full"));
  run(cc::SetSettings{kReq, {"a"}, patch});
  EXPECT_EQ(events_, evs(refusal("set_settings store error: sqlite error: full")));

  const auto writes = fake_->count("upsert_settings");
  run(cc::SetSettings{kReq, {"zz"}, patch});
  EXPECT_EQ(events_, evs(unknown("zz")));
  EXPECT_EQ(fake_->count("upsert_settings"), writes);
}

TEST_F(EngineTest, LocalRules) {
  core::LocalRule valid;
  valid.name = "star";
  valid.conditions.from = {"x@y"};
  valid.actions.flag = true;
  core::LocalRule no_conditions = valid;
  no_conditions.conditions = {};
  const std::string validation = core::validate_local_rule(no_conditions).error().text();

  struct Case {
    std::string name;
    core::ClientCommand command;
    std::function<void(FakeMailStore&)> prepare;
    std::vector<core::EngineEvent> events;
    std::vector<std::string> ops;  // after the accounts read
  };
  const std::vector<Case> cases = {
      {"list",
       cc::ListLocalRules{kReq, {"a"}},
       [&](FakeMailStore& f) {
         f.answer("list_local_rules", StoreResult<std::vector<core::LocalRule>>({valid}));
       },
       {ev::LocalRules{kReq, {"a"}, {valid}}},
       {"list_local_rules"}},
      {"list fails",
       cc::ListLocalRules{kReq, {"a"}},
       [](FakeMailStore& f) { f.fail_next(StoreError::sqlite("x")); },
       {refusal("list_local_rules store error: sqlite error: x")},
       {"list_local_rules"}},
      {"list unknown", cc::ListLocalRules{kReq, {"zz"}}, {}, {unknown("zz")}, {}},
      {"upsert", cc::UpsertLocalRule{kReq, {"a"}, valid}, {}, {success()}, {"upsert_local_rule"}},
      {"upsert invalid, store untouched",
       cc::UpsertLocalRule{kReq, {"a"}, no_conditions},
       {},
       {refusal("upsert_local_rule refused: " + validation)},
       {}},
      {"upsert fails",
       cc::UpsertLocalRule{kReq, {"a"}, valid},
       [](FakeMailStore& f) {
         f.fail_next(StoreError::not_found("local rule 9 does not exist for a"));
       },
       {refusal(
           "upsert_local_rule refused: store error: not found: local rule 9 does not exist for a")},
       {"upsert_local_rule"}},
      {"delete",
       cc::DeleteLocalRule{kReq, {"a"}, 42},
       [](FakeMailStore& f) { f.answer("delete_local_rule", StoreResult<bool>(true)); },
       {success()},
       {"delete_local_rule"}},
      {"delete missing",
       cc::DeleteLocalRule{kReq, {"a"}, 42},
       {},
       {refusal("delete_local_rule: no local rule 42 for this account")},
       {"delete_local_rule"}},
      {"delete fails",
       cc::DeleteLocalRule{kReq, {"a"}, 42},
       [](FakeMailStore& f) { f.fail_next(StoreError::sqlite("x")); },
       {refusal("delete_local_rule store error: sqlite error: x")},
       {"delete_local_rule"}},
      {"reorder",
       cc::ReorderLocalRules{kReq, {"a"}, {2, 1}},
       {},
       {success()},
       {"reorder_local_rules"}},
      {"reorder refused",
       cc::ReorderLocalRules{kReq, {"a"}, {2}},
       [](FakeMailStore& f) { f.fail_next(StoreError::conflict("must name exactly the rules")); },
       {refusal("reorder_local_rules refused: conflict: must name exactly the rules")},
       {"reorder_local_rules"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open({"a"});
    if (c.prepare) c.prepare(*fake_);
    EXPECT_EQ(run(c.command).index(), 0u);
    EXPECT_EQ(events_, c.events);
    auto ops = fake_->ops();
    ops.erase(ops.begin());  // list_accounts, at open
    EXPECT_EQ(ops, c.ops);
  }
}

TEST_F(EngineTest, QueryContactsPicksOneStoreCall) {
  core::Contact ann;
  ann.contact_id = "c1";
  ann.account_id = {"a"};
  ann.emails = {"ann@x.org"};
  struct Case {
    std::string name;
    cc::QueryContacts command;
    std::string op;
    std::function<void(FakeMailStore&)> check;
  };
  const std::vector<Case> cases = {
      {"email with account: exact lookup in lower case",
       {kReq, core::AccountId{"a"}, "an", "Ann@X.Org", 5},
       "get_contact_by_email",
       [](FakeMailStore& f) {
         auto [account, email] = f.args_of<std::string, std::string>("get_contact_by_email");
         EXPECT_EQ(account, "a");
         EXPECT_EQ(email, "ann@x.org");
       }},
      {"email without account: searched unchanged",
       {kReq, std::nullopt, std::nullopt, "Ann@X.Org", 5},
       "search_contacts",
       [](FakeMailStore& f) {
         auto [account, query, limit] =
             f.args_of<std::optional<std::string>, std::string, std::uint32_t>("search_contacts");
         EXPECT_EQ(account, std::nullopt);
         EXPECT_EQ(query, "Ann@X.Org");
         EXPECT_EQ(limit, 5u);
       }},
      {"prefix",
       {kReq, core::AccountId{"a"}, "an", std::nullopt, 0},
       "search_contacts",
       [](FakeMailStore& f) {
         auto [account, query, limit] =
             f.args_of<std::optional<std::string>, std::string, std::uint32_t>("search_contacts");
         EXPECT_EQ(account, "a");
         EXPECT_EQ(query, "an");
         EXPECT_EQ(limit, 0u);  // passed on unchanged
       }},
      {"empty prefix with account lists",
       {kReq, core::AccountId{"a"}, "", std::nullopt, 9},
       "list_contacts",
       {}},
      {"nothing given searches everything",
       {kReq, std::nullopt, std::nullopt, std::nullopt, 9},
       "search_contacts",
       [](FakeMailStore& f) {
         auto [account, query, limit] =
             f.args_of<std::optional<std::string>, std::string, std::uint32_t>("search_contacts");
         EXPECT_EQ(account, std::nullopt);
         EXPECT_EQ(query, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open({});
    if (c.op == "get_contact_by_email") {
      fake_->answer("get_contact_by_email", StoreResult<std::optional<core::Contact>>(ann));
    } else {
      fake_->answer(c.op, StoreResult<std::vector<core::Contact>>(std::vector<core::Contact>{ann}));
    }
    run(c.command);
    EXPECT_EQ(events_, evs(ev::Contacts{kReq, {ann}}));
    EXPECT_EQ(fake_->ops().back(), c.op);
    EXPECT_EQ(fake_->ops().size(), 2u);
    if (c.check) c.check(*fake_);
  }
  open({});
  fake_->fail_next(StoreError::sqlite("x"));
  run(cc::QueryContacts{kReq, std::nullopt, std::nullopt, std::nullopt, 0});
  EXPECT_EQ(events_, evs(refusal("query_contacts: sqlite error: x")));
}

TEST_F(EngineTest, ContactWritesReportTheAccountsWhoseContactsChanged) {
  core::Contact c;
  c.contact_id = "u1";
  c.account_id = {"other"};  // any account id: contacts are not checked against the registry
  open({"a"});

  auto blank = c;
  blank.account_id = {"  "};
  run(cc::UpsertContact{kReq, blank});
  EXPECT_EQ(events_, evs(refusal("upsert_contact: contact_id and account_id are required")));
  EXPECT_EQ(fake_->count("upsert_contact"), 0u);

  fake_->mark_contacts_changed("other");
  fake_->mark_contacts_changed("x");
  run(cc::UpsertContact{kReq, c});
  EXPECT_EQ(events_, (evs(success(), ev::ContactsChanged{{"other"}}, ev::ContactsChanged{{"x"}})));
  EXPECT_TRUE(fake_->pending_contacts_changed().empty());

  fake_->mark_contacts_changed("kept");
  fake_->fail_next("upsert_contact", StoreError::sqlite("x"));
  run(cc::UpsertContact{kReq, c});
  EXPECT_EQ(events_, evs(refusal("upsert_contact: sqlite error: x")));
  EXPECT_EQ(fake_->pending_contacts_changed(), std::vector<std::string>{"kept"});

  run(cc::DeleteContact{kReq, {"other"}, "u1"});  // not deleted: nothing drained
  EXPECT_EQ(events_, evs(refusal("delete_contact: no contact with that id in this account")));
  EXPECT_EQ(fake_->pending_contacts_changed(), std::vector<std::string>{"kept"});

  fake_->answer("delete_contact", StoreResult<bool>(true));
  run(cc::DeleteContact{kReq, {"other"}, "u1"});
  EXPECT_EQ(events_, (evs(success(), ev::ContactsChanged{{"kept"}})));

  run(cc::DeleteContact{kReq, {"other"}, " "});
  EXPECT_EQ(events_, evs(refusal("delete_contact: contact_id and account_id are required")));
}

// ---------------------------------------------------------------------------------------
// Calendar commands.

store::CalendarEventRecord event_row(std::string id) {
  store::CalendarEventRecord r;
  r.event_id = std::move(id);
  r.account_id = "cal";
  return r;
}

TEST_F(EngineTest, CalendarReads) {
  open({});
  fake_->answer("list_calendar_events",
                StoreResult<std::vector<store::CalendarEventRecord>>(std::vector{event_row("e1")}));
  run(cc::ListCalendarEvents{kReq, std::nullopt, "2024-01-01T00:00:00Z", "yesterday", 0});
  EXPECT_EQ(events_, evs(ev::CalendarEvents{kReq, {wire("e1", "cal")}, std::nullopt}));
  // An unparseable bound is no bound; limit 0 means 200.
  EXPECT_EQ(calendar_->expanded, (FakeCalendar::Window{1'704'067'200'000, std::nullopt, 200}));
  auto [account, since, until] =
      fake_->args_of<std::optional<std::string>, std::optional<std::int64_t>,
                     std::optional<std::int64_t>>("list_calendar_events");
  EXPECT_EQ(since, 1'704'067'200'000);
  EXPECT_EQ(until, std::nullopt);

  fake_->fail_next("list_calendar_events", StoreError::sqlite("x"));
  run(cc::ListCalendarEvents{kReq, std::nullopt, std::nullopt, std::nullopt, 5});
  EXPECT_EQ(events_, evs(ev::CalendarEvents{kReq, {}, "sqlite error: x"}));

  calendar_->expand_refusal = "stored times are unusable";
  run(cc::ListCalendarEvents{kReq, std::nullopt, std::nullopt, std::nullopt, 5});
  EXPECT_EQ(events_, evs(ev::CalendarEvents{kReq, {}, "stored times are unusable"}));

  run(cc::FetchCalendarEvent{kReq, "cal", "missing"});
  EXPECT_EQ(events_, evs(ev::CalendarEventResult{kReq, std::nullopt, "not found"}));
  auto bad = event_row("e2");
  bad.attendees_json = "bad";
  fake_->answer("get_calendar_event", StoreResult<std::optional<store::CalendarEventRecord>>(bad));
  run(cc::FetchCalendarEvent{kReq, "cal", "e2"});
  EXPECT_EQ(events_, evs(ev::CalendarEventResult{kReq, std::nullopt, "unreadable attendees"}));
  fake_->answer("get_calendar_event",
                StoreResult<std::optional<store::CalendarEventRecord>>(event_row("e3")));
  run(cc::FetchCalendarEvent{kReq, "cal", "e3"});
  EXPECT_EQ(events_, evs(ev::CalendarEventResult{kReq, wire("e3", "cal"), std::nullopt}));

  run(cc::MeetingBrief{kReq, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(events_, evs(ev::MeetingBriefResult{kReq, {}, "meeting_brief: nothing to look for"}));

  store::CalendarAccountRecord row{"cal",  "caldav",     true, "{\"calendar_url\":\"https://x\"}",
                                   "me@x", std::nullopt, 5};
  fake_->answer("list_calendar_accounts",
                StoreResult<std::vector<store::CalendarAccountRecord>>(std::vector{row}));
  run(cc::ListCalendarAccounts{kReq});
  EXPECT_EQ(events_,
            evs(ev::CalendarAccounts{kReq, {{"cal", "caldav", true, "me@x", std::nullopt}}}));
  fake_->fail_next(StoreError::sqlite("x"));
  run(cc::ListCalendarAccounts{kReq});
  EXPECT_EQ(events_, evs(refusal("list_calendar_accounts: sqlite error: x")));
}

TEST_F(EngineTest, CalendarWritesArePreparedForTheCommandsIds) {
  open({});
  const core::CalendarEventWire event = wire("host-id", "host-account");

  // No credential held yet: the preparation's refusal is the reply.
  EXPECT_EQ(run(cc::CreateCalendarEvent{kReq, "cal", event, "ok"}).index(), 0u);
  EXPECT_EQ(events_, evs(refusal("calendar write: no in-band credential for account cal")));

  // An upsert with a credential (probed) keeps the credential for later writes.
  EXPECT_EQ(run(cc::UpsertCalendarAccount{
                    kReq,
                    {"cal", "caldav", true, std::nullopt, std::nullopt},
                    "{}",
                    core::CalendarCredential{"u", core::Secret("pw"), std::nullopt}})
                .index(),
            21u);
  auto update = run(cc::UpdateCalendarEvent{kReq, "cal", "e9", event, "ok"});
  ASSERT_EQ(update.index(), 23u);
  const auto& prepared = unbox(std::get<dispatch_effect::CalendarWrite>(update).prepared);
  EXPECT_EQ(prepared.event_id, "e9");
  EXPECT_TRUE(prepared.is_update);
  EXPECT_EQ(calendar_->written_event->account_id, "cal");  // the command's, not the event's
  EXPECT_TRUE(events_.empty());

  auto del = run(cc::DeleteCalendarEvent{kReq, "cal", "e9", std::nullopt, "ok"});
  ASSERT_EQ(del.index(), 24u);
  EXPECT_EQ(unbox(std::get<dispatch_effect::CalendarDelete>(del).prepared).event_id, "e9");
}

TEST_F(EngineTest, WithoutCalendarFeaturesCalendarCommandsAreRefused) {
  open({}, /*with_calendar=*/false);
  const std::string text(engine::kCalendarUnavailable);
  run(cc::ListCalendarEvents{kReq, std::nullopt, std::nullopt, std::nullopt, 0});
  EXPECT_EQ(events_, evs(ev::CalendarEvents{kReq, {}, text}));
  run(cc::CreateCalendarEvent{kReq, "cal", {}, "ok"});
  EXPECT_EQ(events_, evs(refusal(text)));
  run(cc::MeetingBrief{kReq, std::nullopt, std::nullopt, "q"});
  EXPECT_EQ(events_, evs(ev::MeetingBriefResult{kReq, {}, text}));
  EXPECT_EQ(fake_->ops(), std::vector<std::string>{"list_accounts"});
}

TEST_F(EngineTest, CalendarAccountsAreSavedAndRemoved) {
  open({});
  const core::CalendarAccountWire account{"cal", "caldav", true, "me@x", "Me"};

  // "{}" keeps the stored configuration; an explicit one is taken as sent.
  store::CalendarAccountRecord stored{"cal",        "caldav",     false, "{\"calendar_url\":\"u\"}",
                                      std::nullopt, std::nullopt, 1};
  fake_->answer("get_calendar_account",
                StoreResult<std::optional<store::CalendarAccountRecord>>(stored));
  EXPECT_EQ(run(cc::UpsertCalendarAccount{kReq, account, " {} ", std::nullopt}).index(), 0u);
  EXPECT_EQ(events_, evs(success()));
  auto saved = std::get<0>(fake_->args_of<store::CalendarAccountRecord>("upsert_calendar_account"));
  EXPECT_EQ(saved, (store::CalendarAccountRecord{"cal", "caldav", true, "{\"calendar_url\":\"u\"}",
                                                 "me@x", "Me", kNowMs}));
  run(cc::UpsertCalendarAccount{kReq, account, "{\"calendar_url\":\"v\"}", std::nullopt});
  EXPECT_EQ(std::get<0>(fake_->args_of<store::CalendarAccountRecord>("upsert_calendar_account", 1))
                .config_json,
            "{\"calendar_url\":\"v\"}");
  EXPECT_EQ(fake_->count("get_calendar_account"), 1u);

  fake_->fail_next("get_calendar_account", StoreError::sqlite("x"));
  run(cc::UpsertCalendarAccount{kReq, account, "", std::nullopt});
  EXPECT_EQ(events_, evs(refusal("upsert_calendar_account: sqlite error: x")));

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
  testing::settle(ctx_);
  EXPECT_EQ(
      writer::take_queued(channel_.receiver),
      evs(refusal("upsert_calendar_account: a credential must be verified before it is saved (use "
                  "the async dispatcher)")));

  struct Removal {
    std::string name;
    std::string id;
    std::function<void(FakeMailStore&)> prepare;
    std::string refusal;
  };
  auto row_with = [](std::string config) {
    return StoreResult<std::optional<store::CalendarAccountRecord>>(store::CalendarAccountRecord{
        "cal", "google", false, std::move(config), std::nullopt, std::nullopt, 1});
  };
  const std::vector<Removal> removals = {
      {"blank id", "  ", {}, "remove_calendar_account: account_id is required"},
      {"unknown", "cal", {}, "remove_calendar_account: unknown calendar account cal"},
      {"read fails", "cal", [](FakeMailStore& f) { f.fail_next(StoreError::sqlite("x")); },
       "remove_calendar_account: sqlite error: x"},
      {"managed by a mail account", "cal",
       [&](FakeMailStore& f) {
         f.answer("get_calendar_account",
                  row_with("{\"managed_by\":\"x\",\"managed_by\":\"provider_sidecar\"}"));
       },
       "remove_calendar_account: cal is the calendar of a connected mail account and follows its "
       "calendar permission; remove the mail account in Settings > Accounts instead"},
      {"removal fails", "cal",
       [&](FakeMailStore& f) {
         f.answer("get_calendar_account", row_with("{}"));
         f.fail_next("remove_calendar_account", StoreError::sqlite("locked"));
       },
       "remove_calendar_account: sqlite error: locked"},
  };
  for (const auto& r : removals) {
    SCOPED_TRACE(r.name);
    if (r.prepare) r.prepare(*fake_);
    EXPECT_EQ(run(cc::RemoveCalendarAccount{kReq, r.id}).index(), 0u);
    EXPECT_EQ(events_, evs(refusal(r.refusal)));
  }
  EXPECT_EQ(fake_->count("remove_calendar_account"), 1u);

  fake_->answer("get_calendar_account", row_with("{\"managed_by\":\"host\"}"));
  auto removed = run(cc::RemoveCalendarAccount{kReq, "cal"});
  EXPECT_EQ(std::get<dispatch_effect::CalendarAccountRemoved>(removed).account_id, "cal");
  EXPECT_EQ(events_, evs(success()));
}

TEST_F(EngineTest, ACalendarCredentialIsProvenWithin20sBeforeItIsSaved) {
  open({});
  const core::CalendarAccountWire account{"cal", "caldav", true, std::nullopt, std::nullopt};
  const core::CalendarCredential credential{"u", core::Secret("pw"), std::nullopt};
  const std::string prefix = "calendar account not saved: could not read cal with these details: ";

  probe_->failure = "HTTP 401";
  run(cc::UpsertCalendarAccount{kReq, account, "{\"x\":1}", credential});
  EXPECT_EQ(events_, evs(refusal(prefix + "HTTP 401")));
  EXPECT_EQ(fake_->count("upsert_calendar_account"), 0u);
  EXPECT_TRUE(engine_->calendar_credentials().empty());

  probe_->failure.reset();
  probe_->never_answers = true;
  auto task = core::spawn(
      ctx_.get_executor(),
      engine_->dispatch_async(cc::UpsertCalendarAccount{kReq, account, "{\"x\":1}", credential},
                              channel_.sink));
  testing::settle(ctx_);
  clock_.advance(19s);
  EXPECT_FALSE(testing::settle(ctx_, task).has_value());
  clock_.advance(1s);
  auto out = testing::settle(ctx_, task);
  ASSERT_TRUE(out && out->has_value());
  EXPECT_EQ((**out).index(), 0u);
  EXPECT_EQ(writer::take_queued(channel_.receiver), evs(refusal(prefix + "no answer within 20s")));
  EXPECT_EQ(fake_->count("upsert_calendar_account"), 0u);

  probe_->never_answers = false;
  auto saved = run(cc::UpsertCalendarAccount{kReq, account, "{\"x\":1}", credential});
  ASSERT_EQ(saved.index(), 21u);
  const auto& effect = std::get<dispatch_effect::CalendarAccountSaved>(saved);
  EXPECT_EQ(effect.record->account_id, "cal");
  EXPECT_EQ(*effect.credential, credential);
  EXPECT_EQ(events_, evs(success()));
  EXPECT_EQ(engine_->calendar_credentials().at("cal"), credential);

  // A later upsert without a credential restarts sync with the held one.
  auto again = run(cc::UpsertCalendarAccount{kReq, account, "{\"x\":2}", std::nullopt});
  EXPECT_EQ(*std::get<dispatch_effect::CalendarAccountSaved>(again).credential, credential);
  EXPECT_EQ(probe_->probed.size(), 3u);

  fake_->answer(
      "get_calendar_account",
      StoreResult<std::optional<store::CalendarAccountRecord>>(store::CalendarAccountRecord{
          "cal", "caldav", true, "{}", std::nullopt, std::nullopt, 1}));
  run(cc::RemoveCalendarAccount{kReq, "cal"});
  EXPECT_TRUE(engine_->calendar_credentials().empty());
}

TEST_F(EngineTest, AHeldCalendarCredentialIsNeverSentToAnotherServer) {
  open({});
  const core::CalendarAccountWire account{"cal", "caldav", true, std::nullopt, std::nullopt};
  const core::CalendarCredential credential{"u", core::Secret("pw"), std::nullopt};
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
  stored_as(first);
  auto kept = run(cc::UpsertCalendarAccount{kReq, account, same, std::nullopt});
  ASSERT_EQ(kept.index(), 21u);
  EXPECT_EQ(*std::get<dispatch_effect::CalendarAccountSaved>(kept).credential, credential);

  // Another server without a credential of its own: saved, but nothing syncs it.
  stored_as(same);
  auto moved = run(cc::UpsertCalendarAccount{
      kReq, account, R"({"calendar_url":"https://b.example/dav/"})", std::nullopt});
  EXPECT_EQ(moved.index(), 0u);
  EXPECT_EQ(events_, evs(success()));
  EXPECT_TRUE(engine_->calendar_credentials().empty());
}

// ---------------------------------------------------------------------------------------
// Accounts and the trust gate.

core::AccountConfig config_of(std::string id, std::optional<core::json::Value> trust = {}) {
  core::AccountConfig c;
  c.account_id = {id};
  c.email = id + "@example.com";
  c.display_name = "Display " + id;
  c.trust = std::move(trust);
  return c;
}

TEST_F(EngineTest, AddingAnAccountStoresItThenReportsIt) {
  open({});
  auto effect = run(cc::AddAccount{kReq, config_of("n")});
  ASSERT_EQ(effect.index(), 1u);
  const auto& added = std::get<dispatch_effect::AccountAdded>(effect);
  EXPECT_EQ(added.config->account_id.text, "n");
  EXPECT_EQ(added.summary, config_of("n").summary());
  EXPECT_EQ(events_,
            (evs(success(), ev::AccountState{
                                {"n"}, core::account_lifecycle::Added{config_of("n").summary()}})));
  EXPECT_EQ(std::get<0>(fake_->args_of<store::AccountRecord>("upsert_account")),
            (store::AccountRecord{"n", "n@example.com", "Display n", kNowMs}));
  EXPECT_TRUE(engine_->has_account("n"));

  // Again with the same id: replaced, reported again.
  auto changed = config_of("n");
  changed.email = "new@example.com";
  run(cc::AddAccount{kReq, changed});
  EXPECT_EQ(events_.size(), 2u);
  EXPECT_EQ(engine_->account_summary("n")->email, "new@example.com");

  fake_->fail_next("upsert_account", StoreError::sqlite("full"));
  EXPECT_EQ(run(cc::AddAccount{kReq, config_of("m")}).index(), 0u);
  EXPECT_EQ(events_, evs(refusal("add_account: sqlite error: full")));
  EXPECT_FALSE(engine_->has_account("m"));
}

TEST_F(EngineTest, TheTrustGateRefusesBeforeAnythingIsStored) {
  const std::string prefix = "add_account: the TLS trust settings for t@example.com are ";
  const std::string suffix = ") \u2014 the account was refused";
  core::json::Value::Object bad_object;
  bad_object.push_back({"bad", core::json::Value(true)});
  struct Case {
    std::string name;
    std::optional<core::json::Value> trust;
    bool with_reader;
    std::optional<std::string> refusal;
  };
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
    if (!c.with_reader) trust_ = nullptr;
    open({});
    auto effect = run(cc::AddAccount{kReq, config_of("t", c.trust)});
    if (c.refusal) {
      EXPECT_EQ(effect.index(), 0u);
      EXPECT_EQ(events_, evs(refusal(*c.refusal)));
      EXPECT_EQ(fake_->count("upsert_account"), 0u);
      EXPECT_FALSE(engine_->has_account("t"));
    } else {
      EXPECT_EQ(effect.index(), 1u);
    }
    trust_ = std::make_shared<FakeTrust>();
  }
}

TEST(TrustGate, RedactsEveryQuotedSpan) {
  struct Case {
    std::string in;
    std::string want;
  };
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

TEST_F(EngineTest, RemovingAnAccount) {
  open({"a", "b"});
  EXPECT_EQ(run(cc::RemoveAccount{kReq, {"zz"}}).index(), 0u);
  EXPECT_EQ(events_, evs(unknown("zz")));
  EXPECT_EQ(fake_->count("remove_account"), 0u);

  fake_->fail_next("remove_account", StoreError::sqlite("locked"));
  EXPECT_EQ(run(cc::RemoveAccount{kReq, {"a"}}).index(), 0u);
  EXPECT_EQ(events_, evs(refusal("remove_account: sqlite error: locked")));
  EXPECT_TRUE(engine_->has_account("a"));

  auto effect = run(cc::RemoveAccount{kReq, {"a"}});
  EXPECT_EQ(std::get<dispatch_effect::AccountRemoved>(effect).account_id.text, "a");
  EXPECT_EQ(events_, (evs(success(), ev::AccountState{{"a"}, core::account_lifecycle::Removed{}})));
  EXPECT_EQ(engine_->account_ids(), std::vector<std::string>{"b"});
}

TEST(ProviderManagedCalendars, AreMarkedInTheirConfiguration) {
  struct Case {
    std::string json;
    bool want;
  };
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
