// Header and message fetches.
#include <algorithm>
#include <limits>

#include "core/log.h"
#include "imap/session.h"

namespace orlin::imap {
namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kMaxUid = std::numeric_limits<std::uint32_t>::max();
// With uid 1000, fetch_headers_since asks for UIDs 1001 to 1200. The width also serves as the
// number of answers it expects, since a range of 200 UIDs cannot match more messages than that.
constexpr std::uint32_t kUidWindow = 200;
// What one header answer may bring, for the client's per-command bounds.
constexpr std::size_t kHeaderAnswerBytes = 256 * 1024;
// A window read brings the bodies of its messages up to this size along, up to this many
// bytes in all: the account reads every synced message whole right after its headers, so
// each of those is transferred once instead of its header fields first and the whole of it
// again. The bounds keep a window's bodies within the backend's body cache, which holds
// them until the account asks.
constexpr std::uint64_t kWindowBodyEach = 1 << 20;
// Eight bodies of exactly 1 MiB fill this budget; a further message that is not empty then gets
// its header fields alone.
constexpr std::uint64_t kWindowBodyBytes = 8ull << 20;

// "(UID FLAGS[ MODSEQ][ INTERNALDATE] RFC822.SIZE)": the header items without the fields.
std::string window_items(bool modseq, bool internaldate) {
  // The cut takes the list's closing parenthesis away with the body item, so one is put back. This
  // depends on header_items spelling the item exactly as searched for: if the text were not found,
  // substr would keep the whole list and the added parenthesis would unbalance it.
  std::string items = header_items(modseq, internaldate);
  return items.substr(0, items.find(" BODY.PEEK[")) + ")";
}

// Decides whether a name may be spliced unquoted into a FETCH item list. Letters, digits, '-' and
// '_' leave no room for a space, parenthesis or line break that would change the command. The
// empty name needs its own test because all_of is true for an empty range.
bool plain_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The UID set pieces of a list, each short enough for one command line beside `head_size`
// bytes of command.
std::vector<std::string> uid_pieces(std::span<const std::uint32_t> uids, std::size_t head_size) {
  // The 16 spare bytes cover small separators that callers leave out of `head_size`. Comparing
  // before subtracting keeps the unsigned arithmetic from wrapping: a head of kMaxCommandLine - 16
  // bytes or more gets the fixed 64 instead of a huge room.
  const std::size_t room = kMaxCommandLine > head_size + 16 ? kMaxCommandLine - head_size - 16 : 64;
  return uid_set_chunks(uids, room);
}

}  // namespace

// Looks at a failed header fetch and, if INTERNALDATE seems to be what the parser stumbled over,
// sets skip_internaldate_. The fetch at hand still fails: the caller gets the error back, with a
// note added in that case, and nothing is retried here.
SessionError AsyncImapSession::note_header_fetch(std::string_view command, SessionError error) {
  std::string upper_command(command);
  for (char& ch : upper_command) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  // All three signs are needed: a Network error, the parser's own wording, and a command that
  // asked for the item. The match is on message text, so rewording that parser error elsewhere
  // would quietly turn this fallback off.
  if (error.kind != SessionError::Kind::Network ||
      error.text.find("that the IMAP parser cannot read") == std::string::npos ||
      upper_command.find("INTERNALDATE") == std::string::npos) {
    return error;
  }
  // exchange returns the earlier value, so the warning is logged by the first failure that sets
  // the flag. Later ones, even concurrent ones, still get the note in their error text.
  if (!skip_internaldate_.exchange(true)) {
    log_line(LogComponent::ImapWarn,
             config_.host +
                 ": malformed FETCH response to a request for INTERNALDATE; no longer requesting "
                 "INTERNALDATE from this server (" +
                 error.text + ")");
  }
  error.text += "; INTERNALDATE is no longer requested from this server";
  return error;
}

