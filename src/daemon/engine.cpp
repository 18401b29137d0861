/*
 * Turns host commands into store changes, replies and effects for the shell. `dispatch_async`
 * picks out the commands that add or remove a mail account or carry a calendar credential, and
 * passes the rest through `dispatch` to the handler overloads. A change runs in a fixed order:
 * gates first, then one store job, then the in-memory maps, the reply and the returned effect, so
 * a refused or failed change leaves the maps as they were. Two maps are shared by the methods: the
 * known mail accounts, filled by `open` before an engine exists, and the calendar credentials,
 * which are held in memory and start out empty. The free functions at the top decide refusals and
 * build their texts without touching engine state.
 */
#include "daemon/engine.h"

#include <algorithm>
#include <utility>

#include "calendar/discover.h"
#include "calendar_sync/config.h"
#include "core/log.h"
#include "core/quarantine.h"
#include "core/rules/local_rule.h"
#include "core/text.h"
#include "daemon/engine_handler.h"

namespace orlin::daemon {

using namespace engine_detail;
using store::MailStore;
using store::StoreError;
using store::StoreResult;

// ---------------------------------------------------------------------------------------

namespace engine {

core::EngineEvent unknown_account_result(std::uint64_t request_id, std::string_view account_id) {
  return ev::TaskResult{request_id, false, "unknown account: " + std::string(account_id)};
}

void emit_contacts_changed(const writer::EventSink& sink, std::vector<std::string> account_ids) {
  // An empty list emits nothing, and an id listed twice is emitted twice.
  for (auto& id : account_ids) sink.emit(ev::ContactsChanged{core::AccountId{std::move(id)}});
}

// Copies the text between quoted spans and replaces the content of each span. For example, `key
// "abc" at 3` becomes `key "…" at 3`, and `bad "abc` becomes `bad "…"`, with nothing after the
// open quote kept.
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
    // Resuming after the closing quote keeps the pairs aligned; starting on it would read it as
    // the opening of the next span and hide plain text.
    i = close + 1;
  }
  return out;
}

}  // namespace engine

