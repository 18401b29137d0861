// The fake Graph mailbox: routes of the Graph mail API that the backend's reads use.

#include "testing/fake_graph.h"

#include <algorithm>

#include "auth/codec.h"
#include "auth/url.h"
#include "core/json.h"

namespace orlin::testing {

namespace {

std::string q(std::string_view s) { return core::json::quote_debug(s); }

ScriptedReply json(std::string body) { return ScriptedReply::json(200, std::move(body)); }

ScriptedReply error(int status, std::string_view code) {
  return ScriptedReply::json(
      status, R"({"error":{"code":")" + std::string(code) + R"(","message":"fake Graph"}})");
}

std::map<std::string, std::string> query_of(const std::string& target) {
  const auto at = target.find('?');
  if (at == std::string::npos) return {};
  return auth::parse_query(std::string_view(target).substr(at + 1));
}

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

FakeGraph::FakeGraph() = default;

void FakeGraph::add_folder(std::string id, std::string display_name, std::string well_known) {
  std::lock_guard lock(mutex_);
  folders_.push_back({std::move(id), std::move(display_name), std::move(well_known)});
}

void FakeGraph::add_message(FakeGraphMessage m) {
  std::lock_guard lock(mutex_);
  m.version = ++counter_;
  std::erase_if(messages_, [&](const auto& x) { return x.id == m.id; });
  messages_.push_back(std::move(m));
}

void FakeGraph::remove_message(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (const auto& m : messages_) {
    if (m.id == id) removed_[id] = {m.folder_id, ++counter_};
  }
  std::erase_if(messages_, [&](const auto& x) { return x.id == id; });
}

std::string FakeGraph::folder_for(const std::string& key) const {
  for (const auto& f : folders_) {
    if (f.id == key) return f.id;
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (!f.well_known.empty() && f.well_known == lower) return f.id;
  }
  return {};
}

std::string FakeGraph::message_json(const FakeGraphMessage& m, bool with_attachments) const {
  std::string out = "{\"id\":" + q(m.id) + ",\"conversationId\":" + q(m.conversation_id) +
                    ",\"subject\":" + q(m.subject) + ",\"bodyPreview\":" + q(m.body.substr(0, 40)) +
                    ",\"from\":{\"emailAddress\":{\"address\":" + q(m.from) + "}}" +
                    ",\"isRead\":" + (m.is_read ? "true" : "false") +
                    ",\"hasAttachments\":" + (m.attachments.empty() ? "false" : "true") +
                    ",\"receivedDateTime\":" + q(m.received) +
                    ",\"body\":{\"contentType\":\"text\",\"content\":" + q(m.body) + "}";
  if (with_attachments) {
    out += ",\"attachments\":[";
    for (std::size_t i = 0; i < m.attachments.size(); ++i) {
      const auto& a = m.attachments[i];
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
  std::uint64_t since = 0;
  std::size_t offset = 0;
  // Skip tokens carry "since:offset" of the round they continue.
  if (auto it = query.find("$skiptoken"); it != query.end()) {
    const auto colon = it->second.find(':');
    since = std::stoull(it->second.substr(0, colon));
    offset = std::stoull(it->second.substr(colon + 1));
  } else if (auto d = query.find("$deltatoken"); d != query.end()) {
    since = std::stoull(d->second);
  }
  std::vector<std::string> items;
  for (const auto& m : messages_) {
    if (m.folder_id == folder && m.version > since) items.push_back(message_json(m, false));
  }
  for (const auto& [id, where] : removed_) {
    if (where.first == folder && where.second > since && since > 0) {
      items.push_back("{\"id\":" + q(id) + ",\"@removed\":{\"reason\":\"deleted\"}}");
    }
  }
  const std::string root = base + "/v1.0/me/mailFolders/" + folder + "/messages/delta";
  std::string value;
  for (std::size_t i = offset; i < std::min(items.size(), offset + page_size); ++i) {
    value += (value.empty() ? "" : ",") + items[i];
  }
  std::string out = "{\"value\":[" + value + "],";
  if (offset + page_size < items.size()) {
    out += "\"@odata.nextLink\":" +
           q(root + "?$skiptoken=" + std::to_string(since) + "%3A" +
             std::to_string(offset + page_size)) +
           "}";
  } else {
    out += "\"@odata.deltaLink\":" + q(root + "?$deltatoken=" + std::to_string(counter_)) + "}";
  }
  return json(out);
}

ScriptedReply FakeGraph::handle(const HttpExchange& request, const std::string& base,
                                const std::string& token) {
  if (request.header("Authorization") != "Bearer " + token)
    return error(401, "InvalidAuthenticationToken");
  std::lock_guard lock(mutex_);
  const std::string prefix = "/v1.0/me";
  if (!request.target.starts_with(prefix)) return error(404, "ErrorInvalidUser");
  const std::string target = request.target.substr(prefix.size());
  const std::string path = path_of(target);
  auto query = query_of(target);

  if (path == "/mailFolders/inbox") {
    const std::string id = folder_for("inbox");
    return id.empty() ? error(404, "ErrorItemNotFound") : json("{\"id\":" + q(id) + "}");
  }
  if (path == "/mailFolders") {
    std::string value;
    for (const auto& f : folders_) {
      value += std::string(value.empty() ? "" : ",") + "{\"id\":" + q(f.id) +
               ",\"displayName\":" + q(f.name) + ",\"childFolderCount\":0" +
               (f.well_known.empty() ? "" : ",\"wellKnownName\":" + q(f.well_known)) + "}";
    }
    return json("{\"value\":[" + value + "]}");
  }
  if (path.starts_with("/mailFolders/") && path.ends_with("/messages/delta")) {
    const std::string key = path.substr(13, path.size() - 13 - 15);
    const std::string folder = folder_for(auth::pct_decode(key));
    if (folder.empty()) return error(404, "ErrorItemNotFound");
    return delta(folder, target, base);
  }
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
    const std::string id = auth::pct_decode(rest.substr(0, slash));
    const auto it =
        std::find_if(messages_.begin(), messages_.end(), [&](const auto& m) { return m.id == id; });
    if (it == messages_.end()) return error(404, "ErrorItemNotFound");
    if (slash == std::string::npos) return json(message_json(*it, false));
    const std::string sub = rest.substr(slash);
    if (sub.starts_with("/attachments/")) {
      const std::string aid = auth::pct_decode(sub.substr(13));
      for (const auto& a : it->attachments) {
        if (a.id != aid) continue;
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

FakeGraphService::FakeGraphService(FakeGraph& mailbox, const TestCert& leaf, std::string token,
                                   std::uint16_t port) {
  auto base = std::make_shared<std::string>();
  service_ = std::make_unique<HttpsService>(
      leaf,
      [&mailbox, base, token](const HttpExchange& r) { return mailbox.handle(r, *base, token); },
      "127.0.0.1", port);
  *base = "https://127.0.0.1:" + std::to_string(service_->port());
}

}  // namespace orlin::testing