// One FETCH command made of `command_head` + the header item list; the answers `filter`
// accepts become RawMessages.
SessionOp<std::vector<RawMessage>> AsyncImapSession::header_fetch(std::string mailbox,
                                                                  std::string command_head,
                                                                  FetchAnswerFilter filter,
                                                                  std::size_t expected,
                                                                  Bodies* bodies) {
  using Out = Result<std::vector<RawMessage>, SessionError>;
  const bool condstore = co_await has_capability("CONDSTORE");
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  // The pair holds the selection and whether mod-sequences are in force for it. The second part,
  // rather than the bare capability, decides whether MODSEQ is asked for below.
  auto selected = co_await select_for_fetch(*c, mailbox, condstore);
  if (!selected) co_return guard.finish(Out(fail(std::move(selected).error())));
  // Callers leave uid_next unset, as it is known only once the mailbox is selected.
  filter.uid_next = selected->first.uid_next;
  // Read anew for each fetch, so a failure noted by note_header_fetch changes the next command
  // without a reconnect.
  const bool internaldate = !skip_internaldate();
  // With `bodies` this first command brings the listing alone: UID, flags, size and the optional
  // items. The header text follows in a second round, once the sizes show which messages are small
  // enough to be read whole.
  const std::string command =
      command_head + " " +
      (bodies ? window_items(selected->second, internaldate) : header_items(selected->second, internaldate));
  c->expect_answers(expected, kHeaderAnswerBytes);
  auto fetched = co_await tagged_fetch(*c, command, &filter);
  // The error passes through note_header_fetch first, together with the exact command sent, since
  // that function checks whether INTERNALDATE was part of it.
  if (!fetched) co_return guard.finish(Out(fail(note_header_fetch(command, std::move(fetched).error()))));
  if (bodies) {
    // The rest by UID, on the same selection: a message expunged since the listing is not
    // answered, and leaves the window as if it had gone before it.
    std::vector<std::uint32_t> whole;
    // Messages that are too big, report no size or no longer fit the budget: for these only the
    // header fields are read.
    std::vector<std::uint32_t> fields;
    std::uint64_t budget = 0;
    for (const auto& f : *fetched) {
      // Filling is greedy in answer order and does not stop at the first message that fails to
      // fit. With 7.5 MiB used, a message of 1 MiB goes to `fields`, while one of 0.25 MiB after
      // it is still read whole and brings the total to 7.75 MiB.
      if (f.size && *f.size <= kWindowBodyEach && budget + *f.size <= kWindowBodyBytes) {
        budget += *f.size;
        whole.push_back(*f.uid);
      } else {
        fields.push_back(*f.uid);
      }
    }
    // Header text by UID, filled from whole bodies and from header answers alike, and joined to
    // the listing at the end.
    std::map<std::uint32_t, std::string> headers;
    // Reads one group of UIDs on the selection made above. It captures locals by reference, which
    // holds because each call is awaited before this coroutine goes on. Both groups go through it,
    // differing in the items asked and in the byte bound for an answer.
    auto by_uid = [&](std::vector<std::uint32_t> uids, std::string items,
                      std::size_t bytes_each) -> asio::awaitable<Result<void, SessionError>> {
      // The listing's answers need not have arrived in UID order.
      std::sort(uids.begin(), uids.end());
      FetchAnswerFilter asked;
      asked.asked = uids;
      // The 10 is the length of "UID FETCH ". The space before the items falls under the spare
      // bytes of uid_pieces.
      for (const auto& piece : uid_pieces(uids, 10 + items.size())) {
        c->expect_answers(uids.size(), bytes_each);
        auto got = co_await tagged_fetch(*c, "UID FETCH " + piece + " " + items, &asked);
        if (!got) co_return fail(std::move(got).error());
        for (auto& f : *got) {
          if (f.body) {
            // The header fields are cut out of the whole message, so both groups leave the same
            // kind of entry in `headers`. This and the tap must come before the insert below,
            // which moves the body away.
            headers.insert_or_assign(*f.uid, header_fields_of(*f.body, kHeaderFields));
            if (imap_tap_on()) imap_tap_body(mailbox, *f.uid, f.body->size());
            bodies->insert_or_assign(*f.uid, std::move(*f.body));
          } else if (f.header) {
            headers.insert_or_assign(*f.uid, std::move(*f.header));
          }
        }
      }
      co_return Result<void, SessionError>();
    };
    if (!whole.empty()) {
      // The bound for one answer is 1,052,672 bytes, so a message of exactly 1 MiB, the largest
      // that is chosen for this group, still has 4 KiB to spare.
      auto got = co_await by_uid(std::move(whole), "(UID BODY.PEEK[])", kWindowBodyEach + 4096);
      if (!got) co_return guard.finish(Out(fail(std::move(got).error())));
    }
    if (!fields.empty()) {
      auto got = co_await by_uid(std::move(fields), "(UID BODY.PEEK[HEADER.FIELDS (" + std::string(kHeaderFields) + ")])",
                                 kHeaderAnswerBytes);
      if (!got) co_return guard.finish(Out(fail(std::move(got).error())));
    }
    // Joins the two rounds: flags, size and dates stay from the listing, and the header text is
    // moved in from `headers`. After that the entries have the shape the one-command path
    // delivers, and the parsing below serves both.
    std::erase_if(*fetched, [&](FetchData& f) {
      auto it = headers.find(*f.uid);
      if (it == headers.end()) return true;
      f.header = std::move(it->second);
      return false;
    });
  }
  // The last command has completed by now; what remains works on data already in memory.
  guard.disarm();
  std::vector<RawMessage> out;
  for (const auto& f : *fetched) out.push_back(parse_raw_from_fetch(f, *f.uid));
  co_return out;
}

