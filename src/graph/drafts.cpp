// Draft stamps, finding a draft's copies by stamp, the fresh per-copy check and discard;
// the pure pieces of the send path.

#include "graph/drafts.h"

#include <algorithm>
#include <string>
#include <utility>

#include "auth/url.h"
#include "core/text.h"
#include "graph/backend.h"
#include "graph/model.h"

namespace orlin::graph {

using core::ProviderError;
using core::json::Member;
using core::json::Value;

namespace {

// Header names are compared without regard to ASCII case, so a stamp returned in another spelling
// is still found. A header without a string name is no stamp.
bool is_stamp_name(const Value& header) {
  const std::string* name = string_member(header, "name");
  return name && core::equals_ascii_ci(*name, kDraftStampHeader);
}

// The text promises that nothing was deleted, so this may be used only before the first delete of
// a discard.
ProviderError unconfirmed(std::string_view draft_id, std::string_view reason) {
  return ProviderError::remote("could not confirm Graph draft '" + std::string(draft_id) +
                               "' is still an unsent draft in the Drafts folder (" +
                               std::string(reason) + ") \u2014 nothing was deleted; try again");
}

// A bound on the pages read for one lookup: a listing that ends on page 1000 is accepted, one that
// still offers a link there fails.
constexpr std::size_t kMaxDraftListingPages = 1000;

}  // namespace

// Accepts 1 to 128 characters from ASCII letters, digits and + - . : _ only. Stamping, lookup and
// discard all use this test, so an id it refuses is never written to a message nor searched for.
bool graph_draft_id_stampable(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void stamp_graph_draft_id(Value& message, std::string_view draft_id) {
  // The message stays exactly as it was, including a stamp it may already carry.
  if (!graph_draft_id_stampable(draft_id)) return;
  Value::Array headers;
  if (const auto* existing = array_member(message, "internetMessageHeaders")) {
    for (const auto& h : *existing) {
      // Dropping earlier stamps in any spelling leaves exactly one after the append. The other
      // headers keep their order.
      if (!is_stamp_name(h)) headers.push_back(h);
    }
  }
  headers.push_back(Value(Value::Object{{"name", Value(std::string(kDraftStampHeader))},
                                        {"value", Value(std::string(draft_id))}}));
  set_sorted_member(message, "internetMessageHeaders", Value(std::move(headers)));
}

bool draft_stamp_matches(const Value& message, std::string_view draft_id) {
  const auto* headers = array_member(message, "internetMessageHeaders");
  if (!headers) return false;
  for (const auto& h : *headers) {
    if (!is_stamp_name(h)) continue;
    const std::string* value = string_member(h, "value");
    // The value must match exactly, case included. An empty value never matches, so an empty draft
    // id claims no message. A stamp for another draft does not end the search.
    if (value && !value->empty() && *value == draft_id) return true;
  }
  return false;
}

std::string draft_save_mark(const Value& message) {
  const auto* headers = array_member(message, "internetMessageHeaders");
  if (!headers) return {};
  for (const auto& h : *headers) {
    const std::string* name = string_member(h, "name");
    if (!name || !core::equals_ascii_ci(*name, kDraftSaveHeader)) continue;
    const std::string* value = string_member(h, "value");
    // The first header with this name decides, even if its value is not a string; the caller then
    // gets the same empty text as for no mark.
    return value ? *value : std::string();
  }
  return {};
}

DraftStampLookup judge_stamped_copies(std::vector<StampedCopy> copies) {
  if (copies.empty()) return DraftStampLookup{};
  // Newest first, with the id as tie-breaker so that the result does not depend on listing order.
  // An empty optional compares lower than any time, so undated copies go last.
  std::sort(copies.begin(), copies.end(), [](const StampedCopy& a, const StampedCopy& b) {
    return a.created != b.created ? a.created > b.created : a.graph_id < b.graph_id;
  });
  // A copy of unknown age could be the newest; two made at the same time cannot be told apart.
  const bool undated = std::any_of(copies.begin(), copies.end(),
                                   [](const StampedCopy& c) { return !c.created; });
  // A lone copy is accepted even without a date. Only a tie for newest matters: times 5, 1, 1 give
  // the first copy and two older ones, while 5, 5, 1 is ambiguous.
  if (copies.size() > 1 && (undated || copies[0].created == copies[1].created))
    return DraftStampLookup{DraftStampLookup::Case::Ambiguous, {}, {}};
  DraftStampLookup out{DraftStampLookup::Case::One, copies.front().graph_id, {}};
  for (std::size_t i = 1; i < copies.size(); ++i) out.older.push_back(copies[i].graph_id);
  return out;
}

ProviderError ambiguous_draft_error(std::string_view draft_id) {
  return ProviderError::not_found("ambiguous Graph draft match for '" + std::string(draft_id) +
                                  "' \u2014 refusing to guess (would double-send)");
}

FreshDraftRead classify_fresh_draft(const Value& message, std::string_view draft_id,
                                    std::string_view drafts_folder_id) {
  using Case = FreshDraftRead::Case;
  using In = FreshDraftRead::InDraftsAnswer;
  // The stamp comes first: without it nothing else in the record can make the copy this draft's.
  // The in_drafts value carries information only for Unconfirmed.
  if (!draft_stamp_matches(message, draft_id)) return {Case::NotOurs, In::Unreadable};
  const Value* is_draft = member(message, "isDraft");
  const bool* draft = is_draft ? std::get_if<bool>(&is_draft->v) : nullptr;
  // A sent message can still carry the stamp, so an explicit false rules it out whatever its
  // folder. A missing or non-boolean isDraft leaves draft null and is judged further down.
  if (draft && !*draft) return {Case::NotOurs, In::Unreadable};
  const std::string* parent = string_member(message, "parentFolderId");
  if (!parent) return {Case::Unconfirmed, In::Unreadable};
  const bool in_drafts = *parent == drafts_folder_id;
  // Keeps the folder answer although the draft state is unknown, because discard_graph_draft
  // treats Yes and No differently here.
  if (!draft) return {Case::Unconfirmed, in_drafts ? In::Yes : In::No};
  return {in_drafts ? Case::InDrafts : Case::OutsideDrafts, In::Unreadable};
}

Result<void, ProviderError> validate_upload_session_url(std::string_view url) {
  auto refuse = [](std::string_view reason) {
    return fail(ProviderError::remote(
        "Graph uploadUrl refused (" + std::string(reason) +
        "): host must be https on a Microsoft-controlled suffix (fail-closed: will not PUT "
        "attachment bytes \u2014 or a bearer \u2014 to a foreign host)"));
  };
  // Looks at the whole URL and before parsing, so an '@' in the path or query is refused as well.
  if (url.find('@') != std::string_view::npos) return refuse("URL contains userinfo");
  auto parsed = auth::parse_https_url(url);
  if (!parsed) return refuse("not an https URL");
  if (parsed->port != 443) return refuse("non-443 port");
  // Works on a normalized copy: trailing dots go and letters become lower case, so
  // "Host.Example.COM." is compared as "host.example.com". Entries of kUploadSessionDomains must
  // therefore be lower case.
  std::string host = parsed->host;
  while (host.ends_with('.')) host.pop_back();
  host = core::ascii_lower(host);
  if (host.empty() || host.find_first_of("@/\\ ") != std::string::npos || host.starts_with('.'))
    return refuse("untrusted host");
  for (std::string_view domain : kUploadSessionDomains) {
    if (host == domain) return {};
    // The character before the suffix must be a dot. For a domain example.com, a.example.com
    // passes but badexample.com does not, since a 'd' stands there. The length test also keeps
    // that index inside the string.
    if (host.size() > domain.size() + 1 && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.')
      return {};
  }
  return refuse("untrusted host");
}

std::optional<std::uint64_t> parse_next_expected_start(const Value& answer) {
  const auto* ranges = array_member(answer, "nextExpectedRanges");
  if (!ranges || ranges->empty()) return std::nullopt;
  const std::string* first = (*ranges)[0].as_string();
  if (!first) return std::nullopt;
  std::string_view v = *first;
  // Only the start of the first range counts: "26-" and "26-99" both give 26, and so does "26"
  // without a dash. "-5" leaves nothing before the dash and gives none.
  v = v.substr(0, v.find('-'));
  v = core::trim_white_space(v);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With out at
    // 1844674407370955161, digit 5 still fits and gives UINT64_MAX, while digit 6 is refused.
    if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

// True for answers that do not settle whether the message went out. False is not success: 202 and
// 400 both give it, so the caller must tell those apart itself.
bool send_outcome_is_uncertain(std::uint16_t status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

ProviderError refuse_journaled_send(std::string_view draft_id, sending::SendRecordState state) {
  // Only Submitted leaves the outcome open, hence a network error with its own tag. Accepted,
  // Filed and FiledRetained all fall through to the not-found error. Both branches refuse, so call
  // this only when a record exists.
  if (state == sending::SendRecordState::Submitted) {
    return ProviderError::network(
        "[send-uncertain] draft '" + std::string(draft_id) +
        "' was handed to Microsoft Graph earlier and Orlin never learned whether it was "
        "accepted, so it will NOT be sent again automatically \u2014 check Sent, and if it did "
        "not arrive confirm a resend");
  }
  return ProviderError::not_found("draft '" + std::string(draft_id) +
                                  "' was already sent (Microsoft Graph accepted it); Orlin will "
                                  "not send it again");
}

// ---- backend operations ----

std::optional<BoundDraft> GraphBackend::bound_draft(const std::string& draft_id) {
  // Returns a copy made under the lock; the binding may change as soon as the lock is released, so
  // later code must compare again before erasing it.
  std::lock_guard lock(drafts_mutex_);
  auto it = bound_drafts_.find(draft_id);
  if (it == bound_drafts_.end()) return std::nullopt;
  return it->second;
}

core::ProviderOp<std::vector<std::string>> GraphBackend::draft_ids_by_stamp(std::string draft_id,
                                                                            bool strict) {
  // Keeps the listing's order and does not judge which copy is newest; a listing error is passed
  // on.
  CO_TRY(auto copies, co_await stamped_copies(std::move(draft_id), strict));
  std::vector<std::string> ids;
  for (auto& c : copies) ids.push_back(std::move(c.graph_id));
  co_return ids;
}

core::ProviderOp<std::vector<StampedCopy>> GraphBackend::stamped_copies(std::string draft_id,
                                                                        bool strict) {
  std::vector<StampedCopy> ids;
  // Such an id is never stamped, so the empty answer needs no request.
  if (!graph_draft_id_stampable(draft_id)) co_return ids;
  std::string url = root_ +
                    "/mailFolders/drafts/messages?$select=id,createdDateTime,"
                    "internetMessageHeaders&$top=100";
  std::set<std::string> read_links;
  for (std::size_t pages = 1;; ++pages) {
    auto answer = co_await get_json(url);
    if (!answer) {
      if (answer.error().kind() != ProviderError::Kind::NotFound)
        co_return fail(std::move(answer.error()));
      // In this mode a 404 ends the search with the copies found so far. Strict callers get an
      // error instead, because they would take an incomplete list as proof that the draft is gone.
      if (!strict) co_return ids;
      co_return fail(ProviderError::remote(
          "could not list the Graph Drafts folder to find draft '" + draft_id + "' (" +
          answer.error().detail() + ") \u2014 cannot confirm it is gone, so nothing was deleted"));
    }
    if (const auto* values = array_member(*answer, "value")) {
      for (const auto& m : *values) {
        // The request lists the whole folder, so the stamp is compared here. Entries without a
        // usable id are skipped, while a missing or unparsable date is kept as none and left to
        // judge_stamped_copies.
        if (!draft_stamp_matches(m, draft_id)) continue;
        const std::string* id = string_member(m, "id");
        if (!id) continue;
        const std::string_view trimmed = core::trim_white_space(*id);
        if (trimmed.empty()) continue;
        const std::string* created = string_member(m, "createdDateTime");
        ids.push_back({std::string(trimmed), draft_save_mark(m),
                       created ? parse_rfc3339(*created) : std::nullopt});
      }
    }
    auto next = next_link_of(*answer);
    if (!next) co_return ids;
    CO_TRY(auto link, validated_next_link(*next));
    // A link seen before would loop forever: if page 2 links to itself, the second insert fails
    // and the search ends in an error rather than a partial list.
    if (pages >= kMaxDraftListingPages || !read_links.insert(link).second) {
      co_return fail(ProviderError::remote(
          "Graph Drafts listing repeated a page link or kept paging \u2014 cannot tell which "
          "copies of draft '" +
          draft_id + "' exist (fail-closed)"));
    }
    url = std::move(link);
  }
}

core::ProviderOp<DraftStampLookup> GraphBackend::lookup_draft_by_stamp(std::string draft_id) {
  // Not strict, so a 404 on the listing counts as no copies here.
  CO_TRY(auto copies, co_await stamped_copies(std::move(draft_id), false));
  co_return judge_stamped_copies(std::move(copies));
}

core::ProviderOp<FreshDraftRead> GraphBackend::fresh_draft_read(std::string graph_id,
                                                                std::string draft_id,
                                                                std::string drafts_folder) {
  CO_TRY(auto id, message_path_id(graph_id));
  auto answer = co_await get_json("/messages/" + id +
                                  "?$select=id,isDraft,parentFolderId,internetMessageHeaders");
  if (!answer) {
    // A message that no longer exists is a normal answer, not an error, so a discard can go on
    // with the other copies.
    if (answer.error().kind() == ProviderError::Kind::NotFound) co_return FreshDraftRead{};
    co_return fail(std::move(answer.error()));
  }
  co_return classify_fresh_draft(*answer, draft_id, drafts_folder);
}

core::ProviderOp<std::vector<core::MessageId>> GraphBackend::discard_graph_draft(
    std::string draft_id) {
  using Case = FreshDraftRead::Case;
  using In = FreshDraftRead::InDraftsAnswer;
  // Strict, since an empty list is reported below as a finished discard.
  CO_TRY(auto listed, co_await draft_ids_by_stamp(draft_id, true));
  std::vector<std::string> candidates = listed;
  const auto bound = bound_draft(draft_id);
  // The bound copy may be absent from the listing, for instance after a move to another folder, so
  // it is checked as well, but without the listing's word that it is in Drafts.
  if (bound && std::find(candidates.begin(), candidates.end(), bound->graph_id) == candidates.end())
    candidates.push_back(bound->graph_id);
  auto unbind = [&](std::optional<std::string> only_if) {
    std::lock_guard lock(drafts_mutex_);
    auto it = bound_drafts_.find(draft_id);
    // With an id given, only a binding that still points to that copy is erased, as another one
    // may have been set while this coroutine was suspended.
    if (it != bound_drafts_.end() && (!only_if || it->second.graph_id == *only_if))
      bound_drafts_.erase(it);
  };
  if (candidates.empty()) {
    unbind(std::nullopt);
    co_return std::vector<core::MessageId>{};
  }
  // The listing is empty for such an id, so the candidate here is the bound copy, whose stamp
  // could never match.
  if (!graph_draft_id_stampable(draft_id)) {
    co_return fail(ProviderError::unsupported(
        "cannot discard Graph draft '" + draft_id +
        "': the id cannot be stamped, so its server copy cannot be verified before deletion "
        "\u2014 nothing was deleted"));
  }
  CO_TRY(auto drafts_folder, co_await drafts_folder_id());
  std::vector<FreshDraftRead> verdicts;
  // All candidates are checked before any is deleted, so one doubtful copy stops the discard while
  // everything is still in place.
  for (const auto& id : candidates) {
    CO_TRY(auto verdict, co_await fresh_draft_read(id, draft_id, drafts_folder));
    const bool is_listed = std::find(listed.begin(), listed.end(), id) != listed.end();
    if (verdict.kind == Case::Unconfirmed) {
      // Unconfirmed stops the discard with one exception: an unlisted copy whose record names
      // another folder. That one passes through and is only unbound.
      if (verdict.in_drafts == In::Yes || (verdict.in_drafts == In::No && is_listed))
        co_return fail(unconfirmed(draft_id, "the server's record has no isDraft value"));
      if (verdict.in_drafts == In::Unreadable)
        co_return fail(
            unconfirmed(draft_id, "the server's record names no readable parent folder"));
    }
    // The listing and the record contradict each other about the folder, so neither is acted on.
    // An unlisted copy outside Drafts is no contradiction and is left alone.
    if (verdict.kind == Case::OutsideDrafts && is_listed) {
      co_return fail(ProviderError::remote(
          "could not confirm Graph draft '" + draft_id +
          "' is in the Drafts folder (its record names another folder) \u2014 nothing was "
          "deleted; try again"));
    }
    // Every pass either adds one verdict or returns, so verdicts[i] belongs to candidates[i] in
    // the loop below.
    verdicts.push_back(verdict);
  }
  std::vector<core::MessageId> gone;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& id = candidates[i];
    switch (verdicts[i].kind) {
      case Case::InDrafts: {
        auto deleted = co_await delete_ok("/messages/" + url_encode(id));
        // A 404 means the copy vanished after its check, which is the wanted result. Any other
        // error returns at once: earlier deletes stand, and a repeated discard lists what remains.
        if (!deleted && deleted.error().kind() != ProviderError::Kind::NotFound)
          co_return fail(std::move(deleted.error()));
        gone.push_back(core::MessageId{"gph/" + id});
        break;
      }
      case Case::Gone:
        gone.push_back(core::MessageId{"gph/" + id});
        break;
      case Case::NotOurs:
      case Case::OutsideDrafts:
      case Case::Unconfirmed:
        // The copy stays on the server. Unbinding here, not just after the loop, drops the binding
        // even if deleting a later candidate fails.
        unbind(id);
        break;
    }
  }
  unbind(std::nullopt);
  co_return gone;
}

core::ProviderOp<std::vector<core::MessageId>> GraphBackend::discard_draft(std::string draft_id) {
  co_return co_await discard_graph_draft(std::move(draft_id));
}

}  // namespace orlin::graph
