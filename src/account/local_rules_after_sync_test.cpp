// Local rules after sync against the scripted provider and a real encrypted store: each
// rule acts once per message, its runs are recorded, failed runs are owed and retried, and
// the backlog of owed messages stays bounded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/sync_cycle.h"
#include "account/sync_test_support.h"
#include "store/test_support.h"

namespace orlin::account::sync_testing {
namespace {

using K = core::ProviderError::Kind;
namespace ev = core::engine_event;

// The two actions, flag and mark_read, become two provider tasks, so one completed run of this
// rule adds 2 to the task counts checked below.
core::LocalRule star_from_ann(std::string name = "star ann", bool enabled = true) {
  core::LocalRule r;
  r.name = std::move(name);
  r.enabled = enabled;
  r.conditions.from = {"ann@example.org"};
  r.actions.flag = true;
  r.actions.mark_read = true;
  return r;
}

// Returns the stored rule's id, or -1 once the expectation has already failed the test.
std::int64_t save_rule(SyncHarness& h, core::LocalRule rule) {
  auto saved = h.run(h.writer->with_store(
      [rule](store::MailStore& s) { return s.upsert_local_rule(kAccount, rule); }));
  EXPECT_TRUE(saved);
  return saved ? saved->id.value_or(-1) : -1;
}

// The default sender matches star_from_ann; pass another address for a message the rule must leave
// alone.
core::LocalMessageFacts facts_of(const std::string& id, const std::string& from = "ann@example.org") {
  auto m = message(id, "t-" + id);
  m.from.email = from;
  return core::local_message_facts(m);
}

// Runs the coroutine to its end, so a test can check tasks, ledger and backlog as soon as this
// returns.
void apply(SyncHarness& h, std::vector<core::LocalMessageFacts> facts) {
  h.run(h.rt->apply_local_rules(std::move(facts), kAccount, h.events->sink));
}

// Prefixes the message id only when the event has one, so a pass-wide error appears as its bare
// text. Other kinds of event are passed over.
std::vector<std::string> rule_errors(const std::vector<core::EngineEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* r = std::get_if<ev::LocalRuleError>(&e)) {
      out.push_back((r->message_id ? r->message_id->text + ": " : std::string()) + r->error);
    }
  }
  return out;
}

// Keeps the backlog's order, which the tests rely on to tell owed messages from newly added ones.
std::vector<std::string> backlog(const AccountRuntime& rt) {
  std::vector<std::string> out;
  for (const auto& f : rt.local_rule_backlog) out.push_back(f.message_id.text);
  return out;
}

// Counts rows over a raw connection of its own, so the result is what the store holds and not what
// the runtime remembers.
std::int64_t recorded_runs(SyncHarness& h) {
  auto c = h.raw();
  return store::testing::query_int(c, "SELECT COUNT(*) FROM local_rule_run");
}

TEST(LocalRulesAfterSync, EachMatchingMessageIsActedOnOnceAndItsRunRecorded) {
  SyncHarness h;
  save_rule(h, star_from_ann());
  apply(h, {facts_of("m1"), facts_of("m2", "bob@example.org")});
  // Mark read, then star, for the one matching message.
  ASSERT_EQ(h.fake->tasks().size(), 2u);
  // Only m1 matched, and its two tasks make one run: the ledger has a row per rule and message,
  // not per task.
  EXPECT_EQ(recorded_runs(h), 1);
  // The message syncs again: the ledger keeps the rule from acting twice.
  apply(h, {facts_of("m1")});
  EXPECT_EQ(h.fake->tasks().size(), 2u);
  EXPECT_TRUE(rule_errors(h.take_events()).empty());
  EXPECT_TRUE(h.rt->local_rule_backlog.empty());
}