// Reads one window of UIDs directly above `uid`. An empty result speaks for that window alone:
// where UIDs have a gap wider than 200, newer messages may lie beyond `last`.
SessionOp<std::vector<RawMessage>> AsyncImapSession::fetch_headers_since(std::string mailbox,
                                                                         std::uint32_t uid) {
  // Both ends stop at kMaxUid instead of wrapping to small UIDs. For uid 4294967200 the range is
  // 4294967201 to 4294967295, 95 UIDs; for uid 4294967295 both ends are that same value.
  const std::uint32_t first = uid == kMaxUid ? kMaxUid : uid + 1;
  std::uint32_t last = uid > kMaxUid - kUidWindow ? kMaxUid : uid + kUidWindow;
  if (last < first) last = first;
  FetchAnswerFilter filter;
  filter.range = std::pair{first, last};
  // Given besides the range because at kMaxUid the range starts at `uid` itself and not after it.
  filter.above = uid;
  co_return co_await header_fetch(std::move(mailbox),
                                  "UID FETCH " + std::to_string(first) + ":" + std::to_string(last),
                                  std::move(filter), kUidWindow);
}

// The form by sequence number shared by fetch_headers_newest and read_seq_range. The numbers mean
// whatever the selection used by header_fetch makes of them, so both callers first take the
// message count from mailbox_exists.
SessionOp<std::vector<RawMessage>> AsyncImapSession::fetch_seq_range_inner(std::string mailbox,
                                                                           std::uint32_t start,
                                                                           std::uint32_t end,
                                                                           Bodies* bodies) {
  // Asked by sequence number: any UID below UIDNEXT may answer.
  co_return co_await header_fetch(std::move(mailbox),
                                  "FETCH " + std::to_string(start) + ":" + std::to_string(end),
                                  FetchAnswerFilter{}, end >= start ? end - start + 1 : 0, bodies);
}

// Returns the messages together with the mailbox's message count. The bodies that came along are
// not part of the answer; they are left for take_window_bodies.
SessionOp<std::pair<std::vector<RawMessage>, std::uint32_t>> AsyncImapSession::fetch_headers_newest(
    std::string mailbox, std::size_t count) {
  auto exists = co_await mailbox_exists(mailbox);
  if (!exists) co_return fail(std::move(exists).error());
  const std::uint32_t e = *exists;
  // An empty mailbox has no sequence number 1 to ask for, so no FETCH is sent.
  if (e == 0) co_return std::pair{std::vector<RawMessage>{}, std::uint32_t{0}};
  const std::size_t n = std::max<std::size_t>(count, 1);
  // With 500 messages and a count of 50 the window is 451 to 500. A count of at least the mailbox
  // size starts at 1, which also keeps the subtraction from wrapping, and a count of 0 was raised
  // to 1 above.
  const std::uint32_t start = n >= e ? 1 : static_cast<std::uint32_t>(e - n + 1);
  Bodies bodies;
  auto messages = co_await fetch_seq_range_inner(mailbox, start, e, &bodies);
  if (!messages) co_return fail(std::move(messages).error());
  keep_window_bodies(mailbox, std::move(bodies));
  co_return std::pair{std::move(*messages), e};
}

