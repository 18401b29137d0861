// Mail tasks: flags, categories, moves, folders, the focused inbox and emptying Deleted
// Items, with the small request operations the draft and settings code reuse.

#include <functional>
#include <string>
#include <utility>

#include "core/text.h"
#include "graph/backend.h"
#include "graph/model.h"

namespace orlin::graph {

using core::FolderRole;
using core::ProviderError;
using core::json::Member;
using core::json::Value;
using rest::HttpMethod;
using rest::graph::HttpRequest;
using rest::graph::HttpResponse;
using rest::graph::TransportError;

namespace {

// Graph takes at most 20 requests in one `$batch`, so 45 messages go out as batches of 20, 20 and
// 5.
constexpr std::size_t kBatchSize = 20;

Value object(std::vector<Member> members) { return Value(Value::Object(std::move(members))); }

// A status inside a `$batch` answer that leaves the message gone.
bool batch_status_removed(std::uint64_t status) {
  // 404 and 410 count because the goal is absence: a message that had already gone needs no
  // further work.
  return (status >= 200 && status <= 299) || status == 404 || status == 410;
}

}  // namespace

std::string batch_path_prefix(std::string_view root, std::string_view service_root) {
  const std::string versioned = std::string(service_root) + "/v1.0";
  if (!root.starts_with(versioned) || root.size() == versioned.size()) return "/me";
  return std::string(root.substr(versioned.size()));
}

// The destination may be a folder id or a well-known name such as "archive"; Graph accepts both in
// `destinationId`. An id that message_path_id refuses ends the call before a request is built.
core::ProviderOp<void> GraphBackend::move_message(std::string message_id, std::string destination) {
  CO_TRY(auto id, message_path_id(message_id));
  auto request = HttpRequest::make(HttpMethod::Post, root_ + "/messages/" + id + "/move");
  request.json_body = object({{"destinationId", Value(std::move(destination))}});
  CO_TRY(auto answer, co_await send_with_retry(std::move(request)));
  co_return check_mutation(answer);
}

// A PATCH changes only the fields in the body, but replaces each of those whole. Callers that
// change a list must therefore send the complete new list.
core::ProviderOp<void> GraphBackend::patch_message(std::string message_id, Value body) {
  CO_TRY(auto id, message_path_id(message_id));
  auto request = HttpRequest::make(HttpMethod::Patch, root_ + "/messages/" + id);
  request.json_body = std::move(body);
  CO_TRY(auto answer, co_await send_with_retry(std::move(request)));
  co_return check_mutation(answer);
}

// Goes through send_with_retry, so a POST that makes a new object belongs in post_create or
// create_once instead.
core::ProviderOp<Value> GraphBackend::post_json_value(std::string path, Value body) {
  auto request = HttpRequest::make(HttpMethod::Post, root_ + path);
  request.json_body = std::move(body);
  CO_TRY(auto answer, co_await send_with_retry(std::move(request)));
  co_return parse_json_response(answer);
}

// Repeats a creating request only after a 429 or a connection that was never made. Any other HTTP
// answer, a 5xx included, is returned as a value for the caller to judge.
core::ProviderOp<HttpResponse> GraphBackend::send_create_once(HttpRequest request) {
  // This path talks to the transport directly, so it makes its own check for a missing mailbox
  // root before anything is sent.
  if (root_.empty()) {
    co_return fail(ProviderError::pre_transport(
        "the configured Microsoft Graph mailbox address is blank or not a mailbox name \u2014 "
        "refusing every request (fail-closed; nothing was sent)"));
  }
  // Done once before the loop, so each attempt carries the same header. The request is then passed
  // without a move because a later attempt needs it again.
  request = attach_immutable_id_prefer(std::move(request));
  // The limit counts the first send too, and a configured 0 still gives one send. With 4, there
  // are at most four sends and three waits.
  const std::uint32_t limit = std::max<std::uint32_t>(retry_.max_attempts, 1);
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto answer = co_await transport_->send(request);
    std::optional<std::chrono::nanoseconds> delay;
    if (answer) {
      // Throttling refuses a request before Graph acts on it; every other answer may come
      // after the object was made, so it is final.
      if (answer->status != 429 || attempt >= limit) co_return std::move(*answer);
      // The server's wait is capped at max_delay. A missing or unreadable header leaves `delay`
      // empty, and the backoff below fills it.
      if (answer->retry_after) {
        if (auto wait = rest::graph::parse_retry_after(*answer->retry_after, clock_.wall_now()))
          delay = std::min(*wait, retry_.max_delay);
      }
    } else {
      const TransportError& e = answer.error();
      if (e.kind == TransportError::Kind::Auth) co_return fail(ProviderError::auth(e.text));
      // Only a request that never left can be sent again.
      if (e.kind != TransportError::Kind::Network || attempt >= limit)
        co_return fail(ProviderError::network(e.text));
    }
    // `attempt` starts at 1 and the backoff index at 0, so the first wait uses backoff(0).
    if (!delay) delay = retry_.backoff(attempt - 1);
    co_await sleeper_->sleep(*delay);
  }
}

