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
#include <functional>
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
  // What load gives, handed to `take` a page at a time as it is read, so that the caller
  // can take each page in and drop it before the next is read instead of holding the
  // account's whole stored form. A page is runs of entries, each naming its mailbox: the
  // mailboxes come ascending by name, each one's runs follow one another across pages (a
  // run naming the mailbox of the run before continues it), entries ascending by UID. A
  // mailbox the store finds damaged ends with a run of UIDVALIDITY 0 holding one entry (UID
  // 0) that no reader accepts; the reader drops the whole mailbox. `take` runs on the
  // awaiting coroutine's thread, between the reads; on failure, the pages already taken
  // are all there will be. The default loads whole and hands over one page.
  using PageSink = std::function<void(std::vector<PersistedMailbox> page)>;
  virtual Answer<void> load_paged(PageSink take) const {
    auto whole = co_await load();
    if (!whole) co_return fail(std::move(whole).error());
    take(std::move(*whole));
    co_return Result<void, core::ProviderError>();
  }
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
  // Whether the store that keeps this index also stores the account's sync batches, so that
  // a pass's entries travel with its batch (SyncBatch::index_rows) and are committed with
  // the messages and the cursor they describe, instead of by `apply` before them.
  virtual bool stores_sync_batches() const { return false; }
  // (Message-ID text, thread id) for each given text that a stored thread of the account
  // holds as a Message-ID reference; thread ids carry their "imap/" prefix.
  virtual Answer<std::vector<std::pair<std::string, core::ThreadId>>> threads_for_references(
      std::vector<std::string> references) const = 0;
};

using ImapIndexStorePtr = std::shared_ptr<const ImapIndexStore>;

}  // namespace orlin::imap
