/*
 * Exercises the rule and run-ledger functions on a database owned by the test fixture. Rules go in
 * through `add`, raw SQL then forces stored rows into awkward states, and `order` reads the
 * account's list back as name@position text. A second account's rows show that an id counts only
 * together with its owner. Some expected texts rely on ids starting at 1 in a test's own database.
 */
#include "store/local_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "store/mail_test_support.h"

namespace orlin::store {
namespace {

using testing::exec;
using testing::MailDb;
using testing::query_int;
using testing::query_text;

// No id is set, so an upsert inserts. Position 42 is a decoy: a 42 in a result would show that the
// caller's value got through.
core::LocalRule rule(std::string name, std::int64_t position = 42) {
  core::LocalRule r;
  r.name = std::move(name);
  r.position = position;
  r.conditions.from = {"boss@example.org"};
  r.actions.flag = true;
  return r;
}

class LocalRules : public ::testing::Test {
 protected:
  core::LocalRule add(const std::string& name, const std::string& account = "acct") {
    auto r = upsert_local_rule_on(conn(), account, rule(name));
    // EXPECT, because ASSERT macros need a function returning void; after a failed insert the test
    // runs on with a default rule.
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : core::LocalRule{};
  }
  std::vector<std::string> order() {
    std::vector<std::string> out;
    auto list = list_local_rules_on(conn(), "acct");
    EXPECT_TRUE(list);
    for (const auto& r : *list) out.push_back(r.name + "@" + std::to_string(r.position));
    return out;
  }
  Connection& conn() { return db_.conn(); }
  MailDb db_;
};

TEST_F(LocalRules, NewRulesGoLastAndUpdatesKeepTheirPlace) {
  auto a = add("a");
  EXPECT_EQ(a.position, 0);
  EXPECT_EQ(a.conditions, rule("x").conditions);
  // Leaves a gap, so that highest position plus one (6) differs from the number of rules (1).
  exec(conn(), "UPDATE local_rule SET position = 5");
  auto b = add("b");
  EXPECT_EQ(b.position, 6);
  // Ties a and b at 6: the id then decides their order, and c gets 7.
  exec(conn(), "UPDATE local_rule SET position = 6");
  auto c = add("c");
  EXPECT_EQ(order(), (std::vector<std::string>{"a@6", "b@6", "c@7"}));

  core::LocalRule changed = a;
  changed.name = "a2";
  changed.enabled = false;
  // Differs from the stored 6, which the update has to keep.
  changed.position = 0;
  changed.actions.mark_read = true;
  auto updated = upsert_local_rule_on(conn(), "acct", changed);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->position, 6);
  EXPECT_FALSE(updated->enabled);
  EXPECT_TRUE(updated->actions.mark_read);
  EXPECT_EQ(order(), (std::vector<std::string>{"a2@6", "b@6", "c@7"}));

  // Another account's id is not this account's rule.
  auto foreign = upsert_local_rule_on(conn(), "other", changed);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(),
            "not found: local rule " + std::to_string(*a.id) + " does not exist for other");
}

TEST_F(LocalRules, AWriteThatCommittedIsReportedEvenWhenItsReadBackFails) {
  add("a");
  // Makes rule a unreadable for the list, while its position 0 still serves to place b at 1.
  exec(conn(), "UPDATE local_rule SET actions_json = 'broken'");
  std::vector<std::string> lines;
  set_log_sink_for_testing([&](std::string_view l) { lines.emplace_back(l); });
  auto stored = upsert_local_rule_on(conn(), "acct", rule("b"));
  // The sink refers to the local `lines`, so it is detached before an ASSERT can leave the test
  // early.
  set_log_sink_for_testing({});
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->name, "b");
  EXPECT_EQ(stored->position, 1);
  ASSERT_TRUE(stored->id);
  EXPECT_EQ(query_int(conn(),
                      "SELECT count(*) FROM local_rule WHERE id = " + std::to_string(*stored->id)),
            1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("reading it back failed"), std::string::npos) << lines[0];
  // The list itself reports the unreadable rule.
  auto list = list_local_rules_on(conn(), "acct");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text.rfind("local_rule 1 actions: ", 0), 0u) << list.error().text;
}

TEST_F(LocalRules, ReorderingNamesExactlyTheAccountsRules) {
  auto a = add("a");
  auto b = add("b");
  add("x", "other");
  ASSERT_TRUE(reorder_local_rules_on(conn(), "acct", {*b.id, *a.id}));
  EXPECT_EQ(order(), (std::vector<std::string>{"b@0", "a@1"}));
  struct Case {
    std::vector<std::int64_t> ids;
    std::string list;
  };
  // One rule missing; both named but one twice; the right number of ids but one (3) of another
  // account. A check of the count alone would accept the last, a check for missing rules alone the
  // second.
  for (const auto& c : std::vector<Case>{
           {{*a.id}, "[1]"}, {{*a.id, *a.id, *b.id}, "[1, 1, 2]"}, {{*a.id, 3}, "[1, 3]"}}) {
    SCOPED_TRACE(c.list);
    auto r = reorder_local_rules_on(conn(), "acct", c.ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "conflict: reorder for acct must name exactly the account's 2 local rule(s); got " +
                  c.list);
    EXPECT_EQ(order(), (std::vector<std::string>{"b@0", "a@1"}));
  }
  ASSERT_TRUE(reorder_local_rules_on(conn(), "nobody", {}));
}

TEST_F(LocalRules, RunsAreRecordedOnceAndGoWithTheirRule) {
  auto a = add("a");
  auto x = add("x", "other");
  ASSERT_TRUE(record_local_rule_run_on(conn(), "acct", *a.id, core::MessageId{"m1"}));
  // A marker in place of the time: a repeat that rewrote the row would wipe it out.
  exec(conn(), "UPDATE local_rule_run SET applied_at = 'first'");
  ASSERT_TRUE(record_local_rule_run_on(conn(), "acct", *a.id, core::MessageId{"m1"}));
  EXPECT_EQ(query_text(conn(), "SELECT applied_at FROM local_rule_run"), "first");
  auto foreign = record_local_rule_run_on(conn(), "acct", *x.id, core::MessageId{"m1"});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, StoreError::Kind::NotFound);
  auto runs = list_local_rule_runs_on(conn(), "acct");
  ASSERT_TRUE(runs);
  EXPECT_EQ(
      *runs,
      (std::vector<std::pair<std::int64_t, core::MessageId>>{{*a.id, core::MessageId{"m1"}}}));

  // Deleting nothing yields false, not an error. The wrong account's attempt must leave the rule
  // in place for the next call to delete.
  EXPECT_FALSE(*delete_local_rule_on(conn(), "other", *a.id));
  EXPECT_TRUE(*delete_local_rule_on(conn(), "acct", *a.id));
  EXPECT_FALSE(*delete_local_rule_on(conn(), "acct", *a.id));
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM local_rule_run"), 0);
  // Identifiers are never reused.
  EXPECT_GT(*add("b").id, *x.id);
}

}  // namespace
}  // namespace orlin::store
