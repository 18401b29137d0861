// Server rules, out-of-office and signature (behind the rules scope), and local rules.
#include <utility>

#include "core/log.h"
#include "core/quarantine.h"
#include "core/rules/local_rule.h"
#include "daemon/engine_handler.h"

namespace orlin::daemon {

using namespace engine_detail;
using store::MailStore;
using store::StoreError;
using store::StoreResult;

// Guards rule commands in two ways. Server rules, out-of-office and signature commands await
// rules_scope_gate, which hands back the account's settings or emits the refusal itself; an empty
// result means the client has its answer, so the overload returns Handled without emitting again.
// Past the gate, the command becomes an effect for the caller. Local rules skip the gate: they
// need a known account, make one store call through the writer and are answered here.
Engine::Handler::Effect Engine::Handler::operator()(cc::ListRules c) {
  if (!co_await e.rules_scope_gate(c.kWireName, c.request_id, c.account_id, sink)) {
    co_return fx::Handled{};
  }
  co_return fx::ListRules{c.request_id, std::move(c.account_id)};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::CreateRule c) {
  // Before any other check: such a rule is refused even for an unknown account.
  if (engine::refuse_unattended_rule(c.request_id, c.rule, sink)) co_return fx::Handled{};
  if (!co_await e.rules_scope_gate(c.kWireName, c.request_id, c.account_id, sink)) {
    co_return fx::Handled{};
  }
  co_return fx::CreateRule{c.request_id, std::move(c.account_id),
                           std::make_unique<core::MailRule>(std::move(c.rule))};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::UpdateRule c) {
  // True means the helper has already emitted the refusal. As it runs before the gate, a rule that
  // deletes mail gets the same answer whatever the account's scope.
  if (engine::refuse_unattended_rule(c.request_id, c.rule, sink)) co_return fx::Handled{};
  if (!co_await e.rules_scope_gate(c.kWireName, c.request_id, c.account_id, sink)) {
    co_return fx::Handled{};
  }
  co_return fx::UpdateRule{c.request_id, std::move(c.account_id), std::move(c.rule_id),
                           std::make_unique<core::MailRule>(std::move(c.rule))};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::DeleteRule c) {
  if (!co_await e.rules_scope_gate(c.kWireName, c.request_id, c.account_id, sink)) {
    co_return fx::Handled{};
  }
  co_return fx::DeleteRule{c.request_id, std::move(c.account_id), std::move(c.rule_id)};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::GetOutOfOffice c) {
  if (!co_await e.rules_scope_gate(c.kWireName, c.request_id, c.account_id, sink)) {
    co_return fx::Handled{};
  }
  co_return fx::GetOutOfOffice{c.request_id, std::move(c.account_id)};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::ApplyOutOfOffice c) {
  // The settings are kept, not just tested, so the scope check and the reply come from one read
  // and cannot disagree.
  auto settings = co_await e.rules_scope_gate(c.kWireName, c.request_id, c.account_id, sink);
  if (!settings) co_return fx::Handled{};
  // The reply to apply is the one stored in the settings the gate just read.
  co_return fx::ApplyOutOfOffice{
      c.request_id, std::move(c.account_id),
      std::make_unique<core::OutOfOffice>(std::move(settings->out_of_office))};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::SetSignature c) {
  if (!co_await e.rules_scope_gate(c.kWireName, c.request_id, c.account_id, sink)) {
    co_return fx::Handled{};
  }
  co_return fx::SetSignature{c.request_id, std::move(c.account_id), std::move(c.identity),
                             std::move(c.html)};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::ListLocalRules c) {
  if (!known(c.account_id)) {
    unknown(c.request_id, c.account_id);
    co_return fx::Handled{};
  }
  // The closure holds its own copy of the id text, because the LocalRules event below still moves
  // from c.account_id.
  auto rules = co_await e.writer_.with_store(
      [id = c.account_id.text](MailStore& s) { return s.list_local_rules(id); });
  // A failed read is a refusal and not an empty list, which would look like an account without
  // rules.
  if (!rules) {
    refuse(sink, c.request_id, "list_local_rules store error: " + rules.error().display());
    co_return fx::Handled{};
  }
  sink.emit(ev::LocalRules{c.request_id, std::move(c.account_id), std::move(*rules)});
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::UpsertLocalRule c) {
  if (!known(c.account_id)) {
    unknown(c.request_id, c.account_id);
    co_return fx::Handled{};
  }
  // Checked before the store is touched, so an invalid rule, such as one with no conditions,
  // causes no store call.
  if (auto valid = core::validate_local_rule(c.rule); !valid) {
    refuse(sink, c.request_id, "upsert_local_rule refused: " + valid.error().text());
    co_return fx::Handled{};
  }
  // The closure takes c.rule over, so it must not be read after this point; validation has to come
  // earlier.
  auto stored =
      co_await e.writer_.with_store([id = c.account_id.text, rule = std::move(c.rule)](
                                        MailStore& s) { return s.upsert_local_rule(id, rule); });
  if (!stored) {
    refuse(sink, c.request_id,
           "upsert_local_rule refused: store error: " + stored.error().display());
    co_return fx::Handled{};
  }
  succeed(sink, c.request_id);
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::DeleteLocalRule c) {
  if (!known(c.account_id)) {
    unknown(c.request_id, c.account_id);
    co_return fx::Handled{};
  }
  // The result has three outcomes: an error when the store failed, false when this account has no
  // rule with that id, and true when it was deleted.
  auto deleted =
      co_await e.writer_.with_store([id = c.account_id.text, rule_id = c.rule_id](MailStore& s) {
        return s.delete_local_rule(id, rule_id);
      });
  // The error has to be ruled out first, since *deleted may be read only when a value is there.
  if (!deleted) {
    refuse(sink, c.request_id, "delete_local_rule store error: " + deleted.error().display());
  } else if (!*deleted) {
    refuse(sink, c.request_id,
           "delete_local_rule: no local rule " + std::to_string(c.rule_id) + " for this account");
  } else {
    succeed(sink, c.request_id);
  }
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::ReorderLocalRules c) {
  if (!known(c.account_id)) {
    unknown(c.request_id, c.account_id);
    co_return fx::Handled{};
  }
  // The whole order goes to the store in one call, and the store judges the ids. If it turns the
  // list down, for instance with a conflict because the ids do not match the account's rules, its
  // own text reaches the client and no success is sent.
  auto done =
      co_await e.writer_.with_store([id = c.account_id.text, ids = std::move(c.rule_ids)](
                                        MailStore& s) { return s.reorder_local_rules(id, ids); });
  if (!done) {
    refuse(sink, c.request_id, "reorder_local_rules refused: " + done.error().display());
  } else {
    succeed(sink, c.request_id);
  }
  co_return fx::Handled{};
}

}  // namespace orlin::daemon
