// Flag stores, moves, removal and searches.
#include <algorithm>

#include "imap/session.h"

namespace orlin::imap {
namespace asio = boost::asio;

namespace {

// Changes flags, moves, deletes and searches messages by UID. The operations look up the
// capabilities they need, take the session lock, then select the mailbox and do the work in a
// local coroutine whose result goes through the guard. Mutating ones share an in_flight flag with
// their helpers; it is set just before the first command that can change mail, so finish_mutation
// learns whether a failure came before or after that point. Fallback moves and both UID-based
// deletes end in delete_selected_uids, which searches again afterwards, because a tagged OK alone
// is not taken as proof.
constexpr int kCondstoreAttempts = 6;

// Callers paste the name into a command without quotes, so a space, quote, parenthesis or line
// break in it would alter the command. Only ASCII letters, digits, '-' and '_' pass.
bool plain_header_name(std::string_view name) {
  // Needed because all_of is true for an empty range.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool contains(const std::vector<std::uint32_t>& v, std::uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// UID set pieces short enough for a command of `head` bytes plus its tail.
std::vector<std::string> pieces(std::span<const std::uint32_t> uids, std::size_t head) {
  // Reserves `head` plus 32 bytes, so a head of 32 leaves kMaxCommandLine - 64 for the set.
  // Capping the reserve at half the limit keeps the unsigned subtraction from wrapping and always
  // leaves room for UIDs.
  return uid_set_chunks(uids, kMaxCommandLine - std::min<std::size_t>(head + 32, kMaxCommandLine / 2));
}

asio::awaitable<Result<UidFlagState, SessionError>> fetch_flags_and_modseq(ImapClient& c,
                                                                         std::uint32_t uid,
                                                                         bool modseq) {
  auto fetched = co_await tagged_fetch(
      c, "UID FETCH " + std::to_string(uid) + (modseq ? " (FLAGS MODSEQ)" : " (FLAGS)"));
  if (!fetched) co_return fail(std::move(fetched).error());
  // A server may send FETCH data for other messages at any time, so only the entry with the
  // requested UID counts.
  for (auto& f : *fetched) {
    if (f.uid == uid) co_return UidFlagState{f.modseq, std::move(f.flags)};
  }
  // A UID that no longer exists is not an error in IMAP: the server answers OK with no data. That
  // case ends here as not_found.
  co_return fail(SessionError::not_found("uid " + std::to_string(uid) + " not found when reading flags/modseq"));
}

// RFC 7162 §3.1.3: a conditional store; true when the server reports the message modified.
asio::awaitable<Result<bool, SessionError>> uid_store_unchangedsince(ImapClient& c, std::uint32_t uid,
                                                                   std::uint64_t modseq,
                                                                   std::string_view action) {
  // Sent without run_tagged so that this function can inspect the completion line itself: a
  // refused conditional store may still complete with OK.
  auto tag = co_await c.send("UID STORE " + std::to_string(uid) + " (UNCHANGEDSINCE " +
                             std::to_string(modseq) + ") " + std::string(action));
  if (!tag) co_return fail(imap_err(tag.error()));
  for (;;) {
    auto r = co_await c.read_response();
    if (!r) co_return fail(SessionError::network(read_error_text(r.error())));
    // A successful read that holds no response means the stream ended before the tagged
    // completion, so whether the store was applied is unknown.
    if (!*r) co_return fail(SessionError::network("connection closed during UID STORE"));
    auto* s = std::get_if<StatusResponse>(&**r);
    // Skips data responses, untagged status lines and completions for another tag. The untagged
    // FETCH that a store may trigger is dropped here too; callers read the flags again when they
    // need them.
    if (s == nullptr || !s->tag || *s->tag != *tag) continue;
    std::string upper_text = s->text;
    for (char& ch : upper_text) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    // The code is looked for both in parsed form and in the raw text. The text was upper-cased
    // above, so "[modified 12]" matches as well.
    const bool modified = (s->code && s->code->name == "MODIFIED") ||
                          upper_text.find("[MODIFIED") != std::string::npos;
    switch (s->status) {
      case Status::Ok:
        // True is not a failure: the message changed after `modseq`, nothing was stored, and the
        // caller should read the state again and retry.
        co_return modified;
      case Status::No:
        co_return fail(SessionError::remote("UID STORE rejected (NO): " + s->text));
      case Status::Bad:
        co_return fail(SessionError::remote("UID STORE rejected (BAD): " + s->text));
      // Neither is a valid completion for a command, but both must return, or the loop would wait
      // for a second tagged line.
      case Status::PreAuth:
      case Status::Bye:
        co_return fail(SessionError::remote("UID STORE unexpected status " +
                                            std::string(status_name(s->status)) + ": " + s->text));
    }
  }
}

asio::awaitable<Result<void, SessionError>> plain_store_flags_verify(ImapClient& c, std::uint32_t uid,
                                                                   const std::vector<std::string>& add,
                                                                   const std::vector<std::string>& remove,
                                                                   bool& in_flight) {
  // Returns before in_flight is set, since nothing is sent.
  if (add.empty() && remove.empty()) co_return Result<void, SessionError>();
  // Set before the first store, not after it: if the connection drops while waiting for the reply,
  // the server may already have applied the change.
  in_flight = true;
  if (!add.empty()) {
    auto r = co_await run_tagged(c, "UID STORE " + std::to_string(uid) + " +FLAGS (" + joined(add) + ")");
    if (!r) co_return fail(std::move(r).error());
  }
  if (!remove.empty()) {
    auto r = co_await run_tagged(c, "UID STORE " + std::to_string(uid) + " -FLAGS (" + joined(remove) + ")");
    if (!r) co_return fail(std::move(r).error());
  }
  // Without a mod-sequence there is no conflict detection, so the flags are read back and compared
  // with the request.
  auto state = co_await fetch_flags_and_modseq(c, uid, false);
  if (!state) co_return fail(std::move(state).error());
  // Every added flag must be present and every removed one absent. Adding \Seen and removing
  // \Flagged fails if the server then reports both. A flag must not be in both lists: it would be
  // added, removed, and then fail the first check.
  const bool took = std::all_of(add.begin(), add.end(), [&](const auto& f) { return contains(state->flags, f); }) &&
                    std::none_of(remove.begin(), remove.end(), [&](const auto& f) { return contains(state->flags, f); });
  if (!took) {
    co_return fail(SessionError::remote("flag write for uid " + std::to_string(uid) +
                                        " did not take effect (read-modify-verify failed); this "
                                        "account is single-writer-mandatory"));
  }
  co_return Result<void, SessionError>();
}

// Marks exactly `uids` \Deleted and expunges them, never more (RFC 4315 UID EXPUNGE; without
// it, only when no other message is already marked).
asio::awaitable<Result<void, SessionError>> delete_selected_uids(ImapClient& c,
                                                               const std::vector<std::uint32_t>& uids,
                                                               bool& in_flight, bool uidplus) {
  if (uids.empty()) co_return Result<void, SessionError>();
  // The fixed text around a set in the longest command, the STORE, is 28 bytes, so a head of 32
  // covers the commands below. The same pieces serve for marking, expunging and checking.
  const auto sets = pieces(uids, 32);
  if (uidplus) {
    in_flight = true;
    // Each piece is marked and expunged before the next is touched. An error halfway leaves the
    // earlier pieces deleted and the later ones unmarked.
    for (const auto& s : sets) {
      // Passes the full UID count even for one piece, so the expected number of answers may be too
      // high for that piece but not too low.
      c.expect_answers(uids.size(), 1024);
      auto stored = co_await run_tagged(c, "UID STORE " + s + " +FLAGS (\\Deleted)");
      if (!stored) co_return fail(std::move(stored).error());
      c.expect_answers(uids.size(), 1024);
      auto expunged = co_await run_tagged(c, "UID EXPUNGE " + s);
      if (!expunged) co_return fail(std::move(expunged).error());
    }
  } else {
    // Plain EXPUNGE removes every message marked \Deleted, so marks set by others must be found
    // before anything is changed.
    auto deleted = co_await tagged_uid_search(c, "DELETED");
    if (!deleted) co_return fail(std::move(deleted).error());
    // Messages in `uids` that are already marked do not block the delete. With uids {4, 5} and
    // marked {5, 9}, only 9 counts, and the delete is refused.
    const auto others = std::count_if(deleted->begin(), deleted->end(),
                                      [&](std::uint32_t u) { return !contains(uids, u); });
    if (others != 0) {
      co_return fail(SessionError::remote(
          "cannot delete only UIDs " + uid_set_string(uids) +
          ": this server has no UIDPLUS (UID EXPUNGE), and " + std::to_string(others) +
          " other message(s) in the mailbox are already marked deleted — a plain EXPUNGE would "
          "remove them too. Nothing was changed."));
    }
    // Set only after the check above, so a refusal is passed on as a failure with no change in
    // flight.
    in_flight = true;
    // All pieces are marked first because EXPUNGE takes no set and is sent once. If a store fails
    // midway, the marks already set belong to `uids`, so a repeat of the same call still passes
    // the check above.
    for (const auto& s : sets) {
      c.expect_answers(uids.size(), 1024);
      auto stored = co_await run_tagged(c, "UID STORE " + s + " +FLAGS (\\Deleted)");
      if (!stored) co_return fail(std::move(stored).error());
    }
    c.expect_answers(uids.size(), 1024);
    auto expunged = co_await run_tagged(c, "EXPUNGE");
    if (!expunged) co_return fail(std::move(expunged).error());
  }
  std::vector<std::uint32_t> still;
  for (const auto& s : sets) {
    // Searching for the deleted UIDs should return nothing; any requested UID that comes back
    // survived the expunge.
    auto found = co_await tagged_uid_search(c, "UID " + s);
    if (!found) co_return fail(std::move(found).error());
    for (auto u : *found) {
      if (contains(uids, u)) still.push_back(u);
    }
  }
  if (!still.empty()) {
    co_return fail(SessionError::remote("the server acknowledged the delete but UID(s) " +
                                        uid_set_string(still) + " are still in the mailbox"));
  }
  co_return Result<void, SessionError>();
}

}  // namespace

// With CONDSTORE, writes only the flags that differ and only if the message is unchanged since it
// was read, retrying on conflict. Without it, or when the server gives no mod-sequence, falls back
// to a plain store followed by a read-back.
SessionOp<void> AsyncImapSession::store_flags(std::string mailbox, std::uint32_t uid,
                                              std::vector<std::string> add,
                                              std::vector<std::string> remove) {
  const bool condstore = co_await has_capability("CONDSTORE");
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  bool in_flight = false;
  // Captures locals by reference, which is sound because the coroutine is awaited in this same
  // frame, while the guard still holds the session.
  auto run = [&]() -> asio::awaitable<Result<void, SessionError>> {
    auto selected = co_await select_for_fetch(*c, mailbox, condstore);
    if (!selected) co_return fail(std::move(selected).error());
    // The second member says whether conditional stores can be used on this mailbox, which may be
    // false even when the server announces CONDSTORE.
    if (!selected->second) co_return co_await plain_store_flags_verify(*c, uid, add, remove, in_flight);
    if (add.empty() && remove.empty()) co_return Result<void, SessionError>();
    auto state = co_await fetch_flags_and_modseq(*c, uid, true);
    if (!state) co_return fail(std::move(state).error());
    for (int attempt = 0; attempt < kCondstoreAttempts; ++attempt) {
      // Tested on every pass, because `state` is replaced after a conflict and UNCHANGEDSINCE
      // needs a value.
      if (!state->modseq) co_return co_await plain_store_flags_verify(*c, uid, add, remove, in_flight);
      std::vector<std::string> to_add;
      std::vector<std::string> to_remove;
      // Works out what is still missing from the latest flags. Adding \Seen to a message that
      // already has it leaves both lists empty.
      for (const auto& f : add) {
        if (!contains(state->flags, f)) to_add.push_back(f);
      }
      for (const auto& f : remove) {
        if (contains(state->flags, f)) to_remove.push_back(f);
      }
      // Also the way out after a conflict in which another client made the same change: nothing is
      // left to write.
      if (to_add.empty() && to_remove.empty()) co_return Result<void, SessionError>();
      bool conflict = false;
      if (!to_add.empty()) {
        in_flight = true;
        auto r = co_await uid_store_unchangedsince(*c, uid, *state->modseq, "+FLAGS (" + joined(to_add) + ")");
        if (!r) co_return fail(std::move(r).error());
        conflict = *r;
      }
      // Uses the mod-sequence read before the add. If the add went through, the message has a
      // newer one: read at 10, it may now be at 11, so this store reports a conflict. The next
      // pass reads 11, finds nothing left to add and sends only the removal.
      if (!conflict && !to_remove.empty()) {
        in_flight = true;
        auto r = co_await uid_store_unchangedsince(*c, uid, *state->modseq, "-FLAGS (" + joined(to_remove) + ")");
        if (!r) co_return fail(std::move(r).error());
        conflict = *r;
      }
      if (!conflict) co_return Result<void, SessionError>();
      state = co_await fetch_flags_and_modseq(*c, uid, true);
      if (!state) co_return fail(std::move(state).error());
    }
    // Six attempts are one first try and five retries, hence the minus one.
    co_return fail(SessionError::remote("CONDSTORE store for uid " + std::to_string(uid) +
                                        " still conflicting after " +
                                        std::to_string(kCondstoreAttempts - 1) + " retries"));
  };
  auto result = co_await run();
  co_return guard.finish_mutation("UID STORE", std::move(result), in_flight);
}

SessionOp<void> AsyncImapSession::move_uid(std::string from, std::uint32_t uid, std::string to) {
  const bool has_move = co_await has_capability("MOVE");
  const bool uidplus = co_await has_capability("UIDPLUS");
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  bool in_flight = false;
  auto run = [&]() -> asio::awaitable<Result<void, SessionError>> {
    auto rec = co_await tagged_select(*c, from, false);
    if (!rec) co_return fail(std::move(rec).error());
    // A line break would end the command early, so it is refused here, before in_flight is set and
    // before anything is copied.
    if (const auto at = to.find_first_of("\r\n"); at != std::string::npos) {
      co_return fail(imap_err(invalid_input_char(to[at])));
    }
    const std::string target = imap_quoted(to);
    if (has_move) {
      // With MOVE, one command does the copy and the removal, so the \Deleted checks below are not
      // needed.
      in_flight = true;
      auto moved = co_await c->run_ok("UID MOVE " + std::to_string(uid) + " " + target);
      if (!moved) co_return fail(imap_err(moved.error()));
      co_return Result<void, SessionError>();
    }
    // delete_selected_uids makes the same check, but only after the copy. Doing it here first
    // means a refused move leaves no duplicate in the target. For UID 7, a marked set of {7}
    // passes and {7, 9} is refused.
    if (!uidplus) {
      auto deleted = co_await tagged_uid_search(*c, "DELETED");
      if (!deleted) co_return fail(std::move(deleted).error());
      if (std::any_of(deleted->begin(), deleted->end(), [&](std::uint32_t u) { return u != uid; })) {
        co_return fail(SessionError::remote(
            "cannot move UID " + std::to_string(uid) +
            ": this server has neither MOVE nor UIDPLUS, and other messages in " + from +
            " are marked deleted — removing the original would expunge them too. Nothing was "
            "changed."));
      }
    }
    in_flight = true;
    // The copy has to succeed before the original is touched. If the removal fails later, the
    // message is in both mailboxes rather than in neither.
    auto copied = co_await c->run_ok("UID COPY " + std::to_string(uid) + " " + target);
    if (!copied) co_return fail(imap_err(copied.error()));
    co_return co_await delete_selected_uids(*c, {uid}, in_flight, uidplus);
  };
  auto result = co_await run();
  co_return guard.finish_mutation("UID MOVE", std::move(result), in_flight);
}

SessionOp<void> AsyncImapSession::delete_uids(std::string mailbox, std::vector<std::uint32_t> uids) {
  // An empty list succeeds without taking the lock or needing a connection.
  if (uids.empty()) co_return Result<void, SessionError>();
  const bool uidplus = co_await has_capability("UIDPLUS");
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  bool in_flight = false;
  auto run = [&]() -> asio::awaitable<Result<void, SessionError>> {
    auto rec = co_await tagged_select(*c, mailbox, false);
    if (!rec) co_return fail(std::move(rec).error());
    co_return co_await delete_selected_uids(*c, uids, in_flight, uidplus);
  };
  auto result = co_await run();
  co_return guard.finish_mutation("EXPUNGE", std::move(result), in_flight);
}

SessionOp<void> AsyncImapSession::purge_mailbox(std::string mailbox) {
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  bool in_flight = false;
  auto run = [&]() -> asio::awaitable<Result<void, SessionError>> {
    auto rec = co_await tagged_select(*c, mailbox, false);
    if (!rec) co_return fail(std::move(rec).error());
    // In an empty mailbox there is nothing for 1:* to match, so no mutating command is sent.
    if (rec->exists == 0) co_return Result<void, SessionError>();
    // Taken before marking, so the final check asks only about messages known now; mail that
    // arrives during the purge does not count as a failure.
    auto snapshot = co_await tagged_uid_search(*c, "ALL");
    if (!snapshot) co_return fail(std::move(snapshot).error());
    in_flight = true;
    // Every message answers the store with a FETCH and the expunge with an EXPUNGE.
    c->expect_answers(rec->exists, 1024);
    // 1:* covers whatever the mailbox holds at this moment. Since everything is meant to go, marks
    // set by others are no obstacle and a plain EXPUNGE is enough, with or without UIDPLUS.
    auto stored = co_await run_tagged(*c, "UID STORE 1:* +FLAGS (\\Deleted)");
    if (!stored) co_return fail(std::move(stored).error());
    c->expect_answers(rec->exists, 1024);
    auto expunged = co_await run_tagged(*c, "EXPUNGE");
    if (!expunged) co_return fail(std::move(expunged).error());
    // With no UIDs in the snapshot there is nothing to look for afterwards.
    if (snapshot->empty()) co_return Result<void, SessionError>();
    std::size_t still = 0;
    for (const auto& s : pieces(*snapshot, 16)) {
      auto found = co_await tagged_uid_search(*c, "UID " + s);
      if (!found) co_return fail(std::move(found).error());
      still += static_cast<std::size_t>(std::count_if(
          found->begin(), found->end(), [&](std::uint32_t u) { return contains(*snapshot, u); }));
    }
    if (still != 0) {
      co_return fail(SessionError::remote(mailbox + ": the server acknowledged the purge but " +
                                          std::to_string(still) + " message(s) are still there"));
    }
    co_return Result<void, SessionError>();
  };
  auto result = co_await run();
  co_return guard.finish_mutation("EXPUNGE", std::move(result), in_flight);
}

SessionOp<std::vector<std::uint32_t>> AsyncImapSession::uid_search(std::string mailbox,
                                                                   std::string criteria) {
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  auto run = [&]() -> asio::awaitable<Result<std::vector<std::uint32_t>, SessionError>> {
    auto rec = co_await tagged_select(*c, mailbox, false);
    if (!rec) co_return fail(std::move(rec).error());
    // The criteria go into the command as they are, so the caller must quote any strings in them.
    co_return co_await tagged_uid_search(*c, criteria);
  };
  // Uses finish instead of finish_mutation, as selecting and searching change no message.
  co_return guard.finish(co_await run());
}

SessionOp<std::vector<std::uint32_t>> AsyncImapSession::uid_search_header(std::string mailbox,
                                                                          std::string name,
                                                                          std::string value) {
  if (!plain_header_name(name)) {
    co_return fail(SessionError::remote("refusing HEADER search on " + debug_quote(name) +
                                        " — not a plain header name"));
  }
  std::string built;
  for (char ch : value) {
    // CR and LF are dropped because a quoted string cannot carry them; quotes and backslashes are
    // escaped. The value a"b is sent as "a\"b".
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '"' || ch == '\\') built.push_back('\\');
    built.push_back(ch);
  }
  // Takes no lock here, because uid_search takes it.
  co_return co_await uid_search(std::move(mailbox), "HEADER " + name + " \"" + built + "\"");
}

// IMAP's HEADER search matches substrings, so its hits are only candidates. Each header is fetched
// and compared in full, and only exact matches are deleted. A UIDVALIDITY change seen before the
// delete starts the whole lookup again.
SessionOp<ExactHeaderDelete> AsyncImapSession::delete_exact_header_matches(std::string mailbox,
                                                                           std::string name,
                                                                           std::string value) {
  if (!plain_header_name(name)) {
    co_return fail(SessionError::remote("refusing a header delete on " + debug_quote(name) +
                                        " — not a plain header name"));
  }
  // Stricter than uid_search_header: doubtful values are refused, not adjusted. An empty value
  // would match any message that has the header. The cast keeps bytes from 0x80 up from looking
  // negative, and so below 0x20, where char is signed.
  const bool bad_value = value.empty() || std::any_of(value.begin(), value.end(), [](char ch) {
                           return ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20;
                         });
  if (bad_value) {
    co_return fail(SessionError::remote("refusing a header delete for value " + debug_quote(value) +
                                        " — not a plain token"));
  }
  const bool uidplus = co_await has_capability("UIDPLUS");
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  bool in_flight = false;
  auto run = [&]() -> asio::awaitable<Result<ExactHeaderDelete, SessionError>> {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto rec = co_await tagged_select(*c, mailbox, false);
      if (!rec) co_return fail(std::move(rec).error());
      // A UID names the same message only under one UIDVALIDITY, so without that value the hits
      // could not be tied to the messages checked.
      if (!rec->uid_validity) {
        co_return fail(SessionError::remote(mailbox + ": SELECT reported no UIDVALIDITY — refusing to delete by UID"));
      }
      const std::uint32_t identity = *rec->uid_validity;
      // True if a reply carried a UIDVALIDITY other than the one from SELECT. A reply that carried
      // none counts as unchanged.
      auto changed = [&](const TaggedReply& r) {
        return std::any_of(r.uid_validities.begin(), r.uid_validities.end(),
                           [&](std::uint32_t v) { return v != identity; });
      };
      auto searched = co_await run_tagged(*c, "UID SEARCH HEADER " + name + " \"" + value + "\"");
      if (!searched) co_return fail(std::move(searched).error());
      // Starts over with a fresh SELECT and uses up one of the two attempts.
      if (changed(*searched)) continue;
      auto found = searched->search_hits;
      std::sort(found.begin(), found.end());
      found.erase(std::unique(found.begin(), found.end()), found.end());
      if (found.empty()) co_return ExactHeaderDelete{{}, identity};
      std::vector<std::uint32_t> matches;
      bool identity_changed = false;
      const std::string items = " (UID BODY.PEEK[HEADER.FIELDS (" + name + ")])";
      // The 10 is the length of "UID FETCH "; the item list grows with the header name, so it is
      // counted too.
      for (const auto& s : pieces(found, 10 + items.size())) {
        auto fetched = co_await run_tagged(*c, "UID FETCH " + s + items);
        if (!fetched) co_return fail(std::move(fetched).error());
        if (changed(*fetched)) {
          // The break leaves only the loop over the pieces, so this flag carries the news to the
          // outer loop.
          identity_changed = true;
          break;
        }
        for (const auto& f : fetched->fetched) {
          // Ignores FETCH data without a UID or for messages the search did not name.
          if (!f.uid || !contains(found, *f.uid)) continue;
          auto v = header_field_value(f.header ? std::string_view(*f.header) : "", name);
          // A search for abc also finds abc1; only a field value equal to abc is kept for
          // deletion.
          if (v && *v == value) matches.push_back(*f.uid);
        }
      }
      if (identity_changed) continue;
      if (matches.empty()) co_return ExactHeaderDelete{{}, identity};
      // Gives the server one more chance to announce a new UIDVALIDITY before the collected UIDs
      // are used to delete.
      auto noop = co_await run_tagged(*c, "NOOP");
      if (!noop) co_return fail(std::move(noop).error());
      if (changed(*noop)) continue;
      // The server may answer for the same UID more than once, and the list is also returned to
      // the caller.
      std::sort(matches.begin(), matches.end());
      matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
      auto deleted = co_await delete_selected_uids(*c, matches, in_flight, uidplus);
      // Once deletion has begun, an error ends the operation; the lookup is not repeated.
      if (!deleted) co_return fail(std::move(deleted).error());
      co_return ExactHeaderDelete{std::move(matches), identity};
    }
    // Reached only when both attempts met a new identity. The delete step always returns, so no
    // delete command has been sent by then.
    co_return fail(SessionError::remote(mailbox + " changed identity (UIDVALIDITY) twice while looking for " +
                                        name + ": " + value + "; nothing was deleted"));
  };
  auto result = co_await run();
  co_return guard.finish_mutation("EXPUNGE", std::move(result), in_flight);
}

}  // namespace orlin::imap
