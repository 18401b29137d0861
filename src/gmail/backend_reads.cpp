// Reads: a thread's messages with their bodies, one attachment, a message's raw source and
// server search. A text body Gmail keeps apart is fetched into the thread answer before the
// messages are parsed; one that is missing or too large leaves its message incomplete
// (body_rev 0), so the engine asks for it again later instead of failing the read.

#include <string>

#include "auth/codec.h"
#include "gmail/backend.h"
#include "gmail/codecs.h"
#include "gmail/model.h"
#include "gmail/parts.h"
#include "mime/gmime_handle.h"

namespace orlin::gmail {

using core::ProviderError;
using core::json::Value;

namespace {

// Turns message, thread and attachment ids into Gmail requests and decodes the answers. A thread
// read patches the separately held text bodies into the thread's JSON and then parses it, with one
// completeness flag for each message matched by index. The form of an attachment id picks one of
// three paths: a data: id is looked up in the full message, an rfc822: id is counted out of the
// raw source, and any other is fetched by that id. Attached mail goes through fetch_raw_message,
// so the raw-export cap holds for it too.
constexpr std::uint64_t kExternalBodyLimit = 10'485'760;  // bytes, per text body
constexpr std::uint64_t kRawExportCap = 26'214'400;       // bytes
constexpr std::string_view kInlineDataPrefix = "data:";
constexpr std::string_view kAttachedMailPrefix = "rfc822:";

// Ids of three bytes or fewer, and ids without the prefix, come back unchanged.
std::string without_prefix(std::string_view id) {
  if (id.size() > 3 && id.starts_with(kIdPrefix)) id.remove_prefix(kIdPrefix.size());
  return std::string(id);
}

bool is_hex16(std::string_view digits) {
  if (digits.size() != 16) return false;
  for (char c : digits) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// Takes digits only, so an empty string, a sign or a blank gives nullopt, while leading zeros
// pass: 007 is 7. A value past 64 bits is refused, not wrapped: 18446744073709551616 overflows
// when its last digit, 6, is added to 18446744073709551610.
std::optional<std::uint64_t> plain_ordinal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10u, &n) ||
        __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

std::vector<std::uint8_t> as_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Carries the search through the C callback: `seen` counts the message parts met so far, and
// `found` is both the result and the sign that later parts can be ignored.
struct AttachedWalk {
  std::uint64_t wanted = 0;
  std::uint64_t seen = 0;
  std::optional<std::string> found;
};

void visit_part(GMimeObject* /*parent*/, GMimeObject* part, gpointer data) {
  auto* walk = static_cast<AttachedWalk*>(data);
  if (walk->found || !GMIME_IS_MESSAGE_PART(part)) return;
  // Compares the count before raising it, so ordinals start at zero. With wanted = 1 the first
  // message part compares 0 and returns, and the second compares 1 and is taken. If that part
  // holds no message, `found` stays empty and no later part can match.
  if (walk->seen++ != walk->wanted) return;
  GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
  if (inner) walk->found = mime::object_bytes(GMIME_OBJECT(inner));
}

}  // namespace

// Gives nullopt when the source does not parse as well as when it has too few message parts:
// ordinal 2 needs at least three.
std::optional<std::string> attached_message_bytes(std::string_view raw, std::uint64_t ordinal) {
  auto message = mime::parse_message_bytes(raw);
  if (!message) return std::nullopt;
  AttachedWalk walk{ordinal, 0, std::nullopt};
  // The walk visits the parts of this message only: an embedded message's own parts stay
  // inside its message part.
  g_mime_message_foreach(message.get(), visit_part, &walk);
  return walk.found;
}

// Changes the thread in place and returns the flags in message order. Each turn of the loop must
// push exactly one flag, early exits included, or the flags after it would belong to the wrong
// messages.
core::ProviderOp<std::vector<bool>> GmailBackend::resolve_external_text_bodies(Value* thread) {
  std::vector<bool> complete;
  Value* list = thread ? pointer_mut(*thread, "/messages") : nullptr;
  auto* messages = list ? std::get_if<Value::Array>(&list->v) : nullptr;
  if (!messages) co_return complete;
  for (auto& message : *messages) {
    Value* payload = pointer_mut(message, "/payload");
    if (!payload) {
      complete.push_back(true);
      continue;
    }
    const ExternalTextBodyPlan plan = external_text_body_plan(*payload, kExternalBodyLimit);
    // An oversize body is left out, but the message's other bodies are still fetched; the message
    // just cannot count as whole.
    bool whole = !plan.skipped_oversize;
    if (!plan.fetches.empty()) {
      const std::string* id = string_member(message, "id");
      // The id goes into the request path without encoding, so it has to pass this check first.
      if (!id || !is_safe_gmail_id(*id)) {
        complete.push_back(false);
        continue;
      }
      const std::string message_id = *id;
      for (const auto& fetch : plan.fetches) {
        if (!is_safe_gmail_id(fetch.attachment_id)) {
          whole = false;
          continue;
        }
        auto answer = co_await get_raw_json("/messages/" + message_id + "/attachments/" +
                                            fetch.attachment_id);
        if (!answer) {
          // A body that Gmail no longer has marks only its own message incomplete. Any other error
          // ends the whole thread read.
          if (answer.error().kind() == ProviderError::Kind::NotFound) {
            whole = false;
            continue;
          }
          co_return fail(std::move(answer).error());
        }
        const std::string* data = string_member(*answer, "data");
        // The plan's pointer is relative to the payload: /parts/0/body, for example, is looked up
        // as /payload/parts/0/body.
        Value* body = pointer_mut(message, "/payload" + fetch.body_pointer);
        auto* body_object = body ? std::get_if<Value::Object>(&body->v) : nullptr;
        if (!data || !body_object) {
          whole = false;
          continue;
        }
        bool replaced = false;
        // An existing data member is overwritten, since appending would leave two members with the
        // same key.
        for (auto& m : *body_object) {
          if (m.key == "data") {
            m.value = Value(*data);
            replaced = true;
            break;
          }
        }
        if (!replaced) body_object->push_back({"data", Value(*data)});
      }
    }
    complete.push_back(whole);
  }
  co_return complete;
}

core::ProviderOp<std::vector<core::Message>> GmailBackend::fetch_thread_messages(
    core::ThreadId thread_id) {
  CO_TRY(auto thread, co_await get_json("/threads/" + url_encode(without_prefix(thread_id.text)) +
                                        "?format=full"));
  CO_TRY(auto complete, co_await resolve_external_text_bodies(&thread));
  std::vector<core::Message> out;
  const auto* messages = array_member(thread, "messages");
  if (!messages) co_return out;
  for (std::size_t i = 0; i < messages->size(); ++i) {
    // A message without a flag counts as incomplete. The index also advances past messages that
    // parse_message does not return, which keeps the flags aligned.
    const bool whole = i < complete.size() && complete[i];
    if (auto m = parse_message((*messages)[i], account_id_.text, whole ? 1 : 0)) {
      out.push_back(std::move(*m));
    }
  }
  co_return out;
}

core::ProviderOp<std::vector<std::uint8_t>> GmailBackend::fetch_attachment(
    core::MessageId message_id, std::string attachment_id) {
  const std::string m = message_id.text;
  const std::string& a = attachment_id;
  const std::string id = without_prefix(m);
  const auto not_a_gmail_id = [&] {
    return ProviderError::not_found("attachment id " + auth::quoted(a) + " of message " +
                                    auth::quoted(m) + " is not a Gmail id");
  };
  // Checked ahead of all three forms, because the message id is put unencoded into the paths
  // below.
  if (!is_safe_gmail_id(id)) co_return fail(not_a_gmail_id());

  if (a.starts_with(kInlineDataPrefix)) {
    const std::string_view digits = std::string_view(a).substr(kInlineDataPrefix.size());
    if (!is_hex16(digits)) {
      co_return fail(ProviderError::not_found("attachment id " + auth::quoted(a) +
                                              " is not a Orlin inline-data id"));
    }
    // `digits` is a view into attachment_id, which this coroutine holds by value, so it stays
    // valid across the await.
    CO_TRY(auto full, co_await get_json("/messages/" + id + "?format=full"));
    const Value* payload = member(full, "payload");
    std::optional<std::string> bytes =
        payload ? find_inline_data_part(*payload, digits) : std::nullopt;
    if (!bytes) {
      co_return fail(ProviderError::not_found("no inline part " + auth::quoted(a) + " in message " +
                                              auth::quoted(m)));
    }
    co_return as_bytes(*bytes);
  }

  if (a.starts_with(kAttachedMailPrefix)) {
    // The ordinal counts from zero: rfc822:2 asks for the third attached message.
    const auto ordinal = plain_ordinal(std::string_view(a).substr(kAttachedMailPrefix.size()));
    if (!ordinal) {
      co_return fail(ProviderError::not_found("attachment id " + auth::quoted(a) +
                                              " is not a Orlin attached-mail id"));
    }
    CO_TRY(auto raw, co_await fetch_raw_message(message_id));
    auto attached = attached_message_bytes(
        std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), *ordinal);
    if (!attached) {
      co_return fail(ProviderError::not_found("attached mail " + std::to_string(*ordinal) +
                                              " not found in message " + auth::quoted(m)));
    }
    co_return as_bytes(*attached);
  }

