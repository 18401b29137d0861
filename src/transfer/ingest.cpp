#include "transfer/ingest.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <thread>
#include <unordered_map>

#include "mime/message.h"
#include "store/sqlite_store.h"

namespace orlin::transfer {

namespace {

// The first `n` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

core::FolderRole imported_role() { return core::FolderRole::custom(std::string(kImportedFolder)); }

bool has_imported_label(const std::vector<core::FolderRole>& labels) {
  const core::FolderRole role = imported_role();
  for (const auto& l : labels) {
    if (l == role) return true;
  }
  return false;
}

void finish_message(IngestContext& ctx, ImportReporter& reporter) {
  update_eta(ctx.progress, ctx.started);
  reporter.report(ctx.progress);
}

void count_skipped(IngestContext& ctx) {
  ++ctx.progress.skipped;
  ctx.checkpoint.skipped = ctx.progress.skipped;
}

}  // namespace

bool MutexImportStore::with_lock(const std::function<void(store::MailStore&)>& job) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  job(*store_);
  return true;
}

void MutexImportStore::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

Result<std::vector<std::string>, std::string> SharedStoreImportSink::drain_contacts_changed() {
  std::vector<std::string> ids;
  if (!store_->with_lock([&](store::MailStore& s) { ids = s.drain_contacts_changed(); })) {
    return fail(std::string(kDrainPoisoned));
  }
  return ids;
}

std::string import_message_id(std::string_view account_id, std::string_view key) {
  std::string material(account_id);
  material += '\0';
  material += key;
  return "import/" + content_hash(material);
}

std::uint32_t stable_uid(std::string_view key) {
  const std::string hash = content_hash(key);
  std::uint32_t u = 0;
  for (std::size_t i = 0; i < 8; ++i) u = u * 31u + static_cast<unsigned char>(hash[i]);
  return u == 0 ? 1 : u;
}

std::vector<std::string> flags_to_imap_strings(const ImportFlags& flags) {
  std::vector<std::string> out;
  if (flags.seen) out.emplace_back("\\Seen");
  if (flags.flagged) out.emplace_back("\\Flagged");
  if (flags.replied) out.emplace_back("\\Answered");
  if (flags.draft) out.emplace_back("\\Draft");
  if (flags.trashed) out.emplace_back("\\Deleted");
  return out;
}

ImportDelta import_delta(std::string_view account_id, core::Message m) {
  std::optional<std::string> snippet;
  if (m.body_text) {
    snippet = first_chars(*m.body_text, 160);
  } else if (m.body_html) {
    snippet = first_chars(*m.body_html, 160);
  }
  core::ThreadHeader h;
  h.thread_id = core::ThreadId{m.message_id.text};
  h.account_id = core::AccountId{std::string(account_id)};
  h.subject = m.subject;
  h.snippet = std::move(snippet);
  h.participants.push_back(m.from);
  h.participants.insert(h.participants.end(), m.to.begin(), m.to.end());
  h.message_count = 1;
  h.unread_count = m.is_read ? 0 : 1;
  h.has_attachment = !m.attachments.empty();
  h.labels = m.labels;
  h.last_message_at = m.date;
  h.importance = m.importance;
  h.starred = m.is_starred;

  ImportDelta out;
  store::StoreDelta& d = out.delta;
  d.account_id = std::string(account_id);
  d.mailbox = std::string(kImportScope);
  d.threads.push_back(store::ThreadRow{std::move(h), std::string(kImportedFolder)});
  d.label_role = imported_role();
  d.cursor = core::sync_cursor::Imap{std::string(kImportScope), 1, 1, std::nullopt, std::nullopt};

  store::FtsDoc doc;
  doc.subject = m.subject.value_or("");
  // The store indexes a thread's body from its stored messages and falls back on the
  // document's only when they give none, which a text body never does (an empty one gives
  // an empty fallback too): a copy of it would only weigh on memory while the batch waits.
  if (!m.body_text) doc.body = m.body_html.value_or("");
  doc.participants = m.from.email;
  out.fts_docs.emplace_back(core::ThreadId{m.message_id.text}, std::move(doc));
  store::MessageRow row;
  row.message = std::move(m);
  d.messages.push_back(std::move(row));
  return out;
}

