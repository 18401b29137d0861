/*
 * Answers each request either from a scripted queue or by matching its method and path against one
 * map of message copies. Creating, attaching, uploading, sending and deleting change that map, and
 * the listing and the single-message reads render it back as JSON, so a later request sees what
 * earlier ones did. Chunks go to a separate map of sessions until the bytes received reach the
 * declared total, and only then does the attachment join its copy. The journal shares no state
 * with the server: a test sets up both and then inspects their public fields.
 */
#pragma once
// Fakes of the Graph draft tests: a Drafts folder with its messages, attachments, upload
// sessions and send endpoint behind the route of `test::RouteTransport`, and an in-memory
// send journal that records its calls and can be told to fail one of them.

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "auth/codec.h"
#include "graph/backend.h"
#include "graph/backend_test_support.h"
#include "graph/model.h"
#include "sending/send_journal.h"

namespace orlin::graph::test {

// The Drafts folder answer below spells this id out as a literal, so the two must change together;
// otherwise no copy's parentFolderId would equal the folder id the backend was given.
inline constexpr std::string_view kDraftsId = "DRAFTS";
// Session URLs built on this must pass validate_upload_session_url, so it has to stay https,
// without an '@', on a host that kUploadSessionDomains covers.
inline constexpr std::string_view kUploadBase = "https://outlook.office.com/api/up/";

struct DraftServer {
  struct Copy {
    std::optional<std::string> stamp;  // the stamp value, or none
    // None leaves the header out of the JSON, which draft_save_mark reads as an empty mark.
    std::optional<std::string> save_mark;
    std::optional<std::string> created;  // "createdDateTime", or none
    std::optional<std::string> expected_attachments;
    std::string folder = std::string(kDraftsId);
    std::optional<bool> is_draft = true;  // none: the record has no isDraft
    // False omits parentFolderId, which classify_fresh_draft answers with Unconfirmed unless the
    // stamp or isDraft has already ruled the copy out.
    bool folder_readable = true;
    std::vector<std::string> attachments;  // names
    // The create request's JSON as text; attachments added later do not change it.
    std::string created_body;
  };
  // Makes an unsent copy in Drafts. Without a creation time it counts as undated, so two such
  // copies of one draft make judge_stamped_copies answer Ambiguous.
  static Copy stamped_by(std::string draft_id, std::optional<std::string> created = {}) {
    Copy c;
    c.stamp = std::move(draft_id);
    c.created = std::move(created);
    return c;
  }
  // The server's clock: each copy made is a second younger than the one before.
  static std::string creation_time(int n) {
    // Pads to two digits so that every field has the width a timestamp needs: n = 61 gives
    // 2024-05-01T10:01:01Z.
    const auto two = [](int v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
    return "2024-05-01T" + two(10 + n / 3600) + ":" + two(n / 60 % 60) + ":" + two(n % 60) + "Z";
  }
  std::map<std::string, Copy> copies;
  int next_id = 1;
  std::size_t listing_page = 100;  // messages per listing page
  // Lets a test tell the two modes of stamped_copies apart: strict turns this 404 into an error,
  // the other mode into an empty list.
  bool listing_404 = false;
  // Answers to scripted requests, keyed by "METHOD path", taken in order before the model.
  std::map<std::string, std::deque<test::RouteTransport::Answer>> scripted;
  // Upload sessions: URL -> bytes received, and the ranges PUT.
  std::map<std::string, std::string> uploads;
  std::vector<std::string> content_ranges;
  // One entry per chunk, in step with content_ranges: true when the chunk carried a bearer, did
  // not ask to skip authentication, or had a Prefer header.
  std::vector<bool> chunk_had_bearer_or_prefer;
  // A status outside 200 to 299 leaves the copy an unsent draft in Drafts and adds nothing to
  // sent.
  std::uint16_t send_status = 202;
  std::vector<std::string> sent;     // Graph ids sent
  std::vector<std::string> deleted;  // Graph ids deleted

  static std::string method_name(rest::HttpMethod m) {
    switch (m) {
      case rest::HttpMethod::Get:
        return "GET";
      case rest::HttpMethod::Post:
        return "POST";
      case rest::HttpMethod::Patch:
        return "PATCH";
      case rest::HttpMethod::Delete:
        return "DELETE";
      case rest::HttpMethod::Put:
        return "PUT";
    }
    return "?";
  }

  // Each part after the first puts a comma before itself, so any subset of the three headers gives
  // a valid array and none gives []. Values are inserted without JSON escaping, so tests must keep
  // quotes and backslashes out of them.
  std::string headers_json(const Copy& c) const {
    std::string out;
    if (c.expected_attachments)
      out += R"({"name":"X-Orlin-Draft-Attachments","value":")" + *c.expected_attachments + "\"}";
    if (c.save_mark) {
      out += std::string(out.empty() ? "" : ",") + R"({"name":"X-Orlin-Draft-Save","value":")" +
             *c.save_mark + "\"}";
    }
    if (c.stamp) {
      out += std::string(out.empty() ? "" : ",") + R"({"name":"X-Orlin-Draft-Id","value":")" +
             *c.stamp + "\"}";
    }
    return "[" + out + "]";
  }

  // Absent fields are left out rather than written as null, which lets a test produce each of the
  // incomplete records that classify_fresh_draft has to judge.
  std::string record_json(const std::string& id, const Copy& c) const {
    std::string out = R"({"id":")" + id + R"(","internetMessageHeaders":)" + headers_json(c);
    if (c.is_draft) out += std::string(R"(,"isDraft":)") + (*c.is_draft ? "true" : "false");
    if (c.folder_readable) out += R"(,"parentFolderId":")" + c.folder + "\"";
    return out + "}";
  }

  test::RouteTransport::Answer operator()(const rest::graph::HttpRequest& r) {
    std::string root(kRoot);
    const std::string users = "https://graph.microsoft.com/v1.0/users/";
    // For a request on a named user the root runs to the slash after the user:
    // .../v1.0/users/bob/messages gives the path /messages. The routes below therefore serve both
    // kinds of root.
    if (r.url.starts_with(users)) root = r.url.substr(0, r.url.find('/', users.size()));
    const std::string path = r.url.starts_with(root) ? r.url.substr(root.size()) : r.url;
    const std::string key = method_name(r.method) + " " + path;
    // A used-up queue falls through to the model. A scripted answer does not touch the model: a
    // scripted 204 to a DELETE leaves the copy in place.
    if (auto it = scripted.find(key); it != scripted.end() && !it->second.empty()) {
      auto a = std::move(it->second.front());
      it->second.pop_front();
      return a;
    }
    if (r.url.starts_with(kUploadBase)) return upload(r);
    if (key == "GET /mailFolders/drafts?$select=id") return ok(R"({"id":"DRAFTS"})");
    // Must equal the URL that GraphBackend::stamped_copies builds, character for character; a
    // change to the query on one side alone ends in the 400 at the bottom.
    const std::string listing =
        "GET /mailFolders/drafts/messages?$select=id,createdDateTime,internetMessageHeaders&$top=100";
    if (key == listing || key.starts_with(listing + "&skip=")) {
      if (listing_404)
        return status(404, R"({"error":{"code":"ErrorItemNotFound","message":"gone"}})");
      std::size_t skip = 0;
      // The 6 is the length of "&skip=", so the number starts right after it.
      if (key.size() > listing.size()) skip = std::stoul(key.substr(listing.size() + 6));
      std::string value;
      std::size_t index = 0, shown = 0;
      bool more = false;
      for (const auto& [id, c] : copies) {
        // Copies in other folders are passed over before index counts, so skip is a position among
        // the Drafts copies only.
        if (c.folder != kDraftsId) continue;
        if (index++ < skip) continue;
        // Reaching another Drafts copy when the page is full proves there is a next page. With 3
        // copies and listing_page = 2, the first page ends with skip=2 and the second has no link.
        if (shown == listing_page) {
          more = true;
          break;
        }
        ++shown;
        value += std::string(value.empty() ? "" : ",") + R"({"id":")" + id + "\"" +
                 (c.created ? R"(,"createdDateTime":")" + *c.created + "\"" : std::string()) +
                 R"(,"internetMessageHeaders":)" + headers_json(c) + "}";
      }
      std::string out = R"({"value":[)" + value + "]";
      if (more) {
        // substr(4) drops "GET " so that the link is an absolute URL on the same root the request
        // used.
        out += R"(,"@odata.nextLink":")" + root + listing.substr(4) +
               "&skip=" + std::to_string(skip + listing_page) + "\"";
      }
      return ok(out + "}");
    }
    if (key == "POST /messages") {
      // The id and the creation time use the same number, so c1 is created at 10:00:01 and c2 at
      // 10:00:02. The body must be present, and each header needs a string name, because both are
      // dereferenced unchecked.
      const std::string id = "c" + std::to_string(next_id);
      Copy c;
      c.created = creation_time(next_id++);
      c.created_body = core::json::to_text(*r.json_body);
      if (const auto* hs = array_member(*r.json_body, "internetMessageHeaders")) {
        for (const auto& h : *hs) {
          if (*string_member(h, "name") == "X-Orlin-Draft-Id") c.stamp = *string_member(h, "value");
          if (*string_member(h, "name") == "X-Orlin-Draft-Save")
            c.save_mark = *string_member(h, "value");
          if (*string_member(h, "name") == "X-Orlin-Draft-Attachments")
            c.expected_attachments = *string_member(h, "value");
        }
      }
      if (const auto* as = array_member(*r.json_body, "attachments")) {
        for (const auto& a : *as) c.attachments.push_back(*string_member(a, "name"));
      }
      copies[id] = c;
      return status(201, R"({"id":")" + id + "\"}");
    }
    if (path.starts_with("/messages/")) {
      std::string rest = path.substr(10);
      // The id ends at the first '/' or '?', and is decoded only after that cut, so an encoded
      // slash inside an id does not split it.
      const std::string id = auth_decode(rest.substr(0, rest.find_first_of("/?")));
      const std::string tail = rest.substr(
          rest.find_first_of("/?") == std::string::npos ? rest.size() : rest.find_first_of("/?"));
      auto it = copies.find(id);
      if (it == copies.end()) return status(404, R"({"error":{"code":"ErrorItemNotFound"}})");
      Copy& c = it->second;
      if (r.method == rest::HttpMethod::Delete && tail.empty()) {
        deleted.push_back(id);
        // This ends the life of c, so nothing may read it afterwards; the id was copied out of the
        // path earlier.
        copies.erase(it);
        return status(204);
      }
      if (r.method == rest::HttpMethod::Get && tail.starts_with("?$select=id,isDraft"))
        return ok(record_json(id, c));
      if (r.method == rest::HttpMethod::Get && tail == "?$select=id,internetMessageHeaders")
        return ok(record_json(id, c));
      if (r.method == rest::HttpMethod::Get && tail == "/attachments?$select=id&$top=100") {
        std::string value;
        for (std::size_t i = 0; i < c.attachments.size(); ++i)
          value += std::string(i ? "," : "") + R"({"id":"a)" + std::to_string(i) + "\"}";
        return ok(R"({"value":[)" + value + "]}");
      }
      if (r.method == rest::HttpMethod::Post && tail == "/attachments") {
        c.attachments.push_back(*string_member(*r.json_body, "name"));
        return status(201, R"({"id":"att"})");
      }
      if (r.method == rest::HttpMethod::Post && tail == "/attachments/createUploadSession") {
        const auto* item = member(*r.json_body, "AttachmentItem");
        const std::string url = std::string(kUploadBase) + id + "/" + *string_member(*item, "name");
        // Indexing alone creates the empty entry by which upload() knows the URL. Opening a
        // session again for the same message and name keeps the bytes already received.
        uploads[url];
        return status(201, R"({"uploadUrl":")" + url + "\"}");
      }
      if (r.method == rest::HttpMethod::Post && tail == "/send") {
        if (send_status >= 200 && send_status <= 299) {
          sent.push_back(id);
          c.folder = "SENT";
          c.is_draft = false;
        }
        return status(send_status);
      }
    }
    return status(400, R"({"error":{"code":"BadRequest","message":"unrouted"}})");
  }

  test::RouteTransport::Answer upload(const rest::graph::HttpRequest& r) {
    auto it = uploads.find(r.url);
    if (it == uploads.end()) return status(404);
    // The answer names the next missing byte: after 4 bytes it is "4-", which
    // parse_next_expected_start reads as 4.
    if (r.method == rest::HttpMethod::Get)
      return ok(R"({"nextExpectedRanges":[")" + std::to_string(it->second.size()) + "-\"]}");
    bool extra = r.bearer.has_value() || !r.skip_auth;
    std::string range;
    for (const auto& [n, v] : r.headers) {
      if (n == "Prefer") extra = true;
      if (n == "Content-Range") range = v;
    }
    chunk_had_bearer_or_prefer.push_back(extra);
    content_ranges.push_back(range);
    // Bytes are appended in order of arrival; the range's start is recorded but not compared with
    // what is already there.
    it->second += r.raw_body.value_or(std::string());
    // The upload is complete: the attachment joins its message.
    const std::string rest = r.url.substr(kUploadBase.size());
    const std::string id = rest.substr(0, rest.find('/'));
    // From "bytes 0-3/10" this takes "10", so 4 stored bytes do not complete the upload. Without a
    // Content-Range the total is empty and never matches.
    const std::string total = range.substr(range.find('/') + 1);
    if (std::to_string(it->second.size()) == total && copies.contains(id))
      copies[id].attachments.push_back(rest.substr(rest.find('/') + 1));
    return status(200, "{}");
  }

  static std::string auth_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // An escape needs two characters after the '%', so a cut-off "%2" at the end is copied as it
      // is, while "%2F" becomes a slash.
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  std::vector<std::string> stamped(const std::string& draft_id) const {
    std::vector<std::string> out;
    for (const auto& [id, c] : copies) {
      // An absent stamp equals no draft id, and sent copies drop out because sending changes their
      // folder.
      if (c.stamp == draft_id && c.folder == kDraftsId) out.push_back(id);
    }
    return out;
  }
};