// Drives the rules through sync_one_mailbox instead of calling them directly, so the choice of
// inbox mail and the fetched bodies are part of what is tested.
TEST(LocalRulesAfterSync, NewInboxMailIsActedOnOnceAcrossSyncs) {
  SyncHarness h;
  h.rt->scope_mailboxes = {"INBOX", "Sent"};
  save_rule(h, star_from_ann());
  const auto inbox = core::FolderRole(core::FolderRole::Kind::Inbox);
  h.server->serve("t1", {message("m1", "t1")});
  h.server->serve("s1", {message("ms1", "s1", {core::FolderRole::Kind::Sent})});
  // An ASSERT inside a lambda leaves only the lambda, so after a failed sync the checks that
  // follow still run.
  auto sync = [&](const std::string& mailbox, core::ThreadHeader hd) {
    h.fake->answer("sync", batch_of(imap_cursor(mailbox, 5), {std::move(hd)}));
    ASSERT_TRUE(h.run(h.rt->sync_one_mailbox(kAccount, h.events->sink, mailbox, 0, 1)));
  };
  sync("INBOX", header("t1", {inbox}));
  EXPECT_EQ(h.fake->calls("execute_task"), 2u);
  // Mail in another folder is not the inbox's new mail.
  sync("Sent", header("s1", {core::FolderRole::Kind::Sent}));
  // ms1 is built with the same default sender as m1, which the rule did match, so only the folder
  // explains why no task was added.
  EXPECT_EQ(h.fake->calls("execute_task"), 2u);
  // The thread changes and syncs again: the recorded run keeps the rule from acting twice.
  sync("INBOX", header("t1", {inbox}, 2'000));
  EXPECT_EQ(h.fake->calls("execute_task"), 2u);
  EXPECT_EQ(recorded_runs(h), 1);
}

TEST(LocalRulesAfterSync, AFailedRunIsOwedAndRetriedUnlessTheMessageIsGone) {
  struct Case {
    std::string name;
    K kind;
    std::string suffix;
    // Message ids expected in the backlog after the first, failed pass.
    std::vector<std::string> owed;
  };
  const std::vector<Case> cases = {
      {"passing failure", K::Network, "; it is retried on the next sync", {"m1"}},
      {"gone from the server", K::NotFound,
       "; the message is gone from the server, so it is not retried", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    save_rule(h, star_from_ann());
    // Only the next call fails; later calls succeed, which lets the second pass below complete.
    h.fake->fail_next("execute_task", c.kind, "server said no");
    apply(h, {facts_of("m1")});
    const std::string p = c.kind == K::Network ? "network error: server said no"
                                               : "not found: server said no";
    EXPECT_EQ(rule_errors(h.take_events()),
              std::vector<std::string>{"m1: local rule 'star ann' failed on message m1: " + p +
                                       c.suffix +
                                       " \u2014 the message was left in place, later rules "
                                       "still run"});
    // The first task failed: the second was not tried and nothing is recorded.
    EXPECT_EQ(h.fake->calls("execute_task"), 1u);
    EXPECT_EQ(recorded_runs(h), 0);
    EXPECT_EQ(backlog(*h.rt), c.owed);
    // The cycle's pass with no new facts retries what is owed.
    apply(h, {});
    // For the network failure, 1 failed call plus the 2 tasks of the full retry make 3. For the
    // missing message nothing was owed, so the count stays at 1.
    EXPECT_EQ(h.fake->calls("execute_task"), c.owed.empty() ? 1u : 3u);
    EXPECT_EQ(recorded_runs(h), c.owed.empty() ? 0 : 1);
    EXPECT_TRUE(h.rt->local_rule_backlog.empty());
  }
}

TEST(LocalRulesAfterSync, AnOwedMessageIsEvaluatedOnceWithTheFactsFirstOwed) {
  SyncHarness h;
  save_rule(h, star_from_ann());
  h.rt->local_rule_backlog = {facts_of("m1")};
  // Arrives again, now from someone the rule does not match: the owed facts decide.
  apply(h, {facts_of("m1", "bob@example.org"), facts_of("m2", "bob@example.org")});
  // Two tasks mean m1 was judged by the owed facts, from ann. Had the newer facts replaced them,
  // neither message would match and the count would be 0.
  EXPECT_EQ(h.fake->tasks().size(), 2u);
  EXPECT_EQ(recorded_runs(h), 1);
}

TEST(LocalRulesAfterSync, UnreadableLedgerOwesEverythingPending) {
  SyncHarness h;
  save_rule(h, star_from_ann());
  h.rt->local_rule_backlog = {facts_of("m0")};
  auto conn = h.raw();
  // Dropping just this table lets the rules be read while the ledger read fails, which reaches the
  // second of the two early exits that owe everything back.
  store::testing::exec(conn, "DROP TABLE local_rule_run");
  apply(h, {facts_of("m1")});
  auto errors = rule_errors(h.take_events());
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 tests for a prefix; the store's own error text follows it and is not
  // pinned here.
  EXPECT_EQ(errors[0].rfind("local rule run ledger could not be read; none applied, retrying "
                            "next sync: ",
                            0),
            0u);
  // The message owed earlier stays ahead of the new one, so it is also the first to go when the
  // cap is reached.
  EXPECT_EQ(backlog(*h.rt), (std::vector<std::string>{"m0", "m1"}));
  EXPECT_EQ(h.fake->calls("execute_task"), 0u);
}

// Both cases run no task and report nothing, but they treat the backlog in opposite ways: without
// an enabled rule it is cleared, without a store it is kept.
TEST(LocalRulesAfterSync, NothingToDoWithoutEnabledRulesOrWithoutAStore) {
  {
    SyncHarness h;
    save_rule(h, star_from_ann("off", false));
    h.rt->local_rule_backlog = {facts_of("m0")};
    apply(h, {facts_of("m1")});
    EXPECT_TRUE(h.rt->local_rule_backlog.empty());  // dropped, owed ones included
    EXPECT_TRUE(h.take_events().empty());
    EXPECT_EQ(h.fake->calls("execute_task"), 0u);
  }
  {
    SyncHarness h(SyncHarness::Store::None);
    h.rt->local_rule_backlog = {facts_of("m0")};
    apply(h, {facts_of("m1")});
    // The return for a missing store comes before the backlog is taken and merged, so it is left
    // exactly as it was and m1 does not join it.
    EXPECT_EQ(backlog(*h.rt), std::vector<std::string>{"m0"});
    EXPECT_TRUE(h.take_events().empty());
  }
}

TEST(LocalRulesAfterSync, TheOwedBacklogIsCappedAndReportsWhatItDrops) {
  // No store is needed, since owing a retry touches only the in-memory backlog and the event sink.
  SyncHarness h(SyncHarness::Store::None);
  std::vector<core::LocalMessageFacts> first;
  // Exactly 500 entries fill the backlog to its cap, and a full backlog drops nothing.
  for (int i = 0; i < 500; ++i) first.push_back(facts_of("m" + std::to_string(i)));
  h.rt->owe_local_rule_retry(kAccount, std::move(first), h.events->sink);
  EXPECT_TRUE(h.take_events().empty());
  // m3 is already held and adds nothing, so the three new ids bring the size to 503 and the oldest
  // three, m0 to m2, are dropped. What remains is m3 to m499, 497 entries, followed by n1 to n3.
  h.rt->owe_local_rule_retry(kAccount, {facts_of("m3"), facts_of("n1"), facts_of("n2"),
                                        facts_of("n3")},
                             h.events->sink);
  const std::string why =
      "local rules could not be applied to this message and more than 500 messages are "
      "waiting; it will not be retried";
  EXPECT_EQ(rule_errors(h.take_events()),
            (std::vector<std::string>{"m0: " + why, "m1: " + why, "m2: " + why}));
  auto owed = backlog(*h.rt);
  ASSERT_EQ(owed.size(), 500u);
  EXPECT_EQ(owed.front(), "m3");
  EXPECT_EQ(owed.back(), "n3");
}

TEST(LocalRulesAfterSync, OnlyInboxMessagesAreEvaluated) {
  auto in_inbox = message("a", "t");
  auto elsewhere = message("b", "t", {core::FolderRole::Kind::Sent});
  // A custom folder that merely has the name "inbox" is a different role from the built-in one.
  auto custom_inbox = message("c", "t", {core::FolderRole::custom("inbox")});
  const std::vector<core::Message> messages{in_inbox, elsewhere, custom_inbox};
  auto ids_of = [](const std::vector<core::LocalMessageFacts>& facts) {
    std::vector<std::string> out;
    for (const auto& f : facts) out.push_back(f.message_id.text);
    return out;
  };
  // When the mailbox synced is the inbox itself, labels are not consulted, so even the message
  // labelled Sent is taken.
  EXPECT_EQ(ids_of(collect_local_rule_facts(messages, true)),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids_of(collect_local_rule_facts(messages, false)), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace orlin::account::sync_testing