void record_failed_message(IngestContext& ctx, std::string text, ImportReporter& reporter) {
  ++ctx.progress.messages_done;
  ctx.checkpoint.messages_done = ctx.progress.messages_done;
  ++ctx.progress.failed;
  ctx.checkpoint.failed = ctx.progress.failed;
  ctx.progress.error = std::move(text);
  finish_message(ctx, reporter);
}

namespace {

using Outcome = PreparedMessage::Outcome;
using Item = PreparedMessage;

core::Message parse_for_import(const RawImportMessage& raw, const std::string& account,
                               const std::string& key) {
  const std::vector<std::string> flags = flags_to_imap_strings(raw.flags);
  mime::MessageParseInput in;
  in.account_id = account;
  in.uid = stable_uid(key);
  in.flags = flags;
  in.labels = {imported_role()};
  in.raw = raw.bytes;
  core::Message m = std::move(mime::parse_message(in).message);
  const std::string id = import_message_id(account, key);
  m.message_id = core::MessageId{id};
  m.thread_id = core::ThreadId{id};
  m.account_id = core::AccountId{account};
  m.is_read = raw.flags.seen;
  m.is_starred = raw.flags.flagged;
  if (!m.message_id_header) m.message_id_header = extract_message_id_header(raw.bytes);
  if (!has_imported_label(m.labels)) m.labels.push_back(imported_role());
  return m;
}

// Under the store lock: which messages are stored already, then the new ones in one
// transaction; when that fails, each on its own, so one bad message fails alone.
//
// With `span` the batch joins the transaction the caller holds open on that connection for
// several batches: its rows go back to its messages once written, in case that transaction
// does not commit and the batch has to be written again on its own, and a failure is not
// retried here (it rolled the whole transaction back): the messages are left pending and
// the result is false. So is a transaction that ended before the batch's write (a failed
// read can end it), which the write would otherwise have committed on its own.
bool store_items(store::MailStore& s, std::span<Item> items, const std::string& account,
                 store::Connection* span = nullptr) {
  std::vector<Item*> fresh;
  if (auto* sqlite = dynamic_cast<store::SqliteMailStore*>(&s)) {
    // One query for the batch instead of reading each message.
    std::vector<std::string> ids;
    for (auto& item : items) {
      if (item.built) ids.push_back(item.id.text);
    }
    auto stored = sqlite->stored_message_ids(ids);
    for (auto& item : items) {
      if (!item.built) continue;
      if (!stored) {
        item.outcome = Outcome::Failed;
        item.failure = stored.error().display();
      } else if (stored->contains(item.id.text)) {
        item.outcome = Outcome::AlreadyStored;
      } else {
        fresh.push_back(&item);
      }
    }
  } else {
    for (auto& item : items) {
      if (!item.built) continue;
      auto existing = s.stored_message(item.id);
      if (!existing) {
        item.outcome = Outcome::Failed;
        item.failure = existing.error().display();
      } else if (*existing) {
        item.outcome = Outcome::AlreadyStored;
      } else {
        fresh.push_back(&item);
      }
    }
  }
  if (fresh.empty()) return true;
  if (span && !span->in_transaction()) return false;
  if (fresh.size() > 1) {
    // The rows move into the batch's delta (bodies are not copied) and back to their
    // messages when the batch fails, for the retries one by one, or when it may have to be
    // written again.
    ImportDelta all;
    all.delta.account_id = account;
    all.delta.mailbox = fresh.front()->built->delta.mailbox;
    all.delta.label_role = fresh.front()->built->delta.label_role;
    all.delta.cursor = fresh.front()->built->delta.cursor;
    // Every message is new, with a thread of its own and its own key.
    all.delta.row_order = store::RowOrder::ById;
    all.delta.threads.reserve(fresh.size());
    all.delta.messages.reserve(fresh.size());
    all.fts_docs.reserve(fresh.size());
    for (Item* item : fresh) {
      auto& built = *item->built;
      for (auto& t : built.delta.threads) all.delta.threads.push_back(std::move(t));
      for (auto& m : built.delta.messages) all.delta.messages.push_back(std::move(m));
      for (auto& d : built.fts_docs) all.fts_docs.push_back(std::move(d));
    }
    const bool applied = s.apply_delta(all.delta, all.fts_docs).has_value();
    if (applied && !span) {
      for (Item* item : fresh) item->outcome = Outcome::Imported;
      return true;
    }
    std::size_t t = 0, m = 0, d = 0;
    for (Item* item : fresh) {
      auto& built = *item->built;
      for (auto& row : built.delta.threads) row = std::move(all.delta.threads[t++]);
      for (auto& row : built.delta.messages) row = std::move(all.delta.messages[m++]);
      for (auto& doc : built.fts_docs) doc = std::move(all.fts_docs[d++]);
    }
    if (span) {
      if (applied) {
        for (Item* item : fresh) item->outcome = Outcome::Imported;
      }
      return applied;
    }
  }
  for (Item* item : fresh) {
    if (auto applied = s.apply_delta(item->built->delta, item->built->fts_docs); applied) {
      item->outcome = Outcome::Imported;
    } else if (span) {
      return false;
    } else {
      item->outcome = Outcome::Failed;
      item->failure = applied.error().display();
    }
  }
  return true;
}

// How many messages one write of a slice takes: grown or shrunk after each slice so that a
// slice takes about kSliceTarget, whatever the batch size.
class SlicePace {
 public:
  std::size_t size() const { return size_; }
  void observe(std::size_t n, std::chrono::steady_clock::duration took) {
    if (n < size_) return;  // a short last slice says little about a full one
    const auto target = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSliceTarget);
    const auto ticks = std::max<std::int64_t>(took.count(), 1);
    const double scaled = static_cast<double>(n) * static_cast<double>(target.count()) /
                          static_cast<double>(ticks);
    // At most doubling at a time: one quick slice may have met only stored messages.
    size_ = std::clamp<std::size_t>(static_cast<std::size_t>(scaled), kMinSlice,
                                    std::min(kMaxSlice, size_ * 2));
  }

