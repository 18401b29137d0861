// Engine commands answered from the store: accounts list, settings, local rules, contacts.
#include "daemon/engine_test_support.h"

namespace orlin::daemon {
namespace {

using namespace engine_testing;

// ---------------------------------------------------------------------------------------
// Commands answered from the store.

TEST_F(EngineTest, ListAccountsAddsTheLastSyncTime) {
  // The registry sorts its ids, so the reads run for a, b and c although the accounts are given
  // the other way round. The answers queued below rely on that order.
  open({"c", "b", "a"});
  // Answers queued for one operation are used first in, first out: 100 goes to the first read that
  // does not fail, nullopt to the next.
  fake_->answer("last_mail_sync_at_ms", StoreResult<std::optional<std::int64_t>>(100));
  fake_->answer("last_mail_sync_at_ms", StoreResult<std::optional<std::int64_t>>(std::nullopt));
  fake_->fail_next("last_mail_sync_at_ms", StoreError::sqlite("busy"));  // used by "a" first
  // Queued failures come before queued answers: "a" fails, "b" gets 100, "c" has no cursor.
  run(cc::ListAccounts{kReq});
  ASSERT_EQ(events_.size(), 1u);
  const auto& list = std::get<ev::Accounts>(events_[0]).accounts;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].account_id.text, "a");
  // A failed read costs the account its time but not its place in the list, and the command as a
  // whole still succeeds.
  EXPECT_FALSE(list[0].last_synced_at_ms.has_value());
  EXPECT_EQ(list[1].account_id.text, "b");
  EXPECT_EQ(list[1].last_synced_at_ms, 100);
  EXPECT_EQ(list[2].account_id.text, "c");
  EXPECT_FALSE(list[2].last_synced_at_ms.has_value());
  // One read per account, in the order of the list.
  EXPECT_EQ(fake_->count("last_mail_sync_at_ms"), 3u);
  // Call 0 is the list_accounts made by open, so the reads for a, b and c are calls 1, 2 and 3.
  EXPECT_EQ(fake_->calls()[1].key, "a");
  EXPECT_EQ(fake_->calls()[3].key, "c");
  // The log holds one line, for a. That c has no sync time yet is a normal answer and is not
  // logged.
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
  // The reply joins two sources: the settings come from the store, the summary from the registry.
  EXPECT_EQ(events_, evs(ev::Settings{kReq, {"a"}, *engine_->account_summary("a"), stored}));

  // A failed read is a failure, never the defaults reported as the settings.
  fake_->fail_next("get_settings", StoreError::corrupt("ooo_json unparseable"));
  run(cc::GetSettings{kReq, {"a"}});
  EXPECT_EQ(
      events_,
      evs(refusal("get_settings store error: corrupt persisted state: ooo_json unparseable")));

  // The patch and the settings returned by the store are separate objects, because the reply must
  // carry what upsert_settings returned and not an echo of the patch.
  core::AccountSettingsPatch patch;
  patch.rules_scope_granted = true;
  core::AccountSettings after;
  after.rules_scope_granted = true;
  fake_->answer("upsert_settings", StoreResult<core::AccountSettings>(after));
  run(cc::SetSettings{kReq, {"a"}, patch});
  EXPECT_EQ(events_, evs(ev::Settings{kReq, {"a"}, *engine_->account_summary("a"), after}));
  // Element 0 of the recorded arguments is the account id and element 1 the patch, which has to
  // reach the store unchanged.
  EXPECT_EQ(std::get<1>(fake_->args_of<std::string, core::AccountSettingsPatch>("upsert_settings")),
            patch);

  // Granting the scope opens the gate.
  fake_->answer("get_settings", StoreResult<core::AccountSettings>(after));
  // Index 10 is the ListRules effect. Had the gate refused, the result would be Handled, index 0.
  EXPECT_EQ(run(cc::ListRules{kReq, {"a"}}).index(), 10u);

  fake_->fail_next("upsert_settings", StoreError::sqlite("full"));
  run(cc::SetSettings{kReq, {"a"}, patch});
  EXPECT_EQ(events_, evs(refusal("set_settings store error: sqlite error: full")));

  // Earlier steps have already written, so the count is taken here and compared afterwards: an
  // unknown account must not add a write.
  const auto writes = fake_->count("upsert_settings");
  run(cc::SetSettings{kReq, {"zz"}, patch});
  EXPECT_EQ(events_, evs(unknown("zz")));
  EXPECT_EQ(fake_->count("upsert_settings"), writes);
}

// Runs the four local rule commands and checks three things per case: the effect is Handled, the
// events match, and the store saw the expected operations. An empty operation list proves that the
// command was turned away before the store.
TEST_F(EngineTest, LocalRules) {
  core::LocalRule valid;
  valid.name = "star";
  valid.conditions.from = {"x@y"};
  valid.actions.flag = true;
  // Same rule without its conditions, which is enough for the validator to reject it. The expected
  // text is taken from the validator, so a change of wording there does not break this test.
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
  // Where prepare is empty, the fake store gives its default answer. For delete_local_rule that is
  // false, so "delete missing" needs no setup while "delete" has to queue true.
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
         // Given without an operation name, the failure hits the next store call. Prepare runs
         // after open, so that call is the upsert and not list_accounts.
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
    // Opening again brings a new fake store, so queued failures and recorded operations do not
    // leak from one case into the next.
    open({"a"});
    // Calling an empty std::function throws, hence the test.
    if (c.prepare) c.prepare(*fake_);
    EXPECT_EQ(run(c.command).index(), 0u);
    EXPECT_EQ(events_, c.events);
    auto ops = fake_->ops();
    ops.erase(ops.begin());  // list_accounts, at open
    EXPECT_EQ(ops, c.ops);
  }
}

