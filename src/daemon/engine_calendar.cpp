// Calendar commands: stored events, meeting briefs, calendar accounts and writes; and the
// shell's side of them: checked edits carried out on their account's write lane.
#include <boost/asio/this_coro.hpp>
#include <iterator>
#include <utility>

#include "account/replies.h"
#include "calendar_sync/meeting_brief.h"
#include "core/log.h"
#include "core/quarantine.h"
#include "core/rules/local_rule.h"
#include "daemon/engine_handler.h"
#include "daemon/shell.h"

namespace orlin::daemon {

using namespace engine_detail;
using store::MailStore;
using store::StoreError;
using store::StoreResult;

namespace {

// The host names a mail account's calendar by the mail account's id, which its own
// calendar accounts may share: a read by id looks at both, the host's own first.
StoreResult<std::vector<store::CalendarEventRecord>> host_named_events(
    MailStore& s, const std::optional<std::string>& account_id, std::optional<std::int64_t> since,
    std::optional<std::int64_t> until) {
  // Without an account id there is nothing to translate: the store is asked once, with no account
  // given.
  if (!account_id) return s.list_calendar_events(std::nullopt, since, until);
  std::vector<store::CalendarEventRecord> rows;
  // Rows are appended id by id in the order of `stored_calendar_ids`, so the combined list is not
  // sorted by time across the ids.
  for (auto& id : store::stored_calendar_ids(*account_id)) {
    auto part = s.list_calendar_events(std::move(id), since, until);
    // A failure on one id drops the rows gathered so far, so the caller gets either the rows of
    // all ids or an error, not a partial list.
    if (!part) return fail(std::move(part).error());
    std::move(part->begin(), part->end(), std::back_inserter(rows));
  }
  return rows;
}

StoreResult<std::optional<store::CalendarEventRecord>> host_named_event(
    MailStore& s, const std::string& account_id, const std::string& event_id) {
  for (const auto& id : store::stored_calendar_ids(account_id)) {
    auto row = s.get_calendar_event(id, event_id);
    // The loop goes on only after a read that succeeded and found nothing. With two ids, an empty
    // answer for the first leads to the second, while a row or an error from the first is returned
    // at once and the second is not asked.
    if (!row || *row) return row;
  }
  // Not finding the event is a success with an empty value, which lets callers tell it apart from
  // a store error.
  return std::optional<store::CalendarEventRecord>{};
}

}  // namespace

Engine::Handler::Effect Engine::Handler::operator()(cc::ListCalendarEvents c) {
  // This failure, like the later ones here, travels in the error field of an ordinary
  // `CalendarEvents` reply with an empty list, not as a refusal.
  if (!e.calendar_) {
    sink.emit(ev::CalendarEvents{c.request_id, {}, std::string(engine::kCalendarUnavailable)});
    co_return fx::Handled{};
  }
  // A bound the command leaves out stays empty, and it is passed on empty to both the store query
  // and the expansion.
  std::optional<std::int64_t> since, until;
  if (c.since) since = e.calendar_->parse_rfc3339_ms(*c.since);
  if (c.until) until = e.calendar_->parse_rfc3339_ms(*c.until);
  // Zero stands for "not given": a limit of 0 becomes `kDefaultCalendarLimit`, while 25 stays 25.
  // The limit goes to the expansion and not to the store query, since it counts occurrences and
  // one stored row may yield several.
  const std::uint32_t limit = c.limit == 0 ? engine::kDefaultCalendarLimit : c.limit;
  auto rows = co_await e.writer_.with_store(
      [account = std::move(c.account_id), since, until](MailStore& s) {
        return host_named_events(s, account, since, until);
      });
  if (!rows) {
    sink.emit(ev::CalendarEvents{c.request_id, {}, rows.error().display()});
    co_return fx::Handled{};
  }
  // Expanding many series is long work: it runs on the blocking pool, without the store
  // lock, and keeps only the best `limit` occurrences.
  auto events = co_await core::run_blocking(
      e.writer_.pool(), [calendar = e.calendar_, rows = std::move(*rows), since, until, limit] {
        // The job owns its rows and holds copies of the bounds and the limit, so it needs nothing
        // from the handler's frame while it runs on the pool.
        return calendar->expand_calendar_rows(rows, since, until, limit);
      });
  if (!events) {
    sink.emit(ev::CalendarEvents{c.request_id, {}, std::move(events).error()});
  } else {
    sink.emit(ev::CalendarEvents{c.request_id, std::move(*events), std::nullopt});
  }
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::FetchCalendarEvent c) {
  if (!e.calendar_) {
    sink.emit(ev::CalendarEventResult{c.request_id, std::nullopt,
                                      std::string(engine::kCalendarUnavailable)});
    co_return fx::Handled{};
  }
  auto row = co_await e.writer_.with_store(
      [account = std::move(c.account_id), event = std::move(c.event_id)](MailStore& s) {
        return host_named_event(s, account, event);
      });
  if (!row) {
    sink.emit(ev::CalendarEventResult{c.request_id, std::nullopt, row.error().display()});
  } else if (!*row) {
    // `row` has two layers: the outer one tells whether the store read worked, the inner one
    // whether the event exists. Both must be tested before `**row` reaches the wire conversion,
    // which can fail in its own way.
    sink.emit(ev::CalendarEventResult{c.request_id, std::nullopt, "not found"});
  } else if (auto wire = e.calendar_->cal_row_to_wire(**row); !wire) {
    sink.emit(ev::CalendarEventResult{c.request_id, std::nullopt, std::move(wire).error()});
  } else {
    sink.emit(ev::CalendarEventResult{c.request_id, std::move(*wire), std::nullopt});
  }
  co_return fx::Handled{};
}

namespace {

// The meeting brief's store calls, each a store job of its own.
struct BriefJobs final : calendar_sync::BriefStore {
  // Only a reference is kept, so the writer must outlive this object and every awaitable obtained
  // from it.
  explicit BriefJobs(const writer::StoreWriter& w) : writer(w) {}