 private:
  static constexpr std::size_t kMinSlice = 8;
  static constexpr std::size_t kMaxSlice = 4096;
  std::size_t size_ = 64;
};

// Stores `first` and then each batch `next` gives, in slices of messages written one
// transaction per hold of the lock (each slice on its own when the store is not the SQLite
// one or BEGIN fails). A transaction takes slices (and the next batches) until it has held
// the lock for kStoreHold less what its commit is expected to take (the last commits'
// time), then commits and lets go of the lock, so that host reads and
// account syncs waiting for it get in between, however large the batches are. When a
// transaction does not commit, nothing of it is stored: each of its slices is written again
// in a transaction of its own, so that one bad message fails alone. After each hold, with
// the lock let go, `held` is given the batches so far and how many messages of the last one
// are written: every message before that is committed or has failed. The batches stored, in
// order, and whether the lock was taken every time.
using Held = std::function<void(const std::vector<PreparedBatch*>&, std::size_t)>;
std::pair<std::vector<PreparedBatch*>, bool> store_span(PreparedBatch& first,
                                                        const NextPreparedBatch& next,
                                                        SharedStoreImportSink& sink,
                                                        const Held& held) {
  using Clock = std::chrono::steady_clock;
  struct Slice {
    PreparedBatch* batch;
    std::size_t from;
    std::size_t to;
    std::span<Item> items() const {
      return std::span<Item>(batch->items).subspan(from, to - from);
    }
  };
  std::vector<PreparedBatch*> span{&first};
  const std::string& account = sink.account_id();
  SlicePace pace;
  std::size_t from = 0;  // the first message of the current batch not written yet
  bool ended = false;    // every batch taken is written and no other comes
  // What the last commits took: a commit flushes the transaction's full-text rows and may
  // copy the log back into the database, all under the lock, so the writing stops early
  // enough for the whole hold, commit included, to stay near kStoreHold.
  Clock::duration commit_cost{};
  auto imported_any = [](const std::vector<Slice>& slices) {
    return std::any_of(slices.begin(), slices.end(), [](const Slice& slice) {
      return std::any_of(slice.items().begin(), slice.items().end(),
                         [](const Item& i) { return i.outcome == Outcome::Imported; });
    });
  };
  while (!ended) {
    bool wrote = false;  // the hold committed a message it imported
    const bool locked = sink.store().with_lock([&](store::MailStore& s) {
      const auto start = Clock::now();
      auto* sqlite = dynamic_cast<store::SqliteMailStore*>(&s);
      store::Connection* conn = nullptr;
      if (sqlite && !sqlite->connection().in_transaction() &&
          sqlite->connection().exec("BEGIN IMMEDIATE")) {
        conn = &sqlite->connection();
      }
      std::vector<Slice> written;
      bool whole = true;
      while (whole) {
        PreparedBatch* batch = span.back();
        if (from == batch->items.size()) {
          PreparedBatch* more = next ? next() : nullptr;
          if (!more) {
            ended = true;
            break;
          }
          span.push_back(more);
          from = 0;
          continue;
        }
        const Slice slice{batch, from, std::min(batch->items.size(), from + pace.size())};
        const auto began = Clock::now();
        whole = store_items(s, slice.items(), account, conn);
        pace.observe(slice.to - slice.from, Clock::now() - began);
        written.push_back(slice);
        from = slice.to;
        if (Clock::now() - start + commit_cost >= kStoreHold) break;
      }
      if (!conn) {
        wrote = imported_any(written);
        return;
      }
      const auto commit_began = Clock::now();
      const bool committed = whole && conn->in_transaction() && conn->exec("COMMIT");
      commit_cost = (commit_cost + (Clock::now() - commit_began)) / 2;
      if (committed) {
        wrote = imported_any(written);
        // The rows were kept for a second try only.
        for (const Slice& slice : written) {
          for (auto& item : slice.items()) item.built.reset();
        }
        return;
      }
      store::rollback_if_open(*conn);
      for (const Slice& slice : written) {
        for (auto& item : slice.items()) {
          if (item.built) item.outcome = Outcome::Pending;
        }
        (void)store_items(s, slice.items(), account);
      }
      wrote = imported_any(written);
    });
    // No pause before the next hold: the daemon's lock goes to whoever already waits for it
    // before this thread's next request.
    if (!locked) return {std::move(span), false};
    // After each transaction, not once per span: a span runs for as long as batches come
    // ready, often the whole import, and the log folds waited for its end, so the writer's
    // own checkpoint copied and synced the whole log under the lock instead.
    if (wrote) sink.committed();
    if (held) held(span, from);
  }
  return {std::move(span), true};
}

}  // namespace

