// Local rules after sync: the account's own rules carried out, through its provider, on
// messages newly synced into the inbox; each completed run recorded so that a rule acts on
// a message once; messages whose rules failed for a passing reason owed another pass.

#include <boost/asio/awaitable.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "account/account_runtime.h"
#include "account/sync_cycle.h"
#include "account/sync_support.h"
#include "imap/rules.h"
#include "writer/store_jobs_runtime.h"

namespace orlin::account {
namespace {

// The optional ids say how far a failure reaches: both are empty when the whole pass failed,
// rule_id alone is set for a rule that was skipped, and message_id alone for a message dropped
// from the backlog.
void report(const writer::EventSink& sink, const std::string& account_id,
            std::optional<std::int64_t> rule_id, std::optional<core::MessageId> message_id,
            std::string error) {
  sink.emit(core::engine_event::LocalRuleError{core::AccountId{account_id}, rule_id,
                                               std::move(message_id), std::move(error)});
}

// Compares ids only, so two entries with different facts for one message count as the same
// message.
bool holds_message(const std::vector<core::LocalMessageFacts>& list, const core::MessageId& id) {
  for (const auto& f : list) {
    if (f.message_id == id) return true;
  }
  return false;
}

}  // namespace

// With inbox_mailbox true every message is taken, whatever its labels. Otherwise a message needs
// the built-in Inbox role among its labels; a custom label spelled "inbox" does not count.
std::vector<core::LocalMessageFacts> collect_local_rule_facts(
    const std::vector<core::Message>& messages, bool inbox_mailbox) {
  const core::FolderRole inbox(core::FolderRole::Kind::Inbox);
  std::vector<core::LocalMessageFacts> out;
  for (const auto& m : messages) {
    bool selected = inbox_mailbox;
    for (const auto& label : m.labels) selected = selected || label == inbox;
    if (selected) out.push_back(core::local_message_facts(m));
  }
  return out;
}

boost::asio::awaitable<void> AccountRuntime::apply_local_rules(
    std::vector<core::LocalMessageFacts> facts, std::string account_id,
    const writer::EventSink& sink) {
  if (facts.empty() && local_rule_backlog.empty()) co_return;
  // Without a store there are no rules to read and no ledger to record in; owed messages
  // wait for a pass that has one.
  if (!store) co_return;

  // The backlog is emptied here, so from this point each return either hands the messages back
  // through owe_local_rule_retry or drops them for good. A new early return has to choose one of
  // the two.
  std::vector<core::LocalMessageFacts> pending = std::exchange(local_rule_backlog, {});
  for (auto& f : facts) {
    // A message owed already keeps the facts it was first owed with.
    if (!holds_message(pending, f.message_id)) pending.push_back(std::move(f));
  }

  auto rules = co_await writer::store_jobs::list_local_rules(*store, account_id);
  if (!rules) {
    report(sink, account_id, std::nullopt, std::nullopt,
           "local rules could not be read; none applied, retrying next sync: " +
               rules.error().display());
    owe_local_rule_retry(account_id, std::move(pending), sink);
    co_return;
  }
  bool any_enabled = false;
  for (const auto& r : *rules) any_enabled = any_enabled || r.enabled;
  // With no rule enabled the owed messages are dropped too, so a rule enabled later does not act
  // on mail that was waiting before it.
  if (!any_enabled) co_return;

  auto runs = co_await writer::store_jobs::list_local_rule_runs(*store, account_id);
  if (!runs) {
    report(sink, account_id, std::nullopt, std::nullopt,
           "local rule run ledger could not be read; none applied, retrying next sync: " +
               runs.error().display());
    owe_local_rule_retry(account_id, std::move(pending), sink);
    co_return;
  }
  // The ledger's completed runs go into the evaluation, which is what keeps a rule from acting
  // again on a message that syncs twice or is retried for another rule's sake.
  imap::AppliedRules applied(runs->begin(), runs->end());
  imap::RuleEvaluation evaluation = imap::evaluate_local_rules(*rules, pending, applied);

  for (const auto& problem : evaluation.problems) {
    report(sink, account_id, problem.rule_id, std::nullopt,
           "local rule '" + problem.rule_name + "' skipped: " + problem.message);
  }

  std::vector<core::LocalMessageFacts> retry;
  for (auto& application : evaluation.applications) {
    std::optional<core::ProviderError> failure;
    // Tasks run strictly in order, and progress is not kept per task: when the second of two
    // fails, the first stays done on the server and the retry starts the rule from its first task
    // again.
    for (auto& task : application.tasks) {
      auto done = co_await provider->execute_task(std::move(task));
      if (!done) {
        failure.emplace(std::move(done).error());
        break;  // the rule's later tasks depend on the earlier ones having happened
      }
    }
    if (!failure) {
      auto recorded = co_await writer::store_jobs::record_local_rule_run(
          *store, account_id, application.rule_id, application.message_id);
      // A failed write to the ledger is reported but not owed: the tasks have already happened,
      // and a retry would only repeat them.
      if (!recorded) {
        report(sink, account_id, application.rule_id, application.message_id,
               "local rule '" + application.rule_name +
                   "' applied but its run could not be recorded; it may run again if this "
                   "message syncs again: " +
                   recorded.error().display());
      }
      continue;
    }
    const bool gone = failure->kind() == core::ProviderError::Kind::NotFound;
    report(sink, account_id, application.rule_id, application.message_id,
           "local rule '" + application.rule_name + "' failed on message " +
               application.message_id.text + ": " + failure->text() +
               (gone ? "; the message is gone from the server, so it is not retried"
                     : "; it is retried on the next sync") +
               " \u2014 the message was left in place, later rules still run");
    // One entry per message is enough even when two rules fail on it, because the next pass
    // evaluates all the rules against that entry.
    if (gone || holds_message(retry, application.message_id)) continue;
    // An application carries only the message id, so the facts to keep are looked up in pending.
    for (const auto& f : pending) {
      if (f.message_id == application.message_id) {
        retry.push_back(f);
        break;
      }
    }
  }
  owe_local_rule_retry(account_id, std::move(retry), sink);
}

// Entries already in the backlog win over new ones with the same id, and new ones go to the end,
// so the front is what has waited longest and is dropped first.
void AccountRuntime::owe_local_rule_retry(const std::string& account_id,
                                          std::vector<core::LocalMessageFacts> facts,
                                          const writer::EventSink& sink) {
  for (auto& f : facts) {
    if (!holds_message(local_rule_backlog, f.message_id))
      local_rule_backlog.push_back(std::move(f));
  }
  if (local_rule_backlog.size() <= kLocalRuleBacklogCap) return;
  // With 500 waiting and 3 new ids the size is 503 and excess is 3, so entries 0 to 2 are reported
  // and then erased. Reporting comes first because it reads their ids from the backlog.
  const std::size_t excess = local_rule_backlog.size() - kLocalRuleBacklogCap;
  for (std::size_t i = 0; i < excess; ++i) {
    report(sink, account_id, std::nullopt, local_rule_backlog[i].message_id,
           "local rules could not be applied to this message and more than " +
               std::to_string(kLocalRuleBacklogCap) +
               " messages are waiting; it will not be "
               "retried");
  }
  local_rule_backlog.erase(local_rule_backlog.begin(),
                           local_rule_backlog.begin() + static_cast<std::ptrdiff_t>(excess));
}

}  // namespace orlin::account
