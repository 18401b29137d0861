#pragma once
// The first step of every sync cycle of an account, and of its start after the first good
// connection: time-based work that has come due becomes real work. Due snoozes go back to
// the offline queue; resends interrupted by an earlier stop are resumed; sends left
// claimed by an interrupted run are finished when the send journal holds them as accepted
// and parked as uncertain otherwise; due scheduled sends are saved and
// sent; every scheduled send that will not be sent is reported once as `offline_op_failed`.
// An account whose last cycle failed (not healthy) only promotes snoozes.
//
// Runs on the account task; errors never leave it (lines on standard error, notices).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "account/account_runtime.h"
#include "writer/sink.h"

namespace orlin::account {

// `offline_op_failed` {op_id, account, kind unknown, status failed, no message id, text}.
void emit_schedule_notice(const writer::EventSink& sink, const std::string& account_id,
                          std::int64_t op_id, std::string text);

// Wall-clock milliseconds since the Unix epoch, 0 before it.
std::int64_t schedule_now_ms(const core::Clock& clock);

boost::asio::awaitable<void> release_schedules(AccountRuntime& rt, writer::EventSink sink,
                                               bool healthy);

// The wall time (ms) at which the account's earliest waiting snooze, or scheduled send when
// `with_sends`, falls due, so that the loop can wake for it; none when nothing waits.
// Unreadable rows are skipped, and a queue that cannot be read gives none (the next cycle
// retries).
std::optional<std::int64_t> earliest_schedule_ms(OfflineOpQueue& queue,
                                                 const std::string& account_id, bool with_sends);

}  // namespace orlin::account
