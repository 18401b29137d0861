#pragma once
// One sync pass of a host calendar account (a CalDAV collection or server, or a Proton ICS
// feed): resolve a server URL to its one collection by discovery (stored once, with the
// account's flags kept in the fragment), read the window's events through a transport
// that records every answer, store them, and sweep what the server no longer lists only
// when every recorded answer proved complete. Also the account's in-memory credentials.
//
// A pass holds nothing between runs; it awaits its network exchanges one after another
// and takes the store lock per store call (records.h), never across the network.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "calendar/discover.h"
#include "calendar/transport.h"
#include "calendar_sync/config.h"
#include "calendar_sync/records.h"
#include "core/protocol/calendar.h"

namespace orlin::calendar_sync {

struct CalDavLogin {
  std::string username;  // trimmed
  std::string password;
};

// Where a pass gets the credentials of the one account it reads.
class CalendarCredentialSource {
 public:
  virtual ~CalendarCredentialSource() = default;
  virtual boost::asio::awaitable<CalResult<CalDavLogin>> caldav_credentials(
      std::string account_id) const = 0;
  virtual boost::asio::awaitable<CalResult<std::string>> proton_auth_header(
      std::string account_id) const = 0;
};

// The credential the host gave with its upsert, held for one account only.
class SessionCalendarCreds final : public CalendarCredentialSource {
 public:
  // A blank user name falls back to the record's trimmed email address.
  static SessionCalendarCreds for_account(const store::CalendarAccountRecord& record,
                                          core::CalendarCredential credential);

  boost::asio::awaitable<CalResult<CalDavLogin>> caldav_credentials(
      std::string account_id) const override;
  boost::asio::awaitable<CalResult<std::string>> proton_auth_header(
      std::string account_id) const override;

  // Synchronous forms of the two operations.
  CalResult<CalDavLogin> caldav_now(std::string_view account_id) const;
  CalResult<std::string> proton_now(std::string_view account_id) const;

 private:
  std::string account_id_;
  core::CalendarCredential credential_;
};

// Records the status and body of every answer that passes through it.
class ObservingHttp final : public calendar::CalDavHttp {
 public:
  struct Recorder {
    std::mutex mutex;
    std::vector<ObservedResponse> answers;
  };

  ObservingHttp(calendar::CalDavHttpPtr inner, std::shared_ptr<Recorder> recorder)
      : inner_(std::move(inner)), recorder_(std::move(recorder)) {}

  boost::asio::awaitable<CalResult<calendar::CalDavHttpResponse>> request(
      std::string method, std::string url, calendar::HttpHeaders headers,
      std::optional<std::string> body) override;

 private:
  calendar::CalDavHttpPtr inner_;
  std::shared_ptr<Recorder> recorder_;
};

// The record to read with: unchanged, or with `calendar_url` naming the one collection
// that discovery found behind a server URL.
boost::asio::awaitable<CalResult<store::CalendarAccountRecord>> resolve_caldav_server(
    calendar::CalDavHttpPtr http, store::CalendarAccountRecord record,
    const CalendarCredentialSource& creds);

// The account's events of the window, by provider kind; nothing stored.
boost::asio::awaitable<CalResult<std::vector<NormalizedEvent>>> fetch_events_for_account(
    calendar::CalDavHttpPtr http, store::CalendarAccountRecord record,
    const CalendarCredentialSource& creds, TimeWindow window);

struct PassOutcome {
  std::uint64_t events_stored = 0;
  store::CalendarAccountRecord record;  // as stored: the next pass starts from it
};

// A pass whatever its end: the count or the failure, and the account row as the pass left
// it in the store (the discovered collection once the pass wrote it, even when a later
// write failed; else the row it started from). `superseded`: the failure is that the
// stored row was removed or changed under the pass.
struct PassReport {
  CalResult<std::uint64_t> events_stored;
  store::CalendarAccountRecord record;
  bool superseded = false;
};

class CalendarRuntime {
 public:
  static constexpr std::chrono::seconds kPassInterval{300};
  static constexpr std::chrono::seconds kBackoffBase{1};
  static constexpr std::chrono::seconds kBackoffMax{300};

  explicit CalendarRuntime(LockingCalPersist store) : store_(std::move(store)) {}

  // One pass. `record` is the stored row the pass starts from; the window is read unless
  // the account asks for the full span.
  boost::asio::awaitable<PassReport> run_pass(store::CalendarAccountRecord record,
                                              const CalendarCredentialSource& creds,
                                              calendar::CalDavHttpPtr http,
                                              TimeWindow window) const;
  // run_pass's outcome when it succeeded, else its failure.
  boost::asio::awaitable<CalResult<PassOutcome>> sync_once(store::CalendarAccountRecord record,
                                                           const CalendarCredentialSource& creds,
                                                           calendar::CalDavHttpPtr http,
                                                           TimeWindow window) const;

  const LockingCalPersist& store() const { return store_; }

 private:
  LockingCalPersist store_;
};

}  // namespace orlin::calendar_sync
