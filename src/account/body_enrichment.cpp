// Body enrichment and its retry backlogs: the full messages of synced threads fetched a
// bounded number at a time, stored with their headers a chunk at a time while the next ones
// are fetched, announced, handed to the local rules; threads whose bodies or attachment
// details did not come are kept for later.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "account/account_runtime.h"
#include "account/fault_points.h"
#include "account/sync_cycle.h"
#include "account/sync_support.h"
#include "account/thread_fetcher.h"
#include "writer/store_delta.h"
#include "writer/store_jobs_runtime.h"

namespace orlin::account {

using sync_detail::log;

namespace {

constexpr std::size_t kFetchesInFlight = 8;
// Results fetched ahead of the chunk being stored, at most: what a slow store leaves waiting.
constexpr std::size_t kFetchAhead = 64;
// A chunk (one store transaction and one delta) is stored once it holds this many threads
// (or every thread is fetched), together with whatever else was fetched meanwhile, up to the
// most threads or messages below. A transaction writes every page it touched again,
// encrypted, and the thread, message and full-text pages a chunk touches are largely the
// ones the next chunk touches, so smaller chunks wrote the same pages several times over:
// the threads of one sync window (200 messages reach up to 200 threads) go in one
// transaction, where chunks of 64 threads mostly took two. The message bound keeps what a
// chunk holds in memory in step with the window's bodies.
constexpr std::size_t kChunkHeaders = 256;
constexpr std::size_t kChunkMostHeaders = 256;
constexpr std::size_t kChunkMostMessages = 2048;
constexpr std::size_t kBodyRetryTake = 32;
constexpr int kAttachMetaAttempts = 5;
// Threads of a flag pickup written per store transaction.
constexpr std::size_t kFlagChunk = 256;

bool is_inbox(const std::map<std::string, core::FolderRole>& roles, const std::string& mailbox) {
  auto it = roles.find(mailbox);
  return it != roles.end() && it->second.kind() == core::FolderRole::Kind::Inbox;
}

}  // namespace

boost::asio::awaitable<Result<void, core::ProviderError>> AccountRuntime::enrich_bodies(
    std::string account_id, std::string mailbox, core::SyncCursor cursor,
    std::vector<core::ThreadHeader> headers, const writer::EventSink& sink, HeldWindow* window) {
  co_await service_urgent_fetches(sink);
  if (headers.empty()) co_return Result<void, core::ProviderError>();

  std::vector<core::ThreadId> ids;
  ids.reserve(headers.size());
  std::map<core::ThreadId, const core::ThreadHeader*> header_of;
  for (const auto& h : headers) {
    ids.push_back(h.thread_id);
    header_of.emplace(h.thread_id, &h);
  }

  struct Chunk {
    std::vector<core::ThreadId> ids;
    std::vector<core::ThreadHeader> headers;
    std::set<core::ThreadId> listed;  // the threads of `headers`
    std::vector<core::Message> messages;
    bool full() const {
      return headers.size() >= kChunkMostHeaders || messages.size() >= kChunkMostMessages;
    }
  };
  Chunk chunk;
  std::set<core::ThreadId> enriched;
  std::set<core::ThreadId> gone;
  std::vector<core::ThreadHeader> incomplete;
  std::vector<core::LocalMessageFacts> facts;
  std::optional<core::ProviderError> persist_error;

  const bool graph_cursor = std::holds_alternative<core::sync_cursor::Graph>(cursor);
  // A fetched thread joins the chunk to store; a failed one is noted for the retry or,
  // gone from the server, dropped.
  auto take = [&](FetchedThread fetched) {
    if (!fetched.messages) {
      const core::ProviderError& e = fetched.messages.error();
      if (e.kind() == core::ProviderError::Kind::NotFound) {
        gone.insert(fetched.thread_id);
      } else {
        log("thread " + fetched.thread_id.text + ": body enrichment fetch failed: " + e.text());
        if (!body_fetch_failure) body_fetch_failure = clone_provider_error(e);
      }
      return;
    }
    // Graph reads a conversation across every folder and answers one none of whose messages
    // is left with an empty list, where the other providers answer not found: it is gone.
    if (fetched.messages->empty() && graph_cursor) {
      gone.insert(fetched.thread_id);
      return;
    }
    chunk.ids.push_back(fetched.thread_id);
    for (const auto& m : *fetched.messages) {
      if (chunk.listed.contains(m.thread_id)) continue;
      if (auto h = header_of.find(m.thread_id); h != header_of.end()) {
        chunk.headers.push_back(*h->second);
        chunk.listed.insert(m.thread_id);
      }
    }
    for (auto& m : *fetched.messages) chunk.messages.push_back(std::move(m));
  };

  {
    // The fetches run on while a chunk is stored, so the next chunk is mostly fetched when
    // the store is done with the last; what arrived meanwhile goes into that one transaction.
    ThreadFetcher fetcher(co_await boost::asio::this_coro::executor, provider, ids,
                          kFetchesInFlight, kFetchAhead);
    while (!fetcher.exhausted()) {
      while (chunk.headers.size() < kChunkHeaders && !chunk.full()) {
        auto fetched = co_await fetcher.next();
        if (!fetched) break;
        take(std::move(*fetched));
      }
      while (!chunk.full()) {
        auto fetched = fetcher.next_ready();
        if (!fetched) break;
        take(std::move(*fetched));
      }
      if (chunk.ids.empty()) continue;
      // A pass taken ahead would share the provider with the fetches still running.
      if (window && !fetcher.exhausted()) window->ahead.reset();
      Chunk c = std::exchange(chunk, Chunk{});
      auto flushed = co_await flush_enrichment_chunk(std::move(c.headers), std::move(c.messages),
                                                     account_id, mailbox, cursor, sink, window);
      if (!flushed) {
        // The fetches still running are abandoned with the fetcher.
        persist_error.emplace(std::move(flushed).error());
        break;
      }
      for (auto& h : flushed->first) incomplete.push_back(std::move(h));
      for (auto& f : flushed->second) facts.push_back(std::move(f));
      for (auto& id : c.ids) enriched.insert(std::move(id));
      // A thread the user opened waits at most for the chunk in progress.
      if (urgent_queue->size() > 0) co_await service_urgent_fetches(sink);
    }
  }

  if (window && !window->done && !persist_error) {
    // No body came: the window is stored alone, and its threads wait in the retry backlog.
    auto flushed =
        co_await flush_enrichment_chunk({}, {}, account_id, mailbox, cursor, sink, window);
    if (!flushed) persist_error.emplace(std::move(flushed).error());
  }

  // The facts of the chunks that were stored still reach the rules after a failure.
  co_await apply_local_rules(std::move(facts), account_id, sink);

  // IMAP finds a thread through its own index of the mailboxes, whose word on a thread it
  // does not hold is no word on the server's.
  if (!persist_error && !gone.empty() && (!window || window->done) &&
      !std::holds_alternative<core::sync_cursor::Imap>(cursor)) {
    auto removed = co_await remove_gone_threads(
        account_id, mailbox, cursor, std::vector<core::ThreadId>(gone.begin(), gone.end()), sink);
    if (!removed) persist_error.emplace(std::move(removed).error());
  }

  std::erase_if(body_retry, [&](const BackfillItemHeader& e) {
    return e.mailbox == mailbox &&
           (enriched.contains(e.header.thread_id) || gone.contains(e.header.thread_id));
  });
  // A window that was not stored is listed again by the next pass.
  if (!window || window->done) {
    for (const auto& h : headers) {
      if (!enriched.contains(h.thread_id) && !gone.contains(h.thread_id)) {
        queue_body_retry(mailbox, h);
      }
    }
  }

  if (persist_error) co_return fail(std::move(*persist_error));

  std::set<core::ThreadId> still_incomplete;
  for (const auto& h : incomplete) still_incomplete.insert(h.thread_id);
  std::erase_if(attach_meta_retry, [&](const core::ThreadHeader& h) {
    return header_of.contains(h.thread_id) && !still_incomplete.contains(h.thread_id);
  });
  for (auto& h : incomplete) queue_attach_meta_retry(std::move(h));
  co_return Result<void, core::ProviderError>();
}

boost::asio::awaitable<Result<EnrichedChunk, core::ProviderError>>
AccountRuntime::flush_enrichment_chunk(std::vector<core::ThreadHeader> headers,
                                       std::vector<core::Message> messages, std::string account_id,
                                       std::string mailbox, core::SyncCursor cursor,
                                       const writer::EventSink& sink, HeldWindow* window) {
  EnrichedChunk out;
  std::vector<core::ThreadId> emptied;
  const bool with_window = window && !window->done && store;
  if (headers.empty() && !with_window) co_return out;
  FolderPlacement placed = place_by_folder(account_id, mailbox, headers, messages);
  await_first_passes(std::move(placed.awaited));

  for (auto& h : headers) {
    if (h.has_attachment) continue;
    for (const auto& m : messages) {
      if (m.thread_id == h.thread_id && !m.attachments.empty()) {
        h.has_attachment = true;
        break;
      }
    }
  }
  for (const auto& h : headers) {
    if (writer::store_writer::attach_meta_incomplete(h, messages)) out.first.push_back(h);
  }

  if (store) {
    core::SyncBatch batch{cursor, headers, {}, {}, {}};
    if (with_window) {
      // The window's headers (this chunk's as completed above), removals and cursor, so
      // that the cursor is committed with the messages it covers, and the thread and
      // full-text rows the headers alone would write are written once.
      std::map<core::ThreadId, const core::ThreadHeader*> completed;
      for (const auto& h : headers) completed.emplace(h.thread_id, &h);
      batch = window->batch;
      for (auto& h : batch.added) {
        if (auto it = completed.find(h.thread_id); it != completed.end()) h = *it->second;
      }
    }
    // Each thread's messages are all that its fetch returned: the store keeps exactly those.
    std::set<core::ThreadId> whole;
    for (const auto& m : messages) {
      if (!placed.partial.contains(m.thread_id)) whole.insert(m.thread_id);
    }
    for (const auto& h : headers) {
      if (whole.contains(h.thread_id)) batch.whole_threads.push_back(h.thread_id);
    }
    batch.whole_labels = std::move(placed.whole_labels);
    std::optional<core::FolderRole> role;
    if (auto it = scope_roles.find(mailbox); it != scope_roles.end()) role = it->second;
    std::optional<core::JoinHandle<void>> ahead;
    if (with_window && window->ahead) {
      ahead.emplace(core::spawn(
          co_await boost::asio::this_coro::executor,
          [](core::MailProviderPtr p, core::SyncCursor from) -> boost::asio::awaitable<void> {
            co_await p->sync_ahead(std::move(from));
          }(provider, *window->ahead)));
    }
    // The rules' facts are taken before the messages move into the store's delta; they
    // are kept only once the messages are stored.
    std::vector<core::LocalMessageFacts> facts;
    if (!headers.empty())
      facts = collect_local_rule_facts(messages, is_inbox(scope_roles, mailbox));
    auto written = co_await store->persist_batch(role, core::AccountId{account_id}, mailbox, batch,
                                                 std::move(messages), &emptied);
    // Nothing else uses the provider until its pass ahead is over, stored or not.
    if (ahead) (void)co_await ahead->join();
    if (!written) co_return fail(sync_detail::store_failure(written.error()));
    if (with_window) fault_point("sync.headers_stored");
    if (!headers.empty()) fault_point("sync.bodies_stored");
    writer::emit_contacts_changed(sink, std::move(*written));
    if (with_window) {
      window->done = true;
      co_await window->stored();
    }
    // A thread whose last stored message the chunk moved under another thread (rethreading
    // brought its conversation's root) is gone from the store.
    for (const auto& id : emptied) threads.remove(id);
    if (headers.empty()) {
      if (!emptied.empty()) {
        sink.emit(core::engine_event::Delta{
            core::AccountId{account_id}, {}, {}, std::move(emptied), std::move(cursor)});
      }
      co_return out;
    }
    out.second = std::move(facts);
  }

  auto wire = co_await stored_wire_headers(std::move(headers), account_id, cursor, store);
  sink.emit(core::engine_event::Delta{
      core::AccountId{account_id}, {}, std::move(wire), std::move(emptied), std::move(cursor)});
  co_return out;
}

FolderPlacement AccountRuntime::place_by_folder(std::string_view account_id,
                                                std::string_view mailbox,
                                                std::vector<core::ThreadHeader>& headers,
                                                std::vector<core::Message>& messages) const {
  // The synced folder of a role and whether its passes have begun. A pass that begins
  // reports every deletion made after its start; one made before a folder's first pass
  // begins is reported by nothing, so a message of that folder stored now, through its
  // thread's other folders, would stay for good once deleted. It is left for that folder's
  // pass, which lists it. A folder's pass has begun once it stored a cursor, whatever the
  // mode it read in (a page-by-page read stores one without a link).
  if (std::none_of(messages.begin(), messages.end(), [](const core::Message& m) {
        return m.folder.has_value() || m.folder_unfollowed;
      })) {
    return {};
  }
  std::vector<std::pair<core::FolderRole, bool>> synced;
  for (const auto& scope : scope_mailboxes) {
    auto role = scope_roles.find(scope);
    if (role == scope_roles.end()) continue;
    const bool started = scope == mailbox || cursors.get(cursor_key(account_id, scope));
    synced.emplace_back(role->second, started);
  }
  // A folder the provider names that no scope holds yet was made since the last discovery:
  // its first pass is still to come.
  auto begun = [&](const core::FolderRole& role) {
    for (const auto& [r, started] : synced) {
      if (r == role) return started;
    }
    return false;
  };
  struct Tally {
    std::vector<core::FolderRole> labels;  // the synced folders of the messages kept
    std::uint32_t messages = 0;            // on the server, those left for later included
    std::uint32_t unread = 0;
    std::vector<core::FolderRole> left_for;  // the folders of the messages left
    bool unplaced = false;
  };
  FolderPlacement out;
  std::map<core::ThreadId, Tally> tally;
  std::erase_if(messages, [&](const core::Message& m) {
    Tally& t = tally[m.thread_id];
    // A message in a folder no sync follows is not kept: nothing would tell its deletion.
    // Its thread is the messages of the folders that are followed.
    if (m.folder_unfollowed) return true;
    t.messages += 1;
    t.unread += m.is_read ? 0 : 1;
    if (!m.folder) {
      t.unplaced = true;
      return false;
    }
    if (!begun(*m.folder)) {
      if (std::find(t.left_for.begin(), t.left_for.end(), *m.folder) == t.left_for.end())
        t.left_for.push_back(*m.folder);
      return true;
    }
    if (std::find(t.labels.begin(), t.labels.end(), *m.folder) == t.labels.end())
      t.labels.push_back(*m.folder);
    return false;
  });
  for (auto& h : headers) {
    auto it = tally.find(h.thread_id);
    if (it == tally.end()) continue;
    const Tally& t = it->second;
    // A thread that still owes the messages left for later counts them, so that the store
    // holds it as owed a fetch (a stop before its folder's pass lists them loses nothing),
    // and is not brought whole: what it has stored of them stays.
    if (!t.left_for.empty()) {
      h.message_count = std::max(h.message_count, t.messages);
      h.unread_count = std::max(h.unread_count, t.unread);
      out.partial.insert(h.thread_id);
      for (const auto& folder : t.left_for) {
        auto at = std::find_if(out.awaited.begin(), out.awaited.end(),
                               [&](const auto& a) { return a.first == folder; });
        if (at == out.awaited.end()) at = out.awaited.insert(out.awaited.end(), {folder, {}});
        at->second.push_back(h);
      }
    }
    // A thread's labels are the folders its messages are in now: a label whose last message
    // was deleted, or left for another folder, while the thread was read elsewhere goes with
    // it, where the folder's own pass would find no stored message to tell it the thread.
    if (t.unplaced || t.labels.empty()) continue;
    h.labels = t.labels;
    out.whole_labels.push_back(h.thread_id);
  }
  return out;
}

void AccountRuntime::await_first_passes(
    std::vector<std::pair<core::FolderRole, std::vector<core::ThreadHeader>>> folders) {
  for (auto& [role, headers] : folders) {
    auto at = std::find_if(first_pass_awaited.begin(), first_pass_awaited.end(),
                           [&](const AwaitedFirstPass& a) { return a.folder == role; });
    if (at == first_pass_awaited.end()) {
      const bool scoped =
          std::any_of(scope_mailboxes.begin(), scope_mailboxes.end(), [&](const auto& s) {
            auto it = scope_roles.find(s);
            return it != scope_roles.end() && it->second == role;
          });
      if (!scoped) rediscovery_requested = true;
      at = first_pass_awaited.insert(first_pass_awaited.end(),
                                     AwaitedFirstPass{role, last_discovery, {}});
    }
    for (auto& h : headers) {
      const bool held = std::any_of(at->threads.begin(), at->threads.end(),
                                    [&](const auto& t) { return t.thread_id == h.thread_id; });
      if (!held) at->threads.push_back(std::move(h));
    }
  }
}

void AccountRuntime::recheck_owed_after_first_passes(std::string_view account_id) {
  std::vector<core::ThreadHeader> due;
  std::erase_if(first_pass_awaited, [&](AwaitedFirstPass& awaited) {
    bool settled = false;
    bool scoped = false;
    for (const auto& scope : scope_mailboxes) {
      auto role = scope_roles.find(scope);
      if (role == scope_roles.end() || role->second != awaited.folder) continue;
      scoped = true;
      settled = cursors.get(cursor_key(account_id, scope)) != nullptr;
      break;
    }
    // Not a scope: it left the scope, or a discovery since its messages were left did not
    // find it; either way no pass of it will list them.
    if (!scoped) settled = last_discovery != awaited.noted;
    if (settled) {
      for (auto& h : awaited.threads) due.push_back(std::move(h));
    }
    return settled;
  });
  if (due.empty()) return;
  // A thread left owed may hold as many rows as it counts (what it had stored of the
  // messages left stays), so the backlog alone would not find it: it is fetched itself.
  for (auto& h : due) {
    const std::string home = home_mailbox_for(h);
    queue_body_retry(home, std::move(h));
  }
  body_retry_exhausted.clear();
  body_retry_page_cursor.clear();
  body_retry_idle_cycles.clear();
}

boost::asio::awaitable<Result<std::set<core::ThreadId>, core::ProviderError>>
AccountRuntime::apply_flag_changes(std::string account_id, std::vector<core::ThreadHeader> headers,
                                   std::set<core::ThreadId> totals_only, core::SyncCursor cursor,
                                   const writer::EventSink& sink) {
  std::set<core::ThreadId> settled;
  if (!store) co_return settled;
  bool states_kept = true;
  for (std::size_t next = 0; next < headers.size(); next += kFlagChunk) {
    const std::size_t end = std::min(headers.size(), next + kFlagChunk);
    std::vector<core::ThreadId> ids;
    for (std::size_t i = next; i < end; ++i) ids.push_back(headers[i].thread_id);

    std::map<core::ThreadId, std::map<core::MessageId, core::MessageState>> kept;
    if (states_kept) {
      auto states = co_await provider->message_states(ids);
      if (states) {
        for (auto& m : *states) {
          auto& thread = kept[m.thread_id];
          thread.insert_or_assign(m.message_id, std::move(m));
        }
      } else {
        // A provider that keeps none is not asked again; any other failure leaves the
        // threads to their fetch.
        states_kept = states.error().kind() != core::ProviderError::Kind::Unsupported;
      }
    }
    if (kept.empty() && totals_only.empty()) continue;

    auto stored = co_await writer::store_jobs::stored_message_states(*store, account_id, ids);
    // Unreadable rows leave the threads to their fetch, which writes them whole.
    if (!stored) {
      log(account_id + ": could not read the stored messages of changed threads (" +
          stored.error().display() + "); fetching them instead");
      co_return settled;
    }
    std::map<core::ThreadId, std::vector<writer::store_jobs::StoredMessageState>> rows;
    for (auto& m : *stored) rows[m.thread_id].push_back(std::move(m));

    std::vector<core::MessageState> writes;
    std::vector<core::ThreadHeader> announced;
    for (std::size_t i = next; i < end; ++i) {
      const core::ThreadHeader& h = headers[i];
      auto own = rows.find(h.thread_id);
      if (own == rows.end() || own->second.size() != h.message_count) continue;
      const auto& messages = own->second;
      if (std::any_of(messages.begin(), messages.end(), [](const auto& m) { return m.body_owed; }))
        continue;
      std::vector<std::pair<bool, bool>> now;  // (read, starred) per stored message
      if (auto states = kept.find(h.thread_id); states != kept.end()) {
        // The same messages, each still under the folder it is stored under: anything else
        // (a message the store lacks, a move) is the fetch's to write.
        if (states->second.size() != messages.size()) continue;
        bool same = true;
        for (const auto& m : messages) {
          auto s = states->second.find(m.message_id);
          same = same && s != states->second.end() &&
                 std::all_of(s->second.labels.begin(), s->second.labels.end(), [&](const auto& l) {
                   return std::find(m.labels.begin(), m.labels.end(), l) != m.labels.end();
                 });
          if (!same) break;
          now.emplace_back(s->second.is_read, s->second.is_starred);
        }
        if (!same) continue;
      } else if (totals_only.contains(h.thread_id)) {
        // Only thread totals: a message's own state is settled only when the totals leave
        // no choice.
        const bool all_read = h.unread_count == 0;
        const bool all_unread = h.unread_count == h.message_count;
        if (!all_read && !all_unread) continue;
        if (h.starred && h.message_count != 1) continue;
        now.assign(messages.size(), {all_read, h.starred});
      } else {
        continue;
      }
      // The messages must add up to the header the pass stored, or the header and its
      // messages would disagree until the next change.
      std::uint32_t unread = 0;
      bool starred = false;
      for (const auto& [read, star] : now) {
        unread += read ? 0 : 1;
        starred = starred || star;
      }
      if (unread != h.unread_count || starred != h.starred) continue;
      bool changed = false;
      for (std::size_t k = 0; k < messages.size(); ++k) {
        const auto& m = messages[k];
        if (m.is_read == now[k].first && m.is_starred == now[k].second) continue;
        writes.push_back(
            core::MessageState{m.message_id, m.thread_id, m.labels, now[k].first, now[k].second});
        changed = true;
      }
      settled.insert(h.thread_id);
      if (changed) announced.push_back(h);
    }
    if (!writes.empty()) {
      auto written =
          co_await writer::store_jobs::set_message_states(*store, account_id, std::move(writes));
      if (!written) co_return fail(sync_detail::store_failure(written.error()));
    }
    if (!announced.empty()) {
      auto wire = co_await stored_wire_headers(std::move(announced), account_id, cursor, store);
      sink.emit(
          core::engine_event::Delta{core::AccountId{account_id}, {}, std::move(wire), {}, cursor});
    }
  }
  co_return settled;
}

boost::asio::awaitable<Result<void, core::ProviderError>> AccountRuntime::remove_gone_threads(
    std::string account_id, std::string mailbox, core::SyncCursor cursor,
    std::vector<core::ThreadId> gone, const writer::EventSink& sink) {
  if (!store || gone.empty()) co_return Result<void, core::ProviderError>();
  // A header stored before its messages whose thread the server no longer has (all of it
  // deleted before a pass could name it) would stay listed for good, counting a message that
  // cannot be opened.
  auto held = co_await writer::store_jobs::thread_headers(*store, account_id, gone);
  if (!held) co_return fail(sync_detail::store_failure(held.error()));
  std::vector<core::ThreadId> ids;
  for (const auto& h : *held) ids.push_back(h.thread_id);
  if (ids.empty()) co_return Result<void, core::ProviderError>();
  auto rows = co_await writer::store_jobs::stored_message_states(*store, account_id, ids);
  if (!rows) co_return fail(sync_detail::store_failure(rows.error()));
  std::set<core::ThreadId> with_rows;
  for (const auto& m : *rows) with_rows.insert(m.thread_id);
  std::erase_if(ids, [&](const core::ThreadId& id) { return with_rows.contains(id); });
  if (ids.empty()) co_return Result<void, core::ProviderError>();
  // No folder role: the thread goes whole, not only out of this mailbox.
  core::SyncBatch batch{cursor, {}, {}, ids, {}};
  std::vector<core::ThreadId> emptied;
  auto written = co_await store->persist_batch(std::nullopt, core::AccountId{account_id}, mailbox,
                                               batch, {}, &emptied);
  if (!written) co_return fail(sync_detail::store_failure(written.error()));
  writer::emit_contacts_changed(sink, std::move(*written));
  for (const auto& id : emptied) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  for (const auto& id : ids) threads.remove(id);
  sink.emit(core::engine_event::Delta{
      core::AccountId{account_id}, {}, {}, std::move(ids), std::move(cursor)});
  co_return Result<void, core::ProviderError>();
}

boost::asio::awaitable<std::optional<std::vector<core::ThreadHeader>>>
AccountRuntime::stored_retry_headers(std::string account_id,
                                     std::vector<core::ThreadHeader> retries) {
  if (!store || retries.empty()) co_return retries;
  std::vector<core::ThreadId> ids;
  ids.reserve(retries.size());
  for (const auto& h : retries) ids.push_back(h.thread_id);
  auto held = co_await writer::store_jobs::held_thread_headers(*store, account_id, std::move(ids));
  if (!held) {
    log(account_id + ": could not read the stored headers of " + std::to_string(retries.size()) +
        " thread(s) owed their bodies (" + held.error().display() + "); retrying next cycle");
    co_return std::nullopt;
  }
  // A store that keeps no mail cannot tell: the retries go as queued.
  if (!*held) co_return retries;
  std::map<core::ThreadId, core::ThreadHeader> now;
  for (auto& h : **held) now.insert_or_assign(h.thread_id, std::move(h));
  std::vector<core::ThreadHeader> out;
  out.reserve(retries.size());
  for (const auto& h : retries) {
    if (auto it = now.find(h.thread_id); it != now.end()) out.push_back(std::move(it->second));
  }
  co_return out;
}

boost::asio::awaitable<std::vector<core::ThreadHeader>> AccountRuntime::owed_among(
    std::string account_id, std::vector<core::ThreadHeader> headers) {
  if (!store || headers.empty()) co_return std::vector<core::ThreadHeader>{};
  std::vector<core::ThreadId> ids;
  ids.reserve(headers.size());
  for (const auto& h : headers) ids.push_back(h.thread_id);
  auto rows = co_await writer::store_jobs::stored_message_states(*store, account_id, ids);
  if (!rows) co_return std::vector<core::ThreadHeader>{};
  std::map<core::ThreadId, std::pair<std::uint64_t, bool>> stored;  // rows, any owed a body
  for (const auto& m : *rows) {
    auto& s = stored[m.thread_id];
    s.first += 1;
    s.second = s.second || m.body_owed;
  }
  std::erase_if(headers, [&](const core::ThreadHeader& h) {
    auto it = stored.find(h.thread_id);
    if (it == stored.end()) return false;
    return !it->second.second && it->second.first >= std::max<std::uint64_t>(h.message_count, 1);
  });
  co_return headers;
}

void AccountRuntime::queue_body_retry(const std::string& mailbox, core::ThreadHeader header) {
  for (const auto& e : body_retry) {
    if (e.mailbox == mailbox && e.header.thread_id == header.thread_id) return;
  }
  body_retry.push_back(BackfillItemHeader{mailbox, std::move(header)});
}

std::vector<core::ThreadHeader> AccountRuntime::take_body_retry(const std::string& mailbox) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < body_retry.size(); ++i) {
    if (body_retry[i].mailbox == mailbox) positions.push_back(i);
  }
  std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
    return body_retry[a].header.last_message_at > body_retry[b].header.last_message_at;
  });
  if (positions.size() > kBodyRetryTake) positions.resize(kBodyRetryTake);
  std::vector<core::ThreadHeader> out;
  out.reserve(positions.size());
  for (std::size_t p : positions) out.push_back(body_retry[p].header);
  std::sort(positions.begin(), positions.end(), std::greater<>());
  for (std::size_t p : positions)
    body_retry.erase(body_retry.begin() + static_cast<std::ptrdiff_t>(p));
  return out;
}

