// Reads of conversations, attachments, raw sources and searches, with the step down to
// plainer projections when Graph refuses a rich $select or $expand.

#include <array>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/provider/attachment_cap.h"
#include "core/text.h"
#include "graph/backend.h"
#include "graph/model.h"

namespace orlin::graph {

using core::ProviderError;
using core::json::Value;
using rest::HttpMethod;
using rest::graph::HttpRequest;

namespace {

// Counts the first page too, so at most 49 next links are followed. At the 50 rows a page asked
// for by $top, that is 2,500 messages; a thread with a link beyond that fails instead of coming
// back cut short.
constexpr std::size_t kMaxConversationPages = 50;
// Bounds the single-row reads one message may cost in ensure_attachment_metadata. A failed read
// uses up one of the ten; a skipped row does not.
constexpr std::size_t kMaxRowFetches = 10;
// Inclusive: a row of 1,048,576 bytes is still read alone, one of 1,048,577 is not. A single-row
// read has no $select, so its answer may carry the attachment's content as well.
constexpr std::uint64_t kRowFetchSizeLimit = 1'048'576;

// Ids that cannot stand as a URL path segment. Dots need no percent-encoding, so "." and ".."
// would be read as steps in the path, and an empty id would leave "//" and name no row.
bool is_dot_id(std::string_view id) { return id.empty() || id == "." || id == ".."; }

// The word tells which form was being asked when Graph failed: "expand" or "selected" for message
// reads, "cast" or "base" for attachment listings.
void attachment_meta_line(std::string_view word, std::string_view id, const ProviderError& e) {
  log_line(LogComponent::Graph, "attachment-meta: " + std::string(word) +
                                    " message_id=" + std::string(id) + " error=" + e.text());
}

// Strict about type: an absent key, a null, a number 1 or a string "true" counts as false.
bool bool_true(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  const bool* b = m ? std::get_if<bool>(&m->v) : nullptr;
  return b && *b;
}

// The pointer leads into the object's own storage, so adding or erasing members of that object may
// leave it dangling. With duplicate keys the first one is found; a value that is not an object
// gives null.
Value* mutable_member(Value& v, std::string_view key) {
  auto* obj = std::get_if<Value::Object>(&v.v);
  if (!obj) return nullptr;
  for (auto& m : *obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Overwrites in place where the key exists, so the object gains no second member of that name, and
// appends otherwise. A value that is not an object is left as it is.
void set_member(Value& v, std::string key, Value value) {
  auto* obj = std::get_if<Value::Object>(&v.v);
  if (!obj) return;
  if (Value* existing = mutable_member(v, key)) {
    *existing = std::move(value);
    return;
  }
  obj->push_back(core::json::Member{std::move(key), std::move(value)});
}

// Erases duplicates of the key as well, so no later lookup can find a second member behind the
// first.
void remove_member(Value& v, std::string_view key) {
  auto* obj = std::get_if<Value::Object>(&v.v);
  if (!obj) return;
  std::erase_if(*obj, [&](const core::json::Member& m) { return m.key == key; });
}

// Keeps a header value on one line: a line break inside a subject would otherwise begin a new
// header or end the header block. "Re:\r\n hi" becomes "Re: hi".
std::string strip_crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

// Text that is not Base64 becomes a Remote error, so the caller cannot mistake broken content for
// an empty file.
Result<std::vector<std::uint8_t>, ProviderError> decode_content(const std::string& text) {
  auto bytes = decode_base64(text);
  if (!bytes) return fail(ProviderError::remote("attachment base64 decode failed"));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace

// Takes what follows the last dot: "#microsoft.graph.fileAttachment" gives "fileAttachment", and a
// type without a dot is returned whole. No type gives an empty string, which fetch_attachment then
// handles as a file. Letter case is kept, so callers compare without regard to it.
std::string graph_attachment_kind(const Value& attachment) {
  const std::string* type = string_member(attachment, "@odata.type");
  if (!type) return {};
  const auto dot = type->rfind('.');
  return dot == std::string::npos ? *type : type->substr(dot + 1);
}

// Turns an attached message into MIME bytes. Content the server supplied is decoded and returned;
// otherwise a small message is built from the expanded item's sender, To recipients, subject,
// message id and body. A field the item lacks leaves its header out.
Result<std::vector<std::uint8_t>, ProviderError> mime_from_item_attachment(
    const Value& attachment) {
  if (const std::string* content = string_member(attachment, "contentBytes")) {
    return decode_content(*content);
  }
  const Value* item = member(attachment, "item");
  if (!item) {
    return fail(ProviderError::not_found("itemAttachment expand returned no embedded item"));
  }
  std::string text;
  if (auto from = graph_email_header(member(*item, "from"))) text += "From: " + *from + "\r\n";
  if (const auto* to = array_member(*item, "toRecipients")) {
    std::string joined;
    for (const auto& r : *to) {
      // A recipient that yields no header text is skipped before the separator is chosen, so it
      // leaves no stray comma: "b@x" followed by an empty address gives "To: b@x".
      if (auto h = graph_email_header(&r)) joined += (joined.empty() ? "" : ", ") + *h;
    }
    if (!joined.empty()) text += "To: " + joined + "\r\n";
  }
  if (const std::string* s = string_member(*item, "subject")) {
    text += "Subject: " + strip_crlf(*s) + "\r\n";
  }
  if (const std::string* s = string_member(*item, "internetMessageId")) {
    text += "Message-ID: " + strip_crlf(*s) + "\r\n";
  }
  const Value* body = member(*item, "body");
  const std::string* type = body ? string_member(*body, "contentType") : nullptr;
  // Whatever is not "html" in some letter case, an absent body or type included, is declared as
  // plain text.
  const bool html = type && type->size() == 4 && core::equals_ascii_ci(*type, "html");
  text += "MIME-Version: 1.0\r\n";
  // The second line break makes the blank line that ends the headers. It is written even when
  // there is no body, so the result still parses as a message.
  text += std::string("Content-Type: ") +
          (html ? "text/html; charset=utf-8" : "text/plain; charset=utf-8") + "\r\n\r\n";
  if (const std::string* content = body ? string_member(*body, "content") : nullptr)
    text += *content;
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Tries the forms from richest to plainest and returns the first answer. The shared level
// remembers refusals across reads, so later reads start at the form Graph is known to take. From
// level 0, a rejected expand and a rejected select cost three requests and leave the level at 2;
// the next read sends one.
core::ProviderOp<Value> GraphBackend::get_with_step_down(std::array<std::string, 3> forms,
                                                         std::string id,
                                                         bool stop_on_invalid_filter) {
  // This read walks its own copy of the level, so another read raising the shared one meanwhile
  // does not make it skip a form.
  std::uint8_t local = message_projection_level_.load();
  for (;;) {
    auto answer = co_await get_json(forms[std::min<std::uint8_t>(local, 2)]);
    if (answer) co_return std::move(*answer);
    ProviderError e = std::move(answer).error();
    // The forms of a conversation read share one filter, so a plainer projection would be refused
    // for the same reason. The error goes back at once, and the caller reads the message by id
    // instead.
    if (stop_on_invalid_filter && is_invalid_conversation_filter(e)) co_return fail(std::move(e));
    // A plainer projection is tried for Remote errors alone; a NotFound, for one, is returned as
    // it is. At level 2 no plainer form is left.
    if (e.kind() != ProviderError::Kind::Remote || local >= 2) co_return fail(std::move(e));
    // Other Remote errors, such as a 409, still step this read down but leave the shared level
    // alone, so a passing failure does not cost later reads their richer projection.
    if (is_projection_rejection(e)) {
      std::uint8_t expected = local;
      // The exchange succeeds just when the shared level is still the one refused here. If two
      // reads are refused at level 0, the first moves it to 1 and logs; the second finds 1, writes
      // no line and steps down its own copy alone.
      if (message_projection_level_.compare_exchange_strong(expected, local + 1)) {
        attachment_meta_line(local == 0 ? "expand" : "selected", id, e);
      }
    }
    ++local;
  }
}

// Completes a message with its attachment rows when the message read did not bring them. It has no
// error to return: a failed listing is logged and the message comes back without rows, so a thread
// can still be read when its attachments cannot be listed.
boost::asio::awaitable<Value> GraphBackend::ensure_attachment_metadata(Value message) {
  // Graph leaves hasAttachments false when a message's attachments are inline ones, so a cid
  // reference in the HTML asks for the listing too.
  const bool wanted = bool_true(message, "hasAttachments") || html_references_cid(message);
  if (attachments_already_populated(message)) {
    normalize_attachments_field(message);
    co_return message;
  }
  const std::string* raw_id = string_member(message, "id");
  if (!wanted || !raw_id || is_dot_id(*raw_id)) co_return message;
  // raw_id points into message, which is edited further down; the copy serves the requests and log
  // lines whatever happens to the message.
  const std::string id = *raw_id;
  // Once some read has had the cast select refused, later listings begin with the base select and
  // save the failing request.
  bool base = attachment_projection_refused_.load();
  auto listing = [&](bool use_base) {
    return "/messages/" + url_encode(id) + "/attachments?$select=" +
           url_encode(use_base ? kAttachmentSelectBase : kAttachmentSelectCast);
  };
  auto answer = co_await get_json(listing(base));
  // Any Remote failure of the cast listing is retried once with the base select, but just a
  // projection rejection sets the shared flag. A NotFound is not retried.
  if (!answer && answer.error().kind() == ProviderError::Kind::Remote && !base) {
    if (is_projection_rejection(answer.error())) {
      bool expected = false;
      if (attachment_projection_refused_.compare_exchange_strong(expected, true)) {
        attachment_meta_line("cast", id, answer.error());
      }
    }
    // From here on base also decides the word in the log and whether rows are completed one at a
    // time.
    base = true;
    answer = co_await get_json(listing(true));
  }
  // Whatever the message held under "attachments" was not a usable list, or the function would
  // have returned earlier, so it is removed before the message goes on to be parsed.
  if (!answer) {
    attachment_meta_line(base ? "base" : "cast", id, answer.error());
    remove_member(message, "attachments");
    co_return message;
  }
  const auto* values = array_member(*answer, "value");
  if (!values) co_return message;
  Value::Array rows = *values;
  // Rows from the base listing are completed with their contentId by single reads; without it a
  // cid reference in the HTML cannot be matched to its attachment.
  if (base) {
    const bool references = html_references_cid(message);
    std::size_t reads = 0;
    for (auto& row : rows) {
      if (reads >= kMaxRowFetches) break;
      // Once the HTML refers to a cid, each row may be the one meant, because nothing in the base
      // row tells which, so isInline is no longer required.
      const bool candidate = bool_true(row, "isInline") || references;
      const Value* size = member(row, "size");
      const auto* n = size ? std::get_if<std::uint64_t>(&size->v) : nullptr;
      const std::string* row_id = string_member(row, "id");
      // A row whose size is absent or not an unsigned integer is not held back by the limit. Rows
      // skipped here leave the budget of reads untouched.
      if (!candidate || (n && *n > kRowFetchSizeLimit) || !row_id || is_dot_id(*row_id)) continue;
      // Counted before the request, so a run of failing reads stops at the limit as well.
      ++reads;
      auto one =
          co_await get_json("/messages/" + url_encode(id) + "/attachments/" + url_encode(*row_id));
      if (!one) {
        log_line(LogComponent::Graph,
                 "attachment-meta: row-get message_id=" + id + " error=" + one.error().text());
        // The row stays in the list without a contentId; one failed read does not cost the message
        // its other attachments.
        continue;
      }
      // Just the contentId is copied over, so content that came with the single read does not end
      // up in the message.
      if (auto cid = nonempty_string(*one, "contentId")) set_member(row, "contentId", Value(*cid));
    }
  }
  set_member(message, "attachments", Value(std::move(rows)));
  co_return message;
}

// Takes the id twice: path is the form message_path_id made for the URL, id is the plain one for
// the log. No filter is involved, so the step-down is told not to look for a filter error.
core::ProviderOp<Value> GraphBackend::read_message_whole(std::string path, std::string id) {
  const std::string bare = "/messages/" + path;
  const std::string selected = bare + "?$select=" + url_encode(kConversationSelect);
  const std::string full = selected + "&$expand=" + url_encode(kConversationExpand);
  co_return co_await get_with_step_down({full, selected, bare}, std::move(id), false);
}

// Reads the thread key as a message id and returns a thread of one, for keys Graph refuses in a
// conversation filter. A refused id or failed read is wrapped as Remote whatever its kind was, so
// a 404 here does not reach the caller as NotFound; a failure to learn the folder passes through
// unwrapped.
core::ProviderOp<std::vector<core::Message>> GraphBackend::fetch_message_by_id_as_thread(
    std::string id) {
  auto recovery_failed = [](const ProviderError& e) {
    return ProviderError::remote(
        "Graph body recovery by message id failed after invalid conversationId filter (#257): " +
        e.text());
  };
  auto path = message_path_id(id);
  if (!path) co_return fail(recovery_failed(path.error()));
  auto answer = co_await read_message_whole(*path, id);
  if (!answer) co_return fail(recovery_failed(answer.error()));
  // The folder must be known before place_in_folder runs below. The message is copied into the
  // array because the next step moves the original away.
  auto learned = co_await learn_parent_folders(Value::Array{*answer});
  CO_TRY_VOID(learned);
  Value message = co_await ensure_attachment_metadata(std::move(*answer));
  auto parsed = parse_message(message, account_id_.text);
  if (parsed) place_in_folder(*parsed, message);
  // An error here, where fetch_thread_messages would drop the message: dropping the only one would
  // show an empty thread as if the message were gone.
  if (!parsed) {
    co_return fail(ProviderError::remote(
        "Graph body recovery by message id returned an unparseable resource (#257) \u2014 body "
        "could not be fetched"));
  }
  std::vector<core::Message> out;
  out.push_back(std::move(*parsed));
  co_return out;
}

// Has three outcomes: the message, an empty optional when the key names none, or an error when
// Graph could not tell. A key that message_path_id refuses gives the empty optional without a
// request.
core::ProviderOp<std::optional<Value>> GraphBackend::message_keying_thread(std::string key) {
  auto path = message_path_id(key);
  if (!path) co_return std::optional<Value>();
  // A plain read, without the projection step-down: a refusal of a key that is no message
  // id says nothing of the projections Graph takes.
  auto answer = co_await get_json("/messages/" + *path + "?$select=" +
                                  url_encode(std::string(kDeltaSelect) + ",parentFolderId"));
  if (answer) co_return std::optional<Value>(std::move(*answer));
  // Not found, or refused as no message id at all (a conversation's key): no such message.
  if (answer.error().kind() == ProviderError::Kind::NotFound ||
      is_graph_query_rejected(answer.error())) {
    co_return std::optional<Value>();
  }
  // A server error or a lost connection says nothing of the message, and must not pass for a
  // thread that is gone.
  co_return fail(std::move(answer).error());
}

// Collects the whole conversation page by page, then learns the folders, completes the attachments
// and parses. A failure while paging or learning folders fails the read, so no partial thread is
// returned; an empty result means that neither a conversation nor a message has this key.
core::ProviderOp<std::vector<core::Message>> GraphBackend::fetch_thread_messages(
    core::ThreadId thread_id) {
  std::string_view raw = thread_id.text;
  // The prefix is optional: "gph/C" and "C" ask for the same conversation.
  if (raw.starts_with("gph/")) raw.remove_prefix(4);
  const std::string x(core::trim_white_space(raw));
  if (x.empty()) {
    co_return fail(ProviderError::remote(
        "Graph thread has no conversationId \u2014 refusing blank `$filter=conversationId eq ''` "
        "(body cannot be conversation-filtered; #257)"));
  }
  // Quotes inside the id are doubled: the id stays one OData literal whatever it holds.
  const std::string filter = url_encode("conversationId eq '" + odata_quote(x) + "'");
  const std::string bare = "/messages?$filter=" + filter + "&$top=50";
  const std::string selected = bare + "&$select=" + url_encode(kConversationSelect);
  const std::string full = selected + "&$expand=" + url_encode(kConversationExpand);
  auto first = co_await get_with_step_down({full, selected, bare}, x, true);
  if (!first) {
    // Graph refuses some keys as filter values altogether; such a key is then tried as a message
    // id.
    if (is_invalid_conversation_filter(first.error())) {
      co_return co_await fetch_message_by_id_as_thread(x);
    }
    co_return fail(std::move(first).error());
  }
  Value::Array collected;
  auto take = [&](const Value& page) {
    if (const auto* values = array_member(page, "value")) {
      collected.insert(collected.end(), values->begin(), values->end());
    }
  };
  take(*first);
  std::optional<std::string> next = next_link_of(*first);
  // The first page is already counted. The check at the top of the loop comes before the fetch, so
  // a link on page 50 fails the read without a 51st request.
  std::size_t pages = 1;
  std::set<std::string> seen;
  while (next) {
    if (pages >= kMaxConversationPages) {
      co_return fail(ProviderError::remote("Graph conversation " + x +
                                           " still has more messages after " +
                                           std::to_string(kMaxConversationPages) +
                                           " pages \u2014 refusing to return a truncated thread"));
    }
    // The link comes from the answer, so it is checked before a request is sent to it; one leading
    // off the Graph host is refused.
    CO_TRY(auto link, validated_next_link(*next));
    // A link seen before means the pages run in a circle. Going on would collect the same messages
    // again until the page limit.
    if (!seen.insert(link).second) {
      co_return fail(ProviderError::remote("Graph repeated a nextLink while paging conversation " +
                                           x + " \u2014 refusing to return a truncated thread"));
    }
    // Later pages are read plainly, without the step-down: the link already carries the projection
    // of the page it came from, and a refusal fails the read.
    CO_TRY(auto page, co_await get_json(link));
    take(page);
    next = next_link_of(page);
    ++pages;
  }
  if (collected.empty()) {
    // A message without a conversation is a thread of its own, keyed by its id, which no
    // conversation filter names: the thread is gone only when the message is.
    auto alone = co_await message_keying_thread(x);
    if (!alone) co_return fail(std::move(alone).error());
    if (*alone) {
      // The path can be dereferenced unchecked, since message_keying_thread finds a message just
      // when message_path_id accepts the same key. That check asked for a small select, so the
      // message is read again with its body.
      auto message = co_await read_message_whole(*message_path_id(x), x);
      if (!message) co_return fail(std::move(message).error());
      collected.push_back(std::move(*message));
    }
  }
  // Each message is placed by its folder before it is kept: one whose folder the table
  // cannot tell is not kept on a guess.
  auto learned = co_await learn_parent_folders(collected);
  CO_TRY_VOID(learned);
  std::vector<core::Message> out;
  for (auto& m : collected) {
    Value completed = co_await ensure_attachment_metadata(std::move(m));
    // A message that does not parse is left out and the rest of the thread is kept.
    if (auto parsed = parse_message(completed, account_id_.text)) {
      place_in_folder(*parsed, completed);
      out.push_back(std::move(*parsed));
    }
  }
  co_return out;
}

// Reads the attachment's row first and lets its kind decide: an attached message is rebuilt as
// MIME, a cloud link is refused, and anything else is treated as a file. A file comes from content
// in the row if there is some, otherwise from its raw stream under the download cap.
core::ProviderOp<std::vector<std::uint8_t>> GraphBackend::fetch_attachment(
    core::MessageId message_id, std::string attachment_id) {
  std::string_view m = message_id.text;
  if (m.starts_with("gph/")) m.remove_prefix(4);
  // Refused before a request is sent, since such an id would turn the URL towards another
  // resource.
  if (is_dot_id(m) || is_dot_id(attachment_id)) {
    co_return fail(ProviderError::not_found(
        "attachment id " + core::json::quote_debug(attachment_id) + " of message " +
        core::json::quote_debug(message_id.text) + " is not a Graph id"));
  }
  const std::string path =
      "/messages/" + url_encode(m) + "/attachments/" + url_encode(attachment_id);
  // The row without its content: a file's bytes come from its raw stream below, because
  // Base64 inside a JSON answer grows a large file past what one answer may hold.
  CO_TRY(auto answer, co_await get_json(path + "?$select=id,name,contentType,size"));
  const std::string kind = graph_attachment_kind(answer);
  if (core::equals_ascii_ci(kind, "itemAttachment")) {
    // An item already in the row saves the second request; otherwise the row is read again with
    // the item expanded.
    if (member(answer, "item")) co_return mime_from_item_attachment(answer);
    CO_TRY(auto expanded, co_await get_json(path + "?$expand=microsoft.graph.itemAttachment/item"));
    co_return mime_from_item_attachment(expanded);
  }
  if (core::equals_ascii_ci(kind, "referenceAttachment")) {
    co_return fail(ProviderError::remote(
        "attachment is a referenceAttachment \u2014 a cloud link, not a file (the engine will not "
        "fetch it)"));
  }
  if (const std::string* content = string_member(answer, "contentBytes"))
    co_return decode_content(*content);
  // The row tells the file's size: one over the download cap is refused before its bytes
  // are read, not after. The host is told the cap alone; the size goes to the log.
  auto over_cap = [&](std::string_view how) {
    log_line(LogComponent::Graph, "attachment " + attachment_id + " of message " + std::string(m) +
                                      " " + std::string(how) + " the download cap; not downloaded");
    return fail(core::attachment_over_cap());
  };
  if (const Value* size = member(answer, "size")) {
    // A size that is absent or not an unsigned integer decides nothing here; the cap on the stream
    // still holds.
    const auto* n = std::get_if<std::uint64_t>(&size->v);
    if (n && *n > kAttachmentDownloadCap) {
      co_return over_cap("is " + std::to_string(*n) + " bytes, over");
    }
  }
  // A row may under-state the file: its stream is read no further than the cap.
  auto capped = std::make_shared<rest::graph::CappedBody>(kAttachmentDownloadCap);
  auto request = HttpRequest::make(HttpMethod::Get, root_ + path + "/$value");
  // This lifts the limit for the answer above that of a JSON read; the download cap itself is kept
  // by the sink.
  request.max_response_bytes = kMaxStreamBytes;
  // The sink is shared because the request is moved into the send, while its bytes and its
  // over_cap state are read here afterwards.
  request.body_sink = capped;
  auto streamed = co_await send_with_retry(std::move(request));
  // A body left in the answer means the transport did not write to the sink. Just a 2xx body is
  // fed to it, so that the text of an error is not taken for the file.
  if (streamed && streamed->status >= 200 && streamed->status <= 299 && !streamed->body.empty()) {
    // A transport that does not stream hands the whole body over in the answer instead.
    capped->restart();
    (void)capped->take(streamed->body);
  }
  // Asked before the outcome of the send: cutting the stream at the cap may itself end the request
  // with an error, and the caller should hear of the cap, not of a broken transfer.
  if (capped->over_cap()) co_return over_cap("streamed past");
  if (!streamed) co_return fail(std::move(streamed).error());
  if (streamed->status < 200 || streamed->status > 299) {
    // Lets parse_json_response report Graph's own error for the status first; the general message
    // below serves when it reports none.
    CO_TRY_VOID(parse_json_response(*streamed));
    co_return fail(ProviderError::remote("Graph raw content read failed"));
  }
  std::string body = capped->take_bytes();
  co_return std::vector<std::uint8_t>(body.begin(), body.end());
}

// Returns the message's MIME source as Graph stores it. An id that message_path_id refuses fails
// before a request is sent, and the answer may be larger than a JSON one, since a source includes
// its attachments.
core::ProviderOp<std::vector<std::uint8_t>> GraphBackend::fetch_raw_message(
    core::MessageId message_id) {
  CO_TRY(auto id, message_path_id(message_id.text));
  auto request = HttpRequest::make(HttpMethod::Get, root_ + "/messages/" + id + "/$value");
  request.max_response_bytes = kMaxStreamBytes;
  CO_TRY(auto answer, co_await send_with_retry(std::move(request)));
  if (answer.status < 200 || answer.status > 299) {
    CO_TRY_VOID(parse_json_response(answer));
    co_return fail(ProviderError::remote("Graph raw message read failed"));
  }
  // A message has at least some headers, so an empty source is reported as not found;
  // fetch_attachment has no such check, because a file may be empty.
  if (answer.body.empty())
    co_return fail(ProviderError::not_found("Graph returned an empty MIME source"));
  co_return std::vector<std::uint8_t>(answer.body.begin(), answer.body.end());
}

// Backslashes are escaped along with quotes: a query ending in a backslash would otherwise escape
// the closing quote. The two characters \" become the four characters \\\".
std::string kql_phrase_escape(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (char c : query) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

core::ProviderOp<std::vector<core::ThreadHeader>> GraphBackend::search(std::string query) {
  // The query is one quoted phrase: a quote inside it must not end the phrase early and
  // leave the rest to be read as search syntax.
  CO_TRY(auto answer, co_await get_json("/messages?$search=%22" +
                                        url_encode(kql_phrase_escape(query)) + "%22&$top=50"));
  // One page of up to 50 hits is read, with no next link followed. Hits in the same conversation
  // are not merged, so a thread may appear more than once.
  co_return messages_to_thread_headers(answer, account_id_.text);
}

// Answers from the configured mailbox without a request. With no mailbox set, the list is empty.
core::ProviderOp<std::vector<core::SendAsIdentity>> GraphBackend::list_send_as_identities() {
  std::vector<core::SendAsIdentity> out;
  if (mailbox_) {
    core::SendAsIdentity identity;
    identity.address = core::EmailAddress{std::nullopt, *mailbox_};
    identity.is_default = true;
    identity.verified = true;
    out.push_back(std::move(identity));
  }
  co_return out;
}

// ---- categories ----

core::ProviderOp<std::vector<std::string>> GraphBackend::list_categories() {
  CO_TRY(auto page, co_await get_scoped("/outlook/masterCategories"));
  std::vector<std::string> names;
  std::size_t pages = 1;
  std::set<std::string> seen;
  for (;;) {
    const auto* values = array_member(page, "value");
    // An answer without the collection is an error, not an empty catalog, which would read as a
    // mailbox without categories.
    if (!values) {
      co_return fail(
          ProviderError::remote("Graph masterCategories answer had no `value` collection"));
    }
    for (const auto& c : *values) {
      const std::string* name = string_member(c, "displayName");
      // The trim is for the test alone: a blank name is skipped, while "Red " is kept with its
      // space.
      if (name && !core::trim_white_space(*name).empty()) names.push_back(*name);
    }
    auto next = next_link_of(page);
    if (!next) co_return names;
    // Checked after the next link is found, so a catalog that ends exactly on the last allowed
    // page is still returned.
    if (pages >= kMaxCategoryPages) {
      co_return fail(ProviderError::remote(
          "Graph masterCategories kept paging \u2014 refusing a partial catalog"));
    }
    CO_TRY(auto link, validated_next_link(*next));
    if (!seen.insert(link).second) {
      co_return fail(ProviderError::remote(
          "Graph masterCategories repeated a page link \u2014 refusing a partial catalog"));
    }
    CO_TRY(auto answer, co_await send_with_retry(HttpRequest::make(HttpMethod::Get, link)));
    // Next links are full URLs and are sent directly, not through get_scoped, so a 403 is turned
    // into the scope error here as well.
    if (answer.status == 403) co_return fail(graph_scope_unsupported());
    CO_TRY(page, parse_json_response(answer));
    ++pages;
  }
}

// A message without a categories array gives an empty list, and entries that are not strings, such
// as null, are skipped.
core::ProviderOp<std::vector<std::string>> GraphBackend::get_message_categories(
    core::MessageId message_id) {
  CO_TRY(auto id, message_path_id(message_id.text));
  CO_TRY(auto answer,
         co_await get_json("/messages/" + id + "?$select=" + url_encode("categories")));
  std::vector<std::string> out;
  if (const auto* cats = array_member(answer, "categories")) {
    for (const auto& c : *cats) {
      if (const std::string* s = c.as_string()) out.push_back(*s);
    }
  }
  co_return out;
}

core::ProviderOp<core::LabelCatalog> GraphBackend::list_label_catalog() {
  CO_TRY(auto names, co_await list_categories());
  core::LabelCatalog catalog;
  catalog.kind = core::LabelCatalogKind::Categories;
  // A category has no separate id here: its name fills both fields of the entry.
  for (auto& n : names) catalog.labels.push_back(core::LabelCatalogEntry{n, n});
  co_return catalog;
}

// ---- immutable identifiers ----

core::ProviderOp<std::vector<std::pair<std::string, std::string>>>
GraphBackend::translate_rest_ids_to_immutable(std::vector<std::string> ids) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Asks in batches of kTranslateBatch ids: with 1,000 to a batch, 2,500 ids make requests of
  // 1,000, 1,000 and 500. One failing batch fails the whole call, and the pairs gathered so far
  // are dropped with it.
  for (std::size_t from = 0; from < ids.size(); from += kTranslateBatch) {
    const std::size_t to = std::min(ids.size(), from + kTranslateBatch);
    Value::Array input;
    for (std::size_t i = from; i < to; ++i) input.emplace_back(ids[i]);
    Value body(Value::Object{{"inputIds", Value(std::move(input))},
                             {"sourceIdType", Value("restId")},
                             {"targetIdType", Value("restImmutableId")}});
    auto request = HttpRequest::make(HttpMethod::Post, root_ + "/translateExchangeIds");
    request.json_body = std::move(body);
    CO_TRY(auto response, co_await send_with_retry(std::move(request)));
    CO_TRY(auto answer, parse_json_response(response));
    const auto* rows = array_member(answer, "value");
    if (!rows) {
      co_return fail(ProviderError::remote(
          "translateExchangeIds response missing value[] (fail-closed: will not invent an empty "
          "mapping)"));
    }
    for (const auto& row : *rows) {
      auto source = nonempty_string(row, "sourceId");
      if (!source) {
        co_return fail(ProviderError::remote(
            "translateExchangeIds row missing sourceId (fail-closed: cannot attribute this "
            "mapping)"));
      }
      // A row without a target is left out, not treated as an error; migrate_ids notices that its
      // source has no pair.
      if (auto target = nonempty_string(row, "targetId")) pairs.emplace_back(*source, *target);
    }
  }
  co_return pairs;
}

// Works out which stored ids change under immutable ids. The ids are translated first and checked
// for gaps, and then the input is walked again to build the changes in its order. One id without a
// translation fails the whole call.
core::ProviderOp<std::optional<std::vector<core::MessageIdChange>>> GraphBackend::migrate_ids(
    std::vector<core::MessageId> ids) {
  std::vector<std::string> candidates;
  for (const auto& id : ids) {
    // The length test keeps a bare "gph/" out, which would send an empty id. Ids with another
    // prefix are not sent.
    if (id.text.size() > 4 && id.text.starts_with("gph/")) candidates.push_back(id.text.substr(4));
  }
  std::map<std::string, std::string> mapping;
  if (!candidates.empty()) {
    CO_TRY(auto pairs, co_await translate_rest_ids_to_immutable(candidates));
    std::set<std::string> sources;
    for (const auto& [s, t] : pairs) sources.insert(s);
    for (const auto& c : candidates) {
      if (!sources.contains(c)) {
        co_return fail(ProviderError::remote(
            "translateExchangeIds did not map stored id " + c +
            " (fail-closed: will not interleave a partial remap with an ImmutableId sync)"));
      }
    }
    // If Graph names a source twice, the last target wins: a to A1 followed by a to A2 gives A2.
    for (auto& [s, t] : pairs) mapping.insert_or_assign(s, t);
  }
  std::vector<core::MessageIdChange> changes;
  for (const auto& id : ids) {
    std::string_view bare = id.text;
    if (bare.starts_with("gph/")) bare.remove_prefix(4);
    auto it = mapping.find(std::string(bare));
    if (it == mapping.end()) continue;
    core::MessageId renamed{"gph/" + it->second};
    // An id that translates to itself is no change and is not reported.
    if (renamed != id) changes.push_back(core::MessageIdChange{id, std::move(renamed)});
  }
  co_return std::optional<std::vector<core::MessageIdChange>>(std::move(changes));
}

}  // namespace orlin::graph
