#pragma once
// The I/O error of the credentials and trust layer: what a socket, a stream, a file or a
// proxy exchange reports, with a kind callers can branch on and a text they embed in their
// own messages.
//
// Plain value: copied freely, no locking.

#include <cstdint>
#include <string>
#include <system_error>

namespace orlin::auth {

enum class IoErrorKind : std::uint8_t {
  Os,             // an operating-system or socket error; `code` holds it
  Other,          // a protocol failure made by this layer (proxy exchanges)
  WriteZero,      // a write that accepted no bytes
  UnexpectedEof,  // a fixed-length read that the peer cut short
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::error_code code;  // set for Os
  std::string text;      // the display text

  bool operator==(const IoError&) const = default;
};

// An Os error whose text is the error code's own message.
IoError io_error_from(const std::error_code& ec);
// The standard texts of the two stream kinds.
IoError write_zero_error();      // "failed to write whole buffer"
IoError unexpected_eof_error();  // "failed to fill whole buffer"

}  // namespace orlin::auth

namespace boost::system {
class error_code;
}  // namespace boost::system

namespace orlin::auth {

// Socket waits here complete with error codes (as_tuple), but cancellation must still
// unwind the task the way every runtime wait does: an operation_aborted code is turned back
// into the runtime's cancellation (it propagates as Asio's operation_aborted). Any other
// code returns normally.
void unwind_if_cancelled(const boost::system::error_code& ec);

}  // namespace orlin::auth
