// The fake Graph mailbox: routes of the Graph mail API that the backend's reads use.

#include "testing/fake_graph.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "auth/codec.h"
#include "auth/url.h"
#include "core/json.h"

namespace orlin::testing {

namespace {

// Callers put the result straight into a JSON body and add no quotes of their own, so it has to be
// a complete string literal with its quotes and escapes.
std::string q(std::string_view s) { return core::json::quote_debug(s); }

ScriptedReply json(std::string body) { return ScriptedReply::json(200, std::move(body)); }

// The code is put into the body as it stands, without q, so pass only plain text that needs no
// JSON escaping.
ScriptedReply error(int status, std::string_view code) {
  return ScriptedReply::json(
      status, R"({"error":{"code":")" + std::string(code) + R"(","message":"fake Graph"}})");
}

// A target without a query gives an empty map. delta writes the colons of its tokens as %3A and
// splits on ':' when they return, so it relies on parse_query decoding the values.
std::map<std::string, std::string> query_of(const std::string& target) {
  const auto at = target.find('?');
  if (at == std::string::npos) return {};
  return auth::parse_query(std::string_view(target).substr(at + 1));
}

// Without a '?', find gives npos and substr returns the whole target.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

FakeGraph::FakeGraph() = default;

// Give well_known in lower case, or empty for an ordinary folder: folder_for lowers the case of
// the key it is asked for, not of the stored name. Ids are not checked for duplicates; the first
// folder that matches wins.
void FakeGraph::add_folder(std::string id, std::string display_name, std::string well_known,
                           bool hidden) {
  std::lock_guard lock(mutex_);
  folders_.push_back({std::move(id), std::move(display_name), std::move(well_known), hidden});
}

// The id is the key: adding a message with an id already held replaces the old one and puts it
// last in listing order. The caller's version is overwritten with a fresh counter value, so the
// next delta round of its folder reports the message.
void FakeGraph::add_message(FakeGraphMessage m) {
  std::lock_guard lock(mutex_);
  m.version = ++counter_;
  std::erase_if(messages_, [&](const auto& x) { return x.id == m.id; });
  messages_.push_back(std::move(m));
}

void FakeGraph::add_category(std::string name) {
  std::lock_guard lock(mutex_);
  categories_.push_back(std::move(name));
}

// Returns a copy, which stays valid after the lock is released and does not follow later changes.
std::optional<FakeGraphMessage> FakeGraph::message(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto* m = find(id)) return *m;
  return std::nullopt;
}

std::vector<FakeGraphMessage> FakeGraph::messages_in(const std::string& folder_id) {
  std::lock_guard lock(mutex_);
  std::vector<FakeGraphMessage> out;
  for (const auto& m : messages_) {
    if (m.folder_id == folder_id) out.push_back(m);
  }
  return out;
}

std::map<std::string, int> FakeGraph::sends() {
  std::lock_guard lock(mutex_);
  return sends_;
}

// Sets how the next n sends fail, replacing what was set before. With deliver true the message is
// still sent and counted although the client sees a failure, which is how a test provokes a
// duplicate send.
void FakeGraph::fail_next_sends(int n, int status, bool deliver) {
  std::lock_guard lock(mutex_);
  failing_sends_ = n;
  failing_status_ = status;
  failing_deliver_ = deliver;
}

void FakeGraph::drop_next_sends(int n, bool deliver) {
  // A failing status of 0 stands for no answer at all.
  fail_next_sends(n, 0, deliver);
}

// The prefix is compared with the path after /v1.0/me and without its query, so "/messages" also
// covers "/messages/{id}/send". Each matching request uses up one of the n failures. Requests
// under /upload/ are answered before faults are looked at.
void FakeGraph::fail_next(std::string method, std::string prefix, int status, int n) {
  std::lock_guard lock(mutex_);
  faults_.push_back({std::move(method), std::move(prefix), status, n});
}

void FakeGraph::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// From now on a valid chunk that starts at this offset or later loses everything its session has
// received and gets a 500. With 100, a chunk at 0 is stored and the one at 100 sends the client
// back to 0. The setting is not used up by a reset.
void FakeGraph::reset_uploads_from(std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  reset_uploads_from_ = offset;
}

// Counts each request under /upload/, the refused ones included.
std::size_t FakeGraph::upload_requests() {
  std::lock_guard lock(mutex_);
  return upload_requests_;
}

// The caller must hold mutex_. The pointer leads into messages_, so it must not be used once a
// message has been added or erased.
FakeGraphMessage* FakeGraph::find(const std::string& id) {
  for (auto& m : messages_) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Call this after changing the message, with the folder it was in before. A move from A to B at
// counter 7 gives the message version 7 in B and leaves a removal with version 7 in A. Moving back
// at 8 makes A report the removal first and then the message, so a client reading in order ends up
// with it present.
void FakeGraph::touch(FakeGraphMessage& m, const std::string& old_folder) {
  m.version = ++counter_;
  if (old_folder != m.folder_id) removed_[{m.id, old_folder}] = m.version;
}

// The removal is recorded before the erase because the folder is read from the message itself. An
// unknown id changes nothing.
void FakeGraph::remove_message(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (const auto& m : messages_) {
    if (m.id == id) removed_[{id, m.folder_id}] = ++counter_;
  }
  std::erase_if(messages_, [&](const auto& x) { return x.id == id; });
}

// The folder id is stored as given, without the well-known name lookup that a move over HTTP gets.
// The old folder is copied first, as touch needs it after the field has been overwritten.
void FakeGraph::move_message(const std::string& id, const std::string& folder_id) {
  std::lock_guard lock(mutex_);
  if (auto* m = find(id)) {
    const std::string old = m->folder_id;
    m->folder_id = folder_id;
    touch(*m, old);
  }
}

// Passing the current folder to touch raises the version without recording a removal.
void FakeGraph::set_state(const std::string& id, bool is_read, bool flagged) {
  std::lock_guard lock(mutex_);
  if (auto* m = find(id)) {
    m->is_read = is_read;
    m->flagged = flagged;
    touch(*m, m->folder_id);
  }
}

// Raising the counter separates old links from new ones. If it stood at 7, links handed out so far
// carry at most 7 and now fall below the limit of 8, while the next link carries 8 or more and is
// accepted.
void FakeGraph::expire_delta_links() {
  std::lock_guard lock(mutex_);
  expired_before_ = ++counter_;
}

// Resolves a folder id, matched exactly, or a well-known name in any letter case, so "SentItems"
// finds "sentitems". Returns an empty string when nothing matches, which most routes turn into a
// 404. The caller must hold mutex_.
std::string FakeGraph::folder_for(const std::string& key) const {
  for (const auto& f : folders_) {
    if (f.id == key) return f.id;
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (!f.well_known.empty() && f.well_known == lower) return f.id;
  }
  return {};
}

// Builds the one message shape that all replies share. hasAttachments is filled in either way, but
// the attachment rows appear only when asked for, and even then without their bytes.
std::string FakeGraph::message_json(const FakeGraphMessage& m, bool with_attachments) const {
  std::string out = "{\"id\":" + q(m.id) + ",\"conversationId\":" + q(m.conversation_id) +
                    ",\"subject\":" + q(m.subject) + ",\"bodyPreview\":" + q(m.body.substr(0, 40)) +
                    ",\"from\":{\"emailAddress\":{\"address\":" + q(m.from) + "}}" +
                    ",\"isRead\":" + (m.is_read ? "true" : "false") +
                    ",\"hasAttachments\":" + (m.attachments.empty() ? "false" : "true") +
                    ",\"receivedDateTime\":" + q(m.received) +
                    (m.created.empty() ? std::string() : ",\"createdDateTime\":" + q(m.created)) +
                    ",\"body\":{\"contentType\":\"text\",\"content\":" + q(m.body) + "}" +
                    ",\"flag\":{\"flagStatus\":" + (m.flagged ? "\"flagged\"" : "\"notFlagged\"") +
                    "},\"isDraft\":" + (m.is_draft ? "true" : "false") +
                    ",\"parentFolderId\":" + q(m.folder_id);
  std::string categories;
  for (const auto& c : m.categories) categories += (categories.empty() ? "" : ",") + q(c);
  out += ",\"categories\":[" + categories + "]";
  std::string headers;
  for (const auto& [n, v] : m.headers) {
    headers += (headers.empty() ? "" : ",") + std::string("{\"name\":") + q(n) +
               ",\"value\":" + q(v) + "}";
  }
  out += ",\"internetMessageHeaders\":[" + headers + "]";
  if (with_attachments) {
    out += ",\"attachments\":[";
    for (std::size_t i = 0; i < m.attachments.size(); ++i) {
      const auto& a = m.attachments[i];
      // The separator is made a std::string first because two character pointers cannot be joined
      // with +.
      out += std::string(i ? "," : "") + "{\"id\":" + q(a.id) + ",\"name\":" + q(a.name) +
             ",\"contentType\":" + q(a.content_type) +
             ",\"size\":" + std::to_string(a.bytes.size()) + ",\"isInline\":false}";
    }
    out += "]";
  }
  return out + "}";
}

ScriptedReply FakeGraph::delta(const std::string& folder, const std::string& target,
                               const std::string& base) {
  auto query = query_of(target);
  // A round reports what changed after `since`, oldest change first; its pages go on after
  // the last change they delivered, so a change made while the round is read (a message
  // moved, deleted or added between pages) shifts nothing: a message touched again comes
  // again. Its delta link starts the next round at the round's own start, so what changed
  // while it was read is reported again there, removals included (a first round, from
  // nothing, reports none). Tokens carry "since:last:start:issued" and "start:issued",
  // `issued` being the change counter when the link was handed out.
  std::uint64_t since = 0;
  std::uint64_t last = 0;
  // A round that begins here, with or without a delta token, starts at the current counter. Later
  // pages take the start from their token instead, so the closing delta link still points to the
  // time of the first page.
  std::uint64_t start = counter_;
  std::optional<std::uint64_t> issued;
  // Splits a token at its colons into numbers: "0:2:3:3" gives 0, 2, 3, 3.
  const auto parts = [](const std::string& token) {
    std::vector<std::uint64_t> out;
    std::size_t at = 0;
    while (at <= token.size()) {
      const auto colon = token.find(':', at);
      out.push_back(std::stoull(token.substr(at, colon - at)));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    return out;
  };
  if (auto it = query.find("$skiptoken"); it != query.end()) {
    const auto p = parts(it->second);
    if (p.size() != 4) return error(400, "ErrorInvalidUrlQuery");
    since = p[0];
    last = p[1];
    start = p[2];
    issued = p[3];
  } else if (auto d = query.find("$deltatoken"); d != query.end()) {
    const auto p = parts(d->second);
    if (p.size() != 2) return error(400, "ErrorInvalidUrlQuery");
    since = p[0];
    issued = p[1];
  }
  // A first round carries no token, so issued is empty and it is never refused. This is how a
  // client recovers after a 410.
  if (issued && *issued < expired_before_) {
    return ScriptedReply::json(
        410, R"({"error":{"code":"SyncStateNotFound","message":"The sync state is gone."}})");
  }
  // With messages at versions 1, 2 and 3 and a page size of 2, the first page delivers 1 and 2 and
  // links to "0:2:3:3". The second page then looks after 2. If message 1 was touched meanwhile it
  // now has version 4, so that page delivers 3 and 4, and the delta link "3:4" makes the next
  // round report 4 once more.
  const std::uint64_t after = std::max(since, last);
  std::vector<std::pair<std::uint64_t, std::string>> items;
  for (const auto& m : messages_) {
    if (m.folder_id == folder && m.version > after)
      items.emplace_back(m.version, message_json(m, false));
  }
  for (const auto& [where, version] : removed_) {
    const auto& [id, from] = where;
    // The test is on since and not on after: later pages of a first round have after above zero
    // but must still leave removals out.
    if (from == folder && version > after && since > 0) {
      items.emplace_back(version, "{\"id\":" + q(id) + ",\"@removed\":{\"reason\":\"deleted\"}}");
    }
  }
  // Messages and removals were gathered separately and are merged by version here. Paging depends
  // on this order, as the next link carries only the version of the last item delivered.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string root = base + "/v1.0/me/mailFolders/" + folder + "/messages/delta";
  std::string value;
  const std::size_t n = std::min(items.size(), page_size);
  for (std::size_t i = 0; i < n; ++i) value += (value.empty() ? "" : ",") + items[i].second;
  std::string out = "{\"value\":[" + value + "],";
  // A next link is made from the last item delivered, so page_size must be at least 1. When
  // everything fits, or nothing changed, the page ends the round with a delta link.
  if (n < items.size()) {
    out += "\"@odata.nextLink\":" +
           q(root + "?$skiptoken=" + std::to_string(since) + "%3A" +
             std::to_string(items[n - 1].first) + "%3A" + std::to_string(start) + "%3A" +
             std::to_string(counter_)) +
           "}";
  } else {
    out += "\"@odata.deltaLink\":" +
           q(root + "?$deltatoken=" + std::to_string(start) + "%3A" + std::to_string(counter_)) +
           "}";
  }
  return json(out);
}

// Upload requests go first because they must come without a bearer token. After that come the
// token, the /v1.0/me prefix, planned faults, writes and finally the read routes. The lock is held
// from the faults on, so delta, write, upload and the lookups they use must not take it again.
ScriptedReply FakeGraph::handle(const HttpExchange& request, const std::string& base,
                                const std::string& token) {
  if (request.target.starts_with("/upload/")) {
    std::lock_guard lock(mutex_);
    return upload(request);
  }
  if (request.header("Authorization") != "Bearer " + token)
    return error(401, "InvalidAuthenticationToken");
  std::lock_guard lock(mutex_);
  const std::string prefix = "/v1.0/me";
  if (!request.target.starts_with(prefix)) return error(404, "ErrorInvalidUser");
  const std::string target = request.target.substr(prefix.size());
  const std::string path = path_of(target);
  auto query = query_of(target);
  // The first entry that matches and has failures left answers. A status of 503 carries
  // ServiceUnavailable, while one below 500, such as 403, carries ErrorAccessDenied. The entry
  // answers before the request is carried out, so a failed write changes nothing.
  for (auto& f : faults_) {
    if (f.left > 0 && f.method == request.method && path.starts_with(f.prefix)) {
      --f.left;
      return error(f.status, f.status >= 500 ? "ServiceUnavailable" : "ErrorAccessDenied");
    }
  }

  if (request.method != "GET") return write(request, path, base);
  if (path == "/outlook/masterCategories") {
    std::string value;
    for (const auto& c : categories_)
      value += std::string(value.empty() ? "" : ",") + "{\"displayName\":" + q(c) + "}";
    return json("{\"value\":[" + value + "]}");
  }
  // Must stand before the general folder listing, which matches this path too. Here $filter is
  // ignored and a missing drafts folder is not a 404.
  if (path == "/mailFolders/drafts/messages") {
    std::string value;
    for (const auto& m : messages_) {
      if (m.folder_id == folder_for("drafts"))
        value += (value.empty() ? "" : ",") + message_json(m, false);
    }
    return json("{\"value\":[" + value + "]}");
  }
  // 13 is the length of "/mailFolders/". The search for a further slash limits this route to a
  // single folder and leaves longer paths to the routes below.
  if (path.starts_with("/mailFolders/") && path.find('/', 13) == std::string::npos) {
    const std::string id = folder_for(auth::pct_decode(path.substr(13)));
    return id.empty() ? error(404, "ErrorItemNotFound") : json("{\"id\":" + q(id) + "}");
  }
  if (path == "/mailFolders") {
    std::string value;
    const bool with_hidden = query["includeHiddenFolders"] == "true";
    for (const auto& f : folders_) {
      if (f.hidden && !with_hidden) continue;
      // As Graph v1.0 lists folders: no well-known name (only the path resolves one).
      value += std::string(value.empty() ? "" : ",") + "{\"id\":" + q(f.id) +
               ",\"displayName\":" + q(f.name) +
               ",\"childFolderCount\":0,\"isHidden\":" + (f.hidden ? "true" : "false") + "}";
    }
    return json("{\"value\":[" + value + "]}");
  }
  if (path.starts_with("/mailFolders/") && path.ends_with("/messages/delta")) {
    // Cuts out the folder between the 13 characters of "/mailFolders/" and the 15 of
    // "/messages/delta": "/mailFolders/inbox/messages/delta" has 33, which leaves the 5 of
    // "inbox".
    const std::string key = path.substr(13, path.size() - 13 - 15);
    const std::string folder = folder_for(auth::pct_decode(key));
    if (folder.empty()) return error(404, "ErrorItemNotFound");
    return delta(folder, target, base);
  }
  // The first slash after the folder must be the one that begins "/messages", 9 characters from
  // the end, so paths with more segments do not match. The 22 below is 13 plus 9.
  if (path.starts_with("/mailFolders/") && path.ends_with("/messages") &&
      path.find('/', 13) == path.size() - 9) {
    const std::string folder = folder_for(auth::pct_decode(path.substr(13, path.size() - 22)));
    if (folder.empty()) return error(404, "ErrorItemNotFound");
    std::string conv;
    // Only the form conversationId eq '...' is understood; any other filter gets a 400 rather than
    // an unfiltered list. "conversationId eq 'c1'" has 22 characters, and taking off the 19 before
    // the value and the closing quote leaves "c1". An empty value lists the whole folder, as no
    // filter does.
    if (query.contains("$filter")) {
      const std::string filter = query["$filter"];
      const std::string head = "conversationId eq '";
      if (!filter.starts_with(head) || !filter.ends_with("'"))
        return error(400, "ErrorInvalidValueForFilter");
      conv = filter.substr(head.size(), filter.size() - head.size() - 1);
    }
    std::string value;
    for (const auto& m : messages_) {
      if (m.folder_id == folder && (conv.empty() || m.conversation_id == conv))
        value += (value.empty() ? "" : ",") + message_json(m, false);
    }
    return json("{\"value\":[" + value + "]}");
  }
  // Looks through all folders, so a conversation is found complete even when its messages are
  // spread out. The mere presence of $expand adds the attachment rows, whatever its value.
  if (path == "/messages" && query.contains("$filter")) {
    const std::string filter = query["$filter"];
    const std::string head = "conversationId eq '";
    if (!filter.starts_with(head) || !filter.ends_with("'"))
      return error(400, "ErrorInvalidValueForFilter");
    const std::string conv = filter.substr(head.size(), filter.size() - head.size() - 1);
    std::string value;
    for (const auto& m : messages_) {
      if (m.conversation_id == conv) {
        value += (value.empty() ? "" : ",") + message_json(m, query.contains("$expand"));
      }
    }
    return json("{\"value\":[" + value + "]}");
  }
  // One pair of surrounding quotes is dropped, then the term is sought as a case-sensitive
  // substring of subject or body. An empty term matches every message.
  if (path == "/messages" && query.contains("$search")) {
    std::string term = query["$search"];
    if (term.size() >= 2 && term.front() == '"' && term.back() == '"')
      term = term.substr(1, term.size() - 2);
    std::string value;
    for (const auto& m : messages_) {
      if (m.subject.find(term) != std::string::npos || m.body.find(term) != std::string::npos) {
        value += (value.empty() ? "" : ",") + message_json(m, false);
      }
    }
    return json("{\"value\":[" + value + "]}");
  }
  if (path.starts_with("/messages/")) {
    const std::string rest = path.substr(10);
    const auto slash = rest.find('/');
    // The slash is looked for before decoding, so an id that contains an encoded slash stays
    // whole.
    const std::string id = auth::pct_decode(rest.substr(0, slash));
    const auto it =
        std::find_if(messages_.begin(), messages_.end(), [&](const auto& m) { return m.id == id; });
    if (it == messages_.end()) return error(404, "ErrorItemNotFound");
    if (slash == std::string::npos) return json(message_json(*it, false));
    const std::string sub = rest.substr(slash);
    if (sub == "/attachments") {
      std::string value;
      for (const auto& a : it->attachments)
        value += std::string(value.empty() ? "" : ",") + "{\"id\":" + q(a.id) + "}";
      return json("{\"value\":[" + value + "]}");
    }
    if (sub.starts_with("/attachments/")) {
      std::string aid = auth::pct_decode(sub.substr(13));
      // The raw stream of a file attachment; a row asked with $select leaves the content out.
      const bool stream = aid.ends_with("/$value");
      if (stream) aid.resize(aid.size() - 7);
      for (const auto& a : it->attachments) {
        if (a.id != aid) continue;
        if (stream) return ScriptedReply::http(200, a.bytes);
        // Any $select gives this fixed set of fields; the list it names is not read.
        if (query.contains("$select")) {
          return json("{\"@odata.type\":\"#microsoft.graph.fileAttachment\",\"id\":" + q(a.id) +
                      ",\"name\":" + q(a.name) + ",\"contentType\":" + q(a.content_type) +
                      ",\"size\":" + std::to_string(a.bytes.size()) + "}");
        }
        return json("{\"@odata.type\":\"#microsoft.graph.fileAttachment\",\"id\":" + q(a.id) +
                    ",\"name\":" + q(a.name) + ",\"contentType\":" + q(a.content_type) +
                    ",\"contentBytes\":" + q(auth::base64_std_encode(auth::as_bytes(a.bytes))) +
                    "}");
      }
      return error(404, "ErrorItemNotFound");
    }
  }
  return error(400, "BadRequest");
}

// An upload session's URL is pre-authenticated: a request that brings a bearer token is
// refused, as the token must never travel to it. A chunk must start where the session
// stands; the last one stores the attachment on its message.
ScriptedReply FakeGraph::upload(const HttpExchange& request) {
  // Counted before any check, so refused requests show up in upload_requests as well.
  ++upload_requests_;
  if (request.header("Authorization")) return error(401, "InvalidAuthenticationToken");
  auto it = uploads_.find(path_of(request.target).substr(8));
  if (it == uploads_.end()) return error(404, "ErrorItemNotFound");
  UploadSession& s = it->second;
  // The next byte expected equals the number received: "0-" at the start, "100-" after a first
  // chunk of 100 bytes.
  const auto ranges = [&] {
    return R"({"expirationDateTime":"2030-01-01T00:00:00Z","nextExpectedRanges":[")" +
           std::to_string(s.received.size()) + "-\"]}";
  };
  if (request.method == "GET") return json(ranges());
  if (request.method != "PUT") return error(405, "ErrorInvalidRequest");
  // Content-Range: bytes {first}-{last}/{total}
  const std::string range = request.header("Content-Range").value_or("");
  std::uint64_t first = 0, last = 0, total = 0;
  const int read =
      std::sscanf(range.c_str(), "bytes %" SCNu64 "-%" SCNu64 "/%" SCNu64, &first, &last, &total);
  // The range must agree with the size given when the session was made and with the length of the
  // body: "bytes 0-99/250" needs a 100-byte body and a session of 250. last < first is tested
  // before the subtraction, which would wrap around on unsigned numbers.
  if (read != 3 || last < first || total != s.size || last - first + 1 != request.body.size()) {
    return error(400, "ErrorInvalidRequest");
  }
  // The session itself survives, so a GET on it afterwards answers "0-" and the client can start
  // again under the same URL.
  if (reset_uploads_from_ && first >= *reset_uploads_from_) {
    s.received.clear();
    return error(500, "ServiceUnavailable");
  }
  // A repeated or skipped chunk is refused without losing the bytes already stored.
  if (first != s.received.size()) return error(416, "ErrorInvalidRange");
  s.received += request.body;
  if (s.received.size() < s.size) return json(ranges());
  // The message is looked up again by id because it may have been moved or deleted while the
  // chunks came in.
  FakeGraphMessage* m = find(s.message_id);
  if (m == nullptr) return error(404, "ErrorItemNotFound");
  m->attachments.push_back(
      {"att" + std::to_string(next_id_++), s.name, s.content_type, std::move(s.received)});
  // Erased last, because s refers into this entry and its fields are used just above.
  uploads_.erase(it);
  return ScriptedReply::http(201, "");
}

// Handles every request that is not a GET. The caller holds mutex_ and has already checked the
// token and the planned faults.
ScriptedReply FakeGraph::write(const HttpExchange& request, const std::string& path,
                               const std::string& base) {
  // An empty body is read as an empty object, so requests such as DELETE and send need not carry
  // JSON.
  auto body = core::json::parse(request.body.empty() ? std::string("{}") : request.body);
  if (!body) return error(400, "ErrorInvalidRequest");
  // A missing key, a value that is not a string and a v that is not an object all give an empty
  // string, so callers cannot tell these from an empty value.
  auto text_at = [](const core::json::Value& v, std::string_view key) -> std::string {
    if (const auto* o = v.as_object()) {
      for (const auto& [k, x] : *o) {
        if (k == key && x.as_string()) return *x.as_string();
      }
    }
    return {};
  };
  // The pointer leads into the parsed body and is valid only as long as that body lives; null
  // means the key is absent.
  auto member_at = [](const core::json::Value& v,
                      std::string_view key) -> const core::json::Value* {
    if (const auto* o = v.as_object()) {
      for (const auto& [k, x] : *o) {
        if (k == key) return &x;
      }
    }
    return nullptr;
  };
  // Content that does not decode as base64 is stored as an empty attachment rather than refused.
  auto add_file = [&](FakeGraphMessage& m, const core::json::Value& a) {
    auto bytes = auth::base64_std_decode(text_at(a, "contentBytes"));
    FakeGraphAttachment att{"att" + std::to_string(next_id_++), text_at(a, "name"),
                            text_at(a, "contentType"),
                            bytes ? std::string(bytes->begin(), bytes->end()) : std::string()};
    m.attachments.push_back(std::move(att));
  };
  if (request.method == "POST" && path == "/messages") {
    FakeGraphMessage m;
    m.id = "draft" + std::to_string(next_id_++);
    m.conversation_id = "conv-" + m.id;
    m.folder_id = folder_for("drafts");
    m.subject = text_at(*body, "subject");
    if (const auto* b = member_at(*body, "body")) m.body = text_at(*b, "content");
    m.received = "2024-02-01T00:00:00Z";
    // Graph's creation times: each draft made a second after the one before.
    const int n = next_id_;
    const auto two = [](int v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
    m.created = "2024-02-01T" + two(n / 3600 % 24) + ":" + two(n / 60 % 60) + ":" + two(n % 60) + "Z";
    m.is_draft = true;
    m.is_read = true;
    // Only the address of the first recipient is kept.
    if (const auto* to = member_at(*body, "toRecipients");
        to && to->as_array() && !to->as_array()->empty()) {
      if (const auto* e = member_at(to->as_array()->front(), "emailAddress"))
        m.to = text_at(*e, "address");
    }
    if (const auto* hs = member_at(*body, "internetMessageHeaders"); hs && hs->as_array()) {
      for (const auto& h : *hs->as_array())
        m.headers.emplace_back(text_at(h, "name"), text_at(h, "value"));
    }
    if (const auto* as = member_at(*body, "attachments"); as && as->as_array()) {
      for (const auto& a : *as->as_array()) add_file(m, a);
    }
    m.version = ++counter_;
    // Built before the push_back, which moves the id out of m.
    const std::string answer = "{\"id\":" + q(m.id) + "}";
    messages_.push_back(std::move(m));
    return ScriptedReply::json(201, answer);
  }
  // Accepted without storing anything, whatever the method, so that clients which set these up can
  // go on.
  if (path == "/inferenceClassification/overrides" || path.starts_with("/mailFolders"))
    return ScriptedReply::json(201, "{}");
  if (!path.starts_with("/messages/")) return error(400, "BadRequest");
  const std::string rest = path.substr(10);
  const auto slash = rest.find('/');
  const std::string id = auth::pct_decode(rest.substr(0, slash));
  const std::string sub = slash == std::string::npos ? std::string() : rest.substr(slash);
  FakeGraphMessage* m = find(id);
  if (m == nullptr) return error(404, "ErrorItemNotFound");
  // Copied now because the branches below change folder_id before they call touch.
  const std::string old_folder = m->folder_id;
  if (request.method == "DELETE" && sub.empty()) {
    // The removal has to be noted while m is still valid; after the erase m must not be used.
    removed_[{id, m->folder_id}] = ++counter_;
    std::erase_if(messages_, [&](const auto& x) { return x.id == id; });
    return ScriptedReply::http(204, "");
  }
  // Fields missing from the body keep their value. A flag with any status other than "flagged"
  // clears it, and a categories array replaces the whole list. The version rises even when nothing
  // changed.
  if (request.method == "PATCH" && sub.empty()) {
    if (const auto* r = member_at(*body, "isRead"); r && std::get_if<bool>(&r->v))
      m->is_read = std::get<bool>(r->v);
    if (const auto* f = member_at(*body, "flag"))
      m->flagged = text_at(*f, "flagStatus") == "flagged";
    if (const auto* cs = member_at(*body, "categories"); cs && cs->as_array()) {
      m->categories.clear();
      for (const auto& c : *cs->as_array()) {
        if (c.as_string()) m->categories.push_back(*c.as_string());
      }
    }
    touch(*m, old_folder);
    return json(message_json(*m, false));
  }
  // The destination may be a folder id or a well-known name. The message keeps its id, and the
  // folder it leaves reports a removal in its next delta round.
  if (request.method == "POST" && sub == "/move") {
    const std::string to = folder_for(text_at(*body, "destinationId"));
    if (to.empty()) return error(404, "ErrorItemNotFound");
    m->folder_id = to;
    touch(*m, old_folder);
    return ScriptedReply::json(201, message_json(*m, false));
  }
  if (request.method == "POST" && sub == "/attachments/createUploadSession") {
    const auto* item = member_at(*body, "AttachmentItem");
    const auto* size = item ? member_at(*item, "size") : nullptr;
    if (!size || !std::get_if<std::uint64_t>(&size->v)) return error(400, "ErrorInvalidRequest");
    const std::string session = "s" + std::to_string(next_id_++);
    // Keeps the message id rather than a pointer, since messages_ may change before the last chunk
    // arrives. The key is the part of the upload URL after "/upload/".
    uploads_[session] = {id,
                         text_at(*item, "name"),
                         text_at(*item, "contentType"),
                         std::get<std::uint64_t>(size->v),
                         {}};
    return ScriptedReply::json(
        201, "{\"uploadUrl\":" + q(base + "/upload/" + session) +
                 R"(,"expirationDateTime":"2030-01-01T00:00:00Z","nextExpectedRanges":["0-"]})");
  }
  if (request.method == "POST" && sub == "/attachments") {
    add_file(*m, *body);
    return ScriptedReply::json(201, "{\"id\":" + q(m->attachments.back().id) + "}");
  }
  // After fail_next_sends(1, 503, true), the first send is counted and moves the message to the
  // sent folder but answers 503. A client that simply retries still finds the message by id and
  // sends it again, and sends() then shows 2. With deliver false the message stays a draft and
  // only the retry counts.
  if (request.method == "POST" && sub == "/send") {
    const bool failing = failing_sends_ > 0;
    if (failing) --failing_sends_;
    if (!failing || failing_deliver_) {
      ++sends_[id];
      m->folder_id = folder_for("sentitems");
      m->is_draft = false;
      touch(*m, old_folder);
    }
    if (failing && failing_status_ == 0) return ScriptedReply::close(true);
    if (failing) return error(failing_status_, "ServiceUnavailable");
    return ScriptedReply::http(202, "");
  }
  return error(400, "BadRequest");
}

FakeGraphService::FakeGraphService(FakeGraph& mailbox, const TestCert& leaf, std::string token,
                                   std::string address, std::uint16_t port,
                                   std::string public_base) {
  // The port is known only once the service exists, so the handler holds a copy of the base_
  // pointer and sees the text written through it below. No request should arrive before this
  // constructor has finished. The mailbox is captured by reference and must outlive the service.
  service_ = std::make_unique<HttpsService>(
      leaf,
      [&mailbox, base = base_, unauthorised = unauthorised_, token](const HttpExchange& r) {
        // The same test as in handle, which makes the actual 401; here the refusal is only
        // counted. Uploads are left out because they are meant to come without a token.
        if (!r.target.starts_with("/upload/") && r.header("Authorization") != "Bearer " + token)
          ++*unauthorised;
        return mailbox.handle(r, *base, token);
      },
      address, port);
  *base_ = public_base.empty() ? "https://" + address + ":" + std::to_string(service_->port())
                               : std::move(public_base);
}

}  // namespace orlin::testing
