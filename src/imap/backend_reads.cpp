// Reads of the IMAP backend: the full messages of a thread, server search, attachment and
// raw-message downloads (whole messages only, after a size check against the cap).
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>

#include "imap/backend_internal.h"
#include "imap/ids.h"
#include "imap/imap_backend.h"
#include "imap/rfc822.h"
#include "mime/message.h"

namespace orlin::imap {

using backend_detail::mapped;
using core::ProviderError;

namespace {

// The most bodies one thread read asks in one fetch: few round trips for a long thread while
// the raw messages held at once stay bounded.
constexpr std::size_t kThreadBodiesPerFetch = 16;
// The most bytes (by RFC822.SIZE) one body fetch of a thread read asks for; one message at
// the download cap always fits.
constexpr std::uint64_t kThreadBodyBytesPerFetch = 32ull << 20;
static_assert(kThreadBodyBytesPerFetch >= kDownloadCap);

// The most UIDs one fetch asks when it carries the bodies of several thread reads.
constexpr std::size_t kJoinedBodiesPerFetch = 64;

// The message of a member whose source is over the download cap, as far as the index knows
// it: its headers without a body (body_rev 0: not complete). Values lose CR and LF so none
// can start a header of its own.
core::Message message_without_body(std::string_view account_id, std::uint32_t uid,
                                   const MsgMeta& meta, const core::FolderRole& role,
                                   std::optional<core::Instant> date) {
  std::string head;
  auto line = [&](std::string_view name, std::string value) {
    std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
    if (!value.empty()) head += std::string(name) + ": " + value + "\r\n";
  };
  line("Message-ID", meta.headers.mid);
  if (meta.headers.from) line("From", *meta.headers.from);
  std::string to;
  for (const auto& r : meta.headers.recipients) to += (to.empty() ? "" : ", ") + r;
  line("To", to);
  if (meta.headers.in_reply_to) line("In-Reply-To", *meta.headers.in_reply_to);
  std::string references;
  for (const auto& r : meta.headers.references) references += (references.empty() ? "" : " ") + r;
  line("References", references);
  head += "\r\n";
  core::Message message = parse_rfc822_received(account_id, uid, meta.flags, {role}, head, date);
  message.subject = meta.headers.subject;
  message.earlier_subject = meta.earlier_subject;
  message.body_text.reset();
  message.body_html.reset();
  message.body_rev = 0;
  return message;
}

}  // namespace

namespace {

std::size_t text_bytes(const std::string& s) {
  return s.capacity() > 15 ? s.capacity() + 1 : 0;  // beyond the short-string buffer
}

std::size_t text_bytes(const std::optional<std::string>& s) { return s ? text_bytes(*s) : 0; }

std::size_t address_bytes(const core::EmailAddress& a) {
  return text_bytes(a.display_name) + text_bytes(a.email);
}

std::size_t addresses_bytes(const std::vector<core::EmailAddress>& list) {
  std::size_t n = list.capacity() * sizeof(core::EmailAddress);
  for (const auto& a : list) n += address_bytes(a);
  return n;
}

std::size_t attachments_bytes(const std::vector<core::AttachmentRef>& list) {
  std::size_t n = list.capacity() * sizeof(core::AttachmentRef);
  for (const auto& a : list) {
    n += text_bytes(a.attachment_id) + text_bytes(a.filename) + text_bytes(a.mime_type) +
         text_bytes(a.content_id);
  }
  return n;
}

}  // namespace

std::size_t BodyCache::held_bytes(const core::Message& message) {
  core::Message kept = message;
  auto bodies = pack_bodies(kept);
  return bodies ? held_bytes(kept, *bodies) : held_bytes(message, PackedBodies{});
}

std::size_t BodyCache::held_bytes(const core::Message& m, const PackedBodies& bodies) {
  std::size_t n = sizeof(Entry) + sizeof(core::Message) + text_bytes(bodies.block);
  for (const std::string* s : {&m.message_id.text, &m.thread_id.text, &m.account_id.text}) {
    n += text_bytes(*s);
  }
  for (const std::optional<std::string>* s :
       {&m.subject, &m.body_html, &m.body_text, &m.in_reply_to, &m.message_id_header, &m.list_id,
        &m.list_unsubscribe, &m.list_unsubscribe_post, &m.authentication_results}) {
    n += text_bytes(*s);
  }
  n += address_bytes(m.from) + (m.reply_to ? address_bytes(*m.reply_to) : 0);
  n += addresses_bytes(m.to) + addresses_bytes(m.cc) + addresses_bytes(m.bcc);
  n += attachments_bytes(m.inline_attachments) + attachments_bytes(m.attachments);
  n += m.labels.capacity() * sizeof(core::FolderRole);
  for (const auto& l : m.labels) n += text_bytes(l.name());
  return n;
}

namespace {

// One compression and one decompression context per thread, kept for the thread's life: a
// context made for each message added some 30 % to packing it.
struct ZstdContexts {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> pack{ZSTD_createCCtx(), &ZSTD_freeCCtx};
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> unpack{ZSTD_createDCtx(), &ZSTD_freeDCtx};
};

ZstdContexts& zstd_contexts() {
  thread_local ZstdContexts contexts;
  return contexts;
}

}  // namespace

std::optional<BodyCache::PackedBodies> BodyCache::pack_bodies(core::Message& message) {
  PackedBodies packed;
  const std::string_view text = message.body_text ? *message.body_text : std::string_view();
  const std::string_view html = message.body_html ? *message.body_html : std::string_view();
  constexpr std::size_t kMost = std::numeric_limits<std::uint32_t>::max();
  if (text.size() > kMost || html.size() > kMost - text.size()) return std::nullopt;
  packed.has_text = message.body_text.has_value();
  packed.has_html = message.body_html.has_value();
  packed.text_size = static_cast<std::uint32_t>(text.size());
  packed.html_size = static_cast<std::uint32_t>(html.size());
  if (!text.empty() || !html.empty()) {
    ZSTD_CCtx* cctx = zstd_contexts().pack.get();
    if (!cctx) return std::nullopt;
    // One frame over both, so that the HTML's repeats of the text's words pack too. Level 1:
    // bodies are packed on the reads' own threads while a sync runs, where deflate's fastest
    // level, packing as small, took 8 % of the daemon's processor time and slowed a
    // 20,000-message first sync by a sixth; LZ4 was quick but left a third more.
    std::string both;
    both.reserve(text.size() + html.size());
    both += text;
    both += html;
    packed.block.resize(ZSTD_compressBound(both.size()));
    const std::size_t written = ZSTD_compressCCtx(cctx, packed.block.data(), packed.block.size(),
                                                  both.data(), both.size(), 1);
    if (ZSTD_isError(written)) return std::nullopt;
    packed.block.resize(written);
    packed.block.shrink_to_fit();
  }
  message.body_text.reset();
  message.body_html.reset();
  return packed;
}

bool BodyCache::unpack_bodies(const PackedBodies& bodies, core::Message& message) {
  std::string both(std::size_t{bodies.text_size} + bodies.html_size, '\0');
  if (!both.empty()) {
    ZSTD_DCtx* dctx = zstd_contexts().unpack.get();
    if (!dctx) return false;
    const std::size_t read = ZSTD_decompressDCtx(dctx, both.data(), both.size(),
                                                 bodies.block.data(), bodies.block.size());
    if (ZSTD_isError(read) || read != both.size()) return false;
  }
  if (bodies.has_html) message.body_html = both.substr(bodies.text_size);
  if (bodies.has_text) {
    both.resize(bodies.text_size);
    message.body_text = std::move(both);
  }
  return true;
}

bool BodyCache::touch(std::string_view mailbox, std::uint32_t uid_validity, std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  auto it = where_.find(Key{std::string(mailbox), uid_validity, uid});
  if (it == where_.end()) return false;
  lru_.splice(lru_.begin(), lru_, it->second);
  return true;
}

std::optional<std::string> BodyCache::get(std::string_view mailbox, std::uint32_t uid_validity,
                                          std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  auto it = where_.find(Key{std::string(mailbox), uid_validity, uid});
  if (it == where_.end() || it->second->parsed) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->body;
}

void BodyCache::put(std::string_view mailbox, std::uint32_t uid_validity, std::uint32_t uid,
                    std::string body) {
  if (max_count_ == 0 || body.size() > max_bytes_ / 8) return;
  std::lock_guard lock(mutex_);
  Key key{std::string(mailbox), uid_validity, uid};
  if (auto it = where_.find(key); it != where_.end()) {
    Entry& entry = *it->second;
    lru_.splice(lru_.begin(), lru_, it->second);
    // The same UID's body again: already held, or parsed with inputs a read did not have.
    if (!entry.parsed) return;
    bytes_ -= entry.bytes;
    entry.parsed.reset();
    entry.body = std::move(body);
    entry.bytes = entry.body.size();
    bytes_ += entry.bytes;
    trim();
    return;
  }
  bytes_ += body.size();
  const std::size_t size = body.size();
  lru_.push_front(Entry{key, std::move(body), std::nullopt, size});
  where_.emplace(std::move(key), lru_.begin());
  trim();
}

std::optional<core::Message> BodyCache::get_parsed(std::string_view mailbox,
                                                   std::uint32_t uid_validity, std::uint32_t uid,
                                                   const ParseInputs& inputs) {
  std::optional<core::Message> message;
  PackedBodies bodies;
  {
    std::lock_guard lock(mutex_);
    auto it = where_.find(Key{std::string(mailbox), uid_validity, uid});
    if (it == where_.end()) return std::nullopt;
    const Entry& entry = *it->second;
    if (!entry.parsed || !(entry.parsed->inputs == inputs)) return std::nullopt;
    lru_.splice(lru_.begin(), lru_, it->second);
    message = entry.parsed->message;
    bodies = entry.parsed->bodies;
  }
  // Inflated outside the lock, which the other reads of a sync take as often.
  if (!unpack_bodies(bodies, *message)) return std::nullopt;
  return message;
}

void BodyCache::put_parsed(std::string_view mailbox, std::uint32_t uid_validity,
                           std::uint32_t uid, ParseInputs inputs, core::Message message) {
  // Bodies this large would have to pack to an eighth to be kept: not worth packing.
  const auto body_size = [](const std::optional<std::string>& b) { return b ? b->size() : 0; };
  if (max_count_ == 0 || body_size(message.body_text) + body_size(message.body_html) > max_bytes_) {
    return;
  }
  auto bodies = pack_bodies(message);
  if (!bodies) return;
  const std::size_t held = held_bytes(message, *bodies);
  if (held > max_bytes_ / 8) return;
  std::lock_guard lock(mutex_);
  auto it = where_.find(Key{std::string(mailbox), uid_validity, uid});
  if (it == where_.end()) return;
  Entry& entry = *it->second;
  bytes_ -= entry.bytes;
  std::string().swap(entry.body);
  entry.parsed = Parsed{std::move(inputs), std::move(message), std::move(*bodies)};
  entry.bytes = held;
  bytes_ += held;
  lru_.splice(lru_.begin(), lru_, it->second);
  trim();
}

void BodyCache::trim() {
  while (!lru_.empty() && (bytes_ > max_bytes_ || lru_.size() > max_count_)) {
    bytes_ -= lru_.back().bytes;
    where_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

std::size_t BodyCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t BodyCache::size() const {
  std::lock_guard lock(mutex_);
  return lru_.size();
}

// The body fetch of one thread read, waiting for the session. The reads of a sync run side
// by side; while one fetch is on the wire the others queue here, and whichever read gets the
// session next asks for its own bodies and those of every waiting read of the same mailbox
// in one UID FETCH (within the count and byte bounds of one fetch), so the server answers one
// command where it answered one per thread.
struct ImapBackend::BodyWait {
  std::string mailbox;
  std::vector<std::uint32_t> uids;
  std::uint64_t bytes = 0;
  bool taken = false;  // in the fetch of the read that holds the session
  // Its bodies, when the fetch of another read brought every one of them.
  std::optional<std::map<std::uint32_t, std::string>> served;
  // A joined fetch failed or left one of its bodies out: it asks alone, so that the failure
  // or the missing body it reports is its own.
  bool alone = false;
};

boost::asio::awaitable<Result<std::map<std::uint32_t, std::string>, SessionError>>
ImapBackend::fetch_bodies_joined(std::string mailbox, std::vector<std::uint32_t> uids,
                                 std::uint64_t bytes) {
  using Bodies = std::map<std::uint32_t, std::string>;
  auto mine = std::make_shared<BodyWait>();
  mine->mailbox = mailbox;
  mine->uids = std::move(uids);
  mine->bytes = bytes;
  {
    std::lock_guard lock(body_wait_mutex_);
    body_waits_.push_back(mine);
  }
  // However the read ends, also abandoned while it waits, it leaves the queue.
  struct Leave {
    ImapBackend* self;
    std::shared_ptr<BodyWait> wait;
    ~Leave() {
      std::lock_guard lock(self->body_wait_mutex_);
      std::erase(self->body_waits_, wait);
    }
  } leave{this, mine};
  // A mailbox whose backfill has a lane holds its selection there: asked on the account's
  // session, the bodies would cost the server a selection of the mailbox again.
  ImapSession* on = session_.get();
  std::optional<auth::AsyncMutex::Guard> guard;
  if (auto lane = backfill_lane_of(mailbox)) {
    guard.emplace(co_await lane->lock.lock());
    if (lane->logged_in) {
      on = lane->session.get();
    } else {
      guard.reset();
    }
  }
  if (!guard) guard.emplace(co_await session_lock_.lock());
  std::vector<std::shared_ptr<BodyWait>> joined;
  std::vector<std::uint32_t> asked = mine->uids;
  std::optional<Bodies> served;
  {
    std::lock_guard lock(body_wait_mutex_);
    if (mine->served) {
      served = std::move(mine->served);
    } else if (!mine->alone) {
      mine->taken = true;
      std::uint64_t total = mine->bytes;
      for (const auto& w : body_waits_) {
        if (w->taken || w->served || w->alone || w->mailbox != mailbox) continue;
        if (asked.size() + w->uids.size() > kJoinedBodiesPerFetch ||
            total + w->bytes > kThreadBodyBytesPerFetch) {
          continue;
        }
        total += w->bytes;
        asked.insert(asked.end(), w->uids.begin(), w->uids.end());
        w->taken = true;
        joined.push_back(w);
      }
    }
  }
  if (served) co_return std::move(*served);
  auto fetched = co_await on->fetch_bodies(mailbox, asked);
  if (!joined.empty()) {
    std::lock_guard lock(body_wait_mutex_);
    // A body several reads asked for is copied to all but the last.
    std::map<std::uint32_t, std::size_t> uses;
    for (auto uid : mine->uids) ++uses[uid];
    for (const auto& w : joined) {
      for (auto uid : w->uids) ++uses[uid];
    }
    for (const auto& w : joined) {
      w->taken = false;
      const bool complete = fetched && std::all_of(w->uids.begin(), w->uids.end(), [&](auto uid) {
                              return fetched->contains(uid);
                            });
      if (!complete) {
        w->alone = true;
        continue;
      }
      Bodies own;
      for (auto uid : w->uids) {
        if (own.contains(uid)) continue;
        auto& body = fetched->at(uid);
        own.emplace(uid, --uses[uid] == 0 ? std::move(body) : body);
      }
      w->served = std::move(own);
    }
  }
  if (!fetched && !joined.empty() && fetched.error().kind != SessionError::Kind::Network) {
    // Refused with the bodies of other reads beside its own: the refusal may be theirs.
    fetched = co_await on->fetch_bodies(mailbox, mine->uids);
  }
  co_return fetched;
}

boost::asio::awaitable<void> ImapBackend::cache_earlier_members(
    std::string mailbox, const std::vector<RawMessage>& window,
    const std::vector<std::string>& keys) {
  std::set<std::uint32_t> in_window;
  for (const auto& m : window) in_window.insert(m.uid);
  std::optional<std::uint32_t> validity;
  std::map<std::uint32_t, std::uint64_t> earlier;
  {
    std::lock_guard lock(index_mutex_);
    validity = index_.validity(mailbox);
    std::set<std::string> threads;
    for (const auto& key : keys) {
      if (auto thread = index_.tid_of(key)) threads.insert(std::move(*thread));
    }
    for (const auto& thread : threads) {
      for (const auto& [uid, size] : index_.member_bodies_in(thread, mailbox)) {
        // A member of unknown size has it asked by its thread read, which then fetches it.
        if (!in_window.contains(uid) && size && *size <= kDownloadCap) earlier.emplace(uid, *size);
      }
    }
  }
  if (!validity) co_return;
  std::vector<std::uint32_t> uids;
  std::uint64_t bytes = 0;
  for (const auto& [uid, size] : earlier) {
    if (body_cache_.touch(mailbox, *validity, uid)) continue;
    if (uids.size() >= kJoinedBodiesPerFetch || bytes + size > kThreadBodyBytesPerFetch) break;
    uids.push_back(uid);
    bytes += size;
  }
  if (uids.empty()) co_return;
  auto fetched = co_await fetch_bodies_joined(mailbox, std::move(uids), bytes);
  if (!fetched) co_return;
  for (auto& [uid, body] : *fetched) body_cache_.put(mailbox, *validity, uid, std::move(body));
}

ImapBackend::Op<std::vector<core::Message>> ImapBackend::fetch_thread_messages(
    core::ThreadId thread_id) {
  CO_TRY_VOID(co_await ensure_index_loaded());
  const std::string bare(backend_detail::bare_id(thread_id.text));
  struct Member {
    std::string key;
    MsgMeta meta;
    std::optional<std::string> moved_to;
  };
  std::vector<Member> members;
  {
    std::lock_guard lock(index_mutex_);
    for (auto& [key, meta] : index_.thread_members(bare)) {
      auto dest = index_.moved_to(meta.mailbox, meta.uid);
      members.push_back(Member{key, std::move(meta), std::move(dest)});
    }
  }
  if (members.empty()) co_return fail(ProviderError::not_found("thread " + bare + " not synced"));
  // Where each member is read, in thread order, up to the first whose moved copy cannot be
  // found: that failure is the answer once every member before it has been read, as when
  // each body was fetched in turn.
  std::vector<CopyLocation> places;
  std::optional<ProviderError> unplaced;
  for (auto& m : members) {
    CopyLocation where{m.meta.mailbox, m.meta.uid};
    if (m.moved_to) {
      auto moved =
          co_await moved_copy_now(published(m.key), MovedCopyRecord{m.meta.mailbox, *m.moved_to},
                                  m.meta.uid, "its body is not read from anywhere else");
      if (!moved) {
        unplaced = std::move(moved).error();
        break;
      }
      where = std::move(*moved);
    }
    places.push_back(std::move(where));
  }
  {
    // A window read ahead may be parsing these copies right now: its messages are taken
    // once it is done instead of being parsed twice.
    std::vector<std::pair<std::string, std::uint32_t>> copies;
    for (const auto& p : places) copies.emplace_back(p.mailbox, p.uid);
    co_await await_read_ahead_parse(copies);
  }
  // Bodies read lately (this thread's earlier members, when a later window brought it a
  // message) and the messages parsed from them come from the cache, under the UIDVALIDITY
  // the index holds the mailbox at. A member parsed before with the same inputs needs
  // neither its body nor a parse.
  std::map<std::string, std::optional<std::uint32_t>> validities;
  {
    std::lock_guard lock(index_mutex_);
    for (const auto& p : places) {
      if (!validities.contains(p.mailbox)) validities.emplace(p.mailbox, index_.validity(p.mailbox));
    }
  }
  std::vector<core::FolderRole> roles;
  std::vector<std::optional<core::Instant>> dates;
  std::vector<std::optional<core::Message>> parsed(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    const CopyLocation& where = places[i];
    roles.push_back(co_await mailbox_role(where.mailbox));
    const MsgMeta& meta = members[i].meta;
    std::optional<core::Instant> date = meta.headers.date;
    if (!date) date = meta.internal_date;
    dates.push_back(date);
    if (const std::optional<std::uint32_t> validity = validities.at(where.mailbox)) {
      BodyCache::ParseInputs inputs{meta.flags, roles[i], dates[i]};
      parsed[i] = body_cache_.get_parsed(where.mailbox, *validity, where.uid, inputs);
      if (!parsed[i]) {
        parsed[i] = take_read_ahead(where.mailbox, *validity, where.uid, inputs);
        // Kept for a later read of the thread, as a message parsed here is.
        if (parsed[i]) {
          body_cache_.put_parsed(where.mailbox, *validity, where.uid, std::move(inputs),
                                 *parsed[i]);
        }
      }
    }
  }
  // Sizes the index learned with the header fields spare a size fetch; a copy it knows
  // none of (a moved member, an entry stored before sizes were kept) is asked as before.
  using CopyKey = std::pair<std::string, std::uint32_t>;
  std::map<CopyKey, std::optional<std::uint64_t>> sizes;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const MsgMeta& meta = members[i].meta;
    if (meta.size && places[i].mailbox == meta.mailbox && places[i].uid == meta.uid) {
      sizes[{meta.mailbox, meta.uid}] = *meta.size;
    }
  }
  // How many times each copy's body is still to be parsed: two members can name the same
  // copy.
  std::map<std::pair<std::string, std::uint32_t>, std::size_t> uses;
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!parsed[i]) ++uses[{places[i].mailbox, places[i].uid}];
  }
  // The bodies of one mailbox come in batched fetches (one round trip for several members
  // instead of one each), asked when the first member not yet asked is reached, so a failed
  // fetch or a missing body is reported for the same member as before. Each batch is bounded
  // by count and, through the sizes the index knows or asked just before it, by bytes; a
  // source over the download cap is never fetched (its member is answered from the index).
  // Each body is dropped once its last member is parsed.
  std::map<CopyKey, std::optional<std::string>> fetched_bodies;
  std::map<CopyKey, std::uint64_t> too_large;
  for (const auto& [k, n] : uses) {
    const std::optional<std::uint32_t> validity = validities.at(k.first);
    if (!validity) continue;
    if (auto body = body_cache_.get(k.first, *validity, k.second)) {
      imap_tap_reused(body->size());
      fetched_bodies.emplace(k, std::move(*body));
    }
  }
  std::vector<core::Message> out;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const Member& m = members[i];
    const CopyLocation& where = places[i];
    const CopyKey copy{where.mailbox, where.uid};
    const core::FolderRole& role = roles[i];
    const std::optional<core::Instant>& date = dates[i];
    if (parsed[i]) {
      core::Message message = std::move(*parsed[i]);
      message.thread_id = core::ThreadId{std::string(ids::kPublishedPrefix) + bare};
      message.message_id = core::MessageId{published(m.key)};
      out.push_back(std::move(message));
      continue;
    }
    if (!fetched_bodies.contains(copy) && !too_large.contains(copy)) {
      // The next copies of this mailbox not asked yet, in thread order.
      std::vector<std::uint32_t> next;
      for (std::size_t j = i; j < places.size() && next.size() < kThreadBodiesPerFetch; ++j) {
        if (places[j].mailbox != where.mailbox || parsed[j]) continue;
        const CopyKey k{places[j].mailbox, places[j].uid};
        if (fetched_bodies.contains(k) || too_large.contains(k)) continue;
        if (std::find(next.begin(), next.end(), k.second) != next.end()) continue;
        next.push_back(k.second);
      }
      std::vector<std::uint32_t> unsized;
      for (auto uid : next) {
        if (!sizes.contains({where.mailbox, uid})) unsized.push_back(uid);
      }
      if (!unsized.empty()) {
        Result<std::map<std::uint32_t, std::uint64_t>, SessionError> got;
        {
          auto guard = co_await session_lock_.lock();
          got = co_await session_->fetch_sizes(where.mailbox, unsized);
        }
        if (!got) co_return fail(to_provider_error(got.error()));
        for (auto uid : unsized) {
          auto it = got->find(uid);
          sizes[{where.mailbox, uid}] =
              it == got->end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
        }
      }
      std::vector<std::uint32_t> uids;
      std::uint64_t bytes = 0;
      for (auto uid : next) {
        const CopyKey k{where.mailbox, uid};
        const std::optional<std::uint64_t> size = sizes[k];
        if (size && *size > kDownloadCap) {
          too_large.emplace(k, *size);
          continue;
        }
        // Without a size answer the copy is probably gone: the body fetch decides, counted
        // as large as a body may be.
        const std::uint64_t cost = size.value_or(kDownloadCap);
        if (!uids.empty() && bytes + cost > kThreadBodyBytesPerFetch) break;
        bytes += cost;
        uids.push_back(uid);
        // Asked copies get an entry; one without an answer stays empty.
        fetched_bodies.try_emplace(k);
      }
      if (!uids.empty()) {
        auto fetched = co_await fetch_bodies_joined(where.mailbox, std::move(uids), bytes);
        if (!fetched) co_return fail(to_provider_error(fetched.error()));
        const std::optional<std::uint32_t> validity = validities.at(where.mailbox);
        for (auto& [uid, body] : *fetched) {
          if (auto it = fetched_bodies.find({where.mailbox, uid}); it != fetched_bodies.end()) {
            if (validity) body_cache_.put(where.mailbox, *validity, uid, body);
            it->second = std::move(body);
          }
        }
      }
    }
    if (auto big = too_large.find(copy); big != too_large.end()) {
      backend_detail::note(account_id_.text + ": " + where.mailbox + " UID " +
                           std::to_string(where.uid) + " is " + std::to_string(big->second) +
                           " bytes, over the " + std::to_string(kDownloadCap) +
                           " byte download cap; its body is not fetched");
      core::Message message = message_without_body(account_id_.text, where.uid, m.meta, role, date);
      message.thread_id = core::ThreadId{std::string(ids::kPublishedPrefix) + bare};
      message.message_id = core::MessageId{published(m.key)};
      out.push_back(std::move(message));
      continue;
    }
    auto entry = fetched_bodies.find(copy);
    if (!entry->second) co_return fail(to_provider_error(body_not_found(where.uid)));
    std::string body;
    if (--uses[copy] == 0) {
      body = std::move(*entry->second);
      entry->second = std::string();  // asked and used up, never asked again
    } else {
      body = *entry->second;
    }
    core::Message message =
        parse_rfc822_received(account_id_.text, where.uid, m.meta.flags, {role}, body, date);
    if (const std::optional<std::uint32_t> validity = validities.at(where.mailbox)) {
      body_cache_.put_parsed(where.mailbox, *validity, where.uid,
                             BodyCache::ParseInputs{m.meta.flags, role, date}, message);
    }
    message.thread_id = core::ThreadId{std::string(ids::kPublishedPrefix) + bare};
    // The identifier the index key gives, which sync headers, tasks and the copy cache use,
    // also for a message without a Message-ID.
    message.message_id = core::MessageId{published(m.key)};
    out.push_back(std::move(message));
  }
  if (unplaced) co_return fail(std::move(*unplaced));
  co_return out;
}

