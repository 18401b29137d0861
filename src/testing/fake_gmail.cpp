/*
 * Answers Gmail API requests from mail, drafts and settings held in memory. FakeGmail::handle()
 * takes the lock, records the request, lets queued faults and scripts step in, and otherwise has
 * answer() route it to a handler that runs under that same lock. Changes to messages append a
 * record with the next history id, which is what the history listing replays; draft and settings
 * changes leave no record. Tests alter and inspect the same state through public methods that lock
 * for themselves. FakeGmailService puts a mailbox behind HTTPS, checking the bearer token and
 * applying its own connection-level faults before or after the mailbox has seen the request.
 */
#include "testing/fake_gmail.h"

#include <algorithm>

#include "core/json.h"
#include "core/json_write.h"

namespace orlin::testing {

namespace {

// Splits on `&` and then on the first `=`. Empty pieces are skipped and a piece without `=` gets
// an empty value; only values are percent-decoded, and `+` stays as it is. For example
// `maxResults=3&pageToken=p2` gives two entries, `3` and `p2`.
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
        // Two characters must follow the percent sign: `%41` becomes `A`, while a cut-off `%4` at
        // the end is kept literally.
        if (value[i] == '%' && i + 2 < value.size()) {
          decoded.push_back(static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          decoded.push_back(value[i]);
        }
      }
      // The first of several equal keys wins.
      if (!out.contains(key)) out[key] = decoded;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// The number after a one-letter prefix ("p12"), if the token has that form.
std::optional<std::size_t> number_after(const std::string& token, char prefix) {
  // A prefix alone is refused, so the result always comes from at least one digit. Callers holding
  // a bare number put a letter in front to use the same check: `25` is passed as `m25` and comes
  // back as 25, while `2x` or an empty value gives none.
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

// The URL-safe base64 alphabet; a character's position is its six-bit value, and both the encoder
// and the decoder below rely on that order.
constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Encodes three bytes into four characters and writes no `=` padding. One byte left over gives two
// characters and two bytes give three: `M` becomes `TQ` and `Ma` becomes `TWE`.
std::string b64url(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const auto n = (std::uint32_t(std::uint8_t(in[i])) << 16) |
                   (std::uint32_t(std::uint8_t(in[i + 1])) << 8) | std::uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kB64[(n >> k) & 63]);
  }
  if (i + 1 == in.size()) {
    const auto n = std::uint32_t(std::uint8_t(in[i])) << 16;
    out.push_back(kB64[(n >> 18) & 63]);
    out.push_back(kB64[(n >> 12) & 63]);
  } else if (i + 2 == in.size()) {
    const auto n =
        (std::uint32_t(std::uint8_t(in[i])) << 16) | (std::uint32_t(std::uint8_t(in[i + 1])) << 8);
    for (int k = 18; k >= 6; k -= 6) out.push_back(kB64[(n >> k) & 63]);
  }
  return out;
}

// Gathers six bits per character and emits a byte whenever eight are there. With `TWE` the second
// character makes 12 bits, giving `M` with 4 left; the third makes 10, giving `a`, and the last 2
// bits are dropped. A character outside the alphabet gives none, and that includes `=` padding.
std::optional<std::string> unb64url(std::string_view in) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const auto at = kB64.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The text goes into the JSON without escaping, so it must hold no quotes or backslashes; callers
// pass fixed phrases.
FakeGmail::Reply bad_request(std::string_view why) {
  return {400,
          R"({"error":{"code":400,"message":")" + std::string(why) +
              R"(","status":"INVALID_ARGUMENT"}})",
          {}};
}