  // Looks the event up under both kinds of id through `host_named_event`. Store errors become
  // display text because the interface reports plain strings; an event that is not there passes
  // through as an empty optional.
  asio::awaitable<Result<std::optional<store::CalendarEventRecord>, std::string>> event(
      std::string account_id, std::string event_id) override {
    auto row = co_await writer.with_store(
        [account_id = std::move(account_id), event_id = std::move(event_id)](MailStore& s) {
          return host_named_event(s, account_id, event_id);
        });
    if (!row) co_return fail(row.error().display());
    co_return std::move(*row);
  }
  asio::awaitable<Result<std::vector<store::BriefThreadHit>, std::string>> search(
      std::string text, std::uint32_t limit) override {
    auto hits = co_await writer.with_store([text = std::move(text), limit](MailStore& s) {
      return s.search_threads_for_brief(text, limit);
    });
    if (!hits) co_return fail(hits.error().display());
    co_return std::move(*hits);
  }

  const writer::StoreWriter& writer;
};

}  // namespace

Engine::Handler::Effect Engine::Handler::operator()(cc::MeetingBrief c) {
  if (!e.calendar_) {
    sink.emit(ev::MeetingBriefResult{c.request_id, {}, std::string(engine::kCalendarUnavailable)});
    co_return fx::Handled{};
  }
  // One store job per step, so the lock is never held across all the searches.
  BriefJobs jobs{e.writer_};
  // `jobs` is a local of this coroutine and so stays alive in its frame across all the steps of
  // the build.
  auto brief = co_await calendar_sync::build_meeting_brief(
      jobs, std::move(c.account_id), std::move(c.event_id), std::move(c.query));
  if (!brief) {
    sink.emit(ev::MeetingBriefResult{c.request_id, {}, std::move(brief).error()});
  } else {
    sink.emit(ev::MeetingBriefResult{c.request_id, std::move(*brief), std::nullopt});
  }
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::ListCalendarAccounts c) {
  // There is no test of `calendar_` here: the list comes from stored account rows alone and works
  // without the calendar part of the engine.
  auto rows =
      co_await e.writer_.with_store([](MailStore& s) { return s.list_calendar_accounts(); });
  if (!rows) {
    refuse(sink, c.request_id, "list_calendar_accounts: " + rows.error().display());
    co_return fx::Handled{};
  }
  std::vector<core::CalendarAccountWire> accounts;
  for (const auto& r : *rows) {
    accounts.push_back(account_wire(r));
    // The id filled in from the row is the stored one. It is replaced by the form the host uses,
    // so that the host can send it back in later commands.
    accounts.back().account_id = store::host_calendar_id(r.account_id);
  }
  sink.emit(ev::CalendarAccounts{c.request_id, std::move(accounts)});
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::UpsertCalendarAccount c) {
  // An account that comes with a credential takes the other way: `probe_calendar_account` starts a
  // read with it, and `handle_probe_ready` then sends the command through `dispatch_async`. This
  // overload only saves accounts without one, which is why it commits with `nullopt` below.
  if (c.credential) {
    refuse(sink, c.request_id,
           "upsert_calendar_account: a credential must be verified before it is saved (use the "
           "async dispatcher)");
    co_return fx::Handled{};
  }
  // Building the record can fail, and it comes before the commit, so a refused account has not
  // reached the commit step.
  auto record = co_await e.calendar_account_record(std::move(c.account), std::move(c.config_json));
  if (!record) {
    refuse(sink, c.request_id, std::move(record).error());
    co_return fx::Handled{};
  }
  co_return co_await e.commit_calendar_account(c.request_id, std::move(*record), std::nullopt,
                                               sink);
}

Engine::Handler::Effect Engine::Handler::operator()(cc::RemoveCalendarAccount c) {
  co_return co_await e.remove_calendar_account(c.request_id, std::move(c.account_id), sink);
}

Engine::Handler::Effect Engine::Handler::operator()(cc::CreateCalendarEvent c) {
  co_return co_await prepare_write(c.request_id, std::move(c.account_id), std::move(c.event),
                                   std::move(c.intent), false);
}

Engine::Handler::Effect Engine::Handler::operator()(cc::UpdateCalendarEvent c) {
  // The command's ids win over whatever the host put inside the event.
  c.event.event_id = c.event_id;
  // This has to be a copy made before the call below, which moves `c.account_id` away.
  c.event.account_id = c.account_id;
  co_return co_await prepare_write(c.request_id, std::move(c.account_id), std::move(c.event),
                                   std::move(c.intent), true);
}

// Shared by create and update, which differ only in `is_update`. The checks run as one store job,
// and nothing is sent to the server here. On success no reply is emitted either: the returned
// effect carries the request id and the prepared write, and the answer comes from the lane job
// once the write has been carried out.
Engine::Handler::Effect Engine::Handler::prepare_write(std::uint64_t request_id,
                                                       std::string account_id,
                                                       core::CalendarEventWire event,
                                                       std::string intent, bool is_update) {
  if (!e.calendar_) {
    refuse(sink, request_id, std::string(engine::kCalendarUnavailable));
    co_return fx::Handled{};
  }
  auto credential = credential_of(account_id);  // before the id is moved into the job
  // The job owns everything it uses, including its own copy of the credential. The lambda is
  // `mutable` because it moves `event` out of its capture, which would otherwise be const.
  auto prepared =
      co_await e.writer_.with_store([calendar = e.calendar_, credential = std::move(credential),
                                     account_id = std::move(account_id), event = std::move(event),
                                     intent = std::move(intent), is_update](MailStore& s) mutable {
        return calendar->calendar_write_prepare(s, credential, account_id, std::move(event), intent,
                                                is_update);
      });
  if (!prepared) {
    refuse(sink, request_id, std::move(prepared).error());
    co_return fx::Handled{};
  }
  co_return fx::CalendarWrite{request_id, std::move(*prepared)};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::DeleteCalendarEvent c) {
  if (!e.calendar_) {
    refuse(sink, c.request_id, std::string(engine::kCalendarUnavailable));
    co_return fx::Handled{};
  }
  // Read before the id is moved into the job (the order in which a lambda's captures are
  // initialised is not specified).
  auto credential = credential_of(c.account_id);
  // As with writes, the job only prepares: the event is removed later on the account's lane, and a
  // failure here is refused before any lane is involved.
  auto prepared = co_await e.writer_.with_store(
      [calendar = e.calendar_, credential = std::move(credential),
       account_id = std::move(c.account_id), event_id = std::move(c.event_id),
       etag = std::move(c.etag), intent = std::move(c.intent)](MailStore& s) {
        return calendar->calendar_delete_prepare(s, credential, account_id, event_id, etag, intent);
      });
  if (!prepared) {
    refuse(sink, c.request_id, std::move(prepared).error());
    co_return fx::Handled{};
  }
  co_return fx::CalendarDelete{c.request_id, std::move(*prepared)};
}

// Returns a copy, so the caller can hold it across an await whatever happens to the map meanwhile.
// An account without a credential gives `nullopt` and is not refused here; the prepare step
// receives the empty value and decides.
std::optional<core::CalendarCredential> Engine::Handler::credential_of(
    const std::string& account_id) const {
  auto it = e.calendar_credentials_.find(account_id);
  if (it == e.calendar_credentials_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------------------
// The shell's side: checked edits go to the server on the account's serial write lane (a
// remote edit is a read-modify-write, so two of one account must not overlap), then into
// the store; the lane's job answers the command.

namespace {

// Parameters are taken by value because the job runs after the function that submitted it has
// returned, so its frame must own them. It emits one answer for the request: a failed task or the
// event as the commit returned it.
asio::awaitable<void> write_on_lane(writer::EventSink sink, std::uint64_t request_id,
                                    calendar_sync::PreparedCalendarWrite prepared,
                                    calendar_sync::LockingCalPersist store) {
  auto done = co_await calendar_sync::commit_calendar_write(
      std::move(prepared), calendar::TlsHttpTransport::create(), std::move(store));
  if (!done) {
    sink.emit(account::fail_task(request_id, std::move(done).error()));
    co_return;
  }
  sink.emit(ev::CalendarEventResult{request_id, std::move(*done), std::nullopt});
}

// Differs from `write_on_lane` in its success answer: there is no event left to return, so it
// emits a plain `TaskResult`.
asio::awaitable<void> delete_on_lane(writer::EventSink sink, std::uint64_t request_id,
                                     calendar_sync::PreparedCalendarDelete prepared,
                                     calendar_sync::LockingCalPersist store) {
  auto done = co_await calendar_sync::commit_calendar_delete(
      std::move(prepared), calendar::TlsHttpTransport::create(), std::move(store));
  if (!done) {
    sink.emit(account::fail_task(request_id, std::move(done).error()));
    co_return;
  }
  sink.emit(ev::TaskResult{request_id, true, std::nullopt});
}

}  // namespace

// Each call builds a new wrapper around the engine writer's shared store and pool, so lane jobs
// and probes work on the same store as the engine's own jobs.
calendar_sync::LockingCalPersist ShellCommands::calendar_store() const {
  const auto& writer = ctx_.engine.writer();
  return calendar_sync::LockingCalPersist(writer.shared_store(), writer.pool());
}

void ShellCommands::commit_calendar_write(const asio::any_io_executor& ex,
                                          std::uint64_t request_id,
                                          std::shared_ptr<PreparedCalendarWrite> prepared) {
  // The command still needs an answer when the pointer is null, and the test must come before the
  // first dereference below.
  if (!prepared) {
    emit(account::fail_task(request_id, "calendar write: nothing was prepared"));
    return;
  }
  // The lanes are created on first use and then kept, so they stay on the executor of whichever
  // write or delete came first.
  if (!calendar_lanes_) calendar_lanes_.emplace(ex);
  // The name is copied out first because the call below moves the prepared write away. Two edits
  // of account "work" share a lane and run one after the other, while an edit of "home" gets a
  // lane of its own.
  const std::string lane = prepared->caldav.account_id;
  // The content is moved out of the shared object, so a prepared write can be committed once only;
  // any other holder of the pointer is left with a moved-from value.
  calendar_lanes_->submit(lane, write_on_lane(ctx_.sink, request_id, std::move(*prepared),
                                              calendar_store()));
}

void ShellCommands::commit_calendar_delete(const asio::any_io_executor& ex,
                                           std::uint64_t request_id,
                                           std::shared_ptr<PreparedCalendarDelete> prepared) {
  if (!prepared) {
    emit(account::fail_task(request_id, "calendar delete: nothing was prepared"));
    return;
  }
  if (!calendar_lanes_) calendar_lanes_.emplace(ex);
  const std::string lane = prepared->caldav.account_id;
  // Deletes go to the same `calendar_lanes_` under the same account key as writes, so a delete
  // waits for an earlier write of its account.
  calendar_lanes_->submit(lane, delete_on_lane(ctx_.sink, request_id, std::move(*prepared),
                                               calendar_store()));
}

// Probed calendar accounts: the read runs in a task of its own; the read loop saves what
// it proved, between frames.

core::Receiver<calendar_sync::CalendarProbeReady>* ShellCommands::probe_hand_overs() {
  // Null until the first probe has created the channel, so the caller has to check, and to ask
  // again later, before it can wait on the receiver.
  return probe_hand_over_ ? &probe_hand_over_->receiver : nullptr;
}

// Checks the id, resolves the configuration, then starts the read and returns without waiting for
// it; the outcome arrives later over the hand-over channel. The command must carry a credential,
// since it is dereferenced without a test at the end.
asio::awaitable<void> ShellCommands::probe_calendar_account(cc::UpsertCalendarAccount c) {
  // A reserved id is turned away first, before the store is asked or a server contacted.
  if (auto refusal = engine::reserved_calendar_id_refusal(c.account.account_id)) {
    emit(account::fail_task(c.request_id, std::move(*refusal)));
    co_return;
  }
  auto config = co_await calendar_sync::resolve_calendar_config(
      calendar_store(), c.account.account_id, std::move(c.config_json));
  if (!config) {
    emit(account::fail_task(c.request_id, std::move(config).error()));
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  // One channel serves all probes: it is made by the first and later ones reuse its sender, so a
  // receiver already being waited on is not replaced.
  if (!probe_hand_over_) {
    probe_hand_over_.emplace(core::make_channel<calendar_sync::CalendarProbeReady>(
        ex, calendar_sync::kProbeHandOverCapacity));
  }
  // The engine's probe as it is now: a test build may have installed its own.
  calendar_sync::ProbeRead read;
  auto probe = ctx_.engine.calendar_probe();
  // With no probe installed, or with the regular TLS one, the static `read` is used directly,
  // because it also yields the event count. Any other probe has to be wrapped to fit the same
  // signature.
  if (!probe || std::dynamic_pointer_cast<TlsCalendarProbe>(probe)) {
    read = &TlsCalendarProbe::read;
  } else {
    // The captured `probe` lives in the lambda object and not in the coroutine's frame, so whoever
    // calls `read` must keep it until the awaitable has finished.
    read = [probe](store::CalendarAccountRecord record, core::CalendarCredential credential)
        -> asio::awaitable<Result<std::uint64_t, std::string>> {
      auto proven = co_await probe->probe(std::move(record), std::move(credential));
      if (!proven) co_return fail(std::move(proven).error());
      // The `probe` interface tells only whether the account was proven, not how many events it
      // holds, so the count is reported as zero.
      co_return std::uint64_t{0};
    };
  }
  // The request id goes along so that the result can still be matched to the command that asked
  // for it.
  calendar_sync::spawn_calendar_probe(ex, ctx_.sink, probe_hand_over_->sender, ctx_.clock,
                                      std::move(read), c.request_id, std::move(c.account),
                                      std::move(*config), std::move(*c.credential));
}

asio::awaitable<void> ShellCommands::handle_probe_ready(calendar_sync::CalendarProbeReady ready) {
  // A finished sign-in's add_account runs in a task of its own: it waits for this one.
  auto turn = co_await turn_.lock();
  // Only this hand-over runs while the engine's probe is swapped, so no other command is
  // ever answered by it.
  auto previous = ctx_.engine.calendar_probe();
  ctx_.engine.set_calendar_probe(std::make_shared<ProbeAlreadySatisfied>(ready.event_count));
  // The async dispatcher is needed because the command now carries its credential, which the plain
  // `UpsertCalendarAccount` overload refuses.
  auto effect = co_await ctx_.engine.dispatch_async(
      cc::UpsertCalendarAccount{ready.request_id, std::move(ready.account),
                                std::move(ready.config_json), std::move(ready.credential)},
      ctx_.sink);
  ctx_.engine.set_calendar_probe(std::move(previous));
  co_await apply_effect(std::move(effect));
}

}  // namespace orlin::daemon