// The null pointer selects the one-command path of header_fetch: header fields in the first
// answer, no bodies, and nothing put into window_bodies_.
SessionOp<std::pair<std::vector<RawMessage>, std::uint32_t>> AsyncImapSession::fetch_headers_seq_range(
    std::string mailbox, std::uint32_t start, std::uint32_t end) {
  co_return co_await read_seq_range(std::move(mailbox), start, end, nullptr);
}

// Like fetch_headers_seq_range, but with bodies, and served from the read-ahead of
// prefetch_headers_seq_range when that still applies.
SessionOp<std::pair<std::vector<RawMessage>, std::uint32_t>> AsyncImapSession::fetch_window_seq_range(
    std::string mailbox, std::uint32_t start, std::uint32_t end) {
  std::optional<PrefetchedHeaders> ahead;
  {
    // The entry is taken out whether or not it turns out to fit, so a read-ahead is used at most
    // once. The block ends the lock before the co_await below: a std::mutex must not be held
    // across a suspension, after which another thread might resume the coroutine.
    std::lock_guard lock(prefetched_mutex_);
    if (auto it = prefetched_.find(mailbox); it != prefetched_.end()) {
      ahead = std::move(it->second);
      prefetched_.erase(it);
    }
  }
  // The range must match exactly and the mailbox must still have the numbering the entry was read
  // under; otherwise the same sequence numbers could name other messages. When no selection is
  // held, held_numbering gives an empty optional, which equals no numbering, and the range is read
  // afresh.
  if (ahead && ahead->start == start && ahead->end == end &&
      co_await held_numbering(mailbox) == ahead->numbering) {
    keep_window_bodies(mailbox, std::move(ahead->bodies));
    co_return std::move(ahead->answer);
  }
  Bodies bodies;
  auto answer = co_await read_seq_range(mailbox, start, end, &bodies);
  if (answer) keep_window_bodies(mailbox, std::move(bodies));
  co_return answer;
}

// Keeps one window of bodies per mailbox, the latest replacing the one before. An empty set
// removes the entry, so that take_window_bodies cannot hand out bodies of an earlier window.
void AsyncImapSession::keep_window_bodies(const std::string& mailbox, Bodies bodies) {
  std::lock_guard lock(prefetched_mutex_);
  if (bodies.empty()) {
    window_bodies_.erase(mailbox);
  } else {
    window_bodies_.insert_or_assign(mailbox, std::move(bodies));
  }
}

// Hands the bodies over and forgets them; a second call without a new window in between gets an
// empty map. prefetched_mutex_ guards window_bodies_ as well as prefetched_.
std::map<std::uint32_t, std::string> AsyncImapSession::take_window_bodies(const std::string& mailbox) {
  std::lock_guard lock(prefetched_mutex_);
  auto it = window_bodies_.find(mailbox);
  if (it == window_bodies_.end()) return {};
  Bodies out = std::move(it->second);
  window_bodies_.erase(it);
  return out;
}

SessionOp<void> AsyncImapSession::prefetch_headers_seq_range(std::string mailbox,
                                                             std::uint32_t start,
                                                             std::uint32_t end) {
  {
    // The old entry goes before the read starts, so a read that fails or is discarded leaves no
    // outdated window behind.
    std::lock_guard lock(prefetched_mutex_);
    prefetched_.erase(mailbox);
  }
  // The answer is kept only when it was read under the numbering that is held after it: a
  // change notice in its own response (RFC 3501 §7.4.1 allows EXISTS there) leaves no held
  // selection, and a SELECT made for it is the one held after it.
  Bodies bodies;
  auto answer = co_await read_seq_range(mailbox, start, end, &bodies);
  if (!answer) co_return fail(std::move(answer).error());
  const auto numbering = co_await held_numbering(mailbox);
  // If the window was read at 500 messages and the held selection now says 501, the answer is
  // dropped. That still counts as success: fetch_window_seq_range finds no entry and reads the
  // range itself.
  if (!numbering || numbering->exists != answer->second) co_return Result<void, SessionError>();
  std::lock_guard lock(prefetched_mutex_);
  prefetched_.insert_or_assign(std::move(mailbox), PrefetchedHeaders{start, end, *numbering, std::move(*answer),
                                                                    std::move(bodies)});
  co_return Result<void, SessionError>();
}

