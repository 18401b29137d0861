#pragma once
// The in-memory message index of one IMAP account.
//
// It knows every message the account's sync has seen (by message key), every copy of it
// (mailbox and UID), how the messages are threaded, which copies this account moved away
// (moved marks), which copies were expunged recently (tombstones, kept until the sync
// position has passed them), and which persisted entries still have to be written (a
// journal per mailbox). It survives restarts through `ImapIndexStore` (index_store.h):
// `seed` rebuilds it from the persisted entries, `pending`/`flushed` hand the journal over.
//
// Message keys are opaque texts chosen by the backend (normally the Message-ID as fetched,
// a sibling key when another message already holds that Message-ID); a key equal to its
// message's own Message-ID is one other messages can point at. Thread ids are base58 texts
// without the "imap/" prefix the rest of the system sees.
//
// Kept by every operation:
//  1. every copy in `key_by_copy` is one of its key's copies (`copies_of`: the set in
//     `copies` of a message with several, else its body copy), and the other way round,
//     every copy of a live key maps back to that key; `copies` holds sets of two or more,
//     of live keys only;
//  2. the body copy of every live message is one of its copies;
//  3. a copy is in at most one of `key_by_copy` and `tombstones`;
//  4. every placed live key has its ancestry root, root and thread id, and is in the
//     matching reverse sets; a reverse set that becomes empty is removed;
//  5. thread ids never carry the "imap/" prefix;
//  6. `uids_by_mailbox` holds exactly the copies of `key_by_copy`, by mailbox, with no
//     empty set.
//
// No lock of its own and no input or output: the backend keeps it behind one blocking
// mutex and never holds that across an await. No operation fails; unknown keys, copies and
// threads give empty or absent results. `seed` reports, rather than fails on, entries it
// cannot read (see there).

#include <boost/container/flat_set.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/provider/model.h"
#include "imap/index_entry.h"
#include "imap/index_flags.h"
#include "imap/index_uid_set.h"
#include "imap/index_store.h"
#include "imap/shared_text.h"
#include "imap/threading.h"

namespace orlin::imap {

// A copy of a message on the server; ordered by mailbox, then UID. The copies the index
// files share the index's handle of their mailbox's name (see attach_copy).
struct Copy {
  SharedText mailbox;
  std::uint32_t uid = 0;
  bool operator==(const Copy&) const = default;
  auto operator<=>(const Copy&) const = default;
};

struct CopyHash {
  std::size_t operator()(const Copy& c) const noexcept;
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::set<std::string, std::less<>>;
template <class V>
using CopyMap = std::unordered_map<Copy, V, CopyHash>;
// Maps and sets of message keys, roots and thread ids: every filing of one text shares the
// allocation of the first (see shared_text.h), and is looked up by string_view. The sets
// are sorted vectors: most hold one to a few keys, where a tree spent a 48-byte node on
// each 8-byte handle.
template <class V>
using KeyMap = std::unordered_map<SharedText, V, TextHash, std::equal_to<>>;
using KeySet = boost::container::flat_set<SharedText, std::less<>>;
// The placement (ancestry root, thread root) a load found stored with each key. An open
// table: a node map spent some 60 bytes a message while the whole account loads.
using StoredPlacement = boost::unordered_flat_map<SharedText, std::pair<SharedText, SharedText>,
                                                  TextHash, std::equal_to<>>;
// The one text each message maps to (its ancestry root, root or thread id). An open table:
// a node map spent some 38 bytes a message on each of the three.
using KeyTextMap = boost::unordered_flat_map<SharedText, SharedText, TextHash, std::equal_to<>>;
// The copies of one message, ascending (nearly always one).
using CopySet = boost::container::flat_set<Copy>;

// One live message of the index. Flags belong to the message, not to a copy.
struct MsgMeta {
  ThreadingHeaders headers;
  SharedText mailbox;  // the body copy: where the message's body is fetched from
  std::uint32_t uid = 0;
  FlagList flags;  // "\Seen", "\Flagged", keywords; shared by the index (index_flags.h)
  OptionalText list_id;
  OptionalInstant internal_date;  // of the copy last registered
  // RFC822.SIZE of the body copy (mailbox, uid); forgotten when the body moves to another
  // copy, whose size is then asked of the server.
  OptionalSize size;
  // The subject as GMime alone reads it, where that is not `headers.subject`
  // (RawMessage::earlier_subject): what message rows written without a body hold since an
  // earlier build, so that such a row stays this message's.
  OptionalText earlier_subject;

