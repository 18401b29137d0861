#pragma once
// The IMAP protocol client: one connection's command writer and response reader.
//
// It writes tagged commands ("a1", "a2", ... then the command and CRLF), reads the server's
// responses one at a time through the response parser, keeps a queue of the untagged
// responses it set aside while running a command to completion (`unsolicited`), and runs the
// LOGIN, CAPABILITY and IDLE exchanges. Failures are ClientError values: transport failures
// (Io, with the stream's text), the end of the stream where a response was due
// (ConnectionLost), unreadable responses (Parse), NO/BAD completions, refused arguments
// (Validate).
//
// What one command may make the client take in is bounded: the response parser bounds each
// response (ResponseLimits), and the untagged responses read after a command was sent are
// bounded in number and in bytes (`kUntaggedFloor` and `kUntaggedBytesFloor`, raised for the
// next command by `expect_answers`). Past a bound the read fails (Io, so the session drops
// the connection) and every later read fails the same way. The unsolicited queue holds the
// change notices of the current command only: sending a command empties it.
//
// Owned by the session's connection slot; used by one task at a time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "imap/response.h"
#include "imap/response_parser.h"
#include "imap/session_error.h"
#include "imap/stream.h"
#include "imap/wake_signal.h"

namespace orlin::imap {

// An IMAP quoted string (RFC 3501 §4.3): backslash and double quote escaped. The caller makes
// sure there is no CR or LF.
std::string imap_quoted(std::string_view s);

// The text of a read failure for "{text} during {verb}": the stream's own text for I/O
// failures, "parse: ..." for unreadable responses.
std::string read_error_text(const ClientError& e);

// Untagged responses any one command may bring, and their bytes, before its answers are
// counted in (expect_answers).
inline constexpr std::size_t kUntaggedFloor = 50'000;
inline constexpr std::size_t kUntaggedBytesFloor = 64 * 1024 * 1024;

// Everything one SELECT collected before its tagged completion.
struct SelectionRecord {
  std::optional<std::uint64_t> highest_modseq;
  std::vector<std::string> flags;
  std::vector<std::string> permanent_flags;
  std::optional<std::uint32_t> unseen;
  std::optional<std::uint32_t> uid_next;
  std::optional<std::uint32_t> uid_validity;
  std::uint32_t exists = 0;
  std::uint32_t recent = 0;
  bool operator==(const SelectionRecord&) const = default;
};

// A debugging tap over every connection of the process, on while ORLIN_IMAP_TAP names a
// file: per command kind (header fetch, body fetch, size fetch, SELECT, STATUS, ...) the
// commands sent, the bytes the server sent while each was outstanding and the time from
// sending it to its tagged completion, and how many bodies were fetched more than once.
// The totals are written to that file with the process id appended, as they grow and when
// a connection ends.
bool imap_tap_on();
// Notes one body the server sent for `mailbox`/`uid` (a UID's body never changes).
void imap_tap_body(std::string_view mailbox, std::uint32_t uid, std::size_t bytes);
// Notes one body a read took from what it had read before instead of asking the server.
void imap_tap_reused(std::size_t bytes);

class ImapClient {
 public:
  explicit ImapClient(AnyStream stream);
  ~ImapClient();
  ImapClient(const ImapClient&) = delete;
  ImapClient& operator=(const ImapClient&) = delete;

  AnyStream& stream() { return stream_; }

  // The change notices (EXISTS, RECENT, EXPUNGE, VANISHED) set aside by run_ok(),
  // capability() and the IDLE exchange since the last command was sent.
  std::deque<Response>& unsolicited() { return unsolicited_; }

  // Raises the bounds of the next command sent by what its answers may legitimately bring:
  // `count` more untagged responses of at most `bytes_each` bytes each.
  void expect_answers(std::size_t count, std::size_t bytes_each);

  // The mailbox that the last completed SELECT on this connection opened, as its caller
  // named it. None before the first, and from the moment a command that can change or end
  // the selection is sent (SELECT, EXAMINE, CLOSE, UNSELECT, DELETE, RENAME) until a SELECT
  // completes again and is noted.
  const std::optional<std::string>& selected() const { return selected_; }
  void note_selected(std::string mailbox) {
    selected_ = std::move(mailbox);
    held_.reset();
  }

  // How many change notices (EXISTS, EXPUNGE, VANISHED without EARLIER) this connection has
  // read. Equal counts around some commands mean the server reported no change to the
  // selected mailbox's messages in between (RFC 3501 §7.3.1, §7.4.1; RFC 7162 §3.2.10).
  std::uint64_t change_notices() const { return change_notices_; }

  // Records what the SELECT that just completed reported (and whether it asked for
  // CONDSTORE); forgotten with the selection.
  void note_selection(std::string mailbox, SelectionRecord record, bool condstore);
  // That record while `mailbox` is still the one selected, CONDSTORE was asked if
  // `condstore` is, and the server has sent no change notice since: the operations of one
  // sync pass can read from it instead of selecting the mailbox again (a large mailbox costs
  // the server a scan per SELECT). Null otherwise.
  const SelectionRecord* unchanged_selection(std::string_view mailbox, bool condstore) const;

  // Whether ENABLE QRESYNC was answered on this connection (RFC 7162 §3.2.3): it holds
  // until the connection ends.
  bool qresync_enabled() const { return qresync_enabled_; }
  void note_qresync_enabled() { qresync_enabled_ = true; }

  // Reads the server greeting; a BYE greeting is ConnectionLost.
  boost::asio::awaitable<Result<void, ClientError>> read_greeting();

  // Writes "{tag} {command}\r\n" and returns the tag. A command holding CR or LF is refused
  // (Validate) before anything is written.
  boost::asio::awaitable<Result<std::string, ClientError>> send(std::string_view command);