// Null when `v` is not an object or lacks the key, so lookups can be chained with a plain check.
// The pointer leads into `v` and is good only as long as `v` is.
const core::json::Value* field(const core::json::Value& v, std::string_view key) {
  const auto* o = v.as_object();
  if (!o) return nullptr;
  for (const auto& m : *o) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// A missing key or a value that is not an array counts as an empty list, and elements that are not
// strings are passed over.
std::vector<std::string> strings_at(const core::json::Value& v, std::string_view key) {
  std::vector<std::string> out;
  const auto* a = field(v, key);
  if (!a || !a->as_array()) return out;
  for (const auto& e : *a->as_array()) {
    if (const auto* s = e.as_string()) out.push_back(*s);
  }
  return out;
}

// The value of the first header `name` (exact name match ignoring ASCII case) of a raw
// message's header block.
std::optional<std::string> raw_header(std::string_view raw, std::string_view name) {
  std::size_t at = 0;
  while (at < raw.size()) {
    auto eol = raw.find('\n', at);
    std::string_view line = raw.substr(at, eol == std::string_view::npos ? raw.npos : eol - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The empty line ends the headers, so text in the body that looks like a header is not found.
    // Lines may end in CRLF or in a bare newline.
    if (line.empty()) break;
    const auto colon = line.find(':');
    // Comparing lengths first keeps the loop within both strings and also rules out lines without
    // a colon.
    if (colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) {
        same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // Only the header's first line is returned; a folded continuation line is not joined to
        // it.
        return std::string(value);
      }
    }
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return std::nullopt;
}

}  // namespace

FakeGmail::FakeGmail(std::string user_prefix) : prefix_(std::move(user_prefix)) {}

FakeGmail::Reply FakeGmail::handle(std::string_view method, std::string_view target,
                                   std::string_view body) {
  std::lock_guard lock(mutex_);
  // Targets outside this user's prefix are turned away before they are logged, so they do not show
  // up in count(), log() or requests_seen().
  if (!target.starts_with(prefix_)) return not_found();
  std::string_view rest = target.substr(prefix_.size());
  log_.emplace_back(rest);
  // Kept in step with `log_`, one entry each per request; count() pairs the two by index.
  methods_.emplace_back(method);
  // The earliest queued fault whose prefix fits is used up by this request. It returns before
  // answer() runs, so the mailbox stays unchanged, though the request is already logged.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (rest.starts_with(it->first)) {
      Reply r = std::move(it->second);
      faults_.erase(it);
      return r;
    }
  }
  for (const auto& [prefix, script] : scripts_) {
    if (!rest.starts_with(prefix)) continue;
    // A script may decline by returning none; the next fitting script is then asked, and after the
    // last one the normal answer follows. Scripts are called with the mailbox lock held, so they
    // should work from their arguments and not call back into the locking methods.
    if (auto r = script(method, rest)) return *r;
  }
  // Looked up only once faults and scripts have let the request through; if one of them answers,
  // the entry stays queued for a later request.
  std::optional<Reply> replaced;
  for (auto it = after_faults_.begin(); it != after_faults_.end(); ++it) {
    if (rest.starts_with(it->first)) {
      replaced = std::move(it->second);
      after_faults_.erase(it);
      break;
    }
  }
  // The request is carried out even when its reply is about to be replaced. To the client it looks
  // like a failure although the change has been made, which is the case a retry has to cope with.
  Reply own = answer(method, rest, body);
  return replaced ? std::move(*replaced) : std::move(own);
}

