#pragma once
// The index key a fetched copy is registered under.
//
// A message is normally keyed by its Message-ID as fetched. Two different messages may
// share one Message-ID (broken senders reuse them); the second then gets a sibling key
// (ids::sibling_key of the Message-ID, From, Subject and Date), so neither hides the other,
// while another copy of the same message (same sender, subject and date, e.g. after a
// move) keeps the plain key. Pure; the caller holds the index lock.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "imap/fetch_record.h"
#include "imap/message_index.h"

namespace orlin::imap {

// `batch`: the (key, meta) entries already prepared in the same registration, oldest
// first; they are searched newest first, before the index.
std::string known_key_for_raw(const MessageIndex& index,
                              std::span<const std::pair<std::string, MsgMeta>> batch,
                              std::string_view mailbox, const RawMessage& raw);

}  // namespace orlin::imap
