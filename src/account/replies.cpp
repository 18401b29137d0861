/*
 * Builds the answers the host gets for its requests and makes sure a request can still be answered
 * when its work never runs. PendingReply copies from a message just what a failure answer needs,
 * so that the message itself can be consumed, and later turns a text into the event type that
 * request expects. Raw message exports go through RawReply instead, whose copies share one atomic
 * state and two deadlines with a watchdog coroutine; whichever side moves that state to answered
 * first is the one that emits. The remaining helpers translate provider errors and search outcomes
 * into protocol values.
 */
#include "account/replies.h"

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "account/account_msg.h"

namespace orlin::account {

namespace ev = core::engine_event;

core::EngineEvent fail_task(std::uint64_t request_id, std::string text) {
  return ev::TaskResult{request_id, false, std::move(text)};
}

// The TLS prefix matters only for the Network and Remote kinds; the others ignore the text. A
// Network error "tls handshake failed: timeout" becomes Tls, while "tls handshake failed:" without
// the final space has 21 bytes and becomes Connect.
core::ProbeFailure incoming_failure_kind(const core::ProviderError& e) {
  using Kind = core::ProviderError::Kind;
  // A byte comparison of the first 22 bytes; a shorter text never matches.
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
  // Reached only by a value outside the listed enumerators. The switch has no default, which lets
  // a compiler warn when a new kind is not handled.
  return core::ProbeFailure::Protocol;
}

// The alternative held by outcome decides the status: a count means Ok, a string means Unavailable
// with that string as the error.
core::SearchMeta provider_search_meta(std::string query,
                                      std::variant<std::uint64_t, std::string> outcome,
                                      std::int64_t now_ms) {
  core::SearchMeta meta;
  meta.source = "provider";
  meta.query = std::move(query);
  meta.answered_at_ms = now_ms;
  if (auto* count = std::get_if<std::uint64_t>(&outcome)) {
    meta.status = core::SearchStatus::Ok;
    // Clamped before narrowing: 5,000,000,000 hits are reported as 4,294,967,295, where a bare
    // cast would wrap to 705,032,704.
    meta.hits = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*count, std::numeric_limits<std::uint32_t>::max()));
  } else {
    meta.status = core::SearchStatus::Unavailable;
    meta.hits = 0;
    meta.error = std::move(std::get<std::string>(outcome));
  }
  return meta;
}

// ---- RawReply ----

struct RawReply::Shared {
  // Both deadlines are fixed at creation, so time a request spends queued counts against its
  // answer limit too.
  Shared(writer::EventSink s, std::uint64_t id, core::Clock& c, core::Sender<std::monostate> w)
      : sink(std::move(s)), request_id(id), clock(&c), wake(std::move(w)) {
    const auto now = clock->now();
    answer_deadline = now + kRawAnswerLimit;
    start_deadline = clock->now() + kRawStartLimit;
  }
  writer::EventSink sink;
  std::uint64_t request_id;
  core::Clock* clock;
  core::Sender<std::monostate> wake;
  // Moves forward only: queued to taken to answered, or from queued straight to answered. Every
  // change is an atomic exchange, since the worker and the watchdog may compete for it.
  std::atomic<std::uint8_t> state{kQueued};
  core::Clock::TimePoint answer_deadline;
  core::Clock::TimePoint start_deadline;
};

namespace {
core::EngineEvent raw_failure(std::uint64_t request_id, std::string text) {
  ev::RawMessageResult out;
  out.request_id = request_id;
  out.ok = false;
  out.error = std::move(text);
  return out;
}
}  // namespace

RawReply RawReply::create(writer::EventSink sink, std::uint64_t request_id, core::Clock& clock,
                          const boost::asio::any_io_executor& ex) {
  // One slot is enough, because finish sends the wake-up only after winning the change to
  // answered, which happens at most once.
  auto ch = core::make_channel<std::monostate>(ex, 1);
  RawReply reply(std::make_shared<Shared>(std::move(sink), request_id, clock, ch.sender));
  (void)core::spawn(ex, watchdog(reply, std::move(ch.receiver)));
  return reply;
}

// The exchange lets the first caller answer and turns later calls into no-ops. At or past the
// answer deadline the given event is dropped, even a successful one, and the too-long failure goes
// out in its place. The wake-up at the end spares the watchdog the rest of its sleep.
void RawReply::finish(core::EngineEvent event) const {
  if (shared_->state.exchange(kAnswered) == kAnswered) return;
  if (shared_->clock->now() < shared_->answer_deadline) {
    shared_->sink.emit(std::move(event));
  } else {
    shared_->sink.emit(raw_failure(shared_->request_id, std::string(kRawTooLongText)));
  }
  (void)shared_->wake.try_send(std::monostate{});
}

void RawReply::fail(std::string text) const {
  finish(raw_failure(shared_->request_id, std::move(text)));
}

std::uint64_t RawReply::request_id() const { return shared_->request_id; }
core::Clock::TimePoint RawReply::answer_deadline() const { return shared_->answer_deadline; }
std::uint8_t RawReply::state() const { return shared_->state.load(); }

// Also true once the request is answered, so a caller can skip work whose reply would be
// discarded. It changes nothing; claiming the request is the job of take.
bool RawReply::expired() const {
  if (shared_->state.load() == kAnswered) return true;
  return shared_->clock->now() >= shared_->start_deadline;
}