FakeGmail::Reply FakeGmail::answer(std::string_view method, std::string_view rest,
                                   std::string_view body) {
  const auto q = rest.find('?');
  const std::string path(rest.substr(0, q));
  const auto query = parse_query(q == std::string_view::npos ? "" : rest.substr(q + 1));
  // Has to come before the general drafts route, which would otherwise take `send` for a draft id.
  if (path == "/drafts/send" && method == "POST") return send_draft(body);
  if (path == "/drafts" || path.starts_with("/drafts/")) return drafts(method, path, query, body);
  if (path.starts_with("/settings/")) return settings(method, path, body);
  if (method == "POST" && path.starts_with("/messages/") && path.ends_with("/modify")) {
    // Cuts the id out between the 10 characters of `/messages/` and the 7 of `/modify`:
    // `/messages/m3/modify` has 19 characters, which leaves 2, `m3`.
    return modify(path.substr(10, path.size() - 10 - 7), body);
  }
  // The routes below only read, so other methods are refused here once for all of them.
  if (method != "GET") return {405, R"({"error":{"code":405}})", std::nullopt};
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
  // Gmail sends its 64-bit ids as JSON strings, so history ids are written as text in the replies
  // here, while counts are plain numbers. A client can use this value as the start of a later
  // history request.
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

// Lists live threads newest first, one page at a time. With places live, emptied, live, live and a
// page size of 2, the first page takes places 0 and 2 and hands out `p3`; the next page starts at
// place 3 even if the thread at place 2 has been emptied since.
FakeGmail::Reply FakeGmail::threads(const std::map<std::string, std::string>& query) {
  // A page token is a place in the listing that threads deleted meanwhile do not move, as
  // Gmail's continuation tokens are: the position among every thread ever listed, newest
  // first, the emptied ones included.
  std::vector<std::pair<std::string, bool>> all;  // thread, whether it has messages
  for (auto it = thread_order_.rbegin(); it != thread_order_.rend(); ++it) {
    const bool has = std::any_of(messages_.begin(), messages_.end(),
                                 [&](const Msg& m) { return m.thread == *it && !m.deleted; });
    all.emplace_back(*it, has);
  }
  std::size_t live_count = 0;
  for (const auto& [id, has] : all) live_count += has ? 1 : 0;
  std::size_t max = list_page_size;
  if (auto it = query.find("maxResults"); it != query.end()) {
    auto n = number_after("m" + it->second, 'm');
    // Zero is refused along with text that is not a number. A larger request is cut to
    // `list_page_size` below.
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
  // A token past the end skips the loop and gives an empty page without a further token.
  std::size_t at = offset;
  for (std::size_t listed = 0; at < all.size() && listed < max; ++at) {
    // Emptied threads use up a place but do not count towards the page size.
    if (!all[at].second) continue;
    ++listed;
    w.begin_object().key("id").value(all[at].first);
    w.key("historyId").value(std::to_string(history_)).end_object();
  }
  w.end_array();
  bool more = false;
  // Looks ahead for a live thread, so that no token is given out when only emptied threads remain.
  for (std::size_t i = at; i < all.size() && !more; ++i) more = all[i].second;
  if (more) w.key("nextPageToken").value("p" + std::to_string(at));
  w.key("resultSizeEstimate").value(static_cast<std::uint64_t>(live_count));
  w.end_object();
  return {200, out, std::nullopt};
}

// Writes the reply while searching and throws it away if no live message belongs to the thread, so
// a thread whose messages were all deleted is not found, just like an unknown one. Messages appear
// in the order they were added.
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
    w.end_array();
    const std::string text = "Body of " + m.subject;
    // The size is that of the plain text, not of its encoded form: for the subject `Hi` the text
    // `Body of Hi` counts 10.
    w.key("body").begin_object().key("size").value(static_cast<std::uint64_t>(text.size()));
    w.key("data").value(b64url(text)).end_object();
    w.end_object();
    w.end_object();
  }
  w.end_array().end_object();
  if (!any) return not_found();
  return {200, out, std::nullopt};
}