// Copies the read-ahead and leaves it in place for fetch_window_seq_range. The UIDVALIDITY goes
// along because the UIDs in the messages and bodies mean something only together with it.
std::optional<ImapSession::ReadAhead> AsyncImapSession::read_ahead_copy(
    const std::string& mailbox) {
  std::lock_guard lock(prefetched_mutex_);
  auto it = prefetched_.find(mailbox);
  if (it == prefetched_.end()) return std::nullopt;
  return ReadAhead{it->second.numbering.uid_validity, it->second.answer.first, it->second.bodies};
}

// Tells which numbering the connection's current selection has, from the client's own record and
// without sending a command, which is why the guard can be disarmed at once. A selection lacking
// UIDVALIDITY or UIDNEXT counts as none, as it could not be compared reliably.
asio::awaitable<std::optional<AsyncImapSession::Numbering>> AsyncImapSession::held_numbering(
    std::string mailbox) {
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  guard.disarm();
  if (c == nullptr) co_return std::nullopt;
  const SelectionRecord* held = c->unchanged_selection(mailbox, false);
  if (held == nullptr || !held->uid_validity || !held->uid_next) co_return std::nullopt;
  co_return Numbering{*held->uid_validity, *held->uid_next, held->exists, held->highest_modseq};
}

// Clips the asked range to the messages that exist. With 40 messages, 0 to 100 becomes 1 to 40,
// while 50 to 60 gives an empty list. The count is returned either way, so the caller can tell a
// range past the end from an empty mailbox.
SessionOp<std::pair<std::vector<RawMessage>, std::uint32_t>> AsyncImapSession::read_seq_range(
    std::string mailbox, std::uint32_t start, std::uint32_t end, Bodies* bodies) {
  auto exists = co_await mailbox_exists(mailbox);
  if (!exists) co_return fail(std::move(exists).error());
  const std::uint32_t e = *exists;
  const std::uint32_t last = std::min(end, e);
  const std::uint32_t first = std::max<std::uint32_t>(start, 1);
  if (first > last) co_return std::pair{std::vector<RawMessage>{}, e};
  auto messages = co_await fetch_seq_range_inner(mailbox, first, last, bodies);
  if (!messages) co_return fail(std::move(messages).error());
  co_return std::pair{std::move(*messages), e};
}

SessionOp<std::vector<RawMessage>> AsyncImapSession::fetch_headers_for_uids(
    std::string mailbox, std::vector<std::uint32_t> uids) {
  if (uids.empty()) co_return std::vector<RawMessage>{};
  // The UIDs go out as ranges, split so that no command line grows past the server's limit
  // (a whole large mailbox in one list would be refused).
  std::sort(uids.begin(), uids.end());
  // unique drops neighbouring duplicates only, so it has to follow the sort.
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::vector<RawMessage> out;
  // Measured with both optional items in the list; header_fetch may leave either out, which only
  // shortens the line.
  for (const auto& piece : uid_pieces(uids, 10 + header_items(true, true).size())) {
    FetchAnswerFilter filter;
    filter.asked = uids;
    // Each piece is a header_fetch of its own and takes the session lock anew, so other work may
    // run between pieces. If one fails, the parts already read are discarded with it. UIDs the
    // server does not answer are simply absent from the result.
    auto part = co_await header_fetch(mailbox, "UID FETCH " + piece, std::move(filter), uids.size());
    if (!part) co_return fail(std::move(part).error());
    for (auto& m : *part) out.push_back(std::move(m));
  }
  co_return out;
}