BatchToParse plan_batch(std::vector<RawImportMessage> batch) {
  BatchToParse plan;
  PreparedBatch& out = plan.batch;
  out.items.resize(batch.size());
  // Keys and copies within the batch in source order, so that the first copy is the one
  // stored.
  plan.to_parse.reserve(batch.size());
  std::unordered_map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Item& item = out.items[i];
    item.key = idempotency_key(batch[i].bytes);
    if (auto it = seen.find(item.key); it != seen.end()) {
      item.first = it->second;
      std::string().swap(batch[i].bytes);
    } else {
      seen.emplace(item.key, i);
      plan.to_parse.push_back(i);
    }
  }
  out.raw = std::move(batch);
  return plan;
}

void parse_planned(BatchToParse& plan, std::size_t from, std::size_t to,
                   std::string_view account_id) {
  const std::string account(account_id);
  for (std::size_t k = from; k < to; ++k) {
    const std::size_t i = plan.to_parse[k];
    Item& item = plan.batch.items[i];
    RawImportMessage& raw = plan.batch.raw[i];
    core::Message m = parse_for_import(raw, account, item.key);
    item.id = m.message_id;
    item.built = import_delta(account, std::move(m));
    // The rows hold what the store needs; the source bytes would only weigh on memory
    // while the batch waits for its turn.
    std::string().swap(raw.bytes);
  }
}

PreparedBatch prepare_batch(std::vector<RawImportMessage> batch, std::string_view account_id,
                            std::size_t workers) {
  BatchToParse plan = plan_batch(std::move(batch));
  const std::size_t n = plan.to_parse.size();
  const std::size_t slices = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(n, 1));
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(slices - 1);
    for (std::size_t s = 1; s < slices; ++s) {
      helpers.emplace_back([&plan, account_id, n, s, slices] {
        parse_planned(plan, n * s / slices, n * (s + 1) / slices, account_id);
      });
    }
    parse_planned(plan, 0, n / slices, account_id);
  }
  return std::move(plan.batch);
}

