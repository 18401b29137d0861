#include "daemon/engine.h"

#include <utility>

#include "core/log.h"
#include "core/quarantine.h"
#include "core/rules/local_rule.h"
#include "core/text.h"

namespace orlin::daemon {

namespace asio = boost::asio;
namespace cc = core::client_command;
namespace ev = core::engine_event;
namespace fx = dispatch_effect;
using store::MailStore;
using store::StoreError;
using store::StoreResult;

namespace {

void refuse(const EventSink& sink, std::uint64_t request_id, std::string text) {
  sink.emit(ev::TaskResult{request_id, false, std::move(text)});
}

void succeed(const EventSink& sink, std::uint64_t request_id) {
  sink.emit(ev::TaskResult{request_id, true, std::nullopt});
}

bool is_blank(std::string_view s) { return core::trim_white_space(s).empty(); }

// The kind of a stored account: a shared mailbox is addressed as "owner::mailbox".
core::MailboxKind kind_of(std::string_view account_id) {
  return account_id.find("::") != std::string_view::npos ? core::MailboxKind::Shared
                                                         : core::MailboxKind::Primary;
}

core::CalendarAccountWire account_wire(const store::CalendarAccountRecord& r) {
  return core::CalendarAccountWire{r.account_id, r.provider, r.write_enabled, r.email,
                                   r.display_name};
}

}  // namespace

// ---------------------------------------------------------------------------------------

namespace engine {

core::EngineEvent unknown_account_result(std::uint64_t request_id, std::string_view account_id) {
  return ev::TaskResult{request_id, false, "unknown account: " + std::string(account_id)};
}

void emit_contacts_changed(const EventSink& sink, std::vector<std::string> account_ids) {
  for (auto& id : account_ids) sink.emit(ev::ContactsChanged{core::AccountId{std::move(id)}});
}

std::string redact_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('"', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    out.append("\"\u2026\"");
    const auto close = text.find('"', open + 1);
    if (close == std::string_view::npos) break;  // unclosed: the rest goes too
    i = close + 1;
  }
  return out;
}

}  // namespace engine

namespace {

class CredentialsTrustReader final : public AccountTrustReader {
 public:
  AccountTrustPtr default_trust() const override { return std::make_shared<const AccountTrust>(); }
  Result<AccountTrustPtr, TrustRefusal> read(const core::json::Value& trust) const override {
    auto read = auth::read_account_trust(trust);
    if (read) return std::move(*read);
    const auto kind = read.error().kind == auth::TrustReadFailure::Kind::Malformed
                          ? TrustRefusal::Kind::Malformed
                          : TrustRefusal::Kind::Invalid;
    return fail(TrustRefusal{kind, std::move(read.error().text)});
  }
};

}  // namespace

std::shared_ptr<const AccountTrustReader> credentials_trust_reader() {
  return std::make_shared<const CredentialsTrustReader>();
}

namespace engine {

Result<AccountTrustPtr, std::string> account_trust(const core::AccountConfig& config,
                                                   const AccountTrustReader* reader) {
  if (!config.trust || config.trust->is_null()) {
    return reader ? reader->default_trust() : AccountTrustPtr{};
  }
  const std::string prefix = "the TLS trust settings for " + config.email;
  constexpr std::string_view kSuffix = ") \u2014 the account was refused";
  if (!reader) {
    return fail(prefix + " are invalid (TLS trust settings cannot be checked by this daemon" +
                std::string(kSuffix));
  }
  auto read = reader->read(*config.trust);
  if (read) return std::move(*read);
  switch (read.error().kind) {
    case TrustRefusal::Kind::Malformed:
      return fail(prefix + " are malformed (" + redact_quoted(read.error().text) +
                  std::string(kSuffix));
    case TrustRefusal::Kind::Invalid:
      return fail(prefix + " are invalid (" + read.error().text + std::string(kSuffix));
  }
  return fail(prefix + " are invalid (" + read.error().text + std::string(kSuffix));
}

bool refuse_untrusted_config(std::uint64_t request_id, const core::AccountConfig& config,
                             const AccountTrustReader* reader, const EventSink& sink) {
  auto trust = account_trust(config, reader);
  if (trust) return false;
  refuse(sink, request_id, "add_account: " + trust.error());
  return true;
}

bool refuse_unattended_rule(std::uint64_t request_id, const core::MailRule& rule,
                            const EventSink& sink) {
  auto refusal = core::provider_rule_refusal(rule);
  if (!refusal) return false;
  refuse(sink, request_id, std::move(*refusal));
  return true;
}

bool is_provider_managed(std::string_view config_json) {
  auto parsed = core::json::parse(config_json);
  if (!parsed) return false;
  const auto* object = parsed->as_object();
  if (!object) return false;
  const core::json::Value* managed_by = nullptr;
  for (const auto& m : *object) {
    if (m.key == "managed_by") managed_by = &m.value;  // the last one counts
  }
  const auto* text = managed_by ? managed_by->as_string() : nullptr;
  return text && *text == "provider_sidecar";
}

}  // namespace engine

// ---------------------------------------------------------------------------------------

Engine::Engine(SharedStore store, EngineServices services,
               std::map<std::string, core::AccountSummary> accounts)
    : writer_(std::move(store), std::move(services.pool)),
      clock_(services.clock),
      accounts_(std::move(accounts)),
      calendar_probe_(std::move(services.calendar_probe)),
      calendar_(std::move(services.calendar)),
      trust_(std::move(services.trust)) {}

