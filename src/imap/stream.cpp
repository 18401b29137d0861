/*
 * Carries bytes over plain TCP or TLS and, on a watched stream, turns silence or an overlong
 * command into a time-out error. Reads go from read_some to inner_read; writes go from write_all,
 * which sends a staged literal first, through watched_write_all to inner_write. Both directions
 * share one LinkWatch: the first write after received data starts a command with a new budget, and
 * data from the server lets the next write start another. While the idle flag is set, no deadline
 * applies.
 */
#include "imap/stream.h"

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace orlin::imap {
namespace asio = boost::asio;

namespace {

// Makes an awaited operation return its error code with the byte count instead of throwing, so the
// code can be sorted into end of stream, cancellation and real errors.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Compares before adding, because a + b would wrap: with b = 2 and a one below the maximum, a
// exceeds maximum - 2 and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// stream_truncated is a TLS peer closing the connection without the TLS closing message; it counts
// as an ordinary end.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

auth::IoError io_error(const boost::system::error_code& ec) {
  // Under the generic category an aborted operation (ECANCELED on POSIX) equals
  // std::errc::operation_canceled, which deadline_cancelled relies on.
  return auth::IoError{auth::IoErrorKind::Os, std::error_code(ec.value(), std::generic_category()),
                       ec.message()};
}

}  // namespace

// A read or write that lost the race against its deadline comes back cancelled (the race
// hands back the operation's own result); that is the deadline, unless someone else
// cancelled the wait before the deadline came.
bool AnyStream::deadline_cancelled(const Result<std::size_t, auth::IoError>& r,
                                   core::Clock::TimePoint deadline) const {
  return !r && r.error().code == std::make_error_code(std::errc::operation_canceled) &&
         clock_->now() >= deadline;
}

IdleFlag make_idle_flag() { return std::make_shared<std::atomic<bool>>(false); }

void LiteralOut::stage(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  bytes_.assign(bytes.begin(), bytes.end());
}

void LiteralOut::stage(std::string_view bytes) {
  // Takes no lock itself: the overload it calls does, and std::mutex must not be locked twice by
  // one thread.
  stage(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void LiteralOut::clear() {
  std::lock_guard lock(mutex_);
  bytes_.clear();
}

bool LiteralOut::empty() const {
  std::lock_guard lock(mutex_);
  return bytes_.empty();
}

std::vector<std::uint8_t> LiteralOut::take() {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> out;
  out.swap(bytes_);
  return out;
}

core::Clock::TimePoint LinkWatch::deadline() const {
  const auto silence = last_progress + kSilenceLimit;
  const std::uint64_t moved = saturating_add(received, sent);
  // 819200 bytes moved give 819200 >> 13 = 100 extra seconds, so the budget ends 700 s after the
  // start. The cap is applied before the cast, which keeps the value within the signed range.
  const auto extra = std::min<std::uint64_t>(
      moved >> kBudgetShift, static_cast<std::uint64_t>(kMaxBudgetExtra.count()));
  const auto budget = started + kCommandBudget + std::chrono::seconds(static_cast<std::int64_t>(extra));
  return std::min(silence, budget);
}

auth::IoError LinkWatch::expired(core::Clock::TimePoint now, bool writing) const {
  std::string detail;
  // Still inside the silence limit means the budget ran out; when both have passed, the silence
  // text is used. The seconds reported are the time since the command started.
  if (now < last_progress + kSilenceLimit) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
    detail = fmt::format("the command ran past its {}s limit ({} bytes received, {} bytes sent)",
                         secs, received, sent);
  } else {
    detail = writing ? "the server accepted no data for 60s" : "no data from the server for 60s";
  }
  return auth::IoError{auth::IoErrorKind::Os, std::make_error_code(std::errc::timed_out),
                       "IMAP operation timed out: " + detail};
}

AnyStream AnyStream::plain(TcpSocket socket) {
  AnyStream s;
  s.inner_ = std::make_unique<TcpSocket>(std::move(socket));
  return s;
}

AnyStream AnyStream::tls(std::unique_ptr<TlsStream> stream, std::shared_ptr<const void> context) {
  AnyStream s;
  s.context_ = std::move(context);
  s.inner_ = std::move(stream);
  return s;
}

AnyStream AnyStream::watched(AnyStream stream, IdleFlag idle, std::shared_ptr<LiteralOut> literal,
                             core::Clock& clock) {
  if (literal) literal->clear();
  const auto now = clock.now();
  stream.watch_ = LinkWatch{now, now, std::move(idle), std::move(literal), 0, 0, false};
  // Keeps a pointer, so the clock must outlive the stream.
  stream.clock_ = &clock;
  return stream;
}

AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

bool AnyStream::is_tls() const { return std::holds_alternative<std::unique_ptr<TlsStream>>(inner_); }

TlsStream* AnyStream::tls_stream() {
  auto* p = std::get_if<std::unique_ptr<TlsStream>>(&inner_);
  return p ? p->get() : nullptr;
}

// Needs a stream that has not been moved from, since the pointer inside is then null.
TcpSocket& AnyStream::socket() {
  if (auto* t = tls_stream()) return t->next_layer();
  return *std::get<std::unique_ptr<TcpSocket>>(inner_);
}

void AnyStream::close() {
  boost::system::error_code ignored;
  // Errors are ignored because shutdown can fail on a connection that is already gone, and the
  // close must still follow.
  socket().shutdown(TcpSocket::shutdown_both, ignored);
  socket().close(ignored);
}

asio::awaitable<void> unwind_if_cancelled(const boost::system::error_code& ec) {
  if (ec != asio::error::operation_aborted) co_return;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) auth::unwind_if_cancelled(ec);
}

asio::awaitable<Result<std::size_t, auth::IoError>> AnyStream::inner_read(
    std::span<std::uint8_t> out) {
  boost::system::error_code ec;
  std::size_t n = 0;
  if (auto* t = tls_stream()) {
    std::tie(ec, n) = co_await t->async_read_some(asio::buffer(out.data(), out.size()), kTuple);
  } else {
    std::tie(ec, n) = co_await socket().async_read_some(asio::buffer(out.data(), out.size()), kTuple);
  }
  // Has to come before the error is mapped, or a cancelled coroutine would carry on with an
  // ordinary error result.
  co_await unwind_if_cancelled(ec);
  if (ec) {
    if (is_end_of_stream(ec)) co_return std::size_t{0};
    co_return fail(io_error(ec));
  }
  co_return n;
}

asio::awaitable<Result<std::size_t, auth::IoError>> AnyStream::inner_write(
    std::span<const std::uint8_t> data) {
  boost::system::error_code ec;
  std::size_t n = 0;
  if (auto* t = tls_stream()) {
    std::tie(ec, n) = co_await t->async_write_some(asio::buffer(data.data(), data.size()), kTuple);
  } else {
    std::tie(ec, n) =
        co_await socket().async_write_some(asio::buffer(data.data(), data.size()), kTuple);
  }
  co_await unwind_if_cancelled(ec);
  if (ec) co_return fail(io_error(ec));
  co_return n;
}

asio::awaitable<Result<std::size_t, auth::IoError>> AnyStream::read_some(
    std::span<std::uint8_t> out) {
  if (!watch_ || (watch_->idle && watch_->idle->load())) co_return co_await inner_read(out);
  LinkWatch& w = *watch_;
  const auto now = clock_->now();
  const auto deadline = w.deadline();
  // Also guarantees that the time left, deadline - now, is positive for the race below.
  if (now >= deadline) co_return fail(w.expired(now, false));
  auto raced = co_await core::with_timeout(*clock_, deadline - now, inner_read(out));
  if (!raced || deadline_cancelled(*raced, deadline)) co_return fail(w.expired(clock_->now(), false));
  auto got = std::move(*raced);
  if (!got) co_return fail(std::move(got).error());
  // A read of zero bytes is the end of the stream and does not count as progress.
  if (*got > 0) {
    w.last_progress = clock_->now();
    w.received = saturating_add(w.received, *got);
    w.in_command = false;
  }
  co_return *got;
}

asio::awaitable<Result<void, auth::IoError>> AnyStream::watched_write_all(
    std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    Result<std::size_t, auth::IoError> wrote = std::size_t{0};
    if (!watch_) {
      wrote = co_await inner_write(data);
    } else {
      LinkWatch& w = *watch_;
      const bool idle = w.idle && w.idle->load();
      const auto now = clock_->now();
      // Later chunks and further writes before any reply find in_command set and stay in the same
      // budget, so splitting a command into many writes does not renew it.
      if (!w.in_command) {
        w.in_command = true;
        w.started = w.last_progress = now;
        w.received = w.sent = 0;
      } else if (!idle && now >= w.deadline()) {
        co_return fail(w.expired(now, true));
      }
      if (idle) {
        wrote = co_await inner_write(data);
      } else {
        const auto deadline = w.deadline();
        auto raced = co_await core::with_timeout(*clock_, deadline - now, inner_write(data));
        if (!raced || deadline_cancelled(*raced, deadline)) co_return fail(w.expired(clock_->now(), true));
        wrote = std::move(*raced);
      }
      if (wrote && *wrote > 0) {
        w.last_progress = clock_->now();
        w.sent = saturating_add(w.sent, *wrote);
      }
    }
    if (!wrote) co_return fail(std::move(wrote).error());
    // With nothing written, data would not shrink and the loop could spin for ever.
    if (*wrote == 0) co_return fail(auth::write_zero_error());
    data = data.subspan(*wrote);
  }
  co_return Result<void, auth::IoError>();
}

asio::awaitable<Result<void, auth::IoError>> AnyStream::write_all(
    std::span<const std::uint8_t> data) {
  if (watch_ && watch_->literal) {
    // The staged literal goes out first, whole, before the caller's bytes (RFC 3501 §7.5:
    // the literal octets precede the rest of the command line).
    const std::vector<std::uint8_t> staged = watch_->literal->take();
    if (!staged.empty()) {
      auto r = co_await watched_write_all(staged);
      if (!r) co_return r;
    }
  }
  co_return co_await watched_write_all(data);
}

asio::awaitable<Result<void, auth::IoError>> AnyStream::write_all(std::string_view data) {
  // The span refers to the caller's bytes, which must stay alive until the returned awaitable has
  // finished.
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace orlin::imap