// Gives one pair per answer received, so a UID without an answer has no entry, unlike a message
// that answered but lacks the field.
SessionOp<std::vector<std::pair<std::uint32_t, std::optional<std::string>>>>
AsyncImapSession::fetch_header_field(std::string mailbox, std::vector<std::uint32_t> uids,
                                     std::string name) {
  using Out = std::vector<std::pair<std::uint32_t, std::optional<std::string>>>;
  if (uids.empty()) co_return Out{};
  // Checked before the session is locked, so a refused name costs no command.
  if (!plain_header_name(name)) {
    co_return fail(SessionError::remote("refusing to FETCH header field " + debug_quote(name) +
                                        " — not a plain header name"));
  }
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  // The steps sit in a lambda so that each of its results, success or failure, passes through the
  // single guard.finish at the end.
  auto run = [&]() -> asio::awaitable<Result<Out, SessionError>> {
    auto rec = co_await tagged_select(*c, mailbox, false);
    if (!rec) co_return fail(std::move(rec).error());
    const std::string items = " (UID BODY.PEEK[HEADER.FIELDS (" + name + ")])";
    FetchAnswerFilter filter;
    filter.asked = uids;
    std::sort(filter.asked.begin(), filter.asked.end());
    filter.asked.erase(std::unique(filter.asked.begin(), filter.asked.end()), filter.asked.end());
    filter.uid_next = rec->uid_next;
    Out out;
    for (const auto& piece : uid_pieces(uids, 10 + items.size())) {
      c->expect_answers(filter.asked.size(), kHeaderAnswerBytes);
      auto fetched = co_await tagged_fetch(*c, "UID FETCH " + piece + items, &filter);
      if (!fetched) co_return fail(std::move(fetched).error());
      for (const auto& f : *fetched) {
        // An answer without header data is read as an empty header instead of being skipped, so
        // its UID still shows up.
        out.emplace_back(*f.uid, header_field_value(f.header ? std::string_view(*f.header) : "", name));
      }
    }
    co_return out;
  };
  co_return guard.finish(co_await run());
}

// The lambda never yields an empty optional: a missing size and a missing message are both errors,
// so a caller that checks the size before a download cannot go on without one.
SessionOp<std::optional<std::uint64_t>> AsyncImapSession::message_rfc822_size(std::string mailbox,
                                                                             std::uint32_t uid) {
  using Out = std::optional<std::uint64_t>;
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  auto run = [&]() -> asio::awaitable<Result<Out, SessionError>> {
    auto rec = co_await tagged_select(*c, mailbox, false);
    if (!rec) co_return fail(std::move(rec).error());
    FetchAnswerFilter filter;
    filter.asked = {uid};
    auto fetched = co_await tagged_fetch(*c, "UID FETCH " + std::to_string(uid) + " (RFC822.SIZE)", &filter);
    if (!fetched) co_return fail(std::move(fetched).error());
    for (const auto& f : *fetched) {
      // The server may send FETCH answers for other messages in between. An answer without a UID
      // compares unequal too and is passed over.
      if (f.uid != uid) continue;
      if (f.size) co_return Out(*f.size);
      co_return fail(SessionError::remote("uid " + std::to_string(uid) +
                                          " FETCH did not include RFC822.SIZE; refusing to download unchecked"));
    }
    co_return fail(SessionError::remote("uid " + std::to_string(uid) + " is not in " + mailbox +
                                        " (the message was moved or deleted on the server); refusing "
                                        "to download unchecked"));
  };
  co_return guard.finish(co_await run());
}

// fetch_bodies leaves out a UID it got no body for; here that gap becomes an error.
SessionOp<std::string> AsyncImapSession::fetch_body(std::string mailbox, std::uint32_t uid) {
  auto bodies = co_await fetch_bodies(std::move(mailbox), {uid});
  if (!bodies) co_return fail(std::move(bodies).error());
  auto it = bodies->find(uid);
  if (it == bodies->end()) co_return fail(body_not_found(uid));
  co_return std::move(it->second);
}

