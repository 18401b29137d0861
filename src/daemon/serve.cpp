/*
 * Runs the daemon from an opened mail store to its exit status. serve_store builds the engine,
 * token stores and provider factory and hands them to serve, which opens the offline queue,
 * repairs the store, starts the accounts and then reads commands. Input passes from a pump
 * coroutine through a frame decoder to the command handler, and events leave through a sink and a
 * writer task. Shutdown order matters: the accounts stop first, then the sink and the drain sender
 * are dropped, and only then is the writer task awaited. Small adapters connect the calendar and
 * cursor interfaces to their implementations.
 */
#include "calendar_sync/host_events.h"
#include "calendar_sync/meeting_brief.h"
#include "calendar_sync/probe.h"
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
#include "daemon/store_jobs.h"
#include "daemon/wal_maintenance.h"
#include "store/local_search.h"
#include "writer/codec.h"
#include "writer/dispatch.h"
#include "writer/imap_index_store.h"

namespace orlin::daemon {
namespace asio = boost::asio;
namespace cc = core::client_command;
namespace ev = core::engine_event;
namespace fx = dispatch_effect;

// ---------------------------------------------------------------------------------------
// Standard input and the read loop.

namespace {

// Borrows the descriptor. Asio closes a descriptor it still holds when the stream is destroyed, so
// the destructor has to release it first.
class FdInput final : public ByteInput {
 public:
  FdInput(const asio::any_io_executor& ex, int fd) : stream_(ex, fd) {}
  // Standard input belongs to the process, not to this object.
  ~FdInput() override { (void)stream_.release(); }

