// Account and settings commands answered by the engine.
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

// Answers the commands that add, remove and list mail accounts and that read or change their
// settings. Adding and removing are passed on to the engine, whose effect is returned as it is;
// the other overloads answer through `sink` themselves and return `Handled`. Store work goes to
// the writer as a job and the handler is suspended until it is done, so whatever a reply needs
// from the engine's own account data is copied before that wait.
Engine::Handler::Effect Engine::Handler::operator()(cc::AddAccount c) {
  co_return co_await e.add_account(c.request_id, std::move(c.config), sink);
}

Engine::Handler::Effect Engine::Handler::operator()(cc::RemoveAccount c) {
  co_return co_await e.remove_account(c.request_id, std::move(c.account_id), sink);
}

Engine::Handler::Effect Engine::Handler::operator()(cc::RekeyAccount c) {
  refuse(sink, c.request_id, "rekey_account is served by the daemon read loop");
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::ListAccounts c) {
  std::vector<core::AccountSummary> list;
  for (const auto& [id, summary] : e.accounts_) list.push_back(summary);  // byte order
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.account_id.text);
  // One job reads the sync times of all accounts and returns one result per id, in the order of
  // `ids`, so a failed read does not discard the others.
  auto synced = co_await e.writer_.with_store([ids = std::move(ids)](MailStore& s) {
    std::vector<StoreResult<std::optional<std::int64_t>>> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.push_back(s.last_mail_sync_at_ms(id));
    return out;
  });
  // `synced[i]` belongs to `list[i]` because both follow the order of `ids`. A failed read is only
  // logged: the account is still listed, with the value its summary already had.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (synced[i]) {
      list[i].last_synced_at_ms = *synced[i];
    } else {
      log_line(LogComponent::Engined, "last-synced read failed for " + list[i].account_id.text +
                                          ": " + synced[i].error().display());
    }
  }
  sink.emit(ev::Accounts{c.request_id, std::move(list)});
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::GetSettings c) {
  // This test must stay ahead of the summary lookup, whose result is dereferenced without a check
  // of its own.
  if (!known(c.account_id)) {
    unknown(c.request_id, c.account_id);
    co_return fx::Handled{};
  }
  // Copied before the await: the reply carries the summary of the account as it was asked.
  core::AccountSummary summary = *e.account_summary(c.account_id.text);
  auto settings = co_await e.load_settings(c.account_id.text);
  if (!settings) {
    refuse(sink, c.request_id, "get_settings store error: " + settings.error().display());
    co_return fx::Handled{};
  }
  sink.emit(ev::Settings{c.request_id, c.account_id, std::move(summary), std::move(*settings)});
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::SetSettings c) {
  if (!known(c.account_id)) {
    unknown(c.request_id, c.account_id);
    co_return fx::Handled{};
  }
  // Copied before the await: the reply carries the summary of the account as it was asked.
  core::AccountSummary summary = *e.account_summary(c.account_id.text);
  // The upsert returns the settings that the reply carries, so no second read is needed after the
  // patch.
  auto stored =
      co_await e.writer_.with_store([id = c.account_id.text, patch = std::move(c.patch)](
                                        MailStore& s) { return s.upsert_settings(id, patch); });
  if (!stored) {
    refuse(sink, c.request_id, "set_settings store error: " + stored.error().display());
    co_return fx::Handled{};
  }
  sink.emit(ev::Settings{c.request_id, c.account_id, std::move(summary), std::move(*stored)});
  co_return fx::Handled{};
}

}  // namespace orlin::daemon
