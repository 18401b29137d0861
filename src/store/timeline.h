#pragma once
// The life of one stored message as this device knows it: every stored copy with the same
// Message-ID (received, sent and draft copies and their folders), the send journal's
// records for that Message-ID with what is known of each send's outcome and filing, and
// the delivery-status notices that cite it. Events are ordered in time (untimed ones
// last); fixed notes say what the device cannot know. "bounced" is the only delivery
// verdict the device can give; otherwise it is "unknown", which is not "delivered".
//
// Runs on the caller's connection under the store lock; only reads.

#include <cstdint>
#include <string_view>

#include "core/evidence.h"
#include "store/db.h"
#include "store/store.h"

namespace orlin::store {

// NotFound "message <id> is not stored for account <account>" for a message that is not
// stored under that account.
StoreResult<core::MessageTimeline> message_timeline(Connection& conn, std::string_view account_id,
                                                    std::string_view message_id,
                                                    std::int64_t now_ms);

}  // namespace orlin::store