  // Some flag equals "\Flagged" ignoring ASCII case.
  bool flagged() const;
  bool operator==(const MsgMeta&) const = default;
};

// A tombstone: an expunged copy not yet settled.
struct Gone {
  std::string key;                  // of the message that held the copy
  std::string thread;               // that message's thread id when the copy went
  std::uint64_t observed_mark = 0;  // the caller's mark when the removal was seen
  std::uint64_t base_mark = 0;      // the mark the observing pass started from
  std::uint32_t settle_passes = 0;  // never persisted
  bool last_copy = false;           // the message itself went with this copy
  bool operator==(const Gone&) const = default;
};

// What one expunged copy took away.
struct Vanished {
  std::string key;
  std::string thread;
  // "imap/" + message id, present only when the message lost its last copy.
  std::optional<std::string> removed_message;
  bool operator==(const Vanished&) const = default;
};

struct ThreadCounts {
  std::uint32_t total = 0;
  std::uint32_t unread = 0;
  bool operator==(const ThreadCounts&) const = default;
};

struct LiveCopy {
  std::string mailbox;
  std::uint32_t uid = 0;
  std::string key;
  bool operator==(const LiveCopy&) const = default;
};

struct MovedCopy {
  std::string mailbox;  // source
  std::uint32_t uid = 0;
  std::string key;
  std::string destination;
  bool operator==(const MovedCopy&) const = default;
  auto operator<=>(const MovedCopy&) const = default;
};

// The journaled changes of one mailbox, ready for `ImapIndexStore::apply`, and how far
// into the journal they reach (hand `through` back to `flushed`).
struct PendingChanges {
  std::vector<std::pair<std::uint32_t, core::json::Value>> upserts;
  std::vector<std::uint32_t> removals;
  std::uint64_t through = 0;
};

struct Rethreading {
  std::vector<std::string> emptied_threads;
  std::vector<std::string> moved_keys;
  bool operator==(const Rethreading&) const = default;
};

// A persisted mailbox `seed` could not read; its stored index must be cleared so that the
// next sync pass rebuilds it from the server.
struct UnreadableMailbox {
  std::string mailbox;
  std::string text;  // "persisted IMAP index M/UID: unparseable entry: ..."
  bool operator==(const UnreadableMailbox&) const = default;
};

// Every map of the index, readable for diagnostics and tests. Plain maps are hash maps;
// ordered sets and maps iterate ascending (texts by bytes, copies by mailbox then UID).
// Journal entries carry the stamp of their last journaling, so that a hand-over forgets
// only what it wrote.
struct IndexMaps {
  KeyMap<MsgMeta> messages;
  // An open table: a node map spent a link, a bucket and malloc's rounding on every copy.
  boost::unordered_flat_map<Copy, SharedText, CopyHash> key_by_copy;
  // The UIDs of `key_by_copy` by mailbox: every pass asks for a mailbox's known UIDs, and
  // a walk of every copy of the account made a large first sync quadratic.
  TextMap<UidSet> uids_by_mailbox;
  // The copies of each live message that has more than one. Nearly every message has one
  // copy, its body copy (MsgMeta's mailbox and UID), and is not filed here: a set per message
  // spent some 78 bytes a message. See MessageIndex::copies_of.
  KeyMap<CopySet> copies;
  CopyMap<Gone> tombstones;
  CopyMap<std::string> moved;
  KeyTextMap ancestry_root_of;
  KeyMap<KeySet> keys_by_ancestry_root;
  KeyTextMap root_of;
  KeyMap<KeySet> keys_by_root;
  KeyTextMap thread_of;
  KeyMap<KeySet> thread_keys;
  KeyMap<KeySet> keys_by_subject;
  TextMap<std::string> known_threads;
  std::unordered_set<std::string, TextHash, std::equal_to<>> asked_roots;
  TextMap<std::uint32_t> uid_validity;
  std::map<std::string, std::map<std::uint32_t, std::uint64_t>, std::less<>> pending_upserts;
  std::map<std::string, std::map<std::uint32_t, std::uint64_t>, std::less<>> pending_removals;
};

// Trimmed, then one enclosing pair of angle brackets removed (only when longer than one
// character); no second trim, so "<>" gives "".
std::string canonical_root(std::string_view text);

class MessageIndex {
 public:
  explicit MessageIndex(std::string account_id);

  MessageIndex(const MessageIndex&) = delete;
  MessageIndex& operator=(const MessageIndex&) = delete;