namespace {

// Asks `items` of every UID in `uids` of `mailbox`, keeping what `value` takes from each
// answer, one UID FETCH per set piece. A server may add FETCH answers nobody asked for
// (RFC 3501 7.4.2), which are left out. Messages of the mailbox the connection has selected
// are read without selecting it again: a maildir server that reopens a mailbox scans its
// directory before it can open the first message file (some 15 ms per body at 15,000
// messages, and a first sync reads every body). Whatever did not come back that way (a
// refusal, a UID without an answer) is asked again after a fresh SELECT, which decides.
template <class V, class Value>
asio::awaitable<Result<std::map<std::uint32_t, V>, SessionError>> fetch_selected_first(
    ImapClient& c, const std::string& mailbox, std::vector<std::uint32_t> uids,
    std::string_view items, std::size_t answer_bytes, Value value) {
  using Out = std::map<std::uint32_t, V>;
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  Out out;
  // The asked UIDs without an answer yet, in ascending order.
  auto missing = [&] {
    std::vector<std::uint32_t> left;
    for (auto uid : uids) {
      if (!out.contains(uid)) left.push_back(uid);
    }
    return left;
  };
  auto fetch_pieces =
      [&](std::vector<std::uint32_t> wanted) -> asio::awaitable<Result<void, SessionError>> {
    FetchAnswerFilter filter;
    filter.asked = wanted;
    for (const auto& piece : uid_pieces(wanted, 10 + items.size())) {
      c.expect_answers(wanted.size(), answer_bytes);
      auto fetched = co_await tagged_fetch(c, "UID FETCH " + piece + std::string(items), &filter);
      if (!fetched) co_return fail(std::move(fetched).error());
      for (auto& f : *fetched) {
        // The test for a UID already present comes before `value` runs, because `value` may move
        // the data out of the answer. The first usable answer for a UID wins.
        if (!f.uid || out.contains(*f.uid)) continue;
        // An answer from which `value` takes nothing leaves its UID missing, so it is asked again
        // after the SELECT.
        if (std::optional<V> got = value(f)) out.emplace(*f.uid, std::move(*got));
      }
    }
    co_return Result<void, SessionError>();
  };
  if (c.selected() == mailbox) {
    auto first = co_await fetch_pieces(missing());
    // A Network error ends the call, as a SELECT would have to go over the same connection. Any
    // other failure falls through to it, keeping what has already been collected.
    if (!first && first.error().kind == SessionError::Kind::Network) {
      co_return fail(std::move(first).error());
    }
    if (missing().empty()) co_return std::move(out);
  }
  auto rec = co_await tagged_select(c, mailbox, false);
  if (!rec) co_return fail(std::move(rec).error());
  // Asks just for what is still missing. UIDs that stay unanswered now are absent from the map,
  // and that is not an error.
  auto second = co_await fetch_pieces(missing());
  if (!second) co_return fail(std::move(second).error());
  co_return std::move(out);
}

}  // namespace

SessionOp<std::map<std::uint32_t, std::string>> AsyncImapSession::fetch_bodies(
    std::string mailbox, std::vector<std::uint32_t> uids) {
  if (uids.empty()) co_return std::map<std::uint32_t, std::string>{};
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  // PEEK: reading a body must leave \Seen as it was.
  auto bodies = guard.finish(co_await fetch_selected_first<std::string>(
      *c, mailbox, std::move(uids), " BODY.PEEK[]", ResponseLimits{}.max_literal,
      [](FetchData& f) { return std::move(f.body); }));
  if (bodies && imap_tap_on()) {
    for (const auto& [uid, body] : *bodies) imap_tap_body(mailbox, uid, body.size());
  }
  co_return bodies;
}

// Unlike message_rfc822_size, a UID without a size is left out instead of failing the call.
SessionOp<std::map<std::uint32_t, std::uint64_t>> AsyncImapSession::fetch_sizes(
    std::string mailbox, std::vector<std::uint32_t> uids) {
  if (uids.empty()) co_return std::map<std::uint32_t, std::uint64_t>{};
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  // The items begin with a space because fetch_selected_first joins them directly to the UID set.
  co_return guard.finish(co_await fetch_selected_first<std::uint64_t>(
      *c, mailbox, std::move(uids), " (RFC822.SIZE)", kHeaderAnswerBytes,
      [](const FetchData& f) { return f.size; }));
}

}  // namespace orlin::imap