  // A result of 0 means end of input, which Asio reports as an error and which is translated here.
  // The buffer must not be empty, or a read of 0 bytes would look like the end. as_tuple returns
  // errors as values instead of throwing them.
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

namespace {

using InputChunk = Result<std::string, std::error_code>;

// Reads standard input for the loop, one read per request, so the loop can wait for input
// and for hand-overs at once without a read ever being abandoned half-way. Ends when the
// loop stops asking.
asio::awaitable<void> pump_input(ByteInput& in, core::Receiver<std::monostate> requests,
                                 core::Sender<InputChunk> chunks) {
  // Reused for each read. The bytes are copied into a string of their own before they are sent, so
  // a later read cannot change a chunk still waiting in the channel.
  std::array<char, kReadChunk> buf{};
  // recv yields nothing once the request sender is gone, which ends the pump.
  while (co_await requests.recv()) {
    auto n = co_await in.read_some(buf);
    // End of input and read errors are passed on as chunks like any other; what they mean for the
    // daemon is decided in frame_loop.
    InputChunk chunk = n ? InputChunk(std::string(buf.data(), *n)) : InputChunk(fail(n.error()));
    if (!co_await chunks.send(std::move(chunk))) co_return;
  }
}

// Returns the exit status: 0 at the end of input, 1 after a framing or read error. It owns the
// request sender, so the pump's request channel closes when the loop is done, while chunks stays
// with the caller.
asio::awaitable<int> frame_loop(core::Sender<std::monostate> requests,
                                core::Receiver<InputChunk>& chunks, CommandHandler& handler) {
  writer::FrameDecoder decoder;
  // True while a requested chunk has not arrived. It keeps reads to one at a time: if a calendar
  // hand-over wins the wait below, the flag stays set, and the next round waits for the same read
  // instead of asking for another.
  bool read_asked = false;
  for (;;) {
    // Empties the decoder before more input is awaited. If a chunk brings two and a half frames,
    // two are handled now and the half stays buffered until the next chunk completes it.
    for (;;) {
      // An error means the stream cannot be split into frames any more, so the loop gives up; an
      // empty optional only means that more bytes are needed.
      auto next = decoder.next_frame();
      if (!next) {
        log_line(LogComponent::Engined, "framing error, exiting: " + next.error().text());
        co_return 1;
      }
      if (!*next) break;
      // Awaited, so commands are handled one after another in the order they arrived.
      co_await handler.handle_payload(std::move(**next));
    }
    if (!read_asked) {
      // The request fits at once because the channel holds one and none is outstanding. If the
      // pump has ended, the send fails, the flag stays false, and the wait below finds the chunk
      // channel closed.
      read_asked = static_cast<bool>(requests.try_send(std::monostate{}));
    }
    std::optional<InputChunk> chunk;
    if (auto* ready = handler.probe_hand_overs()) {
      // Waits for input or a finished probe, whichever comes first. The read itself runs in the
      // pump, so a hand-over that wins does not interrupt it.
      auto got = co_await core::select(chunks, *ready);
      if (got.index() == 1) {
        // Between frames: a proven calendar account is saved before the next command.
        if (auto& proven = std::get<1>(got)) co_await handler.handle_probe_ready(std::move(*proven));
        continue;
      }
      chunk = std::move(std::get<0>(got));
    } else {
      chunk = co_await chunks.recv();
    }
    read_asked = false;
    // The reader ends only when asked to; treat its loss as the end of input.
    if (!chunk) co_return 0;
    // The optional tested before tells whether the pump is still there; this tests whether its
    // read succeeded.
    if (!*chunk) {
      log_line(LogComponent::Engined, "stdin read error, exiting: " + chunk->error().message());
      co_return 1;
    }
    // An incomplete frame still buffered at the end of input is dropped without a word.
    if ((*chunk)->empty()) co_return 0;
    decoder.push(**chunk);
  }
}

}  // namespace

// Both channels hold a single item, which suits the strict exchange of one request for one chunk.
// The pump keeps a reference to in, so it is aborted and joined before this returns and the caller
// may destroy the input.
asio::awaitable<int> read_frames(ByteInput& in, CommandHandler& handler) {
  const auto ex = co_await asio::this_coro::executor;
  auto requests = core::make_channel<std::monostate>(ex, 1);
  auto chunks = core::make_channel<InputChunk>(ex, 1);
  auto reader = core::spawn(
      ex, pump_input(in, std::move(requests.receiver), std::move(chunks.sender)));
  const int status = co_await frame_loop(std::move(requests.sender), chunks.receiver, handler);
  // The request sender is gone, so an idle reader ends; a reader inside a read is stopped.
  reader.abort();
  (void)co_await reader.join();
  co_return status;
}

// ---------------------------------------------------------------------------------------
// Calendar probe, cursor reader.

asio::awaitable<Result<void, std::string>> TlsCalendarProbe::probe(
    store::CalendarAccountRecord record, core::CalendarCredential credential) {
  // Runs the same read as the counting variant and drops the count; only success or the error text
  // matters to this caller.
  auto count = co_await read(std::move(record), std::move(credential));
  if (!count) co_return fail(std::move(count).error());
  co_return Result<void, std::string>{};
}

// Each probe gets a TLS transport of its own, so no connection state is shared between probes.
asio::awaitable<Result<std::uint64_t, std::string>> TlsCalendarProbe::read(
    store::CalendarAccountRecord record, core::CalendarCredential credential) {
  co_return co_await calendar_sync::probe_calendar_account(
      std::move(record), std::move(credential), calendar::TlsHttpTransport::create());
}

// This and the following HostCalendarFeatures methods forward to calendar_sync and keep no state
// of their own; the two prepare methods also convert the intent and wrap the result.
std::optional<std::int64_t> HostCalendarFeatures::parse_rfc3339_ms(std::string_view text) const {
  return calendar_sync::parse_rfc3339_ms(text);
}
Result<std::vector<core::CalendarEventWire>, std::string> HostCalendarFeatures::expand_calendar_rows(
    const std::vector<store::CalendarEventRecord>& rows, std::optional<std::int64_t> since_ms,
    std::optional<std::int64_t> until_ms, std::uint32_t limit) const {
  return calendar_sync::expand_calendar_rows(rows, since_ms, until_ms, limit);
}
Result<core::CalendarEventWire, std::string> HostCalendarFeatures::cal_row_to_wire(
    const store::CalendarEventRecord& row) const {
  return calendar_sync::cal_row_to_wire(row);
}
Result<core::MeetingBriefWire, std::string> HostCalendarFeatures::build_meeting_brief(
    store::MailStore& store, const std::optional<std::string>& account_id,
    const std::optional<std::string>& event_id, const std::optional<std::string>& query) const {
  return calendar_sync::build_meeting_brief_locked(store, account_id, event_id, query);
}
Result<std::shared_ptr<PreparedCalendarWrite>, std::string>
HostCalendarFeatures::calendar_write_prepare(
    store::MailStore& store, const std::optional<core::CalendarCredential>& credential,
    const std::string& account_id, core::CalendarEventWire event, const std::string& intent,
    bool is_update) const {
  // Only the presence of an intent is passed on, not its text: "" becomes false and any other
  // string true.
  auto prepared = calendar_sync::calendar_write_prepare(store, credential, account_id,
                                                        std::move(event), !intent.empty(), is_update);
  if (!prepared) return fail(std::move(prepared).error());
  return std::make_shared<PreparedCalendarWrite>(PreparedCalendarWrite{std::move(*prepared)});
}
Result<std::shared_ptr<PreparedCalendarDelete>, std::string>
HostCalendarFeatures::calendar_delete_prepare(
    store::MailStore& store, const std::optional<core::CalendarCredential>& credential,
    const std::string& account_id, const std::string& event_id,
    const std::optional<std::string>& etag, const std::string& intent) const {
  // The intent is reduced to a yes or no as for writes, while the etag is handed on as given,
  // absent or not.
  auto prepared = calendar_sync::calendar_delete_prepare(store, credential, account_id, event_id,
                                                         etag, !intent.empty());
  if (!prepared) return fail(std::move(prepared).error());
  return std::make_shared<PreparedCalendarDelete>(PreparedCalendarDelete{std::move(*prepared)});
}
Result<void, std::string> HostCalendarFeatures::overlay_notes(store::CalendarRecurrence& recurrence,
                                                              const std::string& notes) const {
  return calendar_sync::overlay_notes(recurrence, notes);
}

// Fails each probe with one fixed text and uses neither the record nor the credential.
asio::awaitable<Result<void, std::string>> UnavailableCalendarProbe::probe(
    store::CalendarAccountRecord, core::CalendarCredential) {
  co_return fail(std::string(kCalendarProbeUnavailable));
}

// The strings are taken by value because a coroutine can outlive the expression that called it; a
// reference to a temporary could dangle by the time the body runs.
asio::awaitable<store::StoreResult<std::vector<std::string>>>
WriterCursorReader::list_cursor_mailboxes(std::string account_id) {
  co_return co_await writer_.list_cursor_mailboxes(std::move(account_id));
}

asio::awaitable<store::StoreResult<std::optional<core::SyncCursor>>>
WriterCursorReader::load_cursor(std::string account_id, std::string mailbox) {
  co_return co_await writer_.load_cursor(std::move(account_id), std::move(mailbox));
}

// ---------------------------------------------------------------------------------------
// The loop.

asio::awaitable<int> serve(std::unique_ptr<Engine> engine, std::shared_ptr<ProviderFactory> factory,
                           DaemonConfig config, fs::path db_path, ServeOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  // The clock is dereferenced at once, so options.clock must be set. The engine is owned by this
  // coroutine's frame, which keeps the writer reference below valid for the whole run.
  core::Clock& clock = *options.clock;
  const writer::StoreWriter& writer = engine->writer();

  writer::EventChannel events = writer::channel(ex);
  // Held in an optional so that it can be dropped by hand during shutdown, before the wait for the
  // writer task.
  std::optional<writer::EventSink> sink(std::move(events.sink));

  // Opening the queue blocks on files, so it runs on the writer's pool and not on the executor.
  // Capturing by reference is sound because the call is awaited right here.
  auto opened = co_await core::run_blocking(
      writer.pool(), [&] { return DaemonState::open_or_recover(db_path, options.queue_opener); });
  // Without the queue the daemon does not start. No task has been spawned yet, so returning leaves
  // nothing to stop.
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
  // The reporter holds its own copy of the sink, so a panic in a task reaches the host as well as
  // the log. That copy has to be cleared at shutdown too.
  core::set_panic_reporter([s = *sink](std::string_view message) {
    const std::string text = "task panicked: " + std::string(message);
    log_line(LogComponent::Engined, text);
    s.emit(ev::Error{"orlin-mail-engined: " + text});
  });

  auto drain = core::make_channel<std::monostate>(ex, 1);
  // Also optional, because letting go of this sender is the signal to the writer task on its drain
  // channel.
  std::optional<core::Sender<std::monostate>> drain_tx(std::move(drain.sender));
  auto writer_task = core::spawn(
      ex, write_events_to(std::move(events.receiver), options.out, std::move(drain.receiver)));

  // Start-up repairs, one store call at a time.
  if (options.store_recovery) {
    warn(mail_store_rebuilding_message(options.store_recovery->quarantined_to,
                                       options.store_recovery->reason));
  }
  // None of the repairs is a condition for starting: a failure is logged and start-up goes on.
  // They are awaited here, before any account is started, so no account works on the store at the
  // same time.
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
  // Three outcomes: an error is logged, a count above zero is logged, and zero passes silently
  // since nothing had to be changed.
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
  // Started only after the repairs. The task borrows writer and clock from this frame, so it is
  // aborted before serve returns.
  auto wal = core::spawn(ex, wal_maintenance::run(writer, clock));

  int status = 1;
  {
    // The inner block makes the shell go away before the sink is dropped below, and with it what
    // it holds of the sink.
    ShellCommands shell(ShellContext{*engine, *factory, *sink, config, state,
                                     account::AppActivity::active(clock), clock,
                                     options.has_token_store, options.long_jobs});
    // Every stored account, before the first command is read.
    for (const std::string& id : engine->account_ids()) {
      const core::AccountSummary* summary = engine->account_summary(id);
      if (!summary) continue;
      core::AccountConfig placeholder = writer::config_placeholder(*summary);
      // True only if the account has neither an IMAP host nor OAuth settings. An empty host with
      // OAuth present gives false, and so does a host without OAuth.
      const bool no_servers = placeholder.imap.host.empty() && !placeholder.oauth;
      auto provider = factory->build_with_sink(placeholder, *sink);
      // Awaited, so the accounts start one by one and read_frames begins only after the last of
      // them.
      co_await shell.start_account(std::move(provider), *summary, no_servers);
    }
    // Stays here for the daemon's working life. Its result becomes the exit status, which the
    // shutdown steps do not alter.
    status = co_await read_frames(*options.in, shell);

    // Shutdown: everything is told to stop and waited for a bounded time.
    wal.abort();
    (void)co_await core::with_timeout(clock, kShutdownWaitLimit, wal.join());
    // The limit applies to each wait and not to the shutdown as a whole: the WAL wait before and
    // the writer waits below start it afresh.
    co_await shell.stop_all_accounts(kShutdownWaitLimit);
  }
  // Releases the sink copy inside the reporter. It goes before the reset of the sink itself, so
  // that the reporter does not keep the event channel open while the writer task is awaited.
  core::set_panic_reporter({});
  sink.reset();
  drain_tx.reset();
  // An empty result means that the limit ran out. The task is then aborted and joined under a
  // second limit, so a blocked output cannot hold up the exit for good.
  if (!co_await core::with_timeout(clock, kShutdownWaitLimit, writer_task.join())) {
    // The host stopped reading standard output: give up on what it did not take.
    writer_task.abort();
    (void)co_await core::with_timeout(clock, kShutdownWaitLimit, writer_task.join());
  }
  co_return status;
}

// Takes the recovery notice out of the store first, because the store is moved into the engine
// afterwards. A failure to open the engine ends the run with status 1 before token stores or
// accounts are touched.
asio::awaitable<int> serve_store(std::unique_ptr<store::SqliteMailStore> store, fs::path db_path,
                                 DaemonRuntime runtime) {
  // What the store moved aside at open is shown once, by the loop.
  std::optional<store::MailStoreRecovery> recovery = store->take_recovery();

  // One reader is shared by the engine, the factory's admission check and the IMAP trust callback,
  // so all three judge an account from the same source.
  auto trust_reader = credentials_trust_reader();
  EngineServices services{runtime.pool, runtime.clock, std::make_shared<TlsCalendarProbe>(),
                          std::make_shared<HostCalendarFeatures>(), trust_reader};
  auto engine = co_await Engine::open(std::move(store), std::move(services));
  if (!engine) {
    log_line(LogComponent::Engined, "failed to initialize engine: " + engine.error().display());
    co_return 1;
  }

  const bool allow = writer::env_flag_set("ORLIN_ALLOW_PLAINTEXT_TOKEN_STORE");
  const bool force_file = writer::env_flag_set("ORLIN_FORCE_FILE_TOKEN_STORE");
  TokenStores stores = co_await choose_token_stores(db_path, allow, force_file,
                                                    credential_token_store_openers(runtime.pool),
                                                    runtime.pool, *runtime.clock);

  DaemonConfig config = DaemonConfig::from_environment();
  // Must be worked out before the next statement, which moves the stores into the factory and
  // leaves these pointers empty.
  const bool has_token_store = stores.device_store != nullptr || stores.vault != nullptr;
  auto factory = std::make_shared<BrokeringProviderFactory>(
      config.sync_window, std::move(stores),
      [trust_reader](const core::AccountConfig& account) -> Result<void, std::string> {
        // Used here purely as an admission check: the trust value is discarded, and only its error
        // text is passed on.
        auto trust = engine::account_trust(account, trust_reader.get());
        if (!trust) return fail(std::move(trust.error()));
        return {};
      });
  // IMAP accounts get their backend: sessions on the daemon's executor, the account's trust
  // as admitted above, and the message index persisted through the store writer.
  ImapWiring imap;
  imap.executor = runtime.executor;
  imap.clock = runtime.clock;
  // The same lookup as in the factory's check, but here the trust itself is returned, for the IMAP
  // sessions to use.
  imap.trust = [trust_reader](const core::AccountConfig& account) {
    return engine::account_trust(account, trust_reader.get());
  };
  // The lambda keeps its own copy of the writer and not a pointer to the engine, which is moved
  // into serve below. Each call creates a new index object for the given account.
  imap.index_store = [writer = (*engine)->writer()](const core::AccountId& id) {
    return imap::ImapIndexStorePtr(std::make_shared<writer::StoreImapIndex>(id, writer));
  };
  imap.allow_plaintext_smtp = writer::env_flag_set("ORLIN_MAIL_ALLOW_PLAINTEXT_SMTP");
  imap.parse_pool = runtime.pool;
  factory->attach_imap(std::move(imap));
  // Microsoft 365 accounts read the threads of messages deleted on the server from the store.
  factory->attach_graph_threads([writer = (*engine)->writer()](const core::AccountId& id) {
    return graph::StoredThreadsPtr(std::make_shared<StoreGraphThreads>(id, writer));
  });

  ServeOptions options;
  // Both ends use the runtime's executor, and the descriptors come from the caller, so the loop
  // itself is not tied to the process's standard streams.
  options.in = fd_input(runtime.executor, runtime.stdin_fd);
  options.out = writer::fd_output(runtime.executor, runtime.stdout_fd);
  options.clock = runtime.clock;
  options.store_recovery = std::move(recovery);
  options.has_token_store = has_token_store;
  options.long_jobs = runtime.long_jobs;
  // Ownership of the engine, factory and options passes to serve, so they last until its shutdown
  // is finished.
  co_return co_await serve(std::move(*engine), std::move(factory), config, std::move(db_path),
                           std::move(options));
}

}  // namespace orlin::daemon