asio::awaitable<StoreResult<std::unique_ptr<Engine>>> Engine::open(std::unique_ptr<MailStore> store,
                                                                   EngineServices services) {
  auto shared = std::make_shared<GuardedStore>(std::move(store));
  StoreWriter writer(shared, services.pool);
  auto rows = co_await writer.with_store([](MailStore& s) { return s.list_accounts(); });
  if (!rows) co_return fail(std::move(rows).error());
  std::map<std::string, core::AccountSummary> accounts;
  for (auto& row : *rows) {
    core::AccountSummary summary;
    summary.account_id = core::AccountId{row.account_id};
    summary.email = std::move(row.email);
    summary.display_name = std::move(row.display_name);
    summary.kind = kind_of(row.account_id);
    // A later row with the same id replaces an earlier one.
    accounts.insert_or_assign(std::move(row.account_id), std::move(summary));
  }
  co_return std::unique_ptr<Engine>(
      new Engine(std::move(shared), std::move(services), std::move(accounts)));
}

std::int64_t Engine::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             clock_->wall_now().time_since_epoch())
      .count();
}

std::vector<std::string> Engine::account_ids() const {
  std::vector<std::string> ids;
  ids.reserve(accounts_.size());
  for (const auto& [id, summary] : accounts_) ids.push_back(id);
  return ids;  // the map keeps them in byte order
}

bool Engine::has_account(std::string_view account_id) const {
  return accounts_.find(std::string(account_id)) != accounts_.end();
}

const core::AccountSummary* Engine::account_summary(std::string_view account_id) const {
  auto it = accounts_.find(std::string(account_id));
  return it == accounts_.end() ? nullptr : &it->second;
}

bool Engine::forget_account(std::string_view account_id, const EventSink& sink) {
  if (accounts_.erase(std::string(account_id)) == 0) return false;
  sink.emit(ev::AccountState{core::AccountId{std::string(account_id)},
                             core::account_lifecycle::Removed{}});
  return true;
}

asio::awaitable<StoreResult<core::AccountSettings>> Engine::load_settings(
    std::string account_id) const {
  co_return co_await writer_.with_store(
      [account_id = std::move(account_id)](MailStore& s) { return s.get_settings(account_id); });
}

// ---------------------------------------------------------------------------------------
// Gates.

asio::awaitable<std::optional<core::AccountSettings>> Engine::rules_scope_gate(
    std::string_view command, std::uint64_t request_id, const core::AccountId& account_id,
    const EventSink& sink) {
  if (!has_account(account_id.text)) {
    sink.emit(engine::unknown_account_result(request_id, account_id.text));
    co_return std::nullopt;
  }
  auto settings = co_await load_settings(account_id.text);
  if (!settings) {
    // Unreadable settings cannot prove the grant; the host hears why, not a wrong reason.
    refuse(sink, request_id, std::string(command) + " store error: " + settings.error().display());
    co_return std::nullopt;
  }
  if (!settings->rules_scope_granted) {
    refuse(sink, request_id, std::string(engine::kRulesScopeRefusal));
    co_return std::nullopt;
  }
  co_return std::move(*settings);
}

DispatchEffect Engine::dispatch_execute_task(std::uint64_t request_id, core::AccountId account_id,
                                             core::MailTask task, const EventSink& sink) {
  if (const auto* send = std::get_if<core::mail_task::SendDraft>(&task)) {
    if (is_blank(send->intent)) {
      refuse(sink, request_id, std::string(engine::kMissingIntentRefusal));
      return fx::Handled{};
    }
  }
  if (!has_account(account_id.text)) {
    sink.emit(engine::unknown_account_result(request_id, account_id.text));
    return fx::Handled{};
  }
  return fx::ExecuteTask{request_id, std::move(account_id), std::move(task)};
}

// ---------------------------------------------------------------------------------------
// Per-command handling. Each overload owns its command.

struct Engine::Handler {
  Engine& e;
  const EventSink& sink;

  using Effect = asio::awaitable<DispatchEffect>;

  bool known(const core::AccountId& id) const { return e.has_account(id.text); }
  void unknown(std::uint64_t request_id, const core::AccountId& id) const {
    sink.emit(engine::unknown_account_result(request_id, id.text));
  }

  // ---- routed to account tasks ----

  Effect operator()(cc::ListThreads c) {
    if (!known(c.account_id)) {
      unknown(c.request_id, c.account_id);
      co_return fx::Handled{};
    }
    co_return fx::ListThreads{c.request_id, std::move(c.account_id), std::move(c.folder), c.offset,
                              c.limit};
  }

  Effect operator()(cc::FetchThread c) {
    if (c.account_id) {
      co_return fx::FetchThread{c.request_id, std::move(c.account_id), std::move(c.thread_id)};
    }
    // The one known account whose store holds the thread; none when zero or several do.
    auto holder =
        co_await e.writer_.with_store([ids = e.account_ids(), thread = c.thread_id](MailStore& s) {
          std::optional<std::string> found;
          int holders = 0;
          for (const auto& id : ids) {
            auto headers = s.thread_headers(id, {thread});
            if (!headers || headers->empty()) continue;  // a failed read holds nothing
            if (++holders == 2) return std::optional<std::string>();
            found = id;
          }
          return found;
        });
    std::optional<core::AccountId> account;
    if (holder) account = core::AccountId{std::move(*holder)};
    co_return fx::FetchThread{c.request_id, std::move(account), std::move(c.thread_id)};
  }

