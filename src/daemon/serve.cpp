#include "daemon/serve.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/log.h"
#include "daemon/codec.h"
#include "daemon/dispatch.h"
#include "daemon/store_jobs.h"
#include "daemon/wal_maintenance.h"
#include "store/local_search.h"

namespace orlin::daemon {
namespace asio = boost::asio;
namespace cc = core::client_command;
namespace ev = core::engine_event;
namespace fx = dispatch_effect;

// ---------------------------------------------------------------------------------------
// Standard input and the read loop.

namespace {

class FdInput final : public ByteInput {
 public:
  FdInput(const asio::any_io_executor& ex, int fd) : stream_(ex, fd) {}
  // Standard input belongs to the process, not to this object.
  ~FdInput() override { (void)stream_.release(); }

  asio::awaitable<Result<std::size_t, std::error_code>> read_some(std::span<char> buf) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(std::error_code(ec));
    co_return n;
  }

 private:
  asio::posix::stream_descriptor stream_;
};

}  // namespace

std::shared_ptr<ByteInput> fd_input(const asio::any_io_executor& ex, int fd) {
  return std::make_shared<FdInput>(ex, fd);
}

asio::awaitable<int> read_frames(ByteInput& in, CommandHandler& handler) {
  FrameDecoder decoder;
  std::array<char, kReadChunk> buf{};
  for (;;) {
    for (;;) {
      auto next = decoder.next_frame();
      if (!next) {
        log_line(LogComponent::Engined, "framing error, exiting: " + next.error().text());
        co_return 1;
      }
      if (!*next) break;
      co_await handler.handle_payload(std::move(**next));
    }
    auto n = co_await in.read_some(buf);
    if (!n) {
      log_line(LogComponent::Engined, "stdin read error, exiting: " + n.error().message());
      co_return 1;
    }
    // An incomplete frame still buffered at the end of input is dropped without a word.
    if (*n == 0) co_return 0;
    decoder.push(std::string_view(buf.data(), *n));
  }
}

// ---------------------------------------------------------------------------------------
// Account tasks, calendar probe, cursor reader.

asio::awaitable<void> NoAccountTasks::start(core::MailProviderPtr provider,
                                            core::AccountSummary summary,
                                            std::vector<core::SyncCursor> /*cursors*/,
                                            bool /*placeholder*/) {
  started_.push_back(summary.account_id.text);
  providers_[summary.account_id.text] = std::move(provider);
  co_return;
}

asio::awaitable<void> NoAccountTasks::stop(std::string account_id) {
  providers_.erase(account_id);
  co_return;
}

asio::awaitable<void> NoAccountTasks::stop_all() {
  providers_.clear();
  co_return;
}

asio::awaitable<Result<void, std::string>> UnavailableCalendarProbe::probe(
    store::CalendarAccountRecord, core::CalendarCredential) {
  co_return fail(
      std::string("the calendar could not be read: no calendar reader is part of this build yet"));
}

asio::awaitable<store::StoreResult<std::vector<std::string>>>
WriterCursorReader::list_cursor_mailboxes(std::string account_id) {
  co_return co_await writer_.list_cursor_mailboxes(std::move(account_id));
}

asio::awaitable<store::StoreResult<std::optional<core::SyncCursor>>>
WriterCursorReader::load_cursor(std::string account_id, std::string mailbox) {
  co_return co_await writer_.load_cursor(std::move(account_id), std::move(mailbox));
}

// ---------------------------------------------------------------------------------------
// Failure answers.