// Lists the records after `startHistoryId`, not including it. The page token counts records
// already delivered from that start, so a client must repeat the same start on every page: with
// five records and a page size of 2 the tokens are `h2` and `h4`, and the third page has none.
FakeGmail::Reply FakeGmail::history(const std::map<std::string, std::string>& query) {
  auto start_it = query.find("startHistoryId");
  if (start_it == query.end()) return {400, R"({"error":{"code":400}})", std::nullopt};
  auto start_n = number_after("h" + start_it->second, 'h');
  if (!start_n) return {400, R"({"error":{"code":400,"message":"Invalid startHistoryId"}})", {}};
  const std::uint64_t start = *start_n;
  // The expiry mark itself is still accepted: after expire_history() at id 7, a start of 6 gets
  // 404, as Gmail answers for a history that is too old, and a start of 7 works.
  if (start < expired_before_) return not_found();
  std::size_t skip = 0;
  if (auto it = query.find("pageToken"); it != query.end()) {
    auto n = number_after(it->second, 'h');
    if (!n) return {400, R"({"error":{"code":400,"message":"Invalid pageToken"}})", {}};
    skip = *n;
  }
  // These pointers into `records_` hold because nothing adds a record while the lock is held for
  // this request.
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
    // The record's kind doubles as the JSON key, so whatever is stored there must be one of the
    // names a client looks for, such as `messagesAdded`.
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

// Changes labels on behalf of a client. The body is parsed before the message is looked up, so
// broken JSON gets 400 even for an unknown id; a deleted message is answered like an unknown one.
FakeGmail::Reply FakeGmail::modify(const std::string& message_id, std::string_view body) {
  auto parsed = core::json::parse(body);
  if (!parsed) return bad_request("Invalid JSON payload received.");
  const auto add = strings_at(*parsed, "addLabelIds");
  const auto remove = strings_at(*parsed, "removeLabelIds");
  for (auto& m : messages_) {
    if (m.id != message_id || m.deleted) continue;
    for (const auto& l : add) m.labels.insert(l);
    // Removal comes second, so a label named in both lists ends up removed.
    for (const auto& l : remove) m.labels.erase(l);
    // One record is written per list that is not empty, even if the labels were already as asked.
    // A request with both lists at history id 10 gives `labelsAdded` as 11 and `labelsRemoved` as
    // 12.
    if (!add.empty()) records_.push_back({++history_, "labelsAdded", m.id, m.thread});
    if (!remove.empty()) records_.push_back({++history_, "labelsRemoved", m.id, m.thread});
    std::string out;
    core::json::Writer w(out);
    w.begin_object().key("id").value(m.id).key("threadId").value(m.thread);
    w.key("labelIds").begin_array();
    for (const auto& l : m.labels) w.value(l);
    w.end_array().end_object();
    return {200, out, std::nullopt};
  }
  return not_found();
}

FakeGmail::Reply FakeGmail::drafts(std::string_view method, const std::string& path,
                                   const std::map<std::string, std::string>& query,
                                   std::string_view body) {
  // Writes one draft at the level of detail asked for. `raw` adds the encoded source, `metadata`
  // and `full` add the two named headers where present, and any other word, such as `list` or
  // `minimal`, gives the ids only.
  const auto draft_json = [](core::json::Writer& w, const Draft& d, std::string_view format) {
    w.begin_object().key("id").value(d.id).key("message").begin_object();
    w.key("id").value(d.message_id).key("threadId").value("draft-" + d.id);
    if (format == "raw") w.key("raw").value(b64url(d.raw));
    if (format == "metadata" || format == "full") {
      w.key("payload").begin_object().key("headers").begin_array();
      for (const char* name : {"X-Orlin-Draft-Id", "Subject"}) {
        if (auto v = raw_header(d.raw, name)) {
          w.begin_object().key("name").value(name).key("value").value(*v).end_object();
        }
      }
      w.end_array().end_object();
    }
    w.end_object().end_object();
  };
  // Broken JSON, a missing `message.raw` and text that does not decode all come back as none,
  // which both callers turn into the same 400.
  const auto raw_of = [&](std::string_view text) -> std::optional<std::string> {
    auto parsed = core::json::parse(text);
    if (!parsed) return std::nullopt;
    const auto* message = field(*parsed, "message");
    const auto* raw = message ? field(*message, "raw") : nullptr;
    if (!raw || !raw->as_string()) return std::nullopt;
    return unb64url(*raw->as_string());
  };
  std::string out;
  core::json::Writer w(out);
  if (path == "/drafts") {
    if (method == "GET") {
      w.begin_object().key("drafts").begin_array();
      for (const auto& d : drafts_) draft_json(w, d, "list");
      w.end_array().key("resultSizeEstimate").value(static_cast<std::uint64_t>(drafts_.size()));
      w.end_object();
      return {200, out, std::nullopt};
    }
    if (method != "POST") return {405, R"({"error":{"code":405}})", std::nullopt};
    auto raw = raw_of(body);
    if (!raw) return bad_request("Missing draft message");
    // Both ids come from one counter that only goes up, so a deleted draft's id is not given out
    // again. At 4 it gives `r4` and `dm4`.
    Draft d{"r" + std::to_string(next_draft_), "dm" + std::to_string(next_draft_), *raw};
    ++next_draft_;
    drafts_.push_back(d);
    draft_json(w, d, "minimal");
    return {200, out, std::nullopt};
  }
  const std::string id = path.substr(8);
  auto it =
      std::find_if(drafts_.begin(), drafts_.end(), [&](const Draft& d) { return d.id == id; });
  if (it == drafts_.end()) return not_found();
  if (method == "GET") {
    auto format = query.find("format");
    draft_json(w, *it, format == query.end() ? "full" : format->second);
    return {200, out, std::nullopt};
  }
  if (method == "PUT") {
    auto raw = raw_of(body);
    if (!raw) return bad_request("Missing draft message");
    // An update replaces the source only; the draft keeps its id, its message id and its place in
    // the list. The body was decoded first, so a bad one leaves the old source alone.
    it->raw = *raw;
    draft_json(w, *it, "minimal");
    return {200, out, std::nullopt};
  }
  if (method == "DELETE") {
    drafts_.erase(it);
    return {204, "", std::nullopt};
  }
  return {405, R"({"error":{"code":405}})", std::nullopt};
}

// Turns a draft into a sent message: it gets a new message id and a thread of its own, so `m7`
// lands in `sm7`, and it shows up in the thread listing and in the history like any other new
// mail.
FakeGmail::Reply FakeGmail::send_draft(std::string_view body) {
  auto parsed = core::json::parse(body);
  const auto* id = parsed ? field(*parsed, "id") : nullptr;
  if (!id || !id->as_string()) return bad_request("Invalid id value");
  auto it = std::find_if(drafts_.begin(), drafts_.end(),
                         [&](const Draft& d) { return d.id == *id->as_string(); });
  if (it == drafts_.end()) return not_found();
  Msg m;
  m.id = "m" + std::to_string(next_id_++);
  m.thread = "s" + m.id;
  m.subject = raw_header(it->raw, "Subject").value_or("");
  m.from = raw_header(it->raw, "From").value_or("");
  m.labels = {"SENT"};
  // The clock moves on one second per message, so later messages have strictly later dates without
  // depending on real time.
  m.internal_date = clock_ms_ += 1000;
  m.raw = it->raw;
  messages_.push_back(m);
  thread_order_.push_back(m.thread);
  records_.push_back({++history_, "messagesAdded", m.id, m.thread});
  // Copies the source before the erase below, which ends the life of what `it` points at. sent()
  // returns these copies in sending order.
  sent_.push_back(it->raw);
  drafts_.erase(it);
  std::string out;
  core::json::Writer w(out);
  w.begin_object().key("id").value(m.id).key("threadId").value(m.thread);
  w.key("labelIds").begin_array().value("SENT").end_array().end_object();
  return {200, out, std::nullopt};
}

FakeGmail::Reply FakeGmail::settings(std::string_view method, const std::string& path,
                                     std::string_view body) {
  if (path == "/settings/filters") {
    if (method == "GET") {
      std::string out = "{";
      // With no filters the reply is `{}` without the key, so clients must cope with its absence.
      if (!filters_.empty()) {
        out += R"("filter":[)";
        for (std::size_t i = 0; i < filters_.size(); ++i) {
          out += (i ? "," : "") + filters_[i].second;
        }
        out += "]";
      }
      return {200, out + "}", std::nullopt};
    }
    if (method != "POST") return {405, R"({"error":{"code":405}})", std::nullopt};
    auto parsed = core::json::parse(body);
    if (!parsed || !parsed->as_object()) return bad_request("Invalid filter");
    const std::string id = "ANe1Bm" + std::to_string(filters_.size() + 1);
    core::json::Value::Object stored;
    // The id goes in front of the members the client sent, and the whole is kept as text, so the
    // GET above can join the stored entries with commas.
    stored.push_back({"id", core::json::Value(id)});
    for (const auto& m : *parsed->as_object()) stored.push_back(m);
    filters_.emplace_back(id, core::json::to_text(core::json::Value(std::move(stored))));
    return {200, filters_.back().second, std::nullopt};
  }
  if (path.starts_with("/settings/filters/")) {
    const std::string id = path.substr(18);
    if (method != "DELETE") return {405, R"({"error":{"code":405}})", std::nullopt};
    auto before = filters_.size();
    // Erasing gives no error for an unknown id; the unchanged count is what reveals it.
    std::erase_if(filters_, [&](const auto& f) { return f.first == id; });
    if (before == filters_.size()) return not_found();
    return {204, "", std::nullopt};
  }
  if (path == "/settings/vacation") {
    if (method == "GET") return {200, vacation_, std::nullopt};
    if (method != "PUT") return {405, R"({"error":{"code":405}})", std::nullopt};
    auto parsed = core::json::parse(body);
    if (!parsed || !parsed->as_object()) return bad_request("Invalid vacation settings");
    // The body replaces the stored settings as a whole, with no merging, and later reads return
    // the same text. A body that is not a JSON object was refused above and leaves the old
    // settings in place.
    vacation_ = std::string(body);
    return {200, vacation_, std::nullopt};
  }
  if (path == "/settings/sendAs" && method == "GET") {
    return {200,
            R"({"sendAs":[{"sendAsEmail":"me@example.com","displayName":"Gmail User",)"
            R"("isDefault":true,"isPrimary":true,"verificationStatus":"accepted"}]})",
            std::nullopt};
  }
  return not_found();
}

// Returns a copy made under the lock, as the other accessors do, so a test can look at it while
// requests go on changing the mailbox.
std::vector<std::string> FakeGmail::sent() {
  std::lock_guard lock(mutex_);
  return sent_;
}

// Finds the draft by the `X-Orlin-Draft-Id` header in its source, not by the id used in request
// paths. If the new source lacks that header, a later call with the same id no longer finds the
// draft.
bool FakeGmail::edit_draft(const std::string& engine_draft_id, std::string raw) {
  std::lock_guard lock(mutex_);
  for (auto& d : drafts_) {
    if (raw_header(d.raw, "X-Orlin-Draft-Id") == engine_draft_id) {
      d.raw = std::move(raw);
      return true;
    }
  }
  return false;
}

std::vector<std::string> FakeGmail::drafts() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& d : drafts_) out.push_back(d.id);
  return out;
}