  if (!is_safe_gmail_id(a)) co_return fail(not_a_gmail_id());
  CO_TRY(auto data, co_await get_raw_field("/messages/" + id + "/attachments/" + a, {"data"}));
  if (data.state == RawField::State::Missing) {
    co_return fail(ProviderError::not_found("attachment data missing"));
  }
  if (data.state == RawField::State::Invalid) {
    co_return fail(ProviderError::remote("attachment base64url decode failed"));
  }
  co_return as_bytes(data.bytes);
}

core::ProviderOp<std::vector<std::uint8_t>> GmailBackend::fetch_raw_message(
    core::MessageId message_id) {
  const std::string id = url_encode(without_prefix(message_id.text));
  // The small answer is asked for first so that a message over the cap is refused before its
  // source is downloaded.
  CO_TRY(auto minimal, co_await get_json("/messages/" + id + "?format=minimal"));
  if (const Value* estimate = member(minimal, "sizeEstimate")) {
    // The cap is inclusive: an estimate of 26214400 passes and 26214401 is refused. Without an
    // unsigned integer estimate the download goes ahead.
    if (const auto* size = std::get_if<std::uint64_t>(&estimate->v);
        size && *size > kRawExportCap) {
      co_return fail(ProviderError::remote("message is about " + std::to_string(*size) +
                                           " bytes, over the " + std::to_string(kRawExportCap) +
                                           " byte raw-export cap; not downloaded"));
    }
  }
  CO_TRY(auto raw, co_await get_raw_field("/messages/" + id + "?format=raw", {"raw"}));
  if (raw.state == RawField::State::Missing) {
    co_return fail(ProviderError::not_found("raw message source missing"));
  }
  if (raw.state == RawField::State::Invalid) {
    co_return fail(ProviderError::remote("raw message base64url decode failed"));
  }
  if (raw.bytes.empty()) co_return fail(ProviderError::not_found("raw message source is empty"));
  co_return as_bytes(raw.bytes);
}

core::ProviderOp<std::vector<core::ThreadHeader>> GmailBackend::search(std::string query) {
  CO_TRY(auto answer, co_await get_json("/threads?q=" + url_encode(query)));
  std::vector<core::ThreadHeader> headers;
  // An error here fails the whole search; headers gathered before it are not returned.
  CO_TRY(auto count, co_await hydrate_thread_list_into(std::move(answer), &headers));
  (void)count;
  co_return headers;
}

bool GmailBackend::raw_cancel_requires_reconnect() const { return false; }

}  // namespace orlin::gmail