// For callers that need the created object's JSON. Unlike create_once it makes no lookup after an
// unclear failure; the error goes straight back.
core::ProviderOp<Value> GraphBackend::post_create(std::string path, Value body) {
  auto request = HttpRequest::make(HttpMethod::Post, root_ + path);
  request.json_body = std::move(body);
  CO_TRY(auto answer, co_await send_create_once(std::move(request)));
  co_return parse_json_response(answer);
}

// Posts through send_create_once and, if the outcome is unclear, awaits `made` once to ask whether
// the object exists. A 503 followed by `made` giving true is a success. `made` is held by value in
// this coroutine's frame, which keeps its captures alive while the lookup is suspended.
core::ProviderOp<void> GraphBackend::create_once(std::string path, Value body,
                                                 std::function<core::ProviderOp<bool>()> made) {
  auto request = HttpRequest::make(HttpMethod::Post, root_ + path);
  request.json_body = std::move(body);
  auto answer = co_await send_create_once(std::move(request));
  // Only a starting value: both paths that reach the lookup replace it with the real failure.
  ProviderError error = ProviderError::remote(std::string());
  if (answer) {
    // A refusal Graph gave before acting is final; a 408 or a 5xx may have come after the
    // object was made.
    auto judged = check_mutation(*answer);
    if (judged) co_return Result<void, ProviderError>{};
    // Other refusals are final without a lookup. After a 409 for an existing folder, for instance,
    // a lookup would find the older folder and wrongly report success.
    const bool maybe = answer->status == 408 || answer->status >= 500;
    if (!maybe) co_return fail(std::move(judged.error()));
    error = std::move(judged.error());
  } else {
    // Network covers a lost answer as well as a failed connection, so it needs the lookup. The
    // other kinds are returned at once.
    if (answer.error().kind() != ProviderError::Kind::Network)
      co_return fail(std::move(answer.error()));
    error = std::move(answer.error());
  }
  // Look before anything is posted again: the object found is this request's.
  auto found = co_await made();
  // A lookup that itself fails counts as not found, and the caller gets the error of the POST, not
  // that of the lookup.
  if (found && *found) co_return Result<void, ProviderError>{};
  co_return fail(std::move(error));
}

// Differs from the other mutations only in the judge: check_scoped_mutation can report a 403 as
// Unsupported where check_mutation reports Remote.
core::ProviderOp<void> GraphBackend::send_scoped_mutation(HttpRequest request) {
  CO_TRY(auto answer, co_await send_with_retry(std::move(request)));
  co_return check_scoped_mutation(answer);
}

// Asks for the folder by its well-known name and returns its real id. A missing or blank id is an
// error, so a caller never compares a draft's folder with an empty string.
core::ProviderOp<std::string> GraphBackend::drafts_folder_id() {
  CO_TRY(auto answer, co_await get_json("/mailFolders/drafts?$select=id"));
  if (const std::string* id = string_member(answer, "id")) {
    const std::string_view trimmed = core::trim_white_space(*id);
    if (!trimmed.empty()) co_return std::string(trimmed);
  }
  co_return fail(ProviderError::remote(
      "Graph Drafts folder response is missing its id \u2014 cannot verify a draft before "
      "deleting it"));
}