// Succeeds for one caller at most, and only from the queued state. It competes with the same
// compare-exchange in the watchdog, so a request is either taken or refused as busy, not both.
bool RawReply::take() const {
  std::uint8_t expected = kQueued;
  return shared_->state.compare_exchange_strong(expected, kTaken);
}

// Waits in two stages, first for the request to be started and then for it to be answered. The
// RawReply is held by value in the coroutine frame, which keeps Shared alive for the reference s
// across both suspensions.
boost::asio::awaitable<void> RawReply::watchdog(RawReply reply,
                                                core::Receiver<std::monostate> answered) {
  Shared& s = *reply.shared_;
  auto first = co_await core::select(answered, s.clock->sleep_until(s.start_deadline));
  // Index 0 is the wake-up channel: finish has already dealt with the request and nothing is left
  // to guard.
  if (first.index() == 0) co_return;
  std::uint8_t expected = kQueued;
  // Failure of this exchange means the request was taken, or answered at the last moment; the
  // second wait covers both, as a wake-up already in the channel ends it at once.
  if (s.state.compare_exchange_strong(expected, kAnswered)) {
    // Nobody took the request: the account task is busy with a cycle.
    s.sink.emit(raw_failure(s.request_id, std::string(kRawBusyText)));
    co_return;
  }
  auto second = co_await core::select(answered, s.clock->sleep_until(s.answer_deadline));
  if (second.index() == 0) co_return;
  // Goes through finish, so an answer that got there first wins and this call does nothing.
  reply.fail(std::string(kRawTooLongText));
}

// ---- PendingReply ----

std::optional<PendingReply> PendingReply::of(const AccountMsg& msg) {
  namespace am = account_msg;
  return std::visit(
      [](const auto& m) -> std::optional<PendingReply> {
        using T = std::decay_t<decltype(m)>;
        // These kinds have no reply to fail, hence no PendingReply.
        if constexpr (std::is_same_v<T, am::Reconnect> || std::is_same_v<T, am::Stop> ||
                      std::is_same_v<T, am::Wake>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, am::Execute> || std::is_same_v<T, am::ListRules> ||
                             std::is_same_v<T, am::DeleteRule> ||
                             std::is_same_v<T, am::GetOutOfOffice> ||
                             std::is_same_v<T, am::ApplyOutOfOffice> ||
                             std::is_same_v<T, am::SetSignature>) {
          return PendingReply(Task{m.request_id});
        } else if constexpr (std::is_same_v<T, am::FetchAttachment> ||
                             std::is_same_v<T, am::ExtractAttachment>) {
          return PendingReply(Attachment{m.request_id});
        } else if constexpr (std::is_same_v<T, am::CreateRule> ||
                             std::is_same_v<T, am::UpdateRule>) {
          return PendingReply(Rule{m.request_id});
        } else if constexpr (std::is_same_v<T, am::Search>) {
          // The query is kept as well, because the metadata of a failed search repeats it.
          return PendingReply(Search{m.query, m.request_id});
        } else if constexpr (std::is_same_v<T, am::ExportRawMessage>) {
          return PendingReply(Raw{m.reply});
        } else if constexpr (std::is_same_v<T, am::ListLabelCatalog>) {
          return PendingReply(LabelCatalog{m.request_id});
        } else {
          // A message kind added without its own branch above stops the build here instead of
          // being treated as an urgent fetch.
          static_assert(std::is_same_v<T, am::UrgentFetch>);
          return PendingReply(UrgentFetch{m.queue, m.request_id});
        }
      },
      msg.kind);
}

// Callable only on an rvalue, as it moves the stored query out and uses up the reply.
void PendingReply::fail(const writer::EventSink& sink, std::string text) && {
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Task>) {
          sink.emit(fail_task(r.request_id, std::move(text)));
        } else if constexpr (std::is_same_v<T, Attachment>) {
          ev::AttachmentResult out;
          out.request_id = r.request_id;
          out.error = std::move(text);
          sink.emit(std::move(out));
        } else if constexpr (std::is_same_v<T, Rule>) {
          ev::RuleResult out;
          out.request_id = r.request_id;
          out.error = std::move(text);
          sink.emit(std::move(out));
        } else if constexpr (std::is_same_v<T, Search>) {
          // Passing a string selects the Unavailable branch of provider_search_meta, so the host
          // gets an empty result list with the reason in the metadata.
          sink.emit(ev::SearchResults{r.request_id,
                                      {},
                                      provider_search_meta(std::move(r.query), std::move(text),
                                                           wall_ms(core::real_clock()))});
        } else if constexpr (std::is_same_v<T, Raw>) {
          // Uses the sink stored in the RawReply, not the one passed in, and stays silent when the
          // watchdog has already answered.
          r.reply.fail(std::move(text));
        } else if constexpr (std::is_same_v<T, LabelCatalog>) {
          ev::LabelCatalog out;
          out.request_id = r.request_id;
          out.error = std::move(text);
          sink.emit(std::move(out));
        } else {
          static_assert(std::is_same_v<T, UrgentFetch>);
          // Whoever removes the request's pairs answers it; none left means the account
          // task took the request and answers it itself.
          if (r.queue->remove_request(r.request_id) > 0) {
            sink.emit(fail_task(r.request_id, "error: " + text));
          }
        }
      },
      kind_);
}

}  // namespace orlin::account