  // The read-only view the threading rules walk.
  class View final : public ThreadingView {
   public:
    explicit View(const IndexMaps& maps) : m_(maps) {}
    const ThreadingHeaders* headers(std::string_view id) const override;
    std::vector<std::pair<std::string_view, const ThreadingHeaders*>> subject_candidates(
        std::string_view normalized_subject) const override;
    std::optional<core::Instant> newest_in_ancestry(std::string_view root) const override;

   private:
    const IndexMaps& m_;
  };

  const std::string& account_id() const { return account_id_; }
  const IndexMaps& maps() const { return m_; }
  View view() const { return View(m_); }

  // ---- queries ----
  const MsgMeta* live(std::string_view key) const;
  // The key of a copy, also of one marked moved.
  std::optional<std::string> key_at(std::string_view mailbox, std::uint32_t uid) const;
  std::optional<std::string> tid_of(std::string_view key) const;
  // Live members of the thread; unread ones lack an exact "\Seen".
  ThreadCounts counts(std::string_view thread) const;
  bool any_flagged(std::string_view thread) const;
  // Live members in ascending key order.
  std::vector<std::pair<std::string, MsgMeta>> thread_members(std::string_view thread) const;
  // The UID and the size the index knows of each live member of the thread whose body copy
  // is in `mailbox` and not marked moved (where a thread read fetches its body), ascending
  // by UID.
  std::vector<std::pair<std::uint32_t, std::optional<std::uint64_t>>> member_bodies_in(
      std::string_view thread, std::string_view mailbox) const;
  // Some member has a copy in the mailbox (copies marked moved count).
  bool thread_lives_in(std::string_view thread, std::string_view mailbox) const;
  // Keys all of whose copies lie among the given UIDs of the mailbox, ascending.
  std::vector<std::string> keys_wholly_at(std::string_view mailbox,
                                          const std::vector<std::uint32_t>& uids) const;
  // Every known copy not marked moved, in no particular order.
  std::vector<LiveCopy> live_copies() const;
  // Calls `visit(mailbox, uid, key)` for each copy live_copies lists, in no particular order,
  // without gathering them first: at 100,000 messages the list alone is some 13 MB, and a
  // loaded index is walked whole while every message of it is held.
  template <class Visit>
  void for_each_live_copy(Visit&& visit) const {
    for (const auto& [copy, key] : m_.key_by_copy) {
      if (!m_.moved.contains(copy)) visit(copy.mailbox.view(), copy.uid, key.view());
    }
  }
  // The copies of a live message, moved ones included, ascending; none for a key not live.
  CopySet copies_of(std::string_view key) const;
  // Calls `visit(copy)` for each of them, in the same order, without gathering them first.
  template <class Visit>
  void for_each_copy(std::string_view key, Visit&& visit) const {
    if (auto set = m_.copies.find(key); set != m_.copies.end()) {
      for (const auto& c : set->second) visit(c);
    } else if (const auto* meta = live(key)) {
      visit(Copy{meta->mailbox, meta->uid});
    }
  }
  // The UIDs of every copy known in the mailbox, moved ones included, ascending: what an
  // expunge check must cover, since a copy this account moved away leaves its source too.
  std::vector<std::uint32_t> known_uids(std::string_view mailbox) const;

  // ---- registration and threading ----
  // Adds or refreshes fetched messages (each MsgMeta's mailbox and UID name the copy it was
  // fetched from), then threads the keys that were not live. A copy seen again is neither
  // expunged nor moved; a copy that another key held now belongs to this one alone.
  void register_messages(std::vector<std::pair<std::string, MsgMeta>> items);
  // Roots of the given messages that neither the index nor an earlier store answer
  // resolves, ascending, each at most once in the life of the index.
  std::vector<std::string> unresolved_roots(const std::vector<std::string>& keys) const;
  // The Message-ID texts to ask the store for: each root, then "<" + root + ">".
  static std::vector<std::string> reference_query(const std::vector<std::string>& roots);
  // Records the store's answers for the asked roots (first answer per root wins; answers
  // without the "imap/" prefix or for roots not asked are skipped).
  void apply_reference_edges(const std::vector<std::string>& asked,
                             const std::vector<std::pair<std::string, core::ThreadId>>& answers);
  // Replaces the flags of a live message and journals its body copy (and the given copy).
  void set_flags(std::string_view mailbox, std::uint32_t uid, std::string_view key,
                 std::vector<std::string> flags);
  // What changed in thread placement since the last call: the threads that lost their
  // last member, and the live keys now in a thread other than the one they were announced
  // under (both ascending). The host learns both, or it keeps empty threads and messages
  // under threads that no longer hold them. A key whose loaded entries disagreed on its
  // placement counts as announced under no thread until the first call after the load.
  Rethreading take_rethreading();

