// libFuzzer entry point for the stored index entry reader: any text read back from the store
// either fails (as JSON or as an entry) with an error value, or gives an entry that is
// written again and reads back to the same entry. Never a crash, a hang or an abort.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "imap/index_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlin;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = core::json::parse(input);
  if (!value) return 0;
  auto entry = imap::read_index_entry(*value);
  if (!entry) return 0;
  auto again = imap::read_index_entry(imap::write_index_entry(*entry));
  if (!again || !(*again == *entry)) __builtin_trap();
  return 0;
}