// A journal in memory with the store's record states.
class MemoryJournal final : public sending::SendJournal {
 public:
  // The two fields span the four states: neither set is Submitted, retained alone Accepted, filed
  // alone Filed, both FiledRetained.
  struct Record {
    std::optional<std::string> retained;
    bool filed = false;
  };
  std::map<std::string, Record> records;
  std::vector<std::string> calls;
  // Checked after the call is logged and before the record changes, so a failed operation shows up
  // in calls but leaves records as they were. lookup, filing_failed and pending do not consult it.
  std::string fail_op;  // an operation name that answers an error

  std::optional<sending::SendRecordState> state(const std::string& d) const {
    auto it = records.find(d);
    if (it == records.end()) return std::nullopt;
    const Record& r = it->second;
    if (r.filed)
      return r.retained ? sending::SendRecordState::FiledRetained : sending::SendRecordState::Filed;
    return r.retained ? sending::SendRecordState::Accepted : sending::SendRecordState::Submitted;
  }

  template <class T>
  using J = boost::asio::awaitable<sending::JournalResult<T>>;

  J<std::optional<sending::SendRecordState>> lookup(std::string d) override {
    calls.push_back("lookup " + d);
    co_return state(d);
  }
  J<std::optional<sending::SendRecordState>> record_intent(std::string d,
                                                           std::optional<std::string>) override {
    calls.push_back("record_intent " + d);
    if (fail_op == "record_intent") co_return fail(std::string("disk full"));
    // An existing record is reported and left unchanged; the empty answer below means that this
    // call created the record.
    if (auto s = state(d)) co_return s;
    records[d] = Record{};
    co_return std::optional<sending::SendRecordState>();
  }
  J<void> release(std::string d) override {
    calls.push_back("release " + d);
    if (fail_op == "release") co_return fail(std::string("disk full"));
    // With the record gone, a later record_intent for the same id starts afresh.
    records.erase(d);
    co_return sending::JournalResult<void>{};
  }
  J<void> accepted(std::string d, std::string ref) override {
    calls.push_back("accepted " + d + " " + ref);
    if (fail_op == "accepted") co_return fail(std::string("disk full"));
    records[d].retained = ref;
    co_return sending::JournalResult<void>{};
  }
  J<void> filed(std::string d, std::optional<std::string>) override {
    calls.push_back("filed " + d);
    if (fail_op == "filed") co_return fail(std::string("disk full"));
    // Keeps retained, so an accepted send becomes FiledRetained until draft_purged clears the
    // reference and leaves Filed.
    records[d].filed = true;
    co_return sending::JournalResult<void>{};
  }
  J<void> filing_failed(std::string d) override {
    calls.push_back("filing_failed " + d);
    co_return sending::JournalResult<void>{};
  }
  J<void> draft_purged(std::string d) override {
    calls.push_back("draft_purged " + d);
    if (fail_op == "draft_purged") co_return fail(std::string("disk full"));
    records[d].retained.reset();
    co_return sending::JournalResult<void>{};
  }
  J<std::vector<sending::PendingSend>> pending() override {
    co_return std::vector<sending::PendingSend>{};
  }
};

// A draft as the engine keeps it: a text body and the given attachments.
inline std::string draft_rfc822(
    const std::vector<std::pair<std::string, std::string>>& files = {}) {
  // The text part is written even without files. Lines end in CRLF as mail requires, and the
  // closing delimiter is added on return.
  std::string out =
      "To: bob@example.org\r\nSubject: Plan\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
      "Content-Type: text/plain\r\n\r\nSee attached.\r\n";
  for (const auto& [name, bytes] : files) {
    // Base64 lets a file hold any bytes, including a line that looks like the boundary, since its
    // alphabet has no '-'.
    out +=
        "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=\"" +
        name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        auth::base64_std_encode(auth::as_bytes(bytes)) + "\r\n";
  }
  return out + "--B--\r\n";
}

}  // namespace orlin::graph::test