  // ---- moves, expunges and resets ----
  // Marks the copies of the message published as `message_id` as moved to `destination`
  // (following earlier moves into `source`); returns the copies whose mark was set or
  // changed.
  std::vector<Copy> note_moved(std::string_view message_id, std::string_view source,
                               std::uint32_t source_uid, std::string_view destination);
  std::optional<std::string> moved_to(std::string_view mailbox, std::uint32_t uid) const;
  // Every moved mark whose copy still has a key, ascending by the whole tuple.
  std::vector<MovedCopy> moved_copies() const;
  // Applies one expunged copy; none when the index never knew it. A repeated report is
  // answered from the tombstone and changes nothing.
  std::optional<Vanished> vanish(std::string_view mailbox, std::uint32_t uid,
                                 std::uint64_t observed_mark, std::uint64_t base_mark);
  // Drops the mailbox's tombstones that the current mark has passed.
  void settle_tombstones(std::string_view mailbox, std::uint64_t current_mark);
  // Forgets every copy, tombstone, journal entry and the UIDVALIDITY of the mailbox.
  void clear_mailbox(std::string_view mailbox);

  // ---- persistence ----
  // The entry of a copy as it should be persisted now (tombstone or live); none for a copy
  // the index does not know.
  std::optional<core::json::Value> entry_json(std::string_view mailbox, std::uint32_t uid) const;
  // The journaled changes of the mailbox; the journal is not changed.
  PendingChanges pending(std::string_view mailbox) const;
  bool has_pending(std::string_view mailbox) const;
  // Forgets the journal entries of the mailbox made up to `through` (what a `pending`
  // handed over and the store wrote) and records the UIDVALIDITY. Entries journaled later,
  // while the write ran, stay for the next hand-over.
  void flushed(std::string_view mailbox, std::uint32_t uid_validity, std::uint64_t through);
  // The stamp of the newest journal entry (0 when nothing was ever journaled).
  std::uint64_t journal_mark() const { return journal_seq_; }
  // How many times a live message has moved to another thread id (its placement unchanged,
  // as when the store's threads name its root's thread, journals nothing).
  std::uint64_t thread_mark() const { return thread_moves_; }
  // Whether a root no longer needs asking of the store: a message of the index bears it
  // as its Message-ID, or it was asked before.
  bool root_resolved(std::string_view root) const;
  std::optional<std::uint32_t> validity(std::string_view mailbox) const;
  // Fills the index from the store's answer and rebuilds thread placement. A mailbox with
  // an entry that cannot be read is left out whole (and forgotten if it was known), logged
  // as a warning, and returned, so the caller clears its stored index and the next sync
  // pass rebuilds it from the server; the other mailboxes load normally. The given stored
  // form is consumed mailbox by mailbox (hand it over with std::move to keep no copy).
  std::vector<UnreadableMailbox> seed(std::vector<PersistedMailbox> mailboxes);
  // What seed does, for a stored form taken in a page at a time (ImapIndexStore::load_paged)
  // so that no more than a page of it is held at once. See Seeding.
  class Seeding;
  Seeding begin_seed();

 private:
  // Registration steps.
  void resolve_fresh(const std::vector<std::string>& keys);
  // Re-places every message whose thread can depend on the given ones (see there).
  void rethread_region(std::vector<std::string> seeds);
  void place(const SharedText& key, std::string_view ancestry, std::string_view root);
  void retid(const SharedText& key);
  void set_thread(const SharedText& key, std::string_view thread);
  // Seeding: gives the loaded keys the placement their entries carried, and returns the
  // keys that must be threaded again (no stored placement, or one that what was loaded no
  // longer bears out).
  std::vector<std::string> restore_placement(const std::vector<SharedText>& keys,
                                             const StoredPlacement& stored);
  void subject_add(const SharedText& key);
  void note_vacated(std::string_view key, std::string_view thread);
  // The handle the index files `key` under (the live message's own, else the one its
  // header texts hold), so that every filing shares its text; a new one for a key the
  // index holds nowhere.
  SharedText shared_key(std::string_view key) const;
  // The index's own handle of a header text: a live key, or one of `texts_` (filed from
  // `text` itself when new, so that interning allocates nothing).
  SharedText intern(const SharedText& text);
  // Re-points every text of `meta` (headers, body mailbox, List-Id) at the index's handle
  // of that text; `key` is the handle the message is filed under.
  void intern_headers(MsgMeta& meta, const SharedText& key);
  // The index's own handle of a flag list (filed from `flags` itself when new).
  FlagList intern_flags(const FlagList& flags);
  // Forgets the texts of `texts_` that nothing else holds any more, once the set has
  // doubled since the last time (so that the walk costs O(1) per text added).
  void prune_texts();
  // Sets forward[key] to value, keeping the reverse sets in step and sharing the value's
  // text with the reverse map's key.
  static void set_mapped(KeyTextMap& forward, KeyMap<KeySet>& reverse,
                         const SharedText& key, std::string_view value);
  // Moves and expunges.
  void repoint_body(std::string_view key);
  void retire(SharedText key);
  // Records `copy` under `key`; a previous different owner loses it (and is retired when
  // it was its last copy). Returns the key retired that way, if any.
  std::optional<std::string> attach_copy(const Copy& copy, const SharedText& key);
  // Files `copy` among the copies of `key` (a message of one copy gets a set of two); nothing
  // for a key not live yet, whose message is filed next with the copy as its body.
  void add_copy(const SharedText& key, const Copy& copy);
  // Removes `copy` from `key`'s copies and re-points the body to the first remaining copy
  // when it was the body; returns whether the key was left without copies (the caller then
  // retires it, and until then its body still names the copy).
  bool detach_copy(const Copy& copy, std::string_view key);
  // Removes a copy from `key_by_copy` and from its mailbox's UIDs.
  void drop_copy_owner(const Copy& copy);
  void journal_upsert(std::string_view mailbox, std::uint32_t uid);
  void journal_all_copies(std::string_view key);
  std::string thread_id_for(std::string_view root) const;

