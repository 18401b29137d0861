#include "rest/gmail_tls_transport.h"

#include <fmt/format.h>

namespace orlin::rest::gmail {

std::string gmail_wire::ceiling_text(std::size_t ceiling) {
  return fmt::format("Gmail response exceeds {} byte ceiling", ceiling);
}

TransportOp<HttpResponse> TlsHttpTransport::send(HttpRequest request) {
  // The request, and so its sink, lives in this frame while the exchange feeds it.
  co_return co_await https_.exchange(
      {request.method, request.url, request.bearer,
       request.json_body ? core::json::to_text(*request.json_body) : "",
       response_ceiling(request.answer_size), gmail_wire::ceiling_text, request.body_sink.get()});
}

}  // namespace orlin::rest::gmail
