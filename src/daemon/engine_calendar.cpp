// Calendar commands: stored events, meeting briefs, calendar accounts and writes.
#include <utility>

#include "core/log.h"
#include "core/quarantine.h"
#include "core/rules/local_rule.h"
#include "daemon/engine_handler.h"

namespace orlin::daemon {

using namespace engine_detail;
using store::MailStore;
using store::StoreError;
using store::StoreResult;

Engine::Handler::Effect Engine::Handler::operator()(cc::ListCalendarEvents c) {
  if (!e.calendar_) {
    sink.emit(ev::CalendarEvents{c.request_id, {}, std::string(engine::kCalendarUnavailable)});
    co_return fx::Handled{};
  }
  std::optional<std::int64_t> since, until;
  if (c.since) since = e.calendar_->parse_rfc3339_ms(*c.since);
  if (c.until) until = e.calendar_->parse_rfc3339_ms(*c.until);
  const std::uint32_t limit = c.limit == 0 ? engine::kDefaultCalendarLimit : c.limit;
  auto rows = co_await e.writer_.with_store(
      [account = std::move(c.account_id), since, until](MailStore& s) {
        return s.list_calendar_events(account, since, until);
      });
  if (!rows) {
    sink.emit(ev::CalendarEvents{c.request_id, {}, rows.error().display()});
    co_return fx::Handled{};
  }
  auto events = e.calendar_->expand_calendar_rows(*rows, since, until, limit);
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
        return s.get_calendar_event(account, event);
      });
  if (!row) {
    sink.emit(ev::CalendarEventResult{c.request_id, std::nullopt, row.error().display()});
  } else if (!*row) {
    sink.emit(ev::CalendarEventResult{c.request_id, std::nullopt, "not found"});
  } else if (auto wire = e.calendar_->cal_row_to_wire(**row); !wire) {
    sink.emit(ev::CalendarEventResult{c.request_id, std::nullopt, std::move(wire).error()});
  } else {
    sink.emit(ev::CalendarEventResult{c.request_id, std::move(*wire), std::nullopt});
  }
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::MeetingBrief c) {
  if (!e.calendar_) {
    sink.emit(ev::MeetingBriefResult{c.request_id, {}, std::string(engine::kCalendarUnavailable)});
    co_return fx::Handled{};
  }
  auto brief = co_await e.writer_.with_store(
      [calendar = e.calendar_, account = std::move(c.account_id), event = std::move(c.event_id),
       query = std::move(c.query)](MailStore& s) {
        return calendar->build_meeting_brief(s, account, event, query);
      });
  if (!brief) {
    sink.emit(ev::MeetingBriefResult{c.request_id, {}, std::move(brief).error()});
  } else {
    sink.emit(ev::MeetingBriefResult{c.request_id, std::move(*brief), std::nullopt});
  }
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::ListCalendarAccounts c) {
  auto rows =
      co_await e.writer_.with_store([](MailStore& s) { return s.list_calendar_accounts(); });
  if (!rows) {
    refuse(sink, c.request_id, "list_calendar_accounts: " + rows.error().display());
    co_return fx::Handled{};
  }
  std::vector<core::CalendarAccountWire> accounts;
  for (const auto& r : *rows) accounts.push_back(account_wire(r));
  sink.emit(ev::CalendarAccounts{c.request_id, std::move(accounts)});
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::UpsertCalendarAccount c) {
  if (c.credential) {
    refuse(sink, c.request_id,
           "upsert_calendar_account: a credential must be verified before it is saved (use the "
           "async dispatcher)");
    co_return fx::Handled{};
  }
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
  c.event.account_id = c.account_id;
  co_return co_await prepare_write(c.request_id, std::move(c.account_id), std::move(c.event),
                                   std::move(c.intent), true);
}

Engine::Handler::Effect Engine::Handler::prepare_write(std::uint64_t request_id,
                                                       std::string account_id,
                                                       core::CalendarEventWire event,
                                                       std::string intent, bool is_update) {
  if (!e.calendar_) {
    refuse(sink, request_id, std::string(engine::kCalendarUnavailable));
    co_return fx::Handled{};
  }
  auto credential = credential_of(account_id);  // before the id is moved into the job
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

std::optional<core::CalendarCredential> Engine::Handler::credential_of(
    const std::string& account_id) const {
  auto it = e.calendar_credentials_.find(account_id);
  if (it == e.calendar_credentials_.end()) return std::nullopt;
  return it->second;
}

}  // namespace orlin::daemon
