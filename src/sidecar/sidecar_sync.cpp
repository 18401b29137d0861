/*
 * Supplies the parts that the calendar and contacts sidecars of an account have in common.
 * `spawn_sidecars` starts both tasks from one `SidecarAccess`, whose transports and scopes come
 * from the classes here. Failures of different layers are reduced to a `CycleError`: a text, a
 * class name and a flag for giving up the token. `backoff` turns a count of failures into a wait,
 * and `idle` spends a wait while repeating the last status. The calendar account functions bring
 * the stored row to its expected form and write only when it differs.
 */
#include "sidecar/sidecar_sync.h"

#include <limits>

#include "calendar_sync/sync_task.h"
#include "core/text.h"
#include "rest/gmail_tls_transport.h"
#include "rest/graph_tls_transport.h"
#include "sidecar/calendar_sidecar.h"
#include "sidecar/contacts_sidecar.h"

namespace orlin::sidecar {

namespace asio = boost::asio;
namespace ev = core::engine_event;
using core::ProviderError;

asio::awaitable<Result<std::vector<std::string>, std::string>> StoredTokenScopes::granted() {
  auto record = co_await store_->get(account_id_);
  if (!record) co_return fail(record.error().text());
  // The lookup can succeed and still find no record; that is reported as an error rather than as
  // an empty list of scopes, which would look like a grant without any.
  if (!*record) co_return fail(std::string("no stored OAuth token for this account"));
  co_return (*record)->scopes;
}

calendar::CalDavHttpPtr TlsSidecarNet::calendar_http() {
  return calendar::TlsHttpTransport::create()->with_trust(trust_);
}

rest::gmail::HttpTransportPtr TlsSidecarNet::gmail_transport(auth::AccessTokenSourcePtr tokens) {
  auto inner = std::make_shared<rest::gmail::TlsHttpTransport>();
  // The trust is set while the concrete transport is at hand; afterwards it is reachable only
  // through the token-adding wrapper that is returned.
  inner->with_trust(trust_);
  return std::make_shared<rest::gmail::TokenSourcedTransport>(std::move(tokens), std::move(inner));
}

rest::graph::HttpTransportPtr TlsSidecarNet::graph_transport(auth::AccessTokenSourcePtr tokens) {
  auto inner = std::make_shared<rest::graph::TlsHttpTransport>();
  inner->with_trust(trust_);
  return std::make_shared<rest::graph::TokenSourcedTransport>(std::move(tokens), std::move(inner));
}

CycleError CycleError::from_cal(const calendar::CalError& e) {
  return {e.text(), std::string(calendar_sync::error_class(e.kind)),
          e.kind == calendar::CalError::Kind::Auth};
}

CycleError CycleError::from_provider(const ProviderError& e) {
  std::string cls;
  // There is no default case: a kind added to the enum without a case here would leave the class
  // name empty.
  switch (e.kind()) {
    case ProviderError::Kind::Auth:
      cls = "auth";
      break;
    case ProviderError::Kind::Network:
      cls = "network";
      break;
    case ProviderError::Kind::Remote:
      cls = "remote";
      break;
    case ProviderError::Kind::CursorInvalid:
      cls = "cursor_expired";
      break;
    case ProviderError::Kind::NotFound:
      cls = "not_found";
      break;
    case ProviderError::Kind::Unsupported:
      cls = "unsupported";
      break;
    case ProviderError::Kind::Store:
      cls = "store";
      break;
    case ProviderError::Kind::PreTransport:
    case ProviderError::Kind::Certificate:
      cls = "other";
      break;
  }
  // Only an `Auth` error asks for the token to be invalidated; the other kinds leave it in use.
  return {e.text(), std::move(cls), e.kind() == ProviderError::Kind::Auth};
}

CycleError CycleError::store(const store::StoreError& e) {
  return {"local store: " + e.display(), "store", false};
}

CycleError CycleError::scopes(std::string text) {
  // The class is "auth" but the flag stays false, here and in `token`, unlike an `Auth` error in
  // `from_provider`. One cannot be derived from the other.
  return {"could not read the account's granted scopes: " + text, "auth", false};
}

CycleError CycleError::token(const auth::AuthError& e) {
  return {"no usable access token: " + e.text(), "auth", false};
}

CycleError CycleError::poisoned() { return {std::string(kStoreMutexPoisonedText), "store", false}; }

std::pair<std::string, std::string> sidecar_keys(std::string_view account_id) {
  const std::string id(account_id);
  return {"sidecar:" + id + ":calendar", "sidecar:" + id + ":contacts"};
}

// With a base of 1 s and a maximum of 300 s, 1 failure gives 1 s, 4 give 8 s, and 10 give 512 s,
// cut to 300 s. Zero failures wait as long as one.
core::Clock::Duration backoff(const SidecarTiming& timing, std::uint32_t failures) {
  using D = core::Clock::Duration;
  // The subtraction is unsigned, so 0 is handled apart; it would otherwise wrap to the largest
  // value and give the longest shift.
  const std::uint32_t n = failures == 0 ? 0 : failures - 1;
  const unsigned shift = std::min<std::uint32_t>(n, 16);
  const auto base = timing.backoff_base.count();
  const auto factor = static_cast<D::rep>(1) << shift;
  // Dividing first shows whether the product would overflow the signed count. If so the largest
  // duration stands in, and the next step brings it down to `backoff_max`.
  D d = base > std::numeric_limits<D::rep>::max() / factor ? D::max() : D(base * factor);
  d = std::min(d, timing.backoff_max);
  // Applied last, so a zero base or a zero maximum still leaves a short wait instead of a loop
  // without pause.
  return std::max<D>(d, std::chrono::milliseconds(1));
}

void emit_calendar_badge(const EmitEvent& emit, const std::string& calendar_account_id,
                         core::CalendarSyncState state, std::optional<std::int64_t> last_ok_ms,
                         std::optional<std::string> error_class,
                         std::optional<std::int64_t> next_retry_ms) {
  emit(ev::CalendarSyncStatus{calendar_account_id, state, last_ok_ms, std::move(error_class),
                              next_retry_ms});
}

void emit_capability(const EmitEvent& emit, const std::string& account_id,
                     core::ProviderCapability capability, core::CapabilityState state,
                     std::optional<std::int64_t> last_ok_ms,
                     std::optional<std::string> error_class) {
  emit(ev::ProviderCapabilityStatus{core::AccountId{account_id}, capability, state, last_ok_ms,
                                    std::move(error_class)});
}

// `clock`, `access` and `emit` are references used after each suspension, so they must outlive the
// wait. For a total of 150 s and a heartbeat of 60 s it sleeps 60, 60 and 30 s and sends the
// status at 60 and 120 s. A total of zero returns at once.
asio::awaitable<void> idle(core::Clock& clock, const SidecarAccess& access, const EmitEvent& emit,
                           core::Clock::Duration total, core::ProviderCapability capability,
                           core::CapabilityState state, std::optional<std::int64_t> last_ok_ms,
                           std::optional<std::string> error_class) {
  // A heartbeat of zero would never reduce `remaining`, and the loop would not end; the floor of 1
  // ms prevents that.
  const core::Clock::Duration slice =
      std::max<core::Clock::Duration>(access.timing.heartbeat, std::chrono::milliseconds(1));
  core::Clock::Duration remaining = total;
  while (remaining > core::Clock::Duration::zero()) {
    const auto step = std::min(slice, remaining);
    co_await clock.sleep_for(step);
    remaining -= step;
    if (remaining > core::Clock::Duration::zero()) {
      emit_capability(emit, access.account_id, capability, state, last_ok_ms, error_class);
    }
  }
}

bool is_read_only_provider_calendar(std::string_view provider) {
  return core::equals_ascii_ci(provider, "google") || core::equals_ascii_ci(provider, "m365");
}

std::string provider_calendar_config(std::string_view account_id) {
  // `ensure_calendar_account` compares this text byte for byte, so a changed key, value or key
  // order makes stored rows differ and be written again.
  return core::json::to_text(core::json::Value(core::json::Value::Object{
      {"mail_account_id", core::json::Value(std::string(account_id))},
      {"managed_by", core::json::Value("provider_sidecar")}}));
}

store::CalendarAccountRecord provider_calendar_account(const SidecarAccess& access,
                                                       std::int64_t now_ms) {
  store::CalendarAccountRecord r;
  r.account_id = store::provider_calendar_id(access.account_id);
  r.provider = access.provider == core::OAuthProvider::Google ? "google" : "m365";
  r.write_enabled = false;
  r.config_json = provider_calendar_config(access.account_id);
  r.email = access.email;
  r.display_name = access.display_name;
  // Differs from call to call, but the comparison with the stored row leaves it out, so the
  // passing of time alone causes no write.
  r.created_at_ms = now_ms;
  return r;
}

Result<void, CycleError> ensure_calendar_account(store::MailStore& store,
                                                 const store::CalendarAccountRecord& wanted) {
  auto row = store.get_calendar_account(wanted.account_id);
  if (!row) return fail(CycleError::store(row.error()));
  // A missing row, another provider, enabled writes or a different configuration leads to the
  // write below. Email and display name are not compared.
  if (*row && (*row)->provider == wanted.provider && !(*row)->write_enabled &&
      (*row)->config_json == wanted.config_json) {
    return {};
  }
  if (auto w = store.upsert_calendar_account(wanted); !w) return fail(CycleError::store(w.error()));
  return {};
}

asio::awaitable<Result<void, CycleError>> ensure_calendar_account(const SidecarAccess& access,
                                                                  const writer::StoreWriter& writer,
                                                                  core::Clock& clock) {
  // Checked before the job is handed over, so a poisoned store gets its own error instead of a
  // store failure.
  if (writer.shared_store()->poisoned()) co_return fail(CycleError::poisoned());
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          clock.wall_now().time_since_epoch())
                          .count();
  co_return co_await writer.with_store(
      [wanted = provider_calendar_account(access, now_ms)](store::MailStore& s) {
        return ensure_calendar_account(s, wanted);
      });
}

std::vector<std::pair<std::string, core::JoinHandle<void>>> spawn_sidecars(
    const asio::any_io_executor& ex, SidecarAccess access, const writer::StoreWriter& writer,
    const EmitEvent& emit, core::Clock& clock) {
  auto [calendar_key, contacts_key] = sidecar_keys(access.account_id);
  std::vector<std::pair<std::string, core::JoinHandle<void>>> out;
  out.emplace_back(std::move(calendar_key),
                   core::spawn(ex, run_calendar_sidecar(access, writer, emit, clock)));
  out.emplace_back(std::move(contacts_key),
                   core::spawn(ex, run_contacts_sidecar(std::move(access), writer, emit, clock)));
  return out;
}

}  // namespace orlin::sidecar