boost::asio::awaitable<void> AccountRuntime::hydrate_body_retry(std::string account_id,
                                                                std::string mailbox) {
  auto read = start_body_retry_read(co_await boost::asio::this_coro::executor, account_id, mailbox);
  if (read)
    co_await take_body_retry_read(std::move(account_id), std::move(mailbox), std::move(*read));
}

std::optional<AccountRuntime::BodyRetryRead> AccountRuntime::start_body_retry_read(
    const boost::asio::any_io_executor& ex, const std::string& account_id,
    const std::string& mailbox) {
  auto role = scope_roles.find(mailbox);
  if (!store || role == scope_roles.end()) {
    body_retry_exhausted.insert(mailbox);
    return std::nullopt;
  }
  std::optional<store::MissingBodyRow> after;
  if (auto it = body_retry_page_cursor.find(mailbox); it != body_retry_page_cursor.end()) {
    after = it->second;
  }
  // A provider whose one scope covers every label files threads under no single folder.
  const bool account_wide = discovered && mailbox == "INBOX" && scope_mailboxes.size() == 1 &&
                            scope_mailboxes.front() == "INBOX";
  // The job owns its inputs and a handle of its own to the store: it runs beside the
  // runtime's task and touches none of the runtime's state, which only the taking changes.
  return core::spawn(ex, writer::store_jobs::body_retry_page(
                             *store, account_id, role->second,
                             account_wide ? writer::store_jobs::BodyRetryScope::Account
                                          : writer::store_jobs::BodyRetryScope::Folder,
                             std::move(after)));
}

