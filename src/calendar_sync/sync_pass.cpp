/*
 * Carries an account from its stored row to stored events. run_pass resolves the calendar URL,
 * settles the time window, fetches through a recording transport, lets the recorded answers decide
 * whether a sweep is allowed, and hands everything to store_pass. Nothing is written before that
 * last step, so a failure earlier on leaves the store as it was. Credentials come through an
 * interface, and missing or mismatched ones end the pass with an auth error rather than a request
 * without them.
 */
#include "calendar_sync/sync_pass.h"

#include "calendar/caldav_source.h"
#include "calendar/ics_feed.h"
#include "core/json.h"
#include "core/text.h"

namespace orlin::calendar_sync {

namespace {

constexpr std::string_view kMissingCalendarUrl =
    "calendar runtime: caldav config missing calendar_url (fail-closed)";
constexpr std::string_view kEmptyCalDav =
    "calendar runtime: empty CalDAV credentials (fail-closed)";
constexpr std::string_view kMismatch = "calendar creds: account_id mismatch (fail-closed)";

// Checks logins from whichever credential source is in use, since the interface itself does not
// promise non-empty values. The user name is trimmed only for the test, and the password is not
// trimmed at all because spaces may belong to it.
CalResult<CalDavLogin> checked_login(CalDavLogin login) {
  if (core::trim_white_space(login.username).empty() || login.password.empty()) {
    return fail(CalError::auth(std::string(kEmptyCalDav)));
  }
  return login;
}

}  // namespace

SessionCalendarCreds SessionCalendarCreds::for_account(const store::CalendarAccountRecord& record,
                                                       core::CalendarCredential credential) {
  SessionCalendarCreds out;
  out.account_id_ = record.account_id;
  // A name of only spaces counts as missing: "  " with the email " ann@x " gives "ann@x". If the
  // email is blank too, the name stays as it was and caldav_now refuses it later.
  if (core::trim_white_space(credential.username).empty() && record.email) {
    const auto email = core::trim_white_space(*record.email);
    if (!email.empty()) credential.username = std::string(email);
  }
  out.credential_ = std::move(credential);
  return out;
}

CalResult<CalDavLogin> SessionCalendarCreds::caldav_now(std::string_view account_id) const {
  // The account is compared before the credential is looked at, so one account's secret is not
  // handed out for another.
  if (account_id != account_id_) return fail(CalError::auth(std::string(kMismatch)));
  const auto user = core::trim_white_space(credential_.username);
  if (user.empty() || credential_.password.empty()) {
    return fail(CalError::auth("calendar creds: empty CalDAV username/password (fail-closed)"));
  }
  return CalDavLogin{std::string(user), credential_.password.expose()};
}

// A non-blank authorization header wins over the password. Otherwise a password that already
// starts with "Bearer " or "Basic " is used as it is, and another one gets the scheme put in
// front: "abc" becomes "Bearer abc".
CalResult<std::string> SessionCalendarCreds::proton_now(std::string_view account_id) const {
  if (account_id != account_id_) return fail(CalError::auth(std::string(kMismatch)));
  if (credential_.auth_header) {
    const auto header = core::trim_white_space(credential_.auth_header->expose());
    if (!header.empty()) return std::string(header);
  }
  const auto& password = credential_.password.expose();
  if (!password.empty()) {
    if (password.starts_with("Bearer ") || password.starts_with("Basic ")) return password;
    return "Bearer " + password;
  }
  return fail(CalError::auth("calendar creds: empty Proton Authorization (fail-closed)"));
}

// The id is taken by value so the coroutine owns it. The object itself is only referred to, and
// the body does not run until awaited, so the credentials must outlive the awaitable.
boost::asio::awaitable<CalResult<CalDavLogin>> SessionCalendarCreds::caldav_credentials(
    std::string account_id) const {
  co_return caldav_now(account_id);
}

boost::asio::awaitable<CalResult<std::string>> SessionCalendarCreds::proton_auth_header(
    std::string account_id) const {
  co_return proton_now(account_id);
}

boost::asio::awaitable<CalResult<calendar::CalDavHttpResponse>> ObservingHttp::request(
    std::string method, std::string url, calendar::HttpHeaders headers,
    std::optional<std::string> body) {
  auto answer = co_await inner_->request(std::move(method), std::move(url), std::move(headers),
                                         std::move(body));
  // Only answers that arrived are recorded, whatever their status; a failed exchange is passed on
  // without an entry. The lock is taken after the await and released before returning, so it is
  // not held while the coroutine is suspended. The body is copied because the caller still needs
  // the answer.
  if (answer) {
    std::lock_guard lock(recorder_->mutex);
    recorder_->answers.push_back(ObservedResponse{answer->body, answer->status});
  }
  co_return answer;
}

boost::asio::awaitable<CalResult<store::CalendarAccountRecord>> resolve_caldav_server(
    calendar::CalDavHttpPtr http, store::CalendarAccountRecord record,
    const CalendarCredentialSource& creds) {
  // An unknown provider also passes through unchanged here; fetch_events_for_account is where it
  // is reported.
  if (calendar::parse_provider_kind(record.provider) != calendar::CalendarProviderKind::CalDav) {
    co_return record;
  }
  CO_TRY(auto config, CalendarAccountConfig::parse(record.config_json));
  const std::string configured_raw = config.calendar_url.value_or("");
  const auto configured = core::trim_white_space(configured_raw);
  if (configured.empty()) co_return fail(CalError::auth(std::string(kMissingCalendarUrl)));
  const auto link = split_calendar_link(configured);
  // A URL that needs no discovery costs neither credentials nor network. This is also where the
  // second call, made by fetch_events_for_account on an already resolved record, ends when the URL
  // found is a collection.
  if (!calendar::calendar_url_needs_discovery(link.url)) co_return record;

  CO_TRY(auto login_raw, co_await creds.caldav_credentials(record.account_id));
  CO_TRY(auto login, checked_login(std::move(login_raw)));
  CO_TRY(auto found, co_await calendar::discover_calendar_collections(
                         http, link.url, login.username, login.password));
  if (found.size() != 1) {
    std::string text = "CalDAV discovery found " + std::to_string(found.size()) + " calendars at " +
                       std::string(configured) + "; enter one collection URL: ";
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (i) text += "; ";
      const auto& c = found[i];
      if (c.display_name && !c.display_name->empty()) {
        text += *c.display_name + " (" + c.href + ")";
      } else {
        text += c.href;
      }
    }
    co_return fail(CalError::other(std::move(text)));
  }
  // The discovered address replaces the whole calendar_url, including the fragment that may have
  // held the flags. They are collected from both the link and the config, so a setting made in
  // either place survives.
  std::vector<std::string_view> flags;
  if (link.full || config.sync_span == "full") flags.push_back(kFullFlag);
  if (link.is_public || config.public_ics) flags.push_back(kPublicFlag);
  std::string url = found.front().href;
  // The first flag follows "#" and later ones a comma, so with both set the address ends in "#",
  // kFullFlag, ",", kPublicFlag. With none set the address is left bare.
  for (std::size_t i = 0; i < flags.size(); ++i) {
    url += i == 0 ? "#" : ",";
    url += flags[i];
  }
  // Only this copy of the record changes. Writing it to the store is left to store_pass, after the
  // events have been fetched.
  CO_TRY(record.config_json, rewrite_calendar_url(record.config_json, url));
  co_return record;
}

