/*
 * Carries out host requests for one account and hands the outcome back under the request's own id.
 * Control enters at service_control, which ends the loop on stop or a closed channel, runs a sync
 * cycle on reconnect and wake, and otherwise picks a branch by message kind; the longer branches
 * live in the serve_ coroutines. Answers go out through the sink, except raw exports, which answer
 * through the reply object inside their message. A failed provider call becomes an answer and does
 * not end the loop. LoopState is shared with the loop: the failure count, the last-cycle flag and
 * the next cycle time set here outlive the message.
 */
#include "account/message_service.h"

#include <openssl/evp.h>

#include "account/task_calls.h"
#include "core/log.h"
#include "core/provider/attachment_cap.h"
#include "writer/attachment_integrity.h"
#include "writer/store_jobs_runtime.h"

namespace orlin::account {

namespace ev = core::engine_event;
namespace am = account_msg;

namespace {

std::string base64(const std::vector<std::uint8_t>& bytes) {
  // Base64 turns every started group of 3 bytes into 4 characters: 5 bytes give (5 + 2) / 3 = 2
  // groups, so 8 characters. EVP_EncodeBlock also writes a terminating NUL, which lands on the
  // string's own terminator and needs no extra room.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // The length is passed as an int. Both callers check their size cap before they encode, which
  // keeps the cast within range.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

core::EngineEvent attachment_failure(std::uint64_t request_id, std::string text) {
  ev::AttachmentResult out;
  out.request_id = request_id;
  out.error = std::move(text);
  return out;
}

// A provider that refused an attachment over the cap without downloading it is answered as
// the bytes of one would be.
core::EngineEvent attachment_fetch_failure(std::uint64_t request_id,
                                           const core::ProviderError& error) {
  return attachment_failure(request_id, core::is_attachment_over_cap(error)
                                            ? std::string(core::kAttachmentOverCapText)
                                            : error.text());
}

// Answers a create or update whose new rule could not be made. Listing and deleting rules report
// their failures through fail_task instead, so the host sees a different event for those.
core::EngineEvent rule_failure(std::uint64_t request_id, std::string text) {
  ev::RuleResult out;
  out.request_id = request_id;
  out.error = std::move(text);
  return out;
}

core::EngineEvent task_ok(std::uint64_t request_id) {
  return ev::TaskResult{request_id, true, std::nullopt};
}

core::EngineEvent raw_failure(std::uint64_t request_id, std::string text) {
  ev::RawMessageResult out;
  out.request_id = request_id;
  out.error = std::move(text);
  return out;
}

// After a reconnect or wake: one full cycle, the flag set when it left no failure.
boost::asio::awaitable<void> cycle_and_mark(AccountRuntime& rt, writer::EventSink sink,
                                            const DaemonConfig& config, LoopState& state) {
  co_await run_cycle(rt, sink, config, state);
  // The flag is only raised here, not lowered. A caller that must not keep an earlier true value
  // clears it before the cycle, as the reconnect branch does.
  if (state.failures == 0) state.last_cycle_ok = true;
}

boost::asio::awaitable<void> serve_execute(am::Execute m, AccountRuntime& rt,
                                           writer::EventSink sink, LoopState& state) {
  // Read before the task is moved into execute: afterwards the variant's content can no longer be
  // relied on.
  const bool discard = std::holds_alternative<core::mail_task::DiscardDraft>(m.task);
  auto done = co_await task_calls::execute(rt, std::move(m.task), sink, TaskOrigin::Host);
  if (!done) {
    sink.emit(fail_task(m.request_id, done.error().text()));
    co_return;
  }
  // The request is answered before its warnings are sent, so the host learns that the task
  // succeeded first and can match the warnings to it by the same request id.
  sink.emit(task_ok(m.request_id));
  auto warnings = rt.provider->take_send_warnings();
  if (!warnings.empty()) {
    sink.emit(ev::SendWarnings{m.request_id, rt.summary.account_id, std::move(warnings)});
  }
  if (discard) {
    // The discarded draft's thread changes: sync now.
    state.pacing.idle_streak = 0;
    state.next_cycle = rt.clock->now();
  }
}

// Serves a request that names an attachment by its position in a message. The store turns the
// position into the provider's attachment id, and the bytes are then downloaded by that id, so
// without a store the request cannot be served.
boost::asio::awaitable<void> serve_extract(am::ExtractAttachment m, AccountRuntime& rt,
                                           writer::EventSink sink) {
  const std::string kind = m.part == core::AttachmentPartKind::Inline ? "inline" : "attachment";
  if (!rt.store) {
    sink.emit(attachment_failure(
        m.request_id, "no message store attached: the attachment index cannot be resolved"));
    co_return;
  }
  auto refs = co_await writer::store_jobs::message_attachment_refs(*rt.store, rt.account_id(),
                                                                   core::MessageId{m.message_id});
  // Two layers are checked in turn: an error means the store could not be read, while an empty
  // optional below means the read worked but the message is not known.
  if (!refs) {
    sink.emit(attachment_failure(m.request_id,
                                 "attachment metadata unreadable: " + refs.error().display()));
    co_return;
  }
  if (!*refs) {
    sink.emit(attachment_failure(m.request_id, "unknown message " + m.message_id));
    co_return;
  }
  // The pair holds inline parts first and attachments second. Each list has its own numbering, so
  // index 0 means a different part depending on the requested kind.
  const auto& list = m.part == core::AttachmentPartKind::Inline ? (*refs)->first : (*refs)->second;
  // Indexes count from zero: with 2 entries, 0 and 1 are valid and 2 is refused with "has 2" in
  // the text. An empty list refuses every index.
  if (m.index >= list.size()) {
    sink.emit(attachment_failure(
        m.request_id, "no " + kind + " at index " + std::to_string(m.index) + ": message " +
                          m.message_id + " has " + std::to_string(list.size())));
    co_return;
  }
  // The download needs just the id, but the whole reference is kept so that the answer can carry
  // the file name and declared type and compare that type with the detected one.
  core::AttachmentRef ref = list[m.index];
  auto bytes = co_await task_calls::fetch_attachment(rt, m.message_id, ref.attachment_id);
  if (!bytes) {
    sink.emit(attachment_fetch_failure(m.request_id, bytes.error()));
    co_return;
  }
  sink.emit(attachment_success(m.request_id, *bytes, ref));
}

// Downloads a whole message within the time the host is still willing to wait. Every path out
// answers through the reply, by fail before there is a provider result and by finish once there is
// one.
boost::asio::awaitable<void> serve_raw(am::ExportRawMessage m, AccountRuntime& rt,
                                       writer::EventSink sink, const DaemonConfig& config,
                                       LoopState& state) {
  const RawReply& reply = m.reply;
  // The request may have outlived its deadline while queued. Expiry is tested first, so an expired
  // reply is not taken, and no download starts for either refusal.
  if (reply.expired() || !reply.take()) {
    reply.fail(std::string(kRawBusyText));
    co_return;
  }
  core::Clock& clock = *rt.clock;
  // The download gets what is left of the host's wait, not a fresh allowance: time spent queued
  // counts against it. With a deadline 30 s after the request and 12 s already gone, 18 s remain.
  const auto left = reply.answer_deadline() - clock.now();
  auto fetched = co_await core::with_timeout(
      clock, left, rt.provider->fetch_raw_message(core::MessageId{m.message_id}));
  // The outer layer is empty when time ran out; the provider's own error sits one layer further in
  // and is handled below.
  if (!fetched) {
    reply.fail(std::string(kRawTooLongText));
    // Some providers cannot drop a download midway and keep the session. For those the loop is put
    // into backoff and the host is told that the account is offline; for the others a timeout
    // costs no more than this request.
    if (rt.provider->raw_cancel_requires_reconnect()) {
      // The abandoned download left the session unusable: reconnect before the next cycle.
      state.last_cycle_ok = false;
      schedule_backoff(config, state, clock);
      sink.emit(ev::SyncStatus{rt.summary.account_id, core::sync_state::Offline{}});
    }
    co_return;
  }
  if (!*fetched) {
    const core::ProviderError& e = fetched->error();
    // While no good cycle has followed the last connection loss, a "not connected" error is
    // expected and passing, so the host gets a hint to try again instead of the raw error text.
    std::string text = !state.last_cycle_ok && task_calls::is_not_connected(e)
                           ? "the mailbox connection is reconnecting \u2014 try again in a moment"
                           : e.text();
    reply.finish(raw_failure(reply.request_id(), std::move(text)));
    co_return;
  }
  const std::vector<std::uint8_t>& bytes = **fetched;
  // The cap is inclusive: 26214400 bytes pass and 26214401 are refused. The size is judged on the
  // downloaded bytes, before encoding makes them a third larger.
  if (bytes.size() > kRawExportCap) {
    reply.finish(raw_failure(reply.request_id(),
                             "message " + m.message_id + " is " + std::to_string(bytes.size()) +
                                 " bytes, over the " + std::to_string(kRawExportCap) +
                                 " byte raw-export cap"));
    co_return;
  }
  ev::RawMessageResult out;
  out.request_id = reply.request_id();
  out.ok = true;
  // Counts the message's own bytes, not the encoded text: a message at the cap reports 26214400
  // while its base64 has 34952536 characters.
  out.size_bytes = bytes.size();
  out.data_base64 = base64(bytes);
  out.source = "provider";
  reply.finish(std::move(out));
}

}  // namespace

// Success and failure share one event type here, so a failed read reaches the host as a catalog
// event with its error set, not as a failed task.
core::EngineEvent label_catalog_event(std::uint64_t request_id,
                                      Result<core::LabelCatalog, core::ProviderError> outcome) {
  ev::LabelCatalog out;
  out.request_id = request_id;
  if (outcome) {
    out.catalog = std::move(*outcome);
  } else {
    out.error = outcome.error().text();
  }
  return out;
}

// Despite the name, the result can be a failure: bytes over the cap or an integrity error give a
// failed attachment result. Callers can therefore emit whatever comes back without checking the
// bytes themselves.
core::EngineEvent attachment_success(std::uint64_t request_id,
                                     const std::vector<std::uint8_t>& bytes,
                                     const std::optional<core::AttachmentRef>& ref) {
  // Tested before hashing and encoding, so an oversized download costs neither, and the host reads
  // the same text as when the provider refused it up front.
  if (bytes.size() > kAttachmentDownloadCap) {
    return attachment_failure(request_id, std::string(core::kAttachmentOverCapText));
  }
  auto integrity = writer::attachment_integrity::integrity_of(bytes);
  if (!integrity) return attachment_failure(request_id, std::move(integrity.error()));
  ev::AttachmentResult out;
  out.request_id = request_id;
  out.ok = true;
  out.data_base64 = base64(bytes);
  out.size_bytes = bytes.size();
  out.sha256 = std::move(integrity->sha256);
  // Copied, not moved, because the mismatch test below still reads the detected type.
  out.detected_mime = integrity->detected_mime;
  // Without a reference there is no declared type to compare with, so the id, name, declared type
  // and mismatch fields keep their defaults.
  if (ref) {
    out.attachment_id = ref->attachment_id;
    out.filename = ref->filename;
    out.declared_mime = ref->mime_type;
    out.mime_mismatch =
        writer::attachment_integrity::mime_mismatch(ref->mime_type, integrity->detected_mime);
  }
  return out;
}

boost::asio::awaitable<bool> service_control(std::optional<AccountMsg> msg, AccountRuntime& rt,
                                             writer::EventSink sink, const DaemonConfig& config,
                                             LoopState& state) {
  if (!msg) co_return true;
  core::Clock& clock = *rt.clock;
  core::MailProvider& provider = *rt.provider;
  const core::AccountId& account = rt.summary.account_id;
  // Refers into msg, which is a by-value parameter and so lives in the coroutine frame: the
  // branches may hold pointers into it, and move out of it, across their suspensions.
  AccountMsg::Kind& kind = msg->kind;

  if (std::holds_alternative<am::Stop>(kind)) co_return true;
  if (std::holds_alternative<am::Reconnect>(kind)) {
    // An explicit reconnect forgets earlier failures before it tries, so a failed attempt enters
    // the backoff with a count of zero. The flag stays false until a cycle has passed on the new
    // session.
    state.failures = 0;
    state.last_cycle_ok = false;
    if (auto ok = co_await task_calls::reconnect(rt, sink); !ok) {
      schedule_backoff(config, state, clock);
      co_return false;
    }
    co_await cycle_and_mark(rt, sink, config, state);
    co_return false;
  }
  if (std::holds_alternative<am::Wake>(kind)) {
    state.pacing.idle_streak = 0;
    // With no failures on record the session is taken as usable and the cycle runs at once;
    // otherwise a new session comes first.
    if (state.failures > 0) {
      if (auto ok = co_await task_calls::reconnect(rt, sink); !ok) {
        schedule_backoff(config, state, clock);
        co_return false;
      }
      // Cleared only once the reconnect worked, so a failed one still hands the old count to the
      // backoff. It has to go before the cycle, because cycle_and_mark reads the count as the sign
      // of success.
      state.failures = 0;
      state.last_cycle_ok = false;
    }
    co_await cycle_and_mark(rt, sink, config, state);
    co_return false;
  }
  if (std::holds_alternative<am::Execute>(kind)) {
    auto* m = &std::get<am::Execute>(kind);
    co_await serve_execute(std::move(*m), rt, sink, state);
  } else if (std::holds_alternative<am::FetchAttachment>(kind)) {
    auto* m = &std::get<am::FetchAttachment>(kind);
    auto bytes = co_await task_calls::fetch_attachment(rt, m->message_id, m->attachment_id);
    // This request names the attachment id itself and no store lookup is made, so there is no
    // reference to pass on.
    sink.emit(bytes ? attachment_success(m->request_id, *bytes, std::nullopt)
                    : attachment_fetch_failure(m->request_id, bytes.error()));
  } else if (std::holds_alternative<am::ListRules>(kind)) {
    auto* m = &std::get<am::ListRules>(kind);
    auto rules = co_await provider.list_rules();
    sink.emit(rules ? core::EngineEvent(ev::Rules{m->request_id, account, std::move(*rules)})
                    : fail_task(m->request_id, rules.error().text()));
  } else if (std::holds_alternative<am::CreateRule>(kind)) {
    auto* m = &std::get<am::CreateRule>(kind);
    auto created = co_await task_calls::create_rule(rt, std::move(*m->rule));
    if (!created) {
      sink.emit(rule_failure(m->request_id, created.error().text()));
    } else {
      sink.emit(ev::RuleResult{m->request_id, true, std::move(created->rule), created->lossy,
                               std::move(created->warnings), std::nullopt});
    }
  } else if (std::holds_alternative<am::UpdateRule>(kind)) {
    auto* m = &std::get<am::UpdateRule>(kind);
    // The new rule is created first and the old one deleted only after that: a failed
    // create must not leave the user without the rule they had.
    auto created = co_await task_calls::create_rule(rt, std::move(*m->rule));
    if (!created) {
      sink.emit(rule_failure(m->request_id, created.error().text()));
    } else if (auto deleted = co_await task_calls::delete_rule(rt, m->rule_id); !deleted) {
      // Both rules remain; the host sees why the old one is still there, and which new rule
      // it now also has.
      const std::string new_id = created->rule.id.value_or("");
      // Reported as not ok although a rule was created, and the new rule is still included, so the
      // host can show or remove the duplicate.
      sink.emit(ev::RuleResult{m->request_id, false, std::move(created->rule), created->lossy,
                               std::move(created->warnings),
                               deleted.error().text() + "; the new rule '" + new_id +
                                   "' was created and the old rule '" + m->rule_id +
                                   "' remains"});
    } else {
      sink.emit(ev::RuleResult{m->request_id, true, std::move(created->rule), created->lossy,
                               std::move(created->warnings), std::nullopt});
    }
  } else if (std::holds_alternative<am::DeleteRule>(kind)) {
    auto* m = &std::get<am::DeleteRule>(kind);
    auto deleted = co_await task_calls::delete_rule(rt, m->rule_id);
    sink.emit(deleted ? task_ok(m->request_id) : fail_task(m->request_id, deleted.error().text()));
  } else if (std::holds_alternative<am::GetOutOfOffice>(kind)) {
    auto* m = &std::get<am::GetOutOfOffice>(kind);
    auto ooo = co_await provider.get_out_of_office();
    sink.emit(ooo ? core::EngineEvent(ev::OutOfOffice{m->request_id, account, std::move(*ooo)})
                  : fail_task(m->request_id, ooo.error().text()));
  } else if (std::holds_alternative<am::ApplyOutOfOffice>(kind)) {
    auto* m = &std::get<am::ApplyOutOfOffice>(kind);
    auto set = co_await provider.set_out_of_office(std::move(*m->out_of_office));
    sink.emit(set ? task_ok(m->request_id) : fail_task(m->request_id, set.error().text()));
  } else if (std::holds_alternative<am::SetSignature>(kind)) {
    auto* m = &std::get<am::SetSignature>(kind);
    auto set = co_await provider.set_signature(std::move(m->identity), std::move(m->html));
    sink.emit(set ? task_ok(m->request_id) : fail_task(m->request_id, set.error().text()));
  } else if (std::holds_alternative<am::Search>(kind)) {
    auto* m = &std::get<am::Search>(kind);
    auto found = co_await provider.search(m->query);
    // Just a lost session earns a second try; any other error is reported as it is. If the second
    // search fails too, its error stands and no third is made.
    if (!found && task_calls::is_not_connected(found.error())) {
      // The session dropped since the last cycle: open it again once and search again.
      if (auto reconnected = co_await rt.connect_journaled(); reconnected) {
        found = co_await provider.search(m->query);
      } else {
        // The reason the reconnect failed replaces the bare "not connected" of the first search.
        found = fail(std::move(reconnected).error());
      }
    }
    if (found) {
      // Counted before the hits are moved into the event.
      const std::uint64_t hits = found->size();
      core::SearchMeta meta = provider_search_meta(m->query, hits, wall_ms(clock));
      // The hits are of what was searched: folders the server would not search are named,
      // so that a short answer is not read as a complete one.
      if (auto skips = provider.take_search_skips(); !skips.empty()) {
        std::string text = "partial answer: ";
        // Skips "A" and "B" give "partial answer: A; B".
        for (std::size_t i = 0; i < skips.size(); ++i) text += (i ? "; " : "") + skips[i];
        // The error text here goes along with real hits, so a set error does not by itself mean
        // that the search failed.
        meta.error = std::move(text);
      }
      sink.emit(ev::SearchResults{m->request_id, std::move(*found), std::move(meta)});
    } else {
      // A failed search is answered with the same event as a good one, with no hits and the error
      // in its metadata, not through fail_task.
      const std::string e = found.error().text();
      log_line(LogComponent::Engined, "search failed for " + rt.account_id() + ": " + e);
      sink.emit(
          ev::SearchResults{m->request_id, {}, provider_search_meta(m->query, e, wall_ms(clock))});
    }
  } else if (std::holds_alternative<am::ExtractAttachment>(kind)) {
    auto* m = &std::get<am::ExtractAttachment>(kind);
    co_await serve_extract(std::move(*m), rt, sink);
  } else if (std::holds_alternative<am::ExportRawMessage>(kind)) {
    auto* m = &std::get<am::ExportRawMessage>(kind);
    co_await serve_raw(std::move(*m), rt, sink, config, state);
  } else if (std::holds_alternative<am::ListLabelCatalog>(kind)) {
    auto* m = &std::get<am::ListLabelCatalog>(kind);
    sink.emit(label_catalog_event(m->request_id, co_await provider.list_label_catalog()));
  } else {
    // The last branch takes whatever the tests above left over, which is the urgent fetch as long
    // as there are 17 kinds. A new kind stops the build here until it gets its own branch and the
    // count is raised; std::get would throw if another kind still arrived.
    static_assert(std::variant_size_v<AccountMsg::Kind> == 17);
    (void)std::get<am::UrgentFetch>(kind);
    co_await rt.service_urgent_fetches(sink);
  }
  co_return false;
}

}  // namespace orlin::account
