/*
 * Reads a contacts listing page by page and folds it into one batch. `sync` asks `connections_url`
 * for each address, hands a status outside 200-299 to `map_status`, and passes each element of
 * `connections` to `person`, which yields a contact, a deletion or a skip. The JSON helpers let
 * null pass through them, so an absent or wrongly typed optional field reads as missing rather
 * than as a failure. The batch is held by the coroutine until the last page, so an error return on
 * a later page discards what the earlier ones gave.
 */
#include "sidecar/people.h"

#include <algorithm>

#include "core/text.h"

namespace orlin::sidecar {

namespace asio = boost::asio;
namespace json = core::json;
using core::ProviderError;

namespace {

constexpr std::string_view kPersonFields = "names,emailAddresses,phoneNumbers,organizations,photos,metadata";

// Null for a null `v`, for a value that is not an object and for an absent key, which lets callers
// nest lookups without checking each step. Of duplicate keys the first one counts.
const json::Value* member(const json::Value* v, std::string_view key) {
  if (!v) return nullptr;
  const auto* obj = v->as_object();
  if (!obj) return nullptr;
  for (const auto& m : *obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  // Once a step misses, `cur` stays null for the rest of the path, because `member` accepts null.
  for (auto key : path) cur = member(cur, key);
  return cur;
}

// Only a JSON boolean true counts; the string "true", a number or a missing value is false.
bool is_true(const json::Value* v) {
  const bool* b = v ? std::get_if<bool>(&v->v) : nullptr;
  return b && *b;
}

// Text of nothing but white space counts as absent, so optional fields never hold a blank string
// taken from here.
std::optional<std::string> trimmed(const json::Value* v) {
  if (!v || !v->as_string()) return std::nullopt;
  const auto t = core::trim_white_space(*v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool primary(const json::Value& entry) { return is_true(at(entry, {"metadata", "primary"})); }

// The primary entry of a non-empty array, else its first one.
const json::Value* chosen(const json::Value& p, std::string_view field) {
  const auto* arr = member(&p, field) ? member(&p, field)->as_array() : nullptr;
  if (!arr || arr->empty()) return nullptr;
  for (const auto& e : *arr) {
    if (primary(e)) return &e;
  }
  return &arr->front();
}

// Joins the error's status and message, so "INVALID_ARGUMENT" and "bad field" become
// "INVALID_ARGUMENT: bad field". With only one of them there is no separator, and a body that is
// not JSON gives an empty detail.
std::string detail_of(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return {};
  const json::Value* error = member(&*parsed, "error");
  std::vector<std::string> parts;
  for (const char* key : {"status", "message"}) {
    if (const auto* s = member(error, key); s && s->as_string()) parts.push_back(*s->as_string());
  }
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return first_chars(out, kErrorDetailChars);
}

// The structured reasons are searched first, for an exact match; the message text is the fallback,
// where the marker may stand anywhere in the sentence.
bool expired_sync_token(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return false;
  if (const auto* details = at(*parsed, {"error", "details"}); details && details->as_array()) {
    for (const auto& d : *details->as_array()) {
      const auto* reason = member(&d, "reason");
      if (reason && reason->as_string() && *reason->as_string() == "EXPIRED_SYNC_TOKEN") return true;
    }
  }
  const auto* message = at(*parsed, {"error", "message"});
  return message && message->as_string() &&
         message->as_string()->find("EXPIRED_SYNC_TOKEN") != std::string::npos;
}

}  // namespace

// Each round takes one byte and then its continuation bytes (10xxxxxx), so a multi-byte character
// is never cut in half. For "\xC3\xA9" three times and n = 2, `i` goes 0, 2, 4 and four bytes are
// returned.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // `char` may be signed: without the cast a byte such as 0xC3 would be negative and index
    // outside `kHex`. As unsigned it gives 'C' and '3'.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string PeopleSource::connections_url(const std::optional<std::string>& sync_token,
                                          const std::optional<std::string>& page_token) const {
  std::string url = base_ + "/people/me/connections?personFields=" + std::string(kPersonFields) +
                    "&pageSize=" + std::to_string(kPeoplePageSize) + "&requestSyncToken=true";
  // Tokens are opaque and may hold '+', '/' or '=', which have a meaning of their own in a query,
  // so they are encoded before being appended.
  if (sync_token) url += "&syncToken=" + encode(*sync_token);
  if (page_token) url += "&pageToken=" + encode(*page_token);
  return url;
}

ProviderError map_status(std::uint16_t status, std::string_view body) {
  const std::string detail = detail_of(body);
  // Has to come before the general case at the end: a 400 without the expiry marker falls through
  // to a remote error, while one with it tells the caller to drop its token.
  if (status == 400 && expired_sync_token(body)) return ProviderError::cursor_invalid();
  if (status == 401 || status == 403) {
    return ProviderError::auth(
        "People API " + std::to_string(status) +
        " \u2014 the opt-in `contacts.readonly` scope may be ungranted, or the People API is not "
        "enabled for this OAuth client (fail-closed; re-consent the account): " +
        detail);
  }
  if (status == 429) return ProviderError::network("People API rate-limited (429): " + detail);
  return ProviderError::remote("People API HTTP " + std::to_string(status) + ": " + detail);
}

std::vector<std::string> values(const json::Value& p, std::string_view field, bool emails) {
  std::vector<std::string> out;
  const json::Value* v = member(&p, field);
  const auto* arr = v ? v->as_array() : nullptr;
  if (!arr) return out;
  std::vector<const json::Value*> ordered;
  for (const auto& e : *arr) ordered.push_back(&e);
  // The sort is stable, so primary entries keep their listing order among themselves, and so do
  // the others. Only pointers move; the JSON values stay in place.
  std::stable_sort(ordered.begin(), ordered.end(), [](const json::Value* a, const json::Value* b) {
    return primary(*a) && !primary(*b);
  });
  for (const json::Value* e : ordered) {
    const auto* value = member(e, "value");
    if (!value || !value->as_string()) continue;
    std::optional<std::string> taken;
    if (emails) {
      taken = core::normalize_email(*value->as_string());
    } else if (auto t = core::trim_white_space(*value->as_string()); !t.empty()) {
      taken = std::string(t);
    }
    // Repeats are looked for after normalising or trimming, so two spellings of one address
    // collapse into one. The earlier entry stays, which keeps a primary value at the front.
    if (taken && std::find(out.begin(), out.end(), *taken) == out.end()) out.push_back(*taken);
  }
  return out;
}

Result<PersonOutcome, ProviderError> person(const json::Value& p) {
  auto resource = trimmed(member(&p, "resourceName"));
  if (!resource) return fail(ProviderError::remote("People API person without resourceName"));
  // Deletion is decided before the addresses are read: a deleted person may carry none and would
  // otherwise end as `Skipped`, losing the removal.
  if (is_true(at(p, {"metadata", "deleted"}))) {
    return PersonOutcome(person_outcome::Deleted{std::move(*resource)});
  }
  core::ProviderContact c;
  c.emails = values(p, "emailAddresses", true);
  if (c.emails.empty()) return PersonOutcome(person_outcome::Skipped{});
  c.provider_id = std::move(*resource);
  if (const json::Value* name = chosen(p, "names")) {
    c.display_name = trimmed(member(name, "displayName"));
    c.given_name = trimmed(member(name, "givenName"));
    c.family_name = trimmed(member(name, "familyName"));
  }
  if (const json::Value* org = chosen(p, "organizations")) {
    c.org = trimmed(member(org, "name"));
    c.title = trimmed(member(org, "title"));
  }
  if (const auto* photos = member(&p, "photos"); photos && photos->as_array()) {
    for (const auto& photo : *photos->as_array()) {
      const auto* url = member(&photo, "url");
      // Takes the first photo with a string URL that is not flagged as default; if there is none,
      // `photo_url` stays unset.
      if (!is_true(member(&photo, "default")) && url && url->as_string()) {
        c.photo_url = *url->as_string();
        break;
      }
    }
  }
  // Taken as it stands, neither trimmed nor dropped when empty, unlike the name fields.
  if (const auto* etag = member(&p, "etag"); etag && etag->as_string()) c.etag = *etag->as_string();
  c.phones = values(p, "phoneNumbers", false);
  return PersonOutcome(person_outcome::Contact{std::move(c)});
}

asio::awaitable<Result<core::ContactsSyncBatch, ProviderError>> PeopleSource::sync(
    std::optional<std::string> sync_token) const {
  std::optional<std::string> token;
  if (sync_token) {
    if (auto t = core::trim_white_space(*sync_token); !t.empty()) token = std::string(t);
  }
  core::ContactsSyncBatch batch;
  // Depends on the trimmed token: a blank one counts as none, so the read is a full one and its
  // URL carries no `syncToken`.
  batch.full = !token;
  std::optional<std::string> page_token;
  bool saw_sync_token = false;
  // `pages` is the number of the request being made. The limit is tested only once a page names a
  // successor, so a listing that ends exactly on page 200 succeeds, and a 201st request is never
  // sent.
  for (std::uint32_t pages = 1;; ++pages) {
    auto answer =
        co_await transport_->send(rest::gmail::HttpRequest::get(connections_url(token, page_token)));
    if (!answer) {
      if (answer.error().kind == rest::gmail::TransportError::Kind::Auth) {
        co_return fail(ProviderError::auth(std::move(answer.error().text)));
      }
      co_return fail(ProviderError::network(std::move(answer.error().text)));
    }
    if (answer->status < 200 || answer->status > 299) {
      co_return fail(map_status(answer->status, answer->body));
    }
    auto page = json::parse(answer->body);
    if (!page) co_return fail(ProviderError::remote("malformed People JSON: " + page.error().text()));
    if (const auto* people = member(&*page, "connections"); people && people->as_array()) {
      for (const auto& p : *people->as_array()) {
        auto outcome = person(p);
        if (!outcome) co_return fail(std::move(outcome.error()));
        if (auto* c = std::get_if<person_outcome::Contact>(&*outcome)) {
          batch.contacts.push_back(std::move(c->contact));
        } else if (auto* d = std::get_if<person_outcome::Deleted>(&*outcome)) {
          batch.removed.push_back(std::move(d->provider_id));
        }
      }
    }
    // Each token seen replaces the one before, whichever page it came on. The flag is separate
    // from the value because an empty token is accepted too.
    if (const auto* next = member(&*page, "nextSyncToken"); next && next->as_string()) {
      batch.cursor = *next->as_string();
      saw_sync_token = true;
    }
    const auto* next_page = member(&*page, "nextPageToken");
    if (next_page && next_page->as_string() && !next_page->as_string()->empty()) {
      if (pages >= kPeopleMaxPages) {
        co_return fail(ProviderError::network("People API pagination exceeded " +
                                              std::to_string(kPeopleMaxPages) +
                                              " pages (fail-closed)"));
      }
      page_token = *next_page->as_string();
      continue;
    }
    break;
  }
  // Without a cursor the caller could not ask for the changes after this read, so the contacts
  // gathered so far are refused as well.
  if (!saw_sync_token) {
    co_return fail(ProviderError::remote("People API returned no nextSyncToken on the final page"));
  }
  co_return batch;
}

}  // namespace orlin::sidecar