boost::asio::awaitable<CalResult<std::vector<NormalizedEvent>>> fetch_events_for_account(
    calendar::CalDavHttpPtr http, store::CalendarAccountRecord record,
    const CalendarCredentialSource& creds, TimeWindow window) {
  // Checked before anything else, as the id is what credentials are asked by and events are filed
  // under.
  if (core::trim_white_space(record.account_id).empty()) {
    co_return fail(CalError::auth("calendar runtime: empty account_id (fail-closed)"));
  }
  const auto kind = calendar::parse_provider_kind(record.provider);
  if (!kind) {
    co_return fail(CalError{CalError::Kind::ProviderUnsupported,
                            "calendar runtime: unknown provider " +
                                core::json::quote_debug(record.provider) + " (fail-closed)"});
  }
  CO_TRY(auto config, CalendarAccountConfig::parse(record.config_json));
  using calendar::CalendarProviderKind;
  // Each provider but CalDAV returns from inside the switch; CalDAV leaves it and continues below.
  switch (*kind) {
    case CalendarProviderKind::Google:
    case CalendarProviderKind::M365:
      co_return fail(CalError{CalError::Kind::ProviderUnsupported,
                              "calendar runtime: provider " +
                                  std::string(calendar::provider_kind_text(*kind)) +
                                  " has no on-device read source yet (fail-closed)"});
    case CalendarProviderKind::Proton: {
      const std::string feed_raw = config.ics_feed_url.value_or("");
      const auto feed = core::trim_white_space(feed_raw);
      if (feed.empty()) {
        co_return fail(
            CalError::auth("calendar runtime: proton config missing ics_feed_url (fail-closed)"));
      }
      const auto link = split_calendar_link(feed);
      // Either the config or the link's flag makes the feed public. This branch returns without
      // asking for credentials, so a public feed works for an account that has none.
      if (config.public_ics || link.is_public) {
        auto public_http = http;
        if (auto tls = std::dynamic_pointer_cast<calendar::TlsHttpTransport>(http)) {
          public_http = tls->for_public_feed();
        }
        CO_TRY(auto source, calendar::ProtonIcsSource::public_feed(record.account_id, link.url,
                                                                   std::move(public_http)));
        co_return co_await source.fetch_events(std::move(window));
      }
      CO_TRY(auto header, co_await creds.proton_auth_header(record.account_id));
      if (core::trim_white_space(header).empty()) {
        co_return fail(
            CalError::auth("calendar runtime: empty Proton Authorization (fail-closed)"));
      }
      CO_TRY(auto source, calendar::ProtonIcsSource::remote(record.account_id, link.url,
                                                            std::move(header), http));
      co_return co_await source.fetch_events(std::move(window));
    }
    case CalendarProviderKind::CalDav:
      break;
  }
  // Makes this function usable on a record that was never resolved. After run_pass it normally has
  // nothing left to do.
  CO_TRY(auto resolved, co_await resolve_caldav_server(http, record, creds));
  // Parsed again because resolving may have rewritten calendar_url; the config read at the top
  // still holds the server address.
  CO_TRY(auto resolved_config, CalendarAccountConfig::parse(resolved.config_json));
  const std::string url_raw = resolved_config.calendar_url.value_or("");
  const auto url = core::trim_white_space(url_raw);
  if (url.empty()) co_return fail(CalError::auth(std::string(kMissingCalendarUrl)));
  const auto link = split_calendar_link(url);
  // Asked for separately from any login used during discovery, since resolving returns only the
  // record.
  CO_TRY(auto login_raw, co_await creds.caldav_credentials(resolved.account_id));
  CO_TRY(auto login, checked_login(std::move(login_raw)));
  calendar::CalDavSource source(
      calendar::CalDavConfig{resolved.account_id, link.url, login.username, login.password}, http);
  co_return co_await source.fetch_events(std::move(window));
}

