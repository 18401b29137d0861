// What the in-memory IMAP message index costs per message: builds the index of one account
// from N synthetic messages shaped like a mail client's mailbox (threads of replies with
// References chains, To/Cc lists, flags, a few folders), registered in 200-message windows
// as a first sync does, writes it to an (encrypted) store as the account's flushes do, then
// reloads it from the store as a restarted daemon does: once whole (the store's answer for
// the whole account, then seed) and once page by page (a few shards per store job, each
// page taken into the index before the next is read). Every allocation made through
// operator new is counted by the replaced global one, so the numbers are the bytes the
// index and the loaded JSON hold (malloc's own chunk sizes included), not the process's RSS;
// SQLite's own page cache is not counted. Beside the index it prints what the backend's copy
// cache holds for the same messages.
//
//   orlin_imap_index_memory_bench [--messages N]
//
// It measures and prints; it asserts nothing (the targets live with the sync benchmark).
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "imap/copy_cache.h"
#include "imap/ids.h"
#include "imap/message_index.h"
#include "store/imap_index.h"
#include "store/sqlite_store.h"
#include "store/store_key.h"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using orlin::imap::MessageIndex;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
using orlin::imap::MsgMeta;

struct Corpus {
  std::vector<std::pair<std::string, MsgMeta>> messages;
};

// Shaped after bench/realistic_mailbox.py: conversations of one to a dozen messages, each
// reply naming its parent in In-Reply-To and up to ten ancestors in References.
Corpus make_corpus(std::size_t n) {
  std::mt19937_64 rng(29);
  const char* folders[] = {"INBOX", "INBOX", "INBOX", "Archive", "Sent", "Lists/dev", "Projects"};
  const char* words[] = {"quarterly", "report", "budget", "review", "meeting", "notes",
                         "planning", "release", "draft", "update", "contract", "schedule"};
  auto person = [&](std::size_t i) {
    return "Person" + std::to_string(i % 400) + " Surname <person" + std::to_string(i % 400) +
           "@example" + std::to_string(i % 7) + ".com>";
  };
  auto hex = [&](int digits) {
    static const char* h = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < digits; ++i) s += h[rng() % 16];
    return s;
  };
  Corpus c;
  c.messages.reserve(n);
  const auto start = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
  while (c.messages.size() < n) {
    const std::size_t len = 1 + rng() % 6 + (rng() % 10 == 0 ? rng() % 8 : 0);
    std::string subject = std::string(words[rng() % 12]) + " " + words[rng() % 12] + " for " +
                          words[rng() % 12] + " " + std::to_string(rng() % 1000);
    std::vector<std::string> chain;
    const auto when = start + std::chrono::minutes(c.messages.size() * 7);
    for (std::size_t i = 0; i < len && c.messages.size() < n; ++i) {
      MsgMeta m;
      auto& h = m.headers;
      h.mid = "<" + hex(16) + ".202401011200@example" + std::to_string(rng() % 7) + ".com>";
      if (!chain.empty()) {
        h.in_reply_to = chain.back();
        const std::size_t from = chain.size() > 10 ? chain.size() - 10 : 0;
        h.references.assign(chain.begin() + static_cast<std::ptrdiff_t>(from), chain.end());
      }
      h.subject = (i == 0 ? "" : "Re: ") + subject;
      h.from = person(rng());
      std::string to;
      for (std::size_t k = 0, nt = 1 + rng() % 3; k < nt; ++k)
        to += (k ? ", " : "") + person(rng());
      h.recipients.push_back(std::move(to));
      if (rng() % 3 == 0) h.recipients.push_back(person(rng()));
      h.date = when + std::chrono::hours(3 * i);
      m.mailbox = folders[rng() % 7];
      m.uid = static_cast<std::uint32_t>(c.messages.size() + 1);
      if (rng() % 10 < 7) m.flags.push_back("\\Seen");
      if (rng() % 12 == 0) m.flags.push_back("\\Flagged");
      m.internal_date = *h.date;
      m.size = 2000 + rng() % 20000;
      chain.push_back(h.mid);
      auto key = h.mid;
      c.messages.emplace_back(std::move(key), std::move(m));
    }
  }
  return c;
}

double per(std::int64_t bytes, std::size_t n) {
  return static_cast<double>(bytes) / static_cast<double>(n);
}