namespace shell_answer {

core::ProbeFailure incoming_failure_kind(const core::ProviderError& e) {
  using Kind = core::ProviderError::Kind;
  constexpr std::string_view kTls = "tls handshake failed: ";
  const bool tls = e.detail().size() >= kTls.size() && e.detail().starts_with(kTls);
  switch (e.kind()) {
    case Kind::Auth:
      return core::ProbeFailure::Auth;
    case Kind::Network:
      return tls ? core::ProbeFailure::Tls : core::ProbeFailure::Connect;
    case Kind::Remote:
      return tls ? core::ProbeFailure::Tls : core::ProbeFailure::Protocol;
    case Kind::Certificate:
      return core::ProbeFailure::Certificate;
    case Kind::CursorInvalid:
    case Kind::NotFound:
    case Kind::Unsupported:
    case Kind::Store:
    case Kind::PreTransport:
      return core::ProbeFailure::Protocol;
  }
  return core::ProbeFailure::Protocol;
}

core::SearchMeta provider_search_meta(std::string query, std::optional<std::uint32_t> hits,
                                      std::optional<std::string> error, std::int64_t now_ms) {
  core::SearchMeta meta;
  meta.status = error ? core::SearchStatus::Unavailable : core::SearchStatus::Ok;
  meta.source = "provider";
  meta.query = std::move(query);
  meta.hits = error ? 0 : hits.value_or(0);
  meta.answered_at_ms = now_ms;
  meta.error = std::move(error);
  return meta;
}

}  // namespace shell_answer

// ---------------------------------------------------------------------------------------
// Command handling.

namespace {

// Subsystems this build does not have yet; their commands are refused with these texts.
constexpr std::string_view kCloudPushUnavailable =
    "cloud push is not part of this build yet; the account keeps polling";
constexpr std::string_view kExportUnavailable = "mbox export is not part of this build yet";
constexpr std::string_view kImportUnavailable = "mailbox import is not part of this build yet";
constexpr std::string_view kAttachmentIndexUnavailable =
    "the attachment index is not part of this build yet";
constexpr std::string_view kCalendarWriteUnavailable =
    "calendar writes are not part of this build yet; nothing was changed on the server";

std::string scheduler_unavailable(std::string_view command) {
  return std::string(command) +
         " is not part of this build yet: the offline queue's task execution and send "
         "scheduling are not built";
}

core::EngineEvent failed(std::uint64_t request_id, std::string text) {
  return ev::TaskResult{request_id, false, std::move(text)};
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::int64_t wall_ms(core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch())
      .count();
}

// Times one write through the store; a task of its own so that a slow store holds up only
// this answer.
asio::awaitable<void> probe_store_write(StoreWriter writer, EventSink sink, core::Clock* clock,
                                        std::uint64_t request_id) {
  const auto start = clock->now();
  auto written = co_await store_jobs::probe_write(writer);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start);
  const std::uint64_t ms = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  ev::StoreWriteProbe probe{request_id, written.has_value(), ms, std::nullopt};
  if (!written) probe.error = written.error().display();
  sink.emit(std::move(probe));
}

core::ProbeLegStatus leg_status(core::SubmissionProbe probe) {
  namespace sp = core::submission_probe;
  namespace pl = core::probe_leg_status;
  return std::visit(
      [](auto& p) -> core::ProbeLegStatus {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, sp::Ok>) {
          return pl::Ok{};
        } else if constexpr (std::is_same_v<T, sp::NotApplicable>) {
          return pl::NotApplicable{std::move(p.reason)};
        } else if constexpr (std::is_same_v<T, sp::Failed>) {
          return pl::Failed{p.kind, std::move(p.detail)};
        } else {
          return pl::Inconclusive{std::move(p.detail)};
        }
      },
      probe);
}

}  // namespace

void ShellCommands::ack_nudge(std::optional<std::uint64_t> request_id,
                              std::optional<std::string> error) const {
  if (!request_id) return;
  const bool ok = !error.has_value();
  emit(ev::TaskResult{*request_id, ok, std::move(error)});
}

