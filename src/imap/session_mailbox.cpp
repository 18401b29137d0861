// Mailbox selection and listing, mailbox management and append.
#include <algorithm>

#include "auth/codec.h"
#include "core/log.h"
#include "imap/session.h"

namespace orlin::imap {
namespace asio = boost::asio;

namespace {

// Renders a response code for error texts: no code gives "None", UIDNEXT with arguments "5" gives
// "Some(UIDNEXT(5))", and a code without arguments gives just its name, as in "Some(ALERT)".
std::string code_debug(const std::optional<ResponseCode>& code) {
  if (!code) return "None";
  return "Some(" + code->name + (code->args.empty() ? "" : "(" + code->args + ")") + ")";
}

// Runs a LIST "" * and returns its LIST answers; a NO/BAD completion or the end of the
// stream just ends the collection.
asio::awaitable<Result<std::vector<ListData>, SessionError>> collect_list(ImapClient& client) {
  auto tag = co_await client.send("LIST \"\" *");
  if (!tag) co_return fail(imap_err(tag.error()));
  std::vector<ListData> out;
  for (;;) {
    auto r = co_await client.read_response();
    if (!r) co_return fail(imap_err(r.error()));
    if (!*r) co_return out;
    // Untagged statuses and completions of other commands are passed over; the one carrying this
    // command's tag ends the loop whatever its status.
    if (auto* s = std::get_if<StatusResponse>(&**r)) {
      if (s->tag && *s->tag == *tag) co_return out;
      continue;
    }
    if (auto* l = std::get_if<ListData>(&**r)) {
      // Names travel as the server sends them; one that is not UTF-8 could be neither shown
      // to the host nor stored, and a lossy form of it would name no mailbox on the server.
      if (!auth::is_valid_utf8(l->name)) {
        log_line(LogComponent::ImapWarn,
                 "skipping a listed mailbox whose name is not valid UTF-8: " + debug_quote(auth::utf8_lossy(l->name)));
        continue;
      }
      out.push_back(std::move(*l));
    }
  }
}

// The run-and-check-OK call of a mailbox command, as a session error.
asio::awaitable<Result<void, SessionError>> run_ok(ImapClient& client, std::string_view command) {
  auto r = co_await client.run_ok(command);
  if (!r) co_return fail(imap_err(r.error()));
  co_return Result<void, SessionError>();
}

// The quoted form of the run-and-check-OK commands: a line break is the client's
// validation refusal.
Result<std::string, SessionError> quote_for_client(std::string_view name) {
  if (const auto at = name.find_first_of("\r\n"); at != std::string_view::npos) {
    // The error names the first offending character. Nothing has been sent at this point.
    return fail(imap_err(invalid_input_char(name[at])));
  }
  return imap_quoted(name);
}

}  // namespace

// Brings an attribute to one spelling for comparison by the host. A known one matches in any
// letter case and comes back as listed, so "\SENT" becomes "\Sent". An unknown one keeps its own
// spelling and gains a leading backslash if it had none: "Foo" becomes "\Foo".
std::string name_attribute_to_string(std::string_view attribute) {
  static constexpr std::string_view kKnown[] = {"\\Noinferiors", "\\Noselect", "\\Marked",
                                                "\\Unmarked",    "\\All",      "\\Archive",
                                                "\\Drafts",      "\\Flagged",  "\\Junk",
                                                "\\Sent",        "\\Trash"};
  for (auto known : kKnown) {
    // Equal length is what allows both strings to be indexed by the same counter below.
    if (attribute.size() == known.size()) {
      bool same = true;
      for (std::size_t i = 0; i < known.size() && same; ++i) {
        char a = attribute[i];
        char b = known[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        same = a == b;
      }
      if (same) return std::string(known);
    }
  }
  if (attribute.starts_with('\\')) return std::string(attribute);
  return "\\" + std::string(attribute);
}

// Sends SELECT and gathers the untagged answers into one record until the tagged completion
// arrives. Refusals come back as remote errors, a broken or ended connection as Network errors.
// Values the server does not mention stay at their defaults in the record.
asio::awaitable<Result<SelectionRecord, SessionError>> tagged_select(ImapClient& client,
                                                                   std::string_view mailbox,
                                                                   bool condstore) {
  auto quoted = quote_mailbox("SELECT", mailbox);
  if (!quoted) co_return fail(std::move(quoted).error());
  std::string command = "SELECT " + *quoted;
  if (condstore) command += " (CONDSTORE)";
  auto tag = co_await client.send(command);
  if (!tag) {
    SessionError e = imap_err(tag.error());
    if (e.kind == SessionError::Kind::Network) e.text += " during SELECT";
    co_return fail(std::move(e));
  }
  const std::string m(mailbox);
  SelectionRecord rec;
  for (;;) {
    auto r = co_await client.read_response();
    // Whatever went wrong while reading, it is reported as a Network error, since the outcome of
    // the SELECT is then unknown.
    if (!r) co_return fail(SessionError::network(read_error_text(r.error()) + " during SELECT"));
    if (!*r) {
      co_return fail(SessionError::network("connection closed before the server completed SELECT " + m));
    }
    Response& response = **r;
    if (auto* s = std::get_if<StatusResponse>(&response)) {
      if (s->tag) {
        // A completion with another tag does not answer this SELECT.
        if (*s->tag != *tag) continue;
        switch (s->status) {
          case Status::Ok:
            // Recorded only on the tagged OK, when the record is complete. unchanged_selection
            // relies on it later, and through that select_for_fetch and mailbox_exists can do
            // without another SELECT.
            client.note_selection(m, rec, condstore);
            co_return rec;
          case Status::No:
            co_return fail(SessionError::remote("SELECT " + m + " refused by the server (NO): " + s->text));
          case Status::Bad:
            co_return fail(SessionError::remote("SELECT " + m + " refused by the server (BAD): " + s->text));
          // A tagged completion can be OK, NO or BAD by the protocol, so these two are treated as
          // a connection that has gone wrong and not as a refusal.
          case Status::PreAuth:
          case Status::Bye:
            co_return fail(SessionError::network("SELECT " + m + " ended with " +
                                                 std::string(status_name(s->status)) + " (" +
                                                 code_debug(s->code) + "): " + s->text));
        }
      }
      // From here the status is untagged. An OK may carry one of the response codes that fill the
      // record; NO, BAD and BYE end the call without waiting for the tagged completion.
      switch (s->status) {
        case Status::Ok:
          if (s->code) {
            const auto& c = *s->code;
            const auto n32 = [&]() {
              // The parsed number has 64 bits and the field 32. A value of 4294967296 becomes
              // 4294967295 here, where a plain cast would give 0. The lambda reads the number
              // unchecked, so each use tests c.number first. HIGHESTMODSEQ keeps its full width
              // and does not go through it.
              return static_cast<std::uint32_t>(std::min<std::uint64_t>(*c.number, 0xFFFFFFFFu));
            };
            if (c.name == "HIGHESTMODSEQ" && c.number) rec.highest_modseq = *c.number;
            if (c.name == "UIDNEXT" && c.number) rec.uid_next = n32();
            if (c.name == "UIDVALIDITY" && c.number) rec.uid_validity = n32();
            if (c.name == "UNSEEN" && c.number) rec.unseen = n32();
            if (c.name == "PERMANENTFLAGS") {
              // Flags are appended, so a repeated answer adds to the list, whereas a repeated
              // number replaces the one before.
              rec.permanent_flags.insert(rec.permanent_flags.end(), c.flags.begin(), c.flags.end());
            }
          }
          break;
        case Status::PreAuth:
          break;
        case Status::No:
        case Status::Bad:
          co_return fail(SessionError::remote("SELECT " + m + " answered untagged " +
                                              std::string(status_name(s->status)) + ": " + s->text));
        case Status::Bye:
          co_return fail(SessionError::network("server closed the connection (BYE) during SELECT: " + s->text));
      }
      continue;
    }
    if (auto* count = std::get_if<MailboxCount>(&response)) {
      // The last count wins if the server sends more than one while it selects.
      if (count->kind == MailboxCount::Kind::Exists) rec.exists = count->number;
      if (count->kind == MailboxCount::Kind::Recent) rec.recent = count->number;
      continue;
    }
    if (auto* flags = std::get_if<FlagsData>(&response)) {
      rec.flags.insert(rec.flags.end(), flags->flags.begin(), flags->flags.end());
    }
  }
}

// Returns the selection and whether MODSEQ may be asked for on it. That takes both a SELECT meant
// for CONDSTORE and a HIGHESTMODSEQ in its answer, because a server with the capability can still
// have mailboxes without mod-sequences.
asio::awaitable<Result<std::pair<SelectionRecord, bool>, SessionError>> select_for_fetch(
    ImapClient& client, std::string_view mailbox, bool condstore) {
  // The SELECT this connection made last still holds when nothing changed since: the pass
  // that just selected the mailbox reads it without selecting it again.
  if (const SelectionRecord* held = client.unchanged_selection(mailbox, condstore)) {
    // The record is copied because `held` points into the client's own state, which a later SELECT
    // may change.
    co_return std::pair{*held, condstore && held->highest_modseq.has_value()};
  }
  auto rec = co_await tagged_select(client, mailbox, condstore);
  if (!rec) co_return fail(std::move(rec).error());
  // Worked out before the record is moved into the result.
  const bool in_force = condstore && rec->highest_modseq.has_value();
  co_return std::pair{std::move(*rec), in_force};
}

// Sends a SELECT in each case, even if the mailbox is already selected, and so gets fresh numbers.
// select_held is the variant that accepts the selection already held.
SessionOp<MailboxStatus> AsyncImapSession::select(std::string mailbox) {
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  const bool condstore = co_await has_capability("CONDSTORE");
  auto rec = co_await tagged_select(*c, mailbox, condstore);
  if (!rec) co_return guard.finish(Result<MailboxStatus, SessionError>(fail(std::move(rec).error())));
  guard.disarm();
  // A UIDVALIDITY the server did not give becomes 0, which is no valid value in IMAP, and a
  // missing UIDNEXT becomes 1, the lowest UID there is. A missing mod-sequence stays empty.
  MailboxStatus status{rec->uid_validity.value_or(0), rec->uid_next.value_or(1),
                       rec->highest_modseq};
  {
    // seen_ has a mutex of its own because last_seen reads it without taking the session lock.
    std::lock_guard lock(seen_mutex_);
    seen_.insert_or_assign(std::move(mailbox), status);
  }
  co_return status;
}

// Same result as select, but without a round trip while the connection's last selection of this
// mailbox is unchanged.
SessionOp<MailboxStatus> AsyncImapSession::select_held(std::string mailbox) {
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  const bool condstore = co_await has_capability("CONDSTORE");
  auto rec = co_await select_for_fetch(*c, mailbox, condstore);
  if (!rec) co_return guard.finish(Result<MailboxStatus, SessionError>(fail(std::move(rec).error())));
  guard.disarm();
  const SelectionRecord& held = rec->first;
  MailboxStatus status{held.uid_validity.value_or(0), held.uid_next.value_or(1),
                       held.highest_modseq};
  {
    std::lock_guard lock(seen_mutex_);
    seen_.insert_or_assign(std::move(mailbox), status);
  }
  co_return status;
}

namespace {

// How many mailboxes one peek asks along with its own, and how long their answers stand
// for their own peeks. The passes of a cycle peek the mailboxes that did not move one after
// another, a millisecond apart; a command sent in between ends the answers' use at once.
constexpr std::size_t kPeekAlong = 32;
constexpr auto kPeekedAlongFor = std::chrono::seconds(1);

}  // namespace

// Hands out an answer fetched along with another mailbox's peek. All of them are dropped once the
// connection differs, a command has been sent since, or more than a second has passed. If the mark
// is 40, peeks are served while commands_sent stays 40; one FETCH in between clears the rest.
// Serving an answer sends nothing, so it does not end the use of the others.
std::optional<MailboxPeek> AsyncImapSession::take_peeked_along(const ImapClient& c,
                                                               std::string_view mailbox) {
  if (peeked_along_.connection != c.serial() || peeked_along_.mark != c.commands_sent() ||
      clock_->now() - peeked_along_.at > kPeekedAlongFor) {
    peeked_along_.answers.clear();
    return std::nullopt;
  }
  auto it = peeked_along_.answers.find(mailbox);
  if (it == peeked_along_.answers.end()) return std::nullopt;
  MailboxPeek peek = it->second;
  // An answer serves one peek; the next peek of the same mailbox asks the server again.
  peeked_along_.answers.erase(it);
  return peek;
}

// Keeps the order in which mailboxes are peeked, from which peek_mailbox predicts the coming ones,
// and returns this mailbox's place in it. A new one goes right after the last peeked: with A, B, C
// and A peeked last, X gives A, X, B, C and place 1. If the last peeked is not in the list, it
// goes to the end.
std::size_t AsyncImapSession::note_peek_order(const std::string& mailbox) {
  auto at = std::ranges::find(peek_order_, mailbox);
  if (at == peek_order_.end()) {
    auto after = std::ranges::find(peek_order_, last_peeked_);
    at = peek_order_.insert(after == peek_order_.end() ? after : after + 1, mailbox);
  }
  last_peeked_ = mailbox;
  return static_cast<std::size_t>(at - peek_order_.begin());
}

// Reads a mailbox's numbers by STATUS, without selecting it. An empty optional is not a failure:
// it tells the caller to use SELECT, either because the mailbox is the selected one or because the
// answer was incomplete. An error means that the request failed or was refused.
SessionOp<std::optional<MailboxPeek>> AsyncImapSession::peek_mailbox(std::string mailbox) {
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  // RFC 3501 §6.3.10: STATUS should not be asked of the selected mailbox (a server may
  // answer it from a stale view); that one is read with SELECT.
  if (c->selected() && *c->selected() == mailbox) {
    guard.disarm();
    co_return std::optional<MailboxPeek>{};
  }
  // Noted before the kept answers are tried, so that peeks served from them also count towards the
  // order.
  const std::size_t place = note_peek_order(mailbox);
  if (auto kept = take_peeked_along(*c, mailbox)) {
    guard.disarm();
    co_return kept;
  }
  const bool condstore = co_await has_capability("CONDSTORE");
  const std::string items =
      std::string(" (MESSAGES UIDNEXT UIDVALIDITY") + (condstore ? " HIGHESTMODSEQ" : "") + ")";
  auto quoted = quote_mailbox("STATUS", mailbox);
  if (!quoted) {
    guard.disarm();
    co_return fail(std::move(quoted).error());
  }
  // The mailboxes the passes peeked after this one last time are asked in the same round
  // trip; each answer waits for its own mailbox's peek.
  std::vector<std::string> asked{mailbox};
  // `asked` and `commands` grow in step with the caller's mailbox at index 0. The refusals in the
  // reply are read by the same index, so an entry added to one list alone would shift them.
  std::vector<std::string> commands{"STATUS " + *quoted + items};
  // The limit counts the caller's own mailbox, so at most 31 others go along. The walk does not
  // wrap around: with 40 known mailboxes, a peek at place 0 asks 0 to 31, one at place 32 asks 32
  // to 39, and one at the last place asks for itself alone.
  for (std::size_t i = place + 1; i < peek_order_.size() && asked.size() < kPeekAlong; ++i) {
    const std::string& other = peek_order_[i];
    // The rule against STATUS on the selected mailbox applies to the companions too. One that is
    // selected or cannot be quoted is skipped silently, while the same trouble with the caller's
    // own name ends the call.
    if (c->selected() && *c->selected() == other) continue;
    auto q = quote_mailbox("STATUS", other);
    if (!q) continue;
    asked.push_back(other);
    commands.push_back("STATUS " + *q + items);
  }
  auto replied = co_await c->run_collect_each(commands);
  if (!replied) {
    SessionError e = imap_err(replied.error());
    if (e.kind == SessionError::Kind::Network) e.text += " during STATUS";
    co_return guard.finish(Result<std::optional<MailboxPeek>, SessionError>(fail(std::move(e))));
  }
  guard.disarm();
  std::map<std::string, StatusData, std::less<>> found;
  for (auto& r : replied->untagged) {
    if (auto* d = std::get_if<StatusData>(&r)) {
      // Answers are matched by exact name, and those for mailboxes that were not asked are
      // ignored. If one is repeated, the last counts.
      if (std::ranges::find(asked, d->mailbox) != asked.end())
        found.insert_or_assign(d->mailbox, std::move(*d));
      continue;
    }
    // Notices about the selected mailbox wait for whoever reads it next.
    if (std::holds_alternative<MailboxCount>(r) || std::holds_alternative<VanishedData>(r)) {
      c->unsolicited().push_back(std::move(r));
    }
  }
  // Without the three numbers nothing can be concluded; the caller selects instead.
  auto complete = [&](const std::string& name) -> std::optional<MailboxPeek> {
    auto it = found.find(name);
    if (it == found.end()) return std::nullopt;
    const StatusData& d = it->second;
    // The mod-sequence is required only if it was among the items requested.
    if (!d.messages || !d.uid_next || !d.uid_validity || (condstore && !d.highest_modseq)) {
      return std::nullopt;
    }
    return MailboxPeek{MailboxStatus{*d.uid_validity, *d.uid_next, d.highest_modseq}, *d.messages};
  };
  // What an earlier round left is still good (take_peeked_along dropped it otherwise): only
  // STATUS was sent since.
  peeked_along_.connection = c->serial();
  // Taken after the round trip, so the commands just sent are already counted. The next command
  // from anyone moves the counter past this mark and makes take_peeked_along drop the answers.
  peeked_along_.mark = c->commands_sent();
  peeked_along_.at = clock_->now();
  std::optional<MailboxPeek> own;
  {
    std::lock_guard lock(seen_mutex_);
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (replied->refusals[i]) {
        // Gone or not a mailbox one can peek: asked alone again if its pass comes.
        if (i != 0) std::erase(peek_order_, asked[i]);
        continue;
      }
      // An incomplete answer is neither noted in seen_ nor kept; for the caller's own mailbox
      // `own` stays empty.
      auto peek = complete(asked[i]);
      if (!peek) continue;
      // Companions are noted here as well, so last_seen can already know a mailbox's new numbers
      // before its own peek comes.
      seen_.insert_or_assign(asked[i], peek->status);
      if (i == 0) {
        own = peek;
      } else {
        peeked_along_.answers.insert_or_assign(asked[i], *peek);
      }
    }
  }
  // Reported only now, so that a refusal of the caller's mailbox does not waste what the others
  // answered.
  if (replied->refusals[0]) co_return fail(imap_err(*replied->refusals[0]));
  co_return own;
}

// The numbers last noted by select, select_held or a peek; empty if there were none. It sends
// nothing and may lag behind the server.
std::optional<MailboxStatus> AsyncImapSession::last_seen(const std::string& mailbox) {
  std::lock_guard lock(seen_mutex_);
  if (auto it = seen_.find(mailbox); it != seen_.end()) return it->second;
  return std::nullopt;
}

// Gives the message count, selecting the mailbox if it is not held unchanged. The selection it
// leaves is the one that header fetches by sequence number then read on.
SessionOp<std::uint32_t> AsyncImapSession::mailbox_exists(std::string mailbox) {
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  if (const SelectionRecord* held = c->unchanged_selection(mailbox, false)) {
    guard.disarm();
    co_return held->exists;
  }
  // With CONDSTORE when the server has it, so that the header fetch that follows reads this
  // selection instead of making its own.
  const bool condstore = co_await has_capability("CONDSTORE");
  auto rec = co_await tagged_select(*c, mailbox, condstore);
  if (!rec) co_return guard.finish(Result<std::uint32_t, SessionError>(fail(std::move(rec).error())));
  guard.disarm();
  co_return rec->exists;
}

SessionOp<std::vector<std::string>> AsyncImapSession::list_mailboxes() {
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  auto listed = co_await collect_list(*c);
  if (!listed) co_return guard.finish(Result<std::vector<std::string>, SessionError>(fail(std::move(listed).error())));
  guard.disarm();
  std::vector<std::string> names;
  // Names are returned regardless of their attributes, so mailboxes marked \Noselect are among
  // them; list_mailboxes_special_use gives the attributes needed to tell them apart.
  for (auto& l : *listed) names.push_back(std::move(l.name));
  co_return names;
}

SessionOp<std::vector<MailboxEntry>> AsyncImapSession::list_mailboxes_special_use() {
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  auto listed = co_await collect_list(*c);
  if (!listed) co_return guard.finish(Result<std::vector<MailboxEntry>, SessionError>(fail(std::move(listed).error())));
  guard.disarm();
  std::vector<MailboxEntry> entries;
  for (auto& l : *listed) {
    MailboxEntry e{std::move(l.name), std::move(l.delimiter), {}};
    for (const auto& a : l.attributes) e.attributes.push_back(name_attribute_to_string(a));
    entries.push_back(std::move(e));
  }
  co_return entries;
}

SessionOp<void> AsyncImapSession::create_mailbox(std::string name) {
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  const bool in_flight = true;
  // All outcomes of the lambda, a refused name included, go through finish_mutation, the
  // counterpart for changing commands of the finish that reads use.
  auto run = [&]() -> asio::awaitable<Result<void, SessionError>> {
    auto q = quote_for_client(name);
    if (!q) co_return fail(std::move(q).error());
    co_return co_await run_ok(*c, "CREATE " + *q);
  };
  co_return guard.finish_mutation("CREATE", co_await run(), in_flight);
}

SessionOp<void> AsyncImapSession::rename_mailbox(std::string from, std::string to) {
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  const bool in_flight = true;
  auto run = [&]() -> asio::awaitable<Result<void, SessionError>> {
    auto a = quote_for_client(from);
    if (!a) co_return fail(std::move(a).error());
    // Both names are quoted before anything is sent, so a line break in the new name stops the
    // rename as a whole.
    auto b = quote_for_client(to);
    if (!b) co_return fail(std::move(b).error());
    co_return co_await run_ok(*c, "RENAME " + *a + " " + *b);
  };
  co_return guard.finish_mutation("RENAME", co_await run(), in_flight);
}

SessionOp<void> AsyncImapSession::delete_mailbox(std::string name) {
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  const bool in_flight = true;
  auto run = [&]() -> asio::awaitable<Result<void, SessionError>> {
    auto q = quote_for_client(name);
    if (!q) co_return fail(std::move(q).error());
    co_return co_await run_ok(*c, "DELETE " + *q);
  };
  co_return guard.finish_mutation("DELETE", co_await run(), in_flight);
}

SessionOp<void> AsyncImapSession::append_with_flags(std::string mailbox, std::string message,
                                                    std::vector<std::string> flags) {
  auto guard = co_await lock_session();
  ImapClient* c = guard.client();
  if (c == nullptr) co_return fail(not_connected());
  const bool in_flight = true;
  auto run = [&]() -> asio::awaitable<Result<void, SessionError>> {
    std::string flag_part;
    if (!flags.empty()) {
      // The leading space belongs to the part itself, so an empty list adds nothing to the
      // command. For \Seen and \Draft it reads " (\Seen \Draft)".
      flag_part = " (";
      for (std::size_t i = 0; i < flags.size(); ++i) flag_part += (i ? " " : "") + flags[i];
      flag_part += ")";
    }
    auto q = quote_mailbox("APPEND", mailbox);
    if (!q) co_return fail(std::move(q).error());
    // A synchronising literal (RFC 3501 §4.3): the bytes go only after the server's go-ahead.
    auto tag = co_await c->send("APPEND " + *q + flag_part + " {" + std::to_string(message.size()) + "}");
    if (!tag) {
      SessionError e = imap_err(tag.error());
      if (e.kind == SessionError::Kind::Network) e.text += " during APPEND";
      co_return fail(std::move(e));
    }
    // Waits for the continuation. Other untagged answers are passed over; a completion with this
    // tag, a BYE, a read error or the end of the stream ends the APPEND before any message byte is
    // sent. After a refusal the server is back to reading commands and would take the message text
    // for some.
    for (bool go_ahead = false; !go_ahead;) {
      auto r = co_await c->read_response();
      if (!r) co_return fail(SessionError::network(read_error_text(r.error()) + " during APPEND"));
      if (!*r) {
        co_return fail(SessionError::network("connection closed before the server accepted the APPEND literal"));
      }
      if (std::holds_alternative<Continuation>(**r)) {
        go_ahead = true;
      } else if (auto* s = std::get_if<StatusResponse>(&**r)) {
        if (s->tag && *s->tag == *tag) {
          if (s->status == Status::No) co_return fail(SessionError::remote("APPEND refused by the server (NO): " + s->text));
          if (s->status == Status::Bad) co_return fail(SessionError::remote("APPEND refused by the server (BAD): " + s->text));
          // Even an OK is an error at this point, as the server cannot have completed an APPEND
          // whose message it has not received.
          co_return fail(SessionError::network("APPEND ended with " + std::string(status_name(s->status)) +
                                               " before the literal was sent: " + s->text));
        }
        if (!s->tag && s->status == Status::Bye) {
          co_return fail(SessionError::network("server closed the connection (BYE) during APPEND: " + s->text));
        }
      }
    }
    // The size announced in the command is that of this same string, and the two must agree to the
    // byte. The empty line written next supplies the line end that closes the command after the
    // literal.
    staged_literal()->stage(message);
    auto wrote = co_await c->write_line("");
    // Cleared before the result is looked at, so a failed write does not leave the message staged
    // for a later one.
    staged_literal()->clear();
    if (!wrote) {
      SessionError e = imap_err(wrote.error());
      if (e.kind == SessionError::Kind::Network) e.text += " during APPEND";
      co_return fail(std::move(e));
    }
    // The go-ahead allowed just the transfer; whether the message was stored is told by the tagged
    // completion.
    auto done = co_await read_tagged(*c, *tag, "APPEND");
    if (!done) co_return fail(std::move(done).error());
    co_return Result<void, SessionError>();
  };
  co_return guard.finish_mutation("APPEND", co_await run(), in_flight);
}

}  // namespace orlin::imap
