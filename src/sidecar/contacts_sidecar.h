#pragma once
// The contacts sidecar of a standalone Gmail or Microsoft 365 account: each cycle reads the
// account's provider contacts (People API or Graph) from the stored cursor, writes every
// contact it receives as a provider contact ("p:<account>:<provider id>"), deletes the
// provider contacts the provider reports deleted or a full read no longer lists, stores
// the new cursor, and tells the host whose contacts changed. Contacts learned from mail or
// entered by the user are never touched. Without the contacts scope in the account's grant
// nothing is read and the capability is "not_connected".
//
// The store is taken for the cursor read and for the whole store step, never across a
// network exchange; a failed cycle leaves the cursor as it was.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/contacts.h"
#include "core/runtime.h"
#include "sidecar/sidecar_sync.h"
#include "writer/store_writer.h"

namespace orlin::sidecar {

inline constexpr std::string_view kContactsCapability = "contacts";
inline constexpr std::string_view kGoogleContactsScope =
    "https://www.googleapis.com/auth/contacts.readonly";
inline constexpr std::string_view kMicrosoftContactsScope = "Contacts.Read";

boost::asio::awaitable<Result<core::ContactsSyncBatch, core::ProviderError>> fetch_contacts(
    const SidecarAccess& access, std::optional<std::string> cursor);

// Writes the batch at time `now_ms` under the store lock the caller holds; the accounts
// whose contacts the store marked changed (drained).
Result<std::vector<std::string>, CycleError> store_contacts(store::MailStore& store,
                                                            const std::string& account_id,
                                                            const core::ContactsSyncBatch& batch,
                                                            std::int64_t now_ms);

boost::asio::awaitable<CycleOutcome> contacts_cycle_notify(const SidecarAccess& access,
                                                           const writer::StoreWriter& writer,
                                                           const EmitEvent& emit,
                                                           core::Clock& clock);

// Runs until aborted.
boost::asio::awaitable<void> run_contacts_sidecar(SidecarAccess access, writer::StoreWriter writer,
                                                  EmitEvent emit, core::Clock& clock);

}  // namespace orlin::sidecar
