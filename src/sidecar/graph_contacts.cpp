/*
 * Turns a sync call into one contacts batch by listing the folders, walking the delta pages of
 * each and collecting the new delta links into the next cursor. Control runs from sync through
 * read to list_folders and read_folder, which both fetch through get_json and pass the links they
 * find through valid_link. Failures travel as returned errors, and the batch lives inside read
 * until every folder has succeeded. The kind of error matters on the way up, because sync starts
 * over on exactly one of them.
 */
#include "sidecar/graph_contacts.h"

#include <algorithm>

#include "core/json_write.h"
#include "core/text.h"
#include "sidecar/people.h"

namespace orlin::sidecar {

namespace asio = boost::asio;
namespace json = core::json;
using core::ContactsSyncBatch;
using core::ProviderError;

namespace {

// Accepts null and values that are not objects, so lookups can be chained without checks in
// between. The result points into the parsed tree and must not outlive it. With duplicate keys the
// first one wins.
const json::Value* member(const json::Value* v, std::string_view key) {
  if (!v) return nullptr;
  const auto* obj = v->as_object();
  if (!obj) return nullptr;
  for (const auto& m : *obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const std::string* string_of(const json::Value* v) { return v ? v->as_string() : nullptr; }

// Absent, not a string and blank all give nullopt, so callers need not tell them apart; " Bo "
// gives "Bo".
std::optional<std::string> trimmed(const json::Value* v) {
  const auto* s = string_of(v);
  if (!s) return std::nullopt;
  const auto t = core::trim_white_space(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string error_text(const json::Value* error, std::string_view key) {
  const auto* s = string_of(member(error, key));
  return s ? *s : std::string();
}

}  // namespace

// A body that is not JSON, such as "busy", gives an empty text. Both separators stay when one part
// is missing, so a lone message "Access denied" gives ": : Access denied".
std::string detail(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return {};
  const json::Value* error = member(&*parsed, "error");
  const std::string code = error_text(error, "code");
  const std::string message = error_text(error, "message");
  if (code.empty() && message.empty()) return {};
  return first_chars(": " + code + ": " + message, kErrorDetailChars);
}

std::string seg(std::string_view text) { return encode(text); }

std::optional<FolderLinks> parse_cursor(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  const json::Value* v = member(&*parsed, "v");
  // The parser may hold the integer as signed or unsigned, so both are accepted; 1.0 is neither
  // and is refused.
  const bool one = v && ((std::holds_alternative<std::uint64_t>(v->v) &&
                          std::get<std::uint64_t>(v->v) == 1) ||
                         (std::holds_alternative<std::int64_t>(v->v) &&
                          std::get<std::int64_t>(v->v) == 1));
  const json::Value* folders = member(&*parsed, "folders");
  if (!one || !folders || !folders->as_object()) return std::nullopt;
  FolderLinks links;
  for (const auto& m : *folders->as_object()) {
    // One link that is not a string voids the whole cursor, so no folder is silently left out of
    // the stored set.
    if (!m.value.as_string()) return std::nullopt;
    links[m.key] = *m.value.as_string();
  }
  return links;
}

// The map iterates in id order, so equal links give equal text. parse_cursor reads this form back.
std::string encode_cursor(const FolderLinks& links) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("folders").begin_object();
  for (const auto& [id, link] : links) w.field(id, link);
  w.end_object().field("v", std::uint64_t{1}).end_object();
  return out;
}

// Gives nullopt when no address survives normalizing, and read_folder then adds nothing for that
// entry. The id is kept exactly as received.
std::optional<core::ProviderContact> contact(const std::string& id, const json::Value& c) {
  core::ProviderContact out;
  if (const auto* emails = member(&c, "emailAddresses"); emails && emails->as_array()) {
    for (const auto& e : *emails->as_array()) {
      const auto* address = string_of(member(&e, "address"));
      if (!address) continue;
      auto n = core::normalize_email(*address);
      if (n && std::find(out.emails.begin(), out.emails.end(), *n) == out.emails.end()) {
        out.emails.push_back(std::move(*n));
      }
    }
  }
  if (out.emails.empty()) return std::nullopt;
  auto take_phone = [&](const json::Value* v) {
    const auto* s = string_of(v);
    if (!s) return;
    const std::string t(core::trim_white_space(*s));
    if (!t.empty() && std::find(out.phones.begin(), out.phones.end(), t) == out.phones.end()) {
      out.phones.push_back(t);
    }
  };
  // The mobile number goes first, then business, then home. Mobile "123", business "123" and "456"
  // and home " 456 " give "123", "456".
  take_phone(member(&c, "mobilePhone"));
  for (const char* list : {"businessPhones", "homePhones"}) {
    if (const auto* arr = member(&c, list); arr && arr->as_array()) {
      for (const auto& p : *arr->as_array()) take_phone(&p);
    }
  }
  out.provider_id = id;
  out.etag = trimmed(member(&c, "@odata.etag"));
  // A blank etag counts as missing, so changeKey takes its place.
  if (!out.etag) out.etag = trimmed(member(&c, "changeKey"));
  out.display_name = trimmed(member(&c, "displayName"));
  out.given_name = trimmed(member(&c, "givenName"));
  out.family_name = trimmed(member(&c, "surname"));
  out.org = trimmed(member(&c, "companyName"));
  out.title = trimmed(member(&c, "jobTitle"));
  return out;
}

Result<std::string, ProviderError> GraphContactsSource::valid_link(std::string_view link) const {
  const std::string t(core::trim_white_space(link));
  const std::string prefix = origin_ + "/";
  if (t.size() >= prefix.size() && t.starts_with(prefix)) return t;
  return fail(ProviderError::auth(
      "refusing a Graph delta/next link off the Graph host (fail-closed): " + t));
}

asio::awaitable<Result<json::Value, ProviderError>> GraphContactsSource::get_json(
    std::string url, bool page_size) const {
  auto request = rest::graph::HttpRequest::make(rest::HttpMethod::Get, std::move(url));
  if (page_size) request = std::move(request).with_header("Prefer", std::string("odata.maxpagesize=200"));
  auto answer = co_await transport_->send(std::move(request));
  if (!answer) {
    // Authorization failures keep their kind; other transport failures become network errors.
    if (answer.error().kind == rest::graph::TransportError::Kind::Auth) {
      co_return fail(ProviderError::auth(std::move(answer.error().text)));
    }
    co_return fail(ProviderError::network(std::move(answer.error().text)));
  }
  const std::uint16_t status = answer->status;
  if (status >= 200 && status <= 299) {
    auto parsed = json::parse(answer->body);
    if (!parsed) co_return fail(ProviderError::remote("malformed Graph JSON: " + parsed.error().text()));
    co_return std::move(*parsed);
  }
  const std::string d = detail(answer->body);
  const std::string code = std::to_string(status);
  // The status decides the kind callers act on: 410 becomes the cursor error that sync looks for,
  // and 429 shares the network kind with transport failures.
  switch (status) {
    case 401:
    case 403:
      co_return fail(ProviderError::auth(
          "Graph contacts " + code +
          " \u2014 the opt-in `Contacts.Read` permission may be ungranted (fail-closed; "
          "re-consent the account)" +
          d));
    case 404:
      co_return fail(ProviderError::not_found("Graph contacts 404" + d));
    case 410:
      co_return fail(ProviderError::cursor_invalid());
    case 429:
      co_return fail(ProviderError::network("Graph contacts rate-limited (429)" + d));
    default:
      co_return fail(ProviderError::remote("Graph contacts HTTP " + code + d));
  }
}

asio::awaitable<Result<std::vector<std::string>, ProviderError>> GraphContactsSource::list_folders()
    const {
  std::string url = base() + "/contactFolders?$select=id&$top=100";
  std::vector<std::string> ids;
  for (std::uint32_t pages = 1;; ++pages) {
    auto page = co_await get_json(url, false);
    if (!page) co_return fail(std::move(page.error()));
    if (const auto* value = member(&*page, "value"); value && value->as_array()) {
      for (const auto& f : *value->as_array()) {
        if (const auto* id = string_of(member(&f, "id"))) ids.push_back(*id);
      }
    }
    // Counted after each page and before duplicates are dropped, so a repeated id counts twice.
    // 100 ids pass, 101 fail.
    if (ids.size() > kGraphMaxFolders) {
      co_return fail(ProviderError::remote("more than " + std::to_string(kGraphMaxFolders) +
                                           " contact folders (fail-closed)"));
    }
    const auto* next = string_of(member(&*page, "@odata.nextLink"));
    if (!next || next->empty()) break;
    auto link = valid_link(*next);
    if (!link) co_return fail(std::move(link.error()));
    // Reached only when another page is announced, so a listing that ends on page 200 still
    // succeeds.
    if (pages >= kGraphMaxPages) {
      co_return fail(ProviderError::network(
          "Graph contact folder pagination exceeded its bound (fail-closed)"));
    }
    url = std::move(*link);
  }
  if (ids.empty()) {
    co_return fail(ProviderError::remote(
        "Graph returned no contact folders (not even the default Contacts folder)"));
  }
  // unique drops only neighbouring duplicates, so the sort must come first; read also needs the
  // order for its binary search.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  co_return ids;
}

// Appends to the batch page by page, so after a failure it holds part of a folder and the caller
// must drop it.
asio::awaitable<Result<std::string, ProviderError>> GraphContactsSource::read_folder(
    std::string first_url, ContactsSyncBatch& batch) const {
  std::string url = std::move(first_url);
  for (std::uint32_t pages = 1;; ++pages) {
    auto page = co_await get_json(url, true);
    if (!page) co_return fail(std::move(page.error()));
    if (const auto* value = member(&*page, "value"); value && value->as_array()) {
      for (const auto& c : *value->as_array()) {
        const auto* id = string_of(member(&c, "id"));
        if (!id || id->empty()) co_return fail(ProviderError::remote("Graph contact without an id"));
        // Tested before mapping, because a removed entry without addresses would map to nothing
        // and the removal would be lost.
        if (member(&c, "@removed")) {
          batch.removed.push_back(*id);
        } else if (auto mapped = contact(*id, c)) {
          batch.contacts.push_back(std::move(*mapped));
        }
      }
    }
    // A delta link ends the folder even if a next link is present too.
    if (const auto* delta = string_of(member(&*page, "@odata.deltaLink"))) {
      co_return valid_link(*delta);
    }
    const auto* next = string_of(member(&*page, "@odata.nextLink"));
    if (!next || next->empty()) {
      co_return fail(
          ProviderError::remote("Graph contact delta ended with neither nextLink nor deltaLink"));
    }
    auto link = valid_link(*next);
    if (!link) co_return fail(std::move(link.error()));
    if (pages >= kGraphMaxPages) {
      co_return fail(ProviderError::network(
          "Graph contact delta pagination exceeded its bound (fail-closed)"));
    }
    url = std::move(*link);
  }
}

asio::awaitable<Result<ContactsSyncBatch, ProviderError>> GraphContactsSource::read(
    std::optional<FolderLinks> links) const {
  auto folders = co_await list_folders();
  if (!folders) co_return fail(std::move(folders.error()));
  if (links) {
    // One stored folder missing from the listing restarts everything without links. That inner
    // call skips this check, so it recurses once at most.
    for (const auto& [id, link] : *links) {
      if (!std::binary_search(folders->begin(), folders->end(), id)) {
        co_return co_await read(std::nullopt);
      }
    }
  }
  ContactsSyncBatch batch;
  // Depends on whether links were given: a new folder read from its start beside resumed ones
  // leaves this false.
  batch.full = !links;
  FolderLinks next;
  for (const auto& id : *folders) {
    std::string url;
    if (links && links->contains(id)) {
      // Stored links get the same origin check as fresh ones, before the request is made.
      auto link = valid_link(links->at(id));
      if (!link) co_return fail(std::move(link.error()));
      url = std::move(*link);
    } else {
      url = base() + "/contactFolders/" + seg(id) + "/contacts/delta";
    }
    auto delta = co_await read_folder(std::move(url), batch);
    if (!delta) co_return fail(std::move(delta.error()));
    next[id] = std::move(*delta);
  }
  batch.cursor = encode_cursor(next);
  co_return batch;
}

asio::awaitable<Result<ContactsSyncBatch, ProviderError>> GraphContactsSource::sync(
    std::optional<std::string> cursor) const {
  std::optional<FolderLinks> links;
  if (cursor) {
    // A blank or unreadable cursor leaves links unset, which means a full read.
    if (auto t = core::trim_white_space(*cursor); !t.empty()) links = parse_cursor(t);
  }
  const bool had_links = links.has_value();
  auto result = co_await read(std::move(links));
  // Only a read that used stored links is repeated, and just once: the second result is returned
  // whatever it is.
  if (!result && had_links && result.error().kind() == ProviderError::Kind::CursorInvalid) {
    co_return co_await read(std::nullopt);
  }
  co_return result;
}

}  // namespace orlin::sidecar