// Turns a custom folder's key or display name into a folder id. It tries the cached role table,
// then ids and role names in a fresh listing, and display names last.
core::ProviderOp<std::string> GraphBackend::resolve_custom_folder_id(std::string name) {
  if (core::trim_white_space(name).empty())
    co_return fail(
        ProviderError::not_found("empty custom folder \u2014 refusing to move (fail-closed)"));
  {
    // The inner block releases the mutex before the listing is awaited; a lock must not be held
    // across a suspension.
    std::lock_guard lock(roles_mutex_);
    if (folder_roles_ && !folder_roles_->empty() && folder_roles_->contains(name)) co_return name;
  }
  CO_TRY(auto folders, co_await enumerate_folders());
  for (const auto& f : folders) {
    // The whole listing is searched for an id or role name before any display name counts, so a
    // folder that is merely called like another folder's id cannot win.
    if (f.id == name || (f.role.is_custom() && f.role.name() == name)) co_return f.id;
  }
  // All exact, case-sensitive matches are collected, because two folders under different parents
  // may share a name. Only a single match is used.
  std::vector<std::string> named;
  for (const auto& f : folders) {
    if (f.display_name == name) named.push_back(f.id);
  }
  if (named.size() == 1) co_return named.front();
  if (named.empty()) {
    co_return fail(ProviderError::not_found("Graph folder '" + name +
                                            "' not found \u2014 refusing to move to an unknown "
                                            "folder (fail-closed)"));
  }
  co_return fail(ProviderError::not_found(
      std::to_string(named.size()) + " Graph folders are named '" + name +
      "' \u2014 refusing to guess which one (choose the folder from the folder tree)"));
}

// Reads the mailbox's category catalog, then the message's current categories, and patches the
// joined list. System roles are refused before the first request.
core::ProviderOp<void> GraphBackend::add_category(core::MessageId id, FolderRole label) {
  if (!label.is_custom()) {
    co_return fail(ProviderError::unsupported(
        label.text() +
        " is a folder, not an Outlook category \u2014 use Move to file the message (labels on "
        "Microsoft 365 are categories)"));
  }
  const std::string& wanted = label.name();
  CO_TRY(auto catalog, co_await list_categories());
  std::optional<std::string> category;
  for (const auto& entry : catalog) {
    // Matching ignores outer spaces and ASCII case, but the catalog's spelling is what gets
    // stored: " Work " finds "work" and adds "work".
    if (core::equals_ascii_ci(core::trim_white_space(entry), core::trim_white_space(wanted))) {
      category = entry;
      break;
    }
  }
  if (!category) {
    co_return fail(ProviderError::not_found("'" + wanted +
                                            "' is not one of this mailbox's Outlook categories "
                                            "\u2014 refusing to invent a category (fail-closed)"));
  }
  CO_TRY(auto current, co_await get_message_categories(id));
  bool present = false;
  // Compared without case so that a message carrying "WORK" does not also get "work". The PATCH is
  // still sent then, with the list unchanged.
  for (const auto& c : current) present = present || core::equals_ascii_ci(c, *category);
  if (!present) current.push_back(*category);
  Value::Array list;
  for (auto& c : current) list.emplace_back(std::move(c));
  co_return co_await patch_message(id.text, object({{"categories", Value(std::move(list))}}));
}

// Needs no catalog, so a category that was dropped from the catalog can still be taken off a
// message. The match is exact: removing "work" from "Work", "work", "x" leaves "Work" and "x". A
// system role is removed by its text, such as "Inbox".
core::ProviderOp<void> GraphBackend::remove_category(core::MessageId id, FolderRole label) {
  const std::string name = label.is_custom() ? label.name() : label.text();
  CO_TRY(auto current, co_await get_message_categories(id));
  Value::Array rest;
  for (auto& c : current) {
    if (c != name) rest.emplace_back(std::move(c));
  }
  co_return co_await patch_message(id.text, object({{"categories", Value(std::move(rest))}}));
}

// Without a new name the folder is deleted.
core::ProviderOp<void> GraphBackend::rename_or_delete_folder(std::string key,
                                                             std::optional<std::string> new_name) {
  // A key that folder_role does not report as custom is refused, which covers unknown folders as
  // well as system ones.
  const FolderRole role = co_await folder_role(key);
  if (!role.is_custom()) {
    co_return fail(
        ProviderError::unsupported(std::string("refusing to ") + (new_name ? "rename" : "delete") +
                                   " system folder '" + key + "' \u2014 custom folders only"));
  }
  if (!new_name) co_return co_await delete_ok("/mailFolders/" + url_encode(key));
  auto request = HttpRequest::make(HttpMethod::Patch, root_ + "/mailFolders/" + url_encode(key));
  request.json_body = object({{"displayName", Value(std::move(*new_name))}});
  CO_TRY(auto answer, co_await send_with_retry(std::move(request)));
  co_return check_mutation(answer);
}

