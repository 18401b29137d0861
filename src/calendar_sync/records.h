#pragma once
// The store step of a calendar sync pass: normalized events become `calendar_events`
// rows, the account row and the rows are written one store call at a time, and the
// account's rows that the read no longer delivered are swept, but only when everything
// the read received proves complete (`sweep_suppressed`).
//
// The store is the daemon's one guarded store. Each call takes its lock for that call
// alone, so host commands interleave with a pass between rows. Before writing, each call
// checks under the lock that the account row is still the one the pass started from: a
// row the host removed or replaced meanwhile is never brought back or reverted. A lock
// found poisoned is refused with its own text instead of taking the process down.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/model.h"
#include "core/runtime.h"
#include "store/calendar_store.h"
#include "store/store.h"
#include "writer/store_writer.h"

namespace orlin::calendar_sync {

using calendar::CalError;
using calendar::CalResult;
using calendar::NormalizedEvent;

inline constexpr std::string_view kCalendarStorePoisoned = "calendar store mutex poisoned";

// One answer seen during the read.
struct ObservedResponse {
  std::string body;
  std::uint16_t status = 0;
};

// The daemon's guarded store, as the calendar runtime reaches it.
class LockingCalPersist {
 public:
  LockingCalPersist(writer::SharedStore store, core::BlockingPool pool)
      : store_(std::move(store)), pool_(std::move(pool)) {}

  // Runs `f(store)` on the blocking pool under the store lock. A lock already poisoned is
  // Other "calendar store mutex poisoned". An exception out of `f` is caught while the lock
  // is still held, so it never poisons the lock for the rest of the daemon: it becomes
  // Other "calendar store: " + its text.
  template <class F>
  boost::asio::awaitable<CalResult<std::invoke_result_t<F&, store::MailStore&>>> call(F f) const {
    using R = std::invoke_result_t<F&, store::MailStore&>;
    auto out = co_await core::run_blocking(
        pool_, [store = store_, f = std::move(f)]() mutable -> CalResult<R> {
          try {
            return store->with_lock([&f](store::MailStore& s) -> CalResult<R> {
              try {
                return f(s);
              } catch (const std::exception& e) {
                return fail(CalError::other("calendar store: " + std::string(e.what())));
              } catch (...) {
                return fail(CalError::other("calendar store: the store call failed"));
              }
            });
          } catch (...) {
            return fail(CalError::other(std::string(kCalendarStorePoisoned)));
          }
        });
    co_return out;
  }

  const writer::SharedStore& shared_store() const { return store_; }

 private:
  writer::SharedStore store_;
  core::BlockingPool pool_;
};

// Other "calendar store: " + the store error's text.
CalError store_err(const store::StoreError& e);

// None when `start` or `end` is not an RFC 3339 time with offset.
std::optional<store::CalendarEventRecord> normalized_to_record(const NormalizedEvent& event,
                                                               std::int64_t now_ms);
// "orlin-mail-engined: calendar <id>: skipped event <event> (start/end ...)" on stderr.
void log_unstorable(std::string_view account_id, const NormalizedEvent& event);

// True when the sweep must not run (see the file comment).
bool sweep_suppressed(std::string_view account_id, const std::vector<NormalizedEvent>& events,
                      const std::vector<ObservedResponse>& answers);
// Opening minus closing `response` elements, any prefix or case.
std::int64_t response_tag_balance(std::string_view body);

// What a pass's store step did. `account_written`: the account row as the pass wants it is
// in the store (the next pass must start from it, even when a later write failed).
// `superseded`: the step stopped because the stored row was removed or changed under the
// pass (the host removed or saved the account; its task is being stopped or replaced).
struct StoreStep {
  CalResult<std::uint64_t> events_written;
  bool account_written = false;
  bool superseded = false;
};

// Writes `record` (the account row as the pass wants it), then each event, then sweeps
// unless `skip_sweep`. `started_from` is the row the pass read its details from: when the
// stored row differs from it (or is gone) nothing more is written.
boost::asio::awaitable<StoreStep> store_pass(
    const store::CalendarAccountRecord& record,
    const std::optional<store::CalendarAccountRecord>& started_from,
    const std::vector<NormalizedEvent>& events, const LockingCalPersist& store,
    std::int64_t cutoff_ms, bool skip_sweep);
// store_pass's count of event rows written, or its failure.
boost::asio::awaitable<CalResult<std::uint64_t>> apply_upserts(
    const store::CalendarAccountRecord& record,
    const std::optional<store::CalendarAccountRecord>& started_from,
    const std::vector<NormalizedEvent>& events, const LockingCalPersist& store,
    std::int64_t cutoff_ms, bool skip_sweep);

}  // namespace orlin::calendar_sync