  std::string account_id_;
  IndexMaps m_;
  // Texts that are not (or not yet) a live key: References and In-Reply-To ids of messages
  // the index has not seen, senders, recipients, subjects, mailboxes and List-Ids. A
  // mailbox repeats them across its messages (every reply names its ancestors, a
  // correspondent writes many), and each is held once here rather than once per message
  // that names it. An open table of handles: a node set spent 40 bytes filing each 8-byte
  // handle.
  boost::unordered_flat_set<SharedText, TextHash, std::equal_to<>> texts_;
  // Every distinct flag list a message holds, once (pruned with `texts_`).
  boost::unordered_flat_set<FlagList, FlagListHash> flag_lists_;
  std::size_t texts_after_prune_ = 0;
  std::uint64_t journal_seq_ = 0;
  std::uint64_t thread_moves_ = 0;
  // Placement changes not yet taken: the first thread each re-placed key left, and every
  // thread some key left.
  TextMap<std::string> rethreaded_;
  TextSet vacated_;
};

// One seeding of a MessageIndex from runs of its stored form (see ImapIndexStore::load_paged
// for how runs follow one another): each entry goes into the index as its run is taken, and
// its JSON is released at once. A run that names the mailbox of the run before continues
// it. A mailbox with an entry that cannot be read is dropped from the index whole, also what
// its earlier runs put there, and its later runs are skipped; the rest is as seed. Thread
// placement is rebuilt by finish, so until then the index holds the loaded messages
// unplaced: a caller that lets others see the index meanwhile must keep them from relying
// on placement. Refers to the index it was begun on, which must outlive it; the caller
// serialises its calls with the index's other users.
class MessageIndex::Seeding {
 public:
  Seeding(Seeding&&) = default;
  Seeding& operator=(Seeding&&) = delete;

  void add(PersistedMailbox run);
  void add(std::vector<PersistedMailbox> page);
  // Places what was loaded; returns the mailboxes that could not be read, as seed does.
  std::vector<UnreadableMailbox> finish() &&;
  // Forgets every mailbox the seeding took in, for a load that failed part way: without
  // placement they must not stay.
  void abandon() &&;

 private:
  friend class MessageIndex;
  explicit Seeding(MessageIndex& index) : index_(&index) {}
  void take_entry(const std::string& mailbox, std::uint32_t uid, IndexEntry e);
  SharedText root_text(std::string&& text);

  MessageIndex* index_;
  std::vector<UnreadableMailbox> unreadable_;
  // Every key an entry supplied, in loading order, held by the index's own handles.
  std::vector<SharedText> loaded_;
  // The placement (ancestry root, thread root) stored with the entry that supplied each
  // message, each root held once however many messages name it.
  StoredPlacement stored_;
  boost::unordered_flat_set<SharedText, TextHash, std::equal_to<>> roots_;
  // The mailbox of the last run, whether it proved unreadable, and where its keys begin in
  // `loaded_`.
  std::optional<std::string> mailbox_;
  bool bad_ = false;
  std::size_t mailbox_start_ = 0;
  TextSet taken_;
};

}  // namespace orlin::imap