// Reads the whole listing before the caller deletes anything, so a failure on a later page leaves
// the folder untouched.
core::ProviderOp<std::vector<std::string>> GraphBackend::deleted_items_message_ids() {
  std::vector<std::string> ids;
  std::set<std::string> read_links;
  std::string url = root_ + "/mailFolders/deleteditems/messages?$select=id&$top=100";
  for (std::size_t pages = 1;; ++pages) {
    CO_TRY(auto answer, co_await get_json(url));
    if (const auto* values = array_member(answer, "value")) {
      for (const auto& m : *values) {
        if (const std::string* id = string_member(m, "id")) ids.push_back(*id);
      }
    }
    auto next = next_link_of(answer);
    if (!next) co_return ids;
    // The link comes from the response, so it is checked before it is followed.
    CO_TRY(auto link, validated_next_link(*next));
    // Two guards keep the loop finite: a page limit and the set of links already followed. A
    // listing that ends exactly on the last allowed page still succeeds, since the missing link
    // returns first.
    if (pages >= kMaxPagesPerLoop || !read_links.insert(link).second) {
      co_return fail(ProviderError::remote(
          "Graph Deleted Items listing repeated a page link or kept paging \u2014 refusing to "
          "empty a folder it cannot list (fail-closed: nothing was deleted)"));
    }
    url = std::move(link);
  }
}

// Returns how many of these messages are gone, not whether all are; empty_deleted_items adds up
// the counts. The caller keeps `ids` within kBatchSize.
core::ProviderOp<std::size_t> GraphBackend::delete_messages_batch(std::vector<std::string> ids) {
  const std::string prefix = batch_path_prefix(root_, service_root_);
  Value::Array requests;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Request ids restart at "1" in each batch and only tie an answer to its place in `ids`: "3"
    // belongs to ids[2].
    requests.push_back(object({{"id", Value(std::to_string(i + 1))},
                               {"method", Value("DELETE")},
                               {"url", Value(prefix + "/messages/" + url_encode(ids[i]))}}));
  }
  auto request = HttpRequest::make(HttpMethod::Post, service_root_ + "/v1.0/$batch");
  request.json_body = object({{"requests", Value(std::move(requests))}});
  // If the batch is sent twice, messages removed by the first send answer 404 and still count as
  // removed.
  CO_TRY(auto response, co_await send_with_retry(std::move(request)));
  CO_TRY(auto answer, parse_json_response(response));
  const auto* responses = array_member(answer, "responses");
  std::size_t removed = 0;
  // Answers are matched by id because Graph may return them in another order. Without a
  // `responses` array nothing is counted, and a message with no usable answer counts as not
  // removed.
  for (std::size_t i = 0; responses && i < ids.size(); ++i) {
    const std::string rid = std::to_string(i + 1);
    for (const auto& r : *responses) {
      const std::string* id = string_member(r, "id");
      const Value* status = member(r, "status");
      const auto* code = status ? std::get_if<std::uint64_t>(&status->v) : nullptr;
      if (!id || *id != rid || !code) continue;
      if (batch_status_removed(*code)) ++removed;
      // Stopping at the first match counts each message at most once, so the total cannot exceed
      // the number of ids.
      break;
    }
  }
  co_return removed;
}

core::ProviderOp<void> GraphBackend::empty_deleted_items() {
  CO_TRY(auto ids, co_await deleted_items_message_ids());
  if (ids.empty()) co_return Result<void, ProviderError>{};
  std::size_t removed = 0;
  for (std::size_t from = 0; from < ids.size(); from += kBatchSize) {
    const std::size_t to = std::min(ids.size(), from + kBatchSize);
    // An error for the batch as a whole ends the task here, and messages from earlier batches stay
    // deleted. A failed single message only lowers the count, and later batches still run.
    CO_TRY(auto n, co_await delete_messages_batch(
                       std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                                ids.begin() + static_cast<std::ptrdiff_t>(to))));
    removed += n;
  }
  // `removed` is never above ids.size(), so the subtraction in the message cannot wrap.
  if (removed != ids.size()) {
    co_return fail(ProviderError::remote(
        "empty Deleted Items: " + std::to_string(removed) + " of " + std::to_string(ids.size()) +
        " messages removed, " + std::to_string(ids.size() - removed) +
        " failed (fail-closed: the folder is not empty)"));
  }
  co_return Result<void, ProviderError>{};
}