// The raw sources come in the same order as the ids from drafts(), provided nothing changes
// between the two calls.
std::vector<std::string> FakeGmail::draft_sources() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& d : drafts_) out.push_back(d.raw);
  return out;
}

// Also answers for a message that has been deleted, with the labels it had; an unknown id gives an
// empty set, the same as a message without labels.
std::set<std::string> FakeGmail::labels_of(const std::string& message_id) {
  std::lock_guard lock(mutex_);
  for (const auto& m : messages_) {
    if (m.id == message_id) return m.labels;
  }
  return {};
}

std::vector<std::string> FakeGmail::filters() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& f : filters_) out.push_back(f.second);
  return out;
}

std::string FakeGmail::vacation() {
  std::lock_guard lock(mutex_);
  return vacation_;
}

// Delivers a message as if it had arrived from outside, creating the thread if the id is new.
// Message ids share one counter with sent drafts, so the two cannot clash.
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
  // Moves the thread to the end, the newest place, without listing it twice. With the order a, b,
  // c, a message for a gives b, c, a, which listings show as a, c, b.
  std::erase(thread_order_, thread_id);
  thread_order_.push_back(thread_id);
  records_.push_back({++history_, "messagesAdded", m.id, thread_id});
  return m.id;
}

// Makes the same label changes and history records as a client's modify request, but without
// passing through handle(), so the request log and queued faults are untouched.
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
    // The message is only marked, so its thread keeps its place for page tokens already handed
    // out. Deleting it again does nothing and adds no second record.
    m.deleted = true;
    records_.push_back({++history_, "messagesDeleted", m.id, m.thread});
  }
}

