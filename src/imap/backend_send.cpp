// The safe send path: draft copies in Drafts, the journaled send (every irreversible step
// recorded before it is taken), filing the sent copy in Sent, purging the sent draft, and
// the settlement of unfinished sends when the account connects. Nothing here ever submits
// a message twice: a send whose outcome is unknown stays recorded and is refused.
#include <algorithm>

#include "core/text.h"
#include "imap/backend_internal.h"
#include "imap/ids.h"
#include "imap/imap_backend.h"
#include "imap/send_safety.h"
#include "imap/session.h"

namespace orlin::imap {

using backend_detail::mapped;
using core::ProviderError;

namespace {
constexpr std::string_view kDraftFlag = "\\Draft";
constexpr std::string_view kSeenFlag = "\\Seen";
// How a Message-ID this backend stamped begins (stamp_message_id).
constexpr std::string_view kOwnStampStart = "<orlin.";
// How the keyword on the Drafts copies an account appends begins (own_copy_keyword).
constexpr std::string_view kOwnCopyKeywordStart = "$OrlinDraft.";

// The message without the Message-ID line stamp_message_id put in front of it; none when
// it does not begin with such a line.
std::optional<std::string_view> without_own_stamp(std::string_view bytes) {
  constexpr std::string_view kField = "Message-ID: ";
  if (!bytes.starts_with(kField) || !bytes.substr(kField.size()).starts_with(kOwnStampStart)) {
    return std::nullopt;
  }
  const std::size_t eol = bytes.find("\r\n");
  if (eol == std::string_view::npos || eol == 0 || bytes[eol - 1] != '>') return std::nullopt;
  return bytes.substr(eol + 2);
}

// The bytes the host confirmed, for a draft this backend stamped with a Message-ID before
// an attempt the server definitely refused: the stamp line is the only difference, and a
// retry must not be refused for it (nor stamped twice).
Result<void, ProviderError> bind_allowing_own_stamp(std::string_view draft_id,
                                                    std::string_view token,
                                                    std::string_view bytes) {
  auto bound = sending::bind_confirmed_bytes(draft_id, token, bytes);
  if (bound) return bound;
  constexpr std::string_view kStamp = "Message-ID: <orlin.";
  if (!bytes.starts_with(kStamp)) return bound;
  const std::size_t eol = bytes.find("\r\n");
  if (eol == std::string_view::npos) return bound;
  if (sending::bind_confirmed_bytes(draft_id, token, bytes.substr(eol + 2))) return {};
  return bound;
}

// A copy read back from Drafts carries the draft's stamp: the host's own, stored byte for
// byte, or the one put in front of what the host confirmed. The form the host confirmed is
// the one sent.
std::string confirmed_form(std::string_view draft_id, std::string_view token, std::string stored) {
  if (bind_allowing_own_stamp(draft_id, token, stored)) return stored;
  return sending::strip_draft_id(stored);
}
}  // namespace

// ---- draft copies ----

ImapBackend::Op<std::vector<std::uint32_t>> ImapBackend::exact_draft_uids(std::string drafts,
                                                                          std::string draft_id) {
  CO_TRY_VOID(sending::validate_draft_id(draft_id));
  CO_TRY(auto hits, mapped(co_await session_->uid_search(
                        drafts, "HEADER " + std::string(sending::kDraftIdHeader) + " \"" +
                                    imap_quote(draft_id) + "\"")));
  if (hits.empty()) co_return std::vector<std::uint32_t>{};
  // HEADER matches substrings (RFC 3501 §6.4.4): keep exact values only.
  CO_TRY(auto fields, mapped(co_await session_->fetch_header_field(
                          drafts, hits, std::string(sending::kDraftIdHeader))));
  std::vector<std::uint32_t> out;
  for (const auto& [uid, value] : fields) {
    if (value && *value == draft_id) out.push_back(uid);
  }
  std::sort(out.begin(), out.end());
  co_return out;
}

std::string ImapBackend::own_copy_keyword() const {
  // Derived from the account alone, so that a later run knows the copies of every earlier
  // one; an atom (RFC 3501 §9 flag-keyword) whatever the account's id holds.
  return std::string(kOwnCopyKeywordStart) +
         sending::send_content_digest(account_id_.text).substr(0, 16);
}

boost::asio::awaitable<std::vector<std::uint32_t>> ImapBackend::own_draft_uids(
    std::string drafts, std::string draft_id, std::vector<std::uint32_t> uids) {
  if (uids.empty()) co_return uids;
  auto marked = co_await session_->uid_search(drafts, "KEYWORD " + own_copy_keyword() + " HEADER " +
                                                          std::string(sending::kDraftIdHeader) +
                                                          " \"" + imap_quote(draft_id) + "\"");
  if (!marked) co_return std::vector<std::uint32_t>{};
  std::erase_if(uids, [&](std::uint32_t u) {
    return std::find(marked->begin(), marked->end(), u) == marked->end();
  });
  co_return uids;
}

ImapBackend::Op<void> ImapBackend::store_draft_copy(std::string draft_id, std::string raw) {
  // A message that names this draft already is stored byte for byte: a send after a restart
  // reads it back, and its digest must be that of exactly the bytes the host confirmed,
  // wherever in the header the host put the stamp.
  const bool host_stamped = sending::carries_draft_id(raw, draft_id);
  const std::string stamped = host_stamped ? raw : sending::stamp_draft_id(raw, draft_id);
  CO_TRY(auto map, co_await folder_map());
  CO_TRY(auto drafts, co_await resolve_role(core::FolderRole::Kind::Drafts));
  auto guard = co_await session_lock_.lock();
  auto found = co_await exact_draft_uids(drafts, draft_id);
  std::vector<std::uint32_t> existing = found ? std::move(*found) : std::vector<std::uint32_t>{};
  // A copy this account appended, in this run or an earlier one, is an earlier version of
  // this draft and goes once a newer one is stored; only copies another client left stay
  // protected.
  const std::vector<std::uint32_t> own = co_await own_draft_uids(drafts, draft_id, existing);
  std::vector<std::uint32_t> protected_uids;
  {
    std::lock_guard lock(draft_mutex_);
    auto it = draft_uids_.find(draft_id);
    if (it == draft_uids_.end()) it = draft_uids_.emplace(draft_id, existing).first;
    protected_uids = it->second;
  }
  // A copy kept from before this run (the one a send that may have gone out keeps, or one a
  // killed run saved) that holds this very text makes a second copy of it redundant: the
  // host saving the same draft again after a restart left two identical copies. Between two
  // texts that differ only by the Message-ID stamp of a send, the stamped one stays, since
  // the send's record finds its copy by that Message-ID.
  // The text as it is stored: a message that does not name this draft loses every draft
  // stamp it carries (another draft's too) to this draft's, and is compared without them.
  const std::string plain = host_stamped ? raw : sending::strip_draft_id(raw);
  const std::string_view unstamped = without_own_stamp(plain).value_or(plain);
  const bool raw_stamped = unstamped.size() != plain.size();
  // Whether a copy holds the text apart from the stamps is asked of both without any draft
  // stamp: the host's own stays in `plain`, since its bytes are stored as they came.
  const std::string bare = host_stamped ? sending::strip_draft_id(raw) : plain;
  const std::string_view bare_unstamped = without_own_stamp(bare).value_or(bare);
  std::optional<std::uint32_t> same;
  std::vector<std::uint32_t> superseded;
  for (std::uint32_t uid : protected_uids) {
    if (std::find(existing.begin(), existing.end(), uid) == existing.end()) continue;
    auto body = co_await session_->fetch_body(drafts, uid);
    if (!body) continue;  // unreadable: it stays, as before
    const std::string text = sending::strip_draft_id(*body);
    const std::string_view text_unstamped = without_own_stamp(text).value_or(text);
    if ((host_stamped && *body == raw) || text == plain ||
        (text_unstamped == unstamped && !raw_stamped)) {
      same = uid;
      break;
    }
    // A send's stamped copy is not superseded by its text saved again without the stamp.
    const bool copy_stamped = text_unstamped.size() != text.size();
    if (text_unstamped == bare_unstamped && (raw_stamped || !copy_stamped)) {
      superseded.push_back(uid);
    }
  }
  if (!superseded.empty() || !own.empty()) {
    const auto in = [](const std::vector<std::uint32_t>& v, std::uint32_t u) {
      return std::find(v.begin(), v.end(), u) != v.end();
    };
    std::lock_guard lock(draft_mutex_);
    auto& kept = draft_uids_[draft_id];
    std::erase_if(kept, [&](std::uint32_t u) { return in(superseded, u) || in(own, u); });
    protected_uids = kept;
  }
  if (!same) {
    auto appended = co_await append_creating_unlisted(
        map, drafts, stamped, {std::string(kDraftFlag), own_copy_keyword()});
    // RFC 3501 §6.3.11: a server may refuse an APPEND for its flags. On one that takes no
    // keywords the copy goes unmarked, and later runs protect it as another client's.
    if (!appended && appended.error().kind() != ProviderError::Kind::Network) {
      appended = co_await append_creating_unlisted(map, drafts, stamped, {std::string(kDraftFlag)});
    }
    if (!appended) co_return fail(std::move(appended).error());
  }
  std::vector<std::uint32_t> stale;
  for (std::uint32_t uid : existing) {
    if (std::find(protected_uids.begin(), protected_uids.end(), uid) == protected_uids.end() &&
        uid != same) {
      stale.push_back(uid);
    }
  }
  if (!stale.empty()) (void)co_await session_->delete_uids(drafts, stale);
  co_return Result<void, ProviderError>();
}

ImapBackend::Op<std::string> ImapBackend::recover_draft_body(std::string draft_id) {
  CO_TRY(auto drafts, co_await resolve_role(core::FolderRole::Kind::Drafts));
  auto guard = co_await session_lock_.lock();
  CO_TRY(auto uids, co_await exact_draft_uids(drafts, draft_id));
  if (uids.empty()) {
    co_return fail(ProviderError::not_found("draft '" + draft_id +
                                            "' not found — call SaveDraft first or already sent"));
  }
  CO_TRY(auto body, mapped(co_await session_->fetch_body(drafts, uids.back())));
  co_return body;
}

ImapBackend::Op<void> ImapBackend::append_creating_unlisted(std::shared_ptr<const FolderMap> map,
                                                            std::string mailbox, std::string bytes,
                                                            std::vector<std::string> flags) {
  auto first = co_await session_->append_with_flags(mailbox, bytes, flags);
  if (first) co_return Result<void, ProviderError>();
  if (map->is_listed(mailbox) || first.error().kind == SessionError::Kind::Network) {
    co_return fail(to_provider_error(first.error()));
  }
  const std::string first_text = to_provider_error(first.error()).text();
  auto created = co_await session_->create_mailbox(mailbox);
  if (!created && created.error().kind == SessionError::Kind::Network) {
    co_return fail(ProviderError::network(created.error().text + " (the server had not listed a '" +
                                          mailbox + "' mailbox: the APPEND was refused (" +
                                          first_text + ") and creating it lost the connection)"));
  }
  if (created) invalidate_folder_map();
  auto second = co_await session_->append_with_flags(mailbox, bytes, flags);
  if (second) co_return Result<void, ProviderError>();
  const std::string context =
      created
          ? "after creating the '" + mailbox + "' mailbox, which the server had not listed"
          : "the server had not listed a '" + mailbox +
                "' mailbox, and creating it failed: " + to_provider_error(created.error()).text();
  co_return fail(map_session_with(second.error(), context));
}

// ---- sends ----

ImapBackend::Op<void> ImapBackend::send_draft_journaled(sending::SendJournalPtr journal,
                                                        std::string draft_id, std::string intent) {
  CO_TRY_VOID(sending::validate_draft_id(draft_id));
  auto recorded = co_await journal->lookup(draft_id);
  if (!recorded) co_return fail(journal_unreadable(draft_id, recorded.error()));
  if (*recorded) {
    if (**recorded == sending::SendRecordState::Filed || **recorded == sending::SendRecordState::FiledRetained) {
      // The host saved the sent draft again (after a restart, say) before it tried the send
      // once more: that copy is the sent message too, and goes as the first one went.
      co_await purge_resaved_sent_draft(journal, draft_id);
    }
    co_return fail(refuse_recorded_send(draft_id, **recorded));
  }
  std::optional<std::string> bytes;
  {
    std::lock_guard lock(draft_mutex_);
    if (auto it = draft_bodies_.find(draft_id); it != draft_bodies_.end()) bytes = it->second;
  }
  if (!bytes) {
    CO_TRY(auto recovered, co_await recover_draft_body(draft_id));
    bytes = confirmed_form(draft_id, intent, std::move(recovered));
  }
  CO_TRY_VOID(bind_allowing_own_stamp(draft_id, intent, *bytes));
  std::optional<std::string> message_id = header_field_value(*bytes, "Message-ID");
  if (message_id && message_id->empty()) message_id.reset();
  if (!message_id) {
    // The stamp makes the Sent copy findable by Message-ID after a restart.
    StampedMessage stamped = stamp_message_id(account_id_.text, draft_id, *bytes);
    auto stored = co_await store_draft_copy(draft_id, stamped.bytes);
    if (!stored) {
      co_return fail(ProviderError::pre_transport(
          "send_draft refused before SMTP: draft '" + draft_id +
          "' has no Message-ID and its stamped copy could not be stored (" + stored.error().text() +
          ") — nothing was sent"));
    }
    {
      std::lock_guard lock(draft_mutex_);
      draft_bodies_[draft_id] = stamped.bytes;
    }
    bytes = std::move(stamped.bytes);
    message_id = std::move(stamped.message_id);
  }
  auto intent_state = co_await journal->record_intent(draft_id, message_id);
  if (!intent_state) co_return fail(unrecorded_send(draft_id, intent_state.error()));
  if (*intent_state) co_return fail(refuse_recorded_send(draft_id, **intent_state));

  Result<SmtpAccepted, SmtpSubmitError> submitted;
  {
    auto guard = co_await session_lock_.lock();
    submitted = co_await smtp_->smtp_submit(*bytes);
  }
  if (submitted) {
    {
      std::lock_guard lock(draft_mutex_);
      draft_bodies_.erase(draft_id);
    }
    auto acc = co_await journal->accepted(draft_id, retained_in_drafts(draft_id));
    if (!acc) {
      warn_post_send(draft_id, "its durable send record could not be updated (" + acc.error() +
                                   "); the draft is kept and will not be sent again");
    }
    warn_rejected_recipients(draft_id, *submitted);
    co_await file_sent_copy(journal, draft_id, *bytes, message_id, true);
    co_return Result<void, ProviderError>();
  }
  const SmtpSubmitError& err = submitted.error();
  if (err.maybe_delivered) {
    co_return fail(uncertain_send(draft_id, to_provider_error(err.error)));
  }
  auto released = co_await journal->release(draft_id);
  if (!released) {
    backend_detail::warn("account=" + account_id_.text + " draft=" + draft_id +
                         ": the mail server did not accept the message, but its durable send "
                         "record could not be released (" +
                         released.error() +
                         "); a retry of this draft will be refused as "
                         "delivery-uncertain");
  }
  co_return fail(to_provider_error(err.error));
}

ImapBackend::Op<void> ImapBackend::send_draft_unjournaled(std::string draft_id,
                                                          std::string intent) {
  std::optional<std::string> bytes;
  {
    std::lock_guard lock(draft_mutex_);
    if (auto it = draft_bodies_.find(draft_id); it != draft_bodies_.end()) {
      bytes = std::move(it->second);
      draft_bodies_.erase(it);
    }
  }
  if (!bytes) {
    CO_TRY(auto recovered, co_await recover_draft_body(draft_id));
    bytes = confirmed_form(draft_id, intent, std::move(recovered));
  }
  CO_TRY_VOID(bind_allowing_own_stamp(draft_id, intent, *bytes));
  Result<SmtpAccepted, SmtpSubmitError> submitted;
  {
    auto guard = co_await session_lock_.lock();
    submitted = co_await smtp_->smtp_submit(*bytes);
  }
  if (!submitted) {
    // A lost final reply may mean the message went out: never let a caller retry it.
    if (submitted.error().maybe_delivered) {
      co_return fail(uncertain_send(draft_id, to_provider_error(submitted.error().error)));
    }
    co_return fail(to_provider_error(submitted.error().error));
  }
  warn_rejected_recipients(draft_id, *submitted);
  if (auto drafts = co_await resolve_role(core::FolderRole::Kind::Drafts)) {
    std::vector<std::uint32_t> protected_uids;
    {
      std::lock_guard lock(draft_mutex_);
      if (auto it = draft_uids_.find(draft_id); it != draft_uids_.end())
        protected_uids = it->second;
    }
    auto guard = co_await session_lock_.lock();
    if (auto found = co_await exact_draft_uids(*drafts, draft_id)) {
      std::erase_if(*found, [&](std::uint32_t u) {
        return std::find(protected_uids.begin(), protected_uids.end(), u) != protected_uids.end();
      });
      if (!found->empty()) (void)co_await session_->delete_uids(*drafts, *found);
    }
  }
  auto map = co_await folder_map();
  if (!map) {
    warn_post_send(draft_id,
                   "could not resolve the folder map to file the sent copy: " + map.error().text());
  } else if (!(*map)->gmail_layout()) {
    auto sent = (*map)->resolve(core::FolderRole::Kind::Sent);
    if (!sent) {
      warn_post_send(draft_id, "no Sent mailbox to file the sent copy in: " + sent.error().text());
    } else {
      Result<void, ProviderError> appended;
      {
        auto guard = co_await session_lock_.lock();
        appended = co_await append_creating_unlisted(*map, *sent, *bytes, {std::string(kSeenFlag)});
      }
      if (!appended) {
        warn_post_send(draft_id, "APPEND to Sent mailbox " + debug_quote(*sent) +
                                     " failed: " + appended.error().text());
      }
    }
  }
  co_await mark_answered(draft_id, *bytes);
  co_return Result<void, ProviderError>();
}

// ---- after acceptance ----

boost::asio::awaitable<void> ImapBackend::file_sent_copy(sending::SendJournalPtr journal,
                                                         std::string draft_id, std::string bytes,
                                                         std::optional<std::string> message_id,
                                                         bool live) {
  co_await mark_answered(draft_id, bytes);
  auto map = co_await folder_map();
  if (!map) {
    co_await record_filing_failed(
        journal, draft_id,
        "could not resolve the folder map to file the sent copy: " + map.error().text(), live);
    co_return;
  }
  std::optional<std::string> reference;
  if (!(*map)->gmail_layout()) {
    auto sent = (*map)->resolve(core::FolderRole::Kind::Sent);
    if (!sent) {
      co_await record_filing_failed(
          journal, draft_id, "no Sent mailbox to file the sent copy in: " + sent.error().text(),
          live);
      co_return;
    }
    Result<void, ProviderError> appended;
    {
      auto guard = co_await session_lock_.lock();
      appended = co_await append_creating_unlisted(*map, *sent, bytes, {std::string(kSeenFlag)});
    }
    if (!appended) {
      co_await record_filing_failed(
          journal, draft_id,
          "APPEND to Sent mailbox " + debug_quote(*sent) + " failed: " + appended.error().text(),
          live);
      co_return;
    }
    reference = *sent;
  }
  auto filed = co_await journal->filed(draft_id, reference);
  if (!filed) {
    report(live, draft_id,
           "the sent copy was filed but its durable record could not be updated (" + filed.error() +
               "); the draft is kept until it can be");
    co_return;
  }
  if (live) {
    co_await purge_filed_draft(journal, draft_id, message_id, true, std::move(bytes));
  } else {
    co_await purge_after_restart(journal, draft_id, message_id, std::move(bytes));
  }
}

ImapBackend::Op<std::vector<std::uint32_t>> ImapBackend::sent_draft_uids(
    std::string drafts, std::string draft_id, std::string message_id,
    std::optional<std::string> sent_bytes) {
  CO_TRY(auto uids, co_await exact_draft_uids(drafts, draft_id));
  if (uids.empty()) co_return uids;
  // What this account stored of the draft is of the sent message's versions, whatever run
  // stored it.
  const std::vector<std::uint32_t> own = co_await own_draft_uids(drafts, draft_id, uids);
  CO_TRY(auto fields, mapped(co_await session_->fetch_header_field(drafts, uids, "Message-ID")));
  std::vector<std::uint32_t> out;
  std::vector<std::uint32_t> unstamped;
  for (const auto& [uid, v] : fields) {
    if ((v && *v == message_id) || std::find(own.begin(), own.end(), uid) != own.end()) {
      out.push_back(uid);
    } else if (!v || core::trim_white_space(*v).empty() || v->starts_with(kOwnStampStart)) {
      unstamped.push_back(uid);
    }
  }
  if (unstamped.empty()) co_return out;
  // A copy saved before the send stamped its Message-ID, or stamped by an attempt that
  // ended before its intent was recorded (left by a run that ended between an APPEND and
  // the old copy's removal, or kept as older than this run), is the sent message exactly
  // when its text is the sent text apart from the stamp. Any other copy may be a newer
  // edit and stays.
  if (!sent_bytes && !out.empty()) {
    CO_TRY(auto body, mapped(co_await session_->fetch_body(drafts, out.back())));
    sent_bytes = sending::strip_draft_id(body);
  }
  if (!sent_bytes) co_return out;
  // Compared without any draft stamp on either side: the sent bytes may carry the host's.
  const std::string sent_plain = sending::strip_draft_id(*sent_bytes);
  const auto sent_text = without_own_stamp(sent_plain);
  // The host's own Message-ID went out: a copy without it is another text.
  if (!sent_text) co_return out;
  for (std::uint32_t uid : unstamped) {
    CO_TRY(auto body, mapped(co_await session_->fetch_body(drafts, uid)));
    const std::string text = sending::strip_draft_id(body);
    if (without_own_stamp(text).value_or(text) == *sent_text) out.push_back(uid);
  }
  std::sort(out.begin(), out.end());
  co_return out;
}

boost::asio::awaitable<void> ImapBackend::purge_filed_draft(sending::SendJournalPtr journal,
                                                            std::string draft_id,
                                                            std::optional<std::string> message_id,
                                                            bool live,
                                                            std::optional<std::string> sent_bytes) {
  auto purge = [&]() -> Op<void> {
    CO_TRY(auto drafts, co_await resolve_role(core::FolderRole::Kind::Drafts));
    auto guard = co_await session_lock_.lock();
    std::vector<std::uint32_t> uids;
    if (message_id) {
      // Only the copies that are the sent message, also those older than this run: a copy
      // of a sent draft left behind could be sent again by hand. A later draft reusing the
      // identifier stays.
      CO_TRY(auto tied,
             co_await sent_draft_uids(drafts, draft_id, *message_id, std::move(sent_bytes)));
      uids = std::move(tied);
    } else {
      std::vector<std::uint32_t> protected_uids;
      {
        std::lock_guard lock(draft_mutex_);
        if (auto it = draft_uids_.find(draft_id); it != draft_uids_.end())
          protected_uids = it->second;
      }
      CO_TRY(auto all, co_await exact_draft_uids(drafts, draft_id));
      uids = std::move(all);
      std::erase_if(uids, [&](std::uint32_t u) {
        return std::find(protected_uids.begin(), protected_uids.end(), u) != protected_uids.end();
      });
    }
    if (!uids.empty()) CO_TRY_VOID(mapped(co_await session_->delete_uids(drafts, uids)));
    co_return Result<void, ProviderError>();
  };
  auto purged = co_await purge();
  if (!purged) {
    report(live, draft_id,
           "the sent message's draft could not be removed from Drafts (" + purged.error().text() +
               "); it is retried on the next start");
    co_return;
  }
  auto recorded = co_await journal->draft_purged(draft_id);
  if (!recorded) {
    backend_detail::warn("account=" + account_id_.text + " draft=" + draft_id +
                         ": the draft was removed but its durable record could not be updated (" +
                         recorded.error() + "); it is re-checked on the next start");
  }
}

boost::asio::awaitable<std::optional<std::string>> ImapBackend::sent_copy_bytes(
    std::string message_id) {
  if (!searchable_message_id(message_id)) co_return std::nullopt;
  auto map = co_await folder_map();
  if (!map) co_return std::nullopt;
  auto sent = (*map)->resolve(core::FolderRole::Kind::Sent);
  if (!sent) co_return std::nullopt;
  auto guard = co_await session_lock_.lock();
  auto hits =
      co_await session_->uid_search(*sent, "HEADER Message-ID \"" + imap_quote(message_id) + "\"");
  if (!hits || hits->empty()) co_return std::nullopt;
  auto fields = co_await session_->fetch_header_field(*sent, *hits, "Message-ID");
  if (!fields) co_return std::nullopt;
  for (const auto& [uid, v] : *fields) {
    if (!v || *v != message_id) continue;
    auto body = co_await session_->fetch_body(*sent, uid);
    if (body) co_return sending::strip_draft_id(*body);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> ImapBackend::purge_resaved_sent_draft(sending::SendJournalPtr journal,
                                                                   std::string draft_id) {
  auto message_id = co_await journal->recorded_message_id(draft_id);
  if (!message_id) {
    backend_detail::warn("account=" + account_id_.text + " draft=" + draft_id +
                         ": its durable send record could not be read (" + message_id.error() +
                         "); a copy saved again after the send is left in Drafts");
    co_return;
  }
  // Without a Message-ID nothing tells the sent text from a new draft under the same id.
  if (!*message_id) co_return;
  std::optional<std::string> sent_bytes = co_await sent_copy_bytes(**message_id);
  co_await purge_filed_draft(std::move(journal), std::move(draft_id), std::move(*message_id),
                             false, std::move(sent_bytes));
}

boost::asio::awaitable<void> ImapBackend::purge_after_restart(
    sending::SendJournalPtr journal, std::string draft_id, std::optional<std::string> message_id,
    std::optional<std::string> sent_bytes) {
  if (!message_id) {
    backend_detail::note("account=" + account_id_.text + " draft=" + draft_id +
                         ": sent and filed; its draft copy is left in Drafts — the message "
                         "carried no Message-ID, so after a restart it cannot be told apart from "
                         "another draft reusing this id");
    co_return;
  }
  co_await purge_filed_draft(std::move(journal), std::move(draft_id), std::move(message_id), false,
                             std::move(sent_bytes));
}

boost::asio::awaitable<void> ImapBackend::record_filing_failed(sending::SendJournalPtr journal,
                                                               std::string draft_id,
                                                               std::string reason, bool live) {
  report(live, draft_id,
         reason + "; the sent message is kept in Drafts until its Sent copy can be filed");
  auto recorded = co_await journal->filing_failed(draft_id);
  if (!recorded) {
    report(live, draft_id,
           "the Sent-copy failure could not be recorded durably (" + recorded.error() + ")");
  }
}

boost::asio::awaitable<SentCopyLookup> ImapBackend::find_sent_copy(
    std::optional<std::string> message_id) {
  using K = SentCopyLookup::Kind;
  if (!message_id || !searchable_message_id(*message_id))
    co_return SentCopyLookup{K::WithoutMessageId, {}};
  auto map = co_await folder_map();
  if (!map) co_return SentCopyLookup{K::Error, map.error().text()};
  auto sent = (*map)->resolve(core::FolderRole::Kind::Sent);
  if (!sent) co_return SentCopyLookup{K::Error, sent.error().text()};
  auto guard = co_await session_lock_.lock();
  auto hits =
      co_await session_->uid_search(*sent, "HEADER Message-ID \"" + imap_quote(*message_id) + "\"");
  if (!hits) {
    const auto kind = hits.error().kind;
    if ((kind == SessionError::Kind::Remote || kind == SessionError::Kind::NotFound) &&
        !(*map)->is_listed(*sent)) {
      co_return SentCopyLookup{K::NotFound, {}};
    }
    co_return SentCopyLookup{K::Error, to_provider_error(hits.error()).text()};
  }
  if (hits->empty()) co_return SentCopyLookup{K::NotFound, {}};
  auto fields = co_await session_->fetch_header_field(*sent, *hits, "Message-ID");
  if (!fields) co_return SentCopyLookup{K::Error, to_provider_error(fields.error()).text()};
  for (const auto& [uid, v] : *fields) {
    if (v && *v == *message_id) co_return SentCopyLookup{K::Found, *sent};
  }
  co_return SentCopyLookup{K::NotFound, {}};
}

boost::asio::awaitable<void> ImapBackend::file_from_retained_copy(
    sending::SendJournalPtr journal, std::string draft_id, std::optional<std::string> message_id) {
  auto map = co_await folder_map();
  if (map && (*map)->gmail_layout()) co_return;
  auto retained = [&]() -> Op<std::optional<std::string>> {
    CO_TRY(auto drafts, co_await resolve_role(core::FolderRole::Kind::Drafts));
    auto guard = co_await session_lock_.lock();
    CO_TRY(auto uids, co_await exact_draft_uids(drafts, draft_id));
    for (auto it = uids.rbegin(); it != uids.rend(); ++it) {
      CO_TRY(auto body, mapped(co_await session_->fetch_body(drafts, *it)));
      std::string stripped = sending::strip_draft_id(body);
      if (!message_id || header_field_value(stripped, "Message-ID") == message_id) {
        co_return std::optional<std::string>(std::move(stripped));
      }
    }
    co_return std::optional<std::string>();
  };
  auto body = co_await retained();
  if (!body) {
    backend_detail::warn("account=" + account_id_.text + " draft=" + draft_id +
                         ": its retained copy could not be read (" + body.error().text() +
                         "); retried on the next connect");
    co_return;
  }
  if (!*body) {
    co_await record_filing_failed(journal, draft_id,
                                  "its retained copy is no longer in Drafts, so the Sent copy "
                                  "cannot be filed",
                                  false);
    co_return;
  }
  co_await file_sent_copy(journal, draft_id, std::move(**body), message_id, false);
}

// ---- connect and restart settlement ----

ImapBackend::Op<void> ImapBackend::connect() {
  {
    auto guard = co_await session_lock_.lock();
    CO_TRY_VOID(mapped(co_await session_->login()));
  }
  {
    // A server that refused a lane before may take one now.
    std::lock_guard lock(lanes_mutex_);
    lanes_refused_ = false;
  }
  auto journal = co_await sending::current_send_journal();
  if (!journal) co_return Result<void, ProviderError>();
  auto pending = co_await journal->pending();
  if (!pending) {
    backend_detail::warn("account=" + account_id_.text +
                         ": unfinished sends could not be read from the durable send record (" +
                         pending.error() + "); retried on the next connect");
    co_return Result<void, ProviderError>();
  }
  for (auto& entry : *pending) {
    if (!sending::validate_draft_id(entry.draft_id)) continue;
    co_await reconcile_send(journal, std::move(entry));
  }
  co_return Result<void, ProviderError>();
}

boost::asio::awaitable<void> ImapBackend::reconcile_send(sending::SendJournalPtr journal,
                                                         sending::PendingSend entry) {
  using K = SentCopyLookup::Kind;
  const std::string& d = entry.draft_id;
  const std::string prefix = "account=" + account_id_.text + " draft=" + d + ": ";
  switch (entry.state) {
    case sending::SendRecordState::Filed:
      co_return;
    case sending::SendRecordState::FiledRetained:
      co_await purge_after_restart(journal, d, entry.message_id, std::nullopt);
      co_return;
    case sending::SendRecordState::Accepted:
    case sending::SendRecordState::FilingFailed: {
      auto lookup = co_await find_sent_copy(entry.message_id);
      switch (lookup.kind) {
        case K::Found: {
          auto filed = co_await journal->filed(d, lookup.text);
          if (!filed) {
            backend_detail::warn(prefix + "its Sent copy exists but could not be recorded (" +
                                 filed.error() + "); retried on the next connect");
            co_return;
          }
          co_await purge_after_restart(journal, d, entry.message_id, std::nullopt);
          co_return;
        }
        case K::NotFound:
          co_await file_from_retained_copy(journal, d, entry.message_id);
          co_return;
        case K::Error:
          backend_detail::warn(prefix + "cannot check for its Sent copy yet (" + lookup.text +
                               "); retried on the next connect");
          co_return;
        case K::WithoutMessageId:
          backend_detail::warn(prefix +
                               "no Message-ID to prove whether a Sent copy already exists, so "
                               "this restart will not file another one");
          if (entry.state == sending::SendRecordState::Accepted) {
            co_await record_filing_failed(
                journal, d, "no Message-ID to search Sent, so a second copy was not filed", false);
          }
          co_return;
      }
      co_return;
    }
    case sending::SendRecordState::Submitted: {
      auto lookup = co_await find_sent_copy(entry.message_id);
      if (lookup.kind == K::Found) {
        if (!co_await journal->accepted(d, retained_in_drafts(d))) co_return;
        if (!co_await journal->filed(d, lookup.text)) co_return;
        co_await purge_after_restart(journal, d, entry.message_id, std::nullopt);
        co_return;
      }
      auto delivered = co_await find_delivered_copy(entry.message_id);
      if (delivered) {
        backend_detail::note(prefix + "delivery PROVEN by a delivered copy in " +
                             debug_quote(*delivered) + "; filing its Sent copy");
        if (!co_await journal->accepted(d, retained_in_drafts(d))) co_return;
        co_await file_from_retained_copy(journal, d, entry.message_id);
        co_return;
      }
      backend_detail::note(prefix +
                           "delivery is still UNCERTAIN (no Sent or delivered copy found); its "
                           "bytes stay in Drafts and it will not be sent again — a re-send "
                           "answers [send-uncertain] with what to do");
      co_return;
    }
  }
}

boost::asio::awaitable<std::optional<std::string>> ImapBackend::find_delivered_copy(
    std::optional<std::string> message_id) {
  if (!message_id || !searchable_message_id(*message_id)) co_return std::nullopt;
  auto map = co_await folder_map();
  if (!map) co_return std::nullopt;
  std::vector<std::string> excluded;
  for (auto role : {core::FolderRole::Kind::Drafts, core::FolderRole::Kind::Sent}) {
    if (auto name = (*map)->resolve(role)) excluded.push_back(*name);
  }
  const std::string criteria = "HEADER Message-ID \"" + imap_quote(*message_id) + "\"";
  auto guard = co_await session_lock_.lock();
  for (const auto& mailbox : (*map)->mailbox_names()) {
    if (std::any_of(excluded.begin(), excluded.end(),
                    [&](const std::string& e) { return core::equals_ascii_ci(e, mailbox); })) {
      continue;
    }
    auto hits = co_await session_->uid_search(mailbox, criteria);
    if (!hits || hits->empty()) continue;
    auto ids = co_await session_->fetch_header_field(mailbox, *hits, "Message-ID");
    if (!ids) continue;
    std::vector<std::uint32_t> kept;
    for (const auto& [uid, v] : *ids) {
      if (v && *v == *message_id) kept.push_back(uid);
    }
    if (kept.empty()) continue;
    auto stamps =
        co_await session_->fetch_header_field(mailbox, kept, std::string(sending::kDraftIdHeader));
    if (!stamps) continue;
    // A copy without the draft-id header was delivered; draft copies prove nothing.
    if (std::any_of(stamps->begin(), stamps->end(), [](const auto& p) { return !p.second; })) {
      co_return mailbox;
    }
  }
  co_return std::nullopt;
}

// ---- discarding a draft ----

ImapBackend::Op<std::vector<core::MessageId>> ImapBackend::discard_draft(std::string draft_id) {
  CO_TRY_VOID(sending::validate_draft_id(draft_id));
  CO_TRY_VOID(co_await ensure_index_loaded());
  CO_TRY(auto drafts, co_await resolve_role(core::FolderRole::Kind::Drafts));
  Result<ExactHeaderDelete, SessionError> deleted;
  {
    auto guard = co_await session_lock_.lock();
    deleted = co_await session_->delete_exact_header_matches(
        drafts, std::string(sending::kDraftIdHeader), draft_id);
  }
  if (!deleted) co_return fail(to_provider_error(deleted.error()));
  {
    std::lock_guard lock(draft_mutex_);
    draft_uids_.erase(draft_id);
    draft_bodies_.erase(draft_id);
  }
  std::vector<core::MessageId> out;
  std::lock_guard lock(index_mutex_);
  auto validity = index_.validity(drafts);
  if (validity && *validity != deleted->uid_validity) co_return out;
  for (const auto& key : index_.keys_wholly_at(drafts, deleted->deleted)) {
    out.push_back(core::MessageId{published(key)});
  }
  co_return out;
}

}  // namespace orlin::imap
