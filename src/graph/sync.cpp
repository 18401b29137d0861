// Delta sync of one folder: rounds of delta pages with budgets, restarts on an expired
// link, the bare delta query and the page-by-page read when Graph refuses the delta.

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "graph/backend.h"
#include "graph/model.h"

namespace orlin::graph {

using core::ProviderError;
using core::SyncBatch;
using core::ThreadHeader;
using core::json::Value;
using rest::HttpMethod;
using rest::graph::HttpRequest;

namespace {

constexpr std::size_t kDeltaPageSize = 100;
constexpr std::size_t kContinuingBudget = 1000;
// A round that keeps answering with near-empty pages stops here as if its budget ran out.
constexpr std::size_t kMaxDeltaPagesPerPass = 100;
constexpr std::size_t kFolderScanPages = 5;
// The owed threads of its folder a pass with hard deletions reads again, at most: each costs
// a request, and the owed retries fetch every owed thread in any case.
constexpr std::size_t kOwedRereadsPerPass = 16;

bool is_removed(const Value& item) { return member(item, "@removed") != nullptr; }

std::string key_of(const core::ThreadId& id) {
  std::string_view t = id.text;
  if (t.starts_with("gph/")) t.remove_prefix(4);
  return std::string(t);
}

DeltaPassError pass_error(ProviderError e) {
  const auto kind =
      is_graph_query_rejected(e) ? DeltaPassError::Case::QueryRefused : DeltaPassError::Case::Other;
  return DeltaPassError{kind, std::move(e)};
}

std::string received_text(const Value& m) {
  const std::string* s = string_member(m, "receivedDateTime");
  return s ? *s : std::string();
}

std::vector<core::ListedMessageState> listed_states_of(ListedStates states) {
  std::vector<core::ListedMessageState> out;
  out.reserve(states.size());
  for (auto& [id, state] : states) out.push_back(std::move(state));
  return out;
}

// Listed messages with their categories, by thread key, then message id; a later listing of a
// message replaces one before it.
using CategorisedStates = std::map<std::string, std::map<std::string, core::MessageState>>;

void note_category_state(const Value& item, CategorisedStates& listed) {
  if (is_removed(item)) return;
  const std::string* id = string_member(item, "id");
  auto key = thread_key(item);
  if (!id || !key) return;
  core::MessageState state;
  state.message_id = core::MessageId{"gph/" + *id};
  state.thread_id = core::ThreadId{"gph/" + *key};
  if (const auto* categories = array_member(item, "categories")) {
    for (const auto& c : *categories) {
      if (const std::string* name = c.as_string()) {
        state.labels.push_back(core::FolderRole::custom(*name));
      }
    }
  }
  const Value* read = member(item, "isRead");
  const bool* b = read ? std::get_if<bool>(&read->v) : nullptr;
  state.is_read = b && *b;
  const Value* flag = member(item, "flag");
  const std::string* status = flag ? string_member(*flag, "flagStatus") : nullptr;
  state.is_starred = status && *status == "flagged";
  listed[*key].insert_or_assign(*id, std::move(state));
}

}  // namespace

void tally_delta_message(const Value& item, ThreadTally& tally) {
  if (is_removed(item)) return;
  const std::string* id = string_member(item, "id");
  if (!id) return;
  const Value* read = member(item, "isRead");
  const bool* b = read ? std::get_if<bool>(&read->v) : nullptr;
  const bool unread = b && !*b;
  const Value* flag = member(item, "flag");
  const std::string* status = flag ? string_member(*flag, "flagStatus") : nullptr;
  const bool flagged = status && *status == "flagged";
  tally[*thread_key(item)][*id] = {unread, flagged};
}

void note_listed_state(const Value& item, ListedStates& states) {
  if (is_removed(item)) return;
  const std::string* id = string_member(item, "id");
  auto key = thread_key(item);
  const Value* read = member(item, "isRead");
  const bool* is_read = read ? std::get_if<bool>(&read->v) : nullptr;
  // An element that does not say whether it was read tells no state.
  if (!id || !key || !is_read) return;
  const Value* flag = member(item, "flag");
  const std::string* status = flag ? string_member(*flag, "flagStatus") : nullptr;
  states[*id] =
      core::ListedMessageState{core::MessageId{"gph/" + *id}, core::ThreadId{"gph/" + *key},
                               *is_read, status && *status == "flagged"};
}

void fold_delta_item(const Value& item, std::string_view account_id, std::set<std::string>& known,
                     std::vector<ThreadHeader>& added, std::vector<ThreadHeader>& changed,
                     std::set<std::string>& removed_conversations) {
  if (is_removed(item)) {
    if (const std::string* conv = string_member(item, "conversationId")) {
      const std::string_view t = core::trim_white_space(*conv);
      if (!t.empty()) removed_conversations.insert(std::string(t));
    }
    return;
  }
  auto header = message_to_header(item, account_id);
  auto key = thread_key(item);
  if (!header || !key) return;
  if (known.insert(*key).second) {
    added.push_back(std::move(*header));
  } else {
    changed.push_back(std::move(*header));
  }
}

std::set<std::string> GraphBackend::known_threads() {
  std::lock_guard lock(threads_mutex_);
  return known_threads_;
}

core::ProviderOp<ConversationReread> GraphBackend::reread_conversation(
    std::string key, std::optional<std::string> folder) {
  using Case = ConversationReread::Case;
  if (core::trim_white_space(key).empty()) {
    co_return fail(ProviderError::remote(
        "Graph conversation re-fetch refused blank conversationId (`$filter=conversationId eq "
        "''` is invalid; #257)"));
  }
  const std::string base =
      folder ? "/mailFolders/" + url_encode(*folder) + "/messages" : "/mailFolders/inbox/messages";
  // Quotes inside the key are doubled, so a key can only ever be one OData literal.
  auto answer = co_await get_json(
      base + "?$filter=" + url_encode("conversationId eq '" + odata_quote(key) + "'") + "&$top=50");
  auto found = [&](const Value& m) -> ConversationReread {
    if (auto h = message_to_header(m, account_id_.text)) return {Case::Found, std::move(h)};
    return {Case::Unknown, std::nullopt};
  };
  if (answer) {
    const Value* best = nullptr;
    if (const auto* values = array_member(*answer, "value")) {
      for (const auto& m : *values) {
        if (!best || received_text(m) >= received_text(*best)) best = &m;
      }
    }
    if (best) co_return found(*best);
    // A message without a conversation is a thread of its own, keyed by its id, which no
    // conversation filter names: it is gone from this folder only when that message is not
    // in it.
    auto alone = co_await message_keying_thread(key);
    if (!alone) co_return fail(std::move(alone).error());
    if (!*alone) co_return ConversationReread{Case::Gone, std::nullopt};
    auto learned = co_await learn_parent_folders(Value::Array{**alone});
    if (!learned) co_return fail(std::move(learned).error());
    const core::FolderRole here =
        folder ? co_await folder_role(*folder) : core::FolderRole(core::FolderRole::Kind::Inbox);
    if (parent_folder_role(**alone) == here) co_return found(**alone);
    co_return ConversationReread{Case::Gone, std::nullopt};
  }
  ProviderError error = std::move(answer).error();
  if (error.kind() == ProviderError::Kind::NotFound)
    co_return ConversationReread{Case::Gone, std::nullopt};
  if (!is_invalid_conversation_filter(error)) co_return fail(std::move(error));

  // Graph would not filter by this conversation: scan the newest pages of the folder.
  std::optional<std::string> url = folder_messages_root(folder);
  std::set<std::string> read_urls;
  const Value* best = nullptr;
  std::vector<Value> pages;
  pages.reserve(kFolderScanPages);
  const ConversationReread unknown{Case::Unknown, std::nullopt};
  for (std::size_t n = 0; n < kFolderScanPages && url; ++n) {
    if (!read_urls.insert(*url).second) co_return unknown;
    auto page = co_await get_json(*url);
    if (!page) co_return unknown;
    pages.push_back(std::move(*page));
    url.reset();
    if (const auto* values = array_member(pages.back(), "value")) {
      for (const auto& m : *values) {
        const std::string* conv = string_member(m, "conversationId");
        if (!conv || *conv != key) continue;
        if (!best || received_text(m) > received_text(*best)) best = &m;
      }
    }
    if (auto next = next_link_of(pages.back())) {
      auto checked = validated_next_link(*next);
      if (!checked) co_return unknown;
      url = std::move(*checked);
    }
  }
  if (best) co_return found(*best);
  if (url) co_return unknown;  // stopped at the page cap
  co_return ConversationReread{Case::Gone, std::nullopt};
}

boost::asio::awaitable<Result<SyncBatch, DeltaPassError>> GraphBackend::sync_pass(
    std::string start, std::optional<std::string> folder, bool fresh) {
  // A pass that continues a stored link never restarts by itself: an expired or refused
  // link reaches the account as an invalid cursor, so that it drops the cursor and
  // reconciles the folder against a full listing; a fresh round holds no removals, and the
  // deletions made while the link was dead would otherwise stay in the store.
  std::uint32_t restarts_left = fresh ? 1 : 0;
  const bool continuing = !fresh;
  std::string url = std::move(start);

  std::vector<ThreadHeader> added, changed;
  std::set<std::string> removed_conversations;
  ThreadTally tally;
  ListedStates states;
  std::set<std::string> removed_messages;
  CategorisedStates listed;
  std::size_t items = 0;
  std::set<std::string> known = known_threads();
  std::set<std::string> read_urls;
  std::size_t pages = 0;
  std::optional<std::string> cursor_link;
  bool mid_round = false;
  bool capped = false;

  auto cursor_gone = [] {
    return DeltaPassError{DeltaPassError::Case::Other, ProviderError::cursor_invalid()};
  };

  for (;;) {
    Result<std::string, ProviderError> checked =
        url.starts_with("http") ? validated_next_link(url)
                                : Result<std::string, ProviderError>(root_ + url);
    if (!checked) {
      if (continuing) co_return fail(cursor_gone());
      co_return fail(pass_error(std::move(checked).error()));
    }
    if (!read_urls.insert(*checked).second) {
      co_return fail(DeltaPassError{
          DeltaPassError::Case::Other,
          ProviderError::remote("Graph delta round repeated a page link \u2014 refusing to loop")});
    }
    ++pages;
    auto request =
        HttpRequest::make(HttpMethod::Get, *checked)
            .with_header("Prefer", std::string(kImmutableIdPrefer) +
                                       ", odata.maxpagesize=" + std::to_string(kDeltaPageSize));
    Result<Value, ProviderError> page = fail(ProviderError::cursor_invalid());
    auto answer = co_await send_with_retry(std::move(request));
    page = answer ? parse_json_response(*answer)
                  : Result<Value, ProviderError>(fail(std::move(answer).error()));
    if (!page) {
      ProviderError e = std::move(page).error();
      if (e.kind() == ProviderError::Kind::CursorInvalid && restarts_left > 0) {
        --restarts_left;
        added.clear();
        changed.clear();
        removed_conversations.clear();
        tally.clear();
        states.clear();
        removed_messages.clear();
        listed.clear();
        items = 0;
        pages = 0;
        read_urls.clear();
        known = known_threads();
        url = fresh_delta_url(folder);
        continue;
      }
      co_return fail(pass_error(std::move(e)));
    }
    const Value& body = *page;
    if (const auto* values = array_member(body, "value")) {
      items += values->size();
      for (const auto& item : *values) {
        if (is_removed(item)) {
          if (const std::string* id = string_member(item, "id")) {
            const std::string_view t = core::trim_white_space(*id);
            if (!t.empty()) removed_messages.insert(std::string(t));
          }
        }
        tally_delta_message(item, tally);
        note_listed_state(item, states);
        note_category_state(item, listed);
        fold_delta_item(item, account_id_.text, known, added, changed, removed_conversations);
      }
    }
    const std::size_t budget = fresh ? std::max<std::size_t>(sync_window_, 1) : kContinuingBudget;
    if (const std::string* next = string_member(body, "@odata.nextLink")) {
      if (items < budget && pages < kMaxDeltaPagesPerPass) {
        url = *next;
        continue;
      }
      capped = items < budget;
      cursor_link = *next;
      mid_round = true;
    } else if (const std::string* delta = string_member(body, "@odata.deltaLink")) {
      cursor_link = *delta;
    }
    break;
  }

  constexpr std::size_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  auto apply_tally = [&](ThreadHeader& h) {
    auto it = tally.find(key_of(h.thread_id));
    if (it == tally.end()) return;
    std::size_t unread = 0;
    bool flagged = false;
    for (const auto& [id, state] : it->second) {
      unread += state.first ? 1 : 0;
      flagged = flagged || state.second;
    }
    h.message_count = static_cast<std::uint32_t>(
        std::min(std::max<std::size_t>(h.message_count, it->second.size()), kMax32));
    h.unread_count = static_cast<std::uint32_t>(std::min(unread, kMax32));
    h.starred = flagged;
  };
  for (auto& h : added) apply_tally(h);
  for (auto& h : changed) apply_tally(h);

  // The header is stored before the bodies are fetched, and a stop between the two must
  // leave the thread owed a fetch: one whose stored messages lack some this pass lists
  // counts them, where the folder's own tally would not tell a new reply from a stored one.
  if (stored_threads_ && !tally.empty() && (!added.empty() || !changed.empty())) {
    std::vector<core::ThreadId> ids;
    for (const auto* list : {&added, &changed}) {
      for (const auto& h : *list) ids.push_back(h.thread_id);
    }
    auto rows = co_await stored_threads_->stored_messages(std::move(ids));
    // Unreadable rows cost only this safeguard: the pass goes on with the tally's counts.
    if (!rows) {
      log_line(LogComponent::Graph, "could not read the stored messages of this pass's threads (" +
                                        rows.error().text() + "); counting what the pass lists");
    }
    std::map<std::string, std::set<std::string>> stored;
    if (rows) {
      for (const auto& [thread, message] : *rows) stored[thread.text].insert(message.text);
    }
    auto count_unstored = [&](ThreadHeader& h) {
      auto held = stored.find(h.thread_id.text);
      auto listed = tally.find(key_of(h.thread_id));
      if (held == stored.end() || listed == tally.end()) return;
      std::size_t unstored = 0;
      for (const auto& [id, state] : listed->second) {
        if (!held->second.contains("gph/" + id)) ++unstored;
      }
      if (unstored == 0) return;
      h.message_count = static_cast<std::uint32_t>(
          std::min(std::max<std::size_t>(h.message_count, held->second.size() + unstored), kMax32));
    };
    for (auto& h : added) count_unstored(h);
    for (auto& h : changed) count_unstored(h);
  }

  // A removed row names only the message. One gone from the mailbox is a deleted message;
  // one that still exists left this folder (moved). Either way its conversation is read
  // again here so that the folder's label leaves the thread when nothing of it remains. A
  // check that cannot answer fails the pass, so that the cursor stays before the removal.
  std::vector<core::MessageId> deleted;
  for (const auto& id : removed_messages) {
    auto path = message_path_id(id);
    if (!path) continue;
    auto probe = co_await get_json("/messages/" + *path + "?$select=id,conversationId");
    if (!probe) {
      if (probe.error().kind() == ProviderError::Kind::NotFound) {
        deleted.push_back(core::MessageId{"gph/" + id});
        continue;
      }
      ProviderError e = std::move(probe).error();
      if (e.kind() == ProviderError::Kind::CursorInvalid) {
        e = ProviderError::remote("Graph answered 410 to the existence check of message " + id);
      }
      co_return fail(DeltaPassError{DeltaPassError::Case::Other, std::move(e)});
    }
    if (const std::string* conv = string_member(*probe, "conversationId")) {
      const std::string_view t = core::trim_white_space(*conv);
      if (!t.empty()) removed_conversations.insert(std::string(t));
    }
  }
  // Graph tells nothing more of a deleted message; the store still knows its conversation,
  // which may keep messages in other folders. A message of a thread whose messages are still
  // owed may have no stored copy to tell it: some such threads of this folder are read again
  // too, so that they leave the folder (or go) as one whose copy was stored would. Only the
  // re-read of a thread a stored copy names holds the cursor; an owed one that cannot be
  // read stays owed, for the owed retries.
  std::set<std::string> owed_only;
  if (stored_threads_ && !deleted.empty()) {
    auto stored = co_await stored_threads_->threads_of(deleted);
    if (!stored) {
      co_return fail(DeltaPassError{DeltaPassError::Case::Other, std::move(stored).error()});
    }
    for (const auto& thread : *stored) {
      if (!thread.text.starts_with("gph/")) continue;
      std::string key = key_of(thread);
      if (!key.empty()) removed_conversations.insert(std::move(key));
    }
    const core::FolderRole role =
        folder ? co_await folder_role(*folder) : core::FolderRole(core::FolderRole::Kind::Inbox);
    auto owed = co_await stored_threads_->owed_threads(role);
    if (!owed) {
      log_line(LogComponent::Graph, "could not read the owed threads of this folder (" +
                                        owed.error().text() + "); they wait for the owed retries");
    }
    for (const auto& thread : owed ? *owed : std::vector<core::ThreadId>{}) {
      if (owed_only.size() >= kOwedRereadsPerPass) break;
      if (!thread.text.starts_with("gph/")) continue;
      std::string key = key_of(thread);
      if (key.empty() || removed_conversations.contains(key)) continue;
      removed_conversations.insert(key);
      owed_only.insert(std::move(key));
    }
  }

  for (const auto& h : added) removed_conversations.erase(key_of(h.thread_id));
  for (const auto& h : changed) removed_conversations.erase(key_of(h.thread_id));
  std::vector<core::ThreadId> removed_threads;
  for (const auto& key : removed_conversations) {
    auto reread = co_await reread_conversation(key, folder);
    if (!reread && owed_only.contains(key)) {
      log_line(LogComponent::Graph, "could not read owed conversation " + key + " again (" +
                                        reread.error().text() + "); it stays owed");
      continue;
    }
    if (!reread) {
      ProviderError e = std::move(reread).error();
      // An expired answer here is no verdict on the conversation: the pass fails all the same.
      if (e.kind() == ProviderError::Kind::CursorInvalid) {
        e = ProviderError::remote("Graph answered 410 to the re-read of conversation " + key);
      }
      co_return fail(DeltaPassError{DeltaPassError::Case::RefetchFailed, std::move(e)});
    }
    switch (reread->kind) {
      case ConversationReread::Case::Found:
        changed.push_back(std::move(*reread->header));
        break;
      case ConversationReread::Case::Gone:
        removed_threads.push_back(core::ThreadId{"gph/" + key});
        break;
      case ConversationReread::Case::Unknown:
        break;  // nothing known either way
    }
  }

  {
    std::lock_guard lock(threads_mutex_);
    for (const auto& h : added) known_threads_.insert(key_of(h.thread_id));
    for (const auto& h : changed) known_threads_.insert(key_of(h.thread_id));
    for (const auto& t : removed_threads) known_threads_.erase(key_of(t));
  }

  if (folder) {
    const core::FolderRole role = co_await folder_role(*folder);
    for (auto& h : added) h.labels = {role};
    for (auto& h : changed) h.labels = {role};
  }

  if (!cursor_link) {
    co_return fail(DeltaPassError{DeltaPassError::Case::Other,
                                  ProviderError::remote("Graph delta page missing deltaLink")});
  }
  // A link off the Graph host is never stored: it would fail every later pass. The next pass
  // starts a fresh round instead.
  if (!validated_next_link(*cursor_link)) {
    cursor_link = std::string();
    mid_round = false;
    capped = false;
  }
  if (capped) {
    // The round goes on from this link, after a pause of the account's backoff (the caller
    // asks take_page_capped), so that a round of ever-new near-empty pages is read slowly.
    std::lock_guard lock(threads_mutex_);
    page_capped_ = true;
  }

  std::map<std::string, std::vector<core::MessageState>> categorised;
  for (auto& [key, messages] : listed) {
    const bool any = std::any_of(messages.begin(), messages.end(),
                                 [](const auto& m) { return !m.second.labels.empty(); });
    if (!any) continue;
    auto& out = categorised["gph/" + key];
    for (auto& [id, state] : messages) out.push_back(std::move(state));
  }
  {
    std::lock_guard lock(threads_mutex_);
    pass_states_ = std::move(categorised);
  }

  SyncBatch batch;
  batch.cursor = core::sync_cursor::Graph{*cursor_link, folder, mid_round};
  batch.added = std::move(added);
  batch.updated = std::move(changed);
  batch.removed = std::move(removed_threads);
  batch.removed_messages = std::move(deleted);
  batch.message_states = listed_states_of(std::move(states));
  co_return batch;
}

core::ProviderOp<SyncBatch> GraphBackend::full_page_sync(ProviderError refusal,
                                                         std::optional<std::string> folder) {
  std::set<std::string> known = known_threads();
  std::vector<ThreadHeader> added, changed;
  std::set<std::string> removed_conversations;
  std::set<std::string> read_urls;
  ListedStates states;
  std::optional<std::string> url = folder_messages_root(folder);
  auto both_failed = [&](const ProviderError& e) {
    return ProviderError::remote("Graph refused this folder's delta (" + refusal.text() +
                                 ") AND the non-delta fallback read failed too (" + e.text() +
                                 ") \u2014 this folder is not syncing");
  };
  while (url && read_urls.size() < kMaxPagesPerLoop) {
    if (!read_urls.insert(*url).second) break;
    auto page = co_await get_json(*url);
    if (!page) co_return fail(both_failed(page.error()));
    url.reset();
    if (const auto* values = array_member(*page, "value")) {
      for (const auto& item : *values) {
        note_listed_state(item, states);
        fold_delta_item(item, account_id_.text, known, added, changed, removed_conversations);
      }
    }
    if (auto next = next_link_of(*page)) {
      auto checked = validated_next_link(*next);
      if (!checked) co_return fail(both_failed(checked.error()));
      url = std::move(*checked);
    }
  }
  if (folder) {
    const core::FolderRole role = co_await folder_role(*folder);
    for (auto& h : added) h.labels = {role};
    for (auto& h : changed) h.labels = {role};
  }
  {
    std::lock_guard lock(threads_mutex_);
    for (const auto& h : added) known_threads_.insert(key_of(h.thread_id));
    for (const auto& h : changed) known_threads_.insert(key_of(h.thread_id));
  }
  SyncBatch batch;
  batch.cursor = core::sync_cursor::Graph{std::string(), std::move(folder), false};
  batch.added = std::move(added);
  batch.updated = std::move(changed);
  batch.message_states = listed_states_of(std::move(states));
  co_return batch;
}

bool GraphBackend::take_page_capped() {
  std::lock_guard lock(threads_mutex_);
  return std::exchange(page_capped_, false);
}

core::ProviderOp<std::vector<core::MessageState>> GraphBackend::message_states(
    std::vector<core::ThreadId> thread_ids) {
  std::vector<core::MessageState> out;
  std::lock_guard lock(threads_mutex_);
  for (const auto& id : thread_ids) {
    auto it = pass_states_.find(id.text);
    if (it != pass_states_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  co_return out;
}

core::ProviderOp<SyncBatch> GraphBackend::sync(std::optional<core::SyncCursor> cursor) {
  {
    // States answer for the pass that lists them, never for a later one.
    std::lock_guard lock(threads_mutex_);
    pass_states_.clear();
  }
  std::optional<std::string> folder;
  std::string start;
  bool fresh = true;
  if (cursor) {
    const auto* graph = std::get_if<core::sync_cursor::Graph>(&*cursor);
    if (!graph) {
      co_return fail(ProviderError::unsupported("Graph backend given a non-Graph cursor: " +
                                                core::diagnostic(*cursor)));
    }
    folder = graph->folder;
    if (!graph->delta_link.empty()) {
      start = graph->delta_link;
      fresh = false;
    }
  }
  const std::string fresh_url = fresh_delta_url(folder);
  if (fresh) start = fresh_url;

  auto pass = co_await sync_pass(start, folder, fresh);
  if (pass) co_return std::move(*pass);
  DeltaPassError failure = std::move(pass).error();
  switch (failure.kind) {
    case DeltaPassError::Case::RefetchFailed:
      // A fresh round reports no removals: retrying as one would move the cursor past the
      // removal whose conversation could not be read. The pass fails and the cursor stays.
      co_return fail(std::move(failure.error));
    case DeltaPassError::Case::QueryRefused: {
      if (!fresh || start != fresh_url) {
        co_return co_await full_page_sync(std::move(failure.error), folder);
      }
      auto bare = co_await sync_pass(folder_delta_root_bare(folder), folder, true);
      if (bare) co_return std::move(*bare);
      DeltaPassError second = std::move(bare).error();
      if (second.kind == DeltaPassError::Case::QueryRefused) {
        co_return co_await full_page_sync(std::move(second.error), folder);
      }
      co_return fail(std::move(second.error));
    }
    case DeltaPassError::Case::Other:
      break;
  }
  co_return fail(std::move(failure.error));
}

}  // namespace orlin::graph
