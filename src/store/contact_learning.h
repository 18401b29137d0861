#pragma once
// Contact learning from stored mail: the people a message is from, to, copied to and
// replied to become learned contacts of the message's account, or raise the interaction
// count of the contacts they already are (contacts_store.h merges).
//
// Runs on the caller's connection inside the transaction in which the message is stored
// (the store's delta application), under the store lock. A failure is returned unchanged
// and the caller rolls its whole transaction back; the contacts-changed set is the
// caller's to mark after its commit.

#include <vector>

#include "core/provider/model.h"
#include "store/db.h"
#include "store/store.h"

namespace orlin::store {

// Learns every distinct counterparty address of `message` (from, to, cc, bcc, reply-to,
// in that order; the first occurrence's display name wins), skipping addresses that do
// not normalise and the account's own address. True when a contact was created or
// changed.
StoreResult<bool> learn_contacts_from_message_tx(Connection& conn, const core::Message& message);
// The same for several messages in turn, with the same contacts, counts and names as
// learning from each alone; every contact they touch is read and written once
// (ContactUpsertBatch). True when a contact was created or changed.
StoreResult<bool> learn_contacts_from_messages_tx(Connection& conn,
                                                  const std::vector<const core::Message*>& messages);

}  // namespace orlin::store
