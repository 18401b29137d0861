#include "writer/imap_index_store.h"

#include <functional>

#include "store/imap_index.h"
#include "store/sqlite_store.h"

namespace orlin::writer {

using store::MailStore;

namespace imap_index_store {

core::ProviderError store_err(const store::StoreError& e) {
  return core::ProviderError::store("IMAP index: " + e.display());
}

}  // namespace imap_index_store

namespace {

template <class T>
Result<T, core::ProviderError> as_provider(store::StoreResult<T> r) {
  if (!r) return fail(imap_index_store::store_err(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Awaits a store job (already holding the account id, the writer's handles and its
// inputs) and answers with its value or the provider's form of its error.
template <class T>
boost::asio::awaitable<Result<T, core::ProviderError>> answer_of(
    boost::asio::awaitable<store::StoreResult<T>> job) {
  co_return as_provider(co_await std::move(job));
}

}  // namespace

namespace {

std::vector<imap::PersistedMailbox> persisted(std::vector<store::ImapIndexMailbox> loaded) {
  std::vector<imap::PersistedMailbox> out;
  out.reserve(loaded.size());
  for (auto& m : loaded) {
    imap::PersistedMailbox pm{std::move(m.mailbox), {}, m.uid_validity};
    pm.entries.reserve(m.entries.size());
    for (auto& [uid, entry] : m.entries) pm.entries.emplace_back(uid, std::move(entry.value));
    m.entries = {};
    out.push_back(std::move(pm));
  }
  return out;
}

using RunSink = std::function<void(std::vector<store::ImapIndexMailbox> runs)>;

using IndexPage = store::StoreResult<std::optional<store::ImapIndexPage>>;

// One page of a paged load: some, or none from a store other than the SQLite one, which
// loads whole. Owns what it uses, so that it may outlive a load abandoned meanwhile.
boost::asio::awaitable<IndexPage> read_index_page(std::shared_ptr<store::ImapIndexLoader> loader,
                                                  StoreWriter writer) {
  co_return co_await writer.with_store([loader](MailStore& s) -> IndexPage {
    auto* sqlite = dynamic_cast<store::SqliteMailStore*>(&s);
    if (!sqlite) return std::optional<store::ImapIndexPage>();
    auto read = loader->read_more(sqlite->connection(), kImapIndexLoadShardsPerJob);
    if (!read) return fail(std::move(read).error());
    return std::optional(std::move(*read));
  });
}

// Reads the account's index a few shards per store job and hands each page's runs to `take`
// in order. The next page's job is queued before `take` runs, so that the store reads and
// decodes one page while the caller takes in the one before (a restart loads the index
// before its first pass); at most two pages are held. Nothing of the adapter is used: the
// operation stays valid without it.
boost::asio::awaitable<Result<void, core::ProviderError>> load_in_pages(std::string account,
                                                                        StoreWriter writer,
                                                                        RunSink take) {
  auto loader = std::make_shared<store::ImapIndexLoader>(account);
  const auto ex = co_await boost::asio::this_coro::executor;
  IndexPage page = co_await read_index_page(loader, writer);
  for (;;) {
    if (!page) co_return fail(imap_index_store::store_err(page.error()));
    if (!*page) break;
    const bool more = (*page)->more;
    std::optional<core::JoinHandle<IndexPage>> next;
    if (more) next.emplace(core::spawn(ex, read_index_page(loader, writer)));
    take(std::move((*page)->runs));
    if (!more) co_return Result<void, core::ProviderError>();
    auto joined = co_await next->join();
    if (!joined) {
      co_return fail(
          core::ProviderError::store("IMAP index: " + core::task_error_text(joined.error())));
    }
    page = std::move(*joined);
  }
  // One run per mailbox is a page as the paged load gives it.
  auto whole = co_await writer.with_store(
      [account](MailStore& s) { return s.imap_index_load(account); });
  if (!whole) co_return fail(imap_index_store::store_err(whole.error()));
  take(std::move(*whole));
  co_return Result<void, core::ProviderError>();
}

boost::asio::awaitable<Result<std::vector<imap::PersistedMailbox>, core::ProviderError>> load_whole(
    std::string account, StoreWriter writer) {
  std::vector<store::ImapIndexMailbox> whole;
  auto loaded = co_await load_in_pages(std::move(account), std::move(writer),
                                       [&whole](std::vector<store::ImapIndexMailbox> runs) {
                                         store::append_imap_index_runs(whole, std::move(runs));
                                       });
  if (!loaded) co_return fail(std::move(loaded).error());
  co_return persisted(std::move(whole));
}

}  // namespace

StoreImapIndex::Answer<std::vector<imap::PersistedMailbox>> StoreImapIndex::load() const {
  return load_whole(account_id_.text, writer_);
}

StoreImapIndex::Answer<void> StoreImapIndex::load_paged(PageSink take) const {
  return load_in_pages(account_id_.text, writer_,
                       [take = std::move(take)](std::vector<store::ImapIndexMailbox> runs) {
                         take(persisted(std::move(runs)));
                       });
}

StoreImapIndex::Answer<std::optional<std::vector<imap::StoredMailbox>>>
StoreImapIndex::mailbox_heads() const {
  return answer_of(writer_.with_store(
      [account = account_id_.text](
          MailStore& s) -> store::StoreResult<std::optional<std::vector<imap::StoredMailbox>>> {
        auto* sqlite = dynamic_cast<store::SqliteMailStore*>(&s);
        if (!sqlite) return std::optional<std::vector<imap::StoredMailbox>>();
        auto heads = store::imap_index_heads_on(sqlite->connection(), account);
        if (!heads) return fail(std::move(heads).error());
        std::vector<imap::StoredMailbox> out;
        out.reserve(heads->size());
        for (auto& h : *heads) out.push_back(imap::StoredMailbox{std::move(h.mailbox), h.uid_validity});
        return std::optional(std::move(out));
      }));
}

StoreImapIndex::Answer<void> StoreImapIndex::apply(
    std::string mailbox, std::uint32_t uid_validity,
    std::vector<std::pair<std::uint32_t, core::json::Value>> entries,
    std::vector<std::uint32_t> removed_uids) const {
  std::vector<std::pair<std::uint32_t, store::ImapIndexEntry>> stored;
  stored.reserve(entries.size());
  for (auto& [uid, value] : entries) {
    stored.emplace_back(uid, store::ImapIndexEntry{std::move(value)});
  }
  return answer_of(writer_.with_store([account = account_id_.text, mailbox = std::move(mailbox),
                                       uid_validity, entries = std::move(stored),
                                       removed_uids = std::move(removed_uids)](MailStore& s) {
    return s.imap_index_apply(account, mailbox, uid_validity, entries, removed_uids);
  }));
}

StoreImapIndex::Answer<void> StoreImapIndex::clear(std::string mailbox) const {
  return answer_of(
      writer_.with_store([account = account_id_.text, mailbox = std::move(mailbox)](MailStore& s) {
        return s.imap_index_clear(account, mailbox);
      }));
}

StoreImapIndex::Answer<std::vector<std::pair<std::string, core::ThreadId>>>
StoreImapIndex::threads_for_references(std::vector<std::string> references) const {
  return answer_of(writer_.with_store(
      [account = account_id_.text, references = std::move(references)](MailStore& s) {
        return s.thread_ids_for_references(account, references);
      }));
}

}  // namespace orlin::writer
