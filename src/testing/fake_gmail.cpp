#include "testing/fake_gmail.h"

#include <algorithm>

#include "core/json_write.h"

namespace orlin::testing {

namespace {

std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos <= q.size()) {
    auto amp = q.find('&', pos);
    auto piece = q.substr(pos, amp == std::string_view::npos ? q.npos : amp - pos);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string key(piece.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : std::string(piece.substr(eq + 1));
      // Page tokens here are plain; percent-decoding is only needed for '%'.
      std::string decoded;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
          decoded.push_back(static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          decoded.push_back(value[i]);
        }
      }
      if (!out.contains(key)) out[key] = decoded;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// The number after a one-letter prefix ("p12"), if the token has that form.
std::optional<std::size_t> number_after(const std::string& token, char prefix) {
  if (token.size() < 2 || token[0] != prefix) return std::nullopt;
  std::size_t n = 0;
  for (std::size_t i = 1; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(token[i] - '0');
  }
  return n;
}

FakeGmail::Reply not_found() {
  return {
      404,
      R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})",
      std::nullopt};
}

}  // namespace

FakeGmail::FakeGmail(std::string user_prefix) : prefix_(std::move(user_prefix)) {}

FakeGmail::Reply FakeGmail::handle(std::string_view method, std::string_view target) {
  std::lock_guard lock(mutex_);
  if (!target.starts_with(prefix_)) return not_found();
  std::string_view rest = target.substr(prefix_.size());
  log_.emplace_back(rest);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (rest.starts_with(it->first)) {
      Reply r = std::move(it->second);
      faults_.erase(it);
      return r;
    }
  }
  if (method != "GET") return {405, R"({"error":{"code":405}})", std::nullopt};
  const auto q = rest.find('?');
  const std::string path(rest.substr(0, q));
  const auto query = parse_query(q == std::string_view::npos ? "" : rest.substr(q + 1));
  if (path == "/profile") return profile();
  if (path == "/labels") return labels();
  if (path == "/threads") return threads(query);
  if (path.starts_with("/threads/")) return thread(path.substr(9));
  if (path == "/history") return history(query);
  return not_found();
}

FakeGmail::Reply FakeGmail::profile() {
  std::string out;
  core::json::Writer w(out);
  w.begin_object();
  w.key("emailAddress").value("me@example.com");
  w.key("messagesTotal").value(static_cast<std::uint64_t>(messages_.size()));
  w.key("historyId").value(std::to_string(history_));
  w.end_object();
  return {200, out, std::nullopt};
}

FakeGmail::Reply FakeGmail::labels() {
  return {
      200,
      R"({"labels":[{"id":"INBOX","name":"INBOX","type":"system"},)"
      R"({"id":"SENT","name":"SENT","type":"system"},{"id":"UNREAD","name":"UNREAD","type":"system"},)"
      R"({"id":"Label_1","name":"Work","type":"user"}]})",
      std::nullopt};
}

FakeGmail::Reply FakeGmail::threads(const std::map<std::string, std::string>& query) {
  std::vector<std::string> live;
  for (auto it = thread_order_.rbegin(); it != thread_order_.rend(); ++it) {
    const bool has = std::any_of(messages_.begin(), messages_.end(),
                                 [&](const Msg& m) { return m.thread == *it && !m.deleted; });
    if (has) live.push_back(*it);
  }
  std::size_t max = list_page_size;
  if (auto it = query.find("maxResults"); it != query.end()) {
    auto n = number_after("m" + it->second, 'm');
    if (!n || *n == 0) return {400, R"({"error":{"code":400,"message":"Invalid maxResults"}})", {}};
    max = std::min<std::size_t>(max, *n);
  }
  std::size_t offset = 0;
  if (auto it = query.find("pageToken"); it != query.end()) {
    auto n = number_after(it->second, 'p');
    if (!n) return {400, R"({"error":{"code":400,"message":"Invalid pageToken"}})", {}};
    offset = *n;
  }
  std::string out;
  core::json::Writer w(out);
  w.begin_object();
  w.key("threads").begin_array();
  for (std::size_t i = offset; i < live.size() && i < offset + max; ++i) {
    w.begin_object().key("id").value(live[i]).key("historyId").value(std::to_string(history_));
    w.end_object();
  }
  w.end_array();
  if (offset + max < live.size()) w.key("nextPageToken").value("p" + std::to_string(offset + max));
  w.key("resultSizeEstimate").value(static_cast<std::uint64_t>(live.size()));
  w.end_object();
  return {200, out, std::nullopt};
}

FakeGmail::Reply FakeGmail::thread(const std::string& id) {
  std::string out;
  core::json::Writer w(out);
  bool any = false;
  w.begin_object().key("id").value(id).key("historyId").value(std::to_string(history_));
  w.key("messages").begin_array();
  for (const auto& m : messages_) {
    if (m.thread != id || m.deleted) continue;
    any = true;
    w.begin_object();
    w.key("id").value(m.id).key("threadId").value(m.thread);
    w.key("labelIds").begin_array();
    for (const auto& l : m.labels) w.value(l);
    w.end_array();
    w.key("snippet").value("snippet of " + m.subject);
    w.key("internalDate").value(std::to_string(m.internal_date));
    w.key("payload").begin_object().key("mimeType").value("text/plain");
    w.key("headers").begin_array();
    w.begin_object().key("name").value("From").key("value").value(m.from).end_object();
    w.begin_object().key("name").value("Subject").key("value").value(m.subject).end_object();
    w.end_array().end_object();
    w.end_object();
  }
  w.end_array().end_object();
  if (!any) return not_found();
  return {200, out, std::nullopt};
}