  // Writes `line` and CRLF, untagged (DONE, the end of an APPEND).
  boost::asio::awaitable<Result<void, ClientError>> write_line(std::string_view line);

  // The next response; nullopt at the end of the stream.
  boost::asio::awaitable<Result<std::optional<Response>, ClientError>> read_response();

  // Sends `command` and reads to its tagged completion, returning the untagged responses
  // met on the way (completions of other tags are dropped). NO and BAD fail with their
  // code and text; an untagged BYE or the end of the stream is ConnectionLost.
  boost::asio::awaitable<Result<std::vector<Response>, ClientError>> run_collect(
      std::string_view command);

  // run_collect(), the untagged responses going to the unsolicited queue.
  boost::asio::awaitable<Result<void, ClientError>> run_ok(std::string_view command);

  // What run_collect_each brings: the untagged responses of all its commands, in the order
  // they came, and each command's NO or BAD (none when it completed OK).
  struct EachAnswer {
    std::vector<Response> untagged;
    std::vector<std::optional<ClientError>> refusals;
  };
  // Sends every command in one write without waiting for the one before (RFC 3501 §5.5),
  // then reads until each has its tagged completion: commands whose answers say which
  // command they belong to (STATUS names its mailbox) take one round trip together. A
  // command holding CR or LF is refused before anything is written; an untagged BYE or the
  // end of the stream is ConnectionLost. The bounds of one command hold for them together.
  boost::asio::awaitable<Result<EachAnswer, ClientError>> run_collect_each(
      const std::vector<std::string>& commands);

  // How many commands this connection has sent. Equal counts around a stretch mean nothing
  // was asked of the server in between.
  std::uint64_t commands_sent() const { return next_tag_ - 1; }
  // Tells this connection from every other of the process, also one made at the same
  // address after it ended.
  std::uint64_t serial() const { return serial_; }

  // LOGIN with both values as quoted strings; CR or LF in either is refused before sending.
  boost::asio::awaitable<Result<void, ClientError>> login(std::string_view user,
                                                          std::string_view password);

  // CAPABILITY: the atoms the server lists.
  boost::asio::awaitable<Result<std::vector<std::string>, ClientError>> capability();

  // RFC 2177: sends IDLE and waits for the continuation; untagged responses before it go to
  // the unsolicited queue. Returns the IDLE command's tag.
  boost::asio::awaitable<Result<std::string, ClientError>> idle_start();

  enum class IdleOutcome : std::uint8_t { NewData, TimedOut, Stopped };

  // Waits for the server to report something while idling, at most `limit` of `clock`'s
  // time, or until `stop` is notified. An untagged OK/NO/BAD without a response code
  // (Dovecot's "* OK Still here") is a keep-alive and does not end the wait; anything else
  // is new data and is queued on the unsolicited queue.
  boost::asio::awaitable<Result<IdleOutcome, ClientError>> idle_wait(core::Clock& clock,
                                                                     core::Clock::Duration limit,
                                                                     WakeSignal* stop);

  // Sends DONE and reads to the IDLE command's completion (untagged responses queued).
  boost::asio::awaitable<Result<void, ClientError>> idle_done(std::string tag);

  // Reads one response, giving up after `limit` of `clock`'s time without losing buffered
  // input; nullopt both at the end of the stream and on time-out (`timed_out` tells which).
  boost::asio::awaitable<Result<std::optional<Response>, ClientError>> read_response_within(
      core::Clock& clock, core::Clock::Duration limit, bool& timed_out);

 private:
  // Reads more bytes into the parser; false at the end of the stream.
  boost::asio::awaitable<Result<bool, ClientError>> fill();
  // The parser's next response, counted against the current command's bounds.
  Result<std::optional<Response>, ClientError> next_parsed();
  // Queues a change notice; anything else set aside is not needed by anyone.
  void set_aside(Response r);
  // Fresh bounds for the next command (or run of commands sent together), raised by
  // expect_answers; the notices of the one before are not its own.
  void open_bounds();
  // The tagged line of a new command, with CRLF; forgets the selection it may end.
  std::string tagged_line(std::string_view command);
  // The tap times `count` commands sent together as one: from `first`, sent now, to the
  // completion of `last_tag`.
  void tap_open(std::string_view first, std::string last_tag, std::size_t count);

  AnyStream stream_;
  ResponseParser parser_;
  std::uint64_t serial_;
  std::uint32_t next_tag_ = 1;
  std::deque<Response> unsolicited_;
  std::optional<std::string> selected_;
  std::uint64_t change_notices_ = 0;
  struct HeldSelection {
    SelectionRecord record;
    bool condstore = false;
    std::uint64_t notices = 0;
  };
  std::optional<HeldSelection> held_;  // of `selected_`
  bool qresync_enabled_ = false;
  std::vector<std::uint8_t> buf_;
  bool last_read_cancelled_ = false;
  // The bounds of the current command and what it has brought so far.
  std::size_t untagged_limit_ = kUntaggedFloor;
  std::size_t untagged_bytes_limit_ = kUntaggedBytesFloor;
  std::size_t untagged_seen_ = 0;
  std::size_t untagged_bytes_ = 0;
  std::size_t next_extra_count_ = 0;
  std::size_t next_extra_bytes_ = 0;
  std::optional<ClientError> overflow_;  // sticky once a bound was passed
  // The tap's view of the command outstanding (see imap_tap_on).
  std::string tap_kind_;
  std::string tap_command_;  // its first characters, for the timeline
  std::string tap_tag_;
  std::chrono::steady_clock::time_point tap_sent_;
};

}  // namespace orlin::imap