// Tries the task's alternatives one by one and runs the first that matches. `task` is a by-value
// parameter in the coroutine frame, so the pointers from get_if stay valid across each co_await.
core::ProviderOp<void> GraphBackend::execute_task(core::MailTask task) {
  namespace t = core::mail_task;
  if (auto* x = std::get_if<t::SetUnread>(&task)) {
    // Graph stores the opposite flag: unread true is sent as isRead false.
    co_return co_await patch_message(x->message_id.text, object({{"isRead", Value(!x->unread)}}));
  }
  if (auto* x = std::get_if<t::SetStarred>(&task)) {
    co_return co_await patch_message(
        x->message_id.text,
        object({{"flag", object({{"flagStatus", Value(x->starred ? "flagged" : "notFlagged")}})}}));
  }
  if (auto* x = std::get_if<t::AddLabel>(&task))
    co_return co_await add_category(std::move(x->message_id), std::move(x->label));
  if (auto* x = std::get_if<t::RemoveLabel>(&task))
    co_return co_await remove_category(std::move(x->message_id), std::move(x->label));
  if (auto* x = std::get_if<t::Archive>(&task))
    co_return co_await move_message(x->message_id.text, "archive");
  if (auto* x = std::get_if<t::Move>(&task)) {
    // A system role has a well-known name and needs no lookup: Trash moves to "deleteditems" and
    // All to "archive". Custom targets must be resolved to an id first.
    if (!x->to.is_custom())
      co_return co_await move_message(x->message_id.text, role_to_well_known(x->to));
    CO_TRY(auto folder, co_await resolve_custom_folder_id(x->to.name()));
    co_return co_await move_message(x->message_id.text, std::move(folder));
  }
  if (auto* x = std::get_if<t::SaveDraft>(&task)) co_return co_await save_draft(std::move(*x));
  if (auto* x = std::get_if<t::SendDraft>(&task)) co_return co_await send_draft(x->draft_id);
  if (auto* x = std::get_if<t::DiscardDraft>(&task)) {
    CO_TRY_VOID(co_await discard_graph_draft(x->draft_id));
    co_return Result<void, ProviderError>{};
  }
  if (std::holds_alternative<t::EmptyTrash>(task)) co_return co_await empty_deleted_items();
  if (auto* x = std::get_if<t::CreateFolder>(&task)) {
    Value body = object({{"displayName", Value(x->name)}});
    // A missing parent and an empty one both mean the top level. Otherwise the parent becomes a
    // path segment: "INBOX" gives "inbox" and "AA/b" gives "AA%2Fb".
    const std::string parent =
        x->parent && !x->parent->empty()
            ? "/mailFolders/" + folder_path_segment(*x->parent) + "/childFolders"
            : std::string("/mailFolders");
    const std::string name = x->name;
    co_return co_await create_once(
        parent, std::move(body), [this, parent, name]() -> core::ProviderOp<bool> {
          // The quote is doubled for OData before the URL encoding, so "Bob's" is sent as
          // %27Bob%27%27s%27. In the other order the doubling would miss the encoded quote.
          CO_TRY(auto listed,
                 co_await get_json(parent + "?$filter=" +
                                   url_encode("displayName eq '" + odata_quote(name) + "'") +
                                   "&$select=id,displayName"));
          if (const auto* values = array_member(listed, "value")) {
            for (const auto& f : *values) {
              const std::string* shown = string_member(f, "displayName");
              // Compared without case, so a listed "bob's" answers for a requested "Bob's".
              if (shown && core::equals_ascii_ci(*shown, name)) co_return true;
            }
          }
          co_return false;
        });
  }
  if (auto* x = std::get_if<t::RenameFolder>(&task))
    co_return co_await rename_or_delete_folder(std::move(x->key), std::move(x->new_name));
  if (auto* x = std::get_if<t::DeleteFolder>(&task))
    co_return co_await rename_or_delete_folder(std::move(x->key), std::nullopt);
  // The last alternative is taken without a test. A new task type that is not handled above would
  // make std::get throw here.
  auto& x = std::get<t::SetFocusedOverride>(task);
  const std::string classify = x.focused ? "focused" : "other";
  const std::string sender = x.sender_address;
  co_return co_await create_once(
      "/inferenceClassification/overrides",
      object({{"classifyAs", Value(classify)},
              {"senderEmailAddress", object({{"address", Value(sender)}})}}),
      [this, classify, sender]() -> core::ProviderOp<bool> {
        CO_TRY(auto listed, co_await get_json("/inferenceClassification/overrides"));
        if (const auto* values = array_member(listed, "value")) {
          for (const auto& o : *values) {
            const Value* address = member(o, "senderEmailAddress");
            const std::string* a = address ? string_member(*address, "address") : nullptr;
            const std::string* c = string_member(o, "classifyAs");
            // Sender and class must both match: an override that sends the same address to the
            // other inbox does not show that this request took effect.
            if (a && c && core::equals_ascii_ci(*a, sender) && *c == classify) co_return true;
          }
        }
        co_return false;
      });
}

}  // namespace orlin::graph