namespace {

// What a search answer says of a mailbox it left out: its name and the server's reason.
std::string skip_text(std::string_view mailbox, const SessionError& error) {
  return "the mailbox " + debug_quote(mailbox) + " was not searched (" + error.text + ")";
}

}  // namespace

ImapBackend::Op<std::vector<core::ThreadHeader>> ImapBackend::search(std::string query) {
  const std::string criteria = "TEXT \"" + imap_quote(query) + "\"";
  {
    // A failed search leaves nothing of an earlier one's skips behind.
    std::lock_guard lock(warnings_mutex_);
    search_skips_.clear();
  }
  CO_TRY(auto map, co_await folder_map());
  std::vector<std::pair<std::string, std::vector<RawMessage>>> found;
  // A mailbox the server refuses (renamed or deleted by another client since the folder
  // map was listed) is skipped: the others still answer, the answer says what it left out
  // (take_search_skips), and the map is listed again next time. Only when every mailbox was
  // refused does the search fail.
  std::optional<ProviderError> refused;
  std::vector<std::string> skipped;
  bool answered = false;
  {
    auto guard = co_await session_lock_.lock();
    std::size_t total = 0;
    auto skippable = [](const SessionError& e) {
      return e.kind == SessionError::Kind::Remote || e.kind == SessionError::Kind::NotFound;
    };
    for (const auto& mailbox : map->mailbox_names()) {
      if (total >= kSearchCap) break;
      // A name that cannot be selected (the parent of nested folders) holds nothing.
      if (!map->selectable(mailbox)) continue;
      auto hits = co_await session_->uid_search(mailbox, criteria);
      if (!hits) {
        if (!skippable(hits.error())) co_return fail(to_provider_error(hits.error()));
        if (!refused) refused = to_provider_error(hits.error());
        skipped.push_back(skip_text(mailbox, hits.error()));
        continue;
      }
      answered = true;
      if (hits->size() > kSearchCap - total) hits->resize(kSearchCap - total);
      if (hits->empty()) continue;
      auto headers = co_await session_->fetch_headers_for_uids(mailbox, *hits);
      if (!headers) {
        if (!skippable(headers.error())) co_return fail(to_provider_error(headers.error()));
        if (!refused) refused = to_provider_error(headers.error());
        skipped.push_back(skip_text(mailbox, headers.error()));
        continue;
      }
      total += headers->size();
      found.emplace_back(mailbox, std::move(*headers));
    }
  }
  if (refused) {
    invalidate_folder_map();
    if (!answered) co_return fail(std::move(*refused));
  }
  CO_TRY_VOID(co_await ensure_index_loaded());
  std::vector<std::vector<std::string>> keys;
  for (auto& [mailbox, headers] : found) {
    CO_TRY(auto k, co_await register_and_resolve(mailbox, headers));
    keys.push_back(std::move(k));
  }
  std::vector<core::ThreadHeader> out;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const core::FolderRole role = co_await mailbox_role(found[i].first);
    auto h = headers_for(found[i].second, keys[i], role);
    out.insert(out.end(), std::make_move_iterator(h.begin()), std::make_move_iterator(h.end()));
  }
  {
    std::lock_guard lock(warnings_mutex_);
    search_skips_ = std::move(skipped);
  }
  co_return out;
}

