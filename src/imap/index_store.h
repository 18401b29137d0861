#pragma once
// The persisted copy of an IMAP account's message index, as the IMAP backend sees it.
//
// The store keeps one JSON entry (see index_entry.h) per UID of each mailbox, together with
// the mailbox's UIDVALIDITY. An implementation is bound to one account when it is made, so
// no operation names the account. Implemented where the store is wired (the daemon's
// `StoreImapIndex`); the backend holds it as an optional shared object.
//
// Every operation is asynchronous, is awaited without the index lock held, and gives its
// result or a `ProviderError` (the store's failures are `Store` errors). `apply` writes all
// its upserts and removals in one transaction: on failure nothing of the call is stored.
// Implementations may be shared by any number of tasks.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/provider/error.h"
#include "core/provider/model.h"
#include "core/result.h"

namespace orlin::imap {

// One persisted mailbox as the store returns it: one entry per UID.
struct PersistedMailbox {
  std::string mailbox;
  std::vector<std::pair<std::uint32_t, core::json::Value>> entries;
  std::uint32_t uid_validity = 0;
  bool operator==(const PersistedMailbox&) const = default;
};

// A persisted mailbox as told without its entries: its name and the UIDVALIDITY it is
// stored under (none when the store cannot tell it without reading the entries).
struct StoredMailbox {
  std::string mailbox;
  std::optional<std::uint32_t> uid_validity;
  bool operator==(const StoredMailbox&) const = default;
};

class ImapIndexStore {
 public:
  template <class T>
  using Answer = boost::asio::awaitable<Result<T, core::ProviderError>>;

  virtual ~ImapIndexStore() = default;

  // Every persisted mailbox of the account.
  virtual Answer<std::vector<PersistedMailbox>> load() const = 0;
  // Every persisted mailbox of the account, told without reading its entries, ascending by
  // name; none when the implementation cannot answer that way (the caller then loads).
  virtual Answer<std::optional<std::vector<StoredMailbox>>> mailbox_heads() const {
    co_return std::optional<std::vector<StoredMailbox>>();
  }
  // Stores the upserted entries under their UIDs (replacing what was there), deletes the
  // removed UIDs' entries and records the UIDVALIDITY, in one transaction.
  virtual Answer<void> apply(std::string mailbox, std::uint32_t uid_validity,
                             std::vector<std::pair<std::uint32_t, core::json::Value>> upserts,
                             std::vector<std::uint32_t> removals) const = 0;
  // Deletes every persisted entry of the mailbox (none stored is no error).
  virtual Answer<void> clear(std::string mailbox) const = 0;
  // (Message-ID text, thread id) for each given text that a stored thread of the account
  // holds as a Message-ID reference; thread ids carry their "imap/" prefix.
  virtual Answer<std::vector<std::pair<std::string, core::ThreadId>>> threads_for_references(
      std::vector<std::string> references) const = 0;
};

using ImapIndexStorePtr = std::shared_ptr<const ImapIndexStore>;

}  // namespace orlin::imap