asio::awaitable<void> ShellCommands::handle_payload(std::string payload) {
  auto decoded = decode_command(payload);
  if (!decoded) {
    emit(ev::Error{"malformed command: " + decoded.error().malformed.text()});
    co_return;
  }
  const std::optional<std::uint64_t> nudge_id = core::nudge_request_id(payload);
  core::ClientCommand& command = *decoded;
  Engine& engine = ctx_.engine;
  AccountTasks& tasks = ctx_.tasks;

  // ---- nudges ----
  if (auto* c = std::get_if<cc::Reconnect>(&command)) {
    const std::string& id = c->account_id;
    if (!engine.has_account(id)) {
      std::string text = "reconnect: unknown account " + id;
      if (nudge_id) {
        ack_nudge(nudge_id, std::move(text));
      } else {
        emit(ev::Error{std::move(text)});
      }
    } else if (!tasks.running(id) || !co_await tasks.nudge(id, Nudge::Reconnect)) {
      ack_nudge(nudge_id, "reconnect: account " + id + " is not running");
    } else {
      ack_nudge(nudge_id, std::nullopt);
    }
    co_return;
  }
  if (auto* c = std::get_if<cc::WakeAccount>(&command)) {
    const std::string& id = c->account_id;
    std::optional<std::string> refusal;
    if (!engine.has_account(id)) {
      refusal = "wake_account: unknown account " + id;
    } else if (!tasks.running(id)) {
      refusal = "wake_account: unknown or inactive account " + id;
    }
    if (refusal) {
      if (nudge_id) {
        ack_nudge(nudge_id, std::move(refusal));
      } else {
        emit(ev::Error{std::move(*refusal)});
      }
    } else if (!co_await tasks.nudge(id, Nudge::Wake)) {
      ack_nudge(nudge_id, "wake_account: account " + id + " is not running");
    } else {
      ack_nudge(nudge_id, std::nullopt);
    }
    co_return;
  }
  if (auto* c = std::get_if<cc::SetAppActivity>(&command)) {
    app_active_ = c->active;
    if (c->active) co_await tasks.nudge_all(Nudge::Wake);
    ack_nudge(nudge_id, std::nullopt);
    co_return;
  }
  if (auto* c = std::get_if<cc::SetSyncFrequency>(&command)) {
    constexpr std::uint64_t kAccepted[] = {0, 15, 60, 300, 900};
    if (std::find(std::begin(kAccepted), std::end(kAccepted), c->seconds) == std::end(kAccepted)) {
      ack_nudge(nudge_id, "sync frequency must be 0 (default) or one of 15, 60, 300, 900 seconds");
      co_return;
    }
    sync_base_secs_ = c->seconds;
    co_await tasks.nudge_all(Nudge::Wake);
    ack_nudge(nudge_id, std::nullopt);
    co_return;
  }
  if (std::holds_alternative<cc::NetworkChanged>(command)) {
    co_await tasks.nudge_all(Nudge::Reconnect);
    ack_nudge(nudge_id, std::nullopt);
    co_return;
  }

  // ---- account re-keying ----
  if (auto* c = std::get_if<cc::RekeyAccount>(&command)) {
    const std::string from = c->from_account_id.text;
    const std::string to = c->to_account_id.text;
    const std::uint64_t rid = c->request_id;
    if (trim_ascii(from).empty() || trim_ascii(to).empty() || from == to) {
      emit(failed(rid, "rekey_account: needs two distinct non-empty account ids"));
      co_return;
    }
    if (!engine.has_account(to)) {
      emit(failed(rid, "rekey_account: target account '" + to + "' is not registered"));
      co_return;
    }
    if (auto moved = co_await store_jobs::rekey_account(engine.writer(), from, to); !moved) {
      emit(failed(rid, "rekey_account: " + moved.error().display()));
      co_return;
    }
    if (tasks.running(from)) co_await tasks.stop(from);
    // What the old task wrote between the first move and its stop follows too.
    if (auto swept = co_await store_jobs::rekey_account(engine.writer(), from, to); !swept) {
      emit(failed(rid, "rekey_account: sweep after stopping '" + from + "' failed (" +
                           swept.error().display() + "); restart Orlin Mail to resume"));
      co_return;
    }
    auto queue = ctx_.state.queue;
    auto handed = co_await core::run_blocking(engine.writer().pool(), [queue, from, to] {
      std::lock_guard lock(queue->mutex);
      return queue->store.rekey_account(from, to);
    });
    if (!handed) {
      emit(failed(rid,
                  "rekey_account: mailbox moved but queued offline operations could not be "
                  "handed over (" +
                      handed.error().display() + ")"));
      co_return;
    }
    engine.forget_account(from, ctx_.sink);
    emit(ev::TaskResult{rid, true, std::nullopt});
    co_return;
  }

  // ---- credentials, sign-in and push ----
  // Answers to the daemon's own token requests: this build never asks the host for a token
  // (there are no backends yet), so nothing waits for them and they are dropped unanswered.
  if (std::holds_alternative<cc::ProvideToken>(command) ||
      std::holds_alternative<cc::ProvideStoredOAuthTokens>(command)) {
    co_return;
  }
  if (auto* c = std::get_if<cc::SetPushRelayCredential>(&command)) {
    emit(failed(c->request_id, std::string(kCloudPushUnavailable)));
    co_return;
  }
  if (auto* c = std::get_if<cc::StartCloudPush>(&command)) {
    emit(failed(c->request_id, std::string(kCloudPushUnavailable)));
    co_return;
  }
  if (auto* c = std::get_if<cc::StopCloudPush>(&command)) {
    emit(failed(c->request_id, std::string(kCloudPushUnavailable)));
    co_return;
  }
  if (auto* c = std::get_if<cc::CloudPushLifecycle>(&command)) {
    emit(failed(c->request_id, std::string(kCloudPushUnavailable)));
    co_return;
  }
  if (auto* c = std::get_if<cc::BeginStandaloneOAuth>(&command)) {
    const auto* standalone =
        c->config.oauth ? std::get_if<core::oauth_descriptor::Standalone>(&*c->config.oauth)
                        : nullptr;
    if (!standalone) {
      emit(failed(c->request_id,
                  "begin_standalone_oauth requires oauth.mode=standalone (fail-closed)"));
    } else if (standalone->client_id.empty()) {
      emit(failed(c->request_id, "standalone OAuth not configured: empty client_id (fail-closed)"));
    } else if (!ctx_.has_token_store) {
      emit(failed(c->request_id,
                  "standalone OAuth unavailable: no engine token store (fail-closed)"));
    } else {
      emit(failed(c->request_id,
                  "standalone OAuth sign-in is not part of this build yet (fail-closed)"));
    }
    co_return;
  }

  // ---- shell jobs ----
  if (auto* c = std::get_if<cc::SearchLocal>(&command)) {
    store::LocalSearchRequest request;
    request.query = c->query;
    if (c->account_id) request.account_id = c->account_id->text;
    request.control_query = c->control_query;
    request.limit = c->limit;
    auto outcome = co_await store_jobs::search_local(engine.writer(), request);
    auto answer = store::local_search_answer(request, wall_ms(ctx_.clock), std::move(outcome));
    emit(ev::LocalSearchResults{c->request_id, std::move(answer.meta), std::move(answer.hits)});
    co_return;
  }
  if (auto* c = std::get_if<cc::QueryEvidence>(&command)) {
    auto evidence =
        co_await store_jobs::query_evidence(engine.writer(), c->account_id.text, c->query);
    ev::EvidenceResults out;
    out.request_id = c->request_id;
    out.ok = evidence.has_value();
    if (evidence) {
      out.evidence = std::move(*evidence);
    } else {
      out.error = "the local store could not answer: " + evidence.error().display();
    }
    emit(std::move(out));
    co_return;
  }
  if (auto* c = std::get_if<cc::GetMessageTimeline>(&command)) {
    auto timeline = co_await store_jobs::message_timeline(engine.writer(), c->account_id.text,
                                                          c->message_id.text);
    ev::MessageTimelineResult out;
    out.request_id = c->request_id;
    out.ok = timeline.has_value();
    if (timeline) {
      out.timeline = std::move(*timeline);
    } else {
      out.error = timeline.error().display();
    }
    emit(std::move(out));
    co_return;
  }
  if (auto* c = std::get_if<cc::ProbeStoreWrite>(&command)) {
    const auto ex = co_await asio::this_coro::executor;
    // Nobody waits for the probe; it answers on its own.
    (void)core::spawn(ex,
                      probe_store_write(engine.writer(), ctx_.sink, &ctx_.clock, c->request_id));
    co_return;
  }
  if (auto* c = std::get_if<cc::ExportMbox>(&command)) {
    const bool bad = trim_ascii(c->dest_path).empty() || !fs::path(c->dest_path).is_absolute();
    emit(failed(c->request_id, bad ? "bad_destination" : std::string(kExportUnavailable)));
    co_return;
  }
  if (auto* c = std::get_if<cc::ListAttachments>(&command)) {
    ev::AttachmentIndexPage page;
    page.request_id = c->request_id;
    page.reason = std::string(kAttachmentIndexUnavailable);
    emit(std::move(page));
    co_return;
  }
  if (auto* c = std::get_if<cc::ListLabelCatalog>(&command)) {
    ev::LabelCatalog out;
    out.request_id = c->request_id;
    const std::string& id = c->account_id.text;
    out.error = engine.has_account(id)
                    ? "account " + id + " is not running (its sync loop has stopped)"
                    : "unknown account: " + id;
    emit(std::move(out));
    co_return;
  }

  // ---- the offline queue's scheduling commands ----
  if (auto* c = std::get_if<cc::ListSnoozed>(&command)) {
    ev::Snoozed out;
    out.request_id = c->request_id;
    out.error = scheduler_unavailable(cc::ListSnoozed::kWireName);
    emit(std::move(out));
    co_return;
  }
  if (auto* c = std::get_if<cc::GetScheduledSend>(&command)) {
    ev::ScheduledSend out;
    out.request_id = c->request_id;
    out.error = scheduler_unavailable(cc::GetScheduledSend::kWireName);
    emit(std::move(out));
    co_return;
  }
  std::optional<std::uint64_t> scheduler_request = std::visit(
      [](const auto& c) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cc::DismissOfflineOp> ||
                      std::is_same_v<T, cc::ListOfflineOps> ||
                      std::is_same_v<T, cc::ResolveSendSubmission> ||
                      std::is_same_v<T, cc::ScheduleSend> ||
                      std::is_same_v<T, cc::CancelScheduledSend> ||
                      std::is_same_v<T, cc::ListScheduledSends> ||
                      std::is_same_v<T, cc::PreviewSendSubmission>) {
          return c.request_id;
        } else {
          return std::nullopt;
        }
      },
      command);
  if (scheduler_request) {
    emit(failed(*scheduler_request, scheduler_unavailable(core::wire_name(command))));
    co_return;
  }

  co_await engine_path(std::move(command));
}

