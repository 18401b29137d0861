#pragma once
// Answers owed across task boundaries: every request the host sends with a request id is
// answered exactly once, also when the account task that was to serve it is missing, full,
// stopped, slow or fails in the middle of the work.
//
// `PendingReply` is what is needed to answer one routed request with a failure, in the
// event kind the host expects for it. `ReplyGuard` holds one while the account task serves
// the request; dropped unanswered (the service ended abnormally) it answers with a fixed
// internal-error text. `RawReply` is the answer of a raw-message export: copies share one
// atomic answer state (0 queued, 1 taken by the account task, 2 answered), so whichever
// copy answers first wins; a watchdog task answers "busy" when nobody took the request
// within 10 s and "took too long" when it was not answered within 25 s.
//
// Every answer is an event on the `EventSink`; emitting never blocks.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/account_runtime.h"
#include "core/protocol/events.h"
#include "core/provider/error.h"
#include "core/runtime.h"
#include "writer/sink.h"

namespace orlin::account {

inline constexpr std::string_view kGuardDroppedText =
    "account sync stopped after an internal error while handling this request";
inline constexpr std::string_view kRawBusyText =
    "the mailbox connection is busy syncing \u2014 try again in a moment";
inline constexpr std::string_view kRawTooLongText =
    "the message download took too long \u2014 try again in a moment";
inline constexpr auto kRawStartLimit = std::chrono::seconds(10);
inline constexpr auto kRawAnswerLimit = std::chrono::seconds(25);

// `task_result` {request_id, ok false, error text}.
core::EngineEvent fail_task(std::uint64_t request_id, std::string text);

// How the incoming leg of an account probe failed.
core::ProbeFailure incoming_failure_kind(const core::ProviderError& e);

// The metadata of a server search answer: a hit count (saturated at 2^32 − 1) or an error.
core::SearchMeta provider_search_meta(std::string query,
                                      std::variant<std::uint64_t, std::string> outcome,
                                      std::int64_t now_ms);

class RawReply {
 public:
  enum State : std::uint8_t { kQueued = 0, kTaken = 1, kAnswered = 2 };

  // A reply for `request_id` with both deadlines from now, and its watchdog started
  // (detached) on `ex`. `clock` must outlive every copy.
  static RawReply create(writer::EventSink sink, std::uint64_t request_id, core::Clock& clock,
                         const boost::asio::any_io_executor& ex);

  // Delivers the answer, at most once over all copies; after the answer deadline the
  // "took too long" failure goes out instead.
  void finish(core::EngineEvent event) const;
  // `finish` with a failed `raw_message_result` carrying `text`.
  void fail(std::string text) const;
  // Answered already, or the start deadline has passed.
  bool expired() const;
  // Queued -> taken, once; false when the watchdog or an answer got there first.
  bool take() const;

  std::uint64_t request_id() const;
  core::Clock::TimePoint answer_deadline() const;
  std::uint8_t state() const;

 private:
  struct Shared;
  explicit RawReply(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  static boost::asio::awaitable<void> watchdog(RawReply reply,
                                               core::Receiver<std::monostate> answered);
  std::shared_ptr<Shared> shared_;
};

struct AccountMsg;

// The failure answer owed for one routed `AccountMsg`.
class PendingReply {
 public:
  struct Task {
    std::uint64_t request_id = 0;
  };
  struct Attachment {
    std::uint64_t request_id = 0;
  };
  struct Rule {
    std::uint64_t request_id = 0;
  };
  struct Search {
    std::string query;
    std::uint64_t request_id = 0;
  };
  struct Raw {
    RawReply reply;
  };
  struct LabelCatalog {
    std::uint64_t request_id = 0;
  };
  struct UrgentFetch {
    UrgentQueuePtr queue;
    std::uint64_t request_id = 0;
  };
  using Kind = std::variant<Task, Attachment, Rule, Search, Raw, LabelCatalog, UrgentFetch>;

  explicit PendingReply(Kind kind) : kind_(std::move(kind)) {}

  // The reply of a message (copies of its fields); none for Reconnect, Stop and Wake.
  static std::optional<PendingReply> of(const AccountMsg& msg);

  // Answers the request with a failure carrying `text`. An urgent fetch is answered only
  // when its pairs were still queued ("error: " + text); otherwise the task has it.
  void fail(const writer::EventSink& sink, std::string text) &&;

  const Kind& kind() const { return kind_; }

 private:
  Kind kind_;
};

// Answers its reply with `kGuardDroppedText` when destroyed while it still holds one.
class ReplyGuard {
 public:
  ReplyGuard(writer::EventSink sink, std::optional<PendingReply> reply)
      : sink_(std::move(sink)), reply_(std::move(reply)) {}
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;
  ~ReplyGuard() {
    if (reply_) std::move(*reply_).fail(sink_, std::string(kGuardDroppedText));
  }
  // The request was served to its end: nothing more to answer.
  void dismiss() { reply_.reset(); }

 private:
  writer::EventSink sink_;
  std::optional<PendingReply> reply_;
};

}  // namespace orlin::account
