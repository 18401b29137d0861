/*
 * Passes the raw bytes to the MIME parser, then fills in the two identifiers from the key inputs
 * that the parser returns beside the message. The parser sees the same account, UID and flags that
 * the caller gave, and both functions share this one path, so a message read with or without a
 * received time gets the same identifier.
 */
#include "imap/rfc822.h"

#include <utility>

#include "imap/ids.h"
#include "mime/message.h"

namespace orlin::imap {

core::Message parse_rfc822_received(std::string_view account_id, std::uint32_t uid,
                                    std::span<const std::string> flags,
                                    std::vector<core::FolderRole> labels, std::string_view raw,
                                    std::optional<core::Instant> received) {
  mime::MessageParseInput in;
  in.account_id = account_id;
  in.uid = uid;
  in.flags = flags;
  in.labels = std::move(labels);
  in.raw = raw;
  in.received = received;
  mime::ParsedMessage parsed = mime::parse_message(in);
  const mime::MessageKeyInputs& k = parsed.key;
  const std::string key =
      ids::message_key(account_id, k.message_id, uid, k.sender, k.date, k.subject, k.body_sample);
  // Moves out only the message; `k` refers to a separate member of `parsed`.
  core::Message m = std::move(parsed.message);
  m.message_id = core::MessageId{std::string(ids::kPublishedPrefix) + key};
  m.thread_id = core::ThreadId{m.message_id.text};
  return m;
}

core::Message parse_rfc822(std::string_view account_id, std::uint32_t uid,
                           std::span<const std::string> flags,
                           std::vector<core::FolderRole> labels, std::string_view raw) {
  return parse_rfc822_received(account_id, uid, flags, std::move(labels), raw, std::nullopt);
}

}  // namespace orlin::imap