// The credentials are held by reference and the runtime through `this`, so both must stay alive
// until the awaitable finishes.
boost::asio::awaitable<PassReport> CalendarRuntime::run_pass(store::CalendarAccountRecord record,
                                                             const CalendarCredentialSource& creds,
                                                             calendar::CalDavHttpPtr http,
                                                             TimeWindow window) const {
  // Taken before the first exchange because it is the sweep's cutoff. Rows written while the pass
  // waits on the network are not older than it and so are not removed as unseen.
  const std::int64_t started_ms = now_ms();
  // Copies the record, so it must come before the move on the next line. Until store_pass reports
  // otherwise, this starting row is what the caller gets back.
  PassReport report{0, record};
  const store::CalendarAccountRecord started_from = std::move(record);
  // Moves the report out, so its result must be returned at once and `report` not used afterwards.
  // The record in it is still the starting row, even if discovery had found a collection, because
  // nothing was stored.
  const auto failed = [&report](CalError e) {
    report.events_stored = fail(std::move(e));
    return std::move(report);
  };
  // Runs on the plain transport, so the answers to this discovery are not recorded and have no
  // part in judging whether the event listing was complete.
  auto resolved = co_await resolve_caldav_server(http, started_from, creds);
  if (!resolved) co_return failed(std::move(resolved).error());
  auto link = account_link_flags(*resolved);
  if (!link) co_return failed(std::move(link).error());
  // The full span replaces the caller's window altogether. The flags are read from the resolved
  // record, which is why rewriting the URL has to carry them over.
  if (link->full) window = span_window(3650, 3650);

  auto recorder = std::make_shared<ObservingHttp::Recorder>();
  auto observing = std::make_shared<ObservingHttp>(http, recorder);
  auto events = co_await fetch_events_for_account(observing, *resolved, creds, window);
  if (!events) co_return failed(std::move(events).error());

  // The answers are copied in a scope of their own so that the lock is released before store_pass
  // suspends the coroutine.
  std::vector<ObservedResponse> answers;
  {
    std::lock_guard lock(recorder->mutex);
    answers = recorder->answers;
  }
  // When an answer leaves doubt, the pass still adds and updates rows but removes none. A stale
  // row stays until a later complete pass, which is cheaper than deleting an event the server
  // still has.
  const bool skip_sweep = sweep_suppressed(resolved->account_id, *events, answers);
  // Receives the starting row as well as the resolved one: the store still holds the former, and
  // comparing against it shows whether the account was changed or removed in the meantime.
  auto step = co_await store_pass(*resolved, started_from, *events, store_, started_ms, skip_sweep);
  // What the pass wrote stands even when a later write failed: the stored row is the
  // resolved one from then on, and the next pass's guard compares against it.
  if (step.account_written) report.record = std::move(*resolved);
  // This may be a failure even though the account row was written, so the count and the record are
  // reported independently.
  report.events_stored = std::move(step.events_written);
  report.superseded = step.superseded;
  co_return report;
}

boost::asio::awaitable<CalResult<PassOutcome>> CalendarRuntime::sync_once(
    store::CalendarAccountRecord record, const CalendarCredentialSource& creds,
    calendar::CalDavHttpPtr http, TimeWindow window) const {
  auto report = co_await run_pass(std::move(record), creds, std::move(http), std::move(window));
  // A failure drops the record and the superseded mark. A caller that must know which row is
  // stored after a failed pass needs run_pass instead.
  if (!report.events_stored) co_return fail(std::move(report.events_stored).error());
  co_return PassOutcome{*report.events_stored, std::move(report.record)};
}

}  // namespace orlin::calendar_sync
