// libFuzzer entry point for the host-command decoder: any bytes either decode to a command
// or fail with one message; a failure's text carries a position exactly when the error has
// one; a decoded payload followed by a stray byte fails on that byte alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/protocol/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlin::core;
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  (void)nudge_request_id(payload);
  auto r = decode_client_command(payload);
  if (!r) {
    const auto& e = r.error();
    if (e.message.empty()) std::abort();
    const std::string text = e.text();
    if (e.has_position() != (text.size() > e.message.size())) std::abort();
    return 0;
  }
  if (wire_name(*r) != client_command_names()[r->index()]) std::abort();
  auto extra = decode_client_command(std::string(payload) + "x");
  if (extra || extra.error().message != "trailing characters") std::abort();
  return 0;
}
