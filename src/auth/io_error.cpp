/*
 * Fills IoError with a text in each case, while code stays empty for the two stream kinds. The
 * cancellation check throws on operation_aborted alone, so it has to run before a code becomes an
 * IoError.
 */
#include "auth/io_error.h"

namespace orlin::auth {

IoError io_error_from(const std::error_code& ec) {
  return IoError{IoErrorKind::Os, ec, ec.message()};
}

IoError write_zero_error() {
  return IoError{IoErrorKind::WriteZero, {}, "failed to write whole buffer"};
}

IoError unexpected_eof_error() {
  return IoError{IoErrorKind::UnexpectedEof, {}, "failed to fill whole buffer"};
}

}  // namespace orlin::auth

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace orlin::auth {

void unwind_if_cancelled(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace orlin::auth