  Effect operator()(cc::FetchMessage c) {
    co_return fx::FetchMessage{c.request_id, std::move(c.message_id)};
  }

  Effect operator()(cc::ExecuteTask c) {
    co_return e.dispatch_execute_task(c.request_id, std::move(c.account_id), std::move(c.task),
                                      sink);
  }

  Effect operator()(cc::ExecuteAutomatedTask c) {
    if (std::holds_alternative<core::mail_task::SendDraft>(c.task)) {
      refuse(sink, c.request_id, std::string(engine::kAutomatedSendRefusal));
      co_return fx::Handled{};
    }
    if (auto refusal = core::automated_task_refusal(c.task)) {
      refuse(sink, c.request_id, std::move(*refusal));
      co_return fx::Handled{};
    }
    co_return e.dispatch_execute_task(c.request_id, std::move(c.account_id), std::move(c.task),
                                      sink);
  }

  Effect operator()(cc::Search c) {
    if (!known(c.account_id)) {
      unknown(c.request_id, c.account_id);
      co_return fx::Handled{};
    }
    co_return fx::Search{c.request_id, std::move(c.account_id), std::move(c.query)};
  }

  Effect operator()(cc::Reconnect c) {
    if (!e.has_account(c.account_id)) {
      sink.emit(ev::Error{"reconnect: unknown account " + c.account_id});
      co_return fx::Handled{};
    }
    co_return fx::Reconnect{core::AccountId{std::move(c.account_id)}};
  }

  Effect operator()(cc::WakeAccount c) {
    if (!e.has_account(c.account_id)) {
      sink.emit(ev::Error{"wake_account: unknown account " + c.account_id});
      co_return fx::Handled{};
    }
    co_return fx::Wake{core::AccountId{std::move(c.account_id)}};
  }

  Effect operator()(cc::TestAccount c) {
    co_return fx::TestAccount{c.request_id,
                              std::make_unique<core::AccountConfig>(std::move(c.config))};
  }

  Effect operator()(cc::FetchAttachment c) {
    if (!known(c.account_id)) {
      ev::AttachmentResult r;
      r.request_id = c.request_id;
      r.error = "unknown account: " + c.account_id.text;
      sink.emit(std::move(r));
      co_return fx::Handled{};
    }
    co_return fx::FetchAttachment{c.request_id, std::move(c.account_id), std::move(c.message_id),
                                  std::move(c.attachment_id)};
  }

  Effect operator()(cc::ExtractAttachment c) {
    if (!known(c.account_id)) {
      ev::AttachmentResult r;
      r.request_id = c.request_id;
      r.error = "unknown account: " + c.account_id.text;
      sink.emit(std::move(r));
      co_return fx::Handled{};
    }
    co_return fx::ExtractAttachment{c.request_id, std::move(c.account_id), std::move(c.message_id),
                                    c.index, c.part};
  }

  Effect operator()(cc::ExportRawMessage c) {
    if (!known(c.account_id)) {
      ev::RawMessageResult r;
      r.request_id = c.request_id;
      r.error = "unknown account: " + c.account_id.text;
      sink.emit(std::move(r));
      co_return fx::Handled{};
    }
    co_return fx::ExportRawMessage{c.request_id, std::move(c.account_id), std::move(c.message_id)};
  }

  Effect operator()(cc::StartImport c) {
    if (!known(c.account_id)) {
      unknown(c.request_id, c.account_id);
      co_return fx::Handled{};
    }
    if (is_blank(c.source)) {
      refuse(sink, c.request_id, "start_import requires a non-empty source path");
      co_return fx::Handled{};
    }
    co_return fx::StartImport{c.request_id, std::move(c.account_id), std::move(c.source)};
  }

  Effect operator()(cc::CancelImport c) {
    if (!known(c.account_id)) {
      unknown(c.request_id, c.account_id);
      co_return fx::Handled{};
    }
    co_return fx::CancelImport{c.request_id, std::move(c.account_id)};
  }

  // ---- server rules, out-of-office, signature: behind the rules scope ----

  Effect operator()(cc::ListRules c) {
    if (!co_await e.rules_scope_gate(c.kWireName, c.request_id, c.account_id, sink)) {
      co_return fx::Handled{};
    }
    co_return fx::ListRules{c.request_id, std::move(c.account_id)};
  }

  Effect operator()(cc::CreateRule c) {
    // Before any other check: such a rule is refused even for an unknown account.
    if (engine::refuse_unattended_rule(c.request_id, c.rule, sink)) co_return fx::Handled{};
    if (!co_await e.rules_scope_gate(c.kWireName, c.request_id, c.account_id, sink)) {
      co_return fx::Handled{};
    }
    co_return fx::CreateRule{c.request_id, std::move(c.account_id),
                             std::make_unique<core::MailRule>(std::move(c.rule))};
  }

  Effect operator()(cc::UpdateRule c) {
    if (engine::refuse_unattended_rule(c.request_id, c.rule, sink)) co_return fx::Handled{};
    if (!co_await e.rules_scope_gate(c.kWireName, c.request_id, c.account_id, sink)) {
      co_return fx::Handled{};
    }
    co_return fx::UpdateRule{c.request_id, std::move(c.account_id), std::move(c.rule_id),
                             std::make_unique<core::MailRule>(std::move(c.rule))};
  }

