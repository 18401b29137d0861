/*
 * Turns an EngineEvent into one JSON object. to_json sets up a string and a writer and hands them
 * to write_json, which opens the object, writes the tag under "event" and lets std::visit pick the
 * fields overload for the held case. Those overloads fix the key order and decide how an absent
 * value appears. Numbers, flags and plain strings go straight to the writer, while ids, enums,
 * records and lists go through the wire helpers. event_name makes the same kind of visit but
 * returns just the tag.
 */
#include "core/protocol/events.h"

#include "core/record_io.h"

namespace orlin::core {
namespace {

namespace ev = engine_event;
using wire::put;
using wire::put_if;
using wire::put_or_null;
using wire::put_texts;

// Each writes the case's fields, in declaration order, after the "event" key.

void fields(json::Writer& w, const ev::ThreadHeaders& e) {
  // The order of calls is the order of keys in the output, so swapping two lines changes the JSON
  // even though it still compiles.
  w.field("request_id", e.request_id);
  put(w, "headers", e.headers);
}

void fields(json::Writer& w, const ev::Messages& e) {
  w.field("request_id", e.request_id);
  put(w, "messages", e.messages);
}

void fields(json::Writer& w, const ev::MessageResult& e) {
  w.field("request_id", e.request_id);
  // The key stays even when nothing was found: a miss gives "message":null. Using put_if here
  // would make the key vanish and change what the host receives.
  put_or_null(w, "message", e.message);
}

void fields(json::Writer& w, const ev::SearchResults& e) {
  w.field("request_id", e.request_id);
  put(w, "headers", e.headers);
  // Headers are written even for an empty result, but "meta" appears just when the search supplied
  // it; local_search_results has a plain meta and so writes it every time.
  put_if(w, "meta", e.meta);
}

void fields(json::Writer& w, const ev::LocalSearchResults& e) {
  w.field("request_id", e.request_id);
  put(w, "meta", e.meta);
  put(w, "hits", e.hits);
}

void fields(json::Writer& w, const ev::EvidenceResults& e) {
  w.field("request_id", e.request_id);
  w.field("ok", e.ok);
  w.field_if("error", e.error);
  put_if(w, "evidence", e.evidence);
}

void fields(json::Writer& w, const ev::MessageTimelineResult& e) {
  w.field("request_id", e.request_id);
  w.field("ok", e.ok);
  w.field_if("error", e.error);
  put_if(w, "timeline", e.timeline);
}

void fields(json::Writer& w, const ev::RawMessageResult& e) {
  w.field("request_id", e.request_id);
  w.field("ok", e.ok);
  w.field_if("error", e.error);
  // An absent size differs from a size of 0: the optional drops the key in the first case, while a
  // present 0 still counts as a value.
  w.field_if("size_bytes", e.size_bytes);
  w.field_if("data_base64", e.data_base64);
  w.field_if("source", e.source);
}

void fields(json::Writer& w, const ev::AttachmentResult& e) {
  w.field("request_id", e.request_id);
  w.field("ok", e.ok);
  // The order here follows this struct and not raw_message_result: the data comes before the size,
  // and the error sits between size_bytes and sha256.
  w.field_if("data_base64", e.data_base64);
  w.field_if("size_bytes", e.size_bytes);
  w.field_if("error", e.error);
  w.field_if("sha256", e.sha256);
  w.field_if("detected_mime", e.detected_mime);
  w.field_if("attachment_id", e.attachment_id);
  w.field_if("filename", e.filename);
  w.field_if("declared_mime", e.declared_mime);
  // An optional bool has three outcomes: true, false, or no key at all when the comparison result
  // is absent.
  w.field_if("mime_mismatch", e.mime_mismatch);
}

void fields(json::Writer& w, const ev::AttachmentIndexPage& e) {
  w.field("request_id", e.request_id);
  w.field("ok", e.ok);
  put(w, "items", e.items);
  w.field_if("next_cursor", e.next_cursor);
  w.field_if("reason", e.reason);
}

void fields(json::Writer& w, const ev::LabelCatalog& e) {
  w.field("request_id", e.request_id);
  // Catalog and error are independent optionals. Nothing here enforces that exactly one is set, so
  // with both absent the object holds just the tag and request_id.
  put_if(w, "catalog", e.catalog);
  w.field_if("error", e.error);
}

void fields(json::Writer& w, const ev::Snoozed& e) {
  w.field("request_id", e.request_id);
  put(w, "items", e.items);
  w.field_if("error", e.error);
}

void fields(json::Writer& w, const ev::TaskResult& e) {
  w.field("request_id", e.request_id);
  w.field("ok", e.ok);
  // Success is spelled out as null instead of dropping the key, unlike the other results with an
  // "ok" flag. For request 7 the output is
  // {"event":"task_result","request_id":7,"ok":true,"error":null}.
  w.field_or_null("error", e.error);
}

void fields(json::Writer& w, const ev::SendWarnings& e) {
  w.field("request_id", e.request_id);
  put(w, "account_id", e.account_id);
  put_texts(w, "warnings", e.warnings);
}

void fields(json::Writer& w, const ev::ResendPreview& e) {
  w.field("request_id", e.request_id);
  put(w, "preview", e.preview);
}

void fields(json::Writer& w, const ev::ScheduledSends& e) {
  w.field("request_id", e.request_id);
  put(w, "sends", e.sends);
}

void fields(json::Writer& w, const ev::ScheduledSend& e) {
  w.field("request_id", e.request_id);
  put_if(w, "send", e.send);
  w.field_if("error", e.error);
}

void fields(json::Writer& w, const ev::OfflineOps& e) {
  w.field("request_id", e.request_id);
  put(w, "ops", e.ops);
}

void fields(json::Writer& w, const ev::StoreWriteProbe& e) {
  w.field("request_id", e.request_id);
  w.field("ok", e.ok);
  w.field("elapsed_ms", e.elapsed_ms);
  w.field_if("error", e.error);
}

void fields(json::Writer& w, const ev::Accounts& e) {
  w.field("request_id", e.request_id);
  put(w, "accounts", e.accounts);
}

void fields(json::Writer& w, const ev::AccountProbeResult& e) {
  w.field("request_id", e.request_id);
  w.field("ok", e.ok);
  w.field_if("error", e.error);
  put(w, "legs", e.legs);
}

void fields(json::Writer& w, const ev::Settings& e) {
  w.field("request_id", e.request_id);
  put(w, "account_id", e.account_id);
  put(w, "summary", e.summary);
  put(w, "settings", e.settings);
}

void fields(json::Writer& w, const ev::Rules& e) {
  w.field("request_id", e.request_id);
  put(w, "account_id", e.account_id);
  put(w, "rules", e.rules);
}

void fields(json::Writer& w, const ev::LocalRules& e) {
  w.field("request_id", e.request_id);
  put(w, "account_id", e.account_id);
  put(w, "rules", e.rules);
}

void fields(json::Writer& w, const ev::RuleResult& e) {
  w.field("request_id", e.request_id);
  w.field("ok", e.ok);
  put_if(w, "rule", e.rule);
  // A plain bool, so false is written too. With request 3, ok true, no rule, no warnings and no
  // error, the output is {"event":"rule_result","request_id":3,"ok":true,"lossy":false}.
  w.field("lossy", e.lossy);
  // The one list of any event that is left out when empty.
  if (!e.warnings.empty()) put_texts(w, "warnings", e.warnings);
  w.field_if("error", e.error);
}

void fields(json::Writer& w, const ev::OutOfOffice& e) {
  w.field("request_id", e.request_id);
  put(w, "account_id", e.account_id);
  put(w, "out_of_office", e.out_of_office);
}

void fields(json::Writer& w, const ev::Contacts& e) {
  w.field("request_id", e.request_id);
  put(w, "contacts", e.contacts);
}

void fields(json::Writer& w, const ev::CalendarEvents& e) {
  w.field("request_id", e.request_id);
  // The "events" list is a separate key from the "event" tag that write_json has already written.
  put(w, "events", e.events);
  w.field_if("error", e.error);
}

void fields(json::Writer& w, const ev::CalendarEventResult& e) {
  w.field("request_id", e.request_id);
  // The two optionals behave differently: with both absent the object has "item":null and no
  // "error" key.
  put_or_null(w, "item", e.item);
  w.field_if("error", e.error);
}

void fields(json::Writer& w, const ev::MeetingBriefResult& e) {
  w.field("request_id", e.request_id);
  put(w, "brief", e.brief);
  w.field_if("error", e.error);
}

void fields(json::Writer& w, const ev::CalendarAccounts& e) {
  w.field("request_id", e.request_id);
  put(w, "accounts", e.accounts);
}

void fields(json::Writer& w, const ev::CalendarSyncStatus& e) {
  // This id is a plain string, so it goes through the writer directly, unlike the AccountId fields
  // that need put. There is no request_id because the event answers no command.
  w.field("calendar_account_id", e.calendar_account_id);
  put(w, "state", e.state);
  w.field_if("last_ok_ms", e.last_ok_ms);
  w.field_if("error_class", e.error_class);
  w.field_if("next_retry_ms", e.next_retry_ms);
}

void fields(json::Writer& w, const ev::ImportProgress& e) {
  w.field("request_id", e.request_id);
  put(w, "account_id", e.account_id);
  put(w, "phase", e.phase);
  // Counters are written from zero, while totals wait until they are known. An import at its start
  // can thus show "messages_done":0 with no "messages_total", which a reader must not take as a
  // total of 0.
  w.field("messages_done", e.messages_done);
  w.field_if("messages_total", e.messages_total);
  w.field("imported", e.imported);
  w.field("skipped", e.skipped);
  w.field("failed", e.failed);
  w.field("current_file", e.current_file);
  w.field("bytes_done", e.bytes_done);
  w.field_if("bytes_total", e.bytes_total);
  w.field_if("eta_secs", e.eta_secs);
  w.field_if("error", e.error);
}

void fields(json::Writer& w, const ev::ExportProgress& e) {
  w.field("request_id", e.request_id);
  w.field("messages_written", e.messages_written);
  w.field("messages_total", e.messages_total);
  w.field("bytes_written", e.bytes_written);
}

void fields(json::Writer& w, const ev::ExportFinished& e) {
  w.field("request_id", e.request_id);
  w.field("ok", e.ok);
  w.field("messages", e.messages);
  w.field("bytes_written", e.bytes_written);
  w.field("bodies_missing", e.bodies_missing);
  w.field_if("reason", e.reason);
}

void fields(json::Writer& w, const ev::OAuthAuthorizeUrl& e) {
  w.field("request_id", e.request_id);
  w.field("url", e.url);
}

void fields(json::Writer& w, const ev::TokenRequest& e) {
  // The account comes first here and in request_stored_oauth_tokens, the reverse of the replies
  // that carry both keys.
  put(w, "account_id", e.account_id);
  w.field("request_id", e.request_id);
}

void fields(json::Writer& w, const ev::RequestStoredOAuthTokens& e) {
  put(w, "account_id", e.account_id);
  w.field("request_id", e.request_id);
}

void fields(json::Writer& w, const ev::PersistOAuthTokens& e) {
  put(w, "account_id", e.account_id);
  put(w, "tokens", e.tokens);
}

void fields(json::Writer& w, const ev::Delta& e) {
  put(w, "account_id", e.account_id);
  put(w, "added", e.added);
  put(w, "updated", e.updated);
  // Removed threads are given by id alone, whereas added and updated carry full headers.
  put(w, "removed", e.removed);
  put(w, "cursor", e.cursor);
}

void fields(json::Writer& w, const ev::SyncStatus& e) {
  put(w, "account_id", e.account_id);
  put(w, "state", e.state);
}

void fields(json::Writer& w, const ev::MailboxQuota& e) {
  put(w, "account_id", e.account_id);
  put(w, "quota", e.quota);
}

void fields(json::Writer& w, const ev::ProviderCapabilityStatus& e) {
  put(w, "account_id", e.account_id);
  put(w, "capability", e.capability);
  put(w, "state", e.state);
  w.field_if("last_ok_ms", e.last_ok_ms);
  w.field_if("error_class", e.error_class);
}

void fields(json::Writer& w, const ev::AccountState& e) {
  put(w, "account_id", e.account_id);
  put(w, "state", e.state);
}

void fields(json::Writer& w, const ev::PushStatus& e) {
  put(w, "account_id", e.account_id);
  put(w, "state", e.state);
  w.field("message", e.message);
}

void fields(json::Writer& w, const ev::ContactsChanged& e) { put(w, "account_id", e.account_id); }

void fields(json::Writer& w, const ev::LocalRuleError& e) {
  put(w, "account_id", e.account_id);
  // Rule and message are both optional, so an error tied to neither still goes out with the
  // account and the text.
  w.field_if("rule_id", e.rule_id);
  put_if(w, "message_id", e.message_id);
  w.field("error", e.error);
}

void fields(json::Writer& w, const ev::OfflineOpFailed& e) {
  w.field("op_id", e.op_id);
  put(w, "account_id", e.account_id);
  put(w, "kind", e.kind);
  put_if(w, "message_id", e.message_id);
  put(w, "status", e.status);
  w.field("error", e.error);
}

void fields(json::Writer& w, const ev::Error& e) { w.field("message", e.message); }

}  // namespace

// decay_t strips the const reference from decltype(e), since a static member cannot be named
// through a reference type. The returned view points at a constant with static storage, so it
// stays valid after the event is gone.
std::string_view event_name(const EngineEvent& event) {
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kTag; }, event);
}

void write_json(json::Writer& w, const EngineEvent& event) {
  w.begin_object();
  std::visit(
      [&w](const auto& e) {
        // The tag goes first so that a reader knows the case before its fields arrive.
        w.field("event", std::decay_t<decltype(e)>::kTag);
        // Overload resolution picks the writer for the case. The overloads must be declared above
        // this function, because argument-dependent lookup searches engine_event and not this
        // namespace. A new variant case without a matching overload fails to compile here.
        fields(w, e);
      },
      event);
  w.end_object();
}

std::string to_json(const EngineEvent& event) {
  std::string out;
  // The writer works on this string, so the string is declared first and outlives it.
  json::Writer w(out);
  write_json(w, event);
  return out;
}

}  // namespace orlin::core