// Bytes held by each map of the index, by destroying them one at a time in a copy. The
// copy shares the index's texts, so a map's figure is its own structure; what the maps do
// not account for is the texts themselves (keys, roots, thread ids and header texts, each
// held once by the index).
void breakdown(const MessageIndex& index, std::size_t n, std::int64_t total) {
  auto copy = std::make_unique<orlin::imap::IndexMaps>(index.maps());
  std::int64_t maps = 0;
  auto drop = [&](const char* name, auto& member) {
    const auto before = g_live.load();
    std::decay_t<decltype(member)>().swap(member);
    maps += before - g_live.load();
    std::printf("  %-22s %8.1f B/msg\n", name, per(before - g_live.load(), n));
  };
  drop("messages", copy->messages);
  drop("key_by_copy", copy->key_by_copy);
  drop("uids_by_mailbox", copy->uids_by_mailbox);
  drop("copies", copy->copies);
  drop("ancestry_root_of", copy->ancestry_root_of);
  drop("keys_by_ancestry_root", copy->keys_by_ancestry_root);
  drop("root_of", copy->root_of);
  drop("keys_by_root", copy->keys_by_root);
  drop("thread_of", copy->thread_of);
  drop("thread_keys", copy->thread_keys);
  drop("keys_by_subject", copy->keys_by_subject);
  drop("pending_upserts", copy->pending_upserts);
  std::printf("  %-22s %8.1f B/msg\n", "texts and the rest", per(total - maps, n));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 100'000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--messages") == 0) n = std::strtoul(argv[i + 1], nullptr, 10);
  }
  // Counted from before the corpus is made: the index takes the corpus's texts over.
  const auto base = g_live.load();
  auto corpus = make_corpus(n);
  auto index = std::make_unique<MessageIndex>("acct");
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < corpus.messages.size(); at += 200) {
    const auto end = std::min(at + 200, corpus.messages.size());
    std::vector<std::pair<std::string, MsgMeta>> window(
        std::make_move_iterator(corpus.messages.begin() + static_cast<std::ptrdiff_t>(at)),
        std::make_move_iterator(corpus.messages.begin() + static_cast<std::ptrdiff_t>(end)));
    index->register_messages(std::move(window));
  }
  const auto t1 = std::chrono::steady_clock::now();
  corpus = {};
  const auto synced = g_live.load() - base;
  std::printf("messages %zu, first sync (200-message windows, %.2f s):\n", n,
              std::chrono::duration<double>(t1 - t0).count());
  std::printf("  index with journal     %8.1f B/msg\n", per(synced, n));
  breakdown(*index, n, synced);
  {
    // The backend's copy cache beside the index: every live copy under its published id.
    orlin::imap::CopyCache cache;
    const auto before = g_live.load();
    for (const auto& c : index->live_copies()) {
      cache.add(orlin::imap::ids::published_message_id("acct", c.key), c.mailbox, c.uid);
    }
    std::printf("  copy cache (backend)   %8.1f B/msg\n", per(g_live.load() - before, n));
  }

  // The persisted form, written to the store a mailbox at a time as the flushes write it.
  char dir_template[] = "/tmp/orlin_index_bench_XXXXXX";
  if (!mkdtemp(dir_template)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dir_template;
  const auto key = *orlin::store::StoreKey::from_hex(std::string(64, '7'));
  auto opened = orlin::store::SqliteMailStore::open_with_key(dir + "/mail.db", &key);
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().display().c_str());
    return 1;
  }
  auto& conn = (*opened)->connection();
  // Writes the index's entries of `uids` of one mailbox in one call; false on a failure.
  auto write_entries = [&](const std::string& mailbox, const auto& uids) {
    std::vector<std::pair<std::uint32_t, orlin::store::ImapIndexEntry>> entries;
    for (auto uid : uids) {
      entries.emplace_back(uid, orlin::store::ImapIndexEntry{*index->entry_json(mailbox, uid)});
    }
    auto written = orlin::store::imap_index_apply_on(conn, "acct", mailbox, 1, entries, {});
    if (!written) std::fprintf(stderr, "store: %s\n", written.error().display().c_str());
    return written.has_value();
  };
  for (const auto& [mailbox, uids] : index->maps().uids_by_mailbox) {
    if (!write_entries(mailbox, uids)) return 1;
  }
  {
    // A flag pickup: 1,000 messages spread over the account change, and each mailbox's
    // entries are written in one call, as a flush after a pass writes them. Every call
    // rewrites the shards it touches, which is most of a large mailbox's shards.
    std::mt19937_64 pick(1000);
    std::map<std::string, std::vector<std::uint32_t>> changed;
    std::vector<std::pair<std::string, std::uint32_t>> all;
    for (const auto& [mailbox, uids] : index->maps().uids_by_mailbox) {
      for (auto uid : uids) all.emplace_back(mailbox, uid);
    }
    for (int i = 0; i < 1000 && !all.empty(); ++i) {
      const auto& [mailbox, uid] = all[pick() % all.size()];
      changed[mailbox].push_back(uid);
    }
    const auto c0 = cpu_seconds();
    for (const auto& [mailbox, uids] : changed) {
      if (!write_entries(mailbox, uids)) return 1;
    }
    std::printf("rewrite of 1,000 scattered entries: processor time %.3f s\n", cpu_seconds() - c0);
  }
  index.reset();
  const auto stored_base = g_live.load();

  // What the store's rows become on their way to the index.
  auto persisted = [](std::vector<orlin::store::ImapIndexMailbox> runs) {
    std::vector<orlin::imap::PersistedMailbox> out;
    for (auto& m : runs) {
      orlin::imap::PersistedMailbox pm{std::move(m.mailbox), {}, m.uid_validity};
      for (auto& [uid, e] : m.entries) pm.entries.emplace_back(uid, std::move(e.value));
      m.entries = {};
      out.push_back(std::move(pm));
    }
    return out;
  };
  auto report = [&](const char* what, double seconds, std::int64_t held) {
    std::printf("reload %s (%.2f s):\n", what, seconds);
    if (held >= 0) std::printf("  stored form as JSON    %8.1f B/msg\n", per(held, n));
    std::printf("  index                  %8.1f B/msg\n", per(g_live.load() - stored_base, n));
    std::printf("  peak during the load   %8.1f B/msg\n", per(g_peak.load() - stored_base, n));
  };

  {
    // Whole: the account's JSON, then the index built from it.
    g_peak = g_live.load();
    auto reloaded = std::make_unique<MessageIndex>("acct");
    const auto t0w = std::chrono::steady_clock::now();
    auto whole = orlin::store::imap_index_load_on(conn, "acct");
    if (!whole) {
      std::fprintf(stderr, "store: %s\n", whole.error().display().c_str());
      return 1;
    }
    const auto held = g_live.load() - stored_base;
    reloaded->seed(persisted(std::move(*whole)));
    report("whole", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0w).count(),
           held);
  }
  {
    // Paged, as the daemon loads: 4 shards a store job, each page seeded before the next.
    g_peak = g_live.load();
    auto reloaded = std::make_unique<MessageIndex>("acct");
    const auto t0p = std::chrono::steady_clock::now();
    // Each step's processor time apart, since the wall time moves with the machine's load:
    // the store's reads (pages decrypted and shards parsed), the pages' taking in, and the
    // threading at the end.
    double reading = 0;
    double taking = 0;
    auto seeding = reloaded->begin_seed();
    orlin::store::ImapIndexLoader loader{"acct"};
    for (;;) {
      auto c0 = cpu_seconds();
      auto page = loader.read_more(conn, 4);
      if (!page) {
        std::fprintf(stderr, "store: %s\n", page.error().display().c_str());
        return 1;
      }
      auto c1 = cpu_seconds();
      seeding.add(persisted(std::move(page->runs)));
      auto c2 = cpu_seconds();
      reading += c1 - c0;
      taking += c2 - c1;
      if (!page->more) break;
    }
    const auto c3 = cpu_seconds();
    (void)std::move(seeding).finish();
    const double finishing = cpu_seconds() - c3;
    report("page by page",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0p).count(), -1);
    std::printf("  processor time: store reads %.2f s, taking in %.2f s, threading %.2f s\n",
                reading, taking, finishing);
  }
  opened->reset();
  std::filesystem::remove_all(dir);
  const auto mi = mallinfo2();
  std::printf("malloc: %.1f MiB in use, %.1f MiB free in the arenas\n",
              static_cast<double>(mi.uordblks) / 1048576.0,
              static_cast<double>(mi.fordblks) / 1048576.0);
  return 0;
}