namespace {

// Counts and reports the outcomes of the messages of a batch from `from` to before `to`,
// which the store has taken (or failed to take), message by message in source order.
void report_batch(PreparedBatch& batch, std::size_t from, std::size_t to, bool locked,
                  IngestContext& ctx, ImportReporter& reporter, bool offsets) {
  std::vector<Item>& items = batch.items;
  for (std::size_t i = from; i < to; ++i) {
    Item& item = items[i];
    if (offsets) ctx.progress.bytes_done = batch.raw[i].offset;
    ++ctx.progress.messages_done;
    ctx.checkpoint.messages_done = ctx.progress.messages_done;
    Outcome outcome = item.outcome;
    if (item.first) {
      // A second copy within the batch: skipped once the first is stored, else it fails
      // the same way and is tried again by a later run.
      const Item& first = items[*item.first];
      outcome =
          first.outcome == Outcome::Failed || !locked ? Outcome::Failed : Outcome::AlreadyStored;
      item.failure = first.failure;
    } else if (item.built && !locked) {
      outcome = Outcome::Failed;
      item.failure = std::string(kStorePoisoned);
    }
    switch (outcome) {
      case Outcome::Imported:
        ++ctx.progress.imported;
        ctx.checkpoint.imported = ctx.progress.imported;
        break;
      case Outcome::AlreadyStored:
        count_skipped(ctx);
        break;
      case Outcome::Pending:
      case Outcome::Failed:
        ++ctx.progress.failed;
        ctx.checkpoint.failed = ctx.progress.failed;
        ctx.progress.error =
            ImportError::store(!locked && item.failure.empty() ? std::string(kStorePoisoned)
                                                               : item.failure)
                .text;
        break;
    }
    finish_message(ctx, reporter);
  }
}

}  // namespace

void store_prepared_batches(PreparedBatch& first, const NextPreparedBatch& next,
                            SharedStoreImportSink& sink, IngestContext& ctx,
                            ImportReporter& reporter, bool offsets,
                            const ReportedMessages& reported) {
  // The messages counted so far: every one of the batches before `batch`, and the first
  // `item` of that one. They are counted as each hold commits them, not once the whole span
  // is written, so that the counters (and the checkpoint saved with them) never lag behind
  // what is stored by more than one hold: a job stopped in between found its own messages
  // stored when it ran again, and counted them as skipped.
  std::size_t batch = 0;
  std::size_t item = 0;
  auto count_to = [&](const std::vector<PreparedBatch*>& span, std::size_t to, bool locked) {
    const RawImportMessage* last = nullptr;
    while (batch < span.size()) {
      PreparedBatch& b = *span[batch];
      const std::size_t end = batch + 1 == span.size() ? to : b.items.size();
      if (end > item) {
        report_batch(b, item, end, locked, ctx, reporter, offsets);
        last = &b.raw[end - 1];
      }
      if (end < b.items.size()) {
        item = end;
        break;
      }
      ++batch;
      item = 0;
    }
    if (last && reported) reported(*last);
  };
  auto [span, locked] = store_span(first, next, sink,
                                   [&](const std::vector<PreparedBatch*>& so_far,
                                       std::size_t written) { count_to(so_far, written, true); });
  // What no hold took: the messages of a span whose lock was poisoned.
  count_to(span, span.back()->items.size(), locked);
}

void store_prepared_batch(PreparedBatch& batch, SharedStoreImportSink& sink, IngestContext& ctx,
                          ImportReporter& reporter, bool offsets) {
  if (batch.items.empty()) return;
  store_prepared_batches(batch, nullptr, sink, ctx, reporter, offsets);
}

void ingest_batch(std::vector<RawImportMessage> batch, SharedStoreImportSink& sink,
                  IngestContext& ctx, ImportReporter& reporter, bool offsets) {
  if (batch.empty()) return;
  PreparedBatch prepared = prepare_batch(std::move(batch), sink.account_id());
  store_prepared_batch(prepared, sink, ctx, reporter, offsets);
}

