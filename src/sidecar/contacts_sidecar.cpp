/*
 * Syncs one account's contacts in an endless loop of cycles, each ending as synced, scope not
 * granted, or an error. A cycle checks the granted scopes, reads the saved cursor, fetches a batch
 * and passes it to the store step, which writes contacts first, deletes second and saves the
 * cursor last. The loop turns the outcome into capability events and picks the wait before the
 * next cycle. Between cycles it keeps the failure count and the time of the last success in
 * memory.
 */
#include "sidecar/contacts_sidecar.h"

#include <limits>
#include <unordered_set>

#include "core/log.h"
#include "sidecar/graph_contacts.h"
#include "sidecar/people.h"

namespace orlin::sidecar {

namespace asio = boost::asio;
namespace ev = core::engine_event;
using core::CapabilityState;
using core::ProviderCapability;
using core::ProviderError;

namespace {

std::int64_t ms_since_epoch(core::Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string_view wanted_scope(core::OAuthProvider provider) {
  return provider == core::OAuthProvider::Google ? kGoogleContactsScope : kMicrosoftContactsScope;
}

}  // namespace

// An empty cursor asks for a full read. On the Google path the cursor is not moved, because its
// presence is tested again after the reply: the second read runs only if a cursor was sent, so a
// failing full read is not repeated.
asio::awaitable<Result<core::ContactsSyncBatch, ProviderError>> fetch_contacts(
    const SidecarAccess& access, std::optional<std::string> cursor) {
  if (access.provider == core::OAuthProvider::Google) {
    PeopleSource people(access.net->gmail_transport(access.tokens));
    auto batch = co_await people.sync(cursor);
    // An expired sync token: the same cycle lists everything again.
    if (!batch && cursor && batch.error().kind() == ProviderError::Kind::CursorInvalid) {
      co_return co_await people.sync(std::nullopt);
    }
    co_return batch;
  }
  GraphContactsSource graph(access.net->graph_transport(access.tokens));
  co_return co_await graph.sync(std::move(cursor));
}

// Returns at the first store error, before the cursor is saved, so the next cycle starts from the
// old cursor and reads the same changes again.
Result<std::vector<std::string>, CycleError> store_contacts(store::MailStore& store,
                                                            const std::string& account_id,
                                                            const core::ContactsSyncBatch& batch,
                                                            std::int64_t now_ms) {
  const core::AccountId account{account_id};
  for (const auto& c : batch.contacts) {
    if (auto w = store.upsert_contact(core::contact_from_provider(account, c, now_ms)); !w) {
      return fail(CycleError::store(w.error()));
    }
  }
  if (!batch.removed.empty() || batch.full) {
    auto listed = store.list_contacts(account_id, std::numeric_limits<std::uint32_t>::max());
    if (!listed) return fail(CycleError::store(listed.error()));
    const std::unordered_set<std::string> removed(batch.removed.begin(), batch.removed.end());
    std::unordered_set<std::string> kept;
    for (const auto& c : batch.contacts) kept.insert(c.provider_id);
    for (const auto& c : *listed) {
      // A user's contact can carry the same provider id as a provider contact, so the source is
      // tested as well as the id.
      if (c.source != core::ContactSource::Provider || !c.provider_id) continue;
      // With people/1 and people/old stored, a full batch listing just people/1 makes people/old
      // gone. An incremental batch listing neither deletes neither, unless `removed` names one.
      const bool gone =
          removed.contains(*c.provider_id) || (batch.full && !kept.contains(*c.provider_id));
      if (!gone) continue;
      if (auto d = store.delete_contact(account_id, c.contact_id); !d) {
        return fail(CycleError::store(d.error()));
      }
    }
  }
  const std::string capability(kContactsCapability);
  // A batch without a cursor clears the saved one, so an outdated position is not used next time.
  auto cursor = batch.cursor ? store.set_provider_cursor(account_id, capability, *batch.cursor)
                             : store.clear_provider_cursor(account_id, capability);
  if (!cursor) return fail(CycleError::store(cursor.error()));
  return store.drain_contacts_changed();
}

// Syncing is emitted after the scope check, so an account without the scope does not report a sync
// that will not happen.
asio::awaitable<CycleOutcome> contacts_cycle_notify(const SidecarAccess& access,
                                                    const writer::StoreWriter& writer,
                                                    const EmitEvent& emit, core::Clock& clock) {
  auto granted = co_await access.scopes->granted();
  if (!granted) co_return CycleError::scopes(std::move(granted.error()));
  if (!core::oauth_scope_granted(*granted, wanted_scope(access.provider))) {
    co_return cycle_outcome::ScopeNotGranted{};
  }
  emit_capability(emit, access.account_id, ProviderCapability::Contacts, CapabilityState::Syncing,
                  std::nullopt, std::nullopt);
  if (writer.shared_store()->poisoned()) co_return CycleError::poisoned();
  auto cursor = co_await writer.with_store([id = access.account_id](store::MailStore& s) {
    return s.get_provider_cursor(id, std::string(kContactsCapability));
  });
  if (!cursor) co_return CycleError::store(cursor.error());
  auto batch = co_await fetch_contacts(access, std::move(*cursor));
  if (!batch) co_return CycleError::from_provider(batch.error());
  const std::int64_t now_ms = ms_since_epoch(clock.wall_now());
  // The store can become poisoned while the fetch is suspended, so the check is repeated before
  // writing.
  if (writer.shared_store()->poisoned()) co_return CycleError::poisoned();
  auto stored = co_await writer.with_store(
      [id = access.account_id, b = std::move(*batch), now_ms](store::MailStore& s) {
        return store_contacts(s, id, b, now_ms);
      });
  if (!stored) co_return std::move(stored.error());
  co_return cycle_outcome::Synced{std::move(*stored)};
}

// Access, writer and emit are taken by value and live as long as the coroutine; the clock is a
// reference and must outlive it.
asio::awaitable<void> run_contacts_sidecar(SidecarAccess access, writer::StoreWriter writer,
                                           EmitEvent emit, core::Clock& clock) {
  std::uint32_t failures = 0;
  // Kept across failures, so an error status still tells when the last good sync ended.
  std::optional<std::int64_t> last_ok_ms;
  for (;;) {
    CycleOutcome outcome = co_await contacts_cycle_notify(access, writer, emit, clock);
    if (auto* synced = std::get_if<cycle_outcome::Synced>(&outcome)) {
      failures = 0;
      last_ok_ms = ms_since_epoch(clock.wall_now());
      for (auto& id : synced->changed_accounts) emit(ev::ContactsChanged{core::AccountId{id}});
      emit_capability(emit, access.account_id, ProviderCapability::Contacts, CapabilityState::Ok,
                      last_ok_ms, std::nullopt);
      co_await idle(clock, access, emit, access.timing.interval, ProviderCapability::Contacts,
                    CapabilityState::Ok, last_ok_ms, std::nullopt);
      continue;
    }
    if (std::holds_alternative<cycle_outcome::ScopeNotGranted>(outcome)) {
      emit_capability(emit, access.account_id, ProviderCapability::Contacts,
                      CapabilityState::NotConnected, std::nullopt, std::nullopt);
      // A plain sleep is enough here: the next pass reads the scopes and sends a status again.
      co_await clock.sleep_for(access.timing.heartbeat);
      continue;
    }
    const CycleError& error = std::get<CycleError>(outcome);
    // Stops at the maximum, since wrapping to 0 would bring the delay back to its shortest.
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    if (error.invalidate_token) co_await access.tokens->invalidate_access_token();
    emit_capability(emit, access.account_id, ProviderCapability::Contacts, CapabilityState::Error,
                    last_ok_ms, error.error_class);
    // The count already includes this failure, so the first error waits the base delay; with
    // default timing the ninth waits 256 seconds and the tenth 300.
    const auto delay = backoff(access.timing, failures);
    log_line(LogComponent::Engined,
             "contacts sync error for " + access.account_id + " (" + error.error_class +
                 "): " + error.message + "; retrying in " +
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) +
                 "ms");
    co_await idle(clock, access, emit, delay, ProviderCapability::Contacts, CapabilityState::Error,
                  last_ok_ms, error.error_class);
  }
}

}  // namespace orlin::sidecar