ImapBackend::Op<std::vector<std::uint8_t>> ImapBackend::fetch_attachment(
    core::MessageId message_id, std::string attachment_id) {
  CO_TRY(auto parsed, parse_attachment_id(attachment_id));
  const auto [uid, part] = parsed;
  const std::string& m = message_id.text;
  CO_TRY_VOID(co_await ensure_index_loaded());
  std::optional<CopyLocation> where;
  KnownCopy known = known_copy_with_uid(m, uid);
  if (known.kind == KnownCopy::Kind::Found) {
    where = CopyLocation{known.mailbox, uid};
  } else if (auto move = moved_copies_.get(m, uid)) {
    CO_TRY(auto copy,
           co_await moved_copy_now(m, *move, uid, "the attachment is not read from anywhere else"));
    where = std::move(copy);
  } else {
    CO_TRY_VOID(co_await ensure_index_loaded());
    known = known_copy_with_uid(m, uid);
    if (known.kind == KnownCopy::Kind::Found) {
      where = CopyLocation{known.mailbox, uid};
    } else if (known.kind == KnownCopy::Kind::NoSuchUid) {
      co_return fail(ProviderError::not_found("UID " + std::to_string(uid) +
                                              " is not a copy of message " + m));
    } else {
      CO_TRY(auto copy, co_await resolve_unknown_copy(m, std::nullopt));
      if (!copy || copy->uid != uid) {
        co_return fail(ProviderError::not_found("no copy of message " + m + " with UID " +
                                                std::to_string(uid)));
      }
      where = std::move(copy);
    }
  }
  Result<std::optional<std::uint64_t>, SessionError> size;
  {
    auto guard = co_await session_lock_.lock();
    size = co_await session_->message_rfc822_size(where->mailbox, where->uid);
  }
  if (!size) co_return fail(to_provider_error(size.error()));
  const std::uint64_t bytes = size->value_or(0);
  if (bytes > kDownloadCap) {
    co_return fail(ProviderError::unsupported(
        "attachment inside a >25 MiB message — partial fetch not yet supported (message uid " +
        std::to_string(where->uid) + " is " + std::to_string(bytes) +
        " bytes; the whole message would have to be downloaded)"));
  }
  Result<std::string, SessionError> body;
  {
    auto guard = co_await session_lock_.lock();
    body = co_await session_->fetch_body(where->mailbox, where->uid);
  }
  if (!body) co_return fail(to_provider_error(body.error()));
  auto data = mime::extract_attachment_bytes(*body, part);
  if (!data)
    co_return fail(
        ProviderError::not_found("attachment " + attachment_id + " not found in message"));
  co_return std::vector<std::uint8_t>(data->begin(), data->end());
}

ImapBackend::Op<std::vector<std::uint8_t>> ImapBackend::fetch_raw_message(
    core::MessageId message_id) {
  CO_TRY(auto where, co_await lookup_uid(message_id.text));
  auto guard = co_await session_lock_.lock();
  CO_TRY(auto size, mapped(co_await session_->message_rfc822_size(where.mailbox, where.uid)));
  const std::uint64_t bytes = size.value_or(0);
  if (bytes > kDownloadCap) {
    co_return fail(ProviderError::remote("message uid " + std::to_string(where.uid) + " is " +
                                         std::to_string(bytes) + " bytes, over the " +
                                         std::to_string(kDownloadCap) +
                                         " byte raw-export cap; not downloaded"));
  }
  CO_TRY(auto body, mapped(co_await session_->fetch_body(where.mailbox, where.uid)));
  if (body.empty()) {
    co_return fail(ProviderError::not_found("message uid " + std::to_string(where.uid) +
                                            " returned an empty source"));
  }
  co_return std::vector<std::uint8_t>(body.begin(), body.end());
}

}  // namespace orlin::imap
