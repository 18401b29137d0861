// libFuzzer entry point for the strict JSON reader: any input either fails with a
// positioned error or parses to a tree whose compact text parses back to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlin::core::json;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto v = parse(input);
  if (!v) {
    if (!v.error().has_position()) std::abort();
    return 0;
  }
  auto again = parse(to_text(*v));
  if (!again || !(*again == *v)) std::abort();
  return 0;
}
