// libFuzzer entry point for the IMAP response reader: arbitrary server bytes, fed in two
// pieces cut where the first input byte says, must never crash, hang or abort; every
// response comes back as a value or an error value, and the pieces give the same results
// as the whole input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imap/response_parser.h"

namespace {

std::vector<std::string> read_all(std::string_view input, std::size_t cut) {
  orlin::imap::ResponseParser p;
  std::vector<std::string> out;
  bool lost = false;  // a bound was passed: the reader stays failed and is not asked again
  auto drain = [&]() {
    while (!lost) {
      auto r = p.next();
      if (!r) {
        out.push_back("error: " + r.error().text);
        lost = r.error().fatal;
        continue;
      }
      if (!*r) return;
      out.push_back("response " + std::to_string((*r)->index()));
    }
  };
  p.feed(input.substr(0, cut));
  drain();
  p.feed(input.substr(cut));
  drain();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);
  if (read_all(input, cut) != read_all(input, input.size())) __builtin_trap();
  (void)orlin::imap::parse_response(input);
  return 0;
}