asio::awaitable<void> ShellCommands::engine_path(core::ClientCommand command) {
  bool stopped_for_removal = false;
  std::string removed_id;
  if (auto* c = std::get_if<cc::RemoveAccount>(&command)) {
    removed_id = c->account_id.text;
    if (ctx_.engine.has_account(removed_id) && ctx_.tasks.running(removed_id)) {
      co_await ctx_.tasks.stop(removed_id);
      stopped_for_removal = true;
    }
  }
  DispatchEffect effect = co_await ctx_.engine.dispatch_async(std::move(command), ctx_.sink);
  if (stopped_for_removal && !std::holds_alternative<fx::AccountRemoved>(effect)) {
    emit(ev::SyncStatus{
        core::AccountId{removed_id},
        core::sync_state::Error{"account sync stopped: removing this account failed. Remove it "
                                "again, or restart Orlin Mail, to resume"}});
  }
  co_await apply_effect(std::move(effect));
}

asio::awaitable<void> ShellCommands::apply_effect(DispatchEffect effect) {
  Engine& engine = ctx_.engine;
  AccountTasks& tasks = ctx_.tasks;
  const std::int64_t now = wall_ms(ctx_.clock);

  if (auto* e = std::get_if<fx::AccountAdded>(&effect)) {
    auto provider = ctx_.factory.build_with_sink(*e->config, ctx_.sink);
    WriterCursorReader reader(engine.writer());
    auto cursors = co_await load_resume_cursors(reader, e->summary.account_id.text);
    co_await tasks.start(std::move(provider), e->summary, std::move(cursors), false);
    co_return;
  }
  if (auto* e = std::get_if<fx::AccountRemoved>(&effect)) {
    const std::string id = e->account_id.text;
    if (tasks.running(id)) co_await tasks.stop(id);
    auto queue = ctx_.state.queue;
    auto purged = co_await core::run_blocking(engine.writer().pool(), [queue, id] {
      std::lock_guard lock(queue->mutex);
      return queue->store.purge_account(id);
    });
    if (!purged) {
      log_line(LogComponent::Engined, "could not purge queued ops for removed account " + id +
                                          ": " + purged.error().display());
    } else if (*purged > 0) {
      log_line(LogComponent::Engined, "dropped " + std::to_string(*purged) +
                                          " queued offline op(s) for removed account " + id);
    }
    co_return;
  }
  if (auto* e = std::get_if<fx::Reconnect>(&effect)) {
    if (tasks.running(e->account_id.text)) {
      (void)co_await tasks.nudge(e->account_id.text, Nudge::Reconnect);
    }
    co_return;
  }
  if (auto* e = std::get_if<fx::Wake>(&effect)) {
    if (!tasks.running(e->account_id.text) ||
        !co_await tasks.nudge(e->account_id.text, Nudge::Wake)) {
      emit(ev::Error{"wake_account: unknown or inactive account " + e->account_id.text});
    }
    co_return;
  }
  if (auto* e = std::get_if<fx::TestAccount>(&effect)) {
    auto provider = ctx_.factory.build_with_sink(*e->config, ctx_.sink);
    core::ProbeLeg incoming{core::ProbeLegKind::Incoming, core::probe_leg_status::Ok{}};
    auto connected =
        co_await core::with_timeout(ctx_.clock, kAccountProbeLegLimit, provider->connect());
    if (!connected) {
      incoming.status = core::probe_leg_status::Failed{
          core::ProbeFailure::Timeout, "inbound connection probe timed out after 10s"};
    } else if (!*connected) {
      incoming.status = core::probe_leg_status::Failed{
          shell_answer::incoming_failure_kind(connected->error()), connected->error().text()};
    } else {
      (void)co_await core::with_timeout(ctx_.clock, kAccountProbeLegLimit, provider->disconnect());
    }
    core::ProbeLeg outgoing{core::ProbeLegKind::Outgoing,
                            leg_status(co_await provider->probe_submission())};
    std::vector<core::ProbeLeg> legs{std::move(incoming), std::move(outgoing)};
    core::ProbeVerdict verdict = core::account_probe_verdict(legs);
    emit(ev::AccountProbeResult{e->request_id, verdict.ok, std::move(verdict.error),
                                std::move(legs)});
    co_return;
  }
  if (auto* e = std::get_if<fx::FetchMessage>(&effect)) {
    auto message = co_await store_jobs::stored_message(engine.writer(), e->message_id);
    if (!message) {
      emit(failed(e->request_id, "error: could not read the message from this device: " +
                                     message.error().display()));
    } else {
      emit(ev::MessageResult{e->request_id, std::move(*message)});
    }
    co_return;
  }

  // Everything else needs a running account task or a job this build does not have; it
  // is answered here, once, with the failure of a missing task.
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, fx::ExecuteTask>) {
          emit(engine::unknown_account_result(e.request_id, e.account_id.text));
        } else if constexpr (std::is_same_v<T, fx::ListThreads>) {
          emit(ev::ThreadHeaders{e.request_id, {}});
        } else if constexpr (std::is_same_v<T, fx::FetchThread>) {
          emit(failed(e.request_id,
                      e.account_id ? "offline: account " + e.account_id->text +
                                         " is not running \u2014 its mailbox cannot be read "
                                         "right now"
                                   : "not_found: no single account on this device holds thread " +
                                         e.thread_id.text));
        } else if constexpr (std::is_same_v<T, fx::Search>) {
          log_line(LogComponent::Engined,
                   "search failed for " + e.account_id.text + ": unknown or inactive account");
          emit(ev::SearchResults{e.request_id,
                                 {},
                                 shell_answer::provider_search_meta(
                                     e.query, std::nullopt,
                                     "unknown or inactive account: " + e.account_id.text, now)});
        } else if constexpr (std::is_same_v<T, fx::ListRules> ||
                             std::is_same_v<T, fx::CreateRule> ||
                             std::is_same_v<T, fx::UpdateRule> ||
                             std::is_same_v<T, fx::DeleteRule> ||
                             std::is_same_v<T, fx::GetOutOfOffice> ||
                             std::is_same_v<T, fx::ApplyOutOfOffice> ||
                             std::is_same_v<T, fx::SetSignature>) {
          emit(failed(e.request_id, "unknown or inactive account: " + e.account_id.text));
        } else if constexpr (std::is_same_v<T, fx::FetchAttachment> ||
                             std::is_same_v<T, fx::ExtractAttachment>) {
          ev::AttachmentResult out;
          out.request_id = e.request_id;
          out.error = "unknown or inactive account: " + e.account_id.text;
          emit(std::move(out));
        } else if constexpr (std::is_same_v<T, fx::ExportRawMessage>) {
          ev::RawMessageResult out;
          out.request_id = e.request_id;
          out.error = "account " + e.account_id.text +
                      " is not running \u2014 its mailbox cannot be read right now";
          emit(std::move(out));
        } else if constexpr (std::is_same_v<T, fx::StartImport>) {
          emit(failed(e.request_id, std::string(kImportUnavailable)));
        } else if constexpr (std::is_same_v<T, fx::CancelImport>) {
          emit(failed(e.request_id, "no import is running for account " + e.account_id.text));
        } else if constexpr (std::is_same_v<T, fx::CalendarWrite> ||
                             std::is_same_v<T, fx::CalendarDelete>) {
          emit(failed(e.request_id, std::string(kCalendarWriteUnavailable)));
        } else {
          // Handled, and the calendar account changes whose answer the engine has sent
          // (no calendar sync task runs in this build).
          static_assert(
              std::is_same_v<T, fx::Handled> || std::is_same_v<T, fx::CalendarAccountSaved> ||
              std::is_same_v<T, fx::CalendarAccountRemoved> ||
              std::is_same_v<T, fx::AccountAdded> || std::is_same_v<T, fx::AccountRemoved> ||
              std::is_same_v<T, fx::Reconnect> || std::is_same_v<T, fx::Wake> ||
              std::is_same_v<T, fx::TestAccount> || std::is_same_v<T, fx::FetchMessage>);
        }
      },
      effect);
}

