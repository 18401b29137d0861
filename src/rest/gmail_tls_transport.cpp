#include "rest/gmail_tls_transport.h"

#include <fmt/format.h>

namespace orlin::rest::gmail {

std::string gmail_wire::ceiling_text(std::size_t ceiling) {
  return fmt::format("Gmail response exceeds {} byte ceiling", ceiling);
}

TransportOp<HttpResponse> TlsHttpTransport::send(HttpRequest request) {
  return https_.exchange({request.method, std::move(request.url), std::move(request.bearer),
                          request.json_body ? core::json::to_text(*request.json_body) : "",
                          response_ceiling(request.answer_size), gmail_wire::ceiling_text});
}

}  // namespace orlin::rest::gmail