  Effect operator()(cc::DeleteRule c) {
    if (!co_await e.rules_scope_gate(c.kWireName, c.request_id, c.account_id, sink)) {
      co_return fx::Handled{};
    }
    co_return fx::DeleteRule{c.request_id, std::move(c.account_id), std::move(c.rule_id)};
  }

  Effect operator()(cc::GetOutOfOffice c) {
    if (!co_await e.rules_scope_gate(c.kWireName, c.request_id, c.account_id, sink)) {
      co_return fx::Handled{};
    }
    co_return fx::GetOutOfOffice{c.request_id, std::move(c.account_id)};
  }

  Effect operator()(cc::ApplyOutOfOffice c) {
    auto settings = co_await e.rules_scope_gate(c.kWireName, c.request_id, c.account_id, sink);
    if (!settings) co_return fx::Handled{};
    // The reply to apply is the one stored in the settings the gate just read.
    co_return fx::ApplyOutOfOffice{
        c.request_id, std::move(c.account_id),
        std::make_unique<core::OutOfOffice>(std::move(settings->out_of_office))};
  }

  Effect operator()(cc::SetSignature c) {
    if (!co_await e.rules_scope_gate(c.kWireName, c.request_id, c.account_id, sink)) {
      co_return fx::Handled{};
    }
    co_return fx::SetSignature{c.request_id, std::move(c.account_id), std::move(c.identity),
                               std::move(c.html)};
  }

  // ---- accounts and settings ----

  Effect operator()(cc::AddAccount c) {
    co_return co_await e.add_account(c.request_id, std::move(c.config), sink);
  }

  Effect operator()(cc::RemoveAccount c) {
    co_return co_await e.remove_account(c.request_id, std::move(c.account_id), sink);
  }

  Effect operator()(cc::RekeyAccount c) {
    refuse(sink, c.request_id, "rekey_account is served by the daemon read loop");
    co_return fx::Handled{};
  }