// ---------------------------------------------------------------------------------------
// The loop.

asio::awaitable<int> serve(std::unique_ptr<Engine> engine, std::shared_ptr<ProviderFactory> factory,
                           DaemonConfig config, fs::path db_path, ServeOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  core::Clock& clock = *options.clock;
  const StoreWriter& writer = engine->writer();

  EventChannel events = channel(ex);
  std::optional<EventSink> sink(std::move(events.sink));

  auto opened = co_await core::run_blocking(
      writer.pool(), [&] { return DaemonState::open_or_recover(db_path, options.queue_opener); });
  if (!opened) {
    log_line(LogComponent::Engined, queue_fatal_text(opened.error()));
    co_return queue_fatal_status(opened.error());
  }
  DaemonState state = std::move(opened->state);
  auto warn = [&](const std::string& notice) {
    log_line(LogComponent::Engined, "WARNING \u2014 " + notice);
    sink->emit(ev::Error{"orlin-mail-engined: " + notice});
  };
  if (opened->recovery) warn(queue_recovery_notice(*opened->recovery));

  factory->attach_sink(*sink);
  core::set_panic_reporter([s = *sink](std::string_view message) {
    const std::string text = "task panicked: " + std::string(message);
    log_line(LogComponent::Engined, text);
    s.emit(ev::Error{"orlin-mail-engined: " + text});
  });

  auto drain = core::make_channel<std::monostate>(ex, 1);
  std::optional<core::Sender<std::monostate>> drain_tx(std::move(drain.sender));
  auto writer_task = core::spawn(
      ex, write_events_to(std::move(events.receiver), options.out, std::move(drain.receiver)));

  // Start-up repairs, one store call at a time.
  if (options.store_recovery) {
    warn(mail_store_rebuilding_message(options.store_recovery->quarantined_to,
                                       options.store_recovery->reason));
  }
  if (auto healed = co_await writer.heal_empty_imap_cursors(); !healed) {
    log_line(LogComponent::Engined, "IMAP cursor heal did not run: " + healed.error().display() +
                                        "; persisted cursors are resumed unchanged");
  } else {
    for (const auto& [account, mailbox] : *healed) {
      log_line(LogComponent::Engined,
               "dropped the IMAP sync cursor of " + account + "/" + mailbox +
                   ": it had advanced past mail that was never stored (0.6.6 asked a "
                   "non-CONDSTORE server for MODSEQ); the mailbox re-runs its initial sync");
    }
  }
  if (auto marked = co_await store_jobs::repair_thread_attachment_flags(writer); !marked) {
    log_line(LogComponent::Engined,
             "attachment-flag repair did not run: " + marked.error().display());
  } else if (*marked > 0) {
    log_line(LogComponent::Engined,
             "marked " + std::to_string(*marked) + " thread(s) as having attachments");
  }
  if (auto recency = co_await writer.repair_thread_recency_in_batches(); !recency) {
    log_line(LogComponent::Engined,
             "thread-recency repair did not finish: " + recency.error().display());
  } else if (recency->rows_moved > 0) {
    log_line(LogComponent::Engined, "moved " + std::to_string(recency->rows_moved) +
                                        " thread row(s) to their newest stored message (" +
                                        std::to_string(recency->steps) + " step(s))");
  }
  auto wal = core::spawn(ex, wal_maintenance::run(writer, clock));

  // Every stored account, before the first command is read.
  std::unique_ptr<AccountTasks> owned_tasks =
      options.account_tasks ? options.account_tasks(*sink) : std::make_unique<NoAccountTasks>();
  AccountTasks& tasks = *owned_tasks;
  WriterCursorReader reader(writer);
  for (const std::string& id : engine->account_ids()) {
    const core::AccountSummary* summary = engine->account_summary(id);
    if (!summary) continue;
    auto cursors = co_await load_resume_cursors(reader, id);
    core::AccountConfig placeholder = config_placeholder(*summary);
    const bool no_servers = placeholder.imap.host.empty() && !placeholder.oauth;
    auto provider = factory->build_with_sink(placeholder, *sink);
    co_await tasks.start(std::move(provider), *summary, std::move(cursors), no_servers);
  }

  int status = 1;
  {
    ShellCommands shell(ShellContext{*engine, *factory, *sink, config, state, tasks, clock,
                                     options.has_token_store});
    status = co_await read_frames(*options.in, shell);
  }

  // Shutdown: everything is told to stop and waited for a bounded time.
  wal.abort();
  (void)co_await core::with_timeout(clock, kShutdownWaitLimit, wal.join());
  co_await tasks.stop_all();
  core::set_panic_reporter({});
  sink.reset();
  drain_tx.reset();
  if (!co_await core::with_timeout(clock, kShutdownWaitLimit, writer_task.join())) {
    // The host stopped reading standard output: give up on what it did not take.
    writer_task.abort();
    (void)co_await core::with_timeout(clock, kShutdownWaitLimit, writer_task.join());
  }
  co_return status;
}

