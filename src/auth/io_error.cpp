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