  Effect operator()(cc::ListAccounts c) {
    std::vector<core::AccountSummary> list;
    for (const auto& [id, summary] : e.accounts_) list.push_back(summary);  // byte order
    std::vector<std::string> ids;
    for (const auto& s : list) ids.push_back(s.account_id.text);
    auto synced = co_await e.writer_.with_store([ids = std::move(ids)](MailStore& s) {
      std::vector<StoreResult<std::optional<std::int64_t>>> out;
      out.reserve(ids.size());
      for (const auto& id : ids) out.push_back(s.last_mail_sync_at_ms(id));
      return out;
    });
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

  Effect operator()(cc::GetSettings c) {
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

  Effect operator()(cc::SetSettings c) {
    if (!known(c.account_id)) {
      unknown(c.request_id, c.account_id);
      co_return fx::Handled{};
    }
    // Copied before the await: the reply carries the summary of the account as it was asked.
    core::AccountSummary summary = *e.account_summary(c.account_id.text);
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

  // ---- local rules ----

  Effect operator()(cc::ListLocalRules c) {
    if (!known(c.account_id)) {
      unknown(c.request_id, c.account_id);
      co_return fx::Handled{};
    }
    auto rules = co_await e.writer_.with_store(
        [id = c.account_id.text](MailStore& s) { return s.list_local_rules(id); });
    if (!rules) {
      refuse(sink, c.request_id, "list_local_rules store error: " + rules.error().display());
      co_return fx::Handled{};
    }
    sink.emit(ev::LocalRules{c.request_id, std::move(c.account_id), std::move(*rules)});
    co_return fx::Handled{};
  }

  Effect operator()(cc::UpsertLocalRule c) {
    if (!known(c.account_id)) {
      unknown(c.request_id, c.account_id);
      co_return fx::Handled{};
    }
    if (auto valid = core::validate_local_rule(c.rule); !valid) {
      refuse(sink, c.request_id, "upsert_local_rule refused: " + valid.error().text());
      co_return fx::Handled{};
    }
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

  Effect operator()(cc::DeleteLocalRule c) {
    if (!known(c.account_id)) {
      unknown(c.request_id, c.account_id);
      co_return fx::Handled{};
    }
    auto deleted =
        co_await e.writer_.with_store([id = c.account_id.text, rule_id = c.rule_id](MailStore& s) {
          return s.delete_local_rule(id, rule_id);
        });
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

  Effect operator()(cc::ReorderLocalRules c) {
    if (!known(c.account_id)) {
      unknown(c.request_id, c.account_id);
      co_return fx::Handled{};
    }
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

  // ---- contacts (any account id; not checked against the registry) ----

  Effect operator()(cc::QueryContacts c) {
    std::optional<std::string> account;
    if (c.account_id) account = std::move(c.account_id->text);
    // The first row of the table that matches decides the one store call.
    auto found = co_await e.writer_.with_store(
        [account = std::move(account), prefix = std::move(c.prefix), email = std::move(c.email),
         limit = c.limit](MailStore& s) -> StoreResult<std::vector<core::Contact>> {
          if (email && account) {
            auto one = s.get_contact_by_email(*account, core::ascii_lower(*email));
            if (!one) return fail(std::move(one).error());
            std::vector<core::Contact> list;
            if (*one) list.push_back(std::move(**one));
            return list;
          }
          if (email) return s.search_contacts(std::nullopt, *email, limit);
          if (prefix && !prefix->empty()) return s.search_contacts(account, *prefix, limit);
          if (account) return s.list_contacts(*account, limit);
          return s.search_contacts(std::nullopt, "", limit);
        });
    if (!found) {
      refuse(sink, c.request_id, "query_contacts: " + found.error().display());
      co_return fx::Handled{};
    }
    sink.emit(ev::Contacts{c.request_id, std::move(*found)});
    co_return fx::Handled{};
  }

  Effect operator()(cc::UpsertContact c) {
    if (is_blank(c.contact.contact_id) || is_blank(c.contact.account_id.text)) {
      refuse(sink, c.request_id, "upsert_contact: contact_id and account_id are required");
      co_return fx::Handled{};
    }
    // The write and the drain share one hold of the lock: no other writer's change is
    // reported under this request, and none is lost.
    auto drained = co_await e.writer_.with_store(
        [contact = std::move(c.contact)](MailStore& s) -> StoreResult<std::vector<std::string>> {
          auto written = s.upsert_contact(contact);
          if (!written) return fail(std::move(written).error());
          return s.drain_contacts_changed();
        });
    if (!drained) {
      refuse(sink, c.request_id, "upsert_contact: " + drained.error().display());
      co_return fx::Handled{};
    }
    succeed(sink, c.request_id);
    engine::emit_contacts_changed(sink, std::move(*drained));
    co_return fx::Handled{};
  }

  Effect operator()(cc::DeleteContact c) {
    if (is_blank(c.contact_id) || is_blank(c.account_id.text)) {
      refuse(sink, c.request_id, "delete_contact: contact_id and account_id are required");
      co_return fx::Handled{};
    }
    auto drained = co_await e.writer_.with_store(
        [account = c.account_id.text, contact = c.contact_id](
            MailStore& s) -> StoreResult<std::optional<std::vector<std::string>>> {
          auto deleted = s.delete_contact(account, contact);
          if (!deleted) return fail(std::move(deleted).error());
          if (!*deleted) return std::optional<std::vector<std::string>>();
          return std::optional(s.drain_contacts_changed());
        });
    if (!drained) {
      refuse(sink, c.request_id, "delete_contact: " + drained.error().display());
    } else if (!*drained) {
      refuse(sink, c.request_id, "delete_contact: no contact with that id in this account");
    } else {
      succeed(sink, c.request_id);
      engine::emit_contacts_changed(sink, std::move(**drained));
    }
    co_return fx::Handled{};
  }

  // ---- calendar ----

  Effect operator()(cc::ListCalendarEvents c) {
    if (!e.calendar_) {
      sink.emit(ev::CalendarEvents{c.request_id, {}, std::string(engine::kCalendarUnavailable)});
      co_return fx::Handled{};
    }
    std::optional<std::int64_t> since, until;
    if (c.since) since = e.calendar_->parse_rfc3339_ms(*c.since);
    if (c.until) until = e.calendar_->parse_rfc3339_ms(*c.until);
    const std::uint32_t limit = c.limit == 0 ? engine::kDefaultCalendarLimit : c.limit;
    auto rows = co_await e.writer_.with_store(
        [account = std::move(c.account_id), since, until](MailStore& s) {
          return s.list_calendar_events(account, since, until);
        });
    if (!rows) {
      sink.emit(ev::CalendarEvents{c.request_id, {}, rows.error().display()});
      co_return fx::Handled{};
    }
    auto events = e.calendar_->expand_calendar_rows(*rows, since, until, limit);
    if (!events) {
      sink.emit(ev::CalendarEvents{c.request_id, {}, std::move(events).error()});
    } else {
      sink.emit(ev::CalendarEvents{c.request_id, std::move(*events), std::nullopt});
    }
    co_return fx::Handled{};
  }

  Effect operator()(cc::FetchCalendarEvent c) {
    if (!e.calendar_) {
      sink.emit(ev::CalendarEventResult{c.request_id, std::nullopt,
                                        std::string(engine::kCalendarUnavailable)});
      co_return fx::Handled{};
    }
    auto row = co_await e.writer_.with_store(
        [account = std::move(c.account_id), event = std::move(c.event_id)](MailStore& s) {
          return s.get_calendar_event(account, event);
        });
    if (!row) {
      sink.emit(ev::CalendarEventResult{c.request_id, std::nullopt, row.error().display()});
    } else if (!*row) {
      sink.emit(ev::CalendarEventResult{c.request_id, std::nullopt, "not found"});
    } else if (auto wire = e.calendar_->cal_row_to_wire(**row); !wire) {
      sink.emit(ev::CalendarEventResult{c.request_id, std::nullopt, std::move(wire).error()});
    } else {
      sink.emit(ev::CalendarEventResult{c.request_id, std::move(*wire), std::nullopt});
    }
    co_return fx::Handled{};
  }

  Effect operator()(cc::MeetingBrief c) {
    if (!e.calendar_) {
      sink.emit(
          ev::MeetingBriefResult{c.request_id, {}, std::string(engine::kCalendarUnavailable)});
      co_return fx::Handled{};
    }
    auto brief = co_await e.writer_.with_store(
        [calendar = e.calendar_, account = std::move(c.account_id), event = std::move(c.event_id),
         query = std::move(c.query)](MailStore& s) {
          return calendar->build_meeting_brief(s, account, event, query);
        });
    if (!brief) {
      sink.emit(ev::MeetingBriefResult{c.request_id, {}, std::move(brief).error()});
    } else {
      sink.emit(ev::MeetingBriefResult{c.request_id, std::move(*brief), std::nullopt});
    }
    co_return fx::Handled{};
  }

  Effect operator()(cc::ListCalendarAccounts c) {
    auto rows =
        co_await e.writer_.with_store([](MailStore& s) { return s.list_calendar_accounts(); });
    if (!rows) {
      refuse(sink, c.request_id, "list_calendar_accounts: " + rows.error().display());
      co_return fx::Handled{};
    }
    std::vector<core::CalendarAccountWire> accounts;
    for (const auto& r : *rows) accounts.push_back(account_wire(r));
    sink.emit(ev::CalendarAccounts{c.request_id, std::move(accounts)});
    co_return fx::Handled{};
  }

  Effect operator()(cc::UpsertCalendarAccount c) {
    if (c.credential) {
      refuse(sink, c.request_id,
             "upsert_calendar_account: a credential must be verified before it is saved (use the "
             "async dispatcher)");
      co_return fx::Handled{};
    }
    auto record =
        co_await e.calendar_account_record(std::move(c.account), std::move(c.config_json));
    if (!record) {
      refuse(sink, c.request_id, std::move(record).error());
      co_return fx::Handled{};
    }
    co_return co_await e.commit_calendar_account(c.request_id, std::move(*record), std::nullopt,
                                                 sink);
  }

  Effect operator()(cc::RemoveCalendarAccount c) {
    co_return co_await e.remove_calendar_account(c.request_id, std::move(c.account_id), sink);
  }

  Effect operator()(cc::CreateCalendarEvent c) {
    co_return co_await prepare_write(c.request_id, std::move(c.account_id), std::move(c.event),
                                     std::move(c.intent), false);
  }

  Effect operator()(cc::UpdateCalendarEvent c) {
    // The command's ids win over whatever the host put inside the event.
    c.event.event_id = c.event_id;
    c.event.account_id = c.account_id;
    co_return co_await prepare_write(c.request_id, std::move(c.account_id), std::move(c.event),
                                     std::move(c.intent), true);
  }

  Effect prepare_write(std::uint64_t request_id, std::string account_id,
                       core::CalendarEventWire event, std::string intent, bool is_update) {
    if (!e.calendar_) {
      refuse(sink, request_id, std::string(engine::kCalendarUnavailable));
      co_return fx::Handled{};
    }
    auto credential = credential_of(account_id);  // before the id is moved into the job
    auto prepared = co_await e.writer_.with_store(
        [calendar = e.calendar_, credential = std::move(credential),
         account_id = std::move(account_id), event = std::move(event), intent = std::move(intent),
         is_update](MailStore& s) mutable {
          return calendar->calendar_write_prepare(s, credential, account_id, std::move(event),
                                                  intent, is_update);
        });
    if (!prepared) {
      refuse(sink, request_id, std::move(prepared).error());
      co_return fx::Handled{};
    }
    co_return fx::CalendarWrite{request_id, std::move(*prepared)};
  }

  Effect operator()(cc::DeleteCalendarEvent c) {
    if (!e.calendar_) {
      refuse(sink, c.request_id, std::string(engine::kCalendarUnavailable));
      co_return fx::Handled{};
    }
    // Read before the id is moved into the job (the order in which a lambda's captures are
    // initialised is not specified).
    auto credential = credential_of(c.account_id);
    auto prepared = co_await e.writer_.with_store(
        [calendar = e.calendar_, credential = std::move(credential),
         account_id = std::move(c.account_id), event_id = std::move(c.event_id),
         etag = std::move(c.etag), intent = std::move(c.intent)](MailStore& s) {
          return calendar->calendar_delete_prepare(s, credential, account_id, event_id, etag,
                                                   intent);
        });
    if (!prepared) {
      refuse(sink, c.request_id, std::move(prepared).error());
      co_return fx::Handled{};
    }
    co_return fx::CalendarDelete{c.request_id, std::move(*prepared)};
  }

  std::optional<core::CalendarCredential> credential_of(const std::string& account_id) const {
    auto it = e.calendar_credentials_.find(account_id);
    if (it == e.calendar_credentials_.end()) return std::nullopt;
    return it->second;
  }

  // ---- served by the read loop before the engine is asked ----

  Effect served_elsewhere(std::uint64_t request_id, std::string text) {
    refuse(sink, request_id, std::move(text));
    co_return fx::Handled{};
  }

  Effect operator()(cc::SetPushRelayCredential c) {
    return served_elsewhere(c.request_id, "cloud push is handled by the daemon read loop");
  }
  Effect operator()(cc::StartCloudPush c) {
    return served_elsewhere(c.request_id, "cloud push is handled by the daemon read loop");
  }
  Effect operator()(cc::StopCloudPush c) {
    return served_elsewhere(c.request_id, "cloud push is handled by the daemon read loop");
  }
  Effect operator()(cc::CloudPushLifecycle c) {
    return served_elsewhere(c.request_id, "cloud push is handled by the daemon read loop");
  }
  Effect operator()(cc::ExportMbox c) {
    return served_elsewhere(c.request_id, "export is served by the daemon read loop");
  }

  Effect operator()(cc::ListAttachments c) {
    ev::AttachmentIndexPage page;
    page.request_id = c.request_id;
    page.reason = "the attachment index is served by the daemon read loop";
    sink.emit(std::move(page));
    co_return fx::Handled{};
  }

  Effect operator()(cc::ListSnoozed c) {
    sink.emit(ev::Snoozed{c.request_id, {}, "list_snoozed is served by the daemon read loop"});
    co_return fx::Handled{};
  }

  Effect operator()(cc::ListLabelCatalog c) {
    sink.emit(ev::LabelCatalog{c.request_id, std::nullopt,
                               "list_label_catalog is served by the daemon read loop"});
    co_return fx::Handled{};
  }

  Effect operator()(cc::ProbeStoreWrite c) {
    sink.emit(ev::StoreWriteProbe{c.request_id, false, 0,
                                  "the write probe is served by the daemon read loop"});
    co_return fx::Handled{};
  }

  Effect operator()(cc::SearchLocal c) {
    core::SearchMeta meta;
    meta.status = core::SearchStatus::Unavailable;
    meta.source = "local_fts";
    meta.query = std::move(c.query);
    meta.hits = 0;
    meta.answered_at_ms = e.now_ms();
    meta.error = "local search is served by the daemon read loop";
    sink.emit(ev::LocalSearchResults{c.request_id, std::move(meta), {}});
    co_return fx::Handled{};
  }

  Effect operator()(cc::QueryEvidence c) {
    sink.emit(ev::EvidenceResults{
        c.request_id, false, "evidence queries are served by the daemon read loop", std::nullopt});
    co_return fx::Handled{};
  }

  Effect operator()(cc::GetMessageTimeline c) {
    sink.emit(ev::MessageTimelineResult{
        c.request_id, false, "message timelines are served by the daemon read loop", std::nullopt});
    co_return fx::Handled{};
  }

  // ---- nothing to answer here ----

  Effect ignored() { co_return fx::Handled{}; }
  Effect operator()(cc::ProvideToken) { return ignored(); }
  Effect operator()(cc::BeginStandaloneOAuth) { return ignored(); }
  Effect operator()(cc::ProvideStoredOAuthTokens) { return ignored(); }
  Effect operator()(cc::SetAppActivity) { return ignored(); }
  Effect operator()(cc::SetSyncFrequency) { return ignored(); }
  Effect operator()(cc::NetworkChanged) { return ignored(); }
  Effect operator()(cc::DismissOfflineOp) { return ignored(); }
  Effect operator()(cc::ListOfflineOps) { return ignored(); }
  Effect operator()(cc::ResolveSendSubmission) { return ignored(); }
  Effect operator()(cc::ScheduleSend) { return ignored(); }
  Effect operator()(cc::CancelScheduledSend) { return ignored(); }
  Effect operator()(cc::ListScheduledSends) { return ignored(); }
  Effect operator()(cc::GetScheduledSend) { return ignored(); }
  Effect operator()(cc::PreviewSendSubmission) { return ignored(); }
};

asio::awaitable<DispatchEffect> Engine::dispatch(core::ClientCommand command,
                                                 const EventSink& sink) {
  Handler handler{*this, sink};
  co_return co_await std::visit([&handler](auto&& c) { return handler(std::move(c)); },
                                std::move(command));
}

asio::awaitable<DispatchEffect> Engine::dispatch_async(core::ClientCommand command,
                                                       const EventSink& sink) {
  if (auto* add = std::get_if<cc::AddAccount>(&command)) {
    co_return co_await add_account(add->request_id, std::move(add->config), sink);
  }
  if (auto* remove = std::get_if<cc::RemoveAccount>(&command)) {
    co_return co_await remove_account(remove->request_id, std::move(remove->account_id), sink);
  }
  if (auto* upsert = std::get_if<cc::UpsertCalendarAccount>(&command);
      upsert && upsert->credential) {
    co_return co_await upsert_calendar_account_probed(
        upsert->request_id, std::move(upsert->account), std::move(upsert->config_json),
        std::move(*upsert->credential), sink);
  }
  co_return co_await dispatch(std::move(command), sink);
}

// ---------------------------------------------------------------------------------------
// Account changes.

asio::awaitable<DispatchEffect> Engine::add_account(std::uint64_t request_id,
                                                    core::AccountConfig config,
                                                    const EventSink& sink) {
  if (engine::refuse_untrusted_config(request_id, config, trust_.get(), sink)) {
    co_return fx::Handled{};
  }
  core::AccountSummary summary = config.summary();
  store::AccountRecord row{summary.account_id.text, summary.email, summary.display_name, now_ms()};
  auto written = co_await writer_.with_store(
      [row = std::move(row)](MailStore& s) { return s.upsert_account(row); });
  co_return finish_add_account(request_id, std::move(config), std::move(summary), written, sink);
}

DispatchEffect Engine::finish_add_account(std::uint64_t request_id, core::AccountConfig config,
                                          core::AccountSummary summary,
                                          const StoreResult<void>& written, const EventSink& sink) {
  if (!written) {
    refuse(sink, request_id, "add_account: " + written.error().display());
    return fx::Handled{};
  }
  accounts_.insert_or_assign(summary.account_id.text, summary);
  succeed(sink, request_id);
  sink.emit(ev::AccountState{summary.account_id, core::account_lifecycle::Added{summary}});
  return fx::AccountAdded{std::make_unique<core::AccountConfig>(std::move(config)),
                          std::move(summary)};
}

asio::awaitable<DispatchEffect> Engine::remove_account(std::uint64_t request_id,
                                                       core::AccountId account_id,
                                                       const EventSink& sink) {
  if (!has_account(account_id.text)) {
    sink.emit(engine::unknown_account_result(request_id, account_id.text));
    co_return fx::Handled{};
  }
  auto removed = co_await writer_.with_store(
      [id = account_id.text](MailStore& s) { return s.remove_account(id); });
  co_return finish_remove_account(request_id, account_id, removed, sink);
}

DispatchEffect Engine::finish_remove_account(std::uint64_t request_id,
                                             const core::AccountId& account_id,
                                             const StoreResult<void>& removed,
                                             const EventSink& sink) {
  if (!removed) {
    refuse(sink, request_id, "remove_account: " + removed.error().display());
    return fx::Handled{};
  }
  accounts_.erase(account_id.text);
  succeed(sink, request_id);
  sink.emit(ev::AccountState{account_id, core::account_lifecycle::Removed{}});
  return fx::AccountRemoved{account_id};
}

// ---------------------------------------------------------------------------------------
// Calendar accounts.

asio::awaitable<Result<store::CalendarAccountRecord, std::string>> Engine::calendar_account_record(
    core::CalendarAccountWire account, std::string config_json) {
  const auto trimmed = core::trim_white_space(config_json);
  if (trimmed.empty() || trimmed == "{}") {
    // A blank or empty configuration keeps the stored one (discovery may have rewritten
    // the calendar URL since).
    auto stored = co_await writer_.with_store(
        [id = account.account_id](MailStore& s) { return s.get_calendar_account(id); });
    if (!stored) co_return fail("upsert_calendar_account: " + stored.error().display());
    config_json = *stored ? std::move((*stored)->config_json) : std::string("{}");
  }
  store::CalendarAccountRecord record;
  record.account_id = std::move(account.account_id);
  record.provider = std::move(account.provider);
  record.write_enabled = account.write_enabled;
  record.config_json = std::move(config_json);
  record.email = std::move(account.email);
  record.display_name = std::move(account.display_name);
  record.created_at_ms = now_ms();
  co_return record;
}

asio::awaitable<DispatchEffect> Engine::commit_calendar_account(
    std::uint64_t request_id, store::CalendarAccountRecord record,
    std::optional<core::CalendarCredential> credential, const EventSink& sink) {
  auto saved = co_await writer_.with_store(
      [record](MailStore& s) { return s.upsert_calendar_account(record); });
  if (!saved) {
    refuse(sink, request_id, saved.error().display());
    co_return fx::Handled{};
  }
  if (credential) calendar_credentials_.insert_or_assign(record.account_id, std::move(*credential));
  succeed(sink, request_id);
  auto held = calendar_credentials_.find(record.account_id);
  if (held == calendar_credentials_.end()) co_return fx::Handled{};
  co_return fx::CalendarAccountSaved{
      std::make_unique<store::CalendarAccountRecord>(std::move(record)),
      std::make_unique<core::CalendarCredential>(held->second)};
}

asio::awaitable<DispatchEffect> Engine::remove_calendar_account(std::uint64_t request_id,
                                                                std::string account_id,
                                                                const EventSink& sink) {
  if (is_blank(account_id)) {
    refuse(sink, request_id, "remove_calendar_account: account_id is required");
    co_return fx::Handled{};
  }
  // The check and the removal share one hold of the lock.
  auto refusal =
      co_await writer_.with_store([id = account_id](MailStore& s) -> std::optional<std::string> {
        auto row = s.get_calendar_account(id);
        if (!row) return "remove_calendar_account: " + row.error().display();
        if (!*row) return "remove_calendar_account: unknown calendar account " + id;
        if (engine::is_provider_managed((*row)->config_json)) {
          return "remove_calendar_account: " + id +
                 " is the calendar of a connected mail account and follows its calendar "
                 "permission; remove the mail account in Settings > Accounts instead";
        }
        auto removed = s.remove_calendar_account(id);
        if (!removed) return "remove_calendar_account: " + removed.error().display();
        return std::nullopt;
      });
  if (refusal) {
    refuse(sink, request_id, std::move(*refusal));
    co_return fx::Handled{};
  }
  calendar_credentials_.erase(account_id);
  succeed(sink, request_id);
  co_return fx::CalendarAccountRemoved{std::move(account_id)};
}

asio::awaitable<DispatchEffect> Engine::upsert_calendar_account_probed(
    std::uint64_t request_id, core::CalendarAccountWire account, std::string config_json,
    core::CalendarCredential credential, const EventSink& sink) {
  auto record = co_await calendar_account_record(std::move(account), std::move(config_json));
  if (!record) {
    refuse(sink, request_id, std::move(record).error());
    co_return fx::Handled{};
  }
  // Held by this call: the shell may swap the engine's probe meanwhile.
  auto probe = calendar_probe_;
  std::optional<std::string> why;
  if (!probe) {
    why = "no calendar probe is available";
  } else {
    auto answer = co_await core::with_timeout(*clock_, engine::kCalendarProbeLimit,
                                              probe->probe(*record, credential));
    if (!answer) {
      why = "no answer within " + std::to_string(engine::kCalendarProbeLimit.count()) + "s";
    } else if (!*answer) {
      why = std::move(*answer).error();
    }
  }
  if (why) {
    refuse(sink, request_id,
           "calendar account not saved: could not read " + record->account_id +
               " with these details: " + *why);
    co_return fx::Handled{};
  }
  co_return co_await commit_calendar_account(request_id, std::move(*record), std::move(credential),
                                             sink);
}

}  // namespace orlin::daemon