asio::awaitable<int> serve_store(std::unique_ptr<store::SqliteMailStore> store, fs::path db_path,
                                 DaemonRuntime runtime) {
  // What the store moved aside at open is shown once, by the loop.
  std::optional<store::MailStoreRecovery> recovery = store->take_recovery();

  EngineServices services{runtime.pool, runtime.clock, std::make_shared<UnavailableCalendarProbe>(),
                          nullptr, nullptr};
  auto engine = co_await Engine::open(std::move(store), std::move(services));
  if (!engine) {
    log_line(LogComponent::Engined, "failed to initialize engine: " + engine.error().display());
    co_return 1;
  }

  const bool allow = env_flag_set("ORLIN_ALLOW_PLAINTEXT_TOKEN_STORE");
  const bool force_file = env_flag_set("ORLIN_FORCE_FILE_TOKEN_STORE");
  TokenStores stores = co_await choose_token_stores(
      db_path, allow, force_file, unavailable_token_store_openers(), runtime.pool, *runtime.clock);

  DaemonConfig config;
  const bool has_token_store = stores.device_store != nullptr;
  auto factory = std::make_shared<BrokeringProviderFactory>(
      config.sync_window, std::move(stores),
      [](const core::AccountConfig& account) -> Result<void, std::string> {
        // No credentials layer reads trust settings yet: an account that has some is refused.
        auto trust = engine::account_trust(account, nullptr);
        if (!trust) return fail(std::move(trust.error()));
        return {};
      });

  ServeOptions options;
  options.in = fd_input(runtime.executor, runtime.stdin_fd);
  options.out = fd_output(runtime.executor, runtime.stdout_fd);
  options.clock = runtime.clock;
  options.store_recovery = std::move(recovery);
  options.has_token_store = has_token_store;
  co_return co_await serve(std::move(*engine), std::move(factory), config, std::move(db_path),
                           std::move(options));
}

}  // namespace orlin::daemon