namespace {

// Runs `fn` on the SQLite store's connection under the store's lock; other stores have no
// settings to change.
template <class Fn>
void on_sqlite_connection(SharedStoreImportSink& sink, Fn&& fn) {
  (void)sink.store().with_lock([&](store::MailStore& s) {
    if (auto* sqlite = dynamic_cast<store::SqliteMailStore*>(&s)) fn(sqlite->connection());
  });
}

}  // namespace

ImportStoreSettings::ImportStoreSettings(SharedStoreImportSink& sink, std::int64_t fold_frames)
    : sink_(sink), fold_frames_(fold_frames) {
  std::int64_t written_at_start = 0;
  on_sqlite_connection(sink_, [&](store::Connection& conn) {
    if (auto size = conn.query_int64("PRAGMA cache_size")) {
      // A negative size counts KiB, a positive one pages (4 KiB, the store's page size).
      const std::int64_t kib = *size < 0 ? -*size : *size * 4;
      if (kib < kImportPageCacheKib &&
          conn.exec("PRAGMA cache_size = -" + std::to_string(kImportPageCacheKib))) {
        cache_size_ = *size;
      }
    }
    auto frames = conn.query_int64("PRAGMA wal_autocheckpoint");
    if (frames && *frames > 0 && *frames < kImportCheckpointFrames &&
        conn.exec("PRAGMA wal_autocheckpoint = " + std::to_string(kImportCheckpointFrames))) {
      wal_autocheckpoint_ = *frames;
    }
    auto limit = conn.query_int64("PRAGMA journal_size_limit");
    if (limit && *limit >= 0 && *limit < kImportLogKeptBytes &&
        conn.exec("PRAGMA journal_size_limit = " + std::to_string(kImportLogKeptBytes))) {
      journal_size_limit_ = *limit;
    }
    written_at_start = store::pages_written(conn);
  });
  std::optional<store::WalMaintenance> wal;
  (void)sink_.store().with_lock([&](store::MailStore& s) {
    if (auto* sqlite = dynamic_cast<store::SqliteMailStore*>(&s)) wal = sqlite->wal_maintenance();
  });
  if (!wal) return;
  truncation_hold_.emplace(*wal);
  caught_up_at_ = written_at_start;
  folder_.emplace(std::move(*wal), fold_frames, written_at_start);
  sink_.set_after_commit([this] { fold_log(); });
}

void ImportStoreSettings::fold_log() {
  std::optional<std::int64_t> written;
  on_sqlite_connection(sink_, [&](store::Connection& conn) {
    folder_->after_commit(conn);
    written = store::pages_written(conn);
  });
  if (written && *written - caught_up_at_ >= kImportCheckpointFrames - fold_frames_) {
    caught_up_at_ = *written;
    folder_->finish(*written);
  }
}

ImportStoreSettings::~ImportStoreSettings() {
  sink_.set_after_commit(nullptr);
  if (folder_) {
    // What the last batches wrote while a fold still ran is folded too, without the store
    // lock: the fold copies up to the whole log (a second or more) on the maintenance
    // connection, and a host read waiting for the lock meanwhile waited through it.
    std::optional<std::int64_t> written;
    on_sqlite_connection(sink_,
                         [&](store::Connection& conn) { written = store::pages_written(conn); });
    if (written) folder_->finish(*written);
    folder_.reset();
  }
  if (!cache_size_ && !wal_autocheckpoint_ && !journal_size_limit_) return;
  on_sqlite_connection(sink_, [&](store::Connection& conn) {
    if (cache_size_) (void)conn.exec("PRAGMA cache_size = " + std::to_string(*cache_size_));
    if (wal_autocheckpoint_) {
      (void)conn.exec("PRAGMA wal_autocheckpoint = " + std::to_string(*wal_autocheckpoint_));
    }
    if (journal_size_limit_) {
      (void)conn.exec("PRAGMA journal_size_limit = " + std::to_string(*journal_size_limit_));
    }
  });
}

void ingest_one(const RawImportMessage& raw, SharedStoreImportSink& sink, IngestContext& ctx,
                ImportReporter& reporter) {
  ingest_batch({raw}, sink, ctx, reporter);
}

}  // namespace orlin::transfer