namespace {

// Adapts the auth layer's free function to the interface the engine holds, translating its failure
// type into `TrustRefusal`. It has no state, so one instance can serve any number of accounts.
class CredentialsTrustReader final : public AccountTrustReader {
 public:
  AccountTrustPtr default_trust() const override { return std::make_shared<const AccountTrust>(); }
  Result<AccountTrustPtr, TrustRefusal> read(const core::json::Value& trust) const override {
    auto read = auth::read_account_trust(trust);
    if (read) return std::move(*read);
    // Any failure kind other than Malformed is reported as Invalid. The difference matters later:
    // `account_trust` redacts quoted parts for Malformed but passes an Invalid text on unchanged.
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

// A JSON null counts as absent, so both give the default trust. Without a reader that success
// carries a null pointer, so a caller that uses the value must check the pointer as well as the
// result.
Result<AccountTrustPtr, std::string> account_trust(const core::AccountConfig& config,
                                                   const AccountTrustReader* reader) {
  if (!config.trust || config.trust->is_null()) {
    return reader ? reader->default_trust() : AccountTrustPtr{};
  }
  const std::string prefix = "the TLS trust settings for " + config.email;
  // Closes the parenthesis that every refusal below opens after "malformed" or "invalid"; the two
  // halves have to be changed together.
  constexpr std::string_view kSuffix = ") \u2014 the account was refused";
  if (!reader) {
    return fail(prefix + " are invalid (TLS trust settings cannot be checked by this daemon" +
                std::string(kSuffix));
  }
  auto read = reader->read(*config.trust);
  if (read) return std::move(*read);
  switch (read.error().kind) {
    case TrustRefusal::Kind::Malformed:
      // The parser's message may quote pieces of the submitted settings, so quoted spans are
      // blanked before the text goes to the host.
      return fail(prefix + " are malformed (" + redact_quoted(read.error().text) +
                  std::string(kSuffix));
    case TrustRefusal::Kind::Invalid:
      return fail(prefix + " are invalid (" + read.error().text + std::string(kSuffix));
  }
  // Reached only if the kind holds a value outside the two enumerators; it gives the function a
  // result on that path too, worded like Invalid.
  return fail(prefix + " are invalid (" + read.error().text + std::string(kSuffix));
}

// Uses only the verdict of the trust check; the validated trust value is dropped here and the
// configuration travels on unchanged.
bool refuse_untrusted_config(std::uint64_t request_id, const core::AccountConfig& config,
                             const AccountTrustReader* reader, const writer::EventSink& sink) {
  auto trust = account_trust(config, reader);
  if (trust) return false;
  refuse(sink, request_id, "add_account: " + trust.error());
  return true;
}

// Depends on the rule alone, which is why it can run ahead of the account and scope checks.
bool refuse_unattended_rule(std::uint64_t request_id, const core::MailRule& rule,
                            const writer::EventSink& sink) {
  auto refusal = core::provider_rule_refusal(rule);
  if (!refusal) return false;
  refuse(sink, request_id, std::move(*refusal));
  return true;
}

std::optional<std::string> reserved_calendar_id_refusal(std::string_view account_id) {
  if (!store::is_reserved_calendar_id(account_id)) return std::nullopt;
  return "upsert_calendar_account: account ids beginning with \"" +
         std::string(store::kProviderCalendarPrefix) +
         "\" belong to the calendars of connected mail accounts; choose another id";
}

// Unparsable text, a JSON value that is not an object, and a last entry that is not a string all
// give none. With the key present twice, first "a" and then "b", the result is "b"; with "a" and
// then 5 it is none, not "a".
std::optional<std::string> marked_mail_account_id(std::string_view config_json) {
  auto parsed = core::json::parse(config_json);
  if (!parsed) return std::nullopt;
  const auto* object = parsed->as_object();
  if (!object) return std::nullopt;
  const core::json::Value* named = nullptr;
  for (const auto& m : *object) {
    if (m.key == "mail_account_id") named = &m.value;  // the last one counts
  }
  const auto* text = named ? named->as_string() : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

// Unreadable configuration counts as not managed. The value must match exactly, including case,
// and as in `marked_mail_account_id` a later duplicate key overrides an earlier one.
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

Engine::Engine(writer::SharedStore store, EngineServices services,
               std::map<std::string, core::AccountSummary> accounts)
    : writer_(std::move(store), std::move(services.pool)),
      clock_(services.clock),
      accounts_(std::move(accounts)),
      calendar_probe_(std::move(services.calendar_probe)),
      calendar_(std::move(services.calendar)),
      trust_(std::move(services.trust)) {}

// Uses a temporary writer for the first read, because the engine's own writer does not exist until
// the accounts are known. Both writers share one guarded store, and the pool is copied here so
// that `services` can still be moved into the constructor.
asio::awaitable<StoreResult<std::unique_ptr<Engine>>> Engine::open(std::unique_ptr<MailStore> store,
                                                                   EngineServices services) {
  auto shared = std::make_shared<writer::GuardedStore>(std::move(store));
  writer::StoreWriter writer(shared, services.pool);
  auto rows = co_await writer.with_store([](MailStore& s) { return s.list_accounts(); });
  if (!rows) co_return fail(std::move(rows).error());
  std::map<std::string, core::AccountSummary> accounts;
  for (auto& row : *rows) {
    core::AccountSummary summary;
    // The id is copied, not moved, because `kind_of` and the map key below still need it.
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

// Wall-clock time, used to stamp stored rows; it can step backwards when the system clock is
// adjusted, so it does not suit measuring durations.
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

// The pointer refers into the map: it stays valid while other accounts are added, but not once
// this entry is erased, and a repeated add overwrites the summary it points to.
const core::AccountSummary* Engine::account_summary(std::string_view account_id) const {
  auto it = accounts_.find(std::string(account_id));
  return it == accounts_.end() ? nullptr : &it->second;
}

// Touches the registry alone: the stored row is left as it is, unlike in `remove_account`.
bool Engine::forget_account(std::string_view account_id, const writer::EventSink& sink) {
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
    const writer::EventSink& sink) {
  // The registry answers without a store job, so an unknown account is refused before its settings
  // are read.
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
  // Handing the settings back lets the caller go on with the values the gate checked, without a
  // second read.
  co_return std::move(*settings);
}

// The intent check comes before the account check, so a draft with a blank intent for an unknown
// account is answered with the missing-intent text. Tasks other than `SendDraft` skip the first
// check.
DispatchEffect Engine::dispatch_execute_task(std::uint64_t request_id, core::AccountId account_id,
                                             core::MailTask task, const writer::EventSink& sink) {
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
// Per-command handling: one overload per command, defined in engine_*.cpp by family.

asio::awaitable<DispatchEffect> Engine::dispatch(core::ClientCommand command,
                                                 const writer::EventSink& sink) {
  // The handler refers to this engine and to `sink`, and the visited command lives in this
  // coroutine's frame, so all of them must last until the awaited overload finishes. `std::visit`
  // needs one return type, so every overload has to return the same awaitable.
  Handler handler{*this, sink};
  co_return co_await std::visit([&handler](auto&& c) { return handler(std::move(c)); },
                                std::move(command));
}

// `get_if` only looks at the command, so when no branch matches it is still whole and can be moved
// on to `dispatch`.
asio::awaitable<DispatchEffect> Engine::dispatch_async(core::ClientCommand command,
                                                       const writer::EventSink& sink) {
  if (auto* add = std::get_if<cc::AddAccount>(&command)) {
    co_return co_await add_account(add->request_id, std::move(add->config), sink);
  }
  if (auto* remove = std::get_if<cc::RemoveAccount>(&command)) {
    co_return co_await remove_account(remove->request_id, std::move(remove->account_id), sink);
  }
  // Without a credential there is nothing to probe, and the upsert falls through to the ordinary
  // dispatch.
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
                                                    const writer::EventSink& sink) {
  // Runs before the write, so a configuration with refused trust settings leaves neither a stored
  // row nor a registry entry.
  if (engine::refuse_untrusted_config(request_id, config, trust_.get(), sink)) {
    co_return fx::Handled{};
  }
  // Taken while `config` is still whole; the configuration itself is not stored in the row but
  // moves on to the shell inside the effect.
  core::AccountSummary summary = config.summary();
  store::AccountRecord row{summary.account_id.text, summary.email, summary.display_name, now_ms()};
  auto written = co_await writer_.with_store(
      [row = std::move(row)](MailStore& s) { return s.upsert_account(row); });
  co_return finish_add_account(request_id, std::move(config), std::move(summary), written, sink);
}

// Second half of `add_account`, run once the store has answered. Registry, reply, state event and
// effect follow in that order, so the account is already known when the host hears of it.
DispatchEffect Engine::finish_add_account(std::uint64_t request_id, core::AccountConfig config,
                                          core::AccountSummary summary,
                                          const StoreResult<void>& written,
                                          const writer::EventSink& sink) {
  if (!written) {
    refuse(sink, request_id, "add_account: " + written.error().display());
    return fx::Handled{};
  }
  // Adding an id that is already known replaces its summary and still reports it as added.
  accounts_.insert_or_assign(summary.account_id.text, summary);
  succeed(sink, request_id);
  sink.emit(ev::AccountState{summary.account_id, core::account_lifecycle::Added{summary}});
  return fx::AccountAdded{std::make_unique<core::AccountConfig>(std::move(config)),
                          std::move(summary)};
}

asio::awaitable<DispatchEffect> Engine::remove_account(std::uint64_t request_id,
                                                       core::AccountId account_id,
                                                       const writer::EventSink& sink) {
  // Checked first so that an unknown id gets its own reply instead of depending on what the store
  // says about a missing row.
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
                                             const writer::EventSink& sink) {
  // On a store failure the account stays registered, so the host can send the removal again.
  if (!removed) {
    refuse(sink, request_id, "remove_account: " + removed.error().display());
    return fx::Handled{};
  }
  accounts_.erase(account_id.text);
  succeed(sink, request_id);
  sink.emit(ev::AccountState{account_id, core::account_lifecycle::Removed{}});
  // The shell gets this after the reply has gone out, so it must not answer the request a second
  // time.
  return fx::AccountRemoved{account_id};
}

// ---------------------------------------------------------------------------------------
// Calendar accounts.

asio::awaitable<Result<store::CalendarAccountRecord, std::string>> Engine::calendar_account_record(
    core::CalendarAccountWire account, std::string config_json) {
  // Comes before any store access, so a reserved id cannot pick up the stored configuration of a
  // mail account's calendar.
  if (auto refusal = engine::reserved_calendar_id_refusal(account.account_id)) {
    co_return fail(std::move(*refusal));
  }
  const auto trimmed = core::trim_white_space(config_json);
  // The trimmed text is used for this test alone; a configuration that passes is saved as it was
  // sent. "{}" with spaces around it counts as empty, while "{ }" does not and replaces the stored
  // one.
  if (trimmed.empty() || trimmed == "{}") {
    // A blank or empty configuration keeps the stored one (discovery may have rewritten
    // the calendar URL since).
    auto stored = co_await writer_.with_store(
        [id = account.account_id](MailStore& s) { return s.get_calendar_account(id); });
    if (!stored) co_return fail("upsert_calendar_account: " + stored.error().display());
    // An account that is not stored yet starts with "{}", the same value as an empty
    // configuration.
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

namespace {
// The provider and the origin of the URL an account's calendar is read from; the whole
// URL (without its flags) when it has no https origin, "" when the configuration is
// unreadable.
std::string calendar_server_of(const store::CalendarAccountRecord& record) {
  // The result is used for comparison only. An unreadable configuration gives the provider alone,
  // without the space that follows it below, so it differs from any readable one of the same
  // provider, while two unreadable ones compare equal.
  auto config = calendar_sync::CalendarAccountConfig::parse(record.config_json);
  if (!config) return record.provider;
  // The provider is matched without regard to case when choosing the URL but keeps its spelling in
  // the result, so a change from "Proton" to "proton" counts as a different server.
  const bool proton = core::equals_ascii_ci(record.provider, "proton");
  const std::string url = (proton ? config->ics_feed_url : config->calendar_url).value_or("");
  const auto link = calendar_sync::split_calendar_link(core::trim_white_space(url));
  // Reducing the URL to its origin means that a new path on the same server compares equal, and
  // the held credential survives it.
  auto origin = calendar::origin_of(link.url);
  return record.provider + " " + (origin ? *origin : link.url);
}
}  // namespace

asio::awaitable<DispatchEffect> Engine::commit_calendar_account(
    std::uint64_t request_id, store::CalendarAccountRecord record,
    std::optional<core::CalendarCredential> credential, const writer::EventSink& sink) {
  // A credential proven against one server is never sent to another: new details that
  // point elsewhere without a credential of their own drop the one held.
  const bool recheck = !credential && calendar_credentials_.contains(record.account_id);
  auto saved = co_await writer_.with_store(
      [record, recheck](MailStore& s) -> StoreResult<std::optional<store::CalendarAccountRecord>> {
        std::optional<store::CalendarAccountRecord> before;
        // Reading the old row under the same hold of the lock as the write makes sure it is the
        // row being replaced. A failed read returns before the write, so the stored details stay
        // unchanged.
        if (recheck) {
          auto row = s.get_calendar_account(record.account_id);
          if (!row) return fail(row.error());
          before = std::move(*row);
        }
        auto written = s.upsert_calendar_account(record);
        if (!written) return fail(written.error());
        return before;
      });
  if (!saved) {
    refuse(sink, request_id, saved.error().display());
    co_return fx::Handled{};
  }
  // With no earlier row there is nothing to compare, and the credential held is kept.
  bool dropped = false;
  if (recheck && *saved && calendar_server_of(**saved) != calendar_server_of(record)) {
    dropped = calendar_credentials_.erase(record.account_id) > 0;
  }
  // Stored only after the row was written, so a failed save leaves the previous credential in
  // place.
  if (credential) calendar_credentials_.insert_or_assign(record.account_id, std::move(*credential));
  succeed(sink, request_id);
  // Looked up after the drop and the insert, so it shows what is held now: the new credential, the
  // earlier one, or none.
  auto held = calendar_credentials_.find(record.account_id);
  // The running task holds the dropped credential and reads the old details: it stops
  // until the host sends a credential for the new ones.
  if (dropped) co_return fx::CalendarAccountRemoved{record.account_id};
  if (held == calendar_credentials_.end()) co_return fx::Handled{};
  // The credential is copied because the engine keeps its own for later commands; the record is
  // not needed here again and is moved.
  co_return fx::CalendarAccountSaved{
      std::make_unique<store::CalendarAccountRecord>(std::move(record)),
      std::make_unique<core::CalendarCredential>(held->second)};
}

asio::awaitable<DispatchEffect> Engine::remove_calendar_account(std::uint64_t request_id,
                                                                std::string account_id,
                                                                const writer::EventSink& sink) {
  if (is_blank(account_id)) {
    refuse(sink, request_id, "remove_calendar_account: account_id is required");
    co_return fx::Handled{};
  }
  // The check and the removal share one hold of the lock. Only the host's own account of
  // that id is ever removed here; the calendar of a mail account that shares the id is
  // the mail account's.
  auto refusal = co_await writer_.with_store(
      [id = account_id, mail_accounts = account_ids()](MailStore& s) -> std::optional<std::string> {
        // One id can have several stored forms, and the first one with a row is taken. The job
        // works on a copy of the mail account ids made beforehand, so the pool thread does not
        // touch the engine's map.
        const auto ids = store::stored_calendar_ids(id);
        std::optional<store::CalendarAccountRecord> found;
        for (const auto& stored : ids) {
          auto row = s.get_calendar_account(stored);
          if (!row) return "remove_calendar_account: " + row.error().display();
          if (*row) {
            found = std::move(*row);
            break;
          }
        }
        if (!found) return "remove_calendar_account: unknown calendar account " + id;
        // A host account whose configuration says so is refused as well while the mail
        // account it would belong to (the one its mark names, or the one of its own id) is
        // connected: it is never taken for a mail account's calendar, so the answer does not
        // depend on where it is stored. With no such mail account it is the host's to remove.
        const auto connected = [&](const std::optional<std::string>& mail_id) {
          return mail_id && std::ranges::find(mail_accounts, *mail_id) != mail_accounts.end();
        };
        // For example, a marked account "work" naming mail account "m1" is refused while "work" or
        // "m1" is connected, and can be removed when neither is. Without the mark, the connected
        // accounts play no part.
        const bool marked =
            engine::is_provider_managed(found->config_json) &&
            (connected(id) || connected(engine::marked_mail_account_id(found->config_json)));
        // The owner test looks at the id the row was found under, which may differ from the id the
        // host sent.
        if (store::provider_calendar_owner(found->account_id) || marked) {
          return "remove_calendar_account: " + id +
                 " is the calendar of a connected mail account and follows its calendar "
                 "permission; remove the mail account in Settings > Accounts instead";
        }
        auto removed = s.remove_calendar_account(id);
        if (!removed) return "remove_calendar_account: " + removed.error().display();
        // The job returns the refusal text, so none means the account was removed.
        return std::nullopt;
      });
  if (refusal) {
    refuse(sink, request_id, std::move(*refusal));
    co_return fx::Handled{};
  }
  // Follows the successful removal, so a refused one keeps the credential. Erasing an id without a
  // credential does nothing.
  calendar_credentials_.erase(account_id);
  succeed(sink, request_id);
  co_return fx::CalendarAccountRemoved{std::move(account_id)};
}

asio::awaitable<DispatchEffect> Engine::upsert_calendar_account_probed(
    std::uint64_t request_id, core::CalendarAccountWire account, std::string config_json,
    core::CalendarCredential credential, const writer::EventSink& sink) {
  // Refusals that need no network, such as a reserved id, come before the probe.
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
    // Two results are nested: the outer one fails when the time limit passes, the inner one when
    // the probe itself reports a failure. Record and credential are passed as copies because the
    // commit below needs both.
    auto answer = co_await core::with_timeout(*clock_, engine::kCalendarProbeLimit,
                                              probe->probe(*record, credential));
    if (!answer) {
      // With the limit of 20 seconds this reads "no answer within 20s".
      why = "no answer within " + std::to_string(engine::kCalendarProbeLimit.count()) + "s";
    } else if (!*answer) {
      why = std::move(*answer).error();
    }
  }
  if (why) {
    // Nothing has been written at this point, so an earlier stored version of the account and its
    // held credential remain in use.
    refuse(sink, request_id,
           "calendar account not saved: could not read " + record->account_id +
               " with these details: " + *why);
    co_return fx::Handled{};
  }
  // Passing the credential along makes the commit skip its server comparison and replace whatever
  // credential was held.
  co_return co_await commit_calendar_account(request_id, std::move(*record), std::move(credential),
                                             sink);
}

}  // namespace orlin::daemon