boost::asio::awaitable<void> AccountRuntime::take_body_retry_read(std::string account_id,
                                                                  std::string mailbox,
                                                                  BodyRetryRead read) {
  auto joined = co_await read.join();
  std::optional<std::string> failure;
  if (!joined) {
    failure = core::task_error_text(joined.error());
  } else if (!*joined) {
    failure = joined->error().display();
  }
  if (failure) {
    log(account_id + "/" + mailbox + ": could not read the stored body-retry backlog (" + *failure +
        "); nothing queued, retrying next cycle");
    co_return;
  }
  auto& page = **joined;
  if (!page.next) {
    body_retry_exhausted.insert(std::move(mailbox));
    co_return;
  }
  for (auto& h : page.headers) queue_body_retry(mailbox, std::move(h));
  body_retry_page_cursor.insert_or_assign(mailbox, *page.next);
}

void AccountRuntime::queue_attach_meta_retry(core::ThreadHeader header) {
  for (const auto& h : attach_meta_retry) {
    if (h.thread_id == header.thread_id) return;
  }
  attach_meta_retry.push_back(std::move(header));
}

std::optional<std::string> AccountRuntime::attach_meta_give_up_note(std::string_view account_id,
                                                                    std::string_view mailbox,
                                                                    const core::ThreadId& thread_id,
                                                                    bool inline_pictures) {
  if (!attach_meta_noted.insert(thread_id).second) return std::nullopt;
  const std::string_view reason =
      inline_pictures
          ? "the provider did not return the inline picture(s) its HTML references, so those "
            "pictures show a placeholder"
          : "the thread is marked as having attachments but the provider listed none, so no "
            "attachment chips show";
  return "orlin-mail-engined: info: " + std::string(account_id) + "/" + std::string(mailbox) +
         ": thread " + thread_id.text + ": " + std::string(reason) + " (stopped asking after " +
         std::to_string(kAttachMetaAttempts) + " attempts)";
}

}  // namespace orlin::account