// Pins down which store call a contact query turns into. An email beats a prefix; with an account
// it is an exact lookup, without one it becomes search text. An empty prefix with an account lists
// that account's contacts, and the remaining combinations here search.
TEST_F(EngineTest, QueryContactsPicksOneStoreCall) {
  core::Contact ann;
  ann.contact_id = "c1";
  ann.account_id = {"a"};
  ann.emails = {"ann@x.org"};
  struct Case {
    std::string name;
    // The cases fill this in the order request id, account, prefix, email, limit.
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
         // Here the capitals survive: without an account, the email is handed over as plain query
         // text.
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
         // A missing prefix turns into an empty query, while a missing account stays nullopt, so
         // the search is not narrowed to one account.
         auto [account, query, limit] =
             f.args_of<std::optional<std::string>, std::string, std::uint32_t>("search_contacts");
         EXPECT_EQ(account, std::nullopt);
         EXPECT_EQ(query, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No account is known to the engine, yet queries for "a" are answered: contact queries do not
    // consult the registry.
    open({});
    // The exact lookup yields an optional contact and the other calls a vector, so the queued
    // answer must have the matching type. The client sees the same Contacts event either way.
    if (c.op == "get_contact_by_email") {
      fake_->answer("get_contact_by_email", StoreResult<std::optional<core::Contact>>(ann));
    } else {
      fake_->answer(c.op, StoreResult<std::vector<core::Contact>>(std::vector<core::Contact>{ann}));
    }
    run(c.command);
    EXPECT_EQ(events_, evs(ev::Contacts{kReq, {ann}}));
    EXPECT_EQ(fake_->ops().back(), c.op);
    // One operation is list_accounts from open, the other the contact call. A third would mean
    // that the query fell back to another lookup.
    EXPECT_EQ(fake_->ops().size(), 2u);
    if (c.check) c.check(*fake_);
  }
  open({});
  fake_->fail_next(StoreError::sqlite("x"));
  run(cc::QueryContacts{kReq, std::nullopt, std::nullopt, std::nullopt, 0});
  EXPECT_EQ(events_, evs(refusal("query_contacts: sqlite error: x")));
}

// The store remembers which accounts had contacts changed. A successful write drains that list
// into ContactsChanged events, sent after the success reply; a write that fails or matches nothing
// leaves it for a later one.
TEST_F(EngineTest, ContactWritesReportTheAccountsWhoseContactsChanged) {
  core::Contact c;
  c.contact_id = "u1";
  c.account_id = {"other"};  // any account id: contacts are not checked against the registry
  open({"a"});

  // Two spaces count as blank, and the refusal comes before the store is asked.
  auto blank = c;
  blank.account_id = {"  "};
  run(cc::UpsertContact{kReq, blank});
  EXPECT_EQ(events_, evs(refusal("upsert_contact: contact_id and account_id are required")));
  EXPECT_EQ(fake_->count("upsert_contact"), 0u);

  // Marking "x" as well shows that a write reports all pending accounts, not just the one it was
  // made for.
  fake_->mark_contacts_changed("other");
  fake_->mark_contacts_changed("x");
  run(cc::UpsertContact{kReq, c});
  EXPECT_EQ(events_, (evs(success(), ev::ContactsChanged{{"other"}}, ev::ContactsChanged{{"x"}})));
  EXPECT_TRUE(fake_->pending_contacts_changed().empty());

  // This mark has to outlast the failed upsert and the delete that finds nothing; the successful
  // delete further down then reports it.
  fake_->mark_contacts_changed("kept");
  fake_->fail_next("upsert_contact", StoreError::sqlite("x"));
  run(cc::UpsertContact{kReq, c});
  EXPECT_EQ(events_, evs(refusal("upsert_contact: sqlite error: x")));
  EXPECT_EQ(fake_->pending_contacts_changed(), std::vector<std::string>{"kept"});

  run(cc::DeleteContact{kReq, {"other"}, "u1"});  // not deleted: nothing drained
  EXPECT_EQ(events_, evs(refusal("delete_contact: no contact with that id in this account")));
  EXPECT_EQ(fake_->pending_contacts_changed(), std::vector<std::string>{"kept"});

  // The default answer is false, so a delete that succeeds has to be queued.
  fake_->answer("delete_contact", StoreResult<bool>(true));
  run(cc::DeleteContact{kReq, {"other"}, "u1"});
  EXPECT_EQ(events_, (evs(success(), ev::ContactsChanged{{"kept"}})));

  run(cc::DeleteContact{kReq, {"other"}, " "});
  EXPECT_EQ(events_, evs(refusal("delete_contact: contact_id and account_id are required")));
}

}  // namespace
}  // namespace orlin::daemon
