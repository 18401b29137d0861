#pragma once
// The byte stream under every IMAP and SMTP connection, and the link watchdog of the IMAP
// connection.
//
// `AnyStream` is plain TCP or TLS over TCP. An IMAP connection's stream also carries a
// `LinkWatch`: a read or write fails with a time-out when the server moves no byte for 60 s,
// or when one command runs past its budget of 600 s plus one second per 8192 bytes moved
// (received plus sent since the command's first write), the extra capped at four hours. While the session's idle flag is
// set (an IDLE wait) no deadline applies. The watched stream also writes the staged APPEND
// literal (`LiteralOut`) ahead of any later bytes. SMTP streams carry no watch.
//
// Time comes from a core::Clock, so tests run the watchdog on a manual clock. A stream is
// used by one task at a time (the session's connection lock); reads and writes must be
// awaited from a serialised coroutine (a spawned task or a single-threaded context).
// End of stream is a read of zero bytes, never an error.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "auth/io_error.h"
#include "core/result.h"
#include "core/runtime.h"

namespace orlin::imap {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;

// The session's idle flag, shared with every stream it creates.
using IdleFlag = std::shared_ptr<std::atomic<bool>>;
IdleFlag make_idle_flag();

// The staged APPEND literal: bytes the watched stream writes before anything else. Shared by
// the session and its current stream; the lock is held only while staging, clearing or
// taking the bytes, never across a wait.
class LiteralOut {
 public:
  // Replaces whatever was staged with `bytes`.
  void stage(std::span<const std::uint8_t> bytes);
  void stage(std::string_view bytes);
  void clear();
  bool empty() const;
  // Takes every staged byte out, leaving the queue empty.
  std::vector<std::uint8_t> take();

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
};

// Unwinds the calling coroutine, as every runtime wait does, when `ec` is the abort its own
// cancellation caused (a race it lost, e.g. a caller's time limit, or an aborted task). An
// abort without a cancellation behind it (the socket closed under the operation) stays an
// error for the caller to return; so does every other code.
boost::asio::awaitable<void> unwind_if_cancelled(const boost::system::error_code& ec);

// The silence limit, the base budget of one command, and the bytes per extra second.
inline constexpr auto kSilenceLimit = std::chrono::seconds{60};
inline constexpr auto kCommandBudget = std::chrono::seconds{600};
inline constexpr unsigned kBudgetShift = 13;  // one second per 8192 bytes
// The most the bytes moved can add to a command's budget: a server that keeps bytes coming
// (a trickle of untagged responses) cannot hold a command open for ever. Four hours are room
// for a batch of bodies at the size cap over a slow link.
inline constexpr auto kMaxBudgetExtra = std::chrono::seconds{4 * 3600};

// The watchdog state of one IMAP stream.
struct LinkWatch {
  core::Clock::TimePoint last_progress{};
  core::Clock::TimePoint started{};
  IdleFlag idle;
  std::shared_ptr<LiteralOut> literal;
  std::uint64_t received = 0;  // saturating
  std::uint64_t sent = 0;      // saturating
  bool in_command = false;

  // The earlier of the silence deadline and the command budget's end.
  core::Clock::TimePoint deadline() const;

  // The time-out error: "IMAP operation timed out: " followed by either "the command ran past
  // its {N}s limit ({R} bytes received, {S} bytes sent)" when the budget ran out, or the
  // silence text ("no data from the server for 60s" reading, "the server accepted no data
  // for 60s" writing).
  auth::IoError expired(core::Clock::TimePoint now, bool writing) const;
};

class AnyStream {
 public:
  static AnyStream plain(TcpSocket socket);
  // `context` is the TLS configuration the stream was made with; the stream keeps it alive.
  static AnyStream tls(std::unique_ptr<TlsStream> stream,
                       std::shared_ptr<const void> context = nullptr);
  // The same stream under a fresh watch (progress and start = now, counters 0). Empties the
  // staged literal first, so bytes left by an abandoned APPEND never reach a new connection.
  static AnyStream watched(AnyStream stream, IdleFlag idle, std::shared_ptr<LiteralOut> literal,
                           core::Clock& clock);

  AnyStream(AnyStream&&) noexcept;
  AnyStream& operator=(AnyStream&&) noexcept;
  ~AnyStream();

  // Reads at least one byte, or 0 at the end of the stream.
  boost::asio::awaitable<Result<std::size_t, auth::IoError>> read_some(std::span<std::uint8_t> out);
  // Writes the whole buffer (after a staged literal on a watched stream).
  boost::asio::awaitable<Result<void, auth::IoError>> write_all(std::span<const std::uint8_t> data);
  boost::asio::awaitable<Result<void, auth::IoError>> write_all(std::string_view data);

  // Closes the socket; pending operations end with an error.
  void close();

  bool is_tls() const;
  const LinkWatch* watch() const { return watch_ ? &*watch_ : nullptr; }
  TlsStream* tls_stream();
  TcpSocket& socket();

 private:
  AnyStream() = default;

  boost::asio::awaitable<Result<std::size_t, auth::IoError>> inner_read(std::span<std::uint8_t> out);
  boost::asio::awaitable<Result<std::size_t, auth::IoError>> inner_write(
      std::span<const std::uint8_t> data);
  bool deadline_cancelled(const Result<std::size_t, auth::IoError>& r,
                          core::Clock::TimePoint deadline) const;
  boost::asio::awaitable<Result<void, auth::IoError>> watched_write_all(
      std::span<const std::uint8_t> data);

  std::shared_ptr<const void> context_;  // outlives inner_ (declared first)
  std::variant<std::unique_ptr<TcpSocket>, std::unique_ptr<TlsStream>> inner_;
  std::optional<LinkWatch> watch_;
  core::Clock* clock_ = nullptr;
};

}  // namespace orlin::imap
