#pragma once
// The persistence of an IMAP account's message index over the store: `StoreImapIndex`
// carries each operation of the index's store interface to the store as one store job and
// turns store errors into provider errors, so the IMAP backend sees a local store failure
// ("local store error: IMAP index: ..."), never a remote one.
//
// It holds only the account it serves and a store writer: no lock, no mutable state, and it
// can be shared by any number of tasks. Each operation builds its job when it is called:
// the account id and the store handle are copied, the arguments moved in, so the returned
// operation belongs to the caller and stays valid even if the adapter is gone before it is
// awaited. Index entries are carried, never looked inside.
// Nothing is retried; what a failed `apply` leaves is what the store's one transaction
// guarantees. Created by the provider factory for an IMAP account when it holds the store,
// and handed to the IMAP backend as its `imap::ImapIndexStore`.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/provider/error.h"
#include "core/provider/model.h"
#include "core/result.h"
#include "imap/index_store.h"
#include "store/mail_records.h"
#include "store/store.h"
#include "writer/store_writer.h"

namespace orlin::writer {

// Shard rows (1,024 UIDs each) a store job of a load reads: a load queues one such job at a
// time, so that other jobs (a pass's, a search's) wait for one page at most instead of the
// whole index of a large account. The caller takes in one page while the next is read, so
// two pages of this size are held at once.
inline constexpr std::uint64_t kImapIndexLoadShardsPerJob = 2;

namespace imap_index_store {
// ProviderError::Store with "IMAP index: " + the store error's text.
core::ProviderError store_err(const store::StoreError& e);
}  // namespace imap_index_store

class StoreImapIndex final : public imap::ImapIndexStore {
 public:
  StoreImapIndex(core::AccountId account_id, StoreWriter writer)
      : account_id_(std::move(account_id)), writer_(std::move(writer)) {}

  // Every mailbox of the account with a stored index, in the store's order, read a few
  // shards per store job.
  Answer<std::vector<imap::PersistedMailbox>> load() const override;
  // The same, handed over a store job's page at a time: each page's JSON is parsed in its
  // store job and handed to `take` before the next job is queued.
  Answer<void> load_paged(PageSink take) const override;
  // The stored mailboxes and their UIDVALIDITY from the shard keys and the head of one shard
  // each, without parsing entries; none over a store that is not the SQLite one.
  Answer<std::optional<std::vector<imap::StoredMailbox>>> mailbox_heads() const override;
  // Writes the entries and drops the UIDs of one mailbox, in one transaction.
  Answer<void> apply(std::string mailbox, std::uint32_t uid_validity,
                     std::vector<std::pair<std::uint32_t, core::json::Value>> entries,
                     std::vector<std::uint32_t> removed_uids) const override;
  // Drops a mailbox's stored index (none stored is no error).
  Answer<void> clear(std::string mailbox) const override;
  // The account's batches go to the same store (StoreWriter::persist_batch).
  bool stores_sync_batches() const override { return true; }
  // (reference, thread) of the account's threads that already hold one of the Message-IDs.
  Answer<std::vector<std::pair<std::string, core::ThreadId>>> threads_for_references(
      std::vector<std::string> references) const override;

  const core::AccountId& account_id() const { return account_id_; }

 private:
  core::AccountId account_id_;
  StoreWriter writer_;
};

}  // namespace orlin::writer