// Queues a reply for one request only; the prefix is compared with the target after the user
// prefix has been cut off.
void FakeGmail::carry_out_then_answer(std::string prefix, Reply reply) {
  std::lock_guard lock(mutex_);
  after_faults_.emplace_back(std::move(prefix), std::move(reply));
}

// Unlike the queued faults, a script is not used up by answering; it goes on being asked for each
// fitting request that no fault has taken.
void FakeGmail::script(std::string prefix, Script script) {
  std::lock_guard lock(mutex_);
  scripts_.emplace_back(std::move(prefix), std::move(script));
}

// Counts by prefix, query strings included: `/threads` covers both `/threads?maxResults=3` and
// `/threads/t1`. Requests answered by a fault or a script are counted too.
std::size_t FakeGmail::count(std::string_view method, std::string_view prefix) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (std::size_t i = 0; i < log_.size(); ++i) {
    if (methods_[i] == method && log_[i].starts_with(prefix)) ++n;
  }
  return n;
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

// Gives the same threads in the same order as the client's listing, but without pages, so a test
// can compare the two.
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

// The mailbox is held by reference and must outlive the service. The token is stored before the
// HTTPS service is created, because the handler reads it as soon as requests arrive.
FakeGmailService::FakeGmailService(FakeGmail& mailbox, const TestCert& leaf, std::string bearer,
                                   std::string address, std::uint16_t port)
    : mailbox_(mailbox), bearer_(std::move(bearer)) {
  service_ = std::make_unique<HttpsService>(
      leaf,
      [this](const HttpExchange& ex) {
        // Checked before anything else, so a request with a wrong token uses up no queued entry
        // and does not reach the mailbox's log.
        if (ex.header("Authorization") != "Bearer " + bearer_) {
          std::lock_guard lock(mutex_);
          ++unauthorised_;
          return ScriptedReply::json(
              401,
              R"({"error":{"code":401,"message":"Invalid Credentials","status":"UNAUTHENTICATED"}})");
        }
        {
          std::lock_guard lock(mutex_);
          for (auto it = drops_.begin(); it != drops_.end(); ++it) {
            // Matches the text anywhere in the target, so it may be given with or without the user
            // prefix. The request ends here and the mailbox neither logs it nor carries it out.
            if (ex.target.find(*it) != std::string::npos) {
              drops_.erase(it);
              return ScriptedReply::close(true);
            }
          }
        }
        std::optional<ScriptedReply> on_wire;
        {
          std::lock_guard lock(mutex_);
          const std::string& user = mailbox_.prefix();
          for (auto it = wire_.begin(); it != wire_.end(); ++it) {
            // The method must be equal and the prefix must fit what follows the user prefix, the
            // same part the mailbox matches its own faults against.
            if (ex.method == it->method && ex.target.starts_with(user) &&
                std::string_view(ex.target).substr(user.size()).starts_with(it->prefix)) {
              on_wire = std::move(it->reply);
              wire_.erase(it);
              break;
            }
          }
        }
        // Runs without the service's own lock, and runs even if a wire reply was picked above: the
        // mailbox makes the change first, then the client gets the prepared reply instead of the
        // real one.
        auto reply = mailbox_.handle(ex.method, ex.target, ex.body);
        if (on_wire) return std::move(*on_wire);
        std::vector<std::pair<std::string, std::string>> headers = {
            {"Content-Type", "application/json; charset=UTF-8"}};
        if (reply.retry_after) headers.emplace_back("Retry-After", *reply.retry_after);
        return ScriptedReply::http(reply.status, reply.body, headers);
      },
      std::move(address), port);
}

// One entry affects one request, so dropping two in a row takes two calls.
void FakeGmailService::drop_next(std::string prefix) {
  std::lock_guard lock(mutex_);
  drops_.push_back(std::move(prefix));
}

void FakeGmailService::wire_next(std::string method, std::string prefix, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  wire_.push_back({std::move(method), std::move(prefix), std::move(reply)});
}

// Counts the requests refused for their token, which the mailbox's own counters do not include.
std::size_t FakeGmailService::unauthorised() {
  std::lock_guard lock(mutex_);
  return unauthorised_;
}

}  // namespace orlin::testing