FakeGmail::Reply FakeGmail::history(const std::map<std::string, std::string>& query) {
  auto start_it = query.find("startHistoryId");
  if (start_it == query.end()) return {400, R"({"error":{"code":400}})", std::nullopt};
  auto start_n = number_after("h" + start_it->second, 'h');
  if (!start_n) return {400, R"({"error":{"code":400,"message":"Invalid startHistoryId"}})", {}};
  const std::uint64_t start = *start_n;
  if (start < expired_before_) return not_found();
  std::size_t skip = 0;
  if (auto it = query.find("pageToken"); it != query.end()) {
    auto n = number_after(it->second, 'h');
    if (!n) return {400, R"({"error":{"code":400,"message":"Invalid pageToken"}})", {}};
    skip = *n;
  }
  std::vector<const Record*> after;
  for (const auto& r : records_) {
    if (r.id > start) after.push_back(&r);
  }
  std::string out;
  core::json::Writer w(out);
  w.begin_object();
  w.key("history").begin_array();
  for (std::size_t i = skip; i < after.size() && i < skip + history_page_size; ++i) {
    const Record& r = *after[i];
    w.begin_object().key("id").value(std::to_string(r.id));
    w.key(r.kind).begin_array().begin_object();
    w.key("message").begin_object().key("id").value(r.message).key("threadId").value(r.thread);
    w.end_object().end_object().end_array().end_object();
  }
  w.end_array();
  if (skip + history_page_size < after.size()) {
    w.key("nextPageToken").value("h" + std::to_string(skip + history_page_size));
  }
  w.key("historyId").value(std::to_string(history_));
  w.end_object();
  return {200, out, std::nullopt};
}

std::string FakeGmail::add_message(const std::string& thread_id, const std::string& subject,
                                   const std::string& from, std::vector<std::string> labels) {
  std::lock_guard lock(mutex_);
  Msg m;
  m.id = "m" + std::to_string(next_id_++);
  m.thread = thread_id;
  m.subject = subject;
  m.from = from;
  m.labels = std::set<std::string>(labels.begin(), labels.end());
  m.internal_date = clock_ms_ += 1000;
  messages_.push_back(m);
  std::erase(thread_order_, thread_id);
  thread_order_.push_back(thread_id);
  records_.push_back({++history_, "messagesAdded", m.id, thread_id});
  return m.id;
}

void FakeGmail::relabel(const std::string& message_id, const std::vector<std::string>& add,
                        const std::vector<std::string>& remove) {
  std::lock_guard lock(mutex_);
  for (auto& m : messages_) {
    if (m.id != message_id) continue;
    for (const auto& l : add) m.labels.insert(l);
    for (const auto& l : remove) m.labels.erase(l);
    if (!add.empty()) records_.push_back({++history_, "labelsAdded", m.id, m.thread});
    if (!remove.empty()) records_.push_back({++history_, "labelsRemoved", m.id, m.thread});
  }
}

void FakeGmail::delete_message(const std::string& message_id) {
  std::lock_guard lock(mutex_);
  for (auto& m : messages_) {
    if (m.id != message_id || m.deleted) continue;
    m.deleted = true;
    records_.push_back({++history_, "messagesDeleted", m.id, m.thread});
  }
}

void FakeGmail::expire_history() {
  std::lock_guard lock(mutex_);
  expired_before_ = history_;
}

void FakeGmail::fail_next(std::string prefix, Reply reply) {
  std::lock_guard lock(mutex_);
  faults_.emplace_back(std::move(prefix), std::move(reply));
}

std::uint64_t FakeGmail::history_id() {
  std::lock_guard lock(mutex_);
  return history_;
}

std::vector<std::string> FakeGmail::live_threads() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> live;
  for (auto it = thread_order_.rbegin(); it != thread_order_.rend(); ++it) {
    const bool has = std::any_of(messages_.begin(), messages_.end(),
                                 [&](const Msg& m) { return m.thread == *it && !m.deleted; });
    if (has) live.push_back(*it);
  }
  return live;
}

std::vector<std::string> FakeGmail::messages_of(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& m : messages_) {
    if (m.thread == thread_id && !m.deleted) out.push_back(m.id);
  }
  return out;
}

std::size_t FakeGmail::requests_seen() {
  std::lock_guard lock(mutex_);
  return log_.size();
}

std::vector<std::string> FakeGmail::log() {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace orlin::testing

namespace orlin::testing {

FakeGmailService::FakeGmailService(FakeGmail& mailbox, const TestCert& leaf, std::string bearer,
                                   std::string address, std::uint16_t port)
    : mailbox_(mailbox), bearer_(std::move(bearer)) {
  service_ = std::make_unique<HttpsService>(
      leaf,
      [this](const HttpExchange& ex) {
        if (ex.header("Authorization") != "Bearer " + bearer_) {
          std::lock_guard lock(mutex_);
          ++unauthorised_;
          return ScriptedReply::json(
              401,
              R"({"error":{"code":401,"message":"Invalid Credentials","status":"UNAUTHENTICATED"}})");
        }
        auto reply = mailbox_.handle(ex.method, ex.target);
        std::vector<std::pair<std::string, std::string>> headers = {
            {"Content-Type", "application/json; charset=UTF-8"}};
        if (reply.retry_after) headers.emplace_back("Retry-After", *reply.retry_after);
        return ScriptedReply::http(reply.status, reply.body, headers);
      },
      std::move(address), port);
}

std::size_t FakeGmailService::unauthorised() {
  std::lock_guard lock(mutex_);
  return unauthorised_;
}

}  // namespace orlin::testing
